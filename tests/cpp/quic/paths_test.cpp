// Where packets go when the caller names peer addresses: answers made while
// a datagram is processed go back to its address, everything else to the
// default path, which only an address one of whose packets opened can
// become (a stray or forged datagram never redirects the connection).
#include "tests/cpp/quic/connection_harness.h"

#include "quic/streams.h"
#include <gtest/gtest.h>

#include <string>

using namespace velk;
using namespace velk_test;

namespace {

// The address of every datagram `c` queued ("-" for none); the queue is
// cleared unless `keep`.
std::vector<std::string> addresses(QuicConnection* c, bool keep = false) {
    std::vector<std::string> out;
    for (size_t i = 0; i < quic_outgoing_count(*c); i++) {
        const QuicOutgoing o = quic_outgoing_at(*c, i);
        const ByteSpan a = o.peer_address;
        out.push_back(o.has_peer_address ? std::string(a.ptr, a.ptr + a.len) : std::string("-"));
    }
    if (!keep) quic_outgoing_clear(*c);
    return out;
}

const std::string kStray = "203.0.113.9:53";
const std::string kServer = "192.0.2.1:443";
const std::string kClient = "198.51.100.7:4433";

} // namespace

TEST(Paths, DatagramsThatOpenNothingNameNoPath) {
    QuicServerSetup ss;
    Link l;
    Datagrams hello = client_hello(l, ss);
    ASSERT_EQ(hello.size(), 1u);
    // Nothing at all, a short header for no connection ID of ours, and the
    // client's own Initial reflected back (it does not open with the keys
    // of the server's direction).
    for (const Datagram& d : {Datagram(), Datagram(40, 0x40), hello[0]}) {
        ASSERT_EQ(quic_receive_datagram(*l.client, span(d), l.now, span(kStray)), Error::Ok);
        EXPECT_TRUE(addresses(l.client).empty());
    }
    ASSERT_EQ(quic_close(*l.client, false, 0, ByteSpan()), Error::Ok);
    const std::vector<std::string> close = addresses(l.client);
    ASSERT_FALSE(close.empty());
    for (const std::string& a : close)
        EXPECT_EQ(a, "-");
}

TEST(Paths, TheFirstAddressWhosePacketOpensBecomesTheDefault) {
    QuicServerSetup ss;
    Link l;
    Datagrams flight = server_first_flight(l, ss);
    ASSERT_FALSE(flight.empty());
    // A stray datagram reaches the client first; the server's flight follows.
    Error e = Error::Ok;
    deliver(l.client, {Datagram(60, 0x40)}, l.now, e, span(kStray));
    ASSERT_EQ(e, Error::Ok);
    deliver(l.client, flight, l.now, e, span(kServer));
    ASSERT_EQ(e, Error::Ok);
    // The client's answers go to the server's address.
    const std::vector<std::string> answers = addresses(l.client, true);
    ASSERT_FALSE(answers.empty());
    for (const std::string& a : answers)
        EXPECT_EQ(a, kServer);
    run(l);
    expect_confirmed(l);
    // What the client sends on its own goes there too.
    ASSERT_EQ(quic_close(*l.client, false, 0, ByteSpan()), Error::Ok);
    for (const std::string& a : addresses(l.client))
        EXPECT_EQ(a, kServer);
}

TEST(Paths, AForgedFirstInitialDoesNotRedirectTheServer) {
    QuicServerSetup ss;
    Link l;
    Datagrams hello = client_hello(l, ss);
    ASSERT_EQ(hello.size(), 1u);
    // The same header with a damaged payload: it makes the server's engine
    // but does not open.
    Datagram forged = hello[0];
    forged.back() ^= 0xFF;
    ASSERT_EQ(make_server(l, forged), Error::Ok);
    ASSERT_EQ(quic_receive_datagram(*l.server, span(forged), l.now, span(kStray)), Error::Ok);
    EXPECT_TRUE(addresses(l.server).empty());
    ASSERT_EQ(quic_receive_datagram(*l.server, span(hello[0]), l.now, span(kClient)), Error::Ok);
    const std::vector<std::string> flight = addresses(l.server);
    ASSERT_FALSE(flight.empty());
    for (const std::string& a : flight)
        EXPECT_EQ(a, kClient);
    // The close (sent outside any receive call) follows the default path.
    ASSERT_EQ(quic_close(*l.server, false, 0, ByteSpan()), Error::Ok);
    const std::vector<std::string> close = addresses(l.server);
    ASSERT_FALSE(close.empty());
    for (const std::string& a : close)
        EXPECT_EQ(a, kClient);
}

