// NTFS records, mapping pairs, the log-file reset and the metadata snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "clone/ntfs_clone.h"
#include "clone/ntfs_records.h"
#include "clone/ntfs_snapshot.h"
#include "tests/support/file_bytes.h"
#include "tests/support/mem_storage.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/test_env.h"

namespace {

// A 1024-byte record with one resident attribute, fixups applied as on disk.
std::vector<uint8_t> MakeRecord() {
    // The vector starts zeroed, so every field not stored below reads as 0. That includes the byte
    // at offset 8 of the attribute, which marks it resident.
    std::vector<uint8_t> r(1024);
    InitFileRecord(r.data(), 1024);
    StoreLe16(r.data() + 48, 0x1234);  // update sequence number
    uint32_t first = FirstAttributeOffset(r.data());
    uint8_t* a = r.data() + first;
    StoreLe32(a, atStandardInformation);
    StoreLe32(a + 4, 72);
    StoreLe32(a + 16, 48);
    // The value starts right behind the 24-byte resident header, and 24 + 48 fills the attribute's
    // 72 bytes exactly. The length cases further down rely on there being no slack.
    StoreLe16(a + 20, 24);
    StoreLe32(a + 72, atEnd);
    // Used size: the 72-byte attribute plus 8 bytes for the end marker. A walk has to find the
    // marker before this limit, so moving the attribute means changing this sum too.
    StoreLe32(r.data() + 24, first + 80);
    StoreLe16(r.data() + 22, 1);
    r[510] = 0xAB;  // data under the first stride end
    // Must come after the last change to the record: it moves the two bytes at each 512-byte
    // stride end into the update sequence array and stamps the sequence number over them. A later
    // store at a stride end would break the stamp.
    EXPECT_TRUE(ApplyFixups(r.data(), 1024));
    return r;
}

TEST(NtfsRecords, CheckFileRecordAcceptsAndRestores) {
    std::vector<uint8_t> r = MakeRecord();
    // The stamp 0x1234 is stored little endian, so its low byte 0x34 now covers the 0xAB put
    // there. The check below has to bring 0xAB back from the array.
    EXPECT_EQ(r[510], 0x34);
    ASSERT_TRUE(CheckFileRecord(r.data(), 1024));
    EXPECT_EQ(r[510], 0xAB);
}

TEST(NtfsRecords, CheckFileRecordRejectsDamage) {
    struct Case {
        const char* Name;
        void (*Damage)(uint8_t*);
    } cases[] = {
        {"stride end without the sequence number", [](uint8_t* r) { r[1022] ^= 0xFF; }},
        {"magic", [](uint8_t* r) { r[0] = 'X'; }},
        {"allocated size", [](uint8_t* r) { StoreLe32(r + 28, 2048); }},
        {"used size past the record", [](uint8_t* r) { StoreLe32(r + 24, 1025); }},
        {"update sequence array past the first stride", [](uint8_t* r) { StoreLe16(r + 4, 508); }},
        {"update sequence count", [](uint8_t* r) { StoreLe16(r + 6, 9); }},
        {"first attribute inside the array", [](uint8_t* r) { StoreLe16(r + 20, 48); }},
        {"first attribute past the used size", [](uint8_t* r) { StoreLe16(r + 20, 1016); }},
    };
    // Each case starts from a fresh valid record and breaks one field, so a rejection can only
    // come from that field. For example, an array offset of 508 with three 2-byte entries ends at
    // 514, past the 512-byte stride.
    for (const Case& c : cases) {
        std::vector<uint8_t> r = MakeRecord();
        c.Damage(r.data());
        EXPECT_FALSE(CheckFileRecord(r.data(), 1024)) << c.Name;
    }
}

// The first attribute ends exactly at its own limits, so one step more must fail: a value of 49
// bytes at offset 24 ends at 73 in a 72-byte attribute. A length of 80 reaches the used size and
// leaves no room for the end marker.
TEST(NtfsRecords, AttributeWalkStopsAtBrokenLengths) {
    struct Case {
        const char* Name;
        uint32_t Length;
        uint16_t ValueOffset;
        uint32_t ValueLength;
        AttrWalkResult Expected;
    } cases[] = {
        {"valid", 72, 24, 48, awAttribute},
        {"length 0", 0, 24, 48, awBroken},
        {"ends at the used size", 80, 24, 48, awBroken},
        {"value past the attribute", 72, 24, 49, awBroken},
        {"value offset inside the header", 72, 8, 16, awBroken},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = MakeRecord();
        // Removes the fixups first, so that the edits below act on the plain record and only the
        // attribute check judges them.
        ASSERT_TRUE(CheckFileRecord(r.data(), 1024));
        uint8_t* a = r.data() + FirstAttributeOffset(r.data());
        StoreLe32(a + 4, c.Length);
        StoreLe16(a + 20, c.ValueOffset);
        StoreLe32(a + 16, c.ValueLength);
        EXPECT_EQ(CheckAttributeAt(r.data(), FirstAttributeOffset(r.data())), c.Expected) << c.Name;
    }
}

// A 4096-byte record (fixups removed) holding count empty resident attributes, of types
// typeBase, typeBase + 8, ... in 24-byte steps from the first attribute offset.
std::vector<uint8_t> RecordWithAttributes(uint32_t count, uint32_t typeBase) {
    // The types rise by 8 and are distinct, so a lookup by type has one right answer. The largest
    // set used, 100 attributes, takes 2400 bytes and fits the record with its header.
    std::vector<uint8_t> r(4096);
    InitFileRecord(r.data(), 4096);
    uint32_t at = FirstAttributeOffset(r.data());
    for (uint32_t i = 0; i < count; ++i, at += 24) {
        StoreLe32(r.data() + at, typeBase + 8 * i);
        StoreLe32(r.data() + at + 4, 24);
        // The value offset equals the attribute length and the value length stays 0, which makes
        // an empty but valid value.
        StoreLe16(r.data() + at + 20, 24);
    }
    // With a count of 0 the end marker lands on the first attribute offset, giving a valid record
    // that holds no attributes.
    StoreLe32(r.data() + at, atEnd);
    StoreLe32(r.data() + 24, at + 8);
    StoreLe16(r.data() + 22, 1);
    return r;
}

TEST(NtfsRecords, AttributeIndexOfSetsOfAnySize) {
    // Around the 64 attributes the index is gathered in before it is allocated, and across an
    // extension record.
    struct Case {
        uint32_t InBase, InExtension;
    } cases[] = {{1, 0}, {63, 0}, {64, 0}, {65, 0}, {40, 30}, {100, 60}, {0, 5}};
    for (const Case& c : cases) {
        std::vector<uint8_t> base = RecordWithAttributes(c.InBase, 0x100);
        // The extension's types carry on where the base stops. For 40 + 30 the base holds 0x100 to
        // 0x238 and the extension starts at 0x240, so no type occurs twice in the set.
        std::vector<uint8_t> extension = RecordWithAttributes(c.InExtension, 0x100 + 8 * c.InBase);
        FileRecordSet set;
        set.Base.Data = base.data();
        set.Base.Size = 4096;
        if (c.InExtension) {
            set.ExtensionCount = 1;
            // The arrays come from calloc and belong to the set until FreeRecordSet, while the
            // record bytes stay in the two vectors. Those must outlive the set because the index
            // points into them.
            set.ExtensionRefs = static_cast<uint64_t*>(calloc(1, sizeof(uint64_t)));
            set.Extensions = static_cast<RecordBuffer*>(calloc(1, sizeof(RecordBuffer)));
            set.Extensions[0].Data = extension.data();
            set.Extensions[0].Size = 4096;
        }
        const uint32_t total = c.InBase + c.InExtension;
        ASSERT_EQ(BuildAttributeIndex(set), nsOk) << c.InBase << "+" << c.InExtension;
        ASSERT_EQ(set.AttributeCount, total);
        for (uint32_t i = 0; i < total; ++i) {
            // Index order is the base record first, then the extension. With 40 + 30, entry 45 is
            // the extension's sixth attribute, 24 * 5 = 120 bytes after its first. Comparing
            // addresses shows that the entries point into the records and are not copies.
            const uint8_t* expected = i < c.InBase ? base.data() + FirstAttributeOffset(base.data()) + 24 * i
                                                   : extension.data() + FirstAttributeOffset(extension.data()) +
                                                         24 * (i - c.InBase);
            EXPECT_EQ(set.Attributes[i], expected) << c.InBase << "+" << c.InExtension << " attribute " << i;
        }
        // Looks up the last type, the entry that is lost first if the index is cut short. For 100
        // + 60 it is 0x100 + 8 * 159 = 0x5F8, found in the extension.
        EXPECT_EQ(FindResident(set, MakeKey(0x100 + 8 * (total - 1))), set.Attributes[total - 1]);
        FreeRecordSet(set);
    }
    // A set without attributes has no index.
    std::vector<uint8_t> empty = RecordWithAttributes(0, 0x100);
    FileRecordSet set;
    set.Base.Data = empty.data();
    set.Base.Size = 4096;
    // A set with nothing to index is reported as invalid, not as an empty success. It is still
    // passed to FreeRecordSet, which has to cope with a set whose index was never built.
    EXPECT_EQ(BuildAttributeIndex(set), nsInvalid);
    EXPECT_EQ(set.AttributeCount, 0u);
    FreeRecordSet(set);
}

// Each block taken is given back once with the size it was taken at. The size passed is what pairs
// a later request with a kept block, so the two calls must agree on it.
TEST(NtfsRecords, RecordBlocksAreReusedOnlyAtTheirOwnSize) {
    uint8_t* small = TakeRecordBlock(1024);
    ASSERT_NE(small, nullptr);
    memset(small, 0x5A, 1024);
    GiveRecordBlock(small, 1024);
    EXPECT_EQ(TakeRecordBlock(1024), small);  // the kept block comes back
    // The comparison above took the block again, so it has to be given back a second time.
    GiveRecordBlock(small, 1024);
    // A larger record never gets the kept 1 KiB block (the sanitizers see a write past it).
    uint8_t* large = TakeRecordBlock(4096);
    ASSERT_NE(large, nullptr);
    EXPECT_NE(large, small);
    // Fills the whole 4096 bytes, so a block that is really smaller is overrun here, where a
    // sanitizer reports it.
    memset(large, 0xA5, 4096);
    GiveRecordBlock(large, 4096);
    uint8_t* again = TakeRecordBlock(4096);
    EXPECT_EQ(again, large);
    GiveRecordBlock(again, 4096);
}

// A non-resident attribute with the given pairs (VCNs lowest..highest).
std::vector<uint8_t> NonResident(uint64_t lowest, uint64_t highest, std::vector<uint8_t> pairs) {
    // The spare zeroed bytes leave room for EncodeRuns to write longer pairs into the same
    // attribute.
    std::vector<uint8_t> a(256);
    StoreLe32(a.data(), atData);
    // Marks the attribute non-resident, which gives the fields from offset 16 on their meaning as
    // VCN range, pairs offset and sizes.
    a[8] = 1;
    StoreLe64(a.data() + 16, lowest);
    StoreLe64(a.data() + 24, highest);
    StoreLe16(a.data() + 32, 64);
    // The length is the 64-byte header plus the pairs rounded up to 8 bytes: 10 bytes of pairs
    // become 16, for a length of 80. The padding is zero.
    StoreLe32(a.data() + 4, uint32_t(64 + ((pairs.size() + 7) & ~size_t(7))));
    StoreLe64(a.data() + 48, 12345);
    memcpy(a.data() + 64, pairs.data(), pairs.size());
    return a;
}

TEST(NtfsRecords, DecodeRuns) {
    int status = 0;
    {
        // A highest VCN of all ones is -1, so the range 0 to -1 covers no clusters. Such an
        // attribute is valid: it yields a list with no runs that still carries the data size from
        // offset 48.
        std::vector<uint8_t> a = NonResident(0, ~0ull, {0});
        ExtentList* l = DecodeRuns(a.data(), status);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->RunCount, 0u);
        EXPECT_EQ(uint64_t(l->ByteSize), 12345u);
        FreeExtentList(l);
    }
    {
        // 16 clusters at 0x100, 8 sparse, 4 at 0x100 - 0x10.
        std::vector<uint8_t> a = NonResident(0, 27, {0x21, 16, 0x00, 0x01, 0x01, 8, 0x11, 4, 0xF0, 0});
        // The header byte's low half counts length bytes and its high half counts cluster bytes,
        // so 0x21 is followed by 16 and 0x0100. 0x01 has no cluster bytes and is sparse. The last
        // delta, 0xF0, is -16 and counts from 0x100, the last allocated run, not from the hole. 16
        // + 8 + 4 clusters match the highest VCN 27.
        ExtentList* l = DecodeRuns(a.data(), status);
        ASSERT_NE(l, nullptr) << status;
        ASSERT_EQ(l->RunCount, 3u);
        EXPECT_EQ(uint64_t(l->Runs()[0].Lcn), 0x100u);
        EXPECT_EQ(uint64_t(l->Runs()[1].Lcn), kSparseLcn);
        EXPECT_EQ(uint64_t(l->Runs()[2].Lcn), 0xF0u);
        EXPECT_EQ(uint64_t(l->ClusterCount), 28u);
        FreeExtentList(l);
    }
    {
        // A run that ends on the volume's last cluster.
        std::vector<uint8_t> a = NonResident(0, 3, {0x21, 4, 0x00, 0x01, 0});
        // The limit is exclusive for the run's end: 0x100 + 4 = 0x104 equals the cluster count and
        // passes. The table below has the same run refused with a count of 0x103.
        ExtentList* l = DecodeRuns(a.data(), status, 0x104);
        ASSERT_NE(l, nullptr) << status;
        EXPECT_EQ(uint64_t(l->Runs()[0].Lcn), 0x100u);
        FreeExtentList(l);
    }
    // The runs must add up to exactly Highest + 1 clusters, so 4 clusters fail for a highest VCN
    // of 20 as well as 2. kNtfsAnyClusters lifts the volume limit for the cases about the pairs
    // themselves, while 0 is a real limit that no allocated run can meet.
    struct Bad {
        const char* Name;
        uint64_t Highest;
        std::vector<uint8_t> Pairs;
        uint64_t VolumeClusters;
    } bad[] = {
        {"runs short of the highest VCN", 20, {0x11, 4, 0x10, 0}, kNtfsAnyClusters},
        {"run beyond the highest VCN", 2, {0x11, 4, 0x10, 0}, kNtfsAnyClusters},
        {"negative cluster", 3, {0x11, 4, 0xF0, 0}, kNtfsAnyClusters},
        {"zero length", 3, {0x11, 0, 0x10, 0}, kNtfsAnyClusters},
        {"no end byte", 3, std::vector<uint8_t>(8, 0x11), kNtfsAnyClusters},
        // The delta of a fuzzed record: 0x1601000000000000 + 0x7C7C7C7C7C7C7CB2 overflows 64 bits.
        {"cluster sum overflows", 1,
         {0x81, 1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x16,
          0x81, 1, 0xB2, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0x7C, 0},
         kNtfsAnyClusters},
        {"negative sum overflows", 1,
         {0x81, 1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0},
         kNtfsAnyClusters},
        {"run end past the largest cluster", 1,
         {0x81, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}, kNtfsAnyClusters},
        {"run starts past the volume", 3, {0x21, 4, 0x00, 0x01, 0}, 0x100},
        {"run ends past the volume", 3, {0x21, 4, 0x00, 0x01, 0}, 0x103},
        {"second run past the volume", 7, {0x11, 4, 0x10, 0x11, 4, 0x7F, 0}, 0x80},
        {"allocated run on a volume without clusters", 3, {0x11, 4, 0x00, 0}, 0},
    };
    for (const Bad& b : bad) {
        std::vector<uint8_t> a = NonResident(0, b.Highest, b.Pairs);
        EXPECT_EQ(DecodeRuns(a.data(), status, b.VolumeClusters), nullptr) << b.Name;
        EXPECT_EQ(status, nsInvalid) << b.Name;
    }
}

