// Connection creation and release, the handshake glue, state queries, close
// and timers.
#include "quic/connection.h"

#include "common/varint.h"
#include "crypto/crypto.h"
#include "quic/connection_ops.h"
#include "quic/header.h"
#include "quic/recovery.h"
#include "quic/send.h"

#include <cstring>
#include <new>

namespace velk {

namespace {

constexpr uint64_t kAmplificationReceivedCap = 0x5555555555555555; // 3 × cap fits 64 bits

bool assign(TransportConnectionId& cid, ByteSpan s) {
    return connection_id_assign(cid, s);
}

// RFC 9001 §4.9.3: a client drops 0-RTT keys once 1-RTT keys exist.
Error install_one_rtt(QuicConnection& c) {
    Error e = one_rtt_install(c.keys.one_rtt, c.one_rtt_send_secret, c.one_rtt_recv_secret);
    // The parked secrets are wiped and both ready flags reset whether or not one_rtt_install
    // succeeded, so a pair is used at most once and a later OneRtt secret waits for its partner
    // again.
    secure_zero(c.one_rtt_send_secret, sizeof c.one_rtt_send_secret);
    secure_zero(c.one_rtt_recv_secret, sizeof c.one_rtt_recv_secret);
    c.one_rtt_send_ready = c.one_rtt_recv_ready = false;
    if (ok(e) && c.role == QuicRole::Client) key_slot_clear(c.keys.zero_rtt_send);
    return e;
}

// 0-RTT and Handshake secrets go straight into the key slot of their direction. 1-RTT secrets come
// one direction at a time but one_rtt_install takes both, so the first is parked in the connection
// and the call that brings the second installs the pair, in either order.
Error install_secret(QuicConnection& c, const TlsSecret& s) {
    const bool recv = s.direction == TlsDirection::Receive;
    switch (s.level) {
    case TlsLevel::Initial:
        return Error::Ok; // Initial keys come from the connection ID
    case TlsLevel::ZeroRtt:
        return key_slot_install(recv ? c.keys.zero_rtt_recv : c.keys.zero_rtt_send, s.secret);
    case TlsLevel::Handshake:
        return key_slot_install(recv ? c.keys.handshake_recv : c.keys.handshake_send, s.secret);
    case TlsLevel::OneRtt:
        if (recv) {
            std::memcpy(c.one_rtt_recv_secret, s.secret, 32);
            c.one_rtt_recv_ready = true;
        } else {
            std::memcpy(c.one_rtt_send_secret, s.secret, 32);
            c.one_rtt_send_ready = true;
        }
        return c.one_rtt_send_ready && c.one_rtt_recv_ready ? install_one_rtt(c) : Error::Ok;
    }
    return Error::Ok;
}

HandshakeIo& io_of(QuicConnection& c) {
    return c.server_hs ? c.server_hs->io : c.client_hs->io;
}

} // namespace

TlsLevel tls_level_of(PacketSpace space) {
    switch (space) {
    case PacketSpace::Initial:
        return TlsLevel::Initial;
    case PacketSpace::Handshake:
        return TlsLevel::Handshake;
    case PacketSpace::Application:
        return TlsLevel::OneRtt;
    }
    return TlsLevel::OneRtt;
}

// Moves what the TLS handshake has produced into the connection: secrets into key slots, outgoing
// bytes into each space's crypto_out, then state changes into the connection's flags. Apart from
// the flush at server confirmation it only queues; the caller or a later flush sends the bytes.
Error tls_collect(QuicConnection& c) {
    HandshakeIo& io = io_of(c);
    // Keys first: the bytes of a level may only leave under that level's keys.
    TlsSecret s;
    Error e = Error::Ok;
    // The loop runs on after a failed install so that no secret stays behind in the handshake's
    // queue; the first error is kept and returned once the local copy is wiped.
    while (handshake_io_next_secret(io, &s)) {
        Error one = install_secret(c, s);
        if (c.qlog)
            qlog_secret_installed(*c.qlog, c.now, c.role == QuicRole::Client, s.level, s.direction);
        if (ok(e)) e = one;
    }
    secure_zero(s.secret, sizeof s.secret);
    if (!ok(e)) return e;

    static const PacketSpace kSpaces[] = {PacketSpace::Initial, PacketSpace::Handshake,
                                          PacketSpace::Application};
    for (PacketSpace sp : kSpaces) {
        const TlsLevel level = tls_level_of(sp);
        const ByteSpan q = handshake_io_to_send(io, level);
        if (q.empty()) continue;
        QuicSpace& space = space_of(c, sp);
        // Bytes for a discarded space have no keys to leave under, so they are dropped;
        // handshake_io_sent still marks them consumed, otherwise every later call would find them
        // again.
        if (!space.discarded) {
            e = crypto_send_append(space.crypto_out, q);
            if (!ok(e)) return e;
        }
        handshake_io_sent(io, level, q.len);
    }

    if (c.server_hs) {
        const ServerHandshake& hs = *c.server_hs;
        if (!c.peer_params_known && hs.state != ServerHandshakeState::WaitClientHello) {
            c.peer_params = hs.peer_parameters;
            c.peer_params_known = true;
            streams_on_peer_parameters(c, c.peer_params, false);
        }
        if (hs.state == ServerHandshakeState::Confirmed && !c.handshake_confirmed) {
            // RFC 9001 §4.1.2: the server's handshake is confirmed when it completes.
            c.handshake_complete = true;
            return on_handshake_confirmed(c);
        }
    } else {
        const ClientHandshake& hs = *c.client_hs;
        // Completion is not confirmation for a client: handshake_confirmed is left alone here and
        // on_handshake_confirmed sets it. The false argument marks these as the peer's real
        // parameters, in contrast to the remembered ones that quic_client_create passes with true.
        if (hs.state == ClientHandshakeState::Connected && !c.handshake_complete) {
            c.handshake_complete = true;
            c.peer_params = hs.peer_parameters;
            c.peer_params_known = true;
            streams_on_peer_parameters(c, c.peer_params, false);
        }
    }
    return Error::Ok;
}

// Hands received CRYPTO bytes to whichever handshake exists and collects its output. When both
// steps fail, the handshake's error wins over the one from tls_collect. A failure whose reason
// maps to an alert is stored in tls_failure and becomes CryptoError, from which connection_fail
// builds the close code.
Error tls_feed(QuicConnection& c, PacketSpace space, ByteSpan bytes) {
    const TlsLevel level = tls_level_of(space);
    Error e = c.server_hs ? server_handshake_receive(*c.server_hs, level, bytes)
                          : client_handshake_receive(*c.client_hs, level, bytes);
    // Whatever the handshake released before failing is taken all the same.
    Error collected = tls_collect(c);
    if (ok(e)) return collected;
    // RFC 9001 §4.8: a TLS failure is a CRYPTO_ERROR carrying its alert;
    // the handshake's other kinds keep their own codes.
    const TlsFailure why = io_of(c).failure_reason;
    if (tls_alert_of(why) == 0) return e;
    c.tls_failure = why;
    return Error::CryptoError;
}

// Ends a packet number space: keys, crypto buffers, sent records and received ranges go, and no
// acknowledgement is owed. Recovery is told while the sent records still exist. A second call
// returns at the discarded flag, and the Application space is refused.
void space_discard(QuicConnection& c, PacketSpace space) {
    if (space == PacketSpace::Application) return;
    QuicSpace& s = space_of(c, space);
    c.discard_pending[static_cast<int>(space)] = false;
    if (s.discarded) return;
    key_slots_discard(c.keys, space);
    crypto_recv_free(s.crypto_in);
    crypto_send_free(s.crypto_out);
    recovery_on_space_discarded(c, space);
    sent_packets_free(s.sent);
    received_clear(s.ranges);
    s.ack_needed = false;
    s.discarded = true;
}

// Only marks the space; the work happens in apply_pending_discards, which quic_flush and
// quic_handle_timeout call after sending. Code that is still using a space's keys or buffers can
// thus ask for its discard without losing them midway.
void space_discard_later(QuicConnection& c, PacketSpace space) {
    if (space != PacketSpace::Application) c.discard_pending[static_cast<int>(space)] = true;
}

void apply_pending_discards(QuicConnection& c) {
    // Indexes 0 and 1 rely on the enumerator values of Initial and Handshake, the same cast
    // space_discard_later uses to set the flags; reordering PacketSpace would discard the wrong
    // space.
    if (c.discard_pending[0]) space_discard(c, PacketSpace::Initial);
    if (c.discard_pending[1]) space_discard(c, PacketSpace::Handshake);
}

// Runs for both roles, but a client stops after releasing handshake state and scheduling the
// discards. The server goes on to drop its 0-RTT receive key and mark HANDSHAKE_DONE, which
// flush_control tries at once; if sending is blocked the frame stays Pending for a later flush.
Error on_handshake_confirmed(QuicConnection& c) {
    c.handshake_confirmed = true;
    c.peer_validated_address = true;
    // What only the handshake needed goes now; tickets still work.
    if (c.server_hs) server_handshake_release_confirmed(*c.server_hs);
    if (c.client_hs) client_handshake_release_confirmed(*c.client_hs);
    // RFC 9001 §4.9.2: Handshake keys go at confirmation (and Initial keys
    // with them if still held).
    space_discard_later(c, PacketSpace::Initial);
    space_discard_later(c, PacketSpace::Handshake);
    if (c.role == QuicRole::Client) return Error::Ok;
    // RFC 9001 §4.9.3: 0-RTT packets are not expected any more.
    key_slot_clear(c.keys.zero_rtt_recv);
    // RFC 9000 §19.20: the server tells the client with HANDSHAKE_DONE.
    c.handshake_done = HandshakeDoneState::Pending;
    return flush_control(c);
}

void idle_restart(QuicConnection& c) {
    uint64_t local = c.local_params.max_idle_timeout;
    uint64_t peer = c.peer_params_known ? c.peer_params.max_idle_timeout : 0;
    // The smaller of the two timeouts applies, and 0 means that side sets no limit: 30000 ms here
    // and 0 from the peer gives 30000, while 30000 and 10000 gives 10000, a deadline 10,000,000
    // microseconds from now. Until the peer's parameters are known only ours counts.
    uint64_t ms = local == 0 ? peer : peer == 0 ? local : (local < peer ? local : peer);
    if (ms == 0) {
        c.idle_armed = false;
        return;
    }
    // max_idle_timeout is capped at 2^32 ms on decode, so the product fits.
    c.idle_deadline = sat_add(c.now, ms * 1000);
    c.idle_armed = true;
}

// A client created with a time of 0 has not started its clock, so the first call here sets the
// handshake deadline again from a real time; counted from 0 it could already have passed. Once the
// clock runs, calls change only c.now.
void clock_set(QuicConnection& c, uint64_t now) {
    c.now = now;
    if (c.clock_started) return;
    c.clock_started = true;
    c.handshake_deadline = sat_add(now, c.handshake_timeout);
    recovery_on_clock_start(c);
    if (c.idle_armed) idle_restart(c);
}

// Must run before c.closed is set, since a closed connection keeps the record it has;
// connection_fail follows that order. A reason beyond kMaxCloseReason is cut, and when memory runs
// out the code is kept with an empty reason.
void connection_note_local_close(QuicConnection& c, bool application, uint64_t error_code,
                                 ByteSpan reason) {
    if (c.closed) return;
    QuicLocalClose& l = c.local_close;
    l.present = true;
    l.application = application;
    l.error_code = error_code;
    if (reason.len > kMaxCloseReason) reason.len = kMaxCloseReason;
    l.reason.len = 0;
    if (!buffer_append(l.reason, reason)) l.reason.len = 0;
}

// Turns an internal error into the end of the connection. OutOfMemory sticks and closes without a
// frame, an error with no wire code also closes without one, and the rest send a CONNECTION_CLOSE.
// A connection already closed sends nothing more.
Error connection_fail(QuicConnection& c, Error e) {
    // Only the kinds of the table in connection.h reach the caller; anything
    // else from below (a writer's TooLarge, say) is a violation of ours to
    // report as such.
    uint64_t code = 0;
    // For example, TooLarge has no entry in quic_transport_error_code, so it turns into
    // ProtocolViolation and gets code 0x0A.
    if (e != Error::OutOfMemory && e != Error::CryptoError && !quic_transport_error_code(e, &code))
        e = Error::ProtocolViolation;
    // A close that sends nothing is ours all the same: INTERNAL_ERROR with
    // the kind's name.
    const char* name = kind_name(e);
    const ByteSpan reason(name, std::strlen(name));
    // What the CONNECTION_CLOSE carries, if one goes out: a failed handshake's
    // CRYPTO_ERROR is 0x100 plus its TLS alert (RFC 9001 §4.8), the other
    // kinds their transport code; OutOfMemory and a failure of the
    // cryptographic library send nothing.
    ByteSpan sent_reason = reason;
    bool sends = false;
    // An alert of 40, handshake_failure, gives 0x100 + 40 = 0x128. A CryptoError without an alert
    // falls to the branch below, where quic_transport_error_code does not know it and sends stays
    // false.
    if (e == Error::CryptoError && tls_alert_of(c.tls_failure) != 0) {
        code = 0x100 + tls_alert_of(c.tls_failure);
        const char* text = tls_failure_text(c.tls_failure);
        sent_reason = ByteSpan(text, std::strlen(text));
        sends = true;
    } else if (e != Error::OutOfMemory) {
        sends = quic_transport_error_code(e, &code);
    }
    // Closing without a CONNECTION_CLOSE: the log says why here (a close
    // that is sent is logged as it goes out).
    if (!c.closed && c.qlog && !sends)
        qlog_connection_closed(*c.qlog, c.now, "local", false, 0, reason, "error");
    if (e == Error::OutOfMemory) {
        c.sticky = e;
        connection_note_local_close(c, false, 0x01, reason);
        c.closed = true;
        for (QuicSpace& s : c.spaces)
            s.ack_needed = false;
        return e;
    }
    if (c.closed) return e;
    if (!sends) {
        connection_note_local_close(c, false, 0x01, reason);
        c.closed = true;
        return e;
    }
    Error sent = quic_send_connection_close(c, false, code, sent_reason);
    if (sent == Error::OutOfMemory) {
        c.sticky = sent;
        return sent;
    }
    return e;
}

// A negative index means none. A path being probed comes first, then the current one, then the
// default; a result below 0 tells amplification_allows to use the connection-wide counters.
int sending_path(const QuicConnection& c) {
    if (c.probe_path >= 0) return c.probe_path;
    return c.current_path >= 0 ? c.current_path : c.default_path;
}

bool amplification_allows(const QuicConnection& c, uint64_t size) {
    if (c.role == QuicRole::Client) return true;
    const int p = sending_path(c);
    uint64_t received, sent;
    if (p >= 0) {
        if (c.paths[p].validated) return true;
        received = c.paths[p].received;
        sent = c.paths[p].sent;
    } else {
        if (c.address_validated) return true;
        received = c.bytes_received;
        sent = c.bytes_sent;
    }
    // RFC 9000 §8.1: at most three times the bytes received from the address.
    const uint64_t limit =
        3 * (received < kAmplificationReceivedCap ? received : kAmplificationReceivedCap);
    // Testing size against the limit first keeps the subtraction from wrapping. With 1200 bytes
    // received the limit is 3600: after 2400 sent, 1200 more pass and 1201 do not.
    return size <= limit && sent <= limit - size;
}

bool quic_transport_error_code(Error e, uint64_t* code) {
    switch (e) {
    case Error::StreamBufferExceeded:
        *code = 0x01; // INTERNAL_ERROR
        return true;
    case Error::FlowControlError:
        *code = 0x03;
        return true;
    case Error::StreamLimitError:
        *code = 0x04;
        return true;
    case Error::StreamStateError:
        *code = 0x05;
        return true;
    case Error::FinalSizeError:
        *code = 0x06;
        return true;
    case Error::TransportParameterError:
        *code = 0x08;
        return true;
    case Error::ProtocolViolation:
        *code = 0x0A;
        return true;
    case Error::CryptoBufferExceeded:
        *code = 0x0D;
        return true;
    case Error::KeyUpdateError:
        *code = 0x0E;
        return true;
    case Error::ConnectionIdLimitError:
        *code = 0x09;
        return true;
    default:
        return false;
    }
}

// Builds a server connection from a client's first Initial, of which only the header is read here,
// for the connection IDs and the key derivation. After the allocation, the first failure in e
// skips the remaining steps and one cleanup frees everything, so *out is non-null only on success.
Error quic_server_create(const QuicServerConfig& cfg, ByteSpan d, uint64_t now,
                         QuicConnection** out) {
    *out = nullptr;
    if (!cfg.tls) return Error::ProtocolViolation;
    if (d.empty() || !(d[0] & 0x80)) return Error::Dropped;
    LongHeader h;
    if (!ok(long_header_read(d, &h))) return Error::Malformed;
    if (h.type != LongPacketType::Initial) return Error::Dropped;
    const ByteSpan server_cid = cfg.server_connection_id;
    const ByteSpan odcid = cfg.original_destination_connection_id;
    // A configured original destination ID is what tells that a Retry was sent. It must then have
    // at least 8 bytes, the minimum for a client's first destination ID, and our own ID, the
    // Retry's source, must be given too.
    const bool retry = !odcid.empty();
    if (server_cid.len > kMaxConnectionIdLength ||
        (retry && (odcid.len < 8 || odcid.len > kMaxConnectionIdLength || server_cid.empty())) ||
        cfg.handshake_timeout == 0 || cfg.handshake_timeout > kMaxHandshakeTimeout)
        return Error::ProtocolViolation;

    QuicConnection* c = new (std::nothrow) QuicConnection();
    if (!c) return Error::OutOfMemory;
    c->role = QuicRole::Server;
    c->now = now;
    c->handshake_timeout = cfg.handshake_timeout;
    c->handshake_deadline = sat_add(now, cfg.handshake_timeout);
    const ByteSpan local = server_cid.empty() ? h.dcid : server_cid;
    assign(c->local_cid, local);
    assign(c->long_header_dcid, h.dcid);
    assign(c->peer_cid, h.scid);
    assign(c->peer_long_header_scid, h.scid);
    // After a Retry the client addresses the Retry's ID, so h.dcid is no longer its first choice
    // and the configured value stands for that. The Retry also counts as proof of the client's
    // address below.
    assign(c->original_dcid, retry ? odcid : h.dcid);
    c->peer_cid_adopted = true;
    c->address_validated = cfg.address_validated || retry;

    HmacSession hmac; // the Initial keys' derivations
    Error e = Error::Ok;
    c->server_hs = new (std::nothrow) ServerHandshake();
    if (!c->server_hs) e = Error::OutOfMemory;
    if (ok(e) && cfg.qlog && !(c->qlog = qlog_new(false))) e = Error::OutOfMemory;
    if (ok(e)) {
        ServerConnectionIds ids;
        ids.original_destination = c->original_dcid.span();
        ids.local = local;
        ids.client_source = h.scid;
        ids.retry = retry;
        ids.retry_source = retry ? local : ByteSpan();
        e = server_handshake_init(*c->server_hs, *cfg.tls, ids, cfg.tickets, now);
    }
    if (ok(e)) {
        c->local_params = c->server_hs->local_parameters;
        streams_init(c->streams, c->local_params, true);
        c->streams.window_caps = cfg.window_caps;
        // Initial keys come from the destination ID in the client's packet, even when local
        // differs, because the client derived its own keys from that ID; using local would make
        // its Initials unreadable.
        e = key_slots_install_initial(c->keys, h.dcid, false);
    }
    if (!ok(e)) {
        quic_connection_free(c);
        return e;
    }
    *out = c;
    return Error::Ok;
}

// Builds a client connection and its first flight: on success the ClientHello has already been
// handed to the send path, before any packet arrives. As on the server, e keeps the first failure
// and one cleanup handles them all.
Error quic_client_create(const QuicClientConfig& cfg, uint64_t now, QuicConnection** out) {
    *out = nullptr;
    const ByteSpan cid = cfg.tls.connection_id;
    if (cid.empty() || cid.len > kMaxConnectionIdLength || cfg.handshake_timeout == 0 ||
        cfg.handshake_timeout > kMaxHandshakeTimeout)
        return Error::ProtocolViolation;
    QuicConnection* c = new (std::nothrow) QuicConnection();
    if (!c) return Error::OutOfMemory;
    c->role = QuicRole::Client;
    c->now = now;
    c->handshake_timeout = cfg.handshake_timeout;
    c->handshake_deadline = sat_add(now, cfg.handshake_timeout); // again when the clock starts
    c->clock_started = now != 0;
    c->anti_deadlock_from = now;
    assign(c->local_cid, cid);
    assign(c->peer_cid, cid);
    assign(c->original_dcid, cid);

    HmacSession hmac; // the ClientHello's and the Initial keys' derivations
    Error e = Error::Ok;
    c->client_hs = new (std::nothrow) ClientHandshake();
    if (!c->client_hs) e = Error::OutOfMemory;
    if (ok(e) && cfg.qlog && !(c->qlog = qlog_new(true))) e = Error::OutOfMemory;
    if (ok(e)) e = client_handshake_init(*c->client_hs, cfg.tls);
    if (ok(e) && !cfg.remembered_transport_parameters.empty())
        e = client_handshake_apply_remembered(*c->client_hs, cfg.remembered_transport_parameters);
    if (ok(e)) {
        c->local_params = c->client_hs->local_parameters;
        streams_init(c->streams, c->local_params, false);
        c->streams.window_caps = cfg.window_caps;
        // RFC 9000 §7.4.1: 0-RTT uses the limits remembered with the ticket.
        const ClientHandshake& hs = *c->client_hs;
        if (hs.early_data_offered && hs.has_remembered)
            streams_on_peer_parameters(*c, hs.remembered_parameters, true);
        if (!cfg.validation_token.empty()) {
            // The token rides in every Initial, which must stay 1200 bytes.
            if (quic_initial_crypto_room(cid, cid, cfg.validation_token.len) == 0)
                e = Error::ProtocolViolation;
            else if (!buffer_append(c->token, cfg.validation_token))
                e = Error::OutOfMemory;
        }
    }
    // The order matters: tls_collect moves the ClientHello from the handshake into the Initial
    // space's crypto_out, and quic_send_pending_crypto can packetise it only under Initial keys
    // that are already installed.
    if (ok(e)) e = key_slots_install_initial(c->keys, cid, true);
    if (ok(e)) e = tls_collect(*c);
    if (ok(e)) e = quic_send_pending_crypto(*c, PacketSpace::Initial);
    if (!ok(e)) {
        quic_connection_free(c);
        return e;
    }
    *out = c;
    return Error::Ok;
}

// Takes null and partly built connections, which both create functions rely on when they fail. A
// handshake that was never allocated is skipped, and 1-RTT secrets are wiped because one may still
// be parked waiting for its partner.
void quic_connection_free(QuicConnection* c) {
    if (!c) return;
    if (c->server_hs) {
        server_handshake_free(*c->server_hs);
        delete c->server_hs;
    }
    if (c->client_hs) {
        client_handshake_free(*c->client_hs);
        delete c->client_hs;
    }
    key_slots_clear(c->keys);
    secure_zero(c->one_rtt_send_secret, sizeof c->one_rtt_send_secret);
    secure_zero(c->one_rtt_recv_secret, sizeof c->one_rtt_recv_secret);
    for (QuicSpace& s : c->spaces) {
        crypto_recv_free(s.crypto_in);
        crypto_send_free(s.crypto_out);
        sent_packets_free(s.sent);
    }
    streams_free(c->streams);
    lost_ring_free(c->lost_ring);
    delete[] c->validation_tokens;
    qlog_free(c->qlog);
    delete c; // the buffers free themselves
}

namespace {

// The state moves to Sent only when quic_send_frame succeeds, so a blocked or limited attempt
// leaves it Pending and the next flush tries again.
Error send_handshake_done(QuicConnection& c) {
    if (c.handshake_done != ControlFrameState::Pending) return Error::Ok;
    c.tx_scratch.len = 0;
    Error e = handshake_done_write(c.tx_scratch);
    SentFrame rec;
    rec.kind = SentFrameKind::HandshakeDone;
    if (ok(e)) e = quic_send_frame(c, PacketSpace::Application, c.tx_scratch.span(), rec, nullptr);
    if (ok(e)) c.handshake_done = ControlFrameState::Sent;
    return e;
}

// NEW_TOKEN (RFC 9000 §19.7), sent again while a loss finds it unacknowledged.
Error send_new_token(QuicConnection& c) {
    if (c.new_token_state != ControlFrameState::Pending || !c.keys.one_rtt.present)
        return Error::Ok;
    c.tx_scratch.len = 0;
    Error e = varint_write_prefixed(c.tx_scratch, 0x07, c.new_token.span());
    if (ok(e)) e = frame_pad_to_minimum(c.tx_scratch, 0);
    SentFrame rec;
    rec.kind = SentFrameKind::NewToken;
    if (ok(e)) e = quic_send_frame(c, PacketSpace::Application, c.tx_scratch.span(), rec, nullptr);
    if (ok(e)) c.new_token_state = ControlFrameState::Sent;
    return e;
}

// The Application acknowledgement, when its schedule makes it due.
Error send_app_ack(QuicConnection& c) {
    QuicSpace& app = space_of(c, PacketSpace::Application);
    return app.ack_needed && c.keys.one_rtt.present && ack_schedule_due(app.ack, c.now)
               ? quic_send_ack(c, PacketSpace::Application)
               : Error::Ok;
}

// AmplificationLimited and Blocked mean not now rather than failure: the frames concerned keep
// their pending state, so a later flush picks them up.
Error quiet(Error e) {
    return e == Error::AmplificationLimited || e == Error::Blocked ? Error::Ok : e;
}

} // namespace

// Sends control frames and pending Application crypto bytes, without stream data or path
// challenges. The chain stops at the first error, and quiet hides a limit only at the end, so a
// blocked step also holds back those after it.
Error flush_control(QuicConnection& c) {
    Error e = send_app_ack(c);
    if (ok(e)) e = send_handshake_done(c);
    if (ok(e)) e = send_new_token(c);
    if (ok(e)) e = send_new_connection_ids(c);
    if (ok(e)) e = send_retirements(c);
    if (ok(e)) e = quic_send_pending_crypto(c, PacketSpace::Application);
    return quiet(e);
}

// What a flush sends, without the entry point's discards and error handling.
Error flush_application(QuicConnection& c) {
    c.pacer.blocked = false; // the pacer holds back only what this flush tries
    // The order is the priority when room is short: acknowledgement and handshake frames first,
    // flow-control frames before stream data, connection ID upkeep last. One blocked step ends the
    // chain for this flush.
    Error e = send_app_ack(c);
    if (ok(e)) e = send_handshake_done(c);
    if (ok(e)) e = send_new_token(c);
    // Stream frames go in 1-RTT packets, or 0-RTT ones before those exist.
    const bool app_keys = c.keys.one_rtt.present || c.keys.zero_rtt_send.present;
    if (ok(e) && app_keys) e = streams_send_blocked(c);
    if (ok(e) && app_keys) e = streams_send_credit(c);
    if (ok(e)) e = send_path_challenges(c);
    if (ok(e)) e = quic_send_pending_crypto(c, PacketSpace::Application);
    if (ok(e) && app_keys) e = streams_send_data(c);
    if (ok(e) && app_keys) e = streams_send_stop(c);
    if (ok(e)) e = send_new_connection_ids(c);
    if (ok(e)) e = send_retirements(c);
    return quiet(e);
}

Error quic_flush(QuicConnection& c) {
    if (!ok(c.sticky)) return c.sticky;
    if (c.closed) return Error::Ok;
    Error e = flush_application(c);
    apply_pending_discards(c);
    return ok(e) ? e : connection_fail(c, e);
}

Error quic_close(QuicConnection& c, bool application, uint64_t error_code, ByteSpan reason) {
    if (!ok(c.sticky)) return c.sticky;
    if (c.closed) return Error::Ok;
    if (error_code > kVarintMax) return Error::TooLarge;
    Error e = quic_send_connection_close(c, application, error_code, reason);
    if (e == Error::OutOfMemory) c.sticky = e;
    return e;
}

// Finds the earliest of the armed timers. The variable at holds a real time only once armed is
// true, hence the !armed tests: without them the initial 0 would look earlier than any deadline.
// When the result is false, *deadline is left alone.
bool quic_next_timeout(const QuicConnection& c, uint64_t* deadline) {
    if (c.closed || !ok(c.sticky)) return false;
    uint64_t at = 0;
    bool armed = recovery_next_timeout(c, &at);
    if (c.idle_armed && (!armed || c.idle_deadline < at)) {
        at = c.idle_deadline;
        armed = true;
    }
    if (!c.handshake_confirmed && (!armed || c.handshake_deadline < at)) {
        at = c.handshake_deadline;
        armed = true;
    }
    uint64_t path_at = 0;
    if (paths_next_timeout(c, &path_at) && (!armed || path_at < at)) {
        at = path_at;
        armed = true;
    }
    // A packet the pacer held back.
    if (c.pacer.blocked) {
        const uint64_t t =
            pacer_release_time(c.pacer, c.cc.window, c.rtt.sampled ? c.rtt.smoothed : 0);
        if (!armed || t < at) at = t;
        armed = true;
    }
    // The delayed acknowledgement.
    const QuicSpace& app = c.spaces[static_cast<int>(PacketSpace::Application)];
    // Asks for ack_needed and 1-RTT keys just as send_app_ack does: otherwise the caller would be
    // woken for an acknowledgement that cannot go out, again and again, at a deadline that stays
    // in the past.
    if (app.ack_needed && app.ack.timer_armed && c.keys.one_rtt.present &&
        (!armed || app.ack.deadline < at)) {
        at = app.ack.deadline;
        armed = true;
    }
    if (armed) *deadline = at;
    return armed;
}

namespace {

// Ends the connection without a frame and without a local_close record. The caller then sets the
// timeout flag from which quic_close_cause tells the reason; without it the cause would read as
// Local.
void close_silently(QuicConnection& c) {
    c.closed = true;
    for (QuicSpace& s : c.spaces)
        s.ack_needed = false;
}

} // namespace

Error quic_handle_timeout(QuicConnection& c, uint64_t now) {
    if (!ok(c.sticky)) return c.sticky;
    if (c.closed) return Error::ProtocolViolation;
    clock_set(c, now);
    // The handshake deadline closes silently, as the idle timeout does
    // (RFC 9000 §10.1), rather than with an immediate close (§10.2): the
    // peer has shown no progress for the whole deadline, may not exist (a
    // server made from one spoofed Initial) or may lack the keys to read a
    // CONNECTION_CLOSE, and a server would spend its anti-amplification
    // allowance (§8.1) on a frame nobody is known to read. A peer still
    // there ends the connection by its own timers.
    if (!c.handshake_confirmed && now >= c.handshake_deadline) {
        if (c.qlog)
            qlog_connection_closed(*c.qlog, now, "local", false, 0, ByteSpan(),
                                   "handshake_timeout");
        close_silently(c);
        c.handshake_timed_out = true;
        return Error::Ok;
    }
    // RFC 9000 §10.1: the idle timeout closes silently.
    if (c.idle_armed && now >= c.idle_deadline) {
        if (c.qlog)
            qlog_connection_closed(*c.qlog, now, "local", false, 0, ByteSpan(), "idle_timeout");
        close_silently(c);
        c.idle_timed_out = true;
        return Error::Ok;
    }
    // Losses and probes queue frames again; handshake bytes go at once, the
    // rest with the flush, and a PING for any probe nothing else answered.
    paths_on_timeout(c);
    Error e = recovery_on_timeout(c);
    if (ok(e)) e = quic_send_pending_crypto(c, PacketSpace::Initial);
    if (ok(e)) e = quic_send_pending_crypto(c, PacketSpace::Handshake);
    if (ok(e) && !c.closed) e = flush_application(c);
    if (ok(e) && !c.closed) e = recovery_send_probes(c);
    // Requests for probes last for one timeout only; they are cleared even after an error, so an
    // unsent probe does not carry over to the next one.
    for (QuicSpace& s : c.spaces)
        s.probes_wanted = 0;
    apply_pending_discards(c);
    if (e == Error::AmplificationLimited || e == Error::Blocked) e = Error::Ok;
    return ok(e) ? e : connection_fail(c, e);
}

size_t quic_outgoing_count(const QuicConnection& c) {
    return c.out.count;
}

QuicOutgoing quic_outgoing_at(const QuicConnection& c, size_t i) {
    QuicOutgoing o;
    const DatagramEntry e = datagram_queue_entry(c.out, i);
    o.data = datagram_queue_bytes(c.out, i);
    if (e.has_path) {
        // The path is looked up by id, not by slot: if it has gone since the datagram was queued,
        // no slot matches and the entry comes back without a peer address.
        for (const QuicPath& p : c.paths) {
            if (p.used && p.id == e.path_id) {
                o.has_peer_address = true;
                o.peer_address = p.address.span();
                break;
            }
        }
    }
    return o;
}

void quic_outgoing_clear(QuicConnection& c) {
    datagram_queue_clear(c.out);
}

void quic_release_idle(QuicConnection& c) {
    // Freeing the queue would lose datagrams the caller has not taken yet, so the caller must send
    // them and call quic_outgoing_clear first.
    if (quic_outgoing_count(c) != 0) return;
    datagram_queue_free(c.out);
    buffer_free(c.rx_scratch);
    buffer_free(c.tx_scratch);
    for (QuicSpace& s : c.spaces)
        sent_packets_release_empty(s.sent);
    // Nothing is in flight: an acknowledgement that shows an old loss
    // spurious is unlikely now, and the ring is rebuilt at the next loss.
    if (space_of(c, PacketSpace::Application).sent.len == 0) lost_ring_free(c.lost_ring);
    streams_release_idle(c.streams);
}

bool quic_is_closed(const QuicConnection& c) {
    return c.closed;
}

bool quic_idle_timed_out(const QuicConnection& c) {
    return c.idle_timed_out;
}

bool quic_handshake_timed_out(const QuicConnection& c) {
    return c.handshake_timed_out;
}

TlsFailure quic_tls_failure(const QuicConnection& c) {
    return c.tls_failure;
}

bool quic_handshake_complete(const QuicConnection& c) {
    return c.handshake_complete;
}

bool quic_handshake_confirmed(const QuicConnection& c) {
    return c.handshake_confirmed;
}

bool quic_packet_opened(const QuicConnection& c) {
    // space_discard clears ranges but does not itself touch received, so a packet opened in the
    // Initial space still counts after that space is gone.
    for (const QuicSpace& s : c.spaces)
        if (s.received.largest_present) return true;
    return false;
}

bool quic_awaits_client_hello(const QuicConnection& c) {
    return c.server_hs && c.server_hs->state == ServerHandshakeState::WaitClientHello;
}

ByteSpan quic_local_connection_id(const QuicConnection& c) {
    return c.local_cid.span();
}

ByteSpan quic_alpn(const QuicConnection& c) {
    if (!c.handshake_complete) return ByteSpan();
    return c.server_hs ? server_handshake_alpn(*c.server_hs) : client_handshake_alpn(*c.client_hs);
}

const TransportParameterSet* quic_peer_transport_parameters(const QuicConnection& c) {
    return c.peer_params_known ? &c.peer_params : nullptr;
}

const QuicPeerClose* quic_peer_close(const QuicConnection& c) {
    return c.peer_close.present ? &c.peer_close : nullptr;
}

const QuicLocalClose* quic_local_close(const QuicConnection& c) {
    return c.local_close.present ? &c.local_close : nullptr;
}

QuicCloseCause quic_close_cause(const QuicConnection& c) {
    if (!c.closed) return QuicCloseCause::Open;
    // Precedence matters when several apply: a close from the peer outranks our timers. Local is
    // the remainder, covering our own CONNECTION_CLOSE as well as closes that sent nothing, such
    // as OutOfMemory.
    if (c.peer_close.present) return QuicCloseCause::Peer;
    if (c.idle_timed_out) return QuicCloseCause::IdleTimeout;
    if (c.handshake_timed_out) return QuicCloseCause::HandshakeTimeout;
    if (c.stateless_reset) return QuicCloseCause::StatelessReset;
    return QuicCloseCause::Local;
}

bool quic_early_data_accepted(const QuicConnection& c) {
    return c.server_hs ? c.server_hs->early_data_accepted : c.client_hs->early_data_accepted;
}

const ReceivedTickets* quic_received_tickets(const QuicConnection& c) {
    return c.client_hs ? &c.client_hs->tickets : nullptr;
}

size_t quic_validation_token_count(const QuicConnection& c) {
    return c.validation_token_count;
}

ByteSpan quic_validation_token_at(const QuicConnection& c, size_t i) {
    return c.validation_tokens[i].span();
}

ByteSpan quic_qlog_pending(const QuicConnection& c) {
    return c.qlog ? c.qlog->out.span() : ByteSpan();
}

void quic_qlog_clear(QuicConnection& c) {
    // Only the length is reset, so the buffer's storage is reused; a span from quic_qlog_pending
    // has to be consumed before this, since later events overwrite its bytes.
    if (c.qlog) c.qlog->out.len = 0;
}

// The handshake writes the ticket into its output, tls_collect moves it to the Application space's
// crypto_out, and it leaves in CRYPTO frames. If building it fails, only this call fails; errors
// after that point end the connection through connection_fail, except a send limit, which leaves
// the bytes for a later flush.
Error quic_send_session_ticket(QuicConnection& c, const TicketToSend& t, uint8_t psk[32]) {
    if (!ok(c.sticky)) return c.sticky;
    if (!c.server_hs || !c.handshake_confirmed || c.closed) return Error::LocalProtocol;
    Error e = server_handshake_send_ticket(*c.server_hs, t, psk);
    if (!ok(e)) return e;
    e = tls_collect(c);
    if (ok(e)) e = quic_send_pending_crypto(c, PacketSpace::Application);
    if (e == Error::AmplificationLimited || e == Error::Blocked) e = Error::Ok;
    return ok(e) ? e : connection_fail(c, e);
}

// With a 1200-byte datagram and a 16-byte tag the token may have 1200 - 25 - 16 - 3 = 1156 bytes;
// the 3 are one type byte and a two-byte length. An empty token is refused, as RFC 9000 forbids
// one in NEW_TOKEN.
Error quic_send_new_token(QuicConnection& c, ByteSpan token) {
    if (!ok(c.sticky)) return c.sticky;
    if (!c.server_hs || !c.handshake_confirmed || c.closed || token.empty())
        return Error::LocalProtocol;
    // One 1-RTT packet within 1200 bytes: short header (at most 25 bytes), tag,
    // and the frame's type and length.
    if (token.len > kMinInitialDatagram - 25 - kAeadTagLength - 3) return Error::LocalProtocol;
    // One token at a time: a newer one replaces one not yet acknowledged.
    c.new_token.len = 0;
    if (!buffer_append(c.new_token, token)) return Error::OutOfMemory;
    c.new_token_state = ControlFrameState::Pending;
    Error e = send_new_token(c);
    if (e == Error::AmplificationLimited || e == Error::Blocked) e = Error::Ok;
    return ok(e) ? e : connection_fail(c, e);
}

Error quic_request_key_update(QuicConnection& c) {
    if (!ok(c.sticky)) return c.sticky;
    // RFC 9001 §6.1: not before confirmation, and not before the previous
    // update was acknowledged.
    if (c.closed || !c.handshake_confirmed || !c.keys.one_rtt.present || c.key_update_unacked)
        return Error::LocalProtocol;
    Error e = one_rtt_request_update(c.keys.one_rtt);
    if (!ok(e)) return e;
    if (c.qlog) qlog_one_rtt_updated(*c.qlog, c.now, c.role == QuicRole::Client, true, false);
    // Blocks another update until this one has been acknowledged; the flag below starts over
    // because no packet number belongs to this update yet.
    c.key_update_unacked = true;
    c.key_update_first_pn_set = false;
    return Error::Ok;
}

} // namespace velk
