// NTFS access layer: file records and their fixups, attribute walks, mapping pairs, record sets
// with extension records and attribute lists, and lookups over a set.
#pragma once

#include <cstdint>

#include "clone/clone_process.h"
#include "winsupport/bytes.h"

// Status of this layer.
enum NtfsStatus : int {
    nsOk = 0,
    nsNoMemory = 2,
    nsReadFailed = 3,
    nsInvalid = 4,   // structure invalid
    nsNotFound = 5,  // not found, not in use, beyond the MFT
    nsUnreadable = 6,  // a record whose sectors could not be read (no second copy)
};
// Engine result of a status.
int NtfsToResult(int status);

// Attribute types used by the engine.
enum : uint32_t {
    atStandardInformation = 0x10,
    atAttributeList = 0x20,
    atFileName = 0x30,
    atObjectId = 0x40,
    atData = 0x80,
    atIndexRoot = 0x90,
    atIndexAllocation = 0xA0,
    atBitmap = 0xB0,
    atEnd = 0xFFFFFFFF,
};

constexpr uint64_t kNtfsNone = ~0ull;              // an all-ones value: no cluster, no reference
constexpr uint64_t kNtfsVcnMask = 0x0000FFFFFFFFFFFFull;  // VCNs and record numbers are 48-bit
constexpr uint32_t kNtfsMaxNameChars = 255;
constexpr uint32_t kNtfsMaxRecordBytes = 65536;

inline uint64_t RefRecord(uint64_t reference) { return reference & kNtfsVcnMask; }
inline uint16_t RefSequence(uint64_t reference) { return uint16_t(reference >> 48); }
inline uint64_t MakeReference(uint64_t record, uint16_t sequence) {
    return (record & kNtfsVcnMask) | (uint64_t(sequence) << 48);
}

// A record buffer; a resident attribute value is held without ownership.
struct RecordBuffer {
    uint8_t* Data = nullptr;
    uint32_t Size = 0;
    bool Owned = false;
};
void FreeRecordBuffer(RecordBuffer& holder);

// Attribute type and name (UTF-16, at most 32 characters; null name for an unnamed attribute).
struct AttributeKey {
    uint32_t Type = 0;
    uint8_t NameLength = 0;
    const char16_t* Name = nullptr;
};
AttributeKey MakeKey(uint32_t type, const char16_t* name = nullptr);

// A file's base record with its extension records.
struct FileRecordSet {
    uint64_t Reference = 0;
    RecordBuffer Base;
    uint32_t ExtensionCount = 0;
    uint64_t* ExtensionRefs = nullptr;  // owned
    RecordBuffer* Extensions = nullptr;  // owned
    uint8_t** Attributes = nullptr;      // owned index of every attribute, built on first use
    uint32_t AttributeCount = 0;
    bool IndexBuilt = false;
};
void FreeRecordSet(FileRecordSet& set);

// --- Records ---------------------------------------------------------------------------------

// Checks a record read from disk and removes its fixups in place. Rejects bad magic, sizes,
// update sequence arrays that leave the first stride, and first-attribute offsets that lie
// outside the used part.
bool CheckFileRecord(uint8_t* buffer, uint32_t size);
// Puts the update sequence number at every stride end (saving the bytes into the array); the
// array must lie in the first stride. False when the header does not describe a usable array.
bool ApplyFixups(uint8_t* buffer, uint32_t size);
// A fresh, empty record of the given size.
void InitFileRecord(uint8_t* buffer, uint32_t size);
// Checks an index buffer ("INDX") of the given size and removes its fixups.
bool CheckIndexBuffer(uint8_t* buffer, uint32_t size);

// The record's reference: its own number (or n for the old format) and its sequence number.
uint64_t GetReference(const uint8_t* record, uint64_t recordNumber, uint16_t sequenceHigh);
inline uint16_t RecordSequence(const uint8_t* record) { return LoadLe16(record + 16); }
inline uint16_t RecordFlags(const uint8_t* record) { return LoadLe16(record + 22); }
inline uint32_t RecordUsed(const uint8_t* record) { return LoadLe32(record + 24); }
inline bool RecordInUse(const uint8_t* record) { return (record[22] & 1) != 0; }

// --- Attribute walk ----------------------------------------------------------------------------

enum AttrWalkResult {
    awAttribute,  // offset names a checked attribute
    awEnd,        // end marker reached
    awBroken,     // length 0, an attribute that ends at or past the used size, or bad inner fields
};
// The attribute at offset of a checked record. An attribute is accepted only when its header,
// name and (resident) value or (non-resident) header lie inside it and it ends before the
// used size; the rest of the engine relies on that.
AttrWalkResult CheckAttributeAt(const uint8_t* record, uint32_t offset);
// First attribute offset of a checked record.
inline uint32_t FirstAttributeOffset(const uint8_t* record) { return LoadLe16(record + 20); }

