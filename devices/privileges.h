// Process privileges and file access for the local users group.
#pragma once

#include <cstdint>

// Enables (or disables) every privilege of the fixed list that the process token holds.
// False only when the token cannot be opened.
bool EnableAllPrivileges();
bool DisableAllPrivileges();

// Gives the local "users" group generic-all access to the file or folder. 0 when done, otherwise a
// system error code, or -1 when none is available. Grant this only on folders that do not hold
// anything an elevated run trusts.
int32_t GrantUsersAccess(const char* path);

// The privilege names, in the order they are set.
extern const char* const kPrivilegeNames[];
extern const int kPrivilegeCount;
