#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clone/clone_process.h"
#include "clone/fat_clone.h"
#include "clone/ntfs_clone.h"
#include "devices/device.h"
#include "devices/dock.h"

namespace {

clDiskDriveRead* DiskReader(clCustomDriveRead* reader) { return dynamic_cast<clDiskDriveRead*>(reader); }
clFixedDiskDriveWrite* DiskWriter(clCustomDriveWrite* writer) {
    return dynamic_cast<clFixedDiskDriveWrite*>(writer);
}

// Whether the source partition still answers a read of its first sector.
bool SourceAnswers(clCustomDriveRead* reader) {
    clDiskDriveRead* disk = DiskReader(reader);
    if (!disk || !disk->Disk || disk->PartitionStart == kNoPartitionStart) return false;
    uint32_t bytes = disk->Layout.BytesPerSector < 512 ? 512 : disk->Layout.BytesPerSector;
    void* probe = std::calloc(1, bytes);
    bool answers = probe && disk->Disk->ReadSectors(disk->PartitionStart, probe, 1);
    std::free(probe);
    return answers;
}

}  // namespace

clStorage* clReplikonProcess::SourceDisk() const {
    clDiskDriveRead* reader = DiskReader(Source);
    return reader ? reader->Disk : nullptr;
}

clStorage* clReplikonProcess::TargetDisk() const {
    clFixedDiskDriveWrite* writer = DiskWriter(Target);
    return writer ? writer->Disk : nullptr;
}

bool clReplikonProcess::CanReadAhead() {
    clStorage* source = SourceDisk();
    clStorage* target = TargetDisk();
    return source && target && source != target;
}

uint64_t clReplikonProcess::SourcePartitionStart() const {
    clDiskDriveRead* reader = DiskReader(Source);
    return reader ? reader->PartitionStart : kNoPartitionStart;
}

bool clReplikonProcess::WritePartitionSectors(uint64_t sector, const void* buffer, uint32_t count) {
    // The computer writes these itself (the boot sector too, through the target stream).
    if (Host) Host->ShowRunIcon(false);
    if (sector == 0 || count == 0 || !buffer || !Target) return false;
    clStorage* disk = TargetDisk();
    if (!disk || Target->PartitionStart == kNoPartitionStart) return false;
    if (!SectorRangeInside(sector, count, Target->Layout.TotalSectors)) return false;
    return disk->WriteSectors(Target->PartitionStart + sector, buffer, count);
}

bool clReplikonProcess::ReadTargetSectors(uint64_t sector, void* buffer, uint32_t count) {
    if (count == 0 || !buffer || !Target) return false;
    clStorage* disk = TargetDisk();
    if (!disk || Target->PartitionStart == kNoPartitionStart) return false;
    if (!SectorRangeInside(sector, count, Target->Layout.TotalSectors)) return false;
    return disk->ReadSectors(Target->PartitionStart + sector, buffer, count);
}

