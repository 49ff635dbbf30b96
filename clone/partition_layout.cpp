#include "clone/partition_layout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clone/engine_hooks.h"
#include "clone/fs_kind.h"
#include "kvexload_image.h"
#include "platform/base/bytes.h"

// InstallBootLoader copies kBootLoaderBytes from the image, so an image of any other size would be
// read past its end or cut short.
static_assert(sizeof(kKvexLoadImage) == kBootLoaderBytes, "the loader is 236 bytes");

namespace {

bool IsContainer(const DriveLayoutEntry& e) { return IsExtendedType(e.PartitionType); }

}  // namespace

const uint8_t* GetBootLoaderImage() { return kKvexLoadImage; }

// Adapts the four entries of one boot record in place. Container starts are in sectors of their
// own disk, while limit is a byte offset that no partition may pass. Returns false for a negative
// offset or length, or when a partition would start at or beyond limit; the entries may then be
// partly changed.
bool AdaptLayoutGroup(uint32_t sourceSectorSize, uint32_t targetSectorSize, uint64_t sourceContainerStart,
                      uint64_t targetContainerStart, uint64_t limit, DriveLayoutEntry* entries) {
    const uint64_t ss = sourceSectorSize, ts = targetSectorSize;
    // The table's own sector (the master or extended boot record) stays in front of every entry.
    uint64_t minimum = (targetContainerStart + 1) * ts;
    // The entries are placed in the order of their starts: a table may list them in any order
    // (an extended boot record may name the next one before its own partition).
    int order[4] = {0, 1, 2, 3};
    for (int i = 0; i < 4; ++i) {
        entries[i].RewritePartition = 1;
        entries[i].RecognizedPartition = 0;
        if (entries[i].PartitionLength != 0 && (entries[i].StartingOffset < 0 || entries[i].PartitionLength < 0))
            return false;
    }
    // Empty entries sort last, and equal starts keep their order in the table. The array itself is
    // not reordered, only the order in which its entries are placed.
    std::stable_sort(order, order + 4, [entries](int a, int b) {
        const bool emptyA = entries[a].PartitionLength == 0, emptyB = entries[b].PartitionLength == 0;
        if (emptyA != emptyB) return emptyB;
        return entries[a].StartingOffset < entries[b].StartingOffset;
    });
    for (int k = 0; k < 4; ++k) {
        DriveLayoutEntry& e = entries[order[k]];
        if (e.PartitionLength == 0) continue;
        uint64_t start = uint64_t(e.StartingOffset);
        // A partition 63 sectors behind its boot record keeps that distance in sectors, not in
        // bytes. From 512 to 4096-byte sectors with the container at 0, byte 32256 becomes 258048.
        // Other starts keep their byte position, rounded down to a target sector.
        if (start == (sourceContainerStart + 63) * ss) {
            start = (targetContainerStart + 63) * ts;
        } else {
            start = start / ts * ts;
        }
        // Rounding down, or an earlier partition that grew by rounding up, could make two
        // partitions overlap, so a start is pushed behind the end of the one before.
        if (start < minimum) start = minimum;
        if (start >= limit) return false;
        uint64_t length = RoundUp(uint64_t(e.PartitionLength), ts);
        // A partition that is too long is cut, not refused. PlanLayout finds such cuts through
        // KeepsSizes.
        if (length > limit - start) length = limit - start;
        e.StartingOffset = int64_t(start);
        e.PartitionLength = int64_t(length);
        minimum = start + length;
        // Within an extended boot record this entry is the link to the next one. It is stretched
        // to the end of the extended partition, and entries that sort after it are left as they
        // were. In the master boot record the container is 0, so the extended entry keeps its own
        // length.
        if (targetContainerStart != 0 && IsContainer(e)) {
            e.PartitionLength = int64_t(limit - start);
            break;
        }
    }
    return true;
}

bool AdaptLayout(clCloneDisk* source, clCloneDisk* target, DriveLayoutInfo* layout) {
    if (!layout) return false;
    return AdaptLayoutEntries(source->QuerySectorSize(), target->QuerySectorSize(), target->QuerySectorCount(),
                              layout->Entries, layout->PartitionCount);
}

// The counterpart of AdaptLayoutGroup for a table without boot records: one list of any length,
// placed in order of start between usableStart and usableEnd, both in bytes, the end exclusive.
// Empty entries are skipped and stay unchanged. A failure can leave some entries already moved.
bool AdaptFlatEntries(uint32_t ts, uint64_t usableStart, uint64_t usableEnd, std::vector<DriveLayoutEntry>& entries) {
    if (ts == 0) return false;
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].PartitionLength == 0) continue;
        if (entries[i].StartingOffset < 0 || entries[i].PartitionLength < 0 ||
            uint64_t(entries[i].PartitionLength) > ~0ull - ts)
            return false;
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&entries](size_t a, size_t b) { return entries[a].StartingOffset < entries[b].StartingOffset; });
    uint64_t minimum = usableStart;
    for (size_t k : order) {
        DriveLayoutEntry& e = entries[k];
        const uint64_t start = std::max(uint64_t(e.StartingOffset) / ts * ts, minimum);
        if (start >= usableEnd) return false;
        // RoundUp cannot overflow here, because the first loop refused lengths within one sector
        // of the 64-bit maximum. What passes usableEnd is cut.
        const uint64_t length = std::min(RoundUp(uint64_t(e.PartitionLength), ts), usableEnd - start);
        e.StartingOffset = int64_t(start);
        e.PartitionLength = int64_t(length);
        e.RewritePartition = 1;
        minimum = start + length;
    }
    return true;
}

