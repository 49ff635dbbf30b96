// Read and write streams over one partition of a disk. Sector numbers are relative to the
// partition's first sector, counts are in sectors, every operation answers true on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clone/fs_kind.h"
#include "winsupport/step.h"

class clStorage;
struct ExtentList;

// Partition start that has not been set.
constexpr uint64_t kNoPartitionStart = ~0ull;
// Wide characters of a reader's path buffer.
constexpr size_t kPathBufferChars = 1024;

// ---------------------------------------------------------------- read streams

class clCustomDriveRead {
public:
    clCustomDriveRead();
    clCustomDriveRead(const clCustomDriveRead&) = delete;
    clCustomDriveRead& operator=(const clCustomDriveRead&) = delete;
    // Frees BootSector, MftExtents and PathBuffer.
    virtual ~clCustomDriveRead();

    virtual uint8_t GetDriveLetter() { return 0; }
    // Reads sector 0 into BootSector (allocated on first use) and sets FsKind.
    virtual bool Open() { return false; }
    virtual bool ReadFat(void* buffer) { return false; }
    // count sectors of FAT 1 from its sector first (a large FAT is read in pieces).
    virtual bool ReadFatSectors(uint64_t first, void* buffer, uint32_t count) { return false; }
    // Waits, as ReadFat does, until a mounted volume is clean.
    virtual void WaitForClean() {}
    virtual bool ReadRootDir(void* buffer) { return false; }
    virtual bool ReadReserved(void* buffer) { return false; }
    // Sector counted from DataSector; bounded by TotalSectors.
    virtual bool ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) { return false; }
    virtual bool ReadVolumeSectors(uint64_t sector, void* buffer, uint32_t count) { return false; }
    virtual void ReportBadSector() {}

    FsLayout Layout;
    uint8_t FsKind = fsNotFormatted;  // FsKind found by Open
    uint8_t* BootSector = nullptr;  // one sector (Layout.BytesPerSector bytes, at least 512)
    uint32_t BootSectorBytes = 0;
    uint32_t MaxCluster = 0;
    wchar_t* PathBuffer = nullptr;  // kPathBufferChars wide characters
    ExtentList* MftExtents = nullptr;
    uint32_t MftRecordCount = 0;
    // Reads that came back with unreadable sectors as zeros (or from a second copy).
    uint32_t RecoveredReads = 0;

    // Data sectors (counted from DataSector) that came back as zeros because they could not be
    // read. Kept as merged ranges up to a bound; past it every sector counts as unreadable.
    void NoteUnreadable(uint64_t sector);
    bool WasUnreadable(uint64_t first, uint64_t count) const;
    std::vector<std::pair<uint64_t, uint64_t>> UnreadableRanges;  // first, count; in reading order
    bool UnreadableOverflow = false;

    // What lay in the unreadable sectors, for the clone's report: sectors counted from the
    // partition's first, and the file being read then (an index into UnreadableFiles) or -1
    // for the file system's own structures. Bounded as UnreadableRanges is (UnreadableSpansCut).
    struct UnreadableSpan {
        uint64_t First;
        uint64_t Count;
        int32_t File;
    };
    void NoteUnreadableSpan(uint64_t volumeSector);
    std::vector<UnreadableSpan> UnreadableSpans;
    std::vector<std::wstring> UnreadableFiles;
    bool UnreadableSpansCut = false;  // more than the bound: the report names the first ones
    // The file whose data is being read (a path of the volume), null while structures are read.
    const wchar_t* CurrentFile = nullptr;
    // When set, it names the file of a data sector (counted from DataSector) instead.
    std::function<const wchar_t*(uint64_t)> FileAt;
    // A read inside the partition failed on the disk itself and nothing stood in for it: the
    // source cannot be read (as opposed to structures that point nowhere).
    bool DeviceReadFailed = false;
};

// Layout-based reads on top of ReadVolumeSectors.
class clCustomSectorDriveRead : public clCustomDriveRead {
public:
    bool Open() override;
    // FatBytes / BytesPerSector sectors from Fat1Sector.
    bool ReadFat(void* buffer) override;
    bool ReadFatSectors(uint64_t first, void* buffer, uint32_t count) override;
    // RootDirBytes / BytesPerSector sectors from RootDirSector.
    bool ReadRootDir(void* buffer) override;
    // ReservedSectors sectors from sector 0.
    bool ReadReserved(void* buffer) override;
    bool ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) override;
    bool ReadVolumeSectors(uint64_t sector, void* buffer, uint32_t count) override { return false; }
};

// Reads one partition of a disk.
class clDiskDriveRead : public clCustomSectorDriveRead {
public:
    uint8_t GetDriveLetter() override { return DriveLetter; }
    // Bounded by the partition (TotalSectors) when that is known.
    bool ReadVolumeSectors(uint64_t sector, void* buffer, uint32_t count) override;

