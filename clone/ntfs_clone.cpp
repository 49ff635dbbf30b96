// NTFS folders clone: planning, record and attribute copies, system records, target metadata.
#include "clone/ntfs_clone.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/bytes.h"

// Clones the used content of an NTFS volume to a target volume, packing it into one block of
// clusters from 0 up. Prepare loads the source layout, counts the used clusters and checks the
// room; Execute counts again and calls Run. Run copies records attribute by attribute through
// rules that hand out target clusters and rewrite the run lists. Plan holds the places of the new
// bitmap, MFT and mirror, and MftStore collects the finished records. The volume's own metadata
// follows the copies, with the boot sector at the very end.
void FreeLoadedIndex(LoadedIndex& index) {
    FreeExtentList(index.AllocationExtents);
    free(index.OwnedBitmap);
    free(index.OwnedRoot);
    index = LoadedIndex();
}

clNtfsDriveFoldersClone::~clNtfsDriveFoldersClone() { FreeBuffers(); }

// Setting the size to 0 along with the pointer matters: MarkRecord and IsMarked test numbers
// against it, so after this they touch no memory.
void clNtfsDriveFoldersClone::FreeBuffers() {
    free(NewMftBitmap);
    NewMftBitmap = nullptr;
    MftStore.Release();
    NewMftBitmapBytes = 0;
}

uint32_t clNtfsDriveFoldersClone::SourceClusterBytes() const { return Process->Source->Layout.ClusterBytes; }
uint32_t clNtfsDriveFoldersClone::TargetClusterBytes() const { return Process->Target->Layout.ClusterBytes; }

// ------------------------------------------------------------------ prepare and execute

uint64_t clNtfsDriveFoldersClone::CountVolumeBitmap(int& result) {
    result = crReadFailed;
    clCustomDriveRead* source = Process->Source;
    RecordBuffer record;
    int status = ReadFileRecordDirect(source, 6, record);
    if (status != nsOk) {
        result = status == nsNoMemory ? crNoMemory : crReadFailed;
        return 0;
    }
    uint64_t used = 0;
    uint8_t* attr = FindAttribute(record.Data, MakeKey(atData));
    int st = nsOk;
    const FsLayout& layout = source->Layout;
    ExtentList* runs = attr ? DecodeRuns(attr, st, NtfsVolumeClusters(layout)) : nullptr;
    uint32_t bps = layout.BytesPerSector;
    uint32_t spc = layout.ClusterBytes / bps;
    uint64_t clusters = layout.TotalSectors / spc;
    uint8_t* piece = nullptr;
    if (runs && runs->ClusterCount > 0) {
        uint64_t bits = AttrDataSize(attr) * 8;
        if (bits > clusters) bits = clusters;
        uint64_t sectors = runs->ClusterCount * spc;
        uint64_t needSectors = DivCeil(DivCeil(bits, 8), bps);
        // Pieces of at most kCopyPieceBytes, no larger than the bitmap.
        uint32_t pieceSectors = kCopyPieceBytes / bps;
        if (needSectors < pieceSectors) pieceSectors = uint32_t(needSectors ? needSectors : 1);
        if (needSectors <= sectors) {
            piece = static_cast<uint8_t*>(malloc(size_t(pieceSectors) * bps));
            if (!piece) result = crNoMemory;
        }
        if (piece) {
            bool ok = true;
            uint64_t bit = 0;
            for (uint64_t s = 0; s < needSectors && ok; s += pieceSectors) {
                uint32_t n = uint32_t(needSectors - s < pieceSectors ? needSectors - s : pieceSectors);
                if (!Process->ReadExtentSectors(runs, piece, s, n)) { ok = false; break; }
                // Whole bytes at once, the bits of a last partial byte one by one.
                uint64_t pieceBytes = uint64_t(n) * bps;
                uint64_t i = 0;
                for (; i + 8 <= pieceBytes && bits - bit >= 64; i += 8, bit += 64)
                    used += uint32_t(__builtin_popcountll(LoadLe64(piece + i)));
                for (; i < pieceBytes && bits - bit >= 8; ++i, bit += 8) used += uint32_t(__builtin_popcount(piece[i]));
                for (uint64_t k = 0; i < pieceBytes && k < 8 && bit < bits; ++k, ++bit)
                    if (piece[i] & (1u << k)) ++used;
            }
            if (ok && used > 0) result = crOk;
        }
    }
    free(piece);
    FreeExtentList(runs);
    FreeRecordBuffer(record);
    return result == crOk ? used : 0;
}

// Common first step of MeasureSource and Prepare. The layout has to be reloaded from the boot
// sector before the rest, because the MFT extents and the bitmap count are both worked out from
// it.
int clNtfsDriveFoldersClone::LoadSource(uint64_t& used) {
    used = 0;
    if (!Process || !Process->Source) return crInvalid;
    clCustomDriveRead* source = Process->Source;
    if (source->Layout.TotalSectors == 0 || !source->BootSector) return crInvalid;
    if (!LoadNtfsLayout(source->BootSector, source->Layout)) return crReadFailed;
    source->MaxCluster = 0;
    if (ReadBootSectorFields(source->BootSector).MftCluster == kNtfsNone) return crInvalid;
    const FsLayout& sl = source->Layout;
    // Record sizes are bounded before they are used for buffers, and an MFT record must fill whole
    // sectors: 1024-byte records on 4096-byte sectors are refused here.
    if (sl.MftRecordBytes < 512 || sl.MftRecordBytes > kNtfsMaxRecordBytes || sl.IndexRecordBytes < 512 ||
        sl.IndexRecordBytes > kNtfsMaxRecordBytes || sl.MftRecordBytes % sl.BytesPerSector != 0)
        return crReadFailed;
    int status = LoadMftExtents(source);
    if (status != nsOk) return status == nsNoMemory ? crNoMemory : crReadFailed;
    int result = crOk;
    used = CountVolumeBitmap(result);
    return result;
}

