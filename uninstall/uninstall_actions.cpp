/*
 * Builds the ordered list of actions that removes Replikon from the system, and carries out each
 * action in small steps. BuildUninstallList works out the install folder from the stored uninstall
 * string, then appends items through the Add functions; the list owns them and drops equal ones.
 * An item's Done counts its progress towards Steps, and for the driver item it is also the state
 * of a state machine. The order of the items matters, since files must go before the folder that
 * holds them. FinishUninstall belongs after the run, because it clears parent folders that can go
 * only once the install folder is gone.
 */
#include "uninstall/uninstall_actions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "common/msg_list.h"
#include "common/settings.h"
#include "devices/privileges.h"
#include "uninstall/relaunch.h"
#include "uninstall/setup_platform.h"
#include "winsupport/files.h"
#include "winsupport/logon_task.h"
#include "winsupport/os.h"
#include "winsupport/registry.h"

namespace {

// Used for more than the registry keys: the window title, the Run value, the logon task, the
// shortcuts and their group are all looked up under this text.
const char kProduct[] = "Replikon";
const char kProgramFile[] = "Replikon.exe";
const char kUninstallerFile[] = "Uninstall.exe";


// Changes ASCII letters only and keeps the length, so an offset found in lowered text is valid in
// the original.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Puts in a separator unconditionally, so the folder is expected without one at its end.
std::string Join(const std::string& folder, const std::string& name) { return folder + "\\" + name; }

// A copy of a special folder (the folder functions answer in a shared scratch buffer).
std::string Folder(const char* folder) { return folder ? std::string(folder) : std::string(); }

// Gives npos when there is no separator. A path that passed IsSafeAbsolutePath has one.
size_t LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

std::string TrimSpaces(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// An absolute path with at least one folder below the root, no "." or ".." part, no stream or
// wildcard characters.
bool IsSafeAbsolutePath(const std::string& path) {
    // Start is the first character after the root. A network path or a drive without a backslash,
    // such as "C:file", matches no branch and is refused.
    size_t start;
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && path[2] == '\\') {
        start = 3;
    }
#ifndef _WIN32
    else if (!path.empty() && path[0] == '/') {
        start = 1;
    }
#endif
    else {
        return false;
    }
    int parts = 0;
    size_t i = start;
    // The "<=" gives a path that ends with a separator one more, empty part, which is refused.
    // "C:\A\Uninstall.exe" yields the parts "A" and "Uninstall.exe" and passes; "C:\Uninstall.exe"
    // yields one part and fails.
    while (i <= path.size()) {
        size_t end = path.find_first_of("\\/", i);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(i, end - i);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20 || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                c == '>' || c == '|')
                return false;
        ++parts;
        i = end + 1;
    }
    return parts >= 2;   // a folder and the file
}

// Hands the item to the list. The caller must fill it in beforehand, because the list compares it
// with the others at once, and must not touch it afterwards, because an equal one is deleted.
template <class T>
int32_t AddNew(clWinSetupList* list, T* item) {
    if (!item) return kSetupErrorNoObject;
    list->AddUnique(item);
    return 0;
}

}  // namespace

// ---- clWinSetupList -------------------------------------------------------------------------------

clWinSetupList::clWinSetupList() { EnableAllPrivileges(); }

// The privileges last as long as the list object, so it must live until its last action has run.
clWinSetupList::~clWinSetupList() { DisableAllPrivileges(); }

// Runs between steps, so the uninstaller's window can still repaint and react during the run.
void clWinSetupList::Idle() { SetupPlatform().ProcessMessages(); }

// ---- Actions --------------------------------------------------------------------------------------

bool clWinSetupTargetItem::IsSame(const clSetupItem* other) const {
    // The cast gives null for another family of items. Kind is compared as well because a file and
    // a folder action can share the same target text.
    auto* o = dynamic_cast<const clWinSetupTargetItem*>(other);
    return o && o->Kind == Kind && o->Target == Target;
}

