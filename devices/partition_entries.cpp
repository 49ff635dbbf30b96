/*
 * Turns a disk's boot records into three forms: a flat array of entries, a drive layout and a
 * region map. ReadPartitionEntries follows the chain of extended partitions and makes the starting
 * sectors absolute, which both builders rely on. The map starts as one free region covering the
 * disk, and each entry then cuts its piece out of the regions present, so the order of entries
 * affects the result. Results are single heap blocks that the caller frees.
 */
#include "devices/partition_entries.h"

#include <cstdlib>
#include <cstring>

#include "devices/device.h"
#include "winsupport/bytes.h"

namespace {

// An active entry needs a type, a start and a length. An inactive one must have all three or none,
// so type 7 with start 0 and length 100 is refused, and so is a boot byte other than 0x80 or 0.
bool IsValidEntry(const uint8_t* e) {
    uint8_t boot = e[0], type = e[4];
    uint32_t start = LoadLe32(e + 8), count = LoadLe32(e + 12);
    if (boot == 0x80) return type != 0 && start != 0 && count != 0;
    if (boot != 0) return false;
    if (type != 0 && start != 0 && count != 0) return true;
    return type == 0 && start == 0 && count == 0;
}

}  // namespace

bool IsValidPartitionTable(const uint8_t* sector) {
    if (!sector || sector[510] != 0x55 || sector[511] != 0xAA) return false;
    for (int i = 0; i < 4; ++i)
        if (!IsValidEntry(sector + 446 + 16 * i)) return false;
    return true;
}

PartitionTableEntry* ReadPartitionEntries(clStorage* disk, uint32_t* count) {
    if (count) *count = 0;
    if (!disk || !count) return nullptr;
    uint32_t sectorSize = disk->GetSectorSize();
    if (!IsUsableSectorSize(sectorSize)) return nullptr;
    uint8_t* sector = static_cast<uint8_t*>(std::calloc(sectorSize, 1));
    if (!sector) return nullptr;

    PartitionTableEntry* entries = nullptr;
    uint32_t n = 0;
    uint64_t visited[kMaxPartitionTables];
    uint32_t tables = 0;
    // table is the sector being read, and base is the start of the first extended partition, 0
    // while the master record is handled.
    uint64_t table = 0, base = 0;
    bool failed = false;
    while (tables < kMaxPartitionTables) {
        bool seen = false;
        for (uint32_t k = 0; k < tables; ++k) seen = seen || visited[k] == table;
        if (seen) break;  // the chain leads back to a table already read
        visited[tables++] = table;
        // A bad first table leaves entries null and the count 0. A bad later one ends the walk but
        // keeps what was gathered.
        if (!disk->ReadSectors(table, sector, 1) || !IsValidPartitionTable(sector)) break;

        PartitionTableEntry group[4];
        std::memcpy(group, sector + 446, sizeof group);
        bool overflow = false;
        for (PartitionTableEntry& e : group) {
            if (e.SectorCount == 0) continue;
            // Links count from the first extended partition, other entries from the table that
            // holds them. With an extended partition at 1000, its table's partition at 63 becomes
            // 1063 and a link of 5000 becomes 6000. In the master record both bases are 0.
            uint64_t abs = uint64_t(e.StartSector) + (IsExtendedType(e.Type) ? base : table);
            if (abs > 0xFFFFFFFFull) overflow = true;
            e.StartSector = uint32_t(abs);
        }
        if (overflow) break;  // a table that addresses beyond 32-bit sectors ends the walk

        PartitionTableEntry* grown =
            static_cast<PartitionTableEntry*>(std::realloc(entries, (n + 4) * sizeof(PartitionTableEntry)));
        // A failed realloc leaves the old block allocated; it is freed after the loop.
        if (!grown) {
            failed = true;
            break;
        }
        entries = grown;
        std::memcpy(entries + n, group, sizeof group);
        n += 4;

        const PartitionTableEntry* ext = nullptr;
        for (const PartitionTableEntry& e : group)
            if (IsExtendedType(e.Type)) {
                ext = &e;
                break;
            }
        if (!ext) break;
        table = ext->StartSector;
        // Set once, since later links stay relative to the first extended partition and not to the
        // previous table.
        if (base == 0) base = table;
    }
    std::free(sector);
    if (failed) {
        std::free(entries);
        return nullptr;
    }
    *count = n;
    return entries;
}

