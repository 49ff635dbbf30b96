// Simulated machine: the machine file, the device-node tree, the setup API, the configuration
// manager, opening devices, drive letters, notifications, hot-plug, faults and the audit.
#include "sim/machine_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

#ifdef _WIN32
// Window-message delivery of the Win32 build (machine_delivery_win.cpp).
bool SimSendWindowMessage(hw::Window window, std::uint32_t message, std::uint32_t wParam, const void* record);
void SimScheduleFlush(Machine* machine);
void SimForgetMachine(Machine* machine);
#endif

namespace {

// Kept per thread, as Win32 does with its last error, so a failure on one thread cannot replace
// the code another thread is about to read. Successful calls here leave the old value in place, so
// it says something only right after a call that failed.
thread_local std::uint32_t t_lastError = 0;

// Setup class ids used as the first part of a node's driver key. MachineLoader::Key adds a
// backslash and a four-digit counter, so the first USB node gets this text followed by \0000.
constexpr const char* kUsbClassKey = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char* kDiskClassKey = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kVolumeClassKey = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
constexpr const char* kCdClassKey = "{4D36E965-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kHidClassKey = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}";
constexpr const char* kHdcClassKey = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kScsiClassKey = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kSystemClassKey = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";

std::string StripPrefix(const std::string& path) {
    if (path.size() >= 4 && path[0] == '\\' && path[1] == '\\' && (path[2] == '.' || path[2] == '?') && path[3] == '\\')
        return path.substr(4);
    return path;
}

// Four upper-case hexadecimal digits. The mask keeps larger sums within four digits, so the text
// always has the same width inside device ids.
std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

// Makes a text usable as a field of a device id: spaces become underscores and anything beyond
// width is cut. A width of 0 means no limit, and short text is not padded.
std::string Underscored(const std::string& s, std::size_t width) {
    std::string r;
    for (char c : s) r += (c == ' ') ? '_' : c;
    if (width && r.size() > width) r.resize(width);
    return r;
}

std::string Lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 can have.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- machine file parsing ----

bool Tokenize(const std::string& text, std::vector<std::string>* tokens, std::string* error) {
    // Quotes may open in the middle of a token and are dropped, so name="My Disk" becomes the
    // single token name=My Disk. A # starts a comment only where a new token would begin; in
    // name=a#b it is ordinary text. There is no escape for a quote inside quotes.
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size() || text[i] == '#') break;
        std::string tok;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            if (text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') tok += text[i++];
                if (i >= text.size()) {
                    *error = "unterminated quoted text";
                    return false;
                }
                ++i;
            } else {
                tok += text[i++];
            }
        }
        tokens->push_back(tok);
    }
    return true;
}

// Reads a whole unsigned number. Decimal text may end in K, M, G, T or S in either case; a 0x
// prefix switches to hexadecimal, where no suffix is looked for. "64K" gives 65536 and "0x10"
// gives 16. Empty text, a sign, trailing characters and overflow return false and leave *out as it
// was.
bool ParseUnsigned(const std::string& v, std::uint64_t* out, bool hex) {
    if (v.empty()) return false;
    std::string t = v;
    int base = hex ? 16 : 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t = t.substr(2);
        base = 16;
    }
    // A multiplier of 0 marks the sector suffix: "100s" yields the bare 100, and the caller has to
    // multiply by the sector size, as LoadDisk does.
    std::uint64_t mult = 1;
    if (!hex && base == 10 && !t.empty()) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(t.back())));
        if (u == 'K') mult = 1024ull;
        else if (u == 'M') mult = 1024ull * 1024;
        else if (u == 'G') mult = 1024ull * 1024 * 1024;
        else if (u == 'T') mult = 1024ull * 1024 * 1024 * 1024;
        else if (u == 'S') mult = 0;  // sectors: resolved by the caller
        if (u == 'K' || u == 'M' || u == 'G' || u == 'T' || u == 'S') t.pop_back();
    }
    // strtoull would accept a sign and turn "-1" into a huge value, so signs are turned away
    // before it runs.
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not reset it on success, so a leftover
    // error from an earlier call would make a good number fail.
    errno = 0;
    unsigned long long r = std::strtoull(t.c_str(), &end, base);
    if (errno || !end || *end) return false;
    // Checked by division, before multiplying. For T the limit is 16777215: one more would make
    // the product exactly 2^64, which wraps to 0.
    if (mult > 1 && r > ~0ull / mult) return false;  // the size would wrap
    *out = mult ? r * mult : r;
    return true;
}

// The comparison is exact and case-sensitive. Any other text, "no" as well as a misspelt "Yes",
// counts as false without an error.
bool IsTrue(const std::string& v) { return v == "yes" || v == "true" || v == "1" || v == "on"; }

// Replaces ${NAME} and ${NAME:-default} with the environment's values.
bool ExpandVariables(const std::string& in, std::string* out, std::string* error) {
    // Works on the raw line before it is split into tokens, so a value that contains spaces needs
    // quotes around the ${...} in the machine file.
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '$' || i + 1 >= in.size() || in[i + 1] != '{') {
            *out += in[i];
            continue;
        }
        // The first closing brace ends the reference, so a default cannot contain one. In
        // ${IMG:-disk.img} the name is IMG and the default is disk.img.
        std::size_t end = in.find('}', i + 2);
        if (end == std::string::npos) {
            *error = "unterminated ${";
            return false;
        }
        std::string body = in.substr(i + 2, end - i - 2);
        std::string name = body, fallback;
        bool hasFallback = false;
        auto dash = body.find(":-");
        if (dash != std::string::npos) {
            name = body.substr(0, dash);
            fallback = body.substr(dash + 2);
            hasFallback = true;
        }
        // A variable that is set but empty counts as not set and gives way to the default. An
        // empty default is allowed and inserts nothing; without any default the load fails.
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value && *value) *out += value;
        else if (hasFallback) *out += fallback;
        else {
            *error = "variable '" + name + "' is not set";
            return false;
        }
        // Continues after the closing brace, so inserted text is not searched for further
        // references.
        i = end;
    }
    return true;
}

// One line of the machine file: "<kind> <id> key=value ..." ("machine" lines have no id). The
// loaders read keys through Get/Has/Number, which mark them used; keys never read are errors.
struct Line {
    // Line number in the machine file, counted from 1; Fail puts it in front of its messages.
    int number = 0;
    std::string kind;
    std::string id;
    std::map<std::string, std::string> keys;
    // Keys that some loader asked for. MachineLoader::Load compares this with keys at the end,
    // which is how a misspelt key is found.
    std::set<std::string> used;

    // Marks the key as used even when it is absent and the default is returned. That does no harm,
    // because the final check walks the keys that are present.
    std::string Get(const char* k, const std::string& def = std::string()) {
        used.insert(k);
        auto it = keys.find(k);
        return it == keys.end() ? def : it->second;
    }
    bool Has(const char* k) {
        used.insert(k);
        return keys.count(k) != 0;
    }
    // The key's number, def when the key is absent; false when it is not a number.
    bool Number(const char* k, std::uint64_t def, bool hex, std::uint64_t* out) {
        // A key with an empty value, such as ports=, is treated like an absent one and gives the
        // default.
        std::string v = Get(k);
        if (v.empty()) {
            *out = def;
            return true;
        }
        return ParseUnsigned(v, out, hex);
    }
};

// Splits the machine file into lines (variables expanded, comments and blank lines dropped).
// Errors are "<line number>: <message>".
bool ParseLines(const std::string& text, std::vector<Line>* lines, std::string* error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        // Counted before blank and comment lines are dropped, so that the numbers in messages
        // match what an editor shows.
        ++number;
        // The file is read in binary mode, so files with Windows line ends still carry the
        // carriage return here.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::vector<std::string> toks;
        std::string err, expanded;
        if (!ExpandVariables(raw, &expanded, &err) || !Tokenize(expanded, &toks, &err)) {
            if (error) *error = std::to_string(number) + ": " + err;
            return false;
        }
        if (toks.empty()) continue;
        Line l;
        l.number = number;
        l.kind = toks[0];
        std::size_t first = 1;
        if (l.kind != "machine") {
            // A token with an equals sign in the id's place means the id was left out, as in "disk
            // size=1G". Without this test the key would silently become the id.
            if (toks.size() < 2 || toks[1].find('=') != std::string::npos) {
                if (error) *error = std::to_string(number) + ": '" + l.kind + "' needs an id";
                return false;
            }
            l.id = toks[1];
            first = 2;
        }
        for (std::size_t i = first; i < toks.size(); ++i) {
            auto eq = toks[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                if (error) *error = std::to_string(number) + ": expected key=value, found '" + toks[i] + "'";
                return false;
            }
            // Split at the first equals sign, so a value may contain more of them. When a key is
            // repeated on a line, the last one wins.
            l.keys[toks[i].substr(0, eq)] = toks[i].substr(eq + 1);
        }
        lines->push_back(std::move(l));
    }
    return true;
}

}  // namespace

