/*
 * Checks the volume recognition, boot sector decoding and layout arithmetic declared in the
 * fs_kind header. Most tests build a 512-byte sector or a longer head in memory, write fields at
 * their on-disk offsets and compare the result with literal numbers worked out by hand. The layout
 * tests either load an FsLayout from a boot sector, or fill in sizes, let a planner place the
 * areas and store the result back into a sector. The last group, built only outside Windows, holds
 * the same functions against volumes made or checked by the real command line tools. Tests share
 * no in-memory state, but those that use image files reuse fixed names in one work directory.
 */
#include "clone/fs_kind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Starts from an all-zero sector, so a test has to set only the fields it cares about. The two
// bytes at 510 and 511 are the boot signature; passing false leaves them zero, which is how the
// not formatted cases are made.
std::vector<uint8_t> Sector(bool signature = true) {
    std::vector<uint8_t> b(512, 0);
    if (signature) {
        b[510] = 0x55;
        b[511] = 0xAA;
    }
    return b;
}

// Copies exactly eight bytes without a terminator, so the text must be padded with spaces to eight
// characters and offset + 8 must stay inside the vector. A shorter literal would be read past its
// end.
void Put(std::vector<uint8_t>& b, int offset, const char* text) { std::memcpy(b.data() + offset, text, 8); }

// The table fixes three rules: the text is compared over all eight bytes (a trailing x spoils
// FAT16), the comparison is case sensitive (EXFAT matches, exFAT does not), and without the boot
// signature even a correct text counts as not formatted. A signed sector with no known text gives
// fsUnknown instead.
TEST(FsKindTest, RecognitionTable) {
    struct Case { bool signature; int offset; const char* text; FsKind expected; } cases[] = {
        {true, 54, "FAT16   ", fsFat16},  {true, 54, "FAT12   ", fsFat12},  {true, 82, "FAT32   ", fsFat32},
        {true, 3, "EXFAT   ", fsExFat},   {true, 3, "NTFS    ", fsNtfs},    {true, 3, "exFAT   ", fsUnknown},
        {true, 54, "FAT16  x", fsUnknown}, {true, 3, "MSDOS5.0", fsUnknown}, {false, 3, "NTFS    ", fsNotFormatted},
        {false, 54, "FAT16   ", fsNotFormatted},
    };
    for (const Case& c : cases) {
        auto b = Sector(c.signature);
        Put(b, c.offset, c.text);
        EXPECT_EQ(GetFsKind(b.data()), c.expected) << c.text << " at " << c.offset;
    }
}

// The texts occupy bytes 54 to 61 and 82 to 89, so both can be present at once, and the result
// then depends on which is tested first. Reordering the checks in GetFsKind would break this.
TEST(FsKindTest, Fat16TextWinsOverFat32Text) {
    auto b = Sector();
    Put(b, 82, "FAT32   ");
    Put(b, 54, "FAT16   ");
    EXPECT_EQ(GetFsKind(b.data()), fsFat16);
}

// The value 42 matches none of the named kinds here and must still yield a usable string, so the
// name lookup needs a fallback for values it does not list.
TEST(FsKindTest, DisplayNames) {
    struct Case { FsKind kind; const char* name; } cases[] = {
        {fsNotFormatted, "not formatted"}, {fsFat12, "FAT12"}, {fsFat16, "FAT16"}, {fsNtfs, "NTFS"},
        {fsFat32, "FAT32"}, {fsExFat, "exFAT"}, {fsUnknown, "Unknown"}, {42, "Unknown"},
    };
    for (const Case& c : cases) EXPECT_STREQ(GetFsKindName(c.kind), c.name);
}

// The first 64 KiB of a partition with one signature placed in it.
std::vector<uint8_t> Head() { return std::vector<uint8_t>(kFsProbeBytes, 0); }

