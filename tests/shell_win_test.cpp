// The shell around the real main window under Wine and a real display: the setting window opened by
// the Setup button (header buttons disabled meanwhile, a language choice relabels the window and the
// tray menu at once, "Lang" written on close only when changed), the about window from its button,
// and the tray icon (added at start-up, double click shows the window, right click opens the menu,
// the menu's Exit ends the program and removes the icon).
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "app/page_progress_win.h"
#include "controls/msg_dialog_win.h"
#include "common/msg_list.h"
#include "common/report_files.h"
#include "common/settings.h"
#include "app/tray.h"
#include "app/tray_platform.h"
#include "devices/device_map_win.h"
#include "tests/lang_shots_win.h"
#include "tests/support/file_bytes.h"
#include "winsupport/files.h"

namespace {

std::wstring W(const char16_t* t) { return t ? std::wstring(reinterpret_cast<const wchar_t*>(t)) : std::wstring(); }
std::wstring Product(int id) { return W(FormatWithText(GetMessageText(id), u"Replikon")); }

// Records what the notification area is asked and passes it on to the shell.
class RecordingTray : public clTraySystem {
public:
    bool Notify(int request, const TrayNotifyData& data) override {
        requests.push_back(request);
        clTraySystem* shell = DefaultTraySystem();
        bool ok = shell && shell->Notify(request, data);
        answers.push_back(ok);
        return ok;
    }
    int Count(int request) const {
        int n = 0;
        for (int r : requests) n += r == request;
        return n;
    }
    std::vector<int> requests;
    std::vector<bool> answers;
};
RecordingTray g_tray;

// Runs `action` once from a timer as soon as `ready` answers true (polled every 100 ms, at most
// about ten seconds); then `giveUp` runs instead so that a modal loop always ends.
std::function<bool()> g_ready;
std::function<void()> g_action;
std::function<void()> g_giveUp;
int g_polls = 0;
bool g_acted = false;
void CALLBACK PollAction(HWND, UINT, UINT_PTR id, DWORD) {
    if (g_ready && g_ready()) {
        KillTimer(nullptr, id);
        g_acted = true;
        auto action = g_action;
        action();
        return;
    }
    if (++g_polls > 100) {
        KillTimer(nullptr, id);
        if (g_giveUp) g_giveUp();
    }
}
void WhenReady(std::function<bool()> ready, std::function<void()> action, std::function<void()> giveUp) {
    g_ready = std::move(ready);
    g_action = std::move(action);
    g_giveUp = std::move(giveUp);
    g_polls = 0;
    g_acted = false;
    SetTimer(nullptr, 0, 100, PollAction);
}

HWND OpenMenuWindow() {
    HWND h = FindWindowW(L"#32768", nullptr);
    return h && IsWindowVisible(h) ? h : nullptr;
}

// The texts of the open pop-up menu.
std::vector<std::wstring> MenuTexts(HWND menuWindow) {
    std::vector<std::wstring> texts;
    HMENU menu = HMENU(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
    for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
        wchar_t buf[128] = {};
        GetMenuStringW(menu, UINT(i), buf, 128, MF_BYPOSITION);
        if (buf[0]) texts.push_back(buf);
    }
    return texts;
}

// Left click at a client point of a form, by window messages.
void ClickAt(kf::Form* form, int x, int y) {
    HWND h = form->Handle();
    SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}
void ClickOn(kf::Form* form, kf::Control* c) { ClickAt(form, c->GetLeft() + c->GetWidth() / 2, c->GetTop() + c->GetHeight() / 2); }

class ShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SetTraySystem(&g_tray);
        PrepareSettingsFolder();
        DeleteFileForce(GetSettingsFile().c_str());
        kf::App()->Initialize();
        kf::App()->SetTitle(L"Replikon");
        // Started at log-on: the first activation puts the window in the tray.
        clMainPageList::StartInTray = true;
        form = CreateMainForm();
        kf::App()->MainForm = form;
        // The first activation ends the start-up: the window goes to the tray.
        if (form && form->Started()) {
            form->Show();
            kf::App()->ProcessMessages();
        }
    }
    static void TearDownTestSuite() {
        delete form;
        form = nullptr;
        SetTraySystem(nullptr);
    }
    void SetUp() override {
        ASSERT_NE(form, nullptr);
        ASSERT_TRUE(form->Started());
        ASSERT_NE(MainPageList, nullptr);
    }
    clMainPageList* list() { return MainPageList; }
    static HWND TrayWindow() { return HWND(TrayIcon ? TrayIcon->NotifyData.window : 0); }
    static void SendTray(UINT mouse) {
        SendMessageW(TrayWindow(), TrayIcon->NotifyData.callbackMessage, TrayIcon->NotifyData.id, LPARAM(mouse));
    }
    static int ComboIndexOf(const char* code) {
        for (int i = 0; i < SetupForm->ComboLang->Count(); ++i)
            if (std::string(static_cast<clMsgObject*>(SetupForm->ComboLang->ItemObject(i))->Code) == code) return i;
        return -1;
    }
    static void Choose(const char* code) {
        SetupForm->ComboLang->SetItemIndex(ComboIndexOf(code));
        SetupForm->ComboLang->Command(CBN_SELCHANGE);
    }
    // Opens the setting window with the Setup button; `whileOpen` runs inside, then Close is clicked.
    void RunSetup(std::function<void()> whileOpen) {
        list()->ShowMainWindow();
        WhenReady([] { return SetupForm->GetVisible() && SetupForm->IsModal(); },
                  [whileOpen] {
                      whileOpen();
                      ClickOn(SetupForm, SetupForm->CloseButton);
                  },
                  [] { SetupForm->Close(); });
        ClickOn(form, list()->SetupButton);
        EXPECT_TRUE(g_acted) << "the setting window did not open";
        EXPECT_FALSE(SetupForm->GetVisible());
        list()->HideToTray();
    }
    static TFormMain* form;
};
TFormMain* ShellTest::form = nullptr;

