// A hardware implementation that forwards to another one (the simulated machine) and lets a test
// watch or change single calls.
#pragma once

#include <functional>
#include <string>

#include "platform/hw/hardware.h"

// Passes hardware calls on to the object in t and lets a test step in at a few of them. The
// onOpen, onIoControl and onDriveType hooks run before the target and replace its answer when they
// return true, while afterRead and afterWrite run once the target has finished and only watch. The
// mapIndex hook changes the index that the two enumeration calls hand on. With no hook set, the
// object behaves just like its target. The target is neither owned nor checked for null, so t must
// point to a live object before the first call.
class ProxyHardware : public hw::IHardware {
public:
    explicit ProxyHardware(hw::IHardware* target) : t(target) {}

    // Hooks: return true when the hook answered the call (its result is in *result).
    std::function<bool(const std::string& path, hw::Handle* result)> onOpen;
    // Returning true skips the target altogether, so the hook must then fill out and *returned
    // itself. The return value says who answered, and *result is what the caller sees: true with
    // *result false plays a control call that failed.
    std::function<bool(hw::Handle, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                       std::uint32_t outSize, std::uint32_t* returned, bool* result)>
        onIoControl;
    // The size is the one the caller asked for, not the number of bytes transferred, and ok is the
    // target's result. Neither hook can change that result.
    std::function<void(std::uint64_t offset, std::uint32_t size, bool ok)> afterRead, afterWrite;
    // Lets a test reorder devices or hide some: swapping 0 and 1 for one class makes its first two
    // devices appear in the other order. Returning false keeps the index.
    std::function<bool(const hw::Guid&, std::uint32_t index, std::uint32_t* mapped)> mapIndex;
    std::function<bool(const std::string& root, std::uint32_t* type)> onDriveType;

