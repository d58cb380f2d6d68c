// The HTTP/3 layer end to end: a client layer and a server layer joined by
// an in-memory transport, with input in pieces of every size and streams in
// either order.
#include "h3_test_util.h"

#include <gtest/gtest.h>

using namespace h3test;

namespace {

// Opens both control streams and delivers their SETTINGS before a test sends anything of its own.
// It returns void because the ASSERT macros need that; a fatal failure here leaves only this
// helper, and the calling test carries on.
void start(Pair& p) {
    ASSERT_EQ(h3_ensure_control_stream(*p.client.l), Error::Ok);
    ASSERT_EQ(h3_ensure_control_stream(*p.server.l), Error::Ok);
    p.run();
}

// Byte i is i * 131 + seed modulo 256, so seed 3 gives 3, 134, 9 and so on. As 131 is odd, the
// sequence repeats only after 256 bytes, which lets a lost, doubled or swapped piece show up in a
// comparison.
std::string pattern(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(uint8_t(i * 131 + seed));
    return s;
}

// The first Write on each local unidirectional stream, by stream type.
std::map<uint8_t, uint64_t> uni_streams(const Layer& side) {
    // Callers that index the result with [] get 0 for a type that was not opened. 0 is not a
    // unidirectional stream id, so their comparison then fails as it should.
    std::map<uint8_t, uint64_t> out;
    std::set<uint64_t> seen;
    for (const Act& a : side.actions) {
        // Bit 1 of a QUIC stream id marks a unidirectional stream. Only the first Write on such a
        // stream starts with its type; later ones hold ordinary stream bytes and must not be read
        // as a type.
        if (a.kind != H3ActionKind::Write || (a.stream & 2) == 0 || seen.count(a.stream)) continue;
        seen.insert(a.stream);
        // Takes the stream type from a single byte, which holds for types below 64, since a QUIC
        // varint encodes those in one byte. The first Write must not be empty.
        out[uint8_t(a.bytes[0])] = a.stream;
    }
    return out;
}

} // namespace

// Checks that each side reports the other's SETTINGS exactly once, with the expected values in the
// expected order, and that the values also reach the state which later sending depends on.
TEST(H3Layer, SettingsAreExchangedOnControlStreams) {
    Pair p;
    start(p);
    ASSERT_EQ(p.client_error, Error::Ok);
    ASSERT_EQ(p.server_error, Error::Ok);
    for (const Layer* side : {&p.client, &p.server}) {
        const std::vector<Ev> s = Pair::of(*side, EventKind::Settings);
        ASSERT_EQ(s.size(), 1u);
        ASSERT_EQ(s[0].settings.size(), 3u);
        // The three pairs are matched by position: id 1 is the QPACK table capacity, id 7 the
        // number of blocked streams and id 6 the largest field section. Writing the settings in
        // another order would fail here although the peer would accept it.
        EXPECT_EQ(s[0].settings[0].id, 1u);
        EXPECT_EQ(s[0].settings[0].value, 4096u);
        EXPECT_EQ(s[0].settings[1].id, 7u);
        EXPECT_EQ(s[0].settings[1].value, 16u);
        EXPECT_EQ(s[0].settings[2].id, 6u);
        EXPECT_EQ(s[0].settings[2].value, 65536u);
    }
    // Client unidirectional ids run 2, 6, 10 and server ones 3, 7, 11. The control stream, type 0,
    // is opened first and so takes the lowest id on each side; the QPACK tests below count on
    // this.
    EXPECT_EQ(uni_streams(p.client)[0], 2u);
    EXPECT_EQ(uni_streams(p.server)[0], 3u);
    EXPECT_TRUE(p.client.l->peer.received);
    // The server's encoder may use no more table space than the client advertised, so its limit
    // has to come from the received SETTINGS.
    EXPECT_EQ(p.server.l->encoder.peer_max_capacity, 4096u);
    // Idempotent.
    ASSERT_EQ(h3_ensure_control_stream(*p.client.l), Error::Ok);
    // The repeated call must neither open a second control stream nor send SETTINGS again, as
    // either is a connection error at the peer.
    EXPECT_TRUE(p.client.take().empty());
}

