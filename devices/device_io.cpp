/*
 * Helpers that open devices under the "\\.\" namespace, move sectors, query storage properties and
 * convert the answers into plain text and numbers. Failure comes back as false, an invalid handle
 * or a null pointer, and hardware access goes through hw::Hardware(). A typical path opens a
 * handle, passes it to QueryStorageDescriptor, and then has DescriptorText and MapBusType pick
 * fields out of the returned bytes. Nothing is kept between calls, so the caller owns handles and
 * buffers.
 */
#include "devices/device_io.h"

#include <cstdlib>
#include <cstring>

#include "winsupport/os.h"
#include "winsupport/text.h"

namespace devio {

std::string StripDevicePrefix(const std::string& path) {
    // The length test demands something after the prefix: "\\?\C:" becomes "C:", while a bare
    // four-character "\\.\" comes back unchanged.
    if (path.size() >= 5 && path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') && path[3] == '\\')
        return path.substr(4);
    return path;
}

std::string UpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

hw::Handle OpenReadWrite(const std::string& name) {
    return hw::Hardware().Open("\\\\.\\" + name, hw::kGenericRead | hw::kGenericWrite,
                               hw::kFileShareRead | hw::kFileShareWrite, hw::kOpenExisting, 0);
}

hw::Handle OpenReadOnly(const std::string& name) {
    return hw::Hardware().Open("\\\\.\\" + name, hw::kGenericRead, hw::kFileShareRead, hw::kOpenExisting, 0);
}

void CloseHandle(hw::Handle* handle) {
    // Resetting the caller's handle makes a second call harmless, because the invalid value is not
    // passed to Close.
    if (*handle != hw::kInvalidHandle) hw::Hardware().Close(*handle);
    *handle = hw::kInvalidHandle;
}

bool IsDeviceOpenable(const std::string& name) {
    if (name.empty()) return false;
    hw::Handle h = OpenReadWrite(name);
    if (h == hw::kInvalidHandle) {
        // LastError belongs to the most recent Open, so it has to be read before the read-only
        // attempt replaces it.
        if (hw::Hardware().LastError() == hw::kErrorAccessDenied) return true;
        h = OpenReadOnly(name);
        if (h == hw::kInvalidHandle) return hw::Hardware().LastError() == hw::kErrorAccessDenied;
    }
    hw::Hardware().Close(h);
    return true;
}

bool PositionedTransfer(hw::Handle handle, uint64_t first, uint32_t sectorSize, void* buffer,
                        uint32_t count, bool write) {
    if (handle == hw::kInvalidHandle || sectorSize == 0 || !buffer) return false;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint32_t chunk = count;
    uint32_t done = 0;
    while (done < count) {
        // Trims the last request: 7 sectors that go through only after one halving move as 3, 3
        // and 1.
        if (chunk > count - done) chunk = count - done;
        uint64_t size64 = uint64_t(chunk) * sectorSize;
        if (size64 > 0xFFFFFFFFull) {  // one request moves at most 4 GiB - 1
            // With 512-byte sectors, a request for 10000000 sectors is cut to 8388607 here, and
            // the remaining 1611393 follow in the next round. The result is at least 1, since
            // sectorSize is a nonzero 32-bit value.
            chunk = uint32_t(0xFFFFFFFFull / sectorSize);
            continue;
        }
        uint32_t size = uint32_t(size64);
        uint32_t moved = 0;
        uint64_t offset = (first + done) * sectorSize;
        bool ok = write ? hw::Hardware().WriteAt(handle, offset, bytes + size_t(done) * sectorSize, size, &moved)
                        : hw::Hardware().ReadAt(handle, offset, bytes + size_t(done) * sectorSize, size, &moved);
        if (!ok) {
            if (hw::Hardware().LastError() != hw::kErrorNoSystemResources) return false;
            // The smaller chunk is kept for the rest of the transfer; done has not moved, so the
            // same sectors are tried again.
            chunk /= 2;
            if (chunk == 0) return false;
            continue;
        }
        if (moved != size) return false;
        done += chunk;
    }
    return true;
}

bool QueryStorageDescriptor(hw::Handle handle, std::vector<uint8_t>* descriptor) {
    if (handle == hw::kInvalidHandle) return false;
    uint8_t query[12] = {};  // property 0 (device), standard query
    // The first guess covers the fixed fields and a little more; a longer descriptor announces its
    // own size and is asked for again.
    uint32_t size = 40;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<uint8_t> answer(size);
        uint32_t got = 0;
        bool ok = hw::Hardware().IoControl(handle, hw::kIoctlStorageQueryProperty, query, sizeof query,
                                           answer.data(), size, &got);
        if (got > size) got = size;
        if (!ok) {
            if (got == 0 || got == size) return false;
            size = got;
            continue;
        }
        if (got < kDescMinimum) return false;
        uint32_t own = LoadLe32(answer.data() + kDescSize);
        // An answer of 40 bytes whose size field says 120 leads to a second request with 120
        // bytes. Sizes above 0x10000 are not followed, and the last attempt accepts what it got
        // instead of growing again.
        if (own > got && own <= 0x10000 && attempt < 2) {
            size = own;
            continue;
        }
        answer.resize(got);
        *descriptor = std::move(answer);
        return true;
    }
    return false;
}

uint32_t MapBusType(uint32_t storageBus) {
    switch (storageBus) {
        case kStorageBusScsi: return 1;
        case kStorageBusAtapi:
        case kStorageBusAta: return 2;
        case kStorageBusUsb: return 3;
        case kStorageBusRaid: return 4;
        case kStorageBus1394: return 5;
        default: return 0;
    }
}

bool DescriptorText(const std::vector<uint8_t>& descriptor, uint32_t offsetField, std::string* text) {
    text->clear();
    if (descriptor.size() < offsetField + 4) return false;
    uint32_t size = LoadLe32(descriptor.data() + kDescSize);
    // The size field comes from the device and can exceed the bytes received, so the smaller of
    // the two bounds the search.
    if (size > descriptor.size()) size = uint32_t(descriptor.size());
    uint32_t offset = LoadLe32(descriptor.data() + offsetField);
    if (offset == 0 || offset >= size) return false;
    // Finding the terminator first keeps the assign below, which reads up to a zero byte, inside
    // the buffer.
    const void* end = std::memchr(descriptor.data() + offset, 0, size - offset);
    if (!end) return false;
    text->assign(reinterpret_cast<const char*>(descriptor.data() + offset));
    return true;
}

bool QueryDeviceNumber(hw::Handle handle, uint32_t* deviceType, int32_t* number) {
    if (handle == hw::kInvalidHandle) return false;
    uint8_t answer[12] = {};
    uint32_t got = 0;
    // Only the type and number in the first 8 bytes are used, so an answer without the last field
    // is still accepted.
    if (!hw::Hardware().IoControl(handle, hw::kIoctlStorageGetDeviceNumber, nullptr, 0, answer, sizeof answer, &got) ||
        got < 8)
        return false;
    if (deviceType) *deviceType = LoadLe32(answer);
    if (number) *number = int32_t(LoadLe32(answer + 4));
    return true;
}

std::string Utf16ToNarrow(const uint8_t* bytes, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint16_t u = LoadLe16(bytes + 2 * i);
        if (u == 0) break;
        // Units 0x80 to 0xFF keep their low byte, so 0x00E9 becomes the single byte E9 and not
        // UTF-8, while 0x0416 becomes '?'.
        out.push_back(u < 0x100 ? char(u) : '?');
    }
    return out;
}

char* CopyText(const std::string& text) {
    // The extra byte, zeroed by calloc, is the terminator, so memcpy need not write one.
    char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (copy) std::memcpy(copy, text.data(), text.size());
    return copy;
}

bool ReadNodeText(uint32_t node, uint32_t property, std::string* text) {
    if (node == 0) return false;
    uint32_t size = 0;
    char* value = static_cast<char*>(GetDevNodeProperty(node, property, hw::kRegSz, &size));
    if (!value) return false;
    // The length is bounded by the returned size in case the value lacks a terminator, and the
    // text is copied before its block is freed.
    text->assign(value, strnlen(value, size));
    FreeBlock(value);
    return true;
}

}  // namespace devio
