// What the settings ask of the system; one implementation per build.
#pragma once

#include <string>

// Full path of the running program; empty when the system gives none.
std::string QueryProgramPath();
// Opens the document with the shell's default verb (nothing natively).
void ShellOpenDefault(const std::string& path);
