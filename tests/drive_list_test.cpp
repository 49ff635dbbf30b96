// Drives and their binding to disks against the simulated machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/disk.h"
#include "devices/drive.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/support/test_env.h"
#include "winsupport/os.h"

namespace {

// Writes a disk image whose first sector is an MBR with one partition that starts at sector 2048
// and runs to the end of the disk. The partition's first sector begins with the text VOLUME-START,
// which the sector-read test looks for. The sector count must be above 2048, because the partition
// length is found by subtracting: 20480 - 2048 = 18432.
void MakeImage(const std::string& path, uint32_t sectors) {
    std::vector<uint8_t> first(512, 0);
    // The first of the MBR's partition entries sits at byte 446. Within it, byte 4 is the type,
    // bytes 8 to 11 the start sector and bytes 12 to 15 the sector count.
    uint8_t* e = first.data() + 446;
    e[4] = 0x07;
    uint32_t start = 2048, count = sectors - 2048;
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &count, 4);
    first[510] = 0x55;
    first[511] = 0xAA;
    std::vector<uint8_t> marker(512, 0);
    std::memcpy(marker.data(), "VOLUME-START", 12);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(first.data()), 512);
    f.seekp(std::streamoff(2048) * 512);
    f.write(reinterpret_cast<const char*>(marker.data()), 512);
    // One byte written at the very end gives the file its full length, 20480 * 512 = 10485760
    // bytes here, without writing the gap.
    f.seekp(std::streamoff(sectors) * 512 - 1);
    f.put(0);
}

class DriveTest : public ::testing::Test {
protected:
    // Builds three identical disks. Volume C lies on the first alone, while S spans the partitions
    // of the second and third, so the tests have one plain and one spanned volume to compare.
    void SetUp() override {
        std::string dir = TestPath("KVEX_WORK");
        if (dir.empty()) dir = ".";
        std::string text = "machine windows=C:\\WINDOWS\n";
        for (int i = 0; i < 3; ++i) {
            images_.push_back(JoinPath(dir, "drive_list_" + std::to_string(i) + ".img"));
            MakeImage(images_.back(), 20480);
            text += "disk d" + std::to_string(i) + " on=ata image=" + images_.back() + "\n";
        }
        text += "volume C on=d0:1\nvolume S on=d1:1,d2:1\n";
        std::string error;
        ASSERT_TRUE(machine_.LoadText(text, dir, &error)) << error;
        // The proxy goes in before the lists are created, so that what they ask of the hardware
        // reaches the simulated machine. The former hardware is kept for TearDown.
        previous_ = hw::SetHardware(&proxy_);
        ResetOsState();
        disks_ = new clNtDiskList;
        drives_ = new clNtDriveList;
        tree_.AddList(disks_);
        tree_.AddList(drives_);
    }
    // The tree is cleared while the proxy is still installed, so any hardware call made during the
    // clearing still goes to the machine the devices came from. The image files are deleted last.
    void TearDown() override {
        tree_.Clear();
        hw::SetHardware(previous_);
        ResetOsState();
        for (const std::string& i : images_) std::remove(i.c_str());
    }
    // Gives the disk at a zero-based position in the list, or null when the list is shorter.
    // Removed entries are not skipped.
    clDisk* Disk(int n) {
        clKvexObject* o = disks_->First;
        while (o && n--) o = o->Next;
        return static_cast<clDisk*>(o);
    }

    sim::Machine machine_;
    ProxyHardware proxy_{&machine_};
    hw::IHardware* previous_ = nullptr;
    clDeviceTree tree_;
    clNtDiskList* disks_ = nullptr;
    clNtDriveList* drives_ = nullptr;
    std::vector<std::string> images_;
};

}  // namespace

