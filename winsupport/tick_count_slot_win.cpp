// GetTickCount64 for Windows before Vista. The toolchain's static thread library imports it, and an
// import that the system lacks keeps the program from starting at all. This definition of the
// import's slot takes the place of kernel32's, so the executable imports nothing: the slot points
// at a function that calls the system's GetTickCount64 where there is one, and otherwise extends
// GetTickCount across its wrap. Linked as an object into the programs (not from a library, where
// the linker would take kernel32's slot first).
#include <windows.h>

#include "winsupport/tick_count.h"

namespace {

using TickCount64Function = ULONGLONG(WINAPI*)();

TickCount64Function SystemTickCount64() {
    static TickCount64Function resolved = nullptr;
    static volatile LONG state = 0;  // 0 not looked up, 1 looked up
    if (InterlockedCompareExchange(&state, 1, 1) == 0) {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        auto f = kernel ? reinterpret_cast<TickCount64Function>(
                              reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount64")))
                        : nullptr;
        resolved = f;
        InterlockedExchange(&state, 1);
    }
    return resolved;
}

CRITICAL_SECTION* ExtendLock() {
    static CRITICAL_SECTION lock;
    static volatile LONG ready = 0;  // 0 none, 1 being made, 2 made
    if (InterlockedCompareExchange(&ready, 1, 0) == 0) {
        InitializeCriticalSection(&lock);
        InterlockedExchange(&ready, 2);
    }
    while (InterlockedCompareExchange(&ready, 2, 2) != 2) Sleep(0);
    return &lock;
}

ULONGLONG WINAPI TickCount64() {
    if (TickCount64Function f = SystemTickCount64()) return f();
    static uint64_t extended = 0;
    CRITICAL_SECTION* lock = ExtendLock();
    EnterCriticalSection(lock);
    ULONGLONG now = ExtendTickCount(GetTickCount(), &extended);
    LeaveCriticalSection(lock);
    return now;
}

}  // namespace

extern "C" {
TickCount64Function kvex_GetTickCount64_slot __asm__("__imp__GetTickCount64@0") = TickCount64;
}
