// SHA-256: one-shot digests and the incremental record whose state can be
// copied and peeked.
#include "crypto/algorithms.h"
#include "crypto/crypto.h"

#include <openssl/evp.h>

namespace velk {

using crypto_detail::md_sha256;

Error sha256(ByteSpan data, uint8_t out[kSha256Len]) {
    EVP_MD* md = md_sha256();
    if (!md) return Error::CryptoError;
    unsigned int n = 0;
    if (EVP_Digest(data.ptr, data.len, out, &n, md, nullptr) != 1) return Error::OutOfMemory;
    return Error::Ok;
}

// Takes over both contexts and nulls them in the source, so that only one destructor frees them.
// The self-assignment test keeps the free from destroying the state being moved.
Sha256& Sha256::operator=(Sha256&& o) noexcept {
    if (this != &o) {
        sha256_free(*this);
        ctx = o.ctx;
        peek = o.peek;
        o.ctx = nullptr;
        o.peek = nullptr;
    }
    return *this;
}

Sha256::~Sha256() {
    sha256_free(*this);
}

Error sha256_init(Sha256& h) {
    EVP_MD* md = md_sha256();
    if (!md) return Error::CryptoError;
    // A record already in use keeps its context and restarts from the empty message.
    if (!h.ctx) {
        h.ctx = EVP_MD_CTX_new();
        if (!h.ctx) return Error::OutOfMemory;
    }
    if (EVP_DigestInit_ex2(h.ctx, md, nullptr) != 1) {
        // With the context gone, later updates, copies and peeks return CryptoError instead of
        // running on a half-initialised state.
        sha256_free(h);
        return Error::OutOfMemory;
    }
    return Error::Ok;
}

Error sha256_update(Sha256& h, ByteSpan data) {
    if (!h.ctx) return Error::CryptoError;
    if (data.len == 0) return Error::Ok;
    return EVP_DigestUpdate(h.ctx, data.ptr, data.len) == 1 ? Error::Ok : Error::CryptoError;
}

Error sha256_copy(Sha256& dst, const Sha256& src) {
    if (!src.ctx) return Error::CryptoError;
    if (!dst.ctx) {
        dst.ctx = EVP_MD_CTX_new();
        if (!dst.ctx) return Error::OutOfMemory;
    }
    // Replaces whatever dst had absorbed; its peek context is scratch and stays as it is.
    if (EVP_MD_CTX_copy_ex(dst.ctx, src.ctx) != 1) {
        sha256_free(dst);
        return Error::OutOfMemory;
    }
    return Error::Ok;
}

// Finalising ends a context, so a duplicate is finalised and h can go on: after "ab" a peek gives
// the digest of "ab", and after a further "c" that of "abc". Peeking writes h.peek despite the
// const, so concurrent peeks of one record need a lock.
Error sha256_peek(const Sha256& h, uint8_t out[kSha256Len]) {
    if (!h.ctx) return Error::CryptoError;
    // Copying into the same context again reuses its state's memory.
    if (!h.peek) {
        h.peek = EVP_MD_CTX_new();
        if (!h.peek) return Error::OutOfMemory;
    }
    if (EVP_MD_CTX_copy_ex(h.peek, h.ctx) != 1) return Error::OutOfMemory;
    unsigned int n = 0;
    return EVP_DigestFinal_ex(h.peek, out, &n) == 1 ? Error::Ok : Error::CryptoError;
}

void sha256_free(Sha256& h) {
    EVP_MD_CTX_free(h.ctx);
    EVP_MD_CTX_free(h.peek);
    // Null pointers make a second free harmless and let sha256_init start the record afresh.
    h.ctx = nullptr;
    h.peek = nullptr;
}

} // namespace velk
