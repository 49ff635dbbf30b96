// Test helpers for message tables: wide table data built from literals and the shipped tables read
// from the build tree.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/msg_list.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_env.h"

// UTF-16LE bytes of `text`, with the byte-order mark when `bom`.
inline std::vector<unsigned char> WideTable(const std::u16string& text, bool bom = true) {
    std::vector<unsigned char> bytes;
    if (bom) {
        bytes.push_back(0xFF);
        bytes.push_back(0xFE);
    }
    for (char16_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    return bytes;
}

inline std::string U8(const char16_t* text) {
    std::string out;
    if (!text) return "(null)";
    for (const char16_t* p = text; *p; ++p) {
        unsigned c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

struct ShippedTable {
    int resource;
    const char* code;
};
inline const std::vector<ShippedTable>& ShippedTables() {
    static const std::vector<ShippedTable> tables = {
        {IDR_LANG_ENG, "ENG"}, {IDR_LANG_CHT, "CHT"}, {IDR_LANG_CHS, "CHS"}, {IDR_LANG_JPN, "JPN"},
        {IDR_LANG_KOR, "KOR"}, {IDR_LANG_FRA, "FRA"}, {IDR_LANG_DEU, "DEU"}, {IDR_LANG_RUS, "RUS"},
    };
    return tables;
}

// The built table of `code` from the build tree (KVEX_BUILD/resources); empty when missing. `program`
// names the program whose tables are read ("replikon" or "uninstall").
inline std::vector<unsigned char> ReadBuiltTable(const char* code, const char* program = "replikon") {
    std::string folder = JoinPath(TestPath("KVEX_BUILD"), "resources");
    std::string path = JoinPath(folder, std::string(program) + "_lang_" + code + ".bin");
    return ReadFileBytes(path);
}

// A table source that serves the built tables by resource number.
inline const void* BuiltTableSource(int number, unsigned* size) {
    static std::vector<std::vector<unsigned char>> cache(32);
    *size = 0;
    for (const ShippedTable& t : ShippedTables()) {
        if (t.resource != number) continue;
        std::vector<unsigned char>& slot = cache[number - IDR_LANG_ENG];
        if (slot.empty()) slot = ReadBuiltTable(t.code);
        if (slot.empty()) return nullptr;
        *size = static_cast<unsigned>(slot.size());
        return slot.data();
    }
    return nullptr;
}
