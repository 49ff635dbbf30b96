// Progress and cancellation of long jobs: counts propagate to every ancestor, the stop flag
// lives in the root of the chain.
#pragma once

#include <cstdint>

// Millisecond tick source of the steps; replaceable so that tests control time.
using StepClockFn = uint32_t (*)();
// Installs a clock (null restores the system's steady clock).
void SetStepClock(StepClockFn clock);
// Current tick count in milliseconds (wraps at 2^32).
uint32_t StepTickCount();

class clStep {
public:
    clStep() = default;
    clStep(const clStep&) = delete;
    clStep& operator=(const clStep&) = delete;
    virtual ~clStep() = default;

    // A count changed; nothing in the base.
    virtual void Changed() {}
    // With a parent: refresh the parent, then Changed(). Root: LastTick = 0, then Changed().
    virtual void Refresh();
    // StartTick = now, done counts 0, own stop flag cleared, Refresh().
    virtual void Start();
    // Totals become the done counts (ancestors corrected by the same difference), Refresh().
    virtual void Finish();

    // Stop flag of the root of the chain.
    bool IsStopped() const;
    // Sets the stop flag of the root of the chain.
    void Stop();
    clStep* Root();
    const clStep* Root() const;

    // Add to this step's total and every ancestor's; no notification.
    void AddReadTotal(int64_t n);
    void AddWriteTotal(int64_t n);
    // Ignored by a step whose total is 0; otherwise added here, then to the parent (same rule),
    // then Changed() on this step (so the root is notified first).
    void AddReadDone(int64_t n);
    void AddWriteDone(int64_t n);

    // Once-a-second throttle, kept in the root: true when LastTick is 0 or more than 1000 ms
    // have passed since the last granted update.
    bool CanUpdate();
    // 0..100.
    float GetPercent() const;
    // Elapsed whole seconds up to the last granted update and the estimated total duration.
    void GetTimes(float percent, float& elapsedSeconds, float& totalSeconds) const;

    bool Stopped = false;
    uint32_t StartTick = 0;
    uint32_t LastTick = 0;
    clStep* Parent = nullptr;
    int64_t ReadDone = 0;
    int64_t WriteDone = 0;
    int64_t ReadTotal = 0;
    int64_t WriteTotal = 0;
};

class clDriveCopyStep;

// Event: bound object plus method, called with the step as sender.
struct clStepEvent {
    void* Object = nullptr;
    void (*Code)(void* object, clDriveCopyStep* sender) = nullptr;

    explicit operator bool() const { return Code != nullptr; }
    // Binds a member function: Bind<&T::Method>(object).
    template <auto Method, class T>
    static clStepEvent Bind(T* object) {
        clStepEvent e;
        e.Object = object;
        e.Code = [](void* o, clDriveCopyStep* sender) { (static_cast<T*>(o)->*Method)(sender); };
        return e;
    }
};

// Step of one partition of a disk-to-disk clone; raises OnChange on every change.
class clDriveCopyStep : public clStep {
public:
    void Changed() override;

    clStepEvent OnChange;
};

// Null-tolerant helpers for code that may run without a step.
void StepAddReadTotal(clStep* step, int64_t n);
void StepAddWriteTotal(clStep* step, int64_t n);
// Add to the done count; false when the chain has been stopped (always true for null).
bool StepRead(clStep* step, int64_t n);
bool StepWrite(clStep* step, int64_t n);
void StepStart(clStep* step);
void StepFinish(clStep* step);
void StepRefresh(clStep* step);
// True when the step exists and its chain has been stopped.
bool StepStopped(const clStep* step);
