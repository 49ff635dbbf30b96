// The 64-bit millisecond count built from the system's wrapping 32-bit count (Windows before Vista).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "winsupport/tick_count.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(TickCount, ExtendsAcrossEveryWrap) {
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;
        std::vector<uint64_t> expected;
    };
    const uint64_t wrap = uint64_t(1) << 32;
    const Case cases[] = {
        {"rising", {0, 1, 1000, 0x7FFFFFFF}, {0, 1, 1000, 0x7FFFFFFF}},
        {"same count twice", {500, 500, 501}, {500, 500, 501}},
        {"one wrap", {0xFFFFFF00u, 0xFFFFFFFFu, 0, 16}, {0xFFFFFF00u, 0xFFFFFFFFu, wrap, wrap + 16}},
        {"two wraps", {0xFFFFFFF0u, 5, 0xFFFFFFFEu, 3}, {0xFFFFFFF0u, wrap + 5, wrap + 0xFFFFFFFEu, 2 * wrap + 3}},
        {"first call after the wrap", {7}, {7}},
    };
    for (const Case& c : cases) {
        uint64_t state = 0;
        ASSERT_EQ(c.counts.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.counts.size(); ++i)
            EXPECT_EQ(ExtendTickCount(c.counts[i], &state), c.expected[i]) << c.name << " #" << i;
    }
}

#ifdef _WIN32
// The executable imports no GetTickCount64: calls reach the system's through the slot of this build.
TEST(TickCount, TheSlotAnswersTheSystemsCount) {
    ULONGLONG a = GetTickCount64();
    DWORD t = GetTickCount();
    ULONGLONG b = GetTickCount64();
    EXPECT_LE(a, b);
    EXPECT_LE(uint32_t(a) - 1000u, t);  // same count, within a second
    EXPECT_LE(t - uint32_t(a), 1000u);
    Sleep(50);
    EXPECT_GT(GetTickCount64(), b);
}
#endif

}  // namespace