TEST_F(ShellTest, TrayIconIsAddedAtStartUpWithTheWindowIconAndTitle) {
    ASSERT_NE(TrayIcon, nullptr);
    // A shell that is not ready yet refuses the icon; the poll timer offers it again.
    for (int i = 0; i < 100 && !TrayIcon->Added; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(50);
    }
    EXPECT_TRUE(TrayIcon->Added);
    ASSERT_GE(g_tray.Count(kTrayAdd), 1);
    ASSERT_FALSE(g_tray.answers.empty());
    EXPECT_TRUE(g_tray.answers.back()) << "the shell refused the icon";
    EXPECT_EQ(TrayIcon->NotifyData.callbackMessage, 1025u);
    // The device map's message window carries the icon's messages when the map has one of its own
    // kind; otherwise the tray has its own window.
    TclWinMessage* mapWindow = GetWinMessageWindow(list()->DeviceMap);
    TclWinMessage* expected = mapWindow && mapWindow->GetWindow() ? mapWindow : list()->TrayWindow;
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(TrayWindow(), expected->GetWindow());
    EXPECT_TRUE(IsWindow(TrayWindow()));
    EXPECT_EQ(list()->TrayWindow == nullptr, expected == mapWindow);
    EXPECT_EQ(std::string(TrayIcon->NotifyData.tip), "Replikon");
    EXPECT_EQ(TrayIcon->NotifyData.icon, reinterpret_cast<uintptr_t>(form->GetIcon()));
    EXPECT_EQ(TrayIcon->NotifyData.flags, unsigned(kTrayFlagMessage | kTrayFlagIcon | kTrayFlagTip));
    // After start-up the window sits in the tray.
    EXPECT_FALSE(form->GetVisible());

    // The tray follows the window icon; the same icon again tells the system nothing.
    const int modifies = g_tray.Count(kTrayModify);
    list()->SetIconIndex(1);
    EXPECT_EQ(TrayIcon->NotifyData.icon, reinterpret_cast<uintptr_t>(form->ImageListIcon->GetIcon(1)));
    EXPECT_EQ(g_tray.Count(kTrayModify), modifies + 1);
    list()->SetIconIndex(1);
    EXPECT_EQ(g_tray.Count(kTrayModify), modifies + 1);
    list()->SetIconIndex(0);
}

