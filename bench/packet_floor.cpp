// The packet-protection floor of a traffic shape: the time to seal and then
// open a given number of 1-RTT short-header packets of a given average size,
// each way, with the project's packet-protection code (AES-128-GCM and
// header protection) and nothing else. The benchmarks that move data through
// a connection count their datagrams and bytes and ask this program what
// share of their time the cryptography alone would take. AEAD and header
// protection cost a constant per packet plus an amount per byte, so the
// average size gives the same total as the real sizes.
//
// Prints the best of a few rounds, in milliseconds, on one line:
//   packet_floor: <ms> ms for <n> x <bytes> B and <n> x <bytes> B
//
// Usage: bench_packet_floor [packets size [packets size]]
//        (default: 10000 packets of 1200 bytes one way, none the other)
#include "bench/packet_seal.h"
#include "quic/protection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velk;

namespace {

void must(bool cond, const char* what) {
    if (!cond) {
        std::fprintf(stderr, "bench_packet_floor: %s failed\n", what);
        std::exit(2);
    }
}

size_t arg(int argc, char** argv, int i, size_t fallback) {
    return argc > i ? size_t(std::strtoull(argv[i], nullptr, 10)) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    const size_t n1 = arg(argc, argv, 1, 10000), s1 = arg(argc, argv, 2, 1200);
    const size_t n2 = arg(argc, argv, 3, 0), s2 = arg(argc, argv, 4, 1200);
    constexpr size_t kMinSize = 9 + kQuicMinProtectedFromPn; // room for the sample
    if (s1 < kMinSize || s2 < kMinSize || s1 > 65535 || s2 > 65535) {
        std::fprintf(stderr, "bench_packet_floor: sizes must be %zu..65535 bytes\n", kMinSize);
        return 2;
    }
    uint8_t secret[32] = {9};
    PacketKeys keys;
    must(ok(derive_packet_keys(ByteSpan(secret, 32), keys)), "keys");
    double best = 1e30;
    for (int round = 0; round < 3; round++) {
        const double t = seal_and_open_seconds(keys, n1, s1) + seal_and_open_seconds(keys, n2, s2);
        if (t < best) best = t;
    }
    std::printf("packet_floor: %.3f ms for %zu x %zu B and %zu x %zu B\n", best * 1e3, n1, s1, n2,
                s2);
    return 0;
}
