// The device map over the simulated machine: start-up, hot-plug through the message window's
// device events and debounced refresh, Dispatch and its announcement rules, and the docks that
// follow the arrivals and removals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/disk.h"
#include "devices/dock_list.h"
#include "devices/drive.h"
#include "devices/usb.h"
#include "tests/device_map_fixture.h"

using maptest::ManualMessageWindow;
using maptest::MapMachine;

namespace {

// Drives the device map over a machine described in text and checks what it announces. A test
// loads that text with StartMap, changes the machine with Plug and Unplug or sends a notice
// straight to the window, then lets the map work through Dispatch or Run. Notices mark what
// changed and start the wait for a refresh, while Dispatch calls the arrival and removal handlers,
// so the order of notice, Dispatch and check matters. The handlers fill arrived_ and removed_,
// which Forget clears between phases, and some tests put their own handlers in place to see order,
// refusal or docks.
class DeviceMapTest : public MapMachine {
protected:
    // System disk C: on SATA, a dock with disk a (bay A) and disk b (bay B, unplugged), a keyboard
    // on an external hub and a DVD drive.
    std::string Machine(const std::string& bPresent = "no", const std::string& extra = std::string()) {
        // Devices are declared above the ones that name them with on=, and extra goes last so that
        // it can refer to anything before it. bPresent ends up as disk b's present= value: "no"
        // leaves b to be plugged later, "yes" makes it part of the start-up.
        return Header() + DockLine("dock", "hc0:1") + DiskLine("a", "dock", "A", 0x11) +
               DiskLine("b", "dock", "B", 0x22, "present=" + bPresent) + "disk sys on=sata image=\"" +
               PartitionedImage("sys") + "\"\n" + "volume C on=sys:1 label=SYSTEM fs=NTFS\n" +
               "hub h1 on=hc0:2 ports=4\n" +
               "usb kbd on=h1:1 vendor=046D product=C31C class=hid speed=low manufacturer=Logi\n" +
               "hid kbdhid on=kbd\n" + "cdrom dvd on=ata\n" + extra;
    }
};

bool SameGuid(const hw::Guid& a, const hw::Guid& b) { return a == b; }

}  // namespace

