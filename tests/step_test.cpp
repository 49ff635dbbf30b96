/*
 * Checks how progress steps linked by Parent share their counts, their stop flag and their update
 * throttle. Totals and done counts added to a child travel up to the root, while stopping and
 * throttling are decided in the root. A step has to be linked before counts are added, and needs a
 * total before done counts register. The fixture replaces the clock with a variable, so tests move
 * time by assigning to it.
 */
#include "winsupport/step.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Current time in milliseconds as the steps see it; SetUp puts it back to 5000 for each test.
uint32_t g_now = 0;
uint32_t FakeClock() { return g_now; }

class StepTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 5000;
        SetStepClock(&FakeClock);
    }
    void TearDown() override { SetStepClock(nullptr); }
};

// Records the order in which Changed() runs along a chain.
struct RecordingStep : clStep {
    // The log is shared by the steps of a chain and not owned, so it must outlive them.
    explicit RecordingStep(std::vector<const clStep*>* log) : Log(log) {}
    void Changed() override { Log->push_back(this); }
    std::vector<const clStep*>* Log;
};

TEST_F(StepTest, DoneCountsPropagateAndRootIsNotifiedFirst) {
    std::vector<const clStep*> log;
    RecordingStep root(&log), child(&log);
    child.Parent = &root;
    child.AddReadTotal(100);
    child.AddWriteTotal(200);
    EXPECT_EQ(root.ReadTotal, 100);
    EXPECT_EQ(root.WriteTotal, 200);
    EXPECT_TRUE(log.empty()) << "totals send no notification";

    // One call gives two notifications, the parent's before the child's own.
    child.AddReadDone(40);
    EXPECT_EQ(child.ReadDone, 40);
    EXPECT_EQ(root.ReadDone, 40);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], &root);
    EXPECT_EQ(log[1], &child);
}

TEST_F(StepTest, ZeroTotalIgnoresDoneCounts) {
    std::vector<const clStep*> log;
    RecordingStep root(&log), child(&log);
    child.Parent = &root;
    child.AddReadDone(10);
    child.AddWriteDone(10);
    EXPECT_EQ(child.ReadDone, 0);
    EXPECT_EQ(child.WriteDone, 0);
    EXPECT_EQ(root.ReadDone, 0);
    EXPECT_TRUE(log.empty());

    // An ancestor with a zero total ignores what its child adds.
    child.ReadTotal = 50;
    // ReadTotal was assigned directly, so the root's total is still 0. The child takes the 10 and
    // the root drops it, which leaves a single notification, from the child.
    child.AddReadDone(10);
    EXPECT_EQ(child.ReadDone, 10);
    EXPECT_EQ(root.ReadDone, 0);
    EXPECT_EQ(log.size(), 1u);
}

// The rows fit reads and writes taken together: (50 + 50) of (100 + 100) is 50%. 250 of 200 is
// capped at 100, and a zero total gives 0 instead of a division by zero.
TEST_F(StepTest, PercentTable) {
    struct Case { int64_t rt, wt, rd, wd; float expected; } cases[] = {
        {0, 0, 0, 0, 0.0f}, {0, 0, 5, 5, 0.0f}, {100, 100, 50, 50, 50.0f},
        {100, 100, 150, 100, 100.0f}, {100, 0, 25, 0, 25.0f},
    };
    for (const Case& c : cases) {
        clStep s;
        // Assigned directly because AddReadDone would drop the 5 in the row without totals.
        s.ReadTotal = c.rt; s.WriteTotal = c.wt; s.ReadDone = c.rd; s.WriteDone = c.wd;
        EXPECT_FLOAT_EQ(s.GetPercent(), c.expected) << c.rt << "/" << c.wt << " " << c.rd << "/" << c.wd;
    }
}

// Code without a progress step can call the helpers with null: reads and writes report "go on" and
// nothing counts as stopped.
TEST_F(StepTest, NullStepHelpers) {
    EXPECT_TRUE(StepRead(nullptr, 10));
    EXPECT_TRUE(StepWrite(nullptr, 10));
    StepAddReadTotal(nullptr, 1);
    StepStart(nullptr);
    StepFinish(nullptr);
    StepRefresh(nullptr);
    EXPECT_FALSE(StepStopped(nullptr));
}

TEST_F(StepTest, StopOnChildStopsChainAndStartDoesNotClearRoot) {
    clStep root, child, grandchild;
    child.Parent = &root;
    grandchild.Parent = &child;
    grandchild.ReadTotal = 10;
    EXPECT_TRUE(StepRead(&grandchild, 1));
    // Stop sets the flag in the root and not in the child, so every step of the chain sees it and
    // StepRead tells its caller by returning false. Only starting the root lifts it.
    child.Stop();
    EXPECT_TRUE(root.Stopped);
    EXPECT_FALSE(child.Stopped);
    EXPECT_TRUE(grandchild.IsStopped());
    EXPECT_TRUE(root.IsStopped());
    EXPECT_FALSE(StepRead(&grandchild, 1));
    grandchild.Start();
    EXPECT_TRUE(grandchild.IsStopped()) << "Start clears only the step's own flag";
    root.Start();
    EXPECT_FALSE(grandchild.IsStopped());
}

