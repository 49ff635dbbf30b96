// Simulated machine: sector transfers and the device I/O control requests with the system's layouts.
#include "sim/machine_internal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace sim {

#ifdef _WIN32
// Serves sector reads and writes and device I/O control requests for simulated disks, volumes,
// optical drives and USB hubs, with image files as the media. ReadAt and WriteAt go through
// MoveSectors, which checks the handle and maps volume ranges onto disk extents before DiskRead,
// DiskWrite or OpticalRead touch an image. IoControl copies its input, finds the handle, and
// builds each answer as little-endian bytes that a Reply copies out or turns into an error code.
// Both paths hold the machine's recursive mutex, and the helpers below them take no lock of their
// own. The read delay and the write observer are process-wide, not per machine.
void SimScheduleFlush(Machine* machine);
#endif

namespace {

bool SeekTo(std::FILE* f, std::uint64_t offset) { return SeekImage(f, offset); }

// Both ranges are half-open. For a bad range of 5 sectors from 10, a request starting at 15 misses
// it (15 < 15 is false), while one starting at 14, or one of 3 sectors from 8, hits it.
bool Overlaps(const SectorRange& r, std::uint64_t first, std::uint64_t count) {
    return first < r.first + r.count && r.first < first + count;
}

}  // namespace

namespace {
// Holds the id of the one disk whose reads are slowed. It is compared with Object::id, so disks
// with that id in different machines are slowed alike.
std::string g_readDelayDisk;
long g_readDelayMs = 0;
}  // namespace

// Replaces the earlier setting, so at most one disk id is slowed at a time. A delay of zero or
// less switches the slowing off, whatever id is given.
void SetReadDelay(const std::string& disk, long milliseconds) {
    g_readDelayDisk = disk;
    g_readDelayMs = milliseconds;
}

// Checks the request in a fixed order, and the first check that fails decides the error code; on
// success *error is left untouched. The partition table readers use this too, so missing media,
// unreadable sectors and the transfer limit affect them as they affect host reads.
bool DiskRead(Disk* d, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* error) {
    // The sleep comes before the checks, so a read that is then refused is delayed as well. A
    // caller that holds the machine lock keeps it meanwhile, and other requests to that machine
    // wait.
    if (g_readDelayMs > 0 && d->id == g_readDelayDisk)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_readDelayMs));
    if (!d->mediaPresent) {
        *error = hw::kErrorNotReady;
        return false;
    }
    // Offset and size must both be whole sectors, which makes the divisions below exact: with
    // 512-byte sectors, offset 1024 and size 512 pass, size 100 does not.
    if (offset % d->sectorSize || size % d->sectorSize) {
        *error = hw::kErrorInvalidParameter;
        return false;
    }
    // A limit of 0 means no limit, and a request of exactly the limit still passes.
    if (d->fault.transferLimit && size > d->fault.transferLimit) {
        *error = hw::kErrorNoSystemResources;
        return false;
    }
    std::uint64_t first = offset / d->sectorSize, count = size / d->sectorSize;
    // A request may end exactly at the last sector: on a disk of 100 sectors, 2 sectors from 98
    // pass (100 > 100 is false) and 3 sectors from 98 fail.
    if (first + count > d->sectors) {
        *error = hw::kErrorSectorNotFound;
        return false;
    }
    // One bad sector fails the whole request before the image is read, so the buffer stays as it
    // was. A caller that wants the good sectors around it has to ask for them in smaller pieces.
    for (auto& r : d->fault.unreadable)
        if (Overlaps(r, first, count)) {
            *error = hw::kErrorCrc;
            return false;
        }
    // An empty read succeeds only here, after the checks, so it still reports missing media or a
    // start beyond the end of the disk.
    if (size == 0) return true;
    if (!ReadImageAt(d->file, offset, buffer, size)) {
        *error = hw::kErrorReadFault;
        return false;
    }
    return true;
}

namespace {
// Called by DiskWrite before the image changes; null means nobody is watching.
WriteObserver g_writeObserver = nullptr;

// A "fault corrupt" byte that a write has just covered gets another value on the disk: what was
// written does not stay as it was.
void CorruptWritten(Disk* d, std::uint64_t offset, const void* buffer, std::uint32_t size) {
    for (std::uint64_t byte : d->fault.corrupt) {
        // The first comparison must come first: it keeps the unsigned subtraction from wrapping.
        // For a write of 512 bytes at 512, bytes 512 to 1023 match, and 511 and 1024 do not.
        if (byte < offset || byte - offset >= size) continue;
        // The new value is the inverse of the byte just written, not of what the disk held, so
        // 0x0F ends up as 0xF0 however often the same write is repeated.
        const std::uint8_t changed = static_cast<std::uint8_t>(static_cast<const std::uint8_t*>(buffer)[byte - offset] ^ 0xFF);
        // DiskWrite reports success whatever happens here; the changed byte shows only when the
        // sector is read back.
        if (SeekTo(d->file, byte)) {
            std::fwrite(&changed, 1, 1, d->file);
            std::fflush(d->file);
        }
    }
}
}  // namespace

// Keeps a single observer: a new one replaces the old one, and null turns the calls off.
void SetWriteObserver(WriteObserver observer) { g_writeObserver = observer; }

// Runs the same media, alignment and range checks as DiskRead, then writes, flushes and records
// the write in the disk's audit list. The source matters: the transfer limit and the injected
// write failures apply only to SimWrite::Host, so partition table writes made with
// SimWrite::Layout pass by them.
bool DiskWrite(Disk* d, std::uint64_t offset, const void* buffer, std::uint32_t size, SimWrite::Source source,
               std::uint32_t* error) {
    if (!d->mediaPresent) {
        *error = hw::kErrorNotReady;
        return false;
    }
    if (offset % d->sectorSize || size % d->sectorSize) {
        *error = hw::kErrorInvalidParameter;
        return false;
    }
    if (!d->writable) {
        *error = hw::kErrorWriteProtect;
        return false;
    }
    if (source == SimWrite::Host && d->fault.transferLimit && size > d->fault.transferLimit) {
        *error = hw::kErrorNoSystemResources;
        return false;
    }
    std::uint64_t first = offset / d->sectorSize, count = size / d->sectorSize;
    if (first + count > d->sectors) {
        *error = hw::kErrorSectorNotFound;
        return false;
    }
    // A positive count is used up one failure at a time: with 2, the next two host writes fail and
    // the third goes through. A negative count is not changed and fails each host write. Requests
    // refused by the checks above do not use up a failure.
    if (source == SimWrite::Host && d->fault.writeFails != 0) {
        if (d->fault.writeFails > 0) --d->fault.writeFails;
        *error = hw::kErrorIoDevice;
        return false;
    }
    // An empty write changes nothing, so it is neither shown to the observer nor audited. It comes
    // after the fault check and can therefore still use up an injected failure.
    if (size == 0) return true;
    // The observer hears of the write while the image still holds the old data, and also when the
    // write itself then fails. The audit list, in contrast, gets only writes that succeeded.
    if (g_writeObserver) {
        SimWrite intent;
        intent.first = first;
        intent.count = count;
        intent.source = source;
        g_writeObserver(d->id, intent);
    }
    // The flush brings a buffered write error out here, while it can still be reported, and lets
    // the same stream be read next, which C does not allow straight after a write.
    if (!SeekTo(d->file, offset) || std::fwrite(buffer, 1, size, d->file) != size || std::fflush(d->file) != 0) {
        *error = hw::kErrorWriteFault;
        return false;
    }
    // Must follow the successful write, because it overwrites single bytes of what was just
    // stored.
    CorruptWritten(d, offset, buffer, size);
    SimWrite w;
    w.first = first;
    w.count = count;
    w.source = source;
    d->audit.push_back(w);
    return true;
}

// Reads whole blocks of a disc image. It has none of the disk's fault, delay or limit handling,
// and works in blockLength units where DiskRead works in sectors.
bool OpticalRead(Optical* o, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* error) {
    // A drive that claims media but has no open image file counts as not ready too, which keeps
    // the null file away from the read below.
    if (!o->mediaPresent || !o->file) {
        *error = hw::kErrorNotReady;
        return false;
    }
    if (offset % o->blockLength || size % o->blockLength) {
        *error = hw::kErrorInvalidParameter;
        return false;
    }
    if (offset / o->blockLength + size / o->blockLength > o->blocks) {
        *error = hw::kErrorSectorNotFound;
        return false;
    }
    // An empty read skips the seek and the read and succeeds.
    if (size && (!SeekTo(o->file, offset) || std::fread(buffer, 1, size, o->file) != size)) {
        *error = hw::kErrorReadFault;
        return false;
    }
    return true;
}

