#include "app/disk_box.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/disk.h"
#include "devices/dock.h"
#include "devices/drive.h"
#include "common/msg_list.h"
#include "winsupport/text.h"

namespace {

std::string SizeString(uint64_t bytes) {
    const char* text = FormatSizeText(bytes);
    return text ? std::string(text) : std::string();
}

std::string FsName(uint8_t kind) {
    const char* name = GetFsKindName(kind);
    return name ? std::string(name) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Block

clPartitionBlock::clPartitionBlock() {
    // Until a region is assigned, the block counts as free space with no sectors.
    std::memset(&Region, 0, sizeof Region);
    Region.RegionKind = kRegionFree;
    Region.RegionNumber = -1;
}

void clPartitionBlock::Place(int left, int top, int width, int height) {
    Left = left;
    Top = top;
    Width = width;
    Height = height;
    GeometryChanged();
}

void clPartitionBlock::UpdateColors() {
    PenColor = SizeMismatch ? kBlockRedColor : kBlockWhiteColor;
    // Free space is tested first, so it stays black even when BadSectors is set. The pen is chosen
    // separately, so a mismatched volume can have a red pen around any fill.
    if (IsFreeSpace())
        FillColor = kBlockBlackColor;
    else if (BadSectors)
        FillColor = kBlockRedColor;
    else
        FillColor = kBlockFillColor;
    ColorsChanged();
}

void clPartitionBlock::UpdateText(uint32_t sectorSize, clDriveList* drives) {
    uint64_t bytes = SectorCount() * sectorSize;
    std::string size = SizeString(bytes);
    std::string text;
    bool usedVolume = false;
    bool firstLineFree = false;
    auto ansi = [](const std::string& a) { return TextForm{std::u16string(), a}; };
    LineForms.clear();
    if (IsFreeSpace() || FsKind == kFsDynamic) {
        const bool free = IsFreeSpace();
        const char* english = free ? "Unused" : "Dynamic";
        const char16_t* word = GetMessageText(free ? kMsgUnusedSpace : kMsgDynamicPartition);
        text = std::string(english) + "\r\n\r\n" + size;
        LineForms = {{word ? TextForm{word, std::string()} : ansi(english)}, {ansi(std::string())}, {ansi(size)}};
    } else if (!Volume || !Volume->Letter) {
        text = "\r\n" + FsName(FsKind) + "\r\n" + size;
        firstLineFree = true;
        LineForms = {{TextForm{Name, std::string()}}, {ansi(FsName(FsKind))}, {ansi(size)}};
    } else {
        char letter[8];
        std::snprintf(letter, sizeof letter, "(%c:)", Volume->Letter);
        std::string label;
        if (FsKind != fsNotFormatted && drives) {
            const char* l = drives->GetVolumeLabel(Volume->Letter);
            if (l) label = l;
        }
        std::string head = label.empty() ? std::string(letter) : label + " " + letter;
        std::vector<TextForm> heads{ansi(head)};
        if (!label.empty()) heads.push_back(ansi(letter));
        if (FsKind == fsNotFormatted || FsKind == fsUnknown || IsSignatureKind(FsKind)) {
            text = head + "\r\n" + FsName(FsKind) + "\r\n" + size;
            LineForms = {heads, {ansi(FsName(FsKind))}, {ansi(size)}};
        } else {
            uint64_t free = Volume->GetFreeSpace();
            uint64_t used = free < bytes ? bytes - free : 0;
            const std::string usage = SizeString(used) + " / " + size;
            text = head + "\r\n" + FsName(FsKind) + "\r\n" + usage;
            LineForms = {heads, {ansi(FsName(FsKind))}, {ansi(usage), ansi(size)}};
        }
        usedVolume = true;
    }
    Caption = text;
    NameLine = firstLineFree ? Name : std::u16string();
    if (usedVolume) Volume->Close();
    TextChanged();
}

// ---------------------------------------------------------------------------------------------
// Row

clDiskRow::~clDiskRow() {
    // A derived row has emptied Blocks through ClearBlocks already.
    for (clPartitionBlock* b : Blocks) delete b;
    Blocks.clear();
    FreeRegionMap(Regions);
    Regions = nullptr;
}

void clDiskRow::ClearBlocks() {
    // The list is swapped out first, so Blocks is already empty while DeleteBlock runs for each
    // old block.
    std::vector<clPartitionBlock*> old;
    old.swap(Blocks);
    for (clPartitionBlock* b : old) DeleteBlock(b);
    FreeRegionMap(Regions);
    Regions = nullptr;
}

void clDiskRow::AddBlock(clPartitionBlock* block) {
    Blocks.push_back(block);
    block->SetTopHeight(RowTop + 4, RowHeight - 8);
}

void clDiskRow::LayoutEqual() {
    if (Blocks.empty()) return;
    // Whole pixels only: 600 pixels for 7 blocks give 85 each and leave 5 unused at the right.
    // Each block is drawn 81 wide, which leaves 4 pixels between neighbours. The empty check above
    // also prevents a division by zero.
    int w = (RowWidth - GetLabelArea()) / int(Blocks.size());
    int x = RowLeft + GetLabelArea();
    for (clPartitionBlock* b : Blocks) {
        b->SetLeftWidth(x + 2, w - 4);
        x += w;
    }
}

void clDiskRow::SetDisk(clDisk* disk) {
    if (!disk) {
        DiskNameText.clear();
        DiskName.clear();
        SizeText.clear();
        ClearBlocks();
        Disk = nullptr;
        LabelsChanged();
        return;
    }
    if (disk == Disk) return;
    ClearBlocks();
    Disk = disk;
    char name[32];
    std::snprintf(name, sizeof name, "Disk %i", int(disk->DeviceNumber));
    DiskNameText = name;
    const char16_t* format = GetMessageText(kMsgDiskNumber);
    const char16_t* named = format ? FormatWithNumber(format, int(disk->DeviceNumber)) : nullptr;
    DiskName = named ? std::u16string(named) : std::u16string();
    SizeText = SizeString(disk->QuerySectorCount() * disk->QuerySectorSize());
    LabelsChanged();
    RereadPartitions();
    RedetectFileSystems();
}

void clDiskRow::RefreshTexts() {
    if (!Disk) return;
    const char16_t* format = GetMessageText(kMsgDiskNumber);
    const char16_t* named = format ? FormatWithNumber(format, int(Disk->DeviceNumber)) : nullptr;
    DiskName = named ? std::u16string(named) : std::u16string();
    LabelsChanged();
    const uint32_t sectorSize = Disk->QuerySectorSize();
    for (clPartitionBlock* b : Blocks)
        if (!b->Caption.empty()) b->UpdateText(sectorSize, Drives);
}

void clDiskRow::RereadPartitions() {
    if (!Disk) return;
    if (Disk->Removed) {
        SetDisk(nullptr);
        return;
    }
    uint32_t count = 0;
    PartitionTableEntry* entries = ReadPartitionEntries(Disk, &count);
    hw::GptDisk gpt;
    // A protective entry that leads to no readable GPT shows as the partition it claims to be.
    IsGpt = ReadGptPartitions(Disk, &gpt);
    GptFromBackup = IsGpt && gpt.FromBackup;
    RegionMap* map = IsGpt ? BuildGptRegionMap(gpt, Disk->QuerySectorCount())
                           : BuildRegionMap(entries, entries ? count : 0, Disk->QuerySectorCount());
    std::free(entries);
    // Ownership of the map passes to UpdateBlocks. Without a map the blocks already shown stay.
    if (map) UpdateBlocks(map);
    Disk->Close();
    // Names and volumes are refreshed even when the regions are unchanged, because a partition can
    // be renamed or get a drive letter without moving. A null GPT clears the names.
    NameBlocks(IsGpt ? &gpt : nullptr);
    FindVolumes();
}

void clDiskRow::NameBlocks(const hw::GptDisk* gpt) {
    for (clPartitionBlock* b : Blocks) {
        std::u16string name;
        for (size_t i = 0; gpt && !b->IsFreeSpace() && i < gpt->Entries.size(); ++i) {
            const hw::GptEntry& e = gpt->Entries[i];
            // An entry belongs to a block when both start at the same sector; the first such entry
            // decides.
            if (e.FirstLba != b->FirstSector()) continue;
            name = e.Name;
            // An unnamed partition takes the text of its type, and stays unnamed when the type has
            // no message.
            if (name.empty())
                if (int id = GetGptTypeMessage(e.TypeGuid))
                    if (const char16_t* t = GetMessageText(id)) name = t;
            break;
        }
        if (name == b->Name) continue;
        b->Name = name;
        // A block that has its text already shows the new name at once.
        if (!b->Caption.empty()) b->UpdateText(Disk->QuerySectorSize(), Drives);
    }
}

void clDiskRow::FindVolumes() {
    for (clPartitionBlock* b : Blocks) {
        // Each block starts again from no volume, so a pointer found in an earlier pass does not
        // outlive its volume's disappearance from the drive list.
        uint64_t sectors = 0;
        clDrive* volume = nullptr;
        if (Drives && !b->IsFreeSpace()) volume = Drives->FindDriveByExtent(Disk->DeviceNumber, b->FirstSector(), &sectors);
        b->Volume = volume;
        // A volume that went away takes its mismatch with it.
        b->SizeMismatch = volume && sectors != b->SectorCount();
        b->UpdateColors();
    }
}

bool clDiskRow::UpdateBlocks(RegionMap* regions) {
    if (!regions) return false;
    // An equal map is freed at once, so the caller must not use its pointer after this call,
    // whatever the result.
    if (Regions && RegionMapsEqual(Regions, regions)) {
        FreeRegionMap(regions);
        return false;
    }
    std::vector<clPartitionBlock*> old;
    old.swap(Blocks);
    for (uint32_t i = 0; i < regions->Header.RegionCount; ++i) {
        const ::Region& r = regions->Regions[i];
        // Skipped regions get no block but remain in Regions, where GetRequiredBytes still counts
        // the partitions among them.
        if (r.RegionKind == kRegionSlack || r.RegionLength < kMinBlockSectors) continue;
        bool isFree = r.RegionKind == kRegionFree;
        clPartitionBlock* reused = nullptr;
        // The loop variable is a reference, so setting it to null marks the old block as taken;
        // whatever is left in the list is deleted below. A partition at sector 2048 that grew from
        // 1000 to 2000 sectors matches by start but not by length, and gets a new block.
        for (clPartitionBlock*& b : old) {
            if (!b || b->FirstSector() != r.RegionStart) continue;
            if (b->SectorCount() == r.RegionLength && b->IsFreeSpace() == isFree) {
                reused = b;
                b = nullptr;
            }
            break;
        }
        if (reused) {
            // Start and length are the same, but other fields of the partition's region may have
            // changed.
            if (!isFree) reused->Region = r;
            // A kept block goes straight into the list, without AddBlock, since it was set up when
            // it was first added. Both paths append in region order.
            Blocks.push_back(reused);
        } else {
            clPartitionBlock* b = MakeBlock();
            b->Region = r;
            AddBlock(b);
            b->UpdateColors();
        }
    }
    for (clPartitionBlock* b : old)
        if (b) DeleteBlock(b);
    // The old map can go now: the blocks hold their own copies of their regions.
    FreeRegionMap(Regions);
    Regions = regions;
    // Equal widths are a starting point; LayoutDiskRows has to run again to bring back widths to
    // scale.
    LayoutEqual();
    return true;
}

void clDiskRow::RedetectFileSystems() {
    if (!Disk) return;
    if (Disk->Removed) {
        SetDisk(nullptr);
        return;
    }
    uint32_t sectorSize = Disk->QuerySectorSize();
    // A sector size of 0 would be a divisor in the next step.
    if (sectorSize == 0) return;
    // The first sector names FAT, NTFS and exFAT; other volumes are known by signatures further in.
    const uint32_t probeSectors = sectorSize < kFsProbeBytes ? kFsProbeBytes / sectorSize : 1;
    std::vector<uint8_t> head(size_t(probeSectors) * sectorSize);
    for (clPartitionBlock* b : Blocks) {
        if (b->IsFreeSpace()) {
            b->FsKind = fsNotFormatted;
        } else if (b->Region.RegionType == kDynamicPartitionType) {
            b->FsKind = kFsDynamic;
        } else {
            // One buffer serves all partitions, so it is cleared to keep the previous one's data
            // out of a short read.
            std::memset(head.data(), 0, head.size());
            // The probe is cut to the partition's length, so it does not read into the region
            // behind it.
            uint64_t n = b->SectorCount() < probeSectors ? b->SectorCount() : probeSectors;
            // A partition whose first sectors cannot all be read is judged by its first one.
            if (n == 0 || !Disk->ReadDiskSectors(b->FirstSector(), head.data(), uint32_t(n))) n = 0;
            if (n == 0 && Disk->ReadDiskSectors(b->FirstSector(), head.data(), 1)) n = 1;
            // Only the bytes really read are judged. When even the first sector cannot be read,
            // the partition is shown as not formatted.
            b->FsKind = n ? GetVolumeKind(head.data(), uint32_t(n * sectorSize)) : ::FsKind(fsNotFormatted);
        }
        b->UpdateText(sectorSize, Drives);
    }
    Disk->Close();
}

void clDiskRow::SetRowLeft(int left) {
    int dx = left - RowLeft;
    RowLeft = left;
    // The blocks move by the same distance as the row and keep their widths: from left 10 to left
    // 30, each goes 20 to the right.
    for (clPartitionBlock* b : Blocks) b->SetLeftWidth(b->Left + dx, b->Width);
    RowGeometryChanged();
}

void clDiskRow::SetRowTop(int top) {
    RowTop = top;
    for (clPartitionBlock* b : Blocks) b->SetTopHeight(top + 4, RowHeight - 8);
    RowGeometryChanged();
}

void clDiskRow::SetRowWidth(int width) {
    RowWidth = width;
    // RowWidth must be set before LayoutEqual, which divides it among the blocks.
    RowGeometryChanged();
    LayoutEqual();
}

void clDiskRow::SetFittedWidth(int width) {
    RowWidth = width;
    RowGeometryChanged();
}

// ---------------------------------------------------------------------------------------------
// Layout

float GetRowScale(const clDiskRow* row, int room) {
    if (!row || !row->Disk) return 0.0f;
    uint64_t sectorSize = row->Disk->QuerySectorSize();
    uint64_t bytes = row->Disk->QuerySectorCount() * sectorSize;
    if (sectorSize == 0 || bytes == 0) return 0.0f;
    float scale = float(room) / float(bytes);
    if (row->Blocks.empty()) return scale;
    // The size below which a block would be narrower than 32 pixels. With 600 pixels for 600000
    // bytes the scale is 0.001 and the threshold about 32000 bytes. Blocks of 10000 and 590000
    // bytes then leave 568 pixels for 590000 bytes, a scale of about 0.00096.
    int64_t threshold = int64_t(32.0f / scale);
    uint64_t sum = 0;
    int left = room;
    for (const clPartitionBlock* b : row->Blocks) {
        uint64_t blockBytes = b->SectorCount() * sectorSize;
        if (int64_t(blockBytes) < threshold)
            left -= kMinBlockWidth;
        else
            sum += blockBytes;
    }
    // When narrow blocks use up the room, or no block is wide enough to share it, the plain scale
    // is returned and LayoutRow deals with the overflow.
    if (left <= 0 || sum == 0) return scale;
    return float(left) / float(sum);
}

void LayoutRow(clDiskRow* row, int width, float scale) {
    if (!row || row->Blocks.empty() || !row->Disk) return;
    uint64_t sectorSize = row->Disk->QuerySectorSize();
    if (sectorSize == 0) return;
    int x = row->RowLeft + kRowLabelArea;
    int64_t total = kRowLabelArea + 4;
    for (clPartitionBlock* b : row->Blocks) {
        double px = double(b->SectorCount() * sectorSize) * double(scale);
        // The cap keeps a single width within int before the conversion.
        int64_t w = px > double(1 << 30) ? int64_t(1) << 30 : int64_t(px);
        if (w < kMinBlockWidth) w = kMinBlockWidth;
        b->SetLeftWidth(x + 2, int(w - 4));
        x += int(w);
        total += w;
    }
    // A row that fits shrinks to its blocks: 68 + 300 + 200 gives 568 in a width of 600. Otherwise
    // SetRowWidth lays the blocks out equally and discards the places just set.
    if (total <= width)
        row->SetFittedWidth(int(total));
    else
        row->SetRowWidth(width);
}

void LayoutDiskRows(clDiskRow* source, clDiskRow* target, int width) {
    // The 68 pixels are the label area of 64 plus the 4 that LayoutRow adds to its total.
    float sourceScale = GetRowScale(source, width - 68);
    float targetScale = GetRowScale(target, width - 68);
    float common = targetScale;
    // The smaller scale wins, so the row of the larger disk still fits: with 0.002 for the source
    // and 0.001 for the target, both use 0.001. A scale of 0 means no usable disk and is passed
    // over.
    if (sourceScale != 0.0f && (targetScale == 0.0f || sourceScale <= targetScale)) common = sourceScale;
    LayoutRow(source, width, common);
    LayoutRow(target, width, common);
}

// ---------------------------------------------------------------------------------------------
// Sizes and titles

int64_t GetRequiredBytes(const clDiskRow* row) {
    if (!row || !row->Disk) return -1;
    const clPartitionBlock* last = nullptr;
    for (const clPartitionBlock* b : row->Blocks) {
        if (b->IsFreeSpace()) continue;
        if (b->FsKind == kFsDynamic) return 0;
        last = b;
    }
    // Free space behind the last partition does not count: one that starts at 2048 with 1000
    // sectors ends at 3048, which is 1560576 bytes with 512-byte sectors.
    uint64_t end = last ? last->FirstSector() + last->SectorCount() : 0;
    // Partitions too small to be drawn are cloned as well: they count too.
    for (uint32_t i = 0; row->Regions && i < row->Regions->Header.RegionCount; ++i) {
        const ::Region& r = row->Regions->Regions[i];
        if (r.RegionKind != kRegionPartition || r.RegionLength == 0) continue;
        if (r.RegionType == kDynamicPartitionType) return 0;
        end = std::max<uint64_t>(end, r.RegionStart + r.RegionLength);
    }
    return int64_t(end * row->Disk->QuerySectorSize());
}

int64_t GetCapacityBytes(const clDiskRow* row) {
    if (!row || !row->Disk) return -1;
    uint64_t count = row->Disk->QuerySectorCount();
    // Without this check, count - 1 would wrap to the largest value.
    if (count == 0) return 0;
    return int64_t((count - 1) * row->Disk->QuerySectorSize());
}

bool IsCloneAllowed(const clDiskRow* source, const clDiskRow* target) {
    if (!source || !target || !source->Disk || !target->Disk) return false;
    int64_t needed = GetRequiredBytes(source);
    // Covers both special results, -1 without a disk and 0 for a dynamic or empty one. A target
    // without a disk gives -1 and fails the comparison below.
    if (needed <= 0) return false;
    return GetCapacityBytes(target) >= needed;
}

std::vector<clRowVolume> GetRowVolumes(const clDiskRow* row) {
    std::vector<clRowVolume> out;
    if (!row || !row->Disk) return out;
    const uint32_t sectorSize = row->Disk->QuerySectorSize();
    for (const clPartitionBlock* b : row->Blocks) {
        if (b->IsFreeSpace()) continue;
        clRowVolume v;
        v.Bytes = b->SectorCount() * sectorSize;
        if (b->FsKind != fsNotFormatted) v.FsName = FsName(b->FsKind);
        if (b->Volume && b->Volume->Letter && row->Drives && b->FsKind != fsNotFormatted)
            if (const char* label = row->Drives->GetVolumeLabel(b->Volume->Letter)) v.Label = label;
        out.push_back(v);
    }
    return out;
}

std::string GetDiskSizeText(const clDisk* disk) {
    clDisk* d = const_cast<clDisk*>(disk);
    return d ? SizeString(d->QuerySectorCount() * d->QuerySectorSize()) : std::string();
}

std::string GetDiskTitle(const clDisk* disk, const clDisk* systemDisk, const clCustomReplikonDevice* dock) {
    if (!disk) return std::string();
    // Tested before the dock, so the system disk is named even when no dock is present.
    if (disk == systemDisk) return "PC";
    if (!dock) return std::string();
    int slot = dock->FindSlot(disk);
    if (slot < 0) return std::string();
    const char* port = nullptr;
    switch (dock->PortType) {
        case kDockPortScsi: port = "SCSI"; break;
        case kDockPortEsata: port = "eSata"; break;
        case kDockPortUsb: port = "USB"; break;
        default: return std::string();
    }
    std::string title = port;
    char bay = dock->Slots[slot].Bay;
    if (bay) {
        title += '-';
        title += bay;
    }
    return title;
}
