#include "clone/disk_clone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "clone/partition_layout.h"
#include "platform/hw/gpt.h"
#include "tests/support/clone_view.h"
#include "tests/support/mem_clone_disk.h"

namespace {

using Part = clMemCloneDisk::Part;

// The rows of a clone between two memory disks (GPT or MBR), with faults of the target row.
struct View : TestCloneView {
    View(clMemCloneDisk& s, clMemCloneDisk& t) : TestCloneView(s, t, true), Source(s), Target(t) {}
    void RebuildTargetBlocks() override {
        TestCloneView::RebuildTargetBlocks();
        if (BreakRestore) Target.FailSetLayout = true;
        if (MismatchTarget) {
            for (auto it = Targets.rbegin(); it != Targets.rend(); ++it)
                if ((*it)->R.RegionKind == kRegionPartition) {
                    (*it)->R.RegionNumber += 5;  // the last partition of the row differs
                    break;
                }
        }
    }

    clMemCloneDisk& Source;
    clMemCloneDisk& Target;
    bool BreakRestore = false;
    bool MismatchTarget = false;
};

// Each test starts from a fresh pair of 512-byte-sector disks, the target larger than the source,
// so all partitions keep their places and sizes.
class DiskCloneTest : public ::testing::Test {
protected:
    // Source: an exFAT partition at 2048, an extended partition with an unformatted logical
    // partition and an exFAT logical partition; boot code in front.
    void SetUp() override {
        source = std::make_unique<clMemCloneDisk>(40000, 512, 3);
        target = std::make_unique<clMemCloneDisk>(60000, 512, 4);
        // Each entry is start, count, type and whether it is logical. The extended partition spans
        // 10240 to 38239 and contains both logical ones, 12288 to 18287 and 20480 to 30479.
        ASSERT_TRUE(source->Partition({{2048, 8192, 0x07}, {10240, 28000, 0x05}, {12288, 6000, 0x83, true},
                                       {20480, 10000, 0x07, true}},
                                      0xA1A2A3A4));
        source->Storage.FillPattern(2048, 8192, 5);
        source->Storage.FillPattern(20480, 10000, 6);
        // A Linux volume: a zero first sector and data behind it.
        source->Storage.Fill(12288, 1, 0);
        // Begins one sector in, leaving the zero first sector that makes this partition count as
        // unformatted.
        source->Storage.FillPattern(12289, 5999, 7);
        // Has to come after the patterns, which would overwrite these boot sectors.
        for (uint64_t start : {2048u, 20480u}) {
            auto boot = MakeBootSector();
            std::memcpy(&boot[3], "EXFAT   ", 8);
            std::memcpy(source->Storage.SectorData(start), boot.data(), 512);
        }
        std::memset(source->Storage.SectorData(0), 0x4B, 440);
        // Fills the rest of the first track, sectors 1 to 62, in front of the first partition.
        source->Storage.FillPattern(1, 62, 9);
        std::memset(target->Storage.SectorData(0) + 440, 0x77, 4);  // the target's signature
        // The setup's own writes are dropped from the log, so NeverWritten speaks about the job
        // alone.
        source->Storage.Log.clear();
    }

    // Pairs of first sector and count. 10240 and 18432 are the two extended boot records, each
    // 2048 sectors in front of its logical partition at 12288 and 20480.
    std::vector<std::pair<uint64_t, uint64_t>> AllowedTargetWrites() {
        // Tables, boot track, and the partitions.
        return {{0, 63}, {10240, 1}, {18432, 1}, {2048, 8192}, {12288, 6000}, {20480, 10000}};
    }

