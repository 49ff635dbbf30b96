// Files, folders, resources, INI values, access for the users group and shell links on Windows.
#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "winsupport/access_win.h"
#include "winsupport/files.h"
#include "winsupport/files_platform.h"
#include "winsupport/os.h"
#include "winsupport/system_functions_win.h"
#include "winsupport/text.h"

namespace {

HANDLE H(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// Must be called before anything else can change the last error. If the system left it at 0, a
// general failure is reported, because 0 would read as success.
uint32_t Error() {
    DWORD e = GetLastError();
    return e ? e : ERROR_GEN_FAILURE;
}

// Unwraps Windows errors packed into an HRESULT: 0x80070005 becomes 5. Other failures, such as
// 0x80040154, are passed on unchanged.
uint32_t FromHresult(HRESULT hr) {
    if (SUCCEEDED(hr)) return 0;
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return HRESULT_CODE(hr);
    return static_cast<uint32_t>(hr);
}

// Works in two passes, first to learn the length and then to convert. The length of -1 makes both
// count the terminator: "abc" gives n = 4, and the final resize cuts the string back to 3. Null
// and text that cannot be converted give an empty string.
std::wstring Wide(const char* text) {
    if (!text) return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// The reverse of Wide with the same two passes. Characters missing from the system code page are
// replaced, so a path read from a link may not survive the conversion exactly.
std::string Narrow(const wchar_t* text) {
    if (!text) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Kept per thread and separate from the system's last error, so later API calls do not disturb it.
// Successful calls do not reset it.
thread_local uint32_t t_lastFileError = 0;

// Records the system error and hands back the caller's failure value, so that both fit in one
// return statement. The type is deduced from the argument; a bare -1 would give int, hence the
// explicit int64_t in GetFileSize64.
template <typename T>
T Fail(T value) {
    t_lastFileError = Error();
    return value;
}

}  // namespace

// ---- Primitives -------------------------------------------------------------------------------

PathKind PlatformPathKind(const char* path) {
    DWORD a = sysfn::GetFileAttributesA(path);
    if (a == INVALID_FILE_ATTRIBUTES) return kPathMissing;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? kPathFolder : kPathFile;
}

uint32_t PlatformCreateDirectory(const char* path) {
    return sysfn::CreateDirectoryA(path, nullptr) ? 0 : Error();
}

uint32_t PlatformShellCreateDirectory(const char* path) {
    DetectOs();
    // The shell function returns its error number directly instead of setting the last error, so
    // Error() has no place here.
    return static_cast<uint32_t>(sysfn::SHCreateDirectoryExA(nullptr, path, nullptr));
}

uint32_t PlatformSetNormalAttributes(const char* path) {
    return sysfn::SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL) ? 0 : Error();
}

uint32_t PlatformDeleteFile(const char* path) { return sysfn::DeleteFileA(path) ? 0 : Error(); }
uint32_t PlatformRemoveDirectory(const char* path) { return sysfn::RemoveDirectoryA(path) ? 0 : Error(); }
uint32_t PlatformCopyFile(const char* source, const char* target) {
    // FALSE means "do not fail if the target exists", which gives the overwriting that the
    // interface promises.
    return CopyFileA(source, target, FALSE) ? 0 : Error();
}

const void* PlatformFindResource(uintptr_t module, const char* type, uint16_t number, uint32_t* size,
                                 uint32_t* error) {
    HMODULE m = module ? reinterpret_cast<HMODULE>(module) : GetModuleHandleA(nullptr);
    // The number travels inside the pointer argument, while the type is looked up as a name.
    HRSRC info = FindResourceA(m, MAKEINTRESOURCEA(number), type);
    if (!info) {
        *error = Error();
        return nullptr;
    }
    HGLOBAL loaded = LoadResource(m, info);
    // The data lies in the mapped module and needs no freeing; the pointer stays valid for as long
    // as the module is loaded.
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) {
        *error = Error();
        return nullptr;
    }
    *size = SizeofResource(m, info);
    return data;
}

uint32_t SetFileReadOnly(const char* path, bool readOnly) {
    DWORD a = sysfn::GetFileAttributesA(path);
    if (a == INVALID_FILE_ATTRIBUTES) return Error();
    a = readOnly ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A file without attributes is expressed by FILE_ATTRIBUTE_NORMAL, which is valid only on its
    // own. Clearing read-only from 0x01 leaves 0 and therefore becomes 0x80, while 0x21 simply
    // becomes 0x20.
    if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
    return sysfn::SetFileAttributesA(path, a) ? 0 : Error();
}

bool IsFileReadOnly(const char* path) {
    DWORD a = sysfn::GetFileAttributesA(path);
    // A failed query returns all bits set, the read-only bit among them, so it has to be ruled out
    // first.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
}

// ---- Raw files --------------------------------------------------------------------------------

uint32_t GetLastFileError() { return t_lastFileError; }

int64_t GetFileSize64(FileHandle handle) {
    if (handle == kInvalidFileHandle) return -1;
    DWORD high = 0;
    // 0xFFFFFFFF is both the failure mark and a possible low half, as for a size of 0x1FFFFFFFF.
    // Only the last error tells them apart, so it is cleared before the call.
    SetLastError(0);
    DWORD low = GetFileSize(H(handle), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return Fail<int64_t>(-1);
    // high = 1 and low = 5 give 4294967301. The widening has to come before the shift, because a
    // 32-bit value cannot be shifted by 32.
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

uint32_t SeekFile(FileHandle handle, uint64_t offset) {
    if (handle == kInvalidFileHandle) return t_lastFileError = ERROR_INVALID_HANDLE;
    // The offset goes in as two halves: 0x100000005 becomes high = 1 and low = 5. Without the high
    // half, the low one would be taken as a signed 32-bit distance.
    LONG high = static_cast<LONG>(offset >> 32);
    SetLastError(0);
    DWORD low = SetFilePointer(H(handle), static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    // As with the file size, 0xFFFFFFFF can be a valid low half of the new position, so the last
    // error decides.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return t_lastFileError = Error();
    return 0;
}

uint32_t ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count) {
    if (handle == kInvalidFileHandle || !buffer) return 0;
    // Seeking and reading are two steps on one shared file position, so threads using the same
    // handle need a lock of their own around this call.
    if (SeekFile(handle, offset) != 0) return 0;
    DWORD done = 0;
    if (!ReadFile(H(handle), buffer, count, &done, nullptr)) return Fail<uint32_t>(0);
    // Fewer bytes than `count` at the end of the file are no error, and a read starting beyond the
    // end gives 0.
    return done;
}

uint32_t WriteFileAll(FileHandle handle, const void* buffer, uint32_t count) {
    if (handle == kInvalidFileHandle || !buffer) return 0;
    DWORD done = 0;
    // One call is enough for a disk file. On failure the result is 0 even if part of the data was
    // written.
    if (!WriteFile(H(handle), buffer, count, &done, nullptr)) return Fail<uint32_t>(0);
    return done;
}

void CloseFileHandle(FileHandle handle) {
    if (handle != kInvalidFileHandle) CloseHandle(H(handle));
}

FileHandle CreateFileForWrite(const char* path) {
    if (!path) return kInvalidFileHandle;
    // CREATE_ALWAYS is refused with "access denied" for an existing hidden, system or read-only
    // file. PrepareTarget resets those attributes and so belongs before this call.
    HANDLE h = sysfn::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(kInvalidFileHandle);
    return reinterpret_cast<FileHandle>(h);
}

FileHandle OpenFileForRead(const char* path) {
    if (!path) return kInvalidFileHandle;
    // Sharing for reading only means that the open fails while another handle has the file open
    // for writing.
    HANDLE h = sysfn::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(kInvalidFileHandle);
    return reinterpret_cast<FileHandle>(h);
}

// ---- INI values -------------------------------------------------------------------------------

std::string ReadIniString(const char* file, const char* section, const char* key, const char* defaultValue) {
    std::string fallback = defaultValue ? defaultValue : "";
    // The null checks matter beyond errors: the system call takes a null section or key as a
    // request to list all names instead of one value.
    if (!key || !key[0] || !file || !section || !FileExists(file)) return fallback;
    std::vector<char> buffer(1024);
    for (;;) {
        DWORD n = GetPrivateProfileStringA(section, key, fallback.c_str(), buffer.data(),
                                           static_cast<DWORD>(buffer.size()), file);
        // A result of size - 1 may mean that the value was cut off, so the call is repeated with
        // 4096, 16384 and at last 65536 characters. A value of exactly 1023 characters costs one
        // extra round. At the last size whatever fits is returned.
        if (n + 1 < buffer.size() || buffer.size() >= 65536) return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 4);
    }
}

bool WriteIniString(const char* file, const char* section, const char* key, const char* value) {
    if (!file || !file[0] || !section || !key || !key[0]) return false;
    const char* text = value ? value : "";
    // An unchanged value touches neither the file nor its access list. A missing key reads as "",
    // so writing an empty value for one also ends here.
    if (ReadIniString(file, section, key, "") == text) return true;
    if (!WritePrivateProfileStringA(section, key, text, file)) return false;
    // The result is ignored on purpose of the return value: it tells whether the value was stored,
    // and by now it is.
    if (IsOsNt()) GrantUsersFileAccess(file);
    return true;
}

// Builds a new list from the existing one plus an entry for the users group. The caller owns the
// result and releases it with LocalFree; null stands for any failure.
PACL MakeUsersFileAcl(PACL existing) {
    BYTE sidBuffer[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sidBuffer;
    // The group is identified by its well-known SID because its name differs between language
    // versions of Windows.
    if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sidBuffer, &sidSize)) return nullptr;
    EXPLICIT_ACCESSA access;
    ZeroMemory(&access, sizeof access);
    // The data of the file only: read and write, no delete and no change of its permissions.
    access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    // GRANT_ACCESS adds to the rights the group already has and keeps the entries of others;
    // SET_ACCESS would replace the group's own.
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // The entry only points to the SID, so sidBuffer must stay alive until SetEntriesInAclA has
    // returned.
    access.Trustee.ptstrName = reinterpret_cast<LPSTR>(sidBuffer);
    PACL newDacl = nullptr;
    if (SetEntriesInAclA(1, &access, existing, &newDacl) != ERROR_SUCCESS) return nullptr;
    return newDacl;
}

uint32_t GrantUsersFileAccess(const char* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    PACL oldDacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // oldDacl points into the descriptor and is not freed by itself. The descriptor must therefore
    // live until the new list has been built from it.
    DWORD r = GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &oldDacl,
                                    nullptr, &descriptor);
    if (r != ERROR_SUCCESS) return r;
    PACL newDacl = MakeUsersFileAcl(oldDacl);
    if (!newDacl) {
        r = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        r = SetNamedSecurityInfoA(const_cast<LPSTR>(path), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, newDacl, nullptr);
        LocalFree(newDacl);
    }
    if (descriptor) LocalFree(descriptor);
    return r;
}

