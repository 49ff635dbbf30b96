// Under Windows the simulated machine's hot-plug events arrive as real WM_DEVICECHANGE messages.
#include <windows.h>
#include <dbt.h>

#include <vector>

#include "tests/sim_fixture.h"

using simtest::SimFixture;

namespace {

// Checks that the simulated machine's notifications reach a real window. The fixture creates a
// top-level probe window whose procedure stores device-change messages in a global list; tests
// register that window, cause an event and count matching entries. Plug and Unplug deliver before
// they return, while a device lost during a transfer is announced only once messages are pumped. A
// listener set on the machine takes the window's place. Messages are decoded with the system's own
// DEV_BROADCAST structures.
struct Message {
    HWND window = nullptr;
    WPARAM wParam = 0;
    DWORD type = 0xFFFFFFFF;
    DWORD mask = 0;
    std::wstring name;
};
// Global because the window procedure has no access to the fixture; it outlives a test, so SetUp
// clears it.
std::vector<Message> g_messages;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DEVICECHANGE) {
        Message m;
        m.window = hwnd;
        m.wParam = wParam;
        // DBT_DEVNODES_CHANGED has no record, so lParam is 0 and the type keeps its default.
        if (lParam) {
            auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            m.type = hdr->dbch_devicetype;
            if (m.type == DBT_DEVTYP_VOLUME) m.mask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam)->dbcv_unitmask;
            if (m.type == DBT_DEVTYP_DEVICEINTERFACE)
                m.name = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam)->dbcc_name;
        }
        g_messages.push_back(m);
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class HotPlugWindow : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        g_messages.clear();
        WNDCLASSW wc = {};
        wc.lpfnWndProc = RecordingProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"SimHotPlugProbe";
        // The class stays registered between tests, so a repeated call fails harmlessly; the
        // window check below is what counts.
        RegisterClassW(&wc);
        // A popup without a parent is a top-level window, which broadcasts reach; it is never
        // shown.
        window_ = CreateWindowExW(0, L"SimHotPlugProbe", L"probe", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        // Goes before the base teardown, so the window is gone when the hardware is detached.
        DestroyWindow(window_);
        SimFixture::TearDown();
    }
    int Count(WPARAM wParam, DWORD type) const {
        int n = 0;
        for (auto& m : g_messages) n += m.wParam == wParam && m.type == type && m.window == window_;
        return n;
    }
    // Dispatches messages for a fixed time, since nothing signals the end of the notifications;
    // the short sleeps keep it from spinning.
    void Pump(int milliseconds) {
        DWORD end = GetTickCount() + static_cast<DWORD>(milliseconds);
        MSG msg;
        while (GetTickCount() < end) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            Sleep(10);
        }
    }
    HWND window_ = nullptr;
};

}  // namespace

TEST_F(HotPlugWindow, UnplugAndPlugArriveAsDeviceChangeMessages) {
    Load();
    hw::Notification n = m_.RegisterInterfaceNotification(reinterpret_cast<hw::Window>(window_), hw::kGuidDiskInterface);
    ASSERT_NE(n, 0u);
    std::string path = DiskPath(1);
    ASSERT_TRUE(m_.Unplug("dock"));
    EXPECT_EQ(Count(DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE), 2);
    EXPECT_EQ(Count(DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME), 1) << "broadcast reaches the top-level window";
    EXPECT_EQ(Count(DBT_DEVNODES_CHANGED, 0xFFFFFFFF), 1);
    bool named = false;
    // Widens the path character by character, which is correct for ASCII.
    for (auto& m : g_messages) named |= m.name == std::wstring(path.begin(), path.end());
    EXPECT_TRUE(named);
    for (auto& m : g_messages)
        if (m.type == DBT_DEVTYP_VOLUME) {
            EXPECT_EQ(m.mask, (1u << 4) | (1u << 5));
        }
    g_messages.clear();
    ASSERT_TRUE(m_.Plug("dock"));
    EXPECT_EQ(Count(DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE), 2);
    EXPECT_EQ(Count(DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME), 1);
    EXPECT_TRUE(m_.UnregisterNotification(n));
}

TEST_F(HotPlugWindow, VanishedDeviceIsAnnouncedByTheMessageLoop) {
    // With after=0 the very first transfer fails, so the target never receives a byte.
    Load("fault vanish disk=tgt after=0\n");
    m_.RegisterInterfaceNotification(reinterpret_cast<hw::Window>(window_), hw::kGuidDiskInterface);
    hw::Handle h = OpenRw(DiskPath(1));
    std::vector<std::uint8_t> buf(512);
    EXPECT_FALSE(m_.WriteAt(h, 0, buf.data(), 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorDeviceNotConnected);
    EXPECT_TRUE(g_messages.empty()) << "not from inside the transfer";
    Pump(300);
    // Both dock disks are reported, although only tgt was accessed.
    EXPECT_EQ(Count(DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE), 2);
    EXPECT_EQ(m_.PendingNotifications(), 0u);
    EXPECT_TRUE(m_.NeverWritten("tgt"));
    m_.Close(h);
}

TEST_F(HotPlugWindow, ListenerTakesTheNotificationsInsteadOfWindows) {
    Load();
    m_.RegisterInterfaceNotification(reinterpret_cast<hw::Window>(window_), hw::kGuidDiskInterface);
    int heard = 0;
    // From here on the callback gets the notifications, and the registered window receives none.
    m_.SetDeviceChangeListener([&](const hw::DeviceChange&) { ++heard; });
    ASSERT_TRUE(m_.Unplug("dock"));
    EXPECT_GT(heard, 0);
    EXPECT_TRUE(g_messages.empty());
}
