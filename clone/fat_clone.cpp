// FAT12, FAT16 and FAT32 partitions rebuilt on the target from the source's directory tree.
#include "clone/fat_clone.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/bytes.h"
#include "winsupport/text.h"

namespace {

// Gives null for zero bytes and for anything above 0x7FFFFFFF. Directory and FAT buffers count on
// the block being zeroed, since their unused tails are written out as they are.
uint8_t* NewBuffer(uint64_t bytes) {
    if (bytes == 0 || bytes > 0x7FFFFFFFull) return nullptr;
    return static_cast<uint8_t*>(AllocZeroed(static_cast<size_t>(bytes)));
}

// Compares only the eight name bytes, so name8 has to be padded with blanks to eight characters.
bool IsDotName(const uint8_t* entry, const char* name8) { return std::memcmp(entry, name8, 8) == 0; }

}  // namespace

namespace {

// One page holds 65536 FAT32 entries of 4 bytes. LoadSource uses paging only when whole sectors
// fill a page.
constexpr uint32_t kFatPageBytes = 256 * 1024;

}  // namespace

// LastFatData points into one of these blocks, so it has to be forgotten together with them.
void clCustomFatDriveFoldersClone::DropSourceFatPages() const {
    for (FatPage& p : SourceFatPages) FreeBlock(p.Data);
    SourceFatPages.clear();
    LastFatPage = ~0u;
    LastFatData = nullptr;
}

// Keeps the pages used most recently and loads a missing one from the source. The returned pointer
// belongs to the cache and stays good only until the page is replaced or the cache is dropped.
const uint8_t* clCustomFatDriveFoldersClone::SourceFatPage(uint32_t page) const {
    for (FatPage& p : SourceFatPages) {
        if (p.Index == page) {
            p.LastUse = ++SourceFatClock;
            return p.Data;
        }
    }
    const FsLayout& s = Source()->Layout;
    uint64_t offset = uint64_t(page) * kFatPageBytes;
    if (s.BytesPerSector == 0 || offset >= s.FatBytes) return nullptr;
    // The last page of the FAT may be shorter; the clearing below leaves the rest of it as zeros.
    uint32_t bytes = s.FatBytes - offset < kFatPageBytes ? uint32_t(s.FatBytes - offset) : kFatPageBytes;
    size_t most = size_t(SourceFatMemoryBytes / kFatPageBytes);
    FatPage* slot = nullptr;
    // At least one page is kept, even when the memory limit is smaller than a page.
    if (SourceFatPages.size() >= (most ? most : 1)) {
        // The page used longest ago makes room.
        slot = &SourceFatPages[0];
        for (FatPage& p : SourceFatPages)
            if (p.LastUse < slot->LastUse) slot = &p;
    } else {
        uint8_t* data = NewBuffer(kFatPageBytes);
        if (!data) return nullptr;
        SourceFatPages.push_back({page, data, 0});
        // Taken after the push, because growing the vector moves its records. The data blocks
        // themselves stay where they are.
        slot = &SourceFatPages.back();
    }
    // PagedSourceEntry remembers this block under its old page number. Without the reset it would
    // read the new page's entries as if they were the old ones.
    if (slot->Data == LastFatData) {
        LastFatPage = ~0u;
        LastFatData = nullptr;
    }
    slot->Index = page;
    slot->LastUse = ++SourceFatClock;
    std::memset(slot->Data, 0, kFatPageBytes);
    if (!Source()->ReadFatSectors(offset / s.BytesPerSector, slot->Data, bytes / s.BytesPerSector)) {
        // Marks the slot as holding no page, so half-read data is not found again. A 32-bit
        // cluster number divided by 65536 cannot give this index.
        slot->Index = ~0u;
        return nullptr;
    }
    return slot->Data;
}

// Cluster 70000 is entry 4464 of page 1. The page used last is remembered, so following a chain
// inside one page does not search the cache for each link.
uint32_t clCustomFatDriveFoldersClone::PagedSourceEntry(uint32_t n) const {
    const uint32_t perPage = kFatPageBytes / 4;
    const uint32_t page = n / perPage;
    if (page != LastFatPage || !LastFatData) {
        LastFatData = SourceFatPage(page);
        LastFatPage = LastFatData ? page : ~0u;
    }
    // A page that cannot be read gives 0, which is no valid link, so FollowChain takes the chain
    // as broken.
    return LastFatData ? FatReadEntry(Width, LastFatData, n % perPage) : 0;
}

// Reads the FAT front to back through a buffer of its own, so the page cache keeps its contents.
// Entries are taken as 4 bytes wide, which fits FAT32, the only width LoadSource pages.
bool clCustomFatDriveFoldersClone::CountUsedPaged(uint32_t& used) const {
    used = 0;
    const FsLayout& s = Source()->Layout;
    // Pieces of at most 1 MiB, no larger than the FAT.
    const uint32_t pieceBytes = s.FatBytes < 1048576 && s.FatBytes > 0 ? s.FatBytes : 1048576;
    uint8_t* piece = NewBuffer(pieceBytes);
    if (!piece || s.BytesPerSector == 0) {
        FreeBlock(piece);
        return false;
    }
    const uint32_t bad = FatBadCluster(Width);
    const uint32_t maxCluster = Source()->MaxCluster;
    bool ok = true;
    // Ends at the highest valid cluster even when the FAT is longer. The second piece of 1 MiB
    // begins with the entry of cluster 262144.
    for (uint64_t done = 0; ok && done < s.FatBytes && done / 4 <= maxCluster; done += pieceBytes) {
        uint32_t bytes = s.FatBytes - done < pieceBytes ? uint32_t(s.FatBytes - done) : pieceBytes;
        ok = Source()->ReadFatSectors(done / s.BytesPerSector, piece, bytes / s.BytesPerSector);
        uint64_t first = done / 4;
        for (uint32_t i = 0; ok && i < bytes / 4; ++i) {
            uint64_t n = first + i;
            // Entries 0 and 1 hold media and state values and describe no cluster.
            if (n < 2) continue;
            if (n > maxCluster) break;
            uint32_t v = FatReadEntry(Width, piece, i);
            // Bad clusters are marked in the FAT but hold no data to copy, so they are left out.
            if (v != 0 && v != bad) used++;
        }
    }
    FreeBlock(piece);
    return ok;
}

clCustomFatDriveFoldersClone::~clCustomFatDriveFoldersClone() {
    FreeBuffers();
    FreeBlock(Path);
    FreeBlock(VisitedDirs);
}

void clCustomFatDriveFoldersClone::FreeBuffers() {
    FreeBlock(SourceFat);
    SourceFat = nullptr;
    DropSourceFatPages();
    FreeBlock(ChainEnds);
    ChainEnds = nullptr;
}

