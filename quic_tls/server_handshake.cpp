// Server handshake: the ClientHello, the server's flight, the client Finished.
#include "quic_tls/server_handshake.h"

#include "crypto/crypto.h"
#include "quic_tls/messages.h"
#include "quic_tls/signing_key.h"

#include <cstring>

namespace velk {

namespace {

constexpr Error kBad = Error::ProtocolViolation;

// Fails the handshake for `why` (handshake_io_fail).
Error fail(ServerHandshake& hs, TlsFailure why) {
    return handshake_io_fail(hs.io, why);
}

// The level a state reads CRYPTO data at.
bool reads_level(const ServerHandshake& hs, TlsLevel level) {
    switch (hs.state) {
    case ServerHandshakeState::WaitClientHello:
        return level == TlsLevel::Initial;
    case ServerHandshakeState::WaitClientFinished:
        return level == TlsLevel::Handshake;
    case ServerHandshakeState::Confirmed:
        return false; // RFC 9001 §4.1.3: the client sends nothing after its Finished
    }
    return false;
}

// The PSK the server goes on with, if any.
struct PskChoice {
    bool selected = false;
    uint16_t index = 0;
    uint8_t key[32] = {};
    IssuedTicket* ticket = nullptr; // from the store; null for the configured PSK
    ~PskChoice() { secure_zero(key, sizeof key); }
};

// RFC 8446 §4.2.11.2: the binder of an offered PSK, over the ClientHello up
// to (not including) the binders list, lengths as sent.
Error binder_matches(ByteSpan client_hello, const ClientHello& ch, const uint8_t psk[32],
                     ByteSpan binder, bool* match) {
    uint8_t early[kSecretLen], hash[32], expected[kSecretLen];
    Error e = early_secret_of(ByteSpan(psk, 32), early);
    if (ok(e)) e = sha256(client_hello.sub(0, 4 + ch.binders_offset), hash);
    if (ok(e)) e = psk_binder(early, hash, expected);
    *match = ok(e) && binder.len == kSecretLen && bytes_equal_ct(expected, binder.ptr, kSecretLen);
    secure_zero(early, sizeof early);
    secure_zero(expected, sizeof expected);
    return e;
}

// Looks for `identity` among the offered PSKs. When it is there (and, for a
// ticket, fresh at the age the client reports), its binder must verify with
// `key`, and it is selected; otherwise nothing is selected.
Error offer_of(ServerHandshake& hs, ByteSpan client_hello, const ClientHello& ch, ByteSpan identity,
               const uint8_t key[32], IssuedTicket* ticket, PskChoice& out) {
    ByteSpan ids = ch.psk_identities, binders = ch.psk_binders;
    PskOffer o;
    for (uint64_t i = 0; psk_offer_next(&ids, &binders, &o); i++) {
        if (!span_eq(o.identity, identity)) continue;
        if (ticket && !issued_ticket_fresh(*ticket, hs.now_ms, o.obfuscated_ticket_age))
            return Error::Ok; // stale: skipped
        if (i > 0xFFFF) return fail(hs, TlsFailure::IllegalParameter);
        bool match;
        Error e = binder_matches(client_hello, ch, key, o.binder, &match);
        if (!ok(e)) return e;
        if (!match) return fail(hs, TlsFailure::BadBinder);
        out.selected = true;
        out.index = uint16_t(i);
        std::memcpy(out.key, key, 32);
        out.ticket = ticket;
        return Error::Ok;
    }
    return Error::Ok;
}

// Picks the PSK (RFC 8446 §4.2.11): the configured one when offered, else the
// first fresh ticket of the store that is offered. A wrong binder for the
// chosen identity fails the handshake.
Error choose_psk(ServerHandshake& hs, ByteSpan client_hello, const ClientHello& ch,
                 PskChoice& out) {
    const ServerTlsConfig& cfg = *hs.config;
    if (cfg.has_psk) {
        Error e = offer_of(hs, client_hello, ch, cfg.psk_identity.span(), cfg.psk, nullptr, out);
        if (!ok(e) || out.selected) return e;
    }
    for (size_t t = 0; hs.tickets && t < hs.tickets->count; t++) {
        IssuedTicket& entry = hs.tickets->entries[t];
        Error e = offer_of(hs, client_hello, ch, entry.ticket.span(), entry.psk, &entry, out);
        if (!ok(e) || out.selected) return e;
    }
    return Error::Ok;
}

// Appends `s` to `b` (nothing to do for an empty span).
bool append_all(ByteBuffer& b, ByteSpan s) {
    return s.empty() || buffer_append(b, s);
}

// What the ClientHello settled.
struct Negotiated {
    ClientHello ch;
    TransportParameterSet peer;
    PskChoice psk;
    bool early = false; // 0-RTT accepted
};

// The server's first flight, queued only once all of it is written.
struct ServerFlight {
    ByteBuffer initial;   // ServerHello
    ByteBuffer handshake; // EncryptedExtensions, [Certificate, CertificateVerify,] Finished
};

// Reads the ClientHello and settles the peer's transport parameters, the
// protocol, the PSK and 0-RTT. The ClientHello joins the transcript.
Error negotiate(ServerHandshake& hs, const HandshakeMessage& m, Negotiated& n) {
    const ServerTlsConfig& cfg = *hs.config;
    TlsFailure why = TlsFailure::DecodeError;
    if (!ok(client_hello_read(m.body, &n.ch, &why))) return fail(hs, why);
    // RFC 9000 §7.3, §7.4: parameters that do not decode or that misstate the
    // connection IDs are a TRANSPORT_PARAMETER_ERROR.
    if (!ok(decode_transport_parameters(n.ch.transport_parameters, &n.peer)))
        return Error::TransportParameterError;
    ConnectionIdExpectations expect;
    expect.peer_source_connection_id = hs.client_source.span();
    Error e = check_peer_connection_ids(n.peer, expect, true);
    if (!ok(e)) return e;

    // RFC 9001 §8.1: the handshake only goes on with an agreed protocol.
    bool alpn_agreed = false;
    if (n.ch.has_alpn) {
        ByteSpan list = n.ch.alpn_list, name;
        while (!alpn_agreed && alpn_name_next(&list, &name))
            alpn_agreed = span_eq(name, cfg.alpn.span());
    }
    if (!alpn_agreed) return fail(hs, TlsFailure::NoCommonAlpn);

    e = transcript_add(hs.transcript, m.message);
    if (!ok(e)) return e;
    if (n.ch.has_pre_shared_key) {
        e = choose_psk(hs, m.message, n.ch, n.psk);
        if (!ok(e)) return e;
    }
    // RFC 8446 §4.2.10: 0-RTT only with the first identity; here also only
    // with a ticket that admits it on this connection's terms.
    const PskChoice& psk = n.psk;
    n.early = n.ch.early_data && psk.selected && psk.index == 0 && psk.ticket &&
              issued_ticket_admits_early_data(*psk.ticket, cfg.alpn.span(), hs.local_parameters);
    return Error::Ok;
}

// The key schedule up to the handshake secrets: the early secret (and the
// client's 0-RTT secret), then the ServerHello carrying our key share, whose
// exchange with the client's share gives the handshake secrets.
Error handshake_keys(ServerHandshake& hs, const Negotiated& n, ServerFlight& flight) {
    const ServerTlsConfig& cfg = *hs.config;
    uint8_t hash[32];
    Error e = ks_early(hs.ks, n.psk.selected ? ByteSpan(n.psk.key, 32) : ByteSpan());
    if (ok(e)) e = transcript_hash(hs.transcript, hash);
    if (ok(e) && n.early) e = ks_client_early(hs.ks, hash);
    if (!ok(e)) return e;

    uint8_t own_share[32], shared[32];
    X25519Key own_key;
    e = ephemeral_key(cfg.ephemeral_seed, own_key, own_share);
    if (ok(e))
        e = server_hello_write(flight.initial, ByteSpan(cfg.random, 32), ByteSpan(),
                               ByteSpan(own_share, 32), n.psk.selected, n.psk.index);
    if (ok(e)) e = transcript_add(hs.transcript, flight.initial.span());
    if (ok(e)) {
        e = ephemeral_shared(own_key, n.ch.key_share.ptr, shared);
        // RFC 8446 §7.4.2: an all-zero shared secret.
        if (e == Error::IdentityElement) e = fail(hs, TlsFailure::IllegalParameter);
    }
    if (ok(e)) e = transcript_hash(hs.transcript, hash);
    if (ok(e)) e = ks_handshake(hs.ks, shared, hash);
    secure_zero(shared, sizeof shared);
    return e;
}

// Our transport parameters: the configured ones, then the connection IDs
// (RFC 9000 §7.3).
Error own_transport_parameters(const ServerHandshake& hs, ByteBuffer& params) {
    if (!append_all(params, hs.config->transport_parameters.span())) return Error::OutOfMemory;
    Error e = append_transport_parameter(params, kTpOriginalDestinationConnectionId,
                                         hs.original_destination.span());
    if (ok(e))
        e = append_transport_parameter(params, kTpInitialSourceConnectionId, hs.local.span());
    if (ok(e) && hs.retry)
        e = append_transport_parameter(params, kTpRetrySourceConnectionId, hs.retry_source.span());
    return e;
}

// Appends the message written from `at` on to the transcript.
Error add_written(ServerHandshake& hs, const ByteBuffer& out, size_t at) {
    return transcript_add(hs.transcript, out.span().from(at));
}

// The rest of the flight: EncryptedExtensions, [Certificate,
// CertificateVerify,] Finished; then the application secrets, derived over
// the transcript through the server's Finished.
Error server_flight(ServerHandshake& hs, const Negotiated& n, ServerFlight& flight) {
    const ServerTlsConfig& cfg = *hs.config;
    ByteBuffer params;
    Error e = own_transport_parameters(hs, params);
    ByteBuffer& out = flight.handshake;
    if (ok(e)) e = encrypted_extensions_write(out, params.span(), cfg.alpn.span(), n.early);
    if (ok(e)) e = add_written(hs, out, 0);
    uint8_t hash[32];
    if (ok(e) && !n.psk.selected) {
        size_t at = out.len;
        if (!append_all(out, cfg.certificate_message.span())) e = Error::OutOfMemory;
        if (ok(e)) e = add_written(hs, out, at);
        uint8_t r[32], s[32];
        if (ok(e)) e = transcript_hash(hs.transcript, hash);
        if (ok(e)) e = sign_certificate_verify(cfg.key, hash, r, s);
        at = out.len;
        if (ok(e)) e = certificate_verify_write(out, r, s);
        if (ok(e)) e = add_written(hs, out, at);
    }
    uint8_t verify_data[32];
    if (ok(e)) e = transcript_hash(hs.transcript, hash);
    if (ok(e)) e = finished_verify_data(hs.ks.server_handshake_traffic_secret, hash, verify_data);
    const size_t at = out.len;
    if (ok(e)) e = finished_write(out, ByteSpan(verify_data, 32));
    if (ok(e)) e = add_written(hs, out, at);
    if (ok(e)) e = transcript_hash(hs.transcript, hs.server_finished_hash);
    if (ok(e)) e = ks_master(hs.ks, hs.server_finished_hash);
    return e;
}

// Queues the flight and hands the transport its secrets: the client's 0-RTT
// secret when accepted, then both handshake and both application secrets.
Error publish(ServerHandshake& hs, Negotiated& n, const ServerFlight& flight) {
    ByteBuffer& q_initial = hs.io.to_send[handshake_io_index(TlsLevel::Initial)];
    ByteBuffer& q_handshake = hs.io.to_send[handshake_io_index(TlsLevel::Handshake)];
    if (!buffer_reserve(q_initial, flight.initial.len) ||
        !buffer_reserve(q_handshake, flight.handshake.len))
        return Error::OutOfMemory;
    buffer_append(q_initial, flight.initial.span());
    buffer_append(q_handshake, flight.handshake.span());
    Error e = Error::Ok;
    if (n.early) {
        e = handshake_io_push_secret(hs.io, TlsLevel::ZeroRtt, TlsDirection::Receive,
                                     hs.ks.client_early_traffic_secret);
        n.psk.ticket->early_data_used = true;
    }
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::Handshake, TlsDirection::Receive,
                                     hs.ks.client_handshake_traffic_secret);
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::Handshake, TlsDirection::Send,
                                     hs.ks.server_handshake_traffic_secret);
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::OneRtt, TlsDirection::Receive,
                                     hs.ks.client_application_traffic_secret);
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::OneRtt, TlsDirection::Send,
                                     hs.ks.server_application_traffic_secret);
    if (!ok(e)) return e;
    hs.peer_parameters = n.peer;
    std::memcpy(hs.client_random, n.ch.random.ptr, 32);
    hs.psk_selected = n.psk.selected;
    hs.early_data_accepted = n.early;
    hs.state = ServerHandshakeState::WaitClientFinished;
    return Error::Ok;
}

