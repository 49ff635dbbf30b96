// The extended drive-layout codec and the GUID partition table: byte layout, bounds, CRCs,
// tables read back from the backup, and tables made and checked by the system's own tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hw/drive_layout_ex.h"
#include "platform/hw/gpt.h"
#include "tests/support/file_bytes.h"
#include "tests/support/host_shell.h"
#include "platform/base/bytes.h"

namespace {

using hw::DriveLayoutEx;
using hw::GptDisk;
using hw::GptEntry;
using hw::GptImage;
using hw::Guid;
using hw::PartitionInfoEx;

// Reads a field at a byte offset of an encoded buffer. at() throws on an offset past the end, but
// it checks the first byte of the field only, so the tests assert the buffer's size before they
// load fields from it.
std::uint32_t Load32(const std::vector<std::uint8_t>& b, std::size_t at) { return LoadLe32(&b.at(at)); }
std::uint64_t Load64(const std::vector<std::uint8_t>& b, std::size_t at) { return LoadLe64(&b.at(at)); }

// Its text form is 11223344-5566-7788-99AA-BBCCDDEEF001, which the sgdisk command and the expected
// listings below spell out; change them together. The byte values differ from one another, so a
// field stored in the wrong byte order shows up.
const Guid kDiskGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
// As text this is A1A2A3A4-B1B2-C1C2-0102-030405060708: the last eight bytes are written in their
// stored order, split after two.
const Guid kPartGuidA = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};
const Guid kPartGuidB = {0xD1D2D3D4, 0xE1E2, 0xF1F2, {8, 7, 6, 5, 4, 3, 2, 1}};

// A disk image in memory with a sector reader over it.
struct MemoryImage {
    // Starts zero-filled, so a sector that no test writes reads back as zeros.
    MemoryImage(std::uint64_t sectors, std::uint32_t sectorSize) : ss(sectorSize), bytes(sectors * sectorSize, 0) {}
    std::uint64_t Sectors() const { return bytes.size() / ss; }
    // The index is not checked here: lba must be below Sectors(). The reader tests the range
    // before it comes here.
    std::uint8_t* At(std::uint64_t lba) { return &bytes[lba * ss]; }
    // The returned function holds a pointer to this image, so the image must outlive it and stay
    // in place. It reads the bytes at call time, so a byte changed in between is seen by the next
    // read.
    hw::GptSectorReader Reader() {
        return [this](std::uint64_t lba, std::uint32_t count, void* buffer) {
            // Compared by subtraction, because lba + count could wrap for a huge lba. With 16384
            // sectors, a read of one sector at 16383 passes and a read of two is refused.
            if (lba > Sectors() || count > Sectors() - lba) return false;
            std::memcpy(buffer, At(lba), std::size_t(count) * ss);
            return true;
        };
    }
    // Lays the three built pieces where a disk has them. Primary runs from LBA 1 with the header
    // first and the entry array after it; Backup is the other way round, array first and header in
    // the last sector, so it goes to the array's LBA. For 16384 sectors of 512 bytes that is LBA
    // 16351, with the header at 16383.
    void Put(const GptImage& img) {
        std::memcpy(At(0), img.Mbr.data(), img.Mbr.size());
        std::memcpy(At(1), img.Primary.data(), img.Primary.size());
        std::memcpy(At(img.Placement.BackupEntryLba), img.Backup.data(), img.Backup.size());
    }
    std::uint32_t ss;
    std::vector<std::uint8_t> bytes;
};

// Two adjoining partitions at 1 to 3 MiB and 3 to 6 MiB whatever the sector size. LastLba is
// inclusive, hence the -1: with 512-byte sectors they take 2048..6143 and 6144..12287, with
// 4096-byte sectors 256..767 and 768..1535.
std::vector<GptEntry> TwoEntries(std::uint32_t ss) {
    std::uint64_t mib = (1u << 20) / ss;
    GptEntry a;
    a.TypeGuid = hw::kGptTypeEfiSystem;
    a.UniqueGuid = kPartGuidA;
    a.FirstLba = mib;
    a.LastLba = 3 * mib - 1;
    a.Attributes = 1;
    a.Name = u"EFI system partition";
    GptEntry b;
    b.TypeGuid = hw::kGptTypeBasicData;
    b.UniqueGuid = kPartGuidB;
    b.FirstLba = 3 * mib;
    b.LastLba = 6 * mib - 1;
    // Bits 63 and 0, so both ends of the 64-bit field have to survive the trip.
    b.Attributes = 0x8000000000000001ull;
    b.Name = u"Basic data partition";
    return {a, b};
}

