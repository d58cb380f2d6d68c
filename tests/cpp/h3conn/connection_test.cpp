// The HTTP/3 connection (h3conn/h3conn.h) as a server: a raw velk client
// transport writes bytes on its streams, the server connection hands them
// to its HTTP/3 layer, and what the server sends back (the CONNECTION_CLOSE
// of a connection error, the RESET_STREAM of a stream error) is read off the
// client. The codes are the ones RFC 9114 and RFC 9204 name.
#include "tests/cpp/quic/connection_harness.h"

#include "h3conn/h3conn.h"
#include "http3/engine.h"
#include "http3/frames.h"
#include "quic/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

using Bytes = std::vector<uint8_t>;

ByteSpan span_of(const char* s) {
    return ByteSpan(s, std::strlen(s));
}

// Every datagram the server connection built, its queue emptied.
Datagrams take_server(H3Conn& s) {
    EXPECT_EQ(h3conn_flush(s), Error::Ok);
    Datagrams out;
    if (!h3conn_has_transport(s)) return out;
    const QuicConnection& q = h3conn_transport(s);
    for (size_t i = 0; i < quic_outgoing_count(q); i++)
        out.push_back(bytes(quic_outgoing_at(q, i).data));
    h3conn_outgoing_clear(s);
    return out;
}

struct Session {
    Link link; // the client transport
    H3Conn* server = nullptr;
    Error server_error = Error::Ok;
    // Codes of the RESET_STREAM frames the client received, by stream.
    std::vector<std::pair<uint64_t, uint64_t>> resets;

    explicit Session(const QuicServerSetup& ss = QuicServerSetup()) {
        open(link, ss, client_pinned_to(ss));
        server = h3conn_server_new();
        build_server_config(ss.tls, server->server_config);
        server->has_server_config = true;
        for (int round = 0; round < 16 && exchange(); round++) {
        }
        EXPECT_EQ(server_error, Error::Ok);
        EXPECT_TRUE(quic_handshake_confirmed(*link.client));
        EXPECT_TRUE(quic_handshake_confirmed(h3conn_transport(*server)));
    }
    ~Session() { h3conn_free(server); }

    // One round: the client's datagrams to the server, the server's back.
    // Returns whether anything moved.
    bool exchange() {
        link.now += 1000;
        (void)quic_flush(*link.client);
        const Datagrams from_client = take(link.client);
        for (const Datagram& d : from_client) {
            Error e = h3conn_receive(*server, span(d), link.now, ByteSpan(), nullptr);
            if (ok(server_error)) server_error = e;
        }
        const Datagrams from_server = take_server(*server);
        deliver(link.client, from_server, link.now, link.client_error);
        return !from_client.empty() || !from_server.empty();
    }

