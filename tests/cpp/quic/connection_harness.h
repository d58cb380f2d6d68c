// A velk client and a velk server transport in memory: the datagrams each
// queues are handed to the other, with fixed randoms and seeds so that two
// runs with the same inputs give the same bytes.
#pragma once

#include "quic/connection.h"
#include "quic/header.h"
#include "quic/send.h"
#include "quic/stateless.h"
#include "tests/cpp/quic_tls/handshake_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velk_test {

using namespace velk;

using Datagram = std::vector<uint8_t>;
using Datagrams = std::vector<Datagram>;

inline const std::vector<uint8_t> kClientConnectionId = {0xc1, 0xc1, 0xc1, 0xc1,
                                                         0xc1, 0xc1, 0xc1, 0xc1};

// What a client starts from (ClientSetup of the TLS harness plus the
// transport's own options).
struct QuicClientSetup {
    ClientSetup tls;
    std::vector<uint8_t> connection_id = kClientConnectionId;
    std::vector<uint8_t> validation_token;
    uint64_t handshake_timeout = kDefaultHandshakeTimeout;
    FlowWindowCaps window_caps;
};

struct QuicServerSetup {
    ServerSetup tls;
    std::vector<uint8_t> server_connection_id;
    std::vector<uint8_t> original_destination_connection_id;
    bool address_validated = false;
    uint64_t handshake_timeout = kDefaultHandshakeTimeout;
    FlowWindowCaps window_caps;
};

// Takes every datagram `c` queued.
inline Datagrams take(QuicConnection* c) {
    Datagrams out;
    if (!c) return out;
    for (size_t i = 0; i < quic_outgoing_count(*c); i++)
        out.push_back(bytes(quic_outgoing_at(*c, i).data));
    quic_outgoing_clear(*c);
    return out;
}

inline size_t total_size(const Datagrams& d) {
    size_t n = 0;
    for (const auto& x : d)
        n += x.size();
    return n;
}

struct Link {
    ServerTlsConfig config;
    IssuedTicketStore* store = nullptr; // borrowed
    QuicServerSetup server_setup;
    QuicClientSetup client_setup;
    QuicConnection* client = nullptr;
    QuicConnection* server = nullptr;
    uint64_t now = 1000000;
    Error client_error = Error::Ok, server_error = Error::Ok;
    // Every datagram each side sent, in order.
    Datagrams client_sent, server_sent;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        quic_connection_free(client);
        quic_connection_free(server);
        server_tls_config_free(config);
    }
};

inline QuicClientSetup client_pinned_to(const QuicServerSetup& s) {
    QuicClientSetup c;
    c.tls.pinned = leaf_of(s.tls);
    return c;
}

// Builds the client (its first Initials wait in its queue) and the server's
// configuration. The server connection is made from the first datagram it
// receives.
inline void open(Link& l, const QuicServerSetup& ss, const QuicClientSetup& cs) {
    l.server_setup = ss;
    l.client_setup = cs;
    build_server_config(ss.tls, l.config);
    ByteBuffer defaults;
    if (cs.tls.params.empty()) {
        ASSERT_EQ(transport_parameters_write_defaults(false, defaults), Error::Ok);
    }
    const std::vector<uint8_t> random(32, cs.tls.random_byte), seed(32, cs.tls.seed_byte);
    QuicClientConfig c;
    c.tls.random = span(random);
    c.tls.ephemeral_seed = span(seed);
    c.tls.server_name = span(cs.tls.server_name);
    c.tls.alpn = span(cs.tls.alpn);
    c.tls.transport_parameters = cs.tls.params.empty() ? defaults.span() : span(cs.tls.params);
    c.tls.connection_id = span(cs.connection_id);
    c.tls.server_certificate = span(cs.tls.pinned);
    c.tls.resuming = cs.tls.resuming;
    c.tls.resumption = {span(cs.tls.identity), span(cs.tls.psk), cs.tls.obfuscated_age,
                        cs.tls.early_data};
    c.remembered_transport_parameters = span(cs.tls.remembered);
    c.validation_token = span(cs.validation_token);
    c.handshake_timeout = cs.handshake_timeout;
    c.window_caps = cs.window_caps;
    l.client_error = quic_client_create(c, l.now, &l.client);
}