void ExpectSameEntries(const std::vector<GptEntry>& want, const std::vector<GptEntry>& got) {
    // Stops this helper before the loop could index past a shorter list. It returns from the
    // helper only; the calling test goes on.
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].TypeGuid, got[i].TypeGuid) << i;
        EXPECT_EQ(want[i].UniqueGuid, got[i].UniqueGuid) << i;
        EXPECT_EQ(want[i].FirstLba, got[i].FirstLba) << i;
        EXPECT_EQ(want[i].LastLba, got[i].LastLba) << i;
        EXPECT_EQ(want[i].Attributes, got[i].Attributes) << i;
        // Compared as a bool, so a failure prints the entry's index and not the two UTF-16 names.
        EXPECT_TRUE(want[i].Name == got[i].Name) << i;
    }
}

TEST(GptCrc, CheckValuesAndChaining) {
    // 0xCBF43926 is the published check value of the common CRC-32 for these nine digits.
    EXPECT_EQ(0xCBF43926u, hw::Crc32("123456789", 9));
    EXPECT_EQ(0u, hw::Crc32("", 0));
    // The third argument is the CRC of the bytes before, so a buffer can be summed in pieces:
    // "12345" and then "6789" must equal the whole.
    EXPECT_EQ(hw::Crc32("123456789", 9), hw::Crc32("6789", 4, hw::Crc32("12345", 5)));
}

TEST(DriveLayoutExCodec, GptLayoutBytesAndRoundTrip) {
    DriveLayoutEx l;
    l.PartitionStyle = hw::kPartitionStyleGpt;
    l.DiskId = kDiskGuid;
    l.StartingUsableOffset = 34 * 512;
    // Needs more than 32 bits, as does the partition length below, so a field cut to 32 bits would
    // fail the comparison.
    l.UsableLength = 0x123456789ull;
    l.MaxPartitionCount = 128;
    PartitionInfoEx p;
    p.PartitionStyle = hw::kPartitionStyleGpt;
    p.StartingOffset = 0x100000;
    p.PartitionLength = 0x20000000000ull;
    p.PartitionNumber = 1;
    p.RewritePartition = true;
    p.GptPartitionType = hw::kGptTypeBasicData;
    p.GptPartitionId = kPartGuidA;
    p.Attributes = 0x8000000000000000ull;
    p.Name = u"Basic data partition \u00e9\u4e2d";
    // Both entries start as copies of p, and the second then gets its own number and name. The
    // checks on entry 0 can therefore go on comparing with p.
    l.Partitions = {p, p};
    l.Partitions[1].PartitionNumber = 2;
    l.Partitions[1].Name = std::u16string(40, u'x');  // longer than a GPT name: cut to 36
    l.fromBackup = true;                               // never encoded

    std::vector<std::uint8_t> b = hw::EncodeDriveLayoutEx(l);
    // A 48-byte header and 144 bytes for each entry: 48 + 288 = 336.
    ASSERT_EQ(48u + 2 * 144u, b.size());
    EXPECT_EQ(1u, Load32(b, 0));
    EXPECT_EQ(2u, Load32(b, 4));
    // The disk GUID takes bytes 8 to 23, its first field little-endian, and the usable range
    // follows at 24.
    EXPECT_EQ(0x11223344u, Load32(b, 8));
    EXPECT_EQ(34u * 512, Load64(b, 24));
    EXPECT_EQ(0x123456789ull, Load64(b, 32));
    EXPECT_EQ(128u, Load32(b, 40));
    const std::size_t e = 48;
    EXPECT_EQ(1u, Load32(b, e + 0));
    EXPECT_EQ(0x100000u, Load64(b, e + 8));
    EXPECT_EQ(0x20000000000ull, Load64(b, e + 16));
    EXPECT_EQ(1u, Load32(b, e + 24));
    EXPECT_EQ(1, b[e + 28]);
    EXPECT_EQ(0xEBD0A0A2u, Load32(b, e + 32));
    EXPECT_EQ(0xA1A2A3A4u, Load32(b, e + 48));
    EXPECT_EQ(0x8000000000000000ull, Load64(b, e + 64));
    // The name starts at 72 and has room for 36 UTF-16 units: 72 + 2 * 36 = 144, the end of the
    // entry. That is why the 40-unit name comes back with 36.
    EXPECT_EQ('B', b[e + 72]);
    EXPECT_EQ(0x4e2du, b[e + 72 + 2 * 22] | (b[e + 72 + 2 * 22 + 1] << 8));

    DriveLayoutEx d;
    ASSERT_TRUE(hw::DecodeDriveLayoutEx(b.data(), b.size(), &d));
    // The flag was set before encoding, but the bytes do not carry it, so a decoded layout has it
    // clear.
    EXPECT_FALSE(d.fromBackup);
    EXPECT_EQ(l.DiskId, d.DiskId);
    EXPECT_EQ(l.StartingUsableOffset, d.StartingUsableOffset);
    EXPECT_EQ(l.UsableLength, d.UsableLength);
    EXPECT_EQ(128u, d.MaxPartitionCount);
    ASSERT_EQ(2u, d.Partitions.size());
    EXPECT_EQ(p.StartingOffset, d.Partitions[0].StartingOffset);
    EXPECT_EQ(p.PartitionLength, d.Partitions[0].PartitionLength);
    EXPECT_TRUE(d.Partitions[0].RewritePartition);
    EXPECT_EQ(p.GptPartitionType, d.Partitions[0].GptPartitionType);
    EXPECT_EQ(p.GptPartitionId, d.Partitions[0].GptPartitionId);
    EXPECT_EQ(p.Attributes, d.Partitions[0].Attributes);
    EXPECT_TRUE(p.Name == d.Partitions[0].Name);
    EXPECT_TRUE(std::u16string(36, u'x') == d.Partitions[1].Name);
    EXPECT_EQ(2u, d.Partitions[1].PartitionNumber);
}

