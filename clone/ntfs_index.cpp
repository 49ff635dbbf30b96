// NTFS directory walk and index rebuild: the directory tree is copied entry by entry; each
// index is rebuilt without the dropped entries and placed in new clusters.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clone/ntfs_clone.h"
#include "platform/base/bytes.h"
#include "winsupport/text.h"

namespace {

// Directories are copied depth first. CopyDirectory loads one index, repairs it or promotes
// entries in it, and RebuildAndWrite then passes the entries through a rule into a new root and
// new buffers. For file names the rule is FilterIndexEntry, which copies the file or subdirectory
// behind an entry before keeping that entry, so the recursion runs through the rule itself. The
// walk shares the record marks, the Ancestors stack, the path buffer and Plan.ObjIdReference.
// CopyObjIdIndex has to run after the walk, because it needs that reference and keeps leaf entries
// by the marks the walk has set.
constexpr uint32_t kDirectoryAttribute = 0x10000000;
// Flag bits of the 16-bit word at offset 12 of an index entry. An entry with the subnode bit
// carries the VCN of its child node in its last 8 bytes.
constexpr uint16_t kEntrySubnode = 1;
constexpr uint16_t kEntryLast = 2;
const char16_t kI30[] = u"$I30";
const char16_t kObjIdIndex[] = u"$O";
const char16_t kObjIdName[] = u"$ObjId";

// Checks a source index buffer in use and removes its fixups.
bool CheckSourceBuffer(uint8_t* buffer, uint32_t irb) {
    // Both sizes count from the node header at byte 24, so a 4096-byte buffer must state 4072
    // allocated bytes. It must also have 4096 / 512 + 1 = 9 fixup words. CheckIndexBuffer comes
    // last in the chain, so it only runs on a buffer whose header already fits.
    const uint32_t allocatedSize = LoadLe32(buffer + 32);
    const uint32_t nodeTotal = LoadLe32(buffer + 28);
    return memcmp(buffer, "INDX", 4) == 0 && uint64_t(allocatedSize) + 24 == irb && allocatedSize >= nodeTotal &&
           LoadLe16(buffer + 6) == irb / 512 + 1 && CheckIndexBuffer(buffer, irb);
}

}  // namespace

// ------------------------------------------------------------------ loading an index

int clNtfsDriveFoldersClone::LoadIndex(FileRecordSet& set, const char16_t* name, LoadedIndex& index) {
    // The loaded index points into the record set: Root, and Bitmap when that attribute is
    // resident. The set must therefore outlive the index. A failing return can leave the index
    // partly filled, and the caller frees it in that case too.
    FreeLoadedIndex(index);
    const FsLayout& sl = Process->Source->Layout;
    uint32_t irb = sl.IndexRecordBytes;
    index.Root = FindResident(set, MakeKey(atIndexRoot, name));
    // 32 bytes are the 16-byte index root header plus the 16-byte node header, the least the later
    // reads of the root rely on.
    if (!index.Root || AttrValueLength(index.Root) < 32) return nsInvalid;
    if (LoadLe32(AttrValue(index.Root) + 8) != irb) return nsInvalid;

    int status = nsOk;
    const AttributeKey key = MakeKey(atIndexAllocation, name);
    const uint8_t* first = FindPiece(set, key, 0);
    // AllocationExtents stays null here, and that is what later makes promotion and the buffer
    // rebuild skip this index.
    if (!first) return nsOk;  // a small index
    uint64_t allocated = AttrAllocatedSize(first);
    uint64_t size = AttrDataSize(first);
    if (allocated < size || sl.BytesPerSector == 0 || allocated % sl.BytesPerSector != 0) return nsInvalid;
    ExtentList* extents = GetAttributeExtents(set, key, sl.ClusterBytes, status);
    if (status != nsOk) return status;
    if (!extents) return nsOk;
    index.AllocationExtents = extents;
    index.AllocationBytes = size;
    index.AllocatedBytes = allocated;

    const uint8_t* resident = FindResident(set, MakeKey(atBitmap, name));
    // A resident bitmap is used in place inside the record; one with clusters of its own is read
    // into memory that the index owns.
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
    // One bit is needed per buffer. With 40960 bytes of 4096-byte buffers there are 10, so a
    // one-byte bitmap (8 bits) is refused. The loops over buffer numbers below this count rely on
    // the check and test bits without a bound of their own.
    if (!index.Bitmap || index.BitmapBytes * 8 < count) return nsInvalid;
    // The buffers in use are checked as they are read (RebuildIndexBuffers).
    return nsOk;
}

// ------------------------------------------------------------------ rebuilding

int clNtfsDriveFoldersClone::WalkEntries(uint64_t directoryReference, const uint8_t* entries, uint32_t length,
                                         uint8_t* out, uint32_t room, uint32_t& written, uint32_t pathPos,
                                         EntryRule rule) {
    // Packs the kept entries of one node at out without gaps. The rule is given the room still
    // left and reports in w how many bytes it wrote; zero means the entry is dropped. The first
    // code other than crOk stops the walk and is passed up.
    written = 0;
    uint32_t pos = 0;
    while (pos < length) {
        if (length - pos < 16) return crReadFailed;
        const uint8_t* entry = entries + pos;
        uint32_t entryLength = LoadLe16(entry + 8);
        // A length below the 16-byte entry header is refused, which also keeps a zero length from
        // looping forever on the same entry.
        if (entryLength < 16 || entryLength > length - pos) return crReadFailed;
        uint32_t w = 0;
        int code = (this->*rule)(directoryReference, entry, entryLength, out + written, room - written, w, pathPos);
        if (code != crOk) return code;
        written += w;
        pos += entryLength;
        // Nothing follows the end entry of a node.
        if (LoadLe16(entry + 12) & kEntryLast) break;
    }
    return crOk;
}

