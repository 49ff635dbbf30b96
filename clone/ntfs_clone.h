// NTFS folders clone: the volume is rebuilt on the target. Every copied file keeps its record
// number and sequence number; all data moves to one block from cluster 0; the MFT, its bitmap,
// the volume bitmap, the directory indexes and the log file are written new.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "clone/clone_process.h"
#include "clone/ntfs_mft_store.h"
#include "clone/ntfs_records.h"
#include "clone/ntfs_snapshot.h"

// Planning state of one clone.
struct NtfsPlan {
    uint64_t NextLcn = 0;
    uint64_t TargetClusters = 0;  // clusters of the target volume; nothing is handed out past it
    uint64_t BitmapLcn = 0, BitmapClusters = 0, BitmapBytes = 0;
    uint64_t MftLcn = 0, MftClusters = 0;
    uint64_t MftBitmapLcn = 0, MftBitmapClusters = 0, MftBitmapBytes = 0;
    uint64_t MftMirrLcn = 0, MftMirrClusters = 0;
    uint64_t RootReference = 0;
    uint64_t ObjIdReference = kNtfsNone;
};

// Directory index loaded from a record set. The index allocation is not held: its buffers are
// read, rebuilt and written a few at a time. Only the buffers changed before the rebuild are
// kept, by buffer number, without their fixups; the rebuild takes them instead of the source's.
struct LoadedIndex {
    uint8_t* Root = nullptr;                  // resident index root attribute (inside the set)
    ExtentList* AllocationExtents = nullptr;  // owned; the index allocation's runs, or null
    uint64_t AllocationBytes = 0;  // data size
    uint64_t AllocatedBytes = 0;   // allocated size of the first piece
    const uint8_t* Bitmap = nullptr;
    uint8_t* OwnedBitmap = nullptr;
    uint64_t BitmapBytes = 0;
    uint8_t* OwnedRoot = nullptr;   // owned copy of the root when entries had to grow in it
    uint32_t OwnedRootBytes = 0;
    std::map<uint64_t, std::vector<uint8_t>> Patched;
    bool Rebuilt = false;          // built anew from the file names (a buffer could not be read)
    bool BitmapChanged = false;    // the owned bitmap differs from the source's
    uint64_t OwnedBitmapBytes = 0; // allocated bytes of OwnedBitmap
    bool Placed = false;           // the rebuilt allocation has its target clusters
    uint64_t PlacedLcn = 0, PlacedClusters = 0;
};
void FreeLoadedIndex(LoadedIndex& index);

// VCN of the index buffer at byteOffset: buffers smaller than a cluster are numbered in 512-byte
// blocks.
inline uint64_t IndexBufferVcn(uint64_t byteOffset, uint32_t indexBytes, uint32_t clusterBytes) {
    return indexBytes >= clusterBytes ? byteOffset / clusterBytes : byteOffset / 512;
}

class clNtfsDriveFoldersClone : public clCustomDriveClone {
public:
    ~clNtfsDriveFoldersClone() override;

    int Prepare() override;
    int Execute() override;
    int MeasureSource(VolumeUse& use) override;
    // Loads the source's layout and MFT extents and counts the volume bitmap's used clusters.
    int LoadSource(uint64_t& used);
    int Run();

    // Attribute rule: may change the copy of an attribute in the target record; room is the
    // number of bytes the copy may take.
    using AttributeRule = int (clNtfsDriveFoldersClone::*)(uint8_t* attribute, uint32_t room);
    // Entry rule of an index rebuild: writes the kept entry (or nothing) at out.
    using EntryRule = int (clNtfsDriveFoldersClone::*)(uint64_t directoryReference, const uint8_t* entry,
                                                       uint32_t entryLength, uint8_t* out, uint32_t room,
                                                       uint32_t& written, uint32_t pathPos);

    bool CreateTargetRecord(uint64_t number, const uint8_t* sourceRecord, RecordBuffer& holder);
    int CreateTargetRecordSet(const FileRecordSet& sourceSet, FileRecordSet& targetSet);
    int CopyRecordSet(FileRecordSet& sourceSet, FileRecordSet& targetSet, AttributeRule rule);
    int CopyRecordAttributes(const uint8_t* sourceRecord, uint8_t* targetRecord, AttributeRule rule);
    int RelocateAttribute(uint8_t* attribute, uint32_t room);
    int CopySystemRecord(uint64_t number, AttributeRule rule, uint32_t pathPos);

    // System-record rules.
    int BootFileRule(uint8_t* attribute, uint32_t room);
    int VolumeBitmapRule(uint8_t* attribute, uint32_t room);
    int MftRule(uint8_t* attribute, uint32_t room);
    int MftMirrorRule(uint8_t* attribute, uint32_t room);
    int LogFileRule(uint8_t* attribute, uint32_t room);
    int BadClusterRule(uint8_t* attribute, uint32_t room);

    // Makes the copied log file describe a cleanly stopped log; false when its pages are not
    // usable (the data then stays as it is).
    static bool ResetLogFile(uint8_t* data, uint64_t size);