// Reports what the source holds without needing a target. The numbers in use are meaningful only
// when crOk is returned.
int clNtfsDriveFoldersClone::MeasureSource(VolumeUse& use) {
    uint64_t used = 0;
    int r = LoadSource(used);
    if (r != crOk) return r;
    clCustomDriveRead* source = Process->Source;
    const FsLayout& sl = source->Layout;
    use = VolumeUse();
    use.Kind = fsNtfs;
    use.SectorBytes = sl.BytesPerSector;
    use.ClusterBytes = sl.ClusterBytes;
    use.UsedClusters = used;
    use.MftRecordBytes = sl.MftRecordBytes;
    use.MftRecords = source->MftRecordCount;
    RecordBuffer record;
    // Record 2 is $LogFile; a record without a data attribute makes the measurement fail.
    if (ReadFileRecordDirect(source, 2, record) != nsOk) return crReadFailed;
    const uint8_t* data = FindAttribute(record.Data, MakeKey(atData));
    use.LogFileBytes = data ? AttrDataSize(data) : 0;
    FreeRecordBuffer(record);
    return data ? crOk : crReadFailed;
}

// Has to succeed before Execute, which relies on the target layout and on PlannedUsed set here.
// The room check comes ahead of target->Prepare and TestWrite, so a target that is too small is
// turned down early.
int clNtfsDriveFoldersClone::Prepare() {
    if (!Process || !Process->Target) return crInvalid;
    uint64_t used = 0;
    int loaded = LoadSource(used);
    if (loaded != crOk) return loaded;
    clCustomDriveRead* source = Process->Source;
    clCustomDriveWrite* target = Process->Target;
    const FsLayout& sl = source->Layout;

    target->Layout.ReservedSectors = sl.ReservedSectors;
    target->Layout.ClusterBytes = sl.ClusterBytes;
    PlanNtfsLayout(target->Layout);
    FsLayout& tl = target->Layout;
    // Records keep the source's sizes where the target's sectors allow; the index buffers are
    // copied node for node, so their size cannot change.
    if (sl.MftRecordBytes > tl.MftRecordBytes) tl.MftRecordBytes = sl.MftRecordBytes;
    // A smaller planned index size is raised to the source's, while a larger one fails the test
    // below. MFT records may grow, since their attributes are copied into newly built records:
    // 1024-byte source records can go into 4096-byte ones.
    if (sl.IndexRecordBytes > tl.IndexRecordBytes) tl.IndexRecordBytes = sl.IndexRecordBytes;
    if (tl.ClusterBytes != sl.ClusterBytes || tl.IndexRecordBytes != sl.IndexRecordBytes) return crInvalid;
    uint32_t tspc = tl.ClusterBytes / tl.BytesPerSector;
    if (tspc == 0 || tl.TotalSectors < 2) return crInvalid;
    // One sector is kept out of the clusters for the backup boot sector at the end. With 8 sectors
    // per cluster, 8001 sectors give 1000 clusters but 8000 give only 999.
    uint64_t targetClusters = (tl.TotalSectors - 1) / tspc;
    // A target without room for the used clusters (the source's metadata among them) and the
    // volume bitmap of its own size fails before anything is written.
    const uint64_t bitmapClusters = DivCeil(RoundUp(DivCeil(targetClusters, 8), 8), tl.ClusterBytes);
    // The first test also guards the second: once used is known not to exceed targetClusters, the
    // unsigned subtraction cannot wrap.
    if (used > targetClusters || bitmapClusters > targetClusters - used) return crWriteFailed;

    // The stream's count is 32-bit; the totals use the whole count.
    PlannedUsed = used;
    target->PlannedClusters = used > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(used);
    if (!target->Prepare()) return crCancelled;
    if (!target->TestWrite()) return crWriteFailed;
    // These totals are provisional; Execute adjusts them by the change in used clusters since this
    // count.
    StepAddReadTotal(Process->Step, int64_t(used * sl.ClusterBytes));
    StepAddWriteTotal(Process->Step, int64_t(used * tl.ClusterBytes));
    return crOk;
}

int clNtfsDriveFoldersClone::Execute() {
    if (!Process || !Process->Source || !Process->Target) return crInvalid;
    Process->Snapshot = &Snapshot;
    Process->Begin();
    // Each exit after Begin goes through this closure, so End runs, the snapshot is closed and
    // deleted, and Process keeps no pointer to it.
    auto finish = [&](int code) {
        Process->End();
        Snapshot.Close();
        Snapshot.Delete();
        Process->Snapshot = nullptr;
        Process->SnapshotActive = false;
        return code;
    };
    if (!Process->Buffer) return finish(crNoMemory);
    int result = crOk;
    // The volume may have changed since Prepare, so the clusters are counted again and the
    // progress totals moved by the difference. From 1000 to 990 clusters of 4096 bytes, both
    // totals drop by 40960.
    uint64_t used = CountVolumeBitmap(result);
    if (result != crOk) return finish(result);
    int64_t diff = int64_t(used) - int64_t(PlannedUsed);
    StepAddReadTotal(Process->Step, diff * SourceClusterBytes());
    StepAddWriteTotal(Process->Step, diff * TargetClusterBytes());
    // Merging is switched on just for Run, which calls FlushCopies before it writes the metadata,
    // so no copy is still held back when this is switched off after a successful run.
    Process->MergeCopies = true;
    result = Run();
    Process->MergeCopies = false;
    if (result != crOk) StepRefresh(Process->Step);
    else StepFinish(Process->Step);
    free(Process->Source->PathBuffer);
    Process->Source->PathBuffer = nullptr;
    FreeBuffers();
    return finish(result);
}

