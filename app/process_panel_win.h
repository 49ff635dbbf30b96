// The progress panel's controls on the main form: time and byte figures in the left panel, the
// overall bar and the status line over the separator, and Cancel at the bottom right.
#pragma once

#include "app/process_panel.h"
#include "controls/form_utils_win.h"

class clMainProcessPanel : public clCustomProcessPanel {
public:
    // Creates the controls, hidden; `separator` is the main window's separator line.
    clMainProcessPanel(kf::Form* form, kf::Shape* separator);

    void SetPanelVisible(bool visible) override;
    void SetReadVisible(bool visible) override;
    void SetWriteVisible(bool visible) override;
    void ApplyPanelLanguage() override;
    void SetStatusText(const std::wstring& text) override;

    TclUniLabel* ReadCaption = nullptr;
    TclLabel* ReadValue = nullptr;
    TclUniLabel* WriteCaption = nullptr;
    TclLabel* WriteValue = nullptr;
    TclUniLabel* TotalCaption = nullptr;
    TclLabel* TotalValue = nullptr;
    TclUniLabel* ElapsedCaption = nullptr;
    TclLabel* ElapsedValue = nullptr;
    TclLabelButton* CancelButton = nullptr;
    TclStdProgress* ProgressBar = nullptr;
    TclUniLabel* StatusLabel = nullptr;
    kf::Form* Form;

    // Every control was made.
    bool Complete() const;

protected:
    void SetBarPercent(double percent) override;
    void SetValueText(clPanelValue value, const std::wstring& text) override;
    void ProcessMessages() override;
};
