// FAT folder clones of volumes made and checked with the real FAT tools (mkfs.fat, mtools,
// fsck.fat): the tree read back from the target equals the source's minus the excluded entries.
#include "clone/fat_clone.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clone/engine_hooks.h"
#include "clone/volume_use.h"
#include "devices/device.h"
#include "tests/support/image_disk.h"
#include "tests/support/test_env.h"

#ifdef _WIN32
// The Windows C runtime spells these two with a leading underscore, so the macros let Sh use the
// POSIX names on both platforms. The command strings themselves stay in POSIX shell syntax.
#define popen _popen
#define pclose _pclose
#endif

namespace {

struct CmdResult {
    // An exit status from 0 to 255, or -1 when the shell could not be started or ended by a
    // signal. The output holds standard output and standard error mixed.
    int code = -1;
    std::string out;
};

// Runs a command through the shell and collects its output. The two variables are put in front and
// the redirect behind, so in a compound command the variables reach the first simple command and
// the redirect applies to the last one. An mtools call that needs the variables therefore has to
// come first.
CmdResult Sh(const std::string& command) {
    CmdResult r;
    std::string full = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command + " 2>&1";
    std::FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    // The low seven bits of a wait status hold a signal number and the next byte holds the exit
    // code. Exit code 1 arrives as 256: 256 & 0x7F is 0 and 256 >> 8 is 1. A command killed by
    // signal 9 arrives as 9 and gives -1, as does a failing pclose.
    r.code = (status >= 0 && (status & 0x7F) == 0) ? (status >> 8) & 0xFF : -1;
    return r;
}

bool HaveFatTools() {
    // The answer is kept for the whole process, with -1 for "not asked yet", so the shell probe
    // runs once however many tests ask.
    static int have = -1;
    if (have < 0)
        have = Sh("command -v mkfs.fat && command -v fsck.fat && command -v mcopy && command -v mdel && "
                  "command -v mlabel && command -v sha256sum && command -v dd && command -v truncate")
                           .code == 0;
    return have == 1;
}

// Returns a fresh, empty directory. Whatever an earlier run left under the same name is deleted,
// so two tests using one name at the same time would destroy each other's files. The path is put
// in single quotes here and in later commands, so it must not contain one.
std::string WorkDir(const std::string& name) {
    std::string base = TestPath("KVEX_WORK");
    if (base.empty()) base = "/tmp";
    std::string dir = JoinPath(base, "fat_clone_" + name);
    Sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

// Fills a file with bytes that depend on the seed and position alone, so a run can be repeated and
// files with different seeds can be told apart by hash. A cluster copied to the wrong place then
// changes the manifest. The parent directory must exist, since opening the stream does not create
// it.
void WriteFile(const std::string& path, size_t size, unsigned seed) {
    std::ofstream f(path, std::ios::binary);
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345;
        // The low bits of a generator that works modulo 2^32 repeat after very few steps, so the
        // byte is taken from bits 16 to 23.
        data[i] = static_cast<char>(x >> 16);
    }
    f.write(data.data(), static_cast<std::streamsize>(size));
}

// Returns at most the wanted number of bytes: fewer when the file ends first, and none when it
// cannot be opened. Callers that index into the result rely on the range being inside the image.
std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    size_t n = std::fread(out.data(), 1, bytes, f);
    std::fclose(f);
    out.resize(n);
    return out;
}

// Overwrites bytes in place. The mode "r+b" neither creates nor truncates the file, so the rest of
// the image stays as it was. The assertion returns from this helper alone; the caller carries on
// with a failure recorded.
void PatchBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A partition on a disk image file.
struct Partition {
    // Start and length count 512-byte units whatever sector size the disk or the volume uses,
    // because Spec and ExtractPartition turn them into bytes with that factor.
    std::string image;
    uint64_t start = 0;    // sectors
    uint64_t sectors = 0;
    // The mtools form for a volume inside an image is the file name, "@@" and a byte offset: start
    // 2048 gives 1048576. The quotes are for the shell, so the result goes into a command as it
    // is.
    std::string Spec() const { return "'" + image + "@@" + std::to_string(start * 512) + "'"; }
};

// Geometry read back from a boot sector, independent of the engine's loaders.
struct Geometry {
    // The counts are in the volume's own sectors, and dataSector is relative to the start of the
    // partition. rootCluster is 0 on FAT12 and FAT16, where the root is a fixed area and not a
    // cluster chain.
    uint32_t bps, spc, reserved, fats, rootEntries, fatSectors, rootCluster, dataSector, width;
    uint64_t totalSectors;
};

// Decodes the boot sector by byte offset. With 1 reserved sector, 2 FATs of 32 sectors, 512 root
// entries and 512-byte sectors, the data area starts at 1 + 64 + (16384 + 511) / 512 = 97. The
// root area is rounded up to whole sectors.
Geometry ReadGeometry(const Partition& p) {
    auto b = ReadBytes(p.image, p.start * 512, 512);
    Geometry g{};
    g.bps = LoadLe16(&b[11]);
    g.spc = b[13];
    g.reserved = LoadLe16(&b[14]);
    g.fats = b[16];
    g.rootEntries = LoadLe16(&b[17]);
    // FAT32 leaves the 16-bit FAT size at 0 and uses the 32-bit field at offset 36. The total
    // sector count on the next line follows the same pattern, on any FAT type too large for 16
    // bits.
    g.fatSectors = LoadLe16(&b[22]) ? LoadLe16(&b[22]) : LoadLe32(&b[36]);
    g.totalSectors = LoadLe16(&b[19]) ? LoadLe16(&b[19]) : LoadLe32(&b[32]);
    g.rootCluster = g.rootEntries ? 0 : LoadLe32(&b[44]);
    g.dataSector = g.reserved + g.fats * g.fatSectors + (g.rootEntries * 32 + g.bps - 1) / g.bps;
    if (g.spc == 0 || g.bps == 0 || g.totalSectors <= g.dataSector) {
        // This records a failure without ending the test. The cluster size is set to 1 because
        // callers go on to divide by it.
        ADD_FAILURE() << "no FAT boot sector in " << p.image;
        g.spc = 1;
        return g;
    }
    uint64_t clusters = (g.totalSectors - g.dataSector) / g.spc;
    // FAT32 is recognised by its missing fixed root area, the other two by the cluster count. A 4
    // MiB volume with 4-sector clusters has under 2048 clusters and is FAT12; 8 MiB with 2-sector
    // clusters has about 8000 and is FAT16.
    g.width = g.rootEntries == 0 ? 32 : clusters < 4085 ? 12 : 16;
    return g;
}

// Reads entry n from a copy of the FAT held in memory. There is no bounds check, so n must lie
// inside the table that was read.
uint32_t FatEntryOf(const std::vector<uint8_t>& fat, uint32_t width, uint32_t n) {
    if (width == 12) {
        // Two FAT12 entries share three bytes. If bytes 3 to 5 are 03 40 00, entry 2 reads 0x4003
        // at byte 3 and keeps the low 12 bits, 0x003. Entry 3 reads 0x0040 at byte 4 and shifts it
        // right by four, giving 0x004.
        uint32_t v = LoadLe16(&fat[n * 3 / 2]);
        return (n & 1) ? v >> 4 : v & 0xFFF;
    }
    if (width == 16) return LoadLe16(&fat[n * 2]);
    // The top four bits of a FAT32 entry are reserved and not part of the cluster number, so they
    // are masked before any comparison.
    return LoadLe32(&fat[n * 4]) & 0x0FFFFFFF;
}

// The whole tree of a volume as mtools reads it: one line per directory (with its path) and per
// file (path, size, hash).
std::string Manifest(const Partition& p, const std::string& scratch) {
    // Each call empties and reuses the same scratch directory. The result is a string, so the
    // trees of source and target can be taken one after the other and then compared.
    std::string out = scratch + "/tree";
    Sh("rm -rf '" + out + "' && mkdir -p '" + out + "'");
    CmdResult c = Sh("mcopy -s -n -m -i " + p.Spec() + " '::*' '" + out + "/'");
    // The error text takes the place of the manifest, so a comparison with a real tree fails and
    // shows the reason.
    if (c.code != 0) return "mcopy failed: " + c.out;
    // Both lists are sorted, so the order of entries inside the FAT directories does not matter.
    // File names are passed on separated by NUL, which keeps spaces intact, and -r keeps sha256sum
    // from running when there are no files. IsExcludedLine depends on this exact line format.
    CmdResult m = Sh("cd '" + out + "' && find . -mindepth 1 -type d -printf 'D %p\\n' | sort; cd '" + out +
                     "' && find . -type f -printf '%p\\0' | sort -z | xargs -0 -r sha256sum | "
                     "while read h f; do printf 'F %s %s %s\\n' \"$f\" \"$(stat -c %s \"$f\")\" \"$h\"; done");
    return m.out;
}

