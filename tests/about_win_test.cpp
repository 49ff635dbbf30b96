// The about window under Wine and a real display: layout after start-up, the warning text fitted
// above the "visit" line, clicks that close it, the web address handed to the shell, screenshots.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/form_about_win.h"
#include "common/msg_list.h"
#include "tests/lang_shots_win.h"
#include "tests/support/version_resource_win.h"

namespace {

// Casts rather than converts, which works because wchar_t is 16 bits on Windows. A null message
// becomes an empty string, so a missing text shows up as a failed comparison and not as a crash.
std::wstring W(const char16_t* t) { return t ? std::wstring(reinterpret_cast<const wchar_t*>(t)) : std::wstring(); }

// Closes the about window when a click did not (so that a failing test ends).
bool g_closedByTimer = false;
// Timer procedure for timers set without a window, so `id` is the number SetTimer handed out. A
// Windows timer repeats, hence KillTimer first: one firing closes the window once. It runs when
// the modal loop inside ShowAbout dispatches messages, on the same thread, so the flag needs no
// lock.
void CALLBACK CloseAboutLate(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    g_closedByTimer = true;
    if (AboutForm) AboutForm->Close();
}

// Natural height of `label`'s caption wrapped at `width`.
int WrappedHeight(kf::Label* label, int width) {
    // The screen's device context is enough, since DT_CALCRECT below only measures and draws
    // nothing.
    HDC dc = GetDC(nullptr);
    // The label's own font decides where lines break. The previous font is kept so that it can be
    // selected again before the context is released.
    HGDIOBJ old = SelectObject(dc, label->GetFont().Handle());
    RECT r{0, 0, width, 0};
    const std::wstring& t = label->GetCaption();
    // DT_CALCRECT moves the bottom of `r` to the height of the wrapped text. DT_NOPREFIX counts an
    // ampersand as a visible character and not as a shortcut mark.
    DrawTextW(dc, t.c_str(), int(t.size()), &r, DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS | DT_CALCRECT);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return r.bottom - r.top;
}

// The tests share one about window, held in the global AboutForm, and one language list. Whatever
// a test changes in captions, TextWidth or layout is still there for the next one, so tests that
// depend on the texts call ApplyAboutLanguage themselves.
class AboutWindowTest : public ::testing::Test {
protected:
    // The order counts: the application comes before its forms, and the main form and the language
    // list are in place before the about window is built and initialised.
    static void SetUpTestSuite() {
        kf::App()->Initialize();
        kf::App()->SetTitle(L"Replikon");
        // A stand-in main form to centre over.
        mainForm = new kf::Form(kf::App());
        mainForm->SetClientSize(755, 577);
        // SetBounds takes the outer size, so the size that followed from SetClientSize is read
        // back and only the position changes.
        mainForm->SetBounds(100, 80, mainForm->GetWidth(), mainForm->GetHeight());
        kf::App()->MainForm = mainForm;
        ASSERT_TRUE(BuildLanguageListFor("ENG"));
        AboutForm = new TFormAbout(kf::App());
        ASSERT_TRUE(AboutForm->InitAbout());
        AboutForm->FitAboutHeight();
    }
    static void TearDownTestSuite() {
        // The window goes before the main form and the language list. AboutForm is set to null
        // because CloseAboutLate tests it.
        delete AboutForm;
        AboutForm = nullptr;
        delete mainForm;
        FreeLanguageList();
    }
    void SetUp() override {
        // Selecting a language does not relabel the window; the labels follow at the next
        // ApplyAboutLanguage.
        ASSERT_TRUE(LanguageList->SelectByCode("ENG"));
        // Never the real shell here: no browser is started by a test.
        TFormAbout::OpenAddress = [](HWND, const std::wstring&) {};
        g_closedByTimer = false;
    }
    // Tests install handlers that capture their local variables by reference. Those are gone once
    // the test body returns, so the handler is replaced before the window can be clicked again.
    void TearDown() override { TFormAbout::OpenAddress = [](HWND, const std::wstring&) {}; }

