// Directory entry groups, names and packed FAT tables.
#include "clone/fat_entries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds one 32-byte short entry, the last part of a group; the tests put LongEntries in front of
// it with Cat. The name must supply 11 bytes, space-padded and without a dot, because exactly that
// many are copied and no terminator is looked for.
std::vector<uint8_t> ShortEntry(const char* name11, uint8_t attr, uint8_t caseFlags = 0,
                                uint32_t cluster = 0, uint32_t size = 0) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    e[12] = caseFlags;
    // The cluster number is split into two little-endian halves: 0x00123456 puts 0x12, 0x00 at 20
    // and 21, and 0x56, 0x34 at 26 and 27.
    e[20] = uint8_t(cluster >> 16); e[21] = uint8_t(cluster >> 24);
    e[26] = uint8_t(cluster); e[27] = uint8_t(cluster >> 8);
    for (int i = 0; i < 4; i++) e[28 + i] = uint8_t(size >> (8 * i));
    return e;
}

// Long-name entries for name in disk order (last part first), followed by nothing.
std::vector<uint8_t> LongEntries(const std::u16string& name) {
    // Rounds up to 13 characters per entry: 13 characters take 1 entry, 14 take 2 and 255 take 20.
    // An empty name gives no entries.
    size_t parts = (name.size() + 12) / 13;
    std::vector<uint8_t> out;
    static const int kOff[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t p = parts; p >= 1; p--) {
        // Bytes not set below stay 0, among them the short-name checksum at 13, whatever short
        // entry follows.
        std::vector<uint8_t> e(32, 0);
        // The first entry on disk carries the highest number plus the end flag 0x40, so a two-part
        // name starts with 0x42, then 0x01.
        e[0] = uint8_t(p | (p == parts ? 0x40 : 0));
        e[11] = kFatAttrLongName;
        for (int k = 0; k < 13; k++) {
            size_t i = (p - 1) * 13 + k;
            // One 0 ends the name and 0xFFFF fills the rest. A name of exactly 13 characters fills
            // its entry and gets neither; one of 14 leaves a second entry with one character, the
            // 0 and eleven fillers.
            uint16_t c = i < name.size() ? name[i] : (i == name.size() ? 0 : 0xFFFF);
            e[kOff[k]] = uint8_t(c);
            e[kOff[k] + 1] = uint8_t(c >> 8);
        }
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns a result of 0 or below into text such as "<0>" or "<-1>", so a failed comparison shows the
// return code. The buffer has room for the longest name used here, 255 characters.
std::wstring Name(const std::vector<uint8_t>& group) {
    wchar_t buf[300];
    int n = FatGetEntryName(group.data(), buf, 300);
    if (n <= 0) return L"<" + std::to_wstring(n) + L">";
    return std::wstring(buf, buf + n);
}

}  // namespace

TEST(FatEntries, ShortNamesWithCaseFlags) {
    // Flag 0x08 lowers the base name and 0x10 the extension, each on its own. A blank extension
    // yields no dot. A first byte of 0x05 stands for the character 0xE5, which stored as itself
    // would mark the entry deleted.
    struct Case {
        const char* raw;
        uint8_t flags;
        const wchar_t* name;
    } cases[] = {
        {"README  TXT", 0x00, L"README.TXT"},
        {"README  TXT", 0x08, L"readme.TXT"},
        {"README  TXT", 0x10, L"README.txt"},
        {"README  TXT", 0x18, L"readme.txt"},
        {"MAKEFILE   ", 0x00, L"MAKEFILE"},
        {"A       B  ", 0x18, L"a.b"},
        {"\x05" "BC     DAT", 0x00, L"\x00E5" L"BC.DAT"},
    };
    for (const Case& c : cases) {
        auto e = ShortEntry(c.raw, 0x20, c.flags);
        EXPECT_EQ(Name(e), c.name) << c.raw;
        EXPECT_EQ(FatEntryGroupSize(e.data(), 32), 32u);
        EXPECT_TRUE(FatIsCopyableEntry(e.data()));
    }
}

TEST(FatEntries, LongNamesAssembledAndChecked) {
    std::u16string names[] = {u"a", u"Exactly13Char", u"Fourteen chars", u"Ünïcødé – 日本語.txt",
                              std::u16string(255, u'x')};
    for (const auto& n : names) {
        auto group = Cat(LongEntries(n), ShortEntry("X~1     TXT", 0x20));
        uint32_t size = FatEntryGroupSize(group.data(), uint32_t(group.size()));
        ASSERT_EQ(size, group.size());
        // Copying unit by unit is enough because every character in these names is a single UTF-16
        // unit.
        EXPECT_EQ(Name(group), std::wstring(n.begin(), n.end()));
        // Too little room for the name is told apart from a bad name.
        wchar_t small[1];
        // The one-character name is left out, since its length equals the buffer's.
        if (n.size() > 1) {
            EXPECT_EQ(FatGetEntryName(group.data(), small, 1), -1);
        }
    }
}

TEST(FatEntries, BrokenLongNameSequenceHasNoName) {
    // The 27 characters need three long-name entries, numbered 0x43, 0x02 and 0x01 at offsets 0,
    // 32 and 64; the short entry follows at 96.
    auto good = Cat(LongEntries(u"A rather long file name.txt"), ShortEntry("ARATHE~1TXT", 0x20));
    ASSERT_EQ(good.size(), 4u * 32);
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    } cases[] = {
        {"wrong number in the middle", 32, 0x03},
        {"end flag missing", 0, 0x03},  // count byte then reads 3, the walk never sees 0x40
        {"end flag too early", 64, 0x41},
        {"not a long-name attribute", 32 + 11, 0x20},
    };
    for (const Case& c : cases) {
        // Each case damages a fresh copy, so exactly one byte differs from the valid group.
        auto g = good;
        g[c.offset] = c.value;
        EXPECT_EQ(Name(g), L"<0>") << c.what;
    }
}

