/*
 * Maps a handshake failure reason to its alert number and reason text. Both public functions read
 * the same constant row, so the two answers for one reason cannot drift apart. The lookup holds no
 * state and allocates nothing.
 */
#include "quic_tls/alerts.h"

namespace velk {

namespace {

struct FailureRow {
    TlsFailure failure;
    uint8_t alert;
    const char* text;
};

// Each reason's alert, by its RFC 8446 §6.2 number (no_application_protocol,
// 120, from RFC 7301; RFC 9001 §8.1 asks for it).
const FailureRow kRows[] = {
    {TlsFailure::None, 0, ""},
    {TlsFailure::UnexpectedMessage, 10, "TLS unexpected message"},
    {TlsFailure::DecodeError, 50, "TLS message does not decode"},
    {TlsFailure::IllegalParameter, 47, "TLS illegal parameter"},
    {TlsFailure::UnsupportedExtension, 110, "TLS extension never offered"},
    {TlsFailure::MissingExtension, 109, "TLS extension missing"},
    {TlsFailure::NoCommonVersion, 70, "no TLS 1.3"},                            // protocol_version
    {TlsFailure::NoCommonCipherSuite, 40, "no cipher suite in common"},         // handshake_failure
    {TlsFailure::NoCommonGroup, 40, "no key exchange group in common"},         // handshake_failure
    {TlsFailure::NoCommonSignatureScheme, 40, "no signature scheme in common"}, // handshake_failure
    {TlsFailure::NoCommonAlpn, 120, "no application protocol in common"},
    {TlsFailure::BadCertificate, 42, "server certificate refused"},
    {TlsFailure::BadSignature, 51, "CertificateVerify signature does not verify"}, // decrypt_error
    {TlsFailure::BadFinished, 51, "Finished does not verify"},                     // decrypt_error
    {TlsFailure::BadBinder, 51, "PSK binder does not verify"},                     // decrypt_error
    {TlsFailure::InternalError, 80, "TLS internal error"},
    {TlsFailure::QuicProtocolViolation, 0, ""},
};

// Matches on the reason itself, so rows need not follow the enum's order. A value with no row
// falls back to the first row, which must therefore stay None: alert 0 and empty text.
const FailureRow& row_of(TlsFailure f) {
    for (const FailureRow& r : kRows)
        if (r.failure == f) return r;
    return kRows[0];
}

} // namespace

// Not reversible: BadSignature, BadFinished and BadBinder all give 51, which QUIC carries as 0x100
// + 51 = 0x133.
uint8_t tls_alert_of(TlsFailure f) {
    return row_of(f).alert;
}

// The pointer is to a string literal, so the caller never frees it.
const char* tls_failure_text(TlsFailure f) {
    return row_of(f).text;
}

} // namespace velk
