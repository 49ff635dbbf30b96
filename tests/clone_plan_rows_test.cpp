// The Start rule over the disk rows: the layout plan of the source row's disk on the target row's,
// made from a real FAT16 volume (mkfs.fat, mcopy) on disks of every size, and what the pages show
// of it (the bytes missing, the sizes that change), made again only when something changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/disk_box.h"
#include "app/page_clone.h"
#include "devices/disk.h"
#include "tests/support/test_env.h"

namespace {

// A disk in memory, read through the sector interface the rows use.
class clMemoryDisk : public clDisk {
public:
    // The vector starts out as zeros, so a disk that got no entries reads as blank, without a boot
    // signature.
    explicit clMemoryDisk(uint64_t sectors) : Data(sectors * 512) {
        SectorSize = 512;
        Removed = false;
    }
    uint64_t QuerySectorCount() override { return Data.size() / 512; }
    bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) override {
        // The second test subtracts instead of adding, so a huge first cannot wrap round: on a
        // disk of 100 sectors, first 98 with count 3 is refused because 3 > 2.
        if (first > QuerySectorCount() || count > QuerySectorCount() - first) return false;
        ++Reads;
        std::memcpy(buffer, &Data[first * 512], size_t(count) * 512);
        return true;
    }
    bool WriteDiskSectors(uint64_t, const void*, uint32_t) override {
        // An attempt is counted and refused, so a stray write shows in the counter and cannot
        // alter the data.
        ++Writes;
        return false;
    }
    // Little-endian whatever the host is: 2048 is stored as 00 08 00 00.
    void Put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) Data[at + i] = uint8_t(v >> (8 * i));
    }
    // Fills slot i, 0 to 3, of the MBR table with a start and count in sectors; a slot 4 would
    // begin at 446 + 64 = 510, on the signature. The signature is set again by each call, so one
    // entry already makes a valid table.
    void Entry(int i, uint8_t type, uint32_t start, uint32_t count) {
        uint8_t* e = &Data[446 + 16 * i];
        e[4] = type;
        Put32(446 + 16 * i + 8, start);
        Put32(446 + 16 * i + 12, count);
        Data[510] = 0x55;
        Data[511] = 0xAA;
    }
    std::vector<uint8_t> Data;
    int Reads = 0, Writes = 0;
};

// Gives back the status of std::system, 0 on success. Callers join their steps with &&, so a step
// that fails early is not hidden by a later one.
int Sh(const std::string& command) { return std::system(("MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1").c_str()); }

// A product with kMiB is a sector count and needs another * 512 to become an offset into Data.
constexpr uint64_t kMiB = 2048;  // sectors

// The source disk is empty up to 1 MiB, holds the sector-copied partition from 1 to 9 MiB and the
// FAT16 volume from 9 to 33 MiB, and leaves the last of its 34 MiB free.
class PlanRows : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = TestPath("KVEX_WORK");
        if (dir.empty()) dir = "/tmp";
        // The old image is removed before truncate, so the new file reads as zeros throughout.
        // With 4 sectors per cluster, 24 MiB give about 12000 clusters, well inside the FAT16
        // range.
        part_ = JoinPath(dir, "plan_rows_fat16.img");
        // A 24 MiB FAT16 volume holding 3 MiB, behind an 8 MiB partition copied sector by sector.
        ASSERT_EQ(Sh("rm -f '" + part_ + "' && truncate -s 24M '" + part_ + "' && mkfs.fat -F 16 -s 4 '" + part_ + "'"), 0);
        ASSERT_EQ(Sh("head -c 3145728 /dev/urandom > '" + part_ + ".data' && mcopy -i '" + part_ + "' '" + part_ +
                     ".data' ::DATA.BIN"),
                  0);
        std::FILE* f = std::fopen(part_.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> volume(24 * kMiB * 512);
        ASSERT_EQ(std::fread(volume.data(), 1, volume.size(), f), volume.size());
        std::fclose(f);
        // The volume goes where its table entry will point: 1 MiB of gap plus 8 MiB of first
        // partition.
        std::memcpy(&source_.Data[9 * kMiB * 512], volume.data(), volume.size());
        source_.Entry(0, 0x83, uint32_t(kMiB), uint32_t(8 * kMiB));
        source_.Entry(1, 0x06, uint32_t(9 * kMiB), uint32_t(24 * kMiB));
        // The row gets the disk only after the table and the volume are in place, so detection
        // sees the finished contents.
        sourceRow_.SetDisk(&source_);
        sourceRow_.RedetectFileSystems();
    }
    void TearDown() override {
        sourceRow_.SetDisk(nullptr);
        std::remove(part_.c_str());
        std::remove((part_ + ".data").c_str());
    }
    std::string part_;
    // Declared before the row that points to it, so it outlives that row.
    clMemoryDisk source_{34 * kMiB};
    clDiskRow sourceRow_;
};

