// Signing key construction and CertificateVerify signatures.
#include "quic_tls/signing_key.h"

#include <cstring>
#include <mutex>

namespace velk {

Error signing_key_from_seed(const uint8_t seed[32], SigningKey& out) {
    Error e = p256_scalar_from_seed(seed, out.scalar, out.public_point);
    if (!ok(e)) signing_key_clear(out);
    return e;
}

namespace {

// A server makes its signing key for every connection from the same
// credentials, and the public point costs a scalar multiplication. The point
// of the last scalar is kept, known by the SHA-256 of the scalar (the scalar
// itself is not kept); only successes are recorded.
struct PointMemo {
    std::mutex lock;
    bool present = false;
    uint8_t scalar_hash[kSha256Len] = {};
    uint8_t point[kP256PointLen] = {};
};

PointMemo& point_memo() {
    // Never destroyed: a connection may still be made while the process exits.
    static PointMemo* memo = new PointMemo;
    return *memo;
}

} // namespace

Error signing_key_from_scalar(const uint8_t scalar[kP256ScalarLen], SigningKey& out) {
    uint8_t hash[kSha256Len];
    Error e = sha256(ByteSpan(scalar, kP256ScalarLen), hash);
    PointMemo& memo = point_memo();
    bool found = false;
    if (ok(e)) {
        std::lock_guard<std::mutex> hold(memo.lock);
        found = memo.present && bytes_equal_ct(memo.scalar_hash, hash, kSha256Len);
        if (found) std::memcpy(out.public_point, memo.point, kP256PointLen);
    }
    if (ok(e) && !found) {
        e = p256_public_from_scalar(scalar, out.public_point);
        if (ok(e)) {
            std::lock_guard<std::mutex> hold(memo.lock);
            std::memcpy(memo.scalar_hash, hash, kSha256Len);
            std::memcpy(memo.point, out.public_point, kP256PointLen);
            memo.present = true;
        }
    }
    secure_zero(hash, sizeof hash);
    if (ok(e))
        std::memcpy(out.scalar, scalar, kP256ScalarLen);
    else
        signing_key_clear(out);
    return e;
}

Error certificate_verify_digest(const uint8_t transcript_hash[32], uint8_t out[kSha256Len]) {
    // RFC 8446 §4.4.3: 64 spaces, the context string, a zero byte, the hash.
    static const char kContext[] = "TLS 1.3, server CertificateVerify";
    uint8_t content[64 + sizeof kContext + 32];
    static_assert(sizeof content == 130, "CertificateVerify content is 130 bytes");
    std::memset(content, 0x20, 64);
    std::memcpy(content + 64, kContext, sizeof kContext); // includes the 0x00
    std::memcpy(content + 64 + sizeof kContext, transcript_hash, 32);
    return sha256(ByteSpan(content, sizeof content), out);
}

Error sign_certificate_verify(const SigningKey& key, const uint8_t transcript_hash[32],
                              uint8_t r[32], uint8_t s[32]) {
    uint8_t h[kSha256Len];
    Error e = certificate_verify_digest(transcript_hash, h);
    if (ok(e)) e = p256_ecdsa_sign(key.scalar, h, r, s);
    return e;
}

Error verify_certificate_verify(const uint8_t public_point[kP256PointLen],
                                const uint8_t transcript_hash[32], const uint8_t r[32],
                                const uint8_t s[32]) {
    uint8_t h[kSha256Len];
    Error e = certificate_verify_digest(transcript_hash, h);
    if (ok(e)) e = p256_ecdsa_verify(public_point, h, r, s);
    return e;
}

void signing_key_clear(SigningKey& key) {
    secure_zero(key.scalar, sizeof key.scalar);
    std::memset(key.public_point, 0, sizeof key.public_point);
}

} // namespace velk
