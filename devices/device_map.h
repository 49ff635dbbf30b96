// The device map: owns the device tree, keeps it up to date from the hidden message window's
// device-change callbacks, and announces arrivals and removals through its events.
//
// Use (the page list of the main program):
//   map->OnDeviceArrival = ...; map->OnDeviceRemoval = ...; map->OnMessage = ...;
//   map->StartMap();            // first enumeration; Dispatch reports what is present
//   map->Dispatch();            // on the 100 ms poll timer: queued arrivals and removals
// OnDeviceRemoval is called just before the device is deleted. While HoldRemovals is set (a clone
// is running), removed devices are kept and reported by the first Dispatch after it is cleared.
#pragma once

#include <cstdint>
#include <functional>

#include "devices/device.h"

class clDisk;
class clDriveList;
class clHidList;
class clOpticalList;
class clUsbHciList;
class clUsbHub;
class clUsbPort;
class clDiskList;

// A message of the hidden window as the map hands it on; a handler may set Result.
struct clMapMessage {
    uint32_t Message = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

// The hidden message window as the map sees it. The Win32 one wraps TclWinMessage
// (devices/device_map_win.h); tests drive one by hand.
class clMapMessageWindow {
public:
    virtual ~clMapMessageWindow() = default;
    // Creates the window and starts its 100 ms timer.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // The window that device-interface notifications are registered for; 0 = none.
    virtual hw::Window GetWindow() const = 0;

    std::function<void(clMapMessage& message)> OnMessage;
    // About one second after the last change notice.
    std::function<void()> OnDevicesChanged;
    // Every tick while no change is pending.
    std::function<void()> OnTick;
    // Device arrival (1), removal (2), query remove (3) with data of a kind: 1 unit mask, 2 unit
    // mask of a media change, 3 address of a zero-terminated interface name, 4 device-node handle.
    std::function<void(uintptr_t data, int kind, int event)> OnDeviceEvent;
};

class TclWinMap {
public:
    TclWinMap();
    virtual ~TclWinMap();
    TclWinMap(const TclWinMap&) = delete;
    TclWinMap& operator=(const TclWinMap&) = delete;

    virtual void DeviceArrived(uintptr_t value, int kind);
    virtual void DeviceRemoved(uintptr_t value, int kind);
    virtual void DeviceQueryRemove(uintptr_t value, int kind);
    // Each class appends its list to Tree after its base; the base answers whether Tree exists.
    virtual bool CreateLists();
    // Each class registers the window for its list's interface class after its base.
    virtual void RegisterNotifications();
    virtual void ProcessDevice(clDeviceList* list, clDevice* device);

    // Builds the tree, the first refresh and dispatch, hooks and opens the message window and
    // registers the notifications. False when the lists or the window cannot be made.
    bool StartMap();
    // Cross-links the tree, then announces the devices of every changed list.
    void Dispatch();
    // The next Dispatch reports every device as removed.
    void MarkAllRemovedAll();
    // The disk of the drive list's system drive, or null.
    clDisk* GetSystemDisk() const;

    clDeviceTree* Tree = nullptr;                // owned
    clMapMessageWindow* MessageWindow = nullptr;  // owned
    std::function<void(clMapMessage& message)> OnMessage;
    std::function<void(clDevice* device)> OnDeviceArrival;
    std::function<void(clDevice* device)> OnDeviceRemoval;
    std::function<void(clUsbPort* port)> OnPortChange;

    // Makes the message window StartMap opens (set by the Win32 glue or a test).
    std::function<clMapMessageWindow*()> MessageWindowFactory;
    // Removed devices stay in their lists (and are reported later) while this is set.
    bool HoldRemovals = false;
    // Number of refreshes run for OnDevicesChanged (one per burst of change notices).
    int RefreshCount = 0;

    // The lists, once CreateLists has made them (owned by Tree).
    clUsbHciList* UsbHciList = nullptr;
    clHidList* HidList = nullptr;
    clDiskList* DiskList = nullptr;
    clDriveList* DriveList = nullptr;
    clOpticalList* OpticalList = nullptr;

protected:
    // Called before the tree is enumerated or refreshed for a change notice.
    virtual void BeforeRefresh() {}
    // Registration through the hardware seam; 0 without a window.
    hw::Notification RegisterInterface(const hw::Guid& classId);
    // Base rule for a present device. True when it is announced (or already was).
    bool AnnounceDevice(clDeviceList* list, clDevice* device);
    // Reports a removed device; true when the report went through (the caller deletes it).
    bool ReportRemoval(clDevice* device);

private:
    void HookMessageWindow();
    void OnDeviceEvent(uintptr_t data, int kind, int event);
};

class TclWinUsbMap : public TclWinMap {
public:
    bool CreateLists() override;
    void RegisterNotifications() override;
    void ProcessDevice(clDeviceList* list, clDevice* device) override;

protected:
    // Empty ports forget their cached connection, so that a device that arrived there is seen.
    void BeforeRefresh() override;
    // Reports the removal of everything on the hub's ports and then of the hub; true when every
    // report went through (the caller then deletes the hub).
    bool RemoveHubSubtree(clUsbHub* hub);
    // Announces a present hub and walks its ports; false when any announcement did not go through.
    bool WalkHub(clDeviceList* list, clUsbHub* hub);
    // Reports and deletes the removed objects of a port; false when a report did not go through.
    bool DropRemovedOnPort(clUsbPort* port);
};

class TclWinUsbHidMap : public TclWinUsbMap {
public:
    bool CreateLists() override;
    void RegisterNotifications() override;
};

class TclWinDiskMap : public TclWinUsbHidMap {
public:
    ~TclWinDiskMap() override;
    bool CreateLists() override;
    void RegisterNotifications() override;

    // The disk interface registration (the disk list keeps none of its own).
    hw::Notification DiskNotification = 0;
};

class TclWinDiskDriveMap : public TclWinDiskMap {
public:
    void DeviceArrived(uintptr_t value, int kind) override;
    void DeviceRemoved(uintptr_t value, int kind) override;
    void DeviceQueryRemove(uintptr_t value, int kind) override;
    bool CreateLists() override;
};

class TclWinDiskDriveOpticalMap : public TclWinDiskDriveMap {
public:
    bool CreateLists() override;
    void RegisterNotifications() override;
};
