/*
 * Carries one clone job from its start to its end message and keeps the progress display going
 * meanwhile. RunDiskClone opens the job, runs the engine, turns the resulting message number into
 * a text and a kind, saves the report, shows the end and closes the job. While the engine works,
 * it comes back through the partition and verify progress methods, which handle waiting window
 * messages and show the figures of the root step. That step lives from StartJob to EndJob, and
 * CancelClick stops the job through it.
 */
#include "app/page_progress.h"

#include <new>
#include <string>
#include <vector>

#include "app/clone_report_fill.h"
#include "app/health_text.h"
#include "app/plan_view.h"
#include "clone/clone_process.h"
#include "clone/partition_layout.h"
#include "common/msg_list.h"
#include "devices/disk.h"
#include "devices/disk_health.h"
#include "winsupport/os.h"

clCustomProgressPage::~clCustomProgressPage() {
    delete RootStep;
    RootStep = nullptr;
}

// Gives null instead of throwing when memory is short; StartJob turns that into kMsgNoMemory.
clStep* clCustomProgressPage::NewRootStep() { return new (std::nothrow) clStep(); }

// Returns 0 or the number of an error message. The step is made before the window is touched, so a
// failure leaves setup, animation and the cancel flag as they were. VerifyStatusPartition goes
// back to 0 so that partition 1 is announced again in the next job.
int clCustomProgressPage::StartJob() {
    delete RootStep;
    RootStep = NewRootStep();
    if (!RootStep) return kMsgNoMemory;
    EnableSetup(false);
    BindAnimation(true);
    AnimationFrame = 0;
    Cancelled = false;
    VerifyStatusPartition = 0;
    ShowOutsideProgress(0, 0);
    return 0;
}

// Works after a failed StartJob too, since deleting a null step does nothing. Nothing may use the
// root step or its children's Parent after this. The progress of -1 lies outside 0 to 100 and so
// differs from a job that stands at its beginning.
void clCustomProgressPage::EndJob() {
    BindAnimation(false);
    SetDiskPicture(IDB_DISK_PICTURE);
    EnableSetup(true);
    delete RootStep;
    RootStep = nullptr;
    ShowOutsideProgress(-1, 0);
}

void clCustomProgressPage::AnimationTick() {
    static const int frames[4] = {IDB_DISK_PICTURE, IDB_DISK_PICTURE_FRAME1, IDB_DISK_PICTURE_FRAME2,
                                  IDB_DISK_PICTURE_FRAME3};
    // The mask keeps the index within the four frames and wraps it: after frame 3, (3 + 1) & 3
    // gives 0.
    int frame = AnimationFrame & 3;
    SetDiskPicture(frames[frame]);
    AnimationFrame = (frame + 1) & 3;
}

bool clCustomProgressPage::CancelClick() {
    // The Cancel button, closing the window and Exit reach here; one question at a time.
    if (Asking) return false;
    Asking = true;
    EnablePollTimer(false);
    const bool yes = AskCancel();
    if (yes) {
        Cancelled = true;
        // There may be no step when no job runs. Cancelled stays set until the next StartJob
        // clears it.
        if (RootStep) RootStep->Stop();
    }
    EnablePollTimer(true);
    Asking = false;
    return yes;
}

void clCustomProgressPage::OnPartitionProgress(clCloneTargetBlock* block) {
    // Waiting window messages are handled first, so a click on Cancel gets through during the
    // clone. The step is looked at afterwards.
    ProcessMessages();
    if (!block) return;
    clDriveCopyStep* step = block->Step;
    if (!step || !step->CanUpdate()) return;
    // The fraction is cut off: 57.9 percent sets the bar to 57.
    block->SetBar(int(step->GetPercent()));
    clStep* root = step->Parent;
    if (!root) return;
    ShowRootProgress(root, true);
    if (Panel) {
        // The path of the file being copied is shown where the clone has a process with a source;
        // otherwise the status line is emptied.
        const wchar_t* path = nullptr;
        if (block->Clone && block->Clone->Process && block->Clone->Process->Source)
            path = block->Clone->Process->Source->PathBuffer;
        Panel->SetStatusText(path ? std::wstring(path) : std::wstring());
    }
}

void clCustomProgressPage::OnVerifyProgress(clDriveCopyStep* step, int partition) {
    ProcessMessages();
    std::u16string number;
    for (char c : std::to_string(partition)) number += char16_t(c);
    const std::u16string text16 = FormatWithText(GetMessageText(kMsgVerifying), number.c_str());
    const std::wstring text(text16.begin(), text16.end());
    // The status change is reported once for each partition that follows another, while the panel
    // text below is renewed at every update. A number of 0 is not reported.
    if (partition != VerifyStatusPartition && partition > 0) {
        VerifyStatusPartition = partition;
        VerifyStatusChanged(text);
    }
    if (!step || !step->CanUpdate()) return;
    // A step without a parent is itself taken as the root, unlike in OnPartitionProgress, which
    // stops there. Verifying writes nothing, so the write figures are shown as 0.
    ShowRootProgress(step->Parent ? step->Parent : step, false);
    if (Panel) Panel->SetStatusText(text);
}