// Lists four entries per table sector, with empty and container entries kept in place under number
// 0. Returns false only when sector 0 cannot be read. A readable disk without a table gives true
// and an empty list, which callers use to tell a raw disk from one whose table has only empty
// entries.
bool ReadPartitionTable(Disk* d, std::vector<PartitionEntry>* entries, std::uint32_t* signature) {
    entries->clear();
    *signature = 0;
    std::vector<std::uint8_t> sector(d->sectorSize);
    std::uint32_t err = 0;
    if (!DiskRead(d, 0, sector.data(), d->sectorSize, &err)) return false;
    // Without the 55 AA mark at the end of the sector, the table bytes mean nothing: the result is
    // an empty list and signature 0.
    if (sector[510] != 0x55 || sector[511] != 0xAA) return true;
    *signature = LoadLe32(&sector[440]);
    // Runs on across the table sectors, so logical partitions are numbered straight after the
    // primaries that exist: two primaries and two logicals get 1, 2, 3 and 4.
    int number = 1;
    std::uint64_t extendedStart = 0;
    // Decodes one 16-byte entry. A partition starts relative to the sector of its own table, but a
    // link inside the extended partition is relative to that partition's start. With the extended
    // partition at 1000, a link of 500 leads to the table at 1500, and a partition entry of 63 in
    // that table starts at 1563.
    auto entryAt = [&](const std::uint8_t* e, std::uint64_t base, bool logicalTable) {
        PartitionEntry p;
        p.type = e[4];
        p.boot = e[0] == 0x80;
        std::uint32_t rel = LoadLe32(e + 8), len = LoadLe32(e + 12);
        p.container = p.type == 0x05 || p.type == 0x0F || p.type == 0x85;
        std::uint64_t start = (p.container && logicalTable) ? extendedStart + rel : base + rel;
        // An empty entry keeps offset, length and hidden at 0, even if its other bytes are not
        // zero.
        if (p.type != 0) {
            p.offset = start * d->sectorSize;
            p.length = static_cast<std::uint64_t>(len) * d->sectorSize;
            // This is the relative start as stored, 63 in the example above, not the absolute
            // sector.
            p.hidden = rel;
        }
        // Containers and empty slots do not use up a number, so the numbers have no gaps.
        if (p.type != 0 && !p.container) p.number = number++;
        return p;
    };
    std::uint64_t nextTable = 0;
    for (int i = 0; i < 4; ++i) {
        PartitionEntry p = entryAt(&sector[446 + 16 * i], 0, false);
        // Only the first container in sector 0 is followed; its start is also the base for the
        // links that come later.
        if (p.container && !extendedStart) {
            extendedStart = p.offset / d->sectorSize;
            nextTable = extendedStart;
        }
        entries->push_back(p);
    }
    // Logical partitions: one table sector per link, at most 64 of them.
    for (int guard = 0; nextTable && guard < 64; ++guard) {
        // A link that cannot be read or has no mark ends the walk, yet the function still returns
        // true with the entries found so far.
        if (!DiskRead(d, nextTable * d->sectorSize, sector.data(), d->sectorSize, &err)) break;
        if (sector[510] != 0x55 || sector[511] != 0xAA) break;
        std::uint64_t here = nextTable;
        nextTable = 0;
        for (int i = 0; i < 4; ++i) {
            PartitionEntry p = entryAt(&sector[446 + 16 * i], here, true);
            // The first container entry names the next table. When there is none, nextTable stays
            // 0 and the loop ends.
            if (p.container && !nextTable) nextTable = p.offset / d->sectorSize;
            entries->push_back(p);
        }
        // A link that points to its own sector ends the walk at once; longer loops are stopped by
        // the limit of 64.
        if (nextTable == here) break;
    }
    return true;
}

bool ReadGptTable(Disk* d, hw::GptDisk* gpt) {
    if (!d->mediaPresent) return false;
    // One sector at a time, as the table walk of ReadPartitionTable: a transfer limit of the host
    // side never hides the table; an unreadable sector fails that table only.
    auto read = [d](std::uint64_t lba, std::uint32_t count, void* buffer) {
        std::uint32_t err = 0;
        // Comparing against the remaining sectors avoids adding lba and count, which could wrap.
        // On a disk of 1000 sectors, 34 sectors from 990 are refused because only 10 remain.
        if (count == 0 || lba > d->sectors || count > d->sectors - lba) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (std::uint32_t i = 0; i < count; ++i)
            if (!DiskRead(d, (lba + i) * d->sectorSize, out + std::size_t(i) * d->sectorSize, d->sectorSize, &err)) return false;
        return true;
    };
    return hw::ReadGpt(read, d->sectors, d->sectorSize, gpt);
}

// Looks in the GPT first and in the MBR only when there is no sound GPT, so the protective MBR
// entry of a GPT disk is not taken for a partition.
bool FindPartition(Disk* d, int number, PartitionEntry* entry) {
    hw::GptDisk gpt;
    if (ReadGptTable(d, &gpt)) {
        // Numbers start at 1 and the vector at 0. The range test must come before the index below.
        if (number < 1 || static_cast<std::size_t>(number) > gpt.Entries.size()) return false;
        const hw::GptEntry& g = gpt.Entries[static_cast<std::size_t>(number) - 1];
        // Type and boot flag keep their defaults, 0 and false, since a GPT entry has no MBR type
        // byte.
        PartitionEntry p;
        p.number = number;
        p.offset = g.FirstLba * d->sectorSize;
        // LastLba is the last sector inside the partition, hence the + 1: sectors 2048 to 4095 are
        // 2048 sectors, or 1048576 bytes with 512-byte sectors.
        p.length = (g.LastLba - g.FirstLba + 1) * d->sectorSize;
        // The field has 32 bits. A start beyond them is held at 0xFFFFFFFF instead of wrapping to
        // a small, plausible number.
        p.hidden = static_cast<std::uint32_t>(std::min<std::uint64_t>(g.FirstLba, 0xFFFFFFFFu));
        *entry = p;
        return true;
    }
    std::vector<PartitionEntry> parts;
    std::uint32_t sig = 0;
    // The result needs no check: a failed read leaves the list empty and the search below finds
    // nothing.
    ReadPartitionTable(d, &parts, &sig);
    for (auto& p : parts)
        if (p.number == number) {
            *entry = p;
            return true;
        }
    return false;
}

namespace {

// ---- reply helpers ----

struct Reply {
    // The caller's buffer; may be null, which the methods below test before copying.
    void* out;
    std::uint32_t outSize;
    // Optional: null when the caller does not want the byte count.
    std::uint32_t* bytes;
    std::uint32_t error = 0;

