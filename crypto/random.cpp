// Unpredictable bytes from the library's seeded random generator.
#include "crypto/crypto.h"

#include <openssl/rand.h>

#include <climits>

namespace velk {

Error random_bytes(uint8_t* out, size_t n) {
    if (n > size_t(INT_MAX)) return Error::CryptoError;
    return RAND_bytes(out, int(n)) == 1 ? Error::Ok : Error::CryptoError;
}

} // namespace velk
