#include "controls/msg_dialog_win.h"

#include "common/msg_text_win.h"

namespace {

TFormMsgDialog* g_dialog = nullptr;
// The choice button of a message that offers one, and the least width of such a message.
constexpr int kChoiceWidth = 150;
constexpr int kOfferingWidth = 440;

// Reinterprets instead of converting: on Windows both types hold 16-bit UTF-16 units. Null stays
// null, so the null checks in the wchar_t functions still apply.
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

HWND BoxOwner() { return kf::App()->Handle(); }

}  // namespace

TFormMsgDialog::TFormMsgDialog(kf::Component* owner) : kf::Form(owner, L"TFormMsgDialog", kf::bsNoBorder) {
    SetColor(kf::clWhite);
    kf::Font f = GetFont();
    f.name = L"MS Sans Serif";
    f.height = -12;
    SetFont(f);
    SetAlwaysOnTop(true);
}

bool TFormMsgDialog::Initialise() {
    SetCaption(kf::App()->GetTitle());
    MessageLabel = new TclUniLabel(this);
    MessageLabel->SetParent(this);
    MessageLabel->FontRef().color = GetFont().color;
    MessageLabel->FontChanged();
    MessageLabel->SetTransparent(true);
    MessageLabel->SetAutoSize(true);
    MessageLabel->SetWordWrap(true);
    MessageLabel->SetLeft(56);
    Symbol = new TclResImage(this);
    Symbol->SetParent(this);
    Symbol->SetAutoSize(true);
    Symbol->SetTransparent(true);
    Symbol->SetLeft(16);
    // TopMargin is read here and not again by Reset or Fit, so it must be set before this call.
    // With a margin of 0 the label starts at 32 and the symbol at 24.
    MessageLabel->SetTop(TopMargin + 32);
    Symbol->SetTop(MessageLabel->GetTop() - 8);
    return MessageLabel && Symbol;
}

void TFormMsgDialog::CloseWithYes() {
    Answer = true;
    Close();
}

void TFormMsgDialog::CloseWithNo() {
    Answer = false;
    Close();
}

// Also makes the button visible, which brings back a second button that an earlier message had
// hidden. A null button is skipped, so the base class works without buttons.
static void SetButtonText(TFormMsgDialog* dialog, TclLabelButton* button, int id) {
    if (!button) return;
    button->FontRef().charset = dialog->GetFont().charset;
    button->FontChanged();
    button->SetVisible(true);
    button->SetCaption(Text(id));
}

void TFormMsgDialog::SetFirstButtonText(int id) { SetButtonText(this, FirstButton, id); }
void TFormMsgDialog::SetSecondButtonText(int id) { SetButtonText(this, SecondButton, id); }

// Takes the largest of the text width with its margins, the room for the visible buttons, and
// MinWidth. A label at 56 that is 100 wide needs 186: that beats the 160 for one button but gives
// way to the 290 for two.
int TFormMsgDialog::GetFitWidth() {
    int w = MessageLabel->GetLeft() + MessageLabel->GetWidth() + 30;
    // The qualified call reads the visibility kept by kf::Label and bypasses any override in the
    // button class.
    int buttons = SecondButton && SecondButton->kf::Label::GetVisible() ? 290 : 160;
    if (buttons > w) w = buttons;
    if (MinWidth > w) w = MinWidth;
    return w;
}

int TFormMsgDialog::GetFitHeight() {
    int a = Symbol->GetTop() + Symbol->GetHeight();
    int b = MessageLabel->GetTop() + MessageLabel->GetHeight();
    return a > b ? a : b;
}

// Reads the form width, so it must run after the width is final. At a width of 290 the second
// button goes to 160 and the first to 40; a first button on its own is centred.
void TFormMsgDialog::PlaceButtons() {
    if (SecondButton && SecondButton->kf::Label::GetVisible()) {
        SecondButton->SetLeft(GetWidth() - 130);
        if (FirstButton) FirstButton->SetLeft(SecondButton->GetLeft() - 120);
    } else if (FirstButton) {
        FirstButton->SetLeft((GetWidth() - FirstButton->GetWidth()) / 2);
    }
}

