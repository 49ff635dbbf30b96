// Installs the real Win32 hardware implementation in Replikon.exe.
#include "platform/hw/install.h"
#include "platform/hw/real_win.h"

void InstallHardware() { hw::SetHardware(&hw::RealHardware()); }
