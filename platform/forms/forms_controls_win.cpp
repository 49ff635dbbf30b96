// Components, graphics objects and the controls of the forms layer.
#include "platform/forms/forms_win.h"

#include "platform/base/window_messages.h"

#include <commctrl.h>

#include <algorithm>
#include <new>
#include <map>
#include <tuple>

namespace kf {

// ---------------------------------------------------------------------------------------------
// Component

Component::Component(Component* owner) : owner_(owner) {
    // The owner keeps a bare pointer and deletes it in its destructor, so an owned component must
    // come from new unless it is destroyed before its owner.
    if (owner_) owner_->owned_.push_back(this);
}

Component::~Component() {
    destroying_ = true;
    // Deletes the newest component first. Each one is taken off the list and loses its owner_
    // before the delete, so its destructor does not call back into Remove while this loop works on
    // owned_.
    while (!owned_.empty()) {
        Component* c = owned_.back();
        owned_.pop_back();
        c->owner_ = nullptr;
        delete c;
    }
    if (owner_ && !owner_->destroying_) owner_->Remove(this);
}

void Component::Remove(Component* c) {
    // Unlinks without deleting; a component that is not in the list is ignored.
    auto it = std::find(owned_.begin(), owned_.end(), c);
    if (it != owned_.end()) owned_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Font

HFONT Font::Handle() const {
    using Key = std::tuple<std::wstring, int, bool, bool, bool, int>;
    // One HFONT per distinct set of attributes, kept for the life of the process and shared by the
    // Font objects that match, so a caller must not delete it. The colour is left out of the key
    // because a GDI font has none; painting sets it on the device context.
    static std::map<Key, HFONT> cache;
    Key key{name, height, bold, italic, underline, charset};
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = italic ? 1 : 0;
    lf.lfUnderline = underline ? 1 : 0;
    lf.lfCharSet = BYTE(charset);
    lf.lfQuality = DEFAULT_QUALITY;
    // A longer name is cut to LF_FACESIZE - 1 characters plus the closing null.
    lstrcpynW(lf.lfFaceName, name.c_str(), LF_FACESIZE);
    HFONT f = CreateFontIndirectW(&lf);
    cache[key] = f;
    return f;
}

// ---------------------------------------------------------------------------------------------
// Bitmap

static int g_bitmapLoads = 0;
// Counts successful loads only; LoadFromResource raises the number after the handle is known to be
// good.
int BitmapResourceLoads() { return g_bitmapLoads; }

Bitmap::~Bitmap() { Clear(); }

void Bitmap::Clear() {
    if (handle_) DeleteObject(handle_);
    handle_ = nullptr;
    width_ = height_ = 0;
}

// Takes ownership of the handle: the next Clear or Assign, or the destructor, deletes it. A null
// handle leaves an empty bitmap of size 0 x 0.
void Bitmap::Assign(HBITMAP bmp) {
    Clear();
    handle_ = bmp;
    if (bmp) {
        BITMAP b{};
        GetObjectW(bmp, sizeof b, &b);
        width_ = b.bmWidth;
        // The height is kept positive because PixelAt and Image::Paint use it as a row limit.
        height_ = b.bmHeight < 0 ? -b.bmHeight : b.bmHeight;
    }
}

bool Bitmap::LoadFromResource(int id) {
    HBITMAP bmp = HBITMAP(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0,
                                     LR_CREATEDIBSECTION));
    // A failed load leaves the present picture and the load count as they were.
    if (!bmp) return false;
    ++g_bitmapLoads;
    Assign(bmp);
    return true;
}

Color Bitmap::PixelAt(int x, int y) const {
    if (!handle_ || x < 0 || y < 0 || x >= width_ || y >= height_) return clNone;
    // GetPixel needs a device context, so the bitmap is selected into a memory one for the call.
    // The old object goes back before DeleteDC; a bitmap can be selected into one context at a
    // time, and Image::Paint needs it too.
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, handle_);
    COLORREF c = GetPixel(dc, x, y);
    SelectObject(dc, old);
    DeleteDC(dc);
    return Color(c);
}

// ---------------------------------------------------------------------------------------------
// Control

Control::Control(Component* owner) : Component(owner) {}

Control::~Control() {
    // Without this the form would be left with a pointer to a destroyed control.
    if (parent_) parent_->RemoveControl(this);
}

void Control::SetParent(Form* parent) {
    if (parent == parent_) return;
    if (parent_) {
        // Has to come before the removal: Invalidate works through parent_, and it is the old form
        // that must repaint the area the control leaves.
        Invalidate();
        parent_->RemoveControl(this);
    }
    parent_ = parent;
    if (parent_) {
        parent_->Insert(this);
        if (parentFont_) {
            font_ = parent_->GetFont();
            ParentFontChanged();
        }
        // The distances that anchors keep are measured against the new form from here on.
        RecordAnchorBase();
    }
    // Runs for a null parent too, so that a WinControl drops its window. The font is settled by
    // now, so a WinControl that creates its window here applies the right one.
    ParentChanged();
    Invalidate();
}

void Control::SetTabStop(bool t) {
    if (t == tabStop_) return;
    tabStop_ = t;
    // A control that leaves the tab order also gives up the focus, as CanFocus would now refuse
    // it.
    if (!t && parent_ && parent_->FocusedControl() == this) parent_->SetFocusedControl(nullptr);
}

bool Control::CanFocus() const { return tabStop_ && parent_ && visible_ && enabled_; }

bool Control::Focused() const { return parent_ && parent_->FocusedControl() == this; }

void Control::SetFocus() {
    if (parent_) parent_->SetFocusedControl(this);
}

