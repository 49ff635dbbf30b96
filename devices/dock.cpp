/*
 * Groups disks behind a recognised USB bridge into docks and, for JM352-type chips, finds out
 * which disk sits in which bay so that sectors can be copied inside the dock. CreateDockForDisk
 * checks the disk, allocates slots and adds it; further disks come in through AddDisk. Occupied
 * slots form a run from slot 0. While PairReady is unset, an added disk starts a probe, which with
 * two disks overwrites and restores sector 62; CopyInDock needs PairReady. Docks do not own their
 * disks, and a sector that could not be restored is kept in RestoreFaults for RetryProbeRestore.
 */
#include "devices/dock.h"

#include <cstring>
#include <new>

#include "winsupport/step.h"
#include "devices/bridge_chip.h"
#include "devices/disk.h"
#include "devices/dock_identity.h"
#include "devices/usb.h"
#include "winsupport/bytes.h"

namespace {

// Attempts at putting a probed sector back (each write is itself retried by the disk).
constexpr int kRestoreAttempts = 3;

bool IsJm352Chip(uint16_t code) { return code == kChip2352 || code == kChip2551; }

// The hub whose port carries the USB device, or null.
clUsbHub* HubOf(clUsbDevice* device) {
    clWinUsbPort* port = device ? device->ParentPort() : nullptr;
    return port ? port->Hub() : nullptr;
}

}  // namespace

// ---- identification ----

uint16_t IdentifyDockDisk(clDisk* disk) {
    if (!disk) return 0;
    clUsbDevice* usb = disk->GetUsbDevice();
    if (!usb) return 0;
    const uint8_t* descriptor = usb->GetDeviceDescriptor();
    if (!descriptor) return 0;
    // In the USB device descriptor the vendor id is the little-endian word at byte 8 and the
    // product id the one at byte 10. These and the manufacturer text are matched first, so chip
    // identification runs only on a device that already looks like a dock.
    uint16_t vendor = LoadLe16(descriptor + 8);
    uint16_t product = LoadLe16(descriptor + 10);
    if (vendor != DockVendorId || (product != DockProductIdJm352 && product != DockProductIdJm551)) return 0;
    const char* maker = usb->GetManufacturer();
    if (!maker || std::strcmp(maker, DockManufacturer) != 0) return 0;
    int32_t chip = IdentifyChip(disk->GetScsi());
    if (chip == kChipNone || chip == kChipCbm) return 0;
    return uint16_t(chip);
}

clCustomReplikonDevice* CreateDockForDisk(clDisk* disk) {
    if (!disk || disk->RemovableMedia) return nullptr;
    if (disk->BusType != kBusUsb) return nullptr;
    uint16_t chip = IdentifyDockDisk(disk);
    if (chip == 0) return nullptr;
    clUsbReplikonDevice* dock = IsJm352Chip(chip) ? new (std::nothrow) clJm352ReplikonDevice
                                                  : new (std::nothrow) clUsbReplikonDevice;
    if (!dock) return nullptr;
    dock->PortType = kDockPortUsb;
    if (!dock->AllocateSlots(kDockSlotCount) || !dock->AddDisk(disk, chip)) {
        delete dock;
        return nullptr;
    }
    return dock;
}

// ---- clCustomReplikonDevice ----

clCustomReplikonDevice::~clCustomReplikonDevice() { delete[] Slots; }

bool clCustomReplikonDevice::AllocateSlots(uint32_t count) {
    if (Slots) return true;
    if (count == 0) return false;
    Slots = new (std::nothrow) clDockSlot[count];
    if (!Slots) return false;
    SlotCount = count;
    return true;
}

void clCustomReplikonDevice::Close() {
    for (uint32_t i = 0; Slots && i < SlotCount && Slots[i].SlotDisk; ++i) Slots[i].SlotDisk->Close();
}

int clCustomReplikonDevice::FindSlot(const clDisk* disk) const {
    if (!disk || !Slots) return -1;
    for (uint32_t i = 0; i < SlotCount && Slots[i].SlotDisk; ++i)
        if (Slots[i].SlotDisk == disk) return int(i);
    return -1;
}