TEST(DriveLayoutExCodec, MbrLayoutBytesAndRoundTrip) {
    DriveLayoutEx l;
    l.PartitionStyle = hw::kPartitionStyleMbr;
    l.Signature = 0xCAFEF00D;
    PartitionInfoEx p;
    p.PartitionStyle = hw::kPartitionStyleMbr;
    p.StartingOffset = 63 * 512;
    p.PartitionLength = 1000 * 512;
    p.PartitionNumber = 1;
    p.PartitionType = 0x07;
    p.BootIndicator = true;
    p.RecognizedPartition = true;
    p.HiddenSectors = 63;
    // Three default entries fill up the four slots of an MBR. They are encoded at full size too
    // and must decode with type 0.
    l.Partitions = {p, PartitionInfoEx(), PartitionInfoEx(), PartitionInfoEx()};
    std::vector<std::uint8_t> b = hw::EncodeDriveLayoutEx(l);
    ASSERT_EQ(48u + 4 * 144u, b.size());
    EXPECT_EQ(0u, Load32(b, 0));
    EXPECT_EQ(4u, Load32(b, 4));
    // The signature sits at offset 8, where a GPT layout has its disk GUID; the style in the first
    // field tells which of the two applies.
    EXPECT_EQ(0xCAFEF00Du, Load32(b, 8));
    // In an MBR entry the bytes from 32 on are type, boot flag and recognized flag, with the
    // hidden sector count at 36. A GPT entry has its type GUID in the same place.
    EXPECT_EQ(0x07, b[48 + 32]);
    EXPECT_EQ(1, b[48 + 33]);
    EXPECT_EQ(1, b[48 + 34]);
    EXPECT_EQ(63u, Load32(b, 48 + 36));
    DriveLayoutEx d;
    ASSERT_TRUE(hw::DecodeDriveLayoutEx(b.data(), b.size(), &d));
    EXPECT_EQ(0xCAFEF00Du, d.Signature);
    ASSERT_EQ(4u, d.Partitions.size());
    EXPECT_EQ(0x07, d.Partitions[0].PartitionType);
    EXPECT_TRUE(d.Partitions[0].BootIndicator);
    EXPECT_EQ(63u, d.Partitions[0].HiddenSectors);
    EXPECT_EQ(0, d.Partitions[1].PartitionType);
}

