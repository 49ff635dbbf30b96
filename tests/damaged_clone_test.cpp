// Damaged file systems (made with the real tools and patched by tools/damaged_volume.py) are copied
// whole, sector by sector, through the computer and inside the dock; a plan that would shrink a
// damaged volume is refused before anything is written; a source that cannot be read stays a read
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/page_progress.h"
#include "app/plan_view.h"
#include "clone/disk_clone.h"
#include "clone/partition_layout.h"
#include "clone/volume_use.h"
#include "tests/support/clone_view.h"
#include "tests/support/file_bytes.h"
#include "tests/support/mem_clone_disk.h"
#include "tests/support/test_env.h"
#include "winsupport/os.h"

// The language list of the program (declared here: the message-number names of its header clash
// with the engine's).
using MsgTableSource = const void* (*)(int number, unsigned* size);
void SetMsgTableSource(MsgTableSource source);
bool BuildLanguageListFor(const char* systemCode);
void FreeLanguageList();

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

namespace {

int Sh(const std::string& command, std::string* out = nullptr) {
    std::FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (out) *out = text;
    return (status >= 0 && (status & 0x7F) == 0) ? (status >> 8) & 0xFF : -1;
}

bool HaveTools() {
    static int have = -1;
    if (have < 0)
        have = Sh("command -v python3 && command -v mkfs.fat && command -v mcopy && command -v mkntfs && "
                  "command -v ntfscp && command -v sfdisk && command -v dd") == 0;
    return have == 1;
}

// A disk image made by the fixture script, loaded into memory.
struct Fixture {
    std::unique_ptr<clMemCloneDisk> Disk;
    uint64_t Start = 0, Sectors = 0;
};

Fixture MakeDisk(const std::string& kind, const std::string& name, bool clean = false, int extraMiB = 1) {
    Fixture f;
    std::string dir = TestPath("KVEX_WORK");
    if (dir.empty()) dir = "/tmp";
    dir = JoinPath(dir, "damaged_clone");
    Sh("mkdir -p '" + dir + "'");
    const std::string image = JoinPath(dir, name + ".img");
    std::string out;
    const std::string script = JoinPath(TestPath("KVEX_SOURCE_DIR"), "tools/damaged_volume.py");
    const int code = Sh("python3 '" + script + "' " + kind + " '" + image + "' --extra-mib " +
                            std::to_string(extraMiB) + (clean ? " --clean" : ""),
                        &out);
    EXPECT_EQ(code, 0) << out;
    if (code != 0) return f;
    std::istringstream(out) >> f.Start >> f.Sectors;
    std::FILE* file = std::fopen(image.c_str(), "rb");
    if (!file) return f;
    std::fseek(file, 0, SEEK_END);
    const uint64_t bytes = uint64_t(std::ftell(file));
    std::fclose(file);
    f.Disk = std::make_unique<clMemCloneDisk>(bytes / 512, 512, 1);
    EXPECT_TRUE(f.Disk->Storage.LoadFile(image));
    std::remove(image.c_str());
    return f;
}

// Copies inside the "dock": straight from the source's sectors to the target's.
struct SectorDock : clCloneHost {
    bool CanCopyInDock(clStorage*, clStorage*) override { return true; }
    bool CopyInDock(clStorage* source, clStorage* target, uint64_t s, uint64_t t, uint64_t count,
                    clStep* step) override {
        std::vector<uint8_t> piece(512 * 256);
        while (count > 0) {
            const uint32_t n = uint32_t(std::min<uint64_t>(count, 256));
            if (!source->ReadSectors(s, piece.data(), n) || !StepRead(step, int64_t(n) * 512) ||
                !target->WriteSectors(t, piece.data(), n) || !StepWrite(step, int64_t(n) * 512))
                return false;
            s += n;
            t += n;
            count -= n;
        }
        ++Copies;
        return true;
    }
    int Copies = 0;
};

// The rows of a clone between two memory disks with MBR tables.
struct View : TestCloneView {
    View(clMemCloneDisk& s, clMemCloneDisk& t) : TestCloneView(s, t) {}
};

struct DamageCase {
    const char* kind;
    uint8_t fsKind;
};

const DamageCase kDamage[] = {
    {"fat-chain-loop", fsFat16}, {"fat-short-chain", fsFat12}, {"fat-dot-entry", fsFat16},
    {"fat-bad-name", fsFat16},   {"fat-dir-loop", fsFat32},    {"ntfs-mft", fsNtfs},
};

struct DamagedRun {
    DamageCase damage;
    bool inDock;
};

std::string RunName(const ::testing::TestParamInfo<DamagedRun>& info) {
    std::string name = info.param.damage.kind;
    std::replace(name.begin(), name.end(), '-', '_');
    return name + (info.param.inDock ? "_in_dock" : "_by_host");
}

class DamagedVolumeClone : public ::testing::TestWithParam<DamagedRun> {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "python3, mkfs.fat, mtools, mkntfs, ntfscp or sfdisk not available";
    }
};