// Each step lasts about a second, so the program gets about 20 seconds to close.
clWinSetupStopApp::clWinSetupStopApp() {
    Kind = kSetupKindCloseProgram;
    Steps = 20;
}

int32_t clWinSetupStopApp::DoStep() {
    if (Done == Steps) return 0;
    if (Done > Steps) return kSetupErrorProgramStillRunning;
    clSetupPlatform& platform = SetupPlatform();
    uintptr_t window = platform.FindProgramWindow(Target.c_str(), ProgramPath.c_str());
    // No window means the program has closed or was not running; both count as success. A further
    // instance would be found by the next step.
    if (!window) {
        Done = Steps;
        return 0;
    }
    platform.CloseProgramWindow(window);
    // Waits 20 x 50 ms, pumping messages in between so that the uninstaller's own window does not
    // freeze.
    for (int i = 0; i < 20; ++i) {
        platform.ProcessMessages();
        platform.Sleep(50);
    }
    // Steps 1 to 19 raise Done from 0 to 19. The twentieth reports the error and leaves Done at
    // 19, so the item does not pass for finished.
    if (Done == Steps - 1) return kSetupErrorProgramStillRunning;
    ++Done;
    return 0;
}

// Five attempts, for a file that is held only briefly.
clWinSetupDeleteFile::clWinSetupDeleteFile() {
    Kind = kSetupKindDeleteFile;
    Steps = 5;
}

int32_t clWinSetupDeleteFile::DoStep() {
    if (Done >= Steps) return 0;
    // Windows does not delete the file of a running program, so the uninstaller's own file counts
    // as done instead of using up the attempts and failing.
    if (SamePathText(Target, SetupPlatform().RunningProgramPath())) {
        Done = Steps;
        return 0;
    }
    uint32_t error = DeleteFileForce(Target.c_str());
    if (error == 0) {
        Done = Steps;
        return 0;
    }
    SetupPlatform().Sleep(1);
    // The first four failures are swallowed while Done climbs from 0 to 4; the fifth returns the
    // system's error.
    if (Done == Steps - 1) return int32_t(error);
    ++Done;
    return 0;
}

clWinSetupRemoveFolder::clWinSetupRemoveFolder() {
    Kind = kSetupKindRemoveFolder;
    Steps = 1;
}

int32_t clWinSetupRemoveFolder::DoStep() {
    if (Done >= Steps) return 0;
    // Set before the attempt, so the folder is tried once and the item is finished even when the
    // removal returns an error.
    Done = Steps;
    std::string running = SetupPlatform().RunningProgramPath();
    size_t cut = LastSeparator(running);
    // Leaves alone the folder the running program sits in. For "C:\A\Uninstall.exe" the cut is at
    // 4, the length of "C:\A", so that folder matches; a parent or a longer name has another
    // length and does not.
    if (cut != std::string::npos && cut == Target.size() &&
        SamePathText(running.substr(0, Target.size()), Target))
        return 0;
    return int32_t(RemoveFolderForce(Target.c_str()));
}

clWinSetupUnregStartrun::clWinSetupUnregStartrun() {
    Kind = kSetupKindRemoveStartupValue;
    Steps = 1;
}

int32_t clWinSetupUnregStartrun::DoStep() {
    if (Done >= Steps) return 0;
    // The outcome is not looked at, so this action cannot fail the run.
    DeleteRunValues(Target.c_str());
    Done = Steps;
    return 0;
}

clWinSetupDeleteLogonTask::clWinSetupDeleteLogonTask() {
    Kind = kSetupKindRemoveLogonTask;
    Steps = 1;
}

int32_t clWinSetupDeleteLogonTask::DoStep() {
    if (Done >= Steps) return 0;
    clLogonTaskScheduler& tasks = LogonTaskScheduler();
    // Without a task scheduler there is no task to remove, and the item simply finishes.
    if (tasks.Available()) tasks.Delete(Target.c_str());
    Done = Steps;
    return 0;
}

