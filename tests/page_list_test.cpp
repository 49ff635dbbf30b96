// The page framework (switching, messages) and the main page list's page rule over a simulated
// clone dock: disks arriving and leaving, suspend, and what a running clone holds back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/page.h"
#include "devices/disk.h"
#include "devices/dock.h"
#include "devices/dock_list.h"
#include "tests/dock_fixture.h"

namespace {

// A page that records its calls.
class RecordingPage : public clCustomPage {
public:
    // The log is borrowed, not owned, and several pages can write into the same one, so a test
    // sees the order of calls across pages. It must outlive every page that points to it.
    RecordingPage(std::vector<std::string>* log, const char* name, bool initOk = true)
        : log_(log), name_(name), initOk_(initOk) {}
    // The comma operator notes the call before the answer is given, so an Init that fails still
    // leaves its entry in the log.
    bool Init() override { return Note("Init"), initOk_; }
    void ApplyLanguage() override { Note("ApplyLanguage"); }
    void Show() override { Note("Show"); }
    void Hide() override { Note("Hide"); }
    void Refresh() override { Note("Refresh"); }
    void Relayout() override { Note("Relayout"); }

    clCustomPageList* ListToSwitch = nullptr;  // Show asks for another switch from inside
    clCustomPage* SwitchTarget = nullptr;
    // Starts as true so that a test expecting false also proves that the nested switch was really
    // attempted.
    bool NestedAnswer = true;

private:
    // Entries read like "a.Show". The entry is pushed before the nested switch is tried, so
    // anything that switch might log comes after the Show that caused it.
    void Note(const char* what) {
        log_->push_back(name_ + "." + what);
        if (std::string(what) == "Show" && ListToSwitch) NestedAnswer = ListToSwitch->SetCurrentPage(SwitchTarget);
    }
    std::vector<std::string>* log_;
    std::string name_;
    bool initOk_;
};

class PageListTest : public ::testing::Test {
protected:
    // Declared before the list because members are destroyed in reverse order: the list and its
    // pages go first, while the log they point to still exists.
    std::vector<std::string> log;
    clCustomPageList list;
};

TEST_F(PageListTest, AddPageInitsAndHidesAndRefusesFailures) {
    EXPECT_FALSE(list.AddPage(nullptr));
    auto* a = new RecordingPage(&log, "a");
    EXPECT_TRUE(list.AddPage(a));
    EXPECT_EQ(a->Owner, &list);
    auto* bad = new RecordingPage(&log, "bad", false);
    EXPECT_FALSE(list.AddPage(bad));  // still owned by the list, never hidden or shown
    EXPECT_EQ(log, (std::vector<std::string>{"a.Init", "a.Hide", "bad.Init"}));
    // The two are a and bad; the null page added nothing, while the page whose Init failed still
    // counts.
    EXPECT_EQ(Count(&list), 2);
    EXPECT_EQ(list.CurrentPage, nullptr);
}

// The log is cleared after the pages are added, so only switching shows. Four calls give six
// entries: the repeated switch to a adds none, a is hidden before b is prepared, the language is
// applied before each Show, and null only hides b.
TEST_F(PageListTest, SwitchingHidesTheOldAndShowsTheNewInOrder) {
    auto* a = new RecordingPage(&log, "a");
    auto* b = new RecordingPage(&log, "b");
    list.AddPage(a);
    list.AddPage(b);
    log.clear();
    EXPECT_TRUE(list.SetCurrentPage(a));
    EXPECT_TRUE(list.SetCurrentPage(a));  // already current: nothing happens
    EXPECT_TRUE(list.SetCurrentPage(b));
    EXPECT_TRUE(list.SetCurrentPage(nullptr));
    EXPECT_EQ(log, (std::vector<std::string>{"a.ApplyLanguage", "a.Show", "a.Hide", "b.ApplyLanguage", "b.Show", "b.Hide"}));
    EXPECT_EQ(list.CurrentPage, nullptr);
}

// The Show of a asks for b while the outer switch to a is still running. The inner call must
// answer false, a must stay current, and Switching must be down again once the outer call has
// returned.
TEST_F(PageListTest, NestedSwitchIsRefused) {
    auto* a = new RecordingPage(&log, "a");
    auto* b = new RecordingPage(&log, "b");
    list.AddPage(a);
    list.AddPage(b);
    a->ListToSwitch = &list;
    a->SwitchTarget = b;
    EXPECT_TRUE(list.SetCurrentPage(a));
    EXPECT_FALSE(a->NestedAnswer);
    EXPECT_EQ(list.CurrentPage, a);
    EXPECT_FALSE(list.Switching);
}

TEST_F(PageListTest, ApplyLanguageAllReachesTheCurrentPage) {
    auto* a = new RecordingPage(&log, "a");
    list.AddPage(a);
    // Called here with no current page, where it only has to return; its log is thrown away. The
    // second clear below drops the ApplyLanguage that the switch itself causes, so the single
    // entry left comes from ApplyLanguageAll.
    list.ApplyLanguageAll();
    log.clear();
    list.SetCurrentPage(a);
    log.clear();
    list.ApplyLanguageAll();
    EXPECT_EQ(log, (std::vector<std::string>{"a.ApplyLanguage"}));
}

class MessageList : public clCustomWinPageList {
public:
    void OnSuspend() override { calls.push_back("suspend"); }
    void OnResume() override { calls.push_back("resume"); }
    std::vector<std::string> calls;
};

TEST(WinPageList, MessagesReachTheirHandlers) {
    std::vector<std::string> log;
    MessageList list;
    auto* a = new RecordingPage(&log, "a");
    list.AddPage(a);
    list.SetCurrentPage(a);
    log.clear();
    struct Case {
        uint32_t message;
        uintptr_t wParam;
        bool handled;
        const char* call;
    };
    // Both activation values refresh the current page. Power event 10 and message 0x219 must be
    // reported as not handled and reach neither the list's handlers nor the page.
    const Case cases[] = {
        {kMsgPowerBroadcast, kPowerSuspend, true, "suspend"},
        {kMsgPowerBroadcast, kPowerResumeSuspend, true, "resume"},
        {kMsgPowerBroadcast, 10, false, ""},
        {kMsgActivateApp, 0, true, "a.Refresh"},
        {kMsgActivateApp, 1, true, "a.Refresh"},
        {0x219, 7, false, ""},
    };
    for (const Case& c : cases) {
        list.calls.clear();
        log.clear();
        // 55 is a marker: none of the messages in the table may write a result, handled or not.
        intptr_t result = 55;
        EXPECT_EQ(list.HandleMessage(c.message, c.wParam, 0, &result), c.handled) << c.message;
        // Suspend and resume are recorded by the list, Refresh by the page, so the first entry of
        // whichever log was filled is compared with the one expected string.
        std::string seen = !list.calls.empty() ? list.calls[0] : (!log.empty() ? log[0] : "");
        EXPECT_EQ(seen, c.call) << c.message << "/" << c.wParam;
        EXPECT_EQ(result, 55);
    }
    // The end-session query is the message that does write an answer: 0 has to become 1. It must
    // also count as handled when the caller passes no place for the result.
    intptr_t result = 0;
    EXPECT_TRUE(list.HandleMessage(kMsgQueryEndSession, 0, 0, &result));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(list.HandleMessage(kMsgQueryEndSession, 0, 0, nullptr));
}

// ---------------------------------------------------------------------------------------------
// The main page list over a simulated dock.

class TestMainList : public clCustomMainPageList {
public:
    void ShowNoDiskPage() override { Shown("no-disk"); }
    void ShowDiskToDiskPage() override { Shown("disk-to-disk"); }
    // The base version runs first because it does the real reset, which the suspend test checks
    // through CurrentPage; "none" is then recorded like a page name, so Last() shows that the
    // reset was the latest page change.
    void ResetPages() override {
        clCustomMainPageList::ResetPages();
        pages.push_back("none");
    }
    void RefreshDiskBoxes() override { ++refreshes; }
    void CancelConfirmIfShown(clDisk* disk) override { cancelled.push_back(disk); }
    void BindPollTick(bool bound) override { tickBound = bound; }
    void RemoveAllDevices() override { ++removeAll; }
    void HoldDeviceRemovals(bool hold) override { removalsHeld = hold; }
    clDisk* FindSystemDisk() override { return system; }
    void ShowProbeRestoreFault(clDisk* disk) override { restoreFaults.push_back(disk); }

