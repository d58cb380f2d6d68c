// The algorithms the adapter's files fetch from libcrypto, each once per
// process and shared (fetched objects are immutable and thread-safe). A
// failed fetch stays null and every user reports CryptoError.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

namespace velk::crypto_detail {

EVP_MD* md_sha256();
EVP_MAC* mac_hmac();
EVP_CIPHER* cipher_aes128_ecb();
EVP_CIPHER* cipher_aes128_gcm();
const EC_GROUP* p256_group();

} // namespace velk::crypto_detail