// Each run of four entries is one boot record: the first run is the master, and each later one is
// the record named by the container entry last found. The entries are changed in place, and on
// failure the groups before the failing one stay adapted.
bool AdaptLayoutEntries(uint32_t ss, uint32_t ts, uint64_t targetSectors, DriveLayoutEntry* entries,
                        uint32_t count) {
    if (ss == 0 || ts == 0 || (count != 0 && !entries)) return false;
    uint64_t limit = targetSectors * ts;
    uint64_t sourceContainer = 0, targetContainer = 0;
    // A last group of fewer than four entries is adapted like the others.
    const uint32_t groups = (count + 3) / 4;
    for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t inGroup = std::min<uint32_t>(4, count - g * 4);
        DriveLayoutEntry group[4];
        // Slots that a short last group does not fill stay zero, which AdaptLayoutGroup treats as
        // empty entries.
        std::memset(group, 0, sizeof group);
        std::memcpy(group, &entries[g * 4], inGroup * sizeof(DriveLayoutEntry));
        int64_t before[4];
        // AdaptLayoutGroup overwrites the starts, but the next group needs the container's
        // position on the source as well as on the target.
        for (int i = 0; i < 4; ++i) before[i] = group[i].StartingOffset;
        if (!AdaptLayoutGroup(ss, ts, sourceContainer, targetContainer, limit, group)) return false;
        std::memcpy(&entries[g * 4], group, inGroup * sizeof(DriveLayoutEntry));
        for (int i = 0; i < 4; ++i) {
            if (group[i].PartitionLength == 0 || !IsContainer(group[i])) continue;
            sourceContainer = uint64_t(before[i]) / ss;
            targetContainer = uint64_t(group[i].StartingOffset) / ts;
            // Logical partitions must stay inside the extended partition, so from the second group
            // on its end replaces the end of the disk as the limit.
            if (g == 0) limit = uint64_t(group[i].StartingOffset) + uint64_t(group[i].PartitionLength);
            break;
        }
    }
    return true;
}


// ---------------------------------------------------------------------------------------------
// The layout plan

