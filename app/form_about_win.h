// The about window: product picture, version, the warning text fitted above the "visit" line, the
// maker's web address and the rights and address lines. A click anywhere but the address closes it.
#pragma once

#include <functional>
#include <string>

#include "controls/form_utils_win.h"

// The maker's web address shown in LblUrl.
extern const wchar_t kMakerWebAddress[];

class TFormAbout : public kf::Form {
public:
    explicit TFormAbout(kf::Component* owner);

    kf::Shape* ShOutline = nullptr;
    TclResImage* ImageAbout = nullptr;
    TclUniLabel* LblAbout = nullptr;
    TclUniLabel* LblVisit = nullptr;
    TclUniLabel* LblUrl = nullptr;
    TclUniLabel* LblRights = nullptr;
    TclUniLabel* LblAddress = nullptr;
    TclResImage* ImageLogo = nullptr;
    TclUniLabel* LblVendorText = nullptr;
    TclUniLabel* VersionLabel = nullptr;
    // Width from which the warning text is fitted.
    int TextWidth = 264;
    // While on, the window's client area follows its controls' extents.
    bool AutoSize = false;

    // At creation: pictures, version label, the click handlers and the start-up settings; false when
    // a part is missing.
    bool InitAbout();
    // Hides the logo and ends the client area 8 pixels below it.
    void FitAboutHeight();
    // Centred over the main form, relabelled and shown modally (nothing when already visible).
    void ShowAbout();
    void ApplyAboutLanguage();
    // The narrowest width (from TextWidth in steps of 24) at which the warning text ends above LblVisit.
    void FitAboutText();
    // Places the visit line, the web address, the rights and the address lines one under the other
    // in the text column (left of the picture's drawing), each wrapped to the column, the visit line
    // no higher than the warning text's end; the window grows when they need more room.
    void LayoutAboutLines();
    // Where the picture carries its drawing (client coordinates): texts stay off it.
    RECT ArtworkRect() const;
    // The right edge of the text column.
    int TextColumnRight() const;
    // Opens the web address with the shell.
    void LblUrlClick();
    // Sizes the client area to the controls when AutoSize is on.
    void ApplyAutoSize();

    // What opens the address: (owner window, address). Null: the shell's "open" verb, shown normally.
    static std::function<void(HWND owner, const std::wstring& address)> OpenAddress;

private:
    void CloseClick();
};

// Process-wide about window (made by the main page list's BuildWindow).
extern TFormAbout* AboutForm;
