// Info files and help: the language's help file, the fallback to Info.Ini, and names that must not
// leave the program's folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/msg_list.h"
#include "common/settings.h"
#include "tests/lang_support.h"
#include "winsupport/files.h"

namespace {

std::string g_opened;
// Takes the place of the shell call, so a test reads the path OpenHelp chose and nothing is
// launched.
void RecordOpen(const std::string& path) { g_opened = path; }

// Binary mode keeps each \r\n as given. A failed ASSERT_NE returns from this helper only; the
// calling test carries on.
void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Joining with an empty name leaves a separator at the end, so the tests can append file
        // names directly; CreateFolderPath gets the path without it.
        folder_ = JoinPath(JoinPath(TestPath("KVEX_WORK"), "settings_help"), "");
        CreateFolderPath(folder_.substr(0, folder_.size() - 1).c_str());
        // The folder is shared by all tests here, and a leftover file would change which fallback
        // OpenHelp takes.
        for (const char* n : {"InfoDEU.Ini", "Info.Ini", "Hilfe.chm", "Help.chm"}) DeleteFileForce((folder_ + n).c_str());
        SetProgramPathOverride(folder_ + "Replikon.exe");
        SetShellOpenFunction(&RecordOpen);
        g_opened.clear();
        LanguageList = new clWinMsgLanguageList("DEU");
        std::vector<unsigned char> t = WideTable(u"20001\tDeutsch\r\n");
        LanguageList->AddTableData(t.data(), static_cast<unsigned>(t.size()), "DEU");
    }
    // The language list, program path and open function are global, so they are reset here to keep
    // them from reaching other tests.
    void TearDown() override {
        FreeLanguageList();
        SetProgramPathOverride("");
        SetShellOpenFunction(nullptr);
    }
    std::string folder_;
};

TEST_F(HelpTest, InfoFileNamesFollowTheLanguage) {
    EXPECT_EQ(GetProgramFolder(), folder_);
    EXPECT_EQ(GetInfoFile("DEU"), folder_ + "InfoDEU.Ini");
    EXPECT_EQ(GetInfoFile(nullptr), folder_ + "Info.Ini");
    EXPECT_EQ(GetInfoFile(""), folder_ + "Info.Ini");
}

TEST_F(HelpTest, LanguageHelpFileOpensWhenItExists) {
    WriteText(folder_ + "InfoDEU.Ini", "[Help]\r\nCHM=Hilfe.chm\r\n");
    WriteText(folder_ + "Info.Ini", "[Help]\r\nCHM=Help.chm\r\n");
    WriteText(folder_ + "Hilfe.chm", "x");
    OpenHelp();
    EXPECT_EQ(g_opened, folder_ + "Hilfe.chm");
}

TEST_F(HelpTest, MissingLanguageHelpFileFallsBackToInfoIni) {
    // Hilfe.chm is named but not created, so the language entry is passed over. Help.chm is
    // missing too, yet its path is still opened as the last named choice.
    WriteText(folder_ + "InfoDEU.Ini", "[Help]\r\nCHM=Hilfe.chm\r\n");
    WriteText(folder_ + "Info.Ini", "[Help]\r\nCHM=Help.chm\r\n");
    OpenHelp();
    EXPECT_EQ(g_opened, folder_ + "Help.chm");   // not checked for existence
}

TEST_F(HelpTest, WithoutInfoFilesTheFolderOpens) {
    OpenHelp();
    EXPECT_EQ(g_opened, folder_);
}

// A name counts as bare only without separators, colon or "..", and it must not be empty.
// "C:Help.chm" has no backslash but still selects a drive. With both info files naming outside
// paths, OpenHelp ends at the program folder, just as with no info files.
TEST_F(HelpTest, NamesOutsideTheProgramFolderAreNotOpened) {
    struct Case {
        const char* name;
        bool bare;
    };
    const Case cases[] = {{"Help.chm", true},        {"..\\Windows\\notepad.exe", false}, {"sub\\Help.chm", false},
                          {"sub/Help.chm", false},   {"C:Help.chm", false},              {"C:\\x\\Help.chm", false},
                          {"\\\\host\\s\\h.chm", false}, {"..", false},                   {"", false},
                          {"Help.chm:stream", false}};
    for (const Case& c : cases) EXPECT_EQ(IsBareFileName(c.name), c.bare) << c.name;
    WriteText(folder_ + "InfoDEU.Ini", "[Help]\r\nCHM=..\\..\\evil.chm\r\n");
    WriteText(folder_ + "Info.Ini", "[Help]\r\nCHM=C:\\Windows\\System32\\calc.exe\r\n");
    OpenHelp();
    EXPECT_EQ(g_opened, folder_);
}

}  // namespace
