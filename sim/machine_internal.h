// Internal model of the simulated machine, shared by its source files.
#pragma once

#include "platform/hw/gpt.h"
#include "sim/disk_timing.h"
#include "sim/machine.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"

namespace sim {

enum class Kind { Controller, Hub, UsbDevice, Disk, Optical, Volume, Hid };

// Storage bus types of the storage device descriptor.
enum : std::uint32_t {
    kBusUnknown = 0, kBusScsi = 1, kBusAtapi = 2, kBusAta = 3, kBus1394 = 4, kBusUsb = 7,
    kBusRaid = 8, kBusSas = 0xA, kBusSata = 0xB,
};

struct Node {
    hw::DevInst inst = 0;
    hw::DevInst parent = 0;
    std::vector<hw::DevInst> children;
    std::string deviceId;
    std::string description;
    std::string friendlyName;   // empty = property absent
    std::string driverKey;
    Object* owner = nullptr;    // null for nodes that are always present
};

struct Interface {
    hw::Guid classId;
    std::string path;           // detail path, "\\?\..." form
    Node* node = nullptr;
    Object* owner = nullptr;
};

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    std::string id;
    int line = 0;
    Object* parent = nullptr;   // the object this one hangs on (port owner, carrier, disk)
    int port = 0;               // port number on parent hub/controller
    bool plugged = true;        // own presence flag (the machine file's present=, hot-plug)
    std::uint32_t epoch = 0;    // bumped on every unplug; handles opened before are stale
    Node* node = nullptr;       // main device node
    std::vector<std::string> names;   // upper-case names that Open accepts (without prefix)
};

struct PortOwner : Object {
    using Object::Object;
    int ports = 4;
    std::string hubName;        // the hub's name ("USB#ROOT_HUB20#...#{...}"), no prefix
    Node* hubNode = nullptr;    // root hub node for controllers, own node for hubs
    std::uint16_t hubAddress = 0;
};

struct Controller : PortOwner {
    Controller() : PortOwner(Kind::Controller) {}
    int number = 0;             // n of "HCDn"
    std::uint16_t vendor = 0x8086, device = 0x24CD;
    std::string description = "Standard Enhanced PCI to USB Host Controller";
    bool byName = true;         // answers to "HCDn"
};

struct Hub : PortOwner {
    Hub() : PortOwner(Kind::Hub) {}
    std::uint16_t vendor = 0x05E3, product = 0x0608;
    std::string description = "Generic USB Hub";
};

struct Disk;

// How a USB bridge passes ATA PASS-THROUGH commands to its disks: both command forms with the
// registers back, the 12-byte form only, data without the registers, or not at all.
enum class SatPassThrough { Full, Only12, NoRegisters, None };

// The SMART side of a disk: absent unless the machine file gives it.
struct SmartModel {
    bool supported = false;
    bool failing = false;                        // the status reports the threshold exceeded
    std::map<std::uint8_t, std::uint64_t> raw;   // attribute number -> raw value
};

struct UsbDevice : Object {
    UsbDevice() : Object(Kind::UsbDevice) {}
    std::uint16_t vendor = 0, product = 0, bcdDevice = 0x0100, bcdUsb = 0x0200;
    std::uint8_t deviceClass = 0, maxPacket0 = 64;
    std::string manufacturer, productName, serial;
    std::string speed = "high";  // low, full, high, super
    std::string description = "USB Mass Storage Device";
    std::uint16_t address = 0;
    bool storage = true;         // bulk endpoints of a mass-storage device
    // Bridge chip (clone dock)
    std::uint16_t chip = 0;      // 0 = no bridge commands
    bool bayQuery = true;
    std::map<std::uint16_t, std::uint8_t> chipMemory;
    int copySourceBay = -1, copyTargetBay = -1;
    std::uint64_t copySource = 0, copyTarget = 0;
    int bridgeFailures = 0;      // -1 = always
    std::uint64_t bridgeCopies = 0;
    int timingLink = -1;         // its link in the timing model (-1: none)
    SatPassThrough sat = SatPassThrough::Full;  // how the bridge passes ATA commands on
};

struct Fault {
    std::vector<SectorRange> unreadable;
    std::uint32_t transferLimit = 0;
    int writeFails = 0;          // -1 = always
    int vanishAfter = -1;
    std::vector<std::uint64_t> corrupt;  // disk bytes changed after every write that covers them
};

struct Disk : Object {
    Disk() : Object(Kind::Disk) {}
    std::string image;
    std::FILE* file = nullptr;
    std::uint32_t sectorSize = 512;
    std::uint64_t sectors = 0;
    std::string vendor = "KVEXSIM", product = "Virtual Disk", revision = "1.00", serial;
    std::string model;           // ATA model (IDENTIFY)
    std::uint32_t bus = kBusAta;
    bool removable = false;
    bool writable = true;
    bool mediaPresent = true;
    int number = 0;              // disk number
    std::uint8_t scsiPort = 0, scsiPath = 0, scsiTarget = 0, scsiLun = 0;
    int bay = -1;                // 0 = A, 1 = B (disks on a dock)
    std::string friendly;        // friendly name property (empty = generated)
    Fault fault;
    std::vector<SimWrite> audit;
    DiskTiming timing = DiskTiming::None;
    int timingDisk = -1;         // its disk in the timing model (-1: not modelled)
    SmartModel smart;
};

