/*
 * Keeps a tree of USB controllers, root hubs, ports, hubs and devices in step with what Windows
 * reports. Controllers are found by name and by interface, then root hubs, hubs and devices are
 * attached beneath them; device nodes and driver keys tie the system's lists to the hubs' ports,
 * and WalkHub settles what is left. A port owns a cached connection record that many steps read,
 * and removing its device drops that record. Vanished objects are marked Removed and stay in their
 * lists, so code that walks the lists tests the mark. PortChanged and ListChanged record what
 * changed.
 */
#include "devices/usb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/device_io.h"
#include "winsupport/os.h"
#include "winsupport/registry.h"
#include "winsupport/text.h"


namespace {

// Upper bound for name answers whose length field the device fills in.
constexpr uint32_t kMaxNameAnswer = 0x10000;

void FreeText(char** t) {
    std::free(*t);
    *t = nullptr;
}

// The field parameter is a reference to the caller's member, so the final return sees the text the
// setter has just stored; by value it would still be null. The friendly flag must select the
// setter that fills that same member. The const_cast lets const getters fill their cache.
const char* CachedNodeText(const clDevice* d, char* const& field, uint32_t property, bool friendly) {
    if (field) return field;
    std::string t;
    if (!devio::ReadNodeText(d->DevNode, property, &t)) return nullptr;
    clDevice* self = const_cast<clDevice*>(d);
    if (friendly) self->SetFriendlyName(t.c_str());
    else self->SetDriverKey(t.c_str());
    return field;
}

// Sends a name request whose answer is `header` bytes, a 4-byte length at lengthAt (the size of
// the whole answer) and the wide name; asks with firstSize, then with the reported size.
std::string QueryName(hw::Handle h, uint32_t code, const uint8_t* in, uint32_t inSize, uint32_t header,
                      uint32_t lengthAt, uint32_t firstSize, uint32_t minimumReported) {
    if (h == hw::kInvalidHandle) return std::string();
    // A driver-key query has header 8 and firstSize 10. If the answer then reports 90 bytes, the
    // second round asks with 90 and the name is (90 - 8) / 2 = 41 UTF-16 units.
    uint32_t size = firstSize < header ? header : firstSize;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<uint8_t> b(size, 0);
        std::memcpy(b.data(), in, inSize < size ? inSize : size);
        uint32_t got = 0;
        bool ok = hw::Hardware().IoControl(h, code, b.data(), inSize, b.data(), size, &got);
        if (got > size) got = size;
        // The result in ok is not tested yet, because a first request with too small a buffer may
        // fail and still deliver the length.
        if (got < lengthAt + 4) return std::string();
        uint32_t reported = LoadLe32(b.data() + lengthAt);
        // Refuses an empty name and caps the allocation of the second round, since the size comes
        // from the answer.
        if (reported <= minimumReported || reported > kMaxNameAnswer) return std::string();
        if (reported > size && attempt == 0) {
            size = reported;
            continue;
        }
        if (!ok) return std::string();
        uint32_t end = reported < got ? reported : got;
        if (end <= header) return std::string();
        return devio::Utf16ToNarrow(b.data() + header, (end - header) / 2);
    }
    return std::string();
}

// One shared buffer for port-connection reads.
uint8_t g_connection[kConnSize];

}  // namespace

// ---- clUsbPort ----

clUsbPort* clUsbHub::FirstPort() const { return static_cast<clUsbPort*>(First); }

// PutOnPort inserts at the front and older removed objects stay behind, so the first one not
// removed is the current one.
clDevice* clUsbPort::PresentDevice() const {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d))
        if (!d->Removed) return d;
    return nullptr;
}

// Removing a device or hub drops this port's connection record, so a pointer taken from
// GetConnection before the call may be dead after it.
void clUsbPort::MarkAllOnPortRemoved() {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d))
        if (!d->Removed) d->SetRemoved(true);
}

clWinUsbPort::~clWinUsbPort() {
    std::free(Connection);
    std::free(PortDriverKey);
}

// The driver key belongs to the device that was attached, so it goes with the record; the next
// GetConnection asks the hub again.
void clWinUsbPort::DropConnection() {
    std::free(Connection);
    Connection = nullptr;
    FreeText(&PortDriverKey);
}

