// QUIC packet protection throughput: seal (AES-128-GCM + header protection)
// and open (header protection removal + AES-128-GCM) of 1-RTT packets of
// 1200 and 1350 bytes, in packets per second and MB/s of packet bytes
// (MB = 10^6 bytes, the unit `openssl speed` uses).
//
// It also counts heap allocations made while sealing and opening: this
// binary interposes malloc, calloc and realloc (the library's allocations go
// through them too) and exits with status 1 if any happens in the measured
// loops.
//
// "aead" rows are the bare AES-128-GCM seal of a buffer of the same size,
// measured in the same rounds as a same-load baseline.
//
// Each case runs in several rounds and the best round is reported, which
// keeps the figures steady on a machine shared with other work.
//
// Usage: bench_quic_crypto [seconds per round, default 1] [rounds, default 3]
#include "bench/alloc_count.h"
#include "quic/protection.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velk;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPnOffset = 9; // first byte + 8-byte DCID
constexpr size_t kHeaderLen = kPnOffset + 2;

void write_header(uint8_t* p, uint64_t pn) {
    p[0] = 0x41; // short header, 2-byte packet number, key phase 0
    for (int i = 0; i < 8; i++)
        p[1 + i] = uint8_t(0xD0 + i);
    p[9] = uint8_t(pn >> 8);
    p[10] = uint8_t(pn);
}

struct Result {
    double packets_per_s;
    double mb_per_s;
    unsigned long allocs;
};

// Runs `op(n)` for packet n = 0, 1, ... in batches of 256 until `seconds`
// have passed, counting heap allocations; exits with status 2 naming `what`
// when an operation fails.
template <class Op> Result timed(const char* what, size_t packet_len, double seconds, Op&& op) {
    uint64_t n = 0;
    g_allocs = 0;
    g_counting = true;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    Clock::time_point now;
    do {
        for (int i = 0; i < 256; i++, n++) {
            if (!op(n)) {
                std::fprintf(stderr, "%s failed\n", what);
                std::exit(2);
            }
        }
        now = Clock::now();
    } while (now < deadline);
    g_counting = false;
    double s = std::chrono::duration<double>(now - start).count();
    return {double(n) / s, double(n) * double(packet_len) / s / 1e6, g_allocs.load()};
}

Result bench_seal(PacketKeys& k, size_t packet_len, double seconds) {
    std::vector<uint8_t> pkt(packet_len, 0x5A);
    const size_t payload = packet_len - kHeaderLen - kQuicTagLen;
    return timed("seal", packet_len, seconds, [&](uint64_t n) {
        write_header(pkt.data(), n);
        return ok(protect_packet(k, n, pkt.data(), kPnOffset, kHeaderLen, payload, false));
    });
}

// The bare AEAD on a buffer of the packet's size (no header, no header
// protection): the in-process baseline, measured under the same load.
Result bench_aead(PacketKeys& k, size_t packet_len, double seconds) {
    std::vector<uint8_t> buf(packet_len, 0x5A);
    uint8_t nonce[kQuicIvLen], tag[kQuicTagLen];
    return timed("aead", packet_len, seconds, [&](uint64_t n) {
        packet_nonce(k.iv, n, nonce);
        return ok(aead_seal(k.aead, nonce, ByteSpan(), buf.data(), buf.size(), tag));
    });
}

Result bench_open(PacketKeys& k, size_t packet_len, double seconds) {
    std::vector<uint8_t> pkt(packet_len, 0x5A), out(packet_len);
    const size_t payload = packet_len - kHeaderLen - kQuicTagLen;
    const uint64_t pn = 1000;
    write_header(pkt.data(), pn);
    if (!ok(protect_packet(k, pn, pkt.data(), kPnOffset, kHeaderLen, payload, false))) {
        std::fprintf(stderr, "seal failed\n");
        std::exit(2);
    }
    PnReceiveState space{true, pn - 1};
    return timed("open", packet_len, seconds, [&](uint64_t) {
        OpenedPacket op;
        return ok(open_packet(k, pkt.data(), pkt.size(), kPnOffset, false, PhaseCheck::Zero, space,
                              out.data(), op)) &&
               op.pn == pn;
    });
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (seconds <= 0) seconds = 1.0;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (rounds < 1) rounds = 1;
    uint8_t secret[32];
    for (int i = 0; i < 32; i++)
        secret[i] = uint8_t(i * 7 + 1);
    PacketKeys keys;
    // The first derivation also initialises the library; the second one
    // shows what one key record costs and proves that the counter sees the
    // library's allocations.
    if (!ok(derive_packet_keys(ByteSpan(secret, 32), keys))) {
        std::fprintf(stderr, "key derivation failed\n");
        return 2;
    }
    g_allocs = 0;
    g_counting = true;
    Error e = derive_packet_keys(ByteSpan(secret, 32), keys);
    g_counting = false;
    if (!ok(e)) {
        std::fprintf(stderr, "key derivation failed\n");
        return 2;
    }
    if (g_allocs.load() == 0) {
        std::fprintf(stderr, "allocation counter saw nothing during key setup: not working\n");
        return 2;
    }
    std::printf("heap allocations to derive one key record (once per key): %lu\n", g_allocs.load());
    // Warm up: first use may fetch and cache algorithm state.
    bench_seal(keys, 1200, 0.05);
    bench_open(keys, 1200, 0.05);

    unsigned long allocs = 0;
    std::printf("%-5s %6s %14s %10s %7s\n", "op", "bytes", "packets/s", "MB/s", "allocs");
    for (size_t len : {size_t(1200), size_t(1350)}) {
        Result s{0, 0, 0}, o{0, 0, 0}, a{0, 0, 0};
        for (int r = 0; r < rounds; r++) {
            Result ra = bench_aead(keys, len, seconds);
            if (ra.packets_per_s > a.packets_per_s) a = ra;
            Result rs = bench_seal(keys, len, seconds);
            Result ro = bench_open(keys, len, seconds);
            unsigned long sa = s.allocs + rs.allocs, oa = o.allocs + ro.allocs;
            if (rs.packets_per_s > s.packets_per_s) s = rs;
            if (ro.packets_per_s > o.packets_per_s) o = ro;
            s.allocs = sa;
            o.allocs = oa;
        }
        std::printf("aead  %6zu %14.0f %10.1f %7s\n", len, a.packets_per_s, a.mb_per_s, "-");
        std::printf("seal  %6zu %14.0f %10.1f %7lu\n", len, s.packets_per_s, s.mb_per_s, s.allocs);
        std::printf("open  %6zu %14.0f %10.1f %7lu\n", len, o.packets_per_s, o.mb_per_s, o.allocs);
        allocs += s.allocs + o.allocs;
    }
    if (allocs) {
        std::printf("FAIL: %lu heap allocations while sealing or opening\n", allocs);
        return 1;
    }
    std::printf("heap allocations while sealing and opening: 0\n");
    return 0;
}
