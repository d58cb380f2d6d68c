// Receive state machine: heads, bodies, trailers, content-length, stream
// errors and the RST_STREAM they write, resets, GOAWAY, automatic replies,
// receive credit, limits and flood rules.
#include "h2_test_util.h"

#include <functional>

using namespace h2test;

namespace {

// The RST_STREAM frames in a batch of written frames, as (id, code).
std::vector<std::pair<uint32_t, uint32_t>> rsts(const std::vector<Frame>& fs) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto& f : fs)
        if (f.type == kH2RstStream) out.emplace_back(f.id, f.u32());
    return out;
}

Fields kPostFields() {
    return {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}};
}

} // namespace

TEST(H2Receive, GetWithEndStreamYieldsRequestThenEndOfMessage) {
    Server s;
    ASSERT_EQ(s.feed(headers(1, get_req("/a?b=1", {{"accept", "*/*"}}), true)), Error::Ok);
    Ev r = s.next();
    ASSERT_EQ(r.kind, EventKind::Request);
    EXPECT_EQ(r.stream_id, 1u);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/a?b=1");
    EXPECT_EQ(r.path, "/a");
    EXPECT_EQ(r.query, "b=1");
    EXPECT_TRUE(r.end_stream);
    EXPECT_EQ(r.fields, (Fields{{"accept", "*/*"}, {"host", "x"}}));
    Ev e = s.next();
    ASSERT_EQ(e.kind, EventKind::EndOfMessage);
    EXPECT_TRUE(e.fields.empty());
    EXPECT_EQ(s.next().kind, EventKind::NeedData);
    bool half_closed_remote =
        stream_map_find(s.e->streams, 1)->state == H2StreamState::HalfClosedRemote;
    EXPECT_TRUE(half_closed_remote);
}

TEST(H2Receive, InputOneByteAtATimeGivesTheSameEvents) {
    std::string in = headers(1, get_req("/p", {{"content-length", "5"}}), false) + data(1, "hel") +
                     frame(kH2Data, kH2FlagPadded | kH2FlagEndStream, 1,
                           std::string("\x02"
                                       "lo\0\0",
                                       5));
    std::vector<EventKind> whole, bytewise;
    std::string body_whole, body_bytewise;
    {
        Server s;
        s.feed(in);
        for (auto& v : s.drain_events()) {
            whole.push_back(v.kind);
            body_whole += v.data;
        }
    }
    {
        Server s;
        for (char c : in) {
            s.feed(std::string(1, c));
            for (auto& v : s.drain_events()) {
                bytewise.push_back(v.kind);
                body_bytewise += v.data;
            }
        }
    }
    EXPECT_EQ(whole, (std::vector<EventKind>{EventKind::Request, EventKind::Data, EventKind::Data,
                                             EventKind::EndOfMessage}));
    EXPECT_EQ(whole, bytewise);
    EXPECT_EQ(body_whole, "hello");
    EXPECT_EQ(body_bytewise, "hello");
}

TEST(H2Receive, HeaderBlockOverContinuations) {
    Server s;
    std::string blk = block(get_req("/", {{"x-long", std::string(20000, 'v')}}));
    std::string in = frame(kH2Headers, kH2FlagEndStream, 1, blk.substr(0, 100)) +
                     frame(kH2Continuation, 0, 1, blk.substr(100, 10000)) +
                     frame(kH2Continuation, kH2FlagEndHeaders, 1, blk.substr(10100));
    ASSERT_EQ(s.feed(in), Error::Ok);
    Ev r = s.next();
    ASSERT_EQ(r.kind, EventKind::Request);
    EXPECT_EQ(r.fields[0].second.size(), 20000u);
    EXPECT_EQ(s.next().kind, EventKind::EndOfMessage);

    // Any other frame inside the block fails the connection.
    for (std::string other :
         {data(3, "x"), frame(kH2Priority, 0, 3, std::string(5, '\0')), headers(5, get_req(), true),
          frame(0x20, 0, 3, ""), frame(kH2Continuation, kH2FlagEndHeaders, 5, "")}) {
        Server t;
        t.feed(frame(kH2Headers, 0, 3, blk.substr(0, 10)) + other);
        expect_conn_error(t, Error::ProtocolError, kH2ProtocolError);
    }
}

