// FAT directory entry groups with their long names, and cluster chains through a FAT, from the
// input. Input: FAT width choice (u8), directory length (u16), the directory, then the FAT.
#include <vector>

#include "clone/fat_entries.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t pick = in.U8();
    const uint16_t dirBytes = in.U16();
    std::vector<uint8_t> dir = in.Bytes(dirBytes);
    std::vector<uint8_t> fat = in.Bytes(in.Remaining());

    // Directory walk as the clone does it: group by group while bytes remain.
    const uint32_t total = uint32_t(dir.size());
    uint32_t pos = 0;
    wchar_t name[300];
    wchar_t small[5];
    while (pos < total) {
        uint32_t remaining = total - pos;
        uint32_t group = FatEntryGroupSize(dir.data() + pos, remaining);
        if (group == 0) break;
        fuzz::Check(group % kFatEntryBytes == 0 && group <= remaining, "a group fits the directory");
        const uint8_t* g = dir.data() + pos;
        if (!FatIsFreeEntry(g)) {
            (void)FatIsFileEntry(FatShortEntry(g));
            (void)FatIsCopyableEntry(g);
            (void)FatGetAttributes(g);
            (void)FatGetFileSize(g);
            (void)FatGetStartCluster(g);
            int n = FatGetEntryName(g, name, 300);
            fuzz::Check(n >= -1 && n <= 300, "name length within the room");
            n = FatGetEntryName(g, small, 5);
            fuzz::Check(n >= -1 && n <= 5, "name length within a small room");
        }
        pos += group;
    }

    // Chain walk through the FAT, bounded as the clone bounds it.
    static const FatWidth kWidths[] = {FatWidth::Fat12, FatWidth::Fat16, FatWidth::Fat32, FatWidth::Fat12};
    const FatWidth width = kWidths[pick & 3];
    if (fat.empty()) return 0;
    const uint32_t capacity = FatEntryCapacity(width, uint32_t(fat.size()));
    (void)FatCheckMediaEntries(width, fat.data(), uint32_t(fat.size()));
    if (capacity < 3) return 0;
    const uint32_t maxCluster = capacity - 1;
    (void)FatCountUsed(width, fat.data(), maxCluster);
    uint32_t cluster = 2 + (pick >> 2) % (capacity - 2);
    for (uint32_t steps = 0; steps <= maxCluster; ++steps) {
        uint32_t next = FatReadEntry(width, fat.data(), cluster);
        if (FatIsEndOfChain(width, next) || next < 2 || next > maxCluster || next == FatBadCluster(width)) break;
        cluster = next;
    }
    // A write of a value read back gives the same value.
    std::vector<uint8_t> copy(fat);
    uint32_t v = FatReadEntry(width, copy.data(), maxCluster);
    FatWriteEntry(width, copy.data(), maxCluster, v);
    fuzz::Check(FatReadEntry(width, copy.data(), maxCluster) == v, "entry write round trip");
    return 0;
}
