// The uninstaller's wizard under Wine and Xvfb, driven with real mouse clicks (xdotool): the
// wizard in this process for cancel and restart, and Uninstall.exe on a whole installed state with a
// running Replikon, relaunched from its application-data copy.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/msg_list.h"
#include "common/settings.h"
#include "support/test_env.h"
#include "tests/support/stubborn_service_win.h"
#include "tests/support/version_resource_win.h"
#include "uninstall/setup_platform.h"
#include "uninstall/uninstall_form_win.h"
#include "winsupport/files.h"
#include "winsupport/os.h"
#include "winsupport/registry.h"
#include "winsupport/text.h"
#include "product_version.h"

namespace {

const char kProduct[] = "Replikon";
const char kDriver[] = "KVEXURPX";
const wchar_t kDriverW[] = L"KVEXURPX";
const wchar_t kStubbornQuit[] = L"KvexStubbornProgramQuit";

std::string Join(const std::string& a, const std::string& b) { return a + "\\" + b; }
std::string Folder(const char* f) { return f ? std::string(f) : std::string(); }

std::wstring Wide(const std::string& s) { return WidenLatin1(s.c_str()); }

std::string InstallFolder() { return Join(Folder(GetProgramFilesFolder()), kProduct); }
std::string ProgramsGroup() { return Join(Folder(GetProgramsFolder()), kProduct); }
std::string DriverFile() { return Join(Folder(GetDriversFolder()), std::string(kDriver) + ".SYS"); }
std::string CopyPath() { return Join(GetSettingsFolder(), "Uninstall.exe"); }
std::string BuildPath(const char* name) { return JoinPath(TestPath("KVEX_BUILD"), name); }

void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Polls (processing this thread's messages) until the condition holds or the time is up.
bool WaitFor(double seconds, const std::function<bool()>& condition) {
    DWORD end = GetTickCount() + DWORD(seconds * 1000);
    while (true) {
        Pump();
        if (condition()) return true;
        if (int(GetTickCount() - end) > 0) return false;
        Sleep(20);
    }
}

// Calls `hook` every 50 ms from the thread's timer while messages are dispatched anywhere, also
// inside the wizard's own loop while its list runs.
class TimerHook {
public:
    explicit TimerHook(std::function<void()> hook) : hook_(std::move(hook)) {
        current_ = this;
        id_ = SetTimer(nullptr, 0, 50, Tick);
    }
    ~TimerHook() {
        KillTimer(nullptr, id_);
        current_ = nullptr;
    }

private:
    static VOID CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        static bool inside = false;
        if (!current_ || inside) return;
        inside = true;
        current_->hook_();
        inside = false;
    }
    std::function<void()> hook_;
    UINT_PTR id_ = 0;
    static TimerHook* current_;
};
TimerHook* TimerHook::current_ = nullptr;

// Runs a command of the host system (xdotool, ImageMagick) through Wine's Unix process start.
void RunHost(const std::string& command) {
    std::string line = "/bin/sh -c \"" + command + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    if (CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

bool HostToolsPresent() {
    return GetFileAttributesA("Z:\\usr\\bin\\xdotool") != INVALID_FILE_ATTRIBUTES && std::getenv("DISPLAY");
}

// A real click at a client point of a window.
void ClickAt(HWND window, int x, int y) {
    POINT p = {x, y};
    ClientToScreen(window, &p);
    RunHost("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y) + " sleep 0.2 click 1");
}

// Client points of the three buttons (100 x 24 at the bottom of the 500 x 400 client area).
constexpr int kButtonY = 400 - 32 + 12;
constexpr int kRightButtonX = 390 + 50;
constexpr int kMiddleButtonX = 280 + 50;

void Screenshot(const char* name) {
    std::string artifacts = std::getenv("KVEX_ARTIFACTS") ? std::getenv("KVEX_ARTIFACTS") : "";
    if (artifacts.empty()) return;
    RunHost("import -window root '" + artifacts + "/" + name + ".png' 2>/dev/null");
    Sleep(800);
}

// True when the screen shows a pixel darker than `limit` in every channel on the row y between
// client columns x0 and x1.
bool DarkPixelOnRow(HWND window, int x0, int x1, int y, int limit) {
    HDC dc = GetDC(nullptr);
    bool found = false;
    for (int x = x0; x <= x1 && !found; ++x) {
        POINT p = {x, y};
        ClientToScreen(window, &p);
        COLORREF c = GetPixel(dc, p.x, p.y);
        found = c != CLR_INVALID && GetRValue(c) < limit && GetGValue(c) < limit && GetBValue(c) < limit;
    }
    ReleaseDC(nullptr, dc);
    return found;
}
bool BlackPixelOnRow(HWND window, int x0, int x1, int y) { return DarkPixelOnRow(window, x0, x1, y, 1); }

void Touch(const std::string& path, const std::string& text = "x") {
    FileHandle h = CreateFileForWrite(path.c_str());
    ASSERT_NE(h, kInvalidFileHandle) << path;
    WriteFileAll(h, text.data(), uint32_t(text.size()));
    CloseFileHandle(h);
}

bool ServiceExists() {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!m) return false;
    SC_HANDLE s = OpenServiceW(m, kDriverW, SERVICE_QUERY_STATUS);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(m);
    return s != nullptr;
}

void RemoveService() {
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!m) return;
    SC_HANDLE s = OpenServiceW(m, kDriverW, SERVICE_ALL_ACCESS);
    if (s) {
        DeleteService(s);
        CloseServiceHandle(s);
    }
    CloseServiceHandle(m);
}

HANDLE StartProgram(const std::string& path, const char* arguments = "") {
    std::string line = "\"" + path + "\" " + arguments;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::string folder = path.substr(0, path.find_last_of('\\'));
    if (!CreateProcessA(path.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

bool Ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// The installation as the installer leaves it, with every item the uninstaller removes.
class InstalledState {
public:
    // program: the file that becomes Replikon.exe.
    static void Create(const std::string& program, const std::string& uninstaller) {
        std::string install = InstallFolder();
        ASSERT_EQ(CreateFolderPath(install.c_str()), 0u);
        ASSERT_EQ(CopyFileTo(program.c_str(), Join(install, "Replikon.exe").c_str()), 0u);
        ASSERT_EQ(CopyFileTo(uninstaller.c_str(), Join(install, "Uninstall.exe").c_str()), 0u);
        Touch(Join(install, "Info.Ini"));
        ASSERT_TRUE(WriteIniString(Join(install, "Info.Ini").c_str(), "Help", "CHM", "Replikon.chm"));
        ASSERT_TRUE(WriteIniString(Join(install, "InfoDEU.Ini").c_str(), "Help", "CHM", "ReplikonDEU.chm"));
        Touch(Join(install, "Replikon.chm"));
        Touch(Join(install, "ReplikonDEU.chm"));
        std::string target = Join(install, "Replikon.exe");
        ASSERT_EQ(CreateShortcut(target.c_str(), kProduct, Folder(GetDesktopFolder()).c_str()), 0u);
        ASSERT_EQ(CreateStartupShortcut(target.c_str(), kProduct), 0u);
        ASSERT_EQ(CreateShortcut(target.c_str(), kProduct, ProgramsGroup().c_str()), 0u);
        ASSERT_EQ(CreateShortcut(Join(install, "Uninstall.exe").c_str(), "Uninstall", ProgramsGroup().c_str()), 0u);
        ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, kRunKey, kProduct, target.c_str()));
        ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, kRunKey, kProduct, target.c_str()));
        ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, Join(kKvexSoftwareKey, kProduct).c_str(), "Version", KVEX_VERSION_TEXT));
        ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, Join(kUninstallBaseKey, kProduct).c_str(), kUninstallStringValue,
                                   ("\"" + Join(install, "Uninstall.exe") + "\"").c_str()));
        SetDriverUsers({kProduct});
        Touch(DriverFile());
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m, nullptr);
        SC_HANDLE s = CreateServiceW(m, kDriverW, kDriverW, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"system32\\drivers\\KVEXURPX.SYS",
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr) << GetLastError();
        CloseServiceHandle(s);
        CloseServiceHandle(m);
        ASSERT_EQ(CreateFolderPath(GetSettingsFolder().c_str()), 0u);
        ASSERT_TRUE(WriteIniString(GetSettingsFile().c_str(), "Display", "Lang", "ENG"));
    }

    static void SetDriverUsers(std::vector<const char*> products) {
        std::string used = Join(Join(kKvexSoftwareKey, kDriver), "Used");
        DeleteRegKey(kHkeyLocalMachine, used.c_str());
        clRegKey* key = OpenRegKey(kHkeyLocalMachine, used.c_str(), true);
        ASSERT_NE(key, nullptr);
        for (const char* p : products) key->WriteString(p, "");
        CloseRegKey(key);
    }

    // Every listed item, with whether it is still there.
    static std::vector<std::pair<std::string, bool>> Items() {
        std::string install = InstallFolder();
        std::vector<std::pair<std::string, bool>> items;
        auto file = [&](const std::string& p) { items.push_back({p, FileExists(p.c_str())}); };
        for (const char* f : {"Replikon.exe", "Uninstall.exe", "Info.Ini", "InfoDEU.Ini", "Replikon.chm", "ReplikonDEU.chm"})
            file(Join(install, f));
        file(Join(Folder(GetDesktopFolder()), "Replikon.LNK"));
        file(Join(Folder(GetStartupFolder()), "Replikon.LNK"));
        file(Join(ProgramsGroup(), "Replikon.LNK"));
        file(Join(ProgramsGroup(), "Uninstall.LNK"));
        file(GetSettingsFile());
        items.push_back({install, FolderExists(install.c_str())});
        items.push_back({ProgramsGroup(), FolderExists(ProgramsGroup().c_str())});
        items.push_back({"HKLM Run value", !ReadRegString(kHkeyLocalMachine, kRunKey, kProduct).empty()});
        items.push_back({"HKCU Run value", !ReadRegString(kHkeyCurrentUser, kRunKey, kProduct).empty()});
        items.push_back({"product key", RegKeyExists(kHkeyLocalMachine, Join(kKvexSoftwareKey, kProduct).c_str())});
        items.push_back({"uninstall entry", RegKeyExists(kHkeyLocalMachine, Join(kUninstallBaseKey, kProduct).c_str())});
        return items;
    }

    static void Remove() {
        std::string install = InstallFolder();
        for (const char* f : {"Replikon.exe", "Uninstall.exe", "Info.Ini", "InfoDEU.Ini", "Replikon.chm", "ReplikonDEU.chm"})
            DeleteFileForce(Join(install, f).c_str());
        RemoveFolderForce(install.c_str());
        DeleteFileForce(Join(Folder(GetDesktopFolder()), "Replikon.LNK").c_str());
        DeleteFileForce(Join(Folder(GetStartupFolder()), "Replikon.LNK").c_str());
        DeleteFileForce(Join(ProgramsGroup(), "Replikon.LNK").c_str());
        DeleteFileForce(Join(ProgramsGroup(), "Uninstall.LNK").c_str());
        RemoveFolderForce(ProgramsGroup().c_str());
        DeleteRunValues(kProduct);
        DeleteProductKey(kProduct);
        DeleteProductKey(kDriver);
        DeleteUninstallKey(kProduct);
        RemoveService();
        DeleteServiceKey(kDriver);
        DeleteFileForce(DriverFile().c_str());
        DeleteFileForce(GetSettingsFile().c_str());
    }
};

