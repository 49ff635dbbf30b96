// Little-endian field access for NTFS on-disk structures.
#pragma once
#include <cstdint>
#include <cstring>

// Reads and writes 16, 32 and 64-bit little-endian integers one byte at a time, so the pointers
// need no alignment and the host's byte order does not matter. The 64-bit forms are made of two
// 32-bit halves, the low half first.
inline uint16_t NtGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t NtGet32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t NtGet64(const uint8_t* p) {
    return static_cast<uint64_t>(NtGet32(p)) | (static_cast<uint64_t>(NtGet32(p + 4)) << 32);
}
inline void NtPut16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void NtPut32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void NtPut64(uint8_t* p, uint64_t v) { NtPut32(p, uint32_t(v)); NtPut32(p + 4, uint32_t(v >> 32)); }