    std::unique_ptr<clMemCloneDisk> source, target;
};

TEST_F(DiskCloneTest, CloneCopiesPartitionsBootTrackAndTable) {
    View view(*source, *target);
    EXPECT_EQ(RunDiskCloneJob(view), kMsgCloneComplete);
    EXPECT_EQ(target->Storage.Bytes(2048, 8192), source->Storage.Bytes(2048, 8192));
    EXPECT_EQ(target->Storage.Bytes(20480, 10000), source->Storage.Bytes(20480, 10000));
    EXPECT_EQ(target->Storage.Bytes(12288, 6000), source->Storage.Bytes(12288, 6000))
        << "a partition without a boot sector is copied sector by sector";
    uint32_t sc = 0, tc = 0;
    PartitionTableEntry* s = source->ReadPartitionEntries(&sc);
    PartitionTableEntry* t = target->ReadPartitionEntries(&tc);
    // The loop below indexes both arrays by one count, so unequal counts must end the test here.
    ASSERT_EQ(tc, sc);
    for (uint32_t i = 0; i < tc; ++i) {
        EXPECT_EQ(t[i].StartSector, s[i].StartSector) << i;
        EXPECT_EQ(t[i].Type, s[i].Type) << i;
    }
    std::free(s);
    std::free(t);
    EXPECT_EQ(std::memcmp(target->Storage.SectorData(0) + 3, "KVEXLOAD", 8), 0);
    // The clone keeps the target's signature, set to four bytes of 0x77 in SetUp, and does not
    // take over the source's A1A2A3A4.
    EXPECT_EQ(target->ReadSignature(), 0x77777777u);
    // The track matches the source for sectors 1 to 61 only. Sector 62 holds the source's 440
    // bytes of boot code, whose place in sector 0 is taken by the loader.
    EXPECT_EQ(target->Storage.Bytes(1, 61), source->Storage.Bytes(1, 61));
    EXPECT_EQ(std::vector<uint8_t>(target->Storage.SectorData(62), target->Storage.SectorData(62) + 440),
              std::vector<uint8_t>(440, 0x4B));
    EXPECT_TRUE(source->Storage.NeverWritten());
    EXPECT_TRUE(target->Storage.WritesInside(AllowedTargetWrites()));
    EXPECT_FLOAT_EQ(view.Root.GetPercent(), 100.0f);
    // The job must leave no pointers to its finished copy objects in the blocks.
    for (auto& b : view.Targets) {
        EXPECT_EQ(b->Clone, nullptr);
        EXPECT_EQ(b->Step, nullptr);
    }
}

TEST_F(DiskCloneTest, BadSectorEndsWithTheBadSectorMessage) {
    // Sector 6048, in the middle of the first partition. The clone still completes, leaves zeros
    // in that place and says so in its message.
    source->Storage.BadSectors = {2048 + 4000};
    View view(*source, *target);
    EXPECT_EQ(RunDiskCloneJob(view), kMsgCloneCompleteBadSectors);
    EXPECT_EQ(target->Storage.Bytes(2048 + 4000, 1), std::vector<uint8_t>(512, 0));
}

TEST_F(DiskCloneTest, VanishedSourceEndsWithReadFailure) {
    View view(*source, *target);
    // Breaks the disk in mid-copy. Step is null until a block is being copied, and ReadDone above
    // zero means at least one read has succeeded, so the failure cannot hit the reads that plan
    // the layout.
    struct Vanish {
        static void Hook(clMemStorage* disk, void* context) {
            auto* v = static_cast<View*>(context);
            if (!v->Targets.empty() && v->Targets[0]->Step && v->Targets[0]->Step->ReadDone > 0)
                disk->FailAllReads = true;  // gone during the first partition's copy
        }
    };
    source->Storage.BeforeTransfer = &Vanish::Hook;
    source->Storage.BeforeTransferContext = &view;
    EXPECT_EQ(RunDiskCloneJob(view), kMsgReadFailed);
    EXPECT_FALSE(view.Sources[0]->Bad) << "a lost disk is not reported as bad sectors";
}

// Hook context: the view to cancel and the number of transfers seen since the first partition was
// fully read.
struct CancelAt {
    View* V;
    int Reads;
};

TEST_F(DiskCloneTest, CancelDuringTheSecondPartitionKeepsTheFirstAndTheTable) {
    View view(*source, *target);
    // 8192 sectors of the first partition take 4 reads of 1 MiB; the second starts after them.
    CancelAt cancel{&view, 0};
    struct Counter {
        static void Hook(clMemStorage* disk, void* context) {
            auto* c = static_cast<CancelAt*>(context);
            if (!c->V->Targets.empty() && c->V->Targets[0]->Step && c->V->Targets[0]->Step->ReadDone >= 8192 * 512) {
                if (++c->Reads == 2) {
                    c->V->Root.Stop();
                    c->V->Cancelled = true;
                }
            }
        }
    };
    source->Storage.BeforeTransfer = &Counter::Hook;
    source->Storage.BeforeTransferContext = &cancel;
    EXPECT_EQ(RunDiskCloneJob(view), kMsgTargetIncomplete) << "a cancel says the target is incomplete";
    EXPECT_EQ(target->Storage.Bytes(2048, 8192), source->Storage.Bytes(2048, 8192));
    EXPECT_NE(target->Storage.Bytes(20480, 10000), source->Storage.Bytes(20480, 10000));
    // The cancel caught the logical Linux partition at 12288 (the second in order) part-way.
    size_t begun = 0;
    for (const MemTransfer& w : target->Storage.Log)
        if (w.Write && w.First > 12288 && w.First < 12288 + 6000) ++begun;
    EXPECT_GT(begun, 0u) << "the copy had begun";
    EXPECT_NE(target->Storage.Bytes(12288, 6000), source->Storage.Bytes(12288, 6000));
    // It keeps nothing of a boot area (boot sector, the FAT32 backup) nor a last sector (the
    // NTFS backup boot sector).
    EXPECT_EQ(target->Storage.Bytes(12288, 16), std::vector<uint8_t>(16 * 512, 0));
    EXPECT_EQ(target->Storage.Bytes(12288 + 6000 - 1, 1), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(target->Storage.WritesInside(AllowedTargetWrites()));
    uint32_t tc = 0;
    PartitionTableEntry* t = target->ReadPartitionEntries(&tc);
    EXPECT_EQ(tc, 12u) << "the table is restored";
    std::free(t);
}

TEST_F(DiskCloneTest, FailedRestoreIsAWriteFailure) {
    View view(*source, *target);
    view.BreakRestore = true;
    EXPECT_EQ(RunDiskCloneJob(view), kMsgWriteFailed);
}

TEST_F(DiskCloneTest, MismatchedTargetBlockFailsBeforeCopying) {
    View view(*source, *target);
    view.MismatchTarget = true;
    // Counts writes behind the first partition's first sector. Sector 2048 itself is left out, so
    // a write there does not count as copying.
    size_t before = 0;
    EXPECT_EQ(RunDiskCloneJob(view), kMsgWriteFailed);
    for (const MemTransfer& w : target->Storage.Log)
        if (w.Write && w.First >= 2049 && w.First < 2048 + 8192) ++before;
    EXPECT_EQ(before, 0u) << "nothing copied";
}

TEST_F(DiskCloneTest, UnformattedSourceStillGetsTableAndBootTrack) {
    // Zeroing the two boot sectors leaves the source with no recognisable file system. This must
    // precede the view, which reads the kinds when it is built.
    source->Storage.Fill(2048, 1, 0);
    source->Storage.Fill(20480, 1, 0);
    View view(*source, *target);
    EXPECT_EQ(RunDiskCloneJob(view), kMsgCloneComplete);
    EXPECT_EQ(std::memcmp(target->Storage.SectorData(0) + 3, "KVEXLOAD", 8), 0);
    uint32_t tc = 0;
    PartitionTableEntry* t = target->ReadPartitionEntries(&tc);
    EXPECT_EQ(tc, 12u);
    std::free(t);
}

TEST_F(DiskCloneTest, FailedClearOfTheTargetTableIsAWriteFailure) {
    // Call 1 is the clear before the target is laid out, call 2 the one after the layout and
    // before the copy. Both must stop the job with no partition data written.
    for (int call : {1, 2}) {
        // Run again by hand so the second round gets new disks, without the layout and the failure
        // setting of the first.
        SetUp();
        target->FailClearLayoutCall = call;
        View view(*source, *target);
        EXPECT_EQ(RunDiskCloneJob(view), kMsgWriteFailed) << "clear " << call;
        size_t copied = 0;
        for (const MemTransfer& w : target->Storage.Log)
            if (w.Write && w.First > 2048 && w.First < 2048 + 8192) ++copied;
        EXPECT_EQ(copied, 0u) << "nothing copied after failed clear " << call;
        // With the second clear the layout has already been set once, so this holds for the first
        // one only.
        if (call == 1) EXPECT_EQ(target->SetLayoutCalls, 0) << "nothing laid out";
    }
}

// Mixed sector sizes: source and target partitions are paired by partition, whatever free space
// and slack each disk's row shows between them. Partitions of 1 MiB behind gaps of 8, 32 and
// 60 MiB (free space in 512-byte sectors, slack of at most 16000 sectors in 4096-byte ones), a
// primary after the first gap, logical partitions in an extended partition.
TEST(DiskCloneMixedSectorsTest, PartitionsPairAcrossGapsOfEverySize) {
    constexpr uint64_t MiB = 1048576;
    struct Case { uint32_t ss, ts; } cases[] = {{512, 4096}, {4096, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ss) + " -> " + std::to_string(c.ts));
        // Converts bytes to source sectors: 1 MiB is 2048 sectors of 512 bytes or 256 of 4096.
        auto S = [&](uint64_t bytes) { return bytes / c.ss; };
        // p1 at 1 MiB; gap 8 MiB; p2; gap 32 MiB; extended with p5 (record 1 MiB in front), gap
        // 60 MiB, p6.
        const uint64_t p1 = 1 * MiB, p2 = p1 + MiB + 8 * MiB, ext = p2 + MiB + 32 * MiB;
        // In MiB the positions are p1 1, p2 10, ext 43, p5 44, p6 105 and end 106.
        const uint64_t p5 = ext + MiB, p6 = p5 + MiB + 60 * MiB, end = p6 + MiB;
        // The source ends 1 MiB and the target 16 MiB behind the last partition, 107 and 122 MiB
        // in all, so nothing needs to shrink.
        clMemCloneDisk source(S(end + MiB), c.ss, 3), target((end + 16 * MiB) / c.ts, c.ts, 4);
        ASSERT_TRUE(source.Partition({{S(p1), S(MiB), 0x83}, {S(p2), S(MiB), 0x82}, {S(ext), S(end - ext), 0x05},
                                      {S(p5), S(MiB), 0x8E, true}, {S(p6), S(MiB), 0x83, true}},
                                     0x5EED0001, uint32_t(S(MiB))));
        const uint64_t parts[] = {p1, p2, p5, p6};
        // The first sector stays unfilled, so the partitions have no boot sector. The third
        // argument is the position in MiB (1, 10, 44, 105), which gives the partitions different
        // contents and makes a wrong pairing visible.
        for (uint64_t p : parts) source.Storage.FillPattern(S(p) + 1, S(MiB) - 1, uint32_t(p / MiB));
        std::memset(target.Storage.SectorData(0) + 440, 0x77, 4);
        source.Storage.Log.clear();

        View view(source, target);
        ASSERT_EQ(RunDiskCloneJob(view), kMsgCloneComplete);
        uint32_t count = 0;
        PartitionTableEntry* t = target.ReadPartitionEntries(&count);
        std::vector<uint64_t> starts;
        // Empty slots and extended containers are passed over, which leaves the four data
        // partitions in table order. The widening comes before the multiplication so that the byte
        // position is calculated in 64 bits.
        for (uint32_t i = 0; i < count; ++i)
            if (t[i].SectorCount && !IsExtendedType(t[i].Type)) starts.push_back(uint64_t(t[i].StartSector) * c.ts);
        std::free(t);
        ASSERT_EQ(starts.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(starts[i], parts[i]) << "partition " << i << " keeps its byte position";
            // Both ranges are 1 MiB long, 2048 sectors on one disk and 256 on the other, so the
            // bytes can be compared directly.
            std::vector<uint8_t> want = source.Storage.Bytes(S(parts[i]), S(MiB));
            std::vector<uint8_t> got = target.Storage.Bytes(starts[i] / c.ts, MiB / c.ts);
            EXPECT_TRUE(want == got) << "partition " << i << " copied";
        }
        EXPECT_TRUE(source.Storage.NeverWritten());
    }
}

// Codes without a message of their own, like 7 here, end as the initialisation failure, and 0
// shows nothing.
TEST(DiskCloneMapTest, ResultTable) {
    struct Case { int code, message; } cases[] = {
        {0, 0},         {1002, kMsgNoMemory},    {1003, kMsgCancel},     {1004, kMsgReadFailed},
        {1005, kMsgWriteFailed}, {1006, kMsgReadFailed}, {1001, kMsgInitFailed}, {7, kMsgInitFailed}};
    for (const Case& c : cases) EXPECT_EQ(MapResult(c.code), c.message) << c.code;
}

TEST(DiskCloneMapTest, ExcludedPaths) {
    clReplikonProcess p;
    BuildExcludedPaths(&p, L"C:\\WINDOWS\\system32", L"C:\\WINDOWS", L"C:\\ProgramData");
    // The second call must not add the paths again, so the count below stays at four.
    BuildExcludedPaths(&p, L"C:\\WINDOWS\\system32", L"C:\\WINDOWS", L"C:\\ProgramData");
    ASSERT_EQ(p.ExcludedPaths.size(), 4u);
    EXPECT_EQ(p.ExcludedPaths[0], L"C:\\WINDOWS\\system32\\config\\system.log");
    EXPECT_EQ(p.ExcludedPaths[2], L"C:\\WINDOWS\\Prefetch\\");
    EXPECT_EQ(p.ExcludedPaths[3], L"C:\\ProgramData\\KVEX\\Tmp\\");
    // The stored path is spelled WINDOWS, so this match shows that case is ignored. The same
    // folder on drive D is still copied.
    EXPECT_FALSE(p.ShouldCopy(L"C:\\Windows\\Prefetch\\"));
    EXPECT_TRUE(p.ShouldCopy(L"D:\\Windows\\Prefetch\\"));
}

}  // namespace

