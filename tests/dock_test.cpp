// Clone dock recognition, slots, the bay probe and the in-dock copy against the simulated machine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "winsupport/step.h"
#include "devices/bridge_chip.h"
#include "devices/dock.h"
#include "devices/dock_list.h"
#include "devices/scsi.h"
#include "tests/dock_fixture.h"

using docktest::DockMachine;

namespace {

// Byte offset of the probe sector on disks with 512-byte sectors, for comparison with the offset
// that FailWrite receives.
constexpr std::uint64_t kProbeOffset = kBayProbeSector * 512;

// True when all bytes equal the value, and also for a size of 0.
bool Uniform(const std::uint8_t* data, std::uint32_t size, std::uint8_t value) {
    for (std::uint32_t i = 0; i < size; ++i)
        if (data[i] != value) return false;
    return true;
}

// Counts the SCSI commands of one operation code (first CDB byte) sent through pass-through.
struct CommandCounter {
    // Holds the CDBs of all operation codes in the order sent; Count does the filtering.
    std::vector<std::vector<std::uint8_t>> cdbs;
    // Takes over the proxy's onIoControl hook and stores a pointer to this counter in it.
    void Attach(docktest::FaultyHardware& proxy) {
        proxy.onIoControl = [this](hw::Handle, std::uint32_t code, const void* in, std::uint32_t inSize, void*, std::uint32_t,
                                   std::uint32_t*, bool*) {
            if ((code == hw::kIoctlScsiPassThrough || code == hw::kIoctlScsiPassThroughDirect) && in && inSize >= 48) {
                const auto* b = static_cast<const std::uint8_t*>(in);
                // The first byte is the low byte of the structure's length field, which is 56 in
                // the 64-bit layout. Byte 6 is the CDB length, so a 12-byte CDB in that layout is
                // copied from bytes 36 to 47.
                std::uint32_t at = b[0] == 56 ? 36 : 28;  // CDB position of the 64-bit and 32-bit layouts
                cdbs.emplace_back(b + at, b + at + b[6]);
            }
            // False leaves the request unanswered here, so it still reaches the simulated machine
            // and the dock code works as usual while being counted.
            return false;
        };
    }
    // With byte2 at -1 the operation code alone decides. Otherwise the CDB byte at index 2 must
    // match too, and a CDB shorter than three bytes does not count.
    int Count(std::uint8_t op, int byte2 = -1) const {
        int n = 0;
        for (auto& c : cdbs) n += !c.empty() && c[0] == op && (byte2 < 0 || (c.size() > 2 && c[2] == byte2));
        return n;
    }
};

// Tests build a machine text with PairMachine, load it, and let MakePair create a dock through the
// same calls the program uses. Faults must be set between Load and MakePair, because adding the
// second disk already runs the bay probe.
class DockTest : public DockMachine {
protected:
    // Dock with disks a (bay A) and b (bay B) on one USB device; `bFirst` puts the bay-B disk first.
    std::string PairMachine(bool bFirst, const std::string& dockExtra = std::string()) {
        std::string a = DiskLine("a", "dock", "A", 0x11);
        std::string b = DiskLine("b", "dock", "B", 0x22);
        // The sys disk sits on SATA, which gives FirstNonUsbDisk something to find in a machine
        // whose other disks are behind the dock.
        return Header() + DockLine("dock", "hc0:1", dockExtra) + (bFirst ? b + a : a + b) +
               "disk sys on=sata image=\"" + Image("sys", 2048, 0x33) + "\"\n";
    }
    // Creates the dock for the first disk and adds the second, as the page list does.
    clJm352ReplikonDevice* MakePair(const char* first, const char* second) {
        clDisk* d0 = Disk(first);
        clDisk* d1 = Disk(second);
        // The method returns a value, so the fatal ASSERT macros cannot be used; it records the
        // failure and returns null, which callers must check.
        EXPECT_NE(d0, nullptr);
        EXPECT_NE(d1, nullptr);
        if (!d0 || !d1) return nullptr;
        // dock_ owns the dock and deletes any earlier one; the pointer returned to the caller is
        // borrowed.
        dock_.reset(CreateDockForDisk(d0));
        auto* jm = dynamic_cast<clJm352ReplikonDevice*>(dock_.get());
        EXPECT_NE(jm, nullptr);
        if (!jm) return nullptr;
        // When both disks sit on one USB device, this call fills slot 1 and starts the bay probe,
        // so LastProbe is set on return.
        EXPECT_TRUE(jm->AddDisk(d1, 0));
        return jm;
    }
    // Checks contents and the write log. Contents alone would not show a stray write to some other
    // sector.
    void ExpectSector62AsMade() {
        EXPECT_EQ(ImageSector("a", kBayProbeSector), Original(kBayProbeSector, 0x11));
        EXPECT_EQ(ImageSector("b", kBayProbeSector), Original(kBayProbeSector, 0x22));
        EXPECT_TRUE(machine_->WritesWithin("a", {{kBayProbeSector, 1}}));
        EXPECT_TRUE(machine_->WritesWithin("b", {{kBayProbeSector, 1}}));
    }
    std::unique_ptr<clCustomReplikonDevice> dock_;
};

}  // namespace

