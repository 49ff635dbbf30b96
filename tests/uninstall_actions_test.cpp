// The uninstall actions on real files and the registry, with the program window and the service
// manager scripted. Built and run natively and under Wine.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "common/msg_list.h"
#include "common/settings.h"
#include "tests/logon_task_fake.h"
#include "uninstall/relaunch.h"
#include "uninstall/setup_platform.h"
#include "uninstall/uninstall_actions.h"
#include "winsupport/files.h"
#include "winsupport/os.h"
#include "winsupport/registry.h"
#include "winsupport/text.h"

namespace {

// Puts exactly one backslash between the parts, natively too, where the special folders are Unix
// paths. Expected paths have to be built with it, or they would differ from the product's in the
// separator.
std::string Join(const std::string& a, const std::string& b) { return a + "\\" + b; }
// Turns a null folder pointer into an empty string, because constructing a std::string from null
// is undefined. SetUp then checks the one folder everything else is built on for being empty.
std::string Folder(const char* f) { return f ? std::string(f) : std::string(); }

// Windows and services as the test scripts them.
class ScriptedPlatform : public clSetupPlatform {
public:
    // The script of one service, looked up by name in services. The fields act together:
    // managerError is answered before the state is looked at, and refusesStop keeps the state as
    // it was while the stop call still returns 0.
    struct Service {
        int32_t state = kServiceStopped;
        int stopRoundsPending = 0;   // queries that still answer "stop pending" after a stop
        // A nonzero value is returned by RemoveService, and the entry then stays in the map.
        uint32_t removeError = 0;
        // As the service manager answers: a failing manager open is the error of every call; a
        // refused stop control is swallowed and the queried state stays.
        uint32_t managerError = 0;
        bool refusesStop = false;
    };

    // Records both arguments before answering, so a test can check what was looked for even when
    // no window is open. The handle only has to be nonzero, since 0 means that no window was
    // found.
    uintptr_t FindProgramWindow(const char* title, const char* programPath) override {
        findTitles.push_back(title);
        findPrograms.push_back(programPath);
        return windowOpen ? 0x1234 : 0;
    }
    // The window disappears during the request that reaches closesAfter. With closesAfter = 3,
    // requests one and two leave windowOpen set and the third clears it.
    void CloseProgramWindow(uintptr_t window) override {
        ++closeRequests;
        if (closesAfter > 0 && closeRequests >= closesAfter) windowOpen = false;
    }
    // Sleep below returns at once, so waiting costs the tests no time. This counter is what shows
    // that a wait took place.
    void ProcessMessages() override { ++pumps; }
    void Sleep(uint32_t) override {}
    std::string RunningProgramPath() override { return runningPath; }

    // A service missing from the map is answered as stopped with result 0. With managerError set
    // the state is also reported as stopped, so the caller has to look at the returned error
    // before it believes the state.
    uint32_t StopService(const char* name, int32_t* state) override {
        calls.push_back(std::string("stop ") + name);
        auto it = services.find(name);
        if (it == services.end()) { *state = kServiceStopped; return 0; }
        *state = kServiceStopped;
        if (it->second.managerError) return it->second.managerError;
        // A stop leads to "stop pending" only if rounds are scripted, otherwise straight to
        // stopped. A refused stop skips this and still returns 0, so the caller can see the
        // refusal only in the state.
        if (it->second.state != kServiceStopped && !it->second.refusesStop)
            it->second.state = it->second.stopRoundsPending > 0 ? kServiceStopPending : kServiceStopped;
        *state = it->second.state;
        return 0;
    }
    uint32_t QueryServiceState(const char* name, int32_t* state) override {
        calls.push_back(std::string("query ") + name);
        auto it = services.find(name);
        if (it == services.end()) { *state = kServiceStopped; return 0; }
        *state = kServiceStopped;
        if (it->second.managerError) return it->second.managerError;
        // Each query of a pending service uses up one round, and the one that brings the count to
        // 0 already answers stopped. With 3 rounds the answers are pending, pending, stopped.
        if (it->second.state == kServiceStopPending && --it->second.stopRoundsPending <= 0)
            it->second.state = kServiceStopped;
        *state = it->second.state;
        return 0;
    }
    // Removing a service that is not in the map succeeds. A successful removal erases the entry,
    // so a test can check with services.count whether the service is gone.
    uint32_t RemoveService(const char* name) override {
        calls.push_back(std::string("remove ") + name);
        auto it = services.find(name);
        if (it == services.end()) return 0;
        if (it->second.removeError) return it->second.removeError;
        services.erase(it);
        return 0;
    }

    // Starts nothing and checks nothing: it notes the three paths and gives the scripted answer.
    bool StartVerifiedCopy(const std::string& copy, const std::string& original, const std::string& folder) override {
        starts.push_back({copy, original, folder});
        return startSucceeds;
    }

    bool DeleteAtRestart(const std::string& path) override {
        restartDeletes.push_back(path);
        return restartDeleteSucceeds;
    }
    int CountFolderEntries(const std::string& folder) override {
        auto it = folderEntries.find(folder);
        return it == folderEntries.end() ? -1 : it->second;
    }

