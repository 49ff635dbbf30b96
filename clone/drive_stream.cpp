/*
 * Moves sectors between a partition and the clone engine through two class chains, one for reading
 * and one for writing. Layout-based calls turn FAT, root directory, reserved or cluster positions
 * into partition-relative sectors. The disk classes check those against the partition's size and
 * add PartitionStart. SetSource or SetTarget has to run first, and a reader's Open comes before
 * WaitForClean, which needs the boot sector it loaded. The clone reader overrides the FAT and data
 * reads to get past bad sectors, and it records what it could not read in lists kept by the base
 * class.
 */
#include "clone/drive_stream.h"

#include <cstdlib>
#include <cstring>

#include "clone/clone_process.h"
#include "clone/engine_hooks.h"
#include "devices/device.h"
#include "devices/disk.h"

// The count is compared with what remains after sector, because sector + count could wrap around.
// With 100 sectors in total, sector 98 takes a count of 2 but not 3, and sector 100 takes only a
// count of 0.
bool SectorRangeInside(uint64_t sector, uint64_t count, uint64_t totalSectors) {
    return sector <= totalSectors && count <= totalSectors - sector;
}

// A null pointer, a storage that is not a clDisk, a failed geometry query and a head count of zero
// all end in 255, so the result is never zero.
uint32_t QueryDiskHeads(clStorage* disk) {
    uint32_t heads = 0, sectorsPerTrack = 0;
    clDisk* physical = dynamic_cast<clDisk*>(disk);
    if (physical && physical->GetGeometry(&heads, &sectorsPerTrack) && heads != 0) return heads;
    return 255;
}

// ---------------------------------------------------------------- read streams

clCustomDriveRead::clCustomDriveRead() { ResetLayout(Layout); }

namespace {
// Ranges of unreadable sectors kept per partition.
constexpr size_t kMostUnreadableRanges = 65536;
// Paths of the files that held them, for the report.
constexpr size_t kMostUnreadableFiles = 4096;
}  // namespace

// Grows the last span or starts a new one. Only the last span and the last file name are compared,
// so a file that is met again after another one gets a second entry in UnreadableFiles.
void clCustomDriveRead::NoteUnreadableSpan(uint64_t volumeSector) {
    // Past the bound the report names the first ranges only.
    if (UnreadableSpansCut) return;
    // An empty path counts as no file, which leaves the index at -1.
    const wchar_t* file = CurrentFile && *CurrentFile ? CurrentFile : nullptr;
    int32_t index = -1;
    if (file) {
        if (UnreadableFiles.empty() || UnreadableFiles.back() != file) {
            if (UnreadableFiles.size() >= kMostUnreadableFiles) {
                UnreadableSpansCut = true;
                return;
            }
            UnreadableFiles.emplace_back(file);
        }
        index = int32_t(UnreadableFiles.size() - 1);
    }
    if (!UnreadableSpans.empty()) {
        UnreadableSpan& last = UnreadableSpans.back();
        // With First 100 and Count 3, sector 101 is already covered, 103 extends the span to 4
        // sectors and 104 starts a new one. A different file index starts a new span even when the
        // sectors touch.
        if (last.File == index && volumeSector >= last.First && volumeSector - last.First <= last.Count) {
            if (volumeSector - last.First == last.Count) ++last.Count;
            return;
        }
    }
    if (UnreadableSpans.size() >= kMostUnreadableRanges) {
        UnreadableSpansCut = true;
        return;
    }
    UnreadableSpans.push_back({volumeSector, 1, index});
}

// Records the sector twice: as a volume sector for the report and, counted from DataSector, in the
// ranges that WasUnreadable searches. The name given by FileAt replaces CurrentFile only during
// the report call.
void clCustomDriveRead::NoteUnreadable(uint64_t sector) {
    if (FileAt) {
        const wchar_t* current = CurrentFile;
        CurrentFile = FileAt(sector);
        NoteUnreadableSpan(uint64_t(Layout.DataSector) + sector);
        CurrentFile = current;
    } else {
        NoteUnreadableSpan(uint64_t(Layout.DataSector) + sector);
    }
    // Bad sectors come in reading order: the last range grows.
    if (!UnreadableRanges.empty()) {
        auto& r = UnreadableRanges.back();
        if (sector >= r.first && sector - r.first <= r.second) {
            if (sector - r.first == r.second) ++r.second;
            return;
        }
    }
    if (UnreadableRanges.size() >= kMostUnreadableRanges) {
        // From here on WasUnreadable answers true for every range, since sectors that were not
        // recorded can no longer be told from good ones.
        UnreadableOverflow = true;
        return;
    }
    UnreadableRanges.emplace_back(sector, 1);
}

