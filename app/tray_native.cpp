// The native build has no notification area.
#include "app/tray.h"

clTraySystem* DefaultTraySystem() { return nullptr; }
