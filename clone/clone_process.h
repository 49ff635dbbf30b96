// The clone of one partition: a process owns the two streams, the copy buffer and the excluded
// paths and offers the copy primitives; a clone knows one file system and decides what to copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "clone/drive_stream.h"
#include "clone/fs_kind.h"
#include "clone/volume_use.h"
#include "winsupport/step.h"

class clStorage;

// Engine result codes.
enum : int {
    crOk = 0,
    crInvalid = 1001,        // nothing to do or not possible
    crNoMemory = 1002,
    crCancelled = 1003,      // the step was stopped (also: the target refused Prepare)
    crReadFailed = 1004,
    crWriteFailed = 1005,
    crBadFileSystem = 1006,  // the source's structures are inconsistent
};

// Piece size of every host copy of a volume of kFullCopyPieceVolumeBytes or more.
constexpr uint32_t kCopyPieceBytes = 1048576;
// Largest source request of the planned copies (twice the piece).
constexpr uint32_t kPlanReadBytes = 2u << 20;
// Room before a planned source request for the zeros that precede its first piece on the
// target (the unused end of a cluster, under 4 KiB).
constexpr uint32_t kPlanHeadroomBytes = 4096;
// A gap between planned source pieces shorter than this is read through: on a disk that
// positions in ~8 ms and streams ~160 MB/s, skipping a gap costs as much as reading ~1.3 MB.
// A small volume reads through gaps of up to its piece.
constexpr uint32_t kReadThroughBytes = 1u << 20;
// A planned copy inside the dock moves at least this much (the pieces that continue on both disks
// joined). On a hard-disk source a dock copy positions the disk where the computer's large
// requests would read through, twice per copy (~12 ms); on solid-state disks the dock gains over
// the shared link from some 100 KiB on. 4 MiB balances the two; shorter pieces go through the
// computer with the host copies.
constexpr uint64_t kDockCopyMinBytes = 4u << 20;
// A smaller volume is copied in smaller pieces (the same bytes, in blocks that fit it): the
// largest power of two up to a thirty-second of the volume, at least kLeastCopyPieceBytes.
constexpr uint64_t kFullCopyPieceVolumeBytes = uint64_t(kCopyPieceBytes) * 32;
constexpr uint32_t kLeastCopyPieceBytes = 32768;
// The host copy piece of a volume of volumeBytes (kCopyPieceBytes from kFullCopyPieceVolumeBytes on).
uint32_t CopyPieceBytesFor(uint64_t volumeBytes);
// Planned copies kept before they are made (24 bytes each: 3 MiB). The clone of a volume with
// a million files stays within 64 MiB besides its source MFT; it then makes its copies in a few
// ascending passes.
constexpr size_t kMostPlannedCopies = size_t(1) << 17;
// Characters of the planned copies' file paths kept before the plan is made (4 MiB).
constexpr size_t kMostPlanPathChars = size_t(1) << 21;

// ---------------------------------------------------------------- extent lists

constexpr uint64_t kSparseLcn = ~0ull;

#pragma pack(push, 1)
struct ExtentRun {
    uint64_t Clusters;
    uint64_t Lcn;  // kSparseLcn: no storage, reads as zeros
};

// One allocated block of 20 + 16 * RunCount bytes; the runs follow the header.
struct ExtentList {
    uint32_t RunCount;
    uint64_t ClusterCount;  // sum of the runs' clusters
    uint64_t ByteSize;      // bytes the list stands for

    ExtentRun* Runs() { return reinterpret_cast<ExtentRun*>(reinterpret_cast<uint8_t*>(this) + 20); }
    const ExtentRun* Runs() const {
        return reinterpret_cast<const ExtentRun*>(reinterpret_cast<const uint8_t*>(this) + 20);
    }
};
#pragma pack(pop)
static_assert(sizeof(ExtentList) == 20, "extent list header is 20 bytes");
static_assert(sizeof(ExtentRun) == 16, "extent run is 16 bytes");

