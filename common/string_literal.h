// String literals of RFC 7541 §5.2 with a variable length prefix, shared by
// HPACK and QPACK. A literal is an H flag (Huffman coded or not) sitting just
// above a prefixed integer length, then that many bytes. HPACK always uses a
// 7-bit length prefix; QPACK (RFC 9204 §4.1.2) also uses 5 and 3 bits, with the
// flag at 0x20 and 0x08, and flag bits of the representation above it.
#pragma once

#include "common/error.h"
#include "common/huffman.h"
#include "common/prefix_int.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

// One string literal as it sits on the wire.
struct StringLiteral {
    ByteSpan bytes;       // the coded bytes (borrowed from the input)
    bool huffman = false; // H flag
};

// Reads the literal whose first byte is *p, with a `prefix_bits` (1..7) length
// prefix and the H flag at bit `prefix_bits`. Advances `p` past it on success
// (untouched on failure); `out.bytes` borrows from the input. Returns Ok;
// TooLarge when the coded length does not fit in 64 bits or exceeds
// `max_len` (reported as soon as the length is read, before its bytes
// arrive); Truncated when the input ends inside the length or the bytes.
inline Error read_string_literal(const uint8_t*& p, const uint8_t* end, unsigned prefix_bits,
                                 StringLiteral& out, uint64_t max_len = UINT64_MAX) {
    if (p >= end) return Error::Truncated;
    const uint8_t* q = p;
    const bool huffman = (*q & (1u << prefix_bits)) != 0;
    uint64_t n = 0;
    if (Error e = decode_prefixed_integer(q, end, prefix_bits, n); !ok(e)) return e;
    if (n > max_len) return Error::TooLarge;
    if (n > uint64_t(end - q)) return Error::Truncated;
    out.bytes = ByteSpan(q, n);
    out.huffman = huffman;
    p = q + n;
    return Error::Ok;
}

// Room a decoded literal may need: its length when raw, the Huffman bound
// otherwise. Decoded Huffman output is never longer than this.
inline size_t string_literal_decoded_max(const StringLiteral& s) {
    return s.huffman ? huffman_decoded_max(size_t(s.bytes.len)) : size_t(s.bytes.len);
}

// Writes the decoded literal to `out`, which holds string_literal_decoded_max(s)
// bytes; `*out_len` receives its length. Returns Ok, or InvalidPadding for any
// Huffman coding error (a decoded EOS, bad or overlong padding).
inline Error decode_string_literal(const StringLiteral& s, uint8_t* out, size_t* out_len) {
    if (!s.huffman) {
        if (s.bytes.len) std::memcpy(out, s.bytes.ptr, size_t(s.bytes.len));
        *out_len = size_t(s.bytes.len);
        return Error::Ok;
    }
    const Error e = huffman_decode(s.bytes, out, huffman_decoded_max(size_t(s.bytes.len)), out_len);
    return e == Error::TooLong ? Error::InvalidPadding : e;
}

// The most bytes write_string_literal may write for `s`.
inline size_t string_literal_max_size(ByteSpan s) {
    return kPrefixIntMaxLen + size_t(s.len);
}

// Writes `s` as a literal with a `prefix_bits` (1..7) length prefix into `dst`
// (which holds string_literal_max_size(s) bytes); `pattern` holds the
// representation's bits above the H flag. With `try_huffman` the Huffman coding
// is used when it is strictly shorter, otherwise the bytes are written raw.
// Returns the number of bytes written. Cannot fail.
inline size_t write_string_literal(uint8_t* dst, ByteSpan s, unsigned prefix_bits, uint8_t pattern,
                                   bool try_huffman) {
    if (try_huffman && s.len > 1) {
        // Coded in one pass after the room the raw length's prefix takes,
        // given up as soon as it reaches the raw length; a shorter length
        // never takes a longer prefix.
        const size_t room = prefixed_integer_size(s.len, prefix_bits);
        const size_t hlen = huffman_encode_within(s, dst + room, size_t(s.len) - 1);
        if (hlen) {
            uint8_t head[kPrefixIntMaxLen];
            const size_t n = write_prefixed_integer(head, hlen, prefix_bits,
                                                    uint8_t(pattern | (1u << prefix_bits)));
            if (n < room) std::memmove(dst + n, dst + room, hlen);
            std::memcpy(dst, head, n);
            return n + hlen;
        }
    }
    const size_t n = write_prefixed_integer(dst, s.len, prefix_bits, pattern);
    if (s.len) std::memcpy(dst + n, s.ptr, size_t(s.len));
    return n + size_t(s.len);
}

} // namespace velk
