// Disk rows: which regions become blocks, their texts and colours, the common scale of the two
// rows, and the byte counts that decide whether a clone may start.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/disk_box.h"
#include "devices/disk.h"
#include "devices/dock.h"

namespace {

// Checks disk rows on disks that exist only in memory. A test writes a partition table and perhaps
// some file system marks into a SparseDisk and gives it to a row; SetDisk reads the disk into a
// region map and makes the blocks that are drawn. The layout functions then turn sector counts
// into pixel widths, on a common scale when there are two rows. GetRequiredBytes and
// IsCloneAllowed use the source's partitions and the target's capacity to decide whether a clone
// may start.
constexpr uint64_t kMiB = 1024ull * 1024;
// Decimal, unlike kMiB: 500 * kGB is 976562500 sectors of 512 bytes.
constexpr uint64_t kGB = 1000ull * 1000 * 1000;

struct Part {
    uint8_t type;
    uint64_t start, count;  // sectors
};

// A sparse disk: only the sectors that were written hold data, every other sector reads as zeros.
class SparseDisk : public clDisk {
public:
    // The fixed device number is what gives the text Disk 3 in the first test. Removed has to be
    // false, since a row drops a removed disk when it rereads.
    SparseDisk(uint64_t sectors, uint32_t sectorSize = 512) : sectors_(sectors) {
        SectorSize = sectorSize;
        Removed = false;
        DeviceNumber = 3;
    }
    uint64_t QuerySectorCount() override { return sectors_; }
    bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) override {
        // Failed reads count too, so an unchanged counter proves that the disk was not touched at
        // all.
        ++Reads;
        // A read may end exactly at the last sector; one sector more fails and leaves the buffer
        // as it was.
        if (first + count > sectors_) return false;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            auto it = data_.find(first + i);
            if (it == data_.end())
                std::memset(out + size_t(i) * SectorSize, 0, SectorSize);
            else
                std::memcpy(out + size_t(i) * SectorSize, it->second.data(), SectorSize);
        }
        return true;
    }
    void Close() override { ++Closes; }

    // Replaces sector 0 with a new partition table of at most four entries; further parts are
    // ignored. Calling it again on the same disk plays a table that changed.
    void SetTable(const std::vector<Part>& parts) {
        std::vector<uint8_t> mbr(SectorSize, 0);
        for (size_t k = 0; k < parts.size() && k < 4; ++k) {
            // The table starts at byte 446 with 16 bytes per entry: type at 4, first sector at 8,
            // sector count at 12. Both numbers are cut to 32 bits, the width of the fields.
            uint8_t* e = &mbr[446 + 16 * k];
            e[4] = parts[k].type;
            uint32_t start = uint32_t(parts[k].start), count = uint32_t(parts[k].count);
            std::memcpy(e + 8, &start, 4);
            std::memcpy(e + 12, &count, 4);
        }
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        data_[0] = mbr;
    }
    void SetBootSector(uint64_t sector, int offset, const char* text) {
        std::vector<uint8_t> s(SectorSize, 0);
        // 0xEB is the jump instruction that opens FAT and NTFS boot sectors. The text goes at
        // offset 3 for NTFS and BitLocker, or at 82 for FAT32.
        s[0] = 0xEB;
        std::memcpy(&s[offset], text, std::strlen(text));
        s[510] = 0x55;
        s[511] = 0xAA;
        data_[sector] = s;
    }
    // Bytes at a byte position of the disk.
    void PutBytes(uint64_t byte, const void* bytes, size_t length) {
        const auto* in = static_cast<const uint8_t*>(bytes);
        for (size_t i = 0; i < length; ++i) {
            // Indexing creates an empty entry for a sector not written before, which is then
            // filled with zeros. Sectors already present keep their other bytes, and a run may
            // cross into the next sector.
            auto& sector = data_[(byte + i) / SectorSize];
            if (sector.empty()) sector.assign(SectorSize, 0);
            sector[(byte + i) % SectorSize] = in[i];
        }
    }

    int Reads = 0;
    int Closes = 0;

