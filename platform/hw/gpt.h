// GUID partition tables as they lie on a disk: CRC32, headers, entries, the protective MBR, the
// placement of a fresh table on a disk and the whole table read from (or built for) a disk.
// Positions are in sectors of the disk (512 or 4096 bytes); the table's byte layout is the same
// for every sector size.
//
// Header (92 bytes at the start of its sector): "EFI PART" @0, Revision u32 @8 (1.0 = 0x00010000),
// HeaderSize u32 @12, HeaderCrc u32 @16 (CRC32 of HeaderSize bytes with this field zero),
// reserved u32 @20, MyLba u64 @24, AlternateLba u64 @32, FirstUsableLba u64 @40,
// LastUsableLba u64 @48, DiskGuid @56, EntryLba u64 @72, EntryCount u32 @80, EntrySize u32 @84,
// EntryArrayCrc u32 @88 (CRC32 of EntryCount * EntrySize bytes of the array).
// Entry (128 bytes): type Guid @0, unique Guid @16, FirstLba u64 @32, LastLba u64 @40 (inclusive),
// Attributes u64 @48, Name wchar16[36] @56. A null type Guid marks an unused entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/hw/drive_layout_ex.h"

namespace hw {

constexpr std::uint32_t kGptRevision = 0x00010000;
constexpr std::uint32_t kGptHeaderSize = 92;
constexpr std::uint32_t kGptEntrySize = 128;
constexpr std::uint32_t kGptEntryCount = 128;
constexpr std::uint8_t kMbrTypeProtective = 0xEE;
// Largest entry array a header may announce (bytes); larger ones are taken as damage.
constexpr std::uint32_t kGptMaxArrayBytes = 1u << 20;

// Well-known partition types.
constexpr Guid kGptTypeEfiSystem = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
constexpr Guid kGptTypeMicrosoftReserved = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
constexpr Guid kGptTypeBasicData = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
constexpr Guid kGptTypeRecovery = {0xDE94BBA4, 0x06D1, 0x4D40, {0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC}};
constexpr Guid kGptTypeLinuxData = {0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};

// CRC32 with the reflected polynomial 0xEDB88320 (the one of GPT and zlib). Chains: pass the
// previous result as `crc` to continue over more bytes.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

struct GptHeader {
    std::uint32_t Revision = kGptRevision;
    std::uint32_t HeaderSize = kGptHeaderSize;
    std::uint32_t HeaderCrc = 0;
    std::uint64_t MyLba = 1;
    std::uint64_t AlternateLba = 0;
    std::uint64_t FirstUsableLba = 0;
    std::uint64_t LastUsableLba = 0;
    Guid DiskGuid;
    std::uint64_t EntryLba = 2;
    std::uint32_t EntryCount = kGptEntryCount;
    std::uint32_t EntrySize = kGptEntrySize;
    std::uint32_t EntryArrayCrc = 0;
};

struct GptEntry {
    Guid TypeGuid;
    Guid UniqueGuid;
    std::uint64_t FirstLba = 0;
    std::uint64_t LastLba = 0;  // inclusive
    std::uint64_t Attributes = 0;
    std::u16string Name;        // at most 36 units
};

// Reads a header from the first `size` bytes of its sector: signature, revision 1.x, header size
// (92 up to `size`) and header CRC must hold. The fields are not checked against a disk.
bool ParseGptHeader(const std::uint8_t* sector, std::size_t size, GptHeader* header);
// Writes the 92 header bytes (the rest of the sector is left as it is) with the header CRC
// computed; header.HeaderCrc and header.HeaderSize are ignored.
void BuildGptHeader(const GptHeader& header, std::uint8_t* sector);
// One 128-byte entry. ParseGptEntry answers false for an unused entry (null type).
bool ParseGptEntry(const std::uint8_t* p, GptEntry* entry);
void BuildGptEntry(const GptEntry& entry, std::uint8_t* p);

// Sector 0 of a GPT disk: zero boot code and signature, one partition of type EE from sector 1 to
// the disk's end (at most 2^32 - 1 sectors), the boot mark 55 AA. `sector` holds sectorSize bytes.
void BuildProtectiveMbr(std::uint64_t sectors, std::uint8_t* sector, std::uint32_t sectorSize);
// True when the sector carries the boot mark and an entry of type EE.
bool HasProtectiveEntry(const std::uint8_t* sector, std::size_t size);

// Where a fresh table with `entryCount` entries lies on a disk of `sectors` sectors.
struct GptPlacement {
    std::uint64_t ArraySectors = 0;       // sectors of one entry array
    std::uint64_t PrimaryEntryLba = 2;
    std::uint64_t FirstUsableLba = 0;
    std::uint64_t LastUsableLba = 0;
    std::uint64_t BackupEntryLba = 0;
    std::uint64_t BackupHeaderLba = 0;    // the disk's last sector
};
// False when the disk is too small for two tables and one usable sector.
bool PlanGpt(std::uint64_t sectors, std::uint32_t sectorSize, std::uint32_t entryCount, GptPlacement* placement);

// Reads `count` sectors from `lba` into `buffer`; false on failure.
using GptSectorReader = std::function<bool(std::uint64_t lba, std::uint32_t count, void* buffer)>;

// A table as read from a disk.
struct GptDisk {
    GptHeader Header;              // the header the table was taken from
    std::vector<GptEntry> Entries; // used entries in array order
    bool FromBackup = false;       // the primary header or array is damaged; the backup was used
    bool PrimaryValid = false;
    bool BackupValid = false;
};

// Reads the table of a disk: sector 0 must hold a protective entry; the primary header (sector 1)
// with its array is used when both CRCs hold and it fits the disk; otherwise the backup (at the
// primary's alternate position when the primary header itself is sound, else at the last sector).
// Entries must lie in the usable range and not overlap. False: no sound GPT (not a GPT disk, or
// both tables damaged); failed reads count as damage.
bool ReadGpt(const GptSectorReader& read, std::uint64_t sectors, std::uint32_t sectorSize, GptDisk* disk);

// A complete table for a disk: the protective MBR (sector 0), the primary header and array
// (written from sector 1), the backup array and header (written from Backup.EntryLba).
struct GptImage {
    GptPlacement Placement;
    std::vector<std::uint8_t> Mbr;      // one sector
    std::vector<std::uint8_t> Primary;  // 1 + ArraySectors sectors: header, then array
    std::vector<std::uint8_t> Backup;   // ArraySectors + 1 sectors: array, then header
};
// Builds the table with `entries` in array order (at most entryCount). False when the disk is too
// small, there are too many entries, or an entry lies outside the usable range, is empty or
// overlaps another.
bool BuildGpt(const Guid& diskGuid, const std::vector<GptEntry>& entries, std::uint64_t sectors,
              std::uint32_t sectorSize, std::uint32_t entryCount, GptImage* image);

// The layout answer of a table read from a disk (style GPT, entries numbered from 1, fromBackup).
DriveLayoutEx GptLayout(const GptDisk& disk, std::uint32_t sectorSize);
// The entries of a style-GPT layout (entries with a null type are left out). False when an
// offset or length is not a whole number of sectors, or a length is zero.
bool GptEntriesOfLayout(const DriveLayoutEx& layout, std::uint32_t sectorSize, std::vector<GptEntry>* entries);

}  // namespace hw
