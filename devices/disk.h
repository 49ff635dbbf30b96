// Physical disks: identity, bus, geometry and size, raw sector transfers, drive layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/disk_health.h"
#include "devices/partition_entries.h"

class clAta;
class clUsbDevice;

// Bus codes of a disk.
enum : uint32_t { kBusOther = 0, kBusScsi = 1, kBusAta = 2, kBusUsb = 3, kBusRaid = 4, kBus1394 = 5 };

#pragma pack(push, 1)
// The system's drive layout: partition count, signature, then the entries.
struct DriveLayoutInfo {
    uint32_t PartitionCount;
    uint32_t Signature;
    DriveLayoutEntry Entries[1];
};
#pragma pack(pop)

class clDisk : public clStorage {
public:
    clDisk() { DeviceKind = kDeviceKindDisk; }
    ~clDisk() override;

    bool Detach(clDevice* other) override;
    clUsbDevice* GetUsbDevice() override { return UsbDevice; }
    clScsi* GetScsi() override { return Scsi; }
    uint32_t GetSectorSize() override { return QuerySectorSize(); }
    uint64_t GetSectorCount() override { return QuerySectorCount(); }
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override { return ReadDiskSectors(first, buffer, count); }
    bool WriteSectors(uint64_t first, const void* buffer, uint32_t count) override {
        return WriteDiskSectors(first, buffer, count);
    }

    virtual void RefreshMedia() {}
    virtual const char* GetVendor() { return nullptr; }
    virtual const char* GetProduct() { return nullptr; }
    virtual const char* GetRevision() { return nullptr; }
    virtual const char* GetModel() { return nullptr; }
    // The serial number the device reports; null when it reports none.
    virtual const char* GetSerial() { return nullptr; }
    virtual clAta* GetAta() { return Ata; }
    virtual bool GetGeometry(uint32_t* heads, uint32_t* sectorsPerTrack) { return false; }
    // Bytes per sector; 0 when the disk reports a size that is not a power of two of at least 512.
    virtual uint32_t QuerySectorSize();
    virtual uint64_t QuerySectorCount() { return 0; }
    virtual bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) { return false; }
    virtual bool WriteDiskSectors(uint64_t first, const void* buffer, uint32_t count) { return false; }
    virtual bool FillDiskSectors(uint64_t first, uint64_t count, uint8_t value) { return FillSectors(first, count, value); }
    virtual bool AttachUsb(clUsbDevice* device) { return false; }
    // The disk's SMART report, asked once through its SCSI object (devices/disk_health.h); nothing
    // is known without a SCSI object or an answer.
    const DiskHealth& GetHealth();

    clUsbDevice* UsbDevice = nullptr;
    clScsi* Scsi = nullptr;  // owned
    clAta* Ata = nullptr;    // owned
    uint64_t SectorCount = 0;
    uint32_t Heads = 0;
    uint32_t SectorsPerTrack = 0;
    uint32_t SectorSize = 0;
    uint32_t BusType = kBusOther;
    bool RemovableMedia = false;
    bool WriteProtected = false;
    uint32_t Cylinders = 0;
    DiskHealth Health;
};

class clWinDisk : public clDisk {
public:
    const char* GetFriendlyName() const override;
    const char* GetDriverKey() const override;
    bool Attach(clDevice* other) override;
};

class clNtDisk : public clWinDisk {
public:
    ~clNtDisk() override;

    void Close() override;
    void Identify() override;
    void UpdateDeviceNumber() override;
    void VerifyPresence() override;
    void RefreshMedia() override;
    const char* GetVendor() override;
    const char* GetProduct() override;
    const char* GetRevision() override;
    const char* GetModel() override;
    const char* GetSerial() override;
    bool GetGeometry(uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t QuerySectorSize() override;
    uint64_t QuerySectorCount() override;
    bool ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) override;
    bool WriteDiskSectors(uint64_t first, const void* buffer, uint32_t count) override;
    bool AttachUsb(clUsbDevice* device) override;

    // The open handle, opened on demand (kInvalidHandle without a path or when it cannot be opened).
    hw::Handle OpenHandle();

    // Disk signature at byte 440 of sector 0; 0 when the read fails.
    uint32_t ReadSignature();
    // Owned copy of the system's drive layout (free with std::free), or null.
    DriveLayoutInfo* GetDriveLayout();
    bool SetDriveLayout(uint32_t signature, const PartitionTableEntry* entries, uint32_t count, uint32_t sectorSize);
    bool ClearDriveLayout(uint32_t signature);
    PartitionTableEntry* ReadPartitionEntries(uint32_t* count);
    // The extended drive layout; a device that refuses the extended request answers the old one,
    // given in style MBR. For style GPT, fromBackup tells whether the primary copy on the disk is
    // damaged (the disk's sectors are read for it).
    bool GetDriveLayoutEx(hw::DriveLayoutEx* layout);
    // Writes an extended layout (for style GPT the system writes the protective MBR, both headers
    // and arrays and their checksums).
    bool SetDriveLayoutEx(const hw::DriveLayoutEx& layout);

    bool OpenViaDriver = false;
    hw::Handle Handle = hw::kInvalidHandle;
    std::vector<uint8_t> Descriptor;  // storage device descriptor

private:
    bool GeometryAnswer(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack, uint32_t* bytesPerSector);
    bool SetLayout(const void* layout, uint32_t size);
    std::string vendor_, product_, revision_, model_, serial_;
};

class clDiskList : public clDeviceList {
public:
    clDiskList() { ListKind = kDeviceKindDisk; }
    const char* GetClassCaption() const override { return "Disk List"; }
    clKvexObject* CreateItem() override { return new clDisk; }
    clDisk* FirstDisk() const { return static_cast<clDisk*>(First); }
};

class clNtDiskList : public clDiskList {
public:
    clKvexObject* CreateItem() override { return new clNtDisk; }
    void Enumerate() override;
};

// The disk list of the running system (the NT family classes).
clDiskList* CreateDiskList();

// Pause between failed write attempts of a disk, in milliseconds.
constexpr uint32_t kWriteRetryPause = 1500;