TEST_F(ShellTest, TrayDoubleClickShowsTheWindowASingleClickDoesNot) {
    list()->HideToTray();
    ASSERT_FALSE(form->GetVisible());
    SendTray(WM_LBUTTONDOWN);
    SendTray(WM_LBUTTONUP);
    kf::App()->ProcessMessages();
    EXPECT_FALSE(form->GetVisible());
    SendTray(WM_LBUTTONDBLCLK);
    EXPECT_TRUE(form->GetVisible());
    SendTray(WM_LBUTTONUP);
    EXPECT_TRUE(form->GetVisible());
    list()->HideToTray();
    EXPECT_FALSE(form->GetVisible());
    // Messages of the device map's window reach the tray before the page list.
    intptr_t result = 0;
    list()->DispatchMapMessage(TrayIcon->NotifyData.callbackMessage, 0, WM_LBUTTONDBLCLK, &result);
    EXPECT_TRUE(form->GetVisible());
    list()->HideToTray();
    EXPECT_FALSE(form->GetVisible());
}

TEST_F(ShellTest, TrayRightClickOpensTheMenuWithItsTexts) {
    std::vector<std::wstring> texts;
    WhenReady([] { return OpenMenuWindow() != nullptr; },
              [&] {
                  texts = MenuTexts(OpenMenuWindow());
                  EndMenu();
              },
              [] { EndMenu(); });
    SendTray(WM_RBUTTONDOWN);
    SendTray(WM_RBUTTONUP);
    EXPECT_TRUE(g_acted) << "no menu opened";
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"Show Replikon", L"Setup", L"Help", L"About Replikon",
                                                L"Open the last report", L"Exit Replikon"}));
    EXPECT_EQ(form->PopupMenuMain->LastChosen(), nullptr);
    EXPECT_FALSE(kf::App()->Terminated());
}

std::vector<std::string> g_opened;
void RecordOpen(const std::string& path) { g_opened.push_back(path); }

// Whether the item of that text in the open menu is grayed; -1 when it is not there.
int MenuItemGrayed(HWND menuWindow, const std::wstring& text) {
    HMENU menu = HMENU(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
    for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
        wchar_t buf[128] = {};
        GetMenuStringW(menu, UINT(i), buf, 128, MF_BYPOSITION);
        if (text == buf) return (GetMenuState(menu, UINT(i), MF_BYPOSITION) & MF_GRAYED) ? 1 : 0;
    }
    return -1;
}

// "Open the last report": grayed without a report, and with one it opens that file with the
// shell's program.
TEST_F(ShellTest, TrayMenuOpensTheLastReport) {
    SetShellOpenFunction(&RecordOpen);
    g_opened.clear();
    WriteIniString(GetSettingsFile().c_str(), "Report", "Last", "");
    auto menuState = [&]() {
        int grayed = -2;
        WhenReady([] { return OpenMenuWindow() != nullptr; },
                  [&] {
                      grayed = MenuItemGrayed(OpenMenuWindow(), L"Open the last report");
                      EndMenu();
                  },
                  [] { EndMenu(); });
        SendTray(WM_RBUTTONDOWN);
        SendTray(WM_RBUTTONUP);
        return grayed;
    };
    EXPECT_EQ(menuState(), 1) << "no report yet";
    form->muLastReport->OnClick(nullptr);
    EXPECT_TRUE(g_opened.empty());

    const std::string path = SaveReportFile("Replikon-20270104-050709.txt", "report");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path, GetReportsFolder() + "\\Replikon-20270104-050709.txt");
    EXPECT_EQ(ReadFileText(path), "report");
    EXPECT_EQ(menuState(), 0) << "a report is there";
    form->muLastReport->OnClick(nullptr);
    EXPECT_EQ(g_opened, std::vector<std::string>{path});

    // A name in the settings file that is not a report's is never opened.
    for (const char* name : {"..\\Replikon.ini", "Replikon-2027010-050709.txt", "C:\\x.txt"}) {
        WriteIniString(GetSettingsFile().c_str(), "Report", "Last", name);
        EXPECT_EQ(GetLastReportPath(), "") << name;
    }
    EXPECT_EQ(menuState(), 1) << "the settings file names no report";
    g_opened.clear();
    form->muLastReport->OnClick(nullptr);
    EXPECT_TRUE(g_opened.empty());
    EXPECT_FALSE(OpenReportFile(GetSettingsFile()));
    SetShellOpenFunction(nullptr);
    DeleteFileForce(path.c_str());
    RemoveFolderForce(GetReportsFolder().c_str());
}