// With no steps the base item counts as finished from the start; a derived class sets its own
// number.
clWinSetupUninstallService::clWinSetupUninstallService() {
    Kind = kSetupKindRemoveService;
    Steps = 0;
}

// Services are told apart by service name, not by a target text.
bool clWinSetupUninstallService::IsSame(const clSetupItem* other) const {
    auto* o = dynamic_cast<const clWinSetupUninstallService*>(other);
    return o && o->Kind == Kind && o->ServiceName == ServiceName;
}

// Done runs through these states: 0 looks for other users of the driver, 1 stops it, 2 waits, 3
// removes the service, 4 clears the registry, 5 deletes the files, 6 is the end.
clWinSetupUninstallBaseSys::clWinSetupUninstallBaseSys() { Steps = 6; }

int32_t clWinSetupUninstallBaseSys::DoStep() {
    clSetupPlatform& platform = SetupPlatform();
    int32_t state = 0;
    uint32_t error = 0;
    switch (Done) {
    case 0:
        if (DriverName.empty()) return kSetupErrorCannotRun;
        // While another product uses the driver, only this product's entry as a user is taken out.
        // The jump to 6 leaves the service, its key and its files in place.
        if (IsDriverUsedByOthers(ServiceName.c_str(), ProductName.c_str())) {
            RemoveDriverUser(ServiceName.c_str(), ProductName.c_str());
            Done = 6;
        } else {
            Done = 1;
        }
        return 0;
    case 1:
        error = platform.StopService(DriverName.c_str(), &state);
        if (error) return int32_t(error);
        // A driver that has stopped already, or whose service is missing, skips the waiting state.
        Done = state == kServiceStopped ? 3 : 2;
        return 0;
    case 2:
        // Waits while the service is stopping. Any other state means the stop request was refused
        // (StopService leaves the queried state when the control fails): the driver would never
        // stop, so the action fails and the list gives it up.
        error = platform.QueryServiceState(DriverName.c_str(), &state);
        if (error) return int32_t(error);
        if (state == kServiceStopped) Done = 3;
        else if (state != kServiceStopPending) return kErrorServiceRefusedStop;
        // While the stop is pending Done stays at 2, so the next step asks again.
        return 0;
    case 3:
        error = platform.RemoveService(DriverName.c_str());
        // An error leaves Done at 3, with the registry entries and the driver file still
        // untouched.
        if (error) return int32_t(error);
        Done = 4;
        return 0;
    case 4:
        RemoveDriverUser(ServiceName.c_str(), ProductName.c_str());
        DeleteProductKey(ServiceName.c_str());
        Done = 5;
        return 0;
    case 5:
        DeleteDriverFiles(DriverName.c_str());
        Done = 6;
        return 0;
    case 6:
        return 0;
    default:
        return kSetupErrorCannotRun;
    }
}

// Giving up still clears what can be cleared without the service manager: the user entry, the keys
// and the files. A driver that would not stop may still be loaded, hence the request for a
// restart. The name checks matter because an empty driver name is one of the errors that DoStep
// reports.
void clWinSetupUninstallBaseSys::Skip() {
    RemoveDriverUser(ServiceName.c_str(), ProductName.c_str());
    if (!ServiceName.empty()) DeleteProductKey(ServiceName.c_str());
    if (!DriverName.empty()) {
        DeleteDriverFiles(DriverName.c_str());
        if (IsOsNt()) DeleteServiceKey(DriverName.c_str());
    }
    NeedsReboot = true;
    Done = Steps;
}

// Results are ignored, and a folder the system does not report is passed over. The name "abc"
// stands for the file "abc.SYS".
void DeleteDriverFiles(const char* driver) {
    if (!driver || !*driver) return;
    std::string name = std::string(driver) + ".SYS";
    std::string drivers = Folder(GetDriversFolder());
    if (!drivers.empty()) DeleteFileForce(Join(drivers, name).c_str());
    // A 64-bit Windows has a second system folder for 32-bit programs, and its drivers folder is
    // cleared of the same file name.
    if (GetOsArchitecture() == archX64) {
        std::string system32 = Folder(GetSystemWow64Folder());
        if (!system32.empty()) DeleteFileForce((system32 + "\\drivers\\" + name).c_str());
    }
}

