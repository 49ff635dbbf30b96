#include "winsupport/files.h"

#include <cstring>
#include <map>
#include <string>

#include "winsupport/files_platform.h"
#include "winsupport/os.h"
#include "winsupport/text.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The part before the last separator; false when there is none.
bool ParentOf(const std::string& path, std::string* parent) {
    // The index runs one ahead because size_t cannot go below zero. "C:\a\b" gives "C:\a", while
    // "\a" gives an empty parent and still returns true.
    for (size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) {
            *parent = path.substr(0, i - 1);
            return true;
        }
    }
    return false;
}

// Climbs until an existing folder is found, then creates the missing levels on the way back. For
// "C:\a\b" with only "C:\a" present, one recursive call returns 0 and then b is created.
uint32_t CreateFolderPathDepth(const std::string& path, int depth) {
    if (depth > 256) return kErrPathNotFound;
    PathKind kind = PlatformPathKind(path.c_str());
    if (kind == kPathFolder) return 0;
    if (kind == kPathFile) return kErrFileExists;
    std::string parent;
    // A missing name without a separator, such as "data", has no parent to climb to and fails
    // here.
    if (!ParentOf(path, &parent)) return kErrPathNotFound;
    // An empty parent is the root of an absolute path.
    if (!parent.empty()) {
        uint32_t error = CreateFolderPathDepth(parent, depth + 1);
        if (error) return error;
    }
    uint32_t error = PlatformCreateDirectory(path.c_str());
    // The folder may have appeared since the kind check, so "already exists" counts as success.
    return error == kErrAlreadyExists ? 0 : error;
}

// Holds only the pointer, so the registered bytes must stay valid until the entry is erased or
// replaced.
struct RegisteredResource {
    const void* data;
    uint32_t size;
};

std::map<uint16_t, RegisteredResource>& Registered() {
    static std::map<uint16_t, RegisteredResource> resources;
    return resources;
}

}  // namespace

bool FileExists(const char* path) { return path && PlatformPathKind(path) == kPathFile; }
bool FolderExists(const char* path) { return path && PlatformPathKind(path) == kPathFolder; }

uint32_t CreateFolderPath(const char* path) {
    if (!path || !path[0]) return kErrPathNotFound;
    std::string p = path;
    while (p.size() > 1 && IsSeparator(p.back())) p.pop_back();
    return CreateFolderPathDepth(p, 0);
}

uint32_t EnsureFolder(const char* path) {
    if (!path || !path[0]) return kErrPathNotFound;
    PathKind kind = PlatformPathKind(path);
    if (kind == kPathFolder) return 0;
    if (kind == kPathFile) return kErrFileExists;
    uint32_t result = PlatformShellCreateDirectory(path);
    if (result == 0 || result == kErrFileExists || result == kErrAlreadyExists) {
        // An "exists" answer could also mean a file, so the kind is checked again. Every other
        // outcome falls through to the level-by-level creation, whose error the caller gets.
        if (PlatformPathKind(path) == kPathFolder) return 0;
    }
    return CreateFolderPath(path);
}

uint32_t DeleteFileForce(const char* path) {
    if (!path || !path[0]) return kErrFileNotFound;
    // Windows refuses to delete a read-only file, so attributes are reset first. If that fails
    // while the path still exists, deletion is tried anyway and its result decides.
    uint32_t error = PlatformSetNormalAttributes(path);
    if (error && PlatformPathKind(path) == kPathMissing) return 0;
    error = PlatformDeleteFile(path);
    if (error == kErrFileNotFound || (error == kErrPathNotFound && PlatformPathKind(path) == kPathMissing)) return 0;
    return error;
}

uint32_t RemoveFolderForce(const char* path) {
    if (!path || !path[0]) return kErrPathNotFound;
    uint32_t error = PlatformSetNormalAttributes(path);
    if (error && PlatformPathKind(path) == kPathMissing) return 0;
    return PlatformRemoveDirectory(path);
}

uint32_t PrepareTarget(const char* path) {
    if (!path || !path[0]) return kErrPathNotFound;
    std::string parent;
    if (ParentOf(path, &parent) && !parent.empty()) {
        uint32_t error = EnsureFolder(parent.c_str());
        if (error) return error;
    }
    // The result is ignored, but the call matters for an existing read-only target, which would
    // make the copy fail.
    PlatformSetNormalAttributes(path);  // it may not exist yet
    return 0;
}

