/*
 * Carries a clone from the confirmation's Start to the next page and gives the portable progress
 * page its window: panel, poll timer, disk picture, tray tip and messages. RunCloneFromPage
 * switches the page, builds a dock host and a view of the two rows on the stack and hands them to
 * RunDiskClone, which reports back through the overrides here. The device poll and the picture's
 * animation share one timer, so only one of them runs at a time. Whatever the main window supplies
 * comes through Links, whose members may be unset and are tested before they are called.
 */
#include "app/page_progress_win.h"

#include <shlobj.h>

#include <new>
#include <string>

#include "app/confirm_dialog_win.h"
#include "app/disk_box_win.h"
#include "app/menu_button_win.h"
#include "app/tray.h"
#include "common/report_files.h"
#include "common/settings.h"
#include "devices/dock.h"
#include "winsupport/text_win.h"

namespace {


// Every end message also goes to the debugger output, where test runs read it.
void Trace(const char16_t* text) {
    // The cast holds because wchar_t is 16 bits wide on Windows, the same as char16_t.
    if (text) TraceText(L"Replikon message: ", reinterpret_cast<const wchar_t*>(text));
}

std::wstring SpecialFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    // S_FALSE, the result for a valid folder id whose folder does not exist, also ends as an empty
    // string.
    if (SHGetFolderPathW(nullptr, csidl, nullptr, 0, path) != S_OK) return std::wstring();
    return path;
}

std::wstring WindowsFolder() {
    wchar_t path[MAX_PATH] = {};
    UINT n = GetWindowsDirectoryW(path, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, which is at least MAX_PATH,
    // and 0 when it fails; only a length between the two means that path was filled.
    return n > 0 && n < MAX_PATH ? std::wstring(path) : std::wstring();
}

// The rows of the two boxes with the target blocks' own bars.
class clWinRowCloneView : public clRowCloneView {
public:
    clWinRowCloneView(clDiskRow* source, clDiskRow* target, clCustomProgressPage* page,
                      std::function<void()> relayout)
        : clRowCloneView(source, target, page), relayout_(std::move(relayout)) {}

    void ShowBlockBar(clPartitionBlock* block, bool visible) override {
        // The cast gives null for a block of another type or for no block, and the call then does
        // nothing.
        if (auto* b = dynamic_cast<TclSubItemDestDrive*>(block)) {
            // Set to 0 while still hidden, so the bar does not appear with the figure of an
            // earlier run.
            if (visible) b->Bar->SetProgress(0);
            b->Bar->SetVisible(visible);
            if (visible) b->Bar->BringToFront();
        }
    }
    void SetBlockBar(clPartitionBlock* block, int percent) override {
        if (auto* b = dynamic_cast<TclSubItemDestDrive*>(block)) b->Bar->SetProgress(percent);
    }
    void SetTargetSignature(uint32_t signature) override {
        clRowCloneView::SetTargetSignature(signature);
        if (auto* row = dynamic_cast<TclListItemDestDisk*>(TargetRow)) row->Signature = signature;
    }
    void TargetRowRebuilt() override {
        // A rebuilt row has new blocks that have no place in the window until the work area is
        // laid out again.
        if (relayout_) relayout_();
    }

private:
    std::function<void()> relayout_;
};

// The current dock with the window's run icon.
class clWinDockHost : public clDockCloneHost {
public:
    clWinDockHost(clCustomReplikonDevice* dock, TclResImage* icon) : clDockCloneHost(dock), icon_(icon) {}
    void SetRunIconVisible(bool visible) override {
        if (!icon_) return;
        icon_->SetVisible(visible);
        if (visible) icon_->BringToFront();
    }

private:
    TclResImage* icon_;
};

}  // namespace

clPageDriveCopyProcess::clPageDriveCopyProcess(const clCloneWindowLinks& links, clMainProcessPanel* panel)
    : Links(links), MainPanel(panel) {
    // The base class draws through Panel and this class through MainPanel; both must point to the
    // same object.
    Panel = panel;
}

void clPageDriveCopyProcess::ApplyLanguage() {
    if (MainPanel) MainPanel->ApplyPanelLanguage();
}

