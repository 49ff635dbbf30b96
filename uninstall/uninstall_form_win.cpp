/*
 * Builds the uninstaller's borderless window and leads the user from the question through the run
 * to the closing page. Create either hands over to a relaunched copy or has the page list build
 * controls, texts and pages in that order. The three pages share one set of buttons, so each page
 * installs its click handlers in Show and takes them back in Hide. The uninstall itself runs
 * synchronously inside the progress page's Show; the action list's Idle calls back into that page,
 * which updates the bar and processes messages. RunningList marks this phase and is the way a
 * cancel click or a closing window reaches the list.
 */
#include "uninstall/uninstall_form_win.h"

#include <windows.h>

#include <new>

#include "common/msg_text_win.h"
#include "product_version.h"
#include "common/settings.h"
#include "controls/form_utils_win.h"
#include "devices/privileges.h"
#include "uninstall/relaunch.h"
#include "uninstall/setup_platform.h"
#include "winsupport/files.h"
#include "winsupport/os.h"
#include "winsupport/text.h"

namespace {

// Client size in pixels; with these values the title band covers rows 0 to 28, the upper band 28
// to 83 and the lower band 355 to 400.
constexpr int kClientWidth = 500;
constexpr int kClientHeight = 400;
constexpr kf::Color kBandColor = 0xF0F0F0;
constexpr kf::Color kDialogColor = 0xE6E6E6;

// A null control is skipped, so callers may pass members that are not created yet. FontRef changes
// the font in place, which is why FontChanged has to follow.
void SetCharset(kf::Control* control, int charset) {
    if (!control) return;
    control->FontRef().charset = charset;
    control->FontChanged();
}

// Click and close handlers can run inside this call, so callers must expect the running list's
// Cancelled flag to have changed when it returns.
void PumpMessages() { kf::App()->ProcessMessages(); }

void SystemReboot() {
    // The action list gave its privileges back when it ended; restarting needs the shutdown one.
    EnableAllPrivileges();
    // Without a force flag other programs can still hold up the restart. The call returns before
    // Windows goes down, so the caller carries on.
    ExitWindowsEx(EWX_REBOOT, 0);
}

// Never null, because SetRebootFunction puts SystemReboot in place of a null pointer; the final
// page therefore calls it without a check.
RebootFunction g_reboot = SystemReboot;

// The top is worked out from the current client height (400 - 32 = 368), so the form must have its
// final size before this is called. Returns null when the button could not be made.
TclLabelButton* MakeButton(kf::Form* form, int left, kf::Anchors anchors) {
    TclLabelButton* b = CreateDefaultLabelButton(form);
    if (!b) return nullptr;
    b->SetLeft(left);
    b->SetTop(form->GetClientHeight() - 32);
    b->SetAnchors(anchors);
    return b;
}

}  // namespace

void SetRebootFunction(RebootFunction reboot) { g_reboot = reboot ? reboot : SystemReboot; }

// ---- Error display --------------------------------------------------------------------------------

std::wstring RunErrorText(int32_t code) {
    if (code == 0) return std::wstring();
    // The setup's own codes are mapped to message numbers; other codes keep their value and are
    // looked up as they are. Code 1052, for example, first goes to Text and gets the Windows
    // wording only if Text has none.
    int32_t number = code;
    if (code == kSetupErrorCannotRun) number = kUnMsgInitFailed;
    else if (code == kSetupErrorNoObject) number = kUnMsgAllocFailed;
    else if (code == kSetupErrorCancelled) number = kUnMsgCancel;
    std::wstring text = Text(number);
    if (!text.empty()) return text;
    // The system text comes as a block that belongs to this function: it is copied into the string
    // and then freed.
    if (wchar_t* system = GetSystemErrorText(uint32_t(number))) {
        text = system;
        FreeBlock(system);
    }
    return text;
}

void ReportRunError(int32_t code) {
    std::wstring text = RunErrorText(code);
    if (!text.empty()) ShowError(text.c_str());
}

// ---- TFormUninstall -------------------------------------------------------------------------------

