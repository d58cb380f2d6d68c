// Loss recovery at its edges: RTT arithmetic, packet- and time-threshold
// loss, the congestion window's arithmetic and its one reduction per round,
// persistent congestion, ACK frames with more ranges than are used, the
// probe timeout's durations, backoff, anti-amplification and anti-deadlock
// rules, the idle timeout for every combination of local and peer values,
// timers that never come due twice, records that stay bounded, and a clock
// that runs backwards.
#include "tests/cpp/quic/connection_harness.h"
#include "tests/cpp/quic/lossy_link.h"

#include "common/varint.h"
#include "quic/connection_ops.h"
#include "quic/recovery.h"
#include "quic/streams.h"
#include "quic_tls/transport_params.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

constexpr PacketSpace kApp = PacketSpace::Application;

// ---- fixtures ---------------------------------------------------------------

// A confirmed pair with nothing outstanding; `server_params` and
// `client_params` empty: the role's defaults without an idle timeout, so
// that the recovery timers alone run.
void settle(Link& l, std::vector<uint8_t> server_params = {},
            std::vector<uint8_t> client_params = {}) {
    QuicServerSetup ss;
    ss.tls.params = server_params.empty() ? sim_params(true, {{kTpMaxIdleTimeout, 0}})
                                          : std::move(server_params);
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.params = client_params.empty() ? sim_params(false, {{kTpMaxIdleTimeout, 0}})
                                          : std::move(client_params);
    open(l, ss, cs);
    run(l);
    expect_confirmed(l);
    run(l);
    ASSERT_EQ(sent_packets_outstanding(l.server->spaces[2].sent), 0u);
    ASSERT_EQ(sent_packets_outstanding(l.client->spaces[2].sent), 0u);
}

// Sends a PING packet from `c` at time `t` (the connection's clock) and
// returns its packet number; the datagram is dropped.
uint64_t ping_at(QuicConnection* c, uint64_t t, PacketSpace space = kApp) {
    c->now = t;
    const uint8_t payload[kMinControlPayload] = {0x01};
    uint64_t pn = 0;
    EXPECT_EQ(quic_send_packet(*c, space, ByteSpan(payload, sizeof payload), true, &pn), Error::Ok);
    take(c);
    return pn;
}

// An ACK frame for `ranges` (highest first), decoded by the frame reader;
// its range bytes live in `storage`.
AckFields ack_of(const std::vector<AckRange>& ranges, ByteBuffer& storage, uint64_t delay = 0) {
    storage.len = 0;
    EXPECT_EQ(ack_frame_write(storage, ranges.data(), ranges.size()), Error::Ok);
    Frame f;
    uint64_t pos = 0;
    EXPECT_EQ(frame_next(storage.span(), &pos, PacketKind::OneRtt, false, &f), Error::Ok);
    f.ack.delay = delay;
    return f.ack;
}

// The packet numbers outstanding in a space.
std::set<uint64_t> outstanding(const QuicConnection& c, PacketSpace space = kApp) {
    std::set<uint64_t> out;
    const SentPackets& s = c.spaces[static_cast<int>(space)].sent;
    for (size_t i = s.head; i < s.len; i++)
        if (!s.items[i].gone) out.insert(s.items[i].pn);
    return out;
}

// A first RTT sample of `rtt` at `t` (the estimate is reset).
void sample(QuicConnection* c, uint64_t rtt, uint64_t t) {
    c->rtt = RttEstimate{};
    rtt_sample(c->rtt, rtt, 0, t);
}

} // namespace

// ---- RTT ---------------------------------------------------------------------

