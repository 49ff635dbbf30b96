// Shared pieces of the fuzz targets: an input reader, a sparse disk and a failure check that
// aborts (so libFuzzer records the input) when an invariant of the code under test breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "devices/device.h"

namespace fuzz {

// Reads fields from the front of the input; past its end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
    uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
    uint64_t U64() { return uint64_t(U32()) | (uint64_t(U32()) << 32); }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t n) {
        size_t take = n < Remaining() ? n : Remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
        pos_ += take;
        return out;
    }
    // Exactly n bytes, zero-padded.
    std::vector<uint8_t> Block(size_t n) {
        std::vector<uint8_t> out = Bytes(n);
        out.resize(n, 0);
        return out;
    }
    size_t Remaining() const { return size_ - pos_; }
    const uint8_t* Here() const { return data_ + pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A disk of any size whose sectors are zero unless given; reads and writes of unknown sectors
// cost nothing, so a table may claim a disk of 2^40 sectors.
class SparseDisk : public clStorage {
public:
    SparseDisk(uint64_t sectors, uint32_t sectorSize) : Sectors(sectors), Size(sectorSize) {}
    uint32_t GetSectorSize() override { return Size; }
    uint64_t GetSectorCount() override { return Sectors; }
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override;
    bool WriteSectors(uint64_t first, const void* buffer, uint32_t count) override;
    void Put(uint64_t sector, const std::vector<uint8_t>& bytes);

    uint64_t Sectors;
    uint32_t Size;
    std::map<uint64_t, std::vector<uint8_t>> Data;
    uint64_t Reads = 0;
    uint64_t Writes = 0;
};

// Aborts with the message when the condition is false.
void Check(bool condition, const char* what);

// The file named by the environment variable, else by the fallback (relative to the fuzz folder of
// the sources when not absolute).
std::string DataPath(const char* variable, const char* fallback);

}  // namespace fuzz

class clMemStorage;

namespace fuzz {

// Clones the partition [start, start + sectors) of source onto the same place of target through
// the engine (the clone the partition's kind selects), then checks what must hold whatever the
// source held: the source never written, every target write inside the target partition.
// Answers the engine's result (-1 when the source is not formatted).
int CloneVolume(clMemStorage& source, clMemStorage& target, uint64_t start, uint64_t sourceSectors,
                uint64_t targetSectors);
// Zeroes the sectors of every write in the disk's log (a target made zero again for the next
// input without clearing all of it).
void ZeroWritten(clMemStorage& disk);

}  // namespace fuzz
