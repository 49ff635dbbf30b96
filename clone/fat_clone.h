// FAT12, FAT16 and FAT32 partitions rebuilt on the target: the directory tree is walked, every
// admitted file and directory goes to fresh consecutive clusters of a layout planned for the target,
// and new FATs and a new boot area are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "clone/clone_process.h"
#include "clone/fat_entries.h"

// Deepest directory nesting the walk follows; deeper trees end the clone as unreadable.
constexpr uint32_t kFatMaxDirectoryDepth = 1024;
// Largest directory a FAT volume can hold (65536 entries).
constexpr uint32_t kFatMaxDirectoryBytes = 65536 * kFatEntryBytes;

class clCustomFatDriveFoldersClone : public clCustomDriveClone {
public:
    explicit clCustomFatDriveFoldersClone(FatWidth width) : Width(width) {}
    ~clCustomFatDriveFoldersClone() override;

    int Prepare() override;
    int Execute() override;
    int MeasureSource(VolumeUse& use) override;
    // Loads the source's layout and FAT and counts its used clusters.
    int LoadSource(uint32_t& used);
    // Walks the source's tree as the clone does, reading only: every admitted entry group has a
    // name, every directory starts with its "." and ".." entries and is met once, every file's
    // chain holds its size. crOk, or the code the clone's walk would end with.
    int CheckTree();
    int CheckEntries(const uint8_t* directory, uint32_t length, size_t pos);
    int CheckDirectory(const uint8_t* group, size_t pos);

    virtual void FreeBuffers();
    // The target FAT's chain ends (nothing allocated yet); NextCluster = 2.
    virtual bool CreateTargetFat();
    virtual bool WriteTargetFats();
    // Reads the source FAT again (waiting for a clean volume) and corrects the totals.
    virtual bool ReloadSourceFat();
    // Chains n clusters from NextCluster; false (nothing changed) when they would pass the
    // target's last cluster.
    virtual bool AllocateClusters(uint32_t n);
    virtual int WriteBootArea();
    // The directory's whole cluster chain in a new buffer (FreeBlock it); null on failure.
    virtual uint8_t* ReadDirectory(const uint8_t* group, uint32_t& size);
    virtual uint8_t* ReadRootDirectory(uint32_t& size) { return nullptr; }
    virtual uint32_t EntryGroupSize(const uint8_t* group, uint32_t remaining);
    virtual bool IsCopyableEntry(const uint8_t* group);
    virtual uint8_t GetAttributes(const uint8_t* group);
    // Writes the name at position pos of the path; its length, 0 without a valid name, -1 when
    // the path cannot grow.
    virtual int GetEntryName(const uint8_t* group, size_t pos);
    // Extents of a file's data; null for an empty file (size 0) or a chain that stays broken.
    virtual ExtentList* GetFileExtents(const uint8_t* group, uint64_t& size);
    virtual void SetStartCluster(uint8_t* group, uint32_t cluster);
    virtual uint32_t CopyLabelEntry(const uint8_t* directory, uint32_t size, uint8_t* target);
    // The "." and ".." entries, unchanged; 64, or 0 when the directory does not start with them.
    virtual uint32_t CopyDotEntries(const uint8_t* source, uint32_t size, uint8_t* target);
    virtual void FixDotEntries(uint8_t* directory, uint32_t size, uint32_t parentCluster, uint32_t ownCluster);
    virtual uint8_t* CreateRootBuffer(uint32_t size, uint32_t& allocated) { return nullptr; }
    virtual int WriteRootDirectory(const uint8_t* buffer) { return crInvalid; }
    virtual int Run();
    virtual int CopyRootEntries(size_t pos, const uint8_t* source, uint32_t size, uint8_t* target,
                                uint32_t targetSize, uint32_t& used);

    // Copies the admitted entry groups of a source directory behind target (room bytes free).
    int FilterEntries(size_t pos, const uint8_t* source, uint32_t length, uint8_t* target, uint32_t room,
                      uint32_t& used);
    int CopyFilesOf(uint8_t* directory, uint32_t length, size_t pos);
    int CopyFile(uint8_t* group);
    int CopySubdirectories(uint8_t* directory, uint32_t length, uint32_t parentCluster, size_t pos);
    int CopyDirectory(uint8_t* group, uint32_t parentCluster, size_t pos);