// Zero-filled list with room for runCount runs (RunCount set, the runs all zero); null when
// memory runs out.
ExtentList* NewExtentList(uint32_t runCount);
void FreeExtentList(ExtentList* list);
// Appends a run (list may be null: a new list is made); ClusterCount grows. On success the list
// may have moved; on failure it is left as it was and false is answered.
bool AppendExtentRun(ExtentList*& list, uint64_t clusters, uint64_t lcn);

// ---------------------------------------------------------------- surroundings

// What a clone process needs of the program around it: the clone dock of the current page and
// the run icon of the page list. The default answers "no dock".
class clCloneHost {
public:
    virtual ~clCloneHost() = default;
    // Whether the dock can copy from the source disk to the target disk by itself.
    virtual bool CanCopyInDock(clStorage* source, clStorage* target) { return false; }
    // Copies count sectors inside the dock, reporting to step; true when done.
    virtual bool CopyInDock(clStorage* source, clStorage* target, uint64_t sourceSector,
                            uint64_t targetSector, uint64_t count, clStep* step) { return false; }
    // Shows or hides the run icon (shown while the dock copies).
    virtual void ShowRunIcon(bool visible) {}
};

// Metadata snapshot of a mounted NTFS source; the NTFS clone installs one on its process.
class clMetadataSnapshot {
public:
    virtual ~clMetadataSnapshot() = default;
    // Builds and opens the snapshot of the source; false when there is none.
    virtual bool Create(clCustomDriveRead* source, clStep* step) = 0;
    virtual void Close() = 0;
    virtual void Delete() = 0;
    // Sectors counted from the source's first data sector.
    virtual bool Read(uint64_t sector, void* buffer, uint32_t count, uint32_t bytesPerSector) = 0;
};

// ---------------------------------------------------------------- processes

class clCustomFileSystemDriveProcess {
public:
    clCustomFileSystemDriveProcess() = default;
    clCustomFileSystemDriveProcess(const clCustomFileSystemDriveProcess&) = delete;
    clCustomFileSystemDriveProcess& operator=(const clCustomFileSystemDriveProcess&) = delete;
    // Frees Buffer and ClusterBitmap.
    virtual ~clCustomFileSystemDriveProcess();

