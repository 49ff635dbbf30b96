#include "clone/partition_layout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clone/engine_hooks.h"
#include "clone/fs_kind.h"
#include "kvexload_image.h"
#include "platform/base/bytes.h"

static_assert(sizeof(kKvexLoadImage) == kBootLoaderBytes, "the loader is 236 bytes");

namespace {

bool IsContainer(const DriveLayoutEntry& e) { return IsExtendedType(e.PartitionType); }

}  // namespace

const uint8_t* GetBootLoaderImage() { return kKvexLoadImage; }

bool AdaptLayoutGroup(uint32_t sourceSectorSize, uint32_t targetSectorSize, uint64_t sourceContainerStart,
                      uint64_t targetContainerStart, uint64_t limit, DriveLayoutEntry* entries) {
    const uint64_t ss = sourceSectorSize, ts = targetSectorSize;
    // The table's own sector (the master or extended boot record) stays in front of every entry.
    uint64_t minimum = (targetContainerStart + 1) * ts;
    // The entries are placed in the order of their starts: a table may list them in any order
    // (an extended boot record may name the next one before its own partition).
    int order[4] = {0, 1, 2, 3};
    for (int i = 0; i < 4; ++i) {
        entries[i].RewritePartition = 1;
        entries[i].RecognizedPartition = 0;
        if (entries[i].PartitionLength != 0 && (entries[i].StartingOffset < 0 || entries[i].PartitionLength < 0))
            return false;
    }
    std::stable_sort(order, order + 4, [entries](int a, int b) {
        const bool emptyA = entries[a].PartitionLength == 0, emptyB = entries[b].PartitionLength == 0;
        if (emptyA != emptyB) return emptyB;
        return entries[a].StartingOffset < entries[b].StartingOffset;
    });
    for (int k = 0; k < 4; ++k) {
        DriveLayoutEntry& e = entries[order[k]];
        if (e.PartitionLength == 0) continue;
        uint64_t start = uint64_t(e.StartingOffset);
        if (start == (sourceContainerStart + 63) * ss) {
            start = (targetContainerStart + 63) * ts;
        } else {
            start = start / ts * ts;
        }
        if (start < minimum) start = minimum;
        if (start >= limit) return false;
        uint64_t length = RoundUp(uint64_t(e.PartitionLength), ts);
        if (length > limit - start) length = limit - start;
        e.StartingOffset = int64_t(start);
        e.PartitionLength = int64_t(length);
        minimum = start + length;
        if (targetContainerStart != 0 && IsContainer(e)) {
            e.PartitionLength = int64_t(limit - start);
            break;
        }
    }
    return true;
}

bool AdaptLayout(clCloneDisk* source, clCloneDisk* target, DriveLayoutInfo* layout) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ss == 0 || ts == 0 || !layout) return false;
    uint64_t limit = target->QuerySectorCount() * ts;
    uint64_t sourceContainer = 0, targetContainer = 0;
    // A last group of fewer than four entries is adapted like the others.
    const uint32_t groups = (layout->PartitionCount + 3) / 4;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t inGroup = std::min<uint32_t>(4, layout->PartitionCount - g * 4);
        DriveLayoutEntry group[4];
        std::memset(group, 0, sizeof group);
        std::memcpy(group, &layout->Entries[g * 4], inGroup * sizeof(DriveLayoutEntry));
        int64_t before[4];
        for (int i = 0; i < 4; ++i) before[i] = group[i].StartingOffset;
        if (!AdaptLayoutGroup(ss, ts, sourceContainer, targetContainer, limit, group)) return false;
        std::memcpy(&layout->Entries[g * 4], group, inGroup * sizeof(DriveLayoutEntry));
        for (int i = 0; i < 4; ++i) {
            if (group[i].PartitionLength == 0 || !IsContainer(group[i])) continue;
            sourceContainer = uint64_t(before[i]) / ss;
            targetContainer = uint64_t(group[i].StartingOffset) / ts;
            if (g == 0) limit = uint64_t(group[i].StartingOffset) + uint64_t(group[i].PartitionLength);
            break;
        }
    }
    return true;
}