// Asks the hub about this port and stores the record when it differs. True means that status,
// address or device descriptor changed, or that there was no record before. False covers no such
// change as well as failure, and a failed request leaves the old record in place.
bool clWinUsbPort::ReadConnection() {
    clWinUsbHub* hub = dynamic_cast<clWinUsbHub*>(Hub());
    if (!hub) return false;
    hw::Handle h = hub->OpenHandle();
    if (h == hw::kInvalidHandle) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::memset(g_connection, 0, sizeof g_connection);
        StoreLe32(g_connection, PortNumber);
        uint32_t got = 0;
        if (!hw::Hardware().IoControl(h, hw::kIoctlUsbGetNodeConnectionInformation, g_connection, kConnSize,
                                      g_connection, kConnSize, &got) ||
            got <= 34)
            return false;
        if (got < kConnSize) std::memset(g_connection + got, 0, kConnSize - got);
        uint32_t status = LoadLe32(g_connection + kConnStatus);
        uint16_t address = LoadLe16(g_connection + kConnDeviceAddress);
        uint32_t pipes = LoadLe32(g_connection + kConnOpenPipes);
        if (status != kUsbDeviceConnected && address == 0 && pipes != 0) continue;  // inconsistent, ask again
        if (Connection && std::memcmp(Connection, g_connection, kConnCompared) == 0) return false;
        // The 18 bytes are the whole USB device descriptor. Other differences, such as the open
        // pipes, are stored below without raising PortChanged.
        bool changed = !Connection || LoadLe32(Connection + kConnStatus) != status ||
                       LoadLe16(Connection + kConnDeviceAddress) != address ||
                       std::memcmp(Connection + kConnDeviceDescriptor, g_connection + kConnDeviceDescriptor, 18) != 0;
        if (!Connection) Connection = static_cast<uint8_t*>(std::calloc(kConnSize, 1));
        if (!Connection) return false;
        std::memcpy(Connection, g_connection, kConnSize);
        if (changed) PortChanged = true;
        return changed;
    }
    return false;
}

// Asks the hub when there is no record; otherwise the answer may be old, and ReadConnection is the
// way to renew it. The cached driver key is dropped once the record says that nothing is
// connected.
const uint8_t* clWinUsbPort::GetConnection() {
    if (!Connection) ReadConnection();
    if (Connection && LoadLe32(Connection + kConnStatus) != kUsbDeviceConnected) FreeText(&PortDriverKey);
    return Connection;
}

bool clWinUsbPort::IsConnected() {
    const uint8_t* c = GetConnection();
    return c && LoadLe32(c + kConnStatus) == kUsbDeviceConnected;
}

// ---- clUsbDevice ----

clUsbDevice::~clUsbDevice() {
    std::free(Manufacturer);
    std::free(Product);
}

clWinUsbPort* clUsbDevice::ParentPort() const {
    return dynamic_cast<clWinUsbPort*>(static_cast<clKvexObject*>(Owner));
}

// Dropping the record makes the next look at the port go to the hub, and PortChanged reports the
// removal there. Clearing the mark does not touch the port.
void clUsbDevice::SetRemoved(bool flag) {
    clDevice::SetRemoved(flag);
    if (!flag) return;
    if (clWinUsbPort* port = ParentPort()) {
        port->DropConnection();
        port->PortChanged = true;
    }
}

// The pointer leads into the port's record and lasts until that is dropped. UsbVersion is worked
// out here as a side effect, once per object.
const uint8_t* clUsbDevice::GetDeviceDescriptor() {
    clWinUsbPort* port = ParentPort();
    if (!port) return nullptr;
    const uint8_t* c = port->GetConnection();
    if (!c) return nullptr;
    if (!versionKnown_) {
        versionKnown_ = true;
        uint32_t pipes = LoadLe32(c + kConnOpenPipes);
        if (pipes > kConnMaxPipes) pipes = kConnMaxPipes;
        if (pipes == 0) {
            UsbVersion = LoadLe16(c + kConnDeviceDescriptor + 2);
        } else if (c[kConnLowSpeed]) {
            UsbVersion = 0x100;
        } else {
            UsbVersion = 0;
            for (uint32_t i = 0; i < pipes; ++i) {
                const uint8_t* endpoint = c + kConnPipes + i * kConnPipeSize;
                // Transfer type 2 is bulk. Its packet size shows the speed in use: 64 bytes is
                // full speed, 512 high speed, 1024 SuperSpeed. The first bulk endpoint decides;
                // without one the version stays 0.
                if ((endpoint[3] & 3) != 2) continue;
                uint16_t packet = LoadLe16(endpoint + 4);
                if (packet == 64) UsbVersion = 0x110;
                else if (packet == 512) UsbVersion = 0x200;
                else if (packet == 1024) UsbVersion = 0x300;
                break;
            }
        }
    }
    return c + kConnDeviceDescriptor;
}

