/*
 * Checks how bridge chips are identified, how the bay query is answered and which command bytes a
 * chip-side copy sends. A scripted chip stands in for the device: a test fills in its answers,
 * calls the function under test, then compares the result or the recorded commands. An answer left
 * empty makes its command fail, which is how the fallbacks between identification steps are
 * reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "devices/bridge_chip.h"
#include "devices/scsi.h"

namespace {

// A scripted bridge chip: answers INQUIRY, vendor information, chip memory and the bay query, and
// records the commands it was sent.
class FakeChip : public clScsi {
public:
    // 40 bytes, long enough to include the four-byte tag at offset 36; all zero means no tag.
    std::vector<uint8_t> inquiry = std::vector<uint8_t>(40, 0);
    std::vector<uint8_t> vendor;   // empty: the command fails
    std::vector<uint8_t> memory;   // empty: the command fails
    std::vector<uint8_t> bay;      // empty: the command fails
    // Commands are recorded in order before their outcome is decided, so refused ones are listed
    // too.
    std::vector<std::vector<uint8_t>> sent;
    // Index into sent of the outgoing command that fails; -1 matches no command. Incoming commands
    // advance the index as well.
    int failCommandIndex = -1;

    void SetTag(const char* tag) { std::memcpy(inquiry.data() + 36, tag, 4); }

    const uint8_t* ScsiQuery(const uint8_t* cdb, uint8_t n, uint32_t* length) override {
        sent.emplace_back(cdb, cdb + n);
        // Only INQUIRY (0x12) is answered on this path, with the length cut to what the caller
        // asked for.
        if (cdb[0] != 0x12) return nullptr;
        *length = uint32_t(std::min<size_t>(*length, inquiry.size()));
        return inquiry.data();
    }
    bool ScsiDataIn(const uint8_t* cdb, uint8_t n, void* buffer, uint32_t* length) override {
        sent.emplace_back(cdb, cdb + n);
        const std::vector<uint8_t>* answer = nullptr;
        if (cdb[0] == 0xE0) answer = &vendor;
        if (cdb[0] == 0xDF) answer = &memory;
        // Opcode 0xFF is shared with the copy commands, so the bay query is told apart by its
        // third byte, 0x37.
        if (cdb[0] == 0xFF && cdb[2] == 0x37) answer = &bay;
        if (!answer || answer->empty()) return false;
        // A short scripted answer comes back short, with the length reduced to match, which lets a
        // test present truncated data.
        uint32_t n2 = uint32_t(std::min<size_t>(*length, answer->size()));
        std::memcpy(buffer, answer->data(), n2);
        *length = n2;
        return true;
    }
    bool ScsiDataOut(const uint8_t* cdb, uint8_t n, const void*, uint32_t* length) override {
        sent.emplace_back(cdb, cdb + n);
        return int(sent.size()) - 1 != failCommandIndex;
    }
};

// Builds a 16-byte answer starting with F4 E7. The texts are copied without their terminator to
// offsets 4 and 8; a null leaves that place zero.
std::vector<uint8_t> Vendor(const char* at4, const char* at8) {
    std::vector<uint8_t> v(16, 0);
    v[0] = 0xF4;
    v[1] = 0xE7;
    if (at4) std::memcpy(v.data() + 4, at4, std::strlen(at4));
    if (at8) std::memcpy(v.data() + 8, at8, std::strlen(at8));
    return v;
}

TEST(BridgeChip, TagIdentifiesWithoutVendorCommands) {
    FakeChip chip;
    chip.SetTag("j551");
    EXPECT_EQ(IdentifyChip(&chip), 0x2551);
    ASSERT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(chip.sent[0][0], 0x12);
    // Byte 4 of the INQUIRY command is the allocation length, and 40 just covers the tag at 36 to
    // 39.
    EXPECT_EQ(chip.sent[0][4], 40);
}

TEST(BridgeChip, IdentificationTable) {
    struct Case {
        const char* tag;
        std::vector<uint8_t> vendor;
        std::vector<uint8_t> memory;
        int32_t expected;
    } cases[] = {
        {"j352", {}, {}, 0x2352},
        {"j335", {}, {}, 0x2335},                                      // no vendor answer
        {"j335", Vendor(nullptr, "3393"), {}, 0x3393},                 // V1 fails, V2 answers
        {"j335", Vendor(nullptr, "j\x03\x03\x05"), {}, 0x2335},        // V1 marks 2335
        {"j339", Vendor(nullptr, "xyz"), {}, 0},                       // V2 gives 0
        {"j339", {}, {}, 0x2339},
        {"j336", Vendor(nullptr, "352"), {}, 0x2336},
        {"\0\0\0\0", Vendor("#6", nullptr), {}, 0x2336},               // V3
        {"\0\0\0\0", Vendor("5:", nullptr), {}, 0x2353},
        {"\0\0\0\0", {}, {180, 0}, 0},                                 // chip memory below 181
        {"\0\0\0\0", {}, {181, 0}, 0x2338},
    };
    for (auto& c : cases) {
        FakeChip chip;
        // Four bytes are copied whatever they are, so the rows of zeros clear the tag; a string
        // copy would stop at the first one.
        std::memcpy(chip.inquiry.data() + 36, c.tag, 4);
        chip.vendor = c.vendor;
        chip.memory = c.memory;
        EXPECT_EQ(IdentifyChip(&chip), c.expected) << c.tag;
    }
}

TEST(BridgeChip, CbmAndShortInquiryAreNotRecognised) {
    FakeChip cbm;
    std::memcpy(cbm.inquiry.data() + 8, "CBM", 3);
    // 200 is above the 181 that the table accepts, so the chip memory does not explain the result
    // 0.
    cbm.memory = {200, 0};
    EXPECT_EQ(IdentifyChip(&cbm), 0);
    EXPECT_EQ(IdentifyChip(nullptr), 0);
}

TEST(BridgeChip, ChipMemoryCommandLayout) {
    FakeChip chip;
    chip.memory = {181, 0};
    IdentifyChip(&chip);
    const std::vector<uint8_t>* mem = nullptr;
    for (auto& s : chip.sent)
        if (s[0] == 0xDF) mem = &s;
    // Without this check, a chip memory command that was never sent would be a null dereference
    // below.
    ASSERT_NE(mem, nullptr);
    std::vector<uint8_t> expected = {0xDF, 0x10, 0x00, 0x00, 0x02, 0x00, 0x72, 0x0B, 0x00, 0x00, 0x00, 0xFD};
    EXPECT_EQ(*mem, expected);
}

TEST(BridgeChip, BayQuery) {
    FakeChip chip;
    std::vector<uint8_t> support(16, 0);
    support[0] = 0xF4;
    support[1] = 0xE7;
    // The vendor answer is still unset here, so the command itself fails and the result is false.
    EXPECT_FALSE(ChipSupportsBayQuery(&chip));
    // With F4 E7 in front, a non-zero last byte is enough for support to be reported.
    support[15] = 'X';
    chip.vendor = support;
    EXPECT_TRUE(ChipSupportsBayQuery(&chip));
    // An answer starting with JM carries the bay in byte 3. A wrong second letter or an answer of
    // three bytes gives 255 instead of a bay.
    chip.bay = {'J', 'M', 0, 1};
    EXPECT_EQ(QueryBay(&chip), 1);
    chip.bay = {'J', 'X', 0, 1};
    EXPECT_EQ(QueryBay(&chip), 255);
    chip.bay = {'J', 'M', 0};
    EXPECT_EQ(QueryBay(&chip), 255);
}

TEST(BridgeChip, CopySendsThreeCommandsWith48BitValues) {
    FakeChip chip;
    ASSERT_TRUE(ChipCopy(&chip, 0, 0x0000123456789AULL, 1, 0x00000000000102ULL, 0xA0B0C0D0E0F0ULL));
    ASSERT_EQ(chip.sent.size(), 3u);
    // Sector numbers go out lowest byte first in bytes 4 to 9: 0x123456789A becomes 9A 78 56 34 12
    // 00. Byte 3 holds the 0 or 1 passed in front of the sector, and the third command carries the
    // count.
    std::vector<uint8_t> source = {0xFF, 0x04, 0x60, 0x00, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0, 0};
    std::vector<uint8_t> target = {0xFF, 0x04, 0x61, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0, 0};
    std::vector<uint8_t> start = {0xFF, 0x04, 0x62, 0x3C, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0, 0};
    EXPECT_EQ(chip.sent[0], source);
    EXPECT_EQ(chip.sent[1], target);
    EXPECT_EQ(chip.sent[2], start);

    FakeChip failing;
    // Command 0 succeeds and command 1 fails, so exactly two are recorded and the start command is
    // never sent.
    failing.failCommandIndex = 1;  // the target command fails: no start
    EXPECT_FALSE(ChipCopy(&failing, 0, 1, 1, 1, 1));
    EXPECT_EQ(failing.sent.size(), 2u);
}

}  // namespace