TFormUninstall::TFormUninstall(kf::Component* owner) : kf::Form(owner, L"TFormUninstall", kf::bsNoBorder) {
    SetColor(kf::clWhite);
    kf::Font f = GetFont();
    f.name = L"MS Sans Serif";
    f.height = -12;
    SetFont(f);
    SetCaption(kf::App()->GetTitle());
    // FormDestroy is reached both from here and from the destructor; it sets PageList to null, so
    // the second call deletes nothing.
    OnDestroy = [this](kf::Component* sender) { FormDestroy(sender); };
    OnCloseQuery = [this](kf::Component*, bool& canClose) {
        // Closed while the list runs: the run is cancelled and the window stays.
        if (PageList && PageList->ProgressPage && PageList->ProgressPage->Running()) {
            // Cancel only raises a flag, and the run is still active further up the call stack.
            // Letting the form close now would delete the page list under it, so the user has to
            // close again once the run has ended.
            PageList->ProgressPage->Cancel();
            canClose = false;
        }
    };
}

TFormUninstall::~TFormUninstall() { FormDestroy(this); }

void TFormUninstall::FormDestroy(kf::Component*) {
    delete PageList;
    PageList = nullptr;
}

bool TFormUninstall::Create() {
    // Asked before any control exists: when the copy takes over, this process has nothing to show
    // and the caller ends it.
    if (RelaunchFromCopy("Replikon")) return false;
    PageList = new (std::nothrow) clUninstallPageList(this);
    if (!PageList) return false;
    // After a failed Init the partly built list stays in PageList and is freed by FormDestroy.
    if (!PageList->Init()) return false;
    CentreOnScreen();
    return true;
}

// ---- clCustomUninstallPageList ----------------------------------------------------------------------

clCustomUninstallPageList::clCustomUninstallPageList(kf::Form* form) : Form(form) {
    // Critical errors come back to the failing call instead of a system box.
    SetErrorMode(SEM_FAILCRITICALERRORS);
    SetMessagePump(PumpMessages);
}

// The pages go first, while the dialog still exists. The shared dialog pointer is reset only if it
// still points to this dialog, so it neither dangles after the delete nor drops a dialog set by
// someone else.
clCustomUninstallPageList::~clCustomUninstallPageList() {
    Clear();
    if (GetMessageDialog() == MsgDialog) SetMessageDialog(nullptr);
    delete MsgDialog;
    SetMessagePump(nullptr);
}

bool clCustomUninstallPageList::CreateMessageDialog() {
    auto* dialog = new (std::nothrow) TclGeneralMsgDialog(kf::App());
    if (!dialog) return false;
    // Stored at once so that the destructor frees the dialog if a later step fails.
    // SetMessageDialog comes last, which keeps a half-built dialog from being used for messages.
    MsgDialog = dialog;
    dialog->TopMargin = 28;
    dialog->MinWidth = 149;
    dialog->SetColor(kDialogColor);
    dialog->OkTextId = kUnMsgOk;
    dialog->CancelTextId = kUnMsgCancel;
    dialog->YesTextId = kUnMsgYes;
    dialog->NoTextId = kUnMsgNo;
    if (!AddFrameBox(dialog)) return false;
    auto* band = new kf::Shape(dialog);
    band->SetParent(dialog);
    band->SetBounds(0, 0, dialog->GetClientWidth(), 28);
    band->SetBrushColor(kf::clBlack);
    band->SetPenColor(kf::clBlack);
    band->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    auto* picture = new TclResImage(dialog);
    picture->SetParent(dialog);
    picture->SetImageId(IDB_TITLE);
    picture->kf::Control::SetBounds(0, 0, picture->GetWidth(), picture->GetHeight());
    if (!AddMoveArea(dialog, picture->GetWidth(), 28)) return false;
    if (!dialog->Initialise()) return false;
    SetMessageDialog(dialog);
    return true;
}

bool clCustomUninstallPageList::Init() {
    if (!AddFrameBox(Form)) return false;
    // Must precede CreateControls, which derives positions and widths from the client size.
    Form->SetClientSize(kClientWidth, kClientHeight);

    if (!BuildLanguageList() || !LanguageList) {
        // A fixed text, because without the language list no translated message can be relied on.
        ShowError(L"Allocated memory fail !");
        return false;
    }
    // With no stored language the selection made by BuildLanguageList stays in force.
    std::string code = ReadIniString(GetSettingsFile().c_str(), "Display", "Lang", "");
    if (!code.empty()) LanguageList->SelectByCode(code.c_str());

    // The order matters: the pages place their controls below Banner and use the shared buttons,
    // so CreateControls has to succeed before CreatePages is tried.
    if (!CreateMessageDialog() || !CreateControls() || !CreatePages()) {
        ShowError(Text(kUnMsgAllocFailed).c_str());
        return false;
    }
    ApplyLanguage();
    return true;
}

