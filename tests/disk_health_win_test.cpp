// The disks' health in the real window: a source that reports pending sectors gets the warning mark
// in its box and its sentence in the confirmation; a target that reports damage gets the unfit mark
// and line; a bridge that does not pass the SMART commands on shows nothing, whatever its disks hold.
#include <gtest/gtest.h>

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "app/confirm_dialog_win.h"
#include "app/disk_box_win.h"
#include "app/main_page_list_win.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_main_win.h"
#include "app/page_no_disk_win.h"
#include "common/msg_text_win.h"
#include "tests/sim_fixture.h"
#include "tests/support/main_window_sim_win.h"
#include "tests/support/screenshot_win.h"
#include "tests/support/window_input_win.h"
#include "winsupport/message_numbers.h"

namespace {

constexpr uint32_t kSourceSectors = 32768;  // 16 MiB
constexpr uint32_t kTargetSectors = 49152;  // 24 MiB
// The source's only partition spans sectors 2048 to 10239, 4 MiB inside the 16 MiB disk.
constexpr uint32_t kPartStart = 2048, kPartCount = 8192;
// The longest any single wait may take; PumpUntil is given a condition and this limit.
constexpr double kWaitSeconds = 120.0;

// Searching for an empty string succeeds at position 0, so an empty part is refused. Otherwise a
// message with no text would count as present in the dialog.
bool Has(const std::wstring& text, const std::wstring& part) { return !part.empty() && text.find(part) != std::wstring::npos; }

// The table text with each %s replaced by the next argument.
std::wstring Filled(int number, std::initializer_list<std::wstring> args) {
    std::wstring text = Text(number);
    size_t from = 0;
    for (const std::wstring& a : args) {
        const size_t at = text.find(L"%s", from);
        // Surplus arguments are dropped, and a placeholder without an argument stays in the text.
        if (at == std::wstring::npos) break;
        text.replace(at, 2, a);
        // Continues behind the inserted text, so a %s inside an argument is not taken for the next
        // placeholder.
        from = at + a.size();
    }
    return text;
}

void ClickButton(kf::Form* form, TclLabelButton* b) {
    // Aims at the middle of the button, in the coordinates of the form that holds it.
    ClickAt(form->Handle(), b->GetLeft() + b->GetWidth() / 2, b->GetTop() + b->GetHeight() / 2);
}

// A box without a mark object counts as showing none, so this can be asked on any page.
bool MarkShown(const clDiskBox& box) { return box.HealthMark && box.HealthMark->GetVisible(); }
std::wstring MarkText(const clDiskBox& box) { return box.HealthMark ? box.HealthMark->GetCaption() : std::wstring(); }

// Three docks, plugged one at a time: one whose source reports pending sectors, one whose bridge
// does not pass ATA commands on (its disks would report everything), one whose target reports
// reallocated sectors.
class DiskHealthWindowTest : public MainWindowSimTest {
protected:
    // Runs once for the whole suite: the tests share one machine and one window. Each test
    // therefore plugs its own dock and unplugs it at the end, which brings back the no-disk page
    // that PlugDock waits for.
    static void SetUpTestSuite() {
        const std::string system = ImagePath("health_system.img");
        simtest::MakeImage(system, 512, 65536, {{0x07, 2048, 63488}});
        std::string text = "machine windows=C:\\WINDOWS\ncontroller hc0 ports=4\n";
        // The sat key applies to the whole dock, the other two strings to the disks in bay A and
        // bay B.
        struct Dock {
            const char* id;
            const char* sat;
            const char* source;
            const char* target;
        } docks[] = {
            {"pending", "", "smart=5:0,196:0,197:8,198:0", "smart=5:0,197:0"},
            {"nosat", "sat=no", "smart=5:9,197:8 smart-status=failing", "smart=5:40 smart-status=failing"},
            {"badtarget", "", "smart=5:0,197:0", "smart=5:16,196:2,197:0"},
        };
        int port = 1;
        for (const Dock& d : docks) {
            const std::string id = d.id;
            const std::string source = ImagePath("health_src_" + id + ".img"), target = ImagePath("health_tgt_" + id + ".img");
            simtest::MakeRandomExfatDisk(source, kSourceSectors, kPartStart, kPartCount, 7);
            simtest::MakeImage(target, 512, kTargetSectors, {});
            // All docks start unplugged, each on its own port and with its own serial, so a test
            // decides when its dock appears.
            text += "usb " + id + " on=hc0:" + std::to_string(port++) +
                    " vendor=152D product=2352 chip=2339 manufacturer=\"KVEX Technology Inc\" "
                    "product-name=\"Replikon Clone Dock\" serial=KVXH" + id + " present=no " + d.sat + "\n"
                    "disk src_" + id + " on=" + id + " bay=A image=\"" + source + "\" vendor=WDC product=SOURCE removable=no " +
                    d.source + "\n"
                    "disk tgt_" + id + " on=" + id + " bay=B image=\"" + target + "\" vendor=ST product=TARGET removable=no " +
                    d.target + "\n";
        }
        // The system disk reports 3 pending sectors on purpose: if the no-disk page asked it, a
        // mark would appear and the first test would notice.
        text += "disk system on=sata image=\"" + system + "\" model=\"KVEX SSD 32\" smart=5:0,197:3\n"
                "volume C on=system:1 label=SYSTEM fs=NTFS free=10485760\n";
        // Without a machine no window is opened; each test checks form_ before it goes on.
        if (!LoadMachine(text)) return;
        OpenMainWindow();
    }

