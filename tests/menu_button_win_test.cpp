// The menu button of the real main window over a simulated machine: its place, bitmaps and parts;
// hidden on the no-disk page, shown disabled on the disk-to-disk page of a dock with the drive
// icons of the source and the target disk, which follow the Change button and a drive letter that
// goes and another that comes; its hint under the mouse in English and in Japanese.
//
// Wine's shell gives every drive root the same icon, so the shell's icon look-up is replaced by one
// that gives each drive letter an icon of its own colour; everything else is the program's.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "app/form_main_win.h"
#include "app/main_page_list_win.h"
#include "app/menu_button_win.h"
#include "common/msg_list.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_main_win.h"
#include "app/page_no_disk_win.h"
#include "devices/dock.h"
#include "sim/machine.h"
#include "tests/lang_shots_win.h"
#include "tests/shipped_text_win.h"
#include "tests/sim_fixture.h"
#include "tests/support/main_window_sim_win.h"
#include "tests/support/test_env.h"
#include "tests/support/window_input_win.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/system_functions_win.h"

namespace {

// ---- Drive icons by letter -------------------------------------------------------------------

kf::Color LetterColor(char letter) {
    switch (letter) {
        case 'C': return kf::Rgb(220, 200, 40);
        case 'E': return kf::Rgb(210, 40, 40);
        case 'F': return kf::Rgb(40, 190, 60);
        case 'G': return kf::Rgb(50, 70, 220);
        default: return kf::Rgb(128, 128, 128);
    }
}

// A 32 x 32 icon: a transparent 4-pixel border around a square of one colour.
HICON MakeLetterIcon(kf::Color color) {
    HDC screen = GetDC(nullptr);
    HBITMAP bits = CreateCompatibleBitmap(screen, 32, 32);
    HBITMAP mask = CreateBitmap(32, 32, 1, 1, nullptr);
    HDC dc = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(dc, bits);
    RECT all{0, 0, 32, 32}, inner{4, 4, 28, 28};
    FillRect(dc, &all, HBRUSH(GetStockObject(BLACK_BRUSH)));
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &inner, brush);
    DeleteObject(brush);
    SelectObject(dc, mask);
    FillRect(dc, &all, HBRUSH(GetStockObject(WHITE_BRUSH)));
    FillRect(dc, &inner, HBRUSH(GetStockObject(BLACK_BRUSH)));
    SelectObject(dc, old);
    DeleteDC(dc);
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmColor = bits;
    ii.hbmMask = mask;
    HICON icon = CreateIconIndirect(&ii);
    DeleteObject(bits);
    DeleteObject(mask);
    return icon;
}

DWORD_PTR(WINAPI* g_realFileInfo)(LPCSTR, DWORD, SHFILEINFOA*, UINT, UINT) = nullptr;
std::map<char, int> g_rootLookups;  // drive root icons asked for, by letter

DWORD_PTR WINAPI LetterFileInfo(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags) {
    if (path && !(flags & SHGFI_PIDL) && (flags & SHGFI_ICON) && std::strlen(path) == 3 && path[1] == ':' &&
        path[2] == '\\' && info) {
        char letter = char(std::toupper(static_cast<unsigned char>(path[0])));
        ++g_rootLookups[letter];
        std::memset(info, 0, size);
        info->hIcon = MakeLetterIcon(LetterColor(letter));
        return info->hIcon ? 1 : 0;
    }
    return g_realFileInfo ? g_realFileInfo(path, attributes, info, size, flags) : 0;
}

// Colour in the middle of a picture (the icon's square), or clNone without a picture.
kf::Color Middle(kf::Image* picture) {
    if (!picture || picture->Picture().Empty()) return kf::clNone;
    return picture->Picture().PixelAt(picture->Picture().Width() / 2, picture->Picture().Height() / 2);
}

std::string ColorName(kf::Color c) {
    for (char l : {'C', 'E', 'F', 'G'})
        if (c == LetterColor(l)) return std::string("drive ") + l;
    char text[16];
    std::snprintf(text, sizeof text, "%06X", unsigned(c));
    return text;
}

// ---- Tooltips --------------------------------------------------------------------------------

// Visible tooltip windows of this thread with their text.
std::wstring g_tipText;
BOOL CALLBACK FindTip(HWND hwnd, LPARAM found) {
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    if (_wcsicmp(cls, TOOLTIPS_CLASSW) != 0 || !IsWindowVisible(hwnd)) return TRUE;
    wchar_t text[256] = {};
    SendMessageW(hwnd, WM_GETTEXT, 256, LPARAM(text));
    g_tipText = text;
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}
bool VisibleTip() {
    bool found = false;
    g_tipText.clear();
    EnumThreadWindows(GetCurrentThreadId(), FindTip, LPARAM(&found));
    return found;
}

