// The shipped language tables, the language list built from them, the system-locale choice, the
// format helpers and the language choice list.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>

#include "common/msg_list.h"
#include "tests/lang_support.h"

namespace {

// Every message number of each program, as the code names them.
#define KVEX_NUMBER_OF(name, number) name,
// KVEX_NUMBER_OF keeps just the name of each pair in a message list, so both arrays follow those
// lists. A message added there is then demanded of the eight shipped tables without an edit here.
const int kUsedNumbers[] = {KVEX_MAIN_MESSAGES(KVEX_NUMBER_OF)};
const int kUninstallNumbers[] = {KVEX_UNINSTALL_MESSAGES(KVEX_NUMBER_OF)};
#undef KVEX_NUMBER_OF

// The conversions of a text, in order ("s", "i", ...); %% is not one.
std::string Conversions(const char16_t* t) {
    // A null text gives an empty string, the same as a text without conversions, so callers that
    // must notice a missing text check for it separately. "Disk %i of %s" gives "is".
    std::string out;
    for (; t && *t; ++t) {
        if (*t != u'%') continue;
        // Stepping over both signs keeps the second one from starting a conversion: "100%%s"
        // yields nothing, where a plain scan would report "s".
        if (t[1] == u'%') { ++t; continue; }
        // Just the character behind the percent sign is recorded, so a width counts as the
        // conversion: "%4i" gives "4", not "i".
        out += static_cast<char>(t[1]);
        ++t;
    }
    return out;
}

class LanguageListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old source is saved before the checks below can fail. Google Test still runs
        // TearDown after a fatal failure in SetUp, and TearDown needs this value.
        previous_ = GetMsgTableSource();
        SetMsgTableSource(&BuiltTableSource);
        for (const ShippedTable& t : ShippedTables())
            ASSERT_FALSE(ReadBuiltTable(t.code).empty()) << "built table missing: " << t.code;
    }
    void TearDown() override {
        // The language list is global, so it is dropped here to keep one test's languages and
        // current choice out of the next.
        FreeLanguageList();
        SetMsgTableSource(previous_);
    }
    MsgTableSource previous_ = nullptr;
};

TEST_F(LanguageListTest, TablesAreWideLinesEndedByCarriageReturnAndLineFeed) {
    for (const ShippedTable& t : ShippedTables()) {
        std::vector<unsigned char> b = ReadBuiltTable(t.code);
        // Six bytes are the mark and one CR LF pair, FF FE 0D 00 0A 00. The size must be known
        // before the checks below index four bytes back from the end.
        ASSERT_GE(b.size(), 6u);
        ASSERT_LE(b.size(), kMaxTableSize);
        EXPECT_EQ(b[0], 0xFF) << t.code;
        EXPECT_EQ(b[1], 0xFE) << t.code;
        EXPECT_EQ(b.size() % 2, 0u) << t.code;
        // Last line ended by CR LF, every LF preceded by CR, no comment line left.
        EXPECT_EQ(b[b.size() - 4], 13);
        EXPECT_EQ(b[b.size() - 2], 10);
        // The walk goes by 16-bit units, low byte first, and starts behind the mark. The unit
        // before the current one is therefore readable even at i = 2, where it is the mark itself.
        for (size_t i = 2; i + 1 < b.size(); i += 2) {
            unsigned unit = b[i] | (b[i + 1] << 8);
            if (unit == 10) { EXPECT_EQ(b[i - 2] | (b[i - 1] << 8), 13u) << t.code << " at " << i; }
            // A line starts at the first unit behind the mark or right after a line feed; only
            // there would '#' open a comment.
            if (i == 2 || (b[i - 2] | (b[i - 1] << 8)) == 10) { EXPECT_NE(unit, unsigned('#')) << t.code; }
        }
    }
}