    static void PlugDock(const std::string& id) {
        clMainPageList* l = MainPageList;
        ASSERT_NE(l, nullptr);
        // The previous dock must be gone from the window first, or the waits below could be met by
        // its page.
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
        ASSERT_TRUE(machine_->Plug(id));
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk && l->CurrentDock; }, kWaitSeconds));
        // The page can be current before Start is usable, and AskStartAndCancel clicks that
        // button, so the helper waits for it too.
        ASSERT_TRUE(PumpUntil([&] { return l->PageDiskToDisk->StartButton->GetEnabled(); }, kWaitSeconds));
    }
    static void UnplugDock(const std::string& id) {
        clMainPageList* l = MainPageList;
        // Uses EXPECT so that the wait still runs after a failed unplug, giving the window its
        // chance to settle before the next test.
        EXPECT_TRUE(machine_->Unplug(id));
        EXPECT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
    }
    // The confirmation's text through Start; Cancel closes it again.
    static std::wstring AskStartAndCancel(const std::string& shot) {
        clMainPageList* l = MainPageList;
        ClickButton(l->Form, l->PageDiskToDisk->StartButton);
        EXPECT_TRUE(PumpUntil([&] { return l->ConfirmDialog->GetVisible(); }, kWaitSeconds));
        // Copied while the dialog is up, since the caller compares the text after it has closed.
        const std::wstring question = l->ConfirmDialog->MessageLabel->GetCaption();
        Screenshot(l->ConfirmDialog->Handle(), shot);
        ClickButton(l->ConfirmDialog, l->ConfirmDialog->SecondButton);
        // The dialog has to be gone before the caller clicks anything on the main form.
        EXPECT_TRUE(PumpUntil([&] { return !l->ConfirmDialog->GetVisible(); }, kWaitSeconds));
        return question;
    }
    static void Screenshot(HWND window, const std::string& name) {
        // Pictures are saved only when an artifacts path is set; without one the test runs the
        // same checks.
        const std::string artifacts = TestPath("KVEX_ARTIFACTS");
        if (!artifacts.empty()) EXPECT_TRUE(SaveWindowScreenshot(window, JoinPath(artifacts, name + ".bmp"))) << name;
    }
};

