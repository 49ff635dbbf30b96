// Entry of Replikon: one running copy; the main form; the message loop. An exception that leaves
// them is shown in the system's error box and ends the program with a non-zero code.
#include <windows.h>
#include <shellapi.h>

#include "common/exception_box_win.h"
#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "common/settings.h"
#include "common/test_faults.h"
#include "platform/hw/install.h"
#include "winsupport/text.h"

namespace {

bool StartedAtLogon() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return false;
    bool found = false;
    for (int i = 1; i < argc; ++i) {
        char* arg = WideToAnsi(argv[i]);
        if (arg && lstrcmpiA(arg, kLogonStartSwitch) == 0) found = true;
        FreeBlock(arg);
    }
    LocalFree(argv);
    return found;
}

int RunReplikon() {
    const bool atLogon = StartedAtLogon();
    HWND running = FindWindowW(L"TApplication", L"Replikon");
    if (running) {
        // The log-on start leaves a copy that already runs as it is.
        if (atLogon) return 0;
        if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
        SetForegroundWindow(running);
        return 0;
    }
    InstallHardware();
    kf::Application* app = kf::App();
    app->Initialize();
    app->SetTitle(L"Replikon");
    // A start by the user shows the window; the start at log-on stays in the notification area.
    clMainPageList::StartInTray = atLogon;
    TFormMain* form = CreateMainForm();
    app->MainForm = form;
    ArmTestFaults();
    app->Run();
    delete form;
    return 0;
}

// "/autorun on|off|query" (given by the setup): the autorun setting, then the end; nothing else
// of the program runs, so that it works while another copy is running.
bool RunCommandLine(int& exitCode) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return false;
    bool handled = argc == 3 && lstrcmpiW(argv[1], L"/autorun") == 0;
    if (handled) {
        char* value = WideToAnsi(argv[2]);
        exitCode = RunAutorunCommand(value);
        FreeBlock(value);
    }
    LocalFree(argv);
    return handled;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    int exitCode = 0;
    if (RunCommandLine(exitCode)) return exitCode;
    return RunWithExceptionBox(L"Replikon", RunReplikon);
}
