// Device identity, the presence protocol, device lists and the sector interface of disks and drives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsupport/kvex_object.h"
#include "platform/hw/hardware.h"

// Device kinds; every list carries the kind of the devices it holds.
enum : uint16_t {
    kDeviceKindPlain = 0,  // plain device or clone dock
    kDeviceKindDisk = 1,
    kDeviceKindDrive = 2,
    kDeviceKindHid = 3,
    kDeviceKindUsbHci = 4,
    kDeviceKindUsbHub = 5,
    kDeviceKindUsbDevice = 6,
    kDeviceKindOptical = 7,
};

class clDeviceList;
class clScsi;
class clUsbDevice;

// Texts are narrow (the ANSI code page), owned by the device; null when not known.
class clDevice : public clKvexObjectList {
public:
    clDevice() = default;
    ~clDevice() override;

    virtual const char* GetPath() const { return Path; }
    virtual const char* GetFriendlyName() const { return FriendlyName; }
    virtual const char* GetDriverKey() const { return DriverKey; }
    virtual void SetRemoved(bool flag) { Removed = flag; }
    // This device when it is present and its path equals the text ignoring case; otherwise null.
    virtual clDevice* MatchPath(const char* text);
    // This device when it is present and carries the (non-null) handle; otherwise null.
    virtual clDevice* MatchDevNode(uint32_t handle);
    virtual void Poll() {}
    virtual void Close() {}
    // Called once after creation with Path/DevNode set: opens, reads the identity, closes.
    virtual void Identify() {}
    virtual void UpdateDeviceNumber() {}
    // Sets Removed when the device can no longer be opened.
    virtual void VerifyPresence() {}
    // Links this device to one of another kind; true when a link was made.
    virtual bool Attach(clDevice* other) { return false; }
    // Drops a link to a device that went away (and marks this one removed); true when it did.
    virtual bool Detach(clDevice* other) { return false; }
    virtual bool Reserved19() { return false; }

    // Copy the text (null allowed) and free the previous one.
    void SetPath(const char* text);
    void SetFriendlyName(const char* text);
    void SetDriverKey(const char* text);

    char* Path = nullptr;
    char* FriendlyName = nullptr;
    char* DriverKey = nullptr;
    bool Removed = true;
    uint16_t DeviceKind = kDeviceKindPlain;
    uint32_t DevNode = 0;
    int32_t DeviceNumber = -1;
    bool Announced = false;
};

// Sector interface shared by disks, drives and optical drives. Sector numbers are 64-bit,
// counts are in sectors, buffers hold count * GetSectorSize() bytes; true = done.
class clStorage : public clDevice {
public:
    virtual clUsbDevice* GetUsbDevice() { return nullptr; }
    virtual clScsi* GetScsi() { return nullptr; }
    virtual bool IsReady() { return true; }
    virtual void OnMediaArrived() {}
    virtual void OnMediaRemoved() {}
    virtual uint32_t GetSectorSize() { return 0; }
    virtual uint64_t GetSectorCount() { return 0; }
    virtual bool ReadSectors(uint64_t first, void* buffer, uint32_t count) { return false; }
    virtual bool WriteSectors(uint64_t first, const void* buffer, uint32_t count) { return false; }

    // Writes count sectors of the byte value from first on, in chunks of at most 64 sectors.
    // A count of 0 writes nothing and succeeds; false on the first failed write, when no
    // buffer can be had, or when the sector size is unusable.
    bool FillSectors(uint64_t first, uint64_t count, uint8_t value);
};

// True for a sector size the layout arithmetic can use: a power of two of at least 512 bytes
// (and at most 64 KiB).
bool IsUsableSectorSize(uint32_t size);

class clDeviceList : public clKvexObjectList {
public:
    virtual void OnChanged() {}
    virtual void Hook7() {}
    // VerifyPresence on every device; sets ListChanged when any device is now removed.
    virtual void CheckPresence();
    // Adds the devices that the system reports and the list does not hold yet.
    virtual void Enumerate() {}
    virtual void RefreshList();
    virtual void PollAll();
    // Unlinks, reports the change and deletes the device.
    virtual void RemoveDevice(clDevice* device);
    virtual bool IsGone(clDevice* device);
    virtual void MarkAllRemoved();
    // Attaches (or detaches, for removed devices) every device of this list to the present
    // devices of the other list; only when either list changed.
    virtual void OfferTo(clDeviceList* other);

    clDevice* AddDevice();
    clDevice* FindByPath(const char* text) const;
    clDevice* FindByDevNode(uint32_t handle) const;
    clDevice* FindByDriverKey(const char* text) const;
    // Adds one device for every present device exposing the interface class that the list does
    // not hold yet; an unopenable device is added without a path.
    void EnumerateInterfaces(const hw::Guid& interfaceClass);

    clDevice* FirstDevice() const { return static_cast<clDevice*>(First); }
    static clDevice* NextDevice(const clDevice* d) { return static_cast<clDevice*>(d->Next); }

    uint16_t ListKind = kDeviceKindPlain;
    bool ListChanged = false;
};

class clDeviceTree : public clKvexObjectList {
public:
    // Appends the list and hands it to the tree.
    void AddList(clDeviceList* list);

    clDeviceList* FindList(uint16_t kind) const;
    clDevice* FirstOfKind(uint16_t kind) const;
    void RefreshAll();
    void EnumerateAll();
    void PollAll();
    void MarkAllRemovedAll();
    void CrossLink();
    void MarkRemovedByPath(const char* text);
    void MarkRemovedByDevNode(uint32_t handle);
    void CloseByPath(const char* text);
    void CloseByDevNode(uint32_t handle);
};

// Case-insensitive (ASCII) comparison of two texts; false when either is null.
bool DeviceTextEqual(const char* a, const char* b);