TEST(H2Receive, TrailersEndTheMessage) {
    Server s;
    s.feed(headers(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}}, false) +
           data(1, "body") + headers(1, {{"x-checksum", "42"}}, true));
    auto evs = s.drain_events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[2].kind, EventKind::EndOfMessage);
    EXPECT_EQ(evs[2].fields, (Fields{{"x-checksum", "42"}}));

    // Trailers without END_STREAM, with a pseudo-header or a forbidden name are
    // malformed: stream error, RST_STREAM(PROTOCOL_ERROR) written.
    for (auto [trailer, end] : std::vector<std::pair<Fields, bool>>{
             {{{"x", "1"}}, false}, {{{":path", "/"}}, true}, {{{"content-type", "a"}}, true}}) {
        Server t;
        t.feed(headers(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}}, false) +
               headers(1, trailer, end));
        auto ev = t.drain_events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1].kind, EventKind::RstStream);
        EXPECT_EQ(ev[1].error_code, kH2ProtocolError);
        EXPECT_EQ(rsts(t.take_frames()),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{1, kH2ProtocolError}}));
        EXPECT_EQ(t.e->streams.count, 0u);
    }
}

TEST(H2Receive, ContentLengthChecks) {
    // Excess DATA is never delivered: the stream fails at once (before END_STREAM).
    {
        Server s;
        s.feed(headers(1, get_req("/", {{"content-length", "5"}}), false) + data(1, "0123456789"));
        auto ev = s.drain_events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].kind, EventKind::Request);
        EXPECT_EQ(ev[1].kind, EventKind::RstStream);
        EXPECT_EQ(ev[1].error_code, kH2ProtocolError);
        EXPECT_EQ(rsts(s.take_frames()),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{1, kH2ProtocolError}}));
        // Later DATA for the reset stream is answered with STREAM_CLOSED, not delivered.
        s.feed(data(1, "more", true));
        auto late = s.drain_events();
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].kind, EventKind::RstStream);
        EXPECT_EQ(late[0].error_code, kH2StreamClosed);
    }
    // Short body at END_STREAM.
    {
        Server s;
        s.feed(headers(1, get_req("/", {{"content-length", "5"}}), false) + data(1, "abc", true));
        auto ev = s.drain_events();
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[1].data, "abc");
        EXPECT_EQ(ev[2].kind, EventKind::RstStream);
        EXPECT_EQ(rsts(s.take_frames()).size(), 1u);
    }
    // END_STREAM on the head with a non-zero content-length: no Request at all.
    {
        Server s;
        s.feed(headers(1, get_req("/", {{"content-length", "3"}}), true));
        auto ev = s.drain_events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, EventKind::RstStream);
    }
    // Exact length is fine.
    {
        Server s;
        s.feed(headers(1, get_req("/", {{"content-length", "3"}}), false) + data(1, "abc", true));
        auto ev = s.drain_events();
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[2].kind, EventKind::EndOfMessage);
        EXPECT_TRUE(rsts(s.take_frames()).empty());
    }
}

TEST(H2Receive, MalformedRequestHeadsAreStreamErrors) {
    std::vector<Fields> bad = {
        {{":method", "GET"}, {":scheme", "https"}},                                 // no :path
        {{":method", "GET"}, {":path", "/"}},                                       // no :scheme
        {{":method", "GET"}, {":scheme", "https"}, {":path", ""}},                  // empty :path
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":path", "/"}}, // duplicate
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":foo", "x"}},
        {{":method", "GET"}, {"a", "b"}, {":scheme", "https"}, {":path", "/"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"Upper", "x"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"connection", "close"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"te", "gzip"}},
        {{":method", "GET"},
         {":scheme", "https"},
         {":path", "/"},
         {":authority", "b"},
         {"host", "a"}},
        {},
    };
    for (auto& f : bad) {
        Server s;
        s.feed(headers(1, f, true));
        auto ev = s.drain_events();
        ASSERT_EQ(ev.size(), 1u) << f.size();
        EXPECT_EQ(ev[0].kind, EventKind::RstStream);
        EXPECT_EQ(ev[0].error_code, kH2ProtocolError);
        EXPECT_EQ(rsts(s.take_frames()),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{1, kH2ProtocolError}}));
        // The connection carries on.
        s.feed(headers(3, get_req(), true));
        EXPECT_EQ(s.next().kind, EventKind::Request);
    }
}

TEST(H2Receive, FramesAfterPeerEndOnHalfClosedRemote) {
    Server s;
    s.feed(headers(1, get_req(), true));
    s.drain_events();
    s.take_output();
    // RFC 9113 §5.1: DATA or HEADERS after END_STREAM is a STREAM_CLOSED stream error.
    s.feed(data(1, "late"));
    auto ev = s.drain_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::RstStream);
    EXPECT_EQ(ev[0].error_code, kH2StreamClosed);
    EXPECT_EQ(rsts(s.take_frames()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, kH2StreamClosed}}));

    Server t;
    t.feed(headers(1, get_req(), true));
    t.drain_events();
    t.take_output();
    t.feed(headers(1, {{"x", "1"}}, true) + headers(3, get_req(), true));
    ev = t.drain_events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, EventKind::RstStream);
    EXPECT_EQ(ev[0].error_code, kH2StreamClosed);
    EXPECT_EQ(ev[1].kind, EventKind::Request); // HPACK stayed in step
    // WINDOW_UPDATE and PRIORITY stay allowed on a half-closed (remote) stream.
    Server u;
    u.feed(headers(1, get_req(), true));
    u.drain_events();
    u.feed(frame(kH2WindowUpdate, 0, 1, u32be(10)) +
           frame(kH2Priority, 0, 1, std::string(5, '\0')));
    ev = u.drain_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, EventKind::WindowUpdate);
    EXPECT_EQ(u.last_error, Error::Ok);
}