namespace {

uint64_t RoundDownTo(uint64_t value, uint64_t unit) { return value / unit * unit; }

// Volumes of these kinds may get a different size on the target. Partitions of other kinds are
// planned at their source length.
bool IsRebuiltKind(uint8_t kind) { return kind == fsFat12 || kind == fsFat16 || kind == fsFat32 || kind == fsNtfs; }

// Largest alignment a moved start keeps.
constexpr uint64_t kAlignBytes = 1ull << 20;

// A partition of the source in disk order; a logical one is placed with its boot record.
struct PlanItem {
    uint32_t Entry = 0;
    uint64_t Start = 0;    // source bytes: the partition, or its boot record for a logical one
    uint64_t Prefix = 0;   // logical: the boot record's distance to the partition
    uint64_t Bytes = 0;    // the partition's source length
    uint64_t Align = 0;    // a moved start keeps the source's alignment (at most 1 MiB)
    int LinkEntry = -1;    // logical: the entry that names its boot record (-1: the extended one)
    bool Logical = false;
    bool Container = false;  // an extended partition without logical partitions
    // Set when the kind is FAT or NTFS and a minimum size is known. Without it the planner does
    // not change the size beyond rounding.
    bool Rebuilt = false;
    bool Grows = false;             // its file system needs more than its source size on the target
    bool Kept = false;              // keeps its source size (or its minimum, when that is more)
    uint64_t Lower = 0, Upper = 0;  // planned size bounds (Rebuilt only)
};

struct PlanParts {
    std::vector<PlanItem> Items;
    int Extended = -1;  // the master boot record's extended entry
    // The larger of the two sector sizes. Sizes and starts in this unit are whole sectors on both
    // disks when one sector size divides the other.
    uint64_t Unit = 0;
};

// Finds the largest power-of-two fraction of 1 MiB that divides start, but returns at least unit.
// With a unit of 512, a start at 1 MiB gives 1 MiB, and one at 32256 (63 sectors) gives 512.
uint64_t AlignmentOf(uint64_t start, uint64_t unit) {
    uint64_t align = kAlignBytes;
    while (align > unit && start % align != 0) align /= 2;
    return align < unit ? unit : align;
}

// Walks the table in groups of four, remembering which extended entry of the previous group leads
// to the current one. Entries that are empty or have a negative start produce no item. The items
// come back sorted by source start, as PlaceItems needs them.
PlanParts CollectItems(const LayoutPlanRequest& r) {
    PlanParts parts;
    parts.Unit = std::max(r.SourceSectorBytes, r.TargetSectorBytes);
    const auto& e = r.Entries;
    const uint32_t count = uint32_t(e.size());
    int64_t container = -1;  // source start of the current boot record
    int containerEntry = -1;
    for (uint32_t g = 0; g * 4 < count; ++g) {
        int nextEntry = -1;
        for (uint32_t k = g * 4; k < std::min(count, g * 4 + 4); ++k) {
            if (e[k].PartitionLength <= 0 || e[k].StartingOffset < 0) continue;
            if (IsExtendedType(e[k].PartitionType)) {
                // Only the first extended entry of a group is followed to the next boot record.
                if (nextEntry < 0) nextEntry = int(k);
                continue;
            }
            PlanItem item;
            item.Entry = k;
            item.Bytes = uint64_t(e[k].PartitionLength);
            // An entry in a later group is logical only if it lies behind its boot record. The
            // pair then moves as one: with the record at 1 MiB and the partition 63 sectors of 512
            // bytes behind it, Start is 1 MiB and Prefix is 32256.
            if (g > 0 && container >= 0 && e[k].StartingOffset > container) {
                item.Logical = true;
                item.Start = uint64_t(container);
                item.Prefix = uint64_t(e[k].StartingOffset) - item.Start;
                item.LinkEntry = containerEntry;
            } else {
                item.Start = uint64_t(e[k].StartingOffset);
            }
            // Volumes may be shorter than Entries. A partition without a measurement is not
            // rebuilt and keeps its length.
            const VolumeUse* use = k < r.Volumes.size() ? &r.Volumes[k] : nullptr;
            if (use && IsRebuiltKind(use->Kind)) {
                const uint64_t minimum = GetMinimumVolumeBytes(*use, r.TargetSectorBytes);
                if (minimum != 0) {
                    item.Rebuilt = true;
                    // A full volume keeps at least its own size (its data fits there without the
                    // margin); a volume whose file system needs more on the target's sectors (FAT32
                    // clusters smaller than them) needs its minimum.
                    const uint64_t source = RoundUp(item.Bytes, parts.Unit);
                    item.Lower = RoundUp(minimum, parts.Unit);
                    // When the minimum exceeds the source size, VolumeHoldsIn decides. If the data
                    // still fits the present size, Lower drops to that size; otherwise the item is
                    // marked as growing and keeps the higher minimum.
                    item.Grows = item.Lower > source && !VolumeHoldsIn(*use, r.TargetSectorBytes, item.Bytes);
                    if (!item.Grows) item.Lower = std::min(item.Lower, source);
                    const uint64_t most = GetMaximumVolumeBytes(*use, r.TargetSectorBytes);
                    // Upper is never below the source size or Lower, even if the reported maximum
                    // is smaller. Capping that maximum at half the 64-bit range keeps it within
                    // the signed length of a layout entry.
                    item.Upper = std::max(std::max(source, item.Lower),
                                          RoundDownTo(std::min<uint64_t>(most, ~0ull / 2), parts.Unit));
                    if (k < r.KeepSize.size() && r.KeepSize[k]) {
                        item.Kept = true;
                        // Equal bounds pin the size, so ShareRoom gives this volume the same bytes
                        // whatever factor it tries.
                        item.Lower = item.Upper = std::max(item.Lower, source);
                    }
                }
            }
            item.Align = AlignmentOf(uint64_t(e[k].StartingOffset), parts.Unit);
            parts.Items.push_back(item);
        }
        if (nextEntry >= 0) {
            if (g == 0) parts.Extended = nextEntry;
            container = e[nextEntry].StartingOffset;
            // The first logical partition's boot record is named by the extended entry itself,
            // which PlaceItems moves separately; hence -1. Later boot records are named by a link
            // entry in the record before.
            containerEntry = g == 0 ? -1 : nextEntry;
        } else {
            container = -1;
        }
    }
    if (parts.Extended >= 0) {
        bool hasLogical = false;
        for (const PlanItem& item : parts.Items) hasLogical = hasLogical || item.Logical;
        // Without logical partitions nothing else would carry the extended entry along, so it
        // becomes an item of its own with a fixed size.
        if (!hasLogical) {
            PlanItem item;
            item.Entry = uint32_t(parts.Extended);
            item.Start = uint64_t(e[parts.Extended].StartingOffset);
            item.Bytes = uint64_t(e[parts.Extended].PartitionLength);
            item.Align = AlignmentOf(item.Start, parts.Unit);
            item.Container = true;
            parts.Items.push_back(item);
        }
    }
    std::stable_sort(parts.Items.begin(), parts.Items.end(),
                     [](const PlanItem& a, const PlanItem& b) { return a.Start < b.Start; });
    return parts;
}

// The source's entries with the items at the given sizes, placed in order: each keeps its gap to
// the one before and its start's alignment. Source coordinates, whole units.
std::vector<DriveLayoutEntry> PlaceItems(const LayoutPlanRequest& r, const PlanParts& parts,
                                         const std::vector<uint64_t>& sizes) {
    std::vector<DriveLayoutEntry> out = r.Entries;
    const uint64_t unit = parts.Unit;
    uint64_t sourceEnd = 0, targetEnd = 0;
    bool firstLogical = true;
    uint64_t lastLogicalEnd = 0;
    for (size_t i = 0; i < parts.Items.size(); ++i) {
        const PlanItem& item = parts.Items[i];
        // Source partitions that overlap or touch give a gap of 0. The largest end so far is used,
        // so a partition nested in an earlier one does not create a false gap.
        const uint64_t gap = item.Start > sourceEnd ? item.Start - sourceEnd : 0;
        uint64_t start = RoundUp(targetEnd + gap, unit);
        // A start that does not move keeps its place; a moved one keeps its alignment.
        if (start != item.Start) start = RoundUp(start, item.Align);
        const uint64_t prefix = RoundUp(item.Prefix, unit);
        // The result starts as a copy of the source's table, so the entry numbers stay the same
        // and entries without an item keep their values unless a logical partition updates them
        // below.
        DriveLayoutEntry& entry = out[item.Entry];
        entry.StartingOffset = int64_t(start + prefix);
        entry.PartitionLength = int64_t(sizes[i]);
        if (item.Logical) {
            if (item.LinkEntry >= 0) {
                // The link has to follow the boot record it names. Its length is left alone here,
                // because AdaptLayoutGroup sets it when the entries are converted.
                out[size_t(item.LinkEntry)].StartingOffset = int64_t(start);
            } else if (parts.Extended >= 0 && firstLogical) {
                out[size_t(parts.Extended)].StartingOffset = int64_t(start);
            }
            firstLogical = false;
            lastLogicalEnd = start + prefix + sizes[i];
        }
        sourceEnd = std::max(sourceEnd, item.Start + item.Prefix + item.Bytes);
        targetEnd = start + prefix + sizes[i];
    }
    // The extended partition is stretched or shrunk to run from its first boot record to the end
    // of the last logical partition placed.
    if (parts.Extended >= 0 && !firstLogical) {
        DriveLayoutEntry& ext = out[size_t(parts.Extended)];
        ext.PartitionLength = int64_t(lastLogicalEnd - uint64_t(ext.StartingOffset));
    }
    return out;
}

// Adapts placed entries to the target; the end of the last partition on the target, or all ones
// when the entries do not fit at all.
uint64_t AdaptPlaced(const LayoutPlanRequest& r, std::vector<DriveLayoutEntry>& entries) {
    const bool adapted = r.Gpt ? AdaptFlatEntries(r.TargetSectorBytes, r.UsableStart, r.UsableEnd, entries)
                               : AdaptLayoutEntries(r.SourceSectorBytes, r.TargetSectorBytes, r.TargetSectors,
                                                    entries.data(), uint32_t(entries.size()));
    if (!adapted) return ~0ull;
    uint64_t end = 0;
    // Extended entries do not count towards the end, since they only enclose other partitions.
    for (const DriveLayoutEntry& e : entries)
        if (e.PartitionLength > 0 && !IsExtendedType(e.PartitionType))
            end = std::max(end, uint64_t(e.StartingOffset) + uint64_t(e.PartitionLength));
    return end;
}

// Whether every adapted partition got at least its planned size (nothing was cut at the end).
bool KeepsSizes(const LayoutPlanRequest& r, const PlanParts& parts, const std::vector<uint64_t>& sizes,
                const std::vector<DriveLayoutEntry>& adapted) {
    for (size_t i = 0; i < parts.Items.size(); ++i) {
        const PlanItem& item = parts.Items[i];
        if (item.Container) continue;
        if (uint64_t(adapted[item.Entry].PartitionLength) < RoundUp(sizes[i], r.TargetSectorBytes)) return false;
        // A growing volume must get its Lower even when the sizes tested are the source's. This
        // makes PlanLayout reject the unchanged layout when the file system would not fit the
        // target's sectors.
        if (item.Grows && uint64_t(adapted[item.Entry].PartitionLength) < item.Lower) return false;
    }
    return true;
}

// Sizes of the rebuilt items that sum to `room`: each in proportion to its source size, within
// its bounds, in whole units.
void ShareRoom(const PlanParts& parts, uint64_t room, std::vector<uint64_t>& sizes) {
    double lo = 0, hi = 1;
    auto total = [&](double f) {
        uint64_t sum = 0;
        for (const PlanItem& item : parts.Items) {
            if (!item.Rebuilt) continue;
            const uint64_t want = uint64_t(double(item.Bytes) * f);
            sum += std::min(std::max(RoundDownTo(want, parts.Unit), item.Lower),
                            std::max(RoundUp(item.Bytes, parts.Unit), item.Lower));
        }
        return sum;
    };
    // The total never falls as the factor rises, so halving works. If even the lower bounds exceed
    // room, lo stays at 0 and each rebuilt item gets its lower bound.
    for (int i = 0; i < 64; ++i) {
        const double mid = (lo + hi) / 2;
        if (total(mid) <= room) lo = mid;
        else hi = mid;
    }
    for (size_t i = 0; i < parts.Items.size(); ++i) {
        const PlanItem& item = parts.Items[i];
        if (!item.Rebuilt) continue;
        const uint64_t want = uint64_t(double(item.Bytes) * lo);
        sizes[i] = std::min(std::max(RoundDownTo(want, parts.Unit), item.Lower),
                            std::max(RoundUp(item.Bytes, parts.Unit), item.Lower));
    }
}

void FillPlan(const LayoutPlanRequest& r, const PlanParts& parts, const std::vector<DriveLayoutEntry>& adapted,
              LayoutPlan& plan) {
    plan.Entries = adapted;
    plan.Partitions.clear();
    plan.Changed = false;
    for (const PlanItem& item : parts.Items) {
        if (item.Container) continue;
        PlannedPartition p;
        p.Entry = item.Entry;
        p.SourceStart = uint64_t(r.Entries[item.Entry].StartingOffset);
        p.SourceBytes = item.Bytes;
        p.TargetStart = uint64_t(adapted[item.Entry].StartingOffset);
        p.TargetBytes = uint64_t(adapted[item.Entry].PartitionLength);
        p.Kind = item.Entry < r.Volumes.size() ? r.Volumes[item.Entry].Kind : 0;
        p.Rebuilt = item.Rebuilt;
        p.Damaged = item.Entry < r.Volumes.size() && r.Volumes[item.Entry].Damaged;
        p.MinimumBytes = item.Rebuilt ? item.Lower : RoundUp(item.Bytes, r.TargetSectorBytes);
        if (p.TargetBytes != RoundUp(p.SourceBytes, r.TargetSectorBytes) ||
            p.TargetStart != p.SourceStart / r.TargetSectorBytes * r.TargetSectorBytes)
            plan.Changed = true;
        plan.Partitions.push_back(p);
    }
}

// The source's sizes with the last FAT or NTFS volume cut by the fewest bytes that let every
// partition end within the target: the last partition gives up whole target sectors; a volume
// with sector copies behind it gives up what moves them forward at their alignment. False when the
// placed partitions overrun the target by an alignment step or more, or no volume can give up the
// bytes (sector copies and kept sizes only, or a volume whose data would not fit).
bool TrimAtTheEnd(const LayoutPlanRequest& r, const PlanParts& parts, uint64_t cap, std::vector<uint64_t> sizes,
                  std::vector<DriveLayoutEntry>& out) {
    const uint64_t ts = r.TargetSectorBytes;
    // How far the partitions reach past the target (the adaptation would cut them at its end).
    uint64_t end = 0;
    for (const DriveLayoutEntry& e : PlaceItems(r, parts, sizes))
        if (e.PartitionLength > 0 && !IsExtendedType(e.PartitionType))
            end = std::max(end, uint64_t(e.StartingOffset) / ts * ts + RoundUp(uint64_t(e.PartitionLength), ts));
    if (end <= cap || end - cap >= kAlignBytes) return false;
    size_t k = parts.Items.size();
    for (size_t i = 0; i < parts.Items.size(); ++i) {
        if (parts.Items[i].Grows) return false;
        if (parts.Items[i].Rebuilt && !parts.Items[i].Kept) k = i;
    }
    if (k == parts.Items.size() || parts.Items[k].Entry >= r.Volumes.size()) return false;
    const bool last = k + 1 == parts.Items.size();
    const uint64_t step = last ? ts : parts.Unit;
    const uint64_t full = last ? RoundUp(parts.Items[k].Bytes, ts) : sizes[k];
    for (uint64_t given = step; given < full && given <= 2 * kAlignBytes; given += step) {
        sizes[k] = full - given;
        if (!VolumeHoldsIn(r.Volumes[parts.Items[k].Entry], uint32_t(ts), sizes[k])) continue;
        out = PlaceItems(r, parts, sizes);
        const uint64_t got = AdaptPlaced(r, out);
        if (got != ~0ull && got <= cap && KeepsSizes(r, parts, sizes, out)) return true;
    }
    return false;
}

}  // namespace

