/*
 * Lists Windows privilege names, spelled as the system knows them, in one constant table together
 * with its length.
 */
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
// Computed from the array where its size is known, so adding or removing a name needs no second
// change. Valid indexes run from 0 to kPrivilegeCount - 1.
const int kPrivilegeCount = int(sizeof kPrivilegeNames / sizeof kPrivilegeNames[0]);
