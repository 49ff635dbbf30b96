// An index with a buffer that cannot be read: the buffer has no second copy, but every entry it
// held can be made again from the records. A directory's entries are the file names of the
// records that name it as their parent (sorted as the volume's upcase table orders them); the
// object-id index's are the object ids of the records that have one. The index is built anew into
// the buffers it already has; the clone then copies it like any other.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clone/ntfs_clone.h"
#include "platform/base/bytes.h"
#include "winsupport/text.h"

namespace {

constexpr uint16_t kEntrySubnode = 1;
constexpr uint16_t kEntryLast = 2;
constexpr uint8_t kNodeHasChildren = 1;
constexpr uint32_t kUpcaseChars = 65536;
const char16_t kI30[] = u"$I30";
constexpr uint32_t kCollationFileName = 0x01;
constexpr uint32_t kCollationUlongs = 0x13;
// An object-id entry's data: the record's reference, then the birth volume, birth object and
// domain ids.
constexpr uint32_t kObjIdKeyBytes = 16;
constexpr uint32_t kObjIdDataBytes = 56;

uint32_t Align8(uint32_t value) { return uint32_t(RoundUp(value, 8)); }

// One entry of the new index: its first eight bytes (a directory's: the record it names; a view
// index's: where its data lies), the key and the data after it.
struct NameEntry {
    uint64_t Reference = 0;
    std::vector<uint8_t> Key, Data;
    int Child = -1;  // node holding the keys before this one; -1 in a leaf
};

uint32_t EntryBytes(const NameEntry& e) {
    return Align8(16 + uint32_t(e.Key.size() + e.Data.size())) + (e.Child >= 0 ? 8 : 0);
}
uint32_t EndEntryBytes(bool children) { return children ? 24 : 16; }

struct IndexNode {
    std::vector<NameEntry> Entries;
    int EndChild = -1;  // node after the last entry; -1 in a leaf
};

// Byte offset of the entries of a rebuilt index buffer, after its update sequence array.
uint32_t BufferEntriesStart(uint32_t irb) { return Align8(0x28 + 2 * (irb / 512 + 1)); }

// File-name order: names compared through the upcase table, the shorter first, then the exact
// characters.
bool NameBefore(const NameEntry& a, const NameEntry& b, const std::vector<uint16_t>& upcase) {
    const uint32_t la = a.Key[64], lb = b.Key[64];
    const uint8_t* na = a.Key.data() + 66;
    const uint8_t* nb = b.Key.data() + 66;
    auto up = [&](uint16_t c) { return c < upcase.size() ? upcase[c] : c; };
    for (uint32_t i = 0; i < la && i < lb; ++i) {
        const uint16_t ca = up(LoadLe16(na + 2 * i)), cb = up(LoadLe16(nb + 2 * i));
        if (ca != cb) return ca < cb;
    }
    if (la != lb) return la < lb;
    for (uint32_t i = 0; i < la; ++i) {
        const uint16_t ca = LoadLe16(na + 2 * i), cb = LoadLe16(nb + 2 * i);
        if (ca != cb) return ca < cb;
    }
    return a.Reference < b.Reference;
}

// Object-id order: the keys compared as little-endian 32-bit words, first to last.
bool UlongsBefore(const NameEntry& a, const NameEntry& b) {
    for (size_t i = 0; i + 4 <= a.Key.size() && i + 4 <= b.Key.size(); i += 4) {
        const uint32_t wa = LoadLe32(a.Key.data() + i), wb = LoadLe32(b.Key.data() + i);
        if (wa != wb) return wa < wb;
    }
    return a.Key.size() < b.Key.size();
}

// Writes the entries of a node and its end entry at out; the bytes written.
uint32_t PutEntries(const std::vector<NameEntry>& entries, int endChild, const std::vector<uint64_t>& childVcn,
                    uint8_t* out) {
    uint32_t pos = 0;
    for (const NameEntry& e : entries) {
        const uint32_t length = EntryBytes(e);
        uint8_t* p = out + pos;
        StoreLe64(p, e.Reference);
        StoreLe16(p + 8, uint16_t(length));
        StoreLe16(p + 10, uint16_t(e.Key.size()));
        StoreLe16(p + 12, e.Child >= 0 ? kEntrySubnode : 0);
        memcpy(p + 16, e.Key.data(), e.Key.size());
        if (!e.Data.empty()) memcpy(p + 16 + e.Key.size(), e.Data.data(), e.Data.size());
        if (e.Child >= 0) StoreLe64(p + length - 8, childVcn[size_t(e.Child)]);
        pos += length;
    }
    uint8_t* end = out + pos;
    const uint32_t length = EndEntryBytes(endChild >= 0);
    StoreLe16(end + 8, uint16_t(length));
    StoreLe16(end + 12, uint16_t(kEntryLast | (endChild >= 0 ? kEntrySubnode : 0)));
    if (endChild >= 0) StoreLe64(end + 16, childVcn[size_t(endChild)]);
    return pos + length;
}

// True when a sector of the stretch of extents came back as zeros from an unreadable sector.
bool SectorsWereUnreadable(const clCustomDriveRead* source, const ExtentList* extents, uint64_t firstSector,
                           uint32_t count) {
    if (!source || !extents) return false;
    uint32_t done = 0;
    while (done < count) {
        uint64_t available = 0, deviceSector = 0;
        clCustomFileSystemDriveProcess::MapExtentPosition(source->Layout, extents, firstSector + done, available,
                                                          deviceSector);
        if (available == 0) return false;
        const uint32_t take = uint32_t(available < count - done ? available : count - done);
        if (deviceSector != kSparseLcn && source->WasUnreadable(deviceSector, take)) return true;
        done += take;
    }
    return false;
}

// An index buffer as read: its header and fixups check (which are then removed).
bool BufferChecks(uint8_t* buffer, uint32_t irb) {
    const uint32_t allocated = LoadLe32(buffer + 32);
    return memcmp(buffer, "INDX", 4) == 0 && uint64_t(allocated) + 24 == irb && LoadLe16(buffer + 6) == irb / 512 + 1 &&
           CheckIndexBuffer(buffer, irb);
}

// Keeps the data of every entry of a node's stretch by its key.
void KeepEntryData(const uint8_t* header, uint32_t nodeBytes, std::map<std::vector<uint8_t>, std::vector<uint8_t>>& kept) {
    const uint32_t offset = LoadLe32(header), total = LoadLe32(header + 4);
    if (offset < 16 || offset >= total || total > nodeBytes) return;
    for (uint32_t pos = offset; pos + 16 <= total;) {
        const uint8_t* e = header + pos;
        const uint32_t length = LoadLe16(e + 8), keyLength = LoadLe16(e + 10);
        const uint32_t dataOffset = LoadLe16(e), dataLength = LoadLe16(e + 2);
        if (length < 16 || length > total - pos || (LoadLe16(e + 12) & kEntryLast)) return;
        if (16u + keyLength <= length && uint32_t(dataOffset) + dataLength <= length && dataOffset >= 16 + keyLength)
            kept[std::vector<uint8_t>(e + 16, e + 16 + keyLength)].assign(e + dataOffset, e + dataOffset + dataLength);
        pos += length;
    }
}

}  // namespace

