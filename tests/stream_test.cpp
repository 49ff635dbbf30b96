/*
 * Checks the reader and writer used to copy a partition, which take sector numbers relative to the
 * partition, add its start and refuse ranges that leave it. Most tests run on an in-memory disk
 * that logs transfers and can be told to fail. SetSource or SetTarget comes first; the layout
 * fields then come from the boot sector through Open and LoadFat32Layout, or are set by hand. The
 * engine's sleep is replaced by a counter, so waiting loops finish at once and can be measured.
 */
#include "clone/drive_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "clone/engine_hooks.h"
#include "devices/disk.h"
#include "tests/support/mem_storage.h"

namespace {

int g_sleeps = 0;
void CountSleep(uint32_t) { ++g_sleeps; }

// Stands in for the partition entry that the reader informs about bad sectors.
struct Flag : clBadSectorReceiver {
    int Marks = 0;
    void MarkBadSectors() override { ++Marks; }
};

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sleeps = 0;
        SetEngineSleep(&CountSleep);
    }
    void TearDown() override { SetEngineSleep(nullptr); }
};

TEST_F(StreamTest, OpenReadsTheBootSectorAndItsKind) {
    clMemStorage disk(400);
    auto boot = MakeBootSector();
    std::memcpy(&boot[3], "EXFAT   ", 8);
    std::memcpy(disk.SectorData(100), boot.data(), 512);
    clCloneDiskDriveRead r;
    // Sector size and count are known from here on; Open is needed only for the boot sector and
    // the file system kind.
    r.SetSource(&disk, 100, 200);
    EXPECT_EQ(r.Layout.BytesPerSector, 512u);
    EXPECT_EQ(r.Layout.TotalSectors, 200u);
    ASSERT_TRUE(r.Open());
    EXPECT_EQ(r.FsKind, fsExFat);
    EXPECT_EQ(0, std::memcmp(r.BootSector, boot.data(), 512));
    // The second Open has to read the device again and fail, not succeed on the boot sector it
    // already holds.
    disk.FailAllReads = true;
    EXPECT_FALSE(r.Open());
}

TEST_F(StreamTest, DataReadBoundIsTheLastSector) {
    clMemStorage disk(400);
    disk.FillPattern(0, 400, 1);
    clCloneDiskDriveRead r;
    r.SetSource(&disk, 100, 200);
    r.Layout.DataSector = 10;
    std::vector<uint8_t> buf(512 * 4);
    // 186 plus DataSector 10 is 196, and four sectors end exactly at 200, the partition's size.
    // Starting at 187 would need sector 200 and is refused.
    ASSERT_TRUE(r.ReadDataSectors(186, buf.data(), 4));  // sectors 196..199 of the partition
    EXPECT_EQ(0, std::memcmp(buf.data(), disk.SectorData(296), 2048));
    size_t before = disk.Log.size();
    EXPECT_FALSE(r.ReadDataSectors(187, buf.data(), 4));
    EXPECT_FALSE(r.ReadVolumeSectors(197, buf.data(), 4));
    // Adding DataSector 10 wraps around to 4 in 64 bits, which would look like a valid sector if
    // only the sum were checked.
    EXPECT_FALSE(r.ReadDataSectors(~0ull - 5, buf.data(), 4));
    EXPECT_EQ(disk.Log.size(), before) << "no device access past the partition";
}

TEST_F(StreamTest, BadSectorsComeBackAsZerosAndFlagThePartition) {
    clMemStorage disk(400);
    disk.FillPattern(0, 400, 2);
    disk.BadSectors = {105, 107};
    Flag flag;
    clCloneDiskDriveRead r;
    r.SetSource(&disk, 100, 200);
    r.SourceEntry = &flag;
    // Filled with 0xEE so that the zeros for the bad sectors must come from the reader.
    std::vector<uint8_t> buf(512 * 8, 0xEE);
    ASSERT_TRUE(r.ReadDataSectors(4, buf.data(), 8));  // sectors 104..111
    for (int i = 0; i < 8; ++i) {
        uint64_t s = 104 + i;
        if (s == 105 || s == 107) {
            EXPECT_EQ(std::vector<uint8_t>(buf.begin() + i * 512, buf.begin() + (i + 1) * 512),
                      std::vector<uint8_t>(512, 0)) << s;
        } else {
            EXPECT_EQ(0, std::memcmp(&buf[i * 512], disk.SectorData(s), 512)) << s;
        }
    }
    EXPECT_TRUE(r.BadSectors);
    // Two bad sectors in one read mark the entry once.
    EXPECT_EQ(flag.Marks, 1);
    // Later good reads leave the flag set.
    ASSERT_TRUE(r.ReadDataSectors(50, buf.data(), 2));
    EXPECT_TRUE(r.BadSectors);
}

