/*
 * Carries a source disk's GPT over to a target disk whose size or sector size may differ. The used
 * entries are filtered out of the source in array order and turned into plan entries. The planner
 * positions these, and they are matched back to the table by index, so order and count must stay
 * the same throughout. Planning comes first, then the table is built from the plan and checked,
 * and only then is the target written. Positions stay in bytes and become sector numbers only for
 * the writes that zero the partitions' first sectors.
 */
#include "clone/gpt_layout.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "clone/engine_hooks.h"
#include "clone/partition_layout.h"
#include "platform/base/bytes.h"
#include "platform/hw/gpt.h"

namespace {

// Entries of the array we write: as many as the source's array holds, at least the usual 128.
uint32_t EntryCountFor(const hw::DriveLayoutEx& source) {
    // The cap is applied to the partition count before it is narrowed to 32 bits, and again to the
    // result, since the source's own maximum may exceed it. A source that states 64 entries and
    // holds 3 partitions gives 128.
    const uint32_t most = hw::kGptMaxArrayBytes / hw::kGptEntrySize;
    uint32_t n = std::max(source.MaxPartitionCount, hw::kGptEntryCount);
    n = std::max<uint32_t>(n, uint32_t(std::min<size_t>(source.Partitions.size(), most)));
    return std::min(n, most);
}

}  // namespace

// Planning and building both filter with this test, which keeps their entry indexes in step.
bool IsUsedGptEntry(const hw::PartitionInfoEx& p) {
    return p.PartitionStyle == hw::kPartitionStyleGpt && !hw::IsNullGuid(p.GptPartitionType) && p.PartitionLength != 0;
}

namespace {

// The target's table without positions: identity, entry count and usable range for the target;
// the source's used entries in array order. False when the target cannot hold two tables.
bool StartGptTable(const hw::DriveLayoutEx& source, uint32_t targetSectorSize, uint64_t targetSectors,
                   const hw::Guid& diskId, hw::DriveLayoutEx* out) {
    const uint64_t ts = targetSectorSize;
    out->PartitionStyle = hw::kPartitionStyleGpt;
    out->DiskId = diskId;
    out->MaxPartitionCount = EntryCountFor(source);
    hw::GptPlacement place;
    // On failure the output is already partly filled, so a caller must not use it.
    if (!hw::PlanGpt(targetSectors, targetSectorSize, out->MaxPartitionCount, &place)) return false;
    out->StartingUsableOffset = place.FirstUsableLba * ts;
    // LastUsableLba is inclusive, hence the + 1: with 512-byte sectors, 34 to 100 is 67 sectors or
    // 34304 bytes. Start plus length is then the first byte past the range.
    out->UsableLength = (place.LastUsableLba - place.FirstUsableLba + 1) * ts;
    // The copies still carry the source's offsets and lengths; PlacePartitions replaces them
    // later.
    for (const hw::PartitionInfoEx& p : source.Partitions)
        if (IsUsedGptEntry(p)) out->Partitions.push_back(p);
    // Dropping unused entries closes gaps, so numbers are given anew: used entries 1 and 3 become
    // 1 and 2.
    for (size_t i = 0; i < out->Partitions.size(); ++i) {
        out->Partitions[i].PartitionNumber = uint32_t(i + 1);
        out->Partitions[i].RewritePartition = true;
    }
    return true;
}

// The used partitions as plan entries (array order; the type only marks them as partitions).
std::vector<DriveLayoutEntry> PlanEntriesOf(const std::vector<hw::PartitionInfoEx>& partitions) {
    std::vector<DriveLayoutEntry> entries;
    for (const hw::PartitionInfoEx& p : partitions) {
        DriveLayoutEntry e;
        // Fields not set below stay zero.
        std::memset(&e, 0, sizeof e);
        e.StartingOffset = int64_t(p.StartingOffset);
        e.PartitionLength = int64_t(p.PartitionLength);
        e.PartitionNumber = uint32_t(entries.size() + 1);
        e.PartitionType = 0xEE;
        entries.push_back(e);
    }
    return entries;
}

// Entry i belongs to partition i, so differing counts are refused. A bad entry stops the loop with
// earlier partitions already changed; callers work on a local table and drop it.
bool PlacePartitions(const std::vector<DriveLayoutEntry>& entries, hw::DriveLayoutEx* table) {
    if (entries.size() != table->Partitions.size()) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].StartingOffset < 0 || entries[i].PartitionLength <= 0) return false;
        table->Partitions[i].StartingOffset = uint64_t(entries[i].StartingOffset);
        table->Partitions[i].PartitionLength = uint64_t(entries[i].PartitionLength);
    }
    return true;
}

}  // namespace

