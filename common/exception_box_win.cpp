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
void Trace(const std::wstring& text) {
    std::wstring line = L"Replikon exception: " + text;
    int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    std::string narrow(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, &narrow[0], n, nullptr, nullptr);
    OutputDebugStringA(narrow.c_str());
}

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

int RunWithExceptionBox(const wchar_t* fallbackCaption, const std::function<int()>& body) {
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
