// The device map under Windows: the simulated machine's hot-plug arrives as real WM_DEVICECHANGE
// messages at the map's hidden TclWinMessage window; one refresh per burst, arrivals and removals
// dispatched on a poll timer, and the dock following them.
#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/device_map_win.h"
#include "devices/dock_list.h"
#include "devices/disk.h"
#include "tests/dock_fixture.h"

namespace {

// Runs the Windows device map with its real hidden window over the simulated machine, in real
// time. Start loads the machine, installs the hardware proxy, sets the handlers and starts the
// map; the handlers count disks and pass them to docks_. Plug and Unplug then lead to window
// messages, which Pump delivers while it calls Dispatch at intervals. The tests wait for a total
// number of refreshes and then compare the counters, the dock and the disk list.
class WinMapTest : public docktest::DockMachine {
protected:
    void TearDown() override {
        // The map goes before the base fixture tears down, while the machine it works on and the
        // members its handlers use still exist.
        map_.reset();
        docktest::DockMachine::TearDown();
    }

    void Start(const std::string& bPresent) {
        std::string text = Header() + DockLine("dock", "hc0:1") + DiskLine("a", "dock", "A", 0x11) +
                           DiskLine("b", "dock", "B", 0x22, "present=" + bPresent) + "disk sys on=sata image=\"" +
                           PartitionedImage("sys") + "\"\nvolume C on=sys:1 label=SYSTEM fs=NTFS\n";
        std::string error;
        ASSERT_TRUE(machine_->LoadText(text, simtest::WorkDir(), &error)) << error;
        // The proxy has to be installed before the map is created and started, because starting
        // enumerates the disks through the current hardware.
        previous_ = hw::SetHardware(&proxy_);
        installed_ = true;
        ResetOsState();
        map_.reset(CreateDeviceMap());
        map_->OnMessage = [this](clMapMessage& m) {
            if (m.Message == WM_DEVICECHANGE) ++deviceChanges_;
        };
        // Set before StartMap, so the disks present at start already pass through here and are
        // counted and offered to the docks.
        map_->OnDeviceArrival = [this](clDevice* d) {
            if (d->DeviceKind == kDeviceKindDisk) {
                ++diskArrivals_;
                clDockList::Offer offer = docks_.OfferDisk(static_cast<clDisk*>(d), map_->GetSystemDisk());
                if (offer.Result == clDockList::kOfferCreated && !docks_.CurrentDock) docks_.CurrentDock = offer.Dock;
            }
            d->Close();
        };
        map_->OnDeviceRemoval = [this](clDevice* d) {
            if (d->DeviceKind == kDeviceKindDisk) {
                ++diskRemovals_;
                docks_.WithdrawDisk(static_cast<clDisk*>(d));
            }
            d->Close();
        };
        ASSERT_TRUE(map_->StartMap());
        ASSERT_NE(GetWinMessageWindow(map_.get()), nullptr);
        ASSERT_TRUE(IsWindow(GetWinMessageWindow(map_.get())->GetWindow()));
    }

    // Runs the message loop for a while, dispatching the map every 100 ms as the poll timer does.
    void Pump(DWORD milliseconds) {
        DWORD start = GetTickCount();
        DWORD lastDispatch = start;
        MSG msg;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 0x20, that is 32 ms.
        while (GetTickCount() - start < milliseconds) {
            // PeekMessageW returns at once when the queue is empty, so the loop gets back to its
            // clock; GetMessageW would block without messages.
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (GetTickCount() - lastDispatch >= 100) {
                map_->Dispatch();
                lastDispatch = GetTickCount();
            }
            Sleep(10);
        }
        // Handles notices that came in after the last timed Dispatch, less than 100 ms ago, before
        // the caller checks anything.
        map_->Dispatch();
    }
    // Pumps until the map has run `refreshes` refreshes (at most `limit` ms), then a little longer.
    void PumpUntilRefreshed(int refreshes, DWORD limit = 30000) {
        DWORD start = GetTickCount();
        while (map_->RefreshCount < refreshes && GetTickCount() - start < limit) Pump(100);
        // Running into the limit is not reported here; the caller's check of RefreshCount fails
        // instead. The extra time lets Dispatch announce what the refresh found.
        Pump(300);
    }