int clNtfsDriveFoldersClone::FindLostBuffers(FileRecordSet& owner, LoadedIndex& index, bool& lost) {
    lost = false;
    if (!index.AllocationExtents) return crOk;
    clCustomDriveRead* source = Process->Source;
    const uint32_t irb = source->Layout.IndexRecordBytes;
    const uint32_t bps = source->Layout.BytesPerSector;
    if (bps == 0 || irb % bps != 0) return crBadFileSystem;
    const uint64_t count = index.AllocationBytes / irb;
    // A bitmap of its own clusters that came back from bad sectors no longer tells which buffers
    // are in use: every buffer is taken as a place for the rebuilt nodes, those left over are
    // freed.
    if (index.OwnedBitmap && index.Root) {
        const uint32_t nameChars = AttrNameLength(index.Root);
        std::vector<char16_t> name(nameChars + 1, 0);
        for (uint32_t i = 0; i < nameChars; ++i) name[i] = char16_t(LoadLe16(AttrName(index.Root) + 2 * i));
        int status = nsOk;
        ExtentList* extents = GetAttributeExtents(owner, MakeKey(atBitmap, name.data()), SourceClusterBytes(), status);
        if (status != nsOk) return NtfsToResult(status);
        const bool unreadable = extents && SectorsWereUnreadable(source, extents, 0, uint32_t(DivCeil(index.BitmapBytes, bps)));
        FreeExtentList(extents);
        if (unreadable) {
            for (uint64_t j = 0; j < count; ++j) index.OwnedBitmap[j / 8] |= uint8_t(1u << (j % 8));
            lost = true;
            return crOk;
        }
    }
    std::vector<uint8_t> buffer(irb);
    for (uint64_t j = 0; j < count && !lost; ++j) {
        if (!TestBit(index.Bitmap, j)) continue;
        const uint64_t first = j * irb / bps;
        if (!SectorsWereUnreadable(source, index.AllocationExtents, first, irb / bps)) continue;
        if (!ReadMetadataExtents(Process, index.AllocationExtents, buffer.data(), first, irb / bps))
            return crReadFailed;
        // A buffer that still checks lost nothing (its bad sectors were read again since).
        lost = !BufferChecks(buffer.data(), irb);
    }
    return crOk;
}

