// The log-on task through the system's Task Scheduler 2.0 service, for real: created, found, replaced
// and deleted, with what the scheduler keeps read back from its own store. Wine 8's scheduler keeps
// only the settings of a task (it drops triggers, the principal's group and run level and the
// program's command line from what it stores), so the whole definition that Create registers is
// read with the system's XML parser.
#include <gtest/gtest.h>

#include <windows.h>
#include <msxml2.h>

#include <cstdio>
#include <string>

#include "winsupport/logon_task.h"
#include "winsupport/logon_task_platform.h"
#include "winsupport/logon_task_win.h"

namespace {

const char kTaskName[] = "ReplikonLogonTaskTest";

// The task as the scheduler stores it: C:\Windows\System32\Tasks\<name>, an XML text (UTF-16).
std::string StoredTask(const char* name) {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring path = std::wstring(system) + L"\\Tasks\\";
    for (const char* p = name; *p; ++p) path.push_back(wchar_t(*p));
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return std::string();
    std::string bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    // UTF-16 (with or without its mark) to ASCII; the tests look only for ASCII texts.
    std::string text;
    bool wide = bytes.size() >= 2 && ((unsigned char)bytes[0] == 0xFF || bytes[1] == 0);
    if (!wide) return bytes;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned c = (unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8);
        if (c == 0xFEFF) continue;
        text.push_back(c < 0x80 ? char(c) : '?');
    }
    return text;
}

class LogonTaskTest : public ::testing::Test {
protected:
    void SetUp() override { SystemLogonTaskScheduler().Delete(kTaskName); }
    void TearDown() override { SystemLogonTaskScheduler().Delete(kTaskName); }
};

TEST_F(LogonTaskTest, TheSchedulerIsThere) { EXPECT_TRUE(SystemLogonTaskScheduler().Available()); }

TEST_F(LogonTaskTest, TheSchedulerRegistersTheTask) {
    clLogonTaskScheduler& tasks = SystemLogonTaskScheduler();
    ASSERT_FALSE(tasks.Exists(kTaskName));
    ASSERT_EQ(tasks.Create(kTaskName, "C:\\Program Files\\Replikon\\Replikon.exe"), 0u);
    EXPECT_TRUE(tasks.Exists(kTaskName));
    std::string xml = StoredTask(kTaskName);
    ASSERT_FALSE(xml.empty());
    // What this scheduler keeps of the definition.
    for (const char* text : {"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>", "<Priority>4</Priority>",
                             "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                             "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
                             "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"})
        EXPECT_NE(xml.find(text), std::string::npos) << text << "\n" << xml;
}

// The system's XML parser over a text, with XPath queries in the task schema's namespace.
class XmlQuery {
public:
    explicit XmlQuery(const std::wstring& text) {
        static const IID kIidDomDocument2 = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
        CoInitialize(nullptr);
        CLSID clsid;
        if (FAILED(CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", &clsid))) return;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, kIidDomDocument2,
                                    reinterpret_cast<void**>(&doc_))))
            return;
        BSTR source = SysAllocString(text.c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        doc_->loadXML(source, &ok);
        SysFreeString(source);
        loaded_ = ok == VARIANT_TRUE;
        SetProperty(L"SelectionLanguage", L"XPath");
        SetProperty(L"SelectionNamespaces", L"xmlns:t='http://schemas.microsoft.com/windows/2004/02/mit/task'");
    }
    ~XmlQuery() {
        if (doc_) doc_->Release();
        CoUninitialize();
    }
    bool Loaded() const { return loaded_; }
    // Text of the first node the path selects; "(none)" when it selects none.
    std::wstring Text(const wchar_t* path) {
        if (!doc_) return L"(no parser)";
        BSTR query = SysAllocString(path);
        IXMLDOMNode* node = nullptr;
        HRESULT hr = doc_->selectSingleNode(query, &node);
        SysFreeString(query);
        if (hr != S_OK || !node) return L"(none)";
        BSTR text = nullptr;
        node->get_text(&text);
        std::wstring result = text ? std::wstring(text) : std::wstring();
        if (text) SysFreeString(text);
        node->Release();
        return result;
    }

private:
    void SetProperty(const wchar_t* name, const wchar_t* value) {
        if (!doc_) return;
        BSTR n = SysAllocString(name);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(value);
        doc_->setProperty(n, v);
        VariantClear(&v);
        SysFreeString(n);
    }
    IXMLDOMDocument2* doc_ = nullptr;
    bool loaded_ = false;
};

