// The deterministic scalar generator: an HMAC-SHA-256 DRBG in the manner of
// RFC 6979, and signing scalars made from a seed with it.
#include "crypto/drbg.h"

#include "crypto/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace velk {

namespace crypto_detail {

namespace {

// HMAC_K(parts) into `out` (V or K); K is keyed only when it changed since
// the last MAC.
Error drbg_hmac(Drbg& d, const ByteSpan* parts, size_t n, uint8_t out[32]) {
    Error e = d.keyed ? d.mac.again(parts, n, out) : d.mac.mac(ByteSpan(d.k, 32), parts, n, out);
    // Writing K leaves the context keyed with the old one, so a MAC into `d.k` clears the flag and
    // the next call keys afresh. A failed MAC clears it too.
    d.keyed = ok(e) && out != d.k;
    return e;
}

// V = HMAC_K(V).
Error drbg_update_v(Drbg& d) {
    const ByteSpan v(d.v, 32);
    return drbg_hmac(d, &v, 1, d.v);
}

} // namespace

// Needs a newly made Drbg: `keyed` is not reset here, and if it were still set the first MAC would
// run under the old key instead of the zeroed K.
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

Error drbg_reject(Drbg& d) {
    const uint8_t zero = 0;
    ByteSpan m[2] = {ByteSpan(d.v, 32), ByteSpan(&zero, 1)};
    Error e = drbg_hmac(d, m, 2, d.k);
    if (ok(e)) e = drbg_update_v(d);
    return e;
}

// An accepted T stays in `d.v` without re-keying, so a caller that discards it calls drbg_reject
// before asking again. `out` is written only on success.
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

} // namespace crypto_detail

Error p256_drbg_scalar(ByteSpan input, bool accept_zero, uint8_t out[kP256ScalarLen]) {
    if (input.len > 128) return Error::CryptoError;
    crypto_detail::Drbg d;
    Error e = crypto_detail::drbg_init(d, input);
    if (ok(e)) e = crypto_detail::drbg_next(d, accept_zero, out);
    return e;
}

Error p256_scalar_from_seed(const uint8_t seed[32], uint8_t d[kP256ScalarLen],
                            uint8_t pub[kP256PointLen]) {
    uint8_t input[96];
    std::memcpy(input, seed, 32);
    std::memset(input + 32, 0x01, 32);
    std::memset(input + 64, 0x00, 32);
    Error e = p256_drbg_scalar(ByteSpan(input, sizeof input), true, d);
    // Cleared before the result is checked, so the copy of the seed goes on failure as well.
    OPENSSL_cleanse(input, sizeof input);
    if (!ok(e)) return e;
    e = p256_public_from_scalar(d, pub);
    // By now `d` holds the private scalar; it is wiped so that a failed call leaves no scalar
    // without its public point.
    if (!ok(e)) OPENSSL_cleanse(d, kP256ScalarLen);
    return e;
}

} // namespace velk
