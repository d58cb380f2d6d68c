// RFC 9000 §8.1: before the client's address is validated a server sends at
// most three times what it received, counted per peer address when the
// caller names addresses.
#include "tests/cpp/quic/connection_harness.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

namespace {

// A server whose flight is far larger than 3 × 1200 bytes: a 6000-byte
// second certificate behind the leaf.
QuicServerSetup big_flight() {
    QuicServerSetup ss;
    ss.tls.chain = {unhex(kLeafCert), Datagram(6000, 0x30)};
    return ss;
}

// Moves datagrams both ways, the client's tagged with `address`, checking
// the limit after every datagram the server receives.
void run_checked(Link& l, ByteSpan address) {
    for (int round = 0; round < 32; round++) {
        Datagrams from_client = take(l.client);
        if (!l.server && !from_client.empty()) {
            ASSERT_EQ(make_server(l, from_client[0]), Error::Ok);
        }
        for (const auto& d : from_client) {
            ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, address), Error::Ok);
            if (!l.server->address_validated) {
                EXPECT_LE(l.server->bytes_sent, 3 * l.server->bytes_received);
            }
        }
        Datagrams from_server = take(l.server);
        deliver(l.client, from_server, l.now, l.client_error);
        if (from_client.empty() && from_server.empty()) return;
    }
}

} // namespace

TEST(Amplification, ServerStopsAtThreeTimesWhatItReceived) {
    for (bool with_address : {false, true}) {
        SCOPED_TRACE(with_address ? "with a peer address" : "without");
        const std::string address = "198.51.100.7:4433";
        const ByteSpan peer = with_address ? span(address) : ByteSpan();
        QuicServerSetup ss = big_flight();
        Link l;
        Datagrams hello = client_hello(l, ss);
        ASSERT_EQ(hello.size(), 1u);
        ASSERT_EQ(make_server(l, hello[0]), Error::Ok);
        ASSERT_EQ(quic_receive_datagram(*l.server, span(hello[0]), l.now, peer), Error::Ok);
        const size_t n = quic_outgoing_count(*l.server);
        Datagrams out;
        for (size_t i = 0; i < n; i++) {
            QuicOutgoing o = quic_outgoing_at(*l.server, i);
            EXPECT_EQ(o.has_peer_address, with_address);
            if (with_address) {
                EXPECT_TRUE(span_eq(o.peer_address, peer));
            }
            out.push_back(bytes(o.data));
        }
        quic_outgoing_clear(*l.server);
        EXPECT_LE(total_size(out), 3600u);
        EXPECT_GT(total_size(out), 3600u - 1200u); // it sent what it could
        EXPECT_TRUE(crypto_send_pending(l.server->spaces[1].crypto_out));
        // The client's answers raise the budget; its first Handshake packet
        // proves its address, and the rest of the flight follows.
        deliver(l.client, out, l.now, l.client_error);
        run_checked(l, peer);
        expect_confirmed(l);
    }
}

TEST(Amplification, EndpointValidatedAddressesAreNotLimited) {
    QuicServerSetup ss = big_flight();
    ss.address_validated = true;
    Link l;
    Datagrams hello = client_hello(l, ss);
    ASSERT_EQ(make_server(l, hello[0]), Error::Ok);
    ASSERT_EQ(quic_receive_datagram(*l.server, span(hello[0]), l.now, {}), Error::Ok);
    EXPECT_GT(total_size(take(l.server)), 6000u);
    EXPECT_FALSE(crypto_send_pending(l.server->spaces[1].crypto_out));
}

TEST(Amplification, ANewAddressHasItsOwnBudget) {
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    const std::string a = "192.0.2.1:1000", b = "192.0.2.2:2000";
    run_checked(l, span(a));
    expect_confirmed(l);
    // A probe arriving from another address: the answers (ACK,
    // PATH_RESPONSE, the server's own PATH_CHALLENGE) go back to it, within
    // three times the bytes that address sent.
    Datagram ping = craft(l.client, PacketSpace::Application, {0x1A, 1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(quic_receive_datagram(*l.server, span(ping), l.now, span(b)), Error::Ok);
    ASSERT_GE(quic_outgoing_count(*l.server), 1u);
    size_t to_b = 0;
    for (size_t i = 0; i < quic_outgoing_count(*l.server); i++) {
        const QuicOutgoing x = quic_outgoing_at(*l.server, i);
        ASSERT_TRUE(x.has_peer_address);
        EXPECT_TRUE(span_eq(x.peer_address, span(b)));
        to_b += x.data.len;
    }
    EXPECT_LE(to_b, 3 * ping.size());
    quic_outgoing_clear(*l.server);
    QuicOutgoing o;
    // Packets the server sends on its own go to the validated default path.
    EXPECT_EQ(quic_send_new_token(*l.server, ByteSpan("tok", 3)), Error::Ok);
    o = quic_outgoing_at(*l.server, 0);
    EXPECT_TRUE(span_eq(o.peer_address, span(a)));
    // An address key over 128 bytes is refused without a look at the datagram.
    EXPECT_EQ(quic_receive_datagram(*l.server, span(ping), l.now, span(Datagram(129, 1))),
              Error::TooLarge);
    EXPECT_FALSE(quic_is_closed(*l.server));
}
