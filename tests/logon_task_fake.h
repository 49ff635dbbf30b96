// A task scheduler for tests: tasks by name, every call recorded, results chosen by the test.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "winsupport/logon_task.h"

class FakeLogonTasks : public clLogonTaskScheduler {
public:
    bool Available() override { return available; }
    uint32_t Create(const char* name, const char* target, const char* arguments) override {
        calls.push_back(std::string("create ") + name + " " + target + (arguments && *arguments ? " " : "") +
                        (arguments ? arguments : ""));
        if (!available) return 0x80040154;  // class not registered
        if (createResult) return createResult;
        tasks[name] = target;
        return 0;
    }
    uint32_t Delete(const char* name) override {
        calls.push_back(std::string("delete ") + name);
        if (!available) return 0x80040154;
        if (deleteResult) return deleteResult;
        tasks.erase(name);
        return 0;
    }
    bool Exists(const char* name) override { return available && tasks.count(name) > 0; }

    bool available = true;
    uint32_t createResult = 0;
    uint32_t deleteResult = 0;
    std::map<std::string, std::string> tasks;  // name -> program
    std::vector<std::string> calls;
};

// Installs a fake scheduler for the length of a scope.
struct LogonTasksScope {
    explicit LogonTasksScope(clLogonTaskScheduler* s) { SetLogonTaskScheduler(s); }
    ~LogonTasksScope() { SetLogonTaskScheduler(nullptr); }
};
