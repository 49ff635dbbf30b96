// Driving a window test by window messages: the message loop until a condition holds, and clicks.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include "platform/forms/forms_win.h"

// Pumps the message queue until the condition holds (true) or about `seconds` passed (false); the
// default is generous, as a loaded machine may take many times longer than an idle one.
inline bool PumpUntil(const std::function<bool()>& done, double seconds = 60.0) {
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

inline BOOL CALLBACK KeepVisibleDialog(HWND w, LPARAM out) {
    wchar_t cls[16] = {};
    GetClassNameW(w, cls, 16);
    if (lstrcmpW(cls, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
    *reinterpret_cast<HWND*>(out) = w;
    return FALSE;
}

// The visible dialog (a system message box) of a thread, or null. Only that thread's windows are
// searched: tests running side by side on one desktop may show boxes of their own.
inline HWND VisibleDialogOfThread(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(thread, KeepVisibleDialog, LPARAM(&found));
    return found;
}

// Answers the system message box that the creating thread shows next: from a thread of its own it
// waits for the box, hands it to `seen` once (for reading its texts), then presses `button` until
// Finish() is called. A box that never shows (or never closes) would leave the test waiting forever
// inside the system's modal loop: after `seconds` the process ends with a failure message instead.
class MessageBoxAnswer {
public:
    explicit MessageBoxAnswer(int button, std::function<void(HWND)> seen = nullptr, unsigned seconds = 120)
        : thread_(GetCurrentThreadId()), button_(button), seen_(std::move(seen)), seconds_(seconds),
          worker_([this] { Run(); }) {}
    ~MessageBoxAnswer() { Finish(); }
    MessageBoxAnswer(const MessageBoxAnswer&) = delete;
    MessageBoxAnswer& operator=(const MessageBoxAnswer&) = delete;

    // The box has closed (the call that showed it returned): stops the answering thread.
    void Finish() {
        finished_ = true;
        if (worker_.joinable()) worker_.join();
    }
    bool Pressed() const { return pressed_; }

private:
    void Run() {
        const DWORD start = GetTickCount();
        while (!finished_) {
            if (HWND box = VisibleDialogOfThread(thread_)) {
                if (!pressed_ && seen_) seen_(box);
                pressed_ = true;
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(button_, BN_CLICKED), LPARAM(GetDlgItem(box, button_)));
            }
            if (GetTickCount() - start > seconds_ * 1000u) {
                std::fprintf(stderr, pressed_ ? "the message box did not close within %u s\n"
                                              : "no message box appeared within %u s\n",
                             seconds_);
                std::fflush(stderr);
                TerminateProcess(GetCurrentProcess(), 3);
            }
            Sleep(20);
        }
    }

    const DWORD thread_;
    const int button_;
    const std::function<void(HWND)> seen_;
    const unsigned seconds_;
    std::atomic<bool> finished_{false}, pressed_{false};
    std::thread worker_;
};
