/*
 * Runs the clone's copy engine between two in-memory disks and judges it by the sectors that
 * arrive, the log of transfers and the byte counts on the step. Rig joins a source and a target
 * partition to one process, and a test then sets the layouts, faults, dock or step it needs before
 * it starts a copy. Copies go through the computer in pieces, or through a dock where the process
 * has a host that can do it. With MergeCopies on, file copies are only queued, and FlushCopies has
 * to follow before the target holds them. Failures are told apart as read, write or cancelled, and
 * sector 0 of the target partition is left to the boot sector write.
 */
#include "clone/clone_process.h"
#include "clone/disk_clone.h"
#include "clone/excluded_entries.h"
#include "clone/fat_clone.h"
#include "clone/ntfs_clone.h"
#include "clone/ntfs_mft_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/mem_storage.h"

namespace {

// A process over two in-memory disks, the way the whole-disk clone sets one up.
struct Rig {
    // Starts and counts are in 512-byte sectors of the disk, and both partitions have to fit in
    // diskSectors. Tests with a larger volume pass their own disk size, such as 67600 sectors for
    // a partition of 65536 that starts at 2000.
    Rig(uint64_t sourceStart, uint64_t sourceCount, uint64_t targetStart, uint64_t targetCount,
        uint64_t diskSectors = 20000)
        : Source(diskSectors), Target(diskSectors) {
        // Only the source gets a pattern. The target keeps the zeros it starts with, and several
        // tests read those zeros back as proof that a sector was left out.
        Source.FillPattern(0, diskSectors, 7);
        auto* r = new clCloneDiskDriveRead();
        r->SetSource(&Source, sourceStart, sourceCount);
        auto* w = new clFixedDiskDriveWrite();
        w->SetTarget(&Target, targetStart, targetCount);
        Process.Source = r;
        Process.Target = w;
        // The flat sector space of the sector clone.
        r->Layout.ClusterBytes = 32768;
        // With the same cluster size on both sides the sector clone needs no conversion. Tests
        // about files overwrite these layouts before they copy.
        w->Layout.ClusterBytes = 32768;
    }
    // The disks are declared before the process because members are destroyed in reverse order:
    // the process goes first, while the disks its streams point at still exist.
    clMemStorage Source, Target;
    clReplikonProcess Process;
};

// A dock that copies between the two memory disks itself.
struct FakeDock : clCloneHost {
    bool CanCopyInDock(clStorage*, clStorage*) override { return Capable; }
    bool CopyInDock(clStorage* source, clStorage* target, uint64_t s, uint64_t t, uint64_t count,
                    clStep* step) override {
        // The call is recorded before the failure check, so a test also sees the commands the dock
        // was asked for and refused.
        Calls.push_back({s, t, count});
        // A refused command moves no data and counts nothing on the step. The computer's copy of
        // the same chunk can then count its bytes without counting them twice.
        if (Fail) return false;
        std::vector<uint8_t> buf(512);
        for (uint64_t i = 0; i < count; ++i) {
            if (!source->ReadSectors(s + i, buf.data(), 1)) return false;
            if (!target->WriteSectors(t + i, buf.data(), 1)) return false;
        }
        // Progress is reported once, after the whole command has gone through; a command that
        // breaks off at a bad sector has reported nothing.
        StepRead(step, int64_t(count * 512));
        StepWrite(step, int64_t(count * 512));
        return true;
    }
    void ShowRunIcon(bool visible) override { Icon = visible; }
    struct Call { uint64_t s, t, count; };
    std::vector<Call> Calls;
    bool Capable = true;
    bool Fail = false;
    bool Icon = false;
};

// Two kinds of rule meet here. Root entries are refused on any drive letter or with none, while an
// added path counts only with its own drive, so system.log is refused on C: and copied on D:.
// Neither kind looks at upper or lower case.
TEST(CloneProcessTest, ShouldCopyTable) {
    clReplikonProcess p;
    p.AddExcludedPath(L"C:\\WINDOWS\\system32\\config\\system.log");
    p.AddExcludedPath(L"C:\\windows\\SYSTEM32\\CONFIG\\SYSTEM.LOG");  // the same path once
    EXPECT_EQ(p.ExcludedPaths.size(), 1u);
    // A folder is recognised by its closing backslash: "C:\RECYCLER\" is refused, but
    // "C:\RECYCLER" is taken for a file of that name and copied. Names have to match in full, so
    // pagefile.sys.bak passes. The bare root and the empty path are copied.
    struct Case { const wchar_t* path; bool copy; } cases[] = {
        {L"C:\\RECYCLER\\", false},       {L"C:\\DATA\\RECYCLER\\", true},  {L"C:\\pagefile.sys", false},
        {L"C:\\PageFile.SYS", false},     {L"\\hiberfil.sys", false},       {L"\\$Recycle.Bin\\", false},
        {L"D:\\RECYCLED\\", false},       {L"C:\\RECYCLER", true},          {L"C:\\pagefile.sys.bak", true},
        {L"C:\\Windows\\System32\\config\\System.log", false},              {L"D:\\Windows\\System32\\config\\system.log", true},
        {L"C:\\", true},                  {L"C:", true},                    {L"", true},
    };
    // The path's length stands in for the path in the failure message, since a wide string does
    // not print on a narrow stream.
    for (const Case& c : cases) EXPECT_EQ(p.ShouldCopy(c.path), c.copy) << std::wstring(c.path).size();
}

// Every root entry of the never-copied table (the list the check scripts read) is refused at the
// root of any volume and copied one folder down; the folder entries become excluded paths.
TEST(CloneProcessTest, TheNeverCopiedTableIsWhatShouldCopyRefuses) {
    size_t count = 0;
    const ExcludedEntry* entries = GetExcludedEntries(&count);
    ASSERT_GE(count, 9u);
    clReplikonProcess p;
    BuildExcludedPaths(&p, L"C:\\WINDOWS\\system32", L"C:\\WINDOWS", L"C:\\ProgramData");
    size_t folders = 0;
    for (size_t i = 0; i < count; ++i) {
        const std::wstring name = entries[i].Name;
        // Copying wide characters one by one into a narrow string keeps the name readable only for
        // plain ASCII, which is enough for a trace line.
        SCOPED_TRACE(std::string(ExcludedBaseName(entries[i].Base)) + " " + std::string(name.begin(), name.end()));
        if (entries[i].Base == kExcludedVolumeRoot) {
            EXPECT_FALSE(p.ShouldCopy((L"E:\\" + name).c_str()));
            EXPECT_FALSE(p.ShouldCopy((L"\\" + name).c_str()));
            // The same name one folder down is ordinary user data, so the match has to be tied to
            // the root and not to the last part of the path.
            EXPECT_TRUE(p.ShouldCopy((L"E:\\Data\\" + name).c_str()));
        } else {
            ++folders;
        }
    }
    // Equal counts mean that each entry outside the volume root gave one excluded path of its own:
    // none was dropped and no two fell together as duplicates.
    EXPECT_EQ(p.ExcludedPaths.size(), folders);
    // These two paths are put together from the folders given to BuildExcludedPaths, so the check
    // covers the joining of base and name as well as the count.
    EXPECT_FALSE(p.ShouldCopy(L"C:\\WINDOWS\\Prefetch\\"));
    EXPECT_FALSE(p.ShouldCopy(L"C:\\ProgramData\\KVEX\\Tmp\\"));
}

// Builds an extent list from pairs of cluster count and first cluster, in file order. The first
// append creates the list from the null pointer, so runs must not be empty or the size would be
// written through null. The caller owns the result and releases it with FreeExtentList. EXPECT is
// used because a gtest ASSERT cannot stand in a function that returns a value.
ExtentList* List(std::initializer_list<std::pair<uint64_t, uint64_t>> runs, uint64_t bytes) {
    ExtentList* l = nullptr;
    for (auto& r : runs) EXPECT_TRUE(AppendExtentRun(l, r.first, r.second));
    l->ByteSize = bytes;
    return l;
}

// MapExtentPosition turns a sector of the file into a place on the volume and tells how many
// sectors follow in the same run. Sector 5 lies in the second cluster of the first run, one sector
// in: cluster 11 gives (11 - 2) * 4 + 1 = 37, with 12 - 5 = 7 sectors left.
TEST(CloneProcessTest, MapExtentPositionTable) {
    FsLayout l;
    l.BytesPerSector = 512;
    l.ClusterBytes = 2048;  // 4 sectors
    l.FirstCluster = 2;
    // The expected places do not contain this value: the mapping counts from the start of the data
    // area, not from the start of the partition.
    l.DataSector = 100;
    std::unique_ptr<ExtentList, void (*)(ExtentList*)> e(List({{3, 10}, {2, kSparseLcn}, {1, 40}}, 6 * 2048),
                                                          FreeExtentList);
    EXPECT_EQ(e->RunCount, 3u);
    EXPECT_EQ(uint64_t{e->ClusterCount}, 6u);  // packed field: compare a copy
    struct Case { uint64_t sector, available, device; } cases[] = {
        {0, 12, (10 - 2) * 4},  {5, 7, (11 - 2) * 4 + 1}, {11, 1, (12 - 2) * 4 + 3},
        {12, 8, kSparseLcn},    {19, 1, kSparseLcn},      {20, 4, (40 - 2) * 4},
        {23, 1, (40 - 2) * 4 + 3}, {24, 0, kSparseLcn},   {1000, 0, kSparseLcn},
    };
    for (const Case& c : cases) {
        // Both results start at a value no case expects, so an output that was not set shows up as
        // a mismatch.
        uint64_t available = 99, device = 99;
        clCustomFileSystemDriveProcess::MapExtentPosition(l, e.get(), c.sector, available, device);
        EXPECT_EQ(available, c.available) << c.sector;
        // With nothing available the place has no meaning, as for sector 24, the first one past
        // the six clusters, so it is not compared.
        if (c.available) {
            EXPECT_EQ(device, c.device) << c.sector;
        }
    }
    uint64_t a, d;
    // A null list answers like a position past the end: zero sectors available.
    clCustomFileSystemDriveProcess::MapExtentPosition(l, nullptr, 0, a, d);
    EXPECT_EQ(a, 0u);
}

TEST(CloneProcessTest, CopyOfTwoAndAHalfMebibytesTakesThreePieces) {
    // A volume of 32 MiB and more is copied in pieces of 1 MiB.
    Rig rig(1000, 65536, 2000, 65536, 67600);
    clStep step;
    step.AddReadTotal(5 * 524288);
    step.AddWriteTotal(5 * 524288);
    // 2.5 MiB are 5120 sectors, which split into 2048, 2048 and 1024. The first write carries one
    // sector less because target sector 0 is skipped, while the boundaries of the later pieces
    // stay where they were.
    ASSERT_TRUE(rig.Process.CopyDataSectors(0, 0, 5 * 524288, &step));
    EXPECT_EQ(rig.Source.ReadCount(), 3u);
    ASSERT_EQ(rig.Target.WriteCount(), 3u);
    EXPECT_EQ(rig.Target.Log[0].Count, 2048u - 1) << "sector 0 of the target partition is left out";
    EXPECT_EQ(rig.Target.Log[1].Count, 2048u);
    EXPECT_EQ(rig.Target.Log[2].Count, 1024u);
    EXPECT_EQ(rig.Target.Bytes(2001, 5119), rig.Source.Bytes(1001, 5119));
    EXPECT_EQ(rig.Target.Bytes(2000, 1), std::vector<uint8_t>(512, 0));
    // The progress has to come to 100 although one of the 5120 sectors is not written; otherwise a
    // finished copy would stop just short of the end.
    EXPECT_FLOAT_EQ(step.GetPercent(), 100.0f);
    EXPECT_TRUE(rig.Target.WritesInside({{2000, 65536}}));
    EXPECT_TRUE(rig.Source.NeverWritten());
}

TEST(CloneProcessTest, CopyPiecesFollowTheVolumeSize) {
    const uint64_t kMiB = 1048576;
    struct Row {
        uint64_t volumeBytes;
        uint32_t piece;
    };
    // The rows fit a piece of a 32nd of the volume, rounded down to a power of two and held
    // between 32 KiB and 1 MiB. 1.5 MiB / 32 is 48 KiB and gives 32 KiB; 16 MiB / 32 gives 512
    // KiB. The rows one sector below 2 MiB and 32 MiB pin the steps.
    const Row rows[] = {
        {0, 32768},           {512, 32768},          {1536 * 1024, 32768},  {2 * kMiB - 512, 32768},
        {2 * kMiB, 65536},    {16 * kMiB, 524288},   {32 * kMiB - 512, 524288}, {32 * kMiB, 1048576},
        {1ull << 40, 1048576}, {~0ull, 1048576},
    };
    for (const Row& r : rows) EXPECT_EQ(CopyPieceBytesFor(r.volumeBytes), r.piece) << r.volumeBytes;

    // The same bytes whatever the piece: a copy of most of the volume, each write one piece or
    // the rest, none larger.
    struct CopyRow {
        uint64_t sectors;     // of both partitions
        uint32_t pieceSectors;
    };
    // In bytes these volumes are 1.5, 2, 16 and 32 MiB, one for each of four piece sizes from 32
    // KiB up to 1 MiB.
    const CopyRow copies[] = {{3072, 64}, {4096, 128}, {32768, 1024}, {65536, 2048}};
    for (const CopyRow& c : copies) {
        Rig rig(10, c.sectors, 20, c.sectors, c.sectors + 30);
        EXPECT_EQ(rig.Process.CopyPieceBytes(), c.pieceSectors * 512u) << c.sectors;
        // The length ends inside a sector on purpose. For 3072 sectors it is 2972 whole sectors
        // and 300 bytes, so the copy has to round up to 2973 sectors.
        const uint64_t bytes = (c.sectors - 100) * 512 + 300;
        clStep step;
        step.AddReadTotal(int64_t(bytes));
        step.AddWriteTotal(int64_t(bytes));
        ASSERT_TRUE(rig.Process.CopyDataSectors(0, 0, bytes, &step)) << c.sectors;
        const uint64_t sectors = (bytes + 511) / 512;
        uint64_t written = 0;
        for (const MemTransfer& t : rig.Target.Log) {
            ASSERT_TRUE(t.Write);
            EXPECT_LE(t.Count, c.pieceSectors) << c.sectors;
            written += t.Count;
        }
        // Leaving out sector 0 shortens the first write but adds none. 2973 sectors in pieces of
        // 64 take 47 writes, which together carry 2972 sectors.
        EXPECT_EQ(rig.Target.WriteCount(), (sectors + c.pieceSectors - 1) / c.pieceSectors) << c.sectors;
        EXPECT_EQ(written, sectors - 1) << "sector 0 of the target partition is left out";
        EXPECT_EQ(rig.Target.Bytes(21, sectors - 1), rig.Source.Bytes(11, sectors - 1)) << c.sectors;
        EXPECT_TRUE(rig.Target.WritesInside({{20, c.sectors}}));
        EXPECT_TRUE(rig.Source.NeverWritten());
    }
}

struct StopAfter {
    clStep* Step;
    int Left;
};
// Hook that the memory disk runs before a transfer. The counter reaches zero once, so the stop is
// given a single time, and the transfer it precedes still takes place on the disk's side.
void StopStepAfterReads(clMemStorage* disk, void* context) {
    auto* s = static_cast<StopAfter*>(context);
    if (--s->Left == 0) s->Step->Stop();
}

TEST(CloneProcessTest, CancelAnswersCancelledNotWriteFailed) {
    Rig rig(0, 8000, 0, 8000);
    clStep root, step;
    // The stop is given to the root while the copy looks only at the child step, so the cancel has
    // to be found through the parent.
    step.Parent = &root;
    step.AddReadTotal(8000 * 512);
    rig.Process.Step = &step;
    // With a count of 2 the stop falls on the second read. The first piece is already on the
    // target by then and the second is dropped, which leaves exactly one write.
    StopAfter stop{&root, 2};
    rig.Source.BeforeTransfer = &StopStepAfterReads;
    rig.Source.BeforeTransferContext = &stop;
    EXPECT_EQ(rig.Process.CopySectors(0, 0, 8000 * 512), crCancelled);
    EXPECT_EQ(rig.Target.WriteCount(), 1u) << "the copy stops right after the cancelled read";
}

TEST(CloneProcessTest, FailureCodesTellWhichSideFailed) {
    {
        Rig rig(0, 4000, 0, 4000);
        // The fault lies well inside the partition, so pieces before sector 3000 are copied first
        // and the failure comes in the middle of the run.
        rig.Target.FailWritesAt = 3000;
        EXPECT_EQ(rig.Process.CopySectors(0, 0, 4000 * 512), crWriteFailed);
    }
    {
        Rig rig(0, 4000, 0, 4000);
        rig.Source.FailAllReads = true;  // the source has gone
        EXPECT_EQ(rig.Process.CopySectors(0, 0, 4000 * 512), crReadFailed);
        EXPECT_TRUE(rig.Target.NeverWritten());
    }
    {
        // The source can deliver more than the target has room for. The write that would cross
        // sector 2000 is refused and answers as a write failure, not as a read failure.
        Rig rig(0, 4000, 0, 2000);  // the target partition is smaller
        EXPECT_EQ(rig.Process.CopySectors(0, 0, 4000 * 512), crWriteFailed);
        EXPECT_TRUE(rig.Target.WritesInside({{0, 2000}}));
    }
}

TEST(CloneProcessTest, PartitionWritesAreBoundedAndNeverAtSectorZero) {
    Rig rig(0, 100, 500, 100);
    std::vector<uint8_t> buf(512 * 4, 0x5A);
    EXPECT_FALSE(rig.Process.WritePartitionSectors(0, buf.data(), 1));
    // The range may end exactly at the partition's end: 96 + 4 = 100 fits, while 97 + 4 = 101 in
    // the next call does not.
    EXPECT_TRUE(rig.Process.WritePartitionSectors(96, buf.data(), 4));
    EXPECT_FALSE(rig.Process.WritePartitionSectors(97, buf.data(), 4));
    // Position plus count wraps around 64 bits here: 2^64 - 2 plus 4 gives 2. A bound check that
    // simply added the two would accept it and write outside the partition.
    EXPECT_FALSE(rig.Process.WritePartitionSectors(~0ull - 1, buf.data(), 4));
    EXPECT_TRUE(rig.Target.WritesInside({{501, 99}}));
    // The boot sector goes through the stream's own write.
    EXPECT_TRUE(rig.Process.WriteBootSectors(buf.data(), 1));
    EXPECT_EQ(rig.Target.SectorData(500)[0], 0x5A);
}

TEST(CloneProcessTest, DataWriteFallbackKeepsClusterAlignment) {
    Rig rig(0, 100, 500, 100);
    FsLayout& t = rig.Process.Target->Layout;
    // A target cluster is now 4 sectors, so sector 2 lies inside a cluster and sector 4 begins
    // one. Only the second can be expressed as a cluster number.
    t.ClusterBytes = 2048;
    std::vector<uint8_t> buf(512 * 8, 0x77);
    rig.Target.FailWritesAt = 505;  // fails the direct write; the retry through clusters fails too
    // Sectors 2 to 5 of the partition are disk sectors 502 to 505, so the failing sector is the
    // last of the range. A retry rounded to a cluster would put the data two sectors away from its
    // place.
    EXPECT_FALSE(rig.Process.WriteDataSectors(2, buf.data(), 4));
    ASSERT_EQ(rig.Target.WriteCount(), 1u) << "no retry at a cluster position that is not this one";
    // Disk sectors 504 to 507 also hold the failing sector. The count goes from 1 to 3 because
    // refused writes are logged too: the direct one and the retry.
    EXPECT_FALSE(rig.Process.WriteDataSectors(4, buf.data(), 4));
    EXPECT_EQ(rig.Target.WriteCount(), 3u) << "an aligned position is retried through the cluster write";
    // Sector 0 of the partition: the direct write refuses, the cluster write skips it.
    rig.Target.FailWritesAt = -1;
    // The call succeeds although sector 0 was not written, so a copy that starts at the
    // partition's first sector does not end in an error.
    EXPECT_TRUE(rig.Process.WriteDataSectors(0, buf.data(), 8));
    EXPECT_EQ(rig.Target.SectorData(500)[0], 0);
    EXPECT_EQ(rig.Target.SectorData(501)[0], 0x77);
}

TEST(CloneProcessTest, DeviceCopySkipsTargetSectorZero) {
    Rig rig(100, 1000, 300, 1000);
    FakeDock dock;
    rig.Process.Host = &dock;
    ASSERT_TRUE(rig.Process.UsesDeviceCopy());
    // The skip has to move source and target together: both begin one sector later and the count
    // drops from 1000 to 999. Moving only one side would shift the whole volume.
    EXPECT_EQ(rig.Process.CopySectors(0, 0, 1000 * 512), crOk);
    ASSERT_EQ(dock.Calls.size(), 1u);
    EXPECT_EQ(dock.Calls[0].s, 101u);
    EXPECT_EQ(dock.Calls[0].t, 301u);
    EXPECT_EQ(dock.Calls[0].count, 999u);
    EXPECT_TRUE(dock.Icon);
    EXPECT_EQ(rig.Target.Bytes(301, 999), rig.Source.Bytes(101, 999));
    // Out of the target partition: refused before the dock is asked.
    EXPECT_FALSE(rig.Process.DeviceCopy(10, 10, 991, nullptr));
    EXPECT_EQ(dock.Calls.size(), 1u);
    dock.Capable = false;
    EXPECT_FALSE(rig.Process.UsesDeviceCopy());
}

// A dock whose copy command fails: a real bridge fails the whole command for one unreadable
// sector. The chunk goes through the computer with the source stream's recovery, which tells a
// read failure from a write failure.
TEST(CloneProcessTest, FailedDeviceCopyIsCopiedByTheComputer) {
    struct Case {
        const char* name;
        std::vector<uint64_t> badSourceSectors;  // disk sectors
        bool sourceGone;
        int64_t targetFailsAt;  // disk sector, -1 none
        int expected;
        bool badFlag;
    };
    // The numbers are disk sectors: source 150 is sector 50 of the partition and target 800 is
    // sector 500. In the fourth case the unreadable sector is therefore met before the write
    // fails, and both the flag and the write failure are expected.
    const Case cases[] = {
        {"dock fault only", {}, false, -1, crOk, false},
        {"unreadable source sectors", {150, 151, 700}, false, -1, crOk, true},
        {"target write fails", {}, false, 800, crWriteFailed, false},
        {"unreadable sectors and failing target", {150}, false, 800, crWriteFailed, true},
        {"source gone", {}, true, -1, crReadFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(100, 1000, 300, 1000);
        FakeDock dock;
        dock.Fail = true;
        rig.Process.Host = &dock;
        for (uint64_t b : c.badSourceSectors) rig.Source.BadSectors.insert(b);
        rig.Source.FailAllReads = c.sourceGone;
        rig.Target.FailWritesAt = c.targetFailsAt;
        clStep step;
        StepAddReadTotal(&step, 1000 * 512);
        StepAddWriteTotal(&step, 1000 * 512);
        rig.Process.Step = &step;
        EXPECT_EQ(rig.Process.CopySectors(0, 0, 1000 * 512), c.expected);
        // The flag is compared in the failing cases as well. A dock fault alone must not mark the
        // source as damaged; only sectors that the computer itself could not read do.
        EXPECT_EQ(static_cast<clCloneDiskDriveRead*>(rig.Process.Source)->BadSectors, c.badFlag);
        ASSERT_FALSE(dock.Calls.empty()) << "the dock was asked first";
        EXPECT_EQ(dock.Calls[0].s, 101u);
        if (c.expected != crOk) continue;
        // Everything but the unreadable sectors arrived; those are zeros; sector 0 is left for
        // the boot sector.
        for (uint64_t i = 1; i < 1000; ++i) {
            const bool bad = std::find(c.badSourceSectors.begin(), c.badSourceSectors.end(), 100 + i) !=
                             c.badSourceSectors.end();
            const std::vector<uint8_t> want = bad ? std::vector<uint8_t>(512, 0) : rig.Source.Bytes(100 + i, 1);
            ASSERT_EQ(rig.Target.Bytes(300 + i, 1), want) << "sector " << i;
        }
        EXPECT_EQ(rig.Target.Bytes(300, 1), std::vector<uint8_t>(512, 0));
        // Sector 0 is left out of the count on this path, hence 999 sectors. Unreadable sectors
        // are counted as done, so the progress still reaches its end.
        EXPECT_EQ(step.ReadDone, int64_t(999 * 512)) << "each byte counted once";
        EXPECT_EQ(step.WriteDone, int64_t(999 * 512));
    }
}

// The dock is asked chunk by chunk; after a chunk it failed it copies the next one again.
TEST(CloneProcessTest, DeviceCopyReturnsToTheDockAfterAFailedChunk) {
    // 50 MiB, or 102400 sectors, is the most that one dock command carries here.
    const uint64_t chunk = 52428800 / 512;
    Rig rig(0, 3 * chunk, 0, 3 * chunk, 3 * chunk + 10);
    struct ChunkDock : FakeDock {
        bool CopyInDock(clStorage* source, clStorage* target, uint64_t s, uint64_t t, uint64_t count,
                        clStep* step) override {
            // The base class records the call only afterwards, so a list of one entry means that
            // this is the second command.
            Fail = Calls.size() == 1;  // the second command fails
            return FakeDock::CopyInDock(source, target, s, t, count, step);
        }
    } dock;
    rig.Process.Host = &dock;
    // The second command covers sectors chunk + 1 to 2 * chunk, so this bad sector lies in the
    // chunk that the computer has to copy.
    rig.Source.BadSectors.insert(chunk + 5);
    // Starting at sector 1 shifts the chunk borders by one, and the last command gets chunk - 1
    // sectors. The call still answers true: a chunk rescued by the computer counts as copied, and
    // its unreadable sector is reported through BadSectors.
    EXPECT_EQ(rig.Process.DeviceCopy(1, 1, 3 * chunk - 1, nullptr), true);
    ASSERT_EQ(dock.Calls.size(), 3u);
    EXPECT_EQ(dock.Calls[0].count, chunk);
    EXPECT_EQ(dock.Calls[1].s, chunk + 1);
    EXPECT_EQ(dock.Calls[2].s, 2 * chunk + 1);
    EXPECT_EQ(dock.Calls[2].count, chunk - 1);
    EXPECT_EQ(rig.Target.Bytes(chunk + 5, 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(rig.Target.Bytes(chunk + 6, chunk - 6), rig.Source.Bytes(chunk + 6, chunk - 6));
    EXPECT_TRUE(static_cast<clCloneDiskDriveRead*>(rig.Process.Source)->BadSectors);
    EXPECT_TRUE(dock.Icon) << "the run icon is back for the dock's next chunk";
}

TEST(CloneProcessTest, ExtentsMoveToNewRuns) {
    Rig rig(0, 2000, 0, 2000);
    FsLayout& s = rig.Process.Source->Layout;
    FsLayout& t = rig.Process.Target->Layout;
    for (FsLayout* l : {&s, &t}) {
        l->ClusterBytes = 1024;  // 2 sectors
        l->FirstCluster = 2;
        l->DataSector = 10;
    }
    // A file of 5 clusters, the last one half used, in three source fragments with a hole.
    std::unique_ptr<ExtentList, void (*)(ExtentList*)> source(
        List({{2, 50}, {1, kSparseLcn}, {2, 20}}, 4 * 1024 + 512), FreeExtentList);
    // The target's runs break at other places than the source's, so a piece ends wherever either
    // list changes run: two clusters from 50 to 100, the hole to 102, and two clusters from 20 to
    // 200.
    std::unique_ptr<ExtentList, void (*)(ExtentList*)> target(List({{3, 100}, {2, 200}}, 4 * 1024 + 512),
                                                              FreeExtentList);
    ASSERT_EQ(rig.Process.CopyExtents(source.get(), target.get()), crOk);
    // Converts a cluster to a sector by the layout above: clusters count from 2, take 2 sectors
    // and follow the 10 sectors before the data area. Cluster 50 is sector 106, cluster 100 is
    // sector 206.
    auto at = [](uint64_t cluster) { return 10 + (cluster - 2) * 2; };
    EXPECT_EQ(rig.Target.Bytes(at(100), 4), rig.Source.Bytes(at(50), 4));
    EXPECT_EQ(rig.Target.Bytes(at(102), 2), std::vector<uint8_t>(1024, 0)) << "the hole reads as zeros";
    // Four sectors are compared although the file uses only the first of its last cluster's two.
    // CopyExtents moves allocated clusters whole and does not stop at ByteSize.
    EXPECT_EQ(rig.Target.Bytes(at(200), 4), rig.Source.Bytes(at(20), 4));

    std::vector<uint8_t> buf(3 * 512);
    // The read begins inside one run and ends in the next. Sector 3 of the file is the second
    // sector of cluster 51, and sectors 4 and 5 are the hole, which has to come back as zeros
    // without a place on the disk.
    ASSERT_TRUE(rig.Process.ReadExtentSectors(source.get(), buf.data(), 3, 3));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), rig.Source.Bytes(at(51) + 1, 1));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 512, buf.end()), std::vector<uint8_t>(1024, 0));
    // The list covers 10 sectors. The request from 9 to 11 starts inside it but ends outside, and
    // is refused as a whole.
    EXPECT_FALSE(rig.Process.ReadExtentSectors(source.get(), buf.data(), 9, 3)) << "past the list";

