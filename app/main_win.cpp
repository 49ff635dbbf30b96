// Entry of Replikon: one running copy; the main form; the message loop.
#include <windows.h>

#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "platform/hw/install.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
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
    app->Run();
    delete form;
    return 0;
}