// ---- recognition ----

TEST_F(DockTest, RecognitionByUsbIdentityManufacturerMediaAndChip) {
    // A chip of 0 means the disk is not recognised. The rows with a foreign vendor or product
    // still have chip 2352, which shows that the chip's answer does not make up for a wrong USB
    // identity.
    struct Case {
        const char* name;
        std::string usbLine;
        const char* diskExtra;
        uint16_t chip;     // IdentifyDockDisk
        bool jm352Class;   // CreateDockForDisk made a JM352 dock
    } cases[] = {
        {"jm352", DockLine("u", "hc0:1"), "", 0x2352, true},
        {"jm551", "usb u on=hc0:1 vendor=152D product=2551 manufacturer=\"KVEX Technology Inc\"\n", "", 0x2551, true},
        {"other chip", DockLine("u", "hc0:1", "chip=2329"), "", 0x2329, false},
        {"no chip", DockLine("u", "hc0:1", "chip=none"), "", 0, false},
        {"maker with a dot", "usb u on=hc0:1 vendor=152D product=2352 manufacturer=\"KVEX Technology Inc.\"\n", "", 0, false},
        {"maker in lower case", "usb u on=hc0:1 vendor=152D product=2352 manufacturer=\"kvex technology inc\"\n", "", 0, false},
        {"no maker", "usb u on=hc0:1 vendor=152D product=2352\n", "", 0, false},
        {"other product", "usb u on=hc0:1 vendor=152D product=2338 manufacturer=\"KVEX Technology Inc\" chip=2352\n", "", 0, false},
        {"other vendor", "usb u on=hc0:1 vendor=1234 product=2352 manufacturer=\"KVEX Technology Inc\" chip=2352\n", "", 0, false},
        {"removable media", DockLine("u", "hc0:1"), "removable=yes", 0x2352, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case loads a whole machine, so the lists, images and hardware of the one before
        // must go first.
        Release();
        Load(Header() + c.usbLine + DiskLine("d", "u", "A", 0x11, c.diskExtra));
        clDisk* d = Disk("d");
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->GetUsbDevice(), nullptr);
        EXPECT_EQ(IdentifyDockDisk(d), c.chip);
        std::unique_ptr<clCustomReplikonDevice> dock(CreateDockForDisk(d));
        // Removable media is the case that parts the two functions: IdentifyDockDisk still answers
        // 0x2352, but no dock is created. It is also the one row with extra disk text, so an empty
        // diskExtra stands for fixed media.
        bool made = c.chip != 0 && std::string(c.diskExtra).empty();
        ASSERT_EQ(dock != nullptr, made);
        if (!dock) continue;
        // Chip 2329 yields a USB dock that is not of the JM352 class, while 2352 and 2551 both
        // yield that class.
        EXPECT_EQ(dynamic_cast<clJm352ReplikonDevice*>(dock.get()) != nullptr, c.jm352Class);
        EXPECT_NE(dynamic_cast<clUsbReplikonDevice*>(dock.get()), nullptr);
        EXPECT_EQ(dock->DeviceKind, kDeviceKindPlain);
        EXPECT_EQ(dock->PortType, 3u);
        EXPECT_EQ(dock->SlotCount, 8u);
        EXPECT_FALSE(dock->Removed);
        EXPECT_EQ(dock->FindSlot(d), 0);
        EXPECT_EQ(dock->Slots[0].ChipCode, c.chip);
    }
}

TEST_F(DockTest, DisksOffTheUsbBusAreNeverDockDisks) {
    Load(PairMachine(false) + "disk s on=scsi product=s image=\"" + Image("s") + "\"\n");
    // One disk is on SATA and the other on SCSI. Both are refused even though a real dock pair is
    // present in the same machine.
    for (clDisk* d : {FirstNonUsbDisk(), Disk("s")}) {
        ASSERT_NE(d, nullptr);
        EXPECT_NE(d->BusType, kBusUsb);
        EXPECT_EQ(CreateDockForDisk(d), nullptr);
        EXPECT_EQ(IdentifyDockDisk(d), 0);
    }
}

// ---- slots ----

