// 4 MiB downloads between a velk client and a velk server over a simulated
// path (lossy_link.h) that drops, duplicates and reorders datagrams in
// fixed, seeded patterns. Each transfer must complete with the body
// intact; the simulated round trips it took are printed.
#include "tests/cpp/quic/lossy_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

constexpr size_t kBody = size_t(4) << 20;

std::string body_bytes() {
    std::string s(kBody, '\0');
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < s.size(); i++) {
        x = x * 1664525u + 1013904223u;
        s[i] = char(x >> 24);
    }
    return s;
}

const std::string& body() {
    static const std::string b = body_bytes();
    return b;
}

// Windows of 2 MiB (so that the congestion window, not flow control, sets
// the pace) and a 60 s idle timeout on both sides.
void open_sim(LossySim& sim) {
    sim.open_with_windows(2 << 20);
}

struct Outcome {
    bool done = false;
    double round_trips = 0;
    QuicRecoveryStats server, client;
    uint64_t dropped = 0;
};

// Runs one download under `policy` and checks the body.
Outcome download(const char* name, SimPolicy policy) {
    Outcome o;
    LossySim sim;
    sim.policy = std::move(policy);
    open_sim(sim);
    if (::testing::Test::HasFatalFailure()) return o;
    Download dl;
    dl.body = body();
    dl.install(sim);
    o.done = sim.run_until([&] { return dl.done(); });
    EXPECT_TRUE(o.done) << name << ": stopped at " << dl.received.size() << " bytes after "
                        << sim.round_trips() << " round trips; client "
                        << kind_name(sim.link.client_error) << ", server "
                        << kind_name(sim.link.server_error);
    EXPECT_EQ(sim.link.client_error, Error::Ok);
    EXPECT_EQ(sim.link.server_error, Error::Ok);
    EXPECT_TRUE(dl.received == dl.body)
        << name << ": body differs (" << dl.received.size() << " bytes)";
    o.round_trips = sim.round_trips();
    if (sim.server()) o.server = sim.server()->stats;
    o.client = sim.client()->stats;
    o.dropped = sim.dropped[0] + sim.dropped[1];
    std::printf("[ lossy    ] %-28s %7.1f round trips, %5llu datagrams dropped, server: %5llu "
                "packets lost, %8llu stream bytes resent, %3llu congestion events, %3llu probe "
                "timeouts\n",
                name, o.round_trips, (unsigned long long)o.dropped,
                (unsigned long long)o.server.packets_lost,
                (unsigned long long)o.server.stream_bytes_resent,
                (unsigned long long)o.server.congestion_events,
                (unsigned long long)o.server.probe_timeouts);
    return o;
}

} // namespace

TEST(LossyTransfer, LosslessPathSendsNothingTwice) {
    const Outcome o = download("lossless", lossless());
    ASSERT_TRUE(o.done);
    for (const QuicRecoveryStats& s : {o.server, o.client}) {
        EXPECT_EQ(s.packets_lost, 0u);
        EXPECT_EQ(s.stream_bytes_resent, 0u);
        EXPECT_EQ(s.probe_timeouts, 0u);
        EXPECT_EQ(s.congestion_events, 0u);
        EXPECT_EQ(s.stream_bytes_received_twice, 0u);
    }
}

TEST(LossyTransfer, EveryHandshakeDatagramDroppedOnceInTurn) {
    // The datagrams sent until both sides are confirmed, on a lossless path.
    uint64_t handshake = 0;
    {
        LossySim sim;
        open_sim(sim);
        ASSERT_TRUE(sim.run_until([&] {
            return sim.server() && quic_handshake_confirmed(*sim.client()) &&
                   quic_handshake_confirmed(*sim.server());
        }));
        handshake = sim.global;
    }
    ASSERT_GE(handshake, 4u);
    for (uint64_t k = 0; k < handshake; k++) {
        const std::string name = "handshake datagram " + std::to_string(k);
        download(name.c_str(), [k](SimDirection, uint64_t, uint64_t global) {
            SimFate f;
            if (global == k) f.copies = 0;
            return f;
        });
    }
}

