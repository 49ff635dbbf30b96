/*
 * Copies file-system data from a source volume to a target volume, from plain sector ranges up to
 * whole files described by extent lists. CopySectors copies at once, while CopyFileToClusters and
 * CopyExtents turn clusters into data-area sectors and, with MergeCopies set and equal sector
 * sizes, gather them in Pending and then in Plan. MakePlannedCopies carries out a plan in source
 * order: RunDockPlan gives long runs to the device where device copies are used, and RunPlan reads
 * and writes the rest. Begin has to come before the copies, and FlushCopies after the last one but
 * before End, because End drops whatever is still gathered. LastFailure carries the cause of a
 * failure to CopyFailure, which turns it into the result code.
 */
#include "clone/clone_process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clone/engine_hooks.h"
#include "clone/excluded_entries.h"
#include "clone/read_ahead.h"
#include "devices/device.h"
#include "platform/base/bytes.h"

// ---------------------------------------------------------------- extent lists

// Largest run count whose list size (a 20-byte head and 16 bytes a run) fits a size_t.
constexpr size_t kMaxExtentRuns = (SIZE_MAX - 20) / 16;

// The runs follow the 20-byte head in the same block, so a list of 3 runs takes 20 + 3 * 16 = 68
// bytes. calloc leaves the cluster count, byte size and runs at zero for the caller to fill.
// Returns null when the size would not fit or memory is short; the caller frees the list with
// FreeExtentList.
ExtentList* NewExtentList(uint32_t runCount) {
    if (runCount > kMaxExtentRuns) return nullptr;
    ExtentList* list = static_cast<ExtentList*>(std::calloc(1, 20 + size_t(16) * runCount));
    if (list) list->RunCount = runCount;
    return list;
}

void FreeExtentList(ExtentList* list) { std::free(list); }

// Grows the list by one run and starts a new one when list is null. The caller's pointer changes
// on success alone: when realloc fails, the old block stays valid and still belongs to the caller.
// Other copies of the pointer may be stale after a success. ClusterCount is kept up to date here,
// but ByteSize is left to the caller.
bool AppendExtentRun(ExtentList*& list, uint64_t clusters, uint64_t lcn) {
    uint32_t runs = list ? list->RunCount : 0;
    // Without the first test runs + 1 would wrap to 0 in 32 bits, and the new run would be written
    // past a block that has room for the head alone.
    if (runs == 0xFFFFFFFFu || runs >= kMaxExtentRuns) return false;
    ExtentList* grown = static_cast<ExtentList*>(std::realloc(list, 20 + size_t(16) * (runs + 1)));
    if (!grown) return false;
    // realloc of a null pointer gives memory that is not cleared, so the totals of a new list have
    // to be set before ClusterCount is added to.
    if (!list) {
        grown->ClusterCount = 0;
        grown->ByteSize = 0;
    }
    grown->RunCount = runs + 1;
    grown->Runs()[runs].Clusters = clusters;
    grown->Runs()[runs].Lcn = lcn;
    grown->ClusterCount += clusters;
    list = grown;
    return true;
}

// ---------------------------------------------------------------- helpers

namespace {

// Folds a-z and the Latin-1 letters, for example 0xE9 to 0xC9. 0xF7 is the division sign and would
// otherwise fold to 0xD7, the multiplication sign. Characters beyond this range compare exactly.
wchar_t FoldCase(wchar_t c) {
    if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 32);
    return c;
}

// With 4096-byte clusters and 512-byte sectors this gives 8. A layout without a sector size gives
// 0, which callers have to test before they divide by the result.
uint32_t SectorsPerCluster(const FsLayout& layout) {
    return layout.BytesPerSector ? layout.ClusterBytes / layout.BytesPerSector : 0;
}

}  // namespace

// A null text equals nothing, not even another null. Neither text is read past its end: a
// terminator folds to itself, so a shorter text differs at its terminator and the loop leaves
// there.
bool WideTextEqualNoCase(const wchar_t* a, const wchar_t* b) {
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
        if (*a == 0) return true;
    }
}

// ---------------------------------------------------------------- base process

namespace {

// The copy buffer starts on a page boundary: transfers into an unaligned buffer cost more, and
// unbuffered disk I/O needs sector-aligned buffers. The block's own address sits just before it.
constexpr uintptr_t kBufferAlignment = 4096;

// Allocates room for the data, one pointer and the alignment loss, then rounds up to the next page
// boundary that leaves space for the pointer. With 8-byte pointers a block at 0x10010 gives
// (0x10010 + 8 + 0xFFF) & ~0xFFF = 0x11000. The buffer comes back zeroed, or null when memory is
// short.
uint8_t* AllocCopyBuffer(size_t bytes) {
    void* block = std::calloc(1, bytes + kBufferAlignment + sizeof(void*));
    if (!block) return nullptr;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(block) + sizeof(void*) + kBufferAlignment - 1) &
                         ~(kBufferAlignment - 1);
    reinterpret_cast<void**>(at)[-1] = block;
    return reinterpret_cast<uint8_t*>(at);
}

// The aligned address is not the one calloc returned, so the buffer must be freed through the
// pointer stored just before it and not passed to std::free itself.
void FreeCopyBuffer(uint8_t* buffer) {
    if (buffer) std::free(reinterpret_cast<void**>(buffer)[-1]);
}

}  // namespace

// Frees memory and nothing more. Copies still in Pending or Plan are not made here, since the
// layouts and disks of the derived class are already gone by this point.
clCustomFileSystemDriveProcess::~clCustomFileSystemDriveProcess() {
    for (uint8_t* slot : PlanRead) FreeCopyBuffer(slot);
    FreeCopyBuffer(Buffer);
    std::free(ClusterBitmap);
}

// Sector 0 is the first sector of the target's data area, not of the partition. The copy methods
// count source and target positions this way, and DataSector is added only at the disk.
bool clCustomFileSystemDriveProcess::WriteDataSectors(uint64_t sector, const void* buffer, uint32_t count) {
    FsLayout* target = GetTargetLayout();
    if (!target) return false;
    return WritePartitionSectors(uint64_t(target->DataSector) + sector, buffer, count);
}

// Writes the same buffer to both places of the table, so it has to hold FatBytes bytes. A
// Fat2Sector of 0 means there is no second copy to write. A layout without these values gives
// false, which the derived class answers with another way of writing.
bool clCustomFileSystemDriveProcess::WriteFats(const void* buffer) {
    FsLayout* target = GetTargetLayout();
    if (!target || target->Fat1Sector == 0 || target->FatBytes == 0 || target->BytesPerSector == 0) return false;
    uint32_t sectors = target->FatBytes / target->BytesPerSector;
    if (!WritePartitionSectors(target->Fat1Sector, buffer, sectors)) return false;
    if (target->Fat2Sector != 0 && !WritePartitionSectors(target->Fat2Sector, buffer, sectors)) return false;
    return true;
}