TEST_F(LogonTaskTest, TheDefinitionStartsTheProgramElevatedAtEveryLogOn) {
    struct Case {
        const wchar_t* target;
        const wchar_t* folder;
        const wchar_t* arguments;  // what the task passes; "(none)" for no element
    };
    const Case cases[] = {
        {L"C:\\Program Files\\Replikon\\Replikon.exe", L"C:\\Program Files\\Replikon", L"(none)"},
        // Characters that XML escapes, in a folder name as users may have them.
        {L"D:\\Tools & <Disks>\\'R\"\\Replikon.exe", L"D:\\Tools & <Disks>\\'R\"", L"(none)"},
        // The log-on start's switch.
        {L"C:\\Program Files\\Replikon\\Replikon.exe", L"C:\\Program Files\\Replikon", L"/tray"},
    };
    for (const Case& c : cases) {
        const std::wstring arguments = std::wstring(c.arguments) == L"(none)" ? std::wstring() : c.arguments;
        XmlQuery xml(LogonTaskXml(c.target, arguments));
        ASSERT_TRUE(xml.Loaded()) << std::string(LogonTaskXml(c.target).begin(), LogonTaskXml(c.target).end());
        struct Want {
            const wchar_t* path;
            std::wstring text;
        };
        const Want wants[] = {
            {L"/t:Task/@version", L"1.2"},
            {L"/t:Task/t:Triggers/t:LogonTrigger/t:Enabled", L"true"},
            // Any user: the trigger names none.
            {L"/t:Task/t:Triggers/t:LogonTrigger/t:UserId", L"(none)"},
            {L"/t:Task/t:Principals/t:Principal/t:GroupId", L"S-1-5-32-545"},
            {L"/t:Task/t:Principals/t:Principal/t:RunLevel", L"HighestAvailable"},
            {L"/t:Task/t:Principals/t:Principal/@id", L"Users"},
            {L"/t:Task/t:Actions/@Context", L"Users"},
            {L"/t:Task/t:Actions/t:Exec/t:Command", c.target},
            {L"/t:Task/t:Actions/t:Exec/t:WorkingDirectory", c.folder},
            {L"/t:Task/t:Actions/t:Exec/t:Arguments", c.arguments},
            {L"/t:Task/t:Settings/t:ExecutionTimeLimit", L"PT0S"},
            {L"/t:Task/t:Settings/t:Priority", L"4"},
            {L"/t:Task/t:Settings/t:DisallowStartIfOnBatteries", L"false"},
            {L"/t:Task/t:Settings/t:StopIfGoingOnBatteries", L"false"},
            {L"/t:Task/t:Settings/t:MultipleInstancesPolicy", L"IgnoreNew"},
        };
        for (const Want& w : wants) {
            std::wstring got = xml.Text(w.path);
            EXPECT_EQ(got, w.text) << std::string(w.path, w.path + wcslen(w.path));
        }
    }
}

TEST_F(LogonTaskTest, CreatingAgainReplacesTheTask) {
    // Switching autorun on again (or from a moved program) must not fail on the task in place.
    clLogonTaskScheduler& tasks = SystemLogonTaskScheduler();
    ASSERT_EQ(tasks.Create(kTaskName, "C:\\Old\\Replikon.exe"), 0u);
    EXPECT_EQ(tasks.Create(kTaskName, "D:\\New\\Replikon.exe"), 0u);
    EXPECT_TRUE(tasks.Exists(kTaskName));
    EXPECT_EQ(tasks.Delete(kTaskName), 0u);
    EXPECT_FALSE(tasks.Exists(kTaskName));
}

TEST_F(LogonTaskTest, DeletingRemovesItAndAMissingTaskIsNoError) {
    clLogonTaskScheduler& tasks = SystemLogonTaskScheduler();
    ASSERT_EQ(tasks.Create(kTaskName, "C:\\Program Files\\Replikon\\Replikon.exe"), 0u);
    EXPECT_EQ(tasks.Delete(kTaskName), 0u);
    EXPECT_FALSE(tasks.Exists(kTaskName));
    EXPECT_TRUE(StoredTask(kTaskName).empty());
    EXPECT_EQ(tasks.Delete(kTaskName), 0u);
}

TEST_F(LogonTaskTest, EmptyNamesAreRefused) {
    clLogonTaskScheduler& tasks = SystemLogonTaskScheduler();
    EXPECT_EQ(tasks.Create("", "C:\\x.exe"), uint32_t(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(tasks.Create(kTaskName, ""), uint32_t(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(tasks.Delete(nullptr), uint32_t(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(tasks.Exists(""));
}

}  // namespace
