// Which Windows the program runs on, special folders, device nodes, eject, shell icons and error
// texts. Portable declarations; the Win32 build answers from Windows, the native build from a fixed
// description of a 32-bit Windows 7 (see clOsProbe) and the hardware seam.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Version classes ------------------------------------------------------------------------

enum : int {
    osUnknown = -1,
    osWin95 = 0,
    osWin98 = 1,
    osWinMe = 2,
    osWinNt = 3,
    osWin2000 = 4,
    osWinXp = 5,
    osWinServer2003 = 6,
    osWinVista = 7,
    osWinServer2008 = 8,
    osWin7 = 9,
};

enum : int {
    archUnknown = -1,
    archX86 = 0,
    archX64 = 1,
    archIa64 = 2,
};

// Platform identifiers and product types of the system's version record.
enum : uint32_t {
    kVerPlatformWin32s = 0,
    kVerPlatformWin32Windows = 1,
    kVerPlatformWin32Nt = 2,
};
enum : uint8_t {
    kVerNtWorkstation = 1,
    kVerNtDomainController = 2,
    kVerNtServer = 3,
};
// Processor architectures of the system information record.
enum : uint16_t {
    kProcessorArchitectureIntel = 0,
    kProcessorArchitectureIa64 = 6,
    kProcessorArchitectureAmd64 = 9,
};

// What GetVersionExA fills in (the extended record adds the product type).
struct OsVersionRecord {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    uint32_t platformId = 0;
    uint8_t productType = 0;
};

// The system calls the classification is made from. Tests feed their own records through one.
class clOsProbe {
public:
    virtual ~clOsProbe() = default;
    // GetVersionExA with the plain 148-byte record; false when the call fails.
    virtual bool GetVersionBasic(OsVersionRecord* record) = 0;
    // GetVersionExA with the 156-byte extended record; false when the call fails.
    virtual bool GetVersionExtended(OsVersionRecord* record) = 0;
    // wProcessorArchitecture of GetNativeSystemInfo, or of GetSystemInfo where that is missing.
    virtual uint16_t GetProcessorArchitecture() = 0;
    // First letter of the Windows folder, upper-cased; 0 when there is none.
    virtual char GetSystemDriveLetter() = 0;
    // True when the volume path ("\\.\C:") opens for reading and writing, shared (closed at once).
    virtual bool CanOpenVolume(const char* path) = 0;
    // Fill the kernel and shell parts of the system function table.
    virtual void LoadKernelFunctions(bool nt) {}
    virtual void LoadShellFunctions(bool nt) {}
};

// Installs a probe (not owned; null restores the system probe) and forgets the classification, so the
// next query classifies again through it.
void SetOsProbe(clOsProbe* probe);

// Classifies the running Windows; does nothing after a successful classification.
void DetectOs();
// Forgets the classification (the OS state returns to its initial values).
void ResetOsState();

int GetOsType();
int GetOsArchitecture();
bool IsOsNt();
bool IsOsVistaOrLater();
bool IsOs64Bit();
bool IsOsServer();
bool HasVolumeAccess();
// Display name of the running Windows ("Windows 7 (x64)", "This Windows version", ...).
const wchar_t* GetOsName();
// The display name of a given class, architecture and server flag.
const wchar_t* GetOsNameOf(int osClass, int architecture, bool server);

// ---- Special folders ------------------------------------------------------------------------
// Results are paths without trailing backslash in the narrow (wide functions: wide) scratch buffer of
// winsupport/text.h, valid until the next use of that buffer; null on failure.

enum : int {
    kCsidlDesktop = 0,
    kCsidlPrograms = 2,
    kCsidlStartup = 7,
    kCsidlCommonPrograms = 23,
    kCsidlCommonStartup = 24,
    kCsidlCommonDesktop = 25,
    kCsidlAppData = 26,
    kCsidlLocalAppData = 28,
    kCsidlCommonAppData = 35,
    kCsidlWindows = 36,
    kCsidlSystem = 37,
    kCsidlProgramFiles = 38,
};

const char* GetSpecialFolder(int csidl);
const wchar_t* GetSpecialFolderW(int csidl);
const char* GetWindowsFolder();
const wchar_t* GetWindowsFolderW();
// Upper-cased first letter of the Windows folder; 0 when there is none.
char GetSystemDriveLetter();
const char* GetStartupFolder();
const char* GetDesktopFolder();
const char* GetProgramsFolder();
const char* GetProgramFilesFolder();
// The 32-bit system folder of a 64-bit Windows; null where there is none.
const char* GetSystemWow64Folder();
// The folder of native drivers' system files as this 32-bit process reaches it; null where unknown.
const char* GetNativeSystemFolder();
const char* GetDriversFolder();

// ---- Configuration manager and device nodes (through the hardware seam) ---------------------

using DevNode = uint32_t;

// True when the configuration manager is (already) loaded.
bool LoadConfigManager();
void FreeConfigManager();
bool IsConfigManagerLoaded();

DevNode GetDevNodeParent(DevNode node);
DevNode GetDevNodeChild(DevNode node);
DevNode GetDevNodeSibling(DevNode node);
// True when target lies anywhere below node.
bool IsDevNodeBelow(DevNode node, DevNode target);
// Allocated device-instance ID (caller frees with FreeBlock), or null.
char* GetDevNodeDeviceId(DevNode node);
// Allocated value of a registry property of the node when its type is `expectedType`
// (caller frees with FreeBlock); its size goes to sizeOut when given. Null otherwise.
void* GetDevNodeProperty(DevNode node, uint32_t property, uint32_t expectedType, uint32_t* sizeOut);
// The first child whose driver key (property 10) equals driverKey without regard to case; 0 if none.
DevNode FindChildByDriverKey(DevNode node, const char* driverKey);
// Asks the system to eject the device; with askUser the user may veto (result false when vetoed).
bool EjectDevNode(DevNode node, bool askUser);

// ---- Shell icons and error texts ------------------------------------------------------------

// Icon handle (HICON) of a path's shell icon, 0 when none; the caller destroys it.
uintptr_t GetShellIcon(const char* path, bool open);
uintptr_t GetShellIconByIdList(const void* idList);
// Allocated text of a system (or dial-up networking) error code; caller frees with FreeBlock; null
// when the system has no text.
wchar_t* GetSystemErrorText(uint32_t code);
