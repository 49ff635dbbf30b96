#include "common/report_files.h"

#include "common/settings.h"
#include "winsupport/files.h"

namespace {

// The settings folder's own separator.
const char kSep = '\\';

bool AllDigits(const std::string& s, size_t at, size_t count) {
    for (size_t i = at; i < at + count; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

std::string GetReportsFolder() {
    std::string folder = GetSettingsFolder();
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += kSep;
    return folder + "Reports";
}

bool IsReportFileName(const std::string& name) {
    // Replikon-YYYYMMDD-HHMMSS.txt
    return name.size() == 28 && name.compare(0, 9, "Replikon-") == 0 && AllDigits(name, 9, 8) && name[17] == '-' &&
           AllDigits(name, 18, 6) && name.compare(24, 4, ".txt") == 0;
}

std::string SaveReportFile(const std::string& name, const std::string& text) {
    if (!IsReportFileName(name)) return std::string();
    const std::string folder = GetReportsFolder();
    if (!FolderExists(folder.c_str()) && CreateFolderPath(folder.c_str()) != 0 && !FolderExists(folder.c_str()))
        return std::string();
    const std::string path = folder + kSep + name;
    FileHandle f = CreateFileForWrite(path.c_str());
    if (f == kInvalidFileHandle) return std::string();
    const bool ok = WriteFileAll(f, text.data(), uint32_t(text.size())) == text.size();
    CloseFileHandle(f);
    if (!ok) {
        DeleteFileForce(path.c_str());
        return std::string();
    }
    WriteIniString(GetSettingsFile().c_str(), "Report", "Last", name.c_str());
    return path;
}

std::string GetLastReportPath() {
    // The settings file can be edited: only a report's name of the reports folder is taken.
    const std::string name = ReadIniString(GetSettingsFile().c_str(), "Report", "Last", "");
    if (!IsReportFileName(name)) return std::string();
    const std::string path = GetReportsFolder() + kSep + name;
    return FileExists(path.c_str()) ? path : std::string();
}

bool OpenReportFile(const std::string& path) {
    const std::string folder = GetReportsFolder() + kSep;
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0 ||
        !IsReportFileName(path.substr(folder.size())) || !FileExists(path.c_str()))
        return false;
    ShellOpenDocument(path);
    return true;
}
