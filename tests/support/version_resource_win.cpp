/*
 * Pulls version numbers, version texts and the manifest out of a program file and formats the
 * numbers for comparison. ReadOwnVersion only finds the path and hands it to ReadModuleVersion,
 * which copies all it finds into ModuleVersion, so no result points into the resource block or the
 * mapped module.
 */
#include "tests/support/version_resource_win.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// A string of the first language block the translation table names (040904B0 when it names none).
std::wstring StringValue(const std::vector<uint8_t>& block, const wchar_t* name) {
    wchar_t language[16] = L"040904B0";
    void* table = nullptr;
    UINT tableLength = 0;
    // One translation entry is two WORDs, hence at least 4 bytes.
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &table, &tableLength) && table &&
        tableLength >= 4) {
        const WORD* pair = static_cast<const WORD*>(table);
        // Language first, then code page, each as four hex digits: 0x0409 and 0x04B0 give
        // 040904B0.
        std::swprintf(language, 16, L"%04X%04X", unsigned(pair[0]), unsigned(pair[1]));
    }
    std::wstring key = std::wstring(L"\\StringFileInfo\\") + language + L"\\" + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || !value || length == 0) return std::wstring();
    // The reported length can include the terminating null, which would make comparisons with
    // plain literals fail, so trailing nulls are dropped.
    std::wstring text(static_cast<const wchar_t*>(value), length);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// The most significant part comes first: 0x00010002 and 0x00030004 give 1, 2, 3, 4.
void Split(DWORD high, DWORD low, uint16_t parts[4]) {
    parts[0] = HIWORD(high);
    parts[1] = LOWORD(high);
    parts[2] = HIWORD(low);
    parts[3] = LOWORD(low);
}

}  // namespace

ModuleVersion ReadModuleVersion(const std::wstring& path) {
    ModuleVersion v;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return v;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return v;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLength = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedLength) || !fixed ||
        fixedLength < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD)
        return v;
    // Set only once the fixed block has passed its size and signature checks; missing texts or a
    // missing manifest leave it true.
    v.Found = true;
    Split(fixed->dwFileVersionMS, fixed->dwFileVersionLS, v.File);
    Split(fixed->dwProductVersionMS, fixed->dwProductVersionLS, v.Product);
    v.FileText = StringValue(block, L"FileVersion");
    v.ProductText = StringValue(block, L"ProductVersion");
    // Mapped as data, so none of the module's code runs.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module) {
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
        const void* bytes = loaded ? LockResource(loaded) : nullptr;
        // The resource carries its own size and need not end in a null; it must be copied before
        // FreeLibrary unmaps it.
        if (bytes) v.Manifest.assign(static_cast<const char*>(bytes), SizeofResource(module, found));
        FreeLibrary(module);
    }
    return v;
}

ModuleVersion ReadOwnVersion() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was truncated.
    if (n == 0 || n >= MAX_PATH) return ModuleVersion();
    return ReadModuleVersion(path);
}

std::wstring ShownVersion(const uint16_t parts[4]) {
    wchar_t text[32];
    // The fourth part is dropped: 3, 1, 7, 9 gives 3.01.07.
    std::swprintf(text, 32, L"%u.%02u.%02u", unsigned(parts[0]), unsigned(parts[1]), unsigned(parts[2]));
    return text;
}

std::string QuadVersion(const uint16_t parts[4]) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(parts[0]), unsigned(parts[1]), unsigned(parts[2]),
                  unsigned(parts[3]));
    return text;
}

std::string ManifestIdentityVersion(const std::string& manifest) {
    const size_t identity = manifest.find("<assemblyIdentity");
    if (identity == std::string::npos) return std::string();
    const size_t end = manifest.find('>', identity);
    const std::string element = manifest.substr(identity, end == std::string::npos ? std::string::npos : end - identity);
    // The leading space keeps a longer attribute name that ends in "version" from matching.
    const std::string key = " version=\"";
    const size_t at = element.find(key);
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size(), to = element.find('"', from);
    return to == std::string::npos ? std::string() : element.substr(from, to - from);
}
