// Notification-area icons: a list of icons, each with its notify data and mouse-event bindings, and
// the click recognition for the messages the icons send to their owner window. Portable: the system
// calls go through clTraySystem.
#pragma once

#include <cstdint>
#include <functional>

#include "winsupport/kvex_object.h"
#include "platform/base/window_messages.h"

// Change flags of the notify data.
enum : uint32_t { kTrayFlagMessage = 1, kTrayFlagIcon = 2, kTrayFlagTip = 4 };
// Requests to the system.
enum : int { kTrayAdd = 0, kTrayModify = 1, kTrayDelete = 2 };
// Event kinds of a binding.
enum : int {
    kTrayLeftClick = 1, kTrayLeftDouble = 2, kTrayRightClick = 3,
    kTrayRightDouble = 4, kTrayMiddleClick = 5, kTrayMiddleDouble = 6,
};

// The system's notify-icon record (its 488-byte form), in portable fields.
struct TrayNotifyData {
    uint32_t size = 488;
    uintptr_t window = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t callbackMessage = 0;
    uintptr_t icon = 0;
    char tip[128] = {};
    // A tip in any language (SetTrayTipText); when set, it is what the system is given.
    char16_t wideTip[128] = {};
};

// What the system is asked; true when it agreed.
class clTraySystem {
public:
    virtual ~clTraySystem() = default;
    virtual bool Notify(int request, const TrayNotifyData& data) = 0;
};
// The installed system (the Windows shell unless a test installed another; none natively).
clTraySystem* TraySystem();
void SetTraySystem(clTraySystem* system);   // not owned; null restores the default

class clTrayIcon;
using TrayHandler = std::function<void(clTrayIcon* sender)>;

class clTrayIconFunction : public clKvexObject {
public:
    TrayHandler Handler;
    int EventKind = 0;
};

class clTrayIcon : public clKvexObjectList {
public:
    clTrayIcon() = default;
    // Removes the icon from the notification area.
    ~clTrayIcon() override;
    clKvexObject* CreateItem() override { return new clTrayIconFunction; }

    // Calls the first binding of `kind` with a handler; false when there is none.
    bool Fire(int kind);

    bool Added = false;
    uint32_t LastMouseMessage = 0;
    TrayNotifyData NotifyData;
};

class clTrayIconList : public clKvexObjectList {
public:
    clKvexObject* CreateItem() override { return new clTrayIcon; }
    uintptr_t OwnerWindow = 0;
};

extern clTrayIconList* TrayIconList;
// The main program's icon.
extern clTrayIcon* TrayIcon;

clTrayIcon* AddTrayIcon(uint32_t messageNumber);
void SetTrayWindow(uintptr_t window);
// Handles a message of the owner window for the icons; false when no icon uses that message.
bool HandleTrayMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam);
// Deletes every icon (each leaves the notification area) and the list.
void FreeTrayIcons();

void SetTrayIconImage(clTrayIcon* icon, uintptr_t handle);
void SetTrayTip(clTrayIcon* icon, const char* text);
// The same for a text of any language; 1 to 63 characters, others are not set.
void SetTrayTipText(clTrayIcon* icon, const char16_t* text);
bool AddToTray(clTrayIcon* icon);
void RemoveFromTray(clTrayIcon* icon);
void BindTrayEvent(clTrayIcon* icon, int eventKind, TrayHandler handler);

// The main program's icon: message number from the message window, the window icon, the title as
// tip, right click -> menu, double click -> show; owner window = the message window. Null when the
// icon could not be made (the program runs without it).
clTrayIcon* CreateMainTrayIcon(uint32_t messageNumber, uintptr_t messageWindow, uintptr_t windowIcon,
                               const char* title, TrayHandler onMenu, TrayHandler onShow);
// Gives TrayIcon the window's current icon.
void UpdateTrayIconImage(uintptr_t windowIcon);
