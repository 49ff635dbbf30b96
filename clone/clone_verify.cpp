/*
 * Checks a finished clone by comparing the target with the source and reports the first
 * difference. VerifyClone checks the partition table, then VerifyClonePartitions walks each
 * finished partition: names, attributes and sizes are compared at once, while file data is only
 * noted as pairs of byte positions in a Job. When all walks are done, two threads per partition
 * hash those pieces, one thread per disk, each in the order of its own disk. FirstDifference then
 * goes through the hashes in walk order and reads doubtful pieces again. The calling thread alone
 * handles messages, progress and cancelling.
 */
#include "clone/clone_verify.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "clone/disk_clone.h"
#include "clone/engine_hooks.h"
#include "clone/fat_clone.h"
#include "clone/ntfs_clone.h"
#include "clone/ntfs_records.h"
#include "devices/device.h"
#include "platform/base/bytes.h"
#include "winsupport/text.h"

// Only a differing file or sector has a text of its own; the other kinds give an empty string and
// are told apart by Kind.
std::wstring VerifyResult::DifferenceText() const {
    if (Kind == VerifyDifference::File) return Path;
    if (Kind == VerifyDifference::Sector) return std::to_wstring(Sector);
    return std::wstring();
}

uint64_t VerifyHash(const void* data, size_t bytes) {
    // Each step is a bijection of the state for a fixed word, so two inputs that differ in one
    // word always end in different states.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The length goes into the start state, so a short input and the same input with zeros
    // appended do not start alike.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t(bytes) * 0xC2B2AE3D27D4EB4Full);
    auto mix = [&h](uint64_t w) {
        h ^= w * 0xFF51AFD7ED558CCDull;
        h = ((h << 31) | (h >> 33)) * 0xC4CEB9FE1A85EC53ull;
    };
    while (bytes >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
        p += 8;
        bytes -= 8;
    }
    if (bytes) {
        // One to seven bytes are left here; they are padded with zeros to a full word before
        // mixing.
        uint64_t w = 0;
        std::memcpy(&w, p, bytes);
        mix(w ^ 0x8000000000000000ull);
    }
    // These last steps can be undone as well, so they bring no new collisions; they spread the
    // high bits into the low ones.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
}

namespace {

// Also bounds the memory FirstDifference needs to read a piece again, and lets a piece's length
// fit 32 bits.
constexpr uint32_t kPieceBytes = 1u << 20;   // largest compared piece
constexpr uint32_t kWindowBytes = 4u << 20;  // largest read request of the compare passes
// The largest value, so in walk order it comes after each real item and can mean "no difference".
constexpr uint64_t kNoItem = ~0ull;
// Walk order of an item: an NTFS stream item carries its stream's number above the record's.
inline uint64_t ItemOrder(uint64_t item) { return item == kNoItem ? item : (item & kNtfsVcnMask); }

// One partition as one disk sees it.
struct Side {
    // Borrowed from the clone's streams; a Side never frees it.
    clStorage* Disk = nullptr;
    uint64_t Start = 0;    // first sector of the partition on the disk
    uint64_t Sectors = 0;  // sectors of the partition
    uint32_t Bps = 0;

