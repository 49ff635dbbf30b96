// The warning shown when the dock's bay probe could not put a disk's sector 62 back.
#include <string>

#include "app/main_page_list_win.h"
#include "common/msg_list.h"
#include "controls/msg_dialog_win.h"
#include "devices/disk.h"

void clMainPageList::ShowProbeRestoreFault(clDisk* disk) {
    const char16_t* format = GetMessageText(kMsgBayTestRestoreFailed);
    if (!format || !disk) return;
    std::string number = std::to_string(disk->DeviceNumber);
    std::u16string text(number.begin(), number.end());
    ShowWarning(FormatWithText(format, text.c_str()));
}