    // Client writes; then datagrams move and the server's layer reads, until
    // nothing moves.
    void write(uint64_t id, const Bytes& b, bool fin) {
        ASSERT_EQ(quic_stream_write(*link.client, id, span(b), fin), Error::Ok);
    }
    void pump() {
        for (int round = 0; round < 32; round++) {
            const bool moved = exchange();
            QuicStreamNotice n;
            while (quic_stream_next_notice(*link.client, &n)) {
                if (n.reset) resets.emplace_back(n.stream_id, n.reset_code);
                ByteSpan bytes;
                bool fin;
                quic_stream_peek(*link.client, n.stream_id, &bytes, &fin);
                quic_stream_take(*link.client, n.stream_id, bytes.len);
                quic_stream_consume(*link.client, n.stream_id, bytes.len);
            }
            if (!moved) return;
        }
    }
    // The application close the server sent, or -1.
    int64_t close_code() const {
        const QuicPeerClose* pc = quic_peer_close(*link.client);
        if (!pc || !pc->application) return -1;
        return int64_t(pc->error_code);
    }
    bool server_closed() const { return quic_is_closed(h3conn_transport(*server)); }
    // The server's events until it has none.
    std::vector<EngineEvent> events() {
        std::vector<EngineEvent> out;
        EngineEvent ev;
        for (h3conn_next_event(*server, &ev);
             ev.kind != EventKind::NeedData && ev.kind != EventKind::ConnectionClosed;
             h3conn_next_event(*server, &ev))
            out.push_back(ev);
        return out;
    }
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A control stream opening: type 0x00 and an empty SETTINGS frame.
const Bytes kControl = {0x00, 0x04, 0x00};
// HEADERS of a GET for "/" over https, all static references.
const Bytes kGetHeaders = {0x01, 0x05, 0x00, 0x00, 0xd1, 0xd7, 0xc1};

struct Write {
    uint64_t stream;
    Bytes bytes;
    bool fin;
};

struct ConnectionCase {
    const char* name;
    std::vector<Write> writes;
    uint64_t code;
};

TEST(H3Conn, ConnectionErrorsCloseWithTheirCodes) {
    const ConnectionCase cases[] = {
        {"control stream begins with GOAWAY",
         {{2, {0x00, 0x07, 0x01, 0x00}, false}},
         kH3MissingSettings},
        {"HTTP/2 PING type on the control stream",
         {{2, {0x00, 0x06, 0x00}, false}},
         kH3FrameUnexpected},
        {"SETTINGS twice", {{2, cat({kControl, {0x04, 0x00}}), false}}, kH3FrameUnexpected},
        {"reserved HTTP/2 setting", {{2, {0x00, 0x04, 0x02, 0x04, 0x00}, false}}, kH3SettingsError},
        {"repeated setting",
         {{2, {0x00, 0x04, 0x04, 0x21, 0x00, 0x21, 0x01}, false}},
         kH3SettingsError},
        {"DATA on the control stream",
         {{2, cat({kControl, {0x00, 0x01, 0x61}}), false}},
         kH3FrameUnexpected},
        {"HEADERS on the control stream",
         {{2, cat({kControl, kGetHeaders}), false}},
         kH3FrameUnexpected},
        {"a second control stream",
         {{2, kControl, false}, {6, kControl, false}},
         kH3StreamCreationError},
        {"the control stream closed", {{2, kControl, true}}, kH3ClosedCriticalStream},
        {"the encoder stream closed",
         {{2, kControl, false}, {6, {0x02}, true}},
         kH3ClosedCriticalStream},
        {"a second encoder stream",
         {{2, kControl, false}, {6, {0x02}, false}, {10, {0x02}, false}},
         kH3StreamCreationError},
        {"a client push stream",
         {{2, kControl, false}, {6, {0x01, 0x00}, false}},
         kH3StreamCreationError},
        {"DATA before HEADERS",
         {{2, kControl, false}, {0, {0x00, 0x01, 0x61}, true}},
         kH3FrameUnexpected},
        {"reserved HTTP/2 type on a request",
         {{2, kControl, false}, {0, cat({kGetHeaders, {0x02, 0x00}}), true}},
         kH3FrameUnexpected},
        {"SETTINGS on a request stream",
         {{2, kControl, false}, {0, {0x04, 0x00}, true}},
         kH3FrameUnexpected},
        {"a request ends inside a frame",
         {{2, kControl, false}, {0, {0x01, 0x05, 0x00, 0x00}, true}},
         kH3FrameError},
        {"a bad encoder instruction",
         {{2, kControl, false}, {6, {0x02, 0x3f, 0xe1, 0x3f}, false}},
         0x201},
    };
    for (const ConnectionCase& c : cases) {
        Session s;
        for (const Write& w : c.writes)
            s.write(w.stream, w.bytes, w.fin);
        s.pump();
        EXPECT_EQ(s.close_code(), int64_t(c.code)) << c.name;
        EXPECT_TRUE(s.server_closed()) << c.name;
        EXPECT_TRUE(h3conn_failed(*s.server)) << c.name;
        EXPECT_EQ(s.server_error, Error::H3Error) << c.name;
    }
}

TEST(H3Conn, MalformedRequestsResetOnlyTheirStream) {
    struct Case {
        const char* name;
        Bytes request;
    };
    // Field lines: 0xc0 | i a static entry; 0x2_ a literal name of length _.
    const Case cases[] = {
        // :foo is no request pseudo-header.
        {"unknown pseudo-header",
         {0x01, 0x0b, 0x00, 0x00, 0xd1, 0xd7, 0xc1, 0x24, ':', 'f', 'o', 'o', 0x00}},
        // Uppercase field name.
        {"uppercase name",
         {0x01, 0x0b, 0x00, 0x00, 0xd1, 0xd7, 0xc1, 0x23, 'A', 'b', 'c', 0x01, 'x'}},
        // :method twice.
        {"repeated :method", {0x01, 0x06, 0x00, 0x00, 0xd1, 0xd1, 0xd7, 0xc1}},
        // No :path.
        {"missing :path", {0x01, 0x04, 0x00, 0x00, 0xd1, 0xd7}},
        // content-length (static index 4) "5" with a 1-byte body.
        {"content-length mismatch",
         {0x01, 0x08, 0x00, 0x00, 0xd1, 0xd7, 0xc1, 0x54, 0x01, '5', 0x00, 0x01, 'a'}},
    };
    for (const Case& c : cases) {
        Session s;
        s.write(2, kControl, false);
        s.write(0, c.request, true);
        // A good request after it on the same connection.
        s.write(4, kGetHeaders, true);
        s.pump();
        EXPECT_EQ(s.close_code(), -1) << c.name;
        ASSERT_FALSE(s.resets.empty()) << c.name;
        EXPECT_EQ(s.resets[0].first, 0u) << c.name;
        EXPECT_EQ(s.resets[0].second, kH3MessageError) << c.name;
        // Only the good request reached the application whole. A request
        // whose head was delivered before the fault is reported reset.
        std::vector<uint64_t> requests, ends, rsts;
        for (const EngineEvent& ev : s.events()) {
            if (ev.kind == EventKind::Request) requests.push_back(ev.stream_id);
            if (ev.kind == EventKind::EndOfMessage) ends.push_back(ev.stream_id);
            if (ev.kind == EventKind::RstStream) rsts.push_back(ev.stream_id);
        }
        const bool head_was_good = std::string(c.name) == "content-length mismatch";
        const std::vector<uint64_t> want_requests =
            head_was_good ? std::vector<uint64_t>{0, 4} : std::vector<uint64_t>{4};
        const std::vector<uint64_t> want_rsts =
            head_was_good ? std::vector<uint64_t>{0} : std::vector<uint64_t>{};
        EXPECT_EQ(requests, want_requests) << c.name;
        EXPECT_EQ(rsts, want_rsts) << c.name;
        EXPECT_EQ(ends, std::vector<uint64_t>{4}) << c.name;
    }
}

TEST(H3Conn, RequestBeforeSettingsUsesTheDefaults) {
    // RFC 9114 §7.2.4.2: a request may arrive before the peer's SETTINGS.
    Session s;
    s.write(0, kGetHeaders, true);
    s.pump();
    EXPECT_EQ(s.close_code(), -1);
    const std::vector<EngineEvent> evs = s.events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs[0].kind, EventKind::Request);
    s.write(2, kControl, false);
    s.pump();
    EXPECT_EQ(s.close_code(), -1);
    EXPECT_TRUE(h3conn_layer(*s.server).peer.received);
}

