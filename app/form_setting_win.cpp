/*
 * Runs the language window and, in the derived form, an autorun box. Picking a language relabels
 * the program and this window at once, while the setting is saved after the modal show ends.
 * ShowSetting brackets that show with the virtual BeginSetting and EndSetting, through which the
 * derived form hooks in its box. InitSetting fills the combo and adds the bands and the button, so
 * it comes before the first show.
 */
#include "app/form_setting_win.h"
#include "app/page_disk_to_disk_win.h"

#include "common/msg_text_win.h"
#include "common/settings.h"
#include "winsupport/bitmap_numbers.h"

kf::Shape* AddTitleBand(kf::Form* window) {
    if (!window) return nullptr;
    auto* band = new kf::Shape(window);
    band->SetBrushColor(kf::clBlack);
    band->SetPenColor(kf::clBlack);
    band->SetBounds(0, 0, window->GetClientWidth(), 28);
    band->SetParent(window);
    band->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    auto* picture = new TclResImage(window);
    picture->SetParent(window);
    picture->SetImageId(IDB_TITLE);
    picture->SetLeft(0);
    picture->SetTop(0);
    AddMoveArea(window, window->GetClientWidth(), 28);
    return band;
}

// ---- TFormSetting -------------------------------------------------------------------------------

TFormSetting::TFormSetting(kf::Component* owner)
    : kf::Form(owner, L"TFormSetting", kf::bsNoBorder), choice_(nullptr) {
    SetCaption(L"Setting");
    SetColor(kf::clWhite);
    SetClientSize(356, 141);
    SetAlwaysOnTop(true);
    LblSelLang = new TclUniLabel(this);
    LblSelLang->SetParent(this);
    LblSelLang->SetLeft(24);
    LblSelLang->SetTop(42);
    ComboLang = new kf::ComboBox(this);
    ComboLang->SetBounds(112, 40, 169, 21);
    ComboLang->SetCursor(kf::crHandPoint);
    ComboLang->SetParent(this);
    ComboLang->OnChange = [this](kf::Component*) { ComboLangChange(); };
    // The combo did not exist yet in the initializer list, so choice_ began with a null pointer.
    // None of its operations may run before this assignment.
    choice_ = clComboLanguageChoice(ComboLang);
    AddFrameBox(this);
}

bool TFormSetting::InitSetting() {
    FillLanguageCombo(&choice_, kMsgLanguageName);
    if (!AddTitleBand(this)) return false;
    if (!AddBottomBand(this, 40)) return false;
    CloseButton = CreateStandardButton(this);
    if (!CloseButton) return false;
    // In the 356 by 141 client area the button ends at 340 and its top is 111. The right and
    // bottom anchors keep these distances when the derived form changes the height later.
    CloseButton->SetLeft(GetClientWidth() - CloseButton->GetWidth() - 16);
    CloseButton->SetTop(GetClientHeight() - 30);
    CloseButton->SetAnchors(kf::akRight | kf::akBottom);
    CloseButton->SetOnClick([this](kf::Component*) { Close(); });
    DefaultControl = CloseButton;
    CancelControl = CloseButton;
    return true;
}

void TFormSetting::ApplySettingLanguage() {
    int charset = GetLanguageCharset();
    SetFontCharset(charset);
    LblSelLang->FontRef().charset = charset;
    LblSelLang->FontChanged();
    LblSelLang->SetCaption(Text(kMsgSelectLanguage));
    // The label's width depends on the language, so the combo moves after the caption is set: a
    // label 100 wide at 24 puts it at 132.
    ComboLang->SetLeft(LblSelLang->GetLeft() + LblSelLang->GetWidth() + 8);
    SelectCurrentInCombo(&choice_);
    if (CloseButton) {
        CloseButton->FontRef().charset = charset;
        CloseButton->FontChanged();
        CloseButton->SetCaption(Text(kMsgClose));
    }
}

void TFormSetting::ComboLangChange() {
    if (!TakeComboLanguage(&choice_)) return;
    if (ApplyLanguageAll) ApplyLanguageAll();
    ApplySettingLanguage();
    LanguageChanged = true;
}

void TFormSetting::BeginSetting() {
    // The window is reused, so a change from an earlier show must not cause another save.
    LanguageChanged = false;
    ApplySettingLanguage();
    CentreOverMainForm(this);
}

void TFormSetting::EndSetting() {
    if (LanguageChanged) SaveLanguageSetting();
}

void TFormSetting::ShowSetting() {
    BeginSetting();
    ShowModal();
    EndSetting();
}

// ---- TclSetupForm -------------------------------------------------------------------------------

bool TclSetupForm::InitSetting() {
    if (!TFormSetting::InitSetting()) return false;
    AutorunBox = new TclCaptionCheckBox(this);
    AutorunBox->SetImageRange(IDB_CHECK_CHECKED);
    AutorunBox->SetParent(this);
    AutorunBox->SetLeft(LblSelLang->GetLeft());
    AutorunBox->SetTop(ComboLang->GetTop() + ComboLang->GetHeight() + 8);
    AutorunBox->SetChecked(false);
    // Leaves 56 pixels under the box, which starts 8 below the combo. The close button's top is 30
    // above the bottom edge, so 26 pixels stay free between them.
    SetClientHeight(ComboLang->GetTop() + ComboLang->GetHeight() + AutorunBox->GetHeight() + 64);
    return true;
}

void TclSetupForm::ApplySettingLanguage() {
    TFormSetting::ApplySettingLanguage();
    if (!AutorunBox) return;
    AutorunBox->GetCaptionFont().charset = GetFont().charset;
    AutorunBox->Caption->FontChanged();
    AutorunBox->SetCaptionText(Text(kMsgAutorun));
}

void TclSetupForm::BeginSetting() {
    if (AutorunBox) {
        // The current state is filled in while no handler is attached, so this cannot reach
        // SetAutorun. EndSetting detaches the handler again to keep that true for the next show.
        AutorunBox->SetChecked(IsAutorunOn());
        AutorunBox->OnClick = [this](kf::Component*) { AutorunClick(); };
    }
    TFormSetting::BeginSetting();
}

void TclSetupForm::EndSetting() {
    TFormSetting::EndSetting();
    if (AutorunBox) AutorunBox->OnClick = nullptr;
}

// Takes effect on the click itself, without waiting for the window to close as the language
// setting does.
void TclSetupForm::AutorunClick() { SetAutorun(AutorunBox && AutorunBox->IsChecked()); }