// Many requests at once, with bodies of 0, 1 and several thousand bytes and
// trailers, in pieces of every size and streams in both orders; the QPACK
// dynamic table is in use both ways.
TEST(H3Layer, ConcurrentRequestsInAnyPieces) {
    // SIZE_MAX leaves the input unsplit, while 1 puts a boundary inside every multi-byte varint,
    // frame header and field section.
    for (size_t piece : {SIZE_MAX, size_t(1), size_t(7), size_t(1000)}) {
        for (bool uni_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << " uni_first " << uni_first);
            Pair p;
            p.piece = piece;
            p.uni_first = uni_first;
            start(p);
            // Twelve requests still go through each of the four i % 4 shapes three times.
            const int kRequests = piece == 1 ? 12 : 40;
            std::map<uint64_t, int> index;
            for (int i = 0; i < kRequests; i++) {
                // The shape follows i % 4: 0 is a GET without a body, 1 a POST of one byte, 2 a
                // POST with an explicit content-length of 0, and 3 a POST of 3000 + i bytes with
                // trailers. Request 7, for example, carries 3007 bytes seeded with 7.
                const std::string body = i % 4 == 1   ? "x"
                                         : i % 4 == 3 ? pattern(3000 + size_t(i), uint8_t(i))
                                                      : "";
                Fields f{{"host", "example.com"},
                         {"user-agent", "velk-test"},
                         {"x-request", std::to_string(i)}};
                if (i % 4 == 2) f.push_back({"content-length", "0"});
                uint64_t id = 0;
                ASSERT_EQ(send_request(p.client, i % 4 ? "POST" : "GET",
                                       "/item/" + std::to_string(i) + "?q=" + std::to_string(i), f,
                                       &id),
                          Error::Ok);
                // Client bidirectional ids start at 0 and step by 4, so request 3 is on stream 12.
                EXPECT_EQ(id, uint64_t(i) * 4);
                // Heads may surface at the server in another order than they were sent, so the
                // checks find i through the stream id and not through the position of the event.
                index[id] = i;
                if (!body.empty()) {
                    ASSERT_EQ(send_data(p.client, id, body), Error::Ok);
                }
                const Fields trailers = i % 4 == 3 ? Fields{{"x-checksum", "abc"}} : Fields{};
                ASSERT_EQ(end_message(p.client, id, trailers), Error::Ok);
            }
            // Every request has been queued by now and none delivered, which is what puts them all
            // in flight together.
            p.run();
            ASSERT_EQ(p.server_error, Error::Ok);
            const std::vector<Ev> reqs = Pair::of(p.server, EventKind::Request);
            ASSERT_EQ(reqs.size(), size_t(kRequests));
            for (const Ev& r : reqs) {
                const int i = index.at(r.stream);
                EXPECT_EQ(r.method, i % 4 ? "POST" : "GET");
                // The target is split at the question mark, which belongs to neither part:
                // "/item/5?q=5" arrives as path "/item/5" and query "q=5".
                EXPECT_EQ(r.path, "/item/" + std::to_string(i));
                EXPECT_EQ(r.query, "q=" + std::to_string(i));
                const Fields want_tail{{"user-agent", "velk-test"},
                                       {"x-request", std::to_string(i)}};
                // The host field was sent first but is delivered last, so user-agent moves up to
                // index 0.
                EXPECT_EQ(r.fields[0], want_tail[0]);
                EXPECT_EQ(r.fields.back(),
                          (std::pair<std::string, std::string>("host", "example.com")));
                const std::string want_body = i % 4 == 1   ? "x"
                                              : i % 4 == 3 ? pattern(3000 + size_t(i), uint8_t(i))
                                                           : "";
                EXPECT_EQ(Pair::body(p.server, r.stream), want_body);
                const std::vector<Ev> end = Pair::of(p.server, EventKind::EndOfMessage, r.stream);
                // Exactly one end per stream: an empty body must still produce it, and trailers
                // must not add a second.
                ASSERT_EQ(end.size(), 1u);
                if (i % 4 == 3) {
                    EXPECT_EQ(end[0].fields, (Fields{{"x-checksum", "abc"}}));
                }
                // Respond: status, a body, trailers for some.
                const std::string rbody = pattern(size_t(i) * 37, uint8_t(i + 1));
                ASSERT_EQ(send_response(p.server, r.stream, 200,
                                        {{"content-type", "text/plain"},
                                         {"content-length", std::to_string(rbody.size())}}),
                          Error::Ok);
                // The body is i * 37 bytes, so request 0 passes an empty string here and request 3
                // passes 111 bytes. The seed i + 1 differs from the request's, so an echoed
                // request body would not match.
                ASSERT_EQ(send_data(p.server, r.stream, rbody), Error::Ok);
                ASSERT_EQ(end_message(p.server, r.stream), Error::Ok);
            }
            p.run();
            ASSERT_EQ(p.client_error, Error::Ok);
            for (const auto& [id, i] : index) {
                const std::vector<Ev> resp = Pair::of(p.client, EventKind::Response, id);
                ASSERT_EQ(resp.size(), 1u);
                EXPECT_EQ(resp[0].status, 200u);
                EXPECT_EQ(Pair::body(p.client, id), pattern(size_t(i) * 37, uint8_t(i + 1)));
                EXPECT_EQ(Pair::of(p.client, EventKind::EndOfMessage, id).size(), 1u);
            }
            // Every finished request is forgotten on both sides: only the
            // peer's unidirectional streams remain.
            EXPECT_LE(h3_stream_count(*p.server.l), 3u);
            // Three is the most a peer opens here: its control stream and its QPACK encoder and
            // decoder streams. The bound is not an equality because the QPACK streams are opened
            // on first use.
            EXPECT_LE(h3_stream_count(*p.client.l), 3u);
            // Shows that the run really used the dynamic table; with literals alone the test would
            // pass without exercising the QPACK streams.
            EXPECT_GT(p.client.l->encoder.table.insert_count, 0u);
        }
    }
}