// ------------------------------------------------------------------ planning

bool clNtfsDriveFoldersClone::AllocateTarget(uint64_t n, uint64_t& lcn) {
    // Compares by subtraction so that a huge n cannot overflow the sum. With 1000 clusters and
    // NextLcn at 990, a request for 10 succeeds at 990 and a request for 20 fails, leaving NextLcn
    // as it was.
    if (n > Plan.TargetClusters || Plan.NextLcn > Plan.TargetClusters - n) return false;
    // Clusters are handed out as one block from 0: the volume bitmap is that block plus the bits
    // past the last cluster, and is made when it is written.
    lcn = Plan.NextLcn;
    Plan.NextLcn += n;
    return true;
}

// Record 10 is bit 2 of byte 1. Numbers past the end of the bitmap are ignored without an error.
void clNtfsDriveFoldersClone::MarkRecord(uint64_t number) {
    if (number < uint64_t(NewMftBitmapBytes) * 8) NewMftBitmap[number / 8] |= uint8_t(1u << (number % 8));
}

// A number past the bitmap counts as not marked.
bool clNtfsDriveFoldersClone::IsMarked(uint64_t number) const {
    return number < uint64_t(NewMftBitmapBytes) * 8 && (NewMftBitmap[number / 8] & (1u << (number % 8))) != 0;
}

// Works out sizes and makes the buffers, but hands out no clusters; the rules for records 6, 0 and
// 1 do that when they meet the matching attributes. Run reports a false return as crNoMemory.
bool clNtfsDriveFoldersClone::PlanTargetMetadata() {
    FreeBuffers();
    free(Process->ClusterBitmap);
    Process->ClusterBitmap = nullptr;
    Process->ClusterBitmapBytes = 0;
    const FsLayout& tl = Process->Target->Layout;
    uint32_t cb = tl.ClusterBytes;
    uint32_t spc = cb / tl.BytesPerSector;
    uint64_t clusters = (tl.TotalSectors - 1) / spc;
    Plan.TargetClusters = clusters;
    // The bitmap's size is a multiple of 8 bytes: 100001 clusters need 12501 bytes, rounded to
    // 12504, which take 4 clusters of 4096.
    Plan.BitmapBytes = RoundUp(DivCeil(clusters, 8), 8);
    Plan.BitmapClusters = DivCeil(Plan.BitmapBytes, cb);

    // The new MFT has as many records as the source's, so each file keeps its record number and
    // references between records stay valid.
    uint64_t records = Process->Source->MftRecordCount;
    TargetMftRecordBytes = tl.MftRecordBytes;
    Plan.MftBitmapBytes = RoundUp(DivCeil(records, 8), 8);
    Plan.MftBitmapClusters = DivCeil(Plan.MftBitmapBytes, cb);
    // The buffer spans whole clusters because WriteTargetMetadata writes it by clusters. 100000
    // records give a 12504-byte bitmap in a 16384-byte buffer, and calloc leaves the tail zero.
    NewMftBitmapBytes = Plan.MftBitmapClusters * cb;
    Plan.MftClusters = DivCeil(records * TargetMftRecordBytes, cb);
    if (NewMftBitmapBytes > 0x7FFFFFFFull) return false;
    NewMftBitmap = static_cast<uint8_t*>(calloc(1, size_t(NewMftBitmapBytes)));
    return NewMftBitmap && MftStore.Init(Process, Process->Step, records, TargetMftRecordBytes, cb,
                                         Plan.MftClusters, MftMemoryBytes);
}

// ------------------------------------------------------------------ records

bool clNtfsDriveFoldersClone::CreateTargetRecord(uint64_t number, const uint8_t* source, RecordBuffer& holder) {
    // Cleared first, so that the caller finds an empty holder after any of the failures below.
    holder = RecordBuffer();
    if (number >= Process->Source->MftRecordCount) return false;
    uint32_t size = TargetMftRecordBytes;
    // The record is built apart and put into the new MFT when its set is complete.
    uint8_t* record = TakeRecordBlock(size);
    if (!record) return false;
    InitFileRecord(record, size);
    memcpy(record + 8, source + 8, 8);     // log sequence number
    // A file reference is a record number plus this sequence number, so a different value would
    // break the directory entries and base references that point here.
    memcpy(record + 16, source + 16, 2);   // sequence number
    memcpy(record + 18, source + 18, 2);   // link count
    memcpy(record + 22, source + 22, 2);   // flags
    memcpy(record + 32, source + 32, 8);   // base reference
    memcpy(record + 40, source + 40, 2);   // next attribute id
    StoreLe32(record + 44, uint32_t(number));
    // The word at offset 4 locates the update sequence array; its first entry is seeded from the
    // record's sequence number.
    StoreLe16(record + LoadLe16(record + 4), LoadLe16(source + 16));  // update sequence number
    // An empty record: the end marker only.
    uint32_t first = FirstAttributeOffset(record);
    StoreLe32(record + first, atEnd);
    // The used size counts the end marker and four more bytes after it: with the first attribute
    // at 56, it is 64.
    StoreLe32(record + 24, first + 8);
    holder.Data = record;
    holder.Size = size;
    holder.Owned = true;
    return true;
}

// Call it once the attributes are complete, since MftStore is given the record contents at this
// point. Empty buffers are skipped, and records already put are not taken back if a later one
// fails.
int clNtfsDriveFoldersClone::StoreTargetSet(const FileRecordSet& target) {
    if (target.Base.Data && !MftStore.Put(RefRecord(target.Reference), target.Base.Data)) return crWriteFailed;
    for (uint32_t i = 0; i < target.ExtensionCount; ++i)
        if (target.Extensions[i].Data && !MftStore.Put(RefRecord(target.ExtensionRefs[i]), target.Extensions[i].Data))
            return crWriteFailed;
    return crOk;
}

