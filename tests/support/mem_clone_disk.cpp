/*
 * Turns lists of partitions into boot-record sectors on an in-memory disk, and reads them back as
 * a drive layout. Partition arranges its parts in groups of four entries, the MBR's group first
 * and then one group for each logical partition, and passes them to SetDriveLayout. That method
 * writes each group into a sector of its own and follows the group's extended entry to find the
 * sector for the next. The entries passed in hold absolute start sectors; they become relative
 * only as they are written.
 */
#include "tests/support/mem_clone_disk.h"

#include <cstdlib>
#include <cstring>

#include "winsupport/bytes.h"

namespace {
// `table` is the whole sector, with the entries from byte 446 on. An entry of zero sectors stays
// all zero, whatever its type. The CHS fields get the FE FF FF filler, so only the two 32-bit LBA
// fields carry the position.
void PutEntry(uint8_t* table, int index, const PartitionTableEntry& e, uint32_t relativeStart) {
    uint8_t* p = table + 446 + 16 * index;
    std::memset(p, 0, 16);
    if (e.SectorCount == 0) return;
    p[0] = e.BootIndicator;
    p[4] = e.Type;
    p[1] = p[5] = 0xFE;
    p[2] = p[3] = p[6] = p[7] = 0xFF;
    StoreLe32(p + 8, relativeStart);
    StoreLe32(p + 12, e.SectorCount);
}
}  // namespace

uint32_t clMemCloneDisk::ReadSignature() { return LoadLe32(Storage.SectorData(0) + 440); }

PartitionTableEntry* clMemCloneDisk::ReadPartitionEntries(uint32_t* count) {
    return ::ReadPartitionEntries(&Storage, count);
}

DriveLayoutInfo* clMemCloneDisk::GetDriveLayout() {
    // ReadSignature takes its bytes straight from memory, so this read is what lets an injected
    // read failure on sector 0 end the call with null.
    std::vector<uint8_t> probe(Storage.SectorSize);
    if (!Storage.ReadSectors(0, probe.data(), 1)) return nullptr;
    uint32_t count = 0;
    PartitionTableEntry* entries = ReadPartitionEntries(&count);
    if (count == 0) count = 4;
    DriveLayoutEntry* built = entries ? BuildLayoutEntries(entries, count, Storage.SectorSize) : nullptr;
    // An 8-byte header and 32 bytes for each entry: four entries take 136 bytes. The zeroed memory
    // leaves the entries empty when none were built. The block comes from calloc, so the caller
    // releases it with free.
    auto* layout = static_cast<DriveLayoutInfo*>(std::calloc(1, 8 + 32 * count));
    layout->PartitionCount = count;
    layout->Signature = ReadSignature();
    if (built) std::memcpy(layout->Entries, built, 32 * count);
    std::free(built);
    std::free(entries);
    return layout;
}

bool clMemCloneDisk::SetDriveLayout(uint32_t signature, const PartitionTableEntry* entries, uint32_t count,
                                    uint32_t sectorSize) {
    ++SetLayoutCalls;
    if (FailSetLayout || sectorSize != Storage.SectorSize) return false;
    uint64_t table = 0, extendedBase = 0;
    for (uint32_t g = 0; g * 4 < count; ++g) {
        std::vector<uint8_t> sector = Storage.Bytes(table, 1);
        if (g == 0) StoreLe32(sector.data() + 440, signature);
        std::memset(sector.data() + 446, 0, 64);
        const PartitionTableEntry* group = entries + g * 4;
        uint64_t next = 0;
        for (int i = 0; i < 4 && g * 4 + i < count; ++i) {
            const PartitionTableEntry& e = group[i];
            bool extended = IsExtendedType(e.Type);
            // Links are relative to the first extended partition, other entries to the sector of
            // their own table. With the extended partition at 2048, a logical one at 4096 is
            // stored in the table at 2048 as 2048, and a link to a table at 8192 as 6144. In the
            // MBR both bases are 0, so starts stay absolute.
            uint32_t relative = e.StartSector - uint32_t(extended ? extendedBase : table);
            PutEntry(sector.data(), i, e, relative);
            if (extended && e.SectorCount && !next) next = e.StartSector;
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
        if (!Storage.WriteSectors(table, sector.data(), 1)) return false;
        // Without a link no later table could be reached, so any groups left over are not written.
        if (!next) break;
        // Set once: later links must keep counting from the first extended partition, not from the
        // table before them.
        if (extendedBase == 0) extendedBase = next;
        table = next;
    }
    return true;
}

bool clMemCloneDisk::ClearDriveLayout(uint32_t signature) {
    // The count starts at 1 for the first call, so a FailClearLayoutCall of 0 never matches.
    if (++ClearLayoutCalls == FailClearLayoutCall) return false;
    std::vector<uint8_t> sector = Storage.Bytes(0, 1);
    StoreLe32(sector.data() + 440, signature);
    std::memset(sector.data() + 446, 0, 64);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return Storage.WriteSectors(0, sector.data(), 1);
}

// At most four parts may be non-logical, since they share the MBR's group. Logical parts must come
// in disk order, because each is linked to the next in the list. The first logical table goes to
// the start of the extended partition, the later ones to `gap` sectors before their partition.
bool clMemCloneDisk::Partition(const std::vector<Part>& parts, uint32_t signature, uint32_t gap) {
    std::vector<PartitionTableEntry> groups(4);
    int primary = 0;
    uint64_t extendedStart = 0, extendedEnd = 0;
    std::vector<const Part*> logical;
    for (const Part& p : parts) {
        if (p.Logical) {
            logical.push_back(&p);
            continue;
        }
        PartitionTableEntry& e = groups[primary++];
        e.BootIndicator = p.Active ? 0x80 : 0;
        e.Type = p.Type;
        e.StartSector = uint32_t(p.Start);
        e.SectorCount = uint32_t(p.Size);
        if (IsExtendedType(p.Type)) {
            extendedStart = p.Start;
            extendedEnd = p.Start + p.Size;
        }
    }
    for (size_t i = 0; i < logical.size(); ++i) {
        std::vector<PartitionTableEntry> group(4);
        uint64_t ebr = logical[i]->Start - gap;
        group[0].Type = logical[i]->Type;
        group[0].StartSector = uint32_t(logical[i]->Start);
        group[0].SectorCount = uint32_t(logical[i]->Size);
        if (i + 1 < logical.size()) {
            uint64_t nextEbr = logical[i + 1]->Start - gap;
            group[1].Type = 0x05;
            group[1].StartSector = uint32_t(nextEbr);
            // The link covers everything up to the end of the extended partition: with its end at
            // 22528 and the next table at 8192, it spans 14336 sectors.
            group[1].SectorCount = uint32_t(extendedEnd - nextEbr);
        }
        (void)ebr;
        groups.insert(groups.end(), group.begin(), group.end());
    }
    (void)extendedStart;
    return SetDriveLayout(signature, groups.data(), uint32_t(groups.size()), Storage.SectorSize);
}