bool PlanLayout(const LayoutPlanRequest& r, LayoutPlan& plan) {
    plan = LayoutPlan();
    const uint32_t ts = r.TargetSectorBytes;
    if (r.SourceSectorBytes == 0 || ts == 0) return false;
    plan.CapacityBytes = r.Gpt ? r.UsableEnd : r.TargetSectors > 0 ? (r.TargetSectors - 1) * ts : 0;
    plan.TargetSectorBytes = ts;
    plan.Gpt = r.Gpt;
    const uint64_t cap = plan.CapacityBytes;
    const PlanParts parts = CollectItems(r);

    // Every partition at its own place and size, as the source has it.
    std::vector<uint64_t> sizes;
    for (const PlanItem& item : parts.Items) sizes.push_back(item.Bytes);
    std::vector<DriveLayoutEntry> kept = r.Entries;
    uint64_t end = AdaptPlaced(r, kept);
    const bool keeps = end <= cap && KeepsSizes(r, parts, sizes, kept);
    bool anyRebuilt = false;
    size_t largest = parts.Items.size();
    for (size_t i = 0; i < parts.Items.size(); ++i) {
        if (!parts.Items[i].Rebuilt || parts.Items[i].Kept) continue;
        anyRebuilt = true;
        if (largest == parts.Items.size() || parts.Items[i].Bytes > parts.Items[largest].Bytes) largest = i;
    }
    if (keeps && (!r.UseWholeDisk || !anyRebuilt)) {
        FillPlan(r, parts, kept, plan);
        plan.Fits = true;
        return true;
    }

    // Placed sizes in whole units; the rebuilt items get what is left of the target.
    for (size_t i = 0; i < parts.Items.size(); ++i) sizes[i] = RoundUp(parts.Items[i].Bytes, parts.Unit);
    std::vector<DriveLayoutEntry> placed;
    if (keeps) {
        // A larger target: the free space goes to the largest FAT or NTFS volume.
        const PlanItem& big = parts.Items[largest];
        std::vector<DriveLayoutEntry> trial = PlaceItems(r, parts, sizes);
        uint64_t grown = AdaptPlaced(r, trial);
        uint64_t extra = grown < cap ? RoundDownTo(cap - grown, parts.Unit) : 0;
        for (int round = 0; round < 8; ++round) {
            sizes[largest] = std::min(RoundUp(big.Bytes, parts.Unit) + extra, big.Upper);
            trial = PlaceItems(r, parts, sizes);
            grown = AdaptPlaced(r, trial);
            if (grown <= cap && KeepsSizes(r, parts, sizes, trial)) break;
            // Moved starts keep their alignment: step back further each round.
            const uint64_t over = (grown == ~0ull || grown <= cap ? parts.Unit : grown - cap) + (round ? kAlignBytes : 0);
            extra = extra > over ? RoundDownTo(extra - over, parts.Unit) : 0;
        }
        if (grown > cap || !KeepsSizes(r, parts, sizes, trial)) {
            FillPlan(r, parts, kept, plan);  // the free space cannot be given: sizes as they are
        } else {
            FillPlan(r, parts, trial, plan);
        }
        plan.Fits = true;
        return true;
    }

    // A target that lacks less than one alignment step (one of the source's size: its last sector
    // stays out): only the last volume gives up what the target cannot hold.
    std::vector<DriveLayoutEntry> trimmed;
    if (TrimAtTheEnd(r, parts, cap, sizes, trimmed)) {
        FillPlan(r, parts, trimmed, plan);
        for (PlannedPartition& p : plan.Partitions) p.MinimumBytes = std::min(p.MinimumBytes, p.TargetBytes);
        plan.Fits = true;
        return true;
    }

    // A smaller target: the rebuilt volumes share the room the other partitions leave.
    std::vector<uint64_t> lowest = sizes;
    uint64_t rebuiltSource = 0;
    for (size_t i = 0; i < parts.Items.size(); ++i) {
        if (!parts.Items[i].Rebuilt) continue;
        lowest[i] = parts.Items[i].Lower;
        rebuiltSource += std::max(sizes[i], parts.Items[i].Lower);
    }
    std::vector<DriveLayoutEntry> least = PlaceItems(r, parts, lowest);
    const uint64_t leastEnd = AdaptPlaced(r, least);
    if (leastEnd == ~0ull || leastEnd > cap || !KeepsSizes(r, parts, lowest, least)) {
        // What the smallest layout needs beyond the target.
        uint64_t need = 0, sourceEnd = 0;
        std::vector<DriveLayoutEntry> placedLeast = PlaceItems(r, parts, lowest);
        for (const DriveLayoutEntry& e : placedLeast)
            if (e.PartitionLength > 0 && !IsExtendedType(e.PartitionType))
                sourceEnd = std::max(sourceEnd, uint64_t(e.StartingOffset) + uint64_t(e.PartitionLength));
        need = leastEnd != ~0ull && leastEnd > sourceEnd ? leastEnd : sourceEnd;
        plan.MissingBytes = need > cap ? need - cap : parts.Unit;
        FillPlan(r, parts, kept, plan);
        plan.Fits = false;
        return true;
    }
    // The room of the rebuilt volumes: the target less what the others and the gaps take.
    const uint64_t others = leastEnd;
    uint64_t lowerSum = 0;
    for (size_t i = 0; i < parts.Items.size(); ++i)
        if (parts.Items[i].Rebuilt) lowerSum += lowest[i];
    uint64_t room = std::min(rebuiltSource, lowerSum + (cap - others));
    std::vector<DriveLayoutEntry> trial;
    for (int round = 0; round < 16; ++round) {
        ShareRoom(parts, room, sizes);
        trial = PlaceItems(r, parts, sizes);
        const uint64_t got = AdaptPlaced(r, trial);
        if (got != ~0ull && got <= cap && KeepsSizes(r, parts, sizes, trial)) break;
        const uint64_t over = (got == ~0ull || got <= cap ? parts.Unit : got - cap) + (round ? kAlignBytes : 0);
        room = room > lowerSum + over ? room - over : lowerSum;
        if (round == 15) {
            sizes = lowest;
            trial = least;
        }
    }
    FillPlan(r, parts, trial, plan);
    plan.Fits = true;
    return true;
}