    // bytes at a byte offset of the partition, through whole sectors.
    bool Read(uint64_t offset, uint32_t bytes, uint8_t* out, std::vector<uint8_t>& scratch) const {
        // Reading nothing succeeds even without a disk; any other read needs one with a known
        // sector size.
        if (!Disk || Bps == 0 || bytes == 0) return bytes == 0;
        const uint64_t first = offset / Bps;
        // Widens the request to whole sectors: with 512-byte sectors, offset 700 and 600 bytes
        // become sectors 1 and 2, with 188 leading bytes to skip.
        const uint64_t end = DivCeil(offset + bytes, Bps);
        // Keeps damaged extent lists from leading a read out of the partition into its neighbour.
        if (end > Sectors) return false;
        const uint32_t count = uint32_t(end - first);
        const uint32_t lead = uint32_t(offset - first * Bps);
        // An aligned request goes straight into the caller's buffer; only the others pay for a
        // copy through scratch.
        if (lead == 0 && bytes % Bps == 0) return Disk->ReadSectors(Start + first, out, count);
        scratch.resize(size_t(count) * Bps);
        if (!Disk->ReadSectors(Start + first, scratch.data(), count)) return false;
        std::memcpy(out, scratch.data() + lead, bytes);
        return true;
    }
};

// Bytes of a file at Source on the source partition and Target on the target partition.
struct Piece {
    uint64_t Source;
    uint64_t Target;
    uint64_t Item;  // what the bytes belong to (walk order); the first difference is the lowest
    uint32_t Bytes;
};

// The compare work of one partition.
struct Job {
    // The block stays with the view. The job lives until the compare passes are over, so it holds
    // positions on the disks and not pointers into the walk's buffers.
    clCloneTargetBlock* Block = nullptr;
    int Partition = 0;
    bool SectorCopy = false;
    Side Src, Tgt;
    std::vector<Piece> Pieces;
    // Source byte ranges that could not be read during the clone.
    std::vector<std::pair<uint64_t, uint64_t>> Unreadable;
    // Taken from the stream's overflow flag; TouchesUnreadable then answers true without looking
    // at the list.
    bool AllUnreadable = false;
    // The first difference found by the walk itself (names, sizes, attributes, streams).
    uint64_t FirstWalkItem = kNoItem;
    // Item paths: FAT keeps a tree of names; NTFS builds the path from the record number.
    struct Name {
        uint64_t Parent;
        std::wstring Text;  // ends with '\' for a folder
    };
    // The index in this list is the FAT item number. Entries are added in walk order, and a parent
    // is always added before its children.
    std::vector<Name> Names;
    std::wstring Prefix;
    // Its presence also tells ItemPath that items are record numbers and not indexes into Names.
    // The walk points it at the target's process when the differing file exists only there.
    clReplikonProcess* NtfsSource = nullptr;  // not owned
    uint64_t Bytes() const {
        // Counts one side only; the progress total doubles it because both disks are read.
        uint64_t n = 0;
        for (const Piece& p : Pieces) n += p.Bytes;
        return n;
    }
    bool TouchesUnreadable(uint64_t offset, uint64_t bytes) const {
        if (AllUnreadable) return true;
        // Half-open ranges that merely touch do not overlap: an unreadable range starting at 1024
        // leaves a piece from 512 to 1024 alone.
        for (const auto& r : Unreadable)
            if (offset < r.first + r.second && r.first < offset + bytes) return true;
        return false;
    }
};

// Source → target byte mapping of one file over its two extent lists.
struct ExtentSide {
    const ExtentList* Extents;
    uint64_t DataByte;      // byte of the data area's first cluster on the partition
    uint32_t ClusterBytes;
    uint64_t FirstCluster;  // cluster number of the data area's first cluster
    // Partition byte of file byte `at` and the bytes that follow it in the same run; false past
    // the list. sparse: the run has no clusters.
    bool Map(uint64_t at, uint64_t& where, uint64_t& available, bool& sparse) const {
        // Searches from the first run on each call. With clusters of 4096 bytes, runs of 2
        // clusters at 10 and 3 at 50, and first cluster 2, file byte 9000 lies 808 bytes into the
        // second run: DataByte + 48 * 4096 + 808, with 11480 bytes left.
        uint64_t vcnByte = 0;
        const ExtentRun* runs = Extents->Runs();
        for (uint32_t i = 0; i < Extents->RunCount; ++i) {
            const uint64_t runBytes = runs[i].Clusters * ClusterBytes;
            if (at < vcnByte + runBytes) {
                sparse = runs[i].Lcn == kSparseLcn;
                where = sparse ? 0 : DataByte + (runs[i].Lcn - FirstCluster) * ClusterBytes + (at - vcnByte);
                available = vcnByte + runBytes - at;
                return true;
            }
            vcnByte += runBytes;
        }
        return false;
    }
};

// Pieces of `bytes` file bytes; false when the two lists do not both hold them the same way
// (a list too short, or a run sparse on one side only).
bool AddFilePieces(Job& job, const ExtentSide& s, const ExtentSide& t, uint64_t bytes, uint64_t item) {
    // On failure the pieces added so far stay in the job. That does no harm, as the callers then
    // report this same item as the difference.
    uint64_t at = 0;
    while (at < bytes) {
        uint64_t sw = 0, sa = 0, tw = 0, ta = 0;
        bool ss = false, ts = false;
        if (!s.Map(at, sw, sa, ss) || !t.Map(at, tw, ta, ts) || ss != ts) return false;
        // A piece ends where either side's run ends, at the file's end or at 1 MiB, whichever
        // comes first. A 3 MiB file in two source runs of 1.5 MiB and one target run gives pieces
        // of 1, 0.5, 1 and 0.5 MiB.
        uint64_t n = std::min<uint64_t>({sa, ta, bytes - at, kPieceBytes});
        // A range sparse on both sides has no clusters to read and reads as zeros on both, so it
        // needs no piece.
        if (!ss) job.Pieces.push_back({sw, tw, item, uint32_t(n)});
        at += n;
    }
    return true;
}

// ---------------------------------------------------------------- compare passes

struct PassState {
    // Shared between a pass and the calling thread: the pass adds to Done and sets Ended, the
    // caller sets Stop.
    std::atomic<uint64_t> Done{0};
    std::atomic<bool> Stop{false};
    std::atomic<bool> Ended{false};
    // Not atomic, because it is looked at only after the pass's thread has been joined.
    bool ReadFailed = false;
    uint64_t FailedItem = kNoItem;
};

// Hashes every piece on one side, reading the side in ascending order in requests of up to
// kWindowBytes that read through gaps under kReadThroughBytes. On the source, a request that
// fails is read again sector by sector: the pieces with unreadable sectors are marked unsure.
void RunPass(const Job& job, bool source, std::vector<uint64_t>& hashes, std::vector<uint8_t>& unsure,
             PassState& state) {
    // Both passes run at the same time over the same const Job; each writes only to its own
    // vectors and state. The vectors must already have one element per piece.
    const Side& side = source ? job.Src : job.Tgt;
    const size_t n = job.Pieces.size();
    auto at = [&](size_t i) { return source ? job.Pieces[i].Source : job.Pieces[i].Target; };
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts indexes and not the pieces themselves: FirstDifference needs the pieces in walk order,
    // and the two sides lie in different orders on their disks.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at(a) < at(b); });
    // Holds any request: joined ones stay within kWindowBytes, and a single piece is at most
    // kPieceBytes.
    std::vector<uint8_t> window(size_t(kWindowBytes) + kPieceBytes), scratch;
    size_t k = 0;
    while (k < n && !state.Stop.load()) {
        const uint64_t lo = at(order[k]);
        uint64_t hi = lo + job.Pieces[order[k]].Bytes;
        size_t end = k + 1;
        while (end < n) {
            const uint64_t next = at(order[end]);
            const uint64_t nextEnd = next + job.Pieces[order[end]].Bytes;
            // The request grows while the next piece starts near enough and the whole span stays
            // within the window. Taking the larger end keeps a piece nested in an earlier one from
            // shrinking the span.
            if (next < lo || next > hi + kReadThroughBytes || std::max(hi, nextEnd) - lo > kWindowBytes) break;
            hi = std::max(hi, nextEnd);
            ++end;
        }
        const uint32_t span = uint32_t(hi - lo);
        bool ok = side.Read(lo, span, window.data(), scratch);
        // An unreadable target ends the pass, since a clone that cannot be read back has failed.
        // On the source the same error is expected where the clone already met bad sectors.
        if (!ok && !source) {
            state.ReadFailed = true;
            state.FailedItem = job.Pieces[order[k]].Item;
            break;
        }
        if (!ok) {
            // Sector by sector: what cannot be read stays zero and its pieces are unsure.
            std::memset(window.data(), 0, span);
            const uint32_t bps = side.Bps;
            // Starts at the sector border at or below lo, then copies only the part inside the
            // span: for lo 700 and 512-byte sectors, byte 188 of sector 1 goes to the start of the
            // window.
            for (uint64_t s = lo / bps * bps; s < hi; s += bps) {
                const uint64_t from = std::max(s, lo), to = std::min(s + bps, hi);
                std::vector<uint8_t> sector(bps);
                if (side.Read(s, bps, sector.data(), scratch)) {
                    std::memcpy(window.data() + (from - lo), sector.data() + (from - s), size_t(to - from));
                    continue;
                }
                for (size_t j = k; j < end; ++j) {
                    const Piece& p = job.Pieces[order[j]];
                    // One bad sector marks each piece of the request that overlaps it, as several
                    // pieces may share a sector.
                    if (p.Source < to && from < p.Source + p.Bytes) unsure[order[j]] = 1;
                }
            }
        }
        for (size_t j = k; j < end; ++j) {
            const size_t i = order[j];
            // Unsure pieces are hashed too, though their hash is not relied on; FirstDifference
            // reads them again sector by sector.
            hashes[i] = VerifyHash(window.data() + (at(i) - lo), job.Pieces[i].Bytes);
            // Counts the pieces and not the gaps read along with them, so a full pass adds up to
            // exactly Job::Bytes.
            state.Done.fetch_add(job.Pieces[i].Bytes);
        }
        k = end;
    }
    // Comes last and is reached on each way out of the loop, because the caller waits for it
    // before joining.
    state.Ended.store(true);
}

// ---------------------------------------------------------------- results

VerifyResult Differs(int partition, VerifyDifference kind) {
    // Callers add the path or sector. Partition 0 stands for the disk as a whole, as for a
    // difference in the table.
    VerifyResult r;
    r.Outcome = VerifyOutcome::Differs;
    r.Kind = kind;
    r.Partition = partition;
    return r;
}

VerifyResult Failed(int partition) {
    VerifyResult r;
    r.Outcome = VerifyOutcome::ReadFailed;
    r.Partition = partition;
    return r;
}

// Path of an NTFS record through its first names up to the root; empty when a record on the
// way cannot be read.
std::wstring NtfsRecordPath(clDriveReplikonProcess* process, uint64_t record, const std::wstring& prefix,
                            bool& directory) {
    std::wstring path;
    directory = false;
    // Climbs from the record to the root folder, which is record 5 on NTFS. The depth limit ends
    // the climb when damaged parent references form a circle.
    for (int depth = 0; depth < int(clNtfsDriveFoldersClone::kMaxDepth) && record != 5; ++depth) {
        FileRecordSet set;
        if (LoadFileRecordSet(process, record, 0, set) != nsOk) {
            FreeRecordSet(set);
            return std::wstring();
        }
        const uint8_t* name = FindFileName(set, kNtfsNone);
        if (!name) {
            FreeRecordSet(set);
            return std::wstring();
        }
        std::wstring part;
        // In a file name attribute, byte 64 holds the length in UTF-16 units and the name starts
        // at byte 66.
        for (uint32_t i = 0; i < name[64]; ++i) part += wchar_t(LoadLe16(name + 66 + 2 * i));
        if (depth == 0) directory = (RecordFlags(set.Base.Data) & 2) != 0;
        else part += L'\\';
        path = part + path;
        // The name points into the set, so the parent's number has to be taken before the set is
        // freed.
        record = RefRecord(LoadLe64(name));
        FreeRecordSet(set);
    }
    if (directory) path += L'\\';
    return prefix + path;
}

std::wstring ItemPath(const Job& job, uint64_t item) {
    if (job.NtfsSource) {
        bool directory = false;
        std::wstring path = NtfsRecordPath(job.NtfsSource, RefRecord(item), job.Prefix, directory);
        // The upper 16 bits carry the number CompareSets gave the stream; 0 stands for the record
        // or its unnamed data.
        const uint32_t stream = uint32_t(item >> 48);
        if (stream == 0 || path.empty()) return path;
        // The stream's name: the stream-th named data stream of the record.
        FileRecordSet set;
        std::wstring name;
        if (LoadFileRecordSet(job.NtfsSource, RefRecord(item), 0, set) == nsOk && BuildAttributeIndex(set) == nsOk) {
            uint32_t seen = 0;
            for (uint32_t i = 0; i < set.AttributeCount; ++i) {
                const uint8_t* a = set.Attributes[i];
                // The filter must count just as CompareSets does: named data streams only, and for
                // a stream split over several attributes only the part that starts at cluster 0.
                // Otherwise the number would lead to another stream's name.
                if (AttrType(a) != atData || AttrNameLength(a) == 0 || (AttrNonResident(a) && AttrLowestVcn(a) != 0))
                    continue;
                if (++seen != stream) continue;
                for (uint32_t c = 0; c < AttrNameLength(a); ++c) name += wchar_t(LoadLe16(AttrName(a) + 2 * c));
                break;
            }
        }
        FreeRecordSet(set);
        return path + L":" + name;
    }
    std::wstring path;
    // Follows the parents up to the root, whose text is empty and whose parent is kNoItem, putting
    // each folder's text in front.
    for (uint64_t i = item; i != kNoItem && i < job.Names.size(); i = job.Names[size_t(i)].Parent)
        path = job.Names[size_t(i)].Text + path;
    return job.Prefix + path;
}

std::wstring PathPrefix(clCustomDriveRead* reader) {
    // Without a drive letter the paths start with a single backslash.
    const uint8_t letter = reader ? reader->GetDriveLetter() : 0;
    if (!letter) return L"\\";
    return std::wstring(1, wchar_t(letter)) + L":\\";
}

// A read stream over the target partition of a block, opened; null when it cannot be read.
clReplikonProcess* OpenTargetProcess(clCloneDisk* disk, const Region& region) {
    // The caller owns the process returned. The region comes from the clone's block, so the stream
    // looks at the place where the partition was meant to go.
    auto* process = new clReplikonProcess();
    auto* reader = new clDiskDriveRead();
    reader->SetSource(disk->GetStorage(), region.RegionStart, region.RegionLength);
    process->Source = reader;
    process->Target = new clCustomDriveWrite();
    if (!reader->Open()) {
        delete process;
        return nullptr;
    }
    return process;
}

// The boot sector keeps the partition's start in 32 bits: 2048 stays 2048, while a start of 2^32
// or more is expected as 0.
uint32_t HiddenSectorsOf(uint64_t start) { return start >= (1ull << 32) ? 0 : uint32_t(start); }

// ---------------------------------------------------------------- FAT

class FatWalk {
public:
    // Walks both folder trees side by side and stops at the first entry that differs. Items are
    // numbered as they are met and pieces are added in the same order, so Job::Pieces ends up in
    // ascending item order, which FirstDifference relies on.
    FatWalk(Job& job, clCustomFatDriveFoldersClone* s, clCustomFatDriveFoldersClone* t) : job_(job), s_(s), t_(t) {}

