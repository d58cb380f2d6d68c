// Every connection progresses or ends: a handshake that is never confirmed
// ends at its deadline, and a confirmed connection nobody closes ends by the
// idle timeout unless both sides announced none.
#include "tests/cpp/quic/connection_harness.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

namespace {

// Runs `c`'s timers with nothing ever arriving, dropping what it sends,
// until no timer is armed (at most `rounds` firings). Returns the time of
// the last firing.
uint64_t run_timers_alone(QuicConnection* c, int rounds = 1000) {
    uint64_t at = 0, deadline;
    for (int i = 0; i < rounds && quic_next_timeout(*c, &deadline); i++) {
        EXPECT_GE(deadline, at);
        at = deadline;
        EXPECT_EQ(quic_handle_timeout(*c, at), Error::Ok);
        take(c);
    }
    EXPECT_FALSE(quic_next_timeout(*c, &deadline));
    return at;
}

void expect_ended_by_deadline(const QuicConnection* c) {
    EXPECT_TRUE(quic_is_closed(*c));
    EXPECT_TRUE(quic_handshake_timed_out(*c));
    EXPECT_FALSE(quic_idle_timed_out(*c));
    EXPECT_EQ(quic_peer_close(*c), nullptr);
    EXPECT_EQ(quic_outgoing_count(*c), 0u); // silent
}

std::vector<uint8_t> params_with_idle(bool server, bool set, uint64_t ms) {
    TransportParameterSet tp = transport_parameters_defaults(server);
    if (set) tp_set_integer(tp, kTpMaxIdleTimeout, ms);
    ByteBuffer b;
    EXPECT_EQ(encode_transport_parameters(tp, b), Error::Ok);
    return bytes(b.span());
}

} // namespace

