// Privileges and the users' access entry, on the running Windows.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "devices/privileges.h"
#include "tests/support/test_env.h"

namespace {

// Number of access-allowed entries for "users" in the folder's list, and whether one grants all.
int UsersEntries(const std::string& path, bool* all) {
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> sd(needed ? needed : 1);
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed)) return -1;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    char domain[256];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountNameA(nullptr, "users", sid, &sidSize, domain, &domainSize, &use)) return -1;
    int n = 0;
    *all = false;
    for (DWORD i = 0; present && acl && i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (!EqualSid(&ace->SidStart, sid)) continue;
        ++n;
        if (ace->Mask & (GENERIC_ALL | FILE_ALL_ACCESS)) *all = true;
    }
    return n;
}

}  // namespace

TEST(Privileges, EnableAndDisableOpenTheToken) {
    EXPECT_TRUE(EnableAllPrivileges());
    EXPECT_TRUE(DisableAllPrivileges());
    EXPECT_EQ(kPrivilegeCount, 29);
}

TEST(GrantUsersAccess, AddsOneEntryForUsers) {
    std::string folder = JoinPath(TestPath("KVEX_WORK"), "devices_grant_folder");
    CreateDirectoryA(folder.c_str(), nullptr);
    ASSERT_EQ(GrantUsersAccess(folder.c_str()), 0);
    bool all = false;
    EXPECT_EQ(UsersEntries(folder, &all), 1);
    EXPECT_TRUE(all);
    // Granting again replaces the entry instead of adding another.
    ASSERT_EQ(GrantUsersAccess(folder.c_str()), 0);
    EXPECT_EQ(UsersEntries(folder, &all), 1);
    RemoveDirectoryA(folder.c_str());
}

TEST(GrantUsersAccess, MissingPathIsAnError) {
    std::string missing = JoinPath(TestPath("KVEX_WORK"), "devices_no_such_folder\\inner");
    EXPECT_NE(GrantUsersAccess(missing.c_str()), 0);
    EXPECT_NE(GrantUsersAccess(nullptr), 0);
}