void clCustomProgressPage::ShowRootProgress(clStep* root, bool writes) {
    float percent = root->GetPercent();
    float elapsed = 0, total = 0;
    root->GetTimes(percent, elapsed, total);
    // The remaining time never goes below 0: 30 elapsed of 120 leaves 90, and 130 of 120 gives 0.
    ShowOutsideProgress(percent, total > elapsed ? total - elapsed : 0);
    if (!Panel) return;
    Panel->SetOverallProgress(percent);
    Panel->ShowTimes(elapsed, total);
    Panel->ShowReadBytes(uint64_t(root->ReadDone), uint64_t(root->ReadTotal));
    if (writes) Panel->ShowWriteBytes(uint64_t(root->WriteDone), uint64_t(root->WriteTotal));
    else Panel->ShowWriteBytes(0, 0);
}

namespace {

// "1", "1, 3": partitions counted from 1 in disk order.
std::u16string PartitionList(const std::vector<int>& numbers) {
    std::u16string out;
    for (int n : numbers) {
        if (!out.empty()) out += u", ";
        for (char c : std::to_string(n)) out += char16_t(c);
    }
    return out;
}

std::u16string ByteCount(uint64_t bytes) {
    std::u16string out;
    for (wchar_t c : ByteCountText(bytes)) out += char16_t(c);
    return out;
}

std::u16string Wide16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// A line under an end message that the verify confirmed.
std::u16string WithVerifiedLine(const std::u16string& text, const clDiskCloneView& view) {
    // Added when the verify ran and passed; for other outcomes, or without the line's text, the
    // message stays as it is.
    if (view.Verify.Outcome != VerifyOutcome::Verified) return text;
    const char16_t* line = GetPanelMessage(kMsgVerifiedLine);
    return line ? text + u"\r\n" + line : text;
}

// Decides which message window ShowEnd uses; kEndNone shows nothing.
enum EndKind { kEndNone, kEndInformation, kEndWarning, kEndError };

// The end message: its kind and its text.
EndKind EndText(int message, int32_t sourceNumber, const clDiskCloneView& view, std::u16string& out) {
    // A missing text becomes an empty one here, so a message still has its kind when its text
    // cannot be found.
    auto take = [&out](const char16_t* text) { out = text ? text : u""; };
    const std::u16string partition = PartitionList({view.Verify.Partition});
    if (message == kMsgCloneComplete || message == kMsgCloneVerified) {
        take(GetPanelMessage(message));
        return kEndInformation;
    } else if (message == kMsgVerifyFileDiffers || message == kMsgVerifySectorDiffers) {
        const std::u16string where = Wide16(view.Verify.DifferenceText());
        take(FormatWithTexts(GetMessageText(message), partition.c_str(), where.c_str()));
        return kEndError;
    } else if (message == kMsgVerifyBootDiffers) {
        take(FormatWithText(GetMessageText(message), partition.c_str()));
        return kEndError;
    } else if (message == kMsgVerifyReadFailed) {
        take(FormatWithText(GetMessageText(message), partition.c_str()));
        return kEndWarning;
    } else if (message == kMsgVerifyCancelled) {
        take(GetPanelMessage(message));
        return kEndWarning;
    } else if (message == kMsgCloneCompleteBadSectors) {
        const char16_t* text = GetPanelMessage(message, sourceNumber);
        out = WithVerifiedLine(text ? text : u"", view);
        return kEndWarning;
    } else if (message == kMsgCloneCompleteDamaged) {
        const char16_t* format = GetMessageText(message);
        std::u16string text = FormatWithText(format, PartitionList(view.WholeCopies).c_str());
        if (view.BadSectorsFound) {
            // Unreadable sectors are named too: the bad-sector message, then the damage line.
            const std::u16string bad = GetPanelMessage(kMsgCloneCompleteBadSectors, sourceNumber);
            // The damage text loses its first line and the bad-sector message takes its place:
            // "Done\r\nDamaged: 2" becomes that message followed by "\r\nDamaged: 2". A text
            // without a line break is kept whole on a new line.
            const size_t line = text.find(u"\r\n");
            text = bad + (line == std::u16string::npos ? u"\r\n" + text : text.substr(line));
        }
        out = WithVerifiedLine(text, view);
        return kEndWarning;
    } else if (message == kMsgDamagedNeedsFullSize) {
        const std::u16string number = PartitionList({view.DamagedPartition});
        take(FormatWithTexts(GetMessageText(message), number.c_str(), ByteCount(view.DamagedBytes).c_str()));
        return kEndError;
    } else if (message == kMsgTargetIncomplete) {
        take(GetPanelMessage(message));
        // Numbers not handled above count as errors, so a new message for a successful or partial
        // end needs its own branch. Only 0 and kMsgCancel end without a message.
        return kEndWarning;
    } else if (message != 0 && message != kMsgCancel) {
        take(GetPanelMessage(message));
        return kEndError;
    }
    out.clear();
    return kEndNone;
}

// The health numbers the disk box asked for (the disk is not asked again here); none when the disk
// gave no SMART answer.
std::vector<std::u16string> HealthLines(clCloneDisk* disk) {
    // A storage that is not a clDisk gives null here and therefore no health lines.
    clDisk* d = disk ? dynamic_cast<clDisk*>(disk->GetStorage()) : nullptr;
    if (!d || !d->Health.Answered) return {};
    std::u16string line = HealthNumbersText(d->Health);
    if (line.empty()) return {};
    return {line};
}

// The verify's result for the report: its outcome and its end message.
ReportVerify ReportedVerify(const clDiskCloneView& view, int message, int32_t sourceNumber) {
    // When no verify ran, the result goes back as it was constructed. A pass takes the short
    // verified line; a cancelled or failed verify takes the job's end message from EndText.
    ReportVerify v;
    switch (view.Verify.Outcome) {
        case VerifyOutcome::NotRun: return v;
        case VerifyOutcome::Verified: v.Status = kVerifyPassed; break;
        case VerifyOutcome::Cancelled: v.Status = kVerifyCancelled; break;
        default: v.Status = kVerifyFailed; break;
    }
    if (v.Status == kVerifyPassed) {
        const char16_t* line = GetPanelMessage(kMsgVerifiedLine);
        v.Text = line ? line : u"";
    } else {
        EndText(message, sourceNumber, view, v.Text);
    }
    // The report text is brought onto one line: "A\r\nB" becomes "A B". The loop ends because the
    // inserted space makes no new line break.
    for (size_t at; (at = v.Text.find(u"\r\n")) != std::u16string::npos;) v.Text.replace(at, 2, u" ");
    return v;
}

void ShowEnd(clCustomProgressPage& page, EndKind kind, const std::u16string& text) {
    switch (kind) {
        case kEndInformation: page.ShowInformationMessage(text.c_str()); break;
        case kEndWarning: page.ShowWarningMessage(text.c_str()); break;
        case kEndError: page.ShowErrorMessage(text.c_str()); break;
        case kEndNone: break;
    }
}

}  // namespace

