// The run icon of the real main window: on the disk-to-disk page shown exactly while the dock can
// copy between its bays by itself (its bays probed and paired); during a clone started from that
// page shown while the dock copies, hidden while the computer writes and under the end message,
// with the menu button kept on the progress page; never shown for a dock whose bridge chip cannot
// copy by itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/confirm_dialog_win.h"
#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "app/menu_button_win.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_main_win.h"
#include "app/page_no_disk_win.h"
#include "app/page_progress_links_win.h"
#include "devices/disk.h"
#include "devices/dock.h"
#include "sim/machine.h"
#include "common/msg_list.h"
#include "tests/devices_hw_proxy.h"
#include "tests/shipped_text_win.h"
#include "tests/sim_fixture.h"
#include "tests/support/main_window_sim_win.h"
#include "tests/support/screenshot_win.h"
#include "tests/support/test_env.h"
#include "tests/support/window_input_win.h"
#include "winsupport/bitmap_numbers.h"

namespace {

constexpr uint32_t kSourceSectors = 32768;  // 16 MiB
constexpr uint32_t kTargetSectors = 49152;  // 24 MiB
constexpr uint32_t kPartStart = 2048, kPartCount = 8192;

// A source disk with one exFAT partition full of random bytes (the sector clone copies it whole).
void MakeSource(const std::string& path, unsigned seed) {
    std::vector<uint8_t> image(size_t(kSourceSectors) * 512, 0);
    std::mt19937 random(seed);
    for (size_t i = size_t(kPartStart) * 512; i < size_t(kPartStart + kPartCount) * 512; ++i) image[i] = uint8_t(random());
    uint8_t* mbr = image.data();
    StoreLe32(mbr + 440, 0x5EED0000 + seed);
    uint8_t* e = mbr + 446;
    e[0] = 0x80;
    e[4] = 0x07;
    StoreLe32(e + 8, kPartStart);
    StoreLe32(e + 12, kPartCount);
    mbr[510] = 0x55, mbr[511] = 0xAA;
    uint8_t* boot = &image[size_t(kPartStart) * 512];
    std::memset(boot, 0, 512);
    boot[0] = 0xEB, boot[1] = 0x76, boot[2] = 0x90;
    std::memcpy(boot + 3, "EXFAT   ", 8);
    boot[510] = 0x55, boot[511] = 0xAA;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
}

// The dock's clone runs a while: waits here are longer than the usual.
constexpr double kWaitSeconds = 120.0;

// Closes the program's message dialog whenever it shows, keeping its text (the end message).
std::vector<std::wstring> g_messages;
std::vector<bool> g_iconWithMessage;  // the run icon's state while each message showed
void CALLBACK CloseMessages(HWND, UINT, UINT_PTR, DWORD) {
    TclMainMsgDialog* dialog = MainPageList ? MainPageList->MainMessageDialog : nullptr;
    if (!dialog || !dialog->GetVisible()) return;
    g_messages.push_back(dialog->MessageLabel->GetCaption());
    g_iconWithMessage.push_back(MainPageList->RunIcon && MainPageList->RunIcon->GetVisible());
    PostMessageW(dialog->Handle(), WM_CLOSE, 0, 0);
}

// What the test saw of the run icon while the clone ran.
struct IconRecord {
    int dockCopies = 0;         // start-copy commands sent to the bridge
    int copiesWithIcon = 0;     // ... while the icon was shown
    int hostWrites = 0;         // sector writes through the computer
    int hostWritesWithIcon = 0;
    int callsWithIcon = 0;      // any disk transfer or control call while the icon was shown
    int calls = 0;              // disk transfers and control calls of the clone on the progress page
    int callsWithMenu = 0;      // ... while the menu button was shown on the progress page
};

// Hooks of a clone run: on the disk-to-disk page before Start, and at the first start-copy command
// sent to the bridge (the dock copies, the progress page is up).
std::function<void()> g_onDiskToDiskPage;
std::function<void()> g_atFirstDockCopy;

// What the main window paints, read back pixel by pixel.
class PaintedWindow {
public:
    explicit PaintedWindow(kf::Form* form) {
        HDC screen = GetDC(nullptr);
        dc_ = CreateCompatibleDC(screen);
        bmp_ = CreateCompatibleBitmap(screen, form->GetClientWidth(), form->GetClientHeight());
        ReleaseDC(nullptr, screen);
        old_ = SelectObject(dc_, bmp_);
        form->PaintTo(dc_);
    }
    ~PaintedWindow() {
        SelectObject(dc_, old_);
        DeleteObject(bmp_);
        DeleteDC(dc_);
    }
    // Share of the region's pixels equal to those of bitmap resource `id` from (bx, by).
    double Shows(int x, int y, int w, int h, int id, int bx, int by) const {
        kf::Bitmap b;
        if (!b.LoadFromResource(id)) return 0;
        int same = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) same += GetPixel(dc_, x + i, y + j) == b.PixelAt(bx + i, by + j);
        return double(same) / (w * h);
    }
    // Share of the region's pixels of colour `c`.
    double Filled(int x, int y, int w, int h, kf::Color c) const {
        int same = 0;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) same += GetPixel(dc_, x + i, y + j) == c;
        return double(same) / (w * h);
    }