    virtual FsLayout* GetSourceLayout() { return nullptr; }
    virtual FsLayout* GetTargetLayout() { return nullptr; }
    // Sectors counted from the source's DataSector.
    virtual bool ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) { return false; }
    // count sectors of the file described by extents, firstSector sectors into the file.
    virtual bool ReadExtentSectors(const ExtentList* extents, void* buffer, uint64_t firstSector,
                                   uint32_t count) { return false; }
    // Sectors of the target partition; bounded by it.
    virtual bool WritePartitionSectors(uint64_t sector, const void* buffer, uint32_t count) { return false; }
    // Sectors counted from the target's DataSector.
    virtual bool WriteDataSectors(uint64_t sector, const void* buffer, uint32_t count);
    virtual bool DeviceCopy(uint64_t sourceSector, uint64_t targetSector, uint64_t count, clStep* step) {
        return false;
    }
    virtual bool WriteFats(const void* buffer);
    virtual bool UsesDeviceCopy() { return false; }
    // LargestArea of the source layout raised to CopyPieceBytes, or of the target when that is larger.
    virtual uint32_t GetBufferSize();
    // The host copy piece of this clone: CopyPieceBytesFor the source volume (kCopyPieceBytes
    // while its layout is not known). The planned copies read at most twice that at once.
    uint32_t CopyPieceBytes();
    virtual void Begin();
    virtual void End();
    virtual bool WriteBootSectors(const void* buffer, uint32_t count);
    // False for the entries that never reach a target (see ShouldCopy in the process source).
    virtual bool ShouldCopy(const wchar_t* path);
    // Diagnostic hook; silent in this program.
    virtual void Trace(const char* text, const void* data, uint32_t length) {}
    virtual bool ReadMetadataSectors(uint64_t sector, void* buffer, uint32_t count) { return false; }
    // Reads back sectors of the target partition that this clone wrote; false when the target
    // cannot be read.
    virtual bool ReadTargetSectors(uint64_t sector, void* buffer, uint32_t count) { return false; }

    // Keeps Buffer when it holds at least bytes, else replaces it by a zero-filled one.
    bool EnsureBuffer(uint32_t bytes);

    // Host copy loops (pieces of CopyPieceBytes through Buffer); false on any failure, LastFailure tells
    // which side failed.
    bool CopyDataSectors(uint64_t sourceSector, uint64_t targetSector, uint64_t bytes, clStep* step);
    bool CopyExtentsToData(const ExtentList* extents, uint64_t targetSector, uint64_t sourceOffset,
                           uint64_t bytes, clStep* step);
    bool CopyExtentsToExtents(const ExtentList* sourceExtents, const ExtentList* targetExtents, clStep* step);
    // The loop behind CopyDataSectors and CopyExtentsToData: readSource(position, buffer, sectors)
    // reads the next source piece, position counting source sectors from sourcePosition.
    bool CopyPiecesToData(uint64_t sourcePosition, uint64_t targetSector, uint64_t bytes, clStep* step,
                          const std::function<bool(uint64_t, uint8_t*, uint32_t)>& readSource);
    bool CopyExtentsByDevice(const ExtentList* sourceExtents, const ExtentList* targetExtents, clStep* step);

    // With MergeCopies set, the host copies of file data are planned, not made: a copy whose
    // target continues the previous one (also across the unused end of a file's last cluster,
    // which is then written as zeros) joins it, and shares its source piece when its source
    // continues too. FlushCopies, which the clone calls before it writes its metadata, makes the
    // planned copies: the source is read in ascending order in large requests (through small
    // gaps) and each piece is written to its planned place. The target's bytes are the same as
    // when every copy is made in the order it was queued.
    bool QueueCopy(uint64_t sourceSector, uint64_t targetSector, uint32_t sectors, int64_t bytes, clStep* step);
    bool FlushCopies();
    // Plans count sectors between data positions in pieces of at most 1 MiB, counting every
    // sector on the step (the in-dock path's measure).
    bool QueueSectors(uint64_t sourceSector, uint64_t targetSector, uint64_t count, clStep* step);
    // Plain read of source data sectors: no bad-sector recovery, false on any failure (the
    // planned copies then read their pieces one by one with the recovery).
    virtual bool ReadDataSectorsPlain(uint64_t sector, void* buffer, uint32_t count) { return false; }
    // Whether ReadDataSectorsPlain may run on an I/O thread while this thread writes the target
    // (the two sides are different disks).
    virtual bool CanReadAhead() { return false; }
    bool WriteClusterBuffer(uint64_t firstCluster, const void* buffer, uint64_t clusterCount, clStep* step);

    // Position of a file sector (in sectors of layout): available sectors to the end of its run
    // (0 when past the list) and the sector from the layout's DataSector (kSparseLcn for a
    // sparse run).
    static void MapExtentPosition(const FsLayout& layout, const ExtentList* extents, uint64_t sector,
                                  uint64_t& available, uint64_t& deviceSector);

    // Result of a failed copy: crCancelled when step is stopped, crReadFailed when the source
    // failed, crWriteFailed otherwise.
    int CopyFailure(const clStep* step) const;

    uint8_t* Buffer = nullptr;
    uint32_t BufferSize = 0;
    uint8_t* ClusterBitmap = nullptr;
    uint32_t ClusterBitmapBytes = 0;
    // crReadFailed or crWriteFailed: the side that failed last in a copy loop.
    int LastFailure = crWriteFailed;
    bool MergeCopies = false;
    struct PendingCopy {
        uint64_t Target = 0;        // first data sector of the gathered target run
        uint32_t Sectors = 0;       // sectors gathered
        uint64_t ReadFrom = 0;      // source data sector of the piece not yet planned
        uint32_t ReadAt = 0;        // its place in the gathered run, in sectors
        uint32_t ReadSectors = 0;
        uint32_t ReadBytes = 0;     // bytes of the copies in that piece (counted on the step)
        uint32_t ZerosBefore = 0;   // zero sectors on the target right before that piece
        clStep* Step = nullptr;
    };
    PendingCopy Pending;
