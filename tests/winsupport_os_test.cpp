/*
 * Checks Windows version detection, system folders and device node queries without depending on
 * the machine the tests run on. Two replaceable seams make this possible: SetOsProbe supplies
 * invented version records, and SetHardware supplies a small device tree held in memory. Detection
 * runs on the first query and is then remembered, so each probe is installed for a limited scope,
 * before the first question is asked. The fakes also count and record calls, which lets tests
 * check what was asked as well as what was answered. Some tests use the live system instead, and
 * these check only what holds on any supported setup or on the one the builds present.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/hw/hardware.h"
#include "winsupport/os.h"
#include "winsupport/os_platform.h"
#include "winsupport/text.h"

namespace {

// Feeds the classification the records a given Windows would return.
class RecordProbe : public clOsProbe {
public:
    // Passing false for extendedWorks imitates a system where only the basic version record can be
    // read.
    RecordProbe(uint32_t platform, uint32_t major, uint32_t minor, uint8_t productType, uint16_t processor,
                bool extendedWorks = true)
        : extendedWorks_(extendedWorks), processor_(processor) {
        record_.platformId = platform;
        record_.majorVersion = major;
        record_.minorVersion = minor;
        record_.productType = productType;
    }
    bool GetVersionBasic(OsVersionRecord* r) override {
        ++basicCalls;
        *r = record_;
        // The basic record carries no product type, so a server can be recognised only through the
        // extended record.
        r->productType = 0;
        return true;
    }
    bool GetVersionExtended(OsVersionRecord* r) override {
        ++extendedCalls;
        // On failure the caller's record is left as it was.
        if (!extendedWorks_) return false;
        *r = record_;
        return true;
    }
    uint16_t GetProcessorArchitecture() override { return processor_; }
    char GetSystemDriveLetter() override { return driveLetter; }
    bool CanOpenVolume(const char* path) override {
        // Keeps the path so that a test can check which volume was tried, or that none was.
        openedPath = path;
        return volumeOpens;
    }
    void LoadKernelFunctions(bool nt) override {
        // Notes which variant was asked for, then passes the call to the real probe, so that
        // loading still takes place.
        loads.push_back(nt ? "kernel-nt" : "kernel-9x");
        SystemOsProbe().LoadKernelFunctions(nt);
    }
    void LoadShellFunctions(bool nt) override {
        loads.push_back(nt ? "shell-nt" : "shell-9x");
        SystemOsProbe().LoadShellFunctions(nt);
    }

    int basicCalls = 0;
    int extendedCalls = 0;
    char driveLetter = 'C';
    bool volumeOpens = true;
    std::string openedPath;
    std::vector<std::string> loads;

private:
    OsVersionRecord record_;
    bool extendedWorks_;
    uint16_t processor_;
};

// Installs a probe for the length of a block. Declare it after the probe: it is then destroyed
// first, and no pointer to a dead probe remains. Changing the probe must also drop the remembered
// classification, since VolumeAccessFlag uses three probes in a row without any other reset.
struct ProbeScope {
    explicit ProbeScope(clOsProbe* probe) { SetOsProbe(probe); }
    ~ProbeScope() { SetOsProbe(nullptr); }
};

constexpr uint32_t k9x = kVerPlatformWin32Windows;
constexpr uint32_t kNt = kVerPlatformWin32Nt;
constexpr uint16_t kX86 = kProcessorArchitectureIntel;
constexpr uint16_t kAmd64 = kProcessorArchitectureAmd64;
constexpr uint16_t kIa64 = kProcessorArchitectureIa64;

// One row holds the version data fed in, followed by the expected answers. name becomes part of
// the test name, so it must be unique and made of letters, digits or underscores.
struct OsCase {
    const char* name;
    uint32_t platform, major, minor;
    uint8_t productType;
    uint16_t processor;
    int osClass;
    int architecture;
    bool server;
    bool nt;
    bool vistaOrLater;
    bool is64;
    const wchar_t* osName;
};

// The rows pin the less obvious rules. The processor code is ignored on 9x and on NT up to 5.0, so
// Win95 with an AMD64 code is still x86. Version 5.2 is XP unless the product type is server, and
// a domain controller does not count as one. NT 4 never reports a server. Versions above 6.1 fall
// into the newest known class, so 10.0 is Windows 7 or Server 2008. An unknown processor leaves
// the class intact but gives no architecture and no 64-bit flag.
const OsCase kOsCases[] = {
    {"Win95", k9x, 4, 0, 0, kAmd64, osWin95, archX86, false, false, false, false, L"Windows 95"},
    {"Win98", k9x, 4, 10, 0, kX86, osWin98, archX86, false, false, false, false, L"Windows 98"},
    {"WinMe", k9x, 4, 90, 0, kX86, osWinMe, archX86, false, false, false, false, L"Windows ME"},
    {"Unknown9xMajor", k9x, 5, 0, 0, kX86, osUnknown, archUnknown, false, false, false, false,
     L"This Windows version"},
    {"Nt351", kNt, 3, 51, 0, kX86, osWinNt, archX86, false, true, false, false, L"Windows NT"},
    {"Nt4ServerStaysWorkstation", kNt, 4, 0, kVerNtServer, kAmd64, osWinNt, archX86, false, true, false, false,
     L"Windows NT"},
    {"Win2000", kNt, 5, 0, kVerNtWorkstation, kX86, osWin2000, archX86, false, true, false, false,
     L"Windows 2000"},
    {"Win2000Server", kNt, 5, 0, kVerNtServer, kAmd64, osWin2000, archX86, true, true, false, false,
     L"Windows 2000 Server"},
    {"WinXp", kNt, 5, 1, kVerNtWorkstation, kX86, osWinXp, archX86, false, true, false, false, L"Windows XP"},
    {"WinXpX64", kNt, 5, 2, kVerNtWorkstation, kAmd64, osWinXp, archX64, false, true, false, true,
     L"Windows XP (x64)"},
    {"Server2003", kNt, 5, 2, kVerNtServer, kX86, osWinServer2003, archX86, true, true, false, false,
     L"Windows Server 2003"},
    {"Server2003Ia64", kNt, 5, 2, kVerNtServer, kIa64, osWinServer2003, archIa64, true, true, false, true,
     L"Windows Server 2003 (ia64)"},
    {"DomainControllerIsNotServer", kNt, 5, 2, kVerNtDomainController, kX86, osWinXp, archX86, false, true, false,
     false, L"Windows XP"},
    {"Vista", kNt, 6, 0, kVerNtWorkstation, kX86, osWinVista, archX86, false, true, true, false, L"Windows Vista"},
    {"VistaX64", kNt, 6, 0, kVerNtWorkstation, kAmd64, osWinVista, archX64, false, true, true, true,
     L"Windows Vista (x64)"},
    {"Server2008", kNt, 6, 0, kVerNtServer, kAmd64, osWinServer2008, archX64, true, true, true, true,
     L"Windows Server 2008 (x64)"},
    {"Server2008R2", kNt, 6, 1, kVerNtServer, kX86, osWinServer2008, archX86, true, true, true, false,
     L"Windows Server 2008"},
    {"Win7", kNt, 6, 1, kVerNtWorkstation, kX86, osWin7, archX86, false, true, true, false, L"Windows 7"},
    {"Win7Ia64", kNt, 6, 1, kVerNtWorkstation, kIa64, osWin7, archIa64, false, true, true, true,
     L"Windows 7 (ia64)"},
    {"Win8IsWin7", kNt, 6, 2, kVerNtWorkstation, kAmd64, osWin7, archX64, false, true, true, true,
     L"Windows 7 (x64)"},
    {"Win10IsWin7", kNt, 10, 0, kVerNtWorkstation, kX86, osWin7, archX86, false, true, true, false, L"Windows 7"},
    {"Server2016IsServer2008", kNt, 10, 0, kVerNtServer, kAmd64, osWinServer2008, archX64, true, true, true, true,
     L"Windows Server 2008 (x64)"},
    {"UnknownProcessor", kNt, 6, 1, kVerNtWorkstation, 5, osWin7, archUnknown, false, true, true, false,
     L"Windows 7"},
    {"Win32s", kVerPlatformWin32s, 3, 10, 0, kX86, osUnknown, archUnknown, false, false, false, false,
     L"This Windows version"},
};

class OsClassification : public ::testing::TestWithParam<OsCase> {};

}  // namespace

TEST_P(OsClassification, FromVersionRecords) {
    const OsCase& c = GetParam();
    RecordProbe probe(c.platform, c.major, c.minor, c.productType, c.processor);
    // Must come before the first query, because that query classifies the system and the result is
    // kept.
    ProbeScope scope(&probe);
    EXPECT_EQ(GetOsType(), c.osClass);
    EXPECT_EQ(GetOsArchitecture(), c.architecture);
    EXPECT_EQ(IsOsServer(), c.server);
    EXPECT_EQ(IsOsNt(), c.nt);
    EXPECT_EQ(IsOsVistaOrLater(), c.vistaOrLater);
    EXPECT_EQ(IsOs64Bit(), c.is64);
    EXPECT_STREQ(GetOsName(), c.osName);
    // True for every row, but for different reasons: on NT the system volume was opened, on the
    // others access is assumed without trying.
    EXPECT_TRUE(HasVolumeAccess());
    if (c.nt) {
        EXPECT_EQ(probe.openedPath, "\\\\.\\C:");
        // The order counts too: kernel functions are loaded before shell functions, each once.
        EXPECT_EQ(probe.loads, (std::vector<std::string>{"kernel-nt", "shell-nt"}));
    } else {
        EXPECT_EQ(probe.openedPath, "");
    }
}

// Uses the row's name in place of a running number, so a failure names the Windows variant.
INSTANTIATE_TEST_SUITE_P(Windows, OsClassification, ::testing::ValuesIn(kOsCases),
                         [](const ::testing::TestParamInfo<OsCase>& info) { return info.param.name; });

TEST(OsDetection, ClassifiesOnceAfterSuccess) {
    RecordProbe probe(kNt, 6, 1, kVerNtWorkstation, kX86);
    ProbeScope scope(&probe);
    GetOsType();
    GetOsArchitecture();
    IsOsNt();
    HasVolumeAccess();
    // Four different questions lead to one reading of the version. The two loads are one for the
    // kernel and one for the shell.
    EXPECT_EQ(probe.basicCalls, 1);
    EXPECT_EQ(probe.loads.size(), 2u);
}

TEST(OsDetection, UnknownNineXMajorRetriesAndLoadsNothing) {
    RecordProbe probe(k9x, 3, 95, 0, kX86);
    ProbeScope scope(&probe);
    EXPECT_EQ(GetOsType(), osUnknown);
    EXPECT_EQ(GetOsType(), osUnknown);
    // An unknown result is not remembered, so each of the two calls reads the version again.
    EXPECT_EQ(probe.basicCalls, 2);
    EXPECT_TRUE(probe.loads.empty());
    EXPECT_FALSE(IsOsNt());
}

TEST(OsDetection, NineXLoadsNineXFunctions) {
    RecordProbe probe(k9x, 4, 10, 0, kX86);
    ProbeScope scope(&probe);
    GetOsType();
    EXPECT_EQ(probe.loads, (std::vector<std::string>{"kernel-9x", "shell-9x"}));
}

TEST(OsDetection, ServerFlagNeedsWorkingExtendedRecord) {
    RecordProbe probe(kNt, 6, 0, kVerNtServer, kX86, /*extendedWorks=*/false);
    ProbeScope scope(&probe);
    // The record says server, but only the extended call would pass that on. With the basic record
    // alone, 6.0 is classified as Vista instead of Server 2008.
    EXPECT_EQ(GetOsType(), osWinVista);
    EXPECT_FALSE(IsOsServer());
}