// Tests two half-open ranges for overlap. A recorded range of 5 sectors from 10 matches a query
// for sector 14 and not one for sector 15.
bool clCustomDriveRead::WasUnreadable(uint64_t first, uint64_t count) const {
    if (UnreadableOverflow) return true;
    for (const auto& r : UnreadableRanges)
        if (first < r.first + r.second && r.first < first + count) return true;
    return false;
}

clCustomDriveRead::~clCustomDriveRead() {
    std::free(BootSector);
    FreeExtentList(MftExtents);
    std::free(PathBuffer);
}

bool clCustomSectorDriveRead::Open() {
    uint32_t bytes = Layout.BytesPerSector < 512 ? 512 : Layout.BytesPerSector;
    // A buffer kept from an earlier Open with smaller sectors would be overrun by the one-sector
    // read below, so it is replaced.
    if (BootSector && BootSectorBytes < bytes) {
        std::free(BootSector);
        BootSector = nullptr;
    }
    if (!BootSector) {
        BootSector = static_cast<uint8_t*>(std::calloc(1, bytes));
        if (!BootSector) return false;
        BootSectorBytes = bytes;
    }
    if (!ReadVolumeSectors(0, BootSector, 1)) return false;
    FsKind = GetFsKind(BootSector);
    return true;
}

// A zero in any of these fields means the layout holds no usable FAT. Without the check, a zero
// Fat1Sector would read from the boot sector on.
bool clCustomSectorDriveRead::ReadFat(void* buffer) {
    if (Layout.FatBytes == 0 || Layout.Fat1Sector == 0 || Layout.BytesPerSector == 0) return false;
    return ReadVolumeSectors(Layout.Fat1Sector, buffer, Layout.FatBytes / Layout.BytesPerSector);
}

bool clCustomSectorDriveRead::ReadFatSectors(uint64_t first, void* buffer, uint32_t count) {
    if (Layout.FatBytes == 0 || Layout.Fat1Sector == 0 || Layout.BytesPerSector == 0) return false;
    if (first + count > Layout.FatBytes / Layout.BytesPerSector) return false;
    return ReadVolumeSectors(Layout.Fat1Sector + first, buffer, count);
}

// The size is rounded up to whole sectors, so the buffer must hold the rounded size: 3584 bytes of
// root directory on 4096-byte sectors need 4096 bytes.
bool clCustomSectorDriveRead::ReadRootDir(void* buffer) {
    if (Layout.RootDirBytes == 0 || Layout.RootDirSector == 0 || Layout.BytesPerSector == 0) return false;
    uint32_t sectors = static_cast<uint32_t>(DivCeil(Layout.RootDirBytes, Layout.BytesPerSector));
    return ReadVolumeSectors(Layout.RootDirSector, buffer, sectors);
}

bool clCustomSectorDriveRead::ReadReserved(void* buffer) {
    if (Layout.ReservedSectors == 0 || Layout.BytesPerSector == 0) return false;
    return ReadVolumeSectors(0, buffer, Layout.ReservedSectors);
}

bool clCustomSectorDriveRead::ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) {
    uint64_t first = uint64_t(Layout.DataSector) + sector;
    // The first test catches a sum that wrapped around in the line above, which the range test
    // alone could take for a small valid sector.
    if (sector > ~0ull - Layout.DataSector || !SectorRangeInside(first, count, Layout.TotalSectors)) return false;
    return ReadVolumeSectors(first, buffer, count);
}

// DeviceReadFailed is set only after the arguments and the range have passed, so a bad request
// does not make the source look unreadable.
bool clDiskDriveRead::ReadVolumeSectors(uint64_t sector, void* buffer, uint32_t count) {
    if (!Disk || PartitionStart == kNoPartitionStart || count == 0 || !buffer) return false;
    if (!SectorRangeInside(sector, count, Layout.TotalSectors)) return false;
    if (Disk->ReadSectors(PartitionStart + sector, buffer, count)) return true;
    DeviceReadFailed = true;
    return false;
}

void clDiskDriveRead::SetSource(clStorage* disk, uint64_t firstSector, uint64_t sectorCount) {
    Disk = disk;
    PartitionStart = firstSector;
    Layout.BytesPerSector = disk ? disk->GetSectorSize() : 0;
    Layout.TotalSectors = sectorCount;
    PartitionSectors = sectorCount;
}

// Goes through the overridden ReadFatSectors and not the base ReadFat, which has no fallback to
// the second FAT.
bool clCustomCloneDiskDriveRead::ReadFat(void* buffer) {
    WaitForClean();
    if (Layout.FatBytes == 0 || Layout.Fat1Sector == 0 || Layout.BytesPerSector == 0) return false;
    return ReadFatSectors(0, buffer, Layout.FatBytes / Layout.BytesPerSector);
}