// Attribute header fields (attribute checked by CheckAttributeAt).
uint32_t AttrType(const uint8_t* attr);
uint32_t AttrLength(const uint8_t* attr);
bool AttrNonResident(const uint8_t* attr);
uint8_t AttrNameLength(const uint8_t* attr);
const uint8_t* AttrName(const uint8_t* attr);
uint32_t AttrValueLength(const uint8_t* attr);
uint8_t* AttrValue(uint8_t* attr);
const uint8_t* AttrValue(const uint8_t* attr);
uint64_t AttrLowestVcn(const uint8_t* attr);
uint64_t AttrHighestVcn(const uint8_t* attr);  // all ones when the attribute has no clusters
uint64_t AttrAllocatedSize(const uint8_t* attr);
uint64_t AttrDataSize(const uint8_t* attr);
uint64_t AttrInitializedSize(const uint8_t* attr);
// True when the attribute has the key's type and name.
bool AttrMatches(const uint8_t* attr, const AttributeKey& key);

// --- Mapping pairs -----------------------------------------------------------------------------

// Highest cluster count a run list is checked against when the volume's is not given.
constexpr uint64_t kNtfsAnyClusters = 0x7FFFFFFFFFFFFFFFull;
// Clusters of an NTFS volume of the layout (0 when the layout has no cluster size).
uint64_t NtfsVolumeClusters(const FsLayout& layout);
// Runs of a non-resident attribute; null with the status on failure. Every run with clusters lies
// inside the first volumeClusters clusters (nsInvalid otherwise).
ExtentList* DecodeRuns(const uint8_t* attribute, int& status, uint64_t volumeClusters = kNtfsAnyClusters);
// Writes the pairs at the attribute's mapping-pairs offset and sets its length. room is the
// number of bytes available from the attribute's start; false when the pairs do not fit.
bool EncodeRuns(const ExtentList* extents, uint8_t* attribute, uint32_t room);
// Bytes the mapping pairs of a run list take (without the end byte).
uint32_t EncodedRunsBytes(const ExtentList* extents);
// One run of size rounded up to clusters at lcn (kNtfsNone: sparse); VCNs and sizes follow.
bool SetSingleRun(uint8_t* attribute, uint32_t room, uint32_t clusterBytes, uint64_t lcn, uint64_t size);

// First non-resident attribute of a record with the key and lowest VCN 0.
uint8_t* FindAttribute(uint8_t* record, const AttributeKey& key);

// --- Reading records ---------------------------------------------------------------------------

// Through the process's metadata reads (from the snapshot when there is one).
int ReadFileRecord(clDriveReplikonProcess* process, uint64_t recordNumber, RecordBuffer& out);
// Directly from the source, used before the snapshot exists.
int ReadFileRecordDirect(clCustomDriveRead* source, uint64_t recordNumber, RecordBuffer& out);
// Reads a whole MFT record at a cluster of the source (record 0, before MftExtents exist).
// Also used for the snapshot build and Prepare: sets MftExtents and MftRecordCount of source.
int LoadMftExtents(clCustomDriveRead* source);

// count sectors of the data described by extents, firstSector sectors into it, through the
// process's metadata reads; sparse pieces read as zeros.
bool ReadMetadataExtents(clDriveReplikonProcess* process, const ExtentList* extents, uint8_t* buffer,
                         uint64_t firstSector, uint32_t count);

// Base record plus extension records of a file.
int LoadFileRecordSet(clDriveReplikonProcess* process, uint64_t recordNumber, uint16_t sequenceHigh,
                      FileRecordSet& set);

// --- Lookups over a set ------------------------------------------------------------------------

// Builds the attribute index; status 4 when the set has no attribute.
int BuildAttributeIndex(FileRecordSet& set);
uint8_t* FindResident(FileRecordSet& set, const AttributeKey& key);
uint8_t* FindPiece(FileRecordSet& set, const AttributeKey& key, uint64_t lowestVcn);
// Value of the first non-DOS file name under the parent (any parent when kNtfsNone).
const uint8_t* FindFileName(FileRecordSet& set, uint64_t parentReference);
// Value of a file name equal to the key of an index entry (entryLength bytes).
const uint8_t* FindMatchingFileName(FileRecordSet& set, const uint8_t* indexEntry, uint32_t entryLength);
ExtentList* GetAttributeExtents(FileRecordSet& set, const AttributeKey& key, uint32_t clusterBytes,
                                int& status, uint64_t volumeClusters = kNtfsAnyClusters);
// The attribute's whole allocated data (owned by the caller, freed with free()); size = data size.
// For small attributes (index bitmaps); large data is read in pieces by its callers.
uint8_t* ReadAttributeData(clDriveReplikonProcess* process, FileRecordSet& set, const AttributeKey& key,
                           uint64_t& size, int& status);
