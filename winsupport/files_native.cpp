// Files, folders, INI values and shortcuts of the native build, over POSIX. Backslashes in paths
// are taken as folder separators.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "winsupport/files.h"
#include "winsupport/files_platform.h"

namespace {

// A null path becomes an empty one, which stat and open then refuse as not found. "data\a.ini"
// turns into "data/a.ini", so a POSIX file whose own name holds a backslash cannot be reached
// through these functions.
std::string Posix(const char* path) {
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// Translates errno into the Windows numbers that callers compare with the kErr constants. Anything
// not listed becomes 31, so a non-zero errno can never come out as 0, which means success.
uint32_t FromErrno(int e) {
    switch (e) {
    case 0: return 0;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrAccessDenied;
    case EEXIST: return kErrAlreadyExists;
    case ENOTEMPTY: return 145;  // directory not empty
    case ENOSPC: return 112;     // disk full
    case EBADF: return 6;        // invalid handle
    case EINVAL: return 87;
    default: return 31;          // general failure
    }
}

// One value per thread. Successful calls leave it alone, so it means something only right after a
// call that reported failure.
thread_local uint32_t t_lastFileError = 0;

// Has to run directly after the failing call, because any further system call may overwrite errno.
// Storing and returning in one step lets callers write "return Errno()".
uint32_t Errno() { return t_lastFileError = FromErrno(errno); }

int Fd(FileHandle handle) { return static_cast<int>(handle); }

// The upper limit keeps the cast in Fd from producing a negative descriptor. Handle 0 passes,
// since 0 is a legal descriptor in POSIX.
bool ValidHandle(FileHandle handle) { return handle != kInvalidFileHandle && handle <= 0x7FFFFFFF; }

}  // namespace

PathKind PlatformPathKind(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as missing, as does a path that
    // cannot be examined for lack of rights. Whatever exists and is not a folder, devices
    // included, counts as a file.
    if (::stat(Posix(path).c_str(), &st) != 0) return kPathMissing;
    return S_ISDIR(st.st_mode) ? kPathFolder : kPathFile;
}

uint32_t PlatformCreateDirectory(const char* path) {
    std::string p = Posix(path);
    if (::mkdir(p.c_str(), 0755) == 0) return 0;
    // For mkdir, ENOENT means that a parent is missing, so it is reported as 3 (path) and not as 2
    // (file), which FromErrno would give.
    if (errno == ENOENT) return kErrPathNotFound;
    return Errno();
}

uint32_t PlatformShellCreateDirectory(const char* path) {
    // The shell's folder creation is not there; the caller falls back to CreateFolderPath.
    return 31;
}

uint32_t PlatformSetNormalAttributes(const char* path) {
    std::string p = Posix(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Errno();
    // The mask drops the file type bits that stat delivers along with the permissions. A file with
    // mode 0444 becomes 0644; the rights of group and others stay as they were.
    if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return Errno();
    return 0;
}

uint32_t PlatformDeleteFile(const char* path) {
    std::string p = Posix(path);
    struct stat st;
    // unlink reports a folder differently from system to system, so folders are caught first and
    // answered with the "access denied" that Windows gives.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrAccessDenied;
    return ::unlink(p.c_str()) == 0 ? 0 : Errno();
}

uint32_t PlatformRemoveDirectory(const char* path) {
    return ::rmdir(Posix(path).c_str()) == 0 ? 0 : Errno();
}

uint32_t PlatformCopyFile(const char* source, const char* target) {
    int in = ::open(Posix(source).c_str(), O_RDONLY);
    if (in < 0) return Errno();
    // Opening already empties an existing target, so after a later error it holds only what had
    // been copied by then.
    int out = ::open(Posix(target).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        // The error is fetched before close, which could change errno.
        uint32_t e = Errno();
        ::close(in);
        return e;
    }
    uint32_t error = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) {
            error = Errno();
            break;
        }
    }
    ::close(in);
    // Some file systems report a failed write only on close. An error found earlier is kept, as it
    // is the more precise one.
    if (::close(out) != 0 && !error) error = Errno();
    return error;
}

const void* PlatformFindResource(uintptr_t, const char*, uint16_t, uint32_t*, uint32_t* error) {
    *error = 1813;  // no resources in a native executable
    return nullptr;
}

uint32_t SetFileReadOnly(const char* path, bool readOnly) {
    std::string p = Posix(path);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Errno();
    mode_t mode = st.st_mode & 07777;
    // Setting removes write permission for everybody, clearing gives it back to the owner alone:
    // 0666 becomes 0444 and then 0644, not 0666 again.
    mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    return ::chmod(p.c_str(), mode) == 0 ? 0 : Errno();
}

