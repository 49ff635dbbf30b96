// Optical drives: identity, capabilities, profiles and read-only sector access to the disc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/device.h"

// Models an optical drive in layers: the base class holds the disc, command object and query
// results, the next adds text properties, and the NT class adds the handle and sector reads.
// Readiness, sector size and sector count all derive from Disc, so replacing or deleting it
// changes the three together. Each list class creates the drive class of its own layer.
class clNtOpticalScsi;

class clOpticalDisc : public clKvexObject {
public:
    uint32_t BlockLength = 0;
    uint32_t LastBlock = 0;
};

class clOptical : public clStorage {
public:
    clOptical() { DeviceKind = kDeviceKindOptical; }
    ~clOptical() override;

    bool Attach(clDevice* other) override;
    bool Detach(clDevice* other) override;
    clUsbDevice* GetUsbDevice() override { return OpticalUsbDevice; }
    clScsi* GetScsi() override { return Scsi; }
    bool IsReady() override { return Disc != nullptr; }
    void OnMediaArrived() override;
    void OnMediaRemoved() override;
    uint32_t GetSectorSize() override { return Disc ? Disc->BlockLength : 0; }
    // LastBlock is an address counted from 0, so 999 means 1000 sectors. It is widened before the
    // addition, or 0xFFFFFFFF would wrap to 0.
    uint64_t GetSectorCount() override { return Disc ? uint64_t(Disc->LastBlock) + 1 : 0; }
    // Writing is refused whatever the arguments.
    bool WriteSectors(uint64_t, const void*, uint32_t) override { return false; }

    virtual bool ReadCapabilities();
    virtual const char* GetVendor() { return nullptr; }
    virtual const char* GetProduct() { return nullptr; }
    virtual const char* GetRevision() { return nullptr; }
    // GET CONFIGURATION: current profile and the profile list (only while none is known).
    bool ReadConfiguration();

    clUsbDevice* OpticalUsbDevice = nullptr;
    clScsi* Scsi = nullptr;          // owned
    clOpticalDisc* Disc = nullptr;   // owned
    uint8_t* Capabilities = nullptr; // owned
    // Counts the bytes from the capabilities page to the end of the answer, not the page alone.
    uint16_t CapabilitiesLength = 0;
    // 10 or 6 once that form of the command has delivered the page, 0 before.
    uint8_t ModeSenseKind = 0;
    uint8_t* Profiles = nullptr;     // owned
    uint32_t BusType = 0;
    // Number of four-byte entries in Profiles.
    uint32_t ProfileCount = 0;
    uint16_t CurrentProfile = 0;
};

class clWinOptical : public clOptical {
public:
    const char* GetFriendlyName() const override;
    const char* GetDriverKey() const override;
};

class clNtOptical : public clWinOptical {
public:
    ~clNtOptical() override;
    void Close() override;
    void Identify() override;
    void UpdateDeviceNumber() override;
    bool ReadSectors(uint64_t first, void* buffer, uint32_t count) override;
    const char* GetVendor() override;
    const char* GetProduct() override;
    const char* GetRevision() override;

    hw::Handle OpenHandle();

    // Shared by sector reads, device queries and the SCSI object, so Close affects them all.
    hw::Handle Handle = hw::kInvalidHandle;
    std::vector<uint8_t> Descriptor;

private:
    // Tells OpenHandle whether the SCSI object needs the 64-bit layout.
    bool openedByDriver_ = false;
    // Back the pointers returned by GetVendor, GetProduct and GetRevision; a later call of the
    // same getter may invalidate its earlier pointer.
    std::string vendor_, product_, revision_;
};

class clOpticalList : public clDeviceList {
public:
    clOpticalList() { ListKind = kDeviceKindOptical; }
    const char* GetClassCaption() const override { return "Optical List"; }
    clKvexObject* CreateItem() override { return new clOptical; }
};

class clWinOpticalList : public clOpticalList {
public:
    ~clWinOpticalList() override;
    clKvexObject* CreateItem() override { return new clWinOptical; }
    hw::Notification Notification = 0;  // CD-ROM interface registration (made by the map)
};

class clNtOpticalList : public clWinOpticalList {
public:
    clKvexObject* CreateItem() override { return new clNtOptical; }
    void Enumerate() override;
};

clOpticalList* CreateOpticalList();
