// A whole test disk for the layout and whole-disk clone code: an in-memory disk whose drive layout
// is read from and written to its boot-record chain, the way the system does it.
#pragma once

#include <vector>

#include "clone/clone_disk.h"
#include "tests/support/mem_storage.h"

class clMemCloneDisk : public clCloneDisk {
public:
    explicit clMemCloneDisk(uint64_t sectors, uint32_t sectorSize = 512, int32_t number = 1)
        : Storage(sectors, sectorSize), Number(number) {}

    clStorage* GetStorage() override { return &Storage; }
    int32_t GetDeviceNumber() override { return Number; }
    uint32_t QuerySectorSize() override { return Storage.SectorSize; }
    uint64_t QuerySectorCount() override { return Storage.SectorCount; }
    bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) override {
        return Storage.ReadSectors(first, buffer, count);
    }
    bool WriteDiskSectors(uint64_t first, const void* buffer, uint32_t count) override {
        return Storage.WriteSectors(first, buffer, count);
    }
    uint32_t ReadSignature() override;
    DriveLayoutInfo* GetDriveLayout() override;
    bool SetDriveLayout(uint32_t signature, const PartitionTableEntry* entries, uint32_t count,
                        uint32_t sectorSize) override;
    bool ClearDriveLayout(uint32_t signature) override;
    PartitionTableEntry* ReadPartitionEntries(uint32_t* count) override;
    // The GPT of the disk's sectors (primary, else backup), or its MBR in the extended form.
    bool GetDriveLayoutEx(hw::DriveLayoutEx* layout) override;
    // Style GPT writes the protective MBR and both tables, as the system does; style MBR the
    // boot-record chain.
    bool SetDriveLayoutEx(const hw::DriveLayoutEx& layout) override;

    // Entries in the form of sfdisk: start, size, type (primary/extended in the MBR, logical ones
    // chained behind the extended partition with their tables at start - 63 or start - gap).
    struct Part {
        uint64_t Start, Size;
        uint8_t Type;
        bool Logical = false;
        bool Active = false;
    };
    // Writes the tables of a classic layout: primaries and one extended partition in the MBR,
    // logical partitions each preceded by its extended boot record `gap` sectors before it.
    bool Partition(const std::vector<Part>& parts, uint32_t signature, uint32_t gap = 2048);

    // A GPT partition in sectors of the disk.
    struct GptPart {
        uint64_t Start, Size;
        hw::Guid Type;
        hw::Guid Unique;
        uint64_t Attributes = 0;
        std::u16string Name;
    };
    // Writes a GPT with these partitions in array order.
    bool PartitionGpt(const std::vector<GptPart>& parts, const hw::Guid& diskId);

    clMemStorage Storage;
    int32_t Number;
    bool FailSetLayout = false;
    int SetLayoutCalls = 0;
    int ClearLayoutCalls = 0;
    int FailClearLayoutCall = 0;  // the ClearDriveLayout call (1, 2, ...) that fails; 0 for none
    int SetLayoutExCalls = 0;
    int FailSetLayoutExCall = 0;  // the SetDriveLayoutEx call (1, 2, ...) that fails; 0 for none
};

// A disk that reports more sectors than its memory holds (a disk of terabytes); the sectors past
// its storage cannot be read or written.
class clClaimedSizeDisk : public clMemCloneDisk {
public:
    clClaimedSizeDisk(uint64_t storage, uint64_t claimed, uint32_t sectorSize, int32_t number = 1)
        : clMemCloneDisk(storage, sectorSize, number), Claimed(claimed) {}
    uint64_t QuerySectorCount() override { return Claimed; }
    uint64_t Claimed;
};
