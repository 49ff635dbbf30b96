#include "devices/disk.h"

#include <cstdlib>
#include <cstring>

#include "devices/device_io.h"
#include "devices/driver_gateway.h"
#include "devices/scsi.h"
#include "devices/usb.h"
#include "winsupport/os.h"
#include "winsupport/text.h"


// ---- clDisk ----

clDisk::~clDisk() {
    delete Scsi;
    delete Ata;
}

bool clDisk::Detach(clDevice* other) {
    if (!other || other->DeviceKind != kDeviceKindUsbDevice || other != static_cast<clDevice*>(UsbDevice)) return false;
    UsbDevice = nullptr;
    SetRemoved(true);
    return true;
}

uint32_t clDisk::QuerySectorSize() {
    if (SectorSize == 0) SectorSize = 512;
    return SectorSize;
}

// ---- clWinDisk ----

const char* clWinDisk::GetFriendlyName() const {
    if (FriendlyName) return FriendlyName;
    std::string name;
    // The name is cached from a const getter through const_cast; when the node has none, the model
    // text is returned and not stored in FriendlyName.
    clWinDisk* self = const_cast<clWinDisk*>(this);
    if (devio::ReadNodeText(DevNode, hw::kCmDrpFriendlyName, &name)) {
        self->SetFriendlyName(name.c_str());
        return FriendlyName;
    }
    return self->GetModel();
}

const char* clWinDisk::GetDriverKey() const {
    if (DriverKey) return DriverKey;
    std::string key;
    if (devio::ReadNodeText(DevNode, hw::kCmDrpDriver, &key)) const_cast<clWinDisk*>(this)->SetDriverKey(key.c_str());
    return DriverKey;
}

bool clWinDisk::Attach(clDevice* other) {
    if (!other || other->DeviceKind != kDeviceKindUsbDevice) return false;
    return AttachUsb(static_cast<clUsbDevice*>(other));
}

// ---- clNtDisk ----

hw::Handle clNtDiskScsi::GetScsiHandle() {
    clNtDisk* disk = dynamic_cast<clNtDisk*>(static_cast<clKvexObject*>(Owner));
    return disk ? disk->OpenHandle() : hw::kInvalidHandle;
}

hw::Handle clNtAta::DiskHandle() {
    clNtDisk* disk = dynamic_cast<clNtDisk*>(static_cast<clKvexObject*>(Owner));
    return disk ? disk->OpenHandle() : hw::kInvalidHandle;
}

int32_t clNtAta::DiskNumber() {
    clDevice* disk = dynamic_cast<clDevice*>(static_cast<clKvexObject*>(Owner));
    return disk ? disk->DeviceNumber : 0;
}

uint8_t clNtAta::ScsiPathId() {
    clDisk* disk = dynamic_cast<clDisk*>(static_cast<clKvexObject*>(Owner));
    return disk && disk->Scsi ? disk->Scsi->PathId : 0;
}

clNtDisk::~clNtDisk() { Close(); }

void clNtDisk::Close() { devio::CloseHandle(&Handle); }

hw::Handle clNtDisk::OpenHandle() {
    if (Handle != hw::kInvalidHandle) return Handle;
    if (!Path) return hw::kInvalidHandle;
    Handle = OpenViaDriver ? OpenThroughDriver(Path) : devio::OpenReadWrite(Path);
    return Handle;
}

