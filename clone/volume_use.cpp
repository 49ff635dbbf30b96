#include "clone/volume_use.h"

#include "clone/clone_process.h"
#include "clone/fs_kind.h"
#include "winsupport/bytes.h"

namespace {

constexpr uint64_t kMaxMarginBytes = 64ull << 20;
constexpr uint64_t kNoLimit = ~0ull;
// Partitions are planned within what a partition table can describe.
constexpr uint64_t kMostSectors = 0xFFFFFFFFull;

bool IsFat(uint8_t kind) { return kind == fsFat12 || kind == fsFat16 || kind == fsFat32; }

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
bool FatFits(const VolumeUse& use, uint32_t sectorBytes, uint64_t sectors) {
    FsLayout t;
    if (!PlanFat(use, sectorBytes, sectors, t)) return false;
    // Clusters the FAT can chain and the area holds.
    uint64_t entries = use.Kind == fsFat12 ? uint64_t(t.FatBytes) * 2 / 3 : use.Kind == fsFat16 ? t.FatBytes / 2 : t.FatBytes / 4;
    uint64_t room = FatDataClusters(t);
    if (entries < 3) return false;
    if (room > entries - 2) room = entries - 2;
    const uint64_t perSource = t.ClusterBytes < use.ClusterBytes ? use.ClusterBytes / t.ClusterBytes : 1;
    const uint64_t needed = use.UsedClusters * perSource + DivCeil(GetVolumeMargin(use), t.ClusterBytes);
    return needed <= room;
}

// Bytes of the NTFS volume's new metadata that do not depend on its size, and the clusters of a
// volume bitmap for `clusters` clusters.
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
        // The smallest size whose plan fits: the plans change cluster sizes in steps, so the
        // search ends on a size that is checked.
        const uint64_t most = GetMaximumVolumeBytes(use, targetSectorBytes);
        uint64_t lo = 1, hi = most == kNoLimit ? kMostSectors : most / ts;
        if (!FatFits(use, targetSectorBytes, hi)) return 0;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (FatFits(use, targetSectorBytes, mid)) hi = mid;
            else lo = mid + 1;
        }
        while (lo < kMostSectors && !FatFits(use, targetSectorBytes, lo)) ++lo;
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
    const uint64_t ts = targetSectorBytes;
    if (ts == 0 || !IsFat(use.Kind)) return kNoLimit;
    FsLayout t;
    if (PlanFat(use, targetSectorBytes, kMostSectors, t)) return kNoLimit;
    // The largest size the plan accepts: the FAT12 and FAT16 clusters end at 256 KiB.
    uint64_t lo = 1, hi = kMostSectors;
    while (lo < hi) {
        const uint64_t mid = hi - (hi - lo) / 2;
        if (PlanFat(use, targetSectorBytes, mid, t)) lo = mid;
        else hi = mid - 1;
    }
    return lo * ts;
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
    bool measured = false;
    if (clone) {
        measured = clone->MeasureSource(use) == crOk;
        delete clone;
    }
    if (!measured) {
        const uint8_t kind = use.Kind;
        use = VolumeUse();
        use.Kind = kind;
    }
    process->DestroyProcess();
    return measured;
}
