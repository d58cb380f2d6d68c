// Packets without connection keys, as the transport meets them: Version
// Negotiation (answered by a server, heeded by a client), Retry (an
// endpoint's Retry followed by the client, with the rules for ignoring one)
// and Stateless Reset.
#include "tests/cpp/quic/connection_harness.h"

#include <gtest/gtest.h>

using namespace velk;
using namespace velk_test;

namespace {

const std::vector<uint8_t> kRetryServerCid = {0x5e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e};

// A Version Negotiation packet as a server would send it to our client.
Datagram version_negotiation(const std::vector<uint8_t>& dcid, const std::vector<uint8_t>& scid,
                             const std::vector<uint32_t>& versions, uint8_t first = 0xC0) {
    Datagram d;
    for (uint8_t b : {first, uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)})
        d.push_back(b);
    d.push_back(uint8_t(dcid.size()));
    for (uint8_t b : dcid)
        d.push_back(b);
    d.push_back(uint8_t(scid.size()));
    for (uint8_t b : scid)
        d.push_back(b);
    for (uint32_t v : versions)
        for (int s = 24; s >= 0; s -= 8)
            d.push_back(uint8_t(v >> s));
    return d;
}

} // namespace

TEST(VersionNegotiation, ServerAnswersUnknownVersionsInFullDatagrams) {
    Link l;
    confirm(l);
    // A long header of version 0x1a2a3a4a in a 1200-byte datagram.
    Datagram d(1200, 0);
    const std::vector<uint8_t> head = {0xC0, 0x1a, 0x2a, 0x3a, 0x4a, 4, 1, 2, 3, 4, 2, 9, 9};
    std::copy(head.begin(), head.end(), d.begin());
    ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok);
    Datagrams vn = take(l.server);
    ASSERT_EQ(vn.size(), 1u);
    // RFC 9000 §17.2.1: version 0, the IDs swapped, the one version we speak.
    EXPECT_EQ(hex(span(vn[0])), "c000000000"
                                "02"
                                "0909"
                                "04"
                                "01020304"
                                "00000001");
    // RFC 9000 §5.2.2: a smaller datagram gets no answer.
    d.resize(1199);
    ASSERT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::Ok);
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
    EXPECT_FALSE(quic_is_closed(*l.server));
}

TEST(VersionNegotiation, ClientHeedsOnlyAValidOneBeforeAnythingElse) {
    struct Case {
        const char* name;
        std::vector<uint32_t> versions;
        bool swap_ids; // wrong IDs
        uint8_t first;
        bool closes;
    } cases[] = {
        {"only other versions", {0x1a2a3a4a, 0xff00001d}, false, 0xC0, true},
        {"fixed bit clear is still a VN", {0x1a2a3a4a}, false, 0x80, true},
        {"lists version 1", {0x1a2a3a4a, 1}, false, 0xC0, false},
        {"wrong connection IDs", {0x1a2a3a4a}, true, 0xC0, false},
        {"empty list", {}, false, 0xC0, false},
    };
    const std::vector<uint8_t> odcid = kClientConnectionId;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuicServerSetup ss;
        Link l;
        Datagrams first = client_hello(l, ss);
        // Our client's SCID and first DCID are the same bytes; make them
        // differ from what the wrong case sends.
        const std::vector<uint8_t> other = {1, 2, 3};
        Datagram vn = version_negotiation(kClientConnectionId, c.swap_ids ? other : odcid,
                                          c.versions, c.first);
        const Error want = c.closes ? Error::ProtocolViolation : Error::Ok;
        EXPECT_EQ(quic_receive_datagram(*l.client, span(vn), l.now, {}), want);
        EXPECT_EQ(quic_is_closed(*l.client), c.closes);
        EXPECT_EQ(quic_outgoing_count(*l.client), 0u); // never answered
        if (!c.closes) {
            // The handshake goes on as if nothing had come.
            ASSERT_EQ(make_server(l, first[0]), Error::Ok);
            deliver(l.server, first, l.now, l.server_error);
            deliver(l.client, take(l.server), l.now, l.client_error);
            run(l);
            expect_confirmed(l);
        }
    }
    // After a packet from the server, a VN is ignored (RFC 9000 §6.2).
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    exchange_once(l);
    Datagram vn = version_negotiation(kClientConnectionId, odcid, {0x1a2a3a4a});
    EXPECT_EQ(quic_receive_datagram(*l.client, span(vn), l.now, {}), Error::Ok);
    EXPECT_FALSE(quic_is_closed(*l.client));
}

