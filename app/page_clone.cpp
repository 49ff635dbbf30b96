/*
 * Presents two on-screen disk rows to the clone as numbered source and target blocks, and works
 * out the layout a clone would give the target disk. Bind wraps the rows' disks and builds both
 * block lists; the clone fetches blocks by index, and the progress events lead back to the page.
 * RebuildTargetBlocks rereads the target's partitions and replaces only the target list.
 * Separately, PlanRowClone computes a layout without writing, clClonePlanCache keeps the latest
 * result, and the text, fit and preview functions read that plan.
 */
#include "app/page_clone.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clone/gpt_layout.h"
#include "devices/disk.h"
#include "devices/dock.h"
#include "devices/drive.h"
#include "platform/base/bytes.h"
#include "winsupport/text.h"

// ---------------------------------------------------------------------------------------------
// Blocks

uint8_t clRowSourceBlock::GetFsKind() {
    // A dynamic partition is never cloned as data (Start stays disabled for it anyway).
    if (Block->FsKind == kFsDynamic) return fsNotFormatted;
    return uint8_t(Block->FsKind);
}

// The flag changes before the colours are recomputed and the view is told, so both work from the
// new state. MarkBadSectors keeps the same order.
void clRowSourceBlock::ClearBadSectors() {
    Block->BadSectors = false;
    Block->UpdateColors();
    View->BlockChanged(Block);
}

void clRowSourceBlock::MarkBadSectors() {
    Block->BadSectors = true;
    Block->UpdateColors();
    View->BlockChanged(Block);
}

// Fills the volume only for a block whose drive is present and belongs to a disk. The fields are
// written before the last test, so a caller may use them only after true.
bool clRowSourceBlock::GetVolume(clCloneVolume& volume) {
    clDrive* drive = Block->Volume;
    if (!drive || drive->Removed) return false;
    clDisk* disk = drive->GetDisk();
    if (!disk) return false;
    volume.Disk = disk;
    volume.StartSector = drive->GetStartSector();
    volume.PartitionSectors = drive->GetPartitionSectors();
    volume.Letter = uint8_t(drive->Letter);
    // An all-ones start sector means that no start is known; such a volume, like one of zero
    // length, is refused.
    return volume.StartSector != ~uint64_t(0) && volume.PartitionSectors != 0;
}

void clRowTargetBlock::ShowBar(bool visible) {
    BarVisible = visible;
    View->ShowBlockBar(Block, visible);
}

void clRowTargetBlock::SetBar(int percent) {
    BarPercent = percent;
    View->SetBlockBar(Block, percent);
}

// ---------------------------------------------------------------------------------------------
// Dock

namespace {

// Null goes in and comes out as null, and a storage that is not a clDisk gives null too, so the
// callers need one test for both cases.
clDisk* AsDisk(clStorage* storage) { return dynamic_cast<clDisk*>(storage); }

}  // namespace

bool clDockCloneHost::CanCopyInDock(clStorage* source, clStorage* target) {
    clDisk* s = AsDisk(source);
    clDisk* t = AsDisk(target);
    return Dock && s && t && Dock->CanCopyInDock(s, t);
}

// False without a dock or when either storage is not a disk; otherwise the dock's own answer is
// passed on.
bool clDockCloneHost::CopyInDock(clStorage* source, clStorage* target, uint64_t sourceSector, uint64_t targetSector,
                                 uint64_t count, clStep* step) {
    clDisk* s = AsDisk(source);
    clDisk* t = AsDisk(target);
    if (!Dock || !s || !t) return false;
    return Dock->CopyInDock(s, t, sourceSector, targetSector, count, step);
}

// RunIconShows counts requests to show, including repeated ones while the icon is already visible;
// hiding does not lower it.
void clDockCloneHost::ShowRunIcon(bool visible) {
    if (visible) ++RunIconShows;
    RunIconShown = visible;
    SetRunIconVisible(visible);
}

// ---------------------------------------------------------------------------------------------
// View

clRowCloneView::clRowCloneView(clDiskRow* source, clDiskRow* target, clCustomProgressPage* page)
    : SourceRow(source), TargetRow(target), Page(page) {}

// The clone objects are released first, while the blocks and disk wrappers they were made for
// still exist. Of the partition blocks only the undrawn ones, which CloneBlocks allocated, are
// deleted here.
clRowCloneView::~clRowCloneView() {
    ReleaseAllPartitions(*this);
    for (clRowSourceBlock* b : sources_) delete b;
    for (clPartitionBlock* b : undrawnSources_) delete b;
    FreeTargetBlocks();
    delete sourceDisk_;
    delete targetDisk_;
}

