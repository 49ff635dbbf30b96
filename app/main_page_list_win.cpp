#include "app/main_page_list_win.h"

#include <string>

#include "common/report_files.h"
#include "common/msg_text_win.h"
#include "product_version.h"
#include "app/page_main_win.h"
#include "app/page_progress_win.h"
#include "common/settings.h"
#include "app/tray.h"
#include "devices/device_map_win.h"
#include "controls/msg_dialog_win.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/os.h"
#include "winsupport/text.h"

clMainPageList* MainPageList = nullptr;
TFormLoading* LoadingForm = nullptr;
TclSetupForm* SetupForm = nullptr;

using namespace main_window;

namespace {

// A null text shows nothing, so a message missing from the language list leaves the failure to the
// return value.
void ShowStartupError(const char16_t* text) {
    if (text) ShowError(text);
}

// One bitmap serves the normal, hot and disabled state. The button has no position yet;
// PlaceHeaderButtons gives it one.
TclHotImageButton* MakeHeaderButton(kf::Form* form, int bitmap) {
    auto* b = new TclHotImageButton(form);
    b->ImageId = bitmap;
    b->HotImageId = bitmap;
    b->DisabledImageId = bitmap;
    b->SetParent(form);
    b->SetAnchors(kf::akTop | kf::akRight);
    return b;
}

kf::Shape* MakeRect(kf::Form* form, int l, int t, int w, int h, kf::Color color, kf::Anchors anchors) {
    auto* s = new kf::Shape(form);
    s->SetPenColor(color);
    s->SetBrushColor(color);
    s->SetBounds(l, t, w, h);
    s->SetParent(form);
    s->SetAnchors(anchors);
    return s;
}

}  // namespace

// Only stores the form and prepares the settings folder; the steps that can fail are in Init,
// which can return false.
clMainPageList::clMainPageList(TFormMain* form) : Form(form) { PrepareSettingsFolder(); }

