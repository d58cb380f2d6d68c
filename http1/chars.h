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

// Offset of the first byte of p[i..n) outside `table`, or n, one byte at a time.
inline uint64_t scan_table_from(const uint8_t* p, uint64_t i, uint64_t n, const bool* table) {
    while (i < n && table[p[i]])
        i++;
    return i;
}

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

#ifdef VELK_H1_SSE2
inline __m128i load_block(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Candidate masks: a set bit marks a byte that may lie outside the class and
// is then checked against the class table; a clear bit is a byte known to be
// inside it. Each mask catches the common bytes of its class in a few
// instructions and leaves the rare ones to the table.

// Bytes other than A-Z, a-z and "-" (all tchar, RFC 9110 §5.6.2), the bytes
// of nearly every method and field name.
inline unsigned token_candidates(__m128i x) {
    // A signed compare on the shifted byte gives an unsigned range check.
    __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    __m128i alpha = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(char(0x80 - 'a'))),
                                   _mm_set1_epi8(char(-128 + 26)));
    __m128i good = _mm_or_si128(alpha, _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
    return ~unsigned(_mm_movemask_epi8(good)) & 0xFFFFu;
}

// Bytes below 0x20, and 0x7F and above: x + 1 is then below 0x21 as a signed
// byte (0xFF wraps to 0).
inline unsigned value_candidates(__m128i x) {
    __m128i y = _mm_add_epi8(x, _mm_set1_epi8(1));
    return unsigned(_mm_movemask_epi8(_mm_cmplt_epi8(y, _mm_set1_epi8(0x21))));
}

// Bytes up to 0x20, 0x22, and 0x7F and above.
inline unsigned target_candidates(__m128i x) {
    __m128i y = _mm_add_epi8(x, _mm_set1_epi8(1));
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(y, _mm_set1_epi8(0x22)),
                             _mm_cmpeq_epi8(x, _mm_set1_epi8(0x22)));
    return unsigned(_mm_movemask_epi8(m));
}

// Offset of the first byte of p[i..n) outside `table`, or n; `cand` gives
// the candidate mask of 16 bytes. Every load stays inside p[0..n): a last
// partial block is read as the final 16 bytes, its mask shifted down past
// the bytes before i (so bytes before i are read but not examined).
template <unsigned (*cand)(__m128i)>
inline uint64_t scan_class_from(const uint8_t* p, uint64_t i, uint64_t n, const bool* table) {
    if (n >= 16) {
        for (;; i += 16) {
            unsigned m;
            if (i + 16 <= n)
                m = cand(load_block(p + i));
            else if (i < n)
                m = cand(load_block(p + n - 16)) >> (i + 16 - n);
            else
                return n;
            while (m) {
                uint64_t k = i + uint64_t(__builtin_ctz(m));
                if (!table[p[k]]) return k;
                m &= m - 1;
            }
        }
    }
    return scan_table_from(p, i, n, table);
}

// Offset of the first candidate byte at or after i, for a buffer that may be
// read 16 bytes past any offset below `end` (a buffer with slack behind its
// contents). Whole blocks are loaded without bounds handling; a result at or
// past `end` means no candidate before `end`, and the caller discards it.
template <unsigned (*cand)(__m128i)>
inline uint64_t next_candidate(const uint8_t* p, uint64_t i, uint64_t end) {
    for (;;) {
        if (unsigned m = cand(load_block(p + i))) return i + uint64_t(__builtin_ctz(m));
        i += 16;
        if (i >= end) return i;
    }
}

// Control-byte masks of p[0..end), 64 bytes to a word: a set bit marks a
// byte outside 0x20..0x7E (controls including CR, LF and HTAB, DEL,
// obs-text), and every byte at or past `end` counts as set, so a walk over
// the set bits never runs off. The words come from independent block loads,
// four at a time as a walk reaches them, into a ring of four: a walk moves
// forward one word at a time. With the walk's current word in a register,
// stepping from one line end to the next is a bit scan that does not wait
// for the work on the line in between. The buffer needs slack behind
// p + end (blocks starting below `end` are loaded whole).
class ControlMasks {
  public:
    ControlMasks(const uint8_t* p, uint64_t end, uint64_t first_word)
        : p_(p), end_(end), filled_(first_word) {}

