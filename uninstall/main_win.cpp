// Entry of Uninstall: relaunches from its copy when started from the installed place, otherwise
// shows the wizard until its window closes.
#include <windows.h>

#include "uninstall/uninstall_form_win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    kf::Application* app = kf::App();
    app->Initialize();
    app->SetTitle(L"Replikon Uninstall");
    auto* form = new TFormUninstall(app);
    app->MainForm = form;
    if (!form->Create()) {
        delete form;
        return 0;
    }
    app->Run();
    delete form;
    return 0;
}