struct Optical : Object {
    Optical() : Object(Kind::Optical) {}
    std::string image;           // empty = no disc
    std::FILE* file = nullptr;
    std::uint32_t blockLength = 2048;
    std::uint64_t blocks = 0;
    bool mediaPresent = false;
    std::string vendor = "KVEXSIM", product = "Virtual DVD", revision = "1.00";
    std::uint32_t bus = kBusAtapi;
    int number = 0;              // CD-ROM number
    std::vector<std::uint16_t> profiles = {0x0010, 0x0008};
    std::uint16_t currentProfile = 0x0010;
    bool modeSense6Only = false;
    std::uint8_t scsiPort = 1, scsiPath = 0, scsiTarget = 0, scsiLun = 0;
};

struct Extent {
    Disk* disk = nullptr;
    int partition = 0;           // 1-based partition number on the disk
    std::uint64_t offset = 0;    // bytes
    std::uint64_t length = 0;    // bytes
};

struct Volume : Object {
    Volume() : Object(Kind::Volume) {}
    char letter = 0;
    std::vector<Extent> extents;
    Optical* optical = nullptr;  // a CD-ROM volume
    std::string label;
    std::string fileSystem;
    std::uint32_t serialNumber = 0x1234ABCD;
    std::uint64_t freeBytes = 0;
    bool freeGiven = false;
    std::uint32_t driveType = 0; // 0 = derived
    int volumeNumber = 0;        // \Device\HarddiskVolumeN
    std::string deviceName;      // "\Device\HarddiskVolumeN" or "\Device\CdRomN"
};

struct Hid : Object {
    Hid() : Object(Kind::Hid) {}
    std::uint16_t vendor = 0, product = 0, version = 0x0100;
    std::uint16_t usagePage = 1, usage = 6;
    std::uint16_t inputLength = 9, outputLength = 2, featureLength = 0;
    std::string manufacturer, productName;
    std::string description = "USB Human Interface Device";
    bool capsFail = false;
};

enum class Role { Disk, Volume, Optical, Controller, RootHub, Hub, UsbDevice, Hid, Gateway };

struct OpenHandle {
    hw::Handle id = 0;
    Object* target = nullptr;
    Role role = Role::Disk;
    std::uint32_t access = 0;
    std::uint64_t epochs = 0;
    bool viaDriver = false;
};

struct Registration {
    hw::Window window = 0;
    hw::Guid classId;
};

struct PendingChange {
    hw::Window window = 0;
    std::uint32_t message = WM_KVEX_DEVICE_CHANGE;
    std::uint32_t wParam = 0;
    std::vector<std::uint8_t> record;
};

// The timing model of a machine with at least one timed disk, with one virtual clock per thread
// that makes requests: a thread waits for each of its requests, so its next one is issued when the
// previous one ended. A thread's first request is issued at the latest time any thread reached.
// A write from a buffer that a read of another thread filled is issued no earlier than that read
// ended (the data cannot be written before it was read), and a read into a buffer that writes of
// another thread were made from no earlier than those writes ended (the buffer was not free).
struct TimingState {
    DiskTimingModel model;
    std::map<std::uint64_t, double> clocks;   // by thread (a number no later thread reuses)
    struct Filled {
        std::uintptr_t end = 0;
        double at = 0;
    };
    std::map<std::uintptr_t, Filled> buffers;   // by first byte; not overlapping
    std::map<std::uintptr_t, Filled> written;   // buffers writes were made from (at: their end)

    double& Clock();
    void Host(const Disk* d, std::uint64_t offset, std::uint64_t bytes, const void* buffer, bool write);
    void Command(const Disk* d);
    void Copy(const Disk* source, std::uint64_t sourceOffset, const Disk* target, std::uint64_t targetOffset,
              std::uint64_t bytes);
};

struct Machine::State {
    std::vector<std::unique_ptr<Object>> objects;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<Interface> interfaces;
    std::map<hw::Handle, OpenHandle> handles;
    hw::Handle nextHandle = 0x1000;
    std::map<hw::DevInfoSet, std::vector<const Interface*>> sets;   // snapshot per set
    std::map<hw::DevInfoSet, hw::Guid> setClass;
    hw::DevInfoSet nextSet = 0x5000;
    std::map<hw::Notification, Registration> registrations;
    hw::Notification nextNotification = 0x7000;
    std::map<hw::HidPreparsed, Hid*> preparsed;
    hw::HidPreparsed nextPreparsed = 0x9000;
    hw::DeviceChangeListener listener;
    std::deque<PendingChange> pending;
    std::string windowsDirectory = "C:\\WINDOWS";
    bool rawAccess = true;
    bool driverInstalled = true;
    bool windows64 = false;
    bool hidLibrary = true;
    std::uint64_t slept = 0;
    std::string baseDir;
    std::unique_ptr<TimingState> timing;   // null: no disk has a timing

