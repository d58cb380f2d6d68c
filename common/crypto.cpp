// The OpenSSL libcrypto adapter. Algorithms are fetched once per process and
// shared (fetched objects are immutable and thread-safe); every context is
// owned by exactly one record or freed before the function returns.
#include "common/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace velk {

namespace {

// Algorithm handles, fetched on first use (C++ guarantees one initialisation
// even with concurrent callers). A failed fetch stays null and every user
// reports CryptoError.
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

// The P-256 group order n, big-endian.
constexpr uint8_t kP256Order[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

bool is_zero_ct(const uint8_t* p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

// Frees a BIGNUM that held secret material, clearing it first.
struct SecretBn {
    BIGNUM* bn = nullptr;
    SecretBn() : bn(BN_secure_new()) {
        if (bn) BN_set_flags(bn, BN_FLG_CONSTTIME);
    }
    ~SecretBn() { BN_clear_free(bn); }
    SecretBn(const SecretBn&) = delete;
    SecretBn& operator=(const SecretBn&) = delete;
};

struct BnCtx {
    BN_CTX* ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

struct Point {
    EC_POINT* p = nullptr;
    explicit Point(const EC_GROUP* g) : p(g ? EC_POINT_new(g) : nullptr) {}
    ~Point() { EC_POINT_free(p); }
};

struct Bn {
    BIGNUM* bn = BN_new();
    ~Bn() { BN_free(bn); }
};

} // namespace

// ---------------------------------------------------------------------------
// SHA-256

Error sha256(ByteSpan data, uint8_t out[kSha256Len]) {
    EVP_MD* md = md_sha256();
    if (!md) return Error::CryptoError;
    unsigned int n = 0;
    if (EVP_Digest(data.ptr, data.len, out, &n, md, nullptr) != 1) return Error::OutOfMemory;
    return Error::Ok;
}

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
    if (!h.ctx) {
        h.ctx = EVP_MD_CTX_new();
        if (!h.ctx) return Error::OutOfMemory;
    }
    if (EVP_DigestInit_ex2(h.ctx, md, nullptr) != 1) {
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
    if (EVP_MD_CTX_copy_ex(dst.ctx, src.ctx) != 1) {
        sha256_free(dst);
        return Error::OutOfMemory;
    }
    return Error::Ok;
}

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
    h.ctx = nullptr;
    h.peek = nullptr;
}

// ---------------------------------------------------------------------------
// HMAC and HKDF

namespace {

// A zero-length key still needs a non-null pointer for the library.
const uint8_t kEmptyKey[1] = {0};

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

// Lends an HMAC context for one operation: this thread's, or a context of
// its own when the thread's is already lent (an operation inside another).
// At the end the thread's context is keyed with the empty key (outside an
// HmacSession), so that no state derived from a secret key stays in it.
class MacScope {
  public:
    MacScope() {
        if (!t_mac.in_use) {
            if (!t_mac.ctx) t_mac.ctx = new_sha256_mac();
            ctx_ = t_mac.ctx;
            t_mac.in_use = shared_ = ctx_ != nullptr;
        } else {
            ctx_ = new_sha256_mac();
        }
    }
    ~MacScope() {
        if (!shared_) {
            EVP_MAC_CTX_free(ctx_); // clears the keyed state
            return;
        }
        t_mac.keyed = t_mac.keyed || keyed_;
        if (t_mac.sessions == 0) wipe_thread_mac();
        t_mac.in_use = false;
    }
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

// HKDF-Expand (RFC 5869 §2.3): T(i) = HMAC(PRK, T(i-1) || info || i), T(0)
// empty. `keyed` tells whether `m` holds `prk` already and is set once it
// does.
Error expand_with(MacScope& m, ByteSpan prk, bool& keyed, ByteSpan info, uint8_t* out, size_t len) {
    uint8_t t[kSha256Len];
    size_t done = 0;
    Error e = Error::Ok;
    for (uint8_t i = 1; done < len && ok(e); i++) {
        ByteSpan parts[3] = {ByteSpan(t, i == 1 ? 0 : kSha256Len), info, ByteSpan(&i, 1)};
        e = keyed ? m.again(parts, 3, t) : m.mac(prk, parts, 3, t);
        keyed = ok(e);
        if (ok(e)) {
            size_t take = len - done < kSha256Len ? len - done : kSha256Len;
            std::memcpy(out + done, t, take);
            done += take;
        }
    }
    OPENSSL_cleanse(t, sizeof t);
    return e;
}

// The HkdfLabel info of RFC 8446 §7.1 for `l` into `info` (at most 514
// bytes); its length, or 0 when a limit is exceeded.
size_t label_info(const HkdfLabel& l, uint8_t info[2 + 1 + 255 + 1 + 255]) {
    static const char kPrefix[] = "tls13 ";
    const size_t prefix_len = sizeof kPrefix - 1;
    const size_t label_len = std::strlen(l.label);
    if (label_len > 255 - prefix_len || l.context.len > 255 || l.len > 255 * kSha256Len) return 0;
    size_t n = 0;
    info[n++] = uint8_t(l.len >> 8);
    info[n++] = uint8_t(l.len);
    info[n++] = uint8_t(prefix_len + label_len);
    std::memcpy(info + n, kPrefix, prefix_len);
    n += prefix_len;
    std::memcpy(info + n, l.label, label_len);
    n += label_len;
    info[n++] = uint8_t(l.context.len);
    if (l.context.len) std::memcpy(info + n, l.context.ptr, l.context.len);
    n += l.context.len;
    return n;
}

} // namespace

HmacSession::HmacSession() {
    t_mac.sessions++;
}

HmacSession::~HmacSession() {
    if (--t_mac.sessions == 0) wipe_thread_mac();
}

Error hmac_sha256(ByteSpan key, const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]) {
    MacScope m;
    return m.mac(key, parts, n, out);
}

Error hkdf_extract(ByteSpan salt, ByteSpan ikm, uint8_t prk[kSha256Len]) {
    return hmac_sha256(salt, ikm, prk);
}

Error hkdf_expand(ByteSpan prk, ByteSpan info, uint8_t* out, size_t len) {
    if (len > 255 * kSha256Len) return Error::CryptoError;
    MacScope m;
    bool keyed = false;
    return expand_with(m, prk, keyed, info, out, len);
}

Error hkdf_expand_labels(ByteSpan secret, const HkdfLabel* labels, size_t n) {
    uint8_t info[2 + 1 + 255 + 1 + 255];
    for (size_t i = 0; i < n; i++)
        if (label_info(labels[i], info) == 0) return Error::CryptoError;
    MacScope m;
    bool keyed = false;
    Error e = Error::Ok;
    for (size_t i = 0; i < n && ok(e); i++) {
        const size_t info_len = label_info(labels[i], info);
        e = expand_with(m, secret, keyed, ByteSpan(info, info_len), labels[i].out, labels[i].len);
    }
    return e;
}

Error hkdf_expand_label(ByteSpan secret, const char* label, ByteSpan context, uint8_t* out,
                        size_t len) {
    const HkdfLabel l{label, context, out, len};
    return hkdf_expand_labels(secret, &l, 1);
}

bool bytes_equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
    return CRYPTO_memcmp(a, b, n) == 0;
}

void secure_zero(void* p, size_t n) {
    OPENSSL_cleanse(p, n);
}

// ---------------------------------------------------------------------------
// X25519

Error x25519_public(const uint8_t priv[kX25519Len], uint8_t pub[kX25519Len]) {
    X25519Key key;
    return x25519_key_init(key, priv, pub);
}

namespace {

// The shared secret of the library key `key` with the peer value `peer`.
Error x25519_derive(EVP_PKEY* key, const uint8_t peer[kX25519Len], uint8_t out[kX25519Len]) {
    std::memset(out, 0, kX25519Len);
    EVP_PKEY* peer_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kX25519Len);
    EVP_PKEY_CTX* ctx = peer_key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    Error e = Error::Ok;
    if (!peer_key || !ctx) {
        e = Error::OutOfMemory;
    } else if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer_key) != 1) {
        e = Error::CryptoError;
    } else {
        size_t n = kX25519Len;
        // The library refuses to produce the all-zero secret; that refusal is
        // the only way derive fails for well-formed 32-byte inputs.
        if (EVP_PKEY_derive(ctx, out, &n) != 1 || n != kX25519Len) e = Error::IdentityElement;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer_key);
    // RFC 7748 §6.1: an all-zero shared secret must be rejected.
    if (ok(e) && is_zero_ct(out, kX25519Len)) e = Error::IdentityElement;
    if (!ok(e)) std::memset(out, 0, kX25519Len);
    return e;
}

} // namespace