#pragma pack(push, 1)
    // One planned piece: source data sectors to target data sectors.
    struct PlannedCopy {
        uint64_t Source;
        uint64_t Target;
        uint32_t Bytes;        // counted on the step
        uint16_t Sectors;
        uint16_t ZerosBefore;  // target sectors before Target written as zeros with the piece
    };
#pragma pack(pop)
    static_assert(sizeof(PlannedCopy) == 24, "a planned copy is 24 bytes");
    std::deque<PlannedCopy> Plan;
    clStep* PlanStep = nullptr;
    // Two source requests, one read while the other is written: kPlanHeadroomBytes of room for
    // the zeros before a first piece, then kPlanReadBytes; page-aligned.
    uint8_t* PlanRead[2] = {nullptr, nullptr};
    uint32_t PlanPiece = 0;         // the piece PlanRead was made for
    uint64_t MergedCopies = 0;      // copies that joined an earlier one
    uint64_t PlannedReads = 0;      // source requests made for planned copies

    // The file whose data is being copied (a path of the source volume), null for structures. The
    // planned copies keep it for their source pieces, so that a sector that cannot be read when
    // the plan is made is put down to its file (SetReadingFile).
    const wchar_t* CopyingFile = nullptr;
    virtual void SetReadingFile(const wchar_t* path) {}
    // While the plan is made: the file of a source data sector (PlannedFileAt), for the stream.
    virtual void SetFileLookup(std::function<const wchar_t*(uint64_t)> lookup) {}
    const wchar_t* PlannedFileAt(uint64_t sector) const;
    struct PlannedOwner {
        uint64_t Source;  // source data sectors
        uint32_t Sectors;
        uint32_t File;    // index into PlanFiles
    };
    std::vector<PlannedOwner> PlanOwners;
    std::vector<std::wstring> PlanFiles;
    size_t PlanPathChars = 0;  // characters held by PlanFiles

private:
    // Moves the piece of Pending not yet planned into Plan.
    void PlanPendingPart();
    // Plans what Pending holds and empties it.
    void ClosePending();
    // Makes the planned copies and empties the plan.
    bool MakePlannedCopies();
    bool RunPlan();
    // Notes the file of a planned source piece.
    void NotePlannedOwner(uint64_t sourceSector, uint32_t sectors);
    // Reads a planned piece with the recovery (its unreadable sectors named through PlannedFileAt).
    bool ReadPlannedPiece(uint64_t sourceSector, uint8_t* buffer, uint32_t sectors);
    // With the dock: the long joined pieces copied inside it in source order; the short ones are
    // left in Plan for the host copy.
    bool RunDockPlan();
};

class clDriveReplikonProcess : public clCustomFileSystemDriveProcess {
public:
    // Destroys Source and Target.
    ~clDriveReplikonProcess() override;

