#include "clone/volume_use.h"

#include "clone/clone_process.h"
#include "clone/fs_kind.h"
#include "platform/base/bytes.h"

namespace {

constexpr uint64_t kMaxMarginBytes = 64ull << 20;
constexpr uint64_t kNoLimit = ~0ull;
// Partitions are planned within what a partition table can describe.
constexpr uint64_t kMostSectors = 0xFFFFFFFFull;

bool IsFat(uint8_t kind) { return kind == fsFat12 || kind == fsFat16 || kind == fsFat32; }
bool IsFolderCloneKind(uint8_t kind) { return IsFat(kind) || kind == fsNtfs; }

// The target layout the FAT clone plans for a partition of `sectors` target sectors.
bool PlanFat(const VolumeUse& use, uint32_t sectorBytes, uint64_t sectors, FsLayout& t) {
    ResetLayout(t);
    t.BytesPerSector = sectorBytes;
    t.TotalSectors = sectors;
    t.ReservedSectors = use.ReservedSectors;
    t.ClusterBytes = use.ClusterBytes;
    t.RootDirBytes = use.RootDirBytes;
    const bool planned = use.Kind == fsFat12   ? PlanFat12Layout(t)
                         : use.Kind == fsFat16 ? PlanFat16Layout(t)
                                               : PlanFat32Layout(t);
    return planned && t.FatBytes != 0 && t.ClusterBytes != 0;
}

// Whether a FAT volume of `sectors` target sectors holds the used clusters and the margin.
bool FatFits(const VolumeUse& use, uint32_t sectorBytes, uint64_t sectors, bool margin = true) {
    FsLayout t;
    if (!PlanFat(use, sectorBytes, sectors, t)) return false;
    // Clusters the FAT can chain and the area holds.
    uint64_t entries = use.Kind == fsFat12 ? uint64_t(t.FatBytes) * 2 / 3 : use.Kind == fsFat16 ? t.FatBytes / 2 : t.FatBytes / 4;
    uint64_t room = FatDataClusters(t);
    if (entries < 3) return false;
    if (room > entries - 2) room = entries - 2;
    const uint64_t perSource = t.ClusterBytes < use.ClusterBytes ? use.ClusterBytes / t.ClusterBytes : 1;
    const uint64_t needed = use.UsedClusters * perSource + (margin ? DivCeil(GetVolumeMargin(use), t.ClusterBytes) : 0);
    return needed <= room;
}

// The largest size in target sectors that the FAT plan accepts: a size that plans is found among
// the powers of two (too small and too large sizes fail alike), then the upper edge is searched.
// False when no size plans.
bool FatPlanLimit(const VolumeUse& use, uint32_t sectorBytes, uint64_t& most) {
    FsLayout t;
    uint64_t good = 0;
    for (uint64_t s = 1; s <= kMostSectors && good == 0; s *= 2)
        if (PlanFat(use, sectorBytes, s, t)) good = s;
    if (good == 0) return false;
    if (PlanFat(use, sectorBytes, kMostSectors, t)) {
        most = kMostSectors;
        return true;
    }
    uint64_t lo = good, hi = kMostSectors;
    while (lo < hi) {
        const uint64_t mid = hi - (hi - lo) / 2;
        if (PlanFat(use, sectorBytes, mid, t)) lo = mid;
        else hi = mid - 1;
    }
    most = lo;
    return true;
}

// The bytes of a volume bitmap for `clusters` clusters, in whole clusters.
uint64_t NtfsBitmapBytes(uint64_t clusters, uint32_t clusterBytes) {
    return RoundUp(RoundUp(DivCeil(clusters, 8), 8), clusterBytes);
}

}  // namespace

uint64_t GetVolumeMargin(const VolumeUse& use) {
    const uint64_t used = use.UsedClusters * use.ClusterBytes;
    const uint64_t tenth = used / 10;
    return tenth < kMaxMarginBytes ? tenth : kMaxMarginBytes;
}

