// Disks, the SCSI/ATA layer and the base device lists against the simulated machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/disk.h"
#include "devices/partition_entries.h"
#include "devices/scsi.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/support/test_env.h"
#include "winsupport/bytes.h"
#include "winsupport/os.h"

namespace {

// Tests disks, their ATA and SCSI commands and the disk list against image files on a simulated
// machine. DiskTest::Load makes the images, loads the machine text and installs a proxy; Enumerate
// then builds the list whose disks the tests use. The proxy passes requests to the machine unless
// a hook answers them first, which lets a test refuse, forge or count single requests. Further
// tests check identify data and storage descriptors from plain buffers without a machine.
std::string WorkDir() {
    std::string w = TestPath("KVEX_WORK");
    return w.empty() ? std::string(".") : w;
}

// An image of `sectors` sectors with one primary partition (type 7) from sector 2048 to the end.
void MakeImage(const std::string& path, uint64_t sectors, uint32_t sectorSize = 512) {
    // Builds a master boot record: the first partition entry is at byte 446, with the type at +4,
    // the first sector at +8 and the count at +12. For 16384 sectors the count is 14336. sectors
    // must be above 2048, or the subtraction wraps.
    std::vector<uint8_t> first(sectorSize, 0);
    uint8_t* e = first.data() + 446;
    e[4] = 0x07;
    uint32_t start = 2048, count = uint32_t(sectors - 2048);
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &count, 4);
    first[510] = 0x55;
    first[511] = 0xAA;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(first.data()), std::streamsize(first.size()));
    // Writing one byte at the last position gives the file its full length without writing the
    // sectors between; for 16384 sectors of 512 bytes that position is 8388607.
    f.seekp(std::streamoff(sectors * sectorSize - 1));
    f.put(0);
}

class DiskTest : public ::testing::Test {
protected:
    void Load(const std::string& body) {
        std::string dir = WorkDir();
        // The test's name goes into the file names, so tests do not share images.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (const char* disk : {"d0", "d1", "d2", "d3"}) {
            std::string image = JoinPath(dir, "devices_disk_" + name + "_" + disk + ".img");
            MakeImage(image, 16384);
            images_.push_back(image);
        }
        std::string text = "machine windows=C:\\WINDOWS\n" + body;
        for (int i = 0; i < 4; ++i) {
            std::string key = "@" + std::to_string(i);
            // Replaces each occurrence of @0 to @3 with the image path of that index, counted from
            // the start of images_.
            for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), images_[i]);
        }
        std::string error;
        ASSERT_TRUE(machine_.LoadText(text, dir, &error)) << error;
        previous_ = hw::SetHardware(&proxy_);
        ResetOsState();
    }
    void TearDown() override {
        // The list goes first, while the hardware that its disks were opened through is still
        // installed; the images are deleted last, when nothing uses them.
        list_.reset();
        hw::SetHardware(previous_);
        ResetOsState();
        for (const std::string& i : images_) std::remove(i.c_str());
    }
    clNtDisk* Enumerate() {
        // A new list replaces the old one, so disk pointers from an earlier call are no longer
        // valid.
        list_.reset(new clNtDiskList);
        list_->Enumerate();
        return static_cast<clNtDisk*>(list_->FirstDisk());
    }
    // Follows n links from the first object and gives null when the list is shorter. Removed disks
    // still count as long as they are in the list.
    clNtDisk* DiskAt(int n) {
        clKvexObject* o = list_->First;
        while (o && n--) o = o->Next;
        return static_cast<clNtDisk*>(o);
    }

    sim::Machine machine_;
    ProxyHardware proxy_{&machine_};
    hw::IHardware* previous_ = nullptr;
    std::unique_ptr<clNtDiskList> list_;
    std::vector<std::string> images_;
};

// The tests rely on this order, d0 to d3 being DiskAt(0) to DiskAt(3). d2 and d3 share one bridge
// under different lun values, and d3 reports a bus of its own.
const char* kFourDisks =
    "controller hc0 number=0 ports=4\n"
    "usb bridge on=hc0:1 vendor=1234 product=5678 manufacturer=Maker product-name=Bridge\n"
    "disk d0 on=ata image=@0 vendor=ATAV product=Internal\n"
    "disk d1 on=scsi image=@1\n"
    "disk d2 on=bridge image=@2 lun=0\n"
    "disk d3 on=bridge image=@3 lun=1 bus=sata\n"
    "volume C on=d0:1\n";