void clPageDriveCopyProcess::Show() {
    AnimationFrame = 0;
    if (!MainPanel) return;
    // Bound only while the page is shown: Hide takes the handler off again, so Cancel cannot reach
    // a page that is not current.
    MainPanel->CancelButton->SetOnClick([this](kf::Component*) { CancelClick(); });
    MainPanel->SetPanelVisible(true);
    MainPanel->ClearPanel();
    // The label's bottom edge ends 8 pixels above the bar: with the bar at 300 and a label 20
    // high, its top is 272.
    MainPanel->StatusLabel->SetTop(MainPanel->ProgressBar->GetTop() - MainPanel->StatusLabel->GetHeight() - 8);
    MainPanel->StatusLabel->SetCaption(L"");
    MainPanel->StatusLabel->SetVisible(true);
}

void clPageDriveCopyProcess::Hide() {
    if (MainPanel) {
        MainPanel->SetPanelVisible(false);
        MainPanel->CancelButton->SetOnClick(nullptr);
    }
    if (Links.RunIcon) Links.RunIcon->SetVisible(false);
}

void clPageDriveCopyProcess::Relayout() {
    if (Links.RelayoutWorkArea) Links.RelayoutWorkArea();
}

void clPageDriveCopyProcess::ProcessMessages() { kf::App()->ProcessMessages(); }

void clPageDriveCopyProcess::EnableSetup(bool enabled) {
    if (Links.EnableSetup) Links.EnableSetup(enabled);
}

void clPageDriveCopyProcess::EnablePollTimer(bool enabled) {
    // Asked for at each call instead of being kept, since the timer may not exist yet when the
    // page is made.
    kf::Timer* t = Links.PollTimer ? Links.PollTimer() : nullptr;
    if (t) t->SetEnabled(enabled);
}

void clPageDriveCopyProcess::BindAnimation(bool animate) {
    kf::Timer* t = Links.PollTimer ? Links.PollTimer() : nullptr;
    if (!t) return;
    // Stopped first, so that no tick comes with the new interval and the old handler; it runs
    // again at the end in both cases, even if it was stopped before the call.
    t->SetEnabled(false);
    if (animate) {
        t->SetInterval(200);
        t->OnTimer = [this](kf::Component*) { AnimationTick(); };
        AnimationFrame = 0;
    } else {
        t->SetInterval(100);
        t->OnTimer = Links.PollTick;
    }
    t->SetEnabled(true);
}

void clPageDriveCopyProcess::SetDiskPicture(int bitmap) {
    if (Links.DiskPicture) Links.DiskPicture->SetImageId(bitmap);
}

void clPageDriveCopyProcess::ShowOutsideProgress(double percent, double secondsLeft) {
    if (!TrayIcon) return;
    // A negative percent leaves just the title, so the same call also removes the figures after a
    // clone.
    SetTrayTipText(TrayIcon, FormatTrayProgress(u"Replikon", percent, secondsLeft).c_str());
}

bool clPageDriveCopyProcess::AskCancel() { return AskQuestion(GetPanelMessage(kMsgAskCancelClone)); }

std::string clPageDriveCopyProcess::SaveReport(const std::string& name, const std::string& text) {
    std::string path = SaveReportFile(name, text);
    if (!path.empty()) OutputDebugStringA(("Replikon report: " + path).c_str());
    return path;
}

void clPageDriveCopyProcess::ShowEndMessage(int symbol, const char16_t* text) {
    Trace(text);
    // With a report written, the message offers to open it.
    if (ReportPath.empty() || !text) {
        // Without a report or a text there is nothing to offer, so a plain message is shown; a
        // symbol that is neither error nor warning counts as information.
        if (symbol == IDB_SYMBOL_ERROR) ShowError(text);
        else if (symbol == IDB_SYMBOL_WARNING) ShowWarning(text);
        else ShowInformation(text);
        return;
    }
    if (ShowMessageOffering(symbol, text, kMsgReportOpen)) OpenReportFile(ReportPath);
}

void clPageDriveCopyProcess::ShowInformationMessage(const char16_t* text) { ShowEndMessage(IDB_SYMBOL_INFORMATION, text); }

