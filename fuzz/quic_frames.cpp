// Fuzz the QUIC frame decoder: decode the input as a frame sequence; every
// frame that decodes is written again and must decode to the same value.
// The first byte picks the packet type and role for the admission check.
#include "quic/frames.h"

#include <cstdint>
#include <cstdlib>

using namespace velk;

namespace {

bool ranges_equal(ByteSpan a, ByteSpan b, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        uint64_t g1, l1, g2, l2;
        if (!ack_range_next(&a, &g1, &l1) || !ack_range_next(&b, &g2, &l2)) return false;
        if (g1 != g2 || l1 != l2) return false;
    }
    return a.empty() && b.empty();
}

bool same(const Frame& a, const Frame& b) {
    if (a.kind != b.kind || a.size != b.size || a.stream_id != b.stream_id ||
        a.error_code != b.error_code || a.offset != b.offset || a.value != b.value ||
        a.retire_prior_to != b.retire_prior_to || a.frame_type != b.frame_type ||
        !span_eq(a.data, b.data) || !span_eq(a.reset_token, b.reset_token) || a.fin != b.fin ||
        a.bidi != b.bidi || a.application != b.application)
        return false;
    if (a.kind == FrameKind::Stream && a.type != b.type) return false;
    if (a.kind != FrameKind::Ack) return true;
    const AckFields &x = a.ack, &y = b.ack;
    return x.largest == y.largest && x.delay == y.delay && x.range_count == y.range_count &&
           x.first_range == y.first_range && x.has_ecn == y.has_ecn && x.ect0 == y.ect0 &&
           x.ect1 == y.ect1 && x.ecn_ce == y.ecn_ce &&
           ranges_equal(x.ranges, y.ranges, x.range_count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const PacketKind packet = PacketKind(data[0] & 3);
    const bool server = data[0] & 4;
    ByteSpan payload(data + 1, size - 1);

    uint64_t pos = 0;
    while (pos < payload.len) {
        Frame f;
        Error e = frame_decode(payload.from(pos), &f);
        uint64_t npos = pos;
        Frame g;
        Error n = frame_next(payload, &npos, packet, server, &g);
        if (!ok(e)) {
            if (e != Error::Truncated && e != Error::FrameEncodingError) std::abort();
            if (n != Error::ProtocolViolation || npos != pos) std::abort();
            break;
        }
        if (f.size == 0 || f.size > payload.len - pos) std::abort();
        if (ok(n) != ok(frame_check_allowed(f, packet, server))) std::abort();

        // Written again in shortest form, the frame decodes to the same value;
        // only the size may shrink (shorter varints).
        ByteBuffer out;
        Error w = frame_write(out, f);
        if (!ok(w)) std::abort();
        Frame back;
        if (!ok(frame_decode(out.span(), &back))) std::abort();
        if (back.size != out.len || out.len > f.size) std::abort();
        back.size = f.size;
        if (!same(f, back)) std::abort();
        pos += f.size;
    }
    return 0;
}
