// The main page list's clone parts: the message dialog, the start confirmation, the run icon, the
// progress panel and page, and the road from Start to the next page.
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "app/confirm_dialog_win.h"
#include "app/health_text.h"
#include "app/main_page_list_win.h"
#include "common/msg_list.h"
#include "devices/disk.h"
#include "app/page_disk_to_disk_win.h"
#include "app/page_main_win.h"
#include "app/page_progress_links_win.h"
#include "app/process_panel_win.h"
#include "winsupport/bitmap_numbers.h"
#include "winsupport/text.h"

// The dialog belongs to the application, not to the form. It is stored and handed to
// SetMessageDialog once it exists, so on failure MainMessageDialog keeps its old value and false
// is returned.
bool clMainPageList::CreateMainMessageDialog() {
    TclMainMsgDialog* dialog = CreateMainMsgDialog(kf::App());
    if (!dialog) return false;
    MainMessageDialog = dialog;
    SetMessageDialog(dialog);
    return true;
}

bool clMainPageList::CreateCloneDialogs() {
    ConfirmDialog = CreateConfirmDialog(kf::App(), Form);
    return ConfirmDialog != nullptr;
}

// Needs Form and Separator to exist, since the icon is placed by the separator and the panel is
// built on both. The icon and the panel start hidden.
bool clMainPageList::CreateProcessPanel() {
    RunIcon = new TclResImage(Form);
    RunIcon->SetParent(Form);
    RunIcon->SetVisible(false);
    RunIcon->SetTransparent(true);
    RunIcon->SetImageId(IDB_RUN_ICON);
    RunIcon->SetTop(299);
    // The icon's right edge meets the separator's right edge: with a separator at 200, 600 wide,
    // and an icon 32 wide, the left is 200 + 600 - 32 = 768. The width is read after the image was
    // set.
    RunIcon->SetLeft(Separator->GetLeft() + Separator->GetWidth() - RunIcon->GetWidth());
    RunIcon->SetAnchors(kf::akTop | kf::akRight);
    ProcessPanel = new (std::nothrow) clMainProcessPanel(Form, Separator);
    if (!ProcessPanel || !ProcessPanel->Complete()) return false;
    ProcessPanel->SetPanelVisible(false);
    // An icon without width counts as a failure, as there would be nothing to show during the
    // clone.
    return RunIcon->GetWidth() > 0;
}

// Must run after CreateProcessPanel and CreateCloneDialogs: RunIcon, ProcessPanel and
// ConfirmDialog are read here as they stand. PollTimer, CurrentPage and CurrentDock go through
// lambdas instead and are looked up at the call, so they may change later. The lambdas hold this
// list's pointer, so the list must outlive their use.
bool clMainPageList::CreateProcessPage() {
    clCloneWindowLinks links;
    links.Form = Form;
    links.PollTimer = [this] { return PollTimer; };
    links.PollTick = [this](kf::Component* s) { PollTick(s); };
    links.EnableSetup = [this](bool enabled) { EnableSetup(enabled); };
    links.ShowIconFor = [this](int index) { SetIconIndex(index); };
    links.SetCurrentPage = [this](clCustomPage* page) { return SetCurrentPage(page); };
    links.CurrentPage = [this] { return CurrentPage; };
    links.ChoosePage = [this] { ChoosePage(); };
    links.CloneRunning = [this](bool running) {
        if (running) {
            BeginClone();
            SetCloneRunning(true);
        } else {
            EndClone();
            SetCloneRunning(false);
        }
    };
    links.CurrentDock = [this] { return CurrentDock; };
    links.RelayoutWorkArea = [this] {
        if (WorkArea && Separator) LayoutDiskBoxes(WorkArea->SourceBox, WorkArea->TargetBox, Separator->GetWidth());
    };
    links.DiskToDiskPage = PageDiskToDisk;
    // The links point into WorkArea itself, so they hold no longer than it does. Without a work
    // area these four links are not set here.
    if (WorkArea) {
        links.SourceBox = &WorkArea->SourceBox;
        links.TargetBox = &WorkArea->TargetBox;
        links.DiskPicture = WorkArea->DiskPicture;
        links.MenuButton = WorkArea->MenuButton;
    }
    links.RunIcon = RunIcon;
    PageProcess = CreateProgressPage(links, ProcessPanel);
    if (!PageProcess || !AddPage(AsPage(PageProcess))) return false;
    BindConfirmDialog(ConfirmDialog, PageProcess);
    if (ConfirmDialog && PageDiskToDisk) {
        // Until Start the target row shows what the target holds; the clone works on the planned
        // blocks, and afterwards the row shows the disk as the clone left it.
        std::function<void()> run = ConfirmDialog->OnStart;
        // The earlier handler was copied into run before OnStart is replaced; calling OnStart from
        // inside the lambda would call the lambda again without end. The target is read back after
        // run returns, however the clone ended.
        ConfirmDialog->OnStart = [this, run] {
            if (PageDiskToDisk) PageDiskToDisk->ShowPlannedTarget();
            if (run) run();
            if (PageDiskToDisk) PageDiskToDisk->ShowCurrentTarget();
        };
    }
    return true;
}