Error x25519_shared(const uint8_t priv[kX25519Len], const uint8_t peer[kX25519Len],
                    uint8_t out[kX25519Len]) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519Len);
    if (!key) {
        std::memset(out, 0, kX25519Len);
        return Error::OutOfMemory;
    }
    Error e = x25519_derive(key, peer, out);
    EVP_PKEY_free(key);
    return e;
}

X25519Key& X25519Key::operator=(X25519Key&& o) noexcept {
    if (this != &o) {
        x25519_key_free(*this);
        pkey = o.pkey;
        o.pkey = nullptr;
    }
    return *this;
}

X25519Key::~X25519Key() {
    x25519_key_free(*this);
}

Error x25519_key_init(X25519Key& key, const uint8_t priv[kX25519Len], uint8_t pub[kX25519Len]) {
    x25519_key_free(key);
    // The import computes the public value; reading it back costs nothing.
    key.pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, kX25519Len);
    if (!key.pkey) return Error::OutOfMemory;
    size_t n = kX25519Len;
    if (EVP_PKEY_get_raw_public_key(key.pkey, pub, &n) != 1 || n != kX25519Len) {
        x25519_key_free(key);
        return Error::CryptoError;
    }
    return Error::Ok;
}

Error x25519_key_shared(const X25519Key& key, const uint8_t peer[kX25519Len],
                        uint8_t out[kX25519Len]) {
    if (!key.pkey) {
        std::memset(out, 0, kX25519Len);
        return Error::CryptoError;
    }
    return x25519_derive(key.pkey, peer, out);
}