TEST_F(LanguageListTest, EveryTableCarriesEveryUsedNumberWithTheSameConversions) {
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    ASSERT_EQ(Count(LanguageList), 8);
    clMsgObject* english = LanguageList->DefaultLanguage;
    ASSERT_NE(english, nullptr);
    for (clKvexObject* o = GetFirst(LanguageList); o; o = o->Next) {
        clMsgObject* language = static_cast<clMsgObject*>(o);
        std::set<int> numbers;
        for (unsigned i = 0; i < language->Messages->GetLineCount(); ++i) {
            // Number 0 stands for a line that did not parse as a message, so a damaged line is
            // reported here instead of just being absent from the set.
            int n = language->Messages->GetRecord(i)->Number;
            EXPECT_NE(n, 0) << language->Code << ": line " << i << " is not a message";
            EXPECT_TRUE(numbers.insert(n).second) << language->Code << ": " << n << " twice";
        }
        // Comparing whole sets finds both directions at once: a number the table lacks and one
        // that the code no longer names.
        EXPECT_EQ(numbers, std::set<int>(std::begin(kUsedNumbers), std::end(kUsedNumbers)))
            << language->Code << ": the table's numbers are not the named ones";
        for (int n : kUsedNumbers) {
            // U8 turns a null text into "(null)". Without this check a missing text would pass the
            // comparison below whenever the English text has no conversions, since both sides
            // would be empty.
            std::string text = U8(language->Messages->GetText(n));
            EXPECT_NE(text, "(null)") << language->Code << " lacks " << n;
            std::string english_conv = Conversions(english->Messages->GetText(n));
            EXPECT_EQ(Conversions(language->Messages->GetText(n)), english_conv) << language->Code << " " << n;
        }
    }
}

TEST(UninstallTables, EveryTableCarriesExactlyTheNamedNumbersWithTheSameConversions) {
    clMsgList english;
    // BuiltTableSource serves only the "replikon" tables, so the uninstall tables are read as
    // bytes and loaded into lists of their own, with neither the fixture nor the global language
    // list involved.
    std::vector<unsigned char> englishData = ReadBuiltTable("ENG", "uninstall");
    ASSERT_TRUE(english.Load(englishData.data(), unsigned(englishData.size())));
    const std::set<int> named(std::begin(kUninstallNumbers), std::end(kUninstallNumbers));
    for (const ShippedTable& t : ShippedTables()) {
        std::vector<unsigned char> data = ReadBuiltTable(t.code, "uninstall");
        // No fixture has checked these files, and ReadBuiltTable reports a missing one as empty
        // data, so the test stops here before loading it.
        ASSERT_FALSE(data.empty()) << "built table missing: " << t.code;
        clMsgList table;
        ASSERT_TRUE(table.Load(data.data(), unsigned(data.size()))) << t.code;
        std::set<int> numbers;
        for (unsigned i = 0; i < table.GetLineCount(); ++i) {
            int n = table.GetRecord(i)->Number;
            EXPECT_NE(n, 0) << t.code << ": line " << i << " is not a message";
            EXPECT_TRUE(numbers.insert(n).second) << t.code << ": " << n << " twice";
        }
        EXPECT_EQ(numbers, named) << t.code << ": the table's numbers are not the named ones";
        for (int n : kUninstallNumbers) {
            std::string english_conv = Conversions(english.GetText(n));
            EXPECT_EQ(Conversions(table.GetText(n)), english_conv) << t.code << " " << n;
        }
    }
}

