// The drive header first: windows.h defines a GetFreeSpace macro.
#include "devices/disk.h"
#include "devices/drive.h"

#include "app/disk_box_win.h"
#include "app/health_text.h"

#include <algorithm>
#include "common/msg_list.h"

// Read by the functions below whenever a disk is shown or refreshed, so the page list has to fill
// it first. While SystemDisk is null no disk counts as the system disk, and while Drives is null
// the icon falls back to the root C:\.
clDiskBoxContext DiskBoxContext;

namespace {

// The colour value keeps blue in the high byte and red in the low one: 0x4F is blue 79, 0x6E green
// 110, 0x21 red 33.
constexpr kf::Color kBoxColor = 0x4F6E21;       // RGB(33,110,79)
constexpr kf::Color kBarFore = 0x24962B;        // RGB(43,150,36)
constexpr kf::Color kBarBack = 0x1A2C01;        // RGB(1,44,26)
constexpr kf::Color kHealthMarkColor = 0x00FFFF;  // RGB(255,255,0)

// Edits the font in place through FontRef, so FontChanged has to follow. The colour is reset to
// white too; a caller that wants another one sets it afterwards, as CreateDiskBox does for the
// health mark.
void UseArial(kf::Control* c, int height = -11, bool bold = false) {
    kf::Font& f = c->FontRef();
    f.name = L"Arial";
    f.height = height;
    f.bold = bold;
    f.charset = 0;
    f.color = kf::clWhite;
    c->FontChanged();
}

}  // namespace

// The first call only asks for the length, the second fills the string. The length is passed
// explicitly, so no terminator is counted. Empty text returns early because the API treats a zero
// length as an error; a failed conversion gives an empty string.
std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &w[0], n);
    return w;
}

// ---------------------------------------------------------------------------------------------
// Blocks

TclSubItemDrive::TclSubItemDrive(kf::Component* owner) : TclCustomControl(owner) {
    UseArial(this);
    Box = new TclCustomBox(this);
    Text = new TclLabel(this);
    Text->SetAutoSize(false);
    Text->SetEndEllipsis(false);
    Text->SetWordWrap(true);
    Text->SetShowHint(true);
    UseArial(Text);
    UpdateColors();
}

// Box and Text sit on the form beside this control, not inside it, so parent, visibility, stacking
// and bounds each have to be handed on to them.
void TclSubItemDrive::SetParent(kf::Form* parent) {
    Box->SetParent(parent);
    Text->SetParent(parent);
    kf::Font& f = Text->FontRef();
    // Assigns through the reference: the label takes over the block's whole font, and FontChanged
    // then makes it known.
    f = GetFont();
    Text->FontChanged();
    Text->SetAutoSize(false);
    Text->SetShowHint(true);
    Box->SetPenColor(GetFont().color);
    UpdateColors();
    FitText();
}

void TclSubItemDrive::SetVisible(bool visible) {
    kf::Control::SetVisible(visible);
    Box->SetVisible(visible);
    Text->SetVisible(visible);
}

void TclSubItemDrive::BringToFront() {
    // The box goes first so that the text ends up above it; the other way round the filled box
    // would cover the text.
    Box->BringToFront();
    Text->BringToFront();
}

void TclSubItemDrive::SetTextLeft(int x) { Text->SetLeft(x); }
void TclSubItemDrive::SetTextWidth(int w) {
    Text->SetWidth(w);
    FitText();
}

void TclSubItemDrive::GeometryChanged() {
    kf::Control::SetBounds(Left, Top, Width, Height);
    Box->SetBounds(Left, Top, Width, Height);
    const int before = Text->GetWidth();
    // The text is inset by 4 pixels at the sides and 2 above and below. A block narrower than that
    // is clamped: width 6 would give -2 and becomes 0.
    Text->SetBounds(Left + 4, Top + 2, Width - 8 > 0 ? Width - 8 : 0, Height - 4 > 0 ? Height - 4 : 0);
    // The choice of forms depends on the width alone, so a move or a change of height needs no new
    // measuring.
    if (Text->GetWidth() != before) FitText();
}

void TclSubItemDrive::ColorsChanged() {
    Box->SetPenColor(PenColor);
    Box->SetBrushColor(FillColor);
}

namespace {

// The UTF-16 form wins over the code page one. wchar_t has 16 bits on Windows, so copying unit by
// unit loses nothing.
std::wstring FormText(const clPartitionBlock::TextForm& form) {
    return form.Wide.empty() ? AnsiToWide(form.Ansi) : std::wstring(form.Wide.begin(), form.Wide.end());
}

}  // namespace

