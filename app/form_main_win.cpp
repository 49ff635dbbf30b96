/*
 * Builds the main form's popup menu and icon list, then hands the form to a page list whose Init
 * creates the rest of the window and binds the menu handlers. Destroying the form also deletes
 * that list. A failed Init asks the application to terminate, but the form object still exists, so
 * Started tells the two outcomes apart.
 */
#include "app/form_main_win.h"

#include "app/confirm_dialog_win.h"
#include "app/engine_pump_win.h"
#include "app/main_page_list_win.h"
#include "winsupport/bitmap_numbers.h"

TFormMain::TFormMain(kf::Component* owner) : kf::Form(owner, L"TFormMain", kf::bsSingleBorder) {
    SetCaption(L"Replikon");
    kf::Font f;
    f.name = L"MS Sans Serif";
    f.height = -12;
    SetFont(f);

    PopupMenuMain = new kf::PopupMenu(this);
    muShow = PopupMenuMain->Add(L"Show");
    muShow->Default = true;
    PopupMenuMain->AddSeparator();
    muSetup = PopupMenuMain->Add(L"Setup");
    muHelp = PopupMenuMain->Add(L"Help");
    muAbout = PopupMenuMain->Add(L"About");
    muLastReport = PopupMenuMain->Add(L"Open the last report");
    PopupMenuMain->AddSeparator();
    muExit = PopupMenuMain->Add(L"Exit");

    ImageListIcon = new kf::ImageList(this);
    ImageListIcon->AddIconResource(IDI_NO_DISK);
    ImageListIcon->AddIconResource(IDI_DISK_TO_DISK);
    ImageListIcon->AddIconResource(IDI_CLONE_RUNNING);
    SetIcon(ImageListIcon->GetIcon(0));

    SetClientSize(main_window::kClientWidth, main_window::kClientHeight);
    CentreOnScreen();
    OnDestroy = [this](kf::Component* s) { FormDestroy(s); };
    OnFocusChange = [this](kf::Component*) { TraceFocus(this); };

    // Init assigns handlers to the menu items and reads the form's icon, so both must exist by
    // now.
    MainPageList = new clMainPageList(this);
    started_ = MainPageList->Init();
    if (!started_) kf::App()->Terminate();
}

TFormMain::~TFormMain() {
    // FormDestroy runs from the base destructor's OnDestroy as well; it is idempotent.
    FormDestroy(this);
    OnDestroy = nullptr;
}

void TFormMain::FormDestroy(kf::Component*) {
    // The global is cleared before the delete, so a second call finds null and does nothing. The
    // Form check spares a list made for another form.
    if (MainPageList && MainPageList->Form == this) {
        clMainPageList* list = MainPageList;
        MainPageList = nullptr;
        delete list;
    }
}

TFormMain* CreateMainForm() {
    InstallEnginePump();
    return new TFormMain(kf::App());
}
