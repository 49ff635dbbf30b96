// Control library under a real window: composite geometry, colour and bitmap states, clicks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/boxes_win.h"
#include "controls/form_utils_win.h"
#include "winsupport/bitmap_numbers.h"

namespace {

// Gives each test a borderless 400 by 300 form. Mouse input goes to the form's own window through
// SendMessageW, which returns only after the message was handled, so a test can check the outcome
// on the next line. Coordinates are relative to the form's client area.
class ControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = new kf::Form(kf::App(), L"TControlsTestForm", kf::bsNoBorder);
        form->SetClientSize(400, 300);
        // A fatal failure here makes the test framework skip the test body, while TearDown still
        // runs.
        ASSERT_NE(form->Handle(), nullptr);
    }
    void TearDown() override { delete form; }

    LPARAM At(int x, int y) { return MAKELPARAM(x, y); }
    void MoveTo(int x, int y) { SendMessageW(form->Handle(), WM_MOUSEMOVE, 0, At(x, y)); }
    // The move comes first so that the control under the point has its hot state before the button
    // goes down.
    void LeftClick(int x, int y) {
        MoveTo(x, y);
        SendMessageW(form->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, At(x, y));
        SendMessageW(form->Handle(), WM_LBUTTONUP, 0, At(x, y));
    }
    kf::Form* form = nullptr;
};

// Position in the form's control list, or -1 if the control is not there. Tests compare two
// positions to see which control is drawn later and so lies on top.
int IndexOf(kf::Form* f, kf::Control* c) {
    const auto& v = f->Controls();
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == c) return int(i);
    return -1;
}

// ---- Label button ---------------------------------------------------------------------------

TEST_F(ControlsTest, LabelButtonLabelIsInsetByThePenWidth) {
    // With pen 3 at 40, 50 and size 100 by 24, the label must sit at 43, 53 and measure 94 by 18:
    // one pen width off each side.
    struct Case {
        int pen, left, top, width, height;
    } cases[] = {{1, 10, 20, 100, 24}, {1, 0, 0, 150, 30}, {3, 40, 50, 100, 24}};
    for (const Case& c : cases) {
        auto* b = new TclLabelButton(form);
        b->Frame->SetPenWidth(c.pen);
        b->SetParent(form);
        b->SetLeft(c.left);
        b->SetTop(c.top);
        b->SetWidth(c.width);
        b->SetHeight(c.height);
        SCOPED_TRACE(c.pen);
        EXPECT_EQ(b->GetLeft(), c.left);
        EXPECT_EQ(b->GetTop(), c.top);
        EXPECT_EQ(b->GetWidth(), c.width);
        EXPECT_EQ(b->GetHeight(), c.height);
        // The qualified calls reach the inner label's own geometry, while the plain getters above
        // report the outer size including the frame.
        EXPECT_EQ(b->kf::Label::GetLeft(), c.left + c.pen);
        EXPECT_EQ(b->kf::Label::GetTop(), c.top + c.pen);
        EXPECT_EQ(b->kf::Label::GetWidth(), c.width - 2 * c.pen);
        EXPECT_EQ(b->kf::Label::GetHeight(), c.height - 2 * c.pen);
        // The label is drawn over its frame.
        EXPECT_GT(IndexOf(form, b), IndexOf(form, b->Frame));
    }
}

TEST_F(ControlsTest, DefaultLabelButtonIs100By24WithLabel98By22AtOneOne) {
    TclLabelButton* b = CreateDefaultLabelButton(form);
    b->SetLeft(30);
    b->SetTop(40);
    EXPECT_EQ(b->GetWidth(), 100);
    EXPECT_EQ(b->GetHeight(), 24);
    EXPECT_EQ(b->kf::Label::GetWidth(), 98);
    EXPECT_EQ(b->kf::Label::GetHeight(), 22);
    EXPECT_EQ(b->kf::Label::GetLeft() - b->GetLeft(), 1);
    EXPECT_EQ(b->kf::Label::GetTop() - b->GetTop(), 1);
    EXPECT_FALSE(b->GetTransparent());
}