DriveLayoutEntry* BuildLayoutEntries(const PartitionTableEntry* entries, uint32_t count, uint32_t sectorSize) {
    if (!entries || count == 0 || !IsUsableSectorSize(sectorSize)) return nullptr;
    DriveLayoutEntry* out = static_cast<DriveLayoutEntry*>(std::calloc(count, sizeof(DriveLayoutEntry)));
    if (!out) return nullptr;
    uint32_t number = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const PartitionTableEntry& e = entries[i];
        DriveLayoutEntry& l = out[i];
        // Empty entries get this flag too, so their slots are written as well.
        l.RewritePartition = 1;
        if (e.SectorCount == 0) continue;
        // Widened before multiplying, because 32 bits would overflow from 8388608 sectors of 512
        // bytes on.
        l.StartingOffset = int64_t(uint64_t(e.StartSector) * sectorSize);
        l.PartitionLength = int64_t(uint64_t(e.SectorCount) * sectorSize);
        l.HiddenSectors = e.StartSector;
        l.PartitionType = e.Type;
        if (IsExtendedType(e.Type)) {
            l.PartitionNumber = 0;
            l.RecognizedPartition = 0;
        } else {
            // Only partitions that are neither empty nor extended advance the number: partition,
            // extended, partition gives 1, 0, 2.
            l.PartitionNumber = ++number;
            l.RecognizedPartition = 1;
            l.BootIndicator = e.BootIndicator == 0x80 ? 1 : 0;
        }
    }
    return out;
}

// ---- region map ----

namespace {

constexpr size_t kHeaderBytes = sizeof(RegionMapHeader);
constexpr uint32_t kGrowBy = 8;

// Eight slots take 16 + 8 * 30 = 256 bytes.
size_t MapBytes(uint32_t capacity) { return kHeaderBytes + size_t(capacity) * sizeof(Region); }

uint64_t End(const Region& r) { return r.RegionStart + r.RegionLength; }

// Builds the map in place; fails only when memory runs out.
class RegionMapBuilder {
public:
    explicit RegionMapBuilder(uint64_t diskSectors) : disk_(diskSectors) {}
    ~RegionMapBuilder() { std::free(map_); }

    bool Start() {
        map_ = static_cast<RegionMap*>(std::calloc(1, MapBytes(kGrowBy)));
        if (!map_) return false;
        map_->Header.Capacity = kGrowBy;
        map_->Header.RegionCount = 1;
        map_->Header.ActiveIndex = -1;
        map_->Header.NextPartitionNumber = 0;
        Region& r = map_->Regions[0];
        r.RegionKind = kRegionFree;
        r.RegionNumber = -1;
        r.RegionStart = 0;
        r.RegionLength = disk_;
        return true;
    }

    bool Add(const PartitionTableEntry& e) {
        if (e.SectorCount == 0) return true;
        uint64_t s = e.StartSector;
        if (s >= disk_) return true;  // nothing of it lies on the disk
        uint64_t n = e.SectorCount;
        // Cuts the length at the disk's end: on 1000 sectors, start 900 with length 200 becomes
        // 100. Comparing with disk_ - s can't wrap, as s is below disk_ here.
        if (n > disk_ - s) n = disk_ - s;
        return IsExtendedType(e.Type) ? AddContainer(s, n) : AddPartition(s, n, e.Type, e.BootIndicator);
    }

    RegionMap* Take() {
        RegionMap* m = map_;
        // Ownership passes to the caller, and the destructor then frees null.
        map_ = nullptr;
        return m;
    }

private:
    Region& At(uint32_t i) { return map_->Regions[i]; }
    uint32_t Count() const { return map_->Header.RegionCount; }

    // Prefers a region starting exactly at the sector, otherwise takes the last one in the array
    // that starts before it.
    uint32_t FindRegion(uint64_t sector) {
        uint32_t found = 0;
        for (uint32_t i = 0; i < Count(); ++i) {
            if (At(i).RegionStart == sector) return i;
            if (At(i).RegionStart < sector) found = i;
        }
        return found;
    }

    // Opens an empty slot at index i (regions from i on move up by one).
    bool InsertSlot(uint32_t i) {
        if (Count() == map_->Header.Capacity) {
            uint32_t cap = map_->Header.Capacity + kGrowBy;
            RegionMap* grown = static_cast<RegionMap*>(std::realloc(map_, MapBytes(cap)));
            if (!grown) return false;
            // The block may have moved, so references from At taken before InsertSlot are no
            // longer valid. Callers fetch them again or work on a copy.
            map_ = grown;
            std::memset(&map_->Regions[map_->Header.Capacity], 0, kGrowBy * sizeof(Region));
            map_->Header.Capacity = cap;
        }
        std::memmove(&At(i + 1), &At(i), (Count() - i) * sizeof(Region));
        // Clears what memmove left behind, so fields a caller doesn't set are 0.
        std::memset(&At(i), 0, sizeof(Region));
        map_->Header.RegionCount++;
        // Keeps the index on the same region when that region moves up.
        if (map_->Header.ActiveIndex >= int32_t(i)) map_->Header.ActiveIndex++;
        return true;
    }

