// Message dialogs: fitting rules, answers, and the Windows message boxes used before the dialog exists.
#include <gtest/gtest.h>

#include <windows.h>

#include "controls/msg_dialog_win.h"
#include "tests/lang_shots_win.h"
#include "tests/lang_support.h"
#include "tests/support/window_input_win.h"
#include "winsupport/bitmap_numbers.h"

namespace {

// Checks message dialogs by laying them out without showing them, and by running them modally
// while a timer plays the user. Each test gets a fresh English dialog that stays unregistered
// until the test passes it to SetMessageDialog; the calls AskQuestion, ShowMessageOffering and
// ShowError then go to it. Those calls block, so the timer action has to be in place beforehand.
// Teardown clears the registration before deleting the dialog, so no test inherits a dangling
// pointer and the message-box test can start with none registered.
class MsgDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kf::App()->Initialize();
        kf::App()->SetTitle(L"Replikon");
        SetMsgTableSource(&BuiltTableSource);
    }
    void SetUp() override {
        ASSERT_TRUE(BuildLanguageListFor("ENG"));
        dialog_ = new TclGeneralMsgDialog(kf::App());
        ASSERT_TRUE(dialog_->Initialise());
        dialog_->OkTextId = kMsgOk;
        dialog_->CancelTextId = kMsgCancel;
        dialog_->YesTextId = kMsgYes;
        dialog_->NoTextId = kMsgNo;
    }
    void TearDown() override {
        SetMessageDialog(nullptr);
        delete dialog_;
        FreeLanguageList();
    }
    TclGeneralMsgDialog* dialog_ = nullptr;
};

TEST_F(MsgDialogTest, FitWidthFollowsTheButtonRow) {
    struct Case {
        bool question;
        int minWidth;
        int width;
    };
    // The width is the larger of MinWidth and a floor set by the buttons, 290 for a question and
    // 160 for a message: 149 still gives 160, while 200 and 320 win. One dialog serves all cases,
    // so the second button must also hide again after a question.
    const Case cases[] = {{true, 0, 290}, {false, 0, 160}, {false, 149, 160}, {false, 200, 200}, {true, 320, 320}};
    for (const Case& c : cases) {
        dialog_->MinWidth = c.minWidth;
        if (c.question) dialog_->PrepareQuestion(L"Go?");
        else dialog_->PrepareMessage(IDB_SYMBOL_ERROR, L"Bad.");
        EXPECT_EQ(dialog_->GetClientWidth(), c.width) << c.question << " " << c.minWidth;
        EXPECT_EQ(dialog_->SecondButton->kf::Label::GetVisible(), c.question);
    }
}

TEST_F(MsgDialogTest, ButtonsArePlacedFromTheRightOrCentred) {
    dialog_->PrepareQuestion(L"Go?");
    // A width of 290 would put the second button at 160 and the first at 40.
    EXPECT_EQ(dialog_->SecondButton->GetLeft(), dialog_->GetWidth() - 130);
    EXPECT_EQ(dialog_->FirstButton->GetLeft(), dialog_->SecondButton->GetLeft() - 120);
    EXPECT_EQ(dialog_->FirstButton->GetCaption(), L"Yes");
    EXPECT_EQ(dialog_->SecondButton->GetCaption(), L"No");
    dialog_->PrepareMessage(IDB_SYMBOL_INFORMATION, L"Done.");
    EXPECT_EQ(dialog_->FirstButton->GetLeft(), (dialog_->GetWidth() - dialog_->FirstButton->GetWidth()) / 2);
    EXPECT_EQ(dialog_->FirstButton->GetCaption(), L"OK");
    // Height: the text or symbol, the button row and the margins.
    EXPECT_EQ(dialog_->GetClientHeight(), dialog_->GetFitHeight() + 16);
}

TEST_F(MsgDialogTest, LongMessageWrapsAt640Pixels) {
    std::wstring text;
    for (int i = 0; i < 60; ++i) text += L"wrapping words ";
    dialog_->PrepareMessage(IDB_SYMBOL_WARNING, text.c_str());
    // The 900 characters cannot fit on one line. The lower bound of 500 catches wrapping that is
    // much too early, and the height check asks for more than 36 pixels.
    EXPECT_LE(dialog_->MessageLabel->GetWidth(), 640);
    EXPECT_GT(dialog_->MessageLabel->GetWidth(), 500);
    EXPECT_GT(dialog_->MessageLabel->GetHeight(), 3 * 12);
    EXPECT_EQ(dialog_->GetClientWidth(), dialog_->MessageLabel->GetLeft() + dialog_->MessageLabel->GetWidth() + 30);
}

// Runs `action` on the dialog from a timer inside its modal loop.
std::function<void()> g_timerAction;
void CALLBACK TimerThunk(HWND, UINT, UINT_PTR id, DWORD) {
    // A timer set without a window repeats until killed, so it is stopped first to make the action
    // run once per SetTimer call. The id is the one the system chose, since SetTimer was given no
    // window.
    KillTimer(nullptr, id);
    if (g_timerAction) g_timerAction();
}

