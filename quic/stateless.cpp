/*
 * Builds stateless packets directly in the spare capacity of the caller's ByteBuffer. Each
 * function checks its lengths and reserves the full size before writing, so no later write has to
 * grow the buffer. retry_write feeds the bytes it has just placed through the pseudo-packet writer
 * into a separate buffer, hands that to the caller's tag function, and withdraws its own bytes if
 * either step fails.
 */
#include "quic/stateless.h"

#include "common/wire_reader.h"
#include "quic/header.h"

#include <cstring>

namespace velk {

namespace {

// Writes a length byte and the ID; room already reserved.
uint8_t* put_cid(uint8_t* p, ByteSpan id) {
    *p++ = uint8_t(id.len);
    // An empty ID may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (id.len) std::memcpy(p, id.ptr, id.len);
    return p + id.len;
}

} // namespace

Error version_negotiation_write(ByteBuffer& out, ByteSpan answered_dcid, ByteSpan answered_scid) {
    if (answered_dcid.len > kMaxConnectionIdLength || answered_scid.len > kMaxConnectionIdLength)
        return Error::Malformed;
    // 11 is the first byte, the zero version (4), two length bytes and one supported version (4);
    // two 8-byte IDs give 27.
    const size_t total = 11 + answered_dcid.len + answered_scid.len;
    if (!buffer_reserve(out, total)) return Error::OutOfMemory;
    uint8_t* p = out.data + out.len;
    *p++ = 0xC0;
    put_be(p, 0, 4);
    p += 4;
    p = put_cid(p, answered_scid);
    p = put_cid(p, answered_dcid);
    put_be(p, kQuicVersion1, 4);
    out.len += total;
    return Error::Ok;
}

Error retry_pseudo_packet_write(ByteBuffer& out, ByteSpan original_dcid,
                                ByteSpan retry_without_tag) {
    if (original_dcid.len > kMaxConnectionIdLength) return Error::Malformed;
    // With the ID at most 20 bytes, this bound keeps the sum below from wrapping.
    if (retry_without_tag.len > SIZE_MAX / 2 ||
        !buffer_reserve(out, 1 + original_dcid.len + retry_without_tag.len))
        return Error::OutOfMemory;
    out.len = size_t(put_cid(out.data + out.len, original_dcid) - out.data);
    buffer_append(out, retry_without_tag); // capacity reserved above
    return Error::Ok;
}

Error retry_write(ByteBuffer& out, ByteSpan original_dcid, ByteSpan client_scid,
                  ByteSpan server_scid, ByteSpan token, RetryTagFunction tag_fn, void* ctx) {
    // RFC 9000 §7.2: a client's first DCID is at least 8 bytes.
    if (original_dcid.len < 8 || original_dcid.len > kMaxConnectionIdLength ||
        client_scid.len > kMaxConnectionIdLength || server_scid.len == 0 ||
        server_scid.len > kMaxConnectionIdLength || token.empty() || tag_fn == nullptr)
        return Error::Malformed;
    if (token.len > SIZE_MAX / 4) return Error::OutOfMemory;
    const size_t start = out.len;
    // 7 is the first byte, the version (4) and two length bytes; two 8-byte IDs and a 32-byte
    // token give 55.
    const size_t body = 7 + client_scid.len + server_scid.len + token.len;
    if (!buffer_reserve(out, body + kRetryTagLength)) return Error::OutOfMemory;
    uint8_t* p = out.data + out.len;
    *p++ = 0xF0; // long form, fixed bit, type 3 (Retry), unused bits 0
    put_be(p, kQuicVersion1, 4);
    p += 4;
    p = put_cid(p, client_scid);
    p = put_cid(p, server_scid);
    std::memcpy(p, token.ptr, token.len);
    out.len += body;

    ByteBuffer pseudo;
    Error e = retry_pseudo_packet_write(pseudo, original_dcid, ByteSpan(out.data + start, body));
    uint8_t tag[kRetryTagLength];
    if (ok(e)) e = tag_fn(pseudo.span(), tag, ctx);
    if (!ok(e)) {
        // Restoring the length is enough to undo the append; the reserved capacity stays.
        out.len = start;
        return e;
    }
    std::memcpy(out.data + out.len, tag, kRetryTagLength); // capacity reserved above
    out.len += kRetryTagLength;
    return Error::Ok;
}

} // namespace velk
