// Program path and the shell's default verb.
#include <windows.h>
#include <shellapi.h>

#include "common/settings.h"

std::string QueryProgramPath() {
    char buffer[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    // A path too long for the buffer is cut and the given size returned, so n reaching MAX_PATH
    // means an incomplete path.
    if (n == 0 || n >= MAX_PATH) return std::string();
    return std::string(buffer, n);
}

void ShellOpenDefault(const std::string& path) {
    ShellExecuteA(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
