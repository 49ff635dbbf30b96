/*
 * Counts what a long job has read and written, and carries its cancellation. Steps are linked
 * through Parent: counts travel upward from the step that reports them, while the stop flag and
 * the update throttle are consulted at the top. Totals have to be added before work is reported,
 * since a step with a zero total drops a done count and does not pass it on. The free functions at
 * the end let a job run the same code with or without a step.
 */
#include "winsupport/step.h"

#include <chrono>

namespace {

uint32_t SteadyTicks() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

StepClockFn g_clock = nullptr;

}  // namespace

void SetStepClock(StepClockFn clock) { g_clock = clock; }

uint32_t StepTickCount() { return g_clock ? g_clock() : SteadyTicks(); }

clStep* clStep::Root() {
    clStep* s = this;
    while (s->Parent) s = s->Parent;
    return s;
}

const clStep* clStep::Root() const {
    const clStep* s = this;
    while (s->Parent) s = s->Parent;
    return s;
}

bool clStep::IsStopped() const { return Root()->Stopped; }

void clStep::Stop() { Root()->Stopped = true; }

void clStep::AddReadTotal(int64_t n) {
    for (clStep* s = this; s; s = s->Parent) s->ReadTotal += n;
}

void clStep::AddWriteTotal(int64_t n) {
    for (clStep* s = this; s; s = s->Parent) s->WriteTotal += n;
}

void clStep::AddReadDone(int64_t n) {
    if (ReadTotal == 0) return;
    ReadDone += n;
    if (Parent) Parent->AddReadDone(n);
    Changed();
}

void clStep::AddWriteDone(int64_t n) {
    if (WriteTotal == 0) return;
    WriteDone += n;
    if (Parent) Parent->AddWriteDone(n);
    Changed();
}

void clStep::Refresh() {
    if (Parent) {
        Parent->Refresh();
    } else {
        LastTick = 0;
    }
    Changed();
}

void clStep::Start() {
    StartTick = StepTickCount();
    ReadDone = 0;
    WriteDone = 0;
    // Clears this step's flag only, so starting a child does not undo a stop recorded in the root.
    Stopped = false;
    Refresh();
}

void clStep::Finish() {
    // The difference may be negative: with a total of 100 and 80 done, -20 is added here and to
    // every ancestor, so a skipped remainder does not hold the overall percentage down.
    AddReadTotal(ReadDone - ReadTotal);
    AddWriteTotal(WriteDone - WriteTotal);
    Refresh();
}

bool clStep::CanUpdate() {
    if (Parent) return Parent->CanUpdate();
    uint32_t now = StepTickCount();
    // The unsigned difference survives the wrap of the tick count: from 0xFFFFFF00 to 0x00000300
    // it is 1024, so the update is granted.
    if (LastTick == 0 || static_cast<uint32_t>(now - LastTick) > 1000) {
        LastTick = now;
        return true;
    }
    return false;
}

float clStep::GetPercent() const {
    float total = static_cast<float>(ReadTotal + WriteTotal);
    if (total == 0.0f) return 0.0f;
    float done = static_cast<float>(ReadDone + WriteDone);
    if (done >= total) return 100.0f;
    return done * 100.0f / total;
}

// Needs an update granted by CanUpdate since the last Refresh, which zeroes LastTick in the root.
// The estimate scales elapsed milliseconds by the share done: 30000 ms at 25 percent gives 30000 /
// 25 * 0.1 = 120 seconds.
void clStep::GetTimes(float percent, float& elapsedSeconds, float& totalSeconds) const {
    uint32_t d = LastTick - StartTick;
    elapsedSeconds = static_cast<float>(d / 1000);
    if (percent >= 100.0f) {
        totalSeconds = elapsedSeconds;
    } else if (percent <= 0.0f) {
        totalSeconds = 0.0f;
    } else {
        totalSeconds = static_cast<float>(d) / percent * 0.1f;
    }
}

void clDriveCopyStep::Changed() {
    if (OnChange) OnChange.Code(OnChange.Object, this);
}

void StepAddReadTotal(clStep* step, int64_t n) {
    if (step) step->AddReadTotal(n);
}

void StepAddWriteTotal(clStep* step, int64_t n) {
    if (step) step->AddWriteTotal(n);
}

bool StepRead(clStep* step, int64_t n) {
    if (!step) return true;
    step->AddReadDone(n);
    return !step->IsStopped();
}

bool StepWrite(clStep* step, int64_t n) {
    if (!step) return true;
    step->AddWriteDone(n);
    return !step->IsStopped();
}

void StepStart(clStep* step) {
    if (step) step->Start();
}

void StepFinish(clStep* step) {
    if (step) step->Finish();
}

void StepRefresh(clStep* step) {
    if (step) step->Refresh();
}

bool StepStopped(const clStep* step) { return step && step->IsStopped(); }
