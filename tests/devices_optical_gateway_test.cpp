// Optical drives, HID devices and the driver gateway against the simulated machine.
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
#include "devices/driver_gateway.h"
#include "devices/hid.h"
#include "devices/optical.h"
#include "devices/scsi.h"
#include "devices/usb.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/support/test_env.h"
#include "winsupport/os.h"
#include "winsupport/os_platform.h"

namespace {

// Runs the device classes against a machine built from a short text, with no real hardware
// involved. Load writes the image files, builds the machine, points the proxy at it and installs
// the proxy as the current hardware; the tests then enumerate devices through it and compare what
// they find with the text. Some tests set a proxy hook to count or replace single control calls.
// Load has to come before any enumeration, and TearDown must run before a second Load, because the
// devices in the tree belong to the former machine.
class SimTest : public ::testing::Test {
protected:
    // `@disc` and `@disk` in the text name images made for the test.
    void Load(std::string text) {
        std::string dir = TestPath("KVEX_WORK");
        if (dir.empty()) dir = ".";
        // The test's name becomes part of the file name, so tests that share a folder don't
        // overwrite each other's images.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        struct Image {
            const char* key;
            // The disc holds 64 sectors of 2048 bytes, all 0xD5, which the optical test checks.
            // The disk holds 4 MiB of zeros.
            uint64_t bytes;
            uint8_t fill;
        } images[] = {{"@disc", 2048 * 64, 0xD5}, {"@disk", 4 * 1024 * 1024, 0}};
        for (const Image& i : images) {
            // Only the first occurrence of a key is replaced, and an image that the text doesn't
            // name is not written.
            size_t p = text.find(i.key);
            if (p == std::string::npos) continue;
            std::string path = JoinPath(dir, "devices_og_" + name + "_" + (i.key + 1) + ".img");
            std::vector<uint8_t> bytes(size_t(i.bytes), i.fill);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the machine loads it.
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            files_.push_back(path);
            text.replace(p, std::strlen(i.key), path);
        }
        std::string error;
        owned_.reset(new sim::Machine);
        proxy_.t = owned_.get();
        ASSERT_TRUE(owned_->LoadText(text, dir, &error)) << error;
        // The former hardware is saved only when the proxy goes in. Saving it again on a second
        // Load would record the proxy itself, and TearDown could no longer restore the real one.
        if (!installed_) previous_ = hw::SetHardware(&proxy_);
        installed_ = true;
        ResetOsState();
    }
    void TearDown() override {
        // The tree is emptied while the proxy and its machine are still in place, so devices that
        // close handles on the way out reach the hardware that gave them. The flag and the emptied
        // file list let this method run twice, as the gateway test needs.
        tree_.Clear();
        if (installed_) hw::SetHardware(previous_);
        installed_ = false;
        ResetOsState();
        for (const std::string& f : files_) std::remove(f.c_str());
        files_.clear();
    }

    // Members are destroyed in reverse order: the tree goes first, then the proxy, and the machine
    // that the proxy points to goes last.
    std::unique_ptr<sim::Machine> owned_;
    ProxyHardware proxy_{nullptr};
    bool installed_ = false;
    hw::IHardware* previous_ = nullptr;
    clDeviceTree tree_;
    std::vector<std::string> files_;
};

// The running system's answers, with the processor architecture of a 64-bit Windows when asked.
class ArchitectureProbe : public clOsProbe {
public:
    explicit ArchitectureProbe(bool x64) : x64_(x64), base_(SystemOsProbe()) {}
    bool GetVersionBasic(OsVersionRecord* r) override { return base_.GetVersionBasic(r); }
    bool GetVersionExtended(OsVersionRecord* r) override { return base_.GetVersionExtended(r); }
    // Answers from the flag whatever processor runs the test, so both SCSI layouts can be checked
    // on one computer.
    uint16_t GetProcessorArchitecture() override { return x64_ ? kProcessorArchitectureAmd64 : kProcessorArchitectureIntel; }
    char GetSystemDriveLetter() override { return base_.GetSystemDriveLetter(); }
    bool CanOpenVolume(const char* path) override { return base_.CanOpenVolume(path); }

private:
    bool x64_;
    clOsProbe& base_;
};

// Counts the SCSI pass-through requests that carry one opcode. The count arrives in *counter, not
// in the return value, and the hook keeps that pointer, so the variable must outlive the calls.
// Any earlier onIoControl hook is replaced.
int CountScsi(ProxyHardware& proxy, uint8_t opcode, int* counter) {
    proxy.onIoControl = [counter, opcode](hw::Handle, uint32_t code, const void* in, uint32_t, void*, uint32_t, uint32_t*,
                                          bool*) {
        const uint8_t* b = static_cast<const uint8_t*>(in);
        // Byte 0 is the low byte of the structure's length. A length of 56 means the 64-bit
        // layout, whose wider offset field moves the command bytes to 36; otherwise they start at
        // 28.
        if (code == hw::kIoctlScsiPassThrough && b[b[0] == 56 ? 36 : 28] == opcode) ++*counter;
        // Not answering lets the simulated drive handle the request as usual, so counting doesn't
        // disturb the test.
        return false;
    };
    return 0;
}

}  // namespace