TEST_F(ControlsTest, LabelButtonColoursFollowNormalHotAndDisabled) {
    TclLabelButton* b = CreateDefaultLabelButton(form);
    b->SetLeft(10);
    b->SetTop(10);
    b->TextColor = 0x112233;
    b->BackColor = 0x445566;
    b->HotTextColor = 0x778899;
    b->HotBackColor = 0xAABBCC;
    b->DisabledTextColor = 0x0F0F0F;
    b->DisabledBackColor = 0xF0F0F0;
    // The colours are plain fields, so changing them shows nothing until UpdateColors applies
    // them.
    b->UpdateColors();
    EXPECT_EQ(b->GetFont().color, 0x112233u);
    EXPECT_EQ(b->GetColor(), 0x445566u);
    EXPECT_EQ(b->Frame->GetPenColor(), 0x112233u);

    // The button spans 10 to 110 across and 10 to 34 down, so this point is inside it.
    MoveTo(50, 20);  // over the label
    EXPECT_TRUE(b->Hot);
    EXPECT_EQ(b->GetFont().color, 0x778899u);
    EXPECT_EQ(b->GetColor(), 0xAABBCCu);
    EXPECT_EQ(b->Frame->GetPenColor(), 0x778899u);

    b->SetEnabled(false);  // disabled wins over hot
    EXPECT_EQ(b->GetFont().color, 0x0F0F0Fu);
    EXPECT_EQ(b->GetColor(), 0xF0F0F0u);
    EXPECT_EQ(b->GetCursor(), kf::crDefault);

    // With this flag off the frame takes the background colour instead of the text colour, here
    // the disabled one.
    b->FrameInTextColor = false;
    b->UpdateColors();
    EXPECT_EQ(b->Frame->GetPenColor(), 0xF0F0F0u);

    // The hot flag has to clear even while the button is disabled; otherwise enabling it would
    // bring back the hot colours with the pointer elsewhere.
    MoveTo(300, 250);  // away
    EXPECT_FALSE(b->Hot);
    b->SetEnabled(true);
    EXPECT_EQ(b->GetFont().color, 0x112233u);
    // No click handler was set, yet the hand cursor appears; an image button needs a handler for
    // that.
    EXPECT_EQ(b->GetCursor(), kf::crHandPoint);
}

