/*
 * Pairs a source and a target disk, plans the clone between them and decides whether Start may be
 * pressed. The base page owns the two disk holders, the plan cache and Start; the derived page
 * adds the swap, the whole-disk and verify choices and the warning line. Changes to the disks or
 * the whole-disk choice end in UpdateStart, which takes the plan of the two rows, enables Start
 * and passes the plan to ShowPlan. Init must have succeeded before the other calls, as several of
 * them use the controls unchecked.
 */
#include "app/page_disk_to_disk_win.h"

#include <new>
#include <string>

#include "app/confirm_dialog_win.h"
#include "app/main_page_list_win.h"
#include "app/page_main_win.h"
#include "common/msg_text_win.h"
#include "common/settings.h"
#include "controls/boxes_win.h"
#include "winsupport/text.h"
#include "winsupport/text_win.h"

// Returns null when the default button cannot be made; callers must check it. The button comes
// back enabled.
TclLabelButton* CreateStandardButton(kf::Form* owner) {
    TclLabelButton* b = CreateDefaultLabelButton(owner);
    if (!b) return nullptr;
    b->TextColor = kf::clWhite;
    b->DisabledTextColor = kf::Rgb(170, 170, 170);
    b->HotTextColor = kf::clWhite;
    b->BackColor = kf::Rgb(0, 146, 88);
    b->HotBackColor = kf::Rgb(33, 107, 77);
    b->DisabledBackColor = kf::Rgb(22, 67, 48);
    b->FrameInTextColor = false;
    // Disabled and enabled once so that the colours are painted.
    b->SetEnabled(false);
    b->SetEnabled(true);
    return b;
}

// The button comes back hidden, and the page shows it. In a client area 800 wide a button 100 wide
// gets the left 800 - 100 - 16 = 684; a separator at 400 puts its top at 412. The anchors keep
// these distances to the corner when the window is resized.
TclLabelButton* CreateBottomRightButton(kf::Form* form, int separatorTop) {
    TclLabelButton* b = CreateStandardButton(form);
    if (!b) return nullptr;
    b->SetVisible(false);
    b->SetLeft(form->GetClientWidth() - b->GetWidth() - 16);
    b->SetTop(separatorTop + 12);
    b->SetAnchors(kf::akRight | kf::akBottom);
    return b;
}

// ---------------------------------------------------------------------------------------------

clCustomPageClone::~clCustomPageClone() {
    // Also runs after a failed Init, when Source or Target may still be null; delete accepts that.
    DestroyClonePlanCache(PlanCache);
    delete Source;
    delete Target;
}

// On failure whatever was already made stays in the members, and the destructor frees the disks
// and the plan cache.
bool clCustomPageClone::Init() {
    Source = new (std::nothrow) clReplikonDisk;
    Target = new (std::nothrow) clReplikonDisk;
    PlanCache = CreateClonePlanCache();
    if (!Source || !Target || !List || !List->Form || !List->Separator) return false;
    StartButton = CreateBottomRightButton(List->Form, List->Separator->GetTop());
    // Enter starts while no other button has the focus (Start is hidden on the other pages).
    if (StartButton) List->Form->DefaultControl = StartButton;
    return StartButton != nullptr;
}

void clCustomPageClone::ApplyLanguage() {
    // Changing the font through FontRef is followed by FontChanged so that the control takes up
    // the new charset before its caption is set.
    StartButton->FontRef().charset = List->Form->GetFont().charset;
    StartButton->FontChanged();
    StartButton->SetCaption(Text(kMsgStart));
}

void clCustomPageClone::Show() {
    // The Start confirmation and the clone bind the click here.
    StartButton->SetVisible(true);
    StartButton->SetOnClick([this](kf::Component*) { List->AskStart(); });
}

void clCustomPageClone::Hide() {
    // Undoes the binding made in Show, so Start has no click handler while the page is hidden,
    // although it stays the form's default control.
    StartButton->SetOnClick(nullptr);
    StartButton->SetVisible(false);
}

