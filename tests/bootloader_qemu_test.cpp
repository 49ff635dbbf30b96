// The boot loader really boots: a cloned disk image starts in QEMU, the loader puts the source's
// boot code back and restarts, and the restored code reports through the debug console.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "clone/partition_layout.h"
#include "tests/support/file_bytes.h"
#include "tests/support/mem_clone_disk.h"

#ifndef _WIN32
#include "tests/support/host_shell.h"

namespace {

using hosttest::Capture;
using hosttest::Shell;

// Asks the shell, whose `command -v` returns 0 when the tool is found. The name goes in unquoted,
// so it must be a plain word.
bool Have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// KVEX_SOURCE_DIR wins if it is set and not empty. Otherwise the path of this source is cut at its
// last "/tests/", so that /src/tests/a.cpp gives /src.
std::string SourceDir() {
    const char* s = std::getenv("KVEX_SOURCE_DIR");
    if (s && *s) return s;
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/"));
}

std::string Work() {
    const char* w = std::getenv("KVEX_WORK");
    return w && *w ? w : "/tmp";
}

// Each test builds a source image with command-line tools, clones it between two in-memory disks,
// saves the target as an image and boots that in QEMU. What the guest did is then read from QEMU's
// exit status, the debug log and the changed image.
class BootLoaderQemuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a machine without these tools
        // reports a skip and not a failure.
        for (const char* tool : {"nasm", "sfdisk", "qemu-system-i386", "timeout"})
            if (!Have(tool)) GTEST_SKIP() << tool << " missing";
        dir = Work() + "/bootloader_qemu";
        // Both tests use this folder and empty it first, so they must not run at the same time.
        ASSERT_EQ(Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"), 0);
        ASSERT_EQ(Assemble("bootloader_testmbr.asm", dir + "/code.bin"), 0);
        code = ReadFileText(dir + "/code.bin");
        // Boot code fills the first 440 bytes of the boot sector; the disk signature follows at
        // 440 and the partition table at 446. A longer file would overwrite them when it is copied
        // into an image.
        ASSERT_EQ(code.size(), 440u);
    }

    // A 16 MiB source with one partition at 2048 and the test boot code.
    void MakeSource(const std::string& image) {
        ASSERT_EQ(Shell("truncate -s 16M '" + image + "'"), 0);
        ASSERT_EQ(Shell("printf 'label: dos\\nlabel-id: 0x11223344\\n2048,8192,7,*\\n' | sfdisk -q '" + image + "'"), 0);
        // Goes in after sfdisk has written the table. conv=notrunc keeps the rest of the image,
        // which dd would otherwise cut off after the code.
        ASSERT_EQ(Shell("dd if='" + dir + "/code.bin' of='" + image + "' conv=notrunc status=none"), 0);
    }

    // A stand-in boot code of tests/ assembled to a flat binary.
    static int Assemble(const std::string& source, const std::string& out) {
        // The -i folder is given with its closing slash because nasm may simply put it in front of
        // an include's name.
        const std::string tests = SourceDir() + "/tests/";
        return Shell("nasm -f bin -i '" + tests + "' '" + tests + source + "' -o '" + out + "'");
    }

    // The clone's disk work, saved to targetImage: the planned table, cleared while the
    // partitions are written (`partitions`, given the target's new entries), the boot track and
    // loader, the table restored.
    static void CloneDiskWork(clMemCloneDisk& source, clMemCloneDisk& target, const std::string& targetImage,
                              const std::function<void(const PartitionTableEntry*, uint32_t)>& partitions) {
        // The target gets another disk signature than the source's 0x11223344, so the tests can
        // tell which of the two is on the disk.
        ASSERT_EQ(LayOutPartitions(&source, &target, 0x55667788), 0);
        uint32_t count = 0;
        // The entries are read before the table is cleared, because SetDriveLayout below writes
        // this copy back. The array belongs to the caller and is released with free.
        PartitionTableEntry* entries = target.ReadPartitionEntries(&count);
        ASSERT_NE(entries, nullptr);
        if (partitions) partitions(entries, count);
        ASSERT_TRUE(target.ClearDriveLayout(0x55667788));
        ASSERT_EQ(CopyBootTrack(&source, &target, entries, count), 0);
        ASSERT_TRUE(target.SetDriveLayout(0x55667788, entries, count, 512));
        std::free(entries);
        ASSERT_TRUE(target.Storage.SaveFile(targetImage));
    }

