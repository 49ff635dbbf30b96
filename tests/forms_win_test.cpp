// Forms layer and the form utilities under a real window: anchors, minimum size, moving and
// resizing by drag, centring, z-order, timers, modal show and the application window.
#include <gtest/gtest.h>

#include "controls/form_utils_win.h"
#include "winsupport/bitmap_numbers.h"

namespace {

// Every test gets its own form without a caption, placed at (100, 100) with a 400 x 300 client
// area. Because nothing is lost to a title bar or border, window size and client size are the same
// number, and the tests below compare the two freely.
class FormsTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = new kf::Form(kf::App(), L"TFormsTestForm", kf::bsSingleBorder);
        // The caption must go before SetBounds: with it still in place, a 400 x 300 window would
        // have a smaller client area and the two asserts below would fail.
        RemoveCaption(form);
        form->SetBounds(100, 100, 400, 300);
        ASSERT_EQ(form->GetClientWidth(), 400);
        ASSERT_EQ(form->GetClientHeight(), 300);
    }
    void TearDown() override { delete form; }

    // SendMessageW returns only after the window procedure has handled the message, so a test can
    // check the form straight after a call without pumping.
    void Send(UINT msg, WPARAM wp, int x, int y) { SendMessageW(form->Handle(), msg, wp, MAKELPARAM(x, y)); }
    // A drag in client coordinates of the window as it is when each message is sent.
    void Drag(int x0, int y0, int dx, int dy, bool right = false) {
        UINT down = right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, up = right ? WM_RBUTTONUP : WM_LBUTTONUP;
        WPARAM held = right ? MK_RBUTTON : MK_LBUTTON;
        Send(WM_MOUSEMOVE, 0, x0, y0);
        Send(down, held, x0, y0);
        RECT before;
        GetWindowRect(form->Handle(), &before);
        Send(WM_MOUSEMOVE, held, x0 + dx / 2, y0 + dy / 2);
        // The window may have moved: the release point is the same screen point in new coordinates.
        RECT now;
        GetWindowRect(form->Handle(), &now);
        int mx = now.left - before.left, my = now.top - before.top;
        // If the halfway move has already shifted the window, the release has to be corrected by
        // that shift. For a drag from (50, 10) by (70, 140), a window that followed the first half
        // has moved by (35, 70), so the release goes to (85, 80) in client coordinates.
        Send(up, 0, x0 + dx - mx, y0 + dy - my);
    }
    kf::Form* form = nullptr;
};

TEST_F(FormsTest, AnchorsKeepDistancesOnResize) {
    // An axis anchored on its far side only shifts the control, and one anchored on both sides
    // stretches it. With 60 more in width, the left edge goes from 20 to 80 in the first case; in
    // the second it stays at 20 while the right edge goes from 120 to 180.
    struct Case {
        kf::Anchors anchors;
        RECT after;  // for a 100 x 50 control at (20, 30) when the client grows from 400 x 300 by 60 x 40
    } cases[] = {
        {kf::akLeft | kf::akTop, {20, 30, 120, 80}},
        {kf::akTop | kf::akRight, {80, 30, 180, 80}},
        {kf::akLeft | kf::akTop | kf::akRight, {20, 30, 180, 80}},
        {kf::akRight | kf::akBottom, {80, 70, 180, 120}},
        {kf::akLeft | kf::akTop | kf::akBottom, {20, 30, 120, 120}},
        {kf::akAll, {20, 30, 180, 120}},
    };
    std::vector<kf::Shape*> shapes;
    for (const Case& c : cases) {
        auto* s = new kf::Shape(form);
        s->SetParent(form);
        // Placed while the client is still 400 x 300, so the distances to keep are 280 on the
        // right and 220 at the bottom.
        s->SetBounds(20, 30, 100, 50);
        s->SetAnchors(c.anchors);
        shapes.push_back(s);
    }
    form->SetClientSize(460, 340);
    for (size_t i = 0; i < shapes.size(); ++i) {
        RECT r = shapes[i]->BoundsRect();
        EXPECT_EQ(r.left, cases[i].after.left) << i;
        EXPECT_EQ(r.top, cases[i].after.top) << i;
        EXPECT_EQ(r.right, cases[i].after.right) << i;
        EXPECT_EQ(r.bottom, cases[i].after.bottom) << i;
    }
    form->SetClientSize(400, 300);  // back: every control where it started
    for (kf::Shape* s : shapes) {
        EXPECT_EQ(s->GetLeft(), 20);
        EXPECT_EQ(s->GetTop(), 30);
        EXPECT_EQ(s->GetWidth(), 100);
        EXPECT_EQ(s->GetHeight(), 50);
    }
}