std::string Leftovers() {
    std::string out;
    for (auto& item : InstalledState::Items())
        if (item.second) out += item.first + "; ";
    return out;
}

std::string ThisProgram() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

LRESULT CALLBACK IgnoreClose(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_CLOSE) return 0;
    return DefWindowProcW(h, m, w, l);
}

// A program that holds a window like Replikon's and ignores requests to close.
void RunStubbornProgram() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = IgnoreClose;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TApplication";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, L"TApplication", L"Replikon", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(w, nullptr);
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, kStubbornQuit);
    ASSERT_NE(quit, nullptr);
    DWORD end = GetTickCount() + 120000;
    while (int(GetTickCount() - end) < 0 && WaitForSingleObject(quit, 10) != WAIT_OBJECT_0) Pump();
    CloseHandle(quit);
    DestroyWindow(w);
}

// Finds the visible wizard window of a process.
HWND FindWizardOf(DWORD processId) {
    HWND found = nullptr;
    for (HWND w = FindWindowW(L"TFormUninstall", nullptr); w; w = FindWindowExW(nullptr, w, L"TFormUninstall", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if ((processId == 0 || pid == processId) && IsWindowVisible(w)) found = w;
    }
    return found;
}

DWORD ProcessOfWindow(HWND w) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    return pid;
}

class UninstallWizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HostToolsPresent()) GTEST_SKIP() << "needs xdotool and a display";
        InstalledState::Remove();
        DeleteFileForce(CopyPath().c_str());
        rebootCalls = 0;
        SetRebootFunction([] { ++rebootCalls; });
    }
    void TearDown() override {
        SetRebootFunction(nullptr);
        delete form;
        form = nullptr;
        if (held) CloseServiceHandle(held);
        if (heldManager) CloseServiceHandle(heldManager);
        EndStubbornService(kDriverW);
        InstalledState::Remove();
    }
    // The wizard of this process, on its start page.
    void OpenWizard() {
        form = new TFormUninstall(kf::App());
        ASSERT_TRUE(form->Create());
        form->Show();
        ASSERT_TRUE(WaitFor(10, [&] { return IsWindowVisible(form->Handle()) != FALSE; }));
        ASSERT_EQ(form->PageList->CurrentPage, form->PageList->StartPage);
        Sleep(300);
        Pump();
    }
    std::wstring Caption(TclLabelButton* b) { return b->GetCaption(); }

    TFormUninstall* form = nullptr;
    SC_HANDLE held = nullptr, heldManager = nullptr;
    static int rebootCalls;
};

int UninstallWizardTest::rebootCalls = 0;

}  // namespace

