/*
 * Simulates a disk in one block of memory, with faults that tests switch on. Each transfer first
 * calls the hook, then enters the log, and only then is checked for faults and range, so the log
 * and the counts drawn from it include failed attempts. Fill, FillPattern, Bytes and the file
 * methods work on the memory directly and leave no trace in the log.
 */
#include "tests/support/mem_storage.h"

#include <cstring>
#include <fstream>

clMemStorage::clMemStorage(uint64_t sectorCount, uint32_t sectorSize)
    : SectorSize(sectorSize), SectorCount(sectorCount), Data(size_t(sectorCount) * sectorSize, 0) {
    Removed = false;
    DeviceKind = kDeviceKindDisk;
}

bool clMemStorage::ReadSectors(uint64_t first, void* buffer, uint32_t count) {
    // Runs before the fault checks, so a hook that sets FailAllReads already makes this read fail.
    if (BeforeTransfer) BeforeTransfer(this, BeforeTransferContext);
    Log.push_back({false, first, count});
    // Comparing with SectorCount - first avoids the overflow that first + count could have; the
    // check of `first` before it keeps the subtraction from wrapping. On 100 sectors, a read of 3
    // from 98 fails because only 2 remain.
    if (FailAllReads || count == 0 || first > SectorCount || count > SectorCount - first) return false;
    for (uint64_t s = first; s < first + count; ++s)
        if (BadSectors.count(s)) return false;
    std::memcpy(buffer, Data.data() + first * SectorSize, size_t(count) * SectorSize);
    return true;
}

bool clMemStorage::WriteSectors(uint64_t first, const void* buffer, uint32_t count) {
    if (BeforeTransfer) BeforeTransfer(this, BeforeTransferContext);
    Log.push_back({true, first, count});
    if (FailAllWrites || count == 0 || first > SectorCount || count > SectorCount - first) return false;
    // A failing write copies nothing, not even the sectors before the bad one. The default of -1
    // matches no sector.
    if (FailWritesAt >= 0 && uint64_t(FailWritesAt) >= first && uint64_t(FailWritesAt) < first + count) return false;
    std::memcpy(Data.data() + first * SectorSize, buffer, size_t(count) * SectorSize);
    return true;
}

std::vector<uint8_t> clMemStorage::Bytes(uint64_t first, uint64_t count) const {
    return std::vector<uint8_t>(Data.begin() + first * SectorSize, Data.begin() + (first + count) * SectorSize);
}

void clMemStorage::Fill(uint64_t first, uint64_t count, uint8_t value) {
    std::memset(Data.data() + first * SectorSize, value, size_t(count) * SectorSize);
}

void clMemStorage::FillPattern(uint64_t first, uint64_t count, uint32_t seed) {
    for (uint64_t s = first; s < first + count; ++s) {
        uint8_t* p = SectorData(s);
        // The seed value depends on the sector number, so data copied to the wrong sector shows up
        // in a comparison.
        uint32_t x = uint32_t(s) * 2654435761u ^ seed;
        for (uint32_t i = 0; i < SectorSize; ++i) {
            x = x * 1103515245u + 12345u;
            // The higher bits are used because the low bits of such a generator repeat after very
            // few steps.
            p[i] = uint8_t(x >> 16);
        }
    }
}

bool clMemStorage::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A file shorter than the disk leaves the remaining sectors as they were.
    in.read(reinterpret_cast<char*>(Data.data()), std::streamsize(Data.size()));
    return true;
}

bool clMemStorage::SaveFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    return bool(out);
}

// Each write must fit into a single range: with ranges {0, 10} and {10, 10}, a write of 4 sectors
// at 8 counts as outside. An empty log gives true.
bool clMemStorage::WritesInside(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const {
    for (const MemTransfer& t : Log) {
        if (!t.Write) continue;
        bool inside = false;
        for (const auto& r : ranges)
            if (t.First >= r.first && t.First + t.Count <= r.first + r.second) inside = true;
        if (!inside) return false;
    }
    return true;
}

bool clMemStorage::NeverWritten() const { return WriteCount() == 0; }

size_t clMemStorage::ReadCount() const {
    size_t n = 0;
    for (const MemTransfer& t : Log) n += !t.Write;
    return n;
}

size_t clMemStorage::WriteCount() const {
    size_t n = 0;
    for (const MemTransfer& t : Log) n += t.Write;
    return n;
}

std::vector<uint8_t> MakeBootSector(uint32_t sectorSize) {
    std::vector<uint8_t> b(sectorSize, 0);
    // The mark stays at bytes 510 and 511 for larger sectors too, so sectorSize must be at least
    // 512.
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}
