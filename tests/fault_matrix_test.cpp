// The whole-disk clone under failing hardware, over the simulated machine: a source disk with a
// FAT16, an NTFS and a sector-copied logical partition (made with sfdisk, mkfs.fat/mtools and
// mkntfs/ntfs-3g) is cloned with one fault or cancel per case. Every case checks the message,
// the source's bytes (hash), the write audit (nothing outside the target's table and partitions),
// the target's table for that ending, and that a second clone afterwards succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "clone/clone_disk.h"
#include "clone/clone_report.h"
#include "clone/disk_clone.h"
#include "clone/fs_kind.h"
#include "clone/partition_layout.h"
#include "devices/dock.h"
#include "tests/dock_fixture.h"
#include "tests/support/clone_view.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_env.h"

namespace {

constexpr uint64_t kFatStart = 2048, kFatSectors = 24576;
constexpr uint64_t kNtfsStart = 26624, kNtfsSectors = 8192;
constexpr uint64_t kExtendedStart = 34816;
constexpr uint64_t kRawStart = 36864, kRawSectors = 4096;
constexpr uint64_t kTargetSectors = 98304;  // 48 MiB

uint64_t Fnv(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

bool WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The four entries of a table sector: type, start, count.
struct TableEntry {
    uint8_t type;
    uint32_t start, count;
    bool operator==(const TableEntry& o) const { return type == o.type && start == o.start && count == o.count; }
};
std::vector<TableEntry> TableAt(const std::vector<uint8_t>& disk, uint64_t sector) {
    std::vector<TableEntry> t;
    if (disk.size() < (sector + 1) * 512) return t;
    const uint8_t* s = disk.data() + sector * 512;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + 446 + 16 * i;
        t.push_back({e[4], LoadLe32(e + 8), LoadLe32(e + 12)});
    }
    return t;
}

// The dock as the clone's host: copies inside the dock between its two bays.
struct DockHost : clCloneHost {
    clJm352ReplikonDevice* Dock = nullptr;
    int Copies = 0;
    bool CanCopyInDock(clStorage* source, clStorage* target) override {
        return Dock && Dock->CanCopyInDock(dynamic_cast<clDisk*>(source), dynamic_cast<clDisk*>(target));
    }
    bool CopyInDock(clStorage* source, clStorage* target, uint64_t s, uint64_t t, uint64_t count, clStep* step) override {
        ++Copies;
        return Dock && Dock->CopyInDock(dynamic_cast<clDisk*>(source), dynamic_cast<clDisk*>(target), s, t, count, step);
    }
};

// The clone's own disks over the machine's two disks.
struct NtCloneDisks {
    NtCloneDisks(clNtDisk* source, clNtDisk* target) : Source(source), Target(target) {}
    clNtCloneDisk Source, Target;
};

// The disk rows of the page: partition and free blocks of each disk's table (slack left out).
struct View : NtCloneDisks, TestCloneView {
    View(clNtDisk* source, clNtDisk* target)
        : NtCloneDisks(source, target), TestCloneView(NtCloneDisks::Source, NtCloneDisks::Target) {}
};

enum class Bay { Dock, Separate };        // target in bay B of the dock, or on a USB box of its own
enum class Act { None, CancelFirst, Cancel, CancelBetween, VanishSource, VanishTarget };
enum class TableEnd { Restored, Cleared };

struct Where {
    uint64_t FatTable = 0, FatSectors = 0, FatData = 0, Mft = 0, IndexBuffer = 0, NtfsData = 0, NtfsFileRecord = 0;
    uint64_t NtfsInnerRecord = 0;  // the record behind the first entry of an inner index node
    uint64_t ObjIdBuffer = 0;      // a buffer of the object-id index
};

// An index buffer of the object-id index: its first entry has a 16-byte key and 56 bytes of data.
bool IsObjIdBuffer(const uint8_t* b) {
    const uint8_t* e = b + 24 + LoadLe32(b + 24);
    return LoadLe32(b + 24) < 400 && LoadLe16(e) == 32 && LoadLe16(e + 2) == 56 && LoadLe16(e + 10) == 16;
}

struct FaultCase {
    const char* name;
    Bay bay;
    bool dockHost;
    std::function<void(sim::Machine&, const Where&)> fault;
    Act act;
    size_t partition;  // target block the act happens in
    int message;
    TableEnd table;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultMatrixTest : public docktest::DockMachine, public ::testing::WithParamInterface<FaultCase> {
protected:
    static void SetUpTestSuite() {
        const char* given = std::getenv("KVEX_FAULT_SOURCE");
        if (given && *given) {
            pristine_ = given;
            return;
        }
#ifndef _WIN32
        const char* src = std::getenv("KVEX_SOURCE_DIR");
        std::string script = std::string(src && *src ? src : ".") + "/tests/e2e/fault_matrix_wine.sh";
        std::string path = simtest::WorkDir() + "/fault_matrix_source.img";
        std::string log = path + ".log";
        int rc = std::system(("bash '" + script + "' --make-image '" + path + "' >'" + log + "' 2>&1").c_str());
        if (rc == 0) {
            pristine_ = path;
        } else {
            // Exit 77 of the script: a tool is missing (a skip); anything else is a failure.
            missingTool_ = WIFEXITED(rc) && WEXITSTATUS(rc) == 77;
            const std::vector<uint8_t> text = ReadFileBytes(log);
            imageError_ = "the source image script failed (status " + std::to_string(rc) + "): " +
                          std::string(text.begin(), text.end());
        }
#endif
    }

    void SetUp() override {
        if (pristine_.empty() && missingTool_) GTEST_SKIP() << imageError_;
        if (pristine_.empty()) FAIL() << (imageError_.empty() ? std::string("no source image") : imageError_);
        const std::vector<uint8_t> image = ReadFileBytes(pristine_);
        ASSERT_EQ(image.size(), size_t(81920) * 512);
        std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (auto& c : tag)
            if (c == '/') c = '_';
        src_ = simtest::WorkDir() + "/fault_" + tag + "_src.img";
        tgt_ = simtest::WorkDir() + "/fault_" + tag + "_tgt.img";
        ASSERT_TRUE(WriteWhole(src_, image));
        ASSERT_TRUE(WriteWhole(tgt_, std::vector<uint8_t>(size_t(kTargetSectors) * 512, 0)));
        images_.push_back(src_);
        images_.push_back(tgt_);
        sourceTables_ = {TableAt(image, 0), TableAt(image, kExtendedStart)};
        Locate(image);
    }

    // Sectors of the structures the faults hit, from the source's boot sectors.
    void Locate(const std::vector<uint8_t>& image) {
        const uint8_t* fat = image.data() + kFatStart * 512;
        const uint32_t reserved = LoadLe16(fat + 14), fatSectors = LoadLe16(fat + 22);
        const uint32_t rootSectors = (LoadLe16(fat + 17) * 32 + 511) / 512;
        where_.FatTable = kFatStart + reserved + 1;
        where_.FatSectors = fatSectors;
        // The large file is the first data written after two folders: 2000 sectors into the data area.
        where_.FatData = kFatStart + reserved + 2ull * fatSectors + rootSectors + 2000;
        const uint8_t* ntfs = image.data() + kNtfsStart * 512;
        const uint64_t clusterSectors = ntfs[13];
        where_.Mft = kNtfsStart + LoadLe64(ntfs + 48) * clusterSectors;
        for (uint64_t s = kNtfsStart; s < kNtfsStart + kNtfsSectors; ++s) {
            const uint8_t* b = image.data() + s * 512;
            if (std::memcmp(b, "INDX", 4)) continue;
            uint64_t& place = IsObjIdBuffer(b) ? where_.ObjIdBuffer : where_.IndexBuffer;
            if (!place) place = s;
        }
        // The NTFS file data.bin holds the first megabyte of the FAT's large file, whose data
        // follow the two folders' clusters.
        const uint64_t clusterSectors16 = fat[13];
        const uint8_t* large = image.data() + (where_.FatData - 2000 + 2 * clusterSectors16) * 512;
        for (uint64_t s = kNtfsStart; s < kNtfsStart + kNtfsSectors; ++s)
            if (!std::memcmp(image.data() + s * 512, large, 512)) {
                where_.NtfsData = s + 300;
                break;
            }
        // The record of one of the folder's many files (its name in UTF-16 after the record header).
        const char* name = "file with a long name 7.txt";
        std::vector<uint8_t> wide;
        for (const char* c = name; *c; ++c) wide.insert(wide.end(), {uint8_t(*c), 0});
        for (uint64_t s = where_.Mft; s + 2 <= kNtfsStart + kNtfsSectors && !where_.NtfsFileRecord; s += 2) {
            const uint8_t* r = image.data() + s * 512;
            if (std::memcmp(r, "FILE", 4)) continue;
            if (std::search(r, r + 1024, wide.begin(), wide.end()) != r + 1024) where_.NtfsFileRecord = s;
        }
        // The first entry of an inner node lies in the buffer's first sector, before any fixup.
        uint64_t innerRecord = 0;
        for (uint64_t s = kNtfsStart; s < kNtfsStart + kNtfsSectors && !innerRecord; ++s) {
            const uint8_t* b = image.data() + s * 512;
            if (std::memcmp(b, "INDX", 4) == 0 && !IsObjIdBuffer(b) && (b[24 + 12] & 1)) innerRecord = LoadLe32(b + 24 + LoadLe32(b + 24));
        }
        for (uint64_t s = where_.Mft; innerRecord && s + 2 <= kNtfsStart + kNtfsSectors && !where_.NtfsInnerRecord; s += 2) {
            const uint8_t* r = image.data() + s * 512;
            if (!std::memcmp(r, "FILE", 4) && LoadLe32(r + 44) == innerRecord) where_.NtfsInnerRecord = s;
        }
    }

    std::string MachineText(Bay bay) {
        std::string text = Header() + DockLine("dock", "hc0:1") + "disk src on=dock bay=A image=\"" + src_ +
                           "\" product=src removable=no\n";
        if (bay == Bay::Dock) {
            text += "disk tgt on=dock bay=B image=\"" + tgt_ + "\" product=tgt removable=no\n";
        } else {
            text += "usb box on=hc0:2 vendor=0BC2 product=2320 manufacturer=\"Box Maker\" product-name=\"USB Box\" serial=BOX1\n"
                    "disk tgt on=box image=\"" + tgt_ + "\" product=tgt removable=no\n";
        }
        return text;
    }

    clNtDisk* NtDisk(const char* id) { return static_cast<clNtDisk*>(Disk(id)); }

    // Target writes allowed: the boot track with the main table, the extended table and the
    // partitions.
    bool TargetWritesInside() {
        return machine_->WritesWithin("tgt", {{0, 63},
                                              {kFatStart, kFatSectors},
                                              {kNtfsStart, kNtfsSectors},
                                              {kExtendedStart, 1},
                                              {kRawStart, kRawSectors}});
    }

    // Each partition's first sector is the last of its sectors written: until then the partition
    // holds no file-system signature, so an interrupted clone leaves nothing that looks finished.
    void ExpectFirstSectorsWrittenLast() {
        const std::vector<sim::SimWrite> writes = machine_->WritesTo("tgt");
        const std::pair<uint64_t, uint64_t> parts[] = {
            {kFatStart, kFatSectors}, {kNtfsStart, kNtfsSectors}, {kRawStart, kRawSectors}};
        for (const auto& p : parts) {
            size_t lastAny = 0, lastFirst = 0;
            bool any = false, first = false;
            for (size_t i = 0; i < writes.size(); ++i) {
                const sim::SimWrite& w = writes[i];
                if (w.first + w.count <= p.first || w.first >= p.first + p.second) continue;
                any = true;
                lastAny = i;
                if (w.first <= p.first) {
                    first = true;
                    lastFirst = i;
                }
            }
            ASSERT_TRUE(any && first) << "partition at " << p.first << " written";
            EXPECT_EQ(lastFirst, lastAny) << "partition at " << p.first << ": a write after its first sector";
            EXPECT_EQ(writes[lastFirst].count, 1u) << "partition at " << p.first << ": the first sector on its own";
        }
    }

    // Every partition of the target is either a volume its checker accepts or no volume at all:
    // nothing that a system would mount as a finished file system. `recognised` counts the first.
    void ExpectNoHalfVolume(const std::string& tag, int* recognised) {
        struct Part { uint64_t start, count; const char* check; };
        // The sector-copied partition holds no file system the checkers know; it is looked at
        // by the caller.
        const Part parts[] = {{kFatStart, kFatSectors, "fsck.fat -n"}, {kNtfsStart, kNtfsSectors, "ntfsfix -n"}};
        const std::vector<uint8_t> image = ReadFileBytes(tgt_);
        for (const Part& p : parts) {
            const std::string out = simtest::WorkDir() + "/fault_" + tag + "_part.img";
            ASSERT_TRUE(WriteWhole(out, std::vector<uint8_t>(image.begin() + p.start * 512,
                                                             image.begin() + (p.start + p.count) * 512)));
            const std::string q = "'" + out + "'";
            const bool known = std::system(("blkid -p -o value -s TYPE " + q + " | grep -q .").c_str()) == 0;
            const bool accepted = std::system((std::string(p.check) + " " + q + " >/dev/null 2>&1").c_str()) == 0;
            if (known) {
                ++*recognised;
                EXPECT_TRUE(accepted) << "partition at " << p.start << " looks finished but " << p.check << " refuses it";
            } else {
                EXPECT_FALSE(accepted) << "partition at " << p.start << ": not recognised, yet " << p.check
                                       << " accepts it";
            }
            std::remove(out.c_str());
        }
    }

    void ExpectTable(TableEnd end) {
        const std::vector<uint8_t> target = ReadFileBytes(tgt_);
        if (end == TableEnd::Restored) {
            EXPECT_EQ(TableAt(target, 0), sourceTables_[0]) << "main table";
            EXPECT_EQ(TableAt(target, kExtendedStart), sourceTables_[1]) << "extended table";
            EXPECT_EQ(target[510], 0x55);
            EXPECT_EQ(target[511], 0xAA);
        } else {
            for (const TableEntry& e : TableAt(target, 0)) EXPECT_EQ(e.type, 0) << "the table stays cleared";
        }
    }

    std::string src_, tgt_;
    Where where_;
    std::vector<std::vector<TableEntry>> sourceTables_;
    static std::string pristine_;
    static std::string imageError_;
    static bool missingTool_;
};

std::string FaultMatrixTest::pristine_;
std::string FaultMatrixTest::imageError_;
bool FaultMatrixTest::missingTool_ = false;

TEST_P(FaultMatrixTest, KVEX_HOST_TOOLS_TEST(EndsCleanlyAndTheNextCloneWorks)) {
    const FaultCase& c = GetParam();
    Load(MachineText(c.bay));
    clNtDisk* source = NtDisk("src");
    clNtDisk* target = NtDisk("tgt");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);

