// ACK frames received and the timers of a lossless path.
#include "quic/recovery.h"

#include "quic/connection_ops.h"

namespace velk {

namespace {

// Notes what an acknowledged range [low, high] of `space` covers.
void on_acked_range(QuicConnection& c, PacketSpace space, uint64_t low, uint64_t high) {
    if (space != PacketSpace::Application) return;
    if (c.handshake_done == HandshakeDoneState::Sent && c.handshake_done_pn >= low &&
        c.handshake_done_pn <= high)
        c.handshake_done = HandshakeDoneState::Acked;
    // RFC 9001 §6.1: a packet sent under our newest keys was acknowledged.
    if (c.key_update_unacked && c.key_update_first_pn_set && high >= c.key_update_first_pn)
        c.key_update_unacked = false;
}

uint64_t handshake_done_deadline(const QuicConnection& c) {
    const uint64_t max_ack_delay_us =
        (c.peer_params_known ? c.peer_params.max_ack_delay : 25) * 1000;
    uint64_t pto = kInitialPto + max_ack_delay_us;
    // Exponential backoff per retransmission (RFC 9002 §6.2.1), bounded.
    uint32_t shift = c.handshake_done_sends > 0 ? c.handshake_done_sends - 1 : 0;
    if (shift > 16) shift = 16;
    pto <<= shift;
    return sat_add(c.handshake_done_sent_at, pto);
}

} // namespace

Error recovery_on_ack(QuicConnection& c, PacketSpace space, const AckFields& ack) {
    QuicSpace& sp = space_of(c, space);
    // RFC 9000 §13.1: an acknowledgement of a packet never sent is an error.
    if (ack.largest >= sp.next_pn || ack.first_range > ack.largest) return Error::ProtocolViolation;
    uint64_t high = ack.largest, low = ack.largest - ack.first_range;
    on_acked_range(c, space, low, high);
    ByteSpan ranges = ack.ranges;
    uint64_t gap, length;
    for (uint64_t i = 0; i < ack.range_count; i++) {
        if (!ack_range_next(&ranges, &gap, &length)) return Error::ProtocolViolation;
        // RFC 9000 §19.3.1: each range lies below the previous one.
        if (low < gap + 2) return Error::ProtocolViolation;
        high = low - gap - 2;
        if (high < length) return Error::ProtocolViolation;
        low = high - length;
        on_acked_range(c, space, low, high);
    }
    if (!sp.largest_acked_present || ack.largest > sp.largest_acked) {
        sp.largest_acked = ack.largest;
        sp.largest_acked_present = true;
    }
    return Error::Ok;
}

void recovery_on_packet_sent(QuicConnection&, PacketSpace, uint64_t, uint64_t, bool) {}

bool recovery_next_timeout(const QuicConnection& c, uint64_t* deadline) {
    bool armed = false;
    uint64_t at = ~uint64_t(0);
    if (c.idle_armed) {
        at = c.idle_deadline;
        armed = true;
    }
    if (c.handshake_done == HandshakeDoneState::Sent) {
        const uint64_t hd = handshake_done_deadline(c);
        if (!armed || hd < at) at = hd;
        armed = true;
    }
    if (armed) *deadline = at;
    return armed;
}

Error recovery_on_timeout(QuicConnection& c) {
    // RFC 9000 §13.3: HANDSHAKE_DONE is sent again until acknowledged.
    if (c.handshake_done == HandshakeDoneState::Sent && c.now >= handshake_done_deadline(c))
        c.handshake_done = HandshakeDoneState::Pending;
    return Error::Ok;
}

} // namespace velk