// A 16 x 16 control gets a 10 x 10 mark inside it, a 15 x 15 one gets a 19 x 19 mark around it.
RECT Control::FocusRect() const {
    RECT r = BoundsRect();
    // Inside a control large enough to hold the mark, around a small one.
    if (width_ >= 16 && height_ >= 16) InflateRect(&r, -3, -3);
    else InflateRect(&r, 2, 2);
    return r;
}

// Moves the control without touching the anchor base, which is why ApplyAnchors and the
// constructors use it. Negative sizes become 0, and unchanged bounds return early with no repaint
// and no BoundsChanged.
void Control::SetBoundsRaw(int left, int top, int width, int height) {
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    if (left == left_ && top == top_ && width == width_ && height == height_) return;
    // Invalidate reads the current fields, so it is called once for the old place and again, after
    // the change, for the new one.
    Invalidate();
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    Invalidate();
    BoundsChanged();
}

// A deliberate placement: the new bounds become the base for later resizing, even when they equal
// the present ones.
void Control::SetBounds(int left, int top, int width, int height) {
    SetBoundsRaw(left, top, width, height);
    RecordAnchorBase();
}

void Control::RecordAnchorBase() {
    baseLeft_ = left_;
    baseTop_ = top_;
    baseWidth_ = width_;
    baseHeight_ = height_;
    if (parent_) {
        baseCW_ = parent_->GetClientWidth();
        baseCH_ = parent_->GetClientHeight();
    } else {
        // -1 marks a base taken without a form; ApplyAnchors does nothing until a new base is
        // recorded.
        baseCW_ = baseCH_ = -1;
    }
}

void Control::ApplyAnchors(int cw, int ch) {
    if (baseCW_ < 0) return;
    int l = left_, t = top_, w = width_, h = height_;
    // Growth is counted from the recorded base and not from the last size, so repeated resizing
    // adds up no error. A width of 50 with dw -80 is held at 0 by SetBoundsRaw and comes back as
    // 50 once dw is 0 again.
    int dw = cw - baseCW_, dh = ch - baseCH_;
    // An aligned control takes its full edge of the client area, whatever other aligned controls
    // are there; its anchors play no part.
    switch (align_) {
    case alClient: l = 0; t = 0; w = cw; h = ch; break;
    case alTop: l = 0; w = cw; break;
    case alBottom: l = 0; w = cw; t = ch - h; break;
    case alLeft: t = 0; h = ch; break;
    case alRight: t = 0; h = ch; l = cw - w; break;
    case alNone:
        // With a base client width of 400, left 300 and width 80, a client of 500 gives dw 100.
        // Anchored right alone, the control moves to left 400; anchored left and right, it stays
        // at 300 and becomes 180 wide.
        if (anchors_ & akRight) {
            if (anchors_ & akLeft) w = baseWidth_ + dw;
            else l = baseLeft_ + dw;
        }
        if (anchors_ & akBottom) {
            if (anchors_ & akTop) h = baseHeight_ + dh;
            else t = baseTop_ + dh;
        }
        break;
    }
    // SetBounds would record the result as a new base and defeat the counting from the old one.
    SetBoundsRaw(l, t, w, h);
}

void Control::SetAnchors(Anchors a) {
    // The new anchors count from where the control stands now, not from its place when the old
    // ones were set.
    anchors_ = a;
    RecordAnchorBase();
}

void Control::SetAlign(Align a) {
    align_ = a;
    // Takes effect at once when there is a form. Going back to alNone leaves the control where the
    // alignment put it.
    if (parent_ && a != alNone) ApplyAnchors(parent_->GetClientWidth(), parent_->GetClientHeight());
}

// When hiding, hover and mouse capture are taken away first, so the form no longer points at a
// hidden control through either. The repaint goes straight to the form because Invalidate skips a
// control that is not visible.
void Control::SetVisible(bool v) {
    if (v == visible_) return;
    visible_ = v;
    if (!v && parent_) {
        if (parent_->hover_ == this) parent_->UpdateHover(nullptr);
        if (parent_->capture_ == this) {
            // Cleared before ReleaseCapture, which makes the system send WM_CAPTURECHANGED before
            // it returns.
            parent_->capture_ = nullptr;
            ReleaseCapture();
        }
    }
    VisibleChanged();
    // A control that goes away leaves its area to be repainted by what lies beneath.
    if (parent_) parent_->InvalidateRect(BoundsRect());
    if (parent_ && parent_->Handle()) {
        // Raise the enter/leave state for the control under the mouse.
        POINT p;
        GetCursorPos(&p);
        ScreenToClient(parent_->Handle(), &p);
        RECT r;
        GetClientRect(parent_->Handle(), &r);
        if (PtInRect(&r, p) && parent_->tracking_) parent_->UpdateHover(parent_->ControlAt(p.x, p.y));
    }
}

void Control::SetEnabled(bool e) {
    if (e == enabled_) return;
    enabled_ = e;
    EnabledChanged();
}

void Control::SetHint(const std::wstring& h) {
    hint_ = h;
    // A tooltip that may be showing for this control is brought up to date without waiting for the
    // mouse to leave and return.
    if (parent_ && parent_->hover_ == this) parent_->UpdateTooltip();
}

void Control::SetColor(Color c) {
    color_ = c;
    Invalidate();
}

void Control::SetFont(const Font& f) {
    font_ = f;
    // A font of its own cuts the control loose from the form's font until SetParentFont(true).
    parentFont_ = false;
    FontChanged();
}

// Asking for the reference already stops the control from following the form's font, even if
// nothing is changed through it. A change made this way does not run FontChanged, so it brings no
// new size and no repaint by itself.
Font& Control::FontRef() {
    parentFont_ = false;
    return font_;
}

void Control::FontChanged() {
    AdjustSize();
    ParentFontChanged();
    Invalidate();
}

