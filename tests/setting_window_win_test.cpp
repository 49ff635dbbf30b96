// The setting window and the message dialog in every shipped language, under Wine and a real display:
// real glyphs for every text, screenshots, the language choice and autorun.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>

#include "app/form_setting_win.h"
#include "common/settings.h"
#include "controls/msg_dialog_win.h"
#include "tests/lang_shots_win.h"
#include "tests/lang_support.h"
#include "tests/logon_task_fake.h"
#include "tests/support/file_bytes.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/files.h"
#include "winsupport/logon_task.h"
#include "winsupport/logon_task_platform.h"
#include "winsupport/os.h"

namespace {

// Keeps the first argument of each pair and adds a comma, so the message list expands straight
// into the array's initialisers. A message added to that list is thereby covered by the glyph test
// without a change here.
#define KVEX_NUMBER_OF(name, number) name,
const int kShownNumbers[] = {KVEX_MAIN_MESSAGES(KVEX_NUMBER_OF)};
#undef KVEX_NUMBER_OF

// A null text becomes an empty string. The cast holds only where wchar_t has 16 bits, as on
// Windows.
std::wstring W(const char16_t* t) { return t ? std::wstring(reinterpret_cast<const wchar_t*>(t)) : std::wstring(); }

// Each test starts without a settings file and without either form of autorun. Both forms live in
// the real user environment under the name "Replikon", so they are removed before and after a
// test; otherwise one left behind would make the box start checked.
class SettingWindowTest : public ::testing::Test {
protected:
    // Runs once, before the first SetUp, so the table source is in place when the language list is
    // built.
    static void SetUpTestSuite() {
        kf::App()->Initialize();
        kf::App()->SetTitle(L"Replikon");
        SetMsgTableSource(&BuiltTableSource);
    }
    void SetUp() override {
        // A failed ASSERT here skips the test body, but TearDown still runs, so the clean-up there
        // must cope with a half-done set-up.
        ASSERT_TRUE(BuildLanguageListFor("ENG"));
        ASSERT_EQ(Count(LanguageList), 8);
        PrepareSettingsFolder();
        DeleteFileForce(GetSettingsFile().c_str());
        DeleteStartupShortcut("Replikon");
        SystemLogonTaskScheduler().Delete("Replikon");
    }
    void TearDown() override {
        // The test's local objects are already destroyed at this point, so no pointer to a fake
        // scheduler may stay installed. The deletions below address the system's scheduler
        // directly.
        SetLogonTaskScheduler(nullptr);
        DeleteStartupShortcut("Replikon");
        SystemLogonTaskScheduler().Delete("Replikon");
        FreeLanguageList();
    }
    bool Select(const char* code) { return LanguageList->SelectByCode(code); }
};

TEST_F(SettingWindowTest, EveryShippedTextHasRealGlyphsInItsCharset) {
    for (const ShippedTable& t : ShippedTables()) {
        ASSERT_TRUE(Select(t.code));
        // The character set follows the selected language, so it is read only after Select.
        const int charset = GetLanguageCharset();
        // All messages of a language are joined into one string, so each weight needs a single
        // lookup and a failure lists every missing character together.
        std::wstring all;
        for (int n : kShownNumbers) all += W(GetMessageText(n));
        for (bool bold : {false, true}) {
            std::wstring face;
            std::wstring missing = MissingGlyphs(L"MS Sans Serif", charset, bold, all, &face);
            EXPECT_TRUE(missing.empty()) << t.code << " charset " << charset << " face "
                                         << U8(reinterpret_cast<const char16_t*>(face.c_str())) << " lacks "
                                         << U8(reinterpret_cast<const char16_t*>(missing.c_str()));
        }
    }
    // The language list shows all eight names in the Hangul character set.
    std::wstring names;
    // Each name comes from the object's own table rather than from the current language, so
    // nothing has to be selected here. All names must work in one character set because a single
    // combo box shows them side by side.
    for (clKvexObject* o = GetFirst(LanguageList); o; o = o->Next)
        names += W(static_cast<clMsgObject*>(o)->Messages->GetText(kMsgLanguageName));
    std::wstring face;
    EXPECT_TRUE(MissingGlyphs(L"MS Sans Serif", 129, false, names, &face).empty());
}

// One form and one dialog serve all languages in turn, so the test also shows that texts, fonts
// and layout left by the previous language are replaced.
TEST_F(SettingWindowTest, ScreenshotsOfTheSettingWindowAndMessageDialogsInEveryLanguage) {
    TclSetupForm form(kf::App());
    ASSERT_TRUE(form.InitSetting());
    ASSERT_EQ(form.ComboLang->Count(), 8);
    EXPECT_EQ(form.ComboLang->GetFont().charset, 129);

    TclGeneralMsgDialog dialog(kf::App());
    ASSERT_TRUE(dialog.Initialise());
    // The dialog gets message numbers instead of texts; the captions checked in the loop must
    // therefore follow the language selected at that moment.
    dialog.OkTextId = kMsgOk;
    dialog.CancelTextId = kMsgCancel;
    dialog.YesTextId = kMsgYes;
    dialog.NoTextId = kMsgNo;

    for (const ShippedTable& t : ShippedTables()) {
        SCOPED_TRACE(t.code);
        ASSERT_TRUE(Select(t.code));
        form.BeginSetting();
        EXPECT_EQ(form.LblSelLang->GetCaption(), W(GetMessageText(kMsgSelectLanguage)));
        EXPECT_EQ(form.CloseButton->GetCaption(), W(GetMessageText(kMsgClose)));
        EXPECT_EQ(form.AutorunBox->Caption->GetCaption(), W(GetMessageText(kMsgAutorun)));
        EXPECT_EQ(form.LblSelLang->GetFont().charset, GetLanguageCharset());
        // The combo box stands 8 pixels right of the label, whose width changes with the language:
        // a label at 10 that is 100 wide puts it at 118.
        EXPECT_EQ(form.ComboLang->GetLeft(), form.LblSelLang->GetLeft() + form.LblSelLang->GetWidth() + 8);
        // Fatal, because the next line uses the index to fetch an item and -1 would mean that
        // nothing is selected.
        ASSERT_GE(form.ComboLang->GetItemIndex(), 0);
        EXPECT_EQ(form.ComboLang->ItemObject(form.ComboLang->GetItemIndex()), LanguageList->CurrentLanguage);
        form.Show();
        // The capture must wait for painting, or the screenshot could show an unfinished window.
        EXPECT_TRUE(WaitPainted(form.Handle()));
        EXPECT_FALSE(CaptureWindow(form.Handle(), std::string("setting_") + t.code).empty());
        form.Hide();
        form.EndSetting();

        dialog.SetFontCharset(GetLanguageCharset());
        dialog.PrepareQuestion(reinterpret_cast<const wchar_t*>(GetMessageText(kMsgAskStartClone)));
        EXPECT_EQ(dialog.FirstButton->GetCaption(), W(GetMessageText(kMsgYes)));
        EXPECT_EQ(dialog.SecondButton->GetCaption(), W(GetMessageText(kMsgNo)));
        dialog.Show();
        EXPECT_TRUE(WaitPainted(dialog.Handle()));
        EXPECT_FALSE(CaptureWindow(dialog.Handle(), std::string("msgdialog_ask_") + t.code).empty());
        dialog.Hide();
        PumpFor(300);

        dialog.PrepareMessage(IDB_SYMBOL_WARNING, reinterpret_cast<const wchar_t*>(
                                                  FormatWithNumber(GetMessageText(kMsgCloneCompleteBadSectors), 2)));
        EXPECT_EQ(dialog.FirstButton->GetCaption(), W(GetMessageText(kMsgOk)));
        EXPECT_TRUE(dialog.MessageLabel->GetCaption().find(L'\n') != std::wstring::npos);
        // The dialog as it paints itself (a reshown window is not always repainted on this display).
        EXPECT_GT(SavePainted(dialog.GetClientWidth(), dialog.GetClientHeight(), std::string("msgdialog_warn_") + t.code,
                              [&](HDC dc) { dialog.PaintTo(dc); }),
                  3);
    }
}

TEST_F(SettingWindowTest, ChoosingALanguageRelabelsAtOnceAndSavesOnCloseOnlyWhenChanged) {
    TclSetupForm form(kf::App());
    ASSERT_TRUE(form.InitSetting());
    int relabels = 0;
    std::wstring hintSeen;
    // Reading a message inside the callback proves that the language has already switched when the
    // callback runs, not just that it was called.
    form.ApplyLanguageAll = [&] {
        ++relabels;
        hintSeen = W(GetProductMessage(kMsgExit));
    };
    const std::string file = GetSettingsFile();

    // Open and close without a change: nothing written.
    form.BeginSetting();
    form.EndSetting();
    EXPECT_EQ(ReadLanguageSetting(), "");
    // The file may be absent or may hold other settings; only a "Lang" entry would be wrong.
    EXPECT_FALSE(FileExists(file.c_str()) && ReadFileText(file).find("Lang") != std::string::npos);

    // Choose German: everything relabelled at once, "Lang" written on close.
    form.BeginSetting();
    // The item is found by its code, so the test does not depend on the order of the list. If
    // German is absent, -1 stops the test at the ASSERT.
    int german = -1;
    for (int i = 0; i < form.ComboLang->Count(); ++i)
        if (std::string(static_cast<clMsgObject*>(form.ComboLang->ItemObject(i))->Code) == "DEU") german = i;
    ASSERT_GE(german, 0);
    form.ComboLang->SetItemIndex(german);
    // Setting the index from code does not make Windows send CBN_SELCHANGE, so the notification a
    // user's choice would cause is delivered by hand.
    form.ComboLang->Command(CBN_SELCHANGE);
    EXPECT_TRUE(form.LanguageChanged);
    EXPECT_EQ(relabels, 1);
    EXPECT_EQ(hintSeen, L"Replikon beenden");
    EXPECT_EQ(form.LblSelLang->GetCaption(), L"W\u00e4hlen Sie Ihre Sprache");
    EXPECT_EQ(form.CloseButton->GetCaption(), L"Schlie\u00dfen");
    EXPECT_EQ(ReadLanguageSetting(), "");   // not before the window closes
    form.EndSetting();
    EXPECT_EQ(ReadLanguageSetting(), "DEU");

    // Choosing the current language again marks the window changed; the stored value stays as is.
    std::string before = ReadFileText(file);
    WIN32_FILE_ATTRIBUTE_DATA a1{}, a2{};
    GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &a1);
    // Equal contents could also come from rewriting the same value, so the write time is compared
    // too. The pause makes such a rewrite show up as a later time.
    Sleep(20);
    form.BeginSetting();
    form.ComboLang->SetItemIndex(german);
    form.ComboLang->Command(CBN_SELCHANGE);
    EXPECT_TRUE(form.LanguageChanged);
    form.EndSetting();
    GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &a2);
    EXPECT_EQ(ReadFileText(file), before);
    EXPECT_EQ(CompareFileTime(&a1.ftLastWriteTime, &a2.ftLastWriteTime), 0);

    // A saved code without a table leaves the language chosen by the system.
    ASSERT_TRUE(WriteIniString(file.c_str(), "Display", "Lang", "ESN"));
    ASSERT_TRUE(BuildLanguageListFor("FRA"));
    // A failed selection must leave the current language alone: "ESN" is refused and "FRA" stays.
    EXPECT_FALSE(LanguageList->SelectByCode(ReadLanguageSetting().c_str()));
    EXPECT_STREQ(GetLanguageCode(), "FRA");
}