TEST_F(DeviceMapTest, StartBuildsTheTreeAnnouncesWhatIsPresentAndRegistersTheClasses) {
    StartMap(Machine());
    // Tree order: host controllers, HID, disks, drives, optical drives.
    std::vector<std::uint16_t> kinds;
    // The objects directly under the tree are device lists, which is what makes this cast valid;
    // the devices themselves hang one level deeper.
    for (clKvexObject* o = map_->Tree->First; o; o = o->Next) kinds.push_back(static_cast<clDeviceList*>(o)->ListKind);
    EXPECT_EQ(kinds, (std::vector<std::uint16_t>{4, 3, 1, 2, 7}));
    EXPECT_TRUE(window_->Opened);

    EXPECT_EQ(Arrivals(kDeviceKindDisk), 2);  // a and the system disk
    EXPECT_EQ(Arrivals(kDeviceKindDrive), 1);
    EXPECT_EQ(Arrivals(kDeviceKindOptical), 1);
    EXPECT_EQ(Arrivals(kDeviceKindHid), 1);
    EXPECT_EQ(Arrivals(kDeviceKindUsbHci), 1);
    EXPECT_EQ(Arrivals(kDeviceKindUsbHub), 2);     // root hub and h1
    EXPECT_EQ(Arrivals(kDeviceKindUsbDevice), 2);  // dock and keyboard
    // Each once, and nothing more on a quiet Dispatch.
    std::vector<clDevice*> sorted = arrived_;
    // std::unique finds equal neighbours only, so the pointers are sorted first; a device
    // announced twice would then shorten the range.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    Forget();
    Run();
    EXPECT_TRUE(arrived_.empty());
    EXPECT_TRUE(removed_.empty());

    clDisk* system = map_->GetSystemDisk();
    ASSERT_NE(system, nullptr);
    // Volume C lies on the SATA disk, so neither dock disk may be picked as the system disk.
    EXPECT_NE(system->BusType, kBusUsb);

    const hw::Guid expected[] = {hw::kGuidUsbHostControllerInterface, hw::kGuidUsbHubInterface, hw::kGuidUsbDeviceInterface,
                                 hw::kGuidHidInterface, hw::kGuidDiskInterface, hw::kGuidCdRomInterface};
    // The count is asserted first because the loop below indexes six entries.
    ASSERT_EQ(proxy_.Registered.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(SameGuid(proxy_.Registered[i], expected[i])) << i;
    // The proxy outlives the map, so its list can still be read after the map is destroyed.
    map_.reset();
    EXPECT_TRUE(proxy_.Registered.empty()) << "every registration is released with the map";
}

TEST_F(DeviceMapTest, HotPlugOfADiskIsAnnouncedOnceAfterTheBurst) {
    StartMap(Machine());
    Forget();
    ASSERT_TRUE(machine_->Plug("b"));
    // The interface arrival enumerates at once; the refresh follows a second after the last notice.
    map_->Dispatch();
    // No time has been run yet, so this arrival can only come from the interface notice and not
    // from a refresh, as the zero RefreshCount below confirms.
    EXPECT_EQ(Arrivals(kDeviceKindDisk), 1);
    clDisk* b = MapDisk("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(arrived_.back(), b);
    EXPECT_EQ(map_->RefreshCount, 0);
    // Nine steps stay just inside the quiet period and the tenth ends it, which pins the delay
    // from both sides.
    Run(9);
    EXPECT_EQ(map_->RefreshCount, 0);
    Run(1);
    EXPECT_EQ(map_->RefreshCount, 1);
    // Thirty further steps would be enough for three more waits, so the refresh does not repeat by
    // itself, and its enumeration does not announce the known disk again.
    Run(30);
    EXPECT_EQ(map_->RefreshCount, 1);
    EXPECT_EQ(Arrivals(kDeviceKindDisk), 1);

    // Removal: reported while the object still exists, then it is gone.
    Forget();
    // The path is copied because b no longer exists once its removal has been reported.
    std::string path = b->Path;
    // This handler replaces the recording one, so it has to add to removed_ itself for the count
    // below.
    map_->OnDeviceRemoval = [&](clDevice* d) {
        EXPECT_EQ(d, b);
        EXPECT_EQ(std::string(d->Path), path);
        removed_.push_back(d);
    };
    ASSERT_TRUE(machine_->Unplug("b"));
    Run();
    EXPECT_EQ(removed_.size(), 1u);
    EXPECT_EQ(MapDisk("b"), nullptr);
    // Disk a and the system disk are left.
    EXPECT_EQ(ListCount(kDeviceKindDisk), 2);
}

TEST_F(DeviceMapTest, BurstOfNoticesGivesOneRefresh) {
    StartMap(Machine());
    // Notices arrive three steps apart for 5 * 6 = 30 steps, three times the quiet period. The
    // refresh count stays 0 only if a new notice starts the wait again.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(machine_->Plug("b"));
        Run(3);
        ASSERT_TRUE(machine_->Unplug("b"));
        Run(3);
    }
    ASSERT_TRUE(machine_->Plug("b"));
    EXPECT_EQ(map_->RefreshCount, 0);
    Run(10);
    EXPECT_EQ(map_->RefreshCount, 1);
    ASSERT_NE(MapDisk("b"), nullptr);
    EXPECT_EQ(ListCount(kDeviceKindDisk), 3);
    // A resume from suspend is a change notice too.
    window_->Notify(WM_KVEX_POWER_BROADCAST, hw::kPbtApmResumeSuspend, nullptr, 0);
    Run(10);
    EXPECT_EQ(map_->RefreshCount, 2);
}

TEST_F(DeviceMapTest, RemovalWithoutAHandlerWaitsForOne) {
    StartMap(Machine("yes"));
    clDisk* b = MapDisk("b");
    ASSERT_NE(b, nullptr);
    map_->OnDeviceRemoval = nullptr;
    ASSERT_TRUE(machine_->Unplug("b"));
    // Twenty steps cover the removal notice as well as the refresh after it, so neither may delete
    // the disk while nobody can be told.
    Run(20);
    EXPECT_TRUE(b->Removed);
    EXPECT_EQ(MapDisk("b"), b) << "kept, removed, until a handler is assigned";
    Forget();
    // One Dispatch after the handlers are back is enough; no new notice is needed, because the
    // disk still carries its Removed mark.
    BindHandlers();
    map_->Dispatch();
    EXPECT_EQ(removed_.size(), 1u);
    // Compare the address only: the map has let go of the disk by now, so b must not be
    // dereferenced.
    EXPECT_EQ(removed_[0], b);
    EXPECT_EQ(MapDisk("b"), nullptr);
}

TEST_F(DeviceMapTest, HeldRemovalsAreReportedWhenReleased) {
    StartMap(Machine("yes"));
    clDisk* b = MapDisk("b");
    ASSERT_NE(b, nullptr);
    Forget();
    // The hold is set before the unplug, otherwise the removals could be reported at the first
    // Dispatch inside Run.
    map_->HoldRemovals = true;
    // Unplugging the dock takes disks a and b with it, which gives the two disk removals and the
    // one USB device removal expected after the release.
    ASSERT_TRUE(machine_->Unplug("dock"));
    Run(20);
    EXPECT_TRUE(removed_.empty());
    EXPECT_EQ(MapDisk("b"), b);
    map_->HoldRemovals = false;
    map_->Dispatch();
    EXPECT_EQ(Removals(kDeviceKindDisk), 2);
    EXPECT_EQ(Removals(kDeviceKindUsbDevice), 1);
    EXPECT_EQ(MapDisk("a"), nullptr);
    EXPECT_EQ(MapDisk("b"), nullptr);
}

TEST_F(DeviceMapTest, HandlerThatClearsAnnouncedSeesTheDeviceAgain) {
    StartMap(Machine());
    int offers = 0;
    // The disks present at start were announced before this handler was set, so b is the one disk
    // it gets to see.
    map_->OnDeviceArrival = [&](clDevice* d) {
        if (d->DeviceKind != kDeviceKindDisk) return;
        // Clearing Announced inside the handler makes the next Dispatch offer the disk again. The
        // second offer leaves the mark alone, so the third Dispatch adds nothing: the count goes
        // 1, 2, 2.
        if (++offers == 1) d->Announced = false;  // not ready yet
    };
    ASSERT_TRUE(machine_->Plug("b"));
    map_->Dispatch();
    EXPECT_EQ(offers, 1);
    map_->Dispatch();
    EXPECT_EQ(offers, 2);
    map_->Dispatch();
    EXPECT_EQ(offers, 2);
}

TEST_F(DeviceMapTest, UsbSubtreeRemovalReportsEverythingBelowTheHub) {
    StartMap(Machine("yes"));
    Forget();
    std::vector<std::uint16_t> order;
    // Kinds are stored instead of pointers, because the devices are gone by the time the order is
    // examined.
    map_->OnDeviceRemoval = [&](clDevice* d) { order.push_back(d->DeviceKind); };
    ASSERT_TRUE(machine_->Unplug("h1"));
    Run();
    // The keyboard (USB device) before its hub; its HID goes with it.
    auto device = std::find(order.begin(), order.end(), kDeviceKindUsbDevice);
    auto hub = std::find(order.begin(), order.end(), kDeviceKindUsbHub);
    ASSERT_NE(device, order.end());
    ASSERT_NE(hub, order.end());
    // The distance from the start is the position in the reports, so the smaller one was reported
    // earlier.
    EXPECT_LT(device - order.begin(), hub - order.begin());
    EXPECT_EQ(std::count(order.begin(), order.end(), kDeviceKindHid), 1);
    EXPECT_EQ(ListCount(kDeviceKindHid), 0);

    Forget();
    // Puts the recording handlers back in place of the one that writes to the local vector.
    BindHandlers();
    ASSERT_TRUE(machine_->Plug("h1"));
    Run();
    EXPECT_EQ(Arrivals(kDeviceKindUsbHub), 1);
    EXPECT_EQ(Arrivals(kDeviceKindUsbDevice), 1);
    EXPECT_EQ(Arrivals(kDeviceKindHid), 1);
}

TEST_F(DeviceMapTest, MarkAllRemovedReportsEveryDeviceAndTheRefreshBringsThemBack) {
    StartMap(Machine("yes"));
    // Taken before Forget empties arrived_; both later counts are measured against it.
    int present = static_cast<int>(arrived_.size());
    Forget();
    // Marking changes the map alone. The machine still has its devices, which is why the next
    // refresh can find the same number again.
    map_->MarkAllRemovedAll();
    map_->Dispatch();
    EXPECT_EQ(static_cast<int>(removed_.size()), present);
    for (std::uint16_t kind : {1, 2, 3, 4, 7}) EXPECT_EQ(ListCount(kind), 0) << kind;
    window_->Notify(WM_KVEX_POWER_BROADCAST, hw::kPbtApmResumeSuspend, nullptr, 0);
    Run(10);
    EXPECT_EQ(static_cast<int>(arrived_.size()), present);
}

TEST_F(DeviceMapTest, VolumeArrivalAddsItsDrivesWithoutAnInterfaceMessage) {
    // Disk b carries volumes E: and F:; only the volume broadcast reaches the window.
    std::string text = Header() + DockLine("dock", "hc0:1") + DiskLine("a", "dock", "A") +
                       "disk b on=dock bay=B removable=no present=no product=b image=\"" +
                       PartitionedImage("b", 8192, true) + "\"\n" + "disk sys on=sata image=\"" + PartitionedImage("sys") +
                       "\"\n" + "volume C on=sys:1 fs=NTFS\nvolume E on=b:1 fs=NTFS\nvolume F on=b:2 fs=FAT16\n";
    StartMap(text, [](const hw::DeviceChange& c) {
        // Keeps only records whose type field, the second 32-bit value, says volume. Notices
        // without a record, or too short to hold that field, are dropped first so that the load
        // never reads past the end.
        if (!c.record || c.recordSize < 8) return false;
        return LoadLe32(static_cast<const std::uint8_t*>(c.record) + 4) == hw::kDbtDevtypVolume;
    });
    ASSERT_NE(map_->DriveList, nullptr);
    EXPECT_EQ(map_->DriveList->FindDrive('E'), nullptr);
    Forget();
    ASSERT_TRUE(machine_->Plug("b"));
    map_->Dispatch();
    EXPECT_EQ(Arrivals(kDeviceKindDrive), 2);
    ASSERT_NE(map_->DriveList->FindDrive('E'), nullptr);
    ASSERT_NE(map_->DriveList->FindDrive('F'), nullptr);
    EXPECT_EQ(Arrivals(kDeviceKindDisk), 0) << "the disk itself waits for the refresh";
    // The same notice again adds nothing.
    std::vector<std::uint8_t> record = maptest::VolumeRecord((1u << 4) | (1u << 5), false);
    window_->Notify(WM_KVEX_DEVICE_CHANGE, hw::kDbtDeviceArrival, record.data(), static_cast<std::uint32_t>(record.size()));
    map_->Dispatch();
    EXPECT_EQ(Arrivals(kDeviceKindDrive), 2);

    // Removal by the volume notice alone.
    std::vector<std::uint8_t> gone = maptest::VolumeRecord(1u << 4, false);
    window_->Notify(WM_KVEX_DEVICE_CHANGE, hw::kDbtDeviceRemoveComplete, gone.data(), static_cast<std::uint32_t>(gone.size()));
    map_->Dispatch();
    EXPECT_EQ(Removals(kDeviceKindDrive), 1);
    EXPECT_EQ(map_->DriveList->FindDrive('E'), nullptr);
}

TEST_F(DeviceMapTest, QueryRemoveClosesTheDisksHandle) {
    StartMap(Machine("yes"));
    clDisk* b = MapDisk("b");
    ASSERT_NE(b, nullptr);
    std::vector<std::uint8_t> sector(512);
    std::size_t before = machine_->OpenHandleCount();
    // The read leaves the disk's handle open, which raises the count above the value taken before
    // it. Windows cannot finish a safe removal while such a handle is held, so the query must
    // bring the count back.
    ASSERT_TRUE(b->ReadDiskSectors(0, sector.data(), 1));
    ASSERT_GT(machine_->OpenHandleCount(), before);
    std::string name = std::string("\\\\?\\") + b->Path;
    // The notice names the disk with a prefix and in lower case, unlike the stored Path, so the
    // map has to match without regard to either.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::uint8_t> record = maptest::InterfaceRecord(name);
    window_->Notify(WM_KVEX_DEVICE_CHANGE, hw::kDbtDeviceQueryRemove, record.data(), static_cast<std::uint32_t>(record.size()));
    EXPECT_EQ(machine_->OpenHandleCount(), before);
    // A query only asks for permission; the disk is still there and must not be marked.
    EXPECT_FALSE(b->Removed);
    // Malformed records (too short, size beyond the bytes at hand) are ignored.
    record.resize(20);
    window_->Notify(WM_KVEX_DEVICE_CHANGE, hw::kDbtDeviceRemoveComplete, record.data(), static_cast<std::uint32_t>(record.size()));
    window_->Notify(WM_KVEX_DEVICE_CHANGE, hw::kDbtDeviceRemoveComplete, record.data(), 6);
    map_->Dispatch();
    EXPECT_FALSE(b->Removed);
}

// The docks follow the map as the page list makes them: one dock, one disk, then the pair.
TEST_F(DeviceMapTest, DockFollowsArrivalsAndRemovals) {
    clDockList docks;
    StartMap(Machine());
    auto arrival = [&](clDevice* d) {
        if (d->DeviceKind == kDeviceKindDisk) {
            clDockList::Offer offer = docks.OfferDisk(static_cast<clDisk*>(d), map_->GetSystemDisk());
            // The first dock created becomes the current one and stays so, since the field is
            // filled only while it is empty.
            if (offer.Result == clDockList::kOfferCreated && !docks.CurrentDock) docks.CurrentDock = offer.Dock;
        }
        // Offering a disk may open it, so the handler closes the device before it returns; the
        // handle check further down depends on this.
        d->Close();
    };
    auto removal = [&](clDevice* d) {
        // The dock list must let go of the disk here, because the map deletes it after the handler
        // returns.
        if (d->DeviceKind == kDeviceKindDisk) docks.WithdrawDisk(static_cast<clDisk*>(d));
        d->Close();
    };
    // The disks that were present at start are offered again through a fresh announcement.
    map_->OnDeviceArrival = arrival;
    map_->OnDeviceRemoval = removal;
    map_->MarkAllRemovedAll();
    map_->Dispatch();
    // This notice carries no record and names no device, so the disks come back through the
    // refresh alone.
    window_->Notify(WM_KVEX_DEVICE_CHANGE, hw::kDbtDevNodesChanged, nullptr, 0);
    Run(10);
    ASSERT_NE(docks.CurrentDock, nullptr);
    // Disk a counts; the system disk was offered too but does not join the dock.
    EXPECT_EQ(docks.CurrentDock->DiskCount(), 1);

    ASSERT_TRUE(machine_->Plug("b"));
    Run();
    ASSERT_NE(docks.CurrentDock, nullptr);
    ASSERT_EQ(docks.CurrentDock->DiskCount(), 2);
    auto* jm = ExpectPairedDock(docks.CurrentDock);
    ASSERT_NE(jm, nullptr);
    for (clDevice* d = map_->Tree->FirstOfKind(kDeviceKindDisk); d; d = clDeviceList::NextDevice(d))
        EXPECT_EQ(static_cast<clNtDisk*>(d)->Handle, hw::kInvalidHandle) << "no disk left open after the events";

    ASSERT_TRUE(machine_->Unplug("a"));
    Run();
    ASSERT_NE(docks.CurrentDock, nullptr);
    EXPECT_EQ(docks.CurrentDock->DiskCount(), 1);
    // jm is read after a has gone, which relies on the dock staying alive as long as b is in it.
    EXPECT_FALSE(jm->PairReady);
    ASSERT_TRUE(machine_->Unplug("dock"));
    Run();
    // Nothing in this test clears CurrentDock: withdrawing the last disk makes the list drop the
    // dock and the pointer to it.
    EXPECT_EQ(docks.CurrentDock, nullptr);
    EXPECT_EQ(Count(&docks), 0);
}