// The mouse moved over client point (x, y) of the form, as the system moves it.
void MoveMouse(kf::Form* form, int x, int y) {
    POINT p{x, y};
    ClientToScreen(form->Handle(), &p);
    SetCursorPos(p.x, p.y);
    SendMessageW(form->Handle(), WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
}

// ---------------------------------------------------------------------------------------------

class MenuButtonTest : public MainWindowSimTest {
protected:
    static void SetUpTestSuite() {
        system_ = ImagePath("menu_system.img");
        source_ = ImagePath("menu_source.img");
        target_ = ImagePath("menu_target.img");
        simtest::MakeImage(system_, 512, 65536, {{0x07, 2048, 63488}});
        simtest::MakeImage(source_, 512, 65536, {{0x07, 2048, 30720}});
        simtest::MakeImage(target_, 512, 98304, {{0x07, 2048, 61440}});
        // A dock whose bridge does not report its bays: slot order decides, and Change is offered.
        std::string text = "machine windows=C:\\WINDOWS\n"
                           "controller hc0 ports=4\n"
                           "usb dock on=hc0:1 vendor=152D product=2352 chip=2339 manufacturer=\"KVEX Technology Inc\" "
                           "product-name=\"Replikon Clone Dock\" serial=KVX000021 present=no\n"
                           "disk source on=dock bay=A image=\"" + source_ + "\" vendor=WDC product=SOURCE removable=no\n"
                           "disk target on=dock bay=B image=\"" + target_ + "\" vendor=ST product=TARGET removable=no\n"
                           "disk system on=sata image=\"" + system_ + "\" model=\"KVEX SSD 32\"\n"
                           "volume C on=system:1 label=SYSTEM fs=NTFS free=10485760\n"
                           "volume E on=source:1 label=PHOTOS fs=NTFS free=1048576\n"
                           "volume F on=target:1 label=BACKUP fs=NTFS free=1048576\n"
                           "volume G on=target:1 label=BACKUP fs=NTFS free=1048576 present=no\n";
        if (!LoadMachine(text)) return;
        OpenMainWindow();
        // The shell's table is filled by now; its drive icons come by letter from here on.
        g_realFileInfo = SystemFunctions().SHGetFileInfoA;
        SystemFunctions().SHGetFileInfoA = LetterFileInfo;
    }
    static void TearDownTestSuite() {
        if (g_realFileInfo) SystemFunctions().SHGetFileInfoA = g_realFileInfo;
        CloseMainWindow();
    }

    // The drive letter the source box's disk shows on its volume, from the model name in the box.
    static bool SourceIsSourceDisk() {
        return WorkArea->SourceBox.Model->GetCaption().find(L"SOURCE") != std::wstring::npos;
    }

    static std::string system_, source_, target_;
};
std::string MenuButtonTest::system_, MenuButtonTest::source_, MenuButtonTest::target_;

// Where the parts sit, which bitmaps the states take, and the z-order over the left panel.
TEST_F(MenuButtonTest, PlaceBitmapsAndParts) {
    ASSERT_NE(form_, nullptr);
    ASSERT_TRUE(form_->Started());
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    ASSERT_NE(WorkArea, nullptr);
    TclMenuButton* m = WorkArea->MenuButton;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ImageId, IDB_MENU_ARROW_DIM);
    EXPECT_EQ(m->DisabledImageId, IDB_MENU_BAND);
    EXPECT_EQ(m->HotImageId, IDB_MENU_ARROW_LIT);
    EXPECT_EQ(m->GetParent(), form_);
    EXPECT_EQ(m->GetLeft(), 0);
    EXPECT_EQ(m->GetTop(), 183);
    EXPECT_EQ(m->GetWidth(), 173);
    EXPECT_EQ(m->GetHeight(), 51);
    EXPECT_EQ(m->GetAnchors(), unsigned(kf::akLeft | kf::akTop));
    EXPECT_EQ(m->Image->GetAnchors(), unsigned(kf::akLeft | kf::akTop));
    EXPECT_TRUE(m->GetShowHint());
    EXPECT_EQ(m->GetHint(), L"Clone external disks");
    EXPECT_TRUE(m->GetOnClick() == nullptr) << "never clickable";
    for (TclImage* icon : {m->FirstDriveIcon, m->SecondDriveIcon}) {
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->GetParent(), form_);
        EXPECT_EQ(icon->GetTop(), 183 + 10);
    }
    EXPECT_EQ(m->FirstDriveIcon->GetLeft(), 24);
    EXPECT_EQ(m->SecondDriveIcon->GetLeft(), 104);

    // Back to front: the left panel, the bitmap, the two icons, the caption label.
    const std::vector<kf::Control*>& z = form_->Controls();
    auto at = [&z](kf::Control* c) {
        for (size_t i = 0; i < z.size(); ++i)
            if (z[i] == c) return int(i);
        return -1;
    };
    EXPECT_LT(at(l->LeftPanel), at(m->Image));
    EXPECT_LT(at(m->Image), at(m->FirstDriveIcon));
    EXPECT_LT(at(m->FirstDriveIcon), at(m->SecondDriveIcon));
    EXPECT_LT(at(m->SecondDriveIcon), at(m));

    // A move keeps the icons in step; so do visibility and the enabled state.
    m->SetLeft(10);
    m->SetTop(200);
    EXPECT_EQ(m->FirstDriveIcon->GetLeft(), 34);
    EXPECT_EQ(m->SecondDriveIcon->GetLeft(), 114);
    EXPECT_EQ(m->SecondDriveIcon->GetTop(), 210);
    m->SetLeft(0);
    m->SetTop(183);
    EXPECT_EQ(m->FirstDriveIcon->GetLeft(), 24);
    EXPECT_EQ(m->FirstDriveIcon->GetTop(), 193);
    const bool wasVisible = m->GetVisible();
    m->SetVisible(!wasVisible);
    for (kf::Control* c : {static_cast<kf::Control*>(m->Image), static_cast<kf::Control*>(m->FirstDriveIcon),
                           static_cast<kf::Control*>(m->SecondDriveIcon)})
        EXPECT_EQ(c->GetVisible(), !wasVisible);
    m->SetVisible(wasVisible);
    const bool wasEnabled = m->GetEnabled();
    m->SetEnabled(false);
    EXPECT_FALSE(m->FirstDriveIcon->GetEnabled());
    EXPECT_EQ(m->Image->ImageId, IDB_MENU_BAND);
    m->SetEnabled(true);
    EXPECT_TRUE(m->SecondDriveIcon->GetEnabled());
    EXPECT_EQ(m->Image->ImageId, IDB_MENU_ARROW_DIM) << "no click handler: the hot bitmap never shows";
    m->SetEnabled(wasEnabled);
}