// The order matters: the label size decides the client size, the buttons are placed from the new
// width, and centring needs the finished form.
void TFormMsgDialog::Fit() {
    MessageLabel->SetAutoSize(true);
    // The wrapped text takes the width it needs, at most the width it was wrapped at.
    SIZE extent = MessageLabel->TextExtent();
    if (extent.cx < MessageLabel->GetWidth()) MessageLabel->SetWidth(extent.cx);
    SetClientWidth(GetFitWidth());
    SetClientHeight(GetFitHeight() + 16);
    PlaceButtons();
    CentreOverMainForm(this);
}

void TFormMsgDialog::Reset() {
    SetBounds(GetLeft(), GetTop(), 640, 480);
    MessageLabel->FontRef().charset = GetFont().charset;
    MessageLabel->FontChanged();
    MessageLabel->SetAutoSize(false);
    MessageLabel->SetWidth(640);
    MessageLabel->SetHeight(480);
    if (FirstButton) {
        FirstButton->SetEnabled(true);
        FirstButton->SetWidth(100);
    }
}

void TFormMsgDialog::PrepareQuestion(const wchar_t* text) {
    Answer = false;
    Reset();
    Symbol->SetImageId(IDB_SYMBOL_QUESTION);
    SetFirstButtonText(YesTextId);
    SetSecondButtonText(NoTextId);
    MessageLabel->SetCaption(text ? text : L"");
    Fit();
    // Enter answers with the first button, Esc with the second.
    DefaultControl = FirstButton;
    CancelControl = SecondButton;
    SetFocusedControl(FirstButton);
}

void TFormMsgDialog::PrepareMessage(int symbol, const wchar_t* text) {
    Reset();
    Symbol->SetImageId(symbol);
    SetFirstButtonText(OkTextId);
    if (SecondButton) SecondButton->SetVisible(false);
    MessageLabel->SetCaption(text ? text : L"");
    Fit();
    DefaultControl = FirstButton;
    CancelControl = FirstButton;
    SetFocusedControl(FirstButton);
}

bool TFormMsgDialog::Ask(const wchar_t* text) {
    PrepareQuestion(text);
    ShowModal();
    return Answer;
}

void TFormMsgDialog::ShowErrorText(const wchar_t* text) {
    PrepareMessage(IDB_SYMBOL_ERROR, text);
    ShowModal();
}

void TFormMsgDialog::ShowInformationText(const wchar_t* text) {
    PrepareMessage(IDB_SYMBOL_INFORMATION, text);
    ShowModal();
}

void TFormMsgDialog::ShowWarningText(const wchar_t* text) {
    PrepareMessage(IDB_SYMBOL_WARNING, text);
    ShowModal();
}

bool TFormMsgDialog::ShowMessageOffering(int symbol, const wchar_t* text, int choiceId) {
    PrepareMessage(symbol, text);
    Answer = false;
    if (SecondButton && FirstButton) {
        // OK keeps its place in the middle, the default and Esc; the choice stands left of it and
        // answers yes.
        SetFirstButtonText(choiceId);
        SetSecondButtonText(OkTextId);
        FirstButton->SetWidth(kChoiceWidth);
        Fit();
        if (GetClientWidth() < kOfferingWidth) SetClientWidth(kOfferingWidth);
        SecondButton->SetLeft((GetClientWidth() - SecondButton->GetWidth()) / 2);
        FirstButton->SetLeft(SecondButton->GetLeft() - kChoiceWidth - 10);
        CentreOverMainForm(this);
        DefaultControl = SecondButton;
        CancelControl = SecondButton;
        SetFocusedControl(SecondButton);
    }
    ShowModal();
    return Answer;
}

// ---- TclGeneralMsgDialog ------------------------------------------------------------------------

TclGeneralMsgDialog::TclGeneralMsgDialog(kf::Component* owner) : TFormMsgDialog(owner) {
    SetColor(kf::clWhite);
    kf::Font f = GetFont();
    f.color = kf::clBlack;
    SetFont(f);
}