TEST(H3Conn, APeerThatKeepsSendingAResetRequestLosesOnlyThatRequest) {
    // A request whose HEADERS frame announces 70000 bytes, above the 64 KiB
    // section limit, then a DATA frame, all ended with FIN. The server resets
    // the request after its first packet (RESET_STREAM and STOP_SENDING with
    // H3_MESSAGE_ERROR); the peer's packets already on their way, up to the
    // FIN, arrive after that and are dropped with their credit returned. A
    // second request on the connection completes.
    for (const size_t body : {size_t(0), size_t(150000)}) {
        SCOPED_TRACE(body);
        Session s;
        s.write(2, kControl, false);
        s.pump();
        Bytes request = {0x01, 0x80, 0x01, 0x11, 0x70}; // HEADERS, length 70000
        request.resize(request.size() + 70000, 0x20);
        if (body) {
            const Bytes data_frame = {0x00, 0x80, uint8_t(body >> 16), uint8_t(body >> 8),
                                      uint8_t(body)};
            request.insert(request.end(), data_frame.begin(), data_frame.end());
            request.resize(request.size() + body, 'b');
        }
        s.write(0, request, true);
        s.write(4, kGetHeaders, true);
        // The whole of it leaves in one flight, as from a peer that does not
        // wait to hear back: its congestion window opened wide, its pacer's
        // bucket full at that window's rate.
        s.link.client->cc.window = uint64_t(1) << 24;
        s.link.client->pacer = Pacer();
        s.link.now += 1000;
        ASSERT_EQ(quic_flush(*s.link.client), Error::Ok);
        const Datagrams flight = take(s.link.client);
        ASSERT_GT(flight.size(), 60u);
        ASSERT_EQ(h3conn_receive(*s.server, span(flight[0]), s.link.now, ByteSpan(), nullptr),
                  Error::Ok);
        const Datagrams answer = take_server(*s.server);
        const QuicConnection& q = h3conn_transport(*s.server);
        const QuicStream* st = stream_find(q.streams, 0);
        ASSERT_NE(st, nullptr);
        EXPECT_TRUE(st->out.reset && st->in.stop_wanted && st->in.discarded);
        for (size_t i = 1; i < flight.size(); i++)
            ASSERT_EQ(h3conn_receive(*s.server, span(flight[i]), s.link.now, ByteSpan(), nullptr),
                      Error::Ok)
                << i;
        EXPECT_FALSE(s.server_closed());
        // Everything the request carried is credited back to the connection.
        EXPECT_GE(q.streams.consumed, request.size());
        Error back = Error::Ok;
        deliver(s.link.client, answer, s.link.now, back);
        EXPECT_EQ(back, Error::Ok);
        s.pump();
        EXPECT_EQ(s.close_code(), -1);
        EXPECT_FALSE(s.server_closed());
        EXPECT_EQ(quic_peer_close(*s.link.client), nullptr);
        ASSERT_EQ(s.resets.size(), 1u);
        EXPECT_EQ(s.resets[0], std::make_pair(uint64_t(0), kH3MessageError));
        std::vector<std::pair<EventKind, uint64_t>> seen;
        for (const EngineEvent& ev : s.events())
            seen.emplace_back(ev.kind, ev.stream_id);
        const std::vector<std::pair<EventKind, uint64_t>> want = {
            {EventKind::Settings, 0}, {EventKind::Request, 4}, {EventKind::EndOfMessage, 4}};
        EXPECT_EQ(seen, want);
        // The reset request is over on the server: only the control streams
        // and the second request's send side remain.
        EXPECT_EQ(stream_find(q.streams, 0), nullptr);
    }
}