// Device names are stored in upper case and without prefix. Open brings the requested path to the
// same form, which gives the case-insensitive match that Windows device names have.
std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Writes the id with braces. The first two bytes of Data4 form the fourth group and the other six
// the last one. The interface paths use the lower-case form.
std::string GuidText(const hw::Guid& g, bool lower) {
    char b[64];
    std::snprintf(b, sizeof b, lower ? "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"
                                     : "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

// ---- model helpers ----

Object* Machine::State::Find(const std::string& id) const {
    // Searches the objects loaded so far. While the machine file is being read this means that a
    // parent has to stand on an earlier line than whatever refers to it by on=.
    for (auto& o : objects)
        if (o->id == id) return o.get();
    return nullptr;
}

// The kind is checked before the cast, so an id that belongs to another kind of object gives null
// like an unknown id.
Disk* Machine::State::FindDisk(const std::string& id) const {
    Object* o = Find(id);
    return (o && o->kind == Kind::Disk) ? static_cast<Disk*>(o) : nullptr;
}

// An object is present when it and everything it hangs on are plugged in. A disk in an unplugged
// dock is absent although its own plugged flag is still true, and it comes back with the dock.
bool Machine::State::Present(const Object* o) const {
    for (; o; o = o->parent)
        if (!o->plugged) return false;
    return true;
}

// Sums the removal counters from the object up to its topmost parent. Open stores the sum in the
// handle, and a different sum later means that something on the path was removed since. If a dock
// and the disk below it both start at 0, unplugging the dock raises both counters and the disk's
// sum goes from 0 to 2, and plugging the dock in again does not lower it.
std::uint64_t Machine::State::Epochs(const Object* o) const {
    std::uint64_t e = 0;
    for (; o; o = o->parent) e += o->epoch;
    if (o == nullptr) return e;
    return e;
}

// Instance numbers start at 1 and are the index in nodes plus one, so nodes must not be erased or
// reordered. 0 stands for no node and gives null.
Node* Machine::State::NodeOf(hw::DevInst inst) const {
    if (inst == 0 || inst > nodes.size()) return nullptr;
    return nodes[inst - 1].get();
}

bool Machine::State::NodePresent(const Node* n) const {
    if (!n) return false;
    // Nodes without an owner are the fixed parts of the tree, such as the root and the PCI bus,
    // and cannot be unplugged.
    if (!n->owner) return true;
    if (!Present(n->owner)) return false;
    // A volume node needs every disk of its extents.
    if (n->owner->kind == Kind::Volume) {
        // The parent chain covers just the first disk of a spanned volume. This loop makes the
        // volume disappear when one of its other disks does.
        auto* v = static_cast<const Volume*>(n->owner);
        for (auto& e : v->extents)
            if (!Present(e.disk)) return false;
    }
    return true;
}

// Creates a node and links it below parent, which must already exist. The order of children is the
// order of creation, and GetChild and GetSibling walk it. Nodes are held through unique_ptr, so
// the returned pointer stays valid while the list grows.
Node* Machine::State::AddNode(Node* parent, Object* owner, const std::string& deviceId,
                              const std::string& description, const std::string& driverKey) {
    auto n = std::make_unique<Node>();
    n->inst = static_cast<hw::DevInst>(nodes.size() + 1);
    n->parent = parent ? parent->inst : 0;
    n->deviceId = deviceId;
    n->description = description;
    n->driverKey = driverKey;
    n->owner = owner;
    if (parent) parent->children.push_back(n->inst);
    nodes.push_back(std::move(n));
    return nodes.back().get();
}

// Registers a path under which a device shows up for an interface class. GetClassDevs finds
// devices through this list, and NotifyInterfaces uses it to decide which registered windows hear
// about a change.
void Machine::State::AddInterface(const hw::Guid& g, const std::string& path, Node* n, Object* owner) {
    Interface i;
    i.classId = g;
    i.path = path;
    i.node = n;
    i.owner = owner;
    interfaces.push_back(i);
}

// Appends o and then, depth first, everything that hangs on it, whether plugged in or not. Callers
// that want the present objects filter the result with Present.
void Machine::State::CollectBelow(Object* o, std::vector<Object*>* out) const {
    out->push_back(o);
    for (auto& c : objects) {
        if (c->parent == o) CollectBelow(c.get(), out);
    }
    // Volumes hang on the first disk of their extents; spanned volumes also on the others.
    for (auto& c : objects) {
        if (c->kind != Kind::Volume || c->parent == o) continue;
        // Without this pass, pulling the second disk of a spanned volume would miss the volume,
        // because its parent is the first disk. The search in out skips a volume that is already
        // listed.
        auto* v = static_cast<Volume*>(c.get());
        for (auto& e : v->extents)
            if (e.disk == o && std::find(out->begin(), out->end(), c.get()) == out->end()) out->push_back(c.get());
    }
}

std::vector<Volume*> Machine::State::VolumesOf(const std::vector<Object*>& objs) const {
    std::vector<Volume*> r;
    for (auto* o : objs)
        if (o->kind == Kind::Volume) r.push_back(static_cast<Volume*>(o));
    return r;
}

// Only queues the change; the receiver sees it when a caller passes it to Deliver. Window 0 is
// used for changes that do not belong to one registration, such as volume and device-node changes.
void Machine::State::Notify(hw::Window window, std::uint32_t wParam, std::vector<std::uint8_t> record, bool queue) {
    PendingChange c;
    c.window = window;
    c.wParam = wParam;
    c.record = std::move(record);
    pending.push_back(std::move(c));
    (void)queue;
}

// Queues one record for each pair of an affected interface and a registration for its class, so
// two windows registered for the disk class each get their own copy.
void Machine::State::NotifyInterfaces(const std::vector<Object*>& objs, std::uint32_t wParam, bool queue) {
    for (auto& i : interfaces) {
        if (std::find(objs.begin(), objs.end(), i.owner) == objs.end()) continue;
        for (auto& r : registrations) {
            if (r.second.classId != i.classId) continue;
            // DEV_BROADCAST_DEVICEINTERFACE_W: header, class, UTF-16 name.
            std::vector<std::uint8_t> rec(28 + 2 * (i.path.size() + 1), 0);
            StoreLe32(&rec[0], static_cast<std::uint32_t>(rec.size()));
            StoreLe32(&rec[4], hw::kDbtDevtypDeviceInterface);
            std::memcpy(&rec[12], &i.classId, 16);
            // The name starts at byte 28 and takes two bytes per character. A path of 10
            // characters gives 28 + 2 * 11 = 50 bytes, and the zero fill of the vector supplies
            // the terminator.
            for (std::size_t k = 0; k < i.path.size(); ++k) StoreLe16(&rec[28 + 2 * k], static_cast<unsigned char>(i.path[k]));
            Notify(r.second.window, wParam, std::move(rec), queue);
        }
    }
}

// Queues one record for a whole set of drive letters: E and F together are mask 0x30. An empty
// mask queues nothing, so removing a device without volumes sends no volume change. The flags tell
// a media change from the arrival or removal of the device.
void Machine::State::NotifyVolumes(std::uint32_t mask, std::uint16_t flags, std::uint32_t wParam, bool queue) {
    if (!mask) return;
    std::vector<std::uint8_t> rec(20, 0);  // DEV_BROADCAST_VOLUME
    StoreLe32(&rec[0], 20);
    StoreLe32(&rec[4], hw::kDbtDevtypVolume);
    StoreLe32(&rec[12], mask);
    StoreLe16(&rec[16], flags);
    Notify(0, wParam, std::move(rec), queue);
}

void Machine::State::Deliver(const PendingChange& c) {
    hw::DeviceChange d;
    d.window = c.window;
    d.message = c.message;
    d.wParam = c.wParam;
    // The record pointer refers to memory of c, so it is valid only during the call; a receiver
    // that needs it longer has to copy it.
    d.record = c.record.empty() ? nullptr : c.record.data();
    d.recordSize = static_cast<std::uint32_t>(c.record.size());
    // A listener takes the place of the window messages. Without one, the change goes out as a
    // message in the Windows build and is dropped elsewhere.
    if (listener) {
        listener(d);
        return;
    }
#ifdef _WIN32
    SimSendWindowMessage(d.window, d.message, d.wParam, d.record);
#endif
}

namespace {

// Bit 0 stands for A, so a volume E sets bit 4 (0x10). Letters outside A to Z are skipped, which
// keeps the shift in range.
std::uint32_t LetterMask(const std::vector<Volume*>& vols) {
    std::uint32_t m = 0;
    for (auto* v : vols)
        if (v->letter >= 'A' && v->letter <= 'Z') m |= 1u << (v->letter - 'A');
    return m;
}

}  // namespace

// ---- Machine ----

Machine::Machine() : s_(std::make_unique<State>()) {}

Machine::~Machine() {
    // Comes first so that the global hardware pointer no longer names this machine while its state
    // is taken apart. If another machine has been installed meanwhile, that one stays.
    if (&hw::Hardware() == this) hw::SetHardware(nullptr);
#ifdef _WIN32
    SimForgetMachine(this);
#endif
    // The image files are plain FILE pointers that the objects do not close themselves, so they
    // are closed here, before the state is freed.
    for (auto& o : s_->objects) {
        if (o->kind == Kind::Disk) {
            auto* d = static_cast<Disk*>(o.get());
            if (d->file) std::fclose(d->file);
        } else if (o->kind == Kind::Optical) {
            auto* c = static_cast<Optical*>(o.get());
            if (c->file) std::fclose(c->file);
        }
    }
}

// Reads the whole file and hands it to LoadText together with its directory, against which
// relative image paths are resolved. Errors get the path in front: "m.txt:12: unknown key 'x'"
// names file and line.
bool Machine::LoadFile(const std::string& path, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (error) *error = path + ": cannot read the machine file";
        return false;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string dir;
    auto slash = path.find_last_of("/\\");
    if (slash != std::string::npos) dir = path.substr(0, slash);
    else dir = ".";
    // LoadText writes to a local text, so error may be null here.
    std::string err;
    bool ok = LoadText(ss.str(), dir, &err);
    if (!ok && error) *error = path + ":" + err;
    return ok;
}

namespace {

// Opens an image file, creating it first when it is missing and create is set. The size applies to
// creation only: an existing image keeps its length, and *bytes reports that real length. Anything
// that exists but is not a regular file is refused, which keeps device nodes from being used as
// images.
bool OpenImage(const std::string& path, bool create, std::uint64_t size, bool writable, std::FILE** file,
               std::uint64_t* bytes, std::string* error) {
    ImageInfo info;
    bool exists = StatImage(path, &info);
    if (exists && !info.regular) {
        *error = "image '" + path + "' is not a regular file (only image files are accepted)";
        return false;
    }
    if (!exists) {
        if (!create) {
            *error = "image '" + path + "' does not exist (give size= to create it)";
            return false;
        }
        // The second StatImage fills info for the new file; without it *bytes would be reported as
        // 0.
        if (!CreateSparseImage(path, size) || !StatImage(path, &info)) {
            *error = "cannot create image '" + path + "' of " + std::to_string(size) + " bytes";
            return false;
        }
    }
    std::FILE* f = OpenImageFile(path, writable ? "r+b" : "rb");
    // A write-protected image is still usable for reading, so a failed open for writing falls back
    // to read-only.
    if (!f && writable) f = OpenImageFile(path, "rb");
    if (!f) {
        *error = "cannot open image '" + path + "'";
        return false;
    }
    *file = f;
    *bytes = info.size;
    return true;
}

// The interface path of a device: "\\?\" and the device id with '\' turned into '#', then the class.
std::string InterfacePath(const std::string& deviceId, const hw::Guid& classId) {
    std::string path = "\\\\?\\" + deviceId;
    for (std::size_t k = 4; k < path.size(); ++k) if (path[k] == '\\') path[k] = '#';
    return path + "#" + GuidText(classId, true);
}

// Where an object line hangs: its on= text, and the parent and port the loader found for it.
struct Placement {
    std::string on;
    // Null for a device on a built-in bus, and for a volume until LoadVolumeExtents sets its
    // parent.
    Object* parent = nullptr;
    int port = 0;
};

// Builds the machine's objects from the parsed lines: one loader per line kind, then the volumes'
// extents (every disk exists by then), the USB addresses, the faults and the check for unused keys.
class MachineLoader {
public:
    // Keeps a reference to the state and the caller's error pointer, so a loader must not outlive
    // the LoadText call that creates it.
    MachineLoader(Machine::State& s, const std::string& baseDir, std::string* error);
    bool Load(std::vector<Line>& lines);

private:
    using ObjectLoader = bool (MachineLoader::*)(Line&, Placement&, std::unique_ptr<Object>*);

    // Always returns false, so a loader can report and leave in one statement. The number in front
    // is the line of the machine file.
    bool Fail(const Line& l, const std::string& m) {
        if (error_) *error_ = std::to_string(l.number) + ": " + m;
        return false;
    }
    std::string Resolve(const std::string& p) const {
        // An empty path stays empty, because LoadDisk and LoadCdrom test the resolved text to see
        // whether image= was given.
        if (p.empty()) return p;
        // A leading slash or backslash, or a colon in second place as in C:\a.img, makes a path
        // absolute. Others go below the machine file's directory: a.img in directory sims becomes
        // sims/a.img.
        bool absolute = p[0] == '/' || p[0] == '\\' || (p.size() > 1 && p[1] == ':');
        return absolute ? p : baseDir_ + "/" + p;
    }
    // Builds a driver key and advances the counter, so nodes sharing a counter get \0000, \0001
    // and so on, in the order they are created.
    static std::string Key(const char* cls, int* counter) {
        char b[8];
        std::snprintf(b, sizeof b, "%04d", (*counter)++);
        return std::string(cls) + "\\" + b;
    }
    Node* AtaNode();
    Node* ScsiNode();
    bool PlaceOnPort(Placement& at);

    void LoadMachine(Line& l);
    bool LoadObject(Line& l);
    bool LoadController(Line& l, Placement& at, std::unique_ptr<Object>* out);
    bool LoadHub(Line& l, Placement& at, std::unique_ptr<Object>* out);
    bool LoadUsb(Line& l, Placement& at, std::unique_ptr<Object>* out);
    bool LoadDisk(Line& l, Placement& at, std::unique_ptr<Object>* out);
    bool LoadCdrom(Line& l, Placement& at, std::unique_ptr<Object>* out);
    bool LoadVolume(Line& l, Placement& at, std::unique_ptr<Object>* out);
    bool LoadHid(Line& l, Placement& at, std::unique_ptr<Object>* out);
    bool LoadVolumeExtents(Line& l, Volume* v);
    bool LoadDiskSmart(Line& l, Disk* d);
    bool LoadBridgeSat(Line& l, UsbDevice* u);
    void NumberUsbDevices();
    bool LoadFault(Line& l);
    bool LoadCorruptFault(Line& l, Disk* d);

    Machine::State& s_;
    std::string baseDir_;
    std::string* error_;
    Node* pci_ = nullptr;
    Node* volmgr_ = nullptr;
    // These two adapter nodes stay null until a disk or drive needs them, so a machine with USB
    // devices alone shows neither an ATA channel nor a SCSI adapter.
    Node* ata_ = nullptr;
    Node* scsi_ = nullptr;
    // One counter per setup class for the driver keys. Numbering depends on the order of lines, so
    // moving lines in a machine file changes the keys.
    int usbKey_ = 0, diskKey_ = 0, volKey_ = 0, cdKey_ = 0, hidKey_ = 0, hdcKey_ = 0;
    int controllerCount_ = 0, diskCount_ = 0, cdCount_ = 0, volumeNumber_ = 1;
    // Volumes whose extents are still to be read. The pointers go into the vector passed to Load,
    // which must therefore not grow or move while loading.
    std::vector<std::pair<Line*, Volume*>> volumeLines_;
};

// Fixed nodes: the root, the PCI bus, the storage controllers and the volume manager.
MachineLoader::MachineLoader(Machine::State& s, const std::string& baseDir, std::string* error)
    : s_(s), baseDir_(baseDir), error_(error) {
    // The root is created first and so gets instance number 1. These nodes have no owner, which
    // makes them present for as long as the machine exists.
    Node* root = s.AddNode(nullptr, nullptr, "HTREE\\ROOT\\0", "", "");
    Node* acpi = s.AddNode(root, nullptr, "ACPI_HAL\\PNP0C08\\0", "ACPI Compliant System", std::string(kSystemClassKey) + "\\0001");
    pci_ = s.AddNode(acpi, nullptr, "ACPI\\PNP0A03\\0", "PCI bus", std::string(kSystemClassKey) + "\\0002");
    volmgr_ = s.AddNode(root, nullptr, "ROOT\\VOLMGR\\0000", "Volume Manager", std::string(kSystemClassKey) + "\\0003");
}

Node* MachineLoader::AtaNode() {
    if (!ata_) ata_ = s_.AddNode(pci_, nullptr, "PCIIDE\\IDECHANNEL\\4&1A2B3C4D&0&0", "ATA Channel 0", Key(kHdcClassKey, &hdcKey_));
    return ata_;
}

Node* MachineLoader::ScsiNode() {
    if (!scsi_) scsi_ = s_.AddNode(pci_, nullptr, "PCI\\VEN_1000&DEV_0030&SUBSYS_00000000&REV_01\\3&61AAA01&0&80",
                                   "LSI Adapter, Ultra320 SCSI", std::string(kScsiClassKey) + "\\0000");
    return scsi_;
}

// on=<controller or hub>:<port> with a port the owner has.
bool MachineLoader::PlaceOnPort(Placement& at) {
    // Fills in parent and port, and returns false for a missing colon, an unknown id, an object
    // without ports or a port out of range. Ports count from 1: with ports=4, hub1:4 is accepted
    // and hub1:0 and hub1:5 are not.
    auto colon = at.on.find(':');
    if (at.on.empty() || colon == std::string::npos) return false;
    at.parent = s_.Find(at.on.substr(0, colon));
    std::uint64_t p = 0;
    if (!at.parent || (at.parent->kind != Kind::Controller && at.parent->kind != Kind::Hub)) return false;
    if (!ParseUnsigned(at.on.substr(colon + 1), &p, false) || p < 1 ||
        p > static_cast<std::uint64_t>(static_cast<PortOwner*>(at.parent)->ports))
        return false;
    at.port = static_cast<int>(p);
    return true;
}

// The order of the passes matters. Volumes may name disks from later lines, faults may name any
// object, and the search for unknown keys has to wait until the loaders have asked for theirs. The
// first error stops the load.
bool MachineLoader::Load(std::vector<Line>& lines) {
    for (auto& l : lines) {
        if (l.kind == "machine") LoadMachine(l);
        else if (l.kind != "fault" && !LoadObject(l)) return false;  // faults: once all objects exist
    }
    for (auto& vl : volumeLines_)
        if (!LoadVolumeExtents(*vl.first, vl.second)) return false;
    NumberUsbDevices();
    for (auto& l : lines)
        if (l.kind == "fault" && !LoadFault(l)) return false;
    // By now each loader has marked the keys it knows, so what is left over is a misspelling or a
    // key that does not belong to this kind of line.
    for (auto& l : lines)
        for (auto& k : l.keys)
            if (!l.used.count(k.first)) return Fail(l, "unknown key '" + k.first + "'");
    // Comes last because it works on the finished set of objects.
    BuildTiming(s_);
    return true;
}

// A machine file may leave out the machine line; the defaults of the state then stay. Within the
// line, raw access, the driver and the HID library are on unless switched off, and windows64 is
// off unless switched on.
void MachineLoader::LoadMachine(Line& l) {
    s_.windowsDirectory = l.Get("windows", s_.windowsDirectory);
    s_.rawAccess = IsTrue(l.Get("raw-access", "yes"));
    s_.driverInstalled = IsTrue(l.Get("driver", "yes"));
    s_.windows64 = IsTrue(l.Get("windows64", "no"));
    s_.hidLibrary = IsTrue(l.Get("hid-library", "yes"));
}

// Handles what the object kinds have in common: the unique id, the choice of loader by kind, the
// parent and the plugged state. The loader creates the object and its nodes and interfaces, and
// the object joins the list only when the loader succeeds.
bool MachineLoader::LoadObject(Line& l) {
    static const std::pair<const char*, ObjectLoader> kLoaders[] = {
        {"controller", &MachineLoader::LoadController}, {"hub", &MachineLoader::LoadHub},
        {"usb", &MachineLoader::LoadUsb},               {"disk", &MachineLoader::LoadDisk},
        {"cdrom", &MachineLoader::LoadCdrom},           {"volume", &MachineLoader::LoadVolume},
        {"hid", &MachineLoader::LoadHid},
    };
    if (s_.Find(l.id)) return Fail(l, "duplicate id '" + l.id + "'");
    Placement at;
    at.on = l.Get("on");
    ObjectLoader loader = nullptr;
    for (auto& k : kLoaders)
        if (l.kind == k.first) loader = k.second;
    if (!loader) return Fail(l, "unknown line kind '" + l.kind + "'");
    std::unique_ptr<Object> obj;
    if (!(this->*loader)(l, at, &obj)) return false;
    // The id is set after the loader has run, so the loaders read l.id instead of the object's own
    // id.
    obj->id = l.id;
    obj->line = l.number;
    obj->parent = at.parent ? at.parent : obj->parent;
    obj->port = at.port;
    // With present=no the object is built completely but starts unplugged; Plug can bring it in
    // later.
    obj->plugged = IsTrue(l.Get("present", "yes"));
    s_.objects.push_back(std::move(obj));
    return true;
}

// A controller gets two nodes, the PCI device and the root hub below it, and an interface for
// each. Devices on its ports hang on the root hub's node. Both nodes belong to the same object, so
// they come and go together.
bool MachineLoader::LoadController(Line& l, Placement&, std::unique_ptr<Object>* out) {
    auto c = std::make_unique<Controller>();
    std::uint64_t v;
    // Without number= the controller gets the count of controllers loaded before it, so the first
    // is 0 and answers to HCD0.
    if (!l.Number("number", controllerCount_, false, &v)) return Fail(l, "bad number");
    c->number = static_cast<int>(v);
    if (!l.Number("vendor", c->vendor, true, &v)) return Fail(l, "bad vendor");
    c->vendor = static_cast<std::uint16_t>(v);
    if (!l.Number("device", c->device, true, &v)) return Fail(l, "bad device");
    c->device = static_cast<std::uint16_t>(v);
    if (!l.Number("ports", 4, false, &v) || v < 1 || v > 127) return Fail(l, "bad ports");
    c->ports = static_cast<int>(v);
    c->description = l.Get("name", c->description);
    c->byName = IsTrue(l.Get("by-name", "yes"));
    ++controllerCount_;
    char inst[64];
    // Puts the controller number into the instance part so that ids differ: number 0 ends in 10
    // and number 1 in 18, as 0x10 + 8 = 0x18.
    std::snprintf(inst, sizeof inst, "3&267A616A&0&%02X", 0x10 + c->number * 8);
    std::string pciId = "PCI\\VEN_" + Hex4(c->vendor) + "&DEV_" + Hex4(c->device) + "&SUBSYS_00000000&REV_02\\" + inst;
    c->node = s_.AddNode(pci_, c.get(), pciId, c->description, Key(kUsbClassKey, &usbKey_));
    std::string rootInst = "4&" + Hex4(0x2B7C + c->number) + "F1&0";
    c->hubNode = s_.AddNode(c->node, c.get(), "USB\\ROOT_HUB20\\" + rootInst, "USB Root Hub", Key(kUsbClassKey, &usbKey_));
    c->hubName = "USB#ROOT_HUB20#" + rootInst + "#" + GuidText(hw::kGuidUsbHubInterface, true);
    std::string ifacePath = InterfacePath(Lower(Underscored(pciId, 0)), hw::kGuidUsbHostControllerInterface);
    s_.AddInterface(hw::kGuidUsbHostControllerInterface, ifacePath, c->node, c.get());
    s_.AddInterface(hw::kGuidUsbHubInterface, "\\\\?\\" + Lower(c->hubName), c->hubNode, c.get());
    // With by-name=no the controller cannot be opened as HCD0 and the like, and a program has to
    // find it through its interface path.
    if (c->byName) c->names.push_back("HCD" + std::to_string(c->number));
    c->names.push_back(Upper(StripPrefix(ifacePath)));
    *out = std::move(c);
    return true;
}

// A hub needs a port on a controller or on another hub, so hubs can be nested. It reads its own
// port count, against which PlaceOnPort later checks the devices that hang on it.
bool MachineLoader::LoadHub(Line& l, Placement& at, std::unique_ptr<Object>* out) {
    auto h = std::make_unique<Hub>();
    if (!PlaceOnPort(at)) return Fail(l, "hub needs on=<controller or hub>:<port>");
    std::uint64_t v;
    if (!l.Number("ports", 4, false, &v) || v < 1 || v > 127) return Fail(l, "bad ports");
    h->ports = static_cast<int>(v);
    if (!l.Number("vendor", h->vendor, true, &v)) return Fail(l, "bad vendor");
    h->vendor = static_cast<std::uint16_t>(v);
    if (!l.Number("product", h->product, true, &v)) return Fail(l, "bad product");
    h->product = static_cast<std::uint16_t>(v);
    h->description = l.Get("name", h->description);
    Node* pn = static_cast<PortOwner*>(at.parent)->hubNode;
    // The number of objects loaded so far makes the instance text differ between hubs of the same
    // vendor and product. The third object of a file, if a hub on port 2, gets 5&3A02&0&2.
    std::string inst = "5&" + Hex4(0x3A00 + static_cast<unsigned>(s_.objects.size())) + "&0&" + std::to_string(at.port);
    std::string devId = "USB\\VID_" + Hex4(h->vendor) + "&PID_" + Hex4(h->product) + "\\" + inst;
    h->node = s_.AddNode(pn, h.get(), devId, h->description, Key(kUsbClassKey, &usbKey_));
    // Unlike a controller, a hub is device and hub in one node, so devices on its ports hang
    // directly on it.
    h->hubNode = h->node;
    h->hubName = "USB#VID_" + Hex4(h->vendor) + "&PID_" + Hex4(h->product) + "#" + inst + "#" +
                 GuidText(hw::kGuidUsbHubInterface, true);
    s_.AddInterface(hw::kGuidUsbHubInterface, "\\\\?\\" + Lower(h->hubName), h->node, h.get());
    *out = std::move(h);
    return true;
}

// Loads a USB device, by default a storage bridge. Disks, optical drives and HID devices name it
// in on= and must follow it in the file.
bool MachineLoader::LoadUsb(Line& l, Placement& at, std::unique_ptr<Object>* out) {
    auto u = std::make_unique<UsbDevice>();
    if (!PlaceOnPort(at)) return Fail(l, "usb needs on=<controller or hub>:<port>");
    std::uint64_t v;
    if (!l.Number("vendor", 0, true, &v)) return Fail(l, "bad vendor");
    u->vendor = static_cast<std::uint16_t>(v);
    if (!l.Number("product", 0, true, &v)) return Fail(l, "bad product");
    u->product = static_cast<std::uint16_t>(v);
    if (!l.Number("bcd", 0x0100, true, &v)) return Fail(l, "bad bcd");
    u->bcdDevice = static_cast<std::uint16_t>(v);
    u->manufacturer = l.Get("manufacturer");
    u->productName = l.Get("product-name");
    // The default serial comes from the count of objects loaded before, so the sixth object gets
    // SIM1005. Disks on this device build their ids from the serial, so two devices with the same
    // ids and serial= would share names.
    u->serial = l.Get("serial", "SIM" + Hex4(0x1000 + static_cast<unsigned>(s_.objects.size())));
    u->speed = l.Get("speed", "high");
    if (u->speed != "low" && u->speed != "full" && u->speed != "high" && u->speed != "super")
        return Fail(l, "speed must be low, full, high or super");
    // Binary-coded USB versions: 3.0 for super, 2.0 for high and 1.1 for full and low speed.
    u->bcdUsb = u->speed == "super" ? 0x0300 : u->speed == "high" ? 0x0200 : 0x0110;
    // Low-speed devices are limited to 8 bytes per packet on endpoint 0 by the USB standard.
    if (u->speed == "low") u->maxPacket0 = 8;
    std::string cls = l.Get("class", "storage");
    u->storage = cls == "storage";
    if (cls == "hid") u->description = "USB Input Device";
    else if (cls == "other") u->description = "USB Device";
    u->description = l.Get("name", u->description);
    // Without chip=, the product id itself serves as chip for the two products listed here, and
    // other devices get none. chip=none switches the chip off for those two as well.
    std::string chip = l.Get("chip", (u->vendor == 0x152D && (u->product == 0x2352 || u->product == 0x2551)) ? Hex4(u->product) : "none");
    if (chip != "none") {
        if (!ParseUnsigned(chip, &v, true) || v == 0 || v > 0xFFFF) return Fail(l, "bad chip");
        u->chip = static_cast<std::uint16_t>(v);
    }
    u->bayQuery = IsTrue(l.Get("bay-query", "yes"));
    if (!LoadBridgeSat(l, u.get())) return false;
    std::string mem = l.Get("memory");
    std::stringstream ms(mem);
    std::string item;
    while (std::getline(ms, item, ',')) {
        auto c = item.find(':');
        std::uint64_t a = 0, b = 0;
        if (c == std::string::npos || !ParseUnsigned(item.substr(0, c), &a, true) ||
            !ParseUnsigned(item.substr(c + 1), &b, true) || a > 0xFFFF || b > 0xFF)
            return Fail(l, "memory is a list of address:byte in hexadecimal");
        // An address given twice keeps the last byte. Addresses that are not listed have no entry
        // in the map.
        u->chipMemory[static_cast<std::uint16_t>(a)] = static_cast<std::uint8_t>(b);
    }
    Node* pn = static_cast<PortOwner*>(at.parent)->hubNode;
    std::string devId = "USB\\VID_" + Hex4(u->vendor) + "&PID_" + Hex4(u->product) + "\\" + u->serial;
    u->node = s_.AddNode(pn, u.get(), devId, u->description, Key(kUsbClassKey, &usbKey_));
    std::string path = "\\\\?\\usb#vid_" + Lower(Hex4(u->vendor)) + "&pid_" + Lower(Hex4(u->product)) + "#" +
                       u->serial + "#" + GuidText(hw::kGuidUsbDeviceInterface, true);
    s_.AddInterface(hw::kGuidUsbDeviceInterface, path, u->node, u.get());
    u->names.push_back(Upper(StripPrefix(path)));
    *out = std::move(u);
    return true;
}

// Loads a disk, its image and its names. The on= text is either a built-in bus or the id of a USB
// device; the latter becomes the parent, so the disk vanishes with its dock. Empty on= means ATA.
bool MachineLoader::LoadDisk(Line& l, Placement& at, std::unique_ptr<Object>* out) {
    auto d = std::make_unique<Disk>();
    const std::string& on = at.on;
    Node* pn = nullptr;
    if (on == "ata" || on == "sata" || on == "scsi" || on == "raid" || on.empty()) {
        d->bus = on == "scsi" ? kBusScsi : on == "raid" ? kBusRaid : on == "sata" ? kBusSata : kBusAta;
        // SATA disks share the ATA channel node and RAID disks the SCSI adapter node.
        pn = (on == "scsi" || on == "raid") ? ScsiNode() : AtaNode();
    } else {
        at.parent = s_.Find(on);
        if (!at.parent || at.parent->kind != Kind::UsbDevice)
            return Fail(l, "disk on= must be ata, sata, scsi, raid or a usb device id");
        d->bus = kBusUsb;
        d->removable = true;
        pn = at.parent->node;
    }
    std::string bus = l.Get("bus");
    if (!bus.empty()) {
        static const std::map<std::string, std::uint32_t> buses = {
            {"scsi", kBusScsi}, {"atapi", kBusAtapi}, {"ata", kBusAta}, {"1394", kBus1394},
            {"usb", kBusUsb}, {"raid", kBusRaid}, {"sas", kBusSas}, {"sata", kBusSata}, {"unknown", kBusUnknown}};
        auto it = buses.find(bus);
        if (it == buses.end()) return Fail(l, "unknown bus '" + bus + "'");
        d->bus = it->second;
    }
    std::uint64_t v;
    if (!l.Number("sector", 512, false, &v) || (v != 512 && v != 1024 && v != 2048 && v != 4096))
        return Fail(l, "sector must be 512, 1024, 2048 or 4096");
    d->sectorSize = static_cast<std::uint32_t>(v);
    d->vendor = l.Get("vendor", d->bus == kBusUsb ? "KVEXSIM" : "");
    d->product = l.Get("product", d->product);
    d->revision = l.Get("revision", d->revision);
    d->serial = l.Get("serial", "SIM" + Upper(l.id));
    // Falls back to vendor and product joined by a space, or to the product alone when there is no
    // vendor, so the model does not start with a space.
    d->model = l.Get("model", d->vendor.empty() ? d->product : d->vendor + " " + d->product);
    d->friendly = l.Get("friendly");
    // Applied after the bus has set its default, so a USB disk can be declared fixed and an
    // internal one removable.
    if (l.Has("removable")) d->removable = IsTrue(l.Get("removable"));
    d->writable = IsTrue(l.Get("writable", "yes"));
    if (!LoadDiskSmart(l, d.get())) return false;
    if (!ParseDiskTiming(l.Get("timing", "none"), &d->timing)) return Fail(l, "timing must be hdd, ssd or none");
    std::string bay = l.Get("bay");
    if (!bay.empty()) {
        if (bay != "A" && bay != "B") return Fail(l, "bay must be A or B");
        d->bay = bay == "A" ? 0 : 1;
    }
    // The bay supplies the default unit number: A is LUN 0 and B is LUN 1, which tells two disks
    // behind the same bridge apart. An explicit lun= wins, up to 7.
    if (!l.Number("lun", d->bay >= 0 ? static_cast<std::uint64_t>(d->bay) : 0, false, &v) || v > 7)
        return Fail(l, "bad lun");
    d->scsiLun = static_cast<std::uint8_t>(v);
    // Numbers follow the order of disk lines, and the number becomes part of the name
    // PHYSICALDRIVE0, PHYSICALDRIVE1 and so on.
    d->number = diskCount_++;
    // A USB disk gets a port of its own and target 0, while internal disks share port 0 and differ
    // by target. Disk number 3 is thus port 5, target 0 on USB, or port 0, target 3 inside.
    d->scsiPort = static_cast<std::uint8_t>(d->bus == kBusUsb ? 2 + d->number : 0);
    d->scsiPath = 0;
    d->scsiTarget = static_cast<std::uint8_t>(d->bus == kBusUsb ? 0 : d->number);
    std::string image = Resolve(l.Get("image"));
    if (image.empty()) return Fail(l, "disk needs image=");
    std::uint64_t size = 0;
    std::string sz = l.Get("size");
    if (!sz.empty()) {
        // ParseUnsigned leaves sectors unscaled, so the suffix is looked at again here. "100s"
        // with 512-byte sectors gives 51200 bytes, and the limit of 2^62 bytes is checked before
        // multiplying so the product cannot wrap.
        bool sectorsUnit = !sz.empty() && (sz.back() == 's' || sz.back() == 'S');
        if (!ParseUnsigned(sz, &size, false) || size == 0) return Fail(l, "bad size");
        if (sectorsUnit && size > (1ull << 62) / d->sectorSize) return Fail(l, "bad size");
        if (sectorsUnit) size *= d->sectorSize;
    }
    std::string err;
    std::uint64_t bytes = 0;
    // A missing image is created only when size= was given. For an existing image the size in the
    // line has no effect, and the disk is as large as the file.
    if (!OpenImage(image, size != 0, size, true, &d->file, &bytes, &err)) return Fail(l, err);
    d->image = image;
    // A partial sector at the end of the image is ignored: 1000 bytes make one sector of 512. An
    // image without a full sector is refused.
    d->sectors = bytes / d->sectorSize;
    if (d->sectors == 0) return Fail(l, "image '" + image + "' holds less than one sector");
    std::string devId;
    std::string ven = Underscored(d->vendor, 8), prod = Underscored(d->product, 16), rev = Underscored(d->revision, 4);
    // The form of the id follows the bus. USB ids carry the dock's serial and the LUN, so two
    // disks behind one bridge differ in the last digit. The other forms use the disk number for
    // that.
    if (d->bus == kBusUsb) {
        devId = "USBSTOR\\DISK&VEN_" + ven + "&PROD_" + prod + "&REV_" + rev + "\\" +
                static_cast<UsbDevice*>(at.parent)->serial + "&" + std::to_string(d->scsiLun);
    } else {
        devId = "IDE\\DISK" + Underscored(d->model, 40) + "_" + rev + "\\5&" + Hex4(0x2000 + d->number) + "&0&0.0." +
                std::to_string(d->number);
        if (d->bus == kBusScsi || d->bus == kBusRaid) devId = "SCSI\\DISK&VEN_" + ven + "&PROD_" + prod + "\\4&" + Hex4(0x3000 + d->number) + "&0&00" + std::to_string(d->number) + "00";
    }
    std::string path = InterfacePath(Lower(devId), hw::kGuidDiskInterface);
    std::string friendly = d->friendly.empty() ? (d->bus == kBusUsb ? d->vendor + " " + d->product + " USB Device" : d->model) : d->friendly;
    d->node = s_.AddNode(pn, d.get(), devId, "Disk drive", Key(kDiskClassKey, &diskKey_));
    d->node->friendlyName = friendly;
    s_.AddInterface(hw::kGuidDiskInterface, path, d->node, d.get());
    // The disk can be opened by its interface path or by its drive number, and both names are
    // stored in the upper-case form that ResolveName compares.
    d->names.push_back(Upper(StripPrefix(path)));
    d->names.push_back("PHYSICALDRIVE" + std::to_string(d->number));
    *out = std::move(d);
    return true;
}

// Loads an optical drive on the ATA channel or below a USB device. Without image= the drive exists
// but is empty.
bool MachineLoader::LoadCdrom(Line& l, Placement& at, std::unique_ptr<Object>* out) {
    auto c = std::make_unique<Optical>();
    Node* pn = nullptr;
    if (at.on.empty() || at.on == "ata") {
        pn = AtaNode();
    } else {
        at.parent = s_.Find(at.on);
        if (!at.parent || at.parent->kind != Kind::UsbDevice) return Fail(l, "cdrom on= must be ata or a usb device id");
        c->bus = kBusUsb;
        pn = at.parent->node;
    }
    c->vendor = l.Get("vendor", c->vendor);
    c->product = l.Get("product", c->product);
    c->revision = l.Get("revision", c->revision);
    std::string prof = l.Get("profiles");
    if (!prof.empty()) {
        c->profiles.clear();
        std::stringstream ps(prof);
        std::string item;
        while (std::getline(ps, item, ',')) {
            std::uint64_t v;
            if (!ParseUnsigned(item, &v, true) || v > 0xFFFF) return Fail(l, "bad profiles");
            c->profiles.push_back(static_cast<std::uint16_t>(v));
        }
    }
    std::uint64_t v;
    // The current profile defaults to the first one in the list, or to 0 when there is none.
    if (!l.Number("current", c->profiles.empty() ? 0 : c->profiles[0], true, &v)) return Fail(l, "bad current");
    c->currentProfile = static_cast<std::uint16_t>(v);
    c->modeSense6Only = l.Get("mode-sense", "10") == "6";
    c->number = cdCount_++;
    c->scsiTarget = static_cast<std::uint8_t>(c->number);
    std::string image = Resolve(l.Get("image"));
    if (!image.empty()) {
        std::string err;
        std::uint64_t bytes = 0;
        // Opened read-only and never created, so a wrong path is an error and not an empty disc.
        if (!OpenImage(image, false, 0, false, &c->file, &bytes, &err)) return Fail(l, err);
        c->image = image;
        c->blocks = bytes / c->blockLength;
        // An image smaller than one block counts as no disc. ChangeMedia also refuses to insert a
        // disc when blocks is 0.
        c->mediaPresent = c->blocks > 0;
    }
    std::string devId = "IDE\\CDROM" + Underscored(c->vendor + "_" + c->product, 40) + "_" + Underscored(c->revision, 4) +
                        "\\5&" + Hex4(0x4000 + c->number) + "&0&1.0.0";
    if (c->bus == kBusUsb)
        devId = "USBSTOR\\CDROM&VEN_" + Underscored(c->vendor, 8) + "&PROD_" + Underscored(c->product, 16) + "&REV_" +
                Underscored(c->revision, 4) + "\\" + static_cast<UsbDevice*>(at.parent)->serial + "&0";
    std::string path = InterfacePath(Lower(devId), hw::kGuidCdRomInterface);
    c->node = s_.AddNode(pn, c.get(), devId, "CD-ROM Drive", Key(kCdClassKey, &cdKey_));
    c->node->friendlyName = c->vendor + " " + c->product;
    s_.AddInterface(hw::kGuidCdRomInterface, path, c->node, c.get());
    c->names.push_back(Upper(StripPrefix(path)));
    c->names.push_back("CDROM" + std::to_string(c->number));
    *out = std::move(c);
    return true;
}

// The volume itself; its extents are read once every disk exists (LoadVolumeExtents).
bool MachineLoader::LoadVolume(Line& l, Placement&, std::unique_ptr<Object>* out) {
    // Letters are compared in upper case, so volumes "e" and "E" clash. The node and names are not
    // made here, because the device name depends on the extents.
    auto v = std::make_unique<Volume>();
    if (l.id.size() != 1 || !std::isalpha(static_cast<unsigned char>(l.id[0])))
        return Fail(l, "a volume's id is its drive letter");
    v->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(l.id[0])));
    for (auto& other : s_.objects)
        if (other->kind == Kind::Volume && static_cast<Volume*>(other.get())->letter == v->letter)
            return Fail(l, "letter already used");
    // Keeps the bare pointer for the second pass; the object itself goes into the machine's list
    // right after this and stays there.
    volumeLines_.push_back({&l, v.get()});
    *out = std::move(v);
    return true;
}

// Loads a HID interface of a USB device. Ids and strings default to those of the device it hangs
// on, so a line need only name what differs.
bool MachineLoader::LoadHid(Line& l, Placement& at, std::unique_ptr<Object>* out) {
    auto h = std::make_unique<Hid>();
    at.parent = s_.Find(at.on);
    if (!at.parent || at.parent->kind != Kind::UsbDevice) return Fail(l, "hid needs on=<usb device id>");
    auto* u = static_cast<UsbDevice*>(at.parent);
    std::uint64_t v;
    if (!l.Number("vendor", u->vendor, true, &v)) return Fail(l, "bad vendor");
    h->vendor = static_cast<std::uint16_t>(v);
    if (!l.Number("product", u->product, true, &v)) return Fail(l, "bad product");
    h->product = static_cast<std::uint16_t>(v);
    if (!l.Number("usage-page", 1, true, &v)) return Fail(l, "bad usage-page");
    h->usagePage = static_cast<std::uint16_t>(v);
    if (!l.Number("usage", 6, true, &v)) return Fail(l, "bad usage");
    h->usage = static_cast<std::uint16_t>(v);
    if (!l.Number("input", 9, false, &v)) return Fail(l, "bad input");
    h->inputLength = static_cast<std::uint16_t>(v);
    if (!l.Number("output", 2, false, &v)) return Fail(l, "bad output");
    h->outputLength = static_cast<std::uint16_t>(v);
    // caps=fail lets HidGetPreparsedData succeed and makes HidGetCaps fail after it, to exercise
    // that path in a program.
    h->capsFail = l.Get("caps", "ok") == "fail";
    h->manufacturer = l.Get("manufacturer", u->manufacturer);
    h->productName = l.Get("product-name", u->productName);
    h->description = l.Get("name", h->description);
    std::string inst = "7&" + Hex4(0x5000 + static_cast<unsigned>(s_.objects.size())) + "&0&0000";
    std::string devId = "HID\\VID_" + Hex4(h->vendor) + "&PID_" + Hex4(h->product) + "\\" + inst;
    h->node = s_.AddNode(at.parent->node, h.get(), devId, h->description, Key(kHidClassKey, &hidKey_));
    std::string path = "\\\\?\\hid#vid_" + Lower(Hex4(h->vendor)) + "&pid_" + Lower(Hex4(h->product)) + "#" + Lower(inst) +
                       "#" + GuidText(hw::kGuidHidInterface, true);
    s_.AddInterface(hw::kGuidHidInterface, path, h->node, h.get());
    h->names.push_back(Upper(StripPrefix(path)));
    *out = std::move(h);
    return true;
}

// Second pass over a volume line, run when the disks exist. It resolves on= to one optical drive
// or to one or more partitions, then makes the node, the interface and the names. on=d1:1,d2:1
// gives a volume spanning two disks.
bool MachineLoader::LoadVolumeExtents(Line& l, Volume* v) {
    std::string on = l.Get("on");
    if (on.empty()) return Fail(l, "volume needs on=<disk>:<partition> or on=<cdrom>");
    std::stringstream es(on);
    std::string item;
    while (std::getline(es, item, ',')) {
        auto colon = item.find(':');
        Object* o = s_.Find(item.substr(0, colon));
        // An optical drive is named without a partition. A disk without one falls through to the
        // error below.
        if (o && o->kind == Kind::Optical && colon == std::string::npos) {
            v->optical = static_cast<Optical*>(o);
            continue;
        }
        std::uint64_t p = 0;
        if (!o || o->kind != Kind::Disk || colon == std::string::npos || !ParseUnsigned(item.substr(colon + 1), &p, false))
            return Fail(l, "bad extent '" + item + "'");
        auto* d = static_cast<Disk*>(o);
        PartitionEntry found;
        // The range is tested before the cast to int. The partition has to exist on the image at
        // load time; its offset and length are copied into the extent.
        if (p > 0xFFFF || !FindPartition(d, static_cast<int>(p), &found))
            return Fail(l, "disk '" + d->id + "' has no partition " + std::to_string(p));
        Extent e;
        e.disk = d;
        e.partition = static_cast<int>(p);
        e.offset = found.offset;
        e.length = found.length;
        v->extents.push_back(e);
    }
    // The code that follows asks for optical first and otherwise uses the first extent, so a
    // mixture has no meaning. After this test a volume has either a drive or at least one extent.
    if (v->optical && !v->extents.empty()) return Fail(l, "a volume is on a cdrom or on disks, not both");
    v->label = l.Get("label");
    v->fileSystem = l.Get("fs", v->optical ? "CDFS" : "FAT32");
    std::uint64_t n = 0;
    // freeGiven sets free=0 apart from no free= at all. In the second case FreeSpace reports the
    // whole volume as free.
    if (l.Has("free")) {
        if (!ParseUnsigned(l.Get("free"), &n, false)) return Fail(l, "bad free");
        v->freeBytes = n;
        v->freeGiven = true;
    }
    std::string type = l.Get("type");
    if (!type.empty()) {
        static const std::map<std::string, std::uint32_t> types = {
            {"removable", hw::kDriveRemovable}, {"fixed", hw::kDriveFixed}, {"remote", hw::kDriveRemote},
            {"cdrom", hw::kDriveCdRom}, {"ramdisk", hw::kDriveRamDisk}};
        auto it = types.find(type);
        if (it == types.end()) return Fail(l, "unknown type '" + type + "'");
        v->driveType = it->second;
    }
    if (!ParseUnsigned(l.Get("serial", "1234ABCD"), &n, true)) return Fail(l, "bad serial");
    v->serialNumber = static_cast<std::uint32_t>(n);
    if (v->optical) {
        // The device name follows the drive's number, and such a volume does not use up a volume
        // number. Disk volumes count from 1 in the order of their lines.
        v->deviceName = "\\Device\\CdRom" + std::to_string(v->optical->number);
        v->parent = v->optical;
    } else {
        v->volumeNumber = volumeNumber_++;
        v->deviceName = "\\Device\\HarddiskVolume" + std::to_string(v->volumeNumber);
        // The first disk becomes the parent. CollectBelow and NodePresent look at the other
        // extents separately.
        v->parent = v->extents.front().disk;
    }
    char inst[96];
    if (v->optical)
        std::snprintf(inst, sizeof inst, "STORAGE\\VOLUME\\CDROM%d", v->optical->number);
    else
        std::snprintf(inst, sizeof inst, "STORAGE\\VOLUME\\{%08X-0000-0000-0000-%012llX}", 0x5EED0000u + static_cast<unsigned>(v->volumeNumber),
                      static_cast<unsigned long long>(v->extents.front().offset));
    // Volumes hang below the volume manager in the tree, not below their disk, so walking down
    // from a disk node does not reach them.
    v->node = s_.AddNode(volmgr_, v, inst, "Generic volume", Key(kVolumeClassKey, &volKey_));
    std::string path = InterfacePath(inst, hw::kGuidVolumeInterface);
    s_.AddInterface(hw::kGuidVolumeInterface, path, v->node, v);
    // Three ways to open the same volume: its letter as in E:, its interface path, and GLOBALROOT
    // with the device name. As elsewhere they are stored in upper case.
    v->names.push_back(std::string(1, v->letter) + ":");
    v->names.push_back(Upper(StripPrefix(path)));
    v->names.push_back(Upper("GLOBALROOT" + v->deviceName));
    return true;
}

// USB addresses in tree order, per controller.
void MachineLoader::NumberUsbDevices() {
    for (auto& o : s_.objects) {
        if (o->kind != Kind::Controller) continue;
        // Addresses start again at 1 for each controller, since each one is a bus of its own.
        std::uint16_t next = 1;
        // Walks the objects in file order and goes into a hub right after numbering it. With a
        // hub, a device on the controller and a device on the hub, in that order, the hub gets 1,
        // the device on the hub 2 and the device on the controller 3.
        std::function<void(Object*)> walk = [&](Object* owner) {
            for (auto& c : s_.objects) {
                if (c->parent != owner) continue;
                if (c->kind == Kind::UsbDevice) static_cast<UsbDevice*>(c.get())->address = next++;
                if (c->kind == Kind::Hub) {
                    static_cast<Hub*>(c.get())->hubAddress = next++;
                    walk(c.get());
                }
            }
        };
        walk(o.get());
    }
}

// smart=<number>:<raw>,... and smart-status=good|failing on a disk line; either gives the disk SMART.
bool MachineLoader::LoadDiskSmart(Line& l, Disk* d) {
    const std::string list = l.Get("smart"), status = l.Get("smart-status");
    // Without either key the disk keeps its default SMART state. With smart-status= alone it
    // supports SMART but has an empty attribute list.
    if (list.empty() && status.empty()) return true;
    if (!status.empty() && status != "good" && status != "failing") return Fail(l, "smart-status must be good or failing");
    d->smart.supported = true;
    d->smart.failing = status == "failing";
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        auto c = item.find(':');
        std::uint64_t n = 0, raw = 0;
        // The check on the characters comes first so that the 0x form and the suffixes
        // ParseUnsigned would take are refused here. "5:12" sets attribute 5 to 12, and the
        // largest raw value is what fits in 48 bits.
        if (item.find_first_not_of("0123456789:") != std::string::npos || c == std::string::npos || !ParseUnsigned(item.substr(0, c), &n, false) || n == 0 || n > 255 ||
            !ParseUnsigned(item.substr(c + 1), &raw, false) || raw > 0xFFFFFFFFFFFFull)
            return Fail(l, "smart is a list of attribute:raw value (1-255, 48 bits)");
        d->smart.raw[static_cast<std::uint8_t>(n)] = raw;
    }
    return true;
}