// Builds a filtered copy of the resident root attribute in newRoot, which the caller frees; on
// failure newRoot is null. The buffer has the source attribute's length, which is enough because
// the entry rules here write an entry at its own length or not at all.
int clNtfsDriveFoldersClone::RebuildIndexRoot(uint64_t directoryReference, LoadedIndex& index, uint32_t pathPos,
                                              EntryRule rule, uint8_t*& newRoot) {
    newRoot = nullptr;
    const uint8_t* root = index.Root;
    uint32_t length = AttrLength(root);
    uint32_t valueOffset = LoadLe16(root + 20);
    uint32_t valueLength = AttrValueLength(root);
    if (uint64_t(valueOffset) + valueLength > length || valueLength < 32) {
        Process->Trace("NTFS Index Root Data fail !", root, length);
        return crBadFileSystem;
    }
    const uint8_t* value = root + valueOffset;
    if (LoadLe32(value + 8) != Process->Source->Layout.IndexRecordBytes) return crReadFailed;
    uint32_t entriesOffset = LoadLe32(value + 16);
    uint32_t total = LoadLe32(value + 20);
    // Offsets and totals in a node header count from the header itself, which lies 16 bytes into
    // the value. That is why 16 is added before comparing with the value length.
    if (entriesOffset < 16 || entriesOffset >= total || uint64_t(total) + 16 > valueLength) return crReadFailed;
    newRoot = static_cast<uint8_t*>(calloc(1, length));
    if (!newRoot) return crNoMemory;
    // The part in front of the first entry is copied unchanged: attribute header, name, root
    // header and node header. With a value offset of 32 and an entries offset of 16 this is 64
    // bytes.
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
    // Four sizes must agree after filtering. With value offset 32, entries offset 16 and only a
    // 16-byte end entry kept, the node's total and allocated sizes become 32, the value length 48
    // and the attribute length 80. A root has no slack, so its total and allocated sizes are
    // equal.
    StoreLe32(v + 20, entriesOffset + kept);
    StoreLe32(v + 24, entriesOffset + kept);
    StoreLe32(newRoot + 16, entriesOffset + kept + 16);
    StoreLe32(newRoot + 4, uint32_t(RoundUp(valueOffset + entriesOffset + kept + 16, 8)));
    const FsLayout& tl = Process->Target->Layout;
    StoreLe32(v + 8, tl.IndexRecordBytes);
    // The size of an index buffer in VCN units, by the same rule as IndexBufferVcn: clusters when
    // a buffer fills at least one, 512-byte blocks otherwise. A 4096-byte buffer gives 1 with
    // 4096-byte clusters and 8 with 8192-byte clusters.
    v[12] = uint8_t(tl.IndexRecordBytes >= tl.ClusterBytes ? tl.IndexRecordBytes / tl.ClusterBytes
                                                           : tl.IndexRecordBytes / 512);
    return crOk;
}

int clNtfsDriveFoldersClone::RebuildIndexBuffers(uint64_t directoryReference, LoadedIndex& index, uint32_t pathPos,
                                                 EntryRule rule) {
    const uint32_t irb = Process->Source->Layout.IndexRecordBytes;
    const uint32_t tirb = Process->Target->Layout.IndexRecordBytes;
    const uint32_t bps = Process->Source->Layout.BytesPerSector;
    const uint32_t cb = TargetClusterBytes();
    // Buffers keep their position and the VCN in their header, and child pointers are copied as
    // they are. This only holds when source and target clusters have the same size.
    if (SourceClusterBytes() != cb || irb % bps != 0) return crBadFileSystem;
    // The rebuilt allocation takes as many clusters as the source's, as one block.
    const uint64_t clusters = index.AllocationExtents->ClusterCount;
    if (clusters == 0) return crBadFileSystem;
    if (!AllocateTarget(clusters, index.PlacedLcn)) return crWriteFailed;
    index.Placed = true;
    index.PlacedClusters = clusters;

    // Pieces of whole clusters and whole buffers; smaller ones deep in the tree, where each
    // directory level holds its own.
    const uint64_t unit = irb > cb ? irb : cb;
    // Both buffers stay allocated while WalkEntries recurses into subdirectories, so the piece
    // size sets the memory used per level. With 4096-byte units a level takes two pieces of 65536
    // bytes, and from 32 open directories on only two of 4096.
    const uint64_t chunk = Ancestors.size() < 32 && unit < 65536 ? 65536 / unit * unit : unit;
    uint8_t* in = static_cast<uint8_t*>(malloc(size_t(chunk)));
    uint8_t* out = static_cast<uint8_t*>(malloc(size_t(chunk)));
    if (!in || !out) {
        free(in);
        free(out);
        return crNoMemory;
    }
    const uint64_t count = index.AllocationBytes / irb;
    const uint64_t totalBytes = clusters * cb;
    int code = crOk;
    for (uint64_t off = 0; code == crOk && off < totalBytes; off += chunk) {
        const uint64_t bytes = totalBytes - off < chunk ? totalBytes - off : chunk;
        // Clearing the piece leaves zeros behind the kept entries of a filtered buffer and in
        // clusters past the last whole buffer.
        memset(out, 0, size_t(bytes));
        // Reading stops at the last whole buffer, although the allocation may go on. With three
        // 4096-byte clusters and a data size of 8192, two buffers are read and the third cluster
        // is written as zeros.
        const uint64_t end = off + bytes < count * irb ? off + bytes : count * irb;
        if (end > off && !ReadMetadataExtents(Process, index.AllocationExtents, in, off / bps, uint32_t((end - off) / bps))) {
            code = crReadFailed;
            break;
        }
        for (uint64_t at = off; code == crOk && at + irb <= end; at += irb) {
            const uint64_t j = at / irb;
            uint8_t* src = in + (at - off);
            uint8_t* dst = out + (at - off);
            // A free buffer is copied exactly as read. Its fixups were never removed, so none are
            // applied here.
            if (!TestBit(index.Bitmap, j)) {
                memcpy(dst, src, irb);
                continue;
            }
            // A buffer changed before the rebuild is taken from its kept copy.
            auto patched = index.Patched.find(j);
            if (patched != index.Patched.end()) {
                src = patched->second.data();
            } else if (!CheckSourceBuffer(src, irb)) {
                code = crBadFileSystem;
                break;
            }
            // A buffer whose header names another VCN than its position is not filtered. Its
            // fixups were taken off by the check above, or are missing from the kept copy, so they
            // must be put back before it is written.
            if (LoadLe64(src + 16) != IndexBufferVcn(j * irb, irb, SourceClusterBytes())) {
                memcpy(dst, src, irb);
                ApplyFixups(dst, irb);
                continue;
            }
            uint32_t entriesOffset = LoadLe32(src + 24);
            uint32_t total = LoadLe32(src + 28);
            // The last condition keeps the entries clear of the fixup array, which ApplyFixups
            // writes later. With the array at byte 40 and 9 words it ends at 58, so an entries
            // offset of 40 (byte 64) passes and one of 32 (byte 56) does not.
            if (entriesOffset < 16 || entriesOffset >= total || uint64_t(total) + 24 > irb ||
                24 + entriesOffset < uint32_t(LoadLe16(src + 4)) + 2u * LoadLe16(src + 6)) {
                code = crReadFailed;
                break;
            }
            uint32_t head = 24 + entriesOffset;
            memcpy(dst, src, head);
            uint32_t kept = 0;
            // For a directory index this call copies the files and whole subtrees behind the
            // entries. They are therefore stored before the buffer that lists them is written.
            code = WalkEntries(directoryReference, src + head, total - entriesOffset, dst + head, irb - head, kept,
                               pathPos, rule);
            if (code != crOk) break;
            // Only the used size changes. The allocated size in the header stays, since the buffer
            // keeps its full length however few entries are left.
            StoreLe32(dst + 28, entriesOffset + kept);
            ApplyFixups(dst, tirb);
        }
        if (code == crOk && !Process->WriteClusterBuffer(index.PlacedLcn + off / cb, out, bytes / cb, Process->Step))
            code = crWriteFailed;
    }
    free(in);
    free(out);
    return code;
}