private:
    HDC dc_;
    HBITMAP bmp_;
    HGDIOBJ old_;
};

// The menu button at (0, 183) shows its band (IDB_MENU_BAND) around two drive icons drawn over it.
void ExpectMenuBand(const PaintedWindow& p, const char* where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(p.Shows(0, 183, 24, 51, IDB_MENU_BAND, 0, 0), 1.0);
    EXPECT_EQ(p.Shows(60, 183, 40, 51, IDB_MENU_BAND, 60, 0), 1.0);
    EXPECT_EQ(p.Shows(140, 183, 33, 51, IDB_MENU_BAND, 140, 0), 1.0);
    EXPECT_LT(p.Shows(24, 193, 32, 32, IDB_MENU_BAND, 24, 10), 0.8) << "no source drive icon";
    EXPECT_LT(p.Shows(104, 193, 32, 32, IDB_MENU_BAND, 104, 10), 0.8) << "no target drive icon";
}

// The run icon (IDB_RUN_ICON) at top 299, right-aligned to the separator line.
double RunIconShown(const PaintedWindow& p, clMainPageList* l) {
    int left = l->Separator->GetLeft() + l->Separator->GetWidth() - 44;
    return p.Shows(left, 299, 44, 29, IDB_RUN_ICON, 0, 0);
}

void Shot(const std::string& name) {
    std::string folder = TestPath("KVEX_ARTIFACTS");
    if (folder.empty() || !MainPageList) return;
    EXPECT_TRUE(SaveWindowScreenshot(MainPageList->Form->Handle(), JoinPath(folder, name + ".bmp"))) << name;
}

// The bridge's start-copy command (FF 04 62) in a SCSI pass-through request, either layout.
bool IsStartCopy(std::uint32_t code, const void* in, std::uint32_t inSize) {
    if (code != hw::kIoctlScsiPassThrough || !in || inSize < 48) return false;
    const uint8_t* b = static_cast<const uint8_t*>(in);
    const size_t cdb = b[0] == 56 ? 36 : 28;
    if (inSize < cdb + 3) return false;
    return b[cdb] == 0xFF && b[cdb + 1] == 0x04 && b[cdb + 2] == 0x62;
}

