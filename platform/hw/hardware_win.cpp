// The real hardware: the system's setup API, configuration manager, device I/O, volume functions,
// device notification and HID library behind the portable seam.
#include <windows.h>
#include <setupapi.h>
#include <dbt.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hw/drive_layout_ex.h"
#include "platform/hw/real_win.h"

namespace hw {

namespace {

static_assert(sizeof(Guid) == sizeof(GUID), "Guid and GUID share their layout");

// The extended drive-layout requests go through IoControl unchanged; their codec
// (drive_layout_ex.h) writes the system layout, checked here against the system's headers.
static_assert(kIoctlDiskGetDriveLayoutEx == IOCTL_DISK_GET_DRIVE_LAYOUT_EX, "get-layout request code");
static_assert(kIoctlDiskSetDriveLayoutEx == IOCTL_DISK_SET_DRIVE_LAYOUT_EX, "set-layout request code");
static_assert(kPartitionStyleMbr == PARTITION_STYLE_MBR && kPartitionStyleGpt == PARTITION_STYLE_GPT &&
                  kPartitionStyleRaw == PARTITION_STYLE_RAW,
              "partition styles");
// The entries start after a union sized by its larger GPT branch: that ends at 40 + 4 = 44 and is
// padded to 48, because the entries need 8-byte alignment.
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == kDriveLayoutExHeaderSize, "layout header");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionCount) == 4, "layout count");
// The MBR and GPT branches share one union right after the 4-byte style and the 4-byte count, so
// both begin at 8 and the style decides which one is meaningful.
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Mbr.Signature) == 8, "layout signature");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt.DiskId) == 8, "layout disk id");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt.StartingUsableOffset) == 24, "layout usable offset");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt.UsableLength) == 32, "layout usable length");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt.MaxPartitionCount) == 40, "layout entry count");
// The size follows from the GPT branch: the name starts at 72 and takes 36 * 2 = 72 bytes, giving
// 144. Entries lie back to back, so a wrong size would shift each entry after the first.
static_assert(sizeof(PARTITION_INFORMATION_EX) == kPartitionInfoExSize, "partition entry");
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8, "partition offset");
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionLength) == 16, "partition length");
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24, "partition number");
static_assert(offsetof(PARTITION_INFORMATION_EX, RewritePartition) == 28, "partition rewrite flag");
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr.PartitionType) == 32, "MBR type");
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr.BootIndicator) == 33, "MBR boot flag");
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr.RecognizedPartition) == 34, "MBR recognized flag");
// The three one-byte fields end at 35, and the 32-bit sector count is aligned up to 36.
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr.HiddenSectors) == 36, "MBR hidden sectors");
static_assert(offsetof(PARTITION_INFORMATION_EX, Gpt.PartitionType) == 32, "GPT type");
static_assert(offsetof(PARTITION_INFORMATION_EX, Gpt.PartitionId) == 48, "GPT id");
static_assert(offsetof(PARTITION_INFORMATION_EX, Gpt.Attributes) == 64, "GPT attributes");
static_assert(offsetof(PARTITION_INFORMATION_EX, Gpt.Name) == 72, "GPT name");
static_assert(sizeof(PARTITION_INFORMATION_GPT::Name) == 2 * kGptNameLength, "GPT name length");

// Copies field by field into a separate, writable GUID, since the system calls below take a
// pointer to their own type while callers pass a const Guid.
GUID ToGuid(const Guid& g) {
    GUID r;
    r.Data1 = g.Data1;
    r.Data2 = g.Data2;
    r.Data3 = g.Data3;
    for (int i = 0; i < 8; ++i) r.Data4[i] = g.Data4[i];
    return r;
}

// Any value other than kCrSuccess reads as failure, so callers need no separate test for an absent
// function.
constexpr std::uint32_t kCrMissing = 0xFFFFFFFFu;  // configuration-manager function not found

