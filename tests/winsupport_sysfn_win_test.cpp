/*
 * Checks the table of system functions that is filled at run time, and the wrappers that fall back
 * when an entry is null. A replaced look-up and loader consult a few globals to decide what seems
 * to be missing. Changing a global has no effect on entries already looked up, so a test sets it
 * and then calls Reload. Further tests cover error texts, shell icons and the file access granted
 * to the users group, partly on real temporary files.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <set>
#include <string>

#include "winsupport/access_win.h"
#include "winsupport/files.h"
#include "winsupport/os.h"
#include "winsupport/system_functions_win.h"
#include "winsupport/text.h"

namespace {

std::set<std::string> g_missing;   // function names the look-up pretends not to find
// RasGetErrorStringW is exempt, because the look-up answers it before testing this flag.
bool g_missingAll = false;
std::set<std::string> g_noLibrary; // libraries that fail to load
std::string g_missingInShell32;    // a function Shell32 pretends not to have

FARPROC WINAPI_CDECL_Lookup(HMODULE module, const char* name);

// Takes the place of RasGetErrorStringW and follows its convention of returning 0 or an error
// code. The text is recognisable, so a test can tell where a message came from.
DWORD WINAPI FakeRasText(UINT code, LPWSTR buffer, DWORD size) {
    // 32 characters are ample: the prefix takes 8, a 32-bit number at most 10 and the terminator
    // 1.
    if (size < 32) return ERROR_INSUFFICIENT_BUFFER;
    swprintf(buffer, size, L"dial-up %u", code);
    return 0;
}

FARPROC WINAPI_CDECL_Lookup(HMODULE module, const char* name) {
    if (std::strcmp(name, "RasGetErrorStringW") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeRasText));
    if (g_missingAll || g_missing.count(name)) return nullptr;
    // Comparing the module limits the failure to Shell32, so the same name can still be found in
    // another library.
    if (module == GetModuleHandleA("shell32.dll") && g_missingInShell32 == name) return nullptr;
    return GetProcAddress(module, name);
}

// Names are matched exactly, including case, so an entry in g_noLibrary must be spelled as the
// caller of the loader spells it.
HMODULE Loader(const char* name) {
    if (g_noLibrary.count(name)) return nullptr;
    return LoadLibraryA(name);
}

// Installs the test look-up and loader and reloads the table; restores everything afterwards.
class SystemFunctionsTest : public ::testing::Test {
protected:
    // Runs before the test body has set any switch, so each test starts with a fully working
    // table.
    void SetUp() override { Reload(); }
    void TearDown() override {
        g_missing.clear();
        g_missingAll = false;
        g_noLibrary.clear();
        g_missingInShell32.clear();
        // The hooks go back to their defaults before the table is reset, so that functions looked
        // up later no longer pass through the test's versions.
        SetFunctionLookup(nullptr);
        SetLibraryLoader(nullptr);
        FreeConfigManager();
        ResetSystemFunctions();
        ResetOsState();
    }
    static void Reload() {
        // The configuration manager is loaded separately from the rest, so it is released here to
        // drop pointers found under the previous switches.
        FreeConfigManager();
        SetFunctionLookup(&WINAPI_CDECL_Lookup);
        SetLibraryLoader(&Loader);
        ResetSystemFunctions();
        ResetOsState();
        // Detection comes last because it has to run with the new hooks and a reset table.
        DetectOs();
    }
    // Builds a path without creating anything. GetTempPathA ends its result with a backslash, so
    // the name can follow directly.
    static std::string TempFolder(const char* name) {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        return std::string(temp) + name;
    }
};

}  // namespace

TEST_F(SystemFunctionsTest, FoundFunctionsFillTheTable) {
    SystemFunctionTable& t = SystemFunctions();
    EXPECT_NE(t.kernel32, nullptr);
    EXPECT_NE(t.shell32, nullptr);
    EXPECT_NE(t.CreateFileA, nullptr);
    EXPECT_NE(t.GetNativeSystemInfo, nullptr);
    EXPECT_NE(t.SHGetFolderPathA, nullptr);
    EXPECT_NE(t.SHGetFolderPathW, nullptr);
    EXPECT_NE(t.SHGetFileInfoA, nullptr);
    EXPECT_EQ(t.unicows, nullptr);  // NT never loads the Unicode layer
    EXPECT_NE(GetSpecialFolder(kCsidlCommonAppData), nullptr);
    // These entries are filled on request, not together with the kernel and shell functions.
    ASSERT_TRUE(LoadConfigManager());
    EXPECT_NE(t.configManager, nullptr);
    EXPECT_NE(t.CM_Get_Child, nullptr);
    EXPECT_NE(t.CM_Get_DevNode_Registry_PropertyA, nullptr);
    FreeConfigManager();
    // Freeing must clear the handle and the function pointers together, or a wrapper would call
    // into an unloaded library instead of taking its fallback.
    EXPECT_EQ(t.configManager, nullptr);
    EXPECT_EQ(t.CM_Get_Child, nullptr);
}

TEST_F(SystemFunctionsTest, EveryWrapperTakesItsFallbackWhenLookupsFail) {
    g_missingAll = true;
    Reload();
    // Only look-ups fail here, not loading, so this succeeds although the functions it finds are
    // all null.
    ASSERT_TRUE(LoadConfigManager());
    SystemFunctionTable& t = SystemFunctions();
    EXPECT_EQ(t.CreateFileA, nullptr);
    EXPECT_EQ(t.SHGetFolderPathA, nullptr);
    EXPECT_EQ(t.CM_Get_Child, nullptr);

    SYSTEM_INFO info;
    EXPECT_FALSE(sysfn::GetNativeSystemInfo(&info));
    char buffer[MAX_PATH] = {};
    wchar_t wide[MAX_PATH] = {};
    // Failure results are not uniform: this wrapper gives 0, the narrow folder call 1, the wide
    // one E_FAIL and the item list call -1. Callers have to test for the value of the wrapper they
    // use.
    EXPECT_EQ(sysfn::GetSystemWow64DirectoryA(buffer, MAX_PATH), 0u);
    EXPECT_EQ(sysfn::SHGetFolderPathA(nullptr, CSIDL_COMMON_STARTUP, nullptr, 0, buffer), 1);
    EXPECT_EQ(sysfn::SHGetFolderPathW(nullptr, CSIDL_COMMON_STARTUP, nullptr, 0, wide), E_FAIL);
    EXPECT_EQ(sysfn::SHCreateDirectoryExA(nullptr, "C:\\x", nullptr), static_cast<int>(E_FAIL));
    LPITEMIDLIST idList = nullptr;
    EXPECT_EQ(sysfn::SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &idList), -1);
    DEVINST node = 0;
    // CONFIGRET is unsigned, so this is its largest value and can't be mistaken for CR_SUCCESS,
    // which is 0.
    const CONFIGRET missing = static_cast<CONFIGRET>(-1);
    EXPECT_EQ(sysfn::CM_Get_Child(&node, 1, 0), missing);
    EXPECT_EQ(sysfn::CM_Get_Sibling(&node, 1, 0), missing);
    EXPECT_EQ(sysfn::CM_Get_Parent(&node, 1, 0), missing);
    EXPECT_EQ(sysfn::CM_Get_Device_IDA(1, buffer, MAX_PATH, 0), missing);
    ULONG length = 0;
    EXPECT_EQ(sysfn::CM_Get_Device_ID_Size(&length, 1, 0), missing);
    EXPECT_EQ(sysfn::CM_Request_Device_EjectA(1, nullptr, nullptr, 0, 0), missing);
    EXPECT_EQ(sysfn::CM_Query_Remove_SubTree(1, 0), missing);
    EXPECT_EQ(sysfn::CM_Remove_SubTree(1, 0), missing);
    EXPECT_EQ(sysfn::CM_Get_DevNode_Registry_PropertyA(1, 10, nullptr, nullptr, &length, 0), missing);

    // The kernel and shell wrappers fall back to the imported functions, which work.
    std::string folder = TempFolder("winsupport_fallback");
    // A folder left by an interrupted run would make the creation below fail. Normally there is
    // none, so the result is ignored.
    sysfn::RemoveDirectoryA(folder.c_str());
    EXPECT_TRUE(sysfn::CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_NE(sysfn::GetFileAttributesA(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    std::string file = folder + "\\f.txt";
    HANDLE h = sysfn::CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(sysfn::SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    // Windows refuses to delete a read-only file, so the attribute has to be taken off before
    // DeleteFileA.
    EXPECT_TRUE(sysfn::SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(sysfn::DeleteFileA(file.c_str()));
    EXPECT_TRUE(sysfn::RemoveDirectoryA(folder.c_str()));
    wchar_t locale[8] = {};
    EXPECT_GT(sysfn::GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SABBREVLANGNAME, locale, 8), 0);
    SHFILEINFOA shellInfo;
    EXPECT_NE(sysfn::SHGetFileInfoA("C:\\", 0, &shellInfo, sizeof shellInfo, SHGFI_DISPLAYNAME), 0u);

    // What is built on the table degrades to its fallbacks too.
    EXPECT_EQ(GetSpecialFolder(kCsidlCommonStartup), nullptr);
    EXPECT_EQ(GetSpecialFolderW(kCsidlCommonStartup), nullptr);
    EXPECT_EQ(GetStartupFolder(), nullptr);
    // GetSystemInfo tells a 32-bit process x86 even on 64-bit Windows, so the expected value fits
    // a 32-bit build.
    EXPECT_EQ(GetOsArchitecture(), archX86);  // from GetSystemInfo
    std::string deep = TempFolder("winsupport_fallback2\\a\\b");
    EXPECT_EQ(EnsureFolder(deep.c_str()), 0u);  // through CreateFolderPath
    EXPECT_TRUE(FolderExists(deep.c_str()));
    // Deepest folder first, so that each one is empty when its turn comes.
    RemoveFolderForce(deep.c_str());
    RemoveFolderForce(TempFolder("winsupport_fallback2\\a").c_str());
    RemoveFolderForce(TempFolder("winsupport_fallback2").c_str());
}

TEST_F(SystemFunctionsTest, ShellFunctionComesFromTheNextLibraryThatHasIt) {
    // The reference stays valid across Reload, which refills the same table object, so the checks
    // below see the new entries.
    SystemFunctionTable& t = SystemFunctions();
    ASSERT_NE(t.SHGetFolderPathA, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(t.SHGetFolderPathA),
              reinterpret_cast<void*>(GetProcAddress(t.shell32, "SHGetFolderPathA")));
    // Hides the function in one library alone, so the table must take it from shfolder.
    g_missingInShell32 = "SHGetFolderPathA";
    Reload();
    ASSERT_NE(t.shfolder, nullptr);
    ASSERT_NE(t.SHGetFolderPathA, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(t.SHGetFolderPathA),
              reinterpret_cast<void*>(GetProcAddress(t.shfolder, "SHGetFolderPathA")));
    EXPECT_NE(GetSpecialFolder(kCsidlCommonStartup), nullptr);
    // Where neither library has it, the wrapper's failure result stands.
    g_missingInShell32.clear();
    // This set applies to every module, so the search fails in shfolder as well.
    g_missing.insert("SHGetFolderPathA");
    Reload();
    EXPECT_EQ(t.SHGetFolderPathA, nullptr);
    EXPECT_EQ(GetSpecialFolder(kCsidlCommonStartup), nullptr);
}

TEST_F(SystemFunctionsTest, MissingKernelLibraryKeepsImportedBehaviour) {
    g_noLibrary.insert("Kernel32.DLL");
    Reload();
    EXPECT_EQ(SystemFunctions().kernel32, nullptr);
    EXPECT_EQ(SystemFunctions().CreateFileA, nullptr);
    // No OS probe is installed, so this expectation ties the test to a system detected as osWin7.
    EXPECT_EQ(GetOsType(), osWin7);
    EXPECT_NE(sysfn::GetFileAttributesA("C:\\"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(SystemFunctionsTest, MissingNativeSystemInfoUsesSystemInfo) {
    g_missing.insert("GetNativeSystemInfo");
    Reload();
    EXPECT_EQ(SystemFunctions().GetNativeSystemInfo, nullptr);
    EXPECT_EQ(GetOsType(), osWin7);
    EXPECT_EQ(GetOsArchitecture(), archX86);
}

TEST_F(SystemFunctionsTest, ErrorTextRanges) {
    // The dial-up range includes both ends: 600 and 801 get the RAS text, while their neighbours
    // 599 and 802 must not.
    struct {
        uint32_t code;
        bool dialUp;
    } cases[] = {{600, true}, {801, true}, {599, false}, {802, false}, {5, false}};
    for (auto& c : cases) {
        wchar_t* text = GetSystemErrorText(c.code);
        if (c.dialUp) {
            ASSERT_NE(text, nullptr) << c.code;
            EXPECT_EQ(std::wstring(text), L"dial-up " + std::to_wstring(c.code));
        } else if (text) {
            // Outside the range a code may have no text at all; what matters is that any text
            // didn't come from the RAS function.
            EXPECT_EQ(std::wstring(text).find(L"dial-up"), std::wstring::npos) << c.code;
        }
        FreeBlock(text);
    }
    // Code 5 is ERROR_ACCESS_DENIED, which Windows has a text for. It is checked again because the
    // loop also accepts a null result.
    wchar_t* denied = GetSystemErrorText(5);
    ASSERT_NE(denied, nullptr);
    EXPECT_GT(wcslen(denied), 3u);
    FreeBlock(denied);
}

TEST(ShellIcons, IconOfAFolder) {
    uintptr_t icon = GetShellIcon("C:\\windows", false);
    uintptr_t open = GetShellIcon("C:\\windows", true);
    EXPECT_NE(icon, 0u);
    EXPECT_NE(open, 0u);
    // The caller owns the icons. The EXPECT checks above don't end the test, so a zero handle can
    // still arrive here.
    if (icon) DestroyIcon(reinterpret_cast<HICON>(icon));
    if (open) DestroyIcon(reinterpret_cast<HICON>(open));
    EXPECT_EQ(GetShellIcon(nullptr, false), 0u);
    EXPECT_EQ(GetShellIconByIdList(nullptr), 0u);
}

namespace {

// The mask allowed to the users group by `dacl`, and the number of entries.
ACCESS_MASK UsersMask(PACL dacl, DWORD* count) {
    // SECURITY_MAX_SID_SIZE is enough for any SID, so no size query is needed first.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sid, &sidSize);
    ACCESS_MASK users = 0;
    *count = dacl ? dacl->AceCount : 0;
    // With a null list the loop is skipped, and both the mask and the count stay 0.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        // The SID is stored inside the entry, starting at SidStart, so the address of that field
        // is the SID. Masks are joined because the group may have several entries; deny entries
        // are left out.
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&ace->SidStart, sid)) users |= ace->Mask;
    }
    return users;
}

}  // namespace

TEST(UsersAccess, AclAddsReadWriteForUsersAndKeepsExistingEntries) {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string ini = std::string(temp) + "winsupport_access.ini";
    DeleteFileForce(ini.c_str());
    // Creates the file as well, which gives it the access list it gets by default in the temporary
    // folder.
    ASSERT_TRUE(WriteIniString(ini.c_str(), "Display", "Lang", "JPN"));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The returned dacl points into descriptor, so it is never freed by itself and is valid until
    // descriptor is freed.
    ASSERT_EQ(GetNamedSecurityInfoA(ini.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    DWORD before = 0;
    UsersMask(dacl, &before);
    PACL granted = MakeUsersFileAcl(dacl);
    ASSERT_NE(granted, nullptr);
    DWORD after = 0;
    ACCESS_MASK users = UsersMask(granted, &after);
    // Not strictly greater, because an entry the users group already has may be merged with the
    // new one.
    EXPECT_GE(after, before);
    EXPECT_GE(after, 1u);
    // FILE_GENERIC_WRITE combines several bits. Comparing with the whole mask demands all of them,
    // where a test for nonzero would pass with one.
    EXPECT_EQ(users & FILE_GENERIC_WRITE, static_cast<ACCESS_MASK>(FILE_GENERIC_WRITE));
    EXPECT_EQ(users & FILE_GENERIC_READ, static_cast<ACCESS_MASK>(FILE_GENERIC_READ));
    // Read and write access must not bring along the right to delete the file, change its access
    // list or take ownership.
    EXPECT_EQ(users & (DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL), 0u);
    // The new list is a separate allocation that the caller owns, so it is freed apart from
    // descriptor.
    LocalFree(granted);
    LocalFree(descriptor);
    DeleteFileForce(ini.c_str());
}

TEST(UsersAccess, GrantReportsResult) {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string file = std::string(temp) + "winsupport_grant.txt";
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle was opened without sharing, so leaving it open would block the deletion at the
    // end.
    CloseHandle(h);
    EXPECT_EQ(GrantUsersFileAccess(file.c_str()), 0u);
    // Nonzero stands for failure, here for a path that doesn't exist.
    EXPECT_NE(GrantUsersFileAccess((file + ".missing").c_str()), 0u);
    DeleteFileForce(file.c_str());
}