TEST(OsDetection, VolumeAccessFlag) {
    {
        RecordProbe probe(kNt, 5, 1, kVerNtWorkstation, kX86);
        // The system is still classified when the volume cannot be opened; only the access flag
        // turns false.
        probe.volumeOpens = false;
        ProbeScope scope(&probe);
        EXPECT_FALSE(HasVolumeAccess());
    }
    {
        RecordProbe probe(kNt, 5, 1, kVerNtWorkstation, kX86);
        // A letter of 0 means that the system drive is not known. Access is then denied without
        // trying to open anything, even though volumeOpens is still true.
        probe.driveLetter = 0;
        ProbeScope scope(&probe);
        EXPECT_FALSE(HasVolumeAccess());
        EXPECT_EQ(probe.openedPath, "");
    }
    {
        RecordProbe probe(kNt, 5, 1, kVerNtWorkstation, kX86);
        // The volume path follows the reported system drive and is not fixed to C.
        probe.driveLetter = 'D';
        ProbeScope scope(&probe);
        EXPECT_TRUE(HasVolumeAccess());
        EXPECT_EQ(probe.openedPath, "\\\\.\\D:");
    }
}

TEST(OsDetection, LiveSystemIsAnNtWithAName) {
    // No probe is installed here, so anything remembered from earlier tests has to be dropped
    // before the real system is asked.
    ResetOsState();
    // Both builds present a 32-bit Windows 7 here: Wine's default prefix, and the native stand-in.
    EXPECT_EQ(GetOsType(), osWin7);
    EXPECT_EQ(GetOsArchitecture(), archX86);
    EXPECT_FALSE(IsOsServer());
    EXPECT_TRUE(IsOsNt());
    EXPECT_STREQ(GetOsName(), L"Windows 7");
    char letter = GetSystemDriveLetter();
    EXPECT_TRUE(letter >= 'A' && letter <= 'Z') << static_cast<int>(letter);
}

