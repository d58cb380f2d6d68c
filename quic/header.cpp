/*
 * Reads and writes QUIC version 1 packet headers, and extracts the routing fields from long
 * headers of other versions. The readers check each length before using it and fill the caller's
 * result only once everything has passed, so a failed read leaves that result untouched. The spans
 * they return point into the input, which must outlive them. The writers validate their arguments,
 * compute the full size and reserve it once before writing the first byte, so a failure adds
 * nothing to the buffer. They leave the header unprotected and report where the packet number
 * starts.
 */
#include "quic/header.h"

#include "common/varint.h"
#include "common/wire_reader.h"
#include "quic/packet_number.h"

#include <cstring>

namespace velk {

Error long_header_read(ByteSpan in, LongHeader* out) {
    // Seven bytes is the smallest prefix: first byte, four version bytes and two zero
    // connection-ID lengths. It also makes the fixed-index reads below valid.
    if (in.len < 7) return Error::Truncated;
    const uint8_t first = in[0];
    // RFC 9000 §17.2: long form (bit 7) with the fixed bit (bit 6) set.
    if (first < 0xC0) return Error::Malformed;
    const uint32_t version =
        uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | uint32_t(in[4]);
    // Checked before the ID lengths, because the 20-byte limit applied below is a version 1 rule.
    if (version != kQuicVersion1) return Error::UnknownVersion;

    WireReader r(in);
    r.pos = 5;
    LongHeader h;
    h.first_byte = first;
    h.type = LongPacketType((first >> 4) & 3);
    h.version = version;
    uint8_t n;
    r.u8(&n); // present: in.len >= 7
    if (n > kMaxConnectionIdLength) return Error::Malformed;
    if (!r.bytes(n, &h.dcid)) return Error::Truncated;
    if (!r.u8(&n)) return Error::Truncated;
    if (n > kMaxConnectionIdLength) return Error::Malformed;
    if (!r.bytes(n, &h.scid)) return Error::Truncated;

    // A Retry has no Length field or packet number. With 40 bytes left, the token gets 24 and the
    // tag 16; with exactly 16 left, the token is empty and still accepted.
    if (h.type == LongPacketType::Retry) {
        // RFC 9000 §17.2.5: the token runs up to the 16-byte integrity tag.
        if (r.remaining() < kRetryTagLength) return Error::Truncated;
        r.bytes(r.remaining() - kRetryTagLength, &h.token);
        r.bytes(kRetryTagLength, &h.retry_tag);
        h.payload_length = 0;
        h.pn_offset = in.len;
        *out = h;
        return Error::Ok;
    }
    if (h.type == LongPacketType::Initial) {
        uint64_t token_len;
        if (!r.varint(&token_len) || !r.bytes(token_len, &h.token)) return Error::Truncated;
    }
    if (!r.varint(&h.payload_length)) return Error::Truncated;
    // Only an overrun is an error. Bytes left after the Length range may belong to another packet
    // coalesced into the same datagram.
    if (h.payload_length > r.remaining()) return Error::Truncated;
    h.pn_offset = r.pos;
    *out = h;
    return Error::Ok;
}

Error short_header_read(ByteSpan in, uint64_t dcid_length, ShortHeader* out) {
    if (in.len == 0) return Error::Truncated;
    const uint8_t first = in[0];
    if ((first & 0x80) || !(first & 0x40)) return Error::Malformed;
    // Subtracting from in.len, known to be non-zero here, avoids the wraparound that 1 +
    // dcid_length could suffer.
    if (dcid_length > in.len - 1) return Error::Truncated;
    out->first_byte = first;
    out->dcid = in.sub(1, dcid_length);
    out->pn_offset = 1 + dcid_length;
    return Error::Ok;
}

Error routable_prefix_read(ByteSpan d, RoutablePrefix* out) {
    if (d.len == 0) return Error::Malformed;
    const uint8_t first = d[0];
    RoutablePrefix p;
    if (!(first & 0x80)) {
        if (!(first & 0x40)) return Error::Malformed;
        *out = p; // short header: everything empty
        return Error::Ok;
    }
    if (d.len < 7 || first < 0xC0) return Error::Malformed;
    const uint64_t dcid_len = d[5];
    // Equality is refused too, because the SCID length byte must still follow the DCID: an 8-byte
    // DCID needs at least 15 bytes, with that length at index 14.
    if (dcid_len > kMaxConnectionIdLength || 6 + dcid_len >= d.len) return Error::Malformed;
    const uint64_t scid_len = d[6 + dcid_len];
    if (scid_len > kMaxConnectionIdLength || 7 + dcid_len + scid_len > d.len)
        return Error::Malformed;
    p.is_long = true;
    p.version = uint32_t(d[1]) << 24 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | uint32_t(d[4]);
    p.dcid = d.sub(6, dcid_len);
    p.scid = d.sub(7 + dcid_len, scid_len);
    // The low four bits are masked out because header protection covers them; any first byte from
    // 0xC0 to 0xCF counts as an Initial.
    if ((first & 0xF0) == 0xC0 && p.version == kQuicVersion1) {
        WireReader r(d);
        r.pos = 7 + dcid_len + scid_len;
        uint64_t token_len;
        if (!r.varint(&token_len) || !r.bytes(token_len, &p.token)) return Error::Malformed;
        p.is_initial = true;
    }
    *out = p;
    return Error::Ok;
}

Error long_header_write(ByteBuffer& out, LongPacketType type, ByteSpan dcid, ByteSpan scid,
                        ByteSpan token, unsigned pn_length, uint64_t pn, uint64_t payload_length,
                        uint64_t* pn_offset) {
    if (type == LongPacketType::Retry || pn_length < 1 || pn_length > 4 ||
        dcid.len > kMaxConnectionIdLength || scid.len > kMaxConnectionIdLength ||
        (type != LongPacketType::Initial && !token.empty()))
        return Error::Malformed;
    const uint64_t overhead = pn_length + kAeadTagLength;
    // Compared by subtraction so the sum below cannot wrap.
    if (payload_length > kVarintMax - overhead) return Error::TooLarge;
    const uint64_t length = payload_length + overhead;
    size_t token_prefix = 0;
    if (type == LongPacketType::Initial) {
        token_prefix = varint_size(token.len);
        // A size of 0 means the token length does not fit a varint. An empty token still needs its
        // one-byte zero length.
        if (token_prefix == 0) return Error::TooLarge;
    }
    if (token.len > SIZE_MAX / 2) return Error::OutOfMemory;
    // The 7 covers the first byte, the version and both ID length bytes. An Initial with two
    // 8-byte IDs, no token, a 2-byte packet number and 100 payload bytes has Length 118, so the
    // total is 7 + 16 + 1 + 0 + 2 + 2 = 28.
    const uint64_t total =
        7 + dcid.len + scid.len + token_prefix + token.len + varint_size(length) + pn_length;
    if (!buffer_reserve(out, total)) return Error::OutOfMemory;

    uint8_t* p = out.data + out.len;
    *p++ = uint8_t(0xC0u | (unsigned(type) << 4) | (pn_length - 1));
    put_be(p, kQuicVersion1, 4);
    p += 4;
    *p++ = uint8_t(dcid.len);
    // The guard keeps a null pointer from an empty span out of memcpy, which is undefined even for
    // zero bytes.
    if (dcid.len) std::memcpy(p, dcid.ptr, dcid.len);
    p += dcid.len;
    *p++ = uint8_t(scid.len);
    if (scid.len) std::memcpy(p, scid.ptr, scid.len);
    p += scid.len;
    if (type == LongPacketType::Initial) {
        p += varint_put(p, token.len);
        if (token.len) std::memcpy(p, token.ptr, token.len);
        p += token.len;
    }
    p += varint_put(p, length);
    *pn_offset = uint64_t(p - out.data);
    packet_number_put(p, pn, pn_length);
    p += pn_length;
    // The length moves only now, once the whole header is in place.
    out.len = size_t(p - out.data);
    return Error::Ok;
}

Error short_header_write(ByteBuffer& out, ByteSpan dcid, bool key_phase, unsigned pn_length,
                         uint64_t pn, uint64_t* pn_offset) {
    if (pn_length < 1 || pn_length > 4 || dcid.len > kMaxConnectionIdLength)
        return Error::Malformed;
    if (!buffer_reserve(out, 1 + dcid.len + pn_length)) return Error::OutOfMemory;
    uint8_t* p = out.data + out.len;
    *p++ = uint8_t(0x40 | (key_phase ? 0x04 : 0) | (pn_length - 1));
    if (dcid.len) std::memcpy(p, dcid.ptr, dcid.len);
    p += dcid.len;
    *pn_offset = uint64_t(p - out.data);
    packet_number_put(p, pn, pn_length);
    out.len += 1 + dcid.len + pn_length;
    return Error::Ok;
}

} // namespace velk
