/*
 * Models lettered volumes and the list that holds them. An entry is made from a letter, identified
 * through the operating system, then attached to the disk or optical drive whose device number its
 * volume reports. On NT nearly everything goes through one volume handle that OpenVolume opens on
 * demand and keeps; queries close it again if they opened it, while sector transfers leave it
 * open. Sector size, start and length are cached after the first good answer. Drives that leave
 * are marked removed, and lookups by letter skip them.
 */
#include "devices/drive.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/device_io.h"
#include "devices/disk.h"
#include "devices/driver_gateway.h"
#include "winsupport/os.h"
#include "winsupport/text.h"


namespace {

// Changes ASCII letters only and does not depend on the locale, so letters can be compared as
// plain characters.
char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

// ---- clDrive ----

std::string clDrive::RootName() const { return std::string(1, Letter) + ":\\"; }

// An explicitly set Path wins over the letter. Otherwise the pointer refers to pathText_, which
// GetFriendlyName also rewrites, so copy the text if it must outlive the next call.
const char* clDrive::GetPath() const {
    if (Path) return Path;
    pathText_ = std::string(1, Letter) + ":";
    return pathText_.c_str();
}

const char* clDrive::GetFriendlyName() const {
    pathText_ = std::string(1, Letter) + ":";
    return pathText_.c_str();
}

// Only the storage currently bound is accepted. Losing it also marks the drive removed, because a
// volume does not outlast its disk here.
bool clDrive::Detach(clDevice* other) {
    if (!other || (other->DeviceKind != kDeviceKindDisk && other->DeviceKind != kDeviceKindOptical)) return false;
    if (other != Disk) return false;
    Disk = nullptr;
    SetRemoved(true);
    return true;
}

void clDrive::OnMediaArrived() {
    Ready = true;
    if (Disk) Disk->OnMediaArrived();
}

void clDrive::OnMediaRemoved() {
    Ready = false;
    // Zeroing the size makes GetFreeSpace see a change when media returns, even media of the same
    // capacity, and so refresh the disk.
    TotalBytes = 0;
    if (Disk) Disk->OnMediaRemoved();
}

// Doubles as a media probe: failure marks the drive not ready, and a changed total size is taken
// as changed media.
uint64_t clDrive::GetFreeSpace() {
    hw::DiskFreeSpace space;
    if (!hw::Hardware().FreeSpace(RootName(), &space)) {
        Ready = false;
        TotalBytes = 0;
        return 0;
    }
    Ready = true;
    if (space.TotalBytes != TotalBytes) {
        // Stored before the refresh, so a nested call would not see the same change again.
        TotalBytes = space.TotalBytes;
        if (clDisk* disk = GetDisk()) disk->RefreshMedia();
    }
    return space.TotalFreeBytes;
}

// Gives a disk only for removable and fixed types; an optical unit bound to the same Disk field is
// reached through GetOptical.
clDisk* clDrive::GetDisk() {
    if (Removed || (DriveType != hw::kDriveRemovable && DriveType != hw::kDriveFixed)) return nullptr;
    return dynamic_cast<clDisk*>(Disk);
}

int32_t clDrive::GetDiskNumber() {
    clDisk* d = GetDisk();
    return d ? d->DeviceNumber : -1;
}

clStorage* clDrive::GetOptical() {
    if (Removed || DriveType != hw::kDriveCdRom) return nullptr;
    return Disk;
}

int32_t clDrive::GetOpticalNumber() {
    clStorage* o = GetOptical();
    return o ? o->DeviceNumber : -1;
}

// A letter can be reused by another kind of volume, for example a fixed drive replaced by a
// CD-ROM. The old object is then retired rather than changed in place. A: and B: are exempt.
void clDrive::CheckType() {
    if (IsFloppyLetter()) return;
    if (hw::Hardware().DriveType(RootName()) != DriveType) SetRemoved(true);
}

uint32_t clDrive::QueryDriveSectorSize() {
    if (DriveSectorSize == 0) DriveSectorSize = 512;
    return DriveSectorSize;
}

uint32_t clDrive::GetHeads() {
    if (DriveType != hw::kDriveRemovable && DriveType != hw::kDriveFixed) return 0;
    uint32_t heads = 0, sectors = 0;
    if (clDisk* d = GetDisk())
        if (d->GetGeometry(&heads, &sectors)) return heads;
    // Used when no disk is bound or it reports no geometry, so removable and fixed drives still
    // get a nonzero head count.
    return 255;
}

// A: and B: answer a fixed 2880 sectors without asking the volume; for other letters this base
// class knows no length.
uint64_t clDrive::GetPartitionSectors() { return IsFloppyLetter() ? 2880 : 0; }

// ---- clWinDrive ----

clWinDrive::~clWinDrive() { std::free(DosDeviceName); }

// Lettered drives show as "X:". An unlettered one takes its device description from the device
// node once and keeps it as FriendlyName.
const char* clWinDrive::GetFriendlyName() const {
    if (Letter) return clDrive::GetFriendlyName();
    if (FriendlyName || DevNode == 0) return FriendlyName;
    uint32_t size = 0;
    if (char* v = static_cast<char*>(GetDevNodeProperty(DevNode, hw::kCmDrpDeviceDesc, hw::kRegSz, &size))) {
        // The length is bounded by the returned size because registry text need not end in a zero.
        // The copy is made before the block is freed.
        std::string t(v, strnlen(v, size));
        FreeBlock(v);
        const_cast<clWinDrive*>(this)->SetFriendlyName(t.c_str());
    }
    return FriendlyName;
}

void clWinDrive::Identify() {
    std::string target;
    // Identify may run again on the same object, so the earlier name is released first and stays
    // null if the query fails.
    std::free(DosDeviceName);
    DosDeviceName = nullptr;
    if (hw::Hardware().QueryDosDeviceTarget(GetPath(), &target)) DosDeviceName = devio::CopyText(target);
    uint32_t type = hw::Hardware().DriveType(RootName());
    // Values above the last known drive type become 0, which also keeps the narrowing to 8 bits
    // lossless.
    DriveType = type <= hw::kDriveRamDisk ? uint8_t(type) : 0;
    // Only fixed drives are assumed ready; the others wait for a media event or a successful
    // GetFreeSpace.
    if (DriveType == hw::kDriveFixed) Ready = true;
}

// ---- clNtDrive ----

clNtDrive::~clNtDrive() {
    Close();
    std::free(MountDeviceName);
}

// Keeps its own copy and frees the previous one first, so text must not point into the current
// MountDeviceName. Null clears the name.
void clNtDrive::SetMountDeviceName(const char* text) {
    std::free(MountDeviceName);
    MountDeviceName = text ? devio::CopyText(text) : nullptr;
}

void clNtDrive::Close() { devio::CloseHandle(&Handle); }

// Returns the open handle if there is one, so callers share it and must not close it themselves.
hw::Handle clNtDrive::OpenVolume() {
    if (Handle != hw::kInvalidHandle) return Handle;
    std::string name;
    // Removable and unlettered volumes are opened by interface path and fail while none is set;
    // others are opened as "X:".
    if (DriveType == hw::kDriveRemovable || !Letter) {
        if (!Path) return hw::kInvalidHandle;
        name = Path;
    } else {
        name = std::string(1, Letter) + ":";
    }
    if (HasVolumeAccess()) {
        Handle = devio::OpenReadWrite(name);
    } else {
        // Without volume access the driver is tried first, then a direct read-write open, then
        // read-only, which still serves queries and reads.
        Handle = OpenThroughDriver(name.c_str());
        if (Handle == hw::kInvalidHandle) Handle = devio::OpenReadWrite(name);
        if (Handle == hw::kInvalidHandle) Handle = devio::OpenReadOnly(name);
    }
    return Handle;
}

// The answer is a 16-bit byte count followed by UTF-16 text. With got = 50 and a count of 48, the
// text is 24 units starting at byte 2.
std::string clNtDrive::QueryMountDeviceName() {
    hw::Handle h = OpenVolume();
    if (h == hw::kInvalidHandle) return std::string();
    uint8_t b[1028] = {};
    uint32_t got = 0;
    if (!hw::Hardware().IoControl(h, hw::kIoctlMountdevQueryDeviceName, nullptr, 0, b, sizeof b, &got) || got < 2)
        return std::string();
    if (got > sizeof b) got = sizeof b;
    uint32_t length = LoadLe16(b);
    if (length > got - 2) return std::string();  // the name does not fit in the answer
    return devio::Utf16ToNarrow(b + 2, length / 2);
}

// Leaves *extents untouched on failure. On success it holds at least one entry, which lets callers
// read extents[0] without a check.
bool clNtDrive::QueryExtents(std::vector<Extent>* extents) {
    hw::Handle h = OpenVolume();
    if (h == hw::kInvalidHandle) return false;
    constexpr uint32_t kMax = 32;
    // An 8-byte header and 24 bytes per extent: 8 + 32 * 24 = 776 bytes. A volume with more than
    // 32 extents is not answered.
    std::vector<uint8_t> b(8 + kMax * 24);
    uint32_t got = 0;
    if (!hw::Hardware().IoControl(h, hw::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, b.data(), uint32_t(b.size()), &got) ||
        got < 8)
        return false;
    if (got > b.size()) got = uint32_t(b.size());
    uint32_t n = LoadLe32(b.data());
    // The 64-bit product cannot wrap for a huge n. Two extents, for example, need 8 + 48 = 56
    // delivered bytes.
    if (n == 0 || 8 + uint64_t(n) * 24 > got) return false;  // more extents claimed than delivered
    extents->clear();
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = b.data() + 8 + i * 24;
        // The disk number takes 4 bytes, and 4 bytes of padding follow it, so the offset starts at
        // 8 and the length at 16.
        extents->push_back({LoadLe32(e), LoadLe64(e + 8), LoadLe64(e + 16)});
    }
    return true;
}

