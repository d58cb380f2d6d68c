// What a confirmed connection carries for later ones: session tickets (and
// PSK resumption with 0-RTT on both sides), NEW_TOKEN tokens, and 1-RTT key
// updates with the packet-number rule of RFC 9001 §6.4.
#include "tests/cpp/quic/connection_harness.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

TEST(Resumption, TicketThenPskWithZeroRttOnBothSides) {
    IssuedTicketStore store;
    const std::string ticket = "velk-ticket-1";
    std::vector<uint8_t> psk(32);
    {
        Link first;
        first.store = &store;
        confirm(first);
        TicketToSend t;
        t.ticket = span(ticket);
        t.lifetime = 3600;
        t.age_add = 1000;
        t.allow_early_data = true;
        // Only a confirmed server sends tickets.
        EXPECT_EQ(quic_send_session_ticket(*first.client, t, psk.data()), Error::LocalProtocol);
        ASSERT_EQ(quic_send_session_ticket(*first.server, t, psk.data()), Error::Ok);
        ASSERT_EQ(ticket_store_record(
                      store, t, server_handshake_ticket_terms(*first.server->server_hs, first.now),
                      psk.data()),
                  Error::Ok);
        deliver(first.client, take(first.server), first.now, first.client_error);
        ASSERT_EQ(first.client_error, Error::Ok);
        const ReceivedTickets* got = quic_received_tickets(*first.client);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->count, 1u);
        EXPECT_TRUE(span_eq(got->entries[0].ticket.span(), span(ticket)));
        ASSERT_TRUE(got->entries[0].has_psk);
        EXPECT_EQ(bytes(ByteSpan(got->entries[0].psk, 32)), psk);
    }

    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.resuming = true;
    cs.tls.identity = bytes(span(ticket));
    cs.tls.psk = psk;
    cs.tls.obfuscated_age = 1000; // age 0 + age_add
    cs.tls.early_data = true;
    Link l;
    l.store = &store;
    l.now = 5000000; // after the ticket was issued
    open(l, ss, cs);
    ASSERT_EQ(l.client_error, Error::Ok);
    EXPECT_TRUE(l.client->keys.zero_rtt_send.present);
    // Early data: a 0-RTT packet right behind the ClientHello.
    ASSERT_EQ(
        quic_send_packet(*l.client, PacketSpace::Application, ByteSpan("\x01", 1), true, nullptr),
        Error::Ok);
    Datagrams first = take(l.client);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(long_type(first[1]), 1); // 0-RTT
    ASSERT_EQ(make_server(l, first[0]), Error::Ok);
    ASSERT_EQ(quic_receive_datagram(*l.server, span(first[0]), l.now, {}), Error::Ok);
    EXPECT_TRUE(l.server->keys.zero_rtt_recv.present);
    EXPECT_TRUE(quic_early_data_accepted(*l.server));
    ASSERT_EQ(quic_receive_datagram(*l.server, span(first[1]), l.now, {}), Error::Ok);
    EXPECT_TRUE(l.server->zero_rtt_received);
    deliver(l.client, take(l.server), l.now, l.client_error);
    run(l);
    expect_confirmed(l);
    EXPECT_TRUE(quic_early_data_accepted(*l.client));
    EXPECT_TRUE(l.server->server_hs->psk_selected);
    // 1-RTT replaced the 0-RTT keys on both sides.
    EXPECT_FALSE(l.client->keys.zero_rtt_send.present);
    EXPECT_FALSE(l.server->keys.zero_rtt_recv.present);
    ticket_store_free(store);
}

TEST(Resumption, NewTokenReachesTheClient) {
    Link l;
    confirm(l);
    EXPECT_EQ(quic_send_new_token(*l.client, ByteSpan("t", 1)), Error::LocalProtocol);
    EXPECT_EQ(quic_send_new_token(*l.server, ByteSpan()), Error::LocalProtocol);
    EXPECT_EQ(quic_send_new_token(*l.server, span(Datagram(1200, 1))), Error::LocalProtocol);
    for (int i = 0; i < 9; i++) {
        const std::string token = "token-" + std::to_string(i);
        ASSERT_EQ(quic_send_new_token(*l.server, span(token)), Error::Ok);
    }
    deliver(l.client, take(l.server), l.now, l.client_error);
    ASSERT_EQ(l.client_error, Error::Ok);
    // The last eight, oldest first.
    ASSERT_EQ(quic_validation_token_count(*l.client), kMaxValidationTokens);
    EXPECT_TRUE(span_eq(quic_validation_token_at(*l.client, 0), "token-1"));
    EXPECT_TRUE(span_eq(quic_validation_token_at(*l.client, 7), "token-8"));

    // A later client puts it in its Initials, which stay 1200 bytes.
    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.validation_token = bytes(quic_validation_token_at(*l.client, 7));
    Link next;
    open(next, ss, cs);
    Datagrams first = take(next.client);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].size(), 1200u);
    RoutablePrefix p;
    ASSERT_EQ(routable_prefix_read(span(first[0]), &p), Error::Ok);
    EXPECT_TRUE(span_eq(p.token, "token-8"));
    // One too long for a 1200-byte Initial is refused at creation.
    QuicClientSetup big = client_pinned_to(ss);
    big.validation_token = Datagram(1190, 1);
    Link refused;
    open(refused, ss, big);
    EXPECT_EQ(refused.client_error, Error::ProtocolViolation);
    EXPECT_EQ(refused.client, nullptr);
}