TEST(FsKindTest, SignaturesBeyondTheFirstSector) {
    // Each fixture names one arrangement of bytes, built in the switch below. Several differ from
    // a valid one in a single detail, so the recogniser has to check that detail and not just the
    // magic text.
    enum Fixture { Ext2, Ext3, Ext4, Swap4k, Swap64k, OldSwap, Lvm1, Lvm3, LvmWrongSector, BitLocker, BitLockerNoMark,
                   ExtBadBlockSize, Zero, FatWithExt };
    // The buffer is always built at full size and only the byte count passed in varies. With
    // Swap64k and 32768 the mark is really in memory but beyond the count, so finding it would
    // mean reading past what the caller declared valid.
    struct Case { Fixture fixture; uint32_t bytes; FsKind expected; } cases[] = {
        {Ext2, kFsProbeBytes, fsExt2},        {Ext3, kFsProbeBytes, fsExt3},
        {Ext4, kFsProbeBytes, fsExt4},        {Ext4, 2048, fsExt4},
        {Ext4, 1536, fsNotFormatted},         {Swap4k, kFsProbeBytes, fsLinuxSwap},
        {Swap4k, 4096, fsLinuxSwap},          {Swap64k, kFsProbeBytes, fsLinuxSwap},
        {Swap64k, 32768, fsNotFormatted},     {OldSwap, kFsProbeBytes, fsLinuxSwap},
        {Lvm1, kFsProbeBytes, fsLvm2},        {Lvm3, kFsProbeBytes, fsLvm2},
        {LvmWrongSector, kFsProbeBytes, fsNotFormatted},
        {BitLocker, 512, fsBitLocker},        {BitLockerNoMark, 512, fsNotFormatted},
        {ExtBadBlockSize, kFsProbeBytes, fsNotFormatted},
        {Zero, kFsProbeBytes, fsNotFormatted}, {FatWithExt, kFsProbeBytes, fsFat16},
    };
    for (const Case& c : cases) {
        auto h = Head();
        // The ext superblock starts 1024 bytes into the volume and is 1024 bytes long. That is why
        // a count of 2048 is enough for Ext4 while 1536, which cuts the superblock in half, must
        // give not formatted.
        uint8_t* sb = h.data() + 1024;
        switch (c.fixture) {
            case Ext2: case Ext3: case Ext4: case ExtBadBlockSize: case FatWithExt:
                StoreLe16(sb + 56, 0xEF53);
                // The field at 24 is the block size as a shift of 1024: 2 means 4096 bytes, while
                // 12 would mean 4 MiB and is refused. The 16-bit magic alone is weak evidence, so
                // this second field guards against chance matches.
                StoreLe32(sb + 24, c.fixture == ExtBadBlockSize ? 12 : 2);
                // The three ext generations share one magic and are told apart by feature bits. No
                // journal bit gives ext2, the journal bit at 92 gives ext3, and the extents bit
                // 0x40 at 96 lifts the result to ext4.
                if (c.fixture == Ext3) StoreLe32(sb + 92, 0x4);
                if (c.fixture == Ext4) {
                    StoreLe32(sb + 92, 0x4);
                    StoreLe32(sb + 96, 0x40 | 0x2);
                }
                // A FAT boot sector and an ext superblock do not overlap, so one volume can carry
                // both. The expected fsFat16 fixes the order: a kind found in the first sector
                // wins over signatures further in.
                if (c.fixture == FatWithExt) {
                    std::memcpy(h.data() + 54, "FAT16   ", 8);
                    h[510] = 0x55, h[511] = 0xAA;
                }
                break;
            // The swap mark fills the last ten bytes of the first memory page, so its place
            // depends on the page size of the machine that made it. For 4 KiB pages it is at 4086
            // to 4095, and a count of 4096 just covers it.
            case Swap4k: std::memcpy(h.data() + 4096 - 10, "SWAPSPACE2", 10); break;
            case Swap64k: std::memcpy(h.data() + 65536 - 10, "SWAPSPACE2", 10); break;
            case OldSwap: std::memcpy(h.data() + 4096 - 10, "SWAP-SPACE", 10); break;
            // An LVM2 label may lie in one of the first sectors and records its own sector number
            // at offset 8. Lvm1 and Lvm3 store the number where they really are; LvmWrongSector
            // lies in sector 1 but claims 2 and must be rejected.
            case Lvm1: case Lvm3: case LvmWrongSector: {
                const uint32_t n = c.fixture == Lvm3 ? 3 : 1;
                uint8_t* label = h.data() + 512 * n;
                std::memcpy(label, "LABELONE", 8);
                StoreLe64(label + 8, c.fixture == LvmWrongSector ? 2 : n);
                std::memcpy(label + 24, "LVM2 001", 8);
                break;
            }
            case BitLocker: case BitLockerNoMark:
                std::memcpy(h.data() + 3, "-FVE-FS-", 8);
                // The BitLocker text at offset 3 counts only together with the boot signature, so
                // the fixture without the two bytes must come out as not formatted.
                if (c.fixture == BitLocker) h[510] = 0x55, h[511] = 0xAA;
                break;
            case Zero: break;
        }
        EXPECT_EQ(GetVolumeKind(h.data(), c.bytes), c.expected) << "fixture " << c.fixture << ", " << c.bytes;
        // Uses the expected kind, not the detected one, so it tests the classification by itself.
        // Among the kinds in this table, only not formatted and FAT16 are not signature kinds.
        EXPECT_EQ(IsSignatureKind(c.expected), c.expected != fsNotFormatted && c.expected != fsFat16);
    }
    // A null buffer is answered with not formatted even though the count claims a whole sector, so
    // the pointer has to be tested before anything is read.
    EXPECT_EQ(GetVolumeKind(nullptr, 512), fsNotFormatted);
    auto h = Head();
    std::memcpy(h.data() + 3, "NTFS    ", 8);
    h[510] = 0x55, h[511] = 0xAA;
    // The same bytes are NTFS at 512 and nothing at 511: the boot signature ends at byte 511, so a
    // shorter count cannot prove it.
    EXPECT_EQ(GetVolumeKind(h.data(), 511), fsNotFormatted) << "less than a sector";
    EXPECT_EQ(GetVolumeKind(h.data(), 512), fsNtfs);
}

TEST(FsKindTest, SignatureKindNames) {
    struct Case { FsKind kind; const char* name; } cases[] = {
        {fsExt2, "ext2"}, {fsExt3, "ext3"}, {fsExt4, "ext4"}, {fsLinuxSwap, "Linux swap"},
        {fsLvm2, "LVM2"}, {fsBitLocker, "BitLocker"},
    };
    for (const Case& c : cases) EXPECT_STREQ(GetFsKindName(c.kind), c.name);
}

// Builds a signed boot sector with the BIOS parameter block fields a FAT loader reads, stored
// little-endian. The 32-bit FAT size at offset 36 stays zero, so a caller that wants a FAT32
// sector passes 0 for rootEntries and fatSectors and fills in offset 36 itself.
std::vector<uint8_t> FatBpb(uint16_t bps, uint8_t spc, uint16_t reserved, uint8_t fats, uint16_t rootEntries,
                            uint16_t fatSectors) {
    auto b = Sector();
    StoreLe16(&b[11], bps);
    b[13] = spc;
    StoreLe16(&b[14], reserved);
    b[16] = fats;
    StoreLe16(&b[17], rootEntries);
    StoreLe16(&b[22], fatSectors);
    Put(b, 54, "FAT16   ");
    return b;
}

