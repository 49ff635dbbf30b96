#include "clone/partition_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/mem_clone_disk.h"

namespace {

using Part = clMemCloneDisk::Part;

// Owns the entry list read from a disk and releases it with std::free, so an object must not be
// copied. The list is a snapshot: it stays usable after the disk's table is cleared, but a later
// change to the table needs a new Entries.
struct Entries {
    explicit Entries(clCloneDisk& disk) { list = disk.ReadPartitionEntries(&count); }
    ~Entries() { std::free(list); }
    PartitionTableEntry* list = nullptr;
    uint32_t count = 0;
};

// Boot code of a source: recognisable bytes in the code area and the boot track behind it.
void WriteBootCode(clMemCloneDisk& disk, uint8_t value, uint32_t trackSectors = 63) {
    // Stopping at 440 bytes spares the disk signature at 440 and the partition table at 446, so
    // this can run after Partition has written them.
    std::memset(disk.Storage.SectorData(0), value, 440);
    // A different value per sector exposes a sector copied to the wrong place: with value 0x40,
    // sector 1 holds 0x41 and sector 62 holds 0x7E.
    for (uint32_t s = 1; s < trackSectors; ++s) std::memset(disk.Storage.SectorData(s), value + s, disk.Storage.SectorSize);
}

TEST(LayoutTest, PrimaryExtendedAndLogicalKeepTheirPlacesOnALargerTarget) {
    clMemCloneDisk source(40000), target(80000);
    // The container covers sectors 10240 to 30720 and holds both logical partitions, each marked
    // by the fourth value of its part.
    ASSERT_TRUE(source.Partition({{2048, 8192, 0x07, false, true}, {10240, 20480, 0x05},
                                  {12288, 4096, 0x83, true}, {18432, 8192, 0x07, true}},
                                 0x11111111));
    source.Storage.Fill(2048, 1, 0xAA);  // an old boot sector on the target must go
    // With the whole target filled beforehand, zeros found later must have been written by the
    // layout and cannot be left over from an empty disk.
    target.Storage.Fill(0, 80000, 0xAA);
    ASSERT_EQ(LayOutPartitions(&source, &target, 0x22222222), 0);
    Entries s(source), t(target);
    ASSERT_EQ(t.count, s.count);
    // Four entries of the master boot record plus four for the boot record of each logical
    // partition: 4 + 2 * 4.
    ASSERT_EQ(t.count, 12u);
    for (uint32_t i = 0; i < t.count; ++i) {
        EXPECT_EQ(t.list[i].StartSector, s.list[i].StartSector) << i;
        EXPECT_EQ(t.list[i].Type, s.list[i].Type) << i;
        // Past the first four entries, an extended type is a link to the next record. Its length
        // may differ from the source's, because the target's links run to the container's end at
        // 10240 + 20480 = 30720. The container itself sits among the first four and keeps its
        // length.
        if (IsExtendedType(t.list[i].Type) && i >= 4) {
            EXPECT_EQ(t.list[i].StartSector + t.list[i].SectorCount, 30720u) << "a link reaches the container's end";
        } else {
            EXPECT_EQ(t.list[i].SectorCount, s.list[i].SectorCount) << i;
        }
    }
    EXPECT_EQ(t.list[0].BootIndicator, 0x80);
    EXPECT_EQ(target.ReadSignature(), 0x22222222u);
    // These are the first sectors of the primary and the two logical partitions. Sector 10240 is
    // left out because it carries an extended boot record, which must not be blank.
    for (uint64_t start : {2048u, 12288u, 18432u})
        EXPECT_EQ(target.Storage.Bytes(start, 1), std::vector<uint8_t>(512, 0)) << start;
}

TEST(LayoutTest, PartitionAt63StaysAt63) {
    clMemCloneDisk source(20000), target(30000);
    // An old-style start at sector 63 must not be moved up to a 2048-sector boundary.
    ASSERT_TRUE(source.Partition({{63, 10000, 0x07}}, 1));
    ASSERT_EQ(LayOutPartitions(&source, &target, 2), 0);
    Entries t(target);
    ASSERT_GE(t.count, 1u);
    EXPECT_EQ(t.list[0].StartSector, 63u);
    EXPECT_EQ(t.list[0].SectorCount, 10000u);
}

TEST(LayoutTest, FourKiBTargetRoundsToItsSectors) {
    clMemCloneDisk source(100000), target(20000, 4096);
    // The first length converts exactly: 8000 * 512 / 4096 = 1000 sectors, so that partition ends
    // at 63 + 1000 = 1063. The second start converts to 1012.5, which lies inside it.
    ASSERT_TRUE(source.Partition({{63, 8000, 0x07}, {8100, 16001, 0x0C}}, 1));
    ASSERT_EQ(LayOutPartitions(&source, &target, 2), 0);
    Entries t(target);
    ASSERT_GE(t.count, 2u);
    EXPECT_EQ(t.list[0].StartSector, 63u) << "63 source sectors become 63 target sectors";
    EXPECT_EQ(t.list[0].SectorCount, 1000u);
    // 8100 * 512 rounds down to 4096-byte sector 1012 but must follow the first partition.
    EXPECT_EQ(t.list[1].StartSector, 1063u);
    // Lengths round up so that the last source sector still fits: 16001 sectors of 512 bytes need
    // 2000.125 target sectors, hence 2001.
    EXPECT_EQ(t.list[1].SectorCount, (16001u * 512 + 4095) / 4096);
}

TEST(LayoutTest, SmallerTargetNeverCutsASectorCopiedPartition) {
    // Partitions without a FAT or NTFS volume are copied sector by sector: a target that cannot
    // hold them whole fails before anything is written.
    clMemCloneDisk source(50000), cut(30000), tiny(9000);
    // The partitions end at 10240 and 49240. The target of 30000 sectors holds the first but cuts
    // the second, while the one of 9000 cannot hold even the first; both must fail the same way.
    ASSERT_TRUE(source.Partition({{2048, 8192, 0x07}, {10240, 39000, 0x07}}, 1));
    for (clMemCloneDisk* target : {&cut, &tiny}) {
        target->Storage.Log.clear();
        EXPECT_EQ(LayOutPartitions(&source, target, 2), kMsgWriteFailed);
        EXPECT_EQ(target->SetLayoutCalls, 0);
        EXPECT_TRUE(target->Storage.NeverWritten());
    }
}

// A drive layout of `count` entries (not necessarily a multiple of four), all empty.
struct Layout {
    // The 8 bytes are the header in front of the entries. calloc leaves each entry zeroed, so
    // slots that a test does not set count as empty.
    explicit Layout(uint32_t count) {
        info = static_cast<DriveLayoutInfo*>(std::calloc(1, 8 + sizeof(DriveLayoutEntry) * count));
        info->PartitionCount = count;
    }
    ~Layout() { std::free(info); }
    DriveLayoutEntry& operator[](uint32_t i) { return info->Entries[i]; }
    // Takes sectors and stores bytes, the unit of a drive layout: start 10240 with 512-byte
    // sectors becomes offset 5242880.
    void Set(uint32_t i, uint64_t start, uint64_t sectors, uint8_t type, uint32_t sectorSize = 512) {
        info->Entries[i].StartingOffset = int64_t(start * sectorSize);
        info->Entries[i].PartitionLength = int64_t(sectors * sectorSize);
        info->Entries[i].PartitionType = type;
    }
    DriveLayoutInfo* info;
};

TEST(LayoutTest, ExtendedRecordWithTheLinkBeforeItsPartition) {
    // The extended boot record at 10240 names the next record (at 20480) in its first entry and
    // its own partition (at 12288) in the second; both directions of sector size.
    struct Case { uint32_t ss, ts; } cases[] = {{512, 4096}, {4096, 512}, {512, 512}};
    for (const Case& c : cases) {
        const uint64_t unit = c.ss;
        // The group is adapted in place. Its last two entries stay empty, yet they too must come
        // back marked for rewriting.
        DriveLayoutEntry group[4] = {};
        group[0].StartingOffset = int64_t(20480 * unit);
        group[0].PartitionLength = int64_t(10240 * unit);
        group[0].PartitionType = 0x05;
        group[1].StartingOffset = int64_t(12288 * unit);
        group[1].PartitionLength = int64_t(4096 * unit);
        group[1].PartitionType = 0x83;
        // The container start is passed in target sectors but the limit in bytes. From 512 to 4096
        // the container moves from sector 10240 to 1280; from 4096 to 512 it becomes 81920.
        const uint64_t targetContainer = 10240 * unit / c.ts;
        const uint64_t limit = 30720 * unit;
        ASSERT_TRUE(AdaptLayoutGroup(c.ss, c.ts, 10240, targetContainer, limit, group)) << c.ss << "->" << c.ts;
        EXPECT_EQ(uint64_t(group[1].StartingOffset), 12288 * unit) << c.ss << "->" << c.ts;
        EXPECT_EQ(uint64_t(group[1].PartitionLength), 4096 * unit);
        EXPECT_EQ(uint64_t(group[0].StartingOffset), 20480 * unit);
        EXPECT_EQ(uint64_t(group[0].StartingOffset + group[0].PartitionLength), limit) << "the link reaches the end";
        for (const DriveLayoutEntry& e : group) EXPECT_EQ(e.RewritePartition, 1);
    }
}

TEST(LayoutTest, EntriesPastTheLastFullGroupAreAdapted) {
    clMemCloneDisk source(100000), target(20000, 4096);
    // Six entries make one full group for the master boot record and a remainder of two, so a loop
    // over whole groups of four would miss entry 4.
    Layout layout(6);
    layout.Set(0, 2048, 8192, 0x07);
    layout.Set(1, 10240, 40960, 0x05);
    // Sector 12289 is 1536.125 target sectors and rounds down to 1536, the same byte as source
    // sector 12288. The length of 4097 is 512.125 target sectors and rounds up to 513.
    layout.Set(4, 12289, 4097, 0x83);  // the logical partition, in a group of two entries
    ASSERT_TRUE(AdaptLayout(&source, &target, layout.info));
    EXPECT_EQ(layout[4].StartingOffset % 4096, 0) << "placed on a target sector";
    EXPECT_EQ(layout[4].StartingOffset, int64_t(12288) * 512);
    EXPECT_EQ(layout[4].PartitionLength, int64_t((4097 * 512 + 4095) / 4096 * 4096));
    EXPECT_EQ(layout[4].RewritePartition, 1);
    EXPECT_EQ(layout[5].PartitionLength, 0);
}

TEST(LayoutTest, NoPartitionLandsOnItsTableSector) {
    // On 4096-byte sectors a start in the first eight 512-byte sectors would round down onto the
    // master boot record, and one just behind an extended boot record onto that record.
    clMemCloneDisk source(100000), target(20000, 4096);
    Layout layout(8);
    layout.Set(0, 4, 8000, 0x07);
    layout.Set(1, 10240, 40960, 0x05);
    // Sector 10241 converts to 1280.125, and rounding down gives 1280, the sector of the extended
    // boot record. The partition must therefore start at 1281.
    layout.Set(4, 10241, 4000, 0x83);
    ASSERT_TRUE(AdaptLayout(&source, &target, layout.info));
    EXPECT_EQ(layout[0].StartingOffset, 4096) << "behind the master boot record";
    EXPECT_EQ(layout[4].StartingOffset, int64_t(10240) * 512 + 4096) << "behind its extended boot record";
}

TEST(LayoutTest, BootTrackAndLoaderForA2048Start) {
    clMemCloneDisk source(40000), target(80000);
    ASSERT_TRUE(source.Partition({{2048, 8192, 0x07}}, 0x11111111));
    WriteBootCode(source, 0x40);
    source.Storage.Log.clear();
    ASSERT_EQ(LayOutPartitions(&source, &target, 0x22222222), 0);
    Entries entries(target);
    // Clearing empties the table on the target, so from here the target's first partition is known
    // through the saved entry list.
    ASSERT_TRUE(target.ClearDriveLayout(0x22222222));  // as during the clone
    // The track is capped at 63 sectors even though 2048 lie in front of the first partition.
    EXPECT_EQ(GetBootTrackLength(&source, &target, entries.list, entries.count), 63u);
    ASSERT_EQ(CopyBootTrack(&source, &target, entries.list, entries.count), 0);

    const uint8_t* zero = target.Storage.SectorData(0);
    EXPECT_EQ(0, std::memcmp(zero, GetBootLoaderImage(), kBootLoaderSavedSectorOffset));
    // This one byte differs from the stock image: it names the sector holding the source's own
    // boot code, the last of the track, 63 - 1 = 62.
    EXPECT_EQ(zero[kBootLoaderSavedSectorOffset], 62);
    EXPECT_EQ(0, std::memcmp(zero + 12, GetBootLoaderImage() + 12, kBootLoaderBytes - 12));
    EXPECT_EQ(target.ReadSignature(), 0x22222222u);
    const uint8_t* saved = target.Storage.SectorData(62);
    EXPECT_EQ(std::vector<uint8_t>(saved, saved + 440), std::vector<uint8_t>(440, 0x40));
    EXPECT_EQ(0, std::memcmp(saved + 440, source.Storage.SectorData(0) + 440, 4)) << "source signature saved";
    // The loop stops before 62 because that sector now holds the source's sector 0 in place of the
    // track's own content.
    for (uint32_t s = 1; s < 62; ++s) EXPECT_EQ(target.Storage.SectorData(s)[100], uint8_t(0x40 + s)) << s;
    // The source's partition table never reached the target.
    EXPECT_EQ(std::vector<uint8_t>(zero + 446, zero + 510), std::vector<uint8_t>(64, 0));
    // The target's log was not cleared, so this covers the layout as well: the single write
    // outside the track is the blanked first sector of the partition.
    EXPECT_TRUE(target.Storage.WritesInside({{0, 63}, {2048, 1}}));
    EXPECT_TRUE(source.Storage.NeverWritten());
}

// Clones a clone. The second disk has the loader in sector 0 and the real boot code in sector 62;
// saving its sector 0 as it stands would put a loader where the third disk's loader expects boot
// code.
TEST(LayoutTest, SourceCarryingTheLoaderGivesTheSavedBootCode) {
    clMemCloneDisk first(40000), second(40000), third(40000);
    ASSERT_TRUE(first.Partition({{2048, 8192, 0x07}}, 0x11111111));
    WriteBootCode(first, 0x50);
    ASSERT_EQ(LayOutPartitions(&first, &second, 0x22222222), 0);
    // Without target entries the track length comes from the source's table alone, here capped at
    // 63.
    ASSERT_EQ(CopyBootTrack(&first, &second, nullptr, 0), 0);
    ASSERT_EQ(std::memcmp(second.Storage.SectorData(0) + 3, "KVEXLOAD", 8), 0);

    // The second disk was written earlier as a target, so its write count is compared instead of
    // asking for no writes at all.
    size_t writesBefore = second.Storage.WriteCount();
    ASSERT_EQ(LayOutPartitions(&second, &third, 0x33333333), 0);
    ASSERT_EQ(CopyBootTrack(&second, &third, nullptr, 0), 0);
    EXPECT_EQ(second.Storage.WriteCount(), writesBefore) << "the source is only read";
    const uint8_t* saved = third.Storage.SectorData(62);
    EXPECT_EQ(std::vector<uint8_t>(saved, saved + 440), std::vector<uint8_t>(440, 0x50));
    EXPECT_EQ(std::memcmp(third.Storage.SectorData(0) + 3, "KVEXLOAD", 8), 0);

    // Gives back the master boot record with the saved boot code in place of the loader. The
    // buffer belongs to the caller and is released with free.
    uint8_t* plain = GetPlainMbr(&second);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(plain, plain + 440), std::vector<uint8_t>(440, 0x50));
    EXPECT_EQ(plain[510], 0x55);
    std::free(plain);
}

