// GPT disks in the disk layer and the disk rows: a disk made by sgdisk shows its partitions like
// primary partitions, named by their GPT names or by their well-known types in the current
// language; a damaged primary table is read from the backup and said so; the region map of a GPT.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/disk_box.h"
#include "app/page_clone.h"
#include "app/plan_view.h"
#include "clone/partition_layout.h"
#include "common/msg_list.h"
#include "devices/disk.h"
#include "platform/hw/gpt.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/lang_support.h"
#include "tests/support/test_env.h"
#include "winsupport/os.h"

namespace {

constexpr uint64_t kSectors = 40960;  // 20 MiB of 512 bytes

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Opens the image for update, so the other sectors stay as they are. The position is sector *
// size, which is why the size must be the disk's own sector size.
void ZeroSector(const std::string& image, uint64_t sector, uint32_t size) {
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> zero(size, 0);
    std::fseek(f, long(sector * size), SEEK_SET);
    std::fwrite(zero.data(), 1, zero.size(), f);
    std::fclose(f);
}

// Shares one image, one simulated machine and one disk row among the tests. A test picks the
// language and writes the image first and calls Show afterwards, because Show opens the disk and
// the row builds its names when it gets the disk.
class GptDiskRows : public ::testing::Test {
protected:
    // Remembers the message table source in use so that TearDown can put it back; other tests in
    // the same program depend on it. Without a work directory the image goes to the current one.
    void SetUp() override {
        dir_ = TestPath("KVEX_WORK");
        if (dir_.empty()) dir_ = ".";
        image_ = JoinPath(dir_, "gpt_disk_rows.img");
        previousTables_ = GetMsgTableSource();
        SetMsgTableSource(&BuiltTableSource);
    }
    // The order matters: the row lets go of its disk before the tree is cleared, and the real
    // hardware is put back while the proxy still exists. previous_ stays null when a test fails
    // before Show has installed the proxy, and then nothing is put back.
    void TearDown() override {
        row_.SetDisk(nullptr);
        tree_.Clear();
        if (previous_) hw::SetHardware(previous_);
        ResetOsState();
        FreeLanguageList();
        SetMsgTableSource(previousTables_);
        std::remove(image_.c_str());
    }

    // The language whose tables give the type names (the built tables of this tree).
    void UseLanguage(const char* code) {
        ASSERT_TRUE(BuildLanguageListFor(code));
        ASSERT_NE(GetMessageText(kMsgGptTypeEfiSystem), nullptr) << "no built language table for " << code;
    }

    // An ESP, an MSR, a named basic-data partition, a recovery partition and a Linux partition.
    void MakeSgdiskImage() {
        std::remove(image_.c_str());
        ASSERT_EQ(Shell("truncate -s " + std::to_string(kSectors * 512) + " '" + image_ + "'"), 0);
        ASSERT_EQ(Shell("sgdisk -n 1:2048:+2M -t 1:ef00 -n 2:0:+1M -t 2:0c01 -n 3:0:+4M -t 3:0700 -c 3:Windows "
                      "-A 3:set:63 -n 4:0:+2M -t 4:2700 -n 5:0:0 -t 5:8300 '" + image_ + "' >/dev/null"),
                  0);
    }

    // Use it once per test: a second call would save the fixture's own proxy as the previous
    // hardware, and TearDown would then put that back. The sector size must fit the way the image
    // was laid out.
    void Show(uint32_t sectorSize = 512) {
        std::string text = "machine windows=C:\\WINDOWS\n"
                           "disk d0 on=ata image=\"" + image_ + "\" sector=" + std::to_string(sectorSize) + "\n";
        std::string error;
        ASSERT_TRUE(machine_.LoadText(text, dir_, &error)) << error;
        // The proxy has to be in place, and the state kept from the former hardware dropped,
        // before the tree enumerates. Otherwise the disks found would not be those of the
        // simulated machine.
        previous_ = hw::SetHardware(&proxy_);
        ResetOsState();
        disks_ = new clNtDiskList;
        tree_.AddList(disks_);
        tree_.EnumerateAll();
        tree_.CrossLink();
        disk_ = disks_->FirstDisk();
        ASSERT_NE(disk_, nullptr);
        row_.SetDisk(disk_);
    }