clMainPageList::~clMainPageList() {
    // Work area, tray icons, poll timer, dock list and device map go in this order.
    kf::App()->OnRestore = nullptr;
    FreeWorkArea();
    // The setup form belongs to the application and outlives this list. Its callback captures this
    // list, so it must go before the list does.
    if (SetupForm) SetupForm->ApplyLanguageAll = nullptr;
    FreeTrayIcons();
    delete TrayWindow;
    TrayWindow = nullptr;
    // The panel's controls belong to the form; the panel object is the list's.
    delete ProcessPanel;
    ProcessPanel = nullptr;
    // Stopped before it is deleted, and before the device objects that its tick dispatches are
    // freed.
    if (PollTimer) {
        PollTimer->SetEnabled(false);
        delete PollTimer;
        PollTimer = nullptr;
    }
    FreeDeviceObjects();
    // FormDestroy has already cleared the global before its delete; this covers a list deleted in
    // another way.
    if (MainPageList == this) MainPageList = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Init

bool clMainPageList::Init() {
    if (!InitFrame()) return false;
    InitLoading();
    if (!InitLanguageList()) {
        ShowError(L"Allocated memory fail !");
        return false;
    }
    InitLanguageSetting();
    bool ok = InitMessageDialog();
    if (ok) {
        SetLoadingProgress(10);
        // Returns directly because the check has shown its own message; going on to the common
        // failure branch would add the out-of-memory text.
        if (!InitOsCheck()) return false;
        ok = InitWindowAndPages();
    }
    if (ok) {
        InitAboutHeight();
        ok = InitDeviceObjects();
    }
    if (ok) ok = InitStartMap();
    if (!ok) {
        ShowStartupError(GetMessageText(kMsgNoMemory));
        return false;
    }
    // From here on no step reports failure. Events are bound before the timer starts, and commands
    // come last, when the objects they use exist.
    InitDeviceEvents();
    InitTrayIcon();
    InitLanguageAll();
    InitPollTimer();
    InitMessageHook();
    InitActivation();
    InitCommands();
    return true;
}

bool clMainPageList::InitFrame() {
    RemoveCaption(Form);
    return AddSizeGrip(Form, IDB_SIZE_GRIP);
}

void clMainPageList::InitLoading() {
    ShowLoading();
    Form->SetDoubleBuffered(true);
}

bool clMainPageList::InitLanguageList() { return BuildLanguageList(); }

void clMainPageList::InitLanguageSetting() {
    std::string code = ReadLanguageSetting();
    // Without a stored code the list keeps the language it already has.
    if (!code.empty() && LanguageList) LanguageList->SelectByCode(code.c_str());
}

bool clMainPageList::InitMessageDialog() { return CreateMainMessageDialog(); }

bool clMainPageList::InitOsCheck() {
    DetectOs();
    int os = GetOsType();
    int arch = GetOsArchitecture();
    // Windows 2000 passes with any architecture; the other listed systems need x86 or x64 as well.
    // A Windows 7 whose architecture is neither of these is refused, as is a system outside the
    // list.
    bool supported = os == osWin2000 ||
                     ((os == osWinXp || os == osWinServer2003 || os == osWinVista || os == osWinServer2008 ||
                       os == osWin7) &&
                      (arch == archX86 || arch == archX64));
    if (supported) return true;
    const char16_t* format = GetMessageText(kMsgOsNotSupported);
    if (format) {
        const wchar_t* name = GetOsName();
        std::u16string os16;
        // Copied unit by unit, since wchar_t and char16_t are different types although both hold
        // 16 bits on Windows.
        for (const wchar_t* p = name; p && *p; ++p) os16.push_back(char16_t(*p));
        ShowError(FormatWithTexts(format, u"Replikon", os16.c_str()));
    }
    return false;
}

// The window comes before the pages and the language after both: ApplyLanguage uses the header
// buttons without a null check, so they must exist by then.
bool clMainPageList::InitWindowAndPages() {
    SetLoadingProgress(20);
    if (!BuildWindow()) return false;
    SetLoadingProgress(30);
    if (!CreatePages()) return false;
    SetLoadingProgress(40);
    ApplyLanguage();
    SetLoadingProgress(50);
    return true;
}

void clMainPageList::InitAboutHeight() {
    if (AboutForm) AboutForm->FitAboutHeight();
}

bool clMainPageList::InitDeviceObjects() {
    // The device map and the dock list join here; the poll timer is created disabled.
    if (!CreateDeviceMap()) return false;
    // Made without an owner, so the destructor has to delete it.
    PollTimer = new kf::Timer(nullptr);
    PollTimer->SetEnabled(false);
    PollTimer->SetInterval(100);
    SetLoadingProgress(60);
    return true;
}

bool clMainPageList::InitStartMap() {
    // StartMap of the device map: device tree, message window, first enumeration.
    if (!StartDeviceMap()) return false;
    SetLoadingProgress(70);
    return true;
}

void clMainPageList::InitDeviceEvents() {
    // OnDeviceArrived / OnDeviceRemoved bound to the map, then its Dispatch.
    BindDeviceEvents();
    DispatchDevices();
}

void clMainPageList::InitTrayIcon() {
    // CreateMainTrayIcon; its result is not checked: without a window or icon the program runs on.
    // The icon's messages go to the device map's message window (DispatchMapMessage offers them to
    // the tray); without one the tray keeps a message window of its own.
    TclWinMessage* window = GetWinMessageWindow(DeviceMap);
    if (!window || !window->GetWindow()) {
        // Made when the map offers no usable window, and kept for the life of the page list; the
        // destructor deletes it, also when Open fails here.
        if (!TrayWindow) {
            TrayWindow = new TclWinMessage;
            if (!TrayWindow->Open()) return;
            TrayWindow->StopTimer();
            TrayWindow->OnMessage = [this](TclWinMessage* sender, TclMessageRecord& m) {
                HandleTrayWindowMessage(sender, m);
            };
        }
        window = TrayWindow;
    }
    // The number comes from the same window that receives the icon's messages, whichever of the
    // two was chosen.
    const uint32_t number = uint32_t(window->AllocateMessageNumber());
    CreateMainTrayIcon(
        number, reinterpret_cast<uintptr_t>(window->GetWindow()), reinterpret_cast<uintptr_t>(Form->GetIcon()),
        "Replikon", [this](clTrayIcon*) { OnTrayMenu(nullptr); }, [this](clTrayIcon*) { OnShowClick(nullptr); });
}

void clMainPageList::DispatchMapMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
    // The tray icon sees every message of the map's window before the page list.
    HandleTrayMessage(message, wParam, uintptr_t(lParam));
    clCustomMainPageList::DispatchMapMessage(message, wParam, lParam, result);
}

