#include "clone/disk_clone.h"

#include <cstdlib>
#include <vector>

#include "clone/clone_report.h"
#include "clone/engine_hooks.h"
#include "clone/excluded_entries.h"
#include "clone/gpt_layout.h"
#include "clone/partition_layout.h"
#include "platform/base/bytes.h"

int MapResult(int code) {
    switch (code) {
        case crOk: return 0;
        case crNoMemory: return kMsgNoMemory;
        case crCancelled: return kMsgCancel;
        case crReadFailed: return kMsgReadFailed;
        case crWriteFailed: return kMsgWriteFailed;
        case crBadFileSystem: return kMsgReadFailed;
        default: return kMsgInitFailed;
    }
}

void BuildExcludedPaths(clDriveReplikonProcess* process, const std::wstring& system, const std::wstring& windows,
                        const std::wstring& commonData) {
    if (!process) return;
    size_t count = 0;
    const ExcludedEntry* entries = GetExcludedEntries(&count);
    for (size_t i = 0; i < count; ++i) {
        const std::wstring* base = nullptr;
        switch (entries[i].Base) {
            case kExcludedSystemFolder: base = &system; break;
            case kExcludedWindowsFolder: base = &windows; break;
            case kExcludedCommonData: base = &commonData; break;
            case kExcludedVolumeRoot: break;  // tested by ShouldCopy on every volume
        }
        if (base && !base->empty()) process->AddExcludedPath(*base + entries[i].Name);
    }
}

namespace {

clCustomDriveClone* CreatePartitionClone(clDiskCloneView& view, clCloneSourceBlock* sourceEntry,
                                         clCloneDisk* sourceDisk, clCloneTargetBlock* targetEntry,
                                         clCloneDisk* targetDisk) {
    auto* step = new clDriveCopyStep();
    targetEntry->Step = step;
    step->OnChange = view.GetProgressEvent(targetEntry);
    step->Parent = view.GetRootStep();

    auto* process = new clReplikonProcess();
    process->Host = view.GetCloneHost();
    auto* reader = new clCloneDiskDriveRead();
    clCloneVolume volume;
    const Region& source = sourceEntry->GetRegion();
    if (sourceEntry->GetVolume(volume) && volume.Disk) {
        reader->SetSource(volume.Disk, volume.StartSector, volume.PartitionSectors);
        reader->DriveLetter = volume.Letter;
        reader->WaitForCleanFat = true;
    } else {
        uint64_t length = sourceEntry->GetSizeMismatch() ? source.RegionPrevLength : source.RegionLength;
        reader->SetSource(sourceDisk->GetStorage(), source.RegionStart, length);
        reader->WaitForCleanFat = false;
    }
    reader->StopStep = step;
    sourceEntry->ClearBadSectors();
    reader->SourceEntry = sourceEntry;
    process->Source = reader;
    std::wstring system, windows, commonData;
    view.GetExcludedFolders(system, windows, commonData);
    BuildExcludedPaths(process, system, windows, commonData);

    auto* writer = new clFixedDiskDriveWrite();
    const Region& target = targetEntry->GetRegion();
    writer->SetTarget(targetDisk->GetStorage(), target.RegionStart, target.RegionLength);
    process->Target = writer;

    clCustomDriveClone* clone = process->CreateClone();
    if (!clone) {
        process->DestroyProcess();
        return nullptr;
    }
    process->Step = step;
    targetEntry->Clone = clone;
    targetEntry->Started = targetEntry->Finished = false;
    return clone;
}

// The target block of partition `number`: the one at `index` when it is that partition, otherwise
// the only partition block with that number.
clCloneTargetBlock* FindTargetBlock(clDiskCloneView& view, int32_t number, int index) {
    auto isPartition = [number](clCloneTargetBlock* b) {
        return b && b->GetRegion().RegionKind == kRegionPartition && b->GetRegion().RegionNumber == number;
    };
    const int count = view.GetTargetBlockCount();
    if (index >= 0 && index < count && isPartition(view.GetTargetBlock(index))) return view.GetTargetBlock(index);
    clCloneTargetBlock* found = nullptr;
    for (int i = 0; i < count; ++i) {
        clCloneTargetBlock* b = view.GetTargetBlock(i);
        if (!isPartition(b)) continue;
        if (found) return nullptr;  // two blocks of one partition: the row is not the target's table
        found = b;
    }
    return found;
}

// A partition whose clone began to write but did not end must not look like a volume once its entry is back
// in the table: its first 8 KiB (boot sector, the FAT32 backup) and its last sector (the NTFS
// backup boot sector) are zeroed. Writes only inside the target's partitions.
bool InvalidateUnfinishedPartitions(clDiskCloneView& view, clCloneDisk* target) {
    const uint32_t sectorSize = target->QuerySectorSize();
    if (sectorSize == 0) return false;
    const uint32_t head = sectorSize >= 8192 ? 1 : 8192 / sectorSize;
    std::vector<uint8_t> zeros(size_t(head) * sectorSize, 0);
    bool ok = true;
    for (int i = 0; i < view.GetTargetBlockCount(); ++i) {
        clCloneTargetBlock* block = view.GetTargetBlock(i);
        if (!block || !block->Clone || !block->Started || block->Finished) continue;
        const Region& r = block->GetRegion();
        if (r.RegionKind != kRegionPartition || r.RegionLength == 0) continue;
        const uint32_t n = r.RegionLength < head ? uint32_t(r.RegionLength) : head;
        if (!target->WriteDiskSectors(r.RegionStart, zeros.data(), n)) ok = false;
        if (r.RegionLength > n && !target->WriteDiskSectors(r.RegionStart + r.RegionLength - 1, zeros.data(), 1))
            ok = false;
    }
    return ok;
}

// After a cancel, a read failure or a damaged volume without room the table comes back; the
// partitions not finished are made unrecognisable first. A failure there is a write failure: the
// table then stays cleared.
int EndInterrupted(clDiskCloneView& view, clCloneDisk* target, int result) {
    if (result != kMsgCancel && result != kMsgReadFailed && result != kMsgDamagedNeedsFullSize) return result;
    return InvalidateUnfinishedPartitions(view, target) ? result : kMsgWriteFailed;
}

bool RestoreTable(clCloneDisk* target, uint32_t signature, const PartitionTableEntry* entries, uint32_t count) {
    return target->SetDriveLayout(signature, entries, count, target->QuerySectorSize());
}

}  // namespace