TEST(Retry, TheClientFollowsAnEndpointRetryAndTheHandshakeAuthenticatesIt) {
    QuicServerSetup ss;
    ss.server_connection_id = kRetryServerCid;
    ss.original_destination_connection_id = kClientConnectionId;
    Link l;
    Datagrams first = client_hello(l, ss);
    ASSERT_EQ(first.size(), 1u);
    const std::string token = "address-validation-token";
    Datagram retry = retry_for(first[0], kRetryServerCid, bytes(span(token)));
    ASSERT_EQ(quic_receive_datagram(*l.client, span(retry), l.now, {}), Error::Ok);
    // The ClientHello again, in a new 1200-byte Initial to the Retry's ID,
    // carrying the token; packet numbers go on.
    Datagrams again = take(l.client);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].size(), 1200u);
    RoutablePrefix p;
    ASSERT_EQ(routable_prefix_read(span(again[0]), &p), Error::Ok);
    EXPECT_TRUE(p.is_initial);
    EXPECT_TRUE(span_eq(p.dcid, span(kRetryServerCid)));
    EXPECT_TRUE(span_eq(p.token, span(token)));
    EXPECT_EQ(l.client->spaces[0].next_pn, 2u);
    // A second Retry is ignored.
    Datagram second = retry_for(again[0], {9, 9, 9, 9}, {1});
    EXPECT_EQ(quic_receive_datagram(*l.client, span(second), l.now, {}), Error::Ok);
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);

    // The endpoint made the server with the Retry's context.
    ASSERT_EQ(make_server(l, again[0]), Error::Ok);
    EXPECT_TRUE(l.server->address_validated);
    deliver(l.server, again, l.now, l.server_error);
    deliver(l.client, take(l.server), l.now, l.client_error);
    run(l);
    expect_confirmed(l);
    const TransportParameterSet* tp = quic_peer_transport_parameters(*l.client);
    ASSERT_NE(tp, nullptr);
    EXPECT_TRUE(span_eq(tp->retry_source_connection_id.span(), span(kRetryServerCid)));
    EXPECT_TRUE(span_eq(tp->original_destination_connection_id.span(), span(kClientConnectionId)));
}