// Works once per view: a second call fails because sourceDisk_ is already set. Both rows must hold
// different clNtDisk objects, and every check comes before the first allocation, so a refused call
// leaves the view unchanged.
bool clRowCloneView::Bind() {
    if (!SourceRow || !TargetRow || sourceDisk_) return false;
    auto* source = dynamic_cast<clNtDisk*>(SourceRow->GetDisk());
    auto* target = dynamic_cast<clNtDisk*>(TargetRow->GetDisk());
    if (!source || !target || source == target) return false;
    sourceDisk_ = new clNtCloneDisk(source);
    targetDisk_ = new clNtCloneDisk(target);
    for (clPartitionBlock* b : CloneBlocks(SourceRow, undrawnSources_))
        sources_.push_back(new clRowSourceBlock(this, b));
    BindTargetBlocks();
    return true;
}

// Frees the previous list first, so it serves both the first binding and each rebuild.
void clRowCloneView::BindTargetBlocks() {
    FreeTargetBlocks();
    for (clPartitionBlock* b : CloneBlocks(TargetRow, undrawnTargets_))
        targets_.push_back(new clRowTargetBlock(this, b));
}

// Lists a row's blocks in the order of its region map, which gives the indexes their meaning. Each
// region is paired with the drawn block of the same start and kind. For example, a drawn
// partition, slack, a partition without a drawn block and drawn free space give three entries: the
// drawn block, a new block and the drawn free space.
std::vector<clPartitionBlock*> clRowCloneView::CloneBlocks(clDiskRow* row, std::vector<clPartitionBlock*>& undrawn) {
    std::vector<clPartitionBlock*> out;
    std::vector<bool> taken(row->Blocks.size(), false);
    const RegionMap* map = row->Regions;
    for (uint32_t i = 0; map && i < map->Header.RegionCount; ++i) {
        const Region& r = map->Regions[i];
        if (r.RegionKind == kRegionSlack) continue;
        clPartitionBlock* drawn = nullptr;
        for (size_t k = 0; k < row->Blocks.size() && !drawn; ++k) {
            clPartitionBlock* b = row->Blocks[k];
            // A block already taken is passed over, so two regions with the same start and kind
            // cannot both claim it.
            if (taken[k] || b->FirstSector() != r.RegionStart || b->Region.RegionKind != r.RegionKind) continue;
            taken[k] = true;
            drawn = b;
        }
        if (drawn) {
            out.push_back(drawn);
        } else if (r.RegionKind == kRegionPartition && r.RegionLength != 0) {
            // A partition the row does not draw still gets a block, or the partitions after it
            // would move up one index. The undrawn list records it for deletion by the view; drawn
            // blocks are not put there.
            auto* block = new clPartitionBlock;
            block->Region = r;
            undrawn.push_back(block);
            out.push_back(block);
        }
    }
    // Blocks the map does not explain (none when the row was built from it) come last.
    for (size_t k = 0; k < row->Blocks.size(); ++k)
        if (!taken[k]) out.push_back(row->Blocks[k]);
    return out;
}

void clRowCloneView::FreeTargetBlocks() {
    for (clRowTargetBlock* b : targets_) {
        // Clone objects are released by ReleaseAllPartitions before the blocks go.
        delete b->Step;
        // Cleared before the block is deleted, so nothing that runs during its destruction can
        // reach the freed step.
        b->Step = nullptr;
        delete b;
    }
    targets_.clear();
    // The undrawn blocks go after the target blocks that point to them.
    for (clPartitionBlock* b : undrawnTargets_) delete b;
    undrawnTargets_.clear();
}

clCloneSourceBlock* clRowCloneView::GetSourceBlock(int index) {
    if (index < 0 || index >= int(sources_.size())) return nullptr;
    return sources_[size_t(index)];
}

clCloneTargetBlock* clRowCloneView::GetTargetBlock(int index) {
    if (index < 0 || index >= int(targets_.size())) return nullptr;
    return targets_[size_t(index)];
}

// Target blocks fetched earlier through GetTargetBlock are deleted here and must be fetched again.
// Binding follows the reread because it pairs the row's current map with its current blocks, and
// TargetRowRebuilt comes last so that the new list is in place when it runs.
void clRowCloneView::RebuildTargetBlocks() {
    // Called before any partition clone exists: the old blocks hold no clone objects.
    ReleaseAllPartitions(*this);
    TargetRow->RereadPartitions();
    BindTargetBlocks();
    TargetRowRebuilt();
}