    // Whole answer or error 122.
    bool Whole(const std::vector<std::uint8_t>& data) {
        if (outSize < data.size() || (!out && !data.empty())) return Fail(hw::kErrorInsufficientBuffer);
        if (!data.empty()) std::memcpy(out, data.data(), data.size());
        if (bytes) *bytes = static_cast<std::uint32_t>(data.size());
        return true;
    }
    // As much as fits (at least `minimum` bytes), success.
    bool Partial(const std::vector<std::uint8_t>& data, std::uint32_t minimum) {
        // A buffer of size 0 and one that is merely too small, or null, get different error codes.
        // Requests that need another code for a short buffer test outSize themselves before they
        // call this.
        if (outSize < minimum || !out) return Fail(outSize == 0 ? hw::kErrorInsufficientBuffer : hw::kErrorInvalidParameter);
        std::uint32_t n = std::min<std::uint32_t>(outSize, static_cast<std::uint32_t>(data.size()));
        std::memcpy(out, data.data(), n);
        if (bytes) *bytes = n;
        return true;
    }
    bool None() {
        if (bytes) *bytes = 0;
        return true;
    }
    // Returns false so that a caller can fail and return in one expression. The code stays in
    // error until the done lambda of IoControl passes it to SetLastError.
    bool Fail(std::uint32_t e) {
        error = e;
        if (bytes) *bytes = 0;
        return false;
    }
};

// The header is 4 bytes without the index and 8 with it. The stored length covers header, name and
// terminator: "AB" gives 4 + 2 * 3 = 10 without an index and 14 with one. An empty name still
// yields a valid answer of header plus terminator.
std::vector<std::uint8_t> WideName(std::uint32_t header, const std::string& name, std::uint32_t index, bool withIndex) {
    // [connection index (4)] + actual length (4) + UTF-16 name with terminator.
    std::uint32_t total = header + static_cast<std::uint32_t>(2 * (name.size() + 1));
    std::vector<std::uint8_t> r(total, 0);
    std::uint32_t at = 0;
    if (withIndex) {
        StoreLe32(&r[0], index);
        at = 4;
    }
    StoreLe32(&r[at], total);
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended to 0xFFxx. The
    // terminator is already there from the zero fill.
    for (std::size_t i = 0; i < name.size(); ++i) StoreLe16(&r[header + 2 * i], static_cast<unsigned char>(name[i]));
    return r;
}

// Gives exactly n characters, cutting a long text and filling a short one with spaces: "KVEXSIM"
// becomes "KVEXSIM " for 8.
std::string Padded(const std::string& s, std::size_t n) {
    std::string r = s.substr(0, n);
    r.resize(n, ' ');
    return r;
}

// A fixed part of 40 bytes followed by zero-terminated strings that the fixed part refers to by
// offset from the start, 0 meaning absent. With a vendor given, the strings start at 40 (vendor, 8
// + 1), 49 (product, 16 + 1), 66 (revision, 4 + 1) and 71 (serial).
std::vector<std::uint8_t> StorageDescriptor(std::uint8_t deviceType, bool removable, std::uint32_t bus, const std::string& vendor,
                                            const std::string& product, const std::string& revision, const std::string& serial) {
    std::vector<std::uint8_t> r(40, 0);
    auto add = [&](const std::string& t) -> std::uint32_t {
        if (t.empty()) return 0;
        std::uint32_t at = static_cast<std::uint32_t>(r.size());
        r.insert(r.end(), t.begin(), t.end());
        r.push_back(0);
        return at;
    };
    StoreLe32(&r[0], 40);  // version
    r[8] = deviceType;
    r[9] = 0;
    r[10] = removable ? 1 : 0;
    r[11] = 0;
    // The strings are appended before their offsets are stored, because appending may move the
    // vector's memory and a pointer such as &r[12] taken earlier would dangle.
    std::uint32_t v = add(vendor.empty() ? std::string() : Padded(vendor, 8));
    std::uint32_t p = add(Padded(product, 16));
    std::uint32_t rv = add(Padded(revision, 4));
    std::uint32_t sn = add(serial);
    StoreLe32(&r[12], v);
    StoreLe32(&r[16], p);
    StoreLe32(&r[20], rv);
    StoreLe32(&r[24], sn);
    StoreLe32(&r[28], bus);
    StoreLe32(&r[32], 0);
    // The total size is known only now. It lets a caller that passed just the first 8 bytes learn
    // how large a buffer to bring.
    StoreLe32(&r[4], static_cast<std::uint32_t>(r.size()));
    return r;
}

// Uses the customary 255 heads and 63 sectors, 16065 sectors per cylinder, rounded down: 1000000
// sectors give 62 cylinders, which cover only 996030. The exact size has to come from the length
// requests. Media type 11 is removable, 12 is fixed.
std::vector<std::uint8_t> Geometry(std::uint64_t sectors, std::uint32_t sectorSize, bool removable) {
    std::vector<std::uint8_t> r(24, 0);
    const std::uint32_t heads = 255, spt = 63;
    StoreLe64(&r[0], sectors / (heads * spt));
    StoreLe32(&r[8], removable ? 11 : 12);
    StoreLe32(&r[12], heads);
    StoreLe32(&r[16], spt);
    StoreLe32(&r[20], sectorSize);
    return r;
}

std::vector<std::uint8_t> PartitionInfo(std::uint64_t offset, std::uint64_t length, std::uint32_t hidden, std::uint32_t number,
                                        std::uint8_t type, bool boot) {
    std::vector<std::uint8_t> r(32, 0);
    StoreLe64(&r[0], offset);
    StoreLe64(&r[8], length);
    StoreLe32(&r[16], hidden);
    StoreLe32(&r[20], number);
    r[24] = type;
    r[25] = boot ? 1 : 0;
    // The recognized flag: set for an ordinary partition such as type 7, clear for empty entries
    // and for the three container types.
    r[26] = (type != 0 && type != 0x05 && type != 0x0F && type != 0x85) ? 1 : 0;
    r[27] = 0;
    return r;
}

// CHS triple of an LBA for a partition table entry (255 heads, 63 sectors; FE FF FF above the limit).
void Chs(std::uint64_t lba, std::uint8_t* p) {
    // Cylinder numbers have 10 bits, so 1024 * 255 * 63 = 16450560 is the first sector that cannot
    // be expressed.
    if (lba >= 1024ull * 255 * 63) {
        p[0] = 0xFE;
        p[1] = 0xFF;
        p[2] = 0xFF;
        return;
    }
    std::uint32_t c = static_cast<std::uint32_t>(lba / (255 * 63));
    // Sector 2048 has cylinder 0, head 2048 / 63 = 32 and sector 2048 % 63 + 1 = 33, stored as the
    // bytes 20 21 00. Sectors count from 1, heads and cylinders from 0.
    std::uint32_t h = static_cast<std::uint32_t>((lba / 63) % 255);
    std::uint32_t s = static_cast<std::uint32_t>(lba % 63 + 1);
    p[0] = static_cast<std::uint8_t>(h);
    // The top two bits of the cylinder share this byte with the 6-bit sector number: cylinder 1023
    // puts C0 here and FF in the next byte.
    p[1] = static_cast<std::uint8_t>((s & 0x3F) | ((c >> 2) & 0xC0));
    p[2] = static_cast<std::uint8_t>(c & 0xFF);
}

// Turns a 32-byte record as PartitionInfo builds it into a 16-byte table entry, the reverse of
// what entryAt in ReadPartitionTable does. The base is the sector the start is stored relative to:
// start 1563 with base 1500 is stored as 63. Type 0 leaves the entry zeroed.
void TableEntry(std::uint8_t* e, const std::uint8_t* info, std::uint64_t base, std::uint32_t sectorSize) {
    std::memset(e, 0, 16);
    std::uint8_t type = info[24];
    if (type == 0) return;
    std::uint64_t start = LoadLe64(info) / sectorSize, count = LoadLe64(info + 8) / sectorSize;
    e[0] = info[25] ? 0x80 : 0;
    Chs(start, e + 1);
    e[4] = type;
    // The end address names the last sector inside the partition. An empty partition uses its
    // start, so that count - 1 does not wrap.
    Chs(start + (count ? count - 1 : 0), e + 5);
    StoreLe32(e + 8, static_cast<std::uint32_t>(start - base));
    StoreLe32(e + 12, static_cast<std::uint32_t>(count));
}

}  // namespace

// ---- transfers ----

namespace {

// Counts a transfer against a disk's vanish fault; true when the disk just vanished.
bool CountVanish(Machine::State& s, Disk* d, bool* queued) {
    // A negative count means no fault. Otherwise it is the number of transfers still let through:
    // with 2, two succeed and the third makes the disk vanish.
    if (d->fault.vanishAfter < 0) return false;
    if (d->fault.vanishAfter > 0) {
        --d->fault.vanishAfter;
        return false;
    }
    // Disarmed before the removal, so the fault strikes once and a disk plugged in again works on.
    d->fault.vanishAfter = -1;
    // What goes is the object the disk hangs on, or the disk itself when it hangs on nothing. The
    // notifications are queued, since the machine lock is held here; the caller schedules their
    // delivery after releasing it.
    Object* carrier = d->parent ? d->parent : d;
    s.RemoveObjects(carrier, true);
    *queued = true;
    return true;
}

}  // namespace

// Common path of ReadAt and WriteAt, called with the machine lock held. A non-null wbuf makes it a
// write, so exactly one of the two buffers is in use. *done becomes size only when the whole
// transfer succeeded, and *queued tells the caller that notifications wait.
static bool MoveSectors(Machine& m, Machine::State& s, hw::Handle handle, std::uint64_t offset, void* rbuf, const void* wbuf,
                     std::uint32_t size, std::uint32_t* done, std::uint32_t* error, bool* queued) {
    if (done) *done = 0;
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) {
        *error = hw::kErrorInvalidHandle;
        return false;
    }
    OpenHandle& h = it->second;
    // A gateway handle stands for no device until IoControl has bound it to one.
    if (h.role == Role::Gateway || !h.target) {
        *error = hw::kErrorInvalidFunction;
        return false;
    }
    // Presence alone is not enough: a disk that was unplugged and plugged in again is present, but
    // its epoch has moved on and handles from before stay dead.
    if (!s.Present(h.target) || s.Epochs(h.target) != h.epochs) {
        *error = hw::kErrorDeviceNotConnected;
        return false;
    }
    bool write = wbuf != nullptr;
    if (write && !(h.access & hw::kGenericWrite)) {
        *error = hw::kErrorAccessDenied;
        return false;
    }
    if (!write && !(h.access & hw::kGenericRead)) {
        *error = hw::kErrorAccessDenied;
        return false;
    }
    (void)m;
    bool ok = false;
    if (h.role == Role::Disk) {
        auto* d = static_cast<Disk*>(h.target);
        // Counted before the transfer is checked, so a request that DiskRead or DiskWrite would
        // refuse counts as well.
        if (CountVanish(s, d, queued)) {
            *error = hw::kErrorDeviceNotConnected;
            return false;
        }
        ok = write ? DiskWrite(d, offset, wbuf, size, SimWrite::Host, error) : DiskRead(d, offset, rbuf, size, error);
        if (ok && s.timing) s.timing->Host(d, offset, size, write ? wbuf : rbuf, write);
    } else if (h.role == Role::Volume) {
        auto* v = static_cast<Volume*>(h.target);
        if (v->optical) {
            if (write) {
                *error = hw::kErrorWriteProtect;
                return false;
            }
            ok = OpticalRead(v->optical, offset, rbuf, size, error);
        } else {
            // Map the volume range onto its extents.
            std::uint64_t total = 0;
            for (auto& e : v->extents) total += e.length;
            // The first extent's disk sets the sector size for the volume. A volume without an
            // optical drive must therefore have at least one extent.
            std::uint32_t ss = v->extents.front().disk->sectorSize;
            if (offset % ss || size % ss) {
                *error = hw::kErrorInvalidParameter;
                return false;
            }
            if (offset + size > total) {
                *error = hw::kErrorSectorNotFound;
                return false;
            }
            // Done for the whole list before data moves, so a disk that vanishes here does not
            // leave the request half carried out. Extents outside the requested range count too,
            // and a disk holding two extents counts twice.
            for (auto& e : v->extents)
                if (CountVanish(s, e.disk, queued)) {
                    *error = hw::kErrorDeviceNotConnected;
                    return false;
                }
            ok = true;
            // pos is the position in the volume, base the volume position where the current extent
            // begins. With extents of 1 MiB and 2 MiB, 64 KiB starting 32 KiB before the border
            // become 32 KiB at the end of the first and 32 KiB at offset 0 of the second.
            std::uint64_t pos = offset, base = 0;
            std::uint32_t moved = 0;
            for (auto& e : v->extents) {
                if (!ok || moved == size) break;
                if (pos >= base + e.length) {
                    base += e.length;
                    continue;
                }
                std::uint64_t within = pos - base;
                std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - moved, e.length - within));
                // If a later piece fails, the earlier ones stay transferred, but the loop ends and
                // the caller sees a failure with a count of 0.
                ok = write ? DiskWrite(e.disk, e.offset + within, static_cast<const std::uint8_t*>(wbuf) + moved, n, SimWrite::Host, error)
                           : DiskRead(e.disk, e.offset + within, static_cast<std::uint8_t*>(rbuf) + moved, n, error);
                // Each piece is charged to the disk it touched, with the matching part of the
                // buffer, because the timing model links reads and writes by buffer address.
                if (ok && s.timing)
                    s.timing->Host(e.disk, e.offset + within, n,
                                   write ? static_cast<const std::uint8_t*>(wbuf) + moved
                                         : static_cast<const std::uint8_t*>(rbuf) + moved,
                                   write);
                moved += n;
                pos += n;
                base += e.length;
            }
        }
    } else if (h.role == Role::Optical) {
        if (write) {
            *error = hw::kErrorWriteProtect;
            return false;
        }
        ok = OpticalRead(static_cast<Optical*>(h.target), offset, rbuf, size, error);
    } else {
        *error = hw::kErrorInvalidFunction;
        return false;
    }
    if (ok && done) *done = size;
    return ok;
}

