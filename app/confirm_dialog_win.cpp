#include "app/confirm_dialog_win.h"

#include <windows.h>

#include "common/msg_list.h"
#include "controls/boxes_win.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/text_win.h"

namespace {

constexpr kf::Color kDialogBack = 0x385114;  // RGB(20,81,56)

TclLabelButton* MakeDialogButton(TFormMsgDialog* dialog, int left) {
    auto* b = new TclLabelButton(dialog);
    b->SetParent(dialog);
    b->TextColor = kf::Rgb(224, 224, 224);
    b->HotTextColor = kf::clWhite;
    b->SetWidth(100);
    b->SetHeight(24);
    b->SetTransparent(true);
    b->SetEnabled(true);
    b->SetLeft(left);
    // The top is taken from the client height at creation; the anchors then hold the button to the
    // lower right corner when the dialog changes size.
    b->SetTop(dialog->GetClientHeight() - 40);
    b->SetAnchors(kf::akRight | kf::akBottom);
    b->UpdateColors();
    return b;
}

template <class T>
T* Made(T* dialog) {
    dialog->MinWidth = 165;
    dialog->SetColor(kDialogBack);
    kf::Font f = dialog->GetFont();
    f.color = kf::clWhite;
    dialog->SetFont(f);
    // The handle is asked for first, so Initialise does not run without a window. On failure the
    // dialog is deleted here and the caller gets null.
    if (!dialog->Handle() || !dialog->Initialise()) {
        delete dialog;
        return nullptr;
    }
    return dialog;
}

}  // namespace

void TraceFocus(kf::Form* form) {
    kf::Control* c = form ? form->FocusedControl() : nullptr;
    std::wstring what = L"-";
    if (c) {
        if (auto* l = dynamic_cast<kf::Label*>(c)) what = l->GetCaption();
        if (auto* b = dynamic_cast<TclCaptionCheckBox*>(c)) what = b->Caption->GetCaption();
        if (what.empty() || what == L"-") what = c->GetHint();
        if (what.empty()) what = c->Name;
        if (what.empty()) what = L"?";
    }
    TraceText(L"Replikon focus: ", what);
}

TclMainMsgDialog::TclMainMsgDialog(kf::Component* owner) : TFormMsgDialog(owner) {
    OnFocusChange = [this](kf::Component*) { TraceFocus(this); };
}

bool TclMainMsgDialog::Initialise() {
    if (!AddFrameBox(this)) return false;
    if (!TFormMsgDialog::Initialise()) return false;
    ProductPicture = new TclResImage(this);
    ProductPicture->SetParent(this);
    ProductPicture->SetTransparent(true);
    ProductPicture->SetImageId(IDB_PRODUCT_MARK);
    ProductPicture->SetLeft(4);
    ProductPicture->SetTop(4);
    const int pictureBottom = ProductPicture->GetTop() + ProductPicture->GetHeight();
    AddMoveArea(this, GetClientWidth(), pictureBottom);
    Symbol->SetTop(pictureBottom + 8);
    MessageLabel->SetTop(Symbol->GetTop() + 8);
    FirstButton = MakeDialogButton(this, 150);
    SecondButton = MakeDialogButton(this, 270);
    // Both clicks go through virtual methods, so a derived dialog changes the answer's effect by
    // overriding them.
    FirstButton->SetOnClick([this](kf::Component*) { CloseWithYes(); });
    SecondButton->SetOnClick([this](kf::Component*) { CloseWithNo(); });
    OkTextId = kMsgOk;
    CancelTextId = kMsgCancel;
    YesTextId = kMsgYes;
    NoTextId = kMsgNo;
    return !ProductPicture->Picture().Empty();
}

int TclMainMsgDialog::GetFitHeight() { return TFormMsgDialog::GetFitHeight() + 70; }

TclMainMsgDialog* CreateMainMsgDialog(kf::Component* owner) { return Made(new TclMainMsgDialog(owner)); }

// ---------------------------------------------------------------------------------------------

TclConfirmDialog::TclConfirmDialog(kf::Component* owner) : TclMainMsgDialog(owner) {}

bool TclConfirmDialog::Initialise() {
    if (!TclMainMsgDialog::Initialise()) return false;
    // Set after the base Initialise, which writes its own Yes and No texts into the same fields.
    YesTextId = kMsgStart;
    NoTextId = kMsgCancel;
    HintLabel = new TclUniLabel(this);
    HintLabel->SetParent(this);
    HintLabel->SetVisible(false);
    return true;
}

void TclConfirmDialog::EnableMainForm(bool enabled) {
    if (MainForm && MainForm->Handle()) EnableWindow(MainForm->Handle(), enabled ? TRUE : FALSE);
}

void TclConfirmDialog::AskStart(const std::wstring& details) {
    if (GetVisible()) return;
    EnableMainForm(false);
    if (MainForm) SetFontCharset(MainForm->GetFont().charset);
    const char16_t* text = GetMessageText(kMsgAskStartClone);
    std::wstring question = text ? reinterpret_cast<const wchar_t*>(text) : L"";
    if (!details.empty()) question += L"\r\n\r\n" + details;
    TraceText(L"Replikon question: ", question);
    PrepareQuestion(question.c_str());
    Show();
    BringToFront();
}

void TclConfirmDialog::CloseWithYes() {
    TFormMsgDialog::CloseWithYes();
    // The form is enabled before OnStart, so the callback finds it usable and the dialog closed.
    EnableMainForm(true);
    if (OnStart) OnStart();
}

void TclConfirmDialog::CloseWithNo() {
    TFormMsgDialog::CloseWithNo();
    // Here the callback comes first: the main form is still disabled while OnRelease runs.
    if (OnRelease) OnRelease();
    EnableMainForm(true);
}

void TclConfirmDialog::CancelConfirmIfShown(clDisk* disk) {
    if (!GetVisible() || !disk) return;
    if (ShowsDisk && ShowsDisk(disk)) CloseWithNo();
}

TclConfirmDialog* CreateConfirmDialog(kf::Component* owner, kf::Form* mainForm) {
    TclConfirmDialog* d = Made(new TclConfirmDialog(owner));
    if (d) d->MainForm = mainForm;
    return d;
}
