// The exception box of the programs' entries: exceptions of window procedures reach the entry through
// the message loop, the box's text for each kind of exception, the exit code, and the system's box.
#include <gtest/gtest.h>

#include <windows.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/exception_box_win.h"
#include "common/msg_list.h"
#include "platform/forms/forms_win.h"
#include "tests/lang_support.h"
#include "tests/support/window_input_win.h"

namespace {

// The box function, the language list and the kept exception outlive a single test, so TearDown
// resets the first two and checks that the third is gone; an exception left pending would come out
// of a later test's message loop.
class ExceptionBoxTest : public ::testing::Test {
protected:
    // Runs once for the suite. The title set here is the caption the box tests expect, in place of
    // the "Fallback" they pass.
    static void SetUpTestSuite() {
        kf::App()->Initialize();
        kf::App()->SetTitle(L"Replikon");
    }
    void TearDown() override {
        SetExceptionBoxFunction(nullptr);
        FreeLanguageList();
        ASSERT_FALSE(kf::HasPendingException());
    }
};

// An exception_ptr cannot be looked into directly, so the exception is thrown again and caught by
// its kind; a thrown value that is not a std::exception gives a fixed text.
std::string WhatOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

// Runs the message loop until an exception comes out of it (or the time is up).
std::exception_ptr LoopUntilException(unsigned milliseconds) {
    DWORD end = GetTickCount() + milliseconds;
    while (GetTickCount() < end) {
        try {
            kf::App()->ProcessMessages();
        } catch (...) {
            // current_exception keeps the object alive after this handler is left. When the time
            // runs out the function returns null instead, which the callers report with
            // ASSERT_TRUE(e).
            return std::current_exception();
        }
        Sleep(5);
    }
    return nullptr;
}

TEST_F(ExceptionBoxTest, AnExceptionOfAWindowProcedureComesOutOfTheMessageLoop) {
    // A timer tick (the application window) and a form's handler (a form window), each through the
    // system's DispatchMessage.
    auto* timer = new kf::Timer(kf::App());
    timer->SetInterval(10);
    timer->OnTimer = [](kf::Component*) { throw std::runtime_error("from a timer tick"); };
    std::exception_ptr e = LoopUntilException(3000);
    // Deleted before the assertion: a failing ASSERT leaves the test at once, and a timer still
    // ticking would throw into whatever runs next.
    delete timer;
    ASSERT_TRUE(e);
    EXPECT_EQ(WhatOf(e), "from a timer tick");

    auto* form = new kf::Form(kf::App());
    form->OnMouseDown = [](kf::Component*, kf::MouseButton, unsigned, int, int) {
        throw std::length_error("from a form");
    };
    PostMessageW(form->Handle(), WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
    e = LoopUntilException(3000);
    // Cleared first, so that a further mouse message handled during the deletion cannot throw
    // again.
    form->OnMouseDown = nullptr;
    delete form;
    ASSERT_TRUE(e);
    EXPECT_EQ(WhatOf(e), "from a form");
}

TEST_F(ExceptionBoxTest, AnExceptionKeptOutsideTheLoopIsRaisedByRun) {
    // Sent, not posted: the window procedure runs inside SendMessage, outside any loop; Run raises
    // the kept exception before it waits for messages.
    auto* form = new kf::Form(kf::App());
    form->OnMouseDown = [](kf::Component*, kf::MouseButton, unsigned, int, int) { throw std::runtime_error("sent"); };
    SendMessageW(form->Handle(), WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
    form->OnMouseDown = nullptr;
    EXPECT_TRUE(kf::HasPendingException());
    // The application object is shared by the tests, so the flag is saved here and put back once
    // Run has been left through the exception.
    bool ShowMainForm = kf::App()->ShowMainForm;
    kf::App()->ShowMainForm = false;
    std::string what;
    try {
        kf::App()->Run();
    } catch (const std::exception& x) {
        what = x.what();
    }
    kf::App()->ShowMainForm = ShowMainForm;
    delete form;
    EXPECT_EQ(what, "sent");
    EXPECT_FALSE(kf::HasPendingException());
}

// Four outcomes are checked per language: bad_alloc gives the no-memory message, a thrown int and
// an exception with empty text both give the init-failed message, and a non-empty text is shown
// unchanged.
TEST_F(ExceptionBoxTest, TheTextFollowsTheKindOfException) {
    for (const ShippedTable& table : ShippedTables()) {
        SetMsgTableSource(&BuiltTableSource);
        ASSERT_TRUE(BuildLanguageListFor("ENG"));
        ASSERT_TRUE(LanguageList->SelectByCode(table.code)) << table.code;
        // wchar_t has 16 bits on Windows, which is what lets these char16_t texts be compared as
        // wide strings below.
        const char16_t* allocFailed = GetMessageText(kMsgNoMemory);
        const char16_t* initFailed = GetMessageText(kMsgInitFailed);
        ASSERT_TRUE(allocFailed && initFailed) << table.code;
        EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::bad_alloc())),
                  reinterpret_cast<const wchar_t*>(allocFailed))
            << table.code;
        EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), reinterpret_cast<const wchar_t*>(initFailed))
            << table.code;
        EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error(""))),
                  reinterpret_cast<const wchar_t*>(initFailed))
            << table.code;
        // The exception's own text stays as it is, whatever the language.
        EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("Disk map lost"))), L"Disk map lost");
        FreeLanguageList();
    }
    SetMsgTableSource(&BuiltTableSource);
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    // The loop compares with whatever the table returns; this last round pins the English wording
    // to a literal.
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::bad_alloc())), L"Allocated memory failed !");
    FreeLanguageList();
}

