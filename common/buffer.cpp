/*
 * Manages a heap byte array whose writers get room from buffer_reserve before touching the
 * contents, so a failed allocation leaves them intact. Consuming moves the remainder to the front,
 * keeping data the pointer that realloc and free need.
 */
#include "common/buffer.h"

#include <cstdlib>
#include <cstring>

namespace velk {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
        std::free(data);
        data = o.data;
        len = o.len;
        cap = o.cap;
        o.data = nullptr;
        o.len = o.cap = 0;
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    std::free(data);
}

bool buffer_reserve(ByteBuffer& b, size_t extra) {
    if (extra <= b.cap - b.len) return true;
    // Keeping the needed size within SIZE_MAX / 2 stops the doubling below from wrapping.
    if (extra > SIZE_MAX / 2 - b.len) return false;
    size_t need = b.len + extra;
    size_t ncap = b.cap ? b.cap : 256;
    // With cap 256, len 250 and extra 300, need is 550 and ncap goes 256, 512, 1024.
    while (ncap < need)
        ncap *= 2;
    void* p = std::realloc(b.data, ncap);
    if (!p) return false;
    b.data = static_cast<uint8_t*>(p);
    b.cap = ncap;
    return true;
}

bool buffer_append(ByteBuffer& b, const void* p, size_t n) {
    if (n == 0) return true;
    if (!buffer_reserve(b, n)) return false;
    std::memcpy(b.data + b.len, p, n);
    b.len += n;
    return true;
}

bool buffer_append_padded(ByteBuffer& b, ByteSpan s, size_t pad) {
    if (s.len > SIZE_MAX / 2 || !buffer_reserve(b, s.len + pad)) return false;
    if (s.len) std::memcpy(b.data + b.len, s.ptr, s.len);
    b.len += s.len;
    // The padding stays outside len, so the next append overwrites it.
    std::memset(b.data + b.len, 0, pad);
    return true;
}

bool buffer_push(ByteBuffer& b, uint8_t c) {
    if (b.len == b.cap && !buffer_reserve(b, 1)) return false;
    b.data[b.len++] = c;
    return true;
}

void buffer_consume(ByteBuffer& b, size_t n) {
    // Also keeps the subtraction below from wrapping when n exceeds len.
    if (n >= b.len) {
        b.len = 0;
        return;
    }
    std::memmove(b.data, b.data + n, b.len - n);
    b.len -= n;
}

void buffer_free(ByteBuffer& b) {
    std::free(b.data);
    b.data = nullptr;
    b.len = b.cap = 0;
}

} // namespace velk
