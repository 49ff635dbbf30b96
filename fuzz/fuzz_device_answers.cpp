// Answers a device gives about itself: ATA IDENTIFY data, and the SCSI answers of an optical
// drive (INQUIRY, READ CAPACITY (10) and (16), the capabilities mode page through MODE SENSE (10)
// and (6), GET CONFIGURATION with its profile list). Each command takes the next answer from the
// input: a length (u16) and the bytes, cut to the command's allocation length as a device driver
// does.
#include <cstring>
#include <vector>

#include "devices/optical.h"
#include "devices/scsi.h"
#include "fuzz/support/fuzz_support.h"
#include "winsupport/bytes.h"

namespace {

uint32_t AllocationLength(const uint8_t* cdb) {
    switch (cdb[0]) {
        case 0x12: return LoadBe16(cdb + 3);               // INQUIRY
        case 0x1A: return cdb[4];                          // MODE SENSE (6)
        case 0x5A:                                         // MODE SENSE (10)
        case 0x46: return LoadBe16(cdb + 7);               // GET CONFIGURATION
        case 0x25: return 8;                               // READ CAPACITY (10)
        case 0x9E:                                         // READ CAPACITY (16)
            return LoadBe32(cdb + 10);
        default: return 512;
    }
}

class FuzzScsi : public clScsi {
public:
    explicit FuzzScsi(fuzz::Input& in) : In(in) {}
    bool ScsiDataIn(const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t* length) override {
        uint32_t n = 0;
        const uint8_t* d = ScsiQuery(cdb, cdbLength, &n);
        if (!d) return false;
        const uint32_t room = length ? *length : 0;
        if (n > room) n = room;
        if (n && buffer) std::memcpy(buffer, d, n);
        if (length) *length = n;
        return true;
    }
    const uint8_t* ScsiQuery(const uint8_t* cdb, uint8_t cdbLength, uint32_t* length) override {
        const uint16_t header = In.U16();
        if (header == 0xFFFF) return nullptr;  // the command fails
        uint32_t n = header;
        const uint32_t limit = AllocationLength(cdb);
        if (n > limit) n = limit;
        Answer = In.Block(n);
        // The shared buffer of the layer is larger than any answer.
        Answer.resize(65536 + 16, 0);
        if (length) *length = n;
        return Answer.data();
    }
    bool ScsiDataOut(const uint8_t*, uint8_t, const void*, uint32_t* length) override {
        return In.U8() & 1;
    }
    fuzz::Input& In;
    std::vector<uint8_t> Answer;
};

class FuzzAta : public clAta {
public:
    explicit FuzzAta(fuzz::Input& in) : In(in) {}
    bool SendIdentify(uint8_t* data) override {
        if (In.U8() & 1) return false;
        std::vector<uint8_t> block = In.Block(512);
        std::memcpy(data, block.data(), 512);
        return true;
    }
    fuzz::Input& In;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t pick = in.U8();
    if (pick & 1) {
        FuzzAta ata(in);
        if (ata.ReadIdentify()) {
            fuzz::Check(ata.IdentifyData != nullptr, "identify data kept");
            fuzz::Check(ata.AddressBits == 28 || ata.AddressBits == 48, "address bits");
        }
        return 0;
    }
    auto* scsi = new FuzzScsi(in);
    uint32_t n = 0;
    (void)scsi->Inquiry(96, &n);
    uint32_t last = 0, blockLength = 0;
    (void)scsi->ReadCapacity(&last, &blockLength);
    uint64_t fullLast = 0;
    if (scsi->ReadFullCapacity(&fullLast, &blockLength))
        fuzz::Check(fullLast != ~0ull, "a capacity of 2^64 blocks is never taken");
    clOptical optical;
    optical.Scsi = scsi;
    optical.OnMediaArrived();
    if (optical.ReadCapabilities())
        fuzz::Check(optical.Capabilities && optical.CapabilitiesLength >= 2, "capabilities page kept");
    (void)optical.ReadCapabilities();
    if (optical.ReadConfiguration())
        fuzz::Check(optical.Profiles && optical.ProfileCount * 4 <= 255, "profile list kept");
    (void)optical.GetSectorSize();
    (void)optical.GetSectorCount();
    optical.OnMediaRemoved();
    return 0;
}