    // Boots the image in QEMU with the debug console in `log`; QEMU's exit status.
    int Boot(const std::string& image, const std::string& log, const std::string& out) {
        // The loader writes to the image while it runs, so the file differs after the call. The
        // debug-exit device lets the guest end QEMU: a value v written to port 0xf4 gives the
        // status v * 2 + 1. If the guest hangs, `timeout` stops it after 120 seconds and the
        // status is a different one.
        return Shell("timeout 120 qemu-system-i386 -nodefaults -machine pc -m 16 -display none -no-user-config"
                     " -drive file='" + image + "',format=raw,if=ide"
                     " -debugcon file:'" + log + "' -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                     " >'" + out + "' 2>&1");
    }

    std::string dir, code;
};

TEST_F(BootLoaderQemuTest, ClonedDiskRestoresTheSourceBootCodeAndStartsIt) {
    const std::string sourceImage = dir + "/source.img", targetImage = dir + "/target.img";
    MakeSource(sourceImage);
    const std::string sourceBefore = ReadFileText(sourceImage);

    // Sizes in sectors: 32768 * 512 is the 16 MiB of the source image, and the target is twice as
    // large.
    clMemCloneDisk source(32768), target(65536);
    ASSERT_TRUE(source.Storage.LoadFile(sourceImage));
    CloneDiskWork(source, target, targetImage, nullptr);
    // An ASSERT inside the helper only leaves the helper, so the test has to stop itself before it
    // boots a half-made image.
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadFileText(sourceImage), sourceBefore);

    std::string table = Capture("sfdisk -d '" + targetImage + "' 2>&1");
    EXPECT_NE(table.find("label-id: 0x55667788"), std::string::npos) << table;
    EXPECT_NE(table.find("start=        2048, size=        8192, type=7, bootable"), std::string::npos) << table;
    // Kept from before the boot, since the run replaces the loader in this sector.
    std::string before = ReadFileText(targetImage).substr(0, 512);
    ASSERT_EQ(before.substr(3, 8), "KVEXLOAD");
    EXPECT_EQ(uint8_t(before[11]), 62);

    const std::string log = dir + "/debugcon.log";
    int status = Boot(targetImage, log, dir + "/qemu.out");
    // 0x21 is 0x10 * 2 + 1, so the guest wrote 0x10 to the exit port.
    EXPECT_EQ(status, 0x21) << "the restored boot code ends the machine; qemu: " << ReadFileText(dir + "/qemu.out");
    EXPECT_NE(ReadFileText(log).find("REPLIKON-SOURCE-BOOT-CODE"), std::string::npos) << ReadFileText(log);

    std::string after = ReadFileText(targetImage).substr(0, 512);
    EXPECT_EQ(after.substr(0, 440), code) << "the source's boot code is back";
    const std::string sourceMbr = sourceBefore.substr(0, 512);
    // Before the boot the target carried 0x55667788; afterwards these four bytes are the source's
    // again.
    EXPECT_EQ(after.substr(440, 4), sourceMbr.substr(440, 4)) << "with the source's disk signature";
    // 66 bytes from 446 are the four table entries of 16 bytes each and the two closing signature
    // bytes.
    EXPECT_EQ(after.substr(446, 66), before.substr(446, 66)) << "and the target's partition table";
}