// Sends a body up and another down the same stream and checks both the bytes and the flow control
// account. At 16384 bytes a piece, the 1 MiB body needs more than 64 pieces once framing is added.
TEST(H3Layer, LargeBodiesBothWaysArriveIncrementally) {
    for (size_t body_len : {size_t(0), size_t(1), size_t(1) << 20}) {
        SCOPED_TRACE(body_len);
        Pair p;
        p.piece = 16384;
        start(p);
        // Different seeds keep the two directions apart: the one-byte bodies are 3 and 5.
        const std::string up = pattern(body_len, 3), down = pattern(body_len, 5);
        uint64_t id = 0;
        ASSERT_EQ(send_request(p.client, "PUT", "/upload", {{"host", "h"}}, &id), Error::Ok);
        ASSERT_EQ(send_data(p.client, id, up), Error::Ok);
        ASSERT_EQ(end_message(p.client, id), Error::Ok);
        p.run();
        ASSERT_EQ(p.server_error, Error::Ok);
        EXPECT_EQ(Pair::body(p.server, id), up);
        ASSERT_EQ(send_response(p.server, id, 200), Error::Ok);
        ASSERT_EQ(send_data(p.server, id, down), Error::Ok);
        ASSERT_EQ(end_message(p.server, id), Error::Ok);
        p.run();
        ASSERT_EQ(p.client_error, Error::Ok);
        EXPECT_EQ(Pair::body(p.client, id), down);
        EXPECT_EQ(Pair::of(p.client, EventKind::EndOfMessage, id).size(), 1u);
        // Everything given to each layer was credited back.
        for (auto* m : {&p.to_client, &p.to_server})
            EXPECT_EQ((*m)[id].credited, (*m)[id].given);
    }
}

// DATA payload bytes become Data events as they arrive: a DATA frame far
// larger than any receive window is never waited for. Only the framing is
// credited at once; the payload when the application consumes it.
TEST(H3Layer, DataIsDeliveredBeforeItsFrameCompletes) {
    Layer s(false);
    const std::string head = headers(get_request("/big"));
    // The frame announces 2^30 payload bytes, but only 100 come with it. A layer that waited for
    // the whole frame would report no Data event at all.
    const std::string data_hdr = varint(kH3FrameData) + varint(uint64_t(1) << 30);
    ASSERT_EQ(s.feed(0, head + data_hdr + std::string(100, 'a')), Error::Ok);
    std::vector<Ev> ev = s.drain();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, EventKind::Request);
    EXPECT_EQ(ev[1].kind, EventKind::Data);
    EXPECT_EQ(ev[1].data, std::string(100, 'a'));
    s.take();
    // The 100 payload bytes are missing from this sum because nothing has consumed them yet,
    // although their event has already been handed out.
    EXPECT_EQ(s.consumed(0), head.size() + data_hdr.size());
    ASSERT_EQ(s.feed_bytewise(0, "bcd"), Error::Ok);
    ev = s.drain();
    ASSERT_EQ(ev.size(), 1u); // joined while queued
    EXPECT_EQ(ev[0].data, "bcd");
    uint64_t unconsumed = 0;
    ASSERT_TRUE(h3_stream_unconsumed(*s.l, 0, &unconsumed));
    // 100 from the first feed plus 3 from the second. Draining events does not lower the count;
    // only h3_consume_data does.
    EXPECT_EQ(unconsumed, 103u);
    // Consuming one byte more than the 103 outstanding is refused as a whole and leaves the count
    // alone, as the exact amount succeeds afterwards. A stream that was never seen is refused even
    // for zero bytes.
    EXPECT_EQ(h3_consume_data(*s.l, 0, 104), Error::LocalProtocol);
    EXPECT_EQ(h3_consume_data(*s.l, 4, 0), Error::LocalProtocol);
    ASSERT_EQ(h3_consume_data(*s.l, 0, 103), Error::Ok);
    s.take();
    EXPECT_EQ(s.consumed(0), head.size() + data_hdr.size() + 103);
}

