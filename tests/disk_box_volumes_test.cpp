// Disk rows over a simulated machine: blocks find their mounted volumes, show letter, label and
// used space, and a volume whose length differs from its partition gets a red outline.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/disk_box.h"
#include "devices/disk.h"
#include "devices/drive.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/sim_fixture.h"
#include "tests/support/test_env.h"
#include "winsupport/os.h"

namespace {

constexpr uint32_t kSectors = 40960;  // 20 MiB

// The fixture writes a partitioned image, loads a machine text over it, installs the proxy as the
// hardware and builds a disk list and a drive list in one device tree. The tests then give the
// first disk to row_ and check the blocks it makes.
class DiskRowVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TestPath("KVEX_WORK");
        if (dir_.empty()) dir_ = ".";
        image_ = JoinPath(dir_, "disk_box_volumes.img");
        // Entries are type, first sector and length, laid end to end: 2048 + 16384 = 18432, 18432
        // + 16384 = 34816, and 34816 + 6144 = 40960, which is kSectors.
        simtest::MakeImage(image_, 512, kSectors, {{0x0C, 2048, 16384}, {0x07, 18432, 16384}, {0x07, 34816, 6144}});
        // FAT32 and NTFS boot sectors on the first two partitions; the third stays blank.
        PutBoot(2048, 82, "FAT32   ");
        PutBoot(18432, 3, "NTFS    ");
        std::string text = "machine windows=C:\\WINDOWS\n"
                           "disk d0 on=ata image=\"" + image_ + "\"\n"
                           "volume C on=d0:1 label=SYSTEM fs=FAT32 free=2097152\n"
                           "volume D on=d0:2 fs=NTFS free=1048576\n"
                           "volume E on=d0:3 label=BLANK fs=RAW\n";
        std::string error;
        ASSERT_TRUE(machine_.LoadText(text, dir_, &error)) << error;
        previous_ = hw::SetHardware(&proxy_);
        ResetOsState();
        disks_ = new clNtDiskList;
        drives_ = new clNtDriveList;
        tree_.AddList(disks_);
        tree_.AddList(drives_);
        tree_.EnumerateAll();
        // Runs after both lists are enumerated, because links between disks and drives need both
        // sides to be there.
        tree_.CrossLink();
        disk_ = disks_->FirstDisk();
        ASSERT_NE(disk_, nullptr);
        row_.Drives = drives_;
    }
    void TearDown() override {
        // The row refers to a disk and drives of the tree, so it lets go of them before the tree
        // is cleared. The earlier hardware comes back only after that.
        row_.SetDisk(nullptr);
        tree_.Clear();
        hw::SetHardware(previous_);
        ResetOsState();
        std::remove(image_.c_str());
    }
    // Overwrites one sector in place; "r+b" keeps the rest of the image. The text must end before
    // byte 510, where the signature goes: the FAT32 name takes bytes 82 to 89.
    void PutBoot(uint32_t sector, int offset, const char* text) {
        std::vector<uint8_t> s(512, 0);
        s[0] = 0xEB;
        std::memcpy(&s[offset], text, std::strlen(text));
        s[510] = 0x55;
        s[511] = 0xAA;
        std::FILE* f = std::fopen(image_.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, long(sector) * 512, SEEK_SET);
        std::fwrite(s.data(), 1, s.size(), f);
        std::fclose(f);
    }

    std::string dir_, image_;
    sim::Machine machine_;
    ProxyHardware proxy_{&machine_};
    hw::IHardware* previous_ = nullptr;
    clDeviceTree tree_;
    clNtDiskList* disks_ = nullptr;
    clNtDriveList* drives_ = nullptr;
    clDisk* disk_ = nullptr;
    clDiskRow row_;
};

TEST_F(DiskRowVolumes, BlocksNameLetterLabelFileSystemAndUsedSpace) {
    row_.SetDisk(disk_);
    ASSERT_EQ(row_.Blocks.size(), 3u);
    for (clPartitionBlock* b : row_.Blocks) {
        ASSERT_NE(b->Volume, nullptr) << b->FirstSector();
        EXPECT_FALSE(b->SizeMismatch);
        EXPECT_EQ(b->PenColor, kBlockWhiteColor);
    }
    EXPECT_EQ(row_.Blocks[0]->Volume->Letter, 'C');
    // 8 MiB partitions; 2 MiB and 1 MiB free.
    EXPECT_EQ(row_.Blocks[0]->Caption, "SYSTEM (C:)\r\nFAT32\r\n6.00M / 8.00M");
    // The machine text gives D no label, so the caption starts with the letter. Used space is 8
    // MiB less the 1 MiB free.
    EXPECT_EQ(row_.Blocks[1]->Caption, "(D:)\r\nNTFS\r\n7.00M / 8.00M");
    // 6144 sectors of 512 bytes are 3 MiB. A RAW volume shows just its size, and the label BLANK
    // is left out.
    EXPECT_EQ(row_.Blocks[2]->Caption, "(E:)\r\nnot formatted\r\n3.00M");
    EXPECT_EQ(machine_.OpenHandleCount(), 0u) << "the row closes what it opened";
}

TEST_F(DiskRowVolumes, VolumeLongerThanItsPartitionHasARedOutline) {
    // The table now says the second partition is shorter than the volume mounted on it.
    std::vector<uint8_t> mbr(512);
    ASSERT_TRUE(disk_->ReadDiskSectors(0, mbr.data(), 1));
    uint32_t shorter = 16000;
    // Byte 446 starts the partition table, 16 skips the first entry and 12 reaches the sector
    // count of the second. It drops from 16384 to 16000.
    std::memcpy(&mbr[446 + 16 + 12], &shorter, 4);
    ASSERT_TRUE(disk_->WriteDiskSectors(0, mbr.data(), 1));
    disk_->Close();

    row_.SetDisk(disk_);
    ASSERT_GE(row_.Blocks.size(), 2u);
    EXPECT_FALSE(row_.Blocks[0]->SizeMismatch);
    EXPECT_EQ(row_.Blocks[0]->PenColor, kBlockWhiteColor);
    clPartitionBlock* second = row_.Blocks[1];
    EXPECT_EQ(second->SectorCount(), shorter);
    ASSERT_NE(second->Volume, nullptr);
    EXPECT_TRUE(second->SizeMismatch);
    EXPECT_EQ(second->PenColor, kBlockRedColor);
    // The mismatch changes the outline alone; the fill stays the normal one.
    EXPECT_EQ(second->FillColor, kBlockFillColor);
}

}  // namespace