TEST(FatEntries, GroupSizesAndFreeEntries) {
    auto lfn = LongEntries(u"Some long name here");  // 2 entries
    auto group = Cat(lfn, ShortEntry("SOMELO~1   ", 0x20));
    EXPECT_EQ(FatEntryGroupSize(group.data(), 96), 96u);
    // The size argument is the bytes available: 95 is one short of the three entries, and 31
    // cannot hold even one.
    EXPECT_EQ(FatEntryGroupSize(group.data(), 95), 0u);  // does not fit
    EXPECT_EQ(FatEntryGroupSize(group.data(), 31), 0u);

    // A deleted long-name entry is one free entry; its sequence byte (0xE5) is no count.
    auto deleted = group;
    deleted[0] = 0xE5;
    EXPECT_EQ(FatEntryGroupSize(deleted.data(), 96), 32u);
    EXPECT_FALSE(FatIsCopyableEntry(deleted.data()));

    // Long-name entries in front of a deleted short entry: the group is not copyable.
    auto orphan = group;
    // Offset 64 is the first byte of the short entry. The size stays 96, so a walk still steps
    // over the whole group.
    orphan[64] = 0xE5;
    EXPECT_EQ(FatEntryGroupSize(orphan.data(), 96), 96u);
    EXPECT_FALSE(FatIsCopyableEntry(orphan.data()));

    std::vector<uint8_t> zero(32, 0);
    EXPECT_FALSE(FatIsCopyableEntry(zero.data()));
    EXPECT_FALSE(FatIsCopyableEntry(ShortEntry("LABEL      ", kFatAttrVolumeLabel).data()));
    EXPECT_FALSE(FatIsCopyableEntry(ShortEntry(".          ", kFatAttrDirectory).data()));
    EXPECT_FALSE(FatIsCopyableEntry(ShortEntry("..         ", kFatAttrDirectory).data()));
    // Two leading dots alone do not make a parent entry; the rest of the name has to be blank.
    EXPECT_TRUE(FatIsCopyableEntry(ShortEntry("..X        ", kFatAttrDirectory).data()));
}

