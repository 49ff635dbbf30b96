// NTFS clone of a source that keeps changing while it is cloned: the source disk reads a partition
// image made with mkntfs and filled through ntfs-3g, and the image's metadata (names, in-use flags,
// resident contents) is edited in place once the clone has taken its metadata snapshot. The target,
// mounted with ntfs-3g, must hold the tree as it was when the snapshot was taken; the same edit made
// before the snapshot must show on the target, so the comparison can tell the two apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "clone/clone_process.h"
#include "clone/drive_stream.h"
#include "clone/ntfs_clone.h"
#include "devices/device.h"
#include "tests/support/mem_storage.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/test_env.h"

namespace {

const char* kFillScript = R"PY(
import os, sys
root = sys.argv[1]
def w(path, data):
    with open(os.path.join(root, path), 'wb') as f: f.write(data)
os.makedirs(os.path.join(root, 'docs/inner'))
w('docs/alpha.txt', b'resident alpha body, small enough to stay in its record')
w('docs/report.txt', b'report contents ' * 3000)
w('docs/zeta.txt', b'zeta contents ' * 500)
w('docs/inner/deep.bin', bytes(range(256)) * 200)
os.makedirs(os.path.join(root, 'big'))
for i in range(400):
    w('big/entry_%04d.txt' % i, ('entry %d ' % i).encode() * (i % 50 + 1))
w('top.bin', os.urandom(300000))
)PY";

// One line per entry: kind, path, size, content hash, link count, record number. An entry that
// cannot be opened is listed as BROKEN.
const char* kListScript = R"PY(
import os, sys, hashlib
root = sys.argv[1]
out = []
for d, dirs, files in os.walk(root):
    if d == root:
        dirs[:] = [x for x in dirs if not x.startswith('$')]
        files = [x for x in files if not x.startswith('$')]
    for name in dirs + files:
        p = os.path.join(d, name); rel = os.path.relpath(p, root)
        try:
            st = os.lstat(p)
            if name in dirs:
                out.append('D %s ino=%d' % (rel, st.st_ino))
            else:
                h = hashlib.sha256(open(p, 'rb').read()).hexdigest()
                out.append('F %s size=%d sha=%s links=%d ino=%d' % (rel, st.st_size, h, st.st_nlink, st.st_ino))
        except OSError:
            out.append('BROKEN %s' % rel)
print('\n'.join(sorted(out)))
)PY";

// Edits the metadata records of an image in place: argv = image, mode, old, new.
//   name OLD NEW   replaces the UTF-16 name OLD by NEW (same length) in every FILE and INDX record
//   bytes OLD NEW  replaces the bytes OLD by NEW (same length) in every FILE record
//   unuse NAME     clears the in-use flag of the FILE record holding the UTF-16 name NAME
// Prints the number of records changed.
const char* kEditScript = R"PY(
import sys
img, mode = sys.argv[1], sys.argv[2]
data = bytearray(open(img, 'rb').read())
if mode == 'name':
    old, new = sys.argv[3].encode('utf-16-le'), sys.argv[4].encode('utf-16-le')
elif mode == 'bytes':
    old, new = sys.argv[3].encode(), sys.argv[4].encode()
else:
    old, new = sys.argv[3].encode('utf-16-le'), None