TEST(HandshakeDeadline, UnconfirmedConnectionsEndAtTheirDeadline) {
    struct Case {
        const char* name;
        bool server; // the side left alone: a server made from one Initial, or a client
        uint64_t timeout;
        uint64_t created_at; // 0: a client without a clock until its first timer
    } cases[] = {
        {"server, default deadline", true, kDefaultHandshakeTimeout, 1000000},
        {"server, 2 s", true, 2000000, 1000000},
        {"client, default deadline", false, kDefaultHandshakeTimeout, 1000000},
        {"client, 2 s", false, 2000000, 1000000},
        {"client created without a clock", false, kDefaultHandshakeTimeout, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuicServerSetup ss;
        ss.handshake_timeout = c.timeout;
        QuicClientSetup cs = client_pinned_to(ss);
        cs.handshake_timeout = c.timeout;
        Link l;
        l.now = c.created_at;
        open(l, ss, cs);
        ASSERT_EQ(l.client_error, Error::Ok);
        Datagrams first = take(l.client);
        QuicConnection* alone = l.client;
        uint64_t start = c.created_at;
        if (c.server) {
            // One real Initial, answered, never followed up.
            ASSERT_EQ(make_server(l, first[0]), Error::Ok);
            deliver(l.server, first, l.now, l.server_error);
            ASSERT_EQ(l.server_error, Error::Ok);
            EXPECT_FALSE(take(l.server).empty());
            alone = l.server;
        } else if (c.created_at == 0) {
            // The deadline counts from the first call that brings the clock.
            start = 5000000;
            ASSERT_EQ(quic_handle_timeout(*alone, start), Error::Ok);
            take(alone);
        }
        uint64_t deadline = 0;
        ASSERT_TRUE(quic_next_timeout(*alone, &deadline));
        EXPECT_LE(deadline, start + c.timeout);
        EXPECT_EQ(run_timers_alone(alone), start + c.timeout);
        expect_ended_by_deadline(alone);
        EXPECT_EQ(quic_handle_timeout(*alone, start + c.timeout + 1), Error::ProtocolViolation);
    }
}

TEST(HandshakeDeadline, ConfigurationOutOfRangeIsRefused) {
    for (uint64_t bad : {uint64_t(0), kMaxHandshakeTimeout + 1}) {
        QuicServerSetup ss;
        QuicClientSetup cs = client_pinned_to(ss);
        cs.handshake_timeout = bad;
        Link refused;
        open(refused, ss, cs);
        EXPECT_EQ(refused.client_error, Error::ProtocolViolation) << bad;
        EXPECT_EQ(refused.client, nullptr);

        Link l;
        QuicServerSetup bad_server;
        bad_server.handshake_timeout = bad;
        Datagrams first = client_hello(l, bad_server);
        EXPECT_EQ(make_server(l, first[0]), Error::ProtocolViolation) << bad;
        EXPECT_EQ(l.server, nullptr);
    }
}

TEST(HandshakeDeadline, ConfirmationDisarmsIt) {
    // A handshake confirmed just before the deadline: the deadline never
    // fires afterwards, and the idle timer alone is armed.
    QuicServerSetup ss;
    ss.handshake_timeout = 2000000;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.handshake_timeout = 2000000;
    Link l;
    open(l, ss, cs);
    l.now += 1990000;
    run(l);
    expect_confirmed(l);
    for (QuicConnection* c : {l.client, l.server}) {
        uint64_t deadline = 0;
        ASSERT_TRUE(quic_next_timeout(*c, &deadline));
        EXPECT_EQ(deadline, c->idle_deadline);
        EXPECT_EQ(quic_handle_timeout(*c, 1000000 + 2000000), Error::Ok);
        EXPECT_FALSE(quic_is_closed(*c));
        EXPECT_FALSE(quic_handshake_timed_out(*c));
    }
}

TEST(IdleTimeout, DefaultsAfterTheHandshake) {
    // max_idle_timeout: absent means the 30 s default; 0 announces none, and
    // the peer's own value then applies (RFC 9000 §10.1: the smaller of the
    // non-zero ones; loss_recovery_test has every explicit combination).
    struct Case {
        const char* name;
        bool client_set;
        uint64_t client_ms;
        bool server_set;
        uint64_t server_ms;
        uint64_t want_ms; // 0: no idle timeout
    } cases[] = {
        {"both default", false, 0, false, 0, 30000},
        {"client 0, server default", true, 0, false, 0, 30000},
        {"both 0", true, 0, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuicServerSetup ss;
        ss.tls.params = params_with_idle(true, c.server_set, c.server_ms);
        QuicClientSetup cs = client_pinned_to(ss);
        cs.tls.params = params_with_idle(false, c.client_set, c.client_ms);
        Link l;
        open(l, ss, cs);
        run(l);
        expect_confirmed(l);
        EXPECT_EQ(quic_peer_transport_parameters(*l.client)->max_idle_timeout,
                  c.server_set ? c.server_ms : kDefaultMaxIdleTimeout);
        EXPECT_EQ(quic_peer_transport_parameters(*l.server)->max_idle_timeout,
                  c.client_set ? c.client_ms : kDefaultMaxIdleTimeout);
        // Activity at a known time: two PINGs and their ACK (sent at once for the
        // second).
        const uint64_t t = l.now + 5000;
        ASSERT_EQ(quic_handle_timeout(*l.client, t), Error::Ok);
        Datagram ping = craft(l.client, PacketSpace::Application, {0x01});
        Datagram ping2 = craft(l.client, PacketSpace::Application, {0x01});
        deliver(l.server, {ping, ping2}, t, l.server_error);
        deliver(l.client, take(l.server), t, l.client_error);
        for (QuicConnection* side : {l.client, l.server}) {
            uint64_t deadline = 0;
            if (c.want_ms == 0) {
                // Nothing armed, and still open an hour later.
                EXPECT_FALSE(quic_next_timeout(*side, &deadline));
                EXPECT_EQ(quic_handle_timeout(*side, t + 3600000000), Error::Ok);
                EXPECT_FALSE(quic_is_closed(*side));
                continue;
            }
            ASSERT_TRUE(quic_next_timeout(*side, &deadline));
            EXPECT_EQ(deadline, t + c.want_ms * 1000);
            EXPECT_EQ(quic_handle_timeout(*side, deadline), Error::Ok);
            EXPECT_TRUE(quic_is_closed(*side));
            EXPECT_TRUE(quic_idle_timed_out(*side));
            EXPECT_FALSE(quic_handshake_timed_out(*side));
        }
    }
}
