// X25519: raw shared secrets and key pairs kept as library keys.
#include "crypto/crypto.h"

#include "crypto/secret_bytes.h"

#include <openssl/evp.h>

#include <cstring>

namespace velk {

using crypto_detail::is_zero_ct;

Error x25519_public(const uint8_t priv[kX25519Len], uint8_t pub[kX25519Len]) {
    X25519Key key;
    return x25519_key_init(key, priv, pub);
}

namespace {

// The shared secret of the library key `key` with the peer value `peer`.
Error x25519_derive(EVP_PKEY* key, const uint8_t peer[kX25519Len], uint8_t out[kX25519Len]) {
    std::memset(out, 0, kX25519Len);
    EVP_PKEY* peer_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kX25519Len);
    EVP_PKEY_CTX* ctx = peer_key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    Error e = Error::Ok;
    if (!peer_key || !ctx) {
        e = Error::OutOfMemory;
    } else if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer_key) != 1) {
        e = Error::CryptoError;
    } else {
        size_t n = kX25519Len;
        // The library refuses to produce the all-zero secret; that refusal is
        // the only way derive fails for well-formed 32-byte inputs.
        if (EVP_PKEY_derive(ctx, out, &n) != 1 || n != kX25519Len) e = Error::IdentityElement;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer_key);
    // RFC 7748 §6.1: an all-zero shared secret must be rejected.
    if (ok(e) && is_zero_ct(out, kX25519Len)) e = Error::IdentityElement;
    if (!ok(e)) std::memset(out, 0, kX25519Len);
    return e;
}

} // namespace

Error x25519_shared(const uint8_t priv[kX25519Len], const uint8_t peer[kX25519Len],
                    uint8_t out[kX25519Len]) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519Len);
    if (!key) {
        std::memset(out, 0, kX25519Len);
        return Error::OutOfMemory;
    }
    Error e = x25519_derive(key, peer, out);
    EVP_PKEY_free(key);
    return e;
}

X25519Key& X25519Key::operator=(X25519Key&& o) noexcept {
    if (this != &o) {
        x25519_key_free(*this);
        pkey = o.pkey;
        o.pkey = nullptr;
    }
    return *this;
}

X25519Key::~X25519Key() {
    x25519_key_free(*this);
}

Error x25519_key_init(X25519Key& key, const uint8_t priv[kX25519Len], uint8_t pub[kX25519Len]) {
    x25519_key_free(key);
    // The import computes the public value; reading it back costs nothing.
    key.pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519Len);
    if (!key.pkey) return Error::OutOfMemory;
    size_t n = kX25519Len;
    if (EVP_PKEY_get_raw_public_key(key.pkey, pub, &n) != 1 || n != kX25519Len) {
        x25519_key_free(key);
        return Error::CryptoError;
    }
    return Error::Ok;
}

Error x25519_key_shared(const X25519Key& key, const uint8_t peer[kX25519Len],
                        uint8_t out[kX25519Len]) {
    if (!key.pkey) {
        std::memset(out, 0, kX25519Len);
        return Error::CryptoError;
    }
    return x25519_derive(key.pkey, peer, out);
}

void x25519_key_free(X25519Key& key) {
    EVP_PKEY_free(key.pkey); // the library clears the private value
    key.pkey = nullptr;
}

} // namespace velk