    DockHost host;
    std::unique_ptr<clCustomReplikonDevice> dock;
    if (c.dockHost) {
        dock.reset(CreateDockForDisk(source));
        host.Dock = dynamic_cast<clJm352ReplikonDevice*>(dock.get());
        ASSERT_NE(host.Dock, nullptr);
        ASSERT_TRUE(host.Dock->AddDisk(target, 0));
        ASSERT_TRUE(host.Dock->PairReady);
    }
    const uint64_t sourceHash = Fnv(ReadFileBytes(src_));
    machine_->ClearAudit();

    View view(source, target);
    ASSERT_EQ(view.Sources.size(), 4u) << "FAT, NTFS, logical and free space";
    ASSERT_EQ(view.Sources[0]->Kind, fsFat16);
    ASSERT_EQ(view.Sources[1]->Kind, fsNtfs);
    ASSERT_EQ(view.Sources[2]->Kind, fsExFat) << "copied sector by sector";
    if (c.dockHost) view.Host = &host;
    if (c.fault) c.fault(*machine_, where_);

    bool fired = false;
    int failedTransfers = 0;
    proxy_.afterWrite = [&](uint64_t, uint32_t, bool ok) { failedTransfers += ok ? 0 : 1; };
    if (c.act == Act::CancelFirst) view.Cancelled = true;
    {
        proxy_.afterRead = [&](uint64_t, uint32_t, bool ok) {
            failedTransfers += ok ? 0 : 1;
            if (c.act == Act::None || c.act == Act::CancelFirst) return;
            if (fired || view.ReadDone(c.partition) == 0) return;
            fired = true;
            switch (c.act) {
                case Act::Cancel:
                    view.Root.Stop();
                    view.Cancelled = true;
                    break;
                case Act::CancelBetween: view.Cancelled = true; break;
                case Act::VanishSource: machine_->FaultVanishAfter("src", 1); break;
                case Act::VanishTarget: machine_->FaultVanishAfter("tgt", 1); break;
                default: break;
            }
        };
    }

