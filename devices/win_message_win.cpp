/*
 * Owns a hidden window and turns the messages it receives into callbacks. Open creates the window,
 * ties it to the object through the window's user data and starts a 100 ms timer; from then on
 * UtilWindowProc hands messages to HandleMessage. Device changes and resume from suspend are only
 * marked, and a later timer tick, when Debounce says so, calls OnDevicesChanged. Decoded device
 * events go to OnDeviceEvent at once, without waiting for the timer.
 */
#include "devices/win_message_win.h"

#include <dbt.h>

#include "platform/forms/forms_win.h"

#include <vector>

namespace {

const wchar_t kUtilWindowClass[] = L"TPUtilWindow";
const UINT_PTR kTimerId = 1;

LRESULT CALLBACK UtilWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<TclWinMessage*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent while CreateWindowExW is still running find no user data yet and get default
    // handling.
    if (self && self->Window == window) {
        try {
            return self->HandleMessage(message, wParam, lParam);
        } catch (...) {
            // An exception must not unwind through the system code that called this procedure, so
            // it is kept and the message answered with 0.
            kf::KeepPendingException();
            return 0;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterUtilClass() {
    static bool registered = false;
    if (registered) return true;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = UtilWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kUtilWindowClass;
    // A class that already exists counts as success; after any other failure the flag stays false
    // and the next call tries again.
    registered = RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    return registered;
}

// Copies the broadcast record of a device-change message after checking that it can be read;
// the record comes from whoever sent the message.
bool CopyBroadcastRecord(LPARAM lParam, std::vector<uint8_t>* out) {
    const void* p = reinterpret_cast<const void*>(lParam);
    if (!p || IsBadReadPtr(p, sizeof(DEV_BROADCAST_HDR))) return false;
    DWORD size = static_cast<const DEV_BROADCAST_HDR*>(p)->dbch_size;
    // The size comes from the record itself: 8 is refused because the header alone takes 12 bytes,
    // and 5000 because it exceeds the 4096 cap.
    if (size < sizeof(DEV_BROADCAST_HDR) || size > 4096 || IsBadReadPtr(p, size)) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(p);
    out->assign(bytes, bytes + size);
    return true;
}

}  // namespace

TclWinMessage::~TclWinMessage() {
    OnDevicesChanged = nullptr;
    OnMessage = nullptr;
    OnTick = nullptr;
    OnDeviceEvent = nullptr;
    Close();
}

bool TclWinMessage::Open() {
    if (Window) return true;
    if (!RegisterUtilClass()) return false;
    // A hidden top-level window: volume notices are broadcast to top-level windows only.
    Window = CreateWindowExW(WS_EX_TOOLWINDOW, kUtilWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (!Window) return false;
    SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    StartTimer();
    return true;
}

void TclWinMessage::StartTimer() {
    if (!Window) return;
    Debounce.QuietTicks = 0;
    EnableTimer(true);
}

void TclWinMessage::StopTimer() { EnableTimer(false); }

void TclWinMessage::EnableTimer(bool enable) {
    if (!Window) return;
    if (enable) {
        TimerId = SetTimer(Window, kTimerId, 100, nullptr);
        TimerEnabled = TimerId != 0;
    } else if (TimerId) {
        KillTimer(Window, TimerId);
        TimerId = 0;
        TimerEnabled = false;
    }
}

void TclWinMessage::Close() {
    StopTimer();
    if (Window) {
        // Cleared before DestroyWindow, whose WM_DESTROY would otherwise still reach
        // HandleMessage. DestroyWindow works only on the thread that created the window.
        SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
        DestroyWindow(Window);
        Window = nullptr;
    }
}

void TclWinMessage::TimerTick() {
    switch (Debounce.Tick()) {
        case 1:
            if (OnDevicesChanged) {
                // The timer is off during the callback, so a callback that pumps messages is not
                // re-entered by the next tick. If it calls Close, Window is null and the re-enable
                // does nothing.
                EnableTimer(false);
                OnDevicesChanged(this);
                EnableTimer(true);
            }
            break;
        case 2:
            if (OnTick) {
                EnableTimer(false);
                OnTick(this);
                EnableTimer(true);
            }
            break;
        default:
            break;
    }
}

LRESULT TclWinMessage::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    TclMessageRecord record;
    record.Message = message;
    record.WParam = wParam;
    record.LParam = lParam;
    bool handled = false;
    // With OnMessage set, its record supplies the return value and DefWindowProcW is skipped, but
    // the timer, power and device handling below still runs.
    if (OnMessage) {
        OnMessage(this, record);
        handled = true;
    }
    if (message == WM_TIMER && wParam == kTimerId) {
        TimerTick();
    } else if (message == WM_POWERBROADCAST) {
        if (wParam == PBT_APMRESUMESUSPEND) MarkChanged();
    } else if (message == WM_DEVICECHANGE) {
        if (wParam == DBT_DEVNODES_CHANGED) {
            MarkChanged();
        } else if (int event = DeviceEventOf(static_cast<uint32_t>(wParam))) {
            MarkChanged();
            std::vector<uint8_t> bytes;
            // If the record cannot be copied, the change stays marked and only OnDeviceEvent is
            // skipped.
            if (CopyBroadcastRecord(lParam, &bytes)) {
                DeviceBroadcastData data = DecodeDeviceBroadcast(bytes.data(), static_cast<uint32_t>(bytes.size()));
                if (data.Kind != kDeviceDataNone && OnDeviceEvent) {
                    // For an interface the value points into data.Name, so it is valid only during
                    // the call; a receiver that needs the name later must copy it.
                    uintptr_t value = data.Kind == kDeviceDataInterface ? reinterpret_cast<uintptr_t>(data.Name.c_str())
                                                                        : data.Value;
                    if (value != 0) OnDeviceEvent(this, value, data.Kind, event);
                }
            }
        }
    }
    if (handled) return record.Result;
    // TRUE also grants removal queries, which arrive as this same message.
    if (message == WM_DEVICECHANGE) return TRUE;
    return DefWindowProcW(Window, message, wParam, lParam);
}

// Returns 0 without a window, a value UnregisterInterfaceNotification ignores, so callers can pass
// the result back unchecked.
hw::Notification RegisterInterfaceNotification(HWND window, const hw::Guid& classId) {
    if (!window) return 0;
    return hw::Hardware().RegisterInterfaceNotification(reinterpret_cast<hw::Window>(window), classId);
}

void UnregisterInterfaceNotification(hw::Notification handle) {
    if (handle) hw::Hardware().UnregisterNotification(handle);
}
