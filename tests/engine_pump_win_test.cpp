// The engine runs inside the confirmation's click on the user-interface thread: while it lays out
// the target's table and while it waits for a mounted FAT volume to be clean, the window still
// repaints and a click on Cancel is seen and stops the clone before any partition is copied.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/confirm_dialog_win.h"
#include "app/main_page_list_win.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_no_disk_win.h"
#include "app/page_progress_win.h"
#include "app/process_panel_win.h"
#include "common/msg_text_win.h"
#include "platform/base/bytes.h"
#include "tests/devices_hw_proxy.h"
#include "tests/sim_fixture.h"
#include "tests/support/main_window_sim_win.h"
#include "tests/support/window_input_win.h"
#include "winsupport/message_numbers.h"

namespace {

constexpr uint32_t kSourceSectors = 32768;  // 16 MiB
constexpr uint32_t kTargetSectors = 49152;  // 24 MiB
constexpr uint32_t kPartStart = 2048, kPartCount = 8192;
constexpr double kWaitSeconds = 120.0;

// One partition of random bytes behind an exFAT boot sector: the sector clone copies it whole.
void MakeRandomSource(const std::string& path) {
    simtest::MakeRandomExfatDisk(path, kSourceSectors, kPartStart, kPartCount, 7);
}

// A FAT16 volume (one sector a cluster) whose boot sector says it is in use, as a mounted volume
// that the system has not yet flushed: the clone waits for it to become clean.
void MakeBusyFatSource(const std::string& path) {
    simtest::MakeImage(path, 512, kSourceSectors, {{0x06, kPartStart, kPartCount}});
    const uint32_t fatSectors = 32, rootEntries = 512;
    std::vector<uint8_t> head(size_t(1 + 2 * fatSectors) * 512, 0);
    uint8_t* b = head.data();
    b[0] = 0xEB, b[1] = 0x3C, b[2] = 0x90;
    std::memcpy(b + 3, "MSWIN4.1", 8);
    StoreLe16(b + 11, 512);
    b[13] = 1;
    StoreLe16(b + 14, 1);
    b[16] = 2;
    StoreLe16(b + 17, rootEntries);
    StoreLe16(b + 19, uint16_t(kPartCount));
    b[21] = 0xF8;
    StoreLe16(b + 22, fatSectors);
    StoreLe16(b + 24, 63);
    StoreLe16(b + 26, 255);
    StoreLe32(b + 28, kPartStart);
    b[36] = 0x80;
    b[37] = 0x01;  // in use
    b[38] = 0x29;
    StoreLe32(b + 39, 0x1234ABCD);
    std::memcpy(b + 43, "BUSY       ", 11);
    std::memcpy(b + 54, "FAT16   ", 8);
    b[510] = 0x55, b[511] = 0xAA;
    for (uint32_t copy = 0; copy < 2; ++copy) {
        uint8_t* fat = b + 512 * (1 + copy * fatSectors);
        StoreLe16(fat, 0xFFF8);
        StoreLe16(fat + 2, 0xFFFF);
    }
    simtest::WriteFileBytes(path, uint64_t(kPartStart) * 512, head);
}

// What a run saw of the window while the engine worked.
struct PumpRecord {
    bool clicked = false;  // Cancel was clicked (the click posted to the window)
    bool asked = false;    // the Cancel question showed and was answered Yes
    int partitionWritesBeforeAsked = 0;
    int waitRoundsBeforeAsked = -1;
    bool invalidated = false;
    bool repainted = false;  // the invalidated window was painted while the engine worked
    int waitRounds = 0;      // reads of the busy volume's boot sector before the question
    int allWaitRounds = 0;   // ... before and after it
    int eventsAfterClick = 0;  // writes and table calls of the engine after the click
    int eventsBeforeAsked = -1;
    std::vector<std::wstring> ends;  // the end messages
};
PumpRecord g_seen;
int g_partitionWrites = 0;

// Answers the Cancel question with Yes and closes every other message, keeping its text.
void CALLBACK AnswerDialogs(HWND, UINT, UINT_PTR, DWORD) {
    TclMainMsgDialog* dialog = MainPageList ? MainPageList->MainMessageDialog : nullptr;
    if (!dialog || !dialog->GetVisible()) return;
    const std::wstring text = dialog->MessageLabel->GetCaption();
    if (text == Text(kMsgAskCancelClone)) {
        if (g_seen.asked) return;
        g_seen.asked = true;
        g_seen.partitionWritesBeforeAsked = g_partitionWrites;
        g_seen.waitRoundsBeforeAsked = g_seen.waitRounds;
        g_seen.eventsBeforeAsked = g_seen.eventsAfterClick;
        TclLabelButton* yes = dialog->FirstButton;
        ClickAt(dialog->Handle(), yes->GetLeft() + yes->GetWidth() / 2, yes->GetTop() + yes->GetHeight() / 2);
        return;
    }
    g_seen.ends.push_back(text);
    PostMessageW(dialog->Handle(), WM_CLOSE, 0, 0);
}

// Marks the whole window for painting and posts a click on the progress page's Cancel, as a user
// would click while the engine is busy.
void InvalidateAndClickCancel() {
    clMainPageList* l = MainPageList;
    HWND form = l->Form->Handle();
    TclLabelButton* cancel = l->PageProcess->MainPanel->CancelButton;
    EXPECT_TRUE(cancel->GetVisible());
    InvalidateRect(form, nullptr, FALSE);
    g_seen.invalidated = true;
    const LPARAM at = MAKELPARAM(cancel->GetLeft() + cancel->GetWidth() / 2, cancel->GetTop() + cancel->GetHeight() / 2);
    PostMessageW(form, WM_MOUSEMOVE, 0, at);
    PostMessageW(form, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(form, WM_LBUTTONUP, 0, at);
    g_seen.clicked = true;
}

// After the click: the window has no part left to paint once the engine pumped.
void NoteRepaint() {
    if (g_seen.invalidated && !g_seen.repainted && g_seen.asked) {
        RECT r;
        g_seen.repainted = !GetUpdateRect(MainPageList->Form->Handle(), &r, FALSE);
    }
}

class EnginePumpTest : public MainWindowSimTest {
protected:
    static void SetUpTestSuite() {
        system_ = ImagePath("pump_system.img");
        simtest::MakeImage(system_, 512, 65536, {{0x07, 2048, 63488}});
        source_ = ImagePath("pump_src.img");
        target_ = ImagePath("pump_tgt.img");
        MakeRandomSource(source_);
        simtest::MakeImage(target_, 512, kTargetSectors, {});
        const std::string text =
            "machine windows=C:\\WINDOWS\n"
            "controller hc0 ports=4\n"
            "usb dock on=hc0:1 vendor=152D product=2352 chip=2339 manufacturer=\"KVEX Technology Inc\" "
            "product-name=\"Replikon Clone Dock\" serial=KVXPUMP present=no\n"
            "disk src on=dock bay=A image=\"" + source_ + "\" vendor=WDC product=SOURCE removable=no\n"
            "disk tgt on=dock bay=B image=\"" + target_ + "\" vendor=ST product=TARGET removable=no\n"
            "volume E on=src:1 label=BUSY fs=FAT16\n"
            "disk system on=sata image=\"" + system_ + "\" model=\"KVEX SSD 32\"\n"
            "volume C on=system:1 label=SYSTEM fs=NTFS free=10485760\n";
        if (!LoadMachine(text)) return;
        proxy_ = new ProxyHardware(machine_);
        OpenMainWindow(proxy_);
    }
    static void TearDownTestSuite() {
        CloseMainWindow();
        proxy_ = nullptr;
    }

    // Plugs the dock, starts the clone through Start and the confirmation's Start (the clone runs
    // inside that click) and unplugs the dock again; `hook` sees every write, table call and read
    // of the clone while the progress page shows.
    static void RunClone(const std::function<void(bool write, uint64_t offset)>& hook) {
        clMainPageList* l = MainPageList;
        ASSERT_NE(l, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
        ASSERT_TRUE(machine_->Plug("dock"));
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk && l->CurrentDock; }, kWaitSeconds));
        ASSERT_TRUE(PumpUntil([&] { return l->PageDiskToDisk->StartButton->GetEnabled(); }, kWaitSeconds));
        g_seen = PumpRecord();
        g_partitionWrites = 0;
        auto onProgress = [l] { return l->CurrentPage == AsPage(l->PageProcess); };
        proxy_->onIoControl = [hook, onProgress](hw::Handle, std::uint32_t code, const void*, std::uint32_t, void*,
                                                 std::uint32_t, std::uint32_t*, bool*) {
            if (onProgress() && code == hw::kIoctlDiskSetDriveLayout) hook(true, ~0ull);
            return false;
        };
        proxy_->afterWrite = [hook, onProgress](std::uint64_t offset, std::uint32_t, bool ok) {
            if (!ok || !onProgress()) return;
            if (offset > uint64_t(kPartStart) * 512) ++g_partitionWrites;
            hook(true, offset);
        };
        proxy_->afterRead = [hook, onProgress](std::uint64_t offset, std::uint32_t, bool) {
            if (onProgress()) hook(false, offset);
        };
        l->AskStart();
        EXPECT_TRUE(l->ConfirmDialog->GetVisible());
        UINT_PTR timer = SetTimer(nullptr, 0, 50, AnswerDialogs);
        TclLabelButton* start = l->ConfirmDialog->FirstButton;
        ClickAt(l->ConfirmDialog->Handle(), start->GetLeft() + start->GetWidth() / 2,
                start->GetTop() + start->GetHeight() / 2);
        // A message shown after the click returned is still answered.
        PumpUntil([&] { return !l->MainMessageDialog->GetVisible(); }, kWaitSeconds);
        KillTimer(nullptr, timer);
        proxy_->onIoControl = nullptr;
        proxy_->afterWrite = nullptr;
        proxy_->afterRead = nullptr;
        EXPECT_TRUE(machine_->NeverWritten("src"));
        EXPECT_TRUE(machine_->Unplug("dock"));
        EXPECT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
    }

