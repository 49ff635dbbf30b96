// What the window knows of a clone for its report: the program version, both disks with their
// tables, the copy path, the time stamp; and where the reports are kept.
#pragma once

#include <string>

#include "clone/clone_report.h"

class clDiskCloneView;

// The start of the report: version, local time, both disks (model, serial, size, sector size,
// bay, table) and the copy path. Before the clone.
void BeginCloneReport(CloneReport& report, clDiskCloneView& view);
// The disk's table as it is now (the target's after the clone).
void ReadReportTable(ReportDisk& disk, clDiskCloneView& view, bool source);
// The report's text in the current language.
std::string CloneReportText(const CloneReport& report);