uint32_t CopyFileTo(const char* source, const char* target) {
    if (!source || !source[0]) return kErrFileNotFound;
    uint32_t error = PrepareTarget(target);
    if (error) return error;
    return PlatformCopyFile(source, target);
}

// ---- Resources --------------------------------------------------------------------------------

const void* FindResourceData(uintptr_t module, const char* type, uint16_t number, uint32_t* sizeOut,
                             uint32_t* errorOut) {
    uint32_t size = 0;
    uint32_t error = 0;
    const void* data = type ? PlatformFindResource(module, type, number, &size, &error) : nullptr;
    if (!type) error = 87;
    if (!data && !error) error = 1813;  // resource type not found
    if (sizeOut) *sizeOut = data ? size : 0;
    // Exactly one outcome is reported: data with error 0, or null with size 0 and a nonzero error.
    if (errorOut) *errorOut = data ? 0 : error;
    return data;
}

const void* LoadBinResource(uint16_t number, uint32_t* sizeOut) {
    auto it = Registered().find(number);
    if (it != Registered().end()) {
        if (sizeOut) *sizeOut = it->second.size;
        return it->second.data;
    }
    return FindResourceData(0, "BINRES", number, sizeOut, nullptr);
}

void RegisterBinResource(uint16_t number, const void* data, uint32_t size) {
    // Null data removes the entry, so later loads of this number reach the executable's resource
    // again.
    if (!data) Registered().erase(number);
    else Registered()[number] = RegisteredResource{data, size};
}

// ---- Raw files built on the handle functions --------------------------------------------------

void* ReadWholeFile(FileHandle handle, uint32_t* sizeOut) {
    int64_t size = GetFileSize64(handle);
    // Accepts 1 to 4294967295 bytes, which keeps the cast below lossless. An empty file gives
    // null, just like a failure.
    if (size <= 0 || size >= 0x100000000LL) return nullptr;
    if (SeekFile(handle, 0) != 0) return nullptr;
    uint32_t n = static_cast<uint32_t>(size);
    void* data = AllocZeroed(n);
    if (!data) return nullptr;
    uint32_t done = 0;
    while (done < n) {
        // A read may return less than asked: with 10 bytes wanted and 6 received, the next pass
        // asks for 4 at offset 6. Zero ends the loop.
        uint32_t got = ReadFileAt(handle, done, static_cast<char*>(data) + done, n - done);
        if (got == 0) break;
        done += got;
    }
    // A partial block is never handed out, and sizeOut stays untouched on failure.
    if (done != n) {
        FreeBlock(data);
        return nullptr;
    }
    if (sizeOut) *sizeOut = n;
    return data;
}

void* LoadFile(const char* path, uint32_t* sizeOut) {
    FileHandle handle = OpenFileForRead(path);
    if (handle == kInvalidFileHandle) return nullptr;
    void* data = ReadWholeFile(handle, sizeOut);
    CloseFileHandle(handle);
    return data;
}

// ---- Start-up shortcut --------------------------------------------------------------------------

std::string GetStartupShortcutPath(const char* name) {
    if (!name || !name[0]) return std::string();
    const char* folder = GetStartupFolder();
    if (!folder) return std::string();
    return std::string(folder) + "\\" + name + ".LNK";
}

uint32_t CreateStartupShortcut(const char* target, const char* name, const char* arguments) {
    const char* folder = GetStartupFolder();
    if (!folder) return kErrPathNotFound;
    std::string copy = folder;
    return CreateShortcut(target, name, copy.c_str(), arguments);
}

// A shortcut that is already gone counts as success, but an empty name or unknown start-up folder
// is an error.
uint32_t DeleteStartupShortcut(const char* name) {
    std::string path = GetStartupShortcutPath(name);
    if (path.empty()) return kErrPathNotFound;
    return DeleteFileForce(path.c_str());
}

bool StartupShortcutExists(const char* name) {
    std::string path = GetStartupShortcutPath(name);
    return !path.empty() && FileExists(path.c_str());
}
