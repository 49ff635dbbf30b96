// Entry of Replikon: one running copy; the main form; the message loop. An exception that leaves
// them is shown in the system's error box and ends the program with a non-zero code.
#include <windows.h>

#include "common/exception_box_win.h"
#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "common/test_faults.h"
#include "platform/hw/install.h"

namespace {

int RunReplikon() {
    HWND running = FindWindowW(L"TApplication", L"Replikon");
    if (running) {
        if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
        SetForegroundWindow(running);
        return 0;
    }
    InstallHardware();
    kf::Application* app = kf::App();
    app->Initialize();
    app->SetTitle(L"Replikon");
    TFormMain* form = CreateMainForm();
    app->MainForm = form;
    ArmTestFaults();
    app->Run();
    delete form;
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return RunWithExceptionBox(L"Replikon", RunReplikon); }