TEST_F(BootLoaderQemuTest, ActivePartitionThatMovedIsFoundByTheRestoredBootCode) {
    // A FAT16 volume that shrinks on the smaller target, and behind it the active partition,
    // copied sector by sector, which moves forward: the restored boot code reads the target's
    // table and finds the active partition at its new place.
    if (!Have("mkfs.fat")) GTEST_SKIP() << "mkfs.fat missing";
    ASSERT_EQ(Assemble("bootloader_testchain.asm", dir + "/chain.bin"), 0);
    const std::string chain = ReadFileText(dir + "/chain.bin");
    ASSERT_EQ(chain.size(), 440u);
    const std::string sourceImage = dir + "/moved-source.img", targetImage = dir + "/moved-target.img";
    // The active partition starts at 2048 + 81920 = 83968, beyond the target's 65536 sectors. It
    // keeps its 16384 sectors, so at most 65536 - 2048 - 16384 = 47104 are left for the FAT16
    // volume, which therefore has to shrink.
    const uint32_t fatStart = 2048, fatSectors = 40 * 2048, activeStart = fatStart + fatSectors, activeSectors = 8 * 2048;
    ASSERT_EQ(Shell("truncate -s 64M '" + sourceImage + "' && printf 'label: dos\\nlabel-id: 0x11223344\\n" +
                    std::to_string(fatStart) + "," + std::to_string(fatSectors) + ",6\\n" + std::to_string(activeStart) +
                    "," + std::to_string(activeSectors) + ",83,*\\n' | sfdisk -q '" + sourceImage + "'"),
              0);
    // The volume is made in a file of its own and copied to sector 2048; -h records the same
    // number in it as the sectors that lie before it.
    ASSERT_EQ(Shell("rm -f '" + dir + "/fat.img' && truncate -s 40M '" + dir + "/fat.img' && mkfs.fat -F 16 -h 2048 '" +
                    dir + "/fat.img' >/dev/null && dd if='" + dir + "/fat.img' of='" + sourceImage +
                    "' bs=512 seek=2048 conv=notrunc status=none"),
              0);
    ASSERT_EQ(Shell("dd if='" + dir + "/chain.bin' of='" + sourceImage + "' conv=notrunc status=none"), 0);
    // The text lies in the active partition's first sector, and the log is searched for it after
    // the boot.
    ASSERT_EQ(Shell("printf 'REPLIKON-ACTIVE-PARTITION\\r\\n\\0' | dd of='" + sourceImage + "' bs=512 seek=" +
                    std::to_string(activeStart) + " conv=notrunc status=none"),
              0);

    clMemCloneDisk source(131072), target(65536);
    ASSERT_TRUE(source.Storage.LoadFile(sourceImage));
    CloneDiskWork(source, target, targetImage, [&](const PartitionTableEntry* entries, uint32_t count) {
        ASSERT_GE(count, 2u);
        const uint32_t newStart = entries[1].StartSector;
        EXPECT_LT(entries[0].SectorCount, fatSectors) << "the FAT16 volume shrinks";
        EXPECT_LT(newStart, activeStart) << "the active partition moves forward";
        EXPECT_EQ(entries[1].SectorCount, activeSectors) << "the sector copy keeps its size";
        EXPECT_EQ(entries[1].BootIndicator, 0x80);
        // The active partition's data as its sector clone puts it on the target.
        std::vector<uint8_t> data(size_t(activeSectors) * 512);
        // Read at the old start and written at the new one, the same number of sectors, as a
        // sector copy does.
        ASSERT_TRUE(source.ReadDiskSectors(activeStart, data.data(), activeSectors));
        ASSERT_TRUE(target.WriteDiskSectors(newStart, data.data(), activeSectors));
    });
    if (HasFatalFailure()) return;

    const std::string log = dir + "/moved-debugcon.log";
    int status = Boot(targetImage, log, dir + "/moved-qemu.out");
    EXPECT_EQ(status, 0x21) << "qemu: " << ReadFileText(dir + "/moved-qemu.out");
    EXPECT_NE(ReadFileText(log).find("REPLIKON-ACTIVE-PARTITION"), std::string::npos) << ReadFileText(log);
    EXPECT_EQ(ReadFileText(targetImage).substr(0, 440), chain) << "the source's boot code is back";
}

}  // namespace
#endif
