/*
 * Writes header blocks whose fields never depend on earlier ones. Table size changes collect in
 * the encoder until a block opens, while fields go straight into the buffer without touching that
 * state. The size function repeats the field writer's layout arithmetic, so the two must change
 * together.
 */
#include "http2/hpack_encoder.h"

#include "common/prefix_int.h"
#include "http2/hpack_table.h"

#include <cstring>

namespace velk {

// Going from 4096 to 0 and back to 4096 leaves smallest at 0 and the update pending, so the next
// block announces 0, then 4096.
void hpack_encoder_set_table_size(HpackEncoder& enc, uint32_t size) {
    if (!enc.update_pending) {
        if (size == enc.table_size) return;
        enc.smallest = size;
    } else if (size < enc.smallest) {
        enc.smallest = size;
    }
    enc.table_size = size;
    enc.update_pending = true;
}

Error hpack_encoder_begin_block(HpackEncoder& enc, ByteBuffer& out) {
    if (!enc.update_pending) return Error::Ok;
    uint8_t tmp[2 * kPrefixIntMaxLen];
    size_t n = 0;
    // RFC 7541 §4.2: the smallest maximum of the interval, then the final one.
    if (enc.smallest < enc.table_size) n += write_prefixed_integer(tmp, enc.smallest, 5, 0x20);
    n += write_prefixed_integer(tmp + n, enc.table_size, 5, 0x20);
    // Both updates go out in one append, and the pending state is cleared only once it succeeds.
    if (!buffer_append(out, tmp, n)) return Error::OutOfMemory;
    enc.update_pending = false;
    enc.smallest = enc.table_size;
    return Error::Ok;
}

// With a 7-bit prefix, 126 takes one byte, 127 two and 255 three.
static size_t prefix_int_len(uint64_t value, unsigned prefix_bits) {
    const uint64_t mask = (uint64_t(1) << prefix_bits) - 1;
    if (value < mask) return 1;
    value -= mask;
    size_t n = 2;
    while (value >= 0x80) {
        value >>= 7;
        n++;
    }
    return n;
}

uint64_t hpack_encoded_field_size(ByteSpan name, ByteSpan value) {
    const uint32_t index = hpack_static_find_name(name);
    uint64_t n = index ? prefix_int_len(index, 4) : 1 + prefix_int_len(name.len, 7) + name.len;
    return n + prefix_int_len(value.len, 7) + value.len;
}

Error encode_header_field(ByteBuffer& out, ByteSpan name, ByteSpan value) {
    const uint32_t index = hpack_static_find_name(name);
    // Three maximum-length integers cover the leading zero byte and both lengths, so the writes
    // below need no bounds checks.
    const uint64_t need = uint64_t(3) * kPrefixIntMaxLen + name.len + value.len;
    if (need > SIZE_MAX || !buffer_reserve(out, size_t(need))) return Error::OutOfMemory;
    uint8_t* p = out.data + out.len;
    if (index) {
        p += write_prefixed_integer(p, index, 4, 0x00);
    } else {
        *p++ = 0x00;
        p += write_prefixed_integer(p, name.len, 7, 0x00);
        if (name.len) std::memcpy(p, name.ptr, name.len);
        p += name.len;
    }
    p += write_prefixed_integer(p, value.len, 7, 0x00);
    if (value.len) std::memcpy(p, value.ptr, value.len);
    p += value.len;
    out.len = size_t(p - out.data);
    return Error::Ok;
}

} // namespace velk
