// NTFS directory walk and index rebuild: the directory tree is copied entry by entry; each
// index is rebuilt without the dropped entries and placed in new clusters.
#include <cstdlib>
#include <cstring>

#include "clone/ntfs_clone.h"

namespace {

constexpr uint32_t kDirectoryAttribute = 0x10000000;
constexpr uint16_t kEntrySubnode = 1;
constexpr uint16_t kEntryLast = 2;
const char16_t kI30[] = u"$I30";
const char16_t kObjIdIndex[] = u"$O";
const char16_t kObjIdName[] = u"$ObjId";

uint64_t RoundUp(uint64_t value, uint64_t unit) { return unit ? (value + unit - 1) / unit * unit : value; }

// Index buffers smaller than a cluster are numbered in 512-byte blocks.
uint64_t IndexVcn(uint64_t byteOffset, uint32_t indexBytes, uint32_t clusterBytes) {
    return indexBytes >= clusterBytes ? byteOffset / clusterBytes : byteOffset / 512;
}

bool BitSet(const uint8_t* bitmap, uint64_t bit) { return (bitmap[bit / 8] & (1u << (bit % 8))) != 0; }

}  // namespace

// ------------------------------------------------------------------ loading an index

int clNtfsDriveFoldersClone::LoadIndex(FileRecordSet& set, const char16_t* name, LoadedIndex& index) {
    FreeLoadedIndex(index);
    const FsLayout& sl = Process->Source->Layout;
    uint32_t irb = sl.IndexRecordBytes;
    index.Root = FindResident(set, MakeKey(atIndexRoot, name));
    if (!index.Root || AttrValueLength(index.Root) < 32) return nsInvalid;
    if (NtGet32(AttrValue(index.Root) + 8) != irb) return nsInvalid;

    int status = nsOk;
    uint64_t size = 0;
    uint8_t* data = ReadAttributeData(Process, set, MakeKey(atIndexAllocation, name), size, status);
    if (status != nsOk) return status;
    if (!data) return nsOk;
    index.Allocation = data;
    index.AllocationBytes = size;
    const uint8_t* first = FindPiece(set, MakeKey(atIndexAllocation, name), 0);
    index.AllocatedBytes = first ? AttrAllocatedSize(first) : size;

    const uint8_t* resident = FindResident(set, MakeKey(atBitmap, name));
    if (resident) {
        index.Bitmap = AttrValue(resident);
        index.BitmapBytes = AttrValueLength(resident);
    } else {
        uint64_t bitmapSize = 0;
        index.OwnedBitmap = ReadAttributeData(Process, set, MakeKey(atBitmap, name), bitmapSize, status);
        if (status != nsOk) return status;
        index.Bitmap = index.OwnedBitmap;
        index.BitmapBytes = bitmapSize;
    }
    uint64_t count = size / irb;
    if (!index.Bitmap || index.BitmapBytes * 8 < count) return nsInvalid;
    for (uint64_t j = 0; j < count; ++j) {
        if (!BitSet(index.Bitmap, j)) continue;
        uint8_t* buffer = data + j * irb;
        if (memcmp(buffer, "INDX", 4) != 0) return nsInvalid;
        uint32_t allocated = NtGet32(buffer + 32);
        uint32_t total = NtGet32(buffer + 28);
        if (uint64_t(allocated) + 24 != irb || allocated < total) return nsInvalid;
        if (NtGet16(buffer + 6) != irb / 512 + 1) return nsInvalid;
        if (!CheckIndexBuffer(buffer, irb)) return nsInvalid;
    }
    return nsOk;
}

// ------------------------------------------------------------------ rebuilding

int clNtfsDriveFoldersClone::WalkEntries(uint64_t directoryReference, const uint8_t* entries, uint32_t length,
                                         uint8_t* out, uint32_t room, uint32_t& written, uint32_t pathPos,
                                         EntryRule rule) {
    written = 0;
    uint32_t pos = 0;
    while (pos < length) {
        if (length - pos < 16) return crReadFailed;
        const uint8_t* entry = entries + pos;
        uint32_t entryLength = NtGet16(entry + 8);
        if (entryLength < 16 || entryLength > length - pos) return crReadFailed;
        uint32_t w = 0;
        int code = (this->*rule)(directoryReference, entry, entryLength, out + written, room - written, w, pathPos);
        if (code != crOk) return code;
        written += w;
        pos += entryLength;
        // Nothing follows the end entry of a node.
        if (NtGet16(entry + 12) & kEntryLast) break;
    }
    return crOk;
}

