// A disk backed by an image file (sparse files past 2 TiB included) for engine tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "devices/device.h"

// A disk backed by an image file, 512-byte sectors unless told otherwise.
class clImageDisk : public clStorage {
public:
    explicit clImageDisk(const std::string& path, uint32_t sectorSize = 512) : Path_(path), SectorSize_(sectorSize) {
        File_ = std::fopen(path.c_str(), "r+b");
        if (File_) {
            Seek(0, SEEK_END);
            Sectors_ = Tell() / SectorSize_;
        }
    }
    ~clImageDisk() override {
        if (File_) std::fclose(File_);
    }
    bool IsOpen() const { return File_ != nullptr; }
    uint32_t GetSectorSize() override { return SectorSize_; }
    uint64_t GetSectorCount() override { return Sectors_; }
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override {
        if (!File_ || first + count > Sectors_) return false;
        Reads++;
        Seek(first * SectorSize_, SEEK_SET);
        return std::fread(buffer, SectorSize_, count, File_) == count;
    }
    bool WriteSectors(uint64_t first, const void* buffer, uint32_t count) override {
        if (!File_ || first + count > Sectors_) return false;
        Writes++;
        if (ReadOnly) return false;
        LastWriteFirst = first;
        LastWriteCount = count;
        Seek(first * SectorSize_, SEEK_SET);
        bool ok = std::fwrite(buffer, SectorSize_, count, File_) == count;
        std::fflush(File_);
        return ok;
    }

    bool ReadOnly = false;
    int Reads = 0;
    int Writes = 0;
    uint64_t LastWriteFirst = 0;
    uint32_t LastWriteCount = 0;

private:
    // 64-bit positions: images of targets past 2 TiB are sparse files larger than a long.
    void Seek(uint64_t at, int whence) {
#ifdef _WIN32
        _fseeki64(File_, int64_t(at), whence);
#else
        fseeko(File_, off_t(at), whence);
#endif
    }
    uint64_t Tell() {
#ifdef _WIN32
        return uint64_t(_ftelli64(File_));
#else
        return uint64_t(ftello(File_));
#endif
    }

    std::string Path_;
    uint32_t SectorSize_ = 512;
    std::FILE* File_ = nullptr;
    uint64_t Sectors_ = 0;
};