bool IsDamagedFileSystem(clCustomDriveClone* clone, int code) {
    if (code != crReadFailed && code != crBadFileSystem) return false;
    if (!clone || dynamic_cast<clUnknownDriveClone*>(clone) || !clone->Process || !clone->Process->Source) return false;
    return !clone->Process->Source->DeviceReadFailed;
}

namespace {

// Takes the counts of a step out of it and its ancestors, so that another clone can announce its
// own totals.
void ClearStepCounts(clStep* step) {
    if (!step) return;
    step->AddReadDone(-step->ReadDone);
    step->AddWriteDone(-step->WriteDone);
    step->AddReadTotal(-step->ReadTotal);
    step->AddWriteTotal(-step->WriteTotal);
}

}  // namespace

int CopyPartitionWhole(clDiskCloneView& view, clCloneTargetBlock* targetEntry) {
    if (!targetEntry || !targetEntry->Clone || !targetEntry->Clone->Process) return kMsgInitFailed;
    clReplikonProcess* process = targetEntry->Clone->Process;
    auto* source = dynamic_cast<clDiskDriveRead*>(process->Source);
    auto* target = dynamic_cast<clFixedDiskDriveWrite*>(process->Target);
    if (!source || !target || !source->Disk || !target->Disk) return kMsgInitFailed;
    // The folder clone left its layouts behind: the sector clone starts from the partitions.
    source->Layout.BytesPerSector = source->Disk->GetSectorSize();
    source->Layout.TotalSectors = source->PartitionSectors;
    target->Layout.BytesPerSector = target->Disk->GetSectorSize();
    target->Layout.TotalSectors = target->PartitionSectors;
    const uint64_t bytes = source->PartitionSectors * source->Layout.BytesPerSector;
    if (target->Layout.BytesPerSector == 0 ||
        DivCeil(bytes, target->Layout.BytesPerSector) > target->PartitionSectors) {
        view.DamagedPartition = targetEntry->Ordinal;
        view.DamagedBytes = bytes;
        return kMsgDamagedNeedsFullSize;
    }
    process->MergeCopies = false;
    // The sector copy reads everything again: what the folder clone put down to files is void.
    source->UnreadableSpans.clear();
    source->UnreadableFiles.clear();
    process->Snapshot = nullptr;
    process->Pending = clCustomFileSystemDriveProcess::PendingCopy();
    auto* whole = new clUnknownDriveClone();
    whole->Process = process;
    delete targetEntry->Clone;
    targetEntry->Clone = whole;
    ClearStepCounts(process->Step);
    view.WholeCopies.push_back(targetEntry->Ordinal);
    const int r = whole->Prepare();
    return r == crOk ? 0 : MapResult(r);
}

