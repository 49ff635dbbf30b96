/*
 * Plugs the window's message loop into the engine through two hooks, one that handles waiting
 * messages and one that pauses while still handling them.
 */
#include "app/engine_pump_win.h"

#include <windows.h>

#include "clone/engine_hooks.h"
#include "platform/forms/forms_win.h"

namespace {

void PumpWindowMessages() { kf::App()->ProcessMessages(); }

// Waits the whole pause, handling each message as it arrives.
void SleepPumping(uint32_t milliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        kf::App()->ProcessMessages();
        // The unsigned difference stays right when the tick count wraps to zero.
        const DWORD spent = GetTickCount() - start;
        if (spent >= milliseconds) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds - spent, QS_ALLINPUT);
    }
}

}  // namespace

void InstallEnginePump() {
    SetEnginePump(PumpWindowMessages);
    SetEngineSleep(SleepPumping);
}