TEST(H3Conn, UnknownStreamTypesAreReadAndCredited) {
    Session s;
    s.write(2, kControl, false);
    Bytes junk(1000, 0x55);
    junk[0] = 0x21; // a reserved stream type
    s.write(6, junk, true);
    s.pump();
    EXPECT_EQ(s.close_code(), -1);
    // Everything was consumed: the stream retired on the server.
    // Left: the two control streams (the client's and the server's own).
    EXPECT_EQ(quic_live_stream_count(h3conn_transport(*s.server)), 2u);
}

} // namespace

namespace {

// A client connection pinned to the server of `ss`.
H3Conn* client_for(const QuicServerSetup& ss) {
    const std::vector<uint8_t> random(32, 0x11), seed(32, 0x12), leaf = leaf_of(ss.tls);
    ByteBuffer params;
    EXPECT_EQ(transport_parameters_write_defaults(false, params), Error::Ok);
    QuicClientConfig c;
    c.tls.random = span(random);
    c.tls.ephemeral_seed = span(seed);
    c.tls.transport_parameters = params.span();
    c.tls.connection_id = span(kClientConnectionId);
    c.tls.server_certificate = span(leaf);
    H3Conn* out = nullptr;
    EXPECT_EQ(h3conn_client_create(c, &out), Error::Ok);
    return out;
}

// The client's first datagrams open `server`, which answers.
void expect_opens(H3Conn& server, const Datagrams& initials) {
    for (const Datagram& d : initials)
        EXPECT_EQ(h3conn_receive(server, span(d), 1000000, ByteSpan(), nullptr), Error::Ok);
    EXPECT_TRUE(h3conn_has_layer(server));
    EXPECT_FALSE(take_server(server).empty());
}

H3Conn* server_for(const QuicServerSetup& ss) {
    H3Conn* s = h3conn_server_new();
    build_server_config(ss.tls, s->server_config);
    s->has_server_config = true;
    return s;
}

// Moves datagrams both ways until nothing moves; the first receive error of
// each side is kept.
struct ConnPair {
    QuicServerSetup ss;
    H3Conn* client = client_for(ss);
    H3Conn* server = server_for(ss);
    uint64_t now = 1000000;
    Error client_error = Error::Ok, server_error = Error::Ok;

