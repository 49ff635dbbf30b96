// NTFS file records, attributes, mapping pairs and record sets.
#include "clone/ntfs_records.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clone/drive_stream.h"

// Maps the internal status to the result code of the process. An unreadable record counts as a
// read failure, while invalid or missing structures count as a bad file system.
int NtfsToResult(int status) {
    switch (status) {
    case nsOk: return crOk;
    case nsNoMemory: return crNoMemory;
    case nsReadFailed:
    case nsUnreadable: return crReadFailed;
    case nsInvalid:
    case nsNotFound: return crBadFileSystem;
    default: return crInvalid;
    }
}

namespace {

// Free record blocks of one size, per thread.
struct RecordBlockCache {
    // Up to 32 blocks are kept for reuse. All held blocks have Size bytes, which lets
    // TakeRecordBlock hand out any of them without a size per block.
    static constexpr uint32_t kKept = 32;
    uint8_t* Blocks[kKept] = {};
    uint32_t Count = 0;
    uint32_t Size = 0;
    ~RecordBlockCache() {
        while (Count) free(Blocks[--Count]);
    }
};
// Being per thread, the cache needs no lock. A block given back on another thread joins that
// thread's cache, which works because the blocks come from plain malloc.
thread_local RecordBlockCache t_recordBlocks;

}  // namespace

// The contents are undefined, as a reused block still holds its former record, so the caller must
// fill all of it. A different size is allocated afresh and leaves the cache as it is.
uint8_t* TakeRecordBlock(uint32_t size) {
    RecordBlockCache& cache = t_recordBlocks;
    if (cache.Count && cache.Size == size) return cache.Blocks[--cache.Count];
    return static_cast<uint8_t*>(malloc(size ? size : 1));
}

// The size must be the one the block was taken with, since a later TakeRecordBlock trusts it.
void GiveRecordBlock(uint8_t* block, uint32_t size) {
    if (!block) return;
    RecordBlockCache& cache = t_recordBlocks;
    // The cache follows the size last given back: blocks of the former size are freed first, so
    // the two sizes never mix.
    if (cache.Size != size) {
        while (cache.Count) free(cache.Blocks[--cache.Count]);
        cache.Size = size;
    }
    if (cache.Count < RecordBlockCache::kKept) cache.Blocks[cache.Count++] = block;
    else free(block);
}

// A buffer that does not own its data is just reset. Resetting the holder also makes a second call
// harmless.
void FreeRecordBuffer(RecordBuffer& holder) {
    if (holder.Owned) GiveRecordBlock(holder.Data, holder.Size);
    holder = RecordBuffer();
}

// The length stops at 32 characters, and a null name gives length 0, which AttrMatches accepts for
// unnamed attributes alone.
AttributeKey MakeKey(uint32_t type, const char16_t* name) {
    AttributeKey key;
    key.Type = type;
    key.Name = name;
    uint32_t n = 0;
    if (name)
        while (name[n] && n < 32) ++n;
    key.NameLength = uint8_t(n);
    return key;
}

// Frees the record buffers before the array that holds them. Attributes holds pointers into those
// buffers, so just the pointer array is freed. The set ends up empty and can be loaded again.
void FreeRecordSet(FileRecordSet& set) {
    FreeRecordBuffer(set.Base);
    if (set.Extensions) {
        for (uint32_t i = 0; i < set.ExtensionCount; ++i) FreeRecordBuffer(set.Extensions[i]);
        free(set.Extensions);
    }
    free(set.ExtensionRefs);
    free(set.Attributes);
    set = FileRecordSet();
}

// ------------------------------------------------------------------ records and fixups

namespace {

// Update sequence array of a multi-sector structure: offset, count; checked against size.
bool UsaBounds(const uint8_t* buffer, uint32_t size, uint32_t& usaOffset, uint32_t& usaCount) {
    // The array has one entry for the sequence number and one for each 512-byte stride, so a
    // 1024-byte record needs a count of 3 and a 4096-byte one a count of 9.
    if (size < 512 || size % 512 != 0) return false;
    usaOffset = LoadLe16(buffer + 4);
    usaCount = LoadLe16(buffer + 6);
    if (usaOffset == 0 || (usaOffset & 1) != 0) return false;
    if (usaCount == 0 || usaCount - 1 != size / 512) return false;
    // The array itself must lie inside the first stride, before its last two bytes.
    if (uint64_t(usaOffset) + 2ull * usaCount > 510) return false;
    return true;
}

// Replaces the sequence number at the end of each 512-byte stride with the bytes saved in the
// array. It is the reverse of ApplyFixups.
bool RemoveFixups(uint8_t* buffer, uint32_t size) {
    uint32_t usaOffset, usaCount;
    if (!UsaBounds(buffer, size, usaOffset, usaCount)) return false;
    const uint8_t* usa = buffer + usaOffset;
    // All stride ends are compared before one is changed, so a torn record is refused with its
    // buffer unchanged.
    for (uint32_t i = 1; i < usaCount; ++i) {
        uint8_t* end = buffer + i * 512 - 2;
        if (end[0] != usa[0] || end[1] != usa[1]) return false;
    }
    for (uint32_t i = 1; i < usaCount; ++i) {
        uint8_t* end = buffer + i * 512 - 2;
        end[0] = usa[2 * i];
        end[1] = usa[2 * i + 1];
    }
    return true;
}

}  // namespace

// Checks the header, then removes the fixups in place. Run it once on a record as read from disk:
// afterwards the stride ends hold data and would generally no longer match the sequence number.
bool CheckFileRecord(uint8_t* buffer, uint32_t size) {
    if (!buffer || size < 512 || size > kNtfsMaxRecordBytes) return false;
    if (memcmp(buffer, "FILE", 4) != 0) return false;
    // The allocated size stored in the record must equal the size it was read with, or the strides
    // and the used part would be measured against the wrong length.
    if (LoadLe32(buffer + 28) != size) return false;
    uint32_t used = LoadLe32(buffer + 24);
    if (used > size) return false;
    uint32_t usaOffset = LoadLe16(buffer + 4);
    uint32_t usaCount = LoadLe16(buffer + 6);
    uint32_t first = LoadLe16(buffer + 20);
    // The attributes must start behind the update sequence array, because ApplyFixups writes into
    // that array and would otherwise overwrite the first attribute.
    if (first < usaOffset + 2 * usaCount) return false;
    // The first attribute's type must be readable inside the used part.
    if (uint64_t(first) + 4 > used || (first & 7) != 0) return false;
    return RemoveFixups(buffer, size);
}