// Returns the number of the end message, also for a successful clone, and 0 when the job was
// cancelled. A result of 0 therefore does not mean success. EndJob runs on every path, even when
// StartJob failed.
int RunDiskClone(clCustomProgressPage& page, clDiskCloneView& view) {
    page.ReportPath.clear();
    CloneReport report;
    bool reported = false;
    int message = page.StartJob();
    if (message == 0) {
        if (IsOsNt()) {
            BeginCloneReport(report, view);
            // The report is a local variable, so the view's pointer to it is cleared as soon as
            // the job returns.
            view.Report = &report;
            reported = true;
            message = RunDiskCloneJob(view);
            view.Report = nullptr;
        } else {
            // On a system that is not of the NT family nothing is cloned: the partitions are
            // released, and no report is made.
            ReleaseAllPartitions(view);
            message = kMsgInitFailed;
        }
    }
    // CancelClick switches the timer on again after its question, so it is switched off here
    // before the end is handled.
    page.EnablePollTimer(false);
    // These four ends set the bar to 100, since the last update may have stopped short of it;
    // after the others it stays where the job stopped.
    if (message == kMsgCloneComplete || message == kMsgCloneCompleteBadSectors || message == kMsgCloneCompleteDamaged ||
        message == kMsgCloneVerified) {
        if (page.Panel) page.Panel->SetOverallProgress(100);
    }
    if (clCloneHost* host = view.GetCloneHost()) host->ShowRunIcon(false);
    clCloneDisk* source = view.GetSourceDisk();
    std::u16string text;
    const EndKind kind = EndText(message, source ? source->GetDeviceNumber() : 0, view, text);
    if (reported) {
        // Every clone that ran leaves its report, whatever its end.
        ReadReportTable(report.Target, view, false);
        report.Verify = ReportedVerify(view, message, source ? source->GetDeviceNumber() : 0);
        report.Source.Health = HealthLines(view.GetSourceDisk());
        report.Target.Health = HealthLines(view.GetTargetDisk());
        report.EndMessage = text;
        // Saved before the message is shown, so ReportPath is already filled when ShowEnd runs.
        page.ReportPath = page.SaveReport(ReportFileName(report), CloneReportText(report));
    }
    ShowEnd(page, kind, text);
    // Comes last because it frees the root step and enables setup again, which therefore stays off
    // until ShowEnd returns.
    page.EndJob();
    return message == kMsgCancel ? 0 : message;
}