// SCSI pass-through answers: status 0 and the given data for one operation code.
bool AnswerScsi(uint32_t code, const void* in, void* out, uint32_t outSize, uint32_t* returned, uint8_t opcode,
                const std::vector<uint8_t>& data, bool* result) {
    // False means that the request was not handled here and goes on to the machine.
    if (code != hw::kIoctlScsiPassThrough) return false;
    const uint8_t* b = static_cast<const uint8_t*>(in);
    // The structure's first field is its length, 56 in the 64-bit layout. There the command block
    // starts at byte 36 and the data offset at 24, against 28 and 20 in the 32-bit layout.
    bool wide = b[0] == 56;
    if (b[wide ? 36 : 28] != opcode) return false;
    uint8_t* o = static_cast<uint8_t*>(out);
    uint32_t dataOffset = LoadLe16(&b[wide ? 24 : 20]);
    // memmove, because the caller may pass one buffer for input and output. The header is copied
    // back up to where the data begins.
    std::memmove(o, b, dataOffset);
    o[2] = 0;
    uint32_t n = uint32_t(data.size());
    // Byte 12 is the transfer length, which must state how much data the forged answer really
    // carries.
    std::memcpy(o + 12, &n, 4);
    std::memcpy(o + dataOffset, data.data(), n);
    // The returned size covers the header and the data, as a real driver would report it.
    if (returned) *returned = dataOffset + n;
    (void)outSize;
    *result = true;
    return true;
}

}  // namespace

TEST_F(DiskTest, EnumeratingTwiceAddsNothingAndIdentifiesEachDisk) {
    Load(kFourDisks);
    Enumerate();
    ASSERT_EQ(Count(list_.get()), 4);
    // Cleared so that the second enumeration would have to set it again if it changed anything.
    list_->ListChanged = false;
    list_->Enumerate();
    EXPECT_EQ(Count(list_.get()), 4);
    EXPECT_FALSE(list_->ListChanged);

    struct Expect {
        uint32_t bus;
        bool ata;
    } expect[] = {{kBusAta, true}, {kBusScsi, true}, {kBusUsb, false}, {kBusOther, false}};
    for (int i = 0; i < 4; ++i) {
        clNtDisk* d = DiskAt(i);
        SCOPED_TRACE(i);
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->Removed);
        ASSERT_NE(d->Path, nullptr);
        // The literal is two backslashes, so the stored path holds no doubled backslash anywhere,
        // including at its start.
        EXPECT_EQ(std::string(d->Path).find("\\\\"), std::string::npos);
        EXPECT_EQ(d->DeviceNumber, i);
        EXPECT_EQ(d->BusType, expect[i].bus);  // a bridge reporting Serial ATA is "other"
        // The disks on ATA and SCSI have an ATA object; the two behind the USB bridge have none.
        EXPECT_EQ(d->Ata != nullptr, expect[i].ata);
        EXPECT_EQ(d->QuerySectorSize(), 512u);
        EXPECT_EQ(d->QuerySectorCount(), 16384u);
        EXPECT_EQ(d->Handle, hw::kInvalidHandle);  // identify closes the disk
    }
    // Descriptor texts keep the device's blank padding.
    EXPECT_STREQ(DiskAt(0)->GetVendor(), "ATAV    ");
    // Eight characters of vendor, one blank and sixteen of product, 25 in all.
    EXPECT_STREQ(DiskAt(0)->GetModel(), "ATAV     Internal        ");
    EXPECT_TRUE(DiskAt(2)->RemovableMedia);
    std::string lower = DiskAt(1)->Path;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The path is searched in lower case, so the lookup must ignore case.
    EXPECT_EQ(list_->FindByPath(lower.c_str()), DiskAt(1));
    DiskAt(1)->SetRemoved(true);
    // The disk is still in the list, as DiskAt(1) shows, but both lookups pass over a removed one.
    EXPECT_EQ(list_->FindByPath(lower.c_str()), nullptr);
    EXPECT_EQ(list_->FindByDevNode(DiskAt(1)->DevNode), nullptr);
}

