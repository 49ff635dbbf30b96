/*
 * Keeps a tree of device lists current and turns its state into arrival, removal and port-change
 * callbacks. Window callbacks refresh the tree, mark devices removed or close them, while the
 * reporting of devices is left to Dispatch. Dispatch walks the lists whose ListChanged flag is set
 * and hands their devices to ProcessDevice; a report that cannot go through sets the flag again,
 * so it is retried on a later pass. Each derived class adds a device family by calling its base
 * first and then appending its own list, and the USB layer replaces the flat walk with a recursive
 * one over hubs and ports. StartMap must run before events have any effect, since the handlers
 * return while Tree is null.
 */
#include "devices/device_map.h"

#include <string>

#include "devices/device_broadcast.h"
#include "devices/device_io.h"
#include "devices/disk.h"
#include "devices/drive.h"
#include "devices/hid.h"
#include "devices/optical.h"
#include "devices/privileges.h"
#include "devices/usb.h"
#include "winsupport/os.h"

namespace {

// The interface name of a device event with a leading "\\?\" or "\\.\" dropped.
std::string InterfaceName(uintptr_t value) {
    // The event value is the address of zero-terminated text. A null address gives an empty name,
    // which the callers skip instead of matching it against devices.
    const char* name = reinterpret_cast<const char*>(value);
    if (!name) return std::string();
    return devio::StripDevicePrefix(name);
}

}  // namespace

// ---- TclWinMap ----

TclWinMap::TclWinMap() {
    EnableAllPrivileges();
    LoadConfigManager();
}

// The callbacks are cleared before anything is deleted, so tearing down the tree or the window
// cannot call into the owner or back into this half-destroyed map. The window's hooks capture this
// and would otherwise dangle.
TclWinMap::~TclWinMap() {
    OnMessage = nullptr;
    OnDeviceArrival = nullptr;
    OnDeviceRemoval = nullptr;
    OnPortChange = nullptr;
    if (MessageWindow) {
        MessageWindow->OnMessage = nullptr;
        MessageWindow->OnDevicesChanged = nullptr;
        MessageWindow->OnTick = nullptr;
        MessageWindow->OnDeviceEvent = nullptr;
    }
    delete Tree;
    Tree = nullptr;
    delete MessageWindow;
    MessageWindow = nullptr;
    FreeConfigManager();
    DisableAllPrivileges();
}

bool TclWinMap::CreateLists() { return Tree != nullptr; }

void TclWinMap::RegisterNotifications() {}

hw::Notification TclWinMap::RegisterInterface(const hw::Guid& classId) {
    // A notification needs a receiving window, so registering before the message window exists
    // yields 0, which callers treat as not registered.
    hw::Window window = MessageWindow ? MessageWindow->GetWindow() : 0;
    if (!window) return 0;
    return hw::Hardware().RegisterInterfaceNotification(window, classId);
}

// The order matters: the lists must exist before RefreshAll fills them, and Dispatch then reports
// the devices already present, so OnDeviceArrival should be set before this call. The hooks are in
// place before Open starts the timer, and registration comes last because it needs the opened
// window.
bool TclWinMap::StartMap() {
    if (Tree) return true;
    Tree = new clDeviceTree;
    if (!MessageWindow && MessageWindowFactory) MessageWindow = MessageWindowFactory();
    if (!CreateLists()) return false;
    Tree->RefreshAll();
    Dispatch();
    if (!MessageWindow) return false;
    HookMessageWindow();
    if (!MessageWindow->Open()) return false;
    RegisterNotifications();
    return true;
}