// The indexOffset is where the device descriptor keeps a string index: 14 for the manufacturer, 15
// for the product. A cached text is kept without asking the device; a failure leaves the cache
// null, so a later call asks again.
bool clUsbDevice::ReadString(uint8_t indexOffset, char** cache) {
    if (*cache) return true;
    const uint8_t* descriptor = GetDeviceDescriptor();
    if (!descriptor) return false;
    uint8_t index = descriptor[indexOffset];
    if (index == 0) return false;
    clWinUsbPort* port = ParentPort();
    clWinUsbHub* hub = port ? dynamic_cast<clWinUsbHub*>(port->Hub()) : nullptr;
    if (!hub) return false;
    constexpr uint32_t kRequest = 12, kMax = 255;
    uint8_t b[kRequest + kMax];
    // At worst this makes 4 rounds of 5 requests with 16 pauses of 100 ms, so a silent device can
    // hold the caller for 1.6 seconds plus the requests' own time.
    for (int attempt = 0; attempt < 4; ++attempt) {
        bool answered = false;
        uint32_t got = 0;
        for (int tries = 0; tries < 5 && !answered; ++tries) {
            if (tries > 0) {
                hub->Close();
                hw::Hardware().Sleep(100);
            }
            hw::Handle h = hub->OpenHandle();
            if (h == hw::kInvalidHandle) continue;
            std::memset(b, 0, sizeof b);
            // The 12 request bytes are the port number and a USB setup packet: GET_DESCRIPTOR,
            // type 3 with the string index in the low byte (index 2 gives 0x0302), and language
            // 0x0409, US English.
            StoreLe32(b, port->PortNumber);
            b[4] = 0x80;
            b[5] = 0x06;
            StoreLe16(b + 6, uint16_t(0x0300 | index));
            StoreLe16(b + 8, 0x0409);
            StoreLe16(b + 10, kMax);
            answered = hw::Hardware().IoControl(h, hw::kIoctlUsbGetDescriptorFromNodeConnection, b, sizeof b, b,
                                                sizeof b, &got) &&
                       got > 11;
        }
        if (!answered) continue;
        if (got > sizeof b) got = sizeof b;
        const uint8_t* s = b + kRequest;
        // This cannot wrap below zero: an accepted answer has more than 11 bytes.
        uint32_t available = got - kRequest;
        // A string descriptor must fit in what came back: a lying length is refused.
        if (available < 2 || s[1] != 3 || s[0] < 2 || (s[0] & 1) || s[0] > available) continue;
        // Keeps the low byte of each UTF-16 unit after the 2-byte head: a descriptor length of 10
        // gives 4 characters.
        std::string text;
        for (uint32_t i = 2; i + 1 < s[0]; i += 2) text.push_back(char(s[i]));
        *cache = devio::CopyText(text);
        return *cache != nullptr;
    }
    return false;
}

const char* clUsbDevice::GetManufacturer() {
    ReadString(14, &Manufacturer);
    return Manufacturer;
}

const char* clUsbDevice::GetProduct() {
    ReadString(15, &Product);
    return Product;
}

bool clUsbDevice::ProductEquals(const char* text) {
    const char* p = GetProduct();
    return p && text && std::strcmp(p, text) == 0;
}

bool clUsbDevice::ManufacturerEquals(const char* text) {
    const char* m = GetManufacturer();
    return m && text && std::strcmp(m, text) == 0;
}

const char* clWinUsbDevice::GetFriendlyName() const { return CachedNodeText(this, FriendlyName, hw::kCmDrpDeviceDesc, true); }
const char* clWinUsbDevice::GetDriverKey() const { return CachedNodeText(this, DriverKey, hw::kCmDrpDriver, false); }

// A failed read frees both cached texts before one more try, so a pointer obtained earlier from
// GetProduct may be dead after this call. GetProduct does the same the other way round.
const char* clWinUsbDevice::GetManufacturer() {
    if (!ReadString(14, &Manufacturer)) {
        FreeText(&Manufacturer);
        FreeText(&Product);
        ReadString(14, &Manufacturer);
    }
    return Manufacturer;
}

const char* clWinUsbDevice::GetProduct() {
    if (!ReadString(15, &Product)) {
        FreeText(&Manufacturer);
        FreeText(&Product);
        ReadString(15, &Product);
    }
    return Product;
}

// ---- hubs ----

void clUsbHub::SetRemoved(bool flag) {
    // Marks the whole subtree: hubs on the ports come back to this method through
    // MarkAllOnPortRemoved. The parent port is told last; a root hub has none.
    clDevice::SetRemoved(flag);
    if (!flag) return;
    for (clKvexObject* p = First; p; p = p->Next) static_cast<clUsbPort*>(p)->MarkAllOnPortRemoved();
    if (clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(GetParentPort())) {
        port->DropConnection();
        port->PortChanged = true;
    }
}

// Tries this hub, then the present devices on its ports, depth first; a removed hub hides what is
// below it.
clDevice* clUsbHub::MatchPath(const char* text) {
    if (clDevice* m = clDevice::MatchPath(text)) return m;
    for (clKvexObject* p = First; p; p = p->Next)
        for (clDevice* d = static_cast<clUsbPort*>(p)->FirstDevice(); d; d = clDeviceList::NextDevice(d))
            if (!d->Removed)
                if (clDevice* m = d->MatchPath(text)) return m;
    return nullptr;
}

clDevice* clUsbHub::MatchDevNode(uint32_t handle) {
    if (clDevice* m = clDevice::MatchDevNode(handle)) return m;
    for (clKvexObject* p = First; p; p = p->Next)
        for (clDevice* d = static_cast<clUsbPort*>(p)->FirstDevice(); d; d = clDeviceList::NextDevice(d))
            if (!d->Removed)
                if (clDevice* m = d->MatchDevNode(handle)) return m;
    return nullptr;
}

clUsbPort* clUsbHub::GetParentPort() {
    if (IsRootHub) return nullptr;
    return dynamic_cast<clUsbPort*>(static_cast<clKvexObject*>(Owner));
}

