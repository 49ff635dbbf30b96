/*
 * Asks the kernel driver to open a device named by its upper-cased DosDevices path, and hands back
 * the driver handle only when that request succeeds.
 */
#include "devices/driver_gateway.h"

#include <vector>

#include "devices/device_io.h"

hw::Handle OpenThroughDriver(const char* path) {
    if (!path || !*path) return hw::kInvalidHandle;
    std::string name = std::string("\\DosDevices\\") + devio::UpperCase(path);
    // Wide text, ANSI characters widened one to one, with its terminating zero.
    std::vector<uint8_t> wide((name.size() + 1) * 2, 0);
    for (size_t i = 0; i < name.size(); ++i) wide[2 * i] = uint8_t(name[i]);
    hw::IHardware& h = hw::Hardware();
    hw::Handle driver = h.Open(kDriverDeviceName, hw::kGenericRead | hw::kGenericWrite,
                               hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
    if (driver == hw::kInvalidHandle) return hw::kInvalidHandle;
    uint32_t returned = 0;
    if (!h.IoControl(driver, hw::kIoctlKvexOpenDevice, wide.data(), uint32_t(wide.size()), nullptr, 0, &returned)) {
        // Closing the handle may change the last error, so the code of the failed request is saved
        // first and put back for the caller.
        uint32_t error = h.LastError();
        h.Close(driver);
        h.SetLastError(error);
        return hw::kInvalidHandle;
    }
    return driver;
}