// Messages of the tray's own window go to the tray code alone and are not passed on to the page
// list.
void clMainPageList::HandleTrayWindowMessage(TclWinMessage*, TclMessageRecord& m) {
    HandleTrayMessage(m.Message, m.WParam, uintptr_t(m.LParam));
}

// The leading :: is needed: inside the class the plain name finds this method, which takes no
// argument, instead of the global function.
void clMainPageList::UpdateTrayIconImage() { ::UpdateTrayIconImage(reinterpret_cast<uintptr_t>(Form->GetIcon())); }

void clMainPageList::InitLanguageAll() { ApplyLanguageAll(); }

// The handler is set before the timer is enabled, and the device events are bound by then, so the
// first tick finds both in place.
void clMainPageList::InitPollTimer() {
    PollTimer->OnTimer = [this](kf::Component* s) { PollTick(s); };
    PollTimer->SetEnabled(true);
    SetLoadingProgress(80);
}

void clMainPageList::InitMessageHook() {
    // DispatchMessage bound to the device map's OnMessage event.
    BindMessageHook();
}

void clMainPageList::InitActivation() {
    // Bound this late because the loading steps process messages: an earlier activation would run
    // OnFirstActivate on a window that is still being built.
    Form->OnActivate = [this](kf::Component* s) { OnFirstActivate(s); };
    // Brought back from outside (a second start): shown as by the Show command.
    kf::App()->OnRestore = [this](kf::Component*) { ShowMainWindow(); };
    SetLoadingProgress(90);
}

void clMainPageList::InitCommands() {
    if (SetupButton) SetupButton->SetOnClick([this](kf::Component* s) { SetupCommand(s); });
    Form->muShow->OnClick = [this](kf::Component* s) { OnShowClick(s); };
    Form->muSetup->OnClick = [this](kf::Component* s) { SetupCommand(s); };
    Form->muHelp->OnClick = [this](kf::Component* s) { HelpCommand(s); };
    Form->muAbout->OnClick = [this](kf::Component* s) { AboutCommand(s); };
    Form->muLastReport->OnClick = [](kf::Component*) { OpenReportFile(GetLastReportPath()); };
    Form->muExit->OnClick = [this](kf::Component* s) { OnExitClick(s); };
    // Alt+F4 and the close box: during a clone the Cancel question comes first.
    Form->OnCloseQuery = [this](kf::Component*, bool& canClose) {
        if (!cloneRunning_ || exiting_) return;
        canClose = false;
        AskExitDuringClone();
    };
}

// ---------------------------------------------------------------------------------------------
// Window

bool clMainPageList::BuildWindow() {
    kf::Form* f = Form;
    f->SetClientSize(kClientWidth, kClientHeight);
    f->SetColor(kBackground);
    int cw = f->GetClientWidth();
    int ch = f->GetClientHeight();

    TitleBar = MakeRect(f, 0, 0, cw, 28, 0x000000, kf::akLeft | kf::akTop | kf::akRight);
    TitleImage = new TclResImage(f);
    TitleImage->SetImageId(IDB_TITLE);
    TitleImage->SetParent(f);
    TitleImage->SetLeft(0);
    TitleImage->SetTop(0);
    VersionLabel = new TclUniLabel(f);
    VersionLabel->SetParent(f);
    VersionLabel->FontRef().color = kf::clWhite;
    VersionLabel->FontChanged();
    VersionLabel->SetCaption(L"Ver " + WidenLatin1(FormatVersionText(KVEX_VERSION_NUMBER)));
    VersionLabel->SetLeft(165);
    VersionLabel->SetTop(8);
    TitleMove = AddMoveArea(f, cw, 28);

    BannerBand = MakeRect(f, 0, 28, cw, 139, kBannerBand, kf::akLeft | kf::akTop | kf::akRight);
    BannerImage = new TclResImage(f);
    BannerImage->SetImageId(IDB_BANNER);
    BannerImage->SetParent(f);
    BannerImage->SetLeft(0);
    BannerImage->SetTop(28);
    // The slogan under the word mark, in the current language.
    BannerSlogan = new TclUniLabel(f);
    BannerSlogan->SetParent(f);
    BannerSlogan->FontRef().color = kf::Rgb(190, 240, 210);
    BannerSlogan->FontRef().height = -13;
    BannerSlogan->FontChanged();
    BannerSlogan->SetLeft(132);
    BannerSlogan->SetTop(28 + 90);
    LeftPanel = MakeRect(f, 0, 167, 173, ch - 167, kLeftPanel, kf::akLeft | kf::akTop | kf::akBottom);
    Separator = MakeRect(f, 189, ch - 64, cw - 205, 1, kSeparator, kf::akLeft | kf::akRight | kf::akBottom);

    if (!BuildBasePart()) return false;
    if (!BuildDialogs()) return false;
    if (!BuildWorkArea()) return false;
    if (!BuildProcessPanel()) return false;
    PlaceHeaderButtons();
    RaiseMinWidth(f, kMinWidth);
    RaiseMinHeight(f, kMinHeight);
    return TitleImage->GetWidth() > 0 && BannerImage->GetWidth() > 0;
}

