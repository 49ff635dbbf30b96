/*
 * Checks the helpers for memory blocks, scratch buffers, text formatting, string lists, byte order
 * and bits against fixed results, with zero, null and the largest 64-bit value among the inputs.
 * Most tests stand alone and run a table of cases through one loop that prints the failing input.
 * The scratch buffers are different: they live on between calls, so their expected capacity
 * depends on earlier requests in the same process. Blocks that the helpers hand over, such as
 * dumps, copies and string lists, go back through FreeBlock, while the texts of FormatSizeText and
 * its like are only compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "winsupport/text.h"

TEST(Allocation, ZeroedAndNullForZero) {
    // A request for 0 bytes gives null by rule, so null is not by itself a sign of failed
    // allocation.
    EXPECT_EQ(AllocZeroed(0), nullptr);
    unsigned char* block = static_cast<unsigned char*>(AllocZeroed(100));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(block[i], 0) << i;
    FreeBlock(block);
    FreeBlock(nullptr);
}

// The capacity goes to the next multiple of 256 above the request, even when the request is one
// itself: 2048 gives 2304, 3000 gives 3072. The first figure holds only if nothing earlier in the
// process asked for more, because the buffer does not shrink.
TEST(Scratch, ReusedZeroedAndGrownToNextMultipleOf256) {
    char* a = GetScratch(2048);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetScratchCapacity(), 2304u);
    // Dirties the buffer so that the zero check after the second request proves that reuse clears
    // it.
    std::memset(a, 'x', 2048);
    char* b = GetScratch(2048);
    EXPECT_EQ(a, b);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(b[i], 0) << i;
    char* c = GetScratch(3000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(GetScratchCapacity(), 3072u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(c[i], 0) << i;
    // A smaller request keeps the big buffer.
    GetScratch(10);
    EXPECT_EQ(GetScratchCapacity(), 3072u);
}

TEST(Scratch, WideIsSeparateAndNullForZero) {
    EXPECT_EQ(GetWideScratch(0), nullptr);
    wchar_t* w = GetWideScratch(512);
    ASSERT_NE(w, nullptr);
    // 512 is a multiple of 256 and still moves up to 768, as with the narrow buffer.
    EXPECT_EQ(GetWideScratchCapacity(), 768u);
    char* n = GetScratch(512);
    EXPECT_NE(static_cast<void*>(w), static_cast<void*>(n));
}

// Push returns the index of the new entry. Capacity is 8 for indexes 0 to 7, 16 for 8 to 15 and 24
// for 16 to 19. The entries point into the vector, which goes on owning the numbers after the
// array is cleared.
TEST(PointerArrayTest, GrowsByEightAndKeepsEntries) {
    PointerArray array;
    std::vector<int> values(20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(array.Push(&values[static_cast<size_t>(i)]), i);
        EXPECT_EQ(array.capacity, ((i / 8) + 1) * 8);
    }
    // Read back only after all pushes, so entries stored before the two later enlargements are
    // checked as well.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(array.entries[i], &values[static_cast<size_t>(i)]);
    ClearPointerArray(&array);
    EXPECT_EQ(array.count, 0);
    EXPECT_EQ(array.capacity, 0);
    EXPECT_EQ(array.entries, nullptr);
    ClearPointerArray(nullptr);
}

struct SizeCase {
    uint64_t bytes;
    const char* text;
};

class FormatSizeCases : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSizeCases, Formats) {
    char target[64];
    // The returned length leaves out the terminating zero, as strlen does.
    int n = FormatSize(target, GetParam().bytes);
    EXPECT_STREQ(target, GetParam().text);
    EXPECT_EQ(n, static_cast<int>(std::strlen(GetParam().text)));
    EXPECT_STREQ(FormatSizeText(GetParam().bytes), GetParam().text);
}

// The unit is chosen before rounding: 1048575 is still below 1 MiB, so it stays in K and rounds up
// to "1024.00K". 500107862016 / 2^30 is about 465.762, hence "465.76G". The two values from 2^63
// up come out as plain byte counts.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, FormatSizeCases,
    ::testing::Values(SizeCase{0, "0"}, SizeCase{1, "1"}, SizeCase{1023, "1023"}, SizeCase{1024, "1.00K"},
                      SizeCase{1536, "1.50K"}, SizeCase{1048575, "1024.00K"}, SizeCase{1048576, "1.00M"},
                      SizeCase{1073741824ull, "1.00G"}, SizeCase{500107862016ull, "465.76G"},
                      SizeCase{1099511627776ull, "1.00T"}, SizeCase{2199023255552ull, "2.00T"},
                      SizeCase{1ull << 63, "9223372036854775808"},
                      SizeCase{~0ull, "18446744073709551615"}));

TEST(FormatSizePairTest, JoinsBothSizes) {
    EXPECT_STREQ(FormatSizePair(1024, 1048576), "1.00K / 1.00M");
    EXPECT_STREQ(FormatSizePair(0, 0), "0 / 0");
}

TEST(FormatVersionTest, TwoAndThreeParts) {
    // Numbers below 10000 split into two parts, 956 into 9 and 56. From 10000 on there are three
    // parts of two digits, the first without a leading zero: 10614 gives 1, 06 and 14.
    struct {
        int number;
        const char* text;
    } cases[] = {{956, "9.56"}, {100, "1.00"}, {5, "0.05"}, {9999, "99.99"}, {10000, "1.00.00"},
                 {10614, "1.06.14"}, {123456, "12.34.56"}};
    for (auto& c : cases) {
        char target[32];
        FormatVersion(target, c.number);
        EXPECT_STREQ(target, c.text) << c.number;
        EXPECT_STREQ(FormatVersionText(c.number), c.text) << c.number;
    }
}

// Every byte is its own character: bytes above 0x7F are Latin-1 letters, not UTF-8 pieces.
TEST(WidenLatin1Test, EachByteIsOneCharacter) {
    // The bytes above 0x7F also catch sign extension, which would turn 0xE9 into 0xFFE9 in a
    // 16-bit wchar_t. The last row is valid UTF-8 for one letter and must still give two
    // characters.
    struct {
        const char* text;
        std::wstring wide;
    } cases[] = {{"Ver 1.06.14", L"Ver 1.06.14"},
                 {"", L""},
                 {"caf\xE9 \xFF\x80", std::wstring{L'c', L'a', L'f', wchar_t(0xE9), L' ', wchar_t(0xFF), wchar_t(0x80)}},
                 {"\xC3\xA9", std::wstring{wchar_t(0xC3), wchar_t(0xA9)}}};
    for (auto& c : cases) EXPECT_EQ(WidenLatin1(c.text), c.wide) << c.text;
    EXPECT_EQ(WidenLatin1(nullptr), L"");
    EXPECT_EQ(WidenLatin1(FormatVersionText(10614)), L"1.06.14");
}

TEST(FormatDurationTest, ClampsAndCuts) {
    // Fractions are cut, not rounded: 3725.9 is 1 hour, 2 minutes and 5 seconds, and 86399.99
    // stays at 23:59:59. Values beyond a day stop at 24:00:00 and negative ones at zero.
    struct {
        double seconds;
        const char* text;
    } cases[] = {{3725.9, "01:02:05"}, {100000, "24:00:00"}, {86400, "24:00:00"}, {86399.99, "23:59:59"},
                 {-5, "00:00:00"},     {0, "00:00:00"},      {59.999, "00:00:59"}, {60, "00:01:00"}};
    for (auto& c : cases) EXPECT_STREQ(FormatDuration(c.seconds), c.text) << c.seconds;
    // 0.0 / 0.0 is NaN, for which both "less than" and "greater than" comparisons are false, so
    // range checks alone may let it through.
    EXPECT_STREQ(FormatDuration(0.0 / 0.0), "00:00:00");
}

// Only trailing spaces are dropped; " a b " keeps its leading one and counts 4.
TEST(TextFunctions, TrimmedLength) {
    EXPECT_EQ(TrimmedLength(nullptr), 0);
    EXPECT_EQ(TrimmedLength(""), 0);
    EXPECT_EQ(TrimmedLength("a"), 1);
    EXPECT_EQ(TrimmedLength("ab  "), 2);
    EXPECT_EQ(TrimmedLength("   "), 0);
    EXPECT_EQ(TrimmedLength(" a b "), 4);
}

TEST(TextFunctions, CopySpacesToUnderscoresCopiesExactlyLength) {
    char target[8];
    // The filler shows where writing stops: four characters are copied, no terminating zero
    // follows, and the fifth byte is still '#'.
    std::memset(target, '#', sizeof target);
    CopySpacesToUnderscores(target, "a b c", 4);
    EXPECT_EQ(std::string(target, 5), "a_b_#");
}

TEST(TextFunctions, MultiStringFindAndAdd) {
    // Texts follow one another, each with its own zero, and an empty text ends the list. The
    // entries start at 0, 6 and 11 and the closing zero is at 17, which is what `end` receives.
    // The search ignores case.
    const char16_t block[] = u"Alpha\0beta\0ALPHA\0\0";
    int end = -7;
    EXPECT_EQ(FindInMultiString(block, u"alpha", &end), 11);  // the last match
    EXPECT_EQ(end, 17);
    EXPECT_EQ(FindInMultiString(block, u"gamma", &end), -1);
    // The casts choose between the char16_t and wchar_t versions, as a bare nullptr would fit
    // both.
    EXPECT_EQ(FindInMultiString(static_cast<const char16_t*>(nullptr), u"a", &end), -1);
    EXPECT_EQ(FindInMultiString(block, static_cast<const char16_t*>(nullptr), &end), -1);

    // A null list is a valid start. The returned pointer must replace the old one after an
    // addition; a text already present, whatever its case, gives back the same list.
    char16_t* list = nullptr;
    list = AddToMultiString(list, u"one");
    ASSERT_NE(list, nullptr);
    char16_t* same = AddToMultiString(list, u"ONE");
    EXPECT_EQ(same, list);
    list = AddToMultiString(list, u"two");
    list = AddToMultiString(list, static_cast<const char16_t*>(nullptr));
    list = AddToMultiString(list, u"");  // an empty text would end the list early
    // Nine units are compared: 3 + 1 for "one", 3 + 1 for "two" and the closing zero. This shows
    // that the duplicate, the null and the empty text added nothing.
    EXPECT_EQ(std::u16string(list, 9), std::u16string(u"one\0two\0\0", 9));
    EXPECT_EQ(FindInMultiString(list, u"two", &end), 4);
    EXPECT_EQ(end, 8);
    FreeBlock(list);

    const wchar_t wide[] = L"x\0y\0\0";
    EXPECT_EQ(FindInMultiString(wide, L"Y", &end), 2);
}

// Only \n and \r are converted. An unknown pair such as \t and a lone backslash at the end stay as
// they are, so 10 characters become 8.
TEST(TextFunctions, UnescapeLineBreaks) {
    char16_t target[32] = {};
    int n = UnescapeLineBreaks(u"a\\nb\\rc\\t\\", target);
    EXPECT_EQ(std::u16string(target, static_cast<size_t>(n)), std::u16string(u"a\nb\rc\\t\\"));
}

TEST(TextFunctions, HexDumpAndDuplicate) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    char* dump = HexDump(bytes, 3);
    ASSERT_NE(dump, nullptr);
    // A byte takes two capital digits and a space, the last one included, so 3 bytes give 9
    // characters.
    EXPECT_STREQ(dump, "00 AB 7F ");
    FreeBlock(dump);
    EXPECT_EQ(HexDump(bytes, 0), nullptr);
    EXPECT_EQ(HexDump(bytes, -1), nullptr);

    char* copy = DuplicateText("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    FreeBlock(copy);
    // Empty text gives null just as null does, so the caller cannot expect a block for it.
    EXPECT_EQ(DuplicateText(""), nullptr);
    EXPECT_EQ(DuplicateText(nullptr), nullptr);
}

TEST(TextFunctions, WideToAnsi) {
    char* text = WideToAnsi(L"Disk 1");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Disk 1");
    FreeBlock(text);
    EXPECT_EQ(WideToAnsi(nullptr), nullptr);
}

TEST(NumbersAndBits, DivRoundUp) {
    EXPECT_EQ(DivRoundUp64(0, 8), 0u);
    EXPECT_EQ(DivRoundUp64(1, 8), 1u);
    EXPECT_EQ(DivRoundUp64(8, 8), 1u);
    EXPECT_EQ(DivRoundUp64(9, 8), 2u);
    EXPECT_EQ(DivRoundUp64(~0ull, 1), ~0ull);
    // Adding divisor - 1 first would wrap to 0 here; the right quotient is 2^63.
    EXPECT_EQ(DivRoundUp64(~0ull, 2), 1ull << 63);
    EXPECT_EQ(DivRoundUp64(5, 0), 0u) << "a zero divisor gives 0";
}

TEST(NumbersAndBits, DivCeilAndRoundUpTable) {
    constexpr uint64_t kMax = UINT64_MAX;
    // divCeil is the quotient rounded up and roundUp the multiple it leads to: 12345 with unit
    // 4096 gives 4 and 16384. A multiple that would reach 2^64 becomes kMax instead.
    struct Case {
        uint64_t value, unit, divCeil, roundUp;
    } cases[] = {
        {0, 0, 0, 0},                       // zero divisor: quotient 0, value kept
        {7, 0, 0, 7},
        {kMax, 0, 0, kMax},
        {0, 512, 0, 0},
        {1, 512, 1, 512},
        {511, 512, 1, 512},
        {512, 512, 1, 512},
        {513, 512, 2, 1024},
        {1, 1, 1, 1},
        {kMax, 1, kMax, kMax},
        {kMax, 2, 1ull << 63, kMax},        // 2^64 does not fit: saturated
        {kMax - 1, 2, (1ull << 63) - 1, kMax - 1},
        {kMax - 510, 512, 1ull << 55, kMax},  // would wrap past 2^64 with value + unit - 1
        {kMax - 511, 512, (1ull << 55) - 1, kMax - 511},
        {(1ull << 63) + 1, 1ull << 63, 2, kMax},
        {1ull << 63, 1ull << 63, 1, 1ull << 63},
        {1, kMax, 1, kMax},
        {kMax, kMax, 1, kMax},
        {12345, 4096, 4, 16384},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DivCeil(c.value, c.unit), c.divCeil) << c.value << " / " << c.unit;
        EXPECT_EQ(RoundUp(c.value, c.unit), c.roundUp) << c.value << " to " << c.unit;
        // DivRoundUp64 has to agree with DivCeil in the whole table, the zero divisor included.
        EXPECT_EQ(DivRoundUp64(c.value, c.unit), c.divCeil) << c.value << " / " << c.unit;
    }
}

TEST(NumbersAndBits, ByteOrderLoadsAndStoresAtAnyOffset) {
    // Odd offsets in a byte buffer: the family reads and writes unaligned fields.
    uint8_t b[19] = {};
    // Makes each byte that is read below tell its own index: b[1] is 0x22 and b[2] is 0x33, so the
    // little-endian load at 1 gives 0x3322 and the big-endian one 0x2233.
    for (int i = 0; i < 19; ++i) b[i] = static_cast<uint8_t>(0x11 * (i + 1));
    EXPECT_EQ(LoadLe16(b + 1), 0x3322u);
    EXPECT_EQ(LoadLe32(b + 1), 0x55443322u);
    EXPECT_EQ(LoadLe64(b + 3), 0xBBAA998877665544ull);
    EXPECT_EQ(LoadBe16(b + 1), 0x2233u);
    EXPECT_EQ(LoadBe32(b + 1), 0x22334455u);
    EXPECT_EQ(LoadBe64(b + 3), 0x445566778899AABBull);

    uint8_t out[19] = {};
    // The three stores adjoin, at offsets 1, 3 and 7. Bytes 0 and 15 to 18 must stay zero, so the
    // comparison also catches a store that writes too far.
    StoreLe16(out + 1, 0xBEEF);
    StoreLe32(out + 3, 0xDEADBEEFu);
    StoreLe64(out + 7, 0x0123456789ABCDEFull);
    const uint8_t le[19] = {0, 0xEF, 0xBE, 0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xCD, 0xAB, 0x89,
                            0x67, 0x45, 0x23, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, le, sizeof le), 0);
    EXPECT_EQ(LoadLe64(out + 7), 0x0123456789ABCDEFull);

    uint8_t be[7] = {};
    StoreBe16(be + 1, 0xBEEF);
    StoreBe32(be + 3, 0xDEADBEEFu);
    const uint8_t beWant[7] = {0, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(be, beWant, sizeof be), 0);
    EXPECT_EQ(LoadBe32(be + 3), 0xDEADBEEFu);
    EXPECT_EQ(LoadLe32(be + 3), 0xEFBEADDEu);
}

TEST(NumbersAndBits, BitsLeastSignificantFirst) {
    unsigned char map[4] = {};
    SetBit(map, 0);
    // Bit 9 is bit 1 of byte 1, hence 0x02 there.
    SetBit(map, 9);
    EXPECT_EQ(map[0], 0x01);
    EXPECT_EQ(map[1], 0x02);
    EXPECT_TRUE(TestBit(map, 9));
    EXPECT_FALSE(TestBit(map, 8));

    // The run of 12 from bit 6 covers bits 6 and 7 of the first byte, the whole second and bits 0
    // and 1 of the third: C0 FF 03. A count of 0 changes nothing.
    struct {
        uint64_t first, count;
        unsigned char expect[4];
    } runs[] = {{3, 2, {0x18, 0, 0, 0}},       {6, 12, {0xC0, 0xFF, 0x03, 0}}, {0, 32, {0xFF, 0xFF, 0xFF, 0xFF}},
                {8, 8, {0, 0xFF, 0, 0}},        {5, 0, {0, 0, 0, 0}}};
    for (auto& r : runs) {
        unsigned char bits[4] = {};
        SetBitRun(bits, r.first, r.count);
        EXPECT_EQ(0, std::memcmp(bits, r.expect, 4)) << r.first << "+" << r.count;
        EXPECT_EQ(CountSetBits(bits, 4), r.count);
    }
    const unsigned char sample[] = {0xFF, 0x01, 0x00};
    EXPECT_EQ(CountSetBits(sample, 3), 9u);
}

TEST(NumbersAndBits, SwapsAndSum) {
    EXPECT_EQ(Swap16(0x1234), 0x3412);
    EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);
    const unsigned char bytes[] = {0x80, 0x90, 0x05};
    // The sum is 0x115, of which only the low 8 bits are kept.
    EXPECT_EQ(ByteSum(bytes, 3), 0x15);
    EXPECT_EQ(ByteSum(bytes, 0), 0);
}