    // Lists the partition names in block order as UTF-8 and skips free space, so gaps between
    // partitions do not disturb the comparison.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const clPartitionBlock* b : row_.Blocks)
            if (!b->IsFreeSpace()) names.push_back(U8(b->Name.c_str()));
        return names;
    }

    std::string dir_, image_;
    sim::Machine machine_;
    // Passes requests on to machine_ and lets a test step in through onIoControl.
    ProxyHardware proxy_{&machine_};
    hw::IHardware* previous_ = nullptr;
    MsgTableSource previousTables_ = nullptr;
    clDeviceTree tree_;
    clNtDiskList* disks_ = nullptr;
    // Points to a disk in tree_ and is no longer valid once the tree is cleared. It also tells a
    // test whether Show has already run.
    clDisk* disk_ = nullptr;
    clDiskRow row_;
};

// "Windows" is the same in both languages because it was written into the table, while the other
// names follow the type and are translated. The image is made once and read again for each
// language.
TEST_F(GptDiskRows, KVEX_HOST_TOOLS_TEST(PartitionsShowTheirNamesOrTheNamesOfTheirTypes)) {
    struct Case {
        const char* Language;
        std::vector<std::string> Names;
    };
    const Case cases[] = {
        {"ENG", {"EFI system", "Microsoft reserved", "Windows", "Recovery", "Linux"}},
        {"DEU", {"EFI-System", "Microsoft-reserviert", "Windows", "Wiederherstellung", "Linux"}},
    };
    MakeSgdiskImage();
    for (const Case& c : cases) {
        UseLanguage(c.Language);
        // Taking the disk away and giving it back makes the row build its blocks anew. Without
        // this the second pass would still show the names of the first language.
        row_.SetDisk(nullptr);
        if (!disk_) Show();
        row_.SetDisk(disk_);
        EXPECT_TRUE(row_.IsGpt);
        EXPECT_FALSE(row_.GptFromBackup);
        EXPECT_EQ(Names(), c.Names) << c.Language;
        std::vector<int32_t> numbers;
        for (const clPartitionBlock* b : row_.Blocks) {
            if (b->IsFreeSpace()) continue;
            numbers.push_back(int32_t(b->Region.RegionNumber));
            // Without a drive letter the name takes the first line of the text.
            EXPECT_EQ(b->NameLine, b->Name);
            EXPECT_EQ(b->Caption.substr(0, 2), "\r\n");
        }
        EXPECT_EQ(numbers, (std::vector<int32_t>{0, 1, 2, 3, 4}));
        // The first block is the first partition itself, so the sectors before 2048 that hold the
        // table do not appear as free space.
        EXPECT_EQ(row_.Blocks.front()->FirstSector(), 2048u);
        FreeLanguageList();
    }
}