void clCustomPageClone::Refresh() {
    if (WorkArea) {
        RedetectFileSystems(WorkArea->SourceBox);
        RedetectFileSystems(WorkArea->TargetBox);
    }
    // Runs without a work area too: IsStartAllowed is then false and Start is disabled.
    UpdateStart();
}

void clCustomPageClone::Relayout() {
    if (WorkArea && List->Separator) LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, List->Separator->GetWidth());
}

// The plan stays with PlanCache and callers must not free it. UseWholeTargetDisk is virtual, so
// the derived page's check box decides which plan is asked for.
const LayoutPlan* clCustomPageClone::GetPlan() const {
    if (!WorkArea) return nullptr;
    return GetCachedPlan(PlanCache, WorkArea->SourceBox.Row, WorkArea->TargetBox.Row, UseWholeTargetDisk());
}

bool clCustomPageClone::IsStartAllowed() const {
    if (!WorkArea) return false;
    return IsPlannedCloneAllowed(WorkArea->SourceBox.Row, WorkArea->TargetBox.Row, GetPlan());
}

// Changes what the target row shows, not the disk. From here until ShowCurrentTarget the row holds
// planned blocks, so its contents must not be taken for what the target holds.
bool clCustomPageClone::ShowPlannedTarget() {
    if (!WorkArea || !IsStartAllowed()) return false;
    ShowPlannedBlocks(WorkArea->TargetBox.Row, WorkArea->SourceBox.Row, GetPlan());
    Relayout();
    return true;
}

void clCustomPageClone::ShowCurrentTarget() {
    if (!WorkArea || !WorkArea->TargetBox.Row || !WorkArea->TargetBox.Row->Disk) return;
    // The order matters: the partitions are read first, then their file systems are detected, and
    // the boxes are laid out last for the new blocks.
    RereadPartitions(WorkArea->TargetBox);
    RedetectFileSystems(WorkArea->TargetBox);
    Relayout();
}

// Call it after a change of the disks, the partitions or the whole-disk choice; otherwise Start
// and the warning line keep the old answer.
void clCustomPageClone::UpdateStart() {
    const bool allowed = IsStartAllowed();
    StartButton->SetEnabled(allowed);
    ShowPlan(WorkArea ? GetPlan() : nullptr, allowed);
}