// Index buffers use the same stride protection as file records but have another header, so just
// the signature and the fixups are checked here.
bool CheckIndexBuffer(uint8_t* buffer, uint32_t size) {
    if (!buffer || size < 512) return false;
    if (memcmp(buffer, "INDX", 4) != 0) return false;
    return RemoveFixups(buffer, size);
}

// Prepares a structure for writing: the last two bytes of each stride move into the array and the
// sequence number takes their place. The number itself stays as it is. Nothing changes when the
// array does not fit.
bool ApplyFixups(uint8_t* buffer, uint32_t size) {
    uint32_t usaOffset, usaCount;
    if (!UsaBounds(buffer, size, usaOffset, usaCount)) return false;
    uint8_t* usa = buffer + usaOffset;
    for (uint32_t i = 1; i < usaCount; ++i) {
        uint8_t* end = buffer + i * 512 - 2;
        // The bytes must be saved before the sequence number overwrites them. For i = 1 they are
        // bytes 510 and 511, saved two bytes behind the start of the array.
        usa[2 * i] = end[0];
        usa[2 * i + 1] = end[1];
        end[0] = usa[0];
        end[1] = usa[1];
    }
    return true;
}

// Lays out the header of an empty record. The used size stays 0, so the caller must set it before
// CheckFileRecord will accept the record.
void InitFileRecord(uint8_t* buffer, uint32_t size) {
    memset(buffer, 0, size);
    memcpy(buffer, "FILE", 4);
    uint32_t count = size / 512 + 1;
    StoreLe16(buffer + 4, 48);
    StoreLe16(buffer + 6, uint16_t(count));
    StoreLe32(buffer + 28, size);
    // The first attribute starts at the next multiple of 8 behind the array: for 1024 bytes, 48 +
    // 2 * 3 = 54 gives 56.
    StoreLe16(buffer + 20, uint16_t((48 + 2 * count + 7) & ~7u));
}

uint64_t GetReference(const uint8_t* record, uint64_t recordNumber, uint16_t sequenceHigh) {
    // An update sequence array that starts before byte 48 leaves no room for the record number at
    // byte 44, so such a record takes the number the caller read it by.
    uint64_t number = LoadLe16(record + 4) < 48 ? recordNumber : LoadLe32(record + 44);
    (void)sequenceHigh;
    return MakeReference(number, LoadLe16(record + 16));
}

// ------------------------------------------------------------------ attributes

uint32_t AttrType(const uint8_t* a) { return LoadLe32(a); }
uint32_t AttrLength(const uint8_t* a) { return LoadLe32(a + 4); }
bool AttrNonResident(const uint8_t* a) { return a[8] != 0; }
uint8_t AttrNameLength(const uint8_t* a) { return a[9]; }
const uint8_t* AttrName(const uint8_t* a) { return a + LoadLe16(a + 10); }
// The value length and value offset are valid for resident attributes; a non-resident one keeps
// its lowest VCN in the same bytes. Test AttrNonResident first.
uint32_t AttrValueLength(const uint8_t* a) { return LoadLe32(a + 16); }
uint8_t* AttrValue(uint8_t* a) { return a + LoadLe16(a + 20); }
const uint8_t* AttrValue(const uint8_t* a) { return a + LoadLe16(a + 20); }
// This and the accessors below read the non-resident header, which CheckAttributeAt has confirmed
// to be at least 64 bytes long.
uint64_t AttrLowestVcn(const uint8_t* a) { return LoadLe64(a + 16); }
uint64_t AttrHighestVcn(const uint8_t* a) { return LoadLe64(a + 24); }
uint64_t AttrAllocatedSize(const uint8_t* a) { return LoadLe64(a + 40); }
uint64_t AttrDataSize(const uint8_t* a) { return LoadLe64(a + 48); }
uint64_t AttrInitializedSize(const uint8_t* a) { return LoadLe64(a + 56); }

// Checks one attribute before a walk steps on it. Only awAttribute allows the accessors and a step
// of AttrLength; the length is then a nonzero multiple of 8, so a walk moves forward and ends.
AttrWalkResult CheckAttributeAt(const uint8_t* record, uint32_t offset) {
    uint32_t used = RecordUsed(record);
    // The end marker is just a four-byte type, so these bytes are checked first and the full
    // 16-byte common header after it has been ruled out.
    if (uint64_t(offset) + 4 > used) return awBroken;
    const uint8_t* a = record + offset;
    if (LoadLe32(a) == atEnd) return awEnd;
    if (uint64_t(offset) + 16 > used) return awBroken;
    uint32_t length = LoadLe32(a + 4);
    if (length == 0 || (length & 7) != 0) return awBroken;
    // An attribute that ends exactly at the used size is broken too, because the end marker must
    // still follow it.
    if (uint64_t(offset) + length >= used) return awBroken;
    uint32_t minHeader = a[8] ? 64 : 24;
    if (length < minHeader) return awBroken;
    uint32_t nameOffset = LoadLe16(a + 10);
    // The name length counts 16-bit characters, hence the doubling. With this check AttrMatches
    // can read the name without a bound of its own.
    if (a[9] != 0 && (uint64_t(nameOffset) + 2ull * a[9] > length || nameOffset < 16)) return awBroken;
    if (!a[8]) {
        uint32_t valueOffset = LoadLe16(a + 20);
        uint32_t valueLength = LoadLe32(a + 16);
        if (valueOffset < 24 || uint64_t(valueOffset) + valueLength > length) return awBroken;
    } else {
        uint32_t pairs = LoadLe16(a + 32);
        if (pairs < 64 || pairs > length) return awBroken;
    }
    return awAttribute;
}

// The attribute must have passed CheckAttributeAt. Names are compared unit by unit, so case
// matters.
bool AttrMatches(const uint8_t* attr, const AttributeKey& key) {
    if (AttrType(attr) != key.Type || AttrNameLength(attr) != key.NameLength) return false;
    const uint8_t* name = AttrName(attr);
    for (uint32_t i = 0; i < key.NameLength; ++i)
        if (LoadLe16(name + 2 * i) != uint16_t(key.Name[i])) return false;
    return true;
}

// Searches a single record for the first piece of a non-resident attribute, the one that starts at
// VCN 0. Resident attributes are skipped, and the search ends at the end marker or at a broken
// attribute.
uint8_t* FindAttribute(uint8_t* record, const AttributeKey& key) {
    uint32_t offset = FirstAttributeOffset(record);
    while (CheckAttributeAt(record, offset) == awAttribute) {
        uint8_t* a = record + offset;
        if (AttrNonResident(a) && AttrMatches(a, key) && AttrLowestVcn(a) == 0) return a;
        offset += AttrLength(a);
    }
    return nullptr;
}

