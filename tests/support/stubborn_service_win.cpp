/*
 * Plays both sides of the service from one program. StartStubbornService registers this executable
 * with a filter for a single test; in the process that the service manager starts, that test calls
 * RunStubbornService, which leads to ServiceMain. The two processes share only a named event:
 * ServiceMain waits for it, and EndStubbornService sets it.
 */
#include "tests/support/stubborn_service_win.h"

#include <windows.h>

namespace {

const wchar_t kQuitEvent[] = L"KvexStubbornServiceQuit";
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus = {};

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_INTERROGATE) {
        SetServiceStatus(gStatusHandle, &gStatus);
        return NO_ERROR;
    }
    // A stop request ends here too and changes nothing in the reported state.
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void Report(DWORD state) {
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwCurrentState = state;
    gStatus.dwControlsAccepted = 0;  // not even SERVICE_ACCEPT_STOP
    gStatus.dwWin32ExitCode = NO_ERROR;
    SetServiceStatus(gStatusHandle, &gStatus);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    // Created before the service reports running, so the event exists by the time
    // StartStubbornService returns true. If it cannot be created, the service reports stopped
    // right after running.
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, kQuitEvent);
    gStatusHandle = RegisterServiceCtrlHandlerExW(L"", Handler, nullptr);
    if (!gStatusHandle) return;
    Report(SERVICE_RUNNING);
    if (quit) {
        WaitForSingleObject(quit, 120000);
        CloseHandle(quit);
    }
    Report(SERVICE_STOPPED);
}

std::wstring ThisProgram() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// 0 is not a service state, so a failed query counts as neither running nor stopped, and the
// waiting loops go on.
DWORD ServiceState(SC_HANDLE service) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service, &status)) return 0;
    return status.dwCurrentState;
}

}  // namespace

bool StartStubbornService(const wchar_t* name, unsigned long* error) {
    *error = 0;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        *error = GetLastError();
        return false;
    }
    // The quotes keep a program path with spaces in one piece. The test is disabled by its name,
    // so the filter alone would not run it.
    std::wstring command = L"\"" + ThisProgram() +
                           L"\" --gtest_also_run_disabled_tests --gtest_filter=StubbornService.DISABLED_RefusesStop";
    // The service stays registered if starting it fails, so EndStubbornService is needed after a
    // failure as well.
    SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    bool running = false;
    if (!service) {
        *error = GetLastError();
    } else {
        if (!StartServiceW(service, 0, nullptr)) {
            *error = GetLastError();
        } else {
            // Up to 200 checks, 100 ms apart: about 20 seconds.
            for (int i = 0; i < 200 && !running; ++i) {
                running = ServiceState(service) == SERVICE_RUNNING;
                if (!running) Sleep(100);
            }
            if (!running) *error = ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return running;
}

void EndStubbornService(const wchar_t* name) {
    HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, kQuitEvent);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    if (quit) {
        SetEvent(quit);
        CloseHandle(quit);
        // Waits up to about 20 seconds for the end, since a service deleted while running stays
        // registered until it stops. Without the event there is nothing to wait for.
        for (int i = 0; service && i < 200 && ServiceState(service) != SERVICE_STOPPED; ++i) Sleep(100);
    }
    if (service) {
        DeleteService(service);
        CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
}

void RunStubbornService() {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped. It works only in a process started by the service
    // manager and fails at once elsewhere.
    StartServiceCtrlDispatcherW(table);
}