TEST_F(ExceptionBoxTest, WithoutATableTheProgramsTablesAreLoaded) {
    // Start-up had not built the language list yet: the box still speaks the table's language.
    SetMsgTableSource(&BuiltTableSource);
    // The list must be absent at first, or the test would prove nothing; ExceptionText then has to
    // build it from the table source by itself.
    ASSERT_EQ(LanguageList, nullptr);
    std::wstring text = ExceptionText(std::make_exception_ptr(std::bad_alloc()));
    ASSERT_NE(LanguageList, nullptr);
    EXPECT_EQ(text, reinterpret_cast<const wchar_t*>(GetMessageText(kMsgNoMemory)));
}

std::wstring g_shownText, g_shownCaption;
int g_shown = 0;
// Handed over as a plain function pointer, so it can capture nothing and leaves what it saw in the
// globals above.
void RecordBox(const std::wstring& text, const std::wstring& caption) {
    ++g_shown;
    g_shownText = text;
    g_shownCaption = caption;
}

TEST_F(ExceptionBoxTest, TheEntryShowsTheBoxOnceAndEndsWithTheExceptionCode) {
    SetExceptionBoxFunction(&RecordBox);
    struct Case {
        const char* name;
        std::function<int()> body;
        int code;
        int boxes;
        std::wstring text;
    };
    // A body that only throws needs the explicit int result: its deduced type would be void, which
    // std::function<int()> does not accept.
    const Case cases[] = {
        {"normal end", [] { return 0; }, 0, 0, L""},
        {"own code", [] { return 7; }, 7, 0, L""},
        {"runtime error", []() -> int { throw std::runtime_error("Broken pipe"); }, kExceptionExitCode, 1,
         L"Broken pipe"},
        {"failed allocation", []() -> int { throw std::bad_alloc(); }, kExceptionExitCode, 1,
         L"Allocated memory failed !"},
        {"from the loop",
         []() -> int {
             auto* timer = new kf::Timer(kf::App());
             timer->SetInterval(10);
             timer->OnTimer = [](kf::Component*) { throw std::runtime_error("tick"); };
             kf::App()->ShowMainForm = false;
             kf::App()->Run();
             return 0;
         },
         kExceptionExitCode, 1, L"tick"},
    };
    SetMsgTableSource(&BuiltTableSource);
    // The counter and the text are cleared in each round, so a case without a box is seen as 0 and
    // L"" and not as the values of the case before it.
    for (const Case& c : cases) {
        ASSERT_TRUE(BuildLanguageListFor("ENG"));
        g_shown = 0;
        g_shownText.clear();
        EXPECT_EQ(RunWithExceptionBox(L"Fallback", c.body), c.code) << c.name;
        EXPECT_EQ(g_shown, c.boxes) << c.name;
        EXPECT_EQ(g_shownText, c.text) << c.name;
        if (c.boxes) EXPECT_EQ(g_shownCaption, L"Replikon") << c.name;
        FreeLanguageList();
    }
}

// The caption and the static text of a message box.
void ReadMessageBox(HWND box, std::wstring* caption, std::wstring* text) {
    wchar_t buffer[512] = {};
    GetWindowTextW(box, buffer, 512);
    *caption = buffer;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[32] = {}, t[512] = {};
        GetClassNameW(child, cls, 32);
        GetWindowTextW(child, t, 512);
        // A Static control without text, such as the one holding an icon, must not replace the
        // message, hence the test of t[0].
        if (lstrcmpiW(cls, L"Static") == 0 && t[0]) *text = t;
    }
}

TEST_F(ExceptionBoxTest, TheSystemsErrorBoxShowsTheText) {
    SetMsgTableSource(&BuiltTableSource);
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    std::wstring caption, text;
    // Set up before the box exists, because RunWithExceptionBox does not return until the box is
    // closed; the callback reads the texts while the window is still open.
    MessageBoxAnswer answer(IDOK, [&](HWND box) { ReadMessageBox(box, &caption, &text); });
    int code = RunWithExceptionBox(L"Fallback", []() -> int { throw std::runtime_error("Device map lost"); });
    answer.Finish();
    EXPECT_TRUE(answer.Pressed());
    EXPECT_EQ(code, kExceptionExitCode);
    EXPECT_EQ(caption, L"Replikon");
    EXPECT_EQ(text, L"Device map lost");
}

}  // namespace
