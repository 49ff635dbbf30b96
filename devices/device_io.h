// Small device-access helpers over the hardware seam shared by the device classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hw/hardware.h"
#include "winsupport/bytes.h"

namespace devio {

// Drops a leading "\\?\" or "\\.\" from a path of at least five characters.
std::string StripDevicePrefix(const std::string& path);
std::string UpperCase(std::string text);

// Opens "\\.\" + name for reading and writing with sharing read and write, existing only.
hw::Handle OpenReadWrite(const std::string& name);
// Opens "\\.\" + name for reading only with sharing read.
hw::Handle OpenReadOnly(const std::string& name);
void CloseHandle(hw::Handle* handle);

// The openability test of the device lists: read/write shared, then read-only; access denied
// still counts as openable.
bool IsDeviceOpenable(const std::string& name);

// Positioned transfer of count sectors at sector first. Tries the whole count at once and halves
// the chunk while the system answers 1450; any other failure (or a short transfer) fails.
bool PositionedTransfer(hw::Handle handle, uint64_t first, uint32_t sectorSize, void* buffer,
                        uint32_t count, bool write);

// Storage device descriptor layout offsets.
enum : uint32_t {
    kDescSize = 4,
    kDescDeviceType = 8,
    kDescRemovable = 10,
    kDescVendorOffset = 12,
    kDescProductOffset = 16,
    kDescRevisionOffset = 20,
    kDescSerialOffset = 24,
    kDescBusType = 28,
    kDescMinimum = 32,  // bytes needed to read the bus type
};
// Storage bus types of the descriptor.
enum : uint32_t { kStorageBusScsi = 1, kStorageBusAtapi = 2, kStorageBusAta = 3, kStorageBus1394 = 4, kStorageBusUsb = 7, kStorageBusRaid = 8 };

// Queries the storage device property; false when no descriptor of at least kDescMinimum bytes came.
bool QueryStorageDescriptor(hw::Handle handle, std::vector<uint8_t>* descriptor);
// The program's bus code for a storage bus type: 0 other, 1 SCSI, 2 ATA, 3 USB, 4 RAID, 5 IEEE 1394.
uint32_t MapBusType(uint32_t storageBus);
// The zero-terminated text at a descriptor offset; empty (false) when the offset is 0, outside the
// descriptor, or the text is not terminated inside it.
bool DescriptorText(const std::vector<uint8_t>& descriptor, uint32_t offsetField, std::string* text);

// The get-device-number request: device type and number; false when it fails.
bool QueryDeviceNumber(hw::Handle handle, uint32_t* deviceType, int32_t* number);
enum : uint32_t { kFileDeviceCdRom = 2, kFileDeviceDisk = 7 };

// Raw UTF-16 text (little-endian code units) to narrow text; code units above 0xFF become '?'.
// Stops at the first zero unit.
std::string Utf16ToNarrow(const uint8_t* bytes, size_t units);

// An allocated zero-terminated copy (caller frees with free); null when memory is exhausted.
char* CopyText(const std::string& text);

// A text property of a device node; false when the node is 0 or has no such text.
bool ReadNodeText(uint32_t node, uint32_t property, std::string* text);

}  // namespace devio
