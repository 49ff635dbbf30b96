#include "controls/form_utils_win.h"

#include <shlobj.h>

#include "winsupport/os.h"

// ---------------------------------------------------------------------------------------------
// TclFormMove

TclFormMove::TclFormMove(kf::Component* owner) : kf::Control(owner) {
    kf::Control::SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    SetCursor(kf::crSizeAll);
}

// The control travels with the form, so after each step the pointer is back at the same spot
// inside it, and StartX and StartY stay valid without updates. With StartX 10, a move to x 14
// takes a form at left 200 to 204.
void TclFormMove::Apply(int x, int y) {
    kf::Form* p = GetParent();
    if (!p) return;
    p->SetBounds(x + p->GetLeft() - StartX, y + p->GetTop() - StartY, p->GetWidth(), p->GetHeight());
}

void TclFormMove::MouseDown(kf::MouseButton b, unsigned shift, int x, int y) {
    kf::Control::MouseDown(b, shift, x, y);
    if (b != kf::mbLeft) return;
    Dragging = true;
    StartX = x;
    StartY = y;
}

void TclFormMove::MouseMove(unsigned shift, int x, int y) {
    kf::Control::MouseMove(shift, x, y);
    // Testing the button as well as Dragging keeps the form still if the release never reached
    // MouseUp.
    if (Dragging && (shift & kf::ssLeft)) Apply(x, y);
}

void TclFormMove::MouseUp(kf::MouseButton b, unsigned shift, int x, int y) {
    kf::Control::MouseUp(b, shift, x, y);
    if (b != kf::mbLeft || !Dragging) return;
    // Cleared before Apply, so a mouse move arriving while the form is placed no longer counts as
    // dragging.
    Dragging = false;
    Apply(x, y);
}

// ---------------------------------------------------------------------------------------------
// TclFormResize

TclFormResize::TclFormResize(kf::Component* owner) : kf::Control(owner) {}

// Each mode anchors the zone to the edge it resizes, so it follows that edge. An unknown mode
// returns before anything changes: a new control stays inert, a configured one keeps its mode.
void TclFormResize::SetMode(int mode) {
    switch (mode) {
    case 2:
        kf::Control::SetAnchors(kf::akTop | kf::akRight | kf::akBottom);
        SetCursor(kf::crSizeWE);
        break;
    case 8:
        kf::Control::SetAnchors(kf::akLeft | kf::akRight | kf::akBottom);
        SetCursor(kf::crSizeNS);
        break;
    case 10:
        kf::Control::SetAnchors(kf::akRight | kf::akBottom);
        SetCursor(kf::crSizeNWSE);
        break;
    default:
        return;
    }
    Mode = mode;
    reacts_ = true;
}

// The zone moves with the edge, so the start point needs no update: client width 400, StartX 3 and
// x 13 give 410, and the pointer is then at 3 again.
void TclFormResize::Apply(int x, int y) {
    kf::Form* p = GetParent();
    if (!p) return;
    if (Mode == 8 || Mode == 10) p->SetClientHeight(y + p->GetClientHeight() - StartY);
    if (Mode == 2 || Mode == 10) p->SetClientWidth(x + p->GetClientWidth() - StartX);
}

void TclFormResize::MouseDown(kf::MouseButton b, unsigned shift, int x, int y) {
    kf::Control::MouseDown(b, shift, x, y);
    if (!reacts_ || b != kf::mbLeft) return;
    Dragging = true;
    StartX = x;
    StartY = y;
}

void TclFormResize::MouseMove(unsigned shift, int x, int y) {
    kf::Control::MouseMove(shift, x, y);
    if (reacts_ && Dragging && (shift & kf::ssLeft)) Apply(x, y);
}

void TclFormResize::MouseUp(kf::MouseButton b, unsigned shift, int x, int y) {
    kf::Control::MouseUp(b, shift, x, y);
    if (!reacts_ || b != kf::mbLeft || !Dragging) return;
    Dragging = false;
    Apply(x, y);
}

// ---------------------------------------------------------------------------------------------
// Functions