// Started with this filter by the cancel test: the stand-in for a Replikon that does not close.
TEST(StubbornProgram, DISABLED_IgnoresClose) { RunStubbornProgram(); }

TEST_F(UninstallWizardTest, CancelReturnsToStartAndSecondYesFinishes) {
    std::string self = ThisProgram();
    InstalledState::Create(self, self);
    // The registered uninstaller is not this program: no relaunch, the wizard shows at once.
    OpenWizard();
    clUninstallPageList* list = form->PageList;
    EXPECT_EQ(list->TitleLabel->GetCaption(), L"Uninstall Replikon");
    const ModuleVersion version = ReadOwnVersion();  // the uninstaller's resources, carried by this test
    ASSERT_TRUE(version.Found);
    EXPECT_EQ(list->VersionLabel->GetCaption(), L"Ver " + ShownVersion(version.Product));
    EXPECT_EQ(list->StartPage->Question->GetCaption(), L"Do you want uninstall Replikon ?");
    EXPECT_EQ(Caption(list->MiddleButton), L"Yes");
    EXPECT_EQ(Caption(list->RightButton), L"No");

    HANDLE stubborn = StartProgram(Join(InstallFolder(), "Replikon.exe"),
                                   "--gtest_also_run_disabled_tests --gtest_filter=StubbornProgram.DISABLED_IgnoresClose");
    ASSERT_NE(stubborn, nullptr);
    ASSERT_TRUE(WaitFor(20, [] { return FindWindowW(L"TApplication", L"Replikon") != nullptr; }));

    // The run waits for the program to close and keeps the window alive meanwhile: the progress
    // page is seen and its Cancel clicked from inside the run.
    bool cancelClicked = false;
    std::wstring cancelCaption, percentCaption, title;
    {
        TimerHook hook([&] {
            if (cancelClicked || list->CurrentPage != list->ProgressPage || !list->ProgressPage->Running()) return;
            cancelCaption = Caption(list->RightButton);
            percentCaption = list->ProgressPage->PercentLabel->GetCaption();
            title = list->TitleLabel->GetCaption();
            Screenshot("uninstall_progress");
            ClickAt(form->Handle(), kRightButtonX, kButtonY);
            cancelClicked = true;
        });
        ClickAt(form->Handle(), kMiddleButtonX, kButtonY);
        // Back on the start page without a message; nothing was removed yet.
        ASSERT_TRUE(WaitFor(40, [&] { return cancelClicked && list->CurrentPage == list->StartPage; }));
    }
    EXPECT_EQ(cancelCaption, L"Cancel");
    EXPECT_EQ(percentCaption, L"0 %");
    EXPECT_EQ(title, L"Uninstalling . . .");
    EXPECT_FALSE(list->ProgressPage->Running());
    EXPECT_EQ(Caption(list->MiddleButton), L"Yes");
    EXPECT_EQ(GetMessageDialog() ? GetMessageDialog()->GetVisible() : false, false);
    EXPECT_TRUE(FileExists(Join(InstallFolder(), "Replikon.exe").c_str()));
    EXPECT_TRUE(list->MiddleButton->kf::Label::GetVisible());

    HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, kStubbornQuit);
    ASSERT_NE(quit, nullptr);
    SetEvent(quit);
    CloseHandle(quit);
    ASSERT_EQ(WaitForSingleObject(stubborn, 20000), WAIT_OBJECT_0);
    CloseHandle(stubborn);
    Sleep(300);

    ClickAt(form->Handle(), kMiddleButtonX, kButtonY);
    ASSERT_TRUE(WaitFor(60, [&] { return list->CurrentPage == list->FinalPage; }));
    EXPECT_EQ(list->ProgressPage->Percent(), 100);
    EXPECT_FALSE(list->FinalPage->NeedsReboot);
    EXPECT_EQ(list->TitleLabel->GetCaption(), L"Uninstall is completed !");
    EXPECT_EQ(Caption(list->RightButton), L"Done");
    EXPECT_FALSE(list->MiddleButton->kf::Label::GetVisible());
    EXPECT_EQ(Leftovers(), "");
    EXPECT_FALSE(ServiceExists());
    // The start page's question is gone from the screen, not only hidden.
    TclUniLabel* question = list->StartPage->Question;
    EXPECT_FALSE(question->kf::Label::GetVisible());
    // The screen follows once the window has been repainted, which may take a while when loaded.
    auto questionOnScreen = [&] {
        for (int y = question->GetTop(); y < question->GetTop() + question->GetHeight(); ++y)
            if (DarkPixelOnRow(form->Handle(), question->GetLeft(), question->GetLeft() + question->GetWidth(), y, 0x80))
                return true;
        return false;
    };
    WaitFor(30, [&] { return !questionOnScreen(); });
    for (int y = question->GetTop(); y < question->GetTop() + question->GetHeight(); ++y)
        EXPECT_FALSE(DarkPixelOnRow(form->Handle(), question->GetLeft(), question->GetLeft() + question->GetWidth(), y, 0x80))
            << "row " << y;
    Screenshot("uninstall_done");
    ClickAt(form->Handle(), kRightButtonX, kButtonY);
    EXPECT_TRUE(WaitFor(10, [&] { return !IsWindowVisible(form->Handle()); }));
    EXPECT_EQ(rebootCalls, 0);
}

