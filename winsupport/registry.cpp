/*
 * Reads, writes and deletes registry values and keys by path, and builds on that the clean-up of
 * what an installation leaves behind: services, Run values, uninstall entries, product keys and
 * the list of products using a driver. The value helpers open a clRegKey through
 * PlatformOpenRegKey, do one operation and close it before returning, so no state is kept between
 * calls. Whole keys are removed through DeleteRegKey and PlatformDeleteRegTree. The methods that
 * build such a path from a name first pass the name through IsPlainName.
 */
#include "winsupport/registry.h"
#include "winsupport/registry_platform.h"

#include <cctype>
#include <cstring>

#include "winsupport/os.h"
#include "winsupport/text.h"

const char kProductKeyName[] = "Replikon";
const char kDriverName[] = "KVEXURPX";
const char kKvexSoftwareKey[] = "Software\\KVEX";
const char kUninstallBaseKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kAppCompatLayersKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
const char kUninstallStringValue[] = "UninstallString";

namespace {

bool Empty(const char* text) { return !text || !text[0]; }

// A single key name: not empty, no separator, not a relative step. Keeps a delete from reaching a
// parent or a sibling of the key it is meant for.
bool IsPlainName(const char* name) {
    if (Empty(name)) return false;
    if (std::strchr(name, '\\') || std::strchr(name, '/')) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string Join(const char* base, const char* name) { return std::string(base) + "\\" + name; }

// The lengths are compared first, so the loop stays inside both texts. The casts are needed
// because tolower is undefined for negative char values.
bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// For driver KVEXURPX this is Software\KVEX\KVEXURPX\Used. Each value name under it is a product
// that uses the driver.
std::string UsedKey(const char* driver) { return Join(kKvexSoftwareKey, driver) + "\\Used"; }

}  // namespace

clRegKey* OpenRegKeyReadOnly(RegRoot root, const char* path) {
    if (!path) return nullptr;
    return PlatformOpenRegKey(root, path, false, false);
}

// The caller owns the returned key and must pass it to CloseRegKey.
clRegKey* OpenRegKey(RegRoot root, const char* path, bool mayCreate) {
    if (!path) return nullptr;
    return PlatformOpenRegKey(root, path, true, mayCreate);
}

// Deleting null does nothing, so callers may pass the result of a failed open.
void CloseRegKey(clRegKey* key) { delete key; }

bool RegKeyExists(RegRoot root, const char* path) {
    clRegKey* key = OpenRegKeyReadOnly(root, path);
    CloseRegKey(key);
    return key != nullptr;
}

// A missing key, a missing value, a value that is not a string and a stored empty string all give
// the same empty result. A null name means the key's default value.
std::string ReadRegString(RegRoot root, const char* path, const char* name) {
    std::string value;
    clRegKey* key = OpenRegKeyReadOnly(root, path);
    if (!key) return value;
    if (!key->ReadString(name ? name : "", &value)) value.clear();
    CloseRegKey(key);
    return value;
}

// The size is asked for first, then that many bytes are read. *sizeOut gets the count really read
// and is written only on success, so test the returned pointer before using it. The value type is
// not checked.
void* ReadRegBinary(RegRoot root, const char* path, const char* name, uint32_t* sizeOut) {
    clRegKey* key = OpenRegKeyReadOnly(root, path);
    if (!key) return nullptr;
    void* bytes = nullptr;
    uint32_t type = 0;
    uint32_t size = 0;
    const char* value = name ? name : "";
    if (key->GetValueInfo(value, &type, &size) && size > 0) {
        bytes = AllocZeroed(size);
        if (bytes) {
            int got = key->ReadBinary(value, bytes, size);
            if (got <= 0) {
                FreeBlock(bytes);
                bytes = nullptr;
            } else if (sizeOut) {
                *sizeOut = static_cast<uint32_t>(got);
            }
        }
    }
    CloseRegKey(key);
    return bytes;
}

char* GetClassDriverDesc(const char* classKey) {
    if (!classKey) return nullptr;
    std::string path = std::string(IsOsNt() ? "System\\CurrentControlSet\\Control\\Class\\"
                                            : "System\\CurrentControlSet\\Services\\Class\\") +
                       classKey;
    std::string desc = ReadRegString(kHkeyLocalMachine, path.c_str(), "DriverDesc");
    return DuplicateText(desc.c_str());
}

bool WriteRegString(RegRoot root, const char* path, const char* name, const char* value) {
    clRegKey* key = OpenRegKey(root, path, true);
    if (!key) return false;
    bool ok = key->WriteString(name ? name : "", value ? value : "");
    CloseRegKey(key);
    return ok;
}

// Opens without mayCreate, so that a delete never creates the key. A value that is already gone
// counts as success.
bool DeleteRegValue(RegRoot root, const char* path, const char* name) {
    clRegKey* key = OpenRegKey(root, path, false);
    if (!key) return false;
    const char* value = name ? name : "";
    if (key->ValueExists(value)) key->DeleteValue(value);
    CloseRegKey(key);
    return true;
}

bool DeleteRegKey(RegRoot root, const char* path) {
    // An empty path names the root itself, which is never deleted.
    if (Empty(path)) return false;
    return PlatformDeleteRegTree(root, path);
}

std::string GetServiceKey(const char* name) {
    if (Empty(name) || !IsOsNt()) return std::string();
    return std::string("System\\CurrentControlSet\\Services\\") + name;
}

bool DeleteServiceKey(const char* name) {
    if (!IsPlainName(name)) return false;
    std::string key = GetServiceKey(name);
    // IsPlainName has ruled out an empty name, so an empty key means 9x, which has no service
    // keys: nothing to delete counts as success.
    if (key.empty()) return true;
    return DeleteRegKey(kHkeyLocalMachine, key.c_str());
}

// True means only that a name was given, not that a value was found or deleted.
bool DeleteRunValues(const char* name) {
    if (Empty(name)) return false;
    DeleteRegValue(kHkeyLocalMachine, kRunKey, name);
    DeleteRegValue(kHkeyCurrentUser, kRunKey, name);
    return true;
}

bool DeleteUninstallKey(const char* product) {
    if (!IsPlainName(product)) return false;
    return DeleteRegKey(kHkeyLocalMachine, Join(kUninstallBaseKey, product).c_str());
}

std::string ReadUninstallString(const char* product) {
    if (!IsPlainName(product)) return std::string();
    return ReadRegString(kHkeyLocalMachine, Join(kUninstallBaseKey, product).c_str(), kUninstallStringValue);
}

// Given a driver name, this also removes its list of users, which lies under the same key.
bool DeleteProductKey(const char* name) {
    if (!IsPlainName(name)) return false;
    return DeleteRegKey(kHkeyLocalMachine, Join(kKvexSoftwareKey, name).c_str());
}

// Only the driver becomes part of a key path and must be a plain name; the product is a value
// name, where a backslash does no harm.
bool RemoveDriverUser(const char* driver, const char* product) {
    if (!IsPlainName(driver) || Empty(product)) return false;
    return DeleteRegValue(kHkeyLocalMachine, UsedKey(driver).c_str(), product);
}

bool IsDriverUsedByOthers(const char* driver, const char* product) {
    if (!IsPlainName(driver)) return false;
    clRegKey* key = OpenRegKeyReadOnly(kHkeyLocalMachine, UsedKey(driver).c_str());
    if (!key) return false;
    std::vector<std::string> names = key->GetValueNames();
    CloseRegKey(key);
    if (names.empty()) return false;
    // Value names in a key are unique without regard to case, so of two or more at least one is
    // another product. A single name is compared: "Replikon" against "replikon" gives false.
    if (names.size() > 1) return true;
    return !EqualNoCase(names[0], product ? product : "");
}

void DeleteAppCompatLayer(const char* programPath) {
    if (Empty(programPath) || !IsOsVistaOrLater()) return;
    // The program path itself is the value name. On 64-bit systems only the current user's entry
    // is removed.
    if (!IsOs64Bit()) DeleteRegValue(kHkeyLocalMachine, kAppCompatLayersKey, programPath);
    DeleteRegValue(kHkeyCurrentUser, kAppCompatLayersKey, programPath);
}
