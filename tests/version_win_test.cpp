// The programs, their manifests, the setup and this test (which carries Replikon's resources) all
// name one version, read back from the built files the way Windows reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/support/version_resource_win.h"
#include "winsupport/text.h"

namespace {

std::wstring BuildFile(const std::string& name) { return WidenLatin1(JoinPath(TestPath("KVEX_BUILD"), name).c_str()); }

// Checks one file's version resource against itself: both numbers and both texts agree, and the
// texts are the numbers in the shown form.
void ExpectConsistent(const ModuleVersion& v, const std::string& what, bool manifest) {
    ASSERT_TRUE(v.Found) << what << " has no version resource";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v.File[i], v.Product[i]) << what << " part " << i;
    EXPECT_EQ(v.FileText, ShownVersion(v.File)) << what;
    EXPECT_EQ(v.ProductText, ShownVersion(v.File)) << what;
    if (manifest) EXPECT_EQ(ManifestIdentityVersion(v.Manifest), QuadVersion(v.File)) << what << "'s manifest";
}

TEST(VersionTest, ProgramsManifestsAndSetupNameOneVersion) {
    const ModuleVersion own = ReadOwnVersion();
    ExpectConsistent(own, "the test executable", true);
    ASSERT_FALSE(own.ProductText.empty());
    EXPECT_EQ(own.File[3], 0);

    for (const char* program : {"Replikon.exe", "ReplikonSim.exe", "Uninstall.exe", "UninstallSim.exe"}) {
        const ModuleVersion v = ReadModuleVersion(BuildFile(program));
        ExpectConsistent(v, program, true);
        EXPECT_EQ(v.ProductText, own.ProductText) << program;
        EXPECT_EQ(QuadVersion(v.File), QuadVersion(own.File)) << program;
    }

    // The setup is named by the version and carries it in its own version resource.
    std::string setup = "Replikon-Setup-";
    for (wchar_t c : own.ProductText) setup.push_back(char(c));
    setup += ".exe";
    const ModuleVersion s = ReadModuleVersion(BuildFile(setup));
    ASSERT_TRUE(s.Found) << setup;
    EXPECT_EQ(QuadVersion(s.Product), QuadVersion(own.File)) << setup;
    EXPECT_EQ(s.ProductText, own.ProductText) << setup;
    EXPECT_EQ(s.FileText, own.ProductText) << setup;
}

struct IdentityCase {
    const char* manifest;
    const char* version;
};

TEST(VersionTest, ManifestIdentityVersionReadsTheFirstIdentityOnly) {
    const IdentityCase cases[] = {
        {"<assembly><assemblyIdentity type=\"win32\" name=\"A\" version=\"1.6.14.0\"/>"
         "<dependency><assemblyIdentity name=\"B\" version=\"6.0.0.0\"/></dependency></assembly>",
         "1.6.14.0"},
        {"<assembly><assemblyIdentity type=\"win32\" name=\"A\"/></assembly>", ""},
        {"<assembly/>", ""},
    };
    for (const IdentityCase& c : cases) EXPECT_EQ(ManifestIdentityVersion(c.manifest), c.version) << c.manifest;
}

}  // namespace