// Points one piece of the copied index allocation attribute, already in the target record, at its
// share of the block RebuildIndexBuffers filled. The attribute's state and index.Placed must
// agree; an attribute without clusters is left as it is.
int clNtfsDriveFoldersClone::PlaceIndexAllocation(uint8_t* a, uint32_t room, const LoadedIndex& index) {
    // A highest VCN with all 48 bits set is -1, the mark of an attribute that has no clusters.
    bool hasClusters = (AttrHighestVcn(a) & kNtfsVcnMask) != kNtfsVcnMask;
    if (hasClusters && !index.Placed) {
        Process->Trace("NTFS copy Index Alloc Target Buffer NULL !", a, AttrLength(a));
        return crBadFileSystem;
    }
    if (!hasClusters && index.Placed) {
        Process->Trace("NTFS copy Index Alloc Target Buffer NOT NULL !", a, AttrLength(a));
        return crBadFileSystem;
    }
    if (!hasClusters) return crOk;
    uint32_t scb = SourceClusterBytes(), tcb = TargetClusterBytes();
    uint64_t lowest = AttrLowestVcn(a) & kNtfsVcnMask;
    uint64_t highest = AttrHighestVcn(a) & kNtfsVcnMask;
    // The VCNs are bounded before they are scaled: a 48-bit VCN times a large cluster would wrap
    // 64 bits; the placed block bounds the result below.
    if (highest < lowest || scb == 0 || tcb == 0 || highest >= UINT64_MAX / scb) return crBadFileSystem;
    // With equal cluster sizes the VCNs stay the same: a piece covering VCN 4 to 7 gives n = 4 and
    // newLowest = 4, and starts 4 clusters into the placed block. An allocation split over several
    // records thus still maps onto one continuous block.
    uint64_t n = (highest - lowest + 1) * scb / tcb;
    uint64_t newLowest = lowest * scb / tcb;
    if (n == 0 || newLowest + n > index.PlacedClusters) return crBadFileSystem;
    // The piece's clusters in the block the rebuilt buffers were written to.
    uint64_t lcn = index.PlacedLcn + newLowest;
    ExtentList* run = NewExtentList(1);
    if (!run) return crNoMemory;
    run->Runs()[0].Clusters = n;
    run->Runs()[0].Lcn = lcn;
    run->ClusterCount = n;
    bool ok = EncodeRuns(run, a, room);
    FreeExtentList(run);
    if (!ok) return crWriteFailed;
    StoreLe64(a + 16, newLowest);
    StoreLe64(a + 24, newLowest + n - 1);
    // This counts the clusters of this piece alone. For an attribute in several pieces
    // FixPieceSizes later puts the sum into the first piece and clears the field in the others.
    StoreLe64(a + 40, n * tcb);
    return crOk;
}

