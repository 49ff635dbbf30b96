/*
 * Redetects the file systems in both disk boxes and lays them out over the separator's width, once
 * a work area exists.
 */
#include "app/page_no_disk_win.h"

#include "app/main_page_list_win.h"
#include "app/page_main_win.h"

void clPageNoDisk::Refresh() {
    if (!WorkArea) return;
    RedetectFileSystems(WorkArea->SourceBox);
    RedetectFileSystems(WorkArea->TargetBox);
}

void clPageNoDisk::Relayout() {
    if (WorkArea && List && List->Separator)
        LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, List->Separator->GetWidth());
}
