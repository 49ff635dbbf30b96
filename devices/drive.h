// Drives: lettered volumes, their disks and partitions, and sector transfers within a volume.
#pragma once

#include <cstdint>
#include <string>

#include "devices/device.h"

class clDisk;

class clDrive : public clStorage {
public:
    clDrive() { DeviceKind = kDeviceKindDrive; }

    const char* GetPath() const override;
    const char* GetFriendlyName() const override;
    bool Detach(clDevice* other) override;
    bool IsReady() override { return Ready; }
    void OnMediaArrived() override;
    void OnMediaRemoved() override;
    uint32_t GetSectorSize() override { return QueryDriveSectorSize(); }
    uint64_t GetSectorCount() override { return GetPartitionSectors(); }
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override { return ReadDriveSectors(first, buffer, count); }
    bool WriteSectors(uint64_t first, const void* buffer, uint32_t count) override {
        return WriteDriveSectors(first, buffer, count);
    }

    virtual uint64_t GetFreeSpace();
    virtual clDisk* GetDisk();
    virtual int32_t GetDiskNumber();
    virtual clStorage* GetOptical();
    virtual int32_t GetOpticalNumber();
    virtual void CheckType();
    virtual uint32_t QueryDriveSectorSize();
    virtual uint32_t GetHeads();
    virtual uint64_t GetStartSector() { return ~uint64_t(0); }
    virtual uint64_t GetPartitionSectors();
    virtual bool ReadDriveSectors(uint64_t first, void* buffer, uint32_t count) { return false; }
    virtual bool WriteDriveSectors(uint64_t first, const void* buffer, uint32_t count) { return false; }
    virtual bool FillDriveSectors(uint64_t first, uint64_t count, uint8_t value) { return FillSectors(first, count, value); }

    bool IsFloppyLetter() const { return Letter == 'A' || Letter == 'B'; }
    std::string RootName() const;  // "X:\"

    clStorage* Disk = nullptr;  // a disk or an optical drive
    uint8_t DriveType = 0;
    bool Ready = false;
    uint64_t TotalBytes = 0;
    uint32_t DriveSectorSize = 0;
    char Letter = 0;
    bool Spanned = false;

protected:
    mutable std::string pathText_;
};

class clWinDrive : public clDrive {
public:
    ~clWinDrive() override;
    const char* GetFriendlyName() const override;
    void Identify() override;

    char* DosDeviceName = nullptr;
};

class clNtDrive : public clWinDrive {
public:
    ~clNtDrive() override;

    void Close() override;
    void Identify() override;
    bool Attach(clDevice* other) override;
    clDisk* GetDisk() override;
    int32_t GetDiskNumber() override;
    int32_t GetOpticalNumber() override;
    uint32_t QueryDriveSectorSize() override;
    uint32_t GetHeads() override;
    uint64_t GetStartSector() override;
    uint64_t GetPartitionSectors() override;
    bool ReadDriveSectors(uint64_t first, void* buffer, uint32_t count) override;
    bool WriteDriveSectors(uint64_t first, const void* buffer, uint32_t count) override;

    // Opens the volume (kept open until Close); kInvalidHandle when it cannot be opened.
    hw::Handle OpenVolume();
    // The volume's mount-manager device name; empty when not answered.
    std::string QueryMountDeviceName();
    // The volume's disk extents (disk number, start and length in bytes); false when not answered.
    struct Extent {
        uint32_t DiskNumber;
        uint64_t StartingOffset;
        uint64_t ExtentLength;
    };
    bool QueryExtents(std::vector<Extent>* extents);
    void SetMountDeviceName(const char* text);

    hw::Handle Handle = hw::kInvalidHandle;
    uint64_t PartitionSectors = 0;
    uint64_t StartSector = ~uint64_t(0);
    char* MountDeviceName = nullptr;

private:
    void ReadPosition();
    bool positionRead_ = false;
};

class clDriveList : public clDeviceList {
public:
    clDriveList();
    const char* GetClassCaption() const override { return "Drive List"; }
    clKvexObject* CreateItem() override { return new clDrive; }

    clDrive* FindDrive(char letter) const;
    clDrive* EnsureDrive(char letter);
    void MarkDriveRemoved(char letter);
    void CloseDrive(char letter);
    void DriveMediaArrived(char letter);
    void DriveMediaRemoved(char letter);
    // Mask forms (bit 0 = A:).
    void SyncWithMask(uint32_t mask);
    void EnsureDrives(uint32_t mask);
    void MarkDrivesRemoved(uint32_t mask);
    void CloseDrives(uint32_t mask);
    void DrivesMediaArrived(uint32_t mask);
    void DrivesMediaRemoved(uint32_t mask);
    // The fixed drive that is exactly one extent on the disk starting at the sector; its length in
    // sectors goes to *sectors.
    clDrive* FindDriveByExtent(int32_t diskNumber, uint64_t startSector, uint64_t* sectors);
    // Volume label of the letter's root (at most 11 characters), or null.
    const char* GetVolumeLabel(char letter);

    clDrive* FirstDrive() const { return static_cast<clDrive*>(First); }

    char SystemLetter = 0;
    clDrive* SystemDrive = nullptr;

private:
    std::string label_;
};

class clWinDriveList : public clDriveList {
public:
    clKvexObject* CreateItem() override { return new clWinDrive; }
    void Enumerate() override;

    uint32_t LastMask = 0;
};

class clNtDriveList : public clWinDriveList {
public:
    clKvexObject* CreateItem() override { return new clNtDrive; }
    void Enumerate() override;

    // Gives lettered drives the volume interface (device node and path) that names their volume.
    void BindVolumeInterfaces();
};

clDriveList* CreateDriveList();
