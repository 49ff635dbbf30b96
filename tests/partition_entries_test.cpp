// Partition-table walk, drive layout and region map.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/partition_entries.h"
#include "tests/support/mem_storage.h"
#include "tests/support/test_env.h"
#include "platform/base/bytes.h"

namespace {

// Writes a boot-record table at sector `at` with up to four (boot, type, start, count) entries.
struct RawEntry {
    // The values go into the table as given, so a test can store invalid bytes such as a boot
    // indicator of 0x40.
    uint8_t boot, type;
    // Both are in sectors. The start is the raw on-disk value, so in a logical table it is
    // relative, while the results of ReadPartitionEntries are absolute.
    uint32_t start, count;
};
// Edits the sector in place through the pointer from SectorData. At most four entries fit: a fifth
// would begin at byte 510, on the signature, and run past a 512-byte sector.
void WriteTable(clMemStorage& d, uint64_t at, std::vector<RawEntry> entries) {
    uint8_t* s = d.SectorData(at);
    // Clearing all four slots first leaves the unused ones empty and lets a test write a second
    // table over an earlier one without remains of the first.
    std::memset(s + 446, 0, 64);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Slots are 16 bytes each, so entry 1 starts at 462. Only the boot byte, the type, the
        // start and the count are filled; the cylinder/head/sector bytes stay zero.
        uint8_t* e = s + 446 + 16 * i;
        e[0] = entries[i].boot;
        e[4] = entries[i].type;
        StoreLe32(e + 8, entries[i].start);
        StoreLe32(e + 12, entries[i].count);
    }
    // The signature sits at bytes 510 and 511 whatever the sector size, so the same helper serves
    // the 4096-byte disk.
    s[510] = 0x55;
    s[511] = 0xAA;
}

// Builds an entry as the layout and region-map builders take it. The start must already be
// absolute, for logical drives too, because no table position goes along with it.
PartitionTableEntry Entry(uint8_t boot, uint8_t type, uint32_t start, uint32_t count) {
    PartitionTableEntry e{};
    e.BootIndicator = boot;
    e.Type = type;
    e.StartSector = start;
    e.SectorCount = count;
    return e;
}

// ReadPartitionEntries hands over memory that is released with std::free, so a unique_ptr with its
// default delete would not match the allocation.
struct EntriesFree {
    void operator()(PartitionTableEntry* p) const { std::free(p); }
};

// Expected map bytes, written field by field in little-endian order.
class MapBytes {
public:
    // Starts with the 16-byte header. The signed values are cast to unsigned, so -1, used for "no
    // active partition", becomes four 0xFF bytes.
    MapBytes(uint32_t capacity, uint32_t count, int32_t active, int32_t next) {
        U32(capacity);
        U32(count);
        U32(uint32_t(active));
        U32(uint32_t(next));
    }
    // Appends one 30-byte region: two single bytes, a 32-bit number and three 64-bit values, with
    // no padding between them. The number is -1 for slack and free space. The expected maps here
    // leave prev at 0, so a freshly built map must hold zero there. Returning *this allows the
    // calls to be chained.
    MapBytes& Add(uint8_t kind, uint8_t type, int32_t number, uint64_t start, uint64_t length, uint64_t prev = 0) {
        b.push_back(kind);
        b.push_back(type);
        U32(uint32_t(number));
        U64(start);
        U64(length);
        U64(prev);
        return *this;
    }
    // Public so that a chain of Add calls can end in .b and yield the finished bytes.
    std::vector<uint8_t> b;

private:
    void U32(uint32_t v) {
        // Lowest byte first: 50063 is 0xC38F and is written as 8F C3 00 00.
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void U64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
};

// Needs a non-null map. The bytes are copied, so the result stays valid after FreeRegionMap, and
// slots beyond the used regions do not take part in the comparison.
std::vector<uint8_t> UsedBytes(const RegionMap* m) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m);
    return std::vector<uint8_t>(p, p + RegionMapUsedBytes(m));
}

