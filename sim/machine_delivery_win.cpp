// Simulated machine, Win32 build: device-change notifications as real window messages.
#include <windows.h>

#include <vector>

#include "sim/machine.h"

namespace sim {

namespace {

BOOL CALLBACK CollectProcessWindows(HWND window, LPARAM param) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
    return TRUE;
}

Machine* g_flushMachine = nullptr;

void CALLBACK FlushTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    Machine* m = g_flushMachine;
    g_flushMachine = nullptr;
    if (m) m->FlushNotifications();
}

}  // namespace

// Sends one notification: to the registered window, or (window 0) to every top-level window of
// this process, as the system broadcasts volume and device-node changes.
bool SimSendWindowMessage(hw::Window window, std::uint32_t message, std::uint32_t wParam, const void* record) {
    LPARAM lParam = reinterpret_cast<LPARAM>(record);
    if (window) {
        HWND h = reinterpret_cast<HWND>(window);
        if (!IsWindow(h)) return false;
        SendMessageW(h, message, static_cast<WPARAM>(wParam), lParam);
        return true;
    }
    std::vector<HWND> windows;
    EnumWindows(CollectProcessWindows, reinterpret_cast<LPARAM>(&windows));
    for (HWND h : windows)
        if (IsWindow(h)) SendMessageW(h, message, static_cast<WPARAM>(wParam), lParam);
    return true;
}

// Queued notifications reach the windows from the thread's message loop, never from inside the
// transfer that queued them.
void SimScheduleFlush(Machine* machine) {
    g_flushMachine = machine;
    SetTimer(nullptr, 0, 0, FlushTimer);
}

void SimForgetMachine(Machine* machine) {
    if (g_flushMachine == machine) g_flushMachine = nullptr;
}

}  // namespace sim
