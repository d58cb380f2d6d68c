// Cryptographic primitives as plain functions over byte spans: SHA-256,
// HMAC-SHA-256, HKDF (RFC 5869) with the TLS 1.3 HKDF-Expand-Label form,
// X25519 (RFC 7748), P-256 points and ECDSA with a deterministic nonce, the
// AES-128 block cipher (QUIC header protection) and AES-128-GCM.
//
// The entry point of the crypto/ folder, which is the only place that sees
// OpenSSL: each primitive is implemented in its own file there, and callers
// include this header alone. They hold the library's contexts only through
// the opaque pointers in the records below.
//
// Records that own a library context (`Sha256`, `Aead`, `HpKey`) are
// move-only and release the context in their destructor; an explicit *_free
// does the same earlier. A record whose init failed holds nothing and may be
// destroyed or re-initialised freely.
#pragma once

#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;
struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace velk {

constexpr size_t kSha256Len = 32;
constexpr size_t kAes128KeyLen = 16;
constexpr size_t kAeadNonceLen = 12;
constexpr size_t kAeadTagLen = 16;
constexpr size_t kX25519Len = 32;
constexpr size_t kP256ScalarLen = 32;
constexpr size_t kP256PointLen = 65; // SEC1 uncompressed: 0x04 || X || Y

// ---------------------------------------------------------------------------
// SHA-256

// One-shot digest of `data` into `out` (32 bytes). Returns Ok, OutOfMemory or
// CryptoError (library failure).
Error sha256(ByteSpan data, uint8_t out[kSha256Len]);

// Incremental SHA-256 whose state can be copied (transcript snapshots).
// `peek` is where sha256_peek finishes a copy of the state, kept for the
// next peek; so one record is never peeked from two threads at once.
struct Sha256 {
    evp_md_ctx_st* ctx = nullptr;
    mutable evp_md_ctx_st* peek = nullptr;

    Sha256() = default;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&& o) noexcept : ctx(o.ctx), peek(o.peek) {
        o.ctx = nullptr;
        o.peek = nullptr;
    }
    Sha256& operator=(Sha256&& o) noexcept;
    ~Sha256();
};

// Starts (or restarts) an empty hash. Returns Ok or OutOfMemory.
Error sha256_init(Sha256& h);
// Absorbs `data`. The state must have been initialised. Returns Ok or
// CryptoError (library failure).
Error sha256_update(Sha256& h, ByteSpan data);
// Makes `dst` an independent copy of `src` (initialised). Returns Ok or
// OutOfMemory; on failure `dst` holds nothing.
Error sha256_copy(Sha256& dst, const Sha256& src);
// Writes the digest of everything absorbed so far into `out` without ending
// `h`: the running state continues. Returns Ok, OutOfMemory or CryptoError.
Error sha256_peek(const Sha256& h, uint8_t out[kSha256Len]);
// Releases the context; `h` may be initialised again.
void sha256_free(Sha256& h);

// ---------------------------------------------------------------------------
// HMAC-SHA-256 and HKDF (RFC 5869, RFC 8446 §7.1)

// The functions below fail only when the library cannot allocate its
// context (OutOfMemory) or misbehaves (CryptoError); their inputs are never
// rejected except where a limit is stated. They share one HMAC context per
// thread, which is keyed with the empty key again before they return (or,
// inside an HmacSession, when the session ends), so that no state derived
// from a secret stays behind.

// While a session lives, the functions below leave this thread's HMAC
// context keyed between calls, and the session's end re-keys it once: for a
// caller that runs many derivations in a row (one handshake step), which
// saves a keying per call. Sessions nest; a session belongs to the thread
// that made it and ends in reverse order of creation.
class HmacSession {
  public:
    HmacSession();
    ~HmacSession();
    HmacSession(const HmacSession&) = delete;
    HmacSession& operator=(const HmacSession&) = delete;
};

