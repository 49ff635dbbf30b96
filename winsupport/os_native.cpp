// The native build's answers to the OS queries: a 32-bit Windows 7 workstation whose volumes and
// Windows folder come from the hardware seam, and special folders kept under one root folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/hw/hardware.h"
#include "winsupport/os.h"
#include "winsupport/text.h"

namespace {

// Version and processor answers are fixed, so they come out the same on whatever host runs the
// build; the drive letter and the volume test are asked for at run time. LoadKernelFunctions and
// LoadShellFunctions keep their base-class versions, since this build has no function table to
// fill.
class clNativeOsProbe : public clOsProbe {
public:
    bool GetVersionBasic(OsVersionRecord* record) override {
        record->majorVersion = 6;
        record->minorVersion = 1;
        record->buildNumber = 7601;
        record->platformId = kVerPlatformWin32Nt;
        record->productType = 0;
        return true;
    }
    // GetVersionBasic writes the whole record and sets productType to 0, so the workstation type
    // has to be stored after it.
    bool GetVersionExtended(OsVersionRecord* record) override {
        GetVersionBasic(record);
        record->productType = kVerNtWorkstation;
        return true;
    }
    uint16_t GetProcessorArchitecture() override { return kProcessorArchitectureIntel; }
    // The :: picks the free function; without it the method would call itself without end.
    char GetSystemDriveLetter() override { return ::GetSystemDriveLetter(); }
    bool CanOpenVolume(const char* path) override {
        hw::Handle h = hw::Hardware().Open(path, hw::kGenericRead | hw::kGenericWrite,
                                           hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
        if (h == hw::kInvalidHandle) return false;
        hw::Hardware().Close(h);
        return true;
    }
};

// Root of the special folders: $KVEX_FOLDER_ROOT, else $KVEX_WORK/folders, else /tmp/kvex-folders.
std::string FolderRoot() {
    // An empty variable counts as unset: with KVEX_FOLDER_ROOT empty and KVEX_WORK=/w the root is
    // /w/folders. The environment is read on each call, so a later change moves the folders.
    if (const char* root = std::getenv("KVEX_FOLDER_ROOT"); root && *root) return root;
    if (const char* work = std::getenv("KVEX_WORK"); work && *work) return std::string(work) + "/folders";
    return "/tmp/kvex-folders";
}

const char* FolderName(int csidl) {
    switch (csidl) {
    case kCsidlDesktop: return "Desktop";
    case kCsidlPrograms: return "Start Menu/Programs";
    case kCsidlStartup: return "Start Menu/Programs/Startup";
    case kCsidlCommonPrograms: return "ProgramData/Start Menu/Programs";
    case kCsidlCommonStartup: return "ProgramData/Start Menu/Programs/StartUp";
    case kCsidlCommonDesktop: return "Public/Desktop";
    case kCsidlAppData: return "AppData/Roaming";
    case kCsidlLocalAppData: return "AppData/Local";
    case kCsidlCommonAppData: return "ProgramData";
    case kCsidlWindows: return "Windows";
    case kCsidlSystem: return "Windows/system32";
    case kCsidlProgramFiles: return "Program Files";
    default: return nullptr;
    }
}

bool g_configManager = false;

}  // namespace

clOsProbe& SystemOsProbe() {
    static clNativeOsProbe probe;
    return probe;
}

// Builds the path as text and neither checks nor creates the folder: kCsidlAppData under
// /w/folders gives /w/folders/AppData/Roaming. A csidl that FolderName does not list gives null.
// The longest path that fits is 2047 characters plus the terminator.
const char* GetSpecialFolder(int csidl) {
    const char* name = FolderName(csidl);
    if (!name) return nullptr;
    std::string path = FolderRoot() + "/" + name;
    if (path.size() >= 2048) return nullptr;
    char* out = GetScratch(2048);
    if (!out) return nullptr;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return out;
}

const wchar_t* GetSpecialFolderW(int csidl) {
    const char* narrow = GetSpecialFolder(csidl);
    if (!narrow) return nullptr;
    // The text is copied out before the next scratch request, so it does not depend on the first
    // scratch block staying intact.
    std::string copy = narrow;
    wchar_t* out = GetWideScratch((copy.size() + 1) * sizeof(wchar_t));
    if (!out) return nullptr;
    // Each byte becomes one wide character. The cast keeps bytes above 0x7F positive: 0xE9 gives
    // 0x00E9, where a signed char would be extended to a negative value.
    for (size_t i = 0; i < copy.size(); ++i) out[i] = static_cast<unsigned char>(copy[i]);
    return out;
}

const char* GetWindowsFolder() {
    std::string folder = hw::Hardware().WindowsDirectory();
    // The 512 limit matches the Windows build, which also refuses a folder of 512 or more
    // characters.
    if (folder.empty() || folder.size() >= 512) return nullptr;
    char* out = GetScratch(1024);
    if (!out) return nullptr;
    std::memcpy(out, folder.c_str(), folder.size() + 1);
    return out;
}

const wchar_t* GetWindowsFolderW() {
    const char* narrow = GetWindowsFolder();
    if (!narrow) return nullptr;
    std::string copy = narrow;
    wchar_t* out = GetWideScratch((copy.size() + 1) * sizeof(wchar_t));
    if (!out) return nullptr;
    for (size_t i = 0; i < copy.size(); ++i) out[i] = static_cast<unsigned char>(copy[i]);
    return out;
}

const char* GetSystemWow64Folder() { return nullptr; }

// No library stands behind the flag; it only lets IsConfigManagerLoaded follow the load and free
// calls as it does on Windows.
bool LoadConfigManager() {
    g_configManager = true;
    return true;
}
void FreeConfigManager() { g_configManager = false; }
bool IsConfigManagerLoaded() { return g_configManager; }

uintptr_t GetShellIcon(const char*, bool) { return 0; }
uintptr_t GetShellIconByIdList(const void*) { return 0; }

wchar_t* GetSystemErrorText(uint32_t code) {
    static const struct {
        uint32_t code;
        const wchar_t* text;
    } kTexts[] = {
        {0, L"The operation completed successfully."},
        {2, L"The system cannot find the file specified."},
        {3, L"The system cannot find the path specified."},
        {5, L"Access is denied."},
        {21, L"The device is not ready."},
        {32, L"The process cannot access the file because it is being used by another process."},
        {80, L"The file exists."},
        {87, L"The parameter is incorrect."},
        {1450, L"Insufficient system resources exist to complete the requested service."},
    };
    for (const auto& t : kTexts) {
        if (t.code != code) continue;
        size_t n = std::wcslen(t.text);
        // One element more than the text is allocated and left at zero as the terminator: "Access
        // is denied." copies 17 characters into 18 elements. A code outside the table gives null,
        // as does a failed allocation.
        wchar_t* copy = static_cast<wchar_t*>(AllocZeroed((n + 1) * sizeof(wchar_t)));
        if (copy) std::memcpy(copy, t.text, n * sizeof(wchar_t));
        return copy;
    }
    return nullptr;
}