TEST_F(FormsTest, MinimumSizeOnlyRisesAndHoldsTheWindow) {
    RaiseMinWidth(form, 350);
    RaiseMinHeight(form, 250);
    RaiseMinWidth(form, 200);  // smaller: no change
    EXPECT_EQ(form->GetMinWidth(), 350);
    EXPECT_EQ(form->GetMinHeight(), 250);
    // Asks for less than both minimums, so the window has to stop at 350 x 250.
    form->SetClientSize(100, 100);
    EXPECT_EQ(form->GetWidth(), 350);
    EXPECT_EQ(form->GetHeight(), 250);
    RaiseMinWidth(form, 500);  // raising above the current size grows the window
    EXPECT_EQ(form->GetWidth(), 500);
}

TEST_F(FormsTest, RemoveCaptionKeepsTheClientSize) {
    // A second form is needed because SetUp has already taken the caption off the fixture's own.
    auto* f = new kf::Form(kf::App(), L"TFormsTestForm", kf::bsSingleBorder);
    f->SetClientSize(300, 200);
    // Shows that the caption really costs height at first; otherwise the equal sizes after
    // RemoveCaption would prove nothing.
    EXPECT_NE(f->GetHeight(), f->GetClientHeight());
    RemoveCaption(f);
    EXPECT_EQ(GetWindowLongW(f->Handle(), GWL_STYLE) & WS_CAPTION, 0);
    EXPECT_EQ(f->GetWidth(), 300);
    EXPECT_EQ(f->GetHeight(), 200);
    EXPECT_EQ(f->GetClientWidth(), 300);
    delete f;
}

TEST_F(FormsTest, MoveAreaMovesWithTheLeftButtonOnly) {
    TclFormMove* move = AddMoveArea(form, 400, 28);
    EXPECT_EQ(move->GetCursor(), kf::crSizeAll);
    // Starts at the same point as the left-button drag below, so the button alone accounts for the
    // form staying put.
    Drag(50, 10, 30, 20, /*right=*/true);
    EXPECT_EQ(form->GetLeft(), 100);
    EXPECT_EQ(form->GetTop(), 100);
    // Released far outside the band: the drag still ends where the mouse was let go.
    Drag(50, 10, 70, 140);
    EXPECT_FALSE(move->Dragging);
    EXPECT_EQ(form->GetLeft(), 170);
    EXPECT_EQ(form->GetTop(), 240);
    // Later moves without a button do nothing.
    Send(WM_MOUSEMOVE, 0, 90, 20);
    EXPECT_EQ(form->GetLeft(), 170);
}