// ------------------------------------------------------------------ mapping pairs

namespace {

// Reads a little-endian signed number of n bytes, n from 1 to 8. The single byte F0 gives -16,
// since its top bit fills the higher bytes with ones.
int64_t ReadSigned(const uint8_t* p, uint32_t n) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    // Eight bytes fill the value already, and a shift by 64 would be undefined, so the sign is
    // extended for shorter numbers alone.
    if (n < 8 && (p[n - 1] & 0x80)) v |= ~0ull << (8 * n);
    return int64_t(v);
}

// Finds the fewest bytes that keep the sign: 127 and -128 take one byte, while 128 takes two,
// because 80 alone would read back as -128.
uint32_t SignedBytes(int64_t v) {
    uint32_t n = 1;
    while (n < 8) {
        int64_t lo = -(int64_t(1) << (8 * n - 1));
        int64_t hi = (int64_t(1) << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) break;
        ++n;
    }
    return n;
}

// Zero bytes write nothing, which is how EncodeRuns leaves out the offset of a sparse run.
void WriteSigned(uint8_t* p, int64_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}

}  // namespace

// Rounds down to whole clusters. An unusable layout gives 0, and DecodeRuns then refuses every run
// that has a place on the volume.
uint64_t NtfsVolumeClusters(const FsLayout& layout) {
    if (layout.BytesPerSector == 0 || layout.ClusterBytes < layout.BytesPerSector) return 0;
    return layout.TotalSectors / (layout.ClusterBytes / layout.BytesPerSector);
}

// Decodes the mapping pairs of one attribute piece into a list the caller must free. Null comes
// with the reason in status. The result covers exactly the VCNs from the piece's lowest to its
// highest.
ExtentList* DecodeRuns(const uint8_t* a, int& status, uint64_t volumeClusters) {
    status = nsOk;
    if (volumeClusters > kNtfsAnyClusters) volumeClusters = kNtfsAnyClusters;
    uint64_t lowest = AttrLowestVcn(a) & kNtfsVcnMask;
    uint64_t highestRaw = AttrHighestVcn(a);
    uint64_t dataSize = AttrDataSize(a);
    // This highest VCN marks an attribute without clusters. It yields an empty list rather than an
    // error, and the mapping pairs are not looked at.
    if (highestRaw == kNtfsNone || (highestRaw & kNtfsVcnMask) == kNtfsVcnMask) {
        ExtentList* empty = NewExtentList(0);
        if (!empty) { status = nsNoMemory; return nullptr; }
        empty->ByteSize = dataSize;
        return empty;
    }
    uint64_t highest = highestRaw & kNtfsVcnMask;
    uint32_t length = AttrLength(a);
    uint32_t pairs = LoadLe16(a + 32);
    if (highest < lowest || pairs >= length) { status = nsInvalid; return nullptr; }
    // First pass counts the runs and checks them; the second fills the list.
    uint32_t counted = 0;
    // Both passes parse the same bytes with the same checks, so the second one finds exactly the
    // counted runs and cannot write past the list.
    for (int pass = 0; pass < 2; ++pass) {
        ExtentList* list = nullptr;
        uint32_t runs = 0;
        uint64_t vcn = lowest;
        int64_t lcn = 0;
        uint32_t pos = pairs;
        bool ended = false;
        if (pass == 1) {
            list = NewExtentList(counted);
            if (!list) { status = nsNoMemory; return nullptr; }
            list->ByteSize = dataSize;
        }
        while (pos < length) {
            uint8_t header = a[pos];
            if (header == 0) { ended = true; break; }
            // The low half of the header gives the bytes of the run length, the high half those of
            // the offset. 21 08 00 04 means 8 clusters at LCN 1024; a following 11 10 F0 means 16
            // clusters at 1024 - 16 = 1008.
            uint32_t lengthBytes = header & 0x0F;
            uint32_t offsetBytes = header >> 4;
            if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
                uint64_t(pos) + 1 + lengthBytes + offsetBytes > length) {
                FreeExtentList(list);
                status = nsInvalid;
                return nullptr;
            }
            int64_t clusters = ReadSigned(a + pos + 1, lengthBytes);
            // Once vcn has passed highest the remainder is 0, so a further run is refused. This
            // also keeps the vcn sum from running over.
            if (clusters <= 0 || uint64_t(clusters) > highest - vcn + 1) {
                FreeExtentList(list);
                status = nsInvalid;
                return nullptr;
            }
            // A run without offset bytes is sparse: it gets kNtfsNone as its place and leaves lcn
            // alone, so the next offset still counts from the last run that has clusters.
            uint64_t runLcn = kNtfsNone;
            if (offsetBytes) {
                // The run must start and end inside the volume; both checks come before the sums,
                // which then cannot overflow (0 <= lcn <= volumeClusters <= INT64_MAX).
                int64_t delta = ReadSigned(a + pos + 1 + lengthBytes, offsetBytes);
                bool inside = delta >= 0 ? uint64_t(delta) < volumeClusters - uint64_t(lcn)
                                         : delta >= -lcn;
                if (inside) inside = uint64_t(clusters) <= volumeClusters - uint64_t(lcn + delta);
                if (!inside) { FreeExtentList(list); status = nsInvalid; return nullptr; }
                lcn += delta;
                runLcn = uint64_t(lcn);
            }
            if (pass == 1) {
                list->Runs()[runs].Clusters = uint64_t(clusters);
                list->Runs()[runs].Lcn = runLcn;
                list->ClusterCount += uint64_t(clusters);
            }
            ++runs;
            vcn += uint64_t(clusters);
            pos += 1 + lengthBytes + offsetBytes;
        }
        // The pairs must end with a zero header inside the attribute and must fill the VCN range
        // completely; a short list would leave part of the attribute without a place.
        if (!ended || vcn != highest + 1) {
            FreeExtentList(list);
            status = nsInvalid;
            return nullptr;
        }
        if (pass == 0) counted = runs;
        else return list;
    }
    status = nsInvalid;
    return nullptr;
}