// Climbs from hub to port to hub until it meets the root. The limit of 64 ends the climb should
// the Owner links form a loop; the result is null then, and also when the chain breaks early.
clUsbHci* clUsbHub::GetController() {
    clUsbHub* hub = this;
    for (int depth = 0; depth < 64 && hub; ++depth) {
        if (hub->IsRootHub) return dynamic_cast<clUsbHci*>(static_cast<clKvexObject*>(hub->Owner));
        clUsbPort* port = hub->GetParentPort();
        hub = port ? port->Hub() : nullptr;
    }
    return nullptr;
}

// A hub on port 3 of a hub on port 2 of the root hub of controller 1 gets "1-2-3".
std::string clUsbHub::GetLocation() {
    if (IsRootHub) {
        clUsbHci* hci = GetController();
        return std::to_string(hci ? hci->DeviceNumber : 0);
    }
    clUsbPort* port = GetParentPort();
    if (!port || !port->Hub()) return std::string();
    return port->Hub()->GetLocation() + "-" + std::to_string(port->PortNumber);
}

namespace {

// The offer rule for one object: detach from removed objects, attach to present ones.
void OfferOne(clDevice* p, clDeviceList* list, bool* changed) {
    for (clDevice* q = list->FirstDevice(); q; q = clDeviceList::NextDevice(q)) {
        if (q->Removed) continue;
        // The flag is set here but not cleared, so one flag can gather the results of many calls.
        if (p->Removed ? q->Detach(p) : q->Attach(p)) *changed = true;
    }
}

}  // namespace

// Removed objects are offered too, since that is how objects in the other list come to detach from
// them.
void clUsbHub::OfferHubTo(clDeviceList* list, bool* changed) {
    OfferOne(this, list, changed);
    for (clKvexObject* p = First; p; p = p->Next)
        for (clDevice* d = static_cast<clUsbPort*>(p)->FirstDevice(); d; d = clDeviceList::NextDevice(d)) {
            if (clUsbHub* hub = dynamic_cast<clUsbHub*>(d)) hub->OfferHubTo(list, changed);
            else OfferOne(d, list, changed);
        }
}

clUsbGenHub::~clUsbGenHub() { std::free(HubDescriptor); }

bool clUsbGenHub::StoreHubDescriptor(const uint8_t* descriptor, uint32_t length) {
    if (!HubDescriptor) HubDescriptor = static_cast<uint8_t*>(std::calloc(kHubDescriptorSize, 1));
    if (!HubDescriptor) return false;
    std::memset(HubDescriptor, 0, kHubDescriptorSize);
    std::memcpy(HubDescriptor, descriptor, length < kHubDescriptorSize ? length : kHubDescriptorSize);
    return true;
}

bool clUsbGenHub::ReadHubDescriptor() {
    clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(GetParentPort());
    clWinUsbHub* parent = port ? dynamic_cast<clWinUsbHub*>(port->Hub()) : nullptr;
    if (!parent) return false;
    hw::Handle h = parent->OpenHandle();
    if (h == hw::kInvalidHandle) return false;
    uint8_t b[12 + kHubDescriptorSize] = {};
    StoreLe32(b, port->PortNumber);
    b[4] = 0xA0;
    b[5] = 0x06;
    StoreLe16(b + 6, 0x0029);
    StoreLe16(b + 8, 0);
    StoreLe16(b + 10, kHubDescriptorSize);
    uint32_t got = 0;
    if (!hw::Hardware().IoControl(h, hw::kIoctlUsbGetDescriptorFromNodeConnection, b, sizeof b, b, sizeof b, &got) ||
        got <= 12 || got > sizeof b)
        return false;
    const uint8_t* d = b + 12;
    // The descriptor's length byte must match what followed the 12-byte request: 21 bytes back
    // need a length of 9.
    if (d[1] != 0x29 || d[0] != got - 12) return false;
    return StoreHubDescriptor(d, got - 12);
}

// Byte 2 is the port count, and ports are numbered from 1. n is wider than the count because an
// 8-bit n could not pass 255 and the loop would not end. Ports are appended without clearing, so a
// second run would add a second set; when the descriptor cannot be read, no ports are added.
void clUsbGenHub::Identify() {
    if (!ReadHubDescriptor()) return;
    uint8_t ports = HubDescriptor[2];
    for (uint32_t n = 1; n <= ports; ++n) {
        clWinUsbPort* port = new clWinUsbPort;
        port->PortNumber = n;
        Append(this, port);
        port->Owner = this;
    }
}

clWinUsbHub::~clWinUsbHub() { devio::CloseHandle(&Handle); }

const char* clWinUsbHub::GetFriendlyName() const { return CachedNodeText(this, FriendlyName, hw::kCmDrpDeviceDesc, true); }
const char* clWinUsbHub::GetDriverKey() const { return CachedNodeText(this, DriverKey, hw::kCmDrpDriver, false); }

void clWinUsbHub::Close() { devio::CloseHandle(&Handle); }

hw::Handle clWinUsbHub::OpenHandle() {
    if (Handle == hw::kInvalidHandle && Path) Handle = devio::OpenReadOnly(Path);
    return Handle;
}

