// The help page of every shipped language: the information file of the language names a page of its
// own, written in that language, that calls the window's buttons, check boxes and messages by the
// texts the program shows in that language.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/lang_support.h"
#include "tests/support/test_env.h"

namespace {

// Returns the raw bytes. A file that cannot be opened gives the same empty string as an empty
// file, so callers assert that the result is not empty or look for something in it.
std::string ReadFile(const std::string& path) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    std::fclose(f);
    return bytes;
}

std::string Source(const std::string& folder, const std::string& name) {
    return JoinPath(JoinPath(TestPath("KVEX_SOURCE_DIR"), folder), name);
}

// Number -> text of resources/lang/CODE.txt (UTF-8).
std::map<int, std::string> TableTexts(const std::string& code) {
    // A line is a number, a tab and the text. Lines that are empty, start with '#' or have no tab
    // are skipped. A missing file gives an empty map, which the test reports at the first number
    // it looks up.
    std::map<int, std::string> texts;
    const std::string data = ReadFile(Source("resources/lang", code + ".txt"));
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        // The last line may lack its line end; at then moves past the data and the loop stops.
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        // On a repeated number the first text stays, since emplace does not overwrite. A line with
        // a tab but no leading number makes stoi throw.
        texts.emplace(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
    }
    return texts;
}

// The CHM value of an information file.
std::string HelpName(const std::string& infoFile) {
    const std::string data = ReadFile(Source("installer", infoFile));
    const size_t at = data.find("CHM=");
    if (at == std::string::npos) return std::string();
    const size_t end = data.find_first_of("\r\n", at);
    // 4 is the length of "CHM=". For "CHM=a.htm" ended at offset 9, 9 - 0 - 4 = 5 characters are
    // taken; without a line end the rest of the file is.
    return data.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
}

// Fills in the product name as the menu does; only the first %s is replaced.
std::string WithProduct(std::string text) {
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, "Replikon");
    return text;
}

TEST(HelpPages, EveryLanguageHasAPageInItsOwnWordsForTheProgramAsItIs) {
    // A shipped language needs a row here: at() below throws for a code that is not in the map.
    const std::map<std::string, std::string> htmlLang = {
        {"ENG", "en"}, {"CHT", "zh-Hant"}, {"CHS", "zh-Hans"}, {"JPN", "ja"},
        {"KOR", "ko"}, {"FRA", "fr"},      {"DEU", "de"},      {"RUS", "ru"},
    };
    const std::string neutral = HelpName("Info.Ini");
    ASSERT_FALSE(neutral.empty());
    const std::string english = ReadFile(Source("installer", neutral));
    ASSERT_NE(english.find("<html lang=\"en\">"), std::string::npos) << "the language-neutral page is English";
    for (const ShippedTable& t : ShippedTables()) {
        SCOPED_TRACE(t.code);
        const std::string name = HelpName(std::string("Info") + t.code + ".Ini");
        ASSERT_FALSE(name.empty());
        const std::string page = ReadFile(Source("installer", name));
        ASSERT_FALSE(page.empty()) << name;
        EXPECT_NE(page.find("<html lang=\"" + htmlLang.at(t.code) + "\">"), std::string::npos) << name;
        // Catches a page that was copied from the English one and only had its lang attribute
        // changed.
        if (std::string(t.code) != "ENG") EXPECT_NE(page, english) << name << " is the English page";
        // The page names what the window shows, in the window's words of this language.
        const std::map<int, std::string> texts = TableTexts(t.code);
        // The texts are searched byte for byte, so a page must carry each one exactly as the
        // language table has it. The count check comes first because at() would throw on a missing
        // number.
        for (int id : {20050, 20005, 20054, 20055, 20091, 20003, 20027, 20026, 20007, 20033}) {
            ASSERT_TRUE(texts.count(id)) << id;
            EXPECT_NE(page.find(texts.at(id)), std::string::npos) << name << " does not name text " << id << " \""
                                                                 << texts.at(id) << "\"";
        }
        // These texts may hold a %s, so they are compared with the product name filled in.
        for (int id : {20025, 20030, 20031})
            EXPECT_NE(page.find(WithProduct(texts.at(id))), std::string::npos) << name << " lacks menu item " << id;
    }
}

}  // namespace