// The hooks look up OnMessage and Tree when they fire, not when they are installed, so handlers
// set or replaced after StartMap still take effect. A refresh here only updates the tree; its
// arrivals and removals wait for the next Dispatch.
void TclWinMap::HookMessageWindow() {
    MessageWindow->OnMessage = [this](clMapMessage& message) {
        if (OnMessage) OnMessage(message);
    };
    MessageWindow->OnDevicesChanged = [this]() {
        ++RefreshCount;
        if (!Tree) return;
        // Must precede RefreshAll, so that the refresh does not work from port connections cached
        // before the change.
        BeforeRefresh();
        Tree->RefreshAll();
    };
    MessageWindow->OnTick = [this]() {
        if (Tree) Tree->PollAll();
    };
    MessageWindow->OnDeviceEvent = [this](uintptr_t data, int kind, int event) { OnDeviceEvent(data, kind, event); };
}

void TclWinMap::OnDeviceEvent(uintptr_t data, int kind, int event) {
    if (!Tree) return;
    switch (event) {
        case kDeviceEventArrival: DeviceArrived(data, kind); break;
        case kDeviceEventRemoved: DeviceRemoved(data, kind); break;
        case kDeviceEventQueryRemove: DeviceQueryRemove(data, kind); break;
        default: break;
    }
}

// An arriving interface or device node triggers an enumeration of the whole tree, whatever the
// value says. Volume kinds are ignored at this level and handled by TclWinDiskDriveMap.
void TclWinMap::DeviceArrived(uintptr_t value, int kind) {
    if (!Tree) return;
    if (kind == kDeviceDataInterface || kind == kDeviceDataDevNode) {
        BeforeRefresh();
        Tree->EnumerateAll();
    }
}

// Only marks the matching devices; the removal callback and the deletion follow in Dispatch,
// outside the window's event.
void TclWinMap::DeviceRemoved(uintptr_t value, int kind) {
    if (!Tree) return;
    if (kind == kDeviceDataInterface) {
        std::string name = InterfaceName(value);
        if (!name.empty()) Tree->MarkRemovedByPath(name.c_str());
    } else if (kind == kDeviceDataDevNode) {
        Tree->MarkRemovedByDevNode(uint32_t(value));
    }
}

// The system is asking whether the device may go, so matching devices are closed to release them
// but are not marked removed. They stay in their lists until a removal event or refresh says
// otherwise.
void TclWinMap::DeviceQueryRemove(uintptr_t value, int kind) {
    if (!Tree) return;
    if (kind == kDeviceDataInterface) {
        std::string name = InterfaceName(value);
        if (!name.empty()) Tree->CloseByPath(name.c_str());
    } else if (kind == kDeviceDataDevNode) {
        Tree->CloseByDevNode(uint32_t(value));
    }
}

void TclWinMap::Dispatch() {
    if (!Tree) return;
    Tree->CrossLink();
    for (clKvexObject* o = Tree->First; o; o = o->Next) {
        clDeviceList* list = static_cast<clDeviceList*>(o);
        if (!list->ListChanged) continue;
        // Cleared before the walk, not after it, because ProcessDevice sets it again for devices
        // that must be retried.
        list->ListChanged = false;
        for (clDevice* d = list->FirstDevice(); d;) {
            // ProcessDevice may remove and delete the device, so its successor is fetched first.
            clDevice* next = clDeviceList::NextDevice(d);
            ProcessDevice(list, d);
            d = next;
        }
    }
}

void TclWinMap::MarkAllRemovedAll() {
    if (Tree) Tree->MarkAllRemovedAll();
}

clDisk* TclWinMap::GetSystemDisk() const {
    // Null until the drive list has been made, which happens only in TclWinDiskDriveMap and the
    // classes derived from it.
    if (!DriveList || !DriveList->SystemDrive) return nullptr;
    return DriveList->SystemDrive->GetDisk();
}

bool TclWinMap::AnnounceDevice(clDeviceList* list, clDevice* device) {
    if (device->Announced) return true;
    if (!OnDeviceArrival) {
        list->ListChanged = true;
        return false;
    }
    // Set before the callback so that the handler can refuse the device by clearing it. A refused
    // device, like one that finds no handler, flags the list and is offered again on the next
    // Dispatch.
    device->Announced = true;
    OnDeviceArrival(device);
    if (!device->Announced) {
        list->ListChanged = true;
        return false;
    }
    return true;
}