bool clWinUsbHub::ReadHubDescriptor() {
    hw::Handle h = OpenHandle();
    if (h == hw::kInvalidHandle) return false;
    uint8_t b[76] = {};
    uint32_t got = 0;
    if (!hw::Hardware().IoControl(h, hw::kIoctlUsbGetNodeInformation, b, sizeof b, b, sizeof b, &got) || got < 4 + 3)
        return false;
    const uint8_t* d = b + 4;
    if (!IsRootHub && d[1] != 0x29 && d[1] != 0x2A) return false;
    return StoreHubDescriptor(d, got - 4);
}

bool clWinUsbRootHub::ReadHubDescriptor() { return clWinUsbHub::ReadHubDescriptor(); }

// The text is cached on the port and stays its property; copy it before a call that may drop the
// connection.
const char* clWinUsbHub::GetPortDriverKey(clUsbPort* p) {
    clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(p);
    if (!port || !port->IsConnected()) return nullptr;
    if (port->PortDriverKey) return port->PortDriverKey;
    uint8_t in[8] = {};
    StoreLe32(in, port->PortNumber);
    std::string key = QueryName(OpenHandle(), hw::kIoctlUsbGetNodeConnectionDriverKeyName, in, sizeof in, 8, 4, 10, 10);
    // No key may mean that the device has just gone, so the connection is read again for later
    // callers.
    if (key.empty()) {
        port->ReadConnection();
        return nullptr;
    }
    port->PortDriverKey = devio::CopyText(key);
    return port->PortDriverKey;
}

uint32_t clWinUsbHub::FindChildByDriverKey(const char* key) {
    if (!key || DevNode == 0) return 0;
    // The :: reaches the free function, which the method of the same name hides.
    return ::FindChildByDriverKey(DevNode, key);
}

std::string clWinUsbHub::GetConnectionName(clUsbPort* port) {
    uint8_t in[8] = {};
    StoreLe32(in, port->PortNumber);
    // With 1024 bytes at first, a name of up to (1024 - 8) / 2 = 508 units arrives in one request.
    return QueryName(OpenHandle(), hw::kIoctlUsbGetNodeConnectionName, in, sizeof in, 8, 4, 1024, 8);
}

// Old objects are marked before the new one is inserted, or it would be marked along with them.
// That marking can drop the port's connection record. The controller list's flag is raised as
// well, because OfferTo tests it.
void clWinUsbHub::PutOnPort(clWinUsbPort* port, clDevice* object) {
    port->MarkAllOnPortRemoved();
    InsertFirst(port, object);
    object->Owner = port;
    object->SetRemoved(false);
    port->PortChanged = true;
    port->ListChanged = true;
    if (clUsbHci* hci = GetController())
        if (clDeviceList* list = dynamic_cast<clDeviceList*>(static_cast<clKvexObject*>(hci->Owner))) list->ListChanged = true;
}

clUsbHub* clWinUsbHub::CreateHubOnPort(clWinUsbPort* port, uint32_t node) {
    std::string name = GetConnectionName(port);
    if (name.empty()) return nullptr;
    clWinUsbHub* hub = new clWinUsbHub;
    const uint8_t* c = port->GetConnection();
    // The address is taken before PutOnPort, which can free the record behind c. The path, too,
    // must be set before Identify, which opens the hub through it.
    hub->DeviceAddress = c ? LoadLe16(c + kConnDeviceAddress) : 0;
    hub->DevNode = node;
    hub->SetPath(devio::UpperCase(name).c_str());
    PutOnPort(port, hub);
    hub->Identify();
    return hub;
}

// The path is null when the device was found by WalkHub through its driver key rather than through
// an interface.
clUsbDevice* clWinUsbHub::CreateDeviceOnPort(clWinUsbPort* port, uint32_t node, const char* path) {
    clWinUsbDevice* device = new clWinUsbDevice;
    device->SetPath(path);
    const uint8_t* c = port->GetConnection();
    device->DeviceAddress = c ? LoadLe16(c + kConnDeviceAddress) : 0;
    device->DevNode = node;
    PutOnPort(port, device);
    device->Identify();
    return device;
}

// Compares the address of each port's present object with the stored record, not with a fresh one.
// On a match a hub is checked in turn; on a mismatch or without a record the connection is read
// again, and a later WalkHub acts on the result.
void clWinUsbHub::CheckPorts() {
    for (clKvexObject* o = First; o; o = o->Next) {
        clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(o);
        if (!port) continue;
        clDevice* d = port->PresentDevice();
        if (!d) continue;
        uint16_t address = 0;
        if (clUsbGenHub* h = dynamic_cast<clUsbGenHub*>(d)) address = h->DeviceAddress;
        else if (clUsbDevice* u = dynamic_cast<clUsbDevice*>(d)) address = u->DeviceAddress;
        const uint8_t* c = port->Connection;
        if (c && LoadLe32(c + kConnStatus) == kUsbDeviceConnected && LoadLe16(c + kConnDeviceAddress) == address) {
            if (clUsbHub* hub = dynamic_cast<clUsbHub*>(d)) hub->CheckPorts();
        } else {
            port->ReadConnection();
        }
    }
}