    uint64_t clusters = 0;
    // Here the second list serves as the file to read, and the copy is laid out without gaps from
    // cluster 300. Its 4608 bytes need 4.5 clusters, reported as 5.
    ASSERT_EQ(rig.Process.CopyFileToClusters(target.get(), 300, clusters), crOk);
    EXPECT_EQ(clusters, 5u);
}

TEST(CloneProcessTest, GatheredCopiesGoOutInOneWrite) {
    // Files laid out one after the other on the target are written together; the source is
    // read in one request through the short gaps between them. The data is there after
    // FlushCopies.
    Rig rig(0, 2000, 0, 2000);
    for (FsLayout* l : {&rig.Process.Source->Layout, &rig.Process.Target->Layout}) {
        l->ClusterBytes = 1024;  // 2 sectors
        l->FirstCluster = 2;
        l->DataSector = 10;
    }
    auto at = [](uint64_t cluster) { return 10 + (cluster - 2) * 2; };
    // Filling the target with a known byte tells sectors that were written, even with zeros, from
    // those left alone.
    rig.Target.Fill(0, 2000, 0x33);
    clStep step;
    rig.Process.Step = &step;
    StepAddReadTotal(&step, 1 << 20);
    StepAddWriteTotal(&step, 1 << 20);
    rig.Process.MergeCopies = true;
    struct File { uint64_t sourceCluster, clusters, bytes, targetCluster; };
    // a: 1.5 clusters; b: right behind a on both disks; c: elsewhere on the source, next on the
    // target; d: elsewhere on the target.
    const File files[] = {{50, 2, 1536, 100}, {52, 1, 1024, 102}, {80, 1, 700, 103}, {90, 1, 512, 200}};
    rig.Source.Log.clear();
    rig.Target.Log.clear();
    int64_t bytes = 0;
    for (const File& f : files) {
        // The list is freed at the end of each pass, before FlushCopies runs. What is queued
        // therefore has to hold its own positions and must not keep a pointer to the extents.
        std::unique_ptr<ExtentList, void (*)(ExtentList*)> extents(List({{f.clusters, f.sourceCluster}}, f.bytes),
                                                                   FreeExtentList);
        uint64_t clusters = 0;
        ASSERT_EQ(rig.Process.CopyFileToClusters(extents.get(), f.targetCluster, clusters), crOk);
        EXPECT_EQ(clusters, f.clusters);
        bytes += int64_t(f.bytes);
    }
    ASSERT_TRUE(rig.Process.FlushCopies());
    EXPECT_EQ(rig.Process.MergedCopies, 2u);
    std::vector<MemTransfer> reads, writes;
    for (const MemTransfer& t : rig.Source.Log) (t.Write ? writes : reads).push_back(t);
    EXPECT_TRUE(writes.empty()) << "the source is never written";
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].First, at(50));
    // From sector 106 to 186 these are 81 sectors. The unneeded sectors between the files are read
    // and dropped, since one longer request replaces several short ones.
    EXPECT_EQ(reads[0].Count, at(90) + 1 - at(50)) << "a to d in one read, the gaps read through";
    writes.clear();
    for (const MemTransfer& t : rig.Target.Log)
        if (t.Write) writes.push_back(t);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].First, at(100));
    // Files a, b and c fill clusters 100 to 103, which makes 8 sectors. The unused last sector of
    // a is part of the write, because leaving it out would split the run.
    EXPECT_EQ(writes[0].Count, 8u);
    EXPECT_EQ(writes[1].First, at(200));
    EXPECT_EQ(rig.Target.Bytes(at(100), 3), rig.Source.Bytes(at(50), 3));
    EXPECT_EQ(rig.Target.Bytes(at(102), 2), rig.Source.Bytes(at(52), 2));
    EXPECT_EQ(rig.Target.Bytes(at(103), 2), rig.Source.Bytes(at(80), 2));
    EXPECT_EQ(rig.Target.Bytes(at(200), 1), rig.Source.Bytes(at(90), 1));
    EXPECT_EQ(rig.Target.Bytes(at(200) + 1, 1), std::vector<uint8_t>(512, 0x33)) << "nothing past d";
    // Progress counts file bytes only: 1536 + 1024 + 700 + 512 = 3772. Neither the gaps that were
    // read nor the filled cluster ends are in it.
    EXPECT_EQ(step.ReadDone, bytes);
    EXPECT_EQ(step.WriteDone, bytes);

    // A stop before the gathered copies go out: nothing is written, the copy is cancelled.
    rig.Target.Fill(0, 2000, 0x33);
    std::unique_ptr<ExtentList, void (*)(ExtentList*)> extents(List({{2, 60}}, 2048), FreeExtentList);
    uint64_t clusters = 0;
    // The answer is crOk although nothing has been copied yet. For queued files a read, a write or
    // a cancel can still fail later, so the result of FlushCopies has to be checked as well.
    ASSERT_EQ(rig.Process.CopyFileToClusters(extents.get(), 300, clusters), crOk);
    step.Stop();
    EXPECT_FALSE(rig.Process.FlushCopies());
    // FlushCopies only answers yes or no. CopyFailure gives the reason afterwards, and a stopped
    // step has to come out as a cancel and not as a write failure.
    EXPECT_EQ(rig.Process.CopyFailure(&step), crCancelled);
    EXPECT_EQ(rig.Target.Bytes(at(300), 4), std::vector<uint8_t>(2048, 0x33));
}