// Started by the service manager for the restart cases: a driver service that refuses to stop.
TEST(StubbornService, DISABLED_RefusesStop) { RunStubbornService(); }

namespace {

// A driver the uninstaller cannot take away now: how it stays, and the button that closes the
// final page ("Reboot now" restarts, "Reboot later" does not).
struct StayingDriver {
    const char* name;
    bool deletedByAnotherHolder;  // else: its service runs and accepts no stop control
    bool rebootNow;
    const char* shot;
};
const StayingDriver kStayingDrivers[] = {
    {"DeletedByAnotherHolder", true, true, "uninstall_reboot"},
    {"RefusesToStop", false, false, "uninstall_reboot_refused_stop"},
};

class UninstallRestartTest : public UninstallWizardTest, public ::testing::WithParamInterface<StayingDriver> {};

}  // namespace

// The driver's key and file go all the same, and the final page offers a restart.
TEST_P(UninstallRestartTest, DriverThatStaysOffersRestart) {
    const StayingDriver& c = GetParam();
    std::string self = ThisProgram();
    InstalledState::Create(self, self);
    if (c.deletedByAnotherHolder) {
        // The service manager refuses a second delete.
        heldManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        held = OpenServiceW(heldManager, kDriverW, SERVICE_ALL_ACCESS);
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(DeleteService(held));
    } else {
        RemoveService();
        unsigned long error = 0;
        ASSERT_TRUE(StartStubbornService(kDriverW, &error)) << error;
    }
    OpenWizard();
    clUninstallPageList* list = form->PageList;
    ClickAt(form->Handle(), kMiddleButtonX, kButtonY);
    ASSERT_TRUE(WaitFor(60, [&] { return list->CurrentPage == list->FinalPage; }));
    EXPECT_TRUE(list->FinalPage->NeedsReboot);
    EXPECT_EQ(Caption(list->RightButton), L"Reboot now");
    EXPECT_EQ(Caption(list->MiddleButton), L"Reboot later");
    EXPECT_TRUE(list->MiddleButton->kf::Label::GetVisible());
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, GetServiceKey(kDriver).c_str()));
    EXPECT_FALSE(FileExists(DriverFile().c_str()));
    EXPECT_EQ(Leftovers(), "");
    Screenshot(c.shot);
    ClickAt(form->Handle(), c.rebootNow ? kRightButtonX : kMiddleButtonX, kButtonY);
    EXPECT_TRUE(WaitFor(10, [&] { return !IsWindowVisible(form->Handle()); }));
    EXPECT_EQ(rebootCalls, c.rebootNow ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, UninstallRestartTest, ::testing::ValuesIn(kStayingDrivers),
                         [](const ::testing::TestParamInfo<StayingDriver>& info) { return std::string(info.param.name); });

