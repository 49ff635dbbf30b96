// Ordered list of small, restartable setup actions, run one step at a time.
#pragma once

#include <cstdint>
#include <string>

#include "winsupport/kvex_object.h"

enum : int32_t {
    kSetupErrorCannotRun = 20001,   // a base item, or an item without the data it needs
    kSetupErrorNoObject = 20002,    // an action object could not be created
    kSetupErrorCancelled = 20003,   // the run was cancelled
};

// Action kinds.
enum : int32_t {
    kSetupKindCloseProgram = 1,
    kSetupKindDeleteFile = 2,
    kSetupKindRemoveFolder = 3,
    kSetupKindRemoveStartupValue = 7,
    kSetupKindRemoveLogonTask = 8,
    kSetupKindRemoveService = 11,
};

class clSetupItem : public clKvexObject {
public:
    virtual int32_t GetItemTag() const { return 0; }
    // True when other describes the same action.
    virtual bool IsSame(const clSetupItem* other) const { return false; }
    // Does the next step: 0 on success (finished or not), else an error code.
    virtual int32_t DoStep() { return kSetupErrorCannotRun; }
    // Gives the action up.
    virtual void Skip() { Done = Steps; }

    bool IsFinished() const { return Done >= Steps; }

    int32_t Kind = 0;
    int32_t Steps = 0;
    int32_t Done = 0;
    bool NeedsReboot = false;
};

class clSetupList : public clKvexObjectList {
public:
    // Called after every step.
    virtual void Idle() {}
    // 0 when every item finished or was given up; the first item error when ContinueOnError is
    // false; kSetupErrorCancelled when Cancelled was set during the run.
    virtual int32_t Run();

    clSetupItem* FindSame(const clSetupItem* item) const;
    // Appends and owns the item unless an equal action is listed already; then the item is deleted.
    void AddUnique(clSetupItem* item);
    int32_t TotalSteps() const;
    int32_t DoneSteps() const;

    bool NeedsReboot = false;
    bool ContinueOnError = false;
    bool Cancelled = true;
    clSetupItem* Current = nullptr;
};