class RunIconTest : public MainWindowSimTest {
protected:
    static void SetUpTestSuite() {
        system_ = ImagePath("runicon_system.img");
        simtest::MakeImage(system_, 512, 65536, {{0x07, 2048, 63488}});
        std::string text = "machine windows=C:\\WINDOWS\n"
                           "controller hc0 ports=4\n";
        // Two docks, plugged one at a time: the chip that copies in the dock, and one that cannot.
        for (const char* chip : {"2352", "2339"}) {
            const std::string c = chip;
            const std::string source = ImagePath("runicon_src" + c + ".img"), target = ImagePath("runicon_tgt" + c + ".img");
            MakeSource(source, unsigned(std::stoul(c)));
            simtest::MakeImage(target, 512, kTargetSectors, {});
            text += "usb dock" + c + " on=hc0:" + (c == "2352" ? "1" : "2") +
                    " vendor=152D product=2352 chip=" + c +
                    " manufacturer=\"KVEX Technology Inc\" product-name=\"Replikon Clone Dock\" serial=KVX" + c +
                    " present=no\n"
                    "disk src" + c + " on=dock" + c + " bay=A image=\"" + source +
                    "\" vendor=WDC product=SOURCE removable=no\n"
                    "disk tgt" + c + " on=dock" + c + " bay=B image=\"" + target +
                    "\" vendor=ST product=TARGET removable=no\n";
        }
        text += "disk system on=sata image=\"" + system_ + "\" model=\"KVEX SSD 32\"\n"
                "volume C on=system:1 label=SYSTEM fs=NTFS free=10485760\n";
        if (!LoadMachine(text)) return;
        proxy_ = new ProxyHardware(machine_);
        OpenMainWindow(proxy_);
    }
    static void TearDownTestSuite() {
        CloseMainWindow();
        proxy_ = nullptr;
    }
    // Plugs the dock of `chip`, clones through Start and the confirmation's Start while watching
    // the run icon, checks the clone's bytes and audit, and unplugs the dock again.
    static void CloneOnDock(const std::string& chip, bool inDock, IconRecord& seen);

    static std::string SourcePath(const std::string& chip) { return JoinPath(WorkFolder(), "runicon_src" + chip + ".img"); }
    static std::string TargetPath(const std::string& chip) { return JoinPath(WorkFolder(), "runicon_tgt" + chip + ".img"); }

    static ProxyHardware* proxy_;  // the suite's hardware, in front of the machine
    static std::string system_;
};
ProxyHardware* RunIconTest::proxy_ = nullptr;
std::string RunIconTest::system_;