// False means nobody was told, so the caller must keep the device and retry. The device still
// exists during the callback; deleting it is the caller's job afterwards.
bool TclWinMap::ReportRemoval(clDevice* device) {
    if (!OnDeviceRemoval || HoldRemovals) return false;
    OnDeviceRemoval(device);
    return true;
}

void TclWinMap::ProcessDevice(clDeviceList* list, clDevice* device) {
    if (!list || !device) return;
    if (device->Removed) {
        // With HoldRemovals set, the device stays here with its Removed mark, and the flag keeps
        // the list due for every Dispatch until the report goes through.
        if (ReportRemoval(device)) list->RemoveDevice(device);
        else list->ListChanged = true;
        return;
    }
    AnnounceDevice(list, device);
}

// ---- TclWinUsbMap ----

bool TclWinUsbMap::CreateLists() {
    if (!TclWinMap::CreateLists()) return false;
    UsbHciList = CreateUsbHciList();
    if (!UsbHciList) return false;
    Tree->AddList(UsbHciList);
    return true;
}

void TclWinUsbMap::RegisterNotifications() {
    TclWinMap::RegisterNotifications();
    auto* list = dynamic_cast<clWinUsbHciList*>(UsbHciList);
    if (!list) return;
    const hw::Guid classes[3] = {hw::kGuidUsbHostControllerInterface, hw::kGuidUsbHubInterface,
                                 hw::kGuidUsbDeviceInterface};
    for (int i = 0; i < 3; ++i)
        if (!list->Notifications[i]) list->Notifications[i] = RegisterInterface(classes[i]);
}

namespace {

// Descends through present hubs and drops the cached connection of ports where nothing is present.
// Occupied ports keep theirs. PortChanged makes the next WalkHub read the connection again and
// report the port.
void ForgetEmptyPorts(clUsbHub* hub) {
    for (clUsbPort* port = hub->FirstPort(); port; port = static_cast<clUsbPort*>(port->Next)) {
        clDevice* present = port->PresentDevice();
        if (auto* below = dynamic_cast<clUsbHub*>(present)) ForgetEmptyPorts(below);
        auto* winPort = dynamic_cast<clWinUsbPort*>(port);
        if (!present && winPort && winPort->Connection) {
            winPort->DropConnection();
            winPort->PortChanged = true;
        }
    }
}

}  // namespace

void TclWinUsbMap::BeforeRefresh() {
    if (!UsbHciList) return;
    for (clDevice* d = UsbHciList->FirstDevice(); d; d = clDeviceList::NextDevice(d)) {
        auto* hci = dynamic_cast<clUsbHci*>(d);
        // Removed controllers and root hubs are skipped, since their ports are about to be torn
        // down by ProcessDevice.
        if (hci && !hci->Removed && hci->RootHub && !hci->RootHub->Removed) ForgetEmptyPorts(hci->RootHub);
    }
}

bool TclWinUsbMap::DropRemovedOnPort(clUsbPort* port) {
    bool ok = true;
    for (clDevice* d = port->FirstDevice(); d;) {
        clDevice* next = clDeviceList::NextDevice(d);
        if (d->Removed) {
            auto* hub = dynamic_cast<clUsbHub*>(d);
            // A removed hub takes everything below it along, so its subtree is reported before the
            // hub itself is deleted from the port.
            bool reported = hub ? RemoveHubSubtree(hub) : ReportRemoval(d);
            if (reported) port->RemoveDevice(d);
            else ok = false;
        }
        d = next;
    }
    // The cached connection described what has gone: read it afresh when next asked.
    if (!port->PresentDevice())
        if (auto* winPort = dynamic_cast<clWinUsbPort*>(port)) winPort->DropConnection();
    return ok;
}