TEST_F(DiskTest, UnopenableDiskIsAddedWithoutPathAndRemovedAtPresenceCheck) {
    Load(kFourDisks);
    proxy_.onOpen = [](const std::string& path, hw::Handle* h) {
        // Only the disk on SCSI is blocked, in whichever case its path is written; other paths
        // return false and open normally.
        if (path.find("SCSI#DISK") == std::string::npos && path.find("scsi#disk") == std::string::npos) return false;
        hw::Hardware().SetLastError(hw::kErrorFileNotFound);
        *h = hw::kInvalidHandle;
        return true;
    };
    Enumerate();
    ASSERT_EQ(Count(list_.get()), 4);
    clNtDisk* blocked = DiskAt(1);
    // A disk that cannot be opened stays in the list without a path and is not yet removed; the
    // presence check makes that decision.
    EXPECT_EQ(blocked->Path, nullptr);
    EXPECT_FALSE(blocked->Removed);
    list_->ListChanged = false;
    list_->CheckPresence();
    EXPECT_TRUE(blocked->Removed);
    EXPECT_TRUE(list_->ListChanged);
    for (int i : {0, 2, 3}) EXPECT_FALSE(DiskAt(i)->Removed) << i;
}

TEST_F(DiskTest, UnpluggedDiskIsRemovedAtPresenceCheck) {
    Load(kFourDisks);
    Enumerate();
    ASSERT_TRUE(machine_.Unplug("d2"));
    list_->CheckPresence();
    EXPECT_TRUE(DiskAt(2)->Removed);
    // IsGone tells whether the device is missing, while Removed is the mark that CheckPresence
    // sets. The disk stays in the list until RemoveDevice takes it out.
    EXPECT_TRUE(list_->IsGone(DiskAt(2)));
    EXPECT_FALSE(list_->IsGone(DiskAt(0)));
    clDevice* gone = DiskAt(2);
    list_->RemoveDevice(gone);
    EXPECT_EQ(Count(list_.get()), 3);
}

TEST_F(DiskTest, ReadHalvesTheChunkWhileTheSystemLacksResources) {
    // The request is 8 * 512 = 4096 bytes against a limit of 2048, so the full size fails and half
    // of it goes through, twice.
    Load(kFourDisks + std::string("fault transfer-limit disk=d0 bytes=2048\n"));
    clNtDisk* d = Enumerate();
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    proxy_.afterRead = [&](uint64_t offset, uint32_t size, bool ok) {
        // Failed tries are left out, so the list shows just the chunks that carried data.
        if (ok) reads.push_back({offset, size});
    };
    // Filled with 0xEE so that a byte the read did not touch cannot pass for the image's zeros, as
    // checked at byte 512.
    std::vector<uint8_t> buffer(8 * 512, 0xEE);
    ASSERT_TRUE(d->ReadDiskSectors(0, buffer.data(), 8));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0], std::make_pair(uint64_t(0), 2048u));
    EXPECT_EQ(reads[1], std::make_pair(uint64_t(2048), 2048u));
    EXPECT_EQ(buffer[510], 0x55);
    EXPECT_EQ(buffer[511], 0xAA);
    EXPECT_EQ(buffer[512], 0);
}

TEST_F(DiskTest, WriteRetries) {
    // A write is tried at most four times with 1500 ms between tries. With -1 all four fail after
    // three pauses, 4500 ms; with 2 the third succeeds after 3000 ms; with 0 the first succeeds
    // without a pause.
    struct Case {
        int failures;
        bool ok;
        int attempts;
        uint64_t slept;
    } cases[] = {{-1, false, 4, 3 * 1500}, {2, true, 3, 2 * 1500}, {0, true, 1, 0}};
    Load(kFourDisks);
    Enumerate();
    clNtDisk* d = DiskAt(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        ASSERT_TRUE(machine_.FaultWriteFails("d1", c.failures));
        int attempts = 0;
        proxy_.afterWrite = [&](uint64_t, uint32_t, bool) { ++attempts; };
        // The machine's sleep counter runs on through all cases, so the difference is taken.
        uint64_t before = machine_.SleptMilliseconds();
        std::vector<uint8_t> data(512, 0x5A);
        EXPECT_EQ(d->WriteDiskSectors(100, data.data(), 1), c.ok);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(machine_.SleptMilliseconds() - before, c.slept);
        machine_.ClearFaults();
    }
}

