// A 64-bit millisecond count from the system's 32-bit one, which wraps after 49.7 days.
#pragma once

#include <cstdint>

// state: the last 32-bit count (low half) and the number of wraps seen (high half); starts at 0.
// Each call must see a count no more than one wrap after the previous call's.
inline uint64_t ExtendTickCount(uint32_t now, uint64_t* state) {
    uint32_t last = static_cast<uint32_t>(*state);
    uint64_t wraps = *state >> 32;
    if (now < last) ++wraps;
    *state = (wraps << 32) | now;
    return (wraps << 32) + now;
}
