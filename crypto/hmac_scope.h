// MacScope: how the HMAC-based files (HMAC, HKDF, the nonce generator) get
// an HMAC-SHA-256 context. Defined in hmac.cpp beside the per-thread context
// it lends.
#pragma once

#include "crypto/crypto.h"

#include <openssl/evp.h>

namespace velk::crypto_detail {

// Lends an HMAC context for one operation: this thread's, or a context of
// its own when the thread's is already lent (an operation inside another).
// At the end the thread's context is keyed with the empty key (outside an
// HmacSession), so that no state derived from a secret key stays in it.
class MacScope {
  public:
    MacScope();
    ~MacScope();
    MacScope(const MacScope&) = delete;
    MacScope& operator=(const MacScope&) = delete;

    // HMAC-SHA-256(key, parts...) into `out`; the context keeps the key for
    // `again`.
    Error mac(ByteSpan key, const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]);

    // HMAC-SHA-256 under the key of the last `mac`, which must have
    // succeeded: the library restarts from the keyed state.
    Error again(const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]);

  private:
    Error finish(const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]);

    EVP_MAC_CTX* ctx_ = nullptr;
    bool shared_ = false;
    bool keyed_ = false;
};

} // namespace velk::crypto_detail