// ---- Builders -------------------------------------------------------------------------------------

int32_t AddStopApp(clWinSetupList* list, const char* title, const char* programPath) {
    // Here, as in the other builders, missing input adds nothing and returns 0. The only error a
    // builder gives is for an item that could not be created.
    if (!list || !title || !*title) return 0;
    auto* item = new (std::nothrow) clWinSetupStopApp;
    if (item) {
        item->Target = title;
        item->ProgramPath = programPath ? programPath : "";
    }
    return AddNew(list, item);
}

int32_t AddUnregStartRun(clWinSetupList* list, const char* name) {
    if (!list || !name || !*name) return 0;
    auto* item = new (std::nothrow) clWinSetupUnregStartrun;
    if (item) item->Target = name;
    return AddNew(list, item);
}

int32_t AddDeleteFile(clWinSetupList* list, const char* path) {
    if (!list || !path || !*path) return 0;
    auto* item = new (std::nothrow) clWinSetupDeleteFile;
    if (item) item->Target = path;
    return AddNew(list, item);
}

int32_t AddDesktopShortcut(clWinSetupList* list, const char* name) {
    if (!name || !*name) return 0;
    std::string folder = Folder(GetDesktopFolder());
    // Without this check an unknown folder would turn the path into "\name.LNK", at the root of
    // the current drive.
    if (folder.empty()) return 0;
    return AddDeleteFile(list, (Join(folder, name) + ".LNK").c_str());
}

int32_t AddStartupShortcut(clWinSetupList* list, const char* name) {
    if (!name || !*name) return 0;
    std::string folder = Folder(GetStartupFolder());
    if (folder.empty()) return 0;
    return AddDeleteFile(list, (Join(folder, name) + ".LNK").c_str());
}

int32_t AddLogonTask(clWinSetupList* list, const char* name) {
    if (!list || !name || !*name) return 0;
    auto* item = new (std::nothrow) clWinSetupDeleteLogonTask;
    if (item) item->Target = name;
    return AddNew(list, item);
}

int32_t AddProgramsShortcut(clWinSetupList* list, const char* group, const char* name) {
    if (!group || !*group || !name || !*name) return 0;
    std::string folder = Folder(GetProgramsFolder());
    if (folder.empty()) return 0;
    return AddDeleteFile(list, (Join(Join(folder, group), name) + ".LNK").c_str());
}

int32_t AddInstallFile(clWinSetupList* list, const char* name) {
    // The name may come from an information file, so it must be a bare file name; one with folders
    // in it could lead out of the install folder. Such a name is passed over without an error.
    if (!list || !name || !IsBareFileName(name) || list->InstallFolder.empty()) return 0;
    return AddDeleteFile(list, Join(list->InstallFolder, name).c_str());
}

int32_t AddRemoveFolder(clWinSetupList* list, const char* path) {
    if (!list || !path || !*path) return 0;
    auto* item = new (std::nothrow) clWinSetupRemoveFolder;
    if (item) item->Target = path;
    return AddNew(list, item);
}

int32_t AddProgramsFolder(clWinSetupList* list, const char* group) {
    if (!group || !*group) return 0;
    std::string folder = Folder(GetProgramsFolder());
    if (folder.empty()) return 0;
    return AddRemoveFolder(list, Join(folder, group).c_str());
}

int32_t AddDriverRemoval(clWinSetupList* list, const char* driver) {
    if (!list || !driver || !*driver) return 0;
    auto* item = new (std::nothrow) clWinSetupUninstallBaseSys;
    if (item) {
        // The product name is copied from the list, so the list must have it before this call.
        // Service and driver share one name.
        item->ProductName = list->ProductName;
        item->ServiceName = driver;
        item->DriverName = driver;
    }
    return AddNew(list, item);
}

