// The whole-disk operations the partition layout, boot track and whole-disk clone use, so they can
// run on the program's disks and on test disks alike.
#pragma once

#include <cstdint>

#include "devices/disk.h"
#include "devices/partition_entries.h"

class clStorage;

class clCloneDisk {
public:
    virtual ~clCloneDisk() = default;
    // The disk's sector interface, given to the streams.
    virtual clStorage* GetStorage() = 0;
    virtual int32_t GetDeviceNumber() = 0;
    virtual uint32_t QuerySectorSize() = 0;
    virtual uint64_t QuerySectorCount() = 0;
    virtual bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) = 0;
    virtual bool WriteDiskSectors(uint64_t first, const void* buffer, uint32_t count) = 0;
    // Disk signature at byte 440 of sector 0; 0 when it cannot be read.
    virtual uint32_t ReadSignature() = 0;
    // Owned copy of the system's drive layout (std::free), or null.
    virtual DriveLayoutInfo* GetDriveLayout() = 0;
    // Replaces the partition table by the entries (absolute starting sectors, groups of four).
    virtual bool SetDriveLayout(uint32_t signature, const PartitionTableEntry* entries, uint32_t count,
                                uint32_t sectorSize) = 0;
    virtual bool ClearDriveLayout(uint32_t signature) = 0;
    // Owned array (std::free) of the disk's table entries, or null.
    virtual PartitionTableEntry* ReadPartitionEntries(uint32_t* count) = 0;
    // The extended drive layout (fromBackup set for a GPT read from its backup copy); false when
    // it cannot be read.
    virtual bool GetDriveLayoutEx(hw::DriveLayoutEx* layout) { return false; }
    // Writes an extended layout; for style GPT the protective MBR and both copies of the table.
    virtual bool SetDriveLayoutEx(const hw::DriveLayoutEx& layout) { return false; }
};

// A disk of the device model, through its sector interface; the table operations are the
// derived class's.
class clSectorCloneDisk : public clCloneDisk {
public:
    explicit clSectorCloneDisk(clDisk* disk) : Sectors(disk) {}
    clStorage* GetStorage() override { return Sectors; }
    int32_t GetDeviceNumber() override { return Sectors->DeviceNumber; }
    uint32_t QuerySectorSize() override { return Sectors->QuerySectorSize(); }
    uint64_t QuerySectorCount() override { return Sectors->QuerySectorCount(); }
    bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) override {
        return Sectors->ReadDiskSectors(first, buffer, count);
    }
    bool WriteDiskSectors(uint64_t first, const void* buffer, uint32_t count) override {
        return Sectors->WriteDiskSectors(first, buffer, count);
    }

    clDisk* Sectors;  // not owned
};

// One of the program's disks.
class clNtCloneDisk : public clSectorCloneDisk {
public:
    explicit clNtCloneDisk(clNtDisk* disk) : clSectorCloneDisk(disk), Disk(disk) {}
    uint32_t ReadSignature() override { return Disk->ReadSignature(); }
    DriveLayoutInfo* GetDriveLayout() override { return Disk->GetDriveLayout(); }
    bool SetDriveLayout(uint32_t signature, const PartitionTableEntry* entries, uint32_t count,
                        uint32_t sectorSize) override {
        return Disk->SetDriveLayout(signature, entries, count, sectorSize);
    }
    bool ClearDriveLayout(uint32_t signature) override { return Disk->ClearDriveLayout(signature); }
    PartitionTableEntry* ReadPartitionEntries(uint32_t* count) override { return Disk->ReadPartitionEntries(count); }
    bool GetDriveLayoutEx(hw::DriveLayoutEx* layout) override { return Disk->GetDriveLayoutEx(layout); }
    bool SetDriveLayoutEx(const hw::DriveLayoutEx& layout) override { return Disk->SetDriveLayoutEx(layout); }

    clNtDisk* Disk;  // not owned
};
