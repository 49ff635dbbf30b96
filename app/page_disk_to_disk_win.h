// The disk-to-disk page: the current dock's two disks as source and target, with Start and
// Change at the bottom right.
#pragma once

#include <string>

#include "app/plan_view.h"
#include "common/page.h"
#include "controls/form_utils_win.h"
#include "devices/dock.h"

class clMainPageList;
class clDiskRow;

// The confirmation's word on the target: everything on it will be erased, and the volumes it
// holds now (label, file system, size), or that it is empty. Lines end with "\r\n".
std::wstring TargetEraseText(const clDiskRow* target);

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
    // Both rows show a disk and the planned layout fits the target.
    bool IsStartAllowed() const;
    // The target row shows the partitions the clone will make (at Start); false when Start is
    // not allowed.
    bool ShowPlannedTarget();
    // The target row shows the target's partitions as they are on the disk again.
    void ShowCurrentTarget();
    // Start enabled by IsStartAllowed, and the page's word on the plan.
    void UpdateStart();
    // The plan of the two rows (null without one), with the page's whole-disk choice.
    const LayoutPlan* GetPlan() const;
    virtual bool UseWholeTargetDisk() const { return false; }
    // Shows what the plan means for the target (the bytes missing when it does not fit).
    virtual void ShowPlan(const LayoutPlan* plan, bool allowed) {}

    clClonePlanCache* PlanCache = nullptr;  // owned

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
    void Show() override;
    bool UseWholeTargetDisk() const override;
    void ShowPlan(const LayoutPlan* plan, bool allowed) override;
    // The verify box to the right of the whole-disk box, short of the Change button.
    void PlaceVerifyBox();

    TclLabelButton* ChangeButton = nullptr;
    // "Use the whole target disk", remembered in the settings file.
    TclCaptionCheckBox* WholeDiskBox = nullptr;
    // "Verify the copy after cloning", remembered in the settings file.
    TclCaptionCheckBox* VerifyBox = nullptr;
    // The bytes the target lacks, while the source does not fit.
    TclLabel* FitLabel = nullptr;
};