// Counts the bytes of the pairs without the closing zero. It must choose sizes and offsets as
// EncodeRuns does, since that function relies on this count for its room check.
uint32_t EncodedRunsBytes(const ExtentList* extents) {
    uint32_t bytes = 0;
    int64_t previous = 0;
    for (uint32_t i = 0; i < extents->RunCount; ++i) {
        const ExtentRun& r = extents->Runs()[i];
        bytes += 1 + SignedBytes(int64_t(r.Clusters));
        if (r.Lcn != kNtfsNone) {
            bytes += SignedBytes(int64_t(r.Lcn) - previous);
            previous = int64_t(r.Lcn);
        }
    }
    return bytes;
}

// Writes the pairs and the new attribute length. The room counts from the start of the attribute,
// and the check comes before the first write, so false leaves it unchanged. What follows the
// attribute in the record is not moved.
bool EncodeRuns(const ExtentList* extents, uint8_t* a, uint32_t room) {
    uint32_t pairs = LoadLe16(a + 32);
    uint64_t end = uint64_t(pairs) + EncodedRunsBytes(extents) + 1;
    // The length covers the closing zero and is rounded up to 8. With pairs at 64 and one run of 8
    // clusters at LCN 1024, the end is 64 + 4 + 1 = 69 and the length 72.
    uint64_t length = (end + 7) & ~7ull;
    if (length > room) return false;
    uint8_t* p = a + pairs;
    int64_t previous = 0;
    for (uint32_t i = 0; i < extents->RunCount; ++i) {
        const ExtentRun& r = extents->Runs()[i];
        uint32_t lb = SignedBytes(int64_t(r.Clusters));
        uint32_t ob = 0;
        int64_t delta = 0;
        if (r.Lcn != kNtfsNone) {
            delta = int64_t(r.Lcn) - previous;
            ob = SignedBytes(delta);
            previous = int64_t(r.Lcn);
        }
        *p++ = uint8_t(ob * 16 + lb);
        WriteSigned(p, int64_t(r.Clusters), lb);
        p += lb;
        WriteSigned(p, delta, ob);
        p += ob;
    }
    *p++ = 0;
    while (p < a + length) *p++ = 0;
    StoreLe32(a + 4, uint32_t(length));
    return true;
}

// Makes a non-resident attribute describe one contiguous run. For 10000 bytes in clusters of 4096
// it writes 3 clusters, a highest VCN of 2 and an allocated size of 12288.
bool SetSingleRun(uint8_t* a, uint32_t room, uint32_t clusterBytes, uint64_t lcn, uint64_t size) {
    if (clusterBytes == 0) return false;
    uint64_t n = DivCeil(size, clusterBytes);
    ExtentList* list = NewExtentList(n ? 1 : 0);
    if (!list) return false;
    if (n) {
        list->Runs()[0].Clusters = n;
        list->Runs()[0].Lcn = lcn;
        list->ClusterCount = n;
    }
    list->ByteSize = size;
    // The pairs go first because this step can fail for lack of room; the sizes in the header are
    // changed only after it succeeded.
    bool ok = EncodeRuns(list, a, room);
    FreeExtentList(list);
    if (!ok) return false;
    StoreLe64(a + 16, 0);
    // Without clusters the highest VCN becomes kNtfsNone, the mark that DecodeRuns reads as an
    // empty attribute.
    StoreLe64(a + 24, n ? n - 1 : kNtfsNone);
    StoreLe64(a + 40, n * clusterBytes);
    StoreLe64(a + 48, size);
    // An initialized size of 0 means that no data counts as written yet, and it is kept. Another
    // value follows the new size.
    if (LoadLe64(a + 56) != 0) StoreLe64(a + 56, size);
    return true;
}

// ------------------------------------------------------------------ reading records

namespace {

// Records 0 to 3 have a second copy in the MFT mirror: one that cannot be read (or checked) in
// the MFT is taken from there.
constexpr uint64_t kMirroredRecords = 4;

bool ReadMirrorRecord(clCustomDriveRead* source, uint64_t n, uint8_t* buffer,
                      bool (*read)(void* ctx, uint64_t sector, void* buffer, uint32_t count), void* ctx) {
    const FsLayout& layout = source->Layout;
    // The boot sector is needed here because it is the source of the mirror's cluster.
    if (n >= kMirroredRecords || !source->BootSector || layout.BytesPerSector == 0) return false;
    const uint64_t mirrorLcn = ReadBootSectorFields(source->BootSector).MftMirrorCluster;
    const uint32_t spc = layout.ClusterBytes / layout.BytesPerSector;
    const uint32_t perRecord = layout.MftRecordBytes / layout.BytesPerSector;
    // The mirror's cluster comes from disk, so it is held against the volume before the
    // multiplication below.
    if (spc == 0 || perRecord == 0 || mirrorLcn < layout.FirstCluster || mirrorLcn > layout.TotalSectors / spc)
        return false;
    const uint64_t sector = (mirrorLcn - layout.FirstCluster) * spc + n * perRecord;
    if (sector + perRecord > layout.TotalSectors) return false;
    return read(ctx, sector, buffer, perRecord) && CheckFileRecord(buffer, layout.MftRecordBytes);
}

// Reads record n through the given reader into a block that out then owns. The old contents of out
// are dropped without being freed, so the caller must pass an empty buffer.
int ReadRecordThrough(clCustomDriveRead* source, uint64_t n, RecordBuffer& out,
                      bool (*read)(void* ctx, uint64_t sector, void* buffer, uint32_t count), void* ctx) {
    out = RecordBuffer();
    if (!source->MftExtents || n >= source->MftRecordCount) return nsNotFound;
    const FsLayout& layout = source->Layout;
    uint32_t bytes = layout.MftRecordBytes;
    if (bytes < 512 || bytes > kNtfsMaxRecordBytes || layout.BytesPerSector == 0 ||
        bytes % layout.BytesPerSector != 0)
        return nsInvalid;
    // Every byte is read (or zeroed for a sparse stretch) below.
    uint8_t* buffer = TakeRecordBlock(bytes);
    if (!buffer) return nsNoMemory;
    uint32_t perRecord = bytes / layout.BytesPerSector;
    uint64_t sector = n * perRecord;
    uint32_t done = 0;
    // Remembered so that a failed check can be told apart later: a record that needed recovered
    // reads counts as unreadable, one that was read normally as invalid.
    const uint32_t recoveredBefore = source->RecoveredReads;
    // A record can span several extents. With 512-byte clusters a 1024-byte record may lie in two
    // places, and each turn reads the part up to the end of one extent.
    while (done < perRecord) {
        uint64_t available = 0, deviceSector = 0;
        clCustomFileSystemDriveProcess::MapExtentPosition(layout, source->MftExtents, sector + done, available, deviceSector);
        // No sectors at this position means that the extents end before the record does.
        if (available == 0) { GiveRecordBlock(buffer, bytes); return nsReadFailed; }
        uint32_t take = uint32_t(available < perRecord - done ? available : perRecord - done);
        uint8_t* dst = buffer + size_t(done) * layout.BytesPerSector;
        if (deviceSector == kNtfsNone) {
            memset(dst, 0, size_t(take) * layout.BytesPerSector);
        } else if (!read(ctx, deviceSector, dst, take)) {
            GiveRecordBlock(buffer, bytes);
            return nsReadFailed;
        }
        done += take;
    }
    // The mirror copy is read into the same buffer and replaces all of it. CheckFileRecord has
    // removed the fixups in whichever copy is accepted.
    if (!CheckFileRecord(buffer, bytes) && !ReadMirrorRecord(source, n, buffer, read, ctx)) {
        GiveRecordBlock(buffer, bytes);
        return source->RecoveredReads != recoveredBefore ? nsUnreadable : nsInvalid;
    }
    out.Data = buffer;
    out.Size = bytes;
    out.Owned = true;
    return nsOk;
}

// The context must be the process itself, as ReadFileRecord passes it; ReadThroughSource expects
// the source instead.
bool ReadThroughProcess(void* ctx, uint64_t sector, void* buffer, uint32_t count) {
    return static_cast<clDriveReplikonProcess*>(ctx)->ReadMetadataSectors(sector, buffer, count);
}

bool ReadThroughSource(void* ctx, uint64_t sector, void* buffer, uint32_t count) {
    return static_cast<clCustomDriveRead*>(ctx)->ReadDataSectors(sector, buffer, count);
}

}  // namespace

