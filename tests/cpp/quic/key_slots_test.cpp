// Key choice per packet space: which keys seal and open each kind of packet,
// absent keys, discard, and the 0-RTT keys giving way to 1-RTT.
#include "quic/key_slots.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velk;
using velk_test::hex;
using velk_test::span;
using velk_test::unhex;

namespace {

// A long-header packet (type bits from `first`) sealed with `keys`: 4-byte
// DCID, no SCID, 1-byte packet number at offset 12, 24 payload bytes.
std::vector<uint8_t> long_packet(PacketKeys& keys, uint8_t first, uint64_t pn) {
    std::vector<uint8_t> p = unhex("00 00000001 04 0a0b0c0d 00 29 00");
    p[0] = first;
    p[12] = uint8_t(pn);
    p.resize(13 + 24 + 16, 0x00);
    EXPECT_EQ(protect_packet(keys, pn, p.data(), 12, 13, 24, true), Error::Ok);
    return p;
}

std::vector<uint8_t> short_packet(const SendKeys& s, uint64_t pn) {
    std::vector<uint8_t> p = unhex("40 0a0b0c0d 00");
    if (s.key_phase) p[0] |= 0x04;
    p[5] = uint8_t(pn);
    p.resize(6 + 24 + 16, 0x11);
    EXPECT_EQ(protect_packet(*s.keys, pn, p.data(), 5, 6, 24, false), Error::Ok);
    return p;
}

Error open(KeySlots& k, ReceivedKind kind, const std::vector<uint8_t>& p, size_t pn_offset) {
    std::vector<uint8_t> out(p.size());
    OpenedPacket op;
    return key_slots_open(k, kind, p.data(), p.size(), pn_offset, PnReceiveState{}, out.data(), op);
}

void secret(int seed, uint8_t out[32]) {
    for (int i = 0; i < 32; i++)
        out[i] = uint8_t(seed + i);
}

} // namespace

TEST(KeySlots, InitialAndHandshakeSpaces) {
    KeySlots client, server;
    auto dcid = unhex("8394c8f03e515708");
    ASSERT_EQ(key_slots_install_initial(client, span(dcid), true), Error::Ok);
    ASSERT_EQ(key_slots_install_initial(server, span(dcid), false), Error::Ok);

    SendKeys s;
    ASSERT_EQ(key_slots_for_send(client, PacketSpace::Initial, s), Error::Ok);
    EXPECT_EQ(hex(s.keys->key, 16), "1f369613dd76d5467730efcbe3b1a22d"); // RFC 9001 A.1
    EXPECT_FALSE(s.short_header);
    auto initial = long_packet(*s.keys, 0xC0, 0);
    EXPECT_EQ(open(server, ReceivedKind::Initial, initial, 12), Error::Ok);
    EXPECT_EQ(open(client, ReceivedKind::Initial, initial, 12), Error::Dropped); // own keys

    // No Handshake keys yet: cannot send, received packets are dropped.
    EXPECT_EQ(key_slots_for_send(client, PacketSpace::Handshake, s), Error::ProtocolViolation);
    uint8_t hs_c[32], hs_s[32];
    secret(1, hs_c);
    secret(2, hs_s);
    ASSERT_EQ(key_slot_install(client.handshake_send, hs_c), Error::Ok);
    ASSERT_EQ(key_slot_install(client.handshake_recv, hs_s), Error::Ok);
    ASSERT_EQ(key_slot_install(server.handshake_send, hs_s), Error::Ok);
    ASSERT_EQ(key_slots_for_send(client, PacketSpace::Handshake, s), Error::Ok);
    auto hs = long_packet(*s.keys, 0xE0, 0);
    EXPECT_EQ(open(server, ReceivedKind::Handshake, hs, 12), Error::Dropped); // no recv keys
    ASSERT_EQ(key_slot_install(server.handshake_recv, hs_c), Error::Ok);
    EXPECT_EQ(open(server, ReceivedKind::Handshake, hs, 12), Error::Ok);
    // A Handshake packet is never opened with Initial keys and vice versa.
    EXPECT_EQ(open(server, ReceivedKind::Initial, hs, 12), Error::Dropped);
    EXPECT_EQ(open(server, ReceivedKind::Handshake, initial, 12), Error::Dropped);

    key_slots_discard(server, PacketSpace::Initial);
    EXPECT_EQ(open(server, ReceivedKind::Initial, initial, 12), Error::Dropped);
    EXPECT_EQ(key_slots_for_send(server, PacketSpace::Initial, s), Error::ProtocolViolation);
    EXPECT_EQ(open(server, ReceivedKind::Handshake, hs, 12), Error::Ok);
    key_slots_discard(server, PacketSpace::Handshake);
    EXPECT_EQ(open(server, ReceivedKind::Handshake, hs, 12), Error::Dropped);
    EXPECT_EQ(key_slots_for_send(server, PacketSpace::Handshake, s), Error::ProtocolViolation);
}

TEST(KeySlots, ApplicationSpaceZeroRttThenOneRtt) {
    KeySlots client, server;
    SendKeys s;
    EXPECT_EQ(key_slots_for_send(client, PacketSpace::Application, s), Error::ProtocolViolation);

    uint8_t early[32], c_ap[32], s_ap[32];
    secret(10, early);
    secret(20, c_ap);
    secret(30, s_ap);
    ASSERT_EQ(key_slot_install(client.zero_rtt_send, early), Error::Ok);
    ASSERT_EQ(key_slot_install(server.zero_rtt_recv, early), Error::Ok);
    ASSERT_EQ(key_slots_for_send(client, PacketSpace::Application, s), Error::Ok);
    EXPECT_TRUE(s.zero_rtt);
    EXPECT_FALSE(s.short_header);
    auto zero_rtt = long_packet(*s.keys, 0xD0, 0);
    EXPECT_EQ(open(server, ReceivedKind::ZeroRtt, zero_rtt, 12), Error::Ok);

    // With 1-RTT keys the client switches to short headers.
    ASSERT_EQ(one_rtt_install(client.one_rtt, c_ap, s_ap), Error::Ok);
    ASSERT_EQ(one_rtt_install(server.one_rtt, s_ap, c_ap), Error::Ok);
    ASSERT_EQ(key_slots_for_send(client, PacketSpace::Application, s), Error::Ok);
    EXPECT_TRUE(s.short_header);
    EXPECT_FALSE(s.zero_rtt);
    EXPECT_FALSE(s.key_phase);
    auto one_rtt = short_packet(s, 1);
    ASSERT_EQ(open(server, ReceivedKind::OneRtt, one_rtt, 5), Error::Ok);
    // The first 1-RTT packet erases the 0-RTT receive keys.
    EXPECT_FALSE(server.zero_rtt_recv.present);
    EXPECT_EQ(open(server, ReceivedKind::ZeroRtt, zero_rtt, 12), Error::Dropped);

    // A requested key update shows in the phase bit the sender must use.
    ASSERT_EQ(one_rtt_request_update(client.one_rtt), Error::Ok);
    ASSERT_EQ(key_slots_for_send(client, PacketSpace::Application, s), Error::Ok);
    EXPECT_TRUE(s.key_phase);
    EXPECT_EQ(open(server, ReceivedKind::OneRtt, short_packet(s, 2), 5), Error::Ok);
    EXPECT_TRUE(server.one_rtt.recv_phase);

    key_slots_clear(client);
    EXPECT_EQ(key_slots_for_send(client, PacketSpace::Application, s), Error::ProtocolViolation);
}