    std::vector<std::string> restartDeletes;
    bool restartDeleteSucceeds = true;
    std::map<std::string, int> folderEntries;
    bool windowOpen = false;
    bool startSucceeds = true;
    struct Start {
        std::string copy, original, folder;
    };
    std::vector<Start> starts;
    int closesAfter = 0;   // 0: never closes
    int closeRequests = 0;
    int pumps = 0;
    std::string runningPath;
    // calls holds the service manager calls in the order they came, each as a verb and the service
    // name, so a test can compare a whole sequence at once.
    std::vector<std::string> findTitles, findPrograms, calls;
    // Indexing with a new name creates a stopped service that can be removed without error. A test
    // that adds no entry runs as if the service were not installed.
    std::map<std::string, Service> services;
};

// CleanRegistry deletes the keys and start values under these two names without saving them first,
// so neither may be the name of something really installed.
const char kTestDriver[] = "KVEXTSTD";
const char kTestProduct[] = "ReplikonTest";

// Common ground of the tests: a scripted platform and task scheduler in place of the real ones,
// and a work folder of its own below Program Files. Registry and folder are cleared before as well
// as after a test, so what an aborted run left behind does not change the next result.
class UninstallActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The platform and the scheduler are set for the whole process and point at members of
        // this fixture. TearDown has to reset both before the fixture is destroyed, or the
        // pointers would dangle.
        SetSetupPlatform(&platform);
        SetLogonTaskScheduler(&tasks);
        root = Folder(GetProgramFilesFolder());
        // All test paths are built on root. A failed ASSERT here ends SetUp before any path is
        // used, and the test body is then not run.
        ASSERT_FALSE(root.empty());
        work = Join(root, "KvexUninstallTest");
        CleanRegistry();
        RemoveTree(work);
        ASSERT_EQ(CreateFolderPath(work.c_str()), 0u);
        // By default the running program lies outside the work folder, so the rules that spare the
        // running uninstaller and its folder do not apply. Tests of those rules set another path.
        platform.runningPath = Join(Join(Folder(GetSpecialFolder(kCsidlCommonAppData)), "KvexElsewhere"), "Uninstall.exe");
    }
    void TearDown() override {
        SetSetupPlatform(nullptr);
        SetLogonTaskScheduler(nullptr);
        RemoveTree(work);
        CleanRegistry();
        // Also frees the language list that UninstallListTest creates in its SetUp.
        FreeLanguageList();
    }
    void CleanRegistry() {
        DeleteRegKey(kHkeyLocalMachine, Join(kKvexSoftwareKey, kTestDriver).c_str());
        DeleteRegKey(kHkeyLocalMachine, Join(kKvexSoftwareKey, kTestProduct).c_str());
        DeleteRegKey(kHkeyLocalMachine, GetServiceKey(kTestDriver).c_str());
        DeleteRunValues(kTestProduct);
    }
    // Removes the files and folders the tests make (two levels are enough here).
    static void RemoveTree(const std::string& folder) {
        // Files go before the folder that holds them, and subfolders before the work folder,
        // because a folder that still has content is not removed. Just the names listed in this
        // function are deleted, so a test that creates another file or folder has to add its name
        // here.
        for (const char* sub : {"a", "b", "Sub"}) {
            std::string s = Join(folder, sub);
            for (const char* f : {"x.txt", "y.txt"}) DeleteFileForce(Join(s, f).c_str());
            RemoveFolderForce(s.c_str());
        }
        for (const char* f : {"x.txt", "y.txt", "locked", "Replikon.exe", "Uninstall.exe", "Info.Ini", "InfoDEU.Ini",
                              "InfoENG.Ini", "Help.chm"})
            DeleteFileForce(Join(folder, f).c_str());
        // DeleteFileFailsOnlyAtTheFifthAttempt makes a folder of this name, which the file
        // deletion above cannot remove.
        RemoveFolderForce(Join(folder, "locked").c_str());
        RemoveFolderForce(folder.c_str());
    }
    // The ASSERT inside ends just this function. The calling test is marked as failed but goes on.
    static void Touch(const std::string& path, const std::string& text = "x") {
        FileHandle h = CreateFileForWrite(path.c_str());
        ASSERT_NE(h, kInvalidFileHandle) << path;
        WriteFileAll(h, text.data(), uint32_t(text.size()));
        CloseFileHandle(h);
    }
    // Runs one item through a list that stops at the first error.
    static int32_t RunAlone(clWinSetupList& list, clSetupItem* item) {
        // Hands the item to the list and runs it. The tests keep reading item after the run and do
        // not delete it, so the list has to be alive as long as item is used.
        list.AddUnique(item);
        return list.Run();
    }
    std::string DriverFile(const char* driver) { return Join(Folder(GetDriversFolder()), std::string(driver) + ".SYS"); }
    // Makes the driver's list of users exactly the given products. The old key is deleted first,
    // since otherwise users from an earlier case would remain. A product counts by the name of its
    // value; the data is empty.
    void SetUsers(std::vector<const char*> products) {
        std::string used = Join(Join(kKvexSoftwareKey, kTestDriver), "Used");
        DeleteRegKey(kHkeyLocalMachine, used.c_str());
        clRegKey* key = OpenRegKey(kHkeyLocalMachine, used.c_str(), true);
        ASSERT_NE(key, nullptr);
        for (const char* p : products) key->WriteString(p, "");
        CloseRegKey(key);
    }
    // A missing key gives an empty list, the same as a key without values. Tests that care about
    // the key itself check it with RegKeyExists.
    std::vector<std::string> Users() {
        clRegKey* key = OpenRegKeyReadOnly(kHkeyLocalMachine, Join(Join(kKvexSoftwareKey, kTestDriver), "Used").c_str());
        if (!key) return {};
        auto names = key->GetValueNames();
        CloseRegKey(key);
        return names;
    }

    ScriptedPlatform platform;
    FakeLogonTasks tasks;
    std::string root, work;
};

// Service and driver get the same name, so the one constant leads to the service key, the list of
// users and the .SYS file. The caller hands the new item to a list.
clWinSetupUninstallBaseSys* NewDriverItem() {
    auto* item = new clWinSetupUninstallBaseSys;
    item->ProductName = kTestProduct;
    item->ServiceName = kTestDriver;
    item->DriverName = kTestDriver;
    return item;
}

}  // namespace

// ---- Install folder from the uninstall entry --------------------------------------------------------

TEST(UninstallString, StripsQuotesAndArgumentsAndRefusesUnsafePaths) {
    // An empty expected string means that the value is refused. The unquoted row with /quiet shows
    // that the path cannot simply be cut at the first blank: that would leave "C:\Program".
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"C:\\Program Files\\Replikon\\Uninstall.exe", "C:\\Program Files\\Replikon\\Uninstall.exe"},
        {"\"C:\\Program Files\\Replikon\\Uninstall.exe\"", "C:\\Program Files\\Replikon\\Uninstall.exe"},
        {"  \"D:\\Apps\\Replikon\\UNINSTALL.EXE\" /S", "D:\\Apps\\Replikon\\UNINSTALL.EXE"},
        {"C:\\Program Files\\Replikon\\Uninstall.exe /quiet", "C:\\Program Files\\Replikon\\Uninstall.exe"},
        {"", ""},
        {"Uninstall.exe", ""},                                      // relative
        {"Replikon\\Uninstall.exe", ""},                            // relative
        {"\\Replikon\\Uninstall.exe", ""},                          // no drive
        {"C:\\Uninstall.exe", ""},                                  // the drive's root as install folder
        {"C:\\Program Files\\..\\Windows\\Uninstall.exe", ""},      // climbs out
        {"C:\\Program Files\\.\\Uninstall.exe", ""},
        {"C:\\Program Files\\Replikon\\Setup.exe", ""},             // another program
        {"C:\\Program Files\\Replikon\\MyUninstall.exe", ""},
        {"\"C:\\Program Files\\Replikon\\Uninstall.exe", ""},      // quote not closed
        {"\\\\server\\share\\Replikon\\Uninstall.exe", ""},         // network share
        {"C:\\Program Files\\Replikon\\Uninstall.exe:stream", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseUninstallString(c.value), c.expected) << c.value;
}