// Reads count sectors of an attribute, with firstSector counted from the attribute's start and not
// from the volume's. Sparse stretches become zeros. After a failure the buffer may be partly
// filled.
bool ReadMetadataExtents(clDriveReplikonProcess* process, const ExtentList* extents, uint8_t* buffer,
                         uint64_t firstSector, uint32_t count) {
    if (!process || !process->Source || !extents) return false;
    const FsLayout& layout = process->Source->Layout;
    uint32_t done = 0;
    while (done < count) {
        uint64_t available = 0, deviceSector = 0;
        clCustomFileSystemDriveProcess::MapExtentPosition(layout, extents, firstSector + done, available,
                                                          deviceSector);
        if (available == 0) return false;
        uint32_t take = uint32_t(available < count - done ? available : count - done);
        uint8_t* dst = buffer + size_t(done) * layout.BytesPerSector;
        if (deviceSector == kSparseLcn) memset(dst, 0, size_t(take) * layout.BytesPerSector);
        else if (!process->ReadMetadataSectors(deviceSector, dst, take)) return false;
        done += take;
    }
    return true;
}

int ReadFileRecord(clDriveReplikonProcess* process, uint64_t n, RecordBuffer& out) {
    if (!process || !process->Source) return nsInvalid;
    return ReadRecordThrough(process->Source, n, out, ReadThroughProcess, process);
}

// Reads from the source without a process, so it also works where no process exists. The MFT
// extents must have been loaded by LoadMftExtents, or the answer is nsNotFound.
int ReadFileRecordDirect(clCustomDriveRead* source, uint64_t n, RecordBuffer& out) {
    if (!source) return nsInvalid;
    return ReadRecordThrough(source, n, out, ReadThroughSource, source);
}

// Finds the MFT's own extents, which the other record reads depend on. Record 0 is therefore read
// from the cluster named by the boot sector, not through MftExtents. On failure the source keeps
// its former extents and count.
int LoadMftExtents(clCustomDriveRead* source) {
    if (!source || !source->BootSector) return nsInvalid;
    const FsLayout& layout = source->Layout;
    uint32_t bytes = layout.MftRecordBytes;
    if (layout.BytesPerSector == 0 || layout.ClusterBytes == 0 || bytes < 512 ||
        bytes > kNtfsMaxRecordBytes || bytes % layout.BytesPerSector != 0)
        return nsInvalid;
    uint64_t mftLcn = ReadBootSectorFields(source->BootSector).MftCluster;
    if (mftLcn == kNtfsNone) return nsInvalid;
    uint32_t spc = layout.ClusterBytes / layout.BytesPerSector;
    if (spc == 0 || mftLcn > (layout.TotalSectors / spc)) return nsReadFailed;
    uint8_t* record = static_cast<uint8_t*>(calloc(1, bytes));
    if (!record) return nsNoMemory;
    // This status stands for every failure below except lack of memory.
    int status = nsReadFailed;
    ExtentList* runs = nullptr;
    bool loaded = source->ReadDataSectors(mftLcn * spc, record, bytes / layout.BytesPerSector) &&
                  CheckFileRecord(record, bytes);
    if (!loaded) loaded = ReadMirrorRecord(source, 0, record, ReadThroughSource, source);
    if (loaded) {
        uint8_t* data = FindAttribute(record, MakeKey(atData));
        if (data) {
            int st = nsOk;
            runs = DecodeRuns(data, st, NtfsVolumeClusters(layout));
            uint64_t count = AttrDataSize(data) / bytes;
            // The first run must start where the boot sector says, and the runs must cover all
            // counted records; a data size of 1 MiB with 1024-byte records needs 256 clusters of
            // 4096 bytes.
            if (runs && runs->RunCount > 0 && runs->Runs()[0].Lcn == mftLcn && count > 0 &&
                count <= 0xFFFFFFFFull &&
                runs->ClusterCount >= DivCeil(count * bytes, layout.ClusterBytes)) {
                // The source takes over the new list. Clearing runs keeps the common release below
                // from freeing it.
                FreeExtentList(source->MftExtents);
                source->MftExtents = runs;
                source->MftRecordCount = uint32_t(count);
                runs = nullptr;
                status = nsOk;
            } else if (!runs && st == nsNoMemory) {
                status = nsNoMemory;
            }
        }
    }
    FreeExtentList(runs);
    free(record);
    return status;
}

// ------------------------------------------------------------------ record sets

namespace {

// An attribute list, resident or read through the process in windows of at most 128 KiB.
struct AttributeListReader {
    // For a resident list this points into the base record, so that record must outlive the
    // reader. The other fields then stay unused, apart from Bytes.
    const uint8_t* Resident = nullptr;
    clDriveReplikonProcess* Process = nullptr;
    ExtentList* Runs = nullptr;
    uint64_t Bytes = 0;
    uint8_t* Window = nullptr;
    uint64_t WindowStart = 0;  // list offset of Window[0]
    uint64_t WindowBytes = 0;  // bytes held (the window ends on a sector boundary of the list)