TEST(CloneProcessTest, PlannedCopiesReadTheSourceInAscendingOrder) {
    // Files queued in walk order, their source scattered: the source is read in ascending order,
    // short gaps read through and a long one positioned over; each piece lands on its planned
    // place, the end of a cluster that a gathered target run crosses is zero, any other is left
    // as it was. A bad sector in a gap is no bad sector of the clone; one in a file is.
    enum Fault { kNone, kBadInGap, kBadInFile, kVanished };
    for (Fault fault : {kNone, kBadInGap, kBadInFile, kVanished}) {
        SCOPED_TRACE(int(fault));
        Rig rig(0, 20000, 0, 20000);
        for (FsLayout* l : {&rig.Process.Source->Layout, &rig.Process.Target->Layout}) {
            l->ClusterBytes = 1024;  // 2 sectors
            l->FirstCluster = 2;
            l->DataSector = 10;
        }
        auto at = [](uint64_t cluster) { return 10 + (cluster - 2) * 2; };
        auto* reader = static_cast<clCloneDiskDriveRead*>(rig.Process.Source);
        rig.Target.Fill(0, 20000, 0x33);
        clStep step;
        rig.Process.Step = &step;
        StepAddReadTotal(&step, 1 << 20);
        StepAddWriteTotal(&step, 1 << 20);
        rig.Process.MergeCopies = true;
        struct File { uint64_t sourceCluster, clusters, bytes, targetCluster; };
        // Source order and target order differ: the target clusters 100 to 104 form one run, while
        // its data comes from 5000, 60, 40 and 50. The run can go out only after the pieces have
        // been put in their places in memory.
        const File files[] = {{5000, 1, 1024, 100}, {60, 1, 400, 101}, {40, 2, 2048, 102}, {50, 1, 300, 104}};
        // Cluster 45 belongs to none of the files, but it lies between 40 and 60 and is touched by
        // the long request, which therefore fails on the disk's side.
        if (fault == kBadInGap) rig.Source.BadSectors.insert(at(45));
        if (fault == kBadInFile) rig.Source.BadSectors.insert(at(60));
        rig.Source.Log.clear();
        rig.Target.Log.clear();
        int64_t bytes = 0;
        for (const File& f : files) {
            std::unique_ptr<ExtentList, void (*)(ExtentList*)> extents(
                List({{f.clusters, f.sourceCluster}}, f.bytes), FreeExtentList);
            uint64_t clusters = 0;
            ASSERT_EQ(rig.Process.CopyFileToClusters(extents.get(), f.targetCluster, clusters), crOk);
            bytes += int64_t(f.bytes);
        }
        EXPECT_EQ(rig.Source.ReadCount(), 0u) << "nothing is read while the copies are planned";
        EXPECT_EQ(rig.Target.WriteCount(), 0u);
        if (fault == kVanished) {
            rig.Source.FailAllReads = true;
            // The failure has to come before the first write. Recovery that treated a vanished
            // disk like a row of bad sectors would fill the files with zeros and report success.
            EXPECT_FALSE(rig.Process.FlushCopies());
            EXPECT_EQ(rig.Process.CopyFailure(&step), crReadFailed);
            EXPECT_EQ(rig.Target.WriteCount(), 0u) << "no zeros for the data of a vanished source";
            continue;
        }
        ASSERT_TRUE(rig.Process.FlushCopies());
        std::vector<MemTransfer> reads;
        for (const MemTransfer& t : rig.Source.Log) {
            EXPECT_FALSE(t.Write) << "the source is never written";
            reads.push_back(t);
        }
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(reads.front().First, at(40));
        // 126 + 1 - 86 = 41 sectors. The request ends with the one used sector of cluster 60 and
        // not with the cluster.
        EXPECT_EQ(reads.front().Count, at(60) + 1 - at(40)) << "three files and their gaps in one request";
        // The far file is one request of its own; it may be read ahead of the recovery reads of
        // the request before it.
        size_t far = 0;
        for (const MemTransfer& t : reads) {
            // Keeps only the reads that touch the two sectors of the far file. Recovery reads of
            // the near files lie below them and are passed over.
            if (t.First + t.Count <= at(5000) || t.First >= at(5000) + 2) continue;
            ++far;
            EXPECT_EQ(t.First, at(5000));
            EXPECT_EQ(t.Count, 2u);
        }
        EXPECT_EQ(far, 1u) << "the far file read by itself";
        if (fault == kNone) EXPECT_EQ(reads.back().First, at(5000)) << "the far file last";
        // Strict order is required only without faults, because recovery reads go back to sectors
        // that an earlier request already covered.
        for (size_t i = 1; fault == kNone && i < reads.size(); ++i) EXPECT_GT(reads[i].First, reads[i - 1].First);
        if (fault == kNone) EXPECT_EQ(reads.size(), 2u);
        // The same number holds with a bad sector: the reads made for recovery are not counted as
        // planned ones.
        EXPECT_EQ(rig.Process.PlannedReads, 2u);

        const std::vector<uint8_t> zero(512, 0), old(512, 0x33);
        EXPECT_EQ(rig.Target.Bytes(at(100), 2), rig.Source.Bytes(at(5000), 2));
        if (fault == kBadInFile) {
            EXPECT_EQ(rig.Target.Bytes(at(101), 1), zero) << "the unreadable sector is zeros";
        } else {
            EXPECT_EQ(rig.Target.Bytes(at(101), 1), rig.Source.Bytes(at(60), 1));
        }
        EXPECT_EQ(rig.Target.Bytes(at(101) + 1, 1), zero) << "cluster end inside the gathered run";
        EXPECT_EQ(rig.Target.Bytes(at(102), 4), rig.Source.Bytes(at(40), 4));
        EXPECT_EQ(rig.Target.Bytes(at(104), 1), rig.Source.Bytes(at(50), 1));
        EXPECT_EQ(rig.Target.Bytes(at(104) + 1, 1), old) << "nothing past the last file";
        EXPECT_EQ(reader->BadSectors, fault == kBadInFile);
        // A failed request that turns out to have lost only gap sectors is no recovery for the
        // user, so the count stays 0 there and is 1 when file data was hit.
        EXPECT_EQ(reader->RecoveredReads, fault == kBadInFile ? 1u : 0u);
        // The 10 sectors before the data area are taken off because unreadable places are kept
        // relative to its start, as in MapExtentPosition.
        EXPECT_EQ(reader->WasUnreadable(at(60) - 10, 1), fault == kBadInFile);
        EXPECT_FALSE(reader->WasUnreadable(at(45) - 10, 1)) << "a gap sector is not file data";
        // The sum is 1024 + 400 + 2048 + 300 = 3772 bytes, the same with a bad sector in a file as
        // without one.
        EXPECT_EQ(step.ReadDone, bytes);
        EXPECT_EQ(step.WriteDone, bytes);
        EXPECT_TRUE(rig.Process.Plan.empty());
    }
}