bool clCustomCloneDiskDriveRead::ReadFatSectors(uint64_t first, void* buffer, uint32_t count) {
    // The failed attempts below set DeviceReadFailed. The earlier value is put back once the
    // second copy has filled every gap, so an older failure stays recorded.
    const bool failedBefore = DeviceReadFailed;
    // The whole piece is tried in one read first; the loop below goes sector by sector only after
    // that has failed.
    if (clCustomSectorDriveRead::ReadFatSectors(first, buffer, count)) return true;
    // A sector of the first FAT that cannot be read is taken from the second copy.
    const uint32_t bps = Layout.BytesPerSector;
    if (!buffer || bps == 0 || Layout.FatBytes == 0 || Layout.Fat1Sector == 0 || Layout.Fat2Sector == 0) return false;
    if (first > Layout.FatBytes / bps || count > Layout.FatBytes / bps - first) return false;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    bool recovered = false;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* at = bytes + size_t(i) * bps;
        if (ReadVolumeSectors(uint64_t(Layout.Fat1Sector) + first + i, at, 1)) continue;
        // With both copies unreadable the call fails and leaves DeviceReadFailed set.
        if (!ReadVolumeSectors(uint64_t(Layout.Fat2Sector) + first + i, at, 1)) return false;
        recovered = true;
        const wchar_t* file = CurrentFile;
        // A FAT can be read again in the middle of a file, so the file is hidden here and the span
        // is recorded as a file system structure.
        CurrentFile = nullptr;
        NoteUnreadableSpan(uint64_t(Layout.Fat1Sector) + first + i);
        CurrentFile = file;
    }
    // Every sector came from one of the two copies: the FAT was read.
    DeviceReadFailed = failedBefore;
    // Stays false when each sector could be read from the first copy on its own; then there is
    // nothing to report.
    if (recovered) {
        ++RecoveredReads;
        ReportBadSector();
    }
    return true;
}

// Each round reads the boot sector into BootSector again and looks at its flag byte. The wait ends
// on a clear flag, a failed read or a stop, and after 100 rounds, about ten seconds, the caller
// goes on with the volume as it is.
void clCustomCloneDiskDriveRead::WaitForClean() {
    if (WaitForCleanFat && Disk && BootSector &&
        (FsKind == fsFat12 || FsKind == fsFat16 || FsKind == fsFat32)) {
        for (int round = 0; round < 100; ++round) {
            Disk->Close();
            if (!ReadVolumeSectors(0, BootSector, 1)) break;
            const BootSectorFields boot = ReadBootSectorFields(BootSector);
            if ((FsKind == fsFat32 ? boot.Fat32Flags : boot.Fat16Flags) == 0) break;
            EnginePumpMessages();
            // Pumping messages can let the user stop the step, so the stop is tested before the
            // pause as well as after it.
            if (StopStep && StopStep->IsStopped()) break;
            EngineSleep(100);
            if (StopStep && StopStep->IsStopped()) break;
        }
    }
}

bool clCustomCloneDiskDriveRead::ReadDataSectors(uint64_t sector, void* buffer, uint32_t count) {
    if (!Disk || PartitionStart == kNoPartitionStart || count == 0 || !buffer) return false;
    uint64_t first = uint64_t(Layout.DataSector) + sector;
    if (sector > ~0ull - Layout.DataSector || !SectorRangeInside(first, count, Layout.TotalSectors)) return false;
    const uint64_t at = PartitionStart + first;
    // The disk is read directly and not through ReadVolumeSectors, which would set
    // DeviceReadFailed for a failure that the loop below may still get past.
    if (Disk->ReadSectors(at, buffer, count)) return true;

    const uint32_t bps = Layout.BytesPerSector;
    if (bps == 0) return false;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    std::memset(bytes, 0, size_t(count) * bps);
    uint32_t readable = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (Disk->ReadSectors(at + i, bytes + size_t(i) * bps, 1)) {
            ++readable;
        } else {
            // A failed read may have left part of a sector in the buffer, so it is cleared again.
            std::memset(bytes + size_t(i) * bps, 0, bps);
            // Takes the sector counted from DataSector, not the disk position in at.
            NoteUnreadable(sector + i);
        }
    }
    if (readable == 0) {
        // Nothing of the request could be read: a source that no longer answers even for the
        // sector it was opened with has gone, and its data must not become zeros on the target.
        uint8_t* probe = static_cast<uint8_t*>(std::calloc(1, bps));
        // A probe buffer that cannot be allocated counts as no answer, so the read fails instead
        // of handing back zeros.
        bool answers = probe && Disk->ReadSectors(PartitionStart, probe, 1);
        std::free(probe);
        if (!answers) {
            DeviceReadFailed = true;
            return false;
        }
    }
    // Counts requests, not sectors: one request with five bad sectors adds one.
    ++RecoveredReads;
    ReportBadSector();
    return true;
}

