// Top-level forms and the application object.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <set>

#include "platform/forms/forms_win.h"
#include "platform/base/window_messages.h"

namespace kf {

namespace {

// The cast to short keeps the sign. While the mouse is captured it may be left of or above the
// form, where a low word of 0xFFF6 must read as -10 and not 65526.
inline int GET_X_LPARAM(LPARAM lp) { return int(short(LOWORD(lp))); }
inline int GET_Y_LPARAM(LPARAM lp) { return int(short(HIWORD(lp))); }

const wchar_t kFormProp[] = L"KvexFormObject";

void RegisterFormClass(const std::wstring& name) {
    static std::set<std::wstring> done;
    // Several forms may use the same class name, but a class is registered only once.
    if (done.count(name)) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Without CS_DBLCLKS the window would get no double-click messages.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = Form::FormWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = name.c_str();
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    RegisterClassExW(&wc);
    done.insert(name);
}

unsigned ShiftFromKeys(WPARAM wp) {
    unsigned s = 0;
    if (wp & MK_SHIFT) s |= ssShift;
    if (wp & MK_CONTROL) s |= ssCtrl;
    if (wp & MK_LBUTTON) s |= ssLeft;
    if (wp & MK_RBUTTON) s |= ssRight;
    if (wp & MK_MBUTTON) s |= ssMiddle;
    return s;
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Form

Form* Form::FromHandle(HWND h) { return h ? static_cast<Form*>(GetPropW(h, kFormProp)) : nullptr; }

// Finds the form through a window property. WM_NCCREATE brings the object's pointer along, and the
// link is made there because more messages arrive before CreateWindowExW returns. Messages that
// come earlier, or after the property is removed, get the system's default handling.
LRESULT CALLBACK Form::FormWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    Form* f = FromHandle(h);
    if (!f && msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        f = static_cast<Form*>(cs->lpCreateParams);
        SetPropW(h, kFormProp, HANDLE(f));
        f->hwnd_ = h;
    }
    if (f && f->hwnd_ == h) {
        try {
            return f->WndProc(msg, wp, lp);
        } catch (...) {
            // An exception must not travel through the system code that called this procedure. It
            // is kept here and thrown again by Application::DispatchOne once the message is done.
            KeepPendingException();
            return 0;
        }
    }
    return DefWindowProcW(h, msg, wp, lp);
}

Form::Form(Component* owner, const std::wstring& className, FormBorder border) : Component(owner) {
    // The application window must exist first, since it becomes the owner of the form's window.
    App()->Initialize();
    RegisterFormClass(className);
    // WS_CLIPCHILDREN keeps the form's own painting off the windowed controls.
    DWORD style = WS_POPUP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    if (border == bsSingleBorder) style |= WS_CAPTION;
    hwnd_ = CreateWindowExW(0, className.c_str(), L"", style, CW_USEDEFAULT, CW_USEDEFAULT, 320, 240,
                            App()->Handle(), nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd_) {
        RECT r;
        GetClientRect(hwnd_, &r);
        // The starting size is noted so that Resized can tell a real change of the client area.
        lastCW_ = r.right;
        lastCH_ = r.bottom;
        tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        if (tooltip_) {
            TOOLINFOW ti{};
            ti.cbSize = sizeof ti;
            // A single tool with id 1 serves the whole form: UpdateTooltip moves its rectangle to
            // the hovered control, and its text is asked for through TTN_GETDISPINFOW.
            // TTF_SUBCLASS lets the tooltip see the form's mouse messages itself. It stays
            // inactive until a hint is to be shown.
            ti.uFlags = TTF_SUBCLASS;
            ti.hwnd = hwnd_;
            ti.uId = 1;
            ti.lpszText = LPSTR_TEXTCALLBACKW;
            SendMessageW(tooltip_, TTM_ADDTOOLW, 0, LPARAM(&ti));
            SendMessageW(tooltip_, TTM_ACTIVATE, FALSE, 0);
        }
    }
    App()->AddForm(this);
}

// OnDestroy runs first, while the controls can still be used. In the loop each deleted component
// takes itself off the Owned list, which is what brings the loop to an end.
Form::~Form() {
    if (OnDestroy) OnDestroy(this);
    // Owned components (controls among them) go first, while the window still exists.
    while (!Owned().empty()) delete Owned().back();
    // What is left here belongs to another owner and lives on. Clearing its parent keeps its
    // destructor from calling a form that is gone.
    for (Control* c : controls_) c->parent_ = nullptr;
    controls_.clear();
    App()->RemoveForm(this);
    if (hwnd_) {
        // With the property gone, the messages sent during DestroyWindow go to DefWindowProcW and
        // no longer reach this half-destroyed object.
        RemovePropW(hwnd_, kFormProp);
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

void Form::SetCaption(const std::wstring& c) {
    if (hwnd_) SetWindowTextW(hwnd_, c.c_str());
}

std::wstring Form::GetCaption() const {
    if (!hwnd_) return std::wstring();
    wchar_t buf[512];
    // The buffer holds 511 characters and a terminator, so a longer caption comes back cut.
    int n = GetWindowTextW(hwnd_, buf, 512);
    return std::wstring(buf, size_t(n > 0 ? n : 0));
}

static RECT WindowRectOf(HWND h) {
    // Without a window the position and size getters built on this answer 0.
    RECT r{0, 0, 0, 0};
    if (h) GetWindowRect(h, &r);
    return r;
}

int Form::GetLeft() const { return WindowRectOf(hwnd_).left; }
int Form::GetTop() const { return WindowRectOf(hwnd_).top; }
int Form::GetWidth() const {
    RECT r = WindowRectOf(hwnd_);
    return r.right - r.left;
}
int Form::GetHeight() const {
    RECT r = WindowRectOf(hwnd_);
    return r.bottom - r.top;
}

void Form::ClampToMin(int& w, int& h) const {
    if (w < minWidth_) w = minWidth_;
    if (h < minHeight_) h = minHeight_;
}

void Form::SetBounds(int l, int t, int w, int h) {
    if (!hwnd_) return;
    // The minimum applies to the whole window with its frame, not to the client area.
    ClampToMin(w, h);
    SetWindowPos(hwnd_, nullptr, l, t, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The four setters read the other three values from the window itself, so two of them in a row
// move or size it twice.
void Form::SetLeft(int v) { SetBounds(v, GetTop(), GetWidth(), GetHeight()); }
void Form::SetTop(int v) { SetBounds(GetLeft(), v, GetWidth(), GetHeight()); }
void Form::SetWidth(int v) { SetBounds(GetLeft(), GetTop(), v, GetHeight()); }
void Form::SetHeight(int v) { SetBounds(GetLeft(), GetTop(), GetWidth(), v); }

int Form::GetClientWidth() const {
    if (!hwnd_) return 0;
    RECT r;
    GetClientRect(hwnd_, &r);
    return r.right;
}

int Form::GetClientHeight() const {
    if (!hwnd_) return 0;
    RECT r;
    GetClientRect(hwnd_, &r);
    return r.bottom;
}

// Adds what the frame takes up. If a window 326 wide has a client area of 320, the difference is
// 6, and a client width of 400 asks for 406.
void Form::SetClientSize(int w, int h) {
    if (!hwnd_) return;
    int fw = GetWidth() - GetClientWidth();
    int fh = GetHeight() - GetClientHeight();
    SetBounds(GetLeft(), GetTop(), w + fw, h + fh);
}

void Form::SetClientWidth(int w) { SetClientSize(w, GetClientHeight()); }
void Form::SetClientHeight(int h) { SetClientSize(GetClientWidth(), h); }

void Form::SetMinWidth(int w) {
    minWidth_ = w;
    if (GetWidth() < w) SetWidth(w);
}

void Form::SetMinHeight(int h) {
    minHeight_ = h;
    if (GetHeight() < h) SetHeight(h);
}

void Form::SetColor(Color c) {
    color_ = c;
    Invalidate();
}

void Form::SetFont(const Font& f) {
    font_ = f;
    for (Control* c : controls_) {
        if (c->parentFont_) {
            // The font is written straight into the control, because Control::SetFont would clear
            // parentFont_ and the control would miss the next change.
            c->font_ = f;
            c->FontChanged();
        }
    }
    Invalidate();
}

void Form::SetFontCharset(int charset) {
    Font f = font_;
    f.charset = charset;
    SetFont(f);
}

void Form::SetAlwaysOnTop(bool t) {
    if (hwnd_) SetWindowPos(hwnd_, t ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// The form keeps the handle and shows it but does not destroy it.
void Form::SetIcon(HICON icon) {
    icon_ = icon;
    if (hwnd_) {
        SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, LPARAM(icon));
        SendMessageW(hwnd_, WM_SETICON, ICON_BIG, LPARAM(icon));
    }
}

bool Form::GetVisible() const { return hwnd_ && IsWindowVisible(hwnd_); }

void Form::Show() {
    if (!hwnd_) return;
    bool was = GetVisible();
    ShowWindow(hwnd_, SW_SHOW);
    // A window shown again is painted afresh (its surface may not have been kept while hidden).
    ::InvalidateRect(hwnd_, nullptr, FALSE);
    // OnShow and OnHide report a change only; showing a visible form again raises nothing.
    if (!was && OnShow) OnShow(this);
}

void Form::Hide() {
    if (!hwnd_) return;
    bool was = GetVisible();
    ShowWindow(hwnd_, SW_HIDE);
    if (was && OnHide) OnHide(this);
}

// Asks OnCloseQuery first, and a refusal changes nothing. closing_ makes a Close called from
// within OnClose return at once. A modal form is not hidden here: setting ModalResult ends the
// loop in ShowModal, which does the rest, and a result already chosen is kept. Closing the main
// form ends the program.
void Form::Close() {
    if (closing_) return;
    bool can = true;
    if (OnCloseQuery) OnCloseQuery(this, can);
    if (!can) return;
    closing_ = true;
    if (OnClose) OnClose(this);
    closing_ = false;
    if (modal_) {
        if (ModalResult == mrNone) ModalResult = mrCancel;
        return;
    }
    Hide();
    if (App()->MainForm == this) App()->Terminate();
}

// Runs its own message loop until something sets ModalResult, and answers mrCancel if the program
// ends first, if there is no window, or if the form is already modal. Only windows that were
// enabled are disabled and noted, so nested modal forms give back just what they took.
int Form::ShowModal() {
    if (!hwnd_ || modal_) return mrCancel;
    // Disable every other visible form while this one is up.
    std::vector<HWND> disabled;
    for (Form* f : App()->Forms()) {
        if (f != this && f->hwnd_ && IsWindowEnabled(f->hwnd_) && IsWindowVisible(f->hwnd_)) {
            EnableWindow(f->hwnd_, FALSE);
            disabled.push_back(f->hwnd_);
        }
    }
    modal_ = true;
    // Reset before Show, so a result set in OnShow counts and the loop is not entered.
    ModalResult = mrNone;
    Show();
    SetForegroundWindow(hwnd_);
    while (ModalResult == mrNone && !App()->Terminated()) {
        if (!App()->HandleMessage()) break;
    }
    int result = ModalResult == mrNone ? mrCancel : ModalResult;
    // The other forms are enabled before this one hides; with none of them enabled, the system
    // could activate another program's window. A form may have been destroyed in the meantime,
    // hence the IsWindow test.
    for (HWND h : disabled)
        if (IsWindow(h)) EnableWindow(h, TRUE);
    Hide();
    modal_ = false;
    ModalResult = mrNone;
    return result;
}

void Form::BringToFront() {
    if (!hwnd_) return;
    SetWindowPos(hwnd_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(hwnd_);
}

void Form::CentreOnScreen() {
    // These are the measures of the primary screen: on one 1920 wide, a form 320 wide is placed at
    // 800.
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    SetBounds((sw - GetWidth()) / 2, (sh - GetHeight()) / 2, GetWidth(), GetHeight());
}

void Form::Invalidate() {
    // FALSE asks for no erasing, since PaintTo fills the whole background anyway.
    if (hwnd_) ::InvalidateRect(hwnd_, nullptr, FALSE);
}

void Form::InvalidateRect(const RECT& r) {
    if (hwnd_) ::InvalidateRect(hwnd_, &r, FALSE);
}

void Form::Update() {
    if (hwnd_) UpdateWindow(hwnd_);
}

void Form::PaintTo(HDC dc) {
    RECT client{0, 0, GetClientWidth(), GetClientHeight()};
    HBRUSH bg = CreateSolidBrush(color_);
    FillRect(dc, &client, bg);
    DeleteObject(bg);
    for (Control* c : controls_) {
        if (!c->GetVisible() || c->IsWindowed()) continue;
        int save = SaveDC(dc);
        IntersectClipRect(dc, c->GetLeft(), c->GetTop(), c->GetLeft() + c->GetWidth(), c->GetTop() + c->GetHeight());
        c->Paint(dc);
        RestoreDC(dc, save);
    }
    if (showFocus_ && focused_ && focused_->CanFocus() && !focused_->IsWindowed()) {
        RECT r = focused_->FocusRect();
        SetTextColor(dc, clBlack);
        SetBkColor(dc, clWhite);
        DrawFocusRect(dc, &r);
    }
}

// ---------------------------------------------------------------------------------------------
// Keyboard

void Form::InvalidateFocus(Control* c) {
    if (!c || !hwnd_) return;
    RECT r = c->FocusRect();
    InflateRect(&r, 1, 1);
    ::InvalidateRect(hwnd_, &r, FALSE);
}

std::vector<Control*> Form::TabOrder() const {
    std::vector<Control*> list;
    for (Control* c : controls_)
        if (c->CanFocus()) list.push_back(c);
    std::stable_sort(list.begin(), list.end(), [](Control* a, Control* b) { return a->GetTop() < b->GetTop(); });
    // Rows: a control whose top lies above the middle of the row's first control joins that row
    // (a check box beside a button sits a few pixels lower); each row goes from left to right.
    std::vector<Control*> ordered;
    size_t i = 0;
    while (i < list.size()) {
        const int middle = list[i]->GetTop() + std::max(list[i]->GetHeight(), 1) / 2;
        size_t j = i + 1;
        while (j < list.size() && list[j]->GetTop() < middle) ++j;
        std::stable_sort(list.begin() + long(i), list.begin() + long(j),
                         [](Control* a, Control* b) { return a->GetLeft() < b->GetLeft(); });
        ordered.insert(ordered.end(), list.begin() + long(i), list.begin() + long(j));
        i = j;
    }
    return ordered;
}

void Form::SetFocusedControl(Control* c) {
    if (c && c->GetParent() != this) return;
    if (c == focused_) return;
    InvalidateFocus(focused_);
    focused_ = c;
    InvalidateFocus(focused_);
    if (hwnd_ && IsWindowVisible(hwnd_) && GetForegroundWindow() == hwnd_) {
        HWND want = c && c->IsWindowed() ? static_cast<WinControl*>(c)->Handle() : hwnd_;
        if (want && GetFocus() != want) ::SetFocus(want);
    }
    if (OnFocusChange) OnFocusChange(this);
}

bool Form::SelectNext(bool backward) {
    std::vector<Control*> list = TabOrder();
    if (list.empty()) return false;
    auto it = std::find(list.begin(), list.end(), focused_);
    size_t next;
    if (it == list.end()) {
        next = backward ? list.size() - 1 : 0;
    } else {
        size_t i = size_t(it - list.begin());
        next = backward ? (i + list.size() - 1) % list.size() : (i + 1) % list.size();
    }
    showFocus_ = true;
    InvalidateFocus(focused_);
    SetFocusedControl(list[next]);
    InvalidateFocus(focused_);
    return true;
}

bool Form::Press(Control* c) {
    if (!c || !c->CanFocus()) return false;
    c->KeyPress();
    return true;
}

bool Form::KeyDown(WPARAM key, LPARAM flags, bool alt, HWND from) {
    if (!hwnd_ || !IsWindowEnabled(hwnd_) || !IsWindowVisible(hwnd_)) return false;
    // A windowed control that took the focus with the mouse holds it in the form too.
    if (from && from != hwnd_) {
        auto* wc = reinterpret_cast<Control*>(GetWindowLongPtrW(from, GWLP_USERDATA));
        if (std::find(controls_.begin(), controls_.end(), wc) != controls_.end() && wc != focused_) {
            InvalidateFocus(focused_);
            focused_ = wc;
        }
    }
    const bool inChild = from && from != hwnd_;
    const bool repeat = (flags & (LPARAM(1) << 30)) != 0;
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    switch (key) {
    case VK_TAB:
        if (ctrl || alt) return false;
        SelectNext(shift);
        return true;
    case VK_RETURN:
    case VK_ESCAPE:
        // An open drop-down list takes its own Enter and Esc.
        if (inChild && SendMessageW(from, CB_GETDROPPEDSTATE, 0, 0)) return false;
        if (repeat || alt || ctrl) return true;
        if (key == VK_ESCAPE) {
            if (Press(CancelControl)) return true;
            if (modal_) Close();
            return true;
        }
        showFocus_ = true;
        if (focused_ && focused_->IsButton() && Press(focused_)) return true;
        Press(DefaultControl);
        return true;
    case VK_SPACE:
        if (inChild || alt || ctrl) return false;
        if (!repeat && focused_) {
            showFocus_ = true;
            Press(focused_);
        }
        return true;
    default:
        break;
    }
    if (alt && !ctrl && ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'))) {
        for (Control* c : TabOrder()) {
            if (c->Mnemonic() != wchar_t(key)) continue;
            showFocus_ = true;
            SetFocusedControl(c);
            if (!repeat) Press(c);
            return true;
        }
    }
    return false;
}

void Form::Insert(Control* c) {
    // Windowed controls stay above painted ones; new controls go on top of their kind.
    if (c->IsWindowed()) {
        controls_.push_back(c);
    } else {
        // Finds the first windowed control and inserts in front of it: A, B, W plus a painted C
        // becomes A, B, C, W.
        auto it = std::find_if(controls_.begin(), controls_.end(), [](Control* x) { return x->IsWindowed(); });
        controls_.insert(it, c);
    }
}

void Form::RemoveControl(Control* c) {
    auto it = std::find(controls_.begin(), controls_.end(), c);
    if (it != controls_.end()) controls_.erase(it);
    if (hover_ == c) hover_ = nullptr;
    if (pressed_ == c) pressed_ = nullptr;
    if (focused_ == c) focused_ = nullptr;
    if (DefaultControl == c) DefaultControl = nullptr;
    if (CancelControl == c) CancelControl = nullptr;
    if (capture_ == c) {
        capture_ = nullptr;
        if (GetCapture() == hwnd_) ReleaseCapture();
    }
}

void Form::ZOrder(Control* c, bool front) {
    auto it = std::find(controls_.begin(), controls_.end(), c);
    if (it == controls_.end()) return;
    controls_.erase(it);
    if (front) {
        Insert(c);
    } else if (c->IsWindowed()) {
        // The back for a windowed control is the lowest place among the windowed ones, still above
        // the painted ones; a painted control goes to the very start of the list.
        auto w = std::find_if(controls_.begin(), controls_.end(), [](Control* x) { return x->IsWindowed(); });
        controls_.insert(w, c);
    } else {
        controls_.insert(controls_.begin(), c);
    }
    c->Invalidate();
}

// Searches from the end of the list, so the topmost control wins. Windowed controls are passed
// over, as their own windows receive the mouse. Without allowDisabled a disabled control lets the
// one beneath be found. HitTest gets coordinates relative to the control and may refuse the point.
Control* Form::ControlAt(int x, int y, bool allowDisabled) const {
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
        Control* c = *it;
        if (!c->GetVisible() || c->IsWindowed()) continue;
        if (!allowDisabled && !c->GetEnabled()) continue;
        if (c->ContainsPoint(x, y) && c->HitTest(x - c->GetLeft(), y - c->GetTop())) return c;
    }
    return nullptr;
}

void Form::ApplyAllAnchors() {
    int cw = GetClientWidth(), ch = GetClientHeight();
    // A copy is walked so that a change to controls_ during the layout cannot upset the loop.
    std::vector<Control*> copy = controls_;
    for (Control* c : copy) c->ApplyAnchors(cw, ch);
}

void Form::Resized() {
    int cw = GetClientWidth(), ch = GetClientHeight();
    if (cw == lastCW_ && ch == lastCH_) return;
    lastCW_ = cw;
    lastCH_ = ch;
    // Anchors are applied before OnResize, so the handler sees the controls in their new places
    // and may correct them.
    ApplyAllAnchors();
    if (OnResize) OnResize(this);
    Invalidate();
}

void Form::UpdateHover(Control* c) {
    if (c == hover_) return;
    Control* old = hover_;
    // hover_ is changed before the events are raised, because a MouseLeave handler may change the
    // hover again, for instance by hiding a control. MouseEnter is then skipped if c is no longer
    // the hovered one.
    hover_ = c;
    if (old) old->MouseLeave();
    if (hover_ == c && c) c->MouseEnter();
    UpdateTooltip();
}

void Form::UpdateTooltip() {
    if (!tooltip_) return;
    Control* c = hover_;
    bool show = c && c->GetShowHint() && !c->GetHint().empty();
    // Takes down the present tip first, since it may show the text of the control just left.
    SendMessageW(tooltip_, TTM_POP, 0, 0);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = hwnd_;
    ti.uId = 1;
    ti.rect = show ? c->BoundsRect() : RECT{0, 0, 0, 0};
    SendMessageW(tooltip_, TTM_NEWTOOLRECTW, 0, LPARAM(&ti));
    SendMessageW(tooltip_, TTM_ACTIVATE, show ? TRUE : FALSE, 0);
}

void Form::MouseMessage(UINT msg, WPARAM wp, LPARAM lp) {
    int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
    unsigned shift = ShiftFromKeys(wp);
    Control* target = capture_ ? capture_ : ControlAt(x, y);
    if (msg == WM_MOUSEMOVE) {
        if (!tracking_) {
            TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, hwnd_, 0};
            tracking_ = TrackMouseEvent(&t) != FALSE;
        }
        if (!capture_) UpdateHover(target);
        if (target) target->MouseMove(shift, x - target->GetLeft(), y - target->GetTop());
        return;
    }
    MouseButton b = mbLeft;
    bool down = false, dbl = false;
    switch (msg) {
    case WM_LBUTTONDOWN: down = true; break;
    case WM_LBUTTONDBLCLK: down = true; dbl = true; break;
    case WM_RBUTTONDOWN: b = mbRight; down = true; break;
    case WM_RBUTTONDBLCLK: b = mbRight; down = true; break;
    case WM_MBUTTONDOWN: b = mbMiddle; down = true; break;
    case WM_LBUTTONUP: break;
    case WM_RBUTTONUP: b = mbRight; break;
    case WM_MBUTTONUP: b = mbMiddle; break;
    default: return;
    }
    if (down) {
        if (dbl) shift |= ssDouble;
        if (!target) {
            if (OnMouseDown) OnMouseDown(this, b, shift, x, y);
            if (b == mbLeft && !dbl) pressed_ = nullptr;
            return;
        }
        if (b == mbLeft) {
            capture_ = target;
            pressed_ = dbl ? nullptr : target;
            SetCapture(hwnd_);
            if (target->CanFocus()) SetFocusedControl(target);
        }
        target->MouseDown(b, shift, x - target->GetLeft(), y - target->GetTop());
        if (dbl && target->GetParent() == this) target->DblClick();
        return;
    }
    // Button up.
    Control* pressed = pressed_;
    if (b == mbLeft) {
        capture_ = nullptr;
        pressed_ = nullptr;
        if (GetCapture() == hwnd_) ReleaseCapture();
    }
    if (target) target->MouseUp(b, shift, x - target->GetLeft(), y - target->GetTop());
    if (b == mbLeft) {
        Control* under = ControlAt(x, y);
        if (pressed && pressed == target && under == target && target->GetParent() == this) target->Click();
        else if (!pressed && !target && OnClick) OnClick(this);
        UpdateHover(ControlAt(x, y));
    }
}

LRESULT Form::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd_, &ps);
        if (doubleBuffered_) {
            int w = GetClientWidth(), h = GetClientHeight();
            HDC mem = CreateCompatibleDC(dc);
            HBITMAP bmp = CreateCompatibleBitmap(dc, std::max(w, 1), std::max(h, 1));
            HGDIOBJ old = SelectObject(mem, bmp);
            PaintTo(mem);
            BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteObject(bmp);
            DeleteDC(mem);
        } else {
            PaintTo(dc);
        }
        EndPaint(hwnd_, &ps);
        return 0;
    }
    case WM_PRINTCLIENT:
        PaintTo(HDC(wp));
        return 0;
    case WM_SIZE:
        Resized();
        return 0;
    case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        if (minWidth_ > 0) mm->ptMinTrackSize.x = minWidth_;
        if (minHeight_ > 0) mm->ptMinTrackSize.y = minHeight_;
        return 0;
    }
    case WM_WINDOWPOSCHANGING: {
        auto* wpos = reinterpret_cast<WINDOWPOS*>(lp);
        if (!(wpos->flags & SWP_NOSIZE)) ClampToMin(wpos->cx, wpos->cy);
        break;
    }
    case WM_SETCURSOR:
        if (LOWORD(lp) == HTCLIENT && HWND(wp) == hwnd_) {
            POINT p;
            GetCursorPos(&p);
            ScreenToClient(hwnd_, &p);
            Control* c = capture_ ? capture_ : ControlAt(p.x, p.y);
            SetCursor(CursorHandle(c ? c->GetCursor() : crDefault));
            return TRUE;
        }
        break;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
        MouseMessage(msg, wp, lp);
        return 0;
    case WM_MOUSELEAVE:
        tracking_ = false;
        if (!capture_) UpdateHover(nullptr);
        return 0;
    case WM_CAPTURECHANGED:
        if (HWND(lp) != hwnd_) {
            capture_ = nullptr;
            pressed_ = nullptr;
        }
        return 0;
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(lp);
        if (hdr->hwndFrom == tooltip_ && hdr->code == TTN_GETDISPINFOW) {
            auto* di = reinterpret_cast<NMTTDISPINFOW*>(lp);
            static std::wstring text;
            text = hover_ ? hover_->GetHint() : std::wstring();
            di->lpszText = const_cast<wchar_t*>(text.c_str());
            return 0;
        }
        break;
    }
    case WM_COMMAND:
        if (lp) {
            auto* wc = reinterpret_cast<WinControl*>(GetWindowLongPtrW(HWND(lp), GWLP_USERDATA));
            for (Control* c : controls_)
                if (c == wc) {
                    wc->Command(HIWORD(wp));
                    return 0;
                }
        }
        break;
    case WM_ACTIVATE:
        if (LOWORD(wp) != WA_INACTIVE) {
            if (OnActivate) OnActivate(this);
            // The keyboard goes to the form (or its focused windowed control).
            if (hwnd_ && IsWindowVisible(hwnd_) && !HIWORD(wp)) {
                HWND want = focused_ && focused_->IsWindowed() ? static_cast<WinControl*>(focused_)->Handle() : hwnd_;
                if (want) ::SetFocus(want);
            }
        } else if (OnDeactivate) {
            OnDeactivate(this);
        }
        return 0;
    case WM_GETDLGCODE:
        return DLGC_WANTALLKEYS;
    case WM_CLOSE:
        Close();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

// ---------------------------------------------------------------------------------------------
// Application

Application* App() {
    // Created on first use and never deleted, so it is still there while static objects are
    // destroyed at exit.
    static Application* app = new Application();
    return app;
}

namespace {
std::exception_ptr g_pendingException;
}

void KeepPendingException() {
    // Must be called from a catch block. The first exception is kept, and further ones are dropped
    // until it has been raised.
    if (!g_pendingException) g_pendingException = std::current_exception();
}

void RaisePendingException() {
    if (!g_pendingException) return;
    std::exception_ptr e = g_pendingException;
    // Cleared before the throw, so the same exception is not raised a second time.
    g_pendingException = nullptr;
    std::rethrow_exception(e);
}

bool HasPendingException() { return g_pendingException != nullptr; }

Application::Application() : Component(nullptr) {}

Application::~Application() {
    if (hwnd_) DestroyWindow(hwnd_);
}

LRESULT CALLBACK Application::AppWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    Application* a = App();
    // Messages arrive before CreateWindowExW returns in Initialize, so the handle is taken from
    // the first of them.
    if (!a->hwnd_) a->hwnd_ = h;
    if (a->hwnd_ != h) return DefWindowProcW(h, msg, wp, lp);
    try {
        return a->WndProc(msg, wp, lp);
    } catch (...) {
        KeepPendingException();
        return 0;
    }
}

HINSTANCE Application::Instance() const { return GetModuleHandleW(nullptr); }

// May be called at any time and does its work only while there is no window. The window has no
// size and sits in the middle of the screen; it owns the forms' windows, receives the timers and
// handles minimising and restoring for the program.
void Application::Initialize() {
    if (hwnd_) return;
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Application::AppWindowProc;
    wc.hInstance = Instance();
    wc.hIcon = LoadIconW(Instance(), MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"TApplication";
    RegisterClassExW(&wc);
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    hwnd_ = CreateWindowExW(0, L"TApplication", title_.c_str(),
                            WS_POPUP | WS_CLIPSIBLINGS | WS_MINIMIZEBOX, sw / 2, sh / 2, 0,
                            0, nullptr, nullptr, Instance(), nullptr);
}

void Application::SetTitle(const std::wstring& t) {
    title_ = t;
    if (hwnd_) SetWindowTextW(hwnd_, t.c_str());
}

void Application::AddForm(Form* form) {
    forms_.push_back(form);
    // The first form created becomes the main form unless one was already set.
    if (!MainForm) MainForm = form;
}

void Application::RemoveForm(Form* form) {
    forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
    // Also taken off this list, so that Restore does not show a form that no longer exists.
    hiddenByMinimize_.erase(std::remove(hiddenByMinimize_.begin(), hiddenByMinimize_.end(), form),
                            hiddenByMinimize_.end());
    if (MainForm == form) MainForm = nullptr;
}

void Application::DispatchOne(MSG& m) {
    if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) {
        HWND root = m.hwnd ? GetAncestor(m.hwnd, GA_ROOT) : nullptr;
        Form* f = Form::FromHandle(root);
        if (f && f->KeyDown(m.wParam, m.lParam, m.message == WM_SYSKEYDOWN, m.hwnd)) {
            RaisePendingException();
            return;
        }
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
    RaisePendingException();
}

bool Application::HandleMessage() {
    MSG m;
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    // 0 stands for WM_QUIT and -1 for an error; both end the program's loops.
    if (r == 0 || r == -1) {
        terminated_ = true;
        return false;
    }
    DispatchOne(m);
    return true;
}

// Handles what is already waiting and returns without blocking. WM_QUIT is removed from the queue
// here, so terminated_ must carry the news to the outer loops.
void Application::ProcessMessages() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            terminated_ = true;
            break;
        }
        DispatchOne(m);
    }
}

