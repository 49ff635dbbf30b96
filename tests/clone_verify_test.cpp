// The verify after a clone: a disk with a FAT16 volume (folders, a long name), an NTFS volume (a
// resident file, a named stream, a file of several pieces) and a partition copied sector by sector,
// made with the real tools, cloned on memory disks and read back. A byte changed on the target
// after the clone is named by its file or sector; unreadable source sectors are not differences;
// a cancel leaves the target as the clone left it.
#include "clone/clone_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clone/disk_clone.h"
#include "clone/fs_kind.h"
#include "tests/support/mem_clone_disk.h"
#include "tests/support/test_env.h"

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

namespace {

// Runs a command line through the shell and answers its exit code, or -1 if it could not be
// started or was ended by a signal. The output is read to its end before pclose, so the command
// cannot block on a full pipe.
int Sh(const std::string& command, std::string* out = nullptr) {
    std::FILE* p = popen(("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (out) *out = text;
    // The low seven bits of a wait status hold the signal and the next byte the exit code: 0x0100
    // gives 1, while 0x0009, a killed command, gives -1.
    return (status >= 0 && (status & 0x7F) == 0) ? (status >> 8) & 0xFF : -1;
}

bool HaveTools() {
    static int have = -1;
    // -1 means not asked yet; the shell is started once and the answer kept for later tests.
    if (have < 0)
        have = Sh("command -v mkfs.fat && command -v mcopy && command -v mmd && command -v mkntfs && "
                  "command -v ntfscp && command -v sfdisk && command -v dd && command -v truncate") == 0;
    return have == 1;
}

// Random bytes of a seed; streams of different seeds share no run of bytes.
std::vector<uint8_t> Content(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // The output depends on nothing but seed and size, so FindContent can make a file's bytes
    // again instead of keeping them. The seed goes into the upper half of the state, which puts
    // the starting points of different seeds far apart.
    uint64_t state = uint64_t(seed) << 32;
    for (size_t i = 0; i < size; i += 8) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last step may be short: for 4099 bytes it starts at 4096 and copies 3.
        std::memcpy(out.data() + i, &z, std::min<size_t>(8, size - i));
    }
    return out;
}

struct FileSpec {
    const char* Name;  // as the test names it
    size_t Size;
    uint32_t Seed;
};
// FAT16, partition 1.
const FileSpec kFatFiles[] = {{"DOCS/REPORT.TXT", 70000, 1}, {"DOCS/SUB/DEEP.BIN", 5000, 2},
                              {"A long file name.dat", 200000, 3}};
// NTFS, partition 2 (photo.bin also carries the stream "extra").
const FileSpec kNtfsFiles[] = {{"photo.bin", 300000, 4}, {"notes.txt", 120, 5}, {"big.dat", 1600000, 6}};
// The colon form is the path the verify reports. SourceImage writes these bytes to a plain file
// named extra and copies them into photo.bin as a stream.
const FileSpec kNtfsStream = {"photo.bin:extra", 20000, 7};

// The partitions lie back to back: 2048 + 32768 = 34816 and 34816 + 32768 = 67584. The last one
// ends at 75776, which leaves 2048 free sectors on the disk. A changed size moves all starts after
// it.
constexpr uint64_t kFatStart = 2048, kNtfsStart = 34816, kRawStart = 67584;
constexpr uint64_t kPartSectors = 32768, kRawSectors = 8192;
constexpr uint64_t kDiskSectors = 77824;

// The source disk image, made once.
const std::string& SourceImage() {
    static std::string image;
    if (!image.empty()) return image;
    std::string dir = TestPath("KVEX_WORK");
    if (dir.empty()) dir = "/tmp";
    dir = JoinPath(dir, "clone_verify");
    Sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "/tree/DOCS/SUB'");
    auto write = [&](const std::string& path, const FileSpec& f) {
        const std::vector<uint8_t> bytes = Content(f.Size, f.Seed);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    for (const FileSpec& f : kFatFiles) write(dir + "/tree/" + f.Name, f);
    for (const FileSpec& f : kNtfsFiles) write(dir + "/" + f.Name, f);
    write(dir + "/extra", kNtfsStream);
    const std::string disk = dir + "/source.img", fat = dir + "/fat.img", ntfs = dir + "/ntfs.img";
    std::string out;
    // set -e ends the script at the first failing tool, so its exit code shows the failure. Each
    // file system is made in an image of its own and then put at its partition's start;
    // conv=notrunc keeps dd from cutting source.img off behind the written part. The third
    // partition gets random bytes, hence no file system to interpret.
    const std::string script =
        "set -e; cd '" + dir + "'; truncate -s " + std::to_string(kDiskSectors * 512) + " source.img; " +
        "printf 'label: dos\\nlabel-id: 0x5eed0035\\n" + std::to_string(kFatStart) + "," + std::to_string(kPartSectors) +
        ",6\\n" + std::to_string(kNtfsStart) + "," + std::to_string(kPartSectors) + ",7\\n" + std::to_string(kRawStart) +
        "," + std::to_string(kRawSectors) + ",83\\n' | sfdisk -q source.img; " +
        "truncate -s " + std::to_string(kPartSectors * 512) + " fat.img ntfs.img; " +
        "mkfs.fat -F 16 -s 4 -n VERIFY fat.img >/dev/null; mmd -i fat.img ::DOCS ::DOCS/SUB; " +
        "mcopy -i fat.img tree/DOCS/REPORT.TXT ::DOCS/; mcopy -i fat.img tree/DOCS/SUB/DEEP.BIN ::DOCS/SUB/; " +
        "mcopy -i fat.img 'tree/A long file name.dat' ::; " +
        "mkntfs -q -F -f -s 512 -c 4096 -L VERIFY ntfs.img; " +
        "ntfscp -f ntfs.img photo.bin photo.bin; ntfscp -f ntfs.img notes.txt notes.txt; " +
        "ntfscp -f ntfs.img big.dat big.dat; ntfscp -f -N extra ntfs.img extra photo.bin; " +
        "dd if=fat.img of=source.img bs=512 seek=" + std::to_string(kFatStart) + " conv=notrunc status=none; " +
        "dd if=ntfs.img of=source.img bs=512 seek=" + std::to_string(kNtfsStart) + " conv=notrunc status=none; " +
        "head -c " + std::to_string(kRawSectors * 512) + " /dev/urandom > raw.bin; " +
        "dd if=raw.bin of=source.img bs=512 seek=" + std::to_string(kRawStart) + " conv=notrunc status=none";
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_EQ(Sh(script, &out), 0) << out;
    image = disk;
    return image;
}

struct SourceBlock : clCloneSourceBlock {
    Region R{};
    bool Bad = false;
    const Region& GetRegion() override { return R; }
    uint8_t GetFsKind() override { return 0; }
    bool GetBadSectors() override { return Bad; }
    void ClearBadSectors() override { Bad = false; }
    void MarkBadSectors() override { Bad = true; }
};

struct TargetBlock : clCloneTargetBlock {
    Region R{};
    const Region& GetRegion() override { return R; }
};

// Plays the program's window for the clone job. It keeps references to the two disks, which must
// outlive it. The source blocks are read in the constructor, the target blocks when the job calls
// RebuildTargetBlocks, so Targets is empty until then.
struct View : clDiskCloneView {
    View(clMemCloneDisk& s, clMemCloneDisk& t) : Source(s), Target(t) { Sources = Blocks<SourceBlock>(s); }

    // Reads the disk's partition table and makes one block for each region that is not slack. With
    // slack left out, partition n is the block at index n - 1, which TargetStart relies on.
    template <class B>
    std::vector<std::unique_ptr<B>> Blocks(clMemCloneDisk& disk) {
        std::vector<std::unique_ptr<B>> out;
        uint32_t count = 0;
        PartitionTableEntry* entries = disk.ReadPartitionEntries(&count);
        hw::GptDisk gpt;
        // A disk on which no GPT can be read is taken by its MBR entries, read above in either
        // case.
        RegionMap* map = ReadGptPartitions(&disk.Storage, &gpt) ? BuildGptRegionMap(gpt, disk.QuerySectorCount())
                                                               : BuildRegionMap(entries, count, disk.QuerySectorCount());
        for (uint32_t i = 0; map && i < map->Header.RegionCount; ++i) {
            if (map->Regions[i].RegionKind == kRegionSlack) continue;
            auto b = std::make_unique<B>();
            // The region is copied because the map is freed below.
            b->R = map->Regions[i];
            out.push_back(std::move(b));
        }
        FreeRegionMap(map);
        std::free(entries);
        return out;
    }
    clCloneDisk* GetSourceDisk() override { return &Source; }
    clCloneDisk* GetTargetDisk() override { return &Target; }
    int GetSourceBlockCount() override { return int(Sources.size()); }
    clCloneSourceBlock* GetSourceBlock(int i) override { return Sources[size_t(i)].get(); }
    int GetTargetBlockCount() override { return int(Targets.size()); }
    clCloneTargetBlock* GetTargetBlock(int i) override { return Targets[size_t(i)].get(); }
    void RebuildTargetBlocks() override { Targets = Blocks<TargetBlock>(Target); }
    clStep* GetRootStep() override { return &Root; }
    bool IsCancelled() override { return Cancelled; }
    // Called once the clone has ended, right before the verify reads the target.
    bool VerifyAfterClone() override {
        // Counted before the hook runs. Changes that tests make directly in Storage.Data are not
        // counted as writes, so an unchanged count later means that the verify wrote nothing. The
        // snapshot is taken after the hook and so includes the test's own change.
        WritesBeforeVerify = Target.Storage.WriteCount();
        if (AfterClone) AfterClone(*this);
        TargetAfterClone = Target.Storage.Data;
        return true;
    }
    clStepEvent GetVerifyProgressEvent() override {
        clStepEvent e;
        e.Object = this;
        // The event carries a plain function pointer, so the lambda cannot capture anything; the
        // view travels in Object.
        e.Code = [](void* o, clDriveCopyStep* step) {
            auto* v = static_cast<View*>(o);
            ++v->ProgressEvents;
            // Cancel once the compare has read something.
            if (v->CancelOnProgress && step->ReadDone > 0) {
                // Cancels in both ways the job can notice: the flag is what IsCancelled answers,
                // and Stop acts on the root step.
                v->Cancelled = true;
                v->Root.Stop();
            }
        };
        return e;
    }

    clMemCloneDisk& Source;
    clMemCloneDisk& Target;
    std::vector<std::unique_ptr<SourceBlock>> Sources;
    std::vector<std::unique_ptr<TargetBlock>> Targets;
    clStep Root;
    bool Cancelled = false;
    bool CancelOnProgress = false;
    int ProgressEvents = 0;
    size_t WritesBeforeVerify = 0;
    std::vector<uint8_t> TargetAfterClone;
    std::function<void(View&)> AfterClone;
};

// Byte offset of a file's first bytes on a disk (searched for: the contents are random).
int64_t FindContent(const clMemStorage& disk, const FileSpec& f, uint64_t fromSector) {
    // At most the first 64 bytes are searched for, and the answer counts bytes from the start of
    // the disk, not from `fromSector`; -1 means not found.
    const std::vector<uint8_t> bytes = Content(f.Size, f.Seed);
    const size_t probe = std::min<size_t>(64, bytes.size());
    auto begin = disk.Data.begin() + int64_t(fromSector * disk.SectorSize);
    auto it = std::search(begin, disk.Data.end(), bytes.begin(), bytes.begin() + int64_t(probe));
    return it == disk.Data.end() ? -1 : int64_t(it - disk.Data.begin());
}

// The parameter is the target's sector size in bytes; the source keeps 512. Members are public
// because the functions in kChanges use them from outside the class.
class CloneVerifyTest : public ::testing::TestWithParam<uint32_t> {
public:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "mkfs.fat, mtools, mkntfs, ntfscp or sfdisk not available";
        source = std::make_unique<clMemCloneDisk>(kDiskSectors, 512, 1);
        ASSERT_TRUE(source->Storage.LoadFile(SourceImage()));
        const uint32_t bps = GetParam();
        // Room for the source's bytes plus 2048 sectors: 79872 sectors of 512 bytes, or 9728 +
        // 2048 = 11776 of 4096.
        target = std::make_unique<clMemCloneDisk>(kDiskSectors * 512 / bps + 2048, bps, 2);
        target->Storage.Fill(0, target->Storage.SectorCount, 0xAB);
        sourceBefore = source->Storage.Data;
    }

    // Target byte of a file's data, `into` bytes into it.
    uint64_t TargetByteOf(const FileSpec& f, uint64_t into) {
        const int64_t at = FindContent(target->Storage, f, 0);
        EXPECT_GE(at, 0) << f.Name;
        // Correct only if the file lies in one run on the target up to `into`, since just its
        // first bytes are searched for.
        return uint64_t(at) + into;
    }

    // A mask other than zero changes the byte whatever it holds. The data is altered directly,
    // past the storage's write calls.
    void Flip(clMemStorage& disk, uint64_t byte) { disk.Data[size_t(byte)] ^= 0x5A; }

    // The target sector of a source partition's sector `sector` (partitions keep their places).
    uint64_t TargetStart(const View& view, int partition) {
        return view.Targets.at(size_t(partition - 1))->R.RegionStart;
    }

    std::unique_ptr<clMemCloneDisk> source, target;
    std::vector<uint8_t> sourceBefore;
};

TEST_P(CloneVerifyTest, KVEX_HOST_TOOLS_TEST(AMatchingCopyIsVerifiedWithoutAWrite)) {
    View view(*source, *target);
    EXPECT_EQ(RunDiskCloneJob(view), kMsgCloneVerified);
    EXPECT_EQ(view.Verify.Outcome, VerifyOutcome::Verified);
    // The files, the stream and the raw partition come to 6 389 424 bytes. Without the 120 of
    // notes.txt at least 6 389 304 must have been compared; it is a lower bound because the verify
    // may read more than file contents.
    uint64_t fileBytes = kNtfsStream.Size + kRawSectors * 512;
    for (const FileSpec& f : kFatFiles) fileBytes += f.Size;
    for (const FileSpec& f : kNtfsFiles) fileBytes += f.Size;
    // Every file's bytes and the whole sector copy were compared (the resident file is not a piece).
    EXPECT_GE(view.Verify.BytesCompared, fileBytes - kNtfsFiles[1].Size);
    EXPECT_GT(view.ProgressEvents, 0);
    EXPECT_EQ(target->Storage.WriteCount(), view.WritesBeforeVerify) << "the verify only reads";
    EXPECT_TRUE(target->Storage.Data == view.TargetAfterClone);
    EXPECT_TRUE(source->Storage.NeverWritten());
    EXPECT_TRUE(source->Storage.Data == sourceBefore);
}

// One change made between clone and verify, with the result it must lead to. Partition counts from
// 1, and 0 stands for the partition table. Path is null where the result names no file.
struct Change {
    const char* Name;
    int Message;
    int Partition;
    const wchar_t* Path;  // expected path (File)
    // Changes the target; answers the expected first differing sector (Sector) or 0.
    std::function<uint64_t(CloneVerifyTest&, View&)> Apply;
};

class CloneVerifyChangeTest : public CloneVerifyTest {};

const Change kChanges[] = {
    {"fat_file_data", kMsgVerifyFileDiffers, 1, L"\\DOCS\\REPORT.TXT",
     [](CloneVerifyTest& t, View&) { t.Flip(t.target->Storage, t.TargetByteOf(kFatFiles[0], 66000)); return 0ull; }},
    {"fat_long_name_file_data", kMsgVerifyFileDiffers, 1, L"\\A long file name.dat",
     [](CloneVerifyTest& t, View&) { t.Flip(t.target->Storage, t.TargetByteOf(kFatFiles[2], 199999)); return 0ull; }},
    {"fat_entry_name", kMsgVerifyFileDiffers, 1, L"\\DOCS\\SUB\\DEEP.BIN",
     [](CloneVerifyTest& t, View&) {
         // A FAT directory entry holds the short name as 11 bytes, padded with spaces and without
         // the dot; name + 11 leaves out the terminating zero. With K as its first letter the
         // entry reads KEEP.BIN, and the verify must name the file by its source path.
         const char name[] = "DEEP    BIN";
         auto& d = t.target->Storage.Data;
         auto it = std::search(d.begin(), d.end(), name, name + 11);
         EXPECT_NE(it, d.end());
         if (it != d.end()) *it = 'K';
         return 0ull;
     }},
    {"ntfs_file_data", kMsgVerifyFileDiffers, 2, L"\\photo.bin",
     [](CloneVerifyTest& t, View&) { t.Flip(t.target->Storage, t.TargetByteOf(kNtfsFiles[0], 123456)); return 0ull; }},
    {"ntfs_second_piece", kMsgVerifyFileDiffers, 2, L"\\big.dat",
     [](CloneVerifyTest& t, View&) { t.Flip(t.target->Storage, t.TargetByteOf(kNtfsFiles[2], 1500000)); return 0ull; }},
    {"ntfs_named_stream", kMsgVerifyFileDiffers, 2, L"\\photo.bin:extra",
     [](CloneVerifyTest& t, View&) { t.Flip(t.target->Storage, t.TargetByteOf(kNtfsStream, 10)); return 0ull; }},
    {"ntfs_resident_file", kMsgVerifyFileDiffers, 2, L"\\notes.txt",
     [](CloneVerifyTest& t, View&) { t.Flip(t.target->Storage, t.TargetByteOf(kNtfsFiles[1], 50)); return 0ull; }},
    {"sector_copy", kMsgVerifySectorDiffers, 3, nullptr,
     [](CloneVerifyTest& t, View& v) {
         const uint32_t bps = t.target->Storage.SectorSize;
         // Byte 7 of sector 100 within the partition. The verify is expected to answer 100 for
         // both sector sizes, so its sector number counts target sectors from the start of the
         // partition, not of the disk.
         t.Flip(t.target->Storage, (t.TargetStart(v, 3) + 100) * bps + 7);
         return 100ull;
     }},
    {"fat_boot_geometry", kMsgVerifyBootDiffers, 1, nullptr,
     [](CloneVerifyTest& t, View& v) {
         // Reserved sectors one more than planned.
         t.target->Storage.Data[size_t(t.TargetStart(v, 1) * t.target->Storage.SectorSize + 14)] += 1;
         return 0ull;
     }},
    {"table_entry", kMsgVerifyTableDiffers, 0, nullptr,
     [](CloneVerifyTest& t, View&) {
         // The MBR's table starts at byte 446 with 16 bytes an entry and the type at offset 4,
         // which gives byte 482; it held 0x83.
         t.target->Storage.Data[446 + 2 * 16 + 4] = 0x8E;  // the third entry's type
         return 0ull;
     }},
};

TEST_P(CloneVerifyChangeTest, KVEX_HOST_TOOLS_TEST(AChangedTargetIsNamed)) {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.Name);
        // Makes fresh disks for every row, so that no change is left over from the row before.
        SetUp();
        View view(*source, *target);
        uint64_t sector = 0;
        view.AfterClone = [&](View& v) { sector = c.Apply(*this, v); };
        EXPECT_EQ(RunDiskCloneJob(view), c.Message);
        EXPECT_EQ(view.Verify.Outcome, VerifyOutcome::Differs);
        EXPECT_EQ(view.Verify.Partition, c.Partition);
        // Rows without a path give a null pointer, which must not reach the comparison.
        if (c.Path) {
            EXPECT_EQ(view.Verify.Path, c.Path);
        }
        if (c.Message == kMsgVerifySectorDiffers) {
            EXPECT_EQ(view.Verify.Sector, sector);
        }
        EXPECT_EQ(target->Storage.WriteCount(), view.WritesBeforeVerify);
        EXPECT_TRUE(source->Storage.NeverWritten());
    }
}

