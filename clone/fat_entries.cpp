// FAT directory entries and entry groups, and the packed FAT tables of the three FAT widths.
#include "clone/fat_entries.h"

#include <cstring>

#include "winsupport/bytes.h"

namespace {

// The free test comes first because a deleted long-name entry keeps its 0x0F attribute: its first
// byte 0xE5 would be read as a sequence number of 0xE5 & 0x3F = 37 entries.
bool IsLongNameEntry(const uint8_t* entry) {
    return !FatIsFreeEntry(entry) && entry[11] == kFatAttrLongName;
}

wchar_t LowerAscii(wchar_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<wchar_t>(c + 32) : c; }

// One part of an 8.3 name: up to max bytes, ending at a zero or a blank.
size_t ShortPart(const uint8_t* bytes, size_t max, bool lower, bool first, wchar_t* out) {
    size_t n = 0;
    for (; n < max; n++) {
        uint8_t b = bytes[n];
        if (b == 0 || b == ' ') break;
        if (first && n == 0 && b == 0x05) b = 0xE5;  // a leading 0xE5 is stored as 0x05
        wchar_t c = b;
        out[n] = lower ? LowerAscii(c) : c;
    }
    return n;
}

}  // namespace

bool FatIsFreeEntry(const uint8_t* entry) { return entry[0] == 0 || entry[0] == 0xE5; }

// Directories pass, and so does a long-name entry, since 0x0F is not 0x08. FatIsCopyableEntry
// therefore asks this of the short entry.
bool FatIsFileEntry(const uint8_t* entry) {
    return !FatIsFreeEntry(entry) && entry[11] != kFatAttrVolumeLabel;
}

// Long-name entries are stored last part first, so the low six bits of the group's first byte tell
// how many precede the short entry. 0x43 means 3 of them, a group of 4 * 32 = 128 bytes, and 0
// when only 96 remain. The entries in between are not looked at here; FatGetEntryName checks their
// sequence.
uint32_t FatEntryGroupSize(const uint8_t* group, uint32_t remaining) {
    if (remaining < kFatEntryBytes) return 0;
    uint32_t longEntries = 0;
    if (IsLongNameEntry(group)) longEntries = group[0] & 0x3F;
    uint32_t size = kFatEntryBytes * (longEntries + 1);
    return size <= remaining ? size : 0;
}

// With the largest possible remaining size the group size cannot be 0, which would put the result
// 32 bytes before the group. Whether the group lies inside the buffer must be known before the
// call.
const uint8_t* FatShortEntry(const uint8_t* group) {
    uint32_t size = FatEntryGroupSize(group, 0xFFFFFFFFu);
    return group + size - kFatEntryBytes;
}

uint8_t* FatShortEntry(uint8_t* group) {
    // The cast to const selects the other overload; without it this function would call itself
    // without end.
    return const_cast<uint8_t*>(FatShortEntry(static_cast<const uint8_t*>(group)));
}

bool FatIsCopyableEntry(const uint8_t* group) {
    const uint8_t* e = FatShortEntry(group);
    if (!FatIsFileEntry(e)) return false;
    if (std::memcmp(e, ".       ", 8) == 0 || std::memcmp(e, "..      ", 8) == 0) return false;
    return true;
}

uint8_t FatGetAttributes(const uint8_t* group) { return FatShortEntry(group)[11]; }

uint32_t FatGetFileSize(const uint8_t* group) { return LoadLe32(FatShortEntry(group) + 28); }

uint32_t FatGetStartCluster(const uint8_t* group) {
    const uint8_t* e = FatShortEntry(group);
    return (static_cast<uint32_t>(LoadLe16(e + 20)) << 16) | LoadLe16(e + 26);
}

// Both halves are written, so no old high word survives. Long-name entries stay valid, as their
// checksum covers only the 8.3 name.
void FatSetStartCluster(uint8_t* group, uint32_t cluster) {
    uint8_t* e = FatShortEntry(group);
    StoreLe16(e + 20, cluster >> 16);
    StoreLe16(e + 26, cluster & 0xFFFF);
}