    static ProxyHardware* proxy_;
    static std::string system_, source_, target_;
};
ProxyHardware* EnginePumpTest::proxy_ = nullptr;
std::string EnginePumpTest::system_, EnginePumpTest::source_, EnginePumpTest::target_;

// The first table call of the clone (the old table given up) starts the layout; the click comes
// then. The question is asked before the engine writes anything more, the window repaints before
// the layout is over, and no partition is copied.
TEST_F(EnginePumpTest, CancelAndRepaintDuringTheLayout) {
    ASSERT_NE(form_, nullptr);
    ASSERT_TRUE(form_->Started());
    MakeRandomSource(source_);
    simtest::MakeImage(target_, 512, kTargetSectors, {});
    RunClone([](bool write, uint64_t) {
        if (!write) return;
        if (!g_seen.clicked) {
            InvalidateAndClickCancel();
            return;
        }
        ++g_seen.eventsAfterClick;
        NoteRepaint();
    });
    EXPECT_TRUE(g_seen.clicked);
    EXPECT_TRUE(g_seen.asked) << "the Cancel question never showed";
    EXPECT_EQ(g_seen.eventsBeforeAsked, 0) << "the question came only after the layout went on";
    EXPECT_EQ(g_seen.partitionWritesBeforeAsked, 0) << "the question came only once partitions were copied";
    EXPECT_TRUE(g_seen.repainted) << "the window was not painted while the table was laid out";
    EXPECT_EQ(g_partitionWrites, 0) << "partition data was copied after Cancel";
    for (const std::wstring& end : g_seen.ends) EXPECT_NE(end, Text(kMsgCloneComplete));
    EXPECT_NE(simtest::ReadFileBytes(target_, uint64_t(kPartStart + 1) * 512, 4096),
              simtest::ReadFileBytes(source_, uint64_t(kPartStart + 1) * 512, 4096));
}