// Builds an empty target set of the same shape as the source: the same references, in the same
// order. CopyRecordSet depends on this, because it pairs extension records by index.
int clNtfsDriveFoldersClone::CreateTargetRecordSet(const FileRecordSet& source, FileRecordSet& target) {
    FreeRecordSet(target);
    if (!CreateTargetRecord(RefRecord(source.Reference), source.Base.Data, target.Base)) return crReadFailed;
    target.Reference = source.Reference;
    if (source.ExtensionCount) {
        target.ExtensionRefs = static_cast<uint64_t*>(calloc(source.ExtensionCount, sizeof(uint64_t)));
        target.Extensions = static_cast<RecordBuffer*>(calloc(source.ExtensionCount, sizeof(RecordBuffer)));
        if (!target.ExtensionRefs || !target.Extensions) {
            FreeRecordSet(target);
            return crNoMemory;
        }
        for (uint32_t i = 0; i < source.ExtensionCount; ++i) {
            target.ExtensionRefs[i] = source.ExtensionRefs[i];
            // Raised before the record is made, so that FreeRecordSet covers this entry too if the
            // creation fails; calloc has left it blank.
            target.ExtensionCount = i + 1;
            if (!CreateTargetRecord(RefRecord(source.ExtensionRefs[i]), source.Extensions[i].Data,
                                    target.Extensions[i])) {
                FreeRecordSet(target);
                return crReadFailed;
            }
        }
    }
    return crOk;
}

int clNtfsDriveFoldersClone::CopyRecordAttributes(const uint8_t* source, uint8_t* target, AttributeRule rule) {
    // Offset 28 holds the record's allocated size, so a 1024-byte record can take attributes up to
    // offset 1016.
    uint32_t limit = LoadLe32(target + 28) - 8;  // room for the end marker
    uint32_t out = FirstAttributeOffset(target);
    uint32_t offset = FirstAttributeOffset(source);
    for (;;) {
        AttrWalkResult w = CheckAttributeAt(source, offset);
        if (w == awEnd) break;
        if (w == awBroken) return crReadFailed;
        const uint8_t* a = source + offset;
        uint32_t length = AttrLength(a);
        // The sum is made in 64 bits, so a very large length cannot wrap round and pass the test.
        if (uint64_t(out) + length > limit) return crWriteFailed;
        memcpy(target + out, a, length);
        // The rule changes the copy inside the target record and never the source. It may make the
        // attribute longer or shorter, within the room passed to it.
        if (rule) {
            int code = (this->*rule)(target + out, limit - out);
            if (code != crOk) return code;
        }
        // The two offsets advance separately: if a rule shortens a 72-byte attribute to 64, out
        // moves by 64 and the source offset by 72.
        out += AttrLength(target + out);
        offset += length;
    }
    StoreLe32(target + out, atEnd);
    StoreLe32(target + out + 4, 0);
    StoreLe32(target + 24, out + 8);
    return crOk;
}

int clNtfsDriveFoldersClone::CopyRecordSet(FileRecordSet& source, FileRecordSet& target, AttributeRule rule) {
    int code = CopyRecordAttributes(source.Base.Data, target.Base.Data, rule);
    for (uint32_t i = 0; code == crOk && i < source.ExtensionCount; ++i)
        code = CopyRecordAttributes(source.Extensions[i].Data, target.Extensions[i].Data, rule);
    // A record is in use on the target only once all of it has been copied.
    if (code == crOk) {
        // The marks become the new MFT's bitmap, and they also tell the last loop of Run which
        // reserved records are already done.
        MarkRecord(RefRecord(source.Reference));
        for (uint32_t i = 0; i < source.ExtensionCount; ++i) MarkRecord(RefRecord(source.ExtensionRefs[i]));
    }
    return code;
}

// Gives a non-resident attribute new clusters, copies its data there and rewrites its run list in
// place. A resident attribute stays as copied, apart from the buffer size in an index root. The
// other rules fall back on this one for attributes they do not treat themselves.
int clNtfsDriveFoldersClone::RelocateAttribute(uint8_t* a, uint32_t room) {
    uint32_t cb = TargetClusterBytes();
    if (!AttrNonResident(a)) {
        if (AttrType(a) == atIndexRoot && AttrValueLength(a) >= 16) {
            uint8_t* v = AttrValue(a);
            uint32_t indexBytes = Process->Target->Layout.IndexRecordBytes;
            // With 4096-byte index buffers, byte 12 becomes 1 for 4096-byte clusters, and 8 for
            // 8192-byte clusters.
            StoreLe32(v + 8, indexBytes);
            // Index buffers smaller than a cluster are counted in 512-byte blocks.
            v[12] = uint8_t(indexBytes >= cb ? indexBytes / cb : indexBytes / 512);
        }
        return crOk;
    }
    int status = nsOk;
    ExtentList* source = DecodeRuns(a, status, NtfsVolumeClusters(Process->Source->Layout));
    if (!source) return status == nsNoMemory ? crNoMemory : crReadFailed;
    // Without runs there is nothing to move, and the attribute already copied is valid as it
    // stands.
    if (source->RunCount == 0) {
        FreeExtentList(source);
        return crOk;
    }
    // Consecutive data runs become one run at the next free cluster; sparse runs stay sparse.
    ExtentList* target = nullptr;
    // Say the source has 10 and 6 data clusters, a sparse run of 4, then 5 more, with NextLcn at
    // 200. The target gets 16 clusters at 200, the sparse 4, and 5 at 216.
    uint64_t pending = 0;
    bool ok = true;
    // The extra pass at i equal to RunCount has no run of its own; it places the data clusters
    // still pending at the end of the list.
    for (uint32_t i = 0; i <= source->RunCount && ok; ++i) {
        bool end = i == source->RunCount;
        const ExtentRun* r = end ? nullptr : &source->Runs()[i];
        if (!end && r->Lcn != kSparseLcn) {
            pending += r->Clusters;
            continue;
        }
        if (pending) {
            uint64_t lcn = 0;
            if (!AllocateTarget(pending, lcn)) {
                FreeExtentList(source);
                FreeExtentList(target);
                return crWriteFailed;
            }
            ok = AppendExtentRun(target, pending, lcn);
            pending = 0;
        }
        if (!end && ok) ok = AppendExtentRun(target, r->Clusters, kSparseLcn);
    }
    if (!ok || !target) {
        FreeExtentList(source);
        FreeExtentList(target);
        return crNoMemory;
    }
    target->ByteSize = source->ByteSize;
    int code = Process->CopyExtents(source, target);
    uint64_t clusters = target->ClusterCount;
    if (code == crOk) {
        uint64_t lowest = AttrLowestVcn(a) & kNtfsVcnMask;
        // Offset 24 is the highest VCN and is inclusive: a piece starting at VCN 100 with 50
        // clusters ends at 149.
        StoreLe64(a + 24, lowest + clusters - 1);
        // Only the piece that starts at VCN 0 carries the attribute's sizes, so the allocated size
        // is cleared in a continuing piece.
        if (lowest != 0) {
            StoreLe64(a + 40, 0);
        }
        // The new list has to fit in the room left in this record; when it does not, the copy
        // fails and no further record is added for it.
        if (!EncodeRuns(target, a, room)) code = crWriteFailed;
    }
    FreeExtentList(source);
    FreeExtentList(target);
    return code;
}