TEST(NtfsRecords, VolumeClusters) {
    FsLayout layout;
    layout.BytesPerSector = 512;
    layout.ClusterBytes = 4096;
    // 8007 sectors at 8 per cluster give 1000 whole clusters, and the 7 left over are not counted.
    layout.TotalSectors = 8 * 1000 + 7;
    EXPECT_EQ(NtfsVolumeClusters(layout), 1000u);
    // A zero cluster or sector size must give 0 clusters and not a division by zero. Each is tried
    // alone, which is why the cluster size is put back before the sector size is cleared.
    layout.ClusterBytes = 0;
    EXPECT_EQ(NtfsVolumeClusters(layout), 0u);
    layout.ClusterBytes = 4096;
    layout.BytesPerSector = 0;
    EXPECT_EQ(NtfsVolumeClusters(layout), 0u);
}

// Lengths and cluster deltas are signed, so 128 needs two bytes: a lone 0x80 would read back as
// -128. That gives 0x22 80 00 80 00 for the first run, 0x01 05 for the sparse one without a
// cluster field, and the end byte.
TEST(NtfsRecords, EncodeRunsUsesShortestSignedForms) {
    ExtentList* l = NewExtentList(2);
    l->Runs()[0] = {128, 0x80};
    l->Runs()[1] = {5, kSparseLcn};
    // The count has to match the runs set by hand, 128 + 5 = 133, and the attribute's highest VCN
    // 132. Decoding the result again depends on that match.
    l->ClusterCount = 133;
    std::vector<uint8_t> a = NonResident(0, 132, {0});
    ASSERT_TRUE(EncodeRuns(l, a.data(), 256));
    const uint8_t expected[] = {0x22, 0x80, 0x00, 0x80, 0x00, 0x01, 0x05, 0x00};
    EXPECT_EQ(memcmp(a.data() + 64, expected, sizeof expected), 0);
    EXPECT_EQ(AttrLength(a.data()), 72u);
    int status = 0;
    ExtentList* back = DecodeRuns(a.data(), status);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(uint64_t(back->Runs()[0].Lcn), 0x80u);
    EXPECT_EQ(uint64_t(back->Runs()[1].Lcn), kSparseLcn);
    FreeExtentList(back);
    // The same eight bytes of pairs no longer fit: 70 bytes leave only 6 behind the 64-byte
    // header.
    EXPECT_FALSE(EncodeRuns(l, a.data(), 70));  // no room
    FreeExtentList(l);
}