    // Frees the window and the runs on the early returns of LoadFileRecordSet as well.
    ~AttributeListReader() { Release(); }
    void Release() {
        free(Window);
        Window = nullptr;
        FreeExtentList(Runs);
        Runs = nullptr;
    }
    // length bytes at pos (pos + length <= Bytes, length <= 65535); null with the status.
    const uint8_t* Get(uint64_t pos, uint32_t length, int& status) {
        // The returned pointer is valid until the next call, which may move the window. For a list
        // that is not resident, positions must not go backwards past the window's start.
        if (Resident) return Resident + pos;
        const uint32_t bps = Process->Source->Layout.BytesPerSector;
        // Room for two of the longest pieces plus two sectors, so that a start within a sector and
        // the rounding to whole sectors still leave space for one full piece.
        const uint64_t capacity = 2 * 65536 + 2ull * bps;
        if (!Window) {
            Window = static_cast<uint8_t*>(calloc(1, size_t(capacity)));
            if (!Window) { status = nsNoMemory; return nullptr; }
        }
        if (pos < WindowStart) { status = nsInvalid; return nullptr; }
        while (pos + length > WindowStart + WindowBytes) {
            if (pos >= WindowStart + WindowBytes) {
                // Nothing held is needed: start again at the sector holding pos.
                WindowStart = pos - pos % bps;
                WindowBytes = 0;
            } else if (pos > WindowStart) {
                // Keep what is still needed at the front, then read whole sectors behind it.
                uint64_t keep = WindowStart + WindowBytes - pos;
                memmove(Window, Window + (pos - WindowStart), size_t(keep));
                // The window may now start inside a sector, but its end stays on a sector
                // boundary, so the next read continues there without a gap.
                WindowStart = pos;
                WindowBytes = keep;
            }
            uint64_t fetched = WindowStart + WindowBytes;  // a whole number of sectors
            uint64_t room = (capacity - WindowBytes) / bps;
            uint64_t left = DivCeil(Bytes, bps) - fetched / bps;
            uint32_t sectors = uint32_t(room < left ? room : left);
            // No sector is left to read, so the request reaches past the end of the list. Without
            // this exit the loop would not end.
            if (sectors == 0) { status = nsInvalid; return nullptr; }
            if (!ReadMetadataExtents(Process, Runs, Window + WindowBytes, fetched / bps, sectors)) {
                status = nsReadFailed;
                return nullptr;
            }
            WindowBytes += uint64_t(sectors) * bps;
        }
        return Window + (pos - WindowStart);
    }
};

}  // namespace

// Loads the base record and, through its attribute list, the extension records of one file. On
// failure the set is empty again. On success the set owns the buffers, and FreeRecordSet releases
// them.
int LoadFileRecordSet(clDriveReplikonProcess* process, uint64_t n, uint16_t hi, FileRecordSet& set) {
    FreeRecordSet(set);
    int status = ReadFileRecord(process, n, set.Base);
    if (status != nsOk) return status;
    uint8_t* base = set.Base.Data;
    set.Reference = GetReference(base, n, hi);
    // A base reference in this field shows that the record is itself an extension of another file,
    // so it cannot start a set.
    if (LoadLe64(base + 32) != 0) { FreeRecordSet(set); return nsInvalid; }
    uint16_t inUse = RecordFlags(base) & 3;
    // Bit 0 means in use and bit 1 a directory, so 1 and 3 are live records while 0 and 2 are
    // deleted ones.
    if (inUse != 1 && inUse != 3) { FreeRecordSet(set); return nsNotFound; }

    // The attribute list, if any: resident, or read in bounded windows.
    AttributeListReader list;
    uint32_t offset = FirstAttributeOffset(base);
    AttrWalkResult w;
    while ((w = CheckAttributeAt(base, offset)) == awAttribute) {
        uint8_t* a = base + offset;
        if (AttrType(a) == atAttributeList) {
            if (!AttrNonResident(a)) {
                list.Resident = AttrValue(a);
                list.Bytes = AttrValueLength(a);
            } else {
                // The list must start at VCN 0, because its entries are read from the beginning
                // and just this one piece is decoded.
                if (AttrLowestVcn(a) != 0) { FreeRecordSet(set); return nsInvalid; }
                int st = nsOk;
                const FsLayout& layout = process->Source->Layout;
                ExtentList* runs = DecodeRuns(a, st, NtfsVolumeClusters(layout));
                if (!runs) { FreeRecordSet(set); return st; }
                uint64_t size = AttrDataSize(a);
                if (layout.BytesPerSector == 0 || layout.ClusterBytes == 0 ||
                    runs->ClusterCount < size / layout.ClusterBytes + (size % layout.ClusterBytes != 0)) {
                    FreeExtentList(runs);
                    FreeRecordSet(set);
                    return nsInvalid;
                }
                list.Process = process;
                list.Runs = runs;
                list.Bytes = size;
            }
            break;
        }
        offset += AttrLength(a);
    }

    if (list.Bytes) {
        // An entry takes at least 26 bytes, so a list of 260 bytes can name no more than 10
        // different records.
        uint64_t limit = list.Bytes / 26;
        // Distinct references, found through a sorted copy (a list may name thousands).
        std::vector<uint64_t> refs;
        std::vector<uint64_t> sorted;
        uint64_t pos = 0;
        status = nsOk;
        while (pos < list.Bytes) {
            // The fixed part of an entry is enough here; the name behind it is skipped through the
            // entry length.
            const uint8_t* entry = list.Bytes - pos >= 26 ? list.Get(pos, 26, status) : nullptr;
            if (!entry) { if (status == nsOk) status = nsInvalid; break; }
            uint32_t entryLength = LoadLe16(entry + 4);
            // The minimum length also keeps the loop moving, as an entry of length 0 would be read
            // again and again.
            if (entryLength < 26 || pos + entryLength > list.Bytes) { status = nsInvalid; break; }
            uint64_t ref = LoadLe64(entry + 16);
            // Entries for attributes in the base record name the base itself, which is already
            // loaded.
            if (ref != set.Reference) {
                auto at = std::lower_bound(sorted.begin(), sorted.end(), ref);
                if (at == sorted.end() || *at != ref) {
                    if (refs.size() >= limit) { status = nsInvalid; break; }
                    try {
                        sorted.insert(at, ref);
                        refs.push_back(ref);
                    } catch (...) {
                        status = nsNoMemory;
                        break;
                    }
                }
            }
            pos += entryLength;
        }
        // The window is no longer needed, so its memory goes back before the extension records are
        // read.
        list.Release();
        if (status != nsOk) {
            FreeRecordSet(set);
            return status;
        }
        uint32_t count = uint32_t(refs.size());
        // At least one element is allocated, so a null result means lack of memory even when no
        // extensions exist.
        set.ExtensionRefs = static_cast<uint64_t*>(calloc(count ? count : 1, sizeof(uint64_t)));
        if (!set.ExtensionRefs) { FreeRecordSet(set); return nsNoMemory; }
        for (uint32_t i = 0; i < count; ++i) set.ExtensionRefs[i] = refs[i];
        if (count) {
            set.Extensions = static_cast<RecordBuffer*>(calloc(count, sizeof(RecordBuffer)));
            if (!set.Extensions) { FreeRecordSet(set); return nsNoMemory; }
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t ref = set.ExtensionRefs[i];
            status = ReadFileRecord(process, RefRecord(ref), set.Extensions[i]);
            // The count is raised before the checks so that FreeRecordSet also releases the record
            // just read.
            set.ExtensionCount = i + 1;
            if (status != nsOk) { FreeRecordSet(set); return status; }
            const uint8_t* ext = set.Extensions[i].Data;
            // An extension must point back to this base, match the number and sequence in the
            // list, and be in use. Otherwise its record has been reused or the list is stale, and
            // its attributes belong elsewhere.
            if (LoadLe64(ext + 32) != set.Reference ||
                GetReference(ext, RefRecord(ref), RefSequence(ref)) != ref ||
                (RecordFlags(ext) & 1) != (inUse & 1)) {
                FreeRecordSet(set);
                return nsInvalid;
            }
        }
    }
    return nsOk;
}