// Carries one reserved record through load, create, copy and store, with the rule deciding what
// becomes of each attribute. Run must have set Plan.RootReference before, as the name is looked up
// under the root.
int clNtfsDriveFoldersClone::CopySystemRecord(uint64_t number, AttributeRule rule, uint32_t pathPos) {
    FileRecordSet source, target;
    int status = LoadFileRecordSet(Process, number, 0, source);
    if (status != nsOk) return NtfsToResult(status);
    const uint8_t* name = FindFileName(source, Plan.RootReference);
    // In a file name attribute, byte 64 is the length in characters and the name itself starts at
    // 66.
    if (name) PutPathName(pathPos, name + 66, name[64], false);
    int code = CreateTargetRecordSet(source, target);
    if (code == crOk) code = CopyRecordSet(source, target, rule);
    if (code == crOk) code = StoreTargetSet(target);
    FreeRecordSet(target);
    FreeRecordSet(source);
    return code;
}

// Writes a name into the shared path buffer at pathPos and returns the position after it, where a
// child's name can follow. A path that is too long is cut short without an error, and with no
// buffer the position comes back unchanged.
uint32_t clNtfsDriveFoldersClone::PutPathName(uint32_t pathPos, const uint8_t* name, uint32_t chars, bool directory) {
    wchar_t* path = Process->Source->PathBuffer;
    if (!path) return pathPos;
    // The last place is kept for the terminating zero, and pos is held to it even if pathPos lies
    // beyond.
    uint32_t last = uint32_t(kPathBufferChars) - 1;
    uint32_t pos = pathPos < last ? pathPos : last;
    for (uint32_t i = 0; i < chars && pos < last; ++i) path[pos++] = wchar_t(LoadLe16(name + 2 * i));
    if (directory && pos < last) path[pos++] = L'\\';
    path[pos] = 0;
    return pos;
}

// ------------------------------------------------------------------ system records

int clNtfsDriveFoldersClone::BootFileRule(uint8_t* a, uint32_t room) { return RelocateAttribute(a, room); }

int clNtfsDriveFoldersClone::VolumeBitmapRule(uint8_t* a, uint32_t room) {
    uint32_t cb = TargetClusterBytes();
    if (AttrType(a) == atData && AttrNameLength(a) == 0 && AttrNonResident(a)) {
        // The source's bitmap content is not copied, because it describes other cluster positions.
        // Only the space is set aside here; WriteVolumeBitmap fills it once the allocation is
        // over.
        if (!AllocateTarget(Plan.BitmapClusters, Plan.BitmapLcn)) return crWriteFailed;
        return SetSingleRun(a, room, cb, Plan.BitmapLcn, Plan.BitmapBytes) ? crOk : crWriteFailed;
    }
    if (AttrType(a) == atFileName && !AttrNonResident(a) && AttrValueLength(a) >= 66) {
        uint8_t* v = AttrValue(a);
        // The file name attribute repeats the allocated size at 40 and the data size at 48, so
        // both must follow the new bitmap.
        StoreLe64(v + 40, Plan.BitmapClusters * cb);
        StoreLe64(v + 48, Plan.BitmapBytes);
        return crOk;
    }
    return RelocateAttribute(a, room);
}

int clNtfsDriveFoldersClone::MftRule(uint8_t* a, uint32_t room) {
    uint32_t cb = TargetClusterBytes();
    if (AttrNonResident(a) && AttrNameLength(a) == 0) {
        if (AttrType(a) == atData) {
            // The whole MFT becomes a single run, so a piece that continues its data from another
            // record has no place in the new layout.
            if (AttrLowestVcn(a) != 0) return crBadFileSystem;
            if (!AllocateTarget(Plan.MftClusters, Plan.MftLcn)) return crWriteFailed;
            // MftStore learns here which clusters the records belong in; it needs this before
            // WriteTargetMetadata flushes it.
            MftStore.SetLocation(Plan.MftLcn);
            return SetSingleRun(a, room, cb, Plan.MftLcn, Plan.MftClusters * cb) ? crOk : crWriteFailed;
        }
        if (AttrType(a) == atBitmap) {
            // As with the volume bitmap, only space is reserved; the marks gathered in
            // NewMftBitmap are written there at the end.
            if (!AllocateTarget(Plan.MftBitmapClusters, Plan.MftBitmapLcn)) return crWriteFailed;
            return SetSingleRun(a, room, cb, Plan.MftBitmapLcn, Plan.MftBitmapBytes) ? crOk : crWriteFailed;
        }
    }
    return RelocateAttribute(a, room);
}