TEST(NtfsRecords, ResetLogFileLeavesUnusablePagesAlone) {
    std::vector<uint8_t> log(0x10000, 0xFF);
    // The copy shows that a refusal leaves the log untouched and not half reset.
    std::vector<uint8_t> before = log;
    EXPECT_FALSE(clNtfsDriveFoldersClone::ResetLogFile(log.data(), log.size()));
    EXPECT_EQ(log, before);
    // A restart page whose area offset points outside the page.
    memcpy(log.data(), "RSTR", 4);
    // 0xFFF0 still lies inside the 64 KiB buffer, 16 bytes before its end, so a check against the
    // buffer size alone would not catch it.
    StoreLe16(log.data() + 0x18, 0xFFF0);
    EXPECT_FALSE(clNtfsDriveFoldersClone::ResetLogFile(log.data(), log.size()));
    // The same page in a buffer cut to 0x3000 bytes, where the area offset lies past the end of
    // the buffer as well.
    EXPECT_FALSE(clNtfsDriveFoldersClone::ResetLogFile(log.data(), 0x3000));
}

class NtfsSnapshotImage : public ::testing::Test {
protected:
    void SetUp() override {
        Work = NtfsWorkFolder("ntfs_snapshot");
        // The skip returns before Disk is set and the test body does not run, but TearDown still
        // does. Disk starts as null so that the delete there does nothing.
        if (!NtfsToolsUsable(Work)) GTEST_SKIP() << "mkntfs or ntfs-3g missing";
        Image = Work + "/snap.img";
        std::string mnt = Work + "/m";
        // The 300 long names make the directory index outgrow its record, so it gets clusters of
        // its own for the snapshot to take. umount follows a semicolon, so it runs even when
        // filling fails, and the image is read only after it. Its status is the one checked, and
        // it also fails when nothing was mounted.
        ASSERT_EQ(NtfsShell("rm -f '" + Image + "'; truncate -s 32M '" + Image + "' && mkntfs -F -q -Q '" + Image +
                            "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && ntfs-3g '" + Image + "' '" + mnt +
                            "' && mkdir '" + mnt + "/dir' && for i in $(seq 1 300); do : > '" + mnt +
                            "/dir/file_with_a_long_name_$i'; done; umount '" + mnt + "'"),
                  0);
        const std::vector<uint8_t> bytes = ReadFileBytes(Image);
        Disk = new clMemStorage(bytes.size() / 512);
        // The disk is a private copy in memory, so the test can overwrite sectors without touching
        // the image file.
        memcpy(Disk->Data.data(), bytes.data(), bytes.size());
        Reader.SetSource(Disk, 0, bytes.size() / 512);
    }
    void TearDown() override { delete Disk; }