void x25519_key_free(X25519Key& key) {
    EVP_PKEY_free(key.pkey); // the library clears the private value
    key.pkey = nullptr;
}

// ---------------------------------------------------------------------------
// P-256

namespace {

Error decode_point(const EC_GROUP* g, ByteSpan in, EC_POINT* p, BN_CTX* ctx) {
    if (in.len != kP256PointLen || in.ptr[0] != 0x04) return Error::CryptoError;
    // oct2point rejects coordinates at or above p and points off the curve.
    if (EC_POINT_oct2point(g, p, in.ptr, in.len, ctx) != 1) return Error::CryptoError;
    if (EC_POINT_is_at_infinity(g, p)) return Error::CryptoError;
    return Error::Ok;
}

Error encode_point(const EC_GROUP* g, const EC_POINT* p, uint8_t out[kP256PointLen], BN_CTX* ctx) {
    if (EC_POINT_is_at_infinity(g, p)) return Error::IdentityElement;
    size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out, kP256PointLen, ctx);
    return n == kP256PointLen ? Error::Ok : Error::CryptoError;
}

// Loads a canonical secret scalar; CryptoError when >= n, IdentityElement
// when zero.
Error load_scalar(const uint8_t s[kP256ScalarLen], BIGNUM* out) {
    if (!p256_scalar_below_order(s)) return Error::CryptoError;
    if (!BN_bin2bn(s, kP256ScalarLen, out)) return Error::OutOfMemory;
    if (BN_is_zero(out)) return Error::IdentityElement;
    return Error::Ok;
}

} // namespace

namespace {

// The last encoding found to be a point on the curve: a server checks its
// certificate's key, and a client the key of the server it pins, for every
// connection. Points are public values.
struct CheckedPoint {
    std::mutex lock;
    bool present = false;
    uint8_t point[kP256PointLen] = {};
};

CheckedPoint& checked_point() {
    // Never destroyed: a check may still run while the process exits.
    static CheckedPoint* memo = new CheckedPoint;
    return *memo;
}

} // namespace

Error p256_point_decode(ByteSpan in, P256Point& out) {
    if (in.len != kP256PointLen || in.ptr[0] != 0x04) return Error::CryptoError;
    CheckedPoint& memo = checked_point();
    bool known;
    {
        std::lock_guard<std::mutex> hold(memo.lock);
        known = memo.present && std::memcmp(memo.point, in.ptr, kP256PointLen) == 0;
    }
    if (!known) {
        const EC_GROUP* g = p256_group();
        if (!g) return Error::CryptoError;
        BnCtx ctx;
        Point p(g);
        if (!ctx.ctx || !p.p) return Error::OutOfMemory;
        Error e = decode_point(g, in, p.p, ctx.ctx);
        if (!ok(e)) return e;
        std::lock_guard<std::mutex> hold(memo.lock);
        std::memcpy(memo.point, in.ptr, kP256PointLen);
        memo.present = true;
    }
    std::memcpy(out.x, in.ptr + 1, 32);
    std::memcpy(out.y, in.ptr + 33, 32);
    return Error::Ok;
}

void p256_point_encode(const P256Point& p, uint8_t out[kP256PointLen]) {
    out[0] = 0x04;
    std::memcpy(out + 1, p.x, 32);
    std::memcpy(out + 33, p.y, 32);
}