    // Cuts the first len sectors off region i (it starts len later).
    void Shorten(uint32_t i, uint64_t len) {
        Region& r = At(i);
        r.RegionStart += len;
        // The length stops at 0 instead of wrapping when more is cut than the region holds.
        r.RegionLength = len > r.RegionLength ? 0 : r.RegionLength - len;
    }

    bool InsertGap(uint32_t i, uint64_t len) {
        if (len == 0) return true;
        uint64_t start = At(i).RegionStart;
        if (!InsertSlot(i)) return false;
        Region& g = At(i);
        // A gap of 16000 sectors is slack, one of 16001 is free space.
        g.RegionKind = len > kSlackLimit ? kRegionFree : kRegionSlack;
        g.RegionType = 0;
        g.RegionNumber = -1;
        g.RegionStart = start;
        g.RegionLength = len;
        Shorten(i + 1, len);
        return true;
    }

    uint64_t GapTo(uint32_t i, uint64_t s) {
        uint64_t start = At(i).RegionStart;
        return s > start ? s - start : 0;
    }

    // Carves an extended partition out as free space, so that the partitions inside it can be
    // placed there later. It takes no partition number.
    bool AddContainer(uint64_t s, uint64_t n) {
        uint32_t i = FindRegion(s);
        if (!InsertGap(i, GapTo(i, s))) return false;
        // InsertGap may have moved the region up by one, so the index is looked up again.
        uint32_t g = FindRegion(s);
        Region& r = At(g);
        if (r.RegionStart == s && r.RegionLength == n) {
            r.RegionKind = kRegionFree;
            r.RegionType = 0;
            r.RegionNumber = -1;
            return true;
        }
        if (!InsertSlot(g)) return false;
        Region& c = At(g);
        c.RegionKind = kRegionFree;
        c.RegionType = 0;
        c.RegionNumber = -1;
        c.RegionStart = s;
        c.RegionLength = n;
        Shorten(g + 1, n);
        return true;
    }

    bool AddPartition(uint64_t s, uint64_t n, uint8_t type, uint8_t boot) {
        uint32_t i = FindRegion(s);
        if (At(i).RegionKind != kRegionFree) {
            // The partition starts inside another region: that region ends at s and the rest of it
            // becomes a region of its own from s on.
            Region old = At(i);
            // With an old partition at 0 of length 1000 and s = 600, the old one keeps 600 and
            // records 1000 as its previous length, and the rest starts at 600 with length 400.
            uint64_t head = GapTo(i, s);
            uint64_t tail = End(old) > s ? End(old) - s : 0;
            At(i).RegionPrevLength = old.RegionLength;
            At(i).RegionLength = head;
            if (!InsertSlot(i + 1)) return false;
            Region& rest = At(i + 1);
            rest = old;
            rest.RegionStart = s;
            rest.RegionLength = tail;
            rest.RegionPrevLength = 0;
            ++i;
        }
        if (!InsertGap(i, GapTo(i, s))) return false;
        uint32_t j = FindRegion(s);
        if (!(At(j).RegionStart == s && At(j).RegionLength == n)) {
            // Copied because InsertSlot clears slot j and may move the block.
            Region copy = At(j);
            if (!InsertSlot(j)) return false;
            At(j) = copy;
            At(j).RegionStart = s;
            At(j).RegionLength = n;
            Shorten(j + 1, n);
        }
        Region& p = At(j);
        p.RegionKind = kRegionPartition;
        p.RegionType = type;
        // Numbers start at 0 here, whereas BuildLayoutEntries starts at 1.
        p.RegionNumber = map_->Header.NextPartitionNumber++;
        // If several entries are active, the last one added wins.
        if (boot == 0x80) map_->Header.ActiveIndex = int32_t(j);
        return true;
    }

    uint64_t disk_;
    RegionMap* map_ = nullptr;
};

}  // namespace

RegionMap* BuildRegionMap(const PartitionTableEntry* entries, uint32_t count, uint64_t diskSectors) {
    if (diskSectors == 0) return nullptr;
    RegionMapBuilder b(diskSectors);
    if (!b.Start()) return nullptr;
    for (uint32_t k = 0; entries && k < count; ++k)
        if (!b.Add(entries[k])) return nullptr;
    // Until this point the builder owns the map, so the failure returns above free it through the
    // destructor.
    return b.Take();
}

void FreeRegionMap(RegionMap* map) { std::free(map); }

size_t RegionMapUsedBytes(const RegionMap* map) {
    return map ? kHeaderBytes + size_t(map->Header.RegionCount) * sizeof(Region) : 0;
}

bool RegionMapsEqual(const RegionMap* a, const RegionMap* b) {
    if (!a || !b || a->Header.RegionCount != b->Header.RegionCount) return false;
    // The regions are packed, so no padding bytes disturb the comparison. The header is compared
    // too, including Capacity.
    return std::memcmp(a, b, RegionMapUsedBytes(a)) == 0;
}
