// Disk health: the drive's SMART status and its sector-damage attributes, asked through the SCSI
// layer's ATA pass-through (the SAT commands of a USB bridge), and the decoders of the answers.
// Portable; the decoders accept any bytes.
#pragma once

#include <cstdint>

class clScsi;

// SMART attribute numbers the program reads.
enum : uint8_t {
    kSmartReallocatedSectors = 5,
    kSmartReallocationEvents = 196,
    kSmartPendingSectors = 197,
    kSmartOfflineUncorrectable = 198,
};

// One number a disk reported; Known false when the disk did not report it.
struct HealthCount {
    bool Known = false;
    uint64_t Value = 0;
};

// What a disk told about its health. Answered false when the bridge does not pass the commands or
// the disk has no SMART: then nothing is known and nothing is shown.
struct DiskHealth {
    bool Asked = false;         // the disk was asked (whatever it answered)
    bool Answered = false;      // SMART data came back and were sound
    bool StatusKnown = false;   // the overall status came back
    bool Failing = false;       // the drive reports its threshold exceeded
    HealthCount Reallocated;    // attribute 5, raw value
    HealthCount Events;         // attribute 196
    HealthCount Pending;        // attribute 197
    HealthCount Uncorrectable;  // attribute 198
};

// True when the disk reports a failing status or any of the four counts above zero.
bool HasHealthProblem(const DiskHealth& health);

// The 512-byte SMART READ DATA answer: the raw values of the four attributes. False for a short
// answer, one whose checksum (byte sum of all 512 bytes) is not zero, or one without any attribute
// (what a bridge that ignores the command may hand back).
bool DecodeSmartData(const uint8_t* data, uint32_t length, DiskHealth* health);
// *exceeded: whether the current value of a pre-failure attribute of the SMART data is at or below
// its threshold in the 512-byte READ THRESHOLDS answer. False when either answer is unsound or the
// thresholds hold no entry.
bool DecodeThresholdsExceeded(const uint8_t* data, uint32_t dataLength, const uint8_t* thresholds,
                              uint32_t thresholdLength, bool* exceeded);
// The SMART RETURN STATUS answer, carried in the sense data of the pass-through command (the
// descriptor form with its ATA status return descriptor, or the fixed form with the registers in
// its information fields). False when the sense data hold no such registers or the registers are
// neither the good nor the exceeded signature.
bool DecodeSmartStatus(const uint8_t* sense, uint32_t length, bool* failing);

// Command blocks of ATA PASS-THROUGH (16) and (12) carrying the SMART command with a feature.
// dataIn: one 512-byte block read by PIO; otherwise no data and the registers asked back.
void BuildSmartCdb16(uint8_t feature, bool dataIn, uint8_t cdb[16]);
void BuildSmartCdb12(uint8_t feature, bool dataIn, uint8_t cdb[12]);
enum : uint8_t { kSmartReadData = 0xD0, kSmartReadThresholds = 0xD1, kSmartReturnStatus = 0xDA };

// Asks the disk behind the SCSI object: SMART READ DATA (16-byte command block, then the 12-byte
// one when the bridge refuses it), READ THRESHOLDS and RETURN STATUS in the form that worked.
// *health is reset and Asked set; true when the disk answered with sound SMART data.
bool ReadDiskHealth(clScsi* scsi, DiskHealth* health);
