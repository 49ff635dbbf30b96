#include "common/settings.h"
#include "common/settings_platform.h"

#include "common/msg_list.h"
#include "winsupport/files.h"
#include "winsupport/logon_task.h"
#include "winsupport/os.h"

namespace {

std::string g_programPath;
ShellOpenFunction g_shellOpen = nullptr;

// Names the settings folder, the ini file, the log-on task and the start-up shortcut. With another
// value, existing settings and autorun entries would no longer be found.
const char kProduct[] = "Replikon";

#ifdef _WIN32
const char kSep = '\\';
#else
const char kSep = '/';
#endif

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string GetSettingsFolder() {
    const char* base = GetSpecialFolder(IsOsNt() ? kCsidlCommonAppData : kCsidlAppData);
    std::string folder = base ? base : "";
    return folder + "\\KVEX\\" + kProduct;
}

std::string GetSettingsFile() { return GetSettingsFolder() + "\\" + kProduct + ".ini"; }

unsigned GrantSettingsFileAccess(const std::string& settingsFile) {
    return GrantUsersFileAccess(settingsFile.c_str());
}

void PrepareSettingsFolder() {
    std::string folder = GetSettingsFolder();
    // Without the folder there is nowhere to put the file, so the rest is skipped.
    if (EnsureFolder(folder.c_str()) != 0) return;
    if (!IsOsNt()) return;
    std::string file = GetSettingsFile();
    // Access can be granted only to a file that exists, so a missing one is created empty. An
    // existing file keeps its content but is granted access again on each call.
    if (!FileExists(file.c_str())) {
        FileHandle h = CreateFileForWrite(file.c_str());
        if (h == kInvalidFileHandle) return;
        CloseFileHandle(h);
    }
    GrantSettingsFileAccess(file);
}

std::string ReadLanguageSetting() { return ReadIniString(GetSettingsFile().c_str(), "Display", "Lang", ""); }

void SaveLanguageSetting() {
    const char* code = GetLanguageCode();
    WriteIniString(GetSettingsFile().c_str(), "Display", "Lang", code ? code : "");
}

bool ReadWholeDiskSetting() { return ReadIniString(GetSettingsFile().c_str(), "Clone", "WholeDisk", "0") == "1"; }

void SaveWholeDiskSetting(bool on) { WriteIniString(GetSettingsFile().c_str(), "Clone", "WholeDisk", on ? "1" : "0"); }

bool ReadVerifySetting() { return ReadIniString(GetSettingsFile().c_str(), "Clone", "Verify", "0") == "1"; }

void SaveVerifySetting(bool on) { WriteIniString(GetSettingsFile().c_str(), "Clone", "Verify", on ? "1" : "0"); }

void SetProgramPathOverride(const std::string& path) { g_programPath = path; }
void SetShellOpenFunction(ShellOpenFunction open) { g_shellOpen = open; }

std::string GetProgramPath() { return g_programPath.empty() ? QueryProgramPath() : g_programPath; }

std::string GetProgramFolder() {
    std::string path = GetProgramPath();
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return std::string();
    // The separator is kept so that file names can be appended directly: in "C:\App\Replikon.exe"
    // the cut is at 6 and the result is "C:\App\".
    return path.substr(0, cut + 1);
}

std::string GetInfoFile(const char* code) {
    return GetProgramFolder() + "Info" + (code ? code : "") + ".Ini";
}

std::string GetHelpFileName(const char* code) {
    return ReadIniString(GetInfoFile(code).c_str(), "Help", "CHM", "");
}

// Keeps a name read from an info file inside the program's folder: "help.chm" passes, while
// "..\help.chm" and "C:help.chm" do not. Two dots are refused anywhere, so "a..b.chm" fails as
// well.
bool IsBareFileName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (IsSeparator(c) || c == ':') return false;
    return name.find("..") == std::string::npos;
}

std::string ResolveHelpPath() {
    std::string folder = GetProgramFolder();
    std::string name = GetHelpFileName(GetLanguageCode());
    // The language's file must have a plain name and exist. Otherwise Info.Ini decides, and its
    // name is used without a test for existence.
    if (IsBareFileName(name) && FileExists((folder + name).c_str())) return folder + name;
    name = GetHelpFileName(nullptr);
    // A name that is not a plain file of the program's folder is not opened; the folder is.
    if (!IsBareFileName(name)) name.clear();
    return folder + name;
}

void ShellOpenDocument(const std::string& path) {
    if (g_shellOpen) g_shellOpen(path);
    else ShellOpenDefault(path);
}

void OpenHelp() { ShellOpenDocument(ResolveHelpPath()); }

// The version is tested first, so older systems are not asked for a task scheduler.
bool AutorunUsesLogonTask() { return IsOsVistaOrLater() && LogonTaskScheduler().Available(); }

bool IsAutorunOn() {
    if (StartupShortcutExists(kProduct)) return true;
    clLogonTaskScheduler& tasks = LogonTaskScheduler();
    // Asked whatever AutorunUsesLogonTask says, so an entry made either way is seen.
    return tasks.Available() && tasks.Exists(kProduct);
}

void SetAutorun(bool on) {
    clLogonTaskScheduler& tasks = LogonTaskScheduler();
    if (!on) {
        if (tasks.Available()) tasks.Delete(kProduct);
        DeleteStartupShortcut(kProduct);
        return;
    }
    if (!AutorunUsesLogonTask()) {
        CreateStartupShortcut(GetProgramPath().c_str(), kProduct, kLogonStartSwitch);
        return;
    }
    // With UAC the start-up folder does not start a program that requires elevation: a shortcut
    // left there (from a system without UAC) would only keep the check box on.
    if (tasks.Create(kProduct, GetProgramPath().c_str(), kLogonStartSwitch) == 0) DeleteStartupShortcut(kProduct);
}

int RunAutorunCommand(const char* value) {
    const std::string v = value ? value : "";
    if (v == "query") return IsAutorunOn() ? 1 : 0;
    // A null value became an empty string above and ends here too.
    if (v != "on" && v != "off") return 87;  // invalid parameter
    const bool on = v == "on";
    SetAutorun(on);
    // SetAutorun reports nothing, so the state is read back: "off" gives 31 when a shortcut or
    // task is still found.
    return IsAutorunOn() == on ? 0 : 31;  // a device attached to the system is not functioning
}