    // Posts a left click at a client point, then shows the window modally; true when the click
    // closed it (not the safety timer).
    static bool ClickCloses(POINT p) {
        // ShowAbout blocks until the window closes, so the click has to be queued beforehand; the
        // modal loop then takes it out as if the user had clicked.
        HWND h = AboutForm->Handle();
        PostMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(p.x, p.y));
        PostMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
        PostMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
        g_closedByTimer = false;
        SetTimer(nullptr, 0, 3000, CloseAboutLate);
        AboutForm->ShowAbout();
        // Both halves are needed: the timer also leaves the window hidden, and only the flag tells
        // the two ways of closing apart.
        return !g_closedByTimer && !AboutForm->GetVisible();
    }
    static kf::Form* mainForm;
};
kf::Form* AboutWindowTest::mainForm = nullptr;

// Calls no layout method itself. In declaration order it runs first and sees the window just as
// SetUpTestSuite left it.
TEST_F(AboutWindowTest, LayoutAfterStartUp) {
    TFormAbout* f = AboutForm;
    EXPECT_EQ(f->GetCaption(), L"About");
    EXPECT_EQ(f->GetClientWidth(), 419);
    // The logo's top, its height and a margin below it: 219 + 20 + 8 = 247. The logo counts
    // although it is hidden.
    EXPECT_EQ(f->GetClientHeight(), 219 + 20 + 8);
    // WS_CAPTION covers two style bits, so a result of 0 means that neither the border nor the
    // dialog frame is set.
    EXPECT_EQ(GetWindowLongW(f->Handle(), GWL_STYLE) & WS_CAPTION, 0);
    EXPECT_NE(GetWindowLongW(f->Handle(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    EXPECT_FALSE(f->AutoSize);

    struct Place {
        kf::Control* c;
        int left, top;
        const char* what;
    } places[] = {{f->ImageAbout, 1, 1, "ImageAbout"}, {f->LblAbout, 8, 65, "LblAbout"},
                  {f->LblVisit, 8, 164, "LblVisit"},   {f->LblRights, 8, 180, "rights"},
                  {f->LblAddress, 8, 194, "LblAddress"}, {f->VersionLabel, 180, 45, "VersionLabel"},
                  {f->ImageLogo, 16, 219, "ImageLogo"}};
    for (const Place& p : places) {
        EXPECT_EQ(p.c->GetLeft(), p.left) << p.what;
        EXPECT_EQ(p.c->GetTop(), p.top) << p.what;
    }
    // From left 1 the picture ends at 1 + 417 = 418 in a client area 419 wide, which leaves one
    // pixel on each side for the outline. It is 260 high, more than the client height of 247, so
    // its lower part is cut off.
    EXPECT_EQ(f->ImageAbout->GetWidth(), 417);
    EXPECT_EQ(f->ImageAbout->GetHeight(), 260);
    EXPECT_FALSE(f->ImageAbout->Picture().Empty());
    EXPECT_FALSE(f->ImageLogo->GetVisible());
    EXPECT_EQ(f->ImageLogo->GetHeight(), 20);
    // Anchored on all sides, the outline has to match the client height after FitAboutHeight has
    // changed it.
    EXPECT_EQ(f->ShOutline->GetAnchors(), unsigned(kf::akAll));
    EXPECT_EQ(f->ShOutline->GetHeight(), f->GetClientHeight());
    EXPECT_EQ(f->LblVendorText->GetCaption(), L"");
    EXPECT_TRUE(f->LblVendorText->GetFont().bold);
    EXPECT_EQ(f->LblVendorText->GetAnchors(), unsigned(kf::akRight | kf::akBottom));
    EXPECT_LE(f->LblVendorText->GetTop() + f->LblVendorText->GetHeight(), f->GetClientHeight());
    EXPECT_EQ(f->TextWidth, 220);

    // The version of the resource this test carries (Replikon's), in the shown form.
    const ModuleVersion version = ReadOwnVersion();
    ASSERT_TRUE(version.Found);
    EXPECT_EQ(f->VersionLabel->GetCaption(), L"Ver " + ShownVersion(version.Product));
    EXPECT_TRUE(f->VersionLabel->GetFont().bold);
    EXPECT_EQ(f->VersionLabel->GetFont().height, 16);
    for (kf::Label* l : {static_cast<kf::Label*>(f->VersionLabel), static_cast<kf::Label*>(f->LblUrl),
                         static_cast<kf::Label*>(f->LblAddress), static_cast<kf::Label*>(f->LblRights),
                         static_cast<kf::Label*>(f->LblVisit), static_cast<kf::Label*>(f->LblAbout)})
        EXPECT_EQ(l->GetFont().color, kf::clWhite);
    EXPECT_EQ(f->LblUrl->GetCaption(), kMakerWebAddress);
    EXPECT_TRUE(f->LblUrl->GetFont().underline);
    EXPECT_EQ(f->LblUrl->GetCursor(), kf::crHandPoint);
    EXPECT_TRUE(f->LblAbout->GetWordWrap());
}

TEST_F(AboutWindowTest, LanguageRelabelsAndFitsTheWarningAboveTheVisitLine) {
    // The same window is relabelled for each language in turn, so a line pushed down by a long
    // text must come back up for a shorter one.
    for (const char* code : {"ENG", "JPN", "DEU", "RUS"}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(LanguageList->SelectByCode(code));
        TFormAbout* f = AboutForm;
        f->ApplyAboutLanguage();
        EXPECT_EQ(f->LblAbout->GetCaption(), W(GetMessageText(kMsgAboutWarning)));
        EXPECT_EQ(f->LblVisit->GetCaption(), W(GetMessageText(kMsgVisitUs)));
        EXPECT_EQ(f->LblRights->GetCaption(), W(GetMessageText(kMsgRights)));
        EXPECT_EQ(f->LblAddress->GetCaption(), W(GetMessageText(kMsgAddress)));
        for (kf::Label* l : {static_cast<kf::Label*>(f->LblAbout), static_cast<kf::Label*>(f->LblVisit),
                             static_cast<kf::Label*>(f->LblRights), static_cast<kf::Label*>(f->LblAddress)})
            EXPECT_EQ(l->GetFont().charset, GetLanguageCharset());
        // The web address beside "visit" when it ends in the text column, else on the line under it.
        const int beside = f->LblVisit->GetLeft() + f->LblVisit->GetWidth() + 8;
        // With a visit text 60 pixels wide, for example, `beside` is 8 + 60 + 8 = 76, and the
        // address stays on that line only if 76 plus its own width does not pass the column's
        // right edge.
        if (beside + f->LblUrl->GetWidth() <= f->TextColumnRight()) {
            EXPECT_EQ(f->LblUrl->GetLeft(), beside);
            EXPECT_EQ(f->LblUrl->GetTop(), f->LblVisit->GetTop());
        } else {
            EXPECT_EQ(f->LblUrl->GetLeft(), f->LblVisit->GetLeft());
            EXPECT_EQ(f->LblUrl->GetTop(), f->LblVisit->GetTop() + f->LblVisit->GetHeight() + 2);
        }
        for (kf::Label* l : {static_cast<kf::Label*>(f->LblAbout), static_cast<kf::Label*>(f->LblVisit),
                             static_cast<kf::Label*>(f->LblUrl), static_cast<kf::Label*>(f->LblRights),
                             static_cast<kf::Label*>(f->LblAddress)})
            EXPECT_LE(l->GetLeft() + l->GetWidth(), f->TextColumnRight()) << "off the picture's drawing";
        // Ends above the visit line, at the narrowest width of the 24-pixel steps from 220; a text
        // that does not end above the visit line's place at the column's width moves that line down.
        const int w = f->LblAbout->GetWidth();
        EXPECT_FALSE(f->LblAbout->GetAutoSize());
        // Widths run 220, 244, 268 and so on; any other value means the text was not sized by the
        // fitting steps.
        EXPECT_EQ((w - 220) % 24, 0);
        EXPECT_EQ(f->LblAbout->GetHeight(), WrappedHeight(f->LblAbout, w));
        EXPECT_LT(f->LblAbout->GetTop() + f->LblAbout->GetHeight(), f->LblVisit->GetTop());
        // The visit line's place at start-up, as LayoutAfterStartUp checks it. A larger top means
        // that the warning pushed it down.
        const int visitPlace = 164;
        // Proves that the width is the smallest that will do. A moved visit line is allowed only
        // when one more step would leave the column. Otherwise the step before must have been too
        // narrow: at 268, the text wrapped at 244 and starting at 65 must be at least 99 high, to
        // reach 164.
        if (f->LblVisit->GetTop() > visitPlace)
            EXPECT_GT(f->LblAbout->GetLeft() + w + 24, f->TextColumnRight());
        else if (w > 220)
            EXPECT_GE(f->LblAbout->GetTop() + WrappedHeight(f->LblAbout, w - 24), f->LblVisit->GetTop());
    }
}

TEST_F(AboutWindowTest, FitAboutTextCases) {
    TFormAbout* f = AboutForm;
    const std::wstring warning = W(GetMessageText(kMsgAboutWarning));
    std::wstring flood;
    // Twelve copies of the warning are too tall to end above the visit line even at the widest
    // step.
    for (int i = 0; i < 12; ++i) flood += warning + L" ";
    struct Case {
        std::wstring text;
        int textWidth;
        bool fits;
        const char* what;
    } cases[] = {
        {L"Short.", 220, true, "one short line stays at the start width"},
        {warning, 220, true, "the shipped warning"},
        {warning, 400, true, "a wide start width is kept when the text fits"},
        {flood, 220, false, "a text that never fits stops at the text column's edge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // FitAboutText works from the start width and the caption, so both are set before the
        // call.
        f->TextWidth = c.textWidth;
        f->LblAbout->SetCaption(c.text);
        f->FitAboutText();
        const int w = f->LblAbout->GetWidth();
        EXPECT_EQ((w - c.textWidth) % 24, 0);
        // With the client width of 419 the limit is 411. A start width of 400 ends at 8 + 400 =
        // 408 and is kept, while another step would end at 432. The second value in max matters
        // for a start width that already passes the limit.
        EXPECT_LE(f->LblAbout->GetLeft() + w, std::max(f->GetClientWidth() - 8, f->LblAbout->GetLeft() + c.textWidth));
        EXPECT_FALSE(f->LblAbout->GetAutoSize());
        if (c.fits) {
            EXPECT_LT(f->LblAbout->GetTop() + f->LblAbout->GetHeight(), f->LblVisit->GetTop());
            if (w > c.textWidth)
                EXPECT_GE(f->LblAbout->GetTop() + WrappedHeight(f->LblAbout, w - 24), f->LblVisit->GetTop());
            else
                EXPECT_EQ(w, c.textWidth);
        } else {
            // Whole at the widest step of the text column; the lines under it make room.
            EXPECT_EQ(f->LblAbout->GetHeight(), WrappedHeight(f->LblAbout, w));
            EXPECT_LE(f->LblAbout->GetLeft() + w, f->TextColumnRight());
            EXPECT_GT(f->LblAbout->GetLeft() + w + 24, f->TextColumnRight());
            // The lines below the warning are placed by this separate call, which has to follow
            // the fitting because it works from the warning's final height.
            f->LayoutAboutLines();
            EXPECT_GE(f->LblVisit->GetTop(), f->LblAbout->GetTop() + f->LblAbout->GetHeight() + 4);
            EXPECT_GE(f->LblRights->GetTop(), f->LblVisit->GetTop() + f->LblVisit->GetHeight());
            EXPECT_GE(f->LblAddress->GetTop(), f->LblRights->GetTop() + f->LblRights->GetHeight());
            EXPECT_GE(f->GetClientHeight(), f->LblAddress->GetTop() + f->LblAddress->GetHeight());
        }
    }
    // Gives the shared window its usual start width and texts back; otherwise the flood would stay
    // in the label for the tests that follow.
    f->TextWidth = 220;
    f->ApplyAboutLanguage();
}

TEST_F(AboutWindowTest, AClickAnywhereButTheAddressClosesIt) {
    TFormAbout* f = AboutForm;
    f->ApplyAboutLanguage();
    // Two pixels in from the corner, so that the point is on the control itself and not on its
    // edge.
    auto inside = [](kf::Control* c) { return POINT{c->GetLeft() + 2, c->GetTop() + 2}; };
    struct Target {
        POINT p;
        kf::Control* expected;
        const char* what;
    } targets[] = {
        {POINT{300, 20}, f->ImageAbout, "picture"},
        {inside(f->VersionLabel), f->VersionLabel, "version"},
        {inside(f->LblAbout), f->LblAbout, "warning text"},
        {inside(f->LblVisit), f->LblVisit, "visit"},
        {inside(f->LblRights), f->LblRights, "rights"},
        {inside(f->LblAddress), f->LblAddress, "address"},
        {inside(f->LblVendorText), f->LblVendorText, "vendor text"},
        {POINT{0, 0}, f->ShOutline, "outline"},
    };
    int opened = 0;
    TFormAbout::OpenAddress = [&](HWND, const std::wstring&) { ++opened; };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        // Without this check a click could close the window through a neighbouring control and the
        // case would still pass. The point 0,0 belongs to the outline because the picture starts
        // at 1,1.
        ASSERT_EQ(f->ControlAt(t.p.x, t.p.y), t.expected);
        EXPECT_TRUE(ClickCloses(t.p));
    }
    EXPECT_EQ(opened, 0);
    // The window's own click (where no control lies) closes it as well.
    ASSERT_TRUE(f->OnClick != nullptr);
}

TEST_F(AboutWindowTest, TheAddressIsOpenedWithTheShellAndTheWindowStays) {
    TFormAbout* f = AboutForm;
    std::vector<std::wstring> opened;
    HWND owner = nullptr;
    bool visibleWhenOpened = false;
    // Visibility is noted inside the handler, since by the time ShowAbout returns the window is
    // closed in any case.
    TFormAbout::OpenAddress = [&](HWND o, const std::wstring& a) {
        opened.push_back(a);
        owner = o;
        visibleWhenOpened = AboutForm->GetVisible();
    };
    f->ApplyAboutLanguage();
    HWND h = f->Handle();
    POINT url{f->LblUrl->GetLeft() + 3, f->LblUrl->GetTop() + 3};
    ASSERT_EQ(f->ControlAt(url.x, url.y), f->LblUrl);
    // Posted by hand and not through ClickCloses, because this click must leave the window open.
    // It waits in the queue until ClickCloses below shows the window, and both clicks are then
    // handled in one modal run, in this order.
    PostMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(url.x, url.y));
    PostMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(url.x, url.y));
    PostMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(url.x, url.y));
    // Then a click on the visit text closes the window.
    EXPECT_TRUE(ClickCloses(POINT{f->LblVisit->GetLeft() + 2, f->LblVisit->GetTop() + 2}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], kMakerWebAddress);
    // The shell gets the application's window as owner, not the about window.
    EXPECT_EQ(owner, kf::App()->Handle());
    EXPECT_TRUE(visibleWhenOpened);
}