// Every region lies within the disk and regions do not run backwards.
void ExpectWithinDisk(const RegionMap* m, uint64_t disk) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to free the
    // map.
    ASSERT_NE(m, nullptr);
    // Checked before the loop, because a count above the capacity would make the loop read past
    // the slots.
    ASSERT_LE(m->Header.RegionCount, m->Header.Capacity);
    for (uint32_t i = 0; i < m->Header.RegionCount; ++i) {
        const uint64_t start = m->Regions[i].RegionStart, length = m->Regions[i].RegionLength;
        EXPECT_LE(start, disk) << "region " << i;
        // The length is compared with the space left after start instead of testing start +
        // length, which could wrap. The min keeps the unsigned subtraction from going below zero
        // when start already lies past the disk.
        EXPECT_LE(length, disk - std::min(start, disk)) << "region " << i;
    }
}

}  // namespace

// ---- ReadPartitionEntries ----

TEST(ReadPartitionEntries, ExtendedWithTwoLogicalDrivesGivesTwelveAbsoluteEntries) {
    // Three tables are chained: sector 0, then 102400, then 102400 + 60000 = 162400. Each
    // contributes four entries, so indices 0-3, 4-7 and 8-11 belong to them in that order.
    clMemStorage d(400000);
    WriteTable(d, 0, {{0x80, 0x07, 2048, 100000}, {0, 0x05, 102400, 200000}});
    // First logical table at 102400: logical relative to its own table, link relative to the first.
    WriteTable(d, 102400, {{0, 0x06, 63, 50000}, {0, 0x05, 60000, 80000}});
    WriteTable(d, 162400, {{0, 0x0B, 2048, 70000}});

    // A value that no correct result has, so the check on count also proves that the function
    // writes it.
    uint32_t count = 99;
    std::unique_ptr<PartitionTableEntry, EntriesFree> e(ReadPartitionEntries(&d, &count));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(count, 12u);
    EXPECT_EQ(e.get()[0].StartSector, 2048u);
    EXPECT_EQ(e.get()[0].BootIndicator, 0x80);
    EXPECT_EQ(e.get()[1].StartSector, 102400u);
    EXPECT_EQ(e.get()[4].StartSector, 102400u + 63);
    EXPECT_EQ(e.get()[4].Type, 0x06);
    EXPECT_EQ(e.get()[5].StartSector, 102400u + 60000);
    EXPECT_EQ(e.get()[8].StartSector, 162400u + 2048);
    EXPECT_EQ(e.get()[8].SectorCount, 70000u);
    // Empty slots are kept in the result, which is what makes index / 4 identify the table an
    // entry came from.
    for (int i : {2, 3, 6, 7, 9, 10, 11}) EXPECT_EQ(e.get()[i].SectorCount, 0u) << i;
}

// One bad entry or a missing signature in sector 0 rejects the whole table: count must drop from 7
// to 0, even though some of the entries look plausible in part.
TEST(ReadPartitionEntries, InvalidFirstSectorGivesNothing) {
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        bool signature;
    } cases[] = {
        {"no signature", {{0, 0x07, 63, 100}}, false},
        {"boot indicator 0x40", {{0x40, 0x07, 63, 100}}, true},
        {"active with type 0", {{0x80, 0x00, 63, 100}}, true},
        {"type without start", {{0, 0x07, 0, 100}}, true},
        {"count without type", {{0, 0x00, 0, 100}}, true},
    };
    for (const Case& c : cases) {
        clMemStorage d(1000);
        WriteTable(d, 0, c.entries);
        // WriteTable has already set the signature, and spoiling one of its two bytes is enough to
        // make it invalid.
        if (!c.signature) d.SectorData(0)[510] = 0;
        uint32_t count = 7;
        PartitionTableEntry* e = ReadPartitionEntries(&d, &count);
        EXPECT_EQ(count, 0u) << c.name;
        // The pointer itself is not checked; std::free accepts null as well as a block.
        std::free(e);
    }
}

