// Peer-supplied key material: a P-256 public point (the leaf key), an ECDSA
// signature over a digest, and an X25519 public value. Every input must be
// accepted or rejected with an error kind, and a signature made by us must
// verify under our own key whatever the digest.
// Input layout (missing bytes read as zero): 65-byte point, 32-byte r,
// 32-byte s, 32-byte digest, 32-byte X25519 value.
#include "crypto/crypto.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t in[65 + 32 * 4] = {};
    std::memcpy(in, data, size < sizeof in ? size : sizeof in);
    const uint8_t* point = in;
    const uint8_t* r = in + 65;
    const uint8_t* s = in + 97;
    const uint8_t* h = in + 129;
    const uint8_t* u = in + 161;

    P256Point p;
    Error e = p256_point_decode(ByteSpan(point, kP256PointLen), p);
    if (e != Error::Ok && e != Error::CryptoError) std::abort();
    // Shorter encodings of the same bytes are never points.
    if (size < kP256PointLen && ok(p256_point_decode(ByteSpan(data, size), p))) std::abort();
    e = p256_ecdsa_verify(point, h, r, s);
    if (e != Error::Ok && e != Error::CryptoError) std::abort();

    uint8_t shared[32];
    static const uint8_t priv[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d,
                                     0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                                     0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a,
                                     0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
    e = x25519_shared(priv, u, shared);
    if (e != Error::Ok && e != Error::IdentityElement) std::abort();

    // Our own signature over the fuzzed digest, with a key from the fuzzed
    // seed, always verifies.
    uint8_t d[32], pub[65], rr[32], ss[32];
    if (ok(p256_scalar_from_seed(r, d, pub))) {
        if (!ok(p256_ecdsa_sign(d, h, rr, ss)) || !ok(p256_ecdsa_verify(pub, h, rr, ss)))
            std::abort();
    }
    return 0;
}