// Configuration-manager functions, looked up by name in SETUPAPI.DLL.
struct ConfigManager {
    // The signatures must match the exported functions, including WINAPI: on 32-bit x86 a
    // different calling convention would unbalance the stack.
    typedef DWORD(WINAPI* Relative)(DWORD* result, DWORD node, ULONG flags);
    typedef DWORD(WINAPI* IdSize)(ULONG* length, DWORD node, ULONG flags);
    typedef DWORD(WINAPI* Id)(DWORD node, char* buffer, ULONG length, ULONG flags);
    typedef DWORD(WINAPI* Property)(DWORD node, ULONG property, ULONG* type, void* buffer, ULONG* length, ULONG flags);
    typedef DWORD(WINAPI* Eject)(DWORD node, int* vetoType, char* vetoName, ULONG nameLength, ULONG flags);
    // A null pointer marks a function that was not found; each wrapper in Win32Hardware tests its
    // own pointer before calling, so one missing export does not disable the others.
    Relative child = nullptr, sibling = nullptr, parent = nullptr;
    IdSize idSize = nullptr;
    Id id = nullptr;
    Property property = nullptr;
    Eject eject = nullptr;

    ConfigManager() {
        // The module is never freed, because the pointers taken from it must stay valid for the
        // life of the process. If loading fails, all of them stay null and the wrappers answer
        // kCrMissing.
        HMODULE m = LoadLibraryW(L"SETUPAPI.DLL");
        if (!m) return;
        child = reinterpret_cast<Relative>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_Child")));
        sibling = reinterpret_cast<Relative>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_Sibling")));
        parent = reinterpret_cast<Relative>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_Parent")));
        idSize = reinterpret_cast<IdSize>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_Device_ID_Size")));
        id = reinterpret_cast<Id>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_Device_IDA")));
        property = reinterpret_cast<Property>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Get_DevNode_Registry_PropertyA")));
        eject = reinterpret_cast<Eject>(reinterpret_cast<void*>(GetProcAddress(m, "CM_Request_Device_EjectA")));
    }
};

// The static is built on the first call, once even with several threads, and then reused. The
// lookup is not repeated, so a function missing then stays missing.
ConfigManager& Cm() {
    static ConfigManager cm;
    return cm;
}

// Must match the library's record byte for byte: 4 + 3 * 2 = 10 bytes, padded to 12 by the
// alignment of ULONG.
struct HidAttributesRaw {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
// The library fills the whole 64-byte record, (5 + 17 + 10) * 2, so the last two arrays must stay
// even though nothing here reads them; a shorter struct would be written past its end.
struct HidCapsRaw {
    USHORT Usage;
    USHORT UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT Counts[10];
};
static_assert(sizeof(HidAttributesRaw) == 12, "HIDD_ATTRIBUTES is 12 bytes");
static_assert(sizeof(HidCapsRaw) == 64, "HIDP_CAPS is 64 bytes");

// HID.DLL, loaded by name on first use; a missing library or function disables that call.
struct HidLibrary {
    typedef void(WINAPI* GetGuid)(GUID*);
    // BOOLEAN is one byte, unlike the four-byte BOOL. Declaring BOOL here would read undefined
    // upper bytes of the return register as part of the result.
    typedef BOOLEAN(WINAPI* GetAttributes)(HANDLE, HidAttributesRaw*);
    typedef BOOLEAN(WINAPI* GetPreparsed)(HANDLE, void**);
    typedef BOOLEAN(WINAPI* FreePreparsed)(void*);
    typedef LONG(WINAPI* GetCaps)(void*, HidCapsRaw*);
    typedef BOOLEAN(WINAPI* GetString)(HANDLE, void*, ULONG);
    GetGuid guid = nullptr;
    GetAttributes attributes = nullptr;
    GetPreparsed preparsed = nullptr;
    FreePreparsed freePreparsed = nullptr;
    GetCaps caps = nullptr;
    GetString manufacturer = nullptr, product = nullptr;