private:
    uint64_t sectors_;
    std::map<uint64_t, std::vector<uint8_t>> data_;
};

// For 512-byte sectors only, and rounded down; tests with 4096-byte sectors do their own division.
uint64_t Sectors(uint64_t bytes) { return bytes / 512; }

// Full block widths (with the 2-pixel margins) of a row.
std::vector<int> Widths(const clDiskRow& row) {
    std::vector<int> w;
    for (const clPartitionBlock* b : row.Blocks) w.push_back(b->Width + 4);
    return w;
}

// Room of each row in the main window: the separator is 755 - 205 pixels wide.
constexpr int kRowRoom = 755 - 205 - 16;

class DiskRowTest : public ::testing::Test {
protected:
    clDiskRow source, target;
};

TEST_F(DiskRowTest, OnlyPartitionsOfSixtyFourSectorsAndLongGapsBecomeBlocks) {
    // 63-sector partition, a short gap (slack), a partition, then a long free area at the end.
    SparseDisk disk(400000);
    // 63 and 64 sectors lie on either side of the drawing limit. The last partition ends at
    // 120000, which leaves 280000 free sectors for the third block. The gaps of 7889 and 9936
    // sectors between partitions are too short to be drawn.
    disk.SetTable({{0x07, 2048, 63}, {0x07, 10000, 64}, {0x0C, 20000, 100000}});
    source.SetDisk(&disk);
    ASSERT_NE(source.Regions, nullptr);
    ASSERT_EQ(source.Blocks.size(), 3u);
    EXPECT_EQ(source.Blocks[0]->FirstSector(), 10000u);
    EXPECT_FALSE(source.Blocks[0]->IsFreeSpace());
    EXPECT_EQ(source.Blocks[1]->FirstSector(), 20000u);
    EXPECT_TRUE(source.Blocks[2]->IsFreeSpace());
    EXPECT_EQ(source.Blocks[2]->FirstSector(), 120000u);
    // Kind-1 regions were in the map but were not drawn.
    bool sawSlack = false;
    for (uint32_t i = 0; i < source.Regions->Header.RegionCount; ++i)
        sawSlack |= source.Regions->Regions[i].RegionKind == kRegionSlack;
    EXPECT_TRUE(sawSlack);
    EXPECT_EQ(source.DiskNameText, "Disk 3");
    // The row must let go of the disk after reading it.
    EXPECT_GT(disk.Closes, 0);
}

TEST_F(DiskRowTest, OneMegabyteNextToFiveHundredGigabytesIsThirtyTwoPixels) {
    SparseDisk disk(2048 + Sectors(kMiB) + Sectors(500 * kGB));
    disk.SetTable({{0x07, 2048, Sectors(kMiB)}, {0x07, 2048 + Sectors(kMiB), Sectors(500 * kGB)}});
    source.SetDisk(&disk);
    ASSERT_EQ(source.Blocks.size(), 2u);
    LayoutDiskRows(&source, nullptr, kRowRoom);
    std::vector<int> w = Widths(source);
    // To scale, 1 MiB beside 500 GB would be far less than a pixel wide, so the block gets the
    // minimum of 32.
    EXPECT_EQ(w[0], 32);
    // The large partition takes the rest of the room (cut toward zero).
    EXPECT_GE(w[1], kRowRoom - 68 - 32 - 2);
    EXPECT_LE(68 + w[0] + w[1], kRowRoom);
    EXPECT_EQ(source.RowWidth, 68 + w[0] + w[1]);
    // Blocks start 64 pixels into the row, and Left is the edge inside the 2-pixel margin.
    EXPECT_EQ(source.Blocks[0]->Left, source.RowLeft + 64 + 2);
    EXPECT_EQ(source.Blocks[1]->Left, source.RowLeft + 64 + 32 + 2);
}

