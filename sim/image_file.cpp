// Image files of any size: 64-bit sizes and offsets in the 32-bit Windows build and in 32-bit
// native builds alike. Every open, stat, seek and sizing of an image goes through here.
#ifndef _WIN32
#define _FILE_OFFSET_BITS 64
#endif

#include "sim/machine_internal.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace sim {

#ifndef _WIN32
static_assert(sizeof(off_t) >= 8, "image offsets need a 64-bit off_t");
#endif

bool StatImage(const std::string& path, ImageInfo* info) {
    *info = ImageInfo();
#ifdef _WIN32
    struct _stat64 st {};
    if (_stat64(path.c_str(), &st) != 0) return false;
    info->regular = (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    info->regular = S_ISREG(st.st_mode);
#endif
    info->exists = true;
    info->size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

std::FILE* OpenImageFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool SeekImage(std::FILE* f, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
#ifdef _WIN32
    return _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool ReadImageAt(std::FILE* f, std::uint64_t offset, void* buffer, std::size_t size) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
#ifdef _WIN32
    return SeekImage(f, offset) && std::fread(buffer, 1, size, f) == size;
#else
    // One positioned read; the stream's own buffer is never left dirty (writes are flushed).
    const int fd = fileno(f);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
#endif
}

bool CreateSparseImage(const std::string& path, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return false;
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Holes instead of written zeros where the file system has them; the size is set either way.
    DWORD got = 0;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    bool ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
#else
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = ::ftruncate(fileno(f), static_cast<off_t>(size)) == 0;
    ok = std::fclose(f) == 0 && ok;
#endif
    if (!ok) std::remove(path.c_str());
    return ok;
}

}  // namespace sim