// Gives the highest cluster that both the FAT and the data area can hold, or 1 when there is none.
// Numbering starts at 2, so 500 data clusters end at 501; if the FAT has only 400 entries, the
// answer is 399.
uint32_t clCustomFatDriveFoldersClone::TargetLastCluster() const {
    const FsLayout& t = Target()->Layout;
    uint32_t entries = FatEntryCapacity(Width, t.FatBytes);
    uint32_t data = FatDataClusters(t);
    if (entries < 3 || data == 0) return 1;
    uint64_t last = uint64_t(data) + 1;
    if (last > entries - 1) last = entries - 1;
    // Numbers from the bad-cluster mark on have a special meaning as links, so no cluster may
    // carry them.
    if (last >= FatBadCluster(Width)) last = FatBadCluster(Width) - 1;
    return static_cast<uint32_t>(last);
}

// Fetches the FAT again into the memory LoadSource chose, and fails if its first entries do not
// match the width. It does not count used clusters; callers that need that call CorrectTotals.
bool clCustomFatDriveFoldersClone::ReadSourceFat() {
    clCustomDriveRead* src = Source();
    if (SourceFatPaged) {
        // ReadFat waits for a clean volume by itself, but reading pages does not. The old pages
        // are then dropped so that none of them is mixed with the new state.
        src->WaitForClean();
        DropSourceFatPages();
        const uint8_t* first = SourceFatPage(0);
        return first && FatCheckMediaEntries(Width, first, src->Layout.FatBytes);
    }
    if (!src->ReadFat(SourceFat)) return false;
    return FatCheckMediaEntries(Width, SourceFat, src->Layout.FatBytes);
}

// Shifts both totals by the change in used clusters since the plan. With 1000 planned, 1010 found
// and 4096-byte clusters, each grows by 40960; the difference is signed, so they can shrink too.
// If the paged count fails, the planned number stands and nothing moves.
void clCustomFatDriveFoldersClone::CorrectTotals() {
    clCustomDriveRead* src = Source();
    uint32_t used = Target()->PlannedClusters;
    if (!SourceFatPaged) used = FatCountUsed(Width, SourceFat, src->MaxCluster);
    else if (!CountUsedPaged(used)) used = Target()->PlannedClusters;
    int64_t d = (int64_t(used) - int64_t(Target()->PlannedClusters)) * int64_t(src->Layout.ClusterBytes);
    StepAddReadTotal(Step(), d);
    StepAddWriteTotal(Step(), d);
    Target()->PlannedClusters = used;
}

// Shared by MeasureSource and Prepare. It needs the boot sector that the reader's Open loaded, and
// fills in the source layout, MaxCluster, the FAT32 root cluster and the FAT, in that order, since
// each step uses the ones before it.
int clCustomFatDriveFoldersClone::LoadSource(uint32_t& used) {
    used = 0;
    if (!Process || !Source() || Source()->Layout.TotalSectors == 0 || !Source()->BootSector) return crInvalid;
    clCustomDriveRead* src = Source();
    FsLayout& s = src->Layout;

    bool loaded = Width == FatWidth::Fat32 ? LoadFat32Layout(src->BootSector, s) : LoadFatLayout(src->BootSector, s);
    if (!loaded || s.FatBytes == 0 || s.ClusterBytes == 0 || s.Fat1Sector == 0 || s.DataSector >= s.TotalSectors)
        return crReadFailed;
    if (Width != FatWidth::Fat32 && (s.RootDirBytes == 0 || s.RootDirBytes % kFatEntryBytes != 0))
        return crReadFailed;
    // The highest cluster the FAT can describe that also lies inside the volume.
    uint64_t maxCluster = FatEntryCapacity(Width, s.FatBytes);
    if (maxCluster < 3) return crReadFailed;
    // Entries are numbered from 0, so a FAT of 1000 entries ends at cluster 999.
    maxCluster -= 1;
    uint64_t volumeLast = uint64_t(FatDataClusters(s)) + 1;
    if (volumeLast < maxCluster) maxCluster = volumeLast;
    // Keeping MaxCluster below the bad-cluster mark lets FollowChain reject a link to a bad
    // cluster with its ordinary range test.
    if (maxCluster >= FatBadCluster(Width)) maxCluster = FatBadCluster(Width) - 1;
    if (maxCluster < 2) return crReadFailed;
    src->MaxCluster = static_cast<uint32_t>(maxCluster);
    if (Width == FatWidth::Fat32) {
        SourceRootCluster = ReadBootSectorFields(src->BootSector).RootCluster;
        // Clusters 0 and 1 do not exist in the data area, so the root directory cannot start
        // there.
        if (SourceRootCluster <= 1) return crInvalid;
    }

    FreeBlock(SourceFat);
    SourceFat = nullptr;
    DropSourceFatPages();
    // Reads go in whole sectors, so both a page and the FAT must be multiples of the sector size.
    // Otherwise, and for FATs within the memory limit, the whole table is loaded.
    SourceFatPaged = Width == FatWidth::Fat32 && s.FatBytes > SourceFatMemoryBytes && s.BytesPerSector != 0 &&
                     kFatPageBytes % s.BytesPerSector == 0 && s.FatBytes % s.BytesPerSector == 0;
    if (SourceFatPaged) {
        src->WaitForClean();
        const uint8_t* first = SourceFatPage(0);
        if (!first) return crReadFailed;
        // Only FAT32 reports a bad file system with a trace here. The same mismatch on FAT12 or
        // FAT16, in the other branch, is a failed read.
        if (!FatCheckMediaEntries(Width, first, s.FatBytes)) {
            Process->Trace("FAT32", first, 8);
            return crBadFileSystem;
        }
        if (!CountUsedPaged(used)) return crReadFailed;
    } else {
        SourceFat = NewBuffer(s.FatBytes);
        if (!SourceFat) return crNoMemory;
        if (!src->ReadFat(SourceFat)) return crReadFailed;
        if (!FatCheckMediaEntries(Width, SourceFat, s.FatBytes)) {
            if (Width != FatWidth::Fat32) return crReadFailed;
            Process->Trace("FAT32", SourceFat, 8);
            return crBadFileSystem;
        }
        used = FatCountUsed(Width, SourceFat, src->MaxCluster);
    }
    return crOk;
}

