#include "winsupport/logon_task.h"

namespace {

clLogonTaskScheduler* g_scheduler = nullptr;

#ifndef _WIN32
// Native build: no task scheduler.
class clNoLogonTaskScheduler : public clLogonTaskScheduler {
public:
    bool Available() override { return false; }
    uint32_t Create(const char*, const char*) override { return 120; }  // not supported
    uint32_t Delete(const char*) override { return 0; }
    bool Exists(const char*) override { return false; }
};
#endif

}  // namespace

#ifndef _WIN32
clLogonTaskScheduler& SystemLogonTaskScheduler() {
    static clNoLogonTaskScheduler none;
    return none;
}
#endif

clLogonTaskScheduler& LogonTaskScheduler() { return g_scheduler ? *g_scheduler : SystemLogonTaskScheduler(); }

void SetLogonTaskScheduler(clLogonTaskScheduler* scheduler) { g_scheduler = scheduler; }