// sat=yes|12|no-registers|no on a usb line: how its bridge passes ATA commands on.
bool MachineLoader::LoadBridgeSat(Line& l, UsbDevice* u) {
    // A line without sat= gets the full pass-through. Unknown words are an error and do not fall
    // back to a default.
    const std::string v = l.Get("sat", "yes");
    if (v == "yes") u->sat = SatPassThrough::Full;
    else if (v == "12") u->sat = SatPassThrough::Only12;
    else if (v == "no-registers") u->sat = SatPassThrough::NoRegisters;
    else if (v == "no") u->sat = SatPassThrough::None;
    else return Fail(l, "sat must be yes, 12, no-registers or no");
    return true;
}

// "fault <kind> key=value ...".
bool MachineLoader::LoadFault(Line& l) {
    // A fault line has the kind of fault where other lines have their id, so several faults of one
    // kind are allowed; they do not pass through the check for duplicate ids.
    const std::string& kind = l.id;
    std::uint64_t v = 0, w = 0;
    // Reads a repeat count: absent or "always" becomes -1, and a number up to 1000000 is taken as
    // it is, which also keeps it within an int.
    auto times = [&](const char* k, int* out) {
        std::string t = l.Get(k, "always");
        if (t == "always") {
            *out = -1;
            return true;
        }
        std::uint64_t n;
        if (!ParseUnsigned(t, &n, false) || n > 1000000) return false;
        *out = static_cast<int>(n);
        return true;
    };
    // The one fault that belongs to a dock and not to a disk, so it is handled before disk= is
    // looked up.
    if (kind == "bridge-copy") {
        Object* o = s_.Find(l.Get("dock"));
        if (!o || o->kind != Kind::UsbDevice) return Fail(l, "fault bridge-copy needs dock=<usb device id>");
        if (!times("times", &static_cast<UsbDevice*>(o)->bridgeFailures)) return Fail(l, "bad times");
        return true;
    }
    Disk* d = s_.FindDisk(l.Get("disk"));
    if (!d) return Fail(l, "fault needs disk=<disk id>");
    if (kind == "unreadable") {
        // first= is required while count= defaults to 1. A count of 0 is refused, as in
        // FaultUnreadable.
        if (!ParseUnsigned(l.Get("first"), &v, false) || !l.Number("count", 1, false, &w) || w == 0)
            return Fail(l, "fault unreadable needs first= and count=");
        d->fault.unreadable.push_back({v, w});
    } else if (kind == "transfer-limit") {
        if (!ParseUnsigned(l.Get("bytes"), &v, false) || v == 0 || v > 0xFFFFFFFFu) return Fail(l, "bad bytes");
        d->fault.transferLimit = static_cast<std::uint32_t>(v);
    } else if (kind == "write-fail") {
        if (!times("times", &d->fault.writeFails)) return Fail(l, "bad times");
    } else if (kind == "corrupt") {
        return LoadCorruptFault(l, d);
    } else if (kind == "vanish") {
        // The upper limit keeps the value within an int for vanishAfter.
        if (!ParseUnsigned(l.Get("after"), &v, false) || v > 1000000000) return Fail(l, "bad after");
        d->fault.vanishAfter = static_cast<int>(v);
    } else {
        return Fail(l, "unknown fault kind '" + kind + "'");
    }
    return true;
}

