// Vendor commands of the dock's USB-to-SATA bridge chip, sent through a disk's SCSI object.
#pragma once

#include <cstdint>

class clScsi;

// Chip codes: the chip's type number written in hexadecimal; 0 = not recognised.
enum : int32_t {
    kChipNone = 0,
    kChipCbm = -1,  // used inside the identification only
    kChip2329 = 0x2329, kChip2335 = 0x2335, kChip2336 = 0x2336, kChip2337 = 0x2337, kChip2338 = 0x2338,
    kChip2339 = 0x2339, kChip2352 = 0x2352, kChip2353 = 0x2353, kChip2355 = 0x2355, kChip2356 = 0x2356,
    kChip2509 = 0x2509, kChip2519 = 0x2519, kChip2551 = 0x2551, kChip3393 = 0x3393,
};

// Identifies the chip behind the SCSI object; 0 when it is missing or not recognised.
int32_t IdentifyChip(clScsi* scsi);
bool ChipSupportsBayQuery(clScsi* scsi);
// Bay index of the disk behind the SCSI object: 0 (A), 1 (B), or 255.
uint8_t QueryBay(clScsi* scsi);
// Orders the chip to copy count sectors from one bay's disk to the other's (48-bit values).
bool ChipCopy(clScsi* scsi, uint8_t sourceBay, uint64_t sourceFirst, uint8_t targetBay, uint64_t targetFirst,
              uint64_t count);

// The 12-byte vendor-information answer rules.
int32_t VendorRuleV1(const uint8_t* info);
int32_t VendorRuleV2(const uint8_t* info);
int32_t VendorRuleV3(const uint8_t* info);
// Reads the 12-byte vendor information; false without a valid answer.
bool ReadVendorInformation(clScsi* scsi, uint8_t info[12]);
// Reads chip memory; false unless exactly length bytes came back.
bool ReadChipMemory(clScsi* scsi, uint16_t address, uint16_t length, uint8_t* out);