    std::string Work, Image;
    clMemStorage* Disk = nullptr;
    clCloneDiskDriveRead Reader;
};

TEST_F(NtfsSnapshotImage, KVEX_HOST_TOOLS_TEST(IndexInReadingOrderAndReadsServedFromIt)) {
    clNtfsSnapshot snapshot;
    ASSERT_TRUE(snapshot.Create(&Reader, nullptr));
    // At least one piece each for the MFT, its bitmap and the big directory's index.
    ASSERT_GE(snapshot.IndexCount(), 3u);
    EXPECT_EQ(snapshot.RawIndex().size(), snapshot.IndexCount() * 20u);
    // The MFT's pieces first, then the MFT bitmap, then the records' indexes.
    const ExtentList* mft = Reader.MftExtents;
    uint32_t spc = Reader.Layout.ClusterBytes / 512;
    SnapshotIndexRecord first = snapshot.IndexRecord(0);
    // The index counts sectors while runs count clusters: with 4096-byte clusters, cluster 4 would
    // be sector 32. The partition starts at sector 0 here, so no start offset is added.
    EXPECT_EQ(first.FirstSector, uint64_t(mft->Runs()[0].Lcn) * spc);
    EXPECT_EQ(first.DataOffset, 0u);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < snapshot.IndexCount(); ++i) {
        // The pieces lie in the snapshot's data in index order without gaps. If record 0 has 8
        // sectors, record 1 starts at byte 4096, and the sum after the last record is the whole
        // data size.
        EXPECT_EQ(snapshot.IndexRecord(i).DataOffset, offset);
        offset += snapshot.IndexRecord(i).SectorCount * 512ull;
    }
    EXPECT_EQ(offset, snapshot.DataBytes());

    // Change the disk: reads still give the bytes of the moment the snapshot was taken.
    SnapshotIndexRecord a = snapshot.IndexRecord(0);
    // The copy has to be made before the fill, as it is the only record of what the disk held.
    std::vector<uint8_t> original = Disk->Bytes(a.FirstSector, a.SectorCount);
    Disk->Fill(a.FirstSector, a.SectorCount, 0x5A);
    std::vector<uint8_t> got(a.SectorCount * 512);
    ASSERT_TRUE(snapshot.Read(a.FirstSector, got.data(), a.SectorCount, 512));
    EXPECT_EQ(got, original);

    // A read spanning two index records, when two are adjacent on disk.
    bool spanned = false;
    for (uint32_t i = 0; i < snapshot.IndexCount() && !spanned; ++i)
        for (uint32_t j = 0; j < snapshot.IndexCount() && !spanned; ++j) {
            SnapshotIndexRecord x = snapshot.IndexRecord(i), y = snapshot.IndexRecord(j);
            // Only a pair where y starts on the sector right after x will do, since one read can
            // then cross from one piece to the other.
            if (x.FirstSector + x.SectorCount != y.FirstSector) continue;
            std::vector<uint8_t> two(1024);
            // Starts one sector before y, so the first half comes from x's data and the second
            // from y's. The second half must equal y's first sector read alone.
            ASSERT_TRUE(snapshot.Read(y.FirstSector - 1, two.data(), 2, 512));
            std::vector<uint8_t> one(512);
            ASSERT_TRUE(snapshot.Read(y.FirstSector, one.data(), 1, 512));
            EXPECT_EQ(memcmp(two.data() + 512, one.data(), 512), 0);
            spanned = true;
        }
    // Sector 0 (the boot sector) is never taken.
    std::vector<uint8_t> boot(512);
    EXPECT_FALSE(snapshot.Read(0, boot.data(), 1, 512));
    // A read that runs past the last piece fails as a whole.
    SnapshotIndexRecord last = snapshot.IndexRecord(snapshot.IndexCount() - 1);
    std::vector<uint8_t> past((last.SectorCount + 64) * 512);
    bool covered = true;
    // Clears the flag if another piece starts where the last one ends, because a longer read could
    // then rightly go on into it. The refusal is expected only when nothing follows.
    for (uint32_t i = 0; i < snapshot.IndexCount(); ++i)
        if (snapshot.IndexRecord(i).FirstSector == last.FirstSector + last.SectorCount) covered = false;
    if (covered) {
        EXPECT_FALSE(snapshot.Read(last.FirstSector, past.data(), last.SectorCount + 64, 512));
    }
    snapshot.Close();
    EXPECT_EQ(snapshot.IndexCount(), 0u);
    // The same sector was served before Close, so this failure comes from closing and not from the
    // address.
    EXPECT_FALSE(snapshot.Read(a.FirstSector, got.data(), 1, 512));
}