uint64_t GetMinimumVolumeBytes(const VolumeUse& use, uint32_t targetSectorBytes) {
    const uint64_t ts = targetSectorBytes;
    if (ts == 0 || use.ClusterBytes == 0) return 0;
    if (IsFat(use.Kind)) {
        // The smallest size whose plan holds the data, below the largest the plan accepts; the
        // plans change cluster sizes in steps, so the search ends on a size that is checked.
        uint64_t most = 0;
        if (!FatPlanLimit(use, targetSectorBytes, most) || !FatFits(use, targetSectorBytes, most)) return 0;
        uint64_t lo = 1, hi = most;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (FatFits(use, targetSectorBytes, mid)) hi = mid;
            else lo = mid + 1;
        }
        while (lo < most && !FatFits(use, targetSectorBytes, lo)) ++lo;
        return lo * ts;
    }
    if (use.Kind == fsNtfs) {
        const uint64_t cb = use.ClusterBytes < ts ? ts : use.ClusterBytes;
        const uint64_t recordBytes = use.MftRecordBytes < ts ? ts : use.MftRecordBytes;
        const uint64_t fixed = RoundUp(use.UsedClusters * use.ClusterBytes, cb) +
                               RoundUp(use.MftRecords * recordBytes, cb) +
                               RoundUp(RoundUp(DivCeil(use.MftRecords, 8), 8), cb) +
                               RoundUp(4 * recordBytes, cb) + RoundUp(use.LogFileBytes, cb) +
                               RoundUp(GetVolumeMargin(use), cb);
        // The volume bitmap grows with the volume; the last sector holds the backup boot sector.
        uint64_t bytes = fixed;
        for (int i = 0; i < 4; ++i) bytes = fixed + NtfsBitmapBytes(bytes / cb + 1, uint32_t(cb));
        return RoundUp(bytes, cb) + ts;
    }
    return 0;
}

uint64_t GetMaximumVolumeBytes(const VolumeUse& use, uint32_t targetSectorBytes) {
    uint64_t most = 0;
    if (targetSectorBytes == 0 || !IsFat(use.Kind) || !FatPlanLimit(use, targetSectorBytes, most)) return kNoLimit;
    return most == kMostSectors ? kNoLimit : most * targetSectorBytes;
}

bool VolumeHoldsIn(const VolumeUse& use, uint32_t targetSectorBytes, uint64_t bytes) {
    if (targetSectorBytes == 0 || use.ClusterBytes == 0) return false;
    const uint64_t sectors = bytes / targetSectorBytes;
    if (IsFat(use.Kind)) return FatFits(use, targetSectorBytes, sectors, false);
    if (use.Kind != fsNtfs || sectors < 2) return false;
    const uint64_t cb = use.ClusterBytes < targetSectorBytes ? targetSectorBytes : use.ClusterBytes;
    const uint64_t clusters = (sectors - 1) * targetSectorBytes / cb;
    return use.UsedClusters * use.ClusterBytes / cb + NtfsBitmapBytes(clusters, uint32_t(cb)) / cb <= clusters;
}

bool MeasureVolume(clStorage* disk, uint64_t start, uint64_t count, VolumeUse& use) {
    use = VolumeUse();
    if (!disk || count == 0) return false;
    auto* process = new clReplikonProcess();
    auto* reader = new clCustomCloneDiskDriveRead();
    reader->WaitForCleanFat = false;
    reader->SetSource(disk, start, count);
    process->Source = reader;
    // The clone is chosen by the source; the target stream is never used by a measurement.
    process->Target = new clCustomDriveWrite();
    clCustomDriveClone* clone = process->CreateClone();
    use.Kind = reader->FsKind;
    bool measured = false, damaged = false;
    if (clone) {
        const int r = clone->MeasureSource(use);
        measured = r == crOk;
        damaged = IsFolderCloneKind(use.Kind) && (r == crReadFailed || r == crBadFileSystem) && !reader->DeviceReadFailed;
        delete clone;
    }
    if (!measured) {
        const uint8_t kind = use.Kind;
        use = VolumeUse();
        use.Kind = kind;
        use.Damaged = damaged;
    }
    process->DestroyProcess();
    return measured;
}
