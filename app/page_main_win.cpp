/*
 * Connects the device map to the main window and shows the disks it finds in the two boxes of the
 * work area. Window messages and device events enter through clPageMapWindow, pass through the map
 * and reach the page list by the handlers bound here. The methods that show a page refresh the box
 * context first, then fill the boxes and then switch the page. WorkArea is shared with the pages
 * and may be null, so it is tested before use. The map has to be created before it is started or
 * bound, and FreeDeviceObjects undoes all of this in a fixed order.
 */
#include "app/page_main_win.h"

#include <new>

#include "app/main_page_list_win.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_no_disk_win.h"
#include "devices/win_message_win.h"
#include "devices/device_map.h"
#include "devices/disk.h"
#include "devices/dock.h"
#include "devices/dock_list.h"
#include "winsupport/bitmap_numbers.h"

// Null until CreateWorkArea and again after FreeWorkArea. Deleting it does not delete the controls
// it points to.
clWorkArea* WorkArea = nullptr;

namespace {

// The device map's message window over TclWinMessage.
class clPageMapWindow : public clMapMessageWindow {
public:
    // The handlers are set before the window opens, so messages that arrive during opening already
    // find them. Each one tests its outer callback at the time of the call, which may therefore be
    // set or cleared later.
    bool Open() override {
        win_.OnMessage = [this](TclWinMessage*, TclMessageRecord& r) {
            if (!OnMessage) return;
            clMapMessage m;
            m.Message = r.Message;
            m.WParam = uintptr_t(r.WParam);
            m.LParam = intptr_t(r.LParam);
            // The result is copied in and back out: the callback sees the value already set and
            // may replace it. Without a callback the record is left untouched.
            m.Result = intptr_t(r.Result);
            OnMessage(m);
            r.Result = LRESULT(m.Result);
        };
        win_.OnDevicesChanged = [this](TclWinMessage*) {
            if (OnDevicesChanged) OnDevicesChanged();
        };
        win_.OnTick = [this](TclWinMessage*) {
            if (OnTick) OnTick();
        };
        win_.OnDeviceEvent = [this](TclWinMessage*, uintptr_t data, int kind, int event) {
            if (OnDeviceEvent) OnDeviceEvent(data, kind, event);
        };
        return win_.Open();
    }
    void Close() override { win_.Close(); }
    hw::Window GetWindow() const override { return reinterpret_cast<hw::Window>(win_.GetWindow()); }

private:
    TclWinMessage win_;
};

}  // namespace

clMapMessageWindow* CreatePageMapWindow() { return new (std::nothrow) clPageMapWindow; }

bool CreateWorkArea(kf::Form* form, kf::Shape* separator) {
    if (!form || !separator) return false;
    // Frees an earlier work area first, so a second call does not leak it.
    FreeWorkArea();
    WorkArea = new (std::nothrow) clWorkArea;
    if (!WorkArea) return false;
    // Both boxes and the picture between them take their left edge and width from the separator,
    // which keeps them in line.
    int left = separator->GetLeft(), width = separator->GetWidth();
    if (!CreateDiskBox(WorkArea->SourceBox, form, 183, left, width, false)) return false;
    if (!CreateDiskBox(WorkArea->TargetBox, form, 329, left, width, true)) return false;
    auto* p = new TclResImage(form);
    p->SetParent(form);
    p->SetVisible(false);
    p->SetTransparent(true);
    p->SetCenter(true);
    p->SetImageId(IDB_DISK_PICTURE);
    // Auto size goes off before the bounds are set, so that the band keeps the given size and the
    // picture is centred in it. The band runs from 299 to 299 + 28 = 327, just above the target
    // box at 329.
    p->SetAutoSize(false);
    p->SetBounds(left, 299, width, 28);
    p->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    WorkArea->DiskPicture = p;
    // Never clickable: the disk-to-disk page disables it, and its disabled bitmap is the
    // highlighted band that marks that choice as the selected one.
    auto* m = new TclMenuButton(form);
    m->ImageId = IDB_MENU_ARROW_DIM;
    m->DisabledImageId = IDB_MENU_BAND;
    m->HotImageId = IDB_MENU_ARROW_LIT;
    m->SetParent(form);
    m->SetVisible(false);
    m->SetLeft(0);
    m->SetTop(183);
    m->SetAnchors(kf::akLeft | kf::akTop);
    WorkArea->MenuButton = m;
    // The width serves as the success test: a button that has got no size counts as a failure.
    return m->GetWidth() > 0;
}