TEST_F(DockTest, DisksOfTheSameUsbDeviceFillTheSlotsInOrder) {
    Load(Header() + DockLine("dock", "hc0:1") + DiskLine("a", "dock", "A", 0x11) + DiskLine("b", "dock", "B", 0x22) +
         DiskLine("c", "dock", "", 0x44, "lun=2"));
    // Attached after Load, so commands sent during enumeration are not in the count.
    CommandCounter counter;
    counter.Attach(proxy_);
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    // 0x12 is the SCSI INQUIRY command. The count after the pair is the baseline: adding c must
    // leave it unchanged, yet slot 2 must still get the chip code.
    int identifications = counter.Count(0x12);
    EXPECT_EQ(dock->FindSlot(Disk("b")), 1);
    EXPECT_EQ(dock->Slots[1].ChipCode, 0x2352);
    EXPECT_TRUE(dock->AddDisk(Disk("c"), 0));
    EXPECT_EQ(counter.Count(0x12), identifications) << "a disk of the same USB device needs no chip identification";
    EXPECT_EQ(dock->FindSlot(Disk("c")), 2);
    EXPECT_EQ(dock->Slots[2].ChipCode, 0x2352);
    EXPECT_EQ(dock->DiskCount(), 3);
    // Already held: accepted again without a second slot.
    EXPECT_TRUE(dock->AddDisk(Disk("a"), 0));
    EXPECT_EQ(dock->DiskCount(), 3);

    // Slot 0 leaves: the others move down with their bays; the pair is no longer ready.
    ASSERT_TRUE(dock->PairReady);
    // Kept from before the removal, since the bay letter has to travel with disk b when it moves
    // from slot 1 to slot 0.
    char bayOfB = dock->Slots[1].Bay;
    EXPECT_TRUE(dock->RemoveDisk(Disk("a")));
    EXPECT_FALSE(dock->PairReady);
    // Losing a disk ends the ready state but not the knowledge of the bays, so the two flags must
    // be kept apart.
    EXPECT_TRUE(dock->BaysKnown);
    EXPECT_EQ(dock->FindSlot(Disk("b")), 0);
    EXPECT_EQ(dock->Slots[0].Bay, bayOfB);
    EXPECT_EQ(dock->FindSlot(Disk("c")), 1);
    // Three disks less one leave slots 0 and 1 filled without a gap, and slot 2 empty.
    EXPECT_EQ(dock->SlotDisk(2), nullptr);
    EXPECT_FALSE(dock->RemoveDisk(Disk("a")));
    EXPECT_TRUE(dock->RemoveDisk(Disk("c")));
    EXPECT_FALSE(dock->Removed);
    EXPECT_TRUE(dock->RemoveDisk(Disk("b")));
    // The dock marks itself removed when its last disk leaves, not earlier: it was still present
    // after c left. A second removal of b returns false and changes nothing.
    EXPECT_TRUE(dock->Removed);
    EXPECT_EQ(dock->DiskCount(), 0);
    EXPECT_FALSE(dock->RemoveDisk(Disk("b")));
}

TEST_F(DockTest, EightSlotsAtMost) {
    std::string text = Header() + DockLine("dock", "hc0:1");
    const char* ids[] = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"};
    // Nine disks for eight slots. The unit numbers wrap, so d8 reuses lun 0 of d0, and the images
    // are kept at 128 sectors because nothing is copied.
    for (int i = 0; i < 9; ++i) text += DiskLine(ids[i], "dock", "", 0x11, "lun=" + std::to_string(i % 8), 128);
    Load(text);
    std::unique_ptr<clCustomReplikonDevice> dock(CreateDockForDisk(Disk("d0")));
    ASSERT_NE(dock, nullptr);
    for (int i = 1; i < 8; ++i) EXPECT_TRUE(dock->AddDisk(Disk(ids[i]), 0)) << ids[i];
    EXPECT_FALSE(dock->AddDisk(Disk("d8"), 0));
    EXPECT_EQ(dock->DiskCount(), 8);
    EXPECT_EQ(dock->FindSlot(Disk("d8")), -1);
}

