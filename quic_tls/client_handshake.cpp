// Client handshake: the ClientHello, the ServerHello, the server's flight,
// the client Finished, and session tickets afterwards.
#include "quic_tls/client_handshake.h"

#include "crypto/crypto.h"
#include "quic_tls/credentials.h"
#include "quic_tls/messages.h"
#include "quic_tls/signing_key.h"

#include <cstring>

namespace velk {

namespace {

// The answer to a refused configuration or a call made in the wrong state. It is returned
// directly, without handshake_io_fail, because no peer message is at fault.
constexpr Error kBad = Error::ProtocolViolation;

// Handed to handshake_io_feed to tell which level the current state reads. The accepted level
// moves with hs.state: on_server_hello switches it to Handshake, on_server_finished to OneRtt.
bool reads_level(const ClientHandshake& hs, TlsLevel level) {
    switch (hs.state) {
    case ClientHandshakeState::ClientHelloSent:
        return level == TlsLevel::Initial;
    case ClientHandshakeState::WaitServerFlight:
        return level == TlsLevel::Handshake;
    case ClientHandshakeState::Connected:
        return level == TlsLevel::OneRtt;
    }
    return false;
}

// Fails the handshake for `why` (handshake_io_fail).
Error fail(ClientHandshake& hs, TlsFailure why) {
    return handshake_io_fail(hs.io, why);
}

// RFC 9000 §7.4.1: with 0-RTT accepted, the server may not lower the limits
// the client already relied on.
bool limits_kept(const TransportParameterSet& remembered, const TransportParameterSet& now) {
    return transport_limits_kept(remembered, now);
}

// Settles whether the PSK is used, then derives and publishes the handshake secrets. The message
// joins the transcript before the hash is taken, because those secrets cover ClientHello and
// ServerHello together.
Error on_server_hello(ClientHandshake& hs, const HandshakeMessage& m) {
    ServerHello sh;
    if (m.type != uint8_t(HandshakeType::ServerHello))
        return fail(hs, TlsFailure::UnexpectedMessage);
    TlsFailure why = TlsFailure::DecodeError;
    if (!ok(server_hello_read(m.body, &sh, &why))) return fail(hs, why);
    Error e = Error::Ok;
    if (sh.has_pre_shared_key) {
        // RFC 8446 §4.2.11: the selection must be one the client offered.
        if (!hs.psk_offered || sh.selected_identity != 0)
            return fail(hs, TlsFailure::IllegalParameter);
        // The ClientHello carries a single identity, so index 0 is the only valid selection. This
        // flag later makes on_encrypted_extensions expect Finished instead of Certificate.
        hs.psk_accepted = true;
    } else if (hs.psk_offered) {
        // client_handshake_init ran the early stage with the PSK. The server declined it, so the
        // stage is run again without one, as for a hello that offered none; otherwise the
        // handshake secrets would rest on a PSK the server is not using.
        e = ks_early(hs.ks, ByteSpan()); // a full handshake after all
    }
    uint8_t hash[32], shared[32];
    if (ok(e)) e = transcript_add(hs.transcript, m.message);
    if (ok(e)) e = transcript_hash(hs.transcript, hash);
    if (ok(e)) {
        e = ephemeral_shared(hs.ephemeral_key, sh.key_share.ptr, shared);
        // RFC 8446 §7.4.2: an all-zero shared secret.
        if (e == Error::IdentityElement) e = fail(hs, TlsFailure::IllegalParameter);
    }
    // Runs before e is looked at, so the private key goes even when a step above failed. The early
    // returns leave it to client_handshake_free.
    x25519_key_free(hs.ephemeral_key); // its one secret is made
    if (ok(e)) e = ks_handshake(hs.ks, shared, hash);
    // Wiped on failure too, which is why the error return comes only further down.
    secure_zero(shared, sizeof shared);
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::Handshake, TlsDirection::Send,
                                     hs.ks.client_handshake_traffic_secret);
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::Handshake, TlsDirection::Receive,
                                     hs.ks.server_handshake_traffic_secret);
    if (!ok(e)) return e;
    // The state moves only once both secrets are queued; after an error it is still
    // ClientHelloSent.
    hs.state = ClientHandshakeState::WaitServerFlight;
    hs.next_message = uint8_t(HandshakeType::EncryptedExtensions);
    return Error::Ok;
}