bool IsFileReadOnly(const char* path) {
    struct stat st;
    // A missing file is not read-only. Only the owner's write bit is tested, not whether this
    // process may write.
    return ::stat(Posix(path).c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

// ---- Raw files --------------------------------------------------------------------------------

uint32_t GetLastFileError() { return t_lastFileError; }

int64_t GetFileSize64(FileHandle handle) {
    if (!ValidHandle(handle)) return -1;
    struct stat st;
    if (::fstat(Fd(handle), &st) != 0) {
        Errno();
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

uint32_t SeekFile(FileHandle handle, uint64_t offset) {
    if (!ValidHandle(handle)) return t_lastFileError = 6;
    // lseek takes a signed offset; a value above INT64_MAX would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return t_lastFileError = 131;  // negative seek
    return ::lseek(Fd(handle), static_cast<off_t>(offset), SEEK_SET) < 0 ? Errno() : 0;
}

uint32_t ReadFileAt(FileHandle handle, uint64_t offset, void* buffer, uint32_t count) {
    if (!ValidHandle(handle) || !buffer) return 0;
    if (SeekFile(handle, offset) != 0) return 0;
    // A single read, so fewer bytes than `count` may come back near the end of the file. An offset
    // beyond the end is accepted by the seek and gives 0 bytes without setting an error.
    ssize_t n = ::read(Fd(handle), buffer, count);
    if (n < 0) {
        Errno();
        return 0;
    }
    return static_cast<uint32_t>(n);
}

uint32_t WriteFileAll(FileHandle handle, const void* buffer, uint32_t count) {
    if (!ValidHandle(handle) || !buffer) return 0;
    uint32_t done = 0;
    // write may accept only part of the data. If 65536 of 100000 bytes are taken, the next round
    // starts at byte 65536 with 34464 left. After an error the count reached so far is returned,
    // so only a result equal to `count` means that everything was written.
    while (done < count) {
        ssize_t n = ::write(Fd(handle), static_cast<const char*>(buffer) + done, count - done);
        if (n <= 0) {
            Errno();
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

void CloseFileHandle(FileHandle handle) {
    if (ValidHandle(handle)) ::close(Fd(handle));
}

FileHandle CreateFileForWrite(const char* path) {
    if (!path) return kInvalidFileHandle;
    // O_CLOEXEC keeps the descriptor out of programs started later through exec. The mode 0644
    // applies to new files only and is further reduced by the umask.
    int fd = ::open(Posix(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Creating a file fails for a missing folder only.
        if (errno == ENOENT) t_lastFileError = kErrPathNotFound;
        else Errno();
        return kInvalidFileHandle;
    }
    return static_cast<FileHandle>(fd);
}

FileHandle OpenFileForRead(const char* path) {
    if (!path) return kInvalidFileHandle;
    std::string p = Posix(path);
    struct stat st;
    // POSIX lets open succeed on a folder when only reading is asked for, and the failure would
    // show up at the first read. Windows refuses at once, so the same answer is given here.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        t_lastFileError = kErrAccessDenied;
        return kInvalidFileHandle;
    }
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Errno();
        return kInvalidFileHandle;
    }
    return static_cast<FileHandle>(fd);
}

// ---- INI values -------------------------------------------------------------------------------

namespace {

// "  a b \r" gives b = 2 and e = 4, hence the three characters "a b". Text of blanks only has no
// first character and returns early as empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Compares byte by byte. The casts are needed because tolower is undefined for negative char
// values, which bytes above 127 can be.
bool SameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::vector<std::string> ReadLines(const std::string& path, bool* ok) {
    std::vector<std::string> lines;
    FILE* f = std::fopen(path.c_str(), "rb");
    *ok = f != nullptr;
    if (!f) return lines;
    std::string line;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            // Removing the CR here lets WriteIniString end each line with CR LF without doubling
            // it.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // Keeps a last line that lacks a line end; a file ending in a line end gains no extra empty
    // line.
    if (!line.empty()) lines.push_back(line);
    std::fclose(f);
    return lines;
}

// Index of the section header line, or -1.
int FindSection(const std::vector<std::string>& lines, const std::string& section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string t = Trim(lines[i]);
        // Blanks are allowed around and inside the brackets, so "[ Main ]" matches "main". With
        // duplicate sections the first one wins.
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']' && SameNoCase(Trim(t.substr(1, t.size() - 2)), section))
            return static_cast<int>(i);
    }
    return -1;
}

// Index of the key's line inside the section starting after `header`, or -1; `end` gets the
// index of the line after the section's last line.
int FindKey(const std::vector<std::string>& lines, int header, const std::string& key, size_t* end) {
    size_t i = static_cast<size_t>(header) + 1;
    int found = -1;
    for (; i < lines.size(); ++i) {
        std::string t = Trim(lines[i]);
        if (!t.empty() && t.front() == '[') break;
        size_t eq = t.find('=');
        // The first of several equal keys wins, but the loop runs on because `end` is still
        // needed. A line "; key=1" yields the name "; key" and so does not match "key".
        if (found < 0 && eq != std::string::npos && SameNoCase(Trim(t.substr(0, eq)), key))
            found = static_cast<int>(i);
    }
    *end = i;
    return found;
}

std::string ValueOf(const std::string& line) {
    // Cuts at the first '=', so later ones belong to the value: the line path = "a=b" gives "a=b"
    // in quotes, then a=b without them. Only one matching pair of quotes is removed, and a lone
    // quote stays.
    std::string v = Trim(line.substr(line.find('=') + 1));
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
        v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

std::string ReadIniString(const char* file, const char* section, const char* key, const char* defaultValue) {
    std::string fallback = defaultValue ? defaultValue : "";
    if (!key || !key[0] || !file || !section || !FileExists(file)) return fallback;
    bool ok = false;
    std::vector<std::string> lines = ReadLines(Posix(file), &ok);
    int header = FindSection(lines, section);
    if (header < 0) return fallback;
    size_t end = 0;
    int at = FindKey(lines, header, key, &end);
    // A key that is present with nothing after '=' returns an empty string, not the fallback.
    return at < 0 ? fallback : ValueOf(lines[static_cast<size_t>(at)]);
}

bool WriteIniString(const char* file, const char* section, const char* key, const char* value) {
    if (!file || !file[0] || !section || !key || !key[0]) return false;
    std::string text = value ? value : "";
    // Since a missing key reads as "", writing an empty value for one changes nothing and still
    // returns true.
    if (ReadIniString(file, section, key, "") == text) return true;
    std::string path = Posix(file);
    bool ok = false;
    // A file that is not there yields no lines, and the steps below then build it with its section
    // and entry.
    std::vector<std::string> lines = ReadLines(path, &ok);
    std::string entry = std::string(key) + "=" + text;
    int header = FindSection(lines, section);
    if (header < 0) {
        lines.push_back(std::string("[") + section + "]");
        lines.push_back(entry);
    } else {
        // With the lines [A], x=1, [B], a new key for A gets end = 2 and is inserted right before
        // [B].
        size_t end = 0;
        int at = FindKey(lines, header, key, &end);
        if (at >= 0) lines[static_cast<size_t>(at)] = entry;
        else lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), entry);
    }
    // The new contents go to a neighbouring file that then replaces the old one. rename swaps them
    // in one step within a folder, so a failed write leaves the old INI file as it was.
    std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool written = true;
    for (const std::string& line : lines)
        if (std::fprintf(f, "%s\r\n", line.c_str()) < 0) written = false;
    // fprintf only fills a buffer; a full disk may show up no earlier than at fclose.
    if (std::fclose(f) != 0) written = false;
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

uint32_t GrantUsersFileAccess(const char* path) { return 0; }

// ---- Shortcuts: a small text file naming the target ------------------------------------------

uint32_t CreateShortcut(const char* target, const char* name, const char* folder, const char* arguments) {
    if (!target || !target[0] || !name || !name[0] || !folder || !folder[0]) return 87;
    uint32_t error = EnsureFolder(folder);
    if (error) return error;
    std::string link = Posix(folder) + "/" + name + ".LNK";
    FILE* f = std::fopen(link.c_str(), "wb");
    if (!f) return Errno();
    bool ok = std::fprintf(f, "%s\n", target) >= 0;
    if (ok && arguments && arguments[0]) ok = std::fprintf(f, "%s\n", arguments) >= 0;
    if (std::fclose(f) != 0) ok = false;
    return ok ? 0 : 29;  // write fault
}

std::string ReadShortcutTarget(const char* linkPath) {
    bool ok = false;
    // A null path becomes an empty one, fails to open and so ends as an empty result.
    std::vector<std::string> lines = ReadLines(Posix(linkPath), &ok);
    return ok && !lines.empty() ? lines[0] : std::string();
}
