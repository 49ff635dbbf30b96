/*
 * Runs optical drives: SCSI commands fetch the capabilities, profiles and disc size, while sector
 * reads go straight through the drive's handle. Identify has to create the command object first,
 * because the queries that follow return early without one. That object borrows the drive's
 * handle, which OpenHandle opens on demand and Close drops. Disc is made once the unit reports
 * ready and deleted on removal, and ReadSectors refuses to work without it.
 */
#include "devices/optical.h"

#include <cstdlib>
#include <cstring>

#include "devices/device_io.h"
#include "devices/driver_gateway.h"
#include "devices/scsi.h"
#include "devices/usb.h"
#include "winsupport/os.h"
#include "winsupport/text.h"


namespace {

uint8_t* CopyBytes(const uint8_t* p, size_t n) {
    // At least one byte is requested, so a null result means that memory ran out and not that n
    // was 0.
    uint8_t* c = static_cast<uint8_t*>(std::calloc(n ? n : 1, 1));
    if (c) std::memcpy(c, p, n);
    return c;
}

}  // namespace

hw::Handle clNtOpticalScsi::GetScsiHandle() {
    // An owner of another type makes the cast yield null, which ends in an invalid handle.
    clNtOptical* drive = dynamic_cast<clNtOptical*>(static_cast<clKvexObject*>(Owner));
    return drive ? drive->OpenHandle() : hw::kInvalidHandle;
}

// ---- clOptical ----

clOptical::~clOptical() {
    delete Scsi;
    delete Disc;
    std::free(Capabilities);
    std::free(Profiles);
}

bool clOptical::Attach(clDevice* other) {
    if (!other || other->DeviceKind != kDeviceKindUsbDevice || OpticalUsbDevice || DevNode == 0) return false;
    if (!IsDevNodeBelow(other->DevNode, DevNode)) return false;
    OpticalUsbDevice = static_cast<clUsbDevice*>(other);
    BusType = 3;
    Announced = false;
    return true;
}

bool clOptical::Detach(clDevice* other) {
    if (!other || other != static_cast<clDevice*>(OpticalUsbDevice)) return false;
    OpticalUsbDevice = nullptr;
    SetRemoved(true);
    return true;
}

void clOptical::OnMediaArrived() {
    if (Disc || !Scsi) return;
    uint32_t last = 0, length = 0;
    // A failed capacity query doesn't stop the arrival: a ready unit still gets a Disc, with both
    // values 0, and ReadSectors then turns down its block length.
    if (!Scsi->ReadCapacity(&last, &length)) last = length = 0;
    if (!Scsi->TestUnitReady()) return;
    Disc = new clOpticalDisc;
    Disc->Owner = this;
    Disc->BlockLength = length;
    Disc->LastBlock = last;
}

void clOptical::OnMediaRemoved() {
    delete Disc;
    Disc = nullptr;
}

// Tries the 10-byte command, then the 6-byte one, and remembers in ModeSenseKind which of them
// delivered the page. Later calls send only that one.
bool clOptical::ReadCapabilities() {
    if (!Scsi) return false;
    for (int k = 0; k < 2; ++k) {
        uint8_t kind = ModeSenseKind ? ModeSenseKind : (k == 0 ? 10 : 6);
        if (ModeSenseKind && k == 1) break;
        uint32_t length = 0;
        const uint8_t* d = kind == 10 ? Scsi->ModeSense10(0x2A, &length) : Scsi->ModeSense6(0x2A, &length);
        if (!d) continue;
        // In the 6-byte answer the pages follow a 4-byte header and the block descriptors, whose
        // length is in byte 3: a value of 8 puts the first page at 12.
        uint32_t pos = kind == 10 ? 8 : 4u + (length > 3 ? d[3] : 0);
        while (pos + 2 <= length) {
            if ((d[pos] & 0x3F) == 0x2A) {
                // The copy runs from the page to the end of the answer, so it can include pages
                // that follow.
                uint32_t n = length - pos;
                uint8_t* copy = CopyBytes(d + pos, n);
                if (!copy) return false;
                std::free(Capabilities);
                Capabilities = copy;
                CapabilitiesLength = uint16_t(n);
                ModeSenseKind = kind;
                return true;
            }
            // The length byte doesn't count the two bytes before the page data: a length of 10
            // moves on by 12. The step is at least 2, so the walk ends.
            pos += d[pos + 1] + 2u;
        }
    }
    return false;
}