void Control::SetParentFont(bool p) {
    parentFont_ = p;
    // Switching off keeps the present font; switching on copies the form's font at once, if there
    // is a form.
    if (p && parent_) {
        font_ = parent_->GetFont();
        FontChanged();
    }
}

void Control::BringToFront() {
    if (parent_) parent_->ZOrder(this, true);
}

void Control::SendToBack() {
    if (parent_) parent_->ZOrder(this, false);
}

void Control::Invalidate() {
    // The form does the drawing, so without a form, or while hidden, there is nothing to repaint.
    if (parent_ && visible_) parent_->InvalidateRect(BoundsRect());
}

bool Control::Hovered() const { return parent_ && parent_->hover_ == this; }

void Control::Click() {
    if (OnClick) OnClick(this);
}
void Control::DblClick() {
    if (OnDblClick) OnDblClick(this);
}
void Control::MouseDown(MouseButton b, unsigned shift, int x, int y) {
    if (OnMouseDown) OnMouseDown(this, b, shift, x, y);
}
void Control::MouseUp(MouseButton b, unsigned shift, int x, int y) {
    if (OnMouseUp) OnMouseUp(this, b, shift, x, y);
}
void Control::MouseMove(unsigned shift, int x, int y) {
    if (OnMouseMove) OnMouseMove(this, shift, x, y);
}
void Control::MouseEnter() {
    if (OnMouseEnter) OnMouseEnter(this);
}
void Control::MouseLeave() {
    if (OnMouseLeave) OnMouseLeave(this);
}

// ---------------------------------------------------------------------------------------------
// Label

Label::Label(Component* owner) : Control(owner) { SetBoundsRaw(0, 0, 65, 13); }

void Label::SetCaption(const std::wstring& c) {
    if (c == caption_) return;
    caption_ = c;
    AdjustSize();
    Invalidate();
    // Handing the hint back unchanged looks idle, but SetHint calls UpdateTooltip for the hovered
    // control, so the tooltip follows the new caption.
    if (GetParent() && GetParent()->HoveredControl() == this) SetHint(GetHint());
}

void Label::SetTransparent(bool t) {
    transparent_ = t;
    Invalidate();
}

void Label::SetAutoSize(bool a) {
    autoSize_ = a;
    // No Invalidate is needed: if the size changes, SetBoundsRaw repaints both the old and the new
    // area.
    AdjustSize();
}

void Label::SetWordWrap(bool w) {
    wordWrap_ = w;
    AdjustSize();
    Invalidate();
}

void Label::SetAlignment(Alignment a) {
    alignment_ = a;
    Invalidate();
}

void Label::SetLayout(TextLayout l) {
    layout_ = l;
    Invalidate();
}

void Label::SetEndEllipsis(bool e) {
    endEllipsis_ = e;
    Invalidate();
}

void Label::SetShowAccelChar(bool s) {
    showAccelChar_ = s;
    AdjustSize();
    Invalidate();
}

wchar_t Label::Mnemonic() const {
    if (!showAccelChar_) return 0;
    // Stops one short of the end, so a trailing & is no mnemonic. A doubled && stands for a plain
    // & and is skipped as a pair: "Save && &Close" passes over the pair and gives C.
    for (size_t i = 0; i + 1 < caption_.size(); ++i) {
        if (caption_[i] != L'&') continue;
        if (caption_[i + 1] == L'&') {
            ++i;
            continue;
        }
        // CharUpperW treats a pointer whose high part is zero as a single character and returns it
        // the same way, hence the casts.
        return wchar_t(reinterpret_cast<uintptr_t>(CharUpperW(reinterpret_cast<LPWSTR>(uintptr_t(caption_[i + 1])))));
    }
    return 0;
}

// Measuring and painting take their flags from here, so that the measured size matches the drawn
// text.
static UINT LabelFlags(const Label& l) {
    UINT f = DT_EXPANDTABS;
    if (!l.GetShowAccelChar()) f |= DT_NOPREFIX;
    if (l.GetWordWrap()) f |= DT_WORDBREAK;
    if (l.GetAlignment() == taCenter) f |= DT_CENTER;
    else if (l.GetAlignment() == taRightJustify) f |= DT_RIGHT;
    return f;
}

SIZE Label::TextExtent() const {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, GetFont().Handle());
    // Wrapped text is measured at the label's own width, at least 1; unwrapped text starts from 0
    // and DT_CALCRECT widens the rectangle as needed.
    RECT r{0, 0, wordWrap_ ? std::max(GetWidth(), 1) : 0, 0};
    // An empty caption is measured as one space to get the height of a line; its width is set back
    // to 0 below.
    std::wstring text = caption_.empty() ? std::wstring(L" ") : caption_;
    DrawTextW(dc, text.c_str(), int(text.size()), &r, (LabelFlags(*this) & ~(DT_CENTER | DT_RIGHT)) | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    SIZE s{r.right - r.left, r.bottom - r.top};
    if (caption_.empty()) s.cx = 0;
    return s;
}

void Label::AdjustSize() {
    if (!autoSize_) return;
    SIZE s = TextExtent();
    // Wrapped text keeps its width and only the height follows. Unwrapped text sets both.
    // SetBounds also makes the result the new anchor base.
    if (wordWrap_) SetBounds(GetLeft(), GetTop(), GetWidth(), s.cy);
    else SetBounds(GetLeft(), GetTop(), s.cx, s.cy);
}