// Walks the tree as the copy will, without writing, so that a broken chain is found early.
// Excluded entries are skipped before their chains are followed, so damage inside them does not
// fail the check.
int clCustomFatDriveFoldersClone::CheckEntries(const uint8_t* directory, uint32_t length, size_t pos) {
    uint32_t at = 0;
    while (at < length) {
        uint32_t size = EntryGroupSize(directory + at, length - at);
        // A group of size zero would keep the loop in place, and one larger than the rest would
        // lead past the directory.
        if (size == 0 || size > length - at) return crReadFailed;
        const uint8_t* group = directory + at;
        at += size;
        if (!IsCopyableEntry(group)) continue;
        int n = GetEntryName(group, pos);
        if (n < 0) return crNoMemory;
        if (n == 0) return crReadFailed;
        size_t end = pos + size_t(n);
        const bool isDirectory = (GetAttributes(group) & kFatAttrDirectory) != 0;
        // Folders are matched with a trailing backslash, as in the table of excluded names.
        // GetEntryName has left room for it and for the terminator.
        if (isDirectory) Path[end++] = L'\\';
        Path[end] = 0;
        if (!Process->ShouldCopy(Path)) continue;
        int r = crOk;
        if (isDirectory) {
            r = CheckDirectory(group, end);
        } else {
            uint64_t bytes = 0;
            ExtentList* extents = GetFileExtents(group, bytes);
            // Null extents with a size of zero are an empty file, not an error.
            if (!extents && bytes != 0) r = crReadFailed;
            FreeExtentList(extents);
        }
        if (r != crOk) return r;
    }
    return crOk;
}

// One bit per start cluster shows whether a directory was met before: cluster 21 is bit 5 of byte
// 2. Together with the depth limit this ends a tree that points back into itself.
int clCustomFatDriveFoldersClone::CheckDirectory(const uint8_t* group, size_t pos) {
    uint32_t start = StartClusterOf(group);
    if (start < 2 || start > Source()->MaxCluster || Depth >= kFatMaxDirectoryDepth) return crReadFailed;
    if (VisitedDirs[start / 8] & (1u << (start % 8))) return crReadFailed;
    VisitedDirs[start / 8] |= uint8_t(1u << (start % 8));
    uint32_t size = 0;
    uint8_t* source = ReadDirectory(group, size);
    if (!source) return crReadFailed;
    // A scratch copy; only the answer whether the directory begins with valid dot entries is used.
    uint8_t dots[2 * kFatEntryBytes];
    int r = CopyDotEntries(source, size, dots) ? crOk : crReadFailed;
    if (r == crOk) {
        Depth++;
        r = CheckEntries(source, size, pos);
        Depth--;
    }
    FreeBlock(source);
    return r;
}

// Works on the same Path, VisitedDirs and Depth members as Run, which sets them up anew. The
// reader's PathBuffer is needed only for the prefix and is released at the end.
int clCustomFatDriveFoldersClone::CheckTree() {
    int prefix = MakePathPrefix(Source());
    if (prefix < 0 || !ReservePath(kPathBufferChars)) return crNoMemory;
    std::memcpy(Path, Source()->PathBuffer, size_t(prefix) * sizeof(wchar_t));
    Path[prefix] = 0;
    FreeBlock(VisitedDirs);
    // Covers the bits 0 to MaxCluster: a highest cluster of 16 needs 17 bits and gets 3 bytes.
    VisitedDirs = NewBuffer(uint64_t(Source()->MaxCluster) / 8 + 1);
    if (!VisitedDirs) return crNoMemory;
    // With the root marked as visited, a subdirectory entry that points back to it is refused.
    if (SourceRootCluster >= 2 && SourceRootCluster <= Source()->MaxCluster)
        VisitedDirs[SourceRootCluster / 8] |= uint8_t(1u << (SourceRootCluster % 8));
    Depth = 0;
    uint32_t size = 0;
    uint8_t* root = ReadRootDirectory(size);
    int r = root ? CheckEntries(root, size, size_t(prefix)) : crReadFailed;
    FreeBlock(root);
    FreeBlock(VisitedDirs);
    VisitedDirs = nullptr;
    std::free(Source()->PathBuffer);
    Source()->PathBuffer = nullptr;
    return r;
}

// Needs no target. use is filled in only when both the layout and the tree walk succeed, and is
// otherwise left untouched.
int clCustomFatDriveFoldersClone::MeasureSource(VolumeUse& use) {
    uint32_t used = 0;
    int r = LoadSource(used);
    if (r != crOk) return r;
    // A tree the walk cannot follow is not rebuilt: the partition is copied whole.
    r = CheckTree();
    if (r != crOk) return r;
    const FsLayout& s = Source()->Layout;
    use = VolumeUse();
    use.Kind = Width == FatWidth::Fat12 ? fsFat12 : Width == FatWidth::Fat16 ? fsFat16 : fsFat32;
    use.SectorBytes = s.BytesPerSector;
    use.ClusterBytes = s.ClusterBytes;
    use.ReservedSectors = s.ReservedSectors;
    // A FAT32 root directory lies in ordinary clusters and is already part of UsedClusters, so
    // counting it here would add it twice.
    use.RootDirBytes = Width == FatWidth::Fat32 ? 0 : s.RootDirBytes;
    use.UsedClusters = used;
    return crOk;
}

// Plans the target layout and raises the step's totals. PlannedClusters, set here, is what
// CorrectTotals later compares with, so Execute has to follow this call.
int clCustomFatDriveFoldersClone::Prepare() {
    if (!Target()) return crInvalid;
    uint32_t used = 0;
    int loaded = LoadSource(used);
    if (loaded != crOk) return loaded;
    clCustomDriveRead* src = Source();
    clCustomDriveWrite* dst = Target();
    FsLayout& s = src->Layout;

    FsLayout& t = dst->Layout;
    // These fields are the input of the planning calls, which fill in the rest and may settle on
    // another cluster size.
    t.ReservedSectors = s.ReservedSectors;
    t.ClusterBytes = s.ClusterBytes;
    if (Width != FatWidth::Fat32) t.RootDirBytes = s.RootDirBytes;
    bool planned = Width == FatWidth::Fat12   ? PlanFat12Layout(t)
                   : Width == FatWidth::Fat16 ? PlanFat16Layout(t)
                                              : PlanFat32Layout(t);
    if (!planned || t.FatBytes == 0 || t.ClusterBytes == 0 || TargetLastCluster() < 2) return crInvalid;
    // A target partition too small for the used clusters fails before anything is written: a
    // chain of k source clusters takes at most k target clusters of a larger size, and exactly
    // k x (source size / target size) of a smaller one.
    const uint64_t perSource = t.ClusterBytes < s.ClusterBytes ? s.ClusterBytes / t.ClusterBytes : 1;
    // Clusters start at 2, so a last cluster of 1001 means 1000 clusters. With 4096-byte source
    // clusters on 1024-byte target ones, perSource is 4 and 300 used clusters need 1200, which
    // does not fit.
    if (uint64_t(used) * perSource > uint64_t(TargetLastCluster()) - 1) return crWriteFailed;

    dst->PlannedClusters = used;
    if (!dst->Prepare()) return crCancelled;
    if (!dst->TestWrite()) return crWriteFailed;

    // The source FAT is missing from this sum because ReloadSourceFat adds it when Run reads it
    // again.
    int64_t read = int64_t(used) * s.ClusterBytes + int64_t(s.ReservedSectors) * s.BytesPerSector;
    int64_t write = int64_t(used) * t.ClusterBytes + int64_t(t.ReservedSectors) * t.BytesPerSector +
                    2 * int64_t(t.FatBytes);
    if (Width != FatWidth::Fat32) {
        read += s.RootDirBytes;
        write += t.RootDirBytes;
    }
    StepAddReadTotal(Step(), read);
    StepAddWriteTotal(Step(), write);
    return crOk;
}

