// The planned copies with the source read ahead on an I/O thread: the same target bytes and
// counts as one request at a time, a read in flight while the target is written, bad sectors
// still recovered and reported, Cancel seen while the engine waits for a read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "clone/clone_process.h"
#include "clone/engine_hooks.h"
#include "tests/support/mem_storage.h"

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint32_t kClusterBytes = 4096;

// One request at a time on this thread: the reference.
struct SerialProcess : clReplikonProcess {
    bool CanReadAhead() override { return false; }
};

struct File {
    uint64_t SourceCluster, Bytes, TargetCluster;
};

// Files queued in walk order: scattered on the source (some far apart, some close, some out of
// order), one after the other on the target.
std::vector<File> MakeFiles() {
    std::vector<File> files;
    uint32_t seed = 12345;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    uint64_t target = 2;
    const uint64_t clusters = kDiskBytes / kClusterBytes - 64;
    for (int i = 0; i < 60; ++i) {
        const uint64_t bytes = 1 + uint64_t(next()) * 5;  // up to 320 KiB, mostly not whole clusters
        const uint64_t n = (bytes + kClusterBytes - 1) / kClusterBytes;
        const uint64_t source = 2 + (uint64_t(next()) * 257) % (clusters - n - 2);
        bool clash = false;
        for (const File& f : files) {
            const uint64_t fn = (f.Bytes + kClusterBytes - 1) / kClusterBytes;
            if (source < f.SourceCluster + fn && f.SourceCluster < source + n) clash = true;
        }
        if (clash) continue;
        files.push_back({source, bytes, target});
        target += n;
    }
    return files;
}

struct Disks {
    explicit Disks(uint32_t bps) : Source(kDiskBytes / bps, bps), Target(kDiskBytes / bps, bps) {
        Source.FillPattern(0, Source.SectorCount, 9);
        Target.Fill(0, Target.SectorCount, 0x33);
    }
    clMemStorage Source, Target;
};

void Attach(clReplikonProcess& p, Disks& d, uint32_t bps) {
    auto* r = new clCloneDiskDriveRead();
    r->SetSource(&d.Source, 0, d.Source.SectorCount);
    auto* w = new clFixedDiskDriveWrite();
    w->SetTarget(&d.Target, 0, d.Target.SectorCount);
    p.Source = r;
    p.Target = w;
    for (FsLayout* l : {&r->Layout, &w->Layout}) {
        l->ClusterBytes = kClusterBytes;
        l->FirstCluster = 2;
        l->DataSector = 16384 / bps;
    }
    p.MergeCopies = true;
}

struct Outcome {
    bool Flushed = false;
    int64_t ReadDone = 0, WriteDone = 0;
    bool BadSectors = false;
    uint32_t RecoveredReads = 0;
};

Outcome QueueAndFlush(clReplikonProcess& p, clStep& step, const std::vector<File>& files) {
    p.Step = &step;
    StepAddReadTotal(&step, 1ll << 30);
    StepAddWriteTotal(&step, 1ll << 30);
    for (const File& f : files) {
        ExtentList* list = nullptr;
        EXPECT_TRUE(AppendExtentRun(list, (f.Bytes + kClusterBytes - 1) / kClusterBytes, f.SourceCluster));
        list->ByteSize = f.Bytes;
        uint64_t clusters = 0;
        EXPECT_EQ(p.CopyFileToClusters(list, f.TargetCluster, clusters), crOk);
        FreeExtentList(list);
    }
    Outcome o;
    o.Flushed = p.FlushCopies();
    o.ReadDone = step.ReadDone;
    o.WriteDone = step.WriteDone;
    auto* reader = static_cast<clCloneDiskDriveRead*>(p.Source);
    o.BadSectors = reader->BadSectors;
    o.RecoveredReads = reader->RecoveredReads;
    return o;
}