TEST_F(UninstallActionsTest, InstallFolderFromEntryOrProgramFiles) {
    std::string entry = Join(kUninstallBaseKey, kTestProduct);
    // The entry is removed first so that the fallback is tested: without an entry the folder is
    // the product's name below Program Files.
    DeleteRegKey(kHkeyLocalMachine, entry.c_str());
    EXPECT_EQ(GetInstallFolder(kTestProduct), Join(root, kTestProduct));

    std::string uninstaller = Join(work, "Uninstall.exe");
#ifndef _WIN32
    // Natively the special folders are Unix paths.
    ASSERT_EQ(uninstaller[0], '/');
#endif
    // The entry is quoted and carries an argument, so the folder comes out right only if both are
    // stripped and the file name is then cut off.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, entry.c_str(), kUninstallStringValue, ("\"" + uninstaller + "\" /x").c_str()));
    EXPECT_EQ(GetInstallFolder(kTestProduct), work);

    // A refused entry counts like a missing one. The relative path is not resolved against
    // anything, and the result is the Program Files folder again.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, entry.c_str(), kUninstallStringValue, "..\\..\\Uninstall.exe"));
    EXPECT_EQ(GetInstallFolder(kTestProduct), Join(root, kTestProduct));
    DeleteRegKey(kHkeyLocalMachine, entry.c_str());
}

// ---- Closing the main program -----------------------------------------------------------------------

TEST_F(UninstallActionsTest, StopAppFinishesAtOnceWhenNotRunning) {
    // windowOpen is false by default, so a single search settles the matter and no close request
    // may be sent.
    clWinSetupList list;
    list.InstallFolder = work;
    // Title and program path both have to reach the window search, as the two checks at the end
    // compare.
    ASSERT_EQ(AddStopApp(&list, "Replikon", Join(work, "Replikon.exe").c_str()), 0);
    EXPECT_EQ(list.Run(), 0);
    EXPECT_EQ(platform.closeRequests, 0);
    ASSERT_EQ(platform.findTitles.size(), 1u);
    EXPECT_EQ(platform.findTitles[0], "Replikon");
    EXPECT_EQ(platform.findPrograms[0], Join(work, "Replikon.exe"));
}

TEST_F(UninstallActionsTest, StopAppRetriesUntilTheProgramCloses) {
    platform.windowOpen = true;
    platform.closesAfter = 3;
    clWinSetupList list;
    auto* item = new clWinSetupStopApp;
    item->Target = "Replikon";
    EXPECT_EQ(RunAlone(list, item), 0);
    EXPECT_EQ(platform.closeRequests, 3);
    // An action that finishes early still sets Done to its full number of steps. Here three
    // requests are enough, but the action counts 20 steps, so the progress does not stay behind.
    EXPECT_EQ(item->Done, item->Steps);
    // Each request waits about a second while the window stays alive.
    EXPECT_GE(platform.pumps, 3 * 20);
}

TEST_F(UninstallActionsTest, StopAppGivesUpAfterTwentyRequests) {
    platform.windowOpen = true;
    clWinSetupList list;
    auto* item = new clWinSetupStopApp;
    item->Target = "Replikon";
    EXPECT_EQ(RunAlone(list, item), kSetupErrorProgramStillRunning);
    EXPECT_EQ(platform.closeRequests, 20);
    // The twentieth request is sent but its step fails and is not counted, which leaves Done at 19
    // of 20.
    EXPECT_EQ(item->Done, 19);
    // Done is set by hand to reach the edges of the step range while the window is still open.
    // Past the end, at 21, the step answers with the error; exactly at the end, at 20, nothing is
    // left to do and it answers 0.
    item->Done = 21;
    EXPECT_EQ(item->DoStep(), kSetupErrorProgramStillRunning);
    item->Done = 20;
    EXPECT_EQ(item->DoStep(), 0);
}

// ---- Files and folders ------------------------------------------------------------------------------

TEST_F(UninstallActionsTest, DeleteFileRemovesReadOnlyAndMissingFiles) {
    std::string file = Join(work, "x.txt");
    Touch(file);
    // A read-only file cannot be deleted under Windows until the attribute is cleared, so the
    // action has to do that itself.
    ASSERT_EQ(SetFileReadOnly(file.c_str(), true), 0u);
    clWinSetupList list;
    ASSERT_EQ(AddDeleteFile(&list, file.c_str()), 0);
    ASSERT_EQ(AddDeleteFile(&list, Join(work, "y.txt").c_str()), 0);   // not there
    // Adding a duplicate is not an error. It returns 0 and the count shows that the list did not
    // grow.
    ASSERT_EQ(AddDeleteFile(&list, file.c_str()), 0);                  // listed once
    EXPECT_EQ(Count(&list), 2);
    EXPECT_EQ(list.Run(), 0);
    EXPECT_FALSE(FileExists(file.c_str()));
    // A file that is missing or goes at the first attempt still completes all its steps, so the
    // totals meet at the end.
    EXPECT_EQ(list.DoneSteps(), list.TotalSteps());
}

TEST_F(UninstallActionsTest, DeleteFileNeverDeletesTheRunningUninstaller) {
    std::string self = Join(work, "Uninstall.exe");
    Touch(self);
    std::string upper = self;
    // File names do not depend on case under Windows, so the running path is given in capitals and
    // must still be recognized. The cast is needed because toupper is undefined for negative char
    // values.
    for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
    platform.runningPath = upper;
    clWinSetupList list;
    ASSERT_EQ(AddDeleteFile(&list, self.c_str()), 0);
    // Sparing the file is a success, not an error: the run returns 0 although the file is still
    // there.
    EXPECT_EQ(list.Run(), 0);
    EXPECT_TRUE(FileExists(self.c_str()));
}