TEST_F(LanguageListTest, ListOrderNamesAndCharsets) {
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    struct Expect {
        const char* code;
        const char* name;
        int charset;
    };
    // The names are UTF-8 bytes, the form U8 returns. "Fran\xC3\xA7" is closed before "ais"
    // because a hex escape runs on over hex digits and would swallow the 'a'.
    const Expect expected[] = {
        {"ENG", "English", 1},
        {"CHT", "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87", 136},
        {"CHS", "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87", 134},
        {"JPN", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 128},
        {"KOR", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", 129},
        {"FRA", "Fran\xC3\xA7" "ais", 1},
        {"DEU", "Deutsch", 1},
        {"RUS", "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9", 204},
    };
    clKvexObject* o = GetFirst(LanguageList);
    for (const Expect& e : expected) {
        // The list is walked in step with the expected rows. This stops a list that is too short
        // before the null is used; the check after the loop catches one that is too long.
        ASSERT_NE(o, nullptr);
        clMsgObject* language = static_cast<clMsgObject*>(o);
        EXPECT_STREQ(language->Code, e.code);
        EXPECT_EQ(U8(language->Messages->GetText(kMsgLanguageName)), e.name);
        // GetLanguageCharset and GetLanguageCode take no argument and answer for the current
        // language, so each language is made current in turn.
        LanguageList->CurrentLanguage = language;
        EXPECT_EQ(GetLanguageCharset(), e.charset) << e.code;
        EXPECT_STREQ(GetLanguageCode(), e.code);
        o = o->Next;
    }
    EXPECT_EQ(o, nullptr);
}

TEST_F(LanguageListTest, BadSectorMessageIsShownOnTwoLines) {
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    // The stored text still holds its %i; only FormatWithNumber below puts the disk number in, and
    // the line break must survive both steps.
    EXPECT_EQ(U8(GetMessageText(kMsgCloneCompleteBadSectors)),
              "Clone complete !\r\nDisk %i found bad sectors, some data may be lost !");
    EXPECT_EQ(U8(FormatWithNumber(GetMessageText(kMsgCloneCompleteBadSectors), 2)),
              "Clone complete !\r\nDisk 2 found bad sectors, some data may be lost !");
}

// System locale abbreviation -> the language that becomes current (null: none, English texts).
struct LocaleCase {
    const char* abbreviation;
    const char* code;      // what the abbreviation maps to
    // Null where the mapped code has no shipped table: "ITS" maps to "ITA", which is not among the
    // eight.
    const char* current;   // the current language with the shipped tables, null for none
};

// The rows cover regional variants that share a code (DES and DEA give DEU), codes without a
// shipped table (BGR), lower case (zhi), and inputs that end at ENG (SVE, NOR and the empty
// string).
const LocaleCase kLocales[] = {
    {"ARA", "ARA", nullptr}, {"ARE", "ARA", nullptr}, {"BGR", "BGR", nullptr}, {"CHT", "CHT", "CHT"},
    {"CHS", "CHS", "CHS"},   {"CSY", "CSY", nullptr}, {"DAN", "DAN", nullptr}, {"DEU", "DEU", "DEU"},
    {"DES", "DEU", "DEU"},   {"DEA", "DEU", "DEU"},   {"ELL", "ELL", nullptr}, {"ENG", "ENG", "ENG"},
    {"ENU", "ENG", "ENG"},   {"ENA", "ENG", "ENG"},   {"ESN", "ESN", nullptr}, {"ESP", "ESN", nullptr},
    {"ESM", "ESN", nullptr}, {"ETI", "ETI", nullptr}, {"FRA", "FRA", "FRA"},   {"FRB", "FRA", "FRA"},
    {"FRC", "FRA", "FRA"},   {"HRB", "HRV", nullptr}, {"HRV", "HRV", nullptr}, {"HUN", "HUN", nullptr},
    {"ITA", "ITA", nullptr}, {"ITS", "ITA", nullptr}, {"JPN", "JPN", "JPN"},   {"KOR", "KOR", "KOR"},
    {"LTH", "LTH", nullptr}, {"LVI", "LVI", nullptr}, {"NLB", "NLD", nullptr}, {"NLD", "NLD", nullptr},
    {"PLK", "PLK", nullptr}, {"PTB", "PTG", nullptr}, {"PTG", "PTG", nullptr}, {"RUS", "RUS", "RUS"},
    {"ROM", "ROM", nullptr}, {"SKY", "SKY", nullptr}, {"SLV", "SLV", nullptr}, {"SRB", "SRB", nullptr},
    {"SRL", "SRB", nullptr}, {"SRN", "SRB", nullptr}, {"SRS", "SRB", nullptr}, {"THA", "THA", nullptr},
    {"TRK", "TRK", nullptr}, {"UKR", "UKR", nullptr}, {"ZHH", "CHT", "CHT"},   {"ZHI", "CHS", "CHS"},
    {"ZHM", "CHT", "CHT"},   {"zhi", "CHS", "CHS"},   {"SVE", "ENG", "ENG"},   {"NOR", "ENG", "ENG"},
    {"", "ENG", "ENG"},
};

TEST_F(LanguageListTest, SystemLocaleChoosesTheCurrentLanguage) {
    for (const LocaleCase& c : kLocales) {
        SCOPED_TRACE(c.abbreviation);
        const char* mapped = MapLocaleAbbreviation(c.abbreviation);
        ASSERT_NE(mapped, nullptr);
        EXPECT_STREQ(mapped, c.code);
        // The list is rebuilt for each row without being freed in between, so a build must also
        // discard the previous choice: the ELL row expects no current language right after DEA
        // selected DEU.
        ASSERT_TRUE(BuildLanguageListFor(mapped));
        ASSERT_NE(LanguageList->DefaultLanguage, nullptr);
        EXPECT_STREQ(LanguageList->DefaultLanguage->Code, "ENG");
        if (c.current) {
            ASSERT_NE(LanguageList->CurrentLanguage, nullptr);
            EXPECT_STREQ(LanguageList->CurrentLanguage->Code, c.current);
            EXPECT_STREQ(GetLanguageCode(), c.current);
        } else {
            // Having no current language is a valid state: texts and the code then come from the
            // default language, English, and the charset is 1.
            EXPECT_EQ(LanguageList->CurrentLanguage, nullptr);
            EXPECT_STREQ(GetLanguageCode(), "ENG");
            EXPECT_EQ(U8(GetMessageText(kMsgYes)), "Yes");
            EXPECT_EQ(GetLanguageCharset(), 1);
        }
    }
}

TEST_F(LanguageListTest, SavedChoiceOverridesOnlyWithAKnownCode) {
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    // A failed selection must leave the current language untouched. Both a code without a table
    // and an empty code fail, while "deu" succeeds because case does not matter.
    EXPECT_FALSE(LanguageList->SelectByCode("ESN"));
    EXPECT_STREQ(GetLanguageCode(), "ENG");
    EXPECT_FALSE(LanguageList->SelectByCode(""));
    EXPECT_TRUE(LanguageList->SelectByCode("deu"));
    EXPECT_STREQ(GetLanguageCode(), "DEU");
    EXPECT_EQ(U8(GetMessageText(kMsgYes)), "Ja");
    EXPECT_EQ(U8(GetProductMessage(kMsgExit)), "Replikon beenden");
}

TEST_F(LanguageListTest, CurrentLanguageFallsBackToDefaultPerText) {
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    // This table has just the language name and the Yes text, so Yes must come from it and No from
    // English. Number 29999 is in neither table and gives null.
    std::vector<unsigned char> partial = WideTable(u"20001\tPartial\r\n20002\tJa-ja\r\n");
    clMsgObject* p = LanguageList->AddTableData(partial.data(), static_cast<unsigned>(partial.size()), "xyz");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->Code, "XYZ");
    SetCurrentLanguage(p);
    EXPECT_EQ(U8(GetMessageText(kMsgYes)), "Ja-ja");
    EXPECT_EQ(U8(GetMessageText(kMsgNo)), "No");
    EXPECT_EQ(GetMessageText(29999), nullptr);
    EXPECT_EQ(GetLanguageCharset(), 1);
}