    std::string Last() const { return pages.empty() ? "" : pages.back(); }
    void Shown(const char* page) {
        pages.push_back(page);
        SetCurrentPage(&fake);  // any page: the list is no longer idle
    }

    // One page stands in for all of them, so the pages vector, not CurrentPage, tells which page
    // was asked for. It is a plain member and must not be passed to AddPage, whose pages the list
    // owns.
    clCustomPage fake;
    clDisk* system = nullptr;
    std::vector<std::string> pages;
    std::vector<clDisk*> cancelled;
    std::vector<clDisk*> restoreFaults;
    int refreshes = 0;
    int removeAll = 0;
    // Starts as bound, so a false value after a suspend can only come from a BindPollTick call.
    bool tickBound = true;
    bool removalsHeld = false;
};

class MainPageListTest : public docktest::DockMachine {
protected:
    // Loads a dock with disks a and b in bays A and B, a third disk c with no bay name at lun 2,
    // and a system disk on SATA. The disks can be looked up only after Load, so the system pointer
    // is filled in afterwards.
    void SetUp() override {
        Load(Header() + DockLine("dock", "hc0:1") + DiskLine("a", "dock", "A", 0x11) + DiskLine("b", "dock", "B", 0x22) +
             DiskLine("c", "dock", "", 0x44, "lun=2") + "disk sys on=sata image=\"" + Image("sys", 2048, 0x33) + "\"\n");
        list.system = FirstNonUsbDisk();
        ASSERT_NE(list.system, nullptr);
        ASSERT_NE(Disk("a"), nullptr);
        ASSERT_NE(Disk("b"), nullptr);
    }
    // The list is a member and outlives this method, so its docks must let go of the machine's
    // disks before the base class takes the machine down. CurrentDock is cleared too, as it would
    // still point to a forgotten dock.
    void TearDown() override {
        list.DockList->ForgetAll();
        list.CurrentDock = nullptr;
        DockMachine::TearDown();
    }
    TestMainList list;
};

TEST_F(MainPageListTest, FirstDiskKeepsTheNoDiskPageSecondShowsBothThenBackOnRemoval) {
    list.OnDeviceArrived(list.system);
    EXPECT_EQ(list.SystemDisk, list.system);
    EXPECT_EQ(list.Last(), "no-disk");
    EXPECT_EQ(Count(list.DockList), 0) << "the system disk is never offered to a dock";

    list.OnDeviceArrived(Disk("a"));
    ASSERT_NE(list.CurrentDock, nullptr);
    EXPECT_EQ(list.CurrentDockDiskCount(), 1);
    EXPECT_EQ(list.Last(), "no-disk");

    list.OnDeviceArrived(Disk("b"));
    EXPECT_EQ(list.CurrentDockDiskCount(), 2);
    EXPECT_EQ(list.Last(), "disk-to-disk");
    EXPECT_TRUE(list.CurrentDock->BaysKnown);

    // A third disk of the same USB device takes slot 2.
    list.OnDeviceArrived(Disk("c"));
    EXPECT_EQ(list.CurrentDock->FindSlot(Disk("c")), 2);

    // The page follows the number of disks left: removing a leaves two and the page stays,
    // removing c leaves one and brings back the no-disk page, and removing b leaves none, so the
    // dock itself goes and CurrentDock must become null.
    list.OnDeviceRemoved(Disk("a"));
    EXPECT_EQ(list.cancelled.back(), Disk("a"));
    EXPECT_EQ(list.Last(), "disk-to-disk");  // b and c are left
    list.OnDeviceRemoved(Disk("c"));
    EXPECT_EQ(list.Last(), "no-disk");
    list.OnDeviceRemoved(Disk("b"));
    EXPECT_EQ(list.CurrentDock, nullptr);
    EXPECT_EQ(Count(list.DockList), 0);
    EXPECT_EQ(list.Last(), "no-disk");
}

TEST_F(MainPageListTest, DiskOfZeroSectorsIsNeverOffered) {
    // Set up as a present USB disk, so that its size of zero is what keeps it out of the docks.
    struct EmptyReader : clDisk {
        EmptyReader() { Removed = false; BusType = kBusUsb; }
        uint64_t QuerySectorCount() override { return 0; }
    } reader;
    list.OnDeviceArrived(&reader);
    EXPECT_EQ(Count(list.DockList), 0);
    EXPECT_EQ(list.CurrentDock, nullptr);
}

TEST_F(MainPageListTest, DrivesRefreshTheBoxesAndOtherKindsAreIgnored) {
    clDevice drive;
    drive.DeviceKind = kDeviceKindDrive;
    clDevice hub;
    hub.DeviceKind = kDeviceKindUsbHub;
    list.OnDeviceArrived(&drive);
    list.OnDeviceRemoved(&drive);
    list.OnDeviceArrived(&hub);
    list.OnDeviceArrived(nullptr);
    list.OnDeviceRemoved(nullptr);
    // One refresh for the drive's arrival and one for its removal; the hub and the two null calls
    // add none.
    EXPECT_EQ(list.refreshes, 2);
    EXPECT_TRUE(list.pages.empty());
}

TEST_F(MainPageListTest, SuspendForgetsDocksAndResumeBindsTheTimerAgain) {
    list.OnDeviceArrived(list.system);
    list.OnDeviceArrived(Disk("a"));
    list.OnDeviceArrived(Disk("b"));
    ASSERT_EQ(list.Last(), "disk-to-disk");
    intptr_t result = 0;
    list.DispatchMapMessage(kMsgPowerBroadcast, kPowerSuspend, 0, &result);
    EXPECT_FALSE(list.tickBound);
    EXPECT_EQ(Count(list.DockList), 0);
    EXPECT_EQ(list.CurrentDock, nullptr);
    EXPECT_EQ(list.SystemDisk, nullptr);
    EXPECT_EQ(list.removeAll, 1);
    EXPECT_EQ(list.Last(), "none");
    EXPECT_EQ(list.CurrentPage, nullptr);
    // Resume only binds the timer. It does not bring back docks or pages, which were dropped on
    // suspend.
    list.DispatchMapMessage(kMsgPowerBroadcast, kPowerResumeSuspend, 0, &result);
    EXPECT_TRUE(list.tickBound);
    EXPECT_EQ(list.CurrentPage, nullptr) << "the page list stays empty until the map announces the disks again";
}

TEST_F(MainPageListTest, RunningCloneKeepsItsDockAndHoldsBackArrivalsSuspendAndEndSession) {
    list.OnDeviceArrived(list.system);
    list.OnDeviceArrived(Disk("a"));
    list.OnDeviceArrived(Disk("b"));
    clCustomReplikonDevice* dock = list.CurrentDock;
    ASSERT_NE(dock, nullptr);

    list.BeginClone();
    EXPECT_TRUE(list.removalsHeld);
    // Starts at 1, so the 0 expected below must have been written by the handler.
    intptr_t answer = 1;
    list.DispatchMapMessage(kMsgQueryEndSession, 0, 0, &answer);
    EXPECT_EQ(answer, 0) << "the session must not end under a running clone";
    list.OnDeviceArrived(Disk("c"));
    list.OnDeviceRemoved(Disk("a"));
    list.OnDeviceRemoved(Disk("b"));
    list.DispatchMapMessage(kMsgPowerBroadcast, kPowerSuspend, 0, nullptr);
    // The dock object and the page stay while the clone runs; the slots let go of the disks.
    EXPECT_EQ(list.CurrentDock, dock);
    EXPECT_EQ(Count(list.DockList), 1);
    EXPECT_EQ(dock->FindSlot(Disk("a")), -1);
    EXPECT_EQ(list.Last(), "disk-to-disk");
    EXPECT_EQ(list.removeAll, 0);
    // Four events came in during the clone but the count is 1: the two removals were applied to
    // the slots at once instead of being held.
    EXPECT_EQ(list.HeldEventCount(), 1u);
    EXPECT_EQ(dock->FindSlot(Disk("c")), -1) << "no disk joins (and no bay probe writes) during a clone";

    list.EndClone();
    EXPECT_FALSE(list.removalsHeld);
    EXPECT_EQ(list.HeldEventCount(), 0u);
    // The empty dock went, c made a new dock, then the held suspend forgot every dock.
    EXPECT_EQ(Count(list.DockList), 0);
    EXPECT_EQ(list.CurrentDock, nullptr);
    EXPECT_EQ(list.removeAll, 1);
    EXPECT_EQ(list.Last(), "none");
    list.DispatchMapMessage(kMsgQueryEndSession, 0, 0, &answer);
    EXPECT_EQ(answer, 1);
}

// While the clone runs, b is not counted and the page stays as it was for a alone. EndClone then
// delivers the arrival, the count goes from 1 to 2, and the page rule picks the disk-to-disk page.
TEST_F(MainPageListTest, ArrivalHeldDuringACloneJoinsAfterIt) {
    list.OnDeviceArrived(list.system);
    list.OnDeviceArrived(Disk("a"));
    list.BeginClone();
    list.OnDeviceArrived(Disk("b"));
    EXPECT_EQ(list.Last(), "no-disk");
    list.EndClone();
    EXPECT_EQ(list.CurrentDockDiskCount(), 2);
    EXPECT_EQ(list.Last(), "disk-to-disk");
}

// A held arrival and the removal of the same disk cancel out. If the arrival stayed in the queue,
// EndClone would offer the dock a disk that has already left.
TEST_F(MainPageListTest, RemovalOfAHeldArrivalDropsIt) {
    list.OnDeviceArrived(list.system);
    list.BeginClone();
    list.OnDeviceArrived(Disk("a"));
    list.OnDeviceRemoved(Disk("a"));
    EXPECT_EQ(list.HeldEventCount(), 0u);
    list.EndClone();
    EXPECT_EQ(Count(list.DockList), 0);
}

// The suspend is held but the resume arrives before the clone ends. When EndClone carries out the
// late suspend, the timer must end up bound, since no further resume will come to bind it.
TEST_F(MainPageListTest, ResumeDuringACloneRebindsTheTimerAfterTheHeldSuspend) {
    list.OnDeviceArrived(list.system);
    list.BeginClone();
    list.OnSuspend();
    list.OnResume();
    EXPECT_TRUE(list.tickBound);
    list.EndClone();
    EXPECT_EQ(list.removeAll, 1);
    EXPECT_TRUE(list.tickBound);
    list.EndClone();  // unbalanced end changes nothing
    EXPECT_FALSE(list.IsCloneInProgress());
}

}  // namespace

