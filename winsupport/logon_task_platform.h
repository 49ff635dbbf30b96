// The task scheduler of this build; one implementation per build.
#pragma once

#include "winsupport/logon_task.h"

// The scheduler's COM service (Windows); natively one that is never available.
clLogonTaskScheduler& SystemLogonTaskScheduler();