TEST(OsNames, EveryClassAndArchitecture) {
    // The architecture suffix appears only for some classes: NT and 2000 names never get it, and
    // an unknown architecture adds nothing. The server flag adds "Server" to the NT name.
    EXPECT_STREQ(GetOsNameOf(osWinNt, archX64, true), L"Windows NT Server");
    EXPECT_STREQ(GetOsNameOf(osWin2000, archIa64, false), L"Windows 2000");
    EXPECT_STREQ(GetOsNameOf(osWinServer2008, archIa64, true), L"Windows Server 2008 (ia64)");
    EXPECT_STREQ(GetOsNameOf(osWinVista, archUnknown, false), L"Windows Vista");
    EXPECT_STREQ(GetOsNameOf(osUnknown, archX64, true), L"This Windows version");
    // A class number outside the known ones gets the same neutral name as osUnknown, never null.
    EXPECT_STREQ(GetOsNameOf(42, archX86, false), L"This Windows version");
}

// ---- Folders by Windows variant -------------------------------------------------------------

namespace {

// Building a std::string from null is undefined, so null becomes a visible text and a failed
// comparison can be printed.
std::string Str(const char* s) { return s ? std::string(s) : std::string("(null)"); }

}  // namespace

TEST(NativeSystemFolder, DependsOnVariant) {
    // Filled in the first block and reused by the later ones; the Windows folder is the same
    // whichever variant the probe reports.
    std::string windows;
    std::string system;
    {
        RecordProbe probe(kNt, 6, 1, kVerNtWorkstation, kX86);
        ProbeScope scope(&probe);
        ASSERT_NE(GetWindowsFolder(), nullptr);
        windows = GetWindowsFolder();
        ASSERT_NE(GetSpecialFolder(kCsidlSystem), nullptr);
        system = GetSpecialFolder(kCsidlSystem);
        // On 32-bit NT the native system folder is simply the system folder.
        EXPECT_EQ(Str(GetNativeSystemFolder()), system);
        EXPECT_EQ(Str(GetDriversFolder()), system + "\\drivers");
    }
    {
        RecordProbe probe(kNt, 6, 0, kVerNtWorkstation, kAmd64);
        ProbeScope scope(&probe);
        // A 32-bit process on 64-bit Windows has System32 redirected to the 32-bit folder.
        // Sysnative is the alias that reaches the real one, where the drivers are.
        EXPECT_EQ(Str(GetDriversFolder()), windows + "\\Sysnative\\drivers");
    }
    {
        RecordProbe probe(kNt, 6, 1, kVerNtServer, kAmd64);
        ProbeScope scope(&probe);
        EXPECT_EQ(Str(GetNativeSystemFolder()), windows + "\\Sysnative");
    }
    {
        RecordProbe probe(k9x, 4, 10, 0, kX86);
        ProbeScope scope(&probe);
        // On 9x the path is put together from the Windows folder and system32, not taken from the
        // system folder.
        EXPECT_EQ(Str(GetDriversFolder()), windows + "\\system32\\drivers");
    }
    {
        RecordProbe probe(kNt, 5, 2, kVerNtServer, kIa64);
        ProbeScope scope(&probe);
        // For 5.2 on a 64-bit processor there is no native path to offer. Both functions return
        // null, so callers have to check for it.
        EXPECT_EQ(GetNativeSystemFolder(), nullptr);
        EXPECT_EQ(GetDriversFolder(), nullptr);
    }
}