    HidLibrary() {
        HMODULE m = LoadLibraryW(L"HID.DLL");
        if (!m) return;
        auto get = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
        guid = reinterpret_cast<GetGuid>(get("HidD_GetHidGuid"));
        attributes = reinterpret_cast<GetAttributes>(get("HidD_GetAttributes"));
        preparsed = reinterpret_cast<GetPreparsed>(get("HidD_GetPreparsedData"));
        freePreparsed = reinterpret_cast<FreePreparsed>(get("HidD_FreePreparsedData"));
        caps = reinterpret_cast<GetCaps>(get("HidP_GetCaps"));
        manufacturer = reinterpret_cast<GetString>(get("HidD_GetManufacturerString"));
        product = reinterpret_cast<GetString>(get("HidD_GetProductString"));
    }
};

HidLibrary& Hid() {
    static HidLibrary hid;
    return hid;
}

// Only reinterprets the bits. kInvalidHandle is all ones, the same pattern as
// INVALID_HANDLE_VALUE, so the invalid value survives the conversion in both directions.
HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }

// Common path of the manufacturer and product strings, which differ only in the function passed
// in. `text` may be null, and it is left untouched on failure.
bool HidString(HidLibrary::GetString fn, Handle handle, std::u16string* text) {
    if (!fn) return false;
    wchar_t buffer[256] = {};
    // The size is in bytes and leaves out the last unit: 256 * 2 - 2 = 510. That unit keeps its
    // initial zero, so the loop below ends even when the device fills all 255 others.
    if (!fn(H(handle), buffer, sizeof buffer - sizeof(wchar_t))) return false;
    if (text) {
        text->clear();
        for (const wchar_t* p = buffer; *p; ++p) text->push_back(static_cast<char16_t>(*p));
    }
    return true;
}

class Win32Hardware final : public IHardware {
public:
    // Reads the system's own per-thread value, so no other system call may come between a failing
    // call and this one, or its error could replace the one wanted.
    std::uint32_t LastError() override { return ::GetLastError(); }
    void SetLastError(std::uint32_t error) override { ::SetLastError(error); }
    void Sleep(std::uint32_t milliseconds) override { ::Sleep(milliseconds); }

