#include "devices/scsi.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "devices/device_io.h"


namespace {

// One request buffer for the whole process and the flag that admits one command at a time.
std::vector<uint8_t> g_buffer;
bool g_busy = false;

// Clears the flag on every way out of Send. The flag does not cover the time in which a caller
// still reads the returned data.
struct BusyGuard {
    BusyGuard() { g_busy = true; }
    ~BusyGuard() { g_busy = false; }
};

constexpr uint32_t kSenseLength = 24;
constexpr uint32_t kTimeOutSeconds = 10;

// Field positions in the request header: the 16-byte command block ends at 28 + 16 = 44 in the
// 32-bit form and at 36 + 16 = 52, padded to 56, in the 64-bit form. The 24 sense bytes end at 72
// or 80, before the data at 80 or 88.
struct Layout {
    uint32_t length, dataOffset, senseOffset, cdbOffset;
};
constexpr Layout kLayout32 = {44, 80, 48, 28};
constexpr Layout kLayout64 = {56, 88, 56, 36};

}  // namespace

bool IsScsiBusy() { return g_busy; }

// ---- standard commands ----

const uint8_t* clScsi::Inquiry(uint16_t allocationLength, uint32_t* length) {
    uint8_t cdb[6] = {0x12, 0, 0, uint8_t(allocationLength >> 8), uint8_t(allocationLength), 0};
    *length = allocationLength;
    return ScsiQuery(cdb, 6, length);
}

// The all-zero block is the TEST UNIT READY command; with length 0, ScsiDataIn accepts the null
// buffer.
bool clScsi::TestUnitReady() {
    uint8_t cdb[6] = {};
    uint32_t length = 0;
    return ScsiDataIn(cdb, 6, nullptr, &length);
}

bool clScsi::ReadCapacity(uint32_t* lastBlock, uint32_t* blockLength) {
    // The LUN goes in the top three bits of byte 1, as older SCSI devices expect: LUN 2 gives
    // 0x40.
    uint8_t cdb[10] = {0x25, uint8_t(Lun << 5)};
    uint32_t length = 8;
    const uint8_t* d = ScsiQuery(cdb, 10, &length);
    if (!d || length < 8) return false;
    *lastBlock = LoadBe32(d);
    *blockLength = LoadBe32(d + 4);
    return true;
}