TEST(LayoutTest, FourKiBTargetGetsNoLoader) {
    clMemCloneDisk source(100000), target(20000, 4096);
    ASSERT_TRUE(source.Partition({{2048, 8192, 0x07}}, 0x11111111));
    WriteBootCode(source, 0x60);
    ASSERT_EQ(LayOutPartitions(&source, &target, 0x22222222), 0);
    Entries entries(target);
    // 2048 source sectors are 256 target sectors: the track is 63 target sectors long.
    EXPECT_EQ(GetBootTrackLength(&source, &target, entries.list, entries.count), 63u);
    ASSERT_EQ(CopyBootTrack(&source, &target, entries.list, entries.count), 0);
    const uint8_t* zero = target.Storage.SectorData(0);
    // The source's boot code goes straight into sector 0 here, with no loader in front of it.
    EXPECT_NE(std::memcmp(zero + 3, "KVEXLOAD", 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(zero, zero + 440), std::vector<uint8_t>(440, 0x60));
    // Read anew, because the first list was taken before CopyBootTrack rewrote sector 0.
    Entries after(target);
    ASSERT_GE(after.count, 1u);
    EXPECT_EQ(after.list[0].StartSector, 256u) << "sector 0 keeps the target's table";
}

TEST(LayoutTest, BootTrackLengthTable) {
    // The expected length is the smallest of 63 and the lowest start among the used entries of
    // both disks. With a source start of 2048 and a target start of 32, the result is 32.
    struct Case { std::vector<Part> source; uint32_t targetFirst; uint32_t expected; } cases[] = {
        {{{2048, 100, 7}}, 2048, 63},
        {{{63, 100, 7}}, 63, 63},
        {{{40, 100, 7}}, 40, 40},
        {{{2048, 100, 7}}, 32, 32},           // never over a target partition
        {{{6000, 100, 7}, {100, 50, 7}}, 100, 63},  // the lowest start of all entries
        {{{0, 0, 0}, {30, 50, 7}}, 30, 30},   // an empty first entry
        {{{2, 100, 7}}, 2, 2},
    };
    for (const Case& c : cases) {
        clMemCloneDisk source(20000), target(20000);
        std::vector<Part> parts;
        // Empty parts are dropped before partitioning; the gap in the table is then made by hand
        // below.
        for (const Part& p : c.source)
            if (p.Size) parts.push_back(p);
        ASSERT_TRUE(source.Partition(parts, 1));
        if (c.source[0].Size == 0) {
            // Move the entries one slot down so that slot 0 stays empty.
            uint8_t* mbr = source.Storage.SectorData(0);
            // Moves three 16-byte entries from slot 0 to slot 1. The ranges overlap, hence
            // memmove, and the move ends at byte 510, just before the boot signature.
            std::memmove(mbr + 462, mbr + 446, 48);
            std::memset(mbr + 446, 0, 16);
        }
        // A hand-made entry lets the target's first start differ from the source's, which a real
        // layout would not.
        PartitionTableEntry t{};
        t.StartSector = c.targetFirst;
        t.SectorCount = 100;
        t.Type = 7;
        EXPECT_EQ(GetBootTrackLength(&source, &target, &t, 1), c.expected) << c.targetFirst;
    }
}

TEST(LayoutTest, BootTrackFailures) {
    clMemCloneDisk source(20000), target(20000);
    // No partition at all: nothing to copy.
    EXPECT_EQ(CopyBootTrack(&source, &target, nullptr, 0), kMsgReadFailed);
    // GetBootTrackLength reports 2 for such a start, but CopyBootTrack refuses a track that short.
    ASSERT_TRUE(source.Partition({{2, 100, 7}}, 1));
    EXPECT_EQ(CopyBootTrack(&source, &target, nullptr, 0), kMsgReadFailed) << "a track of 2 sectors";
    // A usable table again, so that the failures below come from the read and write switches
    // alone.
    ASSERT_TRUE(source.Partition({{2048, 100, 7}}, 1));
    target.Storage.FailAllWrites = true;
    EXPECT_EQ(CopyBootTrack(&source, &target, nullptr, 0), kMsgWriteFailed);
    target.Storage.FailAllWrites = false;
    source.Storage.FailAllReads = true;
    EXPECT_EQ(CopyBootTrack(&source, &target, nullptr, 0), kMsgReadFailed);
    EXPECT_EQ(LayOutPartitions(&source, &target, 5), kMsgReadFailed);
}

TEST(LayoutTest, LoaderImageHeader) {
    const uint8_t* image = GetBootLoaderImage();
    EXPECT_EQ(image[0], 0xEB);
    // A short jump counts from the end of its two bytes: 2 + 10 = 12, which passes over the name
    // at 3 to 10 and the byte at 11.
    EXPECT_EQ(image[1], 12 - 2) << "short jump to offset 12";
    EXPECT_EQ(std::memcmp(image + 3, "KVEXLOAD", 8), 0);
    EXPECT_EQ(image[11], 2);
    const uint8_t reset[4] = {0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(image + 140, reset, 4), 0);
    EXPECT_EQ(image[144], 0x10) << "disk address packet size";
}

}  // namespace

