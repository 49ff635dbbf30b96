// Clones one partition image onto another through the engine, the way the program does: the two
// images are the bay disks of a simulated clone dock, the engine reads and writes them through the
// disk objects, the streams and the clone process in 1 MiB pieces (no in-dock copy).
//
//   replikon_bench [--mft-memory BYTES] SOURCE.img TARGET.img
//
// --mft-memory bounds the resident pages of the new MFT of an NTFS clone.
// Each image holds one partition that starts at its first sector. The target must exist with at
// least the source's size. Prints one line: kind, result, seconds, bytes read and written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clone/clone_process.h"
#include "clone/ntfs_clone.h"
#include "winsupport/step.h"
#include "devices/disk.h"
#include "platform/hw/hardware.h"
#include "sim/machine.h"

namespace {

clNtDisk* DiskNumber(clNtDiskList& list, int32_t number) {
    for (clKvexObject* o = list.First; o; o = o->Next) {
        auto* disk = static_cast<clNtDisk*>(o);
        if (disk->DeviceNumber == number) return disk;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long mftMemory = 0;
    if (argc == 5 && std::string(argv[1]) == "--mft-memory") {
        mftMemory = std::strtoull(argv[2], nullptr, 10);
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: replikon_bench [--mft-memory BYTES] SOURCE.img TARGET.img\n");
        return 2;
    }
    const std::string machineText =
        "machine windows=C:\\WINDOWS\n"
        "controller hc0 ports=4\n"
        "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" "
        "product-name=\"Replikon Clone Dock\"\n"
        "disk source on=dock bay=A image=\"" + std::string(argv[1]) + "\" writable=no\n"
        "disk target on=dock bay=B image=\"" + std::string(argv[2]) + "\"\n";
    sim::Machine machine;
    std::string error;
    if (!machine.LoadText(machineText, ".", &error)) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return 2;
    }
    hw::SetHardware(&machine);

    clNtDiskList disks;
    disks.Enumerate();
    clNtDisk* source = DiskNumber(disks, 0);
    clNtDisk* target = DiskNumber(disks, 1);
    if (!source || !target) {
        std::fprintf(stderr, "the dock's disks are missing\n");
        return 2;
    }
    const uint64_t sourceSectors = source->QuerySectorCount();
    const uint64_t targetSectors = target->QuerySectorCount();
    if (sourceSectors == 0 || targetSectors < sourceSectors) {
        std::fprintf(stderr, "target smaller than source\n");
        return 2;
    }

    const auto started = std::chrono::steady_clock::now();
    clStep root;
    auto* step = new clDriveCopyStep();
    step->Parent = &root;
    auto* process = new clReplikonProcess();
    auto* reader = new clCloneDiskDriveRead();
    reader->SetSource(source, 0, sourceSectors);
    reader->WaitForCleanFat = false;
    process->Source = reader;
    auto* writer = new clFixedDiskDriveWrite();
    writer->SetTarget(target, 0, targetSectors);  // the partition fills the target disk
    process->Target = writer;
    clCustomDriveClone* clone = process->CreateClone();
    int result = crInvalid;
    const char* kind = "none";
    if (clone) {
        kind = GetFsKindName(static_cast<FsKind>(reader->FsKind));
        process->Step = step;
        if (auto* ntfs = dynamic_cast<clNtfsDriveFoldersClone*>(clone); ntfs && mftMemory) ntfs->MftMemoryBytes = mftMemory;
        result = clone->Prepare();
        if (result == crOk) {
            StepStart(&root);
            result = clone->Execute();
            if (result == crOk) StepFinish(step);
        }
    }
    const int64_t readBytes = step->ReadDone, writeBytes = step->WriteDone;
    const unsigned long long merged = process->MergedCopies;
    unsigned long long spilled = 0, readBack = 0;
    if (auto* ntfs = dynamic_cast<clNtfsDriveFoldersClone*>(clone)) {
        spilled = ntfs->MftStore.PagesWritten();
        readBack = ntfs->MftStore.PagesReadBack();
    }
    if (clone) {
        process->DestroyProcess();
        delete clone;
    } else {
        process->DestroyProcess();
    }
    delete step;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    disks.Clear();
    std::printf("kind=%s result=%d seconds=%.3f read=%lld written=%lld merged=%llu mft_pages_spilled=%llu "
                "mft_pages_read_back=%llu\n",
                kind, result, seconds, static_cast<long long>(readBytes), static_cast<long long>(writeBytes), merged,
                spilled, readBack);
    return result == crOk ? 0 : 1;
}
