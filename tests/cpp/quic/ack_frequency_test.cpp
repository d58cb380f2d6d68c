// When a connection acknowledges 1-RTT packets: one ACK per two
// ack-eliciting packets, at once after a gap or for a packet out of order,
// else when max_ack_delay has passed since the first one unacknowledged, and
// the ACK Delay it reports lets the peer take the delay out of its RTT.
#include "quic/ack_schedule.h"

#include "tests/cpp/quic/connection_harness.h"

#include "quic/send.h"
#include "quic/streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

constexpr PacketSpace kApp = PacketSpace::Application;

// A confirmed pair; the client has written `packets` full STREAM packets on
// stream 0, taken from its queue in send order.
Datagrams client_data_packets(Link& l, size_t packets) {
    confirm(l);
    const std::string data(packets * quic_stream_frame_room(*l.client, 0, 0) - 64, 'x');
    EXPECT_EQ(quic_stream_write(*l.client, 0, span(data), false), Error::Ok);
    EXPECT_EQ(quic_flush(*l.client), Error::Ok);
    Datagrams d = take(l.client);
    EXPECT_EQ(d.size(), packets);
    // Every earlier 1-RTT packet of the client reached the server: the first
    // of these follows the largest it received.
    const AckSchedule& a = l.server->spaces[static_cast<int>(kApp)].ack;
    EXPECT_EQ(a.largest_present ? a.largest + 1 : 0,
              l.client->spaces[static_cast<int>(kApp)].next_pn - packets);
    return d;
}

// Hands one datagram to the server as a sans-IO caller does (receive, then
// flush) and returns how many datagrams it sent back.
size_t server_answers(Link& l, const Datagram& d) {
    EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, ByteSpan()), Error::Ok);
    EXPECT_EQ(quic_flush(*l.server), Error::Ok);
    return take(l.server).size();
}

} // namespace

TEST(AckFrequency, AcknowledgesEveryOtherPacketAndAtOnceAfterGapsAndReordering) {
    // Which of the client's datagrams reach the server, in arrival order,
    // and after which of them the server sends an ACK ('A') or not ('-').
    struct Case {
        const char* name;
        std::vector<size_t> order;
        const char* acks;
    } cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5, 6, 7}, "-A-A-A-A"},
        {"a gap", {0, 1, 3, 4, 5, 6, 7}, "-AA-A-A"},
        {"a gap after one", {0, 2, 3, 4}, "-A-A"},
        {"reordered", {1, 0, 2, 3, 4}, "AA-A-"},
        {"a late arrival after two", {0, 2, 3, 1, 4}, "-A-A-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        const Datagrams d = client_data_packets(l, 8);
        if (::testing::Test::HasFailure()) return;
        std::string acks;
        for (size_t i : c.order)
            acks += server_answers(l, d[i]) ? 'A' : '-';
        EXPECT_EQ(acks, c.acks);
    }
}

TEST(AckFrequency, DelayedAcknowledgementWaitsMaxAckDelayAndReportsTheDelay) {
    Link l;
    const Datagrams d = client_data_packets(l, 1);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const uint64_t sent_at = l.now;
    EXPECT_EQ(server_answers(l, d[0]), 0u);
    // The timer granularity (1 ms), within the default max_ack_delay of
    // 25 ms, from the packet's arrival.
    uint64_t deadline = 0;
    ASSERT_TRUE(quic_next_timeout(*l.server, &deadline));
    const uint64_t wait = 1000;
    EXPECT_EQ(deadline, sent_at + wait);
    // Nothing earlier sends it.
    l.now = deadline - 1;
    EXPECT_EQ(quic_handle_timeout(*l.server, l.now), Error::Ok);
    EXPECT_TRUE(take(l.server).empty());
    l.now = deadline;
    EXPECT_EQ(quic_handle_timeout(*l.server, l.now), Error::Ok);
    const Datagrams ack = take(l.server);
    ASSERT_EQ(ack.size(), 1u);
    uint64_t next = 0;
    EXPECT_TRUE(!quic_next_timeout(*l.server, &next) || next > l.now);

    // The client takes the reported delay (in units of 8 µs) out of its
    // sample: the smoothed RTT moves towards the rest alone. (Its packet
    // left at its own clock's last reading.)
    const RttEstimate before = l.client->rtt;
    ASSERT_TRUE(before.sampled);
    const uint64_t left = l.client->now;
    ASSERT_LE(left, sent_at);
    l.now = deadline + (before.min == ~uint64_t(0) ? 0 : before.min) + 3000;
    EXPECT_EQ(quic_receive_datagram(*l.client, span(ack[0]), l.now, ByteSpan()), Error::Ok);
    EXPECT_EQ(l.client->rtt.latest, l.now - left);
    EXPECT_EQ(l.client->rtt.smoothed, (7 * before.smoothed + (l.now - left - wait / 8 * 8)) / 8);
}

TEST(AckFrequency, ScheduleArithmetic) {
    // The wait: the timer granularity, or max_ack_delay when shorter.
    EXPECT_EQ(ack_schedule_wait(25000), 1000u);
    EXPECT_EQ(ack_schedule_wait(500), 500u);
    EXPECT_EQ(ack_schedule_wait(0), 0u);

    AckSchedule a;
    // A non-eliciting packet arms nothing; the delay field counts from the
    // largest packet's arrival in units of 2^exponent microseconds.
    ack_schedule_on_packet(a, 5, false, 1000, 25000);
    EXPECT_FALSE(a.timer_armed);
    EXPECT_FALSE(ack_schedule_due(a, 1000000));
    EXPECT_EQ(ack_schedule_delay_field(a, 1000 + 800, 3), 100u);
    EXPECT_EQ(ack_schedule_delay_field(a, 500, 3), 0u); // a clock behind the arrival
    // The timer runs from the first unacknowledged ack-eliciting packet; a
    // lower packet arriving later is out of order, and does not move the
    // largest packet's arrival time.
    ack_schedule_on_packet(a, 6, true, 2000, 25000);
    EXPECT_EQ(a.deadline, 27000u);
    EXPECT_FALSE(ack_schedule_due(a, 26999));
    EXPECT_TRUE(ack_schedule_due(a, 27000));
    ack_schedule_on_packet(a, 4, true, 3000, 25000);
    EXPECT_TRUE(a.immediate);
    EXPECT_EQ(a.deadline, 27000u);
    EXPECT_EQ(ack_schedule_delay_field(a, 2000 + 64, 6), 1u);
    ack_schedule_on_sent(a);
    EXPECT_FALSE(ack_schedule_due(a, ~uint64_t(0)));
    // A deadline near the end of the clock saturates.
    ack_schedule_on_packet(a, 7, true, ~uint64_t(0) - 10, 25000);
    EXPECT_EQ(a.deadline, ~uint64_t(0));
}