// Doubles the piece while 32 pieces of the doubled size still fit in the volume, so a step from 1
// MB to 2 MB would need at least 64 MB. The result stays between kLeastCopyPieceBytes and
// kCopyPieceBytes.
uint32_t CopyPieceBytesFor(uint64_t volumeBytes) {
    if (volumeBytes >= kFullCopyPieceVolumeBytes) return kCopyPieceBytes;
    uint32_t piece = kLeastCopyPieceBytes;
    while (piece < kCopyPieceBytes && uint64_t(piece) * 2 * 32 <= volumeBytes) piece *= 2;
    return piece;
}

uint32_t clCustomFileSystemDriveProcess::CopyPieceBytes() {
    const FsLayout* source = GetSourceLayout();
    // The size is compared by division because TotalSectors * BytesPerSector could overflow for a
    // damaged or huge layout. Past this test the product is below kFullCopyPieceVolumeBytes. A
    // source of unknown size gets the full piece.
    if (!source || source->TotalSectors == 0 || source->BytesPerSector == 0 ||
        source->TotalSectors >= kFullCopyPieceVolumeBytes / source->BytesPerSector)
        return kCopyPieceBytes;
    return CopyPieceBytesFor(source->TotalSectors * source->BytesPerSector);
}

// The buffer has to hold a copy piece and also the largest area of either volume, so the bigger of
// these wins. The sum is worked out in 64 bits and capped at 0x7FFFFFFF before it is narrowed.
uint32_t clCustomFileSystemDriveProcess::GetBufferSize() {
    uint64_t size = CopyPieceBytes();
    if (FsLayout* source = GetSourceLayout()) size = std::max<uint64_t>(size, LargestArea(*source));
    if (FsLayout* target = GetTargetLayout()) size = std::max<uint64_t>(size, LargestArea(*target));
    return size > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<uint32_t>(size);
}

// Discards copies left from an earlier run instead of making them. A failed allocation is not
// reported here; the copy methods call EnsureBuffer again and fail there.
void clCustomFileSystemDriveProcess::Begin() {
    Pending = PendingCopy();
    Plan.clear();
    PlanStep = nullptr;
    EnsureBuffer(GetBufferSize());
}

// Resets pointers and sizes along with the memory, so a second End or the destructor finds nulls
// and frees nothing twice. Copies still gathered are lost, hence the need for FlushCopies first.
void clCustomFileSystemDriveProcess::End() {
    Pending = PendingCopy();
    // Swapping with an empty deque gives its storage back, which clear need not do.
    std::deque<PlannedCopy>().swap(Plan);
    PlanStep = nullptr;
    for (uint8_t*& slot : PlanRead) {
        FreeCopyBuffer(slot);
        slot = nullptr;
    }
    PlanPiece = 0;
    FreeCopyBuffer(Buffer);
    Buffer = nullptr;
    BufferSize = 0;
    std::free(ClusterBitmap);
    ClusterBitmap = nullptr;
    ClusterBitmapBytes = 0;
}

bool clCustomFileSystemDriveProcess::WriteBootSectors(const void* buffer, uint32_t count) {
    return WritePartitionSectors(0, buffer, count);
}

// Drops the root from the path and compares the rest with the names excluded at the volume root:
// "C:\name" loses 3 characters and "\name" loses 1. The whole rest has to match, so a file of the
// same name in a folder is still copied. A null path is not copied.
bool clCustomFileSystemDriveProcess::ShouldCopy(const wchar_t* path) {
    if (!path) return false;
    size_t length = std::wcslen(path);
    size_t skip = path[0] == L'\\' ? 1 : 3;
    // A path shorter than its root part would put rest beyond the terminator; such a path names no
    // excluded entry and is copied.
    if (length < skip) return true;
    const wchar_t* rest = path + skip;
    size_t count = 0;
    const ExcludedEntry* entries = GetExcludedEntries(&count);
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].Base == kExcludedVolumeRoot && WideTextEqualNoCase(rest, entries[i].Name)) return false;
    }
    return true;
}

// Keeps a buffer that is big enough, otherwise replaces it. The old contents are not carried over
// and pointers into the old buffer become invalid. A kept buffer still holds earlier data, so
// callers clear the parts they need as zeros.
bool clCustomFileSystemDriveProcess::EnsureBuffer(uint32_t bytes) {
    if (Buffer && BufferSize >= bytes) return true;
    FreeCopyBuffer(Buffer);
    Buffer = AllocCopyBuffer(bytes ? bytes : 1);
    BufferSize = Buffer ? bytes : 0;
    return Buffer != nullptr;
}

// A requested stop comes before the recorded cause, because a stopped copy also returns false with
// LastFailure still at its starting value. Whatever is not a read failure counts as a write
// failure, which is why the copy methods set crWriteFailed first and change it only when a read
// fails.
int clCustomFileSystemDriveProcess::CopyFailure(const clStep* step) const {
    if (StepStopped(step)) return crCancelled;
    return LastFailure == crReadFailed ? crReadFailed : crWriteFailed;
}

// Turns a sector position within a file into a data-area sector and the number of sectors left in
// that run. With 8 sectors a cluster, FirstCluster 2 and runs of 4 clusters at 100 and 2 at 50,
// sector 35 is cluster 4, offset 3: deviceSector is (50 - 2) * 8 + 3 = 387 and available is 2 * 8
// - 3 = 13. An available of 0 means the position has no usable place; kSparseLcn with a non-zero
// available means a hole.
void clCustomFileSystemDriveProcess::MapExtentPosition(const FsLayout& layout, const ExtentList* extents,
                                                       uint64_t sector, uint64_t& available,
                                                       uint64_t& deviceSector) {
    available = 0;
    deviceSector = kSparseLcn;
    const uint64_t spc = SectorsPerCluster(layout);
    if (!extents || spc == 0) return;
    const uint64_t fileCluster = sector / spc;
    const uint64_t offset = sector - fileCluster * spc;
    uint64_t before = 0;
    const ExtentRun* runs = extents->Runs();
    for (uint32_t i = 0; i < extents->RunCount; ++i) {
        const uint64_t clusters = runs[i].Clusters;
        // The runs passed so far did not contain fileCluster, so before is at most fileCluster and
        // the difference cannot wrap. Comparing the difference also avoids the overflow that
        // before + clusters could have.
        if (fileCluster - before < clusters) {
            const uint64_t inRun = fileCluster - before;
            const uint64_t lcn = runs[i].Lcn;
            if (lcn == kSparseLcn) {
                deviceSector = kSparseLcn;
            } else {
                // A cluster below the first data cluster would wrap the subtraction to a huge
                // sector. Returning with available still 0 makes the caller treat the position as
                // unmapped.
                if (lcn + inRun < layout.FirstCluster) return;
                deviceSector = (lcn + inRun - layout.FirstCluster) * spc + offset;
            }
            available = (clusters - inRun) * spc - offset;
            return;
        }
        before += clusters;
    }
}