void clNtDrive::Identify() {
    clWinDrive::Identify();
    // Removable volumes open by path, which a newly listed drive does not have yet;
    // BindVolumeInterfaces supplies both path and mount name later.
    if (DriveType == hw::kDriveRemovable) return;
    std::string name = QueryMountDeviceName();
    SetMountDeviceName(name.empty() ? nullptr : name.c_str());
    Close();
}

// Gives the number of the disk under the volume, or -1. A volume that does not answer the device
// number query is looked up by its extents, and the first extent's disk counts.
int32_t clNtDrive::GetDiskNumber() {
    if (IsFloppyLetter()) return -1;
    // Remembers whether a caller already had the volume open; only a handle opened here is closed
    // at the end, or the caller would lose its own.
    bool wasOpen = Handle != hw::kInvalidHandle;
    hw::Handle h = OpenVolume();
    int32_t result = -1;
    uint32_t type = 0;
    int32_t number = -1;
    if (devio::QueryDeviceNumber(h, &type, &number)) {
        // An answer of another device type leaves -1; the extents are not tried then.
        if (type == devio::kFileDeviceDisk) result = number;
    } else {
        std::vector<Extent> extents;
        if (QueryExtents(&extents)) result = int32_t(extents[0].DiskNumber);
    }
    if (!wasOpen) Close();
    return result;
}