TEST_F(FormsTest, SizeGripZonesAndResizeByDrag) {
    ASSERT_TRUE(AddSizeGrip(form, IDB_SIZE_GRIP));
    std::vector<TclFormResize*> zones;
    kf::Image* grip = nullptr;
    // The zones are collected in the order of the form's control list, and the checks by index
    // below rely on it: right edge, bottom edge, corner.
    for (kf::Control* c : form->Controls()) {
        if (auto* z = dynamic_cast<TclFormResize*>(c)) zones.push_back(z);
        if (auto* i = dynamic_cast<kf::Image*>(c)) grip = i;
    }
    ASSERT_EQ(zones.size(), 3u);
    ASSERT_NE(grip, nullptr);
    EXPECT_EQ(grip->BoundsRect().left, 388);
    EXPECT_EQ(grip->BoundsRect().top, 288);
    EXPECT_TRUE(grip->GetTransparent());
    // Right edge 6 wide, bottom edge 6 high, the corner over the grip.
    EXPECT_EQ(zones[0]->Mode, 2);
    EXPECT_EQ(zones[0]->GetLeft(), 394);
    EXPECT_EQ(zones[0]->GetWidth(), 6);
    EXPECT_EQ(zones[0]->GetHeight(), 300);
    EXPECT_EQ(zones[0]->GetCursor(), kf::crSizeWE);
    EXPECT_EQ(zones[1]->Mode, 8);
    EXPECT_EQ(zones[1]->GetTop(), 294);
    EXPECT_EQ(zones[1]->GetHeight(), 6);
    EXPECT_EQ(zones[1]->GetCursor(), kf::crSizeNS);
    // The corner's mode is the sum of the other two, 2 for the right edge and 8 for the bottom.
    EXPECT_EQ(zones[2]->Mode, 10);
    EXPECT_EQ(zones[2]->BoundsRect().left, 388);
    EXPECT_EQ(zones[2]->GetWidth(), 12);
    EXPECT_EQ(zones[2]->GetCursor(), kf::crSizeNWSE);

    // The point (394, 294) lies in all three zones at once. Growth in both directions shows that
    // the corner zone wins there.
    Drag(394, 294, 50, 30);  // corner
    EXPECT_EQ(form->GetClientWidth(), 450);
    EXPECT_EQ(form->GetClientHeight(), 330);
    EXPECT_EQ(grip->BoundsRect().left, 438);  // anchored right and bottom
    // After the first drag the right edge zone spans 444 to 450, so 447 hits it, and y = 100 keeps
    // clear of the corner.
    Drag(447, 100, -20, 0);                     // right edge
    EXPECT_EQ(form->GetClientWidth(), 430);
    EXPECT_EQ(form->GetClientHeight(), 330);
    Drag(100, 327, 0, 10, /*right=*/true);  // right button: nothing
    EXPECT_EQ(form->GetClientHeight(), 330);

    TclFormResize odd(nullptr);
    odd.SetMode(5);
    EXPECT_EQ(odd.Mode, 0);
}

TEST_F(FormsTest, CentreOverRoundsTowardZeroAndMayStickOut) {
    auto* small = new kf::Form(kf::App(), L"TFormsTestForm", kf::bsNoBorder);
    small->SetBounds(0, 0, 101, 51);
    CentreOver(small, form);
    // The spare width is 299 and integer division drops the half: 100 + 149 = 249. For the height,
    // 249 / 2 gives 124 and a top of 224.
    EXPECT_EQ(small->GetLeft(), 100 + (400 - 101) / 2);
    EXPECT_EQ(small->GetTop(), 100 + (300 - 51) / 2);
    // Wider than the form it is centred over, so the spare width is negative and the left edge
    // falls outside instead of being held at the form's edge.
    small->SetBounds(0, 0, 600, 51);
    CentreOver(small, form);
    EXPECT_LT(small->GetLeft(), form->GetLeft());
    CentreOver(nullptr, form);
    CentreOver(small, nullptr);
    delete small;
}

TEST_F(FormsTest, FrameBoxAndBandsAreLaidOutAndAnchored) {
    TclCustomBox* frame = AddFrameBox(form);
    EXPECT_EQ(frame->GetBrushStyle(), kf::bsClear);
    EXPECT_EQ(frame->GetAnchors(), kf::akAll);
    kf::Shape* band = AddBottomBand(form, 40);
    EXPECT_EQ(band->GetTop(), 260);
    EXPECT_EQ(band->GetBrushColor(), 0xF0F0F0u);
    EXPECT_EQ(form->Controls().front(), band);  // sent to the back
    form->SetClientSize(500, 320);
    EXPECT_EQ(frame->GetWidth(), 500);
    EXPECT_EQ(band->GetTop(), 280);
    EXPECT_EQ(band->GetWidth(), 500);
}

