/*
 * Reads test folders from the environment and joins paths with the separator of the platform.
 */
#include "tests/support/test_env.h"

#include <cstdlib>

std::string TestPath(const char* variable) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return std::string();
    std::string path(v);
#ifdef _WIN32
    // Only absolute Unix paths are converted: /tmp/a becomes Z:\tmp\a, while a path with a drive
    // letter stays as it is.
    if (!path.empty() && path[0] == '/') {
        for (char& c : path)
            if (c == '/') c = '\\';
        path = "Z:" + path;
    }
#endif
    return path;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
#ifdef _WIN32
    const char sep = '\\';
#else
    const char sep = '/';
#endif
    if (folder.empty()) return name;
    if (folder.back() == sep) return folder + name;
    return folder + sep + name;
}
