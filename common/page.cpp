/*
 * Switches the pages of a form and turns device, power and session events into a choice between
 * the no-disk page and the disk-to-disk page. An arriving disk is offered to the dock list and a
 * departing one is withdrawn from it; when that touches the current dock, control ends in
 * ChoosePage. BeginClone and EndClone bracket a clone: in between, arrivals and a suspend are only
 * recorded and emptied docks stay in place. EndClone then carries out what was recorded, in a
 * fixed order.
 */
#include "common/page.h"

#include "devices/disk.h"
#include "devices/dock.h"
#include "devices/dock_list.h"
#include "devices/drive.h"
#include "winsupport/os.h"

// ---------------------------------------------------------------------------------------------
// Page list

bool clCustomPageList::AddPage(clCustomPage* page) {
    if (!page) return false;
    Append(this, page);
    // Set before Init, so that Init can already reach the list through Owner.
    page->Owner = this;
    if (!page->Init()) return false;
    page->Hide();
    return true;
}

void clCustomPageList::ApplyLanguageAll() {
    ApplyLanguage();
    if (CurrentPage) CurrentPage->ApplyLanguage();
}

bool clCustomPageList::SetCurrentPage(clCustomPage* page) {
    // This test comes before the Switching guard, so asking for the current page succeeds even
    // from inside a switch.
    if (page == CurrentPage) return true;
    if (Switching) return false;
    // Hide, ApplyLanguage and Show are virtual and may call back here. The flag refuses such a
    // nested switch, which would otherwise leave two pages half shown.
    Switching = true;
    if (CurrentPage) CurrentPage->Hide();
    CurrentPage = page;
    if (page) {
        // ApplyLanguageAll reaches only the list and the current page, so a page that was hidden
        // may still carry the texts of an earlier language.
        page->ApplyLanguage();
        page->Show();
    }
    Switching = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Window page list

clCustomWinPageList::clCustomWinPageList() { DetectOs(); }

void clCustomWinPageList::RefreshCurrentPage() {
    if (CurrentPage) CurrentPage->Refresh();
}

bool clCustomWinPageList::HandleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
    switch (message) {
        case kMsgPowerBroadcast:
            // Power events other than these two return false, and *result is left untouched.
            if (wParam == kPowerSuspend)
                OnSuspend();
            else if (wParam == kPowerResumeSuspend)
                OnResume();
            else
                return false;
            return true;
        case kMsgActivateApp:
            RefreshCurrentPage();
            return true;
        case kMsgQueryEndSession: {
            int answer = OnQueryEndSession();
            if (result) *result = answer;
            return true;
        }
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Main page list

clCustomMainPageList::clCustomMainPageList() { DockList = new clDockList; }

clCustomMainPageList::~clCustomMainPageList() {
    // CurrentDock refers to a dock inside DockList, so it is dropped before the list is deleted.
    CurrentDock = nullptr;
    delete DockList;
    DockList = nullptr;
}

void clCustomMainPageList::DispatchMapMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
    HandleMessage(message, wParam, lParam, result);
}

clDisk* clCustomMainPageList::FindSystemDisk() {
    if (!Drives || !Drives->SystemDrive) return nullptr;
    return Drives->SystemDrive->GetDisk();
}

void clCustomMainPageList::ShowNoDiskIfIdle() {
    if (!CurrentPage) ShowNoDiskPage();
}

void clCustomMainPageList::OnDeviceArrived(clDevice* device) {
    if (!device) return;
    // A held device also skips the Close at the end. EndClone passes it through this method again
    // and it is closed then.
    if (IsCloneInProgress()) {
        held_.push_back(device);
        return;
    }
    if (device->DeviceKind == kDeviceKindDisk) {
        auto* disk = static_cast<clDisk*>(device);
        // Looked up on each disk arrival while still unknown, and before the offer, because
        // OfferDisk takes the system disk into account as an argument.
        if (!SystemDisk) {
            SystemDisk = FindSystemDisk();
            if (SystemDisk) ShowNoDiskIfIdle();
        }
        clDockList::Offer offer = DockList->OfferDisk(disk, SystemDisk);
        if (offer.Result == clDockList::kOfferJoined) {
            // Only the current dock decides the page. A second disk joining it raises the count
            // from 1 to 2 and brings up the disk-to-disk page.
            if (offer.Dock == CurrentDock) ChoosePage();
        } else if (offer.Result == clDockList::kOfferCreated) {
            // A new dock takes over only when there is no current one, so it does not displace the
            // dock in use.
            if (!CurrentDock) MakeCurrentDock(offer.Dock);
        }
        if (offer.Result == clDockList::kOfferJoined || offer.Result == clDockList::kOfferCreated)
            CheckProbeRestore(offer.Dock);
    } else if (device->DeviceKind == kDeviceKindDrive) {
        RefreshDiskBoxes();
    }
    device->Close();
}

void clCustomMainPageList::CheckProbeRestore(clCustomReplikonDevice* dock) {
    // The cast gives null for a null dock and for docks of another type, and both are skipped.
    auto* jm = dynamic_cast<clJm352ReplikonDevice*>(dock);
    if (!jm || !jm->HasRestoreFault()) return;
    // A successful retry ends here without a message; otherwise the faults listed after the retry
    // are reported, one per disk.
    if (jm->RetryProbeRestore()) return;
    for (const clProbeRestoreFault& fault : jm->RestoreFaults) ShowProbeRestoreFault(fault.Disk);
}

void clCustomMainPageList::Withdraw(clDisk* disk) {
    CancelConfirmIfShown(disk);
    clDockList::Withdrawal w = DockList->WithdrawDisk(disk);
    // A disk that no dock held changes neither the docks nor the page.
    if (!w.Held) return;
    if (w.DockDeleted) {
        if (w.WasCurrent) {
            // The current dock is gone: the first one left (or none) becomes current.
            CurrentDock = nullptr;
            // Both references still name the deleted dock and are cleared before anything reads
            // them. With no dock left, ChoosePage counts 0 disks and shows the no-disk page.
            DockList->CurrentDock = nullptr;
            clCustomReplikonDevice* next = DockList->FirstDock();
            if (next)
                MakeCurrentDock(next);
            else
                ChoosePage();
        }
    } else if (w.WasCurrent) {
        ChoosePage();
    }
}

void clCustomMainPageList::WithdrawDuringClone(clDisk* disk) {
    // The slot lets go of the disk, but a dock left empty stays until the clone has ended.
    CancelConfirmIfShown(disk);
    for (clCustomReplikonDevice* dock = DockList->FirstDock(); dock; dock = clDockList::NextDock(dock)) {
        if (dock->RemoveDisk(disk)) {
            // Tells EndClone to run DropEmptyDocks.
            docksChanged_ = true;
            break;
        }
    }
    if (disk == SystemDisk) SystemDisk = nullptr;
}

void clCustomMainPageList::DropEmptyDocks() {
    bool currentGone = false;
    for (clCustomReplikonDevice* dock = DockList->FirstDock(); dock;) {
        // Read before RemoveDevice takes the dock out of the list, since the walk could not
        // continue from it afterwards.
        clCustomReplikonDevice* next = clDockList::NextDock(dock);
        if (dock->Removed) {
            // Only noted here: choosing another current dock waits until the walk has removed
            // every dock marked Removed, so the new one cannot be one of them.
            if (dock == CurrentDock) currentGone = true;
            DockList->RemoveDevice(dock);
        }
        dock = next;
    }
    if (currentGone) {
        CurrentDock = nullptr;
        DockList->CurrentDock = nullptr;
        if (clCustomReplikonDevice* next = DockList->FirstDock()) {
            MakeCurrentDock(next);
            return;
        }
    }
    // Also reached when the current dock stayed, because it may have lost a disk during the clone
    // and dropped below 2. MakeCurrentDock above has already chosen the page itself.
    ChoosePage();
}

void clCustomMainPageList::OnDeviceRemoved(clDevice* device) {
    if (!device) return;
    if (IsCloneInProgress()) {
        // The device goes away after this call: forget a held arrival of it.
        for (size_t i = 0; i < held_.size();)
            if (held_[i] == device) held_.erase(held_.begin() + long(i)); else ++i;
        if (device->DeviceKind == kDeviceKindDisk) WithdrawDuringClone(static_cast<clDisk*>(device));
        device->Close();
        return;
    }
    if (device->DeviceKind == kDeviceKindDisk) {
        auto* disk = static_cast<clDisk*>(device);
        Withdraw(disk);
        // The reference would outlive the device. Once it is null, the next disk arrival looks the
        // system disk up again.
        if (disk == SystemDisk) SystemDisk = nullptr;
    } else if (device->DeviceKind == kDeviceKindDrive) {
        RefreshDiskBoxes();
    }
    device->Close();
}

void clCustomMainPageList::MakeCurrentDock(clCustomReplikonDevice* dock) {
    // The same dock returns without choosing a page, so callers that only changed its disks call
    // ChoosePage themselves.
    if (dock == CurrentDock) return;
    CurrentDock = dock;
    DockList->CurrentDock = dock;
    HideAboutLogo();
    ChoosePage();
    if (CurrentDock) CurrentDock->Close();
}

int clCustomMainPageList::CurrentDockDiskCount() const { return CurrentDock ? CurrentDock->DiskCount() : 0; }

void clCustomMainPageList::ChoosePage() {
    HideMenuAndRunIcon();
    if (CurrentDockDiskCount() < 2)
        ShowNoDiskPage();
    else
        ShowDiskToDiskPage();
}

void clCustomMainPageList::SuspendNow() {
    // The poll tick is unbound first, so that it does not run while docks and devices are taken
    // down. The references to them are dropped before RemoveAllDevices for the same reason.
    BindPollTick(false);
    ProcessMessages();
    CurrentDock = nullptr;
    DockList->ForgetAll();
    SystemDisk = nullptr;
    RemoveAllDevices();
    ResetPages();
}

void clCustomMainPageList::OnSuspend() {
    if (IsCloneInProgress()) {
        suspendHeld_ = true;
        return;
    }
    SuspendNow();
}

void clCustomMainPageList::OnResume() {
    if (IsCloneInProgress()) {
        // A resume counts only after a held suspend. Without one nothing was taken down, so there
        // is nothing to bring back.
        if (suspendHeld_) resumeHeld_ = true;
        return;
    }
    ProcessMessages();
    BindPollTick(true);
}

int clCustomMainPageList::OnQueryEndSession() { return IsCloneInProgress() ? 0 : 1; }

void clCustomMainPageList::BeginClone() {
    // Calls nest, and only the outermost one switches the hold: after two BeginClone calls and one
    // EndClone the depth is 1 and the clone still counts as running.
    if (cloneDepth_++ == 0) HoldDeviceRemovals(true);
}

void clCustomMainPageList::EndClone() {
    if (cloneDepth_ == 0) return;
    if (--cloneDepth_ > 0) return;
    // The depth is already 0 here, so a removal reported from now on takes the normal path.
    // Emptied docks go next, before the held arrivals are offered to the dock list.
    HoldDeviceRemovals(false);
    if (docksChanged_) {
        docksChanged_ = false;
        DropEmptyDocks();
    }
    std::vector<clDevice*> arrivals;
    // Emptying held_ first keeps the loop valid: a device held again during the replay goes into
    // held_, not into the vector being walked.
    arrivals.swap(held_);
    for (clDevice* d : arrivals) OnDeviceArrived(d);
    // The suspend comes last because it removes all devices, including those just replayed. The
    // real resume has already passed by then, so a rescan is needed to find the devices again.
    if (suspendHeld_) {
        suspendHeld_ = false;
        SuspendNow();
        if (resumeHeld_) {
            resumeHeld_ = false;
            OnResume();
            RescanDevices();
        }
    }
}