void RunIconTest::CloneOnDock(const std::string& chip, bool inDock, IconRecord& seen) {
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
    MakeSource(SourcePath(chip), unsigned(std::stoul(chip)));
    simtest::MakeImage(TargetPath(chip), 512, kTargetSectors, {});
    ASSERT_TRUE(machine_->Plug("dock" + chip));
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk && l->CurrentDock; }, kWaitSeconds));
    ASSERT_TRUE(PumpUntil([&] { return l->PageDiskToDisk->StartButton->GetEnabled(); }, kWaitSeconds))
        << "Start stays disabled for a larger empty target";
    // The page shows the run icon exactly while the dock has paired its bays.
    EXPECT_EQ(l->CurrentDock->PairReady, inDock);
    EXPECT_EQ(l->RunIcon->GetVisible(), inDock) << "run icon on the disk-to-disk page";
    TclMenuButton* menu = WorkArea->MenuButton;
    EXPECT_TRUE(menu->GetVisible());

    TclResImage* icon = l->RunIcon;
    // Until the end message: afterwards the page rule runs, which hides the button first.
    auto onProgressPage = [l, menu, &seen] {
        if (l->CurrentPage != AsPage(l->PageProcess) || !g_messages.empty()) return;
        ++seen.calls;
        if (menu->GetVisible() && menu->Image->GetVisible() && menu->FirstDriveIcon->GetVisible()) ++seen.callsWithMenu;

    };
    proxy_->onIoControl = [&seen, icon, onProgressPage](hw::Handle, std::uint32_t code, const void* in,
                                                        std::uint32_t inSize, void*, std::uint32_t, std::uint32_t*,
                                                        bool*) {
        onProgressPage();
        if (icon->GetVisible()) ++seen.callsWithIcon;
        if (IsStartCopy(code, in, inSize)) {
            ++seen.dockCopies;
            if (icon->GetVisible()) ++seen.copiesWithIcon;
            if (seen.dockCopies == 1 && g_atFirstDockCopy) g_atFirstDockCopy();
        }
        return false;
    };
    proxy_->afterRead = [&seen, icon, onProgressPage](std::uint64_t, std::uint32_t, bool) {
        onProgressPage();
        if (icon->GetVisible()) ++seen.callsWithIcon;
    };
    proxy_->afterWrite = [&seen, icon, onProgressPage](std::uint64_t, std::uint32_t, bool ok) {
        onProgressPage();
        if (!ok) return;
        ++seen.hostWrites;
        if (icon->GetVisible()) {
            ++seen.hostWritesWithIcon;
            ++seen.callsWithIcon;
        }
    };
    machine_->ClearAudit();
    g_messages.clear();
    g_iconWithMessage.clear();
    if (g_onDiskToDiskPage) g_onDiskToDiskPage();

    // Start, then the confirmation's Start: the clone runs inside the click.
    l->AskStart();
    EXPECT_TRUE(l->ConfirmDialog->GetVisible());
    UINT_PTR timer = SetTimer(nullptr, 0, 100, CloseMessages);
    TclLabelButton* start = l->ConfirmDialog->FirstButton;
    ClickAt(l->ConfirmDialog->Handle(), start->GetLeft() + start->GetWidth() / 2,
            start->GetTop() + start->GetHeight() / 2);
    KillTimer(nullptr, timer);
    proxy_->onIoControl = nullptr;
    proxy_->afterRead = nullptr;
    proxy_->afterWrite = nullptr;

    ASSERT_EQ(g_messages.size(), 1u);
    if (std::string(GetLanguageCode()) == "ENG")
        EXPECT_EQ(g_messages[0], L"Clone complete !");
    else
        EXPECT_EQ(g_messages[0], ShippedText(GetLanguageCode(), kMsgCloneComplete));
    EXPECT_EQ(l->CurrentPage, l->PageDiskToDisk);
    // Back on the disk-to-disk page the rule holds again: the dock is still paired.
    EXPECT_EQ(l->RunIcon->GetVisible(), inDock) << "run icon on the disk-to-disk page after the clone";
    EXPECT_TRUE(menu->GetVisible());
    // The progress page keeps the menu button shown all through the clone.
    EXPECT_GT(seen.calls, 0);
    EXPECT_EQ(seen.callsWithMenu, seen.calls) << "menu button hidden on the progress page";

    // The clone itself: the partition byte for byte, the source only read, bridge writes only on
    // the dock that copies.
    EXPECT_EQ(simtest::ReadFileBytes(TargetPath(chip), uint64_t(kPartStart) * 512, kPartCount * 512),
              simtest::ReadFileBytes(SourcePath(chip), uint64_t(kPartStart) * 512, kPartCount * 512));
    EXPECT_TRUE(machine_->NeverWritten("src" + chip));
    int bridgeWrites = 0;
    for (const sim::SimWrite& w : machine_->WritesTo("tgt" + chip))
        if (w.source == sim::SimWrite::Bridge) ++bridgeWrites;
    EXPECT_EQ(bridgeWrites > 0, inDock);
    EXPECT_EQ(seen.dockCopies > 0, inDock);
    EXPECT_GT(seen.hostWrites, 0) << "table and boot sector go through the computer";

    EXPECT_TRUE(machine_->Unplug("dock" + chip));
    EXPECT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
    EXPECT_FALSE(l->RunIcon->GetVisible());
    EXPECT_FALSE(menu->GetVisible()) << "no menu button on the no-disk page";
}