    // crOk, crCancelled, crReadFailed (either side's tree cannot be read).
    int Run(clStep* step) {
        step_ = step;
        const int prefix = int(job_.Prefix.size());
        if (!s_->ReservePath(kPathBufferChars) || !t_->ReservePath(kPathBufferChars)) return crNoMemory;
        // ShouldCopy is asked with full paths, so the buffer starts with the same prefix and each
        // level writes after it.
        std::memcpy(s_->Path, job_.Prefix.c_str(), size_t(prefix) * sizeof(wchar_t));
        s_->Path[prefix] = 0;
        // Item 0 is the root folder.
        job_.Names.push_back({kNoItem, std::wstring()});
        uint32_t sizeS = 0, sizeT = 0;
        uint8_t* rootS = s_->ReadRootDirectory(sizeS);
        uint8_t* rootT = t_->ReadRootDirectory(sizeT);
        int r = crReadFailed;
        // A readable source root facing an unreadable target root is a difference in the root
        // folder, not a failed read.
        if (rootS && !rootT) r = Found(0);
        else if (rootS) r = Compare(rootS, sizeS, rootT, sizeT, size_t(prefix), 0, 0);
        FreeBlock(rootS);
        FreeBlock(rootT);
        // A difference is a finished walk and not an error. It stays in FirstWalkItem, and the
        // pieces noted before it are still compared, as one of them may differ earlier.
        return r == kStopped ? crOk : r;
    }

private:
    static constexpr int kStopped = -1;  // a difference ended the walk

    struct Entry {
        const uint8_t* Group;
        uint32_t Size;
    };

    uint64_t AddItem(uint64_t parent, const uint8_t* group) {
        wchar_t name[20 * kFatLongNameChars + 2];
        int n = FatGetEntryName(group, name, 20 * kFatLongNameChars);
        // A name that cannot be decoded gives an empty text, so the item still gets its number.
        std::wstring text(name, size_t(n > 0 ? n : 0));
        if (FatGetAttributes(group) & kFatAttrDirectory) text += L'\\';
        job_.Names.push_back({parent, text});
        return job_.Names.size() - 1;
    }

    int Found(uint64_t item) {
        job_.FirstWalkItem = item;
        return kStopped;
    }

    // Same names, attributes, times and sizes: the entry group without its start cluster.
    static bool SameEntry(const Entry& a, const Entry& b) {
        // The 32-byte short entry ends the group; the long-name entries before it must match byte
        // for byte.
        if (a.Size != b.Size || std::memcmp(a.Group, b.Group, a.Size - kFatEntryBytes) != 0) return false;
        const uint8_t* x = a.Group + a.Size - kFatEntryBytes;
        const uint8_t* y = b.Group + b.Size - kFatEntryBytes;
        // Leaves out bytes 20-21 and 26-27, the two halves of the start cluster, because the clone
        // may place a file elsewhere. Attributes, times and size are all inside the compared
        // parts.
        return std::memcmp(x, y, 20) == 0 && std::memcmp(x + 22, y + 22, 4) == 0 && std::memcmp(x + 28, y + 28, 4) == 0;
    }

    ExtentSide SideOf(clCustomFatDriveFoldersClone* c, const ExtentList* list) {
        const FsLayout& l = c->Source()->Layout;
        // FAT numbers its first data cluster 2, which is used when the layout leaves the field at
        // 0.
        return {list, uint64_t(l.DataSector) * l.BytesPerSector, l.ClusterBytes, l.FirstCluster ? l.FirstCluster : 2};
    }

