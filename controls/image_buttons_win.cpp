#include "controls/image_buttons_win.h"

// ---------------------------------------------------------------------------------------------
// TclResImage

void TclResImage::SetImageId(int32_t id) {
    if (id == ImageId) return;
    ImageId = id;
    // With -1 only the id changes and the old picture stays, yet going back to the former id loads
    // it again: 5, -1, 5 loads twice.
    if (id != -1) LoadFromResource(id);
}

// ---------------------------------------------------------------------------------------------
// TclButton

TclButton::TclButton(kf::Component* owner) : TclUniLabel(owner) {
    kf::Label::SetCursor(kf::crHandPoint);
    kf::Label::SetAutoSize(false);
    SetLayout(kf::tlCenter);
    SetAlignment(kf::taCenter);
    SetWordWrap(true);
    SetShowAccelChar(true);
    SetTabStop(true);
}

bool TclButton::CanFocus() const { return kf::Label::CanFocus() && GetEnabled() && GetOnClick() != nullptr; }

void TclButton::SetParent(kf::Form* parent) {
    TclUniLabel::SetParent(parent);
    if (parent) {
        // TextColor is applied on parenting, so a value set between construction and this call
        // takes effect.
        FontRef().color = TextColor;
        FontChanged();
    }
}

// ---------------------------------------------------------------------------------------------
// TclLabelButton

TclLabelButton::TclLabelButton(kf::Component* owner) : TclButton(owner) {
    kf::Label::SetTransparent(false);
    kf::Label::SetColor(0xFFFFFF);
    // The inherited white would vanish on the white DisabledBackColor.
    DisabledTextColor = 0x808080;
    Frame = new kf::Shape(owner);
    Frame->SetBrushStyle(kf::bsClear);
    Frame->SetPenWidth(1);
    Frame->SetPenColor(TextColor);
    OnMouseEnter = [this](kf::Component*) {
        Hot = true;
        UpdateColors();
    };
    OnMouseLeave = [this](kf::Component*) {
        Hot = false;
        UpdateColors();
    };
}

// Disabled wins over hot. Hot is tracked while disabled too, so a button enabled under the pointer
// takes the hot colours at once. A frame drawn in the back colour blends into the label.
void TclLabelButton::UpdateColors() {
    kf::Color text = TextColor, back = BackColor;
    if (!ButtonEnabled) {
        text = DisabledTextColor;
        back = DisabledBackColor;
    } else if (Hot) {
        text = HotTextColor;
        back = HotBackColor;
    }
    FontRef().color = text;
    Invalidate();
    kf::Label::SetColor(back);
    if (Frame) Frame->SetPenColor(FrameInTextColor ? text : back);
}

void TclLabelButton::SetParent(kf::Form* parent) {
    TclButton::SetParent(parent);
    if (Frame) Frame->SetParent(parent);
    if (parent) BringToFront();
}

void TclLabelButton::SetAnchors(kf::Anchors anchors) {
    TclButton::SetAnchors(anchors);
    if (Frame) Frame->SetAnchors(anchors);
}

void TclLabelButton::SetVisible(bool visible) {
    TclButton::SetVisible(visible);
    if (Frame) Frame->SetVisible(visible);
}

// The frame gives the outer bounds: after SetTop(10) with a pen of 1 the label itself is at 11,
// but 10 is returned.
int TclLabelButton::GetTop() const { return Frame->GetTop(); }
int TclLabelButton::GetLeft() const { return Frame->GetLeft(); }
int TclLabelButton::GetHeight() const { return Frame->GetHeight(); }
int TclLabelButton::GetWidth() const { return Frame->GetWidth(); }

void TclLabelButton::SetTop(int value) {
    Frame->SetTop(value);
    TclButton::SetTop(value + Pen());
}

void TclLabelButton::SetLeft(int value) {
    Frame->SetLeft(value);
    TclButton::SetLeft(value + Pen());
}

void TclLabelButton::SetHeight(int value) {
    Frame->SetHeight(value);
    TclButton::SetHeight(value - 2 * Pen());
}

void TclLabelButton::SetWidth(int value) {
    Frame->SetWidth(value);
    TclButton::SetWidth(value - 2 * Pen());
}

void TclLabelButton::SetEnabled(bool enabled) {
    // The label itself stays enabled; clearing OnClick stops clicks, while ClickHandler keeps the
    // handler for the next enabling.
    ButtonEnabled = enabled;
    if (enabled) {
        kf::Label::SetCursor(kf::crHandPoint);
        OnClick = ClickHandler;
    } else {
        kf::Label::SetCursor(kf::crDefault);
        OnClick = nullptr;
    }
    UpdateColors();
}

void TclLabelButton::SetOnClick(kf::NotifyEvent handler) {
    ClickHandler = std::move(handler);
    OnClick = ButtonEnabled ? ClickHandler : nullptr;
}

void TclLabelButton::SetAutoSize(bool autoSize) {
    if (autoSize) {
        // Wrapping is off while the label sizes itself, so the text is measured on one line. A
        // label 60 wide then gives a frame of 62 with a pen of 1.
        SetWordWrap(false);
        TclButton::SetAutoSize(true);
        SetWordWrap(true);
        if (Frame) Frame->SetWidth(kf::Label::GetWidth() + 2 * Pen());
    } else {
        TclButton::SetAutoSize(false);
    }
}

void TclLabelButton::BringToFront() {
    // The label goes last to end up on top, where it receives the mouse events behind hover and
    // click.
    if (Frame) Frame->BringToFront();
    kf::Label::BringToFront();
}

