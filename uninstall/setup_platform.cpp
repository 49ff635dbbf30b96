/*
 * Chooses the platform that serves the setup actions: the installed one if there is one, else the
 * system's, which this code also supplies outside Windows. The platform and pump pointers are
 * shared by the whole process, unowned and without a lock, so they should be set before other
 * threads use them.
 */
#include "uninstall/setup_platform.h"

#include "app/settings.h"

namespace {

clSetupPlatform* g_platform = nullptr;
MessagePump g_pump = nullptr;

// Folds A to Z only; other bytes, such as accented letters, must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

#ifndef _WIN32
// The native build: no windows and no service manager; waiting is skipped.
class clNativeSetupPlatform : public clSetupPlatform {
public:
    uintptr_t FindProgramWindow(const char*, const char*) override { return 0; }
    void CloseProgramWindow(uintptr_t) override {}
    void ProcessMessages() override {}
    void Sleep(uint32_t) override {}
    std::string RunningProgramPath() override { return GetProgramPath(); }
    uint32_t StopService(const char*, int32_t* state) override {
        // The state may be null. Reporting stopped at once ends a wait for the service at its
        // first look.
        if (state) *state = kServiceStopped;
        return 0;
    }
    uint32_t QueryServiceState(const char*, int32_t* state) override {
        if (state) *state = kServiceStopped;
        return 0;
    }
    uint32_t RemoveService(const char*) override { return 0; }
};
#endif

}  // namespace

#ifndef _WIN32
clSetupPlatform& SystemSetupPlatform() {
    static clNativeSetupPlatform platform;
    return platform;
}
#endif

clSetupPlatform& SetupPlatform() { return g_platform ? *g_platform : SystemSetupPlatform(); }

void SetSetupPlatform(clSetupPlatform* platform) { g_platform = platform; }

void SetMessagePump(MessagePump pump) { g_pump = pump; }
MessagePump GetMessagePump() { return g_pump; }

bool SamePathText(const std::string& a, const std::string& b) {
    // Folding keeps the length, so different lengths settle it early.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}