void clNtDisk::Identify() {
    clNtDiskScsi* scsi = new clNtDiskScsi;
    scsi->Owner = this;
    // The route must be settled before the handle is first opened, because OpenHandle reads
    // OpenViaDriver and afterwards returns the cached handle whatever the flag says.
    OpenViaDriver = !HasVolumeAccess();
    if (OpenViaDriver && IsOs64Bit()) scsi->Use64BitLayout = true;
    scsi->ReadAddress();
    delete Scsi;
    Scsi = scsi;

    hw::Handle h = OpenHandle();
    int32_t number = -1;
    if (devio::QueryDeviceNumber(h, nullptr, &number)) DeviceNumber = number;

    if (devio::QueryStorageDescriptor(h, &Descriptor)) {
        RemovableMedia = Descriptor[devio::kDescRemovable] != 0;
        BusType = devio::MapBusType(LoadLe32(Descriptor.data() + devio::kDescBusType));
    }
    delete Ata;
    Ata = nullptr;
    if (BusType == kBusScsi) Ata = new clNtScsiAta;
    else if (BusType == kBusAta) Ata = new clNtIdeAta;
    // A helper that cannot read identify data is deleted again, so after Identify a non-null Ata
    // has answered once. Other bus types get none, USB included.
    if (Ata) {
        Ata->Owner = this;
        if (!Ata->ReadIdentify()) {
            delete Ata;
            Ata = nullptr;
        }
    }
    h = OpenHandle();
    uint32_t got = 0;
    // A disk that cannot be opened counts as write-protected, the same as one for which the
    // writable query fails.
    WriteProtected = h == hw::kInvalidHandle ||
                     !hw::Hardware().IoControl(h, hw::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &got);
    Close();
}

void clNtDisk::UpdateDeviceNumber() {
    bool wasOpen = Handle != hw::kInvalidHandle;
    int32_t number = -1;
    if (devio::QueryDeviceNumber(OpenHandle(), nullptr, &number)) DeviceNumber = number;
    if (!wasOpen) Close();
}

void clNtDisk::VerifyPresence() {
    if (!Path || !devio::IsDeviceOpenable(Path)) SetRemoved(true);
}

// Zeroing the cached values makes the next geometry and size queries ask the device again after a
// media change; fixed disks return early and keep theirs.
void clNtDisk::RefreshMedia() {
    if (!RemovableMedia) return;
    Cylinders = 0;
    Heads = 0;
    SectorsPerTrack = 0;
    SectorSize = 0;
    SectorCount = 0;
    hw::Handle h = OpenHandle();
    uint32_t got = 0;
    WriteProtected = h == hw::kInvalidHandle ||
                     !hw::Hardware().IoControl(h, hw::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &got);
    Close();
}

namespace {
const char* TextOf(const std::vector<uint8_t>& descriptor, uint32_t field, std::string* cache) {
    return devio::DescriptorText(descriptor, field, cache) ? cache->c_str() : nullptr;
}
}  // namespace

const char* clNtDisk::GetVendor() {
    return TextOf(Descriptor, devio::kDescVendorOffset, &vendor_);
}

const char* clNtDisk::GetProduct() {
    return TextOf(Descriptor, devio::kDescProductOffset, &product_);
}

const char* clNtDisk::GetRevision() {
    return TextOf(Descriptor, devio::kDescRevisionOffset, &revision_);
}

const char* clNtDisk::GetSerial() {
    if (!TextOf(Descriptor, devio::kDescSerialOffset, &serial_)) return nullptr;
    // Devices pad the serial with blanks.
    const size_t first = serial_.find_first_not_of(' ');
    if (first == std::string::npos) return nullptr;
    serial_ = serial_.substr(first, serial_.find_last_not_of(' ') - first + 1);
    return serial_.c_str();
}

const char* clNtDisk::GetModel() {
    std::string vendor, product;
    bool v = devio::DescriptorText(Descriptor, devio::kDescVendorOffset, &vendor);
    bool p = devio::DescriptorText(Descriptor, devio::kDescProductOffset, &product);
    if (!v && !p) return nullptr;
    // Vendor ABC and product X1 give ABC X1; with one text missing the other stands alone, without
    // a space.
    model_ = v && p ? vendor + " " + product : (v ? vendor : product);
    return model_.c_str();
}

bool clNtDisk::GeometryAnswer(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack, uint32_t* bytesPerSector) {
    uint8_t g[24] = {};
    uint32_t got = 0;
    hw::Handle h = OpenHandle();
    bool ok = h != hw::kInvalidHandle &&
              hw::Hardware().IoControl(h, hw::kIoctlDiskGetDriveGeometry, nullptr, 0, g, sizeof g, &got) && got >= 24;
    // The answer is the 24-byte system geometry: cylinders in bytes 0 to 7, heads at 12, sectors
    // per track at 16, bytes per sector at 20. On failure the outputs stay untouched.
    if (!ok) return false;
    *cylinders = LoadLe64(g);
    *heads = LoadLe32(g + 12);
    *sectorsPerTrack = LoadLe32(g + 16);
    *bytesPerSector = LoadLe32(g + 20);
    return true;
}

