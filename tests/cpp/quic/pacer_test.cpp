// Pacing: the bucket's arithmetic, and transfers over a 20 ms and a 200 µs
// path whose sender's bursts stay within the bucket while its held-back
// packets leave at the deadline quic_next_timeout names, in about the round
// trips slow start needs without pacing.
#include "quic/pacer.h"

#include "tests/cpp/quic/lossy_link.h"

#include "quic/congestion.h"

#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk_test;

namespace {

// Packets of 1200 bytes the pacer lets leave at `now`, sending them.
int burst(Pacer& p, uint64_t now, uint64_t window, uint64_t srtt) {
    int n = 0;
    while (n < 100000 && pacer_allows(p, 1200, now, window, srtt)) {
        pacer_on_sent(p, 1200, now, window, srtt);
        n++;
    }
    if (n < 100000) pacer_on_refused(p, 1200);
    return n;
}

} // namespace

TEST(Pacer, BucketArithmetic) {
    struct Case {
        const char* name;
        uint64_t window, srtt;
        int first_burst;     // packets allowed at once from a full bucket
        uint64_t next_after; // then the next 1200 bytes after this many µs
    } cases[] = {
        // 1.25 × 120000 / 20000 = 7.5 bytes/µs: the initial window's burst,
        // then one packet per 160 µs.
        {"20 ms path", 120000, 20000, 10, 160},
        // 1.25 × 1.2 MB / 20 ms = 75 bytes/µs: one millisecond's worth (75000
        // bytes, 62 packets) beats the initial window.
        {"large window", 1200000, 20000, 62, 10},
        // 200 µs in memory: 750 KB per millisecond.
        {"in memory", 120000, 200, 625, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pacer p;
        EXPECT_EQ(burst(p, 1000, c.window, c.srtt), c.first_burst);
        ASSERT_TRUE(p.blocked);
        const uint64_t release = pacer_release_time(p, c.window, c.srtt);
        EXPECT_GT(release, 1000u);
        EXPECT_LE(release, 1000 + c.next_after);
        EXPECT_FALSE(pacer_allows(p, 1200, release - 1, c.window, c.srtt));
        EXPECT_TRUE(pacer_allows(p, 1200, release, c.window, c.srtt));
        // A long idle period refills the bucket to its capacity, no more.
        EXPECT_EQ(burst(p, 1000000000, c.window, c.srtt), c.first_burst);
    }
    // Without an RTT sample nothing is paced.
    Pacer p;
    EXPECT_EQ(burst(p, 0, 12000, 0), 100000);
}

TEST(Pacer, TransferOverA20msPathIsPacedAndCompletes) {
    struct Case {
        const char* name;
        uint64_t delay; // one way
    } cases[] = {
        {"20 ms round trips", 10000},
        {"200 µs round trips", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LossySim sim;
        sim.delay = c.delay;
        sim.open_with_windows(8 << 20);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Download dl;
        dl.body = std::string(size_t(2) << 20, 'b');
        dl.install(sim);
        sim.put_on_path(kToServer);
        uint64_t largest_burst = 0, held = 0, steps = 0;
        while (!dl.done() && steps < 200000 && ok(sim.link.server_error) &&
               ok(sim.link.client_error)) {
            const uint64_t before = sim.sent_bytes[kToClient];
            if (!sim.step()) break;
            steps++;
            QuicConnection* s = sim.server();
            if (!s || !s->rtt.sampled) continue;
            // What left at one instant: at most the bucket (the initial
            // window, or a millisecond at the rate), and the ACK-only
            // packets beside it.
            const uint64_t sent = sim.sent_bytes[kToClient] - before;
            const uint64_t per_ms = 5 * s->cc.window * 1000 / (4 * s->rtt.smoothed);
            const uint64_t bucket = per_ms > kInitialWindow ? per_ms : kInitialWindow;
            EXPECT_LE(sent, bucket + 2 * kMaxDatagramSize) << "at step " << steps;
            if (sent > largest_burst) largest_burst = sent;
            uint64_t t;
            if (s->pacer.blocked) {
                held++;

                // The packet held back leaves at the deadline the
                // connection names.
                ASSERT_TRUE(quic_next_timeout(*s, &t));
                EXPECT_LE(t, pacer_release_time(s->pacer, s->cc.window, s->rtt.smoothed));
                EXPECT_GT(pacer_release_time(s->pacer, s->cc.window, s->rtt.smoothed), sim.now());
            }
        }
        EXPECT_TRUE(dl.done());
        EXPECT_TRUE(dl.received == dl.body);
        EXPECT_EQ(sim.server()->stats.probe_timeouts, 0u);
        EXPECT_EQ(sim.server()->stats.packets_lost, 0u);
        // The initial window leaves as one burst (of packets a little
        // smaller than the datagram size the window counts).
        EXPECT_GE(largest_burst, kInitialWindow - kMaxDatagramSize);
        EXPECT_GT(held, 0u);
        // Slow start from the initial window carries 2 MiB in 8 round trips;
        // pacing costs at most a few more (the handshake takes two).
        EXPECT_LE(sim.round_trips(), 12.0);
    }
}
