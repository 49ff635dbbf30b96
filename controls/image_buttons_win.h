// Pictures from the executable's bitmap resources, and the label-based buttons.
#pragma once
#include <cstdint>

#include "controls/custom_control_win.h"

// Picture control with auto size on.
class TclImage : public kf::Image {
public:
    explicit TclImage(kf::Component* owner) : kf::Image(owner) { kf::Image::SetAutoSize(true); }

    virtual void SetParent(kf::Form* parent) { kf::Image::SetParent(parent); }
    virtual void SetAnchors(kf::Anchors anchors) { kf::Image::SetAnchors(anchors); }
    virtual void SetVisible(bool visible) { kf::Image::SetVisible(visible); }
    virtual void SetTop(int value) { kf::Image::SetTop(value); }
    virtual void SetLeft(int value) { kf::Image::SetLeft(value); }
    virtual int GetWidth() const { return kf::Image::GetWidth(); }
    virtual void SetWidth(int value) { kf::Image::SetWidth(value); }
    virtual int GetHeight() const { return kf::Image::GetHeight(); }
    virtual void SetHeight(int value) { kf::Image::SetHeight(value); }
    virtual void SetEnabled(bool enabled) { kf::Image::SetEnabled(enabled); }
    virtual void SetAutoSize(bool autoSize) { kf::Image::SetAutoSize(autoSize); }
};

// Picture that shows the bitmap resource `ImageId` of the running executable.
class TclResImage : public TclImage {
public:
    explicit TclResImage(kf::Component* owner) : TclImage(owner) {}
    int32_t ImageId = -1;
    // Loads bitmap `id` unless it is already the one shown; -1 keeps the current picture.
    void SetImageId(int32_t id);
};

// Centred, word-wrapped Unicode label with a hand cursor.
class TclButton : public TclUniLabel {
public:
    explicit TclButton(kf::Component* owner);
    kf::Color TextColor = 0;
    kf::Color DisabledTextColor = 0xFFFFFF;

    void SetParent(kf::Form* parent) override;
    virtual kf::NotifyEvent GetOnClick() const { return OnClick; }
    virtual void SetOnClick(kf::NotifyEvent handler) { OnClick = std::move(handler); }
    // A tab stop while it is enabled and has a click handler; Enter and Space press it.
    bool CanFocus() const override;
    bool IsButton() const override { return true; }
};

// Label button with a rectangular frame and colours for the normal, hot and disabled states.
class TclLabelButton : public TclButton {
public:
    explicit TclLabelButton(kf::Component* owner);

    kf::Color HotTextColor = 0x800080;
    kf::Color BackColor = 0xFFFFFF;
    kf::Color HotBackColor = 0xFFFFFF;
    kf::Color DisabledBackColor = 0xFFFFFF;
    bool FrameInTextColor = true;
    bool Hot = false;
    bool ButtonEnabled = true;
    kf::NotifyEvent ClickHandler;
    kf::Shape* Frame = nullptr;

    void SetParent(kf::Form* parent) override;
    void SetAnchors(kf::Anchors anchors) override;
    void SetVisible(bool visible) override;
    int GetTop() const override;
    void SetTop(int value) override;
    int GetLeft() const override;
    void SetLeft(int value) override;
    int GetHeight() const override;
    void SetHeight(int value) override;
    int GetWidth() const override;
    void SetWidth(int value) override;
    bool GetEnabled() const override { return ButtonEnabled; }
    void SetEnabled(bool enabled) override;
    kf::NotifyEvent GetOnClick() const override { return ClickHandler; }
    void SetOnClick(kf::NotifyEvent handler) override;
    void SetAutoSize(bool autoSize) override;
    virtual void BringToFront();
    void UpdateColors();

private:
    int Pen() const { return Frame ? Frame->GetPenWidth() : 0; }
};

// A label laid over a bitmap, with a bitmap for the enabled and the disabled state.
class TclImageButton : public TclButton {
public:
    explicit TclImageButton(kf::Component* owner);

    TclResImage* Image = nullptr;
    int32_t ImageId = -1;
    int32_t DisabledImageId = -1;
    int32_t TextMargin = 0;

    void SetParent(kf::Form* parent) override;
    void SetAnchors(kf::Anchors anchors) override;
    void SetVisible(bool visible) override;
    int GetTop() const override;
    void SetTop(int value) override;
    int GetLeft() const override;
    void SetLeft(int value) override;
    int GetHeight() const override;
    void SetHeight(int value) override;
    int GetWidth() const override;
    void SetWidth(int value) override;
    bool GetEnabled() const override;
    void SetEnabled(bool enabled) override;
    void SetTransparent(bool transparent) override;
    kf::NotifyEvent GetOnClick() const override { return handler_; }
    void SetOnClick(kf::NotifyEvent handler) override;
    RECT FocusRect() const override;

    virtual void SetTextMargin(int32_t margin);
    virtual void UpdateCursor();
    virtual void BringToFront();
    virtual void UpdateState();

protected:
    bool HasClickHandler() const { return handler_ != nullptr; }

private:
    kf::NotifyEvent handler_;
};

// Image button with a bitmap for the hot state (mouse over the label).
class TclHotImageButton : public TclImageButton {
public:
    explicit TclHotImageButton(kf::Component* owner);
    int32_t HotImageId = -1;
    bool Hot = false;
    void UpdateState() override;
};