TEST_F(DiskRowTest, SamePartitionHasTheSameWidthOnBothRows) {
    SparseDisk big(Sectors(500 * kGB)), small(Sectors(250 * kGB));
    big.SetTable({{0x07, 2048, Sectors(100 * kGB)}});
    small.SetTable({{0x07, 2048, Sectors(100 * kGB)}});
    source.SetDisk(&big);
    target.SetDisk(&small);
    ASSERT_EQ(source.Blocks.size(), 2u);  // the partition and the free rest
    ASSERT_EQ(target.Blocks.size(), 2u);
    // Either order of the disks gives the larger disk's scale.
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "target larger" : "source larger");
        // The disk order must not matter: the scale comes from the larger disk whether it is
        // passed first or second.
        if (swapped) LayoutDiskRows(&target, &source, kRowRoom); else LayoutDiskRows(&source, &target, kRowRoom);
        EXPECT_EQ(source.Blocks[0]->Width, target.Blocks[0]->Width);
        EXPECT_GT(source.Blocks[0]->Width, 60);
        // The smaller disk's row ends at about half the larger one's length.
        double half = double(source.RowWidth - 68) / 2;
        EXPECT_NEAR(double(target.RowWidth - 68), half, 3.0);
    }
}

TEST_F(DiskRowTest, RowScaleCases) {
    struct Case {
        const char* name;
        uint64_t diskSectors;
        std::vector<Part> parts;
        int room;
        float expected;  // pixels per byte
    };
    // In the third case the first partition has 4096 sectors, about 2 MiB, and would be under a
    // pixel wide. It gets 32 pixels and its bytes leave the sum, so 400 - 32 = 368 pixels are
    // spread over the other partition alone.
    const uint64_t n = Sectors(100 * kGB);
    const Case cases[] = {
        {"no partitions: room over the disk", n, {}, 400, 400.0f / float(n * 512)},
        {"one partition over the whole disk", n, {{0x07, 2048, n - 2048}}, 400, 400.0f / float((n - 2048) * 512)},
        {"a small block takes 32 pixels off the room", n,
         {{0x07, 2048, 4096}, {0x07, 8192, n - 8192}}, 400, 368.0f / float((n - 8192) * 512)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SparseDisk disk(c.diskSectors);
        if (!c.parts.empty()) disk.SetTable(c.parts);
        clDiskRow row;
        row.SetDisk(&disk);
        EXPECT_FLOAT_EQ(GetRowScale(&row, c.room), c.expected);
    }
    // A missing row, a row without a disk and a disk of zero sectors each give a scale of 0, with
    // no division by zero.
    EXPECT_EQ(GetRowScale(nullptr, 400), 0.0f);
    clDiskRow empty;
    EXPECT_EQ(GetRowScale(&empty, 400), 0.0f);
    SparseDisk zero(0);
    empty.SetDisk(&zero);
    EXPECT_EQ(GetRowScale(&empty, 400), 0.0f);
}

TEST_F(DiskRowTest, BlocksThatDoNotFitGetEqualWidths) {
    // Twelve small partitions in an extended chain cannot all be 32 pixels wide in 200 pixels.
    SparseDisk disk(Sectors(10 * kGB));
    disk.SetTable({{0x07, 2048, 4096}, {0x07, 8192, 4096}, {0x07, 16384, 4096}, {0x07, 24576, Sectors(10 * kGB) - 24576}});
    source.SetDisk(&disk);
    ASSERT_EQ(source.Blocks.size(), 4u);
    source.SetRowLeft(100);
    LayoutRow(&source, 150, 1e-6f);  // 68 + 4 x 32 does not fit in 150
    EXPECT_EQ(source.RowWidth, 150);
    // 86 / 4 is cut to 21, so the blocks start at 166, 187, 208 and 229 and are 17 wide. The two
    // pixels left over stay empty, while RowWidth still reports the full 150.
    int each = (150 - 64) / 4;
    for (size_t i = 0; i < source.Blocks.size(); ++i) {
        EXPECT_EQ(source.Blocks[i]->Left, 100 + 64 + int(i) * each + 2);
        EXPECT_EQ(source.Blocks[i]->Width, each - 4);
    }
}

TEST_F(DiskRowTest, TextsAndFileSystemKinds) {
    SparseDisk disk(Sectors(8 * kGB));
    // Each partition has 2097152 sectors, exactly 1 GiB, and starts where the one before ends.
    disk.SetTable({{0x0C, 2048, 2097152}, {0x42, 2099200, 2097152}, {0x07, 4196352, 2097152}});
    disk.SetBootSector(2048, 82, "FAT32   ");
    disk.SetBootSector(4196352, 3, "NTFS    ");
    source.SetDisk(&disk);
    ASSERT_EQ(source.Blocks.size(), 4u);
    EXPECT_EQ(source.Blocks[0]->FsKind, fsFat32);
    // A caption has three lines: a label, the file system and the size. The empty parts keep their
    // line breaks, so the size is always on the third line.
    EXPECT_EQ(source.Blocks[0]->Caption, "\r\nFAT32\r\n1.00G");
    EXPECT_EQ(source.Blocks[1]->FsKind, kFsDynamic);
    EXPECT_EQ(source.Blocks[1]->Caption, "Dynamic\r\n\r\n1.00G");
    EXPECT_EQ(source.Blocks[2]->FsKind, fsNtfs);
    EXPECT_TRUE(source.Blocks[3]->IsFreeSpace());
    // Finding the text at position 0 tests how the caption starts; the size after it is left open.
    EXPECT_EQ(source.Blocks[3]->Caption.rfind("Unused\r\n\r\n", 0), 0u);
    // A dynamic partition keeps the clone from starting whatever the target offers.
    SparseDisk huge(Sectors(100 * kGB));
    target.SetDisk(&huge);
    // The dynamic partition makes the required size 0 even though the other two could be counted,
    // and a size of 0 refuses the clone.
    EXPECT_EQ(GetRequiredBytes(&source), 0);
    EXPECT_FALSE(IsCloneAllowed(&source, &target));
}

TEST_F(DiskRowTest, LinuxAndEncryptedVolumesAreShownByName) {
    // Volumes whose first sector says nothing (ext4, swap, LVM2) or names no FAT/NTFS volume
    // (BitLocker), on 512- and 4096-byte sectors.
    for (uint32_t ss : {512u, 4096u}) {
        // 2048 sectors or 256, so the volumes lie at the same byte positions for both sector
        // sizes.
        const uint64_t mib = 1048576 / ss;
        SparseDisk disk(600 * mib, ss);
        disk.SetTable({{0x83, mib, 100 * mib}, {0x82, 101 * mib, 100 * mib}, {0x8E, 201 * mib, 100 * mib},
                       {0x07, 301 * mib, 100 * mib}});
        const uint16_t extMagic = 0xEF53;
        // The magic number at byte 56 of the superblock is common to the ext family; the extents
        // flag at byte 96 is what marks ext4. The superblock starts 1024 bytes into the volume.
        const uint32_t extents = 0x40;
        disk.PutBytes(1 * 1048576 + 1024 + 56, &extMagic, 2);
        disk.PutBytes(1 * 1048576 + 1024 + 96, &extents, 4);
        // The swap mark fills the last 10 bytes of the first 4096-byte page, so its place doesn't
        // depend on the sector size.
        disk.PutBytes(101 * 1048576 + 4096 - 10, "SWAPSPACE2", 10);
        const uint64_t one = 1;
        disk.PutBytes(201 * 1048576 + 512, "LABELONE", 8);
        // The LVM2 label sits in the second 512-byte unit of the volume and holds its own sector
        // number, 1, at offset 8.
        disk.PutBytes(201 * 1048576 + 512 + 8, &one, 8);
        disk.PutBytes(201 * 1048576 + 512 + 24, "LVM2 001", 8);
        disk.SetBootSector(301 * mib, 3, "-FVE-FS-");
        source.SetDisk(nullptr);
        source.SetDisk(&disk);
        ASSERT_EQ(source.Blocks.size(), 5u) << ss;
        const char* names[] = {"ext4", "Linux swap", "LVM2", "BitLocker"};
        const FsKind kinds[] = {fsExt4, fsLinuxSwap, fsLvm2, fsBitLocker};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(source.Blocks[i]->FsKind, kinds[i]) << ss << " " << names[i];
            EXPECT_EQ(source.Blocks[i]->Caption, std::string("\r\n") + names[i] + "\r\n100.00M") << ss;
        }
        // This disk is destroyed at the end of the pass and the next one may get the same address.
        // A row that still held the pointer would take it for the same disk and read nothing.
        source.SetDisk(nullptr);
    }
}

