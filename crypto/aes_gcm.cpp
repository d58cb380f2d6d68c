// AES-128-GCM (Aead): the provider's GCM functions, checked against a known
// answer, or EVP; sealing and opening allocate nothing.
#include "crypto/crypto.h"

#include "crypto/algorithms.h"
#include "crypto/cipher_provider.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>

namespace velk {

using namespace crypto_detail;

namespace {

// Declared ahead so that the known-answer check runs the very sealing path the records use.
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
    // The key goes in alone and direct_seal adds the nonce afterwards, the same two steps as
    // aead_init followed by aead_seal. Input and output are both `data`, so in-place sealing is
    // covered as well.
    const bool good = f.encrypt_init(ctx, zero, kAes128KeyLen, nullptr, 0, nullptr) == 1 &&
                      ok(direct_seal(f, ctx, zero, nullptr, 0, data, 16, data, tag)) &&
                      std::memcmp(data, kCipher, 16) == 0 && std::memcmp(tag, kTag, 16) == 0;
    f.freectx(ctx);
    return good;
}

// `cipher` is not required here, because this file drives GCM through update and final; the
// one-shot function serves the ECB code.
bool gcm_complete(const CipherFunctions& f) {
    return f.provctx && f.newctx && f.freectx && f.encrypt_init && f.decrypt_init && f.update &&
           f.final && f.get_ctx_params && f.set_ctx_params;
}

// The provider's AES-128-GCM functions, found once per process (the fetched
// cipher keeps its provider loaded); all null when they cannot be used.
const CipherFunctions& gcm_functions() {
    static const CipherFunctions f = [] {
        CipherFunctions found = find_cipher_functions(cipher_aes128_gcm(), "AES-128-GCM");
        // The completeness test must come first: the known-answer check calls the pointers without
        // testing them. It takes `found` as an argument, since calling gcm_functions() here would
        // re-enter the static's own initialisation.
        return gcm_complete(found) && direct_known_answer(found) ? found : CipherFunctions{};
    }();
    return f;
}

// Consulted only when a record is initialised; afterwards the record's own pointers decide its
// path. With the switch off, the provider lookup is not even started.
bool use_direct() {
    return g_direct.load(std::memory_order_relaxed) && gcm_functions().provctx;
}

// Builds one parameter entry that borrows `tag`, so the tag bytes must outlive the array holding
// it. Sealing uses it to fetch the tag, opening to supply the expected one.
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

// Feeds the associated data and then the payload, the order GCM needs because its tag hashes them
// in that sequence. A null output pointer marks the bytes as associated data. Spans of 5 and 0
// bytes with a 20-byte payload make two update calls: 5 bytes without output, then 20 with it.
Error direct_add(const CipherFunctions& f, void* ctx, const ByteSpan* aad, size_t n_aad,
                 const uint8_t* in, size_t len, uint8_t* out) {
    size_t outl = 0;
    for (size_t i = 0; i < n_aad; i++) {
        // An empty span adds nothing to the tag, and its pointer may be null, so it is not passed
        // on.
        if (aad[i].len == 0) continue;
        if (f.update(ctx, nullptr, &outl, size_t(aad[i].len), aad[i].ptr, size_t(aad[i].len)) != 1)
            return Error::CryptoError;
    }
    // GCM produces as many bytes as it takes in, so `len` also serves as the output capacity and
    // `outl` needs no check.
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
    // GCM has no padding and final yields no further bytes; `tail` only gives the call a valid
    // place to write.
    uint8_t tail[16];
    size_t outl = 0;
    OSSL_PARAM params[2] = {tag_param(tag), OSSL_PARAM_END};
    // The tag exists only once final has run, so the request for it has to come second.
    if (f.final(ctx, tail, &outl, sizeof tail) != 1 || f.get_ctx_params(ctx, params) != 1)
        return Error::CryptoError;
    return Error::Ok;
}

Error direct_open(const CipherFunctions& f, void* ctx, const uint8_t nonce[kAeadNonceLen],
                  const ByteSpan* aad, size_t n_aad, const uint8_t* in, size_t len, uint8_t* out,
                  const uint8_t tag[kAeadTagLen]) {
    OSSL_PARAM params[2] = {tag_param(tag), OSSL_PARAM_END};
    // The direction is set before the tag, as an expected tag belongs to a decryption. The tag in
    // turn must be in place before final, which compares it.
    if (f.decrypt_init(ctx, nullptr, 0, nonce, kAeadNonceLen, nullptr) != 1 ||
        f.set_ctx_params(ctx, params) != 1)
        return Error::CryptoError;
    // This already writes plaintext to `out`, before the tag has been checked; only the result of
    // final says whether it may be used.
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
        // EVP takes lengths as int, so a span of 2^31 bytes or more would not survive the cast.
        // One such span fails the whole call.
        if (aad[i].len > uint64_t(INT_MAX) ||
            EVP_CipherUpdate(ctx, nullptr, &outl, aad[i].ptr, int(aad[i].len)) != 1)
            return Error::CryptoError;
    }
    return Error::Ok;
}

} // namespace

// Reports what the library can do, whatever crypto_set_direct has chosen. The first call may run
// the lookup and the known-answer check.
bool aead_direct_available() {
    return gcm_functions().provctx != nullptr;
}

Error aead_init(Aead& a, const uint8_t key[kAes128KeyLen]) {
    // Releasing the old contexts first means that each failure return below leaves the record
    // empty, not holding the previous key.
    aead_free(a);
    EVP_CIPHER* c = cipher_aes128_gcm();
    if (!c) return Error::CryptoError;
    if (use_direct()) {
        const CipherFunctions& f = gcm_functions();
        a.direct = f.newctx(f.provctx);
        if (!a.direct) return Error::OutOfMemory;
        // No nonce yet: each seal or open supplies its own. Setting the key for encryption serves
        // opening too, because GCM runs AES forwards in both directions.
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
    // Checked before the path is chosen, so both paths refuse the same lengths although the
    // provider's functions take size_t.
    if (len > size_t(INT_MAX)) return Error::CryptoError;
    // A provider context must be driven by the table that created it, so this tests the record and
    // not the global switch.
    if (a.direct)
        return direct_seal(gcm_functions(), a.direct, nonce, aad, n_aad, in, len, out, tag);
    // Both pointers are null after a failed init, a free or a move.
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
    // The control call takes a non-const pointer, so it gets a copy and the caller's tag stays
    // untouched.
    uint8_t tag_copy[kAeadTagLen];
    std::memcpy(tag_copy, tag, kAeadTagLen);
    // The chain stops at the first failure and its order matters: direction and nonce, expected
    // tag, associated data, ciphertext, then final, which checks the tag.
    if (EVP_CipherInit_ex2(a.ctx, nullptr, nullptr, nonce, 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(a.ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagLen), tag_copy) != 1 ||
        !ok(aead_add_aad(a.ctx, aad, n_aad)) ||
        (len && EVP_CipherUpdate(a.ctx, out, &outl, in, int(len)) != 1) ||
        EVP_CipherFinal_ex(a.ctx, tail, &outl) != 1)
        return Error::CryptoError;
    return Error::Ok;
}

// The table is consulted only when there is a provider context, so destroying an empty or EVP
// record never triggers the lookup.
void crypto_detail::aead_context_free(evp_cipher_ctx_st*& ctx, void*& direct) {
    free_cipher_contexts(ctx, direct, direct ? gcm_functions().freectx : nullptr);
}

} // namespace velk
