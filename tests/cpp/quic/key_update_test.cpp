// 1-RTT key update: phases, generations, peer-initiated updates.
#include "quic/key_update.h"
#include "quic/protection.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velk;
using velk_test::hex;
using velk_test::norm;
using velk_test::span;
using velk_test::unhex;

namespace {

// A 1-RTT packet: short header with `phase`, 4-byte DCID, 2-byte packet
// number, 24 payload bytes, sealed with `k`.
std::vector<uint8_t> short_packet(PacketKeys& k, bool phase, uint64_t pn) {
    std::vector<uint8_t> pkt = unhex("41 c0ffee01");
    if (phase) pkt[0] |= 0x04;
    pkt.push_back(uint8_t(pn >> 8));
    pkt.push_back(uint8_t(pn));
    for (uint64_t i = 0; i < 24; i++)
        pkt.push_back(uint8_t(pn + i));
    pkt.resize(pkt.size() + 16);
    EXPECT_EQ(protect_packet(k, pn, pkt.data(), 5, 7, 24, false), Error::Ok);
    return pkt;
}

Error open(OneRttKeys& k, const std::vector<uint8_t>& pkt, uint64_t largest, OpenedPacket& op) {
    static uint8_t out[2048];
    return one_rtt_open(k, pkt.data(), pkt.size(), 5, PnReceiveState{true, largest}, out, op);
}

struct Pair {
    OneRttKeys client, server;
    uint8_t c_secret[32], s_secret[32];
    Pair() {
        for (int i = 0; i < 32; i++) {
            c_secret[i] = uint8_t(i);
            s_secret[i] = uint8_t(0x80 + i);
        }
        EXPECT_EQ(one_rtt_install(client, c_secret, s_secret), Error::Ok);
        EXPECT_EQ(one_rtt_install(server, s_secret, c_secret), Error::Ok);
    }
};

} // namespace

TEST(KeyUpdate, RequestTwiceReturnsPhaseAndAdvancesTwoGenerations) {
    Pair p;
    uint8_t g1[32], g2[32];
    ASSERT_EQ(next_generation_secret(p.c_secret, g1), Error::Ok);
    ASSERT_EQ(next_generation_secret(g1, g2), Error::Ok);
    uint8_t hp_before[16];
    std::memcpy(hp_before, p.client.send.hp, 16);

    ASSERT_EQ(one_rtt_request_update(p.client), Error::Ok);
    EXPECT_TRUE(p.client.send_phase);
    EXPECT_EQ(hex(p.client.send_secret, 32), hex(g1, 32));
    ASSERT_EQ(one_rtt_request_update(p.client), Error::Ok);
    EXPECT_FALSE(p.client.send_phase);
    EXPECT_EQ(hex(p.client.send_secret, 32), hex(g2, 32));
    EXPECT_EQ(hex(p.client.send.hp, 16), hex(hp_before, 16));
    PacketKeys direct;
    ASSERT_EQ(derive_packet_keys(ByteSpan(g2, 32), direct), Error::Ok);
    EXPECT_EQ(hex(p.client.send.key, 16), hex(direct.key, 16));
    EXPECT_EQ(hex(p.client.send.iv, 12), hex(direct.iv, 12));
    // The receive side did not move.
    EXPECT_FALSE(p.client.recv_phase);
    EXPECT_EQ(hex(p.client.recv_secret, 32), hex(p.s_secret, 32));

    OneRttKeys none;
    EXPECT_EQ(one_rtt_request_update(none), Error::ProtocolViolation);
    OpenedPacket op;
    EXPECT_EQ(open(none, std::vector<uint8_t>(64), 0, op), Error::Dropped);
}