// The Start rule of a GPT source is the GPT layout's own pre-check: a target of the source's size
// or larger takes the table (the backup moves to its end); a smaller one that would cut the last,
// sector-copied partition does not, and the page learns how many bytes are missing.
TEST_F(GptDiskRows, KVEX_HOST_TOOLS_TEST(StartRuleOfAGptSourceFollowsTheGptLayout)) {
    struct Case {
        uint64_t TargetSectors;
        bool Fits;
    };
    // The third target is 2048 sectors, or 1 MiB, short. Partition 5 reaches to the end of the
    // source, so even this small loss cuts into it.
    const Case cases[] = {{kSectors, true}, {kSectors * 2, true}, {kSectors - 2048, false}};
    MakeSgdiskImage();
    const std::string target = JoinPath(dir_, "gpt_disk_rows_target.img");
    for (const Case& c : cases) {
        std::remove(target.c_str());
        ASSERT_EQ(Shell("truncate -s " + std::to_string(c.TargetSectors * 512) + " '" + target + "'"), 0);
        // Uses a machine of its own and not the fixture's, because each case needs a second disk
        // of another size.
        sim::Machine machine;
        std::string error;
        ASSERT_TRUE(machine.LoadText("machine windows=C:\\WINDOWS\n"
                                     "disk d0 on=ata image=\"" + image_ + "\" sector=512\n"
                                     "disk d1 on=ata image=\"" + target + "\" sector=512\n",
                                     dir_, &error))
            << error;
        ProxyHardware proxy{&machine};
        hw::IHardware* before = hw::SetHardware(&proxy);
        ResetOsState();
        {
            // The inner block ends the life of rows and tree before the hardware is switched back,
            // so none of them outlives the machine its disk belongs to.
            clDeviceTree tree;
            auto* disks = new clNtDiskList;
            tree.AddList(disks);
            tree.EnumerateAll();
            tree.CrossLink();
            std::vector<clDisk*> found;
            for (clKvexObject* o = disks->First; o; o = GetNext(o)) found.push_back(static_cast<clDisk*>(o));
            ASSERT_EQ(found.size(), 2u);
            clDiskRow sourceRow, targetRow;
            // The source is the disk that carries the table.
            sourceRow.SetDisk(found[0]);
            // Which disk comes first in the list is not taken for granted: the one with a GPT
            // becomes the source, the other the target.
            if (!sourceRow.IsGpt) sourceRow.SetDisk(found[1]);
            targetRow.SetDisk(sourceRow.Disk == found[0] ? found[1] : found[0]);
            ASSERT_TRUE(sourceRow.IsGpt);
            LayoutPlan plan;
            // True means that a plan was made, not that it fits. A target that is too small also
            // gives a full plan of five partitions, with Fits false and the shortfall in
            // MissingBytes.
            ASSERT_TRUE(PlanRowClone(&sourceRow, &targetRow, false, plan));
            EXPECT_EQ(plan.Fits, c.Fits) << c.TargetSectors;
            EXPECT_EQ(IsPlannedCloneAllowed(&sourceRow, &targetRow, &plan), c.Fits) << c.TargetSectors;
            EXPECT_EQ(plan.Partitions.size(), 5u);
            if (!c.Fits) {
                EXPECT_GT(plan.MissingBytes, 0u);
            } else {
                // Before Start the target row shows the planned GPT partitions with the source's names.
                EXPECT_TRUE(plan.Gpt);
                ShowPlannedBlocks(&targetRow, &sourceRow, &plan);
                std::vector<const clPartitionBlock*> planned, named;
                for (const clPartitionBlock* b : targetRow.Blocks)
                    if (!b->IsFreeSpace()) planned.push_back(b);
                for (const clPartitionBlock* b : sourceRow.Blocks)
                    if (!b->IsFreeSpace()) named.push_back(b);
                ASSERT_EQ(planned.size(), plan.Partitions.size());
                ASSERT_EQ(named.size(), plan.Partitions.size());
                for (size_t i = 0; i < planned.size(); ++i) {
                    // Blocks count in sectors and the plan in bytes, hence the factor of 512. Both
                    // lists are in partition order, so the same index means the same partition.
                    EXPECT_EQ(planned[i]->FirstSector() * 512, plan.Partitions[i].TargetStart) << i;
                    EXPECT_EQ(planned[i]->SectorCount() * 512, plan.Partitions[i].TargetBytes) << i;
                    EXPECT_EQ(planned[i]->Name, named[i]->Name) << i;
                }
                EXPECT_EQ(U8(planned[2]->Name.c_str()), "Windows");
            }
            sourceRow.SetDisk(nullptr);
            targetRow.SetDisk(nullptr);
            tree.Clear();
        }
        hw::SetHardware(before);
        ResetOsState();
    }
    std::remove(target.c_str());
}

