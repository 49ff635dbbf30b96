// Boot-record chain walk, drive layout and region map over a disk whose table sectors come from
// the input. Input: disk sectors (u64), sector-size choice (u8), then records of a sector
// number (u32) and 512 bytes.
#include <cstdlib>

#include "devices/partition_entries.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint64_t sectors = in.U64() & ((uint64_t(1) << 40) - 1);
    static const uint32_t kSizes[] = {512, 4096, 1024, 520};
    uint32_t sectorSize = kSizes[in.U8() & 3];
    fuzz::SparseDisk disk(sectors, sectorSize);
    int first = 1;
    while (in.Remaining() >= 4) {
        uint64_t at = first ? 0 : in.U32();  // the first record is sector 0
        first = 0;
        disk.Put(at, in.Block(512));
    }

    uint32_t count = 0;
    PartitionTableEntry* entries = ReadPartitionEntries(&disk, &count);
    if (!entries) return 0;
    fuzz::Check(count % 4 == 0 && count / 4 <= kMaxPartitionTables, "entries come in tables of four, bounded");

    DriveLayoutEntry* layout = BuildLayoutEntries(entries, count, sectorSize);
    std::free(layout);

    RegionMap* map = BuildRegionMap(entries, count, sectors);
    if (map) {
        fuzz::Check(map->Header.RegionCount <= map->Header.Capacity, "regions fit the map");
        uint64_t end = 0;
        for (uint32_t i = 0; i < map->Header.RegionCount; ++i) {
            const Region& r = map->Regions[i];
            fuzz::Check(r.RegionStart <= sectors && r.RegionLength <= sectors - r.RegionStart,
                        "every region lies within the disk");
            if (r.RegionStart + r.RegionLength > end) end = r.RegionStart + r.RegionLength;
        }
        (void)RegionMapUsedBytes(map);
        fuzz::Check(RegionMapsEqual(map, map), "a map equals itself");
        FreeRegionMap(map);
    }
    std::free(entries);
    return 0;
}