bool AdaptGptLayout(const hw::DriveLayoutEx& source, uint32_t sourceSectorSize, uint32_t targetSectorSize,
                    uint64_t targetSectors, const hw::Guid& diskId, hw::DriveLayoutEx* target) {
    // Offsets are in bytes, so the source's sector size is only checked for zero and enters no
    // calculation. The result is built in a local table, which leaves *target untouched on
    // failure.
    if (!target || !IsGptLayout(source) || sourceSectorSize == 0 || targetSectorSize == 0) return false;
    hw::DriveLayoutEx out;
    if (!StartGptTable(source, targetSectorSize, targetSectors, diskId, &out)) return false;
    std::vector<DriveLayoutEntry> entries = PlanEntriesOf(out.Partitions);
    if (!AdaptFlatEntries(targetSectorSize, out.StartingUsableOffset, out.StartingUsableOffset + out.UsableLength,
                          entries) ||
        !PlacePartitions(entries, &out))
        return false;
    *target = out;
    return true;
}

int PlanGptLayout(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout, bool useWholeDisk,
                  LayoutPlan& plan) {
    plan = LayoutPlan();
    plan.Gpt = true;
    LayoutPlanRequest r;
    r.SourceSectorBytes = source->QuerySectorSize();
    r.TargetSectorBytes = target->QuerySectorSize();
    r.TargetSectors = target->QuerySectorCount();
    r.UseWholeDisk = useWholeDisk;
    r.Gpt = true;
    if (r.SourceSectorBytes == 0) return kMsgReadFailed;
    if (r.TargetSectorBytes == 0) return kMsgWriteFailed;
    plan.TargetSectorBytes = r.TargetSectorBytes;
    hw::DriveLayoutEx table;
    // The null disk identifier does no harm here: only the usable range and the partitions are
    // taken from this table.
    const bool tableFits = StartGptTable(sourceLayout, r.TargetSectorBytes, r.TargetSectors, hw::Guid(), &table);
    if (!tableFits) {
        // Not even the two tables fit: the target lacks the partitions' end and the backup table.
        const uint64_t ts = r.TargetSectorBytes;
        const uint64_t arrayBytes = RoundUp(uint64_t(EntryCountFor(sourceLayout)) * hw::kGptEntrySize, ts);
        // Two leading sectors (protective MBR and header) and the array are the least that is
        // needed, even without partitions.
        uint64_t end = 2 * ts + arrayBytes;
        for (const hw::PartitionInfoEx& p : sourceLayout.Partitions)
            if (IsUsedGptEntry(p)) end = std::max(end, RoundUp(p.StartingOffset + p.PartitionLength, ts));
        // The backup array and backup header follow the last partition. With 512-byte sectors, 128
        // entries of 128 bytes and no partitions: 1024 + 16384 + 16384 + 512 = 34304 bytes, or 67
        // sectors.
        const uint64_t need = end + arrayBytes + ts;
        const uint64_t have = r.TargetSectors * ts;
        // At least one sector is reported missing even if the sum would fit, because the table was
        // already refused. The return value is still 0: a target that is too small is a result of
        // the plan, not an error.
        plan.MissingBytes = need > have ? need - have : ts;
        return 0;
    }
    r.UsableStart = table.StartingUsableOffset;
    r.UsableEnd = table.StartingUsableOffset + table.UsableLength;
    r.Entries = PlanEntriesOf(table.Partitions);
    // Parallel to Entries, one flag per partition; the EFI system partition is marked to keep its
    // size.
    for (const hw::PartitionInfoEx& p : table.Partitions) r.KeepSize.push_back(p.GptPartitionType == hw::kGptTypeEfiSystem);
    PlanMeasuredLayout(source, r, plan);
    // Set again after the planner has filled the plan, as BuildGptTable refuses a plan without it.
    plan.Gpt = true;
    return 0;
}

bool BuildGptTable(const hw::DriveLayoutEx& source, const LayoutPlan& plan, uint32_t targetSectorSize,
                   uint64_t targetSectors, const hw::Guid& diskId, hw::DriveLayoutEx* target) {
    if (!target || !IsGptLayout(source) || !plan.Fits || !plan.Gpt || plan.TargetSectorBytes != targetSectorSize)
        return false;
    hw::DriveLayoutEx out;
    // The entries are taken from the source anew, so the plan must have been made from the same
    // source layout; a different number of used entries fails in PlacePartitions.
    if (!StartGptTable(source, targetSectorSize, targetSectors, diskId, &out) || !PlacePartitions(plan.Entries, &out))
        return false;
    // Every partition within the usable range, in whole target sectors.
    const uint64_t first = out.StartingUsableOffset, last = first + out.UsableLength;
    for (const hw::PartitionInfoEx& p : out.Partitions)
        if (p.StartingOffset < first || p.StartingOffset % targetSectorSize || p.PartitionLength % targetSectorSize ||
            p.PartitionLength > last - p.StartingOffset)
            return false;
    *target = out;
    return true;
}