// Fills the target records attribute by attribute, in the source's order, swapping in the new root
// and the new cluster runs. The target set must already have as many extension records as the
// source, and the index must be placed, since its clusters are written into the attributes here.
int clNtfsDriveFoldersClone::WriteDirectoryRecords(FileRecordSet& sourceSet, FileRecordSet& targetSet,
                                                   const uint8_t* newRoot, const LoadedIndex& index) {
    AttributeKey key = MakeKey(atIndexRoot, WritingIndexName);
    for (uint32_t r = 0; r <= sourceSet.ExtensionCount; ++r) {
        const uint8_t* source = r == 0 ? sourceSet.Base.Data : sourceSet.Extensions[r - 1].Data;
        uint8_t* target = r == 0 ? targetSet.Base.Data : targetSet.Extensions[r - 1].Data;
        // Base and extension records are both marked. From then on FilterIndexEntry keeps further
        // entries that name this record without copying it again, and FilterObjIdEntry keeps its
        // object id.
        MarkRecord(r == 0 ? RefRecord(sourceSet.Reference) : RefRecord(sourceSet.ExtensionRefs[r - 1]));
        // The 8 bytes held back are for the end marker and the zero word written after the last
        // attribute.
        uint32_t limit = LoadLe32(target + 28) - 8;
        uint32_t out = FirstAttributeOffset(target);
        uint32_t offset = FirstAttributeOffset(source);
        for (;;) {
            AttrWalkResult w = CheckAttributeAt(source, offset);
            if (w == awEnd) break;
            if (w == awBroken) {
                bool zero = uint64_t(offset) + 8 <= RecordUsed(source) && LoadLe32(source + offset + 4) == 0;
                Process->Trace(zero ? "NTFS Index File Record AttrLen = 0 !"
                                    : "NTFS Index File Record RealSize too small !",
                               source, LoadLe32(source + 28));
                return crBadFileSystem;
            }
            const uint8_t* a = source + offset;
            const uint8_t* copyFrom = a;
            bool isRoot = !AttrNonResident(a) && AttrMatches(a, key);
            if (isRoot) copyFrom = newRoot;
            uint32_t length = AttrLength(copyFrom);
            // This is where a root that grew by promotion has to prove that it fits its record.
            // The check uses the length of the attribute really copied, not that of the source.
            if (uint64_t(out) + length > limit) return crWriteFailed;
            memcpy(target + out, copyFrom, length);
            uint8_t* copy = target + out;
            int code = crOk;
            // One key serves three comparisons by changing its type. It has to be back at
            // atIndexRoot afterwards, because the test for the root at the next attribute uses it.
            if (AttrNonResident(copy)) {
                key.Type = atIndexAllocation;
                bool isAllocation = AttrMatches(copy, key);
                key.Type = atIndexRoot;
                key.Type = atBitmap;
                bool isBitmap = index.BitmapChanged && AttrMatches(copy, key);
                key.Type = atIndexRoot;
                code = isAllocation ? PlaceIndexAllocation(copy, limit - out, index)
                       : isBitmap   ? PlaceIndexBitmap(copy, limit - out, index)
                                    : RelocateAttribute(copy, limit - out);
            }
            if (code != crOk) return code;
            // The two offsets advance by different lengths: the target by the copy's length after
            // its runs were encoded anew, the source by the original length. The copy's length
            // must therefore be read after the relocation.
            out += AttrLength(copy);
            offset += AttrLength(a);
        }
        StoreLe32(target + out, atEnd);
        StoreLe32(target + out + 4, 0);
        StoreLe32(target + 24, out + 8);
    }
    return crOk;
}

// The order is fixed: root, then buffers, then records, since the records need the new root and
// the clusters chosen for the buffers. A failure skips the remaining steps, but newRoot is freed
// in each case.
int clNtfsDriveFoldersClone::RebuildAndWrite(FileRecordSet& sourceSet, FileRecordSet& targetSet, LoadedIndex& index,
                                             uint32_t pathPos, EntryRule rule) {
    uint8_t* newRoot = nullptr;
    const char16_t* name = nullptr;
    uint8_t nameChars = AttrNameLength(index.Root);
    char16_t nameBuffer[33] = {};
    // The name is stored in the record without a terminator. The buffer starts zeroed and takes at
    // most 32 of its 33 units, so the copy ends in a zero.
    for (uint32_t i = 0; i < nameChars && i < 32; ++i) nameBuffer[i] = char16_t(LoadLe16(AttrName(index.Root) + 2 * i));
    if (nameChars) name = nameBuffer;

    int code = RebuildIndexRoot(sourceSet.Reference, index, pathPos, rule, newRoot);
    if (code == crOk && index.AllocationExtents) {
        if (!StepRead(Process->Step, int64_t(index.AllocationBytes))) code = crCancelled;
        if (code == crOk) code = RebuildIndexBuffers(sourceSet.Reference, index, pathPos, rule);
    }
    if (code == crOk) {
        // Set only now, because the steps above recurse into subdirectories whose own
        // RebuildAndWrite sets this member and resets it to null. Set earlier, it would be gone by
        // the time this directory's records are written.
        WritingIndexName = name;
        code = WriteDirectoryRecords(sourceSet, targetSet, newRoot, index);
        WritingIndexName = nullptr;
    }
    free(newRoot);
    return code;
}

int clNtfsDriveFoldersClone::CopyDirectory(FileRecordSet& sourceSet, FileRecordSet& targetSet, uint32_t pathPos) {
    // Each level holds an index, buffers and stack frames, so the nesting is bounded. At 1024 open
    // directories the next one is refused.
    if (Ancestors.size() >= kMaxDepth) return crReadFailed;
    LoadedIndex index;
    int status = LoadIndex(sourceSet, kI30, index);
    if (status != nsOk) {
        FreeLoadedIndex(index);
        return NtfsToResult(status);
    }
    // The directory goes on the stack before promotion and rebuild, as both compare entries with
    // Ancestors to detect loops. From here on there is no early return, so the entry is popped on
    // failure as well.
    Ancestors.push_back(RefRecord(sourceSet.Reference));
    bool lost = false;
    int code = FindLostBuffers(sourceSet, index, lost);
    if (code == crOk) code = lost ? RebuildLostIndex(sourceSet, index) : PromoteOverDroppedEntries(sourceSet.Reference, index);
    if (code == crOk)
        code = RebuildAndWrite(sourceSet, targetSet, index, pathPos, &clNtfsDriveFoldersClone::FilterIndexEntry);
    Ancestors.pop_back();
    FreeLoadedIndex(index);
    return code;
}

