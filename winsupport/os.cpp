/*
 * Classifies the running Windows, then offers folder paths and device-node operations. The first
 * query runs DetectOs, which has Classify ask the installed or system probe and fill g_os; later
 * queries read g_os until SetOsProbe or ResetOsState clears it. Several folder functions choose
 * their path by that class and return text in a shared scratch buffer, so a result has to be used
 * or copied before the next such call. The device-node functions work through hw::Hardware() and
 * report a failed lookup as 0 or null.
 */
#include "winsupport/os.h"
#include "winsupport/os_platform.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/hw/hardware.h"
#include "winsupport/text.h"

// ---- OS state -------------------------------------------------------------------------------

namespace {

// The initial values also mean "not classified yet": DetectOs looks for osUnknown to decide
// whether there is work to do.
struct OsState {
    int osClass = osUnknown;
    int architecture = archUnknown;
    bool server = false;
    bool volumeAccess = true;
};

OsState g_os;
clOsProbe* g_probe = nullptr;

clOsProbe& Probe() { return g_probe ? *g_probe : SystemOsProbe(); }

// Other processors give archUnknown, for which GetNativeSystemFolder has no path on an NT system.
int ArchitectureOf(uint16_t processor) {
    switch (processor) {
    case kProcessorArchitectureIntel: return archX86;
    case kProcessorArchitectureAmd64: return archX64;
    case kProcessorArchitectureIa64: return archIa64;
    default: return archUnknown;
    }
}

void Classify(clOsProbe& probe) {
    OsVersionRecord version;
    // A failed call is treated as an all-zero record. Its platformId 0 matches neither platform
    // tested below, so the class ends as osUnknown.
    if (!probe.GetVersionBasic(&version)) version = OsVersionRecord();

    if (version.platformId == kVerPlatformWin32Windows) {
        if (version.majorVersion != 4) {
            g_os = OsState();
            return;
        }
        // Minor version 0 is Windows 95 and 10 is Windows 98; any other value, such as 90, counts
        // as Windows ME.
        g_os.osClass = version.minorVersion == 0 ? osWin95 : version.minorVersion == 10 ? osWin98 : osWinMe;
        g_os.architecture = archX86;
        g_os.server = false;
        g_os.volumeAccess = true;
        probe.LoadKernelFunctions(false);
        probe.LoadShellFunctions(false);
        return;
    }

    if (version.platformId != kVerPlatformWin32Nt) {
        g_os.osClass = osUnknown;
        g_os.architecture = archUnknown;
        g_os.server = false;
        g_os.volumeAccess = true;
        return;
    }

    probe.LoadKernelFunctions(true);
    probe.LoadShellFunctions(true);
    uint32_t major = version.majorVersion;
    uint32_t minor = version.minorVersion;
    if (major <= 4) {
        g_os.osClass = osWinNt;
        g_os.architecture = archX86;
        g_os.server = false;
    } else {
        OsVersionRecord extended;
        // The product type is read only when the extended call succeeded; a failure leaves the
        // server flag false.
        g_os.server = probe.GetVersionExtended(&extended) && extended.productType == kVerNtServer;
        if (major == 5 && minor == 0) {
            g_os.osClass = osWin2000;
            g_os.architecture = archX86;
        } else {
            // The order of the tests matters, as each one takes what the earlier ones left.
            // Version 5.2 gives osWinServer2003 with the server flag and osWinXp without it.
            // Everything above 6.0 reaches the last case, so 6.1 and 10.0 both become osWin7 or
            // osWinServer2008.
            if (major == 5 && minor == 1) g_os.osClass = osWinXp;
            else if (major == 5) g_os.osClass = g_os.server ? osWinServer2003 : osWinXp;
            else if (major == 6 && minor == 0) g_os.osClass = g_os.server ? osWinServer2008 : osWinVista;
            else g_os.osClass = g_os.server ? osWinServer2008 : osWin7;
            g_os.architecture = ArchitectureOf(probe.GetProcessorArchitecture());
        }
    }
    char letter = probe.GetSystemDriveLetter();
    if (!letter) {
        g_os.volumeAccess = false;
    } else {
        char path[8];
        // For the letter C this gives \\.\C: which is six characters and a terminator, within the
        // eight bytes.
        std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
        g_os.volumeAccess = probe.CanOpenVolume(path);
    }
}

}  // namespace

void SetOsProbe(clOsProbe* probe) {
    // Pointer and state change together, since a classification made through the previous probe
    // must not answer for the new one.
    g_probe = probe;
    ResetOsState();
}

void ResetOsState() { g_os = OsState(); }

void DetectOs() {
    // A system that stays osUnknown is classified again at each query, because that value is also
    // the mark for "not done".
    if (g_os.osClass != osUnknown) return;
    Classify(Probe());
}

int GetOsType() {
    DetectOs();
    return g_os.osClass;
}

int GetOsArchitecture() {
    DetectOs();
    return g_os.architecture;
}

