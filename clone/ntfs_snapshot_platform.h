// Memory of the snapshot's pieces, from the system.
#pragma once
#include <cstddef>
#include <cstdint>

// A piece of `bytes` bytes, or null. `mapped` gets what FreeSnapshotChunk needs to give it back
// (0: the piece came from malloc).
uint8_t* NewSnapshotChunk(size_t bytes, size_t& mapped);
void FreeSnapshotChunk(uint8_t* chunk, size_t mapped);
