// The clone dock: which disks belong to a dock, which slot and bay each one has, and the in-dock
// copy of the JM352 bridge.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/device.h"

class clDisk;
class clStep;

// One slot of a dock.
struct clDockSlot {
    char Bay = 0;              // 'A' or 'B' once known, else 0
    clDisk* SlotDisk = nullptr;  // not owned; null = free
    uint16_t ChipCode = 0;     // bridge-chip code under which the disk was recognised
};

// How a dock is attached.
enum : uint32_t { kDockPortScsi = 1, kDockPortEsata = 2, kDockPortUsb = 3 };

// Slots allocated for every dock.
constexpr uint32_t kDockSlotCount = 8;
// Sector of both disks that the bay probe writes, copies and restores.
constexpr uint64_t kBayProbeSector = 62;
// Bytes moved by one in-dock copy command.
constexpr uint64_t kDockCopyChunkBytes = 52428800;

// Outcome of the last bay probe.
enum clBayProbeResult : uint8_t {
    kProbeNotRun = 0,
    kProbeSkipped,        // not both disks, different USB devices or sector sizes, no usable size
    kProbeReadFailed,     // sector 62 could not be read: nothing was written
    kProbeWriteFailed,    // the pattern could not be written; what was written has been restored
    kProbeUndecided,      // the chip copy failed or the read-backs did not agree
    kProbeDecided,        // bays established
};

// Base of every dock; a dock with no disk is Removed.
class clCustomReplikonDevice : public clDevice {
public:
    clCustomReplikonDevice() { DeviceKind = kDeviceKindPlain; }
    ~clCustomReplikonDevice() override;

    virtual bool AddDisk(clDisk* disk, uint16_t chipCode) { return false; }
    virtual bool RemoveDisk(clDisk* disk);
    virtual bool CanCopyInDock(clDisk* source, clDisk* target) { return false; }
    // Copies count sectors from source to target inside the dock, reporting bytes to the step.
    virtual bool CopyInDock(clDisk* source, clDisk* target, uint64_t sourceFirst, uint64_t targetFirst, uint64_t count,
                            clStep* step) {
        return false;
    }
    virtual char BayLetter(int index) { return 0; }
    virtual uint8_t BayIndex(char letter) { return 255; }
    // Closes the handles of the dock's disks.
    void Close() override;

    // Index of the slot holding the disk (searched up to the first free slot); -1 when absent.
    int FindSlot(const clDisk* disk) const;
    // Number of occupied slots, from slot 0 up to the first free one.
    int DiskCount() const;
    // Disk of a slot, or null.
    clDisk* SlotDisk(int index) const;
    // Allocates the slots (once); false when they cannot be had.
    bool AllocateSlots(uint32_t count);

    bool PairReady = false;
    bool BaysKnown = false;
    uint32_t SlotCount = 0;
    clDockSlot* Slots = nullptr;  // owned, SlotCount entries
    uint32_t PortType = 0;
};

class clUsbReplikonDevice : public clCustomReplikonDevice {
public:
    bool AddDisk(clDisk* disk, uint16_t chipCode) override;

    // A disk on another USB device may join when both hang on the same external hub.
    bool AcceptSiblings = true;
};

// A disk whose bay probe could not put sector 62 back as it was.
struct clProbeRestoreFault {
    clDisk* Disk = nullptr;           // not owned
    std::vector<uint8_t> Saved;       // the sector as it was before the probe
};

class clJm352ReplikonDevice : public clUsbReplikonDevice {
public:
    bool AddDisk(clDisk* disk, uint16_t chipCode) override;
    bool RemoveDisk(clDisk* disk) override;
    bool CanCopyInDock(clDisk* source, clDisk* target) override;
    bool CopyInDock(clDisk* source, clDisk* target, uint64_t sourceFirst, uint64_t targetFirst, uint64_t count,
                    clStep* step) override;
    char BayLetter(int index) override;
    uint8_t BayIndex(char letter) override;

    // Runs the bay probe (AddDisk does after every disk while the pair is not ready).
    clBayProbeResult ProbeBays();
    // Writes the saved sectors of RestoreFaults back again; true when none is left.
    bool RetryProbeRestore();
    bool HasRestoreFault() const { return !RestoreFaults.empty(); }

    clBayProbeResult LastProbe = kProbeNotRun;
    // Disks whose sector 62 still holds the probe pattern (the caller tells the user).
    std::vector<clProbeRestoreFault> RestoreFaults;

private:
    clBayProbeResult RunProbe();
    bool RestoreSector(clDisk* disk, const uint8_t* saved);
    void ForgetRestoreFault(const clDisk* disk);
};

// Holds one disk selection of the clone page; owns nothing.
class clReplikonDisk {
public:
    virtual ~clReplikonDisk() = default;
    clDisk* Disk = nullptr;
};

// The chip code of a disk that sits in a recognised dock, or 0.
uint16_t IdentifyDockDisk(clDisk* disk);
// A new dock that already holds the disk, or null when the disk is not a dock disk.
clCustomReplikonDevice* CreateDockForDisk(clDisk* disk);