    // Disk, PartitionStart, Layout.BytesPerSector (the disk's sector size), Layout.TotalSectors.
    void SetSource(clStorage* disk, uint64_t firstSector, uint64_t sectorCount);

    uint8_t DriveLetter = 0;
    clStorage* Disk = nullptr;  // not owned
    uint64_t PartitionStart = kNoPartitionStart;
    uint64_t PartitionSectors = 0;  // as set, whatever a boot sector later claims
};

// Clone source: waits for a clean FAT volume and reads past bad sectors.
class clCustomCloneDiskDriveRead : public clDiskDriveRead {
public:
    // Waits (at most 100 rounds of 100 ms) for the volume's dirty flag to clear, then reads.
    bool ReadFat(void* buffer) override;
    // A sector of the first FAT that cannot be read is taken from the second copy (and reported).
    bool ReadFatSectors(uint64_t first, void* buffer, uint32_t count) override;
    void WaitForClean() override;
    // Unreadable sectors come back zero-filled and flag the partition. Fails when the bounds
    // are wrong, or when nothing of the request can be read and the source no longer answers
    // at all (it has vanished).
    bool ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) override;
    void ReportBadSector() override {}

    bool WaitForCleanFat = true;
    // The wait ends early once this step (the partition's) is stopped.
    const clStep* StopStep = nullptr;
};

// Receives the bad-sector flag of a source partition (its row in the disk list).
class clBadSectorReceiver {
public:
    virtual ~clBadSectorReceiver() = default;
    // Sets the row's bad-sector flag and redraws it.
    virtual void MarkBadSectors() = 0;
};

class clCloneDiskDriveRead : public clCustomCloneDiskDriveRead {
public:
    // Sets BadSectors and tells SourceEntry.
    void ReportBadSector() override;

    clBadSectorReceiver* SourceEntry = nullptr;  // not owned
    bool BadSectors = false;  // some sector of this partition could not be read
};

// Starts PathBuffer with the drive root ("X:\" or "\"); the number of characters written, or
// -1 when the buffer cannot be allocated.
int MakePathPrefix(clCustomDriveRead* reader);

// ---------------------------------------------------------------- write streams

class clCustomDriveWrite {
public:
    clCustomDriveWrite();
    clCustomDriveWrite(const clCustomDriveWrite&) = delete;
    clCustomDriveWrite& operator=(const clCustomDriveWrite&) = delete;
    virtual ~clCustomDriveWrite() = default;

    virtual bool Prepare() { return true; }
    virtual bool TestWrite() { return true; }
    virtual bool WriteRootDir(const void* buffer) { return true; }
    virtual bool WriteFats(const void* buffer) { return true; }
    virtual bool WriteBootSectors(const void* buffer, uint32_t count) { return true; }
    virtual bool WriteClusters(uint64_t cluster, const void* buffer, uint32_t count) { return true; }
    virtual bool WriteVolumeSectors(uint64_t sector, const void* buffer, uint32_t count) { return false; }

    FsLayout Layout;
    uint64_t PartitionStart = kNoPartitionStart;
    uint8_t DriveNumber = 0x80;
    uint32_t DiskHeads = 0;
    uint32_t PlannedClusters = 0;
};

// Layout-based writes on top of WriteVolumeSectors.
class clCustomSectorDriveWrite : public clCustomDriveWrite {
public:
    // One zero sector at sector 0.
    bool TestWrite() override;
    bool WriteRootDir(const void* buffer) override;
    // FAT 1 and, when Fat2Sector is set, FAT 2 from the same buffer.
    bool WriteFats(const void* buffer) override;
    bool WriteBootSectors(const void* buffer, uint32_t count) override;
    // Never writes sector 0: a cluster run that starts there is written from sector 1.
    bool WriteClusters(uint64_t cluster, const void* buffer, uint32_t count) override;
    bool WriteVolumeSectors(uint64_t sector, const void* buffer, uint32_t count) override { return false; }
};

// Writes one partition of a disk; every write stays inside the partition
// (Layout.TotalSectors sectors from PartitionStart) or fails.
class clFixedDiskDriveWrite : public clCustomSectorDriveWrite {
public:
    bool WriteVolumeSectors(uint64_t sector, const void* buffer, uint32_t count) override;

    // Disk, PartitionStart, Layout.BytesPerSector, Layout.TotalSectors and DiskHeads
    // (from the disk's geometry, 255 when it cannot be read).
    void SetTarget(clStorage* disk, uint64_t firstSector, uint64_t sectorCount);

    clStorage* Disk = nullptr;  // not owned
    uint64_t PartitionSectors = 0;  // as set, whatever a planned layout later holds
};

// True when [sector, sector + count) lies inside a partition of totalSectors sectors.
bool SectorRangeInside(uint64_t sector, uint64_t count, uint64_t totalSectors);
// Heads of a disk's geometry, 255 when the geometry cannot be read.
uint32_t QueryDiskHeads(clStorage* disk);