// ---- Folders --------------------------------------------------------------------------------------

std::string ParseUninstallString(const std::string& value) {
    // Gives an empty string for whatever does not name an uninstaller by a full path, because the
    // folder taken from the result is later emptied and removed.
    std::string text = TrimSpaces(value);
    std::string path;
    if (!text.empty() && text[0] == '"') {
        // Anything after the closing quote, such as switches, is ignored; without a closing quote
        // the value is refused.
        size_t close = text.find('"', 1);
        if (close == std::string::npos) return std::string();
        path = text.substr(1, close - 1);
    } else {
        // Unquoted: the path ends at the first "Uninstall.exe" that is followed by the end or a blank.
        std::string lower;
        for (char c : text) lower += Lower(c);
        const std::string file = "uninstall.exe";
        size_t at = 0;
        // A blank inside a folder name does no harm, since the search is for the file name. In
        // "C:\Uninstall.exe.d\Uninstall.exe /s" the first match is followed by a dot and passed
        // over, and the second ends the path.
        while ((at = lower.find(file, at)) != std::string::npos) {
            size_t end = at + file.size();
            if (end == text.size() || text[end] == ' ' || text[end] == '\t') {
                path = text.substr(0, end);
                break;
            }
            at = end;
        }
    }
    // Also catches the unquoted value in which no match was found, as the path is then still
    // empty. Past this point a separator is certain to exist.
    if (!IsSafeAbsolutePath(path)) return std::string();
    size_t cut = LastSeparator(path);
    if (!SamePathText(path.substr(cut + 1), kUninstallerFile)) return std::string();
    return path;
}

std::string GetInstallFolder(const char* product) {
    std::string uninstaller = ParseUninstallString(ReadUninstallString(product));
    // With no usable uninstall string, the default place under the program files folder is
    // assumed.
    if (uninstaller.empty()) return Join(Folder(GetProgramFilesFolder()), product ? product : "");
    return uninstaller.substr(0, LastSeparator(uninstaller));
}

std::string GetAppDataFolder() { return GetSettingsFolder(); }

// ---- The uninstall of Replikon --------------------------------------------------------------------

namespace {

// The help file and the information file of one language ("" for none).
int32_t AddInfoFiles(clWinSetupList* list, const std::string& code) {
    // An empty code gives "Info.Ini", the code "ABC" gives "InfoABC.Ini".
    std::string info = "Info" + code + ".Ini";
    // The information file of the install folder names the help file; the one beside the running
    // uninstaller (when it runs from there) is read too.
    std::string names[2] = {
        ReadIniString(Join(list->InstallFolder, info).c_str(), "Help", "CHM", ""),
        ReadIniString((GetProgramFolder() + info).c_str(), "Help", "CHM", ""),
    };
    // The names are read while the list is built, since the run deletes the information files.
    // When both files name the same help file, the list keeps one item.
    for (const std::string& name : names) {
        if (name.empty()) continue;
        if (int32_t error = AddInstallFile(list, name.c_str())) return error;
    }
    return AddInstallFile(list, info.c_str());
}

}  // namespace