TEST_F(RunIconTest, ShownWhileTheDockCopiesAndNeverForAHostCopy) {
    ASSERT_NE(form_, nullptr);
    ASSERT_TRUE(form_->Started());
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->RunIcon, nullptr);
    ASSERT_NE(l->ConfirmDialog, nullptr);
    ASSERT_NE(l->MainMessageDialog, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk; }, kWaitSeconds));
    EXPECT_FALSE(l->RunIcon->GetVisible());

    struct Case {
        const char* chip;
        bool inDock;  // the bridge copies between the bays
    };
    for (const Case& c : {Case{"2352", true}, Case{"2339", false}}) {
        SCOPED_TRACE(std::string("chip ") + c.chip);
        IconRecord seen;
        CloneOnDock(c.chip, c.inDock, seen);
        if (c.inDock) {
            EXPECT_GT(seen.copiesWithIcon, 0);
            EXPECT_EQ(seen.copiesWithIcon, seen.dockCopies) << "every dock copy runs with the icon shown";
        } else {
            EXPECT_EQ(seen.callsWithIcon, 0) << "icon shown during a host-copy clone";
            EXPECT_EQ(g_iconWithMessage, std::vector<bool>{false});
        }
    }
}

// The computer's own writes after the dock copy (the partition's boot sector, the boot track, the
// saved record and sector 0) and the end message come with the icon hidden.
TEST_F(RunIconTest, HiddenWhileTheComputerWritesAndAtTheEndMessage) {
    ASSERT_NE(form_, nullptr);
    IconRecord seen;
    CloneOnDock("2352", true, seen);
    EXPECT_GT(seen.dockCopies, 0);
    EXPECT_EQ(seen.hostWritesWithIcon, 0) << "icon left shown while the computer writes";
    EXPECT_EQ(g_iconWithMessage, std::vector<bool>{false}) << "icon shown under the end message";
}

}  // namespace

namespace {

// The no-disk, disk-to-disk and progress pages in English and in Japanese as the window paints them:
// no menu button and no run icon without a dock; the menu button's band with both drive icons and
// the run icon of the paired dock on the disk-to-disk page, and both again on the progress page
// while the dock copies. Screenshots of each go to the artifacts.
TEST_F(RunIconTest, PagesInEnglishAndJapaneseWithTheMenuButtonAndTheRunIcon) {
    ASSERT_NE(form_, nullptr);
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    for (const char* code : {"ENG", "JPN"}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(LanguageList->SelectByCode(code));
        l->ApplyLanguageAll();
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
        {
            PaintedWindow p(form_);
            EXPECT_EQ(p.Filled(0, 183, 173, 51, main_window::kLeftPanel), 1.0) << "a menu button without a dock";
            int left = l->Separator->GetLeft() + l->Separator->GetWidth() - 44;
            EXPECT_EQ(p.Filled(left, 299, 44, 29, main_window::kBackground), 1.0) << "a run icon without a dock";
            Shot(std::string("pages_") + code + "_no_disk");
        }
        bool pageSeen = false, copySeen = false;
        g_onDiskToDiskPage = [&] {
            pageSeen = true;
            PaintedWindow p(form_);
            ExpectMenuBand(p, "disk-to-disk page");
            EXPECT_EQ(RunIconShown(p, l), 1.0) << "run icon on the disk-to-disk page";
            Shot(std::string("pages_") + code + "_disk_to_disk");
        };
        g_atFirstDockCopy = [&] {
            copySeen = true;
            EXPECT_EQ(l->CurrentPage, AsPage(l->PageProcess));
            PaintedWindow p(form_);
            ExpectMenuBand(p, "progress page");
            EXPECT_EQ(RunIconShown(p, l), 1.0) << "run icon while the dock copies";
            Shot(std::string("pages_") + code + "_progress");
        };
        IconRecord seen;
        CloneOnDock("2352", true, seen);
        g_onDiskToDiskPage = nullptr;
        g_atFirstDockCopy = nullptr;
        EXPECT_TRUE(pageSeen);
        EXPECT_TRUE(copySeen);
    }
    ASSERT_TRUE(LanguageList->SelectByCode("ENG"));
    l->ApplyLanguageAll();
}

}  // namespace