int clCustomReplikonDevice::DiskCount() const {
    int n = 0;
    while (Slots && uint32_t(n) < SlotCount && Slots[n].SlotDisk) ++n;
    return n;
}

clDisk* clCustomReplikonDevice::SlotDisk(int index) const {
    if (!Slots || index < 0 || uint32_t(index) >= SlotCount) return nullptr;
    return Slots[index].SlotDisk;
}

bool clCustomReplikonDevice::RemoveDisk(clDisk* disk) {
    if (Removed) return false;
    int index = FindSlot(disk);
    if (index < 0) return false;
    // Later slots move down one, bay letters and chip codes included, to leave no gap: X, Y, Z
    // without X becomes Y, Z, free. FindSlot and DiskCount stop at the first free slot and would
    // miss disks behind a gap.
    for (uint32_t i = uint32_t(index); i + 1 < SlotCount; ++i) Slots[i] = Slots[i + 1];
    Slots[SlotCount - 1] = clDockSlot();
    if (!Slots[0].SlotDisk) SetRemoved(true);
    return true;
}

// ---- clUsbReplikonDevice ----

bool clUsbReplikonDevice::AddDisk(clDisk* disk, uint16_t chipCode) {
    if (!Slots || !disk) return false;
    // The first disk must come in here: with slot 0 empty, the path below has no USB device to
    // compare with and refuses.
    if (Removed) {
        Slots[0] = clDockSlot();
        Slots[0].SlotDisk = disk;
        Slots[0].ChipCode = chipCode;
        SetRemoved(false);
        return true;
    }
    if (FindSlot(disk) >= 0) return true;
    clUsbDevice* own = Slots[0].SlotDisk ? Slots[0].SlotDisk->GetUsbDevice() : nullptr;
    clUsbDevice* other = disk->GetUsbDevice();
    uint16_t code = 0;
    // Disks on the same USB device sit behind one bridge, so the chip code of slot 0 applies and
    // the passed one is ignored.
    if (own && other == own) {
        code = Slots[0].ChipCode;
    } else {
        if (!AcceptSiblings || !own || !other) return false;
        clUsbHub* hub = HubOf(own);
        // Sharing a root hub proves nothing, since unrelated devices can plug in there too.
        if (!hub || hub->IsRootHub || HubOf(other) != hub) return false;
        code = chipCode ? chipCode : IdentifyDockDisk(disk);
        // Only a disk behind a recognised dock bridge joins from a neighbouring port.
        if (code == 0) return false;
    }
    int count = DiskCount();
    if (uint32_t(count) >= SlotCount) return false;
    Slots[count] = clDockSlot();
    Slots[count].SlotDisk = disk;
    Slots[count].ChipCode = code;
    return true;
}

// ---- clJm352ReplikonDevice ----

char clJm352ReplikonDevice::BayLetter(int index) {
    if (index == 0) return 'A';
    if (index == 1) return 'B';
    return 0;
}

uint8_t clJm352ReplikonDevice::BayIndex(char letter) {
    if (letter == 'A') return 0;
    if (letter == 'B') return 1;
    return 255;
}

bool clJm352ReplikonDevice::AddDisk(clDisk* disk, uint16_t chipCode) {
    if (!clUsbReplikonDevice::AddDisk(disk, chipCode)) return false;
    // The probe outcome does not affect the return value; a disk stays in the dock even if its bay
    // is undecided. Once the pair is ready no further probe is started here, so sector 62 is not
    // written again.
    if (!PairReady) LastProbe = ProbeBays();
    return true;
}

bool clJm352ReplikonDevice::RemoveDisk(clDisk* disk) {
    if (!clCustomReplikonDevice::RemoveDisk(disk)) return false;
    PairReady = false;
    // A disk that left can no longer be repaired from here.
    ForgetRestoreFault(disk);
    return true;
}

void clJm352ReplikonDevice::ForgetRestoreFault(const clDisk* disk) {
    for (auto it = RestoreFaults.begin(); it != RestoreFaults.end();) {
        if (it->Disk == disk) it = RestoreFaults.erase(it);
        else ++it;
    }
}

