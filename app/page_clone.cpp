#include "app/page_clone.h"

#include "devices/disk.h"
#include "devices/dock.h"
#include "devices/drive.h"

// ---------------------------------------------------------------------------------------------
// Blocks

uint8_t clRowSourceBlock::GetFsKind() {
    // A dynamic partition is never cloned as data (Start stays disabled for it anyway).
    if (Block->FsKind == kFsDynamic) return fsNotFormatted;
    return uint8_t(Block->FsKind);
}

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

bool clRowSourceBlock::GetVolume(clCloneVolume& volume) {
    clDrive* drive = Block->Volume;
    if (!drive || drive->Removed) return false;
    clDisk* disk = drive->GetDisk();
    if (!disk) return false;
    volume.Disk = disk;
    volume.StartSector = drive->GetStartSector();
    volume.PartitionSectors = drive->GetPartitionSectors();
    volume.Letter = uint8_t(drive->Letter);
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

clDisk* AsDisk(clStorage* storage) { return dynamic_cast<clDisk*>(storage); }

}  // namespace

bool clDockCloneHost::CanCopyInDock(clStorage* source, clStorage* target) {
    clDisk* s = AsDisk(source);
    clDisk* t = AsDisk(target);
    return Dock && s && t && Dock->CanCopyInDock(s, t);
}

bool clDockCloneHost::CopyInDock(clStorage* source, clStorage* target, uint64_t sourceSector, uint64_t targetSector,
                                 uint64_t count, clStep* step) {
    clDisk* s = AsDisk(source);
    clDisk* t = AsDisk(target);
    if (!Dock || !s || !t) return false;
    return Dock->CopyInDock(s, t, sourceSector, targetSector, count, step);
}

void clDockCloneHost::ShowRunIcon(bool visible) {
    if (visible) ++RunIconShows;
    RunIconShown = visible;
    SetRunIconVisible(visible);
}

// ---------------------------------------------------------------------------------------------
// View

clRowCloneView::clRowCloneView(clDiskRow* source, clDiskRow* target, clCustomProgressPage* page)
    : SourceRow(source), TargetRow(target), Page(page) {}

clRowCloneView::~clRowCloneView() {
    ReleaseAllPartitions(*this);
    for (clRowSourceBlock* b : sources_) delete b;
    for (clPartitionBlock* b : undrawnSources_) delete b;
    FreeTargetBlocks();
    delete sourceDisk_;
    delete targetDisk_;
}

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

void clRowCloneView::BindTargetBlocks() {
    FreeTargetBlocks();
    for (clPartitionBlock* b : CloneBlocks(TargetRow, undrawnTargets_))
        targets_.push_back(new clRowTargetBlock(this, b));
}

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
            if (taken[k] || b->FirstSector() != r.RegionStart || b->Region.RegionKind != r.RegionKind) continue;
            taken[k] = true;
            drawn = b;
        }
        if (drawn) {
            out.push_back(drawn);
        } else if (r.RegionKind == kRegionPartition && r.RegionLength != 0) {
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
        b->Step = nullptr;
        delete b;
    }
    targets_.clear();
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

void clRowCloneView::RebuildTargetBlocks() {
    // Called before any partition clone exists: the old blocks hold no clone objects.
    ReleaseAllPartitions(*this);
    TargetRow->RereadPartitions();
    BindTargetBlocks();
    TargetRowRebuilt();
}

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

void clRowCloneView::GetExcludedFolders(std::wstring& system, std::wstring& windows, std::wstring& commonData) {
    system = SystemFolder;
    windows = WindowsFolder;
    commonData = CommonDataFolder;
}