int clNtfsDriveFoldersClone::RebuildIndexRoot(uint64_t directoryReference, LoadedIndex& index, uint32_t pathPos,
                                              EntryRule rule, uint8_t*& newRoot) {
    newRoot = nullptr;
    const uint8_t* root = index.Root;
    uint32_t length = AttrLength(root);
    uint32_t valueOffset = NtGet16(root + 20);
    uint32_t valueLength = AttrValueLength(root);
    if (uint64_t(valueOffset) + valueLength > length || valueLength < 32) {
        Process->Trace("NTFS Index Root Data fail !", root, length);
        return crBadFileSystem;
    }
    const uint8_t* value = root + valueOffset;
    if (NtGet32(value + 8) != Process->Source->Layout.IndexRecordBytes) return crReadFailed;
    uint32_t entriesOffset = NtGet32(value + 16);
    uint32_t total = NtGet32(value + 20);
    if (entriesOffset < 16 || entriesOffset >= total || uint64_t(total) + 16 > valueLength) return crReadFailed;
    newRoot = static_cast<uint8_t*>(calloc(1, length));
    if (!newRoot) return crNoMemory;
    uint32_t head = valueOffset + 16 + entriesOffset;
    memcpy(newRoot, root, head);
    uint32_t kept = 0;
    int code = WalkEntries(directoryReference, value + 16 + entriesOffset, total - entriesOffset, newRoot + head,
                           length - head, kept, pathPos, rule);
    if (code != crOk) {
        free(newRoot);
        newRoot = nullptr;
        return code;
    }
    uint8_t* v = newRoot + valueOffset;
    NtPut32(v + 20, entriesOffset + kept);
    NtPut32(v + 24, entriesOffset + kept);
    NtPut32(newRoot + 16, entriesOffset + kept + 16);
    NtPut32(newRoot + 4, uint32_t(RoundUp(valueOffset + entriesOffset + kept + 16, 8)));
    const FsLayout& tl = Process->Target->Layout;
    NtPut32(v + 8, tl.IndexRecordBytes);
    v[12] = uint8_t(tl.IndexRecordBytes >= tl.ClusterBytes ? tl.IndexRecordBytes / tl.ClusterBytes
                                                           : tl.IndexRecordBytes / 512);
    return crOk;
}

int clNtfsDriveFoldersClone::RebuildIndexBuffers(uint64_t directoryReference, LoadedIndex& index, uint32_t pathPos,
                                                 EntryRule rule, uint8_t*& newBuffers, uint64_t& newBytes) {
    uint32_t irb = Process->Source->Layout.IndexRecordBytes;
    uint32_t tirb = Process->Target->Layout.IndexRecordBytes;
    // Sized by the allocation, so that whole clusters can be written from it.
    newBytes = RoundUp(index.AllocationBytes, irb);
    uint64_t allocated = RoundUp(index.AllocatedBytes, SourceClusterBytes());
    if (allocated > newBytes) newBytes = allocated;
    newBuffers = static_cast<uint8_t*>(calloc(1, size_t(newBytes)));
    if (!newBuffers) return crNoMemory;
    uint64_t count = index.AllocationBytes / irb;
    for (uint64_t j = 0; j < count; ++j) {
        const uint8_t* in = index.Allocation + j * irb;
        uint8_t* out = newBuffers + j * irb;
        if (!BitSet(index.Bitmap, j)) {
            memcpy(out, in, irb);
            continue;
        }
        if (NtGet64(in + 16) != IndexVcn(j * irb, irb, SourceClusterBytes())) {
            memcpy(out, in, irb);
            ApplyFixups(out, irb);
            continue;
        }
        uint32_t entriesOffset = NtGet32(in + 24);
        uint32_t total = NtGet32(in + 28);
        if (entriesOffset < 16 || entriesOffset >= total || uint64_t(total) + 24 > irb ||
            24 + entriesOffset < uint32_t(NtGet16(in + 4)) + 2u * NtGet16(in + 6))
            return crReadFailed;
        uint32_t head = 24 + entriesOffset;
        memcpy(out, in, head);
        uint32_t kept = 0;
        int code = WalkEntries(directoryReference, in + head, total - entriesOffset, out + head, irb - head, kept,
                               pathPos, rule);
        if (code != crOk) return code;
        NtPut32(out + 28, entriesOffset + kept);
        ApplyFixups(out, tirb);
    }
    return crOk;
}

