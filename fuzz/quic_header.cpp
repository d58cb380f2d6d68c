// Fuzz the QUIC packet-header readers: the long-header reader, the
// short-header reader and the routable-prefix reader. Every view they return
// must lie inside the input, and the readers must agree with each other.
#include "quic/header.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace velk;

namespace {

void check_inside(ByteSpan in, ByteSpan v) {
    if (v.len == 0) return;
    if (v.ptr < in.ptr || v.ptr + v.len > in.ptr + in.len) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSpan in(data, size);

    LongHeader h;
    if (ok(long_header_read(in, &h))) {
        check_inside(in, h.dcid);
        check_inside(in, h.scid);
        check_inside(in, h.token);
        check_inside(in, h.retry_tag);
        if (h.dcid.len > 20 || h.scid.len > 20) std::abort();
        if (h.pn_offset > size || h.payload_length > size - h.pn_offset) std::abort();
        if (h.type == LongPacketType::Retry && h.retry_tag.len != 16) std::abort();
        // A readable version-1 header always has a readable routable prefix.
        RoutablePrefix p;
        if (!ok(routable_prefix_read(in, &p))) std::abort();
        if (!p.is_long || p.version != 1 || !span_eq(p.dcid, h.dcid) || !span_eq(p.scid, h.scid))
            std::abort();
        if (p.is_initial != (h.type == LongPacketType::Initial)) std::abort();
        if (p.is_initial && !span_eq(p.token, h.token)) std::abort();

        // Written again (with the first byte's low bits read as an
        // unprotected packet-number length), the header reads back the same.
        const unsigned pn_len = (h.first_byte & 3) + 1;
        if (h.type != LongPacketType::Retry && h.payload_length >= pn_len + kAeadTagLength) {
            ByteBuffer out;
            uint64_t pn_offset;
            const uint64_t payload = h.payload_length - pn_len - kAeadTagLength;
            if (!ok(long_header_write(out, h.type, h.dcid, h.scid, h.token, pn_len, 0, payload,
                                      &pn_offset)))
                std::abort();
            const size_t header_len = out.len - pn_len;
            std::vector<uint8_t> pkt(out.data, out.data + out.len);
            pkt.resize(header_len + h.payload_length, 0);
            LongHeader back;
            if (!ok(long_header_read(ByteSpan(pkt.data(), pkt.size()), &back))) std::abort();
            if (back.type != h.type || !span_eq(back.dcid, h.dcid) || !span_eq(back.scid, h.scid) ||
                !span_eq(back.token, h.token) || back.payload_length != h.payload_length ||
                back.pn_offset != header_len || pn_offset != header_len ||
                back.first_byte != (0xC0 | (h.first_byte & 0x33)))
                std::abort();
        }
    }

    RoutablePrefix p;
    if (ok(routable_prefix_read(in, &p))) {
        check_inside(in, p.dcid);
        check_inside(in, p.scid);
        check_inside(in, p.token);
        if (!p.is_long && (p.dcid.len || p.scid.len || p.token.len || p.version)) std::abort();
    }

    if (size > 0) {
        ShortHeader s;
        const uint64_t dcid_len = data[0] % 21;
        if (ok(short_header_read(in, dcid_len, &s))) {
            check_inside(in, s.dcid);
            if (s.pn_offset != 1 + dcid_len || s.pn_offset > size) std::abort();
        }
    }
    return 0;
}
