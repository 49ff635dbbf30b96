/*
 * Turns the clone's figures into text for the panel's labels and the tray tip, in the current
 * language. The panel class decides what is shown or hidden and passes it to virtual setters that
 * the window side fills in. A message absent from the language table never stops the display: each
 * formatter falls back to plainer text or null.
 */
#include "app/process_panel.h"

#include "common/msg_list.h"
#include "winsupport/text.h"

const char16_t* GetPanelMessage(int id, int number) {
    const char16_t* text = GetMessageText(id);
    if (!text) return nullptr;
    return FormatWithNumber(text, number);
}

std::wstring FormatBytesPair(uint64_t done, uint64_t total) {
    const std::wstring pair = WidenLatin1(FormatSizePair(done, total));
    const char16_t* format = GetMessageText(kMsgBytesPair);
    if (!format) return pair + L" Bytes";
    std::wstring text(format, format + std::char_traits<char16_t>::length(format));
    const size_t at = text.find(L"%s");
    // A translation without the %s mark is put after the figures, so they are never lost.
    if (at == std::wstring::npos) return pair + L" " + text;
    return text.replace(at, 2, pair);
}

std::u16string FormatTrayProgress(const char16_t* title, double percent, double secondsLeft) {
    std::u16string tip = title ? title : u"";
    if (percent < 0) return tip;
    if (percent > 100) percent = 100;
    // The fraction is cut off, not rounded: 99.9 gives "99%", and "100%" appears only when the
    // percent really reaches 100.
    const std::string whole = std::to_string(int(percent)) + "%";
    const std::u16string percentText(whole.begin(), whole.end());
    // A negative estimate is shown as no time left.
    const char* duration = FormatDuration(secondsLeft > 0 ? secondsLeft : 0);
    const std::u16string left(duration, duration + std::char_traits<char>::length(duration));
    const char16_t* format = GetMessageText(kMsgTrayProgress);
    const char16_t* text = format ? FormatWithTexts(format, percentText.c_str(), left.c_str()) : nullptr;
    if (text) tip += u": " + std::u16string(text);
    return tip;
}

void clCustomProcessPanel::SetOverallProgress(double percent) {
    SetBarPercent(percent);
    ProcessMessages();
}

void clCustomProcessPanel::ClearPanel() {
    SetOverallProgress(0);
    // Runs up to kPanelValueCount, so a value added before that entry is cleared too.
    for (int i = 0; i < kPanelValueCount; ++i) SetValueText(clPanelValue(i), std::wstring());
}

void clCustomProcessPanel::ShowTimes(double elapsedSeconds, double totalSeconds) {
    if (totalSeconds != 0) SetValueText(kPanelTotal, WidenLatin1(FormatDuration(totalSeconds)));
    if (elapsedSeconds != 0) SetValueText(kPanelElapsed, WidenLatin1(FormatDuration(elapsedSeconds)));
}

void clCustomProcessPanel::ShowReadBytes(uint64_t done, uint64_t total) {
    if (total != 0) {
        // The text is set before the group is shown, so an old figure does not appear first.
        SetValueText(kPanelRead, FormatBytesPair(done, total));
        SetReadVisible(true);
    } else {
        SetReadVisible(false);
    }
}

void clCustomProcessPanel::ShowWriteBytes(uint64_t done, uint64_t total) {
    if (total != 0) {
        SetValueText(kPanelWrite, FormatBytesPair(done, total));
        SetWriteVisible(true);
    } else {
        SetWriteVisible(false);
    }
}