    // The error code is kept by the target. A hook that answers a call with a failure must set a
    // code itself if the caller is going to read one.
    std::uint32_t LastError() override { return t->LastError(); }
    void SetLastError(std::uint32_t e) override { t->SetLastError(e); }
    void Sleep(std::uint32_t ms) override { t->Sleep(ms); }
    hw::DevInfoSet GetClassDevs(const hw::Guid& g, std::uint32_t f) override {
        hw::DevInfoSet s = t->GetClassDevs(g, f);
        // EnumDeviceInfo gets only the set and no class, so the class is remembered here for
        // mapIndex. Just the latest one is kept: finish enumerating one set before asking for
        // another class.
        lastClass_ = g;
        return s;
    }
    bool EnumDeviceInfo(hw::DevInfoSet s, std::uint32_t i, hw::DevInst* d) override {
        return t->EnumDeviceInfo(s, Map(lastClass_, i), d);
    }
    bool EnumDeviceInterface(hw::DevInfoSet s, const hw::Guid& g, std::uint32_t i, std::string* p, hw::DevInst* d) override {
        // The class comes with the call here, so this mapping doesn't depend on which set was
        // requested last.
        return t->EnumDeviceInterface(s, g, Map(g, i), p, d);
    }
    void DestroyDeviceInfoList(hw::DevInfoSet s) override { t->DestroyDeviceInfoList(s); }
    std::uint32_t GetChild(hw::DevInst* c, hw::DevInst n) override { return t->GetChild(c, n); }
    std::uint32_t GetSibling(hw::DevInst* s, hw::DevInst n) override { return t->GetSibling(s, n); }
    std::uint32_t GetParent(hw::DevInst* p, hw::DevInst n) override { return t->GetParent(p, n); }
    std::uint32_t GetDeviceIdSize(std::uint32_t* l, hw::DevInst n) override { return t->GetDeviceIdSize(l, n); }
    std::uint32_t GetDeviceId(hw::DevInst n, char* b, std::uint32_t l) override { return t->GetDeviceId(n, b, l); }
    std::uint32_t GetDevNodeRegistryProperty(hw::DevInst n, std::uint32_t p, std::uint32_t* rt, void* b,
                                             std::uint32_t* l) override {
        return t->GetDevNodeRegistryProperty(n, p, rt, b, l);
    }
    std::uint32_t RequestDeviceEject(hw::DevInst n, std::uint32_t* v, std::string* vn) override {
        return t->RequestDeviceEject(n, v, vn);
    }
    hw::Handle Open(const std::string& path, std::uint32_t a, std::uint32_t s, std::uint32_t d, std::uint32_t f) override {
        hw::Handle h;
        // An empty std::function throws when called, hence the test before the call. A hook that
        // returns true must have written h, which goes back to the caller as it is.
        if (onOpen && onOpen(path, &h)) return h;
        return t->Open(path, a, s, d, f);
    }
    bool Close(hw::Handle h) override { return t->Close(h); }
    bool IoControl(hw::Handle h, std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                   std::uint32_t* returned) override {
        // Starts as false, so a hook that returns true without writing *result reports a failed
        // call.
        bool result = false;
        if (onIoControl && onIoControl(h, code, in, inSize, out, outSize, returned, &result)) return result;
        return t->IoControl(h, code, in, inSize, out, outSize, returned);
    }
    bool ReadAt(hw::Handle h, std::uint64_t o, void* b, std::uint32_t s, std::uint32_t* d) override {
        bool ok = t->ReadAt(h, o, b, s, d);
        if (afterRead) afterRead(o, s, ok);
        return ok;
    }
    bool WriteAt(hw::Handle h, std::uint64_t o, const void* b, std::uint32_t s, std::uint32_t* d) override {
        bool ok = t->WriteAt(h, o, b, s, d);
        if (afterWrite) afterWrite(o, s, ok);
        return ok;
    }
    std::uint32_t LogicalDrives() override { return t->LogicalDrives(); }
    std::uint32_t DriveType(const std::string& r) override {
        std::uint32_t type = 0;
        if (onDriveType && onDriveType(r, &type)) return type;
        return t->DriveType(r);
    }
    bool QueryDosDeviceTarget(const std::string& n, std::string* x) override { return t->QueryDosDeviceTarget(n, x); }
    bool FreeSpace(const std::string& r, hw::DiskFreeSpace* s) override { return t->FreeSpace(r, s); }
    bool VolumeInfo(const std::string& r, hw::VolumeInformation* i) override { return t->VolumeInfo(r, i); }
    std::string WindowsDirectory() override { return t->WindowsDirectory(); }
    hw::Notification RegisterInterfaceNotification(hw::Window w, const hw::Guid& g) override {
        return t->RegisterInterfaceNotification(w, g);
    }
    bool UnregisterNotification(hw::Notification n) override { return t->UnregisterNotification(n); }
    void SetDeviceChangeListener(hw::DeviceChangeListener l) override { t->SetDeviceChangeListener(std::move(l)); }
    bool HidGetHidGuid(hw::Guid* g) override { return t->HidGetHidGuid(g); }
    bool HidGetAttributes(hw::Handle h, hw::HidAttributes* a) override { return t->HidGetAttributes(h, a); }
    bool HidGetPreparsedData(hw::Handle h, hw::HidPreparsed* p) override { return t->HidGetPreparsedData(h, p); }
    bool HidFreePreparsedData(hw::HidPreparsed p) override { return t->HidFreePreparsedData(p); }
    std::int32_t HidGetCaps(hw::HidPreparsed p, hw::HidCaps* c) override { return t->HidGetCaps(p, c); }
    bool HidGetManufacturerString(hw::Handle h, std::u16string* s) override { return t->HidGetManufacturerString(h, s); }
    bool HidGetProductString(hw::Handle h, std::u16string* s) override { return t->HidGetProductString(h, s); }

    // Public so that a test can point the same proxy at a new machine while the proxy stays
    // installed.
    hw::IHardware* t;

private:
    std::uint32_t Map(const hw::Guid& g, std::uint32_t i) {
        // Preset to the original index, so a hook that returns true but writes nothing leaves the
        // order unchanged.
        std::uint32_t m = i;
        if (mapIndex && mapIndex(g, i, &m)) return m;
        return i;
    }
    hw::Guid lastClass_;
};