// Refuses a null buffer before taking the lock, then runs MoveSectors under it. Scheduling the
// flush and setting the last error happen after the lock is released, the error last.
bool Machine::ReadAt(hw::Handle handle, std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t* done) {
    if (!buffer && size) {
        if (done) *done = 0;
        SetLastError(hw::kErrorInvalidParameter);
        return false;
    }
    std::uint32_t error = 0;
    bool queued = false, ok;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ok = MoveSectors(*this, *s_, handle, offset, buffer, nullptr, size, done, &error, &queued);
    }
#ifdef _WIN32
    if (queued) SimScheduleFlush(this);
#endif
    if (!ok) SetLastError(error);
    return ok;
}

bool Machine::WriteAt(hw::Handle handle, std::uint64_t offset, const void* buffer, std::uint32_t size, std::uint32_t* done) {
    if (!buffer && size) {
        if (done) *done = 0;
        SetLastError(hw::kErrorInvalidParameter);
        return false;
    }
    std::uint32_t error = 0;
    bool queued = false, ok;
    // Stands in for a null buffer of size 0, because MoveSectors would take a null write pointer
    // for a read and check the wrong access right. Its content is not used.
    static const std::uint8_t empty = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ok = MoveSectors(*this, *s_, handle, offset, nullptr, buffer ? buffer : &empty, size, done, &error, &queued);
    }
#ifdef _WIN32
    if (queued) SimScheduleFlush(this);
#endif
    if (!ok) SetLastError(error);
    return ok;
}

// ---- I/O control ----

