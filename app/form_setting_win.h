// The setting window: language choice and, in the main program's form, autorun.
#pragma once

#include <functional>

#include "common/msg_list.h"
#include "controls/form_utils_win.h"

// The language operations on the window's combo box.
class clComboLanguageChoice : public clLanguageChoice {
public:
    explicit clComboLanguageChoice(kf::ComboBox* combo) : combo_(combo) {}
    void ClearItems() override { combo_->Clear(); }
    int AddItem(const char16_t* name, clMsgObject* language) override {
        return combo_->AddItem(reinterpret_cast<const wchar_t*>(name), language);
    }
    int GetItemCount() const override { return combo_->Count(); }
    clMsgObject* GetItemLanguage(int index) const override {
        return static_cast<clMsgObject*>(combo_->ItemObject(index));
    }
    int GetSelected() const override { return combo_->GetItemIndex(); }
    void SetSelected(int index) override { combo_->SetItemIndex(index); }
    void SetCharset(int charset) override {
        combo_->FontRef().charset = charset;
        combo_->FontChanged();
    }

private:
    kf::ComboBox* combo_;
};

class TFormSetting : public kf::Form {
public:
    explicit TFormSetting(kf::Component* owner);

    TclUniLabel* LblSelLang = nullptr;
    kf::ComboBox* ComboLang = nullptr;
    TclLabelButton* CloseButton = nullptr;
    bool LanguageChanged = false;
    // Relabels every window of the program after a language change (the main page list binds it).
    std::function<void()> ApplyLanguageAll;

    // At creation; false when a part is missing.
    virtual bool InitSetting();
    virtual void ApplySettingLanguage();
    void ComboLangChange();
    // Shows the window modally; saves the language afterwards when it was changed.
    virtual void ShowSetting();

    // The parts of ShowSetting around the modal show (tests show the window without waiting).
    virtual void BeginSetting();
    virtual void EndSetting();

    clComboLanguageChoice* Choice() { return &choice_; }

private:
    clComboLanguageChoice choice_;
};

class TclSetupForm : public TFormSetting {
public:
    explicit TclSetupForm(kf::Component* owner) : TFormSetting(owner) {}

    TclCaptionCheckBox* AutorunBox = nullptr;

    bool InitSetting() override;
    void ApplySettingLanguage() override;
    void BeginSetting() override;
    void EndSetting() override;
    void AutorunClick();
};

// Black title band over the window's width with the product picture at its left and a move area.
kf::Shape* AddTitleBand(kf::Form* window);