    FsLayout* GetSourceLayout() override;
    FsLayout* GetTargetLayout() override;
    bool ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) override;
    bool ReadDataSectorsPlain(uint64_t sector, void* buffer, uint32_t count) override;
    bool ReadExtentSectors(const ExtentList* extents, void* buffer, uint64_t firstSector,
                           uint32_t count) override;
    // Falls back to the target stream's cluster write (which never writes sector 0) for a
    // cluster-aligned position.
    bool WriteDataSectors(uint64_t sector, const void* buffer, uint32_t count) override;
    bool WriteFats(const void* buffer) override;
    bool WriteBootSectors(const void* buffer, uint32_t count) override;
    bool ShouldCopy(const wchar_t* path) override;
    bool ReadMetadataSectors(uint64_t sector, void* buffer, uint32_t count) override;
    void SetReadingFile(const wchar_t* path) override;
    void SetFileLookup(std::function<const wchar_t*(uint64_t)> lookup) override;

    // Host or device copy, as a result code (crOk, crCancelled, crReadFailed, crWriteFailed).
    int CopySectors(uint64_t sourceSector, uint64_t targetSector, uint64_t bytes);
    int CopyFileToClusters(const ExtentList* extents, uint64_t firstCluster, uint64_t& clusterCount);
    int CopyExtents(const ExtentList* sourceExtents, const ExtentList* targetExtents);

    // Adds a full path to ExcludedPaths (once).
    void AddExcludedPath(const std::wstring& path);

    std::vector<std::wstring> ExcludedPaths;
    clCustomDriveWrite* Target = nullptr;  // owned
    clCustomDriveRead* Source = nullptr;   // owned
    clStep* Step = nullptr;                // not owned
};

class clCustomDriveClone;

class clReplikonProcess : public clDriveReplikonProcess {
public:
    // Refuses sector 0 and every write outside the target partition.
    bool WritePartitionSectors(uint64_t sector, const void* buffer, uint32_t count) override;
    // Copies inside the dock; a target sector 0 is left out (written at the end of the clone).
    // A chunk the dock fails is copied through the computer (HostCopyPartitionRange).
    bool DeviceCopy(uint64_t sourceSector, uint64_t targetSector, uint64_t count, clStep* step) override;
    // Host copy of count sectors between partition positions (both inside the data areas), with
    // the source stream's bad-sector recovery; LastFailure tells the failing side.
    bool HostCopyPartitionRange(uint64_t sourceSector, uint64_t targetSector, uint64_t count, clStep* step);
    bool UsesDeviceCopy() override;
    // True when the source and the target are two different disks.
    bool CanReadAhead() override;
    void Begin() override;
    void End() override;
    bool ReadMetadataSectors(uint64_t sector, void* buffer, uint32_t count) override;
    bool ReadTargetSectors(uint64_t sector, void* buffer, uint32_t count) override;

    // Opens the source and creates the clone for its file system; null for an unformatted
    // source or a failed Open.
    clCustomDriveClone* CreateClone();
    // Destroys Source, Target and the process itself.
    void DestroyProcess();

    clStorage* SourceDisk() const;
    clStorage* TargetDisk() const;
    uint64_t SourcePartitionStart() const;

    clCloneHost* Host = nullptr;              // not owned; null: no dock
    clMetadataSnapshot* Snapshot = nullptr;   // not owned; set by the NTFS clone
    bool SnapshotActive = false;
};

// ---------------------------------------------------------------- clones

class clCustomDriveClone {
public:
    clCustomDriveClone() = default;
    clCustomDriveClone(const clCustomDriveClone&) = delete;
    clCustomDriveClone& operator=(const clCustomDriveClone&) = delete;
    virtual ~clCustomDriveClone() = default;

    // Measures, checks the target and announces the byte totals.
    virtual int Prepare() { return crInvalid; }
    virtual int Execute() { return crInvalid; }
    // Reads the source only and tells what its rebuilt volume needs; crInvalid for a clone that
    // copies its partition whole.
    virtual int MeasureSource(VolumeUse& use) { return crInvalid; }

    clReplikonProcess* Process = nullptr;  // not owned
};

// Sector-for-sector copy of a partition whose file system is not interpreted (exFAT and others).
class clUnknownDriveClone : public clCustomDriveClone {
public:
    int Prepare() override;
    int Execute() override;
};

// Case-insensitive comparison of two wide texts (ASCII and Latin-1 letters folded).
bool WideTextEqualNoCase(const wchar_t* a, const wchar_t* b);
