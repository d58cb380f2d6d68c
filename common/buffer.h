// ByteBuffer: an owned, growable byte array. Engines write outgoing bytes into
// one and the surface drains it; growth failure is reported, never thrown.
#pragma once

#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

struct ByteBuffer {
    uint8_t* data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept : data(o.data), len(o.len), cap(o.cap) {
        o.data = nullptr;
        o.len = o.cap = 0;
    }
    ByteBuffer& operator=(ByteBuffer&& o) noexcept;
    ~ByteBuffer();

    ByteSpan span() const { return ByteSpan(data, len); }
};

// Makes room for at least `extra` more bytes. Returns false (buffer unchanged)
// when the allocation fails or the size would overflow.
bool buffer_reserve(ByteBuffer& b, size_t extra);
// Appends bytes; false on allocation failure (buffer unchanged).
bool buffer_append(ByteBuffer& b, const void* p, size_t n);
inline bool buffer_append(ByteBuffer& b, ByteSpan s) {
    return buffer_append(b, s.ptr, s.len);
}
// Appends bytes and keeps `pad` zeroed bytes allocated behind the contents
// (not part of len), so readers may load a little past the end; false on
// allocation failure (buffer unchanged).
bool buffer_append_padded(ByteBuffer& b, ByteSpan s, size_t pad);
bool buffer_push(ByteBuffer& b, uint8_t c);
// Removes the first n bytes (n <= len), keeping capacity.
void buffer_consume(ByteBuffer& b, size_t n);
// Frees the storage.
void buffer_free(ByteBuffer& b);
// Frees the storage of an empty buffer, so that an idle owner gives its
// capacity back; a buffer holding bytes is left as it is.
inline void buffer_release_empty(ByteBuffer& b) {
    if (b.len == 0) buffer_free(b);
}

} // namespace velk