bool clCustomUninstallPageList::CreateControls() {
    const int width = Form->GetClientWidth();
    const int height = Form->GetClientHeight();

    auto* titleBand = new kf::Shape(Form);
    titleBand->SetParent(Form);
    titleBand->SetBounds(0, 0, width, TitleBandHeight);
    titleBand->SetBrushColor(kf::clBlack);
    titleBand->SetPenColor(kf::clBlack);
    titleBand->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    auto* titlePicture = new TclResImage(Form);
    titlePicture->SetParent(Form);
    titlePicture->SetImageId(IDB_TITLE);
    // The qualified name calls the kf::Control version directly, bypassing any override in
    // TclResImage.
    titlePicture->kf::Control::SetBounds(0, 0, titlePicture->GetWidth(), titlePicture->GetHeight());
    VersionLabel = new TclUniLabel(Form);
    VersionLabel->SetParent(Form);
    VersionLabel->FontRef().color = kf::clWhite;
    VersionLabel->FontChanged();
    VersionLabel->SetAutoSize(true);
    VersionLabel->SetCaption(L"Ver " + WidenLatin1(FormatVersionText(KVEX_VERSION_NUMBER)));
    VersionLabel->kf::Control::SetBounds(165, 8, VersionLabel->GetWidth(), VersionLabel->GetHeight());
    if (!AddMoveArea(Form, width, TitleBandHeight)) return false;

    auto* lower = new kf::Shape(Form);
    lower->SetParent(Form);
    lower->SetBounds(0, height - LowerBandHeight, width, LowerBandHeight);
    lower->SetBrushColor(kBandColor);
    lower->SetPenColor(kBandColor);
    lower->SetAnchors(kf::akLeft | kf::akRight | kf::akBottom);
    // The coloured bands go behind the other controls, which would otherwise be covered where they
    // overlap.
    lower->SendToBack();
    auto* upper = new kf::Shape(Form);
    upper->SetParent(Form);
    upper->SetBounds(0, TitleBandHeight, width, UpperBandHeight);
    upper->SetBrushColor(kBandColor);
    upper->SetPenColor(kBandColor);
    upper->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    upper->SendToBack();

    TitleLabel = new TclUniLabel(Form);
    TitleLabel->SetParent(Form);
    TitleLabel->SetTransparent(true);
    TitleLabel->FontRef().height = -16;
    TitleLabel->FontRef().bold = true;
    TitleLabel->FontChanged();
    TitleLabel->SetLeft(80);
    // Centres a 16 pixel line in the upper band: 28 + (55 - 16) / 2 = 47 with integer division.
    TitleLabel->SetTop(TitleBandHeight + (UpperBandHeight - 16) / 2);
    // Widest title before SetTitle wraps it: 500 - 80 - 8 = 412.
    TitleWidthLimit = width - TitleLabel->GetLeft() - 8;

    Banner = new TclResImage(Form);
    Banner->SetParent(Form);
    Banner->SetAutoSize(true);
    Banner->SetTransparent(true);
    Banner->SetImageId(IDB_UN_BANNER);
    Banner->SetLeft(100);
    Banner->SetTop(140);

    LeftButton = MakeButton(Form, 10, kf::akLeft | kf::akBottom);
    RightButton = MakeButton(Form, width - 100 - 10, kf::akRight | kf::akBottom);
    // Checked before the middle button is made, since its position is taken from RightButton: 500
    // - 110 = 390, then 390 - 110 = 280. Both sums assume buttons 100 wide.
    if (!LeftButton || !RightButton) return false;
    MiddleButton = MakeButton(Form, RightButton->GetLeft() - 100 - 10, kf::akRight | kf::akBottom);
    return MiddleButton != nullptr;
}

// Sets only character sets; the captions come from the ApplyLanguage of the pages.
void clCustomUninstallPageList::ApplyLanguage() {
    int charset = GetLanguageCharset();
    Form->SetFontCharset(charset);
    SetCharset(TitleLabel, charset);
    SetCharset(LeftButton, charset);
    SetCharset(MiddleButton, charset);
    SetCharset(RightButton, charset);
}

// First lays the text out on one line to measure it, undoing any wrapping left by an earlier
// title. If it is wider than the limit, say 450 against 412, the width is fixed with automatic
// sizing off, and sizing is turned on again after wrapping so that the height can grow.
void clCustomUninstallPageList::SetTitle(const std::wstring& text) {
    TitleLabel->SetWordWrap(false);
    TitleLabel->SetAutoSize(true);
    TitleLabel->SetCaption(text);
    if (TitleLabel->GetWidth() > TitleWidthLimit) {
        TitleLabel->SetAutoSize(false);
        TitleLabel->SetWidth(TitleWidthLimit);
        TitleLabel->SetWordWrap(true);
        TitleLabel->SetAutoSize(true);
    }
}

