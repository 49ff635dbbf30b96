/*
 * Builds the small start-up window and moves its progress bar as the page list reports its steps.
 */
#include "app/form_loading_win.h"

TFormLoading::TFormLoading(kf::Component* owner) : kf::Form(owner, L"TFormLoading", kf::bsNoBorder) {
    SetCaption(L"Loading");
    SetClientSize(361, 105);
    SetColor(kf::clWhite);

    ShBack = new kf::Shape(this);
    ShBack->SetBounds(0, 0, 361, 105);
    ShBack->SetParent(this);
    ShBack->SetAnchors(kf::akAll);

    LblLoading = new kf::Label(this);
    LblLoading->SetAutoSize(false);
    LblLoading->SetTransparent(true);
    LblLoading->SetAlignment(kf::taCenter);
    LblLoading->SetParent(this);
    LblLoading->FontRef().bold = true;
    LblLoading->FontRef().color = kf::clWhite;
    LblLoading->SetCaption(L"Loading ...");
    LblLoading->FontChanged();
    // Caption and bar share left 8 and width 345, which leaves 8 pixels at the right of the 361
    // wide window; the bar ends at 64, above the caption at 72.
    LblLoading->SetBounds(8, 72, 345, 16);

    ProgressBar = new kf::ProgressBar(this);
    ProgressBar->TrackColor = kf::clWhite;
    ProgressBar->BarColorFrom = 0x505050;
    ProgressBar->BarColorTo = kf::clBlack;
    ProgressBar->SetBounds(8, 48, 345, 16);
    ProgressBar->SetParent(this);

    CentreOnScreen();
}

void TFormLoading::SetProgress(int percent) {
    ProgressBar->SetPosition(percent);
    // Update follows the new position at once because start-up work goes on without returning to
    // the message loop.
    Update();
}
