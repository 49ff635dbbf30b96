// Simulated machine: SCSI commands of disks and optical drives, ATA IDENTIFY data, and the clone
// dock's bridge chip (identification, vendor information, chip memory, bay query, in-dock copy).
#include "sim/machine_internal.h"

#include <algorithm>
#include <cstring>

namespace sim {

// Answers SCSI commands for a simulated disk or optical drive, returning a status byte and filling
// either the data or the sense buffer. ScsiCommand switches on the opcode for the standard
// commands, passes ATA pass-through on to AtaPassThrough, and tries what is left as vendor
// commands, which reach the dock through one of its disks. Errors found here go through Check,
// whose result is the status to return. The in-dock copy needs several commands: source and target
// are set first, in either order, and are kept in the UsbDevice until a start command uses them
// up.
std::uint8_t Check(std::vector<std::uint8_t>* sense, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    // 18 bytes are the 8-byte header plus the 10 further bytes announced in byte 7. Clearing them
    // all drops what an earlier command left, so a caller may add an information field afterwards.
    sense->assign(18, 0);
    (*sense)[0] = 0x70;
    (*sense)[2] = key;
    (*sense)[7] = 10;
    (*sense)[12] = asc;
    (*sense)[13] = ascq;
    return 2;  // CHECK CONDITION
}

namespace {

// Little-endian, unlike the big-endian fields of the standard commands: p[5] is the top byte, so
// 00 01 00 00 00 00 gives 256.
std::uint64_t Get48(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 5; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Fills exactly n bytes: longer text is cut, shorter text is padded with spaces, and no terminator
// is written.
void Text(std::uint8_t* p, const std::string& s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
}

// Gives exactly four characters, which INQUIRY relies on when it copies the tag. Only the low 12
// bits count: 0x1ABC gives "jabc".
std::string ChipTag(std::uint16_t chip) {
    char b[8];
    std::snprintf(b, sizeof b, "j%03x", chip & 0xFFF);
    return b;
}

// Null for optical drives, for disks not directly under a USB device, and for USB devices whose
// chip is 0. A non-null result therefore also proves that the target is a disk.
UsbDevice* BridgeOf(Object* target) {
    if (!target || target->kind != Kind::Disk || !target->parent || target->parent->kind != Kind::UsbDevice) return nullptr;
    auto* u = static_cast<UsbDevice*>(target->parent);
    return u->chip ? u : nullptr;
}

// The disk returned still belongs to s.objects. Disks that are not present are passed over, so a
// bay can count as empty while its object exists.
Disk* DiskInBay(Machine::State& s, UsbDevice* dock, int bay) {
    for (auto& o : s.objects)
        if (o->kind == Kind::Disk && o->parent == dock && static_cast<Disk*>(o.get())->bay == bay && s.Present(o.get()))
            return static_cast<Disk*>(o.get());
    return nullptr;
}

std::vector<std::uint8_t> CdCapabilitiesPage() {
    std::vector<std::uint8_t> p(28, 0);
    p[0] = 0x2A;
    // Page length without the first two bytes: 28 - 2.
    p[1] = 26;
    p[2] = 0x3F;  // reads CD-R, CD-RW, method 2, DVD-ROM, DVD-R, DVD-RAM
    p[3] = 0x37;
    p[4] = 0x71;
    p[5] = 0x7F;
    p[6] = 0x29;  // tray, eject
    p[7] = 0x23;
    StoreBe16(&p[8], 8467);   // max read speed (kB/s)
    StoreBe16(&p[10], 256);   // volume levels
    StoreBe16(&p[12], 2048);  // buffer size
    StoreBe16(&p[14], 8467);
    return p;
}

std::vector<std::uint8_t> CachingPage() {
    std::vector<std::uint8_t> p(20, 0);
    p[0] = 0x08;
    p[1] = 18;
    p[2] = 0x04;  // write cache enabled
    return p;
}

}  // namespace

// Collects the 256 words as numbers first and turns them into little-endian bytes at the end, so
// the checksum has to come after that.
void BuildIdentify(const Disk* d, std::uint8_t out[512]) {
    std::uint16_t w[256] = {};
    // ATA strings hold the first character of each pair in the high byte. "AB" becomes 0x4142 and
    // so appears as "BA" in the output bytes. Text is cut or padded with spaces to the full field.
    auto str = [&](int first, int words, const std::string& s) {
        std::string t = s.substr(0, static_cast<std::size_t>(words) * 2);
        t.resize(static_cast<std::size_t>(words) * 2, ' ');
        for (int i = 0; i < words; ++i)
            w[first + i] = static_cast<std::uint16_t>((static_cast<unsigned char>(t[2 * i]) << 8) | static_cast<unsigned char>(t[2 * i + 1]));
    };
    std::uint32_t logical = d->sectorSize;
    std::uint64_t sectors = d->sectors;
    w[0] = 0x0040;
    // Cylinders for the fixed geometry of 16 heads and 63 sectors, capped at 16383. A disk of
    // 1,000,000 sectors gives 1,000,000 / 1008 = 992.
    w[1] = static_cast<std::uint16_t>(std::min<std::uint64_t>(16383, sectors / (16 * 63)));
    w[3] = 16;
    w[6] = 63;
    str(10, 10, d->serial);
    str(23, 4, d->revision);
    str(27, 20, d->model);
    w[47] = 0x8010;
    w[49] = 0x0F00;
    w[53] = 0x0007;
    // The 28-bit count stops at its maximum on larger disks; words 100 to 103 carry the full
    // count, lowest word first.
    std::uint32_t lba28 = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0x0FFFFFFF));
    w[60] = static_cast<std::uint16_t>(lba28);
    w[61] = static_cast<std::uint16_t>(lba28 >> 16);
    w[80] = 0x01FE;  // ATA-1 .. ATA-8
    w[82] = 0x7069;
    w[83] = 0x5400;  // 48-bit addressing supported
    w[84] = 0x4000;
    w[85] = 0x7069;
    w[86] = 0x1400;  // 48-bit addressing enabled
    w[87] = 0x4000;
    for (int i = 0; i < 4; ++i) w[100 + i] = static_cast<std::uint16_t>(sectors >> (16 * i));
    if (logical > 512) {
        w[106] = 0x5000;  // logical sector longer than 256 words
        // The size is given in 16-bit words: 4096-byte sectors give 2048, so word 117 is 2048 and
        // word 118 is 0.
        std::uint32_t words = logical / 2;
        w[117] = static_cast<std::uint16_t>(words);
        w[118] = static_cast<std::uint16_t>(words >> 16);
    } else {
        w[106] = 0x4000;
    }
    for (int i = 0; i < 256; ++i) StoreLe16(out + 2 * i, w[i]);
    out[510] = 0xA5;
    // The last byte makes all 512 bytes add up to 0 modulo 256. It covers the 0xA5 marker too, so
    // any change to the block must be made before this point.
    std::uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + out[i]);
    out[511] = static_cast<std::uint8_t>(0x100 - sum);
}