// Works depth first, so handlers hear about attached devices before the hub that carries them. The
// Removed marks below are not consulted: once the hub is gone, whatever hangs on it counts as gone
// too.
bool TclWinUsbMap::RemoveHubSubtree(clUsbHub* hub) {
    for (clUsbPort* port = hub->FirstPort(); port; port = static_cast<clUsbPort*>(port->Next)) {
        bool all = true;
        for (clDevice* d = port->FirstDevice(); d; d = clDeviceList::NextDevice(d)) {
            auto* below = dynamic_cast<clUsbHub*>(d);
            if (!(below ? RemoveHubSubtree(below) : ReportRemoval(d))) all = false;
        }
        // A port is emptied only when each of its devices was reported; otherwise its devices stay
        // for a later pass.
        if (all) {
            port->Clear();
            if (auto* winPort = dynamic_cast<clWinUsbPort*>(port)) winPort->DropConnection();
        }
    }
    return ReportRemoval(hub);
}

// The hub is announced before anything on its ports, so handlers meet a parent before its
// children. If the hub is refused, its ports are not visited in this pass. A failure on one port
// does not stop the others; it only makes the result false, which has the caller flag the list for
// a retry.
bool TclWinUsbMap::WalkHub(clDeviceList* list, clUsbHub* hub) {
    if (!AnnounceDevice(list, hub)) return false;
    bool ok = true;
    for (clUsbPort* port = hub->FirstPort(); port; port = static_cast<clUsbPort*>(port->Next)) {
        auto* winPort = dynamic_cast<clWinUsbPort*>(port);
        if (winPort && winPort->PortChanged) {
            winPort->ReadConnection();
            if (OnPortChange) {
                // Cleared only when a handler exists, so a change is not lost without one, and
                // before the call, so the handler can set it again.
                winPort->PortChanged = false;
                OnPortChange(winPort);
            }
        }
        // Removals come before the look at the present device, so when one device replaces another
        // on a port, the old one is reported gone before the new one is announced.
        if (!DropRemovedOnPort(port)) ok = false;
        clDevice* present = port->PresentDevice();
        if (!present) {
            // An empty port stays marked, so each later walk reads its connection afresh and
            // reports it through OnPortChange.
            if (winPort) winPort->PortChanged = true;
            continue;
        }
        auto* below = dynamic_cast<clUsbHub*>(present);
        if (!(below ? WalkHub(list, below) : AnnounceDevice(list, present))) ok = false;
    }
    return ok;
}

// Only host controllers of the USB list take the tree walk; other devices, including those of
// lists added by derived classes, fall back to the base rule.
void TclWinUsbMap::ProcessDevice(clDeviceList* list, clDevice* device) {
    auto* hci = dynamic_cast<clUsbHci*>(device);
    if (!list || list != UsbHciList || !hci) {
        TclWinMap::ProcessDevice(list, device);
        return;
    }
    if (hci->Removed) {
        if (hci->RootHub) {
            // The root hub hangs on the controller through RootHub and not through a port, so it
            // is deleted here by hand and the pointer cleared.
            if (RemoveHubSubtree(hci->RootHub)) {
                delete hci->RootHub;
                hci->RootHub = nullptr;
            } else {
                list->ListChanged = true;
            }
        }
        // The controller goes only with its root hub reported.
        if (!hci->RootHub && ReportRemoval(hci)) list->RemoveDevice(hci);
        else list->ListChanged = true;
        return;
    }
    // A refused controller has already flagged the list inside AnnounceDevice, so returning is
    // enough for a retry.
    if (!AnnounceDevice(list, hci) || !hci->RootHub) return;
    clUsbHub* root = hci->RootHub;
    // The root hub can be gone while its controller remains; the controller then stays listed with
    // a null RootHub.
    if (root->Removed) {
        if (RemoveHubSubtree(root)) {
            delete root;
            hci->RootHub = nullptr;
        } else {
            list->ListChanged = true;
        }
    } else if (!WalkHub(list, root)) {
        list->ListChanged = true;
    }
}

// ---- TclWinUsbHidMap ----

