// Prefixed integers of RFC 7541 §5.1, shared by HPACK and QPACK (RFC 9204
// §4.1.1 uses the same representation with other prefix widths).
#pragma once

#include "common/buffer.h"
#include "common/error.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Decodes one prefixed integer whose first byte is *p, using its low
// `prefix_bits` (1..8) bits. Takes the read position `p` (advanced past the
// integer on success, untouched on failure) and the end of the input.
// Returns Ok with the value in `out`; Truncated when the input ends inside the
// integer (the caller decides whether more input can follow); TooLarge when
// the value does not fit in 64 bits. Continuation bytes stop being accepted
// before any shift would reach 64 bits, so arbitrarily long runs of 0x80 bytes
// are TooLarge, never undefined behaviour.
inline Error decode_prefixed_integer(const uint8_t*& p, const uint8_t* end, unsigned prefix_bits,
                                     uint64_t& out) {
    if (p >= end) return Error::Truncated;
    const uint8_t mask = uint8_t((1u << prefix_bits) - 1);
    const uint8_t* q = p;
    uint64_t value = *q++ & mask;
    if (value < mask) {
        out = value;
        p = q;
        return Error::Ok;
    }
    unsigned shift = 0;
    for (;;) {
        if (q >= end) return Error::Truncated;
        uint8_t b = *q++;
        uint64_t group = b & 0x7f;
        if (shift >= 64) return Error::TooLarge;
        // Bits of this group that would land at or above bit 64.
        if (shift > 57 && (group >> (64 - shift)) != 0) return Error::TooLarge;
        group <<= shift;
        if (value > UINT64_MAX - group) return Error::TooLarge;
        value += group;
        if (!(b & 0x80)) break;
        shift += 7;
    }
    out = value;
    p = q;
    return Error::Ok;
}

// Largest encoding of a 64-bit value: the prefix byte plus ten groups of 7 bits.
inline constexpr size_t kPrefixIntMaxLen = 11;

// Writes `value` with a `prefix_bits` (1..8) prefix into `dst`, which must hold
// kPrefixIntMaxLen bytes; `pattern` holds the representation's flag bits and is
// ORed into the first byte (its prefix bits must be zero). Returns the number
// of bytes written. Cannot fail.
inline size_t write_prefixed_integer(uint8_t* dst, uint64_t value, unsigned prefix_bits,
                                     uint8_t pattern) {
    const uint64_t mask = (uint64_t(1) << prefix_bits) - 1;
    if (value < mask) {
        dst[0] = uint8_t(pattern | value);
        return 1;
    }
    dst[0] = uint8_t(pattern | mask);
    value -= mask;
    size_t n = 1;
    while (value >= 0x80) {
        dst[n++] = uint8_t((value & 0x7f) | 0x80);
        value >>= 7;
    }
    dst[n++] = uint8_t(value);
    return n;
}

// The number of bytes write_prefixed_integer writes for `value`.
inline size_t prefixed_integer_size(uint64_t value, unsigned prefix_bits) {
    const uint64_t mask = (uint64_t(1) << prefix_bits) - 1;
    if (value < mask) return 1;
    size_t n = 2;
    for (value -= mask; value >= 0x80; value >>= 7)
        n++;
    return n;
}

// Appends the encoding of `value` (see write_prefixed_integer) to `out`.
// Returns Ok, or OutOfMemory when the buffer cannot grow (buffer unchanged).
inline Error encode_prefixed_integer(ByteBuffer& out, uint64_t value, unsigned prefix_bits,
                                     uint8_t pattern) {
    uint8_t tmp[kPrefixIntMaxLen];
    size_t n = write_prefixed_integer(tmp, value, prefix_bits, pattern);
    return buffer_append(out, tmp, n) ? Error::Ok : Error::OutOfMemory;
}

} // namespace velk
