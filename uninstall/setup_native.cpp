/*
 * Supplies the system platform where there is no Windows: no window is found, services count as
 * stopped without error, and only the program path is a real answer. Calls not overridden keep the
 * base's refusals, so no copy is started and nothing is deleted at restart.
 */
#include "uninstall/setup_platform.h"

#include "common/settings.h"

namespace {

// The native build: no windows and no service manager; waiting is skipped.
class clNativeSetupPlatform : public clSetupPlatform {
public:
    uintptr_t FindProgramWindow(const char*, const char*) override { return 0; }
    void CloseProgramWindow(uintptr_t) override {}
    void ProcessMessages() override {}
    void Sleep(uint32_t) override {}
    std::string RunningProgramPath() override { return GetProgramPath(); }
    uint32_t StopService(const char*, int32_t* state) override {
        if (state) *state = kServiceStopped;
        return 0;
    }
    uint32_t QueryServiceState(const char*, int32_t* state) override {
        if (state) *state = kServiceStopped;
        return 0;
    }
    uint32_t RemoveService(const char*) override { return 0; }
};

}  // namespace

clSetupPlatform& SystemSetupPlatform() {
    // Created at the first call and shared by all callers until the program ends.
    static clNativeSetupPlatform platform;
    return platform;
}
