// GPT disks really boot with UEFI firmware: a table written by sgdisk or by the simulated machine's
// set-layout request, an EFI system partition (FAT32) holding the boot check program, QEMU with
// OVMF, and the program's line on the debug console (tools/efi_boot_check.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hw/drive_layout_ex.h"
#include "platform/hw/gpt.h"
#include "platform/hw/hardware.h"
#include "sim/machine.h"

#ifndef _WIN32
#include "tests/support/host_shell.h"

namespace {

using hosttest::Capture;
using hosttest::Shell;

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Without the variable, the source root is this file's path cut at the last /tests/, so
// /src/tests/x.cpp gives /src.
std::string SourceDir() {
    std::string file = __FILE__;
    return Env("KVEX_SOURCE_DIR", file.substr(0, file.rfind("/tests/")));
}

const hw::Guid kDiskId = {0x0EF10001, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};

// Prepares an empty work directory for each test and finds the boot program and the check script.
// A missing tool or an unbuilt program fails the test instead of skipping it, and the directory is
// deleted afterwards.
class EfiBootQemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"qemu-system-x86_64", "sgdisk", "mkfs.fat", "mcopy", "timeout"})
            ASSERT_EQ(0, Shell(std::string("command -v ") + tool + " >/dev/null")) << tool << " missing (tools/setup.sh)";
        dir_ = Env("KVEX_WORK", "/tmp") + "/efi_boot_qemu";
        ASSERT_EQ(0, Shell("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'"));
        program_ = Env("KVEX_BUILD", "") + "/resources/efi/BOOTX64.EFI";
        std::ifstream probe(program_, std::ios::binary);
        ASSERT_TRUE(probe.good()) << program_ << " not built (target kvex_efi_bootcheck)";
        script_ = SourceDir() + "/tools/efi_boot_check.sh";
    }
    void TearDown() override { Shell("rm -rf '" + dir_ + "'"); }

    // Writes a table through the simulated machine's set-layout request onto a new sparse image.
    void SimTable(const std::string& image, std::uint32_t ss, const char* size, const std::vector<hw::GptEntry>& entries) {
        sim::Machine m;
        std::string error;
        ASSERT_TRUE(m.LoadText("controller hc0\nusb d on=hc0:1\ndisk t on=d image=\"" + image + "\" size=" + size +
                                   " sector=" + std::to_string(ss) + "\n",
                               dir_, &error))
            << error;
        // Translates GPT entries into the form the set-layout request takes, which counts in bytes
        // where the entries count in sectors.
        hw::DriveLayoutEx l;
        l.PartitionStyle = hw::kPartitionStyleGpt;
        l.DiskId = kDiskId;
        l.MaxPartitionCount = 128;
        for (const hw::GptEntry& e : entries) {
            hw::PartitionInfoEx p;
            p.PartitionStyle = hw::kPartitionStyleGpt;
            p.StartingOffset = e.FirstLba * ss;
            // LastLba is inclusive, hence the + 1. Sectors 2048 to 133119 at 512 bytes give 131072
            // * 512, which is 64 MiB.
            p.PartitionLength = (e.LastLba - e.FirstLba + 1) * ss;
            p.GptPartitionType = e.TypeGuid;
            p.GptPartitionId = e.UniqueGuid;
            p.Name = e.Name;
            l.Partitions.push_back(p);
        }
        // The machine text defines a single disk, so it is PhysicalDrive0. The request goes
        // straight to this local machine, without installing it as the process-wide hardware.
        hw::Handle h = m.Open("\\\\.\\PhysicalDrive0", hw::kGenericRead | hw::kGenericWrite,
                              hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
        ASSERT_NE(hw::kInvalidHandle, h);
        std::vector<std::uint8_t> in = hw::EncodeDriveLayoutEx(l);
        std::uint32_t got = 0;
        ASSERT_TRUE(m.IoControl(h, hw::kIoctlDiskSetDriveLayoutEx, in.data(), static_cast<std::uint32_t>(in.size()), nullptr, 0, &got))
            << m.LastError();
        m.Close(h);
    }

    std::string dir_, program_, script_;
};

// Makes an entry from a start and a sector count. The unique GUID is derived from n, so partitions
// on one disk need different numbers; n = 1 gives 0x0EF20001 as its first field and 1 as its last
// byte.
hw::GptEntry Entry(const hw::Guid& type, std::uint32_t n, std::uint64_t first, std::uint64_t count, const char16_t* name) {
    hw::GptEntry e;
    e.TypeGuid = type;
    e.UniqueGuid = hw::Guid{0x0EF20000u + n, 0x4444, 0x5555, {6, 6, 7, 7, 8, 8, 9, static_cast<std::uint8_t>(n)}};
    e.FirstLba = first;
    e.LastLba = first + count - 1;
    e.Name = name;
    return e;
}