void clCustomUninstallPageList::ShowRightButtonOnly() {
    RightButton->SetVisible(true);
    MiddleButton->SetVisible(false);
    LeftButton->SetVisible(false);
}

// ---- clUninstallPageList --------------------------------------------------------------------------

bool clUninstallPageList::Init() {
    if (!clCustomUninstallPageList::Init()) return false;
    // StartPage was filled in by CreatePages, which the inherited Init calls, so this can only
    // follow a successful Init.
    SetCurrentPage(StartPage);
    return true;
}

bool clUninstallPageList::CreatePages() {
    // The marks are created hidden and before the pages, because SetCurrentPage touches all of
    // them through ShowSteps.
    for (int i = 0; i < StepIndicators::Count; ++i) {
        auto* arrow = new TclResImage(Form);
        arrow->SetParent(Form);
        arrow->SetTransparent(true);
        arrow->SetAutoSize(true);
        arrow->SetImageId(IDB_UN_STEP_ARROW);
        arrow->SetVisible(false);
        auto* mark = new kf::Shape(Form);
        mark->SetParent(Form);
        mark->SetRounded(true);
        mark->SetBounds(0, 0, 23, 23);
        mark->SetVisible(false);
        auto* number = new TclUniLabel(Form);
        number->SetParent(Form);
        number->SetAutoSize(false);
        number->SetTransparent(true);
        number->SetAlignment(kf::taCenter);
        number->SetLayout(kf::tlCenter);
        number->FontRef().bold = true;
        number->FontChanged();
        number->SetBounds(0, 0, 23, 23);
        // Gives "1" to "3"; a single character is enough only up to nine steps.
        number->SetCaption(std::wstring(1, wchar_t(L'1' + i)));
        number->SetVisible(false);
        Steps.Arrow[i] = arrow;
        Steps.Mark[i] = mark;
        Steps.Number[i] = number;
    }
    PlaceStepsAtTop(100);
    PlaceStepsFromLeft(32);

    StartPage = new (std::nothrow) clPageUninstallStart;
    if (!AddPage(StartPage)) return false;
    ProgressPage = new (std::nothrow) clPageUninstallProgress;
    if (!AddPage(ProgressPage)) return false;
    FinalPage = new (std::nothrow) clPageUninstallFinal;
    return AddPage(FinalPage);
}

void clUninstallPageList::PlaceStepsAtTop(int y) {
    for (int i = 0; i < StepIndicators::Count; ++i) {
        Steps.Mark[i]->SetTop(y);
        Steps.Number[i]->SetTop(y);
        // Centres the arrow on its mark: an arrow 11 high beside a mark of 23 sits 6 pixels lower
        // than y.
        Steps.Arrow[i]->SetTop(y + (Steps.Mark[i]->GetHeight() - Steps.Arrow[i]->GetHeight()) / 2);
    }
}

// Each step takes arrow, gap of 8, mark of 23, gap of 8. With arrows 10 wide and x = 32, the first
// mark is at 50, the second arrow at 81 and the second mark at 99. The 23 must match the mark size
// set in CreatePages.
void clUninstallPageList::PlaceStepsFromLeft(int x) {
    for (int i = 0; i < StepIndicators::Count; ++i) {
        Steps.Arrow[i]->SetLeft(x);
        int left = x + Steps.Arrow[i]->GetWidth() + 8;
        Steps.Mark[i]->SetLeft(left);
        Steps.Number[i]->SetLeft(left);
        x = left + 23 + 8;
    }
}

// Steps count from 1. For n = 2 all three marks show, the second in the current colours, with
// arrows before the second and third; the first arrow stays hidden because no step precedes it.
void clUninstallPageList::ShowSteps(int n) {
    for (int i = 0; i < StepIndicators::Count; ++i) {
        bool visible = n != 0;
        bool current = i + 1 == n;
        kf::Color color = current ? Steps.CurrentColor : Steps.OtherColor;
        Steps.Mark[i]->SetBrushColor(color);
        Steps.Mark[i]->SetPenColor(color);
        Steps.Number[i]->FontRef().color = current ? Steps.CurrentTextColor : Steps.OtherTextColor;
        Steps.Number[i]->FontChanged();
        Steps.Arrow[i]->SetVisible(visible && i != 0);
        Steps.Mark[i]->SetVisible(visible);
        Steps.Number[i]->SetVisible(visible);
    }
    // Lets the new marks be painted before a page starts lengthy work.
    PumpMessages();
}

