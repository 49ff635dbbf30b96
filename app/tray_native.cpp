// The native build has no notification area.
#include "app/tray.h"
#include "app/tray_platform.h"

clTraySystem* DefaultTraySystem() { return nullptr; }