    // Compares one pair of folders in three rounds: first all entries, then the data positions of
    // the files, then the subfolders. pos is where this folder's names begin in the source's path
    // buffer, and parent is its item.
    int Compare(const uint8_t* dirS, uint32_t lenS, const uint8_t* dirT, uint32_t lenT, size_t pos, uint64_t parent,
                uint32_t depth) {
        EnginePumpMessages();
        if (StepStopped(step_)) return crCancelled;
        // Bounds the recursion when a damaged tree leads a folder back into itself.
        if (depth >= kFatMaxDirectoryDepth) return crReadFailed;
        std::vector<Entry> src, tgt;
        for (uint32_t at = 0; at < lenS;) {
            const uint32_t size = s_->EntryGroupSize(dirS + at, lenS - at);
            // A size of 0 would keep the loop at one place, and one beyond the rest would read
            // past the buffer.
            if (size == 0 || size > lenS - at) return crReadFailed;
            const uint8_t* group = dirS + at;
            at += size;
            if (!s_->IsCopyableEntry(group)) continue;
            const int n = s_->GetEntryName(group, pos);
            if (n <= 0) return n < 0 ? crNoMemory : crReadFailed;
            size_t end = pos + size_t(n);
            // The closing backslash has to be there before ShouldCopy is asked, so that a folder
            // is tested as a folder.
            if (s_->GetAttributes(group) & kFatAttrDirectory) s_->Path[end++] = L'\\';
            s_->Path[end] = 0;
            // Excluded entries are dropped from the source's list, as they are not expected on the
            // target.
            if (s_->Process->ShouldCopy(s_->Path)) src.push_back({group, size});
        }
        for (uint32_t at = 0; at < lenT;) {
            const uint32_t size = t_->EntryGroupSize(dirT + at, lenT - at);
            // A target folder that cannot be parsed counts as a difference of the folder itself.
            if (size == 0 || size > lenT - at) return Found(parent);
            const uint8_t* group = dirT + at;
            at += size;
            // The target's list is not filtered by exclusion, so an excluded entry that is there
            // after all shows up as an extra one.
            if (t_->IsCopyableEntry(group)) tgt.push_back({group, size});
        }
        std::vector<uint64_t> items(src.size());
        for (size_t i = 0; i < src.size() || i < tgt.size(); ++i) {
            // Entries are matched by position: for A, B, C against A, C the second pair differs
            // and B is reported. An extra target entry gets an item as well, so that its path can
            // be shown.
            if (i >= src.size()) return Found(AddItem(parent, tgt[i].Group));  // an entry the source lacks
            items[i] = AddItem(parent, src[i].Group);
            if (i >= tgt.size() || !SameEntry(src[i], tgt[i])) return Found(items[i]);
        }
        // Files: their data pieces.
        for (size_t i = 0; i < src.size(); ++i) {
            // From here on both lists have the same length and matching entries, so index i means
            // the same file on both sides.
            if (s_->GetAttributes(src[i].Group) & kFatAttrDirectory) continue;
            uint64_t sizeS = 0, sizeT = 0;
            ExtentList* a = s_->GetFileExtents(src[i].Group, sizeS);
            ExtentList* b = t_->GetFileExtents(tgt[i].Group, sizeT);
            int r = crOk;
            // A missing extent list matters only for a file with data; empty files have none.
            if (sizeS != 0 && !a) r = crReadFailed;  // the source's chain no longer holds its size
            else if (sizeT != 0 && !b) r = Found(items[i]);
            else if (sizeS && !AddFilePieces(job_, SideOf(s_, a), SideOf(t_, b), sizeS, items[i])) r = Found(items[i]);
            FreeExtentList(a);
            FreeExtentList(b);
            if (r != crOk) return r;
        }
        // Folders, in the same order.
        for (size_t i = 0; i < src.size(); ++i) {
            if (!(s_->GetAttributes(src[i].Group) & kFatAttrDirectory)) continue;
            // Rebuilds the path from pos, because the recursion into an earlier folder has written
            // over it.
            const int n = s_->GetEntryName(src[i].Group, pos);
            if (n <= 0) return crReadFailed;
            size_t end = pos + size_t(n);
            s_->Path[end++] = L'\\';
            s_->Path[end] = 0;
            uint32_t sizeS = 0, sizeT = 0;
            // Both disks position for the folder at once.
            uint8_t* b = nullptr;
            // The thread uses only the target's objects and this one only the source's. The join
            // has to come before b and sizeT are looked at.
            std::thread readTarget([&] { b = t_->ReadDirectory(tgt[i].Group, sizeT); });
            uint8_t* a = s_->ReadDirectory(src[i].Group, sizeS);
            readTarget.join();
            int r = crOk;
            if (!a) r = crReadFailed;
            else if (!b) r = Found(items[i]);
            else r = Compare(a, sizeS, b, sizeT, end, items[i], depth + 1);
            // Freed only after the recursion, since the entries of the level below point into
            // these buffers.
            FreeBlock(a);
            FreeBlock(b);
            if (r != crOk) return r;
        }
        return crOk;
    }

