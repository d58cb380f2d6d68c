// Character classes of HTTP/1.1 (RFC 9110 §5.6.2 tchar, RFC 9112 §3.2
// request-target, RFC 9110 §5.5 field value, RFC 9112 §4 reason phrase), and
// the 16-byte scanners that find the first byte outside a class. On x86-64
// the scanners use SSE2; elsewhere they fall back to table lookups.
#pragma once

#include "common/span.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELK_H1_SSE2 1
#endif

namespace velk {

struct CharTables {
    bool token[256];
    bool target[256];
    bool value[256]; // field value and reason phrase (same class)
    bool hex[256];
    constexpr CharTables() : token(), target(), value(), hex() {
        for (int c = 0; c < 256; c++) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            bool sym = c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' ||
                       c == '*' || c == '+' || c == '-' || c == '.' || c == '^' || c == '_' ||
                       c == '`' || c == '|' || c == '~';
            token[c] = alnum || sym;
            target[c] = c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
            value[c] = c == 0x09 || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
            hex[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }
    }
};

inline constexpr CharTables kChars{};

inline bool is_token(uint8_t c) {
    return kChars.token[c];
}
inline bool is_target(uint8_t c) {
    return kChars.target[c];
}
inline bool is_value(uint8_t c) {
    return kChars.value[c];
}
inline bool is_hex(uint8_t c) {
    return kChars.hex[c];
}
inline bool is_ows(uint8_t c) {
    return c == ' ' || c == '\t';
}

// Offset of the first byte in p[0..n) that is not a token byte, or n.
inline uint64_t scan_token(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    while (i < n && kChars.token[p[i]])
        i++;
    return i;
}

// Offset of the first byte outside the request-target class (below 0x21,
// 0x22 or 0x7F), or n.
inline uint64_t scan_target(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
#ifdef VELK_H1_SSE2
    const __m128i lim = _mm_set1_epi8(0x20), quote = _mm_set1_epi8(0x22), del = _mm_set1_epi8(0x7F);
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, lim), x); // x <= 0x20
        __m128i bad =
            _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, del)));
        int m = _mm_movemask_epi8(bad);
        if (m) return i + uint64_t(__builtin_ctz(unsigned(m)));
    }
#endif
    while (i < n && kChars.target[p[i]])
        i++;
    return i;
}

// Offset of the first byte outside the field-value class (controls other
// than HTAB, and DEL), or n.
inline uint64_t scan_value(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
#ifdef VELK_H1_SSE2
    const __m128i lim = _mm_set1_epi8(0x1F), tab = _mm_set1_epi8(0x09), del = _mm_set1_epi8(0x7F);
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, lim), x); // x <= 0x1F
        ctl = _mm_andnot_si128(_mm_cmpeq_epi8(x, tab), ctl);
        int m = _mm_movemask_epi8(_mm_or_si128(ctl, _mm_cmpeq_epi8(x, del)));
        if (m) return i + uint64_t(__builtin_ctz(unsigned(m)));
    }
#endif
    while (i < n && kChars.value[p[i]])
        i++;
    return i;
}

// Offset of the first byte equal to c in p[0..n), or n.
inline uint64_t find_byte(const uint8_t* p, uint64_t n, uint8_t c) {
    uint64_t i = 0;
#ifdef VELK_H1_SSE2
    const __m128i needle = _mm_set1_epi8(char(c));
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int m = _mm_movemask_epi8(_mm_cmpeq_epi8(x, needle));
        if (m) return i + uint64_t(__builtin_ctz(unsigned(m)));
    }
#endif
    while (i < n && p[i] != c)
        i++;
    return i;
}

// Strips SP and HTAB at both ends.
inline ByteSpan trim_ows(ByteSpan s) {
    uint64_t a = 0, b = s.len;
    while (a < b && is_ows(s.ptr[a]))
        a++;
    while (b > a && is_ows(s.ptr[b - 1]))
        b--;
    return ByteSpan(s.ptr + a, b - a);
}

// Calls f(element) for each comma-separated element of `list` with SP and
// HTAB stripped, skipping empty elements.
template <class F> inline void for_each_list_element(ByteSpan list, F&& f) {
    uint64_t i = 0;
    while (i <= list.len) {
        uint64_t j = i + find_byte(list.ptr + i, list.len - i, ',');
        ByteSpan el = trim_ows(ByteSpan(list.ptr + i, j - i));
        if (el.len) f(el);
        i = j + 1;
    }
}

// Whether the comma-separated `list` contains `token` (ASCII case-insensitive).
inline bool list_has_token(ByteSpan list, const char* token) {
    bool found = false;
    for_each_list_element(list, [&](ByteSpan el) {
        if (span_ieq(el, token)) found = true;
    });
    return found;
}

// Parses a non-empty run of decimal digits that fits in 64 bits.
inline bool parse_decimal(ByteSpan s, uint64_t& out) {
    if (s.len == 0) return false;
    uint64_t v = 0;
    for (uint64_t i = 0; i < s.len; i++) {
        uint8_t c = s.ptr[i];
        if (c < '0' || c > '9') return false;
        uint64_t d = uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

} // namespace velk
