// ReorderBuffer: the bytes of one ordered byte stream received out of order
// (a QUIC stream's input), kept in one linear buffer at their offsets until
// the reader takes them.
//
// Bytes from `start` (everything before was taken) up to `contiguous` are
// readable in order; bytes beyond a gap wait at their offsets in the same
// buffer, with one bit per buffered byte noting which are held. Only bytes
// not already held are stored (a retransmission never overwrites), and a
// byte arriving at `contiguous` advances it over every held byte that
// follows. Memory is therefore bounded by the span between `start` and the
// furthest byte received (plus an eighth of that for the bits), whatever
// the number or order of the pieces; the caller bounds that span (QUIC flow
// control). The bits exist only once a byte has arrived beyond a gap; in
// order, a piece costs one copy.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

struct ReorderBuffer {
    ByteBuffer bytes;         // positions [head, bytes.len) hold offsets from `start` on
    size_t head = 0;          // position of `start`
    uint64_t start = 0;       // offset of the first byte not taken
    uint64_t contiguous = 0;  // every byte below this offset is held
    uint64_t* bits = nullptr; // owned; per position: held beyond `contiguous`
    size_t bit_words = 0;
    uint64_t held = 0; // bytes held beyond `contiguous`

    ReorderBuffer() = default;
    ReorderBuffer(const ReorderBuffer&) = delete;
    ReorderBuffer& operator=(const ReorderBuffer&) = delete;
    ~ReorderBuffer();
};

// Stores the piece `data` at stream offset `offset`. Bytes below
// `contiguous` and bytes already held are ignored. *advanced tells whether
// `contiguous` moved. Errors: OutOfMemory (nothing stored; also when the
// piece lies too far beyond `start` to be addressed).
Error reorder_add(ReorderBuffer& b, uint64_t offset, ByteSpan data, bool* advanced);

// The readable bytes [start, contiguous); valid until the next call that
// changes the buffer.
inline ByteSpan reorder_readable(const ReorderBuffer& b) {
    return ByteSpan(b.bytes.data + b.head, size_t(b.contiguous - b.start));
}

// Takes the first `n` readable bytes (n <= the readable length).
void reorder_take(ReorderBuffer& b, uint64_t n);

// Frees the storage; the offsets stay.
void reorder_release(ReorderBuffer& b);

} // namespace velk
