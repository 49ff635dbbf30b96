/*
 * Keeps the clone docks in step with the disks that come and go. OfferDisk tries the docks already
 * listed before it makes a new one, and WithdrawDisk undoes that, deleting a dock whose last disk
 * has left. CurrentDock points into the list without owning, so it is cleared before its dock is
 * deleted.
 */
#include "devices/dock_list.h"

#include "devices/disk.h"

clDockList::Offer clDockList::OfferDisk(clDisk* disk, const clDisk* systemDisk) {
    Offer offer;
    if (!disk || disk == systemDisk || disk->QuerySectorCount() == 0) return offer;
    // Existing docks go first, so a dock's second disk joins it instead of getting a dock of its
    // own.
    for (clCustomReplikonDevice* dock = FirstDock(); dock; dock = NextDock(dock)) {
        if (dock->AddDisk(disk, 0)) {
            offer.Result = kOfferJoined;
            offer.Dock = dock;
            return offer;
        }
    }
    clCustomReplikonDevice* dock = CreateDockForDisk(disk);
    if (!dock) return offer;
    Append(this, dock);
    dock->Owner = this;  // the list deletes its docks
    dock->SetRemoved(false);
    ListChanged = true;
    offer.Result = kOfferCreated;
    offer.Dock = dock;
    return offer;
}

clDockList::Withdrawal clDockList::WithdrawDisk(clDisk* disk) {
    Withdrawal w;
    if (!disk) return w;
    for (clCustomReplikonDevice* dock = FirstDock(); dock; dock = NextDock(dock)) {
        if (!dock->RemoveDisk(disk)) continue;
        w.Held = true;
        // Compared before RemoveDevice, while the dock still exists.
        w.WasCurrent = dock == CurrentDock;
        if (dock->Removed) {
            if (w.WasCurrent) CurrentDock = nullptr;
            RemoveDevice(dock);
            w.DockDeleted = true;
            ListChanged = true;
        } else {
            w.Dock = dock;
        }
        return w;
    }
    return w;
}

void clDockList::ForgetAll() {
    CurrentDock = nullptr;
    Clear();
    ListChanged = true;
}

// Compares addresses only, so a pointer to a dock already deleted may be passed.
bool clDockList::Contains(const clCustomReplikonDevice* dock) const {
    for (clCustomReplikonDevice* d = FirstDock(); d; d = NextDock(d))
        if (d == dock) return true;
    return false;
}
