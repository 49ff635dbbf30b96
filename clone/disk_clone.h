// The whole-disk clone: lays the source's partitions out on the target, prepares one clone per
// formatted partition, runs them, copies the boot track and loader and restores the table.
// The disk list and the progress page take part through clDiskCloneView.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clone/clone_disk.h"
#include "clone/clone_process.h"
#include "clone/clone_verify.h"
#include "winsupport/step.h"
#include "devices/partition_entries.h"
#include "winsupport/message_numbers.h"

// The mounted volume of a source partition.
struct clCloneVolume {
    clStorage* Disk = nullptr;  // the disk that holds the volume
    uint64_t StartSector = 0;
    uint64_t PartitionSectors = 0;
    uint8_t Letter = 0;
};

// A partition block of the source disk row.
class clCloneSourceBlock : public clBadSectorReceiver {
public:
    virtual const Region& GetRegion() = 0;
    // Kind of the block's first sector, 0 when not formatted or unreadable.
    virtual uint8_t GetFsKind() = 0;
    virtual bool GetBadSectors() = 0;
    // Clears the bad-sector flag and redraws.
    virtual void ClearBadSectors() = 0;
    // The mounted volume, when there is one.
    virtual bool GetVolume(clCloneVolume& volume) { return false; }
    // The region was cut short by an overlapping partition (RegionPrevLength is its real size).
    virtual bool GetSizeMismatch() { return false; }
};

// A partition block of the target disk row.
class clCloneTargetBlock {
public:
    virtual ~clCloneTargetBlock() = default;
    virtual const Region& GetRegion() = 0;
    virtual void ShowBar(bool visible) {}
    virtual void SetBar(int percent) {}

    clCustomDriveClone* Clone = nullptr;  // owned for the length of a clone
    clDriveCopyStep* Step = nullptr;      // owned for the length of a clone
    int Ordinal = 0;  // the source partition it receives, counted from 1 in disk order
    bool Started = false;                 // its clone began to write
    bool Finished = false;                // its clone ran to the end
    uint32_t StartTick = 0, EndTick = 0;  // StepTickCount around its run
};

struct CloneReport;

class clDiskCloneView {
public:
    virtual ~clDiskCloneView() = default;
    virtual clCloneDisk* GetSourceDisk() = 0;
    virtual clCloneDisk* GetTargetDisk() = 0;
    virtual int GetSourceBlockCount() = 0;
    virtual clCloneSourceBlock* GetSourceBlock(int index) = 0;
    virtual int GetTargetBlockCount() = 0;
    virtual clCloneTargetBlock* GetTargetBlock(int index) = 0;
    // The target row keeps the target's signature during the clone.
    virtual void SetTargetSignature(uint32_t signature) {}
    // The target row rebuilds its blocks from the disk and the work area lays itself out again.
    virtual void RebuildTargetBlocks() {}
    // The progress page's root step and Cancelled flag.
    virtual clStep* GetRootStep() = 0;
    virtual bool IsCancelled() = 0;
    // OnPartitionProgress of the progress page bound to the block.
    virtual clStepEvent GetProgressEvent(clCloneTargetBlock* block) { return clStepEvent(); }
    // The free space of a larger target goes to the largest FAT or NTFS volume.
    virtual bool UseWholeTargetDisk() { return false; }
    // The clone dock and run icon; null without a dock.
    virtual clCloneHost* GetCloneHost() { return nullptr; }
    // System folder, Windows folder and common application-data folder (empty when unknown).
    virtual void GetExcludedFolders(std::wstring& system, std::wstring& windows, std::wstring& commonData) {}

    // Whether the target is read back and compared with the source after a clone that ended well.
    virtual bool VerifyAfterClone() { return false; }
    // OnVerifyProgress of the progress page: called on every count change of the verify's step.
    virtual clStepEvent GetVerifyProgressEvent() { return clStepEvent(); }

    // The verify's outcome (NotRun unless it was asked for and the clone ended well).
    VerifyResult Verify;
    // The partition being verified (counted from 1 in disk order), 0 outside the verify.
    int VerifyingPartition = 0;
    // The table the clone laid out on the target, kept for the verify.
    std::vector<PartitionTableEntry> PlannedEntries;
    bool PlannedIsGpt = false;
    hw::DriveLayoutEx PlannedGpt;

    // Partitions (counted from 1 in disk order) copied whole, sector by sector, because their
    // file system is damaged; filled by the clone.
    std::vector<int> WholeCopies;
    // A damaged partition whose target partition is smaller than it (the clone ended with
    // kMsgDamagedNeedsFullSize): its number and the bytes it needs.
    int DamagedPartition = 0;
    uint64_t DamagedBytes = 0;
    // Some source partition had unreadable sectors (set at the end of the clone).
    bool BadSectorsFound = false;
    // When set, the clone fills its partitions in before they are released.
    CloneReport* Report = nullptr;
};

int MapResult(int code);
// Adds the never-copied system files of the running Windows to the process.
void BuildExcludedPaths(clDriveReplikonProcess* process, const std::wstring& system, const std::wstring& windows,
                        const std::wstring& commonData);

// The disk work; 0 or a message id. Release with ReleaseAllPartitions afterwards.
int CloneDisk(clDiskCloneView& view);
int PrepareAllPartitions(clDiskCloneView& view);
int PreparePartition(clDiskCloneView& view, clCloneDisk* sourceDisk, clCloneSourceBlock* sourceEntry, int index);
int ExecuteAllPartitions(clDiskCloneView& view);
int ExecutePartition(clDiskCloneView& view, clCloneTargetBlock* targetEntry);
void ReleaseAllPartitions(clDiskCloneView& view);
// Whether a folder clone's result means that the source's file system is damaged (its structures
// are not what the clone can rebuild from) rather than that the source could not be read.
bool IsDamagedFileSystem(clCustomDriveClone* clone, int code);
// Replaces the block's failed folder clone by the sector clone of the whole partition and
// prepares it; 0, kMsgDamagedNeedsFullSize when the target partition cannot hold the source
// partition (nothing is written then), or the sector clone's message.
int CopyPartitionWhole(clDiskCloneView& view, clCloneTargetBlock* targetEntry);
// CloneDisk, the verify when the view asks for it (view.Verify), ReleaseAllPartitions and the root
// step's end; the message to show (0 for none): kMsgCloneComplete, kMsgCloneVerified,
// kMsgCloneCompleteBadSectors, kMsgCloneCompleteDamaged (view.WholeCopies names the partitions),
// a verify message (kMsgVerifyFileDiffers, kMsgVerifySectorDiffers, kMsgVerifyBootDiffers,
// kMsgVerifyTableDiffers, kMsgVerifyReadFailed, kMsgVerifyCancelled) or an error message.
int RunDiskCloneJob(clDiskCloneView& view);
