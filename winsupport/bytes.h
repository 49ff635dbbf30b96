// Byte-order loads and stores of on-disk and on-wire fields at any alignment, and rounding of
// unsigned sizes. Header-only: every layer, the simulator, the tools and the tests use it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Little-endian ----

inline uint16_t LoadLe16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LoadLe32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t LoadLe64(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint64_t>(LoadLe32(b)) | (static_cast<uint64_t>(LoadLe32(b + 4)) << 32);
}
inline void StoreLe16(void* p, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(void* p, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(void* p, uint64_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- Big-endian (SCSI command blocks and answers) ----

inline uint16_t LoadBe16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t LoadBe32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
inline uint64_t LoadBe64(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (static_cast<uint64_t>(LoadBe32(b)) << 32) | static_cast<uint64_t>(LoadBe32(b + 4));
}
inline void StoreBe16(void* p, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(void* p, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ---- Rounding ----

// value / divisor rounded up, without overflow near 2^64; 0 for a zero value or a zero divisor.
inline uint64_t DivCeil(uint64_t value, uint64_t divisor) {
    if (value == 0 || divisor == 0) return 0;
    return (value - 1) / divisor + 1;
}

// value rounded up to a multiple of unit; value itself for a zero unit; UINT64_MAX when the
// multiple does not fit in 64 bits.
inline uint64_t RoundUp(uint64_t value, uint64_t unit) {
    if (unit == 0) return value;
    const uint64_t units = DivCeil(value, unit);
    if (units > UINT64_MAX / unit) return UINT64_MAX;
    return units * unit;
}