// A sector that could not be read during the clone holds zeros on the target; read again (a disk
// that answers on a retry) it differs, and still it is no difference. The rest of the file is.
TEST_P(CloneVerifyTest, KVEX_HOST_TOOLS_TEST(UnreadableSourceSectorsAreNotDifferences)) {
    const int64_t at = FindContent(source->Storage, kFatFiles[0], kFatStart);
    ASSERT_GE(at, 0);
    // The file's sector 20, counted from 0, out of its 137. SetUp loads the same image again, so
    // the number stays valid for every round below.
    const uint64_t bad = uint64_t(at) / 512 + 20;
    for (bool changeElsewhere : {false, true}) {
        SCOPED_TRACE(changeElsewhere ? "a byte changed beside it" : "nothing else changed");
        SetUp();
        source->Storage.BadSectors = {bad};
        View view(*source, *target);
        view.AfterClone = [&](View&) {
            // From here the source gives its real data for the sector while the target holds
            // zeros. The verify must therefore go by what the clone noted as unreadable, not by a
            // new read error.
            source->Storage.BadSectors.clear();
            // Changes file sector 22, two behind the unreadable one. On a target with 4096-byte
            // sectors both lie in the same target sector (file bytes 8192 to 12287), so leaving
            // out that whole sector would miss this change.
            if (changeElsewhere) Flip(target->Storage, TargetByteOf(kFatFiles[0], 22 * 512 + 3));
        };
        const int message = RunDiskCloneJob(view);
        EXPECT_TRUE(view.BadSectorsFound);
        if (!changeElsewhere) {
            EXPECT_EQ(message, kMsgCloneCompleteBadSectors);
            EXPECT_EQ(view.Verify.Outcome, VerifyOutcome::Verified);
        } else {
            EXPECT_EQ(message, kMsgVerifyFileDiffers);
            EXPECT_EQ(view.Verify.Path, L"\\DOCS\\REPORT.TXT");
        }
    }
    // Unreadable still during the verify: the same.
    SetUp();
    source->Storage.BadSectors = {bad};
    View view(*source, *target);
    EXPECT_EQ(RunDiskCloneJob(view), kMsgCloneCompleteBadSectors);
    EXPECT_EQ(view.Verify.Outcome, VerifyOutcome::Verified);
}

