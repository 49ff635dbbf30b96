// HID devices: USB identity and report lengths, tied to the USB device that carries them.
#pragma once

#include <cstdint>

#include "devices/device.h"

// Describes a HID device in two layers, the link to its USB device in the base class and the
// handle work in the Windows class, with lists whose CreateItem decides which of the two is made.
class clUsbDevice;

class clHid : public clDevice {
public:
    clHid() { DeviceKind = kDeviceKindHid; }
    bool Attach(clDevice* other) override;
    bool Detach(clDevice* other) override;

    uint16_t HidVendorId = 0;
    uint16_t HidProductId = 0;
    clUsbDevice* HidUsbDevice = nullptr;
};

class clWinHid : public clHid {
public:
    ~clWinHid() override;
    const char* GetFriendlyName() const override;
    const char* GetDriverKey() const override;
    void Close() override;
    void Identify() override;
    void VerifyPresence() override;

    hw::Handle OpenHandle();

    // Opened by OpenHandle on first need and closed by Close, Identify or the destructor.
    hw::Handle Handle = hw::kInvalidHandle;
    // Both lengths stay 0 until Identify has read the device's capabilities.
    uint16_t InputReportLength = 0;
    uint16_t OutputReportLength = 0;
};

class clHidList : public clDeviceList {
public:
    clHidList() { ListKind = kDeviceKindHid; }
    const char* GetClassCaption() const override { return "HID List"; }
    clKvexObject* CreateItem() override { return new clHid; }
};

class clWinHidList : public clHidList {
public:
    clWinHidList();
    ~clWinHidList() override;
    clKvexObject* CreateItem() override { return new clWinHid; }
    void Enumerate() override;

    bool HaveInterfaceClass = false;
    // Meaningful only while HaveInterfaceClass is true.
    hw::Guid InterfaceClass;
    hw::Notification Notification = 0;  // made by the map
};

clHidList* CreateHidList();