Error on_client_hello(ServerHandshake& hs, const HandshakeMessage& m) {
    Negotiated n;
    ServerFlight flight;
    Error e = negotiate(hs, m, n);
    if (ok(e)) e = handshake_keys(hs, n, flight);
    if (ok(e)) e = server_flight(hs, n, flight);
    if (ok(e)) e = publish(hs, n, flight);
    return e;
}

Error on_client_finished(ServerHandshake& hs, const HandshakeMessage& m) {
    ByteSpan verify_data;
    if (m.type != uint8_t(HandshakeType::Finished)) return fail(hs, TlsFailure::UnexpectedMessage);
    if (!ok(finished_read(m.body, &verify_data))) return fail(hs, TlsFailure::DecodeError);
    uint8_t expected[32], hash[32];
    Error e = finished_verify_data(hs.ks.client_handshake_traffic_secret, hs.server_finished_hash,
                                   expected);
    if (!ok(e)) return e;
    const bool match = bytes_equal_ct(expected, verify_data.ptr, 32);
    secure_zero(expected, sizeof expected);
    if (!match) return fail(hs, TlsFailure::BadFinished);
    e = transcript_add(hs.transcript, m.message);
    if (ok(e)) e = transcript_hash(hs.transcript, hash);
    if (ok(e)) e = ks_resumption(hs.ks, hash);
    if (!ok(e)) return e;
    hs.state = ServerHandshakeState::Confirmed;
    return Error::Ok;
}