TEST_F(PlanRows, KVEX_HOST_TOOLS_TEST(StartRuleFollowsThePlanOnTargetsOfEverySize)) {
    struct Case {
        const char* what;
        uint64_t sectors;
        bool allowed;
        bool sizesChange;
        const wchar_t* line;  // the confirmation's line for the FAT16 volume
    } cases[] = {
        {"larger", 64 * kMiB, true, false, nullptr},
        {"exactly as large plus the last sector", 33 * kMiB + 1, true, false, nullptr},
        // The target of the source's own size keeps its last sector out: the FAT16 volume gives up
        // that one sector and nothing else, and the confirmation names it in bytes.
        {"one sector less: the FAT16 volume gives up its last sector", 33 * kMiB, true, true,
         L"2: 25 165 824 (24.00M) -> 25 165 312 (24.00M)\r\n"},
        {"smaller, the data fits", 16 * kMiB, true, true, L"2: 24.00M -> "},
        {"the sector copy alone does not fit", 8 * kMiB, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clMemoryDisk target(c.sectors);
        clDiskRow targetRow;
        targetRow.SetDisk(&target);
        LayoutPlan plan;
        ASSERT_TRUE(PlanRowClone(&sourceRow_, &targetRow, false, plan));
        EXPECT_EQ(IsPlannedCloneAllowed(&sourceRow_, &targetRow, &plan), c.allowed);
        EXPECT_EQ(PlanMissingBytes(&plan) > 0, !c.allowed);
        const std::wstring lines = PlannedSizeLines(&plan);
        EXPECT_EQ(!lines.empty(), c.sizesChange);
        if (c.line) EXPECT_EQ(lines.rfind(c.line, 0), 0u) << std::string(lines.begin(), lines.end());
        if (c.sectors == 33 * kMiB) {
            ASSERT_EQ(plan.Partitions.size(), 2u);
            for (const PlannedPartition& p : plan.Partitions) EXPECT_EQ(p.TargetStart, p.SourceStart);
            EXPECT_EQ(plan.Partitions[0].TargetBytes, plan.Partitions[0].SourceBytes);
            EXPECT_EQ(plan.Partitions[1].TargetBytes, plan.Partitions[1].SourceBytes - 512);
        }
        if (c.allowed) {
            // The target row shows the planned partitions with the source's file systems.
            ShowPlannedBlocks(&targetRow, &sourceRow_, &plan);
            std::vector<const clPartitionBlock*> parts;
            for (const clPartitionBlock* b : targetRow.Blocks)
                if (!b->IsFreeSpace()) parts.push_back(b);
            ASSERT_EQ(parts.size(), 2u);
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(parts[i]->FirstSector() * 512, plan.Partitions[i].TargetStart) << i;
                EXPECT_EQ(parts[i]->SectorCount() * 512, plan.Partitions[i].TargetBytes) << i;
                EXPECT_EQ(parts[i]->Volume, nullptr);
            }
            EXPECT_EQ(parts[1]->FsKind, fsFat16);
            EXPECT_NE(parts[1]->Caption.find("FAT16"), std::string::npos) << parts[1]->Caption;
        }
        if (!c.allowed) {
            // The missing bytes are exactly what a target must have more.
            clMemoryDisk bigger(c.sectors + (PlanMissingBytes(&plan) + 511) / 512);
            clDiskRow biggerRow;
            biggerRow.SetDisk(&bigger);
            LayoutPlan fits;
            ASSERT_TRUE(PlanRowClone(&sourceRow_, &biggerRow, false, fits));
            EXPECT_TRUE(IsPlannedCloneAllowed(&sourceRow_, &biggerRow, &fits));
            biggerRow.SetDisk(nullptr);
        }
        targetRow.SetDisk(nullptr);
        EXPECT_EQ(target.Writes, 0);
    }
    EXPECT_EQ(source_.Writes, 0);
}

TEST_F(PlanRows, KVEX_HOST_TOOLS_TEST(WholeDiskGrowsTheVolumeAndThePlanIsMadeOnlyWhenSomethingChanged)) {
    clMemoryDisk target(64 * kMiB);
    clDiskRow targetRow;
    targetRow.SetDisk(&target);
    clClonePlanCache cache;
    const LayoutPlan* kept = cache.Get(&sourceRow_, &targetRow, false);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(PlannedSizeLines(kept).empty());
    // Taken after the first plan, so any later rise means that the source was read again.
    const int reads = source_.Reads;
    EXPECT_EQ(cache.Get(&sourceRow_, &targetRow, false), kept);
    EXPECT_EQ(cache.Plans, 1);
    EXPECT_EQ(source_.Reads, reads) << "an unchanged pair is not read again";
    // The last argument is part of what the cache compares: the same two rows with another flag
    // need a second plan.
    const LayoutPlan* whole = cache.Get(&sourceRow_, &targetRow, true);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(cache.Plans, 2);
    ASSERT_EQ(whole->Partitions.size(), 2u);
    EXPECT_EQ(whole->Partitions[0].TargetBytes, 8 * kMiB * 512) << "the sector copy keeps its size";
    EXPECT_GT(whole->Partitions[1].TargetBytes, 24 * kMiB * 512) << "the FAT16 volume takes the free space";
    EXPECT_FALSE(PlannedSizeLines(whole).empty());
    targetRow.SetDisk(nullptr);
    EXPECT_EQ(ByteCountText(1234567).rfind(L"1 234 567 (", 0), 0u);
    EXPECT_EQ(ByteCountText(512).rfind(L"512", 0), 0u);
}

}  // namespace
