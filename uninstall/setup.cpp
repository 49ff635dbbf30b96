/*
 * Keeps the platform and message pump of the setup actions in two unowned process-wide pointers
 * and compares paths by their text.
 */
#include "uninstall/setup_platform.h"

namespace {

clSetupPlatform* g_platform = nullptr;
MessagePump g_pump = nullptr;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

// Decided anew on each call; a reference fetched earlier does not follow a later SetSetupPlatform.
clSetupPlatform& SetupPlatform() { return g_platform ? *g_platform : SystemSetupPlatform(); }

void SetSetupPlatform(clSetupPlatform* platform) { g_platform = platform; }

void SetMessagePump(MessagePump pump) { g_pump = pump; }
MessagePump GetMessagePump() { return g_pump; }

bool SamePathText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}
