// The forms layer's check of a window's texts (whole inside their controls and the window, apart
// from each other and from kept-clear areas), and a captioned check box that keeps its caption
// beside it when the window is resized.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/boxes_win.h"
#include "controls/form_utils_win.h"
#include "winsupport/bitmap_numbers.h"

namespace {

// Text for failure messages, such as "cut text (10,10)-(50,23) room (10,10)-(49,23); " for one
// fault. An empty list gives an empty string.
std::string Describe(const std::vector<kf::TextFault>& faults) {
    std::string out;
    for (const kf::TextFault& f : faults)
        out += std::string(f.kind == kf::TextFault::Cut ? "cut" : "overlap") + " text (" + std::to_string(f.text.left) +
               "," + std::to_string(f.text.top) + ")-(" + std::to_string(f.text.right) + "," +
               std::to_string(f.text.bottom) + ") room (" + std::to_string(f.room.left) + "," +
               std::to_string(f.room.top) + ")-(" + std::to_string(f.room.right) + "," + std::to_string(f.room.bottom) +
               "); ";
    return out;
}

// Gives each test a fresh borderless form with a client area of 300 by 200 pixels; the positions
// and expected edges in the tests rest on that size.
class TextFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        form = new kf::Form(kf::App(), L"TTextFaultsTestForm", kf::bsNoBorder);
        form->SetClientSize(300, 200);
        // A fatal failure here makes googletest skip the test body, so no test measures texts on a
        // form without a window.
        ASSERT_NE(form->Handle(), nullptr);
    }
    void TearDown() override { delete form; }

    kf::Label* AddLabel(const std::wstring& text, int left, int top, int width, int height, bool autoSize = false) {
        auto* l = new kf::Label(form);
        l->SetParent(form);
        // Automatic sizing is off while bounds and caption are set, so the caption cannot change
        // the requested size. The wanted mode comes last; callers that pass true give 0 by 0 and
        // let the text decide.
        l->SetAutoSize(false);
        l->SetBounds(left, top, width, height);
        l->SetCaption(text);
        l->SetAutoSize(autoSize);
        return l;
    }
    kf::Form* form = nullptr;
};

TEST_F(TextFaultsTest, CutAndOverlappingTextsAreFoundAndWholeOnesAreNot) {
    const std::wstring word = L"Unused";
    const SIZE extent = kf::MeasureText(form->GetFont(), word);
    // Keeps the widths derived below, such as extent.cx - 4 and extent.cx / 2, positive and
    // smaller than the word.
    ASSERT_GT(extent.cx, 8);
    // Each case breaks at most one limit. Two lines in a 200 pixel wide box fail on height alone,
    // and the half-width box is four lines high so that only its width can fail. Three words in a
    // box just wider than one word need exactly three lines. Spaces show nothing, so even a 2 by 2
    // box does not cut them.
    struct Case {
        const char* name;
        int width, height;   // of the label; 0 for its text's own size
        bool wrap, ellipsis;
        std::wstring text;
        bool cut;
    } cases[] = {
        {"fits exactly", extent.cx, extent.cy, false, false, word, false},
        {"one pixel short", extent.cx - 1, extent.cy, false, false, word, true},
        {"cut to an ellipsis", extent.cx - 4, extent.cy, false, true, word, true},
        {"a line too few", 200, extent.cy, false, false, word + L"\r\n" + word, true},
        {"wrapped whole", extent.cx + 2, 3 * extent.cy, true, false, word + L" " + word + L" " + word, false},
        {"a word wider than the wrap", extent.cx / 2, 4 * extent.cy, true, false, word, true},
        {"spaces only", 2, 2, false, false, L"   ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* l = AddLabel(c.text, 10, 10, c.width, c.height);
        l->SetWordWrap(c.wrap);
        l->SetEndEllipsis(c.ellipsis);
        const std::vector<kf::TextFault> faults = kf::FindTextFaults(*form);
        EXPECT_EQ(faults.size(), c.cut ? 1u : 0u);
        // EXPECT_EQ carries on after a failure, so the empty check guards faults[0].
        if (c.cut && !faults.empty()) {
            EXPECT_EQ(faults[0].kind, kf::TextFault::Cut);
            EXPECT_EQ(faults[0].label, l);
        }
        // Every case puts its label at 10,10, so one left behind would disturb the next case's
        // count.
        delete l;
    }
}

TEST_F(TextFaultsTest, TheWindowEdgeCutsAndHiddenLabelsDoNotCount) {
    // Starts 250 pixels into a window 300 wide, so only 50 pixels remain for a label that is as
    // wide as its text.
    auto* l = AddLabel(L"Load automatically on windows startup", 250, 10, 0, 0, true);
    ASSERT_GT(l->GetLeft() + l->GetWidth(), form->GetClientWidth());
    std::vector<kf::TextFault> faults = kf::FindTextFaults(*form);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, kf::TextFault::Cut);
    // The room ends at the window's edge and not at the label's own right side, which lies beyond
    // it.
    EXPECT_EQ(faults[0].room.right, form->GetClientWidth());
    l->SetVisible(false);
    EXPECT_TRUE(kf::FindTextFaults(*form).empty());
}

