// The log-on task of the system's task scheduler (Task Scheduler 2.0, Windows Vista and later): it
// starts a program with the highest privileges of each user who logs on, which is how a program
// that requires elevation starts with Windows (the start-up folder does not start such programs).
// Portable interface; the Win32 build talks to the scheduler's COM service, the native build has
// none. Tests install their own.
#pragma once

#include <cstdint>

class clLogonTaskScheduler {
public:
    virtual ~clLogonTaskScheduler() = default;
    // False where there is no such scheduler: before Vista, or when its service cannot be reached.
    virtual bool Available() = 0;
    // Creates or replaces the task `name` in the scheduler's root folder: at the log-on of any
    // user of the computer, `target` starts with the highest privileges, in its own folder, without
    // a time limit, with `arguments` (none when null or empty). 0 or a Windows error (an HRESULT
    // where it has none).
    virtual uint32_t Create(const char* name, const char* target, const char* arguments = nullptr) = 0;
    // Deletes the task; 0 also when there was none.
    virtual uint32_t Delete(const char* name) = 0;
    virtual bool Exists(const char* name) = 0;
};

// The installed scheduler (the system's unless a test installed its own).
clLogonTaskScheduler& LogonTaskScheduler();
// Installs a scheduler (not owned); null restores the system's.
void SetLogonTaskScheduler(clLogonTaskScheduler* scheduler);
