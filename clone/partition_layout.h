// The target's partition table adapted from the source's, the boot track and the boot loader.
// Results are message ids: 0 on success, kMsgNoMemory, kMsgReadFailed (source unreadable),
// kMsgWriteFailed (target unwritable or the layout does not fit).
#pragma once

#include <cstdint>
#include <vector>

#include "clone/clone_disk.h"
#include "clone/volume_use.h"
#include "winsupport/message_numbers.h"

// Sectors a master boot record can address: every partition ends within the first 2^32 sectors.
constexpr uint64_t kMbrSectorLimit = 1ull << 32;

// Size of the loader image and its header fields.
constexpr uint32_t kBootLoaderBytes = 236;
constexpr uint32_t kBootLoaderSavedSectorOffset = 11;
// Longest boot track copied, in sectors.
constexpr uint32_t kMaxBootTrack = 63;

// The loader image (kBootLoaderBytes bytes, saved-sector byte 2).
const uint8_t* GetBootLoaderImage();

// One source partition (primary or logical) and its place on the target.
struct PlannedPartition {
    uint32_t Entry = 0;                          // index in the drive layout
    uint64_t SourceStart = 0, SourceBytes = 0;  // on the source, in bytes
    uint64_t TargetStart = 0, TargetBytes = 0;  // on the target, in bytes
    uint64_t MinimumBytes = 0;                  // smallest target partition that holds it
    uint8_t Kind = 0;                           // FsKind of its volume
    bool Rebuilt = false;                       // a measured FAT or NTFS volume the plan may size
                                                // (not measured when every size is kept)
    bool Damaged = false;                       // measured as a damaged file system: copied whole
};

// The source's layout on one target: every partition keeps its size where the target allows;
// on a smaller target the FAT and NTFS volumes shrink in proportion to their sizes (never below
// their minimum) and the partitions behind them move forward; with UseWholeDisk a larger
// target's free space goes to the largest FAT or NTFS volume.
struct LayoutPlan {
    bool Fits = false;
    uint64_t MissingBytes = 0;   // when it does not fit: what the target lacks
    uint64_t CapacityBytes = 0;  // the target's usable bytes: (sectors - 1) x sector size
    uint32_t TargetSectorBytes = 0;
    bool Gpt = false;            // the entries are a GPT's partitions in array order
    bool Changed = false;        // some partition gets another size or place than the source's
    std::vector<DriveLayoutEntry> Entries;     // the adapted drive layout (target bytes)
    std::vector<PlannedPartition> Partitions;  // in disk order
};

struct LayoutPlanRequest {
    uint32_t SourceSectorBytes = 0, TargetSectorBytes = 0;
    uint64_t TargetSectors = 0;
    std::vector<DriveLayoutEntry> Entries;  // the source's drive layout
    std::vector<VolumeUse> Volumes;         // one per entry (Kind 0: copied whole)
    bool UseWholeDisk = false;
    // Per entry (may be shorter): the partition keeps its source size however the target's size
    // differs (a GPT's EFI system partition: firmware and system updates expect its size).
    std::vector<bool> KeepSize;
    // A GPT: the entries are its partitions (in array order, none extended), placed within the
    // target's usable range [UsableStart, UsableEnd) in bytes.
    bool Gpt = false;
    uint64_t UsableStart = 0, UsableEnd = 0;
};

// The plan for a request; false only for a request without sector sizes.
bool PlanLayout(const LayoutPlanRequest& request, LayoutPlan& plan);
// Plans the request's entries: unless every partition keeps its place and size on the target,
// the source's FAT and NTFS volumes are measured first. Writes nothing.
void PlanMeasuredLayout(clCloneDisk* source, LayoutPlanRequest& request, LayoutPlan& plan);
// Reads the source's layout and, unless the target holds every partition at its place and size,
// measures its FAT and NTFS volumes, then plans. 0, or kMsgReadFailed when the source's layout cannot be
// read. Writes nothing.
int PlanPartitionLayout(clCloneDisk* source, clCloneDisk* target, bool useWholeDisk, LayoutPlan& plan);

// Whether the source's table can be laid out on the target (the plan fits). Reads the source
// only; writes nothing.
int CheckLayout(clCloneDisk* source, clCloneDisk* target);
int CheckLayout(const LayoutPlan& plan);
// Copies the source's partition table to the target, laid out as planned, with the target's
// signature, and zeroes the first sector of every new partition.
int LayOutPartitions(clCloneDisk* source, clCloneDisk* target, uint32_t signature);
int LayOutPartitions(clCloneDisk* target, const LayoutPlan& plan, uint32_t signature);
bool AdaptLayout(clCloneDisk* source, clCloneDisk* target, DriveLayoutInfo* layout);
// Adapts `count` drive-layout entries (groups of four) from source sectors of `ss` bytes to a
// target of `targetSectors` sectors of `ts` bytes.
bool AdaptLayoutEntries(uint32_t ss, uint32_t ts, uint64_t targetSectors, DriveLayoutEntry* entries,
                        uint32_t count);
// Entries of one flat list (a GPT's) moved to target sectors of `ts` bytes in the order of their
// starts, none before `usableStart` or the end of the one in front, lengths rounded up to whole
// sectors and cut at `usableEnd`. False when an entry would start at or beyond `usableEnd`.
bool AdaptFlatEntries(uint32_t ts, uint64_t usableStart, uint64_t usableEnd, std::vector<DriveLayoutEntry>& entries);
bool AdaptLayoutGroup(uint32_t sourceSectorSize, uint32_t targetSectorSize, uint64_t sourceContainerStart,
                      uint64_t targetContainerStart, uint64_t limit, DriveLayoutEntry* entries);
// Reads only: kMsgBeyondPartitionTable when a partition of the source, adapted to the target,
// would start or end past the target's kMbrSectorLimit, or when the source is a disk past its own
// limit that carries a protective entry of a larger table (type 0xEE): the target's table could
// not hold the clone without cutting it. kMsgReadFailed when the source's layout cannot be read, else 0.
int CheckPartitionTableReach(clCloneDisk* source, clCloneDisk* target);
int CheckPartitionTableReach(clCloneDisk* source, const LayoutPlan& plan);

// Sectors in front of the first partition to copy: the lowest start of the source's entries, in
// target sectors, at most 63, and below every target partition (targetEntries may be null).
uint32_t GetBootTrackLength(clCloneDisk* source, clCloneDisk* target, const PartitionTableEntry* targetEntries,
                            uint32_t targetCount);
// Copies the boot track, keeping the target's own disk signature and partition table in sector 0,
// then installs the loader.
int CopyBootTrack(clCloneDisk* source, clCloneDisk* target, const PartitionTableEntry* targetEntries,
                  uint32_t targetCount);
int CopyBootTrackSectors(clCloneDisk* source, clCloneDisk* target, uint32_t sectors);
// Sector 0 as it would be without the loader (two sectors of the disk's size, std::free), or null.
uint8_t* GetPlainMbr(clCloneDisk* disk);
int InstallBootLoader(clCloneDisk* source, clCloneDisk* target, uint32_t savedSector);
