// The clone pages' side of the whole-disk clone: the two disk rows seen by the engine as source
// and target blocks, the dock's in-dock copy and run icon, and the start rule. Portable: the window
// side draws the bars and the run icon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/disk_box.h"
#include "app/page_progress.h"
#include "app/plan_view.h"
#include "clone/disk_clone.h"
#include "clone/partition_layout.h"

class clCustomReplikonDevice;
class clRowCloneView;

// A source partition block as the engine sees it.
class clRowSourceBlock : public clCloneSourceBlock {
public:
    clRowSourceBlock(clRowCloneView* view, clPartitionBlock* block) : View(view), Block(block) {}
    const Region& GetRegion() override { return Block->Region; }
    uint8_t GetFsKind() override;
    bool GetBadSectors() override { return Block->BadSectors; }
    void ClearBadSectors() override;
    void MarkBadSectors() override;
    bool GetVolume(clCloneVolume& volume) override;
    bool GetSizeMismatch() override { return Block->SizeMismatch; }

    clRowCloneView* View;
    clPartitionBlock* Block;  // not owned
};

// A target partition block: its bar, and the clone and step of one clone.
class clRowTargetBlock : public clCloneTargetBlock {
public:
    clRowTargetBlock(clRowCloneView* view, clPartitionBlock* block) : View(view), Block(block) {}
    const Region& GetRegion() override { return Block->Region; }
    void ShowBar(bool visible) override;
    void SetBar(int percent) override;

    clRowCloneView* View;
    clPartitionBlock* Block;  // not owned
    bool BarVisible = false;
    int BarPercent = 0;
};

// The clone dock of the page: the in-dock copy between its bays and the run icon.
class clDockCloneHost : public clCloneHost {
public:
    explicit clDockCloneHost(clCustomReplikonDevice* dock) : Dock(dock) {}
    bool CanCopyInDock(clStorage* source, clStorage* target) override;
    bool CopyInDock(clStorage* source, clStorage* target, uint64_t sourceSector, uint64_t targetSector,
                    uint64_t count, clStep* step) override;
    void ShowRunIcon(bool visible) override;

    // Shows or hides the window's run icon.
    virtual void SetRunIconVisible(bool visible) {}

    clCustomReplikonDevice* Dock;  // not owned; null: no dock
    bool RunIconShown = false;
    int RunIconShows = 0;  // times the icon was shown
};

// The layout plan of a clone from the source row's disk onto the target row's disk (reads the
// source only). False when a row has no disk or the source's layout cannot be read.
bool PlanRowClone(const clDiskRow* source, const clDiskRow* target, bool useWholeDisk, LayoutPlan& plan);
// The plan of the two rows, made again only when a disk, the source's partitions, the target's
// size or the whole-disk choice changed (measuring the volumes reads their allocation maps).
class clClonePlanCache {
public:
    // The plan for the rows, or null when there is none.
    const LayoutPlan* Get(const clDiskRow* source, const clDiskRow* target, bool useWholeDisk);
    void Clear() { valid_ = false; }
    int Plans = 0;  // plans made

private:
    bool valid_ = false, planned_ = false, whole_ = false;
    const clDisk *source_ = nullptr, *target_ = nullptr;
    uint64_t targetSectors_ = 0;
    uint32_t targetSectorBytes_ = 0;
    std::vector<Region> regions_;
    LayoutPlan plan_;
};

// The engine's view of the source and target rows and the progress page.
class clRowCloneView : public clDiskCloneView {
public:
    clRowCloneView(clDiskRow* source, clDiskRow* target, clCustomProgressPage* page);
    ~clRowCloneView() override;

    // Takes the rows' disks and blocks; false when a row has no disk or a disk is not a disk of
    // the system (then nothing can be cloned).
    bool Bind();

    clCloneDisk* GetSourceDisk() override { return sourceDisk_; }
    clCloneDisk* GetTargetDisk() override { return targetDisk_; }
    int GetSourceBlockCount() override { return int(sources_.size()); }
    clCloneSourceBlock* GetSourceBlock(int index) override;
    int GetTargetBlockCount() override { return int(targets_.size()); }
    clCloneTargetBlock* GetTargetBlock(int index) override;
    void SetTargetSignature(uint32_t signature) override { TargetSignature = signature; }
    void RebuildTargetBlocks() override;
    clStep* GetRootStep() override { return Page ? Page->RootStep : nullptr; }
    bool IsCancelled() override { return Page ? Page->Cancelled : false; }
    clStepEvent GetProgressEvent(clCloneTargetBlock* block) override;
    clCloneHost* GetCloneHost() override { return Host; }
    bool UseWholeTargetDisk() override { return WholeTargetDisk; }
    bool VerifyAfterClone() override { return VerifyCopy; }
    clStepEvent GetVerifyProgressEvent() override;
    void GetExcludedFolders(std::wstring& system, std::wstring& windows, std::wstring& commonData) override;

    // ---- Hooks of the window side ----
    virtual void ShowBlockBar(clPartitionBlock* block, bool visible) {}
    virtual void SetBlockBar(clPartitionBlock* block, int percent) {}
    // A block's colours changed (bad-sector flag).
    virtual void BlockChanged(clPartitionBlock* block) {}
    // The target row has new blocks: the work area lays itself out again.
    virtual void TargetRowRebuilt() {}

    clDiskRow* SourceRow;
    clDiskRow* TargetRow;
    clCustomProgressPage* Page;   // not owned
    clCloneHost* Host = nullptr;  // not owned
    uint32_t TargetSignature = 0;
    bool WholeTargetDisk = false;
    bool VerifyCopy = false;  // read the target back after the clone
    std::wstring SystemFolder, WindowsFolder, CommonDataFolder;

private:
    void BindTargetBlocks();
    void FreeTargetBlocks();
    // The row's blocks and, in disk order among them, a block of its own for every partition the
    // row does not draw (too small): every partition of the disk is cloned.
    static std::vector<clPartitionBlock*> CloneBlocks(clDiskRow* row, std::vector<clPartitionBlock*>& undrawn);
    std::vector<clPartitionBlock*> undrawnSources_;  // owned
    std::vector<clPartitionBlock*> undrawnTargets_;  // owned
    clCloneDisk* sourceDisk_ = nullptr;  // owned
    clCloneDisk* targetDisk_ = nullptr;  // owned
    std::vector<clRowSourceBlock*> sources_;  // owned
    std::vector<clRowTargetBlock*> targets_;  // owned
};