int32_t clNtDrive::GetOpticalNumber() {
    if (IsFloppyLetter()) return -1;
    bool wasOpen = Handle != hw::kInvalidHandle;
    uint32_t type = 0;
    int32_t number = -1, result = -1;
    if (devio::QueryDeviceNumber(OpenVolume(), &type, &number) && type == devio::kFileDeviceCdRom) result = number;
    if (!wasOpen) Close();
    return result;
}

// Asks the volume on every call, so a bound disk is withheld as soon as the volume stops reporting
// a disk number. The binding itself stays.
clDisk* clNtDrive::GetDisk() {
    if (Removed || !Disk) return nullptr;
    if (GetDiskNumber() == -1) return nullptr;
    return dynamic_cast<clDisk*>(Disk);
}

// Binds by comparing device numbers: a volume that reports disk 1 takes only the disk whose
// refreshed DeviceNumber is 1. A drive that already has storage refuses any other.
bool clNtDrive::Attach(clDevice* other) {
    if (!other || Disk) return false;
    if (other->DeviceKind == kDeviceKindDisk) {
        if (IsFloppyLetter() || (DriveType != hw::kDriveRemovable && DriveType != hw::kDriveFixed)) return false;
        int32_t number = GetDiskNumber();
        if (number == -1) {
            Announced = false;
            return false;
        }
        // Refreshed just before the comparison, since a number kept from earlier may no longer be
        // current.
        other->UpdateDeviceNumber();
        if (other->DeviceNumber != number) return false;
        Disk = static_cast<clStorage*>(other);
        Announced = false;
        return true;
    }
    if (other->DeviceKind == kDeviceKindOptical) {
        int32_t number = GetOpticalNumber();
        if (number == -1) return false;
        other->UpdateDeviceNumber();
        if (other->DeviceNumber != number) return false;
        Disk = static_cast<clStorage*>(other);
        Announced = false;
        return true;
    }
    return false;
}