// ------------------------------------------------------------------ lookups

int BuildAttributeIndex(FileRecordSet& set) {
    // A set without attributes is remembered too: IndexBuilt with a count of 0 gives nsInvalid
    // again without another walk.
    if (set.IndexBuilt) return set.AttributeCount ? nsOk : nsInvalid;
    if (!set.Base.Data) return nsInvalid;
    // One walk into a small array for the usual set; a second one to count when it overflows.
    uint8_t* found[64];
    uint32_t seen = 0;
    bool overflow = false;
    for (uint32_t r = 0; r <= set.ExtensionCount && !overflow; ++r) {
        uint8_t* rec = r == 0 ? set.Base.Data : set.Extensions[r - 1].Data;
        uint32_t offset = FirstAttributeOffset(rec);
        while (CheckAttributeAt(rec, offset) == awAttribute) {
            if (seen == 64) {
                // The 65th attribute ends this walk, and the two passes below start again from the
                // base record.
                overflow = true;
                break;
            }
            found[seen++] = rec + offset;
            offset += AttrLength(rec + offset);
        }
    }
    if (!overflow) {
        if (seen == 0) {
            set.IndexBuilt = true;
            return nsInvalid;
        }
        set.Attributes = static_cast<uint8_t**>(malloc(seen * sizeof(uint8_t*)));
        // IndexBuilt stays false here, so a later call tries again.
        if (!set.Attributes) return nsNoMemory;
        memcpy(set.Attributes, found, seen * sizeof(uint8_t*));
        set.AttributeCount = seen;
        set.IndexBuilt = true;
        return nsOk;
    }
    uint32_t total = 0;
    // The first pass counts, the second fills an array of exactly that size. The records must not
    // change between the two.
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t k = 0;
        for (uint32_t r = 0; r <= set.ExtensionCount; ++r) {
            uint8_t* rec = r == 0 ? set.Base.Data : set.Extensions[r - 1].Data;
            uint32_t offset = FirstAttributeOffset(rec);
            while (CheckAttributeAt(rec, offset) == awAttribute) {
                if (pass == 1) set.Attributes[k] = rec + offset;
                ++k;
                offset += AttrLength(rec + offset);
            }
        }
        if (pass == 0) {
            total = k;
            if (total == 0) { set.IndexBuilt = true; return nsInvalid; }
            set.Attributes = static_cast<uint8_t**>(calloc(total, sizeof(uint8_t*)));
            if (!set.Attributes) return nsNoMemory;
        }
    }
    set.AttributeCount = total;
    set.IndexBuilt = true;
    return nsOk;
}

// Returns the first resident match, so a non-resident attribute with the same type and name is not
// found here.
uint8_t* FindResident(FileRecordSet& set, const AttributeKey& key) {
    if (BuildAttributeIndex(set) != nsOk) return nullptr;
    for (uint32_t i = 0; i < set.AttributeCount; ++i) {
        uint8_t* a = set.Attributes[i];
        if (!AttrNonResident(a) && AttrMatches(a, key)) return a;
    }
    return nullptr;
}

// An attribute may be split into pieces in several records, and the lowest VCN tells them apart.
// Pass 0 for the first piece, whose header holds the sizes of the whole attribute.
uint8_t* FindPiece(FileRecordSet& set, const AttributeKey& key, uint64_t lowestVcn) {
    if (BuildAttributeIndex(set) != nsOk) return nullptr;
    for (uint32_t i = 0; i < set.AttributeCount; ++i) {
        uint8_t* a = set.Attributes[i];
        if (AttrNonResident(a) && AttrMatches(a, key) && (AttrLowestVcn(a) & kNtfsVcnMask) == lowestVcn)
            return a;
    }
    return nullptr;
}

namespace {

// A resident file-name value that holds its whole name.
bool FileNameValueOk(const uint8_t* a) {
    // The non-resident test comes first, because the value length would otherwise be read from the
    // bytes of a VCN.
    if (AttrNonResident(a) || AttrType(a) != atFileName) return false;
    uint32_t length = AttrValueLength(a);
    // The name starts at byte 66 and its length in characters is at byte 64, so a name of 5
    // characters needs 76 bytes.
    return length >= 66 && 66u + 2u * AttrValue(a)[64] <= length;
}

}  // namespace

// Passing kNtfsNone accepts a name in any directory; otherwise the full parent reference must
// agree, including its sequence number.
const uint8_t* FindFileName(FileRecordSet& set, uint64_t parentReference) {
    if (BuildAttributeIndex(set) != nsOk) return nullptr;
    for (uint32_t i = 0; i < set.AttributeCount; ++i) {
        const uint8_t* a = set.Attributes[i];
        if (!FileNameValueOk(a)) continue;
        const uint8_t* v = AttrValue(a);
        if (parentReference != kNtfsNone && LoadLe64(v) != parentReference) continue;
        // Namespace 2 is a short DOS name that accompanies a long one, so it is passed over.
        if (v[65] == 2) continue;
        return v;
    }
    return nullptr;
}