assert new is None or len(new) == len(old)
changed = 0
pos = 0
with open(img, 'r+b') as f:
    while pos + 512 <= len(data):
        magic = bytes(data[pos:pos + 4])
        if magic not in (b'FILE', b'INDX') or (mode != 'name' and magic != b'FILE'):
            pos += 512
            continue
        usa_off = int.from_bytes(data[pos + 4:pos + 6], 'little')
        usa_cnt = int.from_bytes(data[pos + 6:pos + 8], 'little')
        size = (usa_cnt - 1) * 512
        if usa_cnt < 2 or pos + size > len(data) or usa_off + 2 * usa_cnt > 512:
            pos += 512
            continue
        rec = bytearray(data[pos:pos + size])
        usn = rec[usa_off:usa_off + 2]
        fixed = True
        for i in range(1, usa_cnt):
            end = i * 512 - 2
            if rec[end:end + 2] != usn: fixed = False
            rec[end:end + 2] = rec[usa_off + 2 * i:usa_off + 2 * i + 2]
        # Only the part in use counts: a split index buffer keeps stale entries past it.
        if magic == b'FILE':
            used = int.from_bytes(rec[24:28], 'little')
        else:
            used = 0x18 + int.from_bytes(rec[0x1C:0x20], 'little')
        live = bytes(rec[:min(used, size)])
        if mode == 'unuse':
            # The record whose own file name attribute holds the name (not its directory's index).
            hit = False
            at = int.from_bytes(rec[20:22], 'little')
            while fixed and at + 24 <= len(live):
                kind = int.from_bytes(live[at:at + 4], 'little')
                length = int.from_bytes(live[at + 4:at + 8], 'little')
                if kind == 0xFFFFFFFF or length == 0: break
                if kind == 0x30 and live[at + 8] == 0:
                    value = at + int.from_bytes(live[at + 20:at + 22], 'little')
                    chars = live[value + 64]
                    hit = hit or live[value + 66:value + 66 + 2 * chars] == old
                at += length
        else:
            hit = fixed and old in live
        if hit:
            if new is None:
                rec[22] &= 0xFE
            else:
                rec[:len(live)] = live.replace(old, new)
            for i in range(1, usa_cnt):
                end = i * 512 - 2
                rec[usa_off + 2 * i:usa_off + 2 * i + 2] = rec[end:end + 2]
                rec[end:end + 2] = usn
            f.seek(pos); f.write(rec)
            changed += 1
        pos += size
print(changed)
)PY";

// A source disk reading a partition image file at sector `Start`; nothing before it but zeros.
// Reads go to the file each time, so an edit of the image shows at once. Every read first calls
// BeforeRead.
class clImageSourceDisk : public clStorage {
public:
    clImageSourceDisk(const std::string& path, uint64_t start, uint64_t sectors) : Start(start), Sectors(sectors) {
        File = std::fopen(path.c_str(), "rb");
    }
    ~clImageSourceDisk() override {
        if (File) std::fclose(File);
    }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSectorCount() override { return Start + Sectors + 8; }
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override {
        if (BeforeRead) BeforeRead();
        ++Reads;
        if (!File || first + count > GetSectorCount()) return false;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t s = first + i;
            uint8_t* sector = out + size_t(i) * 512;
            if (s < Start || s >= Start + Sectors) {
                std::fill(sector, sector + 512, uint8_t(0));
                continue;
            }
            if (std::fseek(File, long((s - Start) * 512), SEEK_SET) != 0 || std::fread(sector, 1, 512, File) != 512)
                return false;
        }
        return true;
    }
    bool WriteSectors(uint64_t, const void*, uint32_t) override {
        ++Writes;
        return false;
    }

    std::function<void()> BeforeRead;
    uint64_t Start, Sectors;
    uint64_t Reads = 0, Writes = 0;

private:
    FILE* File = nullptr;
};

enum class EditTime { AfterSnapshot, BeforeSnapshot };

struct SnapshotCloneCase {
    const char* Title;
    const char* Mode;
    const char* Old;
    const char* New;
};

// Metadata held only in the snapshot: a name in a directory's resident root (and in the file's
// record), a name in an index allocation buffer, a record's in-use flag, a small file's content.
const SnapshotCloneCase kCases[] = {
    {"rename in an index root", "name", "report.txt", "result.txt"},
    {"rename in an index buffer", "name", "entry_0150.txt", "entry_0150.txx"},
    {"record marked unused", "unuse", "zeta.txt", ""},
    {"resident content rewritten", "bytes", "resident alpha body", "RESIDENT ALPHA BODY"},
};

