// Program path and document opening of the native build.
#include <unistd.h>

#include "common/settings.h"

std::string QueryProgramPath() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

// Nothing opens documents natively.
void ShellOpenDefault(const std::string&) {}
