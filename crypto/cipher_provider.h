// The cipher provider's own functions, which the AES records call instead
// of EVP.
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
#pragma once

#include <openssl/core_dispatch.h>
#include <openssl/evp.h>

#include <atomic>

namespace velk::crypto_detail {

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

// The functions of the provider implementing the fetched cipher `c` under
// the algorithm name `name`; members stay null where there are none.
CipherFunctions find_cipher_functions(EVP_CIPHER* c, const char* name);

// Frees an AES record's EVP context `ctx` and its provider context `direct`
// (with `freectx`, which may be null when `direct` is), either of which may
// be null, and nulls both.
void free_cipher_contexts(evp_cipher_ctx_st*& ctx, void*& direct,
                          OSSL_FUNC_cipher_freectx_fn* freectx);

// Whether records initialised from now on use the provider's functions
// where available (crypto_set_direct).
extern std::atomic<bool> g_direct;

} // namespace velk::crypto_detail
