// Simulator builds: the faults named by REPLIKON_SIM_FAULT.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/test_faults.h"
#include "platform/forms/forms_win.h"

namespace {
// An address the compiler cannot see through: the write is a real access violation.
volatile uintptr_t g_badAddress = 16;
void WriteToBadAddress() { *reinterpret_cast<volatile int*>(g_badAddress) = 1; }
}  // namespace

void ArmTestFaults() {
    const char* fault = std::getenv("REPLIKON_SIM_FAULT");
    if (!fault || !*fault) return;
    if (std::strcmp(fault, "startup") == 0) throw std::runtime_error("Test fault raised during start-up");
    if (std::strcmp(fault, "startup-memory") == 0) throw std::bad_alloc();
    if (std::strcmp(fault, "loop") == 0) {
        auto* timer = new kf::Timer(kf::App());
        timer->SetInterval(1500);
        timer->OnTimer = [](kf::Component*) { throw std::runtime_error("Test fault raised in the message loop"); };
    }
    if (std::strcmp(fault, "startup-access") == 0) WriteToBadAddress();
    if (std::strcmp(fault, "loop-access") == 0) {
        auto* timer = new kf::Timer(kf::App());
        timer->SetInterval(1500);
        timer->OnTimer = [](kf::Component*) { WriteToBadAddress(); };
    }
}