// For a write, data holds the host's bytes; for a read it is replaced by the answer. A failed
// command leaves it as it was, and so does a successful one with nothing to return, so callers
// must look at the status first.
std::uint8_t ScsiCommand(Machine::State& s, Object* target, const std::uint8_t* cdb, std::uint8_t cdbLength, bool dataIn,
                         std::vector<std::uint8_t>* data, std::uint32_t transfer, std::vector<std::uint8_t>* sense) {
    // Past the check below exactly one of disk and cd is set, which is why later code can choose
    // with "disk ? ... : cd".
    Disk* disk = target && target->kind == Kind::Disk ? static_cast<Disk*>(target) : nullptr;
    Optical* cd = target && target->kind == Kind::Optical ? static_cast<Optical*>(target) : nullptr;
    if (!disk && !cd) return Check(sense, 5, 0x20);
    bool media = disk ? disk->mediaPresent : cd->mediaPresent;
    auto in = [&](std::vector<std::uint8_t> answer, std::uint32_t allocation) -> std::uint8_t {
        if (!dataIn) return Check(sense, 5, 0x24);
        // A short buffer is no error; the answer is just cut. An INQUIRY with an allocation of 36
        // gets 36 of the 96 bytes and never sees the bridge tag behind them.
        std::size_t n = std::min<std::size_t>({answer.size(), allocation, transfer});
        answer.resize(n);
        *data = std::move(answer);
        return 0;
    };
    std::uint8_t op = cdb[0];
    // Reads and writes are timed with their data; every other command of a dock disk crosses the
    // link as a command of its own.
    // ATA pass-through (the health query before a clone) is left out of the timing.
    if (s.timing && disk && op != 0x28 && op != 0x2A && op != 0x85 && op != 0xA1) s.timing->Command(disk);
    switch (op) {
    case 0x00:  // TEST UNIT READY
        return media ? 0 : Check(sense, 2, 0x3A);
    case 0x12: {  // INQUIRY
        if (cdbLength < 6) return Check(sense, 5, 0x24);
        // Vital product data pages are not modelled; only the standard answer is given.
        if (cdb[1] & 1) return Check(sense, 5, 0x24);
        std::uint32_t allocation = LoadBe16(&cdb[3]);
        std::vector<std::uint8_t> a(96, 0);
        a[0] = cd ? 0x05 : 0x00;
        a[1] = (cd || disk->removable) ? 0x80 : 0x00;
        a[2] = 0x02;
        a[3] = 0x02;
        // Additional length, counted after byte 4: 96 - 5.
        a[4] = 91;
        Text(&a[8], cd ? cd->vendor : disk->vendor, 8);
        Text(&a[16], cd ? cd->product : disk->product, 16);
        Text(&a[32], cd ? cd->revision : disk->revision, 4);
        if (UsbDevice* bridge = BridgeOf(target)) {
            std::string tag = ChipTag(bridge->chip);
            std::memcpy(&a[36], tag.data(), 4);
        }
        return in(a, allocation);
    }
    case 0x25: {  // READ CAPACITY (10)
        if (!media) return Check(sense, 2, 0x3A);
        std::vector<std::uint8_t> a(8, 0);
        // The answer is the last block's number, not the count: 1000 sectors give 999.
        std::uint64_t last = disk ? disk->sectors - 1 : cd->blocks - 1;
        // All ones tells the host that the disk is too large for this form and that READ CAPACITY
        // (16) is needed.
        StoreBe32(&a[0], static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFu)));
        StoreBe32(&a[4], disk ? disk->sectorSize : cd->blockLength);
        return in(a, 8);
    }
    case 0x9E: {  // READ CAPACITY (16)
        if ((cdb[1] & 0x1F) != 0x10 || cdbLength < 16) return Check(sense, 5, 0x24);
        if (!media) return Check(sense, 2, 0x3A);
        std::vector<std::uint8_t> a(32, 0);
        std::uint64_t last = disk ? disk->sectors - 1 : cd->blocks - 1;
        StoreBe32(&a[0], static_cast<std::uint32_t>(last >> 32));
        StoreBe32(&a[4], static_cast<std::uint32_t>(last));
        StoreBe32(&a[8], disk ? disk->sectorSize : cd->blockLength);
        std::uint32_t allocation = LoadBe32(&cdb[10]);
        return in(a, allocation);
    }
    case 0x1A:    // MODE SENSE (6)
    case 0x5A: {  // MODE SENSE (10)
        bool ten = op == 0x5A;
        // Refused as an unknown opcode, so the host has to fall back to the 6-byte form.
        if (ten && cd && cd->modeSense6Only) return Check(sense, 5, 0x20);
        // The page control bits are masked off, so current, changeable and default values all get
        // the same answer.
        std::uint8_t page = cdb[2] & 0x3F;
        std::vector<std::uint8_t> pages;
        if (cd && (page == 0x2A || page == 0x3F)) pages = CdCapabilitiesPage();
        else if (disk && (page == 0x08 || page == 0x3F)) pages = CachingPage();
        else return Check(sense, 5, 0x24);
        // The block descriptor length in the header stays 0, so the page follows the header
        // directly.
        std::vector<std::uint8_t> a(ten ? 8 : 4, 0);
        a.insert(a.end(), pages.begin(), pages.end());
        if (ten) {
            // The length leaves out its own field, two bytes here and one in the short form. An
            // optical drive gives 8 + 28 - 2 = 34; a disk in the 6-byte form gives 4 + 20 - 1 =
            // 23.
            StoreBe16(&a[0], static_cast<std::uint16_t>(a.size() - 2));
            if (disk && !disk->writable) a[3] = 0x80;
        } else {
            a[0] = static_cast<std::uint8_t>(a.size() - 1);
            if (disk && !disk->writable) a[2] = 0x80;
        }
        std::uint32_t allocation = ten ? LoadBe16(&cdb[7]) : cdb[4];
        return in(a, allocation);
    }
    case 0x46: {  // GET CONFIGURATION
        if (!cd || cdbLength < 10) return Check(sense, 5, 0x20);
        std::uint8_t rt = cdb[1] & 3;
        std::uint16_t start = LoadBe16(&cdb[2]);
        std::uint32_t allocation = LoadBe16(&cdb[7]);
        std::vector<std::uint8_t> a(8, 0);
        StoreBe16(&a[6], cd->mediaPresent ? cd->currentProfile : 0);
        auto add = [&](std::uint16_t code, std::vector<std::uint8_t> body, std::uint8_t flags) {
            // Type 2 asks for the one feature numbered start; the other types get every feature
            // from start upwards.
            if (rt == 2 && code != start) return;
            if (code < start) return;
            std::vector<std::uint8_t> f(4, 0);
            StoreBe16(&f[0], code);
            f[2] = flags;
            f[3] = static_cast<std::uint8_t>(body.size());
            f.insert(f.end(), body.begin(), body.end());
            a.insert(a.end(), f.begin(), f.end());
        };
        std::vector<std::uint8_t> list;
        for (auto p : cd->profiles) {
            std::uint8_t d[4] = {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p),
                                 static_cast<std::uint8_t>(cd->mediaPresent && p == cd->currentProfile ? 1 : 0), 0};
            list.insert(list.end(), d, d + 4);
        }
        add(0x0000, list, 0x03);
        add(0x0001, {0, 0, 0, 2, 1, 0, 0, 0}, 0x0B);
        // Set last because add has been growing the answer. With two profiles the size is 8 + 12 +
        // 12 = 32, so 28 is stored. It describes the whole answer even if the allocation then cuts
        // it, so the host can ask again with a larger buffer.
        StoreBe32(&a[0], static_cast<std::uint32_t>(a.size() - 4));
        return in(a, allocation);
    }
    case 0x28: {  // READ (10)
        if (cdbLength < 10 || !dataIn) return Check(sense, 5, 0x24);
        if (!media) return Check(sense, 2, 0x3A);
        std::uint32_t lba = LoadBe32(&cdb[2]);
        std::uint32_t count = LoadBe16(&cdb[7]);
        std::uint32_t block = disk ? disk->sectorSize : cd->blockLength;
        std::uint64_t bytes = static_cast<std::uint64_t>(count) * block;
        // Unlike the answers sent through in, a read that does not fit the buffer is refused, not
        // shortened.
        if (bytes > transfer) return Check(sense, 5, 0x24);
        std::vector<std::uint8_t> a(static_cast<std::size_t>(bytes));
        std::uint32_t e = 0;
        bool ok = disk ? DiskRead(disk, static_cast<std::uint64_t>(lba) * block, a.data(), static_cast<std::uint32_t>(bytes), &e)
                       : OpticalRead(cd, static_cast<std::uint64_t>(lba) * block, a.data(), static_cast<std::uint32_t>(bytes), &e);
        // An address off the end is reported as an illegal request, any other failure as an
        // unrecovered read error. Both return before the timing call, so only successful reads are
        // timed here.
        if (!ok) return e == hw::kErrorSectorNotFound ? Check(sense, 5, 0x21) : Check(sense, 3, 0x11);
        if (s.timing && disk) s.timing->Host(disk, static_cast<std::uint64_t>(lba) * block, bytes, nullptr, false);
        *data = std::move(a);
        return 0;
    }
    case 0x2A: {  // WRITE (10)
        if (!disk || cdbLength < 10 || dataIn) return Check(sense, 5, 0x20);
        if (!media) return Check(sense, 2, 0x3A);
        std::uint32_t lba = LoadBe32(&cdb[2]);
        std::uint32_t count = LoadBe16(&cdb[7]);
        std::uint64_t bytes = static_cast<std::uint64_t>(count) * disk->sectorSize;
        // Bytes beyond the sectors named in the command are ignored; too few are an error.
        if (bytes > data->size()) return Check(sense, 5, 0x24);
        std::uint32_t e = 0;
        if (!DiskWrite(disk, static_cast<std::uint64_t>(lba) * disk->sectorSize, data->data(), static_cast<std::uint32_t>(bytes),
                       SimWrite::Host, &e))
            return e == hw::kErrorWriteProtect ? Check(sense, 7, 0x27) : Check(sense, 3, 0x0C);
        if (s.timing) s.timing->Host(disk, static_cast<std::uint64_t>(lba) * disk->sectorSize, bytes, nullptr, true);
        return 0;
    }
    case 0x85:  // ATA PASS-THROUGH (16)
    case 0xA1:  // ATA PASS-THROUGH (12)
        if (disk) return AtaPassThrough(s, disk, cdb, cdbLength, dataIn, data, transfer, sense);
        // An optical drive ends up at the vendor section, where BridgeOf gives null and the opcode
        // is refused.
        break;
    default:
        break;
    }

    // Vendor commands of the clone dock's bridge chip.
    UsbDevice* dock = BridgeOf(target);
    // A non-null dock means disk is set, so the code below uses disk without testing it. The 12
    // bytes cover the furthest byte examined, cdb[11].
    if (!dock || cdbLength < 12) return Check(sense, 5, 0x20);
    if (cdb[0] == 0xE0 && cdb[1] == 0xF4 && cdb[2] == 0xE7) {  // vendor information / bay-query support
        std::vector<std::uint8_t> a(16, 0);
        a[0] = 0xF4;
        a[1] = 0xE7;
        char type[8];
        std::snprintf(type, sizeof type, "%03x", dock->chip & 0xFFF);
        std::memcpy(&a[8], type, 3);
        a[15] = dock->bayQuery ? 'X' : 0;
        return in(a, 16);
    }
    if (cdb[0] == 0xDF && cdb[1] == 0x10 && cdb[11] == 0xFD) {  // read chip memory
        std::uint16_t length = LoadBe16(&cdb[3]);
        std::uint16_t address = LoadBe16(&cdb[6]);
        std::vector<std::uint8_t> a(length, 0);
        for (std::uint32_t i = 0; i < length; ++i) {
            // The address wraps at 16 bits: four bytes from 0xFFFE come from 0xFFFE, 0xFFFF, 0 and
            // 1. Addresses with no entry read as 0.
            auto it = dock->chipMemory.find(static_cast<std::uint16_t>(address + i));
            if (it != dock->chipMemory.end()) a[i] = it->second;
        }
        return in(a, length);
    }
    if (cdb[0] == 0xFF && cdb[1] == 0x04) {
        if (cdb[2] == 0x37 && cdb[3] == 0x04) {  // bay of this disk
            if (disk->bay < 0) return Check(sense, 5, 0x24);
            return in({'J', 'M', 0, static_cast<std::uint8_t>(disk->bay)}, 4);
        }
        if (cdb[2] == 0x60 || cdb[2] == 0x61) {  // set copy source / target
            // Only bays 0 and 1 are accepted. The sector is merely stored here; it is checked
            // against the disks when the copy starts.
            if (cdb[3] > 1) return Check(sense, 5, 0x24);
            std::uint64_t sector = Get48(&cdb[4]);
            if (cdb[2] == 0x60) {
                dock->copySourceBay = cdb[3];
                dock->copySource = sector;
            } else {
                dock->copyTargetBay = cdb[3];
                dock->copyTarget = sector;
            }
            return 0;
        }
        if (cdb[2] == 0x62 && cdb[3] == 0x3C) {  // start copy
            std::uint64_t count = Get48(&cdb[4]);
            int sb = dock->copySourceBay, tb = dock->copyTargetBay;
            std::uint64_t from = dock->copySource, to = dock->copyTarget;
            // Cleared before any check, so a start that fails also uses up the settings, and the
            // host must send source and target again before a retry.
            dock->copySourceBay = dock->copyTargetBay = -1;
            if (sb < 0 || tb < 0 || sb == tb) return Check(sense, 5, 0x2C);  // command sequence error
            Disk* src = DiskInBay(s, dock, sb);
            Disk* dst = DiskInBay(s, dock, tb);
            if (!src || !dst) return Check(sense, 2, 0x3A);
            // The whole range is checked before anything is written. Ending exactly at the last
            // sector is allowed. The values come from 48-bit fields, so the 64-bit sums cannot
            // overflow.
            if (src->sectorSize != dst->sectorSize || from + count > src->sectors || to + count > dst->sectors)
                return Check(sense, 5, 0x21);
            // A positive value fails that many starts and counts down, so 2 fails the next two
            // that get this far. A negative value is never changed and fails them all.
            if (dock->bridgeFailures != 0) {
                if (dock->bridgeFailures > 0) --dock->bridgeFailures;
                return Check(sense, 4, 0x44);  // internal target failure
            }
            const std::uint32_t ss = src->sectorSize;
            // Sectors in 1 MiB: 2048 of 512 bytes or 256 of 4096.
            const std::uint64_t chunk = (1u << 20) / ss;
            std::vector<std::uint8_t> buf(static_cast<std::size_t>(chunk * ss));
            for (std::uint64_t done = 0; done < count;) {
                std::uint64_t n = std::min(chunk, count - done);
                std::uint32_t e = 0;
                // A failed chunk is read again one sector at a time from its start, which finds
                // the first bad sector and refills the buffer with the good ones before it.
                if (!DiskRead(src, (from + done) * ss, buf.data(), static_cast<std::uint32_t>(n * ss), &e)) {
                    // As a bridge does: the sectors before the unreadable one are copied, then the
                    // command ends with a medium error (unrecovered read error) naming that sector
                    // of the source bay in the information field.
                    std::uint64_t good = 0;
                    while (good < n && DiskRead(src, (from + done + good) * ss, buf.data() + good * ss, ss, &e)) ++good;
                    if (good > 0 && !DiskWrite(dst, (to + done) * ss, buf.data(), static_cast<std::uint32_t>(good * ss),
                                               SimWrite::Bridge, &e))
                        return Check(sense, 3, 0x0C);
                    // The write above has already stored the whole chunk, so done moves on without
                    // a second write.
                    if (good == n) {  // every sector read on its own: nothing unreadable
                        done += n;
                        continue;
                    }
                    // Counted from the start of the source disk: from 1000, done 2048 and good 5
                    // give 3053.
                    const std::uint64_t bad = from + done + good;
                    Check(sense, 3, 0x11);
                    // The information field has 32 bits. For a higher sector the valid bit stays
                    // clear and the host learns only that a read failed.
                    if (bad <= 0xFFFFFFFFull) {
                        (*sense)[0] |= 0x80;  // information field valid
                        StoreBe32(&(*sense)[3], static_cast<std::uint32_t>(bad));
                    }
                    return 2;
                }
                if (!DiskWrite(dst, (to + done) * ss, buf.data(), static_cast<std::uint32_t>(n * ss), SimWrite::Bridge, &e))
                    return Check(sense, 3, 0x0C);  // medium error, write error
                done += n;
            }
            // Counts only copies that ran to the end. A count of 0 skips the loop and is counted
            // as well.
            ++dock->bridgeCopies;
            if (s.timing) s.timing->Copy(src, from * ss, dst, to * ss, count * ss);
            return 0;
        }
    }
    return Check(sense, 5, 0x20);
}

}  // namespace sim