TEST(SpecialFolders, StartupAndFriendsHaveNoTrailingBackslash) {
    ResetOsState();
    // All five pointers are fetched before the loop starts, so the functions must not share one
    // buffer that a later call overwrites.
    for (const char* folder : {GetStartupFolder(), GetDesktopFolder(), GetProgramsFolder(), GetProgramFilesFolder(),
                               GetSpecialFolder(kCsidlCommonAppData)}) {
        ASSERT_NE(folder, nullptr);
        std::string path = folder;
        EXPECT_FALSE(path.empty());
        EXPECT_NE(path.back(), '\\') << path;
    }
    std::string startup = GetStartupFolder();
    EXPECT_EQ(startup, Str(GetSpecialFolder(kCsidlCommonStartup)));
    // An unknown folder number gives null and not an empty string.
    EXPECT_EQ(GetSpecialFolder(-12345), nullptr);
}

// ---- Device nodes through the seam ----------------------------------------------------------

namespace {

// A device tree of the configuration manager; everything else fails.
class TreeHardware : public hw::IHardware {
public:
    struct Node {
        // 0 means no parent, so 0 cannot be used as the number of a real node.
        hw::DevInst parent = 0;
        // The order of the children is the order in which GetSibling walks them.
        std::vector<hw::DevInst> children;
        std::string id;
        std::map<uint32_t, std::pair<uint32_t, std::string>> properties;  // property -> (type, value)
    };
    std::map<hw::DevInst, Node> nodes;
    uint32_t ejectResult = hw::kCrSuccess;
    uint32_t ejectVeto = 0;
    std::vector<hw::DevInst> ejected;
    bool askedWithVeto = false;

