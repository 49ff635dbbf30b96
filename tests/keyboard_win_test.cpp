// Keyboard of the forms layer and the control library: tab order over the form's controls by their
// places, the focus mark, Enter/Space/Esc, the default and cancel controls, mnemonics, and the
// message dialog's answers by key. Keys are posted as the system posts them and go through the
// application's message loop.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "controls/boxes_win.h"
#include "controls/msg_dialog_win.h"
#include "tests/lang_support.h"
#include "tests/support/window_input_win.h"
#include "winsupport/bitmap_numbers.h"

namespace {

// Holds Shift (or not) in the thread's key state, as GetKeyState reads it.
void HoldShift(bool down) {
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_SHIFT] = down ? 0x80 : 0;
    keys[VK_LSHIFT] = down ? 0x80 : 0;
    SetKeyboardState(keys);
}

void Key(HWND h, WPARAM vk, bool shift = false, bool alt = false) {
    HoldShift(shift);
    PostMessageW(h, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, vk, alt ? LPARAM(1) << 29 | 1 : 1);
    PostMessageW(h, alt ? WM_SYSKEYUP : WM_KEYUP, vk, LPARAM(0xC0000001));
    kf::App()->ProcessMessages();
    HoldShift(false);
}

// Pixels of the form's client area as painted now.
std::vector<COLORREF> Painted(kf::Form* form, const RECT& r) {
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, form->GetClientWidth(), form->GetClientHeight());
    HGDIOBJ old = SelectObject(mem, bmp);
    form->PaintTo(mem);
    std::vector<COLORREF> px;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) px.push_back(GetPixel(mem, x, y));
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return px;
}

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = new kf::Form(kf::App(), L"TKeyboardTestForm", kf::bsNoBorder);
        form->SetBounds(100, 100, 400, 300);
        form->SetColor(kf::clWhite);
        form->Show();
        SetForegroundWindow(form->Handle());
    }
    void TearDown() override { delete form; }

    TclLabelButton* Button(const wchar_t* caption, int left, int top) {
        TclLabelButton* b = CreateDefaultLabelButton(form);
        b->SetLeft(left);
        b->SetTop(top);
        b->SetCaption(caption);
        b->SetOnClick([this, caption](kf::Component*) { pressed += caption; pressed += L";"; });
        return b;
    }
    std::wstring FocusedCaption() const {
        auto* l = dynamic_cast<kf::Label*>(form->FocusedControl());
        return l ? l->GetCaption() : L"-";
    }
    kf::Form* form = nullptr;
    std::wstring pressed;
};

TEST_F(KeyboardTest, TabGoesOverTheControlsByTheirPlacesAndSkipsWhatCannotTakeTheFocus) {
    // Made out of their order on the form; one is disabled, one hidden, one has no handler.
    TclLabelButton* d = Button(L"D", 250, 200);
    TclLabelButton* b = Button(L"B", 250, 20);
    TclLabelButton* a = Button(L"A", 20, 20);
    TclLabelButton* c = Button(L"C", 20, 200);
    TclLabelButton* off = Button(L"Off", 20, 110);
    off->SetEnabled(false);
    TclLabelButton* hidden = Button(L"Hidden", 130, 110);
    hidden->SetVisible(false);
    TclLabelButton* mute = Button(L"Mute", 250, 110);
    mute->SetOnClick(nullptr);
    std::vector<kf::Control*> order = form->TabOrder();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], a);
    EXPECT_EQ(order[1], b);
    EXPECT_EQ(order[2], c);
    EXPECT_EQ(order[3], d);

    std::wstring seen;
    for (int i = 0; i < 5; ++i) {
        Key(form->Handle(), VK_TAB);
        seen += FocusedCaption();
    }
    EXPECT_EQ(seen, L"ABCDA");
    seen.clear();
    for (int i = 0; i < 3; ++i) {
        Key(form->Handle(), VK_TAB, true);
        seen += FocusedCaption();
    }
    EXPECT_EQ(seen, L"DCB");
    // Enabling the button puts it in the round at its place.
    off->SetEnabled(true);
    Key(form->Handle(), VK_TAB);
    EXPECT_EQ(FocusedCaption(), L"Off");
    Key(form->Handle(), VK_TAB);
    EXPECT_EQ(FocusedCaption(), L"C");
    EXPECT_TRUE(pressed.empty()) << "Tab pressed " << std::string(pressed.begin(), pressed.end());
}

