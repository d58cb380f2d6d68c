/*
 * Holds one process-wide handle per algorithm in function-local statics: the first call does the
 * lookup, later calls return the same pointer, and a failed lookup is not retried. Callers borrow
 * the handles and must not free them.
 */
#include "crypto/algorithms.h"

#include <openssl/obj_mac.h>

namespace velk::crypto_detail {

// Fetched on first use (C++ guarantees one initialisation even with
// concurrent callers).
EVP_MD* md_sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

EVP_MAC* mac_hmac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

EVP_CIPHER* cipher_aes128_ecb() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return c;
}

EVP_CIPHER* cipher_aes128_gcm() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return c;
}

const EC_GROUP* p256_group() {
    static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    return g;
}

} // namespace velk::crypto_detail