// "fault corrupt disk=ID byte=B" or "sector=S [offset=K]": the byte at that place of the disk is
// changed after every write that covers it.
bool MachineLoader::LoadCorruptFault(Line& l, Disk* d) {
    std::uint64_t byte = 0, sector = 0, offset = 0;
    // When both forms are given, sector= is used and byte= is left unread, so the check for unused
    // keys then reports it.
    const bool bySector = !l.Get("sector").empty();
    if (bySector) {
        if (!ParseUnsigned(l.Get("sector"), &sector, false) || !l.Number("offset", 0, false, &offset) ||
            offset >= d->sectorSize || sector >= d->sectors)
            return Fail(l, "fault corrupt needs sector= inside the disk and offset= inside the sector");
        // With 512-byte sectors, sector=2 offset=5 is byte 2 * 512 + 5 = 1029. The sector is
        // already known to be inside the disk.
        byte = sector * d->sectorSize + offset;
    } else if (!ParseUnsigned(l.Get("byte"), &byte, false) || byte >= d->sectors * d->sectorSize) {
        return Fail(l, "fault corrupt needs byte= or sector= inside the disk");
    }
    d->fault.corrupt.push_back(byte);
    return true;
}

}  // namespace

// Parses the text completely before building anything, so a syntax error leaves the machine empty
// and able to load again.
bool Machine::LoadText(const std::string& text, const std::string& baseDir, std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    State& s = *s_;
    // Nodes are tested too, because the loader's constructor creates the fixed nodes before the
    // first object. A load that failed after that point leaves the machine marked as loaded.
    if (!s.objects.empty() || !s.nodes.empty()) {
        if (error) *error = "0: this machine is already loaded";
        return false;
    }
    s.baseDir = baseDir;
    std::vector<Line> lines;
    if (!ParseLines(text, &lines, error)) return false;
    return MachineLoader(s, baseDir, error).Load(lines);
}

// ---- hot-plug ----

void Machine::State::RemoveObjects(Object* o, bool queue) {
    std::vector<Object*> below;
    CollectBelow(o, &below);
    // Presence has to be recorded before plugged is cleared, since afterwards nothing below o
    // counts as present and no removal would be announced. Parts that were already absent are left
    // out.
    std::vector<Object*> gone;
    for (auto* b : below)
        if (Present(b)) gone.push_back(b);
    std::uint32_t mask = LetterMask(VolumesOf(gone));
    o->plugged = false;
    // Invalidates open handles on o and on what hangs on it, for good: plugging in again does not
    // lower the counters. The volume's own counter matters for a spanned volume, whose parent
    // chain may not contain o.
    for (auto* b : below) ++b->epoch;
    NotifyVolumes(mask, 0, hw::kDbtDeviceRemoveComplete, queue);
    NotifyInterfaces(gone, hw::kDbtDeviceRemoveComplete, queue);
    Notify(0, hw::kDbtDevNodesChanged, {}, queue);
}

// Removes a device at once, without asking, as when a cable is pulled. Open handles stay in the
// table but go stale. Returns false when the id is unknown or the device is already absent.
bool Machine::Unplug(const std::string& id) {
    std::deque<PendingChange> out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Object* o = s_->Find(id);
        if (!o || !s_->Present(o)) return false;
        s_->RemoveObjects(o, false);
        // The changes are taken out under the lock and delivered after it is released, so a
        // receiver can call back into the machine, even by way of another thread, without waiting
        // for this call.
        out.swap(s_->pending);
    }
    for (auto& c : out) s_->Deliver(c);
    return true;
}

// Returns false for an unknown id and for an object that is already plugged in. Interfaces are
// announced before volumes here, while a removal announces the volumes first.
bool Machine::Plug(const std::string& id) {
    std::deque<PendingChange> out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Object* o = s_->Find(id);
        if (!o || o->plugged) return false;
        o->plugged = true;
        if (!s_->Present(o)) return true;  // its carrier is still absent: nothing arrives yet
        std::vector<Object*> below, here;
        s_->CollectBelow(o, &below);
        // Something below o may be unplugged on its own, so only what is really there now is
        // announced.
        for (auto* b : below)
            if (s_->Present(b)) here.push_back(b);
        s_->NotifyInterfaces(here, hw::kDbtDeviceArrival, false);
        s_->NotifyVolumes(LetterMask(s_->VolumesOf(here)), 0, hw::kDbtDeviceArrival, false);
        s_->Notify(0, hw::kDbtDevNodesChanged, {}, false);
        out.swap(s_->pending);
    }
    for (auto& c : out) s_->Deliver(c);
    return true;
}

// Puts a medium in or takes it out while the drive itself stays. Interfaces and counters do not
// change, so this alone makes no handle stale; just the volumes get a change, flagged as a media
// change.
bool Machine::ChangeMedia(const std::string& id, bool present) {
    std::deque<PendingChange> out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Object* o = s_->Find(id);
        if (!o || !s_->Present(o)) return false;
        std::vector<Object*> below;
        s_->CollectBelow(o, &below);
        bool* media = nullptr;
        if (o->kind == Kind::Optical) {
            auto* c = static_cast<Optical*>(o);
            if (present && c->blocks == 0) return false;  // a drive without an image has no media to insert
            media = &c->mediaPresent;
        } else if (o->kind == Kind::Disk) {
            media = &static_cast<Disk*>(o)->mediaPresent;
        } else {
            return false;
        }
        // Asking for the state that already holds returns false and sends nothing.
        if (*media == present) return false;
        *media = present;
        s_->NotifyVolumes(LetterMask(s_->VolumesOf(below)), hw::kDbtfMedia,
                          present ? hw::kDbtDeviceArrival : hw::kDbtDeviceRemoveComplete, false);
        out.swap(s_->pending);
    }
    for (auto& c : out) s_->Deliver(c);
    return true;
}

bool Machine::EjectMedia(const std::string& id) { return ChangeMedia(id, false); }

bool Machine::InsertMedia(const std::string& id) { return ChangeMedia(id, true); }

bool Machine::IsPresent(const std::string& id) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Object* o = s_->Find(id);
    return o && s_->Present(o);
}

// Delivers what was queued without being delivered by the call that caused it. Taking the whole
// queue first means that changes queued during delivery wait for the next flush.
void Machine::FlushNotifications() {
    std::deque<PendingChange> out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        out.swap(s_->pending);
    }
    for (auto& c : out) s_->Deliver(c);
}

std::size_t Machine::PendingNotifications() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return s_->pending.size();
}

// ---- faults and audit ----

bool Machine::ChangeFault(const std::string& disk, const std::function<void(Fault&)>& change) {
    // The shared path of the disk faults: it takes the lock, finds the disk and runs change while
    // the lock is held, so the transfers do not see a half-made change. Unknown ids give false and
    // change is not run.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    if (!d) return false;
    change(d->fault);
    return true;
}

// Adds a range to those already set; ranges stay until ClearFaults. The other setters replace
// their value.
bool Machine::FaultUnreadable(const std::string& disk, std::uint64_t first, std::uint64_t count) {
    return count != 0 && ChangeFault(disk, [&](Fault& f) { f.unreadable.push_back({first, count}); });
}

bool Machine::FaultTransferLimit(const std::string& disk, std::uint32_t maxBytes) {
    return ChangeFault(disk, [&](Fault& f) { f.transferLimit = maxBytes; });
}

bool Machine::FaultWriteFails(const std::string& disk, int times) {
    return ChangeFault(disk, [&](Fault& f) { f.writeFails = times; });
}

bool Machine::FaultVanishAfter(const std::string& disk, int transfers) {
    return ChangeFault(disk, [&](Fault& f) { f.vanishAfter = transfers; });
}

// The counterpart of the bridge-copy line. It needs the id of the dock, not of a disk in it.
bool Machine::FaultBridgeCopy(const std::string& dock, int times) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Object* o = s_->Find(dock);
    if (!o || o->kind != Kind::UsbDevice) return false;
    static_cast<UsbDevice*>(o)->bridgeFailures = times;
    return true;
}

// Resets the faults of disks and docks, including those that came from the machine file.
void Machine::ClearFaults() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& o : s_->objects) {
        if (o->kind == Kind::Disk) static_cast<Disk*>(o.get())->fault = Fault();
        if (o->kind == Kind::UsbDevice) static_cast<UsbDevice*>(o.get())->bridgeFailures = 0;
    }
}

std::vector<SimWrite> Machine::WritesTo(const std::string& disk) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    // Returns a copy, so the caller can go through it while further writes are recorded. An
    // unknown id gives an empty list, the same as a disk without writes.
    return d ? d->audit : std::vector<SimWrite>();
}

bool Machine::NeverWritten(const std::string& disk) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    // An unknown id gives false, so a misspelt id in a test cannot pass as an untouched disk.
    return d && d->audit.empty();
}

bool Machine::WritesWithin(const std::string& disk, const std::vector<SectorRange>& ranges) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    if (!d) return false;
    for (auto& w : d->audit) {
        bool inside = false;
        for (auto& r : ranges)
            if (w.first >= r.first && w.first + w.count <= r.first + r.count) inside = true;
        if (!inside) return false;
    }
    return true;
}

void Machine::ClearAudit() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& o : s_->objects)
        if (o->kind == Kind::Disk) static_cast<Disk*>(o.get())->audit.clear();
}

std::size_t Machine::OpenHandleCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return s_->handles.size();
}

std::string Machine::ImagePath(const std::string& disk) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    return d ? d->image : std::string();
}

std::uint64_t Machine::SleptMilliseconds() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return s_->slept;
}

// ---- IHardware: basics ----

std::uint32_t Machine::LastError() { return t_lastError; }
void Machine::SetLastError(std::uint32_t error) { t_lastError = error; }

// Does not wait. The time is added up and can be read through SleptMilliseconds, so a program's
// waits cost a test no real time.
void Machine::Sleep(std::uint32_t milliseconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_->slept += milliseconds;
}

// ---- setup API ----

hw::DevInfoSet Machine::GetClassDevs(const hw::Guid& classId, std::uint32_t flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only enumeration by interface class is modelled, so a request without that flag is an
    // invalid parameter.
    if (!(flags & hw::kDigcfDeviceInterface)) {
        t_lastError = hw::kErrorInvalidParameter;
        return hw::kInvalidDevInfo;
    }
    std::vector<const Interface*> list;
    for (auto& i : s_->interfaces) {
        if (i.classId != classId) continue;
        // Presence is judged once, when the set is made. A device unplugged later stays in the
        // set, and one plugged in later needs a new set.
        if ((flags & hw::kDigcfPresent) && !s_->NodePresent(i.node)) continue;
        list.push_back(&i);
    }
    hw::DevInfoSet set = s_->nextSet;
    s_->nextSet += 4;
    // The set holds pointers into the interface list. That works because interfaces are added
    // while loading and a machine loads once; adding one later could move the entries.
    s_->sets[set] = std::move(list);
    s_->setClass[set] = classId;
    return set;
}

bool Machine::EnumDeviceInfo(hw::DevInfoSet set, std::uint32_t index, hw::DevInst* devInst) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = s_->sets.find(set);
    if (it == s_->sets.end()) {
        t_lastError = hw::kErrorInvalidHandle;
        return false;
    }
    // This error is the normal end of an enumeration, by which a caller counting up from 0 knows
    // when to stop.
    if (index >= it->second.size()) {
        t_lastError = hw::kErrorNoMoreItems;
        return false;
    }
    if (devInst) *devInst = it->second[index]->node->inst;
    return true;
}

bool Machine::EnumDeviceInterface(hw::DevInfoSet set, const hw::Guid& classId, std::uint32_t index,
                                  std::string* detailPath, hw::DevInst* devInst) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = s_->sets.find(set);
    if (it == s_->sets.end()) {
        t_lastError = hw::kErrorInvalidHandle;
        return false;
    }
    // The index counts matching entries, not positions in the set, so entries of another class
    // leave no gaps.
    std::uint32_t seen = 0;
    for (auto* i : it->second) {
        if (i->classId != classId) continue;
        if (seen++ == index) {
            if (detailPath) *detailPath = i->path;
            if (devInst) *devInst = i->node->inst;
            return true;
        }
    }
    t_lastError = hw::kErrorNoMoreItems;
    return false;
}

void Machine::DestroyDeviceInfoList(hw::DevInfoSet set) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_->sets.erase(set);
    // An unknown set is ignored. Sets that are not destroyed stay in the table until the machine
    // goes away.
    s_->setClass.erase(set);
}

// ---- configuration manager ----

std::uint32_t Machine::GetChild(hw::DevInst* child, hw::DevInst node) {
    // Returns the first child that is present; absent ones are skipped as if they were not in the
    // tree. Together with GetSibling this lets a program walk the tree as it is now.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* n = s_->NodeOf(node);
    if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
    for (auto c : n->children)
        if (s_->NodePresent(s_->NodeOf(c))) {
            if (child) *child = c;
            return hw::kCrSuccess;
        }
    return hw::kCrNoSuchDevNode;
}

std::uint32_t Machine::GetSibling(hw::DevInst* sibling, hw::DevInst node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* n = s_->NodeOf(node);
    if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
    Node* p = s_->NodeOf(n->parent);
    if (!p) return hw::kCrNoSuchDevNode;
    // Finds the node in its parent's list and takes the next present child after it. With children
    // 5, 6 and 7 and 6 unplugged, the sibling of 5 is 7.
    bool after = false;
    for (auto c : p->children) {
        if (c == node) {
            after = true;
            continue;
        }
        if (after && s_->NodePresent(s_->NodeOf(c))) {
            if (sibling) *sibling = c;
            return hw::kCrSuccess;
        }
    }
    return hw::kCrNoSuchDevNode;
}

std::uint32_t Machine::GetParent(hw::DevInst* parent, hw::DevInst node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* n = s_->NodeOf(node);
    if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
    // The root has parent 0 and so reports that there is no such node, which ends a walk upwards.
    if (!n->parent) return hw::kCrNoSuchDevNode;
    if (parent) *parent = n->parent;
    return hw::kCrSuccess;
}

std::uint32_t Machine::GetDeviceIdSize(std::uint32_t* length, hw::DevInst node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* n = s_->NodeOf(node);
    if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
    // The length does not include the terminating zero, so a caller has to allocate one character
    // more.
    if (length) *length = static_cast<std::uint32_t>(n->deviceId.size());
    return hw::kCrSuccess;
}

std::uint32_t Machine::GetDeviceId(hw::DevInst node, char* buffer, std::uint32_t bufferLength) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* n = s_->NodeOf(node);
    if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
    if (!buffer) return hw::kCrFailure;
    const std::string& id = n->deviceId;
    std::uint32_t copy = std::min<std::uint32_t>(bufferLength, static_cast<std::uint32_t>(id.size()));
    std::memcpy(buffer, id.data(), copy);
    // The terminator is written only if there is room. An id of 20 characters fills a buffer of 20
    // with success and no terminator; with 21 the zero is added, and with 19 the text is cut and
    // the call reports a small buffer.
    if (bufferLength > id.size()) buffer[id.size()] = 0;
    return bufferLength < id.size() ? hw::kCrBufferSmall : hw::kCrSuccess;
}

std::uint32_t Machine::GetDevNodeRegistryProperty(hw::DevInst node, std::uint32_t property, std::uint32_t* regType,
                                                  void* buffer, std::uint32_t* length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* n = s_->NodeOf(node);
    if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
    if (!length) return hw::kCrFailure;
    const std::string* value = nullptr;
    if (property == hw::kCmDrpDeviceDesc) value = &n->description;
    else if (property == hw::kCmDrpDriver) value = &n->driverKey;
    else if (property == hw::kCmDrpFriendlyName) value = &n->friendlyName;
    // Empty properties count as missing. Most nodes have no friendly name, and the root has
    // neither a description nor a driver key.
    if (!value || value->empty()) {
        *length = 0;
        return hw::kCrNoSuchValue;
    }
    std::uint32_t need = static_cast<std::uint32_t>(value->size() + 1);
    if (regType) *regType = hw::kRegSz;
    // Supports the usual two calls: the first with no buffer or a short one gets the needed size
    // in *length. The size includes the terminator, so "Disk drive" needs 11.
    if (!buffer || *length < need) {
        *length = need;
        return hw::kCrBufferSmall;
    }
    std::memcpy(buffer, value->c_str(), need);
    *length = need;
    return hw::kCrSuccess;
}

// The polite removal: ask, check for open handles, then remove. The question is delivered with the
// lock released so that the program can close its handles in answer to it, and the check comes
// afterwards. An open handle on the device or on something below it vetoes the removal.
std::uint32_t Machine::RequestDeviceEject(hw::DevInst node, std::uint32_t* vetoType, std::string* vetoName) {
    std::deque<PendingChange> first;
    Object* o = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Node* n = s_->NodeOf(node);
        if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
        o = n->owner;
        // Only what hangs on a USB port (or an optical drive) can be ejected; the root hub's node
        // belongs to its controller and is refused.
        bool ejectable = o && (o->kind == Kind::UsbDevice || o->kind == Kind::Hub ||
                               (o->kind == Kind::Disk && o->parent) || o->kind == Kind::Optical);
        if (!ejectable) {
            if (vetoType) *vetoType = 8;  // illegal device request
            if (vetoName) *vetoName = n->deviceId;
            return hw::kCrRemoveVetoed;
        }
        // Ask first: the program may close its handles on the query.
        std::vector<Object*> below, here;
        s_->CollectBelow(o, &below);
        for (auto* b : below)
            if (s_->Present(b)) here.push_back(b);
        s_->NotifyVolumes(LetterMask(s_->VolumesOf(here)), 0, hw::kDbtDeviceQueryRemove, false);
        s_->NotifyInterfaces(here, hw::kDbtDeviceQueryRemove, false);
        // Takes out the questions for delivery before anything has changed. If the removal is
        // vetoed below, the device is still plugged in and no removal message follows.
        first.swap(s_->pending);
    }
    for (auto& c : first) s_->Deliver(c);
    std::deque<PendingChange> second;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The device may have been unplugged while the questions were delivered. It is then gone
        // already, which counts as success.
        if (!s_->Present(o)) {
            if (vetoType) *vetoType = 0;
            return hw::kCrSuccess;
        }
        std::vector<Object*> below;
        s_->CollectBelow(o, &below);
        // Includes handles on volumes and disks below the device, so an open drive letter blocks
        // the ejection of its dock. The veto names the first such object found.
        for (auto& h : s_->handles) {
            if (std::find(below.begin(), below.end(), h.second.target) != below.end()) {
                if (vetoType) *vetoType = 5;  // outstanding open
                if (vetoName) *vetoName = h.second.target->node ? h.second.target->node->deviceId : h.second.target->id;
                return hw::kCrRemoveVetoed;
            }
        }
        s_->RemoveObjects(o, false);
        second.swap(s_->pending);
    }
    for (auto& c : second) s_->Deliver(c);
    if (vetoType) *vetoType = 0;
    if (vetoName) vetoName->clear();
    return hw::kCrSuccess;
}

// ---- opening devices ----

namespace {

// Upper(s) == upper, without making the copy.
bool UpperEquals(const std::string& s, const std::string& upper) {
    // Comparing the lengths first also keeps the index into upper in range.
    if (s.size() != upper.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (static_cast<char>(std::toupper(static_cast<unsigned char>(s[i]))) != upper[i]) return false;
    return true;
}

}  // namespace

// Finds the object for a name that is already in upper case and without prefix, and says in which
// role it is opened. The role matters for a controller: its own names open the controller, its hub
// name the root hub. Returns null for unknown names and absent devices.
Object* ResolveName(Machine::State& s, const std::string& name, Role* role) {
    for (auto& o : s.objects) {
        Role r = Role::Disk;
        bool match = false;
        for (auto& n : o->names)
            if (n == name) match = true;
        if (match) {
            switch (o->kind) {
            case Kind::Disk: r = Role::Disk; break;
            case Kind::Volume: r = Role::Volume; break;
            case Kind::Optical: r = Role::Optical; break;
            case Kind::Controller: r = Role::Controller; break;
            case Kind::Hub: r = Role::Hub; break;
            case Kind::UsbDevice: r = Role::UsbDevice; break;
            case Kind::Hid: r = Role::Hid; break;
            }
        } else if (o->kind == Kind::Controller && UpperEquals(static_cast<Controller*>(o.get())->hubName, name)) {
            match = true;
            r = Role::RootHub;
        } else if (o->kind == Kind::Hub && UpperEquals(static_cast<Hub*>(o.get())->hubName, name)) {
            match = true;
            r = Role::Hub;
        }
        if (!match) continue;
        // Stops at the first match even when that object is absent. The check on the node adds the
        // rule for volumes that need more than one disk.
        if (!s.Present(o.get()) || (o->node && !s.NodePresent(o->node))) return nullptr;
        if (role) *role = r;
        return o.get();
    }
    return nullptr;
}

// Opens a device name and returns a new handle, or the invalid handle with the last error set.
// Share mode and flags have no effect, so any number of handles on one device can be open at once.
hw::Handle Machine::Open(const std::string& path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                         std::uint32_t flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    State& s = *s_;
    std::string raw = path;
    bool devicePrefix = raw.size() >= 4 && raw[0] == '\\' && raw[1] == '\\' && (raw[2] == '.' || raw[2] == '?') && raw[3] == '\\';
    if (!devicePrefix) {
        // Only device names exist in this machine; plain files are not part of it.
        t_lastError = hw::kErrorFileNotFound;
        return hw::kInvalidHandle;
    }
    // Devices exist or do not exist; they cannot be created or truncated by opening them.
    if (disposition != hw::kOpenExisting) {
        t_lastError = hw::kErrorAccessDenied;
        return hw::kInvalidHandle;
    }
    std::string name = Upper(StripPrefix(raw));
    OpenHandle h;
    h.access = access;
    // The gateway is a driver and not a device in the tree. Its handle has no target, so code that
    // uses handles has to look at the role before the target.
    if (name == "KVEXURPX") {
        if (!s.driverInstalled) {
            t_lastError = hw::kErrorFileNotFound;
            return hw::kInvalidHandle;
        }
        h.role = Role::Gateway;
    } else {
        Role role = Role::Disk;
        Object* found = ResolveName(s, name, &role);
        if (!found) {
            t_lastError = hw::kErrorFileNotFound;
            return hw::kInvalidHandle;
        }
        bool storage = role == Role::Disk || role == Role::Volume || role == Role::Optical;
        // Without raw access, storage can still be opened with neither read nor write access. This
        // lets a test run a program as if without administrator rights.
        if (storage && !s.rawAccess && (access & (hw::kGenericRead | hw::kGenericWrite))) {
            t_lastError = hw::kErrorAccessDenied;
            return hw::kInvalidHandle;
        }
        h.target = found;
        h.role = role;
        // Remembers the removal count at opening time. A later comparison with Epochs shows
        // whether the device was removed in between, even if it has come back since.
        h.epochs = s.Epochs(found);
    }
    (void)share;
    (void)flags;
    h.id = s.nextHandle;
    s.nextHandle += 4;
    s.handles[h.id] = h;
    return h.id;
}

bool Machine::Close(hw::Handle handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = s_->handles.find(handle);
    // Closing works for stale handles too, because the table is asked and not the device. A second
    // close of the same handle fails.
    if (it == s_->handles.end()) {
        t_lastError = hw::kErrorInvalidHandle;
        return false;
    }
    s_->handles.erase(it);
    return true;
}

// ---- drive letters ----

namespace {

// Accepts a letter in either case followed by a colon, and ignores what comes after, so "e:" and
// "E:\" name the same volume. Volumes that are not present give null.
Volume* VolumeOfRoot(Machine::State& s, const std::string& root) {
    if (root.size() < 2 || root[1] != ':') return nullptr;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    for (auto& o : s.objects) {
        if (o->kind != Kind::Volume) continue;
        auto* v = static_cast<Volume*>(o.get());
        if (v->letter == letter && s.NodePresent(v->node)) return v;
    }
    return nullptr;
}

// A volume can be present and yet not mounted, like a card reader without a card. A spanned volume
// needs the medium in each of its disks.
bool VolumeMounted(const Volume* v) {
    if (v->optical) return v->optical->mediaPresent;
    for (auto& e : v->extents)
        if (!e.disk->mediaPresent) return false;
    return true;
}

std::uint64_t VolumeBytes(const Volume* v) {
    if (v->optical) return v->optical->blocks * v->optical->blockLength;
    std::uint64_t t = 0;
    for (auto& e : v->extents) t += e.length;
    return t;
}

// The mounted volume of a drive root; null with the error (path not found, not ready) otherwise.
Volume* MountedVolumeOfRoot(Machine::State& s, const std::string& root) {
    Volume* v = VolumeOfRoot(s, root);
    if (!v) {
        t_lastError = hw::kErrorPathNotFound;
        return nullptr;
    }
    // Two different errors, as a program would see them from Windows: no such drive letter, or a
    // drive without a medium.
    if (!VolumeMounted(v)) {
        t_lastError = hw::kErrorNotReady;
        return nullptr;
    }
    return v;
}

}  // namespace

std::uint32_t Machine::LogicalDrives() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::uint32_t m = 0;
    for (auto& o : s_->objects) {
        if (o->kind != Kind::Volume) continue;
        auto* v = static_cast<Volume*>(o.get());
        // Lists the letters of present volumes even when no medium is in, so an empty drive keeps
        // its letter. LoadVolume admits only letters, so the shift stays within 26 bits.
        if (s_->NodePresent(v->node)) m |= 1u << (v->letter - 'A');
    }
    return m;
}

std::uint32_t Machine::DriveType(const std::string& root) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Volume* v = VolumeOfRoot(*s_, root);
    if (!v) return hw::kDriveNoRootDir;
    // An explicit type= wins over what the device suggests. The optical case must come before the
    // last line, because such a volume has no extents to look at.
    if (v->driveType) return v->driveType;
    if (v->optical) return hw::kDriveCdRom;
    return v->extents.front().disk->removable ? hw::kDriveRemovable : hw::kDriveFixed;
}

bool Machine::QueryDosDeviceTarget(const std::string& name, std::string* target) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Takes exactly a letter and a colon; "E:\" with the backslash is refused here, unlike in the
    // calls that take a drive root.
    Volume* v = (name.size() == 2) ? VolumeOfRoot(*s_, name) : nullptr;
    if (!v) {
        t_lastError = hw::kErrorFileNotFound;
        return false;
    }
    if (target) *target = v->deviceName;
    return true;
}

bool Machine::FreeSpace(const std::string& root, hw::DiskFreeSpace* space) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Volume* v = MountedVolumeOfRoot(*s_, root);
    if (!v) return false;
    std::uint64_t total = VolumeBytes(v);
    // Optical volumes have no free space. Otherwise free= applies, limited to the size of the
    // volume, and without it the whole volume counts as free.
    std::uint64_t freeBytes = v->optical ? 0 : (v->freeGiven ? std::min(v->freeBytes, total) : total);
    if (space) {
        space->TotalBytes = total;
        space->FreeBytesAvailable = freeBytes;
        space->TotalFreeBytes = freeBytes;
    }
    return true;
}

bool Machine::VolumeInfo(const std::string& root, hw::VolumeInformation* info) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Fails for an empty drive with the not-ready error, so the label and serial can be read only
    // while the medium is in.
    Volume* v = MountedVolumeOfRoot(*s_, root);
    if (!v) return false;
    if (info) {
        info->Label = v->label;
        info->Serial = v->serialNumber;
        info->MaxComponentLength = 255;
        info->Flags = 0;
        info->FileSystem = v->fileSystem;
    }
    return true;
}

std::string Machine::WindowsDirectory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return s_->windowsDirectory;
}

// ---- notification ----

hw::Notification Machine::RegisterInterfaceNotification(hw::Window window, const hw::Guid& classId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Window 0 marks changes without a registered receiver in Notify, so it cannot be registered.
    if (!window) {
        t_lastError = hw::kErrorInvalidParameter;
        return 0;
    }
    hw::Notification n = s_->nextNotification;
    s_->nextNotification += 4;
    // The same window may register for several classes, each with an id of its own, and has to
    // give each one back separately.
    s_->registrations[n] = Registration{window, classId};
    return n;
}

bool Machine::UnregisterNotification(hw::Notification notification) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!s_->registrations.erase(notification)) {
        t_lastError = hw::kErrorInvalidHandle;
        return false;
    }
    return true;
}

void Machine::SetDeviceChangeListener(hw::DeviceChangeListener listener) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Replaces the previous listener. An empty one switches back to the window messages in the
    // Windows build.
    s_->listener = std::move(listener);
}

// ---- HID library ----

namespace {

// Turns a handle into its HID device, or null when the handle is unknown, has another role or is
// stale. The role is tested first, which makes the cast at the end valid.
Hid* HidOf(Machine::State& s, hw::Handle handle) {
    auto it = s.handles.find(handle);
    if (it == s.handles.end() || it->second.role != Role::Hid) return nullptr;
    // The count catches a device that was pulled and plugged in again: it is present, but the old
    // handle must stay dead.
    if (!s.Present(it->second.target) || s.Epochs(it->second.target) != it->second.epochs) return nullptr;
    return static_cast<Hid*>(it->second.target);
}

}  // namespace

bool Machine::HidGetHidGuid(hw::Guid* classId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With hid-library=no the HID calls that start from here or from a handle fail, as on a system
    // without that library.
    if (!s_->hidLibrary) return false;
    if (classId) *classId = hw::kGuidHidInterface;
    return true;
}

bool Machine::HidGetAttributes(hw::Handle handle, hw::HidAttributes* attributes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Hid* h = s_->hidLibrary ? HidOf(*s_, handle) : nullptr;
    if (!h) {
        t_lastError = hw::kErrorInvalidHandle;
        return false;
    }
    if (attributes) {
        attributes->VendorId = h->vendor;
        attributes->ProductId = h->product;
        attributes->VersionNumber = h->version;
    }
    return true;
}

bool Machine::HidGetPreparsedData(hw::Handle handle, hw::HidPreparsed* preparsed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Hid* h = s_->hidLibrary ? HidOf(*s_, handle) : nullptr;
    if (!h || !preparsed) {
        t_lastError = hw::kErrorInvalidHandle;
        return false;
    }
    hw::HidPreparsed p = s_->nextPreparsed;
    s_->nextPreparsed += 4;
    // The token refers to the device and not to the handle, so it stays usable after the handle is
    // closed, until it is freed.
    s_->preparsed[p] = h;
    *preparsed = p;
    return true;
}

bool Machine::HidFreePreparsedData(hw::HidPreparsed preparsed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return s_->preparsed.erase(preparsed) != 0;
}

std::int32_t Machine::HidGetCaps(hw::HidPreparsed preparsed, hw::HidCaps* caps) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = s_->preparsed.find(preparsed);
    if (it == s_->preparsed.end()) return static_cast<std::int32_t>(0xC0110001u);  // invalid preparsed data
    Hid* h = it->second;
    // Set by caps=fail in the machine file; the same status as for an unknown token.
    if (h->capsFail) return static_cast<std::int32_t>(0xC0110001u);
    if (caps) {
        caps->Usage = h->usage;
        caps->UsagePage = h->usagePage;
        caps->InputReportByteLength = h->inputLength;
        caps->OutputReportByteLength = h->outputLength;
        caps->FeatureReportByteLength = h->featureLength;
    }
    return hw::kHidpStatusSuccess;
}

bool Machine::HidGetManufacturerString(hw::Handle handle, std::u16string* text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Hid* h = s_->hidLibrary ? HidOf(*s_, handle) : nullptr;
    if (!h || h->manufacturer.empty()) {
        // A device without this string is reported differently from a bad handle, so a caller can
        // tell that the device itself is fine.
        t_lastError = h ? hw::kErrorInvalidParameter : hw::kErrorInvalidHandle;
        return false;
    }
    if (text) text->assign(h->manufacturer.begin(), h->manufacturer.end());
    return true;
}

bool Machine::HidGetProductString(hw::Handle handle, std::u16string* text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Hid* h = s_->hidLibrary ? HidOf(*s_, handle) : nullptr;
    if (!h || h->productName.empty()) {
        t_lastError = h ? hw::kErrorInvalidParameter : hw::kErrorInvalidHandle;
        return false;
    }
    // Widens each byte to one UTF-16 unit, so plain ASCII text comes through unchanged.
    if (text) text->assign(h->productName.begin(), h->productName.end());
    return true;
}

}  // namespace sim
