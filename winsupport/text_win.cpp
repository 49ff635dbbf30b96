// Locale queries and code-page conversion through Windows.
#include <windows.h>

#include "winsupport/text.h"
#include "winsupport/text_platform.h"
#include "winsupport/text_win.h"

// Answers the locale queries from Win32 and converts text between UTF-16 and the system code page.
// Each conversion calls the API twice, first to measure and then to fill.
uint32_t QuerySystemDefaultLcid() { return static_cast<uint32_t>(GetSystemDefaultLCID()); }

bool QuerySystemLocaleAbbreviation(char out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    char name[4] = {0, 0, 0, 0};
    // Four bytes hold three letters and the zero; a longer abbreviation makes the call fail, which
    // is reported as false.
    if (GetLocaleInfoA(static_cast<LCID>(GetSystemLcid()), LOCALE_SABBREVLANGNAME, name, 4) == 0) return false;
    for (int i = 0; i < 3; ++i) out[i] = name[i];
    return out[0] != 0;
}

char* WideToAnsi(const wchar_t* text) {
    if (!text) return nullptr;
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    char* out = static_cast<char*>(AllocZeroed(static_cast<size_t>(n) + 1));
    if (!out) return nullptr;
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, out, n, nullptr, nullptr) <= 0) {
        FreeBlock(out);
        return nullptr;
    }
    return out;
}

std::wstring AnsiToWide(const char* text) {
    if (!text || !*text) return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    // The count includes the terminating zero, so 1 means no characters and 0 means failure.
    if (n <= 1) return std::wstring();
    std::wstring wide(size_t(n - 1), L'\0');
    // Writes n units; the last, a zero, lands on the string's own terminator.
    MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
    return wide;
}

void TraceText(const wchar_t* tag, const std::wstring& text, bool oneLine) {
    std::wstring line = tag ? tag : L"";
    for (wchar_t c : text) {
        if (oneLine && c == L'\r') continue;
        line.push_back(oneLine && c == L'\n' ? L' ' : c);
    }
    // The narrow form: it is the one debuggers and Wine's debug channel show.
    int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    std::string narrow(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, &narrow[0], n, nullptr, nullptr);
    OutputDebugStringA(narrow.c_str());
}