namespace {

// A 1-RTT packet carrying PING sealed by hand for the server of `l` with the
// client's 1-RTT send keys of phase 0 (`first`) or of the next generation
// (header protection keys never change, RFC 9001 §6).
Datagram ping_under(Link& l, const uint8_t first[32], bool next_generation, uint64_t pn) {
    PacketKeys keys;
    EXPECT_EQ(derive_packet_keys(ByteSpan(first, 32), keys), Error::Ok);
    const bool phase = next_generation;
    if (next_generation) {
        uint8_t next[32];
        EXPECT_EQ(next_generation_secret(first, next), Error::Ok);
        PacketKeys updated;
        EXPECT_EQ(derive_updated_packet_keys(ByteSpan(next, 32), keys, updated), Error::Ok);
        packet_keys_clear(keys);
        keys = std::move(updated);
    }
    ByteBuffer b;
    uint64_t pn_offset;
    EXPECT_EQ(short_header_write(b, l.client->peer_cid.span(), phase, 2, pn, &pn_offset),
              Error::Ok);
    const size_t header = b.len;
    const std::vector<uint8_t> payload = {0x01, 0, 0, 0};
    EXPECT_TRUE(buffer_append(b, span(payload)));
    EXPECT_TRUE(buffer_reserve(b, 16));
    b.len += 16;
    EXPECT_EQ(protect_packet(keys, pn, b.data, pn_offset, header, payload.size(), false),
              Error::Ok);
    packet_keys_clear(keys);
    return bytes(b.span());
}

} // namespace

TEST(KeyUpdate, BothDirectionsFollowAndTheOrderRuleHolds) {
    Link l;
    confirm(l);
    EXPECT_EQ(quic_request_key_update(*l.server), Error::Ok);
    // RFC 9001 §6.1: not again before a packet under the new keys is acknowledged.
    EXPECT_EQ(quic_request_key_update(*l.server), Error::LocalProtocol);
    Datagram ping = craft(l.server, PacketSpace::Application, {0x01});
    EXPECT_TRUE(l.server->keys.one_rtt.send_phase); // the new key phase
    ASSERT_EQ(quic_receive_datagram(*l.client, span(ping), l.now, {}), Error::Ok);
    // The client followed (RFC 9001 §6.2) and acknowledges under the new keys.
    EXPECT_TRUE(l.client->keys.one_rtt.recv_phase);
    EXPECT_TRUE(l.client->keys.one_rtt.send_phase);
    ASSERT_TRUE(send_delayed_ack(l)); // one packet: acknowledged after max_ack_delay
    Datagrams ack = take(l.client);
    ASSERT_EQ(ack.size(), 1u);
    ASSERT_EQ(quic_receive_datagram(*l.server, span(ack[0]), l.now, {}), Error::Ok);
    EXPECT_EQ(quic_request_key_update(*l.server), Error::Ok); // acknowledged: allowed again
    EXPECT_EQ(quic_request_key_update(*l.client), Error::LocalProtocol);

    // RFC 9001 §6.4, with crafted client packets: the keys of phase 1 (now
    // the client's current) and of phase 0 (one generation back).
    Link m;
    confirm(m);
    uint8_t secret[32];
    std::memcpy(secret, m.client->keys.one_rtt.send_secret, 32);
    const uint64_t base = m.client->spaces[2].next_pn + 10;
    // Old phase at base, new phase at base + 2, old phase at base + 1 (a
    // delayed packet): all fine.
    EXPECT_EQ(quic_receive_datagram(*m.server, span(ping_under(m, secret, false, base)), m.now, {}),
              Error::Ok);
    EXPECT_EQ(
        quic_receive_datagram(*m.server, span(ping_under(m, secret, true, base + 2)), m.now, {}),
        Error::Ok);
    EXPECT_TRUE(m.server->keys.one_rtt.recv_phase);
    EXPECT_EQ(
        quic_receive_datagram(*m.server, span(ping_under(m, secret, false, base + 1)), m.now, {}),
        Error::Ok);
    EXPECT_FALSE(quic_is_closed(*m.server));
    // But old keys above a number the new keys already used: KEY_UPDATE_ERROR.
    take(m.server);
    expect_close(m.server, ping_under(m, secret, false, base + 3), m.now, Error::KeyUpdateError,
                 m.client, 0x0E);

    // And new keys below a number the old keys used.
    Link n;
    confirm(n);
    std::memcpy(secret, n.client->keys.one_rtt.send_secret, 32);
    const uint64_t at = n.client->spaces[2].next_pn + 10;
    EXPECT_EQ(quic_receive_datagram(*n.server, span(ping_under(n, secret, false, at)), n.now, {}),
              Error::Ok);
    take(n.server);
    expect_close(n.server, ping_under(n, secret, true, at - 1), n.now, Error::KeyUpdateError,
                 n.client, 0x0E);
}