TEST(DriveLayoutExCodec, RefusesBadBytes) {
    DriveLayoutEx l;
    l.PartitionStyle = hw::kPartitionStyleGpt;
    l.Partitions.resize(2);
    for (auto& p : l.Partitions) p.PartitionStyle = hw::kPartitionStyleGpt;
    const std::vector<std::uint8_t> good = hw::EncodeDriveLayoutEx(l);
    struct Case {
        const char* what;
        std::size_t size;           // bytes handed to the decoder
        std::size_t patchAt;        // byte to change (SIZE_MAX: none)
        std::uint8_t patchValue;
    };
    // Size 47 is one byte short of the header. Byte 7 is the top byte of the little-endian count,
    // so 2 becomes 0x80000002; multiplied by 144 in 32 bits that would wrap to 288, just the size
    // of the two real entries, so the bound has to be computed without wrapping. Offset 48 + 144
    // is the style of the second entry, which shows that entries after the first are checked too.
    const Case cases[] = {
        {"shorter than the header", 47, SIZE_MAX, 0},
        {"entries cut off", good.size() - 1, SIZE_MAX, 0},
        {"count far past the bytes", good.size(), 7, 0x80},
        {"unknown layout style", good.size(), 0, 7},
        {"unknown entry style", good.size(), 48 + 144, 9},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one patch does not leak into the next.
        std::vector<std::uint8_t> b = good;
        if (c.patchAt != SIZE_MAX) b[c.patchAt] = c.patchValue;
        DriveLayoutEx d;
        // A marker value: the decoder may write its output only after the whole input has passed,
        // and an early write would replace the 77.
        d.Signature = 77;
        EXPECT_FALSE(hw::DecodeDriveLayoutEx(b.data(), c.size, &d)) << c.what;
        EXPECT_EQ(77u, d.Signature) << c.what << ": the output stays untouched";
    }
    DriveLayoutEx d;
    // A null pointer is refused even though the size given would be enough for a header.
    EXPECT_FALSE(hw::DecodeDriveLayoutEx(nullptr, 100, &d));
    EXPECT_TRUE(hw::DecodeDriveLayoutEx(good.data(), good.size() + 100, &d)) << "spare bytes after the entries";
}

// Fresh tables on both sector sizes: the placement, the headers and the entries as read back.
TEST(GptTable, BuildAndReadBack) {
    struct Case {
        std::uint32_t ss;
        std::uint64_t sectors;
        std::uint64_t firstUsable;
        std::uint64_t arraySectors;
    };
    // Both disks are 8 MiB and both arrays 16384 bytes, which is 32 sectors of 512 or 4 of 4096.
    // The first usable LBA follows the MBR, the header and the array: 2 + 32 = 34, or 2 + 4 = 6.
    for (const Case& c : {Case{512, 16384, 34, 32}, Case{4096, 2048, 6, 4}}) {
        MemoryImage img(c.sectors, c.ss);
        GptImage t;
        ASSERT_TRUE(hw::BuildGpt(kDiskGuid, TwoEntries(c.ss), c.sectors, c.ss, hw::kGptEntryCount, &t)) << c.ss;
        EXPECT_EQ(c.firstUsable, t.Placement.FirstUsableLba);
        EXPECT_EQ(c.arraySectors, t.Placement.ArraySectors);
        // Counted back from the end of the disk: header in the last sector, array right before it,
        // last usable sector before the array. For 16384 sectors these are 16383, 16351 and 16350;
        // for 2048 sectors of 4096 bytes they are 2047, 2043 and 2042.
        EXPECT_EQ(c.sectors - 1, t.Placement.BackupHeaderLba);
        EXPECT_EQ(c.sectors - 1 - c.arraySectors, t.Placement.BackupEntryLba);
        EXPECT_EQ(c.sectors - 2 - c.arraySectors, t.Placement.LastUsableLba);
        ASSERT_EQ(c.ss, t.Mbr.size());
        // The first MBR partition record starts at byte 446. Its type 0xEE marks the disk as GPT,
        // and its start 1 and length sectors - 1 cover all but the MBR itself.
        EXPECT_EQ(0xEE, t.Mbr[446 + 4]);
        EXPECT_EQ(1u, Load32(t.Mbr, 446 + 8));
        EXPECT_EQ(c.sectors - 1, Load32(t.Mbr, 446 + 12));
        img.Put(t);

        GptDisk d;
        ASSERT_TRUE(hw::ReadGpt(img.Reader(), c.sectors, c.ss, &d)) << c.ss;
        EXPECT_TRUE(d.PrimaryValid);
        EXPECT_TRUE(d.BackupValid);
        EXPECT_FALSE(d.FromBackup);
        EXPECT_EQ(kDiskGuid, d.Header.DiskGuid);
        EXPECT_EQ(1u, d.Header.MyLba);
        EXPECT_EQ(c.sectors - 1, d.Header.AlternateLba);
        EXPECT_EQ(c.firstUsable, d.Header.FirstUsableLba);
        ExpectSameEntries(TwoEntries(c.ss), d.Entries);

        // The layout speaks in bytes and the table in sectors, so the sector size is needed here
        // and again on the way back.
        DriveLayoutEx l = hw::GptLayout(d, c.ss);
        EXPECT_EQ(hw::kPartitionStyleGpt, l.PartitionStyle);
        EXPECT_EQ(c.firstUsable * c.ss, l.StartingUsableOffset);
        // Both ends of the usable range belong to it, hence the +1: (16350 - 34 + 1) * 512 =
        // 8354304 bytes on the first disk.
        EXPECT_EQ((t.Placement.LastUsableLba - c.firstUsable + 1) * c.ss, l.UsableLength);
        ASSERT_EQ(2u, l.Partitions.size());
        EXPECT_EQ(2u, l.Partitions[1].PartitionNumber);
        // 3 MiB for either sector size, since TwoEntries places its partitions by size and not by
        // sector number.
        EXPECT_EQ((1u << 20) * 3ull, l.Partitions[1].StartingOffset);
        std::vector<GptEntry> back;
        ASSERT_TRUE(hw::GptEntriesOfLayout(l, c.ss, &back));
        ExpectSameEntries(TwoEntries(c.ss), back);
    }
}

