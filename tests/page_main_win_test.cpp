// The real main window over a simulated machine: the no-disk page with the system disk at start,
// then the dock's disks plugged and unplugged one by one through simulated hot-plug and real
// device-change messages, and a screenshot of the disk-to-disk page.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_main_win.h"
#include "app/page_no_disk_win.h"
#include "devices/device_map.h"
#include "devices/disk.h"
#include "devices/dock.h"
#include "sim/machine.h"
#include "tests/sim_fixture.h"
#include "tests/support/screenshot_win.h"
#include "tests/support/main_window_sim_win.h"
#include "tests/support/test_env.h"
#include "tests/support/window_input_win.h"

namespace {

void PutBoot(const std::string& image, uint32_t sector, int offset, const char* text) {
    std::vector<uint8_t> s(512, 0);
    s[0] = 0xEB;
    std::memcpy(&s[offset], text, std::strlen(text));
    s[510] = 0x55;
    s[511] = 0xAA;
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << image;
    std::fseek(f, long(sector) * 512, SEEK_SET);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// Pumps for about `seconds`.
void PumpFor(double seconds) { PumpUntil([] { return false; }, seconds); }

class MainPagesTest : public MainWindowSimTest {
protected:
    static void SetUpTestSuite() {
        system_ = ImagePath("pages_system.img");
        source_ = ImagePath("pages_source.img");
        target_ = ImagePath("pages_target.img");
        simtest::MakeImage(system_, 512, 65536, {{0x07, 2048, 63488}});
        simtest::MakeImage(source_, 512, 131072, {{0x0C, 2048, 40960}, {0x07, 43008, 65536}});
        simtest::MakeImage(target_, 512, 98304, {{0x07, 2048, 30720}});
        PutBoot(system_, 2048, 3, "NTFS    ");
        PutBoot(source_, 2048, 82, "FAT32   ");
        PutBoot(source_, 43008, 3, "NTFS    ");
        std::string text = "machine windows=C:\\WINDOWS\n"
                           "controller hc0 ports=4\n"
                           "usb dock on=hc0:2 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" "
                           "product-name=\"Replikon Clone Dock\" serial=KVX000009\n"
                           "disk source on=dock bay=A image=\"" + source_ + "\" vendor=WDC product=WD2500BEVT removable=no present=no\n"
                           "disk target on=dock bay=B image=\"" + target_ + "\" vendor=ST product=ST9320325AS removable=no present=no\n"
                           "disk system on=sata image=\"" + system_ + "\" model=\"KVEX SSD 128\"\n"
                           "volume C on=system:1 label=SYSTEM fs=NTFS free=10485760\n";
        if (LoadMachine(text)) OpenMainWindow();
    }
    clMainPageList* list() { return MainPageList; }
    clDisk* BoxDisk(clDiskBox& box) { return box.Row ? box.Row->GetItemDisk() : nullptr; }
    std::wstring Title(clDiskBox& box) { return box.Title ? box.Title->GetCaption() : L""; }

    static std::string system_, source_, target_;
};
std::string MainPagesTest::system_, MainPagesTest::source_, MainPagesTest::target_;

TEST_F(MainPagesTest, FollowsTheDockDiskByDisk) {
    ASSERT_NE(form_, nullptr);
    ASSERT_TRUE(form_->Started());
    clMainPageList* l = list();
    ASSERT_NE(l, nullptr);
    ASSERT_NE(l->DeviceMap, nullptr);
    ASSERT_NE(WorkArea, nullptr);

    // Start: the no-disk page with the system disk.
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk; }));
    ASSERT_NE(l->SystemDisk, nullptr);
    EXPECT_EQ(BoxDisk(WorkArea->SourceBox), l->SystemDisk);
    EXPECT_EQ(Title(WorkArea->SourceBox), L"PC");
    EXPECT_TRUE(WorkArea->SourceBox.Outline->GetVisible());
    EXPECT_FALSE(WorkArea->TargetBox.Outline->GetVisible());
    EXPECT_EQ(l->IconIndex(), 0);
    EXPECT_EQ(l->CurrentDock, nullptr);

    // The dock's first disk: a dock, still the no-disk page.
    int refreshes = l->DeviceMap->RefreshCount;
    ASSERT_TRUE(machine_->Plug("source"));
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentDock != nullptr; }));
    // The burst of notices is followed by one refresh about a second after the last one.
    ASSERT_TRUE(PumpUntil([&] { return l->DeviceMap->RefreshCount > refreshes; }));
    PumpFor(1.5);
    EXPECT_EQ(l->DeviceMap->RefreshCount, refreshes + 1) << "one refresh per burst of notices";
    EXPECT_EQ(l->CurrentDockDiskCount(), 1);
    EXPECT_EQ(l->CurrentPage, l->PageNoDisk);

    // The second disk: the disk-to-disk page once the bays are known.
    refreshes = l->DeviceMap->RefreshCount;
    ASSERT_TRUE(machine_->Plug("target"));
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk; }));
    ASSERT_TRUE(PumpUntil([&] { return l->DeviceMap->RefreshCount > refreshes; }));
    PumpFor(1.5);
    EXPECT_EQ(l->DeviceMap->RefreshCount, refreshes + 1);
    EXPECT_TRUE(l->CurrentDock->BaysKnown);
    EXPECT_EQ(Title(WorkArea->SourceBox), L"USB-A");
    EXPECT_EQ(Title(WorkArea->TargetBox), L"USB-B");
    EXPECT_EQ(l->IconIndex(), 1);
    clDisk* src = BoxDisk(WorkArea->SourceBox);
    clDisk* tgt = BoxDisk(WorkArea->TargetBox);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(src->QuerySectorCount(), 131072u);
    EXPECT_EQ(tgt->QuerySectorCount(), 98304u);
    // Source: FAT32, NTFS and the free rest; target: one partition and free space.
    ASSERT_EQ(WorkArea->SourceBox.Row->Blocks.size(), 3u);
    ASSERT_EQ(WorkArea->TargetBox.Row->Blocks.size(), 2u);
    EXPECT_EQ(WorkArea->SourceBox.Row->Blocks[0]->FsKind, fsFat32);
    EXPECT_TRUE(WorkArea->DiskPicture->GetVisible());
    EXPECT_FALSE(l->PageDiskToDisk->ChangeButton->GetVisible()) << "bays known: no exchange";
    // The source (64 MiB of partitions) fits on the 48 MiB target only up to its end: not here.
    EXPECT_FALSE(l->PageDiskToDisk->StartButton->GetEnabled());
    EXPECT_TRUE(l->PageDiskToDisk->StartButton->GetVisible());
    // Both rows on one scale: the larger (source) disk is wider.
    EXPECT_GT(WorkArea->SourceBox.Row->RowWidth, WorkArea->TargetBox.Row->RowWidth);

    l->ShowMainWindow();
    form_->Update();
    kf::App()->ProcessMessages();
    std::string artifacts = TestPath("KVEX_ARTIFACTS");
    if (!artifacts.empty()) EXPECT_TRUE(SaveWindowScreenshot(form_->Handle(), JoinPath(artifacts, "pages_disk_to_disk.bmp")));

    // One disk leaves: the no-disk page again.
    ASSERT_TRUE(machine_->Unplug("target"));
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk; }));
    EXPECT_EQ(l->CurrentDockDiskCount(), 1);
    EXPECT_EQ(BoxDisk(WorkArea->SourceBox), l->SystemDisk);
    EXPECT_FALSE(WorkArea->TargetBox.Outline->GetVisible());
    EXPECT_FALSE(WorkArea->DiskPicture->GetVisible());

    // The last one: the dock goes.
    ASSERT_TRUE(machine_->Unplug("source"));
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentDock == nullptr; }));
    EXPECT_EQ(l->CurrentPage, l->PageNoDisk);
}

}  // namespace