TEST_F(SettingWindowTest, WholeTargetDiskChoiceIsKeptBesideTheLanguage) {
    const std::string file = GetSettingsFile();
    EXPECT_FALSE(ReadWholeDiskSetting()) << "off until chosen";
    // Writes the language first, so the file already has another section that saving the disk
    // choice could damage.
    SaveLanguageSetting();
    SaveWholeDiskSetting(true);
    EXPECT_TRUE(ReadWholeDiskSetting());
    const std::string text = ReadFileText(file);
    EXPECT_NE(text.find("[Clone]"), std::string::npos) << text;
    EXPECT_NE(text.find("WholeDisk=1"), std::string::npos) << text;
    EXPECT_NE(text.find("[Display]"), std::string::npos) << "the language stays: " << text;
    // Switching off stores an explicit 0 instead of removing the key.
    SaveWholeDiskSetting(false);
    EXPECT_FALSE(ReadWholeDiskSetting());
    EXPECT_NE(ReadFileText(file).find("WholeDisk=0"), std::string::npos);
}

TEST_F(SettingWindowTest, AutorunCheckBoxCreatesAndDeletesTheStartupShortcut) {
    // Where there is no task scheduler to start an elevated program (before Vista, or its service
    // gone), the start-up folder's shortcut is the way.
    FakeLogonTasks noScheduler;
    noScheduler.available = false;
    // Declared after the fake, so it is destroyed first and the fake outlives its use as the
    // scheduler.
    LogonTasksScope scope(&noScheduler);
    TclSetupForm form(kf::App());
    ASSERT_TRUE(form.InitSetting());
    const std::string link = std::string(GetStartupFolder()) + "\\Replikon.LNK";
    ASSERT_FALSE(FileExists(link.c_str()));

    form.BeginSetting();
    EXPECT_FALSE(form.AutorunBox->IsChecked());
    // The click acts at once: the shortcut is expected before EndSetting, unlike the language,
    // which is stored only on closing.
    form.AutorunBox->Click();
    EXPECT_TRUE(form.AutorunBox->IsChecked());
    EXPECT_TRUE(FileExists(link.c_str()));
    EXPECT_TRUE(IsAutorunOn());
    form.EndSetting();

    // Reopened: the box shows the shortcut file.
    form.BeginSetting();
    EXPECT_TRUE(form.AutorunBox->IsChecked());
    form.AutorunBox->Click();
    EXPECT_FALSE(FileExists(link.c_str()));
    form.EndSetting();

    // Outside ShowSetting a click changes nothing on disk.
    form.AutorunBox->Click();
    EXPECT_FALSE(FileExists(link.c_str()));
}

