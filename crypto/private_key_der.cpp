// Reading a P-256 private scalar out of a DER private key (PKCS#8 or SEC1),
// with libcrypto's decoders. The PKCS#8 envelope is read first (plain ASN.1,
// cheap): it names the key's algorithm, so that only the EC decoders run.
// The decoded key and every copy of the scalar are freed with their memory
// cleared.
#include "crypto/crypto.h"
#include "crypto/secret_bytes.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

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

// Decodes `der` as an EC private key in one structure ("PrivateKeyInfo" for
// PKCS#8, "type-specific" for SEC1). InvalidEncoding when it is not one.
Error decode(ByteSpan der, const char* structure, PkeyHolder& out) {
    DecoderHolder dec;
    dec.ctx = OSSL_DECODER_CTX_new_for_pkey(&out.pkey, "DER", structure, "EC",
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

// Whether `der` is a PKCS#8 PrivateKeyInfo filling it, and then whether its
// algorithm is EC (id-ecPublicKey, RFC 5480 §2.1.1). Ok for an EC key,
// CryptoError for another algorithm, InvalidEncoding for no PKCS#8 at all.
Error pkcs8_algorithm(ByteSpan der) {
    const unsigned char* p = der.ptr;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.len));
    if (!info) return Error::InvalidEncoding;
    bool whole = p == der.ptr + der.len;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OBJECT* oid = nullptr;
    int nid = NID_undef;
    if (PKCS8_pkey_get0(nullptr, nullptr, nullptr, &alg, info) == 1 && alg) {
        X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
        nid = OBJ_obj2nid(oid);
    }
    PKCS8_PRIV_KEY_INFO_free(info); // clears the key octets it held
    if (!whole) return Error::InvalidEncoding;
    return nid == NID_X9_62_id_ecPublicKey ? Error::Ok : Error::CryptoError;
}

} // namespace

Error p256_scalar_from_private_key_der(ByteSpan der, uint8_t d[kP256ScalarLen]) {
    std::memset(d, 0, kP256ScalarLen);
    if (der.len == 0 || der.len > 65536) return Error::InvalidEncoding;
    Error e = pkcs8_algorithm(der);
    if (e == Error::CryptoError) return e;
    PkeyHolder key;
    e = decode(der, ok(e) ? "PrivateKeyInfo" : "type-specific", key);
    if (!ok(e)) return e;
    e = read_scalar(key.pkey, d);
    if (!ok(e)) secure_zero(d, kP256ScalarLen);
    return e;
}

} // namespace velk