TEST_F(DockTest, SiblingsJoinOnlyOnTheSameExternalHubAndOnlyBehindADockBridge) {
    // Hub h1 carries two docks and a foreign stick, while u3 and u4 sit directly on two ports of
    // the controller. That gives one pair that may join and one that may not.
    Load(Header() + "hub h1 on=hc0:2 ports=4\n" + DockLine("u1", "h1:1") + DockLine("u2", "h1:2") +
         "usb stick on=h1:3 vendor=1234 product=5678 manufacturer=Other\n" + DockLine("u3", "hc0:1") +
         DockLine("u4", "hc0:3") + DiskLine("a", "u1", "A") + DiskLine("b", "u2", "B", 0x22) +
         DiskLine("s", "stick", "") + DiskLine("r1", "u3", "A") + DiskLine("r2", "u4", "B"));
    std::unique_ptr<clCustomReplikonDevice> dock(CreateDockForDisk(Disk("a")));
    ASSERT_NE(dock, nullptr);
    EXPECT_FALSE(dock->AddDisk(Disk("s"), 0)) << "a foreign disk on the same hub is not a dock disk";
    EXPECT_TRUE(dock->AddDisk(Disk("b"), 0));
    EXPECT_EQ(dock->Slots[1].ChipCode, 0x2352);
    EXPECT_FALSE(dock->PairReady) << "two USB devices: no bay probe";
    // Without a shared bridge there is nothing to probe, so joining must not write to either disk.
    EXPECT_TRUE(machine_->NeverWritten("a"));
    EXPECT_TRUE(machine_->NeverWritten("b"));

    auto* usb = dynamic_cast<clUsbReplikonDevice*>(dock.get());
    ASSERT_NE(usb, nullptr);
    usb->AcceptSiblings = false;
    // A disk already held is accepted again without further checks, so b has to leave before the
    // changed AcceptSiblings can refuse it.
    ASSERT_TRUE(dock->RemoveDisk(Disk("b")));
    EXPECT_FALSE(dock->AddDisk(Disk("b"), 0));

    // Docks on two ports of the root hub stay apart.
    std::unique_ptr<clCustomReplikonDevice> root(CreateDockForDisk(Disk("r1")));
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(root->AddDisk(Disk("r2"), 0));
}

// ---- bay probe ----

TEST_F(DockTest, BayProbeDecidesBothWaysAndLeavesSector62AsItWas) {
    // Covers both slot orders, each with and without an answer to the bay query. Without that
    // answer the probe has to find the bays by itself.
    struct Case {
        bool bFirst;
        const char* dockExtra;
    } cases[] = {{false, ""}, {true, ""}, {false, "bay-query=no"}, {true, "bay-query=no"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bFirst ? "bay B first" : "bay A first") + " " + c.dockExtra);
        Release();
        Load(PairMachine(c.bFirst, c.dockExtra));
        const char* first = c.bFirst ? "b" : "a";
        const char* second = c.bFirst ? "a" : "b";
        clDisk* d0 = Disk(first);
        ASSERT_NE(d0, nullptr);
        // Created directly rather than with MakePair, so that the state with a single disk can be
        // checked before the second one arrives.
        dock_.reset(CreateDockForDisk(d0));
        auto* dock = dynamic_cast<clJm352ReplikonDevice*>(dock_.get());
        ASSERT_NE(dock, nullptr);
        // One disk: only the bay query, no write.
        EXPECT_EQ(dock->Slots[0].Bay, std::string(c.dockExtra).empty() ? (c.bFirst ? 'B' : 'A') : 0);
        EXPECT_TRUE(machine_->NeverWritten(first));

        ASSERT_TRUE(dock->AddDisk(Disk(second), 0));
        EXPECT_EQ(dock->LastProbe, kProbeDecided);
        EXPECT_TRUE(dock->PairReady);
        EXPECT_TRUE(dock->BaysKnown);
        // The letters follow the disks, not the slots: with bay B first, slot 0 reads B and slot 1
        // reads A.
        EXPECT_EQ(dock->Slots[0].Bay, c.bFirst ? 'B' : 'A');
        EXPECT_EQ(dock->Slots[1].Bay, c.bFirst ? 'A' : 'B');
        EXPECT_FALSE(dock->HasRestoreFault());
        ExpectSector62AsMade();
        // The pattern went through sector 62 of both disks: written by the host, copied by the bridge.
        bool bridgeWroteB = false;
        // The log names the source of each write. A write by the bridge to b proves that the chip
        // copy ran; host writes alone would leave the same final contents.
        for (auto& w : machine_->WritesTo("b")) bridgeWroteB |= w.source == sim::SimWrite::Bridge;
        EXPECT_TRUE(bridgeWroteB);
        EXPECT_FALSE(machine_->NeverWritten("a"));
    }
}

TEST_F(DockTest, FailedChipCopyLeavesTheBaysUndecidedAndTheSectorsRestored) {
    Load(PairMachine(false));
    // The fault makes the chip's copy fail while reads and writes by the host still work, so the
    // patterns are written but never cross over.
    ASSERT_TRUE(machine_->FaultBridgeCopy("dock", -1));
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(dock->LastProbe, kProbeUndecided);
    EXPECT_FALSE(dock->PairReady);
    EXPECT_FALSE(dock->BaysKnown);
    // The bay query still answered.
    EXPECT_EQ(dock->Slots[0].Bay, 'A');
    // Letters from the query are kept in the slots although BaysKnown is false. A letter in a slot
    // is therefore no proof that the probe confirmed it.
    EXPECT_EQ(dock->Slots[1].Bay, 'B');
    ExpectSector62AsMade();
    EXPECT_FALSE(dock->CanCopyInDock(Disk("a"), Disk("b")));

    // The next disk event probes again.
    machine_->ClearFaults();
    // Disk b is already in slot 1. Offering it again adds no slot, but it does repeat the probe
    // because the pair is not ready.
    EXPECT_TRUE(dock->AddDisk(Disk("b"), 0));
    EXPECT_EQ(dock->LastProbe, kProbeDecided);
    EXPECT_TRUE(dock->PairReady);
    ExpectSector62AsMade();
}