bool clUninstallPageList::SetCurrentPage(clCustomPage* page) {
    // A switch to another page is refused while one is in progress, before the marks change, so
    // they keep matching the page on view.
    if (Switching && page != CurrentPage) return false;
    // The cast holds because CreatePages adds only pages derived from clCustomPageUninstall. A
    // null page hides the marks.
    auto* uninstallPage = static_cast<clCustomPageUninstall*>(page);
    ShowSteps(uninstallPage ? uninstallPage->StepNumber : 0);
    return clCustomUninstallPageList::SetCurrentPage(page);
}

// ---- Pages ----------------------------------------------------------------------------------------

namespace {

// Hidden controls leave their pixels until the place is painted again: repaint the whole window.
void RepaintAll(clUninstallPageList* list) {
    if (list && list->Form) list->Form->Invalidate();
}

}  // namespace

// Valid only for pages owned by a clUninstallPageList, and not before Owner is set.
clUninstallPageList* clCustomPageUninstall::List() const { return static_cast<clUninstallPageList*>(Owner); }

bool clCustomPageUninstallStart::Init() {
    clUninstallPageList* list = List();
    Question = new TclUniLabel(list->Form);
    Question->SetParent(list->Form);
    Question->SetVisible(false);
    Question->SetTransparent(true);
    Question->SetTop(list->Banner->GetTop() + list->Banner->GetHeight() + 8);
    Question->SetLeft(64);
    return true;
}

void clPageUninstallStart::ApplyLanguage() {
    clUninstallPageList* list = List();
    // Question belongs to this page, so the common ApplyLanguage does not reach it.
    SetCharset(Question, list->Form->GetFont().charset);
    list->SetTitle(ProductText(kUnMsgTitle));
    Question->SetCaption(ProductText(kUnMsgQuestion));
    list->MiddleButton->SetCaption(Text(kUnMsgYes));
    list->RightButton->SetCaption(Text(kUnMsgNo));
}

void clCustomPageUninstallStart::Show() {
    clUninstallPageList* list = List();
    Question->SetVisible(true);
    list->RightButton->SetVisible(true);
    list->MiddleButton->SetVisible(true);
    list->LeftButton->SetVisible(false);
    // The progress page does the whole uninstall in its Show, so answering yes starts the removal
    // without a further question.
    list->MiddleButton->SetOnClick([list](kf::Component*) { list->SetCurrentPage(list->ProgressPage); });
    list->RightButton->SetOnClick([list](kf::Component*) { list->Form->Close(); });
}

// The buttons are shared; a handler left behind would let a click on a later page act as an answer
// to this question.
void clCustomPageUninstallStart::Hide() {
    clUninstallPageList* list = List();
    Question->SetVisible(false);
    list->MiddleButton->SetOnClick(nullptr);
    list->RightButton->SetOnClick(nullptr);
    RepaintAll(list);
}

bool clCustomPageUninstallProgress::Init() {
    clUninstallPageList* list = List();
    kf::Form* form = list->Form;
    Bar = new kf::ProgressBar(form);
    Bar->SetParent(form);
    Bar->SetRange(0, 100);
    Bar->BarColorFrom = 0;
    Bar->BarColorTo = 0;
    Bar->SetBounds(24, list->Banner->GetTop() + list->Banner->GetHeight() + 32, form->GetClientWidth() - 48, 16);
    Bar->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    PercentLabel = new TclUniLabel(form);
    PercentLabel->SetParent(form);
    PercentLabel->SetAutoSize(false);
    PercentLabel->SetAlignment(kf::taCenter);
    PercentLabel->kf::Control::SetBounds(Bar->GetLeft(), Bar->GetTop() + Bar->GetHeight() + 8, Bar->GetWidth(), 16);
    PercentLabel->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    Bar->SetVisible(false);
    PercentLabel->SetVisible(false);
    return true;
}

void clPageUninstallProgress::ApplyLanguage() {
    clUninstallPageList* list = List();
    list->SetTitle(Text(kUnMsgUninstalling));
    list->RightButton->SetCaption(Text(kUnMsgCancel));
}

void clCustomPageUninstallProgress::SetProgress(int percent) {
    percent_ = percent;
    PercentLabel->SetCaption(std::to_wstring(percent) + L" %");
    Bar->SetPosition(percent);
}

