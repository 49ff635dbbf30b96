// Disk rows and partition blocks: what a disk box draws, kept apart from the controls that draw it.
// A row holds the region map of its disk and one block per partition or free area; the layout
// functions place the blocks of the source and target rows on one scale. Portable: the window
// classes derive from these and show the geometry, colours and texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clone/fs_kind.h"
#include "devices/partition_entries.h"

class clCustomReplikonDevice;
class clDisk;
class clDrive;
class clDriveList;

// FsKind of a dynamic-disk partition, and the partition type that marks one.
constexpr uint8_t kFsDynamic = 66;
constexpr uint8_t kDynamicPartitionType = 0x42;
// Regions shorter than this are not drawn.
constexpr uint64_t kMinBlockSectors = 64;
// Width at the row's left taken by the disk-name and size labels.
constexpr int kRowLabelArea = 64;
// Narrowest block; a block that would be narrower is drawn this wide.
constexpr int kMinBlockWidth = 32;
// Height of a disk row.
constexpr int kRowHeight = 60;

// Colours of the blocks (0x00BBGGRR).
constexpr uint32_t kBlockFillColor = 0x4F6E21;  // RGB(33,110,79)
constexpr uint32_t kBlockRedColor = 0x0000FF;   // RGB(255,0,0)
constexpr uint32_t kBlockWhiteColor = 0xFFFFFF;
constexpr uint32_t kBlockBlackColor = 0x000000;

// One partition or free area of a row.
class clPartitionBlock {
public:
    clPartitionBlock();
    virtual ~clPartitionBlock() = default;
    clPartitionBlock(const clPartitionBlock&) = delete;
    clPartitionBlock& operator=(const clPartitionBlock&) = delete;

    bool IsFreeSpace() const { return Region.RegionKind == kRegionFree; }
    uint64_t FirstSector() const { return Region.RegionStart; }
    uint64_t SectorCount() const { return Region.RegionLength; }

    // Places the block; the window form moves its box and text with it.
    void Place(int left, int top, int width, int height);
    void SetLeftWidth(int left, int width) { Place(left, Top, width, Height); }
    void SetTopHeight(int top, int height) { Place(Left, top, Width, height); }

    // Pen red for a size mismatch, else white; fill black for free space, red for bad sectors,
    // else green.
    virtual void UpdateColors();
    // Builds the three-line text (also the hint) from the region, file system and volume; the
    // volume label comes from the drive list (may be null).
    void UpdateText(uint32_t sectorSize, clDriveList* drives);

    ::Region Region;
    clDrive* Volume = nullptr;  // not owned
    ::FsKind FsKind = fsNotFormatted;
    bool BadSectors = false;
    bool SizeMismatch = false;
    // GPT partition name, or the name of its well-known type; empty on MBR disks.
    std::u16string Name;
    // The name when it takes the first line of the text (the partition shows no drive letter), else
    // empty: the window puts it in front of Caption.
    std::u16string NameLine;

    int Left = 0, Top = 0, Width = 0, Height = 0;
    uint32_t PenColor = kBlockWhiteColor;
    uint32_t FillColor = kBlockFillColor;
    std::string Caption;  // lines separated by "\r\n", in the system code page, English words

    // One way of writing a line: a text of the language tables (Wide) or one in the system code
    // page (Ansi, used when Wide is empty).
    struct TextForm {
        std::u16string Wide;
        std::string Ansi;
    };
    // The three lines as shown, each with its forms from the longest to the shortest: a block too
    // narrow for a form shows the next one that fits, or leaves the line empty. The first forms
    // together make the full text (the hint).
    std::vector<std::vector<TextForm>> LineForms;

protected:
    virtual void GeometryChanged() {}
    virtual void ColorsChanged() {}
    virtual void TextChanged() {}
};

// The row of one disk: labels at the left, then the blocks.
class clDiskRow {
public:
    clDiskRow() = default;
    virtual ~clDiskRow();
    clDiskRow(const clDiskRow&) = delete;
    clDiskRow& operator=(const clDiskRow&) = delete;