bool clScsi::ReadCapacity16(uint64_t* lastBlock, uint32_t* blockLength) {
    // SERVICE ACTION IN (16), service action READ CAPACITY, allocation length 32.
    uint8_t cdb[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    uint32_t length = 32;
    const uint8_t* d = ScsiQuery(cdb, 16, &length);
    if (!d || length < 12) return false;
    *lastBlock = LoadBe64(d);
    *blockLength = LoadBe32(d + 8);
    return true;
}

bool clScsi::ReadFullCapacity(uint64_t* lastBlock, uint32_t* blockLength) {
    uint32_t last = 0, length = 0;
    if (!ReadCapacity(&last, &length)) return false;
    if (last != 0xFFFFFFFFu) {
        *lastBlock = last;
        *blockLength = length;
        return true;
    }
    // Exactly 0xFFFFFFFF from (16) is accepted, since a disk of 2^32 blocks has that last address;
    // all ones is refused because the block count, one more, would wrap to 0.
    uint64_t wide = 0;
    uint32_t wideLength = 0;
    // An answer that does not reach past the 32-bit range contradicts (10): unknown.
    if (!ReadCapacity16(&wide, &wideLength) || wide < 0xFFFFFFFFull || wide == ~0ull) return false;
    *lastBlock = wide;
    *blockLength = wideLength;
    return true;
}

const uint8_t* clScsi::ModeSense6(uint8_t page, uint32_t* length) {
    uint8_t cdb[6] = {0x1A, uint8_t(Lun << 5), page, 0, 0xFF, 0};
    *length = 0xFF;
    return ScsiQuery(cdb, 6, length);
}

const uint8_t* clScsi::ModeSense10(uint8_t page, uint32_t* length) {
    uint8_t cdb[10] = {0x5A, uint8_t(Lun << 5), page, 0, 0, 0, 0, 0x03, 0xFF, 0};
    *length = 0x3FF;
    return ScsiQuery(cdb, 10, length);
}

bool clScsi::Read10(uint32_t block, uint16_t count, uint32_t blockLength, void* buffer) {
    uint8_t cdb[10] = {0x28, uint8_t(Lun << 5), uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
                       uint8_t(block), 0, uint8_t(count >> 8), uint8_t(count), 0};
    uint32_t length = uint32_t(count) * blockLength;
    return ScsiDataIn(cdb, 10, buffer, &length);
}

const uint8_t* clScsi::GetConfiguration(uint16_t allocationLength, uint32_t* length) {
    uint8_t cdb[10] = {0x46, 0x02, 0, 0, 0, 0, 0, uint8_t(allocationLength >> 8), uint8_t(allocationLength), 0};
    *length = allocationLength;
    return ScsiQuery(cdb, 10, length);
}

// ---- pass-through ----

bool clNtScsi::Send(const uint8_t* cdb, uint8_t cdbLength, bool dataIn, const void* out, uint32_t* length,
                    const uint8_t** data, ScsiReply* reply) {
    if (g_busy || !cdb || cdbLength == 0 || cdbLength > 16 || !length) return false;
    BusyGuard busy;
    hw::Handle handle = GetScsiHandle();
    if (handle == hw::kInvalidHandle) return false;
    const Layout& l = Use64BitLayout ? kLayout64 : kLayout32;
    uint32_t dataLength = *length;
    // The request's size (data after the header) must fit 32 bits before it is formed.
    if (dataLength > 0xFFFFFFFFu - l.dataOffset) return false;
    size_t room = size_t(dataLength < 1024 ? 1024 : dataLength) + l.dataOffset;
    if (g_buffer.size() < room) {
        try {
            g_buffer.resize(room);
        } catch (...) {
            return false;
        }
    }
    uint8_t* b = g_buffer.data();
    std::memset(b, 0, l.dataOffset);
    StoreLe16(b + 0, uint16_t(l.length));
    b[3] = PathId;
    b[4] = TargetId;
    b[5] = Lun;
    b[6] = cdbLength;
    b[7] = kSenseLength;
    b[8] = dataIn ? 1 : 0;
    StoreLe32(b + 12, dataLength);
    StoreLe32(b + 16, kTimeOutSeconds);
    if (Use64BitLayout) {
        StoreLe64(b + 24, l.dataOffset);
        StoreLe32(b + 32, l.senseOffset);
    } else {
        StoreLe32(b + 20, l.dataOffset);
        StoreLe32(b + 24, l.senseOffset);
    }
    std::memcpy(b + l.cdbOffset, cdb, cdbLength);
    if (!dataIn && dataLength) {
        if (!out) return false;
        std::memcpy(b + l.dataOffset, out, dataLength);
    }
    uint32_t size = uint32_t(l.dataOffset + (dataLength < 1024 ? 1024 : dataLength));
    uint32_t returned = 0;
    if (!hw::Hardware().IoControl(handle, hw::kIoctlScsiPassThrough, b, size, b, size, &returned)) return false;
    if (reply) {
        reply->Status = b[2];
        uint32_t senseLength = b[7] < kSenseLength ? b[7] : kSenseLength;
        if (senseLength > sizeof reply->Sense) senseLength = sizeof reply->Sense;
        reply->SenseLength = b[2] != 0 ? senseLength : 0;
        if (reply->SenseLength) std::memcpy(reply->Sense, b + l.senseOffset, reply->SenseLength);
        if (b[2] != 0) {
            *length = 0;
            return true;
        }
    }
    if (b[2] != 0) return false;  // SCSI status
    uint32_t moved = LoadLe32(b + 12);
    if (moved > dataLength) return false;  // the device claims more than was asked for
    *length = moved;
    if (data) *data = b + l.dataOffset;
    return true;
}

// *length is the buffer's capacity on entry and the bytes moved on return; a failure leaves it as
// it was.
bool clNtScsi::ScsiDataIn(const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t* length) {
    const uint8_t* data = nullptr;
    if (!length || (*length && !buffer)) return false;
    if (!Send(cdb, cdbLength, true, nullptr, length, &data)) return false;
    if (*length) std::memcpy(buffer, data, *length);
    return true;
}

const uint8_t* clNtScsi::ScsiQuery(const uint8_t* cdb, uint8_t cdbLength, uint32_t* length) {
    const uint8_t* data = nullptr;
    return Send(cdb, cdbLength, true, nullptr, length, &data) ? data : nullptr;
}

bool clNtScsi::ScsiDataInReply(const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t* length,
                               ScsiReply* reply) {
    const uint8_t* data = nullptr;
    if (!length || !reply || (*length && !buffer)) return false;
    *reply = ScsiReply();
    if (!Send(cdb, cdbLength, true, nullptr, length, &data, reply)) return false;
    if (reply->Status == 0 && *length) std::memcpy(buffer, data, *length);
    return true;
}

bool clNtScsi::ScsiDataOut(const uint8_t* cdb, uint8_t cdbLength, const void* data, uint32_t* length) {
    return Send(cdb, cdbLength, false, data, length, nullptr);
}

void clNtScsi::ReadAddress() {
    hw::Handle handle = GetScsiHandle();
    if (handle == hw::kInvalidHandle) return;
    uint8_t a[8] = {};
    uint32_t got = 0;
    if (!hw::Hardware().IoControl(handle, hw::kIoctlScsiGetAddress, nullptr, 0, a, sizeof a, &got) || got < 8) return;
    ScsiPortNumber = a[4];
    PathId = a[5];
    TargetId = a[6];
    Lun = a[7];
}

// ---- ATA ----

clAta::~clAta() { std::free(IdentifyData); }

bool IsValidIdentify(const uint8_t* d) {
    auto printable = [d](int from, int to) {  // byte range [from, to)
        for (int i = from; i < to; ++i)
            if (d[i] != 0 && (d[i] < 32 || d[i] > 122)) return false;
        return true;
    };
    // Bytes 20-39 hold the serial number, 46-53 the firmware revision and 54-93 the model; a byte
    // there may be 0 or 32 to 122.
    if (!printable(20, 40) || !printable(46, 54) || !printable(54, 94)) return false;
    // Without the 0xA5 signature there is no checksum to test, so the texts alone decide.
    if (d[510] != 0xA5) return true;
    uint8_t sum = 0;
    for (int i = 0; i < 512; ++i) sum = uint8_t(sum + d[i]);
    return sum == 0;
}

bool clAta::ReadIdentify() {
    uint8_t data[512];
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::memset(data, 0, sizeof data);
        if (!SendIdentify(data) || !IsValidIdentify(data)) continue;
        // The old data are freed after the copy exists, so failed attempts leave the previous
        // answer in place.
        uint8_t* copy = static_cast<uint8_t*>(std::calloc(512, 1));
        if (!copy) return false;
        std::memcpy(copy, data, 512);
        std::free(IdentifyData);
        IdentifyData = copy;
        auto word = [&](int n) { return LoadLe16(data + 2 * n); };
        // The highest bit set in word 80 is the newest supported ATA version: 0x01F0 has bits 4 to
        // 8 set, giving 8. 0xFFFF means not reported and gives 0.
        uint16_t major = word(80);
        int version = 0;
        if (major != 0xFFFF)
            for (int bit = 14; bit >= 1; --bit)
                if (major & (1u << bit)) {
                    version = bit;
                    break;
                }
        AtaVersion = version;
        // A feature counts when bit 10 is set both in its supported word (82 or 83) and in its
        // enabled word (85 or 86).
        HpaEnabled = version > 3 && (word(82) & 0x400) && (word(85) & 0x400);
        AddressBits = (version > 5 && (word(83) & 0x400) && (word(86) & 0x400)) ? 48 : 28;
        // The size in words is checked before it is doubled: a word count of 2^31 or more would wrap.
        uint32_t words = uint32_t(word(117)) | uint32_t(word(118)) << 16;
        // Bit 12 of word 106 says that words 117 and 118 hold the sector size in 16-bit words:
        // 2048 gives 4096 bytes.
        LogicalSectorSize =
            (version > 6 && (word(106) & 0x1000) && words != 0 && words <= 0x7FFFFFFFu) ? words * 2 : 512;
        return true;
    }
    return false;
}

