// The target MFT in bounded pages, spilled to its place on the target.
#include "clone/ntfs_mft_store.h"

#include <cstdlib>
#include <cstring>

#include "clone/clone_process.h"
#include "clone/ntfs_records.h"

namespace {

// Page size: whole clusters and whole records, 256 KiB; down to kLeastPageBytes for a small MFT.
constexpr uint32_t kPageBytes = 256 * 1024;
constexpr uint32_t kLeastPageBytes = 32 * 1024;

}  // namespace

void clMftStore::Release() {
    // Pages that are new or spilled hold a null Data, which free accepts, so the page states need
    // no check here.
    for (Page& p : Pages) free(p.Data);
    std::vector<Page>().swap(Pages);
    Resident = 0;
}

// Resets the store before checking the sizes. Pages is resized last, so after a refused Init it is
// empty and Slot answers null for every number.
bool clMftStore::Init(clCustomFileSystemDriveProcess* process, clStep* step, uint64_t records, uint32_t recordBytes,
                      uint32_t clusterBytes, uint64_t mftClusters, uint64_t memoryBytes) {
    Release();
    Process = process;
    Step = step;
    CanSpill = false;
    Records = records;
    RecordBytes = recordBytes;
    ClusterBytes = clusterBytes;
    MftClusters = mftClusters;
    Located = false;
    MftLcn = 0;
    Clock = Written = ReadBack = 0;
    PeakResident = 0;
    // Both sizes are powers of two on NTFS; the page is a multiple of both.
    auto power = [](uint32_t v) { return v && (v & (v - 1)) == 0; };
    if (!process || !power(recordBytes) || !power(clusterBytes) || records == 0) return false;
    PageSize = kPageBytes;
    // With powers of two the larger size is a multiple of the smaller, so raising the page to the
    // larger one keeps whole clusters and whole records in it.
    if (PageSize < clusterBytes) PageSize = clusterBytes;
    if (PageSize < recordBytes) PageSize = recordBytes;
    uint64_t bytes = mftClusters * clusterBytes;
    if (bytes < records * recordBytes) return false;
    // A small MFT (under four pages) is held in smaller pages: about four, of at least kLeastPageBytes.
    while (PageSize / 2 >= kLeastPageBytes && PageSize / 2 >= clusterBytes && PageSize / 2 >= recordBytes &&
           uint64_t(PageSize) * 4 > bytes)
        PageSize /= 2;
    // With 100 clusters of 4096 bytes (409600 bytes) the page halves from 256 to 128 to 64 KiB,
    // where four pages no longer exceed the MFT, and seven pages result.
    uint64_t pages = DivCeil(bytes, PageSize);
    if (pages > 0xFFFFFFFFull) return false;
    try {
        Pages.resize(size_t(pages));
    } catch (...) {
        return false;
    }
    uint64_t keep = memoryBytes / PageSize;
    // At least one page must stay allowed, because Slot cannot hand out a record without its page
    // in memory.
    MaxResident = uint32_t(keep < 1 ? 1 : keep > 0xFFFFFFFFull ? 0xFFFFFFFFull : keep);
    return true;
}

// The last page may be short: with 100 clusters and 16 per page, page 6 starts at cluster 96 and
// covers 4. An index past the end gives 0.
uint64_t clMftStore::PageClusters(uint64_t index) const {
    uint64_t per = PageSize / ClusterBytes;
    uint64_t first = index * per;
    return first >= MftClusters ? 0 : (MftClusters - first < per ? MftClusters - first : per);
}

bool clMftStore::WritePage(uint64_t index, uint8_t* data) {
    uint64_t per = PageSize / ClusterBytes;
    return Process->WriteClusterBuffer(MftLcn + index * per, data, PageClusters(index), Step);
}

// Turns the page's cluster into a target sector, counted from FirstCluster. It refuses a layout
// whose cluster size differs from the store's, since the page arithmetic would then point
// elsewhere.
bool clMftStore::ReadPage(uint64_t index, uint8_t* data) {
    const FsLayout* tl = Process->GetTargetLayout();
    if (!tl || tl->BytesPerSector == 0 || tl->ClusterBytes != ClusterBytes || MftLcn < tl->FirstCluster) return false;
    uint64_t spc = ClusterBytes / tl->BytesPerSector;
    uint64_t per = PageSize / ClusterBytes;
    uint64_t sector = uint64_t(tl->DataSector) + (MftLcn + index * per - tl->FirstCluster) * spc;
    return Process->ReadTargetSectors(sector, data, uint32_t(PageClusters(index) * spc));
}

void clMftStore::SetLocation(uint64_t mftLcn) {
    MftLcn = mftLcn;
    Located = true;
    // Pages may leave memory only when they can be read back.
    uint8_t* probe = static_cast<uint8_t*>(calloc(1, PageSize));
    CanSpill = probe && !Pages.empty() && ReadPage(0, probe);
    free(probe);
}

