// The progress page on the main window and the road of a clone from the confirmation's Start to
// the next page.
#pragma once

#include <functional>

#include "app/page_clone.h"
#include "app/page_progress.h"
#include "app/page_progress_links_win.h"
#include "app/process_panel_win.h"

class clPageDriveCopyProcess : public clCustomProgressPage {
public:
    clPageDriveCopyProcess(const clCloneWindowLinks& links, clMainProcessPanel* panel);

    void ApplyLanguage() override;
    void Show() override;
    void Hide() override;
    void Relayout() override;

    void ProcessMessages() override;
    void EnableSetup(bool enabled) override;
    void EnablePollTimer(bool enabled) override;
    void BindAnimation(bool animate) override;
    void SetDiskPicture(int bitmap) override;
    bool AskCancel() override;
    void ShowOutsideProgress(double percent, double secondsLeft) override;
    // Traced to the debugger output ("Replikon status: "), where scripts read it.
    void VerifyStatusChanged(const std::wstring& text) override;
    void ShowInformationMessage(const char16_t* text) override;
    void ShowWarningMessage(const char16_t* text) override;
    void ShowErrorMessage(const char16_t* text) override;
    std::string SaveReport(const std::string& name, const std::string& text) override;
    // The end message with the symbol (IDB_SYMBOL_...), offering the clone's report when one was written.
    void ShowEndMessage(int symbol, const char16_t* text);

    // Switches to this page when the disk-to-disk page is current.
    void ShowProcessPage();
    // The whole road: progress page, clone, page rule, the dock's handles released. Returns the
    // message id shown (0 for none).
    int RunCloneFromPage();

    clCloneWindowLinks Links;
    clMainProcessPanel* MainPanel;  // not owned
};