TEST_F(DockTest, UnreadableSector62StopsTheProbeBeforeAnyWrite) {
    Load(PairMachine(false));
    ASSERT_TRUE(machine_->FaultUnreadable("b", kBayProbeSector, 1));
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(dock->LastProbe, kProbeReadFailed);
    EXPECT_FALSE(dock->PairReady);
    // Disk a is readable and still stays unwritten: both sectors must be saved before the first
    // pattern is written, or one of them could not be put back.
    EXPECT_TRUE(machine_->NeverWritten("a"));
    EXPECT_TRUE(machine_->NeverWritten("b"));
}

TEST_F(DockTest, FailedPatternWriteRestoresWhatWasWritten) {
    Load(PairMachine(false));
    // Fails just the writes at the probe offset whose bytes are all 0xAA. Saved sectors start with
    // their number, so they are not uniform and the write-back passes.
    proxy_.FailWrite = [](std::uint64_t offset, const std::uint8_t* data, std::uint32_t size) {
        return offset == kProbeOffset && Uniform(data, size, 0xAA);
    };
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(dock->LastProbe, kProbeWriteFailed);
    // Shows that the fault was really hit; otherwise the test could pass without the write
    // failing.
    EXPECT_GT(proxy_.FailedWrites, 0);
    EXPECT_FALSE(dock->PairReady);
    EXPECT_FALSE(dock->HasRestoreFault());
    ExpectSector62AsMade();
}

TEST_F(DockTest, WriteProtectedDiskIsProbedWithoutAWriteAndWithoutAFault) {
    Load(Header() + DockLine("dock", "hc0:1") + DiskLine("a", "dock", "A", 0x11, "writable=no") +
         DiskLine("b", "dock", "B", 0x22));
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    // The probe reports a failed write, but nothing was changed on the protected disk, so there is
    // nothing to put back and no restore fault.
    EXPECT_EQ(dock->LastProbe, kProbeWriteFailed);
    EXPECT_FALSE(dock->HasRestoreFault());
    EXPECT_TRUE(machine_->NeverWritten("a"));
    EXPECT_TRUE(machine_->NeverWritten("b"));
}

TEST_F(DockTest, WriteBackIsRetriedUntilTheSectorReadsAsItWas) {
    Load(PairMachine(false));
    // Fails the first write-back call of disk b entirely (the disk retries each write itself).
    int budget = 5;
    proxy_.FailWrite = [&budget](std::uint64_t offset, const std::uint8_t* data, std::uint32_t size) {
        // Bytes 0 to 3 of a sector hold its number and byte 4 is the first fill byte. 0x22 there
        // marks the saved sector of b, as disk a is filled with 0x11.
        bool restoreOfB = offset == kProbeOffset && size >= 8 && data[4] == 0x22;
        // The budget goes down on matching writes alone, thanks to the short circuit. The first
        // five fail and the sixth goes through.
        return restoreOfB && budget-- > 0;
    };
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(proxy_.FailedWrites, 5);
    // Trouble with the write-back does not undo the result: the bays were already decided when the
    // sectors were put back.
    EXPECT_EQ(dock->LastProbe, kProbeDecided);
    EXPECT_FALSE(dock->HasRestoreFault());
    ExpectSector62AsMade();
}

TEST_F(DockTest, WriteBackThatKeepsFailingIsReportedAndCanBeRetried) {
    Load(PairMachine(false));
    // The same match as above but with no budget, so b cannot be put back until the hook is
    // removed.
    proxy_.FailWrite = [](std::uint64_t offset, const std::uint8_t* data, std::uint32_t size) {
        return offset == kProbeOffset && size >= 8 && data[4] == 0x22;
    };
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    ASSERT_TRUE(dock->HasRestoreFault());
    ASSERT_EQ(dock->RestoreFaults.size(), 1u);
    EXPECT_EQ(dock->RestoreFaults[0].Disk, Disk("b"));
    // The fault keeps the original bytes in memory. At this point they are the one good copy,
    // since the sector on disk b no longer holds them.
    EXPECT_EQ(dock->RestoreFaults[0].Saved, Original(kBayProbeSector, 0x22));
    EXPECT_EQ(ImageSector("a", kBayProbeSector), Original(kBayProbeSector, 0x11));
    EXPECT_NE(ImageSector("b", kBayProbeSector), Original(kBayProbeSector, 0x22));

    // A retry that fails must keep its record, or the next call, made after the hook is gone,
    // would have nothing to write.
    EXPECT_FALSE(dock->RetryProbeRestore());
    proxy_.FailWrite = nullptr;
    EXPECT_TRUE(dock->RetryProbeRestore());
    EXPECT_FALSE(dock->HasRestoreFault());
    ExpectSector62AsMade();
}