// Without a page or a block the event comes back unset. The page is tested again when the event
// fires, in case it was cleared in the meantime.
clStepEvent clRowCloneView::GetProgressEvent(clCloneTargetBlock* block) {
    clStepEvent e;
    if (!Page || !block) return e;
    e.Object = block;
    e.Code = [](void* object, clDriveCopyStep*) {
        auto* b = static_cast<clRowTargetBlock*>(object);
        if (b->View->Page) b->View->Page->OnPartitionProgress(b);
    };
    return e;
}

// The event is tied to the view, not to a block: VerifyingPartition is read at each call, so one
// event can serve successive partitions.
clStepEvent clRowCloneView::GetVerifyProgressEvent() {
    clStepEvent e;
    if (!Page) return e;
    e.Object = this;
    e.Code = [](void* object, clDriveCopyStep* step) {
        auto* view = static_cast<clRowCloneView*>(object);
        if (view->Page) view->Page->OnVerifyProgress(step, view->VerifyingPartition);
    };
    return e;
}

void clRowCloneView::GetExcludedFolders(std::wstring& system, std::wstring& windows, std::wstring& commonData) {
    system = SystemFolder;
    windows = WindowsFolder;
    commonData = CommonDataFolder;
}

// ---------------------------------------------------------------------------------------------
// Plan

namespace {

// A disk of a row as the layout plan reads it: the system's drive layout where the disk has one,
// else the layout of its boot-record chain. Nothing is written.
class clRowPlanDisk : public clSectorCloneDisk {
public:
    explicit clRowPlanDisk(clDisk* disk) : clSectorCloneDisk(disk) {}
    // The writing overrides refuse, so a planner that tried to change the disk through this object
    // would get false.
    bool WriteDiskSectors(uint64_t, const void*, uint32_t) override { return false; }
    uint32_t ReadSignature() override { return 0; }
    DriveLayoutInfo* GetDriveLayout() override {
        if (auto* nt = dynamic_cast<clNtDisk*>(Sectors)) return nt->GetDriveLayout();
        const uint32_t size = Sectors->QuerySectorSize();
        uint32_t count = 0;
        PartitionTableEntry* entries = size ? ::ReadPartitionEntries(Sectors, &count) : nullptr;
        if (!entries) return nullptr;
        DriveLayoutEntry* built = count ? BuildLayoutEntries(entries, count, size) : nullptr;
        // Room for at least one entry is reserved even when the chain has none, and the zeroed
        // memory leaves no stray values in it.
        auto* layout = static_cast<DriveLayoutInfo*>(std::calloc(1, 8 + sizeof(DriveLayoutEntry) * (count ? count : 1)));
        if (layout) {
            // If the entries could not be converted, the count stays 0, so a reader never walks
            // entries that were not filled.
            layout->PartitionCount = built ? count : 0;
            if (built) std::memcpy(layout->Entries, built, sizeof(DriveLayoutEntry) * count);
        }
        std::free(built);
        std::free(entries);
        return layout;
    }
    bool GetDriveLayoutEx(hw::DriveLayoutEx* layout) override {
        if (auto* nt = dynamic_cast<clNtDisk*>(Sectors)) return nt->GetDriveLayoutEx(layout);
        // Any other disk: the GPT of its own sectors, as its row shows it.
        hw::GptDisk gpt;
        // False for a disk without a readable GPT sends PlanRowClone to the partition-table
        // planner.
        if (!layout || !ReadGptPartitions(Sectors, &gpt)) return false;
        *layout = hw::GptLayout(gpt, Sectors->QuerySectorSize());
        return true;
    }
    bool SetDriveLayout(uint32_t, const PartitionTableEntry*, uint32_t, uint32_t) override { return false; }
    bool ClearDriveLayout(uint32_t) override { return false; }
    PartitionTableEntry* ReadPartitionEntries(uint32_t* count) override { return ::ReadPartitionEntries(Sectors, count); }
};

}  // namespace

