#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <vector>

#include "devices/win_message_win.h"

namespace {

// Pumps messages for the given time.
void PumpFor(DWORD ms) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    }
}

TEST(WinMessage, BurstOfNodeChangesGivesOneCallAboutASecondLater) {
    TclWinMessage w;
    ASSERT_TRUE(w.Open());
    int calls = 0;
    DWORD lastNotice = 0, calledAt = 0;
    w.OnDevicesChanged = [&](TclWinMessage*) {
        ++calls;
        calledAt = GetTickCount();
    };
    for (int i = 0; i < 10; ++i) {
        SendMessageW(w.GetWindow(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
        lastNotice = GetTickCount();
        PumpFor(50);
    }
    // The debounce waits ten quiet ticks of 100 ms after the last notice (the first one anywhere in
    // its period). A loaded machine delivers ticks late, and a late tick may be followed by an early
    // one, so wait for the call (at most 5 s), then a while longer for a second one, and take 0.8 s
    // as the least "about a second".
    for (DWORD start = GetTickCount(); calls == 0 && GetTickCount() - start < 5000;) PumpFor(20);
    PumpFor(1500);
    EXPECT_EQ(calls, 1);
    EXPECT_GE(calledAt - lastNotice, 800u);
}

TEST(WinMessage, ResumeFromSuspendMarksAChange) {
    TclWinMessage w;
    ASSERT_TRUE(w.Open());
    int calls = 0, ticks = 0;
    w.OnDevicesChanged = [&](TclWinMessage*) { ++calls; };
    w.OnTick = [&](TclWinMessage*) { ++ticks; };
    SendMessageW(w.GetWindow(), WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
    EXPECT_TRUE(w.Debounce.ChangePending);
    PumpFor(1500);
    EXPECT_EQ(calls, 1);
    EXPECT_GT(ticks, 0);
}

TEST(WinMessage, DeviceEventsCarryDecodedData) {
    TclWinMessage w;
    ASSERT_TRUE(w.Open());
    struct Seen { uintptr_t data; int kind, event; };
    std::vector<Seen> seen;
    w.OnDeviceEvent = [&](TclWinMessage*, uintptr_t data, int kind, int event) { seen.push_back({data, kind, event}); };

    DEV_BROADCAST_VOLUME volume = {};
    volume.dbcv_size = sizeof(volume);
    volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    volume.dbcv_unitmask = 1u << 5;
    volume.dbcv_flags = DBTF_MEDIA;
    SendMessageW(w.GetWindow(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));

    DEV_BROADCAST_HDR port = {};
    port.dbch_size = sizeof(port);
    port.dbch_devicetype = DBT_DEVTYP_PORT;
    w.Debounce.ChangePending = false;
    SendMessageW(w.GetWindow(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&port));
    EXPECT_TRUE(w.Debounce.ChangePending);  // still a change, but no event

    // A record whose size field lies, and a null record: no event, no crash.
    DEV_BROADCAST_HDR lying = {};
    lying.dbch_size = 0x7FFFFFFF;
    lying.dbch_devicetype = DBT_DEVTYP_VOLUME;
    SendMessageW(w.GetWindow(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&lying));
    SendMessageW(w.GetWindow(), WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, 0);

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, uintptr_t(1u << 5));
    EXPECT_EQ(seen[0].kind, kDeviceDataVolumeMedia);
    EXPECT_EQ(seen[0].event, kDeviceEventArrival);
}

TEST(WinMessage, MessageNumbersAndOnMessageResult) {
    TclWinMessage w;
    ASSERT_TRUE(w.Open());
    EXPECT_EQ(w.AllocateMessageNumber(), 1025);
    EXPECT_EQ(w.AllocateMessageNumber(), 1026);
    EXPECT_EQ(w.AllocateMessageNumber(), 1027);
    UINT seenMessage = 0;
    w.OnMessage = [&](TclWinMessage*, TclMessageRecord& m) {
        seenMessage = m.Message;
        m.Result = 77;
    };
    EXPECT_EQ(SendMessageW(w.GetWindow(), 1025, 1, 2), 77);
    EXPECT_EQ(seenMessage, 1025u);
    w.Close();
    EXPECT_EQ(w.GetWindow(), nullptr);
}

}  // namespace