TEST(CloneProcessTest, ExtentsByDeviceMatchTheHostCopy) {
    Rig rig(0, 2000, 0, 2000);
    FakeDock dock;
    rig.Process.Host = &dock;
    for (FsLayout* l : {&rig.Process.Source->Layout, &rig.Process.Target->Layout}) {
        l->ClusterBytes = 1024;
        l->FirstCluster = 2;
        l->DataSector = 10;
    }
    std::unique_ptr<ExtentList, void (*)(ExtentList*)> source(List({{2, 50}, {1, kSparseLcn}, {2, 20}}, 5 * 1024),
                                                              FreeExtentList);
    std::unique_ptr<ExtentList, void (*)(ExtentList*)> target(List({{3, 100}, {2, 200}}, 5 * 1024),
                                                              FreeExtentList);
    // The target starts out non-zero, so the zeros expected for the hole prove that they were
    // really written. A dock copies sectors and has none to copy for a hole.
    rig.Target.Fill(0, 2000, 0x33);
    ASSERT_EQ(rig.Process.CopyExtents(source.get(), target.get()), crOk);
    auto at = [](uint64_t cluster) { return 10 + (cluster - 2) * 2; };
    EXPECT_EQ(rig.Target.Bytes(at(100), 4), rig.Source.Bytes(at(50), 4));
    EXPECT_EQ(rig.Target.Bytes(at(102), 2), std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(rig.Target.Bytes(at(200), 4), rig.Source.Bytes(at(20), 4));
    // A real piece whose target is a hole cannot be placed.
    std::unique_ptr<ExtentList, void (*)(ExtentList*)> holey(List({{5, kSparseLcn}}, 5 * 1024), FreeExtentList);
    // Data with no cluster to go to has to be an error. Skipping it as a hole would drop the
    // file's content without a word. The answer is a write failure because the source could be
    // read.
    EXPECT_EQ(rig.Process.CopyExtents(source.get(), holey.get()), crWriteFailed);
}

TEST(CloneProcessTest, CreateCloneByKind) {
    enum Expect { None, Sector, Fat12, Fat16, Fat32, Ntfs };
    // The kind is taken from an 8-character text padded with spaces, at offset 3, 54 or 82 of the
    // boot sector. Unknown texts and a null entry, which leaves the sector zeroed, fall back to
    // the sector copy.
    struct Case { const char* text; int offset; Expect expect; } cases[] = {
        {"EXFAT   ", 3, Sector}, {"XYZ     ", 3, Sector}, {nullptr, 0, Sector}, {"FAT12   ", 54, Fat12},
        {"FAT16   ", 54, Fat16}, {"FAT32   ", 82, Fat32}, {"NTFS    ", 3, Ntfs},
    };
    for (const Case& c : cases) {
        Rig rig(100, 1000, 100, 1000);
        rig.Source.Fill(100, 1, 0);
        if (c.text) {
            auto b = MakeBootSector();
            std::memcpy(&b[c.offset], c.text, 8);
            // The partition starts at disk sector 100, so that is where the boot sector has to
            // lie.
            std::memcpy(rig.Source.SectorData(100), b.data(), 512);
        }
        std::unique_ptr<clCustomDriveClone> clone(rig.Process.CreateClone());
        // A zero first sector (ext, swap, LVM) is no reason to leave the data behind.
        const char* name = c.text ? c.text : "unformatted";
        EXPECT_EQ(clone != nullptr, c.expect != None) << name;
        if (!clone) continue;
        EXPECT_EQ(clone->Process, &rig.Process);
        // Each dynamic_cast checks the class that was really created; the pointer alone would only
        // show that some clone exists.
        clCustomDriveClone* p = clone.get();
        switch (c.expect) {
            case Sector: EXPECT_NE(dynamic_cast<clUnknownDriveClone*>(p), nullptr) << name; break;
            case Fat12: EXPECT_NE(dynamic_cast<clFat12DriveFoldersClone*>(p), nullptr) << name; break;
            case Fat16: EXPECT_NE(dynamic_cast<clFat16DriveFoldersClone*>(p), nullptr) << name; break;
            case Fat32: EXPECT_NE(dynamic_cast<clFat32DriveFoldersClone*>(p), nullptr) << name; break;
            case Ntfs: EXPECT_NE(dynamic_cast<clNtfsDriveFoldersClone*>(p), nullptr) << name; break;
            case None: break;
        }
    }
    // A boot sector that cannot be read differs from one full of zeros. Zeros still lead to a
    // sector copy, while a failed read gives no clone at all, since nothing is known about the
    // volume.
    Rig vanished(100, 1000, 100, 1000);
    vanished.Source.FailAllReads = true;
    EXPECT_EQ(vanished.Process.CreateClone(), nullptr);
}

TEST(CloneProcessTest, MftPagesFollowTheMftSize) {
    // An MFT of four pages of 256 KiB or more keeps them; a smaller one gets about four smaller
    // pages (at least 32 KiB, a cluster and a record), which together cover it.
    Rig rig(0, 100, 0, 100);
    struct Row {
        uint32_t recordBytes, clusterBytes;
        uint64_t mftClusters;
        uint32_t page;
    };
    // A quarter of the MFT is the guide. 64 clusters of 4 KiB are 256 KiB and give 64 KiB; 25
    // clusters are 100 KiB, whose quarter is raised to 32 KiB. A page is not smaller than a
    // cluster, so the cluster of 2 MiB goes past the usual 256 KiB.
    const Row rows[] = {
        {1024, 512, 54, 32768},          {1024, 4096, 25, 32768},      {1024, 4096, 64, 65536},
        {1024, 4096, 256, 262144},       {1024, 4096, 16384, 262144},  {4096, 65536, 2, 65536},
        {1024, 2097152, 1, 2097152},     {4096, 4096, 100000, 262144},
    };
    for (const Row& r : rows) {
        clMftStore store;
        // The count is derived from the bytes, as several clusters may make up one record: 54
        // clusters of 512 bytes hold 27 records of 1024.
        const uint64_t records = r.mftClusters * r.clusterBytes / r.recordBytes;
        ASSERT_TRUE(store.Init(&rig.Process, nullptr, records, r.recordBytes, r.clusterBytes, r.mftClusters,
                               16ull << 20))
            << r.mftClusters;
        EXPECT_EQ(store.PageBytes(), r.page) << r.mftClusters << " clusters of " << r.clusterBytes;
        // Every record has its slot, the last one included.
        ASSERT_NE(store.Slot(records - 1), nullptr) << r.mftClusters;
        // Record numbers start at 0, so the count itself is the first number without a slot and
        // answers null.
        EXPECT_EQ(store.Slot(records), nullptr) << r.mftClusters;
    }
}

TEST(CloneProcessTest, BufferSizeAndEnsureBuffer) {
    Rig large(0, 65536, 0, 65536, 65536);
    EXPECT_EQ(large.Process.GetBufferSize(), 1048576u);
    Rig rig(0, 100, 0, 100);
    // 100 sectors are far below 2 MiB, so the piece and with it the buffer come to 32 KiB.
    EXPECT_EQ(rig.Process.GetBufferSize(), rig.Process.CopyPieceBytes()) << "a small volume's piece";
    EXPECT_LT(rig.Process.GetBufferSize(), 1048576u);
    // The buffer must also hold the FAT in one go, so a FAT larger than the copy piece decides the
    // size.
    rig.Process.Target->Layout.FatBytes = 3 * 1048576;
    EXPECT_EQ(rig.Process.GetBufferSize(), 3u * 1048576);
    ASSERT_TRUE(rig.Process.EnsureBuffer(4096));
    uint8_t* first = rig.Process.Buffer;
    // A smaller request keeps the buffer, so its address and its larger size stay valid. Only a
    // request beyond the current size makes it grow.
    ASSERT_TRUE(rig.Process.EnsureBuffer(1024));
    EXPECT_EQ(rig.Process.Buffer, first);
    ASSERT_TRUE(rig.Process.EnsureBuffer(8192));
    EXPECT_EQ(rig.Process.BufferSize, 8192u);
    // End releases the buffer and clears the pointer, so a later look at it finds null and not
    // freed memory.
    rig.Process.End();
    EXPECT_EQ(rig.Process.Buffer, nullptr);
}

}  // namespace

