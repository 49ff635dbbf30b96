/*
 * Shows a borderless window with a picture, the version and lines of text placed by their measured
 * size. The constructor makes the controls, InitAbout loads the pictures, connects the clicks and
 * sets the starting places, and ShowAbout applies the current language before it opens the window,
 * so InitAbout has to come first. Applying a language sets the captions, then fits the warning
 * text, then stacks the remaining lines under it. While AutoSize is on, the window's size follows
 * its visible controls; once FitAboutHeight turns it off, the layout of the lines sets the height.
 */
#include "app/form_about_win.h"

#include <shellapi.h>

#include <algorithm>

#include "common/msg_text_win.h"
#include "product_version.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/text.h"

const wchar_t kMakerWebAddress[] = L"http://www.kvex-technology.example";

TFormAbout* AboutForm = nullptr;
// When set, it receives the clicked address in place of the shell. It is static, so one setting
// serves every instance.
std::function<void(HWND owner, const std::wstring& address)> TFormAbout::OpenAddress;

namespace {

constexpr int kTextStep = 24;
// Tops of the visit, rights and address lines where the texts leave them room.
constexpr int kLineTop[3] = {164, 180, 194};

TclUniLabel* MakeLabel(kf::Form* form, int left, int top) {
    auto* l = new TclUniLabel(form);
    l->SetParent(form);
    l->SetLeft(left);
    l->SetTop(top);
    return l;
}

void SetFontColor(kf::Label* label, kf::Color color) {
    label->FontRef().color = color;
    label->FontChanged();
}

void SetLabelCharset(kf::Label* label, int charset) {
    label->FontRef().charset = charset;
    label->FontChanged();
}

}  // namespace

TFormAbout::TFormAbout(kf::Component* owner) : kf::Form(owner, L"TFormAbout", kf::bsNoBorder) {
    SetCaption(L"About");
    SetColor(kf::clWhite);
    SetClientSize(419, 263);
    SetAlwaysOnTop(true);

    ShOutline = new kf::Shape(this);
    ShOutline->SetBrushStyle(kf::bsClear);
    ShOutline->SetBounds(0, 0, 419, 263);
    ShOutline->SetParent(this);
    ShOutline->SetAnchors(kf::akAll);

    ImageAbout = new TclResImage(this);
    ImageAbout->SetAutoSize(false);
    ImageAbout->SetParent(this);
    ImageAbout->SetBounds(1, 1, 417, 260);

    LblAbout = MakeLabel(this, 8, 56);
    LblAbout->SetAutoSize(false);
    LblAbout->SetWordWrap(true);
    LblAbout->SetBounds(8, 56, 264, 113);
    LblVisit = MakeLabel(this, 8, 164);
    LblUrl = MakeLabel(this, 104, 164);
    LblUrl->SetCursor(kf::crHandPoint);
    LblUrl->FontRef().underline = true;
    LblUrl->FontRef().color = kf::Rgb(80, 150, 255);
    LblUrl->FontChanged();
    LblRights = MakeLabel(this, 8, 180);
    LblAddress = MakeLabel(this, 8, 194);

    ImageLogo = new TclResImage(this);
    ImageLogo->SetAutoSize(false);
    ImageLogo->SetTransparent(true);
    ImageLogo->SetParent(this);
    ImageLogo->SetBounds(16, 219, 64, 20);

    LblVendorText = MakeLabel(this, 300, 244);
    LblVendorText->SetAutoSize(false);
    LblVendorText->SetAlignment(kf::taRightJustify);
    LblVendorText->SetBounds(300, 244, 111, 13);
    LblVendorText->FontRef().bold = true;
    LblVendorText->FontChanged();
    LblVendorText->SetAnchors(kf::akRight | kf::akBottom);
}