int CheckPartitionTableReach(clCloneDisk* source, clCloneDisk* target) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ss == 0 || ts == 0) return 0;  // the layout reports these disks itself
    DriveLayoutInfo* layout = source->GetDriveLayout();
    if (!layout) return kMsgReadFailed;
    int result = 0;
    const bool sourcePastLimit = source->QuerySectorCount() > kMbrSectorLimit;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const DriveLayoutEntry& e = layout->Entries[i];
        if (e.PartitionLength != 0 && e.PartitionType == 0xEE && sourcePastLimit) result = kMsgBeyondPartitionTable;
    }
    // The same adaptation as the layout's; a layout that does not fit at all is refused there.
    if (result == 0 && AdaptLayout(source, target, layout)) {
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const DriveLayoutEntry& e = layout->Entries[i];
            if (e.PartitionLength == 0) continue;
            const uint64_t start = uint64_t(e.StartingOffset) / ts;
            const uint64_t count = DivCeil(uint64_t(e.PartitionLength), ts);
            if (start >= kMbrSectorLimit || count > kMbrSectorLimit - start) result = kMsgBeyondPartitionTable;
        }
    }
    std::free(layout);
    return result;
}

int CheckLayout(clCloneDisk* source, clCloneDisk* target) {
    const uint32_t ss = source->QuerySectorSize();
    DriveLayoutInfo* layout = source->GetDriveLayout();
    if (!layout || ss == 0) {
        std::free(layout);
        return kMsgReadFailed;
    }
    std::vector<DriveLayoutEntry> before(layout->Entries, layout->Entries + layout->PartitionCount);
    int result = AdaptLayout(source, target, layout) ? 0 : kMsgWriteFailed;
    std::vector<uint8_t> sector(ss);
    for (uint32_t i = 0; result == 0 && i < layout->PartitionCount; ++i) {
        const DriveLayoutEntry& e = before[i];
        if (e.PartitionLength == 0 || IsContainer(e)) continue;
        if (layout->Entries[i].PartitionLength >= e.PartitionLength) continue;
        // Only the folder clones of FAT and NTFS fit a volume into a shorter partition; any other
        // partition is copied sector by sector and would lose its end.
        const uint64_t first = uint64_t(e.StartingOffset) / ss;
        if (!source->ReadDiskSectors(first, sector.data(), 1)) {
            result = kMsgReadFailed;
            break;
        }
        const FsKind kind = GetFsKind(sector.data());
        if (kind != fsFat12 && kind != fsFat16 && kind != fsFat32 && kind != fsNtfs) result = kMsgWriteFailed;
    }
    std::free(layout);
    return result;
}

int LayOutPartitions(clCloneDisk* source, clCloneDisk* target, uint32_t signature) {
    const uint32_t ts = target->QuerySectorSize();
    if (ts == 0) return kMsgWriteFailed;
    uint8_t* zero = static_cast<uint8_t*>(std::calloc(1, ts));
    if (!zero) return kMsgNoMemory;
    DriveLayoutInfo* layout = source->GetDriveLayout();
    int result = 0;
    if (!layout) {
        result = kMsgReadFailed;
    } else if (!AdaptLayout(source, target, layout)) {
        result = kMsgWriteFailed;
    }
    std::vector<PartitionTableEntry> entries;
    if (result == 0) {
        entries.resize(layout->PartitionCount);
        for (uint32_t i = 0; i < layout->PartitionCount && result == 0; ++i) {
            const DriveLayoutEntry& e = layout->Entries[i];
            PartitionTableEntry& out = entries[i];
            std::memset(&out, 0, sizeof out);
            if (e.PartitionLength == 0) continue;
            uint64_t start = uint64_t(e.StartingOffset) / ts;
            uint64_t count = uint64_t(e.PartitionLength) / ts;
            if (start > 0xFFFFFFFFull || count > 0xFFFFFFFFull) {
                result = kMsgWriteFailed;  // beyond what a partition table can describe
                break;
            }
            out.StartSector = uint32_t(start);
            out.SectorCount = uint32_t(count);
            out.Type = e.PartitionType;
            out.BootIndicator = e.BootIndicator ? 0x80 : 0;
            // No old boot sector stays inside a new partition.
            if (!IsContainer(e) && !target->WriteDiskSectors(start, zero, 1)) result = kMsgWriteFailed;
        }
    }
    EnginePumpMessages();
    if (result == 0 && !target->SetDriveLayout(signature, entries.data(), uint32_t(entries.size()), ts))
        result = kMsgWriteFailed;
    std::free(layout);
    std::free(zero);
    EnginePumpMessages();
    return result;
}

uint32_t GetBootTrackLength(clCloneDisk* source, clCloneDisk* target, const PartitionTableEntry* targetEntries,
                            uint32_t targetCount) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ss == 0 || ts == 0) return 0;
    std::vector<uint8_t> sector(ss);
    if (!source->ReadDiskSectors(0, sector.data(), 1)) return 0;
    uint64_t lowest = ~0ull;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = sector.data() + 446 + 16 * i;
        uint32_t start = LoadLe32(e + 8), count = LoadLe32(e + 12);
        if (count != 0 && start != 0) lowest = std::min<uint64_t>(lowest, start);
    }
    if (lowest == ~0ull) return 0;
    uint64_t n = lowest * ss / ts;  // in target sectors
    n = std::min<uint64_t>(n, kMaxBootTrack);
    for (uint32_t i = 0; targetEntries && i < targetCount; ++i) {
        if (targetEntries[i].SectorCount != 0 && targetEntries[i].StartSector != 0)
            n = std::min<uint64_t>(n, targetEntries[i].StartSector);
    }
    return uint32_t(n);
}

