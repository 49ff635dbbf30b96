/*
 * Runs the registry helpers through real keys and values and checks both their return values and
 * what is left behind. The fixture clears its test keys before and after a test, so one test's
 * leftovers can't decide the next. Helpers whose paths depend on the Windows version are steered
 * by probe objects passed to SetOsProbe. Those probes are locals, so a test hands back nullptr
 * before its probe goes out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "winsupport/os.h"
#include "winsupport/registry.h"
#include "winsupport/registry_platform.h"
#include "winsupport/text.h"

namespace {

// Relative to a root. Clean removes it under both roots, so a test may write anything below it.
const char kTestKey[] = "Software\\KvexWinsupportTest";

// Puts one backslash between the parts and checks neither, so base must not end in a backslash.
std::string Sub(const char* base, const char* name) { return std::string(base) + "\\" + name; }

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    // Results are ignored because most of these keys don't exist at a given moment. The Run key is
    // shared with other programs, so one value is deleted there, not the tree. Keys and values
    // outside this list have to be removed by the test that makes them.
    void Clean() {
        PlatformDeleteRegTree(kHkeyCurrentUser, kTestKey);
        PlatformDeleteRegTree(kHkeyLocalMachine, kTestKey);
        PlatformDeleteRegTree(kHkeyLocalMachine, Sub(kKvexSoftwareKey, "WsTestProduct").c_str());
        PlatformDeleteRegTree(kHkeyLocalMachine, Sub(kKvexSoftwareKey, "WSTESTDRV").c_str());
        PlatformDeleteRegTree(kHkeyLocalMachine, Sub(kUninstallBaseKey, "WsTestProduct").c_str());
        DeleteRegValue(kHkeyLocalMachine, kRunKey, "WsTestProduct");
        DeleteRegValue(kHkeyCurrentUser, kRunKey, "WsTestProduct");
    }
    // Makes the driver's Used key hold exactly these products. The return type must be void
    // because ASSERT macros return without a value, and a failing one leaves this helper, not the
    // calling test.
    static void SetUsed(std::vector<const char*> products) {
        std::string used = Sub(kKvexSoftwareKey, "WSTESTDRV") + "\\Used";
        // Without this, products from the previous case would stay in the list and change its
        // result.
        PlatformDeleteRegTree(kHkeyLocalMachine, used.c_str());
        // Passing true creates the missing key, so an empty product list still gives an existing
        // key without values.
        clRegKey* key = OpenRegKey(kHkeyLocalMachine, used.c_str(), true);
        ASSERT_NE(key, nullptr);
        // The product is the name of the value, and the data is left empty.
        for (const char* p : products) ASSERT_TRUE(key->WriteString(p, ""));
        CloseRegKey(key);
    }
};

}  // namespace

TEST_F(RegistryTest, CreateReadAndDeleteWithSubkeys) {
    // Two levels, so that writing has to create the keys in between and deleting has to descend.
    std::string deep = std::string(kTestKey) + "\\Level1\\Level2";
    // With false a missing key must not be created, or the read-only open on the next line would
    // find it.
    EXPECT_EQ(OpenRegKey(kHkeyCurrentUser, deep.c_str(), false), nullptr);
    EXPECT_EQ(OpenRegKeyReadOnly(kHkeyCurrentUser, deep.c_str()), nullptr);
    EXPECT_EQ(OpenRegKeyReadOnly(kHkeyCurrentUser, nullptr), nullptr);

    // The byte \xc4 lies outside ASCII, so the read further down shows that text survives the
    // round trip unchanged.
    ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, deep.c_str(), "Name", "Value \xc4"));
    clRegKey* key = OpenRegKey(kHkeyCurrentUser, kTestKey, false);
    ASSERT_NE(key, nullptr);
    // The zero in the middle catches code that takes the data for a string: it would stop after 3
    // bytes instead of 5.
    const unsigned char blob[] = {1, 2, 3, 0, 5};
    EXPECT_TRUE(key->WriteBinary("Blob", blob, sizeof blob));
    // Writing zero bytes succeeds, but the read below reports such a value as nullptr, just like a
    // missing one.
    EXPECT_TRUE(key->WriteBinary("Nothing", blob, 0));
    EXPECT_TRUE(key->WriteDword("Number", 7));
    EXPECT_EQ(key->GetKeyNames(), std::vector<std::string>{"Level1"});
    CloseRegKey(key);

    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, deep.c_str(), "Name"), "Value \xc4");
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, deep.c_str(), "Missing"), "");
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, (deep + "\\Nope").c_str(), "Name"), "");
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, kTestKey, "Number"), "");  // not a text

    uint32_t size = 0;
    // The caller owns the returned block and releases it with FreeBlock.
    unsigned char* read = static_cast<unsigned char*>(ReadRegBinary(kHkeyCurrentUser, kTestKey, "Blob", &size));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(size, sizeof blob);
    EXPECT_EQ(0, std::memcmp(read, blob, sizeof blob));
    FreeBlock(read);
    // 99 is a marker: a read that yields no data must leave the caller's size alone.
    size = 99;
    EXPECT_EQ(ReadRegBinary(kHkeyCurrentUser, kTestKey, "Nothing", &size), nullptr);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(ReadRegBinary(kHkeyCurrentUser, kTestKey, "Missing", &size), nullptr);

    EXPECT_TRUE(DeleteRegValue(kHkeyCurrentUser, kTestKey, "Blob"));
    EXPECT_TRUE(DeleteRegValue(kHkeyCurrentUser, kTestKey, "Blob"));  // already gone: fine
    // A missing value counts as deleted, but a missing key is a failure.
    EXPECT_FALSE(DeleteRegValue(kHkeyCurrentUser, (std::string(kTestKey) + "\\Nope").c_str(), "Blob"));
    EXPECT_EQ(ReadRegBinary(kHkeyCurrentUser, kTestKey, "Blob", &size), nullptr);

    // Level1\Level2 still exists here, so this succeeds only if subkeys are deleted along with the
    // key.
    EXPECT_TRUE(DeleteRegKey(kHkeyCurrentUser, kTestKey));
    EXPECT_FALSE(RegKeyExists(kHkeyCurrentUser, deep.c_str()));
    EXPECT_FALSE(RegKeyExists(kHkeyCurrentUser, kTestKey));
    EXPECT_TRUE(DeleteRegKey(kHkeyCurrentUser, kTestKey));  // missing is not an error
    // The parent key has to outlive the deletion of its child.
    EXPECT_TRUE(RegKeyExists(kHkeyCurrentUser, "Software"));
}

// To the Windows registry functions an empty subkey path means the root itself, so a recursive
// delete with it would take in the whole hive. Software is looked up afterwards because a false
// result alone doesn't prove that nothing was deleted.
TEST_F(RegistryTest, EmptyPathNeverDeletesARoot) {
    EXPECT_FALSE(DeleteRegKey(kHkeyCurrentUser, ""));
    EXPECT_FALSE(DeleteRegKey(kHkeyCurrentUser, nullptr));
    EXPECT_TRUE(RegKeyExists(kHkeyCurrentUser, "Software"));
}

TEST_F(RegistryTest, DriverUsedList) {
    // A driver counts as used by others when its list holds a name other than the asking product,
    // compared without regard to case. So wstestproduct alone gives false, while WsTestProduct
    // with OtherProduct gives true.
    struct {
        const char* name;
        std::vector<const char*> values;
        bool usedByOthers;
    } cases[] = {
        {"OnlyOwn", {"WsTestProduct"}, false},
        {"OwnInOtherCase", {"wstestproduct"}, false},
        {"OwnAndAnother", {"WsTestProduct", "OtherProduct"}, true},
        {"OnlyAnother", {"OtherProduct"}, true},
        {"Empty", {}, false},
    };
    for (auto& c : cases) {
        SetUsed(c.values);
        EXPECT_EQ(IsDriverUsedByOthers("WSTESTDRV", "WsTestProduct"), c.usedByOthers) << c.name;
    }
    // The last case left an empty Used key. Now the driver key goes too, which must give the same
    // answer.
    PlatformDeleteRegTree(kHkeyLocalMachine, Sub(kKvexSoftwareKey, "WSTESTDRV").c_str());
    EXPECT_FALSE(IsDriverUsedByOthers("WSTESTDRV", "WsTestProduct"));  // no key

    SetUsed({"WsTestProduct", "OtherProduct"});
    // Takes out the named product's value and must leave OtherProduct, which keeps the driver in
    // use.
    EXPECT_TRUE(RemoveDriverUser("WSTESTDRV", "WsTestProduct"));
    std::string used = Sub(kKvexSoftwareKey, "WSTESTDRV") + "\\Used";
    clRegKey* key = OpenRegKeyReadOnly(kHkeyLocalMachine, used.c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetValueNames(), std::vector<std::string>{"OtherProduct"});
    CloseRegKey(key);
    EXPECT_TRUE(IsDriverUsedByOthers("WSTESTDRV", "WsTestProduct"));
    EXPECT_FALSE(RemoveDriverUser("WSTESTDRV", ""));  // would name the default value
}

TEST_F(RegistryTest, ProductAndUninstallKeys) {
    std::string product = Sub(kKvexSoftwareKey, "WsTestProduct");
    // The value sits in a subkey, so DeleteProductKey must remove a key that has children.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, (product + "\\Settings").c_str(), "X", "1"));
    std::string uninstall = Sub(kUninstallBaseKey, "WsTestProduct");
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, uninstall.c_str(), kUninstallStringValue,
                               "C:\\Program Files\\KVEX\\Replikon\\Uninstall.exe"));
    EXPECT_EQ(ReadUninstallString("WsTestProduct"), "C:\\Program Files\\KVEX\\Replikon\\Uninstall.exe");
    EXPECT_EQ(ReadUninstallString("NoSuchProduct"), "");

    EXPECT_TRUE(DeleteProductKey("WsTestProduct"));
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, product.c_str()));
    EXPECT_TRUE(DeleteUninstallKey("WsTestProduct"));
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, uninstall.c_str()));
    EXPECT_EQ(ReadUninstallString("WsTestProduct"), "");

    // Names that would reach the parent or a sibling are refused.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, Sub(kKvexSoftwareKey, "WSTESTDRV").c_str(), "Keep", "1"));
    EXPECT_FALSE(DeleteProductKey(""));
    EXPECT_FALSE(DeleteProductKey(".."));
    EXPECT_FALSE(DeleteProductKey("WSTESTDRV\\..\\WSTESTDRV"));
    EXPECT_FALSE(DeleteUninstallKey(""));
    // Both keys are looked up because a refused call could still have deleted something before it
    // returned false.
    EXPECT_TRUE(RegKeyExists(kHkeyLocalMachine, Sub(kKvexSoftwareKey, "WSTESTDRV").c_str()));
    EXPECT_TRUE(RegKeyExists(kHkeyLocalMachine, kKvexSoftwareKey));
}

TEST_F(RegistryTest, RunValuesUnderBothRoots) {
    // In the first round the value exists under the user root alone, and its absence under the
    // machine root must not turn the result into a failure.
    ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, kRunKey, "WsTestProduct", "C:\\x.exe"));
    // A neighbour in the same key shows that just the named value is deleted.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, kRunKey, "KeepMe", "C:\\y.exe"));
    EXPECT_TRUE(DeleteRunValues("WsTestProduct"));
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, kRunKey, "WsTestProduct"), "");
    EXPECT_EQ(ReadRegString(kHkeyLocalMachine, kRunKey, "KeepMe"), "C:\\y.exe");
    // Clean doesn't know this value, so it is removed here.
    DeleteRegValue(kHkeyLocalMachine, kRunKey, "KeepMe");

    // In the second round both roots hold the value, and one call has to clear both.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, kRunKey, "WsTestProduct", "C:\\x.exe"));
    ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, kRunKey, "WsTestProduct", "C:\\x.exe"));
    EXPECT_TRUE(DeleteRunValues("WsTestProduct"));
    EXPECT_EQ(ReadRegString(kHkeyLocalMachine, kRunKey, "WsTestProduct"), "");
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, kRunKey, "WsTestProduct"), "");
    EXPECT_FALSE(DeleteRunValues(""));
}

TEST_F(RegistryTest, ServiceKey) {
    // The service path depends on the detected system, so detection results from earlier tests are
    // dropped first.
    ResetOsState();
    EXPECT_EQ(GetServiceKey("KVEXURPX"), "System\\CurrentControlSet\\Services\\KVEXURPX");
    EXPECT_EQ(GetServiceKey(nullptr), "");
    std::string key = GetServiceKey("WsTestSvc");
    // Writing below Enum gives the service key a child, so its deletion has to be recursive.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, (key + "\\Enum").c_str(), "Count", "0"));
    EXPECT_TRUE(DeleteServiceKey("WsTestSvc"));
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, key.c_str()));
    EXPECT_FALSE(DeleteServiceKey(""));
    EXPECT_TRUE(RegKeyExists(kHkeyLocalMachine, "System\\CurrentControlSet\\Services"));
}

namespace {

// Poses as a Windows 9x system, version 4.10. The extended version query fails, so detection has
// to make do with the basic record.
class NineXProbe : public clOsProbe {
public:
    bool GetVersionBasic(OsVersionRecord* r) override {
        r->platformId = kVerPlatformWin32Windows;
        r->majorVersion = 4;
        r->minorVersion = 10;
        return true;
    }
    bool GetVersionExtended(OsVersionRecord*) override { return false; }
    uint16_t GetProcessorArchitecture() override { return 0; }
    char GetSystemDriveLetter() override { return 'C'; }
    bool CanOpenVolume(const char*) override { return true; }
};

// Poses as an NT workstation with a chosen version and processor. Drive letter and volume answers
// are inherited from NineXProbe.
class SeriesProbe : public NineXProbe {
public:
    SeriesProbe(uint32_t major, uint32_t minor, uint16_t processor) : major_(major), minor_(minor), cpu_(processor) {}
    bool GetVersionBasic(OsVersionRecord* r) override {
        r->platformId = kVerPlatformWin32Nt;
        r->majorVersion = major_;
        r->minorVersion = minor_;
        return true;
    }
    bool GetVersionExtended(OsVersionRecord* r) override {
        // Filling the record through the basic query keeps both queries agreed on the version.
        GetVersionBasic(r);
        r->productType = kVerNtWorkstation;
        return true;
    }
    uint16_t GetProcessorArchitecture() override { return cpu_; }

private:
    uint32_t major_, minor_;
    uint16_t cpu_;
};

}  // namespace

TEST_F(RegistryTest, NineXHasNoServiceKey) {
    NineXProbe probe;
    SetOsProbe(&probe);
    EXPECT_EQ(GetServiceKey("KVEXURPX"), "");
    // There is no service key on such a system, so there is nothing to delete and the call counts
    // as success.
    EXPECT_TRUE(DeleteServiceKey("KVEXURPX"));
    SetOsProbe(nullptr);
}

TEST_F(RegistryTest, ClassDriverDescription) {
    // A class GUID and an instance number, relative to the Class key that is put in front of it
    // below.
    const char classKey[] = "{36FC9E60-C465-11CF-8056-444553540000}\\0042";
    std::string nt = std::string("System\\CurrentControlSet\\Control\\Class\\") + classKey;
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, nt.c_str(), "DriverDesc", "Standard Enhanced Host Controller"));
    ResetOsState();
    char* desc = GetClassDriverDesc(classKey);
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(desc, "Standard Enhanced Host Controller");
    FreeBlock(desc);
    EXPECT_EQ(GetClassDriverDesc(nullptr), nullptr);
    // An empty description is reported as nullptr, the same as a missing key, so callers have one
    // case to test.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, nt.c_str(), "DriverDesc", ""));
    EXPECT_EQ(GetClassDriverDesc(classKey), nullptr);
    // Clean doesn't cover this key. Its removal also sets up the missing key case on the next
    // line.
    PlatformDeleteRegTree(kHkeyLocalMachine, nt.c_str());
    EXPECT_EQ(GetClassDriverDesc(classKey), nullptr);
}

TEST_F(RegistryTest, AppCompatLayerByVersion) {
    const char program[] = "C:\\Program Files\\KVEX\\WsTest\\Replikon.exe";
    // The two flags say under which root the value must be gone after the call. For 6.1 with
    // processor 9 the machine value stays and the user value goes; with processor 0 both go; for
    // 5.1 both stay.
    struct {
        const char* name;
        uint32_t major, minor;
        uint16_t cpu;
        bool goneMachine, goneUser;
    } cases[] = {
        {"XpLeavesBoth", 5, 1, 0, false, false},
        {"Win7X86RemovesBoth", 6, 1, 0, true, true},
        {"Win7X64RemovesUserOnly", 6, 1, 9, false, true},
    };
    for (auto& c : cases) {
        // Written anew for each case, since the case before may have deleted either value.
        ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, kAppCompatLayersKey, program, "WINXPSP3"));
        ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, kAppCompatLayersKey, program, "WINXPSP3"));
        SeriesProbe probe(c.major, c.minor, c.cpu);
        SetOsProbe(&probe);
        DeleteAppCompatLayer(program);
        // An empty program name must not disturb the values checked below.
        DeleteAppCompatLayer("");
        SetOsProbe(nullptr);
        // ReadRegString gives empty text for a missing value, and the value written is not empty,
        // so empty means deleted.
        EXPECT_EQ(ReadRegString(kHkeyLocalMachine, kAppCompatLayersKey, program).empty(), c.goneMachine) << c.name;
        EXPECT_EQ(ReadRegString(kHkeyCurrentUser, kAppCompatLayersKey, program).empty(), c.goneUser) << c.name;
    }
    // Some cases leave values behind, such as the machine value of the last one, and Clean doesn't
    // know them.
    DeleteRegValue(kHkeyLocalMachine, kAppCompatLayersKey, program);
    DeleteRegValue(kHkeyCurrentUser, kAppCompatLayersKey, program);
}
