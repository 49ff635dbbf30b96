/*
 * Asks a drive for its SMART data and overall status through ATA pass-through command blocks, and
 * turns the raw answers into a DiskHealth. ReadDiskHealth drives the sequence: it finds a command
 * form that works, decodes the attribute counts, then settles the status from the returned
 * registers or, failing that, from the thresholds. The decoders take plain bytes and a length and
 * touch no device. clDisk::GetHealth keeps the result in the disk, with Asked as the mark that
 * stops a second query.
 */
#include "devices/disk_health.h"

#include <cstring>

#include "devices/disk.h"
#include "devices/scsi.h"

namespace {

constexpr uint32_t kSmartBlock = 512;
constexpr uint32_t kAttributeCount = 30;
constexpr uint32_t kAttributeSize = 12;
// The table of 30 entries of 12 bytes starts at byte 2 and ends at byte 362, so the 512-byte
// length check covers every entry access.
constexpr uint32_t kFirstAttribute = 2;
constexpr uint8_t kAtaSmart = 0xB0;
constexpr uint8_t kSmartLbaMid = 0x4F, kSmartLbaHigh = 0xC2;        // the command's key, and "good"
constexpr uint8_t kExceededLbaMid = 0xF4, kExceededLbaHigh = 0x2C;  // threshold exceeded
constexpr uint8_t kProtocolNonData = 3, kProtocolPioIn = 4;
// Flag bytes: T_DIR in, BYTE_BLOCK, length in the sector count; or CK_COND (registers back).
constexpr uint8_t kFlagsBlockIn = 0x0E, kFlagsCheckCondition = 0x20;

// A checksummed block with at least one entry in its table.
bool SoundBlock(const uint8_t* d, uint32_t length) {
    if (!d || length < kSmartBlock) return false;
    uint8_t sum = 0;
    // The sum wraps at 256: if the first 511 bytes add up to 0x30, the last must be 0xD0.
    for (uint32_t i = 0; i < kSmartBlock; ++i) sum = uint8_t(sum + d[i]);
    if (sum != 0) return false;
    // A block of zeros also sums to zero, so the checksum alone would accept an empty buffer; one
    // nonzero attribute number is required as well.
    for (uint32_t i = 0; i < kAttributeCount; ++i)
        if (d[kFirstAttribute + i * kAttributeSize] != 0) return true;
    return false;
}

// The raw value is little-endian in bytes 5 to 10 of an entry, so the loop starts at the highest
// byte. With e[5] = 8, e[6] = 1 and the rest 0 the result is 0x0108 = 264.
uint64_t Raw48(const uint8_t* e) {
    uint64_t v = 0;
    for (int i = 10; i >= 5; --i) v = (v << 8) | e[i];
    return v;
}

// Leaves *failing untouched when the pair matches neither signature, so the caller can tell
// "unknown" from "good".
bool Registers(uint8_t mid, uint8_t high, bool* failing) {
    if (mid == kSmartLbaMid && high == kSmartLbaHigh) {
        *failing = false;
        return true;
    }
    if (mid == kExceededLbaMid && high == kExceededLbaHigh) {
        *failing = true;
        return true;
    }
    return false;
}

// One 512-byte SMART block through the form of command block asked for.
bool SmartBlockIn(clScsi* scsi, bool wide, uint8_t feature, uint8_t* block) {
    uint8_t cdb[16];
    if (wide) BuildSmartCdb16(feature, true, cdb);
    else BuildSmartCdb12(feature, true, cdb);
    uint32_t length = kSmartBlock;
    // Clearing first means that a transfer reported as complete but not filled in leaves zeros,
    // which SoundBlock rejects, rather than stale stack bytes.
    std::memset(block, 0, kSmartBlock);
    return scsi->ScsiDataIn(cdb, wide ? 16 : 12, block, &length) && length == kSmartBlock;
}

bool SmartStatus(clScsi* scsi, bool wide, bool* failing) {
    uint8_t cdb[16];
    if (wide) BuildSmartCdb16(kSmartReturnStatus, false, cdb);
    else BuildSmartCdb12(kSmartReturnStatus, false, cdb);
    uint32_t length = 0;
    ScsiReply reply;
    if (!scsi->ScsiDataInReply(cdb, wide ? 16 : 12, nullptr, &length, &reply)) return false;
    if (reply.Status != 2) return false;  // the registers come back with a CHECK CONDITION only
    return DecodeSmartStatus(reply.Sense, reply.SenseLength, failing);
}

}  // namespace

bool HasHealthProblem(const DiskHealth& h) {
    // False here means "no problem known", not "healthy": a disk that gave no sound data also ends
    // up here.
    if (!h.Answered) return false;
    if (h.StatusKnown && h.Failing) return true;
    for (const HealthCount* c : {&h.Reallocated, &h.Events, &h.Pending, &h.Uncorrectable})
        if (c->Known && c->Value > 0) return true;
    return false;
}

bool DecodeSmartData(const uint8_t* data, uint32_t length, DiskHealth* health) {
    if (!health || !SoundBlock(data, length)) return false;
    // Only the four counts are reset; Asked and the status fields stay as the caller set them.
    health->Reallocated = health->Events = health->Pending = health->Uncorrectable = HealthCount();
    for (uint32_t i = 0; i < kAttributeCount; ++i) {
        const uint8_t* e = data + kFirstAttribute + i * kAttributeSize;
        HealthCount* c = nullptr;
        switch (e[0]) {
            case kSmartReallocatedSectors: c = &health->Reallocated; break;
            case kSmartReallocationEvents: c = &health->Events; break;
            case kSmartPendingSectors: c = &health->Pending; break;
            case kSmartOfflineUncorrectable: c = &health->Uncorrectable; break;
            default: break;
        }
        if (!c || c->Known) continue;  // the first entry of a number counts
        c->Known = true;
        c->Value = Raw48(e);
    }
    return true;
}

