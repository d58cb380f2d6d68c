// Packets written and sealed in place at the end of the outgoing queue.
#include "quic/send.h"

#include "common/varint.h"
#include "quic/connection_ops.h"
#include "quic/header.h"
#include "quic/packet_number.h"
#include "quic/recovery.h"
#include "quic/stateless.h"

#include <cstring>
#include <initializer_list>

namespace velk {

namespace {

// Worst-case sizes used for budgets: a Packet Number field, a Length field
// for any packet we build (below 2^30), a CRYPTO frame's type and length.
constexpr uint64_t kMaxPnLength = 4;
constexpr uint64_t kMaxLengthField = 4;
constexpr uint64_t kCryptoFrameFixed = 1 + 2; // type, Length (chunks below 16384)
constexpr uint64_t kStreamFrameFixed = 1 + 2; // type, Length; then stream ID and offset

// Long header bytes before the Length field.
uint64_t long_prefix(uint64_t dcid, uint64_t scid, bool initial, uint64_t token_len) {
    return 1 + 4 + 1 + dcid + 1 + scid + (initial ? varint_size(token_len) + token_len : 0);
}

// PADDING that brings a client Initial of `prefix` header bytes (before the
// Length field), a `pn_len`-byte packet number and `payload` bytes to 1200
// bytes: the Length field grows with the padding, and at the one size where
// no padding gives exactly 1200 bytes (the field crossing from one to two
// bytes) the packet gets 1201.
uint64_t initial_padding(uint64_t prefix, uint64_t pn_len, uint64_t payload) {
    const uint64_t body = pn_len + payload + kAeadTagLength; // the Length value unpadded
    if (prefix + varint_size(body) + body >= kMinInitialDatagram) return 0;
    for (uint64_t field : {1u, 2u}) {
        const uint64_t v = kMinInitialDatagram - prefix - field;
        if (v >= body && varint_size(v) == field) return v - body;
    }
    const uint64_t v = kMinInitialDatagram + 1 - prefix - 2;
    return v >= body ? v - body : 0;
}

uint64_t peer_max_udp(const QuicConnection& c) {
    return c.peer_params_known ? c.peer_params.max_udp_payload_size : 65527;
}

// Room for data in a CRYPTO frame at `offset` in one packet of `space`.
uint64_t crypto_budget(const QuicConnection& c, PacketSpace space, bool short_header,
                       uint64_t offset) {
    const bool client_initial = c.role == QuicRole::Client && space == PacketSpace::Initial;
    if (client_initial)
        return quic_initial_crypto_room(c.peer_cid.span(), c.local_cid.span(), c.token.len);
    const uint64_t header = short_header ? 1 + c.peer_cid.len + kMaxPnLength
                                         : long_prefix(c.peer_cid.len, c.local_cid.len,
                                                       space == PacketSpace::Initial, 0) +
                                               kMaxLengthField + kMaxPnLength;
    const uint64_t overhead = header + kAeadTagLength + kCryptoFrameFixed + varint_size(offset);
    const uint64_t limit = peer_max_udp(c);
    if (limit <= overhead) return 0;
    return limit - overhead < kMaxChunk ? limit - overhead : kMaxChunk;
}

bool keys_allow(QuicConnection& c, PacketSpace space, bool need_short) {
    SendKeys sk;
    if (!ok(key_slots_for_send(c.keys, space, sk))) return false;
    return !need_short || space != PacketSpace::Application || sk.short_header;
}

// The smoothed RTT the pacer works from; 0 (no pacing) before a sample.
uint64_t pacing_rtt(const QuicConnection& c) {
    return c.rtt.sampled ? c.rtt.smoothed : 0;
}

// Books a queued packet against the anti-amplification counters.
void count_sent(QuicConnection& c, uint64_t size) {
    c.bytes_sent = sat_add(c.bytes_sent, size);
    const int p = sending_path(c);
    if (p >= 0) c.paths[p].sent = sat_add(c.paths[p].sent, size);
}

Error commit(QuicConnection& c, size_t start, uint64_t size) {
    const int p = sending_path(c);
    Error e = datagram_queue_commit(c.out, start, p >= 0, p >= 0 ? c.paths[p].id : 0);
    if (ok(e)) count_sent(c, size);
    return e;
}

// Seals and queues one packet; an ack-eliciting one is recorded with `frame`.
// A short-header packet is padded to `min_datagram` bytes. A path probe is
// not held back by the congestion window.
Error send_packet(QuicConnection& c, PacketSpace space, ByteSpan payload, bool ack_eliciting,
                  const SentFrame& frame, uint64_t* pn_out, uint64_t min_datagram = 0,
                  bool path_probe = false);

} // namespace

uint64_t quic_initial_crypto_room(ByteSpan dcid, ByteSpan scid, uint64_t token_len) {
    if (token_len >= kMinInitialDatagram) return 0;
    const uint64_t overhead = long_prefix(dcid.len, scid.len, true, token_len) + kMaxLengthField +
                              kMaxPnLength + kAeadTagLength + kCryptoFrameFixed + 4;
    if (overhead >= kMinInitialDatagram) return 0;
    const uint64_t room = kMinInitialDatagram - overhead;
    return room < kMaxChunk ? room : kMaxChunk;
}

uint64_t quic_stream_frame_room(const QuicConnection& c, uint64_t stream_id, uint64_t offset) {
    // 1-RTT in a short header, else 0-RTT in a long one.
    const uint64_t header = c.keys.one_rtt.present
                                ? 1 + c.peer_cid.len + kMaxPnLength
                                : long_prefix(c.peer_cid.len, c.local_cid.len, false, 0) +
                                      kMaxLengthField + kMaxPnLength;
    const uint64_t overhead =
        header + kAeadTagLength + kStreamFrameFixed + varint_size(stream_id) + varint_size(offset);
    // The packet fills a datagram of the size every path carries (its
    // packet number may take fewer bytes than counted here).
    const uint64_t peer = peer_max_udp(c);
    const uint64_t limit = peer < kMaxDatagramSize ? peer : kMaxDatagramSize;
    return limit > overhead ? limit - overhead : 0;
}

Error quic_send_packet(QuicConnection& c, PacketSpace space, ByteSpan payload, bool ack_eliciting,
                       uint64_t* pn) {
    return send_packet(c, space, payload, ack_eliciting, SentFrame{}, pn);
}

Error quic_send_frame(QuicConnection& c, PacketSpace space, ByteSpan payload,
                      const SentFrame& frame, uint64_t* pn) {
    return send_packet(c, space, payload, true, frame, pn);
}

Error quic_send_path_probe(QuicConnection& c, ByteSpan payload, const SentFrame& frame) {
    if (!c.keys.one_rtt.present) return Error::ProtocolViolation;
    // RFC 9000 §9.4: what is in flight on the old path must not hold back
    // the validation of a new one (a peer that moved mid-transfer leaves the
    // window full of packets that will never be acknowledged).
    Error e = send_packet(c, PacketSpace::Application, payload, true, frame, nullptr,
                          kMinInitialDatagram, true);
    if (e == Error::AmplificationLimited)
        e = send_packet(c, PacketSpace::Application, payload, true, frame, nullptr, 0, true);
    return e;
}

namespace {

Error send_packet(QuicConnection& c, PacketSpace space, ByteSpan payload, bool ack_eliciting,
                  const SentFrame& frame, uint64_t* pn_out, uint64_t min_datagram,
                  bool path_probe) {
    if (!ok(c.sticky)) return c.sticky;
    if (c.closed) return Error::ProtocolViolation;
    QuicSpace& sp = space_of(c, space);
    if (sp.discarded) return Error::ProtocolViolation;
    SendKeys sk;
    Error e = key_slots_for_send(c.keys, space, sk);
    if (!ok(e)) return e;
    // RFC 9000 §12.3: packet numbers stay below 2^62.
    if (sp.next_pn > kVarintMax) return Error::ProtocolViolation;
    const uint64_t pn = sp.next_pn;
    const unsigned pn_len = packet_number_length(pn, sp.largest_acked_present, sp.largest_acked);
    const bool is_long = !sk.short_header;
    const LongPacketType type = space == PacketSpace::Initial     ? LongPacketType::Initial
                                : space == PacketSpace::Handshake ? LongPacketType::Handshake
                                                                  : LongPacketType::ZeroRtt;
    const bool client = c.role == QuicRole::Client;
    const ByteSpan token = client && space == PacketSpace::Initial ? c.token.span() : ByteSpan();

    // RFC 9001 §5.4.2: the header-protection sample needs 4 bytes of packet
    // number and payload before the tag.
    uint64_t pad = payload.len + pn_len < 4 ? 4 - pn_len - payload.len : 0;
    uint64_t header_len;
    if (is_long) {
        const uint64_t prefix = long_prefix(c.peer_cid.len, c.local_cid.len,
                                            type == LongPacketType::Initial, token.len);
        // RFC 9000 §14.1: a client's Initial travels in at least 1200 bytes.
        if (client && type == LongPacketType::Initial) {
            const uint64_t p = initial_padding(prefix, pn_len, payload.len);
            if (p > pad) pad = p;
        }
        header_len = prefix + varint_size(pn_len + payload.len + pad + kAeadTagLength) + pn_len;
    } else {
        header_len = 1 + c.peer_cid.len + pn_len;
        const uint64_t unpadded = header_len + payload.len + pad + kAeadTagLength;
        if (unpadded < min_datagram) pad += min_datagram - unpadded;
    }
    const uint64_t size = header_len + payload.len + pad + kAeadTagLength;
    if (size > peer_max_udp(c)) return Error::ProtocolViolation;
    if (!amplification_allows(c, size)) return Error::AmplificationLimited;
    if (!datagram_queue_has_room(c.out, size)) return Error::Blocked;
    // RFC 9002 §7: ack-eliciting packets within the congestion window (or
    // asked for by a probe timeout); ACK-only packets are never held back.
    if (ack_eliciting && !path_probe && !recovery_may_send(c, space, size)) return Error::Blocked;
    // RFC 9002 §7.7: Application packets are paced (loss probes and path
    // probes are not).
    const bool paced = ack_eliciting && space == PacketSpace::Application && !path_probe;
    if (paced && sp.probes_wanted == 0 &&
        !pacer_allows(c.pacer, size, c.now, c.cc.window, pacing_rtt(c))) {
        pacer_on_refused(c.pacer, size);
        return Error::Blocked;
    }
    if (ack_eliciting && !sent_packets_reserve(sp.sent)) return Error::OutOfMemory;

    const size_t start = c.out.bytes.len;
    if (!buffer_reserve(c.out.bytes, size)) return Error::OutOfMemory;
    uint64_t pn_offset = 0;
    if (is_long)
        e = long_header_write(c.out.bytes, type, c.peer_cid.span(), c.local_cid.span(), token,
                              pn_len, pn, payload.len + pad, &pn_offset);
    else
        e = short_header_write(c.out.bytes, c.peer_cid.span(), sk.key_phase, pn_len, pn,
                               &pn_offset);
    if (ok(e) && c.out.bytes.len - start != header_len) e = Error::ProtocolViolation;
    if (!ok(e)) {
        datagram_queue_truncate(c.out, start);
        return e == Error::OutOfMemory ? e : Error::ProtocolViolation;
    }
    uint8_t* body = c.out.bytes.data + c.out.bytes.len;
    if (payload.len) std::memcpy(body, payload.ptr, payload.len);
    if (pad) std::memset(body + payload.len, 0, pad);
    c.out.bytes.len += payload.len + pad + kAeadTagLength;
    e = protect_packet(*sk.keys, pn, c.out.bytes.data + start, pn_offset - start, header_len,
                       payload.len + pad, is_long);
    if (ok(e)) e = commit(c, start, size);
    if (!ok(e)) {
        datagram_queue_truncate(c.out, start);
        return e == Error::Truncated ? Error::ProtocolViolation : e;
    }

    sp.next_pn++;
    if (c.qlog) {
        const PacketKind kind = !is_long                            ? PacketKind::OneRtt
                                : type == LongPacketType::Initial   ? PacketKind::Initial
                                : type == LongPacketType::Handshake ? PacketKind::Handshake
                                                                    : PacketKind::ZeroRtt;
        qlog_packet(*c.qlog, c.now, true, kind, pn, size, payload, pad);
    }
    recovery_on_packet_sent(c, space, pn, size, ack_eliciting, frame);
    if (paced) pacer_on_sent(c.pacer, size, c.now, c.cc.window, pacing_rtt(c));
    // RFC 9000 §10.1: the first ack-eliciting packet since the last one
    // received restarts the idle timer.
    if (ack_eliciting && !c.idle_sent_since_receive) {
        idle_restart(c);
        c.idle_sent_since_receive = true;
    }
    if (sk.short_header && c.key_update_unacked && !c.key_update_first_pn_set) {
        c.key_update_first_pn = pn;
        c.key_update_first_pn_set = true;
    }
    // RFC 9001 §4.9.1: a client drops its Initial keys once it sends a
    // Handshake packet.
    if (client && space == PacketSpace::Handshake) space_discard_later(c, PacketSpace::Initial);
    if (pn_out) *pn_out = pn;
    return Error::Ok;
}

} // namespace

Error quic_send_ack(QuicConnection& c, PacketSpace space) {
    QuicSpace& sp = space_of(c, space);
    if (sp.discarded) return Error::Ok;
    // ACK frames never travel in 0-RTT packets (RFC 9000 §17.2.3).
    if (!keys_allow(c, space, true)) {
        if (space != PacketSpace::Application) sp.ack_needed = false;
        return Error::Ok;
    }
    AckRange ranges[kRangeSetCapacity];
    const size_t n = received_ack_ranges(sp.ranges, ranges);
    if (n == 0) return Error::Ok;
    c.tx_scratch.len = 0;
    const uint64_t delay =
        space == PacketSpace::Application
            ? ack_schedule_delay_field(sp.ack, c.now, c.local_params.ack_delay_exponent)
            : 0;
    Error e = ack_frame_write(c.tx_scratch, ranges, n, delay);
    if (ok(e)) e = quic_send_packet(c, space, c.tx_scratch.span(), false, nullptr);
    if (ok(e)) {
        sp.ack_needed = false;
        ack_schedule_on_sent(sp.ack);
    }
    if (e == Error::AmplificationLimited || e == Error::Blocked) return Error::Ok;
    return e;
}

Error quic_send_pending_crypto(QuicConnection& c, PacketSpace space) {
    QuicSpace& sp = space_of(c, space);
    if (sp.discarded || !crypto_send_pending(sp.crypto_out)) return Error::Ok;
    SendKeys sk;
    if (!ok(key_slots_for_send(c.keys, space, sk))) return Error::Ok;
    // CRYPTO frames never travel in 0-RTT packets (RFC 9000 §17.2.3).
    if (space == PacketSpace::Application && !sk.short_header) return Error::Ok;
    uint64_t offset, len;
    while (crypto_send_next(sp.crypto_out, kMaxChunk, &offset, &len)) {
        const uint64_t budget = crypto_budget(c, space, sk.short_header, offset);
        if (budget == 0) return Error::ProtocolViolation;
        if (len > budget) len = budget;
        c.tx_scratch.len = 0;
        Error e =
            crypto_frame_write(c.tx_scratch, offset, sp.crypto_out.data.span().sub(offset, len));
        SentFrame rec;
        rec.kind = SentFrameKind::Crypto;
        rec.offset = offset;
        rec.length = len;
        if (ok(e)) e = quic_send_frame(c, space, c.tx_scratch.span(), rec, nullptr);
        if (e == Error::AmplificationLimited || e == Error::Blocked) return Error::Ok;
        if (!ok(e)) return e;
        crypto_send_mark_sent(sp.crypto_out, offset, len);
        // A client's Handshake packet may have dropped the Initial space.
        if (sp.discarded) break;
    }
    return Error::Ok;
}

Error quic_queue_version_negotiation(QuicConnection& c, ByteSpan dcid, ByteSpan scid) {
    if (dcid.len > kMaxConnectionIdLength || scid.len > kMaxConnectionIdLength)
        return Error::Malformed;
    const uint64_t size = 11 + dcid.len + scid.len;
    if (!amplification_allows(c, size)) return Error::AmplificationLimited;
    if (!datagram_queue_has_room(c.out, size)) return Error::Blocked;
    const size_t start = c.out.bytes.len;
    Error e = version_negotiation_write(c.out.bytes, dcid, scid);
    if (ok(e)) e = commit(c, start, size);
    if (!ok(e)) datagram_queue_truncate(c.out, start);
    return e;
}

Error quic_send_connection_close(QuicConnection& c, bool application, uint64_t error_code,
                                 ByteSpan reason) {
    if (c.closed) return Error::Ok;
    if (reason.len > kMaxCloseReason) reason.len = kMaxCloseReason;
    connection_note_local_close(c, application, error_code, reason);
    // RFC 9000 §10.2.3: before confirmation the peer may lack 1-RTT (or
    // Handshake) keys, so the close goes out in every space we can send in.
    PacketSpace spaces[3];
    size_t n = 0;
    if (!c.handshake_confirmed) {
        if (keys_allow(c, PacketSpace::Initial, false)) spaces[n++] = PacketSpace::Initial;
        if (keys_allow(c, PacketSpace::Handshake, false)) spaces[n++] = PacketSpace::Handshake;
    }
    if (c.keys.one_rtt.present) spaces[n++] = PacketSpace::Application;
    Error result = Error::Ok;
    for (size_t i = 0; i < n; i++) {
        const PacketSpace space = spaces[i];
        if (space_of(c, space).discarded) continue;
        const bool app_frame = application && space == PacketSpace::Application;
        const uint64_t code = application && !app_frame ? 0x0C : error_code; // APPLICATION_ERROR
        // Keep the packet within 1200 bytes: the frame's fixed fields take at
        // most 1 + 8 + 1 + 2 bytes more than a CRYPTO frame's.
        uint64_t room = crypto_budget(c, space, space == PacketSpace::Application, 0);
        room = room > 12 ? room - 12 : 0;
        ByteSpan cut = reason;
        if (cut.len > room) cut.len = room;
        c.tx_scratch.len = 0;
        Error e = connection_close_write(c.tx_scratch, app_frame, code, cut);
        if (ok(e)) e = frame_pad_to_minimum(c.tx_scratch, 0);
        if (ok(e)) e = quic_send_packet(c, space, c.tx_scratch.span(), false, nullptr);
        if (e == Error::OutOfMemory) result = e;
    }
    if (c.qlog)
        qlog_connection_closed(*c.qlog, c.now, "local", application, error_code, reason,
                               application || error_code == 0 ? "clean" : "error");
    c.closed = true;
    for (QuicSpace& s : c.spaces)
        s.ack_needed = false;
    return result;
}

} // namespace velk
