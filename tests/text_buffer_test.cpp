/*
 * Feeds raw bytes to a text buffer, splits them into a table of lines and compares that table with
 * the expected lines. A leading byte-order mark decides whether the text is read as wide or narrow
 * characters. Most tests follow one path: Load copies the bytes in, Split builds the table, and
 * only then are lines read back. Others cover reuse of the data block, a second split on the same
 * object, and a derived class that widens the table's entries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "winsupport/text.h"

namespace {

// Returns void because a fatal gtest assertion needs that. A failed assertion leaves only this
// helper, so the calling test goes on.
void Load(clTextBuffer& buffer, const void* bytes, unsigned size) {
    void* data = buffer.ReserveData(size);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, bytes, size);
    // The size comes after the reserve, since the buffer cuts it to the capacity of its current
    // block.
    buffer.SetDataSize(size);
}

// Valid only when IsWide is set. Lengths count characters, not bytes, and are passed explicitly,
// so a line with a wrong length shows up even if it is terminated.
std::vector<std::u16string> WideLines(const clTextBuffer& buffer) {
    std::vector<std::u16string> out;
    for (unsigned i = 0; i < buffer.GetLineCount(); ++i)
        out.emplace_back(static_cast<const char16_t*>(buffer.GetLine(i)), buffer.GetLineLength(i));
    return out;
}

std::vector<std::string> NarrowLines(const clTextBuffer& buffer) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < buffer.GetLineCount(); ++i)
        out.emplace_back(static_cast<const char*>(buffer.GetLine(i)), buffer.GetLineLength(i));
    return out;
}

// UTF-16LE bytes with a byte-order mark.
std::vector<unsigned char> Utf16(const std::u16string& text) {
    // Low byte first: U+65E5 is stored as E5 65.
    std::vector<unsigned char> out = {0xFF, 0xFE};
    for (char16_t c : text) {
        out.push_back(static_cast<unsigned char>(c & 0xFF));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

// A derived table with a wider entry, as the message tables use.
class NumberedBuffer : public clTextBuffer {
public:
    // The TextLine comes first, so the base class can fill an entry as if it were a plain
    // TextLine.
    struct Entry {
        TextLine line;
        int number;
    };
    unsigned GetEntrySize() const override { return sizeof(Entry); }
    // The base call fills text and length, then the number is added: index 2 gets 20. The check
    // covers an index without an entry.
    void SetLine(const void* text, unsigned length, unsigned index) override {
        clTextBuffer::SetLine(text, length, index);
        if (Entry* e = static_cast<Entry*>(GetEntry(index))) e->number = static_cast<int>(index) * 10;
    }
};

}  // namespace

struct WideSplitCase {
    const char* name;
    std::u16string text;
    std::vector<std::u16string> lines;
};

class TextBufferWideSplit : public ::testing::TestWithParam<WideSplitCase> {};

TEST_P(TextBufferWideSplit, Lines) {
    clTextBuffer buffer;
    std::vector<unsigned char> bytes = Utf16(GetParam().text);
    Load(buffer, bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(buffer.Split());
    EXPECT_TRUE(buffer.IsWide);
    EXPECT_EQ(WideLines(buffer), GetParam().lines);
    // The index just past the last line gives null, also when there are no lines at all.
    EXPECT_EQ(buffer.GetLine(buffer.GetLineCount()), nullptr);
}

// A run of breaks separates only once, so no empty lines appear. A lone 0x1A after the last break
// adds no line, and a text of nothing but the mark still splits successfully into zero lines.
INSTANTIATE_TEST_SUITE_P(
    Tables, TextBufferWideSplit,
    ::testing::Values(
        WideSplitCase{"CrLfBetween", u"a\r\n\r\nb", {u"a", u"b"}},
        WideSplitCase{"TrailingBreakAndEof", u"20001=One\r\n20002=Two\r\n\x1a", {u"20001=One", u"20002=Two"}},
        WideSplitCase{"LeadingBreaks", u"\n\n\rx", {u"x"}},
        WideSplitCase{"OnlyBreaks", u"\r\n\r\n", {}},
        WideSplitCase{"Empty", u"", {}},
        WideSplitCase{"NonLatin", u"\u65e5\u672c\n\u0420\u0443\u0441", {u"\u65e5\u672c", u"\u0420\u0443\u0441"}}),
    [](const ::testing::TestParamInfo<WideSplitCase>& info) { return info.param.name; });

TEST(TextBuffer, NarrowWithoutMarkSplitsBytes) {
    clTextBuffer buffer;
    const char text[] = "one\r\ntwo\n\nthree";
    // The literal's final zero is left out, so 15 bytes are loaded and "three" ends exactly at the
    // end of the data.
    Load(buffer, text, sizeof text - 1);
    ASSERT_TRUE(buffer.Split());
    EXPECT_FALSE(buffer.IsWide);
    EXPECT_EQ(NarrowLines(buffer), (std::vector<std::string>{"one", "two", "three"}));
    // The last line has no break after it but the spare bytes keep it terminated.
    EXPECT_STREQ(static_cast<const char*>(buffer.GetLine(2)), "three");
}

TEST(TextBuffer, SingleByteIsNotAMark) {
    clTextBuffer buffer;
    // Half of a byte-order mark: with one byte of data the text stays narrow and the byte itself
    // is a line.
    const unsigned char one = 0xFF;
    Load(buffer, &one, 1);
    ASSERT_TRUE(buffer.Split());
    EXPECT_FALSE(buffer.IsWide);
    EXPECT_EQ(buffer.GetLineCount(), 1u);
}

TEST(TextBuffer, ReserveDataKeepsLargeEnoughBlockAndReplacesSmallOne) {
    clTextBuffer buffer;
    void* first = buffer.ReserveData(64);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(buffer.ReserveData(32), first);
    void* second = buffer.ReserveData(4096);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(buffer.dataCapacity, 4096u);
    const unsigned char* bytes = static_cast<const unsigned char*>(second);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0);
    buffer.SetDataSize(10000);  // cannot claim more than the block holds
    EXPECT_EQ(buffer.dataSize, 4096u);
}

TEST(TextBuffer, ResplitAndFree) {
    clTextBuffer buffer;
    std::vector<unsigned char> bytes = Utf16(u"a\nb\nc");
    Load(buffer, bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(buffer.Split());
    EXPECT_EQ(buffer.GetLineCount(), 3u);
    // 4 bytes now, against 12 before; the three old lines must be replaced, not added to.
    bytes = Utf16(u"z");
    Load(buffer, bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(buffer.Split());
    EXPECT_EQ(WideLines(buffer), (std::vector<std::u16string>{u"z"}));
    buffer.FreeLines();
    EXPECT_EQ(buffer.GetLineCount(), 0u);
    EXPECT_EQ(buffer.GetLine(0), nullptr);
    buffer.FreeData();
    EXPECT_EQ(buffer.data, nullptr);
    // Splitting without data succeeds and gives no lines.
    EXPECT_TRUE(buffer.Split());
    EXPECT_EQ(buffer.GetLineCount(), 0u);
}

TEST(TextBuffer, DerivedEntryIsFilledThroughVirtualSetLine) {
    NumberedBuffer buffer;
    std::vector<unsigned char> bytes = Utf16(u"x\ny\nz");
    Load(buffer, bytes.data(), static_cast<unsigned>(bytes.size()));
    ASSERT_TRUE(buffer.Split());
    ASSERT_EQ(buffer.GetLineCount(), 3u);
    // The capacity is in bytes, so it shows that the table was sized by the overridden
    // GetEntrySize.
    EXPECT_EQ(buffer.linesCapacity, 3 * sizeof(NumberedBuffer::Entry));
    for (unsigned i = 0; i < 3; ++i) {
        auto* e = static_cast<NumberedBuffer::Entry*>(buffer.GetEntry(i));
        EXPECT_EQ(e->number, static_cast<int>(i) * 10);
        EXPECT_EQ(e->line.length, 1u);
    }
    EXPECT_EQ(*static_cast<const char16_t*>(buffer.GetLine(2)), u'z');
}
