/*
 * Reads and writes HTTP/3 frames on top of the shared varint helpers. The two feed functions
 * gather bytes one at a time into a caller-owned reader, so a header or varint may be split across
 * calls, while the parse functions work on bytes already in one span. The frame writers compute
 * sizes first, reserve once and then append, which is why a value that cannot be encoded leaves
 * the output untouched.
 */
#include "http3/frames.h"

#include "common/varint.h"

namespace velk {

namespace {

// Size of a varint from its first byte (RFC 9000 §16).
size_t varint_len_of(uint8_t first) {
    // The top two bits select 1, 2, 4 or 8 bytes: 0x40 >> 6 is 1, so a varint starting with 0x40
    // takes 2.
    return size_t(1) << (first >> 6);
}

} // namespace

size_t h3_frame_header_feed(H3FrameHeaderReader& r, ByteSpan in, bool* done, uint64_t* type,
                            uint64_t* length) {
    *done = false;
    size_t used = 0;
    while (used < in.len) {
        // Never more than 16 bytes: the header is complete after two varints.
        r.buf[r.len++] = in.ptr[used++];
        const size_t type_len = varint_len_of(r.buf[0]);
        // The first test ensures the length's first byte has arrived before buf[type_len] is read.
        // For 01 40 80, two bytes give 2 against 1 + 2, so the loop goes on; the third completes
        // type 1, length 128.
        if (r.len > type_len && r.len == type_len + varint_len_of(r.buf[type_len])) {
            uint64_t pos = 0;
            const ByteSpan hdr(r.buf, r.len);
            // Neither read can fail, as the buffer holds exactly two whole varints here.
            varint_read(hdr, &pos, type);
            varint_read(hdr, &pos, length);
            r.len = 0;
            *done = true;
            return used;
        }
    }
    return used;
}

size_t h3_varint_feed(H3VarintReader& r, ByteSpan in, bool* done, uint64_t* value) {
    *done = false;
    size_t used = 0;
    while (used < in.len) {
        r.buf[r.len++] = in.ptr[used++];
        // Holds by the eighth byte at the latest, so buf cannot overflow.
        if (r.len == varint_len_of(r.buf[0])) {
            uint64_t pos = 0;
            varint_read(ByteSpan(r.buf, r.len), &pos, value);
            r.len = 0;
            *done = true;
            break;
        }
    }
    return used;
}

Error h3_frame_header_parse(ByteSpan in, uint64_t* type, uint64_t* length, size_t* used) {
    uint64_t pos = 0, t = 0, l = 0;
    if (!varint_read(in, &pos, &t) || !varint_read(in, &pos, &l)) return Error::Truncated;
    *type = t;
    *length = l;
    *used = size_t(pos);
    return Error::Ok;
}

Error h3_parse_varint_payload(ByteSpan payload, uint64_t* value) {
    uint64_t pos = 0, v = 0;
    if (!varint_read(payload, &pos, &v)) return Error::Truncated;
    if (pos != payload.len) return Error::TooLong;
    *value = v;
    return Error::Ok;
}

Error h3_check_varint_payload_length(uint64_t length) {
    return length > 8 ? Error::TooLong : Error::Ok;
}

Error h3_parse_settings(ByteSpan payload, SettingPair* out, size_t* count) {
    uint64_t pos = 0;
    size_t n = 0;
    while (pos < payload.len) {
        uint64_t id = 0, value = 0;
        if (!varint_read(payload, &pos, &id) || !varint_read(payload, &pos, &value))
            return Error::Malformed;
        // Checked before the store, so exactly kH3MaxSettings pairs pass and one more is refused
        // without writing beyond out.
        if (n == kH3MaxSettings || h3_is_http2_only_setting(id)) return Error::Malformed;
        // RFC 9114 §7.2.4: an identifier at most once.
        for (size_t i = 0; i < n; i++)
            if (out[i].id == id) return Error::Malformed;
        out[n++] = SettingPair{id, value};
    }
    *count = n;
    return Error::Ok;
}

Error h3_parse_push_promise_id(ByteSpan prefix, uint64_t length, uint64_t* push_id) {
    // Without a first byte the varint's size is unknown; only a declared length of zero settles
    // the result.
    if (prefix.len == 0) return length == 0 ? Error::Truncated : Error::Blocked;
    const size_t need = varint_len_of(prefix.ptr[0]);
    // Tested before the bytes at hand: if the first byte asks for 8 and the payload declares 3,
    // waiting for more could never help.
    if (length < need) return Error::Truncated;
    if (prefix.len < need) return Error::Blocked;
    uint64_t pos = 0;
    varint_read(prefix, &pos, push_id);
    return Error::Ok;
}

Error h3_write_frame_header(ByteBuffer& out, uint64_t type, uint64_t length) {
    const size_t tn = varint_size(type), ln = varint_size(length);
    if (tn == 0 || ln == 0) return Error::TooLarge;
    // One reservation covers both varints, so no failure can leave half a header in out.
    if (!buffer_reserve(out, tn + ln)) return Error::OutOfMemory;
    out.len += varint_put(out.data + out.len, type);
    out.len += varint_put(out.data + out.len, length);
    return Error::Ok;
}

Error h3_write_frame(ByteBuffer& out, uint64_t type, ByteSpan payload) {
    return varint_write_prefixed(out, type, payload);
}

Error h3_write_varint_frame(ByteBuffer& out, uint64_t type, uint64_t value) {
    uint8_t v[8];
    const size_t n = varint_size(value);
    if (n == 0) return Error::TooLarge;
    varint_put(v, value);
    return varint_write_prefixed(out, type, ByteSpan(v, n));
}

Error h3_write_settings(ByteBuffer& out, const SettingPair* pairs, size_t count) {
    // The length precedes the pairs on the wire, so a first pass adds up their sizes: the pair
    // (0x1, 4096) adds 1 + 2 = 3.
    uint64_t len = 0;
    for (size_t i = 0; i < count; i++) {
        const size_t a = varint_size(pairs[i].id), b = varint_size(pairs[i].value);
        if (a == 0 || b == 0) return Error::TooLarge;
        len += a + b;
    }
    const size_t tn = varint_size(kH3FrameSettings), ln = varint_size(len);
    if (ln == 0) return Error::TooLarge;
    if (!buffer_reserve(out, tn + ln + size_t(len))) return Error::OutOfMemory;
    out.len += varint_put(out.data + out.len, kH3FrameSettings);
    out.len += varint_put(out.data + out.len, len);
    for (size_t i = 0; i < count; i++) {
        out.len += varint_put(out.data + out.len, pairs[i].id);
        out.len += varint_put(out.data + out.len, pairs[i].value);
    }
    return Error::Ok;
}

Error h3_write_push_promise(ByteBuffer& out, uint64_t push_id, ByteSpan section) {
    const size_t pn = varint_size(push_id);
    if (pn == 0) return Error::TooLarge;
    // The push ID counts towards the frame length: ID 5 with a 100-byte section gives 101.
    const uint64_t len = pn + section.len;
    const size_t tn = varint_size(kH3FramePushPromise), ln = varint_size(len);
    if (ln == 0) return Error::TooLarge;
    // The bound on section.len keeps the size_t sum from wrapping into a reservation that is too
    // small.
    if (section.len > SIZE_MAX / 2 || !buffer_reserve(out, tn + ln + size_t(len)))
        return Error::OutOfMemory;
    out.len += varint_put(out.data + out.len, kH3FramePushPromise);
    out.len += varint_put(out.data + out.len, len);
    out.len += varint_put(out.data + out.len, push_id);
    buffer_append(out, section); // capacity reserved above
    return Error::Ok;
}

} // namespace velk
