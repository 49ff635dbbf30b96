#include "devices/privileges.h"

const char* const kPrivilegeNames[] = {
    "SeShutdownPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeSystemtimePrivilege",
    "SeAssignPrimaryTokenPrivilege", "SeAuditPrivilege", "SeChangeNotifyPrivilege", "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege", "SeCreateTokenPrivilege", "SeDebugPrivilege", "SeEnableDelegationPrivilege",
    "SeImpersonatePrivilege", "SeIncreaseBasePriorityPrivilege", "SeIncreaseQuotaPrivilege", "SeLoadDriverPrivilege",
    "SeLockMemoryPrivilege", "SeMachineAccountPrivilege", "SeManageVolumePrivilege", "SeProfileSingleProcessPrivilege",
    "SeRemoteShutdownPrivilege", "SeSecurityPrivilege", "SeSyncAgentPrivilege", "SeSystemEnvironmentPrivilege",
    "SeSystemProfilePrivilege", "SeTakeOwnershipPrivilege", "SeTcbPrivilege", "SeUndockPrivilege",
    "SeUnsolicitedInputPrivilege",
};
const int kPrivilegeCount = int(sizeof kPrivilegeNames / sizeof kPrivilegeNames[0]);

#ifndef _WIN32
// Outside Windows there is no process token and no access-control list.
bool EnableAllPrivileges() { return false; }
bool DisableAllPrivileges() { return false; }
int32_t GrantUsersAccess(const char* path) { return 50; }  // not supported
#endif