std::string Label(const Partition& p) { return Sh("mlabel -s -i " + p.Spec() + " ::").out; }

// Cuts the partition out into a file of its own, which fsck.fat can read as a plain volume. The
// file name is returned so that the call can stand inside the command that uses it. An earlier
// extract of the same name is overwritten.
std::string ExtractPartition(const Partition& p, const std::string& file) {
    Sh("dd if='" + p.image + "' of='" + file + "' bs=512 skip=" + std::to_string(p.start) +
       " count=" + std::to_string(p.sectors) + " status=none");
    return file;
}

struct CloneRun {
    // A value of -1 means that the step was not reached, which tests use to tell a refusal in
    // Prepare from a failure in Execute.
    int prepare = -1;
    int execute = -1;
};

// Clones the source partition onto the target partition through a clone process of the engine.
// fatMemory (when not 0) is the most of the source FAT held in memory at a time.
CloneRun CloneFat(const Partition& src, const Partition& dst, bool waitForClean = false, uint64_t fatMemory = 0) {
    CloneRun r;
    // The disks are declared before the process, so they are destroyed after it. The reader and
    // the writer are given their addresses.
    clImageDisk sdisk(src.image), tdisk(dst.image);
    if (!sdisk.IsOpen() || !tdisk.IsOpen()) return r;
    sdisk.ReadOnly = true;  // the source is never written
    clReplikonProcess process;
    auto* reader = new clCloneDiskDriveRead();
    reader->SetSource(&sdisk, src.start, src.sectors);
    reader->DriveLetter = 'E';
    reader->WaitForCleanFat = waitForClean;
    auto* writer = new clFixedDiskDriveWrite();
    writer->SetTarget(&tdisk, dst.start, dst.sectors);
    process.Source = reader;
    process.Target = writer;
    clStep step;
    process.Step = &step;
    clCustomDriveClone* clone = process.CreateClone();
    // The cast also fails for a null clone, and deleting a null pointer does nothing, so one
    // branch covers both a missing clone and one of another class. After it the static_cast is
    // valid.
    if (!dynamic_cast<clCustomFatDriveFoldersClone*>(clone)) {
        ADD_FAILURE() << "no FAT clone for kind " << int(reader->FsKind);
        delete clone;
        return r;
    }
    auto* fat = static_cast<clCustomFatDriveFoldersClone*>(clone);
    // The limit has to be in place before Prepare, because the next check expects the paging
    // decision to have been made by the time Prepare returns.
    if (fatMemory) fat->SourceFatMemoryBytes = fatMemory;
    r.prepare = clone->Prepare();
    if (fatMemory) EXPECT_TRUE(fat->SourceFatPaged);
    // Execute runs only after a successful Prepare; otherwise its result stays -1.
    if (r.prepare == crOk) r.execute = clone->Execute();
    delete clone;
    EXPECT_EQ(sdisk.Writes, 0);
    if (r.execute == crOk) {
        // The boot sector goes last, on its own (the FAT32 backup and information sector before it).
        EXPECT_EQ(tdisk.LastWriteFirst, dst.start);
        EXPECT_EQ(tdisk.LastWriteCount, 1u);
    }
    return r;
}

// Which entries never reach a target.
bool IsExcludedLine(const std::string& line) {
    return line.find(" ./PAGEFILE.SYS ") != std::string::npos || line.rfind("D ./RECYCLER", 0) == 0 ||
           line.find(" ./RECYCLER/") != std::string::npos;
}

std::string WithoutExcluded(const std::string& manifest) {
    std::istringstream in(manifest);
    std::string line, out;
    // getline drops the line ends and the loop puts them back, so the result can be compared
    // directly with an unfiltered manifest.
    while (std::getline(in, line))
        if (!IsExcludedLine(line)) out += line + "\n";
    return out;
}

struct VolumeCase {
    const char* name;
    int fatType;
    uint32_t sizeMiB;
    int clusterSectors;
    uint32_t largerMiB;  // 0: equal target only
    uint64_t fatMemory = 0;  // not 0: the source FAT is read in pages, this much at a time
};

// Formats a source partition and fills it with the tree every case checks.
void MakeSourceVolume(const VolumeCase& c, const Partition& p, const std::string& dir) {
    ASSERT_EQ(Sh("truncate -s " + std::to_string((p.start + p.sectors) * 512) + " '" + p.image + "'").code, 0);
    CmdResult mk = Sh("mkfs.fat -F " + std::to_string(c.fatType) + " -s " + std::to_string(c.clusterSectors) +
                      " --offset=" + std::to_string(p.start) + " -n SRCVOLUME '" + p.image + "' " +
                      std::to_string(p.sectors / 2));
    ASSERT_EQ(mk.code, 0) << mk.out;
    // File sizes below are given in clusters, so each case meets the same boundary conditions
    // whatever its cluster size.
    uint32_t cluster = ReadGeometry(p).spc * 512;

    std::string t = dir + "/src";
    Sh("rm -rf '" + t + "' && mkdir -p '" + t + "'");
    // Filler files, every other one deleted afterwards, so the big file is fragmented.
    std::string fill = dir + "/fill";
    Sh("mkdir -p '" + fill + "'");
    for (int i = 0; i < 24; i++) WriteFile(fill + "/F" + std::to_string(i) + ".BIN", cluster * 3, 100 + i);
    // The star stands outside the quotes so that the shell expands it to the files.
    ASSERT_EQ(Sh("mcopy -i " + p.Spec() + " '" + fill + "'/* ::").code, 0);
    std::string dels;
    // Twelve of the 24 files go, which leaves twelve holes of three clusters, 36 in all. The big
    // file below needs 41 clusters (40 full ones and 123 bytes), more than the holes can hold.
    for (int i = 0; i < 24; i += 2) dels += " ::F" + std::to_string(i) + ".BIN";
    ASSERT_EQ(Sh("mdel -i " + p.Spec() + dels).code, 0);

    WriteFile(t + "/big fragmented file.dat", cluster * 40 + 123, 7);
    WriteFile(t + "/readme.txt", 300, 1);              // 8.3, lower-case flags
    WriteFile(t + "/MAKEFILE", 77, 2);
    // The characters lie outside ASCII, so the name survives only if the long-name entries are
    // copied correctly.
    WriteFile(t + "/Ünïcødé – 日本語 ñame.txt", 1000, 3);
    // An empty file owns no cluster at all. The next two files are exactly one cluster long and
    // one byte longer, where an error in rounding up the cluster count would show.
    WriteFile(t + "/empty.dat", 0, 4);
    WriteFile(t + "/one cluster.bin", cluster, 5);
    WriteFile(t + "/cluster plus one.bin", cluster + 1, 6);
    WriteFile(t + "/PAGEFILE.SYS", cluster * 5, 8);
    Sh("mkdir -p '" + t + "/RECYCLER/S-1-5-21/sub' '" + t + "/emptydir' '" + t + "/a/b/c/d/e/f' '" + t +
       "/Docs/Long directory name with spaces' '" + t + "/many'");
    WriteFile(t + "/RECYCLER/S-1-5-21/Dc1.txt", 5000, 9);
    WriteFile(t + "/RECYCLER/S-1-5-21/sub/x", 10, 10);
    WriteFile(t + "/a/b/c/d/e/f/deep file.txt", 4321, 11);
    WriteFile(t + "/a/b/note.TXT", 12, 12);
    WriteFile(t + "/Docs/Long directory name with spaces/Résumé.doc", cluster * 2 - 1, 13);
    // The sizes run from 0 to 2183 bytes. Each name has 17 or 18 characters and takes two
    // long-name entries and a short one, so 60 files need 180 entries of 32 bytes, 5760 bytes. The
    // directory therefore spans several clusters even at 4 KiB each, which the looping-directory
    // test needs.
    for (int i = 0; i < 60; i++) WriteFile(t + "/many/file number " + std::to_string(i) + ".txt", i * 37, 20 + i);
    CmdResult cp = Sh("mcopy -s -i " + p.Spec() + " '" + t + "'/* ::");
    ASSERT_EQ(cp.code, 0) << cp.out;
    // Deleted files with long names leave deleted long-name entries behind.
    ASSERT_EQ(Sh("mdel -i " + p.Spec() + " '::many/file number 3.txt' '::many/file number 17.txt'").code, 0);
    // The source has to pass the checker before it is cloned or damaged; otherwise an error found
    // in the target could have come from the source.
    ASSERT_EQ(Sh("fsck.fat -n " + ExtractPartition(p, dir + "/srcpart.img")).code, 0);
}

