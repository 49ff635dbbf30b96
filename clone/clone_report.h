// The report of one clone: what was cloned onto what, how each partition went, which source
// sectors could not be read and what lay in them, the verify result and the end message. The
// clone fills the partitions (CollectPartitionReports), the window the rest; FormatCloneReport
// writes it as UTF-8 text in the language of the text function it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class clDiskCloneView;

// What an unreadable range held.
enum : int {
    kBadInFiles = 0,         // data of the files named
    kBadMetadata = 1,        // the file system's own structures
    kBadFreeSpace = 2,       // clusters no file uses
    kBadNotInterpreted = 3,  // a partition copied sector by sector
};

struct ReportBadRange {
    uint64_t First = 0;  // sector of the source disk
    uint64_t Count = 0;
    int What = kBadMetadata;
    std::vector<std::wstring> Files;  // paths in the volume, for kBadInFiles
};

struct ReportPartition {
    int Ordinal = 0;        // counted from 1 in disk order
    uint8_t FsKind = 0;     // fs_kind's value
    bool SectorCopy = false;
    uint64_t UsedBytes = 0;
    uint64_t PlannedBytes = 0;
    uint64_t ReadBytes = 0;
    uint64_t WrittenBytes = 0;
    double Seconds = 0;
    std::vector<ReportBadRange> Unreadable;
    bool UnreadableCut = false;  // more ranges than were kept
};

struct ReportTableEntry {
    int Number = 0;
    uint64_t Start = 0;  // sectors
    uint64_t Sectors = 0;
    std::string Type;    // "07", or a GUID for a GPT entry
};

struct ReportDisk {
    std::string Model;
    std::string Serial;
    uint64_t Sectors = 0;
    uint32_t SectorSize = 0;
    char Bay = 0;  // 'A' or 'B' in a dock, else 0
    std::string TableStyle;  // "MBR", "GPT" or empty
    std::vector<ReportTableEntry> Table;
    std::vector<std::u16string> Health;  // lines of the disk's health, none when unknown
};

enum : int { kVerifyNotRun = 0, kVerifyPassed = 1, kVerifyFailed = 2, kVerifyCancelled = 3 };

// The verify phase's result as the window sets it.
struct ReportVerify {
    int Status = kVerifyNotRun;
    std::u16string Text;
};

struct CloneReport {
    std::string Version;
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;  // the clone's start
    bool InDock = false;  // copied inside the dock (else through the computer)
    ReportDisk Source;
    ReportDisk Target;
    std::vector<ReportPartition> Partitions;
    ReportVerify Verify;
    std::u16string EndMessage;
};

// A text of the user's language by message number (empty when unknown).
using ReportTextFunction = std::function<std::u16string(int number)>;

// The report as UTF-8 text (byte-order mark, lines ended by CR LF).
std::string FormatCloneReport(const CloneReport& report, const ReportTextFunction& text);

// "Replikon-YYYYMMDD-HHMMSS.txt" of the report's start time.
std::string ReportFileName(const CloneReport& report);

// Text helpers of the report (also for the window side).
std::string Utf16ToUtf8(const std::u16string& text);
std::string WideToUtf8(const std::wstring& text);

// The partitions of the clone as the streams saw them; call before ReleaseAllPartitions. The
// elapsed seconds of each partition come from its step.
void CollectPartitionReports(clDiskCloneView& view, std::vector<ReportPartition>& partitions);