    // Start cluster of a group; FAT12 and FAT16 have no high word (offset 20 is ignored there).
    uint32_t StartClusterOf(const uint8_t* group) const {
        uint32_t c = FatGetStartCluster(group);
        return Width == FatWidth::Fat32 ? c : (c & 0xFFFF);
    }
    // Entry n of the source FAT (FAT32: reserved bits masked). A page that cannot be read gives 0,
    // which breaks the chain.
    uint32_t SourceEntry(uint32_t n) const {
        return SourceFatPaged ? PagedSourceEntry(n) : FatReadEntry(Width, SourceFat, n);
    }
    uint32_t PagedSourceEntry(uint32_t n) const;
    // Page of the source FAT in memory (read when needed); null when it cannot be read.
    const uint8_t* SourceFatPage(uint32_t page) const;
    void DropSourceFatPages() const;
    // Used clusters of the source FAT, read in pieces; false when it cannot be read.
    bool CountUsedPaged(uint32_t& used) const;
    // Entry n of the target FAT as it will be written.
    uint32_t TargetEntry(uint32_t n) const;
    // entries target FAT entries from firstEntry into a zeroed piece (FAT12: the whole FAT).
    void FillTargetFat(uint8_t* piece, uint32_t firstEntry, uint32_t entries) const;
    // Highest cluster number of the target layout (bounded by its FAT and its data area).
    uint32_t TargetLastCluster() const;
    // Follows a chain of the source FAT into an extent list (ByteSize = its length in bytes);
    // null when it breaks or holds more than clusters clusters, or, when exact, fewer.
    ExtentList* FollowChain(uint32_t first, uint64_t clusters, bool exact);
    // Reads the source FAT into SourceFat and checks its media entries.
    bool ReadSourceFat();
    // Corrects the totals by the change of the used clusters since the last count.
    void CorrectTotals();
    // Grows the path to hold at least chars characters and a terminator.
    bool ReservePath(size_t chars);
    // Shows the path up to pos on the source's path buffer (the progress status line).
    void ShowPath(size_t pos);

    clDriveReplikonProcess* Proc() const { return Process; }
    clCustomDriveRead* Source() const { return Process ? Process->Source : nullptr; }
    clCustomDriveWrite* Target() const { return Process ? Process->Target : nullptr; }
    clStep* Step() const { return Process ? Process->Step : nullptr; }

    FatWidth Width;
    uint32_t NextCluster = 2;
    uint8_t* SourceFat = nullptr;  // copy of the source's FAT 1 (owned), unless paged
    // A FAT32 FAT larger than SourceFatMemoryBytes is not held whole: pages of it are read as the
    // walk needs them, at most SourceFatMemoryBytes of them at a time.
    uint64_t SourceFatMemoryBytes = 16ull * 1024 * 1024;
    bool SourceFatPaged = false;
    struct FatPage {
        uint32_t Index;
        uint8_t* Data;
        uint64_t LastUse;
    };
    mutable std::vector<FatPage> SourceFatPages;
    mutable uint64_t SourceFatClock = 0;
    mutable uint32_t LastFatPage = ~0u;           // the page SourceEntry used last
    mutable const uint8_t* LastFatData = nullptr;
    // One bit per target cluster, set for the last cluster of each allocated chain (owned).
    uint8_t* ChainEnds = nullptr;
    uint32_t SourceRootCluster = 0;   // FAT32
    uint32_t TargetRootCluster = 0;   // FAT32
    uint32_t TargetRootClusters = 0;  // FAT32
    // Full path of the entry being handled, drive root first; grows as needed (owned).
    wchar_t* Path = nullptr;
    size_t PathChars = 0;
    // One bit per source cluster: directories already walked (owned).
    uint8_t* VisitedDirs = nullptr;
    uint32_t Depth = 0;
};

class clFat12DriveFoldersClone : public clCustomFatDriveFoldersClone {
public:
    clFat12DriveFoldersClone() : clCustomFatDriveFoldersClone(FatWidth::Fat12) {}
    uint8_t* ReadRootDirectory(uint32_t& size) override;
    uint8_t* CreateRootBuffer(uint32_t size, uint32_t& allocated) override;
    int WriteRootDirectory(const uint8_t* buffer) override;
};

class clFat16DriveFoldersClone : public clCustomFatDriveFoldersClone {
public:
    clFat16DriveFoldersClone() : clCustomFatDriveFoldersClone(FatWidth::Fat16) {}
    uint8_t* ReadRootDirectory(uint32_t& size) override;
    uint8_t* CreateRootBuffer(uint32_t size, uint32_t& allocated) override;
    int WriteRootDirectory(const uint8_t* buffer) override;
};

class clFat32DriveFoldersClone : public clCustomFatDriveFoldersClone {
public:
    clFat32DriveFoldersClone() : clCustomFatDriveFoldersClone(FatWidth::Fat32) {}
    uint8_t* ReadRootDirectory(uint32_t& size) override;
    uint8_t* CreateRootBuffer(uint32_t size, uint32_t& allocated) override;
    int WriteRootDirectory(const uint8_t* buffer) override;
    int CopyRootEntries(size_t pos, const uint8_t* source, uint32_t size, uint8_t* target,
                        uint32_t targetSize, uint32_t& used) override;
};

// The folder clone for a FAT kind (fsFat12, fsFat16, fsFat32); null for other kinds.
clCustomDriveClone* NewFatDriveFoldersClone(FsKind kind);
