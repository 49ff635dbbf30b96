// The GPT of a clone target: positions adapted to the target's sectors and size, entries kept as
// the source's, both copies of the table where they belong, and nothing written elsewhere.
#include "clone/gpt_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clone/fs_kind.h"
#include "clone/partition_layout.h"
#include "platform/hw/gpt.h"
#include "tests/support/host_shell.h"
#include "tests/support/mem_clone_disk.h"
#include "tests/support/test_env.h"

namespace {

using GptPart = clMemCloneDisk::GptPart;

// Makes a distinct, repeatable GUID for each small number: n goes into Data1 and the last byte.
// The 4 on top of Data3 and the 0x84 in Data4[0] give it the form of a random GUID.
hw::Guid Id(uint32_t n) {
    hw::Guid g;
    g.Data1 = 0x10000000u + n;
    g.Data2 = 0x2222;
    g.Data3 = 0x4333;
    g.Data4[0] = 0x84;
    g.Data4[7] = uint8_t(n);
    return g;
}

// The numbers 100 and 200 lie outside the 1 to 5 used for partitions, so a disk identifier mixed
// up with a partition identifier makes a comparison fail.
const hw::Guid kDiskId = Id(100);
const hw::Guid kTargetId = Id(200);

struct Span {
    uint64_t Start, Size;  // sectors
};

// Builds a GPT layout from sector spans, converted to the byte offsets a layout holds. Number,
// identifier, attributes and name all depend on the index, so entries that get swapped or merged
// show up in the comparison.
hw::DriveLayoutEx SourceLayout(uint32_t sectorSize, const std::vector<Span>& spans) {
    hw::DriveLayoutEx layout;
    layout.PartitionStyle = hw::kPartitionStyleGpt;
    layout.DiskId = kDiskId;
    layout.MaxPartitionCount = 128;
    for (size_t i = 0; i < spans.size(); ++i) {
        hw::PartitionInfoEx p;
        p.PartitionStyle = hw::kPartitionStyleGpt;
        p.StartingOffset = spans[i].Start * sectorSize;
        p.PartitionLength = spans[i].Size * sectorSize;
        p.PartitionNumber = uint32_t(i + 1);
        p.GptPartitionType = i % 2 ? hw::kGptTypeBasicData : hw::kGptTypeEfiSystem;
        p.GptPartitionId = Id(uint32_t(i + 1));
        // Bit 63 shows whether the top of the 64-bit field survives, and the index in the low bits
        // tells the entries apart: the second entry has 0x8000000000000001.
        p.Attributes = (uint64_t(1) << 63) | i;
        p.Name = u"part " + std::u16string(1, char16_t(u'A' + i));
        layout.Partitions.push_back(p);
    }
    return layout;
}

// In counts source sectors; Out and the usable bounds count target sectors. Both bounds are
// inclusive, and they are not looked at when Out is empty.
struct AdaptCase {
    const char* Name;
    uint32_t SourceSectorSize, TargetSectorSize;
    uint64_t TargetSectors;
    std::vector<Span> In, Out;  // Out empty: the layout does not fit
    uint64_t FirstUsable, LastUsable;
};

// 128 entries of 128 bytes take 32 sectors of 512 bytes or 4 of 4096. With MBR and header in
// front, the first usable sector is 34 or 6, and the last is the sector count minus that number:
// 2000000 - 34 = 1999966. In the fourth case source sector 34 is target sector 4.25, inside the
// table, so the partition goes to 6, and its 100 sectors, 12.5 on the target, become 13. The next
// one would round from 16.75 up to 17, but the first free sector is 6 + 13 = 19.
const AdaptCase kAdaptCases[] = {
    {"512 onto a larger 512 disk", 512, 512, 2000000,
     {{2048, 204800}, {206848, 32768}, {239616, 500000}},
     {{2048, 204800}, {206848, 32768}, {239616, 500000}}, 34, 1999966},
    {"512 onto 4096", 512, 4096, 300000,
     {{2048, 204800}, {206848, 32768}, {239616, 500000}},
     {{256, 25600}, {25856, 4096}, {29952, 62500}}, 6, 299994},
    {"4096 onto 512", 4096, 512, 2000000,
     {{256, 25600}, {25856, 4096}},
     {{2048, 204800}, {206848, 32768}}, 34, 1999966},
    {"starts between target sectors move behind the table and the partition in front", 512, 4096, 10000,
     {{34, 100}, {134, 1000}},
     {{6, 13}, {19, 125}}, 6, 9994},
    {"array order is kept while the starts are out of order", 512, 512, 80000,
     {{30000, 1000}, {2048, 4096}},
     {{30000, 1000}, {2048, 4096}}, 34, 79966},
    {"a smaller target cuts the last partition at its usable end", 512, 512, 100000,
     {{2048, 50000}, {52048, 60000}},
     {{2048, 50000}, {52048, 47919}}, 34, 99966},
    {"a partition that starts beyond the target's usable end", 512, 512, 50000,
     {{2048, 10000}, {60000, 100}}, {}, 0, 0},
    {"a target too small for two tables", 512, 512, 60, {{34, 1}}, {}, 0, 0},
};

class AdaptGpt : public ::testing::TestWithParam<AdaptCase> {};

TEST_P(AdaptGpt, PositionsFollowTheTargetAndEntriesKeepEverythingElse) {
    const AdaptCase& c = GetParam();
    const hw::DriveLayoutEx source = SourceLayout(c.SourceSectorSize, c.In);
    hw::DriveLayoutEx target;
    const bool ok = AdaptGptLayout(source, c.SourceSectorSize, c.TargetSectorSize, c.TargetSectors, kTargetId, &target);
    // Both refused cases end here. Start 60000 lies past the last usable sector 50000 - 34 =
    // 49966, and 60 sectors are fewer than the 67 taken by the MBR, two headers and two arrays
    // plus no data at all.
    if (c.Out.empty()) {
        EXPECT_FALSE(ok);
        return;
    }
    ASSERT_TRUE(ok);
    const uint64_t ts = c.TargetSectorSize;
    EXPECT_EQ(target.PartitionStyle, hw::kPartitionStyleGpt);
    EXPECT_EQ(target.DiskId, kTargetId);
    EXPECT_EQ(target.MaxPartitionCount, 128u);
    EXPECT_EQ(target.StartingUsableOffset, c.FirstUsable * ts);
    // The last usable sector counts too, hence the + 1: 1999966 - 34 + 1 = 1999933 sectors in the
    // first case.
    EXPECT_EQ(target.UsableLength, (c.LastUsable - c.FirstUsable + 1) * ts);
    ASSERT_EQ(target.Partitions.size(), c.Out.size());
    for (size_t i = 0; i < c.Out.size(); ++i) {
        const hw::PartitionInfoEx& a = source.Partitions[i];
        const hw::PartitionInfoEx& b = target.Partitions[i];
        EXPECT_EQ(b.StartingOffset, c.Out[i].Start * ts) << i;
        // A cut partition ends exactly on the last usable sector: with 100000 sectors that is
        // 99966, so the one starting at 52048 keeps 99966 - 52048 + 1 = 47919 of its 60000
        // sectors.
        EXPECT_EQ(b.PartitionLength, c.Out[i].Size * ts) << i;
        // Numbers follow the array, not the order on the disk: in the out-of-order case the
        // partition at sector 30000 stays number 1.
        EXPECT_EQ(b.PartitionNumber, i + 1);
        EXPECT_TRUE(b.RewritePartition);
        EXPECT_EQ(b.GptPartitionType, a.GptPartitionType) << i;
        EXPECT_EQ(b.GptPartitionId, a.GptPartitionId) << i;
        EXPECT_EQ(b.Attributes, a.Attributes) << i;
        EXPECT_EQ(b.Name, a.Name) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptGpt, ::testing::ValuesIn(kAdaptCases));

// Source and target disks of the layout tests.
struct LayoutCase {
    const char* Name;
    uint32_t SourceSectorSize;
    uint64_t SourceSectors;
    uint32_t TargetSectorSize;
    uint64_t TargetSectors;
};

// The source partitions end at 18 MiB. Each source has about 19.5 MiB, and the smallest target,
// 60000 sectors of 512 bytes, about 29.3 MiB, so nothing has to shrink and there is free space
// behind the last partition.
const LayoutCase kLayoutCases[] = {
    {"512 onto a larger 512 disk", 512, 40000, 512, 90000},
    {"512 onto 4096", 512, 40000, 4096, 12000},
    {"4096 onto 512", 4096, 5000, 512, 60000},
};

class LayOutGpt : public ::testing::TestWithParam<LayoutCase> {
protected:
    // Lays five partitions without gaps from 1 MiB to 18 MiB on the source. Counting in MiB, 2048
    // sectors of 512 bytes or 256 of 4096, puts them at the same bytes for both sector sizes,
    // which the tests rely on when they compare positions.
    void SetUp() override {
        const LayoutCase& c = GetParam();
        source_ = std::make_unique<clMemCloneDisk>(c.SourceSectors, c.SourceSectorSize, 1);
        target_ = std::make_unique<clMemCloneDisk>(c.TargetSectors, c.TargetSectorSize, 2);
        const uint64_t mib = (1 << 20) / c.SourceSectorSize;  // sectors of one MiB
        ASSERT_TRUE(source_->PartitionGpt(
            {{mib, 4 * mib, hw::kGptTypeEfiSystem, Id(1), 0, u"EFI system partition"},
             {5 * mib, 2 * mib, hw::kGptTypeMicrosoftReserved, Id(2), 0, u""},
             {7 * mib, 6 * mib, hw::kGptTypeBasicData, Id(3), 0, u"Basic data"},
             {13 * mib, 2 * mib, hw::kGptTypeRecovery, Id(4), 0x8000000000000001ull, u"Recovery"},
             {15 * mib, 3 * mib, hw::kGptTypeLinuxData, Id(5), 0, u"Linux"}},
            kDiskId));
        // The fill stands for old content: a sector that still reads 0xAA was left alone, and one
        // that reads zero was cleared. It has to happen before the layout is written.
        target_->Storage.Fill(0, c.TargetSectors, 0xAA);
    }

    // Uses EXPECT because ASSERT needs a function that returns void. After a failed read the
    // caller still gets a gpt object, so its own checks may fail as well.
    hw::GptDisk ReadTarget() {
        hw::GptDisk gpt;
        EXPECT_TRUE(ReadGptPartitions(&target_->Storage, &gpt));
        return gpt;
    }

    std::unique_ptr<clMemCloneDisk> source_, target_;
};

TEST_P(LayOutGpt, BothTablesFitTheTargetAndTheEntriesAreTheSources) {
    const LayoutCase& c = GetParam();
    hw::DriveLayoutEx sourceLayout, written;
    ASSERT_TRUE(source_->GetDriveLayoutEx(&sourceLayout));
    ASSERT_TRUE(IsGptLayout(sourceLayout));
    // Zero means success for both calls. The check comes first, so a target it accepts must then
    // also be laid out without an error.
    ASSERT_EQ(CheckGptLayout(source_.get(), target_.get(), sourceLayout), 0);
    ASSERT_EQ(LayOutGptPartitions(source_.get(), target_.get(), sourceLayout, kTargetId, &written), 0);

    const hw::GptDisk gpt = ReadTarget();
    EXPECT_TRUE(gpt.PrimaryValid);
    EXPECT_TRUE(gpt.BackupValid);
    EXPECT_FALSE(gpt.FromBackup);
    EXPECT_EQ(gpt.Header.MyLba, 1u);
    EXPECT_EQ(gpt.Header.AlternateLba, c.TargetSectors - 1) << "the backup header sits in the last sector";
    hw::GptPlacement place;
    ASSERT_TRUE(hw::PlanGpt(c.TargetSectors, c.TargetSectorSize, 128, &place));
    EXPECT_EQ(gpt.Header.FirstUsableLba, place.FirstUsableLba);
    EXPECT_EQ(gpt.Header.LastUsableLba, place.LastUsableLba);
    EXPECT_EQ(gpt.Header.DiskGuid, kTargetId);

    hw::GptDisk sourceGpt;
    ASSERT_TRUE(ReadGptPartitions(&source_->Storage, &sourceGpt));
    ASSERT_EQ(gpt.Entries.size(), sourceGpt.Entries.size());
    for (size_t i = 0; i < gpt.Entries.size(); ++i) {
        const hw::GptEntry& s = sourceGpt.Entries[i];
        const hw::GptEntry& t = gpt.Entries[i];
        EXPECT_EQ(t.TypeGuid, s.TypeGuid) << i;
        EXPECT_EQ(t.UniqueGuid, s.UniqueGuid) << i;
        EXPECT_EQ(t.Attributes, s.Attributes) << i;
        EXPECT_EQ(t.Name, s.Name) << i;
        // The same bytes of the disk: every partition here lies on 1 MiB boundaries.
        EXPECT_EQ(t.FirstLba * c.TargetSectorSize, s.FirstLba * c.SourceSectorSize) << i;
        // LastLba is inclusive, so one is added before scaling. The first partition ends at source
        // sector 10239 of 512 bytes and target sector 1279 of 4096: 10240 * 512 = 1280 * 4096 = 5
        // MiB.
        EXPECT_EQ((t.LastLba + 1) * c.TargetSectorSize, (s.LastLba + 1) * c.SourceSectorSize) << i;
        EXPECT_EQ(target_->Storage.Bytes(t.FirstLba, 1), std::vector<uint8_t>(c.TargetSectorSize, 0))
            << "no old boot sector stays in partition " << i;
        // The smallest partition has 2 MiB, so the second sector still belongs to the same
        // partition.
        EXPECT_EQ(target_->Storage.Bytes(t.FirstLba + 1, 1), std::vector<uint8_t>(c.TargetSectorSize, 0xAA))
            << "nothing but the first sector is written in partition " << i;
    }
    // Between the table and the first partition, and behind the last partition, nothing is written.
    EXPECT_EQ(target_->Storage.Bytes(place.FirstUsableLba, 1), std::vector<uint8_t>(c.TargetSectorSize, 0xAA));
    EXPECT_EQ(target_->Storage.Bytes(place.LastUsableLba, 1), std::vector<uint8_t>(c.TargetSectorSize, 0xAA));
    EXPECT_EQ(written.Partitions.size(), gpt.Entries.size());
}

// The layout returned in written is used twice: to empty the table, and then to put the five
// entries back. It must therefore describe the target completely after the first call.
TEST_P(LayOutGpt, ClearingLeavesAnEmptyTableWithTheSameIdentity) {
    hw::DriveLayoutEx sourceLayout, written;
    ASSERT_TRUE(source_->GetDriveLayoutEx(&sourceLayout));
    ASSERT_EQ(LayOutGptPartitions(source_.get(), target_.get(), sourceLayout, kTargetId, &written), 0);
    ASSERT_TRUE(ClearGptLayout(target_.get(), written));
    hw::GptDisk gpt = ReadTarget();
    EXPECT_TRUE(gpt.Entries.empty());
    EXPECT_EQ(gpt.Header.DiskGuid, kTargetId);
    ASSERT_TRUE(target_->SetDriveLayoutEx(written));
    EXPECT_EQ(ReadTarget().Entries.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Disks, LayOutGpt, ::testing::ValuesIn(kLayoutCases));

#ifndef _WIN32
// sgdisk reads images with 512-byte sectors: the table written for a larger target is sound.
TEST(GptLayoutTools, SgdiskFindsNoProblemOnTheTarget) {
    clMemCloneDisk source(40000, 512, 1), target(90000, 512, 2);
    ASSERT_TRUE(source.PartitionGpt({{2048, 8192, hw::kGptTypeEfiSystem, Id(1), 0, u"EFI"},
                                     {10240, 20000, hw::kGptTypeBasicData, Id(2), 1, u"Data"}},
                                    kDiskId));
    hw::DriveLayoutEx layout;
    ASSERT_TRUE(source.GetDriveLayoutEx(&layout));
    ASSERT_EQ(LayOutGptPartitions(&source, &target, layout, kTargetId, nullptr), 0);
    // Without a work directory the image goes to the current one.
    std::string dir = TestPath("KVEX_WORK");
    if (dir.empty()) dir = ".";
    const std::string image = JoinPath(dir, "gpt_layout_target.img");
    ASSERT_TRUE(target.Storage.SaveFile(image));
    // Standard error is captured too, so the failure message shows whatever sgdisk printed.
    const std::string out = hosttest::Capture("sgdisk -v '" + image + "' 2>&1");
    // The image is removed before the check, so it does not stay behind when the check fails.
    std::remove(image.c_str());
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
}
#endif

#ifndef _WIN32
// A smaller target: a real FAT32 volume shrinks and the partition behind it moves forward whole;
// the same partition unformatted (a sector copy) keeps its size, so the target is refused.
// A FAT32 basic-data volume shrinks; unformatted it cannot, nor can an EFI system partition,
// which keeps its size (firmware and system updates expect it).
TEST(GptLayoutCheck, OnlyFatAndNtfsShrink) {
    std::string dir = TestPath("KVEX_WORK");
    if (dir.empty()) dir = ".";
    const std::string fatImage = JoinPath(dir, "gpt_layout_fat32.img");
    const uint64_t mib = 2048;
    struct Case {
        const char* name;
        bool formatted;
        hw::Guid type;
        bool shrinks;
    };
    for (const Case& c : {Case{"unformatted", false, hw::kGptTypeBasicData, false},
                          Case{"FAT32", true, hw::kGptTypeBasicData, true},
                          Case{"FAT32 EFI system", true, hw::kGptTypeEfiSystem, false}}) {
        SCOPED_TRACE(c.name);
        const bool fat = c.formatted;
        clMemCloneDisk source(70 * mib, 512, 1), target(52 * mib, 512, 2);
        ASSERT_TRUE(source.PartitionGpt({{mib, 64 * mib, c.type, Id(1), 0, u"EFI"},
                                         {65 * mib, 2 * mib, hw::kGptTypeLinuxData, Id(2), 0, u"Linux"}},
                                        kDiskId));
        source.Storage.FillPattern(65 * mib, 2 * mib, 7);
        if (fat) {
            // mkfs.fat -C will not overwrite a file, hence the rm. Its size is in blocks of 1024
            // bytes, so 65536 is exactly the 64 MiB of the partition. One sector per cluster keeps
            // the cluster count above the 65525 that FAT32 needs.
            ASSERT_EQ(hosttest::Shell("rm -f '" + fatImage + "' && mkfs.fat -F 32 -s 1 -C '" + fatImage +
                                      "' 65536 >/dev/null && mmd -i '" + fatImage + "' ::/EFI"),
                      0);
            FILE* f = std::fopen(fatImage.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            // Reads the volume straight into the partition's place at 1 MiB. The element size is
            // 1, so the result counts bytes and a short file is noticed.
            ASSERT_EQ(std::fread(source.Storage.SectorData(mib), 1, 64 << 20, f), size_t(64 << 20));
            std::fclose(f);
            std::remove(fatImage.c_str());
            // Makes sure the volume is recognised; otherwise the FAT32 cases would test the same
            // thing as the unformatted one.
            ASSERT_EQ(GetFsKind(source.Storage.SectorData(mib)), fsFat32);
        }
        target.Storage.Fill(0, 52 * mib, 0xAA);
        hw::DriveLayoutEx layout;
        ASSERT_TRUE(source.GetDriveLayoutEx(&layout));
        LayoutPlan plan;
        // Planning succeeds even when the partitions do not fit; the answer is in plan.Fits.
        // CheckGptLayout turns the same answer into an error code.
        ASSERT_EQ(PlanGptLayout(&source, &target, layout, false, plan), 0);
        EXPECT_EQ(plan.Fits, c.shrinks);
        EXPECT_EQ(CheckGptLayout(&source, &target, layout), c.shrinks ? 0 : kMsgWriteFailed);
        if (!c.shrinks) {
            EXPECT_GT(plan.MissingBytes, 0u);
            EXPECT_EQ(LayOutGptPartitions(&source, &target, layout, kTargetId, nullptr), kMsgWriteFailed);
            EXPECT_TRUE(target.Storage.NeverWritten()) << "nothing is written onto a target that is too small";
            continue;
        }
        ASSERT_EQ(LayOutGptPartitions(&source, &target, layout, kTargetId, nullptr), 0);
        hw::GptDisk gpt;
        ASSERT_TRUE(ReadGptPartitions(&target.Storage, &gpt));
        EXPECT_TRUE(gpt.PrimaryValid && gpt.BackupValid);
        EXPECT_EQ(gpt.Header.AlternateLba, 52 * mib - 1) << "the backup header sits in the last sector";
        ASSERT_EQ(gpt.Entries.size(), 2u);
        // Only the FAT32 basic-data case gets this far, so esp is a basic-data entry here.
        const hw::GptEntry &esp = gpt.Entries[0], &linux = gpt.Entries[1];
        EXPECT_EQ(esp.FirstLba, mib);
        EXPECT_LT(esp.LastLba + 1 - esp.FirstLba, 64 * mib) << "the FAT32 volume shrinks";
        // The sector count times 512 gives bytes, the unit of the plan's minimum: the volume may
        // shrink to that size but not below it.
        EXPECT_GE((esp.LastLba + 1 - esp.FirstLba) * 512, plan.Partitions[0].MinimumBytes);
        EXPECT_EQ(linux.FirstLba % mib, 0u) << "the moved partition keeps its 1 MiB alignment";
        EXPECT_LT(linux.FirstLba, 65 * mib) << "it moves forward";
        EXPECT_GT(linux.FirstLba, esp.LastLba);
        EXPECT_EQ(linux.LastLba + 1 - linux.FirstLba, 2 * mib) << "a sector copy keeps its size";
        EXPECT_LE(linux.LastLba, gpt.Header.LastUsableLba);
        EXPECT_EQ(linux.Name, u"Linux");
        EXPECT_EQ(esp.UniqueGuid, Id(1));
    }
}
#endif

// An empty table with its own identifier keeps it. A blank target has none, and one that carries
// the source's identifier would clash with the source, so both get a new one.
TEST(GptDiskId, ATargetKeepsItsOwnIdentifierOrGetsANewOne) {
    clMemCloneDisk source(40000), gptTarget(40000), blankTarget(40000), sameTarget(40000);
    ASSERT_TRUE(source.PartitionGpt({{2048, 1000, hw::kGptTypeBasicData, Id(1), 0, u""}}, kDiskId));
    ASSERT_TRUE(gptTarget.PartitionGpt({}, kTargetId));
    ASSERT_TRUE(sameTarget.PartitionGpt({}, kDiskId));
    hw::DriveLayoutEx layout;
    ASSERT_TRUE(source.GetDriveLayoutEx(&layout));
    EXPECT_EQ(ChooseTargetDiskId(&gptTarget, layout), kTargetId);
    const hw::Guid fresh = ChooseTargetDiskId(&blankTarget, layout);
    const hw::Guid renewed = ChooseTargetDiskId(&sameTarget, layout);
    for (const hw::Guid& g : {fresh, renewed}) {
        EXPECT_NE(g, kDiskId);
        EXPECT_FALSE(hw::IsNullGuid(g));
        // The top four bits of Data3 hold the GUID version, 4 for random, and the top two bits of
        // Data4[0] must be 10.
        EXPECT_EQ(g.Data3 >> 12, 4) << "a random identifier";
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    }
    // Two calls with the same layout must differ, which a fixed value or one derived from the
    // source would not.
    EXPECT_NE(fresh, renewed);
}

}  // namespace