bool p256_scalar_below_order(const uint8_t s[kP256ScalarLen]) {
    // Big-endian s < n without data-dependent branches: scan from the least
    // significant byte, letting each more significant difference override.
    int lt = 0;
    for (size_t i = kP256ScalarLen; i-- > 0;) {
        int a = s[i], b = kP256Order[i];
        int diff_lt = (a - b) >> 8 & 1; // a < b
        int diff_gt = (b - a) >> 8 & 1; // a > b
        lt = (lt & ~(diff_lt | diff_gt)) | diff_lt;
    }
    return lt == 1;
}

Error p256_public_from_scalar(const uint8_t d[kP256ScalarLen], uint8_t pub[kP256PointLen]) {
    const EC_GROUP* g = p256_group();
    if (!g) return Error::CryptoError;
    BnCtx ctx;
    SecretBn k;
    Point p(g);
    if (!ctx.ctx || !k.bn || !p.p) return Error::OutOfMemory;
    Error e = load_scalar(d, k.bn);
    if (!ok(e)) return e;
    if (EC_POINT_mul(g, p.p, k.bn, nullptr, nullptr, ctx.ctx) != 1) return Error::OutOfMemory;
    return encode_point(g, p.p, pub, ctx.ctx);
}

namespace {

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

// HMAC_K(parts) into `out` (V or K); K is keyed only when it changed since
// the last MAC.
Error drbg_hmac(Drbg& d, const ByteSpan* parts, size_t n, uint8_t out[32]) {
    Error e = d.keyed ? d.mac.again(parts, n, out) : d.mac.mac(ByteSpan(d.k, 32), parts, n, out);
    d.keyed = ok(e) && out != d.k;
    return e;
}

// V = HMAC_K(V).
Error drbg_update_v(Drbg& d) {
    const ByteSpan v(d.v, 32);
    return drbg_hmac(d, &v, 1, d.v);
}

// Steps b to f: V = 0x01.., K = 0x00.., then for b = 0x00 and 0x01:
// K = HMAC_K(V || b || input), V = HMAC_K(V).
Error drbg_init(Drbg& d, ByteSpan input) {
    std::memset(d.v, 0x01, sizeof d.v);
    std::memset(d.k, 0x00, sizeof d.k);
    Error e = Error::Ok;
    for (uint8_t b = 0; b < 2 && ok(e); b++) {
        ByteSpan m[3] = {ByteSpan(d.v, 32), ByteSpan(&b, 1), input};
        e = drbg_hmac(d, m, 3, d.k);
        if (ok(e)) e = drbg_update_v(d);
    }
    return e;
}

// Step h: V = HMAC_K(V) until T = V is below n (and non-zero unless
// `accept_zero`); each rejected T re-keys with K = HMAC_K(V || 0x00),
// V = HMAC_K(V). The same re-keying is applied by drbg_reject when the caller
// discards an accepted T.
Error drbg_reject(Drbg& d) {
    const uint8_t zero = 0;
    ByteSpan m[2] = {ByteSpan(d.v, 32), ByteSpan(&zero, 1)};
    Error e = drbg_hmac(d, m, 2, d.k);
    if (ok(e)) e = drbg_update_v(d);
    return e;
}

Error drbg_next(Drbg& d, bool accept_zero, uint8_t out[32]) {
    for (;;) {
        Error e = drbg_update_v(d);
        if (!ok(e)) return e;
        if (p256_scalar_below_order(d.v) && (accept_zero || !is_zero_ct(d.v, 32))) {
            std::memcpy(out, d.v, 32);
            return Error::Ok;
        }
        e = drbg_reject(d);
        if (!ok(e)) return e;
    }
}

} // namespace

Error p256_drbg_scalar(ByteSpan input, bool accept_zero, uint8_t out[kP256ScalarLen]) {
    if (input.len > 128) return Error::CryptoError;
    Drbg d;
    Error e = drbg_init(d, input);
    if (ok(e)) e = drbg_next(d, accept_zero, out);
    return e;
}

Error p256_scalar_from_seed(const uint8_t seed[32], uint8_t d[kP256ScalarLen],
                            uint8_t pub[kP256PointLen]) {
    uint8_t input[96];
    std::memcpy(input, seed, 32);
    std::memset(input + 32, 0x01, 32);
    std::memset(input + 64, 0x00, 32);
    Error e = p256_drbg_scalar(ByteSpan(input, sizeof input), true, d);
    OPENSSL_cleanse(input, sizeof input);
    if (!ok(e)) return e;
    e = p256_public_from_scalar(d, pub);
    if (!ok(e)) OPENSSL_cleanse(d, kP256ScalarLen);
    return e;
}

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
    Error err = load_scalar(d, dk.bn);
    if (ok(err)) err = load_scalar(k, kk.bn);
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

