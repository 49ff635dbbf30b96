// Simulated machines with a clone dock, and the device lists built over them, for the dock and
// device map tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/dock.h"
#include "devices/disk.h"
#include "devices/usb.h"
#include "sim/machine.h"
#include "tests/devices_hw_proxy.h"
#include "tests/sim_fixture.h"
#include "winsupport/os.h"

namespace docktest {

// Forwards to the machine; a write for which FailWrite answers true fails with a write fault.
class FaultyHardware : public ProxyHardware {
public:
    using ProxyHardware::ProxyHardware;
    std::function<bool(std::uint64_t offset, const std::uint8_t* data, std::uint32_t size)> FailWrite;
    int FailedWrites = 0;

    bool WriteAt(hw::Handle h, std::uint64_t o, const void* b, std::uint32_t s, std::uint32_t* d) override {
        if (FailWrite && FailWrite(o, static_cast<const std::uint8_t*>(b), s)) {
            ++FailedWrites;
            if (d) *d = 0;
            t->SetLastError(hw::kErrorWriteFault);
            return false;
        }
        return ProxyHardware::WriteAt(h, o, b, s, d);
    }

    // Device-interface registrations made and not yet released, by class.
    std::vector<hw::Guid> Registered;
    hw::Notification RegisterInterfaceNotification(hw::Window w, const hw::Guid& g) override {
        hw::Notification n = ProxyHardware::RegisterInterfaceNotification(w, g);
        if (n) {
            Registered.push_back(g);
            notifications_.push_back(n);
        }
        return n;
    }
    bool UnregisterNotification(hw::Notification n) override {
        for (std::size_t i = 0; i < notifications_.size(); ++i)
            if (notifications_[i] == n) {
                notifications_.erase(notifications_.begin() + static_cast<std::ptrdiff_t>(i));
                Registered.erase(Registered.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        return ProxyHardware::UnregisterNotification(n);
    }

private:
    std::vector<hw::Notification> notifications_;
};

// Image of `sectors` 512-byte sectors; every sector starts with its number, the rest is `fill`.
inline std::string MakeDiskImage(const std::string& name, std::uint32_t sectors, std::uint8_t fill,
                                 std::uint32_t sectorSize = 512) {
    std::string path = simtest::WorkDir() + "/" + name;
    simtest::MakeImage(path, sectorSize, sectors, {}, fill);
    return path;
}

class DockMachine : public ::testing::Test {
protected:
    void TearDown() override { Release(); }

    // Drops the device lists and the machine and deletes the images; Load may follow again.
    void Release() {
        tree_.Clear();
        hcis_ = nullptr;
        disks_ = nullptr;
        if (installed_) hw::SetHardware(previous_);
        installed_ = false;
        ResetOsState();
        owned_.reset(new sim::Machine);
        machine_ = owned_.get();
        proxy_.t = machine_;
        for (auto& p : images_) std::remove(p.c_str());
        images_.clear();
    }

    // A fresh image for a disk of this test (named after the test and the disk id).
    std::string Image(const std::string& id, std::uint32_t sectors = 4096, std::uint8_t fill = 0x11,
                      std::uint32_t sectorSize = 512) {
        std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (auto& c : tag)
            if (c == '/') c = '_';
        std::string path = MakeDiskImage("dock_" + tag + "_" + id + ".img", sectors, fill, sectorSize);
        images_.push_back(path);
        return path;
    }

    // An image with one partition (type 7) from sector 64 on, or two that share the space, for
    // lettered volumes.
    std::string PartitionedImage(const std::string& id, std::uint32_t sectors = 4096, bool two = false) {
        std::string path = simtest::WorkDir() + "/dock_" + id + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
        std::uint32_t half = (sectors - 64) / 2;
        if (two) simtest::MakeImage(path, 512, sectors, {{0x07, 64, half}, {0x06, 64 + half, half}}, 0x33);
        else simtest::MakeImage(path, 512, sectors, {{0x07, 64, sectors - 64}}, 0x33);
        images_.push_back(path);
        return path;
    }

    // The dock's USB device line (JM352 bridge, the dock maker's name).
    static std::string DockLine(const std::string& id, const std::string& on, const std::string& extra = std::string()) {
        return "usb " + id + " on=" + on + " vendor=152D product=2352 manufacturer=\"KVEX Technology Inc\" " +
               "product-name=\"Replikon Dock\" serial=" + id + "SER " + extra + "\n";
    }
    // A dock disk: fixed media, as SATA disks behind the bridge report.
    std::string DiskLine(const std::string& id, const std::string& on, const std::string& bay, std::uint8_t fill = 0x11,
                         const std::string& extra = std::string(), std::uint32_t sectors = 4096) {
        return "disk " + id + " on=" + on + (bay.empty() ? std::string() : " bay=" + bay) + " image=\"" +
               Image(id, sectors, fill) + "\" product=" + id + " removable=no " + extra + "\n";
    }
    static std::string Header() { return "machine windows=C:\\WINDOWS\ncontroller hc0 ports=4\n"; }

    // Loads the machine and builds the USB tree and the disk list over it.
    void Load(const std::string& text, bool enumerate = true) {
        std::string error;
        ASSERT_TRUE(machine_->LoadText(text, simtest::WorkDir(), &error)) << error;
        previous_ = hw::SetHardware(&proxy_);
        installed_ = true;
        ResetOsState();
        hcis_ = new clWinUsbHciList;
        disks_ = new clNtDiskList;
        tree_.AddList(hcis_);
        tree_.AddList(disks_);
        if (enumerate) Refresh();
    }
    void Refresh() {
        tree_.EnumerateAll();
        tree_.CrossLink();
    }

    // The present disk whose product (the machine file id) is `id`, or null.
    clDisk* Disk(const std::string& id) {
        std::string needle = "PROD_" + std::string(id);
        for (auto& c : needle) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (clDevice* d = disks_->FirstDevice(); d; d = clDeviceList::NextDevice(d))
            if (!d->Removed && d->Path &&
                (std::strstr(d->Path, (needle + "&").c_str()) || std::strstr(d->Path, (needle + "#").c_str())))
                return static_cast<clDisk*>(d);
        return nullptr;
    }
    // The first present disk that is not on the USB bus (the system disk of these machines).
    clDisk* FirstNonUsbDisk() {
        for (clDevice* d = disks_->FirstDevice(); d; d = clDeviceList::NextDevice(d))
            if (!d->Removed && static_cast<clDisk*>(d)->BusType != kBusUsb) return static_cast<clDisk*>(d);
        return nullptr;
    }

    std::vector<std::uint8_t> ImageSector(const std::string& id, std::uint64_t sector, std::uint32_t size = 512) {
        return simtest::ReadFileBytes(machine_->ImagePath(id), sector * size, size);
    }
    // The sector as the test image was made: its number, then the fill byte.
    static std::vector<std::uint8_t> Original(std::uint64_t sector, std::uint8_t fill, std::uint32_t size = 512) {
        std::vector<std::uint8_t> s(size, fill);
        StoreLe32(s.data(), static_cast<std::uint32_t>(sector));
        return s;
    }

    // The dock of disks a (fill 0x11) and b (fill 0x22) with both disks: its bays probed and paired
    // (A, B), and each probe sector put back and the only sector written. Null when it is no such dock.
    clJm352ReplikonDevice* ExpectPairedDock(clDevice* dock) {
        auto* jm = dynamic_cast<clJm352ReplikonDevice*>(dock);
        EXPECT_NE(jm, nullptr);
        if (!jm) return nullptr;
        EXPECT_EQ(jm->DiskCount(), 2);
        EXPECT_TRUE(jm->PairReady);
        EXPECT_EQ(jm->Slots[0].Bay, 'A');
        EXPECT_EQ(jm->Slots[1].Bay, 'B');
        EXPECT_EQ(ImageSector("a", kBayProbeSector), Original(kBayProbeSector, 0x11));
        EXPECT_EQ(ImageSector("b", kBayProbeSector), Original(kBayProbeSector, 0x22));
        EXPECT_TRUE(machine_->WritesWithin("a", {{kBayProbeSector, 1}}));
        EXPECT_TRUE(machine_->WritesWithin("b", {{kBayProbeSector, 1}}));
        return jm;
    }

    std::unique_ptr<sim::Machine> owned_{new sim::Machine};
    sim::Machine* machine_ = owned_.get();
    FaultyHardware proxy_{machine_};
    hw::IHardware* previous_ = nullptr;
    bool installed_ = false;
    clDeviceTree tree_;
    clWinUsbHciList* hcis_ = nullptr;
    clNtDiskList* disks_ = nullptr;
    std::vector<std::string> images_;
};

}  // namespace docktest
