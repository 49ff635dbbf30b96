#include "app/tray.h"
#include "app/tray_platform.h"

#include <cstring>
#include <new>

clTrayIconList* TrayIconList = nullptr;
clTrayIcon* TrayIcon = nullptr;

namespace {

clTraySystem* g_system = nullptr;

// False means either that there is no system, as in the native build, or that the system refused.
bool Tell(int request, const TrayNotifyData& data) {
    clTraySystem* system = TraySystem();
    return system && system->Notify(request, data);
}

clTrayIconList* EnsureList() {
    if (!TrayIconList) TrayIconList = new (std::nothrow) clTrayIconList;
    return TrayIconList;
}

}  // namespace

clTraySystem* TraySystem() { return g_system ? g_system : DefaultTraySystem(); }
void SetTraySystem(clTraySystem* system) { g_system = system; }

clTrayIcon::~clTrayIcon() {
    RemoveFromTray(this);
    // The global must not outlive the icon it points to.
    if (TrayIcon == this) TrayIcon = nullptr;
}

// Bindings without a handler are passed over, and the search ends at the first call made. Nothing
// of the icon is read after the handler returns, since the handler may have deleted it.
bool clTrayIcon::Fire(int kind) {
    for (clKvexObject* o = GetFirst(this); o; o = o->Next) {
        clTrayIconFunction* f = static_cast<clTrayIconFunction*>(o);
        if (f->EventKind == kind && f->Handler) {
            // Copy: the handler may rebind the icon's events.
            TrayHandler handler = f->Handler;
            handler(this);
            return true;
        }
    }
    return false;
}

clTrayIcon* AddTrayIcon(uint32_t messageNumber) {
    clTrayIconList* list = EnsureList();
    if (!list) return nullptr;
    clTrayIcon* icon = static_cast<clTrayIcon*>(list->AddNew());
    if (!icon) return nullptr;
    // One number serves as the icon's id and as its callback message, by which HandleTrayMessage
    // finds the icon.
    icon->NotifyData.id = messageNumber;
    icon->NotifyData.callbackMessage = messageNumber;
    icon->NotifyData.flags |= kTrayFlagMessage;
    icon->NotifyData.window = list->OwnerWindow;
    return icon;
}

// Keeps the window for icons added later and stores it in the present ones. No request is sent, so
// it belongs before AddToTray.
void SetTrayWindow(uintptr_t window) {
    clTrayIconList* list = EnsureList();
    if (!list) return;
    list->OwnerWindow = window;
    for (clKvexObject* o = GetFirst(list); o; o = o->Next) static_cast<clTrayIcon*>(o)->NotifyData.window = window;
}

bool HandleTrayMessage(uint32_t message, uintptr_t, uintptr_t lParam) {
    if (!TrayIconList) return false;
    bool handled = false;
    const uint32_t mouse = static_cast<uint32_t>(lParam);
    for (clKvexObject* o = GetFirst(TrayIconList); o;) {
        clTrayIcon* icon = static_cast<clTrayIcon*>(o);
        o = o->Next;
        if (icon->NotifyData.callbackMessage != message) continue;
        // A matching icon makes the message handled even if no binding is called.
        handled = true;
        switch (mouse) {
        case WM_KVEX_MOUSE_LEFT_DOWN:
        case WM_KVEX_MOUSE_RIGHT_DOWN:
        case WM_KVEX_MOUSE_MIDDLE_DOWN:
            icon->LastMouseMessage = mouse;
            break;
        case WM_KVEX_MOUSE_LEFT_UP:
            // A click is a button release whose last remembered message is the press of the same
            // button. Press, release, double, release gives a click and a double click; with no
            // handler for the double, the press is still remembered and the second release gives
            // another click.
            if (icon->LastMouseMessage == WM_KVEX_MOUSE_LEFT_DOWN) icon->Fire(kTrayLeftClick);
            break;
        case WM_KVEX_MOUSE_RIGHT_UP:
            if (icon->LastMouseMessage == WM_KVEX_MOUSE_RIGHT_DOWN) icon->Fire(kTrayRightClick);
            break;
        case WM_KVEX_MOUSE_MIDDLE_UP:
            if (icon->LastMouseMessage == WM_KVEX_MOUSE_MIDDLE_DOWN) icon->Fire(kTrayMiddleClick);
            break;
        case WM_KVEX_MOUSE_LEFT_DOUBLE:
            if (icon->Fire(kTrayLeftDouble)) icon->LastMouseMessage = WM_KVEX_MOUSE_LEFT_DOUBLE;
            break;
        case WM_KVEX_MOUSE_RIGHT_DOUBLE:
            if (icon->Fire(kTrayRightDouble)) icon->LastMouseMessage = WM_KVEX_MOUSE_RIGHT_DOUBLE;
            break;
        case WM_KVEX_MOUSE_MIDDLE_DOUBLE:
            if (icon->Fire(kTrayMiddleDouble)) icon->LastMouseMessage = WM_KVEX_MOUSE_MIDDLE_DOUBLE;
            break;
        default:
            break;
        }
        // A handler may have freed the icons (Exit from the menu).
        if (!TrayIconList) break;
    }
    return handled;
}

