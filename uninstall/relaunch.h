// The uninstaller started from its installed place runs a copy of itself from the application-data
// folder, so that the installed file and folder can be removed.
#pragma once

// True when this run is the installed uninstaller and its copy was made, checked and started: the
// program then ends. False when this already is the copy, when it was started from elsewhere, and
// when the copy could not be made or started (the uninstall then runs in place).
bool RelaunchFromCopy(const char* product);

// When this run is the copy: it, and the folders that then hold nothing else, are deleted when
// Windows next starts (a running program cannot delete itself). Nothing otherwise.
void ScheduleCopyRemoval();
