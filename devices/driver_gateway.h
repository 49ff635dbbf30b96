// Opening a device through the program's kernel driver, client side. The driver decides whether
// the caller may open the named device; this side only asks.
#pragma once

#include <string>

#include "platform/hw/hardware.h"

// The driver's device name and its single request.
constexpr const char* kDriverDeviceName = "\\\\.\\KVEXURPX";

// Asks the driver to open "\DosDevices\" + the upper-cased path. Returns the driver handle, which
// then stands for the named device, or kInvalidHandle (no path, no driver, or the driver refused).
hw::Handle OpenThroughDriver(const char* path);