bool clCustomFatDriveFoldersClone::CreateTargetFat() {
    // Clusters are handed out in one block from 2, each allocation a chain of consecutive
    // clusters: the target FAT is known from NextCluster and the chains' last clusters, one bit
    // per cluster, and is made when it is written.
    FreeBlock(ChainEnds);
    // One bit for each number from 0 to the last cluster. As long as a bit is clear, the cluster
    // links to the next one.
    ChainEnds = NewBuffer(DivCeil(uint64_t(TargetLastCluster()) + 1, 8));
    NextCluster = 2;
    return ChainEnds != nullptr;
}

// For a file in clusters 5 to 7 only bit 7 is set, so 5 links to 6, 6 to 7, and 7 ends the chain.
// Clusters not handed out yet read as 0, which is free.
uint32_t clCustomFatDriveFoldersClone::TargetEntry(uint32_t n) const {
    if (n < 2 || n >= NextCluster || !ChainEnds) return 0;
    return (ChainEnds[n / 8] & (1u << (n % 8))) ? FatEndOfChain(Width) : n + 1;
}

// piece must be zeroed beforehand, since entries from NextCluster on are not written. With
// NextCluster at 300000, the piece that begins at entry 262144 gets entries up to 299999.
void clCustomFatDriveFoldersClone::FillTargetFat(uint8_t* piece, uint32_t firstEntry, uint32_t entries) const {
    if (firstEntry == 0) FatWriteMediaEntries(Width, piece);
    uint32_t from = firstEntry < 2 ? 2 : firstEntry;
    uint32_t to = uint64_t(firstEntry) + entries < NextCluster ? firstEntry + entries : NextCluster;
    for (uint32_t c = from; c < to; ++c) FatWriteEntry(Width, piece, c - firstEntry, TargetEntry(c));
}

// Has to run after the last allocation, because the table is made from NextCluster and ChainEnds
// as they stand at this moment.
bool clCustomFatDriveFoldersClone::WriteTargetFats() {
    const FsLayout& t = Target()->Layout;
    if (!ChainEnds || t.FatBytes == 0) return false;
    bool ok = false;
    constexpr uint32_t kPieceBytes = 1048576;
    // FAT12 is left out because its 12-bit entries cross byte borders and would not split evenly
    // between pieces.
    if (Width != FatWidth::Fat12 && t.FatBytes > kPieceBytes && t.BytesPerSector && kPieceBytes % t.BytesPerSector == 0 &&
        t.FatBytes % t.BytesPerSector == 0 && t.Fat1Sector != 0) {
        // A large FAT goes out in pieces, each written to both copies.
        uint8_t* piece = NewBuffer(kPieceBytes);
        if (!piece) return false;
        const uint32_t entryBytes = Width == FatWidth::Fat32 ? 4 : 2;
        ok = true;
        for (uint32_t done = 0; ok && done < t.FatBytes; done += kPieceBytes) {
            uint32_t bytes = t.FatBytes - done < kPieceBytes ? t.FatBytes - done : kPieceBytes;
            // The buffer is reused, so the links of the piece before have to be cleared.
            std::memset(piece, 0, bytes);
            FillTargetFat(piece, done / entryBytes, bytes / entryBytes);
            uint32_t sectors = bytes / t.BytesPerSector;
            uint64_t at = done / t.BytesPerSector;
            ok = Process->WritePartitionSectors(t.Fat1Sector + at, piece, sectors) &&
                 (t.Fat2Sector == 0 || Process->WritePartitionSectors(t.Fat2Sector + at, piece, sectors));
            if (!ok && done == 0) break;  // no partition writes: the whole FAT below
        }
        FreeBlock(piece);
        // After a stop the whole-table attempt below is not started. Any other failed piece leads
        // to it.
        if (!ok && Step() && StepStopped(Step())) return false;
    }
    if (!ok) {
        uint8_t* fat = NewBuffer(t.FatBytes);
        if (!fat) return false;
        FillTargetFat(fat, 0, FatEntryCapacity(Width, t.FatBytes));
        ok = Process->WriteFats(fat);
        FreeBlock(fat);
    }
    if (!ok) return false;
    // Reports the same two FAT sizes that Prepare added to the write total.
    StepWrite(Step(), 2 * int64_t(t.FatBytes));
    return true;
}

// Run calls this first because the volume may have changed since Prepare. The total and the
// progress grow by the same amount, so the extra read does not push progress past its total.
bool clCustomFatDriveFoldersClone::ReloadSourceFat() {
    clCustomDriveRead* src = Source();
    StepAddReadTotal(Step(), src->Layout.FatBytes);
    StepRead(Step(), src->Layout.FatBytes);
    if (!ReadSourceFat()) return false;
    CorrectTotals();
    return true;
}

// Hands out n consecutive clusters as one chain. With NextCluster at 10, three clusters set bit 12
// and move NextCluster to 13. The caller has to note NextCluster beforehand as the chain's start;
// a request that does not fit changes nothing.
bool clCustomFatDriveFoldersClone::AllocateClusters(uint32_t n) {
    if (n == 0) return true;
    uint64_t last = uint64_t(NextCluster) + n - 1;
    if (NextCluster < 2 || last > TargetLastCluster()) return false;
    ChainEnds[last / 8] |= uint8_t(1u << (last % 8));
    NextCluster = static_cast<uint32_t>(last + 1);
    return true;
}

