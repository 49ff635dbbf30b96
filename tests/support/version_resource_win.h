// The version resource and manifest of a program file or of the running test, read back the way
// Windows reads them.
#pragma once

#include <cstdint>
#include <string>

struct ModuleVersion {
    bool Found = false;
    uint16_t File[4] = {};     // FILEVERSION
    uint16_t Product[4] = {};  // PRODUCTVERSION
    std::wstring FileText;     // "FileVersion" of the language the translation table names
    std::wstring ProductText;  // "ProductVersion"
    std::string Manifest;      // the application manifest (resource 1 of type 24), as stored
};

// The version of the file at `path`; Found is false when it has no version resource.
ModuleVersion ReadModuleVersion(const std::wstring& path);
// The version of the running executable.
ModuleVersion ReadOwnVersion();
// "a.bb.cc" of the first three parts, the way the programs show their version.
std::wstring ShownVersion(const uint16_t parts[4]);
// "a.b.c.d", the form of an assembly identity.
std::string QuadVersion(const uint16_t parts[4]);
// The version="..." of the manifest's first assemblyIdentity; empty when there is none.
std::string ManifestIdentityVersion(const std::string& manifest);