// ---- in-dock copy ----

TEST_F(DockTest, CopyInDockMovesSectorsBetweenTheBaysBothWays) {
    Load(PairMachine(true));  // bay B disk in slot 0: the bay letters, not the slots, choose the direction
    clJm352ReplikonDevice* dock = MakePair("b", "a");
    ASSERT_NE(dock, nullptr);
    ASSERT_TRUE(dock->PairReady);
    clDisk* a = Disk("a");
    clDisk* b = Disk("b");
    // Clears the probe's own writes from the log, so the checks below see just those of the copy.
    machine_->ClearAudit();
    clStep step;
    step.AddReadTotal(50 * 512);
    step.AddWriteTotal(50 * 512);
    ASSERT_TRUE(dock->CopyInDock(a, b, 100, 200, 50, &step));
    EXPECT_EQ(step.ReadDone, 50 * 512);
    EXPECT_EQ(step.WriteDone, 50 * 512);
    EXPECT_EQ(ImageSector("b", 200), Original(100, 0x11));
    // The last of 50 sectors: target 200 + 49 = 249 holds source 100 + 49 = 149. Sector 250 must
    // still be b's own.
    EXPECT_EQ(ImageSector("b", 249), Original(149, 0x11));
    EXPECT_EQ(ImageSector("b", 250), Original(250, 0x22));
    EXPECT_TRUE(machine_->NeverWritten("a"));
    EXPECT_TRUE(machine_->WritesWithin("b", {{200, 50}}));

    // The opposite direction, with no step object: progress reporting is optional.
    ASSERT_TRUE(dock->CopyInDock(b, a, 300, 10, 5, nullptr));
    EXPECT_EQ(ImageSector("a", 10), Original(300, 0x22));
    // Copying zero sectors counts as success.
    EXPECT_TRUE(dock->CopyInDock(a, b, 0, 0, 0, nullptr));
}

TEST_F(DockTest, CopyInDockChecks) {
    Load(PairMachine(false) + DiskLine("c", "dock", "", 0x44, "lun=2"));
    clJm352ReplikonDevice* dock = MakePair("a", "b");
    ASSERT_NE(dock, nullptr);
    clDisk* a = Disk("a");
    clDisk* b = Disk("b");
    clDisk* sys = FirstNonUsbDisk();
    ASSERT_NE(sys, nullptr);
    EXPECT_TRUE(dock->CanCopyInDock(a, b));
    EXPECT_TRUE(dock->CanCopyInDock(b, a));
    EXPECT_FALSE(dock->CanCopyInDock(a, a));
    EXPECT_FALSE(dock->CanCopyInDock(a, nullptr));
    EXPECT_FALSE(dock->CanCopyInDock(a, sys)) << "another USB device";
    EXPECT_FALSE(dock->CanCopyInDock(sys, a)) << "source in no slot";
    // Past the end of a disk, or beyond the chip's 48-bit numbers: refused before any command.
    machine_->ClearAudit();
    // The source range fits, but the target would end at 4090 + 10 = 4100 on a disk of 4096
    // sectors.
    EXPECT_FALSE(dock->CopyInDock(a, b, 4000, 4090, 10, nullptr));
    // Starts at the last 48-bit sector number and asks for two sectors, so the second would need a
    // 49th bit.
    EXPECT_FALSE(dock->CopyInDock(a, b, 0, (std::uint64_t(1) << 48) - 1, 2, nullptr));
    EXPECT_TRUE(machine_->NeverWritten("b"));
    // A third disk of the dock that sits in no bay.
    clDisk* c = Disk("c");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(dock->AddDisk(c, 0));
    // CanCopyInDock accepts c because it shares the USB device of a ready pair, but CopyInDock
    // also needs a bay letter for both disks. A yes from the first does not promise that the copy
    // will run.
    EXPECT_TRUE(dock->CanCopyInDock(a, c));
    EXPECT_FALSE(dock->CopyInDock(a, c, 0, 0, 1, nullptr)) << "no bay letter";
    EXPECT_FALSE(dock->CopyInDock(a, sys, 0, 0, 1, nullptr));
    EXPECT_TRUE(machine_->NeverWritten("c"));
    // A disk leaves: the pair is not ready until the next probe.
    ASSERT_TRUE(dock->RemoveDisk(c));
    // Disks a and b are both still in place; the removal of c alone is enough to end the ready
    // state.
    EXPECT_FALSE(dock->CanCopyInDock(a, b));
    EXPECT_FALSE(dock->CopyInDock(a, b, 0, 0, 1, nullptr));
}

// ---- the dock list of the page side ----