// The target volume's structure: consecutive clusters from 2, nothing else used, ".." of the
// first-level directories 0, and the FAT32 boot fields.
void CheckTargetStructure(const Partition& dst) {
    Geometry g = ReadGeometry(dst);
    auto fat = ReadBytes(dst.image, (dst.start + g.reserved) * 512, size_t(g.fatSectors) * 512);
    auto fat2 = ReadBytes(dst.image, (dst.start + g.reserved + g.fatSectors) * 512, size_t(g.fatSectors) * 512);
    EXPECT_EQ(fat, fat2) << "the two FATs differ";
    uint32_t clusters = static_cast<uint32_t>((g.totalSectors - g.dataSector) / g.spc);
    // Every value from here up marks the end of a chain, so chain ends are tested with a range and
    // not with one value.
    uint32_t eocMin = g.width == 12 ? 0xFF8 : g.width == 16 ? 0xFFF8 : 0x0FFFFFF8;
    uint32_t last = 1;
    for (uint32_t n = 2; n < clusters + 2; n++) {
        uint32_t v = FatEntryOf(fat, g.width, n);
        if (v == 0) break;
        // When files are laid out one after the other, an entry either names the very next cluster
        // or ends its chain. A three-cluster file at 5 reads 5 -> 6, 6 -> 7, 7 -> end. A jump
        // anywhere else means a fragmented or crossed chain.
        EXPECT_TRUE(v == n + 1 || v >= eocMin) << "cluster " << n << " -> " << v;
        last = n;
    }
    // Past the first free cluster every entry has to be 0. The loop stops at the first offender,
    // so an uncleared FAT gives one message and not thousands.
    for (uint32_t n = last + 1; n < clusters + 2; n++) {
        if (FatEntryOf(fat, g.width, n) != 0) {
            ADD_FAILURE() << "cluster " << n << " used after the first free one (" << last + 1 << ")";
            break;
        }
    }
    EXPECT_GT(last, 2u);

    auto boot = ReadBytes(dst.image, dst.start * 512, 512);
    EXPECT_EQ(boot[16], 2);
    // The field must name the target's own start. The main test puts the target at sector 63 and
    // the source at 2048, so a boot sector copied unchanged fails here.
    EXPECT_EQ(LoadLe32(&boot[28]), dst.start) << "hidden sectors";
    if (g.width == 32) {
        // The information sector is expected at sector 1 and the backup boot sector at 6, and both
        // are read from those places below.
        EXPECT_EQ(LoadLe16(&boot[48]), 1u);
        EXPECT_EQ(LoadLe16(&boot[50]), 6u);
        EXPECT_EQ(g.rootCluster, 2u);
        // This byte carries the in-use flag on FAT32. FAT12 and FAT16 keep it at offset 37, which
        // the other branch checks.
        EXPECT_EQ(boot[65], 0);
        auto backup = ReadBytes(dst.image, (dst.start + 6) * 512, 512);
        EXPECT_EQ(boot, backup);
        auto info = ReadBytes(dst.image, (dst.start + 1) * 512, 512);
        EXPECT_EQ(LoadLe32(&info[0]), 0x41615252u);
        EXPECT_EQ(LoadLe32(&info[484]), 0x61417272u);
        // In the information sector, all ones as the free-cluster count means "not known", so a
        // reader has to count the free clusters itself.
        EXPECT_EQ(LoadLe32(&info[488]), 0xFFFFFFFFu);
    } else {
        EXPECT_EQ(boot[37], 0);
    }

    // Root directory entries and the ".." of every first-level directory.
    std::vector<uint8_t> root;
    uint64_t clusterBytes = uint64_t(g.spc) * 512;
    // Cluster numbers start at 2, so cluster 2 is the first one of the data area. The argument
    // must not be smaller than that.
    auto clusterAt = [&](uint32_t c) {
        return ReadBytes(dst.image, (dst.start + g.dataSector + uint64_t(c - 2) * g.spc) * 512, clusterBytes);
    };
    if (g.width == 32) {
        // The FAT32 root is an ordinary cluster chain and may have any length. On the other types
        // it is a fixed area right behind the two FATs.
        for (uint32_t c = g.rootCluster; c >= 2 && c < eocMin; c = FatEntryOf(fat, 32, c)) {
            auto part = clusterAt(c);
            root.insert(root.end(), part.begin(), part.end());
        }
    } else {
        root = ReadBytes(dst.image, (dst.start + g.reserved + 2 * g.fatSectors) * 512, g.rootEntries * 32);
    }
    int dirs = 0;
    for (size_t at = 0; at + 32 <= root.size(); at += 32) {
        const uint8_t* e = &root[at];
        // Skips unused entries, deleted ones (0xE5), long-name parts (attribute 0x0F) and whatever
        // lacks the directory bit 0x10, such as files and the volume label.
        if (e[0] == 0 || e[0] == 0xE5 || e[11] == 0x0F || !(e[11] & 0x10)) continue;
        uint32_t start = (LoadLe16(e + 20) << 16) | LoadLe16(e + 26);
        auto first = clusterAt(start);
        EXPECT_EQ(std::memcmp(&first[0], ".          ", 11), 0);
        // The "." entry must hold the directory's new cluster number. One left over from the
        // source would still name the old place.
        EXPECT_EQ((LoadLe16(&first[20]) << 16) | LoadLe16(&first[26]), start);
        EXPECT_EQ(std::memcmp(&first[32], "..         ", 11), 0);
        // The ".." entry is the second one, so its start cluster is at 32 + 20 and 32 + 26. FAT
        // writes 0 there when the parent is the root, even on FAT32, where the root has cluster
        // number 2.
        EXPECT_EQ((LoadLe16(&first[52]) << 16) | LoadLe16(&first[58]), 0u) << "'..' of a first-level directory";
        dirs++;
    }
    // The tree has five directories in its root: RECYCLER, emptydir, a, Docs and many. Four remain
    // after the exclusion.
    EXPECT_GE(dirs, 4);
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages in
// place of the raw bytes of the struct.
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class FatCloneVolumes : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(FatCloneVolumes, KVEX_HOST_TOOLS_TEST(TreeReadBackEqualsTheSourceMinusExcluded)) {
    if (!HaveFatTools()) GTEST_SKIP() << "mkfs.fat, fsck.fat or mtools not available";
    const VolumeCase& c = GetParam();
    std::string dir = WorkDir(c.name);
    Partition src{dir + "/source.img", 2048, uint64_t(c.sizeMiB) * 2048};
    MakeSourceVolume(c, src, dir);
    if (HasFatalFailure()) return;
    std::string srcHash = Sh("sha256sum < '" + src.image + "'").out;
    std::string srcManifest = Manifest(src, dir);
    // These checks prove that the source really holds the entries the test is about. Without them
    // a tree that lost them before cloning would still match.
    ASSERT_NE(srcManifest.find(" ./PAGEFILE.SYS "), std::string::npos) << srcManifest;
    ASSERT_NE(srcManifest.find("D ./RECYCLER"), std::string::npos);
    ASSERT_NE(srcManifest.find("Ünïcødé – 日本語 ñame.txt"), std::string::npos);
    ASSERT_NE(srcManifest.find("D ./emptydir"), std::string::npos);
    std::string expected = WithoutExcluded(srcManifest);

    // Equal, larger, and shrunk to exactly the smallest partition the layout plan gives the volume.
    std::vector<uint64_t> sizes = {uint64_t(c.sizeMiB) * 2048};
    if (c.largerMiB) sizes.push_back(uint64_t(c.largerMiB) * 2048);
    {
        // The minimum is measured through the same code a caller would use to shrink a volume. It
        // comes in bytes and is divided by 512 to become one more target size.
        clImageDisk disk(src.image);
        VolumeUse use;
        ASSERT_TRUE(MeasureVolume(&disk, src.start, src.sectors, use));
        EXPECT_EQ(disk.Writes, 0);
        const uint64_t minimum = GetMinimumVolumeBytes(use, 512) / 512;
        ASSERT_GT(minimum, 0u);
        EXPECT_LT(minimum, src.sectors) << "the volume has room to shrink";
        sizes.push_back(minimum);
    }
    for (uint64_t sectors : sizes) {
        SCOPED_TRACE(std::string(c.name) + " onto " + std::to_string(sectors) + " sectors");
        // The target disk is filled with a pattern that must survive outside the partition.
        Partition dst{dir + "/target" + std::to_string(sectors) + ".img", 63, sectors};
        uint64_t diskSectors = dst.start + dst.sectors + 64;
        // Octal 253 is 0xAB. The pattern also fills the target partition, so a FAT sector the
        // clone forgot to clear shows up as used clusters.
        Sh("rm -f '" + dst.image + "'; head -c " + std::to_string(diskSectors * 512) +
           " /dev/zero | tr '\\0' '\\253' > '" + dst.image + "'");
        CloneRun run = CloneFat(src, dst, false, c.fatMemory);
        ASSERT_EQ(run.prepare, crOk);
        ASSERT_EQ(run.execute, crOk);

        CmdResult fsck = Sh("fsck.fat -n '" + ExtractPartition(dst, dir + "/dstpart.img") + "'");
        EXPECT_EQ(fsck.code, 0) << fsck.out;
        EXPECT_EQ(fsck.out.find("differences"), std::string::npos) << fsck.out;
        EXPECT_EQ(Manifest(dst, dir), expected);
        EXPECT_EQ(Label(dst), Label(src));
        // Equal labels alone would not be enough, since two failing mlabel calls could print the
        // same text.
        EXPECT_NE(Label(dst).find("SRCVOLUME"), std::string::npos) << Label(dst);
        CheckTargetStructure(dst);
        // Nothing outside the target partition was touched.
        auto before = ReadBytes(dst.image, 0, size_t(dst.start) * 512);
        auto after = ReadBytes(dst.image, (dst.start + dst.sectors) * 512, 64 * 512);
        EXPECT_EQ(before, std::vector<uint8_t>(before.size(), 0xAB));
        EXPECT_EQ(after, std::vector<uint8_t>(after.size(), 0xAB));
    }
    EXPECT_EQ(Sh("sha256sum < '" + src.image + "'").out, srcHash) << "the source changed";
}

// Each case is cloned to a target of equal size and to the smallest one, and to a larger one
// unless that size is 0. The last argument turns the case name into the test name, so names have
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fat, FatCloneVolumes,
                         ::testing::Values(VolumeCase{"fat12", 12, 4, 4, 12}, VolumeCase{"fat16", 16, 40, 4, 200},
                                           VolumeCase{"fat32", 32, 80, 1, 240},
                                           VolumeCase{"fat32_4k", 32, 300, 8, 0},
                                           // The 640 KiB FAT read one 256 KiB page at a time.
                                           VolumeCase{"fat32_paged", 32, 80, 1, 240, 262144}),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.name; });


