// The native build's registry: keys and values held in memory for the life of the process.
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "winsupport/registry.h"

namespace {

// A string's bytes include its terminating zero, so the size reported for "ab" is 3.
struct Value {
    std::string name;  // as written
    uint32_t type = kRegNone;
    std::string bytes;
};

struct Key {
    std::string name;                     // last part of the path, as first written
    std::map<std::string, Value> values;  // by lower-cased name
};

// One flat map holds all the keys under their KeyId; parent and child are related only by id
// prefix, as tested in IsBelow.
std::map<std::string, Key>& Store() {
    static std::map<std::string, Key> store;
    return store;
}

std::string Lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "80000002\software\kvex" with single separators and no leading or trailing one.
std::string KeyId(RegRoot root, const char* path) {
    // to_string writes the root in decimal. Empty parts are skipped, so "Software\\Kvex\" and
    // "software\kvex" give the same id.
    std::string id = std::to_string(root);
    std::string part;
    for (const char* p = path;; ++p) {
        if (*p == '\\' || *p == 0) {
            if (!part.empty()) id += "\\" + Lower(part);
            part.clear();
            if (!*p) break;
        } else {
            part += *p;
        }
    }
    return id;
}

// The separator test keeps siblings apart: "soft" is a prefix of "software", but the next
// character there is 'w', so "software" is not below "soft".
bool IsBelow(const std::string& id, const std::string& parent) {
    return id.size() > parent.size() && id.compare(0, parent.size(), parent) == 0 && id[parent.size()] == '\\';
}

// An open key holds its id, not a pointer into the store. Each call looks the key up again, so if
// PlatformDeleteRegTree removes it meanwhile, reads and writes fail instead of touching freed
// memory.
class clMemRegKey : public clRegKey {
public:
    clMemRegKey(std::string id, bool write) : id_(std::move(id)), write_(write) {}

    bool ValueExists(const char* name) override {
        Key* k = Find();
        return k && k->values.count(Lower(name ? name : "")) != 0;
    }
    bool GetValueInfo(const char* name, uint32_t* type, uint32_t* size) override {
        Value* v = FindValue(name);
        if (!v) return false;
        if (type) *type = v->type;
        if (size) *size = static_cast<uint32_t>(v->bytes.size());
        return true;
    }
    // Accepts the two string types only and cuts the text at the first zero byte, which drops the
    // terminator that WriteString adds. On failure *value is left as it was.
    bool ReadString(const char* name, std::string* value) override {
        Value* v = FindValue(name);
        if (!v || (v->type != kRegString && v->type != kRegExpandString)) return false;
        std::string text = v->bytes;
        size_t zero = text.find('\0');
        if (zero != std::string::npos) text.resize(zero);
        *value = text;
        return true;
    }
    // Works for a value of any type. It copies the whole value or nothing: -1 means missing or
    // larger than the buffer, while 0 is an existing empty value.
    int ReadBinary(const char* name, void* buffer, uint32_t size) override {
        Value* v = FindValue(name);
        if (!v) return -1;
        uint32_t n = static_cast<uint32_t>(v->bytes.size());
        if (n > size) return -1;
        std::memcpy(buffer, v->bytes.data(), n);
        return static_cast<int>(n);
    }
    bool WriteString(const char* name, const char* value) override {
        std::string bytes = value ? value : "";
        bytes.push_back('\0');
        return Write(name, kRegString, bytes);
    }
    bool WriteBinary(const char* name, const void* data, uint32_t size) override {
        return Write(name, kRegBinaryValue, std::string(static_cast<const char*>(data), size));
    }
    bool WriteDword(const char* name, uint32_t value) override {
        // Stores the four bytes in the machine's own order, so reading them back into a uint32_t
        // gives the same number.
        return Write(name, kRegDwordValue, std::string(reinterpret_cast<const char*>(&value), 4));
    }
    bool DeleteValue(const char* name) override {
        Key* k = Find();
        if (!k || !write_) return false;
        return k->values.erase(Lower(name ? name : "")) != 0;
    }
    std::vector<std::string> GetValueNames() override {
        std::vector<std::string> names;
        if (Key* k = Find())
            for (auto& v : k->values) names.push_back(v.second.name);
        return names;
    }
    // Scans the whole store and keeps ids with exactly one more part than this one; a further
    // separator in the rest marks a deeper descendant. Names come out in the order of their
    // lower-cased ids, spelled as first created.
    std::vector<std::string> GetKeyNames() override {
        std::vector<std::string> names;
        for (auto& entry : Store()) {
            if (!IsBelow(entry.first, id_)) continue;
            std::string rest = entry.first.substr(id_.size() + 1);
            if (rest.find('\\') == std::string::npos) names.push_back(entry.second.name);
        }
        return names;
    }

private:
    Key* Find() {
        auto it = Store().find(id_);
        return it == Store().end() ? nullptr : &it->second;
    }
    // The pointer refers into the map and stays valid until that value or its key is erased. A
    // null name means the same as an empty one.
    Value* FindValue(const char* name) {
        Key* k = Find();
        if (!k) return nullptr;
        auto it = k->values.find(Lower(name ? name : ""));
        return it == k->values.end() ? nullptr : &it->second;
    }
    // Creates the value or replaces its type and bytes. The name takes the latest spelling, unlike
    // a key's name, which keeps the first. Fails when the key was opened without write or no
    // longer exists.
    bool Write(const char* name, uint32_t type, const std::string& bytes) {
        Key* k = Find();
        if (!k || !write_) return false;
        Value& v = k->values[Lower(name ? name : "")];
        v.name = name ? name : "";
        v.type = type;
        v.bytes = bytes;
        return true;
    }

    std::string id_;
    bool write_;
};

bool KnownRoot(RegRoot root) { return root >= kHkeyClassesRoot && root <= kHkeyUsers; }

}  // namespace

// The caller owns the returned object. An existing key opens whatever `create` says; a missing one
// needs both `create` and `write`.
clRegKey* PlatformOpenRegKey(RegRoot root, const char* path, bool write, bool create) {
    if (!path || !KnownRoot(root)) return nullptr;
    std::string id = KeyId(root, path);
    if (!Store().count(id)) {
        if (!create || !write) return nullptr;
        // Create the key and every missing parent, keeping the names as written.
        std::vector<std::string> parts;
        std::string part;
        for (const char* p = path;; ++p) {
            if (*p == '\\' || *p == 0) {
                if (!part.empty()) parts.push_back(part);
                part.clear();
                if (!*p) break;
            } else {
                part += *p;
            }
        }
        // Builds the ids level by level with the same splitting and lower-casing as KeyId, so the
        // last one equals id. For "A\B" it adds "\a" and then "\a\b" to the root number.
        std::string partial = std::to_string(root);
        for (const std::string& name : parts) {
            partial += "\\" + Lower(name);
            Key& key = Store()[partial];
            // A parent that already exists has a name and keeps its first spelling.
            if (key.name.empty()) key.name = name;
        }
    }
    return new clMemRegKey(id, write);
}

bool PlatformDeleteRegTree(RegRoot root, const char* path) {
    if (!path || !KnownRoot(root)) return false;
    std::string id = KeyId(root, path);
    // A path that is empty or only separators names the root itself, which is refused so that a
    // whole root is not wiped.
    if (id == std::to_string(root)) return false;
    // The scan covers the whole map because a subtree need not be contiguous: "soft ware" sorts
    // between "soft" and "soft\x", as a space comes before the backslash.
    for (auto it = Store().begin(); it != Store().end();) {
        if (it->first == id || IsBelow(it->first, id)) it = Store().erase(it);
        else ++it;
    }
    return true;
}