    // Add a parent before its children, and siblings in the order they should be found. A parent
    // of 0 makes a root and is not entered in the map.
    void Add(hw::DevInst node, hw::DevInst parent, const std::string& id) {
        nodes[node].id = id;
        nodes[node].parent = parent;
        if (parent) nodes[parent].children.push_back(node);
    }

    uint32_t LastError() override { return 0; }
    void SetLastError(uint32_t) override {}
    void Sleep(uint32_t) override {}
    hw::DevInfoSet GetClassDevs(const hw::Guid&, uint32_t) override { return hw::kInvalidDevInfo; }
    bool EnumDeviceInfo(hw::DevInfoSet, uint32_t, hw::DevInst*) override { return false; }
    bool EnumDeviceInterface(hw::DevInfoSet, const hw::Guid&, uint32_t, std::string*, hw::DevInst*) override {
        return false;
    }
    void DestroyDeviceInfoList(hw::DevInfoSet) override {}

    uint32_t GetChild(hw::DevInst* child, hw::DevInst node) override {
        auto it = nodes.find(node);
        if (it == nodes.end()) return hw::kCrInvalidDevNode;
        // A leaf and an unknown node give different codes, but GetDevNodeChild turns both into 0.
        if (it->second.children.empty()) return hw::kCrNoSuchDevNode;
        *child = it->second.children.front();
        return hw::kCrSuccess;
    }
    uint32_t GetSibling(hw::DevInst* sibling, hw::DevInst node) override {
        auto it = nodes.find(node);
        if (it == nodes.end() || !it->second.parent) return hw::kCrNoSuchDevNode;
        // Siblings are found through the parent's list: for {2, 3}, node 2 gives 3, and node 3,
        // being last, gives "no such node". The i + 1 < size() form also holds for an empty list,
        // where size() - 1 would wrap around.
        const auto& list = nodes[it->second.parent].children;
        for (size_t i = 0; i + 1 < list.size(); ++i)
            if (list[i] == node) {
                *sibling = list[i + 1];
                return hw::kCrSuccess;
            }
        return hw::kCrNoSuchDevNode;
    }
    uint32_t GetParent(hw::DevInst* parent, hw::DevInst node) override {
        auto it = nodes.find(node);
        if (it == nodes.end() || !it->second.parent) return hw::kCrNoSuchDevNode;
        *parent = it->second.parent;
        return hw::kCrSuccess;
    }
    uint32_t GetDeviceIdSize(uint32_t* length, hw::DevInst node) override {
        auto it = nodes.find(node);
        if (it == nodes.end()) return hw::kCrInvalidDevNode;
        *length = static_cast<uint32_t>(it->second.id.size());
        return hw::kCrSuccess;
    }
    uint32_t GetDeviceId(hw::DevInst node, char* buffer, uint32_t length) override {
        auto it = nodes.find(node);
        if (it == nodes.end()) return hw::kCrInvalidDevNode;
        const std::string& id = it->second.id;
        if (length < id.size()) return hw::kCrBufferSmall;
        std::memcpy(buffer, id.data(), id.size());
        // The terminator is written only if there is room. The id of node 6 has 23 characters: a
        // buffer of 23 is filled without a zero, one of 24 gets it.
        if (length > id.size()) buffer[id.size()] = 0;
        return hw::kCrSuccess;
    }
    uint32_t GetDevNodeRegistryProperty(hw::DevInst node, uint32_t property, uint32_t* type, void* buffer,
                                        uint32_t* length) override {
        ++propertyCalls;
        auto it = nodes.find(node);
        if (it == nodes.end()) return hw::kCrInvalidDevNode;
        auto p = it->second.properties.find(property);
        if (p == it->second.properties.end()) return hw::kCrNoSuchValue;
        // Unlike the device id, a property size includes the terminating zero: "Dock Disk" has 9
        // characters and reports 10.
        uint32_t size = static_cast<uint32_t>(p->second.second.size() + 1);
        // The type is given even when the buffer is missing or too small, so a caller can reject a
        // wrong type before fetching the data.
        if (type) *type = p->second.first;
        // A call with a null buffer is the size query. It fails with kCrBufferSmall by design and
        // leaves the needed size in length.
        if (!buffer || *length < size) {
            *length = size;
            return hw::kCrBufferSmall;
        }
        std::memcpy(buffer, p->second.second.c_str(), size);
        *length = size;
        return hw::kCrSuccess;
    }
    uint32_t RequestDeviceEject(hw::DevInst node, uint32_t* vetoType, std::string* vetoName) override {
        ejected.push_back(node);
        // Whether the caller passed a place for the veto type is what distinguishes the two kinds
        // of request in the Eject test.
        askedWithVeto = vetoType != nullptr;
        if (vetoType) *vetoType = ejectVeto;
        if (vetoName && ejectVeto) *vetoName = "USBSTOR\\DISK";
        return ejectResult;
    }