    // A missing list gives -1, so it cannot pass for an empty one.
    int ListCountOfDisks() const { return map_->DiskList ? Count(map_->DiskList) : -1; }

    std::unique_ptr<TclWinDiskDriveOpticalMap> map_;
    clDockList docks_;
    int deviceChanges_ = 0, diskArrivals_ = 0, diskRemovals_ = 0;
};

}  // namespace

TEST_F(WinMapTest, HotPlugArrivesAsDeviceChangeMessagesAndTheDockFollows) {
    Start("no");
    EXPECT_EQ(diskArrivals_, 2);  // a and the system disk
    ASSERT_NE(docks_.CurrentDock, nullptr);
    EXPECT_EQ(docks_.CurrentDock->DiskCount(), 1);
    // Longer than the one-second quiet period, so a refresh wrongly started by the start-up would
    // have run by now.
    Pump(1500);
    EXPECT_EQ(map_->RefreshCount, 0) << "no change, no refresh";

    ASSERT_TRUE(machine_->Plug("b"));
    PumpUntilRefreshed(1);
    EXPECT_GE(deviceChanges_, 2) << "a burst of several messages";
    EXPECT_EQ(map_->RefreshCount, 1) << "one refresh per burst";
    EXPECT_EQ(diskArrivals_, 3);
    ASSERT_NE(docks_.CurrentDock, nullptr);
    ASSERT_EQ(docks_.CurrentDock->DiskCount(), 2);
    auto* jm = ExpectPairedDock(docks_.CurrentDock);
    ASSERT_NE(jm, nullptr);

    ASSERT_TRUE(machine_->Unplug("a"));
    // RefreshCount is a running total, so the three changes of this test wait for 1, 2 and 3.
    PumpUntilRefreshed(2);
    EXPECT_EQ(map_->RefreshCount, 2);
    EXPECT_EQ(diskRemovals_, 1);
    ASSERT_NE(docks_.CurrentDock, nullptr);
    EXPECT_EQ(docks_.CurrentDock->DiskCount(), 1);
    EXPECT_FALSE(jm->PairReady);

    ASSERT_TRUE(machine_->Unplug("dock"));
    PumpUntilRefreshed(3);
    // One removal for a and one for b, which goes with the dock; the system disk stays.
    EXPECT_EQ(diskRemovals_, 2);
    EXPECT_EQ(docks_.CurrentDock, nullptr);
    EXPECT_EQ(Count(&docks_), 0);
}

TEST_F(WinMapTest, MalformedDeviceChangeRecordsAreIgnored) {
    Start("yes");
    HWND window = GetWinMessageWindow(map_.get())->GetWindow();
    int disks = ListCountOfDisks();
    // Records of the wrong size or type, and a pointer that cannot be read.
    std::vector<std::uint8_t> shortRecord(8, 0);
    StoreLe32(&shortRecord[0], 8);
    StoreLe32(&shortRecord[4], DBT_DEVTYP_DEVICEINTERFACE);
    // Claims 0x7FFFFFFF bytes in a buffer of 32, so the size field cannot be used as a bound.
    std::vector<std::uint8_t> oversized(32, 0);
    StoreLe32(&oversized[0], 0x7FFFFFFF);
    StoreLe32(&oversized[4], DBT_DEVTYP_VOLUME);
    // The size is right, but the name that starts at byte 28 has no terminator in its 12 bytes.
    std::vector<std::uint8_t> unterminated(40, 'A');
    StoreLe32(&unterminated[0], 40);
    StoreLe32(&unterminated[4], DBT_DEVTYP_DEVICEINTERFACE);
    for (auto* r : {&shortRecord, &oversized, &unterminated}) {
        // SendMessageW returns after the window procedure has run, so the local buffers outlive
        // their use.
        SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(r->data()));
        SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(r->data()));
    }
    // The address is not null, so a null check does not catch it, yet Windows keeps the lowest 64
    // KB unmapped and reading there faults.
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, static_cast<LPARAM>(0x10));
    PumpUntilRefreshed(1);
    EXPECT_EQ(map_->RefreshCount, 1) << "the notices still count as changes";
    EXPECT_EQ(ListCountOfDisks(), disks);
    EXPECT_EQ(diskRemovals_, 0);
}