// Each damaged volume is found damaged by the walk or its preparation, copied whole on either
// path, and named by the end message; the target partition holds the source's bytes exactly.
TEST_P(DamagedVolumeClone, KVEX_HOST_TOOLS_TEST(IsCopiedWholeAndNamedAtTheEnd)) {
    const DamagedRun& c = GetParam();
    Fixture src = MakeDisk(c.damage.kind, std::string(c.damage.kind) + (c.inDock ? "_dock" : "_host"));
    ASSERT_TRUE(src.Disk);
    ASSERT_EQ(GetFsKind(src.Disk->Storage.SectorData(src.Start)), c.damage.fsKind);
    const std::vector<uint8_t> before = src.Disk->Storage.Data;
    // The same size as the source: every partition keeps its place and size, so nothing is
    // measured and the damage is met by the clone itself.
    clMemCloneDisk target(src.Disk->QuerySectorCount(), 512, 2);
    target.Storage.Fill(0, target.Storage.SectorCount, 0xAB);
    View view(*src.Disk, target);
    SectorDock dock;
    if (c.inDock) view.Host = &dock;
    src.Disk->Storage.Log.clear();

    EXPECT_EQ(RunDiskCloneJob(view), kMsgCloneCompleteDamaged);
    EXPECT_EQ(view.WholeCopies, std::vector<int>{1});
    EXPECT_EQ(target.Storage.Bytes(src.Start, src.Sectors), src.Disk->Storage.Bytes(src.Start, src.Sectors));
    EXPECT_TRUE(src.Disk->Storage.NeverWritten());
    EXPECT_TRUE(src.Disk->Storage.Data == before);
    if (c.inDock) {
        EXPECT_GT(dock.Copies, 0);
    }
}

std::vector<DamagedRun> AllRuns() {
    std::vector<DamagedRun> runs;
    for (const DamageCase& d : kDamage)
        for (bool dock : {false, true}) runs.push_back({d, dock});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedVolumeClone, ::testing::ValuesIn(AllRuns()), RunName);

class DamagedVolumeMeasure : public ::testing::TestWithParam<DamageCase> {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "python3, mkfs.fat, mtools, mkntfs, ntfscp or sfdisk not available";
    }
};

