// Comparing and wiping byte strings that may hold secrets.
#include "crypto/crypto.h"

#include <openssl/crypto.h>

namespace velk {

bool bytes_equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
    return CRYPTO_memcmp(a, b, n) == 0;
}

void secure_zero(void* p, size_t n) {
    OPENSSL_cleanse(p, n);
}

} // namespace velk
