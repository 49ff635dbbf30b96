// The disk rows of a clone page, for whole-disk clone tests: blocks made from each disk's own
// partition table, with no window.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "clone/disk_clone.h"
#include "winsupport/step.h"

// A source row block: the region, the kind of its first sector and the bad-sector mark.
struct TestSourceBlock : clCloneSourceBlock {
    Region R{};
    uint8_t Kind = 0;
    bool Bad = false;
    int Marks = 0;  // how often the clone marked bad sectors
    const Region& GetRegion() override { return R; }
    uint8_t GetFsKind() override { return Kind; }
    bool GetBadSectors() override { return Bad; }
    void ClearBadSectors() override { Bad = false; }
    void MarkBadSectors() override {
        Bad = true;
        ++Marks;
    }
};

struct TestTargetBlock : clCloneTargetBlock {
    Region R{};
    const Region& GetRegion() override { return R; }
};

// The partition and free regions of the disk's table, slack left out: its GPT when `gpt` and the
// disk has one, else its boot-record chain (a disk without a table is one free region).
std::vector<Region> TableRegions(clCloneDisk& disk, bool gpt);

// The rows of a page between two disks: the source blocks are read when the view is made (the
// kind from each partition's first sector, 0 when it cannot be read), the target blocks whenever
// the clone asks for them.
class TestCloneView : public clDiskCloneView {
public:
    TestCloneView(clCloneDisk& source, clCloneDisk& target, bool gpt = false);

    clCloneDisk* GetSourceDisk() override { return &SourceDisk; }
    clCloneDisk* GetTargetDisk() override { return &TargetDisk; }
    int GetSourceBlockCount() override { return int(Sources.size()); }
    clCloneSourceBlock* GetSourceBlock(int i) override { return Sources[size_t(i)].get(); }
    int GetTargetBlockCount() override { return int(Targets.size()); }
    clCloneTargetBlock* GetTargetBlock(int i) override { return Targets[size_t(i)].get(); }
    void RebuildTargetBlocks() override;
    clStep* GetRootStep() override { return &Root; }
    bool IsCancelled() override { return Cancelled; }
    clCloneHost* GetCloneHost() override { return Host; }
    // Bytes read so far by the clone of target block i (0 before it starts).
    int64_t ReadDone(size_t i) const { return i < Targets.size() && Targets[i]->Step ? Targets[i]->Step->ReadDone : 0; }

    clCloneDisk& SourceDisk;
    clCloneDisk& TargetDisk;
    const bool Gpt;
    std::vector<std::unique_ptr<TestSourceBlock>> Sources;
    std::vector<std::unique_ptr<TestTargetBlock>> Targets;
    clStep Root;
    bool Cancelled = false;
    clCloneHost* Host = nullptr;
};