// The focus mark: a dotted frame on the rectangle's edge, over the button's white background.
bool MarkOn(kf::Form* form, const RECT& r) {
    std::vector<COLORREF> px = Painted(form, r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    int dark = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            if (edge && px[size_t(y * w + x)] != COLORREF(kf::clWhite)) ++dark;
        }
    return dark >= w / 2;  // every other pixel of the frame
}

TEST_F(KeyboardTest, TheFocusMarkIsDrawnOnTheFocusedControlOnceTheKeyboardIsUsed) {
    TclLabelButton* a = Button(L"A", 20, 20);
    TclLabelButton* b = Button(L"B", 200, 20);
    const RECT ra = a->FocusRect(), rb = b->FocusRect();
    // The mark lies inside the button's frame.
    EXPECT_GT(ra.left, a->GetLeft());
    EXPECT_LT(ra.right, a->GetLeft() + a->GetWidth());
    EXPECT_FALSE(MarkOn(form, ra));
    EXPECT_FALSE(MarkOn(form, rb));
    // A click gives the focus but shows no mark.
    ClickAt(form->Handle(), 30, 30);
    EXPECT_EQ(form->FocusedControl(), a);
    EXPECT_FALSE(form->FocusMarkShown());
    EXPECT_FALSE(MarkOn(form, ra));
    Key(form->Handle(), VK_TAB);
    ASSERT_EQ(form->FocusedControl(), b);
    EXPECT_TRUE(form->FocusMarkShown());
    EXPECT_FALSE(MarkOn(form, ra));
    EXPECT_TRUE(MarkOn(form, rb));
    // A hidden focused control shows no mark.
    b->SetVisible(false);
    for (COLORREF px : Painted(form, rb)) ASSERT_EQ(px, COLORREF(kf::clWhite));
    b->SetVisible(true);
    EXPECT_TRUE(MarkOn(form, rb));
    Key(form->Handle(), VK_TAB);
    EXPECT_TRUE(MarkOn(form, ra));
    EXPECT_FALSE(MarkOn(form, rb));
}

TEST_F(KeyboardTest, EnterSpaceAndEscPressTheRightControls) {
    TclLabelButton* start = Button(L"Start", 280, 250);
    TclLabelButton* change = Button(L"Change", 170, 250);
    TclLabelButton* cancel = Button(L"Cancel", 60, 250);
    auto* box = new TclCheckBox(form);
    box->SetParent(form);
    box->SetImageRange(IDB_CHECK_CHECKED);
    box->SetLeft(20);
    box->SetTop(20);
    form->DefaultControl = start;
    form->CancelControl = cancel;
    struct Step {
        WPARAM key;
        bool shift;
        const wchar_t* pressed;  // after the key
        const wchar_t* focus;
        int boxState;
    };
    const Step steps[] = {
        {VK_RETURN, false, L"Start;", L"-", 0},             // nothing focused: the default
        {VK_ESCAPE, false, L"Start;Cancel;", L"-", 0},      // the cancel control
        {VK_TAB, false, L"Start;Cancel;", L"-", 0},          // the box
        {VK_SPACE, false, L"Start;Cancel;", L"-", 1},        // Space ticks it
        {VK_RETURN, false, L"Start;Cancel;Start;", L"-", 1}, // Enter on a box: the default
        {VK_TAB, false, L"Start;Cancel;Start;", L"Cancel", 1},
        {VK_TAB, false, L"Start;Cancel;Start;", L"Change", 1},
        {VK_RETURN, false, L"Start;Cancel;Start;Change;", L"Change", 1},  // the focused button
        {VK_SPACE, false, L"Start;Cancel;Start;Change;Change;", L"Change", 1},
    };
    int i = 0;
    for (const Step& s : steps) {
        Key(form->Handle(), s.key, s.shift);
        EXPECT_EQ(pressed, s.pressed) << "step " << i;
        EXPECT_EQ(FocusedCaption(), s.focus) << "step " << i;
        EXPECT_EQ(box->State, s.boxState) << "step " << i;
        ++i;
    }
    // A disabled default is not pressed.
    start->SetEnabled(false);
    box->SetFocus();
    Key(form->Handle(), VK_RETURN);
    EXPECT_EQ(pressed, L"Start;Cancel;Start;Change;Change;");
    // A held key repeats without pressing again.
    change->SetFocus();
    PostMessageW(form->Handle(), WM_KEYDOWN, VK_SPACE, LPARAM(1) << 30 | 1);
    kf::App()->ProcessMessages();
    EXPECT_EQ(pressed, L"Start;Cancel;Start;Change;Change;");
}