// Copies at once, one buffer at a time, with readSource deciding what a source position means. The
// two sides may have different sector sizes, so each advances by its own count. This needs a piece
// size that is a multiple of both sector sizes; only the last piece may end inside a sector.
bool clCustomFileSystemDriveProcess::CopyPiecesToData(
    uint64_t sourcePosition, uint64_t targetSector, uint64_t bytes, clStep* step,
    const std::function<bool(uint64_t, uint8_t*, uint32_t)>& readSource) {
    LastFailure = crWriteFailed;
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || source->BytesPerSector == 0 || target->BytesPerSector == 0) return false;
    const uint32_t most = CopyPieceBytes();
    if (!EnsureBuffer(most)) return false;
    while (bytes > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(bytes, most));
        const uint32_t sourceSectors = static_cast<uint32_t>(DivCeil(piece, source->BytesPerSector));
        const uint32_t targetSectors = static_cast<uint32_t>(DivCeil(piece, target->BytesPerSector));
        if (!readSource(sourcePosition, Buffer, sourceSectors)) {
            LastFailure = crReadFailed;
            return false;
        }
        if (!StepRead(step, piece)) return false;
        const uint64_t read = uint64_t(sourceSectors) * source->BytesPerSector;
        const uint64_t written = uint64_t(targetSectors) * target->BytesPerSector;
        // The last target sector can reach past what was read, and the buffer may hold an older
        // piece there. For 5000 bytes from 512-byte to 4096-byte sectors, 10 sectors give 5120
        // bytes and 2 sectors take 8192, so bytes 5120 to 8191 are cleared.
        if (written > read) std::memset(Buffer + read, 0, size_t(written - read));
        if (!WriteDataSectors(targetSector, Buffer, targetSectors)) return false;
        StepWrite(step, piece);
        sourcePosition += sourceSectors;
        targetSector += targetSectors;
        bytes -= piece;
    }
    return true;
}

bool clCustomFileSystemDriveProcess::CopyDataSectors(uint64_t sourceSector, uint64_t targetSector,
                                                     uint64_t bytes, clStep* step) {
    return CopyPiecesToData(sourceSector, targetSector, bytes, step,
                            [this](uint64_t sector, uint8_t* buffer, uint32_t count) {
                                return ReadDataSectors(sector, buffer, count);
                            });
}

// Moves the source part of Pending into the plan but keeps its target run open, so that a piece
// from elsewhere on the source can still join that run. Setting ReadSectors to 0 marks the part as
// planned, and a second call does nothing.
void clCustomFileSystemDriveProcess::PlanPendingPart() {
    if (Pending.ReadSectors == 0) return;
    PlannedCopy c;
    c.Source = Pending.ReadFrom;
    c.Target = Pending.Target + Pending.ReadAt;
    c.Bytes = Pending.ReadBytes;
    // The 16-bit fields are wide enough because QueueCopy refuses a piece limit above 0xFFFF
    // sectors and keeps a gathered run within that limit.
    c.Sectors = static_cast<uint16_t>(Pending.ReadSectors);
    c.ZerosBefore = static_cast<uint16_t>(Pending.ZerosBefore);
    Plan.push_back(c);
    PlanStep = Pending.Step;
    Pending.ReadSectors = 0;
    Pending.ReadBytes = 0;
    Pending.ZerosBefore = 0;
}

// Ends the target run as well, so the next copy starts a new one even if its target follows
// directly.
void clCustomFileSystemDriveProcess::ClosePending() {
    PlanPendingPart();
    Pending = PendingCopy();
}

// Takes a copy of at most one piece into the gathered run; longer ranges go through QueueSectors.
// True means accepted, not written, and a failure of earlier copies can come back from a later
// call. The sides need equal sector sizes, because one sector count serves both. The bytes are the
// file's data within the sectors and serve the progress count.
bool clCustomFileSystemDriveProcess::QueueCopy(uint64_t sourceSector, uint64_t targetSector, uint32_t sectors,
                                               int64_t bytes, clStep* step) {
    LastFailure = crWriteFailed;
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || source->BytesPerSector == 0 || source->BytesPerSector != target->BytesPerSector)
        return false;
    const uint32_t bps = source->BytesPerSector;
    const uint64_t most = CopyPieceBytes() / bps;
    if (sectors == 0 || sectors > most || most > 0xFFFF || bytes < 0 || uint64_t(bytes) > uint64_t(sectors) * bps)
        return false;
    // The planned copies are made with the one step they report to.
    if (!Plan.empty() && step != PlanStep && !FlushCopies()) return false;
    // Noted after the flush above, not before it: MakePlannedCopies keeps only owners that overlap
    // the open run, so an earlier note for this copy would be dropped.
    NotePlannedOwner(sourceSector, sectors);
    if (Pending.Sectors) {
        // The target side continues, perhaps after the unused end of the last cluster of the
        // file before (shorter than a cluster): the pieces are written together.
        const uint64_t targetEnd = Pending.Target + Pending.Sectors;
        // Longer ends (large clusters) cost more to move than a write of their own.
        const uint64_t tspc = SectorsPerCluster(*target);
        // With 512-byte sectors and clusters of at least 8 sectors the limit is 8, so gaps of 1 to
        // 7 sectors are bridged. With 4096-byte sectors it is 1, which leaves only pieces that
        // touch. The bridged gap thus stays below 4096 bytes.
        const uint64_t gapLimit = std::min<uint64_t>(tspc, std::max<uint64_t>(1, 4096 / bps));
        // A target that lies before the end of the run gets the largest value and never joins. The
        // condition below tests the gap against its limit before adding it, so that value cannot
        // overflow the sum.
        const uint64_t gap = targetSector >= targetEnd ? targetSector - targetEnd : ~0ull;
        if (step == Pending.Step && (gap == 0 || gap < gapLimit) && Pending.Sectors + gap + sectors <= most) {
            const uint64_t readEnd = Pending.ReadFrom + Pending.ReadSectors;
            if (Pending.ReadSectors && sourceSector == readEnd + gap) {
                // The source continues too: one piece, the end of the cluster included.
                Pending.ReadSectors += uint32_t(gap) + sectors;
                // The gap is not counted as file data. With a gap the bytes fall short of the
                // sectors, and RunDockPlan therefore leaves the piece to the host.
                Pending.ReadBytes += uint32_t(bytes);
            } else {
                PlanPendingPart();
                Pending.ReadFrom = sourceSector;
                // The new part starts after the gap inside the same target run. If the run is at
                // 1000 with 13 sectors and the gap is 3, ReadAt is 16, so the part is planned for
                // target 1016 with 3 sectors of zeros before it.
                Pending.ReadAt = Pending.Sectors + uint32_t(gap);
                Pending.ReadSectors = sectors;
                Pending.ReadBytes = uint32_t(bytes);
                Pending.ZerosBefore = uint32_t(gap);
            }
            Pending.Sectors += uint32_t(gap) + sectors;
            ++MergedCopies;
            return true;
        }
        ClosePending();
    }
    Pending.Target = targetSector;
    Pending.Sectors = sectors;
    Pending.ReadFrom = sourceSector;
    Pending.ReadAt = 0;
    Pending.ReadSectors = sectors;
    Pending.ReadBytes = uint32_t(bytes);
    Pending.ZerosBefore = 0;
    Pending.Step = step;
    // A run that already fills a piece has no room for another copy.
    if (sectors == most) ClosePending();
    // A full plan is made now (also one whose files' paths fill their bound); the gathered target
    // run stays open, so the next copy joins it as it would have.
    return (Plan.size() < kMostPlannedCopies && PlanPathChars < kMostPlanPathChars) || MakePlannedCopies();
}