int clNtfsDriveFoldersClone::LoadUpcase() {
    if (Upcase.size() == kUpcaseChars) return crOk;
    // File data is not in the metadata snapshot: the table is read from the source.
    const uint32_t bps = Process->Source->Layout.BytesPerSector;
    FileRecordSet set;
    int status = LoadFileRecordSet(Process, 10, 0, set);
    ExtentList* extents = status == nsOk ? GetAttributeExtents(set, MakeKey(atData), SourceClusterBytes(), status,
                                                               NtfsVolumeClusters(Process->Source->Layout))
                                         : nullptr;
    int code = NtfsToResult(status);
    std::vector<uint8_t> data(2 * kUpcaseChars);
    if (code == crOk && (!extents || bps == 0 || extents->ByteSize < data.size() || data.size() % bps != 0))
        code = crBadFileSystem;
    if (code == crOk && !Process->ReadExtentSectors(extents, data.data(), 0, uint32_t(data.size() / bps)))
        code = crReadFailed;
    if (code == crOk) {
        Upcase.resize(kUpcaseChars);
        for (uint32_t c = 0; c < kUpcaseChars; ++c) Upcase[c] = LoadLe16(data.data() + 2 * c);
    }
    FreeExtentList(extents);
    FreeRecordSet(set);
    return code;
}

