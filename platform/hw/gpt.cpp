/*
 * Reads, checks and builds GUID partition tables, and converts them to and from drive layouts.
 * Reading goes from the protective MBR to the primary header and its entry array, then looks for
 * the backup, and yields the primary table if it is sound, else the backup. Building plans the
 * sector placement first, then makes one entry array and wraps it in two headers that differ only
 * in their location fields and checksum. Disk access goes through the caller's reader callback;
 * the build side only fills memory buffers. Sector ranges are inclusive at both ends, while
 * layouts use byte offsets and lengths.
 */
#include "platform/hw/gpt.h"

#include <algorithm>
#include <cstring>

#include "platform/base/bytes.h"

namespace hw {

namespace {

const char kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

// Lookup table for the reflected CRC-32: v[i] is byte i after eight shift steps. For i = 0x80,
// seven plain shifts leave 1 and the eighth gives 0xEDB88320.
struct CrcTable {
    std::uint32_t v[256];
    CrcTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};

// Rounds up to whole sectors: with 512-byte sectors, 16384 bytes take 32 and 16385 take 33.
std::uint64_t ArraySectorsOf(std::uint64_t arrayBytes, std::uint32_t sectorSize) {
    return (arrayBytes + sectorSize - 1) / sectorSize;
}

// Used entries must lie in the usable range, each first <= last, and not overlap.
bool EntriesFit(std::vector<GptEntry> entries, std::uint64_t firstUsable, std::uint64_t lastUsable) {
    for (const GptEntry& e : entries)
        if (e.FirstLba > e.LastLba || e.FirstLba < firstUsable || e.LastLba > lastUsable) return false;
    // Once sorted by start, only neighbours need comparing: 10-19 and 20-29 pass, 10-20 and 20-29
    // share sector 20 and fail. The vector is a by-value copy, so the caller's slot order survives
    // the sort.
    std::sort(entries.begin(), entries.end(), [](const GptEntry& a, const GptEntry& b) { return a.FirstLba < b.FirstLba; });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].FirstLba <= entries[i - 1].LastLba) return false;
    return true;
}

// The header at `lba` with its array, checked against the disk. False on any damage.
bool ReadTableAt(const GptSectorReader& read, std::uint64_t lba, std::uint64_t sectors, std::uint32_t sectorSize,
                 GptHeader* header, std::vector<GptEntry>* entries) {
    if (lba == 0 || lba >= sectors) return false;
    std::vector<std::uint8_t> sector(sectorSize);
    if (!read(lba, 1, sector.data())) return false;
    GptHeader h;
    if (!ParseGptHeader(sector.data(), sector.size(), &h)) return false;
    // A header records its own sector, so a valid header copied to another place is refused here
    // although its checksum still matches.
    if (h.MyLba != lba || h.AlternateLba >= sectors || h.AlternateLba == lba) return false;
    if (h.FirstUsableLba > h.LastUsableLba || h.LastUsableLba >= sectors) return false;
    if (lba >= h.FirstUsableLba && lba <= h.LastUsableLba) return false;
    // Entries may be larger than the known size; the loop below steps by EntrySize and ignores the
    // extra bytes.
    if (h.EntrySize < kGptEntrySize || h.EntrySize % 8 || h.EntryCount == 0) return false;
    std::uint64_t arrayBytes = static_cast<std::uint64_t>(h.EntryCount) * h.EntrySize;
    // Limits the allocation below, which is sized from values read off the disk. The product above
    // is taken in 64 bits so that it cannot wrap past this test.
    if (arrayBytes > kGptMaxArrayBytes) return false;
    std::uint64_t arraySectors = ArraySectorsOf(arrayBytes, sectorSize);
    // Subtracting avoids a sum that could wrap; EntryLba < sectors is tested first, so the
    // difference stays positive. The sums in the next two checks rely on this.
    if (h.EntryLba == 0 || h.EntryLba >= sectors || arraySectors > sectors - h.EntryLba) return false;
    // Refuses an array that overlaps the usable range. An array of 32 sectors at 2 ends before 34,
    // so a FirstUsableLba of 34 passes and 33 fails.
    if (h.EntryLba <= h.LastUsableLba && h.EntryLba + arraySectors > h.FirstUsableLba) return false;
    if (lba >= h.EntryLba && lba < h.EntryLba + arraySectors) return false;
    std::vector<std::uint8_t> array(static_cast<std::size_t>(arraySectors * sectorSize));
    if (!read(h.EntryLba, static_cast<std::uint32_t>(arraySectors), array.data())) return false;
    // The checksum covers the entries only, not the rest of the last sector read.
    if (Crc32(array.data(), static_cast<std::size_t>(arrayBytes)) != h.EntryArrayCrc) return false;
    std::vector<GptEntry> used;
    for (std::uint32_t i = 0; i < h.EntryCount; ++i) {
        GptEntry e;
        // Unused slots are dropped, so an index in the result is not the slot number on disk.
        if (ParseGptEntry(&array[static_cast<std::size_t>(i) * h.EntrySize], &e)) used.push_back(std::move(e));
    }
    if (!EntriesFit(used, h.FirstUsableLba, h.LastUsableLba)) return false;
    *header = h;
    *entries = std::move(used);
    return true;
}

}  // namespace

