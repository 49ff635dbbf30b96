// Partition-table entries read from a disk's boot-record chain, the drive layout built from them,
// and the disk region map drawn by the disk boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include "platform/hw/gpt.h"

class clStorage;

#pragma pack(push, 1)
// On-disk master/extended boot record entry. In arrays returned by ReadPartitionEntries the
// starting sector is absolute (relative to the start of the disk).
struct PartitionTableEntry {
    uint8_t BootIndicator;  // 0x80 = active
    uint8_t StartChs[3];
    uint8_t Type;
    uint8_t EndChs[3];
    uint32_t StartSector;
    uint32_t SectorCount;
};

// One 32-byte entry of the system's drive layout.
struct DriveLayoutEntry {
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t HiddenSectors;
    uint32_t PartitionNumber;
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint8_t RewritePartition;
    uint8_t Padding[4];
};

struct RegionMapHeader {
    uint32_t Capacity;            // region slots allocated
    uint32_t RegionCount;         // regions in use
    int32_t ActiveIndex;          // region of the active partition, -1 when none
    int32_t NextPartitionNumber;  // running counter
};

struct Region {
    uint8_t RegionKind;  // kRegionSlack, kRegionPartition or kRegionFree
    uint8_t RegionType;  // partition type for partitions, else 0
    int32_t RegionNumber;  // partition number for partitions, else -1
    uint64_t RegionStart;
    uint64_t RegionLength;
    uint64_t RegionPrevLength;  // length before an overlapping partition cut it short, else 0
};

// The map is one block: the header followed by Capacity region slots.
struct RegionMap {
    RegionMapHeader Header;
    Region Regions[1];
};
#pragma pack(pop)

static_assert(sizeof(PartitionTableEntry) == 16, "partition entry layout");
static_assert(sizeof(DriveLayoutEntry) == 32, "drive layout entry layout");
static_assert(sizeof(RegionMapHeader) == 16, "region map header layout");
static_assert(sizeof(Region) == 30, "region layout");

enum : uint8_t { kRegionSlack = 1, kRegionPartition = 2, kRegionFree = 3 };

// Gaps of at most this many sectors are slack, longer ones free space.
constexpr uint64_t kSlackLimit = 16000;
// The boot-record chain walk reads at most this many tables; a chain that leads back to a table
// already read ends there as well.
constexpr uint32_t kMaxPartitionTables = 128;

inline bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F; }

// Checks the signature and the four entries of one boot-record sector (at least 512 bytes).
bool IsValidPartitionTable(const uint8_t* sector);

// Walks the boot-record chain of the disk. Returns groups of four entries (one per table, in chain
// order, empty ones kept) with absolute starting sectors, or null when no table could be read or
// memory ran out; *count gets the number of entries. Free the array with std::free.
PartitionTableEntry* ReadPartitionEntries(clStorage* disk, uint32_t* count);

// One drive-layout entry per partition entry; null when count is 0, the sector size is not a power
// of two of at least 512, or memory runs out. Free with std::free.
DriveLayoutEntry* BuildLayoutEntries(const PartitionTableEntry* entries, uint32_t count, uint32_t sectorSize);

// Cuts the disk into regions of partitions, free space and slack. Entries starting beyond the disk
// are left out and lengths are cut at the disk's end, so every region lies within the disk.
// Null when diskSectors is 0 or memory runs out. Free with FreeRegionMap.
RegionMap* BuildRegionMap(const PartitionTableEntry* entries, uint32_t count, uint64_t diskSectors);
void FreeRegionMap(RegionMap* map);

// ---- GPT ----

// Region types of GPT partitions: a dynamic-disk partition keeps the MBR type that marks one, every
// other GPT partition is drawn under the protective type.
constexpr uint8_t kGptDynamicRegionType = 0x42;
constexpr uint8_t kGptRegionType = hw::kMbrTypeProtective;

// Message number of the name of a well-known GPT partition type, 0 for any other type.
int GetGptTypeMessage(const hw::Guid& type);
// The disk's GPT read sector by sector: the primary copy, or the backup when the primary is damaged
// (gpt->FromBackup). False for a disk without a protective MBR entry or without a sound GPT.
bool ReadGptPartitions(clStorage* disk, hw::GptDisk* gpt);
// The region map of a GPT disk: its partitions numbered in array order, partitions starting beyond
// the disk left out and lengths cut at the disk's end. Null when diskSectors is 0 or memory runs out.
RegionMap* BuildGptRegionMap(const hw::GptDisk& gpt, uint64_t diskSectors);

// Bytes of the map that matter for comparisons: the header and the regions in use.
size_t RegionMapUsedBytes(const RegionMap* map);
bool RegionMapsEqual(const RegionMap* a, const RegionMap* b);