int PreparePartition(clDiskCloneView& view, clCloneDisk* sourceDisk, clCloneSourceBlock* sourceEntry, int index) {
    const Region& source = sourceEntry->GetRegion();
    // Every partition is copied; only free space has no clone.
    if (source.RegionKind != kRegionPartition) return 0;
    // The target block of the same partition: the rows list free space and slack of each disk in
    // its own sectors, so positions in the two rows need not agree (512- and 4096-byte sectors).
    clCloneTargetBlock* targetEntry = FindTargetBlock(view, source.RegionNumber, index);
    if (!targetEntry) return kMsgWriteFailed;
    clCustomDriveClone* clone = CreatePartitionClone(view, sourceEntry, sourceDisk, targetEntry, view.GetTargetDisk());
    if (!clone) return kMsgNoMemory;
    int ordinal = 0;
    for (int i = 0; i <= index && i < view.GetSourceBlockCount(); ++i) {
        clCloneSourceBlock* b = view.GetSourceBlock(i);
        if (b && b->GetRegion().RegionKind == kRegionPartition) ++ordinal;
    }
    targetEntry->Ordinal = ordinal;
    int r = clone->Prepare();
    // A file system the folder clone cannot rebuild from is copied whole.
    if (IsDamagedFileSystem(clone, r)) {
        if (int whole = CopyPartitionWhole(view, targetEntry)) return whole;
        r = crOk;
    }
    if (r != crOk) return MapResult(r);
    targetEntry->SetBar(0);
    targetEntry->ShowBar(true);
    return 0;
}

int PrepareAllPartitions(clDiskCloneView& view) {
    clCloneDisk* sourceDisk = view.GetSourceDisk();
    for (int i = 0; i < view.GetSourceBlockCount(); ++i) {
        clCloneSourceBlock* block = view.GetSourceBlock(i);
        if (!block) continue;
        int r = PreparePartition(view, sourceDisk, block, i);
        if (r != 0) return r;
    }
    return 0;
}

int ExecutePartition(clDiskCloneView& view, clCloneTargetBlock* targetEntry) {
    if (!targetEntry || !targetEntry->Clone) return 0;
    targetEntry->Started = true;
    targetEntry->StartTick = StepTickCount();
    int r = targetEntry->Clone->Execute();
    // Damage found by the walk: the sector copy of the whole partition overwrites what the folder
    // clone wrote.
    if (IsDamagedFileSystem(targetEntry->Clone, r)) {
        if (int whole = CopyPartitionWhole(view, targetEntry)) {
            targetEntry->EndTick = StepTickCount();
            return whole;
        }
        r = targetEntry->Clone->Execute();
    }
    targetEntry->EndTick = StepTickCount();
    if (r != crOk) return MapResult(r);
    StepFinish(targetEntry->Step);
    targetEntry->Finished = true;
    return 0;
}

int ExecuteAllPartitions(clDiskCloneView& view) {
    for (int i = 0; i < view.GetTargetBlockCount(); ++i) {
        int r = ExecutePartition(view, view.GetTargetBlock(i));
        if (r != 0) return r;
        EnginePumpMessages();
        if (view.IsCancelled()) return kMsgCancel;
    }
    return 0;
}