TEST_F(UninstallWizardTest, ErrorTextsOfRunResults) {
    OpenWizard();
    EXPECT_EQ(RunErrorText(0), L"");
    EXPECT_EQ(RunErrorText(kSetupErrorCannotRun), L"Initialization failed !");
    EXPECT_EQ(RunErrorText(kSetupErrorNoObject), L"Allocated memory fail !");
    EXPECT_EQ(RunErrorText(kSetupErrorCancelled), L"Cancel");
    EXPECT_FALSE(RunErrorText(5).empty());   // the system's text of "access denied"
    // A language chosen in the settings file gives its texts.
    ASSERT_TRUE(LanguageList->SelectByCode("DEU"));
    EXPECT_EQ(RunErrorText(kSetupErrorCancelled), L"Abbrechen");
    LanguageList->SelectByCode("ENG");
}

// The whole program: started from the installed place it hands over to its copy, which closes the
// running Replikon and removes everything through the wizard.
TEST_F(UninstallWizardTest, InstalledUninstallerRelaunchesAndRemovesEverything) {
    std::string sim = BuildPath("ReplikonSim.exe"), uninstaller = BuildPath("Uninstall.exe");
    ASSERT_TRUE(FileExists(sim.c_str())) << sim;
    ASSERT_TRUE(FileExists(uninstaller.c_str())) << uninstaller;
    InstalledState::Create(sim, uninstaller);
    ASSERT_EQ(Leftovers().empty(), false);

    HANDLE replikon = StartProgram(Join(InstallFolder(), "Replikon.exe"));
    ASSERT_NE(replikon, nullptr);
    ASSERT_TRUE(WaitFor(60, [] { return FindWindowW(L"TApplication", L"Replikon") != nullptr; }));

    HANDLE installed = StartProgram(Join(InstallFolder(), "Uninstall.exe"));
    ASSERT_NE(installed, nullptr);
    DWORD installedId = GetProcessId(installed);
    ASSERT_EQ(WaitForSingleObject(installed, 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(installed, &code);
    CloseHandle(installed);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(FileExists(CopyPath().c_str()));

    HWND wizard = nullptr;
    ASSERT_TRUE(WaitFor(30, [&] { return (wizard = FindWizardOf(0)) != nullptr; }));
    DWORD copyId = ProcessOfWindow(wizard);
    EXPECT_NE(copyId, installedId);
    HANDLE copy = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, copyId);
    ASSERT_NE(copy, nullptr);
    Sleep(500);
    Screenshot("uninstall_start");

    ClickAt(wizard, kMiddleButtonX, kButtonY);
    // A click that came before the wizard took input is given once more; the list's page hides Yes.
    if (!WaitFor(20, [&] { return Ended(replikon); })) ClickAt(wizard, kMiddleButtonX, kButtonY);
    EXPECT_TRUE(WaitFor(60, [&] { return Ended(replikon); })) << "Replikon was not closed";
    ASSERT_TRUE(WaitFor(60, [] { return !RegKeyExists(kHkeyLocalMachine, Join(kUninstallBaseKey, kProduct).c_str()); }));
    // The final page without a restart shows only "Done": no framed button in the middle place.
    // The wizard is another process: its window is on the screen once it has been repainted.
    WaitFor(30, [&] { return !BlackPixelOnRow(wizard, 274, 286, kButtonY) && BlackPixelOnRow(wizard, 384, 396, kButtonY); });
    Screenshot("uninstall_final");
    EXPECT_FALSE(BlackPixelOnRow(wizard, 274, 286, kButtonY));
    EXPECT_TRUE(BlackPixelOnRow(wizard, 384, 396, kButtonY));
    ClickAt(wizard, kRightButtonX, kButtonY);
    EXPECT_TRUE(WaitFor(30, [&] { return Ended(copy); })) << "the wizard did not close";
    CloseHandle(copy);
    CloseHandle(replikon);

    EXPECT_EQ(Leftovers(), "");
    EXPECT_FALSE(ServiceExists());
    EXPECT_FALSE(FileExists(DriverFile().c_str()));
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, Join(kKvexSoftwareKey, kDriver).c_str()));
    EXPECT_TRUE(FileExists(CopyPath().c_str()));   // the copy stays
    DeleteFileForce(CopyPath().c_str());
}

TEST_F(UninstallWizardTest, DriverUsedByAnotherProductStays) {
    std::string self = ThisProgram();
    InstalledState::Create(self, self);
    InstalledState::SetDriverUsers({kProduct, "KvexOtherProduct"});
    OpenWizard();
    clUninstallPageList* list = form->PageList;
    ClickAt(form->Handle(), kMiddleButtonX, kButtonY);
    ASSERT_TRUE(WaitFor(60, [&] { return list->CurrentPage == list->FinalPage; }));
    EXPECT_FALSE(list->FinalPage->NeedsReboot);
    EXPECT_TRUE(ServiceExists());
    EXPECT_TRUE(FileExists(DriverFile().c_str()));
    clRegKey* key = OpenRegKeyReadOnly(kHkeyLocalMachine, Join(Join(kKvexSoftwareKey, kDriver), "Used").c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetValueNames(), std::vector<std::string>{"KvexOtherProduct"});
    CloseRegKey(key);
    EXPECT_EQ(Leftovers(), "");
}