// ---------------------------------------------------------------- damaged sources and limits

// A directory of a volume: its bytes and, per 32-byte entry, the entry's offset in the image.
struct DirView {
    // The two vectors run in step: entry i occupies bytes i * 32 to i * 32 + 31, and offsets[i] is
    // where the same entry sits in the image. This lets a test find an entry in memory and patch
    // it on disk.
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets;
    // Index of the short entry with the 11-byte name; -1 when absent.
    int Find(const char* name11) const {
        for (size_t i = 0; i * 32 < bytes.size(); i++)
            if (std::memcmp(&bytes[i * 32], name11, 11) == 0) return int(i);
        return -1;
    }
    uint32_t StartOf(int i) const {
        const uint8_t* e = &bytes[size_t(i) * 32];
        return (LoadLe16(e + 20) << 16) | LoadLe16(e + 26);
    }
};

// cluster 0: the root directory.
DirView ReadDir(const Partition& p, uint32_t cluster) {
    Geometry g = ReadGeometry(p);
    DirView d;
    auto fat = ReadBytes(p.image, (p.start + g.reserved) * 512, size_t(g.fatSectors) * 512);
    uint64_t base = p.start * 512;
    // FAT12 and FAT16 keep the root outside the cluster area, so it is read in one piece and no
    // chain is followed.
    if (cluster == 0 && g.width != 32) {
        uint64_t at = base + uint64_t(g.reserved + g.fats * g.fatSectors) * 512;
        d.bytes = ReadBytes(p.image, at, g.rootEntries * 32);
        for (uint32_t i = 0; i < g.rootEntries; i++) d.offsets.push_back(at + i * 32);
        return d;
    }
    if (cluster == 0) cluster = g.rootCluster;
    uint32_t eoc = g.width == 12 ? 0xFF8 : g.width == 16 ? 0xFFF8 : 0x0FFFFFF8;
    // The guard ends the walk after 1000 clusters, so a chain that loops cannot hang the test.
    for (int guard = 0; cluster >= 2 && cluster < eoc && guard < 1000; guard++) {
        // With a data area at sector 97 and two sectors per cluster, cluster 5 starts at 97 + 3 *
        // 2 = sector 103 of the partition.
        uint64_t at = base + (g.dataSector + uint64_t(cluster - 2) * g.spc) * 512;
        auto part = ReadBytes(p.image, at, g.spc * 512);
        d.bytes.insert(d.bytes.end(), part.begin(), part.end());
        for (uint32_t i = 0; i < g.spc * 512 / 32; i++) d.offsets.push_back(at + i * 32);
        cluster = FatEntryOf(fat, g.width, cluster);
    }
    return d;
}

// Sets FAT entry n in every FAT of the volume to the raw value.
void PatchFatEntry(const Partition& p, uint32_t n, uint32_t raw) {
    Geometry g = ReadGeometry(p);
    for (uint32_t f = 0; f < g.fats; f++) {
        uint64_t fat = (p.start + g.reserved + f * g.fatSectors) * 512;
        if (g.width == 16) {
            PatchBytes(p.image, fat + n * 2, {uint8_t(raw), uint8_t(raw >> 8)});
        } else if (g.width == 32) {
            PatchBytes(p.image, fat + n * 4, {uint8_t(raw), uint8_t(raw >> 8), uint8_t(raw >> 16), uint8_t(raw >> 24)});
        } else {
            auto two = ReadBytes(p.image, fat + n * 3 / 2, 2);
            uint32_t v = two[0] | (two[1] << 8);
            // Half a byte belongs to the neighbouring entry and has to be kept. Setting entry 2 to
            // 0xFFF where the bytes are 03 40 reads 0x4003 and stores 0x4FFF, so the 4 that
            // belongs to entry 3 survives.
            v = (n & 1) ? (v & 0x000F) | ((raw & 0xFFF) << 4) : (v & 0xF000) | (raw & 0xFFF);
            PatchBytes(p.image, fat + n * 3 / 2, {uint8_t(v), uint8_t(v >> 8)});
        }
    }
}

// Redirects a directory entry to another cluster. The upper 16 bits of the number are at offset 20
// and the lower 16 at offset 26. The clusters it pointed to before are left alone.
void PatchStart(const DirView& d, const Partition& p, int i, uint32_t cluster) {
    uint64_t at = d.offsets[size_t(i)];
    PatchBytes(p.image, at + 20, {uint8_t(cluster >> 16), uint8_t(cluster >> 24)});
    PatchBytes(p.image, at + 26, {uint8_t(cluster), uint8_t(cluster >> 8)});
}