TEST(LanguageListAlone, WithoutTablesEveryLookupIsNull) {
    // The fixture would install the built tables, so this test saves and restores the source
    // itself. It checks two states in turn: no list at all, then a list that was built
    // successfully but holds no language.
    MsgTableSource previous = GetMsgTableSource();
    SetMsgTableSource(nullptr);
    FreeLanguageList();
    EXPECT_EQ(GetMessageText(kMsgYes), nullptr);
    EXPECT_EQ(GetProductMessage(kMsgAbout), nullptr);
    EXPECT_EQ(GetLanguageCharset(), 1);
    EXPECT_EQ(GetLanguageCode(), nullptr);
    ASSERT_TRUE(BuildLanguageListFor("DEU"));
    EXPECT_EQ(Count(LanguageList), 0);
    EXPECT_EQ(GetMessageText(kMsgYes), nullptr);
    EXPECT_EQ(GetLanguageCharset(), 1);
    FreeLanguageList();
    SetMsgTableSource(previous);
}

const void* OnlyGerman(int number, unsigned* size) {
    // Other numbers get the answer BuiltTableSource gives for an unknown table, null with size 0,
    // so the list builder finds German alone.
    if (number != IDR_LANG_DEU) {
        *size = 0;
        return nullptr;
    }
    return BuiltTableSource(number, size);
}

TEST_F(LanguageListTest, ASingleTableIsDefaultAndCurrent) {
    // TearDown puts back the source saved in SetUp, so a test of this fixture may swap it without
    // restoring it.
    SetMsgTableSource(&OnlyGerman);
    ASSERT_TRUE(BuildLanguageListFor("JPN"));
    ASSERT_EQ(Count(LanguageList), 1);
    // JPN was asked for but is not available. With a single table that language takes both roles,
    // whereas with several tables an unavailable choice leaves the current language null.
    EXPECT_EQ(LanguageList->DefaultLanguage, LanguageList->CurrentLanguage);
    EXPECT_STREQ(GetLanguageCode(), "DEU");
}

