// What the P-256 files (points, ECDSA) share: holders that free libcrypto's
// big numbers, big-number contexts and points on every path, and loading a
// secret scalar.
#pragma once

#include "crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

namespace velk::crypto_detail {

// Frees a BIGNUM that held secret material, clearing it first.
struct SecretBn {
    BIGNUM* bn = nullptr;
    SecretBn() : bn(BN_secure_new()) {
        if (bn) BN_set_flags(bn, BN_FLG_CONSTTIME);
    }
    ~SecretBn() { BN_clear_free(bn); }
    SecretBn(const SecretBn&) = delete;
    SecretBn& operator=(const SecretBn&) = delete;
};

struct BnCtx {
    BN_CTX* ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

struct Point {
    EC_POINT* p = nullptr;
    explicit Point(const EC_GROUP* g) : p(g ? EC_POINT_new(g) : nullptr) {}
    ~Point() { EC_POINT_free(p); }
};

struct Bn {
    BIGNUM* bn = BN_new();
    ~Bn() { BN_free(bn); }
};

// Loads a canonical secret scalar; CryptoError when >= n, IdentityElement
// when zero; OutOfMemory.
Error p256_load_scalar(const uint8_t s[kP256ScalarLen], BIGNUM* out);

} // namespace velk::crypto_detail
