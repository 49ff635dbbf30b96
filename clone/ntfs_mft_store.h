// The target's new MFT, held in pages of a bounded size. Records are put and got by number; a page
// that has to make room is written to its final place on the target (with its fixups applied) and
// read back from there when one of its records is needed again. Pages never touched are written
// as zeros at the end.
#pragma once

#include <cstdint>
#include <vector>

class clCustomFileSystemDriveProcess;
class clStep;

class clMftStore {
public:
    clMftStore() = default;
    clMftStore(const clMftStore&) = delete;
    clMftStore& operator=(const clMftStore&) = delete;
    ~clMftStore() { Release(); }

    // records of recordBytes in mftClusters clusters of clusterBytes; memoryBytes is the most the
    // resident pages may take (at least one page is always held). False for unusable sizes.
    // Writes are counted on step.
    bool Init(clCustomFileSystemDriveProcess* process, clStep* step, uint64_t records, uint32_t recordBytes,
              uint32_t clusterBytes, uint64_t mftClusters, uint64_t memoryBytes);
    // The target cluster of the MFT. Until it is known, and when the target cannot be read back,
    // no page leaves memory.
    void SetLocation(uint64_t mftLcn);
    void Release();

    // The record slot of number in a resident page (valid until the next call); null when the
    // number is out of range or its page cannot be loaded.
    uint8_t* Slot(uint64_t number);
    bool Put(uint64_t number, const uint8_t* record);
    bool Get(uint64_t number, uint8_t* record);

    // Writes every page not yet on the target: resident ones with fixups applied, untouched
    // ones as zeros. The store is empty afterwards.
    bool Flush(clStep* step);

    uint32_t PageBytes() const { return PageSize; }
    uint64_t ResidentBytes() const { return uint64_t(Resident) * PageSize; }
    uint64_t PeakResidentBytes() const { return uint64_t(PeakResident) * PageSize; }
    uint64_t PagesWritten() const { return Written; }
    uint64_t PagesReadBack() const { return ReadBack; }

private:
    enum : uint8_t { psNew = 0, psResident = 1, psOnTarget = 2 };
    struct Page {
        uint8_t* Data = nullptr;
        uint64_t LastUse = 0;
        uint8_t State = psNew;
    };
    bool WritePage(uint64_t index, uint8_t* data);
    // Writes out the page used longest ago when the resident pages are at their most; its
    // memory is handed to the caller through freed (left null otherwise).
    bool MakeRoom(uint8_t** freed);
    uint64_t PageClusters(uint64_t index) const;

    bool ReadPage(uint64_t index, uint8_t* data);

    clCustomFileSystemDriveProcess* Process = nullptr;
    clStep* Step = nullptr;
    bool CanSpill = false;
    std::vector<Page> Pages;
    uint64_t Records = 0;
    uint32_t RecordBytes = 0;
    uint32_t ClusterBytes = 0;
    uint32_t PageSize = 0;
    uint64_t MftClusters = 0;
    uint64_t MftLcn = 0;
    bool Located = false;
    uint32_t MaxResident = 1;
    uint32_t Resident = 0;
    uint32_t PeakResident = 0;
    uint64_t Clock = 0;
    uint64_t Written = 0;
    uint64_t ReadBack = 0;
};