TEST(LossRecovery, RttArithmetic) {
    struct Sample {
        uint64_t latest, ack_delay;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        uint64_t smoothed, variance, min, latest;
    } cases[] = {
        {"first sample", {{100000, 0}}, 100000, 50000, 100000, 100000},
        {"first sample ignores the ack delay", {{100000, 30000}}, 100000, 50000, 100000, 100000},
        // adjusted 110 ms: variance (3 × 50 + 10) / 4, smoothed (7 × 100 + 110) / 8
        {"ack delay subtracted", {{100000, 0}, {120000, 10000}}, 101250, 40000, 100000, 120000},
        // 120 - 30 would fall below min_rtt 100: the delay is not subtracted
        {"ack delay kept above min_rtt",
         {{100000, 0}, {120000, 30000}},
         102500,
         42500,
         100000,
         120000},
        {"a lower sample lowers min_rtt", {{100000, 0}, {60000, 0}}, 95000, 47500, 60000, 60000},
        {"zero", {{0, 0}, {0, 0}}, 0, 0, 0, 0},
        // 2^63 µs: no overflow in 7 × smoothed or 3 × variance
        {"huge",
         {{uint64_t(1) << 63, 0}, {uint64_t(1) << 63, 0}},
         uint64_t(1) << 63,
         uint64_t(3) << 60,
         uint64_t(1) << 63,
         uint64_t(1) << 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RttEstimate r;
        uint64_t t = 5;
        for (const Sample& s : c.samples)
            rtt_sample(r, s.latest, s.ack_delay, t++);
        EXPECT_TRUE(r.sampled);
        EXPECT_EQ(r.first_sample_at, 5u);
        EXPECT_EQ(r.smoothed, c.smoothed);
        EXPECT_EQ(r.variance, c.variance);
        EXPECT_EQ(r.min, c.min);
        EXPECT_EQ(r.latest, c.latest);
    }
    // Durations derived from the estimate.
    RttEstimate none;
    EXPECT_EQ(rtt_pto_base(none), kInitialPto);
    EXPECT_EQ(rtt_loss_delay(none), 333000u * 9 / 8);
    RttEstimate zero;
    rtt_sample(zero, 0, 0, 0);
    EXPECT_EQ(rtt_pto_base(zero), kTimerGranularity);
    EXPECT_EQ(rtt_loss_delay(zero), kTimerGranularity);
    RttEstimate huge;
    rtt_sample(huge, ~uint64_t(0), 0, 0);
    EXPECT_EQ(rtt_pto_base(huge), ~uint64_t(0));
    EXPECT_EQ(rtt_loss_delay(huge), ~uint64_t(0) / 8 * 9 + 7); // 9/8 of 2^64 - 1, in 128 bits
}

TEST(LossRecovery, AckDelayBoundedByMaxAckDelayAfterConfirmation) {
    // Samples of 100 ms after a first one of 50 ms: the peer reports 60 ms
    // of ack delay (raw 7500 << 3); with the default max_ack_delay of 25 ms
    // only 25 ms come off.
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    const uint64_t t = l.now + 1000;
    const uint64_t pn = ping_at(s, t);
    sample(s, 50000, t - 1);
    s->now = t + 100000;
    ByteBuffer b;
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pn, pn}}, b, 7500)), Error::Ok);
    EXPECT_EQ(s->rtt.latest, 100000u);
    EXPECT_EQ(s->rtt.smoothed, (7 * 50000 + 75000) / 8);
}

TEST(LossRecovery, AClockRunningBackwardsGivesNoSampleAndNoUnderflow) {
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    const uint64_t t = l.now + 50000;
    const uint64_t a = ping_at(s, t);
    const uint64_t b = ping_at(s, t);
    sample(s, 20000, t - 1);
    const RttEstimate before = s->rtt;
    // An acknowledgement "before" the packets were sent.
    s->now = t - 30000;
    ByteBuffer buf;
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{b, b}}, buf)), Error::Ok);
    EXPECT_EQ(s->rtt.smoothed, before.smoothed);
    EXPECT_EQ(s->rtt.latest, before.latest);
    EXPECT_EQ(s->rtt.min, before.min);
    // Packet `a` is not lost yet (one below, sent "in the future"): the loss
    // timer is armed after it was sent.
    EXPECT_EQ(outstanding(*s), std::set<uint64_t>{a});
    EXPECT_TRUE(s->spaces[2].loss_time_armed);
    EXPECT_GT(s->spaces[2].loss_time, t);
    // A timeout call with that earlier clock fires nothing and sends nothing.
    ASSERT_EQ(quic_handle_timeout(*s, t - 30000), Error::Ok);
    EXPECT_EQ(outstanding(*s), std::set<uint64_t>{a});
    // Deadlines near the end of the clock saturate instead of wrapping.
    const uint64_t late = ~uint64_t(0) - 10;
    ping_at(s, late);
    uint64_t deadline = 0;
    ASSERT_TRUE(quic_next_timeout(*s, &deadline));
    EXPECT_GE(deadline, s->spaces[2].loss_time);
    ASSERT_EQ(quic_handle_timeout(*s, late), Error::Ok);
    ASSERT_TRUE(quic_next_timeout(*s, &deadline));
    EXPECT_EQ(deadline, ~uint64_t(0));
}

// ---- loss detection -------------------------------------------------------

