// The clone progress page: the job's start and end around the clone, the disk-picture animation,
// Cancel with its question and the progress handler of every partition step. Portable: the window
// side binds the poll timer, the picture and the question.
#pragma once

#include "common/page.h"
#include "app/process_panel.h"
#include "clone/clone_report.h"
#include "clone/disk_clone.h"
#include "winsupport/bitmap_numbers.h"

#include <string>
#include <vector>

class clCustomProgressPage : public clCustomPage {
public:
    ~clCustomProgressPage() override;

    // Creates RootStep, disables Setup and lets the poll timer animate the picture; 0, or kMsgNoMemory
    // when the root step cannot be had.
    int StartJob();
    // The poll timer polls devices again, the still picture, Setup enabled, RootStep deleted.
    void EndJob();
    // Next frame of the disk picture (every 200 ms while a clone runs).
    void AnimationTick();
    // Asks kMsgAskCancelClone with the poll timer stopped; Yes stops the root step. True for Yes;
    // false for No and while the question is already open.
    bool CancelClick();
    // Called on every count change of a partition's step: lets window messages through and, at
    // most once a second, draws the block's bar and the panel figures.
    void OnPartitionProgress(clCloneTargetBlock* block);
    // Called on every count change of the verify's step: lets window messages through and, at most
    // once a second, draws the panel figures and names the partition being compared.
    void OnVerifyProgress(clDriveCopyStep* step, int partition);

    int AnimationFrame = 0;
    clStep* RootStep = nullptr;  // owned
    bool Cancelled = true;
    bool Asking = false;  // the Cancel question is open
    clCustomProcessPanel* Panel = nullptr;  // not owned

    // The report file written for the last clone (empty when none could be written), which the end
    // message offers to open.
    std::string ReportPath;

    // ---- Hooks of the window side ----
    virtual void ProcessMessages() {}
    virtual void EnableSetup(bool enabled) {}
    // Poll timer: stopped or running.
    virtual void EnablePollTimer(bool enabled) {}
    // Poll timer: 200 ms animation ticks (true) or the 100 ms device poll (false); it is stopped
    // while it is rebound.
    virtual void BindAnimation(bool animate) {}
    virtual void SetDiskPicture(int bitmap) {}
    // The Cancel question; true for Yes.
    virtual bool AskCancel() { return false; }
    // End messages of the clone.
    virtual void ShowInformationMessage(const char16_t* text) {}
    virtual void ShowWarningMessage(const char16_t* text) {}
    virtual void ShowErrorMessage(const char16_t* text) {}
    // The clone's figures outside the window (the tray icon's tip): percent done and seconds
    // left; a negative percent when no clone runs.
    virtual void ShowOutsideProgress(double percent, double secondsLeft) {}
    // Writes the report's text as the file of that name; its path, empty when not written.
    virtual std::string SaveReport(const std::string& name, const std::string& text) { return std::string(); }
    // The verify began comparing a partition (its status line's text).
    virtual void VerifyStatusChanged(const std::wstring& text) {}

    int VerifyStatusPartition = 0;  // the partition the status line names

protected:
    virtual clStep* NewRootStep();
    // The root step's percent, times and bytes on the panel and outside the window; the verify
    // shows no writes.
    void ShowRootProgress(clStep* root, bool writes);
};

// The whole job on the progress page: StartJob, the disk work (Windows NT family only), release,
// the end message and EndJob. Returns the message id that was shown (0 for none).
int RunDiskClone(clCustomProgressPage& page, clDiskCloneView& view);
