// Autorun: a log-on task where Windows has UAC and the task scheduler answers, the start-up shortcut
// where it has not; the setting shows whichever is in place, and switching off removes both. The
// shortcut is the real one in the start-up folder; the scheduler a recording one (the real one is
// driven in logon_task_win_test and setting_window_win_test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/settings.h"
#include "tests/logon_task_fake.h"
#include "winsupport/files.h"
#include "winsupport/os.h"
#include "winsupport/os_platform.h"

namespace {

const char kProgram[] = "C:\\Program Files\\Replikon\\Replikon.exe";

// The running system, except that it reports the Windows version given.
class VersionProbe : public clOsProbe {
public:
    VersionProbe(uint32_t major, uint32_t minor) : major_(major), minor_(minor) {}
    bool GetVersionBasic(OsVersionRecord* r) override { return Fill(SystemOsProbe().GetVersionBasic(r), r); }
    bool GetVersionExtended(OsVersionRecord* r) override { return Fill(SystemOsProbe().GetVersionExtended(r), r); }
    uint16_t GetProcessorArchitecture() override { return SystemOsProbe().GetProcessorArchitecture(); }
    char GetSystemDriveLetter() override { return SystemOsProbe().GetSystemDriveLetter(); }
    bool CanOpenVolume(const char* path) override { return SystemOsProbe().CanOpenVolume(path); }
    void LoadKernelFunctions(bool nt) override { SystemOsProbe().LoadKernelFunctions(nt); }
    void LoadShellFunctions(bool nt) override { SystemOsProbe().LoadShellFunctions(nt); }

private:
    bool Fill(bool ok, OsVersionRecord* r) {
        if (!ok) return false;
        r->platformId = 2;  // NT
        r->majorVersion = major_;
        r->minorVersion = minor_;
        r->productType = 1;  // workstation
        return true;
    }
    uint32_t major_, minor_;
};

class AutorunTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogonTaskScheduler(&tasks);
        SetProgramPathOverride(kProgram);
        DeleteStartupShortcut("Replikon");
        link = GetStartupShortcutPath("Replikon");
        ASSERT_FALSE(link.empty());
    }
    void TearDown() override {
        DeleteStartupShortcut("Replikon");
        SetProgramPathOverride("");
        SetLogonTaskScheduler(nullptr);
        SetOsProbe(nullptr);
    }
    bool ShortcutThere() const { return FileExists(link.c_str()); }
    FakeLogonTasks tasks;
    std::string link;
};

TEST_F(AutorunTest, WithUacTheLogonTaskStartsTheProgram) {
    ASSERT_TRUE(IsOsVistaOrLater());
    EXPECT_TRUE(AutorunUsesLogonTask());
    EXPECT_FALSE(IsAutorunOn());
    SetAutorun(true);
    EXPECT_EQ(tasks.tasks["Replikon"], kProgram);
    EXPECT_FALSE(ShortcutThere());
    EXPECT_TRUE(IsAutorunOn());
    SetAutorun(false);
    EXPECT_TRUE(tasks.tasks.empty());
    EXPECT_FALSE(IsAutorunOn());
    // The task starts the program with the log-on switch: it stays in the tray.
    EXPECT_EQ(tasks.calls,
              (std::vector<std::string>{std::string("create Replikon ") + kProgram + " /tray", "delete Replikon"}));
}

TEST_F(AutorunTest, AShortcutLeftFromASystemWithoutUacCountsAndGoes) {
    ASSERT_EQ(CreateStartupShortcut(kProgram, "Replikon"), 0u);
    EXPECT_TRUE(IsAutorunOn());
    // Switched on again: the task takes over and the shortcut, which would not start the program, goes.
    SetAutorun(true);
    EXPECT_EQ(tasks.tasks.count("Replikon"), 1u);
    EXPECT_FALSE(ShortcutThere());
    // Switched off: both go, whichever was there.
    ASSERT_EQ(CreateStartupShortcut(kProgram, "Replikon"), 0u);
    SetAutorun(false);
    EXPECT_FALSE(ShortcutThere());
    EXPECT_TRUE(tasks.tasks.empty());
    EXPECT_FALSE(IsAutorunOn());
}

TEST_F(AutorunTest, AFailingTaskLeavesAutorunOff) {
    tasks.createResult = 5;  // access denied
    ASSERT_EQ(CreateStartupShortcut(kProgram, "Replikon"), 0u);
    SetAutorun(true);
    // The shortcut stays (nothing better is in place) and no second way is made up.
    EXPECT_TRUE(tasks.tasks.empty());
    EXPECT_TRUE(ShortcutThere());
    DeleteStartupShortcut("Replikon");
    SetAutorun(true);
    EXPECT_FALSE(ShortcutThere());
    EXPECT_FALSE(IsAutorunOn());
}

TEST_F(AutorunTest, WithoutUacTheStartupShortcut) {
    struct Case {
        const char* name;
        uint32_t major, minor;
        bool schedulerAnswers;
    };
    const Case cases[] = {
        {"Windows XP", 5, 1, true},
        {"Windows 2000", 5, 0, false},
        {"Windows 7 without the scheduler service", 6, 1, false},
    };
    for (const Case& c : cases) {
        VersionProbe probe(c.major, c.minor);
        SetOsProbe(&probe);
        tasks = FakeLogonTasks();
        tasks.available = c.schedulerAnswers;
        EXPECT_FALSE(AutorunUsesLogonTask()) << c.name;
        SetAutorun(true);
        EXPECT_TRUE(ShortcutThere()) << c.name;
        EXPECT_EQ(ReadShortcutTarget(link.c_str()), kProgram) << c.name;
        EXPECT_TRUE(tasks.tasks.empty()) << c.name;
        EXPECT_TRUE(IsAutorunOn()) << c.name;
        SetAutorun(false);
        EXPECT_FALSE(ShortcutThere()) << c.name;
        EXPECT_FALSE(IsAutorunOn()) << c.name;
        for (const std::string& call : tasks.calls) EXPECT_EQ(call.rfind("create", 0), std::string::npos) << c.name;
        SetOsProbe(nullptr);
    }
}

TEST_F(AutorunTest, TheSetupCommandSetsAndReadsAutorunAsTheSettingDoes) {
    struct Step {
        const char* value;
        int exitCode;
        size_t tasksAfter;
    } steps[] = {
        {"query", 0, 0}, {"on", 0, 1}, {"query", 1, 1}, {"on", 0, 1},  {"off", 0, 0},
        {"query", 0, 0}, {"off", 0, 0}, {"ON", 87, 0},  {"", 87, 0},   {nullptr, 87, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value ? s.value : "(none)");
        EXPECT_EQ(RunAutorunCommand(s.value), s.exitCode);
        EXPECT_EQ(tasks.tasks.size(), s.tasksAfter);
        if (s.tasksAfter) {
            EXPECT_EQ(tasks.tasks["Replikon"], kProgram);
        }
        EXPECT_FALSE(ShortcutThere());
    }
    // A scheduler that refuses the task: the command says so.
    tasks.createResult = 5;
    EXPECT_EQ(RunAutorunCommand("on"), 31);
    EXPECT_FALSE(IsAutorunOn());
}

}  // namespace