int clNtfsDriveFoldersClone::PlaceIndexAllocation(uint8_t* a, uint32_t room, const uint8_t* newBuffers,
                                                  uint64_t newBytes) {
    bool hasClusters = (AttrHighestVcn(a) & kNtfsVcnMask) != kNtfsVcnMask;
    if (hasClusters && !newBuffers) {
        Process->Trace("NTFS copy Index Alloc Target Buffer NULL !", a, AttrLength(a));
        return crBadFileSystem;
    }
    if (!hasClusters && newBuffers) {
        Process->Trace("NTFS copy Index Alloc Target Buffer NOT NULL !", a, AttrLength(a));
        return crBadFileSystem;
    }
    if (!hasClusters) return crOk;
    uint32_t scb = SourceClusterBytes(), tcb = TargetClusterBytes();
    uint64_t lowest = AttrLowestVcn(a) & kNtfsVcnMask;
    uint64_t highest = AttrHighestVcn(a) & kNtfsVcnMask;
    // The VCNs must lie inside the new buffers before they are scaled: a 48-bit VCN times a large
    // cluster would wrap 64 bits.
    if (highest < lowest || scb == 0 || tcb == 0 || highest >= newBytes / scb) return crBadFileSystem;
    uint64_t n = (highest - lowest + 1) * scb / tcb;
    uint64_t newLowest = lowest * scb / tcb;
    if (n == 0 || (newLowest + n) * tcb > newBytes) return crBadFileSystem;
    uint64_t lcn = 0;
    if (!AllocateTarget(n, lcn)) return crWriteFailed;
    ExtentList* run = NewExtentList(1);
    if (!run) return crNoMemory;
    run->Runs()[0].Clusters = n;
    run->Runs()[0].Lcn = lcn;
    run->ClusterCount = n;
    bool ok = EncodeRuns(run, a, room);
    FreeExtentList(run);
    if (!ok) return crWriteFailed;
    NtPut64(a + 16, newLowest);
    NtPut64(a + 24, newLowest + n - 1);
    NtPut64(a + 40, n * tcb);
    if (!Process->WriteClusterBuffer(lcn, newBuffers + newLowest * tcb, n, Process->Step)) return crWriteFailed;
    return crOk;
}

int clNtfsDriveFoldersClone::WriteDirectoryRecords(FileRecordSet& sourceSet, FileRecordSet& targetSet,
                                                   const uint8_t* newRoot, const uint8_t* newBuffers,
                                                   uint64_t newBytes) {
    AttributeKey key = MakeKey(atIndexRoot, WritingIndexName);
    for (uint32_t r = 0; r <= sourceSet.ExtensionCount; ++r) {
        const uint8_t* source = r == 0 ? sourceSet.Base.Data : sourceSet.Extensions[r - 1].Data;
        uint8_t* target = r == 0 ? targetSet.Base.Data : targetSet.Extensions[r - 1].Data;
        MarkRecord(r == 0 ? RefRecord(sourceSet.Reference) : RefRecord(sourceSet.ExtensionRefs[r - 1]));
        uint32_t limit = NtGet32(target + 28) - 8;
        uint32_t out = FirstAttributeOffset(target);
        uint32_t offset = FirstAttributeOffset(source);
        for (;;) {
            AttrWalkResult w = CheckAttributeAt(source, offset);
            if (w == awEnd) break;
            if (w == awBroken) {
                bool zero = uint64_t(offset) + 8 <= RecordUsed(source) && NtGet32(source + offset + 4) == 0;
                Process->Trace(zero ? "NTFS Index File Record AttrLen = 0 !"
                                    : "NTFS Index File Record RealSize too small !",
                               source, NtGet32(source + 28));
                return crBadFileSystem;
            }
            const uint8_t* a = source + offset;
            const uint8_t* copyFrom = a;
            bool isRoot = !AttrNonResident(a) && AttrMatches(a, key);
            if (isRoot) copyFrom = newRoot;
            uint32_t length = AttrLength(copyFrom);
            if (uint64_t(out) + length > limit) return crWriteFailed;
            memcpy(target + out, copyFrom, length);
            uint8_t* copy = target + out;
            int code = crOk;
            if (AttrNonResident(copy)) {
                key.Type = atIndexAllocation;
                bool isAllocation = AttrMatches(copy, key);
                key.Type = atIndexRoot;
                code = isAllocation ? PlaceIndexAllocation(copy, limit - out, newBuffers, newBytes)
                                    : RelocateAttribute(copy, limit - out);
            }
            if (code != crOk) return code;
            out += AttrLength(copy);
            offset += AttrLength(a);
        }
        NtPut32(target + out, atEnd);
        NtPut32(target + out + 4, 0);
        NtPut32(target + 24, out + 8);
    }
    return crOk;
}