// Zeros in place of data are acceptable for a damaged area but not for a lost disk. When no read
// succeeds, the call fails and nothing is marked as bad.
TEST_F(StreamTest, VanishedSourceFailsInsteadOfReadingZeros) {
    clMemStorage disk(400);
    Flag flag;
    clCloneDiskDriveRead r;
    r.SetSource(&disk, 100, 200);
    r.SourceEntry = &flag;
    disk.FailAllReads = true;
    std::vector<uint8_t> buf(512 * 8);
    EXPECT_FALSE(r.ReadDataSectors(0, buf.data(), 8));
    EXPECT_FALSE(r.BadSectors);
    EXPECT_EQ(flag.Marks, 0);
    // A whole unreadable piece of a disk that still answers is a bad area, not a lost disk.
    disk.FailAllReads = false;
    // Disk sectors 120 to 127 are partition sectors 20 to 27, exactly the range read below, so no
    // sector of that read succeeds although the rest of the disk does.
    for (uint64_t s = 120; s < 128; ++s) disk.BadSectors.insert(s);
    EXPECT_TRUE(r.ReadDataSectors(20, buf.data(), 8));
    EXPECT_TRUE(r.BadSectors);
}

// Builds a FAT32 boot sector with 512-byte sectors, one sector per cluster, 4 reserved sectors and
// two FATs of 2 sectors each. The first FAT thus starts at partition sector 4. Byte 65 holds the
// dirty flag.
std::vector<uint8_t> Fat32Boot(uint8_t dirty) {
    auto b = MakeBootSector();
    StoreLe16(&b[11], 512);
    b[13] = 1;
    StoreLe16(&b[14], 4);
    b[16] = 2;
    StoreLe32(&b[36], 2);
    std::memcpy(&b[82], "FAT32   ", 8);
    b[65] = dirty;
    return b;
}

TEST_F(StreamTest, FatReadWaitsForACleanVolume) {
    // A volume that stays dirty costs 100 waits, after which the FAT is read anyway. A clean
    // volume, or waiting switched off, costs none.
    struct Case { bool wait; uint8_t dirty; int sleeps; } cases[] = {{true, 1, 100}, {true, 0, 0}, {false, 1, 0}};
    for (const Case& c : cases) {
        g_sleeps = 0;
        clMemStorage disk(100);
        auto boot = Fat32Boot(c.dirty);
        std::memcpy(disk.SectorData(10), boot.data(), 512);
        // The FAT on disk: partition start 10 plus 4 reserved sectors, 2 sectors long.
        disk.FillPattern(14, 2, 3);
        clCloneDiskDriveRead r;
        r.SetSource(&disk, 10, 80);
        r.WaitForCleanFat = c.wait;
        ASSERT_TRUE(r.Open());
        ASSERT_TRUE(LoadFat32Layout(r.BootSector, r.Layout));
        std::vector<uint8_t> fat(1024);
        ASSERT_TRUE(r.ReadFat(fat.data()));
        EXPECT_EQ(0, std::memcmp(fat.data(), disk.SectorData(14), 1024));
        EXPECT_EQ(g_sleeps, c.sleeps);
        // The disk is closed once per wait.
        if (c.wait && c.dirty) EXPECT_EQ(disk.Closes, 100);
    }
}

struct CleanAfter {
    int Reads = 0;
};
void ClearDirtyAfterThreeReads(clMemStorage* disk, void* context) {
    auto* c = static_cast<CleanAfter*>(context);
    // Runs before the transfer, so the fourth read already returns the cleared flag: three dirty
    // reads, three sleeps.
    if (++c->Reads == 4) disk->SectorData(10)[65] = 0;
}

TEST_F(StreamTest, FatReadStopsWaitingWhenTheFlagClears) {
    clMemStorage disk(100);
    auto boot = Fat32Boot(1);
    std::memcpy(disk.SectorData(10), boot.data(), 512);
    clCloneDiskDriveRead r;
    r.SetSource(&disk, 10, 80);
    ASSERT_TRUE(r.Open());
    ASSERT_TRUE(LoadFat32Layout(r.BootSector, r.Layout));
    CleanAfter state;
    // Hooked in after Open, so that the boot sector read there is not counted. WaitForCleanFat is
    // left at its default here, and the reader waits.
    disk.BeforeTransfer = &ClearDirtyAfterThreeReads;
    disk.BeforeTransferContext = &state;
    std::vector<uint8_t> fat(1024);
    ASSERT_TRUE(r.ReadFat(fat.data()));
    EXPECT_EQ(g_sleeps, 3);
}