// Checks the server's answers before recording any of them: peer_parameters and
// early_data_accepted are set only after every check has passed and the message is in the
// transcript.
Error on_encrypted_extensions(ClientHandshake& hs, const HandshakeMessage& m) {
    EncryptedExtensions ee;
    TlsFailure why = TlsFailure::DecodeError;
    if (!ok(encrypted_extensions_read(m.body, &ee, &why))) return fail(hs, why);
    // RFC 9001 §8.1: the server must have agreed to the offered protocol.
    if (!ee.has_alpn || !span_eq(ee.alpn, client_handshake_alpn(hs)))
        return fail(hs, TlsFailure::NoCommonAlpn);
    // RFC 8446 §4.2.10: early data is accepted only when asked for, with the
    // first PSK.
    if (ee.early_data && !hs.early_data_offered) return fail(hs, TlsFailure::UnsupportedExtension);
    // The extension was asked for here, so the fault is its value: early data is encrypted under
    // the PSK's early secret, which a server that declined the PSK cannot have accepted.
    if (ee.early_data && !hs.psk_accepted) return fail(hs, TlsFailure::IllegalParameter);
    TransportParameterSet peer;
    // RFC 9000 §7.3, §7.4: parameters that do not decode or that misstate the
    // connection IDs are a TRANSPORT_PARAMETER_ERROR.
    if (!ok(decode_transport_parameters(ee.transport_parameters, &peer)))
        return Error::TransportParameterError;
    // The transport must have called client_handshake_set_server_connection_id by now. A missing
    // ID is our own omission, hence InternalError and not a fault of the server.
    if (!hs.has_server_connection_id) return fail(hs, TlsFailure::InternalError);
    ConnectionIdExpectations expect;
    expect.peer_source_connection_id = hs.server_connection_id.span();
    expect.original_destination_connection_id = hs.connection_id.span();
    expect.retry_processed = hs.retry_processed;
    expect.retry_source_connection_id = hs.retry_source.span();
    Error checked = check_peer_connection_ids(peer, expect, false);
    if (!ok(checked)) return checked;
    if (ee.early_data && hs.has_remembered && !limits_kept(hs.remembered_parameters, peer))
        return fail(hs, TlsFailure::QuicProtocolViolation);
    Error e = transcript_add(hs.transcript, m.message);
    if (!ok(e)) return e;
    hs.peer_parameters = peer;
    hs.early_data_accepted = ee.early_data;
    // RFC 8446 §2.2: a PSK handshake has no Certificate or CertificateVerify.
    hs.next_message =
        uint8_t(hs.psk_accepted ? HandshakeType::Finished : HandshakeType::Certificate);
    return Error::Ok;
}

// Compares the SHA-256 of the whole leaf with the pin before leaf_public_key runs, so a key is
// taken only from the pinned certificate. With no pin configured every certificate is refused.
Error on_certificate(ClientHandshake& hs, const HandshakeMessage& m) {
    ByteSpan leaf;
    if (!ok(certificate_read(m.body, &leaf))) return fail(hs, TlsFailure::DecodeError);
    // The server is known by its exact leaf certificate, not by a chain.
    if (!hs.has_pin) return fail(hs, TlsFailure::BadCertificate);
    uint8_t digest[32];
    Error e = sha256(leaf, digest);
    if (!ok(e)) return e;
    if (!bytes_equal_ct(digest, hs.pin, 32)) return fail(hs, TlsFailure::BadCertificate);
    CredentialsResult r = leaf_public_key(leaf, hs.server_key);
    // Kept apart from the other results so that a local memory shortage is not reported as a bad
    // certificate (alert 42).
    if (r == CredentialsResult::OutOfMemory) return Error::OutOfMemory;
    if (r != CredentialsResult::Ok) return fail(hs, TlsFailure::BadCertificate);
    e = transcript_add(hs.transcript, m.message);
    if (!ok(e)) return e;
    hs.next_message = uint8_t(HandshakeType::CertificateVerify);
    return Error::Ok;
}

// The hash is taken before this message is added, since the signature cannot cover itself. Adding
// it afterwards makes the server's Finished cover it.
Error on_certificate_verify(ClientHandshake& hs, const HandshakeMessage& m) {
    CertificateVerify cv;
    if (!ok(certificate_verify_read(m.body, &cv))) return fail(hs, TlsFailure::DecodeError);
    uint8_t hash[32];
    Error e = transcript_hash(hs.transcript, hash);
    if (!ok(e)) return e;
    // RFC 8446 §4.4.3: over the transcript through Certificate.
    e = verify_certificate_verify(hs.server_key, hash, cv.r, cv.s);
    if (e == Error::OutOfMemory) return e;
    if (!ok(e)) return fail(hs, TlsFailure::BadSignature);
    e = transcript_add(hs.transcript, m.message);
    if (!ok(e)) return e;
    hs.next_message = uint8_t(HandshakeType::Finished);
    return Error::Ok;
}

