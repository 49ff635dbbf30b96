#include "controls/boxes_win.h"

// ---------------------------------------------------------------------------------------------
// TclCheckBox

TclCheckBox::TclCheckBox(kf::Component* owner) : TclResImage(owner) {
    kf::Image::SetCursor(kf::crHandPoint);
    SetTabStop(true);
}

RECT TclCheckBox::FocusRect() const {
    RECT r = BoundsRect();
    InflateRect(&r, 2, 2);
    return r;
}

// The six bitmaps need consecutive numbers: with first = 100, unchecked is 102 and mixed disabled
// is 105.
void TclCheckBox::SetImageRange(int32_t first) {
    CheckedImageId = first;
    CheckedDisabledImageId = first + 1;
    UncheckedImageId = first + 2;
    UncheckedDisabledImageId = first + 3;
    MixedImageId = first + 4;
    MixedDisabledImageId = first + 5;
    UpdateImage();
}

void TclCheckBox::SetParent(kf::Form* parent) {
    TclResImage::SetParent(parent);
    UpdateImage();
}

void TclCheckBox::SetEnabled(bool enabled) {
    TclResImage::SetEnabled(enabled);
    UpdateImage();
}

void TclCheckBox::SetState(int state) {
    // Values outside 0 to 2 and the present state are ignored, so OnChange fires only for a real
    // change and a handler that sets the same state again does not recurse.
    if (state < 0 || state > 2 || state == State) return;
    State = uint8_t(state);
    if (OnChange) OnChange(this);
    // Runs after the handler and reads State afresh, so a state changed by the handler shows the
    // right picture.
    UpdateImage();
}

void TclCheckBox::UpdateImage() {
    int32_t id;
    if (GetEnabled()) id = State == 1 ? CheckedImageId : State == 2 ? MixedImageId : UncheckedImageId;
    else id = State == 1 ? CheckedDisabledImageId : State == 2 ? MixedDisabledImageId : UncheckedDisabledImageId;
    SetImageId(id);
}

void TclCheckBox::Click() {
    State = State == 0 ? 1 : 0;
    if (OnChange) OnChange(this);
    if (OnClick) OnClick(this);
    UpdateImage();
}

// ---------------------------------------------------------------------------------------------
// TclCaptionCheckBox

TclCaptionCheckBox::TclCaptionCheckBox(kf::Component* owner) : TclCheckBox(owner) {
    Caption = new kf::Label(owner);
    Caption->SetCaption(L" ");
    Caption->SetShowHint(true);
    Caption->SetTransparent(true);
    Caption->SetAutoSize(true);
    // A click on the caption toggles the box like a click on the box itself.
    Caption->OnClick = [this](kf::Component*) {
        // Disabling the box does not disable the label, so the caption has to check the box
        // itself.
        if (kf::Image::GetEnabled()) Click();
    };
    Caption->SetCursor(kf::crHandPoint);
}

void TclCaptionCheckBox::SetParent(kf::Form* parent) {
    TclCheckBox::SetParent(parent);
    Caption->SetParent(parent);
}

void TclCaptionCheckBox::SetTop(int value) {
    TclCheckBox::SetTop(value);
    Caption->SetTop(value + 4);
}

void TclCaptionCheckBox::SetLeft(int value) {
    TclCheckBox::SetLeft(value);
    // The base class is named because this class's own GetWidth includes the caption. The gap of 8
    // recurs in GetWidth, SetWidth and Relayout and must stay the same in all of them.
    Caption->SetLeft(value + TclCheckBox::GetWidth() + 8);
}

int TclCaptionCheckBox::GetWidth() const { return TclCheckBox::GetWidth() + Caption->GetWidth() + 8; }

// The value is the total width and the box keeps its own: 200 with a box of 16 leaves 176 for the
// caption.
void TclCaptionCheckBox::SetWidth(int value) { Caption->SetWidth(value - TclCheckBox::GetWidth() - 8); }