TEST(H2Receive, FramesOnClosedStreamsFollowTheirHistory) {
    // RFC 9113 §5.1, §5.1.1: what a frame on a stream without a record gets
    // depends on how that stream ended. Each case prepares a server, then
    // feeds a header block (or DATA) for stream 1 whose trailer-like fields
    // insert "x-dyn: abc" into the dynamic table, followed by a request on a
    // fresh stream that refers to that entry: whenever the connection
    // survives, that request proves HPACK stayed in step.
    const std::string dyn_block = std::string("\x40\x05x-dyn\x03"
                                              "abc",
                                              11);
    const std::string late_headers =
        frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, dyn_block);
    auto next_request = [](uint32_t id) {
        // index 62: the newest dynamic entry
        return frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, id,
                     block(get_req()) + "\xbe");
    };
    auto answer = [](Server& s, uint32_t id) {
        ASSERT_EQ(h2_send_response(*s.e, *s.w, id, 204, nullptr, 0, true), Error::Ok);
    };
    auto reset_here = [](Server& s, uint32_t id) {
        ASSERT_EQ(h2_reset_stream(*s.e, *s.w, id, kH2Cancel), Error::Ok);
    };
    enum class Want { Dropped, StreamClosedRst, ConnError };
    struct Case {
        const char* what;
        std::string prepare_bytes;
        std::function<void(Server&)> prepare;
        std::string late;
        Want want;
        Error conn_err = Error::Ok;
        uint32_t code = 0;
    };
    const std::string open1 = headers(1, kPostFields(), false);
    const Case cases[] = {
        {"reset here: decoded and dropped", open1, [&](Server& s) { reset_here(s, 1); },
         late_headers, Want::Dropped},
        {"refused here: decoded and dropped", "",
         [&](Server& s) {
             std::string in;
             for (uint32_t i = 1; i <= 129; i++)
                 in += headers(2 * i + 1, get_req(), false);
             s.feed(in);
             s.drain_events(); // stream 259 refused
             reset_here(s, 3); // room for the next stream
         },
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 259, dyn_block), Want::Dropped},
        {"reset by the peer: stream error STREAM_CLOSED",
         open1 + frame(kH2RstStream, 0, 1, u32be(8)), nullptr, late_headers, Want::StreamClosedRst},
        {"ended both ways: connection error STREAM_CLOSED", headers(1, get_req(), true),
         [&](Server& s) { answer(s, 1); }, late_headers, Want::ConnError, Error::StreamStateError,
         kH2StreamClosed},
        {"ended both ways while the late frame was already buffered: stream error",
         headers(1, get_req(), true) + late_headers, [&](Server& s) { answer(s, 1); }, "",
         Want::StreamClosedRst},
        {"an id skipped by the peer: connection error PROTOCOL_ERROR", headers(3, get_req(), true),
         [&](Server& s) { answer(s, 3); }, late_headers, Want::ConnError, Error::ProtocolError,
         kH2ProtocolError},
        {"DATA on an id skipped by the peer: connection error PROTOCOL_ERROR",
         headers(3, get_req(), true), [&](Server& s) { answer(s, 3); }, data(1, "x"),
         Want::ConnError, Error::ProtocolError, kH2ProtocolError},
        // Stream 1 ended both ways, then the peer jumps 4096 odd ids ahead:
        // stream 1 falls out of the history and its late HEADERS are dropped.
        {"ended, older than the history: decoded and dropped",
         headers(1, get_req(), true) + headers(1 + 2 * kH2HistoryIds, get_req(), true),
         [&](Server& s) {
             answer(s, 1);
             s.drain_events();
             answer(s, 1 + 2 * kH2HistoryIds);
         },
         late_headers, Want::Dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server s;
        // Events are handed out one at a time so that `prepare` can act on
        // a stream before frames buffered behind it are parsed.
        s.feed(c.prepare_bytes);
        std::vector<Ev> before;
        for (Ev v = s.next(); v.kind == EventKind::Request || v.kind == EventKind::RstStream;
             v = s.next()) {
            before.push_back(v);
            if (v.kind == EventKind::Request && v.end_stream) break;
        }
        if (c.prepare) c.prepare(s);
        ASSERT_EQ(s.last_error, Error::Ok);
        s.take_output();
        s.feed(c.late + next_request(1 + 2 * kH2HistoryIds + 2));
        auto ev = s.drain_events();
        auto fs = s.take_frames();
        if (c.want == Want::ConnError) {
            EXPECT_EQ(s.last_error, c.conn_err) << kind_name(s.last_error);
            const Frame* g = find_frame(fs, kH2Goaway);
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->u32(4), c.code);
            continue;
        }
        ASSERT_EQ(s.last_error, Error::Ok) << kind_name(s.last_error);
        EXPECT_EQ(find_frame(fs, kH2Goaway), nullptr);
        if (c.want == Want::StreamClosedRst) {
            ASSERT_FALSE(rsts(fs).empty());
            EXPECT_EQ(rsts(fs)[0].second, kH2StreamClosed);
        } else {
            EXPECT_TRUE(rsts(fs).empty());
        }
        ASSERT_FALSE(ev.empty());
        const Ev& req = ev[ev.size() - 2];
        ASSERT_EQ(req.kind, EventKind::Request);
        EXPECT_EQ(req.fields[0], (std::pair<std::string, std::string>{"x-dyn", "abc"}));
    }
}