// Clearing sector 1 destroys the primary header but leaves the protective MBR, so the disk still
// announces a GPT. The names must come out complete from the copy at the end, and the row must say
// where they came from.
TEST_F(GptDiskRows, KVEX_HOST_TOOLS_TEST(ADamagedPrimaryTableIsReadFromTheBackup)) {
    UseLanguage("ENG");
    MakeSgdiskImage();
    ZeroSector(image_, 1, 512);  // the primary header
    Show();
    EXPECT_TRUE(row_.IsGpt);
    EXPECT_TRUE(row_.GptFromBackup);
    EXPECT_EQ(Names(), (std::vector<std::string>{"EFI system", "Microsoft reserved", "Windows", "Recovery", "Linux"}));
    clNtDisk* nt = static_cast<clNtDisk*>(disk_);
    hw::DriveLayoutEx layout;
    // The system's answer, whichever copy it read, carries what the disk itself tells.
    if (nt->GetDriveLayoutEx(&layout) && layout.PartitionStyle == hw::kPartitionStyleGpt) {
        EXPECT_TRUE(layout.fromBackup);
    }
}

// The backup header lies in the last sector, so with both gone no GPT can be read. What remains is
// the MBR's single protective entry, shown as a nameless partition.
TEST_F(GptDiskRows, KVEX_HOST_TOOLS_TEST(BothTablesDamagedShowTheProtectivePartition)) {
    UseLanguage("ENG");
    MakeSgdiskImage();
    ZeroSector(image_, 1, 512);
    ZeroSector(image_, kSectors - 1, 512);
    Show();
    EXPECT_FALSE(row_.IsGpt);
    ASSERT_EQ(row_.Blocks.size(), 1u);
    EXPECT_EQ(row_.Blocks[0]->Region.RegionType, hw::kMbrTypeProtective);
    EXPECT_TRUE(row_.Blocks[0]->Name.empty());
}

