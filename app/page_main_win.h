// The work area of the main window (the two disk boxes and the picture between them) and the
// glue between the main page list, its pages and the device map's message window.
#pragma once

#include "app/disk_box_win.h"
#include "app/menu_button_win.h"

class clMapMessageWindow;

struct clWorkArea {
    TclResImage* DiskPicture = nullptr;
    clDiskBox SourceBox;
    clDiskBox TargetBox;
    TclMenuButton* MenuButton = nullptr;
};

// Made by BuildWindow, freed by the main page list's destructor.
extern clWorkArea* WorkArea;

// Both disk boxes from the separator's left over its width, the disk picture and the left panel's
// menu button; false when a part cannot be made.
bool CreateWorkArea(kf::Form* form, kf::Shape* separator);
void FreeWorkArea();

// The hidden message window as the device map sees it, over TclWinMessage.
clMapMessageWindow* CreatePageMapWindow();
