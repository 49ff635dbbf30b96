// The uninstall actions against the real service manager, registry, files and windows of Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/stubborn_service_win.h"
#include "uninstall/setup_platform.h"
#include "uninstall/uninstall_actions.h"
#include "winsupport/files.h"
#include "winsupport/os.h"
#include "winsupport/registry.h"

namespace {

// Runs uninstall actions against live Windows state, so these tests need rights to create
// services, write HKLM and put files in the drivers folder. The driver tests share one service
// name: each builds a service, its file or its usage key as needed, queues an item in a
// clWinSetupList, calls Run, and then looks at the system itself as well as the item's counters.
// The fixture clears that shared name before and after each test, so they cannot run in parallel
// with one another. The window and path tests use no fixture and work on this process only.
const char kDriver[] = "KVEXTSTW";
const wchar_t kDriverW[] = L"KVEXTSTW";
const char kProduct[] = "ReplikonWinTest";

std::string DriverFile() { return std::string(GetDriversFolder()) + "\\" + kDriver + ".SYS"; }

class UninstallWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Full access to the service manager needs an elevated account. Without it the assertion
        // skips the test body, but TearDown still runs, which is why manager is checked before it
        // is closed there.
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr) << GetLastError();
        RemoveTestService();
    }
    void TearDown() override {
        // This handle has to go first: Windows keeps a service marked for deletion until its last
        // handle is closed, and creating the same name fails until then. The rest is cleaned up
        // whatever the test reached, as an assertion may have ended it halfway.
        if (held) CloseServiceHandle(held);
        EndStubbornService(kDriverW);
        RemoveTestService();
        DeleteRegKey(kHkeyLocalMachine, (std::string(kKvexSoftwareKey) + "\\" + kDriver).c_str());
        DeleteServiceKey(kDriver);
        DeleteFileForce(DriverFile().c_str());
        if (manager) CloseServiceHandle(manager);
    }
    void RemoveTestService() {
        SC_HANDLE s = OpenServiceW(manager, kDriverW, SERVICE_ALL_ACCESS);
        if (s) {
            DeleteService(s);
            CloseServiceHandle(s);
        }
    }
    // A kernel-driver service with its file, used by this product only.
    void Install() {
        FileHandle h = CreateFileForWrite(DriverFile().c_str());
        ASSERT_NE(h, kInvalidFileHandle);
        CloseFileHandle(h);
        // The service manager takes this path relative to the Windows folder, so it means the file
        // that DriverFile() names. The name is spelled out here and must change together with
        // kDriver and kDriverW.
        std::wstring image = L"system32\\drivers\\KVEXTSTW.SYS";
        SC_HANDLE s = CreateServiceW(manager, kDriverW, kDriverW, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr) << GetLastError();
        // A handle left open here would keep the service alive after its deletion and make
        // ServiceExists() report it.
        CloseServiceHandle(s);
        clRegKey* key = OpenRegKey(kHkeyLocalMachine, (std::string(kKvexSoftwareKey) + "\\" + kDriver + "\\Used").c_str(), true);
        ASSERT_NE(key, nullptr);
        // The value's name is what records the product as a user of the driver; its data stays
        // empty.
        key->WriteString(kProduct, "");
        CloseRegKey(key);
    }
    bool ServiceExists() {
        SC_HANDLE s = OpenServiceW(manager, kDriverW, SERVICE_QUERY_STATUS);
        if (!s) return false;
        CloseServiceHandle(s);
        return true;
    }
    // The tests hand the item to a list, never delete it themselves, and still read its fields
    // after Run.
    clWinSetupUninstallBaseSys* NewItem() {
        auto* item = new clWinSetupUninstallBaseSys;
        item->ProductName = kProduct;
        item->ServiceName = kDriver;
        item->DriverName = kDriver;
        return item;
    }

    SC_HANDLE manager = nullptr;
    SC_HANDLE held = nullptr;
};

}  // namespace

TEST_F(UninstallWinTest, ServiceOperationsOnMissingAndStoppedServices) {
    clSetupPlatform& platform = SystemSetupPlatform();
    int32_t state = 0;
    // A missing service counts as success: stopping it returns 0 and reports it as stopped.
    EXPECT_EQ(platform.StopService(kDriver, &state), 0u);
    EXPECT_EQ(state, kServiceStopped);
    EXPECT_EQ(platform.QueryServiceState(kDriver, &state), 0u);
    EXPECT_EQ(platform.RemoveService(kDriver), 0u);

    Install();
    // Cleared so that the state written for the missing service cannot satisfy the check on the
    // installed one.
    state = 0;
    EXPECT_EQ(platform.QueryServiceState(kDriver, &state), 0u);
    EXPECT_EQ(state, kServiceStopped);
    EXPECT_EQ(platform.StopService(kDriver, &state), 0u);
    EXPECT_EQ(state, kServiceStopped);
    EXPECT_EQ(platform.RemoveService(kDriver), 0u);
    EXPECT_FALSE(ServiceExists());
}

TEST_F(UninstallWinTest, DriverActionRemovesServiceKeysAndFile) {
    Install();
    clWinSetupList list;
    list.ContinueOnError = true;
    auto* item = NewItem();
    list.AddUnique(item);
    EXPECT_EQ(list.Run(), 0);
    // A literal, unlike the comparison with Steps in the refused-stop test, so a change to how far
    // Done counts shows up here.
    EXPECT_EQ(item->Done, 6);
    EXPECT_FALSE(list.NeedsReboot);
    EXPECT_FALSE(ServiceExists());
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, (std::string(kKvexSoftwareKey) + "\\" + kDriver).c_str()));
    EXPECT_FALSE(FileExists(DriverFile().c_str()));
}

