#include "common/exception_box_win.h"

#include <windows.h>

#include <new>

#include "common/msg_text_win.h"
#include "winsupport/text_win.h"
#include "platform/forms/forms_win.h"

namespace {

ExceptionBoxFunction g_showBox = nullptr;

void ShowSystemErrorBox(const std::wstring& text, const std::wstring& caption) {
    // No owner: the windows of the program may be half torn down; task-modal keeps them disabled.
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}

// A table message; the tables are loaded when start-up had not got that far.
std::wstring TableText(int number) {
    try {
        if (!LanguageList) BuildLanguageList();
    } catch (...) {
        return std::wstring();
    }
    return Text(number);
}

// The box's text also goes to the debugger output, where test runs read it.
void Trace(const std::wstring& text) { TraceText(L"Replikon exception: ", text, false); }

}  // namespace

std::wstring ExceptionText(std::exception_ptr e) {
    std::wstring text;
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        text = TableText(kMsgNoMemory);
        if (text.empty()) text = L"Allocated memory fail !";
        return text;
    } catch (const std::exception& x) {
        text = AnsiToWide(x.what());
    } catch (...) {
    }
    if (text.empty()) text = TableText(kMsgInitFailed);
    if (text.empty()) text = L"Initialization failed !";
    return text;
}

std::wstring FaultText(int number, unsigned long code, const void* address) {
    std::wstring text = TableText(number);
    if (text.empty()) text = L"The program has stopped because of an internal error.";
    wchar_t detail[64];
    wsprintfW(detail, L"\r\n(0x%08lX @ 0x%08lX)", code, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    return text + detail;
}

namespace {

int g_faultText = 0;
std::wstring g_faultCaption;
volatile LONG g_inFault = 0;

bool IsProcessorFault(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_STACK_OVERFLOW:
        return true;
    default:
        return false;
    }
}

// The address lies in the executable's own image (not in a system library, whose code may probe
// memory under its own handlers).
bool InOwnImage(const void* address) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (!VirtualQuery(address, &mbi, sizeof mbi)) return false;
    return mbi.AllocationBase == GetModuleHandleW(nullptr);
}

[[noreturn]] void ShowFaultAndEnd(const EXCEPTION_RECORD* r) {
    // A fault while the box is being shown ends the process at once.
    if (InterlockedExchange(&g_inFault, 1)) TerminateProcess(GetCurrentProcess(), kExceptionExitCode);
    kf::App()->StopTimers();
    std::wstring caption = kf::App()->GetTitle();
    if (caption.empty()) caption = g_faultCaption;
    std::wstring text = FaultText(g_faultText, r->ExceptionCode, r->ExceptionAddress);
    Trace(text);
    if (g_showBox) g_showBox(text, caption);
    else ShowSystemErrorBox(text, caption);
    TerminateProcess(GetCurrentProcess(), kExceptionExitCode);
    for (;;) Sleep(INFINITE);
}

// A stack overflow leaves its thread a few pages of stack, too little for a box: the box is shown
// by a thread of its own while the faulting thread waits.
EXCEPTION_RECORD g_overflow;

DWORD WINAPI ShowOverflowFault(void*) { ShowFaultAndEnd(&g_overflow); }

[[noreturn]] void TakeFault(const EXCEPTION_RECORD* r) {
    if (r->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        g_overflow = *r;
        HANDLE shower = CreateThread(nullptr, 1 << 20, ShowOverflowFault, nullptr, 0, nullptr);
        if (!shower) TerminateProcess(GetCurrentProcess(), kExceptionExitCode);
        WaitForSingleObject(shower, INFINITE);
        TerminateProcess(GetCurrentProcess(), kExceptionExitCode);
        for (;;) Sleep(INFINITE);
    }
    ShowFaultAndEnd(r);
}

// First chance: the system's frames around window procedures and callbacks may swallow a fault
// (Wine and 64-bit Windows do), so a fault of the program's own code is taken before any handler.
LONG CALLBACK FirstChanceFault(EXCEPTION_POINTERS* p) {
    const EXCEPTION_RECORD* r = p->ExceptionRecord;
    if (IsProcessorFault(r->ExceptionCode) && InOwnImage(r->ExceptionAddress)) TakeFault(r);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Last chance: whatever no handler took (a fault inside a system library called with bad data).
LONG WINAPI UnhandledFault(EXCEPTION_POINTERS* p) { TakeFault(p->ExceptionRecord); }

// Installs both handlers for its lifetime. Vectored handlers came with Windows XP: they are looked
// up by name, so that the programs still load on Windows 2000 (which then has the last-chance one).
class FaultHandlers {
public:
    FaultHandlers(const wchar_t* caption, int number) {
        g_faultText = number;
        g_faultCaption = caption ? caption : L"";
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        using AddFn = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
        auto add = kernel ? reinterpret_cast<AddFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "AddVectoredExceptionHandler"))) : nullptr;
        remove_ = kernel ? reinterpret_cast<RemoveFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "RemoveVectoredExceptionHandler"))) : nullptr;
        if (add) vectored_ = add(1, FirstChanceFault);
        previous_ = SetUnhandledExceptionFilter(UnhandledFault);
    }
    ~FaultHandlers() {
        SetUnhandledExceptionFilter(previous_);
        if (vectored_ && remove_) remove_(vectored_);
    }
    FaultHandlers(const FaultHandlers&) = delete;
    FaultHandlers& operator=(const FaultHandlers&) = delete;

private:
    using RemoveFn = ULONG(WINAPI*)(PVOID);
    RemoveFn remove_ = nullptr;
    void* vectored_ = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER previous_ = nullptr;
};

}  // namespace

int RunWithExceptionBox(const wchar_t* fallbackCaption, const std::function<int()>& body, int faultTextNumber) {
    FaultHandlers faults(fallbackCaption, faultTextNumber);
    std::exception_ptr failure;
    try {
        return body();
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing of the program runs while the box is up; a window procedure that fails meanwhile is
    // not raised again.
    kf::App()->StopTimers();
    std::wstring caption = kf::App()->GetTitle();
    if (caption.empty() && fallbackCaption) caption = fallbackCaption;
    std::wstring text = ExceptionText(failure);
    Trace(text);
    if (g_showBox) g_showBox(text, caption);
    else ShowSystemErrorBox(text, caption);
    if (kf::HasPendingException()) {
        try {
            kf::RaisePendingException();
        } catch (...) {
        }
    }
    return kExceptionExitCode;
}

void SetExceptionBoxFunction(ExceptionBoxFunction show) { g_showBox = show; }
