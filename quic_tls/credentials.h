// A server's TLS credentials (a certificate chain and its ECDSA P-256
// signing key) and the server TLS configuration built from them.
//
// The certificate is never parsed as X.509: the leaf's public key is found by
// searching for the SubjectPublicKeyInfo algorithm identifier of a P-256 key
// and the BIT STRING behind it, and it must be the signing key's own point.
// A leaf of exactly 65 bytes is a raw uncompressed point (a server without a
// certificate sends its public key in its place).
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "crypto/crypto.h"
#include "quic_tls/signing_key.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Outcome of a credentials check. Each failure has a fixed message for the
// Python surface, given next to it; the checks run in the order the values
// are listed.
enum class CredentialsResult : uint8_t {
    Ok = 0,
    // ValueError "private_key must be 32 bytes (the signing key seed)"
    SeedLength,
    // ValueError "private_key is not a valid signing key seed"
    SeedInvalid,
    // ValueError "private_key_scalar must be exactly 32 bytes"
    ScalarLength,
    // ValueError "private_key_scalar is not a valid P-256 scalar"
    ScalarInvalid,
    // RuntimeError "could not generate a valid HTTP/3 server signing key"
    KeyGenerationFailed,
    // ValueError "the certificate chain must not be empty"
    ChainEmpty,
    // ValueError "every certificate must be non-empty bytes"
    CertificateEmpty,
    // ValueError "the leaf certificate must contain a P-256 public key"
    LeafKeyMissing,
    // ValueError "the leaf certificate public key does not match the signing key"
    LeafKeyMismatch,
    // The chain does not fit one TLS Certificate message (a certificate of
    // 2^24 bytes or more, or 2^24 bytes in all). No fixed message exists for
    // it; the surface reports it as ValueError "the certificate chain is too
    // large for a TLS Certificate message".
    ChainTooLarge,
    // An ALPN protocol name that is empty or longer than 255 bytes
    // (RFC 7301 §3.1); the surface checks the argument before this point.
    AlpnInvalid,
    // An accepted PSK whose identity is empty or over 65535 bytes, or whose
    // key is not 32 bytes; the surface checks the argument before this point.
    PskInvalid,
    // A random or ephemeral seed that is not 32 bytes: a bug of the caller,
    // which draws both itself.
    RandomLength,
    // MemoryError
    OutOfMemory,
};

// The fixed name of a result ("SeedLength", ...; "Ok").
const char* credentials_result_name(CredentialsResult r);

// How many fresh seeds a generated key may try.
inline constexpr size_t kMaxKeyGenerationAttempts = 16;

// The key derived from `seed`, the `private_key` credential.
// SeedLength when `seed` is not 32 bytes; SeedInvalid when the derivation
// gives no usable scalar; OutOfMemory.
CredentialsResult credentials_key_from_seed(ByteSpan seed, SigningKey& out);

// The key of a given big-endian scalar, the `private_key_scalar` credential.
// ScalarLength when not 32 bytes; ScalarInvalid when not below the group
// order n or zero (public point at infinity); OutOfMemory.
CredentialsResult credentials_key_from_scalar(ByteSpan scalar, SigningKey& out);

// A key for a server without credentials: each of `seeds` (32 bytes each,
// fresh randomness, at most kMaxKeyGenerationAttempts used) is tried in turn
// with the seed derivation; the first that works is used.
// KeyGenerationFailed when none does; OutOfMemory.
CredentialsResult credentials_generate_key(const uint8_t (*seeds)[32], size_t count,
                                           SigningKey& out);

// The P-256 public key of a leaf certificate (65 bytes, uncompressed).
// A 65-byte leaf is the point itself. Otherwise the first occurrence of the
// 19 bytes 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07
// (id-ecPublicKey, prime256v1) that is directly followed by a BIT STRING of
// 66 bytes (tag 0x03; a short-form length, or a long-form length of 1 to 8
// bytes; unused-bits byte 0x00; then 0x04) gives the 65 bytes from that 0x04
// on; occurrences not so followed are skipped. The point must lie on the
// curve. Returns LeafKeyMissing on any failure, OutOfMemory.
CredentialsResult leaf_public_key(ByteSpan leaf, uint8_t out[kP256PointLen]);

// Checks a chain (leaf first) against the signing key: ChainEmpty for no
// certificates, CertificateEmpty for an empty one, then LeafKeyMissing or
// LeafKeyMismatch (the leaf key differs from key.public_point); OutOfMemory.
CredentialsResult credentials_check_chain(const ByteSpan* chain, size_t count,
                                          const SigningKey& key);

// An accepted PSK configured by the application (not a session ticket): the
// identity a client presents and the 32-byte key. Never admits 0-RTT.
struct ServerPsk {
    ByteSpan identity; // 1..65535 bytes
    ByteSpan key;      // 32 bytes
};

// What a server's TLS configuration is built from. Spans are borrowed for
// the call.
struct ServerTlsConfigInput {
    SigningKey key;                  // from one of the credentials_key_* functions
    const ByteSpan* chain = nullptr; // leaf first; null with count 0 when the
    size_t chain_count = 0;          // server has no certificate
    bool raw_public_key = false;     // no certificate: the chain is the key's 65-byte point
    ByteSpan transport_parameters;   // encoded, without connection-ID parameters
    ByteSpan alpn;                   // empty: "h3"
    bool has_psk = false;
    ServerPsk psk;
    ByteSpan random;         // 32 bytes: the ServerHello random
    ByteSpan ephemeral_seed; // 32 bytes: the X25519 private value
};

// A server's TLS configuration, owned by the connection from construction on
// and borrowed by its handshake.
struct ServerTlsConfig {
    // The Certificate handshake message carrying the whole chain, written
    // once here (it is the same in every handshake).
    ByteBuffer certificate_message;
    SigningKey key;
    ByteBuffer transport_parameters;
    ByteBuffer alpn;
    bool has_psk = false;
    ByteBuffer psk_identity;
    uint8_t psk[32] = {};
    uint8_t random[32] = {};
    uint8_t ephemeral_seed[32] = {};
};

// Checks the chain against the key (credentials_check_chain, unless
// `raw_public_key`) and copies everything into `out` (which must be empty or
// freed). On failure `out` holds nothing. Results: Ok, ChainEmpty,
// CertificateEmpty, LeafKeyMissing, LeafKeyMismatch, ChainTooLarge,
// AlpnInvalid, PskInvalid, RandomLength, OutOfMemory.
CredentialsResult server_tls_config_build(const ServerTlsConfigInput& in, ServerTlsConfig& out);

// Frees the buffers and wipes the key, the PSK and the ephemeral seed.
void server_tls_config_free(ServerTlsConfig& c);

// Once the handshake that borrows it is confirmed: frees and wipes what only
// the handshake reads (the Certificate message, the key, the PSK, the random
// and the ephemeral seed); the ALPN and the transport parameters, which
// session tickets are issued on, stay.
void server_tls_config_release_handshake(ServerTlsConfig& c);

} // namespace velk