// Damage to one table is survived from the other; damage to both, or no protective MBR, is no GPT.
TEST(GptTable, DamagedTables) {
    const std::uint32_t ss = 512;
    const std::uint64_t sectors = 16384;
    GptImage t;
    ASSERT_TRUE(hw::BuildGpt(kDiskGuid, TwoEntries(ss), sectors, ss, hw::kGptEntryCount, &t));
    struct Case {
        const char* what;
        std::vector<std::uint64_t> flip;  // byte offsets to invert
        bool readable;
        bool fromBackup;
        bool backupValid;
    };
    // Byte offsets of the backup's two parts, which lie apart from the primary's at the other end
    // of the disk. The primary header is at ss and its array at 2 * ss.
    const std::uint64_t backupHeader = (sectors - 1) * ss;
    const std::uint64_t backupArray = t.Placement.BackupEntryLba * ss;
    // The primary wins when it is sound, so damage to the backup clears only backupValid. A
    // damaged array counts like a damaged header, because the header holds the array's CRC. The
    // last two rows leave both tables intact and break only the MBR, by its type byte or its end
    // mark, and that alone makes the disk unreadable as GPT.
    const Case cases[] = {
        {"sound", {}, true, false, true},
        {"primary header CRC", {ss + 16}, true, true, true},
        {"primary signature", {ss + 0}, true, true, true},
        {"primary array", {2 * ss + 40}, true, true, true},
        {"backup header", {backupHeader + 30}, true, false, false},
        {"backup array", {backupArray + 5}, true, false, false},
        {"both headers", {ss + 16, backupHeader + 16}, false, false, false},
        {"both arrays", {2 * ss + 40, backupArray + 40}, false, false, false},
        {"no protective MBR", {446 + 4}, false, false, false},
        {"no boot mark", {510}, false, false, false},
    };
    // Each case starts from a newly filled image, so the damage does not add up.
    for (const Case& c : cases) {
        MemoryImage img(sectors, ss);
        img.Put(t);
        // Inverting all bits changes the byte whatever it held.
        for (std::uint64_t at : c.flip) img.bytes[at] ^= 0xFF;
        GptDisk d;
        bool ok = hw::ReadGpt(img.Reader(), sectors, ss, &d);
        ASSERT_EQ(c.readable, ok) << c.what;
        // For an unreadable disk the other two expectations in the row are not looked at.
        if (!ok) continue;
        EXPECT_EQ(c.fromBackup, d.FromBackup) << c.what;
        EXPECT_EQ(c.backupValid, d.BackupValid) << c.what;
        // The header names its own sector, which shows the copy it came from: 16383 for the
        // backup, 1 for the primary.
        EXPECT_EQ(c.fromBackup ? sectors - 1 : 1u, d.Header.MyLba) << c.what;
        ExpectSameEntries(TwoEntries(ss), d.Entries);
        EXPECT_EQ(c.fromBackup, hw::GptLayout(d, ss).fromBackup) << c.what;
    }
    // A reader that fails everywhere past sector 0: no GPT, no crash.
    MemoryImage img(sectors, ss);
    img.Put(t);
    // A read that starts at LBA 0 still works, so the MBR is accepted and the failure is met when
    // the headers are read.
    auto failing = [&img](std::uint64_t lba, std::uint32_t count, void* buffer) {
        return lba == 0 && img.Reader()(lba, count, buffer);
    };
    GptDisk d;
    EXPECT_FALSE(hw::ReadGpt(failing, sectors, ss, &d));
}

