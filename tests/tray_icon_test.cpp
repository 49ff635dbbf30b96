// Notification-area icons: what the system is told, and click recognition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/tray.h"

namespace {

// Stands in for the system's notification area: it logs the requests in order and keeps a copy of
// the last data, so tests can check what would have been sent.
class RecordingTray : public clTraySystem {
public:
    bool Notify(int request, const TrayNotifyData& data) override {
        // Logged before the answer, so refused requests count too.
        calls.push_back(request);
        last = data;
        return accept;
    }
    int CountOf(int request) const {
        int n = 0;
        for (int r : calls) n += r == request;
        return n;
    }
    std::vector<int> calls;
    TrayNotifyData last;
    bool accept = true;
};

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override { SetTraySystem(&tray_); }
    void TearDown() override {
        // The icons go first, while the recorder is still installed, because removing them sends
        // requests to it. Then the pointer to this fixture's member is cleared before the member
        // dies.
        FreeTrayIcons();
        SetTraySystem(nullptr);
    }
    RecordingTray tray_;
};

TEST_F(TrayTest, NewIconCarriesItsMessageNumberAndOwner) {
    SetTrayWindow(0x1234);
    clTrayIcon* icon = AddTrayIcon(1025);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->NotifyData.size, 488u);
    // The number given to AddTrayIcon serves both as the icon's id and as the message it reports
    // with.
    EXPECT_EQ(icon->NotifyData.id, 1025u);
    EXPECT_EQ(icon->NotifyData.callbackMessage, 1025u);
    EXPECT_EQ(icon->NotifyData.flags, kTrayFlagMessage);
    EXPECT_EQ(icon->NotifyData.window, 0x1234u);
    SetTrayWindow(0x5678);
    // A change of window also reaches icons already in the list.
    EXPECT_EQ(icon->NotifyData.window, 0x5678u);
    // Creating an icon only prepares its data; nothing is sent until AddToTray.
    EXPECT_TRUE(tray_.calls.empty());
}

TEST_F(TrayTest, SameIconHandleTwiceTellsTheSystemOnce) {
    clTrayIcon* icon = AddTrayIcon(1025);
    ASSERT_TRUE(AddToTray(icon));
    EXPECT_TRUE(AddToTray(icon));   // already there: not added again
    EXPECT_EQ(tray_.CountOf(kTrayAdd), 1);
    SetTrayIconImage(icon, 0x77);
    // An unchanged handle is dropped without a request; only the new handle 0x78 below causes a
    // second one.
    SetTrayIconImage(icon, 0x77);
    EXPECT_EQ(tray_.CountOf(kTrayModify), 1);
    EXPECT_EQ(tray_.last.icon, 0x77u);
    EXPECT_TRUE(tray_.last.flags & kTrayFlagIcon);
    SetTrayIconImage(icon, 0x78);
    EXPECT_EQ(tray_.CountOf(kTrayModify), 2);
}

TEST_F(TrayTest, NullImageRemovesTheIcon) {
    clTrayIcon* icon = AddTrayIcon(1025);
    SetTrayIconImage(icon, 0x77);
    AddToTray(icon);
    SetTrayIconImage(icon, 0);
    EXPECT_FALSE(icon->Added);
    EXPECT_EQ(tray_.CountOf(kTrayDelete), 1);
    // All flags are cleared, including the message flag set on creation.
    EXPECT_EQ(icon->NotifyData.flags, 0u);
    EXPECT_EQ(icon->NotifyData.icon, 0u);
}