// Each disk boots its EFI system partition's program; the image is not changed by the boot.
TEST_F(EfiBootQemuTest, GptDisksBootTheirEfiSystemPartition) {
    struct Case {
        const char* what;
        std::uint32_t ss;
        bool bySgdisk;           // else: written by the simulator's set request
        bool damagePrimary;      // invert the primary header's CRC: the firmware uses the backup
    };
    const Case cases[] = {
        {"sgdisk table, 512-byte sectors", 512, true, false},
        {"simulator table, 512-byte sectors", 512, false, false},
        {"simulator table, 4096-byte sectors", 4096, false, false},
        {"damaged primary, backup sound", 512, false, true},
    };
    for (const Case& c : cases) {
        const std::string image = dir_ + "/disk.img";
        // Every case starts without a file. Truncating a leftover image to the same size would
        // keep the previous case's table and partition contents.
        std::remove(image.c_str());
        // FAT32 needs 65525 clusters: 64 MiB with 512-byte sectors, 300 MiB with 4096-byte sectors.
        const std::uint64_t espStart = (1u << 20) / c.ss, espSectors = (c.ss == 512 ? 64ull : 300ull) * (1u << 20) / c.ss;
        if (c.bySgdisk) {
            // The first partition starts at the same sector and has the same 64 MiB length as the
            // values passed to the script below. EF00 is sgdisk's code for an EFI system partition
            // and 0700 for basic data; a start of 0 takes the next free place.
            ASSERT_EQ(0, Shell("truncate -s 128M '" + image + "' && sgdisk -n 1:" + std::to_string(espStart) + ":+64M -t 1:EF00"
                               " -n 2:0:+16M -t 2:0700 '" + image + "' >/dev/null"))
                << c.what;
        } else {
            // The sizes leave room for 1 MiB in front, the system partition and 16 MiB of data: 81
            // of 128 MiB with 512-byte sectors, 317 of 400 MiB with 4096-byte sectors.
            SimTable(image, c.ss, c.ss == 512 ? "128M" : "400M",
                     {Entry(hw::kGptTypeEfiSystem, 1, espStart, espSectors, u"EFI system partition"),
                      Entry(hw::kGptTypeBasicData, 2, espStart + espSectors, (16u << 20) / c.ss, u"Basic data partition")});
        }
        // Start and length are passed in the disk's own sectors: 2048 and 131072 at 512 bytes, 256
        // and 76800 at 4096 bytes.
        ASSERT_EQ(0, Shell(script_ + " --esp '" + image + "' " + std::to_string(espStart) + " " + std::to_string(espSectors) + " " +
                           std::to_string(c.ss) + " '" + program_ + "'"))
            << c.what;
        if (c.damagePrimary) {
            // Byte 528 is 512 + 16: the primary header is in sector 1 and its CRC field starts at
            // byte 16. The offset holds only for 512-byte sectors, which this case uses. Without
            // notrunc, dd would cut the image off after the written byte and lose the backup
            // table.
            ASSERT_EQ(0, Shell("printf '\\377' | dd of='" + image + "' bs=1 seek=528 conv=notrunc status=none"));
        }
        // The checksum is taken after the partition is filled and the header damaged, so any later
        // difference comes from the boot itself.
        const std::string before = Capture("md5sum < '" + image + "'");
        // The exit status is echoed into the text, so one captured string carries the script's
        // output, its errors and its result.
        std::string out = Capture(script_ + " '" + image + "' 2>&1; echo status=$?");
        EXPECT_NE(std::string::npos, out.find("REPLIKON-EFI-BOOT-OK")) << c.what << "\n" << out;
        EXPECT_NE(std::string::npos, out.find("status=0")) << c.what << "\n" << out;
        // The script must also name the sector size it used, which shows that the 4096-byte image
        // was not booted as a 512-byte disk.
        EXPECT_NE(std::string::npos, out.find("(" + std::to_string(c.ss) + "-byte sectors)")) << c.what << "\n" << out;
        EXPECT_EQ(before, Capture("md5sum < '" + image + "'")) << c.what << ": the boot check never writes the image";
    }
}

// Without the program on the EFI system partition the check fails (and says why).
TEST_F(EfiBootQemuTest, DiskWithoutTheProgramFailsTheCheck) {
    const std::string image = dir_ + "/empty-esp.img", esp = dir_ + "/esp.img";
    ASSERT_EQ(0, Shell("truncate -s 128M '" + image + "' && sgdisk -n 1:2048:+64M -t 1:EF00 '" + image + "' >/dev/null"));
    // Formats an empty FAT32 volume of 65536 KiB, exactly the partition's 64 MiB, and copies it to
    // sector 2048. The file system is valid, so only the program is absent. Here notrunc keeps the
    // rest of the image, including the backup table at its end, and sparse avoids writing blocks
    // of zeros.
    ASSERT_EQ(0, Shell("mkfs.fat -F 32 -C '" + esp + "' 65536 >/dev/null && dd if='" + esp + "' of='" + image +
                       "' bs=512 seek=2048 conv=notrunc,sparse status=none"));
    // The expected line never appears in this test, so the script is given a 20 second limit.
    std::string out = Capture(script_ + " --timeout 20 '" + image + "' 2>&1; echo status=$?");
    // Both the message and status 1 are required, so a script that stops for some other reason
    // does not pass as the expected failure.
    EXPECT_NE(std::string::npos, out.find("did not boot the check program")) << out;
    EXPECT_NE(std::string::npos, out.find("status=1")) << out;
}

}  // namespace

#endif