TEST_F(MsgDialogTest, AnswersTrueOnlyForTheFirstButton) {
    SetMessageDialog(dialog_);
    struct Case {
        const char* how;
        bool answer;
    };
    const Case cases[] = {{"first", true}, {"second", false}, {"close", false}};
    for (const Case& c : cases) {
        std::string how = c.how;
        g_timerAction = [this, how] {
            HWND h = dialog_->Handle();
            if (how == "close") {
                // Posted rather than sent, so this callback returns before the dialog handles the
                // close.
                PostMessageW(h, WM_CLOSE, 0, 0);
                return;
            }
            TclLabelButton* b = how == "first" ? dialog_->FirstButton : dialog_->SecondButton;
            ClickAt(h, b->GetLeft() + b->GetWidth() / 2, b->GetTop() + b->GetHeight() / 2);
        };
        // Set before AskQuestion, which returns only after the dialog is answered; its modal loop
        // dispatches the timer.
        SetTimer(nullptr, 0, 200, TimerThunk);
        EXPECT_EQ(AskQuestion(GetMessageText(kMsgAskCancelClone)), c.answer) << c.how;
        EXPECT_FALSE(dialog_->GetVisible());
    }
    g_timerAction = nullptr;
    // No timer is pending here, so a null text has to return false without waiting for an answer.
    EXPECT_FALSE(AskQuestion(static_cast<const wchar_t*>(nullptr)));
}

// The end message that offers the clone's report: OK in the middle (where a message has it), the
// choice left of it; only the choice answers true, and the next message is as before.
TEST_F(MsgDialogTest, MessageOfferingAChoiceKeepsOkInTheMiddle) {
    SetMessageDialog(dialog_);
    struct Case {
        const char* how;
        bool answer;
    };
    const Case cases[] = {{"choice", true}, {"ok", false}, {"close", false}};
    for (const Case& c : cases) {
        std::string how = c.how;
        int okCentre = -1, choiceRight = -1, width = 0;
        std::wstring choice, ok;
        // Positions and captions are read while the dialog is up. Capturing the locals by
        // reference works because the action runs inside the blocking call below, within the same
        // loop pass.
        g_timerAction = [&, how] {
            HWND h = dialog_->Handle();
            // The roles swap here: OK sits on SecondButton and the choice on FirstButton, the one
            // that answers true.
            TclLabelButton* o = dialog_->SecondButton;
            TclLabelButton* b = dialog_->FirstButton;
            width = dialog_->GetClientWidth();
            okCentre = o->GetLeft() + o->GetWidth() / 2;
            choiceRight = b->GetLeft() + b->GetWidth();
            choice = b->GetCaption();
            ok = o->GetCaption();
            if (how == "close") {
                PostMessageW(h, WM_CLOSE, 0, 0);
                return;
            }
            TclLabelButton* t = how == "choice" ? b : o;
            ClickAt(h, t->GetLeft() + t->GetWidth() / 2, t->GetTop() + t->GetHeight() / 2);
        };
        SetTimer(nullptr, 0, 200, TimerThunk);
        EXPECT_EQ(ShowMessageOffering(IDB_SYMBOL_WARNING, GetMessageText(kMsgCloneCompleteBadSectors), kMsgReportOpen),
                  c.answer)
            << c.how;
        EXPECT_FALSE(dialog_->GetVisible());
        EXPECT_EQ(choice, L"Open the report");
        EXPECT_EQ(ok, L"OK");
        // One pixel of tolerance covers the integer halving of widths.
        EXPECT_NEAR(okCentre, width / 2, 1) << "OK where a message has it";
        EXPECT_LE(choiceRight, okCentre - 50) << "the choice left of OK";
        EXPECT_GE(dialog_->FirstButton->GetLeft(), 0);
    }
    g_timerAction = nullptr;
    // A plain message after an offering must give FirstButton back its width, caption and centred
    // place, as the choice had changed them.
    dialog_->PrepareMessage(IDB_SYMBOL_INFORMATION, L"Done.");
    EXPECT_EQ(dialog_->FirstButton->GetWidth(), 100);
    EXPECT_EQ(dialog_->FirstButton->GetCaption(), L"OK");
    EXPECT_EQ(dialog_->FirstButton->GetLeft(), (dialog_->GetWidth() - 100) / 2);
    EXPECT_FALSE(ShowMessageOffering(IDB_SYMBOL_INFORMATION, static_cast<const char16_t*>(nullptr), kMsgReportOpen));
}

TEST_F(MsgDialogTest, DialogTakesTheLanguageCharset) {
    SetMessageDialog(dialog_);
    // The dialog was initialised in English, so the charset checked below must be picked up after
    // this switch.
    ASSERT_TRUE(LanguageList->SelectByCode("JPN"));
    g_timerAction = [this] { PostMessageW(dialog_->Handle(), WM_CLOSE, 0, 0); };
    SetTimer(nullptr, 0, 200, TimerThunk);
    ShowError(GetMessageText(kMsgWriteFailed));
    g_timerAction = nullptr;
    EXPECT_EQ(dialog_->GetFont().charset, 128);
    EXPECT_EQ(dialog_->MessageLabel->GetFont().charset, 128);
    EXPECT_EQ(dialog_->FirstButton->GetFont().charset, 128);
    EXPECT_EQ(dialog_->MessageLabel->GetCaption(), reinterpret_cast<const wchar_t*>(GetMessageText(kMsgWriteFailed)));
}

TEST_F(MsgDialogTest, BeforeTheDialogExistsAskQuestionUsesAMessageBox) {
    // SetUp did create a dialog, but it was never registered, which is what selects the message
    // box.
    ASSERT_EQ(GetMessageDialog(), nullptr);
    for (int button : {IDYES, IDNO}) {
        // Created before the question, because the message box blocks this thread until a button
        // is pressed.
        MessageBoxAnswer presser(button);
        bool answer = AskQuestion(L"Do you want start clone ?");
        presser.Finish();
        EXPECT_TRUE(presser.Pressed());
        EXPECT_EQ(answer, button == IDYES);
    }
    MessageBoxAnswer presser(IDOK);
    ShowError(L"Allocated memory fail !");
    presser.Finish();
    EXPECT_TRUE(presser.Pressed());
}

}  // namespace