// ---------------------------------------------------------------------------------------------
// TclImageButton

TclImageButton::TclImageButton(kf::Component* owner) : TclButton(owner) {
    kf::Label::SetTransparent(true);
    SetShowHint(true);
    Image = new TclResImage(owner);
    Image->SetShowHint(true);
}

void TclImageButton::SetParent(kf::Form* parent) {
    TclButton::SetParent(parent);
    Image->SetParent(parent);
    if (parent) {
        UpdateState();
        BringToFront();
    }
}

void TclImageButton::SetAnchors(kf::Anchors anchors) {
    TclButton::SetAnchors(anchors);
    Image->SetAnchors(anchors);
}

void TclImageButton::SetVisible(bool visible) {
    TclButton::SetVisible(visible);
    Image->SetVisible(visible);
}

int TclImageButton::GetTop() const { return Image->GetTop(); }
int TclImageButton::GetLeft() const { return Image->GetLeft(); }
int TclImageButton::GetHeight() const { return Image->GetHeight(); }
int TclImageButton::GetWidth() const { return Image->GetWidth(); }

void TclImageButton::SetTop(int value) {
    Image->SetTop(value);
    TclButton::SetTop(value + TextMargin);
}

void TclImageButton::SetLeft(int value) {
    Image->SetLeft(value);
    TclButton::SetLeft(value + TextMargin);
}

void TclImageButton::SetHeight(int value) {
    Image->SetHeight(value);
    // With a margin of 4, a height of 30 leaves 22 for the label.
    TclButton::SetHeight(value - 2 * TextMargin);
}

void TclImageButton::SetWidth(int value) {
    Image->SetWidth(value);
    TclButton::SetWidth(value - 2 * TextMargin);
}

bool TclImageButton::GetEnabled() const { return Image->GetEnabled(); }

void TclImageButton::SetEnabled(bool enabled) {
    Image->SetEnabled(enabled);
    UpdateState();
}

void TclImageButton::SetTransparent(bool transparent) {
    TclButton::SetTransparent(transparent);
    Image->SetTransparent(transparent);
}

void TclImageButton::SetOnClick(kf::NotifyEvent handler) {
    handler_ = std::move(handler);
    // The label over the picture stays enabled, so a click through it is let pass only while the
    // button is enabled.
    kf::NotifyEvent guarded;
    // An empty handler leaves both events empty. Otherwise the enabled state is checked at click
    // time, so SetEnabled needs no rewiring, and the handler receives the button as sender
    // whichever part was clicked.
    if (handler_) {
        guarded = [this](kf::Component*) {
            if (GetEnabled() && handler_) handler_(this);
        };
    }
    OnClick = guarded;
    // The picture needs it too, because a margin leaves its border uncovered by the label.
    Image->OnClick = guarded;
    UpdateCursor();
}

RECT TclImageButton::FocusRect() const {
    RECT r = Image->BoundsRect();
    if (Image->GetWidth() >= 16 && Image->GetHeight() >= 16) InflateRect(&r, -3, -3);
    else InflateRect(&r, 2, 2);
    return r;
}

void TclImageButton::SetTextMargin(int32_t margin) {
    TextMargin = margin;
    TclButton::SetTop(Image->GetTop() + margin);
    TclButton::SetLeft(Image->GetLeft() + margin);
    TclButton::SetHeight(Image->GetHeight() - 2 * margin);
    TclButton::SetWidth(Image->GetWidth() - 2 * margin);
}

void TclImageButton::UpdateCursor() {
    int c = GetEnabled() && handler_ ? kf::crHandPoint : kf::crDefault;
    kf::Label::SetCursor(c);
    Image->SetCursor(c);
}

void TclImageButton::BringToFront() {
    Image->BringToFront();
    kf::Label::BringToFront();
}

// An id of -1 keeps the picture shown before. The label is refitted last because auto size may
// have changed the picture with the new bitmap.
void TclImageButton::UpdateState() {
    if (GetEnabled()) {
        Image->SetImageId(ImageId);
        FontRef().color = TextColor;
    } else {
        Image->SetImageId(DisabledImageId);
        FontRef().color = DisabledTextColor;
    }
    Invalidate();
    UpdateCursor();
    TclButton::SetHeight(Image->GetHeight() - 2 * TextMargin);
    TclButton::SetWidth(Image->GetWidth() - 2 * TextMargin);
}

// ---------------------------------------------------------------------------------------------
// TclHotImageButton

TclHotImageButton::TclHotImageButton(kf::Component* owner) : TclImageButton(owner) {
    // These events come from the label, so the margin around it does not count as hot.
    OnMouseEnter = [this](kf::Component*) {
        Hot = true;
        UpdateState();
    };
    OnMouseLeave = [this](kf::Component*) {
        Hot = false;
        UpdateState();
    };
}

void TclHotImageButton::UpdateState() {
    // The hot bitmap needs a click handler as well as the pointer, so a button without an action
    // does not light up. A HotImageId of -1 leaves the bitmap already shown.
    if (GetEnabled()) Image->SetImageId(Hot && HasClickHandler() ? HotImageId : ImageId);
    else Image->SetImageId(DisabledImageId);
    UpdateCursor();
    TclButton::SetHeight(Image->GetHeight() - 2 * TextMargin);
    TclButton::SetWidth(Image->GetWidth() - 2 * TextMargin);
}
