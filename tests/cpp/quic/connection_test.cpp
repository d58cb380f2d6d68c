// A velk client and a velk server transport talking in memory: the
// handshake to confirmation, what each datagram looks like on the way, key
// discard, close, determinism.
#include "tests/cpp/quic/connection_harness.h"

#include "quic/header.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

TEST(QuicConnection, HandshakeToConfirmed) {
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    ASSERT_EQ(l.client_error, Error::Ok);
    run(l);
    expect_confirmed(l);
    EXPECT_TRUE(span_eq(quic_alpn(*l.client), "h3"));
    EXPECT_TRUE(span_eq(quic_alpn(*l.server), "h3"));
    ASSERT_NE(quic_peer_transport_parameters(*l.client), nullptr);
    ASSERT_NE(quic_peer_transport_parameters(*l.server), nullptr);
    EXPECT_EQ(quic_peer_transport_parameters(*l.client)->initial_max_data, 1048576u);
    EXPECT_EQ(quic_peer_transport_parameters(*l.server)->initial_max_data, 65536u);

    // Every client datagram with an Initial is exactly 1200 bytes; the
    // server's are not padded.
    ASSERT_FALSE(l.client_sent.empty());
    for (const auto& d : l.client_sent) {
        if (long_type(d) == 0) {
            EXPECT_EQ(d.size(), 1200u);
        }
    }
    for (const auto& d : l.server_sent)
        EXPECT_LT(d.size(), 1200u);

    // Keys: both sides dropped Initial and Handshake, kept 1-RTT only.
    for (QuicConnection* c : {l.client, l.server}) {
        EXPECT_TRUE(c->spaces[0].discarded);
        EXPECT_TRUE(c->spaces[1].discarded);
        EXPECT_FALSE(c->keys.initial_send.present);
        EXPECT_FALSE(c->keys.handshake_send.present);
        EXPECT_TRUE(c->keys.one_rtt.present);
    }
    // HANDSHAKE_DONE was acknowledged: no timer but the idle one (none here).
    EXPECT_EQ(l.server->handshake_done, HandshakeDoneState::Acked);
    uint64_t deadline;
    EXPECT_FALSE(quic_next_timeout(*l.server, &deadline));
    // Nothing more to say.
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
}
