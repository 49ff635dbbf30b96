// Small forms layer on Win32/GDI: components with owners, top-level forms without system caption,
// non-windowed controls painted by their form in z-order, timers, menus, combo box, image lists and
// the application object.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kf {

using Color = uint32_t;  // 0x00BBGGRR
constexpr Color clBlack = 0x000000;
constexpr Color clWhite = 0xFFFFFF;
constexpr Color clGray = 0x808080;
constexpr Color clNone = 0x1FFFFFFF;

inline Color Rgb(int r, int g, int b) { return Color(r & 255) | (Color(g & 255) << 8) | (Color(b & 255) << 16); }

enum Anchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using Anchors = unsigned;
constexpr Anchors akLeftTop = akLeft | akTop;
constexpr Anchors akAll = akLeft | akTop | akRight | akBottom;

enum Align { alNone, alTop, alBottom, alLeft, alRight, alClient };

// Predefined cursor numbers.
constexpr int crDefault = 0;
constexpr int crSizeNS = -7;
constexpr int crSizeNWSE = -8;
constexpr int crSizeWE = -9;
constexpr int crHandPoint = -21;
constexpr int crSizeAll = -22;

enum MouseButton { mbLeft, mbRight, mbMiddle };
// Shift state bits of mouse events.
enum : unsigned { ssShift = 1, ssCtrl = 2, ssLeft = 4, ssRight = 8, ssMiddle = 16, ssDouble = 32 };

class Component;
class Control;
class Form;

using NotifyEvent = std::function<void(Component* sender)>;
using MouseEvent = std::function<void(Component* sender, MouseButton button, unsigned shift, int x, int y)>;
using MouseMoveEvent = std::function<void(Component* sender, unsigned shift, int x, int y)>;
using CloseQueryEvent = std::function<void(Component* sender, bool& canClose)>;

// Font description; handles are created and cached on demand.
struct Font {
    std::wstring name = L"MS Sans Serif";
    int height = -12;  // negative: character height in pixels
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int charset = 1;  // DEFAULT_CHARSET
    Color color = clBlack;

    HFONT Handle() const;
    bool SameFace(const Font& o) const {
        return name == o.name && height == o.height && bold == o.bold && italic == o.italic &&
               underline == o.underline && charset == o.charset;
    }
};

// Base of everything with an owner: an owner frees the components it owns, newest first.
class Component {
public:
    explicit Component(Component* owner);
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    Component* GetOwner() const { return owner_; }
    const std::vector<Component*>& Owned() const { return owned_; }
    std::wstring Name;
    intptr_t Tag = 0;

private:
    void Remove(Component* c);
    Component* owner_;
    std::vector<Component*> owned_;
    bool destroying_ = false;
};