TEST_F(DiskHealthWindowTest, SourceWithPendingSectorsIsMarkedAndNamedInTheConfirmation) {
    ASSERT_NE(form_, nullptr);
    ASSERT_TRUE(form_->Started());
    // The system disk on the no-disk page is not asked, whatever it would report.
    ASSERT_TRUE(PumpUntil([&] { return MainPageList->CurrentPage == MainPageList->PageNoDisk; }, kWaitSeconds));
    EXPECT_FALSE(MarkShown(WorkArea->SourceBox));
    EXPECT_FALSE(MarkShown(WorkArea->TargetBox));
    PlugDock("pending");
    clDiskBox& source = WorkArea->SourceBox;
    clDiskBox& target = WorkArea->TargetBox;
    ASSERT_TRUE(MarkShown(source));
    EXPECT_EQ(MarkText(source), Text(kMsgHealthMark));
    // The order is reallocated, events, pending, uncorrectable, then the status. The source line
    // smart=5:0,196:0,197:8,198:0 gives 0, 0, 8, 0 and a good status.
    EXPECT_EQ(source.HealthMark->GetHint(),
              Filled(kMsgHealthNumbers, {L"0", L"0", L"8", L"0", Text(kMsgHealthGood)}));
    // Inside the box, at its right, clear of the title.
    EXPECT_LE(source.HealthMark->GetLeft() + source.HealthMark->GetWidth(), source.Outline->GetLeft() + source.Outline->GetWidth());
    EXPECT_GT(source.HealthMark->GetLeft(), source.Title->GetLeft() + source.Title->GetWidth());
    EXPECT_FALSE(MarkShown(target)) << "a healthy target";
    Screenshot(MainPageList->Form->Handle(), "disk_health_pending_page");

    const std::wstring question = AskStartAndCancel("disk_health_pending_confirm");
    const std::wstring sentence = Filled(kMsgSourcePendingSectors, {L"8"});
    EXPECT_TRUE(Has(question, sentence)) << question;
    // The numbers must stand on the line directly below the sentence, which the joined search
    // string checks in one go.
    EXPECT_TRUE(Has(question, sentence + L"\r\n" + Filled(kMsgHealthNumbers, {L"0", L"0", L"8", L"0", Text(kMsgHealthGood)})))
        << question;
    EXPECT_FALSE(Has(question, Text(kMsgTargetUnfit))) << question;
    EXPECT_TRUE(Has(question, Text(kMsgTargetWillBeErased))) << question;
    // Opening and cancelling the confirmation must leave both disks unwritten.
    EXPECT_TRUE(machine_->NeverWritten("src_pending"));
    EXPECT_TRUE(machine_->NeverWritten("tgt_pending"));

    // Exchanged, the same disk is the target now and is named unfit; the healthy one has no mark.
    clDisk* damaged = source.Row->GetDisk();
    ClickButton(MainPageList->Form, MainPageList->PageDiskToDisk->ChangeButton);
    ASSERT_TRUE(PumpUntil([&] { return target.Row->GetDisk() == damaged; }, kWaitSeconds));
    EXPECT_FALSE(MarkShown(source));
    ASSERT_TRUE(MarkShown(target));
    // The same counts get a different mark by role: a warning on a source, unfit on a target.
    EXPECT_EQ(MarkText(target), Text(kMsgHealthUnfitMark));
    Screenshot(MainPageList->Form->Handle(), "disk_health_swapped_page");
    UnplugDock("pending");
    // The mark must not outlive the dock it was shown for.
    EXPECT_FALSE(MarkShown(source));
}

TEST_F(DiskHealthWindowTest, BridgeWithoutPassThroughShowsNothing) {
    ASSERT_NE(form_, nullptr);
    // Both disks of this dock have bad counts and a failing status, so any mark would have to come
    // from data the bridge did not deliver.
    PlugDock("nosat");
    EXPECT_FALSE(MarkShown(WorkArea->SourceBox));
    EXPECT_FALSE(MarkShown(WorkArea->TargetBox));
    Screenshot(MainPageList->Form->Handle(), "disk_health_nosat_page");
    const std::wstring question = AskStartAndCancel("disk_health_nosat_confirm");
    // The details begin with what the target holds, as without health answers.
    const std::wstring start = Text(kMsgAskStartClone) + L"\r\n\r\n" + Text(kMsgTargetWillBeErased);
    // Compares the beginning exactly, so a health sentence slipped in between the question and the
    // erase notice would fail even if its wording were unknown to this test.
    EXPECT_EQ(question.substr(0, start.size()), start) << question;
    for (int number : {kMsgSourceFailing, kMsgTargetUnfit})
        EXPECT_FALSE(Has(question, Text(number))) << question;
    // Filled with 8 because that is the source's pending count, the sentence that would appear if
    // the answer got through.
    EXPECT_FALSE(Has(question, Filled(kMsgSourcePendingSectors, {L"8"}))) << question;
    UnplugDock("nosat");
}

TEST_F(DiskHealthWindowTest, DamagedTargetIsMarkedUnfit) {
    ASSERT_NE(form_, nullptr);
    PlugDock("badtarget");
    clDiskBox& source = WorkArea->SourceBox;
    clDiskBox& target = WorkArea->TargetBox;
    EXPECT_FALSE(MarkShown(source)) << "a healthy source";
    ASSERT_TRUE(MarkShown(target));
    EXPECT_EQ(MarkText(target), Text(kMsgHealthUnfitMark));
    // The target line has 5:16, 196:2 and 197:0 but no 198, so the fourth place must read as not
    // reported instead of 0. The status is good: the counts alone make this disk unfit.
    const std::wstring numbers = Filled(kMsgHealthNumbers, {L"16", L"2", L"0", Text(kMsgHealthNotReported), Text(kMsgHealthGood)});
    EXPECT_EQ(target.HealthMark->GetHint(), numbers);
    Screenshot(MainPageList->Form->Handle(), "disk_health_badtarget_page");
    const std::wstring question = AskStartAndCancel("disk_health_badtarget_confirm");
    EXPECT_TRUE(Has(question, Text(kMsgTargetUnfit) + L"\r\n" + numbers)) << question;
    // The damage belongs to the target, so the sentence about a failing source must stay out.
    EXPECT_FALSE(Has(question, Text(kMsgSourceFailing))) << question;
    EXPECT_TRUE(machine_->NeverWritten("tgt_badtarget"));
    UnplugDock("badtarget");
}

}  // namespace
