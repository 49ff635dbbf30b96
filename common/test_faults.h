// Faults that the simulator builds (ReplikonSim.exe, UninstallSim.exe) raise on request, to prove
// the exception box of the programs' entries. REPLIKON_SIM_FAULT names the fault:
//   "startup"        a std::runtime_error once start-up has built the main form;
//   "startup-memory" a std::bad_alloc at the same place;
//   "loop"           a std::runtime_error from a timer tick in the message loop, 1.5 s later;
//   "startup-access" an access violation (a write to address 16) at the first place;
//   "loop-access"    the same from a timer tick, 1.5 s later.
// The shipped programs link the version that does nothing.
#pragma once

void ArmTestFaults();
