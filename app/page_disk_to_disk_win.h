// The disk-to-disk page: the current dock's two disks as source and target, with Start and
// Change at the bottom right.
#pragma once

#include "common/page.h"
#include "controls/form_utils_win.h"
#include "devices/dock.h"

class clMainPageList;

// A standard green label button of the main program (100 x 24).
TclLabelButton* CreateStandardButton(kf::Form* owner);
// A standard button at the window's bottom right, under the separator line.
TclLabelButton* CreateBottomRightButton(kf::Form* form, int separatorTop);

class clCustomPageClone : public clCustomPage {
public:
    explicit clCustomPageClone(clMainPageList* list) : List(list) {}
    ~clCustomPageClone() override;

    bool Init() override;
    void ApplyLanguage() override;
    void Show() override;
    void Hide() override;
    void Refresh() override;
    void Relayout() override;
    // Both rows show a disk and the target holds the source's partitions.
    bool IsStartAllowed() const;

    clReplikonDisk* Source = nullptr;  // owned
    clReplikonDisk* Target = nullptr;  // owned
    TclLabelButton* StartButton = nullptr;
    clMainPageList* List;  // not owned
};

class clPageDiskToDisk : public clCustomPageClone {
public:
    using clCustomPageClone::clCustomPageClone;

    bool Init() override;
    void ApplyLanguage() override;
    void Hide() override;
    // Exchanges source and target (the Change button).
    void SwapDisks();

    TclLabelButton* ChangeButton = nullptr;
};
