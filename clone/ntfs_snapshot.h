// Metadata snapshot of an NTFS source: every sector of the MFT, its bitmap and, for each record
// in use, its non-resident attribute lists, index allocations and bitmaps, taken once so that a
// mounted source is cloned as it was at one moment.
//
// The snapshot is held in process memory only (index and data), never in files: the MFT names
// every file and holds the content of small files, so nothing of it is left on disk, and no
// other process can read or replace it. Its memory is bounded: the MFT's size and ExtraBytes
// for the rest, never more than MostBytes. A snapshot that cannot hold the MFT is not built and
// the clone reads its metadata live; one that holds the MFT but not all the rest is partial:
// what it does not hold is read from the source.
#pragma once

#include <cstdint>
#include <vector>

#include "clone/clone_process.h"

// One index record: where a piece of the source lies in the snapshot data.
constexpr uint32_t kSnapshotIndexRecordBytes = 20;

struct SnapshotIndexRecord {
    uint64_t DataOffset;   // byte offset of the piece in the data
    uint64_t FirstSector;  // first sector of the piece, from the partition's first data sector
    uint32_t SectorCount;
};

class clNtfsSnapshot : public clMetadataSnapshot {
public:
    ~clNtfsSnapshot() override;

    // Builds the snapshot when the source is NTFS; false (and nothing kept) otherwise.
    bool Create(clCustomDriveRead* source, clStep* step) override;
    // Drops the loaded index and data.
    void Close() override;
    void Delete() override;
    // count whole sectors; false when any sector was never taken or the data is short.
    bool Read(uint64_t sector, void* buffer, uint32_t count, uint32_t bytesPerSector) override;

    bool IsOpen() const { return Open; }
    bool IsPartial() const { return Partial; }
    // How the last Create ended (kept after Close): none, whole or partial.
    enum Outcome { soNone, soWhole, soPartial };
    Outcome LastOutcome = soNone;
    // Number of index records and the record i, decoded from the 20-byte form.
    uint32_t IndexCount() const { return uint32_t(Index.size() / kSnapshotIndexRecordBytes); }
    SnapshotIndexRecord IndexRecord(uint32_t i) const;
    // Raw index (20-byte little-endian records in reading order).
    const std::vector<uint8_t>& RawIndex() const { return Index; }
    uint64_t DataBytes() const { return DataSize; }

    // Largest snapshot held in memory: 0 for the MFT's size + ExtraBytes, at most MostBytes.
    uint64_t MemoryLimit = 0;
    uint64_t ExtraBytes = 32ull * 1024 * 1024;
    uint64_t MostBytes = 1280ull * 1024 * 1024;

private:
    bool Build(clCustomDriveRead* source, clStep* step);
    // Reads every sector of extents (appending the pieces); the bytes go to out when given.
    bool TakeExtents(clCustomDriveRead* source, clStep* step, const ExtentList* extents, uint8_t* out);
    bool Append(uint64_t firstSector, uint32_t sectorCount, const uint8_t* bytes, uint64_t length);
    void Release();
    // Index records sorted by first sector, for the look-up of Read.
    void SortIndex();
    // The index record holding sector s (the first in reading order); false when none does.
    bool FindPiece(uint64_t s, uint32_t& found, SnapshotIndexRecord& record) const;

    std::vector<uint8_t> Index;
    std::vector<uint8_t*> Chunks;  // the data, one chunk per index record
    std::vector<size_t> ChunkMapped;  // per chunk: bytes mapped on their own, 0 for malloc
    bool Exhausted = false;        // memory limit reached or the step stopped during a build
    bool Cancelled = false;        // the step stopped
    bool Partial = false;
    clCustomDriveRead* LiveSource = nullptr;  // not owned; reads of a partial snapshot
    std::vector<uint32_t> Sorted;  // index record numbers by FirstSector
    std::vector<uint64_t> SortedFirst;  // their first sectors, in the same order
    uint64_t Limit = 0;            // the limit of the build under way
    uint64_t DataSize = 0;
    bool Open = false;
};
