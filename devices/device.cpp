/*
 * Tracks devices in lists, finds them by path, device node or driver key, and lets a tree run the
 * same operations over all its lists. A device that goes away is first only flagged Removed and
 * stays linked until RemoveDevice deletes it. In between, CrossLink can have devices in other
 * lists drop their links to it. ListChanged records that a list has something new to offer, and
 * OfferTo does nothing unless one of the two lists has it set.
 */
#include "devices/device.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "devices/device_io.h"

namespace {

char* CopyText(const char* text) { return text ? devio::CopyText(text) : nullptr; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

bool DeviceTextEqual(const char* a, const char* b) {
    if (!a || !b) return false;
    while (*a && *b) {
        if (LowerAscii(*a) != LowerAscii(*b)) return false;
        ++a;
        ++b;
    }
    // The loop stops at the end of the shorter text, so this is true only if both ended together:
    // "AB" against "abc" compares the terminator with 'c' and fails.
    return *a == *b;
}

bool IsUsableSectorSize(uint32_t size) {
    // The mask test is zero only for a single set bit: 4096 & 4095 is 0, while 520 & 519 leaves
    // 512 and is refused.
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// ---- clDevice ----

clDevice::~clDevice() {
    // The texts are released with std::free, so a pointer stored directly in these fields must
    // come from a matching allocation.
    std::free(Path);
    std::free(FriendlyName);
    std::free(DriverKey);
}

void clDevice::SetPath(const char* text) {
    // Copied before the old text is freed, so the argument may point into the current Path. The
    // other two setters keep the same order.
    char* copy = CopyText(text);
    std::free(Path);
    Path = copy;
}

void clDevice::SetFriendlyName(const char* text) {
    char* copy = CopyText(text);
    std::free(FriendlyName);
    FriendlyName = copy;
}

void clDevice::SetDriverKey(const char* text) {
    char* copy = CopyText(text);
    std::free(DriverKey);
    DriverKey = copy;
}

clDevice* clDevice::MatchPath(const char* text) {
    if (!text || Removed || !Path) return nullptr;
    return DeviceTextEqual(Path, text) ? this : nullptr;
}

clDevice* clDevice::MatchDevNode(uint32_t handle) {
    // Zero is the value of a DevNode that was not set, so it must not match; otherwise a search
    // for 0 would return an arbitrary device.
    if (handle == 0 || Removed) return nullptr;
    return DevNode == handle ? this : nullptr;
}

// ---- clStorage ----

bool clStorage::FillSectors(uint64_t first, uint64_t count, uint8_t value) {
    if (count == 0) return true;
    uint32_t sectorSize = GetSectorSize();
    if (!IsUsableSectorSize(sectorSize)) return false;
    uint32_t chunk = count < 64 ? uint32_t(count) : 64;
    uint8_t* buffer = nullptr;
    // When memory is short, the chunk shrinks by one sector per attempt; the fill fails only if
    // not even one sector can be allocated.
    while (chunk > 0) {
        buffer = new (std::nothrow) uint8_t[size_t(chunk) * sectorSize];
        if (buffer) break;
        --chunk;
    }
    if (!buffer) return false;
    std::memset(buffer, value, size_t(chunk) * sectorSize);
    bool ok = true;
    uint64_t done = 0;
    while (done < count) {
        uint64_t left = count - done;
        // The last write takes just what is left: a count of 150 goes out as 64, 64 and 22. The
        // buffer holds one repeated value and is reused unchanged.
        uint32_t n = left < chunk ? uint32_t(left) : chunk;
        // A failed write ends the fill, but sectors written before it keep the new value.
        if (!WriteSectors(first + done, buffer, n)) {
            ok = false;
            break;
        }
        done += n;
    }
    delete[] buffer;
    return ok;
}

// ---- clDeviceList ----

void clDeviceList::CheckPresence() {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d)) {
        d->VerifyPresence();
        if (d->Removed) ListChanged = true;
    }
}

void clDeviceList::RefreshList() {
    // Presence is checked first so that vanished devices are already flagged when Enumerate
    // searches the list. The path and node searches skip flagged devices, so one that has returned
    // can be added as a new object.
    CheckPresence();
    Enumerate();
}

void clDeviceList::PollAll() {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d))
        if (!d->Removed) d->Poll();
}

void clDeviceList::RemoveDevice(clDevice* device) {
    if (!device) return;
    // OnChanged runs when the list no longer holds the device but its memory is still valid. A
    // caller walking the list must fetch the next device before this call.
    Unlink(this, device);
    OnChanged();
    delete device;
}

bool clDeviceList::IsGone(clDevice* device) {
    if (!device || device->Removed) return true;
    device->VerifyPresence();
    return device->Removed;
}

// Leaves ListChanged alone; MarkAllRemovedAll sets it for each list itself.
void clDeviceList::MarkAllRemoved() {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d)) d->SetRemoved(true);
}

void clDeviceList::OfferTo(clDeviceList* other) {
    if (!other || other == this) return;
    if (!ListChanged && !other->ListChanged) return;
    for (clDevice* p = FirstDevice(); p; p = NextDevice(p)) {
        for (clDevice* q = other->FirstDevice(); q; q = NextDevice(q)) {
            if (q->Removed) continue;
            // Removed devices of this list are offered too, since that is how the other side
            // learns to drop its link; only the receiving device must be present.
            bool linked = p->Removed ? q->Detach(p) : q->Attach(p);
            // Marking the other list lets the change travel on: later pairs in the same CrossLink
            // pass then get past the check above.
            if (linked) other->ListChanged = true;
        }
    }
}

