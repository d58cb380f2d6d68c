#include "quic_tls/alerts.h"

namespace velk {

namespace {

struct FailureRow {
    TlsFailure failure;
    uint8_t alert;
    const char* text;
};

// RFC 8446 §6.2 alert numbers.
constexpr uint8_t kUnexpectedMessage = 10;
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kBadCertificate = 42;
constexpr uint8_t kIllegalParameter = 47;
constexpr uint8_t kDecodeError = 50;
constexpr uint8_t kDecryptError = 51;
constexpr uint8_t kProtocolVersion = 70;
constexpr uint8_t kInternalError = 80;
constexpr uint8_t kMissingExtension = 109;
constexpr uint8_t kUnsupportedExtension = 110;
constexpr uint8_t kNoApplicationProtocol = 120; // RFC 9001 §8.1

const FailureRow kRows[] = {
    {TlsFailure::None, 0, ""},
    {TlsFailure::UnexpectedMessage, kUnexpectedMessage, "TLS unexpected message"},
    {TlsFailure::DecodeError, kDecodeError, "TLS message does not decode"},
    {TlsFailure::IllegalParameter, kIllegalParameter, "TLS illegal parameter"},
    {TlsFailure::UnsupportedExtension, kUnsupportedExtension, "TLS extension never offered"},
    {TlsFailure::MissingExtension, kMissingExtension, "TLS extension missing"},
    {TlsFailure::NoCommonVersion, kProtocolVersion, "no TLS 1.3"},
    {TlsFailure::NoCommonCipherSuite, kHandshakeFailure, "no cipher suite in common"},
    {TlsFailure::NoCommonGroup, kHandshakeFailure, "no key exchange group in common"},
    {TlsFailure::NoCommonSignatureScheme, kHandshakeFailure, "no signature scheme in common"},
    {TlsFailure::NoCommonAlpn, kNoApplicationProtocol, "no application protocol in common"},
    {TlsFailure::BadCertificate, kBadCertificate, "server certificate refused"},
    {TlsFailure::BadSignature, kDecryptError, "CertificateVerify signature does not verify"},
    {TlsFailure::BadFinished, kDecryptError, "Finished does not verify"},
    {TlsFailure::BadBinder, kDecryptError, "PSK binder does not verify"},
    {TlsFailure::InternalError, kInternalError, "TLS internal error"},
    {TlsFailure::QuicProtocolViolation, 0, ""},
};

const FailureRow& row_of(TlsFailure f) {
    for (const FailureRow& r : kRows)
        if (r.failure == f) return r;
    return kRows[0];
}

} // namespace

uint8_t tls_alert_of(TlsFailure f) {
    return row_of(f).alert;
}

const char* tls_failure_text(TlsFailure f) {
    return row_of(f).text;
}

} // namespace velk