// The base Init comes first because the controls here are placed by StartButton.
bool clPageDiskToDisk::Init() {
    if (!clCustomPageClone::Init()) return false;
    ChangeButton = CreateStandardButton(List->Form);
    if (!ChangeButton) return false;
    ChangeButton->SetVisible(false);
    // Change stands 16 to the left of Start: with Start at 684 and a width of 100 the left is 684
    // - 100 - 16 = 568.
    ChangeButton->SetLeft(StartButton->GetLeft() - ChangeButton->GetWidth() - 16);
    ChangeButton->SetTop(StartButton->GetTop());
    ChangeButton->SetAnchors(kf::akRight | kf::akBottom);
    ChangeButton->SetOnClick([this](kf::Component*) { SwapDisks(); });
    ChangeButton->SetEnabled(true);

    kf::Form* form = List->Form;
    const int left = List->Separator->GetLeft();
    WholeDiskBox = new TclCaptionCheckBox(form);
    WholeDiskBox->SetImageRange(21201);
    WholeDiskBox->SetParent(form);
    WholeDiskBox->SetLeft(left);
    WholeDiskBox->SetTop(StartButton->GetTop() + 4);
    WholeDiskBox->Caption->FontRef().color = kf::clWhite;
    WholeDiskBox->Caption->FontChanged();
    WholeDiskBox->SetAnchors(kf::akLeft | kf::akBottom);
    // The stored choice is set while the box has no click handler yet, so loading it cannot save
    // it again or start a plan.
    WholeDiskBox->SetChecked(ReadWholeDiskSetting());
    WholeDiskBox->SetVisible(false);
    // The choice is part of the plan, so after saving it the start rule is worked out anew.
    WholeDiskBox->OnClick = [this](kf::Component*) {
        SaveWholeDiskSetting(WholeDiskBox->IsChecked());
        UpdateStart();
    };

    // No left edge is set here; PlaceVerifyBox gives the box its final place when the page is
    // shown or the language changes.
    VerifyBox = new TclCaptionCheckBox(form);
    VerifyBox->SetImageRange(21201);
    VerifyBox->SetParent(form);
    VerifyBox->SetTop(StartButton->GetTop() + 4);
    VerifyBox->Caption->FontRef().color = kf::clWhite;
    VerifyBox->Caption->FontChanged();
    VerifyBox->SetAnchors(kf::akLeft | kf::akBottom);
    VerifyBox->SetChecked(ReadVerifySetting());
    VerifyBox->SetVisible(false);
    // Verifying does not enter the plan or the start rule, so saving the choice is enough.
    VerifyBox->OnClick = [this](kf::Component*) { SaveVerifySetting(VerifyBox->IsChecked()); };

    FitLabel = new TclLabel(form);
    FitLabel->SetParent(form);
    // Two lines above the separator line, under the target box.
    const int separatorTop = List->Separator->GetTop();
    // With the separator at 400 the label spans 362 to 396, which leaves 4 above the line. The
    // qualified calls run the base classes' versions, whatever TclLabel defines itself.
    FitLabel->kf::Control::SetBounds(left, separatorTop - 38, List->Separator->GetWidth(), 34);
    FitLabel->kf::Label::SetWordWrap(true);
    FitLabel->kf::Label::SetEndEllipsis(false);
    FitLabel->FontRef().color = kf::Rgb(255, 200, 80);
    FitLabel->FontChanged();
    FitLabel->SetAnchors(kf::akLeft | kf::akRight | kf::akBottom);
    FitLabel->SetVisible(false);
    return true;
}

void clPageDiskToDisk::Show() {
    clCustomPageClone::Show();
    if (WholeDiskBox) {
        // Both choices are read again each time the page is shown, so the boxes follow the stored
        // settings.
        WholeDiskBox->SetChecked(ReadWholeDiskSetting());
        WholeDiskBox->SetVisible(true);
        WholeDiskBox->BringToFront();
    }
    if (VerifyBox) {
        VerifyBox->SetChecked(ReadVerifySetting());
        PlaceVerifyBox();
        VerifyBox->SetVisible(true);
        VerifyBox->BringToFront();
    }
    // Comes after the boxes are set, because the plan reads the state of WholeDiskBox.
    UpdateStart();
}

void clPageDiskToDisk::PlaceVerifyBox() {
    if (!VerifyBox || !WholeDiskBox || !ChangeButton || !StartButton) return;
    // Under the whole-disk box: beside it the longer captions of some languages run into the buttons.
    const int left = WholeDiskBox->GetLeft();
    VerifyBox->SetLeft(left);
    VerifyBox->SetTop(WholeDiskBox->GetTop() + WholeDiskBox->GetHeight() + 3);
    // Beside the buttons up to them; below them as wide as the row.
    int right = ChangeButton->GetVisible() ? ChangeButton->GetLeft() - 12 : StartButton->GetLeft() - 12;
    // With Start at 412 and 24 high the buttons end at 436. A whole-disk box at 416 and 20 high
    // puts this box at 439, below them, so it may reach Start's right edge. Were that box 16 high,
    // the top would be 435 and the caption must end 12 before the buttons.
    if (VerifyBox->GetTop() >= StartButton->GetTop() + StartButton->GetHeight())
        right = StartButton->GetLeft() + StartButton->GetWidth();
    VerifyBox->SetMaxWidth(right - left);
}

bool clPageDiskToDisk::UseWholeTargetDisk() const { return WholeDiskBox && WholeDiskBox->IsChecked(); }

