// The extended drive-layout records (the answer of kIoctlDiskGetDriveLayoutEx and the input of
// kIoctlDiskSetDriveLayoutEx) and their system byte layout, portable.
//
// Layout (little-endian, 8-byte aligned):
//   header, 48 bytes: PartitionStyle u32 @0, PartitionCount u32 @4, then a 40-byte union @8:
//     MBR {Signature u32 @8, CheckSum u32 @12}
//     GPT {DiskId Guid @8, StartingUsableOffset i64 @24, UsableLength i64 @32, MaxPartitionCount u32 @40}
//   then PartitionCount entries of 144 bytes: PartitionStyle u32 @0, StartingOffset i64 @8,
//   PartitionLength i64 @16, PartitionNumber u32 @24, RewritePartition u8 @28,
//   IsServicePartition u8 @29, then a 112-byte union @32:
//     MBR {PartitionType u8 @32, BootIndicator u8 @33, RecognizedPartition u8 @34,
//          HiddenSectors u32 @36, PartitionId Guid @40}
//     GPT {PartitionType Guid @32, PartitionId Guid @48, Attributes u64 @64, Name wchar16[36] @72}
// Offsets and lengths are bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hw/hardware.h"

namespace hw {

// PARTITION_STYLE values.
enum : std::uint32_t {
    kPartitionStyleMbr = 0,
    kPartitionStyleGpt = 1,
    kPartitionStyleRaw = 2,
};

constexpr std::uint32_t kDriveLayoutExHeaderSize = 48;
constexpr std::uint32_t kPartitionInfoExSize = 144;
constexpr std::uint32_t kGptNameLength = 36;  // UTF-16 units of a GPT partition name

// One PARTITION_INFORMATION_EX. The MBR fields count for style MBR, the GPT fields for style GPT.
struct PartitionInfoEx {
    std::uint32_t PartitionStyle = kPartitionStyleMbr;
    std::uint64_t StartingOffset = 0;
    std::uint64_t PartitionLength = 0;
    std::uint32_t PartitionNumber = 0;
    bool RewritePartition = false;
    bool IsServicePartition = false;
    // MBR
    std::uint8_t PartitionType = 0;
    bool BootIndicator = false;
    bool RecognizedPartition = false;
    std::uint32_t HiddenSectors = 0;
    Guid MbrPartitionId;
    // GPT
    Guid GptPartitionType;
    Guid GptPartitionId;
    std::uint64_t Attributes = 0;
    std::u16string Name;  // at most kGptNameLength units; the encoder cuts longer names
};

// One DRIVE_LAYOUT_INFORMATION_EX with its entries.
struct DriveLayoutEx {
    std::uint32_t PartitionStyle = kPartitionStyleRaw;
    // MBR
    std::uint32_t Signature = 0;
    std::uint32_t CheckSum = 0;
    // GPT
    Guid DiskId;
    std::uint64_t StartingUsableOffset = 0;
    std::uint64_t UsableLength = 0;
    std::uint32_t MaxPartitionCount = 0;
    std::vector<PartitionInfoEx> Partitions;
    // Not part of the system layout (never encoded, false after decoding): set by ReadGpt's
    // callers when the table was read from the backup header because the primary one is damaged.
    bool fromBackup = false;
};

// Bytes of a layout with `count` entries.
constexpr std::uint64_t DriveLayoutExSize(std::uint64_t count) {
    return kDriveLayoutExHeaderSize + kPartitionInfoExSize * count;
}

// The system bytes of `layout`.
std::vector<std::uint8_t> EncodeDriveLayoutEx(const DriveLayoutEx& layout);
// Reads `size` bytes of the system layout. False (and *layout untouched) when the bytes are shorter
// than the header or than the entries they announce, or a style is unknown.
bool DecodeDriveLayoutEx(const void* data, std::size_t size, DriveLayoutEx* layout);

// One PARTITION_INFORMATION_EX alone (the answer of kIoctlDiskGetPartitionInfoEx), 144 bytes.
std::vector<std::uint8_t> EncodePartitionInfoEx(const PartitionInfoEx& partition);

// A Guid in its 16-byte system layout and back.
void PutGuid(std::uint8_t* p, const Guid& guid);
Guid GetGuid(const std::uint8_t* p);
bool IsNullGuid(const Guid& guid);
// A GPT partition name in its 72-byte field (kGptNameLength UTF-16 units, zero-padded; longer
// names are cut) and back (up to the first zero unit).
void PutGptName(std::uint8_t* p, const std::u16string& name);
std::u16string GetGptName(const std::uint8_t* p);

}  // namespace hw
