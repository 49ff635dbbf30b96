// The device map's hidden message window in the Win32 build: a TclWinMessage whose callbacks
// reach the map.
#pragma once

#include "devices/win_message_win.h"
#include "devices/device_map.h"

class clWinMapMessageWindow : public clMapMessageWindow {
public:
    clWinMapMessageWindow();
    bool Open() override;
    void Close() override;
    hw::Window GetWindow() const override;

    TclWinMessage Window;
};

// Makes StartMap of the map open a clWinMapMessageWindow.
void UseWinMessageWindow(TclWinMap* map);
// The map's TclWinMessage (the tray icon takes its private message number from it), or null.
TclWinMessage* GetWinMessageWindow(TclWinMap* map);
// The program's device map, ready for its events to be bound and StartMap.
TclWinDiskDriveOpticalMap* CreateDeviceMap();
