// FAT directory entries and entry groups, and the packed FAT tables of the three FAT widths.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kFatEntryBytes = 32;
constexpr uint8_t kFatAttrReadOnly = 0x01;
constexpr uint8_t kFatAttrVolumeLabel = 0x08;
constexpr uint8_t kFatAttrDirectory = 0x10;
constexpr uint8_t kFatAttrLongName = 0x0F;
// Characters of a long name carried by one long-name entry.
constexpr uint32_t kFatLongNameChars = 13;

// Free or deleted entry: the first byte is 0 or 0xE5.
bool FatIsFreeEntry(const uint8_t* entry);
// Not free and not the volume label.
bool FatIsFileEntry(const uint8_t* entry);

// Bytes of the entry group that starts at group (long-name entries and their short entry), given
// the bytes that remain in the directory; 0 when fewer than 32 bytes remain or the group does not
// fit. A free first entry is a group of its own, whatever its attribute byte says.
uint32_t FatEntryGroupSize(const uint8_t* group, uint32_t remaining);
// The short entry of a group (the last 32 bytes of FatEntryGroupSize); the group must fit.
const uint8_t* FatShortEntry(const uint8_t* group);
uint8_t* FatShortEntry(uint8_t* group);

// A file entry that is neither "." nor "..".
bool FatIsCopyableEntry(const uint8_t* group);
uint8_t FatGetAttributes(const uint8_t* group);
uint32_t FatGetFileSize(const uint8_t* group);
uint32_t FatGetStartCluster(const uint8_t* group);
void FatSetStartCluster(uint8_t* group, uint32_t cluster);

// Writes the group's name (long name when present, else the 8.3 name with its lower-case flags) as
// UTF-16 code units at text, at most room units, no terminator. Answers the length; 0 when the group
// has no valid name (broken long-name sequence, empty name); -1 when room is too small.
int FatGetEntryName(const uint8_t* group, wchar_t* text, size_t room);

// FAT entry values per width. Reading a FAT32 entry masks its 4 reserved high bits.
enum class FatWidth : uint8_t { Fat12 = 12, Fat16 = 16, Fat32 = 32 };

uint32_t FatReadEntry(FatWidth width, const uint8_t* fat, uint32_t index);
void FatWriteEntry(FatWidth width, uint8_t* fat, uint32_t index, uint32_t value);
// Number of entries a FAT of the byte size holds.
uint32_t FatEntryCapacity(FatWidth width, uint32_t fatBytes);
uint32_t FatEndOfChain(FatWidth width);
uint32_t FatBadCluster(FatWidth width);
// True for every end-of-chain value (the reserved range above the bad-cluster mark).
bool FatIsEndOfChain(FatWidth width, uint32_t value);
// Entries 0 and 1 of a new FAT.
void FatWriteMediaEntries(FatWidth width, uint8_t* fat);
// Entries 0 and 1 of a source FAT hold the media marks.
bool FatCheckMediaEntries(FatWidth width, const uint8_t* fat, uint32_t fatBytes);
// Used clusters (neither free nor bad) from 2 to maxCluster inclusive.
uint32_t FatCountUsed(FatWidth width, const uint8_t* fat, uint32_t maxCluster);