class FatCloneFaults : public ::testing::Test {
protected:
    // A small volume of the given type with the standard tree, and a fresh target of mib MiB.
    void Make(int fatType, uint32_t sizeMiB, int clusterSectors, uint32_t targetMiB) {
        // The directory is named after the running test, and WorkDir empties it. A test that calls
        // Make in a loop gets an undamaged source and a fresh target each time.
        dir = WorkDir(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        src = Partition{dir + "/source.img", 2048, uint64_t(sizeMiB) * 2048};
        VolumeCase c{"faults", fatType, sizeMiB, clusterSectors, 0};
        MakeSourceVolume(c, src, dir);
        dst = Partition{dir + "/target.img", 2048, uint64_t(targetMiB) * 2048};
        uint64_t diskSectors = dst.start + dst.sectors + 64;
        Sh("rm -f '" + dst.image + "'; head -c " + std::to_string(diskSectors * 512) +
           " /dev/zero | tr '\\0' '\\253' > '" + dst.image + "'");
    }
    void ExpectOutsideUntouched() {
        auto before = ReadBytes(dst.image, 0, size_t(dst.start) * 512);
        auto after = ReadBytes(dst.image, (dst.start + dst.sectors) * 512, 64 * 512);
        EXPECT_EQ(before, std::vector<uint8_t>(before.size(), 0xAB));
        EXPECT_EQ(after, std::vector<uint8_t>(after.size(), 0xAB));
    }
    // A failed clone leaves a target whose first sector is zero (no system mounts it).
    void ExpectNoVolume() {
        // The target was filled with 0xAB before the run, so a sector of zeros shows that the
        // engine cleared it and did not merely fail before reaching it.
        auto boot = ReadBytes(dst.image, dst.start * 512, 512);
        EXPECT_EQ(boot, std::vector<uint8_t>(512, 0));
    }
    // The source manifest is taken at this moment and not before the clone, so the check also
    // suits a source that was changed during the test.
    void ExpectCleanCopy() {
        CmdResult fsck = Sh("fsck.fat -n '" + ExtractPartition(dst, dir + "/dstpart.img") + "'");
        EXPECT_EQ(fsck.code, 0) << fsck.out;
        EXPECT_EQ(Manifest(dst, dir), WithoutExcluded(Manifest(src, dir)));
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests of this fixture need no
        // check of their own.
        if (!HaveFatTools()) GTEST_SKIP() << "mkfs.fat, fsck.fat or mtools not available";
    }
    std::string dir;
    Partition src, dst;
};

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(BrokenLongNameSequenceIsAReadFailure)) {
    Make(16, 8, 2, 8);
    if (HasFatalFailure()) return;
    DirView root = ReadDir(src, 0);
    int i = root.Find("BIGFRA~1DAT");
    // Long-name entries stand directly before their short entry in descending order, so the one at
    // i - 1 carries sequence number 1. The name has 23 characters and needs two such entries.
    ASSERT_GT(i, 1);
    ASSERT_EQ(root.bytes[size_t(i - 1) * 32 + 11], 0x0F);
    PatchBytes(src.image, root.offsets[size_t(i - 1)], {0x05});  // sequence 1 becomes 5
    CloneRun run = CloneFat(src, dst);
    // Prepare does not report the broken name; the failure comes from Execute, which must then
    // leave no volume.
    EXPECT_EQ(run.prepare, crOk);
    EXPECT_EQ(run.execute, crReadFailed);
    ExpectNoVolume();
    ExpectOutsideUntouched();
}

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(DirectoryPointingBackToAnAncestorIsAReadFailure)) {
    struct Case {
        const char* what;
        bool toRoot;
    } cases[] = {{"to its grandparent", false}, {"to the root", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // FAT32 is used because its root has a cluster number that an entry can point to, so both
        // variants can be made on the same kind of volume.
        Make(32, 40, 1, 40);
        if (HasFatalFailure()) return;
        DirView root = ReadDir(src, 0);
        int a = root.Find("A          ");
        ASSERT_GE(a, 0);
        DirView da = ReadDir(src, root.StartOf(a));
        int b = da.Find("B          ");
        ASSERT_GE(b, 0);
        DirView db = ReadDir(src, da.StartOf(b));
        int cc = db.Find("C          ");
        ASSERT_GE(cc, 0);
        // C is found inside B, which is inside A. Once its entry leads back to A, a walk without a
        // check would go A, B, C, B, C without end.
        PatchStart(db, src, cc, c.toRoot ? ReadGeometry(src).rootCluster : root.StartOf(a));
        CloneRun run = CloneFat(src, dst);
        EXPECT_EQ(run.prepare, crOk);
        EXPECT_EQ(run.execute, crReadFailed);
        ExpectNoVolume();
    }
}

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(LoopingOrBrokenChainsAreReadFailures)) {
    struct Case {
        const char* what;
        int fatType;
        uint32_t mib;
        int clusterSectors;
        int kind;  // 0 file loops onto itself, 1 file chain ends early, 2 directory chain loops
    } cases[] = {{"FAT16 file loop", 16, 8, 2, 0}, {"FAT12 short chain", 12, 4, 4, 1},
                 {"FAT32 directory loop", 32, 40, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(c.fatType, c.mib, c.clusterSectors, c.mib);
        if (HasFatalFailure()) return;
        DirView root = ReadDir(src, 0);
        // The directory loop needs a chain of at least two clusters, which the 60 files in "many"
        // provide at 512 bytes per cluster. The file cases patch the first cluster of the big
        // file.
        if (c.kind == 2) {
            int many = root.Find("MANY       ");
            ASSERT_GE(many, 0);
            uint32_t first = root.StartOf(many);
            // The directory spans several clusters; its second cluster leads back to its first.
            Geometry g = ReadGeometry(src);
            auto fat = ReadBytes(src.image, (src.start + g.reserved) * 512, size_t(g.fatSectors) * 512);
            uint32_t second = FatEntryOf(fat, 32, first);
            ASSERT_LT(second, 0x0FFFFFF8u);
            PatchFatEntry(src, second, first);
        } else {
            int i = root.Find("BIGFRA~1DAT");
            ASSERT_GE(i, 0);
            uint32_t first = root.StartOf(i);
            // Kind 0 makes the first cluster its own successor. Kind 1 ends the chain there,
            // although the size of 82043 bytes at 2048 per cluster calls for 41 clusters.
            PatchFatEntry(src, first, c.kind == 0 ? first : 0xFFF);
        }
        CloneRun run = CloneFat(src, dst);
        EXPECT_EQ(run.prepare, crOk);
        EXPECT_EQ(run.execute, crReadFailed);
        ExpectNoVolume();
    }
}

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(TargetTooSmallFailsWithoutWritingOutside)) {
    Make(16, 16, 4, 3);
    if (HasFatalFailure()) return;
    // More data than the 3 MiB target holds.
    std::string big = dir + "/big";
    Sh("mkdir -p '" + big + "'");
    // Four files of 1 MiB exceed the 3 MiB target by themselves, whatever the rest of the tree
    // takes.
    for (int i = 0; i < 4; i++) WriteFile(big + "/B" + std::to_string(i) + ".DAT", 1024 * 1024, 50 + i);
    ASSERT_EQ(Sh("mcopy -i " + src.Spec() + " '" + big + "'/* ::").code, 0);
    CloneRun run = CloneFat(src, dst);
    // Refused while measuring, before anything is written: the target is as it was.
    EXPECT_EQ(run.prepare, crWriteFailed);
    EXPECT_EQ(run.execute, -1);
    // The whole image is compared, the partition included, so even a cleared boot sector would
    // fail the test.
    auto all = ReadBytes(dst.image, 0, size_t(dst.start + dst.sectors + 64) * 512);
    EXPECT_EQ(all, std::vector<uint8_t>(all.size(), 0xAB));
}

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(Fat32ReservedBitsAndDirtyFlagsAreAccepted)) {
    Make(32, 40, 1, 48);
    if (HasFatalFailure()) return;
    // Entry 1 holds the volume status in two bits just below the reserved ones: 0x08000000 for a
    // clean shutdown and 0x04000000 for no disk error. The value written below has both at 0,
    // which reports the two conditions.
    Geometry g = ReadGeometry(src);
    auto fat = ReadBytes(src.image, (src.start + g.reserved) * 512, size_t(g.fatSectors) * 512);
    // Entry 1 marked dirty and with a hard error, every used entry with its reserved bits set.
    PatchFatEntry(src, 1, 0xF3FFFFFF);
    // A FAT sector holds 128 entries of four bytes. The table was read before the patch, and the
    // loop starts at 2, so entry 1 keeps its marks.
    uint32_t entries = g.fatSectors * 512 / 4;
    for (uint32_t n = 2; n < entries; n++) {
        uint32_t v = LoadLe32(&fat[n * 4]);
        // Free entries stay 0. A link such as 0x00000006 becomes 0xF0000006 and still has to be
        // followed as cluster 6.
        if (v != 0) PatchFatEntry(src, n, v | 0xF0000000);
    }
    CloneRun run = CloneFat(src, dst);
    ASSERT_EQ(run.prepare, crOk);
    ASSERT_EQ(run.execute, crOk);
    ExpectCleanCopy();
    CheckTargetStructure(dst);
}