// Caches only a usable size, so a drive without media, which yields 0, is asked again on the next
// call.
uint32_t clNtDrive::QueryDriveSectorSize() {
    if (DriveSectorSize) return DriveSectorSize;
    uint32_t size = 0;
    if (DriveType == hw::kDriveRemovable || DriveType == hw::kDriveFixed) {
        // Uses the Disk field directly because GetDisk would query the volume for its number
        // first.
        if (clDisk* d = dynamic_cast<clDisk*>(Disk)) {
            size = d->QuerySectorSize();
        } else {
            // The geometry answer is 24 bytes, with bytes per sector in the last four, at offset
            // 20.
            uint8_t g[24] = {};
            uint32_t got = 0;
            bool wasOpen = Handle != hw::kInvalidHandle;
            hw::Handle h = OpenVolume();
            if (h != hw::kInvalidHandle &&
                hw::Hardware().IoControl(h, hw::kIoctlDiskGetDriveGeometry, nullptr, 0, g, sizeof g, &got) && got >= 24)
                size = LoadLe32(g + 20);
            if (!wasOpen) Close();
        }
    } else if (DriveType == hw::kDriveCdRom) {
        uint8_t g[24] = {};
        uint32_t got = 0;
        bool wasOpen = Handle != hw::kInvalidHandle;
        hw::Handle h = OpenVolume();
        if (h != hw::kInvalidHandle &&
            hw::Hardware().IoControl(h, hw::kIoctlCdromGetDriveGeometry, nullptr, 0, g, sizeof g, &got) && got >= 24)
            size = LoadLe32(g + 20);
        if (!wasOpen) Close();
    } else {
        size = 512;
    }
    // Only sizes the layout arithmetic can use are kept; others leave the drive unusable (0).
    if (!IsUsableSectorSize(size)) return 0;
    DriveSectorSize = size;
    return size;
}

// Prefers the bound disk's geometry, then the volume's own tracks per cylinder at offset 12, and
// finally 255. A reported 0 is ignored, so removable and fixed drives never yield 0 from the
// volume query.
uint32_t clNtDrive::GetHeads() {
    if (DriveType != hw::kDriveRemovable && DriveType != hw::kDriveFixed) return 0;
    uint32_t heads = 0, sectors = 0;
    if (clDisk* d = GetDisk())
        if (d->GetGeometry(&heads, &sectors)) return heads;
    uint8_t g[24] = {};
    uint32_t got = 0;
    // Sampled after GetDisk, which may have opened and closed the volume itself.
    bool wasOpen = Handle != hw::kInvalidHandle;
    hw::Handle h = OpenVolume();
    uint32_t result = 255;
    if (h != hw::kInvalidHandle &&
        hw::Hardware().IoControl(h, hw::kIoctlDiskGetDriveGeometry, nullptr, 0, g, sizeof g, &got) && got >= 24 &&
        LoadLe32(g + 12) != 0)
        result = LoadLe32(g + 12);
    if (!wasOpen) Close();
    return result;
}