TEST(KeyUpdate, PeerInitiatedUpdateMovesBothDirections) {
    Pair p;
    OpenedPacket op;
    auto before = short_packet(p.client.send, false, 10);
    ASSERT_EQ(open(p.server, before, 9, op), Error::Ok);
    EXPECT_EQ(op.pn, 10u);

    ASSERT_EQ(one_rtt_request_update(p.client), Error::Ok);
    auto after = short_packet(p.client.send, true, 12);
    ASSERT_EQ(open(p.server, after, 10, op), Error::Ok);
    EXPECT_EQ(op.pn, 12u);
    EXPECT_TRUE(op.key_phase);
    EXPECT_TRUE(p.server.recv_phase);
    EXPECT_TRUE(p.server.previous_present);
    EXPECT_EQ(hex(p.server.recv_secret, 32), hex(p.client.send_secret, 32));
    // RFC 9001 §6.2: the responder's send keys follow at once, one generation.
    uint8_t s1[32];
    ASSERT_EQ(next_generation_secret(p.s_secret, s1), Error::Ok);
    EXPECT_TRUE(p.server.send_phase);
    EXPECT_EQ(hex(p.server.send_secret, 32), hex(s1, 32));

    // The initiator accepts the answer without moving its send side again.
    auto answer = short_packet(p.server.send, true, 3);
    ASSERT_EQ(open(p.client, answer, 2, op), Error::Ok);
    EXPECT_TRUE(p.client.recv_phase);
    EXPECT_TRUE(p.client.send_phase);
    EXPECT_EQ(hex(p.client.recv_secret, 32), hex(p.server.send_secret, 32));
    uint8_t c1[32];
    ASSERT_EQ(next_generation_secret(p.c_secret, c1), Error::Ok);
    EXPECT_EQ(hex(p.client.send_secret, 32), hex(c1, 32));

    // A reordered packet of the old generation still opens with the previous
    // keys; the current generation stays.
    auto late = short_packet(p.server.previous_recv, false, 11);
    ASSERT_EQ(open(p.server, late, 12, op), Error::Ok);
    EXPECT_EQ(op.pn, 11u);
    EXPECT_TRUE(p.server.recv_phase);

    // More packets in the new generation open directly.
    auto more = short_packet(p.client.send, true, 13);
    ASSERT_EQ(open(p.server, more, 12, op), Error::Ok);
    EXPECT_EQ(op.pn, 13u);

    // A second round started by the server returns both sides to phase 0.
    ASSERT_EQ(one_rtt_request_update(p.server), Error::Ok);
    ASSERT_EQ(open(p.client, short_packet(p.server.send, false, 4), 3, op), Error::Ok);
    EXPECT_FALSE(p.client.recv_phase);
    EXPECT_FALSE(p.client.send_phase);
    ASSERT_EQ(open(p.server, short_packet(p.client.send, false, 14), 13, op), Error::Ok);
    EXPECT_FALSE(p.server.recv_phase);
    EXPECT_FALSE(p.server.send_phase);
    EXPECT_EQ(hex(p.server.recv_secret, 32), hex(p.client.send_secret, 32));
    EXPECT_EQ(hex(p.client.recv_secret, 32), hex(p.server.send_secret, 32));
}

TEST(KeyUpdate, FlippedPhaseThatFailsLeavesKeysAlone) {
    Pair p;
    OpenedPacket op;
    // Sealed with the current keys but carrying the other phase bit: the
    // current keys are not tried, the next generation fails, nothing moves.
    auto pkt = short_packet(p.client.send, true, 5);
    EXPECT_EQ(open(p.server, pkt, 4, op), Error::Dropped);
    EXPECT_FALSE(p.server.recv_phase);
    EXPECT_FALSE(p.server.previous_present);
    EXPECT_EQ(hex(p.server.recv_secret, 32), hex(p.c_secret, 32));
    // Normal packets still open.
    auto ok_pkt = short_packet(p.client.send, false, 6);
    ASSERT_EQ(open(p.server, ok_pkt, 4, op), Error::Ok);

    // Tampered packets in either phase are dropped.
    for (bool phase : {false, true}) {
        auto bad = short_packet(p.client.send, phase, 7);
        bad[bad.size() - 3] ^= 0x01;
        EXPECT_EQ(open(p.server, bad, 6, op), Error::Dropped);
    }
    EXPECT_FALSE(p.server.recv_phase);
}