void clCustomPageUninstallProgress::UpdateProgress(const clSetupList* list) {
    int total = list ? list->TotalSteps() : 0;
    // The fraction is cut off, so 3 of 7 steps give 42. An empty list gives 0 instead of a
    // division by zero.
    int percent = total > 0 ? int(double(list->DoneSteps()) * 100.0 / double(total)) : 0;
    SetProgress(percent);
    PumpMessages();
}

// Does nothing when no list is running. Otherwise it only sets the flag; steps already done are
// not undone here.
void clCustomPageUninstallProgress::Cancel() {
    if (RunningList) RunningList->Cancelled = true;
}

void clCustomPageUninstallProgress::Show() {
    clUninstallPageList* list = List();
    list->RightButton->SetOnClick([this](kf::Component*) { Cancel(); });
    list->ShowRightButtonOnly();
    SetProgress(0);
    Bar->SetVisible(true);
    PercentLabel->SetVisible(true);
    PumpMessages();

    auto* actions = new (std::nothrow) clUninstallList(this);
    if (!actions) {
        ShowError(Text(kUnMsgAllocFailed).c_str());
        list->Switching = false;
        list->SetCurrentPage(list->StartPage);
        return;
    }
    actions->Clear();
    // Set before the list is built, so that closing the window from here on cancels instead of
    // destroying it.
    RunningList = actions;
    int32_t code = BuildUninstallList(actions);
    // A list that could not be built completely is never run.
    if (code == 0) code = actions->Run();
    // Both flags are copied because the list is deleted before they are used.
    bool reboot = actions->NeedsReboot;
    bool cancelled = actions->Cancelled;
    // Cleared before the delete and before any error box, so Cancel cannot reach a deleted list
    // and the window can be closed again.
    RunningList = nullptr;
    if (code != 0) {
        delete actions;
        // A run the user cancelled goes back to the start page without an error message.
        if (!cancelled) ReportRunError(code);
        // This code runs while the switch to the progress page is still in progress; with
        // Switching set, SetCurrentPage would refuse the other page.
        list->Switching = false;
        list->SetCurrentPage(list->StartPage);
        return;
    }
    // Reached only with code 0, and it needs the list, so it comes before the delete. A cancel
    // that came too late to change the result still counts as a completed uninstall.
    FinishUninstall(actions);
    delete actions;
    SetProgress(100);
    // Must be set before the switch, since the final page chooses its captions and buttons by it.
    list->FinalPage->NeedsReboot = reboot;
    list->Switching = false;
    list->SetCurrentPage(list->FinalPage);
}

void clCustomPageUninstallProgress::Hide() {
    Bar->SetVisible(false);
    PercentLabel->SetVisible(false);
    List()->RightButton->SetOnClick(nullptr);
    RepaintAll(List());
}

void clPageUninstallFinal::ApplyLanguage() {
    clUninstallPageList* list = List();
    list->SetTitle(Text(kUnMsgCompleted));
    // Without a restart the middle button is hidden by Show, so its old caption does not matter.
    if (NeedsReboot) {
        list->RightButton->SetCaption(Text(kUnMsgRebootNow));
        list->MiddleButton->SetCaption(Text(kUnMsgRebootLater));
    } else {
        list->RightButton->SetCaption(Text(kUnMsgDone));
    }
}

void clCustomPageUninstallFinal::Show() {
    clUninstallPageList* list = List();
    if (NeedsReboot) {
        list->RightButton->SetVisible(true);
        list->MiddleButton->SetVisible(true);
        list->LeftButton->SetVisible(false);
        list->RightButton->SetOnClick([list](kf::Component*) {
            // The restart is only requested here; the form then closes in the normal way.
            g_reboot();
            list->Form->Close();
        });
        list->MiddleButton->SetOnClick([list](kf::Component*) { list->Form->Close(); });
    } else {
        list->ShowRightButtonOnly();
        list->RightButton->SetOnClick([list](kf::Component*) { list->Form->Close(); });
    }
}

void clCustomPageUninstallFinal::Hide() {
    clUninstallPageList* list = List();
    list->RightButton->SetOnClick(nullptr);
    list->MiddleButton->SetOnClick(nullptr);
    RepaintAll(list);
}

// UpdateProgress already processes messages, so the inherited Idle is needed only for a list
// without a page.
void clUninstallList::Idle() {
    if (Page) Page->UpdateProgress(this);
    else clWinSetupList::Idle();
}