int TclCaptionCheckBox::GetHeight() const {
    int box = TclCheckBox::GetHeight();
    // The caption's lower edge measured from the top of the box: 4 down and 15 high gives 19,
    // which wins over a box of 16.
    int cap = Caption->GetTop() + Caption->GetHeight() - kf::Image::GetTop();
    return box > cap ? box : cap;
}

void TclCaptionCheckBox::SetVisible(bool visible) {
    TclCheckBox::SetVisible(visible);
    Caption->SetVisible(visible);
}

void TclCaptionCheckBox::SetAnchors(kf::Anchors anchors) {
    TclCheckBox::SetAnchors(anchors);
    Caption->SetAnchors(anchors);
}

void TclCaptionCheckBox::SetCaptionText(const std::wstring& text) {
    Caption->SetCaption(text);
    Relayout();
}

void TclCaptionCheckBox::SetMaxWidth(int32_t w) {
    MaxWidth = w;
    Relayout();
}

RECT TclCaptionCheckBox::FocusRect() const {
    RECT r = BoundsRect();
    if (Caption && Caption->GetVisible()) {
        RECT c = Caption->BoundsRect();
        UnionRect(&r, &r, &c);
    }
    InflateRect(&r, 2, 2);
    return r;
}

void TclCaptionCheckBox::Relayout() {
    // The caption first returns to its natural size and loses its old hint, because the test below
    // must measure the full text, not a width cut earlier.
    Caption->SetWordWrap(false);
    Caption->SetAutoSize(true);
    Caption->SetTop(kf::Image::GetTop() + 4);
    Caption->SetHint(L"");
    // A MaxWidth of 0 means no limit. With 150, a box of 16 and a caption of 180, the total of 204
    // is too wide: the caption is cut to 126 and its full text moves into the hint.
    if (MaxWidth != 0 && GetWidth() > MaxWidth) {
        Caption->SetAutoSize(false);
        Caption->SetWidth(MaxWidth - TclCheckBox::GetWidth() - 8);
        Caption->SetHint(Caption->GetCaption());
    }
}

// ---------------------------------------------------------------------------------------------
// TclStdProgress

TclStdProgress::TclStdProgress(kf::Component* owner) : TclCustomProgress(owner) { Gauge = new kf::Gauge(owner); }

void TclStdProgress::SetParent(kf::Form* parent) {
    TclCustomProgress::SetParent(parent);
    Gauge->SetParent(parent);
    // Each new parent sets the height to 16 again, so another height has to be set after
    // SetParent.
    if (parent) Gauge->SetHeight(16);
}

void TclStdProgress::SetVisible(bool visible) {
    TclCustomProgress::SetVisible(visible);
    Gauge->SetVisible(visible);
}

void TclStdProgress::SetTop(int value) {
    TclCustomProgress::SetTop(value);
    Gauge->SetTop(value);
}

void TclStdProgress::SetLeft(int value) {
    TclCustomProgress::SetLeft(value);
    Gauge->SetLeft(value);
}

void TclStdProgress::SetWidth(int value) {
    TclCustomProgress::SetWidth(value);
    Gauge->SetWidth(value);
}

void TclStdProgress::SetHeight(int value) {
    TclCustomProgress::SetHeight(value);
    Gauge->SetHeight(value);
}

void TclStdProgress::SetAnchors(kf::Anchors anchors) {
    TclCustomProgress::SetAnchors(anchors);
    Gauge->SetAnchors(anchors);
}

kf::Font& TclStdProgress::GetFont() { return Gauge->FontRef(); }

void TclStdProgress::SetProgress(double value) {
    // Cut toward zero; values outside 0..100 (and NaN) are held at the ends.
    int p = 0;
    // 99.9 gives 99, so the bar is full only at 100. NaN fails both comparisons and leaves 0.
    if (value >= 100.0) p = 100;
    else if (value > 0.0) p = int(value);
    Gauge->SetProgress(p);
}
