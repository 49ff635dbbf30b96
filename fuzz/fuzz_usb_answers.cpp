// USB answers through the system's hub requests: node and connection information, descriptors
// (device, configuration, string, hub) from a node connection, connection names and driver keys.
// The simulated machine answers first; the input then replaces each answer: per request a
// mode byte (0 keep, 1 replace, 2 fail, 3 replace and claim a larger returned size), a length
// (u16) and the bytes. The whole USB tree is enumerated and every device's texts read.
#include <cstring>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/usb.h"
#include "fuzz/support/fuzz_support.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "winsupport/os.h"

namespace {

bool IsUsbRequest(uint32_t code) {
    switch (code) {
        case hw::kIoctlUsbGetNodeInformation:
        case hw::kIoctlUsbGetNodeConnectionInformation:
        case hw::kIoctlUsbGetDescriptorFromNodeConnection:
        case hw::kIoctlUsbGetNodeConnectionName:
        case hw::kIoctlUsbGetNodeConnectionDriverKeyName:
        case hw::kIoctlGetHcdDriverKeyName:
        case hw::kIoctlUsbGetNodeConnectionInformationEx: return true;
        default: return false;
    }
}

sim::Machine& GetMachine() {
    static sim::Machine* m = [] {
        auto* machine = new sim::Machine;
        std::string error;
        const char* text =
            "machine windows=C:\\WINDOWS\n"
            "controller hc0 ports=4\n"
            "hub hub1 on=hc0:2 ports=4\n"
            "usb dock on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" product-name=\"Dock\" serial=D1\n"
            "usb kbd on=hub1:3 vendor=046D product=C31C class=hid speed=low manufacturer=Logi product-name=\"Keyboard\"\n"
            "usb stick on=hub1:1 vendor=0781 product=5567 manufacturer=Maker product-name=\"Stick\" class=other\n";
        if (!machine->LoadText(text, ".", &error)) {
            std::fprintf(stderr, "fuzz_usb_answers: %s\n", error.c_str());
            std::exit(1);
        }
        return machine;
    }();
    return *m;
}

// Reads the texts of every device below the hub, as the dock list and the device map do.
void ReadTexts(clUsbHub* hub, int depth) {
    if (!hub || depth > 8) return;
    (void)hub->GetLocation();
    for (clKvexObject* o = GetFirst(hub); o; o = GetNext(o)) {
        auto* port = dynamic_cast<clUsbPort*>(o);
        clDevice* d = port ? port->PresentDevice() : nullptr;
        if (auto* child = dynamic_cast<clUsbHub*>(d)) {
            ReadTexts(child, depth + 1);
        } else if (auto* device = dynamic_cast<clUsbDevice*>(d)) {
            (void)device->GetDeviceDescriptor();
            (void)device->GetManufacturer();
            (void)device->GetProduct();
            (void)device->ManufacturerEquals("KVEX Technology Inc");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Machine& machine = GetMachine();
    fuzz::Input in(data, size);
    ProxyHardware proxy(&machine);
    proxy.onIoControl = [&](hw::Handle h, uint32_t code, const void* input, uint32_t inSize, void* out, uint32_t outSize,
                            uint32_t* returned, bool* result) {
        if (!IsUsbRequest(code)) return false;
        uint32_t got = 0;
        *result = machine.IoControl(h, code, input, inSize, out, outSize, &got);
        if (returned) *returned = got;
        const uint8_t mode = in.U8() & 3;
        if (mode == 0 || !out) return true;
        if (mode == 2) {
            *result = false;
            return true;
        }
        std::vector<uint8_t> bytes = in.Bytes(in.U16());
        // The request's own header (the port number and setup packet) stays in front.
        const uint32_t keep = code == hw::kIoctlUsbGetDescriptorFromNodeConnection ? 12 : 0;
        uint32_t n = 0;
        for (; n < bytes.size() && keep + n < outSize; ++n) static_cast<uint8_t*>(out)[keep + n] = bytes[n];
        *result = true;
        if (returned) *returned = mode == 3 ? outSize + 64 : keep + n;
        return true;
    };
    hw::IHardware* previous = hw::SetHardware(&proxy);
    ResetOsState();
    {
        clDeviceTree tree;
        auto* hcis = new clWinUsbHciList;
        tree.AddList(hcis);
        tree.EnumerateAll();
        tree.CrossLink();
        tree.EnumerateAll();
        for (clDevice* d = hcis->FirstDevice(); d; d = clDeviceList::NextDevice(d)) {
            (void)d->GetFriendlyName();
            if (auto* hci = dynamic_cast<clUsbHci*>(d)) ReadTexts(hci->RootHub, 0);
        }
        tree.Clear();
    }
    hw::SetHardware(previous);
    return 0;
}