bool TFormAbout::InitAbout() {
    ImageAbout->SetImageId(IDB_ABOUT_PICTURE);
    ImageAbout->SetAutoSize(true);
    ImageLogo->SetAutoSize(true);
    AutoSize = true;
    ApplyAutoSize();

    VersionLabel = new TclUniLabel(this);
    VersionLabel->SetParent(this);
    VersionLabel->FontRef().height = 16;
    VersionLabel->FontRef().bold = true;
    VersionLabel->FontChanged();
    VersionLabel->SetCaption(L"Ver " + WidenLatin1(FormatVersionText(KVEX_VERSION_NUMBER)));
    VersionLabel->SetVisible(true);

    // A click goes to the control under the mouse, so each one needs the handler as well as the
    // form. LblUrl is left out because it opens the address instead.
    for (kf::Control* c : std::initializer_list<kf::Control*>{ShOutline, ImageAbout, ImageLogo, VersionLabel, LblAbout,
                                                             LblAddress, LblRights, LblVisit, LblVendorText})
        c->OnClick = [this](kf::Component*) { CloseClick(); };
    OnClick = [this](kf::Component*) { CloseClick(); };
    LblUrl->OnClick = [this](kf::Component*) { LblUrlClick(); };

    // Start-up settings.
    LblVendorText->SetCaption(std::wstring());
    LblUrl->SetCaption(kMakerWebAddress);
    VersionLabel->SetLeft(180);
    VersionLabel->SetTop(45);
    LblAbout->SetTop(65);
    TextWidth = 220;
    // White also replaces the blue the constructor gave LblUrl; its underline stays.
    for (kf::Label* l : std::initializer_list<kf::Label*>{VersionLabel, LblUrl, LblAddress, LblRights, LblVisit, LblAbout})
        SetFontColor(l, kf::clWhite);
    // Reports only whether the main picture was loaded; the window is set up in either case.
    return !ImageAbout->Picture().Empty();
}

void TFormAbout::ApplyAutoSize() {
    if (!AutoSize) return;
    int w = 0, h = 0;
    for (kf::Control* c : Controls()) {
        // Hidden controls do not count towards the size. If nothing visible has an extent, the
        // window keeps the size it had.
        if (!c->GetVisible()) continue;
        w = std::max(w, c->GetLeft() + c->GetWidth());
        h = std::max(h, c->GetTop() + c->GetHeight());
    }
    if (w > 0 && h > 0) SetClientSize(w, h);
}

void TFormAbout::FitAboutHeight() {
    ImageLogo->SetVisible(false);
    AutoSize = false;
    // The hidden logo still marks the lower edge: at top 219 and 20 tall it gives 219 + 20 + 8 =
    // 247.
    SetClientHeight(ImageLogo->GetTop() + ImageLogo->GetHeight() + 8);
}

void TFormAbout::ShowAbout() {
    if (GetVisible()) return;
    // The texts first: their lines may make the window taller, and it is centred at its size.
    ApplyAboutLanguage();
    CentreOverMainForm(this);
    ShowModal();
}

void TFormAbout::ApplyAboutLanguage() {
    const int charset = GetLanguageCharset();
    for (kf::Label* l : std::initializer_list<kf::Label*>{LblAbout, LblVisit, LblRights, LblAddress})
        SetLabelCharset(l, charset);
    LblAbout->SetCaption(Text(kMsgAboutWarning));
    LblVisit->SetCaption(Text(kMsgVisitUs));
    LblRights->SetCaption(Text(kMsgRights));
    LblAddress->SetCaption(Text(kMsgAddress));
    LblUrl->SetLeft(LblVisit->GetLeft() + LblVisit->GetWidth() + 8);
    // Back to the standard place first: an earlier language may have pushed this line down, and
    // FitAboutText measures its room against it.
    LblVisit->SetTop(kLineTop[0]);
    FitAboutText();
    LayoutAboutLines();
    Invalidate();
}

RECT TFormAbout::ArtworkRect() const {
    // The computer, the two disks, their arrows and bay letters of picture 21400 (drawn at 286..408
    // across and 62..237 down), one pixel in for the picture's place, with a small margin.
    const int x = ImageAbout->GetLeft(), y = ImageAbout->GetTop();
    return RECT{x + 282, y + 58, x + 412, y + 240};
}