// The boot sector says where its partition starts in a 32-bit field. A GPT partition at or past
// 2^32 sectors cannot be named there: the field holds 0 (not known), never the low 32 bits of the
// start, which would name sectors of another part of the disk. The volume stays clean.
TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(BootSectorOfAPartitionPastTwoTerabytes)) {
    struct Case { int fatType, clusterSectors; uint32_t sizeMiB; uint64_t start; uint32_t hidden; } cases[] = {
        {16, 4, 40, (1ull << 32) - 2048 * 8, 0xFFFFC000u},  // a start the field holds, the end past 2^32
        {16, 4, 40, (1ull << 32) + 2048, 0},
        {32, 1, 40, (1ull << 32), 0},
        {32, 1, 40, (3ull << 32) + 4096, 0},  // low 32 bits 4096: a plausible place, and wrong
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.fatType) + " at " + std::to_string(c.start));
        Make(c.fatType, c.sizeMiB, c.clusterSectors, 8);
        if (HasFatalFailure()) return;
        // A sparse GPT disk with the partition at the start and 1 MiB behind it.
        dst = Partition{dir + "/far.img", c.start, uint64_t(c.sizeMiB) * 2048};
        const uint64_t diskSectors = c.start + dst.sectors + 2048;
        // The end sector given to sgdisk is inclusive, hence the - 1. An alignment of 1 keeps it
        // from moving the start, which has to be exactly the one under test. The space behind the
        // partition has room for the backup table.
        ASSERT_EQ(Sh("rm -f '" + dst.image + "' && truncate -s " + std::to_string(diskSectors * 512) + " '" + dst.image +
                     "' && sgdisk -a 1 -n 1:" + std::to_string(c.start) + ":" + std::to_string(c.start + dst.sectors - 1) +
                     " -t 1:0700 '" + dst.image + "'")
                      .code,
                  0);
        ASSERT_EQ(Sh("sgdisk -v '" + dst.image + "' | grep -q 'No problems found'").code, 0);
        CloneRun run = CloneFat(src, dst);
        ASSERT_EQ(run.prepare, crOk);
        ASSERT_EQ(run.execute, crOk);
        auto boot = ReadBytes(dst.image, dst.start * 512, 512);
        EXPECT_EQ(LoadLe32(&boot[28]), c.hidden) << "hidden sectors";
        EXPECT_EQ(LoadLe16(&boot[26]), 255u) << "heads";
        // The backup has to carry the same hidden-sector value as the main boot sector, so the two
        // are compared whole.
        if (c.fatType == 32) EXPECT_EQ(ReadBytes(dst.image, (dst.start + 6) * 512, 512), boot) << "backup boot sector";
        ExpectCleanCopy();
        EXPECT_EQ(Sh("sgdisk -v '" + dst.image + "' | grep -q 'No problems found'").code, 0) << "the table is untouched";
        Sh("rm -f '" + dst.image + "' '" + dir + "/dstpart.img'");
    }
}

// The sleep hook is a plain function without a context argument, so the count has to live outside
// the test. CountSleep returns at once, which makes the long wait cost no time.
int g_sleeps = 0;
void CountSleep(uint32_t) { g_sleeps++; }

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(DirtyFat32SourceIsWaitedForThenRead)) {
    Make(32, 40, 1, 40);
    if (HasFatalFailure()) return;
    PatchBytes(src.image, src.start * 512 + 65, {0x01});  // the in-use flag never clears
    g_sleeps = 0;
    SetEngineSleep(CountSleep);
    CloneRun run = CloneFat(src, dst, true);
    // The hook is removed before the first assertion, since an assertion that returned early would
    // leave it in place for later tests.
    SetEngineSleep(nullptr);
    // Once when the clone prepares, once when the walk starts.
    EXPECT_GE(g_sleeps, 2 * 99);
    // Both passes give up on the flag after about 100 sleeps, so the total lies between 198 and
    // 200. A wait without a limit would not end here, because nothing clears the flag.
    EXPECT_LE(g_sleeps, 2 * 100);
    ASSERT_EQ(run.prepare, crOk);
    ASSERT_EQ(run.execute, crOk);
    // The source's in-use flag must not travel with the boot sector: the copy is complete and
    // starts out clean.
    EXPECT_EQ(ReadBytes(dst.image, dst.start * 512 + 65, 1), std::vector<uint8_t>{0});
    ExpectCleanCopy();
}

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(PathsLongerThanTheStatusBufferAreCopied)) {
    Make(16, 8, 2, 8);
    if (HasFatalFailure()) return;
    std::string deep = dir + "/deep";
    std::string path = deep;
    std::string name(120, 'n');
    // Each level adds a slash, a digit and 120 letters, so ten levels make 1220 characters below
    // "deep". Each single name stays within the 255 characters a long name may have.
    for (int i = 0; i < 10; i++) path += "/" + std::to_string(i) + name;
    Sh("mkdir -p '" + path + "'");
    WriteFile(path + "/the file at the bottom.txt", 999, 77);
    ASSERT_EQ(Sh("mcopy -s -i " + src.Spec() + " '" + deep + "' ::").code, 0);
    CloneRun run = CloneFat(src, dst);
    ASSERT_EQ(run.prepare, crOk);
    ASSERT_EQ(run.execute, crOk);
    std::string m = Manifest(dst, dir);
    EXPECT_NE(m.find("the file at the bottom.txt 999 "), std::string::npos);
    ExpectCleanCopy();
}

// Stops its chain once a number of bytes has been written.
class clStoppingStep : public clStep {
public:
    void Changed() override {
        // The limit has to be exceeded, not just reached. With the default of 0 the chain stops at
        // the first byte counted as written.
        if (WriteDone > StopAfter) Stop();
    }
    int64_t StopAfter = 0;
};

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(CancelLeavesNoVolumeAndExcludedPathsAreLeftOut)) {
    Make(16, 8, 2, 8);
    if (HasFatalFailure()) return;
    {
        clImageDisk sdisk(src.image), tdisk(dst.image);
        clReplikonProcess process;
        auto* reader = new clCloneDiskDriveRead();
        reader->SetSource(&sdisk, src.start, src.sectors);
        reader->WaitForCleanFat = false;
        auto* writer = new clFixedDiskDriveWrite();
        writer->SetTarget(&tdisk, dst.start, dst.sectors);
        process.Source = reader;
        process.Target = writer;
        clStoppingStep step;
        step.StopAfter = 20000;
        process.Step = &step;
        // The clone is built by hand here and not through CreateClone. The reader is opened first,
        // because its FsKind selects the clone class, and the process is attached before Prepare.
        ASSERT_TRUE(reader->Open());
        clCustomDriveClone* clone = NewFatDriveFoldersClone(reader->FsKind);
        ASSERT_NE(clone, nullptr);
        clone->Process = &process;
        ASSERT_EQ(clone->Prepare(), crOk);
        EXPECT_EQ(clone->Execute(), crCancelled);
        delete clone;
    }
    // By now the block has ended and its disks and process are destroyed, so the image is read
    // after the cancelled run is completely over.
    ExpectNoVolume();
    ExpectOutsideUntouched();

    // The same source with two paths excluded by the process's list.
    clImageDisk sdisk(src.image), tdisk(dst.image);
    clReplikonProcess process;
    auto* reader = new clCloneDiskDriveRead();
    reader->SetSource(&sdisk, src.start, src.sectors);
    // The drive letter has to match the one in the excluded paths below.
    reader->DriveLetter = 'E';
    reader->WaitForCleanFat = false;
    auto* writer = new clFixedDiskDriveWrite();
    writer->SetTarget(&tdisk, dst.start, dst.sectors);
    process.Source = reader;
    process.Target = writer;
    // The file on the volume is "a/b/note.TXT", so the match must ignore case. The second path
    // ends in a backslash and has to remove the directory with all that is in it.
    process.AddExcludedPath(L"E:\\A\\B\\NOTE.TXT");
    process.AddExcludedPath(L"E:\\Docs\\");
    ASSERT_TRUE(reader->Open());
    clCustomDriveClone* clone = NewFatDriveFoldersClone(reader->FsKind);
    clone->Process = &process;
    ASSERT_EQ(clone->Prepare(), crOk);
    ASSERT_EQ(clone->Execute(), crOk);
    delete clone;
    std::string m = Manifest(dst, dir);
    EXPECT_EQ(m.find("note.TXT"), std::string::npos) << m;
    EXPECT_EQ(m.find("./Docs"), std::string::npos) << m;
    // Only the named file may go: its neighbour "c" in the same directory and everything below it
    // must stay.
    EXPECT_NE(m.find("./a/b/c/d/e/f/deep file.txt"), std::string::npos) << m;
    CmdResult fsck = Sh("fsck.fat -n '" + ExtractPartition(dst, dir + "/dstpart.img") + "'");
    EXPECT_EQ(fsck.code, 0) << fsck.out;
}