// ---- Shell links ------------------------------------------------------------------------------

namespace {

// COM for the length of one call.
class ComScope {
public:
    ComScope() : hr_(CoInitialize(nullptr)) {}
    ~ComScope() {
        // CoInitialize also succeeds when the thread is already initialised, and each success
        // needs its own CoUninitialize. It fails if the thread uses another threading model; that
        // must not be balanced, and COM remains usable.
        if (SUCCEEDED(hr_)) CoUninitialize();
    }

private:
    HRESULT hr_;
};

}  // namespace

uint32_t CreateShortcut(const char* target, const char* name, const char* folder, const char* arguments) {
    if (!target || !target[0] || !name || !name[0] || !folder || !folder[0]) return ERROR_INVALID_PARAMETER;
    uint32_t error = EnsureFolder(folder);
    if (error) return error;
    std::string link = std::string(folder) + "\\" + name + ".LNK";
    std::wstring wideLink = Wide(link.c_str());
    if (wideLink.empty() || wideLink.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    std::string workDir = target;
    size_t slash = workDir.find_last_of("\\/");
    workDir = slash == std::string::npos ? std::string() : workDir.substr(0, slash);

    ComScope com;
    IShellLinkW* shellLink = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&shellLink));
    if (FAILED(hr)) return FromHresult(hr);
    std::wstring wideTarget = Wide(target);
    std::wstring wideWork = Wide(workDir.c_str());
    hr = shellLink->SetPath(wideTarget.c_str());
    if (SUCCEEDED(hr)) hr = shellLink->SetWorkingDirectory(wideWork.c_str());
    if (SUCCEEDED(hr) && arguments && arguments[0]) hr = shellLink->SetArguments(Wide(arguments).c_str());
    if (SUCCEEDED(hr)) hr = shellLink->SetShowCmd(SW_HIDE);
    if (SUCCEEDED(hr)) hr = shellLink->SetIconLocation(wideTarget.c_str(), 0);
    IPersistFile* persist = nullptr;
    if (SUCCEEDED(hr)) hr = shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist));
    if (SUCCEEDED(hr)) {
        hr = persist->Save(wideLink.c_str(), TRUE);
        persist->Release();
    }
    shellLink->Release();
    return FromHresult(hr);
}

std::string ReadShortcutTarget(const char* linkPath) {
    if (!linkPath || !FileExists(linkPath)) return std::string();
    std::wstring wideLink = Wide(linkPath);
    ComScope com;
    IShellLinkW* shellLink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shellLink))))
        return std::string();
    std::string result;
    IPersistFile* persist = nullptr;
    if (SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
        if (SUCCEEDED(persist->Load(wideLink.c_str(), STGM_READ))) {
            wchar_t path[MAX_PATH] = {};
            // path starts zeroed, so a link whose target is not a file system path yields an empty
            // result.
            if (SUCCEEDED(shellLink->GetPath(path, MAX_PATH, nullptr, 0))) result = Narrow(path);
        }
        persist->Release();
    }
    shellLink->Release();
    return result;
}