TEST(NtfsSnapshot, NoSnapshotForOtherFileSystems) {
    clMemStorage disk(4096);
    std::vector<uint8_t> boot = MakeBootSector();
    memcpy(boot.data() + 54, "FAT16   ", 8);
    memcpy(disk.Data.data(), boot.data(), 512);
    clCloneDiskDriveRead reader;
    reader.SetSource(&disk, 0, 4096);
    clNtfsSnapshot snapshot;
    EXPECT_FALSE(snapshot.Create(&reader, nullptr));
    EXPECT_EQ(snapshot.IndexCount(), 0u);
    EXPECT_FALSE(snapshot.IsOpen());
}

// A hand-made NTFS volume (one sector per cluster) whose record 8 has a non-resident attribute
// list of 256 KiB in clusters 64 on; the list names record 9, an extension record of record 8,
// in one entry only, which follows an entry of the given length at the given offset. Every other
// entry names record 8 itself.
struct AttributeListVolume {
    // The list's 256 KiB are longer than one read window, so entries can be placed before, on and
    // after a window's edge.
    static constexpr uint64_t kMftLcn = 16, kListLcn = 64, kListBytes = 4 * 65536;
    uint32_t Bps;
    uint32_t RecordBytes;
    uint64_t Sectors;
    clMemStorage Disk;
    clReplikonProcess* Process = nullptr;

