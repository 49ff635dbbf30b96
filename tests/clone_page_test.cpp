// The clone seen from the pages: the two disk rows over a simulated machine handed to the engine,
// the progress page's job start and end, its throttled progress handler, Cancel with its
// question, the end messages and the panel's figures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/page_clone.h"
#include "app/process_panel.h"
#include "devices/disk.h"
#include "devices/drive.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/sim_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_env.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/os.h"
#include "winsupport/text.h"

// The language list of the program (declared here: the message-number names of its header clash
// with the engine's).
using MsgTableSource = const void* (*)(int number, unsigned* size);
void SetMsgTableSource(MsgTableSource source);
MsgTableSource GetMsgTableSource();
bool BuildLanguageListFor(const char* systemCode);
void FreeLanguageList();

namespace {

std::vector<unsigned char> g_english;

const void* EnglishTable(int number, unsigned* size) {
    *size = 0;
    if (number != IDR_LANG_ENG || g_english.empty()) return nullptr;
    *size = unsigned(g_english.size());
    return g_english.data();
}

bool LoadEnglish() {
    std::string path = JoinPath(JoinPath(TestPath("KVEX_BUILD"), "resources"), "replikon_lang_ENG.bin");
    g_english = ReadFileBytes(path);
    if (g_english.empty()) return false;
    SetMsgTableSource(EnglishTable);
    return BuildLanguageListFor("ENG");
}

std::string Narrow(const char16_t* text) {
    std::string s;
    for (; text && *text; ++text) s.push_back(*text < 128 ? char(*text) : '?');
    return s;
}

uint32_t g_now = 0;
uint32_t FakeClock() { return g_now; }

// The progress page with its window replaced by a record.
class RecordingPage : public clCustomProgressPage {
public:
    void ProcessMessages() override {
        ++pumps;
        if (onPump) onPump();
    }
    void EnableSetup(bool enabled) override { setup.push_back(enabled); }
    void EnablePollTimer(bool enabled) override { timer.push_back(enabled); }
    void BindAnimation(bool animate) override { animation.push_back(animate); }
    void SetDiskPicture(int bitmap) override { pictures.push_back(bitmap); }
    bool AskCancel() override {
        ++questions;
        return cancelAnswer;
    }
    void ShowInformationMessage(const char16_t* text) override { shown.push_back("info:" + Narrow(text)); }
    void ShowWarningMessage(const char16_t* text) override { shown.push_back("warning:" + Narrow(text)); }
    void ShowErrorMessage(const char16_t* text) override { shown.push_back("error:" + Narrow(text)); }
    void ShowOutsideProgress(double percent, double secondsLeft) override { outside.push_back(percent); }
    clStep* NewRootStep() override { return failRoot ? nullptr : clCustomProgressPage::NewRootStep(); }

    int pumps = 0;
    int questions = 0;
    bool cancelAnswer = false;
    bool failRoot = false;
    std::function<void()> onPump;
    std::vector<bool> setup, timer, animation;
    std::vector<int> pictures;
    std::vector<std::string> shown;
    std::vector<double> outside;
};

class RecordingPanel : public clCustomProcessPanel {
public:
    void SetReadVisible(bool v) override { readVisible = v; }
    void SetWriteVisible(bool v) override { writeVisible = v; }
    void SetStatusText(const std::wstring& t) override { status = t; }
    void SetBarPercent(double p) override { bars.push_back(p); }
    void SetValueText(clPanelValue v, const std::wstring& t) override {
        values[v] = t;
        ++valueSets;
    }
    void ProcessMessages() override { ++pumps; }