TEST_F(TrayTest, TipLengthRules) {
    clTrayIcon* icon = AddTrayIcon(1025);
    SetTrayTip(icon, "Replikon");
    EXPECT_STREQ(icon->NotifyData.tip, "Replikon");
    EXPECT_TRUE(icon->NotifyData.flags & kTrayFlagTip);
    const uint32_t flags = icon->NotifyData.flags;
    SetTrayTip(icon, "");
    // 63 characters are the most a tip may have. A text of 64 is refused whole, not cut, and an
    // empty one does not clear the tip.
    SetTrayTip(icon, std::string(64, 'x').c_str());
    EXPECT_STREQ(icon->NotifyData.tip, "Replikon");
    EXPECT_EQ(icon->NotifyData.flags, flags);
    SetTrayTip(icon, std::string(63, 'y').c_str());
    EXPECT_EQ(std::strlen(icon->NotifyData.tip), 63u);
    EXPECT_TRUE(tray_.calls.empty());   // not added: nothing told
    AddToTray(icon);
    // For an icon already in the tray, a new tip is sent at once.
    SetTrayTip(icon, "Other");
    EXPECT_EQ(tray_.CountOf(kTrayModify), 1);
}

TEST_F(TrayTest, RefusedAddLeavesTheIconOut) {
    tray_.accept = false;
    clTrayIcon* icon = AddTrayIcon(1025);
    EXPECT_FALSE(AddToTray(icon));
    EXPECT_FALSE(icon->Added);
    FreeTrayIcons();
    // The system never took the icon, so it must not be asked to delete it.
    EXPECT_EQ(tray_.CountOf(kTrayDelete), 0);
}

TEST_F(TrayTest, FreeingTheListRemovesEveryIcon) {
    AddToTray(AddTrayIcon(1025));
    AddToTray(AddTrayIcon(1026));
    AddTrayIcon(1027);   // never added
    FreeTrayIcons();
    // Three icons in the list but two requests: only those really added are deleted.
    EXPECT_EQ(tray_.CountOf(kTrayDelete), 2);
    EXPECT_EQ(TrayIconList, nullptr);
}

// Click recognition: a sequence of mouse messages and the events that fire.
struct ClickCase {
    const char* name;
    std::vector<int> bound;        // kinds with a handler
    std::vector<uint32_t> mouse;   // messages sent
    std::string fired;             // kinds fired, as digits
};

// Joins the tray fixture with the parameters, so each sequence starts with a fresh recorder and no
// icons.
class TrayClickTest : public TrayTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(TrayClickTest, Sequence) {
    const ClickCase& c = GetParam();
    clTrayIcon* icon = AddTrayIcon(1025);
    std::string fired;
    for (int kind : c.bound)
        BindTrayEvent(icon, kind, [&fired, kind, icon](clTrayIcon* sender) {
            EXPECT_EQ(sender, icon);
            fired += static_cast<char>('0' + kind);
        });
    // Every message that carries the icon's number counts as handled, even one that fires nothing.
    for (uint32_t m : c.mouse) EXPECT_TRUE(HandleTrayMessage(1025, 0, m));
    EXPECT_EQ(fired, c.fired);
}

const std::vector<int> kAll = {1, 2, 3, 4, 5, 6};
// Without a left-click handler: a single left click fires nothing with these bindings.
const std::vector<int> kMain = {kTrayRightClick, kTrayLeftDouble};

// For each button the three numbers are down, up and double-click: 513 to 515 left, 516 to 518
// right, 519 to 521 middle. A click needs an up after a down of the same button. In 513, 514, 515,
// 514 the first up is a click; the last up is swallowed if the double-click has a handler ("12")
// and otherwise counts as a second click ("11"). A mouse move, 512, between down and up does not
// break the click.
INSTANTIATE_TEST_SUITE_P(
    Clicks, TrayClickTest,
    ::testing::Values(
        ClickCase{"LeftClick", kAll, {513, 514}, "1"},
        ClickCase{"RightClick", kAll, {516, 517}, "3"},
        ClickCase{"MiddleClick", kAll, {519, 520}, "5"},
        ClickCase{"UpWithoutDownIsNoClick", kAll, {514, 517, 520}, ""},
        ClickCase{"DownOfAnotherButton", kAll, {513, 517}, ""},
        ClickCase{"HandledDoubleClickIsNotAlsoAClick", kAll, {513, 514, 515, 514}, "12"},
        ClickCase{"RightDoubleClick", kAll, {516, 517, 518, 517}, "34"},
        ClickCase{"MiddleDoubleClick", kAll, {519, 520, 521, 520}, "56"},
        ClickCase{"UnhandledDoubleClickLeavesTheClick", {kTrayLeftClick}, {513, 514, 515, 514}, "11"},
        ClickCase{"MainIconLeftClickDoesNothing", kMain, {513, 514}, ""},
        ClickCase{"MainIconDoubleClickShows", kMain, {513, 514, 515, 514}, "2"},
        ClickCase{"MainIconRightClickOpensMenu", kMain, {516, 517}, "3"},
        ClickCase{"MouseMoveIsIgnored", kAll, {513, 512, 514}, "1"}),
    [](const ::testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.name); });

