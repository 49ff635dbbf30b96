#include "clone/gpt_layout.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "clone/engine_hooks.h"
#include "clone/fs_kind.h"
#include "clone/partition_layout.h"
#include "platform/hw/gpt.h"

namespace {

// Entries of the array we write: as many as the source's array holds, at least the usual 128.
uint32_t EntryCountFor(const hw::DriveLayoutEx& source) {
    const uint32_t most = hw::kGptMaxArrayBytes / hw::kGptEntrySize;
    uint32_t n = std::max(source.MaxPartitionCount, hw::kGptEntryCount);
    n = std::max<uint32_t>(n, uint32_t(std::min<size_t>(source.Partitions.size(), most)));
    return std::min(n, most);
}

}  // namespace

bool IsUsedGptEntry(const hw::PartitionInfoEx& p) {
    return p.PartitionStyle == hw::kPartitionStyleGpt && !hw::IsNullGuid(p.GptPartitionType) && p.PartitionLength != 0;
}

bool AdaptGptLayout(const hw::DriveLayoutEx& source, uint32_t sourceSectorSize, uint32_t targetSectorSize,
                    uint64_t targetSectors, const hw::Guid& diskId, hw::DriveLayoutEx* target) {
    if (!target || !IsGptLayout(source) || sourceSectorSize == 0 || targetSectorSize == 0) return false;
    const uint64_t ts = targetSectorSize;
    hw::DriveLayoutEx out;
    out.PartitionStyle = hw::kPartitionStyleGpt;
    out.DiskId = diskId;
    out.MaxPartitionCount = EntryCountFor(source);
    hw::GptPlacement place;
    if (!hw::PlanGpt(targetSectors, targetSectorSize, out.MaxPartitionCount, &place)) return false;
    out.StartingUsableOffset = place.FirstUsableLba * ts;
    out.UsableLength = (place.LastUsableLba - place.FirstUsableLba + 1) * ts;
    const uint64_t usableEnd = (place.LastUsableLba + 1) * ts;  // bytes

    for (const hw::PartitionInfoEx& p : source.Partitions)
        if (IsUsedGptEntry(p)) out.Partitions.push_back(p);
    // Placed in the order of their starts; the array keeps its own order.
    std::vector<size_t> order(out.Partitions.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&out](size_t a, size_t b) {
        return out.Partitions[a].StartingOffset < out.Partitions[b].StartingOffset;
    });
    uint64_t minimum = out.StartingUsableOffset;
    for (size_t k : order) {
        hw::PartitionInfoEx& p = out.Partitions[k];
        if (p.PartitionLength > ~0ull - ts) return false;
        uint64_t start = std::max(p.StartingOffset / ts * ts, minimum);
        if (start >= usableEnd) return false;
        uint64_t length = (p.PartitionLength + ts - 1) / ts * ts;
        length = std::min(length, usableEnd - start);
        p.StartingOffset = start;
        p.PartitionLength = length;
        p.RewritePartition = true;
        minimum = start + length;
    }
    for (size_t i = 0; i < out.Partitions.size(); ++i) out.Partitions[i].PartitionNumber = uint32_t(i + 1);
    *target = out;
    return true;
}

hw::Guid NewRandomGuid() {
    std::random_device device;
    // The clocks are mixed in: a random device may give a fixed sequence on some systems.
    const uint64_t fine = uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const uint64_t wall = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    std::seed_seq seed{device(), device(), device(), device(), uint32_t(fine), uint32_t(fine >> 32),
                       uint32_t(wall), uint32_t(wall >> 32)};
    std::mt19937 mix(seed);
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = uint8_t(mix());
    hw::Guid g = hw::GetGuid(bytes);
    g.Data3 = uint16_t((g.Data3 & 0x0FFF) | 0x4000);
    g.Data4[0] = uint8_t((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

hw::Guid ChooseTargetDiskId(clCloneDisk* target, const hw::DriveLayoutEx& source) {
    hw::DriveLayoutEx own;
    if (target->GetDriveLayoutEx(&own) && IsGptLayout(own) && !hw::IsNullGuid(own.DiskId) && own.DiskId != source.DiskId)
        return own.DiskId;
    hw::Guid id;
    do id = NewRandomGuid();
    while (id == source.DiskId);
    return id;
}

int CheckGptLayout(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ss == 0) return kMsgReadFailed;
    hw::DriveLayoutEx adapted;
    if (!AdaptGptLayout(sourceLayout, ss, ts, target->QuerySectorCount(), sourceLayout.DiskId, &adapted))
        return kMsgWriteFailed;
    std::vector<uint8_t> sector(ss);
    size_t k = 0;
    for (const hw::PartitionInfoEx& before : sourceLayout.Partitions) {
        if (!IsUsedGptEntry(before)) continue;
        const hw::PartitionInfoEx& after = adapted.Partitions[k++];
        if (after.PartitionLength >= before.PartitionLength) continue;
        // Only the folder clones of FAT and NTFS fit a volume into a shorter partition; any other
        // partition is copied sector by sector and would lose its end.
        if (!source->ReadDiskSectors(before.StartingOffset / ss, sector.data(), 1)) return kMsgReadFailed;
        const FsKind kind = GetFsKind(sector.data());
        if (kind != fsFat12 && kind != fsFat16 && kind != fsFat32 && kind != fsNtfs) return kMsgWriteFailed;
    }
    return 0;
}

int LayOutGptPartitions(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout,
                        const hw::Guid& diskId, hw::DriveLayoutEx* written) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ts == 0) return kMsgWriteFailed;
    if (ss == 0) return kMsgReadFailed;
    hw::DriveLayoutEx table;
    if (!AdaptGptLayout(sourceLayout, ss, ts, target->QuerySectorCount(), diskId, &table)) return kMsgWriteFailed;
    std::vector<uint8_t> zero(ts);
    // No old boot sector stays inside a new partition.
    for (const hw::PartitionInfoEx& p : table.Partitions)
        if (!target->WriteDiskSectors(p.StartingOffset / ts, zero.data(), 1)) return kMsgWriteFailed;
    EnginePumpMessages();
    if (!target->SetDriveLayoutEx(table)) return kMsgWriteFailed;
    EnginePumpMessages();
    if (written) *written = table;
    return 0;
}

bool ClearGptLayout(clCloneDisk* target, const hw::DriveLayoutEx& table) {
    hw::DriveLayoutEx empty = table;
    empty.Partitions.clear();
    return target->SetDriveLayoutEx(empty);
}

bool ClearGptTarget(clCloneDisk* target, uint32_t signature) {
    hw::DriveLayoutEx current;
    if (!target->GetDriveLayoutEx(&current) || !IsGptLayout(current)) return true;
    hw::DriveLayoutEx mbr;
    mbr.PartitionStyle = hw::kPartitionStyleMbr;
    mbr.Signature = signature;
    mbr.Partitions.resize(4);
    for (hw::PartitionInfoEx& p : mbr.Partitions) p.RewritePartition = true;
    return target->SetDriveLayoutEx(mbr);
}