void FreeWorkArea() {
    // The controls belong to the form.
    delete WorkArea;
    // The pages test this pointer before they use the boxes, so it must not keep the old address.
    // With no work area the whole call does nothing.
    WorkArea = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The main page list's pages and device map

bool clMainPageList::CreateMainPages() {
    // CreateProcessPage copies this pointer into its links, so the main pages have to be made
    // before the progress page.
    PageDiskToDisk = new (std::nothrow) clPageDiskToDisk(this);
    if (!AddPage(PageDiskToDisk)) return false;
    PageNoDisk = new (std::nothrow) clPageNoDisk(this);
    if (!AddPage(PageNoDisk)) return false;
    // A resize of the window lays the current page out again.
    Form->OnResize = [this](kf::Component*) {
        if (CurrentPage) CurrentPage->Relayout();
    };
    return true;
}

bool clMainPageList::CreateDeviceMap() {
    DeviceMap = new (std::nothrow) TclWinDiskDriveOpticalMap;
    if (!DeviceMap) return false;
    // The map gets its message window through this factory, which therefore has to be in place
    // before StartDeviceMap.
    DeviceMap->MessageWindowFactory = [] { return CreatePageMapWindow(); };
    return true;
}

bool clMainPageList::StartDeviceMap() {
    if (!DeviceMap || !DeviceMap->StartMap()) return false;
    // Borrowed from the map, not owned. FreeDeviceObjects clears it before the map is deleted.
    Drives = DeviceMap->DriveList;
    return true;
}

void clMainPageList::BindDeviceEvents() {
    if (!DeviceMap) return;
    DeviceMap->OnDeviceArrival = [this](clDevice* d) { OnDeviceArrived(d); };
    DeviceMap->OnDeviceRemoval = [this](clDevice* d) { OnDeviceRemoved(d); };
}

void clMainPageList::BindMessageHook() {
    if (!DeviceMap) return;
    // The address of Result is passed on so that the page list can write its answer into the
    // message.
    DeviceMap->OnMessage = [this](clMapMessage& m) { DispatchMapMessage(m.Message, m.WParam, m.LParam, &m.Result); };
}

void clMainPageList::UnbindMessageHook() {
    if (DeviceMap) DeviceMap->OnMessage = nullptr;
}

void clMainPageList::DispatchDeviceMap() {
    if (DeviceMap) DeviceMap->Dispatch();
}

void clMainPageList::FreeDeviceObjects() {
    if (DeviceMap) {
        // The handlers go first, so that nothing done during the teardown calls back into the page
        // list. Next go the pointers to disks and docks, and the map itself is deleted last.
        DeviceMap->OnDeviceArrival = nullptr;
        DeviceMap->OnDeviceRemoval = nullptr;
        DeviceMap->OnMessage = nullptr;
    }
    CurrentDock = nullptr;
    SystemDisk = nullptr;
    DiskBoxContext = clDiskBoxContext();
    // Docks refer to disks of the map: they go first.
    if (DockList) DockList->ForgetAll();
    Drives = nullptr;
    delete DeviceMap;
    DeviceMap = nullptr;
}

void clMainPageList::UpdateBoxContext() {
    // The context holds copies of these pointers, so it must be refreshed after one of them
    // changes and before a box shows a disk.
    DiskBoxContext.SystemDisk = SystemDisk;
    DiskBoxContext.CurrentDock = CurrentDock;
    DiskBoxContext.Drives = Drives;
}

void clMainPageList::ShowNoDiskPage() {
    UpdateBoxContext();
    if (WorkArea) {
        WorkArea->MenuButton->SetVisible(false);
        ClearDiskBox(WorkArea->TargetBox);
        WorkArea->DiskPicture->SetVisible(false);
        // With no pair to clone, the source box shows the system disk and the target box stays
        // empty. Without a work area only the icon and the page change.
        ShowDiskInBox(WorkArea->SourceBox, SystemDisk);
        LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, Separator->GetWidth());
    }
    SetIconIndex(0);
    SetCurrentPage(PageNoDisk);
}

void clMainPageList::AssignDockDisks() {
    clCustomReplikonDevice* dock = CurrentDock;
    if (!dock || !PageDiskToDisk) return;
    clDisk* first = dock->SlotDisk(0);
    clDisk* second = dock->SlotDisk(1);
    if (dock->BaysKnown) {
        // With known bays the disk in bay A is the source, whatever its slot. If slot 0 is bay B
        // with disk X and slot 1 holds disk Y, Y becomes the source and X the target. The bays
        // then fix the direction, so Change is disabled; otherwise slot order is only a first
        // choice that the user may swap.
        bool firstIsA = dock->Slots[0].Bay == 'A';
        PageDiskToDisk->Source->Disk = firstIsA ? first : second;
        PageDiskToDisk->Target->Disk = firstIsA ? second : first;
        PageDiskToDisk->ChangeButton->SetEnabled(false);
    } else {
        PageDiskToDisk->Source->Disk = first;
        PageDiskToDisk->Target->Disk = second;
        PageDiskToDisk->ChangeButton->SetEnabled(true);
    }
}