TEST_F(StepTest, FinishCorrectsAncestorsByTheDifference) {
    clStep root, child;
    child.Parent = &root;
    root.AddReadTotal(1000);  // another partition
    child.AddReadTotal(500);
    child.AddWriteTotal(500);
    child.AddReadDone(300);
    child.AddWriteDone(280);
    // Finish lowers the child's totals to what was done and takes the same difference off the
    // root: reads 1500 - 200 = 1300, writes 500 - 220 = 280. The other partition's 1000 stays.
    child.Finish();
    EXPECT_EQ(child.ReadTotal, 300);
    EXPECT_EQ(child.WriteTotal, 280);
    EXPECT_EQ(root.ReadTotal, 1300);
    EXPECT_EQ(root.WriteTotal, 280);
    EXPECT_FLOAT_EQ(child.GetPercent(), 100.0f);
}

TEST_F(StepTest, StartResetsDoneCountsAndTakesTheTick) {
    clStep root, child;
    child.Parent = &root;
    child.AddReadTotal(100);
    child.AddReadDone(60);
    g_now = 7777;
    child.Start();
    EXPECT_EQ(child.ReadDone, 0);
    EXPECT_EQ(child.ReadTotal, 100);
    EXPECT_EQ(root.ReadDone, 60) << "the parent's counts are not touched";
    EXPECT_EQ(child.StartTick, 7777u);
}

TEST_F(StepTest, CanUpdateThrottlesInTheRoot) {
    clStep root, child;
    child.Parent = &root;
    // Refresh opens the gate for one update. That update closes it for the whole chain until more
    // than 1000 ms have passed: 6000 is refused, 6001 accepted.
    root.Refresh();
    EXPECT_TRUE(child.CanUpdate());
    EXPECT_FALSE(child.CanUpdate());
    g_now += 1000;
    EXPECT_FALSE(root.CanUpdate()) << "exactly 1000 ms is not enough";
    g_now += 1;
    EXPECT_TRUE(root.CanUpdate());
    EXPECT_FALSE(child.CanUpdate());
    child.Refresh();  // refreshes the root as well
    EXPECT_TRUE(child.CanUpdate());
}

TEST_F(StepTest, CanUpdateAcrossTickWrap) {
    clStep root;
    g_now = 0xFFFFFF00u;
    root.Refresh();
    EXPECT_TRUE(root.CanUpdate());
    // 256 ms up to the wrap and 1024 after it. Only an unsigned difference gives this; comparing
    // the ticks directly would see time run backwards.
    g_now = 0x00000400u;  // 0x500 = 1280 ms later
    EXPECT_TRUE(root.CanUpdate());
}

// Elapsed time is cut to whole seconds, but the estimate uses the full 10.5: at 50% it is 21, not
// 20. At 0% the total is 0, and from 100% on it equals the elapsed time.
TEST_F(StepTest, TimesTable) {
    clStep s;
    s.StartTick = 1000;
    s.LastTick = 11500;  // 10.5 s
    struct Case { float percent, elapsed, total; } cases[] = {
        {0.0f, 10.0f, 0.0f}, {100.0f, 10.0f, 10.0f}, {120.0f, 10.0f, 10.0f}, {50.0f, 10.0f, 21.0f},
        {25.0f, 10.0f, 42.0f},
    };
    for (const Case& c : cases) {
        // Values no row expects, so an output left unset fails the test.
        float elapsed = -1, total = -1;
        s.GetTimes(c.percent, elapsed, total);
        EXPECT_FLOAT_EQ(elapsed, c.elapsed) << c.percent;
        EXPECT_FLOAT_EQ(total, c.total) << c.percent;
    }
}

struct Observer {
    int Calls = 0;
    clDriveCopyStep* Sender = nullptr;
    void OnChange(clDriveCopyStep* sender) {
        ++Calls;
        Sender = sender;
    }
};

TEST_F(StepTest, DriveCopyStepRaisesItsEvent) {
    clStep root;
    clDriveCopyStep step;
    step.Parent = &root;
    step.AddWriteTotal(10);
    step.AddWriteDone(5);  // no handler bound: nothing happens
    Observer o;
    // The event calls back into o, so o must live as long as it is bound. One call comes from
    // AddWriteDone and one from Refresh; assigning an empty event ends them.
    step.OnChange = clStepEvent::Bind<&Observer::OnChange>(&o);
    step.AddWriteDone(5);
    step.Refresh();
    EXPECT_EQ(o.Calls, 2);
    EXPECT_EQ(o.Sender, &step);
    step.OnChange = clStepEvent();
    step.Refresh();
    EXPECT_EQ(o.Calls, 2);
}

}  // namespace