TEST(FatEntries, FieldsOfTheShortEntry) {
    // The short entry starts at offset 32 here, so the getters must step over the long-name entry
    // first. The size 70000 does not fit in 16 bits and so tests the upper bytes too.
    auto group = Cat(LongEntries(u"data.bin"), ShortEntry("DATA    BIN", 0x21, 0, 0x00123456, 70000));
    EXPECT_EQ(FatGetAttributes(group.data()), 0x21);
    EXPECT_EQ(FatGetFileSize(group.data()), 70000u);
    EXPECT_EQ(FatGetStartCluster(group.data()), 0x00123456u);
    FatSetStartCluster(group.data(), 0x0ABCDEF0);
    EXPECT_EQ(FatGetStartCluster(group.data()), 0x0ABCDEF0u);
    EXPECT_EQ(group[32 + 26], 0xF0);
    EXPECT_EQ(group[32 + 20], 0xBC);
    // The long-name entry in front is untouched.
    EXPECT_EQ(group[0], 0x41);
}

TEST(FatTables, EntriesOfEveryWidth) {
    for (FatWidth w : {FatWidth::Fat12, FatWidth::Fat16, FatWidth::Fat32}) {
        // The same 6144 bytes hold 4096 FAT12, 3072 FAT16 or 1536 FAT32 entries.
        std::vector<uint8_t> fat(6144, 0);
        FatWriteMediaEntries(w, fat.data());
        EXPECT_TRUE(FatCheckMediaEntries(w, fat.data(), uint32_t(fat.size())));
        uint32_t cap = FatEntryCapacity(w, uint32_t(fat.size()));
        uint32_t eoc = FatEndOfChain(w);
        // Starts at 2 because entries 0 and 1 hold the media marks. The modulus keeps each value
        // no larger than the end-of-chain mark, so it fits the width.
        for (uint32_t n = 2; n < cap; n++) FatWriteEntry(w, fat.data(), n, (n * 7919u) % (eoc + 1));
        // Reading back only after all writes reveals a write that spoiled a neighbour, which
        // matters for FAT12, where two entries share a byte.
        for (uint32_t n = 2; n < cap; n++)
            ASSERT_EQ(FatReadEntry(w, fat.data(), n), (n * 7919u) % (eoc + 1)) << int(w) << " " << n;
        EXPECT_TRUE(FatCheckMediaEntries(w, fat.data(), uint32_t(fat.size()))) << int(w);
    }
    EXPECT_EQ(FatEntryCapacity(FatWidth::Fat12, 6144), 4096u);
}

TEST(FatTables, Fat12PackingMatchesTheDiskFormat) {
    // Entry n starts at byte n * 3 / 2, so entries 2, 3 and 4 start at bytes 3, 4 and 6.
    std::vector<uint8_t> fat(9, 0);
    FatWriteEntry(FatWidth::Fat12, fat.data(), 2, 0x003);
    FatWriteEntry(FatWidth::Fat12, fat.data(), 3, 0xFFF);
    FatWriteEntry(FatWidth::Fat12, fat.data(), 4, 0x123);
    // Entry 2 in byte 3 and the low nibble of byte 4, entry 3 in the high nibble of 4 and byte 5.
    EXPECT_EQ(fat[3], 0x03);
    EXPECT_EQ(fat[4], 0xF0);
    EXPECT_EQ(fat[5], 0xFF);
    EXPECT_EQ(fat[6], 0x23);
    EXPECT_EQ(fat[7], 0x01);
}