// Entries that do not fit are refused by the builder and make a read table damaged.
TEST(GptTable, EntriesMustFit) {
    const std::uint32_t ss = 512;
    const std::uint64_t sectors = 16384;
    struct Case {
        const char* what;
        std::uint64_t first, last;
    };
    // The usable range is 34..16350, both included. 33 is one sector too early, and sectors - 33 =
    // 16351 one too late. The third case shares the single sector 6144 with the second entry, and
    // the last has its end one before its start.
    const Case cases[] = {
        {"before the usable range", 33, 100},
        {"past the usable range", 16000, sectors - 33},
        {"overlaps the next entry", 2048, 6144},
        {"ends before it starts", 2000, 1999},
    };
    for (const Case& c : cases) {
        std::vector<GptEntry> e = TwoEntries(ss);
        e[0].FirstLba = c.first;
        e[0].LastLba = c.last;
        GptImage t;
        EXPECT_FALSE(hw::BuildGpt(kDiskGuid, e, sectors, ss, hw::kGptEntryCount, &t)) << c.what;
    }
    std::vector<GptEntry> e = TwoEntries(ss);
    // An all-zero type GUID marks an unused slot in a GPT, so it cannot stand for a partition in
    // the list.
    e[1].TypeGuid = Guid();
    GptImage t;
    EXPECT_FALSE(hw::BuildGpt(kDiskGuid, e, sectors, ss, hw::kGptEntryCount, &t)) << "an unused entry in the list";
    // One MBR sector, two headers and two arrays of 32 sectors come to 67, more than the 60 given,
    // before any partition has room.
    EXPECT_FALSE(hw::BuildGpt(kDiskGuid, TwoEntries(ss), 60, ss, hw::kGptEntryCount, &t)) << "disk too small";
    // 129 entries against an entry count of 128; the copies all share one range, so they overlap
    // each other as well.
    EXPECT_FALSE(hw::BuildGpt(kDiskGuid, std::vector<GptEntry>(129, TwoEntries(ss)[0]), sectors, ss, 128, &t));
}

#ifndef _WIN32

using hosttest::Capture;
using hosttest::Shell;

// Folder for the image files. An unset and an empty variable both give /tmp; the null test has to
// come first, as *w reads through the pointer.
std::string Work() {
    const char* w = std::getenv("KVEX_WORK");
    return w && *w ? w : "/tmp";
}

// The stream closes when the function returns, so the bytes are in the file before a tool is
// started on it.
void WriteImage(const std::string& path, const MemoryImage& img) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(img.bytes.data()), static_cast<std::streamsize>(img.bytes.size()));
}

class GptToolsTest : public ::testing::Test {
protected:
    // A missing tool fails the test and does not skip it: a fatal failure in SetUp keeps the test
    // body from running.
    void SetUp() override {
        for (const char* tool : {"sgdisk", "fdisk"})
            ASSERT_EQ(0, Shell(std::string("command -v ") + tool + " >/dev/null")) << tool << " missing (tools/setup.sh)";
    }
};