TEST_F(DiskTest, ReadCapacityAnswers) {
    Load(kFourDisks);
    Enumerate();
    clNtDisk* d = DiskAt(2);
    // Both values are big-endian: the last block is 0x0FFF = 4095, so the disk has 4096 blocks,
    // and the block length is 0x0200 = 512.
    std::vector<uint8_t> answer = {0x00, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00};
    proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void* in, uint32_t, void* out, uint32_t outSize,
                             uint32_t* returned, bool* result) {
        return AnswerScsi(code, in, out, outSize, returned, 0x25, answer, result);
    };
    uint32_t last = 0, length = 0;
    ASSERT_TRUE(d->Scsi->ReadCapacity(&last, &length));
    EXPECT_EQ(last, 4095u);
    EXPECT_EQ(length, 512u);
    d->Close();
}

// Without the length request the capacity comes from READ CAPACITY: (10), and (16) when (10)
// answers 0xFFFFFFFF. A disk past 2^32 sectors keeps its true size; an unknown size stays 0.
TEST_F(DiskTest, CapacityPastTwoToThe32SectorsComesFromReadCapacity16) {
    std::string big = JoinPath(WorkDir(), "devices_disk_capacity_3t.img");
    std::string big4k = JoinPath(WorkDir(), "devices_disk_capacity_3t_4k.img");
    std::string small = JoinPath(WorkDir(), "devices_disk_capacity_1t.img");
    // Files left by an earlier run are deleted, so the test does not start with old content.
    for (const std::string& p : {big, big4k, small}) std::remove(p.c_str());
    images_ = {};
    Load("controller hc0 number=0 ports=4\n"
         "usb bridge on=hc0:1 vendor=1234 product=5678 manufacturer=Maker product-name=Bridge\n"
         "disk big on=bridge lun=0 size=3T image=\"" + big + "\"\n"
         "disk big4k on=bridge lun=1 size=3T sector=4096 image=\"" + big4k + "\"\n"
         "disk small on=bridge lun=2 size=1T image=\"" + small + "\"\n");
    // Added after Load, because the @ keys there count from the start of images_; being in the
    // list makes TearDown delete these files too.
    for (const std::string& p : {big, big4k, small}) images_.push_back(p);
    Enumerate();
    constexpr uint64_t kTiB = 1ull << 40;
    // The last block 0xFFFFFFFF says that the number does not fit and (16) must be asked; the
    // block length is still 512.
    std::vector<uint8_t> all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
    std::vector<uint8_t> short16(32, 0);  // (16) claiming fewer than 2^32 blocks
    // The last block is eight bytes long here, so byte 7 makes it 16. Byte 10 belongs to the block
    // length that follows, 0x0200 = 512.
    short16[7] = 0x10;
    short16[10] = 0x02;
    struct Case {
        const char* what;
        int disk;
        bool fake10;                   // (10) answers all_ones instead of the machine's answer
        int fake16;                    // 0 machine, 1 fails, 2 short16
        // 3 TiB in 512-byte sectors is 6442450944, above 2^32 = 4294967296, so (16) is needed; in
        // 4096-byte sectors it is 805306368, which (10) can state. Zero stands for a size that
        // stays unknown.
        uint64_t sectors;
        uint32_t sectorSize;
        bool asked16;
    } cases[] = {
        {"3 TiB, 512-byte sectors", 0, false, 0, 3 * kTiB / 512, 512, true},
        {"3 TiB, 4096-byte sectors", 1, false, 0, 3 * kTiB / 4096, 4096, false},  // 2^32 blocks of 4096 reach 16 TiB
        {"1 TiB: (10) is enough", 2, false, 0, kTiB / 512, 512, false},
        {"(16) refused", 2, true, 1, 0, 512, true},
        {"(16) contradicts (10)", 2, true, 2, 0, 512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clNtDisk* d = DiskAt(c.disk);
        ASSERT_NE(d, nullptr);
        // Enumeration has already stored both values; zero makes the queries ask the device again
        // under this case's hook.
        d->SectorCount = 0;
        d->SectorSize = 0;
        bool asked16 = false;
        proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void* in, uint32_t, void* out, uint32_t outSize,
                                 uint32_t* returned, bool* result) {
            // Refusing the length request leaves READ CAPACITY as the source of the size.
            if (code == hw::kIoctlDiskGetLengthInfo) {
                hw::Hardware().SetLastError(hw::kErrorInvalidFunction);
                *result = false;
                return true;
            }
            if (code != hw::kIoctlScsiPassThrough) return false;
            const uint8_t op = static_cast<const uint8_t*>(in)[28];
            if (op == 0x9E) asked16 = true;
            // Used on the 1 TiB disk, whose true answer fits in (10), to force the step to (16).
            if (op == 0x25 && c.fake10) return AnswerScsi(code, in, out, outSize, returned, 0x25, all_ones, result);
            if (op == 0x9E && c.fake16 == 1) {
                hw::Hardware().SetLastError(hw::kErrorInvalidFunction);
                *result = false;
                return true;
            }
            if (op == 0x9E && c.fake16 == 2) return AnswerScsi(code, in, out, outSize, returned, 0x9E, short16, result);
            return false;
        };
        EXPECT_EQ(d->QuerySectorCount(), c.sectors);
        // The sector size is known even where the count is not, because the answer to (10) still
        // gave a usable block length.
        EXPECT_EQ(d->QuerySectorSize(), c.sectorSize);
        EXPECT_EQ(asked16, c.asked16);
        // The getters return what the queries stored; the product is checked in bytes, where 3 TiB
        // does not fit in 32 bits.
        EXPECT_EQ(d->GetSectorCount() * d->GetSectorSize(), c.sectors * c.sectorSize);
        EXPECT_EQ(d->Handle, hw::kInvalidHandle);
        if (c.sectors == 0) {
            asked16 = false;
            EXPECT_EQ(d->QuerySectorCount(), 0u);
            EXPECT_TRUE(asked16) << "an unknown size is asked again";
        }
    }
    proxy_.onIoControl = nullptr;
    // With the length request the 3 TiB disk has its true size too, and sectors past 2^32 are
    // read and written at their place.
    clNtDisk* d = DiskAt(0);
    // Drops the count from the first case, so that the next query really uses the length request.
    d->SectorCount = 0;
    EXPECT_EQ(d->QuerySectorCount(), 3 * kTiB / 512);
    std::vector<uint8_t> sector(512, 0x5A), back(512);
    // Sector 4294979641. Cut to 32 bits it would become 12345, so the write record compared at the
    // end shows whether any step lost the upper part.
    const uint64_t far = (1ull << 32) + 12345;
    ASSERT_TRUE(d->WriteDiskSectors(far, sector.data(), 1));
    ASSERT_TRUE(d->ReadDiskSectors(far, back.data(), 1));
    EXPECT_EQ(back, sector);
    // The count is also the number of the first sector past the end, so this read must fail.
    EXPECT_FALSE(d->ReadDiskSectors(3 * kTiB / 512, back.data(), 1));
    d->Close();
    auto writes = machine_.WritesTo("big");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, far);
}