bool IsOsNt() {
    int c = GetOsType();
    // Relies on the enum's order: osWinNt to osWin7 are 3 to 9 without a gap, and osUnknown at -1
    // lies outside.
    return c >= osWinNt && c <= osWin7;
}

bool IsOsVistaOrLater() {
    int c = GetOsType();
    return c == osWinVista || c == osWinServer2008 || c == osWin7;
}

bool IsOs64Bit() {
    int a = GetOsArchitecture();
    return a == archX64 || a == archIa64;
}

bool IsOsServer() {
    DetectOs();
    return g_os.server;
}

bool HasVolumeAccess() {
    DetectOs();
    return g_os.volumeAccess;
}

const wchar_t* GetOsNameOf(int osClass, int architecture, bool server) {
    struct Names {
        const wchar_t* x64;
        const wchar_t* ia64;
        const wchar_t* other;
    };
    static const Names kByArchitecture[] = {
        {L"Windows XP (x64)", L"Windows XP (ia64)", L"Windows XP"},
        {L"Windows Server 2003 (x64)", L"Windows Server 2003 (ia64)", L"Windows Server 2003"},
        {L"Windows Vista (x64)", L"Windows Vista (ia64)", L"Windows Vista"},
        {L"Windows Server 2008 (x64)", L"Windows Server 2008 (ia64)", L"Windows Server 2008"},
        {L"Windows 7 (x64)", L"Windows 7 (ia64)", L"Windows 7"},
    };
    switch (osClass) {
    case osWin95: return L"Windows 95";
    case osWin98: return L"Windows 98";
    case osWinMe: return L"Windows ME";
    case osWinNt: return server ? L"Windows NT Server" : L"Windows NT";
    case osWin2000: return server ? L"Windows 2000 Server" : L"Windows 2000";
    case osWinXp:
    case osWinServer2003:
    case osWinVista:
    case osWinServer2008:
    case osWin7: {
        // The rows follow the enum from osWinXp on, so osWinVista gives 7 - 5 = 2, the third row.
        // A new class in this range needs a row at the matching place as well as a case label.
        const Names& n = kByArchitecture[osClass - osWinXp];
        return architecture == archX64 ? n.x64 : architecture == archIa64 ? n.ia64 : n.other;
    }
    default: return L"This Windows version";
    }
}

const wchar_t* GetOsName() { return GetOsNameOf(GetOsType(), GetOsArchitecture(), IsOsServer()); }

// ---- Folders built on the special folders ---------------------------------------------------

namespace {

// Appends `tail` to a folder held in the narrow scratch buffer, in that buffer.
const char* InScratchWith(const char* folder, const char* tail) {
    if (!folder) return nullptr;
    // Joined in a local buffer first because the folder may itself lie in the scratch buffer, and
    // formatting a text onto itself is undefined.
    char joined[2048];
    int n = std::snprintf(joined, sizeof joined, "%s%s", folder, tail);
    // The count leaves out the terminator, so 2047 characters still fit and 2048 are refused
    // instead of cut short.
    if (n < 0 || n >= static_cast<int>(sizeof joined)) return nullptr;
    char* out = GetScratch(2048);
    if (!out) return nullptr;
    std::memcpy(out, joined, static_cast<size_t>(n) + 1);
    return out;
}

// The first folder is tried only on NT systems; when it has no path, or on other systems, the
// fallback decides. The start-up folder, for example, is the common one if possible and otherwise
// the user's.
const char* SpecialWithFallback(int first, int fallback) {
    if (IsOsNt()) {
        if (const char* path = GetSpecialFolder(first)) return path;
    }
    return GetSpecialFolder(fallback);
}

}  // namespace

char GetSystemDriveLetter() {
    const char* folder = GetWindowsFolder();
    if (!folder || !folder[0]) return 0;
    // The cast matters because toupper is undefined for a negative char, which a letter outside
    // ASCII can be.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(folder[0])));
}

const char* GetStartupFolder() { return SpecialWithFallback(kCsidlCommonStartup, kCsidlStartup); }
const char* GetDesktopFolder() { return SpecialWithFallback(kCsidlCommonDesktop, kCsidlDesktop); }
const char* GetProgramsFolder() { return SpecialWithFallback(kCsidlCommonPrograms, kCsidlPrograms); }
const char* GetProgramFilesFolder() { return GetSpecialFolder(kCsidlProgramFiles); }


const char* GetNativeSystemFolder() {
    if (!IsOsNt()) return InScratchWith(GetWindowsFolder(), "\\system32");
    switch (GetOsArchitecture()) {
    case archX86: return GetSpecialFolder(kCsidlSystem);
    case archX64:
        // Sysnative is an alias that Windows resolves for 32-bit processes only; plain system32
        // would be redirected to the 32-bit folder.
        if (IsOsVistaOrLater()) return InScratchWith(GetWindowsFolder(), "\\Sysnative");
        return GetSystemWow64Folder();
    default: return nullptr;
    }
}

// A null from the inner call passes straight through.
const char* GetDriversFolder() { return InScratchWith(GetNativeSystemFolder(), "\\drivers"); }

