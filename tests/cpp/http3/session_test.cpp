// The HTTP/3 layer on a real QUIC connection (http3/session.h): a velk
// client transport writes raw bytes on its streams, the server's transport
// hands them to its HTTP/3 layer, and what the server sends back (the
// CONNECTION_CLOSE of a connection error, the RESET_STREAM of a stream error)
// is read off the client. The codes are the ones RFC 9114 and RFC 9204 name.
#include "tests/cpp/quic/connection_harness.h"

#include "http3/engine.h"
#include "http3/frames.h"
#include "http3/session.h"
#include "quic/streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

using Bytes = std::vector<uint8_t>;

struct Session {
    Link link;
    H3Layer* server = nullptr;
    // Codes of the RESET_STREAM frames the client received, by stream.
    std::vector<std::pair<uint64_t, uint64_t>> resets;

    Session() {
        QuicServerSetup ss;
        open(link, ss, client_pinned_to(ss));
        run(link);
        expect_confirmed(link);
        H3LayerConfig config;
        server = h3_layer_create(config);
    }
    ~Session() { h3_layer_free(server); }

    // Client writes; then datagrams move and the server's layer reads, until
    // nothing moves.
    void write(uint64_t id, const Bytes& b, bool fin) {
        ASSERT_EQ(quic_stream_write(*link.client, id, span(b), fin), Error::Ok);
    }
    void pump() {
        for (int round = 0; round < 32; round++) {
            (void)quic_flush(*link.client);
            link.now += 1000;
            const bool moved = exchange_once(link);
            (void)h3_session_deliver(*server, *link.server);
            (void)quic_flush(*link.server);
            QuicStreamNotice n;
            while (quic_stream_next_notice(*link.client, &n)) {
                if (n.reset) resets.emplace_back(n.stream_id, n.reset_code);
                ByteSpan bytes;
                bool fin;
                quic_stream_peek(*link.client, n.stream_id, &bytes, &fin);
                quic_stream_take(*link.client, n.stream_id, bytes.len);
                quic_stream_consume(*link.client, n.stream_id, bytes.len);
            }
            if (!moved && quic_outgoing_count(*link.server) == 0) return;
        }
    }
    // The application close the server sent, or -1.
    int64_t close_code() const {
        const QuicPeerClose* pc = quic_peer_close(*link.client);
        if (!pc || !pc->application) return -1;
        return int64_t(pc->error_code);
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

TEST(H3Session, ConnectionErrorsCloseWithTheirCodes) {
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
        EXPECT_TRUE(quic_is_closed(*s.link.server)) << c.name;
        EXPECT_TRUE(h3_failed(*s.server)) << c.name;
    }
}

TEST(H3Session, MalformedRequestsResetOnlyTheirStream) {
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
        EngineEvent ev;
        std::vector<uint64_t> requests, ends, rsts;
        while (h3_next_event(*s.server, &ev), ev.kind != EventKind::NeedData) {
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

TEST(H3Session, RequestBeforeSettingsUsesTheDefaults) {
    // RFC 9114 §7.2.4.2: a request may arrive before the peer's SETTINGS.
    Session s;
    s.write(0, kGetHeaders, true);
    s.pump();
    EXPECT_EQ(s.close_code(), -1);
    EngineEvent ev;
    ASSERT_EQ(h3_next_event(*s.server, &ev), Error::Ok);
    EXPECT_EQ(ev.kind, EventKind::Request);
    s.write(2, kControl, false);
    s.pump();
    EXPECT_EQ(s.close_code(), -1);
    EXPECT_TRUE(s.server->peer.received);
}

TEST(H3Session, UnknownStreamTypesAreReadAndCredited) {
    Session s;
    s.write(2, kControl, false);
    Bytes junk(1000, 0x55);
    junk[0] = 0x21; // a reserved stream type
    s.write(6, junk, true);
    s.pump();
    EXPECT_EQ(s.close_code(), -1);
    // Everything was consumed: the stream retired on the server.
    EXPECT_EQ(quic_live_stream_count(*s.link.server), 1u); // the control stream
}

} // namespace