// Reads sector sizes and entries from the disks and plans them. Returns a message code only when
// the disks cannot be read this way. A plan that does not fit also returns 0, so the caller has to
// look at Fits or call CheckLayout.
int PlanPartitionLayout(clCloneDisk* source, clCloneDisk* target, bool useWholeDisk, LayoutPlan& plan) {
    plan = LayoutPlan();
    LayoutPlanRequest r;
    r.SourceSectorBytes = source->QuerySectorSize();
    r.TargetSectorBytes = target->QuerySectorSize();
    r.TargetSectors = target->QuerySectorCount();
    r.UseWholeDisk = useWholeDisk;
    if (r.SourceSectorBytes == 0) return kMsgReadFailed;
    if (r.TargetSectorBytes == 0) return kMsgWriteFailed;
    DriveLayoutInfo* layout = source->GetDriveLayout();
    if (!layout) return kMsgReadFailed;
    // The layout block belongs to the caller and is released with free, so its entries are copied
    // first.
    r.Entries.assign(layout->Entries, layout->Entries + layout->PartitionCount);
    std::free(layout);
    PlanMeasuredLayout(source, r, plan);
    return 0;
}

// Needs a non-zero source sector size, since it divides by it. Volumes is replaced with one slot
// per entry, in the same order, because CollectItems looks volumes up by entry number.
void PlanMeasuredLayout(clCloneDisk* source, LayoutPlanRequest& r, LayoutPlan& plan) {
    r.Volumes.assign(r.Entries.size(), VolumeUse());
    // A target that holds every partition at its place needs no measuring (reading the allocation
    // maps of large volumes takes a while).
    // Other sector sizes may change what a FAT volume needs: those are always measured.
    if (!r.UseWholeDisk && r.SourceSectorBytes == r.TargetSectorBytes && PlanLayout(r, plan) && plan.Fits &&
        !plan.Changed)
        return;
    for (size_t i = 0; i < r.Entries.size(); ++i) {
        const DriveLayoutEntry& e = r.Entries[i];
        if (e.PartitionLength <= 0 || e.StartingOffset < 0 || IsExtendedType(e.PartitionType)) continue;
        MeasureVolume(source->GetStorage(), uint64_t(e.StartingOffset) / r.SourceSectorBytes,
                      uint64_t(e.PartitionLength) / r.SourceSectorBytes, r.Volumes[i]);
    }
    PlanLayout(r, plan);
}

