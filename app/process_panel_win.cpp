#include "app/process_panel_win.h"

#include <algorithm>

#include "common/msg_text_win.h"
#include "app/page_disk_to_disk_win.h"

namespace {

// A line of the label's font stands whole in it (the rows are 20 pixels apart).
void FitLineHeight(kf::Label* label) {
    label->kf::Control::SetHeight(std::max(16, int(kf::MeasureText(label->GetFont(), L"Ag").cy)));
}

template <class L>
L* MakeLabel(kf::Form* form, int top, bool right) {
    auto* l = new L(form);
    l->SetParent(form);
    l->SetTransparent(true);
    l->kf::Label::SetAutoSize(false);
    l->kf::Control::SetBounds(8, top, 157, 16);
    l->FontRef().color = kf::clWhite;
    l->FontChanged();
    FitLineHeight(l);
    if (right) {
        l->SetAlignment(kf::taRightJustify);
        l->SetCaption(L" ");
    }
    l->kf::Control::SetVisible(false);
    return l;
}

void SetCharset(kf::Label* label, int charset) {
    if (!label) return;
    label->FontRef().charset = charset;
    label->FontChanged();
}


}  // namespace

clMainProcessPanel::clMainProcessPanel(kf::Form* form, kf::Shape* separator) : Form(form) {
    ReadCaption = MakeLabel<TclUniLabel>(form, 409, false);
    ReadValue = MakeLabel<TclLabel>(form, 429, true);
    WriteCaption = MakeLabel<TclUniLabel>(form, 449, false);
    WriteValue = MakeLabel<TclLabel>(form, 469, true);
    TotalCaption = MakeLabel<TclUniLabel>(form, 329, false);
    TotalValue = MakeLabel<TclLabel>(form, 349, true);
    ElapsedCaption = MakeLabel<TclUniLabel>(form, 369, false);
    ElapsedValue = MakeLabel<TclLabel>(form, 389, true);
    CancelButton = CreateBottomRightButton(form, separator ? separator->GetTop() : form->GetClientHeight() - 64);

    ProgressBar = new TclStdProgress(form);
    ProgressBar->SetParent(form);
    if (separator) {
        ProgressBar->SetLeft(separator->GetLeft());
        ProgressBar->SetWidth(separator->GetWidth());
        ProgressBar->SetTop(separator->GetTop() - 32);
    }
    ProgressBar->SetHeight(24);
    ProgressBar->SetAnchors(kf::akLeft | kf::akRight | kf::akBottom);
    ProgressBar->SetForeColor(kf::Rgb(43, 150, 36));
    ProgressBar->SetBackColor(kf::Rgb(1, 44, 26));
    ProgressBar->GetFont().color = kf::clWhite;
    ProgressBar->Gauge->FontChanged();
    ProgressBar->SetBorderStyle(0);
    ProgressBar->SetVisible(false);

    StatusLabel = new TclUniLabel(form);
    StatusLabel->SetParent(form);
    StatusLabel->SetAutoSize(false);
    StatusLabel->SetEndEllipsis(true);
    if (separator) {
        StatusLabel->SetLeft(separator->GetLeft());
        StatusLabel->SetWidth(separator->GetWidth());
    }
    StatusLabel->FontRef().color = kf::clWhite;
    StatusLabel->FontChanged();
    FitLineHeight(StatusLabel);
    StatusLabel->SetAnchors(kf::akLeft | kf::akRight | kf::akBottom);
    StatusLabel->SetVisible(false);
}

bool clMainProcessPanel::Complete() const {
    return ReadCaption && ReadValue && WriteCaption && WriteValue && TotalCaption && TotalValue && ElapsedCaption &&
           ElapsedValue && CancelButton && ProgressBar && StatusLabel;
}

void clMainProcessPanel::SetPanelVisible(bool visible) {
    for (kf::Label* l : {static_cast<kf::Label*>(TotalCaption), static_cast<kf::Label*>(TotalValue),
                         static_cast<kf::Label*>(ElapsedCaption), static_cast<kf::Label*>(ElapsedValue)})
        l->SetVisible(visible);
    // The read and write pairs are set here too, so a caller that wants one of them hidden calls
    // SetReadVisible or SetWriteVisible after this method.
    SetReadVisible(visible);
    SetWriteVisible(visible);
    ProgressBar->SetVisible(visible);
    CancelButton->SetVisible(visible);
    StatusLabel->SetVisible(visible);
}

void clMainProcessPanel::SetReadVisible(bool visible) {
    ReadCaption->SetVisible(visible);
    ReadValue->kf::Label::SetVisible(visible);
}

void clMainProcessPanel::SetWriteVisible(bool visible) {
    WriteCaption->SetVisible(visible);
    WriteValue->kf::Label::SetVisible(visible);
}

void clMainProcessPanel::ApplyPanelLanguage() {
    const int charset = Form->GetFont().charset;
    for (kf::Label* l : {static_cast<kf::Label*>(ReadCaption), static_cast<kf::Label*>(WriteCaption),
                         static_cast<kf::Label*>(TotalCaption), static_cast<kf::Label*>(ElapsedCaption),
                         static_cast<kf::Label*>(CancelButton), static_cast<kf::Label*>(StatusLabel)})
        SetCharset(l, charset);
    for (kf::Label* l : {static_cast<kf::Label*>(ReadCaption), static_cast<kf::Label*>(ReadValue),
                         static_cast<kf::Label*>(WriteCaption), static_cast<kf::Label*>(WriteValue),
                         static_cast<kf::Label*>(TotalCaption), static_cast<kf::Label*>(TotalValue),
                         static_cast<kf::Label*>(ElapsedCaption), static_cast<kf::Label*>(ElapsedValue),
                         static_cast<kf::Label*>(StatusLabel)})
        FitLineHeight(l);
    ReadCaption->SetCaption(Text(kMsgRead));
    WriteCaption->SetCaption(Text(kMsgWrite));
    TotalCaption->SetCaption(Text(kMsgTotalTime));
    ElapsedCaption->SetCaption(Text(kMsgTimeElapse));
    CancelButton->SetCaption(Text(kMsgCancel));
}

void clMainProcessPanel::SetStatusText(const std::wstring& text) {
    // An equal text is not set again, so frequent calls with the same status leave the label
    // untouched.
    if (StatusLabel->GetCaption() != text) StatusLabel->SetCaption(text);
}

void clMainProcessPanel::SetBarPercent(double percent) { ProgressBar->SetProgress(percent); }

void clMainProcessPanel::SetValueText(clPanelValue value, const std::wstring& text) {
    // The order must match the numbering of clPanelValue, because the value is used as the index.
    TclLabel* labels[kPanelValueCount] = {TotalValue, ElapsedValue, ReadValue, WriteValue};
    if (value < 0 || value >= kPanelValueCount) return;
    labels[value]->SetCaption(text);
}

// Handlers of waiting messages, such as a click on Cancel, can run inside this call.
void clMainProcessPanel::ProcessMessages() { kf::App()->ProcessMessages(); }
