// The receive pipeline: one datagram split into its packets, each routed by
// header form and connection ID, opened with its space's keys, checked for
// duplicates, its frames run, its number recorded and, when it asked for
// one, acknowledged at once. Also the packets without connection keys:
// Version Negotiation, Retry and Stateless Reset.
#include "common/varint.h"
#include "common/wire_reader.h"
#include "crypto/crypto.h"
#include "quic/connection.h"
#include "quic/connection_ops.h"
#include "quic/header.h"
#include "quic/protection.h"
#include "quic/recovery.h"
#include "quic/send.h"

#include <cstring>
#include <new>

namespace velk {

namespace {

bool cid_is(const TransportConnectionId& cid, ByteSpan s) {
    return span_eq(cid.span(), s);
}

// RFC 9000 §8.1: a Handshake packet from the client proves its address.
void address_proven(QuicConnection& c) {
    c.address_validated = true;
    if (c.current_path >= 0) {
        c.paths[c.current_path].validated = true;
        c.default_path = c.current_path;
    }
}

// ---- packets without connection keys ---------------------------------------

// RFC 9000 §10.3.1: the last 16 bytes of a datagram too odd to process,
// compared with every reset token the peer gave us, without early exit.
bool is_stateless_reset(const QuicConnection& c, ByteSpan datagram) {
    if (datagram.len <= 20) return false;
    const uint8_t* tail = datagram.ptr + datagram.len - 16;
    bool match = false;
    // The tokens of the peer's active IDs: the handshake's (its transport
    // parameter) while it is not retired, and every stored one.
    if (c.role == QuicRole::Client && c.peer_params_known && c.peer_retire_prior_to == 0 &&
        tp_has(c.peer_params, kTpStatelessResetToken))
        match |= bytes_equal_ct(tail, c.peer_params.stateless_reset_token, 16);
    for (size_t i = 0; i < c.peer_cid_count; i++)
        match |= bytes_equal_ct(tail, c.peer_cids[i].reset_token, 16);
    return match;
}

// RFC 9000 §6.2: a client that has heard nothing else from the server and
// finds version 1 missing from the list gives up. Ends the datagram.
Error on_version_negotiation(QuicConnection& c, ByteSpan pkt) {
    if (c.role == QuicRole::Server || c.server_packet_opened || c.retry_processed) return Error::Ok;
    WireReader r(pkt);
    uint8_t first, dlen, slen;
    uint64_t version;
    ByteSpan dcid, scid;
    if (!r.u8(&first) || !r.uint(4, &version) || !r.u8(&dlen) || dlen > kMaxConnectionIdLength ||
        !r.bytes(dlen, &dcid) || !r.u8(&slen) || slen > kMaxConnectionIdLength ||
        !r.bytes(slen, &scid))
        return Error::Ok;
    if (!cid_is(c.local_cid, dcid) || !cid_is(c.original_dcid, scid)) return Error::Ok;
    const ByteSpan list = r.rest();
    if (list.empty() || list.len % 4) return Error::Ok;
    for (uint64_t i = 0; i < list.len; i += 4) {
        uint32_t v = uint32_t(list[i]) << 24 | uint32_t(list[i + 1]) << 16 |
                     uint32_t(list[i + 2]) << 8 | uint32_t(list[i + 3]);
        if (v == kQuicVersion1) return Error::Ok; // RFC 9000 §6.2: must be discarded
    }
    // Nothing is sent: the server speaks no common version.
    const char* name = kind_name(Error::ProtocolViolation);
    connection_note_local_close(c, false, 0x0A, ByteSpan(name, std::strlen(name)));
    if (c.qlog)
        qlog_connection_closed(*c.qlog, c.now, "remote", false, 0, ByteSpan(), "version_mismatch");
    c.closed = true;
    return Error::ProtocolViolation;
}

// RFC 9000 §17.2.5.2: the client accepts one Retry, before anything else
// from the server, addressed to it, with a valid integrity tag. Ends the
// datagram.
Error on_retry(QuicConnection& c, ByteSpan pkt, const LongHeader& h) {
    if (c.role == QuicRole::Server || c.retry_processed || c.server_packet_opened ||
        c.keys.handshake_send.present)
        return Error::Ok;
    // RFC 9000 §17.2.5.2: a Retry repeating our DCID as its SCID is discarded.
    if (!cid_is(c.local_cid, h.dcid) || h.scid.empty() || cid_is(c.original_dcid, h.scid) ||
        h.token.empty())
        return Error::Ok;
    Error e = retry_integrity_verify(c.original_dcid.span(), pkt);
    if (e == Error::OutOfMemory) return e;
    if (!ok(e)) return Error::Ok;
    // The token rides in every later Initial, which must stay 1200 bytes.
    if (quic_initial_crypto_room(h.scid, c.local_cid.span(), h.token.len) == 0) return Error::Ok;
    if (!ok(client_handshake_note_retry(*c.client_hs, h.scid))) return Error::Ok;
    c.token.len = 0;
    if (!buffer_append(c.token, h.token)) return Error::OutOfMemory;
    connection_id_assign(c.peer_cid, h.scid);
    c.retry_processed = true;
    // RFC 9001 §5.2: new Initial keys from the Retry's source connection ID;
    // packet numbers go on (RFC 9000 §17.2.5.3).
    e = key_slots_install_initial(c.keys, h.scid, true);
    if (!ok(e)) return e;
    crypto_send_requeue_all(space_of(c, PacketSpace::Initial).crypto_out);
    return quic_send_pending_crypto(c, PacketSpace::Initial);
}

// A long header of a version we do not speak. A server answers datagrams
// large enough to start a connection (RFC 9000 §5.2.2, §6.1).
Error on_unknown_version(QuicConnection& c, ByteSpan datagram, ByteSpan pkt) {
    if (c.role == QuicRole::Client || datagram.len < kMinInitialDatagram) return Error::Ok;
    RoutablePrefix p;
    if (!ok(routable_prefix_read(pkt, &p))) return Error::Ok;
    Error e = quic_queue_version_negotiation(c, p.dcid, p.scid);
    if (e == Error::AmplificationLimited || e == Error::Blocked || e == Error::Malformed)
        return Error::Ok;
    return e;
}

// ---- frames ------------------------------------------------------------------

struct CryptoTarget {
    QuicConnection* c;
    PacketSpace space;
};

Error deliver_crypto(void* ctx, ByteSpan bytes) {
    auto* t = static_cast<CryptoTarget*>(ctx);
    return tls_feed(*t->c, t->space, bytes);
}

// Handshake bytes the handshake just wrote go out at once, Initial first.
// The acknowledgement a space owes goes ahead of its handshake bytes: the
// peer takes an RTT sample from it before what follows lets it drop the
// space (a client drops its Initial keys once it answers in Handshake).
Error send_all_crypto(QuicConnection& c) {
    static const PacketSpace kOrder[] = {PacketSpace::Initial, PacketSpace::Handshake,
                                         PacketSpace::Application};
    for (PacketSpace s : kOrder) {
        QuicSpace& sp = space_of(c, s);
        Error e = Error::Ok;
        if (s != PacketSpace::Application && sp.ack_needed && !sp.discarded &&
            crypto_send_pending(sp.crypto_out))
            e = quic_send_ack(c, s);
        if (ok(e)) e = quic_send_pending_crypto(c, s);
        if (!ok(e)) return e;
    }
    return Error::Ok;
}

Error on_connection_close(QuicConnection& c, const Frame& f) {
    if (!c.peer_close.present) {
        ByteSpan reason = f.data;
        if (reason.len > kMaxCloseReason) reason.len = kMaxCloseReason;
        c.peer_close.reason.len = 0;
        if (!buffer_append(c.peer_close.reason, reason)) return Error::OutOfMemory;
        c.peer_close.present = true;
        c.peer_close.application = f.application;
        c.peer_close.error_code = f.error_code;
        c.peer_close.frame_type = f.frame_type;
    }
    if (c.qlog && !c.closed)
        qlog_connection_closed(*c.qlog, c.now, "remote", f.application, f.error_code, f.data,
                               f.application || f.error_code == 0 ? "clean" : "error");
    // RFC 9000 §10.2.2: nothing is sent in reply.
    c.closed = true;
    for (QuicSpace& s : c.spaces)
        s.ack_needed = false;
    return Error::Ok;
}

Error on_new_token(QuicConnection& c, ByteSpan token) {
    if (!c.validation_tokens) {
        c.validation_tokens = new (std::nothrow) ByteBuffer[kMaxValidationTokens];
        if (!c.validation_tokens) return Error::OutOfMemory;
    }
    if (c.validation_token_count == kMaxValidationTokens) {
        ByteBuffer oldest = static_cast<ByteBuffer&&>(c.validation_tokens[0]);
        for (size_t i = 1; i < kMaxValidationTokens; i++)
            c.validation_tokens[i - 1] = static_cast<ByteBuffer&&>(c.validation_tokens[i]);
        c.validation_tokens[kMaxValidationTokens - 1] = static_cast<ByteBuffer&&>(oldest);
        c.validation_token_count--;
    }
    ByteBuffer& slot = c.validation_tokens[c.validation_token_count];
    slot.len = 0;
    if (!buffer_append(slot, token)) return Error::OutOfMemory;
    c.validation_token_count++;
    return Error::Ok;
}

// RFC 9001 §6.4: packets with higher numbers never use older keys. `before`
// is the receive key phase before the packet was opened.
Error check_key_phase(QuicConnection& c, bool before, const OpenedPacket& op) {
    const bool now = c.keys.one_rtt.recv_phase;
    const uint64_t pn = op.pn;
    if (now != before) { // opened with the next keys: a new phase starts here
        if (c.phase_seen && pn <= c.phase_highest_pn) return Error::KeyUpdateError;
        c.previous_phase_seen = c.phase_seen;
        c.previous_phase_highest_pn = c.phase_highest_pn;
        c.phase_seen = true;
        c.phase_lowest_pn = c.phase_highest_pn = pn;
        return Error::Ok;
    }
    if (op.key_phase == now) { // current keys
        if (c.previous_phase_seen && pn <= c.previous_phase_highest_pn)
            return Error::KeyUpdateError;
        if (!c.phase_seen || pn < c.phase_lowest_pn) c.phase_lowest_pn = pn;
        if (!c.phase_seen || pn > c.phase_highest_pn) c.phase_highest_pn = pn;
        c.phase_seen = true;
        return Error::Ok;
    }
    // previous keys
    if (c.phase_seen && pn >= c.phase_lowest_pn) return Error::KeyUpdateError;
    if (!c.previous_phase_seen || pn > c.previous_phase_highest_pn)
        c.previous_phase_highest_pn = pn;
    c.previous_phase_seen = true;
    return Error::Ok;
}

// ---- one packet ---------------------------------------------------------------

PacketKind packet_kind_of(ReceivedKind k) {
    switch (k) {
    case ReceivedKind::Initial:
        return PacketKind::Initial;
    case ReceivedKind::ZeroRtt:
        return PacketKind::ZeroRtt;
    case ReceivedKind::Handshake:
        return PacketKind::Handshake;
    case ReceivedKind::OneRtt:
        return PacketKind::OneRtt;
    }
    return PacketKind::OneRtt;
}

// Opens and processes one packet (`pkt`: the packet alone). Dropped when it
// does not open; Ok for a duplicate.
Error process_packet(QuicConnection& c, ReceivedKind kind, PacketSpace space, ByteSpan pkt,
                     uint64_t pn_offset, uint64_t dcid_sequence, ByteSpan scid) {
    QuicSpace& sp = space_of(c, space);
    if (sp.discarded) return Error::Dropped;
    if (c.rx_scratch.cap < pkt.len && !buffer_reserve(c.rx_scratch, pkt.len))
        return Error::OutOfMemory;
    const bool phase_before = c.keys.one_rtt.recv_phase;
    const bool send_phase_before = c.keys.one_rtt.send_phase;
    const bool had_largest = sp.received.largest_present;
    const uint64_t largest_before = sp.received.largest;
    OpenedPacket op;
    Error e = key_slots_open(c.keys, kind, pkt.ptr, pkt.len, pn_offset, sp.received,
                             c.rx_scratch.data, op);
    if (!ok(e)) return e; // Dropped, OutOfMemory, CryptoError
    const bool highest = !had_largest || op.pn > largest_before;
    if (!sp.received.largest_present || op.pn > sp.received.largest) {
        sp.received.largest = op.pn;
        sp.received.largest_present = true;
    }
    if (received_is_duplicate(sp.ranges, op.pn)) return Error::Ok;
    e = path_packet_opened(c);
    if (!ok(e)) return e;
    if (kind == ReceivedKind::OneRtt) {
        e = check_key_phase(c, phase_before, op);
        if (!ok(e)) return e;
        const bool client = c.role == QuicRole::Client;
        if (c.qlog && c.keys.one_rtt.recv_phase != phase_before)
            qlog_one_rtt_updated(*c.qlog, c.now, client, false, true);
        // A peer-started update moved our send keys too: the next update of
        // ours waits for an acknowledgement under these.
        if (c.keys.one_rtt.send_phase != send_phase_before) {
            if (c.qlog) qlog_one_rtt_updated(*c.qlog, c.now, client, true, true);
            c.key_update_unacked = true;
            c.key_update_first_pn_set = false;
        }
    }

    if (c.role == QuicRole::Client) {
        c.server_packet_opened = true;
        // RFC 9000 §7.2: the server's first Initial sets our destination ID.
        if (kind == ReceivedKind::Initial && !c.peer_cid_adopted) {
            if (!ok(client_handshake_set_server_connection_id(*c.client_hs, scid)))
                return Error::ProtocolViolation;
            connection_id_assign(c.peer_cid, scid);
            connection_id_assign(c.peer_long_header_scid, scid);
            c.peer_cid_adopted = true;
        }
    } else if (kind == ReceivedKind::Handshake) {
        address_proven(c);
        // RFC 9001 §4.9.1: the server drops Initial keys once it processes
        // a Handshake packet.
        space_discard_later(c, PacketSpace::Initial);
    } else if (kind == ReceivedKind::ZeroRtt) {
        c.zero_rtt_received = true;
    }

    // Recorded before its frames run, so that an acknowledgement sent while
    // they run covers it.
    received_record(sp.ranges, op.pn);
    const uint64_t crypto_before = sp.crypto_in.contiguous;
    const PacketKind pk = packet_kind_of(kind);
    const ByteSpan payload(op.plaintext, op.plaintext_len);
    if (c.qlog) qlog_packet(*c.qlog, c.now, false, pk, op.pn, pkt.len, payload, 0);
    bool eliciting = false;
    bool probing_only = true; // RFC 9000 §9.1
    uint64_t pos = 0;
    while (pos < payload.len && !c.closed) {
        Frame f;
        e = frame_next(payload, &pos, pk, c.role == QuicRole::Server, &f);
        if (!ok(e)) return e;
        if (f.kind != FrameKind::PathChallenge && f.kind != FrameKind::PathResponse &&
            f.kind != FrameKind::NewConnectionId && f.kind != FrameKind::Padding)
            probing_only = false;
        if (frame_is_ack_eliciting(f)) {
            eliciting = true;
            if (!sp.discarded) sp.ack_needed = true;
        }
        e = handle_frame(c, space, f, dcid_sequence);
        if (!ok(e)) return e;
    }
    // RFC 9002 §6.2.3: a client's Initial or Handshake packet that asks for
    // an acknowledgement and brings no new handshake bytes (its probe, or
    // its handshake bytes again) says our handshake bytes did not all
    // arrive: they go again now rather than at our probe timeout.
    if (c.role == QuicRole::Server && space != PacketSpace::Application && eliciting &&
        !sp.discarded && sp.crypto_in.contiguous == crypto_before) {
        e = recovery_resend_handshake(c, space);
        if (!ok(e)) return e;
    }
    apply_pending_discards(c);
    if (c.closed) return Error::Ok;
    if (kind == ReceivedKind::OneRtt) {
        e = path_after_packet(c, probing_only, highest, dcid_sequence);
        if (!ok(e)) return e;
    }
    idle_restart(c);
    c.idle_sent_since_receive = false;
    // RFC 9000 §13.2.1: Initial and Handshake packets are acknowledged at
    // once, Application ones on their schedule; a packet from an address
    // other than the default path's is answered at once, on its path.
    if (space == PacketSpace::Application) {
        ack_schedule_on_packet(sp.ack, op.pn, eliciting, c.now,
                               ack_schedule_wait(c.local_params.max_ack_delay * 1000));
        if (!ack_schedule_due(sp.ack, c.now) && c.current_path == c.default_path) return Error::Ok;
    }
    if (eliciting && sp.ack_needed) return quic_send_ack(c, space);
    return Error::Ok;
}

// A long-header packet of version 1 (Initial, 0-RTT, Handshake).
Error on_long_packet(QuicConnection& c, ByteSpan datagram, ByteSpan pkt, const LongHeader& h) {
    const bool server = c.role == QuicRole::Server;
    // Routing (RFC 9000 §5.2): the packet must be for us and from the peer.
    if (server) {
        if (!cid_is(c.local_cid, h.dcid) && !cid_is(c.long_header_dcid, h.dcid))
            return Error::Dropped;
        if (!cid_is(c.peer_long_header_scid, h.scid)) return Error::Dropped;
    } else {
        if (!cid_is(c.local_cid, h.dcid)) return Error::Dropped;
        // RFC 9000 §7.2: once adopted, the server's ID may not change.
        if (c.peer_cid_adopted && !cid_is(c.peer_long_header_scid, h.scid)) return Error::Dropped;
    }
    ReceivedKind kind;
    PacketSpace space;
    switch (h.type) {
    case LongPacketType::Initial:
        // RFC 9000 §14.1: a server drops Initial packets in small datagrams;
        // §17.2.2: a client drops a server Initial that carries a token.
        if (server && datagram.len < kMinInitialDatagram) return Error::Dropped;
        if (!server && !h.token.empty()) return Error::Dropped;
        kind = ReceivedKind::Initial;
        space = PacketSpace::Initial;
        break;
    case LongPacketType::Handshake:
        kind = ReceivedKind::Handshake;
        space = PacketSpace::Handshake;
        break;
    case LongPacketType::ZeroRtt:
        if (!server) return Error::Dropped;
        kind = ReceivedKind::ZeroRtt;
        space = PacketSpace::Application;
        break;
    default:
        return Error::Dropped;
    }
    return process_packet(c, kind, space, pkt, h.pn_offset, 0, h.scid);
}

// A short-header packet: the rest of the datagram.
Error on_short_packet(QuicConnection& c, ByteSpan pkt) {
    uint64_t sequence = 0;
    size_t length = 0;
    if (!local_id_match(c, pkt, &sequence, &length)) return Error::Dropped;
    // RFC 9001 §5.7: a server uses no 1-RTT packet before the handshake completes.
    if (c.role == QuicRole::Server && !c.handshake_complete) return Error::Dropped;
    return process_packet(c, ReceivedKind::OneRtt, PacketSpace::Application, pkt, 1 + length,
                          sequence, ByteSpan());
}

// Walks the packets of a datagram. A packet that is dropped does not stop
// the walk; anything unreadable ends it.
Error walk(QuicConnection& c, ByteSpan d) {
    uint64_t at = 0;
    while (at < d.len && !c.closed) {
        const ByteSpan rest = d.from(at);
        const uint8_t first = rest[0];
        if (!(first & 0x80)) {
            if (first & 0x40) {
                Error e = on_short_packet(c, rest);
                if (e != Error::Dropped) return e;
            }
            // RFC 9000 §10.3.1: what cannot be processed may be a Stateless Reset.
            if (is_stateless_reset(c, d)) {
                if (c.qlog)
                    qlog_connection_closed(*c.qlog, c.now, "remote", false, 0, ByteSpan(),
                                           "stateless_reset");
                c.closed = c.stateless_reset = true;
            }
            return Error::Ok;
        }
        if (rest.len < 7) return Error::Ok;
        const uint32_t version = uint32_t(rest[1]) << 24 | uint32_t(rest[2]) << 16 |
                                 uint32_t(rest[3]) << 8 | uint32_t(rest[4]);
        // RFC 9000 §17.2.1: the fixed bit of a Version Negotiation packet is
        // arbitrary.
        if (version == 0) return on_version_negotiation(c, rest);
        const uint8_t dlen = rest[5];
        if (first < 0xC0 || dlen > kMaxConnectionIdLength || 6u + dlen >= rest.len ||
            rest[6 + dlen] > kMaxConnectionIdLength || 7u + dlen + rest[6 + dlen] > rest.len)
            return Error::Ok;
        if (version != kQuicVersion1) return on_unknown_version(c, d, rest);
        LongHeader h;
        if (!ok(long_header_read(rest, &h))) return Error::Ok;
        if (h.type == LongPacketType::Retry) return on_retry(c, rest, h);
        const uint64_t len = h.pn_offset + h.payload_length;
        Error e = on_long_packet(c, d, rest.sub(0, len), h);
        if (e != Error::Dropped && !ok(e)) return e;
        at += len;
    }
    return Error::Ok;
}

} // namespace

Error handle_frame(QuicConnection& c, PacketSpace space, const Frame& f, uint64_t dcid_sequence) {
    switch (f.kind) {
    case FrameKind::Padding:
    case FrameKind::Ping:
        return Error::Ok;
    case FrameKind::Ack:
        return recovery_on_ack(c, space, f.ack);
    case FrameKind::Crypto: {
        CryptoTarget t{&c, space};
        Error e =
            crypto_recv_add(space_of(c, space).crypto_in, f.offset, f.data, deliver_crypto, &t);
        if (ok(e)) e = send_all_crypto(c);
        return e;
    }
    case FrameKind::NewToken:
        return on_new_token(c, f.data);
    case FrameKind::ResetStream:
    case FrameKind::StopSending:
    case FrameKind::Stream:
    case FrameKind::MaxData:
    case FrameKind::MaxStreamData:
    case FrameKind::MaxStreams:
    case FrameKind::DataBlocked:
    case FrameKind::StreamDataBlocked:
    case FrameKind::StreamsBlocked:
        return stream_frame_receive(c, f);
    case FrameKind::NewConnectionId:
        return on_new_connection_id(c, f);
    case FrameKind::RetireConnectionId:
        return on_retire_connection_id(c, f.value, dcid_sequence);
    case FrameKind::PathChallenge:
        return on_path_challenge(c, f.data);
    case FrameKind::PathResponse:
        on_path_response(c, f.data);
        return Error::Ok;
    case FrameKind::ConnectionClose:
        return on_connection_close(c, f);
    case FrameKind::HandshakeDone:
        // RFC 9001 §4.1.2: the client's handshake is confirmed.
        return c.handshake_confirmed ? Error::Ok : on_handshake_confirmed(c);
    }
    return Error::ProtocolViolation;
}

Error quic_receive_datagram(QuicConnection& c, ByteSpan datagram, uint64_t now,
                            ByteSpan peer_address) {
    if (!ok(c.sticky)) return c.sticky;
    if (c.closed) return Error::ProtocolViolation;
    if (peer_address.len > kMaxPeerAddress) return Error::TooLarge;
    clock_set(c, now);
    c.bytes_received = sat_add(c.bytes_received, datagram.len);
    c.current_path = -1;
    Error e = Error::Ok;
    // A datagram may carry whole handshake steps: their key derivations
    // share one HMAC session.
    HmacSession hmac;
    if (!peer_address.empty()) {
        c.current_path = path_for(c, peer_address);
        if (c.current_path < 0)
            e = Error::OutOfMemory;
        else
            c.paths[c.current_path].received =
                sat_add(c.paths[c.current_path].received, datagram.len);
    }
    if (ok(e)) e = walk(c, datagram);
    apply_pending_discards(c);
    if (ok(e) && !c.closed) e = send_all_crypto(c);
    if (ok(e) && !c.closed) e = send_path_challenges(c);
    if (e == Error::AmplificationLimited || e == Error::Blocked) e = Error::Ok;
    apply_pending_discards(c);
    if (!ok(e)) e = connection_fail(c, e); // the close goes to the datagram's path
    c.current_path = -1;
    return e;
}

} // namespace velk