    ~ConnPair() {
        h3conn_free(client);
        h3conn_free(server);
    }
    void run() {
        for (int round = 0; round < 32; round++) {
            now += 1000;
            bool moved = false;
            for (const Datagram& d : take_server(*client)) {
                Error e = h3conn_receive(*server, span(d), now, ByteSpan(), nullptr);
                if (ok(server_error)) server_error = e;
                moved = true;
            }
            for (const Datagram& d : take_server(*server)) {
                Error e = h3conn_receive(*client, span(d), now, ByteSpan(), nullptr);
                if (ok(client_error)) client_error = e;
                moved = true;
            }
            if (!moved) return;
        }
    }
};

struct Seen {
    EventKind kind;
    uint64_t stream_id;
    std::string data; // Data payload
};

std::vector<Seen> drain_events(H3Conn& c) {
    std::vector<Seen> out;
    EngineEvent ev;
    for (h3conn_next_event(c, &ev);
         ev.kind != EventKind::NeedData && ev.kind != EventKind::ConnectionClosed;
         h3conn_next_event(c, &ev)) {
        Seen s{ev.kind, ev.stream_id, {}};
        if (ev.kind == EventKind::Data) {
            s.data.assign(reinterpret_cast<const char*>(ev.data.ptr), ev.data.len);
            EXPECT_EQ(h3conn_consume_data(c, ev.stream_id, ev.data.len), Error::Ok);
        }
        out.push_back(s);
    }
    return out;
}

std::vector<EventKind> kinds(const std::vector<Seen>& v) {
    std::vector<EventKind> out;
    for (const Seen& s : v)
        out.push_back(s.kind);
    return out;
}

} // namespace

TEST(H3Conn, RequestAndResponseBetweenTwoConnections) {
    ConnPair p;
    ASSERT_NE(p.client, nullptr);
    // The request waits for the handshake; nothing is built until a drain.
    const HeaderField host[] = {{span_of("host"), span_of("example.com")}};
    uint64_t id = 99;
    ASSERT_EQ(h3conn_send_request(*p.client, span_of("GET"), span_of("/x"), host, 1, &id),
              Error::Ok);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(h3conn_end_message(*p.client, id, nullptr, 0), Error::Ok);
    EXPECT_TRUE(p.client->flush_pending);
    p.run();
    ASSERT_EQ(p.client_error, Error::Ok);
    ASSERT_EQ(p.server_error, Error::Ok);
    EXPECT_EQ(
        kinds(drain_events(*p.server)),
        (std::vector<EventKind>{EventKind::Settings, EventKind::Request, EventKind::EndOfMessage}));

    ASSERT_EQ(h3conn_send_response(*p.server, id, 200, nullptr, 0, false), Error::Ok);
    ASSERT_EQ(h3conn_send_data(*p.server, id, span_of("hello")), Error::Ok);
    ASSERT_EQ(h3conn_end_message(*p.server, id, nullptr, 0), Error::Ok);
    p.run();
    const std::vector<Seen> got = drain_events(*p.client);
    ASSERT_EQ(kinds(got), (std::vector<EventKind>{EventKind::Settings, EventKind::Response,
                                                  EventKind::Data, EventKind::EndOfMessage}));
    EXPECT_EQ(got[2].data, "hello");

    // A refused send writes nothing and leaves the connection working.
    EXPECT_NE(h3conn_send_data(*p.server, id, span_of("late")), Error::Ok);
    EXPECT_FALSE(h3conn_failed(*p.server));

    // The client's close reaches the server, which then reports it.
    ASSERT_EQ(h3conn_close(*p.client, true, 0x100, span_of("done")), Error::Ok);
    p.run();
    EngineEvent ev;
    h3conn_next_event(*p.server, &ev);
    EXPECT_EQ(ev.kind, EventKind::ConnectionClosed);
}