TEST_F(DriveTest, LettersVolumesAndDisksAreBound) {
    tree_.EnumerateAll();
    ASSERT_EQ(Count(disks_), 3);
    ASSERT_EQ(Count(drives_), 2);
    // The lower-case letter is deliberate: the lookup must find C whichever case is asked for.
    clNtDrive* c = static_cast<clNtDrive*>(drives_->FindDrive('c'));
    clNtDrive* s = static_cast<clNtDrive*>(drives_->FindDrive('S'));
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(drives_->SystemDrive, c);
    EXPECT_EQ(c->DriveType, hw::kDriveFixed);
    EXPECT_TRUE(c->Ready);
    // The volume interface names the drive, so device-change messages can find it.
    EXPECT_NE(c->DevNode, 0u);
    ASSERT_NE(c->Path, nullptr);
    EXPECT_EQ(drives_->FindByPath(c->Path), c);

    tree_.CrossLink();
    EXPECT_EQ(c->Disk, Disk(0));
    EXPECT_EQ(c->GetDisk(), Disk(0));
    // Disk number, start and length repeat what SetUp and MakeImage laid out: the first disk,
    // sector 2048 and 18432 sectors.
    EXPECT_EQ(c->GetDiskNumber(), 0);
    EXPECT_EQ(c->GetStartSector(), 2048u);
    EXPECT_EQ(c->GetPartitionSectors(), 20480u - 2048);
    EXPECT_EQ(c->GetSectorSize(), 512u);

    // A second enumeration changes nothing.
    drives_->ListChanged = false;
    disks_->ListChanged = false;
    tree_.EnumerateAll();
    EXPECT_EQ(Count(drives_), 2);
    EXPECT_FALSE(drives_->ListChanged);
    // The same pointer must come back: enumerating again keeps the existing object, so pointers
    // held elsewhere stay valid.
    EXPECT_EQ(drives_->FindDrive('C'), c);
}

// The lookup takes a disk number and a start sector. Sector 63 fails because no volume starts
// there; disks 1 and 2 fail although S does have extents at 2048, since neither extent is the
// whole volume.
TEST_F(DriveTest, FindDriveByExtentSkipsSpannedVolumes) {
    tree_.EnumerateAll();
    uint64_t sectors = 0;
    EXPECT_EQ(drives_->FindDriveByExtent(0, 2048, &sectors), drives_->FindDrive('C'));
    EXPECT_EQ(sectors, 20480u - 2048);
    EXPECT_EQ(drives_->FindDriveByExtent(0, 63, &sectors), nullptr);
    EXPECT_EQ(drives_->FindDriveByExtent(1, 2048, &sectors), nullptr);
    EXPECT_EQ(drives_->FindDriveByExtent(2, 2048, &sectors), nullptr);
}

TEST_F(DriveTest, SpannedVolumeLengthIsTheSumOfItsExtents) {
    // Makes the partition query fail, so the length has to come from the volume's extents. A hook
    // that returns false leaves the call to the machine; one that returns true has answered it,
    // with the outcome in result.
    proxy_.onIoControl = [](hw::Handle, uint32_t code, const void*, uint32_t, void*, uint32_t, uint32_t*, bool* result) {
        if (code != hw::kIoctlDiskGetPartitionInfo) return false;
        hw::Hardware().SetLastError(hw::kErrorInvalidFunction);
        *result = false;
        return true;
    };
    tree_.EnumerateAll();
    clNtDrive* s = static_cast<clNtDrive*>(drives_->FindDrive('S'));
    ASSERT_NE(s, nullptr);
    // Two extents of 18432 sectors each give 36864.
    EXPECT_EQ(s->GetPartitionSectors(), 2u * (20480 - 2048));
    EXPECT_EQ(s->GetStartSector(), 2048u);
    EXPECT_TRUE(s->Spanned);
    clNtDrive* c = static_cast<clNtDrive*>(drives_->FindDrive('C'));
    EXPECT_EQ(c->GetPartitionSectors(), 20480u - 2048);
    EXPECT_FALSE(c->Spanned);
}

TEST_F(DriveTest, SectorsAreRelativeToTheVolume) {
    tree_.EnumerateAll();
    tree_.CrossLink();
    clDrive* c = drives_->FindDrive('C');
    std::vector<uint8_t> b(512);
    // Sector 0 of the volume is sector 2048 of the disk, where MakeImage put the marker. A read
    // that forgot the partition offset would return the MBR instead.
    ASSERT_TRUE(c->ReadSectors(0, b.data(), 1));
    EXPECT_EQ(std::memcmp(b.data(), "VOLUME-START", 12), 0);
    // The volume has only 18432 sectors, so 20480 lies past its end.
    EXPECT_FALSE(c->ReadSectors(20480, b.data(), 1));
}

TEST_F(DriveTest, DiskThatGoesAwayTakesItsDriveAlong) {
    tree_.EnumerateAll();
    tree_.CrossLink();
    clDrive* c = drives_->FindDrive('C');
    ASSERT_EQ(c->Disk, Disk(0));
    Disk(0)->SetRemoved(true);
    // CrossLink does no work while no list is marked as changed, so the flag is set here to make
    // the second pass notice the removed disk.
    disks_->ListChanged = true;
    tree_.CrossLink();
    EXPECT_TRUE(c->Removed);
    EXPECT_EQ(c->Disk, nullptr);
    EXPECT_TRUE(drives_->ListChanged);
}

