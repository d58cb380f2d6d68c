// Acknowledgements, loss detection, the probe timeout and their timers.
#include "quic/recovery.h"

#include "quic/connection_ops.h"
#include "quic/send.h"

#include <new>

namespace velk {

namespace {

constexpr PacketSpace kSpaces[] = {PacketSpace::Initial, PacketSpace::Handshake,
                                   PacketSpace::Application};

uint64_t sat_shl(uint64_t v, uint32_t shift) {
    if (shift >= 64 || v > (~uint64_t(0) >> shift)) return ~uint64_t(0);
    return v << shift;
}

uint64_t sat_mul3(uint64_t v) {
    return v > ~uint64_t(0) / 3 ? ~uint64_t(0) : v * 3;
}

uint64_t peer_max_ack_delay_us(const QuicConnection& c) {
    return (c.peer_params_known ? c.peer_params.max_ack_delay : 25) * 1000;
}

// What the acknowledged ranges of one frame newly covered.
struct AckScan {
    uint64_t prior_in_flight = 0;
    uint64_t newly = 0;
    uint64_t bytes = 0;
    uint64_t largest_pn = 0;
    uint64_t largest_time = 0;
    uint64_t largest_seq = 0;
    bool largest_unclocked = false;
};

// The owner of an acknowledged frame learns of it.
Error frame_acked(QuicConnection& c, PacketSpace space, const SentFrame& f) {
    switch (f.kind) {
    case SentFrameKind::Other:
        return Error::Ok;
    case SentFrameKind::Crypto:
        crypto_send_acked(space_of(c, space).crypto_out, f.offset, f.length);
        return Error::Ok;
    case SentFrameKind::HandshakeDone:
        if (c.handshake_done != ControlFrameState::None)
            c.handshake_done = ControlFrameState::Acked;
        return Error::Ok;
    case SentFrameKind::NewToken:
        if (c.new_token_state == ControlFrameState::Sent) {
            c.new_token_state = ControlFrameState::Acked;
            buffer_free(c.new_token);
        }
        return Error::Ok;
    case SentFrameKind::RetireConnectionId:
        retirement_done(c, f.offset);
        return Error::Ok;
    case SentFrameKind::NewConnectionId:
        new_connection_id_acked(c, f.offset);
        return Error::Ok;
    case SentFrameKind::PathChallenge:
        return Error::Ok;
    default:
        return streams_on_frame_acked(c, f);
    }
}

// Queues a frame again from its owner's current state.
Error frame_lost(QuicConnection& c, PacketSpace space, const SentFrame& f) {
    switch (f.kind) {
    case SentFrameKind::Other:
        return Error::Ok;
    case SentFrameKind::Crypto:
        crypto_send_requeue(space_of(c, space).crypto_out, f.offset, f.length);
        return Error::Ok;
    case SentFrameKind::HandshakeDone:
        if (c.handshake_done == ControlFrameState::Sent)
            c.handshake_done = ControlFrameState::Pending;
        return Error::Ok;
    case SentFrameKind::NewToken:
        if (c.new_token_state == ControlFrameState::Sent)
            c.new_token_state = ControlFrameState::Pending;
        return Error::Ok;
    case SentFrameKind::RetireConnectionId:
        retirement_lost(c, f.offset);
        return Error::Ok;
    case SentFrameKind::NewConnectionId:
        new_connection_id_lost(c, f.offset);
        return Error::Ok;
    case SentFrameKind::PathChallenge:
        path_challenge_lost(c, f.offset);
        return Error::Ok;
    default:
        return streams_on_frame_lost(c, f);
    }
}

// A packet number further than this below the largest acknowledged is
// lost whatever the reordering seen before.
constexpr uint64_t kMaxReorderThreshold = uint64_t(1) << 16;

// Notes an Application packet declared lost (packet numbers rise from one
// loss to the next; anything else starts the ring afresh).
void lost_ring_push(LostPacketRing& r, const LostPacket& p) {
    if (!r.items) {
        // Without storage a spurious loss goes unnoticed, nothing worse.
        r.items = new (std::nothrow) LostPacket[kLostRingSize];
        if (!r.items) return;
        r.head = r.count = 0;
    }
    if (r.count && r.items[(r.head + r.count - 1) % kLostRingSize].pn >= p.pn) r.head = r.count = 0;
    if (r.count == kLostRingSize) {
        r.head = (r.head + 1) % kLostRingSize;
        r.count--;
    }
    r.items[(r.head + r.count) % kLostRingSize] = p;
    r.count++;
}

// Application packets in [low, high] that were declared lost are
// acknowledged after all: reordering, not loss. The packet threshold grows
// to cover the distance seen, and a reduction whose losses all proved
// spurious is taken back.
void spurious_losses(QuicConnection& c, uint64_t low, uint64_t high) {
    LostPacketRing& r = c.lost_ring;
    size_t lo = 0, hi = r.count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (r.items[(r.head + mid) % kLostRingSize].pn < low)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (size_t i = lo; i < r.count; i++) {
        LostPacket& p = r.items[(r.head + i) % kLostRingSize];
        if (p.pn > high) break;
        if (p.distance == ~uint64_t(0)) continue; // counted already
        if (p.distance >= c.reorder_threshold)
            c.reorder_threshold =
                p.distance < kMaxReorderThreshold ? p.distance + 1 : kMaxReorderThreshold;
        c.stats.spurious_losses = sat_add(c.stats.spurious_losses, 1);
        if (cc_on_spurious_loss(c.cc, p.seq))
            c.stats.congestion_undone = sat_add(c.stats.congestion_undone, 1);
        p.distance = ~uint64_t(0);
    }
}

// Every recorded packet in [low, high] of `space` is acknowledged.
Error on_acked_range(QuicConnection& c, PacketSpace space, uint64_t low, uint64_t high,
                     AckScan& scan) {
    if (space == PacketSpace::Application) {
        // RFC 9001 §6.1: a packet sent under our newest keys was acknowledged.
        if (c.key_update_unacked && c.key_update_first_pn_set && high >= c.key_update_first_pn)
            c.key_update_unacked = false;
        if (c.lost_ring.count) spurious_losses(c, low, high);
    }
    SentPackets& sent = space_of(c, space).sent;
    // By index: an owner's step may queue a packet (a CONNECTION_CLOSE, not
    // recorded), never a recorded one, so the records stay in place.
    for (size_t i = sent_packets_lower_bound(sent, low); i < sent.len; i++) {
        SentPacket& p = sent.items[i];
        if (p.pn > high) break;
        if (p.gone) continue;
        sent_packets_mark_gone(sent, i);
        cc_on_acked(c.cc, p.size, p.seq, scan.prior_in_flight);
        QuicSpace& sp = space_of(c, space);
        if (!sp.lowest_acked_present || p.pn < sp.lowest_acked) {
            sp.lowest_acked = p.pn;
            sp.lowest_acked_present = true;
        }
        if (scan.newly == 0 || p.pn > scan.largest_pn) {
            scan.largest_pn = p.pn;
            scan.largest_time = p.time;
            scan.largest_seq = p.seq;
            scan.largest_unclocked = p.unclocked;
        }
        scan.newly++;
        scan.bytes += p.size;
        const Error e = frame_acked(c, space, p.frame);
        if (!ok(e)) return e;
        if (c.closed) break;
    }
    return Error::Ok;
}

// Whether any acknowledged range of `ack` holds a packet number strictly
// between `low` and `high` (the frame was checked already).
bool ack_covers_between(const AckFields& ack, uint64_t low, uint64_t high) {
    uint64_t hi = ack.largest, lo = ack.largest - ack.first_range;
    ByteSpan ranges = ack.ranges;
    for (uint64_t i = 0;; i++) {
        if (lo < high && hi > low) return true;
        if (i == ack.range_count) return false;
        uint64_t gap, length;
        if (!ack_range_next(&ranges, &gap, &length) || lo < gap + 2) return false;
        hi = lo - gap - 2;
        if (hi < length) return false;
        lo = hi - length;
    }
}

// The persistent congestion duration (RFC 9002 §7.6.1).
uint64_t persistent_congestion_period(const QuicConnection& c, PacketSpace space) {
    return sat_mul3(recovery_pto_duration(c, space));
}

struct LostRun {
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t largest_seq = 0;
    // ack-eliciting packets lost that were sent after the first RTT sample
    bool have_span = false;
    uint64_t earliest_time = 0, earliest_pn = 0;
    uint64_t latest_time = 0, latest_pn = 0;
};

// Loss detection for one space; `ack` is the frame that triggered it (null
// for the loss timer). Persistent congestion is judged on acknowledgements
// only.
Error detect_lost(QuicConnection& c, PacketSpace space, const AckFields* ack) {
    QuicSpace& sp = space_of(c, space);
    sp.loss_time_armed = false;
    if (!sp.largest_acked_present || sp.discarded) return Error::Ok;
    const uint64_t delay = rtt_loss_delay(c.rtt);
    const uint64_t largest = sp.largest_acked;
    const bool app = space == PacketSpace::Application;
    const uint64_t threshold = app ? c.reorder_threshold : 3;
    SentPackets& sent = sp.sent;
    LostRun run;
    Error result = Error::Ok;
    for (size_t i = sent.head; i < sent.len; i++) {
        SentPacket& p = sent.items[i];
        if (p.pn > largest) break;
        if (p.gone) continue;
        const uint64_t expires = sat_add(p.time, delay);
        const bool by_count = largest - p.pn >= threshold;
        if (!by_count && c.now < expires) {
            if (!sp.loss_time_armed || expires < sp.loss_time) sp.loss_time = expires;
            sp.loss_time_armed = true;
            continue;
        }
        sent_packets_mark_gone(sent, i);
        cc_on_removed(c.cc, p.size);
        c.stats.packets_lost = sat_add(c.stats.packets_lost, 1);
        c.stats.bytes_lost = sat_add(c.stats.bytes_lost, p.size);
        if (c.qlog)
            qlog_packet_lost(*c.qlog, c.now, space, p.pn,
                             by_count ? "reordering_threshold" : "time_threshold");
        if (!p.requeued && ok(result)) result = frame_lost(c, space, p.frame);
        // RFC 9002 §7.4: a Handshake or Application packet sent before the
        // earliest one acknowledged may have arrived before the peer could
        // read it; its loss says nothing about the path.
        if (space != PacketSpace::Initial && (!sp.lowest_acked_present || p.pn < sp.lowest_acked))
            continue;
        if (run.count == 0 || p.seq > run.largest_seq) run.largest_seq = p.seq;
        run.count++;
        run.bytes += p.size;
        if (app) lost_ring_push(c.lost_ring, LostPacket{p.pn, p.seq, largest - p.pn});
        if (c.rtt.sampled && p.time > c.rtt.first_sample_at) {
            if (!run.have_span) {
                run.have_span = true;
                run.earliest_time = p.time;
                run.earliest_pn = p.pn;
            }
            run.latest_time = p.time;
            run.latest_pn = p.pn;
        }
    }
    sent_packets_drop_gone(sent);
    if (run.count == 0) return result;
    if (cc_on_congestion_event(c.cc, run.largest_seq, c.send_seq,
                               sat_add(c.cc.in_flight, run.bytes)))
        c.stats.congestion_events = sat_add(c.stats.congestion_events, 1);
    cc_on_losses(c.cc, run.count);
    // RFC 9002 §7.6.2: ack-eliciting packets lost over a whole period, with
    // nothing sent in between acknowledged.
    if (ack && run.have_span && run.latest_pn != run.earliest_pn &&
        run.latest_time - run.earliest_time >= persistent_congestion_period(c, space) &&
        !ack_covers_between(*ack, run.earliest_pn, run.latest_pn)) {
        cc_on_persistent_congestion(c.cc);
        c.stats.persistent_congestion = sat_add(c.stats.persistent_congestion, 1);
    }
    return result;
}

// The deadline of the probe timeout of `space` (false: none armed).
bool space_pto(const QuicConnection& c, PacketSpace space, uint64_t* at) {
    const QuicSpace& sp = c.spaces[static_cast<int>(space)];
    if (sp.discarded || sent_packets_outstanding(sp.sent) == 0 || sp.pto_count >= kMaxPtoCount)
        return false;
    // RFC 9002 §6.2.1: not for application data before confirmation.
    if (space == PacketSpace::Application && !c.handshake_confirmed) return false;
    *at = sat_add(sp.pto_from, sat_shl(recovery_pto_duration(c, space), sp.pto_count));
    return true;
}

// A client's probe timer while the server may be blocked by its
// anti-amplification limit (RFC 9002 §6.2.2.1): nothing outstanding in the
// handshake spaces and no sign yet that the server validated our address.
bool anti_deadlock_pto(const QuicConnection& c, PacketSpace* space, uint64_t* at) {
    if (c.role != QuicRole::Client || c.peer_validated_address || c.handshake_confirmed)
        return false;
    const QuicSpace& in = c.spaces[0];
    const QuicSpace& hs = c.spaces[1];
    if ((!in.discarded && sent_packets_outstanding(in.sent)) ||
        (!hs.discarded && sent_packets_outstanding(hs.sent)))
        return false;
    PacketSpace s;
    if (!hs.discarded && c.keys.handshake_send.present)
        s = PacketSpace::Handshake;
    else if (!in.discarded && c.keys.initial_send.present)
        s = PacketSpace::Initial;
    else
        return false;
    const QuicSpace& sp = c.spaces[static_cast<int>(s)];
    if (sp.pto_count >= kMaxPtoCount) return false;
    *space = s;
    *at = sat_add(c.anti_deadlock_from, sat_shl(recovery_pto_duration(c, s), sp.pto_count));
    return true;
}

// RFC 9002 §6.2.2.1: a server that the anti-amplification limit keeps
// from sending a full-sized datagram arms no probe timer; the client's next
// datagram (its own probe at the latest) lifts the limit.
bool probes_blocked(const QuicConnection& c) {
    return c.role == QuicRole::Server && !amplification_allows(c, kMinInitialDatagram);
}

// A probe timeout of `space` fired: the frames of its oldest outstanding
// packets are queued again and up to two packets may leave.
Error fire_pto(QuicConnection& c, PacketSpace space) {
    QuicSpace& sp = space_of(c, space);
    if (sp.pto_count < kMaxPtoCount) sp.pto_count++;
    sp.pto_from = c.now;
    c.stats.probe_timeouts = sat_add(c.stats.probe_timeouts, 1);
    SentPackets& sent = sp.sent;
    uint8_t queued = 0;
    for (size_t i = sent.head; i < sent.len && queued < 2; i++) {
        SentPacket& p = sent.items[i];
        if (p.gone) continue;
        p.requeued = true;
        queued++;
        const Error e = frame_lost(c, space, p.frame);
        if (!ok(e)) return e;
    }
    sp.probes_wanted = queued > 1 ? 2 : 1;
    return Error::Ok;
}

} // namespace

uint64_t recovery_pto_duration(const QuicConnection& c, PacketSpace space) {
    const uint64_t base = rtt_pto_base(c.rtt);
    return space == PacketSpace::Application ? sat_add(base, peer_max_ack_delay_us(c)) : base;
}

Error recovery_on_ack(QuicConnection& c, PacketSpace space, const AckFields& ack) {
    QuicSpace& sp = space_of(c, space);
    // RFC 9000 §13.1: an acknowledgement of a packet never sent is an error.
    if (ack.largest >= sp.next_pn || ack.first_range > ack.largest) return Error::ProtocolViolation;
    // RFC 9002 §5.3: the peer's delay, scaled (saturating), bounded by its
    // max_ack_delay once the handshake is confirmed; none in the handshake
    // spaces.
    uint64_t ack_delay = 0;
    if (space == PacketSpace::Application) {
        const uint64_t exponent = c.peer_params_known ? c.peer_params.ack_delay_exponent : 3;
        ack_delay = sat_shl(ack.delay, uint32_t(exponent));
        const uint64_t bound = peer_max_ack_delay_us(c);
        if (c.handshake_confirmed && ack_delay > bound) ack_delay = bound;
    }
    AckScan scan;
    scan.prior_in_flight = c.cc.in_flight;
    uint64_t high = ack.largest, low = ack.largest - ack.first_range;
    Error e = on_acked_range(c, space, low, high, scan);
    ByteSpan ranges = ack.ranges;
    uint64_t gap, length;
    for (uint64_t i = 0; i < ack.range_count && !c.closed; i++) {
        if (!ack_range_next(&ranges, &gap, &length)) return Error::ProtocolViolation;
        // RFC 9000 §19.3.1: each range lies below the previous one.
        if (low < gap + 2) return Error::ProtocolViolation;
        high = low - gap - 2;
        if (high < length) return Error::ProtocolViolation;
        low = high - length;
        if (ok(e) && i + 1 < kAckRangesUsed) e = on_acked_range(c, space, low, high, scan);
    }
    if (sp.discarded || c.closed) return e;
    sent_packets_drop_gone(sp.sent);
    if (!ok(e)) return e;
    if (!sp.largest_acked_present || ack.largest > sp.largest_acked) {
        sp.largest_acked = ack.largest;
        sp.largest_acked_present = true;
    }
    if (space != PacketSpace::Application) c.anti_deadlock_from = c.now;
    // RFC 9002 §6.2.2.1: a Handshake acknowledgement shows the server
    // validated the client's address.
    if (space == PacketSpace::Handshake && scan.newly) c.peer_validated_address = true;
    if (scan.newly == 0) return Error::Ok;
    // RFC 9002 §5.1: a sample when the largest acknowledged is newly
    // acknowledged (every recorded packet is ack-eliciting), never from a
    // clock that went backwards, nor for a packet queued before the clock
    // started (its send time is unknown).
    if (scan.largest_pn == ack.largest && c.now >= scan.largest_time && !scan.largest_unclocked)
        rtt_sample(c.rtt, c.now - scan.largest_time, ack_delay, c.now);
    if (c.role == QuicRole::Server || c.peer_validated_address) sp.pto_count = 0;
    // RFC 9002 §7.1: counts that never decrease; a new CE mark is congestion.
    if (ack.has_ecn) {
        const bool valid = !sp.ecn_present || (ack.ect0 >= sp.ecn_ect0 && ack.ect1 >= sp.ecn_ect1 &&
                                               ack.ecn_ce >= sp.ecn_ce);
        if (valid) {
            const bool ce_grew = ack.ecn_ce > (sp.ecn_present ? sp.ecn_ce : 0);
            sp.ecn_present = true;
            sp.ecn_ect0 = ack.ect0;
            sp.ecn_ect1 = ack.ect1;
            sp.ecn_ce = ack.ecn_ce;
            if (ce_grew &&
                cc_on_congestion_event(c.cc, scan.largest_seq, c.send_seq, c.cc.in_flight))
                c.stats.congestion_events = sat_add(c.stats.congestion_events, 1);
        }
    }
    e = detect_lost(c, space, &ack);
    // After loss detection: an acknowledgement that began a recovery period
    // counts in it.
    cc_on_ack_frame(c.cc, scan.bytes);
    if (c.qlog) qlog_metrics(*c.qlog, c.now, c.rtt, c.cc);
    return e;
}

bool recovery_may_send(const QuicConnection& c, PacketSpace space, uint64_t size) {
    return cc_allows(c.cc, size) || c.spaces[static_cast<int>(space)].probes_wanted > 0;
}

void recovery_on_packet_sent(QuicConnection& c, PacketSpace space, uint64_t pn, uint64_t size,
                             bool ack_eliciting, const SentFrame& frame) {
    if (!ack_eliciting) return;
    QuicSpace& sp = space_of(c, space);
    SentPacket p;
    p.pn = pn;
    p.time = c.now;
    p.seq = c.send_seq++;
    p.size = uint32_t(size);
    p.frame = frame;
    sent_packets_push(sp.sent, p);
    cc_on_sent(c.cc, size, p.seq);
    sp.pto_from = c.now;
    if (sp.probes_wanted) sp.probes_wanted--;
    c.stats.packets_sent = sat_add(c.stats.packets_sent, 1);
}

Error recovery_on_packet_lost(QuicConnection& c, PacketSpace space, uint64_t pn) {
    QuicSpace& sp = space_of(c, space);
    SentPackets& sent = sp.sent;
    const size_t i = sent_packets_lower_bound(sent, pn);
    if (i == sent.len || sent.items[i].pn != pn || sent.items[i].gone) return Error::Ok;
    const SentPacket p = sent.items[i];
    sent_packets_mark_gone(sent, i);
    sent_packets_drop_gone(sent);
    cc_on_removed(c.cc, p.size);
    c.stats.packets_lost = sat_add(c.stats.packets_lost, 1);
    c.stats.bytes_lost = sat_add(c.stats.bytes_lost, p.size);
    if (c.qlog) qlog_packet_lost(*c.qlog, c.now, space, pn, nullptr);
    return p.requeued ? Error::Ok : frame_lost(c, space, p.frame);
}

Error recovery_resend_handshake(QuicConnection& c, PacketSpace space) {
    if (c.early_handshake_resends >= kMaxEarlyHandshakeResends) return Error::Ok;
    SentPackets& sent = space_of(c, space).sent;
    bool any = false;
    for (size_t i = sent.head; i < sent.len; i++) {
        SentPacket& p = sent.items[i];
        if (p.gone || p.frame.kind != SentFrameKind::Crypto) continue;
        p.requeued = true;
        any = true;
        const Error e = frame_lost(c, space, p.frame);
        if (!ok(e)) return e;
    }
    if (any) c.early_handshake_resends++;
    return Error::Ok;
}

Error recovery_detect_lost(QuicConnection& c, PacketSpace space) {
    return detect_lost(c, space, nullptr);
}

void recovery_on_space_discarded(QuicConnection& c, PacketSpace space) {
    QuicSpace& sp = space_of(c, space);
    const SentPackets& sent = sp.sent;
    for (size_t i = sent.head; i < sent.len; i++)
        if (!sent.items[i].gone) cc_on_removed(c.cc, sent.items[i].size);
    sp.loss_time_armed = false;
    sp.pto_count = 0;
    sp.probes_wanted = 0;
}

void recovery_on_clock_start(QuicConnection& c) {
    for (QuicSpace& sp : c.spaces) {
        for (size_t i = sp.sent.head; i < sp.sent.len; i++) {
            sp.sent.items[i].time = c.now;
            sp.sent.items[i].unclocked = true;
        }
        sp.pto_from = c.now;
    }
    c.anti_deadlock_from = c.now;
}

bool recovery_next_timeout(const QuicConnection& c, uint64_t* deadline) {
    bool armed = false;
    uint64_t at = ~uint64_t(0);
    auto consider = [&](uint64_t t) {
        if (!armed || t < at) at = t;
        armed = true;
    };
    for (PacketSpace s : kSpaces) {
        const QuicSpace& sp = c.spaces[static_cast<int>(s)];
        if (!sp.discarded && sp.loss_time_armed) consider(sp.loss_time);
    }
    if (!probes_blocked(c)) {
        uint64_t t;
        for (PacketSpace s : kSpaces)
            if (space_pto(c, s, &t)) consider(t);
        PacketSpace s;
        if (anti_deadlock_pto(c, &s, &t)) consider(t);
    }
    if (armed) *deadline = at;
    return armed;
}

Error recovery_on_timeout(QuicConnection& c) {
    for (PacketSpace s : kSpaces) {
        const QuicSpace& sp = space_of(c, s);
        if (!sp.discarded && sp.loss_time_armed && c.now >= sp.loss_time) {
            const Error e = detect_lost(c, s, nullptr);
            if (!ok(e)) return e;
        }
    }
    if (probes_blocked(c)) return Error::Ok;
    for (PacketSpace s : kSpaces) {
        uint64_t t;
        if (space_pto(c, s, &t) && c.now >= t) {
            const Error e = fire_pto(c, s);
            if (!ok(e)) return e;
        }
    }
    PacketSpace s;
    uint64_t t;
    if (anti_deadlock_pto(c, &s, &t) && c.now >= t) {
        QuicSpace& sp = space_of(c, s);
        if (sp.pto_count < kMaxPtoCount) sp.pto_count++;
        c.anti_deadlock_from = c.now;
        c.stats.probe_timeouts = sat_add(c.stats.probe_timeouts, 1);
        sp.probes_wanted = 1;
    }
    return Error::Ok;
}

Error recovery_send_probes(QuicConnection& c) {
    Error result = Error::Ok;
    for (PacketSpace s : kSpaces) {
        QuicSpace& sp = space_of(c, s);
        while (sp.probes_wanted && !sp.discarded && !c.closed && ok(result)) {
            // PING, padded so that the header-protection sample exists (a
            // client's Initial is padded to 1200 bytes by the send step).
            uint8_t payload[kMinControlPayload] = {0x01};
            SentFrame ping;
            const Error e = quic_send_frame(c, s, ByteSpan(payload, sizeof payload), ping, nullptr);
            // Without keys or room the next timeout tries again.
            if (e == Error::OutOfMemory || e == Error::CryptoError) result = e;
            if (!ok(e)) break;
        }
        sp.probes_wanted = 0;
    }
    return result;
}

void lost_ring_free(LostPacketRing& r) {
    delete[] r.items;
    r = LostPacketRing();
}

} // namespace velk
