/*
 * Turns a disk's partition table into a flat list of regions and wraps each region in a block that
 * the clone can ask for. Source and target both go through TableRegions with the same Gpt flag.
 * Targets stays empty until the first RebuildTargetBlocks.
 */
#include "tests/support/clone_view.h"

#include <cstdlib>

#include "clone/fs_kind.h"
#include "devices/partition_entries.h"
#include "platform/hw/gpt.h"

std::vector<Region> TableRegions(clCloneDisk& disk, bool gpt) {
    std::vector<Region> out;
    RegionMap* map = nullptr;
    hw::GptDisk table;
    if (gpt && ReadGptPartitions(disk.GetStorage(), &table)) {
        map = BuildGptRegionMap(table, disk.QuerySectorCount());
    } else {
        uint32_t count = 0;
        PartitionTableEntry* entries = disk.ReadPartitionEntries(&count);
        map = BuildRegionMap(entries, count, disk.QuerySectorCount());  // no table: one free region
        std::free(entries);
    }
    // A null map gives an empty list. The regions are copied out because the map is freed right
    // after.
    for (uint32_t i = 0; map && i < map->Header.RegionCount; ++i)
        if (map->Regions[i].RegionKind != kRegionSlack) out.push_back(map->Regions[i]);
    FreeRegionMap(map);
    return out;
}

TestCloneView::TestCloneView(clCloneDisk& source, clCloneDisk& target, bool gpt)
    : SourceDisk(source), TargetDisk(target), Gpt(gpt) {
    for (const Region& r : TableRegions(SourceDisk, Gpt)) {
        auto b = std::make_unique<TestSourceBlock>();
        b->R = r;
        if (r.RegionKind == kRegionPartition) {
            std::vector<uint8_t> sector(SourceDisk.QuerySectorSize());
            if (!sector.empty() && SourceDisk.ReadDiskSectors(r.RegionStart, sector.data(), 1))
                b->Kind = GetFsKind(sector.data());
        }
        Sources.push_back(std::move(b));
    }
}

void TestCloneView::RebuildTargetBlocks() {
    // Destroys the earlier blocks, so pointers obtained from GetTargetBlock before this call end
    // here.
    Targets.clear();
    for (const Region& r : TableRegions(TargetDisk, Gpt)) {
        auto b = std::make_unique<TestTargetBlock>();
        b->R = r;
        Targets.push_back(std::move(b));
    }
}