bool clNtDisk::GetGeometry(uint32_t* heads, uint32_t* sectorsPerTrack) {
    if (Heads && SectorsPerTrack) {
        if (heads) *heads = Heads;
        if (sectorsPerTrack) *sectorsPerTrack = SectorsPerTrack;
        return true;
    }
    uint64_t cylinders = 0;
    uint32_t h = 0, s = 0, bytes = 0;
    bool ok = GeometryAnswer(&cylinders, &h, &s, &bytes);
    Close();
    // Sizes that are not a power of two are refused along with those the system itself rejects.
    if (!ok || !IsUsableSectorSize(bytes) || h == 0 || s == 0) return false;
    Cylinders = uint32_t(cylinders);
    Heads = h;
    SectorsPerTrack = s;
    // A size not cached yet stays unset, so QuerySectorSize still asks the SCSI helper before it
    // turns to the geometry.
    if (SectorSize) SectorSize = bytes;
    if (heads) *heads = Heads;
    if (sectorsPerTrack) *sectorsPerTrack = SectorsPerTrack;
    return true;
}

uint32_t clNtDisk::QuerySectorSize() {
    if (SectorSize) return SectorSize;
    bool unusable = false;
    uint32_t last = 0, length = 0;
    // The SCSI capacity answer comes first and the geometry is the fallback. If the first says 520
    // and the geometry 512, 512 is cached and returned; if both say 520, the result is 0; if
    // neither answers, it is 512. The last two are not cached, so the next call asks again.
    if (Scsi && Scsi->ReadCapacity(&last, &length) && length != 0) {
        if (IsUsableSectorSize(length)) SectorSize = length;
        else unusable = true;
    }
    if (!SectorSize) {
        uint64_t c = 0;
        uint32_t h = 0, s = 0, bytes = 0;
        if (GeometryAnswer(&c, &h, &s, &bytes) && bytes != 0) {
            if (IsUsableSectorSize(bytes)) SectorSize = bytes;
            else unusable = true;
        }
    }
    Close();
    if (SectorSize) return SectorSize;
    // A disk that reports a size the layout arithmetic cannot use gets none at all.
    return unusable ? 0 : 512;
}

uint64_t clNtDisk::QuerySectorCount() {
    if (SectorCount) return SectorCount;
    if (!Scsi) return 0;
    // This runs before OpenHandle because it closes the handle when the size was not cached; a
    // handle fetched earlier would then be stale.
    uint32_t size = QuerySectorSize();
    uint8_t length[8] = {};
    uint32_t got = 0;
    hw::Handle h = OpenHandle();
    if (size && h != hw::kInvalidHandle &&
        hw::Hardware().IoControl(h, hw::kIoctlDiskGetLengthInfo, nullptr, 0, length, sizeof length, &got) && got >= 8) {
        SectorCount = LoadLe64(length) / size;
    } else {
        // Also reached when the sector size is 0. The device reports its last sector number, so
        // 999 means 1000 sectors; a usable block size replaces the cached one, and an unusable one
        // gives a count of 0.
        uint64_t last = 0;
        uint32_t block = 0;
        if (Scsi->ReadFullCapacity(&last, &block)) {
            if (block != 0 && !IsUsableSectorSize(block)) {
                Close();
                return 0;
            }
            SectorCount = last + 1;
            if (block) SectorSize = block;
        }
    }
    Close();
    return SectorCount;
}

bool clNtDisk::ReadDiskSectors(uint64_t first, void* buffer, uint32_t count) {
    uint32_t size = QuerySectorSize();
    if (size == 0) return false;
    if (devio::PositionedTransfer(OpenHandle(), first, size, buffer, count, false)) return true;
    Close();
    if (devio::PositionedTransfer(OpenHandle(), first, size, buffer, count, false)) return true;
    Close();
    return false;
}