TEST(H2Receive, DataOnClosedStreams) {
    // After this endpoint reset a stream, DATA already in flight is reported
    // but not answered (RFC 9113 §6.4), and its flow-control credit is still
    // returned.
    Server s;
    s.feed(headers(1, {{":method", "POST"}, {":scheme", "https"}, {":path", "/"}}, false));
    s.drain_events();
    ASSERT_EQ(h2_reset_stream(*s.e, *s.w, 1, kH2Cancel), Error::Ok);
    s.take_output();
    s.feed(data(1, std::string(16384, 'x')) + data(1, std::string(16384, 'x')));
    auto ev = s.drain_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, EventKind::RstStream);
    EXPECT_EQ(ev[0].error_code, kH2StreamClosed);
    auto fs = s.take_frames();
    EXPECT_TRUE(rsts(fs).empty());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].type, kH2WindowUpdate);
    EXPECT_EQ(fs[0].id, 0u);
    // A stream that ended normally answers late DATA with STREAM_CLOSED.
    s.feed(headers(3, get_req(), true));
    s.drain_events();
    ASSERT_EQ(h2_send_response(*s.e, *s.w, 3, 204, nullptr, 0, true), Error::Ok);
    s.take_output();
    s.feed(data(3, "late"));
    ev = s.drain_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].error_code, kH2StreamClosed);
    EXPECT_EQ(rsts(s.take_frames()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{3, kH2StreamClosed}}));
}

TEST(H2Receive, PeerResetRemovesStreamAndIsNotAnswered) {
    Server s;
    s.feed(headers(1, get_req(), false) + frame(kH2RstStream, 0, 1, u32be(0x1234)));
    auto ev = s.drain_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].kind, EventKind::RstStream);
    EXPECT_EQ(ev[1].error_code, 0x1234u);
    EXPECT_EQ(s.e->streams.count, 0u);
    EXPECT_TRUE(rsts(s.take_frames()).empty());
    // RST_STREAM on the now-closed stream is ignored.
    s.feed(frame(kH2RstStream, 0, 1, u32be(8)));
    EXPECT_TRUE(s.drain_events().empty());
    EXPECT_EQ(s.last_error, Error::Ok);
}

TEST(H2Receive, GoawayEventAndPing) {
    Server s;
    s.feed(frame(kH2Goaway, 0, 0, u32be(0x80000007u) + u32be(0x42) + "debug") +
           frame(kH2Ping, 0, 0, "abcdefgh") + frame(kH2Ping, kH2FlagAck, 0, "ABCDEFGH"));
    Ev g = s.next();
    ASSERT_EQ(g.kind, EventKind::GoAway);
    EXPECT_EQ(g.last_stream_id, 7u);
    EXPECT_EQ(g.error_code, 0x42u);
    EXPECT_EQ(g.data, "debug");
    EXPECT_TRUE(s.take_output().empty());
    Ev p = s.next();
    ASSERT_EQ(p.kind, EventKind::Ping);
    EXPECT_FALSE(p.ack);
    EXPECT_EQ(p.data, "abcdefgh");
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].type, kH2Ping);
    EXPECT_EQ(fs[0].flags, kH2FlagAck);
    EXPECT_EQ(fs[0].payload, "abcdefgh");
    Ev a = s.next();
    ASSERT_EQ(a.kind, EventKind::Ping);
    EXPECT_TRUE(a.ack);
    EXPECT_TRUE(s.take_output().empty()); // an ACK is not answered
    // New streams remain possible after a GOAWAY.
    s.feed(headers(1, get_req(), true));
    EXPECT_EQ(s.next().kind, EventKind::Request);
}