// HMAC-SHA-256(key, parts[0] || ... || parts[n-1]) into `out` (32 bytes).
// The parts are borrowed for the call only. Returns Ok, OutOfMemory or
// CryptoError.
Error hmac_sha256(ByteSpan key, const ByteSpan* parts, size_t n, uint8_t out[kSha256Len]);
inline Error hmac_sha256(ByteSpan key, ByteSpan data, uint8_t out[kSha256Len]) {
    return hmac_sha256(key, &data, 1, out);
}

// HKDF-Extract(salt, ikm) = HMAC-SHA-256(salt, ikm) into `prk` (32 bytes).
// Returns Ok, OutOfMemory or CryptoError.
Error hkdf_extract(ByteSpan salt, ByteSpan ikm, uint8_t prk[kSha256Len]);

// HKDF-Expand(prk, info, len) into `out`. `len` must be at most 255 * 32,
// else CryptoError and nothing written. Returns Ok, OutOfMemory or CryptoError.
Error hkdf_expand(ByteSpan prk, ByteSpan info, uint8_t* out, size_t len);

// HKDF-Expand-Label of RFC 8446 §7.1: the info is the HkdfLabel
// { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255> }.
// `label` excludes the "tls13 " prefix. Returns Ok; CryptoError when the
// label is longer than 249 bytes, the context longer than 255 bytes or `len`
// above 255 * 32 (nothing written then); OutOfMemory.
Error hkdf_expand_label(ByteSpan secret, const char* label, ByteSpan context, uint8_t* out,
                        size_t len);

// One output of hkdf_expand_labels: HKDF-Expand-Label(secret, label,
// context, len) into `out`.
struct HkdfLabel {
    const char* label;
    ByteSpan context;
    uint8_t* out;
    size_t len;
};

// The `n` outputs of `labels` from one secret, as many hkdf_expand_label
// calls would give them; the secret is keyed into HMAC once. The limits are
// checked for all of them first (CryptoError, nothing written). Returns Ok,
// CryptoError or OutOfMemory; after a failure the outputs are unspecified.
Error hkdf_expand_labels(ByteSpan secret, const HkdfLabel* labels, size_t n);

// Constant-time equality of two byte strings of length `n`.
bool bytes_equal_ct(const uint8_t* a, const uint8_t* b, size_t n);

// Overwrites `n` bytes with zeros in a way the compiler cannot elide.
void secure_zero(void* p, size_t n);

// `n` unpredictable bytes from the library's seeded random generator
// (random.cpp). Errors: CryptoError (the generator failed).
Error random_bytes(uint8_t* out, size_t n);

// ---------------------------------------------------------------------------
// X25519 (RFC 7748)

// Public value of the private scalar `priv` (clamped as RFC 7748 §5 requires
// by the library) into `pub`. Returns Ok, OutOfMemory or CryptoError.
Error x25519_public(const uint8_t priv[kX25519Len], uint8_t pub[kX25519Len]);

// Shared secret of `priv` and the peer's public value `peer` into `out`.
// Returns Ok; IdentityElement when the result is 32 zero bytes (a peer value
// of small order, RFC 7748 §6.1; `out` is then zeroed); OutOfMemory.
// Importing a raw private value makes the library compute its public value
// too, so this costs two scalar multiplications; a key pair that is used
// for a secret is cheaper as an X25519Key.
Error x25519_shared(const uint8_t priv[kX25519Len], const uint8_t peer[kX25519Len],
                    uint8_t out[kX25519Len]);

// An X25519 key pair held by the library: made once from the private value
// (one scalar multiplication, which also gives the public value) and then
// used for shared secrets (one scalar multiplication each). Move-only; the
// destructor or x25519_key_free releases it, and the library clears its copy
// of the private value then.
struct X25519Key {
    evp_pkey_st* pkey = nullptr;

    X25519Key() = default;
    X25519Key(const X25519Key&) = delete;
    X25519Key& operator=(const X25519Key&) = delete;
    X25519Key(X25519Key&& o) noexcept : pkey(o.pkey) { o.pkey = nullptr; }
    X25519Key& operator=(X25519Key&& o) noexcept;
    ~X25519Key();
};

