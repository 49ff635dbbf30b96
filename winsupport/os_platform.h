// The probe the version classes are made from; one implementation per build.
#pragma once

#include "winsupport/os.h"

// The probe of the running system (Win32: the real calls; native: a 32-bit Windows 7 workstation
// on drive C whose volume is opened through the hardware seam).
clOsProbe& SystemOsProbe();
