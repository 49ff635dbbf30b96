// Installs the hardware implementation of the running program: the real machine in Replikon.exe,
// the simulated machine in test and demo builds.
#pragma once

void InstallHardware();
