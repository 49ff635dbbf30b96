// Every text of the main window, its pages and its windows, in all eight languages, at the window's
// smallest size: each text stands whole inside its control and the window and lies over no other text
// (nor over the about picture's drawing), measured with the forms layer's own text measurement.
// Screenshots of every page and window go to KVEX_ARTIFACTS as text-fit-LANG-PAGE.bmp.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/confirm_dialog_win.h"
#include "app/disk_box_win.h"
#include "app/form_about_win.h"
#include "app/form_setting_win.h"
#include "app/main_page_list_win.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_main_win.h"
#include "app/page_no_disk_win.h"
#include "app/page_progress_win.h"
#include "app/process_panel_win.h"
#include "common/msg_list.h"
#include "common/msg_text_win.h"
#include "tests/sim_fixture.h"
#include "tests/support/main_window_sim_win.h"
#include "tests/lang_shots_win.h"
#include "tests/support/window_input_win.h"

namespace {

// The longest wait, in seconds, for a page, a window or a button to appear. The short pumps
// further down pass a condition that stays false, so they run the message loop for their whole
// time instead.
constexpr double kWaitSeconds = 120.0;
const char* const kLanguages[] = {"ENG", "CHT", "CHS", "JPN", "KOR", "FRA", "DEU", "RUS"};

// The first WideCharToMultiByte call measures, the second fills a string of exactly that size. The
// length is passed explicitly, so no terminating zero is counted in n. Empty text returns early
// because the API treats a length of 0 as an error.
std::string U8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// Gives left, top, right and bottom as text: {10, 20, 110, 36} reads "(10,20)-(110,36)".
std::string Rect(const RECT& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// The faults of a form as readable lines, appended to `out`.
void Check(const kf::Form* form, const std::string& where, std::vector<std::string>& out,
           const std::vector<RECT>& keepClear = {}) {
    for (const kf::TextFault& f : kf::FindTextFaults(*form, keepClear)) {
        std::string line = where + ": \"" + U8(f.label->GetCaption()) + "\" at " + Rect(f.text);
        // The meaning of f.room depends on the kind: for a cut text it is the label's own box, for
        // an overlap it is the place of the other thing.
        if (f.kind == kf::TextFault::Cut) {
            line += " is cut by its box " + Rect(f.room);
        } else {
            // Only another label has a caption to quote. The cast gives null both for a null
            // pointer and for something that is no label, and such a fault is reported as touching
            // the picture.
            const auto* other = dynamic_cast<const kf::Label*>(f.other);
            line += " overlaps " + (other ? "\"" + U8(other->GetCaption()) + "\"" : std::string("the picture")) + " at " +
                    Rect(f.room);
        }
        // Faults are collected rather than failed on the spot, so one run can list those of all
        // languages and pages together.
        out.push_back(line);
    }
}

// The window as the screen shows it (it is the topmost one when this is called).
void Shot(const kf::Form* form, const std::string& name) {
    // With no artifacts folder set, the repaint and its 0.4 seconds of waiting are skipped too.
    if (TestPath("KVEX_ARTIFACTS").empty()) return;
    // The invalidated window is painted only when its messages are handled, so the loop has to run
    // between this call and the capture.
    InvalidateRect(form->Handle(), nullptr, TRUE);
    PumpUntil([] { return false; }, 0.4);
    EXPECT_FALSE(CaptureWindow(form->Handle(), "text-fit-" + name).empty()) << name;
}

// Writes just enough of an NTFS boot sector to sector `at`: jump, name, 512 bytes per sector
// (0x0200, low byte first), 8 sectors per cluster, media byte and the 55 AA end mark. Sector 2048
// lands at byte 1048576. The 64-bit cast comes before the multiplication, since a product from
// sector 8388608 on no longer fits 32 bits.
void PutNtfsBoot(const std::string& path, uint32_t at) {
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB, boot[1] = 0x52, boot[2] = 0x90;
    std::memcpy(&boot[3], "NTFS    ", 8);
    boot[11] = 0x00, boot[12] = 0x02;
    boot[13] = 8;
    boot[21] = 0xF8;
    boot[510] = 0x55, boot[511] = 0xAA;
    simtest::WriteFileBytes(path, uint64_t(at) * 512, boot);
}

// Unlike the NTFS sector, this one leaves the bytes after the name at zero, where NTFS has its
// sector and cluster sizes.
void PutExfatBoot(const std::string& path, uint32_t at) {
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB, boot[1] = 0x76, boot[2] = 0x90;
    std::memcpy(&boot[3], "EXFAT   ", 8);
    boot[510] = 0x55, boot[511] = 0xAA;
    simtest::WriteFileBytes(path, uint64_t(at) * 512, boot);
}

// The message box shown next: its faults are taken while it is open, then it is closed.
std::vector<std::string>* g_dialogFaults = nullptr;
// Serves both as the place named in the fault lines and as the end of the screenshot's file name,
// so it must be set before the timer starts.
std::string g_dialogName;
// Runs as a timer callback from the message loop that turns while the box is open. Ticks that come
// before the box is visible return and leave the timer running, so the next one tries again.
void CALLBACK CheckMessageBox(HWND, UINT, UINT_PTR id, DWORD) {
    TclMainMsgDialog* d = MainPageList ? MainPageList->MainMessageDialog : nullptr;
    if (!d || !d->GetVisible()) return;
    // The timer stops before anything else, because Shot runs the message loop and a further tick
    // would enter this function again while the box is still visible. The id comes from the
    // callback, as the system chooses it for a timer without a window.
    KillTimer(nullptr, id);
    if (g_dialogFaults) Check(d, g_dialogName, *g_dialogFaults);
    Shot(d, g_dialogName);
    // Closing comes last, since the measurement and the picture need the box open.
    d->CloseWithYes();
}

// All tests of this suite share one simulated machine and one window, built once. They depend on
// their order: the first starts without the dock and plugs it in, and the later ones wait for the
// disk-to-disk page that this brings up. Each test that changes the language sets it back to ENG.
class TextFitTest : public MainWindowSimTest {
protected:
    static void SetUpTestSuite() {
        system_ = ImagePath("fit_system.img");
        source_ = ImagePath("fit_source.img");
        target_ = ImagePath("fit_target.img");
        // One partition from sector 2048 over 63488 sectors reaches exactly the end of the 65536,
        // so this disk has no free space behind its volume.
        simtest::MakeImage(system_, 512, 65536, {{0x07, 2048, 63488}});
        PutNtfsBoot(system_, 2048);
        // Source: a large volume, a 1 MiB one (drawn at the narrowest width), another, free space.
        simtest::MakeImage(source_, 512, 131072, {{0x07, 2048, 40960}, {0x07, 43008, 2048}, {0x07, 45056, 40960}});
        // The three source volumes adjoin (2048 + 40960 = 43008, 43008 + 2048 = 45056). The only
        // free space behind them starts at sector 86016.
        for (uint32_t at : {2048u, 43008u, 45056u}) PutExfatBoot(source_, at);
        // Target: an old NTFS volume, a 9 MiB gap (a narrow free block), a second volume, free space.
        simtest::MakeImage(target_, 512, 196608, {{0x07, 2048, 61440}, {0x07, 81920, 20480}});
        // The first volume ends at sector 63488 and the second starts at 81920: 18432 sectors, or
        // 9 MiB, lie between. The second ends at 102400 of 196608, which leaves the other free
        // block. The narrow-block test counts on exactly these two.
        PutNtfsBoot(target_, 2048);
        PutNtfsBoot(target_, 81920);
        // The dock is declared with present=no, so the window starts without its two disks and the
        // no-disk page can be tested first. The source sits in bay A and the target in bay B.
        const std::string text =
            "machine windows=C:\\WINDOWS\n"
            "controller hc0 ports=4\n"
            "usb dock on=hc0:1 vendor=152D product=2352 chip=2339 manufacturer=\"KVEX Technology Inc\" "
            "product-name=\"Replikon Clone Dock\" serial=KVXFIT present=no\n"
            "disk src on=dock bay=A image=\"" + source_ + "\" vendor=WDC product=WD2500BEVT serial=WD-WXE1A80K4242 removable=no\n"
            "disk tgt on=dock bay=B image=\"" + target_ + "\" vendor=ST product=ST9320325AS serial=5VD4RT77 removable=no\n"
            "volume E on=src:1 label=\"HOLIDAY PHOTOS\" fs=exFAT free=1048576\n"
            "volume G on=tgt:1 label=OLDDATA fs=NTFS free=1048576\n"
            "volume H on=tgt:2 label=BACKUP2019 fs=NTFS free=2097152\n"
            "disk system on=sata image=\"" + system_ + "\" model=\"KVEX SSD 128\"\n"
            "volume C on=system:1 label=SYSTEM fs=NTFS free=10485760\n";
        // A machine that fails to load leaves the window unopened. The first test asserts on form_
        // before it uses it.
        if (!LoadMachine(text)) return;
        OpenMainWindow();
    }

    // The code is selected first, then applied to the existing pages. The about and setting
    // windows get their texts through calls of their own in the first test.
    static void UseLanguage(const char* code) {
        ASSERT_TRUE(LanguageList->SelectByCode(code)) << code;
        MainPageList->ApplyLanguageAll();
    }
    // The window at its smallest size.
    static void Smallest() {
        // Asks for 1 by 1 and relies on the form to hold its own minimum. The first test confirms
        // that the size came out as GetMinWidth and GetMinHeight.
        form_->SetBounds(40, 20, 1, 1);
        PumpUntil([] { return false; }, 0.3);
    }

    static std::string system_, source_, target_;
};
std::string TextFitTest::system_, TextFitTest::source_, TextFitTest::target_;

TEST_F(TextFitTest, EveryTextIsWholeAndApartInEveryLanguageAtTheSmallestWindow) {
    ASSERT_NE(form_, nullptr);
    ASSERT_TRUE(form_->Started());
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk; }, kWaitSeconds));
    l->ShowMainWindow();
    Smallest();
    ASSERT_EQ(form_->GetWidth(), form_->GetMinWidth());
    ASSERT_EQ(form_->GetHeight(), form_->GetMinHeight());
    std::vector<std::string> faults;

    // Without the dock: the no-disk page asks for it; the about and setting windows.
    for (const char* code : kLanguages) {
        UseLanguage(code);
        const std::string tag = code;
        PumpUntil([] { return false; }, 0.2);
        EXPECT_TRUE(l->PageNoDisk->ConnectLabel->GetVisible()) << code;
        EXPECT_EQ(l->PageNoDisk->ConnectLabel->GetCaption(), Text(kMsgConnectDock)) << code;
        Check(form_, tag + " no-disk page", faults);
        Shot(form_, tag + "-no-disk");

        AboutForm->ApplyAboutLanguage();
        AboutForm->Show();
        PumpUntil([] { return AboutForm->GetVisible(); }, kWaitSeconds);
        // The artwork's rectangle is passed as an area to keep clear, so a text over the drawing
        // counts as a fault although no label lies there.
        Check(AboutForm, tag + " about window", faults, {AboutForm->ArtworkRect()});
        Shot(AboutForm, tag + "-about");
        // Hidden before the next window opens, because a screenshot needs its own window on top.
        AboutForm->Hide();

        SetupForm->ApplySettingLanguage();
        SetupForm->Show();
        PumpUntil([] { return SetupForm->GetVisible(); }, kWaitSeconds);
        // (Its screenshots in every language are setting_window_win_test's.)
        Check(SetupForm, tag + " setting window", faults);
        SetupForm->Hide();
    }

    // The dock: the disk-to-disk page, the confirmation, the progress page, an end message.
    UseLanguage("ENG");
    ASSERT_TRUE(machine_->Plug("dock"));
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk && l->CurrentDock; }, kWaitSeconds));
    // The page can be current before a copy may be started, and the loop below clicks this button,
    // so its enabled state is awaited as well.
    ASSERT_TRUE(PumpUntil([&] { return l->PageDiskToDisk->StartButton->GetEnabled(); }, kWaitSeconds));
    EXPECT_FALSE(l->PageNoDisk->ConnectLabel->GetVisible());
    Smallest();
    for (const char* code : kLanguages) {
        UseLanguage(code);
        const std::string tag = code;
        PumpUntil([] { return false; }, 0.2);
        // Only the part before "%s" is compared, since the disk's serial number takes the place of
        // the rest. A text without "%s" would be compared whole, because substr accepts npos as a
        // length.
        const std::wstring serial = Text(kMsgDiskSerial);
        EXPECT_NE(WorkArea->TargetBox.Model->GetCaption().find(serial.substr(0, serial.find(L"%s"))), std::wstring::npos)
            << code << ": the model line in the language";
        Check(form_, tag + " disk-to-disk page", faults);
        Shot(form_, tag + "-disk-to-disk");

        TclLabelButton* start = l->PageDiskToDisk->StartButton;
        // Clicks the middle of the button through the window, so the confirmation opens the way it
        // does for a user.
        ClickAt(form_->Handle(), start->GetLeft() + start->GetWidth() / 2, start->GetTop() + start->GetHeight() / 2);
        if (PumpUntil([&] { return l->ConfirmDialog->GetVisible(); }, kWaitSeconds)) {
            Check(l->ConfirmDialog, tag + " confirmation", faults);
            Shot(l->ConfirmDialog, tag + "-confirmation");
            // Answering no keeps a copy from starting and leaves the disk page for the next steps.
            l->ConfirmDialog->CloseWithNo();
        } else {
            ADD_FAILURE() << code << ": no confirmation";
        }

        // The progress page is shown directly with no copy running; the values below are put in by
        // hand.
        l->PageProcess->ShowProcessPage();
        ASSERT_EQ(l->CurrentPage, l->PageProcess) << code;
        l->ProcessPanel->ShowTimes(3725, 9999);
        // 1536 << 20 bytes are 1.5 GiB and 20480 << 20 are 20 GiB, shown as "1.50G / 20.00G". The
        // cast to 64 bits is needed because the second number exceeds 32 bits.
        l->ProcessPanel->ShowReadBytes(uint64_t(1536) << 20, uint64_t(20480) << 20);
        l->ProcessPanel->ShowWriteBytes(uint64_t(1024) << 20, uint64_t(20480) << 20);
        l->ProcessPanel->SetStatusText(L"\\Users\\Public\\Pictures\\2019\\Holiday\\IMG_4711.JPG");
        PumpUntil([] { return false; }, 0.2);
        std::wstring bytes = Text(kMsgBytesPair);
        // The message must hold "%s": without it find gives npos and replace throws.
        bytes.replace(bytes.find(L"%s"), 2, L"1.50G / 20.00G");
        EXPECT_EQ(l->ProcessPanel->ReadValue->GetCaption(), bytes) << code;
        Check(form_, tag + " progress page", faults);
        Shot(form_, tag + "-progress");
        l->ChoosePage();
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk; }, kWaitSeconds)) << code;

        g_dialogFaults = &faults;
        g_dialogName = tag + "-end-message";
        // ShowWarning below does not return until the box is closed, so the timer has to be set
        // beforehand; its callback measures and closes the box.
        SetTimer(nullptr, 0, 100, CheckMessageBox);
        ShowWarning(GetMessageText(kMsgTargetIncomplete));
        // The pointer refers to a local vector and must not outlive this test.
        g_dialogFaults = nullptr;
    }
    UseLanguage("ENG");
    for (const std::string& f : faults) ADD_FAILURE() << f;
}

