// USB identity of the clone dock's device.
#pragma once

#include <cstdint>

// Manufacturer string that the dock's USB device reports (compared exactly, 19 characters).
constexpr const char DockManufacturer[] = "KVEX Technology Inc";
static_assert(sizeof(DockManufacturer) == 20, "DockManufacturer holds 19 characters");

constexpr std::uint16_t DockVendorId = 0x152D;
constexpr std::uint16_t DockProductIdJm352 = 0x2352;
constexpr std::uint16_t DockProductIdJm551 = 0x2551;