namespace {

}  // namespace

// A clone the target's MBR cannot hold ends with its own message before anything is written:
// the target keeps its table and every sector.
TEST(DiskCloneReachTest, PartitionPastTheTableLimitIsRefusedBeforeWriting) {
    constexpr uint64_t kTiB = 1ull << 40;
    // 4096-byte source of 3 TiB: a partition at 1 MiB and one past 2 TiB; 512-byte target of 3 TiB.
    clClaimedSizeDisk source(64, 3 * kTiB / 4096, 4096, 3), target(64, 3 * kTiB / 512, 512, 4);
    // The second partition starts 100 sectors of 4096 bytes past 2 TiB. In the target's 512-byte
    // sectors that is 2^32 + 800, more than the 32-bit start field of an MBR entry can hold.
    ASSERT_TRUE(source.Partition({{256, 1000, 0x07}, {(1ull << 29) + 100, 1000, 0x0C}}, 0xA1A2A3A4));
    ASSERT_TRUE(target.Partition({{2048, 40, 0x07}}, 0x77777777));
    std::vector<uint8_t> before = target.Storage.Data;
    target.Storage.Log.clear();
    // Partitioning the target during setup may have been counted, so the counter and the log start
    // from zero before the job.
    target.SetLayoutCalls = 0;
    source.Storage.Log.clear();
    View view(source, target);
    EXPECT_EQ(RunDiskCloneJob(view), kMsgBeyondPartitionTable);
    EXPECT_TRUE(target.Storage.NeverWritten());
    EXPECT_EQ(target.Storage.Data, before);
    EXPECT_EQ(target.SetLayoutCalls, 0);
    EXPECT_TRUE(source.Storage.NeverWritten());
}