// sgdisk writes a 512-byte-sector table with names, GUIDs and attributes; we read exactly those.
TEST_F(GptToolsTest, ReadsTableWrittenBySgdisk) {
    const std::string path = Work() + "/gpt_sgdisk_512.img";
    // truncate keeps the contents of a file that is already there, so a table left by an earlier
    // run has to go first.
    std::remove(path.c_str());
    ASSERT_EQ(0, Shell("truncate -s 64M " + path));
    // The GUIDs are those of kDiskGuid, kPartGuidA and kPartGuidB as text. A start of 0 lets
    // sgdisk choose the next free place, and -A sets one attribute bit by number: bit 0 reads back
    // as 1, bit 63 as 0x8000000000000000.
    ASSERT_EQ(0, Shell("sgdisk -U 11223344-5566-7788-99AA-BBCCDDEEF001"
                       " -n 1:2048:+1M -t 1:EF00 -c 1:'EFI system partition' -u 1:A1A2A3A4-B1B2-C1C2-0102-030405060708 -A 1:set:0"
                       " -n 2:0:+16M -t 2:0700 -c 2:'Basic data partition' -u 2:D1D2D3D4-E1E2-F1F2-0807-060504030201 -A 2:set:63"
                       " -n 3:0:+8M -t 3:8300 -c 3:root " + path + " >/dev/null"));
    std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    // 64 MiB is 131072 sectors of 512 bytes. The zeros made here are then replaced by the file's
    // bytes, which have the same size.
    MemoryImage img(bytes.size() / 512, 512);
    img.bytes = bytes;
    GptDisk d;
    ASSERT_TRUE(hw::ReadGpt(img.Reader(), img.Sectors(), 512, &d));
    EXPECT_FALSE(d.FromBackup);
    EXPECT_TRUE(d.BackupValid);
    EXPECT_EQ(kDiskGuid, d.Header.DiskGuid);
    EXPECT_EQ(34u, d.Header.FirstUsableLba);
    // One backup header, 32 array sectors and the step to an inclusive end: 131072 - 34 = 131038.
    EXPECT_EQ(img.Sectors() - 34, d.Header.LastUsableLba);
    ASSERT_EQ(3u, d.Entries.size());
    EXPECT_EQ(hw::kGptTypeEfiSystem, d.Entries[0].TypeGuid);
    EXPECT_EQ(kPartGuidA, d.Entries[0].UniqueGuid);
    EXPECT_EQ(2048u, d.Entries[0].FirstLba);
    // +1M is 2048 sectors and the end is inclusive, so the partition ends at 4095.
    EXPECT_EQ(2048u + 2047, d.Entries[0].LastLba);
    EXPECT_EQ(1u, d.Entries[0].Attributes);
    EXPECT_TRUE(d.Entries[0].Name == u"EFI system partition");
    EXPECT_EQ(hw::kGptTypeBasicData, d.Entries[1].TypeGuid);
    EXPECT_EQ(kPartGuidB, d.Entries[1].UniqueGuid);
    EXPECT_EQ(0x8000000000000000ull, d.Entries[1].Attributes);
    EXPECT_EQ(hw::kGptTypeLinuxData, d.Entries[2].TypeGuid);
    EXPECT_TRUE(d.Entries[2].Name == u"root");

    // Primary header damaged on disk: the same table comes from the backup.
    img.bytes[512 + 20] ^= 0x5A;  // reserved field, covered by the header CRC
    GptDisk b;
    ASSERT_TRUE(hw::ReadGpt(img.Reader(), img.Sectors(), 512, &b));
    EXPECT_TRUE(b.FromBackup);
    EXPECT_EQ(img.Sectors() - 1, b.Header.MyLba);
    ExpectSameEntries(d.Entries, b.Entries);
    std::remove(path.c_str());
}