TEST(H2Receive, ReceiveCreditReturnedAtThreshold) {
    Server s;
    s.feed(headers(1, get_req("/", {}), false));
    s.drain_events();
    s.take_output();
    std::string chunk(16383, 'd');
    s.feed(data(1, chunk) + data(1, std::string(16383, 'd')));
    s.drain_events();
    EXPECT_TRUE(s.take_output().empty()); // 32766 bytes: nothing yet
    s.feed(data(1, "x"));
    Ev v = s.next();
    ASSERT_EQ(v.kind, EventKind::Data);
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].type, kH2WindowUpdate);
    EXPECT_EQ(fs[0].id, 0u);
    EXPECT_EQ(fs[0].u32(), 32767u);
    EXPECT_EQ(fs[1].id, 1u);
    EXPECT_EQ(fs[1].u32(), 32767u);
    // Padding counts too.
    s.feed(frame(kH2Data, kH2FlagPadded, 1, std::string(1, char(255)) + std::string(255, '\0')));
    s.drain_events();
    EXPECT_TRUE(s.take_output().empty());
}

TEST(H2Receive, ClientResponseRules) {
    // Interim then final response, body, end.
    {
        Client c;
        uint32_t id = c.request();
        c.take_output();
        c.feed(headers(id, {{":status", "103"}, {"link", "</a>"}}, false) +
               headers(id, {{":status", "200"}, {"content-length", "2"}}, false) +
               data(id, "ok", true));
        auto ev = c.drain_events();
        ASSERT_EQ(ev.size(), 4u);
        EXPECT_EQ(ev[0].status, 103u);
        EXPECT_EQ(ev[1].status, 200u);
        EXPECT_EQ(ev[1].fields, (Fields{{"content-length", "2"}}));
        EXPECT_EQ(ev[2].data, "ok");
        EXPECT_EQ(ev[3].kind, EventKind::EndOfMessage);
    }
    // DATA before the final head, interim with END_STREAM, 101: stream errors.
    for (std::string bad :
         {data(1, "x"), headers(1, {{":status", "100"}}, true),
          headers(1, {{":status", "101"}}, false), headers(1, {{":status", "20x"}}, false)}) {
        Client c;
        uint32_t id = c.request();
        c.take_output();
        c.feed(bad);
        auto ev = c.drain_events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, EventKind::RstStream);
        EXPECT_EQ(rsts(c.take_frames()),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{id, kH2ProtocolError}}));
    }
    // HEAD response: a body is a stream error; an empty END_STREAM DATA is fine.
    {
        Client c;
        uint32_t id = c.request("HEAD");
        c.feed(headers(id, {{":status", "200"}, {"content-length", "10"}}, false) +
               data(id, "", true));
        auto ev = c.drain_events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1].kind, EventKind::EndOfMessage);
        uint32_t id2 = c.request("HEAD");
        c.feed(headers(id2, {{":status", "200"}}, false) + data(id2, "body"));
        ev = c.drain_events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1].kind, EventKind::RstStream);
    }
    // Push is refused at the connection level.
    {
        Client c;
        c.request();
        c.feed(frame(kH2PushPromise, kH2FlagEndHeaders, 1, u32be(2) + block(get_req())));
        expect_conn_error(c, Error::ProtocolError, kH2ProtocolError);
    }
}

TEST(H2Receive, ClientDropsStreamRecordsWhenBothSidesClose) {
    // A long-lived client must not accumulate records.
    Client c;
    for (int i = 0; i < 300; i++) {
        uint32_t id = c.request();
        ASSERT_EQ(h2_end_message(*c.e, *c.w, id, nullptr, 0), Error::Ok);
        c.feed(headers(id, {{":status", "200"}}, false) + data(id, "x", true));
        auto ev = c.drain_events();
        ASSERT_EQ(ev.size(), 3u);
        c.take_output();
    }
    EXPECT_EQ(c.e->streams.count, 0u);
}

