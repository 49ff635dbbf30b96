// Entry of Uninstall: relaunches from its copy when started from the installed place, otherwise
// shows the wizard until its window closes. An exception that leaves them is shown in the system's
// error box and ends the program with a non-zero code.
#include <windows.h>

#include "common/exception_box_win.h"
#include "common/test_faults.h"
#include "uninstall/uninstall_form_win.h"

namespace {

int RunUninstall() {
    kf::Application* app = kf::App();
    app->Initialize();
    app->SetTitle(L"Replikon Uninstall");
    auto* form = new TFormUninstall(app);
    app->MainForm = form;
    if (!form->Create()) {
        delete form;
        return 0;
    }
    ArmTestFaults();
    app->Run();
    delete form;
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    return RunWithExceptionBox(L"Replikon Uninstall", RunUninstall, kUnMsgProgramFault);
}
