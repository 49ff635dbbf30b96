// The simulated machine: a hardware implementation built from a machine description file.
// Disks are image files; the USB tree, the clone dock's bridge chip, the driver gateway, hot-plug,
// fault injection and a per-disk write audit are all simulated here. See docs/simulator.md.
#pragma once

#include "platform/hw/hardware.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// One recorded write to a disk, in sectors of that disk.
struct SimWrite {
    enum Source { Host = 0, Bridge = 1, Layout = 2 };
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    Source source = Host;
};

// Called before every write that reaches a disk image (disk id and the write); null: none.
using WriteObserver = void (*)(const std::string& disk, const SimWrite& write);
void SetWriteObserver(WriteObserver observer);
// Every read of the disk with this id first waits milliseconds real milliseconds (0: none).
void SetReadDelay(const std::string& disk, long milliseconds);

// A sector range [first, first + count).
struct SectorRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// Modelled time of the requests made so far, for machines with timed disks (`timing=` on a disk
// line; docs/simulator.md states the model).
struct TimingDiskReport {
    std::string id;
    std::string timing;             // "hdd", "ssd"
    double busy = 0;                // seconds
    std::uint64_t requests = 0, positioned = 0, bytes = 0;
};
struct TimingLinkReport {
    std::string id;                 // the USB device the link belongs to
    double busy = 0;
    std::uint64_t commands = 0, bytes = 0;
};
struct TimingReport {
    bool active = false;            // some disk has a timing
    std::vector<TimingDiskReport> disks;
    std::vector<TimingLinkReport> links;
    double total = 0;               // the end of the latest request
};
// The report as text: "disk ID TIMING busy=S requests=N positioned=N bytes=N" lines, "link ID
// busy=S commands=N bytes=N" lines, "total S" and "end".
std::string TimingReportText(const TimingReport& report);

struct Object;   // any object of the machine file (controller, hub, usb device, disk, ...)
struct Node;     // device node
struct Disk;
struct Fault;    // injected faults of a disk
struct Volume;
struct OpenHandle;