TEST_F(UninstallActionsTest, DeleteFileFailsOnlyAtTheFifthAttempt) {
    // A folder in the file's place cannot be deleted as a file.
    std::string blocked = Join(work, "locked");
    ASSERT_EQ(CreateFolderPath(blocked.c_str()), 0u);
    clWinSetupList list;
    auto* item = new clWinSetupDeleteFile;
    item->Target = blocked;
    list.AddUnique(item);
    int32_t result = list.Run();
    EXPECT_NE(result, 0);
    EXPECT_LT(result, 20000);   // the system's error
    // Four failed attempts are counted as steps and tried again. The fifth returns the error
    // without being counted, so Done stops at 4 of 5.
    EXPECT_EQ(item->Done, 4);

    // Going on after errors, the file is given up and the next action runs.
    clWinSetupList goOn;
    // This turns the same failure into a skipped item: Run returns 0 and reaches the next file. A
    // file given up this way does not ask for a restart, unlike a driver that could not be
    // removed.
    goOn.ContinueOnError = true;
    auto* again = new clWinSetupDeleteFile;
    again->Target = blocked;
    goOn.AddUnique(again);
    std::string next = Join(work, "x.txt");
    Touch(next);
    AddDeleteFile(&goOn, next.c_str());
    EXPECT_EQ(goOn.Run(), 0);
    EXPECT_FALSE(goOn.NeedsReboot);
    EXPECT_FALSE(FileExists(next.c_str()));
    EXPECT_TRUE(FolderExists(blocked.c_str()));
}

TEST_F(UninstallActionsTest, FoldersTheSetupMadeAboveTheInstallFolderGoOnceEmpty) {
    // work\Tools\Apps\Replikon, the setup having made Tools (the highest missing folder).
    const std::string tools = Join(work, "Tools"), apps = Join(tools, "Apps"), install = Join(apps, "Replikon");
    struct Case {
        const char* name;
        std::string created;
        const char* keep;  // a file left in this folder ("" none)
        bool toolsGone, appsGone;
    };
    const Case cases[] = {
        {"made by the setup", tools, "", true, true},
        {"made with a file left by the user", tools, "Tools", false, true},
        {"the file deeper", tools, "Apps", false, false},
        {"only the install folder made", install, "", false, false},
        {"nothing recorded", "", "", false, false},
        {"a folder the install does not lie in", Join(work, "Tool"), "", false, false},
        {"recorded in other letters", Join(work, "TOOLS"), "", true, true},
    };
    auto clear = [&] {
        DeleteFileForce(Join(tools, "notes.txt").c_str());
        DeleteFileForce(Join(apps, "notes.txt").c_str());
        for (const std::string& f : {install, apps, tools}) RemoveFolderForce(f.c_str());
    };
    for (const Case& c : cases) {
        clear();
        ASSERT_FALSE(FolderExists(tools.c_str()));
        ASSERT_EQ(CreateFolderPath(install.c_str()), 0u);
        std::string left;
        if (std::string(c.keep) == "Tools") left = Join(tools, "notes.txt");
        if (std::string(c.keep) == "Apps") left = Join(apps, "notes.txt");
        if (!left.empty()) Touch(left);
        ASSERT_EQ(RemoveFolderForce(install.c_str()), 0u);  // as the uninstall list does
        RemoveCreatedParents(install, c.created);
        EXPECT_EQ(!FolderExists(tools.c_str()), c.toolsGone) << c.name;
        EXPECT_EQ(!FolderExists(apps.c_str()), c.appsGone) << c.name;
        EXPECT_TRUE(FolderExists(work.c_str())) << c.name;
        if (!left.empty()) EXPECT_TRUE(FileExists(left.c_str())) << c.name;
    }
    clear();
}

TEST_F(UninstallActionsTest, RemoveFolderCases) {
    std::string empty = Join(work, "a"), full = Join(work, "b"), own = Join(work, "Sub");
    ASSERT_EQ(CreateFolderPath(empty.c_str()), 0u);
    ASSERT_EQ(CreateFolderPath(full.c_str()), 0u);
    ASSERT_EQ(CreateFolderPath(own.c_str()), 0u);
    Touch(Join(full, "x.txt"));
    // Makes "Sub" the folder of the running uninstaller, which the last case expects to be left in
    // place without an error.
    platform.runningPath = Join(own, "Uninstall.exe");

    struct Case {
        std::string folder;
        bool errorExpected;
        bool remains;
    } cases[] = {
        {empty, false, false},
        {full, true, true},                        // not empty: the removal's error
        {Join(work, "missing"), false, false},     // not there
        {own, false, true},                        // the running uninstaller's folder
    };
    for (const Case& c : cases) {
        clWinSetupList list;
        auto* item = new clWinSetupRemoveFolder;
        item->Target = c.folder;
        int32_t result = RunAlone(list, item);
        EXPECT_EQ(result != 0, c.errorExpected) << c.folder;
        // Removing a folder is a single step that counts even when it fails. This differs from
        // deleting a file, where the failing attempt is not counted.
        EXPECT_EQ(item->Done, 1) << c.folder;
        EXPECT_EQ(FolderExists(c.folder.c_str()), c.remains) << c.folder;
    }
}

TEST_F(UninstallActionsTest, InstallFilesMustBePlainNames) {
    clWinSetupList list;
    list.InstallFolder = work;
    // Each name would lead out of the install folder, into a subfolder, or to no file at all.
    // "D:x" has no separator but still names another drive. Such names are passed over with result
    // 0, so one bad name does not stop the building of the list; the count below shows that
    // nothing was added.
    for (const char* name : {"..\\Windows\\win.ini", "C:\\Windows\\win.ini", "Sub\\x.txt", "/etc/passwd", "..", "", "D:x"})
        EXPECT_EQ(AddInstallFile(&list, name), 0) << name;
    EXPECT_EQ(Count(&list), 0);
    EXPECT_EQ(AddInstallFile(&list, "Help.chm"), 0);
    ASSERT_EQ(Count(&list), 1);
    EXPECT_EQ(static_cast<clWinSetupDeleteFile*>(list.First)->Target, Join(work, "Help.chm"));
    // Without an install folder there is nothing to join the name to, so even a plain name is
    // passed over.
    clWinSetupList noFolder;
    EXPECT_EQ(AddInstallFile(&noFolder, "Help.chm"), 0);
    EXPECT_EQ(Count(&noFolder), 0);
}

