// Settings file (the language choice), info files (the help file name), help and autorun.
// Portable; paths are narrow (system code page on Windows, UTF-8 natively).
#pragma once

#include <string>

// "<common application data>\KVEX\Replikon" on the NT family, the user's application data otherwise.
std::string GetSettingsFolder();
// Replikon.ini inside the settings folder.
std::string GetSettingsFile();
// Makes sure the settings folder exists and that the settings file can be written by runs without
// elevation: the file (created empty when missing) lets the users group read and write its data.
// The folders keep their own, administrators-only rights. Failures are not reported.
void PrepareSettingsFolder();
// Grants the users group read and write of the settings file's data; 0 or the Windows error.
unsigned GrantSettingsFileAccess(const std::string& settingsFile);

// "Display" / "Lang"; empty when unset.
std::string ReadLanguageSetting();
// Writes the current language code (empty without a language); nothing when the value is stored.
void SaveLanguageSetting();

// "Clone" / "WholeDisk": the free space of a larger target goes to the largest volume ("1") or
// every partition keeps its size (anything else, the default).
bool ReadWholeDiskSetting();
void SaveWholeDiskSetting(bool on);

// "Clone" / "Verify": the target is read back and compared with the source after the clone ("1")
// or not (anything else, the default).
bool ReadVerifySetting();
void SaveVerifySetting(bool on);

// Folder of the running program with its trailing separator.
std::string GetProgramFolder();
// Full path of the running program.
std::string GetProgramPath();
// "Info<code>.Ini" (or "Info.Ini" for an empty or null code) in the program's folder.
std::string GetInfoFile(const char* code);
// "Help" / "CHM" of that info file; empty when unset.
std::string GetHelpFileName(const char* code);
// True for a plain file name: not empty, no folder separators, no "..", no drive or stream colon.
bool IsBareFileName(const std::string& name);
// Opens the language's help file, else the one named by Info.Ini (else the program's folder).
void OpenHelp();
// The path OpenHelp would open.
std::string ResolveHelpPath();

// Autorun: with UAC (Vista and later, where the task scheduler answers) a log-on task that starts
// the program with the highest privileges; without, the shortcut in the start-up folder. On while
// either is in place; switching off removes both.
bool AutorunUsesLogonTask();
// The command-line switch of the start at log-on (task and shortcut): the program stays in the
// notification area; any other start shows its window.
constexpr const char* kLogonStartSwitch = "/tray";
bool IsAutorunOn();
void SetAutorun(bool on);
// The setup's command "/autorun on|off|query": autorun set or read exactly as the setting window
// does it, without a window. Exit code: on/off 0 when autorun is then as asked, 31 otherwise;
// query 1 when on, 0 when off; 87 for any other value.
int RunAutorunCommand(const char* value);

// Test seams: where the program lives, and what opens a document. Empty / null restore the real ones.
void SetProgramPathOverride(const std::string& path);
using ShellOpenFunction = void (*)(const std::string& path);
void SetShellOpenFunction(ShellOpenFunction open);
// Opens a document with the shell's default program (through the seam above).
void ShellOpenDocument(const std::string& path);