TEST_F(UninstallWinTest, DriverMarkedForDeletionIsForcedAndNeedsRestart) {
    Install();
    // Another holder of the service: deleting it only marks it, and a second delete fails.
    held = OpenServiceW(manager, kDriverW, SERVICE_ALL_ACCESS);
    ASSERT_NE(held, nullptr);
    // The handle stays open until TearDown, so the service remains marked but present for the
    // whole run.
    ASSERT_TRUE(DeleteService(held));
    clWinSetupList list;
    list.ContinueOnError = true;
    auto* item = NewItem();
    list.AddUnique(item);
    // A driver that stays is not an error of the run; it is reported only through the NeedsReboot
    // flags of the item and the list.
    EXPECT_EQ(list.Run(), 0);
    EXPECT_TRUE(item->NeedsReboot);
    EXPECT_TRUE(list.NeedsReboot);
    // The registry is checked instead of ServiceExists(), because the service manager still knows
    // the service while the handle is open.
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, GetServiceKey(kDriver).c_str()));
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, (std::string(kKvexSoftwareKey) + "\\" + kDriver).c_str()));
    EXPECT_FALSE(FileExists(DriverFile().c_str()));
}

// Started by the service manager for the test below: a service that refuses to stop.
TEST(StubbornService, DISABLED_RefusesStop) { RunStubbornService(); }

TEST_F(UninstallWinTest, ServiceThatRefusesToStopIsGivenUpAndNeedsRestart) {
    unsigned long error = 0;
    ASSERT_TRUE(StartStubbornService(kDriverW, &error)) << error;
    // The real StopService: the refused stop control is no error, the state stays running.
    clSetupPlatform& platform = SystemSetupPlatform();
    int32_t state = 0;
    EXPECT_EQ(platform.StopService(kDriver, &state), 0u);
    EXPECT_EQ(state, kServiceRunning);
    EXPECT_EQ(platform.QueryServiceState(kDriver, &state), 0u);
    EXPECT_EQ(state, kServiceRunning);

    // Install() is not used here, since the stubborn service already has the driver's name; only
    // the usage entry has to be added.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, (std::string(kKvexSoftwareKey) + "\\" + kDriver + "\\Used").c_str(),
                               kProduct, ""));
    // A list that would wait forever is ended by a bound on its rounds.
    struct BoundedList : clWinSetupList {
        void Idle() override {
            clWinSetupList::Idle();
            // The bound only keeps the test from hanging: a run that reaches round 500 still fails
            // the check for fewer than 20 rounds.
            if (++rounds == 500) Cancelled = true;
        }
        int rounds = 0;
    } list;
    list.ContinueOnError = true;
    auto* item = NewItem();
    list.AddUnique(item);
    EXPECT_EQ(list.Run(), 0);
    EXPECT_LT(list.rounds, 20);
    EXPECT_EQ(item->Done, item->Steps);
    EXPECT_TRUE(item->NeedsReboot);
    EXPECT_TRUE(list.NeedsReboot);
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, GetServiceKey(kDriver).c_str()));
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, (std::string(kKvexSoftwareKey) + "\\" + kDriver).c_str()));
    // TearDown does this again, for the case that an assertion leaves the test earlier.
    EndStubbornService(kDriverW);
}

TEST(UninstallWinWindows, WindowOfAnotherProgramIsNeverClosed) {
    // A window with the program's class and title that does not belong to the installed program.
    WNDCLASSW wc = {};
    // DefWindowProcW destroys a window on WM_CLOSE, so a close request dispatched to it would show
    // in the IsWindow check at the end.
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TApplication";
    RegisterClassW(&wc);
    HWND impostor = CreateWindowExW(0, L"TApplication", L"KvexStopTest", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                    wc.hInstance, nullptr);
    ASSERT_NE(impostor, nullptr);
    clSetupPlatform& platform = SystemSetupPlatform();
    EXPECT_EQ(platform.FindProgramWindow("KvexStopTest", "C:\\Program Files\\Replikon\\Replikon.exe"), 0u);
    // The same window is found for the program that made it (path compared without case).
    std::string self = platform.RunningProgramPath();
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& c : self) c = char(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(platform.FindProgramWindow("KvexStopTest", self.c_str()), reinterpret_cast<uintptr_t>(impostor));
    // The right program is not enough; the title has to match too.
    EXPECT_EQ(platform.FindProgramWindow("KvexOther", self.c_str()), 0u);

    clWinSetupList list;
    ASSERT_EQ(AddStopApp(&list, "KvexStopTest", "C:\\Program Files\\Replikon\\Replikon.exe"), 0);
    EXPECT_EQ(list.Run(), 0);
    EXPECT_TRUE(IsWindow(impostor));
    DestroyWindow(impostor);
}

TEST(UninstallWinWindows, RunningProgramPathIsThisExecutable) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string path = SystemSetupPlatform().RunningProgramPath();
    EXPECT_FALSE(path.empty());
    // One path is narrow and the other wide, so only lengths are compared, which holds while each
    // character takes one byte in the narrow path.
    EXPECT_EQ(path.size(), wcslen(self));
    clWinSetupList list;
    // Windows does not delete the file of a running program, so the list is given one it cannot
    // remove: Run must still return 0 and the file must remain.
    ASSERT_EQ(AddDeleteFile(&list, path.c_str()), 0);
    EXPECT_EQ(list.Run(), 0);
    EXPECT_NE(GetFileAttributesW(self), INVALID_FILE_ATTRIBUTES);
}
