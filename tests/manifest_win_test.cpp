// The application manifest as the system applies it: a test executable carries the program's
// resources, manifest included, so it gets what the programs get.
#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>
#include <string>

namespace {

// Path of the Common Controls library that the process binds, lower-cased.
std::wstring LoadedCommonControlsPath() {
    HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
    if (!comctl) comctl = LoadLibraryW(L"comctl32.dll");
    if (!comctl) return std::wstring();
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(comctl, path, MAX_PATH);
    std::wstring text(path, n);
    for (wchar_t& c : text) c = towlower(c);
    return text;
}

TEST(Manifest, TheProgramGetsCommonControls6) {
    // The manifest's dependency binds the side-by-side assembly of version 6 (Windows and Wine
    // keep it in winsxs); without it the system folder's version 5 is loaded. Wine's version 6
    // library reports 5.81 from DllGetVersion, so its place is what is checked.
    std::wstring path = LoadedCommonControlsPath();
    EXPECT_NE(path.find(L"\\winsxs\\x86_microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
        << std::string(path.begin(), path.end());
}

TEST(Manifest, TheManifestIsTheProgramsOwn) {
    HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(info, nullptr);
    HGLOBAL data = LoadResource(nullptr, info);
    ASSERT_NE(data, nullptr);
    std::string text(static_cast<const char*>(LockResource(data)), SizeofResource(nullptr, info));
    EXPECT_NE(text.find("name=\"KVEX.Replikon\""), std::string::npos);
    EXPECT_NE(text.find("level=\"requireAdministrator\""), std::string::npos);
}

}  // namespace