// Follows an expect: 100-continue exchange: interim heads go out first, the request body follows
// them, then the final head ends the response. Each interim head reaches the client as a Response
// event of its own.
TEST(H3Layer, InterimResponsesPrecedeTheFinalOne) {
    Pair p;
    start(p);
    uint64_t id = 0;
    ASSERT_EQ(send_request(p.client, "POST", "/", {{"host", "h"}, {"expect", "100-continue"}}, &id),
              Error::Ok);
    p.run();
    const std::vector<HeaderField> none;
    // The vector is empty, so data() may be null; a count of 0 has to be enough.
    ASSERT_EQ(h3_send_informational(*p.server.l, id, 100, none.data(), 0), Error::Ok);
    const Fields hints{{"link", "</style.css>; rel=preload"}};
    const std::vector<HeaderField> hf = header_fields(hints);
    ASSERT_EQ(h3_send_informational(*p.server.l, id, 103, hf.data(), hf.size()), Error::Ok);
    // No body before the final head; 101 and content-length are refused.
    EXPECT_EQ(send_data(p.server, id, "x"), Error::H3Error);
    EXPECT_EQ(h3_send_informational(*p.server.l, id, 101, none.data(), 0), Error::H3Error);
    const Fields cl_fields{{"content-length", "0"}};
    const std::vector<HeaderField> cl = header_fields(cl_fields);
    EXPECT_EQ(h3_send_informational(*p.server.l, id, 102, cl.data(), 1), Error::H3Error);
    p.run();
    // The refused calls above must not have disturbed the stream, for the request body still goes
    // through and the final response can still be sent.
    ASSERT_EQ(send_data(p.client, id, "body"), Error::Ok);
    ASSERT_EQ(end_message(p.client, id), Error::Ok);
    // The last argument ends the message together with the head, so no end_message follows. After
    // the final head an interim one is out of order and is refused.
    ASSERT_EQ(send_response(p.server, id, 200, {}, true), Error::Ok);
    EXPECT_EQ(h3_send_informational(*p.server.l, id, 100, none.data(), 0), Error::H3Error);
    p.run();
    ASSERT_EQ(p.client_error, Error::Ok);
    const std::vector<Ev> r = Pair::of(p.client, EventKind::Response, id);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 100u);
    EXPECT_EQ(r[1].status, 103u);
    EXPECT_EQ(r[1].fields, hints);
    EXPECT_EQ(r[2].status, 200u);
    // Interim responses do not end the message; only the final one brings an EndOfMessage.
    EXPECT_EQ(Pair::of(p.client, EventKind::EndOfMessage, id).size(), 1u);
    EXPECT_EQ(Pair::body(p.server, id), "body");
}