int32_t BuildUninstallList(clWinSetupList* list) {
    if (!list) return kSetupErrorCannotRun;
    // The folder and the product name come first because the builders below read them from the
    // list.
    list->InstallFolder = GetInstallFolder(kProduct);
    list->ProductName = kProduct;
    list->NeedsReboot = false;
    // One action that fails does not keep the rest from running. Cancelled has to be cleared too,
    // as a new list starts with it set.
    list->ContinueOnError = true;
    list->Cancelled = false;

    const std::string program = Join(list->InstallFolder, kProgramFile);
    int32_t error;
    // The program is closed first, because its file cannot be deleted while it runs.
    if ((error = AddStopApp(list, kProduct, program.c_str()))) return error;
    if ((error = AddUnregStartRun(list, kProduct))) return error;
    if ((error = AddDesktopShortcut(list, kProduct))) return error;
    if ((error = AddStartupShortcut(list, kProduct))) return error;
    if ((error = AddLogonTask(list, kProduct))) return error;
    if ((error = AddProgramsShortcut(list, kProduct, kProduct))) return error;
    if ((error = AddInstallFile(list, kProgramFile))) return error;
    if ((error = AddInfoFiles(list, std::string()))) return error;
    // The list of languages may be absent; the files without a language code are listed in either
    // case.
    if (LanguageList) {
        for (clKvexObject* o = LanguageList->First; o; o = o->Next) {
            auto* language = static_cast<clMsgObject*>(o);
            // Reads at most three characters, so a code that fills its field without a terminating
            // zero is handled.
            if ((error = AddInfoFiles(list, std::string(language->Code, strnlen(language->Code, 3))))) return error;
        }
    }
    if (IsOsNt() && (error = AddDriverRemoval(list, kDriverName))) return error;
    // From here the order is contents before container: the last shortcut before its group folder,
    // and the uninstaller's file before the install folder.
    if ((error = AddProgramsShortcut(list, kProduct, "Uninstall"))) return error;
    if ((error = AddProgramsFolder(list, kProduct))) return error;
    if ((error = AddInstallFile(list, kUninstallerFile))) return error;
    if ((error = AddRemoveFolder(list, list->InstallFolder.c_str()))) return error;
    if ((error = AddDeleteFile(list, GetSettingsFile().c_str()))) return error;
    return 0;
}

void RemoveCreatedParents(const std::string& folder, const std::string& created) {
    // An empty name means no folder was recorded as made by the setup, so none is removed.
    if (created.empty() || created.size() > folder.size()) return;
    // The folder lies inside the one the setup made (or is that one).
    if (!std::equal(created.begin(), created.end(), folder.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
        return;
    // The match must end at a separator: "C:\Kv" is a prefix of "C:\Kvex\Replikon" but not a
    // folder above it.
    if (folder.size() > created.size() && folder[created.size()] != '\\' && folder[created.size()] != '/') return;
    std::string path = folder;
    // With folder "C:\A\B\C" and created "C:\A", the walk tries "C:\A\B", then "C:\A", and stops.
    // The install folder itself is not tried here; it has its own item in the list.
    while (path.size() > created.size()) {
        const size_t cut = LastSeparator(path);
        if (cut == std::string::npos) break;
        path = path.substr(0, cut);
        if (path.size() < created.size()) break;
        // Only an empty folder goes; the first one that stays ends the walk.
        if (RemoveFolderForce(path.c_str()) != 0) break;
    }
}

void FinishUninstall(clWinSetupList* list) {
    // Without a list the folder is worked out from the stored uninstall string, so this must come
    // before the uninstall key is deleted.
    std::string folder = list ? list->InstallFolder : GetInstallFolder(kProduct);
    DeleteAppCompatLayer(Join(folder, kProgramFile).c_str());
    // The folders the setup made above the install folder (it names the highest) go once empty.
    std::string created;
    if (clRegKey* key = OpenRegKeyReadOnly(kHkeyLocalMachine, Join(kKvexSoftwareKey, kProduct).c_str())) {
        // The value lies in the product's key, so it has to be read before that key goes.
        key->ReadString(kCreatedFolderValue, &created);
        CloseRegKey(key);
    }
    RemoveCreatedParents(folder, created);
    DeleteProductKey(kProduct);
    DeleteUninstallKey(kProduct);
    // The maker's key, made by the setup, goes with the last of its products.
    if (clRegKey* maker = OpenRegKeyReadOnly(kHkeyLocalMachine, kKvexSoftwareKey)) {
        // Checked after the product's own key is gone, since that key would otherwise count as a
        // remaining one. A single key or value left by another product keeps the maker's key.
        bool empty = maker->GetKeyNames().empty() && maker->GetValueNames().empty();
        CloseRegKey(maker);
        if (empty) DeleteRegKey(kHkeyLocalMachine, kKvexSoftwareKey);
    }
    ScheduleCopyRemoval();
}