// True with freed left null tells Slot to allocate a new page, so the resident count may pass
// MaxResident while spilling is not possible. False means that the page could not be written.
bool clMftStore::MakeRoom(uint8_t** freed) {
    if (Resident < MaxResident || !Located || !CanSpill) return true;
    // The page used longest ago goes to the target.
    uint64_t oldest = ~0ull;
    size_t victim = Pages.size();
    for (size_t i = 0; i < Pages.size(); ++i) {
        // Clock grows with each Slot call that succeeds, so the smallest LastUse marks the page
        // untouched for the longest time.
        if (Pages[i].State == psResident && Pages[i].LastUse < oldest) {
            oldest = Pages[i].LastUse;
            victim = i;
        }
    }
    if (victim == Pages.size()) return true;
    Page& p = Pages[victim];
    // Slots without the FILE signature, such as records not yet put, have no update sequence array
    // and are written unchanged.
    for (uint32_t at = 0; at + RecordBytes <= PageSize; at += RecordBytes)
        if (memcmp(p.Data + at, "FILE", 4) == 0) ApplyFixups(p.Data + at, RecordBytes);
    if (!WritePage(victim, p.Data)) return false;
    // The page's memory goes to the page that needed the room.
    *freed = p.Data;
    p.Data = nullptr;
    p.State = psOnTarget;
    --Resident;
    ++Written;
    return true;
}

// Record 100 of 1024 bytes with 64 KiB pages has offset 102400, so it lies in page 1 at byte
// 36864. The pointer goes stale once another call evicts that page.
uint8_t* clMftStore::Slot(uint64_t number) {
    if (number >= Records || Pages.empty()) return nullptr;
    uint64_t offset = number * RecordBytes;
    size_t index = size_t(offset / PageSize);
    Page& p = Pages[index];
    if (p.State != psResident) {
        uint8_t* data = nullptr;
        if (!MakeRoom(&data)) return nullptr;
        // The reused memory still holds another page's records; a new page must start as zeros.
        if (data) memset(data, 0, PageSize);
        else data = static_cast<uint8_t*>(calloc(1, PageSize));
        if (!data) return nullptr;
        if (p.State == psOnTarget) {
            // Read back what was written, and take the fixups out again.
            if (!ReadPage(index, data)) {
                free(data);
                return nullptr;
            }
            // CheckFileRecord verifies the record and restores its sector ends in place, so
            // callers see the same bytes as before the spill.
            for (uint32_t at = 0; at + RecordBytes <= PageSize; at += RecordBytes)
                if (memcmp(data + at, "FILE", 4) == 0 && !CheckFileRecord(data + at, RecordBytes)) {
                    free(data);
                    return nullptr;
                }
            ++ReadBack;
        }
        p.Data = data;
        p.State = psResident;
        ++Resident;
        if (Resident > PeakResident) PeakResident = Resident;
    }
    p.LastUse = ++Clock;
    return p.Data + (offset - uint64_t(index) * PageSize);
}

bool clMftStore::Put(uint64_t number, const uint8_t* record) {
    uint8_t* slot = Slot(number);
    if (!slot) return false;
    memcpy(slot, record, RecordBytes);
    return true;
}

// A record that was not put comes back as zeros, and asking for it makes its page resident.
bool clMftStore::Get(uint64_t number, uint8_t* record) {
    uint8_t* slot = Slot(number);
    if (!slot) return false;
    memcpy(record, slot, RecordBytes);
    return true;
}

bool clMftStore::Flush(clStep* step) {
    if (!Located) return false;
    uint8_t* zero = nullptr;
    bool ok = true;
    for (size_t i = 0; ok && i < Pages.size(); ++i) {
        Page& p = Pages[i];
        // A spilled page already lies on the target with its fixups applied, so it needs no second
        // write.
        if (p.State == psOnTarget) continue;
        uint8_t* data = p.Data;
        if (p.State == psResident) {
            for (uint32_t at = 0; at + RecordBytes <= PageSize; at += RecordBytes)
                if (memcmp(data + at, "FILE", 4) == 0) ApplyFixups(data + at, RecordBytes);
        } else {
            // One zeroed page serves all untouched pages and is allocated when the first of them
            // turns up.
            if (!zero) zero = static_cast<uint8_t*>(calloc(1, PageSize));
            if (!zero) { ok = false; break; }
            data = zero;
        }
        uint64_t per = PageSize / ClusterBytes;
        ok = Process->WriteClusterBuffer(MftLcn + i * per, data, PageClusters(i), step);
        if (p.State == psResident) {
            free(p.Data);
            p.Data = nullptr;
            --Resident;
        }
        p.State = psOnTarget;
    }
    free(zero);
    return ok;
}
