// The access-list merge behind GrantUsersAccess (Windows only).
#pragma once

#include <windows.h>

#include <vector>

// Builds a new list from `old` (null = none): its explicit entries except those for `users`, then an
// access-allowed generic-all entry for `users`, then the old inherited entries unchanged.
// 0 when built, otherwise a system error code.
DWORD BuildUsersAcl(PACL old, PSID users, std::vector<BYTE>* out);
