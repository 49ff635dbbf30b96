/*
 * Joins the device map to a Win32 message window: an adapter holds a TclWinMessage, passes its
 * callbacks on to the handlers the map has set, and is created through a factory stored in the
 * map. CreateDeviceMap installs that factory before handing the map out, so it is in place when
 * StartMap runs.
 */
#include "devices/device_map_win.h"

clWinMapMessageWindow::clWinMapMessageWindow() {
    Window.OnMessage = [this](TclWinMessage*, TclMessageRecord& record) {
        if (!OnMessage) return;
        clMapMessage message;
        message.Message = record.Message;
        message.WParam = record.WParam;
        message.LParam = record.LParam;
        // The handler works on a copy, so Result is preset from the record and copied back
        // afterwards.
        message.Result = record.Result;
        OnMessage(message);
        record.Result = message.Result;
    };
    Window.OnDevicesChanged = [this](TclWinMessage*) {
        if (OnDevicesChanged) OnDevicesChanged();
    };
    Window.OnTick = [this](TclWinMessage*) {
        if (OnTick) OnTick();
    };
    Window.OnDeviceEvent = [this](TclWinMessage*, uintptr_t data, int kind, int event) {
        if (OnDeviceEvent) OnDeviceEvent(data, kind, event);
    };
}

bool clWinMapMessageWindow::Open() { return Window.Open(); }

void clWinMapMessageWindow::Close() { Window.Close(); }

hw::Window clWinMapMessageWindow::GetWindow() const { return reinterpret_cast<hw::Window>(Window.GetWindow()); }

void UseWinMessageWindow(TclWinMap* map) {
    if (map) map->MessageWindowFactory = []() -> clMapMessageWindow* { return new clWinMapMessageWindow; };
}

TclWinMessage* GetWinMessageWindow(TclWinMap* map) {
    // The cast also gives null for a message window of another class.
    auto* window = map ? dynamic_cast<clWinMapMessageWindow*>(map->MessageWindow) : nullptr;
    return window ? &window->Window : nullptr;
}

TclWinDiskDriveOpticalMap* CreateDeviceMap() {
    auto* map = new TclWinDiskDriveOpticalMap;
    UseWinMessageWindow(map);
    return map;
}