// Records the totals the clone announced when the walk started.
class clRecordingStep : public clStep {
public:
    void Start() override {
        // The totals are saved before the base class runs, so they are the ones the clone set
        // ahead of the start.
        StartReadTotal = ReadTotal;
        StartWriteTotal = WriteTotal;
        clStep::Start();
    }
    int64_t StartReadTotal = 0;
    int64_t StartWriteTotal = 0;
};

TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(TotalsFollowASourceThatChangesAfterPrepare)) {
    Make(16, 8, 2, 8);
    Geometry g = ReadGeometry(src);
    uint32_t cluster = g.spc * 512;
    auto fat = ReadBytes(src.image, (src.start + g.reserved) * 512, size_t(g.fatSectors) * 512);
    uint32_t clusters = uint32_t((g.totalSectors - g.dataSector) / g.spc);
    int64_t used = 0;
    for (uint32_t n = 2; n < clusters + 2; n++)
        if (FatEntryOf(fat, 16, n) != 0) used++;

    clImageDisk sdisk(src.image), tdisk(dst.image);
    clReplikonProcess process;
    auto* reader = new clCloneDiskDriveRead();
    reader->SetSource(&sdisk, src.start, src.sectors);
    reader->WaitForCleanFat = false;
    auto* writer = new clFixedDiskDriveWrite();
    writer->SetTarget(&tdisk, dst.start, dst.sectors);
    process.Source = reader;
    process.Target = writer;
    clRecordingStep step;
    process.Step = &step;
    clCustomDriveClone* clone = process.CreateClone();
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->Prepare(), crOk);
    int64_t reserved = int64_t(g.reserved) * 512, rootBytes = int64_t(g.rootEntries) * 32;
    int64_t fatBytes = int64_t(g.fatSectors) * 512;
    // The count covers every used cluster, those of excluded files included, so the totals
    // describe the whole volume. Before the walk the read total leaves out the source FAT; the
    // write total already includes both target FATs.
    EXPECT_EQ(step.ReadTotal, used * cluster + reserved + rootBytes);
    EXPECT_EQ(step.WriteTotal, used * cluster + reserved + rootBytes + 2 * fatBytes);
    EXPECT_EQ(writer->PlannedClusters, uint32_t(used));

    // The volume grows by ten clusters between the measurement and the copy.
    WriteFile(dir + "/LATE.BIN", cluster * 10, 99);
    ASSERT_EQ(Sh("mcopy -i " + src.Spec() + " '" + dir + "/LATE.BIN' ::").code, 0);
    ASSERT_EQ(clone->Execute(), crOk);
    // Execute has to measure again and not use the numbers from Prepare. Its read total now also
    // contains one FAT.
    EXPECT_EQ(step.StartReadTotal, (used + 10) * cluster + reserved + rootBytes + fatBytes);
    EXPECT_EQ(step.StartWriteTotal, (used + 10) * cluster + reserved + rootBytes + 2 * fatBytes);
    delete clone;
    EXPECT_NE(Manifest(dst, dir).find("F ./LATE.BIN " + std::to_string(cluster * 10) + " "), std::string::npos);
    ExpectCleanCopy();
}