// The plan is reset first, so refused arguments leave an empty one. A GPT source takes the GPT
// planner, any other the partition-table planner, and both answer 0 for success. True means that a
// plan was made, not that it fits: plan.Fits tells that.
bool PlanRowClone(const clDiskRow* source, const clDiskRow* target, bool useWholeDisk, LayoutPlan& plan) {
    plan = LayoutPlan();
    if (!source || !target || !source->Disk || !target->Disk || source->Disk == target->Disk) return false;
    clRowPlanDisk s(source->Disk), t(target->Disk);
    hw::DriveLayoutEx layout;
    const bool planned = s.GetDriveLayoutEx(&layout) && IsGptLayout(layout)
                             ? PlanGptLayout(&s, &t, layout, useWholeDisk, plan) == 0
                             : PlanPartitionLayout(&s, &t, useWholeDisk, plan) == 0;
    // Reached whether or not planning succeeded; only the source disk is closed here.
    source->Disk->Close();
    return planned;
}

std::wstring ByteCountText(uint64_t bytes) {
    std::wstring digits = std::to_wstring(bytes), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes in wherever a multiple of three digits remains: 1234567 has six left at
        // index 1 and three at index 4, giving "1 234 567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += L' ';
        out += digits[i];
    }
    const char* size = FormatSizeText(bytes);
    if (size && *size) {
        out += L" (";
        out += WidenLatin1(size);
        out += L')';
    }
    return out;
}

// One line for each partition whose size the clone changes; without a plan, or without a change,
// the text is empty.
std::wstring PlannedSizeLines(const LayoutPlan* planned) {
    std::wstring out;
    if (!planned) return out;
    const LayoutPlan& plan = *planned;
    int n = 0;
    for (const PlannedPartition& p : plan.Partitions) {
        // Counted before the skip below, so a line keeps the partition's place in the plan even
        // when earlier ones are left out.
        ++n;
        const uint64_t ts = plan.TargetSectorBytes ? plan.TargetSectorBytes : 1;
        // Rounding up to whole target sectors is not a change. With 4096-byte sectors a source of
        // 10240 bytes rounds to 12288, so a target of 12288 gets no line.
        if (p.TargetBytes == (p.SourceBytes + ts - 1) / ts * ts) continue;
        out += std::to_wstring(n) + L": ";
        // A change the rounded sizes do not show (a few sectors) is named in bytes.
        const std::string from = FormatSizeText(p.SourceBytes), to = FormatSizeText(p.TargetBytes);
        if (from == to) {
            out += ByteCountText(p.SourceBytes) + L" -> " + ByteCountText(p.TargetBytes);
        } else {
            out += WidenLatin1(from.c_str());
            out += L" -> ";
            out += WidenLatin1(to.c_str());
        }
        out += L"\r\n";
    }
    return out;
}

bool IsPlannedCloneAllowed(const clDiskRow* source, const clDiskRow* target, const LayoutPlan* plan) {
    if (!source || !target || !source->Disk || !target->Disk) return false;
    // A source that requires no bytes is refused even when the plan fits.
    if (GetRequiredBytes(source) <= 0) return false;
    return plan && plan->Fits;
}

// Plans again only when a disk, the whole-disk choice, the target's sector count or size, or the
// source's regions differ from the last call. A change to the target's partitions alone does not
// count. The returned pointer leads into the cache, and a later call may overwrite its contents.
const LayoutPlan* clClonePlanCache::Get(const clDiskRow* source, const clDiskRow* target, bool useWholeDisk) {
    if (!source || !target || !source->Disk || !target->Disk) {
        // Forgetting the key makes the next call with two disks plan afresh.
        valid_ = false;
        return nullptr;
    }
    std::vector<Region> regions;
    if (source->Regions)
        regions.assign(source->Regions->Regions, source->Regions->Regions + source->Regions->Header.RegionCount);
    const uint64_t sectors = target->Disk->QuerySectorCount();
    const uint32_t sectorBytes = target->Disk->QuerySectorSize();
    const bool same = valid_ && source_ == source->Disk && target_ == target->Disk && whole_ == useWholeDisk &&
                      targetSectors_ == sectors && targetSectorBytes_ == sectorBytes &&
                      regions.size() == regions_.size() &&
                      (regions.empty() || std::memcmp(regions.data(), regions_.data(), regions.size() * sizeof(Region)) == 0);
    if (!same) {
        // A failed plan is remembered as well: the same question then answers null without another
        // attempt.
        planned_ = PlanRowClone(source, target, useWholeDisk, plan_);
        ++Plans;
        valid_ = true;
        source_ = source->Disk;
        target_ = target->Disk;
        whole_ = useWholeDisk;
        targetSectors_ = sectors;
        targetSectorBytes_ = sectorBytes;
        regions_ = std::move(regions);
    }
    return planned_ ? &plan_ : nullptr;
}