TEST_F(AboutWindowTest, ShownCentredOverTheMainForm) {
    // Shown, then closed by the safety timer.
    SetTimer(nullptr, 0, 300, CloseAboutLate);
    AboutForm->ShowAbout();
    EXPECT_TRUE(g_closedByTimer);
    const int cx = AboutForm->GetLeft() + AboutForm->GetWidth() / 2;
    const int cy = AboutForm->GetTop() + AboutForm->GetHeight() / 2;
    // Halving an odd width drops half a pixel, so the two centres may differ by one.
    EXPECT_NEAR(cx, mainForm->GetLeft() + mainForm->GetWidth() / 2, 1);
    EXPECT_NEAR(cy, mainForm->GetTop() + mainForm->GetHeight() / 2, 1);
}

TEST_F(AboutWindowTest, ScreenshotsInEnglishAndJapanese) {
    if (TestPath("KVEX_ARTIFACTS").empty()) GTEST_SKIP() << "KVEX_ARTIFACTS not set";
    for (const char* code : {"ENG", "JPN"}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(LanguageList->SelectByCode(code));
        AboutForm->ApplyAboutLanguage();
        std::wstring face;
        // The three texts are joined so that one call covers the characters they need; a character
        // without a glyph would be drawn as a box in the screenshot.
        std::wstring all = AboutForm->LblAbout->GetCaption() + AboutForm->LblVisit->GetCaption() +
                           AboutForm->LblRights->GetCaption();
        EXPECT_TRUE(MissingGlyphs(L"MS Sans Serif", GetLanguageCharset(), false, all, &face).empty());
        // The window as it paints itself.
        EXPECT_GT(SavePainted(AboutForm->GetClientWidth(), AboutForm->GetClientHeight(), std::string("about_") + code,
                              [&](HDC dc) { AboutForm->PaintTo(dc); }),
                  3);
    }
}

}  // namespace