// An idle connection gives back its buffers only when nothing waits for
// the application, the server's certificate and key once confirmed, and a
// request afterwards goes through as before.
TEST(H3Conn, IdleReleaseKeepsWhatWaitsAndLaterRequestsWork) {
    ConnPair p;
    const HeaderField host[] = {{span_of("host"), span_of("example.com")}};
    uint64_t id = 0;
    ASSERT_EQ(h3conn_send_request(*p.client, span_of("GET"), span_of("/"), host, 1, &id),
              Error::Ok);
    ASSERT_EQ(h3conn_end_message(*p.client, id, nullptr, 0), Error::Ok);
    p.run();
    ASSERT_EQ(p.server_error, Error::Ok);
    // Events wait on the server: its layer keeps them.
    h3conn_release_idle(*p.server);
    EXPECT_NE(h3conn_layer(*p.server).events.data, nullptr);
    EXPECT_TRUE(p.server->server_config_released);
    EXPECT_EQ(p.server->server_config.certificate_message.data, nullptr);
    EXPECT_TRUE(span_eq(p.server->server_config.alpn.span(), "h3"));
    EXPECT_EQ(
        kinds(drain_events(*p.server)),
        (std::vector<EventKind>{EventKind::Settings, EventKind::Request, EventKind::EndOfMessage}));
    h3conn_release_idle(*p.server);
    EXPECT_EQ(h3conn_layer(*p.server).events.data, nullptr);
    EXPECT_EQ(h3conn_layer(*p.server).arena.data, nullptr);
    EXPECT_EQ(h3conn_transport(*p.server).out.bytes.data, nullptr);

    ASSERT_EQ(h3conn_send_response(*p.server, id, 200, nullptr, 0, false), Error::Ok);
    ASSERT_EQ(h3conn_send_data(*p.server, id, span_of("after idle")), Error::Ok);
    ASSERT_EQ(h3conn_end_message(*p.server, id, nullptr, 0), Error::Ok);
    p.run();
    const std::vector<Seen> got = drain_events(*p.client);
    ASSERT_EQ(kinds(got), (std::vector<EventKind>{EventKind::Settings, EventKind::Response,
                                                  EventKind::Data, EventKind::EndOfMessage}));
    EXPECT_EQ(got[2].data, "after idle");
}

TEST(H3Conn, ServerFirstDatagramRules) {
    QuicServerSetup ss;
    H3Conn* client = client_for(ss);
    ASSERT_NE(client, nullptr);
    Datagrams initials = take_server(*client);
    ASSERT_FALSE(initials.empty());
    const Datagram initial = initials[0];
    Datagram handshake_type = initial;
    handshake_type[0] = uint8_t((handshake_type[0] & 0xcf) | 0x20);
    Datagram version2 = initial;
    version2[1] = 0x6b; // 0x6b3343cf: QUIC version 2
    version2[2] = 0x33;
    version2[3] = 0x43;
    version2[4] = 0xcf;
    const struct {
        const char* name;
        Datagram d;
        Error want;
    } cases[] = {
        {"empty", {}, Error::Dropped},
        {"short header", {0x40, 1, 2, 3}, Error::Dropped},
        {"Handshake packet", handshake_type, Error::Dropped},
        {"truncated long header", Datagram(initial.begin(), initial.begin() + 7), Error::Malformed},
        {"another version", version2, Error::Malformed},
    };
    H3Conn* server = server_for(ss);
    for (const auto& c : cases) {
        EXPECT_EQ(h3conn_receive(*server, span(c.d), 1000000, ByteSpan(), nullptr), c.want)
            << c.name;
        // Nothing was made: the server still awaits its first datagram.
        EXPECT_TRUE(h3conn_awaiting_first_datagram(*server)) << c.name;
    }
    // A server without configuration refuses even a good Initial.
    H3Conn* bare = h3conn_server_new();
    EXPECT_EQ(h3conn_receive(*bare, span(initial), 1000000, ByteSpan(), nullptr),
              Error::LocalProtocol);
    EXPECT_TRUE(h3conn_awaiting_first_datagram(*bare));
    uint64_t deadline = 0;
    bool armed = true;
    EXPECT_EQ(h3conn_next_timeout(*bare, &deadline, &armed), Error::Ok);
    EXPECT_FALSE(armed);
    EngineEvent ev;
    h3conn_next_event(*bare, &ev);
    EXPECT_EQ(ev.kind, EventKind::NeedData);
    h3conn_free(bare);
    // The real Initial still opens the connection afterwards.
    expect_opens(*server, initials);
    h3conn_free(server);
    h3conn_free(client);
}