bool clJm352ReplikonDevice::RestoreSector(clDisk* disk, const uint8_t* saved) {
    uint32_t size = disk->GetSectorSize();
    if (size == 0) return false;
    std::vector<uint8_t> check(size);
    // A sector that reads as it was needs nothing (a failed pattern write may have left it so).
    if (disk->ReadDiskSectors(kBayProbeSector, check.data(), 1) && std::memcmp(check.data(), saved, size) == 0) {
        ForgetRestoreFault(disk);
        return true;
    }
    // A write counts once the sector reads back as saved. With clNtDisk trying each write up to
    // four times, this comes to at most 12 writes.
    for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        if (!disk->WriteDiskSectors(kBayProbeSector, saved, 1)) continue;
        if (disk->ReadDiskSectors(kBayProbeSector, check.data(), 1) && std::memcmp(check.data(), saved, size) == 0) {
            ForgetRestoreFault(disk);
            return true;
        }
    }
    ForgetRestoreFault(disk);
    clProbeRestoreFault fault;
    fault.Disk = disk;
    fault.Saved.assign(saved, saved + size);
    RestoreFaults.push_back(fault);
    return false;
}

bool clJm352ReplikonDevice::RetryProbeRestore() {
    std::vector<clProbeRestoreFault> pending;
    // RestoreSector edits RestoreFaults and reads the saved bytes by pointer, so the list is moved
    // out first; looping over the original would invalidate both. Disks that have left the dock or
    // changed sector size are skipped and not listed again.
    pending.swap(RestoreFaults);
    for (clProbeRestoreFault& f : pending)
        if (f.Disk && FindSlot(f.Disk) >= 0 && f.Saved.size() == f.Disk->GetSectorSize())
            RestoreSector(f.Disk, f.Saved.data());
    Close();
    return RestoreFaults.empty();
}

clBayProbeResult clJm352ReplikonDevice::ProbeBays() {
    clBayProbeResult result = RunProbe();
    // The probe opened the disks; nothing stays open after it.
    Close();
    return result;
}

clBayProbeResult clJm352ReplikonDevice::RunProbe() {
    if (!Slots || !IsJm352Chip(Slots[0].ChipCode)) return kProbeSkipped;
    clDisk* d0 = Slots[0].SlotDisk;
    clDisk* d1 = SlotCount > 1 ? Slots[1].SlotDisk : nullptr;
    if (!d0) return kProbeSkipped;
    clScsi* scsi = d0->GetScsi();
    // A lone disk can only be asked for its bay; nothing is written. An answer of 255 leaves the
    // letter as it was.
    if (!d1) {
        if (ChipSupportsBayQuery(scsi)) {
            uint8_t bay = QueryBay(scsi);
            if (bay != 255) Slots[0].Bay = BayLetter(bay);
        }
        return kProbeSkipped;
    }
    // The chip copies between bays of one bridge, so the two disks must share a USB device.
    clUsbDevice* usb = d0->GetUsbDevice();
    if (!usb || d1->GetUsbDevice() != usb) return kProbeSkipped;
    uint32_t size = d0->GetSectorSize();
    if (size == 0 || d1->GetSectorSize() != size) return kProbeSkipped;

    if (ChipSupportsBayQuery(scsi)) {
        uint8_t bay0 = QueryBay(scsi);
        if (bay0 != 255) Slots[0].Bay = BayLetter(bay0);
        uint8_t bay1 = QueryBay(d1->GetScsi());
        if (bay1 != 255) Slots[1].Bay = BayLetter(bay1);
    }

    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size_t(size) * 4, 0);
    } catch (const std::bad_alloc&) {
        return kProbeSkipped;
    }
    uint8_t* saved0 = buffer.data();
    uint8_t* saved1 = saved0 + size;
    uint8_t* back0 = saved1 + size;
    uint8_t* back1 = back0 + size;
    // Both originals are read before the first write, so a read failure leaves the disks
    // unchanged.
    if (!d0->ReadDiskSectors(kBayProbeSector, saved0, 1) || !d1->ReadDiskSectors(kBayProbeSector, saved1, 1))
        return kProbeReadFailed;

    std::vector<uint8_t> pattern(size, 0x55);
    if (!d0->WriteDiskSectors(kBayProbeSector, pattern.data(), 1)) {
        // A failed write may still have reached the disk.
        RestoreSector(d0, saved0);
        return kProbeWriteFailed;
    }
    std::memset(pattern.data(), 0xAA, size);
    if (!d1->WriteDiskSectors(kBayProbeSector, pattern.data(), 1)) {
        RestoreSector(d0, saved0);
        RestoreSector(d1, saved1);
        return kProbeWriteFailed;
    }

    // Slot 0 now holds 0x55 and slot 1 holds 0xAA. The chip copies bay 0 to bay 1, after which
    // both sectors show what bay 0 held: 0x55 twice means slot 0 is in bay A, 0xAA twice that slot
    // 1 is.
    bool copied = ChipCopy(scsi, 0, kBayProbeSector, 1, kBayProbeSector, 1);
    bool read0 = d0->ReadDiskSectors(kBayProbeSector, back0, 1);
    bool read1 = d1->ReadDiskSectors(kBayProbeSector, back1, 1);
    // Restoring comes before the outcome is judged, so an undecided probe puts the sectors back
    // too; a failed restore shows up in RestoreFaults, not in the result.
    RestoreSector(d0, saved0);
    RestoreSector(d1, saved1);

    if (!copied || !read0 || !read1 || back0[0] != back1[0]) return kProbeUndecided;
    if (back0[0] == 0x55) {
        Slots[0].Bay = 'A';
        Slots[1].Bay = 'B';
    } else if (back0[0] == 0xAA) {
        Slots[0].Bay = 'B';
        Slots[1].Bay = 'A';
    } else {
        return kProbeUndecided;
    }
    PairReady = true;
    BaysKnown = true;
    return kProbeDecided;
}

