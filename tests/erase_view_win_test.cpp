// Before Start the target box shows what the target disk holds now, both boxes name their disks,
// and the confirmation says that everything on the target will be erased and what it holds; the
// clone itself still copies the source's partition.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/confirm_dialog_win.h"
#include "app/main_page_list_win.h"
#include "app/disk_box_win.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_main_win.h"
#include "app/page_no_disk_win.h"
#include "app/page_progress_win.h"
#include "common/msg_text_win.h"
#include "tests/sim_fixture.h"
#include "tests/support/main_window_sim_win.h"
#include "tests/support/screenshot_win.h"
#include "tests/support/window_input_win.h"
#include "winsupport/message_numbers.h"
#include "winsupport/text.h"

namespace {

constexpr uint32_t kSourceSectors = 32768;  // 16 MiB
constexpr uint32_t kTargetSectors = 49152;  // 24 MiB
constexpr uint32_t kPartStart = 2048, kPartCount = 8192;
constexpr uint32_t kOldStart = 2048, kOldCount = 40960;  // the target's old 20 MiB volume
constexpr double kWaitSeconds = 120.0;

// One partition of random bytes behind an exFAT boot sector: the clone copies it whole.
void MakeSource(const std::string& path) {
    simtest::MakeRandomExfatDisk(path, kSourceSectors, kPartStart, kPartCount, 11);
}

// A target as a user has it: one NTFS partition with data on it.
void MakeUsedTarget(const std::string& path) {
    simtest::MakeImage(path, 512, kTargetSectors, {{0x07, kOldStart, kOldCount}});
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB, boot[1] = 0x52, boot[2] = 0x90;
    std::memcpy(&boot[3], "NTFS    ", 8);
    boot[11] = 0x00, boot[12] = 0x02;  // 512 bytes a sector
    boot[13] = 8;
    boot[21] = 0xF8;
    boot[510] = 0x55, boot[511] = 0xAA;
    simtest::WriteFileBytes(path, uint64_t(kOldStart) * 512, boot);
    simtest::WriteFileBytes(path, uint64_t(kOldStart + 100) * 512, std::vector<uint8_t>(4096, 0x5A));
}

std::wstring Caption(TclUniLabel* label) { return label ? label->GetCaption() : std::wstring(); }

bool Has(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The size as the window writes it.
std::wstring SizeOf(uint64_t bytes) {
    const std::string text = FormatSizeText(bytes);
    return std::wstring(text.begin(), text.end());
}

std::vector<std::wstring> g_ends;

// Closes every message shown after the clone, keeping its text.
void CALLBACK CloseMessages(HWND, UINT, UINT_PTR, DWORD) {
    TclMainMsgDialog* dialog = MainPageList ? MainPageList->MainMessageDialog : nullptr;
    if (!dialog || !dialog->GetVisible()) return;
    g_ends.push_back(dialog->MessageLabel->GetCaption());
    PostMessageW(dialog->Handle(), WM_CLOSE, 0, 0);
}

void ClickButton(kf::Form* form, TclLabelButton* b) {
    ClickAt(form->Handle(), b->GetLeft() + b->GetWidth() / 2, b->GetTop() + b->GetHeight() / 2);
}

class EraseViewTest : public MainWindowSimTest {
protected:
    static void SetUpTestSuite() {
        system_ = ImagePath("erase_system.img");
        simtest::MakeImage(system_, 512, 65536, {{0x07, 2048, 63488}});
        source_ = ImagePath("erase_src.img");
        target_ = ImagePath("erase_tgt.img");
        MakeSource(source_);
        MakeUsedTarget(target_);
        const std::string text =
            "machine windows=C:\\WINDOWS\n"
            "controller hc0 ports=4\n"
            "usb dock on=hc0:1 vendor=152D product=2352 chip=2339 manufacturer=\"KVEX Technology Inc\" "
            "product-name=\"Replikon Clone Dock\" serial=KVXERASE present=no\n"
            "disk src on=dock bay=A image=\"" + source_ + "\" vendor=WDC product=SOURCE serial=WD-SRC0042 removable=no\n"
            "disk tgt on=dock bay=B image=\"" + target_ + "\" vendor=ST product=TARGET serial=ZA-TGT0777 removable=no\n"
            "volume F on=tgt:1 label=OLDDATA fs=NTFS free=1048576\n"
            "disk system on=sata image=\"" + system_ + "\" model=\"KVEX SSD 32\"\n"
            "volume C on=system:1 label=SYSTEM fs=NTFS free=10485760\n";
        if (!LoadMachine(text)) return;
        OpenMainWindow();
    }

    // Plugs the dock and waits for the disk-to-disk page with Start enabled.
    static void PlugDock() {
        clMainPageList* l = MainPageList;
        ASSERT_NE(l, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
        ASSERT_TRUE(machine_->Plug("dock"));
        ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk && l->CurrentDock; }, kWaitSeconds));
        ASSERT_TRUE(PumpUntil([&] { return l->PageDiskToDisk->StartButton->GetEnabled(); }, kWaitSeconds));
    }
    static void UnplugDock() {
        clMainPageList* l = MainPageList;
        EXPECT_TRUE(machine_->Unplug("dock"));
        EXPECT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk && !l->CurrentDock; }, kWaitSeconds));
    }
    // The confirmation's text, shown through Start.
    static std::wstring AskStart() {
        clMainPageList* l = MainPageList;
        ClickButton(l->Form, l->PageDiskToDisk->StartButton);
        EXPECT_TRUE(PumpUntil([&] { return l->ConfirmDialog->GetVisible(); }, kWaitSeconds));
        return Caption(l->ConfirmDialog->MessageLabel);
    }
    static void Screenshot(HWND window, const std::string& name) {
        const std::string artifacts = TestPath("KVEX_ARTIFACTS");
        if (!artifacts.empty()) EXPECT_TRUE(SaveWindowScreenshot(window, JoinPath(artifacts, name + ".bmp"))) << name;
    }

    static std::string system_, source_, target_;
};
std::string EraseViewTest::system_, EraseViewTest::source_, EraseViewTest::target_;