// Uses the transcript at three points, so the order is fixed: up to but without the server's
// Finished to check it, with it for the application secrets and our own Finished, and with our
// Finished added for the resumption secret.
Error on_server_finished(ClientHandshake& hs, const HandshakeMessage& m) {
    ByteSpan verify_data;
    if (!ok(finished_read(m.body, &verify_data))) return fail(hs, TlsFailure::DecodeError);
    uint8_t hash[32], expected[32];
    Error e = transcript_hash(hs.transcript, hash);
    if (ok(e)) e = finished_verify_data(hs.ks.server_handshake_traffic_secret, hash, expected);
    if (!ok(e)) return e;
    const bool match = bytes_equal_ct(expected, verify_data.ptr, 32);
    secure_zero(expected, sizeof expected);
    if (!match) return fail(hs, TlsFailure::BadFinished);

    // Application secrets over ClientHello..server Finished, then our Finished.
    ByteBuffer finished;
    uint8_t own[32];
    e = transcript_add(hs.transcript, m.message);
    if (ok(e)) e = transcript_hash(hs.transcript, hash);
    if (ok(e)) e = ks_master(hs.ks, hash);
    // Reuses the hash given to ks_master: our Finished also covers everything through the server's
    // Finished. Only the key differs, the client's handshake secret here and the server's above.
    if (ok(e)) e = finished_verify_data(hs.ks.client_handshake_traffic_secret, hash, own);
    if (ok(e)) e = finished_write(finished, ByteSpan(own, 32));
    if (ok(e)) e = transcript_add(hs.transcript, finished.span());
    if (ok(e)) e = transcript_hash(hs.transcript, hash);
    if (ok(e)) e = ks_resumption(hs.ks, hash);
    // Queued only after all derivations succeeded, so a failed key schedule puts no Finished in
    // the send buffer.
    if (ok(e) &&
        !buffer_append(hs.io.to_send[handshake_io_index(TlsLevel::Handshake)], finished.span()))
        e = Error::OutOfMemory;
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::OneRtt, TlsDirection::Send,
                                     hs.ks.client_application_traffic_secret);
    if (ok(e))
        e = handshake_io_push_secret(hs.io, TlsLevel::OneRtt, TlsDirection::Receive,
                                     hs.ks.server_application_traffic_secret);
    if (!ok(e)) return e;
    hs.state = ClientHandshakeState::Connected;
    // next_message is consulted only in WaitServerFlight; from here on the handler checks the type
    // itself.
    hs.next_message = 0;
    return Error::Ok;
}

// Turns each ticket into a PSK stored beside it. Tickets come after the handshake and are not
// added to the transcript, so this works after client_handshake_release_confirmed, which keeps the
// resumption secret.
Error on_new_session_ticket(ClientHandshake& hs, const HandshakeMessage& m) {
    NewSessionTicket t;
    if (m.type != uint8_t(HandshakeType::NewSessionTicket))
        return fail(hs, TlsFailure::UnexpectedMessage);
    if (!ok(new_session_ticket_read(m.body, &t))) return fail(hs, TlsFailure::DecodeError);
    // RFC 9001 §4.6.1: early data in QUIC is allowed with 0xffffffff only.
    if (t.has_max_early_data && t.max_early_data_size != kQuicMaxEarlyData)
        return fail(hs, TlsFailure::QuicProtocolViolation);
    uint8_t psk[32];
    Error e = resumption_psk(hs.ks.resumption_master_secret, t.nonce, psk);
    if (ok(e)) e = received_tickets_add(hs.tickets, t, psk);
    secure_zero(psk, sizeof psk);
    return e;
}