void clWinUsbHub::WalkHub() {
    // Brings each port's object in line with its driver key. Key and object: the kind is checked,
    // and a matching hub is walked in turn. Key alone: an object is created. Object alone: it is
    // marked removed.
    if (Removed) return;
    for (clKvexObject* o = First; o; o = o->Next) {
        clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(o);
        if (!port) continue;
        const char* keyText = GetPortDriverKey(port);
        // Copied because removing objects or reading the connection again can free the port's own
        // text.
        std::string key = keyText ? keyText : "";
        clDevice* d = port->PresentDevice();
        // Read after GetPortDriverKey, which may replace the record, and turned into hubExpected
        // before later steps can drop it.
        const uint8_t* c = port->Connection;
        bool hubExpected = c && c[kConnDeviceIsHub];
        if (!key.empty() && d) {
            clWinUsbHub* hub = dynamic_cast<clWinUsbHub*>(d);
            if (hubExpected && hub) {
                hub->WalkHub();
            } else if (hubExpected != (hub != nullptr)) {
                // A hub stands where a plain device was, or the reverse: the old object goes now,
                // and a later walk makes the new one.
                port->MarkAllOnPortRemoved();
                port->PortChanged = true;
            }
        } else if (!key.empty()) {
            uint32_t child = FindChildByDriverKey(key.c_str());
            // No child node has this key yet, so the port is left for a later walk.
            if (child == 0) continue;
            if (hubExpected) {
                if (clUsbHub* hub = CreateHubOnPort(port, child)) {
                    hub->SetDriverKey(key.c_str());
                    if (clWinUsbHub* w = dynamic_cast<clWinUsbHub*>(hub)) w->WalkHub();
                }
            } else {
                clUsbDevice* device = CreateDeviceOnPort(port, child, nullptr);
                device->SetDriverKey(key.c_str());
            }
        } else if (d) {
            port->MarkAllOnPortRemoved();
            port->PortChanged = true;
        }
    }
}

void clWinUsbVirtualRootHub::CheckPorts() {
    // The base method compares stored records, so they are renewed first.
    for (clKvexObject* o = First; o; o = o->Next)
        if (clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(o)) port->ReadConnection();
    clWinUsbHub::CheckPorts();
}

const char* clWinUsbVirtualRootHub::GetPortDriverKey(clUsbPort* port) {
    clUsbHci* hci = GetController();
    if (!hci || hci->DevNode == 0 || GetDevNodeChild(hci->DevNode) == 0) return nullptr;
    return clWinUsbHub::GetPortDriverKey(port);
}

// The child is looked up under the controller's node, not the hub's, and the key is not compared.
uint32_t clWinUsbVirtualRootHub::FindChildByDriverKey(const char* key) {
    clUsbHci* hci = GetController();
    return hci && hci->DevNode ? GetDevNodeChild(hci->DevNode) : 0;
}

// ---- controllers ----

clUsbHci::~clUsbHci() { delete RootHub; }

void clUsbHci::SetRemoved(bool flag) {
    clDevice::SetRemoved(flag);
    if (flag && RootHub) RootHub->SetRemoved(true);
}

clDevice* clUsbHci::MatchPath(const char* text) {
    if (clDevice* m = clDevice::MatchPath(text)) return m;
    return RootHub && !RootHub->Removed ? RootHub->MatchPath(text) : nullptr;
}

clDevice* clUsbHci::MatchDevNode(uint32_t handle) {
    if (clDevice* m = clDevice::MatchDevNode(handle)) return m;
    return RootHub && !RootHub->Removed ? RootHub->MatchDevNode(handle) : nullptr;
}

clWinUsbHci::~clWinUsbHci() { devio::CloseHandle(&Handle); }

// The fallback takes the driver's description found through the driver key. Its block has to be
// released with FreeBlock, so the text is copied first.
const char* clWinUsbHci::GetFriendlyName() const {
    if (FriendlyName) return FriendlyName;
    if (const char* name = CachedNodeText(this, FriendlyName, hw::kCmDrpDeviceDesc, true)) return name;
    const char* key = GetDriverKey();
    if (!key) return nullptr;
    std::string desc;
    if (char* d = GetClassDriverDesc(key)) {
        desc = d;
        FreeBlock(d);
        const_cast<clWinUsbHci*>(this)->SetFriendlyName(desc.c_str());
    }
    return FriendlyName;
}

const char* clWinUsbHci::GetDriverKey() const { return CachedNodeText(this, DriverKey, hw::kCmDrpDriver, false); }

void clWinUsbHci::Close() {
    devio::CloseHandle(&Handle);
    if (RootHub) RootHub->Close();
}

void clWinUsbHci::VerifyPresence() {
    if (!Path || !devio::IsDeviceOpenable(Path)) SetRemoved(true);
}

hw::Handle clWinUsbHci::OpenHandle() {
    if (Handle == hw::kInvalidHandle && Path) Handle = devio::OpenReadOnly(Path);
    return Handle;
}

std::string clWinUsbHci::QueryDriverKeyName() {
    uint8_t in[4] = {};
    // Nothing is sent in; the answer is a 4-byte length followed by the name, so a size of 4 means
    // no name.
    return QueryName(OpenHandle(), hw::kIoctlGetHcdDriverKeyName, in, 0, 4, 0, 512, 4);
}

