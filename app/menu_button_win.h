// The left panel's menu button: a hot image button with the source and target drive icons laid
// over its bitmap.
#pragma once

#include "controls/image_buttons_win.h"

class TclMenuButton : public TclHotImageButton {
public:
    explicit TclMenuButton(kf::Component* owner);

    TclImage* FirstDriveIcon = nullptr;   // the source disk's drive icon
    TclImage* SecondDriveIcon = nullptr;  // the target disk's drive icon

    // Drive icons relative to the button.
    static constexpr int kIconTop = 10;
    static constexpr int kFirstIconLeft = 24;
    static constexpr int kSecondIconLeft = 104;

    void SetParent(kf::Form* parent) override;
    void SetAnchors(kf::Anchors anchors) override;
    void SetVisible(bool visible) override;
    void SetTop(int value) override;
    void SetLeft(int value) override;
    void SetEnabled(bool enabled) override;
    // The bitmap first, then the two icons, then the caption label.
    void BringToFront() override;
};
