// ECDSA over P-256 with SHA-256: deterministic signing, signing with a given
// nonce, and verification with the library key of the last point kept.
#include "crypto/crypto.h"

#include "crypto/algorithms.h"
#include "crypto/drbg.h"
#include "crypto/p256_math.h"
#include "crypto/secret_bytes.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>

namespace velk {

using namespace crypto_detail;

namespace {

// s = k⁻¹(e + r·d) mod n by libcrypto's ECDSA signing with the nonce
// precomputed (k⁻¹ and r given), which does the arithmetic on the private
// key in constant time. The EC_KEY interface is the one that takes a
// precomputed nonce in OpenSSL 3.0 (EVP signing only draws its own), hence
// the deprecation warnings are silenced here and nowhere else. Returns Ok
// with s written; CryptoError when s comes out zero; OutOfMemory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Error ecdsa_s_with_nonce(const BIGNUM* d, const uint8_t h[kSha256Len], const BIGNUM* kinv,
                         const BIGNUM* r, uint8_t s[32]) {
    const EC_GROUP* g = p256_group();
    EC_KEY* key = EC_KEY_new();
    if (!key) return Error::OutOfMemory;
    Error err = Error::OutOfMemory;
    if (g && EC_KEY_set_group(key, g) == 1 && EC_KEY_set_private_key(key, d) == 1) {
        // Null both when s would be zero (the nonce must be replaced) and
        // on an internal failure; both are CryptoError.
        ECDSA_SIG* sig = ECDSA_do_sign_ex(h, int(kSha256Len), kinv, r, key);
        if (!sig) {
            err = Error::CryptoError;
        } else {
            const BIGNUM* ss = ECDSA_SIG_get0_s(sig);
            err =
                (BN_is_zero(ss) || BN_bn2binpad(ss, s, 32) != 32) ? Error::CryptoError : Error::Ok;
            ECDSA_SIG_free(sig);
        }
    }
    EC_KEY_free(key); // clears its copy of the private key
    return err;
}
#pragma GCC diagnostic pop

} // namespace

Error p256_ecdsa_sign_with_nonce(const uint8_t d[kP256ScalarLen], const uint8_t h[kSha256Len],
                                 const uint8_t k[kP256ScalarLen], uint8_t r[32], uint8_t s[32]) {
    const EC_GROUP* g = p256_group();
    if (!g) return Error::CryptoError;
    const BIGNUM* n = EC_GROUP_get0_order(g);
    BnCtx ctx;
    SecretBn dk, kk, kinv;
    Bn rr, x, nm2;
    Point kg(g);
    if (!ctx.ctx || !dk.bn || !kk.bn || !kinv.bn || !rr.bn || !x.bn || !nm2.bn || !kg.p)
        return Error::OutOfMemory;
    Error err = p256_load_scalar(d, dk.bn);
    if (ok(err)) err = p256_load_scalar(k, kk.bn);
    if (err == Error::OutOfMemory) return err;
    if (!ok(err)) return Error::CryptoError; // d or k zero or not below n
    // r = x(k × G) mod n (the scalar multiplication is constant-time).
    if (EC_POINT_mul(g, kg.p, kk.bn, nullptr, nullptr, ctx.ctx) != 1 ||
        EC_POINT_get_affine_coordinates(g, kg.p, x.bn, nullptr, ctx.ctx) != 1 ||
        BN_nnmod(rr.bn, x.bn, n, ctx.ctx) != 1)
        return Error::OutOfMemory;
    if (BN_is_zero(rr.bn)) return Error::CryptoError;
    // k⁻¹ = k^(n-2) mod n (n is prime), in constant time, with the Montgomery
    // form of n the group keeps (null: the library makes one).
    if (!BN_copy(nm2.bn, n) || BN_sub_word(nm2.bn, 2) != 1 ||
        BN_mod_exp_mont_consttime(kinv.bn, kk.bn, nm2.bn, n, ctx.ctx, EC_GROUP_get_mont_data(g)) !=
            1)
        return Error::OutOfMemory;
    err = ecdsa_s_with_nonce(dk.bn, h, kinv.bn, rr.bn, s);
    if (!ok(err)) return err;
    if (BN_bn2binpad(rr.bn, r, 32) != 32) return Error::CryptoError;
    return Error::Ok;
}

