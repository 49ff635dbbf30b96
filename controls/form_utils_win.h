// Moving and resizing captionless windows, and the small helpers the programs build windows with.
#pragma once
#include "controls/boxes_win.h"

// Invisible control over a window's drag band: a left-button drag moves the window.
class TclFormMove : public kf::Control {
public:
    explicit TclFormMove(kf::Component* owner);
    bool Dragging = false;
    int StartX = 0, StartY = 0;

    void MouseDown(kf::MouseButton b, unsigned shift, int x, int y) override;
    void MouseMove(unsigned shift, int x, int y) override;
    void MouseUp(kf::MouseButton b, unsigned shift, int x, int y) override;

private:
    void Apply(int x, int y);
};

// Invisible control over a window edge or corner: a left-button drag resizes the window.
class TclFormResize : public kf::Control {
public:
    explicit TclFormResize(kf::Component* owner);
    bool Dragging = false;
    int StartX = 0, StartY = 0;
    int Mode = 0;  // 2 right edge, 8 bottom edge, 10 bottom-right corner; 0 does not react

    void SetMode(int mode);
    void MouseDown(kf::MouseButton b, unsigned shift, int x, int y) override;
    void MouseMove(unsigned shift, int x, int y) override;
    void MouseUp(kf::MouseButton b, unsigned shift, int x, int y) override;

private:
    void Apply(int x, int y);
    bool reacts_ = false;
};

TclFormMove* AddMoveArea(kf::Form* window, int width, int height);
// Grip picture at the bottom-right corner and three resize zones; false when a part is missing.
bool AddSizeGrip(kf::Form* window, int bitmap);
void RemoveCaption(kf::Form* window);
// `control` is a form; the helpers take forms because only forms are centred.
void CentreOver(kf::Form* control, kf::Form* form);
void CentreOverMainForm(kf::Form* form);
TclCustomBox* AddFrameBox(kf::Form* window);
TclLabelButton* CreateDefaultLabelButton(kf::Form* owner);
void RaiseMinWidth(kf::Form* form, int w);
void RaiseMinHeight(kf::Form* form, int h);
kf::Shape* AddBottomBand(kf::Form* window, int height);
kf::Shape* AddTopBand(kf::Form* window, int top, int height);
bool SetShellIcon(kf::Image* picture, const char* path, bool open);
bool SetSpecialFolderIcon(kf::Image* picture, int csidl);
void PopupAtCursor(kf::PopupMenu* menu);
// The menu at the cursor without blocking the caller (PopupDetached); false when it is not opened.
bool PopupAtCursorDetached(kf::PopupMenu* menu);

// Draws an icon into the picture (key colour background, transparent).
bool SetPictureIcon(kf::Image* picture, HICON icon);