// Makes `key` from the private value `priv` (clamped by the library),
// replacing what it held, and writes its public value to `pub`. The caller
// may wipe `priv` afterwards. Returns Ok, OutOfMemory or CryptoError; on
// failure `key` holds nothing.
Error x25519_key_init(X25519Key& key, const uint8_t priv[kX25519Len], uint8_t pub[kX25519Len]);

// Shared secret of `key` and the peer's public value `peer` into `out`, with
// the results of x25519_shared (IdentityElement for a small-order peer, `out`
// zeroed); CryptoError when `key` holds nothing.
Error x25519_key_shared(const X25519Key& key, const uint8_t peer[kX25519Len],
                        uint8_t out[kX25519Len]);

void x25519_key_free(X25519Key& key);

// ---------------------------------------------------------------------------
// P-256 (secp256r1) and ECDSA with SHA-256

// An affine point, coordinates big-endian.
struct P256Point {
    uint8_t x[32];
    uint8_t y[32];
};

// Decodes a SEC1 uncompressed point (exactly 65 bytes, 0x04 || X || Y) and
// checks that it lies on the curve (coordinates below p). Returns Ok or
// CryptoError (wrong length or prefix, off the curve); OutOfMemory.
Error p256_point_decode(ByteSpan in, P256Point& out);
// Writes the uncompressed encoding of `p` (65 bytes).
void p256_point_encode(const P256Point& p, uint8_t out[kP256PointLen]);

// True when the 32-byte big-endian value is a canonical scalar, below the
// group order n (zero included; callers that need 1 <= d check that too).
bool p256_scalar_below_order(const uint8_t s[kP256ScalarLen]);

// Public point d × G of the private scalar `d` (big-endian) as 65 uncompressed
// bytes. Returns Ok; CryptoError when d >= n; IdentityElement when d is zero;
// OutOfMemory.
Error p256_public_from_scalar(const uint8_t d[kP256ScalarLen], uint8_t pub[kP256PointLen]);

// The HMAC-SHA-256 DRBG in the manner of RFC 6979 §3.2, keyed from
// V = 32 × 0x01, K = 32 × 0x00 and the blocks M = V || b || input with the
// separator b = 0x00 then 0x01. Writes the first output T (32 bytes) that is
// below the group order n; `accept_zero` false also skips T = 0. Each skip
// re-keys with K = HMAC(K, V || 0x00), V = HMAC(K, V). `input` is at most
// 128 bytes (else CryptoError). Returns Ok, CryptoError or OutOfMemory.
Error p256_drbg_scalar(ByteSpan input, bool accept_zero, uint8_t out[kP256ScalarLen]);

// Signing scalar from a 32-byte seed: the DRBG above with
// input = seed || 32 × 0x01 || 32 × 0x00; the zero scalar is a failure.
// Writes the scalar and its public point. Returns Ok, IdentityElement (zero
// scalar) or OutOfMemory.
Error p256_scalar_from_seed(const uint8_t seed[32], uint8_t d[kP256ScalarLen],
                            uint8_t pub[kP256PointLen]);

// Deterministic ECDSA-SHA-256 signature of the 32-byte digest `h` with the
// private scalar `d` (1 <= d < n). The nonce k is the DRBG output for
// input = 32 × 0x00 || d || h, taken from 1..n-1; should r or s come out zero,
// the DRBG continues. The arithmetic on d and k is constant-time (k⁻¹ by
// exponentiation, s by libcrypto's ECDSA signing with the nonce given).
// Writes r and s, 32 bytes big-endian each. Returns Ok, CryptoError (d out
// of range, or libcrypto refused to sign) or OutOfMemory.
Error p256_ecdsa_sign(const uint8_t d[kP256ScalarLen], const uint8_t h[kSha256Len], uint8_t r[32],
                      uint8_t s[32]);