void ReleaseAllPartitions(clDiskCloneView& view) {
    for (int i = 0; i < view.GetTargetBlockCount(); ++i) {
        clCloneTargetBlock* block = view.GetTargetBlock(i);
        if (!block) continue;
        block->ShowBar(false);
        if (block->Clone) {
            clReplikonProcess* process = block->Clone->Process;
            if (process) process->DestroyProcess();
            delete block->Clone;
            block->Clone = nullptr;
        }
        delete block->Step;
        block->Step = nullptr;
    }
}

namespace {

// Preparing and running the partition clones, the same on both kinds of table.
int ClonePartitions(clDiskCloneView& view) {
    int result = PrepareAllPartitions(view);
    if (result == 0) {
        EnginePumpMessages();
        if (view.IsCancelled()) result = kMsgCancel;
    }
    if (result == 0) {
        StepStart(view.GetRootStep());
        result = ExecuteAllPartitions(view);
    }
    // The dock's copies are over: what follows the computer writes itself.
    if (clCloneHost* host = view.GetCloneHost()) host->ShowRunIcon(false);
    return result;
}

// A GPT source gives a GPT target, whatever its size. The table is cleared, written, cleared again
// while the partitions are written and restored at the end, as an MBR is; UEFI boots from the EFI
// system partition, so there is no boot track or loader.
int CloneGptDisk(clDiskCloneView& view, clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceGpt) {
    // The one plan of the target's table; refused before anything is written.
    LayoutPlan plan;
    if (int planned = PlanGptLayout(source, target, sourceGpt, view.UseWholeTargetDisk(), plan)) return planned;
    if (int fit = CheckLayout(plan)) return fit;
    const hw::Guid diskId = ChooseTargetDiskId(target, sourceGpt);
    view.SetTargetSignature(0);
    hw::DriveLayoutEx table;
    if (!BuildGptTable(sourceGpt, plan, target->QuerySectorSize(), target->QuerySectorCount(), diskId, &table) ||
        !ClearGptLayout(target, table))
        return kMsgWriteFailed;
    view.PlannedIsGpt = true;
    view.PlannedGpt = table;
    EnginePumpMessages();
    int result = LayOutGptPartitions(target, sourceGpt, plan, diskId, &table);
    if (result != 0) return result;
    view.RebuildTargetBlocks();
    EnginePumpMessages();
    if (!ClearGptLayout(target, table)) result = kMsgWriteFailed;
    EnginePumpMessages();
    // A Cancel clicked while the table was laid out: no partition is copied.
    if (result == 0 && view.IsCancelled()) result = kMsgCancel;
    if (result == 0) result = ClonePartitions(view);
    result = EndInterrupted(view, target, result);
    if (result == 0 || result == kMsgCancel || result == kMsgReadFailed || result == kMsgDamagedNeedsFullSize) {
        if (!target->SetDriveLayoutEx(table)) result = kMsgWriteFailed;
    }
    EnginePumpMessages();
    return result;
}

}  // namespace