// Fills StartSector and PartitionSectors once. Until it succeeds they keep their initial values,
// all ones and 0, and each call tries again.
void clNtDrive::ReadPosition() {
    if (positionRead_) return;
    uint32_t size = QueryDriveSectorSize();
    if (size == 0) return;
    bool wasOpen = Handle != hw::kInvalidHandle;
    hw::Handle h = OpenVolume();
    uint8_t p[32] = {};
    uint32_t got = 0;
    if (h != hw::kInvalidHandle &&
        hw::Hardware().IoControl(h, hw::kIoctlDiskGetPartitionInfo, nullptr, 0, p, sizeof p, &got) && got >= 16) {
        // Offsets and lengths arrive in bytes: a start of 1048576 with 512-byte sectors becomes
        // sector 2048.
        StartSector = LoadLe64(p) / size;
        PartitionSectors = LoadLe64(p + 8) / size;
        // Spanned is not set on this path; only the extent fallback detects several extents.
        positionRead_ = true;
    } else if (DriveType == hw::kDriveFixed) {
        std::vector<Extent> extents;
        if (QueryExtents(&extents)) {
            // For a volume of several extents the start is that of the first one, while the length
            // is the sum of all, so start plus length need not be a range on one disk.
            StartSector = extents[0].StartingOffset / size;
            uint64_t total = 0;
            for (const Extent& e : extents) total += e.ExtentLength;
            PartitionSectors = total / size;
            Spanned = extents.size() > 1;
            positionRead_ = true;
        }
    }
    if (!wasOpen) Close();
}

uint64_t clNtDrive::GetStartSector() {
    ReadPosition();
    return StartSector;
}

uint64_t clNtDrive::GetPartitionSectors() {
    if (IsFloppyLetter()) return 2880;
    ReadPosition();
    return PartitionSectors;
}

// The sector number is relative to the volume, in units of the drive's sector size. After a failed
// transfer the handle is closed and the read repeated once on a fresh one, which recovers from a
// handle gone stale. Success leaves the volume open for the next transfer.
bool clNtDrive::ReadDriveSectors(uint64_t first, void* buffer, uint32_t count) {
    uint32_t size = QueryDriveSectorSize();
    if (size == 0) return false;
    if (devio::PositionedTransfer(OpenVolume(), first, size, buffer, count, false)) return true;
    Close();
    if (devio::PositionedTransfer(OpenVolume(), first, size, buffer, count, false)) return true;
    Close();
    return false;
}

bool clNtDrive::WriteDriveSectors(uint64_t first, const void* buffer, uint32_t count) {
    uint32_t size = QueryDriveSectorSize();
    if (size == 0) return false;
    void* data = const_cast<void*>(buffer);  // written, never modified
    // The last argument selects writing. Like the read, it gets one retry on a reopened volume.
    if (devio::PositionedTransfer(OpenVolume(), first, size, data, count, true)) return true;
    Close();
    return devio::PositionedTransfer(OpenVolume(), first, size, data, count, true);
}

// ---- lists ----

clDriveList::clDriveList() {
    ListKind = kDeviceKindDrive;
    std::string windows = hw::Hardware().WindowsDirectory();
    // "C:\Windows" gives 'C'. With no directory the value is 0, which matches no drive letter.
    SystemLetter = windows.empty() ? 0 : UpperLetter(windows[0]);
}

// Accepts either case. Removed entries are passed over, as an old and a new object for the same
// letter can be in the list together.
clDrive* clDriveList::FindDrive(char letter) const {
    letter = UpperLetter(letter);
    for (clDrive* d = FirstDrive(); d; d = static_cast<clDrive*>(d->Next))
        if (!d->Removed && d->Letter == letter) return d;
    return nullptr;
}