TEST(LossRecovery, PacketAndTimeThresholds) {
    // Five packets (numbers p+0..p+4) with the send times below (offsets from
    // t, in µs), an ACK at t + 100 ms for the given offsets, with an RTT of
    // 100 ms (loss delay 112.5 ms).
    struct Case {
        const char* name;
        std::vector<uint64_t> sent_at;
        std::vector<std::pair<uint64_t, uint64_t>> acked; // ranges of offsets, highest first
        std::set<uint64_t> lost_at_once;
        std::set<uint64_t> lost_by_timer; // when the loss timer fires
        uint64_t loss_time;               // offset; 0: disarmed
    } cases[] = {
        {"ack of the fifth", {0, 0, 0, 0, 0}, {{4, 4}}, {0, 1}, {2, 3}, 112500},
        {"ack of all", {0, 0, 0, 0, 0}, {{0, 4}}, {}, {}, 0},
        {"ack of the third and fifth", {0, 0, 0, 0, 0}, {{4, 4}, {2, 2}}, {0, 1}, {3}, 112500},
        // Older packets are lost by time even one below the largest.
        {"old enough", {0, 0, 0, 0, 200000}, {{4, 4}}, {0, 1, 2, 3}, {}, 0},
        {"time threshold alone", {0, 0, 0, 90000, 95000}, {{4, 4}, {0, 1}}, {2}, {3}, 202500},
        // Nothing above the largest acknowledged is ever declared lost.
        {"none above the largest", {0, 0, 0, 0, 0}, {{1, 1}}, {}, {0}, 112500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        settle(l);
        QuicConnection* s = l.server;
        const uint64_t t = l.now + 1000000;
        std::vector<uint64_t> pns;
        for (uint64_t at : c.sent_at)
            pns.push_back(ping_at(s, t + at));
        const uint64_t p = pns[0];
        // Fresh estimate: the sample this ACK gives sets it (latest = RTT).
        s->rtt = RttEstimate{};
        const uint64_t largest = c.acked[0].second;
        s->now = t + c.sent_at[largest] + 100000;
        std::vector<AckRange> ranges;
        for (auto [lo, hi] : c.acked)
            ranges.push_back({p + lo, p + hi});
        ByteBuffer b;
        ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of(ranges, b)), Error::Ok);
        EXPECT_EQ(s->rtt.latest, 100000u);
        std::set<uint64_t> left;
        for (uint64_t i = 0; i < pns.size(); i++) {
            bool acked = false;
            for (auto [lo, hi] : c.acked)
                acked |= i >= lo && i <= hi;
            if (!acked && !c.lost_at_once.count(i)) left.insert(p + i);
        }
        EXPECT_EQ(outstanding(*s), left);
        EXPECT_EQ(s->stats.packets_lost, c.lost_at_once.size());
        EXPECT_EQ(s->spaces[2].loss_time_armed, c.loss_time != 0);
        if (c.loss_time == 0) continue;
        EXPECT_EQ(s->spaces[2].loss_time, t + c.loss_time);
        // One microsecond early nothing happens; at the loss time the rest go.
        ASSERT_EQ(quic_handle_timeout(*s, t + c.loss_time - 1), Error::Ok);
        EXPECT_EQ(s->stats.packets_lost, c.lost_at_once.size());
        ASSERT_EQ(quic_handle_timeout(*s, t + c.loss_time), Error::Ok);
        EXPECT_EQ(s->stats.packets_lost, c.lost_at_once.size() + c.lost_by_timer.size());
    }
}

TEST(LossRecovery, FortyAckRangesAcknowledgeOnlyTheFirstThirtyTwo) {
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    const uint64_t t = l.now + 1000;
    std::vector<uint64_t> pns;
    for (int i = 0; i < 80; i++)
        pns.push_back(ping_at(s, t));
    // Every other packet, highest first: 40 ranges of one packet each.
    std::vector<AckRange> ranges;
    for (int i = 0; i < 40; i++)
        ranges.push_back({pns[size_t(79 - 2 * i)], pns[size_t(79 - 2 * i)]});
    s->now = t + 10000;
    ByteBuffer b;
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of(ranges, b)), Error::Ok);
    // 32 acknowledged; 48 not: the 40 never acknowledged and the 8 in the
    // ranges past the 32nd. All but the one just below the largest are
    // three or more below it: lost.
    EXPECT_EQ(s->stats.packets_lost, 47u);
    EXPECT_EQ(outstanding(*s), std::set<uint64_t>{pns[78]});
    // A malformed 41st range is still an error, though it would be ignored.
    std::vector<uint8_t> frame = {0x02};
    auto v = [&](uint64_t x) {
        ByteBuffer w;
        ASSERT_EQ(varint_write(w, x), Error::Ok);
        frame.insert(frame.end(), w.data, w.data + w.len);
    };
    const uint64_t top = ping_at(s, t);
    v(top);
    v(0);
    v(40);
    v(0);
    for (int i = 0; i < 39; i++) {
        v(0);
        v(0);
    }
    v(top); // a gap reaching below packet 0
    v(0);
    Frame f;
    uint64_t pos = 0;
    ASSERT_EQ(frame_next(span(frame), &pos, PacketKind::OneRtt, false, &f), Error::Ok);
    EXPECT_EQ(recovery_on_ack(*s, kApp, f.ack), Error::ProtocolViolation);
}

TEST(LossRecovery, AckOfAPacketNeverSentIsAViolation) {
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    ByteBuffer b;
    const uint64_t next = s->spaces[2].next_pn;
    EXPECT_EQ(recovery_on_ack(*s, kApp, ack_of({{next, next}}, b)), Error::ProtocolViolation);
    EXPECT_EQ(recovery_on_ack(*s, kApp, ack_of({{next - 1, next - 1}}, b)), Error::Ok);
}

// ---- congestion control ---------------------------------------------------

