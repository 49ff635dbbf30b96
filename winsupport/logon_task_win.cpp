// The log-on task through Task Scheduler 2.0 (ITaskService), created by class identifier so that the
// programs import nothing of it and still start where it does not exist (before Vista).
#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include <string>

#include "winsupport/text_win.h"
#include "winsupport/logon_task_platform.h"
#include "winsupport/logon_task_win.h"

namespace {

const CLSID kClsidTaskScheduler = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
// The local group "Users": every user who logs on.
const wchar_t kUsersGroupSid[] = L"S-1-5-32-545";
// Normal process and I/O priority (the scheduler's default, 7, runs a task below normal).
const int kNormalPriority = 4;

// Any success code, S_FALSE included, becomes 0. A failure that merely wraps a Windows error is
// unwrapped to that error, so 0x80070005 gives 5; one from another facility, such as 0x80004005,
// is passed on with its bits unchanged.
uint32_t FromHresult(HRESULT hr) {
    if (SUCCEEDED(hr)) return 0;
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return HRESULT_CODE(hr);
    return static_cast<uint32_t>(hr);
}

// A BSTR for the length of one call.
class Bstr {
public:
    // The length is passed explicitly, so the copy does not depend on a terminator. A failed
    // allocation leaves null, which Valid reports.
    explicit Bstr(const std::wstring& text) : value_(SysAllocStringLen(text.data(), UINT(text.size()))) {}
    ~Bstr() {
        if (value_) SysFreeString(value_);
    }
    // A copy would hold the same BSTR and free it a second time.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return value_; }
    bool Valid() const { return value_ != nullptr; }

private:
    BSTR value_;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    // Releases the held interface before handing out the slot, because a COM call overwrites an
    // output pointer without releasing what was there.
    T** Out() {
        Reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// COM, the scheduler service and its root folder for the length of one operation.
class Session {
public:
    // The result is kept because it decides whether the destructor has a call to balance. S_FALSE,
    // meaning COM was already initialized on this thread, is a success and needs its
    // CoUninitialize too.
    Session() : com_(CoInitialize(nullptr)) {}
    ~Session() {
        // The interfaces have to go before CoUninitialize. The members' own destructors run only
        // after this body, which would be too late.
        root_.Reset();
        service_.Reset();
        if (SUCCEEDED(com_)) CoUninitialize();
    }
    // Has to succeed before Root is used, since the folder pointer stays null until the last step.
    // The order is fixed: the service must be created and connected before it can hand out a
    // folder.
    HRESULT Open() {
        HRESULT hr = CoCreateInstance(kClsidTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskService),
                                      reinterpret_cast<void**>(service_.Out()));
        if (FAILED(hr)) return hr;
        VARIANT none;
        VariantInit(&none);
        // Four empty variants select the local computer and the account of the caller.
        hr = service_->Connect(none, none, none, none);
        if (FAILED(hr)) return hr;
        Bstr rootPath(L"\\");
        if (!rootPath.Valid()) return E_OUTOFMEMORY;
        return service_->GetFolder(rootPath, root_.Out());
    }
    ITaskService* Service() const { return service_.Get(); }
    ITaskFolder* Root() const { return root_.Get(); }

private:
    HRESULT com_;
    ComPtr<ITaskService> service_;
    ComPtr<ITaskFolder> root_;
};

// Paths may contain characters that XML reserves. In C:\R&D\a.exe the ampersand would otherwise
// start an entity and make the definition malformed. Each source character is replaced once, so
// inserted ampersands are not escaped again.
std::wstring XmlEscaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Both codes are compared in their HRESULT form, since that is how the folder's methods report
// errors.
bool IsMissingTask(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

class clWinLogonTaskScheduler : public clLogonTaskScheduler {
public:
    bool Available() override {
        Session session;
        return SUCCEEDED(session.Open());
    }

    uint32_t Create(const char* name, const char* target, const char* arguments) override {
        std::wstring wideName = AnsiToWide(name), wideTarget = AnsiToWide(target);
        std::wstring wideArguments = arguments && arguments[0] ? AnsiToWide(arguments) : std::wstring();
        if (wideName.empty() || wideTarget.empty()) return ERROR_INVALID_PARAMETER;
        Session session;
        HRESULT hr = session.Open();
        if (FAILED(hr)) return FromHresult(hr);
        Bstr taskName(wideName), xml(LogonTaskXml(wideTarget, wideArguments));
        if (!taskName.Valid() || !xml.Valid()) return ERROR_NOT_ENOUGH_MEMORY;
        VARIANT none;
        VariantInit(&none);
        ComPtr<IRegisteredTask> registered;
        hr = session.Root()->RegisterTask(taskName, xml, TASK_CREATE_OR_UPDATE, none, none, TASK_LOGON_GROUP, none,
                                          registered.Out());
        return FromHresult(hr);
    }

    uint32_t Delete(const char* name) override {
        std::wstring wideName = AnsiToWide(name);
        if (wideName.empty()) return ERROR_INVALID_PARAMETER;
        Session session;
        HRESULT hr = session.Open();
        if (FAILED(hr)) return FromHresult(hr);
        Bstr taskName(wideName);
        hr = session.Root()->DeleteTask(taskName, 0);
        // A task that is already gone is the state the caller asked for, so it counts as success.
        return IsMissingTask(hr) ? 0 : FromHresult(hr);
    }

    bool Exists(const char* name) override {
        std::wstring wideName = AnsiToWide(name);
        if (wideName.empty()) return false;
        Session session;
        if (FAILED(session.Open())) return false;
        Bstr taskName(wideName);
        ComPtr<IRegisteredTask> task;
        // Any failure reads as absent, including a service that cannot be reached, so false alone
        // does not prove that the task is missing.
        return SUCCEEDED(session.Root()->GetTask(taskName, task.Out())) && task.Get();
    }
};

}  // namespace

// The task in the scheduler's XML form (schema 1.2, Windows Vista): a log-on trigger for any user;
// the group "Users" as principal with the highest privileges each user has; no time limit, normal
// priority, also on batteries, no second copy while one runs; the program in its own folder.
std::wstring LogonTaskXml(const std::wstring& target, const std::wstring& arguments) {
    size_t cut = target.find_last_of(L"\\/");
    std::wstring folder = cut == std::wstring::npos ? std::wstring() : target.substr(0, cut);
    std::wstring xml =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
        L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
        L"  <Triggers>\r\n"
        L"    <LogonTrigger>\r\n"
        L"      <Enabled>true</Enabled>\r\n"
        L"    </LogonTrigger>\r\n"
        L"  </Triggers>\r\n"
        L"  <Principals>\r\n"
        L"    <Principal id=\"Users\">\r\n"
        L"      <GroupId>";
    xml += kUsersGroupSid;
    xml += L"</GroupId>\r\n"
           L"      <RunLevel>HighestAvailable</RunLevel>\r\n"
           L"    </Principal>\r\n"
           L"  </Principals>\r\n"
           L"  <Settings>\r\n"
           L"    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
           L"    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
           L"    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
           L"    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
           L"    <Priority>";
    xml += std::to_wstring(kNormalPriority);
    xml += L"</Priority>\r\n"
           L"  </Settings>\r\n"
           L"  <Actions Context=\"Users\">\r\n"
           L"    <Exec>\r\n"
           L"      <Command>";
    xml += XmlEscaped(target);
    xml += L"</Command>\r\n";
    if (!arguments.empty()) xml += L"      <Arguments>" + XmlEscaped(arguments) + L"</Arguments>\r\n";
    if (!folder.empty()) xml += L"      <WorkingDirectory>" + XmlEscaped(folder) + L"</WorkingDirectory>\r\n";
    xml += L"    </Exec>\r\n"
           L"  </Actions>\r\n"
           L"</Task>\r\n";
    return xml;
}

clLogonTaskScheduler& SystemLogonTaskScheduler() {
    // Built on the first call and kept until the program ends. It has no state of its own, as each
    // operation opens and closes its own Session.
    static clWinLogonTaskScheduler scheduler;
    return scheduler;
}
