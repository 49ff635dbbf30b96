// Snapshot pieces in the native build: a piece of at least one huge page is mapped on its own, on
// a huge-page boundary, and asked to be backed by huge pages, so a large MFT is taken into memory
// in a few hundred page faults instead of one per 4 KiB.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "clone/ntfs_snapshot_platform.h"

namespace {
constexpr size_t kHugePageBytes = size_t(2) << 20;
constexpr size_t kSmallPageBytes = 4096;
}  // namespace

uint8_t* NewSnapshotChunk(size_t bytes, size_t& mapped) {
    mapped = 0;
    if (bytes >= kHugePageBytes && bytes <= SIZE_MAX - 2 * kHugePageBytes) {
        const size_t length = (bytes + kSmallPageBytes - 1) & ~(kSmallPageBytes - 1);
        void* area = mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area != MAP_FAILED) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(area);
            const uintptr_t at = (start + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
            if (at > start) munmap(area, at - start);
            const size_t tail = kHugePageBytes - (at - start);
            if (tail > 0) munmap(reinterpret_cast<void*>(at + length), tail);
#ifdef MADV_HUGEPAGE
            madvise(reinterpret_cast<void*>(at), bytes & ~(kHugePageBytes - 1), MADV_HUGEPAGE);
#endif
            mapped = length;
            return reinterpret_cast<uint8_t*>(at);
        }
    }
    return static_cast<uint8_t*>(malloc(bytes));
}

void FreeSnapshotChunk(uint8_t* chunk, size_t mapped) {
    if (mapped) {
        munmap(chunk, mapped);
        return;
    }
    free(chunk);
}