// The warning appears when there is a plan, it does not fit and Start is not allowed; in the other
// cases the label is hidden.
void clPageDiskToDisk::ShowPlan(const LayoutPlan* plan, bool allowed) {
    if (!FitLabel) return;
    if (!plan || PlanFits(plan) || allowed) {
        // The target row keeps showing what the target holds until the clone starts.
        FitLabel->SetVisible(false);
        return;
    }
    std::wstring text;
    uint64_t damagedBytes = 0;
    // A partition number of 0 means that no damaged partition is the cause, and the text about
    // missing bytes is used instead.
    if (const int damaged = PlanDamagedPartition(plan, damagedBytes)) {
        // A damaged file system is copied whole: the target must give it its full size.
        text = Text(kMsgDamagedNeedsFullSize);
        const std::wstring values[2] = {std::to_wstring(damaged), ByteCountText(damagedBytes)};
        // The search goes on behind the inserted value, so a "%s" inside a value is not filled
        // again. In "Partition %s needs %s" the first is found at 10; after inserting "2" the
        // search starts at 11 and finds the second at 18. A text with fewer places ends the loop
        // early.
        size_t from = 0;
        for (const std::wstring& value : values) {
            const size_t at = text.find(L"%s", from);
            if (at == std::wstring::npos) break;
            text.replace(at, 2, value);
            from = at + value.size();
        }
    } else {
        text = Text(kMsgTargetTooSmall);
        const std::wstring bytes = ByteCountText(PlanMissingBytes(plan));
        const size_t at = text.find(L"%s");
        if (at != std::wstring::npos) text.replace(at, 2, bytes);
    }
    // UpdateStart can run many times with the same result, so the text is traced when it changes
    // or comes into view again.
    if (FitLabel->GetCaption() != text || !FitLabel->GetVisible()) TraceText(L"Replikon page: ", text);
    FitLabel->SetCaption(text);
    FitLabel->SetHint(text);
    FitLabel->SetVisible(true);
    FitLabel->BringToFront();
}

void clPageDiskToDisk::ApplyLanguage() {
    clCustomPageClone::ApplyLanguage();
    ChangeButton->FontRef().charset = List->Form->GetFont().charset;
    ChangeButton->FontChanged();
    ChangeButton->SetCaption(Text(kMsgChange));
    WholeDiskBox->GetCaptionFont().charset = List->Form->GetFont().charset;
    WholeDiskBox->Caption->FontChanged();
    WholeDiskBox->SetCaptionText(Text(kMsgUseWholeTargetDisk));
    VerifyBox->GetCaptionFont().charset = List->Form->GetFont().charset;
    VerifyBox->Caption->FontChanged();
    VerifyBox->SetCaptionText(Text(kMsgVerifyCopy));
    // Needs the new captions and font first, since the place depends on the height of the
    // whole-disk box.
    PlaceVerifyBox();
    FitLabel->FontRef().charset = List->Form->GetFont().charset;
    FitLabel->FontChanged();
    // The warning is built from translated texts, so a visible one is made again in the new
    // language.
    if (FitLabel->GetVisible()) UpdateStart();
}

void clPageDiskToDisk::Hide() {
    clCustomPageClone::Hide();
    ChangeButton->SetVisible(false);
    WholeDiskBox->SetVisible(false);
    VerifyBox->SetVisible(false);
    FitLabel->SetVisible(false);
    // The run icon belongs to the list, not to this page, and is hidden here so that it does not
    // stay on the next page.
    if (List->RunIcon) List->RunIcon->SetVisible(false);
}

// The two holders stay where they are and their disk pointers change places, so ownership is
// untouched. Without a work area the exchange and the menu icons are all there is to do.
void clPageDiskToDisk::SwapDisks() {
    clDisk* d = Source->Disk;
    Source->Disk = Target->Disk;
    Target->Disk = d;
    List->UpdateMenuButtonIcons();
    if (!WorkArea) return;
    ShowDiskInBox(WorkArea->SourceBox, Source->Disk);
    ShowDiskInBox(WorkArea->TargetBox, Target->Disk);
    Relayout();
    // The plan is made from the rows, so both boxes must show their new disks before this.
    UpdateStart();
}
