// ACK frames received, sent-packet records acknowledged or lost, and the
// timers of a lossless path.
#include "quic/recovery.h"

#include "quic/connection_ops.h"

namespace velk {

namespace {

// Notes what an acknowledged range [low, high] of `space` covers: every
// recorded packet in it is acknowledged, its frame handed to its owner.
Error on_acked_range(QuicConnection& c, PacketSpace space, uint64_t low, uint64_t high) {
    if (space == PacketSpace::Application) {
        if (c.handshake_done == HandshakeDoneState::Sent && c.handshake_done_pn >= low &&
            c.handshake_done_pn <= high)
            c.handshake_done = HandshakeDoneState::Acked;
        // RFC 9001 §6.1: a packet sent under our newest keys was acknowledged.
        if (c.key_update_unacked && c.key_update_first_pn_set && high >= c.key_update_first_pn)
            c.key_update_unacked = false;
    }
    SentPackets& sent = space_of(c, space).sent;
    // By index: an owner's step may queue a packet (a CONNECTION_CLOSE, not
    // recorded), never a recorded one, so the records stay in place.
    for (size_t i = sent_packets_lower_bound(sent, low); i < sent.len; i++) {
        if (sent.items[i].pn > high) break;
        if (sent.items[i].gone) continue;
        sent_packets_mark_gone(sent, i);
        const SentFrame f = sent.items[i].frame;
        if (f.kind == SentFrameKind::Other || f.kind == SentFrameKind::Crypto ||
            f.kind == SentFrameKind::HandshakeDone)
            continue;
        const Error e = streams_on_frame_acked(c, f);
        if (!ok(e)) return e;
        if (c.closed) break;
    }
    return Error::Ok;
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
    Error e = on_acked_range(c, space, low, high);
    ByteSpan ranges = ack.ranges;
    uint64_t gap, length;
    for (uint64_t i = 0; ok(e) && i < ack.range_count && !c.closed; i++) {
        if (!ack_range_next(&ranges, &gap, &length)) return Error::ProtocolViolation;
        // RFC 9000 §19.3.1: each range lies below the previous one.
        if (low < gap + 2) return Error::ProtocolViolation;
        high = low - gap - 2;
        if (high < length) return Error::ProtocolViolation;
        low = high - length;
        e = on_acked_range(c, space, low, high);
    }
    if (!sp.discarded) sent_packets_drop_gone(sp.sent);
    if (!ok(e)) return e;
    if (!sp.largest_acked_present || ack.largest > sp.largest_acked) {
        sp.largest_acked = ack.largest;
        sp.largest_acked_present = true;
    }
    return Error::Ok;
}

void recovery_on_packet_sent(QuicConnection& c, PacketSpace space, uint64_t pn, uint64_t size,
                             bool ack_eliciting, const SentFrame& frame) {
    if (!ack_eliciting) return;
    SentPacket p;
    p.pn = pn;
    p.time = c.now;
    p.size = size;
    p.frame = frame;
    sent_packets_push(space_of(c, space).sent, p);
}

Error recovery_on_packet_lost(QuicConnection& c, PacketSpace space, uint64_t pn) {
    QuicSpace& sp = space_of(c, space);
    SentPackets& sent = sp.sent;
    const size_t i = sent_packets_lower_bound(sent, pn);
    if (i == sent.len || sent.items[i].pn != pn || sent.items[i].gone) return Error::Ok;
    const SentFrame f = sent.items[i].frame;
    sent_packets_mark_gone(sent, i);
    sent_packets_drop_gone(sent);
    switch (f.kind) {
    case SentFrameKind::Other:
        return Error::Ok;
    case SentFrameKind::Crypto:
        crypto_send_requeue(sp.crypto_out, f.offset, f.length);
        return Error::Ok;
    case SentFrameKind::HandshakeDone:
        if (c.handshake_done == HandshakeDoneState::Sent)
            c.handshake_done = HandshakeDoneState::Pending;
        return Error::Ok;
    default:
        return streams_on_frame_lost(c, f);
    }
}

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