TEST_F(SettingWindowTest, AutorunCheckBoxCreatesAndDeletesTheLogonTask) {
    // This Windows (Wine reports Windows 7) has UAC and the Task Scheduler service: the box works
    // the real log-on task, and no shortcut is made.
    clLogonTaskScheduler& tasks = SystemLogonTaskScheduler();
    // Both conditions are fatal: without them the box would take the shortcut route and the checks
    // below would test the wrong thing.
    ASSERT_TRUE(tasks.Available());
    ASSERT_TRUE(AutorunUsesLogonTask());
    TclSetupForm form(kf::App());
    ASSERT_TRUE(form.InitSetting());
    const std::string link = std::string(GetStartupFolder()) + "\\Replikon.LNK";

    form.BeginSetting();
    EXPECT_FALSE(form.AutorunBox->IsChecked());
    form.AutorunBox->Click();
    EXPECT_TRUE(tasks.Exists("Replikon"));
    EXPECT_FALSE(FileExists(link.c_str()));
    form.EndSetting();

    // Reopened: the box shows the task.
    form.BeginSetting();
    EXPECT_TRUE(form.AutorunBox->IsChecked());
    form.AutorunBox->Click();
    EXPECT_FALSE(tasks.Exists("Replikon"));
    form.EndSetting();

    // A shortcut left from a system without UAC shows as on; switching off removes it too.
    ASSERT_EQ(CreateStartupShortcut("C:\\Program Files\\Replikon\\Replikon.exe", "Replikon"), 0u);
    form.BeginSetting();
    EXPECT_TRUE(form.AutorunBox->IsChecked());
    form.AutorunBox->Click();
    EXPECT_FALSE(FileExists(link.c_str()));
    // Also rules out that the click registered a task while it removed the shortcut.
    EXPECT_FALSE(tasks.Exists("Replikon"));
    form.EndSetting();
}

}  // namespace
