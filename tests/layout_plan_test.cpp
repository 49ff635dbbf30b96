// The layout plan for targets of every size: table cases checked against the plan's invariants
// (order, no overlap, within the target, sector copies whole, rebuilt volumes at least their
// minimum, the extended partition around its logical ones), plus the sizes each case expects.
#include "clone/partition_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clone/fs_kind.h"
#include "platform/hw/gpt.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// A partition of a test layout: start and size in source sectors, type, logical or not, volume.
struct P {
    uint64_t Start, Sectors;
    uint8_t Type;
    bool Logical;
    uint8_t Kind;           // fsNtfs, fsFat32, ... or 0 for a sector copy
    uint64_t UsedMiB = 0;   // rebuilt volumes: data in use
};

VolumeUse Use(uint8_t kind, uint64_t usedMiB, uint32_t sectorBytes) {
    VolumeUse u;
    u.Kind = kind;
    u.SectorBytes = sectorBytes;
    u.ClusterBytes = 4096;
    u.UsedClusters = usedMiB * kMiB / 4096;
    if (kind == fsNtfs) {
        u.MftRecordBytes = 1024;
        u.MftRecords = 256;
        u.LogFileBytes = 4 * kMiB;
    } else {
        u.ReservedSectors = 32;
        if (kind != fsFat32) {
            u.ClusterBytes = 2048;
            u.UsedClusters = usedMiB * kMiB / 2048;
            u.RootDirBytes = 512 * 32;
        }
    }
    return u;
}

// The drive layout the system reports for the partitions: primaries and the extended partition
// in the first group, then one group per logical partition (its entry and the link to the next
// boot record, each record `gap` sectors before its partition).
LayoutPlanRequest Request(const std::vector<P>& parts, uint32_t ss, uint32_t ts, uint64_t targetBytes,
                          bool whole, uint64_t gap = 2048) {
    LayoutPlanRequest r;
    r.SourceSectorBytes = ss;
    r.TargetSectorBytes = ts;
    r.TargetSectors = targetBytes / ts;
    r.UseWholeDisk = whole;
    std::vector<P> primaries, logicals;
    for (const P& p : parts) (p.Logical ? logicals : primaries).push_back(p);
    r.Entries.resize(4);
    r.Volumes.resize(4);
    size_t k = 0;
    for (const P& p : primaries) {
        r.Entries[k].StartingOffset = int64_t(p.Start * ss);
        r.Entries[k].PartitionLength = int64_t(p.Sectors * ss);
        r.Entries[k].PartitionType = p.Type;
        r.Entries[k].BootIndicator = k == 0;
        if (p.Kind) r.Volumes[k] = Use(p.Kind, p.UsedMiB, ss);
        ++k;
    }
    if (!logicals.empty()) {
        const uint64_t extStart = logicals.front().Start - gap;
        const uint64_t extEnd = logicals.back().Start + logicals.back().Sectors;
        r.Entries[k].StartingOffset = int64_t(extStart * ss);
        r.Entries[k].PartitionLength = int64_t((extEnd - extStart) * ss);
        r.Entries[k].PartitionType = 0x0F;
        for (size_t i = 0; i < logicals.size(); ++i) {
            const P& p = logicals[i];
            DriveLayoutEntry group[4];
            std::memset(group, 0, sizeof group);
            group[0].StartingOffset = int64_t(p.Start * ss);
            group[0].PartitionLength = int64_t(p.Sectors * ss);
            group[0].PartitionType = p.Type;
            if (i + 1 < logicals.size()) {
                const uint64_t next = logicals[i + 1].Start - gap;
                group[1].StartingOffset = int64_t(next * ss);
                group[1].PartitionLength = int64_t((logicals[i + 1].Start + logicals[i + 1].Sectors - next) * ss);
                group[1].PartitionType = 0x05;
            }
            r.Entries.insert(r.Entries.end(), group, group + 4);
            r.Volumes.resize(r.Entries.size());
            if (p.Kind) r.Volumes[r.Entries.size() - 4] = Use(p.Kind, p.UsedMiB, ss);
        }
    }
    return r;
}

