// The target's GPT adapted from the source's: a fresh table sized to the target, each partition
// keeping its type, unique identifier, attributes and name. Results are message ids as in
// partition_layout.h.
#pragma once

#include <cstdint>

#include "clone/clone_disk.h"
#include "clone/partition_layout.h"
#include "platform/hw/drive_layout_ex.h"

// Whether the layout is a GPT.
inline bool IsGptLayout(const hw::DriveLayoutEx& layout) { return layout.PartitionStyle == hw::kPartitionStyleGpt; }
// Whether an entry of a GPT holds a partition (a type and a length).
bool IsUsedGptEntry(const hw::PartitionInfoEx& p);

// The source's table moved to a target of `targetSectors` sectors of `targetSectorSize` bytes,
// sizes unplanned: the usable range recomputed for the target, partitions in their array order,
// each start moved to the target's sectors (never before the end of the partition in front of it
// or the usable range) and each length rounded up to whole target sectors and cut at the usable
// end. False when the target cannot hold the table or a partition would start beyond its usable end.
bool AdaptGptLayout(const hw::DriveLayoutEx& source, uint32_t sourceSectorSize, uint32_t targetSectorSize,
                    uint64_t targetSectors, const hw::Guid& diskId, hw::DriveLayoutEx* target);

// The disk identifier the target gets: its own when it already carries a GPT with an identifier
// other than the source's, otherwise a new random one.
hw::Guid ChooseTargetDiskId(clCloneDisk* target, const hw::DriveLayoutEx& source);
// A random identifier (version 4).
hw::Guid NewRandomGuid();

// The layout plan of a GPT source on the target, with the rules of an MBR's plan: partitions in
// the target's usable range (the backup table at the target's end), FAT and NTFS volumes shrunk
// in proportion on a smaller target (never below their minimum), every other partition at its
// full size, later partitions moved forward; with useWholeDisk a larger target's free space goes
// to the largest FAT or NTFS volume. 0, or kMsgReadFailed / kMsgWriteFailed for a disk without a
// sector size. Reads the source only.
int PlanGptLayout(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout, bool useWholeDisk,
                  LayoutPlan& plan);
// The target's table from a fitting GPT plan: the source's entries (type, unique identifier,
// attributes, name) at their planned places, the usable range of the target, `diskId`.
bool BuildGptTable(const hw::DriveLayoutEx& source, const LayoutPlan& plan, uint32_t targetSectorSize,
                   uint64_t targetSectors, const hw::Guid& diskId, hw::DriveLayoutEx* target);

// Like CheckLayout for a GPT source (sizes kept on a larger target): 20052 when the plan does not
// fit; 20051 when the source cannot be read.
int CheckGptLayout(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout);
// Zeroes the first sector of every new partition and writes the planned table to the target
// (protective MBR, both headers and arrays, through the system); *written gets the table.
int LayOutGptPartitions(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout,
                        const hw::Guid& diskId, hw::DriveLayoutEx* written);
int LayOutGptPartitions(clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout, const LayoutPlan& plan,
                        const hw::Guid& diskId, hw::DriveLayoutEx* written);
// The table without its partitions: the system lets go of the target's volumes.
bool ClearGptLayout(clCloneDisk* target, const hw::DriveLayoutEx& table);
// Before an MBR is laid out on a target that carries a GPT: the table becomes an empty MBR with the
// signature (the system removes both GPT headers). True also when the target has no GPT.
bool ClearGptTarget(clCloneDisk* target, uint32_t signature);