void clPageDriveCopyProcess::ShowWarningMessage(const char16_t* text) { ShowEndMessage(IDB_SYMBOL_WARNING, text); }

void clPageDriveCopyProcess::VerifyStatusChanged(const std::wstring& text) { TraceText(L"Replikon status: ", text); }

void clPageDriveCopyProcess::ShowErrorMessage(const char16_t* text) { ShowEndMessage(IDB_SYMBOL_ERROR, text); }

void clPageDriveCopyProcess::ShowProcessPage() {
    // If another page is current, only the switch is left out; RunCloneFromPage goes on with the
    // clone.
    if (!Links.CurrentPage || !Links.DiskToDiskPage || Links.CurrentPage() != Links.DiskToDiskPage) return;
    if (Links.ShowIconFor) Links.ShowIconFor(2);
    if (Links.SetCurrentPage) Links.SetCurrentPage(this);
    // The menu button stays shown.
    if (Links.MenuButton) {
        Links.MenuButton->SetVisible(false);
        Links.MenuButton->SetVisible(true);
    }
}

int clPageDriveCopyProcess::RunCloneFromPage() {
    // Leaves before CloneRunning(true), so there is nothing to undo on this path.
    if (!Links.SourceBox || !Links.TargetBox) return 0;
    if (Links.CloneRunning) Links.CloneRunning(true);
    ShowProcessPage();
    // Read once, so the dock closed at the end is the one the clone worked with, even if the
    // current dock changes meanwhile.
    clCustomReplikonDevice* dock = Links.CurrentDock ? Links.CurrentDock() : nullptr;
    int message = 0;
    {
        // The host is declared before the view that points to it and so outlives it; the inner
        // block ends both before the dock is closed.
        clWinDockHost host(dock, Links.RunIcon);
        clWinRowCloneView view(Links.SourceBox->Row, Links.TargetBox->Row, this, Links.RelayoutWorkArea);
        view.WholeTargetDisk = ReadWholeDiskSetting();
        view.VerifyCopy = ReadVerifySetting();
        view.Host = &host;
        view.SystemFolder = SpecialFolder(CSIDL_SYSTEM);
        view.WindowsFolder = WindowsFolder();
        view.CommonDataFolder = SpecialFolder(CSIDL_COMMON_APPDATA);
        if (view.Bind()) {
            message = RunDiskClone(*this, view);
        } else {
            // RunDiskClone, which shows the end message otherwise, is not reached here, so the
            // failure is shown on the spot.
            message = kMsgInitFailed;
            ShowErrorMessage(GetPanelMessage(message));
        }
        // Covers both outcomes, whatever state the icon was left in.
        host.SetRunIconVisible(false);
    }
    // Device events are let through again before the next page is chosen; the dock's handles are
    // released last.
    if (Links.CloneRunning) Links.CloneRunning(false);
    if (Links.ChoosePage) Links.ChoosePage();
    if (dock) dock->Close();
    return message;
}

clPageDriveCopyProcess* CreateProgressPage(const clCloneWindowLinks& links, clMainProcessPanel* panel) {
    return new (std::nothrow) clPageDriveCopyProcess(links, panel);
}

// The conversion needs the full class, which callers that include only the links header do not
// have.
clCustomPage* AsPage(clPageDriveCopyProcess* page) { return page; }

void BindConfirmDialog(TclConfirmDialog* dialog, clPageDriveCopyProcess* page) {
    if (!dialog || !page) return;
    // The handlers keep the bare page pointer, so the page must live as long as the dialog can
    // call them.
    dialog->OnStart = [page] { page->RunCloneFromPage(); };
    dialog->OnRelease = [page] {
        clCustomReplikonDevice* dock = page->Links.CurrentDock ? page->Links.CurrentDock() : nullptr;
        if (dock) dock->Close();
    };
    dialog->ShowsDisk = [page](clDisk* disk) {
        clDiskBox* s = page->Links.SourceBox;
        clDiskBox* t = page->Links.TargetBox;
        return (s && s->Row && s->Row->Disk == disk) || (t && t->Row && t->Row->Disk == disk);
    };
}