// The DER INTEGER of a non-negative 32-byte big-endian value (public, so
// the length may depend on it): minimal, with a 0x00 before a high bit.
// Writes at most 35 bytes; returns the count.
size_t der_integer(const uint8_t v[32], uint8_t* out) {
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0)
        skip++;
    const size_t pad = v[skip] & 0x80 ? 1 : 0;
    const size_t len = 32 - skip + pad;
    out[0] = 0x02;
    out[1] = uint8_t(len);
    out[2] = 0x00;
    std::memcpy(out + 2 + pad, v + skip, 32 - skip);
    return 2 + len;
}

} // namespace

Error p256_ecdsa_verify(const uint8_t pub[kP256PointLen], const uint8_t h[kSha256Len],
                        const uint8_t r[32], const uint8_t s[32]) {
    if (!p256_scalar_below_order(r) || !p256_scalar_below_order(s) || is_zero_ct(r, 32) ||
        is_zero_ct(s, 32))
        return Error::CryptoError;

    // The signature as DER for the library's verifier: SEQUENCE { r INTEGER,
    // s INTEGER }, at most 72 bytes (short-form lengths throughout).
    uint8_t der[72];
    size_t der_len = 2;
    der_len += der_integer(r, der + der_len);
    der_len += der_integer(s, der + der_len);
    der[0] = 0x30;
    der[1] = uint8_t(der_len - 2);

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
        EVP_PKEY_verify(vctx, der, size_t(der_len), h, kSha256Len) == 1)
        e = Error::Ok;
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(key);
    return e;
}

// ---------------------------------------------------------------------------
// Cipher provider functions
//
// Every packet is sealed or opened under a fresh nonce and has one block
// encrypted for header protection, so the cost per call matters as much as
// the cost per byte. Through EVP, OpenSSL 3 looks up parameters by name
// several times per AEAD call (the IV length when the nonce is set, the tag
// through a control that becomes a parameter request) and checks the
// context on every update. The provider that implements a fetched cipher
// exposes the algorithm as a table of functions (public API:
// <openssl/core_dispatch.h>); calling those directly keeps one provider
// context per key and passes only the nonce, the data and the tag. The work
// is still done by libcrypto's own implementation. Where a table cannot be
// had, or does not give a known answer, records fall back to EVP.

namespace {

struct CipherFunctions {
    void* provctx = nullptr;
    OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* decrypt_init = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_cipher_fn* cipher = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn* set_ctx_params = nullptr;
};

// Whether the colon-separated `names` list one that equals `name`, ignoring
// case (how providers list an algorithm's names).
bool names_include(const char* names, const char* name) {
    const size_t n = std::strlen(name);
    for (const char* p = names; p && *p;) {
        const char* end = std::strchr(p, ':');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        if (len == n && OPENSSL_strncasecmp(p, name, n) == 0) return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

void take_function(CipherFunctions& f, const OSSL_DISPATCH* d) {
    switch (d->function_id) {
    case OSSL_FUNC_CIPHER_NEWCTX:
        f.newctx = OSSL_FUNC_cipher_newctx(d);
        break;
    case OSSL_FUNC_CIPHER_FREECTX:
        f.freectx = OSSL_FUNC_cipher_freectx(d);
        break;
    case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
        f.encrypt_init = OSSL_FUNC_cipher_encrypt_init(d);
        break;
    case OSSL_FUNC_CIPHER_DECRYPT_INIT:
        f.decrypt_init = OSSL_FUNC_cipher_decrypt_init(d);
        break;
    case OSSL_FUNC_CIPHER_UPDATE:
        f.update = OSSL_FUNC_cipher_update(d);
        break;
    case OSSL_FUNC_CIPHER_FINAL:
        f.final = OSSL_FUNC_cipher_final(d);
        break;
    case OSSL_FUNC_CIPHER_CIPHER:
        f.cipher = OSSL_FUNC_cipher_cipher(d);
        break;
    case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
        f.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(d);
        break;
    case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
        f.set_ctx_params = OSSL_FUNC_cipher_set_ctx_params(d);
        break;
    default:
        break;
    }
}

// The functions of the provider implementing the fetched cipher `c` under
// the algorithm name `name`; members stay null where there are none.
CipherFunctions find_cipher_functions(EVP_CIPHER* c, const char* name) {
    CipherFunctions f;
    const OSSL_PROVIDER* prov = c ? EVP_CIPHER_get0_provider(c) : nullptr;
    if (!prov) return f;
    int no_store = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_store);
    for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; a++) {
        if (!names_include(a->algorithm_names, name)) continue;
        for (const OSSL_DISPATCH* d = a->implementation; d && d->function_id; d++)
            take_function(f, d);
        break;
    }
    if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    return f;
}

std::atomic<bool> g_direct{true};

} // namespace

