// Message table parsing and lookup.
#include <gtest/gtest.h>

#include <cstring>

#include "common/msg_list.h"
#include "tests/lang_support.h"

namespace {

// Checks how a message table is split into numbered records and how texts are looked up by number.
// Tests load a table into the fixture's list, mostly through LoadText, then ask for records or
// texts. Two parameterized suites reuse the fixture with one row per line or text. A returned text
// points either into the loaded data or into one processing buffer that a later lookup overwrites.
class MsgListTest : public ::testing::Test {
protected:
    // The size passed on is in bytes, not characters. Passing false for bom leaves out the byte
    // order mark, which makes the list treat the same bytes as narrow data.
    bool LoadText(const std::u16string& text, bool bom = true) {
        bytes_ = WideTable(text, bom);
        return list_.Load(bytes_.data(), static_cast<unsigned>(bytes_.size()));
    }
    // For numbers that are expected to be found; tests that expect no text compare GetText with
    // null directly.
    std::string Text(int number) { return U8(list_.GetText(number)); }

    // Declared before list_ so that the bytes are destroyed after it.
    std::vector<unsigned char> bytes_;
    clMsgList list_;
};

TEST_F(MsgListTest, RecordWidensTheLineEntryByTheNumber) {
    EXPECT_EQ(list_.GetRecordSize(), sizeof(MsgRecord));
    // The size depends on the pointer width, so the fixed 12 bytes are checked only where pointers
    // have 4 bytes.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(list_.GetRecordSize(), 12u);
    }
    EXPECT_EQ(list_.GetEntrySize(), list_.GetRecordSize());
}

TEST_F(MsgListTest, NumbersAndTextsOfATable) {
    // Tab and space both end a number, the blank line gives no record, and the closing 0x1A is not
    // part of the text "No". Four lines thus give three records.
    ASSERT_TRUE(LoadText(u"20001\tEnglish\r\n20002 Yes\r\n\r\n20003\tNo\x1A"));
    EXPECT_EQ(list_.GetLineCount(), 3u);
    EXPECT_EQ(Text(20001), "English");
    EXPECT_EQ(Text(20002), "Yes");
    EXPECT_EQ(Text(20003), "No");
    EXPECT_EQ(list_.GetText(20004), nullptr);
    EXPECT_EQ(list_.GetText(0), nullptr);
}

TEST_F(MsgListTest, LastLineWithoutLineBreakIsTerminated) {
    ASSERT_TRUE(LoadText(u"20001\tA\r\n20002\tLast"));
    const char16_t* t = list_.GetText(20002);
    ASSERT_NE(t, nullptr);
    // The data ends right after "Last", so a length of 4 shows that the text is terminated there.
    EXPECT_EQ(Length16(t), 4);
}

TEST_F(MsgListTest, WithoutByteOrderMarkNoTextIsFound) {
    // Loading succeeds without the mark; only the lookup of 16-bit texts comes back empty.
    ASSERT_TRUE(LoadText(u"20001\tEnglish\r\n", false));
    EXPECT_FALSE(list_.IsWide);
    EXPECT_EQ(list_.GetText(20001), nullptr);
}

TEST_F(MsgListTest, NarrowDataIsSplitAndParsedOnBytes) {
    const char narrow[] = "20001 English\r\n20002\tYes\r\n";
    // The minus one keeps the literal's terminating zero out of the data.
    ASSERT_TRUE(list_.Load(narrow, sizeof(narrow) - 1));
    EXPECT_EQ(list_.GetLineCount(), 2u);
    const MsgRecord* r = list_.FindText(20002);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->line.length, 3u);
    EXPECT_EQ(std::memcmp(r->line.text, "Yes", 3), 0);
    // The record exists, as FindText has just shown, but GetText gives no text for narrow data.
    EXPECT_EQ(list_.GetText(20002), nullptr);
}

// One table line and what becomes of it. lookup differs from number where a partial parse must be
// ruled out: "2000x" gets number 0, and asking for 2000 must find nothing.
struct LineCase {
    const char* name;
    std::u16string line;
    int number;          // number of the record
    const char* text;    // text of GetText(lookup), null for none
    int lookup;
};

class MsgLineTest : public MsgListTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(MsgLineTest, OneLine) {
    const LineCase& c = GetParam();
    // The line break is added here, so a row holds the bare line. Even a line without a separator
    // must count as one record.
    ASSERT_TRUE(LoadText(c.line + u"\r\n"));
    ASSERT_EQ(list_.GetLineCount(), 1u);
    EXPECT_EQ(list_.GetRecord(0)->Number, c.number);
    const char16_t* t = list_.GetText(c.lookup);
    if (c.text) EXPECT_EQ(U8(t), c.text);
    else EXPECT_EQ(t, nullptr);
}

