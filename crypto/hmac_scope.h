// MacScope: how the HMAC-based files (HMAC, HKDF, the nonce generator) get
// an HMAC-SHA-256 context. Lending and returning it are in hmac.cpp, beside
// the per-thread context; the MACs themselves are here, to be inlined.
#pragma once

#include "crypto/crypto.h"

#include <openssl/evp.h>

namespace velk::crypto_detail {

// A zero-length key still needs a non-null pointer for the library.
inline constexpr uint8_t kEmptyKey[1] = {0};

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
    Error mac(ByteSpan key, const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]) {
        if (!ctx_) return Error::OutOfMemory;
        keyed_ = true;
        if (EVP_MAC_init(ctx_, key.len ? key.ptr : kEmptyKey, key.len, nullptr) != 1)
            return Error::CryptoError;
        return finish(parts, n, out);
    }

    // HMAC-SHA-256 under the key of the last `mac`, which must have
    // succeeded: the library restarts from the keyed state.
    Error again(const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]) {
        if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return Error::CryptoError;
        return finish(parts, n, out);
    }

  private:
    Error finish(const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]) {
        for (size_t i = 0; i < n; i++)
            if (parts[i].len && EVP_MAC_update(ctx_, parts[i].ptr, parts[i].len) != 1)
                return Error::CryptoError;
        size_t outl = 0;
        if (EVP_MAC_final(ctx_, out, &outl, kSha256Len) != 1 || outl != kSha256Len)
            return Error::CryptoError;
        return Error::Ok;
    }

    EVP_MAC_CTX* ctx_ = nullptr;
    bool shared_ = false;
    bool keyed_ = false;
};

} // namespace velk::crypto_detail