// The plan finds each damage without writing: the volume is not rebuilt and keeps its size.
TEST_P(DamagedVolumeMeasure, KVEX_HOST_TOOLS_TEST(FindsTheDamage)) {
    const DamageCase& c = GetParam();
    Fixture src = MakeDisk(c.kind, std::string(c.kind) + "_measure");
    ASSERT_TRUE(src.Disk);
    VolumeUse use;
    EXPECT_FALSE(MeasureVolume(&src.Disk->Storage, src.Start, src.Sectors, use));
    EXPECT_EQ(use.Kind, c.fsKind);
    EXPECT_TRUE(use.Damaged);
    EXPECT_TRUE(src.Disk->Storage.NeverWritten());
    // The same volume undamaged measures as a volume the clone rebuilds.
    Fixture clean = MakeDisk(c.kind, std::string(c.kind) + "_clean", true);
    ASSERT_TRUE(clean.Disk);
    VolumeUse cleanUse;
    EXPECT_TRUE(MeasureVolume(&clean.Disk->Storage, clean.Start, clean.Sectors, cleanUse));
    EXPECT_FALSE(cleanUse.Damaged);
    EXPECT_GT(cleanUse.UsedClusters, 0u);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedVolumeMeasure, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             std::string name = info.param.kind;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

std::vector<unsigned char> g_english;

const void* EnglishTable(int number, unsigned* size) {
    *size = 0;
    if (number != IDR_LANG_ENG || g_english.empty()) return nullptr;
    *size = unsigned(g_english.size());
    return g_english.data();
}

std::string Narrow(const char16_t* text) {
    std::string s;
    for (; text && *text; ++text) s.push_back(*text < 128 ? char(*text) : '?');
    return s;
}

// The progress page with its window replaced by a record of the messages shown.
class RecordingPage : public clCustomProgressPage {
public:
    void ShowInformationMessage(const char16_t* text) override { shown.push_back("info:" + Narrow(text)); }
    void ShowWarningMessage(const char16_t* text) override { shown.push_back("warning:" + Narrow(text)); }
    void ShowErrorMessage(const char16_t* text) override { shown.push_back("error:" + Narrow(text)); }
    std::vector<std::string> shown;
};

class DamagedVolumeEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "python3, mkfs.fat, mtools, mkntfs, ntfscp or sfdisk not available";
        const std::string path = JoinPath(JoinPath(TestPath("KVEX_BUILD"), "resources"), "replikon_lang_ENG.bin");
        g_english = ReadFileBytes(path);
        ASSERT_FALSE(g_english.empty()) << path;
        SetMsgTableSource(EnglishTable);
        ASSERT_TRUE(BuildLanguageListFor("ENG"));
        ResetOsState();
    }
    void TearDown() override {
        FreeLanguageList();
        SetMsgTableSource(nullptr);
    }
};

// The window's end message names the partition copied whole; unreadable sectors of the same clone
// come first, as the bad-sector message says them.
TEST_F(DamagedVolumeEnd, KVEX_HOST_TOOLS_TEST(TheMessageNamesThePartitionAndTheBadSectors)) {
    const std::string whole =
        "The file system of partition 1 is damaged: the partition was copied whole, sector by sector.";
    for (bool bad : {false, true}) {
        SCOPED_TRACE(bad ? "with bad sectors" : "without");
        Fixture src = MakeDisk("fat-chain-loop", bad ? "end_bad" : "end");
        ASSERT_TRUE(src.Disk);
        // An unreadable sector in the volume's data area.
        if (bad) src.Disk->Storage.BadSectors.insert(src.Start + src.Sectors - 100);
        clMemCloneDisk target(src.Disk->QuerySectorCount(), 512, 2);
        View view(*src.Disk, target);
        RecordingPage page;
        EXPECT_EQ(RunDiskClone(page, view), kMsgCloneCompleteDamaged);
        ASSERT_EQ(page.shown.size(), 1u);
        if (bad)
            EXPECT_EQ(page.shown[0], "warning:Clone complete !\r\nDisk 1 found bad sectors, some data may be lost !\r\n" + whole);
        else
            EXPECT_EQ(page.shown[0], "warning:Clone complete !\r\n" + whole);
    }
}

class DamagedVolumePlan : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "python3, mkfs.fat, mtools, mkntfs, ntfscp or sfdisk not available";
    }
};

