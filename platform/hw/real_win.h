// The real Win32 hardware implementation (setupapi, cfgmgr32, kernel32, user32, HID.DLL).
#pragma once

#include "platform/hw/hardware.h"

namespace hw {

// The process's one real implementation; install it with SetHardware.
IHardware& RealHardware();

}  // namespace hw
