// The notification area of this build; one implementation per build.
#pragma once

#include "app/tray.h"

// The Windows shell's notification area; null natively.
clTraySystem* DefaultTraySystem();