TEST_F(EraseViewTest, UsedTargetShowsItsVolumesUntilStartAndTheCloneReplacesThem) {
    ASSERT_NE(form_, nullptr);
    ASSERT_TRUE(form_->Started());
    PlugDock();
    clMainPageList* l = MainPageList;
    clDiskBox& source = WorkArea->SourceBox;
    clDiskBox& target = WorkArea->TargetBox;

    // The target row: its one NTFS volume with its label and size, not the planned partition.
    std::vector<clPartitionBlock*> used;
    for (clPartitionBlock* b : target.Row->Blocks)
        if (!b->IsFreeSpace()) used.push_back(b);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0]->FsKind, fsNtfs);
    EXPECT_EQ(used[0]->SectorCount(), kOldCount);
    EXPECT_NE(used[0]->Caption.find("OLDDATA"), std::string::npos) << used[0]->Caption;
    EXPECT_NE(used[0]->Caption.find(FormatSizeText(uint64_t(kOldCount) * 512)), std::string::npos) << used[0]->Caption;

    // Both boxes name their disk: model, size and serial.
    const std::wstring sourceName = Caption(source.Model), targetName = Caption(target.Model);
    EXPECT_TRUE(Has(sourceName, L"WDC") && Has(sourceName, L"SOURCE") && Has(sourceName, SizeOf(uint64_t(kSourceSectors) * 512)) &&
                Has(sourceName, L"WD-SRC0042"))
        << sourceName;
    EXPECT_TRUE(Has(targetName, L"ST") && Has(targetName, L"TARGET") && Has(targetName, SizeOf(uint64_t(kTargetSectors) * 512)) &&
                Has(targetName, L"ZA-TGT0777"))
        << targetName;
    Screenshot(l->Form->Handle(), "erase_view_page");

    // The confirmation: the erase warning, the old volume, and the question.
    const std::wstring question = AskStart();
    EXPECT_TRUE(Has(question, Text(kMsgTargetWillBeErased))) << question;
    EXPECT_TRUE(Has(question, Text(kMsgTargetHoldsVolumes))) << question;
    EXPECT_TRUE(Has(question, L"OLDDATA, NTFS, " + SizeOf(uint64_t(kOldCount) * 512))) << question;
    EXPECT_FALSE(Has(question, Text(kMsgTargetIsEmpty))) << question;
    EXPECT_TRUE(Has(question, Text(kMsgAskStartClone))) << question;
    Screenshot(l->ConfirmDialog->Handle(), "erase_view_confirm");
    // While it asks, the row still shows the old volume.
    for (clPartitionBlock* b : target.Row->Blocks)
        if (!b->IsFreeSpace()) EXPECT_EQ(b->FsKind, fsNtfs) << "the target row changed before Start";

    // Start: the clone copies the source's partition over the old volume.
    g_ends.clear();
    UINT_PTR timer = SetTimer(nullptr, 0, 50, CloseMessages);
    ClickButton(l->ConfirmDialog, l->ConfirmDialog->FirstButton);
    PumpUntil([&] { return !g_ends.empty() && !l->MainMessageDialog->GetVisible(); }, kWaitSeconds);
    KillTimer(nullptr, timer);
    ASSERT_FALSE(g_ends.empty());
    EXPECT_EQ(g_ends.front(), Text(kMsgCloneComplete));
    EXPECT_TRUE(machine_->NeverWritten("src"));
    EXPECT_EQ(simtest::ReadFileBytes(target_, uint64_t(kPartStart) * 512, size_t(kPartCount) * 512),
              simtest::ReadFileBytes(source_, uint64_t(kPartStart) * 512, size_t(kPartCount) * 512));
    UnplugDock();
}

TEST_F(EraseViewTest, BlankTargetIsNamedEmpty) {
    ASSERT_NE(form_, nullptr);
    MakeSource(source_);
    simtest::MakeImage(target_, 512, kTargetSectors, {});
    PlugDock();
    clMainPageList* l = MainPageList;
    const std::wstring question = AskStart();
    EXPECT_TRUE(Has(question, Text(kMsgTargetWillBeErased))) << question;
    EXPECT_TRUE(Has(question, Text(kMsgTargetIsEmpty))) << question;
    EXPECT_FALSE(Has(question, Text(kMsgTargetHoldsVolumes))) << question;
    EXPECT_TRUE(Has(question, Text(kMsgAskStartClone))) << question;
    ClickButton(l->ConfirmDialog, l->ConfirmDialog->SecondButton);
    EXPECT_TRUE(PumpUntil([&] { return !l->ConfirmDialog->GetVisible(); }, kWaitSeconds));
    // No answer but No: the blank target stays blank.
    EXPECT_EQ(simtest::ReadFileBytes(target_, 0, size_t(kPartStart + kPartCount) * 512),
              std::vector<uint8_t>(size_t(kPartStart + kPartCount) * 512, 0));
    UnplugDock();
}

}  // namespace
