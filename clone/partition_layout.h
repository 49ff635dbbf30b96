// The target's partition table adapted from the source's, the boot track and the boot loader.
// Results are message ids: 0 on success, kMsgNoMemory, kMsgReadFailed (source unreadable),
// kMsgWriteFailed (target unwritable or the layout does not fit).
#pragma once

#include <cstdint>

#include "clone/clone_disk.h"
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

// Whether the source's table can be adapted to the target: it fits, and every partition the
// target would hold shorter than the source is a FAT or NTFS volume (copied by its folders).
// Reads the source only; writes nothing.
int CheckLayout(clCloneDisk* source, clCloneDisk* target);
// Copies the source's partition table to the target, adapted, with the target's signature, and
// zeroes the first sector of every new partition.
int LayOutPartitions(clCloneDisk* source, clCloneDisk* target, uint32_t signature);
bool AdaptLayout(clCloneDisk* source, clCloneDisk* target, DriveLayoutInfo* layout);
bool AdaptLayoutGroup(uint32_t sourceSectorSize, uint32_t targetSectorSize, uint64_t sourceContainerStart,
                      uint64_t targetContainerStart, uint64_t limit, DriveLayoutEntry* entries);
// Reads only: kMsgBeyondPartitionTable when a partition of the source, adapted to the target,
// would start or end past the target's kMbrSectorLimit, or when the source is a disk past its own
// limit that carries a protective entry of a larger table (type 0xEE): the target's table could
// not hold the clone without cutting it. kMsgReadFailed when the source's layout cannot be read, else 0.
int CheckPartitionTableReach(clCloneDisk* source, clCloneDisk* target);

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