// The hint gets the whole text, with the first form of each line, before FitText runs: without
// line forms FitText takes the caption straight from the hint.
void TclSubItemDrive::TextChanged() {
    std::wstring full;
    if (LineForms.empty()) {
        full = std::wstring(NameLine.begin(), NameLine.end()) + AnsiToWide(Caption);
    } else {
        for (size_t i = 0; i < LineForms.size(); ++i)
            full += (i ? L"\r\n" : L"") + (LineForms[i].empty() ? std::wstring() : FormText(LineForms[i][0]));
    }
    Text->SetHint(full);
    FitText();
}

void TclSubItemDrive::FitText() {
    if (LineForms.empty()) {
        Text->SetCaption(Text->GetHint());
        return;
    }
    // Each line in its longest form that fits the block; a line no form fits stays empty (the
    // hint keeps the whole text).
    const int room = Text->GetWidth();
    std::wstring shown;
    for (size_t i = 0; i < LineForms.size(); ++i) {
        std::wstring line;
        // The first form that fits wins, so the forms have to be ordered from longest to shortest.
        // With 60 pixels of room and forms 90, 70 and 50 wide, the third is shown.
        for (const TextForm& form : LineForms[i]) {
            const std::wstring text = FormText(form);
            if (kf::MeasureText(Text->GetFont(), text).cx <= room) {
                line = text;
                break;
            }
        }
        // The line break is added even when the line stayed empty, so the lines after it keep
        // their places.
        shown += (i ? L"\r\n" : L"") + line;
    }
    Text->SetCaption(shown);
}

TclSubItemDestDrive::TclSubItemDestDrive(kf::Component* owner) : TclSubItemDrive(owner) {
    Bar = new TclStdProgress(this);
    // The inherited SetVisible does not touch the bar, so showing or hiding the row leaves the
    // bar's own state alone.
    Bar->SetVisible(false);
    Bar->SetBorderStyle(0);
    Bar->SetForeColor(kBarFore);
    Bar->SetBackColor(kBarBack);
}

void TclSubItemDestDrive::SetParent(kf::Form* parent) {
    TclSubItemDrive::SetParent(parent);
    Bar->SetParent(parent);
}

void TclSubItemDestDrive::BringToFront() {
    TclSubItemDrive::BringToFront();
    // Raised last, the bar lies above both the box and the text.
    Bar->BringToFront();
}

void TclSubItemDestDrive::GeometryChanged() {
    TclSubItemDrive::GeometryChanged();
    // One pixel in on each side, so the outline of the box stays visible around the bar.
    Bar->SetTop(Top + 1);
    Bar->SetLeft(Left + 1);
    Bar->SetWidth(Width - 2 > 0 ? Width - 2 : 0);
    Bar->SetHeight(Height - 2 > 0 ? Height - 2 : 0);
}

// ---------------------------------------------------------------------------------------------
// Rows

TclListItemDisk::TclListItemDisk(kf::Component* owner) : TclListItem(owner) {
    UseArial(this);
    // Has to be set before the frame's height is derived from it below.
    RowHeight = kRowHeight;
    DiskNameLabel = new TclLabel(this);
    SizeLabel = new TclLabel(this);
    RowFrame = new TclCustomBox(this);
    for (TclLabel* l : {DiskNameLabel, SizeLabel}) {
        UseArial(l);
        // One line of the font, whole.
        l->SetBounds(0, 0, kRowLabelArea - 6, std::max(14, int(kf::MeasureText(l->GetFont(), L"Ag").cy)));
    }
    // With a clear brush the frame draws only its border and does not paint over what lies inside
    // it.
    RowFrame->SetBrushStyle(kf::bsClear);
    RowFrame->SetPenColor(GetFont().color);
    RowFrame->SetHeight(RowHeight - 4);
}

// The blocks have to go while this class is still whole: from the base class destructor a virtual
// call would no longer reach the DeleteBlock defined here.
TclListItemDisk::~TclListItemDisk() { ClearBlocks(); }

// Blocks are made without an owner, so no component tree frees them; the row deletes them through
// DeleteBlock.
clPartitionBlock* TclListItemDisk::MakeBlock() { return new TclSubItemDrive(nullptr); }
clPartitionBlock* TclListItemDestDisk::MakeBlock() { return new TclSubItemDestDrive(nullptr); }