TEST(Retry, RetriesTheClientMustIgnore) {
    struct Case {
        const char* name;
        std::function<Datagram(const Datagram& initial)> make;
    } cases[] = {
        {"bad integrity tag",
         [](const Datagram& i) {
             Datagram r = retry_for(i, kRetryServerCid, {1, 2, 3});
             r.back() ^= 1;
             return r;
         }},
        {"for another client",
         [](const Datagram& i) {
             Datagram r = retry_for(i, kRetryServerCid, {1, 2, 3});
             r[6] ^= 1; // the DCID
             return r;
         }},
        // Our rule: the token must leave room in a 1200-byte Initial.
        {"token too long for a 1200-byte Initial",
         [](const Datagram& i) { return retry_for(i, kRetryServerCid, Datagram(1150, 7)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuicServerSetup ss;
        Link l;
        Datagrams first = client_hello(l, ss);
        EXPECT_EQ(quic_receive_datagram(*l.client, span(c.make(first[0])), l.now, {}), Error::Ok);
        EXPECT_FALSE(l.client->retry_processed);
        EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
    }
    // A token that fits is followed, and the Initial stays 1200 bytes; with
    // 1110 bytes the header before the Length field is 1135 bytes, where no
    // padding gives exactly 1200 (the Length field grows from one byte to
    // two) and the datagram is 1201 bytes.
    for (size_t n : {1000u, 1100u, 1110u}) {
        QuicServerSetup ss;
        Link l;
        Datagrams first = client_hello(l, ss);
        Datagram r = retry_for(first[0], kRetryServerCid, Datagram(n, 7));
        EXPECT_EQ(quic_receive_datagram(*l.client, span(r), l.now, {}), Error::Ok);
        EXPECT_TRUE(l.client->retry_processed) << n;
        Datagrams again = take(l.client);
        EXPECT_FALSE(again.empty());
        for (const auto& d : again)
            EXPECT_EQ(d.size(), n == 1110 ? 1201u : 1200u) << n;
    }
    // RFC 9000 §17.2.5.2: after a server Initial was processed, a Retry is
    // discarded even when valid.
    Link l;
    Datagrams first;
    Datagrams flight = server_first_flight(l, QuicServerSetup(), &first);
    EXPECT_EQ(quic_receive_datagram(*l.client, span(flight[0]), l.now, {}), Error::Ok);
    take(l.client);
    Datagram late = retry_for(first[0], kRetryServerCid, {1, 2, 3});
    EXPECT_EQ(quic_receive_datagram(*l.client, span(late), l.now, {}), Error::Ok);
    EXPECT_FALSE(l.client->retry_processed);
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
    // A server ignores a Retry altogether.
    EXPECT_EQ(quic_receive_datagram(*l.server, span(late), l.now, {}), Error::Ok);
    EXPECT_EQ(quic_outgoing_count(*l.server), 0u);
}

TEST(Retry, ServerWithoutTheRetryInItsParametersFailsTheClient) {
    // The endpoint sent a Retry but made the server without telling it: the
    // server's parameters lack retry_source_connection_id, and the client
    // closes with TRANSPORT_PARAMETER_ERROR (RFC 9000 §7.3).
    QuicServerSetup ss;
    ss.server_connection_id = kRetryServerCid;
    Link l;
    Datagrams first = client_hello(l, ss);
    Datagram retry = retry_for(first[0], kRetryServerCid, {1, 2, 3});
    ASSERT_EQ(quic_receive_datagram(*l.client, span(retry), l.now, {}), Error::Ok);
    run(l);
    EXPECT_EQ(l.client_error, Error::TransportParameterError);
    ASSERT_NE(l.server, nullptr);
    ASSERT_NE(quic_peer_close(*l.server), nullptr);
    EXPECT_EQ(quic_peer_close(*l.server)->error_code, 0x08u);
}

TEST(StatelessReset, TheServersTokenEndsTheConnectionSilently) {
    QuicServerSetup ss;
    TransportParameterSet tp = transport_parameters_defaults(true);
    ByteBuffer params;
    ASSERT_EQ(encode_transport_parameters(tp, params), Error::Ok);
    const std::vector<uint8_t> token(16, 0x7b);
    ASSERT_EQ(append_transport_parameter(params, kTpStatelessResetToken, span(token)), Error::Ok);
    ss.tls.params = bytes(params.span());
    Link l;
    confirm(l, ss);

    // RFC 9000 §10.3: unpredictable bytes, then the token; at least 21 bytes.
    auto reset = [&](size_t size, uint8_t last) {
        Datagram d(size, 0x5a);
        d[0] = 0x43;
        std::copy(token.begin(), token.end(), d.end() - 16);
        d.back() = last;
        return d;
    };
    EXPECT_EQ(quic_receive_datagram(*l.client, span(reset(40, 0x7c)), l.now, {}), Error::Ok);
    EXPECT_FALSE(quic_is_closed(*l.client)); // wrong token: dropped
    EXPECT_EQ(quic_receive_datagram(*l.client, span(reset(20, 0x7b)), l.now, {}), Error::Ok);
    EXPECT_FALSE(quic_is_closed(*l.client)); // too short to be one
    EXPECT_EQ(quic_receive_datagram(*l.client, span(reset(21, 0x7b)), l.now, {}), Error::Ok);
    EXPECT_TRUE(quic_is_closed(*l.client));
    EXPECT_EQ(quic_peer_close(*l.client), nullptr);
    EXPECT_EQ(quic_outgoing_count(*l.client), 0u);
}

TEST(StatelessReset, TokensFromNewConnectionIdCountToo) {
    Link l;
    confirm(l);
    Frame f;
    f.kind = FrameKind::NewConnectionId;
    f.value = 1;
    const std::vector<uint8_t> cid = {4, 4, 4, 4}, token(16, 0x33);
    f.data = span(cid);
    f.reset_token = span(token);
    Datagram d = craft(l.server, PacketSpace::Application, frame_bytes(f));
    ASSERT_EQ(quic_receive_datagram(*l.client, span(d), l.now, {}), Error::Ok);
    ASSERT_EQ(l.client->peer_cid_count, 1u);
    take(l.client);
    Datagram reset(30, 0x41);
    std::copy(token.begin(), token.end(), reset.end() - 16);
    EXPECT_EQ(quic_receive_datagram(*l.client, span(reset), l.now, {}), Error::Ok);
    EXPECT_TRUE(quic_is_closed(*l.client));
}