    // Block factory (the target row makes blocks with a progress bar).
    virtual clPartitionBlock* MakeBlock() { return new clPartitionBlock; }
    // Appends a block of this row: top := row top + 4, height := row height - 8.
    virtual void AddBlock(clPartitionBlock* block);
    virtual int GetLabelArea() const { return kRowLabelArea; }
    // Every block gets (row width - 64) / count from row left + 64 on, 2 pixels in on each side.
    virtual void LayoutEqual();

    // Shows a disk: null empties the row; the disk already shown changes nothing; another disk
    // drops the blocks and reads its partitions and file systems.
    void SetDisk(clDisk* disk);
    clDisk* GetDisk() const { return Disk; }
    // Reads the partition table again; blocks of unchanged regions are kept as they are.
    void RereadPartitions();
    // Makes the blocks from a new region map (owned from here on). False when the map equals the
    // current one and nothing changed.
    bool UpdateBlocks(RegionMap* regions);
    // Reads the first sector of every partition and sets its file-system kind and text.
    void RedetectFileSystems();
    // Writes the disk's name and the blocks' texts again in the current language.
    void RefreshTexts();

    // Geometry. Setting the width lays the blocks out equally; SetFittedWidth keeps their places.
    void SetRowLeft(int left);
    void SetRowTop(int top);
    void SetRowWidth(int width);
    void SetFittedWidth(int width);

    clDisk* Disk = nullptr;              // not owned
    RegionMap* Regions = nullptr;        // owned
    std::vector<clPartitionBlock*> Blocks;  // owned, left to right
    clDriveList* Drives = nullptr;       // the device map's drive list; not owned, may be null
    bool IsGpt = false;                  // the blocks come from the disk's GPT
    bool GptFromBackup = false;          // ... read from its backup copy
    std::string DiskNameText;            // "Disk %i"
    std::u16string DiskName;             // the same from the language tables; empty without them
    std::string SizeText;
    int RowLeft = 0, RowTop = 0, RowWidth = 0, RowHeight = kRowHeight;

protected:
    virtual void LabelsChanged() {}
    virtual void RowGeometryChanged() {}
    // Before a block is deleted (the window form takes its controls away).
    virtual void DeleteBlock(clPartitionBlock* block) { delete block; }
    // Deletes the blocks (through DeleteBlock) and the region map; a derived row calls it from its
    // destructor.
    void ClearBlocks();

private:
    void FindVolumes();
    // Names of the blocks from the GPT partitions that start where they do.
    void NameBlocks(const hw::GptDisk* gpt);
};

// Pixels per byte for a row with `room` pixels: the blocks that would be drawn narrower than 32
// pixels take 32 each, the others share what is left. 0 without a usable disk.
float GetRowScale(const clDiskRow* row, int room);
// Places the blocks at `scale` pixels per byte; when they do not fit in `width` the row takes
// `width` and the blocks equal widths.
void LayoutRow(clDiskRow* row, int width, float scale);
// Lays out both rows (either may be null) on the scale of the larger disk; `width` is the room of
// each row (the separator's width - 16).
void LayoutDiskRows(clDiskRow* source, clDiskRow* target, int width);

// Byte position where the source's last partition ends: -1 without a disk, 0 with a dynamic
// partition or no partition.
int64_t GetRequiredBytes(const clDiskRow* row);
// Bytes the target offers: (sector count - 1) x sector size; -1 without a disk.
int64_t GetCapacityBytes(const clDiskRow* row);
// Start is allowed when both rows show a disk, the source needs more than 0 bytes and the
// target holds them.
bool IsCloneAllowed(const clDiskRow* source, const clDiskRow* target);

// A partition the row's disk holds now, as the user knows it.
struct clRowVolume {
    std::string Label;   // volume label; empty without a mounted volume or label
    std::string FsName;  // file system, "" when not formatted
    uint64_t Bytes = 0;
};
// The partitions of the row (free space left out), in disk order.
std::vector<clRowVolume> GetRowVolumes(const clDiskRow* row);
// The size of a disk box's disk ("1.00G"); empty without a disk.
std::string GetDiskSizeText(const clDisk* disk);

// Title of a disk box: "PC" for the system disk; for a disk in a slot of the dock "USB-A",
// "eSata-B", "SCSI-A" (without the letter while the bay is not known); otherwise empty.
std::string GetDiskTitle(const clDisk* disk, const clDisk* systemDisk, const clCustomReplikonDevice* dock);