// The signing step with a caller-chosen nonce k (1 <= k < n): r = x(kG) mod n,
// s = k⁻¹(e + r·d) mod n. Exists for checking published vectors; a reused or
// predictable k reveals the private key, so handshakes use p256_ecdsa_sign.
// Returns Ok, CryptoError (d or k out of range, r or s zero) or OutOfMemory.
Error p256_ecdsa_sign_with_nonce(const uint8_t d[kP256ScalarLen], const uint8_t h[kSha256Len],
                                 const uint8_t k[kP256ScalarLen], uint8_t r[32], uint8_t s[32]);

// Verifies the ECDSA-SHA-256 signature (r, s: 32 bytes big-endian each) over
// the digest `h` with the public point `pub` (65 uncompressed bytes). Returns
// Ok when valid; CryptoError for a bad signature, r or s outside 1..n-1, or a
// point that is not on the curve; OutOfMemory.
Error p256_ecdsa_verify(const uint8_t pub[kP256PointLen], const uint8_t h[kSha256Len],
                        const uint8_t r[32], const uint8_t s[32]);

// The longest DER ECDSA-Sig-Value of two 32-byte values: a SEQUENCE header
// and two INTEGERs of at most 33 bytes, short-form lengths throughout.
constexpr size_t kEcdsaDerMaxLen = 72;

// Writes the DER ECDSA-Sig-Value SEQUENCE { r INTEGER, s INTEGER } of (r, s),
// each a 32-byte big-endian value, in minimal form (leading zero bytes
// dropped, 0x00 prepended before a byte with its top bit set); returns its
// length, at most kEcdsaDerMaxLen.
size_t ecdsa_der_encode(const uint8_t r[32], const uint8_t s[32], uint8_t out[kEcdsaDerMaxLen]);

// Reads a DER ECDSA-Sig-Value into r and s (32 bytes big-endian each,
// left-padded with zeros): a SEQUENCE filling `der` whose one-byte length
// (below 0x80) exactly covers two INTEGERs of 1..33 bytes, a 33-byte one
// starting with 0x00. Returns Ok or InvalidEncoding (r and s unspecified).
Error ecdsa_der_decode(ByteSpan der, uint8_t r[32], uint8_t s[32]);

// ---------------------------------------------------------------------------
// Private keys from files

// The private scalar of an unencrypted P-256 key in DER: a PKCS#8
// PrivateKeyInfo (RFC 5208 §5) or a SEC1 ECPrivateKey (RFC 5915 §3). Writes
// the 32-byte big-endian scalar d (1 <= d < n) to `d`; the caller wipes it
// after use. Returns Ok; CryptoError when `der` is a private key of another
// kind or curve (RSA, P-384, ...); InvalidEncoding when it is no unencrypted
// private key at all (`d` is zeroed on every failure); OutOfMemory.
Error p256_scalar_from_private_key_der(ByteSpan der, uint8_t d[kP256ScalarLen]);

// ---------------------------------------------------------------------------
// Cipher contexts of the AES records

namespace crypto_detail {

// Each frees what an HpKey or an Aead holds (either pointer may be null)
// and nulls both; defined beside the record's cipher.
void hp_context_free(evp_cipher_ctx_st*& ctx, void*& direct);
void aead_context_free(evp_cipher_ctx_st*& ctx, void*& direct);

// What an AES record owns: the cipher provider's own context (`direct`,
// driven through the provider's functions) or an EVP context (`ctx`), never
// both. Move-only; `Free` releases them on destruction and before a move
// replaces them.
template <void (*Free)(evp_cipher_ctx_st*&, void*&)> struct CipherContext {
    evp_cipher_ctx_st* ctx = nullptr;
    void* direct = nullptr;

    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    CipherContext(CipherContext&& o) noexcept : ctx(o.ctx), direct(o.direct) {
        o.ctx = nullptr;
        o.direct = nullptr;
    }
    CipherContext& operator=(CipherContext&& o) noexcept {
        if (this != &o) {
            Free(ctx, direct);
            ctx = o.ctx;
            direct = o.direct;
            o.ctx = nullptr;
            o.direct = nullptr;
        }
        return *this;
    }
    ~CipherContext() { Free(ctx, direct); }
};

} // namespace crypto_detail