void crypto_set_direct(bool on) {
    g_direct.store(on, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// AES-128 block (header protection)

namespace {

// Whether encrypting the FIPS-197 example block (key 000102..0f, plaintext
// 00112233..ff) through `f` gives the published ciphertext.
bool ecb_known_answer(const CipherFunctions& f) {
    static const uint8_t kCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                        0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    uint8_t key[16], in[16], out[16];
    for (uint8_t i = 0; i < 16; i++) {
        key[i] = i;
        in[i] = uint8_t(i * 0x11);
    }
    void* ctx = f.newctx(f.provctx);
    if (!ctx) return false;
    size_t outl = 0;
    const bool good = f.encrypt_init(ctx, key, kAes128KeyLen, nullptr, 0, nullptr) == 1 &&
                      f.cipher(ctx, out, &outl, 16, in, 16) == 1 && outl == 16 &&
                      std::memcmp(out, kCipher, 16) == 0;
    f.freectx(ctx);
    return good;
}

// The provider's AES-128-ECB functions, found once per process; all null
// when they cannot be used.
const CipherFunctions& ecb_functions() {
    static const CipherFunctions f = [] {
        CipherFunctions found = find_cipher_functions(cipher_aes128_ecb(), "AES-128-ECB");
        const bool complete =
            found.provctx && found.newctx && found.freectx && found.encrypt_init && found.cipher;
        return complete && ecb_known_answer(found) ? found : CipherFunctions{};
    }();
    return f;
}

} // namespace

bool hp_direct_available() {
    return ecb_functions().provctx != nullptr;
}

HpKey& HpKey::operator=(HpKey&& o) noexcept {
    if (this != &o) {
        hp_key_free(*this);
        ctx = o.ctx;
        direct = o.direct;
        o.ctx = nullptr;
        o.direct = nullptr;
    }
    return *this;
}

HpKey::~HpKey() {
    hp_key_free(*this);
}

Error hp_key_init(HpKey& hp, const uint8_t key[kAes128KeyLen]) {
    hp_key_free(hp);
    EVP_CIPHER* c = cipher_aes128_ecb();
    if (!c) return Error::CryptoError;
    if (g_direct.load(std::memory_order_relaxed) && hp_direct_available()) {
        const CipherFunctions& f = ecb_functions();
        hp.direct = f.newctx(f.provctx);
        if (!hp.direct) return Error::OutOfMemory;
        if (f.encrypt_init(hp.direct, key, kAes128KeyLen, nullptr, 0, nullptr) != 1) {
            hp_key_free(hp);
            return Error::CryptoError;
        }
        return Error::Ok;
    }
    hp.ctx = EVP_CIPHER_CTX_new();
    if (!hp.ctx) return Error::OutOfMemory;
    if (EVP_EncryptInit_ex2(hp.ctx, c, key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(hp.ctx, 0) != 1) {
        hp_key_free(hp);
        return Error::CryptoError;
    }
    return Error::Ok;
}

Error hp_key_encrypt_block(HpKey& hp, const uint8_t in[16], uint8_t out[16]) {
    // ECB keeps no state between whole blocks.
    if (hp.direct) {
        size_t outl = 0;
        return ecb_functions().cipher(hp.direct, out, &outl, 16, in, 16) == 1 && outl == 16
                   ? Error::Ok
                   : Error::CryptoError;
    }
    if (!hp.ctx) return Error::CryptoError;
    int outl = 0;
    if (EVP_EncryptUpdate(hp.ctx, out, &outl, in, 16) != 1 || outl != 16) return Error::CryptoError;
    return Error::Ok;
}

void hp_key_free(HpKey& hp) {
    EVP_CIPHER_CTX_free(hp.ctx);
    hp.ctx = nullptr;
    if (hp.direct) ecb_functions().freectx(hp.direct);
    hp.direct = nullptr;
}

// ---------------------------------------------------------------------------
// AES-128-GCM

namespace {

Error direct_seal(const CipherFunctions& f, void* ctx, const uint8_t nonce[kAeadNonceLen],
                  const ByteSpan* aad, size_t n_aad, const uint8_t* in, size_t len, uint8_t* out,
                  uint8_t tag[kAeadTagLen]);

// Whether sealing test case 2 of the published GCM test vectors (zero key, zero
// nonce, one zero block) through `f` gives the published ciphertext and tag.
bool direct_known_answer(const CipherFunctions& f) {
    static const uint8_t kCipher[16] = {0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92,
                                        0xf3, 0x28, 0xc2, 0xb9, 0x71, 0xb2, 0xfe, 0x78};
    static const uint8_t kTag[16] = {0xab, 0x6e, 0x47, 0xd4, 0x2c, 0xec, 0x13, 0xbd,
                                     0xf5, 0x3a, 0x67, 0xb2, 0x12, 0x57, 0xbd, 0xdf};
    const uint8_t zero[16] = {};
    void* ctx = f.newctx(f.provctx);
    if (!ctx) return false;
    uint8_t data[16] = {}, tag[16];
    const bool good = f.encrypt_init(ctx, zero, kAes128KeyLen, nullptr, 0, nullptr) == 1 &&
                      ok(direct_seal(f, ctx, zero, nullptr, 0, data, 16, data, tag)) &&
                      std::memcmp(data, kCipher, 16) == 0 && std::memcmp(tag, kTag, 16) == 0;
    f.freectx(ctx);
    return good;
}

bool gcm_complete(const CipherFunctions& f) {
    return f.provctx && f.newctx && f.freectx && f.encrypt_init && f.decrypt_init && f.update &&
           f.final && f.get_ctx_params && f.set_ctx_params;
}

// The provider's AES-128-GCM functions, found once per process (the fetched
// cipher keeps its provider loaded); all null when they cannot be used.
const CipherFunctions& gcm_functions() {
    static const CipherFunctions f = [] {
        CipherFunctions found = find_cipher_functions(cipher_aes128_gcm(), "AES-128-GCM");
        return gcm_complete(found) && direct_known_answer(found) ? found : CipherFunctions{};
    }();
    return f;
}

bool use_direct() {
    return g_direct.load(std::memory_order_relaxed) && gcm_functions().provctx;
}

OSSL_PARAM tag_param(const uint8_t* tag) {
    // The library reads or writes kAeadTagLen bytes there; it writes only
    // when asked for the tag.
    OSSL_PARAM p;
    p.key = OSSL_CIPHER_PARAM_AEAD_TAG;
    p.data_type = OSSL_PARAM_OCTET_STRING;
    p.data = const_cast<uint8_t*>(tag);
    p.data_size = kAeadTagLen;
    p.return_size = OSSL_PARAM_UNMODIFIED;
    return p;
}

Error direct_add(const CipherFunctions& f, void* ctx, const ByteSpan* aad, size_t n_aad,
                 const uint8_t* in, size_t len, uint8_t* out) {
    size_t outl = 0;
    for (size_t i = 0; i < n_aad; i++) {
        if (aad[i].len == 0) continue;
        if (f.update(ctx, nullptr, &outl, size_t(aad[i].len), aad[i].ptr, size_t(aad[i].len)) != 1)
            return Error::CryptoError;
    }
    if (len && f.update(ctx, out, &outl, len, in, len) != 1) return Error::CryptoError;
    return Error::Ok;
}

Error direct_seal(const CipherFunctions& f, void* ctx, const uint8_t nonce[kAeadNonceLen],
                  const ByteSpan* aad, size_t n_aad, const uint8_t* in, size_t len, uint8_t* out,
                  uint8_t tag[kAeadTagLen]) {
    // A null key keeps the expanded one: only the nonce and direction change.
    if (f.encrypt_init(ctx, nullptr, 0, nonce, kAeadNonceLen, nullptr) != 1)
        return Error::CryptoError;
    Error e = direct_add(f, ctx, aad, n_aad, in, len, out);
    if (!ok(e)) return e;
    uint8_t tail[16];
    size_t outl = 0;
    OSSL_PARAM params[2] = {tag_param(tag), OSSL_PARAM_END};
    if (f.final(ctx, tail, &outl, sizeof tail) != 1 || f.get_ctx_params(ctx, params) != 1)
        return Error::CryptoError;
    return Error::Ok;
}

Error direct_open(const CipherFunctions& f, void* ctx, const uint8_t nonce[kAeadNonceLen],
                  const ByteSpan* aad, size_t n_aad, const uint8_t* in, size_t len, uint8_t* out,
                  const uint8_t tag[kAeadTagLen]) {
    OSSL_PARAM params[2] = {tag_param(tag), OSSL_PARAM_END};
    if (f.decrypt_init(ctx, nullptr, 0, nonce, kAeadNonceLen, nullptr) != 1 ||
        f.set_ctx_params(ctx, params) != 1)
        return Error::CryptoError;
    Error e = direct_add(f, ctx, aad, n_aad, in, len, out);
    if (!ok(e)) return e;
    uint8_t tail[16];
    size_t outl = 0;
    // Final compares the tag: a mismatch is the authentication failure.
    return f.final(ctx, tail, &outl, sizeof tail) == 1 ? Error::Ok : Error::CryptoError;
}

Error aead_add_aad(EVP_CIPHER_CTX* ctx, const ByteSpan* aad, size_t n_aad) {
    int outl = 0;
    for (size_t i = 0; i < n_aad; i++) {
        if (aad[i].len == 0) continue;
        if (aad[i].len > uint64_t(INT_MAX) ||
            EVP_CipherUpdate(ctx, nullptr, &outl, aad[i].ptr, int(aad[i].len)) != 1)
            return Error::CryptoError;
    }
    return Error::Ok;
}

} // namespace

bool aead_direct_available() {
    return gcm_functions().provctx != nullptr;
}

Aead& Aead::operator=(Aead&& o) noexcept {
    if (this != &o) {
        aead_free(*this);
        ctx = o.ctx;
        direct = o.direct;
        o.ctx = nullptr;
        o.direct = nullptr;
    }
    return *this;
}

Aead::~Aead() {
    aead_free(*this);
}

Error aead_init(Aead& a, const uint8_t key[kAes128KeyLen]) {
    aead_free(a);
    EVP_CIPHER* c = cipher_aes128_gcm();
    if (!c) return Error::CryptoError;
    if (use_direct()) {
        const CipherFunctions& f = gcm_functions();
        a.direct = f.newctx(f.provctx);
        if (!a.direct) return Error::OutOfMemory;
        if (f.encrypt_init(a.direct, key, kAes128KeyLen, nullptr, 0, nullptr) != 1) {
            aead_free(a);
            return Error::CryptoError;
        }
        return Error::Ok;
    }
    a.ctx = EVP_CIPHER_CTX_new();
    if (!a.ctx) return Error::OutOfMemory;
    // The default GCM nonce length is 12 bytes, the length QUIC uses.
    if (EVP_CipherInit_ex2(a.ctx, c, key, nullptr, 1, nullptr) != 1) {
        aead_free(a);
        return Error::CryptoError;
    }
    return Error::Ok;
}

Error aead_seal(Aead& a, const uint8_t nonce[kAeadNonceLen], const ByteSpan* aad, size_t n_aad,
                const uint8_t* in, size_t len, uint8_t* out, uint8_t tag[kAeadTagLen]) {
    if (len > size_t(INT_MAX)) return Error::CryptoError;
    if (a.direct)
        return direct_seal(gcm_functions(), a.direct, nonce, aad, n_aad, in, len, out, tag);
    if (!a.ctx) return Error::CryptoError;
    int outl = 0;
    uint8_t tail[16];
    // A null cipher and key keep the expanded key: only the nonce changes.
    if (EVP_CipherInit_ex2(a.ctx, nullptr, nullptr, nonce, 1, nullptr) != 1 ||
        !ok(aead_add_aad(a.ctx, aad, n_aad)) ||
        (len && EVP_CipherUpdate(a.ctx, out, &outl, in, int(len)) != 1) ||
        EVP_CipherFinal_ex(a.ctx, tail, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(a.ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagLen), tag) != 1)
        return Error::CryptoError;
    return Error::Ok;
}

Error aead_open(Aead& a, const uint8_t nonce[kAeadNonceLen], const ByteSpan* aad, size_t n_aad,
                const uint8_t* in, size_t len, uint8_t* out, const uint8_t tag[kAeadTagLen]) {
    if (len > size_t(INT_MAX)) return Error::CryptoError;
    if (a.direct)
        return direct_open(gcm_functions(), a.direct, nonce, aad, n_aad, in, len, out, tag);
    if (!a.ctx) return Error::CryptoError;
    int outl = 0;
    uint8_t tail[16];
    uint8_t tag_copy[kAeadTagLen];
    std::memcpy(tag_copy, tag, kAeadTagLen);
    if (EVP_CipherInit_ex2(a.ctx, nullptr, nullptr, nonce, 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(a.ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagLen), tag_copy) != 1 ||
        !ok(aead_add_aad(a.ctx, aad, n_aad)) ||
        (len && EVP_CipherUpdate(a.ctx, out, &outl, in, int(len)) != 1) ||
        EVP_CipherFinal_ex(a.ctx, tail, &outl) != 1)
        return Error::CryptoError;
    return Error::Ok;
}

void aead_free(Aead& a) {
    EVP_CIPHER_CTX_free(a.ctx);
    a.ctx = nullptr;
    if (a.direct) gcm_functions().freectx(a.direct);
    a.direct = nullptr;
}

} // namespace velk