// ---- Validation and migration ------------------------------------------------

namespace {

const std::string kMoved = "198.51.100.7:5000";
const std::string kOther = "198.51.100.8:6000";

// A confirmed pair whose client has been heard from kClient: the server's
// validated default path.
void confirm_at_client_address(Link& l) {
    confirm(l);
    Datagram d = craft(l.client, PacketSpace::Application, {0x01});
    ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kClient)), Error::Ok);
    take(l.server);
    take(l.client);
}

std::string default_address(const QuicConnection& c) {
    ByteSpan a;
    if (!quic_default_peer_address(c, &a)) return "-";
    return std::string(a.ptr, a.ptr + a.len);
}

const QuicPath* path_named(const QuicConnection& c, const std::string& address) {
    for (const QuicPath& p : c.paths)
        if (p.used && span_eq(p.address.span(), span(address))) return &p;
    return nullptr;
}

std::vector<uint8_t> path_frame(uint8_t type, uint8_t fill) {
    std::vector<uint8_t> f(9, fill);
    f[0] = type;
    return f;
}

// Server datagrams queued for `address` (taken), and the rest dropped.
Datagrams taken_for(QuicConnection* c, const std::string& address) {
    Datagrams out;
    for (size_t i = 0; i < quic_outgoing_count(*c); i++) {
        const QuicOutgoing o = quic_outgoing_at(*c, i);
        if (o.has_peer_address && span_eq(o.peer_address, span(address)))
            out.push_back(bytes(o.data));
    }
    quic_outgoing_clear(*c);
    return out;
}

size_t outstanding_challenges(const QuicConnection& c) {
    size_t n = 0;
    for (const PathChallenge& ch : c.challenges)
        n += ch.used;
    return n;
}

} // namespace

TEST(Paths, OnlyANewestNonProbingPacketMovesTheServer) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool older; // sent before a packet the server already took from kClient
        bool moves;
    };
    std::vector<uint8_t> padded_probe = path_frame(0x1A, 0x42);
    padded_probe.resize(40, 0x00);
    const Case cases[] = {
        {"PING", {0x01}, false, true},
        {"PATH_CHALLENGE alone", path_frame(0x1A, 0x42), false, false},
        {"PATH_CHALLENGE and PADDING", padded_probe, false, false},
        {"PATH_RESPONSE", path_frame(0x1B, 0x43), false, false},
        {"an older PING", {0x01}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        confirm_at_client_address(l);
        Datagram d = craft(l.client, PacketSpace::Application, c.payload);
        if (c.older) {
            Datagram newer = craft(l.client, PacketSpace::Application, {0x01});
            ASSERT_EQ(quic_receive_datagram(*l.server, span(newer), l.now, span(kClient)),
                      Error::Ok);
        }
        take(l.server);
        // Grown past the initial window, so that a fresh start shows.
        l.server->cc.window = 4 * kInitialWindow;
        const uint64_t in_flight = l.server->cc.in_flight;
        ASSERT_TRUE(l.server->rtt.sampled);
        ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kMoved)), Error::Ok);
        EXPECT_EQ(default_address(*l.server), c.moves ? kMoved : kClient);
        // A move starts the new path with a fresh congestion controller and
        // RTT estimate; what is in flight stays counted.
        EXPECT_EQ(l.server->cc.window, c.moves ? kInitialWindow : 4 * kInitialWindow);
        EXPECT_EQ(l.server->rtt.sampled, !c.moves);
        EXPECT_GE(l.server->cc.in_flight, in_flight);
        // Either way the new address is being validated.
        ASSERT_NE(path_named(*l.server, kMoved), nullptr);
        EXPECT_FALSE(path_named(*l.server, kMoved)->validated);
        EXPECT_EQ(outstanding_challenges(*l.server), 1u);
        EXPECT_FALSE(quic_is_closed(*l.server));
    }
}