// ---------------------------------------------------------------------------
// AES-128 block cipher (header protection mask)

// An expanded AES-128 key used for single-block (ECB) encryption. Like Aead
// below, it holds either the cipher provider's own context (driven through
// the provider's functions) or an EVP context.
struct HpKey : crypto_detail::CipherContext<crypto_detail::hp_context_free> {};

// Whether this process's libcrypto lets HpKey records use the provider's
// functions directly (found once; they must give a known answer first).
bool hp_direct_available();

// Expands `key` (16 bytes) into `hp`, replacing what it held. Returns Ok,
// OutOfMemory or CryptoError.
Error hp_key_init(HpKey& hp, const uint8_t key[kAes128KeyLen]);
// out = AES-128(key, in), one 16-byte block; no allocation. Returns Ok or
// CryptoError (uninitialised key, library failure).
Error hp_key_encrypt_block(HpKey& hp, const uint8_t in[16], uint8_t out[16]);
inline void hp_key_free(HpKey& hp) {
    crypto_detail::hp_context_free(hp.ctx, hp.direct);
}

// ---------------------------------------------------------------------------
// AES-128-GCM

// An AES-128-GCM key, expanded once; sealing and opening with it allocate
// nothing. One record serves both directions. It holds either the cipher
// provider's own context, driven through the provider's functions (cheaper
// per call), or an EVP context where those cannot be used.
struct Aead : crypto_detail::CipherContext<crypto_detail::aead_context_free> {};

// Whether this process's libcrypto lets Aead records use the provider's
// functions directly (found once; they must give a known answer first).
bool aead_direct_available();

// Whether Aead and HpKey records initialised from now on use the provider's
// functions where available (the default) or EVP. Both give the same
// results; the switch exists so that tests can check the EVP path too.
void crypto_set_direct(bool on);

// Expands `key` (16 bytes) into `a`, replacing what it held. Returns Ok,
// OutOfMemory or CryptoError.
Error aead_init(Aead& a, const uint8_t key[kAes128KeyLen]);

// Encrypts `len` bytes from `in` to `out` (the same pointer for in place)
// under the 12-byte nonce, with the concatenation of the `n_aad` spans of
// `aad` as associated data, and writes the 16-byte tag to `tag` (which may
// directly follow the output). No allocation. Returns Ok or CryptoError
// (uninitialised key, length too large for the library).
Error aead_seal(Aead& a, const uint8_t nonce[kAeadNonceLen], const ByteSpan* aad, size_t n_aad,
                const uint8_t* in, size_t len, uint8_t* out, uint8_t tag[kAeadTagLen]);
inline Error aead_seal(Aead& a, const uint8_t nonce[kAeadNonceLen], ByteSpan aad, uint8_t* data,
                       size_t len, uint8_t tag[kAeadTagLen]) {
    return aead_seal(a, nonce, &aad, 1, data, len, data, tag);
}

// Decrypts `len` bytes from `in` to `out` (the same pointer for in place)
// and checks `tag`. No allocation. Returns Ok, or CryptoError when
// authentication fails (the `len` bytes at `out` are then unspecified and
// must not be used) or the key is uninitialised.
Error aead_open(Aead& a, const uint8_t nonce[kAeadNonceLen], const ByteSpan* aad, size_t n_aad,
                const uint8_t* in, size_t len, uint8_t* out, const uint8_t tag[kAeadTagLen]);
inline Error aead_open(Aead& a, const uint8_t nonce[kAeadNonceLen], ByteSpan aad, uint8_t* data,
                       size_t len, const uint8_t tag[kAeadTagLen]) {
    return aead_open(a, nonce, &aad, 1, data, len, data, tag);
}

inline void aead_free(Aead& a) {
    crypto_detail::aead_context_free(a.ctx, a.direct);
}

} // namespace velk
