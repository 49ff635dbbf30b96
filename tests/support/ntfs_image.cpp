// NTFS test images and engine clones on memory disks.
#include "tests/support/ntfs_image.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "clone/clone_process.h"
#include "clone/drive_stream.h"
#include "clone/ntfs_clone.h"
#include "tests/support/mem_storage.h"
#include "tests/support/test_env.h"

int NtfsShell(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc == -1) return -1;
#ifdef _WIN32
    return rc;
#else
    // system() returns a wait status here, not the exit code itself. A shell ended by a signal has
    // no exit code and gives -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

std::string NtfsShellOutput(const std::string& command) {
    std::string out;
#ifndef _WIN32
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
#endif
    return out;
}

std::string NtfsWorkFolder(const std::string& name) {
    std::string base = TestPath("KVEX_WORK");
    if (base.empty()) base = "/tmp";
    std::string folder = JoinPath(base, name);
#ifndef _WIN32
    NtfsShell("mkdir -p '" + folder + "'");
#endif
    return folder;
}

// Installed tools do not prove that mounting is permitted, so after looking for them this formats
// an 8 MiB image, mounts it read-only and unmounts it. The commands are chained with &&, so one
// failing step makes the answer false. The image is removed afterwards, the mount folder stays.
bool NtfsToolsUsable(const std::string& work) {
#ifdef _WIN32
    (void)work;
    return false;
#else
    if (NtfsShell("command -v mkntfs ntfs-3g ntfsfix ntfsinfo ntfscat python3 >/dev/null 2>&1") != 0) return false;
    std::string img = work + "/probe.img", mnt = work + "/probe.mnt";
    std::string cmd = "rm -f '" + img + "' && truncate -s 8M '" + img + "' && mkntfs -F -q -Q '" + img +
                      "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && ntfs-3g -o ro '" + img + "' '" + mnt +
                      "' >/dev/null 2>&1 && umount '" + mnt + "'";
    bool ok = NtfsShell(cmd) == 0;
    NtfsShell("rm -f '" + img + "'");
    return ok;
#endif
}

namespace {

bool LoadInto(clMemStorage& disk, const std::string& path, uint64_t start) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t offset = start * disk.SectorSize;
    // Checked before copying, so an image that does not fit leaves the disk unchanged.
    if (offset + bytes.size() > disk.Data.size()) return false;
    std::copy(bytes.begin(), bytes.end(), disk.Data.begin() + offset);
    return true;
}

}  // namespace

// Runs a whole clone in memory: load the source image, open the reader, prepare, execute, collect
// the figures, save the target. A return before Prepare leaves Result at -1 and writes no target
// image.
NtfsCloneRun CloneNtfsImage(const std::string& sourceImage, const std::string& targetImage, uint64_t targetSectors,
                            uint32_t sectorSize, uint64_t start, const NtfsCloneSetup& setup) {
    NtfsCloneRun run;
    std::ifstream probe(sourceImage, std::ios::binary | std::ios::ate);
    if (!probe) return run;
    // The probe was opened at its end, so tellg gives the file size. A trailing partial sector is
    // not counted.
    uint64_t sourceSectors = uint64_t(probe.tellg()) / sectorSize;
    // The 8 sectors behind the partition keep its end apart from the end of the disk. A write
    // running slightly too far can then succeed as it would on a real disk, and WritesInside still
    // reports it.
    clMemStorage source(start + sourceSectors + 8, sectorSize);
    clMemStorage target(start + targetSectors + 8, sectorSize);
    if (!LoadInto(source, sourceImage, start)) return run;
    source.Log.clear();

    auto* process = new clReplikonProcess();
    auto* reader = new clCloneDiskDriveRead();
    reader->SetSource(&source, start, sourceSectors);
    auto* writer = new clFixedDiskDriveWrite();
    writer->SetTarget(&target, start, targetSectors);
    process->Source = reader;
    process->Target = writer;
    clStep step;
    process->Step = &step;
    // Open comes first, because FsKind is only looked at once it has succeeded.
    if (!reader->Open() || reader->FsKind != fsNtfs) {
        process->DestroyProcess();
        return run;
    }
    clNtfsDriveFoldersClone clone;
    clone.Process = process;
    // Runs once the clone has its process but before Prepare, so changed limits already apply to
    // the planning.
    if (setup) setup(clone);
    run.Result = clone.Prepare();
    if (run.Result == crOk) {
        run.Result = clone.Execute();
    }
    // Collected even when Prepare or Execute failed, and before DestroyProcess, after which the
    // process and the reader are no longer used.
    run.NextLcn = clone.Plan.NextLcn;
    run.TargetClusters = clone.Plan.TargetClusters;
    run.MftPagesSpilled = clone.MftStore.PagesWritten();
    run.MftPagesReadBack = clone.MftStore.PagesReadBack();
    run.Snapshot = clone.Snapshot.LastOutcome;
    run.BadSectors = reader->BadSectors;
    // The log holds attempts, so a write to the source counts even if it failed.
    for (const MemTransfer& t : source.Log) run.SourceWrites += t.Write ? 1 : 0;
    run.WritesInside = target.WritesInside({{start, targetSectors}});
    process->DestroyProcess();

    // Saved whatever the result of the clone. Only the partition is written, without the sectors
    // around it: with start 2048 and 512-byte sectors, the copy begins at byte 1048576.
    std::ofstream out(targetImage, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(target.Data.data() + start * sectorSize),
              std::streamsize(targetSectors * sectorSize));
    return run;
}
