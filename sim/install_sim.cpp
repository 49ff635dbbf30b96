// Test and demo builds: the hardware is the simulated machine named by REPLIKON_SIM_MACHINE.
#include "platform/hw/install.h"
#include "sim/machine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace sim {

namespace {
std::unique_ptr<Machine> g_machine;

// REPLIKON_SIM_AUDIT=FILE with REPLIKON_SIM_AUDIT_DISKS=id,id,...: at exit, one line per recorded
// write of those disks ("id first count source"; source 0 host, 1 bridge, 2 layout), for scripts
// that check where a run wrote.
void WriteAuditFile() {
    const char* path = std::getenv("REPLIKON_SIM_AUDIT");
    const char* disks = std::getenv("REPLIKON_SIM_AUDIT_DISKS");
    if (!g_machine || !path || !*path || !disks) return;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return;
    std::stringstream list(disks);
    std::string id;
    while (std::getline(list, id, ',')) {
        if (id.empty()) continue;
        for (const SimWrite& w : g_machine->WritesTo(id))
            std::fprintf(f, "%s %llu %llu %d\n", id.c_str(), static_cast<unsigned long long>(w.first),
                         static_cast<unsigned long long>(w.count), static_cast<int>(w.source));
    }
    std::fprintf(f, "end\n");
    std::fclose(f);
}

// REPLIKON_SIM_TIMING=FILE: at exit, the modelled time of the run on the machine's timed disks
// (TimingReportText: busy time per disk and link, the total), for scripts that report it.
void WriteTimingFile() {
    const char* path = std::getenv("REPLIKON_SIM_TIMING");
    if (!g_machine || !path || !*path) return;
    const TimingReport report = g_machine->Timing();
    if (!report.active) return;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return;
    const std::string text = TimingReportText(report);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// REPLIKON_SIM_AUDIT_LIVE=FILE: the same lines, appended and flushed before each write reaches
// its image, so that a run that is killed still leaves the record of every write it made.
// REPLIKON_SIM_WRITE_DELAY_MS=N: each write first waits N real milliseconds, so that a script can
// stop the program between two writes of its choice.
// REPLIKON_SIM_READ_DELAY_MS=DISK:N: each read of DISK first waits N real milliseconds, so that a
// script can act while that disk is read (the verify reading the target back).
// REPLIKON_SIM_STOP_AFTER=DISK:N: the process ends at once, as if killed, when DISK is about to
// get its write N+1; the N writes before it are on the image, in order.
std::FILE* g_live = nullptr;
long g_writeDelay = 0;
std::string g_stopDisk;
long g_stopAfter = -1;
long g_stopCount = 0;
[[noreturn]] void StopAsKilled() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 137);
#endif
    std::_Exit(137);
}
void WriteLiveAudit(const std::string& disk, const SimWrite& w) {
    if (g_stopAfter >= 0 && disk == g_stopDisk && g_stopCount++ == g_stopAfter) StopAsKilled();
    if (g_live) {
        std::fprintf(g_live, "%s %llu %llu %d\n", disk.c_str(), static_cast<unsigned long long>(w.first),
                     static_cast<unsigned long long>(w.count), static_cast<int>(w.source));
        std::fflush(g_live);
    }
    if (g_writeDelay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_writeDelay));
}
}  // namespace

Machine* InstallMachineFromEnvironment(std::string* error) {
    const char* path = std::getenv("REPLIKON_SIM_MACHINE");
    if (!path || !*path) {
        if (error) *error = "REPLIKON_SIM_MACHINE is not set";
        return nullptr;
    }
    auto machine = std::make_unique<Machine>();
    if (!machine->LoadFile(path, error)) return nullptr;
    hw::SetHardware(machine.get());
    g_machine = std::move(machine);  // the previous machine (if any) is no longer installed
    static bool auditRegistered = false;
    if (!auditRegistered && std::getenv("REPLIKON_SIM_AUDIT")) {
        auditRegistered = true;
        std::atexit(WriteAuditFile);
    }
    static bool timingRegistered = false;
    if (!timingRegistered && std::getenv("REPLIKON_SIM_TIMING")) {
        timingRegistered = true;
        std::atexit(WriteTimingFile);
    }
    const char* live = std::getenv("REPLIKON_SIM_AUDIT_LIVE");
    if (live && *live && !g_live) g_live = std::fopen(live, "ab");
    const char* delay = std::getenv("REPLIKON_SIM_WRITE_DELAY_MS");
    if (delay && *delay) g_writeDelay = std::strtol(delay, nullptr, 10);
    const char* readDelay = std::getenv("REPLIKON_SIM_READ_DELAY_MS");
    if (readDelay && std::strchr(readDelay, ':'))
        SetReadDelay(std::string(readDelay, static_cast<std::size_t>(std::strchr(readDelay, ':') - readDelay)),
                     std::strtol(std::strchr(readDelay, ':') + 1, nullptr, 10));
    const char* stop = std::getenv("REPLIKON_SIM_STOP_AFTER");
    g_stopAfter = -1;
    if (stop && std::strchr(stop, ':')) {
        g_stopDisk.assign(stop, static_cast<std::size_t>(std::strchr(stop, ':') - stop));
        g_stopAfter = std::strtol(std::strchr(stop, ':') + 1, nullptr, 10);
        g_stopCount = 0;
    }
    if (g_live || g_writeDelay > 0 || g_stopAfter >= 0) SetWriteObserver(WriteLiveAudit);
    return g_machine.get();
}

// A machine file that cannot be loaded ends the program: running on without it would show an
// empty machine as if nothing were connected. The text goes to the error output and the debugger
// output (scripts read them) and, in the Windows build, into a message box.
[[noreturn]] void ReportMachineError(const std::string& error) {
    std::string text = "The machine file cannot be loaded:\n" + error;
    std::fprintf(stderr, "ReplikonSim: %s\n", text.c_str());
    std::fflush(stderr);
#ifdef _WIN32
    OutputDebugStringA(("ReplikonSim: " + text + "\n").c_str());
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], n);
    MessageBoxW(nullptr, wide.c_str(), L"ReplikonSim", MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
    ExitProcess(kMachineErrorExitCode);
#else
    std::exit(kMachineErrorExitCode);
#endif
}

}  // namespace sim

void InstallHardware() {
    // Without a machine file the null machine stays installed: nothing is present.
    const char* path = std::getenv("REPLIKON_SIM_MACHINE");
    if (!path || !*path) return;
    std::string error;
    if (!sim::InstallMachineFromEnvironment(&error)) sim::ReportMachineError(error);
}