// Links count from the first logical table at 100, so a link of 200 means sector 300 in both
// tables. The table at 300 therefore points at itself, and a walk without loop detection would
// read it again and again.
TEST(ReadPartitionEntries, ChainThatLoopsBackEnds) {
    clMemStorage d(10000);
    WriteTable(d, 0, {{0, 0x05, 100, 5000}});
    WriteTable(d, 100, {{0, 0x06, 63, 100}, {0, 0x05, 200, 1000}});
    WriteTable(d, 300, {{0, 0x06, 63, 100}, {0, 0x05, 0, 1000}});  // link back to the first logical table
    // The link with start 0 is invalid as an entry; make it point at itself instead.
    WriteTable(d, 300, {{0, 0x06, 63, 100}, {0, 0x05, 200, 1000}});
    uint32_t count = 0;
    std::unique_ptr<PartitionTableEntry, EntriesFree> e(ReadPartitionEntries(&d, &count));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(count, 12u);  // MBR, table 100, table 300; the link back to 300 ends the walk
}

TEST(ReadPartitionEntries, LongChainIsBounded) {
    // More tables than the walk may visit, so the limit has to end it rather than the end of the
    // chain.
    const uint32_t tables = kMaxPartitionTables + 50;
    clMemStorage d(uint64_t(tables) * 10 + 100);
    WriteTable(d, 0, {{0, 0x05, 10, tables * 10}});
    // Table k lies at sector k * 10. Links are relative to the first one at 10, hence the
    // subtraction: table 3 stores 4 * 10 - 10 = 30, which leads to sector 40. The last link still
    // falls inside the disk.
    for (uint32_t k = 1; k <= tables; ++k) WriteTable(d, k * 10, {{0, 0x06, 1, 5}, {0, 0x05, (k + 1) * 10 - 10, 10}});
    uint32_t count = 0;
    std::unique_ptr<PartitionTableEntry, EntriesFree> e(ReadPartitionEntries(&d, &count));
    ASSERT_NE(e, nullptr);
    // The table in sector 0 counts towards the limit, and each visited table gives four entries.
    EXPECT_EQ(count, kMaxPartitionTables * 4);
    // At most one read per table, so a long chain cannot cost more reads than the limit.
    EXPECT_LE(d.ReadCount(), size_t(kMaxPartitionTables));
}

TEST(ReadPartitionEntries, UnusableSectorSizeIsRefused) {
    // 256 is too small to hold a table, 520 is no multiple of 512, and 1536 is a multiple of 512
    // but no power of two.
    for (uint32_t size : {0u, 256u, 520u, 1536u}) {
        clMemStorage d(100, size ? size : 512);
        struct OddDisk : clMemStorage {
            using clMemStorage::clMemStorage;
            // Set after construction, so the storage keeps real 1024-byte sectors while the
            // function under test sees the odd size.
            uint32_t reported = 0;
            uint32_t GetSectorSize() override { return reported; }
        } odd(100, 1024);
        odd.reported = size;
        uint32_t count = 5;
        EXPECT_EQ(ReadPartitionEntries(&odd, &count), nullptr) << size;
        EXPECT_EQ(count, 0u);
        // The size has to be refused before the first read, not after a read with a wrong buffer
        // size.
        EXPECT_EQ(odd.ReadCount(), 0u);
    }
}

// Start sectors stay in units of the disk's own sectors: 256 comes back as 256 and is not scaled
// to 512-byte units.
TEST(ReadPartitionEntries, FourKSectorDisk) {
    clMemStorage d(10000, 4096);
    WriteTable(d, 0, {{0, 0x07, 256, 5000}});
    uint32_t count = 0;
    std::unique_ptr<PartitionTableEntry, EntriesFree> e(ReadPartitionEntries(&d, &count));
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(e.get()[0].StartSector, 256u);
}