TEST(Paths, ChallengeDataIsUnpredictable) {
    // Two runs from the same inputs challenge with different data.
    std::vector<std::vector<uint8_t>> seen;
    for (int run = 0; run < 2; run++) {
        Link l;
        confirm_at_client_address(l);
        Datagram d = craft(l.client, PacketSpace::Application, {0x01});
        ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kMoved)), Error::Ok);
        for (const PathChallenge& ch : l.server->challenges)
            if (ch.used) seen.emplace_back(ch.data, ch.data + 8);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[0], std::vector<uint8_t>(8, 0));
}

TEST(Paths, AResponseOnAnyPathValidatesTheChallengedOne) {
    Link l;
    confirm_at_client_address(l);
    Datagram d = craft(l.client, PacketSpace::Application, {0x01});
    ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kMoved)), Error::Ok);
    // The challenge goes to the new address; the client answers it, and the
    // answer arrives from the old one.
    Error e = Error::Ok;
    deliver(l.client, taken_for(l.server, kMoved), l.now, e, span(kServer));
    ASSERT_EQ(e, Error::Ok);
    const Datagrams answer = take(l.client);
    // A response with data never sent is ignored first.
    Datagram stray = craft(l.client, PacketSpace::Application, path_frame(0x1B, 0x99));
    ASSERT_EQ(quic_receive_datagram(*l.server, span(stray), l.now, span(kClient)), Error::Ok);
    EXPECT_FALSE(path_named(*l.server, kMoved)->validated);
    deliver(l.server, answer, l.now, e, span(kClient));
    ASSERT_EQ(e, Error::Ok);
    EXPECT_FALSE(quic_is_closed(*l.server));
    EXPECT_TRUE(path_named(*l.server, kMoved)->validated);
    EXPECT_EQ(outstanding_challenges(*l.server), 0u);
    EXPECT_EQ(default_address(*l.server), kMoved);
}

TEST(Paths, ProbesArePaddedWithinTheAmplificationLimit) {
    struct Case {
        const char* name;
        size_t client_datagram; // what arrived from the new address
        bool padded;
    };
    const Case cases[] = {
        {"a small datagram", 0, false},
        {"a full-sized datagram", 1200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        confirm_at_client_address(l);
        std::vector<uint8_t> ping = {0x01};
        if (c.client_datagram) ping.resize(c.client_datagram - 20, 0x00);
        Datagram d = craft(l.client, PacketSpace::Application, ping);
        ASSERT_GE(d.size(), c.client_datagram);
        ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kMoved)), Error::Ok);
        const Datagrams to_new = taken_for(l.server, kMoved);
        ASSERT_FALSE(to_new.empty());
        size_t largest = 0;
        for (const Datagram& x : to_new)
            largest = std::max(largest, x.size());
        EXPECT_EQ(largest >= 1200, c.padded);
        EXPECT_LE(total_size(to_new), 3 * d.size());
        // The client's answer is expanded too: nothing limits a client.
        Error e = Error::Ok;
        deliver(l.client, to_new, l.now, e, span(kServer));
        ASSERT_EQ(e, Error::Ok);
        size_t answer = 0;
        for (const Datagram& x : take(l.client))
            answer = std::max(answer, x.size());
        EXPECT_GE(answer, 1200u);
    }
}

TEST(Paths, AnUnvalidatedPathGetsThreeTimesWhatItSent) {
    Link l;
    confirm_at_client_address(l);
    ASSERT_EQ(quic_stream_write(*l.server, 3, span(std::string(20000, 'x')), true), Error::Ok);
    Datagram d = craft(l.client, PacketSpace::Application, {0x01});
    ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kMoved)), Error::Ok);
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    const Datagrams to_new = taken_for(l.server, kMoved);
    ASSERT_FALSE(to_new.empty());
    EXPECT_LE(total_size(to_new), 3 * d.size());
    EXPECT_EQ(path_named(*l.server, kMoved)->sent, total_size(to_new));
}