TEST_F(DiskRowTest, UnreadablePartitionShowsNoFileSystem) {
    struct FailingDisk : SparseDisk {
        using SparseDisk::SparseDisk;
        bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) override {
            // Only reads that start at sector 0 work, so the table is found while the boot sector
            // fails. The NTFS mark written below is there to show that it isn't guessed from the
            // partition type either.
            return first == 0 && SparseDisk::ReadDiskSectors(first, buffer, count);
        }
    } disk(200000);
    disk.SetTable({{0x07, 2048, 100000}});
    disk.SetBootSector(2048, 3, "NTFS    ");
    source.SetDisk(&disk);
    ASSERT_FALSE(source.Blocks.empty());
    EXPECT_EQ(source.Blocks[0]->FsKind, fsNotFormatted);
}

TEST_F(DiskRowTest, ColoursFollowTheBlockState) {
    clPartitionBlock b;
    b.UpdateColors();
    EXPECT_EQ(b.FillColor, kBlockBlackColor);  // a new block is free space
    EXPECT_EQ(b.PenColor, kBlockWhiteColor);
    b.Region.RegionKind = kRegionPartition;
    b.UpdateColors();
    EXPECT_EQ(b.FillColor, kBlockFillColor);
    // Both flags are set together, and they win over the normal partition colours in fill and
    // outline.
    b.BadSectors = true;
    b.SizeMismatch = true;
    b.UpdateColors();
    EXPECT_EQ(b.FillColor, kBlockRedColor);
    EXPECT_EQ(b.PenColor, kBlockRedColor);
}

