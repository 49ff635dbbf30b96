// Pages and page lists: a page shows, hides and relabels controls made once on a form; a page list
// owns its pages and switches between them. The main page list adds the device events, the clone
// docks and the rule that chooses the page from the disks present. Portable: the window side
// overrides the hooks that touch controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "winsupport/kvex_object.h"

class clCustomReplikonDevice;
class clDevice;
class clDisk;
class clDockList;
class clDriveList;

class clCustomPage : public clKvexObject {
public:
    // One-time creation of the page's own objects and controls.
    virtual bool Init() { return true; }
    virtual void ApplyLanguage() {}
    // Makes the controls visible and binds their events.
    virtual void Show() {}
    // Unbinds the events and hides the controls.
    virtual void Hide() {}
    // Re-reads what the page shows (the application was activated).
    virtual void Refresh() {}
    // Lays the page out again (the window was resized).
    virtual void Relayout() {}
};

class clCustomPageList : public clKvexObjectList {
public:
    virtual bool CreatePages() { return true; }
    virtual void ApplyLanguage() {}
    virtual bool Init() { return CreatePages(); }
    // ApplyLanguage of the list, then of the current page.
    virtual void ApplyLanguageAll();
    // Hides the current page and shows `page` (null: no page). The current page again changes
    // nothing; a switch asked for from inside a switch is refused with false.
    virtual bool SetCurrentPage(clCustomPage* page);

    // Appends (the list owns the page), runs its Init and hides it; false for null or a failed
    // Init (the page is then owned but never shown).
    bool AddPage(clCustomPage* page);

    clCustomPage* CurrentPage = nullptr;
    bool Switching = false;
};

// Window messages the page lists react to.
enum : uint32_t {
    kMsgActivateApp = 28,
    kMsgQueryEndSession = 17,
    kMsgPowerBroadcast = 536,
};
enum : uintptr_t { kPowerSuspend = 4, kPowerResumeSuspend = 7 };

class clCustomWinPageList : public clCustomPageList {
public:
    clCustomWinPageList();

    virtual void RefreshCurrentPage();
    virtual void OnSuspend() {}
    virtual void OnResume() {}
    // 1: the session may end.
    virtual int OnQueryEndSession() { return 1; }
    // Suspend and resume, activation and the end-session query; true when the message was handled
    // (for the query *result holds the answer).
    virtual bool HandleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result);
};

// The main program's page list without its window: docks, the system disk, the device events and
// the page rule. The window side shows the pages through the hooks below.
class clCustomMainPageList : public clCustomWinPageList {
public:
    clCustomMainPageList();
    ~clCustomMainPageList() override;

    virtual bool IsOsSupported() { return false; }
    virtual bool CreateMessageDialog() { return false; }
    virtual void OnDeviceArrived(clDevice* device);
    virtual void OnDeviceRemoved(clDevice* device);
    // The message window's record: number, wParam, lParam and the result field (named apart from
    // the system's DispatchMessage macro).
    virtual void DispatchMapMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, intptr_t* result);
    virtual void OnTimerTick() {}
    virtual void EnableSetup(bool enabled) {}
    virtual void SetIconIndex(int index) {}

    void OnSuspend() override;
    void OnResume() override;
    // 0 while a clone runs (the session would pull the disks away under it), else 1.
    int OnQueryEndSession() override;

    // The page rule: the no-disk page with fewer than 2 disks in the current dock, else the
    // disk-to-disk page with the dock's disks.
    void ChoosePage();
    void MakeCurrentDock(clCustomReplikonDevice* dock);
    void ShowNoDiskIfIdle();
    // Disks of the current dock: occupied slots from slot 0 to the first free one.
    int CurrentDockDiskCount() const;

    // A running clone uses the current dock, its disks and the pages: while it runs the device map
    // keeps removed devices (HoldDeviceRemovals), arrivals and a suspend are held back, and a
    // removal that still comes through leaves its dock in place; all is carried out when the
    // clone has ended.
    void BeginClone();
    void EndClone();
    bool IsCloneInProgress() const { return cloneDepth_ > 0; }
    // Arrivals held back so far.
    size_t HeldEventCount() const { return held_.size(); }

    clDockList* DockList = nullptr;      // owned
    clDisk* SystemDisk = nullptr;        // a reference into the device map
    clCustomReplikonDevice* CurrentDock = nullptr;  // a reference into DockList
    clDriveList* Drives = nullptr;       // the device map's drive list; not owned

protected:
    // ---- Hooks of the window side (the base does nothing) ----
    virtual void ShowNoDiskPage() {}
    // The dock's disks become the disk-to-disk page's source and target (AssignDockDisks), then
    // the page is shown.
    virtual void ShowDiskToDiskPage() {}
    // Hides the menu button and both disk boxes and sets no page.
    virtual void ResetPages() { SetCurrentPage(nullptr); }
    // A drive letter or volume changed.
    virtual void RefreshDiskBoxes() {}
    // The start confirmation closes as if cancelled when it shows this disk.
    virtual void CancelConfirmIfShown(clDisk* disk) {}
    // Hides the menu button and the run icon (first step of the page rule).
    virtual void HideMenuAndRunIcon() {}
    // A dock became current: the about window loses its logo picture.
    virtual void HideAboutLogo() {}
    virtual void ProcessMessages() {}
    // Tells the user that the bay probe left its pattern in sector 62 of the disk.
    virtual void ShowProbeRestoreFault(clDisk* disk) {}
    // Retries a failed bay-probe write-back of the dock and reports what stays unrestored.
    void CheckProbeRestore(clCustomReplikonDevice* dock);
    // Binds or unbinds the poll timer's tick handler.
    virtual void BindPollTick(bool bound) {}
    // Every device of the device map marked removed, then the map's Dispatch.
    virtual void RemoveAllDevices() {}
    // The device map keeps (true) or deletes (false) removed devices.
    virtual void HoldDeviceRemovals(bool hold) {}
    // Asks the device map to enumerate again (a resume passed while a clone held it back).
    virtual void RescanDevices() {}
    // The disk of the system drive, or null.
    virtual clDisk* FindSystemDisk();

private:
    void SuspendNow();
    void Withdraw(clDisk* disk);
    void WithdrawDuringClone(clDisk* disk);
    void DropEmptyDocks();
    int cloneDepth_ = 0;
    bool suspendHeld_ = false;
    bool resumeHeld_ = false;
    bool docksChanged_ = false;
    std::vector<clDevice*> held_;  // arrivals
};
