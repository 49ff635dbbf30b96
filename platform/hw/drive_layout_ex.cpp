/*
 * Converts drive layouts and partition records between structs and fixed little-endian byte
 * records. Encoding sizes a zero-filled buffer from the partition count, writes the header, then
 * one entry after another through a shared helper. Decoding runs the same path backwards, but
 * first checks the announced count against the bytes supplied. The Guid and name helpers are
 * shared with the on-disk GPT code.
 */
#include "platform/hw/drive_layout_ex.h"

#include <cstring>

#include "platform/base/bytes.h"

namespace hw {

namespace {

// Expects 144 zeroed bytes at p. The gaps, such as bytes 4 to 7, and the union bytes outside the
// chosen style are not stored here, so they keep what the buffer held. A raw entry gets the common
// fields only.
void EncodePartition(const PartitionInfoEx& e, std::uint8_t* p) {
    StoreLe32(p + 0, e.PartitionStyle);
    StoreLe64(p + 8, e.StartingOffset);
    StoreLe64(p + 16, e.PartitionLength);
    StoreLe32(p + 24, e.PartitionNumber);
    p[28] = e.RewritePartition ? 1 : 0;
    p[29] = e.IsServicePartition ? 1 : 0;
    if (e.PartitionStyle == kPartitionStyleGpt) {
        PutGuid(p + 32, e.GptPartitionType);
        PutGuid(p + 48, e.GptPartitionId);
        StoreLe64(p + 64, e.Attributes);
        PutGptName(p + 72, e.Name);
    } else if (e.PartitionStyle == kPartitionStyleMbr) {
        p[32] = e.PartitionType;
        p[33] = e.BootIndicator ? 1 : 0;
        p[34] = e.RecognizedPartition ? 1 : 0;
        StoreLe32(p + 36, e.HiddenSectors);
        PutGuid(p + 40, e.MbrPartitionId);
    }
}

// Does no checking: the caller must guarantee 144 readable bytes and judge the returned style.
// Fields of the style not in use keep their defaults.
PartitionInfoEx DecodePartition(const std::uint8_t* p) {
    PartitionInfoEx e;
    e.PartitionStyle = LoadLe32(p + 0);
    e.StartingOffset = LoadLe64(p + 8);
    e.PartitionLength = LoadLe64(p + 16);
    e.PartitionNumber = LoadLe32(p + 24);
    e.RewritePartition = p[28] != 0;
    e.IsServicePartition = p[29] != 0;
    if (e.PartitionStyle == kPartitionStyleGpt) {
        e.GptPartitionType = GetGuid(p + 32);
        e.GptPartitionId = GetGuid(p + 48);
        e.Attributes = LoadLe64(p + 64);
        e.Name = GetGptName(p + 72);
    } else if (e.PartitionStyle == kPartitionStyleMbr) {
        e.PartitionType = p[32];
        e.BootIndicator = p[33] != 0;
        e.RecognizedPartition = p[34] != 0;
        e.HiddenSectors = LoadLe32(p + 36);
        e.MbrPartitionId = GetGuid(p + 40);
    }
    return e;
}

// Applied to the header and to each entry separately; the two styles are not compared with each
// other.
bool KnownStyle(std::uint32_t style) {
    return style == kPartitionStyleMbr || style == kPartitionStyleGpt || style == kPartitionStyleRaw;
}

}  // namespace

// The first three fields are integers and get swapped to little-endian, while Data4 is copied in
// order: a Data1 of 0x01020304 is stored as 04 03 02 01.
void PutGuid(std::uint8_t* p, const Guid& guid) {
    StoreLe32(p, guid.Data1);
    StoreLe16(p + 4, guid.Data2);
    StoreLe16(p + 6, guid.Data3);
    std::memcpy(p + 8, guid.Data4, 8);
}

Guid GetGuid(const std::uint8_t* p) {
    Guid g;
    g.Data1 = LoadLe32(p);
    g.Data2 = LoadLe16(p + 4);
    g.Data3 = LoadLe16(p + 6);
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}

bool IsNullGuid(const Guid& guid) { return guid == Guid(); }

// Writes all 36 units, so old field contents vanish. A 3-unit name gives 6 bytes of text and 66
// zeros; a 36-unit name has no terminator.
void PutGptName(std::uint8_t* p, const std::u16string& name) {
    for (std::size_t i = 0; i < kGptNameLength; ++i)
        StoreLe16(p + 2 * i, i < name.size() ? static_cast<std::uint16_t>(name[i]) : 0);
}

std::u16string GetGptName(const std::uint8_t* p) {
    std::u16string name;
    // The bound is needed because a name that fills the field has no zero unit to stop at.
    for (std::uint32_t i = 0; i < kGptNameLength; ++i) {
        std::uint16_t c = LoadLe16(p + 2 * i);
        if (c == 0) break;
        name.push_back(static_cast<char16_t>(c));
    }
    return name;
}

std::vector<std::uint8_t> EncodePartitionInfoEx(const PartitionInfoEx& partition) {
    std::vector<std::uint8_t> r(kPartitionInfoExSize, 0);
    EncodePartition(partition, r.data());
    return r;
}

std::vector<std::uint8_t> EncodeDriveLayoutEx(const DriveLayoutEx& layout) {
    // Two partitions give 48 + 2 * 144 = 336 bytes. The zero fill supplies the padding that
    // EncodePartition skips.
    std::vector<std::uint8_t> r(static_cast<std::size_t>(DriveLayoutExSize(layout.Partitions.size())), 0);
    StoreLe32(&r[0], layout.PartitionStyle);
    StoreLe32(&r[4], static_cast<std::uint32_t>(layout.Partitions.size()));
    if (layout.PartitionStyle == kPartitionStyleGpt) {
        PutGuid(&r[8], layout.DiskId);
        StoreLe64(&r[24], layout.StartingUsableOffset);
        StoreLe64(&r[32], layout.UsableLength);
        StoreLe32(&r[40], layout.MaxPartitionCount);
    } else if (layout.PartitionStyle == kPartitionStyleMbr) {
        StoreLe32(&r[8], layout.Signature);
        StoreLe32(&r[12], layout.CheckSum);
    }
    for (std::size_t i = 0; i < layout.Partitions.size(); ++i)
        EncodePartition(layout.Partitions[i], &r[kDriveLayoutExHeaderSize + kPartitionInfoExSize * i]);
    return r;
}

bool DecodeDriveLayoutEx(const void* data, std::size_t size, DriveLayoutEx* layout) {
    if (!data || size < kDriveLayoutExHeaderSize) return false;
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    DriveLayoutEx d;
    d.PartitionStyle = LoadLe32(p);
    std::uint32_t count = LoadLe32(p + 4);
    if (!KnownStyle(d.PartitionStyle)) return false;
    // Must come before the reserve and the entry loop, since it bounds both. The 64-bit size keeps
    // a huge count from wrapping to a small one; surplus trailing bytes are accepted.
    if (static_cast<std::uint64_t>(size) < DriveLayoutExSize(count)) return false;
    if (d.PartitionStyle == kPartitionStyleGpt) {
        d.DiskId = GetGuid(p + 8);
        d.StartingUsableOffset = LoadLe64(p + 24);
        d.UsableLength = LoadLe64(p + 32);
        d.MaxPartitionCount = LoadLe32(p + 40);
    } else if (d.PartitionStyle == kPartitionStyleMbr) {
        d.Signature = LoadLe32(p + 8);
        d.CheckSum = LoadLe32(p + 12);
    }
    d.Partitions.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        PartitionInfoEx e = DecodePartition(p + kDriveLayoutExHeaderSize + static_cast<std::size_t>(kPartitionInfoExSize) * i);
        if (!KnownStyle(e.PartitionStyle)) return false;
        d.Partitions.push_back(std::move(e));
    }
    *layout = std::move(d);
    return true;
}

}  // namespace hw
