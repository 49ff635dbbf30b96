// The registry of this build (the system's on Windows, one in memory natively); one implementation
// per build.
#pragma once

#include "winsupport/registry.h"

// Opens the key for reading, or for writing with `write`, creating it and missing parents with
// `create`; null when that fails.
clRegKey* PlatformOpenRegKey(RegRoot root, const char* path, bool write, bool create);
// Deletes the key and everything below it; true when it is gone (also when it never existed).
bool PlatformDeleteRegTree(RegRoot root, const char* path);
