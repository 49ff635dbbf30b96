// Test and demo builds: the hardware is the simulated machine named by REPLIKON_SIM_MACHINE.
#include "platform/hw/install.h"
#include "sim/machine.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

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