// util-linux fdisk writes a 4096-byte-sector table into a plain file (-b 4096); we read it.
TEST_F(GptToolsTest, ReadsTableWrittenByFdiskWith4096ByteSectors) {
    const std::string path = Work() + "/gpt_fdisk_4096.img";
    std::remove(path.c_str());
    ASSERT_EQ(0, Shell("truncate -s 64M " + path));
    // The keys typed into fdisk: g makes a GPT, n adds partition 1 at sector 256, t with 1 makes
    // it an EFI system partition, the second n takes the default start, and w writes. The doubled
    // backslashes leave \n for the shell's printf to turn into line ends.
    ASSERT_EQ(0, Shell("printf 'g\\nn\\n1\\n256\\n+1M\\nt\\n1\\nn\\n2\\n\\n+16M\\nw\\n' | fdisk -b 4096 " + path + " >/dev/null"));
    std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    MemoryImage img(bytes.size() / 4096, 4096);
    img.bytes = bytes;
    GptDisk d;
    ASSERT_TRUE(hw::ReadGpt(img.Reader(), img.Sectors(), 4096, &d));
    EXPECT_FALSE(d.FromBackup);
    EXPECT_TRUE(d.BackupValid);
    EXPECT_EQ(img.Sectors() - 1, d.Header.AlternateLba);
    ASSERT_EQ(2u, d.Entries.size());
    EXPECT_EQ(hw::kGptTypeEfiSystem, d.Entries[0].TypeGuid);
    EXPECT_EQ(256u, d.Entries[0].FirstLba);
    EXPECT_EQ(256u + 255, d.Entries[0].LastLba);
    EXPECT_EQ(hw::kGptTypeLinuxData, d.Entries[1].TypeGuid);
    // Partition 1 fills 256..511, so the default start of the next is 512. Its 16 MiB are 4096
    // sectors of 4096 bytes and end at 4607.
    EXPECT_EQ(512u, d.Entries[1].FirstLba);
    EXPECT_EQ(512u + 4095, d.Entries[1].LastLba);
    std::remove(path.c_str());
}

// Our tables pass the tools' own checks: sgdisk -v (512-byte sectors, where sgdisk reads files)
// and fdisk's verify with -b 4096 (sgdisk takes 512 for every plain file); the listings show the
// disk GUID, the entries' places, names, unique GUIDs and attributes.
TEST_F(GptToolsTest, BuiltTablesPassTheToolsChecks) {
    struct Case {
        std::uint32_t ss;
        std::uint64_t sectors;
        const char* verify;  // command prefix; the image path follows
        const char* verified;
        const char* list;
        std::vector<const char*> listed;
    };
    // Both disks are 64 MiB. sgdisk -p lists all partitions, while -i 2 adds the details of the
    // second, so its unique GUID and attributes are the ones looked for. The spaces around 2048
    // and 256 tie the match to a column and not to digits inside another number. fdisk is left
    // with q, so the check does not write to the image.
    const Case cases[] = {
        {512, 131072, "sgdisk -v ", "No problems found", "sgdisk -p -i 2 ",
         {"11223344-5566-7788-99AA-BBCCDDEEF001", "EFI system partition", "Basic data partition",
          "D1D2D3D4-E1E2-F1F2-0807-060504030201", "8000000000000001", "          2048"}},
        {4096, 16384, "printf 'v\\nq\\n' | fdisk -b 4096 ", "No errors detected",
         "fdisk -b 4096 -l -o Device,Start,End,Type-UUID,UUID,Name ",
         {"11223344-5566-7788-99AA-BBCCDDEEF001", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "Basic data partition",
          "D1D2D3D4-E1E2-F1F2-0807-060504030201", " 256 "}},
    };
    for (const Case& c : cases) {
        MemoryImage img(c.sectors, c.ss);
        GptImage t;
        ASSERT_TRUE(hw::BuildGpt(kDiskGuid, TwoEntries(c.ss), c.sectors, c.ss, hw::kGptEntryCount, &t));
        img.Put(t);
        const std::string path = Work() + "/gpt_built_" + std::to_string(c.ss) + ".img";
        WriteImage(path, img);
        // 2>&1 joins the error output to the text, so a complaint on either stream is searched.
        std::string v = Capture(std::string(c.verify) + path + " 2>&1");
        // Two conditions: the tool's success phrase must be there, and no word of corruption
        // beside it. On failure the tool's whole output is printed.
        EXPECT_NE(std::string::npos, v.find(c.verified)) << v;
        EXPECT_EQ(std::string::npos, v.find("corrupt")) << v;
        std::string l = Capture(std::string(c.list) + path + " 2>&1");
        for (const char* want : c.listed) EXPECT_NE(std::string::npos, l.find(want)) << want << " in\n" << l;
        std::remove(path.c_str());
    }
}

#endif

}  // namespace