// A table made by sfdisk reads back with the starts and sizes that sfdisk reports.
TEST(ReadPartitionEntries, KVEX_HOST_TOOLS_TEST(SfdiskImage)) {
#ifdef _WIN32
    GTEST_SKIP() << "sfdisk runs only in the native build";
#else
    std::string work = TestPath("KVEX_WORK");
    if (work.empty()) work = "/tmp";
    std::string image = JoinPath(work, "partition_entries_sfdisk.img");
    std::remove(image.c_str());
    {
        std::ofstream f(image, std::ios::binary);
        // Writing a single byte at the last position gives the file its full 64 MiB length.
        f.seekp(64 * 1024 * 1024 - 1);
        f.put(0);
    }
    std::string script =
        "label: dos\n"
        "start=2048, size=20480, type=7, bootable\n"
        "start=22528, size=10240, type=c\n"
        "start=32768, size=90112, type=5\n"
        "start=34816, size=20480, type=83\n"
        "start=57344, size=30720, type=6\n";
    std::string cmd = "printf '" + script + "' | sfdisk -q " + image + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string dumpFile = image + ".dump";
    ASSERT_EQ(std::system(("sfdisk -d " + image + " > " + dumpFile).c_str()), 0);

    struct Listed {
        uint32_t start, size;
        unsigned type;
    };
    std::vector<Listed> listed;
    std::ifstream dump(dumpFile);
    std::string line;
    while (std::getline(dump, line)) {
        size_t s = line.find("start=");
        // The header lines of the dump have no start= field and are skipped.
        if (s == std::string::npos) continue;
        Listed l{};
        // The offsets 6 and 5 step over "start=" and "size=". std::stoul skips the padding blanks
        // and stops at the comma.
        l.start = uint32_t(std::stoul(line.substr(s + 6)));
        l.size = uint32_t(std::stoul(line.substr(line.find("size=") + 5)));
        // The dump gives the type in hexadecimal without a prefix, so the base must be 16: "83"
        // means 0x83.
        l.type = unsigned(std::stoul(line.substr(line.find("type=") + 5), nullptr, 16));
        listed.push_back(l);
    }
    ASSERT_EQ(listed.size(), 5u);

    std::ifstream in(image, std::ios::binary);
    // 64 * 2048 sectors of 512 bytes are exactly the 64 MiB of the image.
    clMemStorage d(64 * 2048);
    in.read(reinterpret_cast<char*>(d.Data.data()), std::streamsize(d.Data.size()));
    uint32_t count = 0;
    std::unique_ptr<PartitionTableEntry, EntriesFree> e(ReadPartitionEntries(&d, &count));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(count, 12u);
    // The MBR group holds the primaries and the extended entry; each logical table its drive first.
    std::vector<const PartitionTableEntry*> found;
    for (uint32_t i = 0; i < count; ++i) {
        const PartitionTableEntry& p = e.get()[i];
        if (p.SectorCount == 0) continue;
        // The extended entry among the first four is listed by sfdisk and must stay; dropping it
        // too would shift the later pairs.
        if (IsExtendedType(p.Type) && i >= 4) continue;  // links between logical tables are not listed
        found.push_back(&p);
    }
    ASSERT_EQ(found.size(), listed.size());
    for (size_t k = 0; k < listed.size(); ++k) {
        EXPECT_EQ(found[k]->StartSector, listed[k].start) << k;
        EXPECT_EQ(found[k]->SectorCount, listed[k].size) << k;
        EXPECT_EQ(found[k]->Type, listed[k].type) << k;
    }
    EXPECT_EQ(found[0]->BootIndicator, 0x80);
    std::remove(image.c_str());
    std::remove(dumpFile.c_str());
#endif
}

// ---- BuildLayoutEntries ----

