// Windows side of the setup actions: the running program's window, the service manager, waiting.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "winsupport/text_win.h"
#include "uninstall/setup_platform.h"

namespace {

// Converts to the ANSI code page in two calls, the first only measuring. The length -1 makes n
// count the terminator: "abc" gives n = 4 and a string of 3, and the second call writes its
// terminator over the string's own.
std::string Narrow(const wchar_t* text) {
    if (!text || !*text) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(size_t(n - 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// The long form of a path, so that short and long spellings compare equal.
std::string LongPath(const std::string& path) {
    std::wstring wide = AnsiToWide(path.c_str());
    if (wide.empty()) return path;
    wchar_t buffer[MAX_PATH * 2] = {};
    DWORD n = GetLongPathNameW(wide.c_str(), buffer, MAX_PATH * 2);
    // 0 means the path could not be resolved, for instance because it does not exist; a result of
    // the buffer size or more means it did not fit. Either way the path is compared as given.
    if (n == 0 || n >= MAX_PATH * 2) return path;
    return Narrow(buffer);
}

// Image path of a process; empty when the process cannot be asked.
std::string ProcessImagePath(DWORD processId) {
    using QueryFullName = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
    // Looked up at run time, once, because Windows before Vista lacks this function and a direct
    // import would keep the program from loading there.
    static QueryFullName queryFullName = reinterpret_cast<QueryFullName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "QueryFullProcessImageNameW")));
    const DWORD limited = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
    std::string result;
    if (queryFullName) {
        // The limited right is granted for more processes than the full query right, which is only
        // the second try.
        HANDLE process = OpenProcess(limited, FALSE, processId);
        if (!process) process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
        if (process) {
            wchar_t buffer[MAX_PATH * 2] = {};
            DWORD size = MAX_PATH * 2;
            if (queryFullName(process, 0, buffer, &size)) result = Narrow(buffer);
            CloseHandle(process);
        }
        return result;
    }
    using ModuleFileNameEx = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
    // The way for systems without the function above. It reads the module list from the process's
    // memory, hence PROCESS_VM_READ below.
    HMODULE psapi = LoadLibraryW(L"psapi.dll");
    if (!psapi) return result;
    auto moduleFileNameEx = reinterpret_cast<ModuleFileNameEx>(
        reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleFileNameExW")));
    if (moduleFileNameEx) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
        if (process) {
            wchar_t buffer[MAX_PATH * 2] = {};
            if (moduleFileNameEx(process, nullptr, buffer, MAX_PATH * 2)) result = Narrow(buffer);
            CloseHandle(process);
        }
    }
    // Only after the last call, since the function pointer is not valid once the library is
    // unloaded.
    FreeLibrary(psapi);
    return result;
}

// Carries the wanted title and program into VisitWindow and the match back out; found stays null
// when no window fits.
struct WindowSearch {
    std::wstring title;
    std::string program;
    HWND found = nullptr;
};

// Called by EnumWindows for one top-level window at a time: TRUE goes on to the next, FALSE stops
// at the first match. The cheap class and title tests come first, so that a process is opened only
// for a likely window.
BOOL CALLBACK VisitWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    wchar_t className[64] = {};
    if (!GetClassNameW(window, className, 64) || lstrcmpW(className, L"TApplication") != 0) return TRUE;
    wchar_t title[256] = {};
    // Reads at most 255 characters, so a longer title cannot match. For another program's window
    // Windows returns the stored caption without sending a message, so a hung program does not
    // block the search.
    GetWindowTextW(window, title, 256);
    if (search->title != title) return TRUE;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId == 0) return TRUE;
    std::string image = ProcessImagePath(processId);
    // A process that cannot be identified is passed over, never taken for the wanted program.
    if (image.empty()) return TRUE;
    // The long forms are looked up only when the plain texts differ. They make
    // C:\PROGRA~1\App\app.exe equal to C:\Program Files\App\app.exe.
    if (!SamePathText(image, search->program) && !SamePathText(LongPath(image), LongPath(search->program)))
        return TRUE;
    search->found = window;
    return FALSE;
}

class clWinSetupPlatform : public clSetupPlatform {
public:
    uintptr_t FindProgramWindow(const char* title, const char* programPath) override {
        if (!title || !*title || !programPath || !*programPath) return 0;
        WindowSearch search;
        search.title = AnsiToWide(title);
        search.program = programPath;
        // The return value is no use here: EnumWindows also reports FALSE when the callback stops
        // it at a match.
        EnumWindows(VisitWindow, reinterpret_cast<LPARAM>(&search));
        return reinterpret_cast<uintptr_t>(search.found);
    }