void Label::Paint(HDC dc) {
    RECT r = BoundsRect();
    if (!transparent_) {
        HBRUSH b = CreateSolidBrush(GetColor());
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    if (caption_.empty()) return;
    HGDIOBJ old = SelectObject(dc, GetFont().Handle());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetEnabled() ? GetFont().color : clGray);
    UINT flags = LabelFlags(*this);
    // Left out for wrapped text, because DT_SINGLELINE would turn the wrapping off.
    if (endEllipsis_ && !wordWrap_) flags |= DT_END_ELLIPSIS | DT_SINGLELINE;
    if (layout_ != tlTop) {
        // DrawText can place text vertically only on a single line, so the height is measured
        // first and the top moved down. With a label 40 high and text 26 high, the offset is 7 for
        // tlCenter and 14 for tlBottom.
        RECT calc{0, 0, GetWidth(), 0};
        DrawTextW(dc, caption_.c_str(), int(caption_.size()), &calc, flags | DT_CALCRECT);
        int th = calc.bottom - calc.top;
        int off = layout_ == tlCenter ? (GetHeight() - th) / 2 : GetHeight() - th;
        r.top += off;
    }
    DrawTextW(dc, caption_.c_str(), int(caption_.size()), &r, flags);
    SelectObject(dc, old);
}

SIZE MeasureText(const Font& font, const std::wstring& text) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font.Handle());
    RECT r{0, 0, 0, 0};
    const std::wstring t = text.empty() ? std::wstring(L" ") : text;
    // Unlike a label's own measuring, this counts an & as a visible character and does not wrap.
    DrawTextW(dc, t.c_str(), int(t.size()), &r, DT_EXPANDTABS | DT_NOPREFIX | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    SIZE s{r.right - r.left, r.bottom - r.top};
    if (text.empty()) s.cx = 0;
    return s;
}

// Finds where the text really lies, in the same coordinates as BoundsRect, which can be smaller or
// larger than the label's box. FindTextFaults relies on this to see text that spills out.
RECT LabelTextRect(const Label& label) {
    const std::wstring& text = label.GetCaption();
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, label.GetFont().Handle());
    const UINT flags = LabelFlags(label) & ~(DT_CENTER | DT_RIGHT);
    RECT r{0, 0, label.GetWordWrap() ? std::max(label.GetWidth(), 1) : 0, 0};
    DrawTextW(dc, text.c_str(), int(text.size()), &r, flags | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    const int w = r.right - r.left, h = r.bottom - r.top;
    int x = label.GetLeft(), y = label.GetTop();
    // The offset may be negative: text 70 wide centred in a label 50 wide starts 10 to the left of
    // the label.
    if (label.GetAlignment() == taCenter) x += (label.GetWidth() - w) / 2;
    else if (label.GetAlignment() == taRightJustify) x += label.GetWidth() - w;
    if (label.GetLayout() == tlCenter) y += (label.GetHeight() - h) / 2;
    else if (label.GetLayout() == tlBottom) y += label.GetHeight() - h;
    return RECT{x, y, x + w, y + h};
}

namespace {

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

bool Crosses(const RECT& a, const RECT& b) {
    RECT i;
    // Rectangles that merely touch do not cross: IntersectRect answers 0 for an intersection
    // without area.
    return IntersectRect(&i, &a, &b) != 0;
}

bool HasText(const Label& l) { return l.GetCaption().find_first_not_of(L" \t\r\n") != std::wstring::npos; }

}  // namespace

// First pass: visible controls are sorted into labels with text and windowed controls, and text
// that leaves its room is reported as Cut. Second pass: the text rectangles are compared with one
// another, with the windowed controls and with keepClear. The faults hold pointers to the form's
// controls, so they are good only as long as those live.
std::vector<TextFault> FindTextFaults(const Form& form, const std::vector<RECT>& keepClear) {
    std::vector<TextFault> faults;
    const RECT client{0, 0, form.GetClientWidth(), form.GetClientHeight()};
    std::vector<std::pair<const Label*, RECT>> texts;
    std::vector<const Control*> windowed;
    for (const Control* c : form.Controls()) {
        if (!c->GetVisible()) continue;
        if (c->IsWindowed()) windowed.push_back(c);
        const Label* l = dynamic_cast<const Label*>(c);
        if (!l || !HasText(*l)) continue;
        const RECT text = LabelTextRect(*l);
        RECT room;
        const RECT box = l->BoundsRect();
        // A label wholly outside the client area gets an empty room at its own corner, so its text
        // is reported as Cut.
        if (!IntersectRect(&room, &box, &client)) room = RECT{box.left, box.top, box.left, box.top};
        if (!Inside(text, room)) faults.push_back(TextFault{TextFault::Cut, l, nullptr, text, room});
        texts.emplace_back(l, text);
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        const RECT& t = texts[i].second;
        // Starting at i + 1 reports a pair of labels once and keeps a label from being compared
        // with itself.
        for (size_t j = i + 1; j < texts.size(); ++j)
            if (Crosses(t, texts[j].second))
                faults.push_back(TextFault{TextFault::Overlap, texts[i].first, texts[j].first, t, texts[j].second});
        for (const Control* w : windowed)
            if (Crosses(t, w->BoundsRect()))
                faults.push_back(TextFault{TextFault::Overlap, texts[i].first, w, t, w->BoundsRect()});
        for (const RECT& k : keepClear)
            if (Crosses(t, k)) faults.push_back(TextFault{TextFault::Overlap, texts[i].first, nullptr, t, k});
    }
    return faults;
}

// ---------------------------------------------------------------------------------------------
// Shape

Shape::Shape(Component* owner) : Control(owner) { SetBoundsRaw(0, 0, 65, 65); }

void Shape::SetPenColor(Color c) { penColor_ = c; Invalidate(); }
void Shape::SetPenWidth(int w) { penWidth_ = w; Invalidate(); }
void Shape::SetPenStyle(PenStyle s) { penStyle_ = s; Invalidate(); }
void Shape::SetBrushColor(Color c) { brushColor_ = c; Invalidate(); }
void Shape::SetBrushStyle(BrushStyle s) { brushStyle_ = s; Invalidate(); }
void Shape::SetRounded(bool r) { rounded_ = r; Invalidate(); }

