// Prints the entries that no clone copies, one a line: the base ("root" for the root of every
// volume, "system", "windows" or "commondata" for the running Windows' folders) and the name after
// it with "/" for "\"; a folder ends with "/". The check scripts filter their tree listings with it.
#include <cstdio>

#include "clone/excluded_entries.h"

int main() {
    size_t count = 0;
    const ExcludedEntry* entries = GetExcludedEntries(&count);
    for (size_t i = 0; i < count; ++i) {
        const wchar_t* name = entries[i].Name;
        if (*name == L'\\') ++name;
        std::printf("%s ", ExcludedBaseName(entries[i].Base));
        for (; *name; ++name) std::putchar(*name == L'\\' ? '/' : char(*name));
        std::putchar('\n');
    }
    return 0;
}