    // Disk is built from Sectors, so the members must stay declared in this order. For 512-byte
    // sectors that is 64 + 512 + 16 = 592 sectors with 1024-byte records, for 4096-byte sectors 64
    // + 64 + 16 = 144 with 4096-byte records.
    AttributeListVolume(uint32_t bps, uint64_t longAt, uint32_t longLength)
        : Bps(bps), RecordBytes(bps < 1024 ? 1024 : bps), Sectors(kListLcn + kListBytes / bps + 16), Disk(Sectors, bps) {
        uint8_t* boot = Disk.SectorData(0);
        memcpy(boot + 3, "NTFS    ", 8);
        StoreLe16(boot + 11, uint16_t(bps));
        // One sector per cluster makes cluster and sector numbers the same, which the SectorData
        // calls below depend on.
        boot[13] = 1;
        StoreLe64(boot + 40, Sectors - 1);
        StoreLe64(boot + 48, kMftLcn);
        StoreLe64(boot + 56, kMftLcn + 8);
        // A negative value gives the record size as a power of two: -10 means 2^10 = 1024 bytes
        // and -12 means 4096.
        boot[64] = uint8_t(RecordBytes == 1024 ? -10 : -12);
        boot[68] = boot[64];
        boot[510] = 0x55;
        boot[511] = 0xAA;
        // The 16 records take 32 clusters at 512 bytes, 16 to 47, or 16 clusters at 4096. Both end
        // before the list at cluster 64.
        const uint64_t mftClusters = 16 * RecordBytes / bps;
        PutRecord(0, 1, 0, atData, 16 * RecordBytes, {0x11, uint8_t(mftClusters), uint8_t(kMftLcn), 0});
        const uint64_t listClusters = kListBytes / bps;
        // Two length bytes are needed because 256 KiB are 512 clusters of 512 bytes, stored as 00
        // 02. The start cluster 64 still fits one signed byte.
        PutRecord(8, 1, 0, atAttributeList, kListBytes,
                  {0x12, uint8_t(listClusters), uint8_t(listClusters >> 8), uint8_t(kListLcn), 0});
        // The base reference carries sequence number 8, the one PutRecord gives record 8. With
        // type atEnd the record holds no attribute.
        PutRecord(9, 1, MakeReference(8, 8), atEnd, 0, {});

        std::vector<uint8_t> list(kListBytes);
        uint64_t pos = 0;
        auto entry = [&](uint32_t length, uint64_t record) {
            StoreLe32(list.data() + pos, atData);
            StoreLe16(list.data() + pos + 4, uint16_t(length));
            StoreLe64(list.data() + pos + 16, MakeReference(record, uint16_t(record)));
            pos += length;
        };
        // Pads with 32-byte entries up to the given offset. Stopping below 58 leaves 26 to 57
        // bytes for the last one, never less than the 26 bytes an entry needs. For 1000 bytes that
        // is 30 entries of 32 and one of 40.
        auto fill = [&](uint64_t to) {
            while (to - pos >= 58) entry(32, 8);
            if (to > pos) entry(uint32_t(to - pos), 8);
        };
        fill(longAt);
        entry(longLength, 8);
        // The only entry naming record 9, placed right behind the long one. With the long entry at
        // 1000 it starts at 66535, so it is found only if the walk steps by the exact entry
        // length.
        entry(32, 9);
        fill(kListBytes);
        memcpy(Disk.SectorData(kListLcn), list.data(), list.size());

        Process = new clReplikonProcess();
        auto* reader = new clCloneDiskDriveRead();
        reader->SetSource(&Disk, 0, Sectors);
        Process->Source = reader;
        // The order matters: Open comes first, the layout is then taken from the reader's boot
        // sector, and the MFT's extents are loaded last.
        EXPECT_TRUE(reader->Open());
        EXPECT_TRUE(LoadNtfsLayout(reader->BootSector, reader->Layout));
        EXPECT_EQ(LoadMftExtents(reader), nsOk);
    }
    // The destructor body runs before the members go away, so Disk still exists while the process
    // and its reader are taken down.
    ~AttributeListVolume() { Process->DestroyProcess(); }