// Disabling holds the handler back and enabling restores it. Setting a new one in between replaces
// the one held, so the old handler stays at one call.
TEST_F(ControlsTest, DisabledLabelButtonIgnoresClicksAndGetsItsHandlerBack) {
    TclLabelButton* b = CreateDefaultLabelButton(form);
    b->SetLeft(10);
    b->SetTop(10);
    int first = 0, second = 0;
    b->SetOnClick([&](kf::Component*) { ++first; });
    LeftClick(50, 20);
    EXPECT_EQ(first, 1);

    b->SetEnabled(false);
    LeftClick(50, 20);
    EXPECT_EQ(first, 1);
    EXPECT_FALSE(b->GetEnabled());

    // A handler set while disabled is the one that comes back.
    b->SetOnClick([&](kf::Component*) { ++second; });
    LeftClick(50, 20);
    EXPECT_EQ(second, 0);
    b->SetEnabled(true);
    LeftClick(50, 20);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(ControlsTest, LabelButtonAutoSizeWidensTheFrameToTheText) {
    TclLabelButton* b = CreateDefaultLabelButton(form);
    b->SetCaption(L"A rather long caption for a button");
    b->SetAutoSize(true);
    // The extra 2 is the one-pixel pen on the left and right.
    EXPECT_EQ(b->GetWidth(), b->kf::Label::GetWidth() + 2);
    EXPECT_GT(b->GetWidth(), 100);
    EXPECT_TRUE(b->GetWordWrap());
}

// ---- Image buttons --------------------------------------------------------------------------

TEST_F(ControlsTest, ImageButtonTextMarginInsetsTheLabel) {
    auto* b = new TclImageButton(form);
    b->ImageId = IDB_MENU_ARROW_DIM;
    b->DisabledImageId = IDB_MENU_BAND;
    b->SetParent(form);
    b->SetLeft(7);
    b->SetTop(11);
    b->SetTextMargin(4);
    // No size was set, so 173 by 51 comes with the image. A margin of 4 is taken off both sides of
    // each dimension, leaving 165 by 43 for the label.
    ASSERT_EQ(b->GetWidth(), 173);
    ASSERT_EQ(b->GetHeight(), 51);
    EXPECT_EQ(b->kf::Label::GetWidth(), 165);
    EXPECT_EQ(b->kf::Label::GetHeight(), 43);
    EXPECT_EQ(b->kf::Label::GetLeft(), 7 + 4);
    EXPECT_EQ(b->kf::Label::GetTop(), 11 + 4);
    // Moving keeps the inset.
    b->SetLeft(100);
    EXPECT_EQ(b->kf::Label::GetLeft(), 104);
    EXPECT_GT(IndexOf(form, b), IndexOf(form, b->Image));
}

// The button stays at its default place at the form's corner, so 80, 25 falls on it. Setting the
// handler is what turns the cursor into a hand, and the disabled state must override cursor,
// colour and bitmap together.
TEST_F(ControlsTest, ImageButtonStatesSwapBitmapCursorAndTextColour) {
    auto* b = new TclImageButton(form);
    b->ImageId = IDB_MENU_ARROW_LIT;
    b->DisabledImageId = IDB_MENU_BAND;
    b->TextColor = 0x00FF00;
    b->DisabledTextColor = 0x808080;
    b->SetParent(form);
    EXPECT_EQ(b->Image->ImageId, IDB_MENU_ARROW_LIT);
    EXPECT_EQ(b->GetCursor(), kf::crDefault);  // no handler yet
    int clicks = 0;
    b->SetOnClick([&](kf::Component*) { ++clicks; });
    EXPECT_EQ(b->GetCursor(), kf::crHandPoint);
    EXPECT_EQ(b->GetFont().color, 0x00FF00u);

    b->SetEnabled(false);
    // The button reports its own disabled state here, although the label inside it remains
    // enabled.
    EXPECT_FALSE(b->GetEnabled());
    EXPECT_EQ(b->Image->ImageId, IDB_MENU_BAND);
    EXPECT_EQ(b->GetFont().color, 0x808080u);
    EXPECT_EQ(b->GetCursor(), kf::crDefault);
    LeftClick(80, 25);  // over the label, which stays enabled
    EXPECT_EQ(clicks, 0);

    b->SetEnabled(true);
    LeftClick(80, 25);
    EXPECT_EQ(clicks, 1);
}

TEST_F(ControlsTest, HotImageButtonShowsItsHotBitmapOnlyWithAClickHandler) {
    auto* b = new TclHotImageButton(form);
    b->ImageId = IDB_MENU_ARROW_DIM;
    b->HotImageId = IDB_MENU_ARROW_LIT;
    b->DisabledImageId = IDB_MENU_BAND;
    b->SetParent(form);
    MoveTo(50, 20);
    // The hot flag follows the pointer even without a handler; only the choice of bitmap depends
    // on there being one.
    EXPECT_TRUE(b->Hot);
    EXPECT_EQ(b->Image->ImageId, IDB_MENU_ARROW_DIM);  // no handler: never hot
    MoveTo(300, 250);
    EXPECT_FALSE(b->Hot);

    // Set while the pointer is away, so the lit bitmap has to come from the next move.
    b->SetOnClick([](kf::Component*) {});
    MoveTo(50, 20);
    EXPECT_EQ(b->Image->ImageId, IDB_MENU_ARROW_LIT);
    MoveTo(300, 250);
    EXPECT_EQ(b->Image->ImageId, IDB_MENU_ARROW_DIM);

    b->SetEnabled(false);
    MoveTo(50, 20);
    // The disabled bitmap wins even with the pointer over the button and a handler set.
    EXPECT_EQ(b->Image->ImageId, IDB_MENU_BAND);
}

TEST_F(ControlsTest, SameImageIdLoadsTheBitmapOnce) {
    auto* img = new TclResImage(form);
    // The load counter is shared by the whole process, so only its growth from here on says
    // anything.
    int before = kf::BitmapResourceLoads();
    img->SetImageId(IDB_RUN_ICON);
    img->SetImageId(IDB_RUN_ICON);
    EXPECT_EQ(kf::BitmapResourceLoads(), before + 1);
    EXPECT_EQ(img->GetWidth(), 44);
    EXPECT_EQ(img->GetHeight(), 29);
    // A negative id neither loads nor clears: picture and counter stay as they were.
    img->SetImageId(-1);  // keeps the picture
    EXPECT_FALSE(img->Picture().Empty());
    EXPECT_EQ(kf::BitmapResourceLoads(), before + 1);
}

// ---- Labels and the plain control -----------------------------------------------------------

TEST_F(ControlsTest, UniLabelIsTransparentAndLabelCutsWithEllipsis) {
    auto* u = new TclUniLabel(form);
    EXPECT_TRUE(u->GetTransparent());
    auto* l = new TclLabel(form);
    l->SetParent(form);
    l->SetWidth(40);
    l->SetCaption(L"This text is far wider than forty pixels");
    EXPECT_EQ(l->GetWidth(), 40);
    EXPECT_TRUE(l->GetEndEllipsis());
    EXPECT_FALSE(l->GetAutoSize());
    // The text really is wider than the label, so the width of 40 checked above was kept against a
    // caption that does not fit.
    EXPECT_GT(l->TextExtent().cx, 40);
}

// The control is added first and a shape after it, so a BringToFront that worked would change the
// order of the list. Comparing the whole list shows that it does nothing.
TEST_F(ControlsTest, BringToFrontOfAPlainCustomControlChangesNothing) {
    auto* c = new TclCustomControl(form);
    c->SetParent(form);
    auto* above = new kf::Shape(form);
    above->SetParent(form);
    std::vector<kf::Control*> before = form->Controls();
    TclCustomControl* asBase = c;
    asBase->BringToFront();
    EXPECT_EQ(form->Controls(), before);
}

// ---- Check boxes ----------------------------------------------------------------------------

TEST_F(ControlsTest, CheckBoxStatesEventsAndBitmaps) {
    auto* box = new TclCheckBox(form);
    box->SetImageRange(IDB_CHECK_CHECKED);
    box->SetParent(form);
    std::vector<std::string> events;
    box->OnChange = [&](kf::Component*) { events.push_back("change"); };
    box->OnClick = [&](kf::Component*) { events.push_back("click"); };
    EXPECT_EQ(box->ImageId, IDB_CHECK_UNCHECKED);

    // Neither a state out of range nor the state already held may raise an event.
    box->SetState(3);
    EXPECT_EQ(box->State, 0);
    box->SetState(0);
    EXPECT_TRUE(events.empty());

    box->SetState(2);
    EXPECT_EQ(events, std::vector<std::string>{"change"});
    // Mixed counts as checked.
    EXPECT_TRUE(box->IsChecked());
    EXPECT_EQ(box->ImageId, IDB_CHECK_MIXED);

    events.clear();
    LeftClick(5, 5);  // mixed -> unchecked, change before click
    EXPECT_EQ(box->State, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"change", "click"}));
    LeftClick(5, 5);
    EXPECT_EQ(box->State, 1);
    EXPECT_EQ(box->ImageId, IDB_CHECK_CHECKED);

    struct Case {
        int state;
        bool enabled;
        int image;
    } cases[] = {{1, false, IDB_CHECK_CHECKED_DISABLED}, {0, false, IDB_CHECK_UNCHECKED_DISABLED},
                 {2, false, IDB_CHECK_MIXED_DISABLED},   {2, true, IDB_CHECK_MIXED},
                 {0, true, IDB_CHECK_UNCHECKED}};
    for (const Case& c : cases) {
        box->SetEnabled(c.enabled);
        box->SetState(c.state);
        EXPECT_EQ(box->ImageId, c.image) << c.state << " " << c.enabled;
    }
    box->SetEnabled(false);
    // Drops the change events that the table produced, so that only the click could add new ones.
    events.clear();
    LeftClick(5, 5);  // a disabled box does not react
    EXPECT_TRUE(events.empty());
}