    Job& job_;
    clCustomFatDriveFoldersClone* s_;
    clCustomFatDriveFoldersClone* t_;
    clStep* step_ = nullptr;
};

// The target's boot sector describes the planned layout.
bool FatBootAsPlanned(const FsLayout& planned, const FsLayout& loaded, const uint8_t* boot, uint64_t start,
                      uint32_t plannedRoot) {
    if (planned.ClusterBytes != loaded.ClusterBytes || planned.ReservedSectors != loaded.ReservedSectors ||
        planned.FatBytes != loaded.FatBytes || planned.Fat1Sector != loaded.Fat1Sector ||
        planned.Fat2Sector != loaded.Fat2Sector || planned.RootDirBytes != loaded.RootDirBytes ||
        planned.DataSector != loaded.DataSector)
        return false;
    // A planned root of 0 means there is no root cluster to check.
    if (plannedRoot && ReadBootSectorFields(boot).RootCluster != plannedRoot) return false;
    // Byte 28 holds the count of sectors before the partition, which must fit the target's
    // position and not the source's.
    return LoadLe32(boot + 28) == HiddenSectorsOf(start);
}

// ---------------------------------------------------------------- partitions

struct Prepared {
    VerifyResult Result;  // a difference or failure found before the compare passes
    // Stays false when the walk found a difference, because the earlier pieces still have to be
    // compared.
    bool Done = false;
};

void CollectUnreadable(Job& job, clCustomDriveRead* source) {
    const uint64_t base = uint64_t(source->Layout.DataSector) * job.Src.Bps;
    // Turns sectors counted from the data area into partition bytes: with the data area at sector
    // 100 and 512-byte sectors, sector 8 with 4 sectors becomes byte 55296 with 2048 bytes.
    for (const auto& r : source->UnreadableRanges)
        job.Unreadable.push_back({base + r.first * job.Src.Bps, r.second * job.Src.Bps});
    // Ranges noted against another data area (a folder clone that gave way to the sector copy)
    // are kept as partition sectors too.
    if (base != 0)
        for (const auto& r : source->UnreadableRanges) job.Unreadable.push_back({r.first * job.Src.Bps, r.second * job.Src.Bps});
    job.AllUnreadable = source->UnreadableOverflow;
}

int PrepareSectorJob(Job& job) {
    // The pieces lie at the same byte offset on both sides and all carry item 0, as there are no
    // files to name; the sector is found later from the differing byte.
    const uint64_t bytes = job.Src.Sectors * job.Src.Bps;
    // The size is compared in bytes because the sector sizes may differ: 1000 sectors of 512 bytes
    // need 125 sectors of 4096.
    if (DivCeil(bytes, job.Tgt.Bps) > job.Tgt.Sectors) return crInvalid;
    for (uint64_t at = 0; at < bytes; at += kPieceBytes)
        job.Pieces.push_back({at, at, 0, uint32_t(std::min<uint64_t>(kPieceBytes, bytes - at))});
    return crOk;
}

Prepared PrepareFatJob(Job& job, clCloneDisk* targetDisk, clStep* step) {
    Prepared out;
    clReplikonProcess* sp = job.Block->Clone->Process;
    auto* planned = dynamic_cast<clCustomFatDriveFoldersClone*>(job.Block->Clone);
    const FsKind kind = sp->Source->FsKind;
    // Lives only for this call. That is enough for FAT, since the job keeps its own names and
    // reads the target through the block's write stream.
    std::unique_ptr<clReplikonProcess> tp(OpenTargetProcess(targetDisk, job.Block->GetRegion()));
    if (!tp) {
        out.Result = Failed(job.Partition);
        out.Done = true;
        return out;
    }
    if (tp->Source->FsKind != kind) {
        out.Result = Differs(job.Partition, VerifyDifference::BootSector);
        out.Done = true;
        return out;
    }
    // The walk uses two fresh folder clones, so the path and buffers of the block's own clone are
    // left alone.
    std::unique_ptr<clCustomFatDriveFoldersClone> s(
        static_cast<clCustomFatDriveFoldersClone*>(NewFatDriveFoldersClone(kind)));
    std::unique_ptr<clCustomFatDriveFoldersClone> t(
        static_cast<clCustomFatDriveFoldersClone*>(NewFatDriveFoldersClone(kind)));
    s->Process = sp;
    t->Process = tp.get();
    uint32_t used = 0;
    // The target is loaded before its boot sector is judged, because the check needs the layout
    // read from it.
    int r = t->LoadSource(used);
    if (r == crOk && !FatBootAsPlanned(sp->Target->Layout, tp->Source->Layout, tp->Source->BootSector,
                                       job.Block->GetRegion().RegionStart, planned ? planned->TargetRootCluster : 0))
        r = crBadFileSystem;
    if (r != crOk) {
        // Running out of memory says nothing about the clone, so it is a failure; any other error
        // here means the boot sector is not what was planned.
        out.Result = r == crNoMemory ? Failed(job.Partition) : Differs(job.Partition, VerifyDifference::BootSector);
        out.Done = true;
        return out;
    }
    if (s->LoadSource(used) != crOk) {
        out.Result = Failed(job.Partition);
        out.Done = true;
        return out;
    }
    FatWalk walk(job, s.get(), t.get());
    r = walk.Run(step);
    if (r == crCancelled) {
        out.Result.Outcome = VerifyOutcome::Cancelled;
        out.Done = true;
    } else if (r != crOk) {
        // Only real errors end the work here; a difference found by the walk comes back as crOk.
        out.Result = Failed(job.Partition);
        out.Done = true;
    }
    return out;
}

// ---------------------------------------------------------------- NTFS

bool NtfsBootAsPlanned(const FsLayout& planned, const FsLayout& loaded, const uint8_t* boot, uint64_t start,
                       const clNtfsDriveFoldersClone* clone) {
    if (planned.ClusterBytes != loaded.ClusterBytes || planned.MftRecordBytes != loaded.MftRecordBytes ||
        planned.IndexRecordBytes != loaded.IndexRecordBytes)
        return false;
    const BootSectorFields f = ReadBootSectorFields(boot);
    // The places of the MFT and its mirror are checked only when the block's clone has a plan to
    // compare with.
    if (clone && (f.MftCluster != clone->Plan.MftLcn || f.MftMirrorCluster != clone->Plan.MftMirrLcn)) return false;
    return LoadLe32(boot + 28) == HiddenSectorsOf(start);
}

// The MFT of one side, read in chunks of records.
struct MftReader {
    // Needs the stream's MFT extents and record count to be loaded before, as they are copied
    // here.
    MftReader(clDriveReplikonProcess* process)
        : Process(process), RecordBytes(process->Source->Layout.MftRecordBytes), Records(process->Source->MftRecordCount) {}
    clDriveReplikonProcess* Process;
    uint32_t RecordBytes;
    uint64_t Records;
    std::vector<uint8_t> Chunk;
    // A count of 0 means that nothing is loaded, so the first request always reads.
    uint64_t ChunkFirst = 0, ChunkCount = 0;

    // Record n with its fixups removed; null when it is not there or not a sound record.
    uint8_t* Get(uint64_t n, bool& readFailed) {
        readFailed = false;
        if (n >= Records) return nullptr;
        if (n < ChunkFirst || n >= ChunkFirst + ChunkCount) {
            const uint32_t bps = Process->Source->Layout.BytesPerSector;
            const uint64_t per = std::max<uint64_t>(1, kPieceBytes / RecordBytes);
            // Chunks start at multiples of their size: with records of 1024 bytes a chunk holds
            // 1024, and record 2500 loads the one from 2048. The walk asks in ascending order, so
            // each chunk is read once.
            ChunkFirst = n / per * per;
            ChunkCount = std::min<uint64_t>(per, Records - ChunkFirst);
            Chunk.assign(size_t(ChunkCount) * RecordBytes, 0);
            if (!ReadMetadataExtents(Process, Process->Source->MftExtents, Chunk.data(), ChunkFirst * RecordBytes / bps,
                                     uint32_t(ChunkCount * RecordBytes / bps))) {
                // Forgets the chunk, so that a later request does not take its zeros for records.
                ChunkCount = 0;
                readFailed = true;
                return nullptr;
            }
        }
        uint8_t* record = Chunk.data() + size_t(n - ChunkFirst) * RecordBytes;
        if (std::memcmp(record, "FILE", 4) != 0 || !CheckFileRecord(record, RecordBytes)) return nullptr;
        return record;
    }
};

struct NtfsStream {
    std::u16string Name;
    // Points into the record set it came from and must not be used after that set is freed.
    const uint8_t* Attribute;
};

// Names (parent, namespace, name), the file attributes and the data streams of a set.
struct NtfsFacts {
    // Each name is a byte key, so that whole lists can be compared with one operator.
    std::vector<std::vector<uint8_t>> Names;
    uint32_t Attributes = 0;
    bool HasAttributes = false;
    std::vector<NtfsStream> Streams;
};

NtfsFacts FactsOf(FileRecordSet& set) {
    NtfsFacts f;
    if (BuildAttributeIndex(set) != nsOk) return f;
    for (uint32_t i = 0; i < set.AttributeCount; ++i) {
        const uint8_t* a = set.Attributes[i];
        const uint32_t type = AttrType(a);
        if (type == atFileName && !AttrNonResident(a) && AttrValueLength(a) >= 66) {
            const uint8_t* v = AttrValue(a);
            // The length byte is limited by the attribute's real size, so a damaged name is not
            // read past its end.
            const uint32_t bytes = std::min<uint32_t>(AttrValueLength(a), 66 + 2 * v[64]);
            // The key is the parent reference plus everything from byte 64: length, namespace and
            // name. The times and sizes between them are left out, so they cannot cause a
            // difference. A name of two letters gives 8 + 6 = 14 bytes.
            std::vector<uint8_t> key(v, v + 8);
            key.insert(key.end(), v + 64, v + bytes);
            f.Names.push_back(key);
        } else if (type == atStandardInformation && !AttrNonResident(a) && AttrValueLength(a) >= 36) {
            f.Attributes = LoadLe32(AttrValue(a) + 32);
            f.HasAttributes = true;
        } else if (type == atData && (!AttrNonResident(a) || AttrLowestVcn(a) == 0)) {
            std::u16string name;
            for (uint32_t c = 0; c < AttrNameLength(a); ++c) name += char16_t(LoadLe16(AttrName(a) + 2 * c));
            // Later parts of a split stream, which start above cluster 0, were skipped by the
            // condition, so each stream appears once.
            f.Streams.push_back({name, a});
        }
    }
    // Sorted so that the order of the attributes within the record does not matter.
    std::sort(f.Names.begin(), f.Names.end());
    return f;
}

class NtfsWalk {
public:
    // Compares the two MFTs record by record, relying on a file having the same record number on
    // both sides. Ascending numbers serve as items and keep the pieces in walk order.
    NtfsWalk(Job& job, clReplikonProcess* sp, clReplikonProcess* tp) : job_(job), sp_(sp), tp_(tp) {}