int clNtfsDriveFoldersClone::RebuildLostIndex(FileRecordSet& owner, LoadedIndex& index) {
    clCustomDriveRead* source = Process->Source;
    const uint32_t irb = source->Layout.IndexRecordBytes;
    const uint32_t cb = SourceClusterBytes();
    if (!index.Root || AttrValueLength(index.Root) < 32) return crBadFileSystem;
    // The index's own name (for its bitmap) and which entries it holds.
    const uint32_t nameChars = AttrNameLength(index.Root);
    std::vector<char16_t> name(nameChars + 1, 0);
    for (uint32_t i = 0; i < nameChars; ++i) name[i] = char16_t(LoadLe16(AttrName(index.Root) + 2 * i));
    const uint32_t collation = LoadLe32(AttrValue(index.Root) + 4);
    const bool fileNames = collation == kCollationFileName && std::u16string(name.data()) == kI30;
    const bool objectIds = collation == kCollationUlongs && std::u16string(name.data()) == u"$O";
    if (!fileNames && !objectIds) return crBadFileSystem;
    int code = fileNames ? LoadUpcase() : crOk;
    if (code != crOk) return code;

    // An object-id entry's birth ids may be held by the index alone: those of the buffers that
    // were read are kept.
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> kept;
    if (objectIds) {
        const uint32_t valueOffset = LoadLe16(index.Root + 20);
        if (uint64_t(valueOffset) + AttrValueLength(index.Root) <= AttrLength(index.Root))
            KeepEntryData(index.Root + valueOffset + 16, AttrValueLength(index.Root) - 16, kept);
        const uint32_t bps = source->Layout.BytesPerSector;
        std::vector<uint8_t> buffer(irb);
        for (uint64_t j = 0; bps && j < index.AllocationBytes / irb; ++j) {
            if (!TestBit(index.Bitmap, j) || SectorsWereUnreadable(source, index.AllocationExtents, j * irb / bps, irb / bps))
                continue;
            if (!ReadMetadataExtents(Process, index.AllocationExtents, buffer.data(), j * irb / bps, irb / bps))
                return crReadFailed;
            if (BufferChecks(buffer.data(), irb)) KeepEntryData(buffer.data() + 24, irb - 24, kept);
        }
    }

    // A directory: every file name of a readable record in use that names it as its parent. The
    // object-id index: the object id of every readable record in use that has one.
    std::vector<NameEntry> names;
    for (uint64_t n = 0; n < source->MftRecordCount; ++n) {
        if ((n & 4095) == 0 && StepStopped(Process->Step)) return crCancelled;
        FileRecordSet set;
        const int status = LoadFileRecordSet(Process, n, 0, set);
        if (status == nsNoMemory) return crNoMemory;
        if (status == nsOk && BuildAttributeIndex(set) == nsOk) {
            for (uint32_t i = 0; i < set.AttributeCount; ++i) {
                const uint8_t* a = set.Attributes[i];
                if (AttrNonResident(a)) continue;
                const uint8_t* v = AttrValue(a);
                const uint32_t length = AttrValueLength(a);
                NameEntry e;
                if (fileNames) {
                    if (AttrType(a) != atFileName || length < 66) continue;
                    if (LoadLe64(v) != owner.Reference || v[64] == 0 || 66u + 2u * v[64] > length) continue;
                    e.Reference = set.Reference;
                    e.Key.assign(v, v + 66 + 2 * v[64]);
                } else {
                    if (AttrType(a) != atObjectId || length < kObjIdKeyBytes) continue;
                    // The data's place and length stand where a directory entry has its reference.
                    e.Reference = uint64_t(16 + kObjIdKeyBytes) | uint64_t(kObjIdDataBytes) << 16;
                    e.Key.assign(v, v + kObjIdKeyBytes);
                    e.Data.assign(kObjIdDataBytes, 0);
                    StoreLe64(e.Data.data(), set.Reference);
                    const uint32_t births = length < 16 + kObjIdDataBytes - 8 ? length - 16 : kObjIdDataBytes - 8;
                    memcpy(e.Data.data() + 8, v + 16, births);
                    auto old = kept.find(e.Key);
                    if (old != kept.end() && old->second.size() == kObjIdDataBytes &&
                        LoadLe64(old->second.data()) == set.Reference)
                        memcpy(e.Data.data() + 8, old->second.data() + 8, kObjIdDataBytes - 8);
                }
                names.push_back(std::move(e));
            }
        }
        FreeRecordSet(set);
    }
    if (fileNames)
        std::sort(names.begin(), names.end(),
                  [this](const NameEntry& a, const NameEntry& b) { return NameBefore(a, b, Upcase); });
    else
        std::sort(names.begin(), names.end(), UlongsBefore);

    // The buffers in use are the places of the new nodes.
    std::vector<uint64_t> slots;
    const uint64_t count = index.AllocationBytes / irb;
    for (uint64_t j = 0; j < count; ++j)
        if (TestBit(index.Bitmap, j)) slots.push_back(j);
    if (slots.empty()) return crBadFileSystem;

    // Room for the root's entries: its own and what its record has free.
    const uint8_t* record = nullptr;
    for (uint32_t r = 0; r <= owner.ExtensionCount && !record; ++r) {
        const RecordBuffer& b = r == 0 ? owner.Base : owner.Extensions[r - 1];
        if (index.Root >= b.Data && index.Root < b.Data + b.Size) record = b.Data;
    }
    const uint32_t valueOffset = LoadLe16(index.Root + 20);
    const uint32_t rootLength = AttrLength(index.Root);
    const uint32_t recordBytes = source->Layout.MftRecordBytes;
    if (!record || RecordUsed(record) > recordBytes || uint64_t(valueOffset) + 32 > rootLength) return crBadFileSystem;
    const uint64_t rootAttributeRoom = uint64_t(rootLength) + (recordBytes - RecordUsed(record));
    const uint64_t rootRoom = rootAttributeRoom > valueOffset + 32u + 16u ? rootAttributeRoom - valueOffset - 32 - 16 : 0;

    // Leaves first, then each level of separators, until one level fits in the root.
    const uint32_t capacity = irb - BufferEntriesStart(irb);
    std::vector<IndexNode> nodes;
    std::vector<NameEntry> level = std::move(names);
    int levelEnd = -1;
    for (;;) {
        const bool leaves = levelEnd < 0;
        std::vector<NameEntry> up;
        IndexNode current;
        uint32_t used = EndEntryBytes(!leaves);
        for (size_t i = 0; i < level.size(); ++i) {
            const uint32_t bytes = EntryBytes(level[i]);
            if (bytes + EndEntryBytes(!leaves) > capacity) return crBadFileSystem;
            if (!current.Entries.empty() && used + bytes > capacity) {
                // The next entry goes up and separates this node from the next; the last entry of
                // the level stays below, so that no node is left empty.
                const bool last = i + 1 == level.size();
                NameEntry separator;
                if (last) {
                    separator = std::move(current.Entries.back());
                    current.Entries.pop_back();
                } else {
                    separator = std::move(level[i]);
                }
                current.EndChild = separator.Child;
                nodes.push_back(std::move(current));
                separator.Child = int(nodes.size() - 1);
                up.push_back(std::move(separator));
                current = IndexNode();
                used = EndEntryBytes(!leaves);
                if (!last) continue;
            }
            used += EntryBytes(level[i]);
            current.Entries.push_back(std::move(level[i]));
        }
        current.EndChild = levelEnd;
        nodes.push_back(std::move(current));
        levelEnd = int(nodes.size() - 1);
        if (nodes.size() > slots.size()) return crBadFileSystem;
        level = std::move(up);
        uint64_t rootBytes = EndEntryBytes(true);
        for (const NameEntry& e : level) rootBytes += EntryBytes(e);
        if (rootBytes <= rootRoom) break;
    }

    std::vector<uint64_t> vcn(nodes.size());
    for (size_t k = 0; k < nodes.size(); ++k) vcn[k] = IndexBufferVcn(slots[k] * irb, irb, cb);
    index.Patched.clear();
    const uint32_t entriesStart = BufferEntriesStart(irb);
    for (size_t k = 0; k < nodes.size(); ++k) {
        std::vector<uint8_t>& b = index.Patched[slots[k]];
        b.assign(irb, 0);
        memcpy(b.data(), "INDX", 4);
        StoreLe16(b.data() + 4, 0x28);
        StoreLe16(b.data() + 6, uint16_t(irb / 512 + 1));
        StoreLe64(b.data() + 16, vcn[k]);
        StoreLe16(b.data() + 0x28, 1);
        const uint32_t written = PutEntries(nodes[k].Entries, nodes[k].EndChild, vcn, b.data() + entriesStart);
        StoreLe32(b.data() + 24, entriesStart - 24);
        StoreLe32(b.data() + 28, entriesStart - 24 + written);
        StoreLe32(b.data() + 32, irb - 24);
        b[36] = nodes[k].EndChild >= 0 ? kNodeHasChildren : 0;
    }

    // The new root: the old one's headers, then the top level.
    std::vector<uint8_t> top(size_t(rootRoom) + 24);
    const uint32_t topBytes = PutEntries(level, levelEnd, vcn, top.data());
    const uint32_t newLength = Align8(valueOffset + 32 + topBytes);
    uint8_t* root = static_cast<uint8_t*>(calloc(1, newLength));
    if (!root) return crNoMemory;
    memcpy(root, index.Root, valueOffset + 16);
    StoreLe32(root + 4, newLength);
    StoreLe32(root + 16, 32 + topBytes);
    uint8_t* header = root + valueOffset + 16;
    StoreLe32(header, 16);
    StoreLe32(header + 4, 16 + topBytes);
    StoreLe32(header + 8, 16 + topBytes);
    header[12] = kNodeHasChildren;
    memcpy(header + 16, top.data(), topBytes);
    free(index.OwnedRoot);
    index.OwnedRoot = root;
    index.OwnedRootBytes = newLength;
    index.Root = root;

    // Buffers no node took are free.
    uint8_t* bitmap = index.OwnedBitmap ? index.OwnedBitmap : const_cast<uint8_t*>(index.Bitmap);
    for (size_t k = nodes.size(); k < slots.size(); ++k) bitmap[slots[k] / 8] &= uint8_t(~(1u << (slots[k] % 8)));
    if (index.OwnedBitmap) {
        const uint8_t* piece = FindPiece(owner, MakeKey(atBitmap, name.data()), 0);
        if (!piece) return crBadFileSystem;
        index.BitmapChanged = true;
        index.OwnedBitmapBytes = AttrAllocatedSize(piece);
    }
    index.Rebuilt = true;
    return crOk;
}