hw::Guid NewRandomGuid() {
    std::random_device device;
    // The clocks are mixed in: a random device may give a fixed sequence on some systems.
    const uint64_t fine = uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const uint64_t wall = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    // A seed sequence keeps 32 bits of each value, so both clocks are passed in halves.
    std::seed_seq seed{device(), device(), device(), device(), uint32_t(fine), uint32_t(fine >> 32),
                       uint32_t(wall), uint32_t(wall >> 32)};
    std::mt19937 mix(seed);
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = uint8_t(mix());
    hw::Guid g = hw::GetGuid(bytes);
    // The top four bits become the version, 4: 0xABCD turns into 0x4BCD.
    g.Data3 = uint16_t((g.Data3 & 0x0FFF) | 0x4000);
    // The top two bits become binary 10, the standard variant: 0xFF turns into 0xBF. With these
    // bits set the identifier can never be null.
    g.Data4[0] = uint8_t((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

hw::Guid ChooseTargetDiskId(clCloneDisk* target, const hw::DriveLayoutEx& source) {
    hw::DriveLayoutEx own;
    // A target whose layout cannot be read gets a new identifier too. One equal to the source's is
    // not kept, since two disks would then share it.
    if (target->GetDriveLayoutEx(&own) && IsGptLayout(own) && !hw::IsNullGuid(own.DiskId) && own.DiskId != source.DiskId)
        return own.DiskId;
    hw::Guid id;
    do id = NewRandomGuid();
    while (id == source.DiskId);
    return id;
}

int CheckGptLayout(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout) {
    LayoutPlan plan;
    if (int r = PlanGptLayout(source, target, sourceLayout, false, plan)) return r;
    return CheckLayout(plan);
}

int LayOutGptPartitions(clCloneDisk* source, clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout,
                        const hw::Guid& diskId, hw::DriveLayoutEx* written) {
    LayoutPlan plan;
    // Sizes are kept on a larger target (no whole-disk growth), and a planning error returns
    // before anything is written.
    if (int r = PlanGptLayout(source, target, sourceLayout, false, plan)) return r;
    return LayOutGptPartitions(target, sourceLayout, plan, diskId, written);
}

int LayOutGptPartitions(clCloneDisk* target, const hw::DriveLayoutEx& sourceLayout, const LayoutPlan& plan,
                        const hw::Guid& diskId, hw::DriveLayoutEx* written) {
    const uint32_t ts = target->QuerySectorSize();
    if (ts == 0) return kMsgWriteFailed;
    hw::DriveLayoutEx table;
    // The table is complete and checked before the first write, so a plan that does not match the
    // target leaves the disk as it was.
    if (!BuildGptTable(sourceLayout, plan, ts, target->QuerySectorCount(), diskId, &table)) return kMsgWriteFailed;
    std::vector<uint8_t> zero(ts);
    // No old boot sector stays inside a new partition.
    for (const hw::PartitionInfoEx& p : table.Partitions)
        if (!target->WriteDiskSectors(p.StartingOffset / ts, zero.data(), 1)) return kMsgWriteFailed;
    EnginePumpMessages();
    // The table goes last, so the system finds the first sectors already zeroed when the new
    // partitions appear. If this fails, those sectors stay zeroed and *written is not set.
    if (!target->SetDriveLayoutEx(table)) return kMsgWriteFailed;
    EnginePumpMessages();
    if (written) *written = table;
    return 0;
}

bool ClearGptLayout(clCloneDisk* target, const hw::DriveLayoutEx& table) {
    // The copy keeps the disk identifier, entry count and usable range; only the partitions go.
    hw::DriveLayoutEx empty = table;
    empty.Partitions.clear();
    return target->SetDriveLayoutEx(empty);
}

bool ClearGptTarget(clCloneDisk* target, uint32_t signature) {
    hw::DriveLayoutEx current;
    // A layout that cannot be read also counts as nothing to clear.
    if (!target->GetDriveLayoutEx(&current) || !IsGptLayout(current)) return true;
    hw::DriveLayoutEx mbr;
    mbr.PartitionStyle = hw::kPartitionStyleMbr;
    mbr.Signature = signature;
    // An MBR has four primary slots; all are marked for rewriting so that the empty ones are
    // written as well.
    mbr.Partitions.resize(4);
    for (hw::PartitionInfoEx& p : mbr.Partitions) p.RewritePartition = true;
    return target->SetDriveLayoutEx(mbr);
}