bool TclWinUsbHidMap::CreateLists() {
    if (!TclWinUsbMap::CreateLists()) return false;
    HidList = CreateHidList();
    if (!HidList) return false;
    Tree->AddList(HidList);
    return true;
}

void TclWinUsbHidMap::RegisterNotifications() {
    TclWinUsbMap::RegisterNotifications();
    auto* list = dynamic_cast<clWinHidList*>(HidList);
    if (!list || list->Notification) return;
    hw::Guid hid = hw::kGuidHidInterface;
    // The constant is put back on failure because the call was given the variable to write into.
    if (!hw::Hardware().HidGetHidGuid(&hid)) hid = hw::kGuidHidInterface;
    list->Notification = RegisterInterface(hid);
}

// ---- TclWinDiskMap ----

TclWinDiskMap::~TclWinDiskMap() {
    if (DiskNotification) hw::Hardware().UnregisterNotification(DiskNotification);
    DiskNotification = 0;
}

bool TclWinDiskMap::CreateLists() {
    if (!TclWinUsbHidMap::CreateLists()) return false;
    DiskList = CreateDiskList();
    if (!DiskList) return false;
    Tree->AddList(DiskList);
    return true;
}

void TclWinDiskMap::RegisterNotifications() {
    TclWinUsbHidMap::RegisterNotifications();
    // The handle is kept in the map itself, which is why this class has its own destructor to
    // release it.
    if (!DiskNotification) DiskNotification = RegisterInterface(hw::kGuidDiskInterface);
}

// ---- TclWinDiskDriveMap ----

bool TclWinDiskDriveMap::CreateLists() {
    if (!TclWinDiskMap::CreateLists()) return false;
    DriveList = CreateDriveList();
    if (!DriveList) return false;
    Tree->AddList(DriveList);
    return true;
}

// The base acts on interface and device-node kinds and this level on the two volume kinds, so no
// kind is handled twice. For volumes the value is a unit mask, and one event can cover several
// drives. The removal and query-remove overrides divide the work the same way.
void TclWinDiskDriveMap::DeviceArrived(uintptr_t value, int kind) {
    TclWinDiskMap::DeviceArrived(value, kind);
    if (!DriveList) return;
    if (kind == kDeviceDataVolume) DriveList->EnsureDrives(uint32_t(value));
    else if (kind == kDeviceDataVolumeMedia) DriveList->DrivesMediaArrived(uint32_t(value));
}

void TclWinDiskDriveMap::DeviceRemoved(uintptr_t value, int kind) {
    TclWinDiskMap::DeviceRemoved(value, kind);
    if (!DriveList) return;
    if (kind == kDeviceDataVolume) DriveList->MarkDrivesRemoved(uint32_t(value));
    else if (kind == kDeviceDataVolumeMedia) DriveList->DrivesMediaRemoved(uint32_t(value));
}

void TclWinDiskDriveMap::DeviceQueryRemove(uintptr_t value, int kind) {
    TclWinDiskMap::DeviceQueryRemove(value, kind);
    if (!DriveList) return;
    // A media change closes the drives just as a volume removal does, since open handles would
    // hold on to the medium in either case.
    if (kind == kDeviceDataVolume || kind == kDeviceDataVolumeMedia) DriveList->CloseDrives(uint32_t(value));
}

// ---- TclWinDiskDriveOpticalMap ----

bool TclWinDiskDriveOpticalMap::CreateLists() {
    if (!TclWinDiskDriveMap::CreateLists()) return false;
    OpticalList = CreateOpticalList();
    if (!OpticalList) return false;
    Tree->AddList(OpticalList);
    return true;
}

void TclWinDiskDriveOpticalMap::RegisterNotifications() {
    TclWinDiskDriveMap::RegisterNotifications();
    auto* list = dynamic_cast<clWinOpticalList*>(OpticalList);
    // The cast yields null if the factory made another kind of list, and registration is then
    // skipped without failing StartMap.
    if (list && !list->Notification) list->Notification = RegisterInterface(hw::kGuidCdRomInterface);
}