// Returns a drive only when it added one. Null also means the letter is already listed with an
// unchanged type, so callers needing the existing object must use FindDrive.
clDrive* clDriveList::EnsureDrive(char letter) {
    letter = UpperLetter(letter);
    if (clDrive* d = FindDrive(letter)) {
        // CheckType may retire the entry just found; a new object is then added beside it.
        d->CheckType();
        if (!d->Removed) return nullptr;
        ListChanged = true;
    }
    clDrive* d = static_cast<clDrive*>(AddDevice());
    if (!d) return nullptr;
    d->Letter = letter;
    d->Identify();
    // Identification may have opened the volume; a listed drive should not hold it open while
    // idle.
    d->Close();
    if (letter == SystemLetter) SystemDrive = d;
    return d;
}

void clDriveList::MarkDriveRemoved(char letter) {
    clDrive* d = FindDrive(letter);
    if (!d) return;
    d->SetRemoved(true);
    ListChanged = true;
    // Cleared so that SystemDrive does not keep pointing at a removed entry; EnsureDrive sets it
    // again when the letter returns.
    if (SystemDrive == d) SystemDrive = nullptr;
}

void clDriveList::CloseDrive(char letter) {
    if (clDrive* d = FindDrive(letter)) d->Close();
}

void clDriveList::DriveMediaArrived(char letter) {
    if (clDrive* d = FindDrive(letter)) d->OnMediaArrived();
}

void clDriveList::DriveMediaRemoved(char letter) {
    if (clDrive* d = FindDrive(letter)) d->OnMediaRemoved();
}

// Treats the mask as the complete state: a set bit ensures its letter and a clear bit removes it.
// With 0xC, C: and D: are ensured and the other 24 letters are marked removed.
void clDriveList::SyncWithMask(uint32_t mask) {
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) EnsureDrive(char('A' + i));
        else MarkDriveRemoved(char('A' + i));
    }
}

// Unlike SyncWithMask, these forms act on set bits only and leave the other letters alone: 0x5
// touches A: and C:.
#define KVEX_DRIVE_MASK_FORM(Name, Single)                      \
    void clDriveList::Name(uint32_t mask) {                     \
        for (int i = 0; i < 26; ++i)                            \
            if (mask & (1u << i)) Single(char('A' + i));        \
    }
KVEX_DRIVE_MASK_FORM(EnsureDrives, EnsureDrive)
KVEX_DRIVE_MASK_FORM(MarkDrivesRemoved, MarkDriveRemoved)
KVEX_DRIVE_MASK_FORM(CloseDrives, CloseDrive)
KVEX_DRIVE_MASK_FORM(DrivesMediaArrived, DriveMediaArrived)
KVEX_DRIVE_MASK_FORM(DrivesMediaRemoved, DriveMediaRemoved)
#undef KVEX_DRIVE_MASK_FORM

clDrive* clDriveList::FindDriveByExtent(int32_t diskNumber, uint64_t startSector, uint64_t* sectors) {
    // Each candidate is opened for its extents and sector size together, then closed unless it was
    // open before. Volumes on several extents are skipped, since they do not correspond to a
    // single partition.
    for (clDrive* d = FirstDrive(); d; d = static_cast<clDrive*>(d->Next)) {
        if (d->Removed || d->DriveType != hw::kDriveFixed) continue;
        clNtDrive* nt = dynamic_cast<clNtDrive*>(d);
        if (!nt) continue;
        std::vector<clNtDrive::Extent> extents;
        bool wasOpen = nt->Handle != hw::kInvalidHandle;
        bool ok = nt->QueryExtents(&extents);
        uint32_t size = ok ? nt->QueryDriveSectorSize() : 0;
        if (!wasOpen) nt->Close();
        if (!ok || extents.size() != 1 || size == 0) continue;
        const clNtDrive::Extent& e = extents[0];
        // The byte offset is divided by the drive's own sector size, so startSector must be
        // counted in that unit.
        if (int32_t(e.DiskNumber) != diskNumber || e.StartingOffset / size != startSector) continue;
        if (sectors) *sectors = e.ExtentLength / size;
        return d;
    }
    return nullptr;
}

