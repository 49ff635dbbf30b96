/*
 * Identifies the bridge chip behind a SCSI object and drives it with 12-byte vendor commands.
 * IdentifyChip starts from a tag in the inquiry data and turns to the vendor information, its
 * rules and a chip memory read where the tag is missing or needs confirming. No state is kept
 * between calls, and a null object or failed transfer comes back as false, kChipNone or 255.
 */
#include "devices/bridge_chip.h"

#include <cstring>

#include "devices/scsi.h"

namespace {

struct ChipTag {
    const char* Tag;
    int32_t Code;
};
// Each tag is compared as four bytes without its terminator. kChip3393 has no tag and can only
// come from VendorRuleV2, so IsTableChip tests it separately.
const ChipTag kChipTags[] = {
    {"j329", kChip2329}, {"j335", kChip2335}, {"j336", kChip2336}, {"j337", kChip2337}, {"j338", kChip2338},
    {"j339", kChip2339}, {"j352", kChip2352}, {"j353", kChip2353}, {"j355", kChip2355}, {"j356", kChip2356},
    {"j509", kChip2509}, {"j519", kChip2519}, {"j551", kChip2551},
};

bool IsTableChip(int32_t code) {
    if (code == kChip3393) return true;
    for (const ChipTag& t : kChipTags)
        if (t.Code == code) return true;
    return false;
}

// Stores the low 48 bits with the lowest byte first and drops the rest: 0x010203 becomes 03 02 01
// 00 00 00.
void Put48(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 6; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool SendNoData(clScsi* scsi, const uint8_t* cdb) {
    uint32_t length = 0;
    return scsi->ScsiDataOut(cdb, 12, nullptr, &length);
}

}  // namespace

bool ReadVendorInformation(clScsi* scsi, uint8_t info[12]) {
    if (!scsi) return false;
    uint8_t cdb[12] = {0xE0, 0xF4, 0xE7};
    uint8_t buffer[12] = {};
    uint32_t length = 12;
    if (!scsi->ScsiDataIn(cdb, 12, buffer, &length)) return false;
    // A valid answer is complete and begins with the second and third command bytes, F4 E7. The
    // caller's info is written only after this check.
    if (length < 12 || buffer[0] != 0xF4 || buffer[1] != 0xE7) return false;
    std::memcpy(info, buffer, 12);
    return true;
}

bool ReadChipMemory(clScsi* scsi, uint16_t address, uint16_t length, uint8_t* out) {
    if (!scsi || length == 0) return false;
    // Length and address go high byte first, the opposite of Put48: address 0x720B is sent as 72
    // 0B.
    uint8_t cdb[12] = {0xDF, 0x10, 0x00, uint8_t(length >> 8), uint8_t(length), 0x00,
                       uint8_t(address >> 8), uint8_t(address), 0x00, 0x00, 0x00, 0xFD};
    uint32_t got = length;
    if (!scsi->ScsiDataIn(cdb, 12, out, &got)) return false;
    return got == length;
}

int32_t VendorRuleV1(const uint8_t* info) {
    // The three digits are raw byte values here, not characters as in VendorRuleV2.
    if (info[8] != 'j' || info[9] != 3 || info[10] != 3) return 0;
    if (info[11] == 5) return kChip2335;
    if (info[11] == 6) return kChip2336;
    return 0;
}

int32_t VendorRuleV2(const uint8_t* info) {
    const char* t = reinterpret_cast<const char*>(info + 8);
    if (std::memcmp(t, "335", 3) == 0) return kChip2335;
    // Must come before the three-character test for "339", which would otherwise claim a 3393 as
    // kChip2339.
    if (std::memcmp(t, "3393", 4) == 0) return kChip3393;
    if (std::memcmp(t, "339", 3) == 0) return kChip2339;
    if (std::memcmp(t, "352", 3) == 0) return kChip2352;
    return 0;
}

int32_t VendorRuleV3(const uint8_t* info) {
    if (info[4] == '#' && info[5] == '6') return kChip2336;
    if ((info[4] == '5' && info[5] == ':') || (info[4] == '#' && info[5] == 'S')) return kChip2353;
    return 0;
}

int32_t IdentifyChip(clScsi* scsi) {
    if (!scsi) return kChipNone;
    uint32_t length = 0;
    const uint8_t* inquiry = scsi->Inquiry(40, &length);
    if (!inquiry) return kChipNone;
    int32_t code = kChipNone;
    // The tag fills bytes 36 to 39, so shorter inquiry data is not searched and the code stays
    // kChipNone, which leads to the vendor probes below.
    if (length >= 40) {
        for (const ChipTag& t : kChipTags)
            if (std::memcmp(inquiry + 36, t.Tag, 4) == 0) code = t.Code;
        if (code == kChipNone && std::memcmp(inquiry + 8, "CBM", 3) == 0) code = kChipCbm;
    }
    uint8_t info[12];
    switch (code) {
        case kChip2335:
            // The tag's answer stands when the vendor information can't be read or confirms it;
            // otherwise VendorRuleV2 may name another chip, and without a match kChip2335 is kept.
            if (ReadVendorInformation(scsi, info) && VendorRuleV1(info) != kChip2335) {
                int32_t v2 = VendorRuleV2(info);
                if (v2 != 0) return v2;
            }
            return kChip2335;
        case kChip2336:
            return kChip2336;
        case kChip2339:
            // Once the vendor information is readable, the rule's result replaces the tag even
            // when it is 0.
            if (ReadVendorInformation(scsi, info)) return VendorRuleV2(info);
            return kChip2339;
        // Ends here without sending any vendor command.
        case kChipCbm:
            return kChipNone;
        case kChipNone: {
            if (ReadVendorInformation(scsi, info)) {
                int32_t v3 = VendorRuleV3(info);
                if (v3 != 0) return v3;
            }
            uint8_t memory[2] = {};
            if (ReadChipMemory(scsi, 0x720B, 2, memory) && memory[0] >= 181) return kChip2338;
            return kChipNone;
        }
        default:
            return IsTableChip(code) ? code : kChipNone;
    }
}

// Sends the same command as ReadVendorInformation but asks for 16 bytes; only a full answer ending
// in 'X' counts as support.
bool ChipSupportsBayQuery(clScsi* scsi) {
    if (!scsi) return false;
    uint8_t cdb[12] = {0xE0, 0xF4, 0xE7};
    uint8_t buffer[16] = {};
    uint32_t length = 16;
    if (!scsi->ScsiDataIn(cdb, 12, buffer, &length)) return false;
    return length == 16 && buffer[15] == 'X';
}

uint8_t QueryBay(clScsi* scsi) {
    if (!scsi) return 255;
    uint8_t cdb[12] = {0xFF, 0x04, 0x37, 0x04};
    uint8_t buffer[4] = {};
    uint32_t length = 4;
    if (!scsi->ScsiDataIn(cdb, 12, buffer, &length)) return 255;
    // An answer without the leading "JM", or with a bay above 1, gives the same 255 as a failed
    // transfer.
    if (length != 4 || buffer[0] != 'J' || buffer[1] != 'M') return 255;
    if (buffer[3] > 1) return 255;
    return buffer[3];
}

// Sends the source, then the target, then the start command with the count. A failure stops the
// sequence, so the start is not sent unless both ends were accepted. True means that the start
// command went through; nothing here waits for the copy to finish.
bool ChipCopy(clScsi* scsi, uint8_t sourceBay, uint64_t sourceFirst, uint8_t targetBay, uint64_t targetFirst,
              uint64_t count) {
    if (!scsi) return false;
    uint8_t source[12] = {0xFF, 0x04, 0x60, sourceBay};
    Put48(source + 4, sourceFirst);
    if (!SendNoData(scsi, source)) return false;
    uint8_t target[12] = {0xFF, 0x04, 0x61, targetBay};
    Put48(target + 4, targetFirst);
    if (!SendNoData(scsi, target)) return false;
    uint8_t start[12] = {0xFF, 0x04, 0x62, 0x3C};
    Put48(start + 4, count);
    return SendNoData(scsi, start);
}