TEST_P(CloneVerifyTest, KVEX_HOST_TOOLS_TEST(CancelLeavesTheCloneUnverified)) {
    View view(*source, *target);
    view.CancelOnProgress = true;
    // A difference the verify would find if it ran on.
    view.AfterClone = [&](View&) { Flip(target->Storage, TargetByteOf(kNtfsFiles[2], 1500000)); };
    // The planted difference lies late in big.dat; the cancel must win over it and give neither a
    // verified nor a differing result.
    EXPECT_EQ(RunDiskCloneJob(view), kMsgVerifyCancelled);
    EXPECT_EQ(view.Verify.Outcome, VerifyOutcome::Cancelled);
    EXPECT_EQ(target->Storage.WriteCount(), view.WritesBeforeVerify);
    EXPECT_TRUE(target->Storage.Data == view.TargetAfterClone) << "the clone stays as it is";
}

INSTANTIATE_TEST_SUITE_P(TargetSectors, CloneVerifyTest, ::testing::Values(512u, 4096u));
INSTANTIATE_TEST_SUITE_P(TargetSectors, CloneVerifyChangeTest, ::testing::Values(512u, 4096u));

// A GPT disk: the table read back is the planned one (a new disk identifier, the source's entries);
// an entry renamed on the target after the clone is a table difference.
TEST(CloneVerifyGptTest, TheTableIsComparedWithThePlannedOne) {
    for (bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "an entry renamed" : "as cloned");
        const uint64_t s = 2048;
        clMemCloneDisk source(20 * s, 512, 1), target(32 * s, 512, 2);
        auto id = [](uint32_t n) {
            hw::Guid g;
            g.Data1 = 0xC0000000u + n;
            g.Data3 = 0x4000;
            g.Data4[0] = 0x80;
            return g;
        };
        // The partitions take sectors 2048 to 10239 and 14336 to 30719, with a gap between them.
        // The second also has an attribute, so more than places and names has to survive the
        // clone.
        ASSERT_TRUE(source.PartitionGpt({{s, 4 * s, hw::kGptTypeLinuxData, id(1), 0, u"first"},
                                         {7 * s, 8 * s, hw::kGptTypeLinuxData, id(3), 0x4, u"second"}},
                                        id(100)));
        source.Storage.FillPattern(s, 4 * s, 1);
        source.Storage.FillPattern(7 * s, 8 * s, 2);
        View view(source, target);
        view.AfterClone = [&](View& v) {
            if (!rename) return;
            hw::DriveLayoutEx layout;
            ASSERT_TRUE(v.Target.GetDriveLayoutEx(&layout));
            for (auto& p : layout.Partitions)
                if (p.Name == u"second") p.Name = u"renamed";
            // ASSERT returns from the lambda only; the job and the checks after it still run.
            ASSERT_TRUE(v.Target.SetDriveLayoutEx(layout));
        };
        const int message = RunDiskCloneJob(view);
        EXPECT_TRUE(view.PlannedIsGpt);
        if (rename) {
            EXPECT_EQ(message, kMsgVerifyTableDiffers);
            EXPECT_EQ(view.Verify.Kind, VerifyDifference::Table);
        } else {
            EXPECT_EQ(message, kMsgCloneVerified);
            // Both partitions hold a pattern and no file system, so every sector is compared: 4 *
            // 2048 + 8 * 2048 sectors, 12 582 912 bytes.
            EXPECT_EQ(view.Verify.BytesCompared, 12 * s * 512);
        }
    }
}

TEST(VerifyHashTest, EveryChangedByteChangesTheHash) {
    // 4099 is not a multiple of 8, so the loop also reaches bytes in an odd tail.
    std::vector<uint8_t> data = Content(4099, 9);
    const uint64_t h = VerifyHash(data.data(), data.size());
    for (size_t i = 0; i < data.size(); i += 1) {
        data[i] ^= 1;
        ASSERT_NE(VerifyHash(data.data(), data.size()), h) << i;
        // Puts the byte back, so that each round differs from the hashed data in a single bit.
        data[i] ^= 1;
    }
    // Data shorter by one byte must give another hash too.
    EXPECT_NE(VerifyHash(data.data(), data.size() - 1), h);
}

}  // namespace