void Shape::Paint(HDC dc) {
    RECT r = BoundsRect();
    // A pen width below 1 is drawn as 1; 0 is reserved here for the missing pen.
    int pw = penStyle_ == psClear ? 0 : std::max(penWidth_, 1);
    // PS_INSIDEFRAME keeps a thick line within the bounds, where an ordinary pen would straddle
    // the edge and leave marks outside the repainted area.
    HPEN pen = pw ? CreatePen(PS_INSIDEFRAME, pw, penColor_) : HPEN(GetStockObject(NULL_PEN));
    HBRUSH brush = brushStyle_ == bsClear ? HBRUSH(GetStockObject(NULL_BRUSH)) : CreateSolidBrush(brushColor_);
    HGDIOBJ op = SelectObject(dc, pen);
    HGDIOBJ ob = SelectObject(dc, brush);
    int extra = pw ? 0 : 1;  // a null pen draws one pixel short
    if (rounded_) {
        // The corners take a quarter of the shorter side: the default 65 x 65 gives an ellipse of
        // 16 x 16.
        int d = std::min(GetWidth(), GetHeight()) / 4;
        RoundRect(dc, r.left, r.top, r.right + extra, r.bottom + extra, d, d);
    } else {
        Rectangle(dc, r.left, r.top, r.right + extra, r.bottom + extra);
    }
    // GDI does not delete an object that is still selected, so the old pen and brush go back
    // first. Stock objects belong to the system and are not deleted.
    SelectObject(dc, op);
    SelectObject(dc, ob);
    if (pw) DeleteObject(pen);
    if (brushStyle_ != bsClear) DeleteObject(brush);
}

// ---------------------------------------------------------------------------------------------
// Image

Image::Image(Component* owner) : Control(owner) { SetBoundsRaw(0, 0, 105, 105); }

bool Image::LoadFromResource(int id) {
    // On failure the old picture and size stay, and nothing is repainted.
    if (!picture_.LoadFromResource(id)) return false;
    PictureChanged();
    return true;
}

void Image::PictureChanged() {
    AdjustSize();
    Invalidate();
}

void Image::SetAutoSize(bool a) {
    autoSize_ = a;
    AdjustSize();
}

void Image::SetTransparent(bool t) {
    transparent_ = t;
    Invalidate();
}

void Image::SetCenter(bool c) {
    center_ = c;
    Invalidate();
}

void Image::AdjustSize() {
    // With no picture the control keeps its size, so it does not shrink to nothing after a Clear.
    if (autoSize_ && !picture_.Empty()) SetBounds(GetLeft(), GetTop(), picture_.Width(), picture_.Height());
}

void Image::Paint(HDC dc) {
    if (picture_.Empty()) return;
    int w = picture_.Width(), h = picture_.Height();
    int x = GetLeft(), y = GetTop();
    if (center_) {
        x += (GetWidth() - w) / 2;
        y += (GetHeight() - h) / 2;
    }
    // A centred picture is drawn whole, even past the control's edges: 140 wide in a control of
    // 100 starts 20 to the left. Otherwise it is cropped at the right and bottom.
    int cw = std::min(w, center_ ? w : GetWidth());
    int ch = std::min(h, center_ ? h : GetHeight());
    HDC src = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(src, picture_.Handle());
    if (transparent_) {
        // The bottom left pixel of the picture names the colour that is not drawn. Source and
        // target sizes are equal, so nothing is scaled.
        COLORREF key = GetPixel(src, 0, h - 1);
        TransparentBlt(dc, x, y, cw, ch, src, 0, 0, cw, ch, key);
    } else {
        BitBlt(dc, x, y, cw, ch, src, 0, 0, SRCCOPY);
    }
    SelectObject(src, old);
    DeleteDC(src);
}

// ---------------------------------------------------------------------------------------------
// Gauge

Gauge::Gauge(Component* owner) : Control(owner) { SetBoundsRaw(0, 0, 100, 100); }

void Gauge::SetProgress(int p) {
    // Values are held within the present range, so a wider range must be set before a progress
    // that needs it: 150 with max_ at 100 is stored as 100.
    p = std::max(min_, std::min(max_, p));
    if (p == progress_) return;
    progress_ = p;
    Invalidate();
}

void Gauge::SetRange(int minValue, int maxValue) {
    // An empty or reversed range is refused, because PercentDone divides by max_ - min_.
    if (maxValue <= minValue) return;
    min_ = minValue;
    max_ = maxValue;
    progress_ = std::max(min_, std::min(max_, progress_));
    Invalidate();
}

// Widened before the multiplication, which could overflow an int. The result is rounded down: 2 in
// a range of 0 to 3 gives 66.
int Gauge::PercentDone() const { return int((long long)(progress_ - min_) * 100 / (max_ - min_)); }

void Gauge::SetForeColor(Color c) { fore_ = c; Invalidate(); }
void Gauge::SetBackColor(Color c) { back_ = c; Invalidate(); }
void Gauge::SetBorderStyle(int s) { border_ = s; Invalidate(); }
void Gauge::SetShowText(bool s) { showText_ = s; Invalidate(); }

static void FillColor(HDC dc, const RECT& r, Color c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
}

