/*
 * Converts between integers and QUIC varint bytes. Both append functions work out every size and
 * reserve the room before the first byte goes out, so they never stop halfway through a write.
 */
#include "common/varint.h"

namespace velk {

size_t varint_put(uint8_t* dst, uint64_t v) {
    size_t n = varint_size(v);
    // Indexed by the encoded length, so only entries 1, 2, 4 and 8 count. 300 takes two bytes,
    // 0x01 0x2C, and the prefix 0x40 turns them into 0x41 0x2C.
    static const uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
    for (size_t i = 0; i < n; i++)
        dst[i] = uint8_t(v >> (8 * (n - 1 - i)));
    dst[0] |= kPrefix[n];
    return n;
}

Error varint_write(ByteBuffer& out, uint64_t v) {
    size_t n = varint_size(v);
    if (n == 0) return Error::TooLarge;
    if (!buffer_reserve(out, n)) return Error::OutOfMemory;
    out.len += varint_put(out.data + out.len, v);
    return Error::Ok;
}

Error varint_write_prefixed(ByteBuffer& out, uint64_t type, ByteSpan bytes) {
    size_t tn = varint_size(type), ln = varint_size(bytes.len);
    if (tn == 0 || ln == 0) return Error::TooLarge;
    // Subtracting on the right keeps the test exact; the sum itself could wrap and reserve too
    // little.
    if (bytes.len > SIZE_MAX - tn - ln || !buffer_reserve(out, tn + ln + bytes.len))
        return Error::OutOfMemory;
    out.len += varint_put(out.data + out.len, type);
    out.len += varint_put(out.data + out.len, bytes.len);
    buffer_append(out, bytes); // capacity reserved above
    return Error::Ok;
}

bool varint_read(ByteSpan in, uint64_t* pos, uint64_t* value) {
    uint64_t p = *pos;
    if (p >= in.len) return false;
    uint64_t n = uint64_t(1) << (in.ptr[p] >> 6);
    if (n > in.len - p) return false;
    uint64_t v = in.ptr[p] & 0x3F;
    for (uint64_t i = 1; i < n; i++)
        v = (v << 8) | in.ptr[p + i];
    *value = v;
    *pos = p + n;
    return true;
}

} // namespace velk
