// The process-wide table of system functions looked up by name, and their wrappers. Each wrapper
// falls back to a fixed behaviour when its entry is missing.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>
#include <shellapi.h>
#include <shlobj.h>

struct SystemFunctionTable {
    HMODULE kernel32 = nullptr;
    HMODULE unicows = nullptr;
    HMODULE shell32 = nullptr;
    HMODULE shfolder = nullptr;
    HMODULE configManager = nullptr;  // SETUPAPI.DLL on NT, CFGMGR32.DLL on 9x
    HMODULE rasapi32 = nullptr;

    // kernel
    void(WINAPI* GetNativeSystemInfo)(LPSYSTEM_INFO) = nullptr;
    BOOL(WINAPI* CreateDirectoryA)(LPCSTR, LPSECURITY_ATTRIBUTES) = nullptr;
    HANDLE(WINAPI* CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) = nullptr;
    BOOL(WINAPI* DeleteFileA)(LPCSTR) = nullptr;
    BOOL(WINAPI* SetFileAttributesA)(LPCSTR, DWORD) = nullptr;
    DWORD(WINAPI* GetFileAttributesA)(LPCSTR) = nullptr;
    BOOL(WINAPI* RemoveDirectoryA)(LPCSTR) = nullptr;
    int(WINAPI* GetLocaleInfoA)(LCID, LCTYPE, LPSTR, int) = nullptr;
    int(WINAPI* GetLocaleInfoW)(LCID, LCTYPE, LPWSTR, int) = nullptr;
    DWORD(WINAPI* FormatMessageW)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*) = nullptr;
    UINT(WINAPI* GetSystemWow64DirectoryA)(LPSTR, UINT) = nullptr;
    // shell
    HRESULT(WINAPI* SHGetFolderPathA)(HWND, int, HANDLE, DWORD, LPSTR) = nullptr;
    HRESULT(WINAPI* SHGetFolderPathW)(HWND, int, HANDLE, DWORD, LPWSTR) = nullptr;
    int(WINAPI* SHCreateDirectoryExA)(HWND, LPCSTR, const SECURITY_ATTRIBUTES*) = nullptr;
    HRESULT(WINAPI* SHGetSpecialFolderLocation)(HWND, int, LPITEMIDLIST*) = nullptr;
    DWORD_PTR(WINAPI* SHGetFileInfoA)(LPCSTR, DWORD, SHFILEINFOA*, UINT, UINT) = nullptr;
    // configuration manager
    CONFIGRET(WINAPI* CM_Get_Child)(PDEVINST, DEVINST, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Get_Sibling)(PDEVINST, DEVINST, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Get_Parent)(PDEVINST, DEVINST, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Get_Device_IDA)(DEVINST, PSTR, ULONG, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Get_Device_ID_Size)(PULONG, DEVINST, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Request_Device_EjectA)(DEVINST, PPNP_VETO_TYPE, LPSTR, ULONG, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Query_Remove_SubTree)(DEVINST, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Remove_SubTree)(DEVINST, ULONG) = nullptr;
    CONFIGRET(WINAPI* CM_Get_DevNode_Registry_PropertyA)(DEVINST, ULONG, PULONG, PVOID, PULONG, ULONG) = nullptr;
    // dial-up networking (error texts)
    DWORD(WINAPI* RasGetErrorStringW)(UINT, LPWSTR, DWORD) = nullptr;
};

SystemFunctionTable& SystemFunctions();

// How the loaders find libraries and functions; tests replace them to make look-ups fail or to
// supply stand-ins. Null restores LoadLibraryA / GetProcAddress.
using LibraryLoader = HMODULE (*)(const char* name);
using FunctionLookup = FARPROC (*)(HMODULE module, const char* name);
void SetLibraryLoader(LibraryLoader loader);
void SetFunctionLookup(FunctionLookup lookup);
// Empties the table (libraries stay loaded), so the next loader call fills it again.
void ResetSystemFunctions();

// Fill the kernel and shell parts; each does nothing when its main library is already loaded.
void LoadKernelFunctions(bool nt);
void LoadShellFunctions(bool nt);

namespace sysfn {
// False when the function is missing; the caller then uses GetSystemInfo.
bool GetNativeSystemInfo(LPSYSTEM_INFO info);
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL DeleteFileA(LPCSTR path);
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
DWORD GetFileAttributesA(LPCSTR path);
BOOL RemoveDirectoryA(LPCSTR path);
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);
UINT GetSystemWow64DirectoryA(LPSTR buffer, UINT size);       // 0 when missing
HRESULT SHGetFolderPathA(HWND window, int csidl, HANDLE token, DWORD flags, LPSTR path);  // 1 when missing
HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags, LPWSTR path); // E_FAIL
int SHCreateDirectoryExA(HWND window, LPCSTR path, const SECURITY_ATTRIBUTES* attributes); // E_FAIL
HRESULT SHGetSpecialFolderLocation(HWND window, int csidl, LPITEMIDLIST* idList);         // -1
DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags);
// Configuration manager: -1 when missing.
CONFIGRET CM_Get_Child(PDEVINST child, DEVINST node, ULONG flags);
CONFIGRET CM_Get_Sibling(PDEVINST sibling, DEVINST node, ULONG flags);
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags);
CONFIGRET CM_Get_Device_IDA(DEVINST node, PSTR buffer, ULONG length, ULONG flags);
CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST node, ULONG flags);
CONFIGRET CM_Request_Device_EjectA(DEVINST node, PPNP_VETO_TYPE vetoType, LPSTR vetoName, ULONG nameLength,
                                   ULONG flags);
CONFIGRET CM_Query_Remove_SubTree(DEVINST node, ULONG flags);
CONFIGRET CM_Remove_SubTree(DEVINST node, ULONG flags);
CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG type, PVOID buffer,
                                            PULONG length, ULONG flags);
}  // namespace sysfn
