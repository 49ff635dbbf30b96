// File-system recognition from the first sector, volume layouts, layout plans for a target of
// another size, the layout-dependent boot-sector fields and record-size coding.
#pragma once

#include <cstdint>

#include "platform/base/bytes.h"

// File-system kind of a partition; the values match the usual MBR partition types.
enum : uint8_t {
    fsNotFormatted = 0,
    fsFat12 = 1,
    fsFat16 = 6,
    fsNtfs = 7,
    fsFat32 = 12,
    fsExFat = 13,
    // Recognised by their signatures beyond the first sector; always copied sector by sector.
    fsLinuxSwap = 0x82,
    fsExt2 = 0x83,
    fsLvm2 = 0x8E,
    fsBitLocker = 0xB1,
    fsExt3 = 0xE3,
    fsExt4 = 0xE4,
    fsUnknown = 255,
};
using FsKind = uint8_t;

// Bytes from a partition's start that GetVolumeKind looks at (the swap signature of 64 KiB pages
// ends there).
constexpr uint32_t kFsProbeBytes = 65536;

// Geometry of one volume; sector numbers are relative to the partition's first sector.
struct FsLayout {
    uint32_t BytesPerSector = 512;
    uint64_t TotalSectors = 0;  // from the partition, never from the boot sector
    uint32_t ClusterBytes = 0;
    uint32_t ReservedSectors = 0;
    uint32_t RootDirBytes = 0;  // FAT12/16 fixed root directory; 0 otherwise
    uint32_t FatBytes = 0;      // one FAT
    uint32_t Fat1Sector = 0;
    uint32_t Fat2Sector = 0;    // 0 with one FAT
    uint32_t RootDirSector = 0;
    uint32_t DataSector = 0;    // sector of the first data cluster
    uint32_t FirstCluster = 0;  // 2 on FAT, 0 on NTFS
    uint32_t MftRecordBytes = 1024;
    uint32_t IndexRecordBytes = 4096;
};

// Largest cluster any FAT plan accepts.
constexpr uint32_t kMaxClusterBytes = 262144;
// Largest NTFS cluster (2 MiB); the NTFS clone keeps the source's cluster size.
constexpr uint32_t kMaxNtfsClusterBytes = 2097152;
// Cluster-count ranges of the FAT types (a volume's type follows from its count).
constexpr uint32_t kFat12MaxClusters = 4084;     // a FAT12 volume has fewer than 4085 clusters
constexpr uint32_t kFat16MinClusters = 4085;
constexpr uint32_t kFat16MaxClusters = 65524;    // a FAT16 volume has fewer than 65525
constexpr uint32_t kFat32MinClusters = 65525;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;  // highest usable count of 28-bit entries

// The fields of a FAT or NTFS boot sector (512 bytes) that the layout loaders and the clones
// use, read in one place. Every field is read whatever the kind; a caller uses those of its kind.
struct BootSectorFields {
    uint32_t BytesPerSector = 0;     // 11
    uint32_t SectorsPerCluster = 0;  // 13
    uint32_t ReservedSectors = 0;    // 14
    uint32_t FatCount = 0;           // 16
    uint32_t RootEntries = 0;        // 17, FAT12/16
    uint32_t FatSectors16 = 0;       // 22, FAT12/16
    uint8_t Fat16Flags = 0;          // 37, FAT12/16: non-zero while the volume is in use
    uint32_t FatSectors32 = 0;       // 36, FAT32
    uint32_t RootCluster = 0;        // 44, FAT32
    uint32_t BackupBootSector = 0;   // 50, FAT32
    uint8_t Fat32Flags = 0;          // 65, FAT32: non-zero while the volume is in use
    uint64_t MftCluster = 0;         // 48, NTFS
    uint64_t MftMirrorCluster = 0;   // 56, NTFS
    int8_t MftRecordCode = 0;        // 64, NTFS (see DecodeRecordSize)
    int8_t IndexRecordCode = 0;      // 68, NTFS
};
BootSectorFields ReadBootSectorFields(const uint8_t* bootSector);

FsKind GetFsKind(const uint8_t* bootSector);
// The kind of a partition from its first bytes (at least 512): GetFsKind of the first sector,
// and for a first sector that names no FAT, NTFS or exFAT volume the signatures of ext2/3/4
// (superblock at byte 1024), Linux swap (end of the first page), an LVM2 physical volume (label
// in one of the first four 512-byte sectors) and BitLocker. Signatures that lie past `bytes`
// are not looked for.
FsKind GetVolumeKind(const uint8_t* head, uint32_t bytes);
// True for the kinds that only the signature probe finds.
bool IsSignatureKind(FsKind kind);
// "not formatted", "FAT12", "FAT16", "NTFS", "FAT32", "exFAT", "ext2", "ext3", "ext4",
// "Linux swap", "LVM2", "BitLocker"; "Unknown" for anything else.
const char* GetFsKindName(FsKind kind);