TEST_F(ShellTest, AboutButtonShowsTheAboutWindowCentredOverTheMainWindow) {
    ASSERT_NE(AboutForm, nullptr);
    EXPECT_FALSE(AboutForm->ImageLogo->GetVisible());
    EXPECT_EQ(AboutForm->GetClientHeight(), 247);
    list()->ShowMainWindow();
    bool shown = false;
    int dx = 99, dy = 99;
    WhenReady([] { return AboutForm->GetVisible() && AboutForm->IsModal(); },
              [&] {
                  shown = true;
                  dx = (AboutForm->GetLeft() + AboutForm->GetWidth() / 2) - (form->GetLeft() + form->GetWidth() / 2);
                  dy = (AboutForm->GetTop() + AboutForm->GetHeight() / 2) - (form->GetTop() + form->GetHeight() / 2);
                  // A click on the picture closes it.
                  ClickAt(AboutForm, 300, 20);
              },
              [] { AboutForm->Close(); });
    ClickOn(form, list()->AboutButton);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(AboutForm->GetVisible());
    EXPECT_LE(std::abs(dx), 1);
    EXPECT_LE(std::abs(dy), 1);
    EXPECT_EQ(AboutForm->LblAbout->GetCaption(), W(GetMessageText(kMsgAboutWarning)));
    list()->HideToTray();
}