TEST(FatTables, Fat32ReservedBitsAndFlagsAreMasked) {
    std::vector<uint8_t> fat(16, 0);
    const uint8_t raw[16] = {0xF8, 0xFF, 0xFF, 0xFF,   // entry 0 with its high bits set
                             0xFF, 0xFF, 0xFF, 0xF7,   // entry 1: clean flag cleared (mounted)
                             0x03, 0x00, 0x00, 0xF0,   // entry 2 -> 3, reserved bits set
                             0xFF, 0xFF, 0xFF, 0xFF};  // entry 3: end of chain, reserved bits set
    std::memcpy(fat.data(), raw, 16);
    EXPECT_TRUE(FatCheckMediaEntries(FatWidth::Fat32, fat.data(), 16));
    EXPECT_EQ(FatReadEntry(FatWidth::Fat32, fat.data(), 2), 3u);
    EXPECT_TRUE(FatIsEndOfChain(FatWidth::Fat32, FatReadEntry(FatWidth::Fat32, fat.data(), 3)));
    // Writing keeps the reserved bits.
    FatWriteEntry(FatWidth::Fat32, fat.data(), 2, 5);
    // Byte 11 is the top byte of entry 2; its high nibble lies outside the 28-bit value.
    EXPECT_EQ(fat[11], 0xF0);
    EXPECT_EQ(FatReadEntry(FatWidth::Fat32, fat.data(), 2), 5u);

    // A FAT16 volume marked dirty in entry 1 still passes; a foreign media mark does not.
    uint8_t f16[4] = {0xF8, 0xFF, 0xFF, 0x7F};
    EXPECT_TRUE(FatCheckMediaEntries(FatWidth::Fat16, f16, 4));
    f16[0] = 0xF0;
    EXPECT_FALSE(FatCheckMediaEntries(FatWidth::Fat16, f16, 4));
    // These bytes unpack to entry 0 = 0xFF8 and entry 1 = 0xFEF. Unlike the cleared top bit of the
    // FAT16 entry above, this cleared bit is not accepted.
    uint8_t f12[3] = {0xF8, 0xFF, 0xFE};
    EXPECT_FALSE(FatCheckMediaEntries(FatWidth::Fat12, f12, 3));
}

TEST(FatTables, EndOfChainRangeAndUsedCount) {
    // The range starts at the value ending in 8; the one just below it, ending in 7, is the
    // bad-cluster mark and must not end a chain.
    struct Case {
        FatWidth w;
        uint32_t value;
        bool end;
    } cases[] = {
        {FatWidth::Fat12, 0xFF8, true}, {FatWidth::Fat12, 0xFFF, true}, {FatWidth::Fat12, 0xFF7, false},
        {FatWidth::Fat16, 0xFFF8, true}, {FatWidth::Fat16, 0xFFF7, false},
        {FatWidth::Fat32, 0x0FFFFFF8, true}, {FatWidth::Fat32, 0x0FFFFFFF, true},
        {FatWidth::Fat32, 0x0FFFFFF7, false}, {FatWidth::Fat32, 2, false},
    };
    for (const Case& c : cases) EXPECT_EQ(FatIsEndOfChain(c.w, c.value), c.end) << std::hex << c.value;

    std::vector<uint8_t> fat(64, 0);
    FatWriteEntry(FatWidth::Fat16, fat.data(), 2, 0xFFFF);
    FatWriteEntry(FatWidth::Fat16, fat.data(), 3, 0xFFF7);  // bad: not used
    FatWriteEntry(FatWidth::Fat16, fat.data(), 5, 6);
    FatWriteEntry(FatWidth::Fat16, fat.data(), 6, 0xFFF8);
    FatWriteEntry(FatWidth::Fat16, fat.data(), 9, 0xFFFF);
    // The last argument is the highest cluster number, itself included: up to 9 the used entries
    // are 2, 5, 6 and 9, and up to 8 the last one drops out.
    EXPECT_EQ(FatCountUsed(FatWidth::Fat16, fat.data(), 9), 4u);
    EXPECT_EQ(FatCountUsed(FatWidth::Fat16, fat.data(), 8), 3u);
}
