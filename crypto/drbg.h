// The HMAC-SHA-256 DRBG behind deterministic P-256 scalars and ECDSA
// nonces, shared by drbg.cpp (seeded scalars) and ecdsa.cpp (nonces).
#pragma once

#include "crypto/crypto.h"
#include "crypto/hmac_scope.h"

#include <openssl/crypto.h>

namespace velk::crypto_detail {

// HMAC-SHA-256 DRBG state of RFC 6979 §3.2 (steps b to h).
struct Drbg {
    uint8_t v[32];
    uint8_t k[32];
    MacScope mac;
    bool keyed = false; // `mac` holds the current K
    ~Drbg() {
        OPENSSL_cleanse(v, sizeof v);
        OPENSSL_cleanse(k, sizeof k);
    }
};

// Steps b to f: V = 0x01.., K = 0x00.., then for b = 0x00 and 0x01:
// K = HMAC_K(V || b || input), V = HMAC_K(V).
Error drbg_init(Drbg& d, ByteSpan input);

// Step h: V = HMAC_K(V) until T = V is below n (and non-zero unless
// `accept_zero`), written to `out`; each rejected T re-keys as drbg_reject
// does.
Error drbg_next(Drbg& d, bool accept_zero, uint8_t out[32]);

// K = HMAC_K(V || 0x00), V = HMAC_K(V): the re-keying after a rejected T,
// also applied when the caller discards an accepted T.
Error drbg_reject(Drbg& d);

} // namespace velk::crypto_detail
