// The Windows side of the OS queries: the system function table, the version probe, special
// folders, shell icons and error texts.
#include <windows.h>

#include <cstring>

#include "platform/hw/hardware.h"
#include "winsupport/os.h"
#include "winsupport/os_platform.h"
#include "winsupport/system_functions_win.h"
#include "winsupport/text.h"

// ---- Table and loaders ----------------------------------------------------------------------

namespace {

// The one table behind all the wrappers in sysfn. The loaders fill it, the wrappers only read it,
// and a null entry means that the function was not found or not looked up yet.
SystemFunctionTable g_table;
// While these two hooks are null, the real LoadLibraryA and GetProcAddress are used.
LibraryLoader g_loader = nullptr;
FunctionLookup g_lookup = nullptr;

HMODULE Load(const char* name) { return g_loader ? g_loader(name) : LoadLibraryA(name); }

// A library that failed to load gives null for each name, so callers may pass its handle on
// without testing it.
FARPROC Find(HMODULE module, const char* name) {
    if (!module) return nullptr;
    return g_lookup ? g_lookup(module, name) : GetProcAddress(module, name);
}

// Fills an entry only while it is empty. When several libraries are tried in turn, the first one
// that exports the name wins, and a failed lookup leaves the entry open for the next library.
template <typename F>
void Look(F& entry, HMODULE module, const char* name) {
    if (entry) return;
    entry = reinterpret_cast<F>(reinterpret_cast<void*>(Find(module, name)));
}

}  // namespace

SystemFunctionTable& SystemFunctions() { return g_table; }
// A new loader or lookup has no effect on libraries and entries already in the table. Call
// ResetSystemFunctions after setting them to have everything resolved again.
void SetLibraryLoader(LibraryLoader loader) { g_loader = loader; }
void SetFunctionLookup(FunctionLookup lookup) { g_lookup = lookup; }
// Clears the library handles along with the entries. The handles are what the loaders test to see
// whether they have already run, so the next load call starts from the beginning.
void ResetSystemFunctions() { g_table = SystemFunctionTable(); }

// Runs once: a stored kernel32 handle ends later calls at once, so the nt value of the first
// successful call decides what is in the table. If the library fails to load, the handle stays
// null and the next call tries again.
void LoadKernelFunctions(bool nt) {
    SystemFunctionTable& t = g_table;
    if (t.kernel32) return;
    t.kernel32 = Load("Kernel32.DLL");
    if (!t.kernel32) return;
    HMODULE k = t.kernel32;
    Look(t.CreateDirectoryA, k, "CreateDirectoryA");
    Look(t.CreateFileA, k, "CreateFileA");
    Look(t.DeleteFileA, k, "DeleteFileA");
    Look(t.SetFileAttributesA, k, "SetFileAttributesA");
    Look(t.GetFileAttributesA, k, "GetFileAttributesA");
    Look(t.RemoveDirectoryA, k, "RemoveDirectoryA");
    Look(t.GetLocaleInfoA, k, "GetLocaleInfoA");
    // Windows 9x has little wide-character support of its own, so there the two wide functions
    // come from unicows.dll. If that library is absent, they are looked up in kernel32 after all.
    HMODULE wide = k;
    if (!nt) {
        t.unicows = Load("unicows.dll");
        if (t.unicows) wide = t.unicows;
    }
    Look(t.GetLocaleInfoW, wide, "GetLocaleInfoW");
    Look(t.FormatMessageW, wide, "FormatMessageW");
    // Looked up on NT only. On 9x both entries stay null, which makes the wrappers report false
    // and 0.
    if (nt) {
        Look(t.GetSystemWow64DirectoryA, k, "GetSystemWow64DirectoryA");
        Look(t.GetNativeSystemInfo, k, "GetNativeSystemInfo");
    }
}

// Works like LoadKernelFunctions, with the shell32 handle as the mark that it has run.
// SHFolder.DLL is optional: a null handle is passed over in the loop below.
void LoadShellFunctions(bool nt) {
    SystemFunctionTable& t = g_table;
    if (t.shell32) return;
    t.shell32 = Load("Shell32.DLL");
    if (!t.shell32) return;
    t.shfolder = Load("SHFolder.DLL");
    // LoadKernelFunctions may have loaded unicows already; the test avoids loading it a second
    // time.
    if (!nt && !t.unicows) t.unicows = Load("unicows.dll");
    // The order sets the priority, because Look keeps the first hit. On NT shell32 comes before
    // shfolder and the third place stays null; on 9x unicows comes before both. If shell32 lacks
    // SHGetFolderPathA, for example, the entry is taken from shfolder.
    HMODULE order[3] = {nullptr, nullptr, nullptr};
    if (nt) {
        order[0] = t.shell32;
        order[1] = t.shfolder;
    } else {
        order[0] = t.unicows;
        order[1] = t.shell32;
        order[2] = t.shfolder;
    }
    for (HMODULE m : order) {
        if (!m) continue;
        Look(t.SHGetFolderPathA, m, "SHGetFolderPathA");
        Look(t.SHGetFolderPathW, m, "SHGetFolderPathW");
        Look(t.SHCreateDirectoryExA, m, "SHCreateDirectoryExA");
        Look(t.SHGetSpecialFolderLocation, m, "SHGetSpecialFolderLocation");
        Look(t.SHGetFileInfoA, m, "SHGetFileInfoA");
    }
}

