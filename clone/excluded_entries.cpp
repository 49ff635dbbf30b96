/*
 * Hands out one constant table of excluded names with its length, and gives each base a text
 * label.
 */
#include "clone/excluded_entries.h"

namespace {

const ExcludedEntry kEntries[] = {
    {kExcludedVolumeRoot, L"PAGEFILE.SYS"},
    {kExcludedVolumeRoot, L"HIBERFIL.SYS"},
    {kExcludedVolumeRoot, L"RECYCLER\\"},
    {kExcludedVolumeRoot, L"RECYCLED\\"},
    {kExcludedVolumeRoot, L"$RECYCLE.BIN\\"},
    {kExcludedSystemFolder, L"\\config\\system.log"},
    {kExcludedSystemFolder, L"\\config\\software.log"},
    {kExcludedWindowsFolder, L"\\Prefetch\\"},
    {kExcludedCommonData, L"\\KVEX\\Tmp\\"},
};

}  // namespace

// The table is static, so the caller never frees it. count may be null, and it follows the array
// when a row is added.
const ExcludedEntry* GetExcludedEntries(size_t* count) {
    if (count) *count = sizeof(kEntries) / sizeof(kEntries[0]);
    return kEntries;
}

const char* ExcludedBaseName(ExcludedBase base) {
    switch (base) {
        case kExcludedVolumeRoot: return "root";
        case kExcludedSystemFolder: return "system";
        case kExcludedWindowsFolder: return "windows";
        case kExcludedCommonData: return "commondata";
    }
    return "";
}
