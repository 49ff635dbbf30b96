// Locale queries and text conversion of the native build, where no Windows is there to ask.
#include <cstdlib>
#include <cstring>

#include "winsupport/text.h"

namespace {

// The language part of a POSIX locale name ("de_CH.UTF-8" -> "de", "CH").
struct PosixLocale {
    char language[4] = {0, 0, 0, 0};
    char region[4] = {0, 0, 0, 0};
};

// LC_ALL wins over LANG, and an empty LC_ALL counts as unset. With neither variable set, or a name
// such as "C" that starts with no lowercase letter, the language stays empty and the callers fall
// back to English.
PosixLocale ReadPosixLocale() {
    PosixLocale result;
    const char* name = std::getenv("LC_ALL");
    if (!name || !*name) name = std::getenv("LANG");
    if (!name) return result;
    int i = 0;
    // Stops after three letters, so the fourth byte of the zeroed array remains the terminator
    // strcmp relies on. "de_CH.UTF-8" stops at '_' with i = 2, then the region loop reads "CH" and
    // ends at '.'.
    for (; i < 3 && name[i] >= 'a' && name[i] <= 'z'; ++i) result.language[i] = name[i];
    if (name[i] == '_') {
        ++i;
        for (int j = 0; j < 3 && name[i] >= 'A' && name[i] <= 'Z'; ++j, ++i) result.region[j] = name[i];
    }
    return result;
}

struct NativeLanguage {
    const char* language;
    const char* abbreviation;
    uint32_t lcid;
};

// The abbreviations Windows reports for the primary locale of each language.
const NativeLanguage kNative[] = {
    {"en", "ENU", 1033}, {"de", "DEU", 1031}, {"fr", "FRA", 1036}, {"es", "ESN", 3082}, {"it", "ITA", 1040},
    {"ja", "JPN", 1041}, {"ko", "KOR", 1042}, {"ru", "RUS", 1049}, {"pt", "PTB", 1046}, {"nl", "NLD", 1043},
    {"da", "DAN", 1030}, {"pl", "PLK", 1045}, {"tr", "TRK", 1055}, {"th", "THA", 1054}, {"ar", "ARA", 1025},
    {"cs", "CSY", 1029}, {"hu", "HUN", 1038}, {"el", "ELL", 1032}, {"uk", "UKR", 1058}, {"bg", "BGR", 1026},
};

// Matches the language alone, ignoring the region: "de_CH" yields the "de" row, 1031. Null for an
// empty or unlisted language.
const NativeLanguage* FindNative(const PosixLocale& locale) {
    for (const NativeLanguage& l : kNative)
        if (std::strcmp(l.language, locale.language) == 0) return &l;
    return nullptr;
}

}  // namespace

uint32_t QuerySystemDefaultLcid() {
    PosixLocale locale = ReadPosixLocale();
    // Chinese has no row in kNative because its result depends on the region, so it is settled
    // before the lookup.
    if (std::strcmp(locale.language, "zh") == 0) return std::strcmp(locale.region, "CN") == 0 ? 2052 : 1028;
    const NativeLanguage* l = FindNative(locale);
    return l ? l->lcid : 1033;
}

// Unlike the Windows build, this one cannot fail: an unknown language leaves "ENU" in place.
bool QuerySystemLocaleAbbreviation(char out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    PosixLocale locale = ReadPosixLocale();
    const char* abbreviation = "ENU";
    if (std::strcmp(locale.language, "zh") == 0) {
        abbreviation = std::strcmp(locale.region, "CN") == 0 || std::strcmp(locale.region, "SG") == 0 ? "CHS" : "CHT";
    } else if (const NativeLanguage* l = FindNative(locale)) {
        abbreviation = l->abbreviation;
    }
    // Copies only the three letters; the zero stored in out[3] above ends the text.
    std::memcpy(out, abbreviation, 3);
    return true;
}

char* WideToAnsi(const wchar_t* text) {
    if (!text) return nullptr;
    size_t units = 0;
    while (text[units]) ++units;
    // Four bytes is the longest encoding of one unit, so the loop needs no bounds check. The extra
    // byte, already zero, terminates the text.
    char* out = static_cast<char*>(AllocZeroed(units * 4 + 1));
    if (!out) return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        // Surrogate values and anything above 0x10FFFF have no valid UTF-8 form; replacing them
        // here keeps the branches below within four bytes.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = '?';
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The lead byte takes the top 4 bits and each following byte 6 more: 0x20AC becomes E2
            // 82 AC.
            out[n++] = static_cast<char>(0xE0 | (c >> 12));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (c >> 18));
            out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