void Application::Run() {
    Initialize();
    // Raises an exception kept while the forms were being created, before any message loop was
    // running.
    RaisePendingException();
    if (MainForm && ShowMainForm && !terminated_) MainForm->Show();
    while (!terminated_) {
        if (!HandleMessage()) break;
    }
    RaisePendingException();
}

void Application::Terminate() {
    // The quit message wakes a loop that is waiting in GetMessageW. A second call posts none.
    if (!terminated_) PostQuitMessage(0);
    terminated_ = true;
}

// Notes which forms are visible before hiding them, so Restore can bring back those and not the
// ones that were hidden already. ShowWindow is called directly, so the forms raise no OnHide.
void Application::Minimize() {
    Initialize();
    hiddenByMinimize_.clear();
    for (Form* f : forms_) {
        if (f->GetVisible()) {
            hiddenByMinimize_.push_back(f);
            ShowWindow(f->Handle(), SW_HIDE);
        }
    }
    ShowWindow(hwnd_, SW_MINIMIZE);
}

bool Application::IsMinimized() const { return hwnd_ && IsIconic(hwnd_); }

void Application::Restore() {
    Initialize();
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    std::vector<Form*> again;
    // Emptied before the forms appear, so that a later SIZE_RESTORED message finds nothing more to
    // bring back.
    again.swap(hiddenByMinimize_);
    // The main form comes back even if it was hidden when the program was minimised; in that case
    // it is shown first.
    if (MainForm && std::find(again.begin(), again.end(), MainForm) == again.end()) again.insert(again.begin(), MainForm);
    for (Form* f : again) ShowWindow(f->Handle(), SW_SHOW);
}

