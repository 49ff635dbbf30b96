// The loading window shown behind the start-up of the main program.
#pragma once
#include "controls/form_utils_win.h"

class TFormLoading : public kf::Form {
public:
    explicit TFormLoading(kf::Component* owner);

    kf::Shape* ShBack = nullptr;
    kf::Label* LblLoading = nullptr;
    kf::ProgressBar* ProgressBar = nullptr;

    void SetProgress(int percent);
    int GetProgress() const { return ProgressBar->GetPosition(); }
};