TEST_F(FormsTest, ControlsPaintInZOrderAndHitTheTopmost) {
    auto* back = new kf::Shape(form);
    // Colours are in COLORREF order, so 0x0000FF is red and 0x00FF00 is green. The pen matches the
    // brush so that outline and inside give the same pixel.
    back->SetBrushColor(0x0000FF);
    back->SetPenColor(0x0000FF);
    back->SetParent(form);
    back->SetBounds(10, 10, 50, 50);
    auto* front = new kf::Shape(form);
    front->SetBrushColor(0x00FF00);
    front->SetPenColor(0x00FF00);
    front->SetParent(form);
    front->SetBounds(30, 30, 50, 50);
    // The shapes overlap from 30 to 60 on both axes, so (40, 40) belongs to both, while (70, 70)
    // belongs to the front one alone.
    EXPECT_EQ(form->ControlAt(40, 40), front);
    back->BringToFront();
    EXPECT_EQ(form->ControlAt(40, 40), back);
    front->SetEnabled(false);
    EXPECT_EQ(form->ControlAt(70, 70), nullptr);  // disabled controls take no mouse

    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // The bitmap is made compatible with the screen, since a new memory DC holds a monochrome
    // bitmap and would lose the colours.
    HBITMAP bmp = CreateCompatibleBitmap(screen, 400, 300);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bmp);
    form->SetColor(0x000000);
    form->PaintTo(dc);
    EXPECT_EQ(GetPixel(dc, 40, 40), COLORREF(0x0000FF));  // back is now in front
    // Disabling takes a control out of hit testing but not out of painting.
    EXPECT_EQ(GetPixel(dc, 70, 70), COLORREF(0x00FF00));
    EXPECT_EQ(GetPixel(dc, 5, 5), COLORREF(0x000000));
    // A bitmap must not be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
}

TEST_F(FormsTest, HidingAControlRepaintsItsArea) {
    auto* shape = new kf::Shape(form);
    shape->SetParent(form);
    shape->SetBounds(20, 30, 40, 50);
    form->Show();
    // Clears the repaint still pending from Show, so that whatever is dirty afterwards comes from
    // hiding the shape.
    ValidateRect(form->Handle(), nullptr);
    shape->SetVisible(false);
    RECT dirty = {};
    ASSERT_TRUE(GetUpdateRect(form->Handle(), &dirty, FALSE));
    // The dirty rectangle must cover the shape, (20, 30) to (60, 80), but may be larger.
    EXPECT_LE(dirty.left, 20);
    EXPECT_LE(dirty.top, 30);
    EXPECT_GE(dirty.right, 60);
    EXPECT_GE(dirty.bottom, 80);
    form->Hide();
}

TEST_F(FormsTest, TimerTicksAndModalLoopEndsOnClose) {
    kf::Timer t(nullptr);
    t.SetInterval(20);
    int ticks = 0;
    auto* dialog = new kf::Form(kf::App(), L"TFormsTestForm", kf::bsNoBorder);
    t.OnTimer = [&](kf::Component*) {
        // ShowModal blocks this thread until the third tick closes the dialog. Testing for exactly
        // 3 keeps later ticks from calling Close again.
        if (++ticks == 3) dialog->Close();
    };
    t.SetEnabled(true);
    form->Show();
    int result = dialog->ShowModal();
    EXPECT_EQ(result, kf::mrCancel);
    EXPECT_GE(ticks, 3);
    EXPECT_FALSE(dialog->GetVisible());
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
    t.SetEnabled(false);
    int seen = ticks;
    // Waits three intervals and then pumps, so a timer that was still running would be noticed.
    Sleep(60);
    kf::App()->ProcessMessages();
    EXPECT_EQ(ticks, seen);
    delete dialog;
}