// The narrow blocks of the rows show what fits of their text and keep the whole text in the hint.
TEST_F(TextFitTest, NarrowBlocksShowWhatFitsAndHintTheWholeText) {
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk; }, kWaitSeconds));
    for (const char* code : kLanguages) {
        UseLanguage(code);
        const std::wstring unused = Text(kMsgUnusedSpace);
        int free = 0;
        for (clPartitionBlock* b : WorkArea->TargetBox.Row->Blocks) {
            // Used blocks are skipped; only free space carries the unused-space text compared
            // here.
            if (!b->IsFreeSpace()) continue;
            ++free;
            auto* block = static_cast<TclSubItemDrive*>(b);
            const std::wstring hint = block->Text->GetHint();
            const std::wstring shown = block->Text->GetCaption();
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            // The hint begins with the block's name and a blank line.
            EXPECT_EQ(hint.rfind(unused + L"\r\n\r\n", 0), 0u) << code << ": the hint holds the whole text";
            // Every line shown is a whole line of the text.
            size_t from = 0;
            // Walks through the caption split at "\r\n". For "A\r\nB" the first pass takes "A" and
            // moves on to index 3, the second finds no further break, takes "B" and ends.
            for (;;) {
                const size_t end = shown.find(L"\r\n", from);
                const std::wstring line = shown.substr(from, end == std::wstring::npos ? std::wstring::npos : end - from);
                // Blank lines are left out, as an empty text is found in any hint and would prove
                // nothing.
                if (!line.empty()) EXPECT_NE(hint.find(line), std::wstring::npos) << code << ": " << U8(line);
                if (!line.empty())
                    EXPECT_LE(kf::MeasureText(block->Text->GetFont(), line).cx, block->Text->GetWidth()) << code;
                if (end == std::wstring::npos) break;
                from = end + 2;
            }
            // The name is demanded only where the label is wide enough for it; a narrower block
            // may leave it out.
            if (block->Text->GetWidth() >= kf::MeasureText(block->Text->GetFont(), unused).cx)
                EXPECT_EQ(shown.rfind(unused, 0), 0u) << code << ": a wide free block names itself";
        }
        EXPECT_EQ(free, 2) << code << ": the gap and the end of the target";
        // The disk's name in the row is the table's, filled with the disk's number.
        for (clDiskBox* box : {&WorkArea->SourceBox, &WorkArea->TargetBox}) {
            const char16_t* name = FormatWithNumber(GetMessageText(kMsgDiskNumber), int(box->Row->Disk->DeviceNumber));
            ASSERT_NE(name, nullptr);
            // The 16-bit text is copied unit by unit, which fits because wchar_t is 16 bits wide
            // on Windows.
            EXPECT_EQ(box->Row->DiskNameLabel->GetCaption(), std::wstring(name, name + std::char_traits<char16_t>::length(name)))
                << code;
        }
    }
    UseLanguage("ENG");
}