// Closes the open run and makes everything planned. This is the call after which queued data is on
// the target, and its result is the last chance to see a failure of those copies.
bool clCustomFileSystemDriveProcess::FlushCopies() {
    ClosePending();
    return MakePlannedCopies();
}

// Remembers which file a source range belongs to, because the copy is made later, when the walk
// has moved on to another path. The path is therefore stored as text, once for consecutive copies
// of the same file. PlanPathChars counts it with its terminator, and QueueCopy makes the plan when
// that sum reaches its bound.
void clCustomFileSystemDriveProcess::NotePlannedOwner(uint64_t sourceSector, uint32_t sectors) {
    if (!CopyingFile || !*CopyingFile) return;
    if (PlanFiles.empty() || PlanFiles.back() != CopyingFile) {
        PlanFiles.emplace_back(CopyingFile);
        PlanPathChars += PlanFiles.back().size() + 1;
    }
    const uint32_t file = uint32_t(PlanFiles.size() - 1);
    if (!PlanOwners.empty()) {
        PlannedOwner& last = PlanOwners.back();
        // Ranges of one file that follow each other on the source share one entry, which keeps the
        // list short for files copied in many pieces.
        if (last.File == file && last.Source + last.Sectors == sourceSector) {
            last.Sectors += sectors;
            return;
        }
    }
    PlanOwners.push_back({sourceSector, sectors, file});
}

// Finds the last owner that starts at or before the sector. With owners starting at 100 and 200,
// sector 150 gives the first, 200 the second and 50 gives null. The text belongs to PlanFiles and
// is valid only until that list changes.
const wchar_t* clCustomFileSystemDriveProcess::PlannedFileAt(uint64_t sector) const {
    // PlanOwners is sorted by source; a sector no copy names (the unused end of a file's last
    // cluster, read with it) goes with the file before it.
    auto next = std::upper_bound(PlanOwners.begin(), PlanOwners.end(), sector,
                                 [](uint64_t s, const PlannedOwner& o) { return s < o.Source; });
    if (next == PlanOwners.begin()) return nullptr;
    return PlanFiles[(next - 1)->File].c_str();
}

// RunPlan comes here when a larger request has failed. Unlike the plain read used for requests,
// this goes through ReadDataSectors.
bool clCustomFileSystemDriveProcess::ReadPlannedPiece(uint64_t sourceSector, uint8_t* buffer, uint32_t sectors) {
    return ReadDataSectors(sourceSector, buffer, sectors);
}

// Cuts a range into pieces that QueueCopy accepts, each counted as whole sectors, so they can be
// joined again for a device copy. If a piece were smaller than a sector, n would be 0 and
// QueueCopy would refuse it, so the loop cannot run forever.
bool clCustomFileSystemDriveProcess::QueueSectors(uint64_t sourceSector, uint64_t targetSector, uint64_t count,
                                                  clStep* step) {
    FsLayout* source = GetSourceLayout();
    if (!source || source->BytesPerSector == 0) return false;
    const uint32_t bps = source->BytesPerSector;
    const uint64_t most = CopyPieceBytes() / bps;
    for (uint64_t done = 0; done < count;) {
        const uint32_t n = static_cast<uint32_t>(std::min(most, count - done));
        if (!QueueCopy(sourceSector + done, targetSector + done, n, int64_t(n) * bps, step)) return false;
        done += n;
    }
    return true;
}

// Gives the long runs of the plan to the device and leaves the rest in Plan for RunPlan. Sorting
// by source brings together pieces that were queued apart. Only a run that is continuous on both
// sides is joined.
bool clCustomFileSystemDriveProcess::RunDockPlan() {
    LastFailure = crWriteFailed;
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || source->BytesPerSector == 0) return false;
    const uint64_t bps = source->BytesPerSector;
    std::sort(Plan.begin(), Plan.end(), [](const PlannedCopy& a, const PlannedCopy& b) {
        return a.Source != b.Source ? a.Source < b.Source : a.Target < b.Target;
    });
    std::deque<PlannedCopy> host;
    const size_t count = Plan.size();
    for (size_t i = 0; i < count;) {
        // Only whole sectors without zeros before them: what the dock copies is what is counted.
        auto whole = [bps](const PlannedCopy& c) { return c.ZerosBefore == 0 && c.Bytes == c.Sectors * bps; };
        uint64_t sectors = Plan[i].Sectors;
        size_t j = i + 1;
        if (whole(Plan[i])) {
            while (j < count && whole(Plan[j]) && Plan[j].Source == Plan[i].Source + sectors &&
                   Plan[j].Target == Plan[i].Target + sectors) {
                sectors += Plan[j].Sectors;
                ++j;
            }
        }
        // The minimum applies to the joined run: four adjoining pieces of 1 MB count as 4 MB, even
        // if one alone would be too short. DeviceCopy takes sectors of the partition, so
        // DataSector is added on both sides.
        if (whole(Plan[i]) && sectors * bps >= kDockCopyMinBytes) {
            // The dock counts its sectors on the step itself.
            if (!DeviceCopy(Plan[i].Source + source->DataSector, Plan[i].Target + target->DataSector, sectors,
                            PlanStep))
                return false;
        } else {
            // Pieces for the host are kept one by one, not joined, since a joined run could exceed
            // the sector count a planned copy can hold.
            host.insert(host.end(), Plan.begin() + std::ptrdiff_t(i), Plan.begin() + std::ptrdiff_t(j));
        }
        i = j;
    }
    Plan.swap(host);
    return true;
}