bool clMainPageList::BuildBasePart() {
    if (!BuildAboutAndSetup()) return false;
    SetupButton = MakeHeaderButton(Form, IDB_SETUP_BUTTON);
    AboutButton = MakeHeaderButton(Form, IDB_ABOUT_BUTTON);
    HelpButton = MakeHeaderButton(Form, IDB_HELP_BUTTON);
    MinimizeButton = MakeHeaderButton(Form, IDB_MINIMIZE_BAR);
    AboutButton->SetOnClick([this](kf::Component* s) { AboutCommand(s); });
    HelpButton->SetOnClick([this](kf::Component* s) { HelpCommand(s); });
    MinimizeButton->SetOnClick([this](kf::Component* s) { MinimizeCommand(s); });
    return SetupButton->GetWidth() > 0 && MinimizeButton->GetWidth() > 0;
}

bool clMainPageList::BuildAboutAndSetup() {
    // Made once with the application as owner; a later page list takes them over.
    if (!AboutForm) {
        AboutForm = new TFormAbout(kf::App());
        if (!AboutForm->Handle() || !AboutForm->InitAbout()) return false;
    }
    if (!SetupForm) {
        SetupForm = new TclSetupForm(kf::App());
        if (!SetupForm->Handle() || !SetupForm->InitSetting()) return false;
    }
    // Bound anew for every page list, since the setup form may come from an earlier one whose
    // destructor cleared the callback.
    SetupForm->ApplyLanguageAll = [this] { ApplyLanguageAll(); };
    return true;
}

bool clMainPageList::BuildDialogs() { return CreateCloneDialogs(); }
bool clMainPageList::BuildWorkArea() { return CreateWorkArea(Form, Separator); }
bool clMainPageList::BuildProcessPanel() { return CreateProcessPanel(); }

// Works from right to left, each place resting on the one before. With a client width of 800 and a
// minimise button 20 by 16, that button goes to left 772 and top 6; help takes the same left at
// top 36, and about and setup follow to its left with gaps of 4.
void clMainPageList::PlaceHeaderButtons() {
    int cw = Form->GetClientWidth();
    MinimizeButton->SetTop((28 - MinimizeButton->GetHeight()) / 2);
    MinimizeButton->SetLeft(cw - MinimizeButton->GetWidth() - 8);
    HelpButton->SetTop(36);
    HelpButton->SetLeft(MinimizeButton->GetLeft());
    AboutButton->SetTop(36);
    AboutButton->SetLeft(HelpButton->GetLeft() - AboutButton->GetWidth() - 4);
    SetupButton->SetTop(36);
    SetupButton->SetLeft(AboutButton->GetLeft() - SetupButton->GetWidth() - 4);
    // Anchors take the new places as their base.
    for (TclHotImageButton* b : {MinimizeButton, HelpButton, AboutButton, SetupButton}) b->SetAnchors(kf::akTop | kf::akRight);
}

bool clMainPageList::CreatePages() {
    // The disk-to-disk, no-disk and progress pages are created here, in this order.
    if (!CreateMainPages()) return false;
    if (!CreateProcessPage()) return false;
    return true;
}