    if (c.fault)
        ASSERT_TRUE(where_.NtfsData && where_.NtfsFileRecord && where_.IndexBuffer && where_.NtfsInnerRecord &&
                    where_.ObjIdBuffer)
            << "fault places found";
    EXPECT_EQ(RunDiskCloneJob(view), c.message);
    proxy_.afterRead = nullptr;
    proxy_.afterWrite = nullptr;
    if (c.act != Act::None && c.act != Act::CancelFirst) EXPECT_TRUE(fired) << "the act took place";
    if (c.fault && !c.dockHost) EXPECT_GT(failedTransfers, 0) << "the fault was met";
    if (c.dockHost) EXPECT_GT(host.Copies, 0) << "the dock was asked to copy";
    EXPECT_TRUE(machine_->NeverWritten("src")) << "the source is never written";
    EXPECT_TRUE(TargetWritesInside()) << "no write outside the target's table and partitions";
    EXPECT_EQ(Fnv(ReadFileBytes(src_)), sourceHash) << "source bytes unchanged";
    ExpectTable(c.table);
    if (c.table == TableEnd::Restored) {
#ifndef _WIN32
        // The host's checkers judge the partitions in the native run of these cases; a Windows
        // program under Wine cannot start them reliably.
        int recognised = 0;
        ExpectNoHalfVolume(c.name, &recognised);
        if (c.message == kMsgCloneComplete || c.message == kMsgCloneCompleteBadSectors)
            EXPECT_EQ(recognised, 2) << "a finished clone holds both volumes";
        // The partition the cancel caught, and every one after it, holds no volume.
        if (c.act == Act::Cancel) EXPECT_EQ(recognised, int(std::min<size_t>(c.partition, 2))) << "finished partitions";
#endif
        // The sector copy caught part-way keeps no boot area and no last sector.
        if (c.act == Act::Cancel && c.partition == 2) {
            for (uint64_t s : {kRawStart, kRawStart + 15, kRawStart + kRawSectors - 1})
                EXPECT_EQ(ImageSector("tgt", s), std::vector<uint8_t>(512, 0)) << s;
        }
    }
    if (c.message == kMsgCloneComplete || c.message == kMsgCloneCompleteBadSectors) ExpectFirstSectorsWrittenLast();
    if (c.act == Act::CancelBetween) {
        // The second partition is not copied: at most its first sector is cleared, so that it
        // does not look formatted.
        for (const sim::SimWrite& w : machine_->WritesTo("tgt"))
            EXPECT_FALSE(w.first > kNtfsStart && w.first < kNtfsStart + kNtfsSectors)
                << "nothing of the second partition: " << w.first << "+" << w.count;
        EXPECT_EQ(ImageSector("tgt", kNtfsStart), std::vector<uint8_t>(512, 0));
    }
    for (auto& b : view.Targets) {
        EXPECT_EQ(b->Clone, nullptr);
        EXPECT_EQ(b->Step, nullptr);
    }

