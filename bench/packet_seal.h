// The packet-protection loop the C++ benchmarks measure traffic against:
// seal and then open 1-RTT short-header packets (8-byte connection ID,
// 2-byte packet number) with the project's packet-protection code alone.
#pragma once

#include "quic/protection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Seconds to seal and open `count` packets of `size` bytes with `k`. Exits
// with status 2 should sealing or opening fail.
inline double seal_and_open_seconds(velk::PacketKeys& k, size_t count, size_t size) {
    using namespace velk;
    constexpr size_t kPnOffset = 9, kHeaderLen = kPnOffset + 2;
    std::vector<uint8_t> pkt(size, 0x5A), out(size);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; i++) {
        const uint64_t pn = 1000 + i;
        pkt[0] = 0x41;
        std::memset(pkt.data() + 1, 0xD0, 8);
        pkt[9] = uint8_t(pn >> 8);
        pkt[10] = uint8_t(pn);
        PnReceiveState space{true, pn - 1};
        OpenedPacket op;
        if (!ok(protect_packet(k, pn, pkt.data(), kPnOffset, kHeaderLen,
                               size - kHeaderLen - kQuicTagLen, false)) ||
            !ok(open_packet(k, pkt.data(), size, kPnOffset, false, PhaseCheck::Zero, space,
                            out.data(), op))) {
            std::fprintf(stderr, "packet protection failed in the benchmark loop\n");
            std::exit(2);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