    hw::Handle Open(const std::string&, uint32_t, uint32_t, uint32_t, uint32_t) override { return hw::kInvalidHandle; }
    bool Close(hw::Handle) override { return false; }
    bool IoControl(hw::Handle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override { return false; }
    bool ReadAt(hw::Handle, uint64_t, void*, uint32_t, uint32_t*) override { return false; }
    bool WriteAt(hw::Handle, uint64_t, const void*, uint32_t, uint32_t*) override { return false; }
    uint32_t LogicalDrives() override { return 0; }
    uint32_t DriveType(const std::string&) override { return hw::kDriveNoRootDir; }
    bool QueryDosDeviceTarget(const std::string&, std::string*) override { return false; }
    bool FreeSpace(const std::string&, hw::DiskFreeSpace*) override { return false; }
    bool VolumeInfo(const std::string&, hw::VolumeInformation*) override { return false; }
    std::string WindowsDirectory() override { return "C:\\WINDOWS"; }
    hw::Notification RegisterInterfaceNotification(hw::Window, const hw::Guid&) override { return 0; }
    bool UnregisterNotification(hw::Notification) override { return false; }
    void SetDeviceChangeListener(hw::DeviceChangeListener) override {}
    bool HidGetHidGuid(hw::Guid*) override { return false; }
    bool HidGetAttributes(hw::Handle, hw::HidAttributes*) override { return false; }
    bool HidGetPreparsedData(hw::Handle, hw::HidPreparsed*) override { return false; }
    bool HidFreePreparsedData(hw::HidPreparsed) override { return false; }
    int32_t HidGetCaps(hw::HidPreparsed, hw::HidCaps*) override { return 0; }
    bool HidGetManufacturerString(hw::Handle, std::u16string*) override { return false; }
    bool HidGetProductString(hw::Handle, std::u16string*) override { return false; }

    int propertyCalls = 0;
};

// Root 1 with a host controller 2 (hub 4 with a disk 6 below it) and a controller 3 (child 5).
class DevNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Node 2 is added before node 3, which makes it the first child of 1 and 3 its sibling;
        // the relation tests rely on this.
        tree.Add(1, 0, "HTREE\\ROOT\\0");
        tree.Add(2, 1, "PCI\\VEN_8086&DEV_3A34\\3&11583659&0&E8");
        tree.Add(3, 1, "PCI\\VEN_8086&DEV_3A3C\\3&11583659&0&EF");
        tree.Add(4, 2, "USB\\ROOT_HUB\\4&1");
        tree.Add(5, 3, "USB\\ROOT_HUB20\\4&2");
        tree.Add(6, 4, "USBSTOR\\DISK&VEN_X\\0001");
        tree.nodes[4].properties[hw::kCmDrpDriver] = {hw::kRegSz, "{36FC9E60-C465-11CF-8056-444553540000}\\0004"};
        tree.nodes[5].properties[hw::kCmDrpDriver] = {hw::kRegSz, "{36FC9E60-C465-11CF-8056-444553540000}\\0005"};
        tree.nodes[6].properties[hw::kCmDrpFriendlyName] = {hw::kRegSz, "Dock Disk"};
        // Stored with a binary type on purpose, so that asking for it as a string has to fail.
        tree.nodes[6].properties[hw::kCmDrpDeviceDesc] = {hw::kRegBinary, "xyz"};
        previous = hw::SetHardware(&tree);
    }
    // The tree is a member of the fixture and dies with it, so the former hardware must be back
    // before that.
    void TearDown() override { hw::SetHardware(previous); }

