// The shell's notification area.
#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "app/tray.h"
#include "app/tray_platform.h"

namespace {

class clShellTray : public clTraySystem {
public:
    bool Notify(int request, const TrayNotifyData& d) override {
        NOTIFYICONDATAA data;
        std::memset(&data, 0, sizeof(data));
        static_assert(sizeof(NOTIFYICONDATAA) >= 488, "notify record too small");
        data.cbSize = 488;
        data.hWnd = reinterpret_cast<HWND>(d.window);
        data.uID = d.id;
        data.uFlags = d.flags;
        data.uCallbackMessage = d.callbackMessage;
        data.hIcon = reinterpret_cast<HICON>(d.icon);
        std::memcpy(data.szTip, d.tip, sizeof(data.szTip) - 1);
        DWORD message = request == kTrayAdd ? NIM_ADD : request == kTrayModify ? NIM_MODIFY : NIM_DELETE;
        if (d.wideTip[0]) {
            // A tip in any language goes through the Unicode form of the same record.
            NOTIFYICONDATAW wide;
            std::memset(&wide, 0, sizeof(wide));
            wide.cbSize = NOTIFYICONDATAW_V2_SIZE;
            wide.hWnd = data.hWnd;
            wide.uID = data.uID;
            wide.uFlags = data.uFlags;
            wide.uCallbackMessage = data.uCallbackMessage;
            wide.hIcon = data.hIcon;
            std::memcpy(wide.szTip, d.wideTip, sizeof(wide.szTip) - sizeof(wchar_t));
            return Shell_NotifyIconW(message, &wide) != FALSE;
        }
        return Shell_NotifyIconA(message, &data) != FALSE;
    }
};

}  // namespace

clTraySystem* DefaultTraySystem() {
    // Built on the first call and kept until the program ends, so callers never delete it.
    static clShellTray shell;
    return &shell;
}
