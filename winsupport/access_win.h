// The access list that lets the local users group read and write a file's data.
#pragma once

#include <windows.h>

// A copy of `existing` (may be null) with an allowed entry for the users group: read and write of the
// data only, no delete and no change of permissions. Null on failure; free with LocalFree.
PACL MakeUsersFileAcl(PACL existing);