// Makes the planned copies and then empties the plan, on failure as well, so a failed plan is not
// tried again by a later call. The open run in Pending is not part of it and stays as it is.
bool clCustomFileSystemDriveProcess::MakePlannedCopies() {
    if (Plan.empty()) return true;
    std::sort(PlanOwners.begin(), PlanOwners.end(),
              [](const PlannedOwner& a, const PlannedOwner& b) { return a.Source < b.Source; });
    // A sector the plan cannot read names the file of its piece, on the dock's path as on the host's.
    SetFileLookup([this](uint64_t sector) { return PlannedFileAt(sector); });
    // A failed device copy skips RunPlan, and RunPlan is also skipped when the device has taken
    // every piece.
    bool ok = (!UsesDeviceCopy() || RunDockPlan()) && (Plan.empty() || RunPlan());
    // The lookup returns text from PlanFiles, so it has to be removed before that list is replaced
    // below.
    SetFileLookup(nullptr);
    std::deque<PlannedCopy>().swap(Plan);
    // The gathered run not yet planned keeps the owners of its source piece.
    std::vector<PlannedOwner> kept;
    std::vector<std::wstring> keptFiles;
    // An owner is kept when its range overlaps the unplanned source part from..to, with the end
    // not included. For a part at 100 with 20 sectors, an owner at 90 with 10 sectors ends exactly
    // at 100 and is dropped. With nothing unplanned, all owners go.
    const uint64_t from = Pending.ReadFrom, to = Pending.ReadFrom + Pending.ReadSectors;
    for (const PlannedOwner& o : PlanOwners) {
        if (Pending.ReadSectors == 0 || o.Source >= to || o.Source + o.Sectors <= from) continue;
        keptFiles.push_back(PlanFiles[o.File]);
        kept.push_back({o.Source, o.Sectors, uint32_t(keptFiles.size() - 1)});
    }
    PlanOwners.swap(kept);
    PlanFiles.swap(keptFiles);
    PlanPathChars = 0;
    for (const std::wstring& f : PlanFiles) PlanPathChars += f.size() + 1;
    PlanStep = nullptr;
    return ok;
}

// Copies the plan through memory. Pieces sorted by source are grouped into larger read requests,
// read in turn into two buffers, and written from there with neighbouring targets joined. The plan
// itself is left in place for the caller to clear. LastFailure changes to crReadFailed only when
// the read of a single piece fails.
bool clCustomFileSystemDriveProcess::RunPlan() {
    LastFailure = crWriteFailed;
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || source->BytesPerSector == 0) return false;
    const uint32_t bps = source->BytesPerSector;
    const uint32_t piece = CopyPieceBytes();
    const uint64_t most = piece / bps;
    // The window shrinks in step with the piece, so it spans the same number of pieces for small
    // and large volumes.
    const uint64_t windowSectors = uint64_t(piece) * (kPlanReadBytes / kCopyPieceBytes) / bps;
    const uint64_t readThrough = std::min(kReadThroughBytes, piece) / bps;
    // Buffers kept from an earlier plan were sized for that plan's piece. With another piece size
    // a kept buffer could be too small for the window, so both are replaced.
    if (PlanPiece != piece) {
        for (uint8_t*& slot : PlanRead) {
            FreeCopyBuffer(slot);
            slot = nullptr;
        }
        PlanPiece = piece;
    }
    for (uint8_t*& slot : PlanRead) {
        // The headroom lies before the data, because the first piece may need zeros in front of
        // it. QueueCopy keeps such a gap below 4096 bytes, and the headroom has to cover it; a
        // larger gap limit there needs more headroom here.
        if (!slot) slot = AllocCopyBuffer(kPlanHeadroomBytes + size_t(windowSectors) * bps);
        if (!slot) {
            // One slot may already be allocated. The size 0 makes the next call start over with
            // both slots.
            PlanPiece = 0;
            return false;
        }
    }
    clStep* step = PlanStep;
    // Needed even though RunDockPlan sorts too, since that step is skipped when no device copy is
    // used.
    std::sort(Plan.begin(), Plan.end(), [](const PlannedCopy& a, const PlannedCopy& b) {
        return a.Source != b.Source ? a.Source < b.Source : a.Target < b.Target;
    });

    // The source requests: from each piece on, the pieces that follow while the gaps are short
    // and the request fits.
    const size_t count = Plan.size();
    std::vector<clReadAhead::Request> requests;
    std::vector<size_t> ends;  // one past the last piece of each request
    for (size_t i = 0; i < count;) {
        const uint64_t first = Plan[i].Source;
        uint64_t end = first + Plan[i].Sectors;
        size_t j = i + 1;
        while (j < count) {
            const PlannedCopy& c = Plan[j];
            const uint64_t cEnd = c.Source + c.Sectors;
            // Short gaps are read along instead of splitting the request. If readThrough were 64
            // sectors, pieces at 0 and 20 of 8 sectors each would make one request of 28, while a
            // piece at 100 lies 72 past the end and starts another. Pieces with overlapping
            // sources share the sectors read.
            if (c.Source > end && c.Source - end >= readThrough) break;
            if (std::max(end, cEnd) - first > windowSectors) break;
            end = std::max(end, cEnd);
            ++j;
        }
        requests.push_back({first, uint32_t(end - first)});
        ends.push_back(j);
        i = j;
    }

    // With two requests or more the next one is read while the pieces of this one are written.
    clReadAhead ahead;
    const bool overlapped =
        requests.size() > 1 && CanReadAhead() &&
        ahead.Start([this](uint64_t sector, void* buffer,
                           uint32_t n) { return ReadDataSectorsPlain(sector, buffer, n); },
                    requests, PlanRead[0] + kPlanHeadroomBytes, PlanRead[1] + kPlanHeadroomBytes);
    // While the writer waits for a read, messages are still pumped, and a stop request gives false
    // so that the wait can end.
    const clReadAhead::IdleFn idle = [step]() {
        EnginePumpMessages();
        return !StepStopped(step);
    };

    size_t i = 0;
    for (size_t g = 0; g < requests.size(); ++g) {
        const uint64_t first = requests[g].Sector;
        const size_t j = ends[g];
        // Requests alternate between the two slots, in the same order as the buffers handed to the
        // read-ahead: even ones use the first and odd ones the second.
        uint8_t* const base = PlanRead[g % 2] + kPlanHeadroomBytes;
        bool read;
        if (overlapped) {
            const clReadAhead::Result result = ahead.Take(g, idle);
            if (result == clReadAhead::Result::Stopped) return false;
            read = result == clReadAhead::Result::Read;
            // The recovery below reads the source itself; the I/O thread waits until this
            // request is done.
            if (!read) ahead.Pause();
        } else {
            read = ReadDataSectorsPlain(first, base, requests[g].Count);
        }
        ++PlannedReads;
        if (!read) {
            // Something in the request cannot be read (perhaps only a gap): each piece is read by
            // itself, unreadable sectors of the data coming back as zeros and reported.
            for (size_t k = i; k < j; ++k) {
                const PlannedCopy& c = Plan[k];
                // Each piece is read to the place it would have had in the whole request, so the
                // writing below works the same after either kind of read.
                if (!ReadPlannedPiece(c.Source, base + size_t(c.Source - first) * bps, c.Sectors)) {
                    LastFailure = crReadFailed;
                    return false;
                }
            }
        }

        // Pieces whose target places follow each other are moved down next to each other inside
        // the buffer (the zeros of a cluster end between them) and written together; a write goes
        // out from the buffer the read filled.
        uint8_t* runAt = nullptr;
        uint64_t runTarget = 0;
        uint32_t runSectors = 0;
        int64_t runBytes = 0;
        // Writes the run gathered so far, if there is one. The written bytes are counted only
        // after the write has succeeded, so the step does not show data that failed to reach the
        // target.
        auto writeRun = [&]() {
            if (runSectors == 0) return true;
            const uint32_t n = runSectors;
            runSectors = 0;
            if (!WriteDataSectors(runTarget, runAt, n)) return false;
            StepWrite(step, runBytes);
            runBytes = 0;
            return true;
        };
        for (size_t k = i; k < j; ++k) {
            const PlannedCopy& c = Plan[k];
            uint8_t* const data = base + size_t(c.Source - first) * bps;
            const size_t zeroBytes = size_t(c.ZerosBefore) * bps;
            const size_t dataBytes = size_t(c.Sectors) * bps;
            // Take A with source 500, 13 sectors, target 1000 and B with source 520, 4 sectors,
            // target 1016 and 3 zero sectors. B starts at 1013, where A ends. Its data moves from
            // sector 20 of the buffer to sector 16, zeros fill 13 to 15, and one write of 20
            // sectors covers both.
            const uint64_t start = c.Target - c.ZerosBefore;
            const uint64_t length = uint64_t(c.ZerosBefore) + c.Sectors;
            uint8_t* to = nullptr;
            if (runSectors && start == runTarget + runSectors && runSectors + length <= most) {
                // Moved down only where that leaves the pieces still to come whole.
                to = runAt + size_t(runSectors) * bps + zeroBytes;
                const uint8_t* next = k + 1 < j ? base + size_t(Plan[k + 1].Source - first) * bps : nullptr;
                // Moving up would overwrite pieces not yet handled. Moving down can do so too when
                // the next piece overlaps this one on the source, as when the same sectors go to
                // two targets. Such a piece gets a write of its own.
                if (to > data || (to < data && next && to + dataBytes > next)) to = nullptr;
            }
            if (!to) {
                if (!writeRun()) return false;
                // A piece starts its own write where it was read; the zeros before it go over
                // data already written (or the room before the first piece).
                runAt = data - zeroBytes;
                runTarget = start;
                to = data;
            }
            // The zeros end at to, which is not above data, so they cannot touch data that still
            // has to move. Source and destination of the move may overlap, hence memmove.
            std::memset(to - zeroBytes, 0, zeroBytes);
            if (to != data) std::memmove(to, data, dataBytes);
            runSectors += uint32_t(length);
            if (!StepRead(step, int64_t(c.Bytes))) return false;
            runBytes += int64_t(c.Bytes);
        }
        if (!writeRun()) return false;
        // The buffer is given up only after its last write, because request g + 2 is read into the
        // same slot.
        if (overlapped) ahead.Release(g);
        i = j;
    }
    return true;
}

