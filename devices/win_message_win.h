// Hidden window that receives device-change and power messages and debounces change notices.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "devices/device_broadcast.h"
#include "platform/hw/hardware.h"
#include "platform/base/window_messages.h"

class TclWinMessage;

// A window message as the handlers see it; a handler may set Result.
struct TclMessageRecord {
    UINT Message = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

class TclWinMessage {
public:
    using NotifyEvent = std::function<void(TclWinMessage* sender)>;
    using MessageEvent = std::function<void(TclWinMessage* sender, TclMessageRecord& message)>;
    // data: unit mask, device-node handle, or (kind kDeviceDataInterface) the address of a
    // zero-terminated UTF-8 interface name that is valid during the call.
    using DeviceEvent = std::function<void(TclWinMessage* sender, uintptr_t data, int kind, int event)>;

    TclWinMessage() = default;
    ~TclWinMessage();
    TclWinMessage(const TclWinMessage&) = delete;
    TclWinMessage& operator=(const TclWinMessage&) = delete;

    bool Open();
    void StartTimer();
    void StopTimer();
    void Close();
    HWND GetWindow() const { return Window; }
    int AllocateMessageNumber() { return ++LastMessageNumber; }
    void MarkChanged() { Debounce.MarkChanged(); }
    bool TimerRunning() const { return TimerId != 0 && TimerEnabled; }

    NotifyEvent OnDevicesChanged;
    MessageEvent OnMessage;
    NotifyEvent OnTick;
    DeviceEvent OnDeviceEvent;

    clChangeDebounce Debounce;
    HWND Window = nullptr;
    int LastMessageNumber = WM_KVEX_USER;

    // Handles one message of the window; public for the window procedure.
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void TimerTick();

private:
    void EnableTimer(bool enable);
    UINT_PTR TimerId = 0;
    bool TimerEnabled = false;
};

// Registers a window for device-interface notifications of one class (through the hardware seam);
// 0 for a null window or on failure.
hw::Notification RegisterInterfaceNotification(HWND window, const hw::Guid& classId);
void UnregisterInterfaceNotification(hw::Notification handle);
