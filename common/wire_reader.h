// WireReader: a bounds-checked cursor over a borrowed byte span, for the QUIC
// and TLS decoders. Every read either succeeds and advances, or fails and
// leaves the cursor where it was; nothing reads past the end of the span.
// Views it hands out point into the span and live as long as it does.
#pragma once

#include "common/span.h"
#include "common/varint.h"

#include <cstdint>

namespace velk {

struct WireReader {
    ByteSpan in;
    uint64_t pos = 0;

    explicit WireReader(ByteSpan s) : in(s) {}

    uint64_t remaining() const { return in.len - pos; }
    bool at_end() const { return pos == in.len; }

    // Varint (any encoding length). False when it runs past the end.
    bool varint(uint64_t* v) { return varint_read(in, &pos, v); }

    // Big-endian unsigned integer of `n` bytes (1..8).
    bool uint(unsigned n, uint64_t* v) {
        if (remaining() < n) return false;
        uint64_t x = 0;
        for (unsigned i = 0; i < n; i++)
            x = (x << 8) | in.ptr[pos + i];
        pos += n;
        *v = x;
        return true;
    }
    bool u8(uint8_t* v) {
        uint64_t x;
        if (!uint(1, &x)) return false;
        *v = uint8_t(x);
        return true;
    }
    bool u16(uint16_t* v) {
        uint64_t x;
        if (!uint(2, &x)) return false;
        *v = uint16_t(x);
        return true;
    }

    // A view of the next `n` bytes.
    bool bytes(uint64_t n, ByteSpan* out) {
        if (remaining() < n) return false;
        *out = in.sub(pos, n);
        pos += n;
        return true;
    }
    // A vector with an `len_bytes`-byte big-endian length prefix (RFC 8446 §3.4).
    bool vec(unsigned len_bytes, ByteSpan* out) {
        uint64_t save = pos, n;
        if (!uint(len_bytes, &n) || !bytes(n, out)) {
            pos = save;
            return false;
        }
        return true;
    }
    // The rest of the span.
    ByteSpan rest() {
        ByteSpan r = in.from(pos);
        pos = in.len;
        return r;
    }
};

// Big-endian stores for writers that reserved their room first.
inline void put_be(uint8_t* dst, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        dst[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

} // namespace velk