// ------------------------------------------------------------------ inner-node entries

namespace {

constexpr uint32_t kNodeHasChildren = 1;
// Deepest index tree followed down to a leaf.
constexpr int kMaxIndexDepth = 64;

// Only meaningful for an entry with the subnode bit and at least 24 bytes. In a 24-byte end entry
// the VCN lies at offset 16, right behind the entry header.
uint64_t EntryChildVcn(const uint8_t* entry, uint32_t entryLength) { return LoadLe64(entry + entryLength - 8); }

// The entry stretch of a node: false when the header does not fit the node's bytes.
bool NodeEntries(uint8_t* header, uint32_t nodeBytes, uint8_t*& entries, uint32_t& length) {
    // Both values count from the node header, whose 16 bytes no entry may overlap. An offset of 16
    // with a total of 120 gives a stretch of 104 bytes.
    uint32_t offset = LoadLe32(header), total = LoadLe32(header + 4);
    if (offset < 16 || offset >= total || total > nodeBytes) return false;
    entries = header + offset;
    length = total - offset;
    return true;
}

// Position and length of the end entry of a node's stretch; false when the stretch is broken.
bool FindEndEntry(const uint8_t* entries, uint32_t length, uint32_t& pos, uint32_t& entryLength,
                  uint32_t& lastPos, uint32_t& lastLength) {
    // lastPos and lastLength describe the entry just before the end entry. A lastLength of zero
    // tells the caller that the node holds nothing but its end entry.
    pos = 0;
    lastPos = lastLength = 0;
    while (pos + 16 <= length) {
        entryLength = LoadLe16(entries + pos + 8);
        if (entryLength < 16 || entryLength > length - pos) return false;
        if (LoadLe16(entries + pos + 12) & kEntryLast) return true;
        lastPos = pos;
        lastLength = entryLength;
        pos += entryLength;
    }
    return false;
}

}  // namespace

// Foretells, without copying anything, whether FilterIndexEntry would drop an entry for a wrong
// parent, a record that is missing or unreadable, or a name that does not match. Entries the
// filter keeps or fails on give false. Exclusion by path is not tested, since the filter keeps an
// excluded entry that has a subtree. The conditions here and in the filter must be changed
// together.
bool clNtfsDriveFoldersClone::WouldDropEntry(uint64_t directoryReference, const uint8_t* entry, uint32_t entryLength) {
    if (entryLength <= 82) return false;
    uint32_t keyLength = LoadLe16(entry + 10);
    uint32_t nameChars = entry[80];
    // The name starts at entry byte 82: a 16-byte header plus 66 fixed bytes of the key. A name of
    // 5 characters needs a key of 66 + 10 = 76 bytes and an entry of at least 92.
    if (keyLength < 66 + 2 * nameChars || 16 + keyLength > entryLength) return false;  // the filter fails it
    if (LoadLe64(entry + 16) != directoryReference) return true;
    uint64_t reference = LoadLe64(entry);
    uint64_t record = RefRecord(reference);
    if (record == RefRecord(directoryReference) || IsMarked(record)) return false;
    for (uint64_t ancestor : Ancestors)
        if (ancestor == record) return false;  // a loop: the filter fails it
    FileRecordSet source;
    int status = LoadFileRecordSet(Process, record, RefSequence(reference), source);
    // A record that cannot be read is lost with its sectors, as in a leaf.
    bool drop = status == nsNotFound || status == nsUnreadable ||
                (status == nsOk && (source.Reference != reference || !FindMatchingFileName(source, entry, entryLength)));
    FreeRecordSet(source);
    return drop;
}

// A pointer into scratch is valid only until scratch is used for the next read, while one into
// Patched may be changed in place and is seen by the rebuild. Callers tell the two apart by
// comparing with scratch.data().
uint8_t* clNtfsDriveFoldersClone::IndexBufferAtVcn(LoadedIndex& index, uint64_t vcn, std::vector<uint8_t>& scratch,
                                                   uint64_t& number) {
    const uint32_t irb = Process->Source->Layout.IndexRecordBytes;
    const uint32_t cb = SourceClusterBytes();
    const uint32_t bps = Process->Source->Layout.BytesPerSector;
    if (!index.AllocationExtents || irb == 0 || cb == 0 || bps == 0 || irb % bps != 0) return nullptr;
    // With 4096-byte buffers and clusters, VCN 3 is byte 12288 and buffer 3. With 8192-byte
    // clusters VCNs count 512-byte blocks, so VCN 8 is byte 4096 and buffer 1. The bound on the
    // VCN comes before the multiplication so that the product cannot wrap.
    const uint64_t unit = irb >= cb ? cb : 512;
    if (vcn > index.AllocationBytes / unit) return nullptr;
    const uint64_t byte = vcn * unit;
    if (byte % irb != 0 || byte + irb > index.AllocationBytes) return nullptr;
    const uint64_t j = byte / irb;
    if (j / 8 >= index.BitmapBytes || !TestBit(index.Bitmap, j)) return nullptr;
    number = j;
    auto patched = index.Patched.find(j);
    if (patched != index.Patched.end()) return patched->second.data();
    scratch.resize(irb);
    uint8_t* buffer = scratch.data();
    if (!ReadMetadataExtents(Process, index.AllocationExtents, buffer, byte / bps, irb / bps) ||
        !CheckSourceBuffer(buffer, irb))
        return nullptr;
    if (LoadLe64(buffer + 16) != vcn) return nullptr;
    return buffer;
}