    bool PlanTargetMetadata();
    int WriteTargetMetadata();
    // The new volume bitmap, made from the handed-out block.
    bool WriteVolumeBitmap();
    // Puts the records of a completed target set into the new MFT.
    int StoreTargetSet(const FileRecordSet& target);
    // First target cluster of n; false when the target has no room for them.
    bool AllocateTarget(uint64_t n, uint64_t& lcn);
    void MarkRecord(uint64_t number);
    bool IsMarked(uint64_t number) const;

    // Directory walk and index rebuild.
    int CopyDirectory(FileRecordSet& sourceSet, FileRecordSet& targetSet, uint32_t pathPos);
    int LoadIndex(FileRecordSet& set, const char16_t* name, LoadedIndex& index);
    int RebuildAndWrite(FileRecordSet& sourceSet, FileRecordSet& targetSet, LoadedIndex& index,
                        uint32_t pathPos, EntryRule rule);
    int RebuildIndexRoot(uint64_t directoryReference, LoadedIndex& index, uint32_t pathPos, EntryRule rule,
                         uint8_t*& newRoot);
    // Places the index allocation on the target, then reads, rebuilds and writes its buffers in
    // pieces.
    int RebuildIndexBuffers(uint64_t directoryReference, LoadedIndex& index, uint32_t pathPos, EntryRule rule);
    int WalkEntries(uint64_t directoryReference, const uint8_t* entries, uint32_t length, uint8_t* out,
                    uint32_t room, uint32_t& written, uint32_t pathPos, EntryRule rule);
    int WriteDirectoryRecords(FileRecordSet& sourceSet, FileRecordSet& targetSet, const uint8_t* newRoot,
                              const LoadedIndex& index);
    int PlaceIndexAllocation(uint8_t* attribute, uint32_t room, const LoadedIndex& index);
    int FilterIndexEntry(uint64_t directoryReference, const uint8_t* entry, uint32_t entryLength, uint8_t* out,
                         uint32_t room, uint32_t& written, uint32_t pathPos);
    int FilterObjIdEntry(uint64_t directoryReference, const uint8_t* entry, uint32_t entryLength, uint8_t* out,
                         uint32_t room, uint32_t& written, uint32_t pathPos);
    int CopyObjIdIndex();
    // An entry of an inner node that the filter would drop carries a subtree: it is replaced by
    // its predecessor (the last entry of the rightmost leaf below it), which leaves that leaf, so
    // that dropping never loses a branch. Works on the loaded source index before the rebuild.
    int PromoteOverDroppedEntries(uint64_t directoryReference, LoadedIndex& index);
    int PromoteInNode(uint64_t directoryReference, LoadedIndex& index, uint8_t* header, bool isRoot);
    bool WouldDropEntry(uint64_t directoryReference, const uint8_t* entry, uint32_t entryLength);
    // The buffer in use at vcn: its patched copy, or the source's read into scratch; null when
    // there is none or it is broken. number is its buffer number.
    uint8_t* IndexBufferAtVcn(LoadedIndex& index, uint64_t vcn, std::vector<uint8_t>& scratch, uint64_t& number);
    static void FixPieceSizes(FileRecordSet& set, uint32_t clusterBytes);
    // A buffer in use whose sectors could not be read has no second copy: lost is set, and
    // RebuildLostIndex builds the whole index anew from the records (a directory's from the file
    // names that name it as parent, the object-id index's from the object ids), into the buffers
    // it has (those left over are marked free). A bitmap of its own clusters that was unreadable
    // counts as lost too.
    int FindLostBuffers(FileRecordSet& owner, LoadedIndex& index, bool& lost);
    int RebuildLostIndex(FileRecordSet& owner, LoadedIndex& index);
    // Writes the changed bitmap of a rebuilt index in place of the source's.
    int PlaceIndexBitmap(uint8_t* attribute, uint32_t room, const LoadedIndex& index);
    // Loads the volume's upcase table (the order of names in a directory index).
    int LoadUpcase();

    NtfsPlan Plan;
    uint64_t PlannedUsed = 0;         // used clusters counted by Prepare
    uint8_t* NewMftBitmap = nullptr;  // owned
    clMftStore MftStore;              // MftRecordCount records of the target's size
    // Memory the resident pages of the new MFT may take.
    uint64_t MftMemoryBytes = 16ull * 1024 * 1024;
    uint64_t NewMftBitmapBytes = 0;   // allocated bytes of NewMftBitmap
    clNtfsSnapshot Snapshot;

    // Deepest directory nesting the walk follows.
    static constexpr uint32_t kMaxDepth = 1024;

private:
    // Appends a name (UTF-16 units) at pathPos of the source's path buffer; the new end.
    uint32_t PutPathName(uint32_t pathPos, const uint8_t* name, uint32_t chars, bool directory);
    uint32_t SourceClusterBytes() const;
    uint32_t TargetClusterBytes() const;
    uint64_t CountVolumeBitmap(int& result);
    void FreeBuffers();

    std::vector<uint64_t> Ancestors;  // directories being walked, by record number
    std::vector<uint16_t> Upcase;     // loaded for a rebuilt index
    uint32_t TargetMftRecordBytes = 0;
    const char16_t* WritingIndexName = nullptr;  // index whose root WriteDirectoryRecords replaces
};