// Returns true as soon as the library is loaded, even if single functions are missing from it;
// their wrappers then return kMissing. A failed load stores no handle, so a later call tries
// again.
bool LoadConfigManager() {
    SystemFunctionTable& t = g_table;
    if (t.configManager) return true;
    t.configManager = Load(IsOsNt() ? "SETUPAPI.DLL" : "CFGMGR32.DLL");
    if (!t.configManager) return false;
    HMODULE m = t.configManager;
    Look(t.CM_Get_Child, m, "CM_Get_Child");
    Look(t.CM_Get_Sibling, m, "CM_Get_Sibling");
    Look(t.CM_Get_Parent, m, "CM_Get_Parent");
    Look(t.CM_Get_Device_IDA, m, "CM_Get_Device_IDA");
    Look(t.CM_Get_Device_ID_Size, m, "CM_Get_Device_ID_Size");
    Look(t.CM_Request_Device_EjectA, m, "CM_Request_Device_EjectA");
    Look(t.CM_Query_Remove_SubTree, m, "CM_Query_Remove_SubTree");
    Look(t.CM_Remove_SubTree, m, "CM_Remove_SubTree");
    Look(t.CM_Get_DevNode_Registry_PropertyA, m, "CM_Get_DevNode_Registry_PropertyA");
    return true;
}

// The entries must be cleared together with the handle. Left in place, they would point into an
// unloaded library, and Look would keep them at the next LoadConfigManager instead of resolving
// them afresh. May be called when nothing is loaded.
void FreeConfigManager() {
    SystemFunctionTable& t = g_table;
    if (t.configManager) FreeLibrary(t.configManager);
    t.configManager = nullptr;
    t.CM_Get_Child = nullptr;
    t.CM_Get_Sibling = nullptr;
    t.CM_Get_Parent = nullptr;
    t.CM_Get_Device_IDA = nullptr;
    t.CM_Get_Device_ID_Size = nullptr;
    t.CM_Request_Device_EjectA = nullptr;
    t.CM_Query_Remove_SubTree = nullptr;
    t.CM_Remove_SubTree = nullptr;
    t.CM_Get_DevNode_Registry_PropertyA = nullptr;
}

bool IsConfigManagerLoaded() { return g_table.configManager != nullptr; }

// ---- Wrappers -------------------------------------------------------------------------------