namespace {

// A missing text becomes an empty string, so the callers can join the parts unchecked. The cast
// relies on wchar_t having 16 bits, as it has on Windows.
std::wstring MessageString(int number) {
    const char16_t* text = GetMessageText(number);
    return text ? std::wstring(reinterpret_cast<const wchar_t*>(text)) : std::wstring();
}

}  // namespace

std::wstring TargetEraseText(const clDiskRow* target) {
    std::wstring out = MessageString(kMsgTargetWillBeErased) + L"\r\n";
    const std::vector<clRowVolume> volumes = GetRowVolumes(target);
    if (volumes.empty()) return out + MessageString(kMsgTargetIsEmpty) + L"\r\n";
    out += MessageString(kMsgTargetHoldsVolumes) + L"\r\n";
    // One line for each volume: label DATA with file system NTFS gives "  DATA, NTFS, " and the
    // size. A missing label is replaced by a message, while an unknown file system is left out
    // with its comma.
    for (const clRowVolume& v : volumes) {
        out += L"  " + (v.Label.empty() ? MessageString(kMsgNoVolumeLabel) : AnsiToWide(v.Label));
        if (!v.FsName.empty()) out += L", " + AnsiToWide(v.FsName);
        out += L", " + AnsiToWide(std::string(FormatSizeText(v.Bytes) ? FormatSizeText(v.Bytes) : "")) + L"\r\n";
    }
    return out;
}

// Checks the page and the start rule again at the moment of the click, then gathers the text for
// the confirmation. Nothing is written here; the clone hangs on the dialog's OnStart.
void clMainPageList::AskStart() {
    if (!ConfirmDialog || !PageDiskToDisk || CurrentPage != PageDiskToDisk || !PageDiskToDisk->IsStartAllowed())
        return;
    // What the disks report about their health, what the target holds now and that it will be
    // lost, then the sizes that change on it.
    std::wstring details;
    if (WorkArea) {
        // An empty row or a row without a disk leads to a null pointer, and that disk's health is
        // then passed as null.
        clDisk* source = WorkArea->SourceBox.Row ? WorkArea->SourceBox.Row->GetDisk() : nullptr;
        clDisk* target = WorkArea->TargetBox.Row ? WorkArea->TargetBox.Row->GetDisk() : nullptr;
        const std::u16string health = HealthConfirmText(source ? &source->GetHealth() : nullptr,
                                                        target ? &target->GetHealth() : nullptr);
        if (!health.empty()) details = std::wstring(health.begin(), health.end()) + L"\r\n";
    }
    details += TargetEraseText(WorkArea ? WorkArea->TargetBox.Row : nullptr);
    // The heading and its size lines appear together or not at all.
    if (const LayoutPlan* plan = PageDiskToDisk->GetPlan()) {
        const std::wstring lines = PlannedSizeLines(plan);
        const char16_t* heading = GetMessageText(kMsgPlannedSizes);
        if (!lines.empty() && heading)
            details += L"\r\n" + std::wstring(reinterpret_cast<const wchar_t*>(heading)) + L"\r\n" + lines;
    }
    ConfirmDialog->AskStart(details);
}

void clMainPageList::CancelConfirmIfShown(clDisk* disk) {
    if (ConfirmDialog) ConfirmDialog->CancelConfirmIfShown(disk);
}
