// Saturating arithmetic for counters, sizes and deadlines: a result that
// does not fit in 64 bits becomes the largest value instead of wrapping.
#pragma once

#include <cstdint>

namespace velk {

inline uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace velk
