// The client side of the TLS 1.3 handshake as QUIC carries it (RFC 8446 §2,
// RFC 9001 §4).
//
// Theory of operation. client_handshake_init writes the ClientHello (with a
// PSK offer and its binder when resuming, and the 0-RTT secret when early
// data is requested) and queues it at Initial. The transport then feeds the
// CRYPTO bytes of each level in stream order (client_handshake_receive):
//
//   ClientHelloSent --ServerHello (Initial)--> WaitServerFlight
//   WaitServerFlight --EncryptedExtensions, Certificate, CertificateVerify,
//                      Finished (Handshake)--> Connected
//   Connected --NewSessionTicket (OneRtt)--> Connected
//
// When the ServerHello selects the offered PSK, the server flight is
// EncryptedExtensions then Finished only (RFC 8446 §2.2). Otherwise the
// server is authenticated by its leaf certificate, which must be exactly the
// pinned one (SHA-256 of the configured certificate), and by its
// CertificateVerify signature; no chain is validated. The secrets it queues,
// in order: 0-RTT send (at init, when early data is requested), Handshake
// send and receive (ServerHello), 1-RTT send and receive (server Finished).
// The client Finished is queued at Handshake together with the 1-RTT secrets.
//
// Every other message, a message at another level, or any byte after the
// message a state expects is a ProtocolViolation. A failure is final: the
// engine keeps its error and refuses all later input with it; why it failed
// is in io.failure_reason (quic_tls/alerts.h).
#pragma once

#include "common/error.h"
#include "common/span.h"
#include "quic_tls/handshake_io.h"
#include "quic_tls/key_schedule.h"
#include "quic_tls/tickets.h"
#include "quic_tls/transport_params.h"

#include <cstdint>