// Dispatches by state. During the server's flight next_message enforces the exact sequence:
// EncryptedExtensions, Certificate, CertificateVerify, Finished, or with an accepted PSK just
// EncryptedExtensions, Finished. A skipped or repeated message fails before its body is read.
Error on_message(ClientHandshake& hs, const HandshakeMessage& m) {
    switch (hs.state) {
    case ClientHandshakeState::ClientHelloSent:
        return on_server_hello(hs, m);
    case ClientHandshakeState::WaitServerFlight:
        if (m.type != hs.next_message) return fail(hs, TlsFailure::UnexpectedMessage);
        switch (HandshakeType(m.type)) {
        case HandshakeType::EncryptedExtensions:
            return on_encrypted_extensions(hs, m);
        case HandshakeType::Certificate:
            return on_certificate(hs, m);
        case HandshakeType::CertificateVerify:
            return on_certificate_verify(hs, m);
        case HandshakeType::Finished:
            return on_server_finished(hs, m);
        default:
            return fail(hs, TlsFailure::UnexpectedMessage);
        }
    case ClientHandshakeState::Connected:
        return on_new_session_ticket(hs, m);
    }
    return fail(hs, TlsFailure::UnexpectedMessage);
}

} // namespace

// Checks the configuration, builds the ClientHello and starts the key schedule and transcript. The
// state is set last. After an error hs may already own an ephemeral key or a transcript, so it
// still needs client_handshake_free.
Error client_handshake_init(ClientHandshake& hs, const ClientTlsConfig& c) {
    static const char kDefaultAlpn[] = "h3";
    const ByteSpan alpn = c.alpn.empty() ? ByteSpan(kDefaultAlpn, 2) : c.alpn;
    const ClientResumption& res = c.resumption;
    // The ALPN limit of 255 lets the length fit the uint8_t alpn_len. connection_id_assign stores
    // the ID as part of this test.
    if (c.random.len != 32 || c.ephemeral_seed.len != 32 || alpn.len > 255 ||
        c.server_name.len > 65530 || !connection_id_assign(hs.connection_id, c.connection_id) ||
        (c.resuming && (res.identity.empty() || res.identity.len > 65535 || res.psk.len != 32)))
        return kBad;
    // The connection-ID parameters are the engine's to add (RFC 9000 §7.3).
    if (!ok(decode_transport_parameters(c.transport_parameters, &hs.local_parameters)) ||
        tp_has(hs.local_parameters, kTpOriginalDestinationConnectionId) ||
        tp_has(hs.local_parameters, kTpInitialSourceConnectionId) ||
        tp_has(hs.local_parameters, kTpRetrySourceConnectionId))
        return kBad;
    std::memcpy(hs.alpn, alpn.ptr, alpn.len);
    hs.alpn_len = uint8_t(alpn.len);
    std::memcpy(hs.client_random, c.random.ptr, 32);
    // An expired ticket is no error: the hello goes out without PSK and early data, as a full
    // handshake.
    const bool resuming = c.resuming && client_resumption_offerable(res);
    hs.psk_offered = resuming;
    hs.early_data_offered = resuming && res.early_data;

    ByteBuffer params, hello;
    Error e = Error::Ok;
    if (!c.transport_parameters.empty() && !buffer_append(params, c.transport_parameters))
        e = Error::OutOfMemory;
    if (ok(e))
        e = append_transport_parameter(params, kTpInitialSourceConnectionId, c.connection_id);
    uint8_t share[32];
    if (ok(e)) e = ephemeral_key(c.ephemeral_seed.ptr, hs.ephemeral_key, share);
    ClientHelloParams p;
    p.random = c.random;
    p.server_name = c.server_name;
    p.alpn = alpn;
    p.key_share = ByteSpan(share, 32);
    p.transport_parameters = params.span();
    p.resuming = resuming;
    p.psk_identity = res.identity;
    p.obfuscated_ticket_age = res.obfuscated_ticket_age;
    p.early_data = hs.early_data_offered;
    ClientHelloLayout layout;
    if (ok(e)) {
        e = client_hello_write(hello, p, &layout);
        // The writer's Malformed means the inputs could not be encoded, so it is reported like any
        // other bad configuration.
        if (e == Error::Malformed) e = kBad;
    }
    // Must precede the binder, which is keyed from early_secret.
    if (ok(e)) e = ks_early(hs.ks, resuming ? res.psk : ByteSpan());
    if (ok(e) && resuming) {
        // RFC 8446 §4.2.11.2: the binder covers the ClientHello up to the
        // binders list.
        uint8_t hash[32];
        e = sha256(hello.span().sub(0, layout.binders_start), hash);
        // Written in place into the finished hello. It must happen before the hello enters the
        // transcript and the send buffer, or the hash would cover other bytes than the server
        // receives.
        if (ok(e)) e = psk_binder(hs.ks.early_secret, hash, hello.data + layout.binder);
    }
    if (ok(e)) e = transcript_init(hs.transcript);
    if (ok(e)) e = transcript_add(hs.transcript, hello.span());
    if (ok(e) && hs.early_data_offered) {
        uint8_t hash[32];
        e = transcript_hash(hs.transcript, hash);
        if (ok(e)) e = ks_client_early(hs.ks, hash);
        if (ok(e))
            e = handshake_io_push_secret(hs.io, TlsLevel::ZeroRtt, TlsDirection::Send,
                                         hs.ks.client_early_traffic_secret);
    }
    if (ok(e) && !buffer_append(hs.io.to_send[handshake_io_index(TlsLevel::Initial)], hello.span()))
        e = Error::OutOfMemory;
    // Without a certificate has_pin is not set here, and then only a handshake with an accepted
    // PSK can complete, as that one has no Certificate message.
    if (ok(e) && !c.server_certificate.empty()) {
        e = sha256(c.server_certificate, hs.pin);
        hs.has_pin = ok(e);
    }
    if (!ok(e)) return e;
    hs.state = ClientHandshakeState::ClientHelloSent;
    return Error::Ok;
}