int clNtfsDriveFoldersClone::PromoteInNode(uint64_t directoryReference, LoadedIndex& index, uint8_t* header,
                                           bool isRoot) {
    const uint32_t irb = Process->Source->Layout.IndexRecordBytes;
    uint32_t pos = 0;
    // The passes are bounded at 1048576; a node that needs more ends as a broken file system after
    // the loop.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        // The node's bytes: a buffer's allocated size, or the room of the root's owned copy.
        const uint32_t nodeBytes = isRoot ? uint32_t(index.OwnedRoot + index.OwnedRootBytes - header) : irb - 24;
        uint8_t* entries;
        uint32_t length;
        // The stretch is worked out anew on each pass, since a replacement changes the node's
        // total size.
        if (!NodeEntries(header, nodeBytes, entries, length)) return crReadFailed;
        if (pos + 16 > length) return crReadFailed;
        uint8_t* entry = entries + pos;
        const uint32_t entryLength = LoadLe16(entry + 8);
        const uint16_t flags = LoadLe16(entry + 12);
        if (entryLength < 24 || entryLength > length - pos) return crReadFailed;
        if (flags & kEntryLast) return crOk;
        // An entry without a subtree can simply be left out by the filter later, so only those
        // with a child pointer need work here.
        if (!(flags & kEntrySubnode) || !WouldDropEntry(directoryReference, entry, entryLength)) {
            pos += entryLength;
            continue;
        }
        // Down the rightmost path of the entry's subtree to a leaf.
        const uint64_t childVcn = EntryChildVcn(entry, entryLength);
        std::vector<uint8_t> scratch;
        uint64_t leafNumber = 0;
        uint8_t* leaf = IndexBufferAtVcn(index, childVcn, scratch, leafNumber);
        uint8_t *leafEntries = nullptr;
        uint32_t leafLength = 0, endPos = 0, endLength = 0, lastPos = 0, lastLength = 0;
        // Following the end entry's child pointer leads to the right edge of the subtree, and a
        // node whose end entry has no child is the leaf. The depth limit stops child pointers that
        // form a circle.
        for (int depth = 0;; ++depth) {
            if (!leaf || depth > kMaxIndexDepth) return crBadFileSystem;
            if (!NodeEntries(leaf + 24, irb - 24, leafEntries, leafLength) ||
                !FindEndEntry(leafEntries, leafLength, endPos, endLength, lastPos, lastLength))
                return crReadFailed;
            const uint8_t* end = leafEntries + endPos;
            if (!(LoadLe16(end + 12) & kEntrySubnode)) break;
            if (endLength < 24) return crReadFailed;
            leaf = IndexBufferAtVcn(index, EntryChildVcn(end, endLength), scratch, leafNumber);
        }
        // An empty rightmost leaf leaves no entry to stand in: the branch cannot be kept.
        if (lastLength == 0 || (LoadLe16(leafEntries + lastPos + 12) & kEntrySubnode)) return crBadFileSystem;
        const uint32_t newLength = lastLength + 8;
        const uint32_t total = LoadLe32(header + 4);
        if (newLength > entryLength && total + (newLength - entryLength) > nodeBytes) return crBadFileSystem;
        // The leaf is changed: it is kept for the rebuild.
        if (leaf == scratch.data()) {
            // scratch dies with this pass, so the changed leaf moves into Patched. leafEntries is
            // rebased before leaf is reassigned, because its offset is measured from the old leaf
            // pointer.
            std::vector<uint8_t>& kept = index.Patched[leafNumber];
            kept = scratch;
            leafEntries = kept.data() + (leafEntries - leaf);
            leaf = kept.data();
        }
        // The predecessor takes the entry's place and its subtree pointer.
        std::vector<uint8_t> replacement(leafEntries + lastPos, leafEntries + lastPos + lastLength);
        replacement.resize(newLength);
        StoreLe16(replacement.data() + 8, uint16_t(newLength));
        StoreLe16(replacement.data() + 12, uint16_t(LoadLe16(replacement.data() + 12) | kEntrySubnode));
        StoreLe64(replacement.data() + lastLength, childVcn);
        const uint32_t tail = length - pos - entryLength;
        memmove(entry + newLength, entry + entryLength, tail);
        memcpy(entry, replacement.data(), newLength);
        const uint32_t newTotal = total - entryLength + newLength;
        StoreLe32(header + 4, newTotal);
        if (isRoot) StoreLe32(header + 8, newTotal);
        // ... and leaves its leaf.
        memmove(leafEntries + lastPos, leafEntries + lastPos + lastLength, leafLength - lastPos - lastLength);
        // The end entry has moved down into the gap, so the leaf stays well formed even when this
        // was its last real entry. Its allocated size is unchanged.
        StoreLe32(leaf + 24 + 4, LoadLe32(leaf + 24 + 4) - lastLength);
        // The stand-in is looked at again: it may have to go too.
    }
    return crBadFileSystem;
}