bool clNtDisk::WriteDiskSectors(uint64_t first, const void* buffer, uint32_t count) {
    uint32_t size = QuerySectorSize();
    if (size == 0) return false;
    void* data = const_cast<void*>(buffer);  // written, never modified
    if (devio::PositionedTransfer(OpenHandle(), first, size, data, count, true)) return true;
    // With the first try this makes up to four writes, each repeat on a fresh handle after a 1500
    // ms pause, so a disk that keeps failing holds the caller for at least 4.5 seconds.
    for (int repeat = 0; repeat < 3; ++repeat) {
        Close();
        hw::Hardware().Sleep(kWriteRetryPause);
        if (devio::PositionedTransfer(OpenHandle(), first, size, data, count, true)) return true;
    }
    return false;
}

bool clNtDisk::AttachUsb(clUsbDevice* device) {
    if (!device || UsbDevice || BusType != kBusUsb || DevNode == 0) return false;
    if (!IsDevNodeBelow(device->DevNode, DevNode)) return false;
    UsbDevice = device;
    Announced = false;
    return true;
}

uint32_t clNtDisk::ReadSignature() {
    uint32_t size = QuerySectorSize();
    if (size == 0) return 0;
    std::vector<uint8_t> sector(size);
    if (!ReadDiskSectors(0, sector.data(), 1)) return 0;
    // Bytes 78 56 34 12 give 0x12345678. A usable sector has at least 512 bytes, so offset 440
    // fits. A stored signature of 0 looks the same as a failed read.
    return LoadLe32(sector.data() + 440);
}

DriveLayoutInfo* clNtDisk::GetDriveLayout() {
    hw::Handle h = OpenHandle();
    if (h == hw::kInvalidHandle) return nullptr;
    // The needed size is not known in advance, so the buffer grows by four entries, from 4 up to
    // 64, while the system answers that it is too small; another error ends the search.
    for (uint32_t entries = 4; entries <= 64; entries += 4) {
        uint32_t size = 8 + entries * uint32_t(sizeof(DriveLayoutEntry));
        DriveLayoutInfo* layout = static_cast<DriveLayoutInfo*>(std::calloc(size, 1));
        if (!layout) return nullptr;
        uint32_t got = 0;
        if (hw::Hardware().IoControl(h, hw::kIoctlDiskGetDriveLayout, nullptr, 0, layout, size, &got)) {
            // The answer cannot list more entries than it has room for.
            if (got < 8 || layout->PartitionCount > entries) {
                std::free(layout);
                return nullptr;
            }
            return layout;
        }
        std::free(layout);
        if (hw::Hardware().LastError() != hw::kErrorInsufficientBuffer) return nullptr;
    }
    return nullptr;
}

bool clNtDisk::SetLayout(const void* layout, uint32_t size) {
    hw::Handle h = OpenHandle();
    uint32_t got = 0;
    return h != hw::kInvalidHandle &&
           hw::Hardware().IoControl(h, hw::kIoctlDiskSetDriveLayout, layout, size, nullptr, 0, &got);
}

bool clNtDisk::SetDriveLayout(uint32_t signature, const PartitionTableEntry* entries, uint32_t count, uint32_t sectorSize) {
    DriveLayoutEntry* built = BuildLayoutEntries(entries, count, sectorSize);
    if (!built) return false;
    uint32_t size = 8 + count * uint32_t(sizeof(DriveLayoutEntry));
    // The request is one flat block: count at byte 0, signature at 4, entries from 8, matching
    // DriveLayoutInfo. The built array can be freed once copied.
    std::vector<uint8_t> layout(size);
    StoreLe32(layout.data(), count);
    StoreLe32(layout.data() + 4, signature);
    std::memcpy(layout.data() + 8, built, count * sizeof(DriveLayoutEntry));
    std::free(built);
    return SetLayout(layout.data(), size);
}