void clMainPageList::ApplyLanguage() {
    Form->SetFontCharset(GetLanguageCharset());
    std::wstring help = Text(kMsgHelp);
    std::wstring setup = Text(kMsgSetup);
    std::wstring minimized = Text(kMsgMinimized);
    std::wstring about = ProductText(kMsgAbout);
    HelpButton->SetHint(help);
    SetupButton->SetHint(setup);
    MinimizeButton->SetHint(minimized);
    AboutButton->SetHint(about);
    if (WorkArea && WorkArea->MenuButton) WorkArea->MenuButton->SetHint(Text(kMsgCloneExternal));
    // The rows' words (free space, disk names) follow the language too.
    if (WorkArea)
        for (clDiskBox* box : {&WorkArea->SourceBox, &WorkArea->TargetBox})
            RefreshDiskBoxTexts(*box);
    if (BannerSlogan) {
        BannerSlogan->FontRef().charset = GetLanguageCharset();
        BannerSlogan->FontChanged();
        BannerSlogan->SetCaption(Text(kMsgBannerSlogan));
    }
    Form->muAbout->Caption = about;
    Form->muShow->Caption = ProductText(kMsgShow);
    Form->muExit->Caption = ProductText(kMsgExit);
    Form->muSetup->Caption = setup;
    Form->muHelp->Caption = help;
    Form->muLastReport->Caption = Text(kMsgReportOpenLast);
}

void clMainPageList::ApplyLanguageAll() {
    // The pages, the about and setting windows and the dialogs relabel here as well.
    ApplyLanguage();
    if (CurrentPage) CurrentPage->ApplyLanguage();
}

// ---------------------------------------------------------------------------------------------
// Loading window

bool clMainPageList::ShowLoading() {
    LoadingForm = new TFormLoading(kf::App());
    if (!LoadingForm->Handle()) return false;
    auto* picture = new TclResImage(LoadingForm);
    picture->SetImageId(IDB_PRODUCT_MARK);
    picture->SetParent(LoadingForm);
    picture->SetTop(2);
    // The width is known only after the image has been set, so the right-hand place with its 4
    // pixel margin is worked out here.
    picture->SetLeft(LoadingForm->GetClientWidth() - picture->GetWidth() - 4);
    picture->SetAnchors(kf::akTop | kf::akRight);
    LoadingForm->ShBack->SetPenColor(kLoadingBack);
    LoadingForm->ShBack->SetBrushColor(kLoadingBack);
    LoadingForm->Show();
    LoadingForm->SetProgress(0);
    LoadingHistory.push_back(0);
    return !picture->Picture().Empty();
}

// Does nothing once CloseLoading has cleared the form. Processing messages lets the window repaint
// between steps, but it also delivers other waiting messages, so handlers can run in the middle of
// start-up.
void clMainPageList::SetLoadingProgress(int percent) {
    if (!LoadingForm) return;
    LoadingForm->SetProgress(percent);
    LoadingHistory.push_back(percent);
    kf::App()->ProcessMessages();
}

void clMainPageList::CloseLoading() {
    if (!LoadingForm) return;
    LoadingForm->SetProgress(100);
    LoadingHistory.push_back(100);
    TFormLoading* f = LoadingForm;
    // Cleared before the window is hidden and deleted, so code reached from here on finds no
    // loading window instead of one being destroyed.
    LoadingForm = nullptr;
    f->Hide();
    delete f;
    kf::App()->ProcessMessages();
}

// ---------------------------------------------------------------------------------------------
// Showing and hiding

void clMainPageList::ShowMainWindow() {
    kf::App()->Restore();
    kf::App()->HideTaskbarButton();
    kf::App()->BringToFront();
    kf::App()->ProcessMessages();
}

void clMainPageList::HideToTray() {
    kf::App()->Minimize();
    kf::App()->HideTaskbarButton();
    kf::App()->ProcessMessages();
}

void clMainPageList::OnFirstActivate(kf::Component*) {
    // Pending messages are processed below, where a second activation may arrive: run once.
    if (activated_) return;
    activated_ = true;
    ShowMainWindow();
    CloseLoading();
    Form->OnActivate = nullptr;
    if (StartInTray) HideToTray();
    if (!HasCurrentPage()) ChoosePage();
}

bool clMainPageList::StartInTray = false;