int CloneDisk(clDiskCloneView& view) {
    clCloneDisk* source = view.GetSourceDisk();
    clCloneDisk* target = view.GetTargetDisk();
    if (!source || !target) return kMsgInitFailed;
    hw::DriveLayoutEx sourceLayout;
    if (source->GetDriveLayoutEx(&sourceLayout) && IsGptLayout(sourceLayout))
        return CloneGptDisk(view, source, target, sourceLayout);
    // The one plan of the target's layout; refused before anything is written: the target keeps
    // its table.
    LayoutPlan plan;
    if (int planned = PlanPartitionLayout(source, target, view.UseWholeTargetDisk(), plan)) return planned;
    if (int reach = CheckPartitionTableReach(source, plan)) return reach;
    // A layout that cannot hold every partition fails while the target is untouched.
    if (int fit = CheckLayout(plan)) return fit;
    const uint32_t signature = target->ReadSignature();
    view.SetTargetSignature(signature);
    // A target that carries a GPT becomes an MBR disk without one: no stale table stays behind.
    if (!ClearGptTarget(target, signature)) return kMsgWriteFailed;
    // The system must let go of the target's partitions before anything is written.
    if (!target->ClearDriveLayout(signature)) return kMsgWriteFailed;
    EnginePumpMessages();
    int result = LayOutPartitions(target, plan, signature);
    if (result != 0) return result;
    uint32_t count = 0;
    PartitionTableEntry* entries = target->ReadPartitionEntries(&count);
    if (!entries) return kMsgWriteFailed;
    view.PlannedIsGpt = false;
    view.PlannedEntries.assign(entries, entries + count);
    view.RebuildTargetBlocks();
    EnginePumpMessages();
    // The new partitions must not be mounted while they are written.
    if (!target->ClearDriveLayout(signature)) result = kMsgWriteFailed;
    EnginePumpMessages();
    // A Cancel clicked while the table was laid out: no partition is copied.
    if (result == 0 && view.IsCancelled()) result = kMsgCancel;

    if (result == 0) result = ClonePartitions(view);
    if (result == 0) result = CopyBootTrack(source, target, entries, count);
    result = EndInterrupted(view, target, result);
    if (result == 0 || result == kMsgCancel || result == kMsgReadFailed || result == kMsgDamagedNeedsFullSize) {
        // A table that cannot be restored leaves a target without its partitions: a write failure.
        if (!RestoreTable(target, signature, entries, count)) result = kMsgWriteFailed;
    }
    std::free(entries);
    EnginePumpMessages();
    return result;
}

namespace {

// The verify phase after a clone that ended well: the root step's counts become the verify's.
void RunVerify(clDiskCloneView& view) {
    clStep* root = view.GetRootStep();
    ClearStepCounts(root);
    StepStart(root);
    clDriveCopyStep step;
    step.Parent = root;
    step.OnChange = view.GetVerifyProgressEvent();
    view.Verify = VerifyClone(view, &step);
    view.VerifyingPartition = 0;
    if (view.Verify.Outcome == VerifyOutcome::Cancelled || view.IsCancelled())
        view.Verify.Outcome = VerifyOutcome::Cancelled;
    ClearStepCounts(&step);
}

int VerifyMessage(const VerifyResult& verify) {
    switch (verify.Outcome) {
        case VerifyOutcome::Differs:
            switch (verify.Kind) {
                case VerifyDifference::File: return kMsgVerifyFileDiffers;
                case VerifyDifference::Sector: return kMsgVerifySectorDiffers;
                case VerifyDifference::BootSector: return kMsgVerifyBootDiffers;
                default: return kMsgVerifyTableDiffers;
            }
        case VerifyOutcome::Cancelled: return kMsgVerifyCancelled;
        case VerifyOutcome::ReadFailed: return kMsgVerifyReadFailed;
        default: return 0;
    }
}

}  // namespace

int RunDiskCloneJob(clDiskCloneView& view) {
    view.Verify = VerifyResult();
    int result = CloneDisk(view);
    bool badSectors = false;
    for (int i = 0; i < view.GetSourceBlockCount(); ++i) {
        clCloneSourceBlock* block = view.GetSourceBlock(i);
        if (block && block->GetBadSectors()) badSectors = true;
    }
    view.BadSectorsFound = badSectors;
    // The clone's own figures, before the verify reads the partitions again.
    if (view.Report) CollectPartitionReports(view, view.Report->Partitions);
    if (result == 0 && view.VerifyAfterClone()) RunVerify(view);
    ReleaseAllPartitions(view);
    if (result == 0) {
        StepFinish(view.GetRootStep());
        if (const int verify = VerifyMessage(view.Verify)) return verify;
        if (!view.WholeCopies.empty()) return kMsgCloneCompleteDamaged;
        if (badSectors) return kMsgCloneCompleteBadSectors;
        return view.Verify.Outcome == VerifyOutcome::Verified ? kMsgCloneVerified : kMsgCloneComplete;
    }
    // A cancelled clone leaves a target that is not the source's copy: the user is told so.
    return result == kMsgCancel ? kMsgTargetIncomplete : result;
}