int clNtfsDriveFoldersClone::MftMirrorRule(uint8_t* a, uint32_t room) {
    uint32_t cb = TargetClusterBytes();
    if (AttrType(a) == atData && AttrNameLength(a) == 0 && AttrNonResident(a)) {
        // The mirror takes four records or one cluster, whichever is larger. With 1024-byte
        // records that is 2 clusters of 2048 or one of 4096, while an 8192-byte cluster is filled
        // with 8 records.
        uint64_t size = 4ull * TargetMftRecordBytes;
        if (size < cb) size = cb;
        Plan.MftMirrClusters = DivCeil(size, cb);
        if (!AllocateTarget(Plan.MftMirrClusters, Plan.MftMirrLcn)) return crWriteFailed;
        return SetSingleRun(a, room, cb, Plan.MftMirrLcn, size) ? crOk : crWriteFailed;
    }
    return RelocateAttribute(a, room);
}

int clNtfsDriveFoldersClone::LogFileRule(uint8_t* a, uint32_t room) {
    if (!(AttrType(a) == atData && AttrNameLength(a) == 0 && AttrNonResident(a))) return RelocateAttribute(a, room);
    uint32_t cb = TargetClusterBytes();
    int status = nsOk;
    ExtentList* runs = DecodeRuns(a, status, NtfsVolumeClusters(Process->Source->Layout));
    if (!runs) return status == nsNoMemory ? crNoMemory : crBadFileSystem;
    uint64_t size = AttrDataSize(a);
    uint32_t bps = Process->Source->Layout.BytesPerSector;
    if (size == 0 || SourceClusterBytes() == 0 || runs->ClusterCount < DivCeil(size, SourceClusterBytes())) {
        FreeExtentList(runs);
        return crBadFileSystem;
    }
    uint64_t clusters = DivCeil(size, cb);
    // The log moves in pieces of whole clusters; only its first four pages change, so the first
    // piece holds at least those.
    const uint64_t total = clusters * cb;
    const uint64_t sourceSectors = DivCeil(size, bps);
    const uint32_t most = Process->CopyPieceBytes();
    uint64_t pieceBytes = (most / cb ? most / cb : 1) * uint64_t(cb);
    if (pieceBytes < 0x4000) pieceBytes = DivCeil(0x4000, cb) * cb;
    if (pieceBytes > total || pieceBytes % bps != 0) pieceBytes = total;
    uint8_t* data = static_cast<uint8_t*>(calloc(1, size_t(pieceBytes)));
    if (!data) {
        FreeExtentList(runs);
        return crNoMemory;
    }
    int code = crOk;
    uint64_t lcn = 0;
    uint64_t readSectors = 0, readBytes = 0;
    for (uint64_t done = 0; code == crOk && done < total; done += pieceBytes) {
        const uint64_t bytes = pieceBytes < total - done ? pieceBytes : total - done;
        const uint64_t wanted = sourceSectors - readSectors;
        const uint32_t sectors = uint32_t(bytes / bps < wanted ? bytes / bps : wanted);
        // Past the log's size the clusters are written as zeros.
        const uint64_t filled = uint64_t(sectors) * bps;
        if (filled < bytes) memset(data + size_t(filled), 0, size_t(bytes - filled));
        if (sectors && !Process->ReadExtentSectors(runs, data, readSectors, sectors)) {
            code = crReadFailed;
            break;
        }
        readSectors += sectors;
        const uint64_t counted = size - readBytes < bytes ? size - readBytes : bytes;
        readBytes += counted;
        if (counted && !StepRead(Process->Step, int64_t(counted))) {
            code = crCancelled;
            break;
        }
        if (done == 0) {
            ResetLogFile(data, size);
            if (!AllocateTarget(clusters, lcn)) code = crWriteFailed;
            else if (!SetSingleRun(a, room, cb, lcn, size)) code = crWriteFailed;
            if (code != crOk) break;
        }
        if (!Process->WriteClusterBuffer(lcn + done / cb, data, bytes / cb, Process->Step)) code = crWriteFailed;
    }
    free(data);
    FreeExtentList(runs);
    return code;
}

// The data stream of $BadClus is made one sparse run as long as the target volume, so bad clusters
// listed on the source are not carried over. 1000 target clusters of 4096 bytes give a size of
// 4096000 and use no space.
int clNtfsDriveFoldersClone::BadClusterRule(uint8_t* a, uint32_t room) {
    if (AttrType(a) == atData && AttrNonResident(a)) {
        const FsLayout& tl = Process->Target->Layout;
        uint32_t spc = tl.ClusterBytes / tl.BytesPerSector;
        uint64_t size = ((tl.TotalSectors - 1) / spc) * tl.ClusterBytes;
        return SetSingleRun(a, room, tl.ClusterBytes, kSparseLcn, size) ? crOk : crWriteFailed;
    }
    return RelocateAttribute(a, room);
}