namespace {

// A root hub handle and an external hub handle both lead to a PortOwner, which lets the hub
// requests treat them alike. Other roles give null.
PortOwner* HubOf(OpenHandle& h) {
    if (h.role == Role::RootHub || h.role == Role::Hub) return static_cast<PortOwner*>(h.target);
    return nullptr;
}

// Finds the USB device or hub on a port. Other kinds of object with the same parent and port are
// skipped, and so is an unplugged device, which stays in the object list. Null means an empty
// port.
Object* OnPort(Machine::State& s, PortOwner* owner, std::uint32_t port) {
    for (auto& o : s.objects)
        if (o->parent == owner && o->port == static_cast<int>(port) && (o->kind == Kind::UsbDevice || o->kind == Kind::Hub) &&
            s.Present(o.get()))
            return o.get();
    return nullptr;
}

// The 18-byte USB device descriptor. String numbers in bytes 14 to 16 must agree with
// StringDescriptor: a device names 1, 2 and 3 only for strings it has, and a hub names only string
// 1, its description, as the product.
std::vector<std::uint8_t> DeviceDescriptor(const Object* o) {
    std::vector<std::uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = 1;
    if (o->kind == Kind::Hub) {
        auto* h = static_cast<const Hub*>(o);
        StoreLe16(&d[2], 0x0200);
        d[4] = 9;
        d[6] = 1;
        d[7] = 64;
        StoreLe16(&d[8], h->vendor);
        StoreLe16(&d[10], h->product);
        StoreLe16(&d[12], 0x0100);
        d[14] = 0;
        d[15] = 1;
        d[16] = 0;
    } else {
        auto* u = static_cast<const UsbDevice*>(o);
        StoreLe16(&d[2], u->bcdUsb);
        d[4] = 0;
        d[7] = u->maxPacket0;
        StoreLe16(&d[8], u->vendor);
        StoreLe16(&d[10], u->product);
        StoreLe16(&d[12], u->bcdDevice);
        d[14] = u->manufacturer.empty() ? 0 : 1;
        d[15] = u->productName.empty() ? 0 : 2;
        d[16] = u->serial.empty() ? 0 : 3;
    }
    d[17] = 1;
    return d;
}

// One endpoint, shared by the configuration descriptor and the connection information so that both
// report the same pipes. Bit 7 of the address means towards the host; attributes 2 is bulk and 3
// is interrupt.
struct Pipe {
    std::uint8_t address, attributes;
    std::uint16_t maxPacket;
    std::uint8_t interval;
};

// Storage devices get a bulk pair whose packet size follows the speed: 1024 for super, 512 for
// high, 64 for full. Hubs, devices without storage and low-speed devices get one interrupt pipe,
// as USB has no bulk transfers at low speed.
std::vector<Pipe> PipesOf(const Object* o) {
    if (o->kind == Kind::Hub) return {{0x81, 3, 1, 12}};
    auto* u = static_cast<const UsbDevice*>(o);
    if (!u->storage) return {{0x81, 3, 8, 10}};
    std::uint16_t mp = u->speed == "super" ? 1024 : u->speed == "high" ? 512 : 64;
    if (u->speed == "low") return {{0x81, 3, 8, 10}};
    return {{0x81, 2, mp, 0}, {0x02, 2, mp, 0}};
}

std::vector<std::uint8_t> HubDescriptor(const PortOwner* p) {
    std::vector<std::uint8_t> d(71, 0);
    // One bit per port plus a reserved bit 0, rounded up to bytes: 4 ports need 1 byte and a
    // descriptor length of 9, 8 ports need 2 bytes and 11. The 71 bytes hold the largest case, 255
    // ports with two masks of 32 bytes.
    int maskBytes = (p->ports + 1 + 7) / 8;
    d[0] = static_cast<std::uint8_t>(7 + 2 * maskBytes);
    d[1] = 0x29;
    d[2] = static_cast<std::uint8_t>(p->ports);
    StoreLe16(&d[3], 0x0009);
    d[5] = 50;
    d[6] = 100;
    // Only the second mask is filled with ones. The first stays zero, which marks the devices on
    // the ports as removable.
    for (int i = 0; i < maskBytes; ++i) d[7 + maskBytes + i] = 0xFF;
    return d;
}

std::vector<std::uint8_t> ConfigurationDescriptor(const Object* o) {
    auto pipes = PipesOf(o);
    // Bytes 2 and 3, the total length, are left 0 here and filled in at the end, once interface
    // and endpoints are appended: 9 + 9 + 2 * 7 = 32 for a storage device.
    std::vector<std::uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    std::uint8_t cls = 0x08, sub = 0x06, proto = 0x50;
    if (o->kind == Kind::Hub) cls = 9, sub = 0, proto = 0;
    else if (!static_cast<const UsbDevice*>(o)->storage) cls = 3, sub = 1, proto = 1;
    std::vector<std::uint8_t> itf = {9, 4, 0, 0, static_cast<std::uint8_t>(pipes.size()), cls, sub, proto, 0};
    d.insert(d.end(), itf.begin(), itf.end());
    for (auto& p : pipes) {
        std::vector<std::uint8_t> ep = {7, 5, p.address, p.attributes, static_cast<std::uint8_t>(p.maxPacket),
                                        static_cast<std::uint8_t>(p.maxPacket >> 8), p.interval};
        d.insert(d.end(), ep.begin(), ep.end());
    }
    StoreLe16(&d[2], static_cast<std::uint16_t>(d.size()));
    return d;
}

// The answer has a fixed part of 35 bytes and room for 30 pipes of 11 bytes, 365 in all, packed
// without padding. An empty port is a normal answer, not an error: the port number followed by
// zeros.
std::vector<std::uint8_t> ConnectionInfo(Machine::State& s, PortOwner* owner, std::uint32_t port) {
    std::vector<std::uint8_t> r(365, 0);
    StoreLe32(&r[0], port);
    Object* o = OnPort(s, owner, port);
    if (!o) return r;  // status 0: no device connected
    auto d = DeviceDescriptor(o);
    std::memcpy(&r[4], d.data(), 18);
    r[22] = 1;
    bool low = o->kind == Kind::UsbDevice && static_cast<UsbDevice*>(o)->speed == "low";
    r[23] = low ? 1 : 0;
    r[24] = o->kind == Kind::Hub ? 1 : 0;
    StoreLe16(&r[25], o->kind == Kind::Hub ? static_cast<Hub*>(o)->hubAddress : static_cast<UsbDevice*>(o)->address);
    auto pipes = PipesOf(o);
    StoreLe32(&r[27], static_cast<std::uint32_t>(pipes.size()));
    StoreLe32(&r[31], 1);
    // The fixed array ends after 30 pipes, hence the second bound.
    for (std::size_t i = 0; i < pipes.size() && i < 30; ++i) {
        std::uint8_t* p = &r[35 + 11 * i];
        p[0] = 7;
        p[1] = 5;
        p[2] = pipes[i].address;
        p[3] = pipes[i].attributes;
        StoreLe16(p + 4, pipes[i].maxPacket);
        p[6] = pipes[i].interval;
        StoreLe32(p + 7, 0);
    }
    return r;
}

bool StringDescriptor(const Object* o, std::uint8_t index, std::vector<std::uint8_t>* d) {
    // Index 0 asks for the list of languages rather than a text; the answer names one, 0x0409, US
    // English.
    if (index == 0) {
        *d = {4, 3, 0x09, 0x04};
        return true;
    }
    std::string text;
    if (o->kind == Kind::UsbDevice) {
        auto* u = static_cast<const UsbDevice*>(o);
        if (index == 1) text = u->manufacturer;
        else if (index == 2) text = u->productName;
        else if (index == 3) text = u->serial;
        else return false;
        // An absent string fails, in line with the 0 that DeviceDescriptor gives as its number.
        if (text.empty()) return false;
    } else {
        if (index != 1) return false;
        text = static_cast<const Hub*>(o)->description;
    }
    // The descriptor's length is a single byte, so 126 characters, 2 + 252 = 254 bytes, are the
    // most that fit.
    std::size_t n = std::min<std::size_t>(text.size(), 126);
    d->assign(2 + 2 * n, 0);
    (*d)[0] = static_cast<std::uint8_t>(d->size());
    (*d)[1] = 3;
    for (std::size_t i = 0; i < n; ++i) StoreLe16(&(*d)[2 + 2 * i], static_cast<unsigned char>(text[i]));
    return true;
}

// Controller handles answer two name requests. Hub handles answer the node information first,
// since it takes no port, and then the requests whose input begins with a port number from 1 to
// the hub's port count.
bool UsbIoctl(Machine::State& s, OpenHandle& h, std::uint32_t code, const std::vector<std::uint8_t>& in, Reply& r) {
    if (h.role == Role::Controller) {
        auto* c = static_cast<Controller*>(h.target);
        if (code == hw::kIoctlGetHcdDriverKeyName) return r.Partial(WideName(4, c->node->driverKey, 0, false), 6);
        if (code == hw::kIoctlUsbGetRootHubName) return r.Partial(WideName(4, c->hubName, 0, false), 6);
        return r.Fail(hw::kErrorInvalidFunction);
    }
    PortOwner* hub = HubOf(h);
    if (!hub) return r.Fail(hw::kErrorInvalidFunction);
    if (code == hw::kIoctlUsbGetNodeInformation) {
        std::vector<std::uint8_t> a(76, 0);
        StoreLe32(&a[0], 0);  // UsbHub
        auto d = HubDescriptor(hub);
        std::memcpy(&a[4], d.data(), 71);
        a[75] = h.role == Role::Hub ? 1 : 0;
        return r.Whole(a);
    }
    if (in.size() < 4) return r.Fail(hw::kErrorInvalidParameter);
    std::uint32_t port = LoadLe32(in.data());
    if (port < 1 || port > static_cast<std::uint32_t>(hub->ports)) return r.Fail(hw::kErrorInvalidParameter);
    // May be null for an empty port, which each case below treats in its own way.
    Object* dev = OnPort(s, hub, port);
    switch (code) {
    case hw::kIoctlUsbGetNodeConnectionInformation:
        return r.Partial(ConnectionInfo(s, hub, port), 35);
    case hw::kIoctlUsbGetDescriptorFromNodeConnection: {
        // 4 bytes of port number and the 8-byte USB setup packet.
        if (in.size() < 12) return r.Fail(hw::kErrorInvalidParameter);
        if (!dev) return r.Fail(hw::kErrorGenFailure);
        std::uint8_t bmRequest = in[4], bRequest = in[5];
        std::uint16_t wValue = LoadLe16(&in[6]), wLength = LoadLe16(&in[10]);
        // The high byte of wValue is the descriptor type, the low byte its index: 0x0302 asks for
        // string 2, the product name.
        std::uint8_t type = static_cast<std::uint8_t>(wValue >> 8), index = static_cast<std::uint8_t>(wValue);
        if (bRequest != 6) return r.Fail(hw::kErrorGenFailure);
        std::vector<std::uint8_t> d;
        if (bmRequest == 0x80 && type == 1) d = DeviceDescriptor(dev);
        else if (bmRequest == 0x80 && type == 2) d = ConfigurationDescriptor(dev);
        else if (bmRequest == 0x80 && type == 3) {
            if (!StringDescriptor(dev, index, &d)) return r.Fail(hw::kErrorGenFailure);
        } else if (bmRequest == 0xA0 && type == 0x29 && dev->kind == Kind::Hub) {
            // HubDescriptor returns the full 71 bytes that the node information needs; a device
            // answers with only its real length, which is in the first byte.
            d = HubDescriptor(static_cast<Hub*>(dev));
            d.resize(d[0]);
        } else {
            return r.Fail(hw::kErrorGenFailure);
        }
        // A device sends no more than the host asked for, so reading just the first 9 bytes of a
        // configuration to learn its total length works as on real hardware.
        if (d.size() > wLength) d.resize(wLength);
        // The answer repeats the 12-byte request and puts the descriptor behind it.
        std::vector<std::uint8_t> a(in.begin(), in.begin() + 12);
        a.insert(a.end(), d.begin(), d.end());
        if (r.outSize < 12) return r.Fail(hw::kErrorInvalidParameter);
        return r.Partial(a, 12);
    }
    case hw::kIoctlUsbGetNodeConnectionName: {
        // A port without a hub succeeds with an empty name, 10 bytes in all, while the driver key
        // request below fails on an empty port.
        std::string name = (dev && dev->kind == Kind::Hub) ? static_cast<Hub*>(dev)->hubName : std::string();
        return r.Partial(WideName(8, name, port, true), 10);
    }
    case hw::kIoctlUsbGetNodeConnectionDriverKeyName: {
        if (!dev) return r.Fail(hw::kErrorGenFailure);
        return r.Partial(WideName(8, dev->node->driverKey, port, true), 10);
    }
    default:
        return r.Fail(hw::kErrorInvalidFunction);
    }
}

// Drive layout in the legacy layout: count, signature, 32-byte entries, 4 per table sector.
std::vector<std::uint8_t> DriveLayout(Disk* d) {
    std::vector<PartitionEntry> parts;
    std::uint32_t sig = 0;
    ReadPartitionTable(d, &parts, &sig);
    // A disk without a table is reported as four empty entries, 8 + 4 * 32 = 136 bytes, so the
    // count stays a multiple of 4.
    if (parts.empty()) parts.resize(4);
    std::vector<std::uint8_t> r(8, 0);
    StoreLe32(&r[0], static_cast<std::uint32_t>(parts.size()));
    StoreLe32(&r[4], sig);
    for (auto& p : parts) {
        auto e = PartitionInfo(p.offset, p.length, p.hidden, static_cast<std::uint32_t>(p.number), p.type, p.boot);
        r.insert(r.end(), e.begin(), e.end());
    }
    return r;
}

// Writes a legacy layout into the table sectors, one group of four entries per sector. The entries
// of a group are checked before its sector is written, so a refusal in a later group leaves the
// earlier groups on the disk.
bool SetDriveLayout(Disk* d, const std::vector<std::uint8_t>& in, std::uint32_t* error) {
    if (in.size() < 8) {
        *error = hw::kErrorInvalidParameter;
        return false;
    }
    std::uint32_t count = LoadLe32(&in[0]);
    // Bounds the count before the entries are read: 8 entries need 8 + 256 = 264 bytes of input.
    if (count == 0 || count % 4 || count > 256 || in.size() < 8 + 32ull * count) {
        *error = hw::kErrorInvalidParameter;
        return false;
    }
    if (!d->writable) {
        *error = hw::kErrorWriteProtect;
        return false;
    }
    const std::uint32_t ss = d->sectorSize;
    std::vector<std::uint8_t> sector(ss);
    // Table sectors: the first in sector 0, each further group in the sector that the previous
    // group's container entry points to.
    std::uint64_t tableAt = 0, extendedStart = 0;
    for (std::uint32_t g = 0; g < count / 4; ++g) {
        if (g > 0 && tableAt == 0) break;  // no container entry: the rest is ignored
        if (!DiskRead(d, tableAt * ss, sector.data(), ss, error)) return false;
        // Sector 0 was read first so that the boot code before byte 440 survives; only the
        // signature and the table are replaced. Link sectors have no boot code and are cleared.
        if (g == 0) StoreLe32(&sector[440], LoadLe32(&in[4]));
        if (g > 0) std::memset(sector.data(), 0, 446);
        std::memset(&sector[446], 0, 64);
        std::uint64_t next = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* info = &in[8 + 32 * (4 * g + i)];
            std::uint8_t type = info[24];
            bool container = type == 0x05 || type == 0x0F || type == 0x85;
            std::uint64_t start = LoadLe64(info) / ss;
            if (type != 0 && (LoadLe64(info) % ss || LoadLe64(info + 8) % ss || start + LoadLe64(info + 8) / ss > d->sectors)) {
                *error = hw::kErrorInvalidParameter;
                return false;
            }
            // Must use the same bases as entryAt in ReadPartitionTable, or the table would read
            // back with shifted partitions: 0 in sector 0, the extended partition's start for
            // links, the table's own sector for the rest.
            std::uint64_t base = g == 0 ? 0 : (container ? extendedStart : tableAt);
            TableEntry(&sector[446 + 16 * i], info, base, ss);
            if (container && !next) next = start;
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
        if (!DiskWrite(d, tableAt * ss, sector.data(), ss, SimWrite::Layout, error)) return false;
        // Set once, from sector 0, since later links stay relative to the first extended
        // partition.
        if (g == 0) extendedStart = next;
        tableAt = next;
    }
    return true;
}

// Extended drive layout: the GPT when the disk has a sound one, else the MBR's table in the
// legacy grouping (style MBR), or style RAW with no entries for a disk without a table.
std::vector<std::uint8_t> DriveLayoutEx(Disk* d) {
    hw::GptDisk gpt;
    if (ReadGptTable(d, &gpt)) return hw::EncodeDriveLayoutEx(hw::GptLayout(gpt, d->sectorSize));
    std::vector<PartitionEntry> parts;
    std::uint32_t sig = 0;
    ReadPartitionTable(d, &parts, &sig);
    hw::DriveLayoutEx l;
    if (parts.empty()) return hw::EncodeDriveLayoutEx(l);
    l.PartitionStyle = hw::kPartitionStyleMbr;
    l.Signature = sig;
    for (auto& p : parts) {
        hw::PartitionInfoEx e;
        e.PartitionStyle = hw::kPartitionStyleMbr;
        e.StartingOffset = p.offset;
        e.PartitionLength = p.length;
        e.PartitionNumber = static_cast<std::uint32_t>(p.number);
        e.PartitionType = p.type;
        e.BootIndicator = p.boot;
        // The same rule as byte 26 of PartitionInfo, so both layouts agree on which partitions
        // count.
        e.RecognizedPartition = p.type != 0 && !p.container;
        e.HiddenSectors = p.hidden;
        l.Partitions.push_back(e);
    }
    return hw::EncodeDriveLayoutEx(l);
}

// True when sector 0 carries a protective entry (the disk is, or was meant to be, a GPT disk).
bool HasProtectiveMbr(Disk* d) {
    std::vector<std::uint8_t> sector(d->sectorSize);
    std::uint32_t err = 0;
    // A sector 0 that cannot be read counts as not protective.
    return DiskRead(d, 0, sector.data(), d->sectorSize, &err) && hw::HasProtectiveEntry(sector.data(), sector.size());
}

// Zeroes the GPT header sectors (sector 1 and the disk's last sector) that carry a header
// signature, so that a GPT disk given an MBR or no table leaves no stale GPT behind.
bool ClearGptHeaders(Disk* d, std::uint32_t* error) {
    const std::uint32_t ss = d->sectorSize;
    std::vector<std::uint8_t> sector(ss);
    for (std::uint64_t lba : {std::uint64_t(1), d->sectors - 1}) {
        // Covers tiny disks: with 1 sector both candidates are skipped, and with 0 sectors the
        // wrapped sectors - 1 is caught by the second test.
        if (lba == 0 || lba >= d->sectors) continue;
        if (!DiskRead(d, lba * ss, sector.data(), ss, error)) return false;
        if (std::memcmp(sector.data(), "EFI PART", 8) != 0) continue;
        std::fill(sector.begin(), sector.end(), 0);
        if (!DiskWrite(d, lba * ss, sector.data(), ss, SimWrite::Layout, error)) return false;
    }
    return true;
}

// Style GPT: a protective MBR, the primary header and array from sector 1 and the backup array and
// header at the disk's end, nothing else (no entries: an empty table). Style MBR: the legacy set
// request. Style RAW: sector 0 zeroed. MBR and RAW on a disk that had a protective MBR also zero
// its GPT headers; on any other disk those sectors may be partition data and stay as they are.
bool SetDriveLayoutEx(Disk* d, const std::vector<std::uint8_t>& in, std::uint32_t* error) {
    hw::DriveLayoutEx l;
    if (!hw::DecodeDriveLayoutEx(in.data(), in.size(), &l)) {
        *error = hw::kErrorInvalidParameter;
        return false;
    }
    if (!d->writable) {
        *error = hw::kErrorWriteProtect;
        return false;
    }
    const std::uint32_t ss = d->sectorSize;
    // Has to be asked before the first write, because that write replaces the protective entry it
    // looks for.
    const bool wasGpt = HasProtectiveMbr(d);
    if (l.PartitionStyle == hw::kPartitionStyleGpt) {
        std::vector<hw::GptEntry> entries;
        std::uint32_t count = std::max<std::uint32_t>(l.MaxPartitionCount, hw::kGptEntryCount);
        hw::GptImage image;
        // Every table and entry needs its GUID; the system's callers make them.
        bool sound = !hw::IsNullGuid(l.DiskId) && hw::GptEntriesOfLayout(l, ss, &entries);
        for (const hw::GptEntry& e : entries) sound = sound && !hw::IsNullGuid(e.UniqueGuid);
        // The whole table is built in memory and checked before the disk is touched, so a refused
        // layout changes nothing.
        if (!sound || !hw::BuildGpt(l.DiskId, entries, d->sectors, ss, count, &image)) {
            *error = hw::kErrorInvalidParameter;
            return false;
        }
        // Primary copy, backup copy, then the protective MBR. A failed write stops the chain, so
        // the MBR announces a GPT only after both copies are on the disk.
        return DiskWrite(d, 1ull * ss, image.Primary.data(), static_cast<std::uint32_t>(image.Primary.size()), SimWrite::Layout, error) &&
               DiskWrite(d, image.Placement.BackupEntryLba * ss, image.Backup.data(), static_cast<std::uint32_t>(image.Backup.size()),
                         SimWrite::Layout, error) &&
               DiskWrite(d, 0, image.Mbr.data(), ss, SimWrite::Layout, error);
    }
    if (l.PartitionStyle == hw::kPartitionStyleMbr) {
        // The same entries in the same groups of four (the legacy request refuses other counts).
        const std::size_t count = l.Partitions.size();
        // The extended entries are rewritten as 32-byte legacy records, so SetDriveLayout does the
        // checking and writing for both requests. An empty list gives count 0, which it refuses.
        std::vector<std::uint8_t> legacy(8 + 32 * count, 0);
        StoreLe32(&legacy[0], static_cast<std::uint32_t>(count));
        StoreLe32(&legacy[4], l.Signature);
        for (std::size_t i = 0; i < l.Partitions.size(); ++i) {
            const hw::PartitionInfoEx& p = l.Partitions[i];
            if (p.PartitionStyle != hw::kPartitionStyleMbr) {
                *error = hw::kErrorInvalidParameter;
                return false;
            }
            auto e = PartitionInfo(p.StartingOffset, p.PartitionLength, p.HiddenSectors, p.PartitionNumber, p.PartitionType,
                                   p.BootIndicator);
            e[27] = p.RewritePartition ? 1 : 0;
            std::memcpy(&legacy[8 + 32 * i], e.data(), e.size());
        }
        // The GPT headers are cleared only after the new table is on the disk, and only if the
        // disk had a protective MBR.
        return SetDriveLayout(d, legacy, error) && (!wasGpt || ClearGptHeaders(d, error));
    }
    std::vector<std::uint8_t> zero(ss, 0);
    return DiskWrite(d, 0, zero.data(), ss, SimWrite::Layout, error) && (!wasGpt || ClearGptHeaders(d, error));
}

}  // namespace

