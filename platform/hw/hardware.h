// The hardware seam: every call that reaches a device, a volume, the configuration manager,
// the HID library or device-change notification goes through this one interface.
//
// The interface is portable (no Windows types). Its calls mirror the system functions they stand
// for: same argument meaning, same result conventions, same error numbers (5 access denied,
// 2 file not found, 21 not ready, 87 invalid parameter, 122 insufficient buffer, 1450 insufficient
// system resources, ...). A call that fails sets the calling thread's last error, which LastError()
// reads back, exactly as GetLastError() would after the system function.
//
// Text is narrow (the ANSI code page in the Win32 build, bytes as given in the simulator); the
// system functions behind it are the "A" forms. Wide names returned inside I/O control answers stay
// in their raw UTF-16 layout inside the output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/window_messages.h"

namespace hw {

// ---- Basic types -----------------------------------------------------------------------------

// Opaque handle of an opened device (the HANDLE of the Win32 build).
using Handle = std::uintptr_t;
constexpr Handle kInvalidHandle = ~static_cast<Handle>(0);

// Configuration-manager device instance (DEVINST). 0 = none.
using DevInst = std::uint32_t;

// Device information set of the setup API (HDEVINFO). kInvalidDevInfo = failure.
using DevInfoSet = std::uintptr_t;
constexpr DevInfoSet kInvalidDevInfo = ~static_cast<DevInfoSet>(0);

// Device-notification registration (HDEVNOTIFY). 0 = failure.
using Notification = std::uintptr_t;

// A window as the system knows it (HWND), opaque here. 0 = none.
using Window = std::uintptr_t;

// HID preparsed data (PHIDP_PREPARSED_DATA). 0 = none.
using HidPreparsed = std::uintptr_t;

// Class identifier with the byte layout of the system's GUID (16 bytes, little-endian fields).
struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
};
static_assert(sizeof(Guid) == 16, "Guid must keep the system layout");