    DevInfoSet GetClassDevs(const Guid& classId, std::uint32_t flags) override {
        GUID g = ToGuid(classId);
        HDEVINFO set = SetupDiGetClassDevsW(&g, nullptr, nullptr, flags);
        // The setup API signals failure with INVALID_HANDLE_VALUE and not with null. A valid set
        // belongs to the caller, who releases it through DestroyDeviceInfoList.
        return set == INVALID_HANDLE_VALUE ? kInvalidDevInfo : reinterpret_cast<DevInfoSet>(set);
    }
    bool EnumDeviceInfo(DevInfoSet set, std::uint32_t index, DevInst* devInst) override {
        SP_DEVINFO_DATA data = {};
        // The setup API checks this size to recognise the record version and refuses the call when
        // it is not set.
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(reinterpret_cast<HDEVINFO>(set), index, &data)) return false;
        if (devInst) *devInst = data.DevInst;
        return true;
    }
    bool EnumDeviceInterface(DevInfoSet set, const Guid& classId, std::uint32_t index, std::string* detailPath,
                             DevInst* devInst) override {
        HDEVINFO s = reinterpret_cast<HDEVINFO>(set);
        GUID g = ToGuid(classId);
        SP_DEVICE_INTERFACE_DATA itf = {};
        itf.cbSize = sizeof itf;
        if (!SetupDiEnumDeviceInterfaces(s, nullptr, &g, index, &itf)) return false;
        DWORD size = 0;
        // This first call has no buffer and is expected to fail; it is made only for the size it
        // stores, so its result is ignored. If it fails for another reason, size stays 0 and the
        // next test ends the call.
        SetupDiGetDeviceInterfaceDetailA(s, &itf, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
        // The two extra zero bytes lie beyond the size given to the system, so the path is
        // terminated in any case when it is copied as a C string.
        std::vector<std::uint8_t> buffer(size + 2, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        // This is the size of the fixed structure, not of the allocated buffer: 5 in a 32-bit
        // build and 8 in a 64-bit one. The system rejects any other value.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        if (!SetupDiGetDeviceInterfaceDetailA(s, &itf, detail, size, nullptr, &info)) return false;
        if (detailPath) *detailPath = detail->DevicePath;
        if (devInst) *devInst = info.DevInst;
        return true;
    }
    void DestroyDeviceInfoList(DevInfoSet set) override {
        // The test lets callers pass on the result of a failed GetClassDevs without checking it
        // first.
        if (set != kInvalidDevInfo) SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(set));
    }

    // The node goes through a local and is stored only on success, so *child keeps its old value
    // on failure. GetSibling, GetParent and GetDeviceIdSize follow the same pattern.
    std::uint32_t GetChild(DevInst* child, DevInst node) override {
        DWORD r = 0;
        if (!Cm().child) return kCrMissing;
        std::uint32_t cr = Cm().child(&r, node, 0);
        if (cr == kCrSuccess && child) *child = r;
        return cr;
    }
    std::uint32_t GetSibling(DevInst* sibling, DevInst node) override {
        DWORD r = 0;
        if (!Cm().sibling) return kCrMissing;
        std::uint32_t cr = Cm().sibling(&r, node, 0);
        if (cr == kCrSuccess && sibling) *sibling = r;
        return cr;
    }
    std::uint32_t GetParent(DevInst* parent, DevInst node) override {
        DWORD r = 0;
        if (!Cm().parent) return kCrMissing;
        std::uint32_t cr = Cm().parent(&r, node, 0);
        if (cr == kCrSuccess && parent) *parent = r;
        return cr;
    }
    std::uint32_t GetDeviceIdSize(std::uint32_t* length, DevInst node) override {
        ULONG l = 0;
        if (!Cm().idSize) return kCrMissing;
        std::uint32_t cr = Cm().idSize(&l, node, 0);
        if (cr == kCrSuccess && length) *length = l;
        return cr;
    }
    std::uint32_t GetDeviceId(DevInst node, char* buffer, std::uint32_t bufferLength) override {
        if (!Cm().id) return kCrMissing;
        return Cm().id(node, buffer, bufferLength, 0);
    }
    std::uint32_t GetDevNodeRegistryProperty(DevInst node, std::uint32_t property, std::uint32_t* regType, void* buffer,
                                             std::uint32_t* length) override {
        if (!Cm().property) return kCrMissing;
        // `l` carries the buffer's capacity in and the property's size out. A null `length` counts
        // as capacity 0.
        ULONG type = 0, l = length ? *length : 0;
        std::uint32_t cr = Cm().property(node, property, &type, buffer, &l, 0);
        if (regType) *regType = type;
        // Stored on failure too, unlike in the node calls above: a caller starting with a null
        // buffer and length 0 gets kCrBufferSmall and takes the size for its second call from
        // here.
        if (length) *length = l;
        return cr;
    }
    std::uint32_t RequestDeviceEject(DevInst node, std::uint32_t* vetoType, std::string* vetoName) override {
        if (!Cm().eject) return kCrMissing;
        // With no place for a veto answer, nulls go through to the system, which then tells the
        // user about a refused removal itself. Passing the locals below in this case would silence
        // that message.
        if (!vetoType && !vetoName) return Cm().eject(node, nullptr, nullptr, 0, 0);
        // Both locals are passed even when the caller wants only one answer, so either pointer may
        // be null on its own.
        int type = 0;
        char name[260] = {};
        std::uint32_t cr = Cm().eject(node, &type, name, sizeof name, 0);
        if (vetoType) *vetoType = static_cast<std::uint32_t>(type);
        if (vetoName) *vetoName = name;
        return cr;
    }

    Handle Open(const std::string& path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                std::uint32_t flags) override {
        HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        // CreateFile reports failure with INVALID_HANDLE_VALUE, so a test against null would miss
        // it.
        return h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<Handle>(h);
    }
    bool Close(Handle handle) override { return handle != kInvalidHandle && CloseHandle(H(handle)); }
    bool IoControl(Handle handle, std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                   std::uint32_t* bytesReturned) override {
        DWORD returned = 0;
        // The cast is needed because DeviceIoControl declares its input as non-const.
        BOOL ok = DeviceIoControl(H(handle), code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
        if (bytesReturned) *bytesReturned = returned;
        return ok != FALSE;
    }
    bool ReadAt(Handle handle, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* done) override {
        // The direction is chosen by which pointer is set: ReadAt fills the first and leaves the
        // second null, WriteAt does the reverse.
        return Transfer(handle, offset, buffer, nullptr, size, done);
    }
    bool WriteAt(Handle handle, std::uint64_t offset, const void* buffer, std::uint32_t size, std::uint32_t* done) override {
        return Transfer(handle, offset, nullptr, buffer, size, done);
    }

    std::uint32_t LogicalDrives() override { return ::GetLogicalDrives(); }
    std::uint32_t DriveType(const std::string& root) override { return ::GetDriveTypeA(root.c_str()); }
    bool QueryDosDeviceTarget(const std::string& name, std::string* target) override {
        std::vector<char> buffer(4096, 0);
        // The answer is a list of zero-terminated strings with the current mapping first, so the
        // copy below, which stops at the first zero, keeps just that one.
        if (!::QueryDosDeviceA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size() - 2))) return false;
        if (target) *target = buffer.data();
        return true;
    }
    bool FreeSpace(const std::string& root, DiskFreeSpace* space) override {
        ULARGE_INTEGER avail = {}, total = {}, totalFree = {};
        // The first value can be lower than the third, because it respects the calling user's disk
        // quota.
        if (!::GetDiskFreeSpaceExA(root.c_str(), &avail, &total, &totalFree)) return false;
        if (space) {
            space->FreeBytesAvailable = avail.QuadPart;
            space->TotalBytes = total.QuadPart;
            space->TotalFreeBytes = totalFree.QuadPart;
        }
        return true;
    }
    bool VolumeInfo(const std::string& root, VolumeInformation* info) override {
        char label[MAX_PATH + 1] = {}, fs[MAX_PATH + 1] = {};
        DWORD serial = 0, maxLength = 0, flags = 0;
        // The answers land in locals first, so *info is unchanged when the call fails.
        if (!::GetVolumeInformationA(root.c_str(), label, sizeof label, &serial, &maxLength, &flags, fs, sizeof fs)) return false;
        if (info) {
            info->Label = label;
            info->Serial = serial;
            info->MaxComponentLength = maxLength;
            info->Flags = flags;
            info->FileSystem = fs;
        }
        return true;
    }
    std::string WindowsDirectory() override {
        char buffer[MAX_PATH + 1] = {};
        UINT n = ::GetWindowsDirectoryA(buffer, MAX_PATH);
        // On success n is the length without the terminator; when the buffer is too small it is
        // the size needed instead, and 0 means failure. Both of the latter give an empty string.
        return (n && n < MAX_PATH) ? std::string(buffer, n) : std::string();
    }

    Notification RegisterInterfaceNotification(Window window, const Guid& classId) override {
        // No system call has run yet at this point, so the last error has to be set by hand for
        // the caller to find a reason.
        if (!window) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = ToGuid(classId);
        // The wide form makes the window receive interface names in UTF-16. The registration lasts
        // until its handle is passed to UnregisterNotification.
        HDEVNOTIFY n = RegisterDeviceNotificationW(reinterpret_cast<HWND>(window), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        return reinterpret_cast<Notification>(n);
    }
    bool UnregisterNotification(Notification notification) override {
        return notification && UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(notification));
    }
    void SetDeviceChangeListener(DeviceChangeListener) override {}

    bool HidGetHidGuid(Guid* classId) override {
        // The library function returns nothing, so a missing function is the only failure that can
        // be reported.
        if (!Hid().guid) return false;
        GUID g = {};
        Hid().guid(&g);
        if (classId) {
            classId->Data1 = g.Data1;
            classId->Data2 = g.Data2;
            classId->Data3 = g.Data3;
            for (int i = 0; i < 8; ++i) classId->Data4[i] = g.Data4[i];
        }
        return true;
    }
    bool HidGetAttributes(Handle handle, HidAttributes* attributes) override {
        if (!Hid().attributes) return false;
        HidAttributesRaw a = {};
        // The caller has to fill in Size before the call; the library uses it to check the record.
        a.Size = sizeof a;
        if (!Hid().attributes(H(handle), &a)) return false;
        if (attributes) {
            attributes->VendorId = a.VendorID;
            attributes->ProductId = a.ProductID;
            attributes->VersionNumber = a.VersionNumber;
        }
        return true;
    }
    bool HidGetPreparsedData(Handle handle, HidPreparsed* preparsed) override {
        // A null output is refused before the call, because the library allocates the data and
        // without the pointer it could not be given back through HidFreePreparsedData.
        if (!Hid().preparsed || !preparsed) return false;
        void* p = nullptr;
        if (!Hid().preparsed(H(handle), &p)) return false;
        *preparsed = reinterpret_cast<HidPreparsed>(p);
        return true;
    }
    bool HidFreePreparsedData(HidPreparsed preparsed) override {
        return Hid().freePreparsed && preparsed && Hid().freePreparsed(reinterpret_cast<void*>(preparsed));
    }
    std::int32_t HidGetCaps(HidPreparsed preparsed, HidCaps* caps) override {
        if (!Hid().caps || !preparsed) return static_cast<std::int32_t>(0xC0110001u);
        HidCapsRaw c = {};
        LONG status = Hid().caps(reinterpret_cast<void*>(preparsed), &c);
        // The fields are copied only on success, so *caps keeps its old contents with any other
        // status.
        if (status == kHidpStatusSuccess && caps) {
            caps->Usage = c.Usage;
            caps->UsagePage = c.UsagePage;
            caps->InputReportByteLength = c.InputReportByteLength;
            caps->OutputReportByteLength = c.OutputReportByteLength;
            caps->FeatureReportByteLength = c.FeatureReportByteLength;
        }
        return status;
    }
    bool HidGetManufacturerString(Handle handle, std::u16string* text) override {
        return HidString(Hid().manufacturer, handle, text);
    }
    bool HidGetProductString(Handle handle, std::u16string* text) override { return HidString(Hid().product, handle, text); }

