// SCSI commands through the system's pass-through request and ATA IDENTIFY.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsupport/kvex_object.h"
#include "platform/hw/hardware.h"

// What a command ended with: the SCSI status and the sense data the device gave with it.
struct ScsiReply {
    uint8_t Status = 0xFF;
    uint8_t Sense[32] = {};
    uint32_t SenseLength = 0;
};

// Issues SCSI command blocks to the device that owns it (a disk or optical drive, its Owner).
class clScsi : public clKvexObject {
public:
    // Data-in command; the data are copied into buffer and *length becomes the bytes moved.
    virtual bool ScsiDataIn(const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t* length) { return false; }
    // Data-in command whose data stay in the layer's shared buffer (valid until the next command).
    virtual const uint8_t* ScsiQuery(const uint8_t* cdb, uint8_t cdbLength, uint32_t* length) { return nullptr; }
    // Data-out command (*length 0 for commands without data).
    virtual bool ScsiDataOut(const uint8_t* cdb, uint8_t cdbLength, const void* data, uint32_t* length) { return false; }
    // Data-in command that also succeeds with a CHECK CONDITION, handing back status and sense (ATA
    // pass-through returns the drive's registers there); on a non-zero status no data are copied and
    // *length is 0. False when the command could not be sent at all.
    virtual bool ScsiDataInReply(const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t* length,
                                 ScsiReply* reply) { return false; }

    // Standard commands.
    const uint8_t* Inquiry(uint16_t allocationLength, uint32_t* length);
    bool TestUnitReady();
    // READ CAPACITY (10): last block address and block length.
    bool ReadCapacity(uint32_t* lastBlock, uint32_t* blockLength);
    // READ CAPACITY (16): 64-bit last block address and block length.
    bool ReadCapacity16(uint64_t* lastBlock, uint32_t* blockLength);
    // READ CAPACITY (10), and (16) when (10) answers the last address 0xFFFFFFFF (a device past
    // 2^32 blocks); false when the capacity is unknown.
    bool ReadFullCapacity(uint64_t* lastBlock, uint32_t* blockLength);
    const uint8_t* ModeSense6(uint8_t page, uint32_t* length);
    const uint8_t* ModeSense10(uint8_t page, uint32_t* length);
    bool Read10(uint32_t block, uint16_t count, uint32_t blockLength, void* buffer);
    const uint8_t* GetConfiguration(uint16_t allocationLength, uint32_t* length);

    uint8_t PathId = 0;
    uint8_t ScsiPortNumber = 0;
    uint8_t TargetId = 0;
    uint8_t Lun = 0;
};

class clNtScsi : public clScsi {
public:
    bool ScsiDataIn(const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t* length) override;
    const uint8_t* ScsiQuery(const uint8_t* cdb, uint8_t cdbLength, uint32_t* length) override;
    bool ScsiDataOut(const uint8_t* cdb, uint8_t cdbLength, const void* data, uint32_t* length) override;
    bool ScsiDataInReply(const uint8_t* cdb, uint8_t cdbLength, void* buffer, uint32_t* length,
                         ScsiReply* reply) override;
    // The owner's open handle (opened on demand); invalid without an owner.
    virtual hw::Handle GetScsiHandle() { return hw::kInvalidHandle; }

    // Asks the device for its SCSI address; on failure the address stays 0.
    void ReadAddress();

    bool Use64BitLayout = false;

private:
    // Sends one command; on success *data points at the data in the shared buffer. With a reply, a
    // non-zero SCSI status is handed back there instead of failing.
    bool Send(const uint8_t* cdb, uint8_t cdbLength, bool dataIn, const void* out, uint32_t* length, const uint8_t** data,
              ScsiReply* reply = nullptr);
};

// Handle of the owning disk (devices/disk.h).
class clNtDiskScsi : public clNtScsi {
public:
    hw::Handle GetScsiHandle() override;
};

// Handle of the owning optical drive (devices/optical.h).
class clNtOpticalScsi : public clNtScsi {
public:
    hw::Handle GetScsiHandle() override;
};

// True while a SCSI command is in progress anywhere in the process.
bool IsScsiBusy();

// ATA commands of a disk (its Owner).
class clAta : public clKvexObject {
public:
    ~clAta() override;
    // Up to three IDENTIFY DEVICE attempts; the first answer that looks valid is kept and parsed.
    bool ReadIdentify();
    // One IDENTIFY DEVICE into 512 bytes.
    virtual bool SendIdentify(uint8_t* data) { return false; }

    uint8_t* IdentifyData = nullptr;  // 512 bytes
    uint8_t AddressBits = 28;
    bool HpaEnabled = false;
    uint32_t LogicalSectorSize = 512;
    int AtaVersion = 0;
};

// True when a 512-byte IDENTIFY answer looks like one: printable identity texts and, when the
// integrity signature is present, a zero byte sum.
bool IsValidIdentify(const uint8_t* data);

// The owner disk's handle, device number and SCSI path (devices/disk.cpp).
class clNtAta : public clAta {
protected:
    hw::Handle DiskHandle();
    int32_t DiskNumber();
    uint8_t ScsiPathId();
};

// IDENTIFY through the SMART receive request.
class clNtIdeAta : public clNtAta {
public:
    bool SendIdentify(uint8_t* data) override;
};

// IDENTIFY through the SCSI miniport request.
class clNtScsiAta : public clNtAta {
public:
    bool SendIdentify(uint8_t* data) override;
};
