// Applies the Start rule of the disk-to-disk page to two disk images, read as the disk rows read
// the dock's disks:
//   start_rule_tool [--source-sector N] [--target-sector N] [--whole-disk] SOURCE.img TARGET.img
// Exit 0 and "allowed ..." when Start is enabled (with one line per partition: source and planned
// start and size in bytes); exit 2 and one line saying why when it is not; exit 1 when an image
// cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/disk_box.h"
#include "app/page_clone.h"
#include "app/plan_view.h"
#include "devices/disk.h"
#include "platform/base/bytes.h"

namespace {

// Presents an image file as a disk to the disk rows. The descriptor is borrowed: main opens it
// before building the object and closes it after the rows have let go of the disk.
class clImageDisk : public clDisk {
public:
    clImageDisk(int fd, uint64_t bytes, uint32_t sectorSize, int number) : fd_(fd) {
        SectorSize = sectorSize;
        // The division rounds down, so a partial sector at the end of an image does not exist for
        // the rows: 1,000,000 bytes at 512 make 1953 sectors, and the last 64 bytes stay out of
        // reach.
        Sectors = bytes / sectorSize;
        DeviceNumber = number;
        Removed = false;
    }
    uint64_t QuerySectorCount() override { return Sectors; }
    bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) override {
        // Comparing count with what is left after first, instead of adding the two, keeps a huge
        // request from wrapping round. With 100 sectors, first 98 and count 2 pass, count 3 fails.
        if (first > Sectors || count > Sectors - first) return false;
        size_t bytes = size_t(count) * SectorSize;
        auto* out = static_cast<char*>(buffer);
        size_t done = 0;
        // pread may deliver less than asked, so the loop goes on from where it stopped. An error
        // or the end of the file fails the whole read, and the buffer may then be partly filled.
        while (done < bytes) {
            ssize_t n = pread(fd_, out + done, bytes - done, off_t(first * SectorSize + done));
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    void Close() override {}

    uint64_t Sectors = 0;

private:
    int fd_;
};

// Takes the number only when nothing follows it, so "512k" is refused; *out keeps its value on
// failure.
bool ParseSize(const char* text, uint32_t* out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (!end || *end || (v != 512 && v != 1024 && v != 2048 && v != 4096)) return false;
    *out = uint32_t(v);
    return true;
}

// Returns the exit code, so that main can print the text and leave in one statement.
int Usage() {
    std::fprintf(stderr,
                 "usage: start_rule_tool [--source-sector N] [--target-sector N] [--whole-disk] SOURCE.img "
                 "TARGET.img\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t sourceSector = 512, targetSector = 512;
    bool wholeDisk = false;
    const char* paths[2] = {nullptr, nullptr};
    int n = 0;
    // Options and paths may be mixed in any order; the first path is the source and the second the
    // target.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--source-sector") == 0 && i + 1 < argc) {
            if (!ParseSize(argv[++i], &sourceSector)) return Usage();
        } else if (std::strcmp(argv[i], "--target-sector") == 0 && i + 1 < argc) {
            if (!ParseSize(argv[++i], &targetSector)) return Usage();
        } else if (std::strcmp(argv[i], "--whole-disk") == 0) {
            wholeDisk = true;
        } else if (n < 2) {
            paths[n++] = argv[i];
        } else {
            return Usage();
        }
    }
    if (n != 2) return Usage();
    int fds[2];
    uint64_t sizes[2];
    for (int k = 0; k < 2; ++k) {
        fds[k] = open(paths[k], O_RDONLY);
        struct stat st;
        if (fds[k] < 0 || fstat(fds[k], &st) != 0) {
            std::fprintf(stderr, "start_rule_tool: cannot read %s\n", paths[k]);
            return 1;
        }
        sizes[k] = uint64_t(st.st_size);
    }
    clImageDisk source(fds[0], sizes[0], sourceSector, 1), target(fds[1], sizes[1], targetSector, 2);
    clDiskRow sourceRow, targetRow;
    sourceRow.SetDisk(&source);
    targetRow.SetDisk(&target);
    const int64_t needed = GetRequiredBytes(&sourceRow);
    const int64_t capacity = GetCapacityBytes(&targetRow);
    LayoutPlan plan;
    const bool planned = PlanRowClone(&sourceRow, &targetRow, wholeDisk, plan);
    // The rule gets a null plan when planning failed, so that it does not judge a plan that was
    // not completed.
    const bool allowed = IsPlannedCloneAllowed(&sourceRow, &targetRow, planned ? &plan : nullptr);
    // The rows are detached before the descriptors close. What follows uses only the plan and the
    // numbers worked out above.
    sourceRow.SetDisk(nullptr);
    targetRow.SetDisk(nullptr);
    close(fds[0]);
    close(fds[1]);
    if (allowed) {
        std::printf("allowed: the source's partitions end at byte %" PRId64 ", the target takes %" PRId64 " bytes\n",
                    needed, capacity);
        int number = 0;
        for (const PlannedPartition& p : plan.Partitions)
            std::printf("partition %d: %" PRIu64 " %" PRIu64 " -> %" PRIu64 " %" PRIu64 "%s\n", ++number,
                        p.SourceStart, p.SourceBytes, p.TargetStart, p.TargetBytes, p.Rebuilt ? " rebuilt" : p.Damaged ? " damaged" : "");
        return 0;
    }
    // From here the reasons are tried from the most specific to the most general, and the first
    // that fits is printed. The plain size message at the end therefore stands for what the others
    // did not explain.
    bool anyRebuilt = false;
    for (const PlannedPartition& p : plan.Partitions) anyRebuilt = anyRebuilt || p.Rebuilt;
    uint64_t damagedBytes = 0;
    // The result is the number of the damaged partition, or 0 for none. It is asked for only when
    // there is something to copy and a plan to look at.
    if (const int damaged = needed > 0 && planned ? PlanDamagedPartition(&plan, damagedBytes) : 0) {
        std::printf("Start stays disabled: the file system of partition %d is damaged; it is copied whole and needs "
                    "its full size of %" PRIu64 " bytes on the target (%" PRIu64 " bytes are missing)\n",
                    damaged, damagedBytes, plan.MissingBytes);
        return 2;
    }
    if (needed > 0 && planned && !plan.Fits && anyRebuilt) {
        std::printf("Start stays disabled: the target of %" PRIu64 " bytes cannot hold the source's partitions even "
                    "with its FAT and NTFS volumes at their smallest; %" PRIu64 " bytes are missing\n",
                    sizes[1], plan.MissingBytes);
        return 2;
    }
    if (needed <= 0) {
        std::printf("Start stays disabled: the source holds no partition the clone can copy (no table, no "
                    "partition, or a dynamic disk)\n");
        return 2;
    }
    // Capacity is (sectors - 1) x sector size: the last sector of the target stays out.
    const uint64_t neededTargetSectors = DivCeil(uint64_t(needed), targetSector) + 1;
    // The extra sector makes up for the one that stays out: 1,048,576 bytes at 512 need 2048 + 1 =
    // 2049 sectors, or 1,049,088 bytes. A negative capacity is printed as 0.
    std::printf("Start stays disabled: the source's last partition ends at byte %" PRId64 " (sector %" PRId64
                " of %u bytes), but the target of %" PRIu64 " bytes (%" PRIu64 " sectors of %u bytes) takes only "
                "(sectors - 1) x %u = %" PRId64 " bytes; a big-enough target has at least %" PRIu64
                " sectors (%" PRIu64 " bytes)\n",
                needed, needed / int64_t(sourceSector), sourceSector, sizes[1], target.Sectors, targetSector,
                targetSector, capacity < 0 ? 0 : capacity, neededTargetSectors, neededTargetSectors * targetSector);
    return 2;
}
