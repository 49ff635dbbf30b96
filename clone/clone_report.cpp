/*
 * Gathers the per-partition facts of a clone from its streams and turns the whole record into
 * UTF-8 text. CollectPartitionReports runs first, while the streams still exist: it merges each
 * source stream's unreadable spans into ranges of the disk and, for a sector copy of a FAT volume,
 * asks the volume's own table what lay in them. FormatCloneReport then works from the plain record
 * alone and reads no disk. One Writer collects the text while the section functions append to it,
 * so the order of the calls is the order of the report.
 */
#include "clone/clone_report.h"

#include <algorithm>
#include <cstdio>

#include "clone/clone_process.h"
#include "clone/disk_clone.h"
#include "clone/fs_kind.h"
#include "platform/base/bytes.h"
#include "winsupport/text.h"
#include "winsupport/message_numbers.h"

namespace {

// UTF-16 units to UTF-8; a lone surrogate becomes U+FFFD.
template <class Unit>
std::string Utf16UnitsToUtf8(const Unit* p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = uint32_t(p[i]);
        // Wide units of four bytes take this branch too when they are below 0x10000, so a pair
        // stored as two separate wide units is still joined.
        if (sizeof(Unit) == 2 || c < 0x10000) {
            c &= 0xFFFF;
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && (uint32_t(p[i + 1]) & 0xFC00) == 0xDC00) {
                // Ten bits come from each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra step of i keeps the second half from being read again as a
                // lone surrogate.
                c = 0x10000 + ((c - 0xD800) << 10) + ((uint32_t(p[i + 1]) & 0xFFFF) - 0xDC00);
                ++i;
            } else if (c >= 0xD800 && c < 0xE000) {
                c = 0xFFFD;
            }
        } else if (c > 0x10FFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Number(uint64_t n) { return std::to_string(n); }

// "1 048 576 (1.00 MiB)"
std::string Bytes(uint64_t n) {
    std::string digits = std::to_string(n), grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes in wherever a multiple of three digits is left: in 1048576 before index 1
        // (six left) and index 4 (three left). The test of i keeps 123 from starting with a space.
        if (i && (digits.size() - i) % 3 == 0) grouped += ' ';
        grouped += digits[i];
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (n < 1024) return grouped + " B";
    double v = double(n) / 1024;
    int u = 0;
    // The bound on u keeps the index inside units, so the largest 64-bit values stay in PiB, up to
    // 16384.00 PiB, which still fits the buffer.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, " (%.2f %s)", v, units[u]);
    return grouped + text;
}

std::string Duration(double seconds) {
    // Written as a negated comparison so that a NaN becomes zero as well; converting it to an
    // integer would be undefined.
    if (!(seconds > 0)) seconds = 0;
    // Rounds to the nearest second before splitting, so 59.6 gives 0:01:00 and not 0:00:60. Hours
    // are not wrapped into days.
    const uint64_t s = uint64_t(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u:%02u", unsigned(s / 3600), unsigned(s / 60 % 60), unsigned(s % 60));
    return text;
}

std::string Speed(uint64_t bytes, double seconds) {
    // No measured time means no speed, which also avoids dividing by zero.
    if (!(seconds > 0)) return "-";
    char text[32];
    // Speed counts decimal megabytes while Bytes uses binary units: 300000000 bytes in 2 seconds
    // give 150.0 MB/s.
    std::snprintf(text, sizeof text, "%.1f MB/s", double(bytes) / seconds / 1e6);
    return text;
}

// Collects the report in out, with each line ended by CR LF. It keeps only a reference to the text
// function, so that function must outlive the Writer.
class Writer {
public:
    explicit Writer(const ReportTextFunction& text) : text_(text) {}
    std::string Label(int number) {
        // Calling an empty std::function would throw, so a report without a text function gets
        // empty labels instead.
        std::u16string t = text_ ? text_(number) : std::u16string();
        return Utf16ToUtf8(t);
    }
    void Line(const std::string& s = std::string()) { out += s + "\r\n"; }
    void Field(int indent, int label, const std::string& value) {
        Line(std::string(size_t(indent), ' ') + Label(label) + ": " + value);
    }
    void Heading(const std::string& s) {
        Line(s);
        size_t chars = 0;
        // Counts the bytes that are not UTF-8 continuation bytes, so the underline has one dash
        // per code point: a two-byte letter gets one dash, not two.
        for (char c : s) chars += (uint8_t(c) & 0xC0) != 0x80;
        Line(std::string(chars, '-'));
    }
    std::string out;

private:
    const ReportTextFunction& text_;
};

// Writes one disk's section; the source and the target share it and differ in the heading. The
// whole report is passed in because the copy path belongs to the clone and not to a disk.
void WriteDisk(Writer& w, int heading, const ReportDisk& disk, const CloneReport& report) {
    w.Line();
    w.Heading(w.Label(heading));
    w.Field(2, kMsgReportModel, disk.Model.empty() ? "-" : disk.Model);
    if (!disk.Serial.empty()) {
        // The serial line of the disk boxes: "Serial number %s".
        std::string line = w.Label(kMsgDiskSerial);
        const size_t at = line.find("%s");
        // The serial replaces the placeholder, wherever the language puts it. A label without a
        // placeholder gets the serial appended after a space, so the number is not lost.
        w.Line("  " + (at == std::string::npos ? line + " " + disk.Serial : line.replace(at, 2, disk.Serial)));
    }
    // For 1000 sectors of 512 bytes the line reads 512 000 (500.00 KiB), 1000 x 512.
    w.Field(2, kMsgReportSize, Bytes(disk.Sectors * disk.SectorSize) + ", " + Number(disk.Sectors) + " x " +
                                   Number(disk.SectorSize));
    w.Field(2, kMsgReportSectorSize, Number(disk.SectorSize));
    // A bay of 0 must not reach the string constructor, which would put a NUL character into the
    // text.
    w.Field(2, kMsgReportBay, disk.Bay ? std::string(1, disk.Bay) : std::string("-"));
    w.Field(2, kMsgReportCopyPath, w.Label(report.InDock ? kMsgReportInDock : kMsgReportThroughComputer));
    w.Field(2, kMsgReportTable, disk.TableStyle.empty() ? w.Label(kMsgReportNone) : disk.TableStyle);
    for (const ReportTableEntry& e : disk.Table) {
        // Start and length are printed in sectors as start + length; only the last column is
        // converted to bytes with the disk's sector size.
        w.Line("    " + Number(uint64_t(e.Number)) + ": " + e.Type + "  " + Number(e.Start) + " + " +
               Number(e.Sectors) + "  " + Bytes(e.Sectors * disk.SectorSize));
    }
    if (!disk.Health.empty()) {
        w.Line("  " + w.Label(kMsgReportHealth) + ":");
        for (const std::u16string& h : disk.Health) w.Line("    " + Utf16ToUtf8(h));
    }
}

void WritePartition(Writer& w, const ReportPartition& p) {
    w.Line();
    w.Line(w.Label(kMsgReportPartition) + " " + Number(uint64_t(p.Ordinal)));
    w.Field(2, kMsgReportFileSystem, std::string(GetFsKindName(FsKind(p.FsKind))) +
                                         (p.SectorCopy ? " (" + w.Label(kMsgReportSectorCopy) + ")" : ""));
    w.Field(2, kMsgReportUsed, Bytes(p.UsedBytes));
    w.Field(2, kMsgReportPlannedSize, Bytes(p.PlannedBytes));
    w.Field(2, kMsgReportTime, Duration(p.Seconds));
    // "Read :" / "Write :" of the progress panel.
    std::string read = w.Label(kMsgRead), write = w.Label(kMsgWrite);
    // These two labels bring their own colon, so the lines are put together here; Field would add
    // a second one.
    w.Line("  " + read + " " + Bytes(p.ReadBytes));
    w.Line("  " + write + " " + Bytes(p.WrittenBytes));
    // Both counts cover the same elapsed time, so the larger one is taken: 4 GB read and 3 GB
    // written in 40 seconds give 100.0 MB/s.
    w.Field(2, kMsgReportSpeed, Speed(std::max(p.ReadBytes, p.WrittenBytes), p.Seconds));
    if (p.Unreadable.empty()) {
        w.Field(2, kMsgReportUnreadable, w.Label(kMsgReportNone));
        return;
    }
    w.Line("  " + w.Label(kMsgReportUnreadable) + ":");
    for (const ReportBadRange& r : p.Unreadable) {
        std::string head = "    " + Number(r.First) + ", " + Number(r.Count);
        // Each range starts with its first sector on the disk and its sector count. Metadata is
        // the default branch, so a value outside the enum is printed as metadata too.
        switch (r.What) {
            case kBadInFiles:
                w.Line(head + ":");
                for (const std::wstring& f : r.Files) w.Line("      " + WideToUtf8(f));
                break;
            case kBadFreeSpace: w.Line(head + ": " + w.Label(kMsgReportFreeSpace)); break;
            case kBadNotInterpreted: w.Line(head + ": " + w.Label(kMsgReportSectorCopy)); break;
            default: w.Line(head + ": " + w.Label(kMsgReportMetadata)); break;
        }
    }
    if (p.UnreadableCut) w.Line("    ...");
}

}  // namespace

std::string Utf16ToUtf8(const std::u16string& text) { return Utf16UnitsToUtf8(text.data(), text.size()); }
std::string WideToUtf8(const std::wstring& text) { return Utf16UnitsToUtf8(text.data(), text.size()); }

std::string ReportFileName(const CloneReport& r) {
    // Only digits of the time stamp go into the name, each field in its width.
    auto field = [](int value, int most) { return unsigned(value < 0 ? 0 : value > most ? most : value); };
    char name[64];
    std::snprintf(name, sizeof name, "Replikon-%04u%02u%02u-%02u%02u%02u.txt", field(r.Year, 9999),
                  field(r.Month, 99), field(r.Day, 99), field(r.Hour, 99), field(r.Minute, 99), field(r.Second, 99));
    return name;
}

std::string FormatCloneReport(const CloneReport& report, const ReportTextFunction& text) {
    Writer w(text);
    // The mark has to be set before the first Line, because from here on text is only appended.
    w.out = "\xEF\xBB\xBF";
    char when[32];
    // The remainders bound the width of each field, so even senseless values fit into the 32
    // bytes.
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", report.Year % 10000, report.Month % 100,
                  report.Day % 100, report.Hour % 100, report.Minute % 100, report.Second % 100);
    w.Heading("Replikon - " + w.Label(kMsgReportTitle) + " - " + when);
    w.Field(0, kMsgReportVersion, report.Version);
    WriteDisk(w, kMsgReportSourceDisk, report.Source, report);
    WriteDisk(w, kMsgReportTargetDisk, report.Target, report);
    for (const ReportPartition& p : report.Partitions) WritePartition(w, p);
    w.Line();
    const std::u16string verify =
        report.Verify.Status == kVerifyNotRun && report.Verify.Text.empty() ? std::u16string()
                                                                            : report.Verify.Text;
    // The text is printed as the window set it; the label stands in for an empty one.
    w.Field(0, kMsgReportVerify, verify.empty() ? w.Label(kMsgReportNotVerified) : Utf16ToUtf8(verify));
    w.Line();
    w.Line(w.Label(kMsgReportResult) + ":");
    std::u16string end = report.EndMessage;
    size_t at = 0;
    // Splits at CR LF so that each line of the message is indented. With <= an empty message still
    // gives one line, and "A", CR LF, "B" gives two: at goes 0, 3, 6 and stops past the size of 4.
    while (at <= end.size()) {
        size_t next = end.find(u"\r\n", at);
        if (next == std::u16string::npos) next = end.size();
        w.Line("  " + Utf16ToUtf8(end.substr(at, next - at)));
        at = next + 2;
    }
    return w.out;
}

namespace {

// The spans of one stream as ranges of the source disk: neighbouring spans of the same kind
// merge, the files of merged spans gathered in their order.
void CollectUnreadable(const clCustomDriveRead& source, uint64_t partitionStart, bool sectorCopy,
                       std::vector<ReportBadRange>& out) {
    // Sorts a copy, since the stream's own list must keep its order. Merging below looks only at
    // the last range and so needs ascending starts.
    std::vector<clCustomDriveRead::UnreadableSpan> spans = source.UnreadableSpans;
    std::stable_sort(spans.begin(), spans.end(),
                     [](const clCustomDriveRead::UnreadableSpan& a, const clCustomDriveRead::UnreadableSpan& b) {
                         return a.First < b.First;
                     });
    for (const auto& s : spans) {
        // In a sector copy nothing is known about files, so that kind wins over the span's file
        // index. Otherwise a negative index means the span belongs to no file.
        const int what = sectorCopy ? kBadNotInterpreted : s.File >= 0 ? kBadInFiles : kBadMetadata;
        const uint64_t first = partitionStart + s.First;
        // Spans that touch or overlap merge: after a range at 100 with 8 sectors, a span at 108
        // with 4 extends it to 12, while one at 109 starts a new range.
        if (out.empty() || out.back().What != what || first > out.back().First + out.back().Count) {
            ReportBadRange r;
            r.First = first;
            r.Count = s.Count;
            r.What = what;
            out.push_back(r);
        } else {
            ReportBadRange& r = out.back();
            // The maximum keeps a span lying wholly inside the range from shortening it.
            r.Count = std::max(r.First + r.Count, first + s.Count) - r.First;
        }
        // A span whose index is past the file list still counts in the range but adds no name.
        // Each path is listed once per range, however many spans it has there.
        if (what == kBadInFiles && size_t(s.File) < source.UnreadableFiles.size()) {
            const std::wstring& f = source.UnreadableFiles[size_t(s.File)];
            auto& files = out.back().Files;
            if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
        }
    }
}

// The FAT entry of a cluster as the source's first FAT holds it; false when it cannot be read.
bool ReadFatEntry(clCustomDriveRead& source, const FsLayout& layout, uint8_t kind, uint64_t cluster, uint32_t& entry) {
    const uint32_t bps = layout.BytesPerSector;
    // A FAT12 entry takes one and a half bytes: cluster 5 starts at byte 7, and being odd it uses
    // the upper 12 bits of the two bytes loaded there.
    const uint64_t offset = kind == fsFat12 ? cluster * 3 / 2 : cluster * (kind == fsFat32 ? 4 : 2);
    const uint32_t size = kind == fsFat32 ? 4 : 2;
    if (bps == 0 || offset + size > layout.FatBytes) return false;
    const uint64_t first = offset / bps;
    // A FAT12 entry can straddle two sectors: with 512-byte sectors, cluster 341 starts at byte
    // 511, so both sectors are read.
    const uint32_t count = offset % bps + size > bps ? 2 : 1;
    std::vector<uint8_t> sectors(size_t(bps) * count);
    if (!source.ReadVolumeSectors(layout.Fat1Sector + first, sectors.data(), count)) return false;
    const uint8_t* p = sectors.data() + offset % bps;
    // The top four bits of a FAT32 entry are reserved and not part of the cluster number; left in,
    // they could make a free entry look used.
    if (kind == fsFat32) entry = LoadLe32(p) & 0x0FFFFFFF;
    else if (kind == fsFat16) entry = LoadLe16(p);
    else entry = (cluster & 1) ? LoadLe16(p) >> 4 : LoadLe16(p) & 0x0FFF;
    return true;
}

// A FAT volume copied sector by sector: its own table tells a range in its structures (before the
// data area) and one in clusters that no file uses; other ranges stay as copied.
void ClassifyFatRanges(clCustomDriveRead& source, uint64_t partitionStart, uint64_t partitionSectors,
                       std::vector<ReportBadRange>& ranges) {
    const uint8_t kind = source.FsKind;
    if (!source.BootSector || (kind != fsFat12 && kind != fsFat16 && kind != fsFat32)) return;
    // The layout is worked out in a local variable, so the stream's own Layout stays as the clone
    // left it.
    FsLayout layout;
    ResetLayout(layout);
    layout.BytesPerSector = source.Layout.BytesPerSector;
    layout.TotalSectors = partitionSectors;
    if (!(kind == fsFat32 ? LoadFat32Layout(source.BootSector, layout) : LoadFatLayout(source.BootSector, layout)))
        return;
    const uint64_t spc = layout.BytesPerSector ? layout.ClusterBytes / layout.BytesPerSector : 0;
    if (spc == 0 || layout.Fat1Sector == 0) return;
    for (ReportBadRange& r : ranges) {
        // A start before the partition would wrap around in the unsigned subtraction below.
        if (r.What != kBadNotInterpreted || r.First < partitionStart) continue;
        const uint64_t first = r.First - partitionStart, end = first + r.Count;
        // Ranges are half open, so one that ends exactly at the data area lies wholly in the
        // structures. One that crosses the border matches neither test and keeps its kind.
        if (end <= layout.DataSector) {
            r.What = kBadMetadata;
            continue;
        }
        if (first < layout.DataSector) continue;
        bool free = true;
        // Cluster numbers start at 2. With the data area at 1000 and 8 sectors per cluster, a
        // range at 1012 with 10 sectors covers clusters 3 and 4; both must be free.
        for (uint64_t c = (first - layout.DataSector) / spc + 2; free && c <= (end - 1 - layout.DataSector) / spc + 2; ++c) {
            uint32_t entry = 1;
            // An entry that cannot be read counts as used, so the range is called free space only
            // when the table shows it for each cluster.
            free = ReadFatEntry(source, layout, kind, c, entry) && entry == 0;
        }
        if (free) r.What = kBadFreeSpace;
    }
}

}  // namespace

// Rebuilds the list from the target blocks; blocks without a clone or process are left out. It may
// read the source disk for the FAT ranges, so the streams must still be usable.
void CollectPartitionReports(clDiskCloneView& view, std::vector<ReportPartition>& partitions) {
    partitions.clear();
    for (int i = 0; i < view.GetTargetBlockCount(); ++i) {
        clCloneTargetBlock* block = view.GetTargetBlock(i);
        if (!block || !block->Clone || !block->Clone->Process) continue;
        clReplikonProcess* process = block->Clone->Process;
        ReportPartition p;
        p.Ordinal = block->Ordinal;
        p.SectorCopy = dynamic_cast<clUnknownDriveClone*>(block->Clone) != nullptr;
        const uint64_t partitionStart = process->SourcePartitionStart();
        if (process->Source) {
            p.FsKind = process->Source->FsKind;
            CollectUnreadable(*process->Source, partitionStart, p.SectorCopy, p.Unreadable);
            p.UnreadableCut = process->Source->UnreadableSpansCut;
            auto* disk = dynamic_cast<clDiskDriveRead*>(process->Source);
            if (p.SectorCopy && disk) ClassifyFatRanges(*process->Source, partitionStart, disk->PartitionSectors, p.Unreadable);
        }
        if (auto* target = dynamic_cast<clFixedDiskDriveWrite*>(process->Target))
            p.PlannedBytes = target->PartitionSectors * target->Layout.BytesPerSector;
        if (clDriveCopyStep* step = block->Step) {
            // Negative counters become 0 before the cast, which would otherwise turn -1 into an
            // enormous byte count.
            p.UsedBytes = uint64_t(std::max<int64_t>(step->ReadTotal, 0));
            p.ReadBytes = uint64_t(std::max<int64_t>(step->ReadDone, 0));
            p.WrittenBytes = uint64_t(std::max<int64_t>(step->WriteDone, 0));
        }
        // The 32-bit difference stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100
        // is 0x200, or 0.512 seconds.
        if (block->Started) p.Seconds = double(uint32_t(block->EndTick - block->StartTick)) / 1000.0;
        partitions.push_back(std::move(p));
    }
    // Blocks need not come in disk order, so the report sorts them by their number.
    std::stable_sort(partitions.begin(), partitions.end(),
                     [](const ReportPartition& a, const ReportPartition& b) { return a.Ordinal < b.Ordinal; });
}
