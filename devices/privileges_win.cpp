/*
 * Switches a fixed list of privileges on the process token and merges a generic-all entry for the
 * local users group into a file's access list. GrantUsersAccess reads the current list, resolves
 * the group's SID, lets BuildUsersAcl build the merged list in a byte vector, and writes it back
 * through a new security descriptor that points into that vector.
 */
#include <windows.h>
#include <aclapi.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/privileges.h"
#include "devices/privileges_win.h"
#include "winsupport/os.h"

namespace {

bool SetAllPrivileges(DWORD attributes) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    // Privileges are set one at a time, so a name this system does not know is passed over and the
    // rest still take effect.
    for (int i = 0; i < kPrivilegeCount; ++i) {
        TOKEN_PRIVILEGES tp = {};
        if (!LookupPrivilegeValueA(nullptr, kPrivilegeNames[i], &tp.Privileges[0].Luid)) continue;
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = attributes;
        AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);  // missing ones are skipped
    }
    CloseHandle(token);
    return true;
}

using SetControlFn = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL, SECURITY_DESCRIPTOR_CONTROL);

// Keeps a failure apart from success when no error code was recorded: 5 stays 5, but 0 becomes -1.
int32_t ErrorOr(DWORD e) { return e ? int32_t(e) : -1; }

}  // namespace

DWORD BuildUsersAcl(PACL oldAcl, PSID sid, std::vector<BYTE>* out) {
    DWORD used = sizeof(ACL);
    if (oldAcl) {
        ACL_SIZE_INFORMATION info = {};
        if (!GetAclInformation(oldAcl, &info, sizeof info, AclSizeInformation)) return GetLastError();
        used = info.AclBytesInUse;
    }
    // An access-allowed entry takes 8 bytes for header and mask plus the SID; with a 16-byte SID
    // and no old list that is 8 + 16 + 8 = 32 bytes.
    DWORD size = used + GetLengthSid(sid) + 8;
    out->assign(size, 0);
    PACL acl = reinterpret_cast<PACL>(out->data());
    if (!InitializeAcl(acl, size, ACL_REVISION)) return GetLastError();
    DWORD count = oldAcl ? oldAcl->AceCount : 0;
    DWORD k = 0;
    for (; k < count; ++k) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(oldAcl, k, reinterpret_cast<void**>(&ace))) return GetLastError();
        // Stops at the first inherited entry and leaves k there, so the new explicit entry lands
        // before the inherited ones and the second loop resumes at the same place.
        if (ace->AceFlags & INHERITED_ACE) break;
        // In these two types the SID starts at SidStart; other types are copied without a look at
        // their SID. Dropping the group's old deny entries keeps them from overriding the grant,
        // and repeated calls do not pile up duplicates.
        if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE || ace->AceType == ACCESS_DENIED_ACE_TYPE) {
            PSID aceSid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            if (EqualSid(aceSid, sid)) continue;
        }
        if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, ace->AceSize)) return GetLastError();
    }
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid)) return GetLastError();
    for (; k < count; ++k) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(oldAcl, k, reinterpret_cast<void**>(&ace))) return GetLastError();
        if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, ace->AceSize)) return GetLastError();
    }
    return 0;
}

bool EnableAllPrivileges() { return SetAllPrivileges(SE_PRIVILEGE_ENABLED); }
// Attributes 0 switches a privilege off but leaves it in the token, so it can be enabled again.
bool DisableAllPrivileges() { return SetAllPrivileges(0); }

int32_t GrantUsersAccess(const char* path) {
    if (!IsOsNt()) return 0;
    if (!path || !*path) return ERROR_INVALID_PARAMETER;

    // The object's current list.
    DWORD needed = 0;
    GetFileSecurityA(path, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0) return ErrorOr(GetLastError());
    std::vector<BYTE> old(needed);
    if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, old.data(), needed, &needed)) return ErrorOr(GetLastError());
    BOOL present = FALSE, defaulted = FALSE;
    PACL oldAcl = nullptr;
    if (!GetSecurityDescriptorDacl(old.data(), &present, &oldAcl, &defaulted)) return ErrorOr(GetLastError());
    if (!present) oldAcl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(old.data(), &control, &revision);

    // The users identifier.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    char domain[256];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountNameA(nullptr, "users", sid, &sidSize, domain, &domainSize, &use)) return ErrorOr(GetLastError());

    std::vector<BYTE> aclBytes;
    if (DWORD e = BuildUsersAcl(oldAcl, sid, &aclBytes)) return int32_t(e);
    PACL acl = reinterpret_cast<PACL>(aclBytes.data());

    // The descriptor holds a pointer to acl, not a copy, so aclBytes has to outlive the
    // SetFileSecurityA call.
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return ErrorOr(GetLastError());
    if (!SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE)) return ErrorOr(GetLastError());
    HMODULE advapi = GetModuleHandleA("advapi32.dll");
    SetControlFn setControl =
        advapi ? reinterpret_cast<SetControlFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "SetSecurityDescriptorControl")))
               : nullptr;
    // A new descriptor starts without these control bits, so the auto-inherited or protected mark
    // is carried over from the old one.
    if (setControl) {
        if (control & SE_DACL_AUTO_INHERITED)
            setControl(&sd, SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED, SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED);
        else if (control & SE_DACL_PROTECTED)
            setControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    if (!SetFileSecurityA(path, DACL_SECURITY_INFORMATION, &sd)) return ErrorOr(GetLastError());
    return 0;
}
