// The progress page on the main window and the road of a clone from the confirmation's Start to
// the next page.
#pragma once

#include <functional>

#include "app/page_clone.h"
#include "app/page_progress.h"
#include "app/process_panel_win.h"

class clCustomReplikonDevice;
struct clDiskBox;
class TclConfirmDialog;

// What the progress page and the clone need of the main page list and its window.
struct clCloneWindowLinks {
    kf::Form* Form = nullptr;
    kf::Timer* PollTimer = nullptr;
    kf::NotifyEvent PollTick;             // the device poll of the main window
    std::function<void(bool)> EnableSetup;
    std::function<void(int)> ShowIconFor;  // 0 no disk, 1 disk to disk, 2 clone running
    std::function<bool(clCustomPage*)> SetCurrentPage;
    std::function<clCustomPage*()> CurrentPage;
    std::function<void()> ChoosePage;
    // The page list holds device events back while a clone runs.
    std::function<void(bool)> CloneRunning;
    std::function<clCustomReplikonDevice*()> CurrentDock;
    std::function<void()> RelayoutWorkArea;
    clCustomPage* DiskToDiskPage = nullptr;
    clDiskBox* SourceBox = nullptr;
    clDiskBox* TargetBox = nullptr;
    TclResImage* DiskPicture = nullptr;
    TclResImage* RunIcon = nullptr;
    kf::Control* MenuButton = nullptr;
};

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
    void ShowInformationMessage(const char16_t* text) override;
    void ShowWarningMessage(const char16_t* text) override;
    void ShowErrorMessage(const char16_t* text) override;

    // Switches to this page when the disk-to-disk page is current.
    void ShowProcessPage();
    // The whole road: progress page, clone, page rule, the dock's handles released. Returns the
    // message id shown (0 for none).
    int RunCloneFromPage();

    clCloneWindowLinks Links;
    clMainProcessPanel* MainPanel;  // not owned
};

// The confirmation bound to the road: Start runs RunCloneFromPage, Cancel releases the dock.
void BindConfirmDialog(TclConfirmDialog* dialog, clPageDriveCopyProcess* page);