TEST(H3Conn, EndpointContextOnlyOnAFreshServer) {
    QuicServerSetup ss;
    H3Conn* server = server_for(ss);
    EXPECT_TRUE(h3conn_accepts_endpoint_context(*server));
    H3EndpointContext ctx;
    const std::vector<uint8_t> scid = {1, 2, 3, 4, 5, 6, 7, 8};
    connection_id_assign(ctx.server_connection_id, span(scid));
    h3conn_set_endpoint_context(*server, ctx);
    EXPECT_FALSE(h3conn_accepts_endpoint_context(*server)); // bound once
    // The server's packets carry the endpoint's connection ID.
    H3Conn* client = client_for(ss);
    for (const Datagram& d : take_server(*client))
        ASSERT_EQ(h3conn_receive(*server, span(d), 1000000, ByteSpan(), nullptr), Error::Ok);
    const Datagrams answer = take_server(*server);
    ASSERT_FALSE(answer.empty());
    LongHeader h;
    ASSERT_EQ(long_header_read(span(answer[0]), &h), Error::Ok);
    EXPECT_EQ(bytes(h.scid), scid);
    EXPECT_FALSE(h3conn_accepts_endpoint_context(*client));
    h3conn_free(client);
    h3conn_free(server);
}

TEST(H3Conn, FirstDatagramThatOpensNothingLeavesTheServerFresh) {
    // RFC 9000 §12.2: a packet that does not decrypt is discarded. A server
    // made from such a datagram keeps nothing, and the real client's
    // Initial still opens the connection afterwards.
    QuicServerSetup ss;
    H3Conn* client = client_for(ss);
    const Datagrams initials = take_server(*client);
    ASSERT_FALSE(initials.empty());
    Datagram flipped = initials[0];
    flipped[flipped.size() - 5] ^= 0x01; // in the AEAD tag's region
    Datagram random_payload = initials[0];
    for (size_t i = 30; i < random_payload.size(); i++)
        random_payload[i] = uint8_t(i * 131 + 7);
    H3Conn* server = server_for(ss);
    for (const Datagram& junk : {flipped, random_payload}) {
        EXPECT_EQ(h3conn_receive(*server, span(junk), 1000000, ByteSpan(), nullptr), Error::Ok);
        EXPECT_TRUE(h3conn_awaiting_first_datagram(*server));
        EXPECT_TRUE(take_server(*server).empty()); // nothing answered
    }
    expect_opens(*server, initials);
    h3conn_free(server);
    h3conn_free(client);
}

TEST(H3Conn, ServerSettingsLeaveInItsFirstFlight) {
    // RFC 9114 §6.2.1: the server opens its control stream at the start of
    // the connection, in its first 1-RTT flight, so the client knows its
    // SETTINGS as soon as its own handshake completes, before any request.
    ConnPair p;
    for (const Datagram& d : take_server(*p.client))
        ASSERT_EQ(h3conn_receive(*p.server, span(d), p.now, ByteSpan(), nullptr), Error::Ok);
    for (const Datagram& d : take_server(*p.server))
        ASSERT_EQ(h3conn_receive(*p.client, span(d), p.now, ByteSpan(), nullptr), Error::Ok);
    ASSERT_TRUE(quic_handshake_complete(h3conn_transport(*p.client)));
    EXPECT_EQ(kinds(drain_events(*p.client)), std::vector<EventKind>{EventKind::Settings});
    // The client answers with its own with its Finished.
    p.run();
    EXPECT_EQ(kinds(drain_events(*p.server)), std::vector<EventKind>{EventKind::Settings});
}