TEST_F(DriveTest, MaskFormsAndFloppyLetters) {
    tree_.EnumerateAll();
    // In the mask bit 0 stands for A, so S is bit 18, or 0x40000.
    drives_->MarkDrivesRemoved(1u << ('S' - 'A'));
    EXPECT_EQ(drives_->FindDrive('S'), nullptr);
    EXPECT_NE(drives_->FindDrive('C'), nullptr);
    drives_->MarkDriveRemoved('C');
    // Removing the system drive must also clear the list's pointer to it.
    EXPECT_EQ(drives_->SystemDrive, nullptr);
    // This drive stands alone, in no list, so its answers can come only from its letter and its
    // own state.
    clNtDrive a;
    a.Letter = 'A';
    a.SetRemoved(false);
    int opened = 0;
    proxy_.onOpen = [&](const std::string&, hw::Handle*) {
        ++opened;
        return false;
    };
    EXPECT_EQ(a.GetDiskNumber(), -1);
    // A floppy letter reports 2880 sectors, 1.44 MB at 512 bytes each, and no disk number. Both
    // answers come without opening the device, which the counter proves.
    EXPECT_EQ(a.GetPartitionSectors(), 2880u);
    EXPECT_EQ(opened, 0);
}

TEST_F(DriveTest, DriveTypeChangeReplacesTheDrive) {
    tree_.EnumerateAll();
    clDrive* oldS = drives_->FindDrive('S');
    ASSERT_NE(oldS, nullptr);
    int letterOpens = 0;
    // Only the root of S reports a new type; the other drives keep the machine's answer.
    proxy_.onDriveType = [](const std::string& root, uint32_t* type) {
        if (root != "S:\\") return false;
        *type = hw::kDriveRemovable;
        return true;
    };
    proxy_.onOpen = [&](const std::string& path, hw::Handle*) {
        if (path == "\\\\.\\S:") ++letterOpens;
        return false;
    };
    drives_->ListChanged = false;
    tree_.EnumerateAll();
    // The old object is still readable after the enumeration: it is marked removed, not freed.
    // That also makes the pointer comparison below meaningful, since the new drive cannot reuse
    // its address.
    EXPECT_TRUE(oldS->Removed);
    clDrive* newS = drives_->FindDrive('S');
    ASSERT_NE(newS, nullptr);
    EXPECT_NE(newS, oldS);
    EXPECT_EQ(newS->DriveType, hw::kDriveRemovable);
    EXPECT_TRUE(drives_->ListChanged);
    EXPECT_EQ(letterOpens, 0);  // a removable drive is not opened by its identification
}

// Each probe counts how often it is offered another device and accepts every offer. The counter
// therefore shows whether CrossLink did any matching at all.
TEST(DeviceTree, CrossLinkAsksNothingWithoutAChange) {
    struct Probe : clDevice {
        int* asked;
        bool Attach(clDevice*) override {
            ++*asked;
            return true;
        }
    };
    struct ProbeList : clDeviceList {
        int* asked;
        clKvexObject* CreateItem() override {
            Probe* p = new Probe;
            p->asked = asked;
            return p;
        }
    };
    int asked = 0;
    clDeviceTree tree;
    ProbeList* a = new ProbeList;
    ProbeList* b = new ProbeList;
    // The counter must be set before AddDevice, because CreateItem copies the pointer into each
    // new probe.
    a->asked = b->asked = &asked;
    a->ListKind = 1;
    b->ListKind = 2;
    tree.AddList(a);
    tree.AddList(b);
    a->AddDevice();
    b->AddDevice();
    // Clears the flags after the devices are added, so the first CrossLink starts with nothing
    // changed.
    a->ListChanged = b->ListChanged = false;
    tree.CrossLink();
    EXPECT_EQ(asked, 0);
    a->ListChanged = true;
    tree.CrossLink();
    EXPECT_EQ(asked, 2);  // each list offered its device to the other
    // Only the first list was marked, yet the second is now changed too, because its device
    // accepted an attachment.
    EXPECT_TRUE(b->ListChanged);
    EXPECT_EQ(tree.FindList(2), b);
    EXPECT_EQ(tree.FirstOfKind(1), a->First);
    tree.MarkAllRemovedAll();
    EXPECT_TRUE(static_cast<clDevice*>(a->First)->Removed);
}