    int Run(clStep* step) {
        MftReader s(sp_), t(tp_);
        if (s.RecordBytes == 0 || t.RecordBytes == 0) return crReadFailed;
        // Goes up to the larger count, so extra files in a longer target MFT are found as well.
        const uint64_t records = std::max(s.Records, t.Records);
        // The reserved records are written new by the clone: its boot sector and plan are checked.
        for (uint64_t n = 16; n < records; ++n) {
            if (n % 1024 == 0) {
                EnginePumpMessages();
                if (StepStopped(step)) return crCancelled;
            }
            bool failedS = false, failedT = false;
            uint8_t* a = s.Get(n, failedS);
            uint8_t* b = t.Get(n, failedT);
            if (failedT) return crReadFailed;
            // Bytes 32 to 39 refer to the base record and are 0 in a base record itself. Extension
            // records are skipped here and compared through the set of their base.
            const bool inS = a && RecordInUse(a) && LoadLe64(a + 32) == 0;
            const bool inT = b && RecordInUse(b) && LoadLe64(b + 32) == 0;
            if (!inS && !inT) continue;
            if (!inS) {
                // The target holds a file the source does not.
                job_.NtfsSource = tp_;
                return Found(n);
            }
            if (!inT) {
                if (MissingOnTarget(n, a)) return Found(n);
                continue;
            }
            int r = CompareRecords(n, a, b);
            if (r != crOk) return r == kStopped ? crOk : r;
        }
        return crOk;
    }

private:
    static constexpr int kStopped = -1;

    int Found(uint64_t item) {
        job_.FirstWalkItem = item;
        return kStopped;
    }

    // A source file absent from the target is a difference unless the clone leaves it out: it
    // is excluded, or its folder was not copied (then the folder itself is the difference).
    bool MissingOnTarget(uint64_t n, uint8_t* record) {
        FileRecordSet set;
        set.Base.Data = record;
        set.Base.Size = sp_->Source->Layout.MftRecordBytes;
        const uint8_t* name = FindFileName(set, kNtfsNone);
        bool missing = false;
        if (name) {
            // The folder is looked up on the target under the source's number and must be in use
            // there and still be a folder.
            const uint64_t parent = RefRecord(LoadLe64(name));
            RecordBuffer parentRecord;
            const bool parentCopied = ReadFileRecordDirect(tp_->Source, parent, parentRecord) == nsOk &&
                                      RecordInUse(parentRecord.Data) && (RecordFlags(parentRecord.Data) & 2);
            FreeRecordBuffer(parentRecord);
            if (parentCopied) {
                bool directory = false;
                const std::wstring path = NtfsRecordPath(sp_, n, job_.Prefix, directory);
                // An excluded file, or one whose path cannot be built, is not counted as missing.
                missing = !path.empty() && sp_->ShouldCopy(path.c_str());
            }
        }
        FreeRecordSet(set);
        return missing;
    }

    // Walks the attributes until the check refuses one, which also ends the loop at the end mark
    // or at a damaged attribute.
    bool HasAttributeList(uint8_t* record) {
        uint32_t offset = FirstAttributeOffset(record);
        while (CheckAttributeAt(record, offset) == awAttribute) {
            if (AttrType(record + offset) == atAttributeList) return true;
            offset += AttrLength(record + offset);
        }
        return false;
    }

    // The set of record n: the checked record itself, or loaded with its extension records.
    int SetOf(clReplikonProcess* process, uint64_t n, uint8_t* record, FileRecordSet& set) {
        // Most of the work is saved here: a record without an attribute list is complete, so it is
        // used where it lies in the reader's chunk instead of being read again.
        if (!HasAttributeList(record)) {
            set.Base.Data = record;
            set.Base.Size = process->Source->Layout.MftRecordBytes;
            set.Reference = GetReference(record, n, 0);
            return nsOk;
        }
        return LoadFileRecordSet(process, n, 0, set);
    }

    int CompareRecords(uint64_t n, uint8_t* a, uint8_t* b) {
        // The sequence number has to match too, as references to the file from elsewhere contain
        // it.
        if (RecordSequence(a) != RecordSequence(b) || (RecordFlags(a) & 2) != (RecordFlags(b) & 2)) return Found(n);
        FileRecordSet sa, sb;
        int r = crOk;
        // The same error means different things: on the source nothing can be compared, on the
        // target the copy is bad.
        if (SetOf(sp_, n, a, sa) != nsOk) r = crReadFailed;
        else if (SetOf(tp_, n, b, sb) != nsOk) r = Found(n);
        if (r == crOk) r = CompareSets(n, sa, sb);
        FreeRecordSet(sa);
        FreeRecordSet(sb);
        return r;
    }

    int CompareSets(uint64_t n, FileRecordSet& sa, FileRecordSet& sb) {
        // Compares the facts of one file, then its streams one by one. Resident data is settled at
        // once, while other data becomes pieces for the passes.
        NtfsFacts fa = FactsOf(sa), fb = FactsOf(sb);
        if (fa.Names != fb.Names || fa.HasAttributes != fb.HasAttributes || fa.Attributes != fb.Attributes ||
            fa.Streams.size() != fb.Streams.size())
            return Found(n);
        uint32_t named = 0;
        for (const NtfsStream& x : fa.Streams) {
            // Named streams are numbered from 1 in attribute order, the way ItemPath counts them.
            // The second named stream of record 40 becomes 40 with 2 in the upper 16 bits;
            // ItemOrder removes it again, so it still sorts as 40.
            const uint64_t item = x.Name.empty() ? n : (n | (uint64_t(++named) << 48));
            const NtfsStream* y = nullptr;
            for (const NtfsStream& c : fb.Streams)
                if (c.Name == x.Name) y = &c;
            // Streams are matched by name, not position. One stored inside the record on one side
            // and in clusters on the other counts as a difference.
            if (!y || AttrNonResident(x.Attribute) != AttrNonResident(y->Attribute)) return Found(item);
            if (!AttrNonResident(x.Attribute)) {
                if (AttrValueLength(x.Attribute) != AttrValueLength(y->Attribute) ||
                    std::memcmp(AttrValue(x.Attribute), AttrValue(y->Attribute), AttrValueLength(x.Attribute)) != 0)
                    return Found(item);
                continue;
            }
            if (AttrDataSize(x.Attribute) != AttrDataSize(y->Attribute) ||
                AttrInitializedSize(x.Attribute) != AttrInitializedSize(y->Attribute))
                return Found(item);
            // Compressed data is compared as it lies in its clusters.
            const bool compressed = (LoadLe16(x.Attribute + 12) & 0x00FF) != 0;
            std::u16string name = x.Name;
            const AttributeKey key = MakeKey(atData, name.empty() ? nullptr : name.c_str());
            int st = nsOk, tt = nsOk;
            const FsLayout& ls = sp_->Source->Layout;
            const FsLayout& lt = tp_->Source->Layout;
            ExtentList* es = GetAttributeExtents(sa, key, ls.ClusterBytes, st, NtfsVolumeClusters(ls));
            ExtentList* et = GetAttributeExtents(sb, key, lt.ClusterBytes, tt, NtfsVolumeClusters(lt));
            // Data past the initialized size reads as zeros whatever the clusters hold, so only
            // the part before it is compared.
            uint64_t bytes = AttrInitializedSize(x.Attribute);
            // The sizes of a compressed stream describe its unpacked content, so all the clusters
            // of its list are compared instead.
            if (compressed && es) bytes = es->ClusterCount * ls.ClusterBytes;
            int r = crOk;
            // A null list with a good status means that there are no extents; only a bad status is
            // an error.
            if (!es && st != nsOk) r = crReadFailed;
            else if (!et && tt != nsOk) r = Found(item);
            else if (bytes && es && et) {
                // NTFS counts clusters from the start of the partition, so both the data area's
                // byte and its first cluster are 0.
                const ExtentSide s{es, 0, ls.ClusterBytes, 0}, t{et, 0, lt.ClusterBytes, 0};
                if (!AddFilePieces(job_, s, t, bytes, item)) r = Found(item);
            } else if (bytes && (es || et)) {
                // There is data to compare, but only one side has clusters for it.
                r = Found(item);
            }
            FreeExtentList(es);
            FreeExtentList(et);
            if (r != crOk) return r;
        }
        return crOk;
    }