TEST(LossRecovery, CongestionWindowArithmetic) {
    struct Step {
        enum Kind { Send, Ack, Loss, Persistent } kind;
        uint64_t size_or_seq;
        uint64_t window, ssthresh;
        bool in_recovery;
    };
    constexpr uint64_t kMax = ~uint64_t(0);
    struct Case {
        const char* name;
        uint64_t window, ssthresh;
        std::vector<Step> steps;
    } cases[] = {
        {"slow start grows by each acknowledged packet",
         kInitialWindow,
         kMax,
         {{Step::Send, 12000, 12000, kMax, false}, {Step::Ack, 1200, 13200, kMax, false}}},
        {"an application-limited sender does not grow",
         kInitialWindow,
         kMax,
         {{Step::Send, 1200, 12000, kMax, false}, {Step::Ack, 1200, 12000, kMax, false}}},
        {"congestion avoidance grows by 1200 × size / window",
         24000,
         20000,
         {{Step::Send, 24000, 24000, 20000, false}, {Step::Ack, 1200, 24060, 20000, false}}},
        {"a loss halves the window and starts recovery",
         24000,
         kMax,
         {{Step::Send, 24000, 24000, kMax, false}, {Step::Loss, 0, 12000, 12000, true}}},
        {"one halving per round",
         48000,
         kMax,
         {{Step::Send, 48000, 48000, kMax, false},
          {Step::Loss, 0, 24000, 24000, true},
          {Step::Loss, 5, 24000, 24000, true}, // sent before the recovery began
          // a packet sent before recovery is acknowledged: no growth
          {Step::Ack, 6, 24000, 24000, true}}},
        {"the minimum window",
         3000,
         kMax,
         {{Step::Send, 3000, 3000, kMax, false}, {Step::Loss, 0, 2400, 1500, true}}},
        {"persistent congestion",
         48000,
         kMax,
         {{Step::Send, 48000, 48000, kMax, false},
          {Step::Loss, 0, 24000, 24000, true},
          {Step::Persistent, 0, 2400, 24000, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CongestionControl cc;
        cc.window = c.window;
        cc.ssthresh = c.ssthresh;
        uint64_t next_seq = 100;
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case Step::Send:
                cc_on_sent(cc, s.size_or_seq, next_seq);
                next_seq += 10;
                break;
            case Step::Ack:
                cc_on_acked(cc, 1200, s.size_or_seq, cc.in_flight);
                break;
            case Step::Loss:
                cc_on_congestion_event(cc, s.size_or_seq, next_seq, cc.in_flight);
                break;
            case Step::Persistent:
                cc_on_persistent_congestion(cc);
                break;
            }
            EXPECT_EQ(cc.window, s.window);
            EXPECT_EQ(cc.ssthresh, s.ssthresh);
            EXPECT_EQ(cc.in_recovery, s.in_recovery);
        }
    }
    // A packet sent after the recovery began ends it when acknowledged (and
    // grows the window: 6000 + 1200 × 1200 / 6000); a loss of a packet sent
    // after that starts a new period.
    CongestionControl cc;
    cc_on_sent(cc, 12000, 9);
    ASSERT_TRUE(cc_on_congestion_event(cc, 3, 10, 12000));
    EXPECT_FALSE(cc_on_congestion_event(cc, 9, 20, 12000));
    EXPECT_TRUE(cc.in_recovery);
    cc_on_acked(cc, 1200, 10, 12000);
    EXPECT_FALSE(cc.in_recovery);
    EXPECT_EQ(cc.window, 6240u);
    EXPECT_TRUE(cc_on_congestion_event(cc, 10, 30, 12000));
    EXPECT_EQ(cc.window, 3120u);
}

TEST(LossRecovery, TwoLossesInOneRoundHalveTheWindowOnce) {
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    s->cc.window = 96000;
    s->cc.ssthresh = ~uint64_t(0);
    const uint64_t t = l.now + 1000;
    std::vector<uint64_t> pns;
    for (int i = 0; i < 10; i++)
        pns.push_back(ping_at(s, t));
    sample(s, 10000, t - 1);
    ByteBuffer b;
    s->now = t + 10000;
    // The fifth acknowledged: the first two are lost, the window halves.
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pns[4], pns[4]}}, b)), Error::Ok);
    EXPECT_EQ(s->cc.window, 48000u);
    EXPECT_EQ(s->stats.congestion_events, 1u);
    // The tenth: three more lost, all sent before the recovery began.
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pns[9], pns[9]}}, b)), Error::Ok);
    EXPECT_EQ(s->stats.packets_lost, 6u);
    EXPECT_EQ(s->cc.window, 48000u);
    EXPECT_EQ(s->stats.congestion_events, 1u);
    // A later round: packets sent after the recovery began, one of them lost.
    std::vector<uint64_t> later;
    for (int i = 0; i < 4; i++)
        later.push_back(ping_at(s, t + 20000));
    s->now = t + 30000;
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{later[3], later[3]}}, b)), Error::Ok);
    EXPECT_EQ(s->stats.congestion_events, 2u);
    EXPECT_EQ(s->cc.window, 24000u);
}

