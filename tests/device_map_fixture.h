// A device map over the simulated machine with a message window driven by the test: the
// machine's hot-plug notices come in as the window's device-change messages, time as ticks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_broadcast.h"
#include "devices/device_map.h"
#include "devices/drive.h"
#include "tests/dock_fixture.h"

namespace maptest {

// Handles messages as the hidden window does: every message to OnMessage first, change notices
// debounced into OnDevicesChanged, device records decoded into OnDeviceEvent.
class ManualMessageWindow : public clMapMessageWindow {
public:
    static constexpr hw::Window kWindow = 0x5EED0;

    bool Open() override {
        Opened = true;
        return true;
    }
    void Close() override { Opened = false; }
    hw::Window GetWindow() const override { return Opened ? kWindow : 0; }

    void Notify(std::uint32_t message, std::uint32_t wParam, const void* record, std::uint32_t size) {
        if (!Opened) return;
        clMapMessage m;
        m.Message = message;
        m.WParam = wParam;
        m.LParam = reinterpret_cast<intptr_t>(record);
        if (OnMessage) OnMessage(m);
        if (message == WM_KVEX_POWER_BROADCAST) {
            if (wParam == hw::kPbtApmResumeSuspend) Debounce.MarkChanged();
        } else if (message == WM_KVEX_DEVICE_CHANGE) {
            if (wParam == hw::kDbtDevNodesChanged) {
                Debounce.MarkChanged();
            } else if (int event = DeviceEventOf(wParam)) {
                Debounce.MarkChanged();
                DeviceBroadcastData data = DecodeDeviceBroadcast(record, record ? size : 0);
                if (data.Kind != kDeviceDataNone && OnDeviceEvent) {
                    uintptr_t value = data.Kind == kDeviceDataInterface ? reinterpret_cast<uintptr_t>(data.Name.c_str())
                                                                        : data.Value;
                    if (value) OnDeviceEvent(value, data.Kind, event);
                }
            }
        }
    }
    // One 100 ms timer tick.
    void Tick() {
        if (!Opened) return;
        switch (Debounce.Tick()) {
            case 1:
                if (OnDevicesChanged) OnDevicesChanged();
                break;
            case 2:
                if (OnTick) OnTick();
                break;
            default:
                break;
        }
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) Tick();
    }

    bool Opened = false;
    clChangeDebounce Debounce;
};

// Broadcast records with the system's layout.
inline std::vector<std::uint8_t> VolumeRecord(std::uint32_t mask, bool media) {
    std::vector<std::uint8_t> r(20, 0);
    StoreLe32(&r[0], 20);
    StoreLe32(&r[4], hw::kDbtDevtypVolume);
    StoreLe32(&r[12], mask);
    r[16] = media ? 1 : 0;
    return r;
}
inline std::vector<std::uint8_t> InterfaceRecord(const std::string& name) {
    std::vector<std::uint8_t> r(28 + 2 * (name.size() + 1), 0);
    StoreLe32(&r[0], static_cast<std::uint32_t>(r.size()));
    StoreLe32(&r[4], hw::kDbtDevtypDeviceInterface);
    std::memcpy(&r[12], &hw::kGuidDiskInterface, 16);
    for (std::size_t i = 0; i < name.size(); ++i) r[28 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    return r;
}

class MapMachine : public docktest::DockMachine {
protected:
    void TearDown() override {
        map_.reset();
        if (machine_) machine_->SetDeviceChangeListener(nullptr);
        docktest::DockMachine::TearDown();
    }

    // Loads the machine (no lists of the fixture's own) and starts the map; the machine's
    // notices reach the window. `filter` may drop some of them.
    void StartMap(const std::string& text, std::function<bool(const hw::DeviceChange&)> filter = nullptr) {
        std::string error;
        ASSERT_TRUE(machine_->LoadText(text, simtest::WorkDir(), &error)) << error;
        previous_ = hw::SetHardware(&proxy_);
        installed_ = true;
        ResetOsState();
        machine_->SetDeviceChangeListener([this, filter](const hw::DeviceChange& c) {
            if (c.window != 0 && c.window != ManualMessageWindow::kWindow) return;
            if (filter && !filter(c)) return;
            if (window_) window_->Notify(c.message, c.wParam, c.record, c.recordSize);
        });
        map_.reset(new TclWinDiskDriveOpticalMap);
        map_->MessageWindowFactory = [this]() {
            window_ = new ManualMessageWindow;
            return window_;
        };
        BindHandlers();
        ASSERT_TRUE(map_->StartMap());
    }

    // Records arrivals and removals (kind and friendly path) as the page list's handlers would see them.
    void BindHandlers() {
        map_->OnDeviceArrival = [this](clDevice* d) { arrived_.push_back(d); };
        map_->OnDeviceRemoval = [this](clDevice* d) {
            EXPECT_TRUE(d->Removed);
            removed_.push_back(d);
            removedKinds_.push_back(d->DeviceKind);
        };
    }

    int Arrivals(std::uint16_t kind) const {
        int n = 0;
        for (clDevice* d : arrived_) n += d->DeviceKind == kind;
        return n;
    }
    int Removals(std::uint16_t kind) const {
        int n = 0;
        for (std::uint16_t k : removedKinds_) n += k == kind;
        return n;
    }
    void Forget() {
        arrived_.clear();
        removed_.clear();
        removedKinds_.clear();
    }
    // What the shell's timers do for one second: ticks, and a Dispatch on each.
    void Run(int ticks = 10) {
        for (int i = 0; i < ticks; ++i) {
            window_->Tick();
            map_->Dispatch();
        }
    }
    clDisk* MapDisk(const std::string& id) {
        std::string needle = "PROD_" + id;
        for (auto& c : needle) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (clDevice* d = map_->Tree->FirstOfKind(kDeviceKindDisk); d; d = clDeviceList::NextDevice(d))
            if (d->Path && (std::strstr(d->Path, (needle + "&").c_str()) || std::strstr(d->Path, (needle + "#").c_str())))
                return static_cast<clDisk*>(d);
        return nullptr;
    }
    int ListCount(std::uint16_t kind) const {
        clDeviceList* l = map_->Tree->FindList(kind);
        return l ? Count(l) : -1;
    }

    std::unique_ptr<TclWinDiskDriveOpticalMap> map_;
    ManualMessageWindow* window_ = nullptr;  // owned by the map
    std::vector<clDevice*> arrived_, removed_;
    std::vector<std::uint16_t> removedKinds_;
};

}  // namespace maptest
