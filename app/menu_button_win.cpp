/*
 * Keeps two drive icons in step with the image button they lie on. The icons are separate controls
 * on the same form, so each setter here applies its change to the button and to both icons. A
 * property changed past these overrides would leave the icons behind.
 */
#include "app/menu_button_win.h"

TclMenuButton::TclMenuButton(kf::Component* owner) : TclHotImageButton(owner) {
    // Both icons get the button's owner as their own owner, not the button itself.
    FirstDriveIcon = new TclImage(owner);
    SecondDriveIcon = new TclImage(owner);
    FirstDriveIcon->SetTransparent(true);
    SecondDriveIcon->SetTransparent(true);
}

void TclMenuButton::SetParent(kf::Form* parent) {
    // The icons get the parent first: the button's own SetParent brings every part to the front.
    FirstDriveIcon->SetParent(parent);
    SecondDriveIcon->SetParent(parent);
    TclHotImageButton::SetParent(parent);
}

void TclMenuButton::SetAnchors(kf::Anchors anchors) {
    TclHotImageButton::SetAnchors(anchors);
    FirstDriveIcon->SetAnchors(anchors);
    SecondDriveIcon->SetAnchors(anchors);
}

void TclMenuButton::SetVisible(bool visible) {
    TclHotImageButton::SetVisible(visible);
    FirstDriveIcon->SetVisible(visible);
    SecondDriveIcon->SetVisible(visible);
}

void TclMenuButton::SetTop(int value) {
    TclHotImageButton::SetTop(value);
    FirstDriveIcon->SetTop(value + kIconTop);
    SecondDriveIcon->SetTop(value + kIconTop);
}

// The icons take their place from the button's new left edge: 10 puts them at 34 and 114.
void TclMenuButton::SetLeft(int value) {
    TclHotImageButton::SetLeft(value);
    FirstDriveIcon->SetLeft(value + kFirstIconLeft);
    SecondDriveIcon->SetLeft(value + kSecondIconLeft);
}

void TclMenuButton::SetEnabled(bool enabled) {
    TclHotImageButton::SetEnabled(enabled);
    FirstDriveIcon->SetEnabled(enabled);
    SecondDriveIcon->SetEnabled(enabled);
}

void TclMenuButton::BringToFront() {
    Image->BringToFront();
    if (FirstDriveIcon) FirstDriveIcon->BringToFront();
    if (SecondDriveIcon) SecondDriveIcon->BringToFront();
    kf::Label::BringToFront();
}