// The case title as a test and file name.
std::string CaseName(const SnapshotCloneCase& c) {
    std::string name;
    for (const char* p = c.Title; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class NtfsSnapshotClone : public ::testing::TestWithParam<SnapshotCloneCase> {
protected:
    static constexpr uint64_t kStart = 2048;
    static constexpr uint64_t kSectors = 24ull * 2048;

    static void SetUpTestSuite() {
        Work = NtfsWorkFolder("ntfs_snapshot_clone");
        Usable = NtfsToolsUsable(Work);
        if (!Usable) return;
        std::ofstream(Work + "/fill.py") << kFillScript;
        std::ofstream(Work + "/list.py") << kListScript;
        std::ofstream(Work + "/edit.py") << kEditScript;
        Original = Work + "/original.img";
        std::string mnt = Work + "/fill.mnt";
        std::string cmd = "rm -f '" + Original + "' && truncate -s " + std::to_string(kSectors * 512) + " '" +
                          Original + "' && mkntfs -F -q -Q -c 4096 '" + Original + "' >/dev/null 2>&1 && mkdir -p '" +
                          mnt + "' && ntfs-3g '" + Original + "' '" + mnt + "' && python3 '" + Work + "/fill.py' '" +
                          mnt + "'; rc=$?; umount '" + mnt + "' 2>/dev/null; rmdir '" + mnt + "'; exit $rc";
        Filled = NtfsShell(cmd) == 0;
        if (Filled) OriginalListing = List(Original);
    }

    static void TearDownTestSuite() {
        if (Usable) NtfsShell("rm -f '" + Original + "'");
    }

    void SetUp() override {
        if (!Usable) GTEST_SKIP() << "mkntfs, ntfs-3g or a FUSE mount is not available";
        ASSERT_TRUE(Filled);
        ASSERT_NE(OriginalListing.find("F big/entry_0150.txt"), std::string::npos) << OriginalListing;
    }

    static std::string List(const std::string& image) {
        std::string mnt = image + ".mnt";
        NtfsShell("mkdir -p '" + mnt + "'");
        if (NtfsShell("ntfs-3g -o ro '" + image + "' '" + mnt + "' 2>/dev/null") != 0) return "mount failed";
        std::string listing = NtfsShellOutput("python3 '" + Work + "/list.py' '" + mnt + "'");
        NtfsShell("umount '" + mnt + "' && rmdir '" + mnt + "'");
        return listing;
    }

    static std::string Edit(const std::string& image, const SnapshotCloneCase& c) {
        return NtfsShellOutput("python3 '" + Work + "/edit.py' '" + image + "' " + c.Mode + " '" + c.Old + "' '" +
                               c.New + "' 2>&1");
    }

    // Drops the entries the listing could not open: what a reader of the volume sees.
    static std::string Readable(const std::string& listing) {
        std::string out;
        size_t at = 0;
        while (at < listing.size()) {
            size_t end = listing.find('\n', at);
            if (end == std::string::npos) end = listing.size();
            std::string line = listing.substr(at, end - at);
            if (line.compare(0, 7, "BROKEN ") != 0) out += line + "\n";
            at = end + 1;
        }
        return out;
    }

    // The lines only one of two listings holds, marked - (only in want) and + (only in got).
    static std::string Difference(const std::string& got, const std::string& want) {
        auto lines = [](const std::string& text) {
            std::vector<std::string> out;
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                out.push_back(text.substr(at, end - at));
                at = end + 1;
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        std::vector<std::string> g = lines(got), w = lines(want), onlyWant, onlyGot;
        std::set_difference(w.begin(), w.end(), g.begin(), g.end(), std::back_inserter(onlyWant));
        std::set_difference(g.begin(), g.end(), w.begin(), w.end(), std::back_inserter(onlyGot));
        std::string text;
        for (const std::string& line : onlyWant) text += "- " + line + "\n";
        for (const std::string& line : onlyGot) text += "+ " + line + "\n";
        return text;
    }

    struct Outcome {
        int Result = -1;
        bool Edited = false;           // the edit ran
        bool SnapshotWhenEdited = false;
        std::string EditOutput;
        uint64_t SourceWrites = 0;
        bool WritesInside = false;
    };

    // Clones image onto targetImage, editing image at `when`.
    static Outcome Clone(const std::string& image, const std::string& targetImage, const SnapshotCloneCase& c,
                         EditTime when) {
        Outcome outcome;
        clImageSourceDisk source(image, kStart, kSectors);
        clMemStorage target(kStart + kSectors + 8);

        auto* process = new clReplikonProcess();
        auto* reader = new clCloneDiskDriveRead();
        reader->SetSource(&source, kStart, kSectors);
        auto* writer = new clFixedDiskDriveWrite();
        writer->SetTarget(&target, kStart, kSectors);
        process->Source = reader;
        process->Target = writer;
        clStep step;
        process->Step = &step;
        auto edit = [&]() {
            outcome.Edited = true;
            outcome.SnapshotWhenEdited = process->SnapshotActive;
            outcome.EditOutput = Edit(image, c);
        };
        if (reader->Open() && reader->FsKind == fsNtfs) {
            clNtfsDriveFoldersClone clone;
            clone.Process = process;
            outcome.Result = clone.Prepare();
            if (outcome.Result == crOk) {
                if (when == EditTime::BeforeSnapshot) {
                    edit();
                } else {
                    // The first read once the snapshot is in place changes the source under the clone.
                    source.BeforeRead = [&]() {
                        if (!outcome.Edited && process->SnapshotActive) edit();
                    };
                }
                outcome.Result = clone.Execute();
                source.BeforeRead = nullptr;
            }
        }
        outcome.SourceWrites = source.Writes;
        outcome.WritesInside = target.WritesInside({{kStart, kSectors}});
        process->DestroyProcess();
        std::ofstream out(targetImage, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(target.Data.data() + kStart * 512), std::streamsize(kSectors * 512));
        return outcome;
    }

    static std::string Work, Original, OriginalListing;
    static bool Usable, Filled;
};

std::string NtfsSnapshotClone::Work, NtfsSnapshotClone::Original, NtfsSnapshotClone::OriginalListing;
bool NtfsSnapshotClone::Usable = false, NtfsSnapshotClone::Filled = false;

TEST_P(NtfsSnapshotClone, KVEX_HOST_TOOLS_TEST(TargetHoldsTheTreeOfTheSnapshot)) {
    const SnapshotCloneCase& c = GetParam();
    std::string base = Work + "/" + CaseName(c);
    for (EditTime when : {EditTime::AfterSnapshot, EditTime::BeforeSnapshot}) {
        bool after = when == EditTime::AfterSnapshot;
        SCOPED_TRACE(after ? "edited after the snapshot" : "edited before the snapshot");
        std::string source = base + (after ? "_after" : "_before") + ".img";
        std::string target = source + ".target";
        ASSERT_EQ(NtfsShell("cp '" + Original + "' '" + source + "'"), 0);

        Outcome outcome = Clone(source, target, c, when);
        ASSERT_TRUE(outcome.Edited);
        EXPECT_EQ(outcome.SnapshotWhenEdited, after);
        // The edit found the records it changes: both names, or the one record.
        EXPECT_EQ(outcome.EditOutput, std::string(c.Mode) == "name" ? "2\n" : "1\n");
        ASSERT_EQ(outcome.Result, crOk);
        EXPECT_EQ(outcome.SourceWrites, 0u);
        EXPECT_TRUE(outcome.WritesInside);

        // What the source holds now differs from what it held when the clone started.
        std::string changed = Readable(List(source));
        ASSERT_NE(changed, OriginalListing);

        std::string fix = NtfsShellOutput("ntfsfix -n '" + target + "' 2>&1");
        EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
        EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
        std::string cloned = List(target);
        EXPECT_EQ(cloned.find("BROKEN"), std::string::npos) << cloned;
        const std::string& want = after ? OriginalListing : changed;
        EXPECT_TRUE(cloned == want) << Difference(cloned, want);
        if (!HasFailure()) NtfsShell("rm -f '" + source + "' '" + target + "'");
    }
}

INSTANTIATE_TEST_SUITE_P(Edits, NtfsSnapshotClone, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SnapshotCloneCase>& info) { return CaseName(info.param); });

}  // namespace