TEST(BuildLayoutEntries, NumbersRecognizedPartitionsAndMarksAllForRewrite) {
    // The starts are absolute: the logical drive at 4159 lies 63 sectors into the extended
    // partition at 4096.
    PartitionTableEntry in[] = {Entry(0x80, 0x07, 2048, 1000), Entry(0, 0x05, 4096, 8000), Entry(0, 0, 0, 0),
                                Entry(0, 0x0B, 4159, 500)};
    DriveLayoutEntry* out = BuildLayoutEntries(in, 4, 4096);
    ASSERT_NE(out, nullptr);
    // Offsets and lengths are in bytes, so 2048 sectors of 4096 bytes give 8388608, while
    // HiddenSectors keeps the sector number.
    EXPECT_EQ(out[0].StartingOffset, 2048LL * 4096);
    EXPECT_EQ(out[0].PartitionLength, 1000LL * 4096);
    EXPECT_EQ(out[0].HiddenSectors, 2048u);
    EXPECT_EQ(out[0].PartitionNumber, 1u);
    EXPECT_EQ(out[0].RecognizedPartition, 1);
    EXPECT_EQ(out[0].BootIndicator, 1);
    // The extended entry gets number 0 and uses up no number, which is why the logical drive after
    // it becomes 2.
    EXPECT_EQ(out[1].PartitionNumber, 0u);
    EXPECT_EQ(out[1].RecognizedPartition, 0);
    EXPECT_EQ(out[1].PartitionType, 0x05);
    DriveLayoutEntry zero{};
    zero.RewritePartition = 1;
    // The whole structure is compared, so an empty slot may differ from zero only in its rewrite
    // flag.
    EXPECT_EQ(std::memcmp(&out[2], &zero, sizeof zero), 0);
    EXPECT_EQ(out[3].PartitionNumber, 2u);
    EXPECT_EQ(out[3].BootIndicator, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i].RewritePartition, 1) << i;
    std::free(out);
    EXPECT_EQ(BuildLayoutEntries(in, 4, 520), nullptr);
}

// ---- BuildRegionMap ----

