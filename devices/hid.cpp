/*
 * Links HID devices to their USB device by device node, and reads their ids and report lengths
 * through a handle opened on demand. The list asks for the HID interface class once, when it is
 * built, and enumerates by it. Identify closes the handle when it is done, while text properties
 * are fetched on first use and kept in the device.
 */
#include "devices/hid.h"

#include <cstring>
#include <string>

#include "devices/device_io.h"
#include "devices/usb.h"
#include "winsupport/os.h"
#include "winsupport/text.h"

namespace {

// The text is stored in the device through a const_cast, so the returned pointer refers to the
// device's own field. A property that can't be read is not remembered, and the next call asks
// again.
const char* CachedText(const clDevice* d, bool friendly) {
    const char* field = friendly ? d->FriendlyName : d->DriverKey;
    if (field || d->DevNode == 0) return field;
    uint32_t size = 0;
    char* v = static_cast<char*>(GetDevNodeProperty(d->DevNode, friendly ? hw::kCmDrpDeviceDesc : hw::kCmDrpDriver,
                                                    hw::kRegSz, &size));
    if (!v) return nullptr;
    // The length is bounded by the reported size, in case the property has no terminating zero.
    std::string t(v, strnlen(v, size));
    FreeBlock(v);
    clDevice* self = const_cast<clDevice*>(d);
    if (friendly) self->SetFriendlyName(t.c_str());
    else self->SetDriverKey(t.c_str());
    return friendly ? d->FriendlyName : d->DriverKey;
}

}  // namespace

bool clHid::Attach(clDevice* other) {
    if (!other || other->DeviceKind != kDeviceKindUsbDevice || HidUsbDevice || DevNode == 0) return false;
    if (!IsDevNodeBelow(other->DevNode, DevNode)) return false;
    HidUsbDevice = static_cast<clUsbDevice*>(other);
    Announced = false;
    return true;
}

bool clHid::Detach(clDevice* other) {
    // The null test must come first: with nothing attached, HidUsbDevice is null too and would
    // match.
    if (!other || other != static_cast<clDevice*>(HidUsbDevice)) return false;
    HidUsbDevice = nullptr;
    SetRemoved(true);
    return true;
}

clWinHid::~clWinHid() { Close(); }

const char* clWinHid::GetFriendlyName() const { return CachedText(this, true); }
const char* clWinHid::GetDriverKey() const { return CachedText(this, false); }

void clWinHid::Close() { devio::CloseHandle(&Handle); }

hw::Handle clWinHid::OpenHandle() {
    // An open handle is reused until Close resets it. Being overlapped, it needs an OVERLAPPED
    // structure for reads and writes.
    if (Handle == hw::kInvalidHandle && Path)
        Handle = hw::Hardware().Open(std::string("\\\\.\\") + Path, hw::kGenericRead | hw::kGenericWrite,
                                     hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, hw::kFileFlagOverlapped);
    return Handle;
}

void clWinHid::Identify() {
    hw::Handle h = OpenHandle();
    if (h == hw::kInvalidHandle) return;
    hw::IHardware& hwi = hw::Hardware();
    hw::HidAttributes attributes;
    if (hwi.HidGetAttributes(h, &attributes)) {
        HidVendorId = attributes.VendorId;
        HidProductId = attributes.ProductId;
    }
    hw::HidPreparsed preparsed = 0;
    if (hwi.HidGetPreparsedData(h, &preparsed)) {
        hw::HidCaps caps;
        if (hwi.HidGetCaps(preparsed, &caps) == hw::kHidpStatusSuccess) {
            InputReportLength = caps.InputReportByteLength;
            OutputReportLength = caps.OutputReportByteLength;
        }
        // The preparsed data is released even when reading the capabilities fails.
        hwi.HidFreePreparsedData(preparsed);
    }
    Close();
}

void clWinHid::VerifyPresence() {
    if (!Path || !devio::IsDeviceOpenable(Path)) SetRemoved(true);
}

// If this fails, Enumerate does nothing, since InterfaceClass would hold no usable class.
clWinHidList::clWinHidList() { HaveInterfaceClass = hw::Hardware().HidGetHidGuid(&InterfaceClass); }

clWinHidList::~clWinHidList() {
    if (Notification) hw::Hardware().UnregisterNotification(Notification);
}

void clWinHidList::Enumerate() {
    if (HaveInterfaceClass) EnumerateInterfaces(InterfaceClass);
}

clHidList* CreateHidList() { return new clWinHidList; }