inline bool operator==(const Guid& a, const Guid& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

// Device-interface classes the program enumerates and registers for.
constexpr Guid kGuidDiskInterface = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kGuidCdRomInterface = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kGuidVolumeInterface = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr Guid kGuidUsbHostControllerInterface = {0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
constexpr Guid kGuidUsbHubInterface = {0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
constexpr Guid kGuidUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// The HID class is what HidGetHidGuid answers; this is its usual value.
constexpr Guid kGuidHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// ---- Constants (system values) ---------------------------------------------------------------

// Win32 error numbers used by callers and the simulator.
enum : std::uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorWriteProtect = 19,
    kErrorBadUnit = 20,
    kErrorNotReady = 21,
    kErrorCrc = 23,
    kErrorSectorNotFound = 27,
    kErrorWriteFault = 29,
    kErrorReadFault = 30,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorNotSupported = 50,
    kErrorInvalidParameter = 87,
    kErrorInsufficientBuffer = 122,
    kErrorMoreData = 234,
    kErrorNoMoreItems = 259,
    kErrorIoDevice = 1117,
    kErrorDeviceNotConnected = 1167,
    kErrorNoSystemResources = 1450,
};

// Open: access rights, sharing, disposition and flags of CreateFile.
enum : std::uint32_t {
    kGenericRead = 0x80000000u,
    kGenericWrite = 0x40000000u,
    kFileShareRead = 1,
    kFileShareWrite = 2,
    kOpenExisting = 3,
    kFileFlagOverlapped = 0x40000000u,
    kFileFlagNoBuffering = 0x20000000u,
    kFileFlagWriteThrough = 0x80000000u,
};

// Setup API: GetClassDevs flags (present 2 | device interface 16 = 18).
enum : std::uint32_t {
    kDigcfPresent = 0x2,
    kDigcfDeviceInterface = 0x10,
};

// Configuration manager results (CONFIGRET) and registry properties.
enum : std::uint32_t {
    kCrSuccess = 0,
    kCrInvalidDevNode = 0x05,
    kCrNoSuchDevNode = 0x0D,
    kCrBufferSmall = 0x1A,
    kCrNoSuchValue = 0x25,
    kCrRemoveVetoed = 0x17,
    kCrFailure = 0x13,
};
enum : std::uint32_t {
    kCmDrpDeviceDesc = 1,   // registry property 1: device description
    kCmDrpDriver = 10,      // registry property 10: driver key name
    kCmDrpFriendlyName = 13 // registry property 13: friendly name
};
// Registry value types returned with a property.
enum : std::uint32_t { kRegSz = 1, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7 };

// Drive types of GetDriveType.
enum : std::uint32_t {
    kDriveUnknown = 0,
    kDriveNoRootDir = 1,
    kDriveRemovable = 2,
    kDriveFixed = 3,
    kDriveRemote = 4,
    kDriveCdRom = 5,
    kDriveRamDisk = 6,
};

// wParam values of the device-change and power messages (WM_KVEX_DEVICE_CHANGE, WM_KVEX_POWER_BROADCAST).
enum : std::uint32_t {
    kDbtDevNodesChanged = 0x0007,
    kDbtDeviceArrival = 0x8000,
    kDbtDeviceQueryRemove = 0x8001,
    kDbtDeviceRemovePending = 0x8003,
    kDbtDeviceRemoveComplete = 0x8004,
    kPbtApmResumeSuspend = 7,
};
// Broadcast record device types (dbch_devicetype) and the volume media flag.
enum : std::uint32_t {
    kDbtDevtypOem = 0,
    kDbtDevtypDevNode = 1,
    kDbtDevtypVolume = 2,
    kDbtDevtypPort = 3,
    kDbtDevtypNet = 4,
    kDbtDevtypDeviceInterface = 5,
    kDbtfMedia = 1,
};

// HID: capability call success status (HIDP_STATUS_SUCCESS).
constexpr std::int32_t kHidpStatusSuccess = 0x00110000;

// ---- Records ---------------------------------------------------------------------------------

// HidD_GetAttributes answer.
struct HidAttributes {
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::uint16_t VersionNumber = 0;
};

// HidP_GetCaps answer (the fields of HIDP_CAPS the program reads, plus the usages).
struct HidCaps {
    std::uint16_t Usage = 0;
    std::uint16_t UsagePage = 0;
    std::uint16_t InputReportByteLength = 0;
    std::uint16_t OutputReportByteLength = 0;
    std::uint16_t FeatureReportByteLength = 0;
};

// GetDiskFreeSpaceEx answer.
struct DiskFreeSpace {
    std::uint64_t FreeBytesAvailable = 0;
    std::uint64_t TotalBytes = 0;
    std::uint64_t TotalFreeBytes = 0;
};

// GetVolumeInformation answer.
struct VolumeInformation {
    std::string Label;          // volume label (FAT: at most 11 characters)
    std::uint32_t Serial = 0;
    std::uint32_t MaxComponentLength = 255;
    std::uint32_t Flags = 0;
    std::string FileSystem;     // "FAT", "FAT32", "NTFS", ...
};

// A device-change notification as the system would deliver it: the message number (537 or 536),
// wParam, and the broadcast record (lParam) with the system's byte layout, or null:
//   header (12 bytes): size, device type, reserved (32-bit each);
//   volume (type 2): unit mask (32-bit, bit 0 = A:) at 12, flags (16-bit, bit 0 = media) at 16;
//   device node (type 1): the device instance (32-bit) at 12;
//   device interface (type 5): class Guid at 12, zero-terminated UTF-16 name at 28.
// `window` is the registered window for interface notifications, 0 for a broadcast to all windows.
struct DeviceChange {
    Window window = 0;
    std::uint32_t message = WM_KVEX_DEVICE_CHANGE;
    std::uint32_t wParam = 0;
    const void* record = nullptr;   // DEV_BROADCAST_* layout; valid only during the call
    std::uint32_t recordSize = 0;
};
using DeviceChangeListener = std::function<void(const DeviceChange&)>;

// ---- The seam --------------------------------------------------------------------------------

class IHardware {
public:
    virtual ~IHardware() = default;

    // Last error of the calling thread (set by every call that fails).
    virtual std::uint32_t LastError() = 0;
    virtual void SetLastError(std::uint32_t error) = 0;

    // Waits; the simulator only advances its clock.
    virtual void Sleep(std::uint32_t milliseconds) = 0;

    // -- Setup API: device-interface enumeration --
    // SetupDiGetClassDevs(classId, null, null, flags). kInvalidDevInfo on failure.
    virtual DevInfoSet GetClassDevs(const Guid& classId, std::uint32_t flags) = 0;
    // SetupDiEnumDeviceInfo: the device node of element `index`; false (error 259) past the end.
    virtual bool EnumDeviceInfo(DevInfoSet set, std::uint32_t index, DevInst* devInst) = 0;
    // SetupDiEnumDeviceInterfaces + SetupDiGetDeviceInterfaceDetail for element `index`: the
    // interface's detail path (as the system gives it, e.g. "\\?\usbstor#disk&...#{guid}") and the
    // device node it belongs to. False (error 259) past the end.
    virtual bool EnumDeviceInterface(DevInfoSet set, const Guid& classId, std::uint32_t index,
                                     std::string* detailPath, DevInst* devInst) = 0;
    // SetupDiDestroyDeviceInfoList.
    virtual void DestroyDeviceInfoList(DevInfoSet set) = 0;

    // -- Configuration manager: device nodes (results are CONFIGRET values, 0 = success) --
    virtual std::uint32_t GetChild(DevInst* child, DevInst node) = 0;
    virtual std::uint32_t GetSibling(DevInst* sibling, DevInst node) = 0;
    virtual std::uint32_t GetParent(DevInst* parent, DevInst node) = 0;
    // CM_Get_Device_ID_Size: length without the terminating zero.
    virtual std::uint32_t GetDeviceIdSize(std::uint32_t* length, DevInst node) = 0;
    // CM_Get_Device_IDA into a buffer of bufferLength bytes (terminated when room allows).
    virtual std::uint32_t GetDeviceId(DevInst node, char* buffer, std::uint32_t bufferLength) = 0;
    // CM_Get_DevNode_Registry_PropertyA. With buffer null (or *length too small) the call answers
    // kCrBufferSmall and stores the needed size in *length and the type in *regType.
    // Strings come back zero-terminated, and the size counts the terminator.
    virtual std::uint32_t GetDevNodeRegistryProperty(DevInst node, std::uint32_t property,
                                                     std::uint32_t* regType, void* buffer,
                                                     std::uint32_t* length) = 0;
    // CM_Request_Device_EjectA. vetoType/vetoName may be null; vetoType 0 = not vetoed.
    virtual std::uint32_t RequestDeviceEject(DevInst node, std::uint32_t* vetoType,
                                             std::string* vetoName) = 0;

    // -- Files and devices --
    // CreateFileA(path, access, share, null, disposition, flags, null). kInvalidHandle on failure.
    virtual Handle Open(const std::string& path, std::uint32_t access, std::uint32_t share,
                        std::uint32_t disposition, std::uint32_t flags) = 0;
    virtual bool Close(Handle handle) = 0;
    // DeviceIoControl. Input and output may be the same buffer. *bytesReturned (may be null) is set
    // also when the call fails with partial data (e.g. error 234 / 122).
    virtual bool IoControl(Handle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                           void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) = 0;
    // Positioned read / write at a byte offset (SetFilePointerEx + ReadFile/WriteFile).
    // *done (may be null) receives the bytes moved.
    virtual bool ReadAt(Handle handle, std::uint64_t offset, void* buffer, std::uint32_t size,
                        std::uint32_t* done) = 0;
    virtual bool WriteAt(Handle handle, std::uint64_t offset, const void* buffer, std::uint32_t size,
                         std::uint32_t* done) = 0;

    // -- Volumes and drive letters --
    // (Named apart from the system functions, whose names are macros in the Windows headers.)
    virtual std::uint32_t LogicalDrives() = 0;                     // bit 0 = A:
    virtual std::uint32_t DriveType(const std::string& root) = 0;  // root like "C:\"
    // QueryDosDeviceA(name like "C:"): the first target, e.g. "\Device\HarddiskVolume1".
    virtual bool QueryDosDeviceTarget(const std::string& name, std::string* target) = 0;
    virtual bool FreeSpace(const std::string& root, DiskFreeSpace* space) = 0;
    virtual bool VolumeInfo(const std::string& root, VolumeInformation* info) = 0;
    // GetWindowsDirectoryA, e.g. "C:\WINDOWS".
    virtual std::string WindowsDirectory() = 0;

    // -- Device-change notification --
    // RegisterDeviceNotification for device-interface notifications of one class on a window.
    virtual Notification RegisterInterfaceNotification(Window window, const Guid& classId) = 0;
    virtual bool UnregisterNotification(Notification notification) = 0;
    // Receives every notification the implementation generates itself (the simulator's hot-plug
    // events) instead of the windows: with a listener set, the simulator calls it; without one,
    // the simulator's Win32 build sends real WM_DEVICECHANGE messages to the registered windows
    // (broadcasts to every top-level window of the process). The real hardware delivers only
    // window messages (UTF-16 interface names) and ignores the listener. Empty = none.
    virtual void SetDeviceChangeListener(DeviceChangeListener listener) = 0;

    // -- HID library (HID.DLL, loaded by name) --
    // False when the library or the function is missing.
    virtual bool HidGetHidGuid(Guid* classId) = 0;
    virtual bool HidGetAttributes(Handle handle, HidAttributes* attributes) = 0;
    virtual bool HidGetPreparsedData(Handle handle, HidPreparsed* preparsed) = 0;
    virtual bool HidFreePreparsedData(HidPreparsed preparsed) = 0;
    // HidP_GetCaps: kHidpStatusSuccess on success, another status otherwise.
    virtual std::int32_t HidGetCaps(HidPreparsed preparsed, HidCaps* caps) = 0;
    // HidD_GetManufacturerString / HidD_GetProductString (UTF-16 text).
    virtual bool HidGetManufacturerString(Handle handle, std::u16string* text) = 0;
    virtual bool HidGetProductString(Handle handle, std::u16string* text) = 0;
};

// The installed implementation. Without one installed, a null machine (nothing present, every
// call failing with error 2 / CR_NO_SUCH_DEVNODE) answers, so nothing ever reaches a real device
// by accident.
IHardware& Hardware();
// Installs `hardware` (not owned; null restores the null machine). Returns the previous one.
IHardware* SetHardware(IHardware* hardware);

// ---- I/O control codes the program sends (system values) ----
enum : std::uint32_t {
    kIoctlStorageGetDeviceNumber = 0x2D1080,
    kIoctlStorageQueryProperty = 0x2D1400,
    kIoctlStorageCheckVerify = 0x2D4800,
    kIoctlStorageCheckVerify2 = 0x2D0800,
    kIoctlDiskGetDriveGeometry = 0x70000,
    kIoctlDiskGetPartitionInfo = 0x74004,
    kIoctlDiskGetDriveLayout = 0x7400C,
    kIoctlDiskSetDriveLayout = 0x7C010,
    kIoctlDiskIsWritable = 0x70024,
    kIoctlDiskGetLengthInfo = 0x7405C,
    kIoctlDiskGetDriveGeometryEx = 0x700A0,
    kIoctlDiskGetPartitionInfoEx = 0x70048,
    kIoctlDiskGetDriveLayoutEx = 0x70050,
    kIoctlDiskUpdateProperties = 0x70140,
    kSmartGetVersion = 0x74080,
    kSmartRcvDriveData = 0x7C088,
    kIoctlScsiGetAddress = 0x41018,
    kIoctlScsiPassThrough = 0x4D004,
    kIoctlScsiMiniport = 0x4D008,
    kIoctlScsiPassThroughDirect = 0x4D014,
    kIoctlVolumeGetVolumeDiskExtents = 0x560000,
    kIoctlMountdevQueryDeviceName = 0x4D0008,
    kIoctlCdromGetDriveGeometry = 0x2404C,
    kIoctlUsbGetNodeInformation = 0x220408,
    kIoctlUsbGetNodeConnectionInformation = 0x22040C,
    kIoctlUsbGetDescriptorFromNodeConnection = 0x220410,
    kIoctlUsbGetNodeConnectionName = 0x220414,
    kIoctlUsbGetNodeConnectionDriverKeyName = 0x220420,
    kIoctlGetHcdDriverKeyName = 0x220424,
    kIoctlUsbGetRootHubName = 0x220408,  // same code as node information, sent to a controller
    kIoctlUsbGetNodeConnectionInformationEx = 0x220448,
    kIoctlKvexOpenDevice = 0x222040,     // driver gateway: turn the handle into the named device
};

}  // namespace hw
