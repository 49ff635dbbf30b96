// The disk boxes of the main window: a framed box with icon, title and model name, and the row of
// partition blocks drawn by the controls below.
#pragma once

#include <string>

#include "app/disk_box.h"
#include "controls/form_utils_win.h"

class clCustomDriveClone;
class clStep;
class clCustomReplikonDevice;

// A partition block: coloured box and three lines of text.
class TclSubItemDrive : public TclCustomControl, public clPartitionBlock {
public:
    explicit TclSubItemDrive(kf::Component* owner);

    void SetParent(kf::Form* parent) override;
    void SetVisible(bool visible) override;
    void BringToFront() override;
    virtual void SetTextLeft(int x);
    virtual void SetTextWidth(int w);

    TclCustomBox* Box = nullptr;  // owned through the component tree
    TclLabel* Text = nullptr;

protected:
    void GeometryChanged() override;
    void ColorsChanged() override;
    void TextChanged() override;
    // Shows each line of the text in the longest of its forms that fits the text's width.
    void FitText();
};

// A target block: a progress bar inside the box while a clone writes it.
class TclSubItemDestDrive : public TclSubItemDrive {
public:
    explicit TclSubItemDestDrive(kf::Component* owner);

    void SetParent(kf::Form* parent) override;
    void BringToFront() override;

    clCustomDriveClone* Clone = nullptr;  // owned by the running clone
    clStep* Step = nullptr;
    TclStdProgress* Bar = nullptr;

protected:
    void GeometryChanged() override;
};

class TclListItem : public TclCustomControl {
public:
    explicit TclListItem(kf::Component* owner) : TclCustomControl(owner) {}
    virtual void SetDisk(clDisk* disk) = 0;
    virtual clDisk* GetItemDisk() const = 0;
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual void Reserved3() {}
};

// The row of the upper (source) box.
class TclListItemDisk : public TclListItem, public clDiskRow {
public:
    explicit TclListItemDisk(kf::Component* owner);
    ~TclListItemDisk() override;

    void SetDisk(clDisk* disk) override { clDiskRow::SetDisk(disk); }
    clDisk* GetItemDisk() const override { return Disk; }
    clPartitionBlock* MakeBlock() override;
    void AddBlock(clPartitionBlock* block) override;
    virtual void SetLabelsLeft(int x);

    void SetParent(kf::Form* parent) override;
    void SetVisible(bool visible) override;
    void SetTop(int value) override { SetRowTop(value); }
    void SetLeft(int value) override { SetRowLeft(value); }
    void SetWidth(int value) override { SetRowWidth(value); }
    void BringToFront() override;

    TclLabel* DiskNameLabel = nullptr;
    TclLabel* SizeLabel = nullptr;
    TclCustomBox* RowFrame = nullptr;

protected:
    void LabelsChanged() override;
    void RowGeometryChanged() override;
    void DeleteBlock(clPartitionBlock* block) override;
};

// The row of the lower (target) box.
class TclListItemDestDisk : public TclListItemDisk {
public:
    explicit TclListItemDestDisk(kf::Component* owner) : TclListItemDisk(owner) {}
    clPartitionBlock* MakeBlock() override;

    uint32_t Signature = 0;
};

// One disk box; the controls belong to the form.
struct clDiskBox {
    kf::Shape* Outline = nullptr;
    kf::Shape* HeaderBar = nullptr;
    TclImage* Icon = nullptr;
    TclUniLabel* Title = nullptr;
    TclUniLabel* Model = nullptr;
    TclListItemDisk* Row = nullptr;
    // The health warning at the box's upper right, shown when its disk reports a problem; the hint
    // gives the numbers.
    TclUniLabel* HealthMark = nullptr;
    bool IsTarget = false;
};

// What the boxes need from the page list: the system disk, the current dock and the drives.
struct clDiskBoxContext {
    clDisk* SystemDisk = nullptr;
    clCustomReplikonDevice* CurrentDock = nullptr;
    clDriveList* Drives = nullptr;
};
// Set by the main page list; the boxes read it when they show a disk.
extern clDiskBoxContext DiskBoxContext;

bool CreateDiskBox(clDiskBox& box, kf::Form* owner, int top, int left, int width, bool target);
void SetBoxVisible(clDiskBox& box, bool visible);
void ShowDiskInBox(clDiskBox& box, clDisk* disk);
// The box's words again in the current language: the model line, the disk's name, the blocks.
void RefreshDiskBoxTexts(clDiskBox& box);
// The model line of a disk: model, size, the serial where the device reports one.
std::wstring ModelText(const clDiskBox& box, clDisk* disk);
// Empties the row and hides the box.
void ClearDiskBox(clDiskBox& box);
// Shows or hides the health mark for the box's disk (the system disk is not asked).
void UpdateHealthMark(clDiskBox& box, clDisk* disk);
void SetDriveIcon(kf::Image* picture, clDisk* disk);
std::wstring GetDiskTitleText(clDisk* disk);
int64_t GetRequiredBytes(const clDiskBox& box);
int64_t GetCapacityBytes(const clDiskBox& box);
void RereadPartitions(clDiskBox& box);
void RedetectFileSystems(clDiskBox& box);
// Both rows on one scale; `separatorWidth` is the width of the main window's separator line.
void LayoutDiskBoxes(clDiskBox& source, clDiskBox& target, int separatorWidth);

// Text of the system code page as shown by the controls.
std::wstring AnsiToWide(const std::string& text);