Error on_message(ServerHandshake& hs, const HandshakeMessage& m) {
    switch (hs.state) {
    case ServerHandshakeState::WaitClientHello:
        if (m.type != uint8_t(HandshakeType::ClientHello))
            return fail(hs, TlsFailure::UnexpectedMessage);
        return on_client_hello(hs, m);
    case ServerHandshakeState::WaitClientFinished:
        return on_client_finished(hs, m);
    case ServerHandshakeState::Confirmed:
        return fail(hs, TlsFailure::UnexpectedMessage);
    }
    return fail(hs, TlsFailure::UnexpectedMessage);
}

} // namespace

Error server_handshake_init(ServerHandshake& hs, const ServerTlsConfig& config,
                            const ServerConnectionIds& ids, IssuedTicketStore* tickets,
                            uint64_t now_us) {
    hs.config = &config;
    hs.tickets = tickets;
    hs.now_ms = now_us / 1000;
    hs.state = ServerHandshakeState::WaitClientHello;
    if (!connection_id_assign(hs.original_destination, ids.original_destination) ||
        !connection_id_assign(hs.local, ids.local) ||
        !connection_id_assign(hs.client_source, ids.client_source) ||
        !connection_id_assign(hs.retry_source, ids.retry_source))
        return kBad;
    hs.retry = ids.retry;
    // A Retry is always followed by its source connection ID (RFC 9000 §7.3).
    if (ids.retry && ids.retry_source.empty()) return kBad;
    // The connection-ID parameters are the engine's to add.
    if (!ok(decode_transport_parameters(config.transport_parameters.span(),
                                        &hs.local_parameters)) ||
        tp_has(hs.local_parameters, kTpOriginalDestinationConnectionId) ||
        tp_has(hs.local_parameters, kTpInitialSourceConnectionId) ||
        tp_has(hs.local_parameters, kTpRetrySourceConnectionId))
        return kBad;
    return transcript_init(hs.transcript);
}

