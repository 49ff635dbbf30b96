#include "clone/fs_kind.h"

#include <cstring>

namespace {

// Exactly 8 bytes are compared, so shorter names are passed padded with blanks.
bool TextAt(const uint8_t* sector, int offset, const char* text) {
    return std::memcmp(sector + offset, text, 8) == 0;
}

// The fields of a boot sector whose bytes per sector and sectors per cluster are sound, with the
// cluster's sectors decoded (NTFS also codes large clusters as a power of two) and the bytes per
// sector equal to the disk's.
bool ReadCheckedBoot(const uint8_t* bootSector, const FsLayout& layout, BootSectorFields& boot, bool ntfs) {
    if (!bootSector) return false;
    boot = ReadBootSectorFields(bootSector);
    if (ntfs) boot.SectorsPerCluster = DecodeSectorsPerCluster(uint8_t(boot.SectorsPerCluster));
    const uint32_t bytesPerSector = boot.BytesPerSector, sectorsPerCluster = boot.SectorsPerCluster;
    if (!IsPowerOfTwo(bytesPerSector) || !IsPowerOfTwo(sectorsPerCluster)) return false;
    if (layout.BytesPerSector != 0 && layout.BytesPerSector != bytesPerSector) return false;
    if (uint64_t(bytesPerSector) * sectorsPerCluster > kMaxNtfsClusterBytes) return false;
    return true;
}

// Logical sectors of 512 to 4096 bytes and 1 to 128 of them a cluster, both powers of two.
bool FatGeometrySound(const BootSectorFields& boot) {
    const uint32_t bps = boot.BytesPerSector, spc = boot.SectorsPerCluster;
    return IsPowerOfTwo(bps) && bps >= 512 && bps <= 4096 && IsPowerOfTwo(spc) && spc <= 128;
}

// A FAT boot sector's fields in the disk's sectors: a volume whose logical sectors are larger
// than the disk's counts k disk sectors for each; one whose logical sectors are smaller is taken
// when every area starts on a disk sector and a cluster is whole disk sectors. `scaleUp` tells
// which way, `k` by how much. False when the volume cannot be described in disk sectors.
bool FatDiskScale(const BootSectorFields& boot, uint32_t diskSector, uint32_t fatSectors, bool& scaleUp, uint32_t& k) {
    const uint32_t bps = boot.BytesPerSector, spc = boot.SectorsPerCluster;
    if (!FatGeometrySound(boot)) return false;
    const uint32_t disk = diskSector ? diskSector : bps;
    if (!IsPowerOfTwo(disk)) return false;
    scaleUp = bps >= disk;
    k = scaleUp ? bps / disk : disk / bps;
    if (scaleUp) return true;
    const uint64_t rootSectors = DivCeil(uint64_t(boot.RootEntries) * 32, bps);
    return boot.ReservedSectors % k == 0 && fatSectors % k == 0 && rootSectors % k == 0 && spc % k == 0;
}

}  // namespace

// value & (value - 1) clears the lowest set bit: 4096 leaves 0, 6 leaves 4. Zero needs its own
// test because it would leave 0 too.
bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint32_t DecodeSectorsPerCluster(uint8_t code) {
    if (code <= 0x80) return code;
    const int shift = 256 - code;
    return shift > 31 ? 0 : uint32_t(1) << shift;
}

uint8_t EncodeSectorsPerCluster(uint32_t sectors) {
    if (sectors <= 0x80) return uint8_t(sectors);
    if (!IsPowerOfTwo(sectors)) return 0;
    int shift = 0;
    while ((uint32_t(1) << shift) != sectors) ++shift;
    return uint8_t(256 - shift);
}

bool FatNeedsSectorCopy(const uint8_t* bootSector, uint32_t diskSectorBytes, bool fat32) {
    return bootSector && FatGeometrySound(ReadBootSectorFields(bootSector)) &&
           !FatFitsDiskSectors(bootSector, diskSectorBytes, fat32);
}

bool FatFitsDiskSectors(const uint8_t* bootSector, uint32_t diskSectorBytes, bool fat32) {
    if (!bootSector) return false;
    const BootSectorFields boot = ReadBootSectorFields(bootSector);
    bool up = false;
    uint32_t k = 1;
    return FatDiskScale(boot, diskSectorBytes, fat32 ? boot.FatSectors32 : boot.FatSectors16, up, k);
}

