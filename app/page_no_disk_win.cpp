/*
 * Shows the request to connect the dock in the place the target box would take. Init makes the
 * label hidden, ApplyLanguage gives it its text, and Show and Hide switch it. The disk boxes are
 * shared with the other pages through WorkArea, and this page merely refreshes and lays them out.
 */
#include "app/page_no_disk_win.h"

#include "app/main_page_list_win.h"
#include "app/page_main_win.h"
#include "common/msg_text_win.h"

namespace {

// Where the target box stands on the disk-to-disk page.
constexpr int kTargetBoxTop = 329;

}  // namespace

bool clPageNoDisk::Init() {
    if (!List || !List->Form || !List->Separator) return false;
    kf::Form* form = List->Form;
    ConnectLabel = new TclUniLabel(form);
    ConnectLabel->SetParent(form);
    ConnectLabel->FontRef().color = kf::clWhite;
    // A negative font height in Windows measures the characters themselves, without the internal
    // leading.
    ConnectLabel->FontRef().height = -13;
    ConnectLabel->FontChanged();
    ConnectLabel->SetWordWrap(true);
    ConnectLabel->SetAutoSize(true);
    // The height 0 is left to the automatic size. With a separator at 200, 600 wide, the label
    // starts at 208 and 344 and is 584 wide.
    ConnectLabel->SetBounds(List->Separator->GetLeft() + 8, kTargetBoxTop + 15, List->Separator->GetWidth() - 16, 0);
    ConnectLabel->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    ConnectLabel->SetVisible(false);
    return true;
}

void clPageNoDisk::ApplyLanguage() {
    if (!ConnectLabel) return;
    ConnectLabel->FontRef().charset = List->Form->GetFont().charset;
    ConnectLabel->FontChanged();
    ConnectLabel->SetCaption(Text(kMsgConnectDock));
}

void clPageNoDisk::Show() {
    if (!ConnectLabel) return;
    ConnectLabel->SetVisible(true);
    ConnectLabel->BringToFront();
}

void clPageNoDisk::Hide() {
    // The label is missing when Init failed, so this does nothing then.
    if (ConnectLabel) ConnectLabel->SetVisible(false);
}

void clPageNoDisk::Refresh() {
    if (!WorkArea) return;
    RedetectFileSystems(WorkArea->SourceBox);
    RedetectFileSystems(WorkArea->TargetBox);
}

void clPageNoDisk::Relayout() {
    if (WorkArea && List && List->Separator)
        LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, List->Separator->GetWidth());
    // A wrapped text takes its height anew at the new width.
    if (ConnectLabel) ConnectLabel->SetAutoSize(true);
}