TEST_F(MainPageListTest, UnrestoredProbeSectorIsReportedAndRetriedOnTheNextArrival) {
    // Every write-back of disk b's sector 62 fails while the fault is on.
    bool failing = true;
    // The lambda holds failing by reference, so setting it to false later ends the fault without
    // replacing the hook. The offset is in bytes, 62 * 512 = 31744, and the byte 0x22 picks out
    // content of disk b; the size check keeps data[4] in range.
    proxy_.FailWrite = [&failing](std::uint64_t offset, const std::uint8_t* data, std::uint32_t size) {
        return failing && offset == kBayProbeSector * 512 && size >= 8 && data[4] == 0x22;
    };
    list.OnDeviceArrived(list.system);
    list.OnDeviceArrived(Disk("a"));
    list.OnDeviceArrived(Disk("b"));
    ASSERT_EQ(list.restoreFaults.size(), 1u);
    EXPECT_EQ(list.restoreFaults[0], Disk("b"));

    // Once the disk takes writes again, the next arrival puts the sector back and reports nothing.
    failing = false;
    list.OnDeviceArrived(Disk("c"));
    EXPECT_EQ(list.restoreFaults.size(), 1u);
    // The cast is needed because HasRestoreFault is reached through the concrete dock type, while
    // the list holds the general one.
    auto* dock = dynamic_cast<clJm352ReplikonDevice*>(list.CurrentDock);
    ASSERT_NE(dock, nullptr);
    EXPECT_FALSE(dock->HasRestoreFault());
    EXPECT_EQ(ImageSector("b", kBayProbeSector), Original(kBayProbeSector, 0x22));
}