void clMainPageList::ShowDiskToDiskPage() {
    UpdateBoxContext();
    // The dock's disks to the page, and the menu button shown with their drive icons; on this page
    // it is never clickable.
    AssignDockDisks();
    if (WorkArea) {
        UpdateMenuButtonIcons();
        WorkArea->MenuButton->SetVisible(true);
        WorkArea->MenuButton->SetOnClick(nullptr);
        WorkArea->MenuButton->SetEnabled(false);
    }
    SetIconIndex(1);
    if (WorkArea && PageDiskToDisk) {
        // Both boxes are emptied before either is filled, so no row of an earlier disk is left
        // beside a new one.
        ClearDiskBox(WorkArea->SourceBox);
        ClearDiskBox(WorkArea->TargetBox);
        ShowDiskInBox(WorkArea->SourceBox, PageDiskToDisk->Source->Disk);
        ShowDiskInBox(WorkArea->TargetBox, PageDiskToDisk->Target->Disk);
        LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, Separator->GetWidth());
        WorkArea->DiskPicture->SetVisible(true);
        // Needs the filled rows, since the plan is made from them.
        PageDiskToDisk->UpdateStart();
        // Visible only when AssignDockDisks left it enabled, which hides the button for a dock
        // with known bays.
        PageDiskToDisk->ChangeButton->SetVisible(PageDiskToDisk->ChangeButton->GetEnabled());
    }
    SetCurrentPage(PageDiskToDisk);
    // After the switch: the page that goes (the progress page after a clone) hides the run icon.
    UpdateRunIcon();
}

void clMainPageList::UpdateRunIcon() {
    if (!RunIcon) return;
    // Depends on the current page as well as the dock, so it has to be worked out again after each
    // page switch.
    bool show = CurrentPage && CurrentPage == PageDiskToDisk && CurrentDock && CurrentDock->PairReady;
    RunIcon->SetVisible(show);
    if (show) RunIcon->BringToFront();
}

void clMainPageList::UpdateMenuButtonIcons() {
    if (!WorkArea || !WorkArea->MenuButton || !PageDiskToDisk) return;
    UpdateBoxContext();
    // Only disks that the current dock still holds: the page's disks may have left with it.
    auto held = [this](clDisk* d) { return d && CurrentDock && CurrentDock->FindSlot(d) >= 0 ? d : nullptr; };
    // The first icon belongs to the source and the second to the target, so they change places
    // after SwapDisks. A disk the dock no longer holds is passed as null.
    SetDriveIcon(WorkArea->MenuButton->FirstDriveIcon, held(PageDiskToDisk->Source->Disk));
    SetDriveIcon(WorkArea->MenuButton->SecondDriveIcon, held(PageDiskToDisk->Target->Disk));
}

void clMainPageList::HideMenuAndRunIcon() {
    if (WorkArea) WorkArea->MenuButton->SetVisible(false);
    if (RunIcon) RunIcon->SetVisible(false);
}

void clMainPageList::ResetPages() {
    if (WorkArea) {
        WorkArea->MenuButton->SetVisible(false);
        ClearDiskBox(WorkArea->SourceBox);
        ClearDiskBox(WorkArea->TargetBox);
        WorkArea->DiskPicture->SetVisible(false);
    }
    // With no current page, a resize lays nothing out and RefreshDiskBoxes returns at once.
    SetCurrentPage(nullptr);
}

void clMainPageList::RefreshDiskBoxes() {
    if (!CurrentPage || !WorkArea) return;
    UpdateBoxContext();
    // On another page, such as the progress page, the partitions are not read again and the rows
    // stay as they are; only the drive icons are updated.
    if (CurrentPage == PageDiskToDisk || CurrentPage == PageNoDisk) {
        RereadPartitions(WorkArea->SourceBox);
        RereadPartitions(WorkArea->TargetBox);
        LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, Separator->GetWidth());
    }
    // Follows the reading of the partitions, because a changed partition can change the plan and
    // with it the start rule.
    if (CurrentPage == PageDiskToDisk) PageDiskToDisk->UpdateStart();
    // A drive letter of the source or target disk may have come or gone.
    UpdateMenuButtonIcons();
}

void clMainPageList::HideAboutLogo() { InitAboutHeight(); }

void clMainPageList::ProcessMessages() { kf::App()->ProcessMessages(); }

// Unbinding leaves the timer itself alone and only takes its handler away, so ticks no longer
// reach PollTick.
void clMainPageList::BindPollTick(bool bound) {
    if (!PollTimer) return;
    if (bound)
        PollTimer->OnTimer = [this](kf::Component* s) { PollTick(s); };
    else
        PollTimer->OnTimer = nullptr;
}

void clMainPageList::RemoveAllDevices() {
    if (!DeviceMap) return;
    // The removals are marked before Dispatch, so that this same call can deliver them.
    DeviceMap->MarkAllRemovedAll();
    DeviceMap->Dispatch();
}

void clMainPageList::HoldDeviceRemovals(bool hold) {
    // Only sets the flag. Ending the hold dispatches nothing by itself.
    if (DeviceMap) DeviceMap->HoldRemovals = hold;
}

void clMainPageList::RescanDevices() {
    if (DeviceMap && DeviceMap->Tree) DeviceMap->Tree->RefreshAll();
}

// Null also when there is no device map. The result is only returned; SystemDisk is not set here.
clDisk* clMainPageList::FindSystemDisk() { return DeviceMap ? DeviceMap->GetSystemDisk() : nullptr; }
