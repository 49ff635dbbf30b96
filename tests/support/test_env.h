// Paths handed to tests through the environment, in the form the running program can open.
#pragma once
#include <string>

// Value of an environment variable naming a folder (KVEX_ARTIFACTS, KVEX_WORK, KVEX_SOURCE_DIR, ...),
// converted to a Windows path (Z:\...) when the test runs under Wine. Empty when unset.
std::string TestPath(const char* variable);
// Joins a folder and a name with the platform's separator.
std::string JoinPath(const std::string& folder, const std::string& name);
