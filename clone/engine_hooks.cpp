/*
 * Keeps two replaceable callbacks in file-level pointers; with none installed, pumping does
 * nothing and a pause puts the calling thread to sleep for real.
 */
#include "clone/engine_hooks.h"

#include <chrono>
#include <thread>

namespace {
EnginePumpFn g_pump = nullptr;
EngineSleepFn g_sleep = nullptr;
}  // namespace

void SetEnginePump(EnginePumpFn pump) { g_pump = pump; }
void SetEngineSleep(EngineSleepFn sleep) { g_sleep = sleep; }

void EnginePumpMessages() {
    if (g_pump) g_pump();
}

void EngineSleep(uint32_t milliseconds) {
    if (g_sleep) {
        g_sleep(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
