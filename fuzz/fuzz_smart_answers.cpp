// SMART answers a disk gives through the bridge's ATA pass-through: the READ DATA and READ
// THRESHOLDS blocks and the sense data of RETURN STATUS. Each command takes the next answer from
// the input (a length (u16, 0xFFFF: the command fails) and the bytes, cut to 512), the status
// command a status byte and its sense bytes (cut to the 32 the layer keeps); then the decoders run
// on the raw input as well.
#include <cstring>
#include <vector>

#include "devices/disk_health.h"
#include "devices/scsi.h"
#include "fuzz/support/fuzz_support.h"

namespace {

class FuzzScsi : public clScsi {
public:
    explicit FuzzScsi(fuzz::Input& in) : In(in) {}
    bool ScsiDataIn(const uint8_t*, uint8_t, void* buffer, uint32_t* length) override {
        const uint16_t header = In.U16();
        if (header == 0xFFFF) return false;
        uint32_t n = header < *length ? header : *length;
        std::vector<uint8_t> answer = In.Block(n);
        if (n) std::memcpy(buffer, answer.data(), n);
        *length = n;
        return true;
    }
    bool ScsiDataInReply(const uint8_t*, uint8_t, void*, uint32_t* length, ScsiReply* reply) override {
        if (In.U8() & 1) return false;
        *length = 0;
        reply->Status = In.U8();
        uint32_t n = In.U8();
        if (n > sizeof reply->Sense) n = sizeof reply->Sense;
        std::vector<uint8_t> sense = In.Block(n);
        if (n) std::memcpy(reply->Sense, sense.data(), n);
        reply->SenseLength = n;
        return true;
    }
    fuzz::Input& In;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    FuzzScsi scsi(in);
    DiskHealth health;
    const bool answered = ReadDiskHealth(&scsi, &health);
    fuzz::Check(health.Asked, "the disk counts as asked");
    fuzz::Check(answered == health.Answered, "the result says whether SMART data came back");
    fuzz::Check(health.Answered || (!health.StatusKnown && !HasHealthProblem(health)),
                "without an answer nothing is known");
    // The decoders on the raw bytes, at every length up to the whole input.
    DiskHealth raw;
    const uint32_t n = uint32_t(size > 4096 ? 4096 : size);
    (void)DecodeSmartData(data, n, &raw);
    bool failing = false;
    (void)DecodeSmartStatus(data, n, &failing);
    bool exceeded = false;
    if (n >= 1024) (void)DecodeThresholdsExceeded(data, 512, data + 512, n - 512, &exceeded);
    return 0;
}
