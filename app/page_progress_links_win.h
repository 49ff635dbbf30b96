// What the progress page needs of the main page list, and its construction, without the engine's
// headers (for the main page list's files).
#pragma once

#include <functional>

#include "common/page.h"
#include "controls/form_utils_win.h"

class clCustomReplikonDevice;
struct clDiskBox;
class TclConfirmDialog;
class TclMenuButton;

// What the progress page and the clone need of the main page list and its window.
struct clCloneWindowLinks {
    kf::Form* Form = nullptr;
    std::function<kf::Timer*()> PollTimer;  // made after the pages
    kf::NotifyEvent PollTick;             // the device poll of the main window
    std::function<void(bool)> EnableSetup;
    std::function<void(int)> ShowIconFor;  // 0 no disk, 1 disk to disk, 2 clone running
    std::function<bool(clCustomPage*)> SetCurrentPage;
    std::function<clCustomPage*()> CurrentPage;
    std::function<void()> ChoosePage;
    // The page list holds device events back while a clone runs.
    std::function<void(bool)> CloneRunning;
    std::function<clCustomReplikonDevice*()> CurrentDock;
    std::function<void()> RelayoutWorkArea;
    clCustomPage* DiskToDiskPage = nullptr;
    clDiskBox* SourceBox = nullptr;
    clDiskBox* TargetBox = nullptr;
    TclResImage* DiskPicture = nullptr;
    TclResImage* RunIcon = nullptr;
    TclMenuButton* MenuButton = nullptr;
};

class clMainProcessPanel;
class clPageDriveCopyProcess;

clPageDriveCopyProcess* CreateProgressPage(const clCloneWindowLinks& links, clMainProcessPanel* panel);
clCustomPage* AsPage(clPageDriveCopyProcess* page);
// The confirmation bound to the road: Start runs the clone, Cancel releases the dock.
void BindConfirmDialog(TclConfirmDialog* dialog, clPageDriveCopyProcess* page);