namespace {

// kMsgBeyondPartitionTable when a planned partition starts or ends past the MBR's reach.
int CheckPlanReach(const LayoutPlan& plan, uint32_t ts) {
    for (const DriveLayoutEntry& e : plan.Entries) {
        if (e.PartitionLength == 0) continue;
        const uint64_t start = uint64_t(e.StartingOffset) / ts;
        const uint64_t count = (uint64_t(e.PartitionLength) + ts - 1) / ts;
        // Testing start first keeps the subtraction from wrapping. Comparing count with what
        // remains also avoids a sum that could overflow.
        if (start >= kMbrSectorLimit || count > kMbrSectorLimit - start) return kMsgBeyondPartitionTable;
    }
    return 0;
}

}  // namespace

// Checks the source's table and then the planned one. The result is 0 when both can be expressed,
// and also when the source's sector size is 0 or the plan is empty.
int CheckPartitionTableReach(clCloneDisk* source, const LayoutPlan& plan) {
    const uint32_t ss = source->QuerySectorSize();
    if (ss == 0) return 0;  // the layout reports these disks itself
    DriveLayoutInfo* layout = source->GetDriveLayout();
    if (!layout) return kMsgReadFailed;
    int result = 0;
    const bool sourcePastLimit = source->QuerySectorCount() > kMbrSectorLimit;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const DriveLayoutEntry& e = layout->Entries[i];
        // Type 0xEE marks a GPT disk's protective entry. On a source with more sectors than an MBR
        // can address, such a disk is reported.
        if (e.PartitionLength != 0 && e.PartitionType == 0xEE && sourcePastLimit) result = kMsgBeyondPartitionTable;
    }
    std::free(layout);
    // The planned layout; a layout that does not fit at all is refused by CheckLayout.
    return result != 0 || plan.TargetSectorBytes == 0 ? result : CheckPlanReach(plan, plan.TargetSectorBytes);
}