TEST_F(SimTest, OpticalDriveWithAndWithoutDisc) {
    Load("machine\ncdrom cd0 image=@disc profiles=0x10,0x8\ncdrom cd1\nvolume E on=cd0\n");
    clNtOpticalList* list = new clNtOpticalList;
    clNtDriveList* drives = new clNtDriveList;
    tree_.AddList(list);
    tree_.AddList(drives);
    tree_.EnumerateAll();
    ASSERT_EQ(Count(list), 2);
    clNtOptical* withDisc = static_cast<clNtOptical*>(list->First);
    clNtOptical* empty = static_cast<clNtOptical*>(withDisc->Next);
    EXPECT_TRUE(withDisc->IsReady());
    EXPECT_EQ(withDisc->GetSectorSize(), 2048u);
    // The image of 131072 bytes divided by 2048 gives 64.
    EXPECT_EQ(withDisc->GetSectorCount(), 64u);
    std::vector<uint8_t> b(2048 * 2);
    ASSERT_TRUE(withDisc->ReadSectors(3, b.data(), 2));
    EXPECT_EQ(b[0], 0xD5);
    EXPECT_FALSE(withDisc->WriteSectors(3, b.data(), 1));
    EXPECT_EQ(withDisc->ProfileCount, 2u);
    EXPECT_EQ(withDisc->CurrentProfile, 0x1000);  // bytes 6-7 read little-endian
    EXPECT_NE(withDisc->Capabilities, nullptr);
    // The low six bits of a mode page's first byte are its page code; 0x2A is the CD capabilities
    // page.
    EXPECT_EQ(withDisc->Capabilities[0] & 0x3F, 0x2A);

    // A drive without a disc stays in the list, but reports zero sizes and refuses reads.
    EXPECT_FALSE(empty->IsReady());
    EXPECT_EQ(empty->GetSectorSize(), 0u);
    EXPECT_EQ(empty->GetSectorCount(), 0u);
    EXPECT_FALSE(empty->ReadSectors(0, b.data(), 1));

    // The CD-ROM letter is tied to its drive by device number.
    tree_.CrossLink();
    clDrive* e = drives->FindDrive('E');
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DriveType, hw::kDriveCdRom);
    EXPECT_EQ(e->GetOptical(), withDisc);
    EXPECT_EQ(e->GetSectorSize(), 2048u);
}

TEST_F(SimTest, ModeSenseSixIsRecordedAndUsedDirectly) {
    Load("machine\ncdrom cd0 mode-sense=6\n");
    clNtOpticalList* list = new clNtOpticalList;
    tree_.AddList(list);
    list->Enumerate();
    clNtOptical* cd = static_cast<clNtOptical*>(list->First);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->ModeSenseKind, 6);
    int ten = 0;
    // Set after Enumerate, so attempts made while the drive was being probed don't count. 0x5A is
    // the ten-byte MODE SENSE: a count of zero shows that the recorded six-byte form is used at
    // once.
    CountScsi(proxy_, 0x5A, &ten);
    EXPECT_TRUE(cd->ReadCapabilities());
    EXPECT_EQ(ten, 0);
    cd->Close();
}

TEST_F(SimTest, ConfigurationWithoutProfileListLeavesProfilesEmpty) {
    Load("machine\ncdrom cd0\n");
    // The length field says 12 because it leaves out its own four bytes: 16 in all, an 8-byte
    // header and one 8-byte feature. Bytes 6 and 7 are 0x10 and 0, so the current profile reads as
    // 0x0010.
    std::vector<uint8_t> answer = {0, 0, 0, 12, 0, 0, 0x10, 0, 0x00, 0x01, 0x03, 4, 0, 0x10, 1, 0};  // feature 1 first
    proxy_.onIoControl = [&](hw::Handle, uint32_t code, const void* in, uint32_t, void* out, uint32_t, uint32_t* returned,
                             bool* result) {
        const uint8_t* b = static_cast<const uint8_t*>(in);
        // Only GET CONFIGURATION, opcode 0x46, is answered here; the other requests go on to the
        // simulated drive.
        if (code != hw::kIoctlScsiPassThrough || b[28] != 0x46) return false;
        uint8_t* o = static_cast<uint8_t*>(out);
        // The caller may pass one buffer as both input and output, which memcpy would not allow.
        // The 80 bytes before the data are returned first, then the status and transfer length are
        // overwritten.
        std::memmove(o, b, 80);
        o[2] = 0;
        uint32_t n = uint32_t(answer.size());
        std::memcpy(o + 12, &n, 4);
        std::memcpy(o + 80, answer.data(), n);
        *returned = 80 + n;
        *result = true;
        return true;
    };
    clNtOpticalList* list = new clNtOpticalList;
    tree_.AddList(list);
    list->Enumerate();
    clNtOptical* cd = static_cast<clNtOptical*>(list->First);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->Profiles, nullptr);
    EXPECT_EQ(cd->ProfileCount, 0u);
    EXPECT_EQ(cd->CurrentProfile, 0x0010);
}

