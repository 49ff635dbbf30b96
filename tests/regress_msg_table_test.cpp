// Language tables found broken by fuzzing, each reduced to the smallest input that shows it.
#include <gtest/gtest.h>

#include <vector>

#include "common/msg_list.h"

namespace {

struct TableCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int number;
    int expectedLength;  // -1: no text
};

class RegressMsgTableTest : public ::testing::TestWithParam<TableCase> {};

// A wide table of odd size: its last line ran into the byte after the data, and reading the text
// went past the end of the block.
TEST_P(RegressMsgTableTest, TextStaysInsideTheTable) {
    const TableCase& c = GetParam();
    clMsgList list;
    ASSERT_TRUE(list.Load(c.bytes.data(), unsigned(c.bytes.size())));
    const char16_t* text = list.GetText(c.number);
    if (c.expectedLength < 0) {
        EXPECT_EQ(text, nullptr);
        return;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Length16(text), c.expectedLength);
}

INSTANTIATE_TEST_SUITE_P(
    Fuzz, RegressMsgTableTest,
    ::testing::Values(
        // BOM, "1 " then units of 0xFFFF and one odd byte.
        TableCase{"OddWideTail",
                  {0xFF, 0xFE, 0x00, 0x00, 0x31, 0x00, 0x20, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                  1, 7},
        // "2 A" and an odd byte after it: the text is just "A".
        TableCase{"OddByteAfterText", {0xFF, 0xFE, 0x32, 0x00, 0x20, 0x00, 0x41, 0x00, 0x42}, 2, 1},
        // Even size for comparison.
        TableCase{"EvenWide", {0xFF, 0xFE, 0x33, 0x00, 0x20, 0x00, 0x41, 0x00, 0x42, 0x00}, 3, 2}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace
