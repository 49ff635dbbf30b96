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

thread_local std::uint32_t t_lastError = 0;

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

std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

std::string Underscored(const std::string& s, std::size_t width) {
    std::string r;
    for (char c : s) r += (c == ' ') ? '_' : c;
    if (width && r.size() > width) r.resize(width);
    return r;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- machine file parsing ----

struct Line {
    int number = 0;
    std::string kind;
    std::string id;
    std::map<std::string, std::string> keys;
    std::set<std::string> used;
};

bool Tokenize(const std::string& text, std::vector<std::string>* tokens, std::string* error) {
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

bool ParseUnsigned(const std::string& v, std::uint64_t* out, bool hex) {
    if (v.empty()) return false;
    std::string t = v;
    int base = hex ? 16 : 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t = t.substr(2);
        base = 16;
    }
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
    if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long r = std::strtoull(t.c_str(), &end, base);
    if (errno || !end || *end) return false;
    if (mult > 1 && r > ~0ull / mult) return false;  // the size would wrap
    *out = mult ? r * mult : r;
    return true;
}

bool IsTrue(const std::string& v) { return v == "yes" || v == "true" || v == "1" || v == "on"; }

// Replaces ${NAME} and ${NAME:-default} with the environment's values.
bool ExpandVariables(const std::string& in, std::string* out, std::string* error) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '$' || i + 1 >= in.size() || in[i + 1] != '{') {
            *out += in[i];
            continue;
        }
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
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value && *value) *out += value;
        else if (hasFallback) *out += fallback;
        else {
            *error = "variable '" + name + "' is not set";
            return false;
        }
        i = end;
    }
    return true;
}

}  // namespace

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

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
    for (auto& o : objects)
        if (o->id == id) return o.get();
    return nullptr;
}

Disk* Machine::State::FindDisk(const std::string& id) const {
    Object* o = Find(id);
    return (o && o->kind == Kind::Disk) ? static_cast<Disk*>(o) : nullptr;
}

bool Machine::State::Present(const Object* o) const {
    for (; o; o = o->parent)
        if (!o->plugged) return false;
    return true;
}

std::uint64_t Machine::State::Epochs(const Object* o) const {
    std::uint64_t e = 0;
    for (; o; o = o->parent) e += o->epoch;
    if (o == nullptr) return e;
    return e;
}

Node* Machine::State::NodeOf(hw::DevInst inst) const {
    if (inst == 0 || inst > nodes.size()) return nullptr;
    return nodes[inst - 1].get();
}

bool Machine::State::NodePresent(const Node* n) const {
    if (!n) return false;
    if (!n->owner) return true;
    if (!Present(n->owner)) return false;
    // A volume node needs every disk of its extents.
    if (n->owner->kind == Kind::Volume) {
        auto* v = static_cast<const Volume*>(n->owner);
        for (auto& e : v->extents)
            if (!Present(e.disk)) return false;
    }
    return true;
}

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

void Machine::State::AddInterface(const hw::Guid& g, const std::string& path, Node* n, Object* owner) {
    Interface i;
    i.classId = g;
    i.path = path;
    i.node = n;
    i.owner = owner;
    interfaces.push_back(i);
}

void Machine::State::CollectBelow(Object* o, std::vector<Object*>* out) const {
    out->push_back(o);
    for (auto& c : objects) {
        if (c->parent == o) CollectBelow(c.get(), out);
    }
    // Volumes hang on the first disk of their extents; spanned volumes also on the others.
    for (auto& c : objects) {
        if (c->kind != Kind::Volume || c->parent == o) continue;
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

void Machine::State::Notify(hw::Window window, std::uint32_t wParam, std::vector<std::uint8_t> record, bool queue) {
    PendingChange c;
    c.window = window;
    c.wParam = wParam;
    c.record = std::move(record);
    pending.push_back(std::move(c));
    (void)queue;
}

void Machine::State::NotifyInterfaces(const std::vector<Object*>& objs, std::uint32_t wParam, bool queue) {
    for (auto& i : interfaces) {
        if (std::find(objs.begin(), objs.end(), i.owner) == objs.end()) continue;
        for (auto& r : registrations) {
            if (r.second.classId != i.classId) continue;
            // DEV_BROADCAST_DEVICEINTERFACE_W: header, class, UTF-16 name.
            std::vector<std::uint8_t> rec(28 + 2 * (i.path.size() + 1), 0);
            Put32(&rec[0], static_cast<std::uint32_t>(rec.size()));
            Put32(&rec[4], hw::kDbtDevtypDeviceInterface);
            std::memcpy(&rec[12], &i.classId, 16);
            for (std::size_t k = 0; k < i.path.size(); ++k) Put16(&rec[28 + 2 * k], static_cast<unsigned char>(i.path[k]));
            Notify(r.second.window, wParam, std::move(rec), queue);
        }
    }
}

void Machine::State::NotifyVolumes(std::uint32_t mask, std::uint16_t flags, std::uint32_t wParam, bool queue) {
    if (!mask) return;
    std::vector<std::uint8_t> rec(20, 0);  // DEV_BROADCAST_VOLUME
    Put32(&rec[0], 20);
    Put32(&rec[4], hw::kDbtDevtypVolume);
    Put32(&rec[12], mask);
    Put16(&rec[16], flags);
    Notify(0, wParam, std::move(rec), queue);
}

void Machine::State::Deliver(const PendingChange& c) {
    hw::DeviceChange d;
    d.window = c.window;
    d.message = c.message;
    d.wParam = c.wParam;
    d.record = c.record.empty() ? nullptr : c.record.data();
    d.recordSize = static_cast<std::uint32_t>(c.record.size());
    if (listener) {
        listener(d);
        return;
    }
#ifdef _WIN32
    SimSendWindowMessage(d.window, d.message, d.wParam, d.record);
#endif
}

namespace {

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
    if (&hw::Hardware() == this) hw::SetHardware(nullptr);
#ifdef _WIN32
    SimForgetMachine(this);
#endif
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
    std::string err;
    bool ok = LoadText(ss.str(), dir, &err);
    if (!ok && error) *error = path + ":" + err;
    return ok;
}

namespace {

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
        if (!CreateSparseImage(path, size) || !StatImage(path, &info)) {
            *error = "cannot create image '" + path + "' of " + std::to_string(size) + " bytes";
            return false;
        }
    }
    std::FILE* f = OpenImageFile(path, writable ? "r+b" : "rb");
    if (!f && writable) f = OpenImageFile(path, "rb");
    if (!f) {
        *error = "cannot open image '" + path + "'";
        return false;
    }
    *file = f;
    *bytes = info.size;
    return true;
}

}  // namespace

bool Machine::LoadText(const std::string& text, const std::string& baseDir, std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    State& s = *s_;
    if (!s.objects.empty() || !s.nodes.empty()) {
        if (error) *error = "0: this machine is already loaded";
        return false;
    }
    s.baseDir = baseDir;
    std::vector<Line> lines;
    {
        std::istringstream in(text);
        std::string raw;
        int number = 0;
        while (std::getline(in, raw)) {
            ++number;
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
                l.keys[toks[i].substr(0, eq)] = toks[i].substr(eq + 1);
            }
            lines.push_back(std::move(l));
        }
    }

    auto fail = [&](const Line& l, const std::string& m) {
        if (error) *error = std::to_string(l.number) + ": " + m;
        return false;
    };
    auto get = [](Line& l, const char* k, const std::string& def = std::string()) {
        l.used.insert(k);
        auto it = l.keys.find(k);
        return it == l.keys.end() ? def : it->second;
    };
    auto has = [](Line& l, const char* k) {
        l.used.insert(k);
        return l.keys.count(k) != 0;
    };
    auto num = [&](Line& l, const char* k, std::uint64_t def, bool hex, std::uint64_t* out) {
        std::string v = get(l, k);
        if (v.empty()) {
            *out = def;
            return true;
        }
        return ParseUnsigned(v, out, hex);
    };
    auto resolve = [&](const std::string& p) {
        if (p.empty()) return p;
        bool absolute = p[0] == '/' || p[0] == '\\' || (p.size() > 1 && p[1] == ':');
        return absolute ? p : baseDir + "/" + p;
    };

    // Fixed nodes: the root, the PCI bus, the storage controllers and the volume manager.
    Node* root = s.AddNode(nullptr, nullptr, "HTREE\\ROOT\\0", "", "");
    Node* acpi = s.AddNode(root, nullptr, "ACPI_HAL\\PNP0C08\\0", "ACPI Compliant System", std::string(kSystemClassKey) + "\\0001");
    Node* pci = s.AddNode(acpi, nullptr, "ACPI\\PNP0A03\\0", "PCI bus", std::string(kSystemClassKey) + "\\0002");
    Node* volmgr = s.AddNode(root, nullptr, "ROOT\\VOLMGR\\0000", "Volume Manager", std::string(kSystemClassKey) + "\\0003");
    Node* ata = nullptr;
    Node* scsi = nullptr;
    int usbKey = 0, diskKey = 0, volKey = 0, cdKey = 0, hidKey = 0, hdcKey = 0;
    auto key = [](const char* cls, int* counter) {
        char b[8];
        std::snprintf(b, sizeof b, "%04d", (*counter)++);
        return std::string(cls) + "\\" + b;
    };
    auto ataNode = [&]() {
        if (!ata) ata = s.AddNode(pci, nullptr, "PCIIDE\\IDECHANNEL\\4&1A2B3C4D&0&0", "ATA Channel 0", key(kHdcClassKey, &hdcKey));
        return ata;
    };
    auto scsiNode = [&]() {
        if (!scsi) scsi = s.AddNode(pci, nullptr, "PCI\\VEN_1000&DEV_0030&SUBSYS_00000000&REV_01\\3&61AAA01&0&80",
                                    "LSI Adapter, Ultra320 SCSI", std::string(kScsiClassKey) + "\\0000");
        return scsi;
    };

    int controllerCount = 0, diskCount = 0, cdCount = 0, volumeNumber = 1;
    std::vector<std::pair<Line*, Volume*>> volumeLines;

    for (auto& l : lines) {
        if (l.kind == "machine") {
            s.windowsDirectory = get(l, "windows", s.windowsDirectory);
            s.rawAccess = IsTrue(get(l, "raw-access", "yes"));
            s.driverInstalled = IsTrue(get(l, "driver", "yes"));
            s.windows64 = IsTrue(get(l, "windows64", "no"));
            s.hidLibrary = IsTrue(get(l, "hid-library", "yes"));
        } else if (l.kind == "fault") {
            // applied after all objects exist
        } else {
            if (s.Find(l.id)) return fail(l, "duplicate id '" + l.id + "'");
            std::unique_ptr<Object> obj;
            std::string on = get(l, "on");
            Object* parent = nullptr;
            int port = 0;
            auto placeOnPort = [&]() -> bool {
                auto colon = on.find(':');
                if (on.empty() || colon == std::string::npos) return false;
                parent = s.Find(on.substr(0, colon));
                std::uint64_t p = 0;
                if (!parent || (parent->kind != Kind::Controller && parent->kind != Kind::Hub)) return false;
                if (!ParseUnsigned(on.substr(colon + 1), &p, false) || p < 1 ||
                    p > static_cast<std::uint64_t>(static_cast<PortOwner*>(parent)->ports))
                    return false;
                port = static_cast<int>(p);
                return true;
            };
            if (l.kind == "controller") {
                auto c = std::make_unique<Controller>();
                std::uint64_t v;
                if (!num(l, "number", controllerCount, false, &v)) return fail(l, "bad number");
                c->number = static_cast<int>(v);
                if (!num(l, "vendor", c->vendor, true, &v)) return fail(l, "bad vendor");
                c->vendor = static_cast<std::uint16_t>(v);
                if (!num(l, "device", c->device, true, &v)) return fail(l, "bad device");
                c->device = static_cast<std::uint16_t>(v);
                if (!num(l, "ports", 4, false, &v) || v < 1 || v > 127) return fail(l, "bad ports");
                c->ports = static_cast<int>(v);
                c->description = get(l, "name", c->description);
                c->byName = IsTrue(get(l, "by-name", "yes"));
                ++controllerCount;
                char inst[64];
                std::snprintf(inst, sizeof inst, "3&267A616A&0&%02X", 0x10 + c->number * 8);
                std::string pciId = "PCI\\VEN_" + Hex4(c->vendor) + "&DEV_" + Hex4(c->device) + "&SUBSYS_00000000&REV_02\\" + inst;
                c->node = s.AddNode(pci, c.get(), pciId, c->description, key(kUsbClassKey, &usbKey));
                std::string rootInst = "4&" + Hex4(0x2B7C + c->number) + "F1&0";
                c->hubNode = s.AddNode(c->node, c.get(), "USB\\ROOT_HUB20\\" + rootInst, "USB Root Hub", key(kUsbClassKey, &usbKey));
                c->hubName = "USB#ROOT_HUB20#" + rootInst + "#" + GuidText(hw::kGuidUsbHubInterface, true);
                std::string ifacePath = "\\\\?\\" + Lower(Underscored(pciId, 0));
                for (auto& ch : ifacePath) if (ch == '\\' && &ch > &ifacePath[3]) ch = '#';
                ifacePath += "#" + GuidText(hw::kGuidUsbHostControllerInterface, true);
                s.AddInterface(hw::kGuidUsbHostControllerInterface, ifacePath, c->node, c.get());
                s.AddInterface(hw::kGuidUsbHubInterface, "\\\\?\\" + Lower(c->hubName), c->hubNode, c.get());
                if (c->byName) c->names.push_back("HCD" + std::to_string(c->number));
                c->names.push_back(Upper(StripPrefix(ifacePath)));
                obj = std::move(c);
            } else if (l.kind == "hub") {
                auto h = std::make_unique<Hub>();
                if (!placeOnPort()) return fail(l, "hub needs on=<controller or hub>:<port>");
                std::uint64_t v;
                if (!num(l, "ports", 4, false, &v) || v < 1 || v > 127) return fail(l, "bad ports");
                h->ports = static_cast<int>(v);
                if (!num(l, "vendor", h->vendor, true, &v)) return fail(l, "bad vendor");
                h->vendor = static_cast<std::uint16_t>(v);
                if (!num(l, "product", h->product, true, &v)) return fail(l, "bad product");
                h->product = static_cast<std::uint16_t>(v);
                h->description = get(l, "name", h->description);
                Node* pn = static_cast<PortOwner*>(parent)->hubNode;
                std::string inst = "5&" + Hex4(0x3A00 + static_cast<unsigned>(s.objects.size())) + "&0&" + std::to_string(port);
                std::string devId = "USB\\VID_" + Hex4(h->vendor) + "&PID_" + Hex4(h->product) + "\\" + inst;
                h->node = s.AddNode(pn, h.get(), devId, h->description, key(kUsbClassKey, &usbKey));
                h->hubNode = h->node;
                h->hubName = "USB#VID_" + Hex4(h->vendor) + "&PID_" + Hex4(h->product) + "#" + inst + "#" +
                             GuidText(hw::kGuidUsbHubInterface, true);
                s.AddInterface(hw::kGuidUsbHubInterface, "\\\\?\\" + Lower(h->hubName), h->node, h.get());
                obj = std::move(h);
            } else if (l.kind == "usb") {
                auto u = std::make_unique<UsbDevice>();
                if (!placeOnPort()) return fail(l, "usb needs on=<controller or hub>:<port>");
                std::uint64_t v;
                if (!num(l, "vendor", 0, true, &v)) return fail(l, "bad vendor");
                u->vendor = static_cast<std::uint16_t>(v);
                if (!num(l, "product", 0, true, &v)) return fail(l, "bad product");
                u->product = static_cast<std::uint16_t>(v);
                if (!num(l, "bcd", 0x0100, true, &v)) return fail(l, "bad bcd");
                u->bcdDevice = static_cast<std::uint16_t>(v);
                u->manufacturer = get(l, "manufacturer");
                u->productName = get(l, "product-name");
                u->serial = get(l, "serial", "SIM" + Hex4(0x1000 + static_cast<unsigned>(s.objects.size())));
                u->speed = get(l, "speed", "high");
                if (u->speed != "low" && u->speed != "full" && u->speed != "high" && u->speed != "super")
                    return fail(l, "speed must be low, full, high or super");
                u->bcdUsb = u->speed == "super" ? 0x0300 : u->speed == "high" ? 0x0200 : 0x0110;
                if (u->speed == "low") u->maxPacket0 = 8;
                std::string cls = get(l, "class", "storage");
                u->storage = cls == "storage";
                if (cls == "hid") u->description = "USB Input Device";
                else if (cls == "other") u->description = "USB Device";
                u->description = get(l, "name", u->description);
                std::string chip = get(l, "chip", (u->vendor == 0x152D && (u->product == 0x2352 || u->product == 0x2551)) ? Hex4(u->product) : "none");
                if (chip != "none") {
                    if (!ParseUnsigned(chip, &v, true) || v == 0 || v > 0xFFFF) return fail(l, "bad chip");
                    u->chip = static_cast<std::uint16_t>(v);
                }
                u->bayQuery = IsTrue(get(l, "bay-query", "yes"));
                std::string mem = get(l, "memory");
                std::stringstream ms(mem);
                std::string item;
                while (std::getline(ms, item, ',')) {
                    auto c = item.find(':');
                    std::uint64_t a = 0, b = 0;
                    if (c == std::string::npos || !ParseUnsigned(item.substr(0, c), &a, true) ||
                        !ParseUnsigned(item.substr(c + 1), &b, true) || a > 0xFFFF || b > 0xFF)
                        return fail(l, "memory is a list of address:byte in hexadecimal");
                    u->chipMemory[static_cast<std::uint16_t>(a)] = static_cast<std::uint8_t>(b);
                }
                Node* pn = static_cast<PortOwner*>(parent)->hubNode;
                std::string devId = "USB\\VID_" + Hex4(u->vendor) + "&PID_" + Hex4(u->product) + "\\" + u->serial;
                u->node = s.AddNode(pn, u.get(), devId, u->description, key(kUsbClassKey, &usbKey));
                std::string path = "\\\\?\\usb#vid_" + Lower(Hex4(u->vendor)) + "&pid_" + Lower(Hex4(u->product)) + "#" +
                                   u->serial + "#" + GuidText(hw::kGuidUsbDeviceInterface, true);
                s.AddInterface(hw::kGuidUsbDeviceInterface, path, u->node, u.get());
                u->names.push_back(Upper(StripPrefix(path)));
                obj = std::move(u);
            } else if (l.kind == "disk") {
                auto d = std::make_unique<Disk>();
                Node* pn = nullptr;
                if (on == "ata" || on == "sata" || on == "scsi" || on == "raid" || on.empty()) {
                    d->bus = on == "scsi" ? kBusScsi : on == "raid" ? kBusRaid : on == "sata" ? kBusSata : kBusAta;
                    pn = (on == "scsi" || on == "raid") ? scsiNode() : ataNode();
                } else {
                    parent = s.Find(on);
                    if (!parent || parent->kind != Kind::UsbDevice)
                        return fail(l, "disk on= must be ata, sata, scsi, raid or a usb device id");
                    d->bus = kBusUsb;
                    d->removable = true;
                    pn = parent->node;
                }
                std::string bus = get(l, "bus");
                if (!bus.empty()) {
                    static const std::map<std::string, std::uint32_t> buses = {
                        {"scsi", kBusScsi}, {"atapi", kBusAtapi}, {"ata", kBusAta}, {"1394", kBus1394},
                        {"usb", kBusUsb}, {"raid", kBusRaid}, {"sas", kBusSas}, {"sata", kBusSata}, {"unknown", kBusUnknown}};
                    auto it = buses.find(bus);
                    if (it == buses.end()) return fail(l, "unknown bus '" + bus + "'");
                    d->bus = it->second;
                }
                std::uint64_t v;
                if (!num(l, "sector", 512, false, &v) || (v != 512 && v != 1024 && v != 2048 && v != 4096))
                    return fail(l, "sector must be 512, 1024, 2048 or 4096");
                d->sectorSize = static_cast<std::uint32_t>(v);
                d->vendor = get(l, "vendor", d->bus == kBusUsb ? "KVEXSIM" : "");
                d->product = get(l, "product", d->product);
                d->revision = get(l, "revision", d->revision);
                d->serial = get(l, "serial", "SIM" + Upper(l.id));
                d->model = get(l, "model", d->vendor.empty() ? d->product : d->vendor + " " + d->product);
                d->friendly = get(l, "friendly");
                if (has(l, "removable")) d->removable = IsTrue(get(l, "removable"));
                d->writable = IsTrue(get(l, "writable", "yes"));
                std::string bay = get(l, "bay");
                if (!bay.empty()) {
                    if (bay != "A" && bay != "B") return fail(l, "bay must be A or B");
                    d->bay = bay == "A" ? 0 : 1;
                }
                if (!num(l, "lun", d->bay >= 0 ? static_cast<std::uint64_t>(d->bay) : 0, false, &v) || v > 7)
                    return fail(l, "bad lun");
                d->scsiLun = static_cast<std::uint8_t>(v);
                d->number = diskCount++;
                d->scsiPort = static_cast<std::uint8_t>(d->bus == kBusUsb ? 2 + d->number : 0);
                d->scsiPath = 0;
                d->scsiTarget = static_cast<std::uint8_t>(d->bus == kBusUsb ? 0 : d->number);
                std::string image = resolve(get(l, "image"));
                if (image.empty()) return fail(l, "disk needs image=");
                std::uint64_t size = 0;
                std::string sz = get(l, "size");
                if (!sz.empty()) {
                    bool sectorsUnit = !sz.empty() && (sz.back() == 's' || sz.back() == 'S');
                    if (!ParseUnsigned(sz, &size, false) || size == 0) return fail(l, "bad size");
                    if (sectorsUnit && size > (1ull << 62) / d->sectorSize) return fail(l, "bad size");
                    if (sectorsUnit) size *= d->sectorSize;
                }
                std::string err;
                std::uint64_t bytes = 0;
                if (!OpenImage(image, size != 0, size, true, &d->file, &bytes, &err)) return fail(l, err);
                d->image = image;
                d->sectors = bytes / d->sectorSize;
                if (d->sectors == 0) return fail(l, "image '" + image + "' holds less than one sector");
                std::string devId, path;
                std::string ven = Underscored(d->vendor, 8), prod = Underscored(d->product, 16), rev = Underscored(d->revision, 4);
                if (d->bus == kBusUsb) {
                    devId = "USBSTOR\\DISK&VEN_" + ven + "&PROD_" + prod + "&REV_" + rev + "\\" +
                            static_cast<UsbDevice*>(parent)->serial + "&" + std::to_string(d->scsiLun);
                } else {
                    devId = "IDE\\DISK" + Underscored(d->model, 40) + "_" + rev + "\\5&" + Hex4(0x2000 + d->number) + "&0&0.0." +
                            std::to_string(d->number);
                    if (d->bus == kBusScsi || d->bus == kBusRaid) devId = "SCSI\\DISK&VEN_" + ven + "&PROD_" + prod + "\\4&" + Hex4(0x3000 + d->number) + "&0&00" + std::to_string(d->number) + "00";
                }
                path = "\\\\?\\" + Lower(devId);
                for (std::size_t k = 4; k < path.size(); ++k) if (path[k] == '\\') path[k] = '#';
                path += "#" + GuidText(hw::kGuidDiskInterface, true);
                std::string friendly = d->friendly.empty() ? (d->bus == kBusUsb ? d->vendor + " " + d->product + " USB Device" : d->model) : d->friendly;
                d->node = s.AddNode(pn, d.get(), devId, "Disk drive", key(kDiskClassKey, &diskKey));
                d->node->friendlyName = friendly;
                s.AddInterface(hw::kGuidDiskInterface, path, d->node, d.get());
                d->names.push_back(Upper(StripPrefix(path)));
                d->names.push_back("PHYSICALDRIVE" + std::to_string(d->number));
                obj = std::move(d);
            } else if (l.kind == "cdrom") {
                auto c = std::make_unique<Optical>();
                Node* pn = nullptr;
                if (on.empty() || on == "ata") {
                    pn = ataNode();
                } else {
                    parent = s.Find(on);
                    if (!parent || parent->kind != Kind::UsbDevice) return fail(l, "cdrom on= must be ata or a usb device id");
                    c->bus = kBusUsb;
                    pn = parent->node;
                }
                c->vendor = get(l, "vendor", c->vendor);
                c->product = get(l, "product", c->product);
                c->revision = get(l, "revision", c->revision);
                std::string prof = get(l, "profiles");
                if (!prof.empty()) {
                    c->profiles.clear();
                    std::stringstream ps(prof);
                    std::string item;
                    while (std::getline(ps, item, ',')) {
                        std::uint64_t v;
                        if (!ParseUnsigned(item, &v, true) || v > 0xFFFF) return fail(l, "bad profiles");
                        c->profiles.push_back(static_cast<std::uint16_t>(v));
                    }
                }
                std::uint64_t v;
                if (!num(l, "current", c->profiles.empty() ? 0 : c->profiles[0], true, &v)) return fail(l, "bad current");
                c->currentProfile = static_cast<std::uint16_t>(v);
                c->modeSense6Only = get(l, "mode-sense", "10") == "6";
                c->number = cdCount++;
                c->scsiTarget = static_cast<std::uint8_t>(c->number);
                std::string image = resolve(get(l, "image"));
                if (!image.empty()) {
                    std::string err;
                    std::uint64_t bytes = 0;
                    if (!OpenImage(image, false, 0, false, &c->file, &bytes, &err)) return fail(l, err);
                    c->image = image;
                    c->blocks = bytes / c->blockLength;
                    c->mediaPresent = c->blocks > 0;
                }
                std::string devId = "IDE\\CDROM" + Underscored(c->vendor + "_" + c->product, 40) + "_" + Underscored(c->revision, 4) +
                                    "\\5&" + Hex4(0x4000 + c->number) + "&0&1.0.0";
                if (c->bus == kBusUsb)
                    devId = "USBSTOR\\CDROM&VEN_" + Underscored(c->vendor, 8) + "&PROD_" + Underscored(c->product, 16) + "&REV_" +
                            Underscored(c->revision, 4) + "\\" + static_cast<UsbDevice*>(parent)->serial + "&0";
                std::string path = "\\\\?\\" + Lower(devId);
                for (std::size_t k = 4; k < path.size(); ++k) if (path[k] == '\\') path[k] = '#';
                path += "#" + GuidText(hw::kGuidCdRomInterface, true);
                c->node = s.AddNode(pn, c.get(), devId, "CD-ROM Drive", key(kCdClassKey, &cdKey));
                c->node->friendlyName = c->vendor + " " + c->product;
                s.AddInterface(hw::kGuidCdRomInterface, path, c->node, c.get());
                c->names.push_back(Upper(StripPrefix(path)));
                c->names.push_back("CDROM" + std::to_string(c->number));
                obj = std::move(c);
            } else if (l.kind == "volume") {
                auto v = std::make_unique<Volume>();
                if (l.id.size() != 1 || !std::isalpha(static_cast<unsigned char>(l.id[0])))
                    return fail(l, "a volume's id is its drive letter");
                v->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(l.id[0])));
                for (auto& other : s.objects)
                    if (other->kind == Kind::Volume && static_cast<Volume*>(other.get())->letter == v->letter)
                        return fail(l, "letter already used");
                volumeLines.push_back({&l, v.get()});
                obj = std::move(v);
            } else if (l.kind == "hid") {
                auto h = std::make_unique<Hid>();
                parent = s.Find(on);
                if (!parent || parent->kind != Kind::UsbDevice) return fail(l, "hid needs on=<usb device id>");
                auto* u = static_cast<UsbDevice*>(parent);
                std::uint64_t v;
                if (!num(l, "vendor", u->vendor, true, &v)) return fail(l, "bad vendor");
                h->vendor = static_cast<std::uint16_t>(v);
                if (!num(l, "product", u->product, true, &v)) return fail(l, "bad product");
                h->product = static_cast<std::uint16_t>(v);
                if (!num(l, "usage-page", 1, true, &v)) return fail(l, "bad usage-page");
                h->usagePage = static_cast<std::uint16_t>(v);
                if (!num(l, "usage", 6, true, &v)) return fail(l, "bad usage");
                h->usage = static_cast<std::uint16_t>(v);
                if (!num(l, "input", 9, false, &v)) return fail(l, "bad input");
                h->inputLength = static_cast<std::uint16_t>(v);
                if (!num(l, "output", 2, false, &v)) return fail(l, "bad output");
                h->outputLength = static_cast<std::uint16_t>(v);
                h->capsFail = get(l, "caps", "ok") == "fail";
                h->manufacturer = get(l, "manufacturer", u->manufacturer);
                h->productName = get(l, "product-name", u->productName);
                h->description = get(l, "name", h->description);
                std::string inst = "7&" + Hex4(0x5000 + static_cast<unsigned>(s.objects.size())) + "&0&0000";
                std::string devId = "HID\\VID_" + Hex4(h->vendor) + "&PID_" + Hex4(h->product) + "\\" + inst;
                h->node = s.AddNode(parent->node, h.get(), devId, h->description, key(kHidClassKey, &hidKey));
                std::string path = "\\\\?\\hid#vid_" + Lower(Hex4(h->vendor)) + "&pid_" + Lower(Hex4(h->product)) + "#" + Lower(inst) +
                                   "#" + GuidText(hw::kGuidHidInterface, true);
                s.AddInterface(hw::kGuidHidInterface, path, h->node, h.get());
                h->names.push_back(Upper(StripPrefix(path)));
                obj = std::move(h);
            } else {
                return fail(l, "unknown line kind '" + l.kind + "'");
            }
            obj->id = l.id;
            obj->line = l.number;
            obj->parent = parent ? parent : obj->parent;
            obj->port = port;
            obj->plugged = IsTrue(get(l, "present", "yes"));
            s.objects.push_back(std::move(obj));
        }
    }

    // Volumes: resolve their extents now that every disk exists.
    for (auto& vl : volumeLines) {
        Line& l = *vl.first;
        Volume* v = vl.second;
        std::string on = get(l, "on");
        if (on.empty()) return fail(l, "volume needs on=<disk>:<partition> or on=<cdrom>");
        std::stringstream es(on);
        std::string item;
        while (std::getline(es, item, ',')) {
            auto colon = item.find(':');
            Object* o = s.Find(item.substr(0, colon));
            if (o && o->kind == Kind::Optical && colon == std::string::npos) {
                v->optical = static_cast<Optical*>(o);
                continue;
            }
            std::uint64_t p = 0;
            if (!o || o->kind != Kind::Disk || colon == std::string::npos || !ParseUnsigned(item.substr(colon + 1), &p, false))
                return fail(l, "bad extent '" + item + "'");
            auto* d = static_cast<Disk*>(o);
            PartitionEntry found;
            if (p > 0xFFFF || !FindPartition(d, static_cast<int>(p), &found))
                return fail(l, "disk '" + d->id + "' has no partition " + std::to_string(p));
            Extent e;
            e.disk = d;
            e.partition = static_cast<int>(p);
            e.offset = found.offset;
            e.length = found.length;
            v->extents.push_back(e);
        }
        if (v->optical && !v->extents.empty()) return fail(l, "a volume is on a cdrom or on disks, not both");
        v->label = get(l, "label");
        v->fileSystem = get(l, "fs", v->optical ? "CDFS" : "FAT32");
        std::uint64_t n = 0;
        if (has(l, "free")) {
            if (!ParseUnsigned(get(l, "free"), &n, false)) return fail(l, "bad free");
            v->freeBytes = n;
            v->freeGiven = true;
        }
        std::string type = get(l, "type");
        if (!type.empty()) {
            static const std::map<std::string, std::uint32_t> types = {
                {"removable", hw::kDriveRemovable}, {"fixed", hw::kDriveFixed}, {"remote", hw::kDriveRemote},
                {"cdrom", hw::kDriveCdRom}, {"ramdisk", hw::kDriveRamDisk}};
            auto it = types.find(type);
            if (it == types.end()) return fail(l, "unknown type '" + type + "'");
            v->driveType = it->second;
        }
        if (!ParseUnsigned(get(l, "serial", "1234ABCD"), &n, true)) return fail(l, "bad serial");
        v->serialNumber = static_cast<std::uint32_t>(n);
        if (v->optical) {
            v->deviceName = "\\Device\\CdRom" + std::to_string(v->optical->number);
            v->parent = v->optical;
        } else {
            v->volumeNumber = volumeNumber++;
            v->deviceName = "\\Device\\HarddiskVolume" + std::to_string(v->volumeNumber);
            v->parent = v->extents.front().disk;
        }
        char inst[96];
        if (v->optical)
            std::snprintf(inst, sizeof inst, "STORAGE\\VOLUME\\CDROM%d", v->optical->number);
        else
            std::snprintf(inst, sizeof inst, "STORAGE\\VOLUME\\{%08X-0000-0000-0000-%012llX}", 0x5EED0000u + static_cast<unsigned>(v->volumeNumber),
                          static_cast<unsigned long long>(v->extents.front().offset));
        v->node = s.AddNode(volmgr, v, inst, "Generic volume", key(kVolumeClassKey, &volKey));
        std::string path = "\\\\?\\" + std::string(inst);
        for (std::size_t k = 4; k < path.size(); ++k) if (path[k] == '\\') path[k] = '#';
        path += "#" + GuidText(hw::kGuidVolumeInterface, true);
        s.AddInterface(hw::kGuidVolumeInterface, path, v->node, v);
        v->names.push_back(std::string(1, v->letter) + ":");
        v->names.push_back(Upper(StripPrefix(path)));
        v->names.push_back(Upper("GLOBALROOT" + v->deviceName));
    }

    // USB addresses in tree order.
    for (auto& o : s.objects) {
        if (o->kind != Kind::Controller) continue;
        std::uint16_t next = 1;
        std::function<void(Object*)> walk = [&](Object* owner) {
            for (auto& c : s.objects) {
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

    // Faults ("fault <kind> key=value ...").
    for (auto& l : lines) {
        if (l.kind != "fault") continue;
        const std::string& kind = l.id;
        std::uint64_t v = 0, w = 0;
        auto times = [&](const char* k, int* out) {
            std::string t = get(l, k, "always");
            if (t == "always") {
                *out = -1;
                return true;
            }
            std::uint64_t n;
            if (!ParseUnsigned(t, &n, false) || n > 1000000) return false;
            *out = static_cast<int>(n);
            return true;
        };
        if (kind == "bridge-copy") {
            Object* o = s.Find(get(l, "dock"));
            if (!o || o->kind != Kind::UsbDevice) return fail(l, "fault bridge-copy needs dock=<usb device id>");
            if (!times("times", &static_cast<UsbDevice*>(o)->bridgeFailures)) return fail(l, "bad times");
            continue;
        }
        Disk* d = s.FindDisk(get(l, "disk"));
        if (!d) return fail(l, "fault needs disk=<disk id>");
        if (kind == "unreadable") {
            if (!ParseUnsigned(get(l, "first"), &v, false) || !num(l, "count", 1, false, &w) || w == 0)
                return fail(l, "fault unreadable needs first= and count=");
            d->fault.unreadable.push_back({v, w});
        } else if (kind == "transfer-limit") {
            if (!ParseUnsigned(get(l, "bytes"), &v, false) || v == 0 || v > 0xFFFFFFFFu) return fail(l, "bad bytes");
            d->fault.transferLimit = static_cast<std::uint32_t>(v);
        } else if (kind == "write-fail") {
            if (!times("times", &d->fault.writeFails)) return fail(l, "bad times");
        } else if (kind == "vanish") {
            if (!ParseUnsigned(get(l, "after"), &v, false) || v > 1000000000) return fail(l, "bad after");
            d->fault.vanishAfter = static_cast<int>(v);
        } else {
            return fail(l, "unknown fault kind '" + kind + "'");
        }
    }

    for (auto& l : lines)
        for (auto& k : l.keys)
            if (!l.used.count(k.first)) return fail(l, "unknown key '" + k.first + "'");
    return true;
}

// ---- hot-plug ----

void Machine::State::RemoveObjects(Object* o, bool queue) {
    std::vector<Object*> below;
    CollectBelow(o, &below);
    std::vector<Object*> gone;
    for (auto* b : below)
        if (Present(b)) gone.push_back(b);
    std::uint32_t mask = LetterMask(VolumesOf(gone));
    o->plugged = false;
    for (auto* b : below) ++b->epoch;
    NotifyVolumes(mask, 0, hw::kDbtDeviceRemoveComplete, queue);
    NotifyInterfaces(gone, hw::kDbtDeviceRemoveComplete, queue);
    Notify(0, hw::kDbtDevNodesChanged, {}, queue);
}

bool Machine::Unplug(const std::string& id) {
    std::deque<PendingChange> out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Object* o = s_->Find(id);
        if (!o || !s_->Present(o)) return false;
        s_->RemoveObjects(o, false);
        out.swap(s_->pending);
    }
    for (auto& c : out) s_->Deliver(c);
    return true;
}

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

bool Machine::EjectMedia(const std::string& id) {
    std::deque<PendingChange> out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Object* o = s_->Find(id);
        if (!o || !s_->Present(o)) return false;
        std::vector<Object*> below;
        s_->CollectBelow(o, &below);
        if (o->kind == Kind::Optical) {
            auto* c = static_cast<Optical*>(o);
            if (!c->mediaPresent) return false;
            c->mediaPresent = false;
        } else if (o->kind == Kind::Disk) {
            auto* d = static_cast<Disk*>(o);
            if (!d->mediaPresent) return false;
            d->mediaPresent = false;
        } else {
            return false;
        }
        s_->NotifyVolumes(LetterMask(s_->VolumesOf(below)), hw::kDbtfMedia, hw::kDbtDeviceRemoveComplete, false);
        out.swap(s_->pending);
    }
    for (auto& c : out) s_->Deliver(c);
    return true;
}

bool Machine::InsertMedia(const std::string& id) {
    std::deque<PendingChange> out;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Object* o = s_->Find(id);
        if (!o || !s_->Present(o)) return false;
        std::vector<Object*> below;
        s_->CollectBelow(o, &below);
        if (o->kind == Kind::Optical) {
            auto* c = static_cast<Optical*>(o);
            if (c->mediaPresent || c->blocks == 0) return false;
            c->mediaPresent = true;
        } else if (o->kind == Kind::Disk) {
            auto* d = static_cast<Disk*>(o);
            if (d->mediaPresent) return false;
            d->mediaPresent = true;
        } else {
            return false;
        }
        s_->NotifyVolumes(LetterMask(s_->VolumesOf(below)), hw::kDbtfMedia, hw::kDbtDeviceArrival, false);
        out.swap(s_->pending);
    }
    for (auto& c : out) s_->Deliver(c);
    return true;
}

bool Machine::IsPresent(const std::string& id) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Object* o = s_->Find(id);
    return o && s_->Present(o);
}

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

bool Machine::FaultUnreadable(const std::string& disk, std::uint64_t first, std::uint64_t count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    if (!d || count == 0) return false;
    d->fault.unreadable.push_back({first, count});
    return true;
}

bool Machine::FaultTransferLimit(const std::string& disk, std::uint32_t maxBytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    if (!d) return false;
    d->fault.transferLimit = maxBytes;
    return true;
}

bool Machine::FaultWriteFails(const std::string& disk, int times) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    if (!d) return false;
    d->fault.writeFails = times;
    return true;
}

bool Machine::FaultVanishAfter(const std::string& disk, int transfers) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
    if (!d) return false;
    d->fault.vanishAfter = transfers;
    return true;
}

bool Machine::FaultBridgeCopy(const std::string& dock, int times) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Object* o = s_->Find(dock);
    if (!o || o->kind != Kind::UsbDevice) return false;
    static_cast<UsbDevice*>(o)->bridgeFailures = times;
    return true;
}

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
    return d ? d->audit : std::vector<SimWrite>();
}

bool Machine::NeverWritten(const std::string& disk) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Disk* d = s_->FindDisk(disk);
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

void Machine::Sleep(std::uint32_t milliseconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    s_->slept += milliseconds;
}

// ---- setup API ----

hw::DevInfoSet Machine::GetClassDevs(const hw::Guid& classId, std::uint32_t flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!(flags & hw::kDigcfDeviceInterface)) {
        t_lastError = hw::kErrorInvalidParameter;
        return hw::kInvalidDevInfo;
    }
    std::vector<const Interface*> list;
    for (auto& i : s_->interfaces) {
        if (i.classId != classId) continue;
        if ((flags & hw::kDigcfPresent) && !s_->NodePresent(i.node)) continue;
        list.push_back(&i);
    }
    hw::DevInfoSet set = s_->nextSet;
    s_->nextSet += 4;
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
    s_->setClass.erase(set);
}

// ---- configuration manager ----

std::uint32_t Machine::GetChild(hw::DevInst* child, hw::DevInst node) {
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
    if (!n->parent) return hw::kCrNoSuchDevNode;
    if (parent) *parent = n->parent;
    return hw::kCrSuccess;
}

std::uint32_t Machine::GetDeviceIdSize(std::uint32_t* length, hw::DevInst node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node* n = s_->NodeOf(node);
    if (!n || !s_->NodePresent(n)) return hw::kCrInvalidDevNode;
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
    if (!value || value->empty()) {
        *length = 0;
        return hw::kCrNoSuchValue;
    }
    std::uint32_t need = static_cast<std::uint32_t>(value->size() + 1);
    if (regType) *regType = hw::kRegSz;
    if (!buffer || *length < need) {
        *length = need;
        return hw::kCrBufferSmall;
    }
    std::memcpy(buffer, value->c_str(), need);
    *length = need;
    return hw::kCrSuccess;
}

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
        first.swap(s_->pending);
    }
    for (auto& c : first) s_->Deliver(c);
    std::deque<PendingChange> second;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!s_->Present(o)) {
            if (vetoType) *vetoType = 0;
            return hw::kCrSuccess;
        }
        std::vector<Object*> below;
        s_->CollectBelow(o, &below);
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
        } else if (o->kind == Kind::Controller && Upper(static_cast<Controller*>(o.get())->hubName) == name) {
            match = true;
            r = Role::RootHub;
        } else if (o->kind == Kind::Hub && Upper(static_cast<Hub*>(o.get())->hubName) == name) {
            match = true;
            r = Role::Hub;
        }
        if (!match) continue;
        if (!s.Present(o.get()) || (o->node && !s.NodePresent(o->node))) return nullptr;
        if (role) *role = r;
        return o.get();
    }
    return nullptr;
}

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
    if (disposition != hw::kOpenExisting) {
        t_lastError = hw::kErrorAccessDenied;
        return hw::kInvalidHandle;
    }
    std::string name = Upper(StripPrefix(raw));
    OpenHandle h;
    h.access = access;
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
        if (storage && !s.rawAccess && (access & (hw::kGenericRead | hw::kGenericWrite))) {
            t_lastError = hw::kErrorAccessDenied;
            return hw::kInvalidHandle;
        }
        h.target = found;
        h.role = role;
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
    if (it == s_->handles.end()) {
        t_lastError = hw::kErrorInvalidHandle;
        return false;
    }
    s_->handles.erase(it);
    return true;
}

// ---- drive letters ----

namespace {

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

}  // namespace

std::uint32_t Machine::LogicalDrives() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::uint32_t m = 0;
    for (auto& o : s_->objects) {
        if (o->kind != Kind::Volume) continue;
        auto* v = static_cast<Volume*>(o.get());
        if (s_->NodePresent(v->node)) m |= 1u << (v->letter - 'A');
    }
    return m;
}

std::uint32_t Machine::DriveType(const std::string& root) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Volume* v = VolumeOfRoot(*s_, root);
    if (!v) return hw::kDriveNoRootDir;
    if (v->driveType) return v->driveType;
    if (v->optical) return hw::kDriveCdRom;
    return v->extents.front().disk->removable ? hw::kDriveRemovable : hw::kDriveFixed;
}

bool Machine::QueryDosDeviceTarget(const std::string& name, std::string* target) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    Volume* v = VolumeOfRoot(*s_, root);
    if (!v) {
        t_lastError = hw::kErrorPathNotFound;
        return false;
    }
    if (!VolumeMounted(v)) {
        t_lastError = hw::kErrorNotReady;
        return false;
    }
    std::uint64_t total = VolumeBytes(v);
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
    Volume* v = VolumeOfRoot(*s_, root);
    if (!v) {
        t_lastError = hw::kErrorPathNotFound;
        return false;
    }
    if (!VolumeMounted(v)) {
        t_lastError = hw::kErrorNotReady;
        return false;
    }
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
    if (!window) {
        t_lastError = hw::kErrorInvalidParameter;
        return 0;
    }
    hw::Notification n = s_->nextNotification;
    s_->nextNotification += 4;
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
    s_->listener = std::move(listener);
}

// ---- HID library ----

namespace {

Hid* HidOf(Machine::State& s, hw::Handle handle) {
    auto it = s.handles.find(handle);
    if (it == s.handles.end() || it->second.role != Role::Hid) return nullptr;
    if (!s.Present(it->second.target) || s.Epochs(it->second.target) != it->second.epochs) return nullptr;
    return static_cast<Hid*>(it->second.target);
}

}  // namespace

bool Machine::HidGetHidGuid(hw::Guid* classId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    if (text) text->assign(h->productName.begin(), h->productName.end());
    return true;
}

}  // namespace sim