// Copies bytes of a file, starting at sector sourceOffset within it, to consecutive data-area
// sectors of the target. Merging needs equal sector sizes; otherwise the data goes piece by piece
// through ReadExtentSectors, which joins the runs in memory.
bool clCustomFileSystemDriveProcess::CopyExtentsToData(const ExtentList* extents, uint64_t targetSector,
                                                       uint64_t sourceOffset, uint64_t bytes, clStep* step) {
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (MergeCopies && source && target && extents && source->BytesPerSector != 0 &&
        source->BytesPerSector == target->BytesPerSector) {
        // Run by run into the gathered copies; sparse stretches are written as zeros.
        LastFailure = crWriteFailed;
        const uint32_t bps = source->BytesPerSector;
        const uint32_t piece = CopyPieceBytes();
        const uint64_t most = piece / bps;
        while (bytes > 0) {
            uint64_t available = 0, deviceSector = 0;
            MapExtentPosition(*source, extents, sourceOffset, available, deviceSector);
            // The file's runs end before the requested bytes do, or the cluster is not usable.
            // This counts as a read failure, as the source has nothing to give.
            if (available == 0) {
                LastFailure = crReadFailed;
                return false;
            }
            // The smallest of the run's rest, the data's rest and one piece. For 10000 bytes with
            // 512-byte sectors and 8 sectors left in the run, n is 8 and 4096 bytes are done. The
            // remaining 5904 bytes then take 12 sectors, but only 5904 bytes are counted.
            const uint32_t n = static_cast<uint32_t>(std::min({available, DivCeil(bytes, bps), most}));
            const uint64_t pieceBytes = std::min<uint64_t>(bytes, uint64_t(n) * bps);
            if (deviceSector == kSparseLcn) {
                // Written now: no planned piece goes to these places.
                ClosePending();
                if (!EnsureBuffer(piece)) return false;
                std::memset(Buffer, 0, size_t(n) * bps);
                if (!StepRead(step, int64_t(pieceBytes))) return false;
                if (!WriteDataSectors(targetSector, Buffer, n)) return false;
                StepWrite(step, int64_t(pieceBytes));
            } else if (!QueueCopy(deviceSector, targetSector, n, int64_t(pieceBytes), step)) {
                return false;
            }
            sourceOffset += n;
            targetSector += n;
            bytes -= pieceBytes;
        }
        return true;
    }
    return CopyPiecesToData(sourceOffset, targetSector, bytes, step,
                            [this, extents](uint64_t offset, uint8_t* buffer, uint32_t count) {
                                return ReadExtentSectors(extents, buffer, offset, count);
                            });
}

// Walks the target's runs and copies into each the source data at the same file offset. Holes in
// the target receive nothing but still move the offset on, so later runs get the right part of the
// file.
bool clCustomFileSystemDriveProcess::CopyExtentsToExtents(const ExtentList* sourceExtents,
                                                          const ExtentList* targetExtents, clStep* step) {
    LastFailure = crWriteFailed;
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || !sourceExtents || !targetExtents || source->BytesPerSector == 0) return false;
    const uint64_t spc = SectorsPerCluster(*target);
    if (spc == 0) return false;
    const uint64_t total = targetExtents->ClusterCount * source->ClusterBytes;
    uint64_t done = 0;
    const ExtentRun* runs = targetExtents->Runs();
    for (uint32_t i = 0; i < targetExtents->RunCount; ++i) {
        if (done > total) return false;
        const uint64_t length = runs[i].Clusters * target->ClusterBytes;
        const uint64_t part = std::min(total - done, length);
        if (runs[i].Lcn != kSparseLcn && part > 0) {
            // A cluster number below FirstCluster would wrap the subtraction in the next call and
            // send the write to a wrong place.
            if (runs[i].Lcn < target->FirstCluster) return false;
            if (!CopyExtentsToData(sourceExtents, (runs[i].Lcn - target->FirstCluster) * spc,
                                   done / source->BytesPerSector, part, step))
                return false;
        }
        done += length;
    }
    return true;
}