int clNtfsDriveFoldersClone::PlaceIndexBitmap(uint8_t* a, uint32_t room, const LoadedIndex& index) {
    if ((AttrHighestVcn(a) & kNtfsVcnMask) == kNtfsVcnMask) return crOk;
    const uint32_t cb = TargetClusterBytes();
    const uint64_t lowest = AttrLowestVcn(a) & kNtfsVcnMask;
    const uint64_t highest = AttrHighestVcn(a) & kNtfsVcnMask;
    if (cb == 0 || cb != SourceClusterBytes() || highest < lowest || highest >= index.OwnedBitmapBytes / cb)
        return crBadFileSystem;
    const uint64_t n = highest - lowest + 1;
    uint64_t lcn = 0;
    if (!AllocateTarget(n, lcn)) return crWriteFailed;
    ExtentList* run = NewExtentList(1);
    if (!run) return crNoMemory;
    run->Runs()[0].Clusters = n;
    run->Runs()[0].Lcn = lcn;
    run->ClusterCount = n;
    const bool ok = EncodeRuns(run, a, room);
    FreeExtentList(run);
    if (!ok) return crWriteFailed;
    return Process->WriteClusterBuffer(lcn, index.OwnedBitmap + lowest * cb, n, Process->Step) ? crOk : crWriteFailed;
}