TEST_F(TrayTest, OtherMessagesAndMissingListAreIgnored) {
    EXPECT_FALSE(HandleTrayMessage(1025, 0, 513));   // no list yet
    clTrayIcon* icon = AddTrayIcon(1025);
    int fired = 0;
    BindTrayEvent(icon, kTrayRightClick, [&](clTrayIcon*) { ++fired; });
    // No icon has the number 1026, so the message is reported as not handled and the existing
    // icon's click state stays as it was.
    EXPECT_FALSE(HandleTrayMessage(1026, 0, 516));
    EXPECT_FALSE(HandleTrayMessage(1026, 0, 517));
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(icon->LastMouseMessage, 0u);
}

TEST_F(TrayTest, FirstBindingOfAKindWins) {
    clTrayIcon* icon = AddTrayIcon(1025);
    std::string fired;
    // A null handler does not occupy the kind, so the next real one is bound; the one after that
    // is ignored.
    BindTrayEvent(icon, kTrayRightClick, nullptr);
    BindTrayEvent(icon, kTrayRightClick, [&](clTrayIcon*) { fired += "a"; });
    BindTrayEvent(icon, kTrayRightClick, [&](clTrayIcon*) { fired += "b"; });
    HandleTrayMessage(1025, 0, 516);
    HandleTrayMessage(1025, 0, 517);
    EXPECT_EQ(fired, "a");
}

TEST_F(TrayTest, ExitFromTheMenuHandlerRemovesTheIcon) {
    // The handler frees the icon list while HandleTrayMessage is still at work on that icon, so
    // message handling must not touch the icon once a handler has returned. The local pointer is
    // not used after that either.
    clTrayIcon* icon = CreateMainTrayIcon(1025, 0x99, 0x10, "Replikon", [](clTrayIcon*) { FreeTrayIcons(); }, nullptr);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(TrayIcon, icon);
    EXPECT_TRUE(icon->Added);
    EXPECT_EQ(tray_.last.window, 0x99u);
    EXPECT_EQ(tray_.last.icon, 0x10u);
    EXPECT_STREQ(tray_.last.tip, "Replikon");
    // One call has set window, image and tip and added the icon, so the request carries all three
    // flags.
    EXPECT_EQ(tray_.last.flags, kTrayFlagMessage | kTrayFlagIcon | kTrayFlagTip);
    HandleTrayMessage(1025, 0, 516);
    HandleTrayMessage(1025, 0, 517);
    EXPECT_EQ(TrayIconList, nullptr);
    EXPECT_EQ(TrayIcon, nullptr);
    EXPECT_EQ(tray_.CountOf(kTrayDelete), 1);
    UpdateTrayIconImage(0x11);   // no icon any more: nothing happens
    EXPECT_EQ(tray_.CountOf(kTrayModify), 0);
}

TEST_F(TrayTest, MainIconFollowsTheWindowIcon) {
    // Both handlers may be null.
    CreateMainTrayIcon(1025, 0x99, 0x10, "Replikon", nullptr, nullptr);
    // The image is the one the icon already shows, so no request is sent.
    UpdateTrayIconImage(0x10);
    EXPECT_EQ(tray_.CountOf(kTrayModify), 0);
    UpdateTrayIconImage(0x11);
    EXPECT_EQ(tray_.CountOf(kTrayModify), 1);
    EXPECT_EQ(tray_.last.icon, 0x11u);
}

}  // namespace