TEST(H2Limits, ConcurrentStreamsBeyond128AreRefused) {
    Server s;
    std::string in;
    for (uint32_t i = 0; i < 129; i++)
        in += headers(1 + 2 * i, get_req(), false);
    s.feed(in);
    auto ev = s.drain_events();
    ASSERT_EQ(ev.size(), 129u);
    EXPECT_EQ(ev[128].kind, EventKind::RstStream);
    EXPECT_EQ(ev[128].stream_id, 257u);
    EXPECT_EQ(ev[128].error_code, kH2RefusedStream);
    EXPECT_EQ(rsts(s.take_frames()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{257, kH2RefusedStream}}));
    EXPECT_EQ(s.e->reset_credit, 2 * kH2MaxResets); // refusals are not counted as resets
    // Once one finishes, a new stream is accepted.
    ASSERT_EQ(h2_reset_stream(*s.e, *s.w, 1, kH2Cancel), Error::Ok);
    s.feed(headers(259, get_req(), true));
    EXPECT_EQ(s.next().kind, EventKind::Request);
}

TEST(H2Limits, LifetimeStreamCapSendsGoawayAndRefusesLaterStreams) {
    Server s;
    std::vector<Frame> written;
    for (uint32_t i = 0; i < 4096; i++) {
        const uint32_t id = 1 + 2 * i;
        s.feed(headers(id, get_req(), true));
        auto ev = s.drain_events();
        ASSERT_EQ(ev.size(), 2u) << id;
        if (i < 4095) {
            ASSERT_EQ(h2_send_response(*s.e, *s.w, id, 204, nullptr, 0, true), Error::Ok);
        }
        for (auto& f : s.take_frames())
            if (f.type != kH2Headers) written.push_back(f);
    }
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].type, kH2Goaway);
    EXPECT_EQ(written[0].u32(0), 8191u); // the last accepted stream
    EXPECT_EQ(written[0].u32(4), kH2NoError);
    // The next stream is refused; the accepted one is still served.
    s.feed(headers(8193, get_req(), true));
    auto ev = s.drain_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].error_code, kH2RefusedStream);
    EXPECT_EQ(rsts(s.take_frames()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{8193, kH2RefusedStream}}));
    EXPECT_EQ(h2_send_response(*s.e, *s.w, 8191, 200, nullptr, 0, true), Error::Ok);
    EXPECT_EQ(s.last_error, Error::Ok);
}

TEST(H2Flood, RapidResetFailsAfter256) {
    // Streams opened and reset without completing: the 257th reset fails the
    // connection, also after a long healthy history (the credit is capped).
    for (uint32_t healthy : {0u, 3000u}) {
        SCOPED_TRACE(healthy);
        Server s;
        uint32_t id = 1;
        for (uint32_t i = 0; i < healthy; i++, id += 2) {
            s.feed(headers(id, get_req(), true));
            s.drain_events();
            ASSERT_EQ(h2_send_response(*s.e, *s.w, id, 204, nullptr, 0, true), Error::Ok);
        }
        s.take_output();
        std::string in;
        for (uint32_t i = 0; i < 257; i++, id += 2)
            in += headers(id, get_req(), false) + frame(kH2RstStream, 0, id, u32be(8));
        s.feed(in);
        auto ev = s.drain_events();
        EXPECT_EQ(s.last_error, Error::EnhanceYourCalm);
        EXPECT_EQ(ev.size(), 2u * 256 + 1); // 256 (Request, RstStream) pairs, one Request
        EXPECT_EQ(s.e->reset_credit, 0u);   // 256 resets taken, the 257th refused
        EXPECT_EQ(s.e->streams.count, 0u);  // no records left behind
    }
}