// A menu opened while this thread does long work that pumps messages (as a clone does) leaves the
// work running; the chosen item's click runs on this thread once the choice arrives.
TEST_F(FormsTest, DetachedMenuLeavesTheCallerRunningAndClicksOnItsThread) {
    kf::App()->Initialize();
    kf::PopupMenu menu(nullptr);
    DWORD clickThread = 0;
    int clicks = 0;
    menu.Add(L"First");
    menu.AddSeparator();
    kf::MenuItem* last = menu.Add(L"Last", [&](kf::Component*) {
        ++clicks;
        clickThread = GetCurrentThreadId();
    });
    form->Show();
    ASSERT_TRUE(menu.PopupDetached(150, 150));
    EXPECT_FALSE(menu.PopupDetached(150, 150)) << "one menu at a time";
    auto menuWindow = [] {
        // #32768 is the system's window class for menus.
        HWND h = FindWindowW(L"#32768", nullptr);
        return h && IsWindowVisible(h) ? h : nullptr;
    };
    // The work: pumps and counts. It goes on while the menu is open.
    const DWORD deadline = GetTickCount() + 20000;
    int whileOpen = 0;
    HWND open = nullptr;
    DWORD openThread = 0;
    bool posted = false;
    // Ends with the click or at the deadline, so a menu that never opens fails the checks below
    // instead of hanging the test.
    while (clicks == 0 && GetTickCount() < deadline) {
        kf::App()->ProcessMessages();
        if (HWND h = menuWindow()) {
            open = h;
            // Read while the menu is open, because its window is gone by the time the check runs.
            openThread = GetWindowThreadProcessId(h, nullptr);
            // Keys are held back until the loop has seen the open menu 50 times, which is the
            // evidence that the caller was not blocked. The flag lets them be sent only once.
            if (++whileOpen == 50 && !posted) {
                // Up from no selection takes the last item.
                PostMessageW(h, WM_KEYDOWN, VK_UP, 0);
                PostMessageW(h, WM_KEYDOWN, VK_RETURN, 0);
                posted = true;
            }
        }
        Sleep(1);
    }
    ASSERT_NE(open, nullptr) << "the menu opened";
    EXPECT_GE(whileOpen, 50) << "the caller kept working while the menu was open";
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(clickThread, GetCurrentThreadId()) << "the click runs on the caller's thread";
    EXPECT_EQ(menu.LastChosen(), last);
    EXPECT_FALSE(menu.DetachedOpen());
    EXPECT_NE(openThread, GetCurrentThreadId()) << "tracked on a thread of its own";
}

TEST(ApplicationTest, HiddenWindowOfClassTApplicationCarriesTheTitle) {
    kf::App()->Initialize();
    kf::App()->SetTitle(L"FormsTestTitle");
    HWND h = FindWindowW(L"TApplication", L"FormsTestTitle");
    EXPECT_EQ(h, kf::App()->Handle());
    EXPECT_FALSE(IsWindowVisible(h));
    // The application object is shared with the other tests, so the title is put back to empty.
    kf::App()->SetTitle(L"");
}

TEST(ApplicationTest, MinimizeHidesFormsAndRestoreBringsThemBack) {
    auto* f = new kf::Form(kf::App(), L"TFormsTestForm", kf::bsNoBorder);
    f->SetBounds(10, 10, 100, 100);
    f->Show();
    kf::App()->Minimize();
    kf::App()->HideTaskbarButton();
    EXPECT_FALSE(f->GetVisible());
    EXPECT_TRUE(kf::App()->IsMinimized());
    // From outside, as a second start does it.
    ShowWindow(kf::App()->Handle(), SW_RESTORE);
    // Pumps before checking, so that anything the restore has queued is handled first.
    kf::App()->ProcessMessages();
    EXPECT_TRUE(f->GetVisible());
    EXPECT_FALSE(kf::App()->IsMinimized());
    kf::App()->HideTaskbarButton();
    delete f;
}

}  // namespace
