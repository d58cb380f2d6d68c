// Receive-window auto-tuning: the window doubles when the application
// consumes half a window in less than two round trips (measured between
// credit updates), within its cap, never shrinks;
// a download over a 20 ms path with the default windows grows them (within
// the caps configured) and the limits announced only ever rise.
#include "quic/flow_window.h"

#include "tests/cpp/quic/lossy_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

using namespace velk;
using namespace velk_test;

// Runs the window update once per table row and checks both the returned window and the clock it
// leaves behind. Times are in microseconds. Rows sit on either side of the limit: with the last
// update at 1000 and a 20000 RTT, 32768 bytes by 40999 took 39999 and double the window, while by
// 41000 they took exactly 40000 and do not.
TEST(FlowWindow, GrowthArithmetic) {
    // A 20 ms RTT: half a 64 KiB window in less than 40 ms (32768 bytes in
    // 40 ms is the edge) doubles it.
    constexpr uint64_t kRtt = 20000;
    // The clock initializers give updated, at and consumed in that order. What counts is the rate
    // since the last update: 43000 bytes in 40000 us means 32768 took about 30482 us, under two
    // round trips, so that row doubles. A row that leaves out the last value gets the 20 ms RTT.
    struct Case {
        const char* name;
        FlowWindowClock clock;
        uint64_t window, cap, now, consumed;
        uint64_t want;
        uint64_t rtt = kRtt;
    } cases[] = {
        {"no earlier update", {false, 0, 0}, 65536, 1 << 24, 1000, 40000, 65536},
        {"half a window in under two round trips",
         {true, 1000, 0},
         65536,
         1 << 24,
         40999,
         32768,
         131072},
        {"half a window in two round trips: stays",
         {true, 1000, 0},
         65536,
         1 << 24,
         41000,
         32768,
         65536},
        {"more than half, at the rate that doubles",
         {true, 1000, 0},
         65536,
         1 << 24,
         41000,
         43000,
         131072},
        {"a slow reader: stays", {true, 1000, 0}, 65536, 1 << 24, 200000, 40000, 65536},
        {"nothing consumed since: stays", {true, 1000, 5000}, 65536, 1 << 24, 2000, 5000, 65536},
        {"fast near the cap: the cap", {true, 1000, 0}, 65536, 100000, 2000, 40000, 100000},
        {"at the cap: stays", {true, 1000, 0}, 100000, 100000, 2000, 60000, 100000},
        {"configured above the cap: never shrinks",
         {true, 1000, 0},
         1 << 20,
         65536,
         2000,
         600000,
         1 << 20},
        // 100 us counts as 1 ms: half a window in under 2 ms doubles it.
        {"a loopback round trip, under the granularity",
         {true, 1000, 0},
         65536,
         1 << 24,
         2999,
         32768,
         131072,
         100},
        {"a loopback round trip, half a window in 2 ms: stays",
         {true, 1000, 0},
         65536,
         1 << 24,
         3000,
         32768,
         65536,
         100},
        {"a clock behind the last update: stays",
         {true, 5000, 0},
         65536,
         1 << 24,
         4000,
         40000,
         65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The update writes to the clock, so each row works on its own copy.
        FlowWindowClock clock = c.clock;
        EXPECT_EQ(flow_window_on_update(c.window, c.cap, clock, c.now, c.rtt, c.consumed), c.want);
        // The clock must move on even when the window stays, so that the next measurement starts
        // from this update.
        EXPECT_TRUE(clock.updated);
        EXPECT_EQ(clock.at, c.now);
        EXPECT_EQ(clock.consumed, c.consumed);
    }
}

// Steps a simulated 4 MiB download to its end, tracking the client's receive windows along the
// way, then compares them with the starting values and the caps.
TEST(FlowWindow, DownloadGrowsTheDefaultWindowsWithinTheCaps) {
    constexpr uint64_t kMaxIdle = 0x01;
    constexpr size_t kBody = size_t(4) << 20;
    const TransportParameterSet defaults = transport_parameters_defaults(false);
    const uint64_t conn0 = defaults.initial_max_data;
    // The client opens stream 0, so its receive window there starts from the client's bidi_local
    // limit.
    const uint64_t stream0 = defaults.initial_max_stream_data_bidi_local;
    struct Case {
        const char* name;
        FlowWindowCaps caps;
        bool grows;
    } cases[] = {
        {"default caps", FlowWindowCaps(), true},
        {"caps of 512 KiB and 768 KiB", {512 << 10, 768 << 10}, true},
        {"caps below the initial windows: fixed", {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LossySim sim;
        sim.open_pair(sim_params(true, {{kMaxIdle, 60000}}), sim_params(false, {{kMaxIdle, 60000}}),
                      c.caps);
        // A fatal assertion inside a helper returns only from that helper, so the failure has to
        // be checked here to stop the test.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Download dl;
        dl.body = std::string(kBody, 'w');
        dl.install(sim);
        sim.put_on_path(kToServer);
        uint64_t max_data = 0, stream_window = 0, steps = 0;
        // The step limit ends a stalled transfer, which the assertion on done() after the loop
        // then reports.
        while (!dl.done() && steps++ < 400000 && sim.step()) {
            const QuicStreams& s = sim.client()->streams;
            // The limit announced never goes back.
            EXPECT_GE(s.max_data, max_data);
            max_data = s.max_data;
            // The peak is kept outside the loop because the checks on it run after the transfer.
            for (size_t i = 0; i < s.count; i++)
                if (s.slots[i].stream->id == 0)
                    stream_window = std::max(stream_window, s.slots[i].stream->in.window);
        }
        ASSERT_TRUE(dl.done());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 4 MiB strings.
        EXPECT_TRUE(dl.received == dl.body);
        const QuicStreams& s = sim.client()->streams;
        if (c.grows) {
            EXPECT_GT(s.window, conn0);
            EXPECT_GT(stream_window, stream0);
            EXPECT_GT(s.largest_stream_window, stream0);
        } else {
            EXPECT_EQ(s.window, conn0);
            EXPECT_EQ(stream_window, stream0);
        }
        // A cap below the initial window does not lower it, so the bound is the larger of the two:
        // with caps of 0 it is the initial window itself.
        EXPECT_LE(s.window, std::max(conn0, c.caps.connection));
        EXPECT_LE(stream_window, std::max(stream0, c.caps.stream));
        std::printf("[ window   ] %-40s %5.1f round trips, connection window %llu, stream %llu\n",
                    c.name, sim.round_trips(), (unsigned long long)s.window,
                    (unsigned long long)stream_window);
    }
}