TEST(H2Flood, ResetCreditComesBackWithCompletedStreams) {
    struct Case {
        const char* what;
        uint32_t period;   // of every `period` streams...
        uint32_t resets;   // ...this many are reset by the peer, the others complete
        uint32_t fails_at; // the reset that fails the connection (0: none)
    } cases[] = {
        // A healthy connection with 10% cancellations serves the peer's whole
        // stream allowance (4096 streams, some 410 resets).
        {"10% cancelled", 10, 1, 0},
        {"33% cancelled", 3, 1, 0},
        // Half reset: each completion gives back half a reset, so this runs
        // out, only later than a pure rapid reset.
        {"50% cancelled", 2, 1, 512},
        {"all reset", 1, 1, 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server s;
        uint32_t resets = 0;
        for (uint32_t i = 0; i < kH2MaxPeerStreamsLifetime; i++) {
            const uint32_t id = 1 + 2 * i;
            if (i % c.period < c.resets) {
                s.feed(headers(id, get_req(), false) + frame(kH2RstStream, 0, id, u32be(8)));
                resets++;
            } else {
                s.feed(headers(id, get_req(), true));
            }
            s.drain_events();
            if (!ok(s.last_error)) break;
            if (stream_map_find(s.e->streams, id)) {
                ASSERT_EQ(h2_send_response(*s.e, *s.w, id, 204, nullptr, 0, true), Error::Ok);
            }
            s.take_output();
        }
        if (c.fails_at) {
            EXPECT_EQ(s.last_error, Error::EnhanceYourCalm);
            EXPECT_EQ(resets, c.fails_at);
        } else {
            EXPECT_EQ(s.last_error, Error::Ok) << kind_name(s.last_error) << " after " << resets;
        }
    }
}

TEST(H2Flood, ClientDoesNotCountTheServersResets) {
    // 100,000 requests on one connection, 10% of them reset by the server
    // (refused or cancelled): each of those resets answers the client's own
    // HEADERS, so none of them counts as a flood.
    Client c;
    const std::string ok_response = block({{":status", "200"}, {"content-length", "2"}});
    for (uint32_t i = 0; i < 100000; i++) {
        const uint32_t id = c.request();
        ASSERT_EQ(h2_end_message(*c.e, *c.w, id, nullptr, 0), Error::Ok);
        h2_output_consume(*c.w, c.w->out.len);
        if (i % 10 == 0)
            c.feed(frame(kH2RstStream, 0, id, u32be(i % 20 ? kH2Cancel : kH2RefusedStream)));
        else
            c.feed(frame(kH2Headers, kH2FlagEndHeaders, id, ok_response) + data(id, "ok", true));
        EngineEvent ev;
        do {
            ASSERT_EQ(h2_next_event(*c.e, *c.w, &ev), Error::Ok) << i;
        } while (ev.kind != EventKind::NeedData);
    }
    EXPECT_EQ(c.e->streams.count, 0u);
    EXPECT_EQ(c.e->reset_credit, 2 * kH2MaxResets);
}

TEST(H2Flood, ContinuationFlood) {
    {
        Server s;
        std::string in = frame(kH2Headers, 0, 1, block(get_req()));
        for (int i = 0; i < 17; i++)
            in += frame(kH2Continuation, 0, 1, "");
        s.feed(in);
        expect_conn_error(s, Error::EnhanceYourCalm, kH2EnhanceYourCalm);
    }
    {
        // 16 continuations are fine.
        Server s;
        std::string in = frame(kH2Headers, kH2FlagEndStream, 1, block(get_req()));
        for (int i = 0; i < 15; i++)
            in += frame(kH2Continuation, 0, 1, "");
        in += frame(kH2Continuation, kH2FlagEndHeaders, 1, "");
        s.feed(in);
        EXPECT_EQ(s.next().kind, EventKind::Request);
    }
    {
        // A block growing past 64 KiB, with every fragment under the limits.
        Server s;
        std::string in = frame(kH2Headers, 0, 1, std::string(16384, '\0'));
        for (int i = 0; i < 4; i++)
            in += frame(kH2Continuation, 0, 1, std::string(16384, '\0'));
        s.feed(in);
        expect_conn_error(s, Error::EnhanceYourCalm, kH2EnhanceYourCalm);
        EXPECT_LE(s.e->block.bytes.cap, 2u * 65536);
    }
}

TEST(H2Flood, HpackBombByHeaderListSize) {
    // One 4000-byte value inserted once, then referenced from the dynamic table
    // 17 times: a tiny block that decodes to more than 64 KiB.
    Server s;
    std::string blk = block(get_req());
    blk += "\x40\x01z";
    blk += "\x7f\xa1\x1e"; // value length 4000 with a 7-bit prefix: 127 + 3873
    blk += std::string(4000, 'v');
    for (int i = 0; i < 17; i++)
        blk += "\xbe";
    ASSERT_LT(blk.size(), 4200u);
    s.feed(frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, blk));
    expect_conn_error(s, Error::MessageTooLong, kH2EnhanceYourCalm);
}

TEST(H2Flood, PingAndSettingsFloodWithoutDraining) {
    for (uint8_t type : {uint8_t(kH2Ping), uint8_t(kH2Settings)}) {
        Server s;
        std::string one =
            type == kH2Ping ? frame(kH2Ping, 0, 0, "12345678") : settings(setting(3, 10));
        std::string in;
        for (int i = 0; i < 2000; i++)
            in += one;
        s.feed(in);
        s.drain_events();
        // The replies written before the cutoff are bounded.
        EXPECT_LE(s.w->out.len, size_t(kH2MaxReplyBacklog) * 17 + 17);
        expect_conn_error(s, Error::EnhanceYourCalm, kH2EnhanceYourCalm);
    }
    // The same number, with the caller draining output between events, is fine.
    Server s;
    std::string in;
    for (int i = 0; i < 2000; i++)
        in += frame(kH2Ping, 0, 0, "12345678");
    s.feed(in);
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(s.next().kind, EventKind::Ping);
        s.take_output();
    }
    EXPECT_EQ(s.last_error, Error::Ok);
}

