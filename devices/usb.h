// The USB tree: host controllers, root and external hubs, their ports and the devices on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/device.h"

class clUsbHci;
class clUsbHub;
class clUsbPort;
class clWinUsbPort;

// Node-connection information layout (365 bytes).
enum : uint32_t {
    kConnIndex = 0,
    kConnDeviceDescriptor = 4,
    kConnCurrentConfig = 22,
    kConnLowSpeed = 23,
    kConnDeviceIsHub = 24,
    kConnDeviceAddress = 25,
    kConnOpenPipes = 27,
    kConnStatus = 31,
    kConnPipes = 35,
    kConnPipeSize = 11,
    kConnMaxPipes = 30,
    kConnSize = 365,
    kConnCompared = 35,  // bytes compared to tell a changed connection
};
enum : uint32_t { kUsbDeviceConnected = 1 };
constexpr uint32_t kHubDescriptorSize = 71;

class clUsbDevice : public clDevice {
public:
    clUsbDevice() { DeviceKind = kDeviceKindUsbDevice; }
    ~clUsbDevice() override;

    void SetRemoved(bool flag) override;
    // 18-byte device descriptor from the parent port's connection; null without a present port.
    virtual const uint8_t* GetDeviceDescriptor();
    virtual const char* GetManufacturer();
    virtual const char* GetProduct();
    bool ProductEquals(const char* text);
    bool ManufacturerEquals(const char* text);

    clWinUsbPort* ParentPort() const;

    char* Manufacturer = nullptr;
    char* Product = nullptr;
    uint16_t DeviceAddress = 0;
    uint16_t UsbVersion = 0;

protected:
    bool versionKnown_ = false;
    bool ReadString(uint8_t indexOffset, char** cache);
};

class clWinUsbDevice : public clUsbDevice {
public:
    const char* GetFriendlyName() const override;
    const char* GetDriverKey() const override;
    const char* GetManufacturer() override;
    const char* GetProduct() override;
};

class clUsbHub : public clDevice {
public:
    clUsbHub() { DeviceKind = kDeviceKindUsbHub; }

    void SetRemoved(bool flag) override;
    clDevice* MatchPath(const char* text) override;
    clDevice* MatchDevNode(uint32_t handle) override;
    // Root hub: the controller's number as text; others: parent location "-" port number.
    virtual std::string GetLocation();
    virtual clUsbPort* GetParentPort();
    virtual clUsbHci* GetController();
    // The offer rule of the device lists for the hub itself and everything on its ports.
    virtual void OfferHubTo(clDeviceList* list, bool* changed);
    virtual bool ReadHubDescriptor() { return false; }
    virtual void CheckPorts() {}
    virtual const char* GetPortDriverKey(clUsbPort* port) { return nullptr; }
    virtual uint32_t FindChildByDriverKey(const char* key) { return 0; }

    clUsbPort* FirstPort() const;

    bool IsRootHub = false;
};

class clUsbGenHub : public clUsbHub {
public:
    ~clUsbGenHub() override;
    void Identify() override;
    bool ReadHubDescriptor() override;

    uint8_t* HubDescriptor = nullptr;  // 71 bytes
    uint16_t DeviceAddress = 0;

protected:
    bool StoreHubDescriptor(const uint8_t* descriptor, uint32_t length);
};

class clWinUsbHub : public clUsbGenHub {
public:
    ~clWinUsbHub() override;
    const char* GetFriendlyName() const override;
    const char* GetDriverKey() const override;
    void Close() override;
    bool ReadHubDescriptor() override;
    void CheckPorts() override;
    const char* GetPortDriverKey(clUsbPort* port) override;
    uint32_t FindChildByDriverKey(const char* key) override;

    hw::Handle OpenHandle();
    // Walks the ports: creates what appeared, drops what changed kind or left.
    void WalkHub();
    // Node-connection name of a port (the name of the hub on it); empty when none.
    std::string GetConnectionName(clUsbPort* port);
    clUsbHub* CreateHubOnPort(clWinUsbPort* port, uint32_t node);
    clUsbDevice* CreateDeviceOnPort(clWinUsbPort* port, uint32_t node, const char* path);

    hw::Handle Handle = hw::kInvalidHandle;

protected:
    void PutOnPort(clWinUsbPort* port, clDevice* object);
};

class clWinUsbRootHub : public clWinUsbHub {
public:
    clWinUsbRootHub() { IsRootHub = true; }
    bool ReadHubDescriptor() override;
};

class clWinUsbVirtualRootHub : public clWinUsbRootHub {
public:
    void CheckPorts() override;
    const char* GetPortDriverKey(clUsbPort* port) override;
    uint32_t FindChildByDriverKey(const char* key) override;
};

// A hub port: the list of the hub or device connected to it.
class clUsbPort : public clDeviceList {
public:
    clUsbHub* Hub() const { return static_cast<clUsbHub*>(static_cast<clKvexObject*>(Owner)); }
    // The present object on the port, or null.
    clDevice* PresentDevice() const;
    void MarkAllOnPortRemoved();

    uint32_t PortNumber = 0;
};

class clWinUsbPort : public clUsbPort {
public:
    ~clWinUsbPort() override;
    // Reads the connection (up to 5 attempts); true when it changed.
    bool ReadConnection();
    // The cached connection, read when none is cached; null when it cannot be read.
    const uint8_t* GetConnection();
    bool IsConnected();
    void DropConnection();

    bool PortChanged = true;
    uint8_t* Connection = nullptr;  // kConnSize bytes
    char* PortDriverKey = nullptr;
};

class clUsbHci : public clDevice {
public:
    clUsbHci() { DeviceKind = kDeviceKindUsbHci; }
    ~clUsbHci() override;
    void SetRemoved(bool flag) override;
    clDevice* MatchPath(const char* text) override;
    clDevice* MatchDevNode(uint32_t handle) override;

    clUsbHub* RootHub = nullptr;  // owned
};

class clWinUsbHci : public clUsbHci {
public:
    ~clWinUsbHci() override;
    const char* GetFriendlyName() const override;
    const char* GetDriverKey() const override;
    void Close() override;
    void VerifyPresence() override;

    hw::Handle OpenHandle();
    // The controller's own driver key name and root hub name; empty when not answered.
    std::string QueryDriverKeyName();
    std::string QueryRootHubName();

    hw::Handle Handle = hw::kInvalidHandle;
};

class clUsbHciList : public clDeviceList {
public:
    clUsbHciList() { ListKind = kDeviceKindUsbHci; }
    const char* GetClassCaption() const override { return "USB Hci List"; }
    void OfferTo(clDeviceList* other) override;
    clUsbHci* FirstHci() const { return static_cast<clUsbHci*>(First); }
};

class clWinUsbHciList : public clUsbHciList {
public:
    clKvexObject* CreateItem() override { return new clWinUsbHci; }
    void Enumerate() override;
    void RefreshList() override;

    // The object (controller, hub or device) whose device node is `node`, or null.
    clDevice* FindNode(uint32_t node) const;

    // Device-notification registrations of the three USB interface classes (made by the map).
    hw::Notification Notifications[3] = {};
    ~clWinUsbHciList() override;

private:
    void ControllersByName();
    void ControllersByInterface();
    void RootHubs();
    void HubsByInterface();
    void DevicesByInterface();
    void WalkAll();
};

clUsbHciList* CreateUsbHciList();

// Number of controller names "HCD0" ... tried.
constexpr uint32_t kMaxControllerNames = 32;
