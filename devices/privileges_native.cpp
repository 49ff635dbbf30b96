#include "devices/privileges.h"

// Outside Windows there is no process token and no access-control list.
bool EnableAllPrivileges() { return false; }
bool DisableAllPrivileges() { return false; }
int32_t GrantUsersAccess(const char* path) { return 50; }  // not supported
