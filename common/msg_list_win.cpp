// Table resources of the running executable and native language names from the system.
#include <windows.h>

#include "common/msg_list.h"

const void* ReadOwnTableResource(int number, unsigned* size) {
    // Set first so that every failing return reports size 0.
    if (size) *size = 0;
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(number), L"BINRES");
    if (!info) return nullptr;
    HGLOBAL handle = LoadResource(module, info);
    if (!handle) return nullptr;
    const void* data = LockResource(handle);
    if (!data) return nullptr;
    if (size) *size = SizeofResource(module, info);
    // Points into the loaded module's resource data: read-only, and not to be freed by the caller.
    return data;
}

bool QueryNativeLanguageName(int langId, char16_t* out, int capacity) {
    if (!out || capacity <= 0) return false;
    LCID lcid = MAKELCID(static_cast<WORD>(langId), SORT_DEFAULT);
    // The cast relies on wchar_t being 16 bits on Windows. Capacity counts characters including
    // the terminator; 0 means failure.
    int n = GetLocaleInfoW(lcid, LOCALE_SNATIVELANGNAME, reinterpret_cast<wchar_t*>(out), capacity);
    return n > 0 && out[0] != 0;
}