TEST_F(DiskRowTest, RereadKeepsBlocksOfUnchangedRegions) {
    SparseDisk disk(400000);
    disk.SetTable({{0x07, 2048, 100000}, {0x07, 102048, 100000}});
    source.SetDisk(&disk);
    ASSERT_EQ(source.Blocks.size(), 3u);
    // Copies the pointers, not the blocks: equal pointers later prove that the same objects were
    // kept along with their state.
    std::vector<clPartitionBlock*> before = source.Blocks;
    before[0]->BadSectors = true;  // as a clone leaves it
    RegionMap* regions = source.Regions;

    source.RereadPartitions();  // same table: nothing changes
    EXPECT_EQ(source.Blocks, before);
    EXPECT_EQ(source.Regions, regions);
    EXPECT_TRUE(source.Blocks[0]->BadSectors);

    // The second partition grows: the first block stays, the others are made anew.
    disk.SetTable({{0x07, 2048, 100000}, {0x07, 102048, 200000}});
    source.RereadPartitions();
    ASSERT_EQ(source.Blocks.size(), 3u);
    // The flag set above survives only because the block object itself is kept; a new block would
    // have lost the clone's result.
    EXPECT_EQ(source.Blocks[0], before[0]);
    EXPECT_TRUE(source.Blocks[0]->BadSectors);
    EXPECT_EQ(source.Blocks[1]->SectorCount(), 200000u);
    EXPECT_EQ(source.Blocks[2]->FirstSector(), 302048u);
}