int clNtfsDriveFoldersClone::RebuildAndWrite(FileRecordSet& sourceSet, FileRecordSet& targetSet, LoadedIndex& index,
                                             uint32_t pathPos, EntryRule rule) {
    uint8_t* newRoot = nullptr;
    uint8_t* newBuffers = nullptr;
    uint64_t newBytes = 0;
    const char16_t* name = nullptr;
    uint8_t nameChars = AttrNameLength(index.Root);
    char16_t nameBuffer[33] = {};
    for (uint32_t i = 0; i < nameChars && i < 32; ++i) nameBuffer[i] = char16_t(NtGet16(AttrName(index.Root) + 2 * i));
    if (nameChars) name = nameBuffer;

    int code = RebuildIndexRoot(sourceSet.Reference, index, pathPos, rule, newRoot);
    if (code == crOk && index.Allocation) {
        if (!StepRead(Process->Step, int64_t(index.AllocationBytes))) code = crCancelled;
        if (code == crOk)
            code = RebuildIndexBuffers(sourceSet.Reference, index, pathPos, rule, newBuffers, newBytes);
    }
    if (code == crOk) {
        WritingIndexName = name;
        code = WriteDirectoryRecords(sourceSet, targetSet, newRoot, newBuffers, newBytes);
        WritingIndexName = nullptr;
    }
    free(newRoot);
    free(newBuffers);
    return code;
}

int clNtfsDriveFoldersClone::CopyDirectory(FileRecordSet& sourceSet, FileRecordSet& targetSet, uint32_t pathPos) {
    if (Ancestors.size() >= kMaxDepth) return crReadFailed;
    LoadedIndex index;
    int status = LoadIndex(sourceSet, kI30, index);
    if (status != nsOk) {
        FreeLoadedIndex(index);
        return NtfsToResult(status);
    }
    Ancestors.push_back(RefRecord(sourceSet.Reference));
    int code = RebuildAndWrite(sourceSet, targetSet, index, pathPos, &clNtfsDriveFoldersClone::FilterIndexEntry);
    Ancestors.pop_back();
    FreeLoadedIndex(index);
    return code;
}

// ------------------------------------------------------------------ entry rules

int clNtfsDriveFoldersClone::FilterIndexEntry(uint64_t directoryReference, const uint8_t* entry, uint32_t entryLength,
                                              uint8_t* out, uint32_t room, uint32_t& written, uint32_t pathPos) {
    written = 0;
    if (entryLength > room) return crReadFailed;
    if (entryLength <= 82) {
        memcpy(out, entry, entryLength);
        written = entryLength;
        return crOk;
    }
    uint32_t keyLength = NtGet16(entry + 10);
    uint32_t nameChars = entry[80];
    if (keyLength < 66 + 2 * nameChars || 16 + keyLength > entryLength) return crReadFailed;
    bool subnode = (NtGet16(entry + 12) & kEntrySubnode) != 0;
    uint64_t reference = NtGet64(entry);
    uint64_t record = RefRecord(reference);
    auto keep = [&]() {
        memcpy(out, entry, entryLength);
        written = entryLength;
        return crOk;
    };
    // A dropped entry of an inner node would take its subtree with it.
    if (NtGet64(entry + 16) != directoryReference) return subnode ? crBadFileSystem : crOk;
    if (record == RefRecord(directoryReference) || IsMarked(record)) return keep();
    uint32_t attributes = NtGet32(entry + 72);
    bool directory = (attributes & kDirectoryAttribute) != 0;
    if (!directory && RefRecord(NtGet64(entry + 16)) == 11 && nameChars == 6) {
        bool match = true;
        for (uint32_t i = 0; i < 6 && match; ++i) match = NtGet16(entry + 82 + 2 * i) == uint16_t(kObjIdName[i]);
        if (match) {
            Plan.ObjIdReference = reference;
            MarkRecord(record);
            return keep();
        }
    }
    // An entry that leads back to a directory being walked is a loop.
    for (uint64_t ancestor : Ancestors)
        if (ancestor == record) return crReadFailed;

    FileRecordSet source;
    int status = LoadFileRecordSet(Process, record, RefSequence(reference), source);
    if (status == nsOk && (source.Reference != reference || !FindMatchingFileName(source, entry, entryLength)))
        status = nsNotFound;
    if (status != nsOk) {
        FreeRecordSet(source);
        if (status == nsNotFound) return subnode ? crBadFileSystem : crOk;
        return NtfsToResult(status);
    }
    const uint8_t* name = FindFileName(source, directoryReference);
    uint32_t end = name ? PutPathName(pathPos, name + 66, name[64], directory)
                        : PutPathName(pathPos, entry + 82, nameChars, directory);
    // Excluded entries are left out; one that carries a subtree pointer is copied instead.
    if (!Process->ShouldCopy(Process->Source->PathBuffer) && !subnode) {
        FreeRecordSet(source);
        return crOk;
    }
    FileRecordSet target;
    int code = CreateTargetRecordSet(source, target);
    if (code == crOk) {
        if (directory) code = CopyDirectory(source, target, end);
        else code = CopyRecordSet(source, target, &clNtfsDriveFoldersClone::RelocateAttribute);
    }
    if (code == crOk) {
        FixPieceSizes(target, TargetClusterBytes());
        memcpy(out, entry, entryLength);
        NtPut64(out, target.Reference);
        NtPut64(out + 56, RoundUp(NtGet64(entry + 64), TargetClusterBytes()));
        written = entryLength;
    }
    FreeRecordSet(target);
    FreeRecordSet(source);
    return code;
}

