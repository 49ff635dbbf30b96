// The list of recognised clone docks and the current one, as the page list keeps them: every disk
// that arrives is offered to the docks (or makes a new one), every disk that leaves is taken out.
#pragma once

#include "devices/device.h"
#include "devices/dock.h"

class clDisk;

class clDockList : public clDeviceList {
public:
    clDockList() { ListKind = kDeviceKindPlain; }
    const char* GetClassCaption() const override { return "Dock List"; }

    enum OfferResult {
        kOfferIgnored = 0,  // system disk, 0 sectors, or no dock for it
        kOfferJoined,       // an existing dock took it (Dock)
        kOfferCreated,      // a new dock was made for it and appended (Dock)
    };
    struct Offer {
        OfferResult Result = kOfferIgnored;
        clCustomReplikonDevice* Dock = nullptr;
    };
    // Offers an arrived disk: never the system disk nor a disk of 0 sectors; first to every dock
    // in order with AddDisk(disk, 0), then CreateDockForDisk. A new dock is owned and present.
    Offer OfferDisk(clDisk* disk, const clDisk* systemDisk);

    struct Withdrawal {
        bool Held = false;                       // a dock held the disk
        clCustomReplikonDevice* Dock = nullptr;  // that dock while it still exists
        bool DockDeleted = false;                // it lost its last disk and was deleted
        bool WasCurrent = false;                 // it was CurrentDock
    };
    // Takes a leaving disk out of the first dock that holds it; a dock left without a disk is
    // deleted (and stops being current; CurrentDock then becomes null).
    Withdrawal WithdrawDisk(clDisk* disk);

    // Deletes every dock; CurrentDock becomes null.
    void ForgetAll();

    clCustomReplikonDevice* FirstDock() const { return static_cast<clCustomReplikonDevice*>(First); }
    static clCustomReplikonDevice* NextDock(const clCustomReplikonDevice* d) {
        return static_cast<clCustomReplikonDevice*>(d->Next);
    }
    bool Contains(const clCustomReplikonDevice* dock) const;

    // A reference into the list, kept by the owner (MakeCurrentDock); null when there is no dock.
    clCustomReplikonDevice* CurrentDock = nullptr;
};