// Finds the file name that belongs to a directory index entry. The entry has a 16-byte header
// before the same value, so its name length is at 16 + 64 = 80 and its characters start at 82.
const uint8_t* FindMatchingFileName(FileRecordSet& set, const uint8_t* entry, uint32_t entryLength) {
    if (entryLength < 82) return nullptr;
    uint32_t nameChars = entry[80];
    if (82u + 2u * nameChars > entryLength) return nullptr;
    if (BuildAttributeIndex(set) != nsOk) return nullptr;
    for (uint32_t i = 0; i < set.AttributeCount; ++i) {
        const uint8_t* a = set.Attributes[i];
        if (!FileNameValueOk(a)) continue;
        const uint8_t* v = AttrValue(a);
        // Parent, namespace, length and characters must agree. Times and sizes are left out of the
        // comparison, as the copy in the index may lag behind the record.
        if (LoadLe64(v) == LoadLe64(entry + 16) && v[65] == entry[81] && v[64] == entry[80] &&
            memcmp(v + 66, entry + 82, 2 * nameChars) == 0)
            return v;
    }
    return nullptr;
}

// Joins the runs of all pieces of an attribute into one list, which the caller frees. Null with
// nsOk means an attribute without clusters; null with another status is a failure.
ExtentList* GetAttributeExtents(FileRecordSet& set, const AttributeKey& key, uint32_t clusterBytes, int& status,
                                uint64_t volumeClusters) {
    status = nsOk;
    if (clusterBytes == 0) { status = nsInvalid; return nullptr; }
    int st = BuildAttributeIndex(set);
    if (st != nsOk) { status = st; return nullptr; }
    uint8_t* piece = FindPiece(set, key, 0);
    if (!piece) { status = nsInvalid; return nullptr; }
    uint64_t allocated = AttrAllocatedSize(piece);
    bool emptyPiece = (AttrHighestVcn(piece) & kNtfsVcnMask) == kNtfsVcnMask;
    if (allocated == 0 && emptyPiece) return nullptr;
    // A size without clusters, clusters without a size, or a partial cluster contradict each
    // other, so the header is refused.
    if (allocated == 0 || emptyPiece || allocated % clusterBytes != 0) { status = nsInvalid; return nullptr; }
    uint64_t clusters = allocated / clusterBytes;
    ExtentList* all = nullptr;
    uint64_t have = 0;
    // Each piece is used once; more pieces than attributes would mean a loop.
    for (uint32_t guard = 0; guard <= set.AttributeCount; ++guard) {
        ExtentList* part = DecodeRuns(piece, st, volumeClusters);
        if (!part) { FreeExtentList(all); status = st; return nullptr; }
        // NewExtentList gets its run count up front, so each further piece means a new list
        // holding the old runs followed by the new ones.
        ExtentList* joined = NewExtentList((all ? all->RunCount : 0) + part->RunCount);
        if (!joined) { FreeExtentList(part); FreeExtentList(all); status = nsNoMemory; return nullptr; }
        uint32_t k = 0;
        if (all)
            for (uint32_t i = 0; i < all->RunCount; ++i) joined->Runs()[k++] = all->Runs()[i];
        for (uint32_t i = 0; i < part->RunCount; ++i) joined->Runs()[k++] = part->Runs()[i];
        joined->ClusterCount = (all ? all->ClusterCount : 0) + part->ClusterCount;
        FreeExtentList(all);
        FreeExtentList(part);
        all = joined;
        have = all->ClusterCount;
        if (have >= clusters) break;
        // With 10 clusters in total and a first piece for VCN 0 to 5, the next piece must start at
        // VCN 6. A gap ends the search with nsInvalid.
        uint64_t next = (AttrHighestVcn(piece) & kNtfsVcnMask) + 1;
        piece = FindPiece(set, key, next);
        if (!piece || (AttrHighestVcn(piece) & kNtfsVcnMask) == kNtfsVcnMask) {
            FreeExtentList(all);
            status = nsInvalid;
            return nullptr;
        }
    }
    // The pieces may also run past the allocated size, or the guard may have ended the loop, so
    // the total must match exactly.
    if (have != clusters) { FreeExtentList(all); status = nsInvalid; return nullptr; }
    all->ByteSize = AttrDataSize(FindPiece(set, key, 0));
    return all;
}

// Reads a whole non-resident attribute into a buffer the caller frees. The buffer spans the
// allocated size, while size reports the data size. Null with nsOk means that no first piece was
// found or that it has no clusters.
uint8_t* ReadAttributeData(clDriveReplikonProcess* process, FileRecordSet& set, const AttributeKey& key,
                           uint64_t& size, int& status) {
    size = 0;
    status = nsOk;
    uint8_t* first = FindPiece(set, key, 0);
    if (!first) return nullptr;
    uint64_t allocated = AttrAllocatedSize(first);
    uint64_t dataSize = AttrDataSize(first);
    const FsLayout& layout = process->Source->Layout;
    // No attribute is larger than its volume.
    if (layout.BytesPerSector == 0 || allocated < dataSize || allocated / layout.BytesPerSector > layout.TotalSectors ||
        allocated / layout.BytesPerSector > 0xFFFFFFFFull || allocated > SIZE_MAX / 2) {
        status = nsInvalid;
        return nullptr;
    }
    ExtentList* extents = GetAttributeExtents(set, key, layout.ClusterBytes, status, NtfsVolumeClusters(layout));
    if (!extents) return nullptr;
    if (layout.BytesPerSector == 0 || allocated % layout.BytesPerSector != 0) {
        FreeExtentList(extents);
        status = nsInvalid;
        return nullptr;
    }
    // The allocated size is not 0 here, since GetAttributeExtents has already answered null for an
    // attribute without clusters.
    uint8_t* data = static_cast<uint8_t*>(calloc(1, size_t(allocated)));
    if (!data) { FreeExtentList(extents); status = nsNoMemory; return nullptr; }
    bool ok = ReadMetadataExtents(process, extents, data, 0, uint32_t(allocated / layout.BytesPerSector));
    FreeExtentList(extents);
    if (!ok) { free(data); status = nsReadFailed; return nullptr; }
    size = dataSize;
    return data;
}
