// Paths handed to tests through the environment, in the form the running program can open.
#pragma once
#include <string>

// Value of an environment variable naming a folder (KVEX_ARTIFACTS, KVEX_WORK, KVEX_SOURCE_DIR, ...),
// converted to a Windows path (Z:\...) when the test runs under Wine. Empty when unset.
std::string TestPath(const char* variable);
// Joins a folder and a name with the platform's separator.
std::string JoinPath(const std::string& folder, const std::string& name);

// Tests that need the Linux tools (mkfs.fat, mtools, ntfs-3g, sfdisk) or inputs a script makes run
// in the native tree; in the Windows tree they are disabled, and the scripts that prepare their
// inputs run them there with --gtest_also_run_disabled_tests. So no run of either tree skips them.
#ifdef _WIN32
#define KVEX_HOST_TOOLS_TEST(name) DISABLED_##name
#else
#define KVEX_HOST_TOOLS_TEST(name) name
#endif