TEST_F(ShellTest, SetupDisablesSetupAndMinimizeAndALanguageChoiceRelabelsAtOnce) {
    ASSERT_NE(SetupForm, nullptr);
    ASSERT_STREQ(GetLanguageCode(), "ENG");
    const std::string file = GetSettingsFile();
    const bool shots = !TestPath("KVEX_ARTIFACTS").empty();

    struct Seen {
        bool setupEnabled = true, minimizeEnabled = true, menuSetupEnabled = true;
        std::wstring help, setup, minimized, about, show, exit, muSetup, muHelp, muAbout;
        std::string storedWhileOpen = "?";
        bool changed = false;
    } seen;
    RunSetup([&] {
        seen.setupEnabled = list()->SetupButton->GetEnabled();
        seen.minimizeEnabled = list()->MinimizeButton->GetEnabled();
        seen.menuSetupEnabled = form->muSetup->Enabled;
        // A second Setup while the window is open does not nest.
        list()->SetupCommand(nullptr);
        if (shots) {
            EXPECT_TRUE(WaitPainted(SetupForm->Handle()));
            EXPECT_FALSE(CaptureWindow(SetupForm->Handle(), "shell_setting_ENG").empty());
        }
        Choose("JPN");
        seen.help = list()->HelpButton->GetHint();
        seen.setup = list()->SetupButton->GetHint();
        seen.minimized = list()->MinimizeButton->GetHint();
        seen.about = list()->AboutButton->GetHint();
        seen.show = form->muShow->Caption;
        seen.exit = form->muExit->Caption;
        seen.muSetup = form->muSetup->Caption;
        seen.muHelp = form->muHelp->Caption;
        seen.muAbout = form->muAbout->Caption;
        seen.storedWhileOpen = ReadLanguageSetting();
        seen.changed = SetupForm->LanguageChanged;
        if (shots) {
            EXPECT_TRUE(WaitPainted(SetupForm->Handle()));
            EXPECT_FALSE(CaptureWindow(SetupForm->Handle(), "shell_setting_JPN").empty());
        }
    });
    EXPECT_FALSE(seen.setupEnabled);
    EXPECT_FALSE(seen.minimizeEnabled);
    EXPECT_FALSE(seen.menuSetupEnabled);
    EXPECT_TRUE(list()->SetupButton->GetEnabled());
    EXPECT_TRUE(list()->MinimizeButton->GetEnabled());
    EXPECT_TRUE(form->muSetup->Enabled);

    ASSERT_STREQ(GetLanguageCode(), "JPN");
    EXPECT_TRUE(seen.changed);
    EXPECT_EQ(seen.help, W(GetMessageText(kMsgHelp)));
    EXPECT_EQ(seen.setup, W(GetMessageText(kMsgSetup)));
    EXPECT_EQ(seen.minimized, W(GetMessageText(kMsgMinimized)));
    EXPECT_EQ(seen.about, Product(kMsgAbout));
    EXPECT_EQ(seen.show, Product(kMsgShow));
    EXPECT_EQ(seen.exit, Product(kMsgExit));
    EXPECT_NE(seen.exit, L"Exit Replikon");
    EXPECT_EQ(seen.muSetup, seen.setup);
    EXPECT_EQ(seen.muHelp, seen.help);
    EXPECT_EQ(seen.muAbout, seen.about);
    EXPECT_EQ(form->GetFont().charset, GetLanguageCharset());
    // Written when the window closed, not before.
    EXPECT_EQ(seen.storedWhileOpen, "");
    EXPECT_EQ(ReadLanguageSetting(), "JPN");

    // The tray menu shows the new texts.
    std::vector<std::wstring> texts;
    WhenReady([] { return OpenMenuWindow() != nullptr; },
              [&] {
                  texts = MenuTexts(OpenMenuWindow());
                  EndMenu();
              },
              [] { EndMenu(); });
    SendTray(WM_RBUTTONDOWN);
    SendTray(WM_RBUTTONUP);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], Product(kMsgShow));
    EXPECT_EQ(texts[4], W(GetMessageText(kMsgReportOpenLast)));
    EXPECT_EQ(texts[5], Product(kMsgExit));

    // Opened and closed without a change, and with the current language chosen again: the file stays.
    const std::string before = ReadFileText(file);
    WIN32_FILE_ATTRIBUTE_DATA a1{}, a2{};
    GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &a1);
    Sleep(20);
    RunSetup([] {});
    bool changedAgain = false;
    RunSetup([&] {
        Choose("JPN");
        changedAgain = SetupForm->LanguageChanged;
    });
    EXPECT_TRUE(changedAgain);
    GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &a2);
    EXPECT_EQ(ReadFileText(file), before);
    EXPECT_EQ(CompareFileTime(&a1.ftLastWriteTime, &a2.ftLastWriteTime), 0);

    // Back to English.
    RunSetup([] { Choose("ENG"); });
    EXPECT_EQ(ReadLanguageSetting(), "ENG");
    EXPECT_EQ(list()->HelpButton->GetHint(), L"Help");
    EXPECT_EQ(form->muExit->Caption, L"Exit Replikon");
}

// Answers the Cancel question No as soon as it is open (it runs its own modal loop).
int g_questionsNo = 0;
void CALLBACK AnswerNo(HWND, UINT, UINT_PTR id, DWORD) {
    TFormMsgDialog* d = GetMessageDialog();
    if (!d || !d->GetVisible() || !d->IsModal()) return;
    KillTimer(nullptr, id);
    ++g_questionsNo;
    d->CloseWithNo();
}

