#include "winsupport/logon_task_platform.h"

namespace {

// Native build: no task scheduler.
class clNoLogonTaskScheduler : public clLogonTaskScheduler {
public:
    bool Available() override { return false; }
    uint32_t Create(const char*, const char*, const char*) override { return 120; }  // not supported
    uint32_t Delete(const char*) override { return 0; }
    bool Exists(const char*) override { return false; }
};

}  // namespace

clLogonTaskScheduler& SystemLogonTaskScheduler() {
    static clNoLogonTaskScheduler none;
    return none;
}