void TclListItemDisk::AddBlock(clPartitionBlock* block) {
    clDiskRow::AddBlock(block);
    // The cast holds because both MakeBlock versions create a TclSubItemDrive or a class derived
    // from it. A block from elsewhere would break this and the other casts in the row.
    auto* b = static_cast<TclSubItemDrive*>(block);
    // The parent comes from the frame, since SetParent hands the form to the row's parts and not
    // to the row itself. Blocks added before the row has a parent receive it in SetParent.
    b->SetParent(RowFrame->GetParent());
    b->SetVisible(GetVisible());
    b->BringToFront();
}

void TclListItemDisk::DeleteBlock(clPartitionBlock* block) { delete static_cast<TclSubItemDrive*>(block); }

void TclListItemDisk::SetLabelsLeft(int x) {
    DiskNameLabel->SetLeft(x);
    SizeLabel->SetLeft(x);
}

void TclListItemDisk::SetParent(kf::Form* parent) {
    RowFrame->SetParent(parent);
    DiskNameLabel->SetParent(parent);
    SizeLabel->SetParent(parent);
    for (clPartitionBlock* b : Blocks) static_cast<TclSubItemDrive*>(b)->SetParent(parent);
    // Restores the stacking once all parts are on the form: the frame lowest, then the labels,
    // then the blocks.
    BringToFront();
}

void TclListItemDisk::SetVisible(bool visible) {
    kf::Control::SetVisible(visible);
    RowFrame->SetVisible(visible);
    DiskNameLabel->SetVisible(visible);
    SizeLabel->SetVisible(visible);
    for (clPartitionBlock* b : Blocks) static_cast<TclSubItemDrive*>(b)->SetVisible(visible);
}

void TclListItemDisk::BringToFront() {
    RowFrame->BringToFront();
    DiskNameLabel->BringToFront();
    SizeLabel->BringToFront();
    for (clPartitionBlock* b : Blocks) static_cast<TclSubItemDrive*>(b)->BringToFront();
}

void TclListItemDisk::LabelsChanged() {
    // A UTF-16 name takes precedence; the code page text is used only when there is none.
    DiskNameLabel->SetCaption(DiskName.empty() ? AnsiToWide(DiskNameText) : std::wstring(DiskName.begin(), DiskName.end()));
    SizeLabel->SetCaption(AnsiToWide(SizeText));
}

// The frame lies 2 pixels inside the row at top and bottom, and the labels stack within it. A row
// at top 60 has its frame at 62, the name at 66 and the size directly below the name.
void TclListItemDisk::RowGeometryChanged() {
    kf::Control::SetBounds(RowLeft, RowTop, RowWidth, RowHeight);
    RowFrame->SetBounds(RowLeft, RowTop + 2, RowWidth, RowHeight - 4);
    SetLabelsLeft(RowLeft + 4);
    DiskNameLabel->SetTop(RowTop + 6);
    SizeLabel->SetTop(RowTop + 6 + DiskNameLabel->GetHeight());
}

// ---------------------------------------------------------------------------------------------
// Boxes