int clNtfsDriveFoldersClone::FilterObjIdEntry(uint64_t, const uint8_t* entry, uint32_t entryLength, uint8_t* out,
                                              uint32_t room, uint32_t& written, uint32_t) {
    written = 0;
    if (entryLength > room) return crReadFailed;
    bool subnode = (NtGet16(entry + 12) & kEntrySubnode) != 0;
    if (entryLength < 40 || subnode || IsMarked(RefRecord(NtGet64(entry + 32)))) {
        memcpy(out, entry, entryLength);
        written = entryLength;
    }
    return crOk;
}

int clNtfsDriveFoldersClone::CopyObjIdIndex() {
    if (Plan.ObjIdReference == kNtfsNone) return crOk;
    FileRecordSet source, target;
    LoadedIndex index;
    int status = LoadFileRecordSet(Process, RefRecord(Plan.ObjIdReference), RefSequence(Plan.ObjIdReference), source);
    if (status == nsOk) status = LoadIndex(source, kObjIdIndex, index);
    int code = NtfsToResult(status);
    if (code == crOk) code = CreateTargetRecordSet(source, target);
    if (code == crOk) code = RebuildAndWrite(source, target, index, 0, &clNtfsDriveFoldersClone::FilterObjIdEntry);
    FreeLoadedIndex(index);
    FreeRecordSet(target);
    FreeRecordSet(source);
    return code;
}

void clNtfsDriveFoldersClone::FixPieceSizes(FileRecordSet& set, uint32_t clusterBytes) {
    set.IndexBuilt = false;
    free(set.Attributes);
    set.Attributes = nullptr;
    set.AttributeCount = 0;
    if (BuildAttributeIndex(set) != nsOk) return;
    std::vector<bool> done(set.AttributeCount, false);
    for (uint32_t i = 0; i < set.AttributeCount; ++i) {
        uint8_t* first = set.Attributes[i];
        if (done[i] || !AttrNonResident(first) || AttrNameLength(first) > 32 || (AttrLowestVcn(first) & kNtfsVcnMask) != 0)
            continue;
        done[i] = true;
        uint8_t* last = first;
        for (;;) {
            uint64_t next = (AttrHighestVcn(last) & kNtfsVcnMask) + 1;
            if ((AttrHighestVcn(last) & kNtfsVcnMask) == kNtfsVcnMask) break;
            uint32_t k = set.AttributeCount;
            for (uint32_t j = 0; j < set.AttributeCount; ++j) {
                uint8_t* b = set.Attributes[j];
                if (!done[j] && AttrNonResident(b) && AttrType(b) == AttrType(first) &&
                    AttrNameLength(b) == AttrNameLength(first) &&
                    memcmp(AttrName(b), AttrName(first), 2u * AttrNameLength(first)) == 0 &&
                    (AttrLowestVcn(b) & kNtfsVcnMask) == next) {
                    k = j;
                    break;
                }
            }
            if (k == set.AttributeCount) break;
            done[k] = true;
            last = set.Attributes[k];
            memset(last + 40, 0, 24);
        }
        if (last != first) {
            uint64_t allocated = ((AttrHighestVcn(last) & kNtfsVcnMask) + 1) * clusterBytes;
            NtPut64(first + 40, allocated);
            if (AttrDataSize(first) > allocated) NtPut64(first + 48, allocated);
        }
    }
}
