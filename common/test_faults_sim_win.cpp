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
// Endless recursion with a frame the compiler must keep: a stack overflow.
volatile int g_depth = 0;
volatile int g_depthLimit = 0x7fffffff;
__attribute__((noinline)) int Recurse(int n) {
    volatile char frame[4096];
    frame[n & 4095] = char(n);
    g_depth = n;
    if (n >= g_depthLimit) return frame[0];
    return Recurse(n + 1) + frame[(n * 7) & 4095];
}
void OverflowTheStack() { g_depth = Recurse(g_depth); }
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
    if (std::strcmp(fault, "startup-stack") == 0) OverflowTheStack();
    if (std::strcmp(fault, "loop-stack") == 0) {
        auto* timer = new kf::Timer(kf::App());
        timer->SetInterval(1500);
        timer->OnTimer = [](kf::Component*) { OverflowTheStack(); };
    }
    if (std::strcmp(fault, "loop-access") == 0) {
        auto* timer = new kf::Timer(kf::App());
        timer->SetInterval(1500);
        timer->OnTimer = [](kf::Component*) { WriteToBadAddress(); };
    }
}
