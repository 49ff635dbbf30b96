// The uninstaller's window: a borderless form with three pages (start, progress, final) on the
// shared page framework.
#pragma once
#include <string>

#include "common/page.h"
#include "controls/msg_dialog_win.h"
#include "uninstall/uninstall_actions.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/message_numbers.h"

class clUninstallPageList;
class clPageUninstallStart;
class clPageUninstallProgress;
class clPageUninstallFinal;

class TFormUninstall : public kf::Form {
public:
    explicit TFormUninstall(kf::Component* owner);
    ~TFormUninstall() override;
    // Relaunch from the copy, else the page list; false when the program is to end at once.
    bool Create();
    void FormDestroy(kf::Component* sender);
    clUninstallPageList* PageList = nullptr;
};

// Turns a run result into one error message (nothing for 0 or a code without any text).
void ReportRunError(int32_t code);
// The text ReportRunError shows for a code; empty when it shows nothing.
std::wstring RunErrorText(int32_t code);

// The common controls of the window, the language and the message dialog.
class clCustomUninstallPageList : public clCustomWinPageList {
public:
    explicit clCustomUninstallPageList(kf::Form* form);
    ~clCustomUninstallPageList() override;

    bool Init() override;
    void ApplyLanguage() override;
    virtual bool CreateControls();

    void SetTitle(const std::wstring& text);
    void ShowRightButtonOnly();

    kf::Form* Form = nullptr;
    TclUniLabel* TitleLabel = nullptr;
    int TitleWidthLimit = 0;
    TclResImage* Banner = nullptr;
    TclLabelButton* LeftButton = nullptr;
    TclLabelButton* MiddleButton = nullptr;
    TclLabelButton* RightButton = nullptr;
    int TitleBandHeight = 28;
    int UpperBandHeight = 55;
    int LowerBandHeight = 45;
    TclGeneralMsgDialog* MsgDialog = nullptr;
    TclUniLabel* VersionLabel = nullptr;

protected:
    bool CreateMessageDialog();
};

// The step marks: an arrow, a rounded box and the step number per page.
struct StepIndicators {
    static constexpr int Count = 3;
    kf::Color CurrentColor = 0x589200;
    kf::Color CurrentTextColor = 0xFFFFFF;
    kf::Color OtherColor = 0x304316;
    kf::Color OtherTextColor = 0xB5B5B5;
    TclResImage* Arrow[Count] = {};
    kf::Shape* Mark[Count] = {};
    TclUniLabel* Number[Count] = {};
};

class clUninstallPageList : public clCustomUninstallPageList {
public:
    explicit clUninstallPageList(kf::Form* form) : clCustomUninstallPageList(form) {}

    bool Init() override;
    bool CreatePages() override;
    bool SetCurrentPage(clCustomPage* page) override;

    void PlaceStepsAtTop(int y);
    void PlaceStepsFromLeft(int x);
    // Shows the marks with step n as the current one (0 hides them all).
    void ShowSteps(int n);

    StepIndicators Steps;
    clPageUninstallStart* StartPage = nullptr;
    clPageUninstallProgress* ProgressPage = nullptr;
    clPageUninstallFinal* FinalPage = nullptr;
};

class clCustomPageUninstall : public clCustomPage {
public:
    explicit clCustomPageUninstall(int step) : StepNumber(step) {}
    clUninstallPageList* List() const;
    int StepNumber;
};

class clCustomPageUninstallStart : public clCustomPageUninstall {
public:
    clCustomPageUninstallStart() : clCustomPageUninstall(1) {}
    bool Init() override;
    void Show() override;
    void Hide() override;
    TclUniLabel* Question = nullptr;
};

class clPageUninstallStart : public clCustomPageUninstallStart {
public:
    void ApplyLanguage() override;
};

class clUninstallList;

class clCustomPageUninstallProgress : public clCustomPageUninstall {
public:
    clCustomPageUninstallProgress() : clCustomPageUninstall(2) {}
    bool Init() override;
    void Show() override;
    void Hide() override;
    // Percent of the running list's steps on the label and the bar; pending messages processed.
    void UpdateProgress(const clSetupList* list);
    void SetProgress(int percent);
    int Percent() const { return percent_; }
    bool Running() const { return RunningList != nullptr; }
    void Cancel();

    kf::ProgressBar* Bar = nullptr;
    TclUniLabel* PercentLabel = nullptr;
    clUninstallList* RunningList = nullptr;

private:
    int percent_ = 0;
};

class clPageUninstallProgress : public clCustomPageUninstallProgress {
public:
    void ApplyLanguage() override;
};

class clCustomPageUninstallFinal : public clCustomPageUninstall {
public:
    clCustomPageUninstallFinal() : clCustomPageUninstall(3) {}
    void Show() override;
    void Hide() override;
    bool NeedsReboot = false;
};

class clPageUninstallFinal : public clCustomPageUninstallFinal {
public:
    void ApplyLanguage() override;
};

// The uninstaller's action list: its Idle updates the progress page.
class clUninstallList : public clWinSetupList {
public:
    explicit clUninstallList(clCustomPageUninstallProgress* page) : Page(page) {}
    void Idle() override;
    clCustomPageUninstallProgress* Page;
};

// Asks Windows to restart (replaceable for tests).
using RebootFunction = void (*)();
void SetRebootFunction(RebootFunction reboot);
