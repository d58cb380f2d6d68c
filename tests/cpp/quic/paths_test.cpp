// Where packets go when the caller names peer addresses: answers made while
// a datagram is processed go back to its address, everything else to the
// default path, which only an address one of whose packets opened can
// become (a stray or forged datagram never redirects the connection).
#include "tests/cpp/quic/connection_harness.h"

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