// A layout size of zero means the area is not known, and reading it fails. With 200 reserved
// sectors the call must refuse before reading, since the buffer holds only 8.
TEST_F(StreamTest, LayoutReadsNeedTheirFields) {
    clMemStorage disk(100);
    clCloneDiskDriveRead r;
    r.SetSource(&disk, 0, 100);
    std::vector<uint8_t> buf(512 * 8);
    EXPECT_FALSE(r.ReadFat(buf.data()));
    EXPECT_FALSE(r.ReadRootDir(buf.data()));
    EXPECT_FALSE(r.ReadReserved(buf.data()));
    r.Layout.ReservedSectors = 2;
    EXPECT_TRUE(r.ReadReserved(buf.data()));
    r.Layout.ReservedSectors = 200;
    EXPECT_FALSE(r.ReadReserved(buf.data())) << "a reserved area beyond the partition";
}

TEST_F(StreamTest, ClusterWriteNeverTouchesSectorZero) {
    clMemStorage disk(200);
    disk.Fill(0, 200, 0x11);
    clFixedDiskDriveWrite w;
    w.SetTarget(&disk, 50, 100);
    EXPECT_EQ(w.DiskHeads, 255u);
    // Clusters are 4 sectors, and the last argument counts sectors. The write at cluster 0 covers
    // sectors 0 to 7 but leaves out sector 0, so disk sectors 51 to 57 go out as one write of 7.
    w.Layout.ClusterBytes = 2048;  // data from sector 0, first cluster 0
    std::vector<uint8_t> buf(512 * 8, 0xAB);
    ASSERT_TRUE(w.WriteClusters(0, buf.data(), 8));
    EXPECT_EQ(disk.SectorData(50)[0], 0x11);
    EXPECT_EQ(disk.SectorData(51)[0], 0xAB);
    EXPECT_EQ(disk.SectorData(57)[0], 0xAB);
    EXPECT_EQ(disk.SectorData(58)[0], 0x11);
    ASSERT_EQ(disk.WriteCount(), 1u);
    EXPECT_EQ(disk.Log.back().First, 51u);
    EXPECT_EQ(disk.Log.back().Count, 7u);
    // Cluster 24 starts at sector 96: eight sectors would end at 104, four end exactly at 100.
    EXPECT_FALSE(w.WriteClusters(24, buf.data(), 8)) << "past the partition";
    EXPECT_TRUE(w.WriteClusters(24, buf.data(), 4));
    EXPECT_TRUE(disk.WritesInside({{51, 99}}));
}

TEST_F(StreamTest, EveryTargetWriteStaysInsideThePartition) {
    clMemStorage disk(300);
    clFixedDiskDriveWrite w;
    w.SetTarget(&disk, 100, 100);
    w.Layout.BytesPerSector = 512;
    w.Layout.FatBytes = 512 * 30;
    w.Layout.Fat1Sector = 10;
    w.Layout.Fat2Sector = 80;  // the second FAT would end at 110
    w.Layout.RootDirBytes = 512 * 4;
    // Four sectors from 98 would end at 102, two past the partition.
    w.Layout.RootDirSector = 98;
    std::vector<uint8_t> buf(512 * 40);
    EXPECT_FALSE(w.WriteFats(buf.data()));
    EXPECT_FALSE(w.WriteRootDir(buf.data()));
    EXPECT_FALSE(w.WriteVolumeSectors(99, buf.data(), 2));
    // The buffer holds 40 sectors, so the refusal must come before any data is taken from it.
    EXPECT_FALSE(w.WriteBootSectors(buf.data(), 101));
    EXPECT_TRUE(w.WriteVolumeSectors(99, buf.data(), 1));
    // Checks the log as a whole, so a refused call that wrote a part first would still be caught
    // if that part lay outside.
    EXPECT_TRUE(disk.WritesInside({{100, 100}}));
}