// A block length the layout arithmetic cannot use never becomes the disk's sector size.
TEST_F(DiskTest, UnusableSectorSizeMakesTheDiskUnusable) {
    Load(kFourDisks);
    Enumerate();
    // 520 and 1536 are not powers of two, though 1536 is a multiple of 512; 256 is a power of two
    // but smaller than 512.
    for (uint32_t bad : {520u, 256u, 1536u}) {
        SCOPED_TRACE(bad);
        clNtDisk* d = DiskAt(2);
        d->SectorSize = 0;
        d->SectorCount = 0;
        std::vector<uint8_t> answer = {0x00, 0x00, 0x0F, 0xFF, uint8_t(bad >> 24), uint8_t(bad >> 16), uint8_t(bad >> 8),
                                       uint8_t(bad)};
        proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void* in, uint32_t, void* out, uint32_t outSize,
                                 uint32_t* returned, bool* result) {
            // With these two refused, the block length in the READ CAPACITY answer is the one the
            // disk has to judge.
            if (code == hw::kIoctlDiskGetLengthInfo || code == hw::kIoctlDiskGetDriveGeometry) {
                hw::Hardware().SetLastError(hw::kErrorInvalidFunction);
                *result = false;
                return true;
            }
            return AnswerScsi(code, in, out, outSize, returned, 0x25, answer, result);
        };
        // A bad answer gives 0, unlike no answer at all, which falls back to 512 in the next test.
        EXPECT_EQ(d->QuerySectorSize(), 0u);
        EXPECT_EQ(d->GetSectorSize(), 0u);
        EXPECT_EQ(d->QuerySectorCount(), 0u);
        // Larger than any of the three sizes, so a read that went ahead by mistake would stay
        // inside the buffer.
        std::vector<uint8_t> buffer(4096);
        EXPECT_FALSE(d->ReadDiskSectors(0, buffer.data(), 1));
        EXPECT_FALSE(d->FillSectors(0, 1, 0));
        // Starts at 9 to show that the failing call sets the count to 0 itself.
        uint32_t count = 9;
        EXPECT_EQ(ReadPartitionEntries(d, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_TRUE(machine_.NeverWritten("d2"));
}

TEST_F(DiskTest, SectorSizeFallsBackTo512WithoutCaching) {
    Load(kFourDisks);
    Enumerate();
    clNtDisk* d = DiskAt(0);
    d->SectorSize = 0;
    int asked = 0;
    proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void*, uint32_t, void*, uint32_t, uint32_t*, bool* result) {
        // Both sources of the sector size are refused and counted; other requests reach the
        // machine.
        if (code != hw::kIoctlScsiPassThrough && code != hw::kIoctlDiskGetDriveGeometry) return false;
        ++asked;
        hw::Hardware().SetLastError(hw::kErrorInvalidFunction);
        *result = false;
        return true;
    };
    EXPECT_EQ(d->QuerySectorSize(), 512u);
    // The 512 is returned but not stored, so a disk that answers later can still report its real
    // size.
    EXPECT_EQ(d->SectorSize, 0u);
    int first = asked;
    EXPECT_EQ(d->QuerySectorSize(), 512u);
    EXPECT_GT(asked, first);  // asked again
}

TEST_F(DiskTest, IdentifyIsRetriedWhileTheModelLooksWrong) {
    // Three tries are made at most. After two bad answers the third is kept; with three bad ones
    // nothing is kept, and five shows that no fourth try follows.
    struct Case {
        int badAnswers;
        bool kept;
        int attempts;
    } cases[] = {{0, true, 1}, {2, true, 3}, {3, false, 3}, {5, false, 3}};
    Load(kFourDisks);
    Enumerate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.badAnswers);
        int attempts = 0;
        proxy_.onIoControl = [&](hw::Handle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                 uint32_t* returned, bool* result) {
            if (code != hw::kSmartRcvDriveData) return false;
            ++attempts;
            *result = proxy_.t->IoControl(h, code, in, inSize, out, outSize, returned);
            // The answer has a 16-byte header, and the model starts at byte 54 of the identify
            // data, so this changes the model's fourth character.
            if (attempts <= c.badAnswers) static_cast<uint8_t*>(out)[16 + 54 + 3] = '~';
            return true;
        };
        clNtDisk* d = DiskAt(0);
        // A new object has no identify data from the enumeration, so the result shows this call
        // alone. Its Owner is the disk through which the request is sent.
        clNtIdeAta ata;
        ata.Owner = d;
        EXPECT_EQ(ata.ReadIdentify(), c.kept);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(ata.IdentifyData != nullptr, c.kept);
        d->Close();
    }
}

