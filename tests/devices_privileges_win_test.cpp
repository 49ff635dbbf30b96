// Privileges and the users' access entry, on the running Windows.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "devices/privileges.h"
#include "devices/privileges_win.h"
#include "tests/support/test_env.h"


// Exercises the privilege and access functions on the real system, not on the simulated machine.
// One test switches the process privileges on and off, two call GrantUsersAccess on a real folder
// and on paths that can't work, and one feeds BuildUsersAcl a list made in memory and checks the
// result entry by entry. The folder tests need a writable work folder named by KVEX_WORK.
TEST(Privileges, EnableAndDisableOpenTheToken) {
    EXPECT_TRUE(EnableAllPrivileges());
    EXPECT_TRUE(DisableAllPrivileges());
    EXPECT_EQ(kPrivilegeCount, 29);
}

TEST(GrantUsersAccess, SucceedsOnAFolder) {
    std::string folder = JoinPath(TestPath("KVEX_WORK"), "devices_grant_folder");
    // The result is ignored because the folder may be left from an earlier run, and the grant
    // works on it just the same.
    CreateDirectoryA(folder.c_str(), nullptr);
    EXPECT_EQ(GrantUsersAccess(folder.c_str()), 0);
    // The second call meets a folder that already has the users entry and must succeed too.
    EXPECT_EQ(GrantUsersAccess(folder.c_str()), 0);
    RemoveDirectoryA(folder.c_str());
}

// Explicit entries for users are dropped, the new entry goes before the inherited ones, and the
// other entries keep their order.
TEST(GrantUsersAccess, MergedListOrder) {
    BYTE users[SECURITY_MAX_SID_SIZE], everyone[SECURITY_MAX_SID_SIZE], system[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof users;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &n));
    // The call overwrites n with the length of the identifier it made, so the buffer size has to
    // be set again before each call.
    n = sizeof everyone;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &n));
    n = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n));
    std::vector<BYTE> oldBytes(1024);
    PACL old = reinterpret_cast<PACL>(oldBytes.data());
    ASSERT_TRUE(InitializeAcl(old, DWORD(oldBytes.size()), ACL_REVISION));
    // Five entries go in. The two explicit ones for users, the first and the third, are dropped
    // and one is added, which leaves four.
    ASSERT_TRUE(AddAccessDeniedAce(old, ACL_REVISION, FILE_WRITE_DATA, users));
    ASSERT_TRUE(AddAccessAllowedAce(old, ACL_REVISION, FILE_GENERIC_READ, everyone));
    ASSERT_TRUE(AddAccessAllowedAce(old, ACL_REVISION, FILE_GENERIC_READ, users));
    ASSERT_TRUE(AddAccessAllowedAceEx(old, ACL_REVISION, INHERITED_ACE, FILE_ALL_ACCESS, system));
    ASSERT_TRUE(AddAccessAllowedAceEx(old, ACL_REVISION, INHERITED_ACE, FILE_GENERIC_READ, users));

    struct Expect {
        BYTE type;
        PSID sid;
        DWORD mask;
        bool inherited;
    } expect[] = {{ACCESS_ALLOWED_ACE_TYPE, everyone, FILE_GENERIC_READ, false},
                  {ACCESS_ALLOWED_ACE_TYPE, users, GENERIC_ALL, false},
                  {ACCESS_ALLOWED_ACE_TYPE, system, FILE_ALL_ACCESS, true},
                  {ACCESS_ALLOWED_ACE_TYPE, users, FILE_GENERIC_READ, true}};
    std::vector<BYTE> built;
    ASSERT_EQ(BuildUsersAcl(old, users, &built), 0u);
    PACL acl = reinterpret_cast<PACL>(built.data());
    ASSERT_EQ(acl->AceCount, 4);
    for (DWORD i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Allowed and denied entries share one layout of header, mask and identifier, so this type
        // can read either kind, even if a wrong result put a denied entry here.
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, expect[i].type);
        EXPECT_TRUE(EqualSid(&ace->SidStart, expect[i].sid));
        EXPECT_EQ(ace->Mask, expect[i].mask);
        // Only the inherited bit is compared, because the new entry may carry other flags.
        EXPECT_EQ((ace->Header.AceFlags & INHERITED_ACE) != 0, expect[i].inherited);
    }
    // Without an old list the new one holds just the users entry.
    ASSERT_EQ(BuildUsersAcl(nullptr, users, &built), 0u);
    // The same vector is used again: a count of 1 shows that the four earlier entries were
    // replaced, not added to.
    EXPECT_EQ(reinterpret_cast<PACL>(built.data())->AceCount, 1);
}

TEST(GrantUsersAccess, MissingPathIsAnError) {
    // The parent folder is missing as well, so the path can't be resolved.
    std::string missing = JoinPath(TestPath("KVEX_WORK"), "devices_no_such_folder\\inner");
    EXPECT_NE(GrantUsersAccess(missing.c_str()), 0);
    EXPECT_NE(GrantUsersAccess(nullptr), 0);
}