    // Record n in use (sequence number n), with one non-resident attribute unless type is atEnd.
    void PutRecord(uint64_t n, uint16_t flags, uint64_t base, uint32_t type, uint64_t size,
                   const std::vector<uint8_t>& pairs) {
        std::vector<uint8_t> r(RecordBytes);
        InitFileRecord(r.data(), RecordBytes);
        StoreLe16(r.data() + 16, uint16_t(n));
        StoreLe16(r.data() + 22, flags);
        StoreLe64(r.data() + 32, base);
        StoreLe32(r.data() + 44, uint32_t(n));
        uint32_t at = FirstAttributeOffset(r.data());
        if (type != atEnd) {
            uint8_t* a = r.data() + at;
            const uint32_t length = uint32_t(64 + ((pairs.size() + 7) & ~size_t(7)));
            StoreLe32(a, type);
            StoreLe32(a + 4, length);
            a[8] = 1;
            // The highest VCN follows from the size because a cluster is one sector: 16 records of
            // 1024 bytes at 512 bytes per cluster give 31.
            StoreLe64(a + 24, size / Bps - 1);
            StoreLe16(a + 32, 64);
            StoreLe64(a + 40, size);
            StoreLe64(a + 48, size);
            StoreLe64(a + 56, size);
            memcpy(a + 64, pairs.data(), pairs.size());
            at += length;
        }
        StoreLe32(r.data() + at, atEnd);
        StoreLe32(r.data() + 24, at + 8);
        EXPECT_TRUE(ApplyFixups(r.data(), RecordBytes));
        // Record 9 lands on sector 16 + 18 = 34 with 512-byte sectors and on 16 + 9 = 25 with
        // 4096-byte ones.
        memcpy(Disk.SectorData(kMftLcn * 1 + n * RecordBytes / Bps), r.data(), r.size());
    }
};