TEST_F(FatCloneFaults, KVEX_HOST_TOOLS_TEST(EmptyVolumesGetAnEmptyTree)) {
    struct Case {
        int fatType;
        uint32_t mib;
        int clusterSectors;
        const char* label;
    } cases[] = {{12, 2, 4, "-n EMPTY12"}, {16, 8, 2, ""}, {32, 40, 1, "-n EMPTY32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fatType);
        dir = WorkDir("empty" + std::to_string(c.fatType));
        src = Partition{dir + "/source.img", 2048, uint64_t(c.mib) * 2048};
        ASSERT_EQ(Sh("truncate -s " + std::to_string((src.start + src.sectors) * 512) + " '" + src.image + "'").code, 0);
        ASSERT_EQ(Sh("mkfs.fat -F " + std::to_string(c.fatType) + " -s " + std::to_string(c.clusterSectors) +
                     " --offset=2048 " + c.label + " '" + src.image + "' " + std::to_string(src.sectors / 2))
                      .code,
                  0);
        // The target is twice as large as the source, so the empty tree also gets a new layout and
        // not just a copy of the old one.
        dst = Partition{dir + "/target.img", 2048, uint64_t(c.mib) * 2048 * 2};
        Sh("truncate -s " + std::to_string((dst.start + dst.sectors + 64) * 512) + " '" + dst.image + "'");
        CloneRun run = CloneFat(src, dst);
        ASSERT_EQ(run.prepare, crOk);
        ASSERT_EQ(run.execute, crOk);
        CmdResult fsck = Sh("fsck.fat -n '" + ExtractPartition(dst, dir + "/dstpart.img") + "'");
        EXPECT_EQ(fsck.code, 0) << fsck.out;
        CmdResult listed = Sh("mdir -/ -a -b -i " + dst.Spec() + " ::");
        EXPECT_EQ(listed.out, Sh("mdir -/ -a -b -i " + src.Spec() + " ::").out);
        // The brief listing prints a path with a slash for each entry, so a listing without one
        // has no entries. Comparing with the source alone would miss entries that appear on both
        // sides.
        EXPECT_EQ(listed.out.find('/'), std::string::npos) << listed.out;
        EXPECT_EQ(Label(dst), Label(src));
        if (c.fatType == 32) {
            // Only the root's cluster is in use.
            Geometry g = ReadGeometry(dst);
            // Sixteen bytes hold entries 0 to 3, enough for the root at cluster 2 and the first
            // free cluster behind it.
            auto fat = ReadBytes(dst.image, (dst.start + g.reserved) * 512, 16);
            EXPECT_GE(FatEntryOf(fat, 32, 2), 0x0FFFFFF8u);
            EXPECT_EQ(FatEntryOf(fat, 32, 3), 0u);
        }
    }
}

// ---------------------------------------------------------------- logical sector sizes

// FAT volumes whose boot sector names 2048 or 4096 bytes per sector, on disks of 512- or
// 4096-byte sectors. A volume that can be counted in the disk's sectors is rebuilt (the target
// takes its own disk's sector size); one that cannot is copied sector by sector, whole.
TEST(FatLogicalSectors, KVEX_HOST_TOOLS_TEST(EveryLogicalSectorSizeIsClonedOrCopiedWhole)) {
    if (!HaveFatTools()) GTEST_SKIP() << "mkfs.fat, fsck.fat or mtools not available";
    struct Case {
        const char* name;
        const char* options;  // mkfs.fat
        uint32_t mib, sourceDisk, targetDisk;
        bool rebuilt;
    } cases[] = {
        {"fat12_2048", "-F 12 -S 2048", 4, 512, 512, true},
        {"fat16_2048_to_4k", "-F 16 -s 1 -S 2048", 32, 512, 4096, true},
        {"fat32_2048", "-F 32 -s 1 -S 2048", 140, 512, 512, true},
        {"fat12_4096_to_4k", "-F 12 -S 4096", 8, 512, 4096, true},
        {"fat16_4096_on_4k", "-F 16 -s 1 -S 4096", 32, 4096, 512, true},
        {"fat32_4096", "-F 32 -s 1 -S 4096", 280, 512, 512, true},
        // One reserved sector of 2048 bytes is half a disk sector: no rebuild.
        {"fat16_2048_on_4k", "-F 16 -s 1 -S 2048", 16, 4096, 4096, false},
        {"fat12_2048_on_4k_to_512", "-F 12 -S 2048", 4, 4096, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = WorkDir(std::string("sectors_") + c.name);
        // One MiB is a whole number of sectors on either kind of disk: 2048 of 512 bytes or 256 of
        // 4096.
        const uint64_t bytes = uint64_t(c.mib) << 20, at = 1u << 20;
        const std::string part = dir + "/part.img";
        // The volume is made alone, filled, and placed 1 MiB into the source disk.
        ASSERT_EQ(Sh("rm -f '" + part + "' && truncate -s " + std::to_string(bytes) + " '" + part + "' && mkfs.fat " +
                     c.options + " -n ODDSECTORS '" + part + "'").code,
                  0);
        Partition whole{part, 0, bytes / 512};
        const std::string tree = dir + "/src";
        Sh("rm -rf '" + tree + "' && mkdir -p '" + tree + "/sub/deeper' '" + tree + "/many' '" + dir + "/fill'");
        // Some cases let mkfs.fat choose the cluster size, so it is read back from the boot sector
        // as sectors per cluster times bytes per sector.
        const uint32_t cluster = ReadBytes(part, 13, 1)[0] * uint32_t(LoadLe16(&ReadBytes(part, 11, 2)[0]));
        for (int i = 0; i < 8; i++) WriteFile(dir + "/fill/F" + std::to_string(i) + ".BIN", cluster, 50 + i);
        ASSERT_EQ(Sh("mcopy -i " + whole.Spec() + " '" + dir + "/fill'/* ::").code, 0);
        // Deleting every other one-cluster file leaves single free clusters, while the fragmented
        // file needs seven: six full ones and 77 bytes.
        ASSERT_EQ(Sh("mdel -i " + whole.Spec() + " ::F0.BIN ::F2.BIN ::F4.BIN ::F6.BIN").code, 0);
        WriteFile(tree + "/fragmented file.bin", cluster * 6 + 77, 1);
        WriteFile(tree + "/README.TXT", 300, 2);
        WriteFile(tree + "/sub/deeper/Nested long name.dat", cluster + 5, 3);
        WriteFile(tree + "/empty.txt", 0, 4);
        for (int i = 0; i < 40; i++) WriteFile(tree + "/many/entry " + std::to_string(i) + ".txt", i * 11, 10 + i);
        CmdResult cp = Sh("mcopy -s -i " + whole.Spec() + " '" + tree + "'/* ::");
        ASSERT_EQ(cp.code, 0) << cp.out;
        ASSERT_EQ(Sh("fsck.fat -n '" + part + "'").code, 0);

        const std::string source = dir + "/source.img", target = dir + "/target.img";
        ASSERT_EQ(Sh("rm -f '" + source + "' '" + target + "' && truncate -s " + std::to_string(at + bytes + at) + " '" +
                     source + "' && dd if='" + part + "' of='" + source + "' bs=1M seek=1 conv=notrunc,sparse status=none")
                      .code,
                  0);
        ASSERT_EQ(Sh("truncate -s " + std::to_string(at + bytes + at) + " '" + target + "'").code, 0);
        Partition src{source, at / 512, bytes / 512}, dst{target, at / 512, bytes / 512};
        const std::string sourceHash = Sh("sha256sum < '" + source + "'").out;
        const std::string expected = Manifest(src, dir);
        ASSERT_NE(expected.find("fragmented file.bin"), std::string::npos) << expected;

        clImageDisk sdisk(source, c.sourceDisk), tdisk(target, c.targetDisk);
        ASSERT_TRUE(sdisk.IsOpen() && tdisk.IsOpen());
        sdisk.ReadOnly = true;
        {
            // MeasureVolume must agree with the class CreateClone picks below, since both depend
            // on whether the volume can be counted in the disk's sectors.
            VolumeUse use;
            EXPECT_EQ(MeasureVolume(&sdisk, at / c.sourceDisk, bytes / c.sourceDisk, use), c.rebuilt);
        }
        clReplikonProcess process;
        auto* reader = new clCloneDiskDriveRead();
        // The engine counts in the sectors of each disk, while the Partition values for the tools
        // stay in units of 512 bytes. The same volume thus has different numbers on the two sides.
        reader->SetSource(&sdisk, at / c.sourceDisk, bytes / c.sourceDisk);
        auto* writer = new clFixedDiskDriveWrite();
        writer->SetTarget(&tdisk, at / c.targetDisk, bytes / c.targetDisk);
        process.Source = reader;
        process.Target = writer;
        clStep step;
        process.Step = &step;
        clCustomDriveClone* clone = process.CreateClone();
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(dynamic_cast<clCustomFatDriveFoldersClone*>(clone) != nullptr, c.rebuilt);
        EXPECT_EQ(dynamic_cast<clUnknownDriveClone*>(clone) != nullptr, !c.rebuilt);
        int r = clone->Prepare();
        if (r == crOk) r = clone->Execute();
        delete clone;
        ASSERT_EQ(r, crOk);
        EXPECT_EQ(sdisk.Writes, 0);
        EXPECT_EQ(Sh("sha256sum < '" + source + "'").out, sourceHash) << "the source changed";

        const std::string cloned = ExtractPartition(dst, dir + "/dstpart.img");
        CmdResult fsck = Sh("fsck.fat -n '" + cloned + "'");
        EXPECT_EQ(fsck.code, 0) << fsck.out;
        EXPECT_EQ(Manifest(dst, dir), expected);
        EXPECT_EQ(Label(dst), Label(src));
        const uint32_t bps = LoadLe16(&ReadBytes(cloned, 11, 2)[0]);
        if (c.rebuilt) {
            // A volume of 2048-byte sectors cloned to a 4096-byte disk must come out with 4096, so
            // every sector count in its boot sector has to be converted as well.
            EXPECT_EQ(bps, c.targetDisk) << "the rebuilt volume counts its target disk's sectors";
        } else {
            EXPECT_EQ(Sh("cmp '" + part + "' '" + cloned + "'").code, 0) << "copied whole";
        }
        // Nothing before or after the target partition was written.
        EXPECT_EQ(Sh("head -c " + std::to_string(at) + " '" + target + "' | tr -d '\\0' | wc -c").out, "0\n");
        EXPECT_EQ(Sh("tail -c " + std::to_string(at) + " '" + target + "' | tr -d '\\0' | wc -c").out, "0\n");
        Sh("rm -rf '" + dir + "'");
    }
}

uint64_t EnvNumber(const char* name) {
    // A variable that is missing or does not start with a number gives 0.
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : 0;
}

// Clones the partition images a script names in the environment (KVEX_FAT_SOURCE and
// KVEX_FAT_TARGET with their _START and _SECTORS); the script checks the target with the FAT
// tools. This is how the Windows build's clone is checked under Wine.
TEST(FatClonePrepared, DISABLED_ClonesTheImagesNamedInTheEnvironment) {
    std::string source = TestPath("KVEX_FAT_SOURCE"), target = TestPath("KVEX_FAT_TARGET");
    if (source.empty() || target.empty()) GTEST_SKIP() << "no images named";
    Partition src{source, EnvNumber("KVEX_FAT_SOURCE_START"), EnvNumber("KVEX_FAT_SOURCE_SECTORS")};
    Partition dst{target, EnvNumber("KVEX_FAT_TARGET_START"), EnvNumber("KVEX_FAT_TARGET_SECTORS")};
    // The DISABLED_ prefix keeps this test out of normal runs; it has to be asked for with
    // GoogleTest's option for disabled tests. If an image cannot be opened, both results stay -1
    // and the expectations fail.
    CloneRun run = CloneFat(src, dst);
    EXPECT_EQ(run.prepare, crOk);
    EXPECT_EQ(run.execute, int(EnvNumber("KVEX_FAT_EXPECT")));
}

}  // namespace