// Reached from both the FAT and the data recovery. SourceEntry may be null; BadSectors is set
// either way.
void clCloneDiskDriveRead::ReportBadSector() {
    BadSectors = true;
    if (SourceEntry) SourceEntry->MarkBadSectors();
}

// The buffer belongs to the reader and is reused while it exists. The drive letter is a character
// code, so 'C' gives "C:\" and a result of 3, while zero gives "\" and 1.
int MakePathPrefix(clCustomDriveRead* reader) {
    if (!reader) return -1;
    if (!reader->PathBuffer) {
        reader->PathBuffer = static_cast<wchar_t*>(std::calloc(kPathBufferChars, sizeof(wchar_t)));
        if (!reader->PathBuffer) return -1;
    }
    wchar_t* p = reader->PathBuffer;
    uint8_t letter = reader->GetDriveLetter();
    if (letter) {
        p[0] = static_cast<wchar_t>(letter);
        p[1] = L':';
        p[2] = L'\\';
        p[3] = 0;
        return 3;
    }
    p[0] = L'\\';
    p[1] = 0;
    return 1;
}

// ---------------------------------------------------------------- write streams

clCustomDriveWrite::clCustomDriveWrite() { ResetLayout(Layout); }

// Overwrites the partition's first sector with zeros, so the target has no boot sector until
// WriteBootSectors puts one there.
bool clCustomSectorDriveWrite::TestWrite() {
    uint32_t bytes = Layout.BytesPerSector ? Layout.BytesPerSector : 512;
    void* zero = std::calloc(1, bytes);
    if (!zero) return false;
    bool ok = WriteVolumeSectors(0, zero, 1);
    std::free(zero);
    return ok;
}

// Writes whole sectors, so the buffer must be readable up to the rounded size and not just
// RootDirBytes.
bool clCustomSectorDriveWrite::WriteRootDir(const void* buffer) {
    if (Layout.RootDirBytes == 0 || Layout.RootDirSector == 0 || Layout.BytesPerSector == 0) return false;
    uint32_t sectors = static_cast<uint32_t>(DivCeil(Layout.RootDirBytes, Layout.BytesPerSector));
    return WriteVolumeSectors(Layout.RootDirSector, buffer, sectors);
}

bool clCustomSectorDriveWrite::WriteFats(const void* buffer) {
    if (Layout.Fat1Sector == 0 || Layout.FatBytes == 0 || Layout.BytesPerSector == 0) return false;
    uint32_t sectors = Layout.FatBytes / Layout.BytesPerSector;
    if (!WriteVolumeSectors(Layout.Fat1Sector, buffer, sectors)) return false;
    // A Fat2Sector of zero means there is no second copy. If this write fails, the first FAT has
    // already been written.
    if (Layout.Fat2Sector != 0 && !WriteVolumeSectors(Layout.Fat2Sector, buffer, sectors)) return false;
    return true;
}

bool clCustomSectorDriveWrite::WriteBootSectors(const void* buffer, uint32_t count) {
    return WriteVolumeSectors(0, buffer, count);
}

bool clCustomSectorDriveWrite::WriteClusters(uint64_t cluster, const void* buffer, uint32_t count) {
    uint64_t sector;
    if (!ClusterToSector(Layout, cluster, sector)) return false;
    if (!SectorRangeInside(sector, count, Layout.TotalSectors)) return false;
    // For 8 sectors of 512 bytes this writes sectors 1 to 7 from byte 512 of the buffer. A single
    // sector counts as success with nothing written, and a count of zero fails.
    if (sector == 0) {
        // Sector 0 of a partition is written only as its boot sector.
        if (count <= 1) return count == 1;
        return WriteVolumeSectors(1, static_cast<const uint8_t*>(buffer) + Layout.BytesPerSector, count - 1);
    }
    return WriteVolumeSectors(sector, buffer, count);
}

bool clFixedDiskDriveWrite::WriteVolumeSectors(uint64_t sector, const void* buffer, uint32_t count) {
    if (!Disk || PartitionStart == kNoPartitionStart || count == 0 || !buffer) return false;
    if (!SectorRangeInside(sector, count, Layout.TotalSectors)) return false;
    return Disk->WriteSectors(PartitionStart + sector, buffer, count);
}

// TotalSectors is the bound for every later write. A null disk leaves the sector size at zero,
// which makes the root directory and FAT writes fail.
void clFixedDiskDriveWrite::SetTarget(clStorage* disk, uint64_t firstSector, uint64_t sectorCount) {
    Disk = disk;
    PartitionStart = firstSector;
    Layout.BytesPerSector = disk ? disk->GetSectorSize() : 0;
    Layout.TotalSectors = sectorCount;
    PartitionSectors = sectorCount;
    DiskHeads = QueryDiskHeads(disk);
}
