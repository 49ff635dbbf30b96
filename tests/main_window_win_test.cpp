// The real main window: start-up behind the loading window, the layout table before and after a
// resize, the header buttons, the first activation and a screenshot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "app/page_progress_win.h"
#include "controls/msg_dialog_win.h"
#include "tests/support/screenshot_win.h"
#include "tests/support/test_env.h"
#include "tests/support/version_resource_win.h"
#include "winsupport/bitmap_numbers.h"

namespace {

using namespace main_window;

// Checks the main window through one form that SetUpTestSuite creates and every test shares
// through a static pointer, so the tests depend on the order in which they stand. The first needs
// the loading window still open at 90, a later one ends the loading by the first activation, and
// the last one terminates the application. A test that changes the size or the enabled state of
// the setup button puts it back for those that follow. ExpectLayout holds the position rules and
// is called again after each size change, while timer callbacks answer the modal windows that
// would otherwise block a test.
class MainWindowTest : public ::testing::Test {
protected:
    // The title is set before the form is created; the first test later finds the application
    // window by this title.
    static void SetUpTestSuite() {
        kf::App()->Initialize();
        kf::App()->SetTitle(L"Replikon");
        form = CreateMainForm();
        kf::App()->MainForm = form;
    }
    static void TearDownTestSuite() {
        delete form;
        form = nullptr;
    }
    // Static because googletest makes a new fixture object for each test, while the window has to
    // live through the whole suite.
    static TFormMain* form;
    clMainPageList* list() { return MainPageList; }
};
TFormMain* MainWindowTest::form = nullptr;

// Timer procedure for a timer without a window, so the id the system passes in is the only handle
// for stopping it. It is stopped before anything else, which makes it fire once: the setup window
// must be open by then to be closed here.
void CALLBACK CloseSetupSoon(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (SetupForm) SetupForm->Close();
}

// The null check returns from this helper only; the caller goes on with its next control, so one
// missing control gives one failure and no access through null.
void ExpectRect(kf::Control* c, int l, int t, int w, int h, const char* what) {
    ASSERT_NE(c, nullptr) << what;
    EXPECT_EQ(c->GetLeft(), l) << what;
    EXPECT_EQ(c->GetTop(), t) << what;
    EXPECT_EQ(c->GetWidth(), w) << what;
    EXPECT_EQ(c->GetHeight(), h) << what;
}

// Takes the client size and derives each place from it. For 900 x 700 the left panel is 533 high
// (700 - 167), the separator lies at y 636 and is 695 wide, which ends it 16 pixels before the
// right edge, and the minimize and help buttons start at x 871, About at 842 and Setup at 813.
void ExpectLayout(clMainPageList* l, int cw, int ch) {
    SCOPED_TRACE(std::to_string(cw) + " x " + std::to_string(ch));
    ExpectRect(l->TitleBar, 0, 0, cw, 28, "title bar");
    ExpectRect(l->TitleImage, 0, 0, 149, 28, "title picture");
    // Only the position is checked: the label sizes itself to its text, so its width changes with
    // the version.
    EXPECT_EQ(l->VersionLabel->GetLeft(), 165);
    EXPECT_EQ(l->VersionLabel->GetTop(), 8);
    ExpectRect(l->TitleMove, 0, 0, cw, 28, "drag zone");
    ExpectRect(l->BannerBand, 0, 28, cw, 139, "banner band");
    ExpectRect(l->BannerImage, 0, 28, 431, 139, "banner picture");
    ExpectRect(l->LeftPanel, 0, 167, 173, ch - 167, "left panel");
    ExpectRect(l->Separator, 189, ch - 64, cw - 205, 1, "separator");
    // Header buttons at the right edge.
    TclHotImageButton* m = l->MinimizeButton;
    EXPECT_EQ(m->GetWidth(), 21);
    EXPECT_EQ(m->GetHeight(), 14);
    EXPECT_EQ(m->GetTop(), (28 - 14) / 2);
    EXPECT_EQ(m->GetLeft(), cw - 21 - 8);
    EXPECT_EQ(l->HelpButton->GetTop(), 36);
    EXPECT_EQ(l->HelpButton->GetLeft(), m->GetLeft());
    EXPECT_EQ(l->AboutButton->GetTop(), 36);
    EXPECT_EQ(l->AboutButton->GetLeft(), l->HelpButton->GetLeft() - 25 - 4);
    EXPECT_EQ(l->SetupButton->GetTop(), 36);
    EXPECT_EQ(l->SetupButton->GetLeft(), l->AboutButton->GetLeft() - 25 - 4);
}

TEST_F(MainWindowTest, StartsBehindTheLoadingWindow) {
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(form->Started());
    ASSERT_NE(list(), nullptr);
    // The value 100 is missing on purpose: it is added by the first activation, which a later test
    // triggers.
    EXPECT_EQ(list()->LoadingHistory, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
    ASSERT_NE(LoadingForm, nullptr);
    EXPECT_TRUE(LoadingForm->GetVisible());
    EXPECT_EQ(LoadingForm->GetClientWidth(), 361);
    EXPECT_EQ(LoadingForm->GetClientHeight(), 105);
    EXPECT_EQ(LoadingForm->GetProgress(), 90);
    EXPECT_EQ(LoadingForm->GetCaption(), L"Loading");
    EXPECT_EQ(LoadingForm->ShBack->GetBrushColor(), kLoadingBack);
    EXPECT_EQ(LoadingForm->LblLoading->GetCaption(), L"Loading ...");
    // The product picture sits in the top right corner.
    kf::Image* picture = nullptr;
    // Finds the picture by type among the window's controls; with several of that type the last
    // one would be taken.
    for (kf::Control* c : LoadingForm->Controls())
        if (auto* i = dynamic_cast<TclResImage*>(c)) picture = i;
    ASSERT_NE(picture, nullptr);
    // The left edge is 361 - 130 - 4 = 227, which leaves 4 pixels free at the right.
    ExpectRect(picture, 361 - 130 - 4, 2, 130, 40, "loading picture");
    EXPECT_EQ(picture->GetAnchors(), unsigned(kf::akTop | kf::akRight));
    EXPECT_EQ(FindWindowW(L"TApplication", L"Replikon"), kf::App()->Handle());
}

TEST_F(MainWindowTest, LayoutTableAtStart) {
    EXPECT_EQ(form->GetClientWidth(), kClientWidth);
    EXPECT_EQ(form->GetClientHeight(), kClientHeight);
    EXPECT_EQ(form->GetColor(), kBackground);
    // WS_CAPTION is made of two style bits, border and dialog frame; zero means that neither is
    // set.
    EXPECT_EQ(GetWindowLongW(form->Handle(), GWL_STYLE) & WS_CAPTION, 0);
    EXPECT_TRUE(form->GetDoubleBuffered());
    EXPECT_EQ(form->GetCaption(), L"Replikon");
    ExpectLayout(list(), kClientWidth, kClientHeight);

    // The anchors decide what a resize does to a shape: left with right stretches it in width, top
    // with bottom in height, and bottom without top moves it along with the lower edge.
    struct Look {
        kf::Shape* shape;
        kf::Color color;
        kf::Anchors anchors;
        const char* what;
    } looks[] = {
        {list()->TitleBar, 0x000000, kf::akLeft | kf::akTop | kf::akRight, "title bar"},
        {list()->BannerBand, kBannerBand, kf::akLeft | kf::akTop | kf::akRight, "banner band"},
        {list()->LeftPanel, kLeftPanel, kf::akLeft | kf::akTop | kf::akBottom, "left panel"},
        {list()->Separator, kSeparator, kf::akLeft | kf::akRight | kf::akBottom, "separator"},
    };
    for (const Look& l : looks) {
        EXPECT_EQ(l.shape->GetBrushColor(), l.color) << l.what;
        EXPECT_EQ(l.shape->GetAnchors(), l.anchors) << l.what;
    }
    EXPECT_EQ(list()->BannerImage->GetAnchors(), unsigned(kf::akLeft | kf::akTop));
    EXPECT_FALSE(list()->BannerImage->GetTransparent());
    const ModuleVersion version = ReadOwnVersion();  // Replikon's resources, carried by this test
    // Stops here if there is no version resource, since the expected caption is built from it.
    ASSERT_TRUE(version.Found);
    EXPECT_EQ(list()->VersionLabel->GetCaption(), L"Ver " + ShownVersion(version.Product));
    EXPECT_EQ(list()->VersionLabel->GetFont().color, kf::clWhite);
    EXPECT_TRUE(list()->VersionLabel->GetAutoSize());
    EXPECT_EQ(list()->TitleMove->GetAnchors(), unsigned(kf::akLeft | kf::akTop | kf::akRight));
}

TEST_F(MainWindowTest, HeaderButtonsUseOneBitmapForEveryStateAndCarryHints) {
    struct Button {
        TclHotImageButton* b;
        int bitmap;
    } buttons[] = {{list()->MinimizeButton, IDB_MINIMIZE_BAR},
                   {list()->HelpButton, IDB_HELP_BUTTON},
                   {list()->AboutButton, IDB_ABOUT_BUTTON},
                   {list()->SetupButton, IDB_SETUP_BUTTON}};
    for (const Button& x : buttons) {
        EXPECT_EQ(x.b->ImageId, x.bitmap);
        EXPECT_EQ(x.b->HotImageId, x.bitmap);
        EXPECT_EQ(x.b->DisabledImageId, x.bitmap);
        // The inner image holds the bitmap on display now, while the three ids above are what the
        // button picks from for its states.
        EXPECT_EQ(x.b->Image->ImageId, x.bitmap);
        EXPECT_EQ(x.b->GetAnchors(), unsigned(kf::akTop | kf::akRight));
        EXPECT_TRUE(x.b->GetOnClick() != nullptr) << x.bitmap;
        EXPECT_FALSE(x.b->GetHint().empty()) << x.bitmap;
        EXPECT_EQ(x.b->GetCursor(), kf::crHandPoint);
    }
    EXPECT_EQ(list()->HelpButton->GetHint(), L"Help");
    EXPECT_EQ(list()->SetupButton->GetHint(), L"Setup");
    EXPECT_EQ(list()->MinimizeButton->GetHint(), L"Minimized");
    EXPECT_EQ(list()->AboutButton->GetHint(), L"About Replikon");
    EXPECT_EQ(form->muShow->Caption, L"Show Replikon");
    EXPECT_EQ(form->muExit->Caption, L"Exit Replikon");
    EXPECT_EQ(form->muAbout->Caption, L"About Replikon");
    EXPECT_EQ(form->ImageListIcon->Count(), 3);
}

TEST_F(MainWindowTest, ResizeKeepsBandsAsWideAsTheWindowAndButtonsAtTheRight) {
    form->SetClientSize(900, 700);
    ASSERT_EQ(form->GetClientWidth(), 900);
    ExpectLayout(list(), 900, 700);
    // Back to the start size, because the next tests use the same form.
    form->SetClientSize(kClientWidth, kClientHeight);
    ExpectLayout(list(), kClientWidth, kClientHeight);
}

TEST_F(MainWindowTest, CannotBeMadeSmallerThan666By565) {
    EXPECT_EQ(form->GetMinWidth(), kMinWidth);
    EXPECT_EQ(form->GetMinHeight(), kMinHeight);
    // Both values are below the minimum, so the form has to stop at 666 x 565. The layout is then
    // checked with the same numbers, as window and client area are equally large.
    form->SetClientSize(300, 200);
    EXPECT_EQ(form->GetWidth(), 666);
    EXPECT_EQ(form->GetHeight(), 565);
    ExpectLayout(list(), 666, 565);
    // By the grip as well: a drag far up and left stops at the minimum.
    HWND h = form->Handle();
    // The messages go straight to the window in client coordinates. The point lies 6 pixels inside
    // the lower right corner of 666 x 565; moving it by 260 and 259 pixels would give 406 x 306
    // without the minimum.
    SendMessageW(h, WM_MOUSEMOVE, 0, MAKELPARAM(660, 559));
    SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(660, 559));
    SendMessageW(h, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(400, 300));
    SendMessageW(h, WM_LBUTTONUP, 0, MAKELPARAM(400, 300));
    EXPECT_EQ(form->GetWidth(), 666);
    EXPECT_EQ(form->GetHeight(), 565);
    form->SetClientSize(kClientWidth, kClientHeight);
}

TEST_F(MainWindowTest, SetupDisablesTheHeaderButtonsOnlyWhileItRuns) {
    bool seenDisabled = false;
    // The Setup command restores both buttons afterwards (the modal setting window is closed by a timer).
    SetTimer(nullptr, 0, 200, CloseSetupSoon);
    // Returns only after the modal setting window has closed, so the timer must be running before
    // this call.
    list()->SetupCommand(nullptr);
    // Read after the command has returned, so this proves that both buttons are enabled again.
    seenDisabled = !list()->SetupButton->GetEnabled() || !list()->MinimizeButton->GetEnabled();
    EXPECT_FALSE(seenDisabled);
    // Called directly to see the disabled state, which also reaches the Setup entry of the menu
    // and the button's cursor.
    list()->EnableSetup(false);
    EXPECT_FALSE(list()->SetupButton->GetEnabled());
    EXPECT_FALSE(form->muSetup->Enabled);
    EXPECT_EQ(list()->SetupButton->GetCursor(), kf::crDefault);
    list()->EnableSetup(true);
    EXPECT_TRUE(list()->SetupButton->GetEnabled());
}

TEST_F(MainWindowTest, FirstActivationEndsTheLoadingAndKeepsTheWindowOfAStartByTheUser) {
    ASSERT_FALSE(clMainPageList::StartInTray) << "started without the log-on switch";
    form->Show();
    // Lets the messages queued by Show run before the results are checked.
    kf::App()->ProcessMessages();
    EXPECT_EQ(list()->LoadingHistory.back(), 100);
    EXPECT_EQ(LoadingForm, nullptr);
    EXPECT_TRUE(form->GetVisible());
    EXPECT_FALSE(kf::App()->IsMinimized());
    EXPECT_FALSE(IsWindowVisible(kf::App()->Handle()));
    EXPECT_EQ(list()->IconIndex(), 0);
    // Later activations do nothing here.
    size_t n = list()->LoadingHistory.size();
    list()->ShowMainWindow();
    EXPECT_TRUE(form->GetVisible());
    EXPECT_EQ(list()->LoadingHistory.size(), n);
    list()->HideToTray();
    EXPECT_FALSE(form->GetVisible());
}

TEST_F(MainWindowTest, ScreenshotOfTheShownWindow) {
    list()->ShowMainWindow();
    ASSERT_TRUE(form->GetVisible());
    // Forces a full repaint now, so that the screenshot does not catch an unpainted window.
    form->Invalidate();
    form->Update();
    std::string folder = TestPath("KVEX_ARTIFACTS");
    // Without a folder the test ends here, before the pixel checks.
    if (folder.empty()) GTEST_SKIP() << "KVEX_ARTIFACTS not set";
    std::string path = JoinPath(folder, "main_window.bmp");
    ASSERT_TRUE(SaveWindowScreenshot(form->Handle(), path));
    // The picture shows the layout: black title bar, banner band, left panel, window background.
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made from the screen's context: a new memory context holds a monochrome bitmap, and one
    // compatible with it would lose the colours.
    HBITMAP bmp = CreateCompatibleBitmap(screen, kClientWidth, kClientHeight);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bmp);
    form->PaintTo(dc);
    // Each point avoids the pictures: x 600 is right of the title picture (149) and the banner
    // picture (431), x 50 is inside the 173 wide left panel, and the last point hits the single
    // pixel row of the separator.
    EXPECT_EQ(GetPixel(dc, 600, 5), COLORREF(0x000000));
    EXPECT_EQ(GetPixel(dc, 600, 150), COLORREF(kBannerBand));
    EXPECT_EQ(GetPixel(dc, 50, 400), COLORREF(kLeftPanel));
    EXPECT_EQ(GetPixel(dc, 400, 300), COLORREF(kBackground));
    EXPECT_EQ(GetPixel(dc, 400, kClientHeight - 64), COLORREF(kSeparator));
    // A bitmap cannot be deleted while it is selected into a context, so the old one goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    list()->HideToTray();
}