// Joins neighbouring clusters into runs, so the chain 5, 6, 7, 20, 21 becomes three clusters from
// 5 and two from 20. With exact set, the chain must have precisely the given number of clusters;
// otherwise that number is only a limit. The caller frees the list.
ExtentList* clCustomFatDriveFoldersClone::FollowChain(uint32_t first, uint64_t clusters, bool exact) {
    // A chain that breaks, loops or grows past its limit (never more than MaxCluster clusters)
    // is broken.
    uint32_t maxCluster = Source()->MaxCluster;
    uint64_t limit = clusters < maxCluster ? clusters : maxCluster;
    ExtentList* list = nullptr;
    uint64_t count = 0;
    uint64_t runStart = 0, runLength = 0;
    uint32_t cluster = first;
    for (;;) {
        // The count is what stops a loop, with no list of visited clusters needed. The range test
        // catches free entries, bad-cluster marks and links beyond the volume.
        if (cluster < 2 || cluster > maxCluster || count >= limit) {
            FreeExtentList(list);
            return nullptr;
        }
        count++;
        if (runLength && cluster == runStart + runLength) {
            runLength++;
        } else {
            if (runLength && !AppendExtentRun(list, runLength, runStart)) {
                FreeExtentList(list);
                return nullptr;
            }
            runStart = cluster;
            runLength = 1;
        }
        uint32_t next = SourceEntry(cluster);
        if (FatIsEndOfChain(Width, next)) break;
        cluster = next;
    }
    // The loop stores a run only when the next one begins, so the last run is still open here.
    if (!AppendExtentRun(list, runLength, runStart) || (exact && count != clusters)) {
        FreeExtentList(list);
        return nullptr;
    }
    // Counts whole clusters. GetFileExtents replaces it with the file's true size, while
    // ReadDirectory uses it as the directory's length.
    list->ByteSize = count * Source()->Layout.ClusterBytes;
    return list;
}

// A null result has two meanings: with size zero the file is empty, with any other size its chain
// cannot be followed. Callers have to look at both.
ExtentList* clCustomFatDriveFoldersClone::GetFileExtents(const uint8_t* group, uint64_t& size) {
    size = FatGetFileSize(group);
    if (size == 0) return nullptr;
    uint32_t first = StartClusterOf(group);
    // A file of 10000 bytes in 4096-byte clusters must have a chain of exactly 3.
    uint64_t clusters = DivCeil(size, Source()->Layout.ClusterBytes);
    ExtentList* list = FollowChain(first, clusters, true);
    if (!list) {
        // The volume may be in use: read its FAT once more and try again.
        if (!ReadSourceFat()) return nullptr;
        list = FollowChain(first, clusters, true);
        if (!list) return nullptr;
        // The extra FAT read enters the progress only once it has led to a valid chain.
        StepAddReadTotal(Step(), Source()->Layout.FatBytes);
        StepRead(Step(), Source()->Layout.FatBytes);
        CorrectTotals();
    }
    list->ByteSize = size;
    return list;
}

// FAT directory entries carry no length for a directory, so the length of the chain decides it, up
// to kFatMaxDirectoryBytes. size stays zero on failure, and the caller frees the buffer.
uint8_t* clCustomFatDriveFoldersClone::ReadDirectory(const uint8_t* group, uint32_t& size) {
    size = 0;
    // A cluster larger than the limit would give zero here; one cluster is then allowed and the
    // byte test below decides.
    uint32_t limit = kFatMaxDirectoryBytes / Source()->Layout.ClusterBytes;
    ExtentList* list = FollowChain(StartClusterOf(group), limit ? limit : 1, false);
    if (!list) return nullptr;
    uint64_t bytes = list->ByteSize;
    uint32_t bps = Source()->Layout.BytesPerSector;
    uint8_t* buffer = nullptr;
    if (bytes <= kFatMaxDirectoryBytes && bytes % bps == 0) buffer = NewBuffer(bytes);
    if (buffer && !Process->ReadExtentSectors(list, buffer, 0, static_cast<uint32_t>(bytes / bps))) {
        FreeBlock(buffer);
        buffer = nullptr;
    }
    FreeExtentList(list);
    if (buffer) size = static_cast<uint32_t>(bytes);
    return buffer;
}

uint32_t clCustomFatDriveFoldersClone::EntryGroupSize(const uint8_t* group, uint32_t remaining) {
    return FatEntryGroupSize(group, remaining);
}

bool clCustomFatDriveFoldersClone::IsCopyableEntry(const uint8_t* group) { return FatIsCopyableEntry(group); }

uint8_t clCustomFatDriveFoldersClone::GetAttributes(const uint8_t* group) { return FatGetAttributes(group); }

// Doubles the buffer until the text and its terminator fit: 1500 characters turn 1024 into 2048.
// Path may move, so callers keep positions and not pointers into it. If the allocation fails, the
// old path stays as it was.
bool clCustomFatDriveFoldersClone::ReservePath(size_t chars) {
    if (chars + 1 <= PathChars) return true;
    size_t grown = PathChars ? PathChars : kPathBufferChars;
    while (grown < chars + 1) grown *= 2;
    wchar_t* path = static_cast<wchar_t*>(AllocZeroed(grown * sizeof(wchar_t)));
    if (!path) return false;
    if (Path) std::memcpy(path, Path, PathChars * sizeof(wchar_t));
    FreeBlock(Path);
    Path = path;
    PathChars = grown;
    return true;
}

// The reader's buffer has a fixed size while Path can grow, so a longer path is cut to 1023
// characters here and stays complete in Path.
void clCustomFatDriveFoldersClone::ShowPath(size_t pos) {
    wchar_t* shown = Source()->PathBuffer;
    if (!shown || !Path) return;
    size_t n = pos < kPathBufferChars - 1 ? pos : kPathBufferChars - 1;
    std::memcpy(shown, Path, n * sizeof(wchar_t));
    shown[n] = 0;
}

// Writes the name at pos and leaves the folder part before it alone. A result of -1 means no
// memory and 0 an unusable name, and callers turn these into different errors.
int clCustomFatDriveFoldersClone::GetEntryName(const uint8_t* group, size_t pos) {
    // 20 long-name entries of 13 characters are the longest name a group can carry.
    if (!ReservePath(pos + 20 * kFatLongNameChars + 2)) return -1;
    // The two characters held back are for the backslash callers add to a folder and for the
    // terminator.
    int n = FatGetEntryName(group, Path + pos, PathChars - pos - 2);
    if (n > 0) Path[pos + n] = 0;
    return n;
}

// FAT12 and FAT16 cluster numbers fit in 16 bits, so anything above is cut off before it reaches
// the entry.
void clCustomFatDriveFoldersClone::SetStartCluster(uint8_t* group, uint32_t cluster) {
    FatSetStartCluster(group, Width == FatWidth::Fat32 ? cluster : (cluster & 0xFFFF));
}

uint32_t clCustomFatDriveFoldersClone::CopyLabelEntry(const uint8_t* directory, uint32_t size, uint8_t* target) {
    for (uint32_t at = 0; at + kFatEntryBytes <= size; at += kFatEntryBytes) {
        const uint8_t* e = directory + at;
        // The attribute is compared as a whole. Long-name entries have the label bit set too,
        // along with others, and a test of that bit alone would take them for the label.
        if (!FatIsFreeEntry(e) && e[11] == kFatAttrVolumeLabel) {
            std::memcpy(target, e, kFatEntryBytes);
            return kFatEntryBytes;
        }
    }
    return 0;
}