clDevice* clDeviceList::AddDevice() {
    clDevice* d = static_cast<clDevice*>(AddNew());
    if (!d) return nullptr;
    ListChanged = true;
    // Removed starts out true, so the searches would ignore the new device without this. OnChanged
    // then runs before the caller has filled in the path or node.
    d->SetRemoved(false);
    OnChanged();
    return d;
}

clDevice* clDeviceList::FindByPath(const char* text) const {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d))
        if (clDevice* m = d->MatchPath(text)) return m;
    return nullptr;
}

clDevice* clDeviceList::FindByDevNode(uint32_t handle) const {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d))
        if (clDevice* m = d->MatchDevNode(handle)) return m;
    return nullptr;
}

clDevice* clDeviceList::FindByDriverKey(const char* text) const {
    for (clDevice* d = FirstDevice(); d; d = NextDevice(d))
        if (!d->Removed && DeviceTextEqual(d->GetDriverKey(), text)) return d;
    return nullptr;
}

// ---- clDeviceTree ----

void clDeviceTree::AddList(clDeviceList* list) {
    if (!list) return;
    Append(this, list);
    list->Owner = this;
}

clDeviceList* clDeviceTree::FindList(uint16_t kind) const {
    // The cast is unchecked, here and in the other tree loops, so nothing but a clDeviceList may
    // be linked into the tree.
    for (clKvexObject* o = First; o; o = o->Next) {
        clDeviceList* l = static_cast<clDeviceList*>(o);
        if (l->ListKind == kind) return l;
    }
    return nullptr;
}

clDevice* clDeviceTree::FirstOfKind(uint16_t kind) const {
    clDeviceList* l = FindList(kind);
    return l ? l->FirstDevice() : nullptr;
}

void clDeviceTree::RefreshAll() {
    for (clKvexObject* o = First; o; o = o->Next) static_cast<clDeviceList*>(o)->RefreshList();
}

void clDeviceTree::EnumerateAll() {
    for (clKvexObject* o = First; o; o = o->Next) static_cast<clDeviceList*>(o)->Enumerate();
}

void clDeviceTree::PollAll() {
    for (clKvexObject* o = First; o; o = o->Next) static_cast<clDeviceList*>(o)->PollAll();
}

void clDeviceTree::MarkAllRemovedAll() {
    for (clKvexObject* o = First; o; o = o->Next) {
        clDeviceList* l = static_cast<clDeviceList*>(o);
        l->MarkAllRemoved();
        // Without this, CrossLink could skip the list and other devices would keep links to the
        // removed ones.
        l->ListChanged = true;
    }
}

// Visits every ordered pair, so three lists make six calls. Both directions are needed because
// Attach and Detach are called only on devices of the receiving list.
void clDeviceTree::CrossLink() {
    for (clKvexObject* a = First; a; a = a->Next)
        for (clKvexObject* b = First; b; b = b->Next)
            if (a != b) static_cast<clDeviceList*>(a)->OfferTo(static_cast<clDeviceList*>(b));
}

// Flags only the first match in tree order. A removed device no longer matches, so a second call
// with the same text would reach the next present device with that path.
void clDeviceTree::MarkRemovedByPath(const char* text) {
    for (clKvexObject* o = First; o; o = o->Next) {
        clDeviceList* l = static_cast<clDeviceList*>(o);
        if (clDevice* d = l->FindByPath(text)) {
            d->SetRemoved(true);
            l->ListChanged = true;
            return;
        }
    }
}

void clDeviceTree::MarkRemovedByDevNode(uint32_t handle) {
    for (clKvexObject* o = First; o; o = o->Next) {
        clDeviceList* l = static_cast<clDeviceList*>(o);
        if (clDevice* d = l->FindByDevNode(handle)) {
            d->SetRemoved(true);
            l->ListChanged = true;
            return;
        }
    }
}

// Closes the first match but leaves it present and its list unmarked.
void clDeviceTree::CloseByPath(const char* text) {
    for (clKvexObject* o = First; o; o = o->Next)
        if (clDevice* d = static_cast<clDeviceList*>(o)->FindByPath(text)) {
            d->Close();
            return;
        }
}

void clDeviceTree::CloseByDevNode(uint32_t handle) {
    for (clKvexObject* o = First; o; o = o->Next)
        if (clDevice* d = static_cast<clDeviceList*>(o)->FindByDevNode(handle)) {
            d->Close();
            return;
        }
}

// ---- interface enumeration ----

void clDeviceList::EnumerateInterfaces(const hw::Guid& interfaceClass) {
    hw::IHardware& h = hw::Hardware();
    hw::DevInfoSet set = h.GetClassDevs(interfaceClass, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    if (set == hw::kInvalidDevInfo) return;
    // The loop ends at the first index for which either enumeration fails. It leaves by break, not
    // return, so that the device set is still destroyed.
    for (uint32_t index = 0;; ++index) {
        hw::DevInst node = 0, interfaceNode = 0;
        std::string detail;
        if (!h.EnumDeviceInfo(set, index, &node)) break;
        if (!h.EnumDeviceInterface(set, interfaceClass, index, &detail, &interfaceNode)) break;
        if (FindByDevNode(node)) continue;
        std::string path = devio::StripDevicePrefix(detail);
        // A device that can't be opened is still added, with a null path. Later runs recognise it
        // by its node and skip it, so its path is not filled in here afterwards.
        bool havePath = devio::IsDeviceOpenable(path);
        if (havePath) {
            path = devio::UpperCase(path);
            // Catches a present device that is already listed under the same path but with a
            // different node.
            if (FindByPath(path.c_str())) continue;
        }
        clDevice* d = AddDevice();
        if (!d) continue;
        d->DevNode = node;
        d->SetPath(havePath ? path.c_str() : nullptr);
        d->Identify();
    }
    h.DestroyDeviceInfoList(set);
}
