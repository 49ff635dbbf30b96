// File-system recognition, layout loading, layout plans for a target of another size and the
// boot-sector stores, from a boot sector given by the input. Input: 512 bytes, then partition and
// target sizes (u64 each, cut to 40 bits) and the disk sector size choice (u8).
#include <cstring>
#include <vector>

#include "clone/fs_kind.h"
#include "fuzz/support/fuzz_support.h"

namespace {

// Tests a finished plan for contradictions within itself; the fat flag adds the order of reserved
// area, first FAT and data area, which an NTFS plan does not have.
void CheckPlan(const FsLayout& l, bool fat) {
    // A zero sector size gives 0 here instead of a division by zero, and so does a cluster smaller
    // than a sector; the next check then reports either.
    const uint32_t spc = l.BytesPerSector ? l.ClusterBytes / l.BytesPerSector : 0;
    fuzz::Check(spc != 0, "a plan has a cluster of whole sectors");
    fuzz::Check(l.DataSector <= l.TotalSectors, "data area starts inside the volume");
    if (fat) {
        fuzz::Check(l.Fat1Sector >= l.ReservedSectors || l.ReservedSectors == 0, "first FAT after the reserved area");
        // FatBytes is in bytes, so both sides are compared in bytes, widened to 64 bits so that
        // the products cannot wrap. With 512-byte sectors, a FAT at sector 1 of 4608 bytes ends at
        // byte 5120, so data may start at sector 10 or later.
        fuzz::Check(uint64_t(l.Fat1Sector) * l.BytesPerSector + l.FatBytes <= uint64_t(l.DataSector) * l.BytesPerSector ||
                        l.Fat1Sector == 0,
                    "first FAT ends before the data area");
    }
    uint64_t sector = 0;
    // A false return means there is no sector to judge, so the bound is tested only on success.
    if (ClusterToSector(l, l.FirstCluster, sector)) fuzz::Check(sector < l.TotalSectors, "cluster sector inside");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    std::vector<uint8_t> boot = in.Block(512);
    // With at most 40 bits of sectors, a byte count at 4096 bytes per sector stays below 2^52 and
    // fits 64 bits.
    const uint64_t partition = in.U64() & ((uint64_t(1) << 40) - 1);
    const uint64_t targetSectors = in.U64() & ((uint64_t(1) << 40) - 1);
    const uint8_t pick = in.U8();
    const uint32_t diskSector = (pick & 1) ? 4096 : 512;

    FsKind kind = GetFsKind(boot.data());
    (void)GetFsKindName(kind);
    // The signature probe, over the input as the start of a partition.
    const FsKind probed = GetVolumeKind(data, uint32_t(size < kFsProbeBytes ? size : kFsProbeBytes));
    // An input under 512 bytes is exempt because the probe sees only the bytes given, while kind
    // comes from a full 512-byte block. An unnamed first sector is exempt because the probe may
    // recognise more.
    fuzz::Check(size < 512 || kind == fsNotFormatted || kind == fsUnknown || probed == kind,
                "the probe keeps what the first sector names");

    FsLayout source;
    // Bit 1 of pick hands the loader a sector size of 0, so a successful load must have filled in
    // a real one to pass the checks below.
    source.BytesPerSector = (pick & 2) ? 0 : diskSector;
    source.TotalSectors = partition;
    bool loaded = false;
    switch (kind) {
        case fsFat12:
        case fsFat16: loaded = LoadFatLayout(boot.data(), source); break;
        case fsFat32: loaded = LoadFat32Layout(boot.data(), source); break;
        case fsNtfs: loaded = LoadNtfsLayout(boot.data(), source); break;
        default:
            // Every loader must refuse or accept any bytes without harm.
            (void)LoadFatLayout(boot.data(), source);
            (void)LoadFat32Layout(boot.data(), source);
            (void)LoadNtfsLayout(boot.data(), source);
            return 0;
    }
    // Past this point the source must hold usable sizes, since its sector size is a divisor
    // further down.
    if (!loaded) return 0;
    fuzz::Check(source.BytesPerSector >= 1 && IsPowerOfTwo(source.BytesPerSector), "loaded sector size");
    fuzz::Check(source.ClusterBytes != 0 && IsPowerOfTwo(source.ClusterBytes), "loaded cluster size");
    (void)LargestArea(source);
    if (kind != fsNtfs) (void)FatDataClusters(source);

    // Only the volume size differs from the source; positions such as Fat1Sector and DataSector
    // are not copied, as they depend on that size.
    FsLayout target;
    target.BytesPerSector = source.BytesPerSector;
    target.TotalSectors = targetSectors;
    target.ReservedSectors = source.ReservedSectors;
    target.ClusterBytes = source.ClusterBytes;
    target.RootDirBytes = source.RootDirBytes;
    target.MftRecordBytes = source.MftRecordBytes;
    target.IndexRecordBytes = source.IndexRecordBytes;
    std::vector<uint8_t> copy(boot);
    bool planned = false;
    // The assignment inside each condition records whether the planner for this kind accepted the
    // size; after a refusal no store runs and CheckPlan is skipped.
    if (kind == fsFat12 && (planned = PlanFat12Layout(target))) {
        fuzz::Check(FatDataClusters(target) <= kFat12MaxClusters, "FAT12 plan cluster count");
        StoreFatBoot(target, copy.data(), "FAT12   ");
    } else if (kind == fsFat16 && (planned = PlanFat16Layout(target))) {
        uint32_t n = FatDataClusters(target);
        // FAT types are told apart by cluster count alone, so a plan outside its range would be
        // read as another type.
        fuzz::Check(n >= kFat16MinClusters && n <= kFat16MaxClusters, "FAT16 plan cluster count");
        StoreFatBoot(target, copy.data(), "FAT16   ");
    } else if (kind == fsFat32 && (planned = PlanFat32Layout(target))) {
        uint32_t n = FatDataClusters(target);
        fuzz::Check(n >= kFat32MinClusters && n <= kFat32MaxClusters, "FAT32 plan cluster count");
        StoreFat32Boot(target, copy.data(), 2);
    } else if (kind == fsNtfs && (planned = PlanNtfsLayout(target))) {
        StoreNtfsBoot(target, copy.data(), 4, target.TotalSectors / 2);
    }
    if (planned) CheckPlan(target, kind != fsNtfs);

    const uint32_t spc = source.ClusterBytes / source.BytesPerSector;
    // NTFS keeps a record size as a signed byte: clusters if positive, a power of two if negative.
    // 1024-byte records in 4096-byte clusters become -10.
    int8_t code = EncodeRecordSize(source.MftRecordBytes, source.BytesPerSector, spc);
    if (code != 0) {
        fuzz::Check(DecodeRecordSize(code, source.BytesPerSector, spc) == source.MftRecordBytes,
                    "record-size code round trip");
    }
    (void)DecodeRecordSize(int8_t(pick), source.BytesPerSector, spc);
    return 0;
}
