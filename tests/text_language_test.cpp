/*
 * Checks the two steps from a system locale to language settings: a locale abbreviation is mapped
 * to a three-letter language code, and that code to a numeric language id and a character set.
 * Both steps accept unknown, short and null input and answer with a default. The last test runs
 * the first step on the machine's own locale.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "winsupport/text.h"
#include "winsupport/text_platform.h"

TEST(LanguageCodes, LocaleAbbreviationTable) {
    // Regional variants fold into one code, as DES into DEU, and case is ignored. Abbreviations
    // without an entry, such as SVE, give ENG, and so does a single letter that merely begins a
    // known one.
    struct {
        const char* abbreviation;
        const char* code;
    } cases[] = {
        {"ENU", "ENG"}, {"ENG", "ENG"}, {"DES", "DEU"}, {"DEU", "DEU"}, {"des", "DEU"}, {"ZHM", "CHT"},
        {"ZHH", "CHT"}, {"ZHI", "CHS"}, {"CHT", "CHT"}, {"CHS", "CHS"}, {"ARE", "ARA"}, {"ESM", "ESN"},
        {"FRC", "FRA"}, {"HRB", "HRV"}, {"HRV", "HRV"}, {"ITS", "ITA"}, {"NLB", "NLD"}, {"PTB", "PTG"},
        {"SRL", "SRB"}, {"SRN", "SRB"}, {"SRS", "SRB"}, {"SRB", "SRB"}, {"JPN", "JPN"}, {"KOR", "KOR"},
        {"RUS", "RUS"}, {"TRK", "TRK"}, {"UKR", "UKR"}, {"PLK", "PLK"}, {"SVE", "ENG"}, {"", "ENG"},
        {"A", "ENG"},   {"D", "ENG"},
    };
    for (auto& c : cases) EXPECT_STREQ(MapLocaleAbbreviation(c.abbreviation), c.code) << c.abbreviation;
    EXPECT_STREQ(MapLocaleAbbreviation(nullptr), "ENG");
}

TEST(LanguageCodes, LangIdAndCharset) {
    // The fallback for an unknown code is 2057 with charset 1, which differs from the 1033 of a
    // real ENG.
    struct {
        const char* code;
        int langId;
        int charset;
    } cases[] = {
        {"ENG", 1033, 1},  {"CHT", 1028, 136}, {"CHS", 2052, 134}, {"JPN", 1041, 128}, {"KOR", 1042, 129},
        {"DEU", 1031, 1},  {"ESN", 3082, 1},   {"FRA", 1036, 1},   {"ITA", 1040, 1},   {"PTG", 2070, 1},
        {"TRK", 1055, 162}, {"THA", 1054, 222}, {"PLK", 1045, 238}, {"RUS", 1049, 204}, {"NLD", 1043, 1},
        {"DAN", 1030, 1},  {"ARA", 1025, 178}, {"LVI", 1062, 238}, {"ETI", 1061, 1},   {"HUN", 1038, 1},
        {"CSY", 1029, 238}, {"LTH", 1063, 238}, {"HRV", 1050, 238}, {"SRB", 3098, 238}, {"SLV", 1060, 238},
        {"ROM", 1048, 238}, {"SKY", 1051, 238}, {"BGR", 1026, 238}, {"UKR", 1058, 238}, {"ELL", 1032, 161},
        {"deu", 1031, 1},  {"XYZ", 2057, 1},   {"", 2057, 1},      {"EN", 2057, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(LanguageCodeToLangId(c.code), c.langId) << c.code;
        EXPECT_EQ(LanguageCodeToCharset(c.code), c.charset) << c.code;
    }
    EXPECT_EQ(LanguageCodeToLangId(nullptr), 2057);
    EXPECT_EQ(LanguageCodeToCharset(nullptr), 1);
}

TEST(LanguageCodes, SystemCodeIsCachedAndConsistent) {
    const char* code = GetSystemLanguageCode();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(std::strlen(code), 3u);
    // Compares pointers, not text: the second call must return the same stored string.
    EXPECT_EQ(GetSystemLanguageCode(), code);
    char abbreviation[4];
    ASSERT_TRUE(QuerySystemLocaleAbbreviation(abbreviation));
    // The expected code is derived from a fresh query, so the test holds whatever language the
    // system uses.
    EXPECT_STREQ(MapLocaleAbbreviation(abbreviation), code);
    EXPECT_EQ(GetSystemLcid(), QuerySystemDefaultLcid());
    EXPECT_NE(GetSystemLcid(), 0u);
}
