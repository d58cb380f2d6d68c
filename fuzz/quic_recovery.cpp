// Fuzz loss recovery: arbitrary ACK frames (ranges, delays, ECN counts) sent
// by a client to a server that has packets in flight, mixed with clock
// steps, timeouts and flushes (quic_drive.h makes the deterministic pair).
//
// Setup: the handshake completes, the client asks on stream 0 and the
// server answers with 256 KiB, so that its window is full of STREAM
// packets. Input: a list of operations, each a byte naming it and its
// arguments:
//   0 ACK (type 0x02, or 0x03 with ECN counts), from the next bytes:
//     flags (bit 0: ECN, bit 1: raw 8-byte varints instead of small values
//     measured back from the server's next packet number), largest, delay,
//     range count (up to 48), first range, then gap and length per range,
//     then ECT(0), ECT(1), CE; sealed in a client packet and received
//   1 the clock moves on by (next two bytes) × 256 µs and a due timeout fires
//   2 the server flushes
//   3 what the server queued is dropped (lost on the path)
//   4 what the server queued reaches the client, whose ACKs come back
// After every step: bytes in flight equal the sizes of the outstanding
// records and never exceed the bytes sent, the window stays at or above
// its minimum, and a timeout never leaves a deadline at or before `now`.
#include "common/varint.h"
#include "quic/recovery.h"
#include "quic/send.h"
#include "quic_drive.h"

using namespace quic_fuzz;

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint64_t raw() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 8 | byte();
        return v & kVarintMax;
    }
};

void check_recovery(const QuicConnection& c) {
    uint64_t sum = 0;
    for (const QuicSpace& s : c.spaces) {
        if (s.discarded) continue;
        for (size_t i = s.sent.head; i < s.sent.len; i++)
            if (!s.sent.items[i].gone) sum += s.sent.items[i].size;
    }
    if (sum != c.cc.in_flight) std::abort();
    if (c.cc.in_flight > c.bytes_sent) std::abort();
    if (c.cc.window < kMinimumWindow) std::abort();
}

// An ACK frame from the input, sealed in a client packet.
Datagram ack_datagram(QuicConnection& client, const QuicConnection& server, Input& in) {
    const uint8_t flags = in.byte();
    const bool ecn = flags & 1, raw = flags & 2;
    const uint64_t next = server.spaces[2].next_pn;
    auto value = [&](uint64_t small_mod) { return raw ? in.raw() : in.byte() % small_mod; };
    uint64_t back = value(256);
    const uint64_t largest = raw ? back : (back < next ? next - 1 - back : back);
    const uint64_t delay = raw ? in.raw() : uint64_t(in.byte()) << 8 | in.byte();
    const uint64_t count = raw ? in.byte() : in.byte() % 49;
    ByteBuffer b;
    Error e = varint_write(b, ecn ? 0x03 : 0x02);
    if (ok(e)) e = varint_write(b, largest);
    if (ok(e)) e = varint_write(b, delay);
    if (ok(e)) e = varint_write(b, count);
    if (ok(e)) e = varint_write(b, value(16));
    for (uint64_t i = 0; ok(e) && i < count; i++) {
        e = varint_write(b, value(8));
        if (ok(e)) e = varint_write(b, value(8));
    }
    for (int i = 0; ecn && ok(e) && i < 3; i++)
        e = varint_write(b, value(64));
    if (!ok(e)) return {};
    if (!ok(quic_send_packet(client, PacketSpace::Application, b.span(), false, nullptr)))
        return {};
    std::vector<Datagram> out = drain(client);
    return out.empty() ? Datagram() : out.back();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuicConnection* client = nullptr;
    QuicConnection* server = nullptr;
    handshake(&client, &server, nullptr, nullptr);
    uint64_t now = 1000000;
    static const std::vector<uint8_t> body(256 << 10, 0x5a);
    if (!ok(quic_stream_write(*client, 0, ByteSpan("GET", 3), true)) || !ok(quic_flush(*client)))
        std::abort();
    for (const Datagram& d : drain(*client))
        quic_receive_datagram(*server, ByteSpan(d.data(), d.size()), now, {});
    QuicStreamNotice n;
    while (quic_stream_next_notice(*server, &n)) {
    }
    if (!ok(quic_stream_write(*server, 0, ByteSpan(body.data(), body.size()), true)) ||
        !ok(quic_flush(*server)))
        std::abort();
    drain(*server);
    Input in{data, size};
    while (in.n && !quic_is_closed(*server)) {
        const bool was_closed = quic_is_closed(*server);
        Error e = Error::Ok;
        switch (in.byte() % 5) {
        case 0: {
            const Datagram d = ack_datagram(*client, *server, in);
            if (d.empty()) break;
            now += 100;
            e = quic_receive_datagram(*server, ByteSpan(d.data(), d.size()), now, {});
            check(*server, e, was_closed);
            break;
        }
        case 1: {
            now += (uint64_t(in.byte()) << 8 | in.byte()) * 256;
            uint64_t deadline;
            if (quic_next_timeout(*server, &deadline) && deadline <= now) {
                e = quic_handle_timeout(*server, now);
                check(*server, e, was_closed);
                if (!quic_is_closed(*server) && quic_next_timeout(*server, &deadline) &&
                    deadline <= now)
                    std::abort();
            }
            break;
        }
        case 2:
            e = quic_flush(*server);
            if (!ok(e)) check(*server, e, was_closed);
            break;
        case 3:
            drain(*server);
            break;
        case 4:
            for (const Datagram& d : drain(*server))
                if (!quic_is_closed(*client))
                    quic_receive_datagram(*client, ByteSpan(d.data(), d.size()), now, {});
            if (!quic_is_closed(*client)) {
                while (quic_stream_next_notice(*client, &n)) {
                    ByteSpan got;
                    bool fin = false;
                    quic_stream_peek(*client, n.stream_id, &got, &fin);
                    quic_stream_take(*client, n.stream_id, got.len);
                    quic_stream_consume(*client, n.stream_id, got.len);
                }
                quic_flush(*client);
            }
            for (const Datagram& d : drain(*client))
                if (!quic_is_closed(*server)) {
                    e = quic_receive_datagram(*server, ByteSpan(d.data(), d.size()), now, {});
                    check(*server, e, false);
                }
            break;
        }
        if (!quic_is_closed(*server)) check_recovery(*server);
    }
    quic_connection_free(server);
    quic_connection_free(client);
    return 0;
}