TEST_F(ShellTest, TrayMenuDuringACloneLeavesTheCloneRunningAndExitAsksFirst) {
    // While a clone runs, the menu is tracked on a thread of its own: the right click returns at
    // once and this thread (the clone's) keeps pumping. Exit then asks the Cancel question; No
    // leaves the clone running, the window shown.
    ASSERT_NE(list()->PageProcess, nullptr);
    list()->SetCloneRunning(true);
    list()->HideToTray();
    SendTray(WM_RBUTTONDOWN);
    SendTray(WM_RBUTTONUP);
    EXPECT_TRUE(form->PopupMenuMain->DetachedOpen()) << "the click came back with the menu open";
    int pumped = 0;
    bool posted = false;
    g_questionsNo = 0;
    const UINT_PTR answer = SetTimer(nullptr, 0, 50, AnswerNo);
    const DWORD deadline = GetTickCount() + 20000;
    while (form->PopupMenuMain->LastChosen() == nullptr && GetTickCount() < deadline) {
        // The clone's message processing.
        kf::App()->ProcessMessages();
        ++pumped;
        if (HWND m = OpenMenuWindow(); m && !posted && pumped > 20) {
            // Up from no selection takes the last item, Exit.
            PostMessageW(m, WM_KEYDOWN, VK_UP, 0);
            PostMessageW(m, WM_KEYDOWN, VK_RETURN, 0);
            posted = true;
        }
        Sleep(1);
    }
    ASSERT_TRUE(posted) << "the menu opened";
    EXPECT_EQ(form->PopupMenuMain->LastChosen(), form->muExit);
    EXPECT_EQ(g_questionsNo, 1) << "Exit asked the Cancel question";
    if (g_questionsNo == 0) KillTimer(nullptr, answer);
    EXPECT_GT(pumped, 20) << "the clone's thread ran while the menu was open";
    EXPECT_FALSE(list()->IsExitPending()) << "No keeps the program";
    EXPECT_FALSE(list()->PageProcess->Cancelled && list()->PageProcess->RootStep) << "nothing cancelled";
    EXPECT_FALSE(kf::App()->Terminated());
    EXPECT_TRUE(form->GetVisible()) << "the clone is in view";
    list()->SetCloneRunning(false);
    list()->HideToTray();
}

TEST_F(ShellTest, ExitFromTheTrayMenuEndsTheProgramAndRemovesTheIcon) {
    // Runs last: it ends the application.
    ASSERT_TRUE(TrayIcon && TrayIcon->Added);
    std::wstring chosen;
    WhenReady([] { return OpenMenuWindow() != nullptr; },
              [&] {
                  // Up from no selection takes the last item, Exit.
                  HWND m = OpenMenuWindow();
                  PostMessageW(m, WM_KEYDOWN, VK_UP, 0);
                  PostMessageW(m, WM_KEYDOWN, VK_RETURN, 0);
              },
              [] { EndMenu(); });
    SendTray(WM_RBUTTONDOWN);
    SendTray(WM_RBUTTONUP);
    ASSERT_TRUE(g_acted);
    ASSERT_EQ(form->PopupMenuMain->LastChosen(), form->muExit);
    EXPECT_TRUE(kf::App()->Terminated());
    EXPECT_FALSE(form->GetVisible());
    // The icon left the notification area at once.
    EXPECT_EQ(g_tray.Count(kTrayDelete), 1);
    EXPECT_EQ(g_tray.requests.back(), kTrayDelete);
    ASSERT_NE(TrayIcon, nullptr);
    EXPECT_FALSE(TrayIcon->Added);
    // Freeing the main form frees the page list with its tray icons and message window.
    delete form;
    form = nullptr;
    EXPECT_EQ(MainPageList, nullptr);
    EXPECT_EQ(TrayIconList, nullptr);
    EXPECT_EQ(TrayIcon, nullptr);
    EXPECT_EQ(g_tray.Count(kTrayDelete), 1);
}

}  // namespace