    TreeHardware tree;
    hw::IHardware* previous = nullptr;
};

}  // namespace

TEST_F(DevNodeTest, Relations) {
    EXPECT_EQ(GetDevNodeChild(1), 2u);
    EXPECT_EQ(GetDevNodeSibling(2), 3u);
    // The wrappers report every kind of "nothing there" as 0: the last sibling, the parent of the
    // root, the child of a leaf and an unknown node.
    EXPECT_EQ(GetDevNodeSibling(3), 0u);
    EXPECT_EQ(GetDevNodeParent(6), 4u);
    EXPECT_EQ(GetDevNodeParent(1), 0u);
    EXPECT_EQ(GetDevNodeChild(6), 0u);
    EXPECT_EQ(GetDevNodeChild(99), 0u);
}

TEST_F(DevNodeTest, IsBelowSearchesWholeSubtree) {
    EXPECT_TRUE(IsDevNodeBelow(1, 6));
    EXPECT_TRUE(IsDevNodeBelow(2, 6));
    // Node 5 is reached only by stepping sideways from 2 to 3, so the search has to follow
    // siblings as well as first children.
    EXPECT_TRUE(IsDevNodeBelow(1, 5));
    EXPECT_FALSE(IsDevNodeBelow(3, 6));
    EXPECT_FALSE(IsDevNodeBelow(6, 6));  // no children
    EXPECT_FALSE(IsDevNodeBelow(6, 1));
    // A node does not count as being below itself, whether or not it has children.
    EXPECT_FALSE(IsDevNodeBelow(2, 2));
}

TEST_F(DevNodeTest, LoopingTreeEnds) {
    // Going down now leads from 2 to 4, 6 and back to 2. Node 77 does not exist, so the search
    // finds no early exit and must limit itself to end.
    tree.nodes[6].children.push_back(2);  // a child that is its own ancestor
    EXPECT_FALSE(IsDevNodeBelow(1, 77));
}

TEST_F(DevNodeTest, DeviceId) {
    char* id = GetDevNodeDeviceId(6);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "USBSTOR\\DISK&VEN_X\\0001");
    // The id is a block owned by the caller and is released with FreeBlock.
    FreeBlock(id);
    EXPECT_EQ(GetDevNodeDeviceId(99), nullptr);
}