int CheckPartitionTableReach(clCloneDisk* source, clCloneDisk* target) {
    if (source->QuerySectorSize() == 0 || target->QuerySectorSize() == 0) return 0;
    LayoutPlan plan;
    if (int r = PlanPartitionLayout(source, target, false, plan)) return r;
    return CheckPartitionTableReach(source, plan);
}

int CheckLayout(const LayoutPlan& plan) { return plan.Fits ? 0 : kMsgWriteFailed; }

int CheckLayout(clCloneDisk* source, clCloneDisk* target) {
    LayoutPlan plan;
    if (int r = PlanPartitionLayout(source, target, false, plan)) return r;
    return CheckLayout(plan);
}

int LayOutPartitions(clCloneDisk* source, clCloneDisk* target, uint32_t signature) {
    LayoutPlan plan;
    int r = PlanPartitionLayout(source, target, false, plan);
    if (r != 0) return r;
    return LayOutPartitions(target, plan, signature);
}

// Clears the first sector of each new partition and writes the table last, so a failed write
// leaves the table unset. Start and length are converted to target sectors, and the plan must have
// been made for this target's sector size.
int LayOutPartitions(clCloneDisk* target, const LayoutPlan& plan, uint32_t signature) {
    const uint32_t ts = target->QuerySectorSize();
    if (ts == 0 || !plan.Fits) return kMsgWriteFailed;
    uint8_t* zero = static_cast<uint8_t*>(std::calloc(1, ts));
    if (!zero) return kMsgNoMemory;
    int result = 0;
    std::vector<PartitionTableEntry> entries(plan.Entries.size());
    for (size_t i = 0; i < plan.Entries.size() && result == 0; ++i) {
        const DriveLayoutEntry& e = plan.Entries[i];
        PartitionTableEntry& out = entries[i];
        std::memset(&out, 0, sizeof out);
        // Empty entries stay zeroed in their slot, because the position in the array tells which
        // boot record an entry belongs to.
        if (e.PartitionLength == 0) continue;
        uint64_t start = uint64_t(e.StartingOffset) / ts;
        uint64_t count = uint64_t(e.PartitionLength) / ts;
        if (start > 0xFFFFFFFFull || count > 0xFFFFFFFFull) {
            result = kMsgWriteFailed;  // beyond what a partition table can describe
            break;
        }
        out.StartSector = uint32_t(start);
        out.SectorCount = uint32_t(count);
        out.Type = e.PartitionType;
        out.BootIndicator = e.BootIndicator ? 0x80 : 0;
        // No old boot sector stays inside a new partition.
        if (!IsContainer(e) && !target->WriteDiskSectors(start, zero, 1)) result = kMsgWriteFailed;
    }
    EnginePumpMessages();
    if (result == 0 && !target->SetDriveLayout(signature, entries.data(), uint32_t(entries.size()), ts))
        result = kMsgWriteFailed;
    std::free(zero);
    EnginePumpMessages();
    return result;
}

// Counts the target sectors in front of the first partition, going by the source's table and, when
// given, the target's entries. A source start at sector 63 gives 63 with 512-byte sectors on both
// disks, but 7 on a 4096-byte target. Returns 0 when the source's table has no used entry or
// cannot be read.
uint32_t GetBootTrackLength(clCloneDisk* source, clCloneDisk* target, const PartitionTableEntry* targetEntries,
                            uint32_t targetCount) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ss == 0 || ts == 0) return 0;
    std::vector<uint8_t> sector(ss);
    if (!source->ReadDiskSectors(0, sector.data(), 1)) return 0;
    uint64_t lowest = ~0ull;
    for (int i = 0; i < 4; ++i) {
        // The four table entries of 16 bytes begin at offset 446 of the master boot record; the
        // start sector is at byte 8 of each and the sector count at byte 12.
        const uint8_t* e = sector.data() + 446 + 16 * i;
        uint32_t start = LoadLe32(e + 8), count = LoadLe32(e + 12);
        if (count != 0 && start != 0) lowest = std::min<uint64_t>(lowest, start);
    }
    if (lowest == ~0ull) return 0;
    uint64_t n = lowest * ss / ts;  // in target sectors
    n = std::min<uint64_t>(n, kMaxBootTrack);
    for (uint32_t i = 0; targetEntries && i < targetCount; ++i) {
        if (targetEntries[i].SectorCount != 0 && targetEntries[i].StartSector != 0)
            n = std::min<uint64_t>(n, targetEntries[i].StartSector);
    }
    return uint32_t(n);
}

