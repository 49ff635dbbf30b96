// Snapshot pieces on Windows: the heap.
#include <cstdlib>

#include "clone/ntfs_snapshot_platform.h"

uint8_t* NewSnapshotChunk(size_t bytes, size_t& mapped) {
    mapped = 0;
    return static_cast<uint8_t*>(malloc(bytes));
}

void FreeSnapshotChunk(uint8_t* chunk, size_t) { free(chunk); }
