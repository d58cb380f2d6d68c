// The cryptographic floor of one QUIC handshake with this project's suite,
// measured with the same libcrypto the engines use: two X25519 key pairs and
// two shared secrets (one per side), one ECDSA P-256 signature (the server's
// CertificateVerify) and one verification (the client's). Prints the best
// microseconds per handshake over a few rounds.
//
// Each primitive is called the cheapest correct way, the way the engines
// call it: a key pair is kept as an X25519Key and its secret derived from
// it (one scalar multiplication for the pair, one for the secret), and the
// signature and verification are the engines' own functions.
//
// Usage: bench_handshake_floor [iterations per round, default 2000]
#include "crypto/crypto.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace velk;

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 2000;
    uint8_t seed[32] = {1}, d[32], pub[65], h[32] = {2};
    if (p256_scalar_from_seed(seed, d, pub) != Error::Ok) return 1;
    uint8_t a_priv[32] = {3}, b_priv[32] = {4};
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < iterations; i++) {
            uint8_t a_pub[32], b_pub[32], s1[32], s2[32], r[32], s[32];
            X25519Key a, b;
            a_priv[31] = uint8_t(i);
            if (x25519_key_init(a, a_priv, a_pub) != Error::Ok ||
                x25519_key_init(b, b_priv, b_pub) != Error::Ok ||
                x25519_key_shared(a, b_pub, s1) != Error::Ok ||
                x25519_key_shared(b, a_pub, s2) != Error::Ok)
                return 1;
            h[0] = uint8_t(i);
            if (p256_ecdsa_sign(d, h, r, s) != Error::Ok ||
                p256_ecdsa_verify(pub, h, r, s) != Error::Ok)
                return 1;
        }
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        const double per = took.count() / double(iterations);
        if (per < best) best = per;
    }
    std::printf("handshake_floor: %.1f us per handshake (2 X25519 pairs + 2 shared secrets, "
                "1 ECDSA P-256 sign + 1 verify)\n",
                best);
    return 0;
}