// The inversions on entry and exit cancel between calls, so the result for one block can be passed
// as crc to continue with the next.
std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc) {
    static const CrcTable table;
    const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool ParseGptHeader(const std::uint8_t* sector, std::size_t size, GptHeader* header) {
    if (!sector || size < kGptHeaderSize || std::memcmp(sector, kSignature, 8) != 0) return false;
    GptHeader h;
    h.Revision = LoadLe32(sector + 8);
    h.HeaderSize = LoadLe32(sector + 12);
    h.HeaderCrc = LoadLe32(sector + 16);
    // Only the upper half of the revision must be 1, so 0x00010005 passes and 0x00020000 does not.
    // The HeaderSize bounds protect the copy below, which reads that many bytes.
    if ((h.Revision >> 16) != 1 || h.HeaderSize < kGptHeaderSize || h.HeaderSize > size) return false;
    std::vector<std::uint8_t> copy(sector, sector + h.HeaderSize);
    // The stored checksum was computed with its own field zero, so the field is cleared in a copy
    // before comparing.
    StoreLe32(&copy[16], 0);
    if (Crc32(copy.data(), copy.size()) != h.HeaderCrc) return false;
    h.MyLba = LoadLe64(sector + 24);
    h.AlternateLba = LoadLe64(sector + 32);
    h.FirstUsableLba = LoadLe64(sector + 40);
    h.LastUsableLba = LoadLe64(sector + 48);
    h.DiskGuid = GetGuid(sector + 56);
    h.EntryLba = LoadLe64(sector + 72);
    h.EntryCount = LoadLe32(sector + 80);
    h.EntrySize = LoadLe32(sector + 84);
    h.EntryArrayCrc = LoadLe32(sector + 88);
    *header = h;
    return true;
}

// Clears and writes kGptHeaderSize bytes only; the caller zeroes the rest of the sector.
// HeaderSize and HeaderCrc in h are ignored, as both are set here.
void BuildGptHeader(const GptHeader& h, std::uint8_t* sector) {
    std::memset(sector, 0, kGptHeaderSize);
    std::memcpy(sector, kSignature, 8);
    StoreLe32(sector + 8, h.Revision);
    StoreLe32(sector + 12, kGptHeaderSize);
    StoreLe64(sector + 24, h.MyLba);
    StoreLe64(sector + 32, h.AlternateLba);
    StoreLe64(sector + 40, h.FirstUsableLba);
    StoreLe64(sector + 48, h.LastUsableLba);
    PutGuid(sector + 56, h.DiskGuid);
    StoreLe64(sector + 72, h.EntryLba);
    StoreLe32(sector + 80, h.EntryCount);
    StoreLe32(sector + 84, h.EntrySize);
    StoreLe32(sector + 88, h.EntryArrayCrc);
    // Must stay last: the checksum covers the fields above and needs its own field still zero from
    // the memset.
    StoreLe32(sector + 16, Crc32(sector, kGptHeaderSize));
}

bool ParseGptEntry(const std::uint8_t* p, GptEntry* entry) {
    GptEntry e;
    e.TypeGuid = GetGuid(p);
    // A null type marks an unused slot; *entry is then left as it was.
    if (IsNullGuid(e.TypeGuid)) return false;
    e.UniqueGuid = GetGuid(p + 16);
    e.FirstLba = LoadLe64(p + 32);
    e.LastLba = LoadLe64(p + 40);
    e.Attributes = LoadLe64(p + 48);
    e.Name = GetGptName(p + 56);
    *entry = std::move(e);
    return true;
}

void BuildGptEntry(const GptEntry& e, std::uint8_t* p) {
    std::memset(p, 0, kGptEntrySize);
    PutGuid(p, e.TypeGuid);
    PutGuid(p + 16, e.UniqueGuid);
    StoreLe64(p + 32, e.FirstLba);
    StoreLe64(p + 40, e.LastLba);
    StoreLe64(p + 48, e.Attributes);
    PutGptName(p + 56, e.Name);
}

// Needs a sector of at least 512 bytes. The single entry starts at sector 1 and covers the rest of
// the disk.
void BuildProtectiveMbr(std::uint64_t sectors, std::uint8_t* sector, std::uint32_t sectorSize) {
    std::memset(sector, 0, sectorSize);
    std::uint8_t* e = sector + 446;
    e[1] = 0x00;  // start CHS 0/0/2
    e[2] = 0x02;
    e[3] = 0x00;
    e[4] = kMbrTypeProtective;
    e[5] = 0xFF;  // end CHS: not representable
    e[6] = 0xFF;
    e[7] = 0xFF;
    StoreLe32(e + 8, 1);
    std::uint64_t length = sectors > 1 ? sectors - 1 : 0;
    // The field has 32 bits, so larger disks are capped: 1000 sectors store 999, 2^33 sectors
    // store 0xFFFFFFFF.
    StoreLe32(e + 12, length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length));
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// Accepts the protective type in any of the four slots and does not look at the slot's start or
// length.
bool HasProtectiveEntry(const std::uint8_t* sector, std::size_t size) {
    if (!sector || size < 512 || sector[510] != 0x55 || sector[511] != 0xAA) return false;
    for (int i = 0; i < 4; ++i)
        if (sector[446 + 16 * i + 4] == kMbrTypeProtective) return true;
    return false;
}

// With 1000 sectors and an array of 32, the primary array takes 2-33, the usable range is 34-966,
// the backup array takes 967-998 and the backup header 999. The smallest disk for that array has
// 68 sectors, leaving sector 34 alone usable.
bool PlanGpt(std::uint64_t sectors, std::uint32_t sectorSize, std::uint32_t entryCount, GptPlacement* placement) {
    if (sectorSize < 512 || entryCount == 0) return false;
    std::uint64_t arrayBytes = static_cast<std::uint64_t>(entryCount) * kGptEntrySize;
    if (arrayBytes > kGptMaxArrayBytes) return false;
    GptPlacement p;
    p.ArraySectors = ArraySectorsOf(arrayBytes, sectorSize);
    p.PrimaryEntryLba = 2;
    p.FirstUsableLba = 2 + p.ArraySectors;
    // Sector 0, two headers, two arrays and at least one usable sector.
    if (sectors < 3 + 2 * p.ArraySectors + 1) return false;
    p.BackupHeaderLba = sectors - 1;
    p.BackupEntryLba = p.BackupHeaderLba - p.ArraySectors;
    p.LastUsableLba = p.BackupEntryLba - 1;
    *placement = p;
    return true;
}

bool ReadGpt(const GptSectorReader& read, std::uint64_t sectors, std::uint32_t sectorSize, GptDisk* disk) {
    if (sectorSize < 512 || sectors < 3) return false;
    std::vector<std::uint8_t> sector(sectorSize);
    // Without a protective entry in sector 0 the disk is not treated as GPT, even if sound headers
    // follow.
    if (!read(0, 1, sector.data()) || !HasProtectiveEntry(sector.data(), sector.size())) return false;

    GptDisk d;
    GptHeader primary, backup;
    std::vector<GptEntry> primaryEntries, backupEntries;
    d.PrimaryValid = ReadTableAt(read, 1, sectors, sectorSize, &primary, &primaryEntries);
    // The backup sits where a sound primary header says, else at the disk's last sector.
    std::vector<std::uint64_t> backupAt;
    if (d.PrimaryValid) {
        backupAt.push_back(primary.AlternateLba);
    } else {
        GptHeader damaged;
        // The header may parse although its array or ranges failed, and then its AlternateLba is
        // still worth trying first. The last sector is left out here because it is added next
        // anyway.
        if (read(1, 1, sector.data()) && ParseGptHeader(sector.data(), sector.size(), &damaged) &&
            damaged.AlternateLba < sectors && damaged.AlternateLba != sectors - 1)
            backupAt.push_back(damaged.AlternateLba);
        backupAt.push_back(sectors - 1);
    }
    for (std::uint64_t at : backupAt)
        if (at != 1 && ReadTableAt(read, at, sectors, sectorSize, &backup, &backupEntries) && backup.AlternateLba == 1) {
            d.BackupValid = true;
            break;
        }
    // The primary wins when both are valid; their contents are not compared. BackupValid still
    // tells the caller whether the second copy was found.
    if (d.PrimaryValid) {
        d.Header = primary;
        d.Entries = std::move(primaryEntries);
    } else if (d.BackupValid) {
        d.Header = backup;
        d.Entries = std::move(backupEntries);
        d.FromBackup = true;
    } else {
        return false;
    }
    *disk = std::move(d);
    return true;
}

bool BuildGpt(const Guid& diskGuid, const std::vector<GptEntry>& entries, std::uint64_t sectors, std::uint32_t sectorSize,
              std::uint32_t entryCount, GptImage* image) {
    GptPlacement p;
    if (!PlanGpt(sectors, sectorSize, entryCount, &p)) return false;
    if (entries.size() > entryCount) return false;
    for (const GptEntry& e : entries)
        if (IsNullGuid(e.TypeGuid)) return false;
    if (!EntriesFit(entries, p.FirstUsableLba, p.LastUsableLba)) return false;

    const std::size_t ss = sectorSize;
    const std::size_t arrayBytes = static_cast<std::size_t>(entryCount) * kGptEntrySize;
    // Padded with zeros to whole sectors, while the checksum below covers arrayBytes only, as
    // ReadTableAt expects.
    std::vector<std::uint8_t> array(static_cast<std::size_t>(p.ArraySectors) * ss, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) BuildGptEntry(entries[i], &array[i * kGptEntrySize]);

    GptHeader h;
    h.DiskGuid = diskGuid;
    h.FirstUsableLba = p.FirstUsableLba;
    h.LastUsableLba = p.LastUsableLba;
    h.EntryCount = entryCount;
    h.EntrySize = kGptEntrySize;
    h.EntryArrayCrc = Crc32(array.data(), arrayBytes);

    GptImage img;
    img.Placement = p;
    img.Mbr.assign(ss, 0);
    BuildProtectiveMbr(sectors, img.Mbr.data(), sectorSize);

    img.Primary.assign(ss, 0);
    // The same h serves both headers. The three location fields must be set before each
    // BuildGptHeader call, since they go into that header's checksum.
    h.MyLba = 1;
    h.AlternateLba = p.BackupHeaderLba;
    h.EntryLba = p.PrimaryEntryLba;
    BuildGptHeader(h, img.Primary.data());
    img.Primary.insert(img.Primary.end(), array.begin(), array.end());

    // The backup is mirrored: array first, header in the last sector. Its bytes therefore start at
    // BackupEntryLba, while Primary starts at sector 1 with the header.
    img.Backup = array;
    img.Backup.resize(array.size() + ss, 0);
    h.MyLba = p.BackupHeaderLba;
    h.AlternateLba = 1;
    h.EntryLba = p.BackupEntryLba;
    BuildGptHeader(h, &img.Backup[array.size()]);
    *image = std::move(img);
    return true;
}

DriveLayoutEx GptLayout(const GptDisk& disk, std::uint32_t sectorSize) {
    DriveLayoutEx l;
    l.PartitionStyle = kPartitionStyleGpt;
    l.DiskId = disk.Header.DiskGuid;
    l.StartingUsableOffset = disk.Header.FirstUsableLba * sectorSize;
    // The + 1 is there because both ends are included: sectors 34 to 966 are 933 sectors.
    l.UsableLength = (disk.Header.LastUsableLba - disk.Header.FirstUsableLba + 1) * sectorSize;
    l.MaxPartitionCount = disk.Header.EntryCount;
    l.fromBackup = disk.FromBackup;
    std::uint32_t number = 1;
    for (const GptEntry& e : disk.Entries) {
        PartitionInfoEx p;
        p.PartitionStyle = kPartitionStyleGpt;
        p.StartingOffset = e.FirstLba * sectorSize;
        p.PartitionLength = (e.LastLba - e.FirstLba + 1) * sectorSize;
        // Numbers count the used entries, not the slots: if slots 0 and 2 are in use, they become
        // 1 and 2.
        p.PartitionNumber = number++;
        p.GptPartitionType = e.TypeGuid;
        p.GptPartitionId = e.UniqueGuid;
        p.Attributes = e.Attributes;
        p.Name = e.Name;
        l.Partitions.push_back(std::move(p));
    }
    return l;
}

bool GptEntriesOfLayout(const DriveLayoutEx& layout, std::uint32_t sectorSize, std::vector<GptEntry>* entries) {
    if (sectorSize == 0) return false;
    std::vector<GptEntry> r;
    for (const PartitionInfoEx& p : layout.Partitions) {
        if (p.PartitionStyle != kPartitionStyleGpt) return false;
        // Entries with a null type stand for empty slots and are skipped before the alignment
        // checks, so their offset and length do not matter.
        if (IsNullGuid(p.GptPartitionType)) continue;
        if (p.StartingOffset % sectorSize || p.PartitionLength % sectorSize || p.PartitionLength == 0) return false;
        GptEntry e;
        e.TypeGuid = p.GptPartitionType;
        e.UniqueGuid = p.GptPartitionId;
        e.FirstLba = p.StartingOffset / sectorSize;
        // Turns a length into an inclusive end: offset 1048576 and length 1048576 with 512-byte
        // sectors give 2048 to 4095. The zero length refused above would put the end before the
        // start.
        e.LastLba = e.FirstLba + p.PartitionLength / sectorSize - 1;
        if (e.LastLba < e.FirstLba) return false;  // wrapped past 2^64
        e.Attributes = p.Attributes;
        e.Name = p.Name.substr(0, kGptNameLength);
        r.push_back(std::move(e));
    }
    *entries = std::move(r);
    return true;
}

}  // namespace hw
