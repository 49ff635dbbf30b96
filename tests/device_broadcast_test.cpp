/*
 * Feeds hand-built device-change records to the decoder and simulated timer ticks to the
 * debouncer. Header lays down the size and type fields, and Volume and InterfaceWide add their
 * payload at fixed offsets. Tests then compare the decoded kind and value or name, damage records
 * to see them rejected, and count ticks after a burst of notices.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/device_broadcast.h"

namespace {

// The size is both the length of the buffer and the value in its first field, so a record starts
// out consistent. It must be at least 8 to hold both fields.
std::vector<uint8_t> Header(uint32_t size, uint32_t type) {
    std::vector<uint8_t> r(size, 0);
    std::memcpy(r.data(), &size, 4);
    std::memcpy(r.data() + 4, &type, 4);
    return r;
}

std::vector<uint8_t> Volume(uint32_t mask, uint16_t flags) {
    auto r = Header(18, 2);
    std::memcpy(r.data() + 12, &mask, 4);
    std::memcpy(r.data() + 16, &flags, 2);
    return r;
}

std::vector<uint8_t> InterfaceWide(const std::u16string& name) {
    // The name starts at byte 28 and takes two bytes per character plus a terminator, which is
    // already zero from Header. Five characters give 28 + 12 = 40 bytes.
    uint32_t size = 28 + uint32_t(name.size() + 1) * 2;
    auto r = Header(size, 5);
    std::memcpy(r.data() + 28, name.data(), name.size() * 2);
    return r;
}

TEST(DeviceBroadcast, EventsOfDeviceChangeParameters) {
    // Two codes share the query-remove event, and the last three give 0, meaning no device event.
    struct { uint32_t w; int event; } cases[] = {
        {0x8000, kDeviceEventArrival}, {0x8004, kDeviceEventRemoved}, {0x8001, kDeviceEventQueryRemove},
        {0x8003, kDeviceEventQueryRemove}, {0x0007, 0}, {0x8002, 0}, {0x8006, 0},
    };
    for (auto& c : cases) EXPECT_EQ(DeviceEventOf(c.w), c.event) << std::hex << c.w;
}

TEST(DeviceBroadcast, VolumeWithAndWithoutMediaFlag) {
    auto plain = Volume(1u << 4, 0);
    auto d = DecodeDeviceBroadcast(plain.data(), uint32_t(plain.size()));
    EXPECT_EQ(d.Kind, kDeviceDataVolume);
    EXPECT_EQ(d.Value, 1u << 4);
    // 0x14 has bits 2 and 4 set, so one record names two drives and the mask must come back whole.
    auto media = Volume(0x14, 1);
    d = DecodeDeviceBroadcast(media.data(), uint32_t(media.size()));
    EXPECT_EQ(d.Kind, kDeviceDataVolumeMedia);
    EXPECT_EQ(d.Value, 0x14u);
}

TEST(DeviceBroadcast, DevNodeAndInterfaceNames) {
    auto node = Header(16, 1);
    uint32_t handle = 0x1234;
    std::memcpy(node.data() + 12, &handle, 4);
    auto d = DecodeDeviceBroadcast(node.data(), uint32_t(node.size()));
    EXPECT_EQ(d.Kind, kDeviceDataDevNode);
    EXPECT_EQ(d.Value, 0x1234u);

    auto wide = InterfaceWide(u"\\\\?\\USBSTOR#Disk#1#{53f56307}");
    d = DecodeDeviceBroadcast(wide.data(), uint32_t(wide.size()));
    EXPECT_EQ(d.Kind, kDeviceDataInterface);
    EXPECT_EQ(d.Name, "\\\\?\\USBSTOR#Disk#1#{53f56307}");

    // The same record type with a single-byte name; sizeof already includes the terminator.
    const char narrowName[] = "\\\\?\\IDE#Disk#2";
    auto narrow = Header(28 + sizeof(narrowName), 5);
    std::memcpy(narrow.data() + 28, narrowName, sizeof(narrowName));
    d = DecodeDeviceBroadcast(narrow.data(), uint32_t(narrow.size()));
    EXPECT_EQ(d.Kind, kDeviceDataInterface);
    EXPECT_EQ(d.Name, narrowName);
}

TEST(DeviceBroadcast, MalformedRecordsCarryNoData) {
    // Unknown device type (port), too short, size beyond the bytes at hand, unterminated name.
    auto port = Header(20, 3);
    EXPECT_EQ(DecodeDeviceBroadcast(port.data(), 20).Kind, kDeviceDataNone);
    // At 14 bytes the record ends in the middle of the mask, which occupies bytes 12 to 15.
    auto shortVolume = Header(14, 2);
    EXPECT_EQ(DecodeDeviceBroadcast(shortVolume.data(), 14).Kind, kDeviceDataNone);
    auto lying = Volume(1, 0);
    // The size field claims 4000 bytes while only 18 are handed over.
    uint32_t big = 4000;
    std::memcpy(lying.data(), &big, 4);
    EXPECT_EQ(DecodeDeviceBroadcast(lying.data(), uint32_t(lying.size())).Kind, kDeviceDataNone);
    auto open = InterfaceWide(u"\\\\?\\X");
    open[open.size() - 2] = 'Y';  // overwrite the terminator
    EXPECT_EQ(DecodeDeviceBroadcast(open.data(), uint32_t(open.size())).Kind, kDeviceDataNone);
    EXPECT_EQ(DecodeDeviceBroadcast(nullptr, 100).Kind, kDeviceDataNone);
    EXPECT_EQ(DecodeDeviceBroadcast(port.data(), 8).Kind, kDeviceDataNone);
}

TEST(ChangeDebounce, BurstGivesOneCallTenTicksAfterTheLastNotice) {
    clChangeDebounce d;
    EXPECT_EQ(d.Tick(), 2);  // idle tick
    int calls = 0, idle = 0;
    for (int tick = 0; tick < 60; ++tick) {
        // The last notice comes at tick 18 and is marked before that tick is counted, so tick 18
        // is the first of ten and tick 27 the tenth.
        if (tick < 20 && tick % 2 == 0) d.MarkChanged();  // notices every other tick
        int r = d.Tick();
        if (r == 1) {
            ++calls;
            EXPECT_EQ(tick, 18 + 9);  // the tenth tick counted since the last notice
        }
        if (r == 2) ++idle;
    }
    EXPECT_EQ(calls, 1);
    // Ticks 0 to 27 are spent waiting or making the call; the remaining 32 are idle.
    EXPECT_EQ(idle, 60 - 28);
}

}  // namespace