    bool readVisible = false, writeVisible = false;
    std::wstring status;
    std::vector<double> bars;
    std::wstring values[kPanelValueCount];
    int valueSets = 0;
    int pumps = 0;
};

// Partition layout of the source: an exFAT primary, and in an extended partition a second exFAT
// and an unformatted logical partition.
constexpr uint32_t kSourceSectors = 32768;  // 16 MiB
constexpr uint32_t kTargetSectors = 49152;  // 24 MiB
constexpr uint32_t kFirstStart = 2048, kFirstCount = 8192;
constexpr uint32_t kExtStart = 10240, kExtCount = 22528;
constexpr uint32_t kSecondStart = 12288, kSecondCount = 8192;     // logical 1 (EBR at 10240)
constexpr uint32_t kThirdStart = 22528, kThirdCount = 8192;       // logical 2 (EBR at 20480)

void PutEntry(uint8_t* e, uint8_t type, uint32_t start, uint32_t count) {
    e[4] = type;
    StoreLe32(e + 8, start);
    StoreLe32(e + 12, count);
}

class CloneRows : public ::testing::Test {
protected:
    void SetUp() override {
        SetStepClock(nullptr);
        dir_ = TestPath("KVEX_WORK");
        if (dir_.empty()) dir_ = ".";
        source_ = JoinPath(dir_, "clone_page_source.img");
        target_ = JoinPath(dir_, "clone_page_target.img");
        MakeSource();
        simtest::MakeImage(target_, 512, kTargetSectors, {});
        std::string text = "machine windows=C:\\WINDOWS\n"
                           "disk source on=sata image=\"" + source_ + "\"\n"
                           "disk target on=sata image=\"" + target_ + "\"\n";
        std::string error;
        ASSERT_TRUE(machine_.LoadText(text, dir_, &error)) << error;
        previous_ = hw::SetHardware(&proxy_);
        ResetOsState();
        disks_ = new clNtDiskList;
        tree_.AddList(disks_);
        tree_.EnumerateAll();
        sourceDisk_ = disks_->FirstDisk();
        ASSERT_NE(sourceDisk_, nullptr);
        targetDisk_ = static_cast<clDisk*>(sourceDisk_->Next);
        ASSERT_NE(targetDisk_, nullptr);
        sourceRow_.SetDisk(sourceDisk_);
        targetRow_.SetDisk(targetDisk_);
        page_.Panel = &panel_;
        languages_ = LoadEnglish();
        // Without the built tables (a build of this target alone) only the message numbers are checked.
    }
    void TearDown() override {
        SetStepClock(nullptr);
        if (languages_) FreeLanguageList();
        SetMsgTableSource(nullptr);
        sourceRow_.SetDisk(nullptr);
        targetRow_.SetDisk(nullptr);
        tree_.Clear();
        hw::SetHardware(previous_);
        ResetOsState();
        std::remove(source_.c_str());
        std::remove(target_.c_str());
    }