bool clNtDisk::ClearDriveLayout(uint32_t signature) {
    // Four zeroed entries with RewritePartition set make the system write empty partition slots,
    // while the signature is set as given.
    uint8_t layout[8 + 4 * sizeof(DriveLayoutEntry)] = {};
    StoreLe32(layout, 4);
    StoreLe32(layout + 4, signature);
    for (int i = 0; i < 4; ++i) layout[8 + i * sizeof(DriveLayoutEntry) + offsetof(DriveLayoutEntry, RewritePartition)] = 1;
    return SetLayout(layout, sizeof layout);
}

PartitionTableEntry* clNtDisk::ReadPartitionEntries(uint32_t* count) { return ::ReadPartitionEntries(this, count); }

namespace {

// The old layout in the extended form (style MBR).
hw::DriveLayoutEx LayoutExOfOld(const DriveLayoutInfo& old) {
    hw::DriveLayoutEx ex;
    ex.PartitionStyle = hw::kPartitionStyleMbr;
    ex.Signature = old.Signature;
    for (uint32_t i = 0; i < old.PartitionCount; ++i) {
        const DriveLayoutEntry& e = old.Entries[i];
        hw::PartitionInfoEx p;
        p.PartitionStyle = hw::kPartitionStyleMbr;
        p.StartingOffset = uint64_t(e.StartingOffset);
        p.PartitionLength = uint64_t(e.PartitionLength);
        p.PartitionNumber = e.PartitionNumber;
        p.RewritePartition = e.RewritePartition != 0;
        p.PartitionType = e.PartitionType;
        p.BootIndicator = e.BootIndicator != 0;
        p.RecognizedPartition = e.RecognizedPartition != 0;
        p.HiddenSectors = e.HiddenSectors;
        ex.Partitions.push_back(p);
    }
    return ex;
}

}  // namespace

bool clNtDisk::GetDriveLayoutEx(hw::DriveLayoutEx* layout) {
    if (!layout) return false;
    hw::Handle h = OpenHandle();
    if (h == hw::kInvalidHandle) return false;
    bool refused = false;
    // A GPT lists at most its array's entries; the answer grows until they fit.
    for (uint32_t entries = 16; entries <= hw::kGptMaxArrayBytes / hw::kGptEntrySize; entries *= 2) {
        std::vector<uint8_t> answer(size_t(hw::DriveLayoutExSize(entries)));
        uint32_t got = 0;
        if (hw::Hardware().IoControl(h, hw::kIoctlDiskGetDriveLayoutEx, nullptr, 0, answer.data(),
                                     uint32_t(answer.size()), &got)) {
            hw::DriveLayoutEx ex;
            if (got > answer.size() || !hw::DecodeDriveLayoutEx(answer.data(), got, &ex)) return false;
            if (ex.PartitionStyle == hw::kPartitionStyleGpt) {
                hw::GptDisk onDisk;
                // The system reads either copy; whether the primary is damaged the disk itself tells.
                ex.fromBackup = ReadGptPartitions(this, &onDisk) && onDisk.FromBackup;
            }
            *layout = ex;
            return true;
        }
        const uint32_t error = hw::Hardware().LastError();
        if (error == hw::kErrorInsufficientBuffer || error == hw::kErrorMoreData) continue;
        refused = true;
        break;
    }
    if (!refused) return false;
    // Systems without the extended request answer the old one.
    DriveLayoutInfo* old = GetDriveLayout();
    if (!old) return false;
    *layout = LayoutExOfOld(*old);
    std::free(old);
    return true;
}

bool clNtDisk::SetDriveLayoutEx(const hw::DriveLayoutEx& layout) {
    std::vector<uint8_t> bytes = hw::EncodeDriveLayoutEx(layout);
    hw::Handle h = OpenHandle();
    uint32_t got = 0;
    return h != hw::kInvalidHandle && hw::Hardware().IoControl(h, hw::kIoctlDiskSetDriveLayoutEx, bytes.data(),
                                                                 uint32_t(bytes.size()), nullptr, 0, &got);
}

// ---- lists ----

void clNtDiskList::Enumerate() { EnumerateInterfaces(hw::kGuidDiskInterface); }

// Outside the NT family the list creates plain clDisk items, whose sector transfers fail and whose
// sector count is 0.
clDiskList* CreateDiskList() {
    if (IsOsNt()) return new clNtDiskList;
    return new clDiskList;
}
