// Simulated machine: ATA PASS-THROUGH (12) and (16) carrying the SMART commands a disk models
// (READ DATA, READ THRESHOLDS, RETURN STATUS), and the bridges that do not pass them on.
#include "sim/machine_internal.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint8_t kThreshold = 36;   // threshold of the pre-failure attributes
constexpr std::uint8_t kRawReadErrorRate = 1;


// The drive aborted the ATA command (no SMART, or a command it does not know).
std::uint8_t Aborted(std::vector<std::uint8_t>* sense) { return Check(sense, 0x0B, 0x00, 0x00); }

// ATA PASS-THROUGH information available, with the status return descriptor.
std::uint8_t Registers(std::vector<std::uint8_t>* sense, std::uint8_t mid, std::uint8_t high) {
    sense->assign(8 + 14, 0);
    (*sense)[0] = 0x72;
    (*sense)[1] = 0x01;  // recovered error
    (*sense)[3] = 0x1D;
    (*sense)[7] = 14;
    std::uint8_t* d = sense->data() + 8;
    d[0] = 0x09;
    d[1] = 0x0C;
    d[9] = mid;
    d[11] = high;
    d[13] = 0x50;  // drive ready, seek complete
    return 2;
}

bool PreFailure(std::uint8_t id) { return id == kRawReadErrorRate || id == 5; }

void Seal(std::vector<std::uint8_t>& b) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + b[i]);
    b[511] = static_cast<std::uint8_t>(0x100 - sum);
}

// The attributes in table order: the read error rate first, then the machine file's.
std::vector<std::pair<std::uint8_t, std::uint64_t>> Attributes(const Disk* d) {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> a;
    if (!d->smart.raw.count(kRawReadErrorRate)) a.push_back({kRawReadErrorRate, 0});
    for (const auto& r : d->smart.raw) a.push_back(r);
    if (a.size() > 30) a.resize(30);
    return a;
}

}  // namespace

std::vector<std::uint8_t> SmartDataBlock(const Disk* d) {
    std::vector<std::uint8_t> b(512, 0);
    b[0] = 0x10;
    std::size_t at = 2;
    for (const auto& a : Attributes(d)) {
        std::uint8_t* e = &b[at];
        e[0] = a.first;
        e[1] = PreFailure(a.first) ? 0x33 : 0x32;
        // A failing drive has its pre-failure values at the bottom, below their threshold.
        std::uint8_t value = d->smart.failing && PreFailure(a.first) ? 1 : 100;
        e[3] = value;
        e[4] = value;
        for (int i = 0; i < 6; ++i) e[5 + i] = static_cast<std::uint8_t>(a.second >> (8 * i));
        at += 12;
    }
    b[362] = 0x82;  // off-line collection completed
    b[368] = 0x7B;  // capabilities
    Seal(b);
    return b;
}

std::vector<std::uint8_t> SmartThresholdBlock(const Disk* d) {
    std::vector<std::uint8_t> b(512, 0);
    b[0] = 0x10;
    std::size_t at = 2;
    for (const auto& a : Attributes(d)) {
        b[at] = a.first;
        b[at + 1] = PreFailure(a.first) ? kThreshold : 0;
        at += 12;
    }
    Seal(b);
    return b;
}

std::uint8_t AtaPassThrough(Machine::State& s, Disk* disk, const std::uint8_t* cdb, std::uint8_t cdbLength, bool dataIn,
                            std::vector<std::uint8_t>* data, std::uint32_t transfer, std::vector<std::uint8_t>* sense) {
    const bool wide = cdb[0] == 0x85;
    SatPassThrough sat = SatPassThrough::Full;
    if (disk->parent && disk->parent->kind == Kind::UsbDevice) sat = static_cast<UsbDevice*>(disk->parent)->sat;
    if (sat == SatPassThrough::None || (sat == SatPassThrough::Only12 && wide))
        return Check(sense, 0x05, 0x20, 0x00);  // invalid command operation code
    if (cdbLength < (wide ? 16 : 12)) return Check(sense, 0x05, 0x24, 0x00);
    if (!disk->mediaPresent) return Check(sense, 0x02, 0x3A, 0x00);
    const std::uint8_t protocol = (cdb[1] >> 1) & 0x0F, flags = cdb[2];
    const std::uint8_t feature = wide ? cdb[4] : cdb[3], count = wide ? cdb[6] : cdb[4];
    const std::uint8_t mid = wide ? cdb[10] : cdb[6], high = wide ? cdb[12] : cdb[7];
    const std::uint8_t command = wide ? cdb[14] : cdb[9];
    if (command != 0xB0 || !disk->smart.supported || mid != 0x4F || high != 0xC2) return Aborted(sense);
    if (feature == 0xD0 || feature == 0xD1) {
        if (protocol != 4 || !dataIn || count != 1 || (flags & 0x08) == 0 || transfer < 512)
            return Check(sense, 0x05, 0x24, 0x00);
        *data = feature == 0xD0 ? SmartDataBlock(disk) : SmartThresholdBlock(disk);
        return 0;
    }
    if (feature == 0xDA) {
        if (protocol != 3) return Check(sense, 0x05, 0x24, 0x00);
        // A bridge that keeps the registers answers the command as done, with nothing to read.
        if (sat == SatPassThrough::NoRegisters || (flags & 0x20) == 0) return 0;
        return disk->smart.failing ? Registers(sense, 0xF4, 0x2C) : Registers(sense, 0x4F, 0xC2);
    }
    (void)s;
    return Aborted(sense);
}

}  // namespace sim