TEST_F(SimTest, HidWithoutCapabilitiesKeepsItsIdentity) {
    Load("machine\ncontroller hc0 ports=2\nusb kbd on=hc0:1 vendor=046D product=C31C class=hid\n"
         "hid k1 on=kbd caps=fail\nhid k2 on=kbd product=C31D input=8 output=1\n");
    clWinHidList* hids = new clWinHidList;
    tree_.AddList(hids);
    hids->Enumerate();
    ASSERT_EQ(Count(hids), 2);
    clWinHid* a = static_cast<clWinHid*>(hids->First);
    clWinHid* b = static_cast<clWinHid*>(a->Next);
    EXPECT_EQ(a->HidVendorId, 0x046D);
    EXPECT_EQ(a->HidProductId, 0xC31C);
    // The failed capabilities call costs only the report lengths, which stay 0; the vendor and
    // product numbers are still filled in.
    EXPECT_EQ(a->InputReportLength, 0);
    EXPECT_EQ(a->OutputReportLength, 0);
    EXPECT_EQ(b->HidProductId, 0xC31D);
    EXPECT_EQ(b->InputReportLength, 8);
    EXPECT_EQ(b->OutputReportLength, 1);
    // Enumeration leaves no open handle in the object, even when reading the capabilities failed.
    EXPECT_EQ(a->Handle, hw::kInvalidHandle);
}

// Without raw access the disk is opened through the driver, and on 64-bit Windows its SCSI
// commands use the 64-bit layout the driver expects.
TEST_F(SimTest, DiskThroughTheDriverGateway) {
    // The 64-bit layout is expected only when the driver is used and Windows is 64-bit. With
    // neither raw access nor a driver the disk is still listed, but its commands and reads fail.
    struct Case {
        const char* machine;
        bool opens;
        bool layout64;
    } cases[] = {
        {"machine raw-access=no windows64=yes\n", true, true},
        {"machine raw-access=no windows64=no\n", true, false},
        {"machine raw-access=yes\n", true, false},
        {"machine raw-access=no driver=no\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        // Removes the previous case's devices, machine and image; on the first pass there is
        // nothing to undo.
        TearDown();
        Load(std::string(c.machine) + "disk d0 on=ata image=@disk\n");
        ArchitectureProbe probe(std::string(c.machine).find("windows64=yes") != std::string::npos);
        SetOsProbe(&probe);
        clNtDiskList* list = new clNtDiskList;
        tree_.AddList(list);
        list->Enumerate();
        clNtDisk* d = static_cast<clNtDisk*>(list->First);
        bool volumeAccess = HasVolumeAccess();
        // The probe is a local object, so it is taken out before the first ASSERT that could leave
        // the loop body and destroy it. HasVolumeAccess is asked earlier, while the probe still
        // answers.
        SetOsProbe(nullptr);
        ASSERT_NE(d, nullptr);
        // Compared with the answer just obtained, not with a fixed value, because the probe passes
        // volume checks on to the running system.
        EXPECT_EQ(d->OpenViaDriver, !volumeAccess);
        clNtScsi* scsi = static_cast<clNtScsi*>(d->Scsi);
        ASSERT_NE(scsi, nullptr);
        EXPECT_EQ(scsi->Use64BitLayout, c.layout64);
        uint32_t last = 0, length = 0;
        EXPECT_EQ(scsi->ReadCapacity(&last, &length), c.opens);
        std::vector<uint8_t> b(512);
        EXPECT_EQ(d->ReadDiskSectors(0, b.data(), 1), c.opens);
        d->Close();
    }
}

TEST_F(SimTest, OpenThroughDriverRefusesWhatItCannotOpen) {
    Load("machine raw-access=no\ndisk d0 on=ata image=@disk\n");
    EXPECT_EQ(OpenThroughDriver(nullptr), hw::kInvalidHandle);
    EXPECT_EQ(OpenThroughDriver(""), hw::kInvalidHandle);
    EXPECT_EQ(OpenThroughDriver("NOSUCHDEVICE"), hw::kInvalidHandle);
    // Counted just before the one open that succeeds, so the check at the end shows that closing h
    // gives back every handle this open took.
    size_t before = owned_->OpenHandleCount();
    hw::Handle h = OpenThroughDriver("physicaldrive0");
    ASSERT_NE(h, hw::kInvalidHandle);
    std::vector<uint8_t> b(512);
    uint32_t done = 0;
    EXPECT_TRUE(hw::Hardware().ReadAt(h, 0, b.data(), 512, &done));
    hw::Hardware().Close(h);
    EXPECT_EQ(owned_->OpenHandleCount(), before);  // failed attempts left no handle open
}