namespace sysfn {

// Returns false and leaves info untouched when the system has no such function, so that the caller
// can fall back on GetSystemInfo.
bool GetNativeSystemInfo(LPSYSTEM_INFO info) {
    if (!g_table.GetNativeSystemInfo) return false;
    g_table.GetNativeSystemInfo(info);
    return true;
}
// Uses the table entry if there is one, else the directly linked function. The :: is needed in the
// fallback: inside this namespace the bare name means the wrapper itself and would recurse. The
// file, locale and message wrappers below follow the same pattern.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes) {
    return g_table.CreateDirectoryA ? g_table.CreateDirectoryA(path, attributes) : ::CreateDirectoryA(path, attributes);
}
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    return g_table.CreateFileA ? g_table.CreateFileA(path, access, share, attributes, disposition, flags, templateFile)
                               : ::CreateFileA(path, access, share, attributes, disposition, flags, templateFile);
}
BOOL DeleteFileA(LPCSTR path) { return g_table.DeleteFileA ? g_table.DeleteFileA(path) : ::DeleteFileA(path); }
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
    return g_table.SetFileAttributesA ? g_table.SetFileAttributesA(path, attributes)
                                      : ::SetFileAttributesA(path, attributes);
}
DWORD GetFileAttributesA(LPCSTR path) {
    return g_table.GetFileAttributesA ? g_table.GetFileAttributesA(path) : ::GetFileAttributesA(path);
}
BOOL RemoveDirectoryA(LPCSTR path) {
    return g_table.RemoveDirectoryA ? g_table.RemoveDirectoryA(path) : ::RemoveDirectoryA(path);
}
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
    return g_table.GetLocaleInfoW ? g_table.GetLocaleInfoW(locale, type, data, size)
                                  : ::GetLocaleInfoW(locale, type, data, size);
}
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    return g_table.FormatMessageW
               ? g_table.FormatMessageW(flags, source, messageId, languageId, buffer, size, arguments)
               : ::FormatMessageW(flags, source, messageId, languageId, buffer, size, arguments);
}
// There is no linked fallback, as older systems lack the function. The 0 is also what the system
// function returns on failure, so callers need a single test.
UINT GetSystemWow64DirectoryA(LPSTR buffer, UINT size) {
    return g_table.GetSystemWow64DirectoryA ? g_table.GetSystemWow64DirectoryA(buffer, size) : 0;
}
// The 1 returned for a missing function is not negative, so the SUCCEEDED macro would take it for
// success. Compare the result with 0, as GetSpecialFolder does.
HRESULT SHGetFolderPathA(HWND window, int csidl, HANDLE token, DWORD flags, LPSTR path) {
    return g_table.SHGetFolderPathA ? g_table.SHGetFolderPathA(window, csidl, token, flags, path) : 1;
}
HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags, LPWSTR path) {
    return g_table.SHGetFolderPathW ? g_table.SHGetFolderPathW(window, csidl, token, flags, path) : E_FAIL;
}
// The function reports success as 0 and not as a usual HRESULT, so callers should test for 0; the
// E_FAIL for a missing entry then counts as a failure.
int SHCreateDirectoryExA(HWND window, LPCSTR path, const SECURITY_ATTRIBUTES* attributes) {
    return g_table.SHCreateDirectoryExA ? g_table.SHCreateDirectoryExA(window, path, attributes)
                                        : static_cast<int>(E_FAIL);
}
HRESULT SHGetSpecialFolderLocation(HWND window, int csidl, LPITEMIDLIST* idList) {
    return g_table.SHGetSpecialFolderLocation ? g_table.SHGetSpecialFolderLocation(window, csidl, idList) : -1;
}
DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags) {
    return g_table.SHGetFileInfoA ? g_table.SHGetFileInfoA(path, attributes, info, size, flags)
                                  : ::SHGetFileInfoA(path, attributes, info, size, flags);
}

// Result of a CM_ wrapper whose function is not loaded. It becomes 0xFFFFFFFF, which differs from
// CR_SUCCESS (0), so a plain success test fails as it should. Output parameters are not written in
// that case.
constexpr CONFIGRET kMissing = static_cast<CONFIGRET>(-1);

CONFIGRET CM_Get_Child(PDEVINST child, DEVINST node, ULONG flags) {
    return g_table.CM_Get_Child ? g_table.CM_Get_Child(child, node, flags) : kMissing;
}
CONFIGRET CM_Get_Sibling(PDEVINST sibling, DEVINST node, ULONG flags) {
    return g_table.CM_Get_Sibling ? g_table.CM_Get_Sibling(sibling, node, flags) : kMissing;
}
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags) {
    return g_table.CM_Get_Parent ? g_table.CM_Get_Parent(parent, node, flags) : kMissing;
}
CONFIGRET CM_Get_Device_IDA(DEVINST node, PSTR buffer, ULONG length, ULONG flags) {
    return g_table.CM_Get_Device_IDA ? g_table.CM_Get_Device_IDA(node, buffer, length, flags) : kMissing;
}
CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST node, ULONG flags) {
    return g_table.CM_Get_Device_ID_Size ? g_table.CM_Get_Device_ID_Size(length, node, flags) : kMissing;
}
CONFIGRET CM_Request_Device_EjectA(DEVINST node, PPNP_VETO_TYPE vetoType, LPSTR vetoName, ULONG nameLength,
                                   ULONG flags) {
    return g_table.CM_Request_Device_EjectA
               ? g_table.CM_Request_Device_EjectA(node, vetoType, vetoName, nameLength, flags)
               : kMissing;
}
CONFIGRET CM_Query_Remove_SubTree(DEVINST node, ULONG flags) {
    return g_table.CM_Query_Remove_SubTree ? g_table.CM_Query_Remove_SubTree(node, flags) : kMissing;
}
CONFIGRET CM_Remove_SubTree(DEVINST node, ULONG flags) {
    return g_table.CM_Remove_SubTree ? g_table.CM_Remove_SubTree(node, flags) : kMissing;
}
CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG type, PVOID buffer,
                                            PULONG length, ULONG flags) {
    return g_table.CM_Get_DevNode_Registry_PropertyA
               ? g_table.CM_Get_DevNode_Registry_PropertyA(node, property, type, buffer, length, flags)
               : kMissing;
}

}  // namespace sysfn