// Walks both lists side by side and cuts at each run boundary of either. With source runs of 10
// and 6 sectors and target runs of 4 and 12, the steps are 4, 6 and 6. Both lists have to cover
// the whole length, otherwise the copy fails.
bool clCustomFileSystemDriveProcess::CopyExtentsByDevice(const ExtentList* sourceExtents,
                                                         const ExtentList* targetExtents, clStep* step) {
    LastFailure = crWriteFailed;
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || !sourceExtents || !targetExtents || source->BytesPerSector == 0 ||
        target->BytesPerSector == 0)
        return false;
    const uint64_t end = DivCeil(sourceExtents->ClusterCount * source->ClusterBytes, source->BytesPerSector);
    uint64_t position = 0;
    while (position < end) {
        uint64_t sourceAvailable, sourceSector, targetAvailable, targetSector;
        MapExtentPosition(*source, sourceExtents, position, sourceAvailable, sourceSector);
        MapExtentPosition(*target, targetExtents, position, targetAvailable, targetSector);
        if (sourceAvailable == 0 || targetAvailable == 0) return false;
        const uint64_t n = std::min({end - position, sourceAvailable, targetAvailable});
        if (sourceSector == kSparseLcn) {
            // A hole in the source reads as zeros, but the target's clusters may hold old data and
            // have to be cleared. Where both sides have a hole there is nothing to write.
            if (targetSector != kSparseLcn) {
                // Written now: no planned piece goes to these places.
                if (MergeCopies) ClosePending();
                if (!EnsureBuffer(CopyPieceBytes())) return false;
                std::memset(Buffer, 0, BufferSize);
                const uint64_t perPiece = BufferSize / target->BytesPerSector;
                for (uint64_t at = 0; at < n;) {
                    const uint32_t count = static_cast<uint32_t>(std::min(n - at, perPiece));
                    if (!WriteDataSectors(targetSector + at, Buffer, count)) return false;
                    at += count;
                }
            }
        } else {
            // Data cannot go into a hole, because the target has no clusters there.
            if (targetSector == kSparseLcn) return false;
            // The queue counts sectors from the data area and adds DataSector when the copy is
            // made, while DeviceCopy expects it to be added already.
            if (MergeCopies && source->BytesPerSector == target->BytesPerSector) {
                if (!QueueSectors(sourceSector, targetSector, n, step)) return false;
            } else if (!DeviceCopy(sourceSector + source->DataSector, targetSector + target->DataSector, n, step)) {
                return false;
            }
        }
        position += n;
    }
    return true;
}

// Writes clusters from memory directly, without passing through the plan. Cluster 10 with
// FirstCluster 2 and 8 sectors a cluster goes to data sector 64. The buffer has to hold
// clusterCount whole clusters. Only writes are counted, as nothing is read from the source.
bool clCustomFileSystemDriveProcess::WriteClusterBuffer(uint64_t firstCluster, const void* buffer,
                                                        uint64_t clusterCount, clStep* step) {
    LastFailure = crWriteFailed;
    FsLayout* target = GetTargetLayout();
    if (!target || !buffer) return false;
    const uint64_t spc = SectorsPerCluster(*target);
    if (spc == 0 || firstCluster < target->FirstCluster) return false;
    uint64_t sector = (firstCluster - target->FirstCluster) * spc;
    // ClusterBytes cannot be 0 here, since spc would then be 0 and the call would have failed
    // above. The minimum of 1 keeps the loop moving when a cluster is larger than a piece.
    const uint64_t perPiece = std::max<uint64_t>(1, kCopyPieceBytes / target->ClusterBytes);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    while (clusterCount > 0) {
        const uint64_t clusters = std::min(clusterCount, perPiece);
        if (!WriteDataSectors(sector, bytes, static_cast<uint32_t>(clusters * spc))) return false;
        StepWrite(step, int64_t(clusters * target->ClusterBytes));
        bytes += clusters * target->ClusterBytes;
        sector += clusters * spc;
        clusterCount -= clusters;
    }
    return true;
}

// ---------------------------------------------------------------- clDriveReplikonProcess

clDriveReplikonProcess::~clDriveReplikonProcess() {
    // The process owns both volumes, so the layout pointers handed out by the two getters below
    // end with it.
    delete Source;
    delete Target;
}

FsLayout* clDriveReplikonProcess::GetSourceLayout() { return Source ? &Source->Layout : nullptr; }

FsLayout* clDriveReplikonProcess::GetTargetLayout() { return Target ? &Target->Layout : nullptr; }

bool clDriveReplikonProcess::ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) {
    return Source && Source->ReadDataSectors(sector, buffer, count);
}

// One direct read without recovery, for the large requests of RunPlan. A failure here is not
// final, since the caller then reads the pieces singly.
bool clDriveReplikonProcess::ReadDataSectorsPlain(uint64_t sector, void* buffer, uint32_t count) {
    if (!Source || !buffer || count == 0) return false;
    const uint64_t first = uint64_t(Source->Layout.DataSector) + sector;
    // The first test catches a sum that wrapped around; first is computed before it but not used
    // unless both tests pass. The second keeps the read within the volume.
    if (sector > ~0ull - Source->Layout.DataSector || !SectorRangeInside(first, count, Source->Layout.TotalSectors))
        return false;
    // A failed request is read again piece by piece with recovery: that read, not this one, tells
    // whether the disk itself failed.
    const bool failedBefore = Source->DeviceReadFailed;
    if (Source->ReadVolumeSectors(first, buffer, count)) return true;
    Source->DeviceReadFailed = failedBefore;
    return false;
}

// Fills the buffer from as many runs as the range touches, with zeros for holes. firstSector
// counts from the start of the file. On failure the part already read stays in the buffer, so its
// contents must not be used.
bool clDriveReplikonProcess::ReadExtentSectors(const ExtentList* extents, void* buffer, uint64_t firstSector,
                                               uint32_t count) {
    FsLayout* source = GetSourceLayout();
    if (!source || !extents || !buffer) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        uint64_t available, deviceSector;
        MapExtentPosition(*source, extents, firstSector + done, available, deviceSector);
        if (available == 0) return false;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, count - done));
        uint8_t* at = out + size_t(done) * source->BytesPerSector;
        if (deviceSector == kSparseLcn) {
            std::memset(at, 0, size_t(n) * source->BytesPerSector);
        } else if (!ReadDataSectors(deviceSector, at, n)) {
            return false;
        }
        done += n;
    }
    return true;
}

// Tries the partition first and the target volume's own cluster write second. With 8 sectors a
// cluster and FirstCluster 2, sector 64 becomes cluster 10, while sector 65 is refused.
bool clDriveReplikonProcess::WriteDataSectors(uint64_t sector, const void* buffer, uint32_t count) {
    if (clCustomFileSystemDriveProcess::WriteDataSectors(sector, buffer, count)) return true;
    if (!Target) return false;
    // The cluster write addresses whole clusters only; any other position would land elsewhere.
    const uint32_t spc = SectorsPerCluster(Target->Layout);
    if (spc == 0 || sector % spc != 0) return false;
    return Target->WriteClusters(sector / spc + Target->Layout.FirstCluster, buffer, count);
}

// The second way also runs when just one of the table copies failed, and is then given the whole
// table again.
bool clDriveReplikonProcess::WriteFats(const void* buffer) {
    if (clCustomFileSystemDriveProcess::WriteFats(buffer)) return true;
    return Target && Target->WriteFats(buffer);
}