TEST(IdentifyData, ValidityAndParsing) {
    uint8_t d[512] = {};
    // The model starts at byte 54, so d[60], changed below, is its seventh character.
    std::memcpy(d + 54, "SIMMODEL", 8);
    EXPECT_TRUE(IsValidIdentify(d));
    d[60] = 0x7E;  // "~" in the model
    EXPECT_FALSE(IsValidIdentify(d));
    // 31 lies just below the blank, so characters under the printable range are refused as well as
    // the tilde above.
    d[60] = 31;
    EXPECT_FALSE(IsValidIdentify(d));
    d[60] = 'A';
    // With this mark in byte 510 the checksum counts; the first check passed with no mark and no
    // sum.
    d[510] = 0xA5;  // integrity signature with a wrong sum
    EXPECT_FALSE(IsValidIdentify(d));
    uint8_t sum = 0;
    // All 512 bytes must add up to 0 modulo 256. The first 511 add up to 763, which leaves 251, so
    // byte 511 becomes 5.
    for (int i = 0; i < 511; ++i) sum = uint8_t(sum + d[i]);
    d[511] = uint8_t(0 - sum);
    EXPECT_TRUE(IsValidIdentify(d));

    // Replaces only the sending of the command, so ReadIdentify runs its own checks and parsing on
    // these bytes. answer is a pointer, so changes made to id before a call are seen by it.
    struct Fake : clAta {
        const uint8_t* answer;
        bool SendIdentify(uint8_t* out) override {
            std::memcpy(out, answer, 512);
            return true;
        }
    } ata, ata4;
    uint8_t id[512] = {};
    // Identify words are little-endian: word n has its low byte at 2n and its high byte at 2n + 1.
    auto word = [&](int n, uint16_t v) {
        id[2 * n] = uint8_t(v);
        id[2 * n + 1] = uint8_t(v >> 8);
    };
    // The highest bit set gives the version: 0x00FE reaches bit 7, and 0x0010 below is bit 4
    // alone.
    word(80, 0x00FE);  // ATA-7
    // Bit 10 of words 82 and 85 says that the host protected area is supported and enabled; the
    // same bit in words 83 and 86 does so for 48-bit addressing.
    word(82, 0x0400);
    word(85, 0x0400);
    word(83, 0x0400);
    word(86, 0x0400);
    // Bit 12 says that words 117 and 118 hold the logical sector size. They count 16-bit words, so
    // 2048 means 4096 bytes.
    word(106, 0x1000);
    word(117, 2048);
    word(118, 0);
    ata.answer = id;
    ASSERT_TRUE(ata.ReadIdentify());
    EXPECT_EQ(ata.AtaVersion, 7);
    EXPECT_TRUE(ata.HpaEnabled);
    EXPECT_EQ(ata.AddressBits, 48);
    EXPECT_EQ(ata.LogicalSectorSize, 4096u);
    word(80, 0x0010);  // ATA-4: no 48-bit addressing, no large logical sectors
    ata4.answer = id;
    ASSERT_TRUE(ata4.ReadIdentify());
    EXPECT_EQ(ata4.AtaVersion, 4);
    EXPECT_TRUE(ata4.HpaEnabled);
    EXPECT_EQ(ata4.AddressBits, 28);
    EXPECT_EQ(ata4.LogicalSectorSize, 512u);
    // A logical sector of 2^31 + 2048 words: doubled in 32 bits it would read as 4096 bytes.
    word(80, 0x00FE);
    word(117, 2048);
    // Word 118 is the upper half, so 0x8000 adds 2^31 words. The true size cannot be used, and 512
    // is kept.
    word(118, 0x8000);
    Fake wide;
    wide.answer = id;
    ASSERT_TRUE(wide.ReadIdentify());
    EXPECT_EQ(wide.LogicalSectorSize, 512u);
}

