// Registry access and the program's registry keys. Portable declarations; the Win32 build uses the
// system registry, the native build a registry held in memory for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using RegRoot = uint32_t;
enum : RegRoot {
    kHkeyClassesRoot = 0x80000000u,
    kHkeyCurrentUser = 0x80000001u,
    kHkeyLocalMachine = 0x80000002u,
    kHkeyUsers = 0x80000003u,
};

// Value types (system numbers).
enum : uint32_t { kRegNone = 0, kRegString = 1, kRegExpandString = 2, kRegBinaryValue = 3, kRegDwordValue = 4 };

// Key and value names the system uses.
extern const char kProductKeyName[];        // "Replikon"
extern const char kDriverName[];            // "KVEXURPX"
extern const char kKvexSoftwareKey[];       // "Software\KVEX"
extern const char kUninstallBaseKey[];      // "Software\Microsoft\Windows\CurrentVersion\Uninstall"
extern const char kRunKey[];                // "Software\Microsoft\Windows\CurrentVersion\Run"
extern const char kAppCompatLayersKey[];    // "Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers"
extern const char kUninstallStringValue[];  // "UninstallString"

// One opened key (the registry object); close with CloseRegKey.
class clRegKey {
public:
    virtual ~clRegKey() = default;
    virtual bool ValueExists(const char* name) = 0;
    // Type and size of a value; false when it does not exist.
    virtual bool GetValueInfo(const char* name, uint32_t* type, uint32_t* size) = 0;
    // Text of a string value; false when missing or not a string.
    virtual bool ReadString(const char* name, std::string* value) = 0;
    // Reads up to `size` bytes of a value; the number of bytes read, or -1.
    virtual int ReadBinary(const char* name, void* buffer, uint32_t size) = 0;
    virtual bool WriteString(const char* name, const char* value) = 0;
    virtual bool WriteBinary(const char* name, const void* data, uint32_t size) = 0;
    virtual bool WriteDword(const char* name, uint32_t value) = 0;
    virtual bool DeleteValue(const char* name) = 0;
    virtual std::vector<std::string> GetValueNames() = 0;
    virtual std::vector<std::string> GetKeyNames() = 0;
};

// Opens a key for reading; null when the path is null or the key cannot be opened.
clRegKey* OpenRegKeyReadOnly(RegRoot root, const char* path);
// Opens a key for writing, creating it (and missing parents) only when mayCreate is set.
clRegKey* OpenRegKey(RegRoot root, const char* path, bool mayCreate);
void CloseRegKey(clRegKey* key);
bool RegKeyExists(RegRoot root, const char* path);

// ---- Reading ----------------------------------------------------------------------------------

// Text of the value, or empty when the key or value is missing.
std::string ReadRegString(RegRoot root, const char* path, const char* name);
// Allocated bytes of the value (caller frees with FreeBlock) and their size; null for a missing or
// empty value.
void* ReadRegBinary(RegRoot root, const char* path, const char* name, uint32_t* sizeOut);
// Allocated "DriverDesc" of a device class's driver key (caller frees with FreeBlock); null when
// empty or missing.
char* GetClassDriverDesc(const char* classKey);

// ---- Writing (installation state, tests) --------------------------------------------------------

bool WriteRegString(RegRoot root, const char* path, const char* name, const char* value);

// ---- Deleting ---------------------------------------------------------------------------------

// Deletes the value when it exists; false only when the key could not be opened.
bool DeleteRegValue(RegRoot root, const char* path, const char* name);
// Deletes the key with all its subkeys when it exists.
bool DeleteRegKey(RegRoot root, const char* path);
// "System\CurrentControlSet\Services\<name>" on NT; empty on 9x and for a null name.
std::string GetServiceKey(const char* name);
bool DeleteServiceKey(const char* name);
// Deletes the start-with-Windows value under HKLM, then HKCU.
bool DeleteRunValues(const char* name);
bool DeleteUninstallKey(const char* product);
// "UninstallString" of the product's uninstall entry, as stored; empty when missing.
std::string ReadUninstallString(const char* product);
// Deletes "Software\KVEX\<name>" with everything below it.
bool DeleteProductKey(const char* name);
// Removes the product's value from the driver's "Used" list.
bool RemoveDriverUser(const char* driver, const char* product);
// True when a product other than `product` is listed in the driver's "Used" list.
bool IsDriverUsedByOthers(const char* driver, const char* product);
// Removes the program's compatibility-layer value (Vista and later only).
void DeleteAppCompatLayer(const char* programPath);