TEST(H2Flood, EmptyDataFlood) {
    Server s;
    std::string in = headers(1, get_req(), false);
    for (int i = 0; i < 300; i++)
        in += data(1, "");
    s.feed(in);
    expect_conn_error(s, Error::EnhanceYourCalm, kH2EnhanceYourCalm);
    // Interleaved with real bytes the run never builds up.
    Server t;
    in = headers(1, get_req(), false);
    for (int i = 0; i < 300; i++)
        in += data(1, "") + data(1, "x");
    t.feed(in);
    t.drain_events();
    EXPECT_EQ(t.last_error, Error::Ok);
}

TEST(H2Flood, WindowOverflowOnStreamIsStreamError) {
    Server s;
    s.feed(headers(1, get_req(), false) + frame(kH2WindowUpdate, 0, 1, u32be(0x7fffffff)));
    s.feed(headers(3, get_req(), false) + frame(kH2WindowUpdate, 0, 3, u32be(0)));
    auto ev = s.drain_events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[1].kind, EventKind::RstStream);
    EXPECT_EQ(ev[1].error_code, kH2FlowControlError);
    EXPECT_EQ(ev[3].kind, EventKind::RstStream);
    EXPECT_EQ(ev[3].error_code, kH2ProtocolError);
    auto r = rsts(s.take_frames());
    EXPECT_EQ(r, (std::vector<std::pair<uint32_t, uint32_t>>{{1, kH2FlowControlError},
                                                             {3, kH2ProtocolError}}));
}

TEST(H2Flood, InputBufferCap) {
    Endpoint s(false);
    std::string big(8388608, 'a');
    ASSERT_EQ(s.feed(big), Error::Ok);
    EXPECT_EQ(s.feed("b"), Error::MessageTooLong);
    auto fs = s.take_frames();
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].type, kH2Settings);
    EXPECT_EQ(fs[1].type, kH2Goaway);
    EXPECT_EQ(fs[1].u32(4), kH2EnhanceYourCalm);
    EXPECT_EQ(s.feed("c"), Error::MessageTooLong);
    EXPECT_EQ(s.w->out.len, 0u);
}

TEST(H2Receive, SettingsWindowChangeAdjustsStreamsAndOverflowFails) {
    Server s;
    s.feed(headers(1, get_req(), false) + frame(kH2WindowUpdate, 0, 1, u32be(0x7fffffff - 65535)));
    s.drain_events();
    s.feed(settings(setting(4, 65536)));
    expect_conn_error(s, Error::FlowControlError, kH2FlowControlError);
}

TEST(H2Receive, StreamStateTransitions) {
    using S = H2StreamState;
    auto state = [](Endpoint& ep, uint32_t id) {
        H2Stream* s = stream_map_find(ep.e->streams, id);
        return s ? int(s->state) : -1; // -1: no record
    };
    // Server: peer ends first, then the local side.
    {
        Server s;
        s.feed(headers(1, kPostFields(), false));
        s.drain_events();
        EXPECT_EQ(state(s, 1), int(S::Open));
        s.feed(data(1, "x", true));
        s.drain_events();
        EXPECT_EQ(state(s, 1), int(S::HalfClosedRemote));
        ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
        EXPECT_EQ(state(s, 1), int(S::HalfClosedRemote));
        ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::Ok);
        EXPECT_EQ(state(s, 1), -1);
    }
    // Server: local side ends first, then the peer.
    {
        Server s;
        s.feed(headers(1, kPostFields(), false));
        s.drain_events();
        ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, true), Error::Ok);
        EXPECT_EQ(state(s, 1), int(S::HalfClosedLocal));
        s.feed(data(1, "x", true));
        auto ev = s.drain_events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[1].kind, EventKind::EndOfMessage);
        EXPECT_EQ(state(s, 1), -1);
    }
    // Client: request open, local end, response ends the stream.
    {
        Client c;
        uint32_t id = c.request("POST");
        EXPECT_EQ(state(c, id), int(S::Open));
        ASSERT_EQ(h2_end_message(*c.e, *c.w, id, nullptr, 0), Error::Ok);
        EXPECT_EQ(state(c, id), int(S::HalfClosedLocal));
        c.feed(headers(id, {{":status", "200"}}, true));
        c.drain_events();
        EXPECT_EQ(state(c, id), -1);
    }
    // Either side's reset removes the record at once.
    {
        Client c;
        uint32_t a = c.request(), b = c.request();
        ASSERT_EQ(h2_reset_stream(*c.e, *c.w, a, kH2Cancel), Error::Ok);
        c.feed(frame(kH2RstStream, 0, b, u32be(kH2Cancel)));
        c.drain_events();
        EXPECT_EQ(state(c, a), -1);
        EXPECT_EQ(state(c, b), -1);
    }
}