// ---------------------------------------------------------------------------------------------
// Timer, icons, setup

void clMainPageList::PollTick(kf::Component*) {
    // Off while the handlers run, so a handler that processes messages cannot start a second tick
    // inside the first. It is switched on again as the last step.
    PollTimer->SetEnabled(false);
    DispatchDevices();
    OnTimerTick();
    // A shell that was not ready (or restarted) refused the icon: offer it again.
    if (TrayIcon && !TrayIcon->Added && !exiting_) AddToTray(TrayIcon);
    PollTimer->SetEnabled(true);
}

void clMainPageList::DispatchDevices() {
    // Dispatch of the device map: queued arrivals and removals reach the page handlers.
    DispatchDeviceMap();
}

// An index without an icon changes nothing: the old icon and iconIndex_ stay. Otherwise the form's
// icon is set first, because the tray icon is refreshed from it.
void clMainPageList::SetIconIndex(int index) {
    HICON icon = Form->ImageListIcon->GetIcon(index);
    if (!icon) return;
    iconIndex_ = index;
    Form->SetIcon(icon);
    UpdateTrayIconImage();
}

void clMainPageList::EnableSetup(bool enabled) {
    SetupButton->SetEnabled(enabled);
    Form->muSetup->Enabled = enabled;
}


// ---------------------------------------------------------------------------------------------
// Commands

void clMainPageList::AboutCommand(kf::Component*) {
    if (AboutForm) AboutForm->ShowAbout();
}

void clMainPageList::HelpCommand(kf::Component*) { OpenHelp(); }

void clMainPageList::SetupCommand(kf::Component*) {
    // The flag and the visibility check both stop a second opening, whether it comes from the
    // button or from the tray menu.
    if (setupOpen_ || !SetupForm || SetupForm->GetVisible()) return;
    setupOpen_ = true;
    EnableSetup(false);
    MinimizeButton->SetEnabled(false);
    // Returns after the modal window has closed, so setup and minimise stay disabled for as long
    // as it is open.
    SetupForm->ShowSetting();
    EnableSetup(true);
    MinimizeButton->SetEnabled(true);
    setupOpen_ = false;
}

void clMainPageList::MinimizeCommand(kf::Component*) { HideToTray(); }

void clMainPageList::OnShowClick(kf::Component*) {
    // The tray icon calls this method directly, past the menu, so the disabled state of the menu
    // item has to be checked here too.
    if (Form->muShow->Enabled) ShowMainWindow();
}

void clMainPageList::OnTrayMenu(kf::Component*) {
    Form->muLastReport->Enabled = !GetLastReportPath().empty();
    // A clone runs inside this thread's message processing: a menu tracked here would hold it
    // until the menu closes, so during a clone the menu runs on a thread of its own.
    if (cloneRunning_) {
        PopupAtCursorDetached(Form->PopupMenuMain);
        return;
    }
    PopupAtCursor(Form->PopupMenuMain);
}

void clMainPageList::OnExitClick(kf::Component*) {
    if (cloneRunning_) {
        AskExitDuringClone();
        return;
    }
    Exit();
}

void clMainPageList::AskExitDuringClone() {
    // The clone is shown while the user decides; No leaves it running in view. Yes cancels it, and
    // the program ends after its end message (destroying the pages under a running clone would
    // pull its objects away).
    ShowMainWindow();
    if (PageProcess && PageProcess->CancelClick()) exitPending_ = true;
}

void clMainPageList::SetCloneRunning(bool running) {
    // A repeated report is ignored, which keeps BeginClone and EndClone in pairs.
    if (running == cloneRunning_) return;
    cloneRunning_ = running;
    // Device events and a suspend wait for the clone's end as well.
    if (running) BeginClone(); else EndClone();
    // An exit asked for during the clone is carried out here, after EndClone: the click set
    // exitPending_, and the report of the end clears it and closes the form.
    if (!running && exitPending_) {
        exitPending_ = false;
        Exit();
    }
}

void clMainPageList::Exit() {
    // The device map's OnMessage event is unbound first, then the main form closes.
    UnbindMessageHook();
    // The tray icon leaves the notification area at once, not only when the page list is freed.
    exiting_ = true;
    if (TrayIcon) RemoveFromTray(TrayIcon);
    Form->Close();
}