Error server_handshake_receive(ServerHandshake& hs, TlsLevel level, ByteSpan in) {
    return handshake_io_feed(hs, hs.io, level, in, reads_level, on_message);
}

Error server_handshake_send_ticket(ServerHandshake& hs, const TicketToSend& t, uint8_t psk[32]) {
    if (hs.state != ServerHandshakeState::Confirmed || !hs.ks.resumption_present ||
        !ok(ticket_to_send_check(t)))
        return Error::LocalProtocol;
    uint8_t counter[8];
    ByteSpan nonce;
    Error e = ticket_nonce_choose(hs.ticket_nonces, t.nonce, counter, &nonce);
    if (!ok(e)) return e;
    ByteBuffer msg;
    // RFC 9001 §4.6.1: early data allowed is always 0xffffffff in QUIC.
    e = new_session_ticket_write(msg, t.lifetime, t.age_add, nonce, t.ticket, t.extensions,
                                 t.allow_early_data, kQuicMaxEarlyData);
    if (e == Error::Malformed) return Error::LocalProtocol;
    uint8_t key[32];
    if (ok(e)) e = resumption_psk(hs.ks.resumption_master_secret, nonce, key);
    ByteBuffer& queue = hs.io.to_send[handshake_io_index(TlsLevel::OneRtt)];
    if (ok(e) && !buffer_reserve(queue, msg.len)) e = Error::OutOfMemory;
    if (ok(e)) e = ticket_nonce_remember(hs.ticket_nonces, nonce);
    if (ok(e)) buffer_append(queue, msg.span());
    if (ok(e)) std::memcpy(psk, key, 32);
    secure_zero(key, sizeof key);
    return e;
}

TicketTerms server_handshake_ticket_terms(const ServerHandshake& hs, uint64_t now_us) {
    TicketTerms terms;
    terms.issue_time_us = now_us;
    terms.alpn = server_handshake_alpn(hs);
    terms.parameters = &hs.local_parameters;
    return terms;
}

ByteSpan server_handshake_alpn(const ServerHandshake& hs) {
    if (hs.state == ServerHandshakeState::WaitClientHello || !hs.config) return ByteSpan();
    return hs.config->alpn.span();
}

void server_handshake_release_confirmed(ServerHandshake& hs) {
    if (hs.state != ServerHandshakeState::Confirmed || !ok(hs.io.failure)) return;
    handshake_io_release_early_levels(hs.io);
    sha256_free(hs.transcript.state);
    key_schedule_keep_resumption(hs.ks);
    secure_zero(hs.server_finished_hash, sizeof hs.server_finished_hash);
}

void server_handshake_free(ServerHandshake& hs) {
    handshake_io_free(hs.io);
    sha256_free(hs.transcript.state);
    key_schedule_clear(hs.ks);
    secure_zero(hs.server_finished_hash, sizeof hs.server_finished_hash);
    ticket_nonces_free(hs.ticket_nonces);
}

} // namespace velk