TEST_F(DiskTest, ScsiAdmitsOneCommandAtATime) {
    Load(kFourDisks);
    Enumerate();
    clNtDisk* d = DiskAt(2);
    // Starts as true so that the refusal of the inner command shows.
    bool innerResult = true;
    bool sawBusy = false;
    proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void*, uint32_t, void*, uint32_t, uint32_t*, bool*) {
        if (code != hw::kIoctlScsiPassThrough) return false;
        sawBusy = IsScsiBusy();
        uint32_t last = 0, length = 0;
        // Sent from inside the outer command. It must be refused before it reaches the hardware,
        // or this hook would be entered again without end.
        innerResult = DiskAt(3)->Scsi->ReadCapacity(&last, &length);
        return false;  // the outer command goes on to the machine
    };
    uint32_t last = 0, length = 0;
    EXPECT_TRUE(d->Scsi->ReadCapacity(&last, &length));
    EXPECT_TRUE(sawBusy);
    EXPECT_FALSE(innerResult);
    // The busy mark must be gone once the outer command ends, or later commands would be refused.
    EXPECT_FALSE(IsScsiBusy());
    // The last block's number, one less than the 16384 sectors of the image.
    EXPECT_EQ(last, 16383u);
    EXPECT_EQ(length, 512u);
    d->Close();
}