TEST_F(UninstallActionsTest, UnregStartRunRemovesBothValues) {
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, kRunKey, kTestProduct, "x"));
    ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, kRunKey, kTestProduct, "x"));
    // A value of another program in the same key shows that the action goes by name and does not
    // clear the key.
    ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, kRunKey, "KvexOtherProgram", "y"));
    clWinSetupList list;
    ASSERT_EQ(AddUnregStartRun(&list, kTestProduct), 0);
    EXPECT_EQ(list.Run(), 0);
    EXPECT_EQ(ReadRegString(kHkeyLocalMachine, kRunKey, kTestProduct), "");
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, kRunKey, kTestProduct), "");
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, kRunKey, "KvexOtherProgram"), "y");
    // CleanRegistry does not know this name, so the test removes it itself.
    DeleteRegValue(kHkeyCurrentUser, kRunKey, "KvexOtherProgram");
}

TEST_F(UninstallActionsTest, LogonTaskRemovedWhereTheSchedulerIs) {
    // present puts the task in place before the run and left tells whether it is still there
    // afterwards. The expected calls show whether the scheduler was asked at all.
    struct Case {
        const char* name;
        bool available;
        uint32_t deleteResult;
        bool present;
        std::vector<std::string> calls;
        bool left;
    };
    const Case cases[] = {
        {"task in place", true, 0, true, {"delete ReplikonTest"}, false},
        {"no task", true, 0, false, {"delete ReplikonTest"}, false},
        // A failure is given up without an error, like the start-with-Windows values.
        {"delete refused", true, 5, true, {"delete ReplikonTest"}, true},
        {"no scheduler (before Vista)", false, 0, false, {}, false},
    };
    for (const Case& c : cases) {
        // Assigning a fresh object resets the fake but keeps its address, so the pointer
        // registered in SetUp stays valid.
        tasks = FakeLogonTasks();
        tasks.available = c.available;
        tasks.deleteResult = c.deleteResult;
        if (c.present) tasks.tasks[kTestProduct] = "C:\\x.exe";
        clWinSetupList list;
        ASSERT_EQ(AddLogonTask(&list, kTestProduct), 0) << c.name;
        // An empty name adds no item, which the count of 1 confirms.
        ASSERT_EQ(AddLogonTask(&list, ""), 0) << c.name;
        ASSERT_EQ(Count(&list), 1) << c.name;
        EXPECT_EQ(static_cast<clSetupItem*>(list.First)->Kind, kSetupKindRemoveLogonTask);
        // ContinueOnError is not set here. A result of 0 for the refused deletion, error 5,
        // therefore means that the action itself drops the error and the list does not hide it.
        EXPECT_EQ(list.Run(), 0) << c.name;
        EXPECT_EQ(list.DoneSteps(), list.TotalSteps()) << c.name;
        EXPECT_EQ(tasks.calls, c.calls) << c.name;
        EXPECT_EQ(tasks.tasks.count(kTestProduct) > 0, c.left) << c.name;
    }
}

// ---- The driver -------------------------------------------------------------------------------------

TEST_F(UninstallActionsTest, DriverRemovedThroughTheServiceManager) {
    platform.services[kTestDriver].state = kServiceRunning;
    platform.services[kTestDriver].stopRoundsPending = 3;
    SetUsers({kTestProduct});
    // Puts a value of its own into the driver's key, beside the list of users, to show that the
    // key goes with everything in it.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, Join(kKvexSoftwareKey, kTestDriver).c_str(), "Version", "1"));
    ASSERT_EQ(CreateFolderPath(Folder(GetDriversFolder()).c_str()), 0u);
    Touch(DriverFile(kTestDriver));

    clWinSetupList list;
    list.ContinueOnError = true;
    auto* item = NewDriverItem();
    EXPECT_EQ(RunAlone(list, item), 0);
    EXPECT_EQ(item->Done, 6);
    EXPECT_FALSE(list.NeedsReboot);
    EXPECT_EQ(platform.services.count(kTestDriver), 0u);
    // The stop leaves the service pending because 3 rounds are scripted. Two queries answer
    // pending, the third answers stopped, and only then may the removal follow.
    std::vector<std::string> expected = {"stop KVEXTSTD", "query KVEXTSTD", "query KVEXTSTD", "query KVEXTSTD",
                                         "remove KVEXTSTD"};
    EXPECT_EQ(platform.calls, expected);
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, Join(kKvexSoftwareKey, kTestDriver).c_str()));
    EXPECT_FALSE(FileExists(DriverFile(kTestDriver).c_str()));
}

TEST_F(UninstallActionsTest, DriverUsedByAnotherProductStays) {
    platform.services[kTestDriver].state = kServiceRunning;
    // With a second user the action just takes its own product off the list. It must not touch the
    // service or the driver file, as the other product still needs them.
    SetUsers({kTestProduct, "OtherProduct"});
    ASSERT_EQ(CreateFolderPath(Folder(GetDriversFolder()).c_str()), 0u);
    Touch(DriverFile(kTestDriver));

    clWinSetupList list;
    list.ContinueOnError = true;
    auto* item = NewDriverItem();
    EXPECT_EQ(RunAlone(list, item), 0);
    // Leaving the driver alone also completes all six steps, so the progress comes out the same as
    // after a real removal.
    EXPECT_EQ(item->Done, 6);
    EXPECT_FALSE(list.NeedsReboot);
    EXPECT_TRUE(platform.calls.empty());
    EXPECT_EQ(Users(), std::vector<std::string>{"OtherProduct"});
    EXPECT_TRUE(FileExists(DriverFile(kTestDriver).c_str()));
    // The file lies in the drivers folder, which RemoveTree does not cover, and this test expects
    // it to remain. It has to be deleted here.
    DeleteFileForce(DriverFile(kTestDriver).c_str());
}