// No dock: the no-disk page has no menu button. The dock's disks: shown, disabled (the band), with
// each disk's drive icon; the icons follow Change and drive letters.
TEST_F(MenuButtonTest, DriveIconsFollowChangeAndDriveLetters) {
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    TclMenuButton* m = WorkArea->MenuButton;
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageNoDisk; }));
    EXPECT_FALSE(m->GetVisible());
    EXPECT_FALSE(m->FirstDriveIcon->GetVisible());
    EXPECT_FALSE(l->RunIcon->GetVisible());

    ASSERT_TRUE(machine_->Plug("dock"));
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk; }));
    ASSERT_FALSE(l->CurrentDock->BaysKnown);
    EXPECT_FALSE(l->CurrentDock->PairReady);
    EXPECT_FALSE(l->RunIcon->GetVisible()) << "this dock cannot copy by itself";
    EXPECT_TRUE(m->GetVisible());
    EXPECT_TRUE(m->Image->GetVisible());
    EXPECT_TRUE(m->FirstDriveIcon->GetVisible());
    EXPECT_TRUE(m->SecondDriveIcon->GetVisible());
    EXPECT_FALSE(m->GetEnabled());
    EXPECT_EQ(m->Image->ImageId, IDB_MENU_BAND) << "the highlighted band";
    EXPECT_TRUE(m->GetOnClick() == nullptr);
    TclLabelButton* change = l->PageDiskToDisk->ChangeButton;
    ASSERT_TRUE(change->GetVisible());

    // The icons are those of the disks in the boxes: source first, target second.
    auto expectIcons = [&](char first, char second, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(ColorName(Middle(m->FirstDriveIcon)), ColorName(LetterColor(first)));
        EXPECT_EQ(ColorName(Middle(m->SecondDriveIcon)), ColorName(LetterColor(second)));
        EXPECT_EQ(Middle(m->FirstDriveIcon), Middle(WorkArea->SourceBox.Icon));
        EXPECT_EQ(Middle(m->SecondDriveIcon), Middle(WorkArea->TargetBox.Icon));
    };
    const bool straight = SourceIsSourceDisk();
    expectIcons(straight ? 'E' : 'F', straight ? 'F' : 'E', "at first");

    // Change through the window: the boxes and the icons exchange.
    ClickAt(form_->Handle(), change->GetLeft() + change->GetWidth() / 2, change->GetTop() + change->GetHeight() / 2);
    kf::App()->ProcessMessages();
    ASSERT_NE(SourceIsSourceDisk(), straight) << "Change did not exchange the disks";
    expectIcons(straight ? 'F' : 'E', straight ? 'E' : 'F', "after Change");
    ClickAt(form_->Handle(), change->GetLeft() + change->GetWidth() / 2, change->GetTop() + change->GetHeight() / 2);
    kf::App()->ProcessMessages();
    ASSERT_EQ(SourceIsSourceDisk(), straight);
    expectIcons(straight ? 'E' : 'F', straight ? 'F' : 'E', "after Change twice");

    // Make the target disk the lower box, then take its letter F away: its icon falls back to the
    // root of C:. A new letter G on the same partition: the icon of G.
    if (!straight) ClickAt(form_->Handle(), change->GetLeft() + 50, change->GetTop() + 12);
    ASSERT_TRUE(SourceIsSourceDisk());
    ASSERT_TRUE(machine_->Unplug("F"));
    EXPECT_TRUE(PumpUntil([&] { return Middle(m->SecondDriveIcon) == LetterColor('C'); }))
        << "the target's icon without a letter: " << ColorName(Middle(m->SecondDriveIcon));
    EXPECT_EQ(ColorName(Middle(m->FirstDriveIcon)), ColorName(LetterColor('E')));
    g_rootLookups.clear();
    ASSERT_TRUE(machine_->Plug("G"));
    EXPECT_TRUE(PumpUntil([&] { return Middle(m->SecondDriveIcon) == LetterColor('G'); }))
        << "the target's icon after the new letter: " << ColorName(Middle(m->SecondDriveIcon));
    EXPECT_EQ(ColorName(Middle(m->FirstDriveIcon)), ColorName(LetterColor('E')));
    EXPECT_GT(g_rootLookups['G'], 0);
    EXPECT_EQ(l->CurrentPage, l->PageDiskToDisk);
    EXPECT_TRUE(m->GetVisible());

    // And Change once more with the new letter.
    ClickAt(form_->Handle(), change->GetLeft() + 50, change->GetTop() + 12);
    expectIcons('G', 'E', "after Change with the new letter");
    ClickAt(form_->Handle(), change->GetLeft() + 50, change->GetTop() + 12);
    expectIcons('E', 'G', "back");
}