Error p256_ecdsa_sign(const uint8_t d[kP256ScalarLen], const uint8_t h[kSha256Len], uint8_t r[32],
                      uint8_t s[32]) {
    if (!p256_scalar_below_order(d) || is_zero_ct(d, kP256ScalarLen)) return Error::CryptoError;
    uint8_t input[96];
    std::memset(input, 0x00, 32);
    std::memcpy(input + 32, d, 32);
    std::memcpy(input + 64, h, 32);
    Drbg drbg;
    Error e = drbg_init(drbg, ByteSpan(input, sizeof input));
    OPENSSL_cleanse(input, sizeof input);
    // RFC 6979 §3.2 step h.3: a nonce giving r = 0 or s = 0 (probability
    // about 2^-256) is discarded and the generator continues. A few
    // attempts at most: repeated failures mean the library refuses to sign.
    for (int attempt = 0; ok(e); attempt++) {
        uint8_t k[32];
        e = drbg_next(drbg, false, k);
        if (ok(e)) e = p256_ecdsa_sign_with_nonce(d, h, k, r, s);
        OPENSSL_cleanse(k, sizeof k);
        if (e != Error::CryptoError || attempt == 3) break;
        e = drbg_reject(drbg);
    }
    return e;
}

namespace {

// The library's key of a P-256 public point (already checked to be on the
// curve) into `out`. Returns Ok, OutOfMemory or CryptoError.
Error public_key_of(const uint8_t pub[kP256PointLen], EVP_PKEY** out) {
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub), kP256PointLen),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!fctx) return Error::OutOfMemory;
    *out = nullptr;
    Error e = EVP_PKEY_fromdata_init(fctx) == 1 &&
                      EVP_PKEY_fromdata(fctx, out, EVP_PKEY_PUBLIC_KEY, params) == 1
                  ? Error::Ok
                  : Error::CryptoError;
    EVP_PKEY_CTX_free(fctx);
    return e;
}

// The key of the last point verified against, kept for the next
// verification: a client checks the same pinned server key in every
// handshake, and making the library's key (decoding and checking the point
// on the way) is a tenth of the cost of verifying. Only public values are
// kept. A library key is immutable once made, so threads share it by
// reference count; the lock guards the entry only.
struct VerifyKeyCache {
    std::mutex lock;
    uint8_t point[kP256PointLen] = {};
    EVP_PKEY* key = nullptr;
};

VerifyKeyCache& verify_key_cache() {
    // Never destroyed: a verification may still run while the process exits.
    static VerifyKeyCache* cache = new VerifyKeyCache;
    return *cache;
}

// The library's key of `pub` with a reference for the caller, from the
// cache when it holds that point. Returns Ok, CryptoError (not a point on
// the curve) or OutOfMemory.
Error verify_key(const uint8_t pub[kP256PointLen], EVP_PKEY** out) {
    VerifyKeyCache& cache = verify_key_cache();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        if (cache.key && std::memcmp(cache.point, pub, kP256PointLen) == 0 &&
            EVP_PKEY_up_ref(cache.key) == 1) {
            *out = cache.key;
            return Error::Ok;
        }
    }
    P256Point check;
    Error e = p256_point_decode(ByteSpan(pub, kP256PointLen), check);
    if (!ok(e)) return e;
    EVP_PKEY* key = nullptr;
    e = public_key_of(pub, &key);
    if (!ok(e)) return e;
    if (EVP_PKEY_up_ref(key) == 1) {
        std::lock_guard<std::mutex> hold(cache.lock);
        EVP_PKEY_free(cache.key);
        cache.key = key; // the second reference
        std::memcpy(cache.point, pub, kP256PointLen);
    }
    *out = key;
    return Error::Ok;
}

} // namespace

Error p256_ecdsa_verify(const uint8_t pub[kP256PointLen], const uint8_t h[kSha256Len],
                        const uint8_t r[32], const uint8_t s[32]) {
    if (!p256_scalar_below_order(r) || !p256_scalar_below_order(s) || is_zero_ct(r, 32) ||
        is_zero_ct(s, 32))
        return Error::CryptoError;

    // The signature as DER for the library's verifier.
    uint8_t der[kEcdsaDerMaxLen];
    const size_t der_len = ecdsa_der_encode(r, s, der);

    EVP_PKEY* key = nullptr;
    Error e = verify_key(pub, &key);
    if (!ok(e)) return e;
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!vctx) {
        EVP_PKEY_free(key);
        return Error::OutOfMemory;
    }
    e = Error::CryptoError;
    if (EVP_PKEY_verify_init(vctx) == 1 && EVP_PKEY_CTX_set_signature_md(vctx, md_sha256()) == 1 &&
        EVP_PKEY_verify(vctx, der, der_len, h, kSha256Len) == 1)
        e = Error::Ok;
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(key);
    return e;
}

} // namespace velk
