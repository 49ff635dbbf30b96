// Hot-plug notifications, eject, fault injection and the write audit of the simulated machine.
#include "tests/sim_fixture.h"

using simtest::SimFixture;

namespace {

// A notification as the listener saw it, with its record decoded.
struct Seen {
    // Stays 0 for a broadcast, which is how tests tell it from a notification sent to a registered
    // window.
    hw::Window window = 0;
    std::uint32_t wParam = 0;
    std::uint32_t type = 0xFFFFFFFF;  // no record
    std::uint32_t mask = 0;
    std::uint16_t flags = 0;
    std::string name;
};

// Adds a recorder to the fixture: Load the machine, call Listen, cause an event, then query seen_
// with Count or Volume. Plug, Unplug and the media calls deliver before they return, so the tests
// look at seen_ right after them. A device lost during a transfer is different: its notifications
// wait for FlushNotifications.
class HotPlug : public SimFixture {
protected:
    // Copies what it needs out of the record, so no Seen refers to the record after the callback
    // returns.
    void Listen() {
        m_.SetDeviceChangeListener([this](const hw::DeviceChange& c) {
            Seen s;
            s.window = c.window;
            s.wParam = c.wParam;
            EXPECT_EQ(c.message, WM_KVEX_DEVICE_CHANGE);
            if (c.record) {
                auto* r = static_cast<const std::uint8_t*>(c.record);
                // A record starts with its own size, then its type at offset 4. A volume record
                // has the drive mask at 12 and flags at 16; an interface record has a class GUID
                // at 12 and the name from 28 on.
                EXPECT_EQ(LoadLe32(r), c.recordSize);
                s.type = LoadLe32(r + 4);
                if (s.type == hw::kDbtDevtypVolume) {
                    s.mask = LoadLe32(r + 12);
                    s.flags = LoadLe16(r + 16);
                } else if (s.type == hw::kDbtDevtypDeviceInterface) {
                    // Reads the UTF-16 name two bytes at a time up to a zero unit or the record's
                    // end. The cast keeps the low byte, which is enough for ASCII device paths.
                    for (std::size_t i = 28; i + 1 < c.recordSize && LoadLe16(r + i); i += 2) s.name += static_cast<char>(LoadLe16(r + i));
                }
            }
            seen_.push_back(s);
        });
    }
    // Pass type 0xFFFFFFFF to count notifications that came without a record.
    int Count(std::uint32_t wParam, std::uint32_t type) const {
        int n = 0;
        for (auto& s : seen_) n += s.wParam == wParam && s.type == type;
        return n;
    }
    // Gives the first match, as a pointer into seen_; a later notification or a clear() makes it
    // invalid.
    const Seen* Volume(std::uint32_t wParam) const {
        for (auto& s : seen_)
            if (s.wParam == wParam && s.type == hw::kDbtDevtypVolume) return &s;
        return nullptr;
    }
    std::vector<Seen> seen_;
};

// Raises the index until enumeration fails, so the failing index is the count. The null outputs
// ask for neither path nor node.
std::uint32_t CountInterfaces(sim::Machine& m, const hw::Guid& g) {
    hw::DevInfoSet set = m.GetClassDevs(g, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    std::uint32_t n = 0;
    while (m.EnumDeviceInterface(set, g, n, nullptr, nullptr)) ++n;
    m.DestroyDeviceInfoList(set);
    return n;
}

}  // namespace

TEST_F(HotPlug, UnplugAndPlugSendTheSystemsNotifications) {
    Load();
    Listen();
    // Any non-zero number will do: the listener receives it as a value and no real window is
    // involved.
    const hw::Window w = 0x4242;
    hw::Notification disks = m_.RegisterInterfaceNotification(w, hw::kGuidDiskInterface);
    hw::Notification usb = m_.RegisterInterfaceNotification(w, hw::kGuidUsbDeviceInterface);
    ASSERT_NE(disks, 0u);
    std::string srcPath = DiskPath(0);
    // Opened before the removal on purpose; it must fail later even when the dock is back.
    hw::Handle h = OpenRw(srcPath);

    ASSERT_TRUE(m_.Unplug("dock"));
    EXPECT_FALSE(m_.IsPresent("src"));
    EXPECT_EQ(Count(hw::kDbtDeviceRemoveComplete, hw::kDbtDevtypDeviceInterface), 3) << "two disks and the USB device";
    const Seen* vol = Volume(hw::kDbtDeviceRemoveComplete);
    ASSERT_NE(vol, nullptr);
    // Bit 0 stands for A:, so E: is bit 4 and F: bit 5, together 0x30. Both source volumes share
    // one notification.
    EXPECT_EQ(vol->mask, (1u << 4) | (1u << 5)) << "E: and F:";
    EXPECT_EQ(vol->window, 0u) << "volume changes are broadcast";
    // This notification has no record, so its type keeps the default of Seen.
    EXPECT_EQ(Count(hw::kDbtDevNodesChanged, 0xFFFFFFFF), 1);
    bool named = false;
    for (auto& s : seen_) named |= s.name == srcPath;
    EXPECT_TRUE(named) << "the interface record names the disk's path";
    for (auto& s : seen_)
        if (s.type == hw::kDbtDevtypDeviceInterface) {
            EXPECT_EQ(s.window, w);
        }

    // Four disks less the two in the dock leave sys and big.
    EXPECT_EQ(CountInterfaces(m_, hw::kGuidDiskInterface), 2u);
    EXPECT_EQ(m_.LogicalDrives() & ((1u << 4) | (1u << 5)), 0u);
    std::vector<std::uint8_t> sector(512);
    EXPECT_FALSE(m_.ReadAt(h, 0, sector.data(), 512, nullptr));
    // The old handle reports a device that is not connected, while opening the same path again
    // reports that no such file exists.
    EXPECT_EQ(m_.LastError(), hw::kErrorDeviceNotConnected);
    EXPECT_EQ(OpenRw(srcPath), hw::kInvalidHandle);
    EXPECT_EQ(m_.LastError(), hw::kErrorFileNotFound);
    EXPECT_FALSE(m_.Unplug("dock")) << "already gone";

    // Ends the use of `vol`, which points into this vector.
    seen_.clear();
    ASSERT_TRUE(m_.Plug("dock"));
    EXPECT_EQ(Count(hw::kDbtDeviceArrival, hw::kDbtDevtypDeviceInterface), 3);
    ASSERT_NE(Volume(hw::kDbtDeviceArrival), nullptr);
    EXPECT_EQ(Volume(hw::kDbtDeviceArrival)->mask, (1u << 4) | (1u << 5));
    EXPECT_EQ(CountInterfaces(m_, hw::kGuidDiskInterface), 4u);
    EXPECT_FALSE(m_.ReadAt(h, 0, sector.data(), 512, nullptr)) << "a handle from before the removal stays dead";
    hw::Handle again = OpenRw(srcPath);
    EXPECT_TRUE(m_.ReadAt(again, 0, sector.data(), 512, nullptr));

    // Without a registration only the broadcasts arrive.
    ASSERT_TRUE(m_.UnregisterNotification(disks));
    ASSERT_TRUE(m_.UnregisterNotification(usb));
    // The second attempt with the same registration must fail.
    EXPECT_FALSE(m_.UnregisterNotification(usb));
    seen_.clear();
    ASSERT_TRUE(m_.Unplug("dock"));
    EXPECT_EQ(Count(hw::kDbtDeviceRemoveComplete, hw::kDbtDevtypDeviceInterface), 0);
    EXPECT_EQ(Count(hw::kDbtDeviceRemoveComplete, hw::kDbtDevtypVolume), 1);
    // The handle that died with the removal still has to be closed.
    m_.Close(h);
    m_.Close(again);
}

TEST_F(HotPlug, AbsentDeviceArrivesLater) {
    // Port 3 is free, as the fixture uses ports 1 and 2. With present=no the stick and its disk
    // are known to the machine but not enumerated, so the disk count stays at 4 until Plug.
    Load("usb stick on=hc0:3 vendor=0781 product=5567 manufacturer=SanDisk present=no\n"
         "disk stickdisk on=stick image=\"" + tgt_ + "\"\n");
    Listen();
    m_.RegisterInterfaceNotification(7, hw::kGuidDiskInterface);
    EXPECT_EQ(CountInterfaces(m_, hw::kGuidDiskInterface), 4u);
    ASSERT_TRUE(m_.Plug("stick"));
    EXPECT_EQ(CountInterfaces(m_, hw::kGuidDiskInterface), 5u);
    // The stick's USB interface arrives too, but only the disk class is registered here.
    EXPECT_EQ(Count(hw::kDbtDeviceArrival, hw::kDbtDevtypDeviceInterface), 1);
    EXPECT_EQ(Volume(hw::kDbtDeviceArrival), nullptr) << "no volume on the stick";
}

// No registration is made, because volume changes are broadcast.
TEST_F(HotPlug, MediaChangeCarriesTheMediaFlag) {
    Load();
    Listen();
    ASSERT_TRUE(m_.EjectMedia("dvd"));
    const Seen* v = Volume(hw::kDbtDeviceRemoveComplete);
    ASSERT_NE(v, nullptr);
    // The disc is G:, which is bit 6.
    EXPECT_EQ(v->mask, 1u << 6);
    EXPECT_EQ(v->flags, hw::kDbtfMedia);
    EXPECT_FALSE(m_.EjectMedia("dvd")) << "no disc to eject";
    ASSERT_TRUE(m_.InsertMedia("dvd"));
    ASSERT_NE(Volume(hw::kDbtDeviceArrival), nullptr);
    EXPECT_EQ(Volume(hw::kDbtDeviceArrival)->flags, hw::kDbtfMedia);
}

TEST_F(HotPlug, EjectAsksFirstAndIsVetoedByAnOpenHandle) {
    Load();
    Listen();
    m_.RegisterInterfaceNotification(9, hw::kGuidDiskInterface);
    hw::DevInst dock = 0;
    // The dock is the first USB device in the machine text, so index 0 yields its node.
    InterfacePath(hw::kGuidUsbDeviceInterface, 0, &dock);
    // An open handle on the target disk is what keeps the dock from leaving.
    hw::Handle h = OpenRw(DiskPath(1));
    // Starts at a value the call is not expected to give, so the 5 below must come from the call.
    std::uint32_t veto = 99;
    std::string vetoName;
    EXPECT_EQ(m_.RequestDeviceEject(dock, &veto, &vetoName), hw::kCrRemoveVetoed);
    EXPECT_EQ(veto, 5u) << "outstanding open";
    EXPECT_NE(vetoName.find("USBSTOR"), std::string::npos);
    // Both dock disks were asked, although the request ended in a veto.
    EXPECT_EQ(Count(hw::kDbtDeviceQueryRemove, hw::kDbtDevtypDeviceInterface), 2);
    EXPECT_TRUE(m_.IsPresent("dock"));

    // A program that closes its handle on the query lets the eject go through.
    seen_.clear();
    // Replaces the recorder, so seen_ gets nothing from here on. Each dock disk sends a query;
    // marking h invalid after the first keeps the second from closing it again.
    m_.SetDeviceChangeListener([&](const hw::DeviceChange& c) {
        if (c.wParam == hw::kDbtDeviceQueryRemove && h != hw::kInvalidHandle) {
            m_.Close(h);
            h = hw::kInvalidHandle;
        }
    });
    EXPECT_EQ(m_.RequestDeviceEject(dock, &veto, &vetoName), hw::kCrSuccess);
    // Success resets the veto left by the refused request.
    EXPECT_EQ(veto, 0u);
    EXPECT_FALSE(m_.IsPresent("dock"));

    // An internal disk cannot be ejected.
    hw::DevInst sys = 0;
    // With the dock gone, index 0 is no longer src but sys.
    InterfacePath(hw::kGuidDiskInterface, 0, &sys);
    EXPECT_EQ(m_.RequestDeviceEject(sys, &veto, nullptr), hw::kCrRemoveVetoed);
}

// ---- faults ----

TEST_F(HotPlug, UnreadableSectorsFailOnlyTheTransfersThatTouchThem) {
    // Makes sectors 100 to 103 unreadable.
    Load("fault unreadable disk=src first=100 count=4\n");
    hw::Handle h = OpenRw(DiskPath(0));
    std::vector<std::uint8_t> buf(8 * 512);
    struct Case {
        std::uint64_t first;
        std::uint32_t count;
        bool ok;
    } cases[] = {{92, 8, true}, {96, 8, false}, {103, 1, false}, {104, 8, true}, {99, 1, true}, {0, 8, true}};
    // The cases walk the edges of the bad range: 92 + 8 ends at 99 and passes, 96 + 8 ends at 103
    // and fails, 103 is the last bad sector and 104 the first good one. The value 77 in `done`
    // shows that a failed read sets the count to 0.
    for (auto& c : cases) {
        std::uint32_t done = 77;
        bool ok = m_.ReadAt(h, c.first * 512, buf.data(), c.count * 512, &done);
        EXPECT_EQ(ok, c.ok) << c.first;
        if (!ok) {
            EXPECT_EQ(m_.LastError(), hw::kErrorCrc);
            EXPECT_EQ(done, 0u);
        }
    }
    ASSERT_TRUE(m_.FaultUnreadable("src", 0, 1));
    EXPECT_FALSE(m_.ReadAt(h, 0, buf.data(), 512, nullptr));
    // Drops the fault from the machine text as well as the one added above, so sector 100 can be
    // read again.
    m_.ClearFaults();
    EXPECT_TRUE(m_.ReadAt(h, 100 * 512, buf.data(), 512, nullptr));
    m_.Close(h);
}

TEST_F(HotPlug, TransfersAboveTheLimitFailWithNoResources) {
    // The limit is inclusive and holds for both directions: 65536 bytes pass, one sector more
    // fails.
    Load("fault transfer-limit disk=tgt bytes=65536\n");
    hw::Handle h = OpenRw(DiskPath(1));
    std::vector<std::uint8_t> buf(131072);
    EXPECT_FALSE(m_.ReadAt(h, 0, buf.data(), 131072, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorNoSystemResources);
    EXPECT_FALSE(m_.WriteAt(h, 0, buf.data(), 65536 + 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorNoSystemResources);
    EXPECT_TRUE(m_.ReadAt(h, 0, buf.data(), 65536, nullptr));
    EXPECT_TRUE(m_.WriteAt(h, 0, buf.data(), 65536, nullptr));
    m_.Close(h);
}

TEST_F(HotPlug, WritesFailTheGivenNumberOfTimesOrAlways) {
    // The first two writes fail and the third goes through.
    Load("fault write-fail disk=tgt times=2\n");
    hw::Handle h = OpenRw(DiskPath(1));
    std::vector<std::uint8_t> buf(512, 0x5A);
    EXPECT_FALSE(m_.WriteAt(h, 512, buf.data(), 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorIoDevice);
    EXPECT_FALSE(m_.WriteAt(h, 512, buf.data(), 512, nullptr));
    EXPECT_TRUE(m_.NeverWritten("tgt")) << "failed writes change nothing";
    EXPECT_TRUE(m_.WriteAt(h, 512, buf.data(), 512, nullptr));
    // Checks the image file itself: byte offset 512 is the sector just written.
    EXPECT_EQ(simtest::ReadFileBytes(tgt_, 512, 512), buf);
    // A count of -1 never runs out; five attempts stand in for always.
    ASSERT_TRUE(m_.FaultWriteFails("tgt", -1));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(m_.WriteAt(h, 1024, buf.data(), 512, nullptr));
    // The single successful write is still the only one on record.
    ASSERT_EQ(m_.WritesTo("tgt").size(), 1u);
    m_.Close(h);
}

TEST_F(HotPlug, DeviceVanishesMidTransferAndQueuesItsRemoval) {
    // Two transfers succeed, and the third finds the device gone.
    Load("fault vanish disk=src after=2\n");
    Listen();
    m_.RegisterInterfaceNotification(5, hw::kGuidDiskInterface);
    hw::Handle h = OpenRw(DiskPath(0));
    std::vector<std::uint8_t> buf(512);
    EXPECT_TRUE(m_.ReadAt(h, 0, buf.data(), 512, nullptr));
    EXPECT_TRUE(m_.ReadAt(h, 512, buf.data(), 512, nullptr));
    EXPECT_FALSE(m_.ReadAt(h, 1024, buf.data(), 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorDeviceNotConnected);
    // Losing src takes the whole dock along, and tgt with it, hence two disk removals after the
    // flush.
    EXPECT_FALSE(m_.IsPresent("dock")) << "the disk's USB device is gone";
    EXPECT_TRUE(seen_.empty()) << "nothing reaches the program from inside the transfer";
    EXPECT_GT(m_.PendingNotifications(), 0u);
    m_.FlushNotifications();
    EXPECT_EQ(m_.PendingNotifications(), 0u);
    EXPECT_EQ(Count(hw::kDbtDeviceRemoveComplete, hw::kDbtDevtypDeviceInterface), 2);
    EXPECT_NE(Volume(hw::kDbtDeviceRemoveComplete), nullptr);
    m_.Close(h);
}

TEST_F(HotPlug, AuditRecordsEveryWritePerDisk) {
    Load();
    hw::Handle t = OpenRw(DiskPath(1));
    hw::Handle e = OpenRw("\\\\.\\F:");  // volume on src partition 2 (sector 10240)
    std::vector<std::uint8_t> buf(4096, 1);
    ASSERT_TRUE(m_.WriteAt(t, 100 * 512, buf.data(), 4096, nullptr));
    ASSERT_TRUE(m_.WriteAt(t, 5000 * 512, buf.data(), 512, nullptr));
    auto w = m_.WritesTo("tgt");
    ASSERT_EQ(w.size(), 2u);
    // 4096 bytes are 8 sectors of 512, recorded as first 100 and count 8.
    EXPECT_EQ(w[0].first, 100u);
    EXPECT_EQ(w[0].count, 8u);
    EXPECT_EQ(w[0].source, sim::SimWrite::Host);
    EXPECT_TRUE(m_.WritesWithin("tgt", {{100, 8}, {5000, 1}}));
    // Seven sectors from 100 end at 106, so the written sector 107 lies outside.
    EXPECT_FALSE(m_.WritesWithin("tgt", {{100, 7}, {5000, 1}}));
    EXPECT_TRUE(m_.NeverWritten("src"));
    ASSERT_TRUE(m_.WriteAt(e, 512, buf.data(), 512, nullptr));
    EXPECT_FALSE(m_.NeverWritten("src"));
    // Sector 1 of the volume is disk sector 10240 + 1 = 10241.
    EXPECT_TRUE(m_.WritesWithin("src", {{10241, 1}})) << "volume writes land at the partition's offset";
    // A read-only handle cannot write, and a write-protected disk refuses.
    hw::Handle ro = m_.Open(DiskPath(0), hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
    EXPECT_FALSE(m_.WriteAt(ro, 0, buf.data(), 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorAccessDenied);
    // Disk 3 is the SCSI disk, which the machine text marks writable=no.
    hw::Handle wp = OpenRw(DiskPath(3));
    EXPECT_FALSE(m_.WriteAt(wp, 0, buf.data(), 512, nullptr));
    EXPECT_EQ(m_.LastError(), hw::kErrorWriteProtect);
    EXPECT_TRUE(m_.NeverWritten("big"));
    EXPECT_FALSE(m_.WriteAt(t, 3, buf.data(), 512, nullptr)) << "unaligned offset";
    EXPECT_EQ(m_.LastError(), hw::kErrorInvalidParameter);
    for (auto x : {t, e, ro, wp}) m_.Close(x);
    // Refused writes must not leave handles behind: closing the four opened here brings the count
    // to 0.
    EXPECT_EQ(m_.OpenHandleCount(), 0u);
}

TEST_F(HotPlug, SleepOnlyAdvancesTheClock) {
    Load();
    // The two sleeps add up: 1500 + 100 = 1600.
    m_.Sleep(1500);
    m_.Sleep(100);
    EXPECT_EQ(m_.SleptMilliseconds(), 1600u);
}