TEST_F(DockTest, DockListOffersArrivalsAndDropsEmptyDocks) {
    Load(PairMachine(false) + DiskLine("e", "dock", "", 0x44, "lun=3 removable=yes"));
    clDisk* sys = FirstNonUsbDisk();
    ASSERT_NE(sys, nullptr);
    clDockList docks;
    EXPECT_EQ(docks.OfferDisk(sys, sys).Result, clDockList::kOfferIgnored);
    // The second argument names the system disk. Passing a as both shows that a disk which would
    // qualify is refused for that reason alone.
    EXPECT_EQ(docks.OfferDisk(Disk("a"), Disk("a")).Result, clDockList::kOfferIgnored) << "the system disk";
    EXPECT_EQ(Count(&docks), 0);

    clDockList::Offer first = docks.OfferDisk(Disk("a"), sys);
    ASSERT_EQ(first.Result, clDockList::kOfferCreated);
    EXPECT_FALSE(first.Dock->Removed);
    // The caller chooses the current dock; the list reports through WasCurrent when a withdrawal
    // touches it.
    docks.CurrentDock = first.Dock;
    clDockList::Offer second = docks.OfferDisk(Disk("b"), sys);
    EXPECT_EQ(second.Result, clDockList::kOfferJoined);
    EXPECT_EQ(second.Dock, first.Dock);
    EXPECT_EQ(first.Dock->DiskCount(), 2);

    // A reader without media on the dock's USB device reports 0 sectors: never offered.
    ASSERT_TRUE(machine_->EjectMedia("e"));
    clDisk* e = Disk("e");
    ASSERT_NE(e, nullptr);
    // Needed so that the disk takes note of the ejected medium before its size is asked for.
    e->RefreshMedia();
    ASSERT_EQ(e->QuerySectorCount(), 0u);
    EXPECT_EQ(docks.OfferDisk(e, sys).Result, clDockList::kOfferIgnored);
    EXPECT_EQ(first.Dock->DiskCount(), 2);

    clDockList::Withdrawal w = docks.WithdrawDisk(Disk("a"));
    // The dock survives because b is still in it, so the result carries a valid dock pointer.
    EXPECT_TRUE(w.Held);
    EXPECT_EQ(w.Dock, first.Dock);
    EXPECT_FALSE(w.DockDeleted);
    EXPECT_TRUE(w.WasCurrent);
    EXPECT_FALSE(docks.WithdrawDisk(sys).Held);
    w = docks.WithdrawDisk(Disk("b"));
    // Taking out the last disk deletes the dock and clears CurrentDock. The pointer in first.Dock
    // must not be used after this.
    EXPECT_TRUE(w.Held && w.DockDeleted && w.WasCurrent);
    EXPECT_EQ(w.Dock, nullptr);
    EXPECT_EQ(docks.CurrentDock, nullptr);
    EXPECT_EQ(Count(&docks), 0);
}

// ---- chunking, with a scripted bridge ----

namespace {

// Records the chip commands; optionally fails the n-th start-copy command.
class RecordingBridge : public clScsi {
public:
    std::vector<std::vector<std::uint8_t>> sent;
    // Counts start commands from 0, so 1 fails the second chunk. At -1 nothing fails, as the
    // counter never has that value.
    int failStart = -1;
    int starts = 0;
    bool ScsiDataOut(const uint8_t* cdb, uint8_t n, const void*, uint32_t* length) override {
        // The command is recorded before it may fail, so Counts includes a rejected start.
        sent.emplace_back(cdb, cdb + n);
        if (cdb[2] == 0x62 && starts++ == failStart) return false;
        return true;
    }
    // Collects the sector count of each start command. Bytes 4 to 9 hold it with the lowest byte
    // first, so the loop runs from 9 down: 102400 is 0x19000 and is sent as 00 90 01 00 00 00.
    std::vector<std::uint64_t> Counts() const {
        std::vector<std::uint64_t> r;
        for (auto& c : sent)
            if (c[0] == 0xFF && c[2] == 0x62) {
                std::uint64_t v = 0;
                for (int i = 9; i >= 4; --i) v = (v << 8) | c[i];
                r.push_back(v);
            }
        return r;
    }
};

// Gets its size and USB device from the constructor and answers size queries from those fields, so
// no simulated machine is needed.
class ScriptedDisk : public clDisk {
public:
    ScriptedDisk(clUsbDevice* usb, uint32_t size, uint64_t sectors) {
        UsbDevice = usb;
        SectorSize = size;
        SectorCount = sectors;
        BusType = kBusUsb;
    }
    uint32_t QuerySectorSize() override { return SectorSize; }
    uint64_t QuerySectorCount() override { return SectorCount; }
};

// Stops the chain as soon as the first bytes are reported read.
class StopOnRead : public clStep {
public:
    // Reacts to the first read progress, which comes after a finished chunk, so the stop falls
    // between two chunks.
    void Changed() override {
        if (ReadDone > 0) Stop();
    }
};

struct ScriptedPair {
    clUsbDevice usb;
    RecordingBridge* bridge = new RecordingBridge;
    ScriptedDisk source, target;
    clJm352ReplikonDevice dock;
    ScriptedPair(uint32_t size, uint64_t sectors) : source(&usb, size, sectors), target(&usb, size, sectors) {
        // Just the source gets the recorder: the chip commands of a copy go out through the source
        // disk.
        source.Scsi = bridge;
        dock.AllocateSlots(kDockSlotCount);
        // The source is in bay B and the target in bay A, so a copy that took the direction from
        // the slot order would send the wrong bay numbers.
        dock.Slots[0] = {'B', &source, 0x2352};
        dock.Slots[1] = {'A', &target, 0x2352};
        dock.SetRemoved(false);
        // Set by hand, because no probe runs here and CopyInDock refuses a pair that is not ready.
        dock.PairReady = true;
    }
    // Detaches both disks from the usb member before they are destroyed.
    ~ScriptedPair() { source.UsbDevice = target.UsbDevice = nullptr; }
};

}  // namespace

