// Copies and comparisons of short byte runs (names, values, request targets)
// without a library call: two overlapping fixed-size moves for up to 32
// bytes; whole words, the last one overlapping its predecessor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

// Copies n bytes, K <= n <= 2K, as the first K and the last K bytes.
template <size_t K> inline void copy_two_pieces(uint8_t* d, const uint8_t* s, size_t n) {
    uint8_t a[K], b[K];
    std::memcpy(a, s, K);
    std::memcpy(b, s + n - K, K);
    std::memcpy(d, a, K);
    std::memcpy(d + n - K, b, K);
}

inline void copy_short(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    if (n > 32)
        std::memcpy(d, s, n);
    else if (n >= 16)
        copy_two_pieces<16>(d, s, n);
    else if (n >= 8)
        copy_two_pieces<8>(d, s, n);
    else if (n >= 4)
        copy_two_pieces<4>(d, s, n);
    else if (n) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

template <class T> inline bool word_equal(const uint8_t* a, const uint8_t* b) {
    T x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x == y;
}

// Whether n bytes at a and b are equal: whole words, the last one
// overlapping its predecessor, no library call for the short runs of field
// names and values.
inline bool equal_short(const void* pa, const void* pb, size_t n) {
    auto* a = static_cast<const uint8_t*>(pa);
    auto* b = static_cast<const uint8_t*>(pb);
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (!word_equal<uint64_t>(a + i, b + i)) return false;
        return word_equal<uint64_t>(a + n - 8, b + n - 8);
    }
    if (n >= 4) return word_equal<uint32_t>(a, b) && word_equal<uint32_t>(a + n - 4, b + n - 4);
    if (n >= 2) return word_equal<uint16_t>(a, b) && word_equal<uint16_t>(a + n - 2, b + n - 2);
    return n == 0 || a[0] == b[0];
}

} // namespace velk
