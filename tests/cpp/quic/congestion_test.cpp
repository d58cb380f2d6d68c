// The congestion window over whole round trips: slow start doubles what
// a window-limited sender may have in flight each round trip, however the
// caller interleaves acknowledgements and sends; an application-limited
// sender does not grow it; a loss halves it once per round.
#include "quic/congestion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

using namespace velk;

namespace {

struct Round {
    uint64_t sent = 0;  // bytes sent in the round
    uint64_t first = 0; // send sequence of its first packet
    uint64_t count = 0; // packets
};

// One round trip: sends 1200-byte packets while the window allows (at most
// `app_limit` bytes), then returns what was sent.
Round send_round(CongestionControl& cc, uint64_t& seq, uint64_t app_limit) {
    Round r;
    r.first = seq;
    while (r.sent + kMaxDatagramSize <= app_limit && cc_allows(cc, kMaxDatagramSize)) {
        cc_on_sent(cc, kMaxDatagramSize, seq++);
        r.sent += kMaxDatagramSize;
        r.count++;
    }
    return r;
}

// The packets of `r` are acknowledged in one ACK frame (all but those in
// `lost`), with the bytes in flight before it.
void ack_round(CongestionControl& cc, const Round& r, std::initializer_list<uint64_t> lost = {}) {
    const uint64_t prior = cc.in_flight;
    uint64_t bytes = 0;
    for (uint64_t k = 0; k < r.count; k++) {
        bool skip = false;
        for (uint64_t l : lost)
            skip = skip || l == k;
        if (skip) continue;
        cc_on_acked(cc, kMaxDatagramSize, r.first + k, prior);
        bytes += kMaxDatagramSize;
    }
    cc_on_ack_frame(cc, bytes);
}

} // namespace

TEST(Congestion, SlowStartDoublesEachRoundTrip) {
    // How the acknowledgements of one round reach the controller: one ACK
    // frame per `per_ack` packets, and whether the sender refills the window
    // after each frame or only once the whole round is processed (a caller
    // that drains its socket before it sends).
    struct Case {
        const char* name;
        uint64_t per_ack;
        bool send_between;
    } cases[] = {
        {"ACK per packet, sends between", 1, true},
        {"ACK per packet, whole round first", 1, false},
        {"ACK per two packets, whole round first", 2, false},
        {"ACK per ten packets, sends between", 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CongestionControl cc;
        uint64_t seq = 0;
        Round r = send_round(cc, seq, ~uint64_t(0));
        ASSERT_EQ(r.sent, kInitialWindow);
        std::vector<uint64_t> per_round{r.sent};
        for (int round = 0; round < 6; round++) {
            Round next;
            next.first = seq;
            for (uint64_t i = 0; i < r.count; i += c.per_ack) {
                const uint64_t prior = cc.in_flight;
                uint64_t bytes = 0;
                for (uint64_t k = i; k < i + c.per_ack && k < r.count; k++) {
                    cc_on_acked(cc, kMaxDatagramSize, r.first + k, prior);
                    bytes += kMaxDatagramSize;
                }
                cc_on_ack_frame(cc, bytes);
                if (c.send_between) {
                    const Round more = send_round(cc, seq, ~uint64_t(0));
                    next.sent += more.sent;
                    next.count += more.count;
                }
            }
            if (!c.send_between) next = send_round(cc, seq, ~uint64_t(0));
            per_round.push_back(next.sent);
            r = next;
        }
        for (size_t i = 1; i < per_round.size(); i++)
            EXPECT_EQ(per_round[i], 2 * per_round[i - 1]) << "round " << i;
    }
}

TEST(Congestion, ApplicationLimitedSenderDoesNotGrow) {
    // Four packets a round, far below the window: nothing grows, however
    // many rounds are acknowledged.
    CongestionControl cc;
    uint64_t seq = 0;
    for (int round = 0; round < 10; round++)
        ack_round(cc, send_round(cc, seq, 4 * kMaxDatagramSize));
    EXPECT_EQ(cc.window, kInitialWindow);
    // A flight that filled the window once grows it by what it acknowledges,
    // even when the sender then falls idle.
    ack_round(cc, send_round(cc, seq, ~uint64_t(0)));
    EXPECT_EQ(cc.window, 2 * kInitialWindow);
}

TEST(Congestion, LossHalvesOncePerRoundThenGrowsLinearly) {
    CongestionControl cc;
    uint64_t seq = 0;
    // Slow start to 96000 bytes.
    for (int round = 0; round < 3; round++)
        ack_round(cc, send_round(cc, seq, ~uint64_t(0)));
    ASSERT_EQ(cc.window, 8 * kInitialWindow);
    const Round r = send_round(cc, seq, ~uint64_t(0));
    // Two losses of the same round: one reduction.
    const uint64_t prior = cc.in_flight;
    cc_on_removed(cc, 2 * kMaxDatagramSize);
    EXPECT_TRUE(cc_on_congestion_event(cc, r.first + 3, seq, prior));
    EXPECT_FALSE(cc_on_congestion_event(cc, r.first + 7, seq, prior));
    EXPECT_EQ(cc.window, 4 * kInitialWindow);
    EXPECT_EQ(cc.ssthresh, 4 * kInitialWindow);
    // The rest of the round is acknowledged: no growth (sent before the
    // reduction), and the recovery period lasts.
    ack_round(cc, r, {3, 7});
    EXPECT_EQ(cc.window, 4 * kInitialWindow);
    EXPECT_TRUE(cc.in_recovery);
    // Later rounds grow by about one datagram each (congestion avoidance).
    for (int round = 0; round < 4; round++) {
        const uint64_t before = cc.window;
        ack_round(cc, send_round(cc, seq, ~uint64_t(0)));
        EXPECT_FALSE(cc.in_recovery);
        EXPECT_GE(cc.window, before + kMaxDatagramSize - kMaxDatagramSize / 10);
        EXPECT_LE(cc.window, before + kMaxDatagramSize);
    }
}
