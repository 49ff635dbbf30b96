#include "app/page_disk_to_disk_win.h"

#include <new>

#include "app/main_page_list_win.h"
#include "common/msg_text_win.h"
#include "app/page_main_win.h"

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
    delete Source;
    delete Target;
}

bool clCustomPageClone::Init() {
    Source = new (std::nothrow) clReplikonDisk;
    Target = new (std::nothrow) clReplikonDisk;
    if (!Source || !Target || !List || !List->Form || !List->Separator) return false;
    StartButton = CreateBottomRightButton(List->Form, List->Separator->GetTop());
    return StartButton != nullptr;
}

void clCustomPageClone::ApplyLanguage() {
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
    StartButton->SetOnClick(nullptr);
    StartButton->SetVisible(false);
}

void clCustomPageClone::Refresh() {
    if (WorkArea) {
        RedetectFileSystems(WorkArea->SourceBox);
        RedetectFileSystems(WorkArea->TargetBox);
    }
    StartButton->SetEnabled(IsStartAllowed());
}

void clCustomPageClone::Relayout() {
    if (WorkArea && List->Separator) LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, List->Separator->GetWidth());
}

bool clCustomPageClone::IsStartAllowed() const {
    if (!WorkArea) return false;
    return IsCloneAllowed(WorkArea->SourceBox.Row, WorkArea->TargetBox.Row);
}

bool clPageDiskToDisk::Init() {
    if (!clCustomPageClone::Init()) return false;
    ChangeButton = CreateStandardButton(List->Form);
    if (!ChangeButton) return false;
    ChangeButton->SetVisible(false);
    ChangeButton->SetLeft(StartButton->GetLeft() - ChangeButton->GetWidth() - 16);
    ChangeButton->SetTop(StartButton->GetTop());
    ChangeButton->SetAnchors(kf::akRight | kf::akBottom);
    ChangeButton->SetOnClick([this](kf::Component*) { SwapDisks(); });
    ChangeButton->SetEnabled(true);
    return true;
}

void clPageDiskToDisk::ApplyLanguage() {
    clCustomPageClone::ApplyLanguage();
    ChangeButton->FontRef().charset = List->Form->GetFont().charset;
    ChangeButton->FontChanged();
    ChangeButton->SetCaption(Text(kMsgChange));
}

void clPageDiskToDisk::Hide() {
    clCustomPageClone::Hide();
    ChangeButton->SetVisible(false);
    if (List->RunIcon) List->RunIcon->SetVisible(false);
}

void clPageDiskToDisk::SwapDisks() {
    clDisk* d = Source->Disk;
    Source->Disk = Target->Disk;
    Target->Disk = d;
    List->UpdateMenuButtonIcons();
    if (!WorkArea) return;
    ShowDiskInBox(WorkArea->SourceBox, Source->Disk);
    ShowDiskInBox(WorkArea->TargetBox, Target->Disk);
    Relayout();
    StartButton->SetEnabled(IsStartAllowed());
}