    Job& job_;
    clReplikonProcess* sp_;
    clReplikonProcess* tp_;
};

// The target's process is handed to the caller because the job may keep pointing to it for the
// path of an extra file.
Prepared PrepareNtfsJob(Job& job, clCloneDisk* targetDisk, clStep* step, std::unique_ptr<clReplikonProcess>& tp) {
    Prepared out;
    clReplikonProcess* sp = job.Block->Clone->Process;
    auto* clone = dynamic_cast<clNtfsDriveFoldersClone*>(job.Block->Clone);
    tp.reset(OpenTargetProcess(targetDisk, job.Block->GetRegion()));
    if (!tp) {
        out.Result = Failed(job.Partition);
        out.Done = true;
        return out;
    }
    clCustomDriveRead* tr = tp->Source;
    // The order of the tests matters: the layout is loaded only for an NTFS volume, and the
    // planned values are compared only with a loaded layout.
    if (tr->FsKind != fsNtfs || !LoadNtfsLayout(tr->BootSector, tr->Layout) ||
        !NtfsBootAsPlanned(sp->Target->Layout, tr->Layout, tr->BootSector, job.Block->GetRegion().RegionStart, clone)) {
        out.Result = Differs(job.Partition, VerifyDifference::BootSector);
        out.Done = true;
        return out;
    }
    if (LoadMftExtents(tr) != nsOk) {
        out.Result = Failed(job.Partition);
        out.Done = true;
        return out;
    }
    // The clone has usually loaded the source's extents already, so they are read only when
    // absent.
    if ((!sp->Source->MftExtents && LoadMftExtents(sp->Source) != nsOk)) {
        out.Result = Failed(job.Partition);
        out.Done = true;
        return out;
    }
    NtfsWalk walk(job, sp, tp.get());
    const int r = walk.Run(step);
    if (r == crCancelled) {
        out.Result.Outcome = VerifyOutcome::Cancelled;
        out.Done = true;
    } else if (r != crOk) {
        out.Result = Failed(job.Partition);
        out.Done = true;
    }
    return out;
}

// ---------------------------------------------------------------- the table

bool TableAsPlanned(clDiskCloneView& view, clCloneDisk* target) {
    if (view.PlannedIsGpt) {
        hw::DriveLayoutEx now;
        if (!target->GetDriveLayoutEx(&now) || now.PartitionStyle != view.PlannedGpt.PartitionStyle ||
            !(now.DiskId == view.PlannedGpt.DiskId))
            return false;
        // Empty slots are ignored and the order of the entries does not matter. Each planned
        // partition must be found, and the equal counts rule out extra ones: three planned, all
        // found, but four present is a difference.
        size_t planned = 0, present = 0;
        for (const hw::PartitionInfoEx& p : now.Partitions)
            if (p.PartitionLength) ++present;
        for (const hw::PartitionInfoEx& p : view.PlannedGpt.Partitions) {
            if (!p.PartitionLength) continue;
            ++planned;
            bool found = false;
            for (const hw::PartitionInfoEx& q : now.Partitions)
                found = found || (q.StartingOffset == p.StartingOffset && q.PartitionLength == p.PartitionLength &&
                                  q.GptPartitionType == p.GptPartitionType && q.GptPartitionId == p.GptPartitionId &&
                                  q.Attributes == p.Attributes && q.Name == p.Name);
            if (!found) return false;
        }
        return planned == present;
    }
    uint32_t count = 0;
    PartitionTableEntry* entries = target->ReadPartitionEntries(&count);
    if (!entries) return false;
    // The counts are compared first, so the loop never indexes past the planned entries. Unlike
    // for GPT, the entries are compared slot by slot.
    bool same = count == view.PlannedEntries.size();
    for (uint32_t i = 0; same && i < count; ++i) {
        const PartitionTableEntry& a = entries[i];
        const PartitionTableEntry& b = view.PlannedEntries[i];
        same = a.BootIndicator == b.BootIndicator && a.Type == b.Type && a.StartSector == b.StartSector &&
               a.SectorCount == b.SectorCount;
    }
    // The array belongs to the caller and is freed whichever way the comparison ended.
    std::free(entries);
    return same;
}

// The lowest item whose pieces differ, kNoItem for none; sector: the first differing target
// sector of a sector copy.
uint64_t FirstDifference(const Job& job, const std::vector<uint64_t>& hs, const std::vector<uint64_t>& ht,
                         const std::vector<uint8_t>& unsure, uint64_t& sector, bool& targetFailed) {
    // Depends on the pieces being in walk order: the first one that really differs is then the
    // earliest item, and the loop can stop there.
    std::vector<uint8_t> a, b, scratch;
    targetFailed = false;
    for (size_t i = 0; i < job.Pieces.size(); ++i) {
        const Piece& p = job.Pieces[i];
        // Nothing after the walk's own difference can be earlier. Pieces of that same item or
        // record are still looked at, since ItemOrder leaves the stream number out.
        if (job.FirstWalkItem != kNoItem && ItemOrder(p.Item) > ItemOrder(job.FirstWalkItem)) break;
        const bool checkSectors = unsure[i] || job.TouchesUnreadable(p.Source, p.Bytes);
        // Equal hashes settle a piece only when the source could be read in full; otherwise its
        // hash covers zeros in place of the lost sectors.
        if (!checkSectors && hs[i] == ht[i]) continue;
        // Read the piece again on both sides and find the first differing byte, leaving out the
        // source's unreadable sectors.
        a.assign(p.Bytes, 0);
        b.assign(p.Bytes, 0);
        if (!job.Tgt.Read(p.Target, p.Bytes, b.data(), scratch)) {
            targetFailed = true;
            return p.Item;
        }
        const uint32_t bps = job.Src.Bps;
        for (uint64_t at = 0; at < p.Bytes;) {
            // Steps by sectors of the source, as its unreadable ranges are made of those; the
            // first and last steps may be shorter.
            const uint64_t sectorEnd = (p.Source + at) / bps * bps + bps;
            const uint32_t n = uint32_t(std::min<uint64_t>(sectorEnd - (p.Source + at), p.Bytes - at));
            // Bad sectors from the clone are not even tried again, and one that fails only now is
            // left out in the same way.
            bool readable = !job.TouchesUnreadable(p.Source + at, n) &&
                            job.Src.Read(p.Source + at, n, a.data() + at, scratch);
            if (readable && std::memcmp(a.data() + at, b.data() + at, n) != 0) {
                for (uint32_t k = 0; k < n; ++k)
                    if (a[size_t(at + k)] != b[size_t(at + k)]) {
                        // Counted from the start of the target partition in the target's own
                        // sectors: byte 1048576 + 522 with 512-byte sectors is sector 2049.
                        sector = (p.Target + at + k) / job.Tgt.Bps;
                        return p.Item;
                    }
            }
            at += n;
        }
    }
    // No piece differs, so the walk's own finding stands, or kNoItem when it had none.
    return job.FirstWalkItem;
}

}  // namespace