TclFormMove* AddMoveArea(kf::Form* window, int width, int height) {
    if (!window) return nullptr;
    auto* m = new TclFormMove(window);
    m->SetBounds(0, 0, width, height);
    m->SetParent(window);
    m->kf::Control::SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    return m;
}

bool AddSizeGrip(kf::Form* window, int bitmap) {
    if (!window) return false;
    auto* grip = new TclResImage(window);
    grip->SetTransparent(true);
    grip->SetImageId(bitmap);
    // Tested before any zone exists, so the grip is all there is to undo. An id of -1 ends here
    // too, because SetImageId ignores the value a new picture already holds.
    if (grip->Picture().Empty()) {
        delete grip;
        return false;
    }
    int cw = window->GetClientWidth(), ch = window->GetClientHeight();
    int gw = grip->GetWidth(), gh = grip->GetHeight();
    grip->SetParent(window);
    grip->kf::Control::SetBounds(cw - gw, ch - gh, gw, gh);
    grip->kf::Control::SetAnchors(kf::akRight | kf::akBottom);

    // With a 400 by 300 client area and a 16 by 16 grip, the right strip starts at x 392 and the
    // bottom strip at y 292, both 8 thick. The corner covers the whole grip from 384, 284 and
    // overlaps both strips.
    auto* right = new TclFormResize(window);
    right->SetParent(window);
    right->kf::Control::SetBounds(cw - gw / 2, 0, gw / 2, ch);
    right->SetMode(2);
    auto* bottom = new TclFormResize(window);
    bottom->SetParent(window);
    bottom->kf::Control::SetBounds(0, ch - gh / 2, cw, gh / 2);
    bottom->SetMode(8);
    auto* corner = new TclFormResize(window);
    corner->SetParent(window);
    corner->kf::Control::SetBounds(cw - gw, ch - gh, gw, gh);
    corner->SetMode(10);
    return true;
}

void RemoveCaption(kf::Form* window) {
    if (!window || !window->Handle()) return;
    HWND h = window->Handle();
    // Read before the style changes, because the old client size becomes the new outer size.
    int cw = window->GetClientWidth(), ch = window->GetClientHeight();
    LONG style = GetWindowLongW(h, GWL_STYLE);
    SetWindowLongW(h, GWL_STYLE, LONG(DWORD(style) & 0xFF3FFFFFu));
    // Windows caches frame data, so the style change needs SWP_FRAMECHANGED to take effect.
    SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    window->SetBounds(window->GetLeft(), window->GetTop(), cw, ch);
}

void CentreOver(kf::Form* control, kf::Form* form) {
    if (!control || !form) return;
    // A form at left 100 and 800 wide puts a 300 wide control at 350. A wider control gets a
    // negative offset and sticks out on both sides.
    int left = form->GetLeft() + (form->GetWidth() - control->GetWidth()) / 2;
    int top = form->GetTop() + (form->GetHeight() - control->GetHeight()) / 2;
    control->SetBounds(left, top, control->GetWidth(), control->GetHeight());
}

void CentreOverMainForm(kf::Form* form) { CentreOver(form, kf::App()->MainForm); }

TclCustomBox* AddFrameBox(kf::Form* window) {
    if (!window) return nullptr;
    auto* box = new TclCustomBox(window);
    box->SetBrushStyle(kf::bsClear);
    box->kf::Control::SetBounds(0, 0, window->GetClientWidth(), window->GetClientHeight());
    box->SetParent(window);
    box->kf::Control::SetAnchors(kf::akAll);
    return box;
}

TclLabelButton* CreateDefaultLabelButton(kf::Form* owner) {
    if (!owner) return nullptr;
    auto* b = new TclLabelButton(owner);
    b->SetParent(owner);
    // These are outer sizes: with a frame pen of 1 the label inside becomes 98 by 22.
    b->SetWidth(100);
    b->SetHeight(24);
    b->SetTransparent(false);
    b->BringToFront();
    return b;
}

void RaiseMinWidth(kf::Form* form, int w) {
    if (form && form->GetMinWidth() < w) form->SetMinWidth(w);
}

void RaiseMinHeight(kf::Form* form, int h) {
    if (form && form->GetMinHeight() < h) form->SetMinHeight(h);
}

