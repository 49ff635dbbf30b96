// NTFS metadata snapshot held in memory.
#include "clone/ntfs_snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "clone/ntfs_records.h"
#include "clone/ntfs_snapshot_platform.h"

// Copies an NTFS volume's metadata into memory and serves sector reads from that copy. Create
// drops any earlier snapshot and runs Build, which takes the MFT first and then uses the MFT as
// held to find further metadata runs. TakeExtents stores each piece as a chunk with an index
// record under the same number, and SortIndex orders those numbers by first sector so that
// FindPiece and Read can search them. Pieces taken after a sort are not found until the next one.
// If memory runs out after the MFT and its bitmap are held, Read fetches the sectors not held from
// the live source.
clNtfsSnapshot::~clNtfsSnapshot() { Release(); }

// Swapping with empty vectors gives the index memory back, which clear() alone need not do.
// LastOutcome is left as it is, so the result of the last Create outlives the data.
void clNtfsSnapshot::Release() {
    for (size_t i = 0; i < Chunks.size(); ++i) FreeSnapshotChunk(Chunks[i], i < ChunkMapped.size() ? ChunkMapped[i] : 0);
    Chunks.clear();
    ChunkMapped.clear();
    std::vector<uint8_t>().swap(Index);
    std::vector<uint32_t>().swap(Sorted);
    std::vector<uint64_t>().swap(SortedFirst);
    Partial = Cancelled = false;
    LiveSource = nullptr;
    DataSize = 0;
    Open = false;
}

void clNtfsSnapshot::Close() { Release(); }

void clNtfsSnapshot::Delete() { Release(); }

// Decodes the little-endian record at position i, which must be below IndexCount(); nothing is
// checked here. The same i selects the matching entry of Chunks.
SnapshotIndexRecord clNtfsSnapshot::IndexRecord(uint32_t i) const {
    const uint8_t* p = Index.data() + size_t(i) * kSnapshotIndexRecordBytes;
    SnapshotIndexRecord r;
    r.DataOffset = LoadLe64(p);
    r.FirstSector = LoadLe64(p + 8);
    r.SectorCount = LoadLe32(p + 16);
    return r;
}