    void MakeSource() {
        std::vector<uint8_t> image(size_t(kSourceSectors) * 512);
        std::mt19937 random(7);
        for (auto& b : image) b = uint8_t(random());
        auto sector = [&](uint32_t n) { return &image[size_t(n) * 512]; };
        std::memset(sector(0), 0, 512);
        StoreLe32(sector(0) + 440, 0x5EED1234);
        PutEntry(sector(0) + 446, 0x07, kFirstStart, kFirstCount);
        PutEntry(sector(0) + 462, 0x05, kExtStart, kExtCount);
        sector(0)[510] = 0x55, sector(0)[511] = 0xAA;
        // Boot track after the table: kept as the source's.
        for (uint32_t s = 1; s < kFirstStart; ++s) std::memset(sector(s), s < 63 ? 0x3C : 0, 512);
        for (uint32_t ebr : {kExtStart, 20480u}) std::memset(sector(ebr), 0, 512);
        PutEntry(sector(kExtStart) + 446, 0x07, kSecondStart - kExtStart, kSecondCount);
        PutEntry(sector(kExtStart) + 462, 0x05, 20480 - kExtStart, kThirdStart + kThirdCount - 20480);
        sector(kExtStart)[510] = 0x55, sector(kExtStart)[511] = 0xAA;
        PutEntry(sector(20480) + 446, 0x83, kThirdStart - 20480, kThirdCount);
        sector(20480)[510] = 0x55, sector(20480)[511] = 0xAA;
        for (uint32_t start : {kFirstStart, kSecondStart}) {
            uint8_t* boot = sector(start);
            std::memset(boot, 0, 512);
            boot[0] = 0xEB, boot[1] = 0x76, boot[2] = 0x90;
            std::memcpy(boot + 3, "EXFAT   ", 8);
            boot[510] = 0x55, boot[511] = 0xAA;
        }
        std::memset(sector(kThirdStart), 0, 512);  // not formatted
        std::FILE* f = std::fopen(source_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }

    std::vector<uint8_t> Bytes(const std::string& image, uint64_t sector, uint64_t count) {
        return simtest::ReadFileBytes(image, sector * 512, size_t(count * 512));
    }

    // Table sectors and partitions of the target as it now stands.
    std::vector<sim::SectorRange> TargetAreas() {
        // Sector 0 and the boot track, every partition, and the first sector of every gap inside
        // the table (where the extended boot records sit).
        std::vector<sim::SectorRange> areas = {{0, 63}};
        targetRow_.RereadPartitions();
        const RegionMap* map = targetRow_.Regions;
        if (!map) return areas;
        for (uint32_t i = 0; i < map->Header.RegionCount; ++i) {
            const Region& r = map->Regions[i];
            if (r.RegionKind == kRegionPartition) areas.push_back({r.RegionStart, r.RegionLength});
            if (r.RegionKind == kRegionSlack && r.RegionStart > 0) areas.push_back({r.RegionStart, 1});
        }
        return areas;
    }

    int Run(clRowCloneView& view) {
        EXPECT_TRUE(view.Bind());
        return RunDiskClone(page_, view);
    }

    std::string dir_, source_, target_;
    sim::Machine machine_;
    ProxyHardware proxy_{&machine_};
    hw::IHardware* previous_ = nullptr;
    clDeviceTree tree_;
    clNtDiskList* disks_ = nullptr;
    clDisk* sourceDisk_ = nullptr;
    clDisk* targetDisk_ = nullptr;
    clDiskRow sourceRow_, targetRow_;
    RecordingPage page_;
    RecordingPanel panel_;
    bool languages_ = false;
};

TEST_F(CloneRows, StartIsAllowedForALargerTarget) {
    sourceRow_.RedetectFileSystems();
    EXPECT_TRUE(IsCloneAllowed(&sourceRow_, &targetRow_));
    EXPECT_FALSE(IsCloneAllowed(&targetRow_, &sourceRow_));  // an empty disk needs nothing
}

TEST_F(CloneRows, WholeDiskCloneThroughTheRows) {
    sourceRow_.RedetectFileSystems();
    std::string blocks;
    for (clPartitionBlock* b : sourceRow_.Blocks)
        blocks += std::to_string(b->Region.RegionKind) + ":" + std::to_string(b->FirstSector()) + "+" +
                  std::to_string(b->SectorCount()) + " ";
    ASSERT_EQ(sourceRow_.Blocks.size(), 4u) << blocks;  // three partitions, free room in the extended
    const std::vector<uint8_t> before = Bytes(source_, 0, kSourceSectors);
    clRowCloneView view(&sourceRow_, &targetRow_, &page_);
    EXPECT_EQ(Run(view), kMsgCloneComplete);
    ASSERT_EQ(page_.shown.size(), 1u);
    if (languages_) {
        EXPECT_EQ(page_.shown[0], "info:Clone complete !");
    }

    // Both exFAT partitions byte for byte at their adapted places, and the one without a boot
    // sector too (its data behind the zero first sector is copied sector by sector).
    targetRow_.RereadPartitions();
    ASSERT_GE(targetRow_.Blocks.size(), 4u);  // three partitions and free room
    const uint64_t starts[3] = {targetRow_.Blocks[0]->FirstSector(), targetRow_.Blocks[1]->FirstSector(),
                                targetRow_.Blocks[2]->FirstSector()};
    EXPECT_EQ(starts[0], kFirstStart);
    EXPECT_EQ(Bytes(target_, starts[0], kFirstCount), Bytes(source_, kFirstStart, kFirstCount));
    EXPECT_EQ(Bytes(target_, starts[1], kSecondCount), Bytes(source_, kSecondStart, kSecondCount));
    EXPECT_EQ(Bytes(target_, starts[2], kThirdCount), Bytes(source_, kThirdStart, kThirdCount));
    // Boot track: the source's, sector 0 with the target's table.
    EXPECT_EQ(Bytes(target_, 1, 61), Bytes(source_, 1, 61));
    EXPECT_EQ(Bytes(source_, 0, kSourceSectors), before);
    EXPECT_TRUE(machine_.NeverWritten("source"));
    EXPECT_TRUE(machine_.WritesWithin("target", TargetAreas()));

    // The job ended: the poll timer polls again, the still picture, Setup back, no root step.
    EXPECT_EQ(page_.animation, (std::vector<bool>{true, false}));
    EXPECT_EQ(page_.setup, (std::vector<bool>{false, true}));
    ASSERT_FALSE(page_.pictures.empty());
    EXPECT_EQ(page_.pictures.back(), IDB_DISK_PICTURE);
    EXPECT_EQ(page_.RootStep, nullptr);
    ASSERT_FALSE(panel_.bars.empty());
    EXPECT_EQ(panel_.bars.back(), 100.0);
    for (int i = 0; i < view.GetTargetBlockCount(); ++i) {
        auto* b = static_cast<clRowTargetBlock*>(view.GetTargetBlock(i));
        EXPECT_FALSE(b->BarVisible);
        EXPECT_EQ(b->Clone, nullptr);
        EXPECT_EQ(b->Step, nullptr);
    }
}

TEST_F(CloneRows, BadSourceSectorEndsWithTheWarningNamingTheSourceDisk) {
    sourceRow_.RedetectFileSystems();
    ASSERT_TRUE(machine_.FaultUnreadable("source", kFirstStart + 100, 1));
    clRowCloneView view(&sourceRow_, &targetRow_, &page_);
    EXPECT_EQ(Run(view), kMsgCloneCompleteBadSectors);
    ASSERT_EQ(page_.shown.size(), 1u);
    if (languages_) {
        EXPECT_EQ(page_.shown[0], "warning:Clone complete !\r\nDisk " + std::to_string(sourceDisk_->DeviceNumber) +
                                      " found bad sectors, some data may be lost !");
    }
    EXPECT_TRUE(sourceRow_.Blocks[0]->BadSectors);
    EXPECT_EQ(Bytes(target_, kFirstStart + 100, 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(Bytes(target_, kFirstStart + 101, 1), Bytes(source_, kFirstStart + 101, 1));
}

TEST_F(CloneRows, CancelInTheSecondPartitionAsksAndStopsOnYesOnly) {
    struct Case {
        bool answer;
        int result;
    };
    for (const Case& c : {Case{true, kMsgTargetIncomplete}, Case{false, kMsgCloneComplete}}) {
        SCOPED_TRACE(c.answer);
        RecordingPage page;
        page.Panel = &panel_;
        page.cancelAnswer = c.answer;
        simtest::MakeImage(target_, 512, kTargetSectors, {});
        targetRow_.RereadPartitions();
        sourceRow_.RedetectFileSystems();
        clRowCloneView view(&sourceRow_, &targetRow_, &page);
        bool clicked = false;
        page.onPump = [&] {
            clCloneTargetBlock* second = view.GetTargetBlock(1);
            if (!clicked && second && second->Step && second->Step->WriteDone > 0) {
                clicked = true;
                page.CancelClick();
            }
        };
        ASSERT_TRUE(view.Bind());
        EXPECT_EQ(RunDiskClone(page, view), c.result);
        EXPECT_TRUE(clicked);
        EXPECT_EQ(page.questions, 1);
        // The end is always told: a cancel leaves an incomplete target.
        ASSERT_EQ(page.shown.size(), 1u);
        EXPECT_EQ(page.shown[0].rfind(c.answer ? "warning:" : "info:", 0), 0u) << page.shown[0];
        if (languages_ && c.answer)
            EXPECT_EQ(page.shown[0], "warning:The clone was cancelled. The target disk is incomplete and must be "
                                     "cloned again before use.");
        // The tray's figures followed the clone and were taken back at its end.
        ASSERT_GE(page.outside.size(), 2u);
        EXPECT_EQ(page.outside.front(), 0.0);
        EXPECT_LT(page.outside.back(), 0.0);
        for (size_t i = 1; i + 1 < page.outside.size(); ++i) {
            EXPECT_GE(page.outside[i], page.outside[i - 1]);
            EXPECT_LE(page.outside[i], 100.0);
        }
        // The question ran with the poll timer stopped.
        ASSERT_GE(page.timer.size(), 2u);
        EXPECT_FALSE(page.timer[0]);
        EXPECT_TRUE(page.timer[1]);
        // First partition complete either way; the table restored on the target.
        targetRow_.RereadPartitions();
        ASSERT_GE(targetRow_.Blocks.size(), 3u);
        EXPECT_EQ(Bytes(target_, kFirstStart, kFirstCount), Bytes(source_, kFirstStart, kFirstCount));
        const uint64_t second = targetRow_.Blocks[1]->FirstSector();
        bool complete = Bytes(target_, second, kSecondCount) == Bytes(source_, kSecondStart, kSecondCount);
        EXPECT_EQ(complete, !c.answer);
        // The partition the cancel caught shows no file system.
        if (c.answer) EXPECT_EQ(Bytes(target_, second, 1), std::vector<uint8_t>(512, 0));
        EXPECT_TRUE(machine_.NeverWritten("source"));
    }
}

TEST_F(CloneRows, MissingRootStepEndsWithAllocationMessageBeforeAnyDiskIsTouched) {
    sourceRow_.RedetectFileSystems();
    page_.failRoot = true;
    clRowCloneView view(&sourceRow_, &targetRow_, &page_);
    EXPECT_EQ(Run(view), kMsgNoMemory);
    ASSERT_EQ(page_.shown.size(), 1u);
    if (languages_) {
        EXPECT_EQ(page_.shown[0], "error:Allocated memory failed !");
    }
    EXPECT_TRUE(machine_.NeverWritten("target"));
}

TEST_F(CloneRows, FailingTargetWritesEndWithTheWriteMessage) {
    sourceRow_.RedetectFileSystems();
    ASSERT_TRUE(machine_.FaultWriteFails("target", -1));
    clRowCloneView view(&sourceRow_, &targetRow_, &page_);
    EXPECT_EQ(Run(view), kMsgWriteFailed);
    ASSERT_EQ(page_.shown.size(), 1u);
    if (languages_) {
        EXPECT_EQ(page_.shown[0], "error:Write HD failed !");
    }
}

// Partitions of fewer than 64 sectors are not drawn in their row, yet cloned like the others: a
// 16- and a 40-sector partition between two larger ones, on every pairing of 512- and 4096-byte
// sectors. The bytes of all four arrive, the target's table (read back by sfdisk in the native
// build) places them as the source's, and nothing is written outside the table and partitions.
struct TinyCase {
    uint32_t sourceSector, targetSector;
    uint32_t third = 40;  // sectors of the third partition on the source
};

class TinyPartitions : public ::testing::TestWithParam<TinyCase> {};

// Starts and sizes in bytes: 1 MiB + 4 MiB, 16 and (40) source sectors at 5 MiB, 4 MiB at 6 MiB.
struct TinyLayout {
    TinyLayout(uint32_t ss, uint32_t third) {
        const uint64_t mib = 1 << 20;
        parts = {{0x83, mib, 4 * mib}, {0xEF, 5 * mib, 16ull * ss}, {0xDA, 5 * mib + 16ull * ss, uint64_t(third) * ss},
                 {0x83, 6 * mib, 4 * mib}};
    }
    struct Bytes {
        uint8_t type;
        uint64_t start, length;
    };
    std::vector<Bytes> parts;
};

// The primary entries of sector 0 of an image: start and size in the image's own sectors.
std::vector<std::pair<uint64_t, uint64_t>> ImageTable(const std::string& image, uint32_t sectorSize) {
    std::vector<uint8_t> mbr = simtest::ReadFileBytes(image, 0, sectorSize);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (mbr.size() < 512 || mbr[510] != 0x55 || mbr[511] != 0xAA) return out;
    for (int k = 0; k < 4; ++k) {
        const uint8_t* e = &mbr[446 + 16 * k];
        if (LoadLe32(e + 12) != 0) out.push_back({LoadLe32(e + 8), LoadLe32(e + 12)});
    }
    return out;
}

#ifndef _WIN32
// The same table as sfdisk dumps it (the entries' own numbers, in the disk's sectors).
std::vector<std::pair<uint64_t, uint64_t>> SfdiskTable(const std::string& image) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const std::string dump = image + ".sfdisk";
    const std::string cmd = "sfdisk -d " + image + " > " + dump;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::FILE* f = std::fopen(dump.c_str(), "r");
    if (!f) return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long start = 0, size = 0;
        const char* p = std::strstr(line, "start=");
        const char* q = std::strstr(line, "size=");
        if (p && q && std::sscanf(p, "start= %llu", &start) == 1 && std::sscanf(q, "size= %llu", &size) == 1)
            out.push_back({start, size});
    }
    std::fclose(f);
    std::remove(dump.c_str());
    return out;
}
#endif

void CloneTiny(const TinyCase& c, const TinyLayout& layout, const std::string& dir, const std::string& source,
               const std::string& target);

TEST_P(TinyPartitions, EveryPartitionIsClonedWhetherDrawnOrNot) {
    const TinyCase c = GetParam();
    SetStepClock(nullptr);
    std::string dir = TestPath("KVEX_WORK");
    if (dir.empty()) dir = ".";
    const std::string tag = std::to_string(c.sourceSector) + "_" + std::to_string(c.targetSector) + "_" + std::to_string(c.third);
    const std::string source = JoinPath(dir, "clone_tiny_source_" + tag + ".img");
    const std::string target = JoinPath(dir, "clone_tiny_target_" + tag + ".img");
    const uint32_t ss = c.sourceSector, ts = c.targetSector;
    const TinyLayout layout(ss, c.third);
    std::vector<simtest::Part> parts;
    for (const auto& p : layout.parts) parts.push_back({p.type, uint32_t(p.start / ss), uint32_t(p.length / ss)});
    // Every sector starts with its number: a partition copied to the wrong place or not at all shows.
    simtest::MakeImage(source, ss, uint32_t((12u << 20) / ss), parts, 0x5A);
    simtest::MakeImage(target, ts, uint32_t((16u << 20) / ts), {});
    CloneTiny(c, layout, dir, source, target);
    // The machine has let go of the images (Windows deletes no open file).
    std::remove(source.c_str());
    std::remove(target.c_str());
}

void CloneTiny(const TinyCase& c, const TinyLayout& layout, const std::string& dir, const std::string& source,
               const std::string& target) {
    const uint32_t ss = c.sourceSector, ts = c.targetSector;
    sim::Machine machine;
    std::string text = "machine windows=C:\\WINDOWS\n"
                       "disk source on=sata image=\"" + source + "\" sector=" + std::to_string(ss) + "\n"
                       "disk target on=sata image=\"" + target + "\" sector=" + std::to_string(ts) + "\n";
    std::string error;
    ASSERT_TRUE(machine.LoadText(text, dir, &error)) << error;
    ProxyHardware proxy(&machine);
    // The hardware goes back however the case ends.
    struct Restore {
        hw::IHardware* previous;
        ~Restore() {
            hw::SetHardware(previous);
            ResetOsState();
        }
    } restore{hw::SetHardware(&proxy)};
    ResetOsState();
    {
        clDeviceTree tree;
        auto* disks = new clNtDiskList;
        tree.AddList(disks);
        tree.EnumerateAll();
        clDisk* sourceDisk = disks->FirstDisk();
        ASSERT_NE(sourceDisk, nullptr);
        auto* targetDisk = static_cast<clDisk*>(sourceDisk->Next);
        ASSERT_NE(targetDisk, nullptr);
        ASSERT_EQ(sourceDisk->QuerySectorSize(), ss);
        ASSERT_EQ(targetDisk->QuerySectorSize(), ts);
        clDiskRow sourceRow, targetRow;
        sourceRow.SetDisk(sourceDisk);
        targetRow.SetDisk(targetDisk);
        sourceRow.RedetectFileSystems();
        // The row draws the partitions of 64 sectors or more only; the rule of the drawing is unchanged.
        int drawn = 0;
        for (clPartitionBlock* b : sourceRow.Blocks) drawn += b->IsFreeSpace() ? 0 : 1;
        EXPECT_EQ(drawn, c.third < 64 ? 2 : 3);
        EXPECT_TRUE(IsCloneAllowed(&sourceRow, &targetRow));

        RecordingPage page;
        RecordingPanel panel;
        page.Panel = &panel;
        clRowCloneView view(&sourceRow, &targetRow, &page);
        ASSERT_TRUE(view.Bind());
        EXPECT_EQ(RunDiskClone(page, view), kMsgCloneComplete);
        EXPECT_EQ(page.shown.size(), 1u);

        // The table: every partition at its source's byte offset and at least its source's size,
        // as this program and sfdisk read it.
        const auto table = ImageTable(target, ts);
        ASSERT_EQ(table.size(), layout.parts.size());
#ifndef _WIN32
        EXPECT_EQ(SfdiskTable(target), table);
#endif
        // Sector 0 with the boot track behind it, and the partitions.
        std::vector<sim::SectorRange> areas = {{0, 63}};
        for (size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& p = layout.parts[i];
            EXPECT_EQ(table[i].first * ts, p.start);
            EXPECT_EQ(table[i].second * ts, (p.length + ts - 1) / ts * ts);
            // The bytes, copied sector by sector.
            EXPECT_EQ(simtest::ReadFileBytes(target, p.start, size_t(p.length)),
                      simtest::ReadFileBytes(source, p.start, size_t(p.length)));
            areas.push_back({table[i].first, table[i].second});
        }
        EXPECT_TRUE(machine.NeverWritten("source"));
        EXPECT_TRUE(machine.WritesWithin("target", areas));
        sourceRow.SetDisk(nullptr);
        targetRow.SetDisk(nullptr);
        tree.Clear();
    }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, TinyPartitions,
                         // 200 sectors of 512 bytes are drawn on the source but not as 25 sectors of
                         // 4096 bytes on the target.
                         ::testing::Values(TinyCase{512, 512}, TinyCase{512, 4096}, TinyCase{4096, 512},
                                           TinyCase{4096, 4096}, TinyCase{512, 4096, 200}),
                         [](const ::testing::TestParamInfo<TinyCase>& info) {
                             return std::to_string(info.param.sourceSector) + "to" +
                                    std::to_string(info.param.targetSector) + "_" +
                                    std::to_string(info.param.third);
                         });

// A target block with a step chained to a root, without any disk.
class FakeBlock : public clCloneTargetBlock {
public:
    const Region& GetRegion() override { return region; }
    void SetBar(int percent) override { bars.push_back(percent); }
    Region region{};
    std::vector<int> bars;
};

TEST(ProgressPage, OneDisplayUpdateASecondButMessagesOnEveryNotification) {
    g_now = 5000;
    SetStepClock(FakeClock);
    RecordingPage page;
    RecordingPanel panel;
    page.Panel = &panel;
    ASSERT_EQ(page.StartJob(), 0);
    FakeBlock block;
    block.Step = new clDriveCopyStep;
    block.Step->Parent = page.RootStep;
    block.Step->AddReadTotal(1000);
    block.Step->AddWriteTotal(1000);
    StepStart(page.RootStep);
    StepStart(block.Step);
    page.OnPartitionProgress(&block);  // first update granted
    const size_t barsAfterFirst = block.bars.size();
    EXPECT_EQ(barsAfterFirst, 1u);
    for (int i = 0; i < 10; ++i) {
        g_now += 50;  // a burst within one second
        block.Step->ReadDone += 10;
        page.OnPartitionProgress(&block);
    }
    EXPECT_EQ(block.bars.size(), barsAfterFirst);
    EXPECT_EQ(page.pumps, 11);
    g_now += 1001;
    block.Step->ReadDone = 500;
    page.OnPartitionProgress(&block);
    EXPECT_EQ(block.bars.size(), barsAfterFirst + 1);
    EXPECT_TRUE(panel.readVisible);
    EXPECT_TRUE(panel.writeVisible);
    EXPECT_EQ(panel.status, L"");
    delete block.Step;
    block.Step = nullptr;
    page.EndJob();
    SetStepClock(nullptr);
}

TEST(ProgressPage, AnimationLightsTheFourFramesInTurn) {
    RecordingPage page;
    ASSERT_EQ(page.StartJob(), 0);
    for (int i = 0; i < 6; ++i) page.AnimationTick();
    EXPECT_EQ(page.pictures, (std::vector<int>{IDB_DISK_PICTURE, IDB_DISK_PICTURE_FRAME1, IDB_DISK_PICTURE_FRAME2,
                                               IDB_DISK_PICTURE_FRAME3, IDB_DISK_PICTURE, IDB_DISK_PICTURE_FRAME1}));
    EXPECT_FALSE(page.Cancelled);
    page.EndJob();
    EXPECT_EQ(page.pictures.back(), IDB_DISK_PICTURE);
    EXPECT_TRUE(page.Cancelled == false && page.RootStep == nullptr);
}

TEST(ProgressPage, CancelWithoutARunningJobOnlyAsks) {
    RecordingPage page;
    page.cancelAnswer = true;
    page.CancelClick();
    EXPECT_EQ(page.questions, 1);
    EXPECT_TRUE(page.Cancelled);
    EXPECT_EQ(page.timer, (std::vector<bool>{false, true}));
}

TEST(ProcessPanel, ZeroFiguresLeaveTheirLabelsAndHideTheirGroups) {
    RecordingPanel panel;
    panel.ShowTimes(0, 0);
    EXPECT_EQ(panel.valueSets, 0);
    panel.ShowTimes(0, 3725);
    EXPECT_EQ(panel.values[kPanelTotal], L"01:02:05");
    EXPECT_EQ(panel.values[kPanelElapsed], L"");
    panel.ShowTimes(1, 0);
    EXPECT_EQ(panel.values[kPanelTotal], L"01:02:05");
    EXPECT_EQ(panel.values[kPanelElapsed], L"00:00:01");
    panel.readVisible = true;
    panel.ShowReadBytes(5, 0);
    EXPECT_FALSE(panel.readVisible);
    panel.ShowWriteBytes(1572864, 3145728);
    EXPECT_TRUE(panel.writeVisible);
    EXPECT_EQ(panel.values[kPanelWrite], L"1.50M / 3.00M Bytes");
    panel.ClearPanel();
    for (const std::wstring& v : panel.values) EXPECT_EQ(v, L"");
    EXPECT_EQ(panel.bars.back(), 0.0);
    EXPECT_GE(panel.pumps, 1);
}

}  // namespace

TEST(TrayProgress, TheTipCarriesPercentAndTimeLeft) {
    struct Case {
        double percent, left;
        std::string tip;
    };
    const std::string in192 = FormatDuration(192);
    const Case cases[] = {
        {-1, 0, "Replikon"},
        {42.7, 192, "Replikon: 42% done, " + in192 + " left"},
        {0, 0, std::string("Replikon: 0% done, ") + FormatDuration(0) + " left"},
        {100.4, 0, std::string("Replikon: 100% done, ") + FormatDuration(0) + " left"},
    };
    ASSERT_TRUE(LoadEnglish()) << "the English table";
    for (const Case& c : cases) {
        const std::u16string tip = FormatTrayProgress(u"Replikon", c.percent, c.left);
        EXPECT_EQ(std::string(tip.begin(), tip.end()), c.tip);
        EXPECT_LE(tip.size(), 63u) << "a tray tip holds 63 characters";
    }
    FreeLanguageList();
}