VerifyResult VerifyClone(clDiskCloneView& view, clStep* step) {
    clCloneDisk* target = view.GetTargetDisk();
    if (!view.GetSourceDisk() || !target) return Failed(0);
    // Done here and not in VerifyClonePartitions, so a caller that uses that function directly has
    // to start the step itself.
    StepStart(step);
    // A wrong table is reported at once, without reading any partition.
    if (!TableAsPlanned(view, target)) return Differs(0, VerifyDifference::Table);
    return VerifyClonePartitions(view, step);
}

VerifyResult VerifyClonePartitions(clDiskCloneView& view, clStep* step) {
    VerifyResult result;
    clCloneDisk* target = view.GetTargetDisk();
    if (!target) return Failed(0);

    // Walk every partition first: the pieces of all of them make the progress's total.
    std::vector<std::unique_ptr<Job>> jobs;
    // Keeps the targets' NTFS processes until the end, as ItemPath may need one after the passes.
    std::vector<std::unique_ptr<clReplikonProcess>> targetProcesses;
    VerifyResult early;
    for (int i = 0; i < view.GetTargetBlockCount() && early.Outcome == VerifyOutcome::NotRun; ++i) {
        clCloneTargetBlock* block = view.GetTargetBlock(i);
        // Only finished partitions are verified; one that was never completed is neither compared
        // nor reported.
        if (!block || !block->Clone || !block->Clone->Process || !block->Finished) continue;
        clReplikonProcess* sp = block->Clone->Process;
        auto* reader = dynamic_cast<clDiskDriveRead*>(sp->Source);
        auto* writer = dynamic_cast<clFixedDiskDriveWrite*>(sp->Target);
        if (!reader || !writer || !reader->Disk || !writer->Disk) {
            early = Failed(block->Ordinal);
            break;
        }
        view.VerifyingPartition = block->Ordinal;
        auto job = std::make_unique<Job>();
        job->Block = block;
        job->Partition = block->Ordinal;
        job->Src = {reader->Disk, reader->PartitionStart, reader->PartitionSectors, reader->Disk->GetSectorSize()};
        job->Tgt = {writer->Disk, writer->PartitionStart, writer->PartitionSectors, writer->Disk->GetSectorSize()};
        job->Prefix = PathPrefix(reader);
        CollectUnreadable(*job, reader);
        // The step of the clone is not told about the verify's reads.
        clStep* cloneStep = sp->Step;
        // Has to be set back after the preparation, whatever its result, because the process still
        // belongs to the clone.
        sp->Step = nullptr;
        Prepared prepared;
        const bool isFat = dynamic_cast<clCustomFatDriveFoldersClone*>(block->Clone) != nullptr;
        const bool isNtfs = dynamic_cast<clNtfsDriveFoldersClone*>(block->Clone) != nullptr;
        if (isFat) {
            prepared = PrepareFatJob(*job, target, step);
        } else if (isNtfs) {
            std::unique_ptr<clReplikonProcess> tp;
            prepared = PrepareNtfsJob(*job, target, step, tp);
            // Keeps the target's process if the walk has chosen it for an extra file, and
            // otherwise names files through the source.
            job->NtfsSource = job->NtfsSource ? job->NtfsSource : sp;
            targetProcesses.push_back(std::move(tp));
        } else {
            job->SectorCopy = true;
            if (PrepareSectorJob(*job) != crOk) {
                prepared.Result = Differs(job->Partition, VerifyDifference::Sector);
                prepared.Done = true;
            }
        }
        sp->Step = cloneStep;
        // Ends the loop through its condition, so a failure in a later partition is reported
        // before the data of an earlier one is compared.
        if (prepared.Done) early = prepared.Result;
        jobs.push_back(std::move(job));
    }
    if (early.Outcome == VerifyOutcome::NotRun && StepStopped(step)) early.Outcome = VerifyOutcome::Cancelled;
    if (early.Outcome != VerifyOutcome::NotRun) return early;

    uint64_t total = 0;
    // Each piece is read once on each disk, so 3 GB of pieces count as 6 GB of progress.
    for (const auto& job : jobs) total += 2 * job->Bytes();
    StepAddReadTotal(step, int64_t(total));

    for (const auto& jobPtr : jobs) {
        Job& job = *jobPtr;
        view.VerifyingPartition = job.Partition;
        const size_t n = job.Pieces.size();
        std::vector<uint64_t> hs(n, 0), ht(n, 0);
        // The target pass needs the argument but never marks a piece, since it ends at the first
        // failed read.
        std::vector<uint8_t> unsure(n, 0), unusedT(n, 0);
        PassState ps, pt;
        // Both disks are read at once, each in ascending order.
        std::thread readSource([&] { RunPass(job, true, hs, unsure, ps); });
        std::thread readTarget([&] { RunPass(job, false, ht, unusedT, pt); });
        uint64_t counted = 0;
        bool stopped = false;
        while (!ps.Ended.load() || !pt.Ended.load()) {
            EngineSleep(20);
            const uint64_t done = ps.Done.load() + pt.Done.load();
            if (done > counted) {
                // Once StepRead has asked for a stop, the flag stays set, even if a later call
                // would return true.
                stopped = !StepRead(step, int64_t(done - counted)) || stopped;
                counted = done;
            }
            EnginePumpMessages();
            if (stopped || StepStopped(step)) {
                // The passes look at Stop only between requests, so the loop goes on waiting until
                // both have ended.
                ps.Stop.store(true);
                pt.Stop.store(true);
            }
        }
        readSource.join();
        readTarget.join();
        const uint64_t done = ps.Done.load() + pt.Done.load();
        // Adds what was read between the last look and the end of the passes, so that the progress
        // reaches its total.
        if (done > counted) StepRead(step, int64_t(done - counted));
        if (StepStopped(step)) {
            result.Outcome = VerifyOutcome::Cancelled;
            return result;
        }
        result.BytesCompared += job.Bytes();
        // Only the target can fail here; bad sectors of the source are recorded per piece instead.
        if (pt.ReadFailed) return Failed(job.Partition);
        uint64_t sector = 0;
        bool targetFailed = false;
        const uint64_t item = FirstDifference(job, hs, ht, unsure, sector, targetFailed);
        if (targetFailed) return Failed(job.Partition);
        if (item == kNoItem) continue;
        // The first partition with a difference ends the verify; the later ones are not read.
        VerifyResult differs = Differs(job.Partition, job.SectorCopy ? VerifyDifference::Sector : VerifyDifference::File);
        differs.BytesCompared = result.BytesCompared;
        if (job.SectorCopy) differs.Sector = sector;
        else differs.Path = ItemPath(job, item);
        return differs;
    }
    result.Outcome = VerifyOutcome::Verified;
    return result;
}