clClonePlanCache* CreateClonePlanCache() { return new clClonePlanCache; }
void DestroyClonePlanCache(clClonePlanCache* cache) { delete cache; }

const LayoutPlan* GetCachedPlan(clClonePlanCache* cache, const clDiskRow* source, const clDiskRow* target,
                                bool useWholeDisk) {
    return cache ? cache->Get(source, target, useWholeDisk) : nullptr;
}

bool PlanFits(const LayoutPlan* plan) { return plan && plan->Fits; }
// Zero stands both for a plan that fits and for no plan, so PlanFits is needed to tell them apart.
uint64_t PlanMissingBytes(const LayoutPlan* plan) { return plan && !plan->Fits ? plan->MissingBytes : 0; }

// Gives the 1-based number of the first damaged partition and its source size: if Partitions[2] is
// the first, the answer is 3. Zero means none, no plan, or a plan that fits.
int PlanDamagedPartition(const LayoutPlan* plan, uint64_t& bytes) {
    bytes = 0;
    if (!plan || plan->Fits) return 0;
    for (size_t i = 0; i < plan->Partitions.size(); ++i) {
        if (!plan->Partitions[i].Damaged) continue;
        bytes = plan->Partitions[i].SourceBytes;
        return int(i) + 1;
    }
    return 0;
}

// Redraws the target row as it would look after the clone, without touching the disk. The plan
// must fit and have been made for the target's present sector size, because its byte offsets are
// divided by that size.
void ShowPlannedBlocks(clDiskRow* target, const clDiskRow* source, const LayoutPlan* plan) {
    if (!target || !source || !plan || !plan->Fits || plan->Entries.empty() || !target->Disk || !source->Disk) return;
    const uint32_t ts = target->Disk->QuerySectorSize();
    if (ts == 0 || plan->TargetSectorBytes != ts) return;
    RegionMap* map = nullptr;
    if (plan->Gpt) {
        // The planned GPT as the disk would give it back: its partitions in array order.
        hw::GptDisk gpt;
        for (const DriveLayoutEntry& e : plan->Entries) {
            if (e.PartitionLength <= 0) continue;
            hw::GptEntry entry;
            entry.TypeGuid = hw::kGptTypeBasicData;
            entry.FirstLba = uint64_t(e.StartingOffset) / ts;
            // The last sector is inclusive: a start and length of 1048576 bytes each at 512 bytes
            // per sector give sectors 2048 to 4095.
            entry.LastLba = entry.FirstLba + uint64_t(e.PartitionLength) / ts - 1;
            gpt.Entries.push_back(entry);
        }
        map = BuildGptRegionMap(gpt, target->Disk->QuerySectorCount());
    } else {
        // The planned table as the disk would give it back: absolute starts in target sectors.
        std::vector<PartitionTableEntry> entries(plan->Entries.size());
        for (size_t i = 0; i < plan->Entries.size(); ++i) {
            const DriveLayoutEntry& e = plan->Entries[i];
            PartitionTableEntry& out = entries[i];
            std::memset(&out, 0, sizeof out);
            // An empty entry stays zeroed in its slot, so the entries after it keep their table
            // positions.
            if (e.PartitionLength <= 0) continue;
            out.StartSector = uint32_t(uint64_t(e.StartingOffset) / ts);
            out.SectorCount = uint32_t(uint64_t(e.PartitionLength) / ts);
            out.Type = e.PartitionType;
            out.BootIndicator = e.BootIndicator ? 0x80 : 0;
        }
        map = BuildRegionMap(entries.data(), uint32_t(entries.size()), target->Disk->QuerySectorCount());
    }
    if (map) target->UpdateBlocks(map);
    // Partitions are numbered in table order on both disks: each planned block shows its source's
    // file system (and GPT name); none has a volume yet.
    for (clPartitionBlock* b : target->Blocks) {
        b->Volume = nullptr;
        b->SizeMismatch = false;
        if (!b->IsFreeSpace()) {
            // Stays in force when no source partition has the same number; otherwise the match
            // below replaces it.
            b->FsKind = fsNotFormatted;
            b->Name.clear();
            for (const clPartitionBlock* s : source->Blocks)
                if (!s->IsFreeSpace() && s->Region.RegionNumber == b->Region.RegionNumber) {
                    b->FsKind = s->FsKind;
                    if (plan->Gpt) b->Name = s->Name;
                }
        }
        // Colours and text are refreshed last, after the volume, file system and name have been
        // set.
        b->UpdateColors();
        b->UpdateText(ts, nullptr);
    }
}