TEST_F(UninstallActionsTest, DriverThatCannotBeRemovedIsForcedAndAsksForRestart) {
    // Three ways to fail, each told apart by the calls it leaves. No stop rounds are scripted, so
    // in the last case the stop answers stopped at once and the removal follows without a query.
    struct Case {
        const char* name;
        uint32_t managerError;
        bool refusesStop;
        uint32_t removeError;
        std::vector<std::string> calls;
    } cases[] = {
        // The driver refuses the stop control: stop and one query, then the action is given up.
        {"stop refused", 0, true, 0, {"stop KVEXTSTD", "query KVEXTSTD"}},
        {"service manager denied", 5, false, 0, {"stop KVEXTSTD"}},
        {"delete fails", 0, false, 1072, {"stop KVEXTSTD", "remove KVEXTSTD"}},
    };
    for (const Case& c : cases) {
        // The platform is shared by all cases of the loop, so services and calls of the previous
        // case have to be cleared.
        platform.services.clear();
        platform.calls.clear();
        platform.services[kTestDriver].state = kServiceRunning;
        platform.services[kTestDriver].managerError = c.managerError;
        platform.services[kTestDriver].refusesStop = c.refusesStop;
        platform.services[kTestDriver].removeError = c.removeError;
        SetUsers({kTestProduct});
        // The scripted service manager does not touch the registry. The service key is therefore
        // written by hand, and its absence after the run shows that the action deleted it
        // directly.
        ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, GetServiceKey(kTestDriver).c_str(), "ImagePath", "x"));
        ASSERT_EQ(CreateFolderPath(Folder(GetDriversFolder()).c_str()), 0u);
        Touch(DriverFile(kTestDriver));

        clWinSetupList list;
        list.ContinueOnError = true;
        auto* item = NewDriverItem();
        list.AddUnique(item);
        // A second item behind the driver shows that the run goes on after the failure.
        std::string next = Join(work, "x.txt");
        Touch(next);
        AddDeleteFile(&list, next.c_str());
        EXPECT_EQ(list.Run(), 0) << c.name;
        // The action sets the flag on itself and it also has to arrive at the list, which speaks
        // for the whole run.
        EXPECT_TRUE(item->NeedsReboot) << c.name;
        EXPECT_TRUE(list.NeedsReboot) << c.name;
        EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, GetServiceKey(kTestDriver).c_str())) << c.name;
        EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, Join(kKvexSoftwareKey, kTestDriver).c_str())) << c.name;
        EXPECT_FALSE(FileExists(DriverFile(kTestDriver).c_str())) << c.name;
        EXPECT_FALSE(FileExists(next.c_str())) << c.name;   // the run went on
        EXPECT_EQ(platform.calls, c.calls) << c.name;
    }
}

TEST_F(UninstallActionsTest, DriverStopPendingWaitsUntilCancelled) {
    platform.services[kTestDriver].state = kServiceRunning;
    // So many rounds that the service is still pending when the cancellation comes.
    platform.services[kTestDriver].stopRoundsPending = 1000000;
    SetUsers({kTestProduct});
    // Idle is called while the list waits for the service. At the 50th call it cancels, which
    // gives the test a fixed end without a second thread.
    struct CancellingList : clWinSetupList {
        void Idle() override {
            if (++idles == 50) Cancelled = true;
        }
        int idles = 0;
    } list;
    list.ContinueOnError = true;
    auto* item = NewDriverItem();
    // Cancelling takes precedence over ContinueOnError: the run ends with its own error instead of
    // giving up the item and going on.
    EXPECT_EQ(RunAlone(list, item), kSetupErrorCancelled);
    // The action is still waiting for the stop. The service and the product's entry among the
    // users must both be untouched, so a cancelled uninstall leaves the driver registered as
    // before.
    EXPECT_EQ(item->Done, 2);
    EXPECT_EQ(platform.services.count(kTestDriver), 1u);
    EXPECT_EQ(Users(), std::vector<std::string>{kTestProduct});
}

TEST_F(UninstallActionsTest, DriverWithoutNameCannotRun) {
    auto* item = NewDriverItem();
    // The service name is still set, so the missing driver name alone has to stop the action.
    item->DriverName.clear();
    clWinSetupList list;
    EXPECT_EQ(RunAlone(list, item), kSetupErrorCannotRun);
    // A step number beyond the six steps gives the same error.
    item->Done = 7;
    EXPECT_EQ(item->DoStep(), kSetupErrorCannotRun);
}

// ---- The whole list ---------------------------------------------------------------------------------

namespace {

// Table data with the byte-order mark naming one language.
std::u16string Table(const char16_t* name) { return std::u16string(u"\uFEFF20001\t") + name + u"\r\n"; }

}  // namespace

// BuildUninstallList works on the product's own name, so these tests use the real "Replikon" entry
// and folder instead of the test names. The uninstall string found at the start is saved and put
// back afterwards; the install folder is cleared before and after.
class UninstallListTest : public UninstallActionsTest {
protected:
    void SetUp() override {
        // The base has to come first: it sets root, from which install is built.
        UninstallActionsTest::SetUp();
        // Must run before the entry is overwritten below, or the saved string would be the test's
        // own.
        SaveEntry();
        install = Join(root, "Replikon");
        ASSERT_NE(install, work);
        ClearInstall();
        std::string entry = Join(kUninstallBaseKey, "Replikon");
        ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, entry.c_str(), kUninstallStringValue,
                                   ("\"" + Join(install, "Uninstall.exe") + "\"").c_str()));
        eng = Table(u"English");
        deu = Table(u"Deutsch");
        LanguageList = new clWinMsgLanguageList("ENG");
        // The size is in bytes, two for each char16_t. The English table has 1 + 5 + 1 + 7 + 2 =
        // 16 units, so 32 is passed. The strings are fields, so their text lasts as long as the
        // fixture.
        LanguageList->AddTableData(eng.data(), unsigned(eng.size() * 2), "ENG");
        LanguageList->AddTableData(deu.data(), unsigned(deu.size() * 2), "DEU");
    }
    void TearDown() override {
        // Cleans up what this class added before the base frees the language list and resets the
        // platform.
        ClearInstall();
        RestoreEntry();
        UninstallActionsTest::TearDown();
    }
    void SaveEntry() { savedEntry = ReadUninstallString("Replikon"); }
    // The key is deleted first, so a machine that had no uninstall string ends up without the
    // test's entry. A saved string is then written back.
    void RestoreEntry() {
        DeleteUninstallKey("Replikon");
        if (!savedEntry.empty())
            WriteRegString(kHkeyLocalMachine, Join(kUninstallBaseKey, "Replikon").c_str(), kUninstallStringValue,
                           savedEntry.c_str());
    }
    void ClearInstall() { RemoveTree(install); }

    std::string install, savedEntry;
    std::u16string eng, deu;
};