class Machine final : public hw::IHardware {
public:
    Machine();
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Builds the machine from a description file (image paths relative to the file's folder).
    // False with a message (file and line) when the description is invalid.
    bool LoadFile(const std::string& path, std::string* error);
    // Same from text; relative image paths are taken relative to baseDir.
    bool LoadText(const std::string& text, const std::string& baseDir, std::string* error);

    // ---- Hot-plug (by object id of the machine file) ----
    // Removes the object and everything below it (nodes, interfaces, disks, volumes) and sends the
    // removal notifications. False for an unknown id or an object already gone.
    bool Unplug(const std::string& id);
    // Brings an absent object (and what it carries) back and sends the arrival notifications.
    bool Plug(const std::string& id);
    // Media change of an optical drive or a removable disk: notifications with the media flag.
    bool EjectMedia(const std::string& id);
    bool InsertMedia(const std::string& id);
    // Whether an object is present.
    bool IsPresent(const std::string& id) const;
    // Delivers notifications that faults queued (a device vanishing mid-transfer queues its
    // removal instead of calling into the program from inside a transfer). In the Win32 build
    // they are also delivered by the thread's message loop.
    void FlushNotifications();
    std::size_t PendingNotifications() const;

    // ---- Fault injection (disk or dock ids) ----
    bool FaultUnreadable(const std::string& disk, std::uint64_t first, std::uint64_t count);
    bool FaultTransferLimit(const std::string& disk, std::uint32_t maxBytes);  // 0 = none
    bool FaultWriteFails(const std::string& disk, int times);                  // -1 = always, 0 = none
    bool FaultVanishAfter(const std::string& disk, int transfers);            // -1 = never
    bool FaultBridgeCopy(const std::string& dock, int times);                  // -1 = always
    void ClearFaults();

    // ---- Audit ----
    std::vector<SimWrite> WritesTo(const std::string& disk) const;
    bool NeverWritten(const std::string& disk) const;
    // True when every recorded write lies inside one of the ranges.
    bool WritesWithin(const std::string& disk, const std::vector<SectorRange>& ranges) const;
    void ClearAudit();
    // Number of currently open handles (all targets).
    std::size_t OpenHandleCount() const;
    // Image file of a disk (empty for an unknown id).
    std::string ImagePath(const std::string& disk) const;
    // The timing model's figures so far (inactive when no disk has a timing).
    TimingReport Timing() const;
    // Clock advanced by Sleep (milliseconds).
    std::uint64_t SleptMilliseconds() const;

    // ---- hw::IHardware ----
    std::uint32_t LastError() override;
    void SetLastError(std::uint32_t error) override;
    void Sleep(std::uint32_t milliseconds) override;
    hw::DevInfoSet GetClassDevs(const hw::Guid& classId, std::uint32_t flags) override;
    bool EnumDeviceInfo(hw::DevInfoSet set, std::uint32_t index, hw::DevInst* devInst) override;
    bool EnumDeviceInterface(hw::DevInfoSet set, const hw::Guid& classId, std::uint32_t index,
                             std::string* detailPath, hw::DevInst* devInst) override;
    void DestroyDeviceInfoList(hw::DevInfoSet set) override;
    std::uint32_t GetChild(hw::DevInst* child, hw::DevInst node) override;
    std::uint32_t GetSibling(hw::DevInst* sibling, hw::DevInst node) override;
    std::uint32_t GetParent(hw::DevInst* parent, hw::DevInst node) override;
    std::uint32_t GetDeviceIdSize(std::uint32_t* length, hw::DevInst node) override;
    std::uint32_t GetDeviceId(hw::DevInst node, char* buffer, std::uint32_t bufferLength) override;
    std::uint32_t GetDevNodeRegistryProperty(hw::DevInst node, std::uint32_t property,
                                             std::uint32_t* regType, void* buffer,
                                             std::uint32_t* length) override;
    std::uint32_t RequestDeviceEject(hw::DevInst node, std::uint32_t* vetoType,
                                     std::string* vetoName) override;
    hw::Handle Open(const std::string& path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) override;
    bool Close(hw::Handle handle) override;
    bool IoControl(hw::Handle handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                   void* out, std::uint32_t outSize, std::uint32_t* bytesReturned) override;
    bool ReadAt(hw::Handle handle, std::uint64_t offset, void* buffer, std::uint32_t size,
                std::uint32_t* done) override;
    bool WriteAt(hw::Handle handle, std::uint64_t offset, const void* buffer, std::uint32_t size,
                 std::uint32_t* done) override;
    std::uint32_t LogicalDrives() override;
    std::uint32_t DriveType(const std::string& root) override;
    bool QueryDosDeviceTarget(const std::string& name, std::string* target) override;
    bool FreeSpace(const std::string& root, hw::DiskFreeSpace* space) override;
    bool VolumeInfo(const std::string& root, hw::VolumeInformation* info) override;
    std::string WindowsDirectory() override;
    hw::Notification RegisterInterfaceNotification(hw::Window window, const hw::Guid& classId) override;
    bool UnregisterNotification(hw::Notification notification) override;
    void SetDeviceChangeListener(hw::DeviceChangeListener listener) override;
    bool HidGetHidGuid(hw::Guid* classId) override;
    bool HidGetAttributes(hw::Handle handle, hw::HidAttributes* attributes) override;
    bool HidGetPreparsedData(hw::Handle handle, hw::HidPreparsed* preparsed) override;
    bool HidFreePreparsedData(hw::HidPreparsed preparsed) override;
    std::int32_t HidGetCaps(hw::HidPreparsed preparsed, hw::HidCaps* caps) override;
    bool HidGetManufacturerString(hw::Handle handle, std::u16string* text) override;
    bool HidGetProductString(hw::Handle handle, std::u16string* text) override;

    struct State;  // internal

private:
    // Media change (EjectMedia, InsertMedia): false for an unknown or absent id, another kind of
    // object, or media already so.
    bool ChangeMedia(const std::string& id, bool present);
    // Applies change to the named disk's faults under the lock; false for an unknown disk.
    bool ChangeFault(const std::string& disk, const std::function<void(Fault&)>& change);

    std::unique_ptr<State> s_;
    mutable std::recursive_mutex mutex_;
};

// Loads the machine named by the environment variable REPLIKON_SIM_MACHINE (when set) and installs
// it with hw::SetHardware. Returns the machine (owned by the process), or null with a message.
Machine* InstallMachineFromEnvironment(std::string* error);

// Exit code of a program whose machine file cannot be loaded.
constexpr int kMachineErrorExitCode = 3;
// Shows why the machine file cannot be loaded (error output, debugger output and, in the Windows
// build, a message box) and ends the process with kMachineErrorExitCode.
[[noreturn]] void ReportMachineError(const std::string& error);

}  // namespace sim
