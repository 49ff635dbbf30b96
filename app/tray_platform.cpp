// The native build has no notification area.
#ifndef _WIN32

#include "app/tray.h"

clTraySystem* DefaultTraySystem() { return nullptr; }

#endif