// The fields of several file systems are read from the same bytes, so only those of the volume's
// own kind mean anything. Byte 37, for instance, is both Fat16Flags and part of FatSectors32, and
// MftCluster at 48 covers BackupBootSector at 50. Nothing is checked here.
BootSectorFields ReadBootSectorFields(const uint8_t* b) {
    BootSectorFields f;
    f.BytesPerSector = LoadLe16(b + 11);
    f.SectorsPerCluster = b[13];
    f.ReservedSectors = LoadLe16(b + 14);
    f.FatCount = b[16];
    f.RootEntries = LoadLe16(b + 17);
    f.FatSectors16 = LoadLe16(b + 22);
    f.Fat16Flags = b[37];
    f.FatSectors32 = LoadLe32(b + 36);
    f.RootCluster = LoadLe32(b + 44);
    f.BackupBootSector = LoadLe16(b + 50);
    f.Fat32Flags = b[65];
    f.MftCluster = LoadLe64(b + 48);
    f.MftMirrorCluster = LoadLe64(b + 56);
    // The sign matters: 0xF6 is -10, which DecodeRecordSize turns into 2^10 = 1024 bytes.
    f.MftRecordCode = static_cast<int8_t>(b[64]);
    f.IndexRecordCode = static_cast<int8_t>(b[68]);
    return f;
}

// Needs 512 readable bytes. Without the 55 AA mark the answer is fsNotFormatted, with the mark but
// no known text it is fsUnknown; GetVolumeKind relies on the difference. The texts at offset 54
// are tested before FAT32's at 82, so StoreFat32Boot has to clear the bytes at 54.
FsKind GetFsKind(const uint8_t* bootSector) {
    if (!bootSector) return fsNotFormatted;
    if (bootSector[510] != 0x55 || bootSector[511] != 0xAA) return fsNotFormatted;
    if (TextAt(bootSector, 54, "FAT16   ")) return fsFat16;
    if (TextAt(bootSector, 54, "FAT12   ")) return fsFat12;
    if (TextAt(bootSector, 82, "FAT32   ")) return fsFat32;
    if (TextAt(bootSector, 3, "EXFAT   ")) return fsExFat;
    if (TextAt(bootSector, 3, "NTFS    ")) return fsNtfs;
    return fsUnknown;
}