TEST_F(DevNodeTest, PropertyOfExpectedTypeOnly) {
    uint32_t size = 0;
    char* name = static_cast<char*>(GetDevNodeProperty(6, hw::kCmDrpFriendlyName, hw::kRegSz, &size));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Dock Disk");
    // Nine characters and the terminating zero.
    EXPECT_EQ(size, 10u);
    FreeBlock(name);

    tree.propertyCalls = 0;
    // An odd starting value, to show that a type mismatch leaves the caller's size untouched.
    size = 1234;
    EXPECT_EQ(GetDevNodeProperty(6, hw::kCmDrpDeviceDesc, hw::kRegSz, &size), nullptr);
    EXPECT_EQ(tree.propertyCalls, 1);  // the size query only: nothing fetched
    EXPECT_EQ(size, 1234u);
    // Node 6 has no driver property, and the size argument may be null when the caller does not
    // need it.
    EXPECT_EQ(GetDevNodeProperty(6, hw::kCmDrpDriver, hw::kRegSz, nullptr), nullptr);
    EXPECT_EQ(GetDevNodeProperty(99, hw::kCmDrpDriver, hw::kRegSz, nullptr), nullptr);
}

TEST_F(DevNodeTest, FindChildByDriverKey) {
    // The stored key is in upper case, so the match has to ignore case.
    EXPECT_EQ(FindChildByDriverKey(2, "{36fc9e60-c465-11cf-8056-444553540000}\\0004"), 4u);
    EXPECT_EQ(FindChildByDriverKey(3, "{36FC9E60-C465-11CF-8056-444553540000}\\0005"), 5u);
    // Key 0005 exists, but on a child of node 3; only children of the given node are considered.
    EXPECT_EQ(FindChildByDriverKey(2, "{36FC9E60-C465-11CF-8056-444553540000}\\0005"), 0u);
    EXPECT_EQ(FindChildByDriverKey(2, nullptr), 0u);
    EXPECT_EQ(FindChildByDriverKey(6, "x"), 0u);
}

TEST_F(DevNodeTest, Eject) {
    // Reports a plain 32-bit Windows 7, so the outcome does not depend on the variant the tests
    // run on.
    RecordProbe probe(kNt, 6, 1, kVerNtWorkstation, kX86);
    ProbeScope scope(&probe);
    EXPECT_TRUE(EjectDevNode(6, true));
    // The flag reaches the hardware layer as a veto pointer: true passes one, false passes null.
    EXPECT_TRUE(tree.askedWithVeto);
    EXPECT_TRUE(EjectDevNode(6, false));
    EXPECT_FALSE(tree.askedWithVeto);

    tree.ejectVeto = 6;  // PNP_VetoOutstandingOpen
    tree.ejectResult = hw::kCrRemoveVetoed;
    // A vetoed request fails in both modes, whether or not the caller asked for the veto type.
    EXPECT_FALSE(EjectDevNode(6, true));
    EXPECT_FALSE(EjectDevNode(6, false));

    // A failing request without a veto is still a failure.
    tree.ejectVeto = 0;
    // No veto type is set here, so the return code alone must be enough to report failure.
    tree.ejectResult = hw::kCrFailure;
    EXPECT_FALSE(EjectDevNode(6, true));
    // Two granted, two vetoed and one failed call make five, so each call sends exactly one
    // request and none is repeated.
    EXPECT_EQ(tree.ejected.size(), 5u);
}

TEST(ConfigManager, LoadAndFree) {
    EXPECT_TRUE(LoadConfigManager());
    EXPECT_TRUE(IsConfigManagerLoaded());
    // Loading again while loaded succeeds and is not counted: the single free below unloads it.
    EXPECT_TRUE(LoadConfigManager());
    FreeConfigManager();
    EXPECT_FALSE(IsConfigManagerLoaded());
}

TEST(ErrorText, KnownCodeHasText) {
    wchar_t* text = GetSystemErrorText(5);
    ASSERT_NE(text, nullptr);
    // The wording may differ between systems, so only a minimum length is checked.
    EXPECT_GT(std::wcslen(text), 3u);
    FreeBlock(text);
}
