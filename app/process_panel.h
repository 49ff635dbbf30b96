// The progress panel of the clone: total and elapsed time, bytes read and written, the overall bar
// and the status line. Portable: the window side puts the texts into its labels.
#pragma once

#include <cstdint>
#include <string>

// Value labels of the panel.
enum clPanelValue : int { kPanelTotal = 0, kPanelElapsed, kPanelRead, kPanelWrite, kPanelValueCount };

class clCustomProcessPanel {
public:
    virtual ~clCustomProcessPanel() = default;

    // Time captions and values, the read and write groups, bar, Cancel and status line.
    virtual void SetPanelVisible(bool visible) {}
    virtual void SetReadVisible(bool visible) {}
    virtual void SetWriteVisible(bool visible) {}
    virtual void ApplyPanelLanguage() {}
    virtual void SetStatusText(const std::wstring& text) {}

    // The bar := percent, then pending window messages are processed once.
    void SetOverallProgress(double percent);
    // The bar at 0 and the four values empty.
    void ClearPanel();
    // A zero value leaves its label as it was.
    void ShowTimes(double elapsedSeconds, double totalSeconds);
    // "done / total Bytes" with the group shown; a zero total hides the group.
    void ShowReadBytes(uint64_t done, uint64_t total);
    void ShowWriteBytes(uint64_t done, uint64_t total);

protected:
    virtual void SetBarPercent(double percent) {}
    virtual void SetValueText(clPanelValue value, const std::wstring& text) {}
    virtual void ProcessMessages() {}
};

// Text of message `id` from the current language table, a %i filled with `number`; null when
// the table has no such message.
const char16_t* GetPanelMessage(int id, int number = 0);

// "1.50G / 20.00G Bytes", in the words of the current language.
std::wstring FormatBytesPair(uint64_t done, uint64_t total);
// The tray tip while a clone runs: "<title>: " and kMsgTrayProgress with the whole percent and the
// time left (FormatDuration); the title alone for a negative percent.
std::u16string FormatTrayProgress(const char16_t* title, double percent, double secondsLeft);