bool clReplikonProcess::DeviceCopy(uint64_t sourceSector, uint64_t targetSector, uint64_t count, clStep* step) {
    if (!Host || !Source || !Target) return false;
    clStorage* sourceDisk = SourceDisk();
    clStorage* targetDisk = TargetDisk();
    const uint64_t sourceStart = SourcePartitionStart();
    if (!sourceDisk || !targetDisk || sourceStart == kNoPartitionStart ||
        Target->PartitionStart == kNoPartitionStart)
        return false;
    Host->ShowRunIcon(true);
    if (targetSector == 0) {
        // Sector 0 of the target partition is written by the program at the end of the clone.
        if (count == 0) return true;
        ++sourceSector;
        ++targetSector;
        --count;
        if (count == 0) return true;
    }
    if (!SectorRangeInside(targetSector, count, Target->Layout.TotalSectors) ||
        !SectorRangeInside(sourceSector, count, Source->Layout.TotalSectors))
        return false;
    // One dock command per chunk, so that a chunk the dock cannot copy is known exactly.
    const uint32_t sectorBytes = Source->Layout.BytesPerSector;
    const uint64_t chunk = sectorBytes && kDockCopyChunkBytes / sectorBytes ? kDockCopyChunkBytes / sectorBytes : 1;
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(chunk, count - done);
        if (!Host->CopyInDock(sourceDisk, targetDisk, sourceStart + sourceSector + done,
                              Target->PartitionStart + targetSector + done, n, step)) {
            if (StepStopped(step)) return false;
            // The bridge fails a whole command for one unreadable sector (or any fault of its
            // own): the computer copies that chunk with the source stream's recovery, which
            // tells a failing read from a failing write, and the dock goes on with the next.
            if (!HostCopyPartitionRange(sourceSector + done, targetSector + done, n, step)) {
                if (!StepStopped(step) && LastFailure == crWriteFailed && !SourceAnswers(Source))
                    LastFailure = crReadFailed;
                return false;
            }
            Host->ShowRunIcon(true);
        }
        done += n;
    }
    return true;
}

bool clReplikonProcess::HostCopyPartitionRange(uint64_t sourceSector, uint64_t targetSector, uint64_t count,
                                               clStep* step) {
    LastFailure = crWriteFailed;
    if (!Source || !Target || Source->Layout.BytesPerSector == 0) return false;
    const uint64_t sourceData = Source->Layout.DataSector, targetData = Target->Layout.DataSector;
    if (sourceSector < sourceData || targetSector < targetData) return false;
    return CopyDataSectors(sourceSector - sourceData, targetSector - targetData,
                           count * Source->Layout.BytesPerSector, step);
}

bool clReplikonProcess::UsesDeviceCopy() {
    return Host && Host->CanCopyInDock(SourceDisk(), TargetDisk());
}

void clReplikonProcess::Begin() {
    clDriveReplikonProcess::Begin();
    SnapshotActive = false;
    if (Buffer && Snapshot) {
        SnapshotActive = Snapshot->Create(Source, Step);
        if (!SnapshotActive) {
            Snapshot->Close();
            Snapshot->Delete();
        }
    }
}

void clReplikonProcess::End() {
    clDriveReplikonProcess::End();
    if (Snapshot) Snapshot->Close();
    SnapshotActive = false;
}

bool clReplikonProcess::ReadMetadataSectors(uint64_t sector, void* buffer, uint32_t count) {
    if (SnapshotActive && Snapshot && Source)
        return Snapshot->Read(sector, buffer, count, Source->Layout.BytesPerSector);
    return clDriveReplikonProcess::ReadMetadataSectors(sector, buffer, count);
}

clCustomDriveClone* clReplikonProcess::CreateClone() {
    if (!Source || !Target) return nullptr;
    if (!Source->Open()) return nullptr;
    clCustomDriveClone* clone = nullptr;
    switch (Source->FsKind) {
        case fsFat12:
        case fsFat16:
        case fsFat32:
            // A volume whose logical sectors cannot be counted in the disk's is copied whole.
            if (FatNeedsSectorCopy(Source->BootSector, Source->Layout.BytesPerSector, Source->FsKind == fsFat32))
                clone = new clUnknownDriveClone();
            else
                clone = NewFatDriveFoldersClone(Source->FsKind);
            break;
        case fsNtfs:
            clone = new clNtfsDriveFoldersClone();
            break;
        default:
            // Every other partition is copied sector by sector, whatever its first sector holds:
            // ext, swap, LVM, BitLocker and unknown volumes start with sectors of their own.
            clone = new clUnknownDriveClone();
            break;
    }
    if (!clone) return nullptr;
    clone->Process = this;
    return clone;
}

void clReplikonProcess::DestroyProcess() {
    delete Source;
    Source = nullptr;
    delete Target;
    Target = nullptr;
    delete this;
}