TEST_F(UninstallListTest, BuildsEveryActionInOrder) {
    ASSERT_EQ(CreateFolderPath(install.c_str()), 0u);
    FileHandle h = CreateFileForWrite(Join(install, "Info.Ini").c_str());
    CloseFileHandle(h);
    ASSERT_TRUE(WriteIniString(Join(install, "Info.Ini").c_str(), "Help", "CHM", "Help.chm"));
    // The same name in two information files is deleted once; a name that leaves the folder never.
    ASSERT_TRUE(WriteIniString(Join(install, "InfoDEU.Ini").c_str(), "Help", "CHM", "Help.chm"));
    // This name climbs out of the install folder, so it must not appear in the expected list,
    // while the information file that holds it is deleted as usual.
    ASSERT_TRUE(WriteIniString(Join(install, "InfoENG.Ini").c_str(), "Help", "CHM", "..\\..\\Windows\\win.ini"));

    clWinSetupList list;
    ASSERT_EQ(BuildUninstallList(&list), 0);
    EXPECT_EQ(list.InstallFolder, install);
    EXPECT_EQ(list.ProductName, "Replikon");
    // The test has not set this itself, so building the list has to.
    EXPECT_TRUE(list.ContinueOnError);

    std::string programs = Folder(GetProgramsFolder());
    // The order matters. The program is closed before its files are deleted, and each folder comes
    // after the files in it, because removing a folder that is not empty fails. The information
    // files follow the language list, ENG before DEU, and Help.chm appears once although two files
    // name it.
    std::vector<std::pair<int, std::string>> expected = {
        {kSetupKindCloseProgram, "Replikon"},
        {kSetupKindRemoveStartupValue, "Replikon"},
        {kSetupKindDeleteFile, Join(Folder(GetDesktopFolder()), "Replikon.LNK")},
        {kSetupKindDeleteFile, Join(Folder(GetStartupFolder()), "Replikon.LNK")},
        {kSetupKindRemoveLogonTask, "Replikon"},
        {kSetupKindDeleteFile, Join(Join(programs, "Replikon"), "Replikon.LNK")},
        {kSetupKindDeleteFile, Join(install, "Replikon.exe")},
        {kSetupKindDeleteFile, Join(install, "Help.chm")},
        {kSetupKindDeleteFile, Join(install, "Info.Ini")},
        {kSetupKindDeleteFile, Join(install, "InfoENG.Ini")},
        {kSetupKindDeleteFile, Join(install, "InfoDEU.Ini")},
        {kSetupKindRemoveService, "KVEXURPX"},
        {kSetupKindDeleteFile, Join(Join(programs, "Replikon"), "Uninstall.LNK")},
        {kSetupKindRemoveFolder, Join(programs, "Replikon")},
        {kSetupKindDeleteFile, Join(install, "Uninstall.exe")},
        {kSetupKindRemoveFolder, install},
        {kSetupKindDeleteFile, GetSettingsFile()},
    };
    std::vector<std::pair<int, std::string>> actual;
    // Reduces each item to its kind and one name. An item of neither type is left out of actual,
    // so the comparison would show it as a missing entry.
    for (clKvexObject* o = list.First; o; o = o->Next) {
        auto* item = static_cast<clSetupItem*>(o);
        if (auto* t = dynamic_cast<clWinSetupTargetItem*>(item)) actual.push_back({item->Kind, t->Target});
        else if (auto* s = dynamic_cast<clWinSetupUninstallBaseSys*>(item)) {
            actual.push_back({item->Kind, s->ServiceName});
            EXPECT_EQ(s->DriverName, "KVEXURPX");
            EXPECT_EQ(s->ProductName, "Replikon");
        }
    }
    EXPECT_EQ(actual, expected);
    auto* stop = static_cast<clWinSetupStopApp*>(list.First);
    EXPECT_EQ(stop->ProgramPath, Join(install, "Replikon.exe"));
    // Closing takes 20 steps, the start values and the logon task 1 each, the 11 files 5 each, the
    // driver 6 and the two folders 1 each, 85 in all.
    EXPECT_EQ(list.TotalSteps(), 20 + 1 + 1 + 5 * 11 + 6 + 1 + 1);
}

TEST_F(UninstallListTest, RunRemovesTheInstallationAndFinishCleansTheRegistry) {
    ASSERT_EQ(CreateFolderPath(install.c_str()), 0u);
    for (const char* f : {"Replikon.exe", "Uninstall.exe", "Help.chm"}) Touch(Join(install, f));
    ASSERT_TRUE(WriteIniString(Join(install, "Info.Ini").c_str(), "Help", "CHM", "Help.chm"));
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, Join(kKvexSoftwareKey, "Replikon").c_str(), "Lang", "ENG"));
    ASSERT_TRUE(WriteRegString(kHkeyCurrentUser, kRunKey, "Replikon", "x"));
    tasks.tasks["Replikon"] = Join(install, "Replikon.exe");
    // The uninstaller runs from its copy in the application-data folder, beside the settings file.
    platform.runningPath = Join(GetAppDataFolder(), "Uninstall.exe");

    clWinSetupList list;
    ASSERT_EQ(BuildUninstallList(&list), 0);
    EXPECT_EQ(list.Run(), 0);
    // The driver's service is not scripted, so stop and removal succeed at once and no restart is
    // needed.
    EXPECT_FALSE(list.NeedsReboot);
    EXPECT_EQ(list.DoneSteps(), list.TotalSteps());
    // Has to follow the run. The list removes files, start values and the logon task; this call
    // removes the product's key and its uninstall entry.
    FinishUninstall(&list);

    EXPECT_FALSE(FolderExists(install.c_str()));
    EXPECT_EQ(ReadRegString(kHkeyCurrentUser, kRunKey, "Replikon"), "");
    EXPECT_TRUE(tasks.tasks.empty());
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, Join(kKvexSoftwareKey, "Replikon").c_str()));
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, Join(kUninstallBaseKey, "Replikon").c_str()));
    EXPECT_EQ(platform.findPrograms.front(), Join(install, "Replikon.exe"));
    // With no other product of the maker left, the maker's key goes too.
    EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, kKvexSoftwareKey));
}