int FatGetEntryName(const uint8_t* group, wchar_t* text, size_t room) {
    const uint8_t* shortEntry = FatShortEntry(group);
    uint32_t longEntries = static_cast<uint32_t>(shortEntry - group) / kFatEntryBytes;
    if (longEntries > 0) {
        // Backwards from the short entry: sequence numbers 1, 2, 3 ..., the last one flagged 0x40.
        size_t length = 0;
        bool ended = false;
        for (uint32_t i = 1; i <= longEntries; i++) {
            const uint8_t* e = shortEntry - i * kFatEntryBytes;
            // The entry flagged 0x40 must be the farthest from the short entry, so another one
            // behind it breaks the name, as does a gap in the numbers.
            if (ended || e[11] != kFatAttrLongName || (e[0] & 0x3F) != i) return 0;
            if (e[0] & 0x40) ended = true;
            // The 13 characters lie in runs of 5, 6 and 2 around the attribute, checksum and
            // cluster fields.
            static const uint8_t kOffsets[kFatLongNameChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (uint32_t k = 0; k < kFatLongNameChars; k++) {
                wchar_t c = LoadLe16(e + kOffsets[k]);
                if (c == 0) {
                    // The name ends inside its last entry; nothing may follow it.
                    if (!(e[0] & 0x40)) return 0;
                    break;
                }
                // Tested before the write, so a name of exactly room characters still fits.
                if (length >= room) return -1;
                text[length++] = c;
            }
            if (length == 0) return 0;
        }
        if (!ended || length == 0) return 0;
        return static_cast<int>(length);
    }
    wchar_t base[8], ext[3];
    size_t b = ShortPart(shortEntry, 8, (shortEntry[12] & 0x08) != 0, true, base);
    size_t x = ShortPart(shortEntry + 8, 3, (shortEntry[12] & 0x10) != 0, false, ext);
    if (b == 0 && x == 0) return 0;
    // The dot counts only with an extension: README and TXT need 6 + 3 + 1 = 10 characters.
    size_t length = b + (x ? x + 1 : 0);
    if (length > room) return -1;
    size_t n = 0;
    for (size_t i = 0; i < b; i++) text[n++] = base[i];
    if (x) {
        text[n++] = L'.';
        for (size_t i = 0; i < x; i++) text[n++] = ext[i];
    }
    return static_cast<int>(n);
}

uint32_t FatReadEntry(FatWidth width, const uint8_t* fat, uint32_t index) {
    switch (width) {
    case FatWidth::Fat12: {
        // Two entries share three bytes: entry 2 is the low 12 bits at offset 3, entry 3 the high
        // 12 bits at offset 4. The index is not checked and must be below FatEntryCapacity.
        uint32_t v = LoadLe16(fat + index * 3 / 2);
        return (index & 1) ? (v >> 4) : (v & 0xFFF);
    }
    case FatWidth::Fat16: return LoadLe16(fat + index * 2);
    case FatWidth::Fat32: return LoadLe32(fat + index * 4) & 0x0FFFFFFF;
    }
    return 0;
}

void FatWriteEntry(FatWidth width, uint8_t* fat, uint32_t index, uint32_t value) {
    switch (width) {
    case FatWidth::Fat12: {
        uint8_t* p = fat + index * 3 / 2;
        uint32_t v = LoadLe16(p);
        // The neighbouring entry shares the middle byte, so its four bits are kept.
        if (index & 1)
            v = (v & 0x000F) | ((value & 0xFFF) << 4);
        else
            v = (v & 0xF000) | (value & 0xFFF);
        StoreLe16(p, v);
        break;
    }
    case FatWidth::Fat16: StoreLe16(fat + index * 2, value); break;
    case FatWidth::Fat32: {
        // The reserved high bits of an entry are kept as they are.
        uint8_t* p = fat + index * 4;
        StoreLe32(p, (LoadLe32(p) & 0xF0000000u) | (value & 0x0FFFFFFF));
        break;
    }
    }
}

// Entries 0 and 1 are included, so the highest cluster number is one less than the result. 6144
// bytes of FAT12 give 4096 entries; the product is taken in 64 bits because it can pass 32.
uint32_t FatEntryCapacity(FatWidth width, uint32_t fatBytes) {
    switch (width) {
    case FatWidth::Fat12: return static_cast<uint32_t>(static_cast<uint64_t>(fatBytes) * 2 / 3);
    case FatWidth::Fat16: return fatBytes / 2;
    case FatWidth::Fat32: return fatBytes / 4;
    }
    return 0;
}

uint32_t FatEndOfChain(FatWidth width) {
    switch (width) {
    case FatWidth::Fat12: return 0xFFF;
    case FatWidth::Fat16: return 0xFFFF;
    case FatWidth::Fat32: return 0x0FFFFFFF;
    }
    return 0;
}

// Gives 0xFF7, 0xFFF7 and 0x0FFFFFF7; the eight values above each mark end a chain.
uint32_t FatBadCluster(FatWidth width) { return FatEndOfChain(width) - 8; }

bool FatIsEndOfChain(FatWidth width, uint32_t value) { return value > FatBadCluster(width); }

void FatWriteMediaEntries(FatWidth width, uint8_t* fat) {
    switch (width) {
    case FatWidth::Fat12: fat[0] = 0xF8; fat[1] = 0xFF; fat[2] = 0xFF; break;
    case FatWidth::Fat16: StoreLe16(fat, 0xFFF8); StoreLe16(fat + 2, 0xFFFF); break;
    // Stored directly, since FatWriteEntry would keep whatever the reserved high bits held before.
    case FatWidth::Fat32: StoreLe32(fat, 0x0FFFFFF8); StoreLe32(fat + 4, 0xFFFFFFFF); break;
    }
}

bool FatCheckMediaEntries(FatWidth width, const uint8_t* fat, uint32_t fatBytes) {
    switch (width) {
    case FatWidth::Fat12:
        return fatBytes >= 3 && fat[0] == 0xF8 && fat[1] == 0xFF && fat[2] == 0xFF;
    case FatWidth::Fat16:
        // The top two bits of entry 1 are the volume's clean and no-error flags.
        return fatBytes >= 4 && LoadLe16(fat) == 0xFFF8 && (LoadLe16(fat + 2) | 0xC000) == 0xFFFF;
    case FatWidth::Fat32:
        // Bits 27 and 26 of entry 1 are the clean and no-error flags.
        return fatBytes >= 8 && (LoadLe32(fat) & 0x0FFFFFF8) == 0x0FFFFFF8 &&
               ((LoadLe32(fat + 4) & 0x0FFFFFFF) | 0x0C000000) == 0x0FFFFFFF;
    }
    return false;
}

// maxCluster must lie inside the FAT; below 2 the count is 0.
uint32_t FatCountUsed(FatWidth width, const uint8_t* fat, uint32_t maxCluster) {
    uint32_t used = 0;
    uint32_t bad = FatBadCluster(width);
    for (uint32_t n = 2; n <= maxCluster; n++) {
        uint32_t v = FatReadEntry(width, fat, n);
        if (v != 0 && v != bad) used++;
    }
    return used;
}
