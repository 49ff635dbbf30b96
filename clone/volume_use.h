// What a rebuilt volume needs on a partition of another size: measured on the source (used
// clusters and the metadata the clone writes new), turned into the smallest and largest target
// partition its file system's plan accepts.
#pragma once

#include <cstdint>

class clStorage;

struct VolumeUse {
    uint8_t Kind = 0;              // FsKind; only FAT12/16/32 and NTFS are rebuilt
    uint32_t SectorBytes = 0;      // the source's sector size
    uint32_t ClusterBytes = 0;     // the source's cluster size
    uint32_t ReservedSectors = 0;  // FAT: the source's reserved area
    uint32_t RootDirBytes = 0;     // FAT12/16: the fixed root directory
    uint64_t UsedClusters = 0;     // clusters in use on the source
    uint32_t MftRecordBytes = 0;   // NTFS
    uint64_t MftRecords = 0;       // NTFS: records of the source's MFT (the new MFT has as many)
    uint64_t LogFileBytes = 0;     // NTFS: the log file, copied whole
    // What was read is not a consistent file system (the clone copies the partition whole, so
    // it keeps its full size); the disk itself was readable.
    bool Damaged = false;
};

// Room kept free on a shrunk volume: 10 % of the used bytes, at most 64 MiB.
uint64_t GetVolumeMargin(const VolumeUse& use);
// Smallest partition (bytes, a multiple of the target's sector size) that holds the rebuilt
// volume with its margin; 0 when the volume is not rebuilt (its partition keeps its size).
uint64_t GetMinimumVolumeBytes(const VolumeUse& use, uint32_t targetSectorBytes);
// Largest partition the file system's plan accepts (FAT12 and FAT16 clusters are limited); all
// ones when there is no limit below the partition table's.
uint64_t GetMaximumVolumeBytes(const VolumeUse& use, uint32_t targetSectorBytes);
// Whether the rebuilt volume holds its used clusters (no margin) in a partition of `bytes`.
bool VolumeHoldsIn(const VolumeUse& use, uint32_t targetSectorBytes, uint64_t bytes);
// Reads the partition at `start` (`count` sectors) of the disk and measures its volume; false
// when it is not a FAT or NTFS volume the clone can read (use.Kind tells what was found, and
// use.Damaged whether its structures, not the disk, were the reason).
bool MeasureVolume(clStorage* disk, uint64_t start, uint64_t count, VolumeUse& use);