TEST(BuildRegionMap, LayoutsByteForByte) {
    struct Case {
        const char* name;
        std::vector<PartitionTableEntry> entries;
        uint64_t disk;
        std::vector<uint8_t> expected;
    };
    // In the extended case below, 102048 + 352 reaches the extended partition at 102400. The first
    // logical drive ends at 152463, and 9937 sectors of slack lead to the next table at 162400.
    // The second ends at 234448. The remaining space is split at each container's end: 162400 +
    // 80000 = 242400, then 102400 + 200000 = 302400, then the disk's end at 400000.
    std::vector<Case> cases;
    // The partition ends at 63 + 50000 = 50063, which leaves 100000 - 50063 = 49937 sectors free.
    cases.push_back({"start 63, partition not filling the disk",
                     {Entry(0x80, 0x07, 63, 50000), Entry(0, 0, 0, 0), Entry(0, 0, 0, 0), Entry(0, 0, 0, 0)},
                     100000,
                     MapBytes(8, 3, 1, 1)
                         .Add(kRegionSlack, 0, -1, 0, 63)
                         .Add(kRegionPartition, 0x07, 0, 63, 50000)
                         .Add(kRegionFree, 0, -1, 50063, 49937)
                         .b});
    // The disk has more sectors than 32 bits can count, so the length of the free region must be
    // computed in 64 bits.
    cases.push_back({"start 63, huge disk",
                     {Entry(0, 0x0C, 63, 50000)},
                     7814037168ull,
                     MapBytes(8, 3, -1, 1)
                         .Add(kRegionSlack, 0, -1, 0, 63)
                         .Add(kRegionPartition, 0x0C, 0, 63, 50000)
                         .Add(kRegionFree, 0, -1, 50063, 7814037168ull - 50063)
                         .b});
    // 2048 + 97952 is exactly the disk size, so no empty region may follow the partition.
    cases.push_back({"start 2048 is slack",
                     {Entry(0, 0x07, 2048, 97952)},
                     100000,
                     MapBytes(8, 2, -1, 1).Add(kRegionSlack, 0, -1, 0, 2048).Add(kRegionPartition, 0x07, 0, 2048, 97952).b});
    cases.push_back({"start 20000 is free space",
                     {Entry(0, 0x07, 20000, 1000)},
                     100000,
                     MapBytes(8, 3, -1, 1)
                         .Add(kRegionFree, 0, -1, 0, 20000)
                         .Add(kRegionPartition, 0x07, 0, 20000, 1000)
                         .Add(kRegionFree, 0, -1, 21000, 79000)
                         .b});
    // MBR: primary at 2048, extended at 102400; logical 1 at 102400+63 (link to 162400); logical 2 at 164448.
    cases.push_back({"extended with two logical drives",
                     {Entry(0x80, 0x07, 2048, 100000), Entry(0, 0x05, 102400, 200000), Entry(0, 0, 0, 0), Entry(0, 0, 0, 0),
                      Entry(0, 0x06, 102463, 50000), Entry(0, 0x05, 162400, 80000), Entry(0, 0, 0, 0), Entry(0, 0, 0, 0),
                      Entry(0, 0x0B, 164448, 70000), Entry(0, 0, 0, 0), Entry(0, 0, 0, 0), Entry(0, 0, 0, 0)},
                     400000,
                     MapBytes(16, 11, 1, 3)
                         .Add(kRegionSlack, 0, -1, 0, 2048)
                         .Add(kRegionPartition, 0x07, 0, 2048, 100000)
                         .Add(kRegionSlack, 0, -1, 102048, 352)
                         .Add(kRegionSlack, 0, -1, 102400, 63)
                         .Add(kRegionPartition, 0x06, 1, 102463, 50000)
                         .Add(kRegionSlack, 0, -1, 152463, 9937)
                         .Add(kRegionSlack, 0, -1, 162400, 2048)
                         .Add(kRegionPartition, 0x0B, 2, 164448, 70000)
                         .Add(kRegionFree, 0, -1, 234448, 7952)
                         .Add(kRegionFree, 0, -1, 242400, 60000)
                         .Add(kRegionFree, 0, -1, 302400, 97600)
                         .b});
    for (const Case& c : cases) {
        RegionMap* m = BuildRegionMap(c.entries.data(), uint32_t(c.entries.size()), c.disk);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(UsedBytes(m), c.expected) << c.name;
        FreeRegionMap(m);
    }
}