namespace {

constexpr uint64_t kTiB = 1ull << 40;

}  // namespace

// A partition the target's MBR cannot address (past 2^32 target sectors) is refused before
// anything is written; partitions inside that reach pass, whatever the disks' sizes.
TEST(LayoutTest, PartitionTableReachIsCheckedBeforeWriting) {
    const uint64_t k512Limit = 1ull << 32;      // 512-byte sectors: 2 TiB
    const uint64_t k4kAt2TiB = k512Limit / 8;  // 4096-byte sector at 2 TiB
    struct Case {
        const char* what;
        uint32_t sourceSector;
        uint64_t sourceSectors;
        std::vector<Part> parts;
        uint32_t targetSector;
        uint64_t targetSectors;
        int expected;
    } cases[] = {
        {"small disk onto a 3 TiB target", 512, 40000, {{2048, 30000, 0x07}}, 512, 3 * kTiB / 512, 0},
        {"4K source, partition past 2 TiB", 4096, 3 * kTiB / 4096, {{256, 1000, 0x07}, {k4kAt2TiB + 100, 1000, 0x0C}},
         512, 3 * kTiB / 512, kMsgBeyondPartitionTable},
        {"4K source, partition longer than 2 TiB", 4096, 3 * kTiB / 4096, {{256, k4kAt2TiB, 0x07}}, 512, 3 * kTiB / 512,
         kMsgBeyondPartitionTable},
        {"4K source, partition ends at 2 TiB", 4096, 3 * kTiB / 4096, {{256, k4kAt2TiB - 256, 0x07}}, 512,
         3 * kTiB / 512, 0},
        {"4K source, one sector more", 4096, 3 * kTiB / 4096, {{256, k4kAt2TiB - 255, 0x07}}, 512, 3 * kTiB / 512,
         kMsgBeyondPartitionTable},
        {"4K source onto a 4K target past 2 TiB", 4096, 3 * kTiB / 4096, {{256, k4kAt2TiB + 1000, 0x07}}, 4096,
         3 * kTiB / 4096, 0},
        {"source partition ending past its own reach", 512, 3 * kTiB / 512, {{k512Limit - 2048, 4096, 0x07}}, 512,
         3 * kTiB / 512, kMsgBeyondPartitionTable},
        {"protective entry on a 3 TiB source", 512, 3 * kTiB / 512, {{1, k512Limit - 1, 0xEE}}, 512, 4 * kTiB / 512,
         kMsgBeyondPartitionTable},
        {"protective entry on a 1 TiB source", 512, kTiB / 512, {{1, kTiB / 512 - 1, 0xEE}}, 512, 2 * kTiB / 512, 0},
        {"3 TiB 512 source, MBR partitions inside 2 TiB", 512, 3 * kTiB / 512, {{2048, 1000000, 0x07}}, 512,
         3 * kTiB / 512, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clClaimedSizeDisk source(64, c.sourceSectors, c.sourceSector), target(64, c.targetSectors, c.targetSector);
        ASSERT_TRUE(source.Partition(c.parts, 0x11111111));
        source.Storage.Log.clear();
        EXPECT_EQ(CheckPartitionTableReach(&source, &target), c.expected);
        EXPECT_TRUE(target.Storage.NeverWritten());
        EXPECT_TRUE(source.Storage.NeverWritten());
        EXPECT_EQ(target.SetLayoutCalls, 0);
    }
    // An unreadable source layout is a read failure.
    clClaimedSizeDisk source(64, 1000, 512), target(64, 2000, 512);
    source.Storage.FailAllReads = true;
    EXPECT_EQ(CheckPartitionTableReach(&source, &target), kMsgReadFailed);
}