TEST(LossRecovery, SpuriousLossesRaiseTheThresholdAndUndoTheReduction) {
    // Packets p+0..p+9; the fifth is acknowledged first: p+0 and p+1 are
    // declared lost and the window halves. Then p+0 and p+1 are acknowledged
    // after all: reordering. The reduction is taken back and the packet
    // threshold covers the distance seen (4 below the largest, so 5).
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    s->cc.window = 96000;
    const uint64_t t = l.now + 1000;
    std::vector<uint64_t> pns;
    for (int i = 0; i < 10; i++)
        pns.push_back(ping_at(s, t));
    sample(s, 10000, t - 1);
    ByteBuffer b;
    s->now = t + 10000;
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pns[4], pns[4]}}, b)), Error::Ok);
    EXPECT_EQ(s->stats.packets_lost, 2u);
    EXPECT_EQ(s->cc.window, 48000u);
    EXPECT_EQ(s->reorder_threshold, 3u);
    // One of the two back: not yet all spurious.
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pns[4], pns[4]}, {pns[0], pns[0]}}, b)),
              Error::Ok);
    EXPECT_EQ(s->stats.spurious_losses, 1u);
    EXPECT_EQ(s->cc.window, 48000u);
    EXPECT_EQ(s->reorder_threshold, 5u);
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pns[4], pns[4]}, {pns[0], pns[1]}}, b)),
              Error::Ok);
    EXPECT_EQ(s->stats.spurious_losses, 2u);
    EXPECT_EQ(s->stats.congestion_undone, 1u);
    EXPECT_EQ(s->cc.window, 96000u);
    EXPECT_FALSE(s->cc.in_recovery);
    // Now four below the largest is not yet lost by count (p+5 stays; it
    // waits for the time threshold), five below is.
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pns[9], pns[9]}}, b)), Error::Ok);
    EXPECT_EQ(outstanding(*s), (std::set<uint64_t>{pns[5], pns[6], pns[7], pns[8]}));
    EXPECT_EQ(s->stats.packets_lost, 4u); // p+2, p+3, and none more
    // A real loss among spurious ones keeps the reduction.
    EXPECT_EQ(s->stats.congestion_events, 2u);
    EXPECT_EQ(s->cc.window, 48000u);
    ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of({{pns[9], pns[9]}, {pns[3], pns[3]}}, b)),
              Error::Ok);
    EXPECT_EQ(s->cc.window, 48000u); // p+2 is still missing
    EXPECT_EQ(s->stats.congestion_undone, 1u);
}

TEST(LossRecovery, PersistentCongestion) {
    // RTT 10 ms (variance 5 ms): period 3 × (10 + 20 + 25) = 165 ms.
    // Packets at 0, 100 ms and 200 ms, then three at 200 ms; the last one
    // acknowledged: the first three are lost over 200 ms.
    for (bool ack_between : {false, true}) {
        SCOPED_TRACE(ack_between ? "a packet in between acknowledged" : "all lost");
        Link l;
        settle(l);
        QuicConnection* s = l.server;
        s->cc.window = 96000;
        const uint64_t t = l.now + 1000;
        sample(s, 10000, t - 1);
        EXPECT_EQ(recovery_pto_duration(*s, kApp), 55000u);
        std::vector<uint64_t> pns;
        for (uint64_t at : {0u, 100000u, 200000u, 200000u, 200000u, 200000u})
            pns.push_back(ping_at(s, t + at));
        s->now = t + 210000;
        // Keep the sample at 10 ms: the acknowledgement of pns[5] gives one.
        ByteBuffer b;
        std::vector<AckRange> ranges = {{pns[5], pns[5]}};
        if (ack_between) ranges.push_back({pns[1], pns[1]});
        ASSERT_EQ(recovery_on_ack(*s, kApp, ack_of(ranges, b)), Error::Ok);
        EXPECT_EQ(s->stats.persistent_congestion, ack_between ? 0u : 1u);
        EXPECT_EQ(s->cc.window, ack_between ? 48000u : kMinimumWindow);
    }
}

TEST(LossRecovery, EcnCongestionExperienced) {
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    s->cc.window = 48000;
    const uint64_t t = l.now + 1000;
    ByteBuffer b;
    auto ack_ecn = [&](uint64_t pn, uint64_t ect0, uint64_t ce) {
        AckFields a = ack_of({{pn, pn}}, b);
        a.has_ecn = true;
        a.ect0 = ect0;
        a.ecn_ce = ce;
        s->now += 1000;
        return recovery_on_ack(*s, kApp, a);
    };
    s->now = t;
    ASSERT_EQ(ack_ecn(ping_at(s, s->now), 5, 0), Error::Ok);
    EXPECT_EQ(s->stats.congestion_events, 0u);
    ASSERT_EQ(ack_ecn(ping_at(s, s->now), 6, 1), Error::Ok); // CE grew
    EXPECT_EQ(s->stats.congestion_events, 1u);
    EXPECT_EQ(s->cc.window, 24000u);
    ASSERT_EQ(ack_ecn(ping_at(s, s->now), 4, 9), Error::Ok); // ECT(0) went down: ignored
    EXPECT_EQ(s->stats.congestion_events, 1u);
    EXPECT_EQ(s->spaces[2].ecn_ce, 1u);
}

// ---- probe timeout ------------------------------------------------------------