TEST_F(DiskTest, FillSectorsWritesChunksOfAtMost64) {
    Load(kFourDisks);
    Enumerate();
    clNtDisk* d = DiskAt(1);
    std::vector<uint32_t> sizes;
    proxy_.afterWrite = [&](uint64_t, uint32_t size, bool) { sizes.push_back(size / 512); };
    EXPECT_TRUE(d->FillDiskSectors(3000, 100, 0xCC));
    // 100 sectors split into 64 and 36, so the second write starts at 3000 + 64 = 3064, as the
    // write record below confirms.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{64, 36}));
    sizes.clear();
    // A count of zero succeeds without a write.
    EXPECT_TRUE(d->FillDiskSectors(3000, 0, 0xCC));
    EXPECT_TRUE(sizes.empty());
    std::vector<uint8_t> back(100 * 512);
    ASSERT_TRUE(d->ReadDiskSectors(3000, back.data(), 100));
    for (uint8_t b : back) ASSERT_EQ(b, 0xCC);
    auto writes = machine_.WritesTo("d1");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].first, 3000u);
    EXPECT_EQ(writes[1].first, 3064u);
}

TEST_F(DiskTest, SignatureLayoutAndPartitionEntries) {
    Load(kFourDisks);
    Enumerate();
    clNtDisk* d = DiskAt(1);
    uint32_t count = 0;
    // The entries come from malloc and belong to the caller, so the pointer is given std::free as
    // its deleter.
    std::unique_ptr<PartitionTableEntry, decltype(&std::free)> e(d->ReadPartitionEntries(&count), &std::free);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(e.get()[0].StartSector, 2048u);
    // The partition runs from sector 2048 to the end of the image, 14336 sectors.
    EXPECT_EQ(e.get()[0].SectorCount, 16384u - 2048);
    DriveLayoutInfo* layout = d->GetDriveLayout();
    ASSERT_NE(layout, nullptr);
    EXPECT_GE(layout->PartitionCount, 1u);
    // The layout belongs to the caller as well and is released with free, not delete.
    std::free(layout);
}

#include "devices/device_io.h"

// Texts inside a storage descriptor: offsets and terminators that lie are refused.
TEST(StorageDescriptor, TextsWithBadOffsetsAreRefused) {
    // The buffer is 64 bytes whatever the size field claims, and the text is placed apart from the
    // stated offset, so either field can be made to lie.
    auto make = [](uint32_t size, uint32_t vendorOffset, const char* text, size_t at) {
        std::vector<uint8_t> d(64, 0);
        StoreLe32(d.data() + devio::kDescSize, size);
        StoreLe32(d.data() + devio::kDescVendorOffset, vendorOffset);
        if (text) std::memcpy(d.data() + at, text, std::strlen(text));
        return d;
    };
    struct Case {
        const char* name;
        // The bound is the smaller of the stated size and the bytes at hand: offset 44 fails
        // against a size of 40, and a size of 4000 fails against 64 bytes. A text of 8 at offset
        // 56 fills the buffer to its end, leaving no room for a terminator.
        std::vector<uint8_t> descriptor;
        bool found;
        const char* text;
    } cases[] = {
        {"terminated inside", make(64, 40, "VEND", 40), true, "VEND"},
        {"offset 0", make(64, 0, "VEND", 40), false, ""},
        {"offset beyond the size", make(40, 44, "VEND", 44), false, ""},
        {"size field beyond the answer", make(4000, 60, "VEND", 60), false, ""},
        {"no terminator before the end", make(64, 56, "ABCDEFGH", 56), false, ""},
        {"too short for the field", std::vector<uint8_t>(10, 0xFF), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as "x" so that a refused text is seen to be cleared and not merely left alone.
        std::string text = "x";
        EXPECT_EQ(devio::DescriptorText(c.descriptor, devio::kDescVendorOffset, &text), c.found);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(devio::MapBusType(devio::kStorageBusAta), uint32_t(kBusAta));
    EXPECT_EQ(devio::MapBusType(devio::kStorageBusAtapi), uint32_t(kBusAta));
    EXPECT_EQ(devio::MapBusType(11), uint32_t(kBusOther));  // Serial ATA
    EXPECT_EQ(devio::MapBusType(devio::kStorageBus1394), uint32_t(kBus1394));
}