static kf::Shape* AddBand(kf::Form* window, int top, int height, kf::Anchors anchors) {
    if (!window) return nullptr;
    auto* s = new kf::Shape(window);
    s->SetPenColor(0xF0F0F0);
    s->SetBrushColor(0xF0F0F0);
    s->SetBounds(0, top, window->GetClientWidth(), height);
    s->SetParent(window);
    s->SetAnchors(anchors);
    s->SendToBack();
    return s;
}

kf::Shape* AddBottomBand(kf::Form* window, int height) {
    // Needed ahead of the check in AddBand, since the client height is read first. Height 300 and
    // a band of 40 give top 260.
    if (!window) return nullptr;
    return AddBand(window, window->GetClientHeight() - height, height, kf::akLeft | kf::akRight | kf::akBottom);
}

kf::Shape* AddTopBand(kf::Form* window, int top, int height) {
    return AddBand(window, top, height, kf::akLeft | kf::akTop | kf::akRight);
}

bool SetPictureIcon(kf::Image* picture, HICON icon) {
    if (!picture || !icon) return false;
    ICONINFO ii{};
    int w = 32, h = 32;
    if (GetIconInfo(icon, &ii)) {
        BITMAP b{};
        if (ii.hbmColor && GetObjectW(ii.hbmColor, sizeof b, &b)) {
            w = b.bmWidth;
            h = b.bmHeight;
        } else if (ii.hbmMask && GetObjectW(ii.hbmMask, sizeof b, &b)) {
            w = b.bmWidth;
            // Without a colour bitmap the mask holds the AND and XOR halves one above the other,
            // so a 32 by 64 mask means a 32 by 32 icon.
            h = b.bmHeight / 2;
        }
        // GetIconInfo creates these bitmaps for the caller, who must delete them.
        if (ii.hbmColor) DeleteObject(ii.hbmColor);
        if (ii.hbmMask) DeleteObject(ii.hbmMask);
    }
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made from the screen DC because a new memory DC holds a monochrome bitmap, and one
    // compatible with that would lose the colours.
    HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
    ReleaseDC(nullptr, screen);
    if (!bmp) {
        DeleteDC(dc);
        return false;
    }
    HGDIOBJ old = SelectObject(dc, bmp);
    RECT r{0, 0, w, h};
    HBRUSH key = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(dc, &r, key);
    DeleteObject(key);
    DrawIconEx(dc, 0, 0, icon, w, h, 0, nullptr, DI_NORMAL);
    SelectObject(dc, old);
    DeleteDC(dc);
    picture->Picture().Assign(bmp);
    picture->SetTransparent(true);
    picture->PictureChanged();
    return true;
}

bool SetShellIcon(kf::Image* picture, const char* path, bool open) {
    if (!picture || !path) return false;
    HICON icon = HICON(GetShellIcon(path, open));
    if (!icon) return false;
    bool ok = SetPictureIcon(picture, icon);
    DestroyIcon(icon);
    return ok;
}

bool SetSpecialFolderIcon(kf::Image* picture, int csidl) {
    if (!picture) return false;
    HWND owner = picture->GetParent() ? picture->GetParent()->Handle() : nullptr;
    LPITEMIDLIST list = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(owner, csidl, &list)) || !list) return false;
    HICON icon = HICON(GetShellIconByIdList(list));
    // Freed before the icon test, so both outcomes release the list.
    CoTaskMemFree(list);
    if (!icon) return false;
    bool ok = SetPictureIcon(picture, icon);
    DestroyIcon(icon);
    return ok;
}

void PopupAtCursor(kf::PopupMenu* menu) {
    if (!menu) return;
    POINT p{0, 0};
    GetCursorPos(&p);
    kf::Form* active = kf::App()->ActiveForm();
    HWND owner = active && active->Handle() ? active->Handle() : kf::App()->Handle();
    // Windows closes a popup menu on an outside click only if its owner is in the foreground.
    if (active && active->Handle()) SetForegroundWindow(active->Handle());
    menu->Popup(p.x, p.y, owner);
}

bool PopupAtCursorDetached(kf::PopupMenu* menu) {
    if (!menu) return false;
    POINT p{0, 0};
    GetCursorPos(&p);
    return menu->PopupDetached(p.x, p.y);
}
