// Texts of the shipped language tables read from their source files (Windows only).
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/support/test_env.h"

// The text of message `id` in resources/lang/CODE.txt of the source tree; empty when missing.
inline std::wstring ShippedText(const char* code, int id) {
    std::string path = JoinPath(JoinPath(JoinPath(TestPath("KVEX_SOURCE_DIR"), "resources"), "lang"),
                                std::string(code) + ".txt");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::wstring();
    std::string prefix = std::to_string(id) + "\t", line;
    char buffer[1024];
    std::wstring text;
    while (std::fgets(buffer, sizeof buffer, f)) {
        line = buffer;
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        line = line.substr(prefix.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        int n = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), int(line.size()), nullptr, 0);
        text.resize(size_t(n));
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, line.c_str(), int(line.size()), &text[0], n);
        break;
    }
    std::fclose(f);
    return text;
}