namespace {

TEST(CloneProcessTest, DockCopiesArePlannedInSourceOrderAndShortOnesGoThroughTheComputer) {
    // Files in walk order: long ones (a file in two runs that continue on both disks among them)
    // go to the dock, one command each, in ascending source order; short ones are host copies.
    // The target is the same as with one dock copy per run; so is the count on the step. A dock
    // that fails its commands is stood in for by the computer.
    struct File { std::vector<std::pair<uint64_t, uint64_t>> runs; uint64_t targetCluster; };
    const uint64_t big = kDockCopyMinBytes / 4096;  // clusters of the shortest dock copy
    // The third file's runs of big / 2 and big / 2 + 1 clusters are each below the threshold and
    // reach it only when joined. The fifth has exactly the shortest length for the dock, the last
    // one cluster less.
    const File files[] = {{{{big + 100, 3 * big + 200}}, 100},
                          {{{2, 50}}, big + 300},
                          {{{big / 2, 2 * big}, {big / 2 + 1, 2 * big + big / 2}}, big + 400},
                          {{{3, 40}}, 2 * big + 500},
                          {{{big, 300}}, 2 * big + 600},
                          {{{big - 1, 4 * big + 400}}, 3 * big + 700}};
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the dock fails" : "the dock copies");
        std::vector<uint8_t> reference;
        int64_t referenceCount = 0;
        // The order matters: the pass without planning comes first and leaves the target and the
        // byte count that the planned pass is compared with.
        for (bool planned : {false, true}) {
            // Room for six times big clusters behind the 10 leading sectors, since the last file's
            // source begins at 4 * big + 400 and runs for nearly another big.
            const uint64_t disk = 10 + 6 * big * 8;
            Rig rig(0, disk, 0, disk, disk);
            FakeDock dock;
            dock.Fail = fail;
            rig.Process.Host = &dock;
            for (FsLayout* l : {&rig.Process.Source->Layout, &rig.Process.Target->Layout}) {
                l->ClusterBytes = 4096;
                l->FirstCluster = 2;
                l->DataSector = 10;
            }
            rig.Target.Fill(0, disk, 0x33);
            clStep step;
            rig.Process.Step = &step;
            StepAddReadTotal(&step, 1 << 30);
            StepAddWriteTotal(&step, 1 << 30);
            rig.Process.MergeCopies = planned;
            for (const File& f : files) {
                ExtentList* list = nullptr;
                uint64_t clusters = 0;
                for (auto& r : f.runs) {
                    ASSERT_TRUE(AppendExtentRun(list, r.first, r.second));
                    clusters += r.first;
                }
                // The size ends on a cluster border, so both ways of copying write the same
                // sectors and the targets can be compared byte for byte.
                list->ByteSize = clusters * 4096;
                uint64_t done = 0;
                EXPECT_EQ(rig.Process.CopyFileToClusters(list, f.targetCluster, done), crOk);
                FreeExtentList(list);
            }
            ASSERT_TRUE(rig.Process.FlushCopies());
            EXPECT_TRUE(rig.Source.NeverWritten());
            if (!planned) {
                // The six files have seven runs in total. Without planning even the runs of 2 and
                // 3 clusters go to the dock, as the threshold applies only to queued copies.
                EXPECT_EQ(dock.Calls.size(), 7u) << "one dock copy per run";
                reference = rig.Target.Data;
                referenceCount = step.WriteDone;
                continue;
            }
            // The comparison is made inside EXPECT_TRUE so that a mismatch does not print two
            // whole disks.
            EXPECT_TRUE(rig.Target.Data == reference) << "the target differs from one dock copy per run";
            EXPECT_EQ(step.WriteDone, referenceCount);
            EXPECT_EQ(step.ReadDone, referenceCount);
            auto sector = [](uint64_t cluster) { return 10 + (cluster - 2) * 8; };
            // The file in two runs that continue on both disks is one copy; the one a cluster
            // short of the threshold goes through the computer.
            const std::vector<std::pair<uint64_t, uint64_t>> expected = {
                {sector(300), big * 8}, {sector(2 * big), (big + 1) * 8}, {sector(3 * big + 200), (big + 100) * 8}};
            // The list is the same when the dock fails, because the fake records a command before
            // it refuses it.
            ASSERT_EQ(dock.Calls.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(dock.Calls[i].s, expected[i].first) << i;
                EXPECT_EQ(dock.Calls[i].count, expected[i].second) << i;
                EXPECT_GE(dock.Calls[i].count * 512, kDockCopyMinBytes);
            }
            // The short files came through the computer, read in ascending order.
            std::vector<uint64_t> reads;
            for (const MemTransfer& t : rig.Source.Log) {
                // The fake dock reads from the same memory disk, so its reads stand in the same
                // log. Those inside a dock copy are taken out, along with the computer's reads
                // that replace a failed one.
                const bool inDockCopy = std::any_of(expected.begin(), expected.end(), [&](const auto& e) {
                    return t.First >= e.first && t.First < e.first + e.second;
                });
                if (!inDockCopy) reads.push_back(t.First);
            }
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads.front(), sector(40));
            EXPECT_TRUE(std::is_sorted(reads.begin(), reads.end()));
            EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [&](uint64_t r) { return r >= sector(4 * big + 400) &&
                                                                                    r < sector(5 * big + 400); }))
                << "the file under the threshold is read by the computer";
        }
    }
}

}  // namespace