// With the picture at left 1 this is 1 + 282 - 6 = 277, which leaves a column of 269 for lines
// starting at 8.
int TFormAbout::TextColumnRight() const { return ArtworkRect().left - 6; }

void TFormAbout::LayoutAboutLines() {
    const int left = LblVisit->GetLeft(), column = TextColumnRight() - left;
    // A line wider than the column wraps at the column's width.
    auto wrap = [column](kf::Label* l) {
        // Wrapping from an earlier language has to be off first, so that auto-sizing gives the
        // width of the text on one line.
        l->SetWordWrap(false);
        l->SetAutoSize(true);
        if (l->GetWidth() <= column) return;
        l->SetWidth(column);
        l->SetWordWrap(true);
    };
    for (kf::Label* l : std::initializer_list<kf::Label*>{LblVisit, LblUrl, LblRights, LblAddress}) wrap(l);
    // Normally the standard top, but a taller warning text pushes the line down: top 65 and height
    // 113 give 65 + 113 + 4 = 182 instead of 164.
    int top = std::max(LblVisit->GetTop(), LblAbout->GetTop() + LblAbout->GetHeight() + 4);
    LblVisit->SetTop(top);
    int below = top + LblVisit->GetHeight();
    // The address beside "visit" when it fits the column, else on the line under it.
    const int urlLeft = LblVisit->GetLeft() + LblVisit->GetWidth() + 8;
    if (urlLeft + LblUrl->GetWidth() <= TextColumnRight()) {
        LblUrl->SetLeft(urlLeft);
        LblUrl->SetTop(top);
        below = std::max(below, top + LblUrl->GetHeight());
    } else {
        LblUrl->SetLeft(left);
        LblUrl->SetTop(below + 2);
        below = LblUrl->GetTop() + LblUrl->GetHeight();
    }
    // Each line keeps its standard top unless the one above reaches too far. If the visit line
    // ends at 195, this one moves from 180 to 197, and with a height of 13 it puts the address at
    // 212.
    LblRights->SetTop(std::max(kLineTop[1], below + 2));
    LblAddress->SetTop(std::max(kLineTop[2], LblRights->GetTop() + LblRights->GetHeight() + 2));
    const int bottom = LblAddress->GetTop() + LblAddress->GetHeight() + 8;
    if (!AutoSize) SetClientHeight(std::max(ImageLogo->GetTop() + ImageLogo->GetHeight() + 8, bottom));
}

void TFormAbout::FitAboutText() {
    LblAbout->SetHeight(LblVisit->GetTop() - LblAbout->GetTop() - 4);
    // A text that does not fit even across the whole window stops growing at the window's edge
    // (clipped above the "visit" line) instead of widening without end.
    const int widest = std::max(TextWidth, TextColumnRight() - LblAbout->GetLeft());
    int w = TextWidth;
    for (;;) {
        LblAbout->SetWidth(w);
        // Turning auto-size on makes the label take the height its text needs at this width; it is
        // turned off again before the next width is set.
        LblAbout->SetAutoSize(true);
        if (LblAbout->GetTop() + LblAbout->GetHeight() < LblVisit->GetTop()) break;
        LblAbout->SetAutoSize(false);
        if (w + kTextStep > widest) {
            // Not above the visit line even across the whole column: the text takes the height it
            // needs there and the lines under it move down (LayoutAboutLines).
            LblAbout->SetWidth(w);
            LblAbout->SetAutoSize(true);
            break;
        }
        w += kTextStep;
    }
    // Freezes the size found, which LayoutAboutLines then reads.
    LblAbout->SetAutoSize(false);
}

void TFormAbout::LblUrlClick() {
    // The caption itself is what gets opened, so it has to remain a complete address.
    const std::wstring address = LblUrl->GetCaption();
    HWND owner = kf::App()->Handle();
    if (OpenAddress) {
        OpenAddress(owner, address);
        return;
    }
    ShellExecuteW(owner, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void TFormAbout::CloseClick() { Close(); }