void Application::HideTaskbarButton() {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
}

Form* Application::ActiveForm() const {
    HWND a = GetActiveWindow();
    Form* f = Form::FromHandle(a);
    if (f) return f;
    // Falls back to the main form, which may be null, when the active window of this thread is not
    // a form.
    return MainForm;
}

void Application::BringToFront() {
    Form* f = ActiveForm();
    // With no visible form the application window is brought forward instead.
    HWND h = f && f->GetVisible() ? f->Handle() : hwnd_;
    SetForegroundWindow(h);
}

UINT_PTR Application::AddTimer(Timer* t, unsigned ms) {
    Initialize();
    // The number is used up even if SetTimer fails. The answer is then 0, which Timer::Update
    // takes as not running.
    UINT_PTR id = nextTimer_++;
    if (!SetTimer(hwnd_, id, ms, nullptr)) return 0;
    timers_.emplace_back(id, t);
    return id;
}

void Application::RemoveTimer(UINT_PTR id) {
    if (hwnd_) KillTimer(hwnd_, id);
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [id](auto& p) { return p.first == id; }),
                  timers_.end());
}

void Application::StopTimers() {
    if (hwnd_)
        for (auto& p : timers_) KillTimer(hwnd_, p.first);
    // The Timer objects keep their old ids but tick no more until they are started again; removing
    // such an id later does no harm.
    timers_.clear();
}

