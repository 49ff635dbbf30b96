// Shapes, image check boxes and progress bars of the control library.
#pragma once
#include <cstdint>

#include "controls/image_buttons_win.h"

// Rectangle shape (black 1-pixel pen, white solid brush) with the uniform operations.
class TclCustomBox : public kf::Shape {
public:
    explicit TclCustomBox(kf::Component* owner) : kf::Shape(owner) {}

    virtual void SetParent(kf::Form* parent) { kf::Shape::SetParent(parent); }
    virtual void SetAnchors(kf::Anchors anchors) { kf::Shape::SetAnchors(anchors); }
    virtual void SetVisible(bool visible) { kf::Shape::SetVisible(visible); }
    virtual void SetTop(int value) { kf::Shape::SetTop(value); }
    virtual void SetLeft(int value) { kf::Shape::SetLeft(value); }
    virtual void SetHeight(int value) { kf::Shape::SetHeight(value); }
    virtual void SetWidth(int value) { kf::Shape::SetWidth(value); }
    virtual kf::NotifyEvent GetOnClick() const { return OnClick; }
    virtual void SetOnClick(kf::NotifyEvent handler) { OnClick = std::move(handler); }
    virtual void BringToFront() { kf::Shape::BringToFront(); }
};

// Image check box with three states (0 unchecked, 1 checked, 2 mixed), one bitmap per state.
class TclCheckBox : public TclResImage {
public:
    explicit TclCheckBox(kf::Component* owner);

    uint8_t State = 0;
    int32_t CheckedImageId = -1, CheckedDisabledImageId = -1;
    int32_t UncheckedImageId = -1, UncheckedDisabledImageId = -1;
    int32_t MixedImageId = -1, MixedDisabledImageId = -1;
    kf::NotifyEvent OnClick;     // after a click has changed the state
    kf::NotifyEvent OnChange;    // whenever the state changes

    void SetParent(kf::Form* parent) override;
    void SetEnabled(bool enabled) override;
    void SetState(int state);
    void SetChecked(bool checked) { SetState(checked ? 1 : 0); }
    bool IsChecked() const { return State == 1 || State == 2; }
    void UpdateImage();
    // Sets the six bitmaps in the order checked, checked disabled, unchecked, unchecked disabled,
    // mixed, mixed disabled, starting at `first` (IDB_CHECK_CHECKED in the main program).
    void SetImageRange(int32_t first);
    // A click on the picture: 1 and 2 go to 0, 0 goes to 1; then OnChange, OnClick, the new picture.
    void Click() override;
    // The mark goes around the box; Space ticks it.
    RECT FocusRect() const override;
};

// Check box with a caption beside it.
class TclCaptionCheckBox : public TclCheckBox {
public:
    explicit TclCaptionCheckBox(kf::Component* owner);

    kf::Label* Caption = nullptr;
    int32_t MaxWidth = 0;

    void SetParent(kf::Form* parent) override;
    void SetTop(int value) override;
    void SetLeft(int value) override;
    int GetWidth() const override;
    void SetWidth(int value) override;
    int GetHeight() const override;
    void SetVisible(bool visible) override;
    // The box and its caption: both keep their distances to the same edges on a resize.
    void SetAnchors(kf::Anchors anchors) override;
    kf::Font& GetCaptionFont() { return Caption->FontRef(); }
    void SetCaptionText(const std::wstring& text);
    int32_t GetMaxWidth() const { return MaxWidth; }
    void SetMaxWidth(int32_t w);
    void Relayout();
    // Around the box and its caption.
    RECT FocusRect() const override;
};

// Progress-bar interface; the base does nothing.
class TclCustomProgress : public TclCustomControl {
public:
    explicit TclCustomProgress(kf::Component* owner) : TclCustomControl(owner) {}

    virtual double GetProgress() const { return 0.0; }
    virtual void SetProgress(double value) {}
    virtual kf::Color GetForeColor() const { return 0; }
    virtual void SetForeColor(kf::Color color) {}
    virtual kf::Color GetBackColor() const { return 0xFFFFFF; }
    virtual void SetBackColor(kf::Color color) {}
    virtual kf::Font& GetFont() { return FontRef(); }
    virtual void SetBorderStyle(int style) {}
    virtual int GetBorderStyle() const { return 0; }
    virtual bool GetShowText() const { return true; }
    virtual void SetShowText(bool show) {}
};

// Progress bar that wraps the gauge.
class TclStdProgress : public TclCustomProgress {
public:
    explicit TclStdProgress(kf::Component* owner);
    kf::Gauge* Gauge = nullptr;

    void SetParent(kf::Form* parent) override;
    void SetVisible(bool visible) override;
    void SetTop(int value) override;
    void SetLeft(int value) override;
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    void SetAnchors(kf::Anchors anchors) override;
    int GetHeight() const override { return Gauge->GetHeight(); }
    kf::Font& GetFont() override;
    double GetProgress() const override { return double(Gauge->GetProgress()); }
    void SetProgress(double value) override;
    kf::Color GetForeColor() const override { return Gauge->GetForeColor(); }
    void SetForeColor(kf::Color color) override { Gauge->SetForeColor(color); }
    kf::Color GetBackColor() const override { return Gauge->GetBackColor(); }
    void SetBackColor(kf::Color color) override { Gauge->SetBackColor(color); }
    int GetBorderStyle() const override { return Gauge->GetBorderStyle(); }
    void SetBorderStyle(int style) override { Gauge->SetBorderStyle(style); }
    bool GetShowText() const override { return Gauge->GetShowText(); }
    void SetShowText(bool show) override { Gauge->SetShowText(show); }
    void BringToFront() override { Gauge->BringToFront(); }
};