// Positions in a GPT count in the disk's own sectors, so 256 here means byte 1048576 and not
// 131072. The first entry gets no name and shows its type, the second shows its own.
TEST_F(GptDiskRows, A4096ByteSectorDiskShowsItsPartitionsInItsOwnSectors) {
    UseLanguage("ENG");
    const uint64_t sectors = 8192;  // 32 MiB
    std::vector<hw::GptEntry> entries(2);
    entries[0].TypeGuid = hw::kGptTypeEfiSystem;
    entries[0].UniqueGuid.Data1 = 1;
    entries[0].FirstLba = 256;
    entries[0].LastLba = 256 + 1024 - 1;
    entries[1].TypeGuid = hw::kGptTypeBasicData;
    entries[1].UniqueGuid.Data1 = 2;
    entries[1].FirstLba = 1280;
    entries[1].LastLba = 8000;
    entries[1].Name = u"Data";
    hw::Guid disk;
    disk.Data1 = 9;
    hw::GptImage gpt;
    ASSERT_TRUE(hw::BuildGpt(disk, entries, sectors, 4096, 128, &gpt));
    std::vector<uint8_t> bytes(sectors * 4096, 0);
    std::copy(gpt.Mbr.begin(), gpt.Mbr.end(), bytes.begin());
    std::copy(gpt.Primary.begin(), gpt.Primary.end(), bytes.begin() + 4096);
    // The backup begins with its entries and ends with the header, the reverse of the primary. It
    // is therefore placed by the sector of its entries, not by that of its header.
    std::copy(gpt.Backup.begin(), gpt.Backup.end(), bytes.begin() + gpt.Placement.BackupEntryLba * 4096);
    std::FILE* f = std::fopen(image_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    Show(4096);
    EXPECT_TRUE(row_.IsGpt);
    EXPECT_EQ(Names(), (std::vector<std::string>{"EFI system", "Data"}));
    ASSERT_GE(row_.Blocks.size(), 2u);
    EXPECT_EQ(row_.Blocks[0]->FirstSector(), 256u);
    // The last sector belongs to the partition, hence the added 1: 8000 - 1280 + 1 = 6721 sectors.
    EXPECT_EQ(row_.Blocks[1]->SectorCount(), 8000u - 1280u + 1u);
}

// The disk layer's extended layout over the simulator: every entry of a GPT (more than the first
// answer buffer holds), the old request's answer where a system refuses the extended one, and the
// set request's table read back from the disk's sectors.
TEST_F(GptDiskRows, KVEX_HOST_TOOLS_TEST(TheExtendedLayoutThroughTheDiskLayer)) {
    std::remove(image_.c_str());
    ASSERT_EQ(Shell("truncate -s 48M '" + image_ + "'"), 0);
    std::string args;
    for (int n = 1; n <= 20; ++n) args += " -n " + std::to_string(n) + ":0:+1M -c " + std::to_string(n) + ":p" + std::to_string(n);
    ASSERT_EQ(Shell("sgdisk" + args + " '" + image_ + "' >/dev/null"), 0);
    Show();
    clNtDisk* nt = static_cast<clNtDisk*>(disk_);
    hw::DriveLayoutEx layout;
    ASSERT_TRUE(nt->GetDriveLayoutEx(&layout));
    EXPECT_EQ(layout.PartitionStyle, hw::kPartitionStyleGpt);
    ASSERT_EQ(layout.Partitions.size(), 20u);
    EXPECT_EQ(layout.Partitions[19].Name, u"p20");
    EXPECT_EQ(layout.Partitions[0].StartingOffset, 2048u * 512);
    EXPECT_FALSE(layout.fromBackup);

    // The same table written through the set request onto a blank disk of its own.
    layout.Partitions.resize(3);
    // Together with the cut to three entries, the changed disk GUID makes the new table differ
    // from the old one. Reading it back then proves that it was really written.
    layout.DiskId.Data1 ^= 0x5A5A5A5A;
    // Shrinking to nothing before growing again drops the old sectors, so both copies of the
    // former table are gone.
    ASSERT_EQ(Shell("truncate -s 0 '" + image_ + "' && truncate -s 48M '" + image_ + "'"), 0);
    ASSERT_TRUE(nt->SetDriveLayoutEx(layout));
    nt->Close();
    hw::GptDisk written;
    ASSERT_TRUE(ReadGptPartitions(disk_, &written));
    EXPECT_EQ(written.Header.DiskGuid, layout.DiskId);
    ASSERT_EQ(written.Entries.size(), 3u);
    EXPECT_EQ(written.Entries[2].Name, u"p3");
    EXPECT_EQ(Shell("sgdisk -v '" + image_ + "' | grep -q 'No problems found'"), 0);

    // A system without the extended request: the old layout in its extended form.
    ASSERT_EQ(Shell("truncate -s 0 '" + image_ + "' && truncate -s 48M '" + image_ +
                    "' && printf 'label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=4096, type=83\\n' | "
                    "sfdisk -q '" + image_ + "' >/dev/null"),
              0);
    int refused = 0;
    // Returning false lets a request go on to the machine. Returning true ends it here with
    // *result as its outcome, so the disk layer sees a system that does not know the request.
    proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void*, uint32_t, void*, uint32_t, uint32_t*, bool* result) {
        if (code != hw::kIoctlDiskGetDriveLayoutEx) return false;
        ++refused;
        machine_.SetLastError(hw::kErrorInvalidFunction);
        *result = false;
        return true;
    };
    ASSERT_TRUE(nt->GetDriveLayoutEx(&layout));
    // The hook refers to the local counter, so it must be gone before the test returns. The count
    // of 1 then shows that the layout was asked for once and the old request used after the
    // refusal.
    proxy_.onIoControl = nullptr;
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(layout.PartitionStyle, hw::kPartitionStyleMbr);
    ASSERT_GE(layout.Partitions.size(), 2u);
    EXPECT_EQ(layout.Partitions[0].StartingOffset, 2048u * 512);
    EXPECT_EQ(layout.Partitions[1].PartitionType, 0x83);
    EXPECT_EQ(layout.Partitions[1].PartitionLength, 4096u * 512);
}