TEST(LossyTransfer, RandomLoss) {
    struct Case {
        const char* name;
        double rate;
        uint32_t seed;
    } cases[] = {
        {"1% loss", 0.01, 1},
        {"5% loss", 0.05, 2},
        {"20% loss", 0.20, 3},
    };
    for (const Case& c : cases)
        download(c.name, random_loss(c.rate, c.seed));
}

TEST(LossyTransfer, BurstOfFiftyDrops) {
    const Outcome o = download("50 drops in a row", [](SimDirection dir, uint64_t n, uint64_t) {
        SimFate f;
        if (dir == kToClient && n >= 300 && n < 350) f.copies = 0;
        return f;
    });
    EXPECT_GE(o.server.packets_lost, 50u);
}

TEST(LossyTransfer, ReorderingAndDuplication) {
    struct Case {
        const char* name;
        SimPolicy policy;
    } cases[] = {
        // Every 10th datagram arrives 5 ms late, behind several later ones.
        {"reordering",
         [](SimDirection, uint64_t n, uint64_t) {
             SimFate f;
             if (n % 10 == 9) f.extra_delay = 5000;
             return f;
         }},
        {"duplication",
         [](SimDirection, uint64_t n, uint64_t) {
             SimFate f;
             if (n % 7 == 3) f.copies = 2;
             return f;
         }},
    };
    for (const Case& c : cases) {
        const Outcome o = download(c.name, c.policy);
        // Late packets declared lost are recognised: the threshold grows and
        // the reductions they caused are taken back.
        if (std::string(c.name) == "reordering") {
            EXPECT_GT(o.server.spurious_losses, 0u);
            EXPECT_GT(o.server.congestion_undone, 0u);
            // The late originals and their retransmissions both arrive.
            EXPECT_GT(o.client.stream_bytes_received_twice, 0u);
        } else {
            // A duplicated datagram is dropped as a duplicate packet: its
            // STREAM frames are never read twice.
            EXPECT_EQ(o.client.stream_bytes_received_twice, 0u);
        }
    }
}

TEST(LossyTransfer, SlowStartDoublesWhatEachRoundTripCarries) {
    // Whether the ends flush after each datagram or once after every
    // datagram due at that instant, slow start doubles the bytes the server
    // sends from one round trip to the next until flow control (2 MiB)
    // binds.
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "flush per instant" : "flush per datagram");
        LossySim sim;
        sim.batch = batch;
        open_sim(sim);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Download dl;
        dl.body = body();
        dl.install(sim);
        sim.put_on_path(kToServer);
        // Bytes the server sent per round trip, from its first full-sized
        // datagram once the handshake is confirmed.
        std::vector<uint64_t> per_rtt;
        uint64_t first = 0;
        bool started = false;
        for (uint64_t steps = 0; !dl.done() && steps < 400000; steps++) {
            const uint64_t before = sim.sent_bytes[kToClient];
            if (!sim.step()) break;
            const uint64_t sent = sim.sent_bytes[kToClient] - before;
            if (!started && sent >= kMaxChunk && quic_handshake_confirmed(*sim.server())) {
                started = true;
                first = sim.now();
            }
            if (!started) continue;
            const size_t k = size_t((sim.now() - first) / (2 * sim.delay));
            if (per_rtt.size() <= k) per_rtt.resize(k + 1);
            per_rtt[k] += sent;
        }
        ASSERT_TRUE(dl.done());
        ASSERT_GE(per_rtt.size(), 7u);
        std::string rounds;
        for (size_t i = 0; i < 7; i++)
            rounds += std::to_string(per_rtt[i] / 1000) + "k ";
        std::printf("[ rounds   ] %s\n", rounds.c_str());
        // Rounds 1..6 carry 12k × 2^n (the first holds the handshake's end;
        // 768 KiB, the sixth, stays within the 2 MiB windows).
        for (size_t i = 2; i < 7; i++)
            EXPECT_GE(double(per_rtt[i]), 1.8 * double(per_rtt[i - 1]))
                << "round " << i << ": " << rounds;
    }
}
