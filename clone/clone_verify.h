// Reading a finished clone back: every partition of the target is compared with its source (FAT
// and NTFS by their files, folders and boot sectors, everything else by its bytes) and the table
// with the one that was planned. Sectors that could not be read on the source are not compared.
#pragma once

#include <cstdint>
#include <string>

class clDiskCloneView;
class clStep;

enum class VerifyOutcome : uint8_t {
    NotRun,      // not asked for, or the clone did not end
    Verified,    // the target matches the source
    Differs,     // the first difference is named
    Cancelled,   // stopped by the user: the clone stays as it is, unverified
    ReadFailed,  // the target (or the source's structures) could not be read back
};

enum class VerifyDifference : uint8_t {
    None,
    File,        // a file or folder: missing, extra, another name, size, attributes or data (Path)
    Sector,      // a sector copy: the first differing sector (Sector)
    BootSector,  // the boot sector's geometry is not the planned one
    Table,       // the partition table is not the planned one
};

struct VerifyResult {
    VerifyOutcome Outcome = VerifyOutcome::NotRun;
    VerifyDifference Kind = VerifyDifference::None;
    int Partition = 0;    // counted from 1 in disk order; 0 for the table
    std::wstring Path;    // File: the path on the source, drive root first
    uint64_t Sector = 0;  // Sector: counted from the partition's first sector, in target sectors
    uint64_t BytesCompared = 0;

    // The first difference as text: the path, or the sector number; empty without one.
    std::wstring DifferenceText() const;
};

// Compares the target of a clone that has just ended (its partition clones still held by the
// view's target blocks, the planned table in the view) with the source. Reads only. Progress and
// cancel go through step, whose counts are its own.
VerifyResult VerifyClone(clDiskCloneView& view, clStep* step);
// The same without the table: the partitions of the view's target blocks alone.
VerifyResult VerifyClonePartitions(clDiskCloneView& view, clStep* step);

// 64-bit hash of bytes; any change of a single aligned 8-byte word changes it.
uint64_t VerifyHash(const void* data, size_t bytes);
