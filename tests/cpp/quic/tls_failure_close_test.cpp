// A failed TLS handshake closes with CRYPTO_ERROR, 0x100 plus the TLS alert
// (RFC 9001 §4.8), in a packet the peer can read: an Initial when the
// server refuses the ClientHello, a Handshake packet when the client
// refuses the server's flight.
#include "tests/cpp/quic/connection_harness.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace velk;
using namespace velk_test;

namespace {

// The client's ClientHello with its one cipher suite replaced, sent again in
// a fresh Initial in place of the client's own first datagrams.
Datagram client_hello_with_suite(Link& l, uint16_t suite) {
    take(l.client);
    std::vector<uint8_t> hello = bytes(l.client->spaces[0].crypto_out.data.span());
    // Type and length (4), legacy_version (2), random (32), empty session id
    // (1), the suites' length (2): the one suite follows.
    const size_t at = 4 + 2 + 32 + 1 + 2;
    EXPECT_EQ(hello[at - 1], 2);
    hello[at] = uint8_t(suite >> 8);
    hello[at + 1] = uint8_t(suite);
    Frame f;
    f.kind = FrameKind::Crypto;
    f.type = 0x06;
    f.data = span(hello);
    return craft(l.client, PacketSpace::Initial, frame_bytes(f));
}

} // namespace

TEST(TlsFailureClose, ServerRefusalReachesTheClientInAnInitial) {
    struct Case {
        const char* name;
        std::string client_alpn;
        uint16_t suite; // 0: the client's own ClientHello
        TlsFailure why;
        uint64_t code;
    } cases[] = {
        {"no cipher suite in common", "h3", 0x1302, TlsFailure::NoCommonCipherSuite, 0x128},
        {"no application protocol in common", "h2", 0, TlsFailure::NoCommonAlpn, 0x178},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuicServerSetup ss;
        QuicClientSetup cs = client_pinned_to(ss);
        cs.tls.alpn = c.client_alpn;
        Link l;
        open(l, ss, cs);
        ASSERT_EQ(l.client_error, Error::Ok);
        Datagrams hello = c.suite ? Datagrams{client_hello_with_suite(l, c.suite)} : take(l.client);
        ASSERT_EQ(make_server(l, hello[0]), Error::Ok);
        EXPECT_EQ(quic_receive_datagram(*l.server, span(hello[0]), l.now, {}), Error::CryptoError);
        EXPECT_TRUE(quic_is_closed(*l.server));
        EXPECT_EQ(quic_tls_failure(*l.server), c.why);
        Datagrams closes = take(l.server);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(long_type(closes[0]), 0); // Initial: all the client can read yet
        deliver(l.client, closes, l.now, l.client_error);
        EXPECT_EQ(l.client_error, Error::Ok);
        const QuicPeerClose* pc = quic_peer_close(*l.client);
        ASSERT_NE(pc, nullptr);
        EXPECT_FALSE(pc->application);
        EXPECT_EQ(pc->error_code, c.code);
        EXPECT_EQ(pc->frame_type, 0u);
        EXPECT_TRUE(span_eq(pc->reason.span(), tls_failure_text(c.why)));
        EXPECT_TRUE(quic_is_closed(*l.client));
        EXPECT_EQ(quic_tls_failure(*l.client), TlsFailure::None); // the peer's failure
    }
}

TEST(TlsFailureClose, ClientRefusalReachesTheServerInAHandshakePacket) {
    // A client pinned to another certificate refuses the server's
    // Certificate: bad_certificate (42), 0x12a.
    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.pinned[cs.tls.pinned.size() - 1] ^= 1;
    Link l;
    open(l, ss, cs);
    Datagrams hello = take(l.client);
    ASSERT_EQ(make_server(l, hello[0]), Error::Ok);
    deliver(l.server, hello, l.now, l.server_error);
    deliver(l.client, take(l.server), l.now, l.client_error);
    EXPECT_EQ(l.client_error, Error::CryptoError);
    EXPECT_TRUE(quic_is_closed(*l.client));
    EXPECT_EQ(quic_tls_failure(*l.client), TlsFailure::BadCertificate);
    Datagrams closes = take(l.client);
    ASSERT_FALSE(closes.empty());
    bool in_handshake = false;
    for (const auto& d : closes)
        in_handshake = in_handshake || long_type(d) == 2;
    EXPECT_TRUE(in_handshake);
    deliver(l.server, closes, l.now, l.server_error);
    EXPECT_EQ(l.server_error, Error::Ok);
    const QuicPeerClose* pc = quic_peer_close(*l.server);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->error_code, 0x12Au);
    EXPECT_TRUE(span_eq(pc->reason.span(), "server certificate refused"));
    EXPECT_TRUE(quic_is_closed(*l.server));
}

TEST(TlsFailureClose, QuicRulesKeepTheirTransportCode) {
    // RFC 9001 §8.4: a ClientHello with a session id is PROTOCOL_VIOLATION,
    // not an alert.
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    take(l.client);
    std::vector<uint8_t> hello = bytes(l.client->spaces[0].crypto_out.data.span());
    const size_t session_id = 4 + 2 + 32;
    ASSERT_EQ(hello[session_id], 0);
    hello[session_id] = 1;
    hello.insert(hello.begin() + long(session_id) + 1, 0xAA);
    const uint64_t body = (uint64_t(hello[1]) << 16 | uint64_t(hello[2]) << 8 | hello[3]) + 1;
    hello[1] = uint8_t(body >> 16);
    hello[2] = uint8_t(body >> 8);
    hello[3] = uint8_t(body);
    Frame f;
    f.kind = FrameKind::Crypto;
    f.type = 0x06;
    f.data = span(hello);
    Datagram d = craft(l.client, PacketSpace::Initial, frame_bytes(f));
    ASSERT_EQ(make_server(l, d), Error::Ok);
    expect_close(l.server, d, l.now, Error::ProtocolViolation, l.client, 0x0A);
    EXPECT_EQ(quic_tls_failure(*l.server), TlsFailure::None);
}