TEST(LossRecovery, ProbeTimeoutDurations) {
    struct Case {
        const char* name;
        std::vector<uint64_t> samples; // none: before any sample
        uint64_t peer_max_ack_delay;   // ms
        uint64_t handshake_space, application;
    } cases[] = {
        {"before any sample", {}, 25, 999000, 1024000},
        {"before any sample, max_ack_delay 100 ms", {}, 100, 999000, 1099000},
        {"one sample of 100 ms", {100000}, 25, 300000, 325000},
        // Twenty equal samples: the variance falls to 20 µs, below a quarter
        // of the granularity.
        {"a variance below the granularity", std::vector<uint64_t>(20, 10000), 0, 11000, 11000},
        {"zero RTT", {0}, 0, 1000, 1000},
        {"zero RTT, max_ack_delay 25 ms", {0}, 25, 1000, 26000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        settle(l);
        QuicConnection* s = l.server;
        s->rtt = RttEstimate{};
        for (uint64_t x : c.samples)
            rtt_sample(s->rtt, x, 0, 1);
        s->peer_params.max_ack_delay = c.peer_max_ack_delay;
        EXPECT_EQ(recovery_pto_duration(*s, PacketSpace::Handshake), c.handshake_space);
        EXPECT_EQ(recovery_pto_duration(*s, kApp), c.application);
        // The deadline doubles with each probe timeout, from the last send
        // or the last timeout.
        const uint64_t t = l.now + 5000;
        ping_at(s, t);
        uint64_t deadline = 0;
        ASSERT_TRUE(quic_next_timeout(*s, &deadline));
        EXPECT_EQ(deadline, t + c.application);
        ASSERT_EQ(quic_handle_timeout(*s, deadline), Error::Ok);
        take(s);
        uint64_t next = 0;
        ASSERT_TRUE(quic_next_timeout(*s, &next));
        EXPECT_EQ(next, deadline + 2 * c.application);
        EXPECT_EQ(s->spaces[2].pto_count, 1u);
    }
    // A client before any sample: its Initial probes 999 ms after creation.
    Link l;
    QuicServerSetup ss;
    open(l, ss, client_pinned_to(ss));
    uint64_t deadline = 0;
    ASSERT_TRUE(quic_next_timeout(*l.client, &deadline));
    EXPECT_EQ(deadline, l.now + kInitialPto);
}

TEST(LossRecovery, ProbesGoBeyondAFullWindow) {
    // The window is full of PINGs (whose content needs nothing again): a
    // probe timeout still sends two ack-eliciting packets, PINGs, and no
    // more; their acknowledgement ends the backoff and declares the rest
    // lost.
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    const uint64_t t = l.now + 1000;
    s->now = t;
    const uint8_t ping[kMinControlPayload] = {0x01};
    Error e = Error::Ok;
    size_t sent = 0;
    while (ok(e = quic_send_packet(*s, kApp, ByteSpan(ping, sizeof ping), true, nullptr)))
        sent++;
    ASSERT_EQ(e, Error::Blocked);
    EXPECT_GT(sent, 100u);
    take(s);
    uint64_t deadline = 0;
    ASSERT_TRUE(quic_next_timeout(*s, &deadline));
    ASSERT_EQ(quic_handle_timeout(*s, deadline), Error::Ok);
    Datagrams probes = take(s);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(long_type(probes[0]), -1);
    EXPECT_EQ(s->spaces[2].probes_wanted, 0u);
    EXPECT_EQ(s->spaces[2].pto_count, 1u);
    EXPECT_EQ(quic_send_packet(*s, kApp, ByteSpan(ping, sizeof ping), true, nullptr),
              Error::Blocked);
    // The first probe follows a gap and is acknowledged at once, the second
    // within max_ack_delay.
    deliver(l.client, probes, deadline, l.client_error);
    deliver(l.server, take(l.client), deadline + 1000, l.server_error);
    ASSERT_EQ(quic_handle_timeout(*l.client, deadline + 25000), Error::Ok);
    deliver(l.server, take(l.client), deadline + 26000, l.server_error);
    EXPECT_EQ(s->spaces[2].pto_count, 0u);
    EXPECT_TRUE(outstanding(*s).empty());
    EXPECT_EQ(s->stats.packets_lost, sent);
}

TEST(LossRecovery, ADeadlineNeverComesDueTwice) {
    // A probe timeout that can send nothing (the outgoing queue is full)
    // still moves its deadline past `now`; so does a loss timer.
    Link l;
    settle(l);
    QuicConnection* s = l.server;
    const uint64_t t = l.now + 1000;
    ping_at(s, t);
    // Large packets, then the smallest: not even a probe fits any more.
    Error e = Error::Ok;
    size_t filled = 0;
    for (size_t size : {1000u, 4u}) {
        std::vector<uint8_t> padding(size, 0x00);
        while (ok(e = quic_send_packet(*s, kApp, span(padding), false, nullptr)))
            filled++;
        ASSERT_EQ(e, Error::Blocked);
    }
    ASSERT_GT(filled, 100u);
    uint64_t now = t;
    for (int i = 0; i < 8; i++) {
        uint64_t deadline = 0;
        ASSERT_TRUE(quic_next_timeout(*s, &deadline));
        ASSERT_GT(deadline, now);
        now = deadline;
        ASSERT_EQ(quic_handle_timeout(*s, now), Error::Ok);
        uint64_t again = 0;
        ASSERT_TRUE(quic_next_timeout(*s, &again));
        EXPECT_GT(again, now) << "round " << i;
    }
    EXPECT_EQ(quic_outgoing_count(*s), filled); // no probe got through
    // A caller's loop `while next_timeout() <= now: handle_timeout(now)`
    // ends at once, with the queue drained or not.
    take(s);
    int calls = 0;
    uint64_t deadline = 0;
    while (quic_next_timeout(*s, &deadline) && deadline <= now && calls < 100) {
        ASSERT_EQ(quic_handle_timeout(*s, now), Error::Ok);
        calls++;
    }
    EXPECT_EQ(calls, 0);
    // After twenty probe timeouts in a row a space stops probing.
    for (int i = 0; i < 40 && quic_next_timeout(*s, &deadline); i++) {
        ASSERT_EQ(quic_handle_timeout(*s, deadline), Error::Ok);
        take(s);
    }
    EXPECT_FALSE(quic_next_timeout(*s, &deadline));
    EXPECT_EQ(s->spaces[2].pto_count, kMaxPtoCount);
}

TEST(LossRecovery, ServerBlockedByTheAmplificationLimitArmsNoProbe) {
    // The client's first Initial (1200 bytes) reaches the server and nothing
    // else does: the server probes until less than a full datagram is left
    // of three times that, then arms no timer until the client's next
    // datagram.
    Link l;
    QuicServerSetup ss;
    ss.handshake_timeout = kMaxHandshakeTimeout; // far beyond the probes
    Datagrams hello;
    server_first_flight(l, ss, &hello);
    ASSERT_NE(l.server, nullptr);
    QuicConnection* s = l.server;
    uint64_t deadline = 0;
    int fired = 0;
    while (recovery_next_timeout(*s, &deadline) && fired < 50) {
        ASSERT_EQ(quic_handle_timeout(*s, deadline), Error::Ok);
        take(s);
        fired++;
        EXPECT_LE(s->bytes_sent, 3 * s->bytes_received);
    }
    EXPECT_GT(fired, 0);
    EXPECT_LT(fired, 20);
    EXPECT_FALSE(amplification_allows(*s, kMinInitialDatagram));
    // No probe timer: the idle timer is the next one (the handshake
    // deadline lies beyond it).
    ASSERT_TRUE(quic_next_timeout(*s, &deadline));
    EXPECT_EQ(deadline, s->idle_deadline);
    // The client's probe lifts the limit: the timer is armed again.
    ASSERT_TRUE(quic_next_timeout(*l.client, &deadline));
    ASSERT_EQ(quic_handle_timeout(*l.client, deadline), Error::Ok);
    Datagrams probe = take(l.client);
    ASSERT_FALSE(probe.empty());
    deliver(s, probe, deadline, l.server_error);
    take(s);
    EXPECT_TRUE(recovery_next_timeout(*s, &deadline));
}

TEST(LossRecovery, ClientAntiDeadlockProbe) {
    // The server's first flight is an Initial ACK, an Initial (ServerHello)
    // and a Handshake datagram. With only the ACK the client has nothing in
    // flight and no Handshake keys: it probes with a padded Initial. With
    // the ServerHello as well it has Handshake keys: a Handshake probe.
    struct Case {
        const char* name;
        std::vector<size_t> delivered;
        int probe_type; // long header type
        size_t probe_size;
    } cases[] = {
        {"only the Initial ACK", {0}, 0, 1200},
        {"ServerHello and ACK, Handshake lost", {0, 1}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        QuicServerSetup ss;
        Datagrams flight = server_first_flight(l, ss);
        ASSERT_EQ(flight.size(), 3u);
        ASSERT_EQ(long_type(flight[0]), 0);
        ASSERT_LT(flight[0].size(), flight[1].size());
        ASSERT_EQ(long_type(flight[1]), 0);
        ASSERT_EQ(long_type(flight[2]), 2);
        l.now += 20000;
        for (size_t i : c.delivered)
            deliver(l.client, {flight[i]}, l.now, l.client_error);
        take(l.client); // acknowledgements only
        EXPECT_TRUE(outstanding(*l.client, PacketSpace::Initial).empty());
        EXPECT_TRUE(outstanding(*l.client, PacketSpace::Handshake).empty());
        uint64_t deadline = 0;
        ASSERT_TRUE(quic_next_timeout(*l.client, &deadline));
        EXPECT_GT(deadline, l.now);
        ASSERT_EQ(quic_handle_timeout(*l.client, deadline), Error::Ok);
        Datagrams probe = take(l.client);
        ASSERT_EQ(probe.size(), 1u);
        EXPECT_EQ(long_type(probe[0]), c.probe_type);
        if (c.probe_size) {
            EXPECT_EQ(probe[0].size(), c.probe_size);
        }
        // It backs off and stays armed.
        uint64_t next = 0;
        ASSERT_TRUE(quic_next_timeout(*l.client, &next));
        EXPECT_GT(next, deadline);
    }
}

TEST(LossRecovery, RecordsStayBoundedWhenThePeerNeverAcknowledges) {
    // The server has 4 MiB to send and the client's datagrams never arrive:
    // the window and the probes bound what is in flight, and the records.
    Link l;
    settle(l, sim_params(true, {{0x04, 16 << 20}, {0x06, 16 << 20}, {0x01, 0}}),
           sim_params(false, {{0x04, 16 << 20}, {0x05, 16 << 20}, {0x06, 16 << 20}, {0x01, 0}}));
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET")), true), Error::Ok);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    deliver(l.server, take(l.client), l.now, l.server_error);
    take(l.server);
    const std::string body(4 << 20, 'x');
    ASSERT_EQ(quic_stream_write(*l.server, 0, span(body), true), Error::Ok);
    QuicConnection* s = l.server;
    ASSERT_EQ(quic_flush(*s), Error::Ok);
    uint64_t deadline = 0;
    size_t most = 0;
    for (int i = 0; i < 100 && quic_next_timeout(*s, &deadline); i++) {
        ASSERT_EQ(quic_handle_timeout(*s, deadline), Error::Ok);
        ASSERT_EQ(quic_flush(*s), Error::Ok);
        take(s);
        const size_t n = sent_packets_outstanding(s->spaces[2].sent);
        if (n > most) most = n;
        EXPECT_LE(s->cc.in_flight, kInitialWindow + 2 * kMaxPtoCount * kMaxDatagramSize);
    }
    EXPECT_LE(most, kInitialWindow / kMaxDatagramSize + 2 * kMaxPtoCount + 1);
    EXPECT_LE(s->spaces[2].sent.cap, 256u);
    EXPECT_EQ(s->spaces[2].pto_count, kMaxPtoCount);
}

TEST(LossRecovery, LostControlFramesGoAgainWithCurrentValues) {
    // The client consumes and its MAX_DATA is lost; it consumes more before
    // a probe timeout declares nothing but queues the frame again: the value
    // that goes out is the current one.
    Link l;
    settle(l, {}, sim_params(false, {{0x04, 20000}}));
    l.client->streams.window_caps = FlowWindowCaps{0, 0}; // windows that do not grow
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET")), true), Error::Ok);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    deliver(l.server, take(l.client), l.now, l.server_error);
    ASSERT_EQ(quic_stream_write(*l.server, 0, span(std::string(20000, 'y')), true), Error::Ok);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(quic_flush(*l.server), Error::Ok);
        deliver(l.client, take(l.server), l.now, l.client_error);
        deliver(l.server, take(l.client), l.now, l.server_error);
        if (send_delayed_ack(l)) deliver(l.server, take(l.client), l.now, l.server_error);
    }
    QuicConnection* c = l.client;
    ByteSpan b;
    bool fin = false;
    quic_stream_peek(*c, 0, &b, &fin);
    ASSERT_EQ(b.len, 20000u);
    quic_stream_take(*c, 0, 12000);
    quic_stream_consume(*c, 0, 12000);
    ASSERT_EQ(quic_flush(*c), Error::Ok);
    const uint64_t first = c->streams.max_data;
    EXPECT_EQ(first, 12000u + 20000u);
    take(c); // lost
    quic_stream_take(*c, 0, 8000);
    quic_stream_consume(*c, 0, 8000);
    uint64_t deadline = 0;
    ASSERT_TRUE(quic_next_timeout(*c, &deadline));
    ASSERT_EQ(quic_handle_timeout(*c, deadline), Error::Ok);
    EXPECT_EQ(c->streams.max_data, 40000u);
    Datagrams again = take(c);
    ASSERT_FALSE(again.empty());
    deliver(l.server, again, deadline, l.server_error);
    EXPECT_EQ(l.server->streams.peer_max_data, 40000u);
}

// ---- idle timeout ----------------------------------------------------------------

TEST(LossRecovery, IdleTimeoutForEveryCombination) {
    // Local and peer max_idle_timeout (ms): the smaller non-zero one applies
    // to both sides, both zero disables it. The deadline runs from the last
    // packet received (here a PING at a known time).
    const uint64_t values[] = {0, 10000, 30000};
    for (uint64_t client : values) {
        for (uint64_t server : values) {
            SCOPED_TRACE("client " + std::to_string(client) + " ms, server " +
                         std::to_string(server) + " ms");
            Link l;
            settle(l, sim_params(true, {{0x01, server}}), sim_params(false, {{0x01, client}}));
            const uint64_t want = client == 0   ? server
                                  : server == 0 ? client
                                                : std::min(client, server);
            // Two PINGs each way and their ACK (at once for the second), all
            // at t.
            const uint64_t t = l.now + 7000;
            for (QuicConnection* to : {l.client, l.server}) {
                QuicConnection* from = to == l.client ? l.server : l.client;
                for (int k = 0; k < 2; k++) {
                    Datagram ping = craft(from, kApp, {0x01});
                    ASSERT_EQ(quic_receive_datagram(*to, span(ping), t, {}), Error::Ok);
                }
                Datagrams ack = take(to);
                ASSERT_EQ(ack.size(), 1u);
                ASSERT_EQ(quic_receive_datagram(*from, span(ack[0]), t, {}), Error::Ok);
            }
            for (QuicConnection* c : {l.client, l.server}) {
                EXPECT_EQ(c->idle_armed, want != 0);
                if (want) {
                    EXPECT_EQ(c->idle_deadline, t + want * 1000);
                }
                EXPECT_EQ(sent_packets_outstanding(c->spaces[2].sent), 0u);
            }
            if (want == 0) continue;
            // Both sides close silently at the deadline.
            for (QuicConnection* c : {l.client, l.server}) {
                uint64_t deadline = 0;
                ASSERT_TRUE(quic_next_timeout(*c, &deadline));
                ASSERT_EQ(deadline, t + want * 1000);
                ASSERT_EQ(quic_handle_timeout(*c, deadline), Error::Ok);
                EXPECT_TRUE(quic_is_closed(*c));
                EXPECT_TRUE(quic_idle_timed_out(*c));
                EXPECT_EQ(quic_outgoing_count(*c), 0u);
                EXPECT_FALSE(quic_next_timeout(*c, &deadline));
                EXPECT_EQ(quic_handle_timeout(*c, deadline + 1), Error::ProtocolViolation);
            }
        }
    }
}