// ---- The version probe of the running system ------------------------------------------------

namespace {

class clWinOsProbe : public clOsProbe {
public:
    // The size field must be set before the call, since GetVersionExA uses it to tell which
    // structure it was given. This structure has no product type, hence the 0. On failure the
    // record is left as it was.
    bool GetVersionBasic(OsVersionRecord* record) override {
        OSVERSIONINFOA info;
        std::memset(&info, 0, sizeof info);
        info.dwOSVersionInfoSize = sizeof info;  // 148
        if (!GetVersionExA(&info)) return false;
        record->majorVersion = info.dwMajorVersion;
        record->minorVersion = info.dwMinorVersion;
        record->buildNumber = info.dwBuildNumber;
        record->platformId = info.dwPlatformId;
        record->productType = 0;
        return true;
    }
    // Uses the larger structure, which carries the product type. Windows 9x and early NT 4.0 do
    // not know that size and make the call fail, so a caller needs GetVersionBasic to fall back
    // on.
    bool GetVersionExtended(OsVersionRecord* record) override {
        OSVERSIONINFOEXA info;
        std::memset(&info, 0, sizeof info);
        info.dwOSVersionInfoSize = sizeof info;  // 156
        if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return false;
        record->majorVersion = info.dwMajorVersion;
        record->minorVersion = info.dwMinorVersion;
        record->buildNumber = info.dwBuildNumber;
        record->platformId = info.dwPlatformId;
        record->productType = info.wProductType;
        return true;
    }
    uint16_t GetProcessorArchitecture() override {
        SYSTEM_INFO info;
        std::memset(&info, 0, sizeof info);
        // In a 32-bit process on 64-bit Windows, GetSystemInfo describes the emulated x86
        // processor, while GetNativeSystemInfo gives the real one. The wrapper finds it only after
        // LoadKernelFunctions(true) has run; before that the plain call answers.
        if (!sysfn::GetNativeSystemInfo(&info)) GetSystemInfo(&info);
        return info.wProcessorArchitecture;
    }
    char GetSystemDriveLetter() override { return ::GetSystemDriveLetter(); }
    bool CanOpenVolume(const char* path) override {
        // Requires read and write access to a volume that exists, and shares both so that other
        // open handles need not stand in the way. The handle serves only the test and is closed at
        // once.
        hw::Handle h = hw::Hardware().Open(path, hw::kGenericRead | hw::kGenericWrite,
                                           hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
        if (h == hw::kInvalidHandle) return false;
        hw::Hardware().Close(h);
        return true;
    }
    // The :: reaches the free loader; the bare name would be this method again.
    void LoadKernelFunctions(bool nt) override { ::LoadKernelFunctions(nt); }
    void LoadShellFunctions(bool nt) override { ::LoadShellFunctions(nt); }
};

// A path without its trailing backslash (a drive root keeps it).
template <typename C>
void StripTrailingBackslash(C* path) {
    size_t n = 0;
    while (path[n]) ++n;
    // "C:\" has 3 characters and stays whole, while "C:\Windows\" has 11 and loses the last one.
    // Only one backslash is removed.
    if (n > 3 && path[n - 1] == '\\') path[n - 1] = 0;
}

}  // namespace

clOsProbe& SystemOsProbe() {
    static clWinOsProbe probe;
    return probe;
}

// ---- Special folders ------------------------------------------------------------------------

const char* GetSpecialFolder(int csidl) {
    // The folder wrapper loads nothing itself: while its table entry is null it returns 1 and the
    // result here is null. Keep DetectOs ahead of it.
    DetectOs();
    // SHGetFolderPathA takes no buffer size and may write MAX_PATH (260) characters, so this block
    // must never be made smaller than that.
    char* path = GetScratch(2048);
    if (!path) return nullptr;
    if (sysfn::SHGetFolderPathA(nullptr, csidl, nullptr, 0, path) != 0 || !path[0]) return nullptr;
    StripTrailingBackslash(path);
    return path;
}

const wchar_t* GetSpecialFolderW(int csidl) {
    DetectOs();
    // The size is in bytes: 2048 bytes hold 1024 wide characters, well above the MAX_PATH that the
    // call may write.
    wchar_t* path = GetWideScratch(2048);
    if (!path) return nullptr;
    if (sysfn::SHGetFolderPathW(nullptr, csidl, nullptr, 0, path) != 0 || !path[0]) return nullptr;
    StripTrailingBackslash(path);
    return path;
}

const char* GetWindowsFolder() {
    char* path = GetScratch(1024);
    if (!path) return nullptr;
    UINT n = GetWindowsDirectoryA(path, 512);
    // The call returns the length without the terminator, 0 on failure, or the size it needs when
    // the buffer is too small. A value of 512 or more therefore means that no usable path was
    // written.
    if (n == 0 || n >= 512) return nullptr;
    StripTrailingBackslash(path);
    return path;
}

const wchar_t* GetWindowsFolderW() {
    // GetWindowsDirectoryW does no useful work on 9x, so there the path comes from the shell,
    // where unicows may supply the function.
    if (!IsOsNt()) return GetSpecialFolderW(kCsidlWindows);
    wchar_t* path = GetWideScratch(2048);
    if (!path) return nullptr;
    UINT n = GetWindowsDirectoryW(path, 1024);
    if (n == 0 || n >= 1024) return nullptr;
    StripTrailingBackslash(path);
    return path;
}

// Gives null on 32-bit Windows, where the system call returns 0, and also until
// LoadKernelFunctions(true) has filled the table entry, as nothing here loads it.
const char* GetSystemWow64Folder() {
    char* path = GetScratch(2048);
    if (!path) return nullptr;
    UINT n = sysfn::GetSystemWow64DirectoryA(path, 512);
    if (n == 0 || n >= 512) return nullptr;
    StripTrailingBackslash(path);
    return path;
}

// ---- Shell icons and error texts ------------------------------------------------------------

uintptr_t GetShellIcon(const char* path, bool open) {
    if (!path) return 0;
    DetectOs();
    SHFILEINFOA info;
    std::memset(&info, 0, sizeof info);
    UINT flags = SHGFI_ICON | (open ? SHGFI_OPENICON : 0);
    if (!sysfn::SHGetFileInfoA(path, 0, &info, sizeof info, flags)) return 0;
    return reinterpret_cast<uintptr_t>(info.hIcon);
}

// Like GetShellIcon, including the ownership of the icon, but for an item id list. SHGFI_PIDL
// makes the shell read the first argument as such a list, which is why the cast to a string
// pointer is right.
uintptr_t GetShellIconByIdList(const void* idList) {
    if (!idList) return 0;
    DetectOs();
    SHFILEINFOA info;
    std::memset(&info, 0, sizeof info);
    if (!sysfn::SHGetFileInfoA(static_cast<LPCSTR>(idList), 0, &info, sizeof info, SHGFI_ICON | SHGFI_PIDL))
        return 0;
    return reinterpret_cast<uintptr_t>(info.hIcon);
}

namespace {

// The length excludes the terminator. One extra element is allocated, and the zeroed memory
// supplies the final 0, so the source need not be terminated at that point.
wchar_t* CopyWide(const wchar_t* text, size_t length) {
    wchar_t* copy = static_cast<wchar_t*>(AllocZeroed((length + 1) * sizeof(wchar_t)));
    if (copy) std::memcpy(copy, text, length * sizeof(wchar_t));
    return copy;
}

}  // namespace

wchar_t* GetSystemErrorText(uint32_t code) {
    DetectOs();
    // Codes 600 to 801 are put to rasapi32 first; 802 goes straight to the system messages. If the
    // library, the function or the text is missing, the code falls through to FormatMessageW as
    // well.
    if (code >= 600 && code < 802) {
        SystemFunctionTable& t = g_table;
        if (!t.rasapi32) t.rasapi32 = Load("rasapi32.dll");
        Look(t.RasGetErrorStringW, t.rasapi32, "RasGetErrorStringW");
        if (t.RasGetErrorStringW) {
            wchar_t text[512];
            std::memset(text, 0, sizeof text);
            if (t.RasGetErrorStringW(code, text, 512) == 0 && text[0]) {
                // Guarantees a terminator inside the array before wcslen runs over it.
                text[511] = 0;
                return CopyWide(text, wcslen(text));
            }
        }
    }
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, hence the cast of &buffer. FORMAT_MESSAGE_IGNORE_INSERTS is needed because no
    // arguments are passed for placeholders such as %1.
    wchar_t* buffer = nullptr;
    DWORD n = sysfn::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                        FORMAT_MESSAGE_FROM_SYSTEM,
                                    nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n == 0 || !buffer) {
        if (buffer) LocalFree(buffer);
        return nullptr;
    }
    // The text moves into a block from AllocZeroed, so both sources hand out the same kind of
    // memory and the LocalAlloc buffer never leaves this method. System messages usually end in a
    // line break, which is kept.
    wchar_t* copy = CopyWide(buffer, n);
    LocalFree(buffer);
    return copy;
}