bool CreateDiskBox(clDiskBox& box, kf::Form* owner, int top, int left, int width, bool target) {
    // Without a form nothing is created and Row keeps its null, which the functions below that
    // change a box take as "no box" and return.
    if (!owner) return false;
    kf::Anchors ltr = kf::akLeft | kf::akTop | kf::akRight;
    box.Outline = new kf::Shape(owner);
    box.Outline->SetPenColor(kBoxColor);
    box.Outline->SetBrushStyle(kf::bsClear);
    // The frame starts 15 pixels below the box's top, so the icon and title, placed at the top
    // itself, rise above it. For top 40 the frame runs from 55 to 152.
    box.Outline->SetBounds(left, top + 15, width, 97);
    box.Outline->SetParent(owner);
    box.Outline->SetAnchors(ltr);
    box.Outline->SetVisible(false);

    box.HeaderBar = new kf::Shape(owner);
    box.HeaderBar->SetPenColor(kBoxColor);
    box.HeaderBar->SetBrushColor(kBoxColor);
    box.HeaderBar->SetBounds(left, top + 15, width, 13);
    box.HeaderBar->SetParent(owner);
    box.HeaderBar->SetAnchors(ltr);
    box.HeaderBar->SetVisible(false);

    box.Icon = new TclImage(owner);
    box.Icon->SetAutoSize(false);
    box.Icon->SetTransparent(true);
    box.Icon->SetBounds(left + 8, top, 32, 32);
    box.Icon->SetParent(owner);
    box.Icon->SetVisible(false);

    box.Title = new TclUniLabel(owner);
    UseArial(box.Title, -27, true);  // 20 points
    box.Title->SetLeft(box.Icon->GetLeft() + 60);
    box.Title->SetTop(top);
    box.Title->SetParent(owner);
    box.Title->SetVisible(false);

    box.Model = new TclUniLabel(owner);
    box.Model->FontRef().color = kf::clWhite;
    box.Model->FontRef().charset = 0;
    box.Model->FontChanged();
    box.Model->SetLeft(box.Title->GetLeft() + 120);
    box.Model->SetTop(top + 15);
    // Model, size and serial wrap onto a second line inside the box rather than run past it.
    box.Model->SetWordWrap(true);
    box.Model->SetAutoSize(true);
    box.Model->SetWidth(left + width - 4 - box.Model->GetLeft());
    box.Model->SetAnchors(kf::akLeft | kf::akTop | kf::akRight);
    box.Model->SetParent(owner);
    box.Model->SetVisible(false);

    box.HealthMark = new TclUniLabel(owner);
    UseArial(box.HealthMark, -12, true);
    box.HealthMark->FontRef().color = kHealthMarkColor;
    box.HealthMark->FontChanged();
    box.HealthMark->SetShowHint(true);
    box.HealthMark->SetTop(top);
    // Only a provisional place: UpdateHealthMark moves the mark once its caption, and so its
    // width, is known.
    box.HealthMark->SetLeft(left + width - 8);
    box.HealthMark->SetParent(owner);
    // Anchored right but not left, so the mark travels with the box's right edge instead of
    // stretching.
    box.HealthMark->SetAnchors(kf::akTop | kf::akRight);
    box.HealthMark->SetVisible(false);
    box.IsTarget = target;

    // The two row classes differ in MakeBlock: blocks of the target row carry a progress bar.
    box.Row = target ? new TclListItemDestDisk(owner) : new TclListItemDisk(owner);
    box.Row->SetParent(owner);
    box.Row->SetRowLeft(left + 8);
    box.Row->SetRowTop(top + 48);
    box.Row->SetVisible(false);
    return box.Outline && box.HeaderBar && box.Icon && box.Title && box.Model && box.Row && box.HealthMark;
}

void SetBoxVisible(clDiskBox& box, bool visible) {
    if (!box.Row) return;
    box.Outline->SetVisible(visible);
    box.HeaderBar->SetVisible(visible);
    box.Icon->SetVisible(visible);
    box.Title->SetVisible(visible);
    box.Model->SetVisible(visible);
    // Showing a box does not reveal its empty parts: the row needs a disk and the health mark a
    // caption.
    box.Row->SetVisible(visible && box.Row->GetItemDisk());
    if (box.HealthMark) box.HealthMark->SetVisible(visible && !box.HealthMark->GetCaption().empty());
}

void UpdateHealthMark(clDiskBox& box, clDisk* disk) {
    if (!box.HealthMark) return;
    std::u16string mark, numbers;
    // For no disk or the system disk both strings stay empty, which clears the caption and hint
    // and hides the mark.
    if (disk && disk != DiskBoxContext.SystemDisk) {
        const DiskHealth& health = disk->GetHealth();
        mark = HealthMarkText(health, box.IsTarget);
        if (!mark.empty()) numbers = HealthNumbersText(health);
    }
    box.HealthMark->SetCaption(std::wstring(mark.begin(), mark.end()));
    box.HealthMark->SetHint(std::wstring(numbers.begin(), numbers.end()));
    // Right-aligned in the box, above its header bar.
    box.HealthMark->SetLeft(box.Outline->GetLeft() + box.Outline->GetWidth() - 8 - box.HealthMark->GetWidth());
    // The outline's visibility stands for the whole box. ShowDiskInBox calls this while the box
    // may still be hidden; SetBoxVisible then shows the mark by its caption.
    box.HealthMark->SetVisible(box.Outline->GetVisible() && !mark.empty());
}

void SetDriveIcon(kf::Image* picture, clDisk* disk) {
    if (!picture || !disk) return;
    std::string root = "C:\\";
    if (clDriveList* drives = DiskBoxContext.Drives) {
        for (clDrive* d = drives->FirstDrive(); d; d = static_cast<clDrive*>(d->Next)) {
            // The first present drive with a letter on this disk supplies the root. If none
            // matches, the root stays C:\.
            if (!d->Removed && d->Letter && d->GetDisk() == disk) {
                root = d->RootName();
                break;
            }
        }
    }
    SetShellIcon(picture, root.c_str(), false);
}

std::wstring GetDiskTitleText(clDisk* disk) {
    return AnsiToWide(GetDiskTitle(disk, DiskBoxContext.SystemDisk, DiskBoxContext.CurrentDock));
}

