// The uninstaller's setup actions, the builders that fill a list with them, the uninstall list of
// Replikon and the registry clean-up after a successful run.
#pragma once

#include <cstdint>
#include <string>

#include "uninstall/setup_list.h"

// The main program did not close after every request.
constexpr int32_t kSetupErrorProgramStillRunning = 20004;
// The driver's service refused the stop request (the Windows error ERROR_INVALID_SERVICE_CONTROL).
constexpr int32_t kErrorServiceRefusedStop = 1052;

// A setup list of the running Windows: privileges enabled for its lifetime, window messages
// processed between steps.
class clWinSetupList : public clSetupList {
public:
    clWinSetupList();
    ~clWinSetupList() override;
    void Idle() override;

    std::string InstallFolder;   // without trailing backslash
    std::string ProductName;     // key name in registry paths
};

// Base of the uninstall actions: one target text; the same kind and target make the same action.
class clWinSetupTargetItem : public clSetupItem {
public:
    bool IsSame(const clSetupItem* other) const override;
    std::string Target;
};

// Closes the running main program through its window (20 requests about a second apart).
class clWinSetupStopApp : public clWinSetupTargetItem {
public:
    clWinSetupStopApp();
    int32_t DoStep() override;
    // Full path of the program whose window may be closed; windows of other programs are left alone.
    std::string ProgramPath;
};

// Deletes one file (five attempts); never the running program itself.
class clWinSetupDeleteFile : public clWinSetupTargetItem {
public:
    clWinSetupDeleteFile();
    int32_t DoStep() override;
};

// Removes one (empty) folder; never the running program's folder.
class clWinSetupRemoveFolder : public clWinSetupTargetItem {
public:
    clWinSetupRemoveFolder();
    int32_t DoStep() override;
};

// Removes a start-with-Windows value under HKLM and HKCU.
class clWinSetupUnregStartrun : public clWinSetupTargetItem {
public:
    clWinSetupUnregStartrun();
    int32_t DoStep() override;
};

// Removes the log-on task of the task scheduler that starts the program with Windows (where there
// is such a scheduler); a missing task or a failure is not an error.
class clWinSetupDeleteLogonTask : public clWinSetupTargetItem {
public:
    clWinSetupDeleteLogonTask();
    int32_t DoStep() override;
};

// A service of a product; compared by service name. Runs no step itself.
class clWinSetupUninstallService : public clSetupItem {
public:
    clWinSetupUninstallService();
    bool IsSame(const clSetupItem* other) const override;
    std::string ProductName;
    std::string ServiceName;
};

// Removes the kernel driver's service, keys and file unless another product still uses it.
class clWinSetupUninstallBaseSys : public clWinSetupUninstallService {
public:
    clWinSetupUninstallBaseSys();
    int32_t DoStep() override;
    // Removes the driver from the registry and the disk directly; Windows must restart.
    void Skip() override;
    std::string DriverName;
};

// ---- Builders (0, or kSetupErrorNoObject; an empty text adds nothing) -----------------------------

int32_t AddStopApp(clWinSetupList* list, const char* title, const char* programPath);
int32_t AddUnregStartRun(clWinSetupList* list, const char* name);
int32_t AddDeleteFile(clWinSetupList* list, const char* path);
int32_t AddDesktopShortcut(clWinSetupList* list, const char* name);
int32_t AddStartupShortcut(clWinSetupList* list, const char* name);
int32_t AddLogonTask(clWinSetupList* list, const char* name);
int32_t AddProgramsShortcut(clWinSetupList* list, const char* group, const char* name);
// A file of the install folder. Only a plain file name is taken: a name with a folder part, a drive
// or ".." adds nothing, so an information file cannot lead a delete elsewhere.
int32_t AddInstallFile(clWinSetupList* list, const char* name);
int32_t AddRemoveFolder(clWinSetupList* list, const char* path);
int32_t AddProgramsFolder(clWinSetupList* list, const char* group);
int32_t AddDriverRemoval(clWinSetupList* list, const char* driver);

// ---- Folders ------------------------------------------------------------------------------------

// The installed uninstaller named by an "UninstallString": surrounding quotes and arguments are
// stripped; empty unless what remains is an absolute path below a drive's root folder, without "."
// or ".." parts, whose file is Uninstall.exe.
std::string ParseUninstallString(const std::string& value);
// Folder of the installed uninstaller (from the uninstall entry); Program Files\<product> when the
// entry is missing or does not name an installed uninstaller.
std::string GetInstallFolder(const char* product);
// "<application data>\KVEX\Replikon": where the uninstaller's copy and the settings file live.
std::string GetAppDataFolder();

// Deletes "<drivers>\<driver>.SYS" (and the 32-bit system folder's one on x64); errors ignored.
void DeleteDriverFiles(const char* driver);

// ---- The uninstall of Replikon ------------------------------------------------------------------

// Fills the list with every action that removes Replikon, in order; 0 or the first builder error.
int32_t BuildUninstallList(clWinSetupList* list);
// After a run that returned 0: compatibility value, product key and uninstall entry, and the
// folders the setup made above the install folder.
void FinishUninstall(clWinSetupList* list);

// Value of the product key in which the setup names the highest folder of the install path that
// it made ("C:\Tools" for an install into "C:\Tools\Replikon" where C:\Tools was missing).
constexpr char kCreatedFolderValue[] = "CreatedFolder";
// Removes the folders between `folder` (already removed) and `created`, `created` included, from
// the inside out, each only while it is empty; nothing when `folder` does not lie inside `created`.
void RemoveCreatedParents(const std::string& folder, const std::string& created);