TEST_F(StreamTest, FatsTestWriteAndRootDir) {
    clMemStorage disk(300);
    disk.Fill(0, 300, 0x22);
    clFixedDiskDriveWrite w;
    w.SetTarget(&disk, 100, 100);
    w.Layout.FatBytes = 1024;
    w.Layout.Fat1Sector = 4;
    w.Layout.RootDirBytes = 512;
    w.Layout.RootDirSector = 8;
    std::vector<uint8_t> fat(1024, 0xF8);
    ASSERT_TRUE(w.WriteFats(fat.data()));
    EXPECT_EQ(disk.WriteCount(), 1u) << "one FAT copy when Fat2Sector is 0";
    // Now both copies are written, which brings the count from 1 to 3. The second covers disk
    // sectors 106 and 107, and its last byte is checked.
    w.Layout.Fat2Sector = 6;
    ASSERT_TRUE(w.WriteFats(fat.data()));
    EXPECT_EQ(disk.WriteCount(), 3u);
    EXPECT_EQ(disk.SectorData(107)[511], 0xF8);
    ASSERT_TRUE(w.WriteRootDir(fat.data()));
    EXPECT_EQ(disk.SectorData(108)[0], 0xF8);
    // The test write puts zeros on the partition's first sector, so what was there is lost.
    ASSERT_TRUE(w.TestWrite());
    EXPECT_EQ(disk.Bytes(100, 1), std::vector<uint8_t>(512, 0));
    disk.FailAllWrites = true;
    EXPECT_FALSE(w.TestWrite());
}

// Records positions only; stands for a disk far larger than memory.
struct HugeDisk : clStorage {
    uint32_t GetSectorSize() override { return 512; }
    // 2^40 sectors of 512 bytes are 512 TiB.
    uint64_t GetSectorCount() override { return 1ull << 40; }
    bool WriteSectors(uint64_t first, const void*, uint32_t count) override {
        Firsts.push_back(first);
        return true;
    }
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override {
        Firsts.push_back(first);
        std::memset(buffer, 0, size_t(count) * 512);
        return true;
    }
    // Reads and writes share this list in call order.
    std::vector<uint64_t> Firsts;
};

TEST_F(StreamTest, PartitionsBeyondTwoTerabytesUseTheFullStart) {
    HugeDisk disk;
    // Cut to 32 bits, this start would become 2048, and the transfers would land near the
    // beginning of the disk.
    const uint64_t start = (1ull << 32) + 2048;
    clFixedDiskDriveWrite w;
    w.SetTarget(&disk, start, 1000);
    EXPECT_EQ(w.PartitionStart, start);
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(w.WriteVolumeSectors(5, buf.data(), 1));
    clCloneDiskDriveRead r;
    r.SetSource(&disk, start, 1000);
    ASSERT_TRUE(r.ReadVolumeSectors(7, buf.data(), 1));
    ASSERT_EQ(disk.Firsts.size(), 2u);
    EXPECT_EQ(disk.Firsts[0], start + 5);
    EXPECT_EQ(disk.Firsts[1], start + 7);
}

struct GeometryDisk : clDisk {
    // Fills both values even when it reports failure, so the test shows that the return value
    // decides.
    bool GetGeometry(uint32_t* heads, uint32_t* sectorsPerTrack) override {
        *heads = 16;
        *sectorsPerTrack = 63;
        return Known;
    }
    uint32_t QuerySectorSize() override { return 512; }
    bool Known = true;
};

TEST_F(StreamTest, TargetHeadsComeFromTheGeometry) {
    GeometryDisk disk;
    clFixedDiskDriveWrite w;
    w.SetTarget(&disk, 0, 10);
    EXPECT_EQ(w.DiskHeads, 16u);
    disk.Known = false;
    // The second SetTarget must replace the 16 heads of the first with the default, not keep them.
    w.SetTarget(&disk, 0, 10);
    EXPECT_EQ(w.DiskHeads, 255u) << "a geometry that cannot be read";
}

// The return value is the length of the prefix written to PathBuffer: 3 characters with a drive
// letter, 1 for the lone backslash without.
TEST_F(StreamTest, PathPrefix) {
    clCloneDiskDriveRead withLetter;
    withLetter.DriveLetter = 'D';
    EXPECT_EQ(MakePathPrefix(&withLetter), 3);
    EXPECT_EQ(std::wstring(withLetter.PathBuffer), L"D:\\");
    clCloneDiskDriveRead without;
    EXPECT_EQ(MakePathPrefix(&without), 1);
    EXPECT_EQ(std::wstring(without.PathBuffer), L"\\");
}

}  // namespace