bool clOptical::ReadConfiguration() {
    if (Profiles || !Scsi) return false;
    uint32_t length = 0;
    const uint8_t* d = Scsi->GetConfiguration(1024, &length);
    if (!d || length < 8) return false;
    // The length field leaves out its own four bytes. A field of 1496 means 1500 bytes, more than
    // the first request allowed, so a second one asks for 1500. A total above 0xFFFF doesn't fit
    // the request, and the first answer is used.
    uint64_t wanted = uint64_t(LoadBe32(d)) + 4;
    if (wanted > 1024 && wanted <= 0xFFFF) {
        d = Scsi->GetConfiguration(uint16_t(wanted), &length);
        if (!d || length < 8) return false;
    }
    CurrentProfile = LoadLe16(d + 6);
    if (length < 12) return false;
    uint32_t code = LoadBe16(d + 8);
    uint32_t n = d[11];
    // The list must lie wholly within the answer. Each profile takes four bytes, so n = 8 gives
    // two profiles.
    if (code != 0 || n == 0 || n + 12 > length) return false;
    Profiles = CopyBytes(d + 12, n);
    ProfileCount = Profiles ? n / 4 : 0;
    return Profiles != nullptr;
}

// ---- clWinOptical ----

const char* clWinOptical::GetFriendlyName() const {
    if (FriendlyName) return FriendlyName;
    std::string t;
    if (devio::ReadNodeText(DevNode, hw::kCmDrpFriendlyName, &t)) const_cast<clWinOptical*>(this)->SetFriendlyName(t.c_str());
    return FriendlyName;
}

const char* clWinOptical::GetDriverKey() const {
    if (DriverKey) return DriverKey;
    std::string t;
    if (devio::ReadNodeText(DevNode, hw::kCmDrpDriver, &t)) const_cast<clWinOptical*>(this)->SetDriverKey(t.c_str());
    return DriverKey;
}

// ---- clNtOptical ----

clNtOptical::~clNtOptical() { Close(); }

void clNtOptical::Close() { devio::CloseHandle(&Handle); }

hw::Handle clNtOptical::OpenHandle() {
    if (Handle != hw::kInvalidHandle || !Path) return Handle;
    openedByDriver_ = false;
    if (HasVolumeAccess()) {
        Handle = devio::OpenReadWrite(Path);
    } else {
        // Without volume access the driver is tried first, then a direct open, and read-only
        // access last.
        Handle = OpenThroughDriver(Path);
        openedByDriver_ = Handle != hw::kInvalidHandle;
        if (Handle == hw::kInvalidHandle) Handle = devio::OpenReadWrite(Path);
        if (Handle == hw::kInvalidHandle) Handle = devio::OpenReadOnly(Path);
    }
    // The layout depends on who opened the handle, so it is set again after each new open.
    if (clNtScsi* scsi = dynamic_cast<clNtScsi*>(Scsi)) scsi->Use64BitLayout = openedByDriver_ && IsOs64Bit();
    return Handle;
}

void clNtOptical::UpdateDeviceNumber() {
    bool wasOpen = Handle != hw::kInvalidHandle;
    int32_t number = -1;
    if (devio::QueryDeviceNumber(OpenHandle(), nullptr, &number)) DeviceNumber = number;
    // A handle that was already open is left open for its user.
    if (!wasOpen) Close();
}

void clNtOptical::Identify() {
    clNtOpticalScsi* scsi = new clNtOpticalScsi;
    scsi->Owner = this;
    delete Scsi;
    Scsi = scsi;
    scsi->ReadAddress();
    Close();
    UpdateDeviceNumber();
    // The descriptor is kept after the handle is closed, since GetVendor, GetProduct and
    // GetRevision read their text from it.
    if (devio::QueryStorageDescriptor(OpenHandle(), &Descriptor))
        BusType = devio::MapBusType(LoadLe32(Descriptor.data() + devio::kDescBusType));
    ReadCapabilities();
    ReadConfiguration();
    OnMediaArrived();
    Close();
}

bool clNtOptical::ReadSectors(uint64_t first, void* buffer, uint32_t count) {
    if (!Disc || !IsUsableSectorSize(Disc->BlockLength)) return false;
    if (devio::PositionedTransfer(OpenHandle(), first, Disc->BlockLength, buffer, count, false)) return true;
    // A failed read may come from a stale handle, so it is reopened and the read is tried once
    // more.
    Close();
    return devio::PositionedTransfer(OpenHandle(), first, Disc->BlockLength, buffer, count, false);
}

const char* clNtOptical::GetVendor() {
    // The text is held in a member so that the returned pointer outlives the call.
    return devio::DescriptorText(Descriptor, devio::kDescVendorOffset, &vendor_) ? vendor_.c_str() : nullptr;
}
const char* clNtOptical::GetProduct() {
    return devio::DescriptorText(Descriptor, devio::kDescProductOffset, &product_) ? product_.c_str() : nullptr;
}
const char* clNtOptical::GetRevision() {
    return devio::DescriptorText(Descriptor, devio::kDescRevisionOffset, &revision_) ? revision_.c_str() : nullptr;
}

// ---- lists ----

clWinOpticalList::~clWinOpticalList() {
    if (Notification) hw::Hardware().UnregisterNotification(Notification);
}

void clNtOpticalList::Enumerate() { EnumerateInterfaces(hw::kGuidCdRomInterface); }

clOpticalList* CreateOpticalList() {
    if (IsOsNt()) return new clNtOpticalList;
    return new clOpticalList;
}