// Copies the given number of target sectors from the start of the source, except the end of sector
// 0. The target's sector 0 is read before anything is written, since its signature and table have
// to survive the copy.
int CopyBootTrackSectors(clCloneDisk* source, clCloneDisk* target, uint32_t sectors) {
    const uint32_t ss = source->QuerySectorSize();
    const uint32_t ts = target->QuerySectorSize();
    if (ss == 0) return kMsgReadFailed;
    if (ts == 0) return kMsgWriteFailed;
    const uint64_t bytes = uint64_t(sectors) * ts;  // the boot track, in target sectors
    const uint32_t larger = std::max(ss, ts);
    // Rounding up to whole source sectors can read almost one sector more than is written; the
    // extra sector of the larger size leaves room for that.
    uint8_t* buffer = static_cast<uint8_t*>(std::calloc(1, size_t(sectors) * larger + larger));
    uint8_t* targetZero = static_cast<uint8_t*>(std::calloc(1, ts));
    int result = 0;
    if (!buffer || !targetZero) {
        result = kMsgNoMemory;
    } else if (!target->ReadDiskSectors(0, targetZero, 1)) {
        result = kMsgWriteFailed;
    } else {
        // The same bytes counted in source sectors: 7 target sectors of 4096 bytes are 28672
        // bytes, or 56 source sectors of 512.
        const uint32_t sourceSectors = uint32_t(DivCeil(bytes, ss));
        if (!source->ReadDiskSectors(0, buffer, sourceSectors)) {
            result = kMsgReadFailed;
        } else {
            // Sector 0 keeps the target's own signature and partition table: the source's table
            // never reaches the target.
            std::memcpy(buffer + 440, targetZero + 440, 512 - 440);
            if (!target->WriteDiskSectors(0, buffer, sectors)) result = kMsgWriteFailed;
        }
    }
    std::free(targetZero);
    std::free(buffer);
    return result;
}

// Returns sector 0 as it was before the loader was installed. The caller releases the buffer with
// free; null means a sector below 512 bytes, no memory or a failed read. The buffer is two sectors
// long, the second half being scratch space for the saved sector.
uint8_t* GetPlainMbr(clCloneDisk* disk) {
    const uint32_t size = disk->QuerySectorSize();
    if (size < 512) return nullptr;
    uint8_t* mbr = static_cast<uint8_t*>(std::calloc(2, size));
    if (!mbr) return nullptr;
    if (!disk->ReadDiskSectors(0, mbr, 1)) {
        std::free(mbr);
        return nullptr;
    }
    // The loader is recognised by this name at offset 3. Without it sector 0 already holds the
    // ordinary boot code and is returned unchanged.
    if (std::memcmp(mbr + 3, "KVEXLOAD", 8) != 0) return mbr;
    uint8_t* saved = mbr + size;
    if (!disk->ReadDiskSectors(mbr[kBootLoaderSavedSectorOffset], saved, 1)) {
        std::free(mbr);
        return nullptr;
    }
    // Only the boot code and the end marker come from the saved sector. The partition table stays
    // the one in sector 0, which is the table in force.
    std::memcpy(mbr, saved, 446);
    mbr[510] = saved[510];
    mbr[511] = saved[511];
    return mbr;
}

// Writes the source's plain boot code to savedSector and the loader to sector 0, with the target's
// partition table in both. savedSector has to fit in the single byte the loader keeps for it.
int InstallBootLoader(clCloneDisk* source, clCloneDisk* target, uint32_t savedSector) {
    const uint32_t s = target->QuerySectorSize();
    if (s < 512 || savedSector > 255) return kMsgWriteFailed;
    uint8_t* mbr = GetPlainMbr(source);
    if (!mbr) return kMsgReadFailed;
    uint8_t* work = static_cast<uint8_t*>(std::calloc(2, s));
    if (!work) {
        std::free(mbr);
        return kMsgNoMemory;
    }
    int result = 0;
    uint8_t* first = work;
    uint8_t* second = work + s;
    std::memcpy(first, mbr, 512);
    if (!target->ReadDiskSectors(0, second, 1)) {
        result = kMsgWriteFailed;
    } else {
        std::memcpy(first + 446, second + 446, 64);
        // On sectors of another size the loader is not installed: sector 0 gets the source's own
        // boot code with the target's table, and savedSector is not used.
        if (s != 512) {
            if (!target->WriteDiskSectors(0, first, 1)) result = kMsgWriteFailed;
        } else {
            // The saved copy is written before sector 0 is replaced. If this write fails, the
            // loader is not written, so it never points to a sector that was not saved.
            if (!target->WriteDiskSectors(savedSector, first, 1)) {
                result = kMsgWriteFailed;
            } else {
                std::memcpy(first, GetBootLoaderImage(), kBootLoaderBytes);
                // GetPlainMbr reads this byte to find the saved sector again.
                first[kBootLoaderSavedSectorOffset] = uint8_t(savedSector);
                // The disk signature at offset 440 is taken from the target's sector 0, so
                // installing the loader does not change it.
                std::memcpy(first + 440, second + 440, 4);
                if (!target->WriteDiskSectors(0, first, 1)) result = kMsgWriteFailed;
            }
        }
    }
    std::free(work);
    std::free(mbr);
    return result;
}

// Copies the boot track and then installs the loader; the other order would overwrite both the
// loader and the saved sector. The last sector of the track, n - 1, becomes the saved sector: 62
// for a track of 63.
int CopyBootTrack(clCloneDisk* source, clCloneDisk* target, const PartitionTableEntry* targetEntries,
                  uint32_t targetCount) {
    const uint32_t n = GetBootTrackLength(source, target, targetEntries, targetCount);
    // The track must hold at least one sector besides sector 0 and the one that takes the saved
    // boot code.
    if (n <= 2) return kMsgReadFailed;
    int result = CopyBootTrackSectors(source, target, n);
    if (result != 0) return result;
    return InstallBootLoader(source, target, n - 1);
}