// The index grows before DataSize does, so a failed allocation leaves both unchanged and the
// caller has only its chunk to undo.
bool clNtfsSnapshot::Append(uint64_t firstSector, uint32_t sectorCount, const uint8_t* bytes, uint64_t length) {
    (void)bytes;
    uint8_t record[kSnapshotIndexRecordBytes];
    StoreLe64(record, DataSize);
    StoreLe64(record + 8, firstSector);
    StoreLe32(record + 16, sectorCount);
    try {
        Index.insert(Index.end(), record, record + kSnapshotIndexRecordBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    DataSize += length;
    return true;
}

// Walks the extents in sectors and stores every non-sparse piece; when out is given it also
// receives the data in file order, with sparse ranges zeroed. A false return with Exhausted set
// means out of room or cancelled, without it an unmapped position or a failed read. Pieces stored
// before a failure stay in the snapshot.
bool clNtfsSnapshot::TakeExtents(clCustomDriveRead* source, clStep* step, const ExtentList* extents, uint8_t* out) {
    const FsLayout& layout = source->Layout;
    uint32_t bps = layout.BytesPerSector;
    uint32_t spc = layout.ClusterBytes / bps;
    uint64_t total = extents->ClusterCount * spc;
    uint64_t done = 0;
    while (done < total) {
        uint64_t available = 0, deviceSector = 0;
        clCustomFileSystemDriveProcess::MapExtentPosition(layout, extents, done, available, deviceSector);
        if (available == 0) return false;
        if (available > total - done) available = total - done;
        uint64_t bytes = available * bps;
        // A sparse range has no place on the device, so it gets neither a chunk nor an index
        // record.
        if (deviceSector == kSparseLcn) {
            if (out) memset(out + done * bps, 0, size_t(bytes));
            done += available;
            continue;
        }
        // Pieces of at most 16 MiB: no single large block is needed.
        const uint64_t most = (16ull << 20) / bps;
        // With 512-byte sectors the cap is 32768 sectors, so a run of 81920 sectors becomes pieces
        // of 32768, 32768 and 16384.
        if (available > most) {
            available = most;
            bytes = available * bps;
        }
        if (DataSize + bytes > Limit) { Exhausted = true; return false; }
        size_t mapped = 0;
        uint8_t* chunk = NewSnapshotChunk(size_t(bytes), mapped);
        if (!chunk) { Exhausted = true; return false; }
        // Read in pieces of at most 1 MiB.
        uint32_t pieceSectors = kCopyPieceBytes / bps;
        for (uint64_t s = 0; s < available;) {
            uint32_t n = uint32_t(available - s < pieceSectors ? available - s : pieceSectors);
            if (!source->ReadDataSectors(deviceSector + s, chunk + s * bps, n)) {
                FreeSnapshotChunk(chunk, mapped);
                return false;
            }
            StepAddReadTotal(step, int64_t(n) * bps);
            // Cancelling sets Exhausted as well, because that is the flag the record loop in Build
            // stops on; Cancelled then tells the two cases apart.
            if (!StepRead(step, int64_t(n) * bps)) {
                FreeSnapshotChunk(chunk, mapped);
                Exhausted = Cancelled = true;
                return false;
            }
            s += n;
        }
        try {
            // Reserving first means the later push_back on ChunkMapped cannot throw, so the two
            // vectors stay equally long.
            ChunkMapped.reserve(Chunks.size() + 1);
            Chunks.push_back(chunk);
        } catch (const std::bad_alloc&) {
            FreeSnapshotChunk(chunk, mapped);
            Exhausted = true;
            return false;
        }
        ChunkMapped.push_back(mapped);
        // Without its index record the chunk has to leave both vectors again, or later chunks
        // would no longer match their record numbers.
        if (!Append(deviceSector, uint32_t(available), chunk, bytes)) {
            Chunks.pop_back();
            ChunkMapped.pop_back();
            FreeSnapshotChunk(chunk, mapped);
            Exhausted = true;
            return false;
        }
        if (out) memcpy(out + done * bps, chunk, size_t(bytes));
        done += available;
    }
    return true;
}

// On failure the chunks already taken remain, and Create releases them.
bool clNtfsSnapshot::Build(clCustomDriveRead* source, clStep* step) {
    Exhausted = Cancelled = Partial = false;
    LiveSource = nullptr;
    if (!LoadNtfsLayout(source->BootSector, source->Layout)) return false;
    if (LoadMftExtents(source) != nsOk) return false;
    const FsLayout& layout = source->Layout;
    uint32_t bps = layout.BytesPerSector;
    uint32_t recordBytes = layout.MftRecordBytes;
    if (bps == 0 || layout.ClusterBytes < bps || recordBytes % bps != 0) return false;
    const uint64_t mftBytes = source->MftExtents->ClusterCount * layout.ClusterBytes;
    // A nonzero MemoryLimit replaces the computed limit entirely, MostBytes included.
    Limit = MemoryLimit ? MemoryLimit : std::min(mftBytes + ExtraBytes, MostBytes);
    // A snapshot that cannot hold the MFT is not begun.
    if (mftBytes > Limit) return false;

    // The whole MFT.
    if (!TakeExtents(source, step, source->MftExtents, nullptr)) return false;
    // Read searches only the sorted index, so the MFT pieces must be sorted before the first
    // record is read back.
    SortIndex();
    Open = true;  // records below are read back from what was taken

    uint8_t* record = static_cast<uint8_t*>(malloc(recordBytes));
    if (!record) return false;
    bool ok = false;
    uint8_t* bitmap = nullptr;
    ExtentList* bitmapRuns = nullptr;
    do {
        // Record 0 as the snapshot holds it gives the MFT bitmap.
        auto readRecord = [&](uint64_t n) -> bool {
            uint32_t perRecord = recordBytes / bps;
            uint32_t done = 0;
            while (done < perRecord) {
                uint64_t available = 0, deviceSector = 0;
                clCustomFileSystemDriveProcess::MapExtentPosition(layout, source->MftExtents,
                                                                  n * perRecord + done, available, deviceSector);
                if (available == 0) return false;
                uint32_t take = uint32_t(available < perRecord - done ? available : perRecord - done);
                if (deviceSector == kSparseLcn) memset(record + size_t(done) * bps, 0, size_t(take) * bps);
                else if (!Read(deviceSector, record + size_t(done) * bps, take, bps)) return false;
                done += take;
            }
            return true;
        };
        // The fixups are removed in this working copy only; the chunks keep the sectors as they
        // were read from the device.
        if (!readRecord(0) || !CheckFileRecord(record, recordBytes)) break;
        uint8_t* attr = FindAttribute(record, MakeKey(atBitmap));
        if (!attr) break;
        int status = nsOk;
        bitmapRuns = DecodeRuns(attr, status, NtfsVolumeClusters(layout));
        // The cluster count is checked before it is turned into bytes: a long sparse run times a
        // large cluster would wrap 64 bits and leave a small buffer for a long read.
        if (!bitmapRuns || bitmapRuns->ClusterCount == 0 || layout.ClusterBytes == 0 ||
            bitmapRuns->ClusterCount > Limit / layout.ClusterBytes)
            break;
        uint64_t bitmapBytes = bitmapRuns->ClusterCount * layout.ClusterBytes;
        if (bitmapBytes > SIZE_MAX) break;
        bitmap = static_cast<uint8_t*>(calloc(1, size_t(bitmapBytes)));
        // The bitmap goes into the snapshot and into this buffer in one pass. It is required:
        // running out of room here fails the build rather than making it partial.
        if (!bitmap || !TakeExtents(source, step, bitmapRuns, bitmap)) break;
        // attr points into record, so its size has to be taken before the loop below loads other
        // records over it. The bit count is then cut to what the buffer holds.
        uint64_t bitmapBits = AttrDataSize(attr) * 8;
        if (bitmapBits > bitmapBytes * 8) bitmapBits = bitmapBytes * 8;

        ok = true;
        for (uint64_t n = 0; n < source->MftRecordCount && n < bitmapBits; ++n) {
            // Record 13, for example, is bit 5 of byte 1. Records whose bit is clear are skipped
            // without being read.
            if (!(bitmap[n / 8] & (1u << (n % 8)))) continue;
            // One record marked in use that cannot be read or checked fails the whole build.
            if (!readRecord(n) || !CheckFileRecord(record, recordBytes)) { ok = false; break; }
            uint32_t offset = FirstAttributeOffset(record);
            // The end marker and a broken attribute both end the walk. An accepted attribute has a
            // nonzero length, so the offset always advances.
            while (CheckAttributeAt(record, offset) == awAttribute) {
                const uint8_t* a = record + offset;
                uint32_t type = AttrType(a);
                // Resident values lie inside the record and were taken with the MFT, so only
                // non-resident ones need reading.
                if (AttrNonResident(a) &&
                    (type == atAttributeList || type == atIndexAllocation || type == atBitmap)) {
                    int st = nsOk;
                    ExtentList* runs = DecodeRuns(a, st, NtfsVolumeClusters(layout));
                    if (runs) {
                        // An unreadable attribute is passed over; running out of room is not.
                        TakeExtents(source, step, runs, nullptr);
                        FreeExtentList(runs);
                        if (Exhausted) break;
                    }
                }
                offset += AttrLength(a);
            }
            if (!ok || Exhausted) break;
        }
        if (ok && Exhausted) {
            // The MFT is held, the rest did not fit: what was not taken is read live.
            if (Cancelled) ok = false;
            else {
                Partial = true;
                // The pointer is kept without ownership, so the source must stay valid until
                // Release clears it.
                LiveSource = source;
            }
        }
    } while (false);
    free(record);
    free(bitmap);
    FreeExtentList(bitmapRuns);
    return ok;
}

// The earlier snapshot is gone even when the new source is refused, and LastOutcome stays soNone
// on every failure.
bool clNtfsSnapshot::Create(clCustomDriveRead* source, clStep* step) {
    Release();
    LastOutcome = soNone;
    if (!source || !source->Open() || GetFsKind(source->BootSector) != fsNtfs) return false;
    if (!Build(source, step)) {
        Release();
        return false;
    }
    // Brings in the pieces taken after the MFT, which the sort inside Build did not cover.
    SortIndex();
    Open = IndexCount() > 0;
    if (Open) LastOutcome = Partial ? soPartial : soWhole;
    return Open;
}

void clNtfsSnapshot::SortIndex() {
    uint32_t n = IndexCount();
    Sorted.resize(n);
    for (uint32_t i = 0; i < n; ++i) Sorted[i] = i;
    // The sort is stable so that pieces with equal starts stay in the order taken, which FindPiece
    // relies on. Such pairs do occur: the MFT bitmap is taken once for its bits and again when the
    // loop reaches record 0.
    std::stable_sort(Sorted.begin(), Sorted.end(), [this](uint32_t a, uint32_t b) {
        return IndexRecord(a).FirstSector < IndexRecord(b).FirstSector;
    });
    SortedFirst.resize(n);
    for (uint32_t i = 0; i < n; ++i) SortedFirst[i] = IndexRecord(Sorted[i]).FirstSector;
}

bool clNtfsSnapshot::FindPiece(uint64_t s, uint32_t& found, SnapshotIndexRecord& record) const {
    // The last piece starting at or before s; among pieces with the same start the one taken
    // first. Metadata pieces do not overlap on a sound volume, so a few pieces before it are
    // enough for the rest.
    size_t at = size_t(std::upper_bound(SortedFirst.begin(), SortedFirst.end(), s) - SortedFirst.begin());
    // Each pass tests one distinct start. With starts 100, 100 and 300 and s = 150, the search
    // lands on the second 100 and steps back to the first.
    for (int looked = 0; at != 0 && looked < 8; ++looked) {
        --at;
        while (at != 0 && SortedFirst[at - 1] == SortedFirst[at]) --at;
        SnapshotIndexRecord r = IndexRecord(Sorted[at]);
        // The start is never above s, so the subtraction cannot wrap.
        if (s - r.FirstSector < r.SectorCount) {
            found = Sorted[at];
            record = r;
            return true;
        }
    }
    return false;
}

// bytesPerSector must be the sector size the chunks were taken with, as offsets into them are
// computed from it. After a false return the buffer may be partly filled.
bool clNtfsSnapshot::Read(uint64_t sector, void* buffer, uint32_t count, uint32_t bytesPerSector) {
    if (!Open || Index.empty() || bytesPerSector == 0) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        uint64_t s = sector + done;
        uint32_t found = 0;
        SnapshotIndexRecord r{};
        if (!FindPiece(s, found, r) || found >= Chunks.size()) {
            // In a whole snapshot a sector that is not held is an error; only a partial one may
            // turn to the source.
            if (!Partial || !LiveSource) return false;
            // Up to the next piece taken, from the source itself.
            auto next = std::upper_bound(SortedFirst.begin(), SortedFirst.end(), s);
            uint64_t n = count - done;
            // If s is 150 and the next held piece starts at 160, 10 sectors are read live and the
            // loop then returns to held data.
            if (next != SortedFirst.end() && *next - s < n) n = *next - s;
            if (!LiveSource->ReadDataSectors(s, out + size_t(done) * bytesPerSector, uint32_t(n))) return false;
            done += uint32_t(n);
            continue;
        }
        // What is left of the piece from s on: for a piece of 50 sectors starting at 100 and s =
        // 130, that is 20 sectors, copied from 30 sectors into the chunk.
        uint64_t n = r.FirstSector + r.SectorCount - s;
        if (n > count - done) n = count - done;
        uint64_t from = (s - r.FirstSector) * bytesPerSector;
        uint64_t chunkBytes = uint64_t(r.SectorCount) * bytesPerSector;
        // The whole count must be there.
        if (from + n * bytesPerSector > chunkBytes) return false;
        memcpy(out + size_t(done) * bytesPerSector, Chunks[found] + from, size_t(n * bytesPerSector));
        done += uint32_t(n);
    }
    return true;
}
