// Decoding of device-change broadcast records and the debounce of change notices.
#pragma once

#include <cstdint>
#include <string>

// Events handed to OnDeviceEvent.
enum : int {
    kDeviceEventArrival = 1,
    kDeviceEventRemoved = 2,
    kDeviceEventQueryRemove = 3,
};

// Kinds of data carried by a broadcast record.
enum : int {
    kDeviceDataNone = 0,
    kDeviceDataVolume = 1,       // drive unit mask
    kDeviceDataVolumeMedia = 2,  // drive unit mask, media change
    kDeviceDataInterface = 3,    // interface device name
    kDeviceDataDevNode = 4,      // device-node handle
};

struct DeviceBroadcastData {
    int Kind = kDeviceDataNone;
    uint32_t Value = 0;       // unit mask or device-node handle
    std::string Name;         // interface device name (UTF-8), for kDeviceDataInterface
};

// Event number for a device-change wParam, or 0 when the message carries no device event.
int DeviceEventOf(uint32_t wParam);

// Decodes a broadcast record of `available` bytes (the record's own size field must fit inside
// it). Malformed records (too short, size field larger than the bytes at hand, unknown type,
// unterminated name) give kind kDeviceDataNone.
DeviceBroadcastData DecodeDeviceBroadcast(const void* record, uint32_t available);

// Collapses bursts of change notices into one callback, ten quiet 100 ms ticks after the last.
class clChangeDebounce {
public:
    void MarkChanged() {
        ChangePending = true;
        QuietTicks = 0;
    }
    // One timer tick. Returns 1 when the devices-changed callback is due, 2 when the idle tick
    // callback is due, 0 when neither.
    int Tick() {
        if (ChangePending) {
            if (++QuietTicks < 10) return 0;
            ChangePending = false;
            QuietTicks = 0;
            return 1;
        }
        return 2;
    }

    int QuietTicks = 0;
    bool ChangePending = false;
};