private:
    // Positioned transfer: the offset travels in an OVERLAPPED record, which synchronous handles
    // honour as well; an overlapped handle (HID) is waited for.
    static bool Transfer(Handle handle, std::uint64_t offset, void* in, const void* out, std::uint32_t size, std::uint32_t* done) {
        OVERLAPPED ov = {};
        // The 64-bit offset is split into two halves: 0x180000000 (6 GiB) becomes Offset
        // 0x80000000 and OffsetHigh 1.
        ov.Offset = static_cast<DWORD>(offset);
        ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD moved = 0;
        BOOL ok = in ? ReadFile(H(handle), in, size, &moved, &ov) : WriteFile(H(handle), out, size, &moved, &ov);
        // On an overlapped handle the transfer may still be running here. Waiting until it ends is
        // essential, since `ov` is a local and the system writes to it and to the caller's buffer
        // until completion.
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(H(handle), &ov, &moved, TRUE);
        if (done) *done = moved;
        // A short transfer counts as failure: if 4096 bytes are asked for and 512 move, the result
        // is false, *done is 512 and the last error is a read or write fault. The system reported
        // success, so the error must be set here.
        if (ok && moved != size) {
            ::SetLastError(in ? ERROR_READ_FAULT : ERROR_WRITE_FAULT);
            return false;
        }
        return ok != FALSE;
    }
};

}  // namespace

IHardware& RealHardware() {
    // Built on first use and shared by all callers, who get a reference and never own it. The
    // object has no data members of its own; the library tables sit in Cm() and Hid().
    static Win32Hardware hardware;
    return hardware;
}

}  // namespace hw