TEST_F(DiskRowTest, RemovedDiskEmptiesTheRow) {
    SparseDisk disk(400000);
    disk.SetTable({{0x07, 2048, 100000}});
    source.SetDisk(&disk);
    ASSERT_FALSE(source.Blocks.empty());
    // The flag takes effect at the next reread, which then drops the disk, the map, the blocks and
    // the texts together.
    disk.Removed = true;
    source.RereadPartitions();
    EXPECT_EQ(source.GetDisk(), nullptr);
    EXPECT_TRUE(source.Blocks.empty());
    EXPECT_EQ(source.Regions, nullptr);
    EXPECT_TRUE(source.DiskNameText.empty());
}

TEST_F(DiskRowTest, SettingTheSameDiskReadsNothing) {
    SparseDisk disk(400000);
    disk.SetTable({{0x07, 2048, 100000}});
    source.SetDisk(&disk);
    int reads = disk.Reads;
    source.SetDisk(&disk);
    EXPECT_EQ(disk.Reads, reads);
}

TEST_F(DiskRowTest, StartNeedsTheTargetToHoldTheLastPartition) {
    // The source's last partition ends at sector 2048 + 100000; the target's capacity is
    // (sectors - 1) x 512.
    SparseDisk src(400000);
    src.SetTable({{0x07, 2048, 100000}});
    source.SetDisk(&src);
    const int64_t needed = int64_t(102048) * 512;
    EXPECT_EQ(GetRequiredBytes(&source), needed);
    struct Case {
        uint64_t targetSectors;
        bool allowed;
    };
    // With 102049 sectors the capacity is 102048 x 512, exactly what is needed. One sector less is
    // too small, and targets of one or zero sectors offer nothing.
    for (Case c : {Case{102049, true}, Case{102048, false}, Case{1, false}, Case{0, false}}) {
        SCOPED_TRACE(c.targetSectors);
        SparseDisk tgt(c.targetSectors);
        clDiskRow row;
        row.SetDisk(&tgt);
        EXPECT_EQ(IsCloneAllowed(&source, &row), c.allowed);
    }
    clDiskRow none;
    // No disk gives -1, while a disk without partitions gives 0; neither can be cloned.
    EXPECT_EQ(GetRequiredBytes(&none), -1);
    EXPECT_FALSE(IsCloneAllowed(&source, &none));
    SparseDisk blank(400000);  // no partition table
    clDiskRow blankRow;
    blankRow.SetDisk(&blank);
    EXPECT_EQ(GetRequiredBytes(&blankRow), 0);
    EXPECT_FALSE(IsCloneAllowed(&blankRow, &source));
}

TEST_F(DiskRowTest, PartitionsTooSmallToDrawCountForTheStart) {
    // A 40-sector partition behind the last drawn one, and a disk with only a 16-sector one:
    // neither is drawn, both are cloned, so the target must hold them.
    struct Case {
        std::vector<Part> table;
        int64_t needed;
    };
    // The ends are 102048 + 40 = 102088 and 2048 + 16 = 2064 sectors.
    const Case cases[] = {
        {{{0x07, 2048, 100000}, {0xDA, 102048, 40}}, int64_t(102088) * 512},
        {{{0xEF, 2048, 16}}, int64_t(2064) * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needed);
        SparseDisk src(400000);
        src.SetTable(c.table);
        clDiskRow row;
        row.SetDisk(&src);
        size_t drawn = 0;
        for (clPartitionBlock* b : row.Blocks) drawn += b->IsFreeSpace() ? 0 : 1;
        // Each table has exactly one partition that is too small to draw.
        EXPECT_EQ(drawn, c.table.size() - 1);
        EXPECT_EQ(GetRequiredBytes(&row), c.needed);
        for (bool holds : {true, false}) {
            // Capacity leaves out one sector, so a target that just fits needs one sector more
            // than the required size.
            SparseDisk tgt(uint64_t(c.needed / 512) + (holds ? 1 : 0));
            clDiskRow target;
            target.SetDisk(&tgt);
            EXPECT_EQ(IsCloneAllowed(&row, &target), holds);
        }
    }
}