// A loaded bitmap (device-independent section).
class Bitmap {
public:
    Bitmap() = default;
    ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    // Loads bitmap resource `id` of the running executable; false when it does not exist.
    bool LoadFromResource(int id);
    void Assign(HBITMAP bmp);  // takes ownership
    void Clear();
    bool Empty() const { return handle_ == nullptr; }
    HBITMAP Handle() const { return handle_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Colour at a pixel (for the transparent colour: the bottom-left pixel).
    Color PixelAt(int x, int y) const;

private:
    HBITMAP handle_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// Number of bitmap resources loaded so far by this process.
int BitmapResourceLoads();

// Non-windowed control: lives in its parent form's z-order and is painted by it.
class Control : public Component {
public:
    explicit Control(Component* owner);
    ~Control() override;

    void SetParent(Form* parent);
    Form* GetParent() const { return parent_; }

    int GetLeft() const { return left_; }
    int GetTop() const { return top_; }
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
    void SetTop(int v) { SetBounds(left_, v, width_, height_); }
    void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
    void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
    void SetBounds(int left, int top, int width, int height);
    RECT BoundsRect() const { return RECT{left_, top_, left_ + width_, top_ + height_}; }

    Anchors GetAnchors() const { return anchors_; }
    void SetAnchors(Anchors a);
    Align GetAlign() const { return align_; }
    void SetAlign(Align a);

    bool GetVisible() const { return visible_; }
    void SetVisible(bool v);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    bool GetEnabled() const { return enabled_; }
    void SetEnabled(bool e);
    int GetCursor() const { return cursor_; }
    void SetCursor(int c) { cursor_ = c; }
    const std::wstring& GetHint() const { return hint_; }
    void SetHint(const std::wstring& h);
    bool GetShowHint() const { return showHint_; }
    void SetShowHint(bool s) { showHint_ = s; }

    Color GetColor() const { return color_; }
    void SetColor(Color c);
    // The control's font; follows the parent's font until it is changed through SetFont or FontRef.
    const Font& GetFont() const { return font_; }
    void SetFont(const Font& f);
    Font& FontRef();  // detaches from the parent font; call FontChanged() after editing
    void FontChanged();
    bool GetParentFont() const { return parentFont_; }
    void SetParentFont(bool p);

    void BringToFront();
    void SendToBack();
    void Invalidate();
    bool Hovered() const;

    // Client point of the parent form in this control (x, y relative to the control).
    bool ContainsPoint(int x, int y) const { return x >= left_ && y >= top_ && x < left_ + width_ && y < top_ + height_; }
    virtual bool HitTest(int x, int y) const { return true; }  // x, y in control coordinates
    virtual bool IsWindowed() const { return false; }

    // Keyboard. Tab and Shift+Tab move the focus over the form's controls that can take it, in the
    // order of their places (top, then left); Space presses the focused control, Enter the focused
    // button (else the form's default control), Alt+letter the control of that mnemonic.
    bool GetTabStop() const { return tabStop_; }
    void SetTabStop(bool t);
    // Tab stop, visible and enabled, on a form.
    virtual bool CanFocus() const;
    bool Focused() const;
    void SetFocus();
    // Where the focus mark is drawn (form client coordinates).
    virtual RECT FocusRect() const;
    // Enter presses a focused button; on other controls it goes to the form's default control.
    virtual bool IsButton() const { return false; }
    // Upper-case letter after the '&' of the caption, or 0.
    virtual wchar_t Mnemonic() const { return 0; }
    // Space, Enter or the mnemonic: a click.
    virtual void KeyPress() { Click(); }

    NotifyEvent OnClick;
    NotifyEvent OnDblClick;
    MouseEvent OnMouseDown;
    MouseEvent OnMouseUp;
    MouseMoveEvent OnMouseMove;
    NotifyEvent OnMouseEnter;
    NotifyEvent OnMouseLeave;

    // Called by the form.
    virtual void Paint(HDC dc) {}
    virtual void Click();
    virtual void DblClick();
    virtual void MouseDown(MouseButton b, unsigned shift, int x, int y);
    virtual void MouseUp(MouseButton b, unsigned shift, int x, int y);
    virtual void MouseMove(unsigned shift, int x, int y);
    virtual void MouseEnter();
    virtual void MouseLeave();

protected:
    virtual void BoundsChanged() {}
    virtual void ParentChanged() {}
    virtual void ParentFontChanged() {}
    virtual void VisibleChanged() {}
    virtual void EnabledChanged() { Invalidate(); }
    virtual void AdjustSize() {}  // auto size hook after text/font/picture changes
    void SetBoundsRaw(int left, int top, int width, int height);

private:
    friend class Form;
    void RecordAnchorBase();
    void ApplyAnchors(int clientW, int clientH);

    Form* parent_ = nullptr;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    Anchors anchors_ = akLeftTop;
    Align align_ = alNone;
    bool visible_ = true;
    bool enabled_ = true;
    int cursor_ = crDefault;
    std::wstring hint_;
    bool showHint_ = false;
    Color color_ = 0xF0F0F0;
    Font font_;
    bool parentFont_ = true;
    bool tabStop_ = false;
    // Anchor base: bounds and parent client size when they were last set explicitly.
    int baseLeft_ = 0, baseTop_ = 0, baseWidth_ = 0, baseHeight_ = 0, baseCW_ = -1, baseCH_ = -1;
};

enum Alignment { taLeftJustify, taRightJustify, taCenter };
enum TextLayout { tlTop, tlCenter, tlBottom };

// Unicode text label: transparent or filled, auto size, word wrap, end ellipsis, alignment, layout.
class Label : public Control {
public:
    explicit Label(Component* owner);
    const std::wstring& GetCaption() const { return caption_; }
    void SetCaption(const std::wstring& c);
    bool GetTransparent() const { return transparent_; }
    void SetTransparent(bool t);
    bool GetAutoSize() const { return autoSize_; }
    void SetAutoSize(bool a);
    bool GetWordWrap() const { return wordWrap_; }
    void SetWordWrap(bool w);
    Alignment GetAlignment() const { return alignment_; }
    void SetAlignment(Alignment a);
    TextLayout GetLayout() const { return layout_; }
    void SetLayout(TextLayout l);
    bool GetEndEllipsis() const { return endEllipsis_; }
    void SetEndEllipsis(bool e);
    // A '&' in the caption underlines the next letter, which becomes the mnemonic ("&&" shows '&').
    bool GetShowAccelChar() const { return showAccelChar_; }
    void SetShowAccelChar(bool s);
    wchar_t Mnemonic() const override;
    // Size the caption takes with the current font (wrapped at the current width when WordWrap).
    SIZE TextExtent() const;
    void Paint(HDC dc) override;

protected:
    void AdjustSize() override;
    void ParentFontChanged() override { AdjustSize(); }

private:
    std::wstring caption_;
    bool transparent_ = false;
    bool autoSize_ = true;
    bool wordWrap_ = false;
    Alignment alignment_ = taLeftJustify;
    TextLayout layout_ = tlTop;
    bool endEllipsis_ = false;
    bool showAccelChar_ = false;
};

enum PenStyle { psSolid, psClear };
enum BrushStyle { bsSolid, bsClear };

// Rectangle shape with pen and brush.
class Shape : public Control {
public:
    explicit Shape(Component* owner);
    Color GetPenColor() const { return penColor_; }
    void SetPenColor(Color c);
    int GetPenWidth() const { return penWidth_; }
    void SetPenWidth(int w);
    PenStyle GetPenStyle() const { return penStyle_; }
    void SetPenStyle(PenStyle s);
    Color GetBrushColor() const { return brushColor_; }
    void SetBrushColor(Color c);
    BrushStyle GetBrushStyle() const { return brushStyle_; }
    void SetBrushStyle(BrushStyle s);
    bool GetRounded() const { return rounded_; }
    void SetRounded(bool r);
    void Paint(HDC dc) override;
    bool HitTest(int x, int y) const override { return true; }

private:
    Color penColor_ = clBlack;
    int penWidth_ = 1;
    PenStyle penStyle_ = psSolid;
    Color brushColor_ = clWhite;
    BrushStyle brushStyle_ = bsSolid;
    bool rounded_ = false;
};

// Picture control: a bitmap, auto size, transparent (bottom-left pixel colour), centred, not stretched.
class Image : public Control {
public:
    explicit Image(Component* owner);
    Bitmap& Picture() { return picture_; }
    const Bitmap& Picture() const { return picture_; }
    bool LoadFromResource(int id);
    void PictureChanged();
    bool GetAutoSize() const { return autoSize_; }
    void SetAutoSize(bool a);
    bool GetTransparent() const { return transparent_; }
    void SetTransparent(bool t);
    bool GetCenter() const { return center_; }
    void SetCenter(bool c);
    void Paint(HDC dc) override;

protected:
    void AdjustSize() override;

private:
    Bitmap picture_;
    bool autoSize_ = false;
    bool transparent_ = false;
    bool center_ = false;
};

// Horizontal gauge: fore/back colour, border, percentage text, integer progress.
class Gauge : public Control {
public:
    explicit Gauge(Component* owner);
    int GetProgress() const { return progress_; }
    void SetProgress(int p);
    int GetMinValue() const { return min_; }
    int GetMaxValue() const { return max_; }
    void SetRange(int minValue, int maxValue);
    int PercentDone() const;
    Color GetForeColor() const { return fore_; }
    void SetForeColor(Color c);
    Color GetBackColor() const { return back_; }
    void SetBackColor(Color c);
    int GetBorderStyle() const { return border_; }  // 0 none, 1 single
    void SetBorderStyle(int s);
    bool GetShowText() const { return showText_; }
    void SetShowText(bool s);
    void Paint(HDC dc) override;

private:
    int progress_ = 0, min_ = 0, max_ = 100;
    Color fore_ = clBlack, back_ = clWhite;
    int border_ = 1;
    bool showText_ = true;
};

// Flat XP-style progress bar: a framed track with a vertical gradient bar.
class ProgressBar : public Control {
public:
    explicit ProgressBar(Component* owner);
    int GetPosition() const { return position_; }
    void SetPosition(int p);
    int GetMin() const { return min_; }
    int GetMax() const { return max_; }
    void SetRange(int minValue, int maxValue);
    Color BarColorFrom = 0x5A5A5A;
    Color BarColorTo = clBlack;
    Color FrameColor = 0x9C9C9C;
    Color TrackColor = clWhite;
    void Paint(HDC dc) override;
    // Every position set, oldest first (kept for the loading window's record).
    const std::vector<int>& History() const { return history_; }

private:
    int position_ = 0, min_ = 0, max_ = 100;
    std::vector<int> history_;
};

// Windowed controls are child windows of the form; they stay above the painted controls.
class WinControl : public Control {
public:
    explicit WinControl(Component* owner) : Control(owner) {}
    ~WinControl() override;
    bool IsWindowed() const override { return true; }
    HWND Handle() const { return hwnd_; }

protected:
    void BoundsChanged() override;
    void ParentChanged() override;
    void VisibleChanged() override;
    void EnabledChanged() override;
    void ParentFontChanged() override { ApplyFont(); }
    void ApplyFont();
    virtual HWND CreateHandle(HWND parent) = 0;
    virtual void HandleCreated() {}
    HWND hwnd_ = nullptr;

public:
    virtual void Command(int code) {}  // WM_COMMAND notification from the child window
};

// Unicode drop-down list with an object per item.
class ComboBox : public WinControl {
public:
    explicit ComboBox(Component* owner);
    void Clear();
    int AddItem(const std::wstring& text, void* object);
    int Count() const { return int(items_.size()); }
    const std::wstring& ItemText(int i) const { return items_[size_t(i)].text; }
    void* ItemObject(int i) const { return items_[size_t(i)].object; }
    int GetItemIndex() const;
    void SetItemIndex(int i);
    NotifyEvent OnChange;
    void Command(int code) override;

protected:
    HWND CreateHandle(HWND parent) override;
    void HandleCreated() override;

private:
    struct Item {
        std::wstring text;
        void* object;
    };
    std::vector<Item> items_;
    int index_ = -1;
};

// Menu item of a pop-up menu; a caption of "-" makes a separator.
class MenuItem : public Component {
public:
    explicit MenuItem(Component* owner) : Component(owner) {}
    std::wstring Caption;
    bool Enabled = true;
    bool Visible = true;
    bool Default = false;
    NotifyEvent OnClick;
    void Click() {
        if (OnClick) OnClick(this);
    }
};

// Unicode pop-up menu, opened by code (it never pops up by itself) and tracked with the left button.
class PopupMenu : public Component {
public:
    explicit PopupMenu(Component* owner) : Component(owner) {}
    MenuItem* Add(const std::wstring& caption, NotifyEvent onClick = nullptr);
    MenuItem* AddSeparator() { return Add(L"-"); }
    const std::vector<MenuItem*>& Items() const { return items_; }
    // Shows the menu at screen point (x, y) and runs the chosen item's click; owner window for the menu.
    void Popup(int x, int y, HWND owner = nullptr);
    // The same without blocking the caller: the menu is tracked on a thread of its own and the
    // chosen item's click runs on this thread when the choice arrives (as a message of the
    // application window). For menus opened while this thread does long work that pumps messages.
    // False when the menu cannot be opened or one is open already.
    bool PopupDetached(int x, int y);
    bool DetachedOpen() const { return detached_ != nullptr; }
    MenuItem* LastChosen() const { return lastChosen_; }
    ~PopupMenu() override;

    // The application window's handling of a detached menu's choice.
    static void DetachedChosen(WPARAM command, LPARAM menu);

private:
    std::vector<MenuItem*> items_;
    MenuItem* lastChosen_ = nullptr;
    struct Detached* detached_ = nullptr;
};

// Image list of 16 x 16 icons.
class ImageList : public Component {
public:
    explicit ImageList(Component* owner) : Component(owner) {}
    ~ImageList() override;
    bool AddIconResource(int id);
    int Count() const { return int(icons_.size()); }
    HICON GetIcon(int index) const;

private:
    std::vector<HICON> icons_;
};

// Window-message timer.
class Timer : public Component {
public:
    explicit Timer(Component* owner);
    ~Timer() override;
    unsigned GetInterval() const { return interval_; }
    void SetInterval(unsigned ms);
    bool GetEnabled() const { return enabled_; }
    void SetEnabled(bool e);
    NotifyEvent OnTimer;
    void Fire();

private:
    void Update();
    unsigned interval_ = 1000;
    bool enabled_ = true;
    UINT_PTR id_ = 0;
};

enum FormBorder { bsNoBorder, bsSingleBorder };
enum ModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// Top-level window without system caption icons. Built in code; paints its controls in z-order.
class Form : public Component {
public:
    // className: the window class name (registered on first use).
    Form(Component* owner, const std::wstring& className = L"TKvexForm", FormBorder border = bsSingleBorder);
    ~Form() override;

    HWND Handle() const { return hwnd_; }
    void SetCaption(const std::wstring& c);
    std::wstring GetCaption() const;

    int GetLeft() const;
    int GetTop() const;
    int GetWidth() const;
    int GetHeight() const;
    void SetLeft(int v);
    void SetTop(int v);
    void SetWidth(int v);
    void SetHeight(int v);
    void SetBounds(int l, int t, int w, int h);
    int GetClientWidth() const;
    int GetClientHeight() const;
    void SetClientWidth(int w);
    void SetClientHeight(int h);
    void SetClientSize(int w, int h);

    int GetMinWidth() const { return minWidth_; }
    int GetMinHeight() const { return minHeight_; }
    void SetMinWidth(int w);
    void SetMinHeight(int h);

    Color GetColor() const { return color_; }
    void SetColor(Color c);
    const Font& GetFont() const { return font_; }
    void SetFont(const Font& f);
    void SetFontCharset(int charset);

    bool GetDoubleBuffered() const { return doubleBuffered_; }
    void SetDoubleBuffered(bool d) { doubleBuffered_ = d; }
    void SetAlwaysOnTop(bool t);
    void SetIcon(HICON icon);
    HICON GetIcon() const { return icon_; }

    bool GetVisible() const;
    void Show();
    void Hide();
    void SetVisible(bool v) { v ? Show() : Hide(); }
    void Close();
    int ShowModal();
    bool IsModal() const { return modal_; }
    int ModalResult = mrNone;
    void BringToFront();
    void CentreOnScreen();

    void Invalidate();
    void InvalidateRect(const RECT& r);
    void Update();
    // Paints the client area into a device context (double-buffered path used by WM_PAINT and prints).
    void PaintTo(HDC dc);

    const std::vector<Control*>& Controls() const { return controls_; }
    Control* ControlAt(int x, int y, bool allowDisabled = false) const;
    Control* HoveredControl() const { return hover_; }
    Control* CapturedControl() const { return capture_; }

    // Keyboard focus among the form's controls (null: none). The focus mark is drawn once the
    // keyboard has been used in the form.
    Control* FocusedControl() const { return focused_; }
    void SetFocusedControl(Control* c);
    bool FocusMarkShown() const { return showFocus_; }
    // The focusable controls in tab order.
    std::vector<Control*> TabOrder() const;
    // Moves the focus to the next (previous) control in tab order, round; false when none can take it.
    bool SelectNext(bool backward);
    // Enter presses it when no button has the focus; Esc presses the cancel control.
    Control* DefaultControl = nullptr;
    Control* CancelControl = nullptr;
    // A key pressed while the form (or one of its windowed controls, `from`) has the focus; true
    // when the form used it. The message loop calls it before the key is translated.
    bool KeyDown(WPARAM key, LPARAM flags, bool alt, HWND from = nullptr);
    NotifyEvent OnFocusChange;

    NotifyEvent OnActivate;
    NotifyEvent OnDeactivate;
    NotifyEvent OnClose;
    CloseQueryEvent OnCloseQuery;
    NotifyEvent OnDestroy;
    NotifyEvent OnShow;
    NotifyEvent OnHide;
    NotifyEvent OnResize;
    NotifyEvent OnClick;
    MouseEvent OnMouseDown;

    static Form* FromHandle(HWND h);
    virtual LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp);
    // Window procedure of every form class.
    static LRESULT CALLBACK FormWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

protected:
    virtual void Resized();

private:
    friend class Control;
    friend class WinControl;
    void Insert(Control* c);
    void RemoveControl(Control* c);
    void ZOrder(Control* c, bool front);
    void ApplyAllAnchors();
    void UpdateHover(Control* c);
    void UpdateTooltip();
    void MouseMessage(UINT msg, WPARAM wp, LPARAM lp);
    void ClampToMin(int& w, int& h) const;
    void InvalidateFocus(Control* c);
    bool Press(Control* c);

    HWND hwnd_ = nullptr;
    HWND tooltip_ = nullptr;
    Color color_ = 0xF0F0F0;
    Font font_;
    int minWidth_ = 0, minHeight_ = 0;
    bool doubleBuffered_ = false;
    bool modal_ = false;
    bool closing_ = false;
    HICON icon_ = nullptr;
    std::vector<Control*> controls_;  // z-order: back first
    Control* hover_ = nullptr;
    Control* capture_ = nullptr;
    Control* pressed_ = nullptr;
    Control* focused_ = nullptr;
    bool showFocus_ = false;
    bool tracking_ = false;
    int lastCW_ = 0, lastCH_ = 0;
};

// The application object: a hidden top-level window of class "TApplication" titled with the
// application title, the message loop and the list of forms.
class Application : public Component {
public:
    Application();
    ~Application() override;
    void Initialize();
    HWND Handle() const { return hwnd_; }
    void SetTitle(const std::wstring& t);
    const std::wstring& GetTitle() const { return title_; }
    HINSTANCE Instance() const;

