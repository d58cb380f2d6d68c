// The server side of the TLS 1.3 handshake as QUIC carries it (RFC 8446 §2,
// RFC 9001 §4).
//
// Theory of operation. The transport feeds the CRYPTO bytes of each level in
// stream order (server_handshake_receive). States:
//
//   WaitClientHello --ClientHello (Initial)--> WaitClientFinished
//   WaitClientFinished --client Finished (Handshake)--> Confirmed
//
// On the ClientHello the server picks the ALPN protocol and, when the client
// offers one, a PSK (the configured one, else an issued session ticket) and
// whether to accept 0-RTT; it then writes its whole flight at once:
// ServerHello at Initial; EncryptedExtensions, Certificate, CertificateVerify
// and Finished at Handshake. With a PSK selected, Certificate and
// CertificateVerify are left out (RFC 8446 §2.2: the PSK authenticates the
// server). The secrets it queues, in order: 0-RTT receive (when 0-RTT is
// accepted), Handshake receive and send, 1-RTT receive and send. The client
// Finished confirms the handshake (RFC 9001 §4.1.2); the resumption master
// secret then exists and session tickets may be sent.
//
// Every other message, a message at another level, or any byte after the
// message a state expects is a ProtocolViolation. A failure is final: the
// engine keeps its error and refuses all later input with it; why it failed
// is in io.failure_reason (quic_tls/alerts.h).
#pragma once

#include "common/error.h"
#include "common/span.h"
#include "quic_tls/credentials.h"
#include "quic_tls/handshake_io.h"
#include "quic_tls/key_schedule.h"
#include "quic_tls/tickets.h"
#include "quic_tls/transport_params.h"

#include <cstdint>

namespace velk {

enum class ServerHandshakeState : uint8_t {
    WaitClientHello = 0,
    WaitClientFinished = 1,
    Confirmed = 2,
};

// The connection IDs the server's handshake needs (RFC 9000 §7.3). Spans are
// borrowed for server_handshake_init; each at most 20 bytes.
struct ServerConnectionIds {
    // The destination connection ID of the client's first Initial (or the one
    // the endpoint validated through a Retry): original_destination_connection_id.
    ByteSpan original_destination;
    // The server's own source connection ID: initial_source_connection_id.
    ByteSpan local;
    // The source connection ID of the client's Initial packets; the client's
    // initial_source_connection_id must equal it.
    ByteSpan client_source;
    // The connection follows a Retry whose source connection ID was `retry_source`.
    bool retry = false;
    ByteSpan retry_source;
};

struct ServerHandshake {
    const ServerTlsConfig* config = nullptr; // borrowed for the engine's life
    IssuedTicketStore* tickets = nullptr;    // borrowed; may be null
    uint64_t now_ms = 0;                     // ticket freshness is judged at this time
    ServerHandshakeState state = ServerHandshakeState::WaitClientHello;
    HandshakeIo io;
    TranscriptHash transcript;
    KeySchedule ks;
    // Transcript hash through the server Finished: the client Finished covers it.
    uint8_t server_finished_hash[32] = {};
    TransportConnectionId original_destination, local, client_source, retry_source;
    bool retry = false;
    // The configured parameters as decoded (the server's local limits) and,
    // after the ClientHello, the client's.
    TransportParameterSet local_parameters;
    TransportParameterSet peer_parameters;
    // Outcomes of the ClientHello.
    bool psk_selected = false;
    bool early_data_accepted = false;
    // The nonces of the tickets sent so far.
    TicketNonces ticket_nonces;
    uint8_t client_random[32] = {}; // the ClientHello's random (for a key log)
};

// Starts a server handshake in WaitClientHello. `config` and `tickets` (null:
// no ticket is ever accepted) must outlive the engine; `now_us` is the time
// of the datagram that created the connection. The configured transport
// parameters are decoded into local_parameters.
// Errors: ProtocolViolation (the configured transport parameters do not
// decode, or contain original_destination_connection_id,
// initial_source_connection_id or retry_source_connection_id; a connection ID
// over 20 bytes; a Retry without its source connection ID), OutOfMemory.
// Whatever the result, the engine is released with server_handshake_free.
Error server_handshake_init(ServerHandshake& hs, const ServerTlsConfig& config,
                            const ServerConnectionIds& ids, IssuedTicketStore* tickets,
                            uint64_t now_us);

// Feeds CRYPTO bytes of `level` that follow, in stream order, those fed
// before (`in` is borrowed for the call). Whole messages are handled at once;
// an incomplete one is kept for the next call. New outgoing bytes and secrets
// wait in hs.io.
//
// ClientHello (Initial): read under the rules of client_hello_read; the
// client's transport parameters decoded and checked (RFC 9000 §7.3); ALPN:
// the first offered name equal to the configured one (RFC 9001 §8.1: no
// agreement, no handshake); PSK: an offered identity equal to the configured
// PSK's, else one equal to a fresh ticket of the store, in store order; its
// binder must verify (RFC 8446 §4.2.11.2); 0-RTT only for the first identity,
// from the store, when issued_ticket_admits_early_data says so for the
// configured ALPN and transport parameters (the ticket is then marked used;
// otherwise the handshake goes on without 0-RTT, RFC 9001 §4.6.2). An X25519
// share of small order fails.
// client Finished (Handshake): 32 bytes equal to the expected verify_data
// (compared in constant time).
//
// Errors: TransportParameterError (the peer's transport parameters do not
// decode or fail check_peer_connection_ids), ProtocolViolation (any other
// rule above; a message over kMaxHandshakeMessage bytes; CRYPTO data at
// ZeroRtt or at a level the state does not read), OutOfMemory, CryptoError
// (library failure). After an error
// the same error is returned for every later call.
Error server_handshake_receive(ServerHandshake& hs, TlsLevel level, ByteSpan in);

// Writes a NewSessionTicket at OneRtt level and gives the ticket's PSK
// (HKDF-Expand-Label(resumption master secret, "resumption", nonce, 32)).
// An empty nonce is replaced by the connection's next counter value
// (ticket_nonce_choose). Recording it in a store is the caller's step
// (ticket_store_record, with server_handshake_ticket_terms).
// Errors: LocalProtocol (the handshake is not Confirmed, the fields fail
// ticket_to_send_check, the nonce was used on this connection already, or
// kMaxTicketsPerConnection were sent; nothing queued), OutOfMemory (nothing
// queued).
Error server_handshake_send_ticket(ServerHandshake& hs, const TicketToSend& t, uint8_t psk[32]);

// The terms a ticket sent now is issued on: `now_us`, the configured ALPN
// and the server's transport parameters. Views into the engine.
TicketTerms server_handshake_ticket_terms(const ServerHandshake& hs, uint64_t now_us);

// The selected ALPN protocol (the configured one) once past the ClientHello;
// empty before.
ByteSpan server_handshake_alpn(const ServerHandshake& hs);

// Once Confirmed, gives back what only the handshake itself needed: the
// transcript, the buffers of the Initial and Handshake levels and every
// secret but the resumption master secret. Session tickets, the ALPN and the
// ticket terms keep working. Does nothing before Confirmed or after a
// failure.
void server_handshake_release_confirmed(ServerHandshake& hs);

// Frees the buffers and wipes every secret.
void server_handshake_free(ServerHandshake& hs);

} // namespace velk