inline Error make_server(Link& l, const Datagram& first) {
    QuicServerConfig sc;
    sc.tls = &l.config;
    sc.tickets = l.store;
    sc.server_connection_id = span(l.server_setup.server_connection_id);
    sc.original_destination_connection_id = span(l.server_setup.original_destination_connection_id);
    sc.address_validated = l.server_setup.address_validated;
    sc.handshake_timeout = l.server_setup.handshake_timeout;
    sc.window_caps = l.server_setup.window_caps;
    return quic_server_create(sc, span(first), l.now, &l.server);
}

// Opens the pair and lets the server answer the client's first datagrams
// (returned in *hello when asked for): the result is the server's answer
// (ServerHello, the Handshake flight, the Initial ACK), not yet delivered.
inline Datagrams server_first_flight(Link& l, const QuicServerSetup& ss,
                                     Datagrams* hello = nullptr);

// Hands datagrams to a side; the first error is kept in `err`.
inline void deliver(QuicConnection* to, const Datagrams& ds, uint64_t now, Error& err,
                    ByteSpan peer = ByteSpan()) {
    for (const auto& d : ds) {
        if (!to || !ok(err) || quic_is_closed(*to)) return;
        err = quic_receive_datagram(*to, span(d), now, peer);
    }
}

// Opens the pair (the client pinned to the server's leaf) and returns the
// client's first datagrams, taken from its queue.
inline Datagrams client_hello(Link& l, const QuicServerSetup& ss) {
    open(l, ss, client_pinned_to(ss));
    return take(l.client);
}

inline Datagrams server_first_flight(Link& l, const QuicServerSetup& ss, Datagrams* hello) {
    Datagrams first = client_hello(l, ss);
    EXPECT_FALSE(first.empty());
    if (first.empty()) return {};
    EXPECT_EQ(make_server(l, first[0]), Error::Ok);
    deliver(l.server, first, l.now, l.server_error);
    if (hello) *hello = first;
    return take(l.server);
}

// Client datagrams to the server (made on the first), the server's back.
// Returns whether anything moved.
inline bool exchange_once(Link& l) {
    Datagrams from_client = take(l.client);
    l.client_sent.insert(l.client_sent.end(), from_client.begin(), from_client.end());
    if (!l.server && !from_client.empty()) {
        l.server_error = make_server(l, from_client[0]);
        if (!ok(l.server_error)) return false;
    }
    deliver(l.server, from_client, l.now, l.server_error);
    Datagrams from_server = take(l.server);
    l.server_sent.insert(l.server_sent.end(), from_server.begin(), from_server.end());
    deliver(l.client, from_server, l.now, l.client_error);
    return !from_client.empty() || !from_server.empty();
}

// A side owes a delayed acknowledgement: when it is due.
inline bool delayed_ack(const QuicConnection* c, uint64_t* at) {
    if (!c || quic_is_closed(*c)) return false;
    const QuicSpace& app = c->spaces[static_cast<int>(PacketSpace::Application)];
    if (!app.ack_needed || !app.ack.timer_armed) return false;
    *at = app.ack.deadline;
    return true;
}

// The earliest acknowledgement a side delays is sent when due (the clock
// moves to it); false when none is owed.
inline bool send_delayed_ack(Link& l) {
    uint64_t at = 0;
    QuicConnection* late = nullptr;
    for (QuicConnection* c : {l.client, l.server}) {
        uint64_t t;
        if (delayed_ack(c, &t) && (!late || t < at)) {
            late = c;
            at = t;
        }
    }
    if (!late) return false;
    if (at > l.now) l.now = at;
    Error& err = late == l.client ? l.client_error : l.server_error;
    if (ok(err)) err = quic_handle_timeout(*late, l.now);
    return true;
}

