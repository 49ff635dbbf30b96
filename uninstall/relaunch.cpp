/*
 * Moves the running uninstaller out of its installed place and later clears away the copy.
 * RelaunchFromCopy goes on only when the running path equals the registered one;
 * ScheduleCopyRemoval, meant for the copy, acts only when the running path is the copy's. Both
 * build that path from the same folder and file name, and the two must stay alike or the copy
 * would not know itself.
 */
#include "uninstall/relaunch.h"

#include <string>

#include "uninstall/setup_platform.h"
#include "uninstall/uninstall_actions.h"
#include "winsupport/files.h"
#include "winsupport/registry.h"

bool RelaunchFromCopy(const char* product) {
    std::string registered = ParseUninstallString(ReadUninstallString(product));
    if (registered.empty()) return false;
    clSetupPlatform& platform = SetupPlatform();
    if (!SamePathText(platform.RunningProgramPath(), registered)) return false;

    std::string folder = GetAppDataFolder();
    std::string copy = folder + "\\Uninstall.exe";
    if (CreateFolderPath(folder.c_str()) != 0) return false;
    // A read-only file left by an earlier run could not be overwritten.
    if (FileExists(copy.c_str())) SetFileReadOnly(copy.c_str(), false);
    if (CopyFileTo(registered.c_str(), copy.c_str()) != 0) return false;
    return platform.StartVerifiedCopy(copy, registered, folder);
}

void ScheduleCopyRemoval() {
    clSetupPlatform& platform = SetupPlatform();
    const std::string folder = GetAppDataFolder();
    const std::string copy = folder + "\\Uninstall.exe";
    // Queued from the inside out, file before folder, because a folder must be empty when its turn
    // comes.
    if (!SamePathText(platform.RunningProgramPath(), copy) || !platform.DeleteAtRestart(copy)) return;
    // The copy's folder and the maker's folder above it, each when the one below is all it holds.
    if (platform.CountFolderEntries(folder) != 1 || !platform.DeleteAtRestart(folder)) return;
    const size_t cut = folder.rfind('\\');
    if (cut == std::string::npos || cut == 0) return;
    const std::string maker = folder.substr(0, cut);
    if (platform.CountFolderEntries(maker) == 1) platform.DeleteAtRestart(maker);
}
