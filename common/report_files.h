// The clone reports in the settings folder: "Reports\Replikon-YYYYMMDD-HHMMSS.txt". A report's
// path is made only of the settings folder and a name of that exact form.
#pragma once

#include <string>

// "<settings folder>\Reports".
std::string GetReportsFolder();
// True only for "Replikon-" 8 digits "-" 6 digits ".txt".
bool IsReportFileName(const std::string& name);
// Writes the text as the report of that name (made when missing, replaced otherwise) and keeps
// it as the last report ("Report" / "Last" of the settings file); its full path, or empty when
// the name is not a report's or the file cannot be written.
std::string SaveReportFile(const std::string& name, const std::string& text);
// The last report's full path while that file exists; empty otherwise.
std::string GetLastReportPath();
// Opens a report with the shell's default program; false (nothing opened) for a path that is not
// one of the reports.
bool OpenReportFile(const std::string& path);