// Gives the 64 bytes of both entries or 0. A directory that does not begin with them is treated by
// the callers as damaged.
uint32_t clCustomFatDriveFoldersClone::CopyDotEntries(const uint8_t* source, uint32_t size, uint8_t* target) {
    if (size < 2 * kFatEntryBytes || !IsDotName(source, ".       ") || !IsDotName(source + 32, "..      ") ||
        !(source[11] & kFatAttrDirectory) || !(source[32 + 11] & kFatAttrDirectory))
        return 0;
    std::memcpy(target, source, 2 * kFatEntryBytes);
    return 2 * kFatEntryBytes;
}

// Both copied entries still name source clusters. The parent is 0 when the directory lies in the
// root, as FAT requires even where the root has a cluster number.
void clCustomFatDriveFoldersClone::FixDotEntries(uint8_t* directory, uint32_t size, uint32_t parentCluster,
                                                 uint32_t ownCluster) {
    if (size < 2 * kFatEntryBytes) return;
    SetStartCluster(directory, ownCluster);
    SetStartCluster(directory + kFatEntryBytes, parentCluster);
}

// Packs the groups worth copying without gaps, each long name together with its short entry. Start
// clusters in the result are still those of the source; CopyFile and CopyDirectory need them to
// find the data and then put the target's in their place.
int clCustomFatDriveFoldersClone::FilterEntries(size_t pos, const uint8_t* source, uint32_t length, uint8_t* target,
                                                uint32_t room, uint32_t& used) {
    used = 0;
    uint32_t at = 0;
    while (at < length) {
        uint32_t size = EntryGroupSize(source + at, length - at);
        if (size == 0 || size > length - at) return crReadFailed;
        const uint8_t* group = source + at;
        at += size;
        if (!IsCopyableEntry(group)) continue;
        int n = GetEntryName(group, pos);
        if (n < 0) return crNoMemory;
        if (n == 0) return crReadFailed;
        size_t end = pos + size_t(n);
        if (GetAttributes(group) & kFatAttrDirectory) Path[end++] = L'\\';
        Path[end] = 0;
        ShowPath(end);
        if (!Process->ShouldCopy(Path)) continue;
        if (size > room - used) return crWriteFailed;
        std::memcpy(target + used, group, size);
        used += size;
    }
    return crOk;
}

// group lies in the target's directory buffer. It names the source cluster on entry and the target
// cluster once the file has been copied.
int clCustomFatDriveFoldersClone::CopyFile(uint8_t* group) {
    uint64_t size = 0;
    ExtentList* extents = GetFileExtents(group, size);
    if (!extents) {
        if (size != 0) return crReadFailed;
        // An empty file owns no clusters on the target.
        SetStartCluster(group, 0);
        return crOk;
    }
    uint64_t needed = DivCeil(size, Target()->Layout.ClusterBytes);
    uint32_t first = NextCluster;
    // Tested before any data is copied. With first at 10 and 3 clusters needed, the last one is
    // 12, which must not pass the target's end.
    if (needed > 0xFFFFFFFFull || uint64_t(first) + needed - 1 > TargetLastCluster()) {
        FreeExtentList(extents);
        return crWriteFailed;  // the target is too small for the data
    }
    uint64_t clusters = 0;
    int r = Process->CopyFileToClusters(extents, first, clusters);
    FreeExtentList(extents);
    if (r != crOk) return r;
    // The clusters are claimed only after the copy has succeeded and used the expected number. The
    // next file would otherwise start at the wrong place.
    if (clusters != needed || !AllocateClusters(static_cast<uint32_t>(clusters))) return crWriteFailed;
    SetStartCluster(group, first);
    return crOk;
}

// Works on the filtered buffer, so exclusions are not tested again and the name is built only to
// be shown. A directory's files are all placed before any of its subdirectories.
int clCustomFatDriveFoldersClone::CopyFilesOf(uint8_t* directory, uint32_t length, size_t pos) {
    uint32_t at = 0;
    while (at < length) {
        uint32_t size = EntryGroupSize(directory + at, length - at);
        if (size == 0 || size > length - at) return crReadFailed;
        uint8_t* group = directory + at;
        at += size;
        if (!IsCopyableEntry(group) || (GetAttributes(group) & kFatAttrDirectory)) continue;
        int n = GetEntryName(group, pos);
        if (n < 0) return crNoMemory;
        if (n == 0) return crReadFailed;
        ShowPath(pos + size_t(n));
        int r = CopyFile(group);
        if (r != crOk) return r;
    }
    return crOk;
}

// Each round writes its name at pos, and deeper calls change Path only behind that name, so the
// parent's part of the path holds for the next entry.
int clCustomFatDriveFoldersClone::CopySubdirectories(uint8_t* directory, uint32_t length, uint32_t parentCluster,
                                                     size_t pos) {
    uint32_t at = 0;
    while (at < length) {
        uint32_t size = EntryGroupSize(directory + at, length - at);
        if (size == 0 || size > length - at) return crReadFailed;
        uint8_t* group = directory + at;
        at += size;
        if (!IsCopyableEntry(group) || !(GetAttributes(group) & kFatAttrDirectory)) continue;
        int n = GetEntryName(group, pos);
        if (n < 0) return crNoMemory;
        if (n == 0) return crReadFailed;
        size_t end = pos + size_t(n);
        Path[end++] = L'\\';
        Path[end] = 0;
        ShowPath(end);
        int r = CopyDirectory(group, parentCluster, end);
        if (r != crOk) return r;
    }
    return crOk;
}

// Claims the directory's own clusters before its contents, so it lies in front of its files. The
// buffer is written last, when every child has entered its new start cluster; group, in the
// parent's buffer, is updated after that.
int clCustomFatDriveFoldersClone::CopyDirectory(uint8_t* group, uint32_t parentCluster, size_t pos) {
    // A directory met a second time (an entry pointing back to an ancestor or cross-linked
    // directories) or a tree nested beyond reason is a damaged volume.
    uint32_t start = StartClusterOf(group);
    uint32_t maxCluster = Source()->MaxCluster;
    if (start < 2 || start > maxCluster || Depth >= kFatMaxDirectoryDepth) return crReadFailed;
    if (VisitedDirs[start / 8] & (1u << (start % 8))) return crReadFailed;
    VisitedDirs[start / 8] |= uint8_t(1u << (start % 8));

    uint32_t size = 0;
    uint8_t* source = ReadDirectory(group, size);
    if (!source) return crReadFailed;
    if (!StepRead(Step(), size)) {
        FreeBlock(source);
        return crCancelled;
    }
    // Large enough for all source entries in whole target clusters: a 4096-byte directory gets
    // 32768 bytes when the target's clusters are that large.
    uint32_t targetBytes = static_cast<uint32_t>(RoundUp(size, Target()->Layout.ClusterBytes));
    uint8_t* target = NewBuffer(targetBytes);
    if (!target) {
        FreeBlock(source);
        return crNoMemory;
    }
    uint32_t used = CopyDotEntries(source, size, target);
    int r = used ? crOk : crReadFailed;
    uint32_t appended = 0;
    if (r == crOk) r = FilterEntries(pos, source, size, target + used, targetBytes - used, appended);
    FreeBlock(source);
    used += appended;
    // Counts what is left after filtering. If 3000 of 8192 bytes remain, one 4096-byte cluster is
    // enough, and its zeroed tail marks the end of the directory.
    uint32_t clusters = static_cast<uint32_t>(DivCeil(used, Target()->Layout.ClusterBytes));
    if (clusters == 0) clusters = 1;
    uint32_t first = NextCluster;
    if (r == crOk && !AllocateClusters(clusters)) r = crWriteFailed;
    if (r == crOk) {
        FixDotEntries(target, used, parentCluster, first);
        Depth++;
        r = CopyFilesOf(target, used, pos);
        if (r == crOk) r = CopySubdirectories(target, used, first, pos);
        Depth--;
    }
    if (r == crOk && !Process->WriteClusterBuffer(first, target, clusters, Step())) r = crWriteFailed;
    FreeBlock(target);
    if (r != crOk) return r;
    SetStartCluster(group, first);
    return crOk;
}

