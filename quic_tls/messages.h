// TLS 1.3 handshake messages as carried in QUIC CRYPTO streams (RFC 8446 §4,
// RFC 9001 §4): framing, and a writer and a reader for each message this
// endpoint sends or receives. The profile is narrow: TLS 1.3 only, cipher
// suite TLS_AES_128_GCM_SHA256, group x25519, signature scheme
// ecdsa_secp256r1_sha256, PSK mode psk_dhe_ke; no HelloRetryRequest, no
// certificate request, no record layer.
//
// Readers take a message body (after the 4-byte type and length) and return
// views into it; nothing is copied. Writers append the whole message (type,
// 3-byte length, body) to a buffer, all or nothing.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "quic_tls/alerts.h"

#include <cstdint>

namespace velk {

enum class HandshakeType : uint8_t {
    ClientHello = 1,
    ServerHello = 2,
    NewSessionTicket = 4,
    EncryptedExtensions = 8,
    Certificate = 11,
    CertificateVerify = 15,
    Finished = 20,
};

inline constexpr uint16_t kTlsLegacyVersion = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;
inline constexpr uint16_t kCipherAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kGroupX25519 = 0x001D;
inline constexpr uint16_t kSigEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint8_t kPskModeDheKe = 1;

// Extension types (RFC 8446 §4.2, RFC 7301, RFC 9001 §8.2).
enum TlsExtensionType : uint16_t {
    kExtServerName = 0x0000,
    kExtSupportedGroups = 0x000A,
    kExtSignatureAlgorithms = 0x000D,
    kExtAlpn = 0x0010,
    kExtPreSharedKey = 0x0029,
    kExtEarlyData = 0x002A,
    kExtSupportedVersions = 0x002B,
    kExtPskKeyExchangeModes = 0x002D,
    kExtKeyShare = 0x0033,
    kExtQuicTransportParameters = 0x0039,
};

inline constexpr uint64_t kMaxTicketLength = 4096;
inline constexpr uint64_t kMaxTicketExtensionsLength = 4096;

// One framed handshake message.
struct HandshakeMessage {
    uint8_t type = 0;
    ByteSpan body;    // the body, after the 4-byte header
    ByteSpan message; // header and body
};

// Splits the message at the start of `in`. Returns true and fills *out when
// all of its bytes are present; false when more bytes are needed (not an
// error: the handshake waits for more CRYPTO data). `in` must be non-empty
// for a message to be found.
bool handshake_message_next(ByteSpan in, HandshakeMessage* out);

// ---- ClientHello ---------------------------------------------------------

// What the client puts in its ClientHello. All spans are borrowed for the
// call.
struct ClientHelloParams {
    ByteSpan random;               // 32 bytes
    ByteSpan server_name;          // empty: no server_name extension
    ByteSpan alpn;                 // the one offered protocol, 1..255 bytes
    ByteSpan key_share;            // the 32-byte X25519 public value
    ByteSpan transport_parameters; // encoded, initial_source_connection_id included
    bool resuming = false;         // adds pre_shared_key (last)
    ByteSpan psk_identity;         // 1..65535 bytes when resuming
    uint32_t obfuscated_ticket_age = 0;
    bool early_data = false; // adds early_data; only with resuming
};

// Where the pre_shared_key binder landed in the output buffer.
struct ClientHelloLayout {
    size_t message_start = 0; // offset in the buffer of the message's type byte
    size_t binders_start = 0; // offset of the binders length: the message
                              // truncated here is what the binder covers
    size_t binder = 0;        // offset of the 32-byte binder (zeros as written)
};

// Appends a ClientHello: legacy_version 0x0303, random, empty session id,
// cipher suite 0x1301, null compression, then the extensions server_name (if
// configured), supported_groups, signature_algorithms, ALPN,
// supported_versions, key_share, quic_transport_parameters,
// psk_key_exchange_modes, early_data (resuming with early data only) and
// pre_shared_key (resuming only, last, binder written as 32 zero bytes for
// the caller to fill in). *layout is filled on success (may be null).
// Errors: Malformed (random or key_share not 32 bytes, ALPN empty or over 255
// bytes, server name over 65530 bytes, transport parameters over 65535 bytes,
// resuming with an identity of 0 or over 65535 bytes, early data without
// resuming), OutOfMemory.
Error client_hello_write(ByteBuffer& out, const ClientHelloParams& p, ClientHelloLayout* layout);

// A ClientHello as read by a server.
struct ClientHello {
    ByteSpan random; // 32 bytes
    bool has_server_name = false;
    ByteSpan server_name; // the host_name entry
    bool has_alpn = false;
    ByteSpan alpn_list;            // protocol_name_list body; walk with alpn_name_next
    ByteSpan key_share;            // the 32-byte x25519 public value
    ByteSpan transport_parameters; // quic_transport_parameters body
    bool has_psk_modes = false;
    bool psk_dhe_ke = false; // psk_key_exchange_modes contains psk_dhe_ke
    bool early_data = false;
    bool has_pre_shared_key = false;
    ByteSpan psk_identities; // identities list body; walk with psk_offer_next
    ByteSpan psk_binders;    // binders list body
    uint64_t psk_count = 0;
    // Offset within the body of the binders list's 2-byte length; the
    // binders cover the 4-byte header plus body[0, binders_offset).
    uint64_t binders_offset = 0;
};

// Reads a ClientHello body (RFC 8446 §4.1.2) under this endpoint's rules:
// legacy_version 0x0303; empty legacy_session_id (RFC 9001 §8.4);
// cipher_suites non-empty, even, containing 0x1301; compression exactly one
// null method; a non-empty extension block ending exactly at the body's end,
// no extension type twice; well-formed known extensions; supported_versions
// with 0x0304, an x25519 key share of 32 bytes (once), signature_algorithms
// with 0x0403, supported_groups with 0x001D and quic_transport_parameters all
// present; pre_shared_key well formed, last, with psk_dhe_ke offered;
// early_data only with pre_shared_key. Unknown extensions are skipped.
// Errors: ProtocolViolation, with the reason in *why when given (a missing
// required extension, no common version, suite, group or signature scheme,
// an illegal compression or PSK placement, RFC 9001 §8.4's session id, or
// a decode error).
Error client_hello_read(ByteSpan body, ClientHello* out, TlsFailure* why = nullptr);

// Takes the next name from an ALPN protocol_name_list view (as read by
// client_hello_read, every name non-empty and whole). False at the end.
bool alpn_name_next(ByteSpan* list, ByteSpan* name);

// One offered PSK.
struct PskOffer {
    ByteSpan identity;
    uint32_t obfuscated_ticket_age = 0;
    ByteSpan binder; // 32 bytes
};

// Takes the next identity and its binder from the views of a ClientHello that
// client_hello_read accepted (which checked both lists). False at the end.
bool psk_offer_next(ByteSpan* identities, ByteSpan* binders, PskOffer* out);

// ---- ServerHello ---------------------------------------------------------

// Appends a ServerHello: legacy_version 0x0303, `random` (32 bytes), the
// echoed session id (0..32 bytes), cipher suite 0x1301, null compression,
// then supported_versions (0x0304), key_share (x25519, `key_share` of 32
// bytes) and, when `has_psk`, pre_shared_key with `selected_identity`.
// Errors: Malformed (bad lengths), OutOfMemory.
Error server_hello_write(ByteBuffer& out, ByteSpan random, ByteSpan session_id_echo,
                         ByteSpan key_share, bool has_psk, uint16_t selected_identity);

struct ServerHello {
    ByteSpan random;    // 32 bytes
    ByteSpan key_share; // the server's 32-byte x25519 public value
    bool has_pre_shared_key = false;
    uint16_t selected_identity = 0;
};

// Reads a ServerHello body: legacy_version 0x0303; random; a session id echo
// of any length (skipped); cipher suite exactly 0x1301; null compression; an
// extension block ending exactly at the body's end with no type twice;
// supported_versions exactly 0x0304 and key_share (x25519, 32 bytes, nothing
// after) required; pre_shared_key exactly 2 bytes; others skipped.
// Errors: ProtocolViolation, with the reason in *why when given (a suite,
// version or group not offered, a missing key share, or a decode error).
Error server_hello_read(ByteSpan body, ServerHello* out, TlsFailure* why = nullptr);

// ---- EncryptedExtensions -------------------------------------------------

// Appends EncryptedExtensions: quic_transport_parameters, then ALPN with
// `alpn` when non-empty, then early_data (empty) when `early_data_accepted`.
// Errors: Malformed (transport parameters over 65535 bytes or ALPN over 255
// bytes), OutOfMemory.
Error encrypted_extensions_write(ByteBuffer& out, ByteSpan transport_parameters, ByteSpan alpn,
                                 bool early_data_accepted);

struct EncryptedExtensions {
    ByteSpan transport_parameters;
    bool has_alpn = false;
    ByteSpan alpn; // the selected protocol
    bool early_data = false;
};

// Reads an EncryptedExtensions body: an extension block filling it with no
// type twice; ALPN exactly one non-empty name filling its list; early_data
// empty; quic_transport_parameters required; others skipped.
// Errors: ProtocolViolation, with the reason in *why when given
// (MissingExtension without quic_transport_parameters, RFC 9001 §8.2;
// DecodeError otherwise).
Error encrypted_extensions_read(ByteSpan body, EncryptedExtensions* out, TlsFailure* why = nullptr);

// ---- Certificate ---------------------------------------------------------

// Appends a Certificate: empty request context, then one entry per
// certificate, in order, each with an empty extension block.
// Errors: Malformed (a certificate empty or over 2^24 - 1 bytes, or the list
// over 2^24 - 1 bytes), OutOfMemory.
Error certificate_write(ByteBuffer& out, const ByteSpan* certificates, size_t count);

// Reads a Certificate body: the request context must fit, the certificate
// list must end exactly at the body's end; the first entry (its 3-byte
// length, bytes and 2-byte extension block) gives the leaf; an empty list
// gives an empty leaf. Later entries are not examined.
// Errors: ProtocolViolation.
Error certificate_read(ByteSpan body, ByteSpan* leaf);

// ---- CertificateVerify ---------------------------------------------------

// Appends a CertificateVerify: scheme 0x0403 and the DER ECDSA-Sig-Value of
// (r, s), each a 32-byte big-endian value, in minimal form (leading zero
// bytes dropped, 0x00 prepended before a byte with its top bit set); at most
// 72 bytes. Errors: OutOfMemory.
Error certificate_verify_write(ByteBuffer& out, const uint8_t r[32], const uint8_t s[32]);

struct CertificateVerify {
    ByteSpan signature; // the DER ECDSA-Sig-Value
    uint8_t r[32] = {}; // big-endian, left-padded with zeros
    uint8_t s[32] = {};
};

// Reads a CertificateVerify body. Errors: Truncated (body under 2 bytes, or
// the signature running past it), EncodingError (a scheme other than 0x0403,
// or bytes after the signature), InvalidEncoding (a signature that is not a
// SEQUENCE with a one-byte length exactly covering two INTEGERs of 1..33
// bytes, a 33-byte INTEGER starting with a byte other than 0x00).
Error certificate_verify_read(ByteSpan body, CertificateVerify* out);

// ---- Finished ------------------------------------------------------------

// Appends a Finished carrying 32 bytes of verify_data. Errors: Malformed
// (not 32 bytes), OutOfMemory.
Error finished_write(ByteBuffer& out, ByteSpan verify_data);

// Reads a Finished body: exactly 32 bytes. Errors: ProtocolViolation.
Error finished_read(ByteSpan body, ByteSpan* verify_data);

// ---- NewSessionTicket ----------------------------------------------------

// Appends a NewSessionTicket: lifetime, age_add, nonce (0..255 bytes),
// ticket (1..4096 bytes), then an extension block holding `extensions`
// verbatim followed, when `has_max_early_data`, by early_data with the 4-byte
// max_early_data_size. Errors: Malformed (bad lengths, extension block over
// 4096 bytes), OutOfMemory.
Error new_session_ticket_write(ByteBuffer& out, uint32_t lifetime, uint32_t age_add, ByteSpan nonce,
                               ByteSpan ticket, ByteSpan extensions, bool has_max_early_data,
                               uint32_t max_early_data_size);

struct NewSessionTicket {
    uint32_t lifetime = 0;
    uint32_t age_add = 0;
    ByteSpan nonce;
    ByteSpan ticket;
    ByteSpan extensions; // the raw extension block body
    bool has_max_early_data = false;
    uint32_t max_early_data_size = 0;
};

// Reads a NewSessionTicket body: the ticket 1..4096 bytes, the extension
// block at most 4096 bytes filling the rest of the body with no type twice,
// early_data exactly 4 bytes, others skipped.
// Errors: ProtocolViolation.
Error new_session_ticket_read(ByteSpan body, NewSessionTicket* out);

} // namespace velk
