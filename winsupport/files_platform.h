// Primitives the file functions are built on; one implementation per build. Results are 0 or a
// Windows error number.
#pragma once

#include <cstdint>

enum PathKind { kPathMissing = 0, kPathFile = 1, kPathFolder = 2 };

PathKind PlatformPathKind(const char* path);
uint32_t PlatformCreateDirectory(const char* path);       // 183 when it exists
uint32_t PlatformShellCreateDirectory(const char* path);  // the shell's result, creating parents
uint32_t PlatformSetNormalAttributes(const char* path);
uint32_t PlatformDeleteFile(const char* path);
uint32_t PlatformRemoveDirectory(const char* path);
uint32_t PlatformCopyFile(const char* source, const char* target);  // overwrites
const void* PlatformFindResource(uintptr_t module, const char* type, uint16_t number, uint32_t* size,
                                 uint32_t* error);
