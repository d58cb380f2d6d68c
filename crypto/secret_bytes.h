// What the adapter's files share for byte strings that may hold secrets;
// bytes_equal_ct and secure_zero are in crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::crypto_detail {

// Whether the `n` bytes at `p` are all zero, in time independent of their
// values.
inline bool is_zero_ct(const uint8_t* p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

} // namespace velk::crypto_detail