// Brings the newer restart area of the log into line with the LSN stored in the page at 0x2000.
// The caller must have at least the first 0x4000 bytes in data. Each false return comes before the
// first change, so a refused log stays as it was.
bool clNtfsDriveFoldersClone::ResetLogFile(uint8_t* data, uint64_t size) {
    if (!data || size < 0x4000) return false;
    // Fields written below must not lie on a stride end (the fixup positions).
    auto safe = [](uint64_t offset, uint32_t bytes) {
        // The last two bytes of each 512-byte stride are replaced by the update sequence number on
        // disk. Four bytes at offset 506 end at 510 and pass; at 508 they would reach into that
        // word and are refused.
        return (offset % 512) + bytes <= 510;
    };
    uint8_t* pages[2] = {data, data + 0x1000};
    uint8_t* areas[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        if (memcmp(pages[i], "RSTR", 4) != 0) continue;
        uint32_t off = LoadLe16(pages[i] + 0x18);
        // The area's offset comes from the page itself, so 0x30 bytes from it must still lie
        // inside the 4096-byte page.
        if (off < 0x1E || uint64_t(off) + 0x30 > 0x1000) continue;
        areas[i] = pages[i] + off;
    }
    if (!areas[0] && !areas[1]) return false;
    // With both pages usable, the higher LSN wins, and the second page is taken when they are
    // equal.
    int chosen = !areas[0] ? 1 : !areas[1] ? 0 : (LoadLe64(areas[0]) > LoadLe64(areas[1]) ? 0 : 1);
    uint8_t* page = pages[chosen];
    uint8_t* area = areas[chosen];
    uint64_t areaOffset = uint64_t(area - data);
    if (memcmp(data + 0x2000, "RCRD", 4) != 0) return false;
    uint64_t lsn = LoadLe64(data + 0x2020);
    // The low part of an LSN times 8 is a byte position: 0x100040 times 8 is 0x800200, which gives
    // 0x200 within the page and 0x2200 in data.
    uint64_t recordOffset = 0x2000 + (lsn * 8) % 4096;
    if (recordOffset + 0x1C > 0x3000 || !safe(recordOffset + 0x18, 4)) return false;
    uint32_t clientOffset = LoadLe16(area + 0x16);
    uint64_t clientAbs = areaOffset + clientOffset;
    // The two 8-byte client fields changed below must lie behind the restart area's first 0x30
    // bytes and inside the same page.
    if (clientOffset < 0x30 || clientAbs + 16 > uint64_t(page - data) + 0x1000) return false;
    if (!safe(areaOffset, 8) || !safe(areaOffset + 0x20, 4) || !safe(clientAbs, 16)) return false;

    // All offsets checked: now change.
    if (memcmp(data + 0x2000, data + 0x3000, 0x1000) != 0) memcpy(data + 0x3000, data + 0x2000, 0x1000);
    // When the restart area already names this LSN, making the two record pages equal was all that
    // was needed.
    if (LoadLe64(area) == lsn) return true;
    StoreLe64(area, lsn);
    StoreLe32(area + 0x20, LoadLe32(data + recordOffset + 0x18));
    uint8_t* client = data + clientAbs;
    // The order matters: the old value at 8 moves to the front before the new LSN replaces it.
    StoreLe64(client, LoadLe64(client + 8));
    StoreLe64(client + 8, lsn);
    return true;
}

// ------------------------------------------------------------------ run

int clNtfsDriveFoldersClone::Run() {
    // Starts from an empty plan, so nothing from an earlier run affects the cluster allocation.
    Plan = NtfsPlan();
    Ancestors.clear();
    if (!PlanTargetMetadata()) return crNoMemory;
    Plan.NextLcn = 0;
    int pathPos = MakePathPrefix(Process->Source);
    if (pathPos < 0) return crNoMemory;
    uint32_t pos = uint32_t(pathPos);
    StepStart(Process->Step);

    FileRecordSet root, rootTarget;
    // Record 5 is the root directory. It is loaded first because CopySystemRecord needs its
    // reference, but its target set stays empty until the directory walk fills it.
    int status = LoadFileRecordSet(Process, 5, 0, root);
    if (status != nsOk) return NtfsToResult(status);
    Plan.RootReference = root.Reference;
    int code = CreateTargetRecordSet(root, rootTarget);
    // The order of this table decides the disk layout. Clusters are handed out from 0, so $Boot
    // (7) must come first to stay at cluster 0; the bitmap, MFT, mirror and log are placed after
    // it.
    const struct { uint64_t Number; AttributeRule Rule; } systemRecords[] = {
        {7, &clNtfsDriveFoldersClone::BootFileRule},
        {6, &clNtfsDriveFoldersClone::VolumeBitmapRule},
        {0, &clNtfsDriveFoldersClone::MftRule},
        {1, &clNtfsDriveFoldersClone::MftMirrorRule},
        {2, &clNtfsDriveFoldersClone::LogFileRule},
    };
    for (const auto& s : systemRecords) {
        if (code != crOk) break;
        code = CopySystemRecord(s.Number, s.Rule, pos);
    }
    if (code == crOk) {
        // Marking $BadClus (8) ahead makes it count as done during the walk. It is copied
        // afterwards with BadClusterRule, since its stream is as long as the volume and must not
        // be given real clusters.
        MarkRecord(8);
        code = CopyDirectory(root, rootTarget, pos);
    }
    if (code == crOk) code = StoreTargetSet(rootTarget);
    FreeRecordSet(rootTarget);
    FreeRecordSet(root);
    if (code == crOk) code = CopySystemRecord(8, &clNtfsDriveFoldersClone::BadClusterRule, pos);
    // The reserved records the walk did not reach: one in use that cannot be copied fails the
    // clone, as any system record would.
    for (uint64_t n = 0; code == crOk && n < 16; ++n) {
        if (IsMarked(n)) continue;
        FileRecordSet source, target;
        int status = LoadFileRecordSet(Process, n, 0, source);
        // A number with no record is passed over; any other load error stops the clone.
        if (status != nsNotFound) {
            code = NtfsToResult(status);
            if (code == crOk) code = CreateTargetRecordSet(source, target);
            if (code == crOk) code = CopyRecordSet(source, target, &clNtfsDriveFoldersClone::RelocateAttribute);
            if (code == crOk) code = StoreTargetSet(target);
        }
        FreeRecordSet(target);
        FreeRecordSet(source);
    }
    if (code == crOk) code = CopyObjIdIndex();
    // Copies held back for merging must reach the target before the metadata that refers to their
    // clusters.
    if (code == crOk && !Process->FlushCopies()) code = Process->CopyFailure(Process->Step);
    if (code == crOk) code = WriteTargetMetadata();
    return code;
}