// The hint under the mouse: the tooltip of the menu button reads kMsgCloneExternal, in the current
// language.
TEST_F(MenuButtonTest, HintOnHoverInEnglishAndJapanese) {
    clMainPageList* l = MainPageList;
    ASSERT_NE(l, nullptr);
    TclMenuButton* m = WorkArea->MenuButton;
    ASSERT_TRUE(PumpUntil([&] { return l->CurrentPage == l->PageDiskToDisk; }));
    ASSERT_TRUE(m->GetVisible());
    // The first activation hides the window in the tray; then it is brought back as by Show.
    form_->Show();
    kf::App()->ProcessMessages();
    l->ShowMainWindow();
    ASSERT_TRUE(form_->GetVisible());
    form_->Update();
    PumpFor(300);

    struct Case {
        const char* code;
    };
    for (const Case& c : {Case{"ENG"}, Case{"JPN"}}) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(LanguageList->SelectByCode(c.code));
        l->ApplyLanguageAll();
        const std::wstring expected = ShippedText(c.code, kMsgCloneExternal);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(m->GetHint(), expected);

        // Away from every control first, then over the button's drive icons.
        MoveMouse(form_, 600, 100);
        PumpFor(200);
        MoveMouse(form_, m->GetLeft() + 40, m->GetTop() + 25);
        EXPECT_TRUE(form_->HoveredControl() == m) << "the caption label over the bitmap takes the mouse";
        EXPECT_TRUE(m->Hot);
        EXPECT_EQ(m->Image->ImageId, IDB_MENU_BAND) << "under the mouse the band stays";
        bool shown = PumpUntil([] { return VisibleTip(); }, 30.0);
        EXPECT_TRUE(shown) << "no tooltip over the menu button";
        EXPECT_EQ(g_tipText, expected);
        if (shown && !TestPath("KVEX_ARTIFACTS").empty())
            EXPECT_FALSE(CaptureWindow(form_->Handle(), std::string("menu_button_hint_") + c.code).empty());
        // Leaving the button takes the tip away.
        MoveMouse(form_, 600, 100);
        EXPECT_TRUE(PumpUntil([] { return !VisibleTip(); }, 30.0));
    }
    ASSERT_TRUE(LanguageList->SelectByCode("ENG"));
    l->ApplyLanguageAll();
    EXPECT_EQ(m->GetHint(), L"Clone external disks");
}

}  // namespace
