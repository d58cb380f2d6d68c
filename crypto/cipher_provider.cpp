// Finding the cipher provider's functions for a fetched cipher, and the
// switch between them and EVP.
#include "crypto/cipher_provider.h"

#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstring>

namespace velk {

namespace crypto_detail {

namespace {

// Whether the colon-separated `names` list one that equals `name`, ignoring
// case (how providers list an algorithm's names).
bool names_include(const char* names, const char* name) {
    const size_t n = std::strlen(name);
    for (const char* p = names; p && *p;) {
        const char* end = std::strchr(p, ':');
        const size_t len = end ? size_t(end - p) : std::strlen(p);
        // The lengths must agree as well, so a search for AES-128-GCM (11 characters) does not
        // stop at AES-128-GCM-SIV (15).
        if (len == n && OPENSSL_strncasecmp(p, name, n) == 0) return true;
        // The last name has no colon after it, and the null pointer then ends the loop.
        p = end ? end + 1 : nullptr;
    }
    return false;
}

// Stores one table entry in its typed member. Entries may come in any order, and ids not used here
// are ignored.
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

} // namespace

CipherFunctions find_cipher_functions(EVP_CIPHER* c, const char* name) {
    CipherFunctions f;
    const OSSL_PROVIDER* prov = c ? EVP_CIPHER_get0_provider(c) : nullptr;
    // A null cipher, from a failed fetch, gives an all-null table, which callers take as the sign
    // to use EVP.
    if (!prov) return f;
    int no_store = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_store);
    // The algorithm list ends at a null name and each function table at id 0; a null list skips
    // the loop.
    for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; a++) {
        if (!names_include(a->algorithm_names, name)) continue;
        for (const OSSL_DISPATCH* d = a->implementation; d && d->function_id; d++)
            take_function(f, d);
        // Only the first matching entry is read, so functions of two implementations never mix in
        // one table.
        break;
    }
    // The function pointers have been copied out by now, so the list can be handed back.
    if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    // Set even when no name matched, so a non-null `provctx` from here does not prove that
    // functions were found; callers test the members they need.
    f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    return f;
}

// Nulling both references makes a second call harmless. EVP_CIPHER_CTX_free accepts null, while
// `freectx` is reached only with a live context.
void free_cipher_contexts(evp_cipher_ctx_st*& ctx, void*& direct,
                          OSSL_FUNC_cipher_freectx_fn* freectx) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
    if (direct) freectx(direct);
    direct = nullptr;
}

// Initialised at compile time, so it already reads true while other static objects are being
// constructed.
std::atomic<bool> g_direct{true};

} // namespace crypto_detail

void crypto_set_direct(bool on) {
    // Relaxed order is enough, since the flag publishes no other data.
    crypto_detail::g_direct.store(on, std::memory_order_relaxed);
}

} // namespace velk