const void* OversizedTable(int number, unsigned* size) {
    // Static because the caller uses the returned pointer after this function ends; the data is
    // built on the first call and then reused.
    static std::vector<unsigned char> big;
    if (big.empty()) {
        std::u16string text;
        while (text.size() * 2 < kMaxTableSize + 100) text += u"20002\tYes\r\n";
        // Each line is 11 characters, or 22 bytes. The loop ends at least 100 bytes above
        // kMaxTableSize and the mark adds two, so the table is clearly past the limit yet well
        // formed.
        big = WideTable(text);
    }
    if (number == IDR_LANG_ENG) {
        *size = static_cast<unsigned>(big.size());
        return big.data();
    }
    return BuiltTableSource(number, size);
}

TEST_F(LanguageListTest, OversizedTableIsSkippedNotCut) {
    SetMsgTableSource(&OversizedTable);
    ASSERT_TRUE(BuildLanguageListFor("ENG"));
    // Only the English table is too large, leaving 8 - 1 = 7. Had it been cut to the limit, its
    // first lines would still have loaded and English would be the default.
    EXPECT_EQ(Count(LanguageList), 7);
    EXPECT_EQ(LanguageList->DefaultLanguage, nullptr);
}

// ---- Formatting -------------------------------------------------------------------------------

TEST(MsgFormat, Conversions) {
    struct Case {
        const char16_t* format;
        int kind;   // 0 one text, 1 two texts, 2 number
        const char* expected;
    };
    // Rules shown by the rows: a conversion is replaced only by an argument of its kind, and once
    // the arguments are used up later ones stay as written, so "Disk %d, %03i%%" gives "Disk 7,
    // %03i%". "%%" becomes one sign; "%x" and a lone "%" are copied.
    const Case cases[] = {
        {u"About %s", 0, "About Replikon"},
        {u"%s does not support %s !", 1, "Replikon does not support Windows 98 !"},
        {u"%s and %s and %s", 1, "Replikon and Windows 98 and %s"},
        {u"Disk %i found", 2, "Disk 7 found"},
        {u"Disk %d, %03i%%", 2, "Disk 7, %03i%"},
        {u"[%4i] [%-4d] [%04d]", 2, "[   7] [%-4d] [%04d]"},
        {u"Text %i", 0, "Text %i"},
        {u"Number %s", 2, "Number %s"},
        {u"100%% %x %", 0, "100% %x %"},
    };
    for (const Case& c : cases) {
        const char16_t* r = c.kind == 0   ? FormatWithText(c.format, kProductName)
                            : c.kind == 1 ? FormatWithTexts(c.format, kProductName, u"Windows 98")
                                          : FormatWithNumber(c.format, 7);
        EXPECT_EQ(U8(r), c.expected) << U8(c.format);
    }
    EXPECT_EQ(U8(FormatWithNumber(u"%i|%u", -3)), "-3|%u");
    // The same int argument is read as unsigned 32-bit for %u, so -1 becomes 2^32 - 1.
    EXPECT_EQ(U8(FormatWithNumber(u"%u", -1)), "4294967295");
    EXPECT_EQ(U8(FormatWithText(u"[%s]", nullptr)), "[]");
}

TEST(MsgFormat, ResultIsCutAt1024Characters) {
    std::u16string longText(3000, u'x');
    const char16_t* r = FormatWithText(u"<%s>", longText.c_str());
    ASSERT_NE(r, nullptr);
    // 1024 counts the terminator, which leaves 1023 characters: '<' and 1022 of the 3000 'x'. The
    // closing '>' is lost.
    EXPECT_EQ(Length16(r), 1023);
    EXPECT_EQ(r[0], u'<');
}

// ---- Language choice list ---------------------------------------------------------------------

class FakeChoice : public clLanguageChoice {
public:
    // Clearing also drops the selection, since an index into the removed items would mean nothing.
    void ClearItems() override { items.clear(), selected = -1; }
    int AddItem(const char16_t* name, clMsgObject* language) override {
        items.push_back({U8(name), language});
        return static_cast<int>(items.size()) - 1;
    }
    int GetItemCount() const override { return static_cast<int>(items.size()); }
    // The index is not checked, so code under test has to rule out -1 before asking for the
    // language.
    clMsgObject* GetItemLanguage(int index) const override { return items[index].second; }
    int GetSelected() const override { return selected; }
    void SetSelected(int index) override { selected = index; }
    void SetCharset(int value) override { charset = value; }

