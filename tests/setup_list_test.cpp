/*
 * Checks how a setup list runs its items: stepping, waiting, errors, skipping and cancelling.
 * Scripted items write each step and deletion to a log that the fixture owns, and a list subclass
 * counts the Idle calls between steps. Tests add items, call Run once, then compare its result,
 * the log and the step totals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "uninstall/setup_list.h"

namespace {

// Points to the running test's log and is null between tests, so items check it before writing.
std::vector<std::string>* g_log = nullptr;

// A scripted action: fails or waits as told, and records its calls.
class ScriptItem : public clSetupItem {
public:
    ScriptItem(const std::string& name, int steps, int failAt = -1, int waitRounds = 0)
        : name_(name), failAt_(failAt), waitRounds_(waitRounds) {
        Kind = kSetupKindDeleteFile;
        Steps = steps;
    }
    ~ScriptItem() override {
        if (g_log) g_log->push_back("delete " + name_);
    }
    // Only type, kind and name count; a different number of steps still makes a duplicate.
    bool IsSame(const clSetupItem* other) const override {
        auto o = dynamic_cast<const ScriptItem*>(other);
        return o && o->Kind == Kind && o->name_ == name_;
    }
    // The failure check comes first and compares with Done, so failAt 1 fails the second step and
    // the default -1 does not fail. A waiting call returns 0 but leaves Done alone, which is how
    // the list knows to call again.
    int32_t DoStep() override {
        if (g_log) g_log->push_back("step " + name_);
        if (Done == failAt_) return 5;
        if (waitRounds_ > 0) {
            --waitRounds_;
            return 0;
        }
        ++Done;
        return 0;
    }
    void Skip() override {
        // The base runs first because the assignment after it must decide NeedsReboot.
        clSetupItem::Skip();
        NeedsReboot = rebootOnSkip;
    }
    bool rebootOnSkip = false;

private:
    std::string name_;
    int failAt_;
    int waitRounds_;
};

class CountingList : public clSetupList {
public:
    void Idle() override {
        ++idles;
        // Compared after counting, so 1 means the first Idle; -1 is not reached.
        if (cancelAtIdle == idles) Cancelled = true;
    }
    int idles = 0;
    int cancelAtIdle = -1;
};

class SetupListTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = &log; }
    void TearDown() override { g_log = nullptr; }
    std::vector<std::string> log;
};

TEST_F(SetupListTest, EmptyListRunsWithoutIdle) {
    CountingList list;
    EXPECT_EQ(list.Run(), 0);
    EXPECT_EQ(list.idles, 0);
    EXPECT_FALSE(list.Cancelled);
}

TEST_F(SetupListTest, BaseItemCannotRun) {
    CountingList list;
    auto* item = new clSetupItem;
    item->Steps = 1;
    list.AddUnique(item);
    // The error returns before any Idle, and Current stays on the item that failed.
    EXPECT_EQ(list.Run(), kSetupErrorCannotRun);
    EXPECT_EQ(list.Current, item);
    EXPECT_EQ(list.idles, 0);
}

TEST_F(SetupListTest, AddUniqueKeepsFirstAndDeletesDuplicate) {
    CountingList list;
    auto* first = new ScriptItem("a", 1);
    list.AddUnique(first);
    list.AddUnique(new ScriptItem("b", 1));
    list.AddUnique(new ScriptItem("a", 3));
    list.AddUnique(nullptr);
    EXPECT_EQ(Count(&list), 2);
    EXPECT_EQ(GetFirst(&list), first);
    EXPECT_EQ(first->Owner, &list);
    // The total is 1 + 1: the rejected "a" with 3 steps adds nothing. The null is ignored as well.
    EXPECT_EQ(list.TotalSteps(), 2);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "delete a");
}

TEST_F(SetupListTest, WaitingItemIsCalledAgainAfterIdle) {
    CountingList list;
    list.AddUnique(new ScriptItem("wait", 2, -1, 3));
    list.AddUnique(new ScriptItem("next", 1));
    EXPECT_EQ(list.Run(), 0);
    // 3 waiting calls + 2 steps + move on, then 1 step + move on: one Idle each.
    EXPECT_EQ(list.idles, 3 + 2 + 1 + 1 + 1);
    EXPECT_EQ(list.TotalSteps(), list.DoneSteps());
    EXPECT_EQ(std::count(log.begin(), log.end(), "step wait"), 5);
}

TEST_F(SetupListTest, ErrorStopsUnlessContinueOnError) {
    {
        CountingList list;
        // The first step succeeds and the second returns 5, which Run passes on without starting
        // "good".
        list.AddUnique(new ScriptItem("bad", 2, 1));
        list.AddUnique(new ScriptItem("good", 1));
        EXPECT_EQ(list.Run(), 5);
        EXPECT_EQ(std::count(log.begin(), log.end(), "step good"), 0);
    }
    log.clear();
    {
        CountingList list;
        list.ContinueOnError = true;
        auto* bad = new ScriptItem("bad", 2, 1);
        bad->rebootOnSkip = true;
        list.AddUnique(bad);
        list.AddUnique(new ScriptItem("good", 1));
        // With ContinueOnError the failing item is skipped and the error is not returned. Its
        // reboot request reaches the list, and skipping counts its open steps as done, so the
        // totals still match.
        EXPECT_EQ(list.Run(), 0);
        EXPECT_TRUE(list.NeedsReboot);
        EXPECT_EQ(std::count(log.begin(), log.end(), "step good"), 1);
        EXPECT_EQ(list.TotalSteps(), list.DoneSteps());
    }
}

TEST_F(SetupListTest, CancelDuringLastStepStillReportsCancelled) {
    CountingList list;
    list.AddUnique(new ScriptItem("only", 1));
    // Idle 1 follows the single step and Idle 2 the move past it, so the work is complete yet Run
    // still reports the cancel.
    list.cancelAtIdle = 2;  // the Idle after moving past the last item
    EXPECT_EQ(list.Run(), kSetupErrorCancelled);
    EXPECT_EQ(list.TotalSteps(), list.DoneSteps());
}

TEST_F(SetupListTest, RunClearsCancelledAtStart) {
    CountingList list;
    // A new list starts as cancelled until Run resets the flag.
    EXPECT_TRUE(list.Cancelled);
    list.AddUnique(new ScriptItem("x", 1));
    EXPECT_EQ(list.Run(), 0);
    EXPECT_FALSE(list.Cancelled);
}

}  // namespace