// The pointer refers to label_ and is valid until the next successful call, for whichever letter.
const char* clDriveList::GetVolumeLabel(char letter) {
    hw::VolumeInformation info;
    std::string root = std::string(1, UpperLetter(letter)) + ":\\";
    if (!hw::Hardware().VolumeInfo(root, &info)) return nullptr;
    label_ = info.Label.substr(0, 11);
    return label_.c_str();
}

void clWinDriveList::Enumerate() {
    // Keeps the 26 bits that stand for A: to Z:.
    uint32_t mask = hw::Hardware().LogicalDrives() & 0x3FFFFFF;
    SyncWithMask(mask);
    LastMask = mask;
}

void clNtDriveList::Enumerate() {
    // The letters must be listed first, because binding only matches interfaces to drives already
    // present.
    clWinDriveList::Enumerate();
    BindVolumeInterfaces();
}

void clNtDriveList::BindVolumeInterfaces() {
    hw::IHardware& h = hw::Hardware();
    hw::DevInfoSet set = h.GetClassDevs(hw::kGuidVolumeInterface, hw::kDigcfPresent | hw::kDigcfDeviceInterface);
    if (set == hw::kInvalidDevInfo) return;
    // The same index walks devices and their interfaces in step. Failures leave by break, not
    // return, so the set is still released below.
    for (uint32_t index = 0;; ++index) {
        hw::DevInst node = 0, interfaceNode = 0;
        std::string detail;
        if (!h.EnumDeviceInfo(set, index, &node)) break;
        if (!h.EnumDeviceInterface(set, hw::kGuidVolumeInterface, index, &detail, &interfaceNode)) break;
        std::string path = devio::StripDevicePrefix(detail);
        if (!devio::IsDeviceOpenable(path)) continue;
        // Upper case before both the lookup and SetPath, so the same interface compares equal on a
        // later enumeration.
        path = devio::UpperCase(path);
        // An interface already bound is skipped, which makes repeated calls cheap and leaves
        // existing bindings alone.
        if (FindByPath(path.c_str())) continue;
        // Ask the volume for its mount-manager name through a drive object that is not in the list.
        clNtDrive probe;
        probe.SetPath(path.c_str());
        probe.DriveType = hw::kDriveRemovable;  // opened by path
        std::string name = probe.QueryMountDeviceName();
        probe.Close();
        if (name.empty()) continue;
        clNtDrive* match = nullptr;
        // First pass: drives that learned their mount name in Identify.
        for (clDrive* d = FirstDrive(); d && !match; d = static_cast<clDrive*>(d->Next)) {
            clNtDrive* nt = dynamic_cast<clNtDrive*>(d);
            if (nt && !nt->Removed && DeviceTextEqual(nt->MountDeviceName, name.c_str())) match = nt;
        }
        // Second pass: compares the DOS device target instead. This reaches removable drives,
        // whose Identify stops before the mount name is read, and stores the name so that the
        // first pass finds them next time.
        for (clDrive* d = FirstDrive(); d && !match; d = static_cast<clDrive*>(d->Next)) {
            clNtDrive* nt = dynamic_cast<clNtDrive*>(d);
            if (nt && !nt->Removed && DeviceTextEqual(nt->DosDeviceName, name.c_str())) {
                match = nt;
                nt->SetMountDeviceName(name.c_str());
            }
        }
        if (!match) continue;
        match->DevNode = node;
        match->SetPath(path.c_str());
    }
    h.DestroyDeviceInfoList(set);
}

// The caller owns the returned list. Only the NT list creates drives that open volumes and
// transfer sectors; the base list's drives refuse both reads and writes.
clDriveList* CreateDriveList() {
    if (IsOsNt()) return new clNtDriveList;
    return new clDriveList;
}