// Both parts have a second way through the target volume. If neither way can write the sectors
// after the first, the method returns before sector 0 is touched.
bool clDriveReplikonProcess::WriteBootSectors(const void* buffer, uint32_t count) {
    if (!buffer || count == 0 || !Target) return false;
    // Sector 0 goes last: until it is written the partition holds no file-system signature, so an
    // interrupted clone never leaves a volume that looks finished.
    if (count > 1) {
        const uint32_t bps = Target->Layout.BytesPerSector;
        if (bps == 0) return false;
        const uint8_t* rest = static_cast<const uint8_t*>(buffer) + bps;
        if (!WritePartitionSectors(1, rest, count - 1) && !Target->WriteVolumeSectors(1, rest, count - 1))
            return false;
    }
    if (clCustomFileSystemDriveProcess::WriteBootSectors(buffer, 1)) return true;
    return Target->WriteBootSectors(buffer, 1);
}

// Adds the paths excluded for this run to the names excluded in general. These are compared in
// full, root included, so they have to be stored in the form in which the walk gives its paths.
bool clDriveReplikonProcess::ShouldCopy(const wchar_t* path) {
    if (!clCustomFileSystemDriveProcess::ShouldCopy(path)) return false;
    for (const std::wstring& excluded : ExcludedPaths) {
        if (WideTextEqualNoCase(path, excluded.c_str())) return false;
    }
    return true;
}

bool clDriveReplikonProcess::ReadMetadataSectors(uint64_t sector, void* buffer, uint32_t count) {
    return Source && Source->ReadDataSectors(sector, buffer, count);
}

void clDriveReplikonProcess::SetReadingFile(const wchar_t* path) {
    if (Source) Source->CurrentFile = path;
}

// MakePlannedCopies sets the lookup for the time of one plan and then passes null, which leaves an
// empty function here.
void clDriveReplikonProcess::SetFileLookup(std::function<const wchar_t*(uint64_t)> lookup) {
    if (Source) Source->FileAt = std::move(lookup);
}

namespace {

// The walk's current path (the source's path buffer) names the data copied while it lives.
class ReadingFileScope {
public:
    // Sets the path in two places: CopyingFile for copies that are queued now and read later, and
    // the source's current file for reads made at once.
    explicit ReadingFileScope(clDriveReplikonProcess* process) : process_(process) {
        const wchar_t* path = process->Source ? process->Source->PathBuffer : nullptr;
        process->CopyingFile = path;
        process->SetReadingFile(path);
    }
    // Clears the path instead of restoring an earlier one, so these scopes must not be nested: the
    // inner one would leave the rest of the outer one without a name.
    ~ReadingFileScope() {
        process_->CopyingFile = nullptr;
        process_->SetReadingFile(nullptr);
    }

private:
    clDriveReplikonProcess* process_;
};

}  // namespace

// Ignores an empty path and one that is already listed in any letter case, so callers may add the
// same path again.
void clDriveReplikonProcess::AddExcludedPath(const std::wstring& path) {
    if (path.empty()) return;
    for (const std::wstring& excluded : ExcludedPaths) {
        if (WideTextEqualNoCase(excluded.c_str(), path.c_str())) return;
    }
    ExcludedPaths.push_back(path);
}

// Copies a range between the two data areas without using QueueCopy, so a true result is not
// waiting for a flush. The device path rounds the bytes up to whole source sectors.
int clDriveReplikonProcess::CopySectors(uint64_t sourceSector, uint64_t targetSector, uint64_t bytes) {
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || source->BytesPerSector == 0) return crInvalid;
    bool ok;
    if (UsesDeviceCopy()) {
        LastFailure = crWriteFailed;
        ok = DeviceCopy(sourceSector + source->DataSector, targetSector + target->DataSector,
                        DivCeil(bytes, source->BytesPerSector), Step);
    } else {
        ok = CopyDataSectors(sourceSector, targetSector, bytes, Step);
    }
    return ok ? crOk : CopyFailure(Step);
}

// Copies a file to consecutive target clusters from firstCluster on. clusterCount is set on
// success alone, and an empty file gives 0. When copies are merged, crOk means that the data is
// queued, and a disk error can still show up in a later call or in FlushCopies.
int clDriveReplikonProcess::CopyFileToClusters(const ExtentList* extents, uint64_t firstCluster,
                                               uint64_t& clusterCount) {
    FsLayout* source = GetSourceLayout();
    FsLayout* target = GetTargetLayout();
    if (!source || !target || !extents) return crInvalid;
    const uint64_t targetSpc = SectorsPerCluster(*target);
    const uint64_t sourceSpc = SectorsPerCluster(*source);
    if (targetSpc == 0 || sourceSpc == 0 || firstCluster < target->FirstCluster) return crInvalid;
    const uint64_t targetSector = (firstCluster - target->FirstCluster) * targetSpc;
    ReadingFileScope reading(this);
    bool ok = true;
    if (UsesDeviceCopy()) {
        LastFailure = crWriteFailed;
        // Whole source clusters, but never past the file's clusters on the target: with smaller
        // target clusters the end of the last source cluster would land on the next file's.
        const uint64_t targetSectors = DivCeil(extents->ByteSize, target->ClusterBytes) * targetSpc;
        uint64_t position = target->DataSector + targetSector;
        uint64_t done = 0;
        const ExtentRun* runs = extents->Runs();
        for (uint32_t i = 0; ok && i < extents->RunCount && done < targetSectors; ++i) {
            uint64_t sourceSector;
            // The result includes the source's DataSector, as DeviceCopy expects, so it is
            // subtracted again for QueueSectors. The same holds for position on the target side.
            if (!ClusterToSector(*source, runs[i].Lcn, sourceSector)) {
                ok = false;
                break;
            }
            // For a file of 10000 bytes and 4096-byte target clusters, targetSectors is 3 * 8 =
            // 24. One source cluster of 16384 bytes has 32 sectors, but only 24 are copied, and
            // the 8 after them stay free for the next file.
            const uint64_t n = std::min<uint64_t>(runs[i].Clusters * sourceSpc, targetSectors - done);
            // Planned with the other copies (in source order, joined) where the sides match.
            if (MergeCopies && source->BytesPerSector == target->BytesPerSector)
                ok = QueueSectors(sourceSector - source->DataSector, position - target->DataSector, n, Step);
            else
                ok = DeviceCopy(sourceSector, position, n, Step);
            position += n;
            done += n;
        }
    } else {
        ok = CopyExtentsToData(extents, targetSector, 0, extents->ByteSize, Step);
    }
    if (!ok) return CopyFailure(Step);
    clusterCount = DivCeil(extents->ByteSize, target->ClusterBytes);
    return crOk;
}

// Used when the target's clusters are already laid out as an extent list. The scope is opened
// first so that copies queued inside it are noted under the file's path.
int clDriveReplikonProcess::CopyExtents(const ExtentList* sourceExtents, const ExtentList* targetExtents) {
    ReadingFileScope reading(this);
    bool ok = UsesDeviceCopy() ? CopyExtentsByDevice(sourceExtents, targetExtents, Step)
                               : CopyExtentsToExtents(sourceExtents, targetExtents, Step);
    return ok ? crOk : CopyFailure(Step);
}