void Gauge::Paint(HDC dc) {
    RECT r = BoundsRect();
    if (border_) {
        HBRUSH b = CreateSolidBrush(clBlack);
        FrameRect(dc, &r, b);
        DeleteObject(b);
        InflateRect(&r, -1, -1);
    }
    int inner = r.right - r.left;
    // Worked out from the whole percent, so that bar and text agree: 250 pixels at 33 percent give
    // 82.
    int filled = inner * PercentDone() / 100;
    RECT done{r.left, r.top, r.left + filled, r.bottom};
    RECT rest{r.left + filled, r.top, r.right, r.bottom};
    FillColor(dc, done, fore_);
    FillColor(dc, rest, back_);
    if (!showText_) return;
    wchar_t text[16];
    wsprintfW(text, L"%d%%", PercentDone());
    HGDIOBJ old = SelectObject(dc, GetFont().Handle());
    SetBkMode(dc, TRANSPARENT);
    UINT f = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
    // The text takes the opposite colour over each part so it reads on both.
    int save = SaveDC(dc);
    // The same text is drawn twice at the same place, each time clipped to one part of the bar, so
    // a digit that lies across the boundary changes colour in the middle.
    IntersectClipRect(dc, rest.left, rest.top, rest.right, rest.bottom);
    SetTextColor(dc, fore_);
    DrawTextW(dc, text, -1, &r, f);
    // Drops the clip region; otherwise the next IntersectClipRect would meet the first one and
    // leave nothing to draw in.
    RestoreDC(dc, save);
    save = SaveDC(dc);
    IntersectClipRect(dc, done.left, done.top, done.right, done.bottom);
    SetTextColor(dc, back_);
    DrawTextW(dc, text, -1, &r, f);
    RestoreDC(dc, save);
    SelectObject(dc, old);
}

// ---------------------------------------------------------------------------------------------
// ProgressBar

ProgressBar::ProgressBar(Component* owner) : Control(owner) { SetBoundsRaw(0, 0, 150, 16); }

void ProgressBar::SetPosition(int p) {
    p = std::max(min_, std::min(max_, p));
    // Records the clamped value of each call, also when it equals the present position and no
    // repaint follows. SetRange may move the position too, but adds nothing here.
    history_.push_back(p);
    if (p == position_) return;
    position_ = p;
    Invalidate();
}

void ProgressBar::SetRange(int minValue, int maxValue) {
    // Refused because Paint divides by max_ - min_.
    if (maxValue <= minValue) return;
    min_ = minValue;
    max_ = maxValue;
    position_ = std::max(min_, std::min(max_, position_));
    Invalidate();
}

// Mixes two colours channel by channel: num 0 gives a, num equal to den gives b. A channel going
// from 0 to 200 at 3 of 4 becomes 150. The den of at least 1 guards the division.
static Color Blend(Color a, Color b, int num, int den) {
    auto ch = [&](int shift) {
        int x = int((a >> shift) & 255), y = int((b >> shift) & 255);
        return Color((x + (y - x) * num / std::max(den, 1)) & 255) << shift;
    };
    return ch(0) | ch(8) | ch(16);
}

void ProgressBar::Paint(HDC dc) {
    RECT r = BoundsRect();
    FillColor(dc, r, TrackColor);
    HBRUSH fb = CreateSolidBrush(FrameColor);
    FrameRect(dc, &r, fb);
    DeleteObject(fb);
    // One pixel for the frame and one of track colour between frame and bar.
    InflateRect(&r, -2, -2);
    int inner = r.right - r.left;
    if (inner <= 0 || r.bottom <= r.top) return;
    // Taken from the position directly rather than from a percentage, so a long bar moves in finer
    // steps: 146 pixels at 50 of 0 to 100 give 73.
    int filled = int((long long)inner * (position_ - min_) / (max_ - min_));
    int h = r.bottom - r.top;
    for (int y = 0; y < h; ++y) {
        // Lighter at the top, darker towards the bottom: a soft rounded look.
        int k = y < h / 2 ? h / 2 - y : y - h / 2;
        // The bar is drawn row by row, and k is the distance from the middle row. With h = 12,
        // rows 0, 3 and 6 have k = 6, 3 and 0: BarColorTo at the edge, an even mix, then
        // BarColorFrom in the middle, and back again below it.
        Color c = Blend(BarColorTo, BarColorFrom, h / 2 - k, std::max(h / 2, 1));
        RECT line{r.left, r.top + y, r.left + filled, r.top + y + 1};
        FillColor(dc, line, c);
    }
}

// ---------------------------------------------------------------------------------------------
// WinControl and ComboBox

WinControl::~WinControl() {
    if (hwnd_) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

void WinControl::BoundsChanged() {
    if (hwnd_) MoveWindow(hwnd_, GetLeft(), GetTop(), GetWidth(), GetHeight(), TRUE);
}

// A window is made afresh for each new parent. Without a form window the control has none either
// and keeps its state in its fields; a later call with a form window carries that state over.
void WinControl::ParentChanged() {
    if (hwnd_) {
        DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }
    if (GetParent() && GetParent()->Handle()) {
        hwnd_ = CreateHandle(GetParent()->Handle());
        if (hwnd_) {
            // Lets code that has only the window handle find the control object again.
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, LONG_PTR(this));
            ApplyFont();
            EnableWindow(hwnd_, GetEnabled());
            // Shown after font and enabled state are set. SW_SHOWNA shows the window without
            // activating it.
            ShowWindow(hwnd_, GetVisible() ? SW_SHOWNA : SW_HIDE);
            // Comes last, when hwnd_ is ready for messages; ComboBox fills its list here.
            HandleCreated();
        }
    }
}

void WinControl::VisibleChanged() {
    if (hwnd_) ShowWindow(hwnd_, GetVisible() ? SW_SHOWNA : SW_HIDE);
}

void WinControl::EnabledChanged() {
    if (hwnd_) EnableWindow(hwnd_, GetEnabled());
}

void WinControl::ApplyFont() {
    if (hwnd_) SendMessageW(hwnd_, WM_SETFONT, WPARAM(GetFont().Handle()), TRUE);
}