TEST(CloneProcessTest, InDockFileCopiesStayInsideTheFilesTargetClusters) {
    // Source clusters of 2 KiB, target clusters of 1 KiB: a file of 300 bytes gets one target
    // cluster, the next file the cluster after it. Written through the dock (planned or at once),
    // whole source clusters would run into the next file's first cluster.
    for (bool planned : {false, true}) {
        SCOPED_TRACE(planned ? "planned" : "at once");
        Rig rig(0, 20000, 0, 20000);
        rig.Process.Source->Layout.ClusterBytes = 2048;  // 4 sectors
        rig.Process.Target->Layout.ClusterBytes = 1024;  // 2 sectors
        for (FsLayout* l : {&rig.Process.Source->Layout, &rig.Process.Target->Layout}) {
            l->FirstCluster = 2;
            l->DataSector = 10;
        }
        auto sourceAt = [](uint64_t cluster) { return 10 + (cluster - 2) * 4; };
        auto targetAt = [](uint64_t cluster) { return 10 + (cluster - 2) * 2; };
        FakeDock dock;
        rig.Process.Host = &dock;
        rig.Process.MergeCopies = planned;
        rig.Target.Fill(0, 20000, 0x33);
        clStep step;
        rig.Process.Step = &step;
        StepAddReadTotal(&step, 1 << 20);
        StepAddWriteTotal(&step, 1 << 20);
        // The short file's source lies after the next file's: in walk order and in source order
        // it is written last.
        struct File { uint64_t sourceCluster, clusters, bytes, targetCluster; };
        // The short file is last in both orders, so an overrun would hit data already written.
        // Four sectors from 206 on would cover 206 to 209, and 208 is where the other file begins
        // at cluster 101.
        const File files[] = {{40, 2, 3000, 101}, {60, 1, 300, 100}};
        for (const File& f : files) {
            std::unique_ptr<ExtentList, void (*)(ExtentList*)> extents(
                List({{f.clusters, f.sourceCluster}}, f.bytes), FreeExtentList);
            uint64_t clusters = 0;
            ASSERT_EQ(rig.Process.CopyFileToClusters(extents.get(), f.targetCluster, clusters), crOk);
            // Counted in target clusters: 3000 bytes take 3 and 300 bytes take 1, though the
            // source holds them in 2 clusters and 1 of twice the size.
            EXPECT_EQ(clusters, (f.bytes + 1023) / 1024);
        }
        ASSERT_TRUE(rig.Process.FlushCopies());
        // Two sectors are compared although 300 bytes fill only part of the first: the copy fills
        // the target cluster from the source and is cut at the cluster's end.
        EXPECT_EQ(rig.Target.Bytes(targetAt(100), 2), rig.Source.Bytes(sourceAt(60), 2));
        EXPECT_EQ(rig.Target.Bytes(targetAt(101), 6), rig.Source.Bytes(sourceAt(40), 6))
            << "the next file's clusters hold its own data";
        // The two source clusters are 8 sectors, the three target clusters only 6. Copied whole
        // they would reach sectors 214 and 215, which are cluster 104.
        EXPECT_EQ(rig.Target.Bytes(targetAt(104), 1), std::vector<uint8_t>(512, 0x33)) << "nothing past its clusters";
    }
}