// Exchanges until nothing moves (or 16 rounds), delayed acknowledgements
// included.
inline void run(Link& l) {
    for (int round = 0; round < 16; round++) {
        l.now += 1000;
        if (!exchange_once(l) && !send_delayed_ack(l)) return;
    }
}

inline void expect_confirmed(const Link& l) {
    ASSERT_NE(l.client, nullptr);
    ASSERT_NE(l.server, nullptr);
    EXPECT_EQ(l.client_error, Error::Ok);
    EXPECT_EQ(l.server_error, Error::Ok);
    EXPECT_TRUE(quic_handshake_confirmed(*l.client));
    EXPECT_TRUE(quic_handshake_confirmed(*l.server));
    EXPECT_FALSE(quic_is_closed(*l.client));
    EXPECT_FALSE(quic_is_closed(*l.server));
}

// The first byte's type bits of a long header datagram (-1 for a short header).
inline int long_type(const Datagram& d) {
    if (d.empty() || !(d[0] & 0x80)) return -1;
    return (d[0] >> 4) & 3;
}

// Sends a packet with `payload` from `from` in `space` and returns its
// datagram (nothing else may be queued).
inline Datagram craft(QuicConnection* from, PacketSpace space, const std::vector<uint8_t>& payload,
                      bool eliciting = true) {
    EXPECT_EQ(quic_outgoing_count(*from), 0u);
    // A forged packet is not held back by the congestion window.
    from->spaces[static_cast<int>(space)].probes_wanted = 1;
    EXPECT_EQ(quic_send_packet(*from, space, span(payload), eliciting, nullptr), Error::Ok);
    from->spaces[static_cast<int>(space)].probes_wanted = 0;
    Datagrams d = take(from);
    EXPECT_EQ(d.size(), 1u);
    return d.empty() ? Datagram() : d.back();
}

inline std::vector<uint8_t> frame_bytes(const Frame& f) {
    ByteBuffer b;
    EXPECT_EQ(frame_write(b, f), Error::Ok);
    return bytes(b.span());
}

// A crafted payload and the transport error it must close with.
struct CloseCase {
    const char* name;
    std::vector<uint8_t> payload;
    Error want;
    uint64_t code;
};

// Feeds `d` to `to`, expects `want`, and hands what `to` then sends to
// `other`, which must have seen the close `code`.
inline void expect_close(QuicConnection* to, const Datagram& d, uint64_t now, Error want,
                         QuicConnection* other, uint64_t code) {
    EXPECT_EQ(quic_receive_datagram(*to, span(d), now, ByteSpan()), want);
    EXPECT_TRUE(quic_is_closed(*to));
    Error err = Error::Ok;
    deliver(other, take(to), now, err);
    EXPECT_EQ(err, Error::Ok);
    const QuicPeerClose* pc = quic_peer_close(*other);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->error_code, code);
    EXPECT_FALSE(pc->application);
    EXPECT_TRUE(span_eq(pc->reason.span(), kind_name(want)));
    EXPECT_TRUE(quic_is_closed(*other));
}

inline void confirm(Link& l, QuicServerSetup ss = QuicServerSetup()) {
    open(l, ss, client_pinned_to(ss));
    run(l);
    expect_confirmed(l);
}

inline Error retry_tag(ByteSpan pseudo, uint8_t tag[16], void*) {
    ByteSpan odcid = pseudo.sub(1, pseudo[0]);
    return retry_integrity_tag(odcid, pseudo.from(1 + odcid.len), tag);
}

// A Retry answering the client Initial `initial`, as an endpoint builds it.
inline Datagram retry_for(const Datagram& initial, const std::vector<uint8_t>& server_cid,
                          const std::vector<uint8_t>& token) {
    RoutablePrefix p;
    EXPECT_EQ(routable_prefix_read(span(initial), &p), Error::Ok);
    ByteBuffer b;
    EXPECT_EQ(retry_write(b, p.dcid, p.scid, span(server_cid), span(token), retry_tag, nullptr),
              Error::Ok);
    return bytes(b.span());
}

} // namespace velk_test