ComboBox::ComboBox(Component* owner) : WinControl(owner) {
    SetBoundsRaw(0, 0, 145, 21);
    SetTabStop(true);
}

// Created without WS_VISIBLE, as ParentChanged decides on showing it. CBS_DROPDOWNLIST allows a
// choice from the list but no typed text.
HWND ComboBox::CreateHandle(HWND parent) {
    // The height of a drop-down list is the edit part plus its list.
    return CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                           GetLeft(), GetTop(), GetWidth(), 200, parent, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
}

void ComboBox::HandleCreated() {
    // Items added before the window existed are handed over now. The list is not created with
    // CBS_SORT, so its indexes match those of items_.
    for (auto& it : items_) SendMessageW(hwnd_, CB_ADDSTRING, 0, LPARAM(it.text.c_str()));
    SendMessageW(hwnd_, CB_SETCURSEL, WPARAM(index_), 0);
    RECT r;
    GetWindowRect(hwnd_, &r);
    // The system sets the height of the closed box from the font, so the real height is read back.
    // SetBoundsRaw leaves the anchor base alone.
    SetBoundsRaw(GetLeft(), GetTop(), GetWidth(), r.bottom - r.top);
}

void ComboBox::Clear() {
    items_.clear();
    index_ = -1;
    if (hwnd_) SendMessageW(hwnd_, CB_RESETCONTENT, 0, 0);
}

int ComboBox::AddItem(const std::wstring& text, void* object) {
    items_.push_back(Item{text, object});
    if (hwnd_) SendMessageW(hwnd_, CB_ADDSTRING, 0, LPARAM(text.c_str()));
    return int(items_.size()) - 1;
}

int ComboBox::GetItemIndex() const {
    // The window is asked first because the user can change the choice there; CB_GETCURSEL gives
    // -1 for none, the same mark that index_ uses.
    if (hwnd_) return int(SendMessageW(hwnd_, CB_GETCURSEL, 0, 0));
    return index_;
}

void ComboBox::SetItemIndex(int i) {
    // An index outside the list clears the selection. OnChange does not run, since CB_SETCURSEL
    // sends no CBN_SELCHANGE.
    if (i < -1 || i >= Count()) i = -1;
    index_ = i;
    if (hwnd_) SendMessageW(hwnd_, CB_SETCURSEL, WPARAM(i), 0);
}

void ComboBox::Command(int code) {
    if (code == CBN_SELCHANGE) {
        // Stored before the handler runs, so the choice is also known from the field if the window
        // is destroyed later.
        index_ = GetItemIndex();
        if (OnChange) OnChange(this);
    }
}

// ---------------------------------------------------------------------------------------------
// PopupMenu

MenuItem* PopupMenu::Add(const std::wstring& caption, NotifyEvent onClick) {
    MenuItem* m = new MenuItem(this);
    m->Caption = caption;
    m->OnClick = std::move(onClick);
    items_.push_back(m);
    return m;
}

// Blocks until the menu closes, then runs the chosen item's Click on the calling thread.
// PopupDetached is the way that does not wait.
void PopupMenu::Popup(int x, int y, HWND owner) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (size_t i = 0; i < items_.size(); ++i) {
        MenuItem* m = items_[i];
        // Ids are the place in items_ plus 1, because TrackPopupMenu answers 0 for no choice.
        // Hidden items leave gaps: with the second of three hidden, the ids are 1 and 3, and 3
        // still leads to items_[2].
        if (!m->Visible) continue;
        if (m->Caption == L"-") {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        UINT flags = MF_STRING | (m->Enabled ? MF_ENABLED : MF_GRAYED);
        AppendMenuW(menu, flags, UINT_PTR(i + 1), m->Caption.c_str());
        if (m->Default) SetMenuDefaultItem(menu, UINT(i + 1), FALSE);
    }
    if (!owner) owner = App()->Handle();
    lastChosen_ = nullptr;
    UINT cmd = UINT(TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_LEFTBUTTON | TPM_RETURNCMD, x, y, 0, owner, nullptr));
    DestroyMenu(menu);
    // An empty message makes the owner's thread switch tasks after tracking, which the system
    // needs for a menu opened from a tray icon to behave properly the next time.
    PostMessageW(owner, WM_NULL, 0, 0);
    if (cmd >= 1 && cmd <= items_.size()) {
        lastChosen_ = items_[cmd - 1];
        lastChosen_->Click();
    }
}

// A menu tracked on its own thread: what it shows, and where the choice goes.
struct Detached {
    // Captions and flags are copied so that the menu's thread does not read MenuItem objects,
    // which belong to the UI thread.
    struct Line {
        std::wstring caption;
        UINT flags;
        UINT id;
    };
    std::vector<Line> lines;
    // 0 means no default item, as ids start at 1.
    UINT defaultId = 0;
    int x = 0, y = 0;
    // The window that gets WM_KVEX_MENU_CHOSEN, with the item's id and the address of this object.
    HWND reply = nullptr;
    PopupMenu* menu = nullptr;  // touched on the UI thread only; null once the menu is gone
};

