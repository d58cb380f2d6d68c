// The AES-128 block cipher for header protection masks (HpKey): the
// provider's ECB functions, checked against a known answer, or EVP.
#include "crypto/crypto.h"

#include "crypto/algorithms.h"
#include "crypto/cipher_provider.h"

#include <openssl/evp.h>

#include <cstring>

namespace velk {

using namespace crypto_detail;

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

void crypto_detail::hp_context_free(evp_cipher_ctx_st*& ctx, void*& direct) {
    free_cipher_contexts(ctx, direct, direct ? ecb_functions().freectx : nullptr);
}

} // namespace velk