// With no entries the null pointer is allowed and the whole disk is one free region. A disk of
// size 0 gives no map, even with an entry.
TEST(BuildRegionMap, NoEntriesOrEmptyDisk) {
    RegionMap* m = BuildRegionMap(nullptr, 0, 5000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(UsedBytes(m), MapBytes(8, 1, -1, 0).Add(kRegionFree, 0, -1, 0, 5000).b);
    FreeRegionMap(m);
    PartitionTableEntry e = Entry(0, 7, 63, 100);
    EXPECT_EQ(BuildRegionMap(&e, 1, 0), nullptr);
}

// Overlapping, out-of-order and out-of-disk entries never give regions outside the disk.
TEST(BuildRegionMap, BadEntriesStayWithinTheDisk) {
    const uint64_t disk = 100000;
    // The last case needs 64-bit sums: 1 + 0xFFFFFFFF would wrap to 0 in 32 bits.
    struct Case {
        const char* name;
        std::vector<PartitionTableEntry> entries;
    } cases[] = {
        {"beyond the end", {Entry(0, 7, 200000, 5000)}},
        {"running past the end", {Entry(0, 7, 90000, 50000)}},
        {"overlapping", {Entry(0, 7, 2048, 50000), Entry(0, 7, 10000, 50000)}},
        {"same start twice", {Entry(0, 7, 2048, 50000), Entry(0, 7, 2048, 1000)}},
        {"out of order", {Entry(0, 7, 40000, 1000), Entry(0, 7, 2048, 1000)}},
        {"container larger than its region", {Entry(0, 7, 50000, 100), Entry(0, 5, 2048, 90000)}},
        {"whole 32-bit range", {Entry(0, 7, 0xFFFFFF00u, 0xFFFFFFFFu), Entry(0, 5, 1, 0xFFFFFFFFu)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionMap* m = BuildRegionMap(c.entries.data(), uint32_t(c.entries.size()), disk);
        ExpectWithinDisk(m, disk);
        FreeRegionMap(m);
    }
    // Out of order: both partitions keep their own starts.
    PartitionTableEntry order[] = {Entry(0, 7, 40000, 1000), Entry(0, 6, 2048, 1000)};
    RegionMap* m = BuildRegionMap(order, 2, disk);
    ASSERT_NE(m, nullptr);
    // Numbers follow the order of the entries, not the position on disk, so number 0 belongs to
    // the partition at 40000. The regions are searched by number because their order in the map is
    // not assumed.
    bool first = false, second = false;
    for (uint32_t i = 0; i < m->Header.RegionCount; ++i) {
        const Region& r = m->Regions[i];
        if (r.RegionKind != kRegionPartition) continue;
        if (r.RegionNumber == 0) first = r.RegionStart == 40000 && r.RegionLength == 1000;
        if (r.RegionNumber == 1) second = r.RegionStart == 2048 && r.RegionLength == 1000;
    }
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    FreeRegionMap(m);
}

// Ten partitions with a gap before each and free space after the last, from 9600 to 20000, make 10
// + 10 + 1 = 21 regions. The capacity goes up in steps of eight, so it ends at 24.
TEST(BuildRegionMap, GrowsPastEightRegions) {
    std::vector<PartitionTableEntry> e;
    for (uint32_t k = 0; k < 10; ++k) e.push_back(Entry(0, 7, 100 + k * 1000, 500));
    RegionMap* m = BuildRegionMap(e.data(), uint32_t(e.size()), 20000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Header.RegionCount, 21u);
    EXPECT_EQ(m->Header.Capacity, 24u);
    EXPECT_EQ(m->Header.NextPartitionNumber, 10);
    ExpectWithinDisk(m, 20000);
    FreeRegionMap(m);
}

// m1 and m2 come from the same input, m3 lacks the active flag, and m4 has a disk one sector
// longer, which shows only in the length of its last free region.
TEST(RegionMapsEqual, ComparesUsedBytesOnly) {
    PartitionTableEntry a[] = {Entry(0x80, 7, 63, 5000)};
    PartitionTableEntry b[] = {Entry(0, 7, 63, 5000)};
    RegionMap* m1 = BuildRegionMap(a, 1, 100000);
    RegionMap* m2 = BuildRegionMap(a, 1, 100000);
    RegionMap* m3 = BuildRegionMap(b, 1, 100000);
    RegionMap* m4 = BuildRegionMap(a, 1, 100001);
    // Leftover bytes in unused slots do not matter.
    std::memset(&m2->Regions[m2->Header.RegionCount], 0xAB, sizeof(Region));
    EXPECT_TRUE(RegionMapsEqual(m1, m2));
    EXPECT_FALSE(RegionMapsEqual(m1, m3));  // active index differs
    EXPECT_FALSE(RegionMapsEqual(m1, m4));
    EXPECT_FALSE(RegionMapsEqual(m1, nullptr));
    // Two missing maps do not count as equal, so a caller cannot take this result as "nothing
    // changed".
    EXPECT_FALSE(RegionMapsEqual(nullptr, nullptr));
    for (RegionMap* m : {m1, m2, m3, m4}) FreeRegionMap(m);
}