    // Names are kept as UTF-8 for plain comparison; the language pointers still belong to the
    // language list.
    std::vector<std::pair<std::string, clMsgObject*>> items;
    int selected = -1;
    // Starts at 0, a value no test expects, so a fill that never sets the charset is noticed.
    int charset = 0;
};

TEST_F(LanguageListTest, ComboListsTheShippedLanguagesInOrderWithTheHangulCharset) {
    ASSERT_TRUE(BuildLanguageListFor("DEU"));
    FakeChoice combo;
    // The leftover item proves that filling clears the list first; otherwise there would be nine
    // items.
    combo.items.push_back({"stale", nullptr});
    FillLanguageCombo(&combo, kMsgLanguageName);
    ASSERT_EQ(combo.items.size(), 8u);
    EXPECT_EQ(combo.items[0].first, "English");
    EXPECT_EQ(combo.items[6].first, "Deutsch");
    EXPECT_EQ(combo.selected, 6);
    EXPECT_EQ(combo.charset, 129);

    // Choose Russian, then the list follows the current language.
    combo.selected = 7;
    // TakeComboLanguage carries the selection to the current language, and SelectCurrentInCombo
    // below goes the other way, moving the selection from 0 back to 7. With nothing selected the
    // former returns false and Russian stays current.
    EXPECT_TRUE(TakeComboLanguage(&combo));
    EXPECT_STREQ(GetLanguageCode(), "RUS");
    combo.selected = 0;
    EXPECT_TRUE(SelectCurrentInCombo(&combo));
    EXPECT_EQ(combo.selected, 7);
    combo.selected = -1;
    EXPECT_FALSE(TakeComboLanguage(&combo));
    EXPECT_STREQ(GetLanguageCode(), "RUS");
}

TEST_F(LanguageListTest, ComboCharsetRuleAndFallbacks) {
    struct Case {
        std::vector<const char*> codes;
        int charset;
    };
    // The expected values fit this rule: KOR gives 129 wherever it stands, otherwise the first
    // charset in list order that is not 1 wins, and 1 remains if there is none. So JPN before CHS
    // gives 128.
    const Case cases[] = {
        {{"ENG", "FRA"}, 1},
        {{"ENG", "JPN", "CHS"}, 128},
        {{"RUS", "KOR"}, 129},
        {{"KOR", "JPN"}, 129},
        {{"DEU", "ELL", "RUS"}, 161},
    };
    for (const Case& c : cases) {
        FreeLanguageList();
        // "XXX" matches none of the codes added below, so no language becomes current and the fill
        // has to choose a selection itself.
        LanguageList = new clWinMsgLanguageList("XXX");
        for (const char* code : c.codes) {
            std::vector<unsigned char> t = WideTable(u"20001\tName\r\n");
            ASSERT_NE(LanguageList->AddTableData(t.data(), static_cast<unsigned>(t.size()), code), nullptr);
        }
        FakeChoice combo;
        FillLanguageCombo(&combo, kMsgLanguageName);
        EXPECT_EQ(combo.charset, c.charset) << c.codes[0];
        EXPECT_EQ(combo.selected, 0);   // no current language: the first is selected
    }
    // A language without a name of its own and without a system name is left out.
    FreeLanguageList();
    LanguageList = new clWinMsgLanguageList("ENG");
    std::vector<unsigned char> named = WideTable(u"20001\tNamed\r\n");
    std::vector<unsigned char> unnamed = WideTable(u"20002\tYes\r\n");
    LanguageList->AddTableData(named.data(), static_cast<unsigned>(named.size()), "ENG");
    LanguageList->AddTableData(unnamed.data(), static_cast<unsigned>(unnamed.size()), "QQQ");
    FakeChoice combo;
    FillLanguageCombo(&combo, kMsgLanguageName);
    // Whether the system knows a name for "QQQ" depends on the machine, so the test asks first and
    // expects two items or one accordingly.
    const char16_t* systemName = GetNativeLanguageName("QQQ");
    ASSERT_EQ(combo.items.size(), systemName ? 2u : 1u);
    EXPECT_EQ(combo.items[0].first, "Named");
    if (systemName) { EXPECT_EQ(combo.items[1].first, U8(systemName)); }
    EXPECT_FALSE(TakeComboLanguage(nullptr));
}

}  // namespace