// A resize carries the caption of the whole-disk check box with its box.
TEST_F(TextFitTest, WholeDiskCaptionMovesWithItsBoxOnResize) {
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk; }, kWaitSeconds));
    TclCaptionCheckBox* box = l->PageDiskToDisk->WholeDiskBox;
    ASSERT_NE(box, nullptr);
    // Grows, shrinks partly and returns to the smallest size, so an offset that adds up from one
    // resize to the next would show in the last round.
    for (int grow : {0, 137, 61, 0}) {
        form_->SetBounds(40, 20, form_->GetMinWidth() + grow, form_->GetMinHeight() + grow);
        PumpUntil([] { return false; }, 0.2);
        // The qualified calls read the box's own place and size, whatever the combined control
        // declares under the same names. The caption sits 4 below the box's top and 8 right of its
        // edge: a box at left 100 and 16 wide puts it at 124.
        EXPECT_EQ(box->Caption->GetTop(), box->kf::Image::GetTop() + 4) << grow;
        EXPECT_EQ(box->Caption->GetLeft(), box->kf::Image::GetLeft() + box->TclCheckBox::GetWidth() + 8) << grow;
        EXPECT_EQ(box->kf::Image::GetTop(), l->PageDiskToDisk->StartButton->GetTop() + 4) << grow;
    }
}

}  // namespace