TEST(NtfsRecords, AttributeListEntriesAnywhereInTheList) {
    // The list is read in windows of 128 KiB and two sectors; an entry may be up to 64 KiB long,
    // so the next one may start inside the window, at its end or past it.
    struct Case {
        uint32_t Bps;
        uint64_t LongAt;
        uint32_t LongLength;
        const char* What;
    } cases[] = {
        {512, 1000, 65535, "the next entry inside the first window"},
        {512, 132096 - 65535, 65535, "the next entry exactly at the window's end"},
        {512, 132096 - 26, 65535, "a long entry at the window's end: the next one past it"},
        {512, 132096 - 10, 65535, "a long entry across the window's end"},
        {512, 132096 - 26, 200, "a short entry at the window's end"},
        {4096, 139264 - 26, 65535, "4096-byte sectors: the next entry past the window"},
        {4096, 139264 - 100 - 65535, 65535, "4096-byte sectors: the next entry in the window's last sector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        AttributeListVolume volume(c.Bps, c.LongAt, c.LongLength);
        FileRecordSet set;
        ASSERT_EQ(LoadFileRecordSet(volume.Process, 8, 0, set), nsOk);
        EXPECT_EQ(set.Reference, MakeReference(8, 8));
        // The thousands of entries naming record 8 itself must add no extension. Had the walk lost
        // its place after the long entry, record 9 would be missing and the count 0.
        ASSERT_EQ(set.ExtensionCount, 1u);
        EXPECT_EQ(set.ExtensionRefs[0], MakeReference(9, 9));
        FreeRecordSet(set);
    }
}

// A small NTFS volume built by hand on a disk of 4096-byte sectors with 512 KiB clusters: the boot
// sector, the MFT in cluster 1 (one cluster of 4096-byte records) and record 0 with the MFT's data
// and a bitmap attribute of the given VCN range and mapping pairs.
struct HandMadeNtfs {
    // 128 sectors of 4096 bytes make a cluster of 2^19 bytes, the factor that the wrapping cluster
    // count below is built on.
    static constexpr uint32_t kBps = 4096, kSpc = 128, kClusters = 4;
    clMemStorage Disk{kClusters * kSpc, kBps};
    clCloneDiskDriveRead Reader;

    HandMadeNtfs(uint64_t bitmapHighest, const std::vector<uint8_t>& bitmapPairs) {
        uint8_t* boot = Disk.SectorData(0);
        memcpy(boot + 3, "NTFS    ", 8);
        StoreLe16(boot + 11, kBps);
        boot[13] = kSpc;
        StoreLe64(boot + 40, kClusters * kSpc - 1);
        StoreLe64(boot + 48, 1);                // MFT cluster
        boot[64] = uint8_t(int8_t(-12));      // 4096-byte records
        boot[68] = uint8_t(int8_t(-12));
        boot[510] = 0x55;
        boot[511] = 0xAA;
        std::vector<uint8_t> r(4096);
        InitFileRecord(r.data(), 4096);
        StoreLe16(r.data() + 22, 1);
        uint32_t at = FirstAttributeOffset(r.data());
        // Appends an attribute at `at` and moves it on, so calls must follow ascending type order.
        // The highest VCN and the size are separate arguments, which lets a bitmap claim a huge
        // range while its size says 8 bytes.
        auto nonResident = [&](uint32_t type, uint64_t highest, uint64_t size, const std::vector<uint8_t>& pairs) {
            uint8_t* a = r.data() + at;
            uint32_t length = uint32_t(64 + ((pairs.size() + 7) & ~size_t(7)));
            StoreLe32(a, type);
            StoreLe32(a + 4, length);
            a[8] = 1;
            StoreLe64(a + 24, highest);
            StoreLe16(a + 32, 64);
            StoreLe64(a + 40, size);
            StoreLe64(a + 48, size);
            StoreLe64(a + 56, size);
            memcpy(a + 64, pairs.data(), pairs.size());
            at += length;
        };
        nonResident(atData, 0, kSpc * kBps, {0x11, 1, 1, 0});
        nonResident(atBitmap, bitmapHighest, 8, bitmapPairs);
        StoreLe32(r.data() + at, atEnd);
        StoreLe32(r.data() + 24, at + 8);
        EXPECT_TRUE(ApplyFixups(r.data(), 4096));
        // Cluster 1 starts at sector 128, which is kSpc. Record 0 is the first in it, and the rest
        // of the cluster stays zero.
        memcpy(Disk.SectorData(kSpc), r.data(), r.size());
        Reader.SetSource(&Disk, 0, kClusters * kSpc);
    }
};

TEST(NtfsSnapshot, HandMadeVolumeWithLargeClusters) {
    // The MFT bitmap in cluster 2: the snapshot is made.
    HandMadeNtfs good(0, {0x11, 1, 2, 0});
    clNtfsSnapshot snapshot;
    ASSERT_TRUE(snapshot.Create(&good.Reader, nullptr));
    // One piece for the MFT's single run and one for the bitmap's. The zeroed records behind
    // record 0 add none.
    EXPECT_EQ(snapshot.IndexCount(), 2u);
}

TEST(NtfsSnapshot, BitmapClusterCountThatWrapsInBytesIsRefused) {
    // 2^45 - 1 sparse clusters and one in cluster 2: 2^45 clusters of 2^19 bytes are 2^64 bytes,
    // which wrap to an empty bitmap buffer that the long run would then be written into.
    HandMadeNtfs bad((1ull << 45) - 1, {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x11, 1, 2, 0});
    clNtfsSnapshot snapshot;
    // The six length bytes read as 0x1FFFFFFFFFFF, which is 2^45 - 1, and the one-cluster run
    // brings the total to 2^45, in step with the highest VCN. The pairs are therefore consistent,
    // and the refusal has to come from the size in bytes.
    EXPECT_FALSE(snapshot.Create(&bad.Reader, nullptr));
    EXPECT_EQ(snapshot.IndexCount(), 0u);
}

}  // namespace