// On a target smaller than the source a clean FAT volume shrinks to fit; the damaged one can only
// be copied whole, so the plan does not fit, names the partition and its full size, and the clone
// refuses before it writes anything.
TEST_F(DamagedVolumePlan, KVEX_HOST_TOOLS_TEST(ShrinkingADamagedVolumeIsRefusedBeforeAnyWrite)) {
    const uint64_t targetSectors = 6 * 2048;  // 6 MiB; the source's partition is 8 MiB
    Fixture clean = MakeDisk("fat-dot-entry", "plan_clean", true);
    ASSERT_TRUE(clean.Disk);
    clMemCloneDisk cleanTarget(targetSectors, 512, 2);
    LayoutPlan cleanPlan;
    ASSERT_EQ(PlanPartitionLayout(clean.Disk.get(), &cleanTarget, false, cleanPlan), 0);
    ASSERT_TRUE(cleanPlan.Fits);
    ASSERT_EQ(cleanPlan.Partitions.size(), 1u);
    EXPECT_TRUE(cleanPlan.Partitions[0].Rebuilt);
    EXPECT_LT(cleanPlan.Partitions[0].TargetBytes, clean.Sectors * 512);

    Fixture src = MakeDisk("fat-dot-entry", "plan_damaged");
    ASSERT_TRUE(src.Disk);
    clMemCloneDisk target(targetSectors, 512, 2);
    target.Storage.Fill(0, targetSectors, 0xAB);
    LayoutPlan plan;
    ASSERT_EQ(PlanPartitionLayout(src.Disk.get(), &target, false, plan), 0);
    EXPECT_FALSE(plan.Fits);
    ASSERT_EQ(plan.Partitions.size(), 1u);
    EXPECT_TRUE(plan.Partitions[0].Damaged);
    EXPECT_FALSE(plan.Partitions[0].Rebuilt);
    uint64_t bytes = 0;
    EXPECT_EQ(PlanDamagedPartition(&plan, bytes), 1);
    EXPECT_EQ(bytes, src.Sectors * 512);
    uint64_t none = 0;
    EXPECT_EQ(PlanDamagedPartition(&cleanPlan, none), 0);

    // Started anyway, the clone stops at the plan: the target is untouched.
    View view(*src.Disk, target);
    EXPECT_EQ(RunDiskCloneJob(view), kMsgWriteFailed);
    EXPECT_TRUE(target.Storage.NeverWritten());
    EXPECT_TRUE(view.WholeCopies.empty());
}

// Damage met only by the walk when the target partition is smaller than the source's: nothing can
// be copied whole, and the end names the partition and the size it needs.
TEST_F(DamagedVolumePlan, KVEX_HOST_TOOLS_TEST(DamageFoundByTheWalkOnAShrunkPartitionNamesItsSize)) {
    Fixture src = MakeDisk("fat-bad-name", "walk_short");
    ASSERT_TRUE(src.Disk);
    // A plan made from the clean volume (the damage unseen) shrinks the partition.
    Fixture clean = MakeDisk("fat-bad-name", "walk_short_clean", true);
    ASSERT_TRUE(clean.Disk);
    clMemCloneDisk target(6 * 2048, 512, 2);
    LayoutPlan plan;
    ASSERT_EQ(PlanPartitionLayout(clean.Disk.get(), &target, false, plan), 0);
    ASSERT_TRUE(plan.Fits);
    ASSERT_EQ(LayOutPartitions(&target, plan, 0x12345678), 0);
    View view(*src.Disk, target);
    view.RebuildTargetBlocks();
    ASSERT_EQ(PrepareAllPartitions(view), 0);
    EXPECT_EQ(ExecuteAllPartitions(view), kMsgDamagedNeedsFullSize);
    EXPECT_EQ(view.DamagedPartition, 1);
    EXPECT_EQ(view.DamagedBytes, src.Sectors * 512);
    EXPECT_TRUE(view.WholeCopies.empty());
    ReleaseAllPartitions(view);
}

// A source that stops answering during the walk is a read failure, not a damaged file system: it
// is not copied whole.
TEST_F(DamagedVolumePlan, KVEX_HOST_TOOLS_TEST(ASourceThatCannotBeReadStaysAReadFailure)) {
    Fixture src = MakeDisk("fat-chain-loop", "vanished", true);
    ASSERT_TRUE(src.Disk);
    clMemCloneDisk target(src.Disk->QuerySectorCount(), 512, 2);
    View view(*src.Disk, target);
    // The disk goes away once the walk has read the first cluster of its data area.
    struct Vanish {
        uint64_t DataArea;
    } vanish{src.Start + 100};
    src.Disk->Storage.BeforeTransfer = [](clMemStorage* disk, void* context) {
        const auto* v = static_cast<Vanish*>(context);
        if (!disk->Log.empty() && !disk->Log.back().Write && disk->Log.back().First >= v->DataArea)
            disk->FailAllReads = true;
    };
    src.Disk->Storage.BeforeTransferContext = &vanish;
    EXPECT_EQ(RunDiskCloneJob(view), kMsgReadFailed);
    EXPECT_TRUE(view.WholeCopies.empty());
}

}  // namespace