namespace {

// The eight IDE registers of IDENTIFY DEVICE.
void PutIdentifyRegisters(uint8_t* r) {
    std::memset(r, 0, 8);
    r[1] = 1;     // sector count
    r[2] = 1;     // sector number
    r[5] = 0xA0;  // drive/head
    r[6] = 0xEC;  // command
}

constexpr uint32_t kCmdInSize = 32;    // buffer size, registers, drive number, reserved
constexpr uint32_t kStatusHeader = 16; // buffer size and driver status before the data

}  // namespace

bool clNtIdeAta::SendIdentify(uint8_t* data) {
    hw::Handle h = DiskHandle();
    if (h == hw::kInvalidHandle) return false;
    uint8_t in[kCmdInSize + 1] = {};
    StoreLe32(in, 512);
    PutIdentifyRegisters(in + 4);
    in[12] = uint8_t(DiskNumber());
    std::vector<uint8_t> out(kStatusHeader + 512);
    uint32_t got = 0;
    if (!hw::Hardware().IoControl(h, hw::kSmartRcvDriveData, in, sizeof in, out.data(), uint32_t(out.size()), &got))
        return false;
    if (got < kStatusHeader + 512) return false;
    std::memcpy(data, out.data() + kStatusHeader, 512);
    return true;
}

bool clNtScsiAta::SendIdentify(uint8_t* data) {
    hw::Handle h = DiskHandle();
    if (h == hw::kInvalidHandle) return false;
    constexpr uint32_t kHeader = 28;
    // These 28 + 16 + 512 = 556 bytes serve both ways: the request starts right after the 28-byte
    // header, and the reply overwrites it there, with the sector behind its own 16-byte status.
    const uint32_t total = kHeader + kStatusHeader + 512;
    std::vector<uint8_t> b(total + 1);
    StoreLe32(b.data(), kHeader);
    std::memcpy(b.data() + 4, "SCSIDISK", 8);
    StoreLe32(b.data() + 12, 1000);
    StoreLe32(b.data() + 16, 0x1B0501);
    StoreLe32(b.data() + 24, kStatusHeader + 512);
    uint8_t* cmd = b.data() + kHeader;
    StoreLe32(cmd, 512);
    PutIdentifyRegisters(cmd + 4);
    cmd[12] = ScsiPathId();
    uint32_t got = 0;
    if (!hw::Hardware().IoControl(h, hw::kIoctlScsiMiniport, b.data(), total, b.data(), total, &got)) return false;
    if (got < total) return false;
    std::memcpy(data, b.data() + kHeader + kStatusHeader, 512);
    return true;
}
