// Clones one partition image onto another through the engine, the way the program does: the two
// images are the bay disks of a simulated clone dock, the engine reads and writes them through the
// disk objects, the streams and the clone process in 1 MiB pieces (no in-dock copy unless asked).
//
//   replikon_bench [--mft-memory BYTES] [--timing SRC-TGT] [--in-dock] [--verify] SOURCE.img TARGET.img
//
// --mft-memory bounds the resident pages of the new MFT of an NTFS clone.
// --timing gives the bay disks the simulator's disk timing (SRC and TGT each hdd, ssd or none;
// e.g. hdd-ssd) and adds the modelled time of the clone to the line (model=S, the total;
// model_source=, model_target=, model_link= the busy times).
// --in-dock lets the clone use the dock's in-dock copy, as the program does with a capable dock
// (the source is then writable: the dock's bay probe writes a sector of each disk and restores it).
// --verify reads the target back after the clone and compares it with the source, as the program
// does with "Verify the copy after cloning"; the line gets verify= (the outcome) and, with
// --timing, verify_model= (the verify's modelled time) beside model_source= (the clone's reads).
// Each image holds one partition that starts at its first sector. The target must exist with at
// least the source's size. Prints one line: kind, result, seconds, bytes read and written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clone/clone_process.h"
#include "clone/clone_verify.h"
#include "clone/disk_clone.h"
#include "clone/ntfs_clone.h"
#include "winsupport/step.h"
#include "devices/disk.h"
#include "devices/dock_list.h"
#include "devices/usb.h"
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

// The dock of the bay disks as the program's clone page offers it to the clone.
class clBenchDockHost : public clCloneHost {
public:
    clCustomReplikonDevice* Dock = nullptr;
    bool CanCopyInDock(clStorage* source, clStorage* target) override {
        auto* s = dynamic_cast<clDisk*>(source);
        auto* t = dynamic_cast<clDisk*>(target);
        return Dock && s && t && Dock->CanCopyInDock(s, t);
    }
    bool CopyInDock(clStorage* source, clStorage* target, uint64_t sourceSector, uint64_t targetSector, uint64_t count,
                    clStep* step) override {
        auto* s = dynamic_cast<clDisk*>(source);
        auto* t = dynamic_cast<clDisk*>(target);
        return Dock && s && t && Dock->CopyInDock(s, t, sourceSector, targetSector, count, step);
    }
};

// A bay disk as the verify sees it: its sectors; it has no table (the partition fills it).
class clBenchCloneDisk : public clSectorCloneDisk {
public:
    using clSectorCloneDisk::clSectorCloneDisk;
    uint32_t ReadSignature() override { return 0; }
    DriveLayoutInfo* GetDriveLayout() override { return nullptr; }
    bool SetDriveLayout(uint32_t, const PartitionTableEntry*, uint32_t, uint32_t) override { return false; }
    bool ClearDriveLayout(uint32_t) override { return false; }
    PartitionTableEntry* ReadPartitionEntries(uint32_t*) override { return nullptr; }
};

struct clBenchTargetBlock : clCloneTargetBlock {
    Region R{};
    const Region& GetRegion() override { return R; }
};

// The one partition of the bench as the verify's view.
class clBenchVerifyView : public clDiskCloneView {
public:
    clBenchVerifyView(clDisk* source, clDisk* target) : Source(source), Target(target) {}
    clCloneDisk* GetSourceDisk() override { return &Source; }
    clCloneDisk* GetTargetDisk() override { return &Target; }
    int GetSourceBlockCount() override { return 0; }
    clCloneSourceBlock* GetSourceBlock(int) override { return nullptr; }
    int GetTargetBlockCount() override { return 1; }
    clCloneTargetBlock* GetTargetBlock(int) override { return &Block; }
    clStep* GetRootStep() override { return &Root; }
    bool IsCancelled() override { return false; }

    clBenchCloneDisk Source, Target;
    clBenchTargetBlock Block;
    clStep Root;
};