int CopyBootTrackSectors(clCloneDisk* source, clCloneDisk* target, uint32_t sectors) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ss == 0) return kMsgReadFailed;
    if (ts == 0) return kMsgWriteFailed;
    const uint64_t bytes = uint64_t(sectors) * ts;  // the boot track, in target sectors
    const uint32_t larger = std::max(ss, ts);
    uint8_t* buffer = static_cast<uint8_t*>(std::calloc(1, size_t(sectors) * larger + larger));
    uint8_t* targetZero = static_cast<uint8_t*>(std::calloc(1, ts));
    int result = 0;
    if (!buffer || !targetZero) {
        result = kMsgNoMemory;
    } else if (!target->ReadDiskSectors(0, targetZero, 1)) {
        result = kMsgWriteFailed;
    } else {
        const uint32_t sourceSectors = uint32_t(DivCeil(bytes, ss));
        if (!source->ReadDiskSectors(0, buffer, sourceSectors)) {
            result = kMsgReadFailed;
        } else {
            // Sector 0 keeps the target's own signature and partition table: the source's table
            // never reaches the target.
            std::memcpy(buffer + 440, targetZero + 440, 512 - 440);
            if (!target->WriteDiskSectors(0, buffer, sectors)) result = kMsgWriteFailed;
        }
    }
    std::free(targetZero);
    std::free(buffer);
    return result;
}

uint8_t* GetPlainMbr(clCloneDisk* disk) {
    const uint32_t size = disk->QuerySectorSize();
    if (size < 512) return nullptr;
    uint8_t* mbr = static_cast<uint8_t*>(std::calloc(2, size));
    if (!mbr) return nullptr;
    if (!disk->ReadDiskSectors(0, mbr, 1)) {
        std::free(mbr);
        return nullptr;
    }
    if (std::memcmp(mbr + 3, "KVEXLOAD", 8) != 0) return mbr;
    uint8_t* saved = mbr + size;
    if (!disk->ReadDiskSectors(mbr[kBootLoaderSavedSectorOffset], saved, 1)) {
        std::free(mbr);
        return nullptr;
    }
    std::memcpy(mbr, saved, 446);
    mbr[510] = saved[510];
    mbr[511] = saved[511];
    return mbr;
}

int InstallBootLoader(clCloneDisk* source, clCloneDisk* target, uint32_t savedSector) {
    const uint32_t s = target->QuerySectorSize();
    if (s < 512 || savedSector > 255) return kMsgWriteFailed;
    uint8_t* mbr = GetPlainMbr(source);
    if (!mbr) return kMsgReadFailed;
    uint8_t* work = static_cast<uint8_t*>(std::calloc(2, s));
    if (!work) {
        std::free(mbr);
        return kMsgNoMemory;
    }
    int result = 0;
    uint8_t* first = work;
    uint8_t* second = work + s;
    std::memcpy(first, mbr, 512);
    if (!target->ReadDiskSectors(0, second, 1)) {
        result = kMsgWriteFailed;
    } else {
        std::memcpy(first + 446, second + 446, 64);
        if (s != 512) {
            if (!target->WriteDiskSectors(0, first, 1)) result = kMsgWriteFailed;
        } else {
            if (!target->WriteDiskSectors(savedSector, first, 1)) {
                result = kMsgWriteFailed;
            } else {
                std::memcpy(first, GetBootLoaderImage(), kBootLoaderBytes);
                first[kBootLoaderSavedSectorOffset] = uint8_t(savedSector);
                std::memcpy(first + 440, second + 440, 4);
                if (!target->WriteDiskSectors(0, first, 1)) result = kMsgWriteFailed;
            }
        }
    }
    std::free(work);
    std::free(mbr);
    return result;
}

int CopyBootTrack(clCloneDisk* source, clCloneDisk* target, const PartitionTableEntry* targetEntries,
                  uint32_t targetCount) {
    const uint32_t n = GetBootTrackLength(source, target, targetEntries, targetCount);
    if (n <= 2) return kMsgReadFailed;
    int result = CopyBootTrackSectors(source, target, n);
    if (result != 0) return result;
    return InstallBootLoader(source, target, n - 1);
}
