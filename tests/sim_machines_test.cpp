// The sample machines load and show what the demo relies on: the dock with its two disks, the
// source with its partitions and an empty target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/dock_identity.h"
#include "sim/machine.h"
#include "tests/support/test_env.h"

namespace {

// An unset variable reads as an empty string; the null from getenv must not reach the std::string
// constructor, which does not accept it.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string MachineFile(const char* name) { return Env("KVEX_SOURCE_DIR") + "/sim/machines/" + name; }

// Tests by opening for reading, so a file that is there but cannot be read counts as missing.
bool Exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// Changes the whole process, so a value set by one test stays for the next. The final 1 makes
// setenv replace an existing value.
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

class SampleMachines : public ::testing::Test {
protected:
    void SetUp() override {
        images_ = Env("KVEX_WORK") + "/demo-images";
#ifndef _WIN32
        std::string cmd = "bash \"" + Env("KVEX_SOURCE_DIR") + "/sim/machines/make_demo_images.sh\" \"" + images_ + "\" >/dev/null";
        // A fatal failure in SetUp keeps the test body from running, so no test works on
        // half-built images. Only standard output is discarded above; the script's error messages
        // still show.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
#endif
        // On Windows the script is not run, so the images must already be in KVEX_WORK; otherwise
        // the test is skipped, not failed.
        if (!Exists(images_ + "/demo-source.img")) GTEST_SKIP() << "demo images are built by make_demo_images.sh";
        SetEnv("REPLIKON_SIM_IMAGES", images_);
    }
    // A test may have installed a machine as the process-wide hardware; clearing it keeps that
    // machine from reaching the next test.
    void TearDown() override { hw::SetHardware(nullptr); }