// The first target write waits until the second source read has begun, and that read waits
// until a write comes in after it began (each at most 10 s): only a read in flight together with
// the writes of the request before gets past at once.
struct OverlapProbe {
    std::atomic<int> Reads{0};
    std::atomic<int> Writes{0};
    std::atomic<bool> WrittenWhileReading{false};
    // Two source reads at once (the recovery on one thread, a read ahead on the other).
    std::atomic<int> Active{0};
    std::atomic<bool> ReadsTogether{false};
    template <class Done>
    static void WaitFor(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void BeforeRead(clMemStorage*, void* context) {
        auto* probe = static_cast<OverlapProbe*>(context);
        const int before = probe->Writes;
        const int n = ++probe->Reads;
        if (++probe->Active > 1) probe->ReadsTogether = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --probe->Active;
        if (n != 2) return;
        WaitFor([&] { return probe->Writes > before; });
        probe->WrittenWhileReading = probe->Writes > before;
    }
    static void BeforeWrite(clMemStorage*, void* context) {
        auto* probe = static_cast<OverlapProbe*>(context);
        if (probe->Writes == 0) WaitFor([&] { return probe->Reads >= 2; });
        ++probe->Writes;
    }
};

TEST(ReadAheadTest, SameTargetAsOneRequestAtATimeWithAReadInFlight) {
    enum Fault { kNone, kBadInFile, kBadInGap };
    for (uint32_t bps : {512u, 4096u}) {
        for (Fault fault : {kNone, kBadInFile, kBadInGap}) {
            SCOPED_TRACE(testing::Message() << bps << "-byte sectors, fault " << int(fault));
            const std::vector<File> files = MakeFiles();
            ASSERT_GT(files.size(), 40u);
            // The faults lie in a middle request: past the first, which is read before the probe
            // waits, and with requests after it that the I/O thread could read meanwhile.
            std::vector<File> bySource = files;
            std::sort(bySource.begin(), bySource.end(),
                      [](const File& a, const File& b) { return a.SourceCluster < b.SourceCluster; });
            const File sorted = bySource[bySource.size() / 2];
            const uint32_t spc = kClusterBytes / bps;
            const uint64_t dataSector = 16384 / bps;
            std::vector<uint64_t> bad;
            if (fault == kBadInFile) bad.push_back(dataSector + (sorted.SourceCluster - 2) * spc);
            if (fault == kBadInGap) bad.push_back(dataSector + (sorted.SourceCluster - 2) * spc - 1);

            Disks serialDisks(bps), aheadDisks(bps);
            for (uint64_t s : bad) {
                serialDisks.Source.BadSectors.insert(s);
                aheadDisks.Source.BadSectors.insert(s);
            }
            SerialProcess serial;
            Attach(serial, serialDisks, bps);
            clStep serialStep;
            const Outcome expected = QueueAndFlush(serial, serialStep, files);
            ASSERT_TRUE(expected.Flushed);

            clReplikonProcess ahead;
            Attach(ahead, aheadDisks, bps);
            OverlapProbe probe;
            aheadDisks.Source.BeforeTransfer = &OverlapProbe::BeforeRead;
            aheadDisks.Source.BeforeTransferContext = &probe;
            aheadDisks.Target.BeforeTransfer = &OverlapProbe::BeforeWrite;
            aheadDisks.Target.BeforeTransferContext = &probe;
            clStep aheadStep;
            const Outcome got = QueueAndFlush(ahead, aheadStep, files);
            ASSERT_TRUE(got.Flushed);
            EXPECT_TRUE(probe.WrittenWhileReading) << "the next request is read while the target is written";
            EXPECT_FALSE(probe.ReadsTogether) << "the recovery reads the source while the I/O thread does";
            EXPECT_GT(ahead.PlannedReads, 4u);
            EXPECT_EQ(ahead.PlannedReads, serial.PlannedReads);

            EXPECT_TRUE(aheadDisks.Target.Data == serialDisks.Target.Data) << "target bytes differ";
            EXPECT_TRUE(aheadDisks.Source.NeverWritten());
            EXPECT_EQ(got.ReadDone, expected.ReadDone);
            EXPECT_EQ(got.WriteDone, expected.WriteDone);
            EXPECT_EQ(got.BadSectors, fault == kBadInFile);
            EXPECT_EQ(got.BadSectors, expected.BadSectors);
            EXPECT_EQ(got.RecoveredReads, expected.RecoveredReads);
            int64_t bytes = 0;
            for (const File& f : files) bytes += int64_t(f.Bytes);
            EXPECT_EQ(got.WriteDone, bytes);
            // Every write lies on the files' clusters on the target (adjoining ones joined).
            std::vector<std::pair<uint64_t, uint64_t>> places;
            for (const File& f : files) {
                const uint64_t first = dataSector + (f.TargetCluster - 2) * spc;
                const uint64_t n = (f.Bytes + kClusterBytes - 1) / kClusterBytes * spc;
                if (!places.empty() && places.back().first + places.back().second == first)
                    places.back().second += n;
                else
                    places.push_back({first, n});
            }
            EXPECT_TRUE(aheadDisks.Target.WritesInside(places));
        }
    }
}

std::atomic<bool> g_stopped{false};
std::atomic<int> g_pumps{0};
clStep* g_step = nullptr;

// The window's message pump: the user presses Cancel while the engine waits for a read.
void PumpAndCancel() {
    ++g_pumps;
    if (g_step) g_step->Stop();
    g_stopped = true;
}

void BlockUntilCancelled(clMemStorage* disk, void*) {
    // The second request is in flight until Cancel (at most 10 s).
    if (disk->ReadCount() != 1) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_stopped && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ReadAheadTest, CancelIsSeenWhileTheEngineWaitsForARead) {
    const uint32_t bps = 4096;
    const std::vector<File> files = MakeFiles();
    Disks disks(bps);
    clReplikonProcess p;
    Attach(p, disks, bps);
    clStep step;
    g_step = &step;
    g_stopped = false;
    g_pumps = 0;
    disks.Source.BeforeTransfer = &BlockUntilCancelled;
    SetEnginePump(&PumpAndCancel);
    const Outcome o = QueueAndFlush(p, step, files);
    SetEnginePump(nullptr);
    g_step = nullptr;
    EXPECT_FALSE(o.Flushed);
    EXPECT_EQ(p.CopyFailure(&step), crCancelled);
    EXPECT_GE(g_pumps.load(), 1) << "the window is served while the engine waits";
    EXPECT_EQ(disks.Source.ReadCount(), 2u) << "no request is read after Cancel";
    EXPECT_LE(step.WriteDone, step.ReadDone);
    EXPECT_LT(step.WriteDone, o.ReadDone + 1);
    EXPECT_TRUE(disks.Source.NeverWritten());
}

}  // namespace
