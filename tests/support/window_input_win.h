// Driving a window test by window messages: the message loop until a condition holds, and clicks.
#pragma once

#include <windows.h>

#include <functional>

#include "platform/forms/forms_win.h"

// Pumps the message queue until the condition holds (true) or about `seconds` passed (false).
inline bool PumpUntil(const std::function<bool()>& done, double seconds = 10.0) {
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > DWORD(seconds * 1000)) return false;
        kf::App()->ProcessMessages();
        Sleep(20);
    }
    return true;
}

// A left click at a client point of a window, as mouse messages.
inline void ClickAt(HWND hwnd, int x, int y) {
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(hwnd, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}
