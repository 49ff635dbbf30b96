// Installed-implementation holder and the null machine that answers while nothing is installed.
#include "platform/hw/hardware.h"

#include <atomic>

namespace hw {
namespace {

// Nothing present; every request fails as it would for a missing device.
class NullHardware final : public IHardware {
public:
    // The error lives in a thread-local slot, so a failure on one thread never changes what
    // another thread reads back, just as with the system's last error.
    std::uint32_t LastError() override { return lastError_; }
    void SetLastError(std::uint32_t error) override { lastError_ = error; }
    void Sleep(std::uint32_t) override {}

    DevInfoSet GetClassDevs(const Guid&, std::uint32_t) override { return Fail(kErrorInvalidParameter, kInvalidDevInfo); }
    // Error 259 already at index 0 makes an enumeration loop end as if the set were simply empty.
    bool EnumDeviceInfo(DevInfoSet, std::uint32_t, DevInst*) override { return Fail(kErrorNoMoreItems, false); }
    bool EnumDeviceInterface(DevInfoSet, const Guid&, std::uint32_t, std::string*, DevInst*) override {
        return Fail(kErrorNoMoreItems, false);
    }
    void DestroyDeviceInfoList(DevInfoSet) override {}

    // These calls report through their return value alone: the last error and the output arguments
    // stay as they were.
    std::uint32_t GetChild(DevInst*, DevInst) override { return kCrNoSuchDevNode; }
    std::uint32_t GetSibling(DevInst*, DevInst) override { return kCrNoSuchDevNode; }
    std::uint32_t GetParent(DevInst*, DevInst) override { return kCrNoSuchDevNode; }
    std::uint32_t GetDeviceIdSize(std::uint32_t*, DevInst) override { return kCrNoSuchDevNode; }
    std::uint32_t GetDeviceId(DevInst, char*, std::uint32_t) override { return kCrNoSuchDevNode; }
    std::uint32_t GetDevNodeRegistryProperty(DevInst, std::uint32_t, std::uint32_t*, void*, std::uint32_t*) override {
        return kCrNoSuchDevNode;
    }
    std::uint32_t RequestDeviceEject(DevInst, std::uint32_t*, std::string*) override { return kCrNoSuchDevNode; }

    Handle Open(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return Fail(kErrorFileNotFound, kInvalidHandle);
    }
    bool Close(Handle) override { return Fail(kErrorInvalidHandle, false); }
    bool IoControl(Handle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t* bytes) override {
        // The count is cleared before failing, so a caller that looks at it despite the false
        // result sees 0 bytes and not a stale number.
        if (bytes) *bytes = 0;
        return Fail(kErrorInvalidHandle, false);
    }
    bool ReadAt(Handle, std::uint64_t, void*, std::uint32_t, std::uint32_t* done) override {
        if (done) *done = 0;
        return Fail(kErrorInvalidHandle, false);
    }
    bool WriteAt(Handle, std::uint64_t, const void*, std::uint32_t, std::uint32_t* done) override {
        if (done) *done = 0;
        return Fail(kErrorInvalidHandle, false);
    }

    std::uint32_t LogicalDrives() override { return 0; }
    std::uint32_t DriveType(const std::string&) override { return kDriveNoRootDir; }
    bool QueryDosDeviceTarget(const std::string&, std::string*) override { return Fail(kErrorFileNotFound, false); }
    bool FreeSpace(const std::string&, DiskFreeSpace*) override { return Fail(kErrorPathNotFound, false); }
    bool VolumeInfo(const std::string&, VolumeInformation*) override { return Fail(kErrorPathNotFound, false); }
    std::string WindowsDirectory() override { return "C:\\WINDOWS"; }

    Notification RegisterInterfaceNotification(Window, const Guid&) override { return Fail(kErrorInvalidParameter, 0); }
    bool UnregisterNotification(Notification) override { return Fail(kErrorInvalidHandle, false); }
    void SetDeviceChangeListener(DeviceChangeListener) override {}

    bool HidGetHidGuid(Guid*) override { return false; }
    bool HidGetAttributes(Handle, HidAttributes*) override { return false; }
    bool HidGetPreparsedData(Handle, HidPreparsed*) override { return false; }
    bool HidFreePreparsedData(HidPreparsed) override { return false; }
    // This differs from kHidpStatusSuccess, which is what callers test for; Win32Hardware answers
    // the same value when it has no caps function or no preparsed data.
    std::int32_t HidGetCaps(HidPreparsed, HidCaps*) override { return static_cast<std::int32_t>(0xC0110001u); }
    bool HidGetManufacturerString(Handle, std::u16string*) override { return false; }
    bool HidGetProductString(Handle, std::u16string*) override { return false; }

private:
    // Records the error and hands back `result`, so a failing call is a single expression whose
    // type follows the second argument: Fail(kErrorNoMoreItems, false) returns false and leaves
    // 259 for LastError().
    template <typename T>
    T Fail(std::uint32_t error, T result) {
        lastError_ = error;
        return result;
    }
    static thread_local std::uint32_t lastError_;
};

thread_local std::uint32_t NullHardware::lastError_ = 0;

NullHardware g_null;
// Null means that g_null answers. The pointer is not owned, so an installed object has to outlive
// every use made through it.
std::atomic<IHardware*> g_installed{nullptr};

}  // namespace

// The pointer is loaded once, so the test and the dereference see the same value even if another
// thread swaps it meanwhile. A reference obtained earlier does not follow a later SetHardware.
IHardware& Hardware() {
    IHardware* h = g_installed.load();
    return h ? *h : g_null;
}

// The swap is one atomic step, so the result is exactly the pointer that was replaced. It is null
// when the null machine was active, and passing it back later restores that state.
IHardware* SetHardware(IHardware* hardware) {
    IHardware* previous = g_installed.exchange(hardware);
    return previous;
}

}  // namespace hw
