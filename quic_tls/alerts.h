// Why a handshake failed, and the TLS alert (RFC 8446 §6.2) each reason is
// reported with. QUIC carries no alert record: the transport closes with
// CRYPTO_ERROR, 0x100 plus the alert (RFC 9001 §4.8).
#pragma once

#include <cstdint>

namespace velk {

enum class TlsFailure : uint8_t {
    None = 0,
    UnexpectedMessage,       // the wrong message, or one at the wrong level
    DecodeError,             // a message that does not parse
    IllegalParameter,        // a field that parses but is not allowed
    UnsupportedExtension,    // an answer to an extension never offered
    MissingExtension,        // an extension the handshake needs is absent
    NoCommonVersion,         // no TLS 1.3
    NoCommonCipherSuite,     // no TLS_AES_128_GCM_SHA256
    NoCommonGroup,           // no x25519 (or no x25519 key share)
    NoCommonSignatureScheme, // no ecdsa_secp256r1_sha256
    NoCommonAlpn,            // no application protocol agreed
    BadCertificate,          // not the pinned leaf, or no usable key in it
    BadSignature,            // CertificateVerify does not verify
    BadFinished,             // Finished does not verify
    BadBinder,               // a PSK binder does not verify
    InternalError,           // our own failure (the crypto library)
    // A rule QUIC adds to TLS whose breach is PROTOCOL_VIOLATION rather
    // than an alert (RFC 9001 §8.4: a non-empty legacy_session_id; RFC 9000
    // §7.4.1: limits lowered under 0-RTT).
    QuicProtocolViolation,
};

// The alert of a reason; 0 for None and QuicProtocolViolation (no alert).
uint8_t tls_alert_of(TlsFailure f);

// A short text naming the reason ("" for None), sent as the
// CONNECTION_CLOSE reason phrase.
const char* tls_failure_text(TlsFailure f);

} // namespace velk
