// Reading a P-256 private scalar out of a DER private key (PKCS#8 or SEC1),
// with libcrypto's decoders. The decoded key and every copy of the scalar
// are freed with their memory cleared.
#include "crypto/crypto.h"
#include "crypto/secret_bytes.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <cstring>

namespace velk {

namespace {

struct PkeyHolder {
    EVP_PKEY* pkey = nullptr;
    ~PkeyHolder() { EVP_PKEY_free(pkey); }
};

struct DecoderHolder {
    OSSL_DECODER_CTX* ctx = nullptr;
    ~DecoderHolder() { OSSL_DECODER_CTX_free(ctx); }
};

struct ClearedBn {
    BIGNUM* bn = nullptr;
    ~ClearedBn() { BN_clear_free(bn); }
};

// Decodes `der` as a private key in one structure ("PrivateKeyInfo" for
// PKCS#8, "type-specific" for SEC1); nullptr when it is not one.
Error decode(ByteSpan der, const char* structure, PkeyHolder& out) {
    DecoderHolder dec;
    dec.ctx = OSSL_DECODER_CTX_new_for_pkey(&out.pkey, "DER", structure, nullptr,
                                            OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr);
    if (!dec.ctx) return Error::OutOfMemory;
    const unsigned char* p = der.ptr;
    size_t len = der.len;
    if (OSSL_DECODER_from_data(dec.ctx, &p, &len) != 1 || len != 0) {
        EVP_PKEY_free(out.pkey);
        out.pkey = nullptr;
        return Error::InvalidEncoding;
    }
    return Error::Ok;
}

Error read_scalar(EVP_PKEY* pkey, uint8_t d[kP256ScalarLen]) {
    if (!EVP_PKEY_is_a(pkey, "EC")) return Error::CryptoError;
    char group[32] = {};
    size_t group_len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_len) != 1)
        return Error::CryptoError; // explicit curve parameters: not the named P-256
    if (std::strcmp(group, "prime256v1") != 0) return Error::CryptoError;
    ClearedBn priv;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv.bn) != 1 || !priv.bn)
        return Error::InvalidEncoding;
    if (BN_num_bytes(priv.bn) > int(kP256ScalarLen) ||
        BN_bn2binpad(priv.bn, d, int(kP256ScalarLen)) != int(kP256ScalarLen))
        return Error::CryptoError;
    if (!p256_scalar_below_order(d)) return Error::CryptoError;
    if (crypto_detail::is_zero_ct(d, kP256ScalarLen)) return Error::CryptoError;
    return Error::Ok;
}

} // namespace

Error p256_scalar_from_private_key_der(ByteSpan der, uint8_t d[kP256ScalarLen]) {
    std::memset(d, 0, kP256ScalarLen);
    PkeyHolder key;
    Error e = decode(der, "PrivateKeyInfo", key);
    if (e == Error::InvalidEncoding) e = decode(der, "type-specific", key);
    if (!ok(e)) return e;
    e = read_scalar(key.pkey, d);
    if (!ok(e)) secure_zero(d, kP256ScalarLen);
    return e;
}

} // namespace velk