TEST_F(UninstallListTest, FinishKeepsTheMakerKeyWhileAnythingIsLeftInIt) {
    struct Case {
        const char* other;  // a key below the maker's key, or null
        const char* value;  // a value of the maker's key, or null
        bool kept;
    };
    // Either a key or a value left in the maker's key is enough to keep it. In the third case
    // nothing is left and it goes.
    for (const Case& c : {Case{"OtherProduct", nullptr, true}, Case{nullptr, "Owner", true}, Case{nullptr, nullptr, false}}) {
        // Each case starts without the maker's key, so what the previous one kept cannot decide
        // the result.
        DeleteRegKey(kHkeyLocalMachine, kKvexSoftwareKey);
        ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, Join(kKvexSoftwareKey, "Replikon").c_str(), "Version", "1"));
        if (c.other) {
            ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, Join(kKvexSoftwareKey, c.other).c_str(), "Version", "1"));
        }
        if (c.value) {
            ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, kKvexSoftwareKey, c.value, "x"));
        }
        clWinSetupList list;
        list.InstallFolder = install;
        FinishUninstall(&list);
        EXPECT_FALSE(RegKeyExists(kHkeyLocalMachine, Join(kKvexSoftwareKey, "Replikon").c_str()));
        EXPECT_EQ(RegKeyExists(kHkeyLocalMachine, kKvexSoftwareKey), c.kept) << (c.other ? c.other : c.value ? c.value : "empty");
        if (c.other) {
            EXPECT_TRUE(RegKeyExists(kHkeyLocalMachine, Join(kKvexSoftwareKey, c.other).c_str()));
        }
    }
    DeleteRegKey(kHkeyLocalMachine, kKvexSoftwareKey);
}

// ---- Relaunch from the application-data copy --------------------------------------------------------

TEST_F(UninstallActionsTest, RelaunchCopiesTheInstalledUninstallerAndStartsTheCopy) {
    std::string entry = Join(kUninstallBaseKey, kTestProduct);
    std::string installed = Join(work, "Uninstall.exe");
    // The text differs from that of the old copy below, so the content shows later which file lies
    // in the application-data folder.
    Touch(installed, "installed uninstaller");
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, entry.c_str(), kUninstallStringValue, ("\"" + installed + "\"").c_str()));
    std::string copy = Join(GetAppDataFolder(), "Uninstall.exe");
    // Removes a copy left by an earlier run, since the check below expects that none is created.
    DeleteFileForce(copy.c_str());

    // Started from elsewhere (or as the copy): nothing happens.
    platform.runningPath = copy;
    EXPECT_FALSE(RelaunchFromCopy(kTestProduct));
    EXPECT_TRUE(platform.starts.empty());
    EXPECT_FALSE(FileExists(copy.c_str()));

    // Started from the installed place: a read-only old copy is replaced and the new one started.
    ASSERT_EQ(CreateFolderPath(GetAppDataFolder().c_str()), 0u);
    Touch(copy, "old");
    ASSERT_EQ(SetFileReadOnly(copy.c_str(), true), 0u);
    // The running path differs from the entry in case alone and must still count as the installed
    // place. The start is then expected with the entry's spelling as original, not with the
    // capitals.
    std::string upper = installed;
    for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
    platform.runningPath = upper;
    EXPECT_TRUE(RelaunchFromCopy(kTestProduct));
    ASSERT_EQ(platform.starts.size(), 1u);
    EXPECT_EQ(platform.starts[0].copy, copy);
    EXPECT_EQ(platform.starts[0].original, installed);
    EXPECT_EQ(platform.starts[0].folder, GetAppDataFolder());
    uint32_t size = 0;
    void* data = LoadFile(copy.c_str(), &size);
    ASSERT_NE(data, nullptr);
    // The content is compared with its size, so an old file that was kept or only partly
    // overwritten would be noticed.
    EXPECT_EQ(std::string(static_cast<char*>(data), size), "installed uninstaller");
    FreeBlock(data);

    // A copy that does not start leaves the uninstall to this run.
    platform.startSucceeds = false;
    EXPECT_FALSE(RelaunchFromCopy(kTestProduct));

    // An entry that names no installed uninstaller never relaunches.
    platform.startSucceeds = true;
    platform.starts.clear();
    // Entry and running path are the same text here, so a plain comparison would match. It must
    // still fail because a relative path is refused as an uninstall string.
    ASSERT_TRUE(WriteRegString(kHkeyLocalMachine, entry.c_str(), kUninstallStringValue, "Uninstall.exe"));
    platform.runningPath = "Uninstall.exe";
    EXPECT_FALSE(RelaunchFromCopy(kTestProduct));
    EXPECT_TRUE(platform.starts.empty());
    // The copy lies outside the work folder and the entry is not among the keys CleanRegistry
    // deletes, so both are removed here.
    DeleteFileForce(copy.c_str());
    DeleteRegKey(kHkeyLocalMachine, entry.c_str());
}

TEST_F(UninstallActionsTest, TheCopyAndTheFoldersItAloneFillsAreDeletedAtRestart) {
    const std::string folder = GetAppDataFolder();
    const std::string maker = folder.substr(0, folder.rfind('\\'));
    const std::string copy = Join(folder, "Uninstall.exe");
    struct Case {
        const char* what;
        bool runsAsCopy;
        int folderEntries, makerEntries;
        bool scheduleWorks;
        std::vector<std::string> expected;
    } cases[] = {
        {"the copy alone in its folder, alone in the maker's", true, 1, 1, true, {copy, folder, maker}},
        {"the maker's folder holds another product", true, 1, 2, true, {copy, folder}},
        {"the copy's folder holds more", true, 2, 1, true, {copy}},
        {"the folder cannot be listed", true, -1, 1, true, {copy}},
        {"the system refuses the copy's deletion: nothing more is asked", true, 1, 1, false, {copy}},
        {"not the copy", false, 1, 1, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform.restartDeletes.clear();
        platform.restartDeleteSucceeds = c.scheduleWorks;
        platform.folderEntries = {{folder, c.folderEntries}, {maker, c.makerEntries}};
        platform.runningPath = c.runsAsCopy ? copy : Join(work, "Uninstall.exe");
        ScheduleCopyRemoval();
        EXPECT_EQ(platform.restartDeletes, c.expected);
    }
    EXPECT_NE(maker, folder);
    EXPECT_EQ(folder.substr(maker.size()), "\\Replikon");
}