    // The next clone, with the hardware healthy again, completes.
    dock.reset();
    machine_->ClearFaults();
    for (const char* id : {"dock", "box"}) machine_->Plug(id);
    machine_->FlushNotifications();
    Refresh();
    clNtDisk* source2 = NtDisk("src");
    clNtDisk* target2 = NtDisk("tgt");
    ASSERT_NE(source2, nullptr);
    ASSERT_NE(target2, nullptr);
    machine_->ClearAudit();
    View again(source2, target2);
    EXPECT_EQ(RunDiskCloneJob(again), kMsgCloneComplete);
    EXPECT_TRUE(machine_->NeverWritten("src"));
    EXPECT_TRUE(TargetWritesInside());
    EXPECT_EQ(Fnv(ReadFileBytes(src_)), sourceHash);
    ExpectTable(TableEnd::Restored);
}

using M = sim::Machine;
using W = Where;

const FaultCase kCases[] = {
    {"NoFault", Bay::Dock, false, nullptr, Act::None, 0, kMsgCloneComplete, TableEnd::Restored},
    {"UnreadableFatData", Bay::Dock, false, [](M& m, const W& w) { m.FaultUnreadable("src", w.FatData, 4); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    // The sector is read from the second FAT / the MFT mirror; the disk is still reported.
    {"UnreadableFatTable", Bay::Dock, false, [](M& m, const W& w) { m.FaultUnreadable("src", w.FatTable, 1); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"UnreadableMft", Bay::Dock, false, [](M& m, const W& w) { m.FaultUnreadable("src", w.Mft, 2); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"UnreadableBothFats", Bay::Dock, false,
     [](M& m, const W& w) {
         m.FaultUnreadable("src", w.FatTable, 1);
         m.FaultUnreadable("src", w.FatTable + w.FatSectors, 1);
     },
     Act::None, 0, kMsgReadFailed, TableEnd::Restored},
    {"UnreadableFileRecord", Bay::Dock, false,
     [](M& m, const W& w) { m.FaultUnreadable("src", w.NtfsFileRecord, 2); }, Act::None, 0,
     kMsgCloneCompleteBadSectors, TableEnd::Restored},
    // An index buffer has no second copy: the directory's index is built anew from the records.
    {"UnreadableIndexBuffer", Bay::Dock, false, [](M& m, const W& w) { m.FaultUnreadable("src", w.IndexBuffer, 1); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    // A record behind an inner-node entry: the entry's predecessor takes its place.
    {"UnreadableInnerNodeRecord", Bay::Dock, false,
     [](M& m, const W& w) { m.FaultUnreadable("src", w.NtfsInnerRecord, 2); }, Act::None, 0,
     kMsgCloneCompleteBadSectors, TableEnd::Restored},
    // The object-id index is made again from the records' object ids.
    {"UnreadableObjIdBuffer", Bay::Dock, false, [](M& m, const W& w) { m.FaultUnreadable("src", w.ObjIdBuffer, 1); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"UnreadableSectorCopy", Bay::Dock, false, [](M& m, const W&) { m.FaultUnreadable("src", kRawStart + 100, 3); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"LargeTransfersRefused", Bay::Dock, false,
     [](M& m, const W&) {
         m.FaultTransferLimit("src", 65536);
         m.FaultTransferLimit("tgt", 65536);
     },
     Act::None, 0, kMsgCloneComplete, TableEnd::Restored},
    {"TargetWriteFailsOnce", Bay::Dock, false, [](M& m, const W&) { m.FaultWriteFails("tgt", 1); }, Act::None, 0,
     kMsgCloneComplete, TableEnd::Restored},
    {"TargetWriteFailsAlways", Bay::Dock, false, [](M& m, const W&) { m.FaultWriteFails("tgt", -1); }, Act::None, 0,
     kMsgWriteFailed, TableEnd::Cleared},
    {"TargetVanishesInFat", Bay::Separate, false, nullptr, Act::VanishTarget, 0, kMsgWriteFailed, TableEnd::Cleared},
    {"SourceVanishesInNtfs", Bay::Separate, false, nullptr, Act::VanishSource, 1, kMsgReadFailed, TableEnd::Restored},
    {"CancelBeforeFirstPartition", Bay::Dock, false, nullptr, Act::CancelFirst, 0, kMsgTargetIncomplete, TableEnd::Restored},
    {"CancelInFat", Bay::Dock, false, nullptr, Act::Cancel, 0, kMsgTargetIncomplete, TableEnd::Restored},
    {"CancelInNtfs", Bay::Dock, false, nullptr, Act::Cancel, 1, kMsgTargetIncomplete, TableEnd::Restored},
    {"CancelInSectorCopy", Bay::Dock, false, nullptr, Act::Cancel, 2, kMsgTargetIncomplete, TableEnd::Restored},
    {"CancelBetweenPartitions", Bay::Dock, false, nullptr, Act::CancelBetween, 0, kMsgTargetIncomplete, TableEnd::Restored},
    {"DockCopy", Bay::Dock, true, nullptr, Act::None, 0, kMsgCloneComplete, TableEnd::Restored},
    // A range the dock fails is copied through the computer, and the dock copies the next one.
    {"DockCopyFailsOnce", Bay::Dock, true, [](M& m, const W&) { m.FaultBridgeCopy("dock", 1); }, Act::None, 0,
     kMsgCloneComplete, TableEnd::Restored},
    {"DockCopyFailsAlways", Bay::Dock, true, [](M& m, const W&) { m.FaultBridgeCopy("dock", -1); }, Act::None, 0,
     kMsgCloneComplete, TableEnd::Restored},
    // Unreadable source sectors under the dock's copy: the bridge command fails with a medium
    // error, the computer copies that range with zeros for the unreadable sectors.
    {"DockUnreadableFatData", Bay::Dock, true, [](M& m, const W& w) { m.FaultUnreadable("src", w.FatData, 4); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"DockUnreadableFatTable", Bay::Dock, true, [](M& m, const W& w) { m.FaultUnreadable("src", w.FatTable, 1); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"DockUnreadableNtfsData", Bay::Dock, true, [](M& m, const W& w) { m.FaultUnreadable("src", w.NtfsData, 4); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"DockUnreadableMft", Bay::Dock, true, [](M& m, const W& w) { m.FaultUnreadable("src", w.Mft, 2); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
    // A file whose record cannot be read is left out (its index entry dropped); a directory whose
    // index buffer cannot be read gets its index built anew from the records' file names.
    {"DockUnreadableFileRecord", Bay::Dock, true,
     [](M& m, const W& w) { m.FaultUnreadable("src", w.NtfsFileRecord, 2); }, Act::None, 0,
     kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"DockUnreadableIndexBuffer", Bay::Dock, true,
     [](M& m, const W& w) { m.FaultUnreadable("src", w.IndexBuffer, 1); }, Act::None, 0,
     kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"DockUnreadableInnerNodeRecord", Bay::Dock, true,
     [](M& m, const W& w) { m.FaultUnreadable("src", w.NtfsInnerRecord, 2); }, Act::None, 0,
     kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"DockUnreadableObjIdBuffer", Bay::Dock, true,
     [](M& m, const W& w) { m.FaultUnreadable("src", w.ObjIdBuffer, 1); }, Act::None, 0,
     kMsgCloneCompleteBadSectors, TableEnd::Restored},
    {"DockUnreadableSectorCopy", Bay::Dock, true, [](M& m, const W&) { m.FaultUnreadable("src", kRawStart + 100, 3); },
     Act::None, 0, kMsgCloneCompleteBadSectors, TableEnd::Restored},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- The clone's report of unreadable sectors ----

struct ReportCase {
    bool dockHost;
    std::function<std::pair<uint64_t, uint64_t>(const Where&)> place;  // first sector, count
    int ordinal;  // the partition, from 1 in disk order
    int what;
    const char* file;  // the file the fixture put there (kBadInFiles)
    int message = kMsgCloneCompleteBadSectors;
};

#ifndef _WIN32
std::string Run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string Backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The files whose clusters hold disk sectors [first, first + count) of the FAT partition, as
// mtools reads them.
std::vector<std::string> FatOwners(const std::string& image, uint64_t first, uint64_t count, bool folders = false) {
    const std::vector<uint8_t> disk = ReadFileBytes(image);
    const uint8_t* boot = disk.data() + kFatStart * 512;
    const uint64_t spc = boot[13];
    const uint64_t rootSectors = (LoadLe16(boot + 17) * 32ull + 511) / 512;
    const uint64_t data = kFatStart + LoadLe16(boot + 14) + uint64_t(boot[16]) * LoadLe16(boot + 22) + rootSectors;
    const std::string at = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";
    const std::string volume = "'" + image + "@@" + std::to_string(kFatStart * 512) + "'";
    std::vector<std::string> owners;
    for (const std::string& entry : Lines(Run(at + "mdir -/ -b -i " + volume + " ::"))) {
        if (entry.size() < 3 || entry.compare(0, 2, "::") || (entry.back() == '/' && !folders)) continue;
        const std::string shown = Run(at + "mshowfat -i " + volume + " '" + entry + "'");
        bool hit = false;
        for (size_t lt = shown.find('<'); lt != std::string::npos && !hit; lt = shown.find('<', lt + 1)) {
            const uint64_t a = std::strtoull(shown.c_str() + lt + 1, nullptr, 10);
            const size_t dash = shown.find_first_of("->", lt + 1);
            const uint64_t b = dash != std::string::npos && shown[dash] == '-'
                                   ? std::strtoull(shown.c_str() + dash + 1, nullptr, 10) : a;
            for (uint64_t s = first; s < first + count && !hit; ++s) {
                const uint64_t cluster = (s - data) / spc + 2;
                hit = s >= data && cluster >= a && cluster <= b;
            }
        }
        if (hit) owners.push_back(Backslashes(entry.substr(2)));
    }
    return owners;
}

// What ntfscluster names for those disk sectors of the NTFS partition ("/path/$DATA" lines).
std::vector<std::string> NtfsOwners(const std::string& image, uint64_t first, uint64_t count) {
    const std::vector<uint8_t> disk = ReadFileBytes(image);
    const std::string part = image + ".ntfs";
    WriteWhole(part, std::vector<uint8_t>(disk.begin() + kNtfsStart * 512,
                                          disk.begin() + (kNtfsStart + kNtfsSectors) * 512));
    std::vector<std::string> owners;
    const std::string range = std::to_string(first - kNtfsStart) + "-" + std::to_string(first - kNtfsStart + count - 1);
    for (const std::string& line : Lines(Run("ntfscluster -f -s " + range + " '" + part + "' 2>/dev/null"))) {
        if (line.compare(0, 6, "Inode ")) continue;
        // "/path/$DATA": the file's data; a folder's index or a system file is kept whole.
        std::string path = line.substr(line.find(' ', 6) + 1);
        const size_t stream = path.rfind("/$DATA");
        if (stream != std::string::npos && stream > 0 && path.compare(0, 2, "/$")) path.erase(stream);
        path = Backslashes(path);
        if (std::find(owners.begin(), owners.end(), path) == owners.end()) owners.push_back(path);
    }
    std::remove(part.c_str());
    return owners;
}
#endif

// Under Wine these run in the fault matrix script, which makes the source image.
class FaultReportTest : public FaultMatrixTest {
protected:
    void RunReportCase(const ReportCase& c) {
        Load(MachineText(Bay::Dock));
        clNtDisk* source = NtDisk("src");
        clNtDisk* target = NtDisk("tgt");
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        DockHost host;
        std::unique_ptr<clCustomReplikonDevice> dock;
        View view(source, target);
        if (c.dockHost) {
            dock.reset(CreateDockForDisk(source));
            host.Dock = dynamic_cast<clJm352ReplikonDevice*>(dock.get());
            ASSERT_NE(host.Dock, nullptr);
            ASSERT_TRUE(host.Dock->AddDisk(target, 0));
            view.Host = &host;
        }
        const std::pair<uint64_t, uint64_t> bad = c.place(where_);
        ASSERT_NE(bad.first, 0u) << "fault place found";
        machine_->FaultUnreadable("src", bad.first, bad.second);
        CloneReport report;
        view.Report = &report;
        EXPECT_EQ(RunDiskCloneJob(view), c.message);
        if (c.dockHost) EXPECT_GT(host.Copies, 0) << "the dock was asked to copy";
        ASSERT_EQ(report.Partitions.size(), 3u) << "FAT, NTFS and the sector copy";
        for (const ReportPartition& p : report.Partitions) {
            EXPECT_GT(p.ReadBytes, 0u);
            EXPECT_GT(p.WrittenBytes, 0u);
            EXPECT_GT(p.PlannedBytes, 0u);
            const bool whole = p.Ordinal == 3 || (p.Ordinal == c.ordinal && c.what == kBadNotInterpreted);
            EXPECT_EQ(p.SectorCopy, whole) << p.Ordinal;
            if (p.Ordinal != c.ordinal) EXPECT_TRUE(p.Unreadable.empty()) << "partition " << p.Ordinal;
        }
        const ReportPartition& hit = report.Partitions[size_t(c.ordinal - 1)];
        ASSERT_EQ(hit.Ordinal, c.ordinal);
        ASSERT_EQ(hit.Unreadable.size(), 1u) << "one range";
        const ReportBadRange& r = hit.Unreadable[0];
        EXPECT_EQ(r.First, bad.first);
        EXPECT_EQ(r.Count, bad.second);
        EXPECT_EQ(r.What, c.what);
        std::vector<std::string> files;
        for (const std::wstring& f : r.Files) files.push_back(WideToUtf8(f));
        if (c.what == kBadInFiles) {
            EXPECT_EQ(files, std::vector<std::string>{c.file});
        } else {
            EXPECT_TRUE(files.empty());
        }
#ifndef _WIN32
        // The host's readers of the source agree on what lay there.
        if (c.ordinal == 1) {
            const std::vector<std::string> owners = FatOwners(src_, bad.first, bad.second);
            if (c.what == kBadInFiles) {
                EXPECT_EQ(files, owners) << "mtools";
            } else {
                EXPECT_TRUE(owners.empty()) << "mtools names " << (owners.empty() ? "" : owners[0]);
            }
        } else if (c.ordinal == 2) {
            const std::vector<std::string> owners = NtfsOwners(src_, bad.first, bad.second);
            ASSERT_FALSE(owners.empty()) << "ntfscluster";
            if (c.what == kBadInFiles) {
                EXPECT_EQ(files, owners) << "ntfscluster";
            } else {
                for (const std::string& o : owners)
                    EXPECT_TRUE(o.compare(0, 2, "\\$") == 0 || o.find("$INDEX_ALLOCATION") != std::string::npos)
                        << "a system file or a folder's index: " << o;
            }
        }
#endif
        // The written report names the range and the file in the table's words.
        const std::string text = FormatCloneReport(report, [](int n) { return std::u16string(u"L") + char16_t(u'0' + n % 10); });
        const std::string line = "    " + std::to_string(bad.first) + ", " + std::to_string(bad.second) + ":";
        EXPECT_NE(text.find(line), std::string::npos) << text;
        if (c.what == kBadInFiles) EXPECT_NE(text.find("      " + std::string(c.file) + "\r\n"), std::string::npos) << text;
    }
};

const ReportCase kReportCases[] = {
    {false, [](const Where& w) { return std::make_pair(w.FatData, uint64_t(4)); }, 1, kBadInFiles, "\\Large file.bin"},
    {true, [](const Where& w) { return std::make_pair(w.FatData, uint64_t(4)); }, 1, kBadInFiles, "\\Large file.bin"},
    {false, [](const Where& w) { return std::make_pair(w.FatTable, uint64_t(1)); }, 1, kBadMetadata, nullptr},
    // The first cluster of the data area, the folder "Folder": the volume cannot be rebuilt and is
    // copied whole, which the report says of the range.
    {false, [](const Where& w) { return std::make_pair(w.FatData - 2000, uint64_t(2)); }, 1, kBadNotInterpreted,
     nullptr, kMsgCloneCompleteDamaged},
    {false, [](const Where& w) { return std::make_pair(w.NtfsData, uint64_t(4)); }, 2, kBadInFiles, "\\data.bin"},
    {true, [](const Where& w) { return std::make_pair(w.NtfsData, uint64_t(4)); }, 2, kBadInFiles, "\\data.bin"},
    {false, [](const Where& w) { return std::make_pair(w.IndexBuffer, uint64_t(1)); }, 2, kBadMetadata, nullptr},
    {false, [](const Where&) { return std::make_pair(kRawStart + 50, uint64_t(3)); }, 3, kBadNotInterpreted, nullptr},
};

// A FAT volume whose folder cannot be read is copied whole: its own table still tells the ranges
// in its structures and those in clusters no file or folder uses.
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(FatCopiedWhole)) {
    Load(MachineText(Bay::Dock));
    clNtDisk* source = NtDisk("src");
    clNtDisk* target = NtDisk("tgt");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    View view(source, target);
    const uint64_t folder = where_.FatData - 2000, freeSpace = kFatStart + kFatSectors - 64;
    machine_->FaultUnreadable("src", where_.FatTable, 1);
    machine_->FaultUnreadable("src", folder, 2);
    machine_->FaultUnreadable("src", freeSpace, 4);
    CloneReport report;
    view.Report = &report;
    EXPECT_EQ(RunDiskCloneJob(view), kMsgCloneCompleteDamaged);
    ASSERT_FALSE(report.Partitions.empty());
    const ReportPartition& p = report.Partitions[0];
    EXPECT_TRUE(p.SectorCopy);
    EXPECT_EQ(p.FsKind, fsFat16);
    ASSERT_EQ(p.Unreadable.size(), 3u);
    const std::pair<uint64_t, int> expected[] = {
        {where_.FatTable, kBadMetadata}, {folder, kBadNotInterpreted}, {freeSpace, kBadFreeSpace}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.Unreadable[i].First, expected[i].first) << i;
        EXPECT_EQ(p.Unreadable[i].What, expected[i].second) << i;
        EXPECT_TRUE(p.Unreadable[i].Files.empty()) << i;
    }
#ifndef _WIN32
    EXPECT_EQ(FatOwners(src_, folder, 2, true), std::vector<std::string>{"\\Folder\\"}) << "mtools: the folder's cluster";
    EXPECT_TRUE(FatOwners(src_, freeSpace, 4, true).empty()) << "mtools: no file or folder there";
#endif
}

TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(FatFileData)) { RunReportCase(kReportCases[0]); }
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(FatFileDataInTheDock)) { RunReportCase(kReportCases[1]); }
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(FatTable)) { RunReportCase(kReportCases[2]); }
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(FatFolder)) { RunReportCase(kReportCases[3]); }
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(NtfsFileData)) { RunReportCase(kReportCases[4]); }
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(NtfsFileDataInTheDock)) { RunReportCase(kReportCases[5]); }
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(NtfsIndexBuffer)) { RunReportCase(kReportCases[6]); }
TEST_F(FaultReportTest, KVEX_HOST_TOOLS_TEST(SectorCopy)) { RunReportCase(kReportCases[7]); }

}  // namespace
