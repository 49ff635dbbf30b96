// Message dialogs: the borderless dialog base, the plain dialog, and the four message functions that
// fall back to Windows message boxes while no dialog exists.
#pragma once

#include "controls/form_utils_win.h"
#include "winsupport/bitmap_numbers.h"

class TFormMsgDialog : public kf::Form {
public:
    explicit TFormMsgDialog(kf::Component* owner);

    TclUniLabel* MessageLabel = nullptr;
    TclResImage* Symbol = nullptr;
    TclLabelButton* FirstButton = nullptr;    // made by the derived class
    TclLabelButton* SecondButton = nullptr;   // made by the derived class
    bool Answer = false;
    int TopMargin = 0;
    int MinWidth = 0;
    int OkTextId = 0, CancelTextId = 0, YesTextId = 0, NoTextId = 0;

    virtual void SetFirstButtonText(int id);
    virtual void SetSecondButtonText(int id);
    virtual int GetFitWidth();
    virtual void PlaceButtons();
    virtual void Fit();
    virtual int GetFitHeight();
    virtual void CloseWithYes();
    virtual void CloseWithNo();
    // Once, after creation and after the derived class has set its margins; false when a part is missing.
    virtual bool Initialise();

    // Before every message.
    void Reset();
    // Lay the dialog out for a question or a message without showing it.
    void PrepareQuestion(const wchar_t* text);
    void PrepareMessage(int symbol, const wchar_t* text);

    bool Ask(const wchar_t* text);
    void ShowErrorText(const wchar_t* text);
    void ShowInformationText(const wchar_t* text);
    void ShowWarningText(const wchar_t* text);
    // A message with a second button before OK (text `choiceId`); true when that button closed it.
    bool ShowMessageOffering(int symbol, const wchar_t* text, int choiceId);
};

// The plain dialog: white, black text, two default label buttons.
class TclGeneralMsgDialog : public TFormMsgDialog {
public:
    explicit TclGeneralMsgDialog(kf::Component* owner);
    bool Initialise() override;
    int GetFitHeight() override;
};

// The program's message dialog once it exists (not owned).
void SetMessageDialog(TFormMsgDialog* dialog);
TFormMsgDialog* GetMessageDialog();

// Nothing is shown for a null text; AskQuestion then answers false.
bool AskQuestion(const wchar_t* text);
void ShowError(const wchar_t* text);
void ShowInformation(const wchar_t* text);
void ShowWarning(const wchar_t* text);
// The message of that symbol (IDB_SYMBOL_...) with the choice `choiceId` beside OK; true when it
// was chosen. Without the program's dialog: the system's box with OK only (false).
bool ShowMessageOffering(int symbol, const char16_t* text, int choiceId);
bool AskQuestion(const char16_t* text);
void ShowError(const char16_t* text);
void ShowInformation(const char16_t* text);
void ShowWarning(const char16_t* text);
