// Window-message numbers of both programs: the system's messages that portable code handles, and the
// programs' own messages above the system's ranges.
#pragma once

#include <cstdint>

enum : std::uint32_t {
    // Mouse messages (the tray icons send them to their owner window).
    WM_KVEX_MOUSE_LEFT_DOWN = 0x0201,
    WM_KVEX_MOUSE_LEFT_UP = 0x0202,
    WM_KVEX_MOUSE_LEFT_DOUBLE = 0x0203,
    WM_KVEX_MOUSE_RIGHT_DOWN = 0x0204,
    WM_KVEX_MOUSE_RIGHT_UP = 0x0205,
    WM_KVEX_MOUSE_RIGHT_DOUBLE = 0x0206,
    WM_KVEX_MOUSE_MIDDLE_DOWN = 0x0207,
    WM_KVEX_MOUSE_MIDDLE_UP = 0x0208,
    WM_KVEX_MOUSE_MIDDLE_DOUBLE = 0x0209,
    // Power and device-change broadcasts.
    WM_KVEX_POWER_BROADCAST = 0x0218,
    WM_KVEX_DEVICE_CHANGE = 0x0219,
    // Base of the private numbers a window gives out (the first is one above).
    WM_KVEX_USER = 0x0400,
    // Posted by a form to itself after it was restored from the minimised state.
    WM_KVEX_FORM_RESTORED = 0x8000 + 0x02F1,
    // Posted to the application window with the choice of a menu tracked on its own thread.
    WM_KVEX_MENU_CHOSEN = 0x8000 + 0x02F2,
};