namespace {

DWORD WINAPI DetachedMenuThread(void* param) {
    Detached* d = static_cast<Detached*>(param);
    // Stays 0 if the window or the menu cannot be made or nothing is chosen. The answer is posted
    // all the same, so that DetachedChosen can release d and clear detached_.
    UINT cmd = 0;
    // TrackPopupMenu needs an owner window that belongs to the calling thread, so this thread
    // makes a hidden one of its own.
    HWND owner = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    HMENU menu = owner ? CreatePopupMenu() : nullptr;
    if (menu) {
        for (const Detached::Line& l : d->lines)
            AppendMenuW(menu, l.flags, l.id, l.flags & MF_SEPARATOR ? nullptr : l.caption.c_str());
        if (d->defaultId) SetMenuDefaultItem(menu, d->defaultId, FALSE);
        // Without a foreground owner the menu would stay open when the user clicks outside it.
        SetForegroundWindow(owner);
        cmd = UINT(TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_LEFTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, d->x, d->y,
                                  0, owner, nullptr));
        PostMessageW(owner, WM_NULL, 0, 0);
        DestroyMenu(menu);
    }
    if (owner) DestroyWindow(owner);
    // Ownership goes with the message: once it is posted, the UI thread may delete d at once, so
    // nothing after this touches it.
    if (!PostMessageW(d->reply, WM_KVEX_MENU_CHOSEN, WPARAM(cmd), LPARAM(d))) delete d;
    return 0;
}

}  // namespace

PopupMenu::~PopupMenu() {
    // The menu's thread may still be tracking. Clearing the pointer makes DetachedChosen drop the
    // late answer instead of calling into a destroyed menu.
    if (detached_) detached_->menu = nullptr;
}

// Copies the menu into a Detached and starts a thread to track it; true means started, not chosen.
// The choice arrives later through DetachedChosen. One detached menu may be open at a time, and a
// second call answers false.
bool PopupMenu::PopupDetached(int x, int y) {
    if (detached_) return false;
    auto* d = new (std::nothrow) Detached;
    if (!d) return false;
    for (size_t i = 0; i < items_.size(); ++i) {
        MenuItem* m = items_[i];
        if (!m->Visible) continue;
        if (m->Caption == L"-") {
            d->lines.push_back({std::wstring(), UINT(MF_SEPARATOR), 0});
            continue;
        }
        d->lines.push_back({m->Caption, UINT(MF_STRING | (m->Enabled ? MF_ENABLED : MF_GRAYED)), UINT(i + 1)});
        if (m->Default) d->defaultId = UINT(i + 1);
    }
    d->x = x;
    d->y = y;
    d->reply = App()->Handle();
    d->menu = this;
    lastChosen_ = nullptr;
    // Without an application window the choice would have nowhere to go, so no thread is started.
    HANDLE thread = d->reply ? CreateThread(nullptr, 0, DetachedMenuThread, d, 0, nullptr) : nullptr;
    if (!thread) {
        delete d;
        return false;
    }
    // Closing the handle does not stop the thread; it only gives up this reference to it.
    CloseHandle(thread);
    // Set in time although the thread already runs: its answer is a posted message, which the UI
    // thread handles only after it returns to its message loop.
    detached_ = d;
    return true;
}

// The receiving end of WM_KVEX_MENU_CHOSEN. It frees the Detached in either case, then passes the
// choice on if the menu still exists.
void PopupMenu::DetachedChosen(WPARAM command, LPARAM param) {
    Detached* d = reinterpret_cast<Detached*>(param);
    if (!d) return;
    PopupMenu* menu = d->menu;
    delete d;
    if (!menu) return;
    // Cleared before Click, so the handler may open the menu again. Click is the last step here,
    // and no member is used after it.
    menu->detached_ = nullptr;
    const size_t cmd = size_t(command);
    if (cmd >= 1 && cmd <= menu->items_.size()) {
        menu->lastChosen_ = menu->items_[cmd - 1];
        menu->lastChosen_->Click();
    }
}

// ---------------------------------------------------------------------------------------------
// ImageList

ImageList::~ImageList() {
    // The icons are loaded without LR_SHARED, so the list owns them and has to destroy them.
    for (HICON i : icons_) DestroyIcon(i);
}

bool ImageList::AddIconResource(int id) {
    HICON icon = HICON(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, 0));
    // A failed load adds no placeholder, so the icons that follow get an index one lower than
    // their order of loading suggests.
    if (!icon) return false;
    icons_.push_back(icon);
    return true;
}

// The handle still belongs to the list and ends with it; callers must not destroy it. An index out
// of range gives null.
HICON ImageList::GetIcon(int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return icons_[size_t(index)];
}

// ---------------------------------------------------------------------------------------------
// Timer

Timer::Timer(Component* owner) : Component(owner) { Update(); }

Timer::~Timer() {
    // App must not be left with a timer that points to a destroyed object.
    if (id_) App()->RemoveTimer(id_);
}

void Timer::SetInterval(unsigned ms) {
    if (ms == interval_) return;
    interval_ = ms;
    Update();
}

void Timer::SetEnabled(bool e) {
    if (e == enabled_) return;
    enabled_ = e;
    Update();
}

// Removes the running timer and adds a new one, so a change of interval starts the wait over. An
// id_ of 0 means none is running, as with an interval of 0 even while enabled.
void Timer::Update() {
    if (id_) App()->RemoveTimer(id_);
    id_ = 0;
    if (enabled_ && interval_ > 0) id_ = App()->AddTimer(this, interval_);
}

void Timer::Fire() {
    // Tests enabled_ again, so a tick delivered after the timer was switched off has no effect.
    if (enabled_ && OnTimer) OnTimer(this);
}

// ---------------------------------------------------------------------------------------------

HCURSOR CursorHandle(int cursor) {
    // Cursor numbers without a case below fall back to the arrow.
    LPCWSTR id = IDC_ARROW;
    switch (cursor) {
    case crHandPoint: id = IDC_HAND; break;
    case crSizeAll: id = IDC_SIZEALL; break;
    case crSizeWE: id = IDC_SIZEWE; break;
    case crSizeNS: id = IDC_SIZENS; break;
    case crSizeNWSE: id = IDC_SIZENWSE; break;
    default: break;
    }
    // With a null instance these are shared system cursors, which the caller must not destroy.
    return LoadCursorW(nullptr, id);
}

}  // namespace kf