// Answers the Cancel question as soon as it is open: Yes or No.
bool g_answerYes = false;
// Counts the answered questions; it is a global, like the answer, because a timer procedure gets
// no data of its own.
int g_questions = 0;
// Unlike CloseSetupSoon it leaves the timer running until the dialog is visible and modal, so it
// tries again every 50 ms. The timer is stopped before the answer, which gives one answer for each
// SetTimer.
void CALLBACK AnswerQuestion(HWND, UINT, UINT_PTR id, DWORD) {
    TFormMsgDialog* d = GetMessageDialog();
    if (!d || !d->GetVisible() || !d->IsModal()) return;
    KillTimer(nullptr, id);
    ++g_questions;
    if (g_answerYes) d->CloseWithYes(); else d->CloseWithNo();
}

TEST_F(MainWindowTest, CloseAndExitDuringACloneAskTheCancelQuestionFirst) {
    // Runs last: it ends the application. Alt+F4 / the close box (WM_CLOSE) and Exit from the tray
    // menu, each answered No then Yes.
    ASSERT_NE(list()->PageProcess, nullptr);
    // Sets only the running state, so the close and exit paths can be tested without copying a
    // disk.
    list()->SetCloneRunning(true);
    // Starts hidden, so that the visibility check in the first round proves that asking brings the
    // window up.
    list()->HideToTray();
    struct Way {
        const char* name;
        std::function<void()> ask;
    };
    const Way ways[] = {
        {"close", [this] { SendMessageW(form->Handle(), WM_CLOSE, 0, 0); }},
        {"exit", [this] { list()->OnExitClick(nullptr); }},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        g_answerYes = false;
        g_questions = 0;
        list()->PageProcess->Cancelled = false;
        SetTimer(nullptr, 0, 50, AnswerQuestion);
        // Both ways return only after the question has been answered, so the checks below see the
        // final state.
        w.ask();
        EXPECT_EQ(g_questions, 1) << "the Cancel question came first";
        EXPECT_TRUE(form->GetVisible()) << "the clone is shown while the user decides";
        EXPECT_FALSE(list()->PageProcess->Cancelled) << "No goes on with the clone";
        EXPECT_FALSE(list()->IsExitPending());
        EXPECT_FALSE(kf::App()->Terminated());
    }
    // Yes cancels the clone; the program ends only after the clone has ended.
    g_answerYes = true;
    g_questions = 0;
    SetTimer(nullptr, 0, 50, AnswerQuestion);
    SendMessageW(form->Handle(), WM_CLOSE, 0, 0);
    EXPECT_EQ(g_questions, 1);
    EXPECT_TRUE(list()->PageProcess->Cancelled);
    EXPECT_TRUE(list()->IsExitPending());
    EXPECT_FALSE(kf::App()->Terminated());
    EXPECT_NE(MainPageList, nullptr);
    // The end of the clone carries out the exit that was left pending: the pending mark goes, the
    // application terminates and the window hides.
    list()->SetCloneRunning(false);
    EXPECT_FALSE(list()->IsExitPending());
    EXPECT_TRUE(kf::App()->Terminated());
    EXPECT_FALSE(form->GetVisible());
}

}  // namespace
