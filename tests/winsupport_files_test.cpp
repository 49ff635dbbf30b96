/*
 * Exercises the file, folder, INI, shortcut and binary resource helpers against the real file
 * system. Tests on the FilesTest fixture work in a scratch folder that is wiped before and after
 * each one, so they share no files. The startup shortcut test uses the real startup folder and
 * removes its own link, and the resource test works on a registered table in memory. Paths are
 * written with backslashes on both platforms, and the few helpers that call POSIX directly convert
 * them first. Many checks pin down results on failure: which error code comes back, and whether an
 * output argument is left alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winsupport/files.h"
#include "winsupport/os.h"
#include "winsupport/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

// A fresh folder of this test below KVEX_WORK (or the temporary folder), in the program's own
// path form ("C:\..." under Wine).
std::string ScratchRoot() {
    std::string base;
#ifdef _WIN32
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    // GetTempPathA ends its result with a backslash; it is stripped below so that the join at the
    // end does not double it.
    base = temp;
    while (!base.empty() && base.back() == '\\') base.pop_back();
#else
    // An unset and an empty variable both fall back to /tmp.
    const char* work = std::getenv("KVEX_WORK");
    base = work && *work ? work : "/tmp";
#endif
    return base + "\\winsupport_files";
}

// Creates or replaces the file and returns its path, so a call can stand where the path is needed.
// Empty data is valid and leaves a file of length 0.
std::string Write(const std::string& path, const std::string& data) {
    FileHandle h = CreateFileForWrite(path.c_str());
    EXPECT_NE(h, kInvalidFileHandle) << path;
    if (h == kInvalidFileHandle) return path;
    EXPECT_EQ(WriteFileAll(h, data.data(), static_cast<uint32_t>(data.size())), data.size());
    CloseFileHandle(h);
    return path;
}

// Modification time in 100 ns units (Windows) or nanoseconds (POSIX).
uint64_t ModifiedTime(const std::string& path) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    // 0 stands for "no time available"; the INI test checks for it before comparing, since two
    // failed reads would look like an unchanged file.
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The time comes as two 32-bit halves; the high one must be widened before the shift or its
    // bits would be lost.
    return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
#else
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return 0;
    // Whole seconds and the nanosecond part become one number, so 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
#endif
}

// A missing path is no error, which lets SetUp call this before the folder was ever made.
void RemoveTree(const std::string& path) {
    // Depth-first delete through the functions under test is not wanted here; keep it simple.
#ifdef _WIN32
    std::string pattern = path + "\\*";
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = fd.cFileName;
            // Without this skip the recursion would enter the folder itself and its parent.
            if (name == "." || name == "..") continue;
            std::string child = path + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
            else {
                // DeleteFileA refuses read-only files, and some tests create them.
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(h, &fd));
        // The search handle has to be closed first, as an open one can keep the folder from being
        // removed.
        FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
#else
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    std::string command = "rm -rf '" + p + "'";
    // The result is looked at only to be ignored; a root that cannot be created is reported by the
    // assertion in SetUp.
    if (std::system(command.c_str()) != 0) {
    }
#endif
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = ScratchRoot();
        // Clears what an interrupted earlier run may have left behind.
        RemoveTree(root);
        ASSERT_EQ(CreateFolderPath(root.c_str()), 0u);
    }
    void TearDown() override { RemoveTree(root); }
    std::string root;
};

}  // namespace

TEST_F(FilesTest, RawFileRoundTripWithOffsets) {
    std::string path = root + "\\raw.bin";
    std::string data;
    // Since 7 is odd, the byte values repeat only every 256 positions, so a read from a slightly
    // wrong offset gives different bytes.
    for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7));
    Write(path, data);

    FileHandle h = OpenFileForRead(path.c_str());
    ASSERT_NE(h, kInvalidFileHandle);
    EXPECT_EQ(GetFileSize64(h), 5000);
    char buffer[100];
    // Only 50 of the 100 bytes asked for lie before the end at 5000, so a short count is the
    // normal result and not a failure.
    EXPECT_EQ(ReadFileAt(h, 4950, buffer, sizeof buffer), 50u);
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + 4950, 50));
    // Going back to offset 10 shows that each read uses its own offset and does not continue from
    // the last one.
    EXPECT_EQ(ReadFileAt(h, 10, buffer, 10), 10u);
    EXPECT_EQ(0, std::memcmp(buffer, data.data() + 10, 10));
    EXPECT_EQ(ReadFileAt(h, 6000, buffer, 10), 0u);
    uint32_t size = 0;
    // The whole file comes back although earlier reads moved around in it. The block belongs to
    // the caller and is released with FreeBlock.
    char* all = static_cast<char*>(ReadWholeFile(h, &size));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(std::string(all, size), data);
    FreeBlock(all);
    CloseFileHandle(h);

    all = static_cast<char*>(LoadFile(path.c_str(), &size));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(size, 5000u);
    FreeBlock(all);
}

TEST_F(FilesTest, InvalidHandlesAndMissingFiles) {
    EXPECT_EQ(GetFileSize64(kInvalidFileHandle), -1);
    char b[4];
    EXPECT_EQ(ReadFileAt(kInvalidFileHandle, 0, b, 4), 0u);
    EXPECT_EQ(WriteFileAll(kInvalidFileHandle, b, 4), 0u);
    // SeekFile reports an error code, so here nonzero means failure, unlike the read and write
    // calls, which return byte counts.
    EXPECT_NE(SeekFile(kInvalidFileHandle, 0), 0u);
    CloseFileHandle(kInvalidFileHandle);
    EXPECT_EQ(OpenFileForRead((root + "\\missing.bin").c_str()), kInvalidFileHandle);
    EXPECT_EQ(GetLastFileError(), kErrFileNotFound);
    uint32_t size = 77;
    EXPECT_EQ(LoadFile((root + "\\missing.bin").c_str(), &size), nullptr);
    // A missing folder on the way gives a different code from a missing file in an existing
    // folder, and callers can tell them apart.
    EXPECT_EQ(CreateFileForWrite((root + "\\no\\such\\folder\\x.bin").c_str()), kInvalidFileHandle);
    EXPECT_EQ(GetLastFileError(), kErrPathNotFound);
}

TEST_F(FilesTest, EmptyFileReadsAsNothing) {
    std::string path = Write(root + "\\empty.bin", "");
    FileHandle h = OpenFileForRead(path.c_str());
    ASSERT_NE(h, kInvalidFileHandle);
    // The odd starting value shows that size is not written when no block is returned. An empty
    // file therefore looks like a failed read.
    uint32_t size = 5;
    EXPECT_EQ(ReadWholeFile(h, &size), nullptr);
    EXPECT_EQ(size, 5u);
    CloseFileHandle(h);
}

TEST_F(FilesTest, CreateFolderPathBuildsMissingLevels) {
    std::string first = root + "\\one";
    ASSERT_EQ(CreateFolderPath(first.c_str()), 0u);
    std::string third = first + "\\two\\three";
    // Proves that level two is missing, so the next call has to create two levels at once.
    EXPECT_FALSE(FolderExists((first + "\\two").c_str()));
    EXPECT_EQ(CreateFolderPath(third.c_str()), 0u);
    EXPECT_TRUE(FolderExists((first + "\\two").c_str()));
    EXPECT_TRUE(FolderExists(third.c_str()));
    EXPECT_EQ(CreateFolderPath(third.c_str()), 0u);  // exists already
    EXPECT_EQ(CreateFolderPath((third + "\\").c_str()), 0u);

    std::string file = Write(root + "\\plain.txt", "x");
    // A plain file in the way gives the same code whether it is the last level or a parent of it.
    EXPECT_EQ(CreateFolderPath(file.c_str()), kErrFileExists);
    EXPECT_EQ(CreateFolderPath((file + "\\below").c_str()), kErrFileExists);
    // A name without any backslash is refused, and no folder is created in the current directory.
    EXPECT_EQ(CreateFolderPath("nobackslashfolderthatdoesnotexist"), kErrPathNotFound);
    EXPECT_FALSE(FolderExists("nobackslashfolderthatdoesnotexist"));
}

TEST_F(FilesTest, EnsureFolder) {
    std::string deep = root + "\\e1\\e2\\e3";
    EXPECT_EQ(EnsureFolder(deep.c_str()), 0u);
    EXPECT_TRUE(FolderExists(deep.c_str()));
    EXPECT_EQ(EnsureFolder(deep.c_str()), 0u);
    std::string file = Write(root + "\\afile", "x");
    // As with CreateFolderPath, an existing folder counts as success, but a file of that name does
    // not.
    EXPECT_EQ(EnsureFolder(file.c_str()), kErrFileExists);
}

TEST_F(FilesTest, DeleteFileForceRemovesReadOnlyAndIgnoresMissing) {
    std::string path = Write(root + "\\readonly.txt", "keep out");
    ASSERT_EQ(SetFileReadOnly(path.c_str(), true), 0u);
    ASSERT_TRUE(IsFileReadOnly(path.c_str()));
    EXPECT_EQ(DeleteFileForce(path.c_str()), 0u);
    EXPECT_FALSE(FileExists(path.c_str()));
    // The goal is that the file is absent, so a file already gone, or one whose folder does not
    // exist, counts as success.
    EXPECT_EQ(DeleteFileForce(path.c_str()), 0u);
    EXPECT_EQ(DeleteFileForce((root + "\\nofolder\\nofile").c_str()), 0u);
    // A folder is not a file.
    std::string folder = root + "\\afolder";
    ASSERT_EQ(CreateFolderPath(folder.c_str()), 0u);
    EXPECT_NE(DeleteFileForce(folder.c_str()), 0u);
    EXPECT_TRUE(FolderExists(folder.c_str()));
}

TEST_F(FilesTest, RemoveFolderForce) {
    std::string folder = root + "\\gone";
    ASSERT_EQ(CreateFolderPath(folder.c_str()), 0u);
    Write(folder + "\\inside.txt", "x");
    // Only empty folders are removed; the content stays in place and the caller gets an error.
    EXPECT_NE(RemoveFolderForce(folder.c_str()), 0u);  // not empty
    EXPECT_TRUE(FolderExists(folder.c_str()));
    DeleteFileForce((folder + "\\inside.txt").c_str());
    EXPECT_EQ(RemoveFolderForce(folder.c_str()), 0u);
    EXPECT_FALSE(FolderExists(folder.c_str()));
    EXPECT_EQ(RemoveFolderForce(folder.c_str()), 0u);
}

TEST_F(FilesTest, CopyFileToOverwritesReadOnlyTargetAndMakesFolders) {
    std::string source = Write(root + "\\source.bin", "new contents");
    std::string target = root + "\\deep\\er\\target.bin";
    // Neither deep nor er exists yet, so the copy has to create both levels.
    EXPECT_EQ(CopyFileTo(source.c_str(), target.c_str()), 0u);
    uint32_t size = 0;
    char* data = static_cast<char*>(LoadFile(target.c_str(), &size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), "new contents");
    FreeBlock(data);

    // The source changes before the second copy; otherwise a target that was never overwritten
    // would still pass.
    Write(source, "second");
    ASSERT_EQ(SetFileReadOnly(target.c_str(), true), 0u);
    EXPECT_EQ(CopyFileTo(source.c_str(), target.c_str()), 0u);
    data = static_cast<char*>(LoadFile(target.c_str(), &size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, size), "second");
    FreeBlock(data);
    EXPECT_NE(CopyFileTo((root + "\\nosource").c_str(), target.c_str()), 0u);
}

TEST_F(FilesTest, IniReadDefaultsAndWriteOnlyOnChange) {
    std::string ini = root + "\\Replikon.ini";
    EXPECT_EQ(ReadIniString(ini.c_str(), "Display", "Lang", "ENG"), "ENG");  // no file
    EXPECT_TRUE(WriteIniString(ini.c_str(), "Display", "Lang", "DEU"));
    EXPECT_TRUE(FileExists(ini.c_str()));
    EXPECT_EQ(ReadIniString(ini.c_str(), "Display", "Lang", "ENG"), "DEU");
    // Section and key names are matched without regard to case.
    EXPECT_EQ(ReadIniString(ini.c_str(), "display", "lang", "ENG"), "DEU");
    EXPECT_EQ(ReadIniString(ini.c_str(), "Display", "Other", "dflt"), "dflt");
    EXPECT_EQ(ReadIniString(ini.c_str(), "Nowhere", "Lang", "dflt"), "dflt");
    EXPECT_EQ(ReadIniString(ini.c_str(), "Display", "", "dflt"), "dflt");
    EXPECT_TRUE(WriteIniString(ini.c_str(), "Help", "CHM", "Replikon.chm"));
    // Adding a second section must leave the first one intact.
    EXPECT_EQ(ReadIniString(ini.c_str(), "Display", "Lang", ""), "DEU");
    EXPECT_EQ(ReadIniString(ini.c_str(), "Help", "CHM", ""), "Replikon.chm");

    // Rewrite the file with an old time stamp, then write the same value: nothing is touched.
    uint64_t before = ModifiedTime(ini);
    ASSERT_NE(before, 0u);
#ifdef _WIN32
    // The pause puts the old time stamp clearly in the past, so that any rewrite would show up as
    // a different time.
    Sleep(50);
#else
    usleep(50000);
#endif
    // An unchanged value reports success without writing, so true does not mean that the file was
    // touched.
    EXPECT_TRUE(WriteIniString(ini.c_str(), "Display", "Lang", "DEU"));
    EXPECT_EQ(ModifiedTime(ini), before);
    EXPECT_TRUE(WriteIniString(ini.c_str(), "Display", "Lang", "FRA"));
    EXPECT_NE(ModifiedTime(ini), before);
    EXPECT_EQ(ReadIniString(ini.c_str(), "Display", "Lang", ""), "FRA");
}

TEST_F(FilesTest, IniWrittenByHandIsRead) {
    std::string ini = root + "\\Info.Ini";
    Write(ini, "; comment\r\n[Help]\r\n  CHM = Replikon_DEU.chm  \r\n[Other]\r\nCHM=wrong\r\n");
    // The comment line is skipped, blanks around key and value are dropped, and the CHM key in the
    // other section is not mixed up with this one.
    EXPECT_EQ(ReadIniString(ini.c_str(), "Help", "CHM", ""), "Replikon_DEU.chm");
    EXPECT_EQ(ReadIniString(ini.c_str(), "Other", "CHM", ""), "wrong");
}

TEST_F(FilesTest, ShortcutInFolderPointsAtTarget) {
    std::string target = Write(root + "\\Replikon.exe", "MZ");
    std::string folder = root + "\\Links\\StartUp";
    // The two folder levels are missing and are created along with the link. The .LNK ending is
    // added by the function.
    EXPECT_EQ(CreateShortcut(target.c_str(), "Replikon", folder.c_str()), 0u);
    std::string link = folder + "\\Replikon.LNK";
    EXPECT_TRUE(FileExists(link.c_str()));
    std::string resolved = ReadShortcutTarget(link.c_str());
#ifdef _WIN32
    // Windows paths are equal regardless of case, so the resolved target may differ from the
    // original in that.
    EXPECT_EQ(CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, resolved.c_str(), -1, target.c_str(), -1),
              CSTR_EQUAL)
        << resolved;
#else
    EXPECT_EQ(resolved, target);
#endif
    std::string file = Write(root + "\\notafolder", "x");
    EXPECT_EQ(CreateShortcut(target.c_str(), "Replikon", file.c_str()), kErrFileExists);
    EXPECT_NE(CreateShortcut(nullptr, "Replikon", folder.c_str()), 0u);
}

TEST(StartupShortcut, CreateFindDelete) {
    ResetOsState();
    const char* startup = GetStartupFolder();
    ASSERT_NE(startup, nullptr);
    std::string target = std::string(GetWindowsFolder() ? GetWindowsFolder() : "C:\\WINDOWS") + "\\notepad.exe";
    const char name[] = "WinsupportTestLink";
    // Removes a link left by an interrupted run; the startup folder is not part of the scratch
    // folder.
    DeleteStartupShortcut(name);
    EXPECT_FALSE(StartupShortcutExists(name));
    EXPECT_EQ(CreateStartupShortcut(target.c_str(), name), 0u);
    EXPECT_TRUE(StartupShortcutExists(name));
    std::string path = GetStartupShortcutPath(name);
    EXPECT_EQ(path, std::string(GetStartupFolder()) + "\\" + name + ".LNK");
    EXPECT_FALSE(ReadShortcutTarget(path.c_str()).empty());
    EXPECT_EQ(DeleteStartupShortcut(name), 0u);
    EXPECT_FALSE(StartupShortcutExists(name));
    EXPECT_EQ(DeleteStartupShortcut(name), 0u);
    EXPECT_TRUE(GetStartupShortcutPath("").empty());
}

TEST(BinResources, RegisteredDataAnswersFirst) {
    // LoadBinResource hands back the registered pointer itself, not a copy, so the table must
    // outlive its registration.
    static const unsigned char table[] = {0xFF, 0xFE, 'a', 0};
    uint32_t size = 0;
    EXPECT_EQ(LoadBinResource(30999, &size), nullptr);
    RegisterBinResource(30999, table, sizeof table);
    EXPECT_EQ(LoadBinResource(30999, &size), table);
    EXPECT_EQ(size, sizeof table);
    // Registering null takes the entry away again; otherwise it would stay for later tests in the
    // same process.
    RegisterBinResource(30999, nullptr, 0);
    EXPECT_EQ(LoadBinResource(30999, &size), nullptr);
    uint32_t error = 0;
    // A failed search sets size to 0 and reports an error, in contrast to ReadWholeFile, which
    // leaves size alone.
    EXPECT_EQ(FindResourceData(0, "BINRES", 30999, &size, &error), nullptr);
    EXPECT_NE(error, 0u);
    EXPECT_EQ(size, 0u);
}