namespace velk {

enum class ClientHandshakeState : uint8_t {
    ClientHelloSent = 1,
    WaitServerFlight = 2,
    Connected = 3,
};

// A PSK offered for resumption (from a ticket of an earlier connection, or
// agreed out of band).
struct ClientResumption {
    ByteSpan identity;                  // 1..65535 bytes
    ByteSpan psk;                       // 32 bytes
    uint32_t obfuscated_ticket_age = 0; // (age in ms + age_add) mod 2^32
    bool early_data = false;            // ask for 0-RTT
    // The ticket's lifetime and age_add, when the PSK comes from a ticket
    // and they are known: the ticket's age is then obfuscated_ticket_age −
    // age_add, and a ticket older than its lifetime or kMaxTicketLifetime is
    // not offered (RFC 8446 §4.6.1).
    bool ticket_known = false;
    uint32_t ticket_lifetime = 0; // seconds
    uint32_t ticket_age_add = 0;
};

// What a client handshake starts from. Spans are borrowed for
// client_handshake_init.
struct ClientTlsConfig {
    ByteSpan random;         // 32 bytes
    ByteSpan ephemeral_seed; // 32 bytes: the X25519 private value
    ByteSpan server_name;    // empty: no server_name extension
    ByteSpan alpn;           // the one offered protocol; empty: "h3"
    // Encoded local transport parameters, without connection-ID parameters.
    ByteSpan transport_parameters;
    // The client's connection ID: its source connection ID and the
    // destination connection ID of its first Initial (0..20 bytes).
    ByteSpan connection_id;
    // The server's leaf certificate exactly as it will be sent; empty: none
    // pinned (a handshake that needs a certificate then fails).
    ByteSpan server_certificate;
    bool resuming = false;
    ClientResumption resumption;
};

struct ClientHandshake {
    ClientHandshakeState state = ClientHandshakeState::ClientHelloSent;
    uint8_t next_message = 0; // within the server flight: the type expected next
    HandshakeIo io;
    TranscriptHash transcript;
    KeySchedule ks;
    X25519Key ephemeral_key;        // until the ServerHello's share is used
    uint8_t client_random[32] = {}; // the ClientHello's random (for a key log)
    uint8_t alpn[255] = {};
    uint8_t alpn_len = 0;
    bool has_pin = false;
    uint8_t pin[32] = {}; // SHA-256 of the expected leaf certificate
    // The resumption offer and what the server made of it.
    bool psk_offered = false;
    bool early_data_offered = false;
    bool psk_accepted = false;
    bool early_data_accepted = false;
    // Connection IDs for RFC 9000 §7.3.
    TransportConnectionId connection_id;
    bool has_server_connection_id = false;
    TransportConnectionId server_connection_id;
    bool retry_processed = false;
    TransportConnectionId retry_source;
    // The local parameters as decoded (the client's own limits), the server's
    // (once EncryptedExtensions is read), and those remembered from an earlier
    // connection (the peer's limits for 0-RTT).
    TransportParameterSet local_parameters;
    TransportParameterSet peer_parameters;
    bool has_remembered = false;
    TransportParameterSet remembered_parameters;
    // The server's leaf key, once its Certificate is read.
    uint8_t server_key[65] = {};
    ReceivedTickets tickets;
};

// Whether a resumption may be offered: always for a PSK agreed out of band;
// for a ticket of known lifetime, only within its lifetime and
// kMaxTicketLifetime (RFC 8446 §4.6.1).
bool client_resumption_offerable(const ClientResumption& r);

// Starts a client handshake: checks the configuration, writes the
// ClientHello (binder filled in when resuming; nothing offered for a ticket
// too old, see ClientResumption), starts the transcript,
// queues the ClientHello at Initial and, when early data is requested, the
// 0-RTT send secret. State ClientHelloSent.
// Errors: ProtocolViolation (transport parameters that do not decode or carry
// a connection-ID parameter; an ALPN name over 255 bytes; random or seed not
// 32 bytes; a connection ID over 20 bytes; a resumption identity of 0 or over
// 65535 bytes or a PSK not 32 bytes; a server name over 65530 bytes),
// OutOfMemory, CryptoError (library failure).
// Whatever the result, the engine is released with client_handshake_free.
Error client_handshake_init(ClientHandshake& hs, const ClientTlsConfig& config);

// Transport parameters remembered from an earlier connection to this server
// (RFC 9000 §7.4.1), applied right after init and before any input. They
// become remembered_parameters; if the server accepts 0-RTT, none of its new
// flow-control or stream limits, nor active_connection_id_limit, may be
// smaller. Errors: ProtocolViolation (they do not decode, or the ServerHello
// was already read).
Error client_handshake_apply_remembered(ClientHandshake& hs, ByteSpan params);

// The source connection ID of the server's first Initial packet, needed
// before its EncryptedExtensions is read (RFC 9000 §7.3). Errors:
// ProtocolViolation (over 20 bytes).
Error client_handshake_set_server_connection_id(ClientHandshake& hs, ByteSpan scid);

// Records that a Retry with source connection ID `scid` was processed; the
// server must then echo it in retry_source_connection_id. Errors:
// ProtocolViolation (over 20 bytes, or the ServerHello was already read).
Error client_handshake_note_retry(ClientHandshake& hs, ByteSpan scid);

// Feeds CRYPTO bytes of `level` that follow, in stream order, those fed
// before (`in` is borrowed for the call). Whole messages are handled at once;
// an incomplete one is kept for the next call.
//
// ServerHello (Initial): read under the rules of server_hello_read; a
// pre_shared_key must select identity 0 of an offered PSK; an X25519 share
// of small order fails. EncryptedExtensions: transport parameters required,
// decoded and checked (RFC 9000 §7.3, §7.4.1); the ALPN answer present and
// equal to the offered name; early_data only when 0-RTT was offered and the
// PSK accepted. Certificate: the leaf's SHA-256 equal to the pin, its P-256
// key found (leaf_public_key). CertificateVerify: a valid ECDSA signature
// over the transcript. Finished: equal to the expected verify_data (compared
// in constant time). NewSessionTicket (OneRtt, when Connected): an
// early_data extension only with 0xffffffff (RFC 9001 §4.6.1); kept in
// hs.tickets with its PSK.
//
// Errors: TransportParameterError (the peer's transport parameters do not
// decode or fail check_peer_connection_ids), ProtocolViolation (any other
// rule above; a message over kMaxHandshakeMessage bytes; CRYPTO data at
// ZeroRtt or at a level the state does not read), OutOfMemory, CryptoError
// (library failure). After an error
// the same error is returned for every later call.
Error client_handshake_receive(ClientHandshake& hs, TlsLevel level, ByteSpan in);

// The offered (and, once Connected, agreed) ALPN protocol.
ByteSpan client_handshake_alpn(const ClientHandshake& hs);

// Once Connected and confirmed by the transport, gives back what only the
// handshake itself needed: the transcript, the ephemeral key, the buffers of
// the Initial and Handshake levels and every secret but the resumption
// master secret. Session tickets arriving later are still read. Does nothing
// before Connected or after a failure.
void client_handshake_release_confirmed(ClientHandshake& hs);

// Frees the buffers and tickets and wipes every secret.
void client_handshake_free(ClientHandshake& hs);

} // namespace velk
