// Test and demo builds: the hardware is the simulated machine named by REPLIKON_SIM_MACHINE.
#include "platform/hw/install.h"
#include "sim/machine.h"

#include <cstdlib>
#include <memory>

namespace sim {

namespace {
std::unique_ptr<Machine> g_machine;
}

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
    return g_machine.get();
}

}  // namespace sim

void InstallHardware() {
    std::string error;
    // Without a machine file the null machine stays installed: nothing is present.
    sim::InstallMachineFromEnvironment(&error);
}