TEST_F(KeyboardTest, AltAndTheUnderlinedLetterPressTheButton) {
    TclLabelButton* go = Button(L"&Go", 20, 20);
    Button(L"Salt && &pepper", 200, 20);
    Button(L"Plain", 20, 200);
    EXPECT_EQ(go->Mnemonic(), L'G');
    Key(form->Handle(), 'P', false, true);
    EXPECT_EQ(pressed, L"Salt && &pepper;");
    Key(form->Handle(), 'G', false, true);
    EXPECT_EQ(pressed, L"Salt && &pepper;&Go;");
    EXPECT_EQ(form->FocusedControl(), go);
    // No mnemonic: nothing; a letter without Alt: nothing.
    Key(form->Handle(), 'L', false, true);
    Key(form->Handle(), 'G');
    EXPECT_EQ(pressed, L"Salt && &pepper;&Go;");
    // A label that does not show the '&' has no mnemonic.
    auto* l = new kf::Label(form);
    l->SetParent(form);
    l->SetCaption(L"R&D");
    EXPECT_EQ(l->Mnemonic(), 0);
}

// Runs `action` from a timer inside the dialog's modal loop.
std::function<void()> g_timerAction;
void CALLBACK TimerThunk(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (g_timerAction) g_timerAction();
}

TEST(MsgDialogKeys, EnterAnswersWithTheFirstButtonEscWithTheSecond) {
    kf::App()->Initialize();
    SetMsgTableSource(&BuiltTableSource);
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    auto* dialog = new TclGeneralMsgDialog(kf::App());
    ASSERT_TRUE(dialog->Initialise());
    dialog->OkTextId = kMsgOk;
    dialog->YesTextId = kMsgYes;
    dialog->NoTextId = kMsgNo;
    SetMessageDialog(dialog);
    struct Case {
        std::vector<std::pair<WPARAM, bool>> keys;  // key, shift
        bool answer;
    };
    const Case cases[] = {
        {{{VK_RETURN, false}}, true},
        {{{VK_ESCAPE, false}}, false},
        {{{VK_TAB, false}, {VK_RETURN, false}}, false},
        {{{VK_TAB, false}, {VK_TAB, false}, {VK_SPACE, false}}, true},
        {{{VK_TAB, true}, {VK_ESCAPE, false}}, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        g_timerAction = [dialog, &c] {
            for (auto& k : c.keys) Key(dialog->Handle(), k.first, k.second);
        };
        SetTimer(nullptr, 0, 200, TimerThunk);
        EXPECT_EQ(AskQuestion(L"Go on?"), c.answer) << "case " << i;
        EXPECT_FALSE(dialog->GetVisible());
        ++i;
    }
    // A message closes with Enter and with Esc.
    for (WPARAM k : {WPARAM(VK_RETURN), WPARAM(VK_ESCAPE)}) {
        g_timerAction = [dialog, k] { Key(dialog->Handle(), k); };
        SetTimer(nullptr, 0, 200, TimerThunk);
        ShowInformation(L"Done.");
        EXPECT_FALSE(dialog->GetVisible());
    }
    g_timerAction = nullptr;
    SetMessageDialog(nullptr);
    delete dialog;
    FreeLanguageList();
}

}  // namespace