// The volume label goes in first, and the room for the other entries shrinks by its size.
int clCustomFatDriveFoldersClone::CopyRootEntries(size_t pos, const uint8_t* source, uint32_t size, uint8_t* target,
                                                  uint32_t targetSize, uint32_t& used) {
    used = CopyLabelEntry(source, size, target);
    uint32_t appended = 0;
    int r = FilterEntries(pos, source, size, target + used, targetSize - used, appended);
    used += appended;
    return r;
}

// Loads the FAT, copies the tree from the root down and then writes the structures that describe
// it. Execute frees the members this leaves allocated, on failure too, so the early returns
// release only local buffers.
int clCustomFatDriveFoldersClone::Run() {
    if (!ReloadSourceFat()) return crReadFailed;
    if (!CreateTargetFat()) return crNoMemory;
    int prefix = MakePathPrefix(Source());
    if (prefix < 0 || !ReservePath(kPathBufferChars)) return crNoMemory;
    std::memcpy(Path, Source()->PathBuffer, size_t(prefix) * sizeof(wchar_t));
    Path[prefix] = 0;
    FreeBlock(VisitedDirs);
    VisitedDirs = NewBuffer(uint64_t(Source()->MaxCluster) / 8 + 1);
    if (!VisitedDirs) return crNoMemory;
    if (SourceRootCluster >= 2 && SourceRootCluster <= Source()->MaxCluster)
        VisitedDirs[SourceRootCluster / 8] |= uint8_t(1u << (SourceRootCluster % 8));
    Depth = 0;
    StepStart(Step());

    uint32_t size = 0;
    uint8_t* root = ReadRootDirectory(size);
    if (!root) return crReadFailed;
    if (!StepRead(Step(), size)) {
        FreeBlock(root);
        return crCancelled;
    }
    uint32_t allocated = 0;
    uint8_t* target = CreateRootBuffer(size, allocated);
    if (!target) {
        FreeBlock(root);
        return crNoMemory;
    }
    uint32_t used = 0;
    int r = CopyRootEntries(size_t(prefix), root, size, target, allocated, used);
    FreeBlock(root);
    if (r == crOk) r = CopyFilesOf(target, used, size_t(prefix));
    // Directories in the root get 0 as their parent cluster.
    if (r == crOk) r = CopySubdirectories(target, used, 0, size_t(prefix));
    // Copies that were gathered for merging may still be waiting, and a failed write among them
    // may show up only here, so they go out before the root directory is written.
    if (r == crOk && !Process->FlushCopies()) r = Process->CopyFailure(Step());
    if (r == crOk) r = WriteRootDirectory(target);
    FreeBlock(target);
    if (r == crOk && !WriteTargetFats()) r = crWriteFailed;
    // The boot area comes last. If the target's TestWrite cleared sector 0, a run that ends early
    // leaves no boot sector in front of an incomplete volume.
    if (r == crOk) r = WriteBootArea();
    return r;
}

// Starts from the source's reserved sectors, which keeps its boot code, and then overwrites the
// fields that depend on the target.
int clCustomFatDriveFoldersClone::WriteBootArea() {
    clCustomDriveRead* src = Source();
    clCustomDriveWrite* dst = Target();
    const FsLayout& s = src->Layout;
    const FsLayout& t = dst->Layout;
    uint64_t sourceBytes = uint64_t(s.ReservedSectors) * s.BytesPerSector;
    uint64_t targetBytes = uint64_t(t.ReservedSectors) * t.BytesPerSector;
    // One buffer serves the read and the write, so it takes the larger size: 32 sectors of 512
    // bytes are 16384, and 32 of 4096 are 131072. Clearing it keeps zeros where the source has
    // nothing to give.
    uint64_t need = sourceBytes > targetBytes ? sourceBytes : targetBytes;
    if (need < 512 || targetBytes < t.BytesPerSector || need > 0xFFFFFFFFull) return crInvalid;
    if (!Process->EnsureBuffer(static_cast<uint32_t>(need))) return crNoMemory;
    uint8_t* b = Process->Buffer;
    std::memset(b, 0, static_cast<size_t>(need));
    if (!src->ReadReserved(b)) return crReadFailed;
    StepRead(Step(), static_cast<int64_t>(sourceBytes));

    bool fat32 = Width == FatWidth::Fat32;
    // With no head count known, the placement and the drive number copied from the source are
    // kept.
    if (dst->DiskHeads != 0) {
        StoreBootPlacement(b, dst->PartitionStart, dst->DiskHeads);
        b[fat32 ? 64 : 36] = dst->DriveNumber;
    }
    if (fat32)
        StoreFat32Boot(t, b, TargetRootCluster);
    else
        StoreFatBoot(t, b, Width == FatWidth::Fat16 ? "FAT16   " : "FAT12   ");
    // This byte follows the drive number and holds the volume's dirty state; the fresh copy starts
    // out clean.
    b[fat32 ? 65 : 37] = 0;

    if (fat32) {
        uint32_t bps = t.BytesPerSector;
        // The FAT32 information sector is placed in sector 1, with its signatures written anew.
        uint8_t* info = b + bps;
        const uint8_t lead[4] = {0x52, 0x52, 0x61, 0x41};
        const uint8_t mid[4] = {0x72, 0x72, 0x41, 0x61};
        std::memcpy(info, lead, 4);
        std::memcpy(info + 484, mid, 4);
        // All ones in both fields mean that the free cluster count and the next free cluster are
        // unknown, so the system works them out itself.
        std::memset(info + 488, 0xFF, 8);
        info[510] = 0x55;
        info[511] = 0xAA;
        uint32_t backup = ReadBootSectorFields(b).BackupBootSector;
        // The copy is made after every change to the boot sector, so both are equal. A backup at
        // sector 6 fits in 32 reserved sectors; with only 4, the field is cleared instead.
        if (backup != 0 && uint64_t(backup) + 1 <= t.ReservedSectors) {
            std::memcpy(b + uint64_t(backup) * bps, b, bps);
        } else if (backup != 0) {
            StoreLe16(b + 50, 0);  // no room for a backup in this reserved area
        }
    }
    if (!Process->WriteBootSectors(b, t.ReservedSectors)) return crWriteFailed;
    StepWrite(Step(), static_cast<int64_t>(targetBytes));
    return crOk;
}