// Covers the responses that HTTP defines as having no body, whatever their fields say. The sender
// must refuse body and trailers, and the receiver must not expect any.
TEST(H3Layer, BodilessResponses) {
    struct Case {
        const char* method;
        uint32_t status;
        Fields fields;
    };
    // For HEAD and 304, content-length gives the size of a body that is not sent. The client must
    // therefore accept 1234 announced bytes followed by none, where an ordinary response would be
    // malformed.
    const Case cases[] = {
        {"HEAD", 200, {{"content-length", "1234"}}},
        {"GET", 204, {}},
        {"GET", 304, {{"content-length", "10"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Pair p;
        start(p);
        uint64_t id = 0;
        ASSERT_EQ(send_request(p.client, c.method, "/", {{"host", "h"}}, &id), Error::Ok);
        ASSERT_EQ(end_message(p.client, id), Error::Ok);
        p.run();
        ASSERT_EQ(send_response(p.server, id, c.status, c.fields), Error::Ok);
        EXPECT_EQ(send_data(p.server, id, "x"), Error::H3Error);
        EXPECT_EQ(end_message(p.server, id, {{"x-t", "1"}}), Error::H3Error);
        // A plain end still works after the two refusals, so a refused send leaves the message
        // open.
        ASSERT_EQ(end_message(p.server, id), Error::Ok);
        p.run();
        ASSERT_EQ(p.client_error, Error::Ok);
        const std::vector<Ev> r = Pair::of(p.client, EventKind::Response, id);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, c.status);
        EXPECT_EQ(r[0].fields, c.fields);
        EXPECT_TRUE(Pair::of(p.client, EventKind::Data, id).empty());
        EXPECT_EQ(Pair::of(p.client, EventKind::EndOfMessage, id).size(), 1u);
        // No reset from the client: it did not take the absent body for a content-length mismatch.
        EXPECT_EQ(p.client.reset_code(id), 0u);
    }
    // A 204 never carries content-length.
    Pair p;
    start(p);
    uint64_t id = 0;
    ASSERT_EQ(send_request(p.client, "GET", "/", {{"host", "h"}}, &id), Error::Ok);
    p.run();
    EXPECT_EQ(send_response(p.server, id, 204, {{"content-length", "0"}}), Error::H3Error);
}

// Each refusal must happen before anything is queued or any state advances. The test mixes refused
// calls with valid ones on the same stream to show that the valid ones still work.
TEST(H3Layer, SendRulesRefuseWithoutWriting) {
    Pair p;
    start(p);
    uint64_t id = 0;
    // Client-side request rules.
    EXPECT_EQ(send_request(p.client, "GET", "/", {{"host", "a"}, {":authority", "b"}}, &id),
              Error::ConflictingAuthority);
    // HTTP/3 field names must be lowercase, and connection-specific fields such as connection are
    // not allowed.
    EXPECT_EQ(send_request(p.client, "GET", "/", {{"Upper", "x"}}, &id), Error::H3Error);
    EXPECT_EQ(send_request(p.client, "GET", "/", {{"connection", "close"}}, &id), Error::H3Error);
    EXPECT_EQ(send_request(p.client, "GET", "/", {{"x", "a\tb"}}, &id), Error::H3Error);
    EXPECT_EQ(send_request(p.client, "G T", "/", {}, &id), Error::H3Error);
    EXPECT_EQ(send_request(p.client, "GET", "", {}, &id), Error::H3Error);
    // Repeated content-length fields that disagree leave the body length undefined, so the head is
    // refused.
    EXPECT_EQ(
        send_request(p.client, "GET", "/", {{"content-length", "1"}, {"content-length", "2"}}, &id),
        Error::H3Error);
    EXPECT_TRUE(p.client.take().empty());
    // A refused request must not use up a stream id, since ids have to be taken in sequence; the
    // valid request below still gets 0.
    EXPECT_EQ(p.client.l->next_request_id, 0u);
    // A server sends no requests; a client no responses.
    EXPECT_EQ(send_request(p.server, "GET", "/", {}, &id), Error::H3Error);
    ASSERT_EQ(send_request(p.client, "POST", "/", {{"host", "h"}, {"content-length", "3"}}, &id),
              Error::Ok);
    EXPECT_EQ(send_response(p.client, id, 200), Error::H3Error);
    // Content-length on the send side.
    EXPECT_EQ(send_data(p.client, id, "abcd"), Error::H3Error);
    // With content-length 3, the four bytes above were refused whole and did not count. Two are
    // accepted here, ending at 2 of 3 is refused, and the last byte makes the plain end valid.
    ASSERT_EQ(send_data(p.client, id, "ab"), Error::Ok);
    EXPECT_EQ(end_message(p.client, id), Error::H3Error);
    EXPECT_EQ(end_message(p.client, id, {{"content-type", "x"}}), Error::H3Error);
    ASSERT_EQ(send_data(p.client, id, "c"), Error::Ok);
    ASSERT_EQ(end_message(p.client, id), Error::Ok);
    EXPECT_EQ(send_data(p.client, id, "d"), Error::H3Error);
    EXPECT_EQ(end_message(p.client, id), Error::H3Error);
    p.run();
    // Response rules.
    EXPECT_EQ(send_response(p.server, id + 4, 200), Error::H3Error); // unknown stream
    // Only final statuses pass through this call: 199 is still interim and 600 is past the last
    // class.
    EXPECT_EQ(send_response(p.server, id, 199), Error::H3Error);
    EXPECT_EQ(send_response(p.server, id, 600), Error::H3Error);
    // Ending with the head means a body of zero bytes, which contradicts the 5 announced. The same
    // call with a content-length of 0 is accepted below.
    EXPECT_EQ(send_response(p.server, id, 200, {{"content-length", "5"}}, true), Error::H3Error);
    EXPECT_EQ(send_response(p.server, id, 200, {{"te", "gzip"}}), Error::H3Error);
    EXPECT_EQ(send_data(p.server, id, "x"), Error::H3Error);
    // None of the refused responses left bytes behind, so the valid one that follows is the first
    // thing on the stream from the server.
    EXPECT_TRUE(p.server.take().empty());
    ASSERT_EQ(send_response(p.server, id, 200, {{"content-length", "0"}}, true), Error::Ok);
    EXPECT_EQ(send_response(p.server, id, 200), Error::H3Error);
    // Codes and ids beyond 62 bits.
    EXPECT_EQ(h3_reset_stream(*p.client.l, id, uint64_t(1) << 62), Error::H3Error);
    // A server's GOAWAY names a client-initiated bidirectional stream, so its id must be a
    // multiple of 4; 6 is not. A client's GOAWAY carries a push ID, bounded only by the 62 bits of
    // a varint.
    EXPECT_EQ(h3_send_goaway(*p.server.l, 6), Error::H3Error);
    EXPECT_EQ(h3_send_goaway(*p.client.l, uint64_t(1) << 62), Error::H3Error);
    // The peer's stream limit.
    h3_set_peer_bidi_limit(*p.client.l, 1);
    // The request on stream 0 has already used the single stream allowed.
    EXPECT_EQ(send_request(p.client, "GET", "/", {{"host", "h"}}, &id), Error::StreamLimitError);
    p.run();
    EXPECT_EQ(p.client_error, Error::Ok);
    EXPECT_EQ(p.server_error, Error::Ok);
}

// Cancels one exchange from each end: stream a while its request body is unfinished, and stream b
// after its request has ended but with the response still open.
TEST(H3Layer, ResetsBothWays) {
    Pair p;
    start(p);
    uint64_t a = 0, b = 0;
    ASSERT_EQ(send_request(p.client, "POST", "/a", {{"host", "h"}}, &a), Error::Ok);
    ASSERT_EQ(send_data(p.client, a, "partial"), Error::Ok);
    ASSERT_EQ(send_request(p.client, "GET", "/b", {{"host", "h"}}, &b), Error::Ok);
    ASSERT_EQ(end_message(p.client, b), Error::Ok);
    p.run();
    ASSERT_EQ(Pair::of(p.server, EventKind::Request).size(), 2u);
    // The client cancels a; the server learns it, and its response is refused.
    ASSERT_EQ(h3_reset_stream(*p.client.l, a, kH3RequestCancelled), Error::Ok);
    p.run();
    const std::vector<Ev> rst = Pair::of(p.server, EventKind::RstStream, a);
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_EQ(rst[0].code, kH3RequestCancelled);
    EXPECT_EQ(send_response(p.server, a, 200), Error::H3Error);
    // Cancelling covers both directions: the client resets its own sending side and also asks the
    // server to stop sending.
    EXPECT_EQ(p.client.reset_code(a), kH3RequestCancelled);
    EXPECT_TRUE(p.client.stopped(a));
    // The server cancels b after its head; the client gets RstStream.
    ASSERT_EQ(send_response(p.server, b, 200), Error::Ok);
    ASSERT_EQ(send_data(p.server, b, "some"), Error::Ok);
    p.run();
    ASSERT_EQ(h3_reset_stream(*p.server.l, b, kH3RequestCancelled), Error::Ok);
    p.run();
    const std::vector<Ev> rst_b = Pair::of(p.client, EventKind::RstStream, b);
    ASSERT_EQ(rst_b.size(), 1u);
    EXPECT_EQ(rst_b[0].code, kH3RequestCancelled);
    // A cut-off response must not look complete, so the reset takes the place of the end event and
    // does not come in addition to it.
    EXPECT_TRUE(Pair::of(p.client, EventKind::EndOfMessage, b).empty());
    EXPECT_EQ(p.client_error, Error::Ok);
    EXPECT_EQ(p.server_error, Error::Ok);
    // Both records are gone on both sides.
    EXPECT_LE(h3_stream_count(*p.server.l), 3u);
    EXPECT_LE(h3_stream_count(*p.client.l), 3u);
}

// GOAWAY with requests in flight: those below the id complete, those at or
// above it are rejected with H3_REQUEST_REJECTED before any processing.
TEST(H3Layer, GoawayRejectsRequestsAtOrAboveItsId) {
    Pair p;
    start(p);
    uint64_t ids[4];
    for (uint64_t& id : ids) {
        ASSERT_EQ(send_request(p.client, "GET", "/", {{"host", "h"}}, &id), Error::Ok);
        ASSERT_EQ(end_message(p.client, id), Error::Ok);
    }
    // The four requests are on streams 0, 4, 8 and 12. Holding the last two keeps them from the
    // server, so only two requests surface before the GOAWAY.
    p.hold = {8, 12};
    p.run();
    ASSERT_EQ(Pair::of(p.server, EventKind::Request).size(), 2u);
    // Stream 8 has arrived in part: its head is not whole.
    p.hold = {12};
    Inbound& in8 = p.to_server[8];
    // Moves two bytes by hand, too few for the whole head. They leave pending and are added to
    // given, so the transport neither delivers them twice nor loses count of them.
    const std::string part = in8.pending.substr(0, 2);
    in8.pending.erase(0, 2);
    in8.given += 2;
    ASSERT_EQ(p.server.feed(8, part), Error::Ok);
    ASSERT_EQ(h3_send_goaway(*p.server.l, 8), Error::Ok);
    EXPECT_EQ(h3_send_goaway(*p.server.l, 12), Error::H3Error); // never grows
    for (uint64_t id : {0u, 4u})
        ASSERT_EQ(send_response(p.server, id, 200, {}, true), Error::Ok);
    p.hold.clear();
    p.run();
    ASSERT_EQ(p.client_error, Error::Ok);
    ASSERT_EQ(p.server_error, Error::Ok);
    // Both ways of being too late are covered: stream 8 had begun to arrive before the GOAWAY and
    // stream 12 arrived wholly after it.
    EXPECT_EQ(p.server.reset_code(8), kH3RequestRejected);
    EXPECT_EQ(p.server.reset_code(12), kH3RequestRejected);
    EXPECT_EQ(Pair::of(p.server, EventKind::Request).size(), 2u);
    // The server's application never saw these two requests, so it is not told of their end
    // either.
    EXPECT_TRUE(Pair::of(p.server, EventKind::RstStream).empty());
    for (uint64_t id : {0u, 4u})
        EXPECT_EQ(Pair::of(p.client, EventKind::EndOfMessage, id).size(), 1u);
    for (uint64_t id : {8u, 12u}) {
        const std::vector<Ev> r = Pair::of(p.client, EventKind::RstStream, id);
        ASSERT_EQ(r.size(), 1u);
        // This code tells the client that the request was not processed, which makes it fit for
        // sending again.
        EXPECT_EQ(r[0].code, kH3RequestRejected);
    }
    const std::vector<Ev> g = Pair::of(p.client, EventKind::GoAway);
    ASSERT_EQ(g.size(), 1u);
    // For a GoAway event, code holds the announced id and not an error code.
    EXPECT_EQ(g[0].code, 8u);
    uint64_t id = 0;
    EXPECT_EQ(send_request(p.client, "GET", "/", {{"host", "h"}}, &id), Error::H3Error);
    // A lower GOAWAY is accepted; the client's GOAWAY carries a push ID.
    ASSERT_EQ(h3_send_goaway(*p.server.l, 4), Error::Ok);
    ASSERT_EQ(h3_send_goaway(*p.client.l, 7), Error::Ok);
    p.run();
    // The ids 8 and 4 arrived; the refused 12 was never sent. The client's own id 7 is valid
    // although it is not a multiple of 4, because it is a push ID.
    EXPECT_EQ(Pair::of(p.client, EventKind::GoAway).size(), 2u);
    EXPECT_EQ(Pair::of(p.server, EventKind::GoAway).size(), 1u);
    EXPECT_EQ(p.client_error, Error::Ok);
    EXPECT_EQ(p.server_error, Error::Ok);
}

// RFC 9114 §7.2.4.2: a request that arrives before the client's SETTINGS is
// served with the default settings.
TEST(H3Layer, RequestBeforeSettingsIsServed) {
    Pair p;
    // The test does without start(), which would deliver the SETTINGS before the request.
    p.hold = {2}; // the client's control stream
    ASSERT_EQ(h3_ensure_control_stream(*p.client.l), Error::Ok);
    uint64_t id = 0;
    ASSERT_EQ(send_request(p.client, "GET", "/early", {{"host", "h"}}, &id), Error::Ok);
    ASSERT_EQ(end_message(p.client, id), Error::Ok);
    p.run();
    ASSERT_EQ(p.server_error, Error::Ok);
    ASSERT_EQ(Pair::of(p.server, EventKind::Request).size(), 1u);
    // Confirms that the request really was served without SETTINGS. The response goes out in that
    // state too, and the late SETTINGS must still be accepted afterwards.
    EXPECT_FALSE(p.server.l->peer.received);
    ASSERT_EQ(send_response(p.server, id, 200, {{"server", "velk"}}, true), Error::Ok);
    p.hold.clear();
    p.run();
    ASSERT_EQ(p.server_error, Error::Ok);
    ASSERT_EQ(p.client_error, Error::Ok);
    EXPECT_TRUE(p.server.l->peer.received);
    EXPECT_EQ(Pair::of(p.client, EventKind::Response, id).size(), 1u);
}

// A head that refers to QPACK inserts not yet received waits, with what
// follows it on its stream, until the encoder stream delivers them. The
// QPACK streams take the next local unidirectional ids in the order they
// open.
TEST(H3Layer, BlockedHeadsWaitForTheEncoderStream) {
    for (size_t piece : {SIZE_MAX, size_t(1)}) {
        SCOPED_TRACE(piece);
        Pair p;
        p.piece = piece;
        start(p);
        p.hold = {6}; // the client's first QPACK stream: its encoder stream
        uint64_t id = 0;
        ASSERT_EQ(send_request(p.client, "POST", "/q",
                               {{"host", "h"}, {"x-custom-header", "custom-value"}}, &id),
                  Error::Ok);
        ASSERT_EQ(send_data(p.client, id, "payload"), Error::Ok);
        // The trailers repeat the custom field and stand behind the blocked head, so the head, the
        // body and the trailers must all be kept in order.
        ASSERT_EQ(end_message(p.client, id, {{"x-custom-header", "custom-value"}}), Error::Ok);
        p.run();
        EXPECT_EQ(uni_streams(p.client)[2], 6u);
        EXPECT_TRUE(p.server.events.size() == 1); // Settings only
        p.hold.clear();
        p.run();
        ASSERT_EQ(p.server_error, Error::Ok);
        std::vector<Ev> ev;
        // The first request is on stream 0, an id that a Settings event may show as well, so the
        // kind is tested along with the stream.
        for (const Ev& e : p.server.events)
            if (e.stream == id && e.kind != EventKind::Settings) ev.push_back(e);
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[0].kind, EventKind::Request);
        EXPECT_EQ(ev[0].fields[0].second, "custom-value");
        EXPECT_EQ(ev[1].data, "payload");
        EXPECT_EQ(ev[2].kind, EventKind::EndOfMessage);
        EXPECT_EQ(ev[2].fields, (Fields{{"x-custom-header", "custom-value"}}));
        // The server acknowledged through its decoder stream (its first
        // QPACK stream: 7); its response's inserts open its encoder stream
        // next (11).
        ASSERT_EQ(send_response(p.server, id, 200, {{"x-server-header", "server-value"}}, true),
                  Error::Ok);
        p.run();
        ASSERT_EQ(p.client_error, Error::Ok);
        const std::map<uint8_t, uint64_t> su = uni_streams(p.server);
        EXPECT_EQ(su.at(3), 7u);
        EXPECT_EQ(su.at(2), 11u);
        // The order of opening differs by side. The client encoded first, so its encoder stream is
        // 6 and its decoder stream 10; the server had to acknowledge first, so its decoder stream
        // is 7 and its encoder stream 11.
        EXPECT_EQ(uni_streams(p.client).at(3), 10u);
        EXPECT_EQ(Pair::of(p.client, EventKind::Response, id).size(), 1u);
    }
}

// RFC 9114 §6.1: a server-initiated bidirectional stream closes the
// connection with H3_STREAM_CREATION_ERROR.
TEST(H3Layer, ServerInitiatedBidirectionalStreamIsRefused) {
    // The low two bits of id 1 say server-initiated and bidirectional, which HTTP/3 does not use
    // without an extension.
    Layer c(true);
    EXPECT_EQ(c.feed(1, headers({{":status", "200"}})), Error::H3Error);
    EXPECT_EQ(c.code(), kH3StreamCreationError);
    EXPECT_EQ(c.reason(), "server-initiated bidirectional stream");
    // Sticky: later calls report the same error.
    EXPECT_EQ(c.feed(3, control_preamble()), Error::H3Error);
    uint64_t id = 0;
    EXPECT_EQ(send_request(c, "GET", "/", {{"host", "h"}}, &id), Error::H3Error);
    // Streams the transport must not deliver change nothing.
    Layer s(false);
    // Seen from a server, 1 and 3 are ids that only it can open, and it has opened neither. This
    // is reported as misuse by the caller, and the connection does not fail.
    EXPECT_EQ(s.feed(1, "x"), Error::StreamStateError);
    EXPECT_EQ(s.feed(3, "x"), Error::StreamStateError);
    EXPECT_EQ(c.code(), kH3StreamCreationError);
    EXPECT_FALSE(h3_failed(*s.l));
}

// Events handed out one at a time while new input keeps the queue from
// ever draining: the storage behind handed-out events is reclaimed, and
// the events still queued keep their bytes.
TEST(H3Layer, QueuedEventsSurviveStorageReclaiming) {
    Layer s(false);
    const int kRequests = 40;
    int fed = 0;
    auto path_of = [](int i) {
        std::string p(1, '/');
        p += std::to_string(i);
        return p;
    };
    // Feeds one whole request, with its body and the end of the stream, in a single call. The
    // lambda has to return void for ASSERT_EQ, and fed advances only on success.
    auto feed_next = [&]() {
        const uint64_t id = uint64_t(fed) * 4;
        ASSERT_EQ(s.feed(id,
                         headers(get_request(path_of(fed))) + data(pattern(40000, uint8_t(fed))),
                         true),
                  Error::Ok);
        fed++;
    };
    // Starts with eight bodies queued, 320000 bytes. The loop then feeds one more request after
    // each event until all 40 are in, so the queue cannot empty before that.
    for (int i = 0; i < 8; i++)
        feed_next();
    std::map<uint64_t, std::string> got;
    std::map<uint64_t, std::string> paths;
    size_t ends = 0;
    for (;;) {
        EngineEvent e;
        ASSERT_EQ(h3_next_event(*s.l, &e), Error::Ok);
        if (e.kind == EventKind::NeedData) break;
        // The path and data are copied out before the next feed, because the event refers to
        // storage that the layer may then reuse.
        if (e.kind == EventKind::Request) paths[e.stream_id] = str(e.path);
        if (e.kind == EventKind::Data) {
            got[e.stream_id] += str(e.data);
            ASSERT_EQ(h3_consume_data(*s.l, e.stream_id, e.data.len), Error::Ok);
        }
        if (e.kind == EventKind::EndOfMessage) ends++;
        if (fed < kRequests) feed_next();
    }
    ASSERT_EQ(ends, size_t(kRequests));
    // The 40 bodies add up to 1600000 bytes. Capacity below 320000 is possible only if the space
    // of events already handed out is used again.
    EXPECT_LT(s.l->arena.cap, size_t(8) * 40000);
    for (int i = 0; i < kRequests; i++) {
        EXPECT_EQ(paths[uint64_t(i) * 4], path_of(i));
        EXPECT_EQ(got[uint64_t(i) * 4], pattern(40000, uint8_t(i))) << i;
    }
}

// Field sections above the receiver's SETTINGS_MAX_FIELD_SECTION_SIZE are
// refused when sent (RFC 9114 §4.2.2) once its SETTINGS are known; a HEADERS
// frame announced above the local limit resets its stream on arrival.
TEST(H3Layer, OversizedFieldSections) {
    H3LocalSettings small;
    small.max_field_section_size = 300;
    Pair p(H3LocalSettings{}, small);
    // The server's limit of 300 must reach the client first, as the client can apply it only after
    // receiving the SETTINGS.
    start(p);
    uint64_t id = 0;
    // A field counts as its name, its value and 32 more bytes, so x-big alone comes to 5 + 300 +
    // 32 = 337, above 300.
    const std::string big(300, 'v');
    EXPECT_EQ(send_request(p.client, "GET", "/", {{"host", "h"}, {"x-big", big}}, &id),
              Error::H3Error);
    EXPECT_TRUE(p.client.take().empty());
    ASSERT_EQ(send_request(p.client, "GET", "/", {{"host", "h"}, {"x-small", "v"}}, &id),
              Error::Ok);
    // Trailers are a field section of their own and meet the same limit. The refusal leaves the
    // message open, so ending it without trailers still works.
    EXPECT_EQ(end_message(p.client, id, {{"x-big", big}}), Error::H3Error);
    ASSERT_EQ(end_message(p.client, id), Error::Ok);
    p.run();
    EXPECT_EQ(Pair::of(p.server, EventKind::EndOfMessage, id).size(), 1u);
    // The server's own limit on what arrives: an announced length above it.
    ASSERT_EQ(p.server.feed(4, varint(kH3FrameHeaders) + varint(301)), Error::Ok);
    p.server.take();
    // The announced 301 is one above the limit, and no payload byte followed it, so the length
    // alone causes the reset. Only this stream fails; the connection stays up.
    EXPECT_EQ(p.server.reset_code(4), kH3MessageError);
    EXPECT_TRUE(p.server.stopped(4));
    EXPECT_FALSE(h3_failed(*p.server.l));
}