    // model helpers (machine.cpp)
    Object* Find(const std::string& id) const;
    Disk* FindDisk(const std::string& id) const;
    bool Present(const Object* o) const;          // this object and everything it hangs on
    std::uint64_t Epochs(const Object* o) const;
    Node* NodeOf(hw::DevInst inst) const;
    bool NodePresent(const Node* n) const;
    Node* AddNode(Node* parent, Object* owner, const std::string& deviceId,
                  const std::string& description, const std::string& driverKey);
    void AddInterface(const hw::Guid& g, const std::string& path, Node* n, Object* owner);
    void CollectBelow(Object* o, std::vector<Object*>* out) const;
    std::vector<Volume*> VolumesOf(const std::vector<Object*>& objs) const;
    void Notify(hw::Window window, std::uint32_t wParam, std::vector<std::uint8_t> record, bool queue);
    void NotifyInterfaces(const std::vector<Object*>& objs, std::uint32_t wParam, bool queue);
    void NotifyVolumes(std::uint32_t mask, std::uint16_t flags, std::uint32_t wParam, bool queue);
    void RemoveObjects(Object* o, bool queue);
    void Deliver(const PendingChange& c);
};

// Finds what an upper-case device name (without "\\.\") stands for; null when nothing present has it.
Object* ResolveName(Machine::State& s, const std::string& name, Role* role);

// Image files (image_file.cpp): 64-bit sizes and offsets in every build.
struct ImageInfo {
    bool exists = false;
    bool regular = false;
    std::uint64_t size = 0;  // bytes
};
bool StatImage(const std::string& path, ImageInfo* info);
std::FILE* OpenImageFile(const std::string& path, const char* mode);
bool SeekImage(std::FILE* f, std::uint64_t offset);
// size bytes at offset; false when the image is shorter or the read fails.
bool ReadImageAt(std::FILE* f, std::uint64_t offset, void* buffer, std::size_t size);
// Creates a new image of size bytes without writing them (holes where the file system has them).
bool CreateSparseImage(const std::string& path, std::uint64_t size);

// I/O (machine_io.cpp)
bool DiskRead(Disk* d, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* error);
bool DiskWrite(Disk* d, std::uint64_t offset, const void* buffer, std::uint32_t size,
               SimWrite::Source source, std::uint32_t* error);
bool OpticalRead(Optical* o, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* error);
// Partition table of a disk image: 1-based partitions with byte offset and length.
struct PartitionEntry {
    int number = 0;
    std::uint8_t type = 0;
    bool boot = false;
    std::uint64_t offset = 0;       // bytes
    std::uint64_t length = 0;       // bytes
    std::uint32_t hidden = 0;       // sectors before the partition (relative start)
    bool container = false;         // extended partition / link
};
// Table groups as the legacy drive layout returns them (4 entries per table sector).
bool ReadPartitionTable(Disk* d, std::vector<PartitionEntry>* entries, std::uint32_t* signature);
// The GUID partition table of a disk image when it has a sound one (the primary, else the backup).
bool ReadGptTable(Disk* d, hw::GptDisk* gpt);
// Partition `number` as the system numbers them: the used GPT entries in order on a GPT disk,
// the MBR's partitions otherwise. False when there is none.
bool FindPartition(Disk* d, int number, PartitionEntry* entry);

// Timing (machine_timing.cpp): builds the model when some disk has a timing.
void BuildTiming(Machine::State& s);

// Pass-through and bridge (machine_scsi.cpp). Answers a command on an object; returns the SCSI
// status (0 good, 2 check condition), fills data (in) / consumes data (out), sense.
std::uint8_t ScsiCommand(Machine::State& s, Object* target, const std::uint8_t* cdb, std::uint8_t cdbLength,
                         bool dataIn, std::vector<std::uint8_t>* data, std::uint32_t transferLength,
                         std::vector<std::uint8_t>* sense);
// ATA PASS-THROUGH (12) / (16) of a disk (machine_smart.cpp): the SMART commands it models.
std::uint8_t AtaPassThrough(Machine::State& s, Disk* disk, const std::uint8_t* cdb, std::uint8_t cdbLength, bool dataIn,
                            std::vector<std::uint8_t>* data, std::uint32_t transferLength, std::vector<std::uint8_t>* sense);
// The SMART READ DATA / READ THRESHOLDS blocks of a disk (512 bytes, checksummed).
std::vector<std::uint8_t> SmartDataBlock(const Disk* d);
std::vector<std::uint8_t> SmartThresholdBlock(const Disk* d);
// ATA IDENTIFY DEVICE data of a disk.
void BuildIdentify(const Disk* d, std::uint8_t out[512]);
// CHECK CONDITION (its status, 2) with fixed-format sense data of that key, code and qualifier.
std::uint8_t Check(std::vector<std::uint8_t>* sense, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0);

std::string Upper(std::string s);
std::string GuidText(const hw::Guid& g, bool lower);  // "{53F56307-B6BF-...}"

}  // namespace sim
