// What the setup actions ask of the system besides files and the registry: the running program's
// window and process, the service manager, waiting and message processing. Portable; the Win32 build
// answers from Windows, the native build has no windows and no services. Tests install their own.
#pragma once

#include <cstdint>
#include <string>

// Service states as the service manager reports them.
enum : int32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
};

class clSetupPlatform {
public:
    virtual ~clSetupPlatform() = default;

    // A top-level window of class "TApplication" titled `title` whose process runs the program
    // `programPath` (compared without regard to case); 0 when there is none. Windows of that class
    // and title that belong to any other program are passed over.
    virtual uintptr_t FindProgramWindow(const char* title, const char* programPath) = 0;
    // Restores the window when it is minimised, then asks it to close.
    virtual void CloseProgramWindow(uintptr_t window) = 0;
    virtual void ProcessMessages() = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
    // Full path of the running program.
    virtual std::string RunningProgramPath() = 0;

    // Service manager (0 or a Windows error). A missing service is stopped, and removing it succeeds.
    virtual uint32_t StopService(const char* name, int32_t* state) = 0;
    virtual uint32_t QueryServiceState(const char* name, int32_t* state) = 0;
    virtual uint32_t RemoveService(const char* name) = 0;

    // Starts the program `copy` (shell verb "open", working folder `folder`) after checking, while
    // nobody else can change it, that it holds exactly the bytes of `original`. False when the copy
    // differs, cannot be held or does not start. The base starts nothing.
    virtual bool StartVerifiedCopy(const std::string& copy, const std::string& original, const std::string& folder) {
        return false;
    }

    // Asks the system to delete `path` (a file, or a folder that is empty by then) when it next
    // starts; false when that cannot be arranged. The base arranges nothing.
    virtual bool DeleteAtRestart(const std::string& path) { return false; }
    // Entries of a folder ("." and ".." aside); -1 when it cannot be listed.
    virtual int CountFolderEntries(const std::string& folder) { return -1; }
};

// The platform of this build.
clSetupPlatform& SystemSetupPlatform();
// The installed platform (the system's unless a test installed its own).
clSetupPlatform& SetupPlatform();
// Installs a platform (not owned); null restores the system's.
void SetSetupPlatform(clSetupPlatform* platform);

// Case-insensitive (ASCII) comparison of two paths.
bool SamePathText(const std::string& a, const std::string& b);

// The program's own message pump (its application object); the system platform's ProcessMessages
// calls it when set, else it dispatches the thread's messages itself. Null restores that.
using MessagePump = void (*)();
void SetMessagePump(MessagePump pump);
MessagePump GetMessagePump();
