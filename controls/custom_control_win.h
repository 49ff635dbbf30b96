// Root classes of the control library: the plain custom control and the two label kinds.
// Every property operation is virtual so that composite controls can move all their parts in step.
#pragma once
#include "platform/forms/forms_win.h"

// Predefined cursor numbers used across the library.
constexpr int crHandPoint = kf::crHandPoint;
constexpr int crDefault = kf::crDefault;

// A plain, non-windowed control that paints nothing.
class TclCustomControl : public kf::Control {
public:
    explicit TclCustomControl(kf::Component* owner) : kf::Control(owner) {}

    virtual void SetParent(kf::Form* parent) { kf::Control::SetParent(parent); }
    virtual void SetAnchors(kf::Anchors anchors) { kf::Control::SetAnchors(anchors); }
    virtual void SetAlign(kf::Align align) { kf::Control::SetAlign(align); }
    virtual void SetVisible(bool visible) { kf::Control::SetVisible(visible); }
    virtual void SetTop(int value) { kf::Control::SetTop(value); }
    virtual void SetLeft(int value) { kf::Control::SetLeft(value); }
    virtual int GetHeight() const { return kf::Control::GetHeight(); }
    virtual void SetHeight(int value) { kf::Control::SetHeight(value); }
    virtual void SetWidth(int value) { kf::Control::SetWidth(value); }
    virtual void SetEnabled(bool enabled) { kf::Control::SetEnabled(enabled); }
    virtual void SetCursor(int cursor) { kf::Control::SetCursor(cursor); }
    virtual kf::NotifyEvent GetOnClick() const { return OnClick; }
    virtual void SetOnClick(kf::NotifyEvent handler) { OnClick = std::move(handler); }
    // Nothing here; composites bring their parts to the front.
    virtual void BringToFront() {}
};

// Unicode label, transparent from creation.
class TclUniLabel : public kf::Label {
public:
    explicit TclUniLabel(kf::Component* owner) : kf::Label(owner) { kf::Label::SetTransparent(true); }

    virtual void SetParent(kf::Form* parent) { kf::Label::SetParent(parent); }
    virtual void SetAnchors(kf::Anchors anchors) { kf::Label::SetAnchors(anchors); }
    virtual void SetVisible(bool visible) { kf::Label::SetVisible(visible); }
    virtual int GetTop() const { return kf::Label::GetTop(); }
    virtual void SetTop(int value) { kf::Label::SetTop(value); }
    virtual int GetLeft() const { return kf::Label::GetLeft(); }
    virtual void SetLeft(int value) { kf::Label::SetLeft(value); }
    virtual int GetHeight() const { return kf::Label::GetHeight(); }
    virtual void SetHeight(int value) { kf::Label::SetHeight(value); }
    virtual int GetWidth() const { return kf::Label::GetWidth(); }
    virtual void SetWidth(int value) { kf::Label::SetWidth(value); }
    virtual bool GetEnabled() const { return kf::Label::GetEnabled(); }
    virtual void SetEnabled(bool enabled) { kf::Label::SetEnabled(enabled); }
    virtual void SetTransparent(bool transparent) { kf::Label::SetTransparent(transparent); }
    virtual bool GetAutoSize() const { return kf::Label::GetAutoSize(); }
    virtual void SetAutoSize(bool autoSize) { kf::Label::SetAutoSize(autoSize); }
};

// Label with a fixed size whose text ends with an ellipsis when it does not fit.
class TclLabel : public kf::Label {
public:
    explicit TclLabel(kf::Component* owner) : kf::Label(owner) {
        kf::Label::SetTransparent(true);
        kf::Label::SetAutoSize(false);
        kf::Label::SetEndEllipsis(true);
    }

    virtual void SetParent(kf::Form* parent) { kf::Label::SetParent(parent); }
    virtual void SetAnchors(kf::Anchors anchors) { kf::Label::SetAnchors(anchors); }
    virtual void SetVisible(bool visible) { kf::Label::SetVisible(visible); }
    virtual void SetTop(int value) { kf::Label::SetTop(value); }
    virtual void SetLeft(int value) { kf::Label::SetLeft(value); }
    virtual void SetHeight(int value) { kf::Label::SetHeight(value); }
    virtual void SetWidth(int value) { kf::Label::SetWidth(value); }
    virtual void SetEnabled(bool enabled) { kf::Label::SetEnabled(enabled); }
    virtual void SetTransparent(bool transparent) { kf::Label::SetTransparent(transparent); }
};