TEST_F(ControlsTest, CaptionCheckBoxCutsItsCaptionToMaxWidth) {
    auto* box = new TclCaptionCheckBox(form);
    box->SetImageRange(IDB_CHECK_CHECKED);
    box->SetParent(form);
    box->SetLeft(10);
    box->SetTop(20);
    ASSERT_EQ(box->TclCheckBox::GetWidth(), 16);
    const std::wstring text = L"Load automatically on windows startup, every time";
    box->SetCaptionText(text);
    int natural = box->Caption->GetWidth();
    // 96 is the room left later by a maximum width of 120, minus 16 for the box and 8 for the gap.
    // A caption no wider than that would not be cut and the test would prove nothing.
    ASSERT_GT(natural, 96);
    EXPECT_EQ(box->Caption->GetLeft(), 10 + 16 + 8);
    EXPECT_EQ(box->Caption->GetTop(), 24);
    // The total width is box, gap and caption: 16 + 8 + natural.
    EXPECT_EQ(box->GetWidth(), 16 + natural + 8);
    EXPECT_TRUE(box->Caption->GetHint().empty());

    box->SetMaxWidth(120);
    EXPECT_EQ(box->Caption->GetWidth(), 96);
    // The full text moves into the hint only while the caption is cut.
    EXPECT_EQ(box->Caption->GetHint(), text);
    EXPECT_EQ(box->GetWidth(), 120);

    // Zero lifts the limit, so the caption returns to its natural width and the hint is emptied.
    box->SetMaxWidth(0);
    EXPECT_EQ(box->Caption->GetWidth(), natural);
    EXPECT_TRUE(box->Caption->GetHint().empty());
}