bool DecodeThresholdsExceeded(const uint8_t* data, uint32_t dataLength, const uint8_t* thresholds,
                              uint32_t thresholdLength, bool* exceeded) {
    if (!exceeded || !SoundBlock(data, dataLength) || !SoundBlock(thresholds, thresholdLength)) return false;
    *exceeded = false;
    for (uint32_t i = 0; i < kAttributeCount; ++i) {
        const uint8_t* e = data + kFirstAttribute + i * kAttributeSize;
        if (e[0] == 0 || !(e[1] & 1)) continue;  // empty entry, or not a pre-failure attribute
        // Thresholds are matched by attribute number, not by position, and the first match
        // decides. With a threshold of 36, a current value of 36 counts as exceeded and 37 does
        // not.
        for (uint32_t j = 0; j < kAttributeCount; ++j) {
            const uint8_t* t = thresholds + kFirstAttribute + j * kAttributeSize;
            if (t[0] != e[0]) continue;
            // A threshold of 0 never trips; a current value of 0 or above 0xFD is not a value.
            if (t[1] != 0 && e[3] != 0 && e[3] <= 0xFD && e[3] <= t[1]) *exceeded = true;
            break;
        }
    }
    return true;
}

bool DecodeSmartStatus(const uint8_t* sense, uint32_t length, bool* failing) {
    if (!sense || !failing || length < 8) return false;
    // Bit 7 is not part of the response code; 0x72 and 0x73 are the descriptor form, 0x70 and 0x71
    // the fixed form.
    const uint8_t code = sense[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
        // Byte 7 counts the bytes after the 8-byte header. It comes from the device, so the end is
        // cut to what was really received.
        uint32_t end = 8u + sense[7];
        if (end > length) end = length;
        for (uint32_t at = 8; at + 2 <= end;) {
            const uint8_t type = sense[at], size = sense[at + 1];
            if (type == 0x09 && size >= 12 && at + 14 <= end) {
                if (sense[at + 13] & 0x01) return false;  // ATA error: the command was aborted
                return Registers(sense[at + 9], sense[at + 11], failing);
            }
            // Each step moves at least 2 bytes, so the walk ends even when a descriptor gives a
            // size of 0.
            at += 2u + size;
        }
        return false;
    }
    if (code == 0x70 || code == 0x71) {
        // ATA pass-through information available: status in byte 4, LBA mid and high in 10 and 11.
        if (length < 14 || sense[12] != 0x00 || sense[13] != 0x1D) return false;
        if (sense[4] & 0x01) return false;
        return Registers(sense[10], sense[11], failing);
    }
    return false;
}

void BuildSmartCdb16(uint8_t feature, bool dataIn, uint8_t cdb[16]) {
    std::memset(cdb, 0, 16);
    cdb[0] = 0x85;
    // The protocol sits above bit 0: 4 becomes 0x08 for a PIO read, 3 becomes 0x06 for no data.
    cdb[1] = uint8_t((dataIn ? kProtocolPioIn : kProtocolNonData) << 1);
    cdb[2] = dataIn ? kFlagsBlockIn : kFlagsCheckCondition;
    // The low register bytes sit at even offsets here; the odd ones between them stay 0.
    cdb[4] = feature;
    cdb[6] = dataIn ? 1 : 0;
    cdb[10] = kSmartLbaMid;
    cdb[12] = kSmartLbaHigh;
    cdb[14] = kAtaSmart;
}

void BuildSmartCdb12(uint8_t feature, bool dataIn, uint8_t cdb[12]) {
    std::memset(cdb, 0, 12);
    cdb[0] = 0xA1;
    cdb[1] = uint8_t((dataIn ? kProtocolPioIn : kProtocolNonData) << 1);
    cdb[2] = dataIn ? kFlagsBlockIn : kFlagsCheckCondition;
    cdb[3] = feature;
    cdb[4] = dataIn ? 1 : 0;
    cdb[6] = kSmartLbaMid;
    cdb[7] = kSmartLbaHigh;
    cdb[9] = kAtaSmart;
}

bool ReadDiskHealth(clScsi* scsi, DiskHealth* health) {
    if (!health) return false;
    *health = DiskHealth();
    health->Asked = true;
    if (!scsi) return false;
    uint8_t data[kSmartBlock], thresholds[kSmartBlock];
    bool wide = true;
    // The form that succeeds here is kept in wide and used for the later commands too.
    if (!SmartBlockIn(scsi, true, kSmartReadData, data)) {
        wide = false;
        if (!SmartBlockIn(scsi, false, kSmartReadData, data)) return false;
    }
    // Answered is set only after this check, so a bridge that returns junk leaves the disk as
    // asked but unanswered.
    if (!DecodeSmartData(data, kSmartBlock, health)) return false;
    health->Answered = true;
    bool failing = false;
    if (SmartStatus(scsi, wide, &failing)) {
        health->StatusKnown = true;
        health->Failing = failing;
    } else if (SmartBlockIn(scsi, wide, kSmartReadThresholds, thresholds) &&
               DecodeThresholdsExceeded(data, kSmartBlock, thresholds, kSmartBlock, &failing)) {
        // Without the status registers the thresholds tell it.
        health->StatusKnown = true;
        health->Failing = failing;
    }
    return true;
}

const DiskHealth& clDisk::GetHealth() {
    // ReadDiskHealth sets Asked even when Scsi is null or the query fails, so a failed attempt is
    // not repeated on later calls.
    if (!Health.Asked) ReadDiskHealth(Scsi, &Health);
    return Health;
}