    // Mask of word w: at most one word past the last one asked for, and
    // never before the one asked for last.
    uint64_t word(uint64_t w) {
        if (w >= filled_) fill();
        return masks_[w % kGroup];
    }

  private:
    static constexpr uint64_t kGroup = 4;

    void fill() {
        for (uint64_t g = 0; g < kGroup; g++) {
            const uint64_t w = filled_ + g, base = w << 6;
            uint64_t ctl = ~uint64_t(0);
            if (base + 64 <= end_) {
                ctl = ~(plain_bits(base) | plain_bits(base + 16) << 16 |
                        plain_bits(base + 32) << 32 | plain_bits(base + 48) << 48);
            } else if (base < end_) {
                uint64_t plain = 0;
                for (unsigned b = 0; b < 4 && base + 16 * b < end_; b++)
                    plain |= plain_bits(base + 16 * b) << (16 * b);
                ctl = ~plain | ~uint64_t(0) << (end_ - base);
            }
            masks_[w % kGroup] = ctl;
        }
        filled_ += kGroup;
    }

    // Bits of the 16 bytes at `at` that lie in 0x20..0x7E: x + 1 is then
    // above 0x20 as a signed byte.
    uint64_t plain_bits(uint64_t at) const {
        __m128i y = _mm_add_epi8(load_block(p_ + at), _mm_set1_epi8(1));
        return unsigned(_mm_movemask_epi8(_mm_cmpgt_epi8(y, _mm_set1_epi8(0x20))));
    }

    const uint8_t* p_;
    uint64_t end_;
    uint64_t filled_; // masks_ holds words [filled_ - kGroup, filled_)
    uint64_t masks_[kGroup];
};

#endif

// As scan_token and scan_value, over p[i..n), where all of p[0..n) may be
// read: the offset of the first byte at or after i outside the class, or n.
inline uint64_t scan_token_from(const uint8_t* p, uint64_t i, uint64_t n) {
#ifdef VELK_H1_SSE2
    return scan_class_from<token_candidates>(p, i, n, kChars.token);
#else
    return scan_table_from(p, i, n, kChars.token);
#endif
}

inline uint64_t scan_value_from(const uint8_t* p, uint64_t i, uint64_t n) {
#ifdef VELK_H1_SSE2
    return scan_class_from<value_candidates>(p, i, n, kChars.value);
#else
    return scan_table_from(p, i, n, kChars.value);
#endif
}

// Offset of the first byte in p[0..n) that is not a token byte, or n.
inline uint64_t scan_token(const uint8_t* p, uint64_t n) {
    return scan_token_from(p, 0, n);
}

// Offset of the first byte outside the field-value class (controls other
// than HTAB, and DEL), or n.
inline uint64_t scan_value(const uint8_t* p, uint64_t n) {
    return scan_value_from(p, 0, n);
}

// Offset of the first byte outside the request-target class (below 0x21,
// 0x22 or 0x7F), or n.
inline uint64_t scan_target(const uint8_t* p, uint64_t n) {
#ifdef VELK_H1_SSE2
    return scan_class_from<target_candidates>(p, 0, n, kChars.target);
#else
    return scan_table_from(p, 0, n, kChars.target);
#endif
}

// Offset of the first byte equal to c in p[0..n), or n.
inline uint64_t find_byte(const uint8_t* p, uint64_t n, uint8_t c) {
    uint64_t i = 0;
#ifdef VELK_H1_SSE2
    if (n >= 16) {
        const __m128i needle = _mm_set1_epi8(char(c));
        for (; i + 16 <= n; i += 16) {
            __m128i x = load_block(p + i);
            int m = _mm_movemask_epi8(_mm_cmpeq_epi8(x, needle));
            if (m) return i + uint64_t(__builtin_ctz(unsigned(m)));
        }
        if (i == n) return n;
        // The last 16 bytes, without those already searched.
        __m128i x = load_block(p + n - 16);
        unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, needle))) >> (i + 16 - n);
        return m ? i + uint64_t(__builtin_ctz(m)) : n;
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