    Form* MainForm = nullptr;
    bool ShowMainForm = true;
    // Registers `form` as the main form when there is none yet.
    void AddForm(Form* form);
    void RemoveForm(Form* form);
    const std::vector<Form*>& Forms() const { return forms_; }

    void Run();
    void ProcessMessages();
    bool HandleMessage();  // one message (waits); false at WM_QUIT
    void Terminate();
    bool Terminated() const { return terminated_; }
    void Minimize();
    void Restore();
    bool IsMinimized() const;
    void HideTaskbarButton();
    void BringToFront();
    Form* ActiveForm() const;

    // Called (from the message loop) after the application was restored from outside, e.g. by
    // another process restoring its window.
    NotifyEvent OnRestore;

    UINT_PTR AddTimer(Timer* t, unsigned ms);
    void RemoveTimer(UINT_PTR id);
    // Kills every timer of the application (the program is about to end).
    void StopTimers();

    LRESULT WndProc(UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK AppWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

private:
    void DispatchOne(MSG& m);
    HWND hwnd_ = nullptr;
    std::wstring title_;
    bool terminated_ = false;
    std::vector<Form*> forms_;
    std::vector<Form*> hiddenByMinimize_;
    std::vector<std::pair<UINT_PTR, Timer*>> timers_;
    UINT_PTR nextTimer_ = 1;
};

// The process-wide application object, created on first use.
Application* App();

// A C++ exception cannot unwind through the system's frames around a window procedure: the window
// procedures of this layer catch it, keep the first one here and return; the message loop raises it
// again as soon as the system hands control back (after DispatchMessage), so that it reaches the
// program's entry.
void KeepPendingException();        // inside a catch block
void RaisePendingException();       // rethrows a kept exception, if any
bool HasPendingException();

// Windows cursor handle for a cursor number.
HCURSOR CursorHandle(int cursor);

// Width and height of `text` in `font`, one line per line break.
SIZE MeasureText(const Font& font, const std::wstring& text);

// Where a label draws its whole text (form client coordinates): measured as it draws it, wrapped
// at its width when it wraps, never shortened by an ellipsis, placed by its alignment and layout.
RECT LabelTextRect(const Label& label);

// A text of a form that is not shown whole or that lies over another.
struct TextFault {
    enum Kind { Cut, Overlap } kind;
    const Label* label;
    const Control* other;  // Overlap: the label or windowed control it crosses; null for a kept-clear area
    RECT text;             // LabelTextRect of the label
    RECT room;             // Cut: its box within the client area; Overlap: the rectangle crossed
};

// Checks every visible label of the form that has a text: its whole text must lie inside its box and
// inside the form's client area, and must not cross another such label's text, a visible windowed
// control or one of `keepClear` (client rectangles where a picture carries a drawing).
std::vector<TextFault> FindTextFaults(const Form& form, const std::vector<RECT>& keepClear = {});

}  // namespace kf
