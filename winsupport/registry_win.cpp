// The Windows registry behind the registry functions.
#include <windows.h>

#include <string>
#include <vector>

#include "winsupport/registry_platform.h"

namespace {

// Going through the signed LONG sign-extends the value on 64-bit builds: 0x80000002 becomes
// 0xFFFFFFFF80000002, the form the predefined HKEY constants have there.
HKEY RootKey(RegRoot root) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(static_cast<LONG>(root))); }

bool KnownRoot(RegRoot root) { return root >= kHkeyClassesRoot && root <= kHkeyUsers; }

// Owns the handle given to it and closes it on destruction. Values are not cached; each call goes
// to the system.
class clWinRegKey : public clRegKey {
public:
    explicit clWinRegKey(HKEY key) : key_(key) {}
    ~clWinRegKey() override { RegCloseKey(key_); }

    bool ValueExists(const char* name) override {
        return RegQueryValueExA(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }
    bool GetValueInfo(const char* name, uint32_t* type, uint32_t* size) override {
        DWORD t = 0;
        DWORD s = 0;
        // With a null data pointer the call reports type and size without copying anything.
        if (RegQueryValueExA(key_, name, nullptr, &t, nullptr, &s) != ERROR_SUCCESS) return false;
        if (type) *type = t;
        if (size) *size = s;
        return true;
    }
    bool ReadString(const char* name, std::string* value) override {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExA(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
        if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
        // Registry strings may be stored without a terminator, so the buffer has spare zeroed
        // bytes. "abc" stored as 3 bytes gets a buffer of 5, and the text ends at index 3.
        std::vector<char> buffer(static_cast<size_t>(size) + 2, 0);
        DWORD got = size;
        // If the value grew since the size was asked for, this call fails with ERROR_MORE_DATA and
        // the read returns false instead of a cut text.
        if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) !=
            ERROR_SUCCESS)
            return false;
        buffer[got < size ? got : size] = 0;
        *value = buffer.data();
        return true;
    }
    int ReadBinary(const char* name, void* buffer, uint32_t size) override {
        // In and out: the buffer's capacity before the call, the bytes copied after it. A value
        // that does not fit gives an error and so -1.
        DWORD got = size;
        if (RegQueryValueExA(key_, name, nullptr, nullptr, static_cast<BYTE*>(buffer), &got) != ERROR_SUCCESS)
            return -1;
        return static_cast<int>(got);
    }
    bool WriteString(const char* name, const char* value) override {
        std::string text = value ? value : "";
        // The size counts the terminator, so "ab" is written as 3 bytes.
        return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
    }
    bool WriteBinary(const char* name, const void* data, uint32_t size) override {
        return RegSetValueExA(key_, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    }
    bool WriteDword(const char* name, uint32_t value) override {
        DWORD v = value;
        return RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) ==
               ERROR_SUCCESS;
    }
    bool DeleteValue(const char* name) override { return RegDeleteValueA(key_, name) == ERROR_SUCCESS; }
    std::vector<std::string> GetValueNames() override {
        std::vector<std::string> names;
        for (DWORD i = 0;; ++i) {
            // Value names can have up to 16383 characters; the extra one is for the terminator.
            char name[16384];
            // Must be set again on every turn, because the call replaces it with the length of the
            // name found, without the terminator.
            DWORD length = sizeof name;
            LONG r = RegEnumValueA(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (r != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        return names;
    }
    std::vector<std::string> GetKeyNames() override { return KeyNames(key_); }

    // Static and given a raw handle, so that DeleteTree can list subkeys without an object that
    // would close its handle.
    static std::vector<std::string> KeyNames(HKEY key) {
        std::vector<std::string> names;
        for (DWORD i = 0;; ++i) {
            // A key name has at most 255 characters, plus the terminator.
            char name[256];
            DWORD length = sizeof name;
            if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        return names;
    }

private:
    HKEY key_;
};

// Deletes every subkey below `key` (depth first), then the key itself from its parent.
bool DeleteTree(HKEY parent, const std::string& name, int depth) {
    // Bounds the recursion; a branch nested deeper than this is left in place and reported as a
    // failure.
    if (depth > 512) return false;
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | KEY_WRITE | DELETE, &key);
    if (r == ERROR_FILE_NOT_FOUND) return true;
    if (r != ERROR_SUCCESS) return false;
    // KeyNames returns a finished list, so deleting children does not shift the indexes of a
    // running enumeration. The children's results can be ignored: RegDeleteKeyA refuses a key that
    // still has subkeys, so a surviving child makes the delete below fail.
    for (const std::string& child : clWinRegKey::KeyNames(key)) DeleteTree(key, child, depth + 1);
    // Closed before the delete, since a deleted key lingers until its last handle is closed.
    RegCloseKey(key);
    r = RegDeleteKeyA(parent, name.c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

}  // namespace

clRegKey* PlatformOpenRegKey(RegRoot root, const char* path, bool write, bool create) {
    if (!path || !KnownRoot(root)) return nullptr;
    HKEY key = nullptr;
    REGSAM access = write ? (KEY_READ | KEY_WRITE) : KEY_READ;
    LONG r;
    // RegCreateKeyExA opens the key if it exists and otherwise creates it with its missing
    // parents. `create` without `write` only opens.
    if (write && create)
        r = RegCreateKeyExA(RootKey(root), path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                            nullptr);
    else
        r = RegOpenKeyExA(RootKey(root), path, 0, access, &key);
    if (r != ERROR_SUCCESS) return nullptr;
    // The object takes over the handle, and the caller owns the object.
    return new clWinRegKey(key);
}

bool PlatformDeleteRegTree(RegRoot root, const char* path) {
    if (!path || !path[0] || !KnownRoot(root)) return false;
    std::string p = path;
    while (!p.empty() && p.back() == '\\') p.pop_back();
    // Only separators were given; going on would aim the delete at the root itself.
    if (p.empty()) return false;
    // Splits off the last part, because DeleteTree needs an open parent and a name:
    // "Software\Kvex\" gives parent "Software" and name "Kvex". Without a separator the root is
    // the parent, and `opened` stays null so that the root is not closed.
    size_t slash = p.rfind('\\');
    HKEY parent = RootKey(root);
    HKEY opened = nullptr;
    std::string name = p;
    if (slash != std::string::npos) {
        LONG r = RegOpenKeyExA(RootKey(root), p.substr(0, slash).c_str(), 0, KEY_READ | KEY_WRITE, &opened);
        // Without the parent the key cannot exist either, which counts as deleted.
        if (r == ERROR_FILE_NOT_FOUND) return true;
        if (r != ERROR_SUCCESS) return false;
        parent = opened;
        name = p.substr(slash + 1);
    }
    bool ok = DeleteTree(parent, name, 0);
    if (opened) RegCloseKey(opened);
    return ok;
}
