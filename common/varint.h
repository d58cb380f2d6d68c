// QUIC variable-length integers (RFC 9000 §16): 1, 2, 4 or 8 bytes, the
// length in the top two bits of the first byte, values up to 2^62 - 1.
// Writers always use the shortest form; readers accept any form.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Largest value a varint can hold: 2^62 - 1.
inline constexpr uint64_t kVarintMax = (uint64_t(1) << 62) - 1;

// Bytes the shortest encoding of `v` takes (1, 2, 4 or 8); 0 when `v` is above
// kVarintMax.
inline size_t varint_size(uint64_t v) {
    if (v < 64) return 1;
    if (v < 16384) return 2;
    if (v < 1073741824) return 4;
    if (v <= kVarintMax) return 8;
    return 0;
}

// Writes the shortest encoding of `v` (v <= kVarintMax, checked by the caller
// through varint_size) to `dst`, which must have room for varint_size(v)
// bytes. Returns the number of bytes written.
size_t varint_put(uint8_t* dst, uint64_t v);

// Appends the shortest encoding of `v` to `out`.
// Errors: TooLarge (v above kVarintMax; nothing written), OutOfMemory.
Error varint_write(ByteBuffer& out, uint64_t v);

// Appends a varint `type`, a varint length and then `bytes`, all or nothing.
// Used for frames and parameters that carry a length-prefixed payload.
// Errors: TooLarge (type or length above kVarintMax), OutOfMemory.
Error varint_write_prefixed(ByteBuffer& out, uint64_t type, ByteSpan bytes);

// Reads one varint from `in` starting at *pos. On success stores the value,
// advances *pos and returns true. Returns false, leaving *pos and *value
// unchanged, when the encoding runs past the end of `in`; the caller picks
// the error kind (Truncated for packet headers and frames).
bool varint_read(ByteSpan in, uint64_t* pos, uint64_t* value);

} // namespace velk