// The invariants of every plan that fits.
void CheckPlan(const LayoutPlanRequest& r, const LayoutPlan& plan) {
    const uint64_t ts = r.TargetSectorBytes;
    ASSERT_EQ(plan.Entries.size(), r.Entries.size());
    uint64_t previousEnd = 0;
    for (const PlannedPartition& p : plan.Partitions) {
        SCOPED_TRACE("entry " + std::to_string(p.Entry));
        const DriveLayoutEntry& e = plan.Entries[p.Entry];
        EXPECT_EQ(e.PartitionType, r.Entries[p.Entry].PartitionType);
        EXPECT_EQ(e.BootIndicator, r.Entries[p.Entry].BootIndicator);
        EXPECT_EQ(p.TargetStart % ts, 0u);
        EXPECT_EQ(p.TargetBytes % ts, 0u);
        EXPECT_GE(p.TargetStart, previousEnd) << "in order, without overlap";
        EXPECT_GE(p.TargetStart, ts) << "behind the master boot record";
        EXPECT_LE(p.TargetStart + p.TargetBytes, plan.CapacityBytes);
        if (p.Rebuilt) {
            EXPECT_GE(p.TargetBytes, p.MinimumBytes);
        } else {
            EXPECT_EQ(p.TargetBytes, (p.SourceBytes + ts - 1) / ts * ts) << "a sector copy keeps its size";
        }
        previousEnd = p.TargetStart + p.TargetBytes;
    }
    // The extended partition holds its logical partitions; each link points into it.
    for (uint32_t i = 0; i < 4 && i < plan.Entries.size(); ++i) {
        const DriveLayoutEntry& ext = plan.Entries[i];
        if (ext.PartitionLength == 0 || !IsExtendedType(ext.PartitionType)) continue;
        const uint64_t start = uint64_t(ext.StartingOffset), end = start + uint64_t(ext.PartitionLength);
        EXPECT_LE(end, plan.CapacityBytes + ts);
        for (size_t k = 4; k < plan.Entries.size(); ++k) {
            const DriveLayoutEntry& e = plan.Entries[k];
            if (e.PartitionLength == 0) continue;
            EXPECT_GE(uint64_t(e.StartingOffset), start + ts) << k;
            EXPECT_LE(uint64_t(e.StartingOffset + e.PartitionLength), end) << k;
        }
    }
}

uint64_t TargetMiB(const LayoutPlan& plan, size_t i) { return plan.Partitions[i].TargetBytes / kMiB; }

// What every case of a table states: whether the plan fits (else some bytes are missing), whether
// it changes anything, the partitions' sizes (-1: not checked). True when there is more to check.
bool ExpectPlan(const LayoutPlan& plan, bool fits, bool changed, const std::vector<int64_t>& sizesMiB) {
    EXPECT_EQ(plan.Fits, fits);
    if (!fits) EXPECT_GT(plan.MissingBytes, 0u);
    if (!fits || !plan.Fits) return false;
    EXPECT_EQ(plan.MissingBytes, 0u);
    EXPECT_EQ(plan.Changed, changed);
    EXPECT_EQ(plan.Partitions.size(), sizesMiB.size());
    if (plan.Partitions.size() != sizesMiB.size()) return false;
    for (size_t i = 0; i < sizesMiB.size(); ++i)
        if (sizesMiB[i] >= 0) EXPECT_EQ(int64_t(TargetMiB(plan, i)), sizesMiB[i]) << i;
    return true;
}