    // n is both the index asked for and the result: with three disks, indexes 0, 1 and 2 succeed,
    // 3 fails and 3 is returned. Only success matters, so the outputs are null.
    std::uint32_t DiskCount(hw::IHardware& h) {
        hw::DevInfoSet set = h.GetClassDevs(hw::kGuidDiskInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
        std::uint32_t n = 0;
        while (h.EnumDeviceInterface(set, hw::kGuidDiskInterface, n, nullptr, nullptr)) ++n;
        h.DestroyDeviceInfoList(set);
        return n;
    }
    // Returns the raw layout buffer, or an empty vector when the control call fails, which callers
    // must check before indexing.
    std::vector<std::uint8_t> Layout(hw::IHardware& h, const std::string& path) {
        hw::Handle d = h.Open(path, hw::kGenericRead, hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
        // An 8-byte header and room for 16 entries of 32 bytes, 520 bytes in all. Entry i starts
        // at 8 + 32 * i and has its partition type at offset 24. The buffer is not cut to the
        // returned length, so entries the call leaves alone read as type 0.
        std::vector<std::uint8_t> out(8 + 32 * 16, 0);
        std::uint32_t got = 0;
        bool ok = h.IoControl(d, hw::kIoctlDiskGetDriveLayout, nullptr, 0, out.data(), static_cast<std::uint32_t>(out.size()), &got);
        h.Close(d);
        if (!ok) out.clear();
        return out;
    }
    std::string images_;
};

}  // namespace

TEST_F(SampleMachines, KVEX_HOST_TOOLS_TEST(DemoMachineHoldsTheDockWithSourceAndEmptyTarget)) {
    // Must come before the install call, which takes the machine file from the environment.
    SetEnv("REPLIKON_SIM_MACHINE", MachineFile("demo.machine"));
    std::string error;
    sim::Machine* m = sim::InstallMachineFromEnvironment(&error);
    ASSERT_NE(m, nullptr) << error;
    hw::IHardware& h = hw::Hardware();
    EXPECT_EQ(&h, m);
    EXPECT_EQ(DiskCount(h), 3u);

    // The dock's USB device reports the dock identity.
    hw::DevInfoSet set = h.GetClassDevs(hw::kGuidUsbDeviceInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    std::string usbPath;
    ASSERT_TRUE(h.EnumDeviceInterface(set, hw::kGuidUsbDeviceInterface, 0, &usbPath, nullptr));
    h.DestroyDeviceInfoList(set);
    EXPECT_NE(usbPath.find("vid_152d&pid_2352"), std::string::npos) << usbPath;

    set = h.GetClassDevs(hw::kGuidDiskInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    std::string source, target;
    // Relies on enumeration order: index 0 is the source and index 1 the target. The third disk is
    // only counted.
    ASSERT_TRUE(h.EnumDeviceInterface(set, hw::kGuidDiskInterface, 0, &source, nullptr));
    ASSERT_TRUE(h.EnumDeviceInterface(set, hw::kGuidDiskInterface, 1, &target, nullptr));
    h.DestroyDeviceInfoList(set);
    auto src = Layout(h, source);
    ASSERT_FALSE(src.empty());
    EXPECT_EQ(src[8 + 24], 0x0C) << "FAT32 first";
    EXPECT_EQ(src[8 + 32 + 24], 0x07) << "then NTFS";
    auto tgt = Layout(h, target);
    ASSERT_FALSE(tgt.empty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tgt[8 + 32 * i + 24], 0) << "target is empty";
    hw::VolumeInformation info;
    ASSERT_TRUE(h.VolumeInfo("E:\\", &info));
    EXPECT_EQ(info.Label, "SOURCE");
    EXPECT_EQ(h.DriveType("E:\\"), hw::kDriveFixed) << "dock disks are fixed disks";
    // Asked last, so that a write caused by the enumeration, layout or volume queries above would
    // show.
    EXPECT_TRUE(m->NeverWritten("source"));
}

TEST_F(SampleMachines, KVEX_HOST_TOOLS_TEST(EverySampleLoads)) {
    // EXPECT inside the loop lets one bad file be reported without hiding the others.
    for (const char* name : {"demo.machine", "nodock.machine", "dock-hotplug.machine"}) {
        sim::Machine m;
        std::string error;
        EXPECT_TRUE(m.LoadFile(MachineFile(name), &error)) << name << ": " << error;
    }
}

TEST_F(SampleMachines, KVEX_HOST_TOOLS_TEST(HotPlugDockArrivesOnDemand)) {
    sim::Machine m;
    std::string error;
    ASSERT_TRUE(m.LoadFile(MachineFile("dock-hotplug.machine"), &error)) << error;
    EXPECT_EQ(DiskCount(m), 1u);
    // Drive mask with bit 0 for A:, so only C: exists before the dock is plugged in. Afterwards
    // bits 4 and 5 add E: and F:.
    EXPECT_EQ(m.LogicalDrives(), 1u << 2);
    ASSERT_TRUE(m.Plug("dock"));
    EXPECT_EQ(DiskCount(m), 3u);
    EXPECT_EQ(m.LogicalDrives(), (1u << 2) | (1u << 4) | (1u << 5));
}

// REPLIKON_SIM_STOP_AFTER=DISK:N ends the program as a kill would, right before that disk's write
// N+1: the writes before it are on the image, in order, and the next one is not.
TEST(SimStopAfter, EndsTheProgramBeforeTheNextWrite) {
    const std::string dir = Env("KVEX_WORK").empty() ? "." : Env("KVEX_WORK");
    const std::string image = dir + "/sim_stop_after.img", machine = dir + "/sim_stop_after.machine";
    // An image left by an earlier run could already hold sectors 4 and 5 and spoil the check for
    // zeros.
    std::remove(image.c_str());
    {
        std::FILE* f = std::fopen(machine.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "disk d on=sata image=\"%s\" size=16s\n", image.c_str());
        std::fclose(f);
    }
    SetEnv("REPLIKON_SIM_MACHINE", machine);
    // Set in the parent because EXPECT_EXIT runs its block in a child process, which inherits the
    // environment.
    SetEnv("REPLIKON_SIM_STOP_AFTER", "d:3");
    // Each way out has its own code: 2 no machine, 3 no disk, 4 a failed write, 0 all five writes
    // done. Only 137 passes, which is 128 + 9, the shell's status for a killed process.
    EXPECT_EXIT(
        {
            std::string error;
            if (!sim::InstallMachineFromEnvironment(&error)) std::exit(2);
            hw::IHardware& h = hw::Hardware();
            hw::DevInfoSet set = h.GetClassDevs(hw::kGuidDiskInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
            std::string path;
            if (!h.EnumDeviceInterface(set, hw::kGuidDiskInterface, 0, &path, nullptr)) std::exit(3);
            h.DestroyDeviceInfoList(set);
            hw::Handle d = h.Open(path, hw::kGenericRead | hw::kGenericWrite, hw::kFileShareRead | hw::kFileShareWrite,
                                  hw::kOpenExisting, 0);
            std::vector<std::uint8_t> sector(512);
            for (std::uint8_t n = 1; n <= 5; ++n) {
                // Each sector is filled with its own number, so the image shows which writes
                // arrived. The fourth WriteAt should not return.
                std::fill(sector.begin(), sector.end(), n);
                std::uint32_t moved = 0;
                if (!h.WriteAt(d, std::uint64_t(n) * 512, sector.data(), 512, &moved)) std::exit(4);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(137), "");
    SetEnv("REPLIKON_SIM_STOP_AFTER", "");
    std::FILE* f = std::fopen(image.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> bytes(16 * 512);
    // Expects the full 16 sectors, 8192 bytes, even though the program ended early.
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    for (std::uint32_t n = 1; n <= 5; ++n)
        EXPECT_EQ(bytes[n * 512], n <= 3 ? n : 0) << "sector " << n;
    std::remove(image.c_str());
    std::remove(machine.c_str());
}