// 50 MiB is 102400 sectors of 512 bytes or 12800 of 4096. So 250000 sectors make two full chunks
// and 45200 more, 30000 large ones leave 4400, and a count of 0 sends no command.
TEST(DockCopyChunks, ChunksOf50MiB) {
    struct Case {
        uint32_t sectorSize;
        uint64_t count;
        std::vector<std::uint64_t> chunks;
    } cases[] = {
        {512, 250000, {102400, 102400, 45200}},
        {512, 102400, {102400}},
        {512, 1, {1}},
        {4096, 30000, {12800, 12800, 4400}},
        {512, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        ScriptedPair pair(c.sectorSize, 1000000);
        clStep step;
        step.AddReadTotal(int64_t(c.count) * c.sectorSize);
        step.AddWriteTotal(int64_t(c.count) * c.sectorSize);
        ASSERT_TRUE(pair.dock.CopyInDock(&pair.source, &pair.target, 1000, 5000, c.count, &step));
        EXPECT_EQ(pair.bridge->Counts(), c.chunks);
        EXPECT_EQ(step.ReadDone, int64_t(c.count) * c.sectorSize);
        EXPECT_EQ(step.WriteDone, int64_t(c.count) * c.sectorSize);
        // Source bay B from 1000 on, target bay A from 5000 on, advancing chunk by chunk.
        std::uint64_t done = 0;
        // Each chunk is three commands: 0x60 sets the source, 0x61 the target and 0x62 starts the
        // copy. That is why the index steps by 3 and i / 3 selects the chunk.
        for (size_t i = 0; i + 2 < pair.bridge->sent.size(); i += 3) {
            const auto& src = pair.bridge->sent[i];
            const auto& dst = pair.bridge->sent[i + 1];
            EXPECT_EQ(src[2], 0x60);
            // Byte 3 carries the bay: 1 for B, 0 for A.
            EXPECT_EQ(src[3], 1);
            EXPECT_EQ(dst[2], 0x61);
            EXPECT_EQ(dst[3], 0);
            std::uint64_t s = 0, t = 0;
            for (int k = 9; k >= 4; --k) {
                s = (s << 8) | src[k];
                t = (t << 8) | dst[k];
            }
            // Positions advance by the chunks already sent: the second chunk of the first case
            // starts at 1000 + 102400 = 103400 on the source and 107400 on the target.
            EXPECT_EQ(s, 1000 + done);
            EXPECT_EQ(t, 5000 + done);
            done += c.chunks[i / 3];
        }
    }
}

TEST(DockCopyChunks, StopAfterAChunkAndFailedChunk) {
    {
        ScriptedPair pair(512, 1000000);
        StopOnRead step;
        step.AddReadTotal(250000 * 512);
        step.AddWriteTotal(250000 * 512);
        EXPECT_FALSE(pair.dock.CopyInDock(&pair.source, &pair.target, 0, 0, 250000, &step));
        EXPECT_EQ(pair.bridge->Counts(), std::vector<std::uint64_t>{102400});
        EXPECT_EQ(step.ReadDone, 102400 * 512);
        // Read progress is reported before write progress, and the stop takes effect between them.
        // The chunk was copied, yet its bytes are never counted as written.
        EXPECT_EQ(step.WriteDone, 0);
    }
    {
        ScriptedPair pair(512, 1000000);
        // The first chunk succeeds and the second start is refused. The copy returns false, and
        // the progress keeps the 102400 sectors already done.
        pair.bridge->failStart = 1;
        clStep step;
        step.AddReadTotal(250000 * 512);
        EXPECT_FALSE(pair.dock.CopyInDock(&pair.source, &pair.target, 0, 0, 250000, &step));
        EXPECT_EQ(step.ReadDone, 102400 * 512);
    }
}