// The root is handled first, then the buffers that have children. A leaf may be changed from
// either, and those changes meet in index.Patched, which RebuildIndexBuffers prefers over the
// source. An index without an allocation has no subtrees and needs nothing.
int clNtfsDriveFoldersClone::PromoteOverDroppedEntries(uint64_t directoryReference, LoadedIndex& index) {
    if (!index.Root || !index.AllocationExtents) return crOk;
    const uint32_t irb = Process->Source->Layout.IndexRecordBytes;
    // The root grows inside a copy of its own; the record's room is checked when it is written.
    const uint32_t rootLength = AttrLength(index.Root);
    const uint32_t valueOffset = LoadLe16(index.Root + 20);
    if (uint64_t(valueOffset) + 32 > rootLength) return crOk;  // the rebuild reports it
    uint8_t* rootHeader = index.Root + valueOffset + 16;
    if (rootHeader[12] & kNodeHasChildren) {
        // One index buffer of spare room is added behind the attribute, so entries can grow in
        // memory beyond what the source record holds.
        index.OwnedRootBytes = rootLength + irb;
        index.OwnedRoot = static_cast<uint8_t*>(calloc(1, index.OwnedRootBytes));
        if (!index.OwnedRoot) return crNoMemory;
        memcpy(index.OwnedRoot, index.Root, rootLength);
        const uint32_t before = LoadLe32(index.OwnedRoot + valueOffset + 16 + 4);
        int code = PromoteInNode(directoryReference, index, index.OwnedRoot + valueOffset + 16, true);
        if (code != crOk) return code;
        const uint32_t total = LoadLe32(index.OwnedRoot + valueOffset + 16 + 4);
        if (total != before) {
            // PromoteInNode only updates the node header, so the value length and the padded
            // attribute length are brought in line here. RebuildIndexRoot checks them and sizes
            // the new root by the attribute length.
            StoreLe32(index.OwnedRoot + 16, total + 16);  // value length
            StoreLe32(index.OwnedRoot + 4, uint32_t(RoundUp(valueOffset + 16 + total, 8)));
        }
        // From here on the root is read from the copy, with its promoted entries. The record in
        // the source set stays as it was.
        index.Root = index.OwnedRoot;
    }
    // The inner nodes of the allocation, read a piece at a time; those changed are kept.
    const uint32_t bps = Process->Source->Layout.BytesPerSector;
    if (bps == 0 || irb % bps != 0) return crBadFileSystem;
    const uint64_t count = index.AllocationBytes / irb;
    const uint64_t chunk = irb < 65536 ? 65536 / irb * irb : irb;
    std::vector<uint8_t> in(static_cast<size_t>(chunk)), before;
    for (uint64_t off = 0; off < count * irb; off += chunk) {
        const uint64_t bytes = count * irb - off < chunk ? count * irb - off : chunk;
        if (!ReadMetadataExtents(Process, index.AllocationExtents, in.data(), off / bps, uint32_t(bytes / bps)))
            return crReadFailed;
        for (uint64_t at = off; at < off + bytes; at += irb) {
            const uint64_t j = at / irb;
            if (!TestBit(index.Bitmap, j)) continue;
            uint8_t* buffer = in.data() + (at - off);
            // Looked up anew for each buffer: an earlier promotion may have changed this one after
            // its piece was read, and the bytes in the piece would then be out of date.
            auto patched = index.Patched.find(j);
            if (patched != index.Patched.end()) buffer = patched->second.data();
            else if (!CheckSourceBuffer(buffer, irb)) return crBadFileSystem;
            if (LoadLe64(buffer + 16) != IndexBufferVcn(j * irb, irb, SourceClusterBytes())) continue;
            if (!(buffer[24 + 12] & kNodeHasChildren)) continue;
            // PromoteInNode does not report whether it changed the node, so the bytes before and
            // after are compared. Unchanged buffers are not kept, which limits the memory to the
            // changed ones. A buffer that was already patched was edited in its kept copy.
            before.assign(buffer, buffer + irb);
            int code = PromoteInNode(directoryReference, index, buffer + 24, false);
            if (code != crOk) return code;
            if (patched == index.Patched.end() && memcmp(before.data(), buffer, irb) != 0)
                index.Patched[j].assign(buffer, buffer + irb);
        }
    }
    return crOk;
}

// ------------------------------------------------------------------ entry rules

int clNtfsDriveFoldersClone::FilterIndexEntry(uint64_t directoryReference, const uint8_t* entry, uint32_t entryLength,
                                              uint8_t* out, uint32_t room, uint32_t& written, uint32_t pathPos) {
    // Decides on one directory entry and copies what it names. Leaving written at zero with crOk
    // drops the entry; another result ends the whole walk. An entry is written only once the
    // records behind it are stored, so the new index does not list a file whose copy failed.
    written = 0;
    if (entryLength > room) return crReadFailed;
    // Too short to hold a name, as the end entry is. It is copied whole, together with a child
    // pointer if it has one.
    if (entryLength <= 82) {
        memcpy(out, entry, entryLength);
        written = entryLength;
        return crOk;
    }
    uint32_t keyLength = LoadLe16(entry + 10);
    uint32_t nameChars = entry[80];
    if (keyLength < 66 + 2 * nameChars || 16 + keyLength > entryLength) return crReadFailed;
    bool subnode = (LoadLe16(entry + 12) & kEntrySubnode) != 0;
    uint64_t reference = LoadLe64(entry);
    uint64_t record = RefRecord(reference);
    auto keep = [&]() {
        memcpy(out, entry, entryLength);
        written = entryLength;
        return crOk;
    };
    // A dropped entry of an inner node would take its subtree with it.
    if (LoadLe64(entry + 16) != directoryReference) return subnode ? crBadFileSystem : crOk;
    // A directory's entry for itself, or for a record already marked, is kept as it stands. This
    // keeps a record reached through a second name from being copied twice.
    if (record == RefRecord(directoryReference) || IsMarked(record)) return keep();
    uint32_t attributes = LoadLe32(entry + 72);
    bool directory = (attributes & kDirectoryAttribute) != 0;
    // The $ObjId entry is kept and its record marked, but nothing is copied yet. Which object ids
    // stay depends on the records marked by the whole walk, so the reference is left in the plan
    // for CopyObjIdIndex.
    if (!directory && RefRecord(LoadLe64(entry + 16)) == 11 && nameChars == 6) {
        bool match = true;
        for (uint32_t i = 0; i < 6 && match; ++i) match = LoadLe16(entry + 82 + 2 * i) == uint16_t(kObjIdName[i]);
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
    // The full reference is compared, sequence number included, along with the name. An entry left
    // from an earlier use of the record is treated like one whose record is missing.
    if (status == nsOk && (source.Reference != reference || !FindMatchingFileName(source, entry, entryLength)))
        status = nsNotFound;
    if (status != nsOk) {
        FreeRecordSet(source);
        // A file whose record cannot be read is lost with its sectors (the disk is reported).
        if (status == nsNotFound || status == nsUnreadable) return subnode ? NtfsToResult(status) : crOk;
        return NtfsToResult(status);
    }
    // The name in the record for this parent is preferred over the one in the entry. It is written
    // at pathPos, over what the previous entry of this directory left there, and end is where the
    // names of a subdirectory's entries go on.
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
        // This has to come after the attributes were relocated, which gives the pieces their new
        // VCNs and sizes, and before the set goes into the new MFT.
        FixPieceSizes(target, TargetClusterBytes());
        code = StoreTargetSet(target);
    }
    if (code == crOk) {
        memcpy(out, entry, entryLength);
        StoreLe64(out, target.Reference);
        // The allocated size in the entry is made anew from the real size and the target's
        // clusters: 5000 bytes with 4096-byte clusters give 8192.
        StoreLe64(out + 56, RoundUp(LoadLe64(entry + 64), TargetClusterBytes()));
        written = entryLength;
    }
    FreeRecordSet(target);
    FreeRecordSet(source);
    return code;
}