bool client_resumption_offerable(const ClientResumption& r) {
    if (!r.ticket_known) return true;
    const uint32_t age_ms = r.obfuscated_ticket_age - r.ticket_age_add;
    const uint32_t lifetime =
        r.ticket_lifetime < kMaxTicketLifetime ? r.ticket_lifetime : kMaxTicketLifetime;
    return uint64_t(age_ms) <= uint64_t(lifetime) * 1000;
}

// Valid only between init and the ServerHello. A failure clears has_remembered, so a partly
// decoded set is never compared with the server's limits.
Error client_handshake_apply_remembered(ClientHandshake& hs, ByteSpan params) {
    if (hs.state != ClientHandshakeState::ClientHelloSent ||
        !ok(decode_transport_parameters(params, &hs.remembered_parameters))) {
        hs.has_remembered = false;
        return kBad;
    }
    hs.has_remembered = true;
    return Error::Ok;
}

// Does not check the state, but the ID must be set before EncryptedExtensions arrives, where it is
// compared with the server's parameters.
Error client_handshake_set_server_connection_id(ClientHandshake& hs, ByteSpan scid) {
    if (!connection_id_assign(hs.server_connection_id, scid)) return kBad;
    hs.has_server_connection_id = true;
    return Error::Ok;
}

// Accepted only until the ServerHello is processed. The stored ID and the flag make
// on_encrypted_extensions expect the matching retry parameter.
Error client_handshake_note_retry(ClientHandshake& hs, ByteSpan scid) {
    if (hs.state != ClientHandshakeState::ClientHelloSent ||
        !connection_id_assign(hs.retry_source, scid))
        return kBad;
    hs.retry_processed = true;
    return Error::Ok;
}

Error client_handshake_receive(ClientHandshake& hs, TlsLevel level, ByteSpan in) {
    return handshake_io_feed(hs, hs.io, level, in, reads_level, on_message);
}

// A view into hs, valid while hs lives. It holds the offered protocol, which is also the agreed
// one once EncryptedExtensions has passed.
ByteSpan client_handshake_alpn(const ClientHandshake& hs) {
    return ByteSpan(hs.alpn, hs.alpn_len);
}

// Does nothing before Connected or after a failure, since the transcript and handshake secrets are
// needed until our Finished is made. Afterwards only tickets remain to be handled, and they need
// just the resumption secret.
void client_handshake_release_confirmed(ClientHandshake& hs) {
    if (hs.state != ClientHandshakeState::Connected || !ok(hs.io.failure)) return;
    handshake_io_release_early_levels(hs.io);
    sha256_free(hs.transcript.state);
    key_schedule_keep_resumption(hs.ks);
    x25519_key_free(hs.ephemeral_key);
}

// Also correct after client_handshake_release_confirmed, which frees some of the same fields; the
// received tickets live until this call.
void client_handshake_free(ClientHandshake& hs) {
    handshake_io_free(hs.io);
    sha256_free(hs.transcript.state);
    key_schedule_clear(hs.ks);
    received_tickets_free(hs.tickets);
    x25519_key_free(hs.ephemeral_key);
}

} // namespace velk