void FreeTrayIcons() {
    delete TrayIconList;
    TrayIconList = nullptr;
    TrayIcon = nullptr;
}

void SetTrayIconImage(clTrayIcon* icon, uintptr_t handle) {
    if (!icon) return;
    if (!handle) {
        icon->NotifyData.icon = 0;
        icon->NotifyData.flags = 0;
        RemoveFromTray(icon);
        return;
    }
    // An unchanged handle causes no request.
    if (icon->NotifyData.icon == handle) return;
    icon->NotifyData.icon = handle;
    icon->NotifyData.flags |= kTrayFlagIcon;
    if (icon->Added) Tell(kTrayModify, icon->NotifyData);
}

void SetTrayTip(clTrayIcon* icon, const char* text) {
    if (!icon || !text) return;
    size_t n = std::strlen(text);
    // Empty or too long tips are not set; the icon keeps what it had.
    if (n < 1 || n > 63) return;
    std::memset(icon->NotifyData.tip, 0, sizeof(icon->NotifyData.tip));
    std::memcpy(icon->NotifyData.tip, text, n);
    std::memset(icon->NotifyData.wideTip, 0, sizeof(icon->NotifyData.wideTip));
    icon->NotifyData.flags |= kTrayFlagTip;
    if (icon->Added) Tell(kTrayModify, icon->NotifyData);
}

void SetTrayTipText(clTrayIcon* icon, const char16_t* text) {
    if (!icon || !text) return;
    size_t n = 0;
    while (text[n]) ++n;
    if (n < 1 || n > 63) return;
    std::memset(icon->NotifyData.wideTip, 0, sizeof(icon->NotifyData.wideTip));
    std::memcpy(icon->NotifyData.wideTip, text, n * sizeof(char16_t));
    icon->NotifyData.flags |= kTrayFlagTip;
    if (icon->Added) Tell(kTrayModify, icon->NotifyData);
}

// An icon already added gives true without a second request. After a refusal Added stays false, so
// the call can be repeated.
bool AddToTray(clTrayIcon* icon) {
    if (!icon) return false;
    if (!icon->Added && Tell(kTrayAdd, icon->NotifyData)) icon->Added = true;
    return icon->Added;
}

void RemoveFromTray(clTrayIcon* icon) {
    if (!icon || !icon->Added) return;
    Tell(kTrayDelete, icon->NotifyData);
    // Cleared whatever the system answered.
    icon->Added = false;
}

// Adds a binding and replaces none; if a kind has two, Fire calls the one that comes first in the
// list.
void BindTrayEvent(clTrayIcon* icon, int eventKind, TrayHandler handler) {
    if (!icon) return;
    clTrayIconFunction* f = static_cast<clTrayIconFunction*>(icon->AddNew());
    if (!f) return;
    f->EventKind = eventKind;
    f->Handler = std::move(handler);
}

clTrayIcon* CreateMainTrayIcon(uint32_t messageNumber, uintptr_t messageWindow, uintptr_t windowIcon,
                               const char* title, TrayHandler onMenu, TrayHandler onShow) {
    clTrayIcon* icon = AddTrayIcon(messageNumber);
    if (!icon) return nullptr;
    // Set before the image, because UpdateTrayIconImage works on this global.
    TrayIcon = icon;
    UpdateTrayIconImage(windowIcon);
    SetTrayTip(icon, title);
    BindTrayEvent(icon, kTrayRightClick, std::move(onMenu));
    BindTrayEvent(icon, kTrayLeftDouble, std::move(onShow));
    SetTrayWindow(messageWindow);
    // Comes last, so that one add request carries the image, tip and window. A refused request
    // still returns the icon, with Added false.
    AddToTray(icon);
    return icon;
}

void UpdateTrayIconImage(uintptr_t windowIcon) {
    if (TrayIcon) SetTrayIconImage(TrayIcon, windowIcon);
}