// Entries are sorted by start, but RegionNumber keeps the place in the array: the entry listed
// first lies second and has number 0. The sectors before the first partition become a slack region
// with number -1.
TEST(GptRegionMap, PartitionsInArrayOrderWithinTheDisk) {
    hw::GptDisk gpt;
    auto add = [&gpt](uint64_t first, uint64_t last, const hw::Guid& type) {
        hw::GptEntry e;
        e.TypeGuid = type;
        e.FirstLba = first;
        e.LastLba = last;
        gpt.Entries.push_back(e);
    };
    // Has a region type of its own in the map, apart from the one shared by the EFI and basic data
    // entries.
    const hw::Guid dynamicData = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
    add(40000, 59999, hw::kGptTypeBasicData);  // listed first, lies second
    add(2048, 39999, hw::kGptTypeEfiSystem);
    add(60000, 99999, dynamicData);            // reaches beyond the disk's end
    add(200000, 200100, hw::kGptTypeLinuxData);  // beyond the disk: left out
    // On 80000 sectors the third entry is cut from 40000 to 20000 sectors, 60000 to 79999. The
    // fourth starts beyond the end and gives no region at all.
    RegionMap* map = BuildGptRegionMap(gpt, 80000);
    ASSERT_NE(map, nullptr);
    struct Expected {
        uint8_t Kind, Type;
        int32_t Number;
        uint64_t Start, Length;
    };
    const Expected expected[] = {
        {kRegionSlack, 0, -1, 0, 2048},
        {kRegionPartition, kGptRegionType, 1, 2048, 37952},
        {kRegionPartition, kGptRegionType, 0, 40000, 20000},
        {kRegionPartition, kGptDynamicRegionType, 2, 60000, 20000},
    };
    ASSERT_EQ(map->Header.RegionCount, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Region& r = map->Regions[i];
        EXPECT_EQ(r.RegionKind, expected[i].Kind) << i;
        EXPECT_EQ(r.RegionType, expected[i].Type) << i;
        EXPECT_EQ(int32_t(r.RegionNumber), expected[i].Number) << i;
        EXPECT_EQ(uint64_t(r.RegionStart), expected[i].Start) << i;
        EXPECT_EQ(uint64_t(r.RegionLength), expected[i].Length) << i;
    }
    EXPECT_EQ(map->Header.ActiveIndex, -1);
    // The map belongs to the caller and is released with its own function. A disk of zero sectors
    // has nothing to map and gives a null pointer.
    FreeRegionMap(map);
    EXPECT_EQ(BuildGptRegionMap(gpt, 0), nullptr);
}

// The numbers are written out and not taken from the constants, so renumbering a message fails
// here. A type without a message gives 0, both for the empty GUID and for a real type such as
// Linux swap.
TEST(GptTypeNames, WellKnownTypesHaveMessagesAndOthersNone) {
    const std::pair<hw::Guid, int> cases[] = {
        {hw::kGptTypeEfiSystem, 20080}, {hw::kGptTypeMicrosoftReserved, 20081}, {hw::kGptTypeBasicData, 20082},
        {hw::kGptTypeRecovery, 20083},  {hw::kGptTypeLinuxData, 20084},          {hw::Guid(), 0},  // the tables' numbers
        {{0x0657FD6D, 0xA4AB, 0x43C4, {0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F}}, 0},  // Linux swap
    };
    for (const auto& c : cases) EXPECT_EQ(GetGptTypeMessage(c.first), c.second) << c.first.Data1;
}

}  // namespace
