// The main program's message dialog and the start confirmation of the clone.
#pragma once

#include <functional>
#include <string>

#include "controls/msg_dialog_win.h"

class clDisk;

// Traces the control that has the keyboard focus in `form` ("Replikon focus: " and its caption, or
// its hint, or its name; "-" for none).
void TraceFocus(kf::Form* form);

// Dark green dialog with the product picture, used for every message of the main program.
class TclMainMsgDialog : public TFormMsgDialog {
public:
    explicit TclMainMsgDialog(kf::Component* owner);
    bool Initialise() override;
    int GetFitHeight() override;

    TclResImage* ProductPicture = nullptr;
};

// Creation with MinWidth 165, the colours and Initialise; null when a part is missing.
TclMainMsgDialog* CreateMainMsgDialog(kf::Component* owner);

// "Do you want start clone ?" with Start and Cancel, shown without waiting.
class TclConfirmDialog : public TclMainMsgDialog {
public:
    explicit TclConfirmDialog(kf::Component* owner);
    bool Initialise() override;

    // The Start button's click: disables the main form and shows the question, with `details`
    // (the partition sizes that change) below it.
    void AskStart(const std::wstring& details = std::wstring());
    // Start: the dialog closes, the main form is enabled again, then OnStart runs the clone.
    void CloseWithYes() override;
    // Cancel: the dialog closes, OnRelease lets the dock go, the main form is enabled again.
    void CloseWithNo() override;
    // Closes as if cancelled while the dialog shows and the disk is the source's or the target's.
    void CancelConfirmIfShown(clDisk* disk);

    kf::Form* MainForm = nullptr;  // not owned
    std::function<void()> OnStart;
    std::function<void()> OnRelease;
    // The disks of the two rows while the question is open.
    std::function<bool(clDisk*)> ShowsDisk;
    TclUniLabel* HintLabel = nullptr;  // never shown

private:
    void EnableMainForm(bool enabled);
};

TclConfirmDialog* CreateConfirmDialog(kf::Component* owner, kf::Form* mainForm);
