// The server's ECDSA P-256 signing key and the CertificateVerify signature
// (RFC 8446 §4.4.3) made and checked with it. Signatures are deterministic:
// the nonce comes from an HMAC-SHA-256 DRBG over the key and the digest, so
// signing uses no randomness and the same transcript always gives the same
// signature.
#pragma once

#include "common/error.h"
#include "crypto/crypto.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// A P-256 private scalar (big-endian, 1 <= d < n) and its public point in
// uncompressed SEC1 form (0x04 || X || Y).
struct SigningKey {
    uint8_t scalar[kP256ScalarLen] = {};
    uint8_t public_point[kP256PointLen] = {};
};

// The key derived from a 32-byte seed (the DRBG over seed || 32 × 0x01 ||
// 32 × 0x00). Returns Ok, IdentityElement (the derivation gave the zero
// scalar: the seed is not usable) or OutOfMemory.
Error signing_key_from_seed(const uint8_t seed[32], SigningKey& out);

// The key of a given scalar. Returns Ok; CryptoError when the scalar is not
// canonical (>= n); IdentityElement when it is zero (public point at
// infinity); OutOfMemory.
Error signing_key_from_scalar(const uint8_t scalar[kP256ScalarLen], SigningKey& out);

// The digest that is signed: SHA-256 of 64 × 0x20, "TLS 1.3, server
// CertificateVerify", 0x00, then the transcript hash through Certificate
// (130 bytes in all). Returns Ok, OutOfMemory or CryptoError.
Error certificate_verify_digest(const uint8_t transcript_hash[32], uint8_t out[kSha256Len]);

// Signs the CertificateVerify content for `transcript_hash`; writes r and s
// (32 bytes big-endian each; DER encoding is the message writer's job).
// Returns Ok, CryptoError (invalid key) or OutOfMemory.
Error sign_certificate_verify(const SigningKey& key, const uint8_t transcript_hash[32],
                              uint8_t r[32], uint8_t s[32]);

// Checks a server's CertificateVerify signature (r, s) over
// `transcript_hash` with its public point (65 bytes). Returns Ok; CryptoError
// for a wrong signature, out-of-range r or s, or a point not on the curve;
// OutOfMemory.
Error verify_certificate_verify(const uint8_t public_point[kP256PointLen],
                                const uint8_t transcript_hash[32], const uint8_t r[32],
                                const uint8_t s[32]);

// Wipes the private scalar.
void signing_key_clear(SigningKey& key);

} // namespace velk