    void CloseProgramWindow(uintptr_t handle) override {
        HWND window = reinterpret_cast<HWND>(handle);
        // The window may have gone since it was found.
        if (!IsWindow(window)) return;
        if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
        // A program that hangs must not hang the uninstaller with it.
        DWORD_PTR result = 0;
        // Waits at most a second for the answer. The return does not mean that the program has
        // ended; a caller finds that out by searching for the window again.
        SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG | SMTO_NORMAL, 1000, &result);
    }

    void ProcessMessages() override {
        if (MessagePump pump = GetMessagePump()) {
            pump();
            return;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // PeekMessageW has taken the quit message out of the queue, so it is posted again
                // with its exit code for the outer message loop. Without the break this loop would
                // fetch it again and again.
                PostQuitMessage(int(msg.wParam));
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // The :: is needed, or the method would call itself.
    void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

    std::string RunningProgramPath() override {
        wchar_t buffer[MAX_PATH * 2] = {};
        DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
        // A result equal to the buffer size means the path was cut off. The empty string then
        // matches no registered path, so RelaunchFromCopy declines.
        if (n == 0 || n >= MAX_PATH * 2) return std::string();
        return Narrow(buffer);
    }

    uint32_t StopService(const char* name, int32_t* state) override { return Control(name, true, state); }
    uint32_t QueryServiceState(const char* name, int32_t* state) override { return Control(name, false, state); }

    uint32_t RemoveService(const char* name) override {
        // DeleteService only marks the service; it disappears once it has stopped and all handles
        // to it are closed.
        return WithService(name, [](SC_HANDLE service) -> uint32_t {
            return DeleteService(service) ? 0 : GetLastError();
        });
    }

    bool StartVerifiedCopy(const std::string& copy, const std::string& original, const std::string& folder) override {
        // Held without write or delete sharing from the check until the started process runs it.
        HANDLE held = CreateFileW(AnsiToWide(copy.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        // Also fails while another program has the copy open for writing, as that conflicts with
        // the share mode.
        if (held == INVALID_HANDLE_VALUE) return false;
        bool same = SameContents(held, original);
        bool started = false;
        if (same) {
            std::wstring file = AnsiToWide(copy.c_str()), directory = AnsiToWide(folder.c_str());
            SHELLEXECUTEINFOW info = {};
            info.cbSize = sizeof(info);
            // The first flag asks for the process handle needed for the wait below; the second
            // suppresses error boxes, so the return value is the only sign of a failed start.
            info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
            info.lpVerb = L"open";
            info.lpFile = file.c_str();
            info.lpDirectory = directory.c_str();
            info.nShow = SW_SHOWNORMAL;
            started = ShellExecuteExW(&info) != FALSE;
            // May be null even after a successful start; then there is nothing to wait for.
            if (info.hProcess) {
                // The image is mapped once the new process has started its initialisation.
                WaitForInputIdle(info.hProcess, 5000);
                CloseHandle(info.hProcess);
            }
        }
        CloseHandle(held);
        return started;
    }

    bool DeleteAtRestart(const std::string& path) override {
        // A null target together with this flag means deletion at the next start. It needs the
        // right to change machine-wide settings.
        return MoveFileExW(AnsiToWide(path.c_str()).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
    }

    int CountFolderEntries(const std::string& folder) override {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(AnsiToWide((folder + "\\*").c_str()).c_str(), &found);
        if (find == INVALID_HANDLE_VALUE) return -1;
        int count = 0;
        do {
            // A folder that holds only Uninstall.exe gives 1, the value ScheduleCopyRemoval
            // requires before it queues the folder.
            if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) ++count;
        } while (FindNextFileW(find, &found));
        FindClose(find);
        return count;
    }

private:
    // Compares from the handle's current position, so the copy must be freshly opened; afterwards
    // the handle stands further on.
    static bool SameContents(HANDLE copy, const std::string& original) {
        HANDLE source = CreateFileW(AnsiToWide(original.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (source == INVALID_HANDLE_VALUE) return false;
        LARGE_INTEGER a = {}, b = {};
        // Different sizes settle it without reading, and an empty file never counts as the same.
        bool same = GetFileSizeEx(copy, &a) && GetFileSizeEx(source, &b) && a.QuadPart == b.QuadPart && a.QuadPart > 0;
        // Static to keep 128 KB off the stack, which also means that two threads must not compare
        // at once.
        static char bufferA[65536], bufferB[65536];
        // Files of 150,000 bytes are read as 65,536, 65,536 and 18,928 bytes; the fourth read
        // returns 0 and ends the loop with same still true.
        while (same) {
            DWORD readA = 0, readB = 0;
            if (!ReadFile(copy, bufferA, sizeof bufferA, &readA, nullptr) ||
                !ReadFile(source, bufferB, sizeof bufferB, &readB, nullptr) || readA != readB) {
                same = false;
                break;
            }
            if (readA == 0) break;
            if (memcmp(bufferA, bufferB, readA) != 0) same = false;
        }
        CloseHandle(source);
        return same;
    }

    // Opens the service of that name for `use`; a service that does not exist is no error.
    template <typename Use>
    static uint32_t WithService(const char* name, Use use) {
        // Full access is granted only to an elevated program; otherwise the error is returned and
        // `use` is not called.
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager) return GetLastError();
        uint32_t error = 0;
        SC_HANDLE service = OpenServiceW(manager, AnsiToWide(name).c_str(), SERVICE_ALL_ACCESS);
        if (!service) {
            // Fetched before any handle is closed, because a later call may overwrite it.
            error = GetLastError();
            if (error == ERROR_SERVICE_DOES_NOT_EXIST) error = 0;
        } else {
            error = use(service);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
        return error;
    }

    static uint32_t Control(const char* name, bool stop, int32_t* state) {
        // Set in advance because WithService does not run the lambda for a missing service, which
        // is to read as stopped. The value means something only when the return is 0.
        if (state) *state = kServiceStopped;
        return WithService(name, [stop, state](SC_HANDLE service) -> uint32_t {
            SERVICE_STATUS_PROCESS status = {};
            DWORD needed = 0;
            if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                      sizeof(status), &needed))
                return GetLastError();
            if (state) *state = int32_t(status.dwCurrentState);
            if (stop && status.dwCurrentState != SERVICE_STOPPED) {
                SERVICE_STATUS stopped = {};
                // A running service (4) often answers with stop pending (3), so the caller must
                // query until it reads stopped (1). When the request is refused the queried state
                // stays and the return is still 0, so the state tells the outcome.
                if (ControlService(service, SERVICE_CONTROL_STOP, &stopped) && state)
                    *state = int32_t(stopped.dwCurrentState);
            }
            return 0;
        });
    }
};

}  // namespace

clSetupPlatform& SystemSetupPlatform() {
    static clWinSetupPlatform platform;
    return platform;
}
