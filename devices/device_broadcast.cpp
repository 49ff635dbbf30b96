#include "devices/device_broadcast.h"

#include <cstring>

#include "platform/base/bytes.h"
#include "winsupport/text.h"

namespace {

// The name follows the 16-byte class identifier. Interface paths begin with a backslash, so a
// zero second byte tells a UTF-16 name from an ANSI one.
bool DecodeInterfaceName(const uint8_t* name, uint32_t bytes, std::string* out) {
    if (bytes >= 4 && name[1] == 0) {
        for (uint32_t i = 0; i + 1 < bytes; i += 2) {
            uint32_t c = LoadLe16(name + i);
            if (c == 0) return true;
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes) {
                uint32_t low = LoadLe16(name + i + 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    // The extra step of i then skips the low half.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            AppendUtf8(*out, c);
        }
        // A name without a terminator inside the record is refused; the caller discards what was
        // decoded so far.
        return false;
    }
    for (uint32_t i = 0; i < bytes; ++i) {
        if (name[i] == 0) return true;
        *out += char(name[i]);
    }
    return false;
}

}  // namespace

int DeviceEventOf(uint32_t wParam) {
    switch (wParam) {
        case 0x8000: return kDeviceEventArrival;
        case 0x8004: return kDeviceEventRemoved;
        case 0x8001:
        // A request to remove and the notice that removal is about to happen are treated alike.
        case 0x8003: return kDeviceEventQueryRemove;
        default: return 0;
    }
}

DeviceBroadcastData DecodeDeviceBroadcast(const void* record, uint32_t available) {
    DeviceBroadcastData data;
    if (!record || available < 12) return data;
    const uint8_t* p = static_cast<const uint8_t*>(record);
    uint32_t size = LoadLe32(p);
    uint32_t type = LoadLe32(p + 4);
    // The record states its own size, which must cover the 12-byte header and fit the bytes
    // available. After this, checks against size alone keep the reads in bounds.
    if (size < 12 || size > available) return data;
    switch (type) {
        case 2:  // volume: unit mask, flags
            // The mask ends at byte 16 and the flags at 18.
            if (size < 18) return data;
            data.Value = LoadLe32(p + 12);
            data.Kind = (LoadLe16(p + 16) & 1) ? kDeviceDataVolumeMedia : kDeviceDataVolume;
            break;
        case 1:  // device node
            if (size < 16) return data;
            data.Value = LoadLe32(p + 12);
            data.Kind = kDeviceDataDevNode;
            break;
        case 5: {  // device interface: class identifier, then the name
            // The header and identifier take 12 + 16 bytes, so at least one name byte must follow.
            if (size <= 28) return data;
            std::string name;
            if (!DecodeInterfaceName(p + 28, size - 28, &name) || name.empty()) return data;
            data.Name = name;
            data.Kind = kDeviceDataInterface;
            break;
        }
        default:
            break;
    }
    return data;
}