// Handles one control request with the machine lock held throughout. Since the input is copied
// first, a caller may pass the same memory as input and output. A gateway handle is dealt with
// first, then handles of absent devices are turned away, then USB handles go to UsbIoctl, and the
// switch serves disks, volumes and optical drives.
bool Machine::IoControl(hw::Handle handle, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                        std::uint32_t outSize, std::uint32_t* bytesReturned) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    State& s = *s_;
    Reply r{out, outSize, bytesReturned};
    if (bytesReturned) *bytesReturned = 0;
    std::vector<std::uint8_t> input;
    if (in && inSize) input.assign(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + inSize);
    // Common exit: on failure it passes the Reply's error on as the last error, or a general
    // failure when none was recorded.
    auto done = [&](bool ok) {
        if (!ok) SetLastError(r.error ? r.error : hw::kErrorGenFailure);
        return ok;
    };
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) return done(r.Fail(hw::kErrorInvalidHandle));
    OpenHandle& h = it->second;

    // A gateway handle accepts a single request, which binds it to a named device. That changes
    // its role, so later requests on it take the ordinary path below.
    if (h.role == Role::Gateway) {
        if (code != hw::kIoctlKvexOpenDevice || h.target) return done(r.Fail(hw::kErrorInvalidFunction));
        // Input: zero-terminated UTF-16 "\DosDevices\NAME". Anything malformed is refused.
        if (input.size() < 4 || input.size() % 2 || LoadLe16(&input[input.size() - 2]) != 0)
            return done(r.Fail(hw::kErrorInvalidParameter));
        std::string name;
        // Stops before the terminator already checked above. A zero earlier in the text, or a
        // character above 0x7E, refuses the request.
        for (std::size_t i = 0; i + 2 < input.size(); i += 2) {
            std::uint16_t c = LoadLe16(&input[i]);
            if (c == 0 || c > 0x7E) return done(r.Fail(hw::kErrorInvalidParameter));
            name += static_cast<char>(c);
        }
        const std::string prefix = "\\DOSDEVICES\\";
        // Prefix and device names are compared in upper case, which makes the request independent
        // of case.
        name = Upper(name);
        if (name.compare(0, prefix.size(), prefix) != 0) return done(r.Fail(hw::kErrorFileNotFound));
        Role role = Role::Disk;
        Object* o = ResolveName(s, name.substr(prefix.size()), &role);
        if (!o || (role != Role::Disk && role != Role::Volume && role != Role::Optical))
            return done(r.Fail(hw::kErrorFileNotFound));
        h.target = o;
        h.role = role;
        // Taken at binding time, so an unplug from now on makes this handle stale like one opened
        // directly.
        h.epochs = s.Epochs(o);
        // Remembered for the SCSI pass-through, whose record layout depends on it.
        h.viaDriver = true;
        h.access = hw::kGenericRead | hw::kGenericWrite;
        return done(r.None());
    }
    if (!h.target || !s.Present(h.target) || s.Epochs(h.target) != h.epochs)
        return done(r.Fail(hw::kErrorDeviceNotConnected));

    if (h.role == Role::Controller || h.role == Role::RootHub || h.role == Role::Hub)
        return done(UsbIoctl(s, h, code, input, r));
    if (h.role == Role::UsbDevice || h.role == Role::Hid) return done(r.Fail(hw::kErrorInvalidFunction));

    // From here on the role is disk, volume or optical. Either cd or under is set, not both, so a
    // case that has ruled out cd may use under. For a volume with several extents, under is the
    // disk of the first.
    Disk* disk = h.role == Role::Disk ? static_cast<Disk*>(h.target) : nullptr;
    Volume* vol = h.role == Role::Volume ? static_cast<Volume*>(h.target) : nullptr;
    Optical* cd = h.role == Role::Optical ? static_cast<Optical*>(h.target) : (vol ? vol->optical : nullptr);
    Disk* under = disk ? disk : (vol && !vol->optical ? vol->extents.front().disk : nullptr);

    switch (code) {
    case hw::kIoctlStorageGetDeviceNumber: {
        std::vector<std::uint8_t> a(12, 0);
        if (cd) {
            StoreLe32(&a[0], 2);  // CD-ROM
            StoreLe32(&a[4], static_cast<std::uint32_t>(cd->number));
            StoreLe32(&a[8], 0xFFFFFFFFu);
        } else {
            // A volume spread over several extents has no single device number, so the request
            // fails and callers must ask for the extents instead.
            if (vol && vol->extents.size() > 1) return done(r.Fail(hw::kErrorInvalidFunction));
            StoreLe32(&a[0], 7);  // disk
            StoreLe32(&a[4], static_cast<std::uint32_t>(under->number));
            StoreLe32(&a[8], vol ? static_cast<std::uint32_t>(vol->extents.front().partition) : 0);
        }
        return done(r.Whole(a));
    }
    case hw::kIoctlStorageQueryProperty: {
        if (input.size() < 8) return done(r.Fail(hw::kErrorInvalidParameter));
        std::uint32_t property = LoadLe32(&input[0]), query = LoadLe32(&input[4]);
        if (property != 0 || vol) return done(r.Fail(hw::kErrorInvalidFunction));
        // Query type 1 only asks whether the property exists; success without data is the answer.
        if (query == 1) return done(r.None());
        if (query != 0) return done(r.Fail(hw::kErrorInvalidParameter));
        std::vector<std::uint8_t> a = cd ? StorageDescriptor(5, true, cd->bus, cd->vendor, cd->product, cd->revision, "")
                                         : StorageDescriptor(0, disk->removable, disk->bus, disk->vendor, disk->product,
                                                             disk->revision, disk->serial);
        // Partial would report a short, non-empty buffer as an invalid parameter; here it must be
        // the buffer-size error. From 8 bytes up, the caller gets the version and the full size.
        if (outSize < 8) return done(r.Fail(hw::kErrorInsufficientBuffer));
        return done(r.Partial(a, 8));
    }
    case hw::kIoctlDiskGetDriveGeometry:
        if (cd) return done(r.Fail(hw::kErrorInvalidFunction));
        if (!under->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
        return done(r.Whole(Geometry(under->sectors, under->sectorSize, under->removable)));
    case hw::kIoctlDiskGetDriveGeometryEx: {
        if (!disk) return done(r.Fail(hw::kErrorInvalidFunction));
        if (!disk->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
        auto a = Geometry(disk->sectors, disk->sectorSize, disk->removable);
        a.resize(32, 0);
        StoreLe64(&a[24], disk->sectors * disk->sectorSize);
        if (outSize < 32) return done(r.Fail(hw::kErrorInsufficientBuffer));
        // The partition part is added only when the buffer has room for all 56 bytes. With 32 to
        // 55 bytes the caller gets the geometry and the disk size.
        if (outSize >= 56) {
            a.resize(56, 0);
            StoreLe32(&a[32], 24);
            hw::GptDisk gpt;
            if (ReadGptTable(disk, &gpt)) {
                StoreLe32(&a[36], hw::kPartitionStyleGpt);
                hw::PutGuid(&a[40], gpt.Header.DiskGuid);
            } else {
                std::vector<PartitionEntry> parts;
                std::uint32_t sig = 0;
                ReadPartitionTable(disk, &parts, &sig);
                // An empty list means sector 0 has no table, hence raw, and the signature stored
                // next is 0.
                StoreLe32(&a[36], parts.empty() ? hw::kPartitionStyleRaw : hw::kPartitionStyleMbr);
                StoreLe32(&a[40], sig);
            }
        }
        return done(r.Whole(a));
    }
    case hw::kIoctlCdromGetDriveGeometry: {
        if (!cd) return done(r.Fail(hw::kErrorInvalidFunction));
        if (!cd->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
        std::vector<std::uint8_t> a(24, 0);
        // 64 heads of 32 sectors make 2048 blocks per cylinder, rounded down: 333000 blocks give
        // 162 cylinders.
        StoreLe64(&a[0], cd->blocks / (64 * 32));
        StoreLe32(&a[8], 11);
        StoreLe32(&a[12], 64);
        StoreLe32(&a[16], 32);
        StoreLe32(&a[20], cd->blockLength);
        return done(r.Whole(a));
    }
    case hw::kIoctlDiskGetLengthInfo: {
        std::vector<std::uint8_t> a(8, 0);
        if (cd) {
            if (!cd->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
            StoreLe64(&a[0], cd->blocks * cd->blockLength);
        } else if (vol) {
            std::uint64_t t = 0;
            for (auto& e : vol->extents) t += e.length;
            StoreLe64(&a[0], t);
        } else {
            if (!disk->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
            StoreLe64(&a[0], disk->sectors * disk->sectorSize);
        }
        return done(r.Whole(a));
    }
    case hw::kIoctlDiskIsWritable:
        if (cd) return done(r.Fail(hw::kErrorWriteProtect));
        if (!under->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
        return done(under->writable ? r.None() : r.Fail(hw::kErrorWriteProtect));
    case hw::kIoctlStorageCheckVerify:
    case hw::kIoctlStorageCheckVerify2: {
        bool media = cd ? cd->mediaPresent : under->mediaPresent;
        return done(media ? r.None() : r.Fail(hw::kErrorNotReady));
    }
    case hw::kIoctlScsiGetAddress: {
        if (vol) return done(r.Fail(hw::kErrorInvalidFunction));
        std::vector<std::uint8_t> a(8, 0);
        StoreLe32(&a[0], 8);
        a[4] = cd ? cd->scsiPort : disk->scsiPort;
        a[5] = cd ? cd->scsiPath : disk->scsiPath;
        a[6] = cd ? cd->scsiTarget : disk->scsiTarget;
        a[7] = cd ? cd->scsiLun : disk->scsiLun;
        return done(r.Whole(a));
    }
    case hw::kIoctlDiskGetPartitionInfo: {
        if (cd) return done(r.Fail(hw::kErrorInvalidFunction));
        // The whole disk is described as partition 0 from offset 0.
        if (disk) return done(r.Whole(PartitionInfo(0, disk->sectors * disk->sectorSize, 0, 0, 0, false)));
        if (vol->extents.size() != 1) return done(r.Fail(hw::kErrorInvalidFunction));
        PartitionEntry p;
        if (FindPartition(under, vol->extents.front().partition, &p))
            return done(r.Whole(PartitionInfo(p.offset, p.length, p.hidden, static_cast<std::uint32_t>(p.number), p.type, p.boot)));
        // The table does not list this partition, so the answer is made from the extent, with type
        // 0 and therefore not marked as recognized.
        const Extent& e = vol->extents.front();
        return done(r.Whole(PartitionInfo(e.offset, e.length, static_cast<std::uint32_t>(e.offset / under->sectorSize),
                                          static_cast<std::uint32_t>(e.partition), 0, false)));
    }
    case hw::kIoctlDiskGetDriveLayout: {
        if (!disk) return done(r.Fail(hw::kErrorInvalidFunction));
        if (!disk->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
        return done(r.Whole(DriveLayout(disk)));
    }
    case hw::kIoctlDiskSetDriveLayout: {
        if (!disk) return done(r.Fail(hw::kErrorInvalidFunction));
        // Checks the access of this handle; whether the disk itself is writable is tested inside
        // SetDriveLayout.
        if (!(h.access & hw::kGenericWrite)) return done(r.Fail(hw::kErrorAccessDenied));
        std::uint32_t e = 0;
        if (!SetDriveLayout(disk, input, &e)) return done(r.Fail(e));
        return done(r.None());
    }
    case hw::kIoctlDiskGetPartitionInfoEx: {
        if (cd || !under->mediaPresent) return done(r.Fail(cd ? hw::kErrorInvalidFunction : hw::kErrorNotReady));
        if (vol && vol->extents.size() != 1) return done(r.Fail(hw::kErrorInvalidFunction));
        hw::DriveLayoutEx l;
        // Encoding the layout and decoding it again gives GPT and MBR partitions in one form,
        // numbered exactly as the layout request reports them.
        const std::vector<std::uint8_t> layout = DriveLayoutEx(under);
        if (!hw::DecodeDriveLayoutEx(layout.data(), layout.size(), &l)) return done(r.Fail(hw::kErrorGenFailure));
        hw::PartitionInfoEx p;
        p.PartitionStyle = l.PartitionStyle;
        if (disk) {
            p.PartitionLength = disk->sectors * disk->sectorSize;
            return done(r.Whole(hw::EncodePartitionInfoEx(p)));
        }
        const Extent& e = vol->extents.front();
        // Number and offset must both match, so a partition that got another place under the same
        // number is not mistaken for this volume.
        for (const hw::PartitionInfoEx& q : l.Partitions)
            if (static_cast<int>(q.PartitionNumber) == e.partition && q.StartingOffset == e.offset)
                return done(r.Whole(hw::EncodePartitionInfoEx(q)));
        p.StartingOffset = e.offset;
        p.PartitionLength = e.length;
        p.PartitionNumber = static_cast<std::uint32_t>(e.partition);
        return done(r.Whole(hw::EncodePartitionInfoEx(p)));
    }
    case hw::kIoctlDiskGetDriveLayoutEx: {
        if (!disk) return done(r.Fail(hw::kErrorInvalidFunction));
        if (!disk->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
        return done(r.Whole(DriveLayoutEx(disk)));
    }
    case hw::kIoctlDiskSetDriveLayoutEx: {
        if (!disk) return done(r.Fail(hw::kErrorInvalidFunction));
        if (!(h.access & hw::kGenericWrite)) return done(r.Fail(hw::kErrorAccessDenied));
        if (!disk->mediaPresent) return done(r.Fail(hw::kErrorNotReady));
        std::uint32_t e = 0;
        if (!SetDriveLayoutEx(disk, input, &e)) return done(r.Fail(e));
        return done(r.None());
    }
    // Nothing to do: the partition tables are read from the image at each request.
    case hw::kIoctlDiskUpdateProperties:
        return done(disk ? r.None() : r.Fail(hw::kErrorInvalidFunction));
    case hw::kIoctlVolumeGetVolumeDiskExtents: {
        if (!vol || vol->optical) return done(r.Fail(hw::kErrorInvalidFunction));
        std::vector<std::uint8_t> a(8 + 24 * vol->extents.size(), 0);
        StoreLe32(&a[0], static_cast<std::uint32_t>(vol->extents.size()));
        for (std::size_t i = 0; i < vol->extents.size(); ++i) {
            StoreLe32(&a[8 + 24 * i], static_cast<std::uint32_t>(vol->extents[i].disk->number));
            StoreLe64(&a[8 + 24 * i + 8], vol->extents[i].offset);
            StoreLe64(&a[8 + 24 * i + 16], vol->extents[i].length);
        }
        if (outSize < 32 || !out) return done(r.Fail(hw::kErrorInsufficientBuffer));
        // Room for one extent but not for all: the caller gets the true count and the first
        // extent, and can work out the size needed, 8 + 24 * 2 = 56 for two. The return bypasses
        // Reply because Fail would set the byte count to 0.
        if (outSize < a.size()) {
            std::memcpy(out, a.data(), 32);
            if (bytesReturned) *bytesReturned = 32;
            SetLastError(hw::kErrorMoreData);
            return false;
        }
        return done(r.Whole(a));
    }
    case hw::kIoctlMountdevQueryDeviceName: {
        if (!vol) return done(r.Fail(hw::kErrorInvalidFunction));
        // The length counts bytes without a terminator, and none is added: "\Device\CdRom0" has 14
        // characters, so the length is 28 and the answer takes 30 bytes.
        std::vector<std::uint8_t> a(2 + 2 * vol->deviceName.size(), 0);
        StoreLe16(&a[0], static_cast<std::uint16_t>(2 * vol->deviceName.size()));
        for (std::size_t i = 0; i < vol->deviceName.size(); ++i) StoreLe16(&a[2 + 2 * i], static_cast<unsigned char>(vol->deviceName[i]));
        if (outSize < 4 || !out) return done(r.Fail(hw::kErrorInvalidParameter));
        if (outSize < a.size()) {
            std::memcpy(out, a.data(), 4);
            if (bytesReturned) *bytesReturned = 4;
            SetLastError(hw::kErrorMoreData);
            return false;
        }
        return done(r.Whole(a));
    }
    case hw::kSmartGetVersion: {
        if (!disk || (disk->bus != kBusAta && disk->bus != kBusSata)) return done(r.Fail(hw::kErrorInvalidFunction));
        std::vector<std::uint8_t> a(24, 0);
        a[0] = 1;
        a[1] = 1;
        a[3] = 1;
        StoreLe32(&a[4], 7);
        return done(r.Whole(a));
    }
    case hw::kSmartRcvDriveData: {
        if (!disk || (disk->bus != kBusAta && disk->bus != kBusSata)) return done(r.Fail(hw::kErrorInvalidFunction));
        if (input.size() < 32) return done(r.Fail(hw::kErrorInvalidParameter));
        // Byte 10 is the command register; only 0xEC, IDENTIFY DEVICE, is answered.
        if (input[10] != 0xEC) return done(r.Fail(hw::kErrorInvalidParameter));
        std::vector<std::uint8_t> a(16 + 512, 0);
        StoreLe32(&a[0], 512);
        BuildIdentify(disk, &a[16]);
        return done(r.Whole(a));
    }
    case hw::kIoctlScsiMiniport: {
        if (!disk || (disk->bus != kBusScsi && disk->bus != kBusRaid && disk->bus != kBusSas))
            return done(r.Fail(hw::kErrorInvalidFunction));
        // The input is a 28-byte control header followed by a 32-byte command record whose byte 10
        // is again the ATA command.
        if (input.size() < 28 + 32 || LoadLe32(&input[0]) != 28 || std::memcmp(&input[4], "SCSIDISK", 8) != 0 ||
            LoadLe32(&input[16]) != 0x1B0501 || input[28 + 10] != 0xEC)
            return done(r.Fail(hw::kErrorInvalidParameter));
        std::vector<std::uint8_t> a(28 + 16 + 512, 0);
        // The caller's header is returned with a result of 0 and the new length; the identify data
        // follows at 28 + 16 = 44.
        std::memcpy(a.data(), input.data(), 28);
        StoreLe32(&a[20], 0);
        StoreLe32(&a[24], 16 + 512);
        StoreLe32(&a[28], 512);
        BuildIdentify(disk, &a[44]);
        return done(r.Whole(a));
    }
    case hw::kIoctlScsiPassThrough: {
        if (vol) return done(r.Fail(hw::kErrorInvalidFunction));
        if (input.size() < 2) return done(r.Fail(hw::kErrorInvalidParameter));
        std::uint16_t length = LoadLe16(&input[0]);
        bool wide = length == 56;
        // The 56-byte record with 64-bit fields is expected only from a handle bound through the
        // gateway on a 64-bit system; otherwise it must be the 44-byte one. The wrong form is
        // refused.
        bool wantWide = h.viaDriver && s.windows64;
        if ((length != 44 && length != 56) || wide != wantWide || input.size() < length)
            return done(r.Fail(hw::kErrorInvalidParameter));
        // One buffer serves as input and output, as large as the larger of the two, because the
        // data and sense offsets in the record count from its start. Bytes beyond the input start
        // as 0.
        std::vector<std::uint8_t> buf(std::max<std::size_t>(input.size(), outSize), 0);
        std::memcpy(buf.data(), input.data(), input.size());
        std::uint8_t cdbLength = buf[6], senseLength = buf[7], dataIn = buf[8];
        std::uint32_t transfer = LoadLe32(&buf[12]);
        std::uint64_t dataOffset = wide ? LoadLe64(&buf[24]) : LoadLe32(&buf[20]);
        std::uint32_t senseOffset = LoadLe32(&buf[wide ? 32 : 24]);
        const std::uint8_t* cdb = &buf[wide ? 36 : 28];
        if (cdbLength == 0 || cdbLength > 16 || dataIn > 2 ||
            (transfer && dataOffset + transfer > buf.size()) || (senseLength && senseOffset + senseLength > buf.size()))
            return done(r.Fail(hw::kErrorInvalidParameter));
        std::vector<std::uint8_t> data, sense;
        if (dataIn == 0 && transfer) data.assign(buf.begin() + static_cast<std::ptrdiff_t>(dataOffset),
                                                 buf.begin() + static_cast<std::ptrdiff_t>(dataOffset + transfer));
        // A command that the device rejects still makes the request succeed; the caller learns of
        // it from the status byte and the sense data.
        std::uint8_t status = ScsiCommand(s, h.target, cdb, cdbLength, dataIn == 1, &data, transfer, &sense);
        buf[2] = status;
        std::uint32_t moved = 0;
        // Data reaches the buffer only with good status; otherwise the transfer length goes back
        // as 0.
        if (dataIn == 1 && status == 0) {
            moved = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), transfer));
            if (moved) std::memcpy(&buf[dataOffset], data.data(), moved);
        } else if (dataIn == 0 && status == 0) {
            moved = transfer;
        }
        StoreLe32(&buf[12], moved);
        std::uint8_t senseMoved = static_cast<std::uint8_t>(std::min<std::size_t>(sense.size(), senseLength));
        if (senseMoved) std::memcpy(&buf[senseOffset], sense.data(), senseMoved);
        buf[7] = senseMoved;
        // The returned size ends after the data, else after the sense bytes, else after the
        // record: data at offset 80 with 36 bytes moved gives 116.
        std::uint32_t returned = dataIn == 1 && moved ? static_cast<std::uint32_t>(dataOffset + moved)
                                                      : (senseMoved ? senseOffset + senseMoved : length);
        returned = std::min<std::uint32_t>(returned, outSize);
        if (!out || outSize < length) return done(r.Fail(hw::kErrorInvalidParameter));
        // Copies the caller's full output size, which buf covers because it was made at least that
        // large.
        std::memcpy(out, buf.data(), outSize);
        if (bytesReturned) *bytesReturned = returned;
        return true;
    }
    default:
        return done(r.Fail(hw::kErrorInvalidFunction));
    }
}

}  // namespace sim