// ---- Progress -------------------------------------------------------------------------------

TEST_F(ControlsTest, StdProgressCutsTowardZeroAndHasA16PixelGauge) {
    auto* p = new TclStdProgress(form);
    p->SetParent(form);
    EXPECT_EQ(p->GetHeight(), 16);
    struct Case {
        // Fractions are dropped, not rounded, so 99.9 shows as 99 and only a real 100 reads as
        // complete. Values outside 0 to 100 are pulled to the nearer end: -3 gives 0 and 250 gives
        // 100.
        double in;
        double out;
    } cases[] = {{99.9, 99}, {0.5, 0}, {50.0, 50}, {100.0, 100}, {-3.0, 0}, {250.0, 100}};
    for (const Case& c : cases) {
        p->SetProgress(c.in);
        EXPECT_EQ(p->GetProgress(), c.out) << c.in;
    }
    p->SetHeight(22);
    EXPECT_EQ(p->GetHeight(), 22);
    p->SetLeft(5);
    p->SetWidth(200);
    // Position and width set on the progress control are passed on to the gauge inside it.
    EXPECT_EQ(p->Gauge->GetLeft(), 5);
    EXPECT_EQ(p->Gauge->GetWidth(), 200);
    // The base class has to work without an owner and start from these defaults.
    TclCustomProgress base(nullptr);
    EXPECT_EQ(base.GetProgress(), 0.0);
    EXPECT_EQ(base.GetBackColor(), 0xFFFFFFu);
    EXPECT_TRUE(base.GetShowText());
}

}  // namespace