bool TclGeneralMsgDialog::Initialise() {
    if (!TFormMsgDialog::Initialise()) return false;
    FirstButton = CreateDefaultLabelButton(this);
    SecondButton = CreateDefaultLabelButton(this);
    if (!FirstButton || !SecondButton) return false;
    FirstButton->SetLeft(150);
    // The tops are set only here, from the current client height. The bottom anchor then keeps
    // each button at that distance from the lower edge when Fit resizes the form, while
    // PlaceButtons replaces the left positions.
    FirstButton->SetTop(GetClientHeight() - 40);
    FirstButton->SetAnchors(kf::akRight | kf::akBottom);
    FirstButton->SetOnClick([this](kf::Component*) { CloseWithYes(); });
    SecondButton->SetLeft(270);
    SecondButton->SetTop(GetClientHeight() - 40);
    SecondButton->SetAnchors(kf::akRight | kf::akBottom);
    SecondButton->SetOnClick([this](kf::Component*) { CloseWithNo(); });
    return true;
}

// Makes room for the button row below the text. With text ending at 100 and a button 24 high this
// gives 140; Fit adds 16, and a button 40 above the bottom edge of 156 starts at 116, 16 below the
// text.
int TclGeneralMsgDialog::GetFitHeight() { return TFormMsgDialog::GetFitHeight() + FirstButton->GetHeight() + 16; }

// ---- Message functions --------------------------------------------------------------------------

void SetMessageDialog(TFormMsgDialog* dialog) { g_dialog = dialog; }
TFormMsgDialog* GetMessageDialog() { return g_dialog; }

bool AskQuestion(const wchar_t* text) {
    if (!text) return false;
    if (g_dialog) {
        // Set before every message because Reset and SetButtonText copy the form's charset to the
        // label and buttons; a changed language thus takes effect with the next message.
        g_dialog->SetFontCharset(GetLanguageCharset());
        return g_dialog->Ask(text);
    }
    // No is the default button, and any result other than IDYES, including the 0 of a failed call,
    // counts as a no.
    return MessageBoxW(BoxOwner(), text, nullptr, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

void ShowError(const wchar_t* text) {
    if (!text) return;
    if (g_dialog) {
        g_dialog->SetFontCharset(GetLanguageCharset());
        g_dialog->ShowErrorText(text);
        return;
    }
    MessageBoxW(BoxOwner(), text, nullptr, MB_OK | MB_ICONERROR);
}

void ShowInformation(const wchar_t* text) {
    if (!text) return;
    if (g_dialog) {
        g_dialog->SetFontCharset(GetLanguageCharset());
        g_dialog->ShowInformationText(text);
        return;
    }
    MessageBoxW(BoxOwner(), text, nullptr, MB_OK | MB_ICONINFORMATION);
}

void ShowWarning(const wchar_t* text) {
    if (!text) return;
    if (g_dialog) {
        g_dialog->SetFontCharset(GetLanguageCharset());
        g_dialog->ShowWarningText(text);
        return;
    }
    MessageBoxW(BoxOwner(), text, nullptr, MB_OK | MB_ICONWARNING);
}

bool ShowMessageOffering(int symbol, const char16_t* text, int choiceId) {
    if (!text) return false;
    if (g_dialog) {
        g_dialog->SetFontCharset(GetLanguageCharset());
        return g_dialog->ShowMessageOffering(symbol, Wide(text), choiceId);
    }
    const UINT icon = symbol == IDB_SYMBOL_ERROR ? MB_ICONERROR
                      : symbol == IDB_SYMBOL_WARNING ? MB_ICONWARNING : MB_ICONINFORMATION;
    MessageBoxW(BoxOwner(), Wide(text), nullptr, MB_OK | icon);
    return false;
}

bool AskQuestion(const char16_t* text) { return AskQuestion(Wide(text)); }
void ShowError(const char16_t* text) { ShowError(Wide(text)); }
void ShowInformation(const char16_t* text) { ShowInformation(Wide(text)); }
void ShowWarning(const char16_t* text) { ShowWarning(Wide(text)); }