TEST(DiskTitle, ByDiskPortAndBay) {
    SparseDisk system(1000), a(1000), b(1000), other(1000);
    clUsbReplikonDevice dock;
    ASSERT_TRUE(dock.AllocateSlots(kDockSlotCount));
    dock.Slots[0].SlotDisk = &a;
    dock.Slots[1].SlotDisk = &b;
    // Only the second slot has a bay letter, so only its disk gets a suffix such as -B.
    dock.Slots[1].Bay = 'B';
    struct Case {
        uint32_t port;
        const clDisk* disk;
        const char* title;
    };
    // The system disk is PC even though it is in no slot. An unknown port, a disk outside the dock
    // and a null disk give an empty title.
    const Case cases[] = {
        {kDockPortUsb, &b, "USB-B"},   {kDockPortUsb, &a, "USB"},     {kDockPortEsata, &b, "eSata-B"},
        {kDockPortScsi, &b, "SCSI-B"}, {kDockPortScsi, &a, "SCSI"},   {0, &b, ""},
        {kDockPortUsb, &other, ""},    {kDockPortUsb, &system, "PC"}, {kDockPortUsb, nullptr, ""},
    };
    for (const Case& c : cases) {
        dock.PortType = c.port;
        EXPECT_EQ(GetDiskTitle(c.disk, &system, &dock), c.title) << c.port;
    }
    EXPECT_EQ(GetDiskTitle(&a, &system, nullptr), "");
}

}  // namespace

// Disks past 2^32 sectors of 512 bytes show their true size, their partitions and the free space
// behind them, and count their true capacity for the Start rule.
TEST_F(DiskRowTest, DisksPastTwoToThe32SectorsShowTheirTrueSize) {
    constexpr uint64_t kTiB = 1ull << 40;
    struct Case {
        // 2 TiB + 512 bytes is 4294967297 sectors, which cut to 32 bits would be 1. With 4096-byte
        // sectors, 3 TiB still fits 32 bits as a sector count, but 20 TiB does not.
        uint64_t bytes;
        uint32_t sectorSize;
        const char* size;
        const char* unused;  // size of the free space behind a 1 TiB partition at 1 MiB
    } cases[] = {
        {3 * kTiB, 512, "3.00T", "2.00T"},
        {2 * kTiB + 512, 512, "2.00T", "1.00T"},
        {3 * kTiB, 4096, "3.00T", "2.00T"},
        {20 * kTiB, 4096, "20.00T", "19.00T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SparseDisk disk(c.bytes / c.sectorSize, c.sectorSize);
        const uint64_t mib = kMiB / c.sectorSize, tib = kTiB / c.sectorSize;
        // The partition runs from 1 MiB up to the 1 TiB mark, so its end, and with it the required
        // size, is exactly 1 TiB. Start and count fit the table's 32-bit fields for both sector
        // sizes.
        disk.SetTable({{0x07, mib, tib - mib}});
        disk.SetBootSector(mib, 3, "NTFS    ");
        clDiskRow row;
        row.SetDisk(&disk);
        EXPECT_EQ(row.SizeText, c.size);
        ASSERT_EQ(row.Blocks.size(), 2u);
        EXPECT_EQ(row.Blocks[0]->FsKind, fsNtfs);
        EXPECT_TRUE(row.Blocks[1]->IsFreeSpace());
        EXPECT_EQ(row.Blocks[1]->SectorCount(), c.bytes / c.sectorSize - tib);
        EXPECT_NE(row.Blocks[1]->Caption.find(c.unused), std::string::npos) << row.Blocks[1]->Caption;
        EXPECT_EQ(GetCapacityBytes(&row), int64_t(c.bytes - c.sectorSize));
        EXPECT_EQ(GetRequiredBytes(&row), int64_t(kTiB));
        row.SetDisk(nullptr);
    }
}