const char* OutcomeName(VerifyOutcome outcome) {
    switch (outcome) {
        case VerifyOutcome::Verified: return "verified";
        case VerifyOutcome::Differs: return "differs";
        case VerifyOutcome::Cancelled: return "cancelled";
        case VerifyOutcome::ReadFailed: return "read-failed";
        default: return "not-run";
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long mftMemory = 0;
    std::string sourceTiming, targetTiming;
    bool inDock = false, verify = false;
    for (;;) {
        if (argc >= 3 && std::string(argv[1]) == "--mft-memory") {
            mftMemory = std::strtoull(argv[2], nullptr, 10);
        } else if (argc >= 3 && std::string(argv[1]) == "--timing") {
            const std::string pair = argv[2];
            const std::size_t dash = pair.find('-');
            if (dash == std::string::npos) {
                std::fprintf(stderr, "--timing takes SRC-TGT, e.g. hdd-ssd\n");
                return 2;
            }
            sourceTiming = pair.substr(0, dash);
            targetTiming = pair.substr(dash + 1);
        } else if (argc >= 2 && std::string(argv[1]) == "--verify") {
            verify = true;
            argc -= 1;
            argv += 1;
            continue;
        } else if (argc >= 2 && std::string(argv[1]) == "--in-dock") {
            inDock = true;
            argv += 1;
            argc -= 1;
            continue;
        } else {
            break;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: replikon_bench [--mft-memory BYTES] [--timing SRC-TGT] [--in-dock] [--verify] SOURCE.img TARGET.img\n");
        return 2;
    }
    const std::string timingSource = sourceTiming.empty() ? "" : " timing=" + sourceTiming;
    const std::string timingTarget = targetTiming.empty() ? "" : " timing=" + targetTiming;
    const std::string machineText =
        "machine windows=C:\\WINDOWS\n"
        "controller hc0 ports=4\n"
        "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" "
        "product-name=\"Replikon Clone Dock\"\n"
        "disk source on=dock bay=A image=\"" + std::string(argv[1]) + "\"" + (inDock ? " removable=no" : " writable=no") + timingSource + "\n"
        "disk target on=dock bay=B image=\"" + std::string(argv[2]) + "\"" + (inDock ? " removable=no" : "") + timingTarget + "\n";
    sim::Machine machine;
    std::string error;
    if (!machine.LoadText(machineText, ".", &error)) {
        std::fprintf(stderr, "machine: %s\n", error.c_str());
        return 2;
    }
    hw::SetHardware(&machine);

    // The disks with their USB devices linked, as the program sees them (the dock needs both).
    clDeviceTree tree;
    auto* hcis = new clWinUsbHciList;
    auto* diskList = new clNtDiskList;
    tree.AddList(hcis);
    tree.AddList(diskList);
    tree.EnumerateAll();
    tree.CrossLink();
    clNtDiskList& disks = *diskList;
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

    clDockList docks;
    clBenchDockHost host;
    if (inDock) {
        const clDockList::Offer first = docks.OfferDisk(source, nullptr);
        const clDockList::Offer second = docks.OfferDisk(target, nullptr);
        host.Dock = second.Dock;
        if (!host.Dock || !host.CanCopyInDock(source, target)) {
            std::fprintf(stderr, "the dock cannot copy between its bays (offers %d %d)\n", static_cast<int>(first.Result),
                         static_cast<int>(second.Result));
            return 2;
        }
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
    if (inDock) process->Host = &host;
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
    // The verify after the clone, with the clone's modelled figures taken before it.
    std::string verified;
    if (verify) {
        const sim::TimingReport cloneTiming = machine.Timing();
        VerifyResult v;
        if (clone && result == crOk) {
            clBenchVerifyView view(source, target);
            view.Block.R.RegionKind = kRegionPartition;
            view.Block.R.RegionNumber = 1;
            view.Block.R.RegionStart = 0;
            view.Block.R.RegionLength = targetSectors;
            view.Block.Clone = clone;
            view.Block.Finished = true;
            view.Block.Ordinal = 1;
            clDriveCopyStep verifyStep;
            verifyStep.Parent = &view.Root;
            StepStart(&view.Root);
            StepStart(&verifyStep);
            v = VerifyClonePartitions(view, &verifyStep);
            view.Block.Clone = nullptr;
        }
        char text[256];
        std::snprintf(text, sizeof text, " verify=%s verify_bytes=%llu", OutcomeName(v.Outcome),
                      static_cast<unsigned long long>(v.BytesCompared));
        verified = text;
        const sim::TimingReport after = machine.Timing();
        if (after.active) {
            double sourceBusy = 0;
            for (const sim::TimingDiskReport& d : cloneTiming.disks)
                if (d.id == "source") sourceBusy = d.busy;
            std::snprintf(text, sizeof text, " verify_model=%.3f clone_model=%.3f clone_source_model=%.3f",
                          after.total - cloneTiming.total, cloneTiming.total, sourceBusy);
            verified += text;
        }
    }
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
    docks.ForgetAll();
    tree.Clear();
    std::string model;
    const sim::TimingReport timing = machine.Timing();
    if (timing.active) {
        char text[256];
        double busy[3] = {0, 0, 0};
        unsigned long long requests = 0, positioned = 0;
        for (const sim::TimingDiskReport& d : timing.disks) {
            busy[d.id == "source" ? 0 : 1] = d.busy;
            if (d.id == "source") {
                requests = d.requests;
                positioned = d.positioned;
            }
        }
        for (const sim::TimingLinkReport& l : timing.links) busy[2] = l.busy;
        std::snprintf(text, sizeof text,
                      " model=%.3f model_source=%.3f model_target=%.3f model_link=%.3f source_requests=%llu "
                      "source_positioned=%llu",
                      timing.total, busy[0], busy[1], busy[2], requests, positioned);
        model = text;
    }
    std::printf("kind=%s result=%d seconds=%.3f read=%lld written=%lld merged=%llu mft_pages_spilled=%llu "
                "mft_pages_read_back=%llu%s%s\n",
                kind, result, seconds, static_cast<long long>(readBytes), static_cast<long long>(writeBytes), merged,
                spilled, readBack, model.c_str(), verified.c_str());
    return result == crOk ? 0 : 1;
}
