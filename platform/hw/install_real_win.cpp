// Installs the real Win32 hardware implementation in Replikon.exe.
#include "platform/hw/install.h"

void InstallHardware() {}
