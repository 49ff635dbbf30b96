// The files and folders that no clone copies: one table for the FAT and NTFS clones, the list of
// excluded paths of every partition and the tools that check a clone against it.
#pragma once

#include <cstddef>

// Where an entry's name starts.
enum ExcludedBase {
    kExcludedVolumeRoot = 0,    // the root of every volume; the name ends with a backslash for a folder
    kExcludedSystemFolder = 1,  // the system folder of the running Windows (system volume only)
    kExcludedWindowsFolder = 2,
    kExcludedCommonData = 3,    // the common application-data folder
};

struct ExcludedEntry {
    ExcludedBase Base;
    const wchar_t* Name;  // after the base; folders end with a backslash
};

// In the order the entries are tested and the excluded paths are added.
const ExcludedEntry* GetExcludedEntries(size_t* count);
// "root", "system", "windows" or "commondata".
const char* ExcludedBaseName(ExcludedBase base);