LRESULT Application::WndProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_TIMER:
        for (auto& p : timers_)
            if (p.first == wp) {
                p.second->Fire();
                break;
            }
        return 0;
    case WM_SIZE:
        // Restored from outside (a second start, the taskbar): bring the forms back.
        if (wp == SIZE_RESTORED && !hiddenByMinimize_.empty()) {
            Restore();
            PostMessageW(hwnd_, WM_KVEX_FORM_RESTORED, 0, 0);
        }
        return 0;
    case WM_KVEX_FORM_RESTORED:
        if (OnRestore) OnRestore(this);
        return 0;
    case WM_SYSCOMMAND:
        if ((wp & 0xFFF0) == SC_RESTORE) {
            DefWindowProcW(hwnd_, msg, wp, lp);
            Restore();
            PostMessageW(hwnd_, WM_KVEX_FORM_RESTORED, 0, 0);
            return 0;
        }
        if ((wp & 0xFFF0) == SC_MINIMIZE) {
            Minimize();
            return 0;
        }
        break;
    case WM_ACTIVATE:
        // The application window passes activation on to the main form.
        if (LOWORD(wp) != WA_INACTIVE && MainForm && MainForm->GetVisible()) {
            SetActiveWindow(MainForm->Handle());
            return 0;
        }
        break;
    case WM_CLOSE:
        if (MainForm) MainForm->Close();
        else Terminate();
        return 0;
    case WM_KVEX_MENU_CHOSEN:
        PopupMenu::DetachedChosen(wp, lp);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace kf