TEST(FsKindTest, BootSectorFieldsAtTheirOffsets) {
    // Every byte distinct, so a field read from a wrong offset or with a wrong width shows.
    uint8_t b[512];
    // Multiplying by the odd number 7 gives different values over any 256 neighbouring offsets,
    // which covers the fields read here. Offset 11 holds 80 (0x50) and offset 12 holds 87 (0x57),
    // so BytesPerSector must read 0x5750.
    for (int i = 0; i < 512; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    const BootSectorFields f = ReadBootSectorFields(b);
    // Some fields overlap, such as Fat16Flags at 37 inside FatSectors32 at 36, because the FAT16,
    // FAT32 and NTFS layouts reuse the same bytes. The two record codes are cast to uint8_t so
    // that a negative value is not sign extended when widened to 64 bits.
    struct Field { const char* name; uint64_t got; int offset; int width; } fields[] = {
        {"BytesPerSector", f.BytesPerSector, 11, 2},       {"SectorsPerCluster", f.SectorsPerCluster, 13, 1},
        {"ReservedSectors", f.ReservedSectors, 14, 2},     {"FatCount", f.FatCount, 16, 1},
        {"RootEntries", f.RootEntries, 17, 2},             {"FatSectors16", f.FatSectors16, 22, 2},
        {"Fat16Flags", f.Fat16Flags, 37, 1},               {"FatSectors32", f.FatSectors32, 36, 4},
        {"RootCluster", f.RootCluster, 44, 4},             {"BackupBootSector", f.BackupBootSector, 50, 2},
        {"Fat32Flags", f.Fat32Flags, 65, 1},               {"MftCluster", f.MftCluster, 48, 8},
        {"MftMirrorCluster", f.MftMirrorCluster, 56, 8},
        {"MftRecordCode", uint8_t(f.MftRecordCode), 64, 1}, {"IndexRecordCode", uint8_t(f.IndexRecordCode), 68, 1},
    };
    for (const Field& x : fields) {
        uint64_t want = 0;
        // Assembles the expected little-endian value from the highest byte down, independently of
        // the Load helpers, so a mistake in those could not hide itself here.
        for (int i = x.width - 1; i >= 0; --i) want = (want << 8) | b[x.offset + i];
        EXPECT_EQ(x.got, want) << x.name;
    }
    // Offset 64 holds 64 * 7 + 3 = 451, which is 195 in a byte and -61 when signed. An unsigned
    // field would pass the cast comparison above and fail only here.
    EXPECT_LT(f.MftRecordCode, 0) << "the record-size codes are signed";
}

TEST(FsKindTest, LoadFatLayoutTwoFatsAndOne) {
    // With 4 reserved sectors and FATs of 128, the FATs start at 4 and 132 and the root directory
    // at 260. Its 512 entries of 32 bytes are 16384 bytes or 32 sectors, so data starts at 292.
    auto b = FatBpb(512, 4, 4, 2, 512, 128);
    FsLayout l;
    l.TotalSectors = 131072;
    ASSERT_TRUE(LoadFatLayout(b.data(), l));
    EXPECT_EQ(l.ClusterBytes, 2048u);
    EXPECT_EQ(l.Fat1Sector, 4u);
    EXPECT_EQ(l.Fat2Sector, 132u);
    EXPECT_EQ(l.RootDirSector, 260u);
    EXPECT_EQ(l.RootDirBytes, 16384u);
    EXPECT_EQ(l.DataSector, 292u);  // the values fsck.fat reports for this volume
    EXPECT_EQ(l.FirstCluster, 2u);
    EXPECT_EQ(l.TotalSectors, 131072u);

    auto one = FatBpb(512, 4, 4, 1, 512, 128);
    FsLayout l1;
    ASSERT_TRUE(LoadFatLayout(one.data(), l1));
    // Zero stands for no second FAT, so code that writes to Fat2Sector must test it first. The
    // root directory then follows the only FAT, at 4 + 128 = 132.
    EXPECT_EQ(l1.Fat2Sector, 0u);
    EXPECT_EQ(l1.RootDirSector, 132u);
}

TEST(FsKindTest, RootDirSectorDoesNotWrapOn16Bits) {
    // 0xF000 reserved sectors and two FATs of 0x9000 sectors: the sum is far beyond 65535.
    auto b = FatBpb(512, 64, 0xF000, 2, 512, 0x9000);
    FsLayout l;
    ASSERT_TRUE(LoadFatLayout(b.data(), l));
    EXPECT_EQ(l.RootDirSector, 0xF000u + 2 * 0x9000u);
    EXPECT_EQ(l.DataSector, l.RootDirSector + 32);
}

TEST(FsKindTest, BadClusterGeometryIsRefused) {
    // fat: whether a FAT loader refuses it too (a FAT volume's logical sectors may be larger than
    // the disk's; an NTFS volume's may not).
    struct Case { uint16_t bps; uint8_t spc; uint32_t diskSector; bool fat; } cases[] = {
        {0, 4, 512, true},       {512, 0, 512, true},    {513, 4, 512, true},    {512, 3, 512, true},
        {1024, 4, 512, false},   {512, 4, 4096, true},   {8192, 1, 512, true},
    };
    for (const Case& c : cases) {
        auto b = FatBpb(c.bps, c.spc, 4, 2, 512, 128);
        FsLayout l;
        l.BytesPerSector = c.diskSector;
        if (c.fat) {
            EXPECT_FALSE(LoadFatLayout(b.data(), l)) << c.bps << " " << int(c.spc);
            EXPECT_FALSE(LoadFat32Layout(b.data(), l)) << c.bps << " " << int(c.spc);
            EXPECT_FALSE(FatFitsDiskSectors(b.data(), c.diskSector, false)) << c.bps << " " << int(c.spc);
            // An unsound geometry is left to the FAT clone's own checks; a sound one on the wrong
            // disk is copied whole.
            EXPECT_EQ(FatNeedsSectorCopy(b.data(), c.diskSector, false), c.bps == 512 && c.spc == 4) << c.bps;
        }
        EXPECT_FALSE(LoadNtfsLayout(b.data(), l)) << c.bps << " " << int(c.spc);
        // A refused load must leave the structure alone, so a caller can keep using the values it
        // had. ClusterBytes still holds its initial zero after up to three failed loaders.
        EXPECT_EQ(l.ClusterBytes, 0u) << "layout untouched";
    }
}

// BytesPerSector goes in as the disk's sector size and every position comes out in that unit. In
// the first row a 2048-byte logical sector is 4 disk sectors: one reserved gives 4, a FAT of 3
// gives 12, so the areas start at 4, 16 and 28, and 32 root sectors put data at 60.
TEST(FsKindTest, FatLogicalSectorsInTheDisksSectors) {
    // bps, sectors per cluster, reserved, FATs, root entries, sectors per FAT, the disk's sector;
    // then the layout in disk sectors (or refused).
    struct Case {
        uint16_t bps; uint8_t spc; uint16_t reserved; uint8_t fats; uint16_t root, fatSectors; uint32_t disk;
        bool loads; uint32_t clusterBytes, fat1, fat2, rootSector, data, fatBytes;
    } cases[] = {
        {2048, 4, 1, 2, 512, 3, 512, true, 8192, 4, 16, 28, 60, 6144},
        {4096, 1, 1, 2, 512, 4, 512, true, 4096, 8, 40, 72, 104, 16384},
        {4096, 2, 1, 1, 512, 4, 4096, true, 8192, 1, 0, 5, 9, 16384},
        {1024, 2, 2, 2, 64, 2, 512, true, 2048, 4, 8, 12, 16, 2048},
        {512, 8, 8, 2, 512, 16, 4096, true, 4096, 1, 3, 5, 9, 8192},
        {512, 8, 4, 2, 512, 16, 4096, false},   // the reserved area ends inside a disk sector
        {2048, 1, 2, 2, 512, 8, 4096, false},   // a cluster is half a disk sector
        {2048, 2, 2, 2, 512, 3, 4096, false},   // each FAT ends inside a disk sector
        {2048, 2, 2, 2, 16, 4, 4096, false},    // the root directory (one logical sector) too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " on " + std::to_string(c.disk));
        auto b = FatBpb(c.bps, c.spc, c.reserved, c.fats, c.root, c.fatSectors);
        FsLayout l;
        l.BytesPerSector = c.disk;
        l.TotalSectors = 77777;
        EXPECT_EQ(FatFitsDiskSectors(b.data(), c.disk, false), c.loads);
        // For a sound geometry the two predicates are opposites: a volume either can be expressed
        // in the disk's sectors and be loaded, or has to be copied sector by sector.
        EXPECT_EQ(FatNeedsSectorCopy(b.data(), c.disk, false), !c.loads);
        ASSERT_EQ(LoadFatLayout(b.data(), l), c.loads);
        if (!c.loads) {
            EXPECT_EQ(l.ClusterBytes, 0u) << "layout untouched";
            continue;
        }
        EXPECT_EQ(l.BytesPerSector, c.disk);
        EXPECT_EQ(l.TotalSectors, 77777u);
        EXPECT_EQ(l.ClusterBytes, c.clusterBytes);
        EXPECT_EQ(l.ReservedSectors, c.fat1);
        EXPECT_EQ(l.Fat1Sector, c.fat1);
        EXPECT_EQ(l.Fat2Sector, c.fat2);
        EXPECT_EQ(l.RootDirSector, c.rootSector);
        EXPECT_EQ(l.DataSector, c.data);
        EXPECT_EQ(l.FatBytes, c.fatBytes);
        EXPECT_EQ(l.RootDirBytes, uint32_t(c.root) * 32);

        // FAT32: the same areas, the FAT size from offset 36.
        auto b32 = FatBpb(c.bps, c.spc, c.reserved, c.fats, 0, 0);
        StoreLe32(&b32[36], c.fatSectors);
        FsLayout l32;
        l32.BytesPerSector = c.disk;
        ASSERT_TRUE(LoadFat32Layout(b32.data(), l32));
        EXPECT_EQ(l32.Fat1Sector, c.fat1);
        EXPECT_EQ(l32.Fat2Sector, c.fat2);
        // FAT32 has no fixed root directory area, so its data begins right after the last FAT,
        // which is where the FAT16 variant of the same volume has its root directory.
        EXPECT_EQ(l32.DataSector, c.rootSector);
        EXPECT_EQ(l32.ClusterBytes, c.clusterBytes);
    }
}

// For example 0xF8 is 248, so 2^(256 - 248) = 256 sectors. 0xE1 gives 2^31, the largest that fits
// 32 bits; 0xE0 would be 2^32 and decodes to 0, the answer for no valid size.
TEST(FsKindTest, NtfsClusterCodingTable) {
    // The byte at offset 13: a count up to 0x80, 2^(256 - v) sectors above.
    struct Case { uint8_t code; uint32_t sectors; } cases[] = {
        {1, 1}, {8, 8}, {0x40, 64}, {0x80, 128}, {0xF9, 128}, {0xF8, 256}, {0xF7, 512},
        {0xF6, 1024}, {0xF5, 2048}, {0xF4, 4096}, {0xE1, 0x80000000u}, {0xE0, 0}, {0x81, 0}, {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeSectorsPerCluster(c.code), c.sectors) << int(c.code);
    // Encoding prefers the plain count up to 128, so 128 becomes 0x80 although 0xF9 decodes to the
    // same size. A count such as 384, which is no power of two, has no code and gives 0.
    struct Back { uint32_t sectors; uint8_t code; } backs[] = {
        {1, 1}, {128, 0x80}, {256, 0xF8}, {4096, 0xF4}, {512, 0xF7}, {384, 0}, {0x80000000u, 0xE1},
    };
    for (const Back& c : backs) EXPECT_EQ(EncodeSectorsPerCluster(c.sectors), c.code) << c.sectors;
}

// The largest accepted cluster is 2 MiB, reached by 4096 sectors of 512 bytes (0xF4) or 512
// sectors of 4096 (0xF7). One step more in either case is 4 MiB and is refused.
TEST(FsKindTest, LargeNtfsClustersLoadAndStoreTheirCoding) {
    // Sector size, byte 13, cluster bytes; record codes -10 (1024) and -12 (4096).
    struct Case { uint16_t bps; uint8_t code; uint32_t cluster; bool loads; } cases[] = {
        {512, 0xF8, 131072, true},   {512, 0xF7, 262144, true},   {512, 0xF6, 524288, true},
        {512, 0xF5, 1048576, true},  {512, 0xF4, 2097152, true},  {4096, 0xF7, 2097152, true},
        {4096, 0x20, 131072, true},  {512, 0x80, 65536, true},    {512, 0xF9, 65536, true},
        {512, 0xF3, 0, false} /* 4 MiB */, {4096, 0xF6, 0, false} /* 4 MiB */,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " / " + std::to_string(c.code));
        auto b = Sector();
        Put(b, 3, "NTFS    ");
        StoreLe16(&b[11], c.bps);
        b[13] = c.code;
        b[64] = 0xF6;
        b[68] = 0xF4;
        FsLayout l;
        l.BytesPerSector = c.bps;
        l.TotalSectors = 5000;
        ASSERT_EQ(LoadNtfsLayout(b.data(), l), c.loads);
        if (!c.loads) continue;
        EXPECT_EQ(l.ClusterBytes, c.cluster);
        EXPECT_EQ(l.MftRecordBytes, 1024u);
        EXPECT_EQ(l.IndexRecordBytes, 4096u);

        // The target keeps the cluster size; the boot sector keeps the source's coding.
        FsLayout t;
        t.BytesPerSector = c.bps;
        t.TotalSectors = 8000;
        t.ClusterBytes = l.ClusterBytes;
        ASSERT_TRUE(PlanNtfsLayout(t));
        EXPECT_EQ(t.ClusterBytes, c.cluster);
        auto out = b;
        StoreNtfsBoot(t, out.data(), 4, 5);
        // 0x80 and 0xF9 both mean 128 sectors, so the byte cannot be recomputed from the size
        // alone. StoreNtfsBoot has to see that the byte already there names the right size and
        // leave it.
        EXPECT_EQ(out[13], c.code);
        // Planning raises the MFT record to 4096 bytes on a disk with 4096-byte sectors, so the
        // stored code changes from -10 (0xF6) to -12 (0xF4). On 512-byte sectors the record stays
        // at 1024.
        EXPECT_EQ(out[64], c.bps == 4096 ? 0xF4 : 0xF6) << "records of at least one sector";
        EXPECT_EQ(out[68], 0xF4);
        FsLayout back;
        back.BytesPerSector = c.bps;
        ASSERT_TRUE(LoadNtfsLayout(out.data(), back));
        EXPECT_EQ(back.ClusterBytes, c.cluster);
    }
    // A boot sector whose byte does not name the layout's size gets the usual coding.
    FsLayout t;
    t.BytesPerSector = 512;
    t.TotalSectors = 8000;
    t.ClusterBytes = 262144;
    ASSERT_TRUE(PlanNtfsLayout(t));
    auto b = Sector();
    // Eight sectors are 4096 bytes, not the planned 262144, so the old byte is replaced by the
    // code for 512 sectors, 0xF7. The second store starts from that byte, again a mismatch for
    // 65536, and must produce 0x80.
    b[13] = 8;
    StoreNtfsBoot(t, b.data(), 4, 5);
    EXPECT_EQ(b[13], 0xF7);
    t.ClusterBytes = 65536;
    StoreNtfsBoot(t, b.data(), 4, 5);
    EXPECT_EQ(b[13], 0x80);
}

// With 32 reserved sectors and FATs of 1000 sectors the second FAT is at 1032 and data at 2032.
// Both root directory fields stay zero, since the FAT32 root is an ordinary cluster chain.
TEST(FsKindTest, LoadFat32Layout) {
    auto b = Sector();
    StoreLe16(&b[11], 512);
    b[13] = 8;
    StoreLe16(&b[14], 32);
    b[16] = 2;
    StoreLe32(&b[36], 1000);
    StoreLe32(&b[44], 2);
    FsLayout l;
    ASSERT_TRUE(LoadFat32Layout(b.data(), l));
    EXPECT_EQ(l.FatBytes, 512000u);
    EXPECT_EQ(l.Fat2Sector, 1032u);
    EXPECT_EQ(l.DataSector, 2032u);
    EXPECT_EQ(l.RootDirBytes, 0u);
    EXPECT_EQ(l.RootDirSector, 0u);
}

TEST(FsKindTest, LoadNtfsLayout) {
    auto b = Sector();
    Put(b, 3, "NTFS    ");
    StoreLe16(&b[11], 512);
    b[13] = 8;
    b[64] = 0xF6;  // -10: 1024 bytes
    // A positive record code counts clusters and a negative one is a power of two in bytes, so 1
    // here means 8 * 512 = 4096 while 0xF6 above means 2^10.
    b[68] = 1;     // one cluster
    FsLayout l;
    l.TotalSectors = 1000;
    ASSERT_TRUE(LoadNtfsLayout(b.data(), l));
    EXPECT_EQ(l.ClusterBytes, 4096u);
    EXPECT_EQ(l.MftRecordBytes, 1024u);
    EXPECT_EQ(l.IndexRecordBytes, 4096u);
    // NTFS numbers its clusters from the start of the volume, so FirstCluster and DataSector are
    // both zero, unlike FAT, whose first data cluster is number 2.
    EXPECT_EQ(l.FirstCluster, 0u);
    EXPECT_EQ(l.DataSector, 0u);
    EXPECT_EQ(l.TotalSectors, 1000u);
    b[64] = 0x80;  // -128: no such size
    EXPECT_FALSE(LoadNtfsLayout(b.data(), l));
}

TEST(FsKindTest, RecordSizeCodingTable) {
    // A whole number of clusters is preferred: 4096 bytes with 4096-byte clusters gives 1, not
    // -12. Smaller records use the negative exponent, as 2048 does with -11. Code 0 marks a size
    // that cannot be expressed, or a zero sector size.
    struct Case { uint32_t bytes, bps, spc; int8_t code; } cases[] = {
        {1024, 512, 8, -10}, {4096, 512, 8, 1}, {8192, 512, 8, 2}, {4096, 4096, 1, 1}, {512, 512, 1, 1},
        {2048, 512, 8, -11}, {1000, 512, 8, 0} /* not a power of two */, {4096, 0, 8, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeRecordSize(c.bytes, c.bps, c.spc), c.code) << c.bytes;
        // Code 0 is left out of the round trip because it decodes to 2^0 = 1 byte, not to the size
        // that could not be encoded.
        if (c.code != 0) {
            EXPECT_EQ(DecodeRecordSize(c.code, c.bps, c.spc), c.bytes) << c.bytes;
        }
    }
    EXPECT_EQ(DecodeRecordSize(-128, 512, 8), 0u);
    EXPECT_EQ(DecodeRecordSize(-31, 512, 8), 0x80000000u);
    EXPECT_EQ(DecodeRecordSize(0, 512, 8), 1u);
    // 127 clusters of 64 MiB exceed 32 bits, so the decoder must report 0 and not the wrapped
    // product.
    EXPECT_EQ(DecodeRecordSize(127, 65536, 1024), 0u);
    // A size of many clusters has no code instead of a wrapped one.
    EXPECT_EQ(EncodeRecordSize(512u * 200, 512, 1), 0);
}

TEST(FsKindTest, ClusterToSectorTable) {
    FsLayout l;
    l.BytesPerSector = 512;
    l.ClusterBytes = 2048;
    l.DataSector = 292;
    l.FirstCluster = 2;
    // Clusters are 4 sectors long and numbered from 2, so valid numbers run from 2 to 11. Cluster
    // 11 starts at 292 + 9 * 4 = 328 and ends with the volume; 1, 12 and the largest 64-bit number
    // must be refused without wrapping.
    l.TotalSectors = 292 + 4 * 10;  // ten clusters
    struct Case { uint64_t cluster; bool ok; uint64_t sector; } cases[] = {
        {1, false, 0}, {2, true, 292}, {3, true, 296}, {11, true, 328}, {12, false, 0}, {~0ull, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t s = 12345;
        EXPECT_EQ(ClusterToSector(l, c.cluster, s), c.ok) << c.cluster;
        if (c.ok) {
            EXPECT_EQ(s, c.sector) << c.cluster;
        }
    }
    // A cleared layout has no cluster size, and the conversion needs it as a divisor, so this must
    // return false before dividing.
    l.ClusterBytes = 0;
    uint64_t s;
    EXPECT_FALSE(ClusterToSector(l, 2, s));
}

TEST(FsKindTest, ClearAndLargest) {
    FsLayout l;
    l.BytesPerSector = 4096;
    l.TotalSectors = 77;
    l.ClusterBytes = 8192;
    l.ReservedSectors = 3;
    l.FatBytes = 100;
    l.DataSector = 9;
    // The reserved area wins with 3 * 4096 = 12288 bytes, over 8192 for a cluster and 100 for the
    // FAT. DataSector is a position, not an area, so it does not count here.
    EXPECT_EQ(LargestArea(l), 12288u);
    // Clearing keeps the sector size, the total and the cluster size and zeroes the rest, record
    // sizes included. ResetLayout further down goes back to the defaults, where the record sizes
    // are 1024 and 4096 and not zero.
    ClearLayoutKeepSize(l);
    EXPECT_EQ(l.BytesPerSector, 4096u);
    EXPECT_EQ(l.TotalSectors, 77u);
    EXPECT_EQ(l.ClusterBytes, 8192u);
    EXPECT_EQ(l.ReservedSectors, 0u);
    EXPECT_EQ(l.DataSector, 0u);
    EXPECT_EQ(l.MftRecordBytes, 0u);
    EXPECT_EQ(l.IndexRecordBytes, 0u);
    ResetLayout(l);
    EXPECT_EQ(l.BytesPerSector, 512u);
    EXPECT_EQ(l.MftRecordBytes, 1024u);
    EXPECT_EQ(l.IndexRecordBytes, 4096u);
}

// Fills in just what a FAT planner takes as input: the size of the target and the values carried
// over from the source. The FAT size and the area positions are left for the planner to work out.
FsLayout Target(uint64_t sectors, uint32_t reserved, uint32_t clusterBytes, uint32_t rootBytes) {
    FsLayout l;
    l.BytesPerSector = 512;
    l.TotalSectors = sectors;
    l.ReservedSectors = reserved;
    l.ClusterBytes = clusterBytes;
    l.RootDirBytes = rootBytes;
    return l;
}

// The count the plan's volume really has, as any reader computes it.
uint64_t RealClusters(const FsLayout& l) { return (l.TotalSectors - l.DataSector) / (l.ClusterBytes / 512); }

TEST(FsKindTest, Fat12PlanStaysBelowTheFat16Range) {
    for (uint64_t sectors : {2880ull, 8192ull, 20000ull, 65535ull}) {
        FsLayout l = Target(sectors, 1, 512, 7168);
        ASSERT_TRUE(PlanFat12Layout(l)) << sectors;
        EXPECT_LE(RealClusters(l), 4084u) << sectors;
        // The FAT has the same size for all four targets: 4084 clusters and two reserved entries
        // at 12 bits take 6129 bytes, rounded up to 12 sectors. With two FATs and a root directory
        // of 14 sectors, data starts at 1 + 24 + 14 = 39.
        EXPECT_EQ(l.FatBytes, 6144u);
        EXPECT_EQ(l.Fat2Sector, 1u + 12);
        EXPECT_EQ(l.RootDirSector, 1u + 24);
        EXPECT_EQ(l.DataSector, 25u + 14);
    }
    // 4085 clusters of 512 bytes exactly: a count a reader takes for FAT16.
    FsLayout edge = Target(1 + 24 + 14 + 4085, 1, 512, 7168);
    ASSERT_TRUE(PlanFat12Layout(edge));
    // At 512 bytes the volume has 4085 clusters, one too many, so the planner doubles the cluster
    // size to get 2042.
    EXPECT_EQ(edge.ClusterBytes, 1024u);
    FsLayout huge = Target(4085ull * 512 + 100, 1, 512, 7168);
    EXPECT_FALSE(PlanFat12Layout(huge)) << "256 KiB clusters still give too many";
}

TEST(FsKindTest, Fat16PlanCountsRealDataClusters) {
    // The first size cannot keep its 2048-byte clusters: after two FATs of 16 sectors, 16328
    // sectors remain, or 4082 clusters, below the FAT16 minimum of 4085. The last cannot use 32
    // KiB clusters, which would give 65527, above the limit of 65524. The planner must therefore
    // move the cluster size both ways.
    for (uint64_t sectors : {16396ull, 8300ull, 131072ull, 1048576ull, 4194304ull}) {
        FsLayout l = Target(sectors, 4, 2048, 16384);
        ASSERT_TRUE(PlanFat16Layout(l)) << sectors;
        uint64_t clusters = RealClusters(l);
        EXPECT_GE(clusters, 4085u) << sectors;
        EXPECT_LE(clusters, 65524u) << sectors;
        // Two more entries than clusters, because the first two FAT entries are reserved and the
        // data clusters start at number 2.
        EXPECT_GE(l.FatBytes, (clusters + 2) * 2) << sectors;
        EXPECT_EQ(l.DataSector, 4 + 2 * l.FatBytes / 512 + 32) << sectors;
    }
    // Without subtracting the FATs this size would plan 4100 one-sector clusters, of which only
    // about 4066 exist: no FAT16 volume fits.
    FsLayout small = Target(4 + 32 + 4100, 4, 512, 16384);
    EXPECT_FALSE(PlanFat16Layout(small));
    FsLayout tiny = Target(2000, 4, 512, 16384);
    EXPECT_FALSE(PlanFat16Layout(tiny));
}

TEST(FsKindTest, Fat32PlanCountsRealDataClusters) {
    // At 4096 bytes per cluster 140000 sectors hold at most 17500 clusters, far below the FAT32
    // minimum of 65525, so the planner has to go to smaller clusters there and to larger ones for
    // the big targets.
    for (uint64_t sectors : {140000ull, 1048576ull, 16777216ull, 268435456ull, 4294967295ull}) {
        FsLayout l = Target(sectors, 32, 4096, 0);
        ASSERT_TRUE(PlanFat32Layout(l)) << sectors;
        uint64_t clusters = RealClusters(l);
        EXPECT_GE(clusters, 65525u) << sectors;
        EXPECT_LE(clusters, 0x0FFFFFF5u) << sectors;
        EXPECT_GE(l.FatBytes, (clusters + 2) * 4) << sectors;
        EXPECT_EQ(l.DataSector, 32 + 2 * l.FatBytes / 512) << sectors;
        EXPECT_LE(l.ClusterBytes, kMaxClusterBytes);
    }
    // Two FATs of about 512 sectors each leave some 64900 clusters of one sector. Since clusters
    // cannot get smaller than a sector, the plan must fail.
    FsLayout small = Target(66000, 32, 512, 0);
    EXPECT_FALSE(PlanFat32Layout(small)) << "65526 clusters do not fit with the FATs";
}

TEST(FsKindTest, Fat32PlanForVeryLargeTargetSwitchesThenFails) {
    // 2^40 bytes: 256 KiB clusters give 4 M clusters, beyond the first limit; the plan switches to
    // 64 KiB clusters and the large limit; that gives 16 M clusters, which needs 1 MiB... fine.
    FsLayout big = Target(1ull << 31, 32, 4096, 0);
    ASSERT_TRUE(PlanFat32Layout(big));
    EXPECT_EQ(big.ClusterBytes, 65536u);
    // 2^45 bytes need more clusters of 256 KiB than FAT32 allows.
    FsLayout huge = Target(1ull << 36, 32, 4096, 0);
    EXPECT_FALSE(PlanFat32Layout(huge));
    // 2^32 sectors cannot be told in the boot sector's 32-bit count; one sector less can.
    FsLayout count = Target(1ull << 32, 32, 4096, 0);
    EXPECT_FALSE(PlanFat32Layout(count));
    FsLayout most = Target((1ull << 32) - 1, 32, 4096, 0);
    ASSERT_TRUE(PlanFat32Layout(most));
    EXPECT_EQ(most.TotalSectors, 0xFFFFFFFFull);
}

TEST(FsKindTest, NtfsPlanAndBoot) {
    FsLayout l;
    l.BytesPerSector = 4096;
    l.TotalSectors = 1000;
    // A cluster size of zero asks the planner to pick one, here 4096. FatBytes starts as a
    // leftover from a FAT layout to show that planning for NTFS clears it.
    l.ClusterBytes = 0;
    l.FatBytes = 5;
    ASSERT_TRUE(PlanNtfsLayout(l));
    EXPECT_EQ(l.ClusterBytes, 4096u);
    EXPECT_EQ(l.MftRecordBytes, 4096u);
    EXPECT_EQ(l.IndexRecordBytes, 4096u);
    EXPECT_EQ(l.FatBytes, 0u);

    auto b = Sector();
    StoreLe64(&b[48], 777);
    StoreNtfsBoot(l, b.data(), 0, 99);
    EXPECT_EQ(LoadLe64(&b[40]), 999u) << "N - 1 sectors";
    EXPECT_EQ(LoadLe64(&b[48]), 777u) << "a zero MFT cluster is not written";
    EXPECT_EQ(LoadLe64(&b[56]), 99u);
    // The record and the cluster are both 4096 bytes, so the code is the cluster count 1 and not
    // the exponent -12.
    EXPECT_EQ(int8_t(b[64]), 1);
    EXPECT_EQ(LoadLe16(&b[11]), 4096u);
}

// A FAT boot sector has a 16-bit total at 19 and a 32-bit one at 32, and only one may be in use.
// 65535 is the last value for the short field; at 65536 the short one must be zero.
TEST(FsKindTest, StoreFatBootTotals) {
    FsLayout l = Target(65535, 4, 2048, 16384);
    l.FatBytes = 512 * 64;
    auto b = Sector();
    StoreFatBoot(l, b.data(), "FAT16   ");
    EXPECT_EQ(LoadLe16(&b[19]), 65535u);
    EXPECT_EQ(LoadLe32(&b[32]), 0u);
    EXPECT_EQ(LoadLe16(&b[17]), 512u);
    EXPECT_EQ(LoadLe16(&b[22]), 64u);
    EXPECT_EQ(b[13], 4);
    EXPECT_EQ(b[38], 0x29);
    l.TotalSectors = 65536;
    // Stores into the sector that already holds the smaller total, so this also proves that the
    // unused field is actively zeroed and not merely left as it was.
    StoreFatBoot(l, b.data(), "FAT16   ");
    EXPECT_EQ(LoadLe16(&b[19]), 0u);
    EXPECT_EQ(LoadLe32(&b[32]), 65536u);
    EXPECT_EQ(GetFsKind(b.data()), fsFat16);
}

// ------------------------------------------------------------ real checker

#ifndef _WIN32
bool HaveTool(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Merges the error output into the captured text so that a failing check can show everything the
// tool said. The status is the raw value from pclose, where 0 means a normal exit with code 0, and
// -1 if the command could not be started.
std::string RunCapture(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    status = pclose(p);
    return out;
}

std::string WorkDir() {
    const char* w = std::getenv("KVEX_WORK");
    // An empty variable counts as unset; otherwise the image paths would begin at the root
    // directory.
    return w && *w ? w : "/tmp";
}

// Source boot sector made by mkfs.fat for the given type.
std::vector<uint8_t> MkfsBoot(int bits, const std::string& image, uint64_t megabytes) {
    // The old file is removed first because truncate keeps existing contents, and a previous image
    // would otherwise shine through. If the command fails, the result is an empty vector, which
    // the caller detects by its size.
    std::remove(image.c_str());
    std::string cmd = "truncate -s " + std::to_string(megabytes) + "M " + image + " && mkfs.fat -F " +
                      std::to_string(bits) + " " + image + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    std::vector<uint8_t> b(512);
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), 512);
    return b;
}

// Writes an empty volume of the planned layout and the stored boot sector.
void WriteEmptyVolume(const std::string& path, const FsLayout& l, const std::vector<uint8_t>& boot, int bits) {
    // Holds everything up to and including the first data cluster, which on FAT32 is the root
    // directory and has to be zero to read as empty. The rest of the volume is added as zeros by
    // truncate.
    std::vector<uint8_t> head(size_t(l.DataSector + l.ClusterBytes / 512) * 512, 0);
    std::memcpy(head.data(), boot.data(), 512);
    uint8_t* fat = head.data() + size_t(l.Fat1Sector) * 512;
    if (bits == 16) {
        // The first two FAT entries are reserved and have fixed contents; no cluster is marked as
        // used, so the checker sees an empty volume.
        StoreLe16(fat, 0xFFF8);
        StoreLe16(fat + 2, 0xFFFF);
    } else {
        StoreLe32(fat, 0x0FFFFFF8);
        StoreLe32(fat + 4, 0x0FFFFFFF);
        StoreLe32(fat + 8, 0x0FFFFFFF);  // root directory cluster
        uint8_t* info = head.data() + 512;
        StoreLe32(info, 0x41615252);
        StoreLe32(info + 484, 0x61417272);
        StoreLe32(info + 488, 0xFFFFFFFF);
        StoreLe32(info + 492, 0xFFFFFFFF);
        StoreLe32(info + 508, 0xAA550000);
        // Copies the boot sector and the info sector to sectors 6 and 7 as the FAT32 backup. It
        // has to come after the info sector is filled in, and the reserved area must reach beyond
        // sector 7.
        std::memcpy(head.data() + 6 * 512, head.data(), 1024);
    }
    // Both FATs must be identical or the checker reports a difference, so the copy is made once
    // the first one is complete.
    std::memcpy(head.data() + size_t(l.Fat2Sector) * 512, fat, l.FatBytes);
    std::remove(path.c_str());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    // Closing flushes the head to disk before the shell command extends the file to its full
    // length.
    out.close();
    std::string cmd = "truncate -s " + std::to_string(l.TotalSectors * 512) + " " + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Volumes made by the real tools: mke2fs for ext2/3/4 and mkswap; the LVM2 label is written by
// its documented layout (lvm2 needs a block device).
TEST(FsKindTest, VolumesOfTheRealToolsAreRecognised) {
    // Missing tools fail this test, unlike the fsck test below, which skips itself.
    for (const char* tool : {"mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "mkswap"}) ASSERT_TRUE(HaveTool(tool)) << tool;
    const std::string image = WorkDir() + "/fs_kind_signature.img";
    // The variants move the evidence around: an ext4 without a journal must be known by its other
    // features, and mkswap with 65536-byte pages puts its mark at the very end of the probed
    // range.
    struct Case { std::string make; FsKind expected; } cases[] = {
        {"mkfs.ext2 -q -F " + image, fsExt2},
        {"mkfs.ext3 -q -F " + image, fsExt3},
        {"mkfs.ext4 -q -F " + image, fsExt4},
        {"mkfs.ext4 -q -F -b 1024 -O ^has_journal " + image, fsExt4},
        {"mkfs.ext4 -q -F -b 4096 " + image, fsExt4},
        {"mkswap " + image + " >/dev/null", fsLinuxSwap},
        {"mkswap -p 65536 " + image + " >/dev/null", fsLinuxSwap},
    };
    for (const Case& c : cases) {
        std::remove(image.c_str());
        ASSERT_EQ(std::system(("truncate -s 16M " + image + " && " + c.make).c_str()), 0) << c.make;
        std::vector<uint8_t> head(kFsProbeBytes);
        std::ifstream in(image, std::ios::binary);
        in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
        // Reading the full probe size must succeed, since a short read would leave zeros that look
        // like a missing signature.
        ASSERT_TRUE(in.good()) << c.make;
        EXPECT_EQ(GetFsKind(head.data()), fsNotFormatted) << "the first sector says nothing: " << c.make;
        EXPECT_EQ(GetVolumeKind(head.data(), kFsProbeBytes), c.expected) << c.make;
    }
    std::remove(image.c_str());
}

// Runs the clone path end to end: load the layout of a real source, plan a target of another size
// with the source's reserved, cluster and root sizes, store the plan into a copy of the source's
// boot sector, and let fsck.fat judge the resulting volume.
TEST(FsKindTest, PlannedVolumesPassFsckWithTheirType) {
    if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat")) GTEST_SKIP() << "dosfstools missing";
    const std::string dir = WorkDir();
    struct Case { int bits; uint64_t sourceMb; uint64_t targetSectors; } cases[] = {
        {16, 64, 16396}, {16, 64, 8300}, {16, 64, 600000}, {16, 64, 4194000},
        {32, 300, 140000}, {32, 300, 2100000}, {32, 300, 9000000},
    };
    for (const Case& c : cases) {
        auto source = MkfsBoot(c.bits, dir + "/fs_kind_source.img", c.sourceMb);
        ASSERT_EQ(source.size(), 512u);
        FsLayout s;
        ASSERT_TRUE(c.bits == 16 ? LoadFatLayout(source.data(), s) : LoadFat32Layout(source.data(), s));
        FsLayout t = Target(c.targetSectors, s.ReservedSectors, s.ClusterBytes, s.RootDirBytes);
        ASSERT_TRUE(c.bits == 16 ? PlanFat16Layout(t) : PlanFat32Layout(t)) << c.targetSectors;
        auto boot = source;
        if (c.bits == 16) {
            StoreFatBoot(t, boot.data(), "FAT16   ");
        } else {
            // Root cluster 2 must agree with WriteEmptyVolume, which marks FAT entry 2 as the end
            // of a chain.
            StoreFat32Boot(t, boot.data(), 2);
        }
        const std::string image = dir + "/fs_kind_target.img";
        WriteEmptyVolume(image, t, boot, c.bits);
        int status = 0;
        std::string out = RunCapture("fsck.fat -n -v " + image, status);
        EXPECT_EQ(status, 0) << out;
        // A zero exit status is not enough: the checker must also see the intended FAT width and
        // the same cluster count as RealClusters, so a plan that slipped into another type's range
        // would show.
        std::string entries = std::to_string(c.bits) + " bit entries";
        EXPECT_NE(out.find(entries), std::string::npos) << c.targetSectors << "\n" << out;
        EXPECT_NE(out.find(std::to_string(RealClusters(t)) + " data clusters"), std::string::npos) << out;
        std::remove(image.c_str());
    }
}

TEST(FsKindTest, BootSectorFieldsOfTheRealTools) {
    for (const char* tool : {"mkfs.fat", "mkntfs"}) ASSERT_TRUE(HaveTool(tool)) << tool;
    const std::string image = WorkDir() + "/fs_kind_fields.img";
    // Opens the image anew on each call, so it sees the file the latest command made. A short read
    // gives an empty vector, which the callers notice by comparing sizes or contents.
    auto bytesAt = [&](uint64_t offset, size_t n) {
        std::vector<uint8_t> b(n);
        std::ifstream in(image, std::ios::binary);
        in.seekg(std::streamoff(offset));
        in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
        return in.good() ? b : std::vector<uint8_t>();
    };
    // The numbers repeat what the options ask for, chosen to differ from one another so that
    // swapped fields show. Option -a turns off mkfs.fat's alignment, which could otherwise enlarge
    // the reserved area; the FAT32 rows have reserved counts that are already multiples of the
    // cluster size.
    struct Case { const char* options; const char* size; int bits; uint32_t reserved, fats, perCluster, rootEntries, backup; } cases[] = {
        {"-F 32 -R 40 -b 7 -f 2 -s 8", "600M", 32, 40, 2, 8, 0, 7},
        {"-F 32 -R 12 -b 3 -f 1 -s 1", "100M", 32, 12, 1, 1, 0, 3},
        {"-a -F 16 -R 4 -f 2 -s 4 -r 1024", "64M", 16, 4, 2, 4, 1024, 0},
        {"-a -F 12 -R 1 -f 1 -s 2 -r 64", "2M", 12, 1, 1, 2, 64, 0},
    };
    for (const Case& c : cases) {
        std::remove(image.c_str());
        const std::string make = std::string("truncate -s ") + c.size + " " + image + " && mkfs.fat " + c.options + " " + image + " >/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        const std::vector<uint8_t> boot = bytesAt(0, 512);
        ASSERT_EQ(boot.size(), 512u);
        const BootSectorFields f = ReadBootSectorFields(boot.data());
        EXPECT_EQ(f.BytesPerSector, 512u) << c.options;
        EXPECT_EQ(f.SectorsPerCluster, c.perCluster) << c.options;
        EXPECT_EQ(f.ReservedSectors, c.reserved) << c.options;
        EXPECT_EQ(f.FatCount, c.fats) << c.options;
        EXPECT_EQ(f.RootEntries, c.rootEntries) << c.options;
        if (c.bits == 32) {
            EXPECT_EQ(f.BackupBootSector, c.backup) << c.options;
            EXPECT_EQ(f.RootCluster, 2u) << c.options;
            EXPECT_EQ(f.FatSectors16, 0u) << c.options;
            EXPECT_NE(f.FatSectors32, 0u) << c.options;
            // The backup boot sector lies where the field says.
            EXPECT_EQ(bytesAt(uint64_t(f.BackupBootSector) * 512, 512), boot) << c.options;
        } else {
            EXPECT_NE(f.FatSectors16, 0u) << c.options;
        }
        EXPECT_EQ(c.bits == 32 ? f.Fat32Flags : f.Fat16Flags, 0u) << "a fresh volume is clean: " << c.options;
    }

    std::remove(image.c_str());
    ASSERT_EQ(std::system(("truncate -s 64M " + image + " && mkntfs -F -Q -c 4096 -s 512 " + image +
                           " >/dev/null 2>&1").c_str()), 0);
    const std::vector<uint8_t> boot = bytesAt(0, 512);
    ASSERT_EQ(boot.size(), 512u);
    const BootSectorFields f = ReadBootSectorFields(boot.data());
    EXPECT_EQ(f.BytesPerSector, 512u);
    EXPECT_EQ(f.SectorsPerCluster, 8u);
    EXPECT_EQ(DecodeRecordSize(f.MftRecordCode, 512, 8), 1024u);
    EXPECT_EQ(DecodeRecordSize(f.IndexRecordCode, 512, 8), 4096u);
    // If both fields gave the same cluster, the loop below would read one record twice and prove
    // nothing about the mirror.
    ASSERT_NE(f.MftCluster, f.MftMirrorCluster);
    // Both clusters hold MFT records: the first record starts with "FILE".
    for (uint64_t cluster : {f.MftCluster, f.MftMirrorCluster}) {
        // The fields count clusters from the start of the volume, and the volume was made with
        // 4096-byte clusters, so the product is a byte offset into the image.
        const std::vector<uint8_t> record = bytesAt(cluster * 4096, 4);
        ASSERT_EQ(record.size(), 4u) << cluster;
        EXPECT_EQ(std::memcmp(record.data(), "FILE", 4), 0) << cluster;
    }
    std::remove(image.c_str());
}
#endif

}  // namespace
