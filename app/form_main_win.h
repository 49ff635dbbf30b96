// The main form of Replikon.
#pragma once
#include "controls/form_utils_win.h"

class TFormMain : public kf::Form {
public:
    explicit TFormMain(kf::Component* owner);
    ~TFormMain() override;

    kf::PopupMenu* PopupMenuMain = nullptr;
    kf::MenuItem* muShow = nullptr;
    kf::MenuItem* muSetup = nullptr;
    kf::MenuItem* muHelp = nullptr;
    kf::MenuItem* muAbout = nullptr;
    kf::MenuItem* muLastReport = nullptr;  // opens the newest clone report; disabled while there is none
    kf::MenuItem* muExit = nullptr;
    kf::ImageList* ImageListIcon = nullptr;

    // Frees MainPageList (the form's destroy handler).
    void FormDestroy(kf::Component* sender);
    // True when the page list was built; false when start-up failed and the application terminates.
    bool Started() const { return started_; }

private:
    bool started_ = false;
};

// Builds the form with its page list; false when MainPageList's Init failed (the application has
// then been asked to terminate).
TFormMain* CreateMainForm();