bool clJm352ReplikonDevice::CanCopyInDock(clDisk* source, clDisk* target) {
    if (!PairReady || !source || !target || source == target) return false;
    if (FindSlot(source) < 0) return false;
    clUsbDevice* usb = source->GetUsbDevice();
    if (!usb || target->GetUsbDevice() != usb) return false;
    uint32_t size = source->GetSectorSize();
    return size != 0 && target->GetSectorSize() == size;
}

bool clJm352ReplikonDevice::CopyInDock(clDisk* source, clDisk* target, uint64_t sourceFirst, uint64_t targetFirst,
                                       uint64_t count, clStep* step) {
    if (!CanCopyInDock(source, target)) return false;
    int sourceSlot = FindSlot(source);
    int targetSlot = FindSlot(target);
    if (targetSlot < 0) return false;
    uint8_t sourceBay = BayIndex(Slots[sourceSlot].Bay);
    uint8_t targetBay = BayIndex(Slots[targetSlot].Bay);
    if (sourceBay == 255 || targetBay == 255) return false;
    clDisk* first = Slots[0].SlotDisk;
    uint32_t size = first ? first->GetSectorSize() : 0;
    if (size == 0) return false;
    // The chip takes 48-bit sector numbers; a range must lie inside both disks.
    const uint64_t limit = uint64_t(1) << 48;
    // Count is tested first so that limit - count cannot wrap; the sums in the next check then
    // stay within 2^48.
    if (count > limit || sourceFirst > limit - count || targetFirst > limit - count) return false;
    if (count && (sourceFirst + count > source->GetSectorCount() || targetFirst + count > target->GetSectorCount()))
        return false;
    const uint64_t chunk = kDockCopyChunkBytes / size;
    // Commands for either direction go through the disk in slot 0; the bay numbers choose source
    // and target.
    clScsi* scsi = first->GetScsi();
    for (uint64_t done = 0; done < count;) {
        // With 512-byte sectors a chunk is 52428800 / 512 = 102400 sectors, so 250000 sectors go
        // as 102400, 102400 and 45200.
        uint64_t n = count - done < chunk ? count - done : chunk;
        if (!ChipCopy(scsi, sourceBay, sourceFirst + done, targetBay, targetFirst + done, n)) return false;
        // A false answer here stops the copy after this chunk has already been copied by the chip;
        // earlier chunks stay written as well.
        if (!StepRead(step, int64_t(n * size))) return false;
        StepWrite(step, int64_t(n * size));
        done += n;
    }
    return true;
}