TEST_F(TextFaultsTest, TextsOverEachOtherOrOverAKeptClearAreaOverlap) {
    auto* a = AddLabel(L"KVEX Technology", 8, 20, 0, 0, true);
    auto* b = AddLabel(L"All rights reserved.", 8, 100, 0, 0, true);
    EXPECT_TRUE(kf::FindTextFaults(*form).empty()) << "apart";
    // A right-aligned text in a wide box takes only the place of its letters.
    b->SetAutoSize(false);
    // The box of b now spans the full width and covers a's box, yet its letters end at 300 while
    // those of a begin near 8. Comparing control bounds instead of text bounds would report a
    // false overlap here.
    b->SetBounds(0, a->GetTop(), 300, a->GetHeight());
    b->SetAlignment(kf::taRightJustify);
    const RECT at = kf::LabelTextRect(*b);
    EXPECT_EQ(at.right, 300);
    EXPECT_TRUE(kf::FindTextFaults(*form).empty()) << "side by side in one line: " << Describe(kf::FindTextFaults(*form));
    // Left-aligned in the same box, b's letters begin at 0 and run across those of a.
    b->SetAlignment(kf::taLeftJustify);
    std::vector<kf::TextFault> faults = kf::FindTextFaults(*form);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, kf::TextFault::Overlap);
    // The pair is reported once, and either label may be named first.
    EXPECT_TRUE((faults[0].label == a && faults[0].other == b) || (faults[0].label == b && faults[0].other == a));
    b->SetVisible(false);
    const RECT text = kf::LabelTextRect(*a);
    // Reaches 3 pixels into a's text. With b hidden, the area is the only thing left to collide
    // with, and since it is no label, other is null.
    const RECT picture{text.right - 3, 0, 300, 200};
    faults = kf::FindTextFaults(*form, {picture});
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, kf::TextFault::Overlap);
    EXPECT_EQ(faults[0].other, nullptr);
    // The right edge of a RECT is exclusive, so an area starting at text.right shares no pixel
    // with the text.
    EXPECT_TRUE(kf::FindTextFaults(*form, {RECT{text.right, 0, 300, 200}}).empty()) << "touching is not crossing";
}

TEST_F(TextFaultsTest, CaptionOfACheckBoxStaysBesideItOnResize) {
    // The window grows by dw and dh, and the box should follow only along the sides it is anchored
    // to: with akLeft and akBottom and dh 90 its top moves by 90 and its left stays.
    struct Case {
        kf::Anchors anchors;
        int dw, dh;
    } cases[] = {
        {kf::akLeft | kf::akBottom, 0, 90},
        {kf::akRight | kf::akTop, 70, 0},
        {kf::akRight | kf::akBottom, 40, 55},
    };
    for (const Case& c : cases) {
        // Undoes the growth of the previous case before the new box is placed and anchored.
        form->SetClientSize(300, 200);
        auto* box = new TclCaptionCheckBox(form);
        box->SetImageRange(IDB_CHECK_CHECKED);
        box->SetParent(form);
        box->SetLeft(20);
        box->SetTop(150);
        box->SetCaptionText(L"Use the whole target disk");
        box->SetAnchors(c.anchors);
        // The qualified calls bypass any GetLeft or GetTop of the derived class, so these are the
        // image's own coordinates.
        const int boxLeft = box->kf::Image::GetLeft(), boxTop = box->kf::Image::GetTop();
        form->SetClientSize(300 + c.dw, 200 + c.dh);
        const bool right = (c.anchors & kf::akRight) != 0, bottom = (c.anchors & kf::akBottom) != 0;
        EXPECT_EQ(box->kf::Image::GetLeft(), boxLeft + (right ? c.dw : 0));
        EXPECT_EQ(box->kf::Image::GetTop(), boxTop + (bottom ? c.dh : 0));
        // The caption sits 4 pixels below the image's top and 8 pixels right of the check box,
        // measured after the resize, so a caption that stayed behind fails.
        EXPECT_EQ(box->Caption->GetTop(), box->kf::Image::GetTop() + 4);
        EXPECT_EQ(box->Caption->GetLeft(), box->kf::Image::GetLeft() + box->TclCheckBox::GetWidth() + 8);
        // The caption is reached through the box, so it has to be deleted first.
        delete box->Caption;
        delete box;
    }
}

}  // namespace
