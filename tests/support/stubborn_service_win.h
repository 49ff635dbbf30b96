// A Windows service that refuses to stop, run by the service manager from a test program: the
// program's disabled test StubbornService.DISABLED_RefusesStop calls RunStubbornService.
#pragma once

#include <string>

// Registers `name` as an own-process service whose program is this test program running only that
// test, starts it and waits until it runs. False (with the Windows error in `error`) on failure.
bool StartStubbornService(const wchar_t* name, unsigned long* error);
// Lets the service end (it reports stopped) and deletes it from the service manager.
void EndStubbornService(const wchar_t* name);
// The service's program: reports running, accepts no control but interrogation, and ends when
// EndStubbornService asks it to (after two minutes at most).
void RunStubbornService();
