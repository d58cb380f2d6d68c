// HMAC-SHA-256 on one library context per thread, and the sessions that
// keep it keyed between calls.
#include "crypto/crypto.h"

#include "crypto/algorithms.h"
#include "crypto/hmac_scope.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace velk {

namespace {

using crypto_detail::kEmptyKey;
using crypto_detail::mac_hmac;

// A new HMAC context with SHA-256 set, or null.
EVP_MAC_CTX* new_sha256_mac() {
    EVP_MAC* mac = mac_hmac();
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (!ctx) return nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Each thread keeps one HMAC context with the digest set. Setting the
// digest (by name: the library fetches it again) and allocating the context
// cost more than the MAC of a short message, and a handshake computes some
// seventy MACs; re-keying a context costs two compression-function calls.
struct ThreadMac {
    EVP_MAC_CTX* ctx = nullptr;
    bool in_use = false;
    unsigned sessions = 0; // HmacSession records alive
    bool keyed = false;    // holds a key other than the empty one
    ~ThreadMac() {
        EVP_MAC_CTX_free(ctx); // clears the keyed state
        ctx = nullptr;
    }
};

thread_local ThreadMac t_mac;

// Keys this thread's context with the empty key, or drops the context should
// the library fail to.
void wipe_thread_mac() {
    if (t_mac.keyed && t_mac.ctx && EVP_MAC_init(t_mac.ctx, kEmptyKey, 0, nullptr) != 1) {
        EVP_MAC_CTX_free(t_mac.ctx);
        t_mac.ctx = nullptr;
    }
    t_mac.keyed = false;
}

} // namespace

namespace crypto_detail {

MacScope::MacScope() {
    if (!t_mac.in_use) {
        if (!t_mac.ctx) t_mac.ctx = new_sha256_mac();
        ctx_ = t_mac.ctx;
        t_mac.in_use = shared_ = ctx_ != nullptr;
    } else {
        ctx_ = new_sha256_mac();
    }
}

MacScope::~MacScope() {
    if (!shared_) {
        EVP_MAC_CTX_free(ctx_); // clears the keyed state
        return;
    }
    t_mac.keyed = t_mac.keyed || keyed_;
    if (t_mac.sessions == 0) wipe_thread_mac();
    t_mac.in_use = false;
}

} // namespace crypto_detail

HmacSession::HmacSession() {
    t_mac.sessions++;
}

HmacSession::~HmacSession() {
    if (--t_mac.sessions == 0) wipe_thread_mac();
}

Error hmac_sha256(ByteSpan key, const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]) {
    crypto_detail::MacScope m;
    return m.mac(key, parts, n, out);
}

} // namespace velk