std::string clWinUsbHci::QueryRootHubName() {
    uint8_t in[4] = {};
    return QueryName(OpenHandle(), hw::kIoctlUsbGetRootHubName, in, 0, 4, 0, 6, 4);
}

// ---- controller list ----

clWinUsbHciList::~clWinUsbHciList() {
    for (hw::Notification& n : Notifications)
        if (n) {
            hw::Hardware().UnregisterNotification(n);
            n = 0;
        }
}

clDevice* clWinUsbHciList::FindNode(uint32_t node) const { return FindByDevNode(node); }

void clUsbHciList::OfferTo(clDeviceList* other) {
    if (!other || other == this || (!ListChanged && !other->ListChanged)) return;
    bool changed = false;
    for (clDevice* c = FirstDevice(); c; c = NextDevice(c)) {
        OfferOne(c, other, &changed);
        if (clUsbHci* hci = dynamic_cast<clUsbHci*>(c))
            if (hci->RootHub) hci->RootHub->OfferHubTo(other, &changed);
    }
    if (changed) other->ListChanged = true;
}

void clWinUsbHciList::ControllersByName() {
    for (uint32_t n = 0; n < kMaxControllerNames; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "HCD%u", n);
        hw::Handle h = devio::OpenReadOnly(name);
        if (h == hw::kInvalidHandle) continue;
        // A throwaway controller lends its query method; it takes over h, and Close releases it.
        clWinUsbHci probe;
        probe.Handle = h;
        std::string key = probe.QueryDriverKeyName();
        probe.Close();
        // A key already listed is skipped, so a repeated refresh does not add the same controller
        // again. HCD0 becomes device number 1.
        if (key.empty() || FindByDriverKey(key.c_str())) continue;
        clWinUsbHci* hci = static_cast<clWinUsbHci*>(AddNew());
        if (!hci) continue;
        hci->SetPath(name);
        hci->SetDriverKey(key.c_str());
        hci->DeviceNumber = int32_t(n + 1);
        ListChanged = true;
        hci->SetRemoved(false);
        hci->Identify();
        OnChanged();
    }
}

void clWinUsbHciList::ControllersByInterface() {
    hw::IHardware& h = hw::Hardware();
    hw::DevInfoSet set = h.GetClassDevs(hw::kGuidUsbHostControllerInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    if (set == hw::kInvalidDevInfo) return;
    for (uint32_t index = 0;; ++index) {
        hw::DevInst node = 0, interfaceNode = 0;
        std::string detail;
        if (!h.EnumDeviceInfo(set, index, &node)) break;
        // One index serves both calls, so entry n of the device list is taken to belong to
        // interface n.
        if (!h.EnumDeviceInterface(set, hw::kGuidUsbHostControllerInterface, index, &detail, &interfaceNode)) break;
        std::string path = devio::StripDevicePrefix(detail);
        bool havePath = devio::IsDeviceOpenable(path);
        path = devio::UpperCase(path);
        if (havePath && FindByPath(path.c_str())) continue;
        std::string key;
        devio::ReadNodeText(node, hw::kCmDrpDriver, &key);
        clDevice* known = key.empty() ? nullptr : FindByDriverKey(key.c_str());
        // A controller found by name has a path such as HCD0; here it gets its interface path, if
        // that opens, and its device node, which the hub search needs.
        if (known) {
            if (havePath) known->SetPath(path.c_str());
            if (known->DevNode != node) {
                known->DevNode = node;
                ListChanged = true;
            }
            continue;
        }
        if (FindByDevNode(node)) continue;
        clDevice* hci = AddDevice();
        if (!hci) continue;
        hci->DevNode = node;
        if (!key.empty()) hci->SetDriverKey(key.c_str());
        hci->SetPath(havePath ? path.c_str() : nullptr);
        hci->Identify();
    }
    h.DestroyDeviceInfoList(set);
}

void clWinUsbHciList::RootHubs() {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d)) {
        clWinUsbHci* hci = dynamic_cast<clWinUsbHci*>(d);
        if (!hci || hci->Removed || hci->RootHub) continue;
        std::string name = hci->QueryRootHubName();
        devio::CloseHandle(&hci->Handle);
        if (name.size() <= 8) continue;
        std::string upper = devio::UpperCase(name);
        clWinUsbHub* root = upper.compare(0, 8, "PCI#VEN_") == 0 ? new clWinUsbVirtualRootHub : new clWinUsbRootHub;
        root->SetPath(upper.c_str());
        root->Owner = hci;
        hci->RootHub = root;
        root->SetRemoved(false);
        root->Identify();
        ListChanged = true;
    }
}