void ShowDiskInBox(clDiskBox& box, clDisk* disk) {
    if (!box.Row) return;
    if (disk && disk == DiskBoxContext.SystemDisk)
        SetSpecialFolderIcon(box.Icon, 17);
    else
        SetDriveIcon(box.Icon, disk);
    // The row gets its drives before its disk, and its disk before ModelText runs, because
    // ModelText reads the row's GptFromBackup.
    box.Row->Drives = DiskBoxContext.Drives;
    box.Row->SetDisk(disk);
    box.Model->SetCaption(ModelText(box, disk));
    box.Title->SetCaption(GetDiskTitleText(disk));
    UpdateHealthMark(box, disk);
    // Comes last because it looks at the row's disk and the mark's caption. With a null disk the
    // box still appears, but its row stays hidden.
    SetBoxVisible(box, true);
}

void RefreshDiskBoxTexts(clDiskBox& box) {
    if (!box.Row || !box.Row->Disk) return;
    box.Row->RefreshTexts();
    box.Model->SetCaption(ModelText(box, box.Row->Disk));
    // A new language can change the width of the mark, so it is placed again as well as reworded.
    UpdateHealthMark(box, box.Row->Disk);
}

std::wstring ModelText(const clDiskBox& box, clDisk* disk) {
    // The disk by name: model, size, and the serial where the device reports one.
    const char* model = disk ? disk->GetFriendlyName() : nullptr;
    std::wstring modelText = model ? AnsiToWide(model) : std::wstring();
    if (disk) {
        const std::wstring size = AnsiToWide(GetDiskSizeText(disk));
        // Two spaces separate the parts, left out when there is no model name in front. Model
        // "DISK A", size "500 GB", serial "X1" and a message "Serial %s" give "DISK A  500 GB
        // Serial X1".
        if (!size.empty()) modelText += (modelText.empty() ? L"" : L"  ") + size;
        const char* serial = disk->GetSerial();
        const char16_t* format = GetMessageText(kMsgDiskSerial);
        if (serial && *serial && format) {
            std::wstring text(format, format + std::char_traits<char16_t>::length(format));
            const size_t at = text.find(L"%s");
            // The placeholder is replaced by hand, so other percent signs in the message or the
            // serial mean nothing special. A message without %s is appended as it is.
            if (at != std::wstring::npos) text.replace(at, 2, AnsiToWide(serial));
            modelText += L"  " + text;
        }
    }
    // The flag belongs to the row, not to the disk passed in, so the row must already hold that
    // disk. With a disk given, Row must not be null.
    if (disk && box.Row->GptFromBackup)
        if (const char16_t* note = GetMessageText(kMsgGptFromBackup))
            modelText += L" - " + std::wstring(note, note + std::char_traits<char16_t>::length(note));
    return modelText;
}

void ClearDiskBox(clDiskBox& box) {
    if (!box.Row) return;
    // Hidden first, so the emptying below is not seen. The controls themselves stay and serve the
    // next ShowDiskInBox.
    SetBoxVisible(box, false);
    box.Row->SetDisk(nullptr);
    box.Title->SetCaption(std::wstring());
    box.Model->SetCaption(std::wstring());
    UpdateHealthMark(box, nullptr);
}

// The cast to the clDiskRow base selects the overload that works on rows; the box version only
// forwards.
int64_t GetRequiredBytes(const clDiskBox& box) { return GetRequiredBytes(static_cast<const clDiskRow*>(box.Row)); }
int64_t GetCapacityBytes(const clDiskBox& box) { return GetCapacityBytes(static_cast<const clDiskRow*>(box.Row)); }

void RereadPartitions(clDiskBox& box) {
    if (!box.Row) return;
    // Taken from the context again, in case the list was replaced since the disk was shown.
    box.Row->Drives = DiskBoxContext.Drives;
    box.Row->RereadPartitions();
}

void RedetectFileSystems(clDiskBox& box) {
    if (!box.Row) return;
    box.Row->Drives = DiskBoxContext.Drives;
    box.Row->RedetectFileSystems();
}

void LayoutDiskBoxes(clDiskBox& source, clDiskBox& target, int separatorWidth) {
    // The rows start 8 pixels inside their box, and 16 takes that off at both sides: a separator
    // of 600 gives rows of 584.
    LayoutDiskRows(source.Row, target.Row, separatorWidth - 16);
    // The model lines wrap at their new widths.
    for (clDiskBox* box : {&source, &target})
        if (box->Model) box->Model->SetAutoSize(true);
}