namespace {

// ext2/3/4: the superblock at byte 1024, magic 0xEF53 at its offset 56; the feature words tell
// the three apart.
FsKind ExtKind(const uint8_t* head, uint32_t bytes) {
    // The superblock fills bytes 1024 to 2047, so less than 2048 bytes cannot hold it.
    if (bytes < 2048) return fsNotFormatted;
    const uint8_t* sb = head + 1024;
    if (LoadLe16(sb + 56) != 0xEF53) return fsNotFormatted;
    if (LoadLe32(sb + 24) > 6) return fsNotFormatted;  // block size above 64 KiB: not a superblock
    // The ext4 features are tested before the journal, because an ext4 volume usually has a
    // journal too and would otherwise be taken for ext3.
    const uint32_t compat = LoadLe32(sb + 92), incompat = LoadLe32(sb + 96), roCompat = LoadLe32(sb + 100);
    // extents, 64-bit, flexible groups, huge files, large directories, metadata checksums
    if ((incompat & (0x40 | 0x80 | 0x200)) != 0 || (roCompat & (0x8 | 0x20 | 0x400)) != 0) return fsExt4;
    if (compat & 0x4) return fsExt3;  // a journal
    return fsExt2;
}

// Linux swap: "SWAPSPACE2" or "SWAP-SPACE" in the last ten bytes of the first page.
bool IsSwap(const uint8_t* head, uint32_t bytes) {
    // The page size depends on the machine that made the swap area, so each power of two from 4096
    // is tried while it fits in the probed bytes. For 4096 the mark starts at 4086.
    for (uint32_t page = 4096; page <= kFsProbeBytes && page <= bytes; page *= 2) {
        const uint8_t* sig = head + page - 10;
        if (std::memcmp(sig, "SWAPSPACE2", 10) == 0 || std::memcmp(sig, "SWAP-SPACE", 10) == 0) return true;
    }
    return false;
}

// LVM2 physical volume: "LABELONE" at the start of one of the first four 512-byte sectors, the
// label's own sector number at offset 8 and "LVM2 001" at offset 24.
bool IsLvm2(const uint8_t* head, uint32_t bytes) {
    for (uint32_t n = 0; n < 4 && (n + 1) * 512 <= bytes; ++n) {
        const uint8_t* label = head + n * 512;
        // The label names the sector it was written to, so one that lies in another sector is not
        // accepted.
        if (std::memcmp(label, "LABELONE", 8) == 0 && LoadLe64(label + 8) == n &&
            std::memcmp(label + 24, "LVM2 001", 8) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Boot sector texts decide first. A sector with 55 AA but no known text is not final, because a
// volume of another kind can carry boot code there, so the signatures are tried next. When none
// matches, the first answer is returned, which keeps fsUnknown apart from fsNotFormatted.
FsKind GetVolumeKind(const uint8_t* head, uint32_t bytes) {
    if (!head || bytes < 512) return fsNotFormatted;
    const FsKind first = GetFsKind(head);
    if (first != fsNotFormatted && first != fsUnknown) return first;
    if (first == fsUnknown && TextAt(head, 3, "-FVE-FS-")) return fsBitLocker;
    const FsKind ext = ExtKind(head, bytes);
    if (ext != fsNotFormatted) return ext;
    if (IsLvm2(head, bytes)) return fsLvm2;
    if (IsSwap(head, bytes)) return fsLinuxSwap;
    return first;
}

// These are the kinds GetVolumeKind finds beyond those of GetFsKind. A new signature has to be
// added here and in GetFsKindName as well.
bool IsSignatureKind(FsKind kind) {
    switch (kind) {
        case fsLinuxSwap: case fsExt2: case fsLvm2: case fsBitLocker: case fsExt3: case fsExt4: return true;
        default: return false;
    }
}

const char* GetFsKindName(FsKind kind) {
    switch (kind) {
        case fsNotFormatted: return "not formatted";
        case fsFat12: return "FAT12";
        case fsFat16: return "FAT16";
        case fsNtfs: return "NTFS";
        case fsFat32: return "FAT32";
        case fsExFat: return "exFAT";
        case fsExt2: return "ext2";
        case fsExt3: return "ext3";
        case fsExt4: return "ext4";
        case fsLinuxSwap: return "Linux swap";
        case fsLvm2: return "LVM2";
        case fsBitLocker: return "BitLocker";
        default: return "Unknown";
    }
}

void ResetLayout(FsLayout& layout) { layout = FsLayout(); }

void ClearLayoutKeepSize(FsLayout& layout) {
    FsLayout cleared;
    // Both record sizes are set to 0 here, so the result does not depend on the defaults of
    // FsLayout.
    cleared.MftRecordBytes = 0;
    cleared.IndexRecordBytes = 0;
    cleared.BytesPerSector = layout.BytesPerSector;
    cleared.TotalSectors = layout.TotalSectors;
    cleared.ClusterBytes = layout.ClusterBytes;
    layout = cleared;
}

bool LoadFatLayout(const uint8_t* bootSector, FsLayout& layout) {
    if (!bootSector) return false;
    const BootSectorFields boot = ReadBootSectorFields(bootSector);
    bool up = false;
    uint32_t k = 1;
    if (!FatDiskScale(boot, layout.BytesPerSector, boot.FatSectors16, up, k)) return false;
    const uint32_t bps = boot.BytesPerSector;
    const uint32_t disk = up ? bps / k : bps * k;
    // Logical sectors to disk sectors.
    auto toDisk = [&](uint64_t n) { return up ? n * k : n / k; };
    const uint64_t reserved = toDisk(boot.ReservedSectors), fatSectors = toDisk(boot.FatSectors16);
    const uint64_t lastFat = boot.FatCount == 1 ? reserved : reserved + fatSectors;
    const uint64_t rootSector = lastFat + fatSectors;
    const uint32_t rootBytes = boot.RootEntries * 32;
    // A root directory that ends inside a sector still occupies that sector.
    const uint64_t data = rootSector + toDisk(DivCeil(rootBytes, bps));
    if (data > 0xFFFFFFFFull) return false;

    layout.BytesPerSector = disk;
    layout.ClusterBytes = boot.SectorsPerCluster * bps;
    layout.ReservedSectors = uint32_t(reserved);
    layout.FatBytes = boot.FatSectors16 * bps;
    layout.RootDirBytes = rootBytes;
    layout.Fat1Sector = uint32_t(reserved);
    layout.Fat2Sector = boot.FatCount == 1 ? 0 : uint32_t(lastFat);
    layout.RootDirSector = uint32_t(rootSector);
    layout.DataSector = uint32_t(data);
    layout.FirstCluster = 2;
    return true;
}

bool LoadFat32Layout(const uint8_t* bootSector, FsLayout& layout) {
    if (!bootSector) return false;
    const BootSectorFields boot = ReadBootSectorFields(bootSector);
    bool up = false;
    uint32_t k = 1;
    if (!FatDiskScale(boot, layout.BytesPerSector, boot.FatSectors32, up, k)) return false;
    const uint32_t bps = boot.BytesPerSector;
    const uint32_t disk = up ? bps / k : bps * k;
    auto toDisk = [&](uint64_t n) { return up ? n * k : n / k; };
    const uint64_t reserved = toDisk(boot.ReservedSectors), fatSectors = toDisk(boot.FatSectors32);
    const uint64_t fatBytes = uint64_t(boot.FatSectors32) * bps;
    const uint64_t lastFat = boot.FatCount == 1 ? reserved : reserved + fatSectors;
    const uint64_t data = lastFat + fatSectors;
    if (fatBytes > 0xFFFFFFFFull || data > 0xFFFFFFFFull) return false;

    layout.BytesPerSector = disk;
    layout.ClusterBytes = boot.SectorsPerCluster * bps;
    layout.ReservedSectors = uint32_t(reserved);
    layout.FatBytes = static_cast<uint32_t>(fatBytes);
    layout.RootDirBytes = 0;
    layout.RootDirSector = 0;
    layout.Fat1Sector = uint32_t(reserved);
    layout.Fat2Sector = boot.FatCount == 1 ? 0 : static_cast<uint32_t>(lastFat);
    layout.DataSector = static_cast<uint32_t>(data);
    layout.FirstCluster = 2;
    return true;
}

bool LoadNtfsLayout(const uint8_t* bootSector, FsLayout& layout) {
    BootSectorFields boot;
    if (!ReadCheckedBoot(bootSector, layout, boot, true)) return false;
    const uint32_t bps = boot.BytesPerSector, spc = boot.SectorsPerCluster;
    uint32_t mft = DecodeRecordSize(boot.MftRecordCode, bps, spc);
    uint32_t index = DecodeRecordSize(boot.IndexRecordCode, bps, spc);
    if (mft == 0 || index == 0) return false;

    uint64_t total = layout.TotalSectors;
    ResetLayout(layout);
    layout.TotalSectors = total;
    layout.BytesPerSector = bps;
    layout.ClusterBytes = spc * bps;
    layout.MftRecordBytes = mft;
    layout.IndexRecordBytes = index;
    layout.ReservedSectors = 0;
    layout.DataSector = 0;
    layout.FirstCluster = 0;
    return true;
}

namespace {

// The FAT12/16 sector fields of a plan with two FATs.
void SetFatSectors(FsLayout& layout, uint32_t fatSectors) {
    layout.Fat1Sector = layout.ReservedSectors;
    layout.Fat2Sector = layout.ReservedSectors + fatSectors;
    layout.RootDirSector = layout.ReservedSectors + 2 * fatSectors;
    // The plain division is exact because both callers have rounded RootDirBytes up to whole
    // sectors.
    layout.DataSector = layout.RootDirSector + layout.RootDirBytes / layout.BytesPerSector;
    layout.FirstCluster = 2;
}

// Data clusters left when the area before the data takes fixedSectors.
uint64_t ClustersAfter(const FsLayout& layout, uint64_t fixedSectors, uint32_t clusterBytes) {
    // Keeps the unsigned subtraction below from wrapping. clusterBytes must be at least one
    // sector, or spc would be 0; a partial cluster at the end is not counted.
    if (fixedSectors >= layout.TotalSectors) return 0;
    uint64_t spc = clusterBytes / layout.BytesPerSector;
    return (layout.TotalSectors - fixedSectors) / spc;
}

bool PlanUsable(const FsLayout& layout) {
    return IsPowerOfTwo(layout.BytesPerSector) && layout.TotalSectors != 0;
}

// Cluster size raised to a whole power-of-two number of sectors (at least one).
uint32_t NormalClusterBytes(uint32_t clusterBytes, uint32_t bytesPerSector) {
    // At 512 bytes per sector, a wish of 3000 goes through 1024 and 2048 to 4096, and 0 gives 512.
    // Growth stops once kMaxClusterBytes is reached.
    uint32_t size = bytesPerSector;
    while (size < clusterBytes && size < kMaxClusterBytes) size *= 2;
    return size;
}

}  // namespace

// ReservedSectors must be set before the call, as it is part of the fixed area. ClusterBytes and
// RootDirBytes are only wishes: the first may be doubled, the second is rounded up to whole
// sectors.
bool PlanFat12Layout(FsLayout& layout) {
    if (!PlanUsable(layout)) return false;
    const uint32_t bps = layout.BytesPerSector;
    layout.ClusterBytes = NormalClusterBytes(layout.ClusterBytes, bps);
    layout.RootDirBytes = static_cast<uint32_t>(RoundUp(layout.RootDirBytes ? layout.RootDirBytes : 1, bps));
    // 6144 bytes hold 4096 entries of 12 bits, the full range of FAT12. The FAT size thus does not
    // depend on the cluster size, and the loop below only has to count again.
    layout.FatBytes = static_cast<uint32_t>(RoundUp(6144, bps));
    const uint32_t fatSectors = layout.FatBytes / bps;
    const uint64_t fixed = uint64_t(layout.ReservedSectors) + 2ull * fatSectors + layout.RootDirBytes / bps;
    uint64_t clusters = ClustersAfter(layout, fixed, layout.ClusterBytes);
    while (clusters > kFat12MaxClusters) {
        layout.ClusterBytes *= 2;
        if (layout.ClusterBytes > kMaxClusterBytes) return false;
        clusters = ClustersAfter(layout, fixed, layout.ClusterBytes);
    }
    if (clusters == 0) return false;
    SetFatSectors(layout, fatSectors);
    return true;
}

bool PlanFat16Layout(FsLayout& layout) {
    if (!PlanUsable(layout)) return false;
    const uint32_t bps = layout.BytesPerSector;
    layout.ClusterBytes = NormalClusterBytes(layout.ClusterBytes, bps);
    layout.RootDirBytes = static_cast<uint32_t>(RoundUp(layout.RootDirBytes ? layout.RootDirBytes : 1, bps));
    const uint64_t head = uint64_t(layout.ReservedSectors) + layout.RootDirBytes / bps;

    // FAT sized for the clusters the area would hold without it, so it always suffices; the
    // count is then the real one with the two FATs taken away.
    auto plan = [&](uint32_t clusterBytes, uint32_t& fatSectors) -> uint64_t {
        uint64_t rough = ClustersAfter(layout, head, clusterBytes);
        // Two bytes for each cluster and four for entries 0 and 1. With 204800 sectors of 512
        // bytes, a head of 33 and 4096-byte clusters, rough is 25595, which needs 51194 bytes or
        // 100 sectors; with both FATs taken away 25570 clusters remain.
        uint64_t fatBytes = RoundUp(rough * 2 + 4, bps);
        // Keeps the FAT size within 32 bits for a huge volume; its cluster count is then still far
        // too high, so the loop below goes on to larger clusters.
        if (fatBytes > 0xFFFFFFFFull) fatBytes = RoundUp(0xFFFFFFFFull - bps, bps);
        fatSectors = static_cast<uint32_t>(fatBytes / bps);
        return ClustersAfter(layout, head + 2ull * fatSectors, clusterBytes);
    };

    uint32_t fatSectors = 0;
    uint64_t clusters = plan(layout.ClusterBytes, fatSectors);
    while (clusters > 65523) {
        layout.ClusterBytes *= 2;
        if (layout.ClusterBytes > kMaxClusterBytes) return false;
        clusters = plan(layout.ClusterBytes, fatSectors);
    }
    // Each step roughly doubles or halves the count. One that the loop above has just brought
    // under its limit is still near 32000, so this loop does not undo that work; it serves volumes
    // that are small for their cluster size.
    while (clusters <= 4086) {
        layout.ClusterBytes /= 2;
        if (layout.ClusterBytes < bps) return false;
        clusters = plan(layout.ClusterBytes, fatSectors);
    }
    if (clusters < kFat16MinClusters || clusters > kFat16MaxClusters) return false;
    if (fatSectors > 0xFFFF) return false;  // the boot sector holds the FAT size in 16 bits
    layout.FatBytes = fatSectors * bps;
    SetFatSectors(layout, fatSectors);
    return true;
}

bool PlanFat32Layout(FsLayout& layout) {
    if (!PlanUsable(layout)) return false;
    // The boot sector counts the volume's sectors in 32 bits.
    if (layout.TotalSectors > 0xFFFFFFFFull) return false;
    const uint32_t bps = layout.BytesPerSector;
    if (layout.ReservedSectors >= layout.TotalSectors) return false;
    layout.ClusterBytes = NormalClusterBytes(layout.ClusterBytes, bps);
    // Still includes the space of the FATs, so the counts in the first loop are slightly too high;
    // the second loop corrects them.
    const uint64_t bytes = (layout.TotalSectors - layout.ReservedSectors) * bps;

    // A preferred upper bound on the cluster count, not a fixed one: it is raised below when
    // keeping it would need clusters too large for the boot sector.
    uint64_t limit = 4177918;
    bool switched = false;
    uint32_t size = 0;
    for (;;) {
        // a. grow until the count is below the limit
        size = layout.ClusterBytes;
        // 64 GiB with 4096-byte clusters would have 16777216 clusters, then 8388608 and 4194304 as
        // the size doubles, all at or above the first limit; 32768-byte clusters bring it to
        // 2097152. Past kMaxClusterBytes the search changes once to 64 KiB clusters and a much
        // higher limit, and a second time it gives up.
        while (bytes / size >= limit) {
            size *= 2;
            if (size > kMaxClusterBytes) {
                if (switched) return false;
                switched = true;
                size = 65536;
                limit = 268435446;
            }
        }
        // b. shrink while the count is too small for FAT32
        while (bytes / size <= 65526) {
            size /= 2;
            if (size < bps) return false;
        }
        // The boot sector holds the sectors per cluster in one byte, so 256 does not fit. The
        // limit is then doubled, up to 16777215, and the search starts again from the wished size,
        // since a higher count permits smaller clusters.
        if (size / bps < 256) break;
        if (limit >= 16777215) return false;
        limit = limit * 2 > 16777215 ? 16777215 : limit * 2;
    }

    // The count is the real number of data clusters: the FATs come out of the area.
    uint64_t fatSectors = 0, clusters = 0;
    // The FATs can push a count that looked sufficient below the minimum. 1 GiB in 16384-byte
    // clusters is 65536 at first; two FATs of 513 sectors of 512 bytes leave 65503. When that is
    // too few, the cluster size is halved and the FATs are sized again.
    for (;;) {
        uint64_t rough = bytes / size;
        fatSectors = RoundUp((rough + 2) * 4, bps) / bps;
        clusters = ClustersAfter(layout, uint64_t(layout.ReservedSectors) + 2 * fatSectors, size);
        if (clusters >= kFat32MinClusters) break;
        size /= 2;
        if (size < bps) return false;
    }
    if (clusters > kFat32MaxClusters) return false;
    // FatBytes and the sector numbers are 32-bit fields, so larger values must be refused before
    // the casts.
    if (fatSectors * bps > 0xFFFFFFFFull || layout.ReservedSectors + 2 * fatSectors > 0xFFFFFFFFull) return false;

    layout.ClusterBytes = size;
    layout.FatBytes = static_cast<uint32_t>(fatSectors * bps);
    layout.RootDirBytes = 0;
    layout.RootDirSector = 0;
    layout.Fat1Sector = layout.ReservedSectors;
    layout.Fat2Sector = layout.ReservedSectors + static_cast<uint32_t>(fatSectors);
    layout.DataSector = layout.ReservedSectors + static_cast<uint32_t>(2 * fatSectors);
    layout.FirstCluster = 2;
    return true;
}

bool PlanNtfsLayout(FsLayout& layout) {
    const uint32_t bps = layout.BytesPerSector ? layout.BytesPerSector : 512;
    if (layout.ClusterBytes < bps) layout.ClusterBytes = bps;
    layout.RootDirBytes = 0;
    layout.FatBytes = 0;
    layout.Fat1Sector = 0;
    layout.Fat2Sector = 0;
    layout.RootDirSector = 0;
    layout.DataSector = 0;
    layout.FirstCluster = 0;
    // Records are never smaller than a sector: with 4096-byte sectors an MFT record grows from
    // 1024 to 4096 bytes.
    layout.MftRecordBytes = 1024 < bps ? bps : 1024;
    layout.IndexRecordBytes = 4096 < bps ? bps : 4096;
    return true;
}

// The highest cluster number is this count plus 1, because numbering starts at 2. The two tests
// rule out a division by zero and a wrapped subtraction, and answer 0 for a layout that is not
// filled.
uint32_t FatDataClusters(const FsLayout& layout) {
    if (layout.BytesPerSector == 0 || layout.ClusterBytes < layout.BytesPerSector) return 0;
    if (layout.DataSector >= layout.TotalSectors) return 0;
    uint64_t clusters = (layout.TotalSectors - layout.DataSector) / (layout.ClusterBytes / layout.BytesPerSector);
    return clusters > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(clusters);
}

namespace {
void StoreCommon(const FsLayout& layout, uint8_t* b) {
    StoreLe16(b + 11, static_cast<uint16_t>(layout.BytesPerSector));
    b[13] = static_cast<uint8_t>(layout.BytesPerSector ? layout.ClusterBytes / layout.BytesPerSector : 0);
    StoreLe16(b + 14, static_cast<uint16_t>(layout.ReservedSectors));
    // The FAT plans place two FATs, and the count has to agree with the Fat2Sector and DataSector
    // they computed.
    b[16] = 2;
}
}  // namespace

// Only the fields that follow from the layout are written; the other bytes of b stay as they are.
// typeText must have 8 characters, and GetFsKind later recognises the volume by it.
void StoreFatBoot(const FsLayout& layout, uint8_t* b, const char* typeText) {
    uint32_t total = static_cast<uint32_t>(layout.TotalSectors);
    // The size goes into the 16-bit field when it fits and into the 32-bit one otherwise. The
    // unused field is zeroed, so that no old value contradicts the new one.
    if (total > 65535) {
        StoreLe16(b + 19, 0);
        StoreLe32(b + 32, total);
    } else {
        StoreLe16(b + 19, static_cast<uint16_t>(total));
        StoreLe32(b + 32, 0);
    }
    StoreCommon(layout, b);
    StoreLe16(b + 17, static_cast<uint16_t>(layout.RootDirBytes / 32));
    StoreLe16(b + 22, static_cast<uint16_t>(layout.BytesPerSector ? layout.FatBytes / layout.BytesPerSector : 0));
    b[37] = 0;
    // 0x29 tells readers that the serial number, label and type text after it are present.
    b[38] = 0x29;
    std::memcpy(b + 54, typeText, 8);
}

void StoreFat32Boot(const FsLayout& layout, uint8_t* b, uint32_t rootCluster) {
    StoreLe16(b + 19, 0);
    StoreLe32(b + 32, static_cast<uint32_t>(layout.TotalSectors));
    StoreCommon(layout, b);
    // Zero root entries and a zero 16-bit FAT size are what mark a boot sector as FAT32; the real
    // FAT size is at offset 36.
    StoreLe16(b + 17, 0);
    StoreLe16(b + 22, 0);
    StoreLe32(b + 36, layout.BytesPerSector ? layout.FatBytes / layout.BytesPerSector : 0);
    StoreLe16(b + 40, 0);
    StoreLe16(b + 42, 0);
    StoreLe32(b + 44, rootCluster);
    // Sector 1 is named as the FSInfo sector and sector 6 as the backup boot sector, so the
    // reserved area must reach beyond sector 6.
    StoreLe16(b + 48, 1);
    StoreLe16(b + 50, 6);
    // These 12 bytes include offset 54, where a FAT12 or FAT16 text of an earlier format would
    // make GetFsKind answer wrongly.
    std::memset(b + 52, 0, 12);
    b[65] = 0;
    b[66] = 0x29;
    std::memcpy(b + 82, "FAT32   ", 8);
}

void StoreBootPlacement(uint8_t* b, uint64_t partitionStart, uint32_t heads) {
    // The field has 32 bits; a start beyond them is stored as 0 and not cut off.
    StoreLe32(b + 28, partitionStart > 0xFFFFFFFFull ? 0 : uint32_t(partitionStart));
    StoreLe16(b + 26, uint16_t(heads));
}

void StoreNtfsBoot(const FsLayout& layout, uint8_t* b, uint64_t mftCluster, uint64_t mftMirrorCluster) {
    const uint32_t bps = layout.BytesPerSector;
    const uint32_t spc = bps ? layout.ClusterBytes / bps : 0;
    StoreLe16(b + 11, static_cast<uint16_t>(bps));
    // The source's coding of the cluster size stays when it names the same size.
    if (DecodeSectorsPerCluster(b[13]) != spc) b[13] = EncodeSectorsPerCluster(spc);
    StoreLe64(b + 40, layout.TotalSectors ? layout.TotalSectors - 1 : 0);
    b[64] = static_cast<uint8_t>(EncodeRecordSize(layout.MftRecordBytes, bps, spc));
    b[68] = static_cast<uint8_t>(EncodeRecordSize(layout.IndexRecordBytes, bps, spc));
    if (mftCluster != 0) StoreLe64(b + 48, mftCluster);
    if (mftMirrorCluster != 0) StoreLe64(b + 56, mftMirrorCluster);
}

bool ClusterToSector(const FsLayout& layout, uint64_t cluster, uint64_t& sector) {
    if (cluster < layout.FirstCluster || layout.BytesPerSector == 0) return false;
    uint64_t spc = layout.ClusterBytes / layout.BytesPerSector;
    if (spc == 0) return false;
    uint64_t index = cluster - layout.FirstCluster;
    // The limit is tested by division before the multiplication, so the sum below cannot wrap.
    // With data at sector 33 and one sector per cluster, cluster 5 gives 3 * 1 + 33 = 36. On
    // failure sector is left unchanged.
    if (index > (~0ull - layout.DataSector) / spc) return false;
    uint64_t s = index * spc + layout.DataSector;
    if (s >= layout.TotalSectors) return false;
    sector = s;
    return true;
}

// A record of at least one cluster is stored as a number of clusters, a smaller one as the
// negative power of two. With 4096-byte clusters, 4096 gives 1 and 1024 gives -10. The answer 0
// means that the size cannot be expressed.
int8_t EncodeRecordSize(uint32_t bytes, uint32_t bytesPerSector, uint32_t sectorsPerCluster) {
    uint64_t cluster = uint64_t(bytesPerSector) * sectorsPerCluster;
    if (bytes == 0 || cluster == 0) return 0;
    if (bytes >= cluster) {
        uint64_t n = bytes / cluster;
        return n <= 127 ? static_cast<int8_t>(n) : 0;
    }
    for (int n = 1; n <= 31; ++n) {
        if ((uint64_t(1) << n) == bytes) return static_cast<int8_t>(-n);
    }
    return 0;
}

uint32_t DecodeRecordSize(int8_t code, uint32_t bytesPerSector, uint32_t sectorsPerCluster) {
    if (code < 1) {
        int shift = -static_cast<int>(code);
        // Shifting a 32-bit value by 32 or more is undefined, and code can be as low as -128. The
        // 0 makes LoadNtfsLayout refuse the volume.
        if (shift > 31) return 0;
        return uint32_t(1) << shift;
    }
    uint64_t bytes = uint64_t(code) * sectorsPerCluster * bytesPerSector;
    return bytes > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(bytes);
}

// A buffer of this size can hold any single one of the areas compared here. The reserved area is
// multiplied in 64 bits because its byte size is not bounded by a 32-bit field.
uint64_t LargestArea(const FsLayout& layout) {
    uint64_t largest = layout.RootDirBytes;
    uint64_t reserved = uint64_t(layout.ReservedSectors) * layout.BytesPerSector;
    if (reserved > largest) largest = reserved;
    if (layout.FatBytes > largest) largest = layout.FatBytes;
    if (layout.ClusterBytes > largest) largest = layout.ClusterBytes;
    return largest;
}