void clWinUsbHciList::HubsByInterface() {
    hw::IHardware& h = hw::Hardware();
    int previous = -1;
    // A hub can be placed once its parent has a node, but children may be listed first. With the
    // order B, A, root, where B hangs on A: pass 1 gives the root its node and leaves 2, pass 2
    // places A and leaves 1, pass 3 places B. The loop stops at 0 or when a pass leaves as many as
    // the one before; 16 passes are the limit.
    for (int pass = 0; pass < 16; ++pass) {
        hw::DevInfoSet set = h.GetClassDevs(hw::kGuidUsbHubInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
        if (set == hw::kInvalidDevInfo) return;
        int unplaced = 0;
        for (uint32_t index = 0;; ++index) {
            hw::DevInst node = 0, interfaceNode = 0;
            std::string detail;
            if (!h.EnumDeviceInfo(set, index, &node)) break;
            if (!h.EnumDeviceInterface(set, hw::kGuidUsbHubInterface, index, &detail, &interfaceNode)) break;
            if (FindNode(node)) continue;
            uint32_t parent = GetDevNodeParent(node);
            clDevice* owner = parent ? FindNode(parent) : nullptr;
            bool placed = false;
            if (clUsbHci* hci = dynamic_cast<clUsbHci*>(owner)) {
                // RootHubs creates the hub without a node; it is filled in here, so hubs below can
                // then find their parent.
                if (hci->RootHub && hci->RootHub->DevNode == 0) {
                    hci->RootHub->DevNode = node;
                    placed = true;
                }
            } else if (clWinUsbHub* hub = dynamic_cast<clWinUsbHub*>(owner)) {
                std::string key;
                // The driver key links a system node to a physical port: the parent hub reports
                // the same key for the port it hangs on.
                devio::ReadNodeText(node, hw::kCmDrpDriver, &key);
                for (clKvexObject* o = hub->First; o && !key.empty() && !placed; o = o->Next) {
                    clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(o);
                    if (!port) continue;
                    if (!port->Connection) port->ReadConnection();
                    const char* portKey = hub->GetPortDriverKey(port);
                    if (!DeviceTextEqual(portKey, key.c_str())) continue;
                    if (clUsbHub* created = hub->CreateHubOnPort(port, node)) {
                        created->SetDriverKey(key.c_str());
                        placed = true;
                    }
                }
            }
            if (!placed) ++unplaced;
        }
        h.DestroyDeviceInfoList(set);
        if (unplaced == 0 || unplaced == previous) break;
        previous = unplaced;
    }
}

void clWinUsbHciList::DevicesByInterface() {
    hw::IHardware& h = hw::Hardware();
    hw::DevInfoSet set = h.GetClassDevs(hw::kGuidUsbDeviceInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    if (set == hw::kInvalidDevInfo) return;
    // Errors other than the end of the list skip one entry; the limit ends the loop should such an
    // error repeat.
    for (uint32_t index = 0; index < 4096; ++index) {
        hw::DevInst node = 0, interfaceNode = 0;
        std::string detail;
        if (!h.EnumDeviceInfo(set, index, &node)) {
            if (h.LastError() == hw::kErrorNoMoreItems) break;
            continue;
        }
        if (!h.EnumDeviceInterface(set, hw::kGuidUsbDeviceInterface, index, &detail, &interfaceNode)) {
            if (h.LastError() == hw::kErrorNoMoreItems) break;
            continue;
        }
        if (FindNode(node)) continue;
        uint32_t parent = GetDevNodeParent(node);
        clWinUsbHub* hub = dynamic_cast<clWinUsbHub*>(parent ? FindNode(parent) : nullptr);
        // A device whose parent node is not a known hub is left out, so hubs must have been placed
        // first.
        if (!hub) continue;
        std::string key;
        devio::ReadNodeText(node, hw::kCmDrpDriver, &key);
        if (key.empty()) continue;
        for (clKvexObject* o = hub->First; o; o = o->Next) {
            clWinUsbPort* port = dynamic_cast<clWinUsbPort*>(o);
            if (!port || !DeviceTextEqual(hub->GetPortDriverKey(port), key.c_str())) continue;
            std::string path = devio::UpperCase(devio::StripDevicePrefix(detail));
            clUsbDevice* device = hub->CreateDeviceOnPort(port, node, path.c_str());
            device->SetDriverKey(key.c_str());
            break;
        }
    }
    h.DestroyDeviceInfoList(set);
}

void clWinUsbHciList::WalkAll() {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d)) {
        clUsbHci* hci = dynamic_cast<clUsbHci*>(d);
        if (!hci || hci->Removed) continue;
        if (clWinUsbHub* root = dynamic_cast<clWinUsbHub*>(hci->RootHub)) root->WalkHub();
    }
}

// Each step builds on earlier ones: root hubs need controllers, hubs need their parents' nodes,
// devices need hubs, and the final walk fills ports that the interface lists left empty and clears
// those that lost their device.
void clWinUsbHciList::Enumerate() {
    ControllersByName();
    ControllersByInterface();
    RootHubs();
    HubsByInterface();
    DevicesByInterface();
    WalkAll();
}

void clWinUsbHciList::RefreshList() {
    ControllersByName();
    ControllersByInterface();
    RootHubs();
    // The ports are checked before the hub and device searches, so that these match driver keys
    // against renewed connection records where a port's object no longer fits.
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d)) {
        clUsbHci* hci = dynamic_cast<clUsbHci*>(d);
        if (hci && !hci->Removed && hci->RootHub) hci->RootHub->CheckPorts();
    }
    HubsByInterface();
    DevicesByInterface();
    WalkAll();
}

clUsbHciList* CreateUsbHciList() { return new clWinUsbHciList; }