bool clNtfsDriveFoldersClone::WriteVolumeBitmap() {
    // Bit i is set for the clusters handed out (all below NextLcn) and for the bits past the
    // volume's last cluster; written in pieces of whole clusters.
    uint32_t cb = TargetClusterBytes();
    uint64_t perPiece = kCopyPieceBytes / cb ? kCopyPieceBytes / cb : 1;
    if (Plan.BitmapClusters < perPiece) perPiece = Plan.BitmapClusters ? Plan.BitmapClusters : 1;
    uint64_t pieceBytes = perPiece * cb;
    uint8_t* piece = static_cast<uint8_t*>(malloc(size_t(pieceBytes)));
    if (!piece) return false;
    bool ok = true;
    for (uint64_t done = 0; ok && done < Plan.BitmapClusters; done += perPiece) {
        uint64_t clusters = Plan.BitmapClusters - done < perPiece ? Plan.BitmapClusters - done : perPiece;
        uint64_t firstBit = done * cb * 8;
        const uint64_t bitmapBits = Plan.BitmapBytes * 8;
        for (uint64_t byte = 0; byte < clusters * cb; ++byte) {
            const uint64_t bit = firstBit + byte * 8;
            uint8_t value = 0;
            if (bit + 8 <= Plan.NextLcn || (bit >= Plan.TargetClusters && bit + 8 <= bitmapBits)) {
                value = 0xFF;
            } else if (bit < bitmapBits && !(bit >= Plan.NextLcn && bit + 8 <= Plan.TargetClusters)) {
                for (uint64_t k = 0; k < 8; ++k) {
                    const uint64_t b = bit + k;
                    if (b < bitmapBits && (b < Plan.NextLcn || b >= Plan.TargetClusters)) value |= uint8_t(1u << k);
                }
            }
            piece[byte] = value;
        }
        ok = Process->WriteClusterBuffer(Plan.BitmapLcn + done, piece, clusters, Process->Step);
    }
    free(piece);
    return ok;
}

// Comes after the last AllocateTarget and MarkRecord, because clusters or records added later
// would be missing from the bitmaps written here.
int clNtfsDriveFoldersClone::WriteTargetMetadata() {
    clStep* step = Process->Step;
    uint32_t cb = TargetClusterBytes();
    if (!WriteVolumeBitmap()) return crWriteFailed;
    if (!Process->WriteClusterBuffer(Plan.MftBitmapLcn, NewMftBitmap, Plan.MftBitmapClusters, step))
        return crWriteFailed;
    uint32_t size = TargetMftRecordBytes;
    // The count stays 0 if record 1 had no unnamed non-resident data, and then no mirror is
    // written.
    if (Plan.MftMirrClusters) {
        // The mirror holds the MFT's first records as they go to disk.
        uint64_t mirrorBytes = Plan.MftMirrClusters * cb;
        uint8_t* mirror = static_cast<uint8_t*>(calloc(1, size_t(mirrorBytes)));
        if (!mirror) return crNoMemory;
        bool ok = true;
        // Only whole records are mirrored, and no more than the MFT has: a mirror of 8192 bytes
        // holds 8 records of 1024.
        for (uint64_t n = 0; ok && (n + 1) * size <= mirrorBytes && n < Process->Source->MftRecordCount; ++n) {
            uint8_t* record = mirror + n * size;
            ok = MftStore.Get(n, record);
            // The records come from MftStore without their fixups, so these are put in here before
            // the mirror goes to disk.
            if (ok && memcmp(record, "FILE", 4) == 0) ApplyFixups(record, size);
        }
        ok = ok && Process->WriteClusterBuffer(Plan.MftMirrLcn, mirror, Plan.MftMirrClusters, step);
        free(mirror);
        if (!ok) return crWriteFailed;
    }
    if (!MftStore.Flush(step)) return crWriteFailed;

    // The boot sector fills a whole target sector, the rest zero.
    clCustomDriveWrite* target = Process->Target;
    uint32_t sectorBytes = target->Layout.BytesPerSector;
    // At least 512 bytes are allocated because that much is copied from the source's boot sector.
    uint8_t* boot = static_cast<uint8_t*>(calloc(1, sectorBytes < 512 ? 512 : sectorBytes));
    if (!boot) return crNoMemory;
    memcpy(boot, Process->Source->BootSector, 512);
    if (target->DiskHeads != 0) {
        StoreBootPlacement(boot, target->PartitionStart, target->DiskHeads);
    }
    // The copied sector still describes the source, so the target's layout and the new places of
    // the MFT and mirror are stored over it.
    StoreNtfsBoot(target->Layout, boot, Plan.MftLcn, Plan.MftMirrLcn);
    // The backup boot sector sits in the partition's last sector; it goes before the boot sector,
    // which is written last of all.
    uint64_t last = target->Layout.TotalSectors - 1;
    // The second call is a fallback, tried only when the first one fails; if both do, the main
    // boot sector is not written.
    bool ok = Process->WritePartitionSectors(last, boot, 1) || target->WriteVolumeSectors(last, boot, 1);
    if (ok) ok = Process->WriteBootSectors(boot, 1);
    free(boot);
    return ok ? crOk : crWriteFailed;
}