void ResetLayout(FsLayout& layout);
// Every field but BytesPerSector, TotalSectors and ClusterBytes becomes 0.
void ClearLayoutKeepSize(FsLayout& layout);

// True for a power of two.
bool IsPowerOfTwo(uint32_t value);

// The sectors-per-cluster byte of an NTFS boot sector (offset 13): 1 to 0x80 is the count itself,
// a larger value v stands for 2^(256 - v) sectors (0xF8 = 256 ... 0xF4 = 4096). Decode answers 0
// for 0 and for counts past 2^31; Encode answers the plain count up to 128, the power-of-two form
// above, and 0 for a count that has no code.
uint32_t DecodeSectorsPerCluster(uint8_t code);
uint8_t EncodeSectorsPerCluster(uint32_t sectors);

// Whether a FAT boot sector's volume can be described in sectors of diskSectorBytes (the FAT
// loaders answer the same): logical sectors of 512 to 4096 bytes at least as large as the disk's
// always are; smaller ones only when the reserved area, each FAT, the fixed root directory and a
// cluster are whole disk sectors.
bool FatFitsDiskSectors(const uint8_t* bootSector, uint32_t diskSectorBytes, bool fat32);
// True for a sound FAT geometry that FatFitsDiskSectors refuses: such a volume is copied sector by
// sector. A boot sector whose geometry is not sound is left to the FAT clone's checks.
bool FatNeedsSectorCopy(const uint8_t* bootSector, uint32_t diskSectorBytes, bool fat32);

// Layout loaders: fill a layout from the source's boot sector; TotalSectors stays as it was.
// The boot sector's fields are checked: bytes per sector and sectors per cluster must be
// non-zero powers of two. NTFS: bytes per sector must equal layout.BytesPerSector when that is
// already set (the disk's sector size), and a cluster is at most 2 MiB. FAT: the volume's
// logical sectors may differ from the disk's (FatFitsDiskSectors); the layout is then given in
// the disk's sectors (BytesPerSector the disk's, every sector field converted, byte sizes as
// they are). False (layout unchanged) when a check fails.
bool LoadFatLayout(const uint8_t* bootSector, FsLayout& layout);  // FAT12 and FAT16
bool LoadFat32Layout(const uint8_t* bootSector, FsLayout& layout);
bool LoadNtfsLayout(const uint8_t* bootSector, FsLayout& layout);

// Layout plans for a target partition. The caller copies the source values each plan keeps
// (ReservedSectors, ClusterBytes, RootDirBytes for FAT12/16) and sets the target's TotalSectors
// and BytesPerSector; the plan completes the layout. The cluster count of a FAT plan is the real
// number of data clusters and lies inside its type's range; false when no valid layout exists.
bool PlanFat12Layout(FsLayout& layout);
bool PlanFat16Layout(FsLayout& layout);
bool PlanFat32Layout(FsLayout& layout);
bool PlanNtfsLayout(FsLayout& layout);

// Data clusters of a FAT layout: (TotalSectors - DataSector) / sectors per cluster; 0 when the
// layout has no data area.
uint32_t FatDataClusters(const FsLayout& layout);

// Boot-sector stores: write the layout-dependent fields into a copy of the source's boot sector.
// typeText is "FAT12   " or "FAT16   " (8 characters).
void StoreFatBoot(const FsLayout& layout, uint8_t* bootSector, const char* typeText);
void StoreFat32Boot(const FsLayout& layout, uint8_t* bootSector, uint32_t rootCluster);
void StoreNtfsBoot(const FsLayout& layout, uint8_t* bootSector, uint64_t mftCluster,
                   uint64_t mftMirrorCluster);
// Where the volume lies on its disk: hidden sectors (offset 28) = the partition's start and heads
// (offset 26). The field has 32 bits: a start at or past 2^32 sectors is written as 0 (not
// known), never as its low 32 bits, which would name a place inside another part of the disk.
void StoreBootPlacement(uint8_t* bootSector, uint64_t partitionStart, uint32_t heads);

// Sector of a cluster: (cluster - FirstCluster) * sectors per cluster + DataSector.
// False when the cluster is below FirstCluster, the layout has no cluster size, or the sector
// is not below TotalSectors.
bool ClusterToSector(const FsLayout& layout, uint64_t cluster, uint64_t& sector);

// NTFS record-size code: a cluster multiple (positive) or a power of two (-n for 2^n bytes).
// Encode answers 0 when the size has no code (not a cluster multiple below 128 clusters, not a
// power of two below 2^31 bytes, or a zero cluster); Decode answers 0 for a code whose size
// does not fit in 32 bits.
int8_t EncodeRecordSize(uint32_t bytes, uint32_t bytesPerSector, uint32_t sectorsPerCluster);
uint32_t DecodeRecordSize(int8_t code, uint32_t bytesPerSector, uint32_t sectorsPerCluster);

// Largest of RootDirBytes, the reserved area, FatBytes and ClusterBytes, in bytes.
uint64_t LargestArea(const FsLayout& layout);