// ---- Device nodes ---------------------------------------------------------------------------

namespace {

// Bounds on a device tree walk, so that a tree that loops or lies cannot hang or overflow the stack.
constexpr int kMaxTreeDepth = 64;
// The depth limit alone would not stop a sibling chain that loops, so visited nodes are counted as
// well, over the whole walk.
constexpr int kMaxTreeVisits = 100000;

// Goes depth first: each child is compared, then its subtree is searched, then its next sibling.
// The start node itself is not compared. Depth 0 looks at the direct children, so a target is
// found down to 65 levels below the start.
bool Below(DevNode node, DevNode target, int depth, int* visits) {
    if (depth > kMaxTreeDepth) return false;
    DevNode child = GetDevNodeChild(node);
    while (child) {
        // The counter is shared and stays above the limit, so each outer level also stops at its
        // next child.
        if (++*visits > kMaxTreeVisits) return false;
        if (child == target) return true;
        if (Below(child, target, depth + 1, visits)) return true;
        child = GetDevNodeSibling(child);
    }
    return false;
}

bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
        if (!*a) return true;
    }
}

}  // namespace

DevNode GetDevNodeParent(DevNode node) {
    hw::DevInst out = 0;
    // 0 stands for "no node", which is what ends the loops over children and siblings.
    return hw::Hardware().GetParent(&out, node) == hw::kCrSuccess ? out : 0;
}

DevNode GetDevNodeChild(DevNode node) {
    hw::DevInst out = 0;
    return hw::Hardware().GetChild(&out, node) == hw::kCrSuccess ? out : 0;
}

DevNode GetDevNodeSibling(DevNode node) {
    hw::DevInst out = 0;
    return hw::Hardware().GetSibling(&out, node) == hw::kCrSuccess ? out : 0;
}

bool IsDevNodeBelow(DevNode node, DevNode target) {
    int visits = 0;
    return Below(node, target, 0, &visits);
}

char* GetDevNodeDeviceId(DevNode node) {
    uint32_t length = 0;
    if (hw::Hardware().GetDeviceIdSize(&length, node) != hw::kCrSuccess) return nullptr;
    if (length >= 0x10000) return nullptr;
    // The reported length leaves out the terminator, hence the extra byte here and in the call
    // below.
    char* id = static_cast<char*>(AllocZeroed(static_cast<size_t>(length) + 1));
    if (!id) return nullptr;
    if (hw::Hardware().GetDeviceId(node, id, length + 1) != hw::kCrSuccess) {
        FreeBlock(id);
        return nullptr;
    }
    id[length] = 0;
    return id;
}

void* GetDevNodeProperty(DevNode node, uint32_t property, uint32_t expectedType, uint32_t* sizeOut) {
    uint32_t type = 0;
    uint32_t size = 0;
    // Asks for type and size only. The result is not checked because a call without a buffer may
    // report an error even when it delivers the size; a size still 0 marks the failure.
    hw::Hardware().GetDevNodeRegistryProperty(node, property, &type, nullptr, &size);
    if (size == 0 || type != expectedType || size > 0x100000) return nullptr;
    // One spare zero keeps a text terminated even when the system stored none.
    unsigned char* value = static_cast<unsigned char*>(AllocZeroed(static_cast<size_t>(size) + 1));
    if (!value) return nullptr;
    uint32_t got = size;
    uint32_t gotType = 0;
    // Type and size are checked again because the property can change between the two calls.
    if (hw::Hardware().GetDevNodeRegistryProperty(node, property, &gotType, value, &got) != hw::kCrSuccess ||
        gotType != expectedType || got > size) {
        FreeBlock(value);
        return nullptr;
    }
    if (sizeOut) *sizeOut = got;
    return value;
}

DevNode FindChildByDriverKey(DevNode node, const char* driverKey) {
    if (!driverKey) return 0;
    int visits = 0;
    // Looks at direct children only; the visit limit ends a sibling chain that loops.
    for (DevNode child = GetDevNodeChild(node); child && ++visits <= kMaxTreeVisits;
         child = GetDevNodeSibling(child)) {
        char* key = static_cast<char*>(GetDevNodeProperty(child, hw::kCmDrpDriver, hw::kRegSz, nullptr));
        // The result is stored before the key is freed, as the comparison needs the text.
        bool match = key && EqualNoCase(key, driverKey);
        FreeBlock(key);
        if (match) return child;
    }
    return 0;
}

bool EjectDevNode(DevNode node, bool askUser) {
    if (!IsOsNt()) {
        hw::Hardware().RequestDeviceEject(node, nullptr, nullptr);
        return true;
    }
    if (askUser) {
        uint32_t vetoType = 0;
        std::string vetoName;
        uint32_t result = hw::Hardware().RequestDeviceEject(node, &vetoType, &vetoName);
        // A veto can accompany a successful return code, so both have to be clear.
        return result == hw::kCrSuccess && vetoType == 0;
    }
    return hw::Hardware().RequestDeviceEject(node, nullptr, nullptr) == hw::kCrSuccess;
}
