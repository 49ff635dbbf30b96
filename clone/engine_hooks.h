// What the engine needs from its surroundings while it runs on the user-interface thread:
// a way to keep the window alive and a pause. Replaceable for tests.
#pragma once

#include <cstdint>

using EnginePumpFn = void (*)();
using EngineSleepFn = void (*)(uint32_t milliseconds);

// Installs the message pump (null: pumping does nothing).
void SetEnginePump(EnginePumpFn pump);
// Installs the pause (null restores the real sleep).
void SetEngineSleep(EngineSleepFn sleep);

// Processes pending window messages.
void EnginePumpMessages();
void EngineSleep(uint32_t milliseconds);