TEST(Paths, AFailedValidationRevertsToTheLastValidatedPath) {
    Link l;
    confirm_at_client_address(l);
    Datagram d = craft(l.client, PacketSpace::Application, {0x01});
    ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kMoved)), Error::Ok);
    ASSERT_EQ(default_address(*l.server), kMoved);
    // Nothing ever comes back from the new address.
    const uint64_t start = l.now;
    for (int i = 0; i < 32 && default_address(*l.server) == kMoved; i++) {
        take(l.server);
        uint64_t at = 0;
        ASSERT_TRUE(quic_next_timeout(*l.server, &at));
        l.now = at;
        ASSERT_EQ(quic_handle_timeout(*l.server, l.now), Error::Ok);
    }
    EXPECT_EQ(default_address(*l.server), kClient);
    EXPECT_GE(l.now - start, 3 * kInitialRtt * 3);
    EXPECT_FALSE(quic_is_closed(*l.server));
    // What the server sends now goes to the old address.
    ASSERT_EQ(quic_close(*l.server, false, 0, ByteSpan()), Error::Ok);
    for (const std::string& a : addresses(l.server))
        EXPECT_EQ(a, kClient);
}

TEST(Paths, ThePathTablesStayBounded) {
    Link l;
    confirm_at_client_address(l);
    // Probes from many addresses: each is answered and challenged, the
    // default path stays.
    for (int i = 0; i < int(3 * kMaxPaths); i++) {
        const std::string address = "203.0.113." + std::to_string(i) + ":443";
        Datagram d = craft(l.client, PacketSpace::Application, path_frame(0x1A, uint8_t(i)));
        ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(address)), Error::Ok);
        EXPECT_FALSE(taken_for(l.server, address).empty());
    }
    size_t used = 0;
    for (const QuicPath& p : l.server->paths)
        used += p.used;
    EXPECT_EQ(used, kMaxPaths);
    EXPECT_LE(outstanding_challenges(*l.server), kMaxPaths);
    EXPECT_EQ(default_address(*l.server), kClient);
    EXPECT_TRUE(path_named(*l.server, kClient)->validated);
}

TEST(Paths, AClientNeverMoves) {
    Link l;
    confirm(l);
    Datagram d = craft(l.server, PacketSpace::Application, {0x01});
    ASSERT_EQ(quic_receive_datagram(*l.client, span(d), l.now, span(kServer)), Error::Ok);
    take(l.client);
    // The server's newest packets, probing or not, from another address.
    for (const std::vector<uint8_t>& payload : {path_frame(0x1A, 0x55), std::vector<uint8_t>{1}}) {
        Datagram x = craft(l.server, PacketSpace::Application, payload);
        ASSERT_EQ(quic_receive_datagram(*l.client, span(x), l.now, span(kOther)), Error::Ok);
        EXPECT_EQ(default_address(*l.client), kServer);
    }
    EXPECT_EQ(outstanding_challenges(*l.client), 0u);
}

TEST(Paths, ChallengePathWaitsForTheAddressAndChecksItsData) {
    Link l;
    confirm_at_client_address(l);
    const std::vector<uint8_t> data(8, 0x21);
    // Nothing was heard from the address yet: nothing may go there.
    ASSERT_EQ(quic_challenge_path(*l.server, span(kMoved), span(data)), Error::Ok);
    EXPECT_TRUE(taken_for(l.server, kMoved).empty());
    // Once a datagram came from it, the challenge goes out.
    Datagram d = craft(l.client, PacketSpace::Application, path_frame(0x1A, 0x31));
    ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, span(kMoved)), Error::Ok);
    bool sent = false;
    for (const Datagram& x : taken_for(l.server, kMoved)) {
        Error e = Error::Ok;
        deliver(l.client, {x}, l.now, e, span(kServer));
        ASSERT_EQ(e, Error::Ok);
        sent = true;
    }
    EXPECT_TRUE(sent);
    // The same data for the same path again is fine; for another path it
    // is refused, and nothing changes.
    EXPECT_EQ(quic_challenge_path(*l.server, span(kMoved), span(data)), Error::Ok);
    EXPECT_EQ(quic_challenge_path(*l.server, span(kOther), span(data)), Error::ProtocolViolation);
    EXPECT_FALSE(quic_is_closed(*l.server));
    // The client's answer validates kMoved.
    Error e = Error::Ok;
    deliver(l.server, take(l.client), l.now, e, span(kMoved));
    ASSERT_EQ(e, Error::Ok);
    EXPECT_TRUE(path_named(*l.server, kMoved)->validated);
}
