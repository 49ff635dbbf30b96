// Files with 64-bit offsets, folders, binary resources, INI values and start-up shortcuts.
// Portable declarations; failures are results (0 / a Windows error number, null, false).
// Paths are narrow: the system code page in the Win32 build, UTF-8 in the native build, where '/'
// separates folders as well as '\'.
#pragma once

#include <cstdint>
#include <string>

// ---- Raw files --------------------------------------------------------------------------------

using FileHandle = uintptr_t;
constexpr FileHandle kInvalidFileHandle = ~static_cast<FileHandle>(0);

// 64-bit size; -1 for an invalid handle or a failing query.
int64_t GetFileSize64(FileHandle handle);
// Moves to `offset` from the start; 0 or the Windows error.
uint32_t SeekFile(FileHandle handle, uint64_t offset);
// Seeks and reads; the bytes read, 0 on any failure.
uint32_t ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count);
// Writes at the current position; the bytes written, 0 on failure.
uint32_t WriteFileAll(FileHandle handle, const void* buffer, uint32_t count);
void CloseFileHandle(FileHandle handle);
// Creates or truncates for writing, not shared.
FileHandle CreateFileForWrite(const char* path);
// Opens an existing file for reading, shared for reading.
FileHandle OpenFileForRead(const char* path);
// Allocated contents (caller frees with FreeBlock); null for an empty file, a file of 4 GiB or more or
// a failing read.
void* ReadWholeFile(FileHandle handle, uint32_t* sizeOut);
void* LoadFile(const char* path, uint32_t* sizeOut);
// Error of the last failing call on this thread (Windows numbers).
uint32_t GetLastFileError();

// ---- Folders and files (0 or a Windows error) -------------------------------------------------

enum : uint32_t {
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrAccessDenied = 5,
    kErrFileExists = 80,
    kErrAlreadyExists = 183,
};

bool FileExists(const char* path);    // exists and is not a folder
bool FolderExists(const char* path);
// Creates the folder and every missing parent.
uint32_t CreateFolderPath(const char* path);
// Makes sure the folder exists (through the shell, else CreateFolderPath).
uint32_t EnsureFolder(const char* path);
// Clears the attributes and deletes; a missing file counts as success.
uint32_t DeleteFileForce(const char* path);
// Clears the attributes and removes the (empty) folder; a missing folder counts as removed.
uint32_t RemoveFolderForce(const char* path);
// EnsureFolder of the parent, then the file's attributes set to normal.
uint32_t PrepareTarget(const char* path);
// Copies, overwriting the target.
uint32_t CopyFileTo(const char* source, const char* target);
// Sets or clears the read-only attribute (tests, installation state).
uint32_t SetFileReadOnly(const char* path, bool readOnly);
bool IsFileReadOnly(const char* path);

// ---- Resources --------------------------------------------------------------------------------

// Data (owned by the module; module 0 = the program's executable) and size of a resource of the
// given type and number; null with the Windows error.
const void* FindResourceData(uintptr_t module, const char* type, uint16_t number, uint32_t* sizeOut,
                             uint32_t* errorOut);
// A "BINRES" resource of the program; null on any error.
const void* LoadBinResource(uint16_t number, uint32_t* sizeOut);
// Makes `data` (not copied; must outlive its use) answer LoadBinResource(number) ahead of the
// executable's resources. For builds without resources (native) and tests; null data removes it.
void RegisterBinResource(uint16_t number, const void* data, uint32_t size);

// ---- INI values -------------------------------------------------------------------------------

// The value, or `defaultValue` for an empty key, a missing file or a missing value.
std::string ReadIniString(const char* file, const char* section, const char* key, const char* defaultValue);
// Writes only when the stored value differs; true unless the file could not be written.
// A newly written file's data becomes readable and writable by the local users group.
bool WriteIniString(const char* file, const char* section, const char* key, const char* value);
// Lets the local users group read and write the file's data (no delete, no change of permissions).
// 0 or the Windows error; does nothing (0) where the system has no access lists.
uint32_t GrantUsersFileAccess(const char* path);

// ---- Start-up shortcut --------------------------------------------------------------------------

// Writes "<folder>\<name>.LNK" pointing at target (hidden window, icon of target). 0 or the error.
uint32_t CreateShortcut(const char* target, const char* name, const char* folder, const char* arguments = nullptr);
uint32_t CreateStartupShortcut(const char* target, const char* name, const char* arguments = nullptr);
uint32_t DeleteStartupShortcut(const char* name);
bool StartupShortcutExists(const char* name);
// Path "<folder>\<name>.LNK" of a shortcut in the start-up folder; empty when that folder is unknown.
std::string GetStartupShortcutPath(const char* name);
// Target of a shortcut file; empty when it cannot be read.
std::string ReadShortcutTarget(const char* linkPath);
