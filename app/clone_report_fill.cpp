#include "app/clone_report_fill.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/page_clone.h"
#include "clone/clone_disk.h"
#include "clone/disk_clone.h"
#include "common/msg_list.h"
#include "devices/dock.h"
#include "platform/hw/drive_layout_ex.h"
#include "winsupport/text.h"
#include "product_version.h"

namespace {

std::string GuidText(const hw::Guid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Without the padding devices put around and inside their names.
std::string Trimmed(const char* text) {
    std::string s;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == ' ' && (s.empty() || s.back() == ' ')) continue;
        s += *p;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void FillDisk(ReportDisk& out, clCloneDisk* disk, clCloneHost* host) {
    if (!disk) return;
    out.SectorSize = disk->QuerySectorSize();
    out.Sectors = disk->QuerySectorCount();
    auto* sectors = dynamic_cast<clSectorCloneDisk*>(disk);
    clDisk* device = sectors ? sectors->Sectors : nullptr;
    if (device) {
        // The name the disk boxes show.
        out.Model = Trimmed(device->GetFriendlyName());
        out.Serial = Trimmed(device->GetSerial());
    }
    auto* dockHost = dynamic_cast<clDockCloneHost*>(host);
    if (dockHost && dockHost->Dock && device) {
        const int slot = dockHost->Dock->FindSlot(device);
        if (slot >= 0) out.Bay = dockHost->Dock->BayLetter(slot);
    }
}

}  // namespace

void ReadReportTable(ReportDisk& out, clDiskCloneView& view, bool source) {
    clCloneDisk* disk = source ? view.GetSourceDisk() : view.GetTargetDisk();
    out.Table.clear();
    out.TableStyle.clear();
    if (!disk) return;
    const uint32_t bps = disk->QuerySectorSize();
    hw::DriveLayoutEx layout;
    if (bps && disk->GetDriveLayoutEx(&layout) && layout.PartitionStyle == hw::kPartitionStyleGpt) {
        out.TableStyle = "GPT";
        int n = 0;
        for (const hw::PartitionInfoEx& p : layout.Partitions) {
            ++n;
            if (p.PartitionLength == 0) continue;
            out.Table.push_back({n, p.StartingOffset / bps, p.PartitionLength / bps, GuidText(p.GptPartitionType)});
        }
        return;
    }
    uint32_t count = 0;
    PartitionTableEntry* entries = disk->ReadPartitionEntries(&count);
    if (!entries) return;
    out.TableStyle = "MBR";
    int n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const PartitionTableEntry& e = entries[i];
        if (e.Type == 0 || e.SectorCount == 0) continue;
        char type[8];
        std::snprintf(type, sizeof type, "%02X", unsigned(e.Type));
        out.Table.push_back({++n, e.StartSector, e.SectorCount, type});
    }
    std::free(entries);
}

void BeginCloneReport(CloneReport& report, clDiskCloneView& view) {
    report.Version = FormatVersionText(KVEX_VERSION_NUMBER);
    const std::time_t now = std::time(nullptr);
    if (const std::tm* t = std::localtime(&now)) {
        report.Year = t->tm_year + 1900;
        report.Month = t->tm_mon + 1;
        report.Day = t->tm_mday;
        report.Hour = t->tm_hour;
        report.Minute = t->tm_min;
        report.Second = t->tm_sec;
    }
    clCloneHost* host = view.GetCloneHost();
    FillDisk(report.Source, view.GetSourceDisk(), host);
    FillDisk(report.Target, view.GetTargetDisk(), host);
    report.InDock = host && view.GetSourceDisk() && view.GetTargetDisk() &&
                    host->CanCopyInDock(view.GetSourceDisk()->GetStorage(), view.GetTargetDisk()->GetStorage());
    ReadReportTable(report.Source, view, true);
    ReadReportTable(report.Target, view, false);
}

std::string CloneReportText(const CloneReport& report) {
    return FormatCloneReport(report, [](int number) {
        const char16_t* text = GetMessageText(number);
        return text ? std::u16string(text) : std::u16string();
    });
}