// Begin provides the buffer, and each path after it reaches End. Clean-up is the same for success
// and failure and drops the source FAT and the chain bits, so another run has to start from
// Prepare.
int clCustomFatDriveFoldersClone::Execute() {
    if (!Process || !Source() || !Target()) return crInvalid;
    Process->Begin();
    if (!Process->Buffer) {
        Process->End();
        return crNoMemory;
    }
    Process->MergeCopies = true;
    int r = Run();
    Process->MergeCopies = false;
    if (r != crOk)
        StepRefresh(Step());
    else
        StepFinish(Step());
    std::free(Source()->PathBuffer);  // allocated by MakePathPrefix
    Source()->PathBuffer = nullptr;
    FreeBuffers();
    FreeBlock(Path);
    Path = nullptr;
    PathChars = 0;
    FreeBlock(VisitedDirs);
    VisitedDirs = nullptr;
    Process->End();
    return r;
}

// ---------------------------------------------------------------- FAT12 and FAT16

namespace {

// ReadRootDir fills whole sectors, so the buffer is rounded up, while size gives only the bytes
// that hold entries.
uint8_t* ReadFixedRoot(clCustomFatDriveFoldersClone* clone, uint32_t& size) {
    clCustomDriveRead* src = clone->Source();
    uint32_t bytes = static_cast<uint32_t>(RoundUp(src->Layout.RootDirBytes, src->Layout.BytesPerSector));
    uint8_t* buffer = NewBuffer(bytes);
    if (!buffer) return nullptr;
    if (!src->ReadRootDir(buffer)) {
        FreeBlock(buffer);
        return nullptr;
    }
    size = src->Layout.RootDirBytes;
    return buffer;
}

// allocated leaves out the padding to a whole sector, so filtering cannot place entries beyond the
// fixed root directory.
uint8_t* NewFixedRoot(clCustomFatDriveFoldersClone* clone, uint32_t& allocated) {
    const FsLayout& t = clone->Target()->Layout;
    allocated = t.RootDirBytes;
    return NewBuffer(RoundUp(t.RootDirBytes, t.BytesPerSector));
}

int WriteFixedRoot(clCustomFatDriveFoldersClone* clone, const uint8_t* buffer) {
    if (!clone->Target()->WriteRootDir(buffer)) return crWriteFailed;
    StepWrite(clone->Step(), clone->Target()->Layout.RootDirBytes);
    return crOk;
}

}  // namespace

uint8_t* clFat12DriveFoldersClone::ReadRootDirectory(uint32_t& size) { return ReadFixedRoot(this, size); }
// The source's size is ignored, because a FAT12 or FAT16 root has a fixed size that the target
// layout sets.
uint8_t* clFat12DriveFoldersClone::CreateRootBuffer(uint32_t, uint32_t& allocated) {
    return NewFixedRoot(this, allocated);
}
int clFat12DriveFoldersClone::WriteRootDirectory(const uint8_t* buffer) { return WriteFixedRoot(this, buffer); }

uint8_t* clFat16DriveFoldersClone::ReadRootDirectory(uint32_t& size) { return ReadFixedRoot(this, size); }
uint8_t* clFat16DriveFoldersClone::CreateRootBuffer(uint32_t, uint32_t& allocated) {
    return NewFixedRoot(this, allocated);
}
int clFat16DriveFoldersClone::WriteRootDirectory(const uint8_t* buffer) { return WriteFixedRoot(this, buffer); }

// ---------------------------------------------------------------- FAT32

uint8_t* clFat32DriveFoldersClone::ReadRootDirectory(uint32_t& size) {
    size = 0;
    // The FAT32 root has no directory entry of its own. An empty one with its start cluster is
    // enough for ReadDirectory to follow it like any other directory.
    uint8_t entry[kFatEntryBytes] = {};
    FatSetStartCluster(entry, SourceRootCluster);
    return ReadDirectory(entry, size);
}

// Sized for all source entries, rounded up to whole target clusters, so WriteRootDirectory can
// write full clusters from it.
uint8_t* clFat32DriveFoldersClone::CreateRootBuffer(uint32_t size, uint32_t& allocated) {
    uint64_t bytes = RoundUp(size ? size : 1, Target()->Layout.ClusterBytes);
    allocated = static_cast<uint32_t>(bytes);
    return NewBuffer(bytes);
}

// Uses the position that CopyRootEntries set. It runs after the tree has been copied, when the
// entries name target clusters.
int clFat32DriveFoldersClone::WriteRootDirectory(const uint8_t* buffer) {
    if (!Process->WriteClusterBuffer(TargetRootCluster, buffer, TargetRootClusters, Step())) return crWriteFailed;
    return crOk;
}

// Claims the root's clusters between filtering and the first file. NextCluster is still 2 then, so
// the root starts at cluster 2, and WriteBootArea stores that number in the boot sector.
int clFat32DriveFoldersClone::CopyRootEntries(size_t pos, const uint8_t* source, uint32_t size, uint8_t* target,
                                              uint32_t targetSize, uint32_t& used) {
    int r = clCustomFatDriveFoldersClone::CopyRootEntries(pos, source, size, target, targetSize, used);
    if (r != crOk) return r;
    // The root takes the first clusters of the target.
    TargetRootClusters = static_cast<uint32_t>(DivCeil(used, Target()->Layout.ClusterBytes));
    if (TargetRootClusters == 0) TargetRootClusters = 1;
    TargetRootCluster = NextCluster;
    if (!AllocateClusters(TargetRootClusters)) return crWriteFailed;
    return crOk;
}

// The caller owns the new object. Kinds other than the three FAT widths give null.
clCustomDriveClone* NewFatDriveFoldersClone(FsKind kind) {
    switch (kind) {
    case fsFat12: return new clFat12DriveFoldersClone();
    case fsFat16: return new clFat16DriveFoldersClone();
    case fsFat32: return new clFat32DriveFoldersClone();
    default: return nullptr;
    }
}