// Only the first tab or space separates: in "20007 \tText" the space ends the number and the tab
// stays in the text. The row "-" has number 0 and is looked up by 0, which still gives null, so a
// record numbered 0 is not reachable by its number. The name field becomes the test name and must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Lines, MsgLineTest,
    ::testing::Values(
        LineCase{"NoSeparatorIsIgnored", u"20007", 0, nullptr, 20007},
        LineCase{"SeparatorAndNothingElseGivesNull", u"20007\t", 20007, nullptr, 20007},
        LineCase{"LeadingSeparatorHasNumberZero", u"\t20007 Text", 0, nullptr, 20007},
        LineCase{"LeadingSpaceHasNumberZero", u" 20007\tText", 0, nullptr, 20007},
        LineCase{"FurtherSeparatorsBelongToTheText", u"20007\t\t two  words ", 20007, "\t two  words ", 20007},
        LineCase{"SpaceIsASeparator", u"20007 Select your language", 20007, "Select your language", 20007},
        LineCase{"FirstOfTabOrSpaceCounts", u"20007 \tText", 20007, "\tText", 20007},
        LineCase{"SignedNumber", u"-5\tMinus", -5, "Minus", -5},
        LineCase{"PlusSign", u"+20007\tPlus", 20007, "Plus", 20007},
        LineCase{"NotANumberHasNumberZero", u"2000x\tText", 0, nullptr, 2000},
        LineCase{"SignAloneHasNumberZero", u"-\tText", 0, nullptr, 0},
        LineCase{"NumberBeyond32BitsHasNumberZero", u"99999999999\tText", 0, nullptr, 99999},
        LineCase{"NonLatinText", u"20001\t\u65E5\u672C\u8A9E", 20001, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 20001}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(MsgListTest, FirstOfTwoEqualNumbersWins) {
    ASSERT_TRUE(LoadText(u"20002\tFirst\r\n20002\tSecond\r\n"));
    EXPECT_EQ(Text(20002), "First");
}

TEST_F(MsgListTest, EscapedLineBreaksBecomeCarriageReturnAndLineFeed) {
    // The table holds a backslash and a letter here, not control characters, so the message stays
    // on one table line. Each pair shrinks to one character, which is why the result cannot lie in
    // the loaded data.
    ASSERT_TRUE(LoadText(u"20056\tClone complete !\\r\\nDisk %i found bad sectors\r\n"));
    const char16_t* t = list_.GetText(20056);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(U8(t), "Clone complete !\r\nDisk %i found bad sectors");
    EXPECT_FALSE(list_.IsInData(t));
}

// inPlace tells whether the returned pointer must lie in the loaded data.
struct InPlaceCase {
    const char* name;
    std::u16string text;
    bool inPlace;
    const char* shown;
};

class MsgInPlaceTest : public MsgListTest, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(MsgInPlaceTest, ProcessedOnlyWhenNeeded) {
    const InPlaceCase& c = GetParam();
    ASSERT_TRUE(LoadText(u"20001\t" + c.text + u"\r\n"));
    const char16_t* t = list_.GetText(20001);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(list_.IsInData(t), c.inPlace);
    EXPECT_EQ(U8(t), c.shown);
}

// Doubled percent signs and backslashes stay doubled and need no processing. A single one sends
// the text through the buffer even if nothing changes: "50%" comes back equal, but not in place.
INSTANTIATE_TEST_SUITE_P(
    Texts, MsgInPlaceTest,
    ::testing::Values(InPlaceCase{"Plain", u"Plain text", true, "Plain text"},
                      InPlaceCase{"PairedPercents", u"100%% done, 50%%", true, "100%% done, 50%%"},
                      InPlaceCase{"PairedBackslashes", u"C:\\\\Temp", true, "C:\\\\Temp"},
                      InPlaceCase{"SinglePercent", u"About %s", false, "About %s"},
                      InPlaceCase{"TrailingPercent", u"50%", false, "50%"},
                      InPlaceCase{"OtherEscapeIsKept", u"a\\tb", false, "a\\tb"},
                      InPlaceCase{"TrailingBackslash", u"end\\", false, "end\\"},
                      InPlaceCase{"NewLine", u"one\\ntwo", false, "one\ntwo"}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

TEST_F(MsgListTest, ProcessingBufferIsReusedAndCleared) {
    ASSERT_TRUE(LoadText(u"1\tA long first text with %s\r\n2\tB\\n\r\n"));
    const char16_t* first = list_.GetText(1);
    ASSERT_NE(first, nullptr);
    // Copied before the second lookup, which overwrites the buffer that first points to.
    std::string firstText = U8(first);
    const char16_t* second = list_.GetText(2);
    EXPECT_EQ(first, second);            // same buffer, overwritten
    EXPECT_EQ(U8(second), "B\n");        // no rest of the longer first text
    EXPECT_EQ(firstText, "A long first text with %s");
}

TEST_F(MsgListTest, RejectsMissingAndOversizedData) {
    EXPECT_FALSE(list_.Load(nullptr, 10));
    // One byte over the limit is enough to be refused.
    std::vector<unsigned char> big(kMaxTableSize + 1, 'x');
    EXPECT_FALSE(list_.Load(big.data(), static_cast<unsigned>(big.size())));
    EXPECT_EQ(list_.GetLineCount(), 0u);
}

TEST_F(MsgListTest, EmptyAndOddSizedTables) {
    // An empty table is valid, unlike missing data: it loads and has no lines.
    ASSERT_TRUE(LoadText(u""));
    EXPECT_EQ(list_.GetLineCount(), 0u);
    EXPECT_EQ(list_.FindText(20001), nullptr);
    std::vector<unsigned char> odd = WideTable(u"7\tX\r\n");
    // Half a 16-bit character at the end must neither fail the load nor disturb the text before
    // it.
    odd.push_back('Z');
    ASSERT_TRUE(list_.Load(odd.data(), static_cast<unsigned>(odd.size())));
    EXPECT_EQ(U8(list_.GetText(7)), "X");
}

}  // namespace