TEST(LayoutPlanTest, TargetsOfEverySize) {
    // NTFS of 1 GiB with 200 MiB in use and FAT32 of 512 MiB behind it, from sector 2048.
    const std::vector<P> system = {{2048, 2 * 1024 * 1024, 0x07, false, fsNtfs, 200},
                                   {2048 + 2 * 1024 * 1024, 1024 * 1024, 0x0C, false, fsFat32, 20}};
    const uint64_t end = (2048 + 3 * 1024 * 1024) * 512ull;
    struct Case {
        const char* what;
        std::vector<P> parts;
        uint32_t ss, ts;
        uint64_t targetBytes;
        bool whole;
        bool fits;
        bool changed;
        std::vector<int64_t> sizesMiB;  // expected sizes of the partitions; -1: not checked
    } cases[] = {
        {"equal target", system, 512, 512, end + 512, false, true, false, {1024, 512}},
        {"equal target, whole disk", system, 512, 512, end + 512, true, true, false, {1024, 512}},
        {"larger target keeps the sizes", system, 512, 512, 3 * 1024 * kMiB, false, true, false, {1024, 512}},
        {"larger target, whole disk: the NTFS volume grows", system, 512, 512, 3 * 1024 * kMiB, true, true, true,
         {-1, 512}},
        {"smaller target: both shrink in proportion", system, 512, 512, 768 * kMiB, false, true, true, {-1, -1}},
        {"much smaller target: the FAT32 volume stops at its minimum", system, 512, 512, 300 * kMiB, false, true,
         true, {-1, -1}},
        {"far too small", system, 512, 512, 200 * kMiB, false, false, false, {}},
        {"4096-byte target, smaller", system, 512, 4096, 768 * kMiB, false, true, true, {-1, -1}},
        {"4096-byte source onto 512", {{256, 262144, 0x07, false, fsNtfs, 200}, {262400, 131072, 0x0C, false, fsFat32, 20}},
         4096, 512, 768 * kMiB, false, true, true, {-1, -1}},
        {"a sector copy between keeps its size and moves",
         {{2048, 2 * 1024 * 1024, 0x07, false, fsNtfs, 200}, {2050048, 204800, 0x83, false, 0},
          {2254848, 1024 * 1024, 0x0C, false, fsFat32, 20}},
         512, 512, 768 * kMiB, false, true, true, {-1, 100, -1}},
        {"a sector copy that alone does not fit", {{2048, 2 * 1024 * 1024, 0x83, false, 0}}, 512, 512, 512 * kMiB,
         false, false, false, {}},
        {"partition at 63 stays at 63", {{63, 2 * 1024 * 1024, 0x07, false, fsNtfs, 100}}, 512, 512, 512 * kMiB,
         false, true, true, {-1}},
        {"logical partitions shrink inside their extended partition",
         {{2048, 1024 * 1024, 0x07, false, fsNtfs, 100}, {1050624 + 2048, 1024 * 1024, 0x07, true, fsNtfs, 100},
          {2101248 + 2048, 409600, 0x83, true, 0}, {2512896 + 2048, 1024 * 1024, 0x0C, true, fsFat32, 20}},
         512, 512, 900 * kMiB, false, true, true, {-1, -1, 200, -1}},
        {"logical partitions, larger target, whole disk",
         {{2048, 1024 * 1024, 0x07, false, fsNtfs, 100}, {1050624 + 2048, 2 * 1024 * 1024, 0x07, true, fsNtfs, 100},
          {3149824 + 2048, 409600, 0x83, true, 0}},
         512, 512, 4 * 1024 * kMiB, true, true, true, {512, -1, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayoutPlanRequest r = Request(c.parts, c.ss, c.ts, c.targetBytes, c.whole);
        LayoutPlan plan;
        ASSERT_TRUE(PlanLayout(r, plan));
        if (!ExpectPlan(plan, c.fits, c.changed, c.sizesMiB)) continue;
        CheckPlan(r, plan);
        if (c.whole && c.changed)
            EXPECT_GE(plan.Partitions.back().TargetStart + plan.Partitions.back().TargetBytes + 2 * kMiB,
                      plan.CapacityBytes)
                << "the whole target is used";
        if (std::string(c.what).find("stays at 63") != std::string::npos)
            EXPECT_EQ(plan.Partitions[0].TargetStart, 63u * 512);
    }
}

TEST(LayoutPlanTest, ShrunkVolumesKeepTheirProportionsAndPartitionsMoveForward) {
    const std::vector<P> parts = {{2048, 2 * 1024 * 1024, 0x07, false, fsNtfs, 200},
                                  {2048 + 2 * 1024 * 1024, 1024 * 1024, 0x0C, false, fsFat32, 20}};
    LayoutPlanRequest r = Request(parts, 512, 512, 768 * kMiB, false);
    LayoutPlan plan;
    ASSERT_TRUE(PlanLayout(r, plan));
    ASSERT_TRUE(plan.Fits);
    ASSERT_EQ(plan.Partitions.size(), 2u);
    const PlannedPartition &ntfs = plan.Partitions[0], &fat = plan.Partitions[1];
    EXPECT_EQ(ntfs.TargetStart, 2048u * 512) << "the first partition keeps its start";
    EXPECT_LT(fat.TargetStart, fat.SourceStart) << "the FAT32 volume moves forward";
    EXPECT_EQ(fat.TargetStart % kMiB, 0u) << "a moved start keeps its 1 MiB alignment";
    // 2 : 1 as on the source, within a MiB, and the target filled to within one alignment step.
    EXPECT_NEAR(double(ntfs.TargetBytes) / double(fat.TargetBytes), 2.0, 0.01);
    EXPECT_GE(fat.TargetStart + fat.TargetBytes + 2 * kMiB, plan.CapacityBytes);
}

TEST(LayoutPlanTest, Fat32WithClustersBelowTheTargetSectorGrowsToItsMinimum) {
    // 255 MiB of 2 KiB clusters is FAT32; on 4096-byte sectors (4 KiB clusters at least) the same
    // size would hold too few clusters for FAT32: the volume needs more than its own size.
    const std::vector<P> parts = {{2048, 767 * 2048, 0x07, false, fsNtfs, 200},
                                  {768 * 2048, 255 * 2048, 0x0C, false, 0}};
    for (uint64_t targetMiB : {512u, 1024u, 3072u}) {
        SCOPED_TRACE(targetMiB);
        LayoutPlanRequest r = Request(parts, 512, 4096, targetMiB * kMiB + 4096, false);
        VolumeUse fat = Use(fsFat32, 20, 512);
        fat.ClusterBytes = 2048;
        fat.UsedClusters = 20 * kMiB / 2048;
        r.Volumes[1] = fat;
        const uint64_t minimum = GetMinimumVolumeBytes(fat, 4096);
        ASSERT_GT(minimum, 255 * kMiB);
        EXPECT_FALSE(VolumeHoldsIn(fat, 4096, 255 * kMiB));
        LayoutPlan plan;
        ASSERT_TRUE(PlanLayout(r, plan));
        ASSERT_TRUE(plan.Fits);
        CheckPlan(r, plan);
        ASSERT_EQ(plan.Partitions.size(), 2u);
        EXPECT_GE(plan.Partitions[1].TargetBytes, minimum);
        EXPECT_TRUE(plan.Changed);
    }
}

TEST(LayoutPlanTest, VolumeMinimumsFollowTheFileSystemPlans) {
    // The margin: 10 % of the used bytes, at most 64 MiB.
    EXPECT_EQ(GetVolumeMargin(Use(fsNtfs, 200, 512)), 20 * kMiB);
    EXPECT_EQ(GetVolumeMargin(Use(fsNtfs, 2000, 512)), 64 * kMiB);
    for (uint8_t kind : {fsFat12, fsFat16, fsFat32, fsNtfs}) {
        SCOPED_TRACE(int(kind));
        const VolumeUse u = Use(kind, kind == fsFat12 ? 1 : 20, 512);
        const uint64_t minimum = GetMinimumVolumeBytes(u, 512);
        ASSERT_GT(minimum, 0u);
        EXPECT_GE(minimum, u.UsedClusters * u.ClusterBytes + GetVolumeMargin(u));
        EXPECT_EQ(minimum % 512, 0u);
        if (kind == fsNtfs) continue;
        // The FAT plan for the minimum holds the data; one sector less does not.
        FsLayout t;
        ResetLayout(t);
        t.TotalSectors = minimum / 512;
        t.ReservedSectors = u.ReservedSectors;
        t.ClusterBytes = u.ClusterBytes;
        t.RootDirBytes = u.RootDirBytes;
        bool ok = kind == fsFat12 ? PlanFat12Layout(t) : kind == fsFat16 ? PlanFat16Layout(t) : PlanFat32Layout(t);
        ASSERT_TRUE(ok);
        EXPECT_GE(uint64_t(FatDataClusters(t)) * t.ClusterBytes, u.UsedClusters * u.ClusterBytes);
    }
    // FAT32 needs at least 65525 clusters: never below about 32 MiB, however little is used.
    EXPECT_GE(GetMinimumVolumeBytes(Use(fsFat32, 0, 512), 512), 32 * kMiB);
    // FAT16 cannot grow past 65524 clusters of 256 KiB; NTFS and FAT32 have no such limit here.
    EXPECT_LE(GetMaximumVolumeBytes(Use(fsFat16, 20, 512), 512), 65525ull * 256 * 1024 + 64 * kMiB);
    EXPECT_EQ(GetMaximumVolumeBytes(Use(fsNtfs, 20, 512), 512), ~0ull);
    EXPECT_EQ(GetMinimumVolumeBytes(VolumeUse(), 512), 0u) << "a sector copy has no minimum";
}


// A GPT's partitions as the plan takes them: one flat list in array order, placed within the
// target's usable range (the backup array and header behind it, at the target's end).
LayoutPlanRequest GptRequest(const std::vector<P>& parts, uint32_t ss, uint32_t ts, uint64_t targetBytes, bool whole) {
    LayoutPlanRequest r;
    r.SourceSectorBytes = ss;
    r.TargetSectorBytes = ts;
    r.TargetSectors = targetBytes / ts;
    r.UseWholeDisk = whole;
    r.Gpt = true;
    hw::GptPlacement place;
    if (hw::PlanGpt(r.TargetSectors, ts, hw::kGptEntryCount, &place)) {
        r.UsableStart = place.FirstUsableLba * ts;
        r.UsableEnd = (place.LastUsableLba + 1) * ts;
    }
    for (const P& p : parts) {
        DriveLayoutEntry e;
        std::memset(&e, 0, sizeof e);
        e.StartingOffset = int64_t(p.Start * ss);
        e.PartitionLength = int64_t(p.Sectors * ss);
        e.PartitionType = 0xEE;
        r.Entries.push_back(e);
        r.Volumes.push_back(p.Kind ? Use(p.Kind, p.UsedMiB, ss) : VolumeUse());
    }
    return r;
}

// The invariants of a GPT plan that fits: every partition in whole target sectors inside the
// usable range, in the source's order without overlap, sector copies whole, and the table the
// system would write from it is sound (hw::BuildGpt refuses overlaps and entries outside).
void CheckGptPlan(const LayoutPlanRequest& r, const LayoutPlan& plan) {
    const uint64_t ts = r.TargetSectorBytes;
    ASSERT_TRUE(plan.Gpt);
    ASSERT_EQ(plan.Entries.size(), r.Entries.size());
    EXPECT_EQ(plan.CapacityBytes, r.UsableEnd);
    uint64_t previousEnd = r.UsableStart;
    std::vector<hw::GptEntry> entries;
    for (const PlannedPartition& p : plan.Partitions) {
        SCOPED_TRACE("entry " + std::to_string(p.Entry));
        EXPECT_EQ(p.TargetStart % ts, 0u);
        EXPECT_EQ(p.TargetBytes % ts, 0u);
        EXPECT_GE(p.TargetStart, previousEnd) << "in order, behind the primary table, without overlap";
        EXPECT_LE(p.TargetStart + p.TargetBytes, r.UsableEnd) << "in front of the backup table";
        if (p.Rebuilt) {
            EXPECT_GE(p.TargetBytes, p.MinimumBytes);
        } else {
            EXPECT_EQ(p.TargetBytes, (p.SourceBytes + ts - 1) / ts * ts) << "a sector copy keeps its size";
        }
        previousEnd = p.TargetStart + p.TargetBytes;
        hw::GptEntry e;
        e.TypeGuid = hw::kGptTypeBasicData;
        e.UniqueGuid.Data1 = p.Entry + 1;
        e.FirstLba = p.TargetStart / ts;
        e.LastLba = (p.TargetStart + p.TargetBytes) / ts - 1;
        entries.push_back(e);
    }
    hw::GptImage image;
    EXPECT_TRUE(hw::BuildGpt(hw::Guid(), entries, r.TargetSectors, uint32_t(ts), hw::kGptEntryCount, &image));
    EXPECT_EQ(image.Placement.BackupHeaderLba, r.TargetSectors - 1) << "the backup header in the last sector";
}

TEST(LayoutPlanTest, GptTargetsOfEverySize) {
    // EFI system (FAT32, 100 MiB), Microsoft reserved (16 MiB), NTFS basic data (1 GiB, 200 MiB
    // used), Linux (64 MiB, copied sector by sector), from 1 MiB on.
    const uint64_t mib = 2048;  // 512-byte sectors
    const std::vector<P> disk = {{mib, 100 * mib, 0, false, fsFat32, 1},
                                 {101 * mib, 16 * mib, 0, false, 0},
                                 {117 * mib, 1024 * mib, 0, false, fsNtfs, 200},
                                 {1141 * mib, 64 * mib, 0, false, 0}};
    std::vector<P> disk4k = disk;
    for (P& p : disk4k) {
        p.Start /= 8;
        p.Sectors /= 8;
    }
    const uint64_t sourceBytes = 1205 * kMiB + 33 * 512;  // the last partition's end + the backup table
    struct Case {
        const char* what;
        const std::vector<P>* parts;
        uint32_t ss, ts;
        uint64_t targetBytes;
        bool whole;
        bool fits;
        bool changed;
        std::vector<int64_t> sizesMiB;  // -1: not checked
    } cases[] = {
        {"equal target", &disk, 512, 512, sourceBytes, false, true, false, {100, 16, 1024, 64}},
        {"equal target, whole disk", &disk, 512, 512, sourceBytes, true, true, false, {100, 16, 1024, 64}},
        {"larger target keeps the sizes", &disk, 512, 512, 3072 * kMiB, false, true, false, {100, 16, 1024, 64}},
        {"larger target, whole disk: the NTFS volume grows", &disk, 512, 512, 3072 * kMiB, true, true, true,
         {100, 16, -1, 64}},
        {"smaller target: the volumes shrink, the others keep their size", &disk, 512, 512, 700 * kMiB, false, true,
         true, {-1, 16, -1, 64}},
        {"a target one MiB short of the last partition", &disk, 512, 512, 1204 * kMiB, false, true, true,
         {-1, 16, -1, 64}},
        {"512 onto a smaller 4096 target", &disk, 512, 4096, 700 * kMiB, false, true, true, {-1, 16, -1, 64}},
        {"4096 onto a smaller 512 target", &disk4k, 4096, 512, 700 * kMiB, false, true, true, {-1, 16, -1, 64}},
        {"4096 onto a larger 512 target, whole disk", &disk4k, 4096, 512, 2048 * kMiB, true, true, true,
         {100, 16, -1, 64}},
        {"far too small", &disk, 512, 512, 300 * kMiB, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LayoutPlanRequest r = GptRequest(*c.parts, c.ss, c.ts, c.targetBytes, c.whole);
        LayoutPlan plan;
        ASSERT_TRUE(PlanLayout(r, plan));
        if (!ExpectPlan(plan, c.fits, c.changed, c.sizesMiB)) continue;
        CheckGptPlan(r, plan);
        const PlannedPartition &esp = plan.Partitions[0], &ntfs = plan.Partitions[2], &linux = plan.Partitions[3];
        if (c.changed && !c.whole) {
            EXPECT_LT(ntfs.TargetBytes, ntfs.SourceBytes) << "the NTFS volume shrinks";
            EXPECT_LT(linux.TargetStart, linux.SourceStart) << "the Linux partition moves forward";
            EXPECT_EQ(linux.TargetStart % kMiB, 0u) << "a moved start keeps its 1 MiB alignment";
            EXPECT_EQ(esp.TargetStart, kMiB) << "the first partition keeps its start";
        }
        if (c.whole && c.changed) {
            EXPECT_GT(ntfs.TargetBytes, ntfs.SourceBytes);
            EXPECT_GE(linux.TargetStart + linux.TargetBytes + 2 * kMiB, plan.CapacityBytes) << "the whole target is used";
        }
    }
}

TEST(LayoutPlanTest, MinimumsExactlyAtTheLimit) {
    // The missing bytes of a target that is too small are exactly what a target needs to fit: on a
    // GPT they include the backup table behind the partitions.
    const std::vector<P> parts = {{2048, 2 * 1024 * 1024, 0x07, false, fsNtfs, 200},
                                  {2048 + 2 * 1024 * 1024, 204800, 0x83, false, 0},
                                  {2048 + 2 * 1024 * 1024 + 204800, 1024 * 1024, 0x0C, false, fsFat32, 20}};
    for (bool gpt : {false, true}) {
        for (uint32_t ts : {512u, 4096u}) {
            SCOPED_TRACE(std::string(gpt ? "GPT " : "MBR ") + std::to_string(ts));
            auto request = [&](uint64_t bytes) {
                return gpt ? GptRequest(parts, 512, ts, bytes, false) : Request(parts, 512, ts, bytes, false);
            };
            LayoutPlan small;
            ASSERT_TRUE(PlanLayout(request(256 * kMiB), small));
            ASSERT_FALSE(small.Fits);
            ASSERT_GT(small.MissingBytes, 0u);
            const uint64_t exact = (256 * kMiB / ts) * ts + (small.MissingBytes + ts - 1) / ts * ts;
            const LayoutPlanRequest atLimit = request(exact);
            LayoutPlan fits, short1;
            ASSERT_TRUE(PlanLayout(atLimit, fits));
            EXPECT_TRUE(fits.Fits) << exact;
            if (gpt) {
                CheckGptPlan(atLimit, fits);
            } else {
                CheckPlan(atLimit, fits);
            }
            for (const PlannedPartition& p : fits.Partitions)
                if (p.Rebuilt) EXPECT_EQ(p.TargetBytes, p.MinimumBytes) << "every volume at its minimum";
            ASSERT_TRUE(PlanLayout(request(exact - ts), short1));
            EXPECT_FALSE(short1.Fits);
            EXPECT_EQ(short1.MissingBytes, uint64_t(ts)) << "one sector short";
        }
    }
}

TEST(LayoutPlanTest, GptSectorCopyThatMustKeepItsSize) {
    // A partition that is not FAT or NTFS never shrinks: the plan fails rather than cut it.
    const std::vector<P> parts = {{2048, 4 * 2048, 0, false, fsFat32, 0}, {5 * 2048, 600 * 2048, 0, false, 0}};
    LayoutPlan plan;
    const LayoutPlanRequest r = GptRequest(parts, 512, 512, 560 * kMiB, false);
    ASSERT_TRUE(PlanLayout(r, plan));
    EXPECT_FALSE(plan.Fits);
    EXPECT_GE(plan.MissingBytes, 45 * kMiB);
}

TEST(LayoutPlanTest, SameSizeTargetKeepsTheSourceLayout) {
    // A disk whose last partition ends at its last sector (MBR) or at its last usable sector (GPT),
    // onto a target of the same size: every partition keeps its place and size except the last,
    // which gives up only what the target cannot hold (its last sector stays out of the plan).
    const uint64_t mib = 2048;  // 512-byte sectors
    const uint64_t disk = 1200 * mib;
    struct Case {
        const char* what;
        bool gpt;
        std::vector<P> parts;  // the last one reaches the end of the source (filled in below)
        uint32_t ss, ts;
        bool whole;
        bool fits;
        std::vector<uint64_t> lostBytes;  // per partition: target bytes less than the source's
    } cases[] = {
        {"one NTFS volume", false, {{mib, 0, 0x07, false, fsNtfs, 200}}, 512, 512, false, true, {512}},
        {"NTFS, then FAT32 to the end", false,
         {{mib, 600 * mib, 0x07, false, fsNtfs, 200}, {601 * mib, 0, 0x0C, false, fsFat32, 20}}, 512, 512, false, true,
         {0, 512}},
        {"FAT32, then NTFS to the end", false,
         {{mib, 300 * mib, 0x0C, false, fsFat32, 20}, {301 * mib, 0, 0x07, false, fsNtfs, 200}}, 512, 512, false, true,
         {0, 512}},
        {"FAT32, then NTFS to the end, whole disk", false,
         {{mib, 300 * mib, 0x0C, false, fsFat32, 20}, {301 * mib, 0, 0x07, false, fsNtfs, 200}}, 512, 512, true, true,
         {0, 512}},
        {"a sector copy, then NTFS to the end", false,
         {{mib, 100 * mib, 0x83, false, 0}, {101 * mib, 0, 0x07, false, fsNtfs, 200}}, 512, 512, false, true, {0, 512}},
        {"FAT16 to the end", false,
         {{mib, 1000 * mib, 0x07, false, fsNtfs, 200}, {1001 * mib, 0, 0x06, false, fsFat16, 20}}, 512, 512, false,
         true, {0, 512}},
        {"logical partitions, the last to the end", false,
         {{mib, 400 * mib, 0x07, false, fsNtfs, 100}, {402 * mib, 300 * mib, 0x07, true, fsNtfs, 100},
          {703 * mib, 0, 0x0C, true, fsFat32, 20}},
         512, 512, false, true, {0, 0, 512}},
        {"512 onto 4096: one target sector less", false,
         {{mib, 600 * mib, 0x07, false, fsNtfs, 200}, {601 * mib, 0, 0x07, false, fsNtfs, 20}}, 512, 4096, false, true,
         {0, 4096}},
        {"4096 onto 4096", false,
         {{mib / 8, 600 * mib / 8, 0x07, false, fsNtfs, 200}, {601 * mib / 8, 0, 0x0C, false, fsFat32, 20}}, 4096,
         4096, false, true, {0, 4096}},
        {"4096 onto 512", false,
         {{mib / 8, 600 * mib / 8, 0x07, false, fsNtfs, 200}, {601 * mib / 8, 0, 0x07, false, fsNtfs, 20}}, 4096, 512,
         false, true, {0, 512}},
        {"GPT: NTFS to the last usable sector", true,
         {{mib, 100 * mib, 0, false, fsFat32, 1}, {101 * mib, 16 * mib, 0, false, 0}, {117 * mib, 0, 0, false, fsNtfs, 200}},
         512, 512, false, true, {0, 0, 0}},
        {"GPT: a sector copy to the last usable sector", true,
         {{mib, 100 * mib, 0, false, fsFat32, 1}, {101 * mib, 0, 0, false, 0}}, 512, 512, false, true, {0, 0}},
        {"GPT 4096 onto 4096", true,
         {{mib / 8, 300 * mib / 8, 0, false, fsNtfs, 1}, {317 * mib / 8, 0, 0, false, fsNtfs, 200}}, 4096, 4096, false,
         true, {0, 0}},
        {"GPT 512 onto 4096: the larger backup table takes one target sector", true,
         {{mib, 100 * mib, 0, false, fsNtfs, 1}, {101 * mib, 16 * mib, 0, false, 0}, {117 * mib, 0, 0, false, fsNtfs, 200}},
         512, 4096, false, true, {0, 0, 4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t diskBytes = disk * 512;
        const uint64_t diskSectors = diskBytes / c.ss;
        std::vector<P> parts = c.parts;
        uint64_t end = diskSectors;  // MBR: the last sector of the source
        if (c.gpt) {
            hw::GptPlacement place;
            ASSERT_TRUE(hw::PlanGpt(diskSectors, c.ss, hw::kGptEntryCount, &place));
            end = place.LastUsableLba + 1;
        }
        parts.back().Sectors = end - parts.back().Start;
        const LayoutPlanRequest r = c.gpt ? GptRequest(parts, c.ss, c.ts, diskBytes, c.whole)
                                          : Request(parts, c.ss, c.ts, diskBytes, c.whole);
        LayoutPlan plan;
        ASSERT_TRUE(PlanLayout(r, plan));
        ASSERT_EQ(plan.Fits, c.fits);
        if (!c.fits) {
            EXPECT_GT(plan.MissingBytes, 0u);
            continue;
        }
        if (c.gpt) {
            CheckGptPlan(r, plan);
        } else {
            CheckPlan(r, plan);
        }
        ASSERT_EQ(plan.Partitions.size(), c.lostBytes.size());
        bool changed = false;
        for (size_t i = 0; i < plan.Partitions.size(); ++i) {
            const PlannedPartition& p = plan.Partitions[i];
            SCOPED_TRACE("partition " + std::to_string(i + 1));
            EXPECT_EQ(p.TargetStart, p.SourceStart / c.ts * c.ts) << "keeps its place";
            EXPECT_EQ(p.TargetBytes, (p.SourceBytes + c.ts - 1) / c.ts * c.ts - c.lostBytes[i]);
            changed = changed || c.lostBytes[i] != 0;
        }
        EXPECT_EQ(plan.Changed, changed);
        if (!c.gpt) {
            // The extended partition still holds its logical partitions, and ends with the last.
            for (uint32_t i = 0; i < 4; ++i) {
                const DriveLayoutEntry& ext = plan.Entries[i];
                if (ext.PartitionLength == 0 || !IsExtendedType(ext.PartitionType)) continue;
                const PlannedPartition& last = plan.Partitions.back();
                EXPECT_EQ(uint64_t(ext.StartingOffset + ext.PartitionLength), last.TargetStart + last.TargetBytes);
                EXPECT_EQ(ext.StartingOffset, r.Entries[i].StartingOffset);
            }
        }
    }
}

TEST(LayoutPlanTest, SameSizeTargetWithASectorCopyAtTheEnd) {
    // The sector copy at the end cannot give up its last sector: the NTFS volume in front of it
    // gives up one alignment step (the moved start keeps its 1 MiB alignment), nothing more, and
    // the sector copy moves forward by as much.
    const uint64_t mib = 2048;
    const std::vector<P> parts = {{mib, 600 * mib, 0x07, false, fsNtfs, 200}, {601 * mib, 599 * mib, 0x83, false, 0}};
    const LayoutPlanRequest r = Request(parts, 512, 512, 1200 * kMiB, false);
    LayoutPlan plan;
    ASSERT_TRUE(PlanLayout(r, plan));
    ASSERT_TRUE(plan.Fits);
    CheckPlan(r, plan);
    ASSERT_EQ(plan.Partitions.size(), 2u);
    EXPECT_EQ(plan.Partitions[0].TargetStart, plan.Partitions[0].SourceStart);
    EXPECT_EQ(plan.Partitions[0].TargetBytes, plan.Partitions[0].SourceBytes - kMiB);
    EXPECT_EQ(plan.Partitions[1].TargetStart, plan.Partitions[1].SourceStart - kMiB);
    EXPECT_EQ(plan.Partitions[1].TargetBytes, plan.Partitions[1].SourceBytes);
}


}  // namespace
