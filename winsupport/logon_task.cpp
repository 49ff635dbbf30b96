/*
 * Keeps one replaceable scheduler pointer; while it is null, callers get the build's own
 * scheduler.
 */
#include "winsupport/logon_task.h"

namespace {

clLogonTaskScheduler* g_scheduler = nullptr;

}  // namespace

clLogonTaskScheduler& LogonTaskScheduler() { return g_scheduler ? *g_scheduler : SystemLogonTaskScheduler(); }

void SetLogonTaskScheduler(clLogonTaskScheduler* scheduler) { g_scheduler = scheduler; }
