// The simulator's "fault corrupt" line: the byte it names is changed on the disk after every write
// that covers it; other bytes stay as
// written; a line that names no place inside the disk is refused.
#include "tests/sim_fixture.h"

#include <string>
#include <vector>

namespace {

using simtest::SimFixture;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

TEST_F(SimFixture, CorruptedByteDiffersAfterEveryWriteThatCoversIt) {
    const std::uint64_t byte = 3000ull * 512 + 77;
    Load("fault corrupt disk=tgt byte=" + std::to_string(byte) + "\nfault corrupt disk=tgt sector=4000 offset=5\n");
    hw::Handle t = OpenRw(DiskPath(1));
    for (std::uint8_t round : {1, 2}) {
        const std::vector<std::uint8_t> data = Pattern(8 * 512, round);
        ASSERT_TRUE(m_.WriteAt(t, 2998ull * 512, data.data(), static_cast<std::uint32_t>(data.size()), nullptr));
        std::vector<std::uint8_t> back = simtest::ReadFileBytes(tgt_, 2998ull * 512, data.size());
        ASSERT_EQ(back.size(), data.size());
        const std::size_t at = static_cast<std::size_t>(byte - 2998ull * 512);
        EXPECT_EQ(back[at], static_cast<std::uint8_t>(data[at] ^ 0xFF)) << "round " << int(round);
        back[at] = data[at];
        EXPECT_EQ(back, data) << "only the named byte changes";
    }
    // The sector form, and a write beside the byte leaves everything as written.
    const std::vector<std::uint8_t> one = Pattern(512, 9);
    ASSERT_TRUE(m_.WriteAt(t, 4000ull * 512, one.data(), 512, nullptr));
    EXPECT_EQ(simtest::ReadFileBytes(tgt_, 4000ull * 512 + 5, 1)[0], static_cast<std::uint8_t>(one[5] ^ 0xFF));
    ASSERT_TRUE(m_.WriteAt(t, 4001ull * 512, one.data(), 512, nullptr));
    EXPECT_EQ(simtest::ReadFileBytes(tgt_, 4001ull * 512, 512), one);
    m_.Close(t);
}

TEST_F(SimFixture, CorruptLineWithoutAPlaceInsideTheDiskIsRefused) {
    for (const std::string line : {"fault corrupt disk=tgt\n", "fault corrupt disk=tgt byte=99999999999\n",
                                   "fault corrupt disk=tgt sector=10 offset=512\n", "fault corrupt disk=tgt sector=20480\n"}) {
        sim::Machine m;
        std::string error;
        EXPECT_FALSE(m.LoadText(MachineText(line), dir_, &error)) << line;
        EXPECT_NE(error.find("fault corrupt needs"), std::string::npos) << error;
    }
}

}  // namespace