// The file reference sits at byte 32, behind the 16-byte entry header and the 16-byte object id.
// Entries under 40 bytes, such as the end entry, have none and are kept. One with a subtree is
// kept whether or not its record is marked, since dropping it would lose the branch.
int clNtfsDriveFoldersClone::FilterObjIdEntry(uint64_t, const uint8_t* entry, uint32_t entryLength, uint8_t* out,
                                              uint32_t room, uint32_t& written, uint32_t) {
    written = 0;
    if (entryLength > room) return crReadFailed;
    bool subnode = (LoadLe16(entry + 12) & kEntrySubnode) != 0;
    if (entryLength < 40 || subnode || IsMarked(RefRecord(LoadLe64(entry + 32)))) {
        memcpy(out, entry, entryLength);
        written = entryLength;
    }
    return crOk;
}

// Does nothing when the walk met no $ObjId entry. Otherwise each step runs only if the one before
// succeeded, and the three frees at the end also cover sets and an index that were never filled.
// The index is freed before the source set that it points into.
int clNtfsDriveFoldersClone::CopyObjIdIndex() {
    if (Plan.ObjIdReference == kNtfsNone) return crOk;
    FileRecordSet source, target;
    LoadedIndex index;
    int status = LoadFileRecordSet(Process, RefRecord(Plan.ObjIdReference), RefSequence(Plan.ObjIdReference), source);
    if (status == nsOk) status = LoadIndex(source, kObjIdIndex, index);
    int code = NtfsToResult(status);
    // A buffer lost to bad sectors: the index is made again from the records' object ids.
    bool lost = false;
    if (code == crOk) code = FindLostBuffers(source, index, lost);
    if (code == crOk && lost) code = RebuildLostIndex(source, index);
    if (code == crOk) code = CreateTargetRecordSet(source, target);
    if (code == crOk) code = RebuildAndWrite(source, target, index, 0, &clNtfsDriveFoldersClone::FilterObjIdEntry);
    if (code == crOk) code = StoreTargetSet(target);
    FreeLoadedIndex(index);
    FreeRecordSet(target);
    FreeRecordSet(source);
    return code;
}

// Gives the first piece of a split attribute the size of the whole and clears the sizes in the
// later pieces.
void clNtfsDriveFoldersClone::FixPieceSizes(FileRecordSet& set, uint32_t clusterBytes) {
    // The attribute index of the set was made for other contents of the records, so it is dropped
    // here and built again only if there are pieces to fix.
    set.IndexBuilt = false;
    free(set.Attributes);
    set.Attributes = nullptr;
    set.AttributeCount = 0;
    // Only an attribute in more than one piece has sizes to fix: nothing to do for a set
    // without a piece past VCN 0.
    bool pieces = false;
    for (uint32_t r = 0; r <= set.ExtensionCount && !pieces; ++r) {
        const uint8_t* rec = r == 0 ? set.Base.Data : set.Extensions[r - 1].Data;
        if (!rec) continue;
        uint32_t offset = FirstAttributeOffset(rec);
        while (!pieces && CheckAttributeAt(rec, offset) == awAttribute) {
            const uint8_t* a = rec + offset;
            pieces = AttrNonResident(a) && (AttrLowestVcn(a) & kNtfsVcnMask) != 0;
            offset += AttrLength(a);
        }
    }
    if (!pieces) return;
    if (BuildAttributeIndex(set) != nsOk) return;
    // An attribute taken as a first piece or joined to a chain is not looked at again, so two
    // pieces with the same starting VCN cannot both be followed.
    std::vector<bool> done(set.AttributeCount, false);
    for (uint32_t i = 0; i < set.AttributeCount; ++i) {
        uint8_t* first = set.Attributes[i];
        if (done[i] || !AttrNonResident(first) || AttrNameLength(first) > 32 || (AttrLowestVcn(first) & kNtfsVcnMask) != 0)
            continue;
        done[i] = true;
        uint8_t* last = first;
        for (;;) {
            // Pieces are chained by VCN, not by their order in the records: after a piece covering
            // 0 to 99, the next must have the same type and name and start at 100. The chain ends
            // where no such piece is found.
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
            // Bytes 40 to 63 are the allocated, data and initialized sizes, which NTFS keeps only
            // in the piece that starts at VCN 0.
            memset(last + 40, 0, 24);
        }
        if (last != first) {
            // The highest VCN of the last piece gives the total. Pieces covering 0 to 99 and 100
            // to 149 make 150 clusters, or 614400 bytes at 4096 each. The data size is cut to that
            // value if it is larger.
            uint64_t allocated = ((AttrHighestVcn(last) & kNtfsVcnMask) + 1) * clusterBytes;
            StoreLe64(first + 40, allocated);
            if (AttrDataSize(first) > allocated) StoreLe64(first + 48, allocated);
        }
    }
}