// A target too small for the end of the last partition: a FAT or NTFS volume is copied by its
// folders into the shorter partition, any other partition would lose its end, so the clone fails
// before the target is touched.
TEST(DiskCloneShortTargetTest, SectorCopiedPartitionCutShortFailsBeforeAnyWrite) {
    struct Case {
        const char* name;
        const char* text;  // file-system name at its place in the boot sector, or null for none
        size_t offset;
        int check;  // CheckLayout's answer
    } cases[] = {
        {"ext (zero first sector)", nullptr, 0, kMsgWriteFailed},
        {"exFAT", "EXFAT   ", 3, kMsgWriteFailed},
        // A file-system name without a volume behind it: its use cannot be measured, so its
        // partition is not shrunk either.
        {"FAT16 name only", "FAT16   ", 54, kMsgWriteFailed},
        {"NTFS name only", "NTFS    ", 3, kMsgWriteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second source partition ends at sector 49240, while the target has 30000, so it
        // cannot keep its size.
        clMemCloneDisk source(50000, 512, 1), target(30000, 512, 2);
        ASSERT_TRUE(source.Partition({{2048, 8192, 0x83}, {10240, 39000, 0x83}}, 1));
        source.Storage.FillPattern(2048, 8192, 3);
        source.Storage.FillPattern(10240, 39000, 4);
        // Clears the pattern from the first sector, so the row without a name has nothing that
        // could pass for a boot sector.
        source.Storage.Fill(10240, 1, 0);
        if (c.text) {
            auto boot = MakeBootSector();
            std::memcpy(&boot[c.offset], c.text, 8);
            std::memcpy(source.Storage.SectorData(10240), boot.data(), 512);
        }
        source.Storage.Log.clear();
        // The check gives its answer on its own and writes nothing; the job below must end with
        // the same message.
        EXPECT_EQ(CheckLayout(&source, &target), c.check);
        EXPECT_TRUE(target.Storage.NeverWritten());
        if (c.check == 0) continue;
        View view(source, target);
        EXPECT_EQ(RunDiskCloneJob(view), c.check);
        EXPECT_TRUE(target.Storage.NeverWritten());
        // Neither the clear nor the layout may be attempted, so the target's old table survives a
        // refused clone.
        EXPECT_EQ(target.ClearLayoutCalls, 0);
        EXPECT_EQ(target.SetLayoutCalls, 0);
        EXPECT_TRUE(source.Storage.NeverWritten());
    }
    // A 4096-byte target that holds every partition whole (16 and 40 sectors of 512 bytes rounded
    // up) passes whatever the partitions hold.
    clMemCloneDisk source(50000, 512, 1), target(8000, 4096, 2);
    ASSERT_TRUE(source.Partition({{2048, 8192, 0x83}, {10240, 16, 0x83}, {10256, 40, 0xDA}, {12288, 30000, 0x83}}, 1));
    EXPECT_EQ(CheckLayout(&source, &target), 0);
}

// GPT sources: the target gets a GPT of its own size with the source's entries, every partition is
// copied, and no boot track or loader is written.
namespace {

// Makes a distinct GUID for each n. The fixed bits in Data3 and Data4 mark it as a version 4 GUID
// of the standard variant.
hw::Guid GptId(uint32_t n) {
    hw::Guid g;
    g.Data1 = 0xC0000000u + n;
    g.Data3 = 0x4000;
    g.Data4[0] = 0x80;
    return g;
}

struct GptPair {
    uint32_t SourceSectorSize, TargetSectorSize;
};

// Runs for each pair of sector sizes below. The target is larger than the source, so the
// partitions keep their byte positions and the table must be built for the target's own size.
class DiskCloneGptTest : public ::testing::TestWithParam<GptPair> {
protected:
    static constexpr uint64_t kMiB = 1 << 20;
    void SetUp() override {
        const GptPair& c = GetParam();
        // Sectors in 1 MiB of the source, 2048 or 256, which lets the layout below be written in
        // MiB.
        const uint64_t s = kMiB / c.SourceSectorSize;
        source = std::make_unique<clMemCloneDisk>(20 * s, c.SourceSectorSize, 3);
        target = std::make_unique<clMemCloneDisk>(32 * kMiB / c.TargetSectorSize, c.TargetSectorSize, 4);
        // First sector and count, then type, id, attributes and name. The partitions cover 1 to 5,
        // 5 to 7 and 7 to 15 MiB, and the differing attributes and names show whether they are
        // carried over.
        ASSERT_TRUE(source->PartitionGpt({{s, 4 * s, hw::kGptTypeEfiSystem, GptId(1), 0, u"EFI system partition"},
                                          {5 * s, 2 * s, hw::kGptTypeMicrosoftReserved, GptId(2), 0, u""},
                                          {7 * s, 8 * s, hw::kGptTypeLinuxData, GptId(3), 0x4, u"Linux data"}},
                                         GptId(100)));
        // Fills the first 2 MiB of each partition, with its position as the third argument so the
        // contents differ.
        for (uint64_t first : {1u, 5u, 7u}) source->Storage.FillPattern(first * s, 2 * s, uint32_t(first));
        std::memset(source->Storage.SectorData(0), 0x4B, 440);  // boot code that must not reach the target
        // With the target full of 0xAA, the zeros expected later in sector 0 can only come from
        // the job having written them.
        target->Storage.Fill(0, target->Storage.SectorCount, 0xAA);
        source->Storage.Log.clear();
    }
    std::unique_ptr<clMemCloneDisk> source, target;
};

TEST_P(DiskCloneGptTest, TheTargetGetsItsOwnGptWithTheSourcesEntriesAndData) {
    const GptPair& c = GetParam();
    View view(*source, *target);
    ASSERT_EQ(RunDiskCloneJob(view), kMsgCloneComplete);
    hw::GptDisk s, t;
    ASSERT_TRUE(ReadGptPartitions(&source->Storage, &s));
    ASSERT_TRUE(ReadGptPartitions(&target->Storage, &t));
    EXPECT_TRUE(t.PrimaryValid && t.BackupValid);
    // The backup header belongs in the last sector of the target; one placed by the source's size
    // would be too early.
    EXPECT_EQ(t.Header.AlternateLba, target->Storage.SectorCount - 1);
    EXPECT_NE(t.Header.DiskGuid, s.Header.DiskGuid) << "both disks can be attached to one system";
    ASSERT_EQ(t.Entries.size(), 3u);
    // The MBR sector, the header and 16384 bytes of entries: 2 + 32 sectors of 512 bytes, or 2 + 4
    // of 4096.
    std::vector<std::pair<uint64_t, uint64_t>> allowed = {{0, 2 + 16384 / c.TargetSectorSize}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.Entries[i].UniqueGuid, s.Entries[i].UniqueGuid) << i;
        EXPECT_EQ(t.Entries[i].TypeGuid, s.Entries[i].TypeGuid) << i;
        EXPECT_EQ(t.Entries[i].Attributes, s.Entries[i].Attributes) << i;
        EXPECT_EQ(t.Entries[i].Name, s.Entries[i].Name) << i;
        // LastLba is inclusive, hence the 1. The length is taken in bytes, since the sector counts
        // differ when the sector sizes do.
        const uint64_t bytes = (s.Entries[i].LastLba - s.Entries[i].FirstLba + 1) * c.SourceSectorSize;
        EXPECT_EQ(t.Entries[i].FirstLba * c.TargetSectorSize, s.Entries[i].FirstLba * c.SourceSectorSize) << i;
        EXPECT_TRUE(target->Storage.Bytes(t.Entries[i].FirstLba, bytes / c.TargetSectorSize) ==
                    source->Storage.Bytes(s.Entries[i].FirstLba, bytes / c.SourceSectorSize))
            << "partition " << i << " copied";
        allowed.push_back({t.Entries[i].FirstLba, t.Entries[i].LastLba - t.Entries[i].FirstLba + 1});
    }
    // Everything behind the last usable sector, where the backup entries and the backup header
    // lie.
    allowed.push_back({t.Header.LastUsableLba + 1, target->Storage.SectorCount - t.Header.LastUsableLba - 1});
    EXPECT_TRUE(target->Storage.WritesInside(allowed)) << "only the table and the partitions are written";
    EXPECT_EQ(std::vector<uint8_t>(target->Storage.SectorData(0), target->Storage.SectorData(0) + 440),
              std::vector<uint8_t>(440, 0))
        << "no boot code or loader on a GPT target";
    EXPECT_TRUE(source->Storage.NeverWritten());
}

TEST_P(DiskCloneGptTest, CancelRestoresTheTableAndFailuresAreWriteFailures) {
    {
        View view(*source, *target);
        view.Cancelled = true;  // confirmed before the first partition runs
        EXPECT_EQ(RunDiskCloneJob(view), kMsgTargetIncomplete);
        hw::GptDisk t;
        ASSERT_TRUE(ReadGptPartitions(&target->Storage, &t));
        EXPECT_EQ(t.Entries.size(), 3u) << "the table is restored";
    }
    // Calls of the set request: clear, lay out, clear, restore.
    for (int call : {1, 2, 3, 4}) {
        SetUp();
        target->FailSetLayoutExCall = call;
        View view(*source, *target);
        EXPECT_EQ(RunDiskCloneJob(view), kMsgWriteFailed) << "set request " << call;
        if (call <= 2) {
            hw::GptDisk t;
            EXPECT_TRUE(!ReadGptPartitions(&target->Storage, &t) || t.Entries.empty()) << call;
        }
    }
}

TEST_P(DiskCloneGptTest, CancelInTheLastPartitionLeavesItWithoutABootAreaAndKeepsTheOthers) {
    const GptPair& c = GetParam();
    View view(*source, *target);
    // Stopped once a MiB of the third partition (after 6 MiB of the first two) has been read.
    struct Stop {
        static void Hook(clMemStorage*, void* context) {
            auto* v = static_cast<View*>(context);
            if (v->Root.ReadDone >= 7 * kMiB && !v->Cancelled) {
                v->Root.Stop();
                v->Cancelled = true;
            }
        }
    };
    source->Storage.BeforeTransfer = &Stop::Hook;
    source->Storage.BeforeTransferContext = &view;
    EXPECT_EQ(RunDiskCloneJob(view), kMsgTargetIncomplete);
    hw::GptDisk s, t;
    ASSERT_TRUE(ReadGptPartitions(&source->Storage, &s));
    ASSERT_TRUE(ReadGptPartitions(&target->Storage, &t));
    ASSERT_EQ(t.Entries.size(), 3u) << "the table is back";
    for (size_t i = 0; i < 2; ++i) {
        const uint64_t bytes = (s.Entries[i].LastLba - s.Entries[i].FirstLba + 1) * c.SourceSectorSize;
        EXPECT_TRUE(target->Storage.Bytes(t.Entries[i].FirstLba, bytes / c.TargetSectorSize) ==
                    source->Storage.Bytes(s.Entries[i].FirstLba, bytes / c.SourceSectorSize))
            << "partition " << i << " finished";
    }
    const uint64_t first = t.Entries[2].FirstLba, last = t.Entries[2].LastLba;
    const uint64_t head = 8192 / c.TargetSectorSize ? 8192 / c.TargetSectorSize : 1;
    EXPECT_NE(target->Storage.Bytes(first + head, 1), std::vector<uint8_t>(c.TargetSectorSize, 0xAA))
        << "the copy of the third partition had begun";
    EXPECT_EQ(target->Storage.Bytes(first, head), std::vector<uint8_t>(head * c.TargetSectorSize, 0));
    EXPECT_EQ(target->Storage.Bytes(last, 1), std::vector<uint8_t>(c.TargetSectorSize, 0));
    EXPECT_TRUE(source->Storage.NeverWritten());
}

// Pairs are source size first, then target size. The mixed pairs cover the conversion of positions
// in both directions.
INSTANTIATE_TEST_SUITE_P(SectorSizes, DiskCloneGptTest,
                         ::testing::Values(GptPair{512, 512}, GptPair{512, 4096}, GptPair{4096, 512}));

// An MBR source onto a target that carries a GPT: the target becomes an MBR disk and no GPT header
// stays behind on it.
TEST(DiskCloneMixedTablesTest, MbrSourceOntoAGptTargetLeavesNoGpt) {
    clMemCloneDisk source(40000, 512, 3), target(60000, 512, 4);
    ASSERT_TRUE(source.Partition({{2048, 8192, 0x07}, {10240, 20000, 0x83}}, 0xA1A2A3A4));
    // 28192 is 8192 + 20000, so one call fills both adjoining partitions.
    source.Storage.FillPattern(2048, 28192, 2);
    ASSERT_TRUE(target.PartitionGpt({{2048, 30000, hw::kGptTypeBasicData, GptId(7), 0, u"old"}}, GptId(8)));
    View view(source, target);
    ASSERT_EQ(RunDiskCloneJob(view), kMsgCloneComplete);
    hw::GptDisk gpt;
    EXPECT_FALSE(ReadGptPartitions(&target.Storage, &gpt));
    // The backup header lies far from the sectors an MBR clone rewrites, and one left behind could
    // let the old GPT be found again.
    EXPECT_NE(std::memcmp(target.Storage.SectorData(target.Storage.SectorCount - 1), "EFI PART", 8), 0)
        << "no backup header at the end";
    uint32_t count = 0;
    PartitionTableEntry* t = target.ReadPartitionEntries(&count);
    ASSERT_GE(count, 2u);
    EXPECT_EQ(t[1].StartSector, 10240u);
    std::free(t);
    EXPECT_EQ(target.Storage.Bytes(10240, 20000), source.Storage.Bytes(10240, 20000));
}

// An MBR source onto a target past 2 TiB stays an MBR within the target's first 2 TiB.
TEST(DiskCloneMixedTablesTest, MbrSourceOntoATargetPast2TiBStaysMbr) {
    constexpr uint64_t kTiB = 1ull << 40;
    clMemCloneDisk source(40000, 512, 3);
    // Claims 3 TiB but stores 40000 sectors, enough for both partitions at their source positions,
    // which end at 30240.
    clClaimedSizeDisk target(40000, 3 * kTiB / 512, 512, 4);
    ASSERT_TRUE(source.Partition({{2048, 8192, 0x07}, {10240, 20000, 0x83}}, 0xA1A2A3A4));
    source.Storage.FillPattern(2048, 28192, 2);
    View view(source, target);
    ASSERT_EQ(RunDiskCloneJob(view), kMsgCloneComplete);
    hw::GptDisk gpt;
    // The size of the target alone must not turn the clone into a GPT disk; the source's table
    // type decides.
    EXPECT_FALSE(ReadGptPartitions(&target.Storage, &gpt));
    uint32_t count = 0;
    PartitionTableEntry* t = target.ReadPartitionEntries(&count);
    ASSERT_GE(count, 2u);
    EXPECT_EQ(t[0].StartSector, 2048u);
    EXPECT_EQ(t[1].StartSector, 10240u);
    EXPECT_EQ(t[1].Type, 0x83);
    std::free(t);
    EXPECT_EQ(target.Storage.Bytes(10240, 20000), source.Storage.Bytes(10240, 20000));
}

}  // namespace