// A mounted FAT volume that stays in use: the clone rereads its boot sector every 100 ms for up to
// ten seconds. The click comes in the second round; the wait ends at the answer.
TEST_F(EnginePumpTest, CancelAndRepaintDuringTheCleanVolumeWait) {
    ASSERT_NE(form_, nullptr);
    MakeBusyFatSource(source_);
    simtest::MakeImage(target_, 512, kTargetSectors, {});
    const uint64_t bootSector = uint64_t(kPartStart) * 512;
    // Reads of the boot sector once the table is laid out are rounds of the wait.
    static bool laidOut;
    laidOut = false;
    RunClone([bootSector](bool write, uint64_t offset) {
        if (write) laidOut = true;
        if (write || !laidOut || offset != bootSector) return;
        ++g_seen.allWaitRounds;
        if (!g_seen.asked) ++g_seen.waitRounds;
        if (g_seen.waitRounds == 2 && !g_seen.clicked) InvalidateAndClickCancel();
        else if (g_seen.clicked) NoteRepaint();
    });
    EXPECT_TRUE(g_seen.clicked) << "the clone never waited for the volume";
    EXPECT_TRUE(g_seen.asked) << "the Cancel question never showed";
    EXPECT_GE(g_seen.waitRoundsBeforeAsked, 2);
    EXPECT_LT(g_seen.waitRoundsBeforeAsked, 20) << "the question came only after the wait";
    EXPECT_LT(g_seen.allWaitRounds, g_seen.waitRoundsBeforeAsked + 3) << "the wait went on after Cancel";
    EXPECT_EQ(g_seen.partitionWritesBeforeAsked, 0);
    EXPECT_TRUE(g_seen.repainted) << "the window was not painted during the wait";
    for (const std::wstring& end : g_seen.ends) EXPECT_NE(end, Text(kMsgCloneComplete));
}

}  // namespace
