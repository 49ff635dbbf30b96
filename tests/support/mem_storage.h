// In-memory and file-backed disks for engine tests: a clStorage with fault injection and a log
// of every transfer.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "devices/device.h"

struct MemTransfer {
    bool Write;
    uint64_t First;
    uint32_t Count;
};

class clMemStorage : public clStorage {
public:
    // A zero-filled disk of sectorCount sectors.
    clMemStorage(uint64_t sectorCount, uint32_t sectorSize = 512);

    uint32_t GetSectorSize() override { return SectorSize; }
    uint64_t GetSectorCount() override { return SectorCount; }
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override;
    bool WriteSectors(uint64_t first, const void* buffer, uint32_t count) override;
    void Close() override { ++Closes; }

    uint8_t* SectorData(uint64_t sector) { return Data.data() + sector * SectorSize; }
    // Bytes of the sector range as a copy.
    std::vector<uint8_t> Bytes(uint64_t first, uint64_t count) const;
    void Fill(uint64_t first, uint64_t count, uint8_t value);
    // Every sector gets a recognisable pattern derived from its number and seed.
    void FillPattern(uint64_t first, uint64_t count, uint32_t seed);
    // Loads a file into the disk from sector 0 (it must fit); false when it cannot be read.
    bool LoadFile(const std::string& path);
    bool SaveFile(const std::string& path) const;

    // True when every write lay inside one of the ranges [first, first + count).
    bool WritesInside(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const;
    bool NeverWritten() const;
    size_t ReadCount() const;
    size_t WriteCount() const;

    uint32_t SectorSize;
    uint64_t SectorCount;
    std::vector<uint8_t> Data;
    std::vector<MemTransfer> Log;
    std::set<uint64_t> BadSectors;     // a read touching one of them fails
    bool FailAllReads = false;         // the disk has vanished
    bool FailAllWrites = false;
    int64_t FailWritesAt = -1;         // a write touching this sector fails
    int Closes = 0;
    // Called before every transfer (tests use it to cancel mid-copy).
    void (*BeforeTransfer)(clMemStorage* disk, void* context) = nullptr;
    void* BeforeTransferContext = nullptr;
};

// Builds a boot sector image of 512 (or sectorSize) bytes with the 55 AA mark and optional texts.
std::vector<uint8_t> MakeBootSector(uint32_t sectorSize = 512);
