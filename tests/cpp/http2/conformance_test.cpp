// The HTTP/2 conformance checklist (server and client requirements), one row
// per requirement, grouped by RFC section. Each row feeds frames to an engine
// that has finished its preface exchange (a server with a request open on
// stream 1 where the row needs one) and states the outcome: a connection
// error with its GOAWAY code, a stream error with the RST_STREAM the engine
// writes, or normal processing with the events expected.
#include "h2_test_util.h"

using namespace h2test;

namespace {

enum class Outcome { Ok, ConnError, StreamError };

struct Row {
    const char* section;
    const char* what;
    std::string setup; // fed first; its events are drained
    std::string bytes;
    Outcome outcome;
    uint32_t code = 0;               // GOAWAY or RST_STREAM code
    std::vector<EventKind> events{}; // for Outcome::Ok: the kinds expected from `bytes`
};

const Fields kPost{{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {":authority", "x"}};

void run(Endpoint& ep, const Row& r) {
    SCOPED_TRACE(std::string(r.section) + ": " + r.what);
    if (!r.setup.empty()) {
        ep.feed(r.setup);
        ep.drain_events();
        ASSERT_EQ(ep.last_error, Error::Ok);
        ep.take_output();
    }
    ASSERT_EQ(ep.feed(r.bytes), Error::Ok);
    std::vector<EventKind> kinds;
    for (auto& v : ep.drain_events())
        kinds.push_back(v.kind);
    auto fs = ep.take_frames();
    const Frame* goaway = find_frame(fs, kH2Goaway);
    const Frame* rst = find_frame(fs, kH2RstStream);
    switch (r.outcome) {
    case Outcome::Ok:
        EXPECT_EQ(ep.last_error, Error::Ok) << kind_name(ep.last_error);
        EXPECT_EQ(goaway, nullptr);
        EXPECT_EQ(rst, nullptr);
        EXPECT_EQ(kinds, r.events);
        break;
    case Outcome::ConnError:
        EXPECT_NE(ep.last_error, Error::Ok);
        ASSERT_NE(goaway, nullptr);
        EXPECT_EQ(goaway->u32(4), r.code);
        break;
    case Outcome::StreamError:
        EXPECT_EQ(ep.last_error, Error::Ok) << kind_name(ep.last_error);
        ASSERT_NE(rst, nullptr);
        EXPECT_EQ(rst->u32(), r.code);
        break;
    }
}

std::string open1(bool end = false) {
    return headers(1, get_req(), end);
}

} // namespace

TEST(H2Conformance, ServerRequirements) {
    using K = EventKind;
    const std::string wu0 = frame(kH2WindowUpdate, 0, 0, u32be(0));
    const std::vector<Row> rows = {
        // 3.5 HTTP/2 Connection Preface: valid preface in every server fixture;
        // an invalid one is in H2Preface.ServerAcceptsSplitMagicAndRejectsEarlyMismatch.
        // 4.1 Frame Format
        {"4.1", "unknown type", "", frame(0x16, 0, 0, "xx"), Outcome::Ok, 0, {}},
        {"4.1",
         "undefined flag",
         "",
         frame(kH2Ping, 0x16, 0, "12345678"),
         Outcome::Ok,
         0,
         {K::Ping}},
        {"4.1",
         "reserved bit set",
         "",
         std::string("\0\0\x08\x06\0\x80\0\0\0"
                     "12345678",
                     17),
         Outcome::Ok,
         0,
         {K::Ping}},
        // 4.2 Frame Size
        {"4.2",
         "DATA of 2^14 octets",
         headers(1, kPost, false),
         data(1, std::string(16384, 'd')),
         Outcome::Ok,
         0,
         {K::Data}},
        {"4.2", "DATA above max frame size", headers(1, kPost, false),
         data(1, std::string(16385, 'd')), Outcome::ConnError, kH2FrameSizeError},
        {"4.2", "HEADERS above max frame size", "",
         frame(kH2Headers, kH2FlagEndHeaders, 1, std::string(16385, '\0')), Outcome::ConnError,
         kH2FrameSizeError},
        // 4.3 Header Compression and Decompression
        {"4.3", "invalid header block fragment", "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
               "\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
         Outcome::ConnError, kH2CompressionError},
        {"4.3", "PRIORITY inside a header block", "",
         frame(kH2Headers, 0, 1, block(get_req())) + frame(kH2Priority, 0, 1, std::string(5, '\0')),
         Outcome::ConnError, kH2ProtocolError},
        {"4.3", "HEADERS to another stream inside a header block", "",
         frame(kH2Headers, 0, 1, block(get_req())) + headers(3, get_req(), true),
         Outcome::ConnError, kH2ProtocolError},
        // 5.1 Stream States
        {"5.1", "idle: DATA", "", data(1, "x"), Outcome::ConnError, kH2ProtocolError},
        {"5.1", "idle: RST_STREAM", "", frame(kH2RstStream, 0, 1, u32be(8)), Outcome::ConnError,
         kH2ProtocolError},
        {"5.1", "idle: WINDOW_UPDATE", "", frame(kH2WindowUpdate, 0, 1, u32be(1)),
         Outcome::ConnError, kH2ProtocolError},
        {"5.1", "idle: CONTINUATION", "", frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"5.1", "half closed (remote): DATA", open1(true), data(1, "x"), Outcome::StreamError,
         kH2StreamClosed},
        {"5.1", "half closed (remote): HEADERS", open1(true), headers(1, {{"x", "1"}}, true),
         Outcome::StreamError, kH2StreamClosed},
        {"5.1", "half closed (remote): CONTINUATION", open1(true),
         frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), Outcome::ConnError, kH2ProtocolError},
        {"5.1", "closed: DATA after RST_STREAM", open1() + frame(kH2RstStream, 0, 1, u32be(8)),
         data(1, "x"), Outcome::StreamError, kH2StreamClosed},
        {"5.1", "closed: CONTINUATION after RST_STREAM",
         open1() + frame(kH2RstStream, 0, 1, u32be(8)),
         frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), Outcome::ConnError, kH2ProtocolError},
        // 5.1.1 Stream Identifiers
        {"5.1.1", "even-numbered stream id", "", headers(2, get_req(), true), Outcome::ConnError,
         kH2ProtocolError},
        // 5.1.2 Stream Concurrency: H2Limits.ConcurrentStreamsBeyond128AreRefused.
        // 5.4.1 Connection Error Handling
        {"5.4.1", "invalid PING gets GOAWAY", "", frame(kH2Ping, 0, 0, "123"), Outcome::ConnError,
         kH2FrameSizeError},
        // 5.5 Extending HTTP/2
        {"5.5", "unknown extension frame", "", frame(0xff, 0, 0, "ext"), Outcome::Ok, 0, {}},
        {"5.5", "unknown extension frame inside a header block", "",
         frame(kH2Headers, 0, 1, block(get_req())) + frame(0xff, 0, 1, "ext"), Outcome::ConnError,
         kH2ProtocolError},
        // 6.1 DATA
        {"6.1", "DATA on stream 0", "", data(0, "x"), Outcome::ConnError, kH2ProtocolError},
        {"6.1", "DATA on a stream not open or half-closed (local)", open1(true), data(1, "x"),
         Outcome::StreamError, kH2StreamClosed},
        {"6.1", "DATA with invalid pad length", headers(1, kPost, false),
         frame(kH2Data, kH2FlagPadded, 1,
               std::string("\x06"
                           "abcde",
                           6)),
         Outcome::ConnError, kH2ProtocolError},
        // 6.2 HEADERS
        {"6.2", "HEADERS without END_HEADERS then PRIORITY", "",
         frame(kH2Headers, 0, 1, block(get_req())) + frame(kH2Priority, 0, 1, std::string(5, '\0')),
         Outcome::ConnError, kH2ProtocolError},
        {"6.2", "HEADERS on stream 0", "", headers(0, get_req(), true), Outcome::ConnError,
         kH2ProtocolError},
        {"6.2", "HEADERS with invalid pad length", "",
         frame(kH2Headers, kH2FlagPadded | kH2FlagEndHeaders, 1,
               std::string("\x09"
                           "abcd",
                           5)),
         Outcome::ConnError, kH2ProtocolError},
        // 6.3 PRIORITY
        {"6.3",
         "PRIORITY on stream 0 (never interpreted)",
         "",
         frame(kH2Priority, 0, 0, std::string(5, '\0')),
         Outcome::Ok,
         0,
         {}},
        {"6.3", "PRIORITY of 4 octets", "", frame(kH2Priority, 0, 1, std::string(4, '\0')),
         Outcome::ConnError, kH2FrameSizeError},
        // 6.4 RST_STREAM
        {"6.4", "RST_STREAM on stream 0", "", frame(kH2RstStream, 0, 0, u32be(8)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.4", "RST_STREAM on idle stream", "", frame(kH2RstStream, 0, 5, u32be(8)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.4", "RST_STREAM of 3 octets", open1(), frame(kH2RstStream, 0, 1, std::string(3, '\0')),
         Outcome::ConnError, kH2FrameSizeError},
        // 6.5 SETTINGS
        {"6.5", "ACK with payload", "", frame(kH2Settings, kH2FlagAck, 0, setting(1, 1)),
         Outcome::ConnError, kH2FrameSizeError},
        {"6.5", "non-zero stream id", "", frame(kH2Settings, 0, 1, setting(1, 1)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.5", "length not a multiple of 6", "", frame(kH2Settings, 0, 0, "abc"),
         Outcome::ConnError, kH2FrameSizeError},
        // 6.5.2 Defined SETTINGS Parameters
        {"6.5.2", "ENABLE_PUSH other than 0 or 1", "", settings(setting(2, 2)), Outcome::ConnError,
         kH2ProtocolError},
        {"6.5.2", "INITIAL_WINDOW_SIZE above 2^31-1", "", settings(setting(4, 0x80000000u)),
         Outcome::ConnError, kH2FlowControlError},
        {"6.5.2", "MAX_FRAME_SIZE below initial", "", settings(setting(5, 16383)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.5.2", "MAX_FRAME_SIZE above maximum", "", settings(setting(5, 16777216)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.5.2",
         "unknown identifier",
         "",
         settings(setting(0xff, 1)),
         Outcome::Ok,
         0,
         {K::Settings}},
        // 6.5.3 Settings Synchronization (the ACK itself:
        // H2Preface.SettingsAckOnlyWhenEventDelivered)
        {"6.5.3",
         "SETTINGS without ACK",
         "",
         settings(setting(3, 100)),
         Outcome::Ok,
         0,
         {K::Settings}},
        // 6.7 PING
        {"6.7", "PING", "", frame(kH2Ping, 0, 0, "abcdefgh"), Outcome::Ok, 0, {K::Ping}},
        {"6.7",
         "PING with ACK",
         "",
         frame(kH2Ping, kH2FlagAck, 0, "abcdefgh"),
         Outcome::Ok,
         0,
         {K::Ping}},
        {"6.7", "PING on a stream", "", frame(kH2Ping, 0, 1, "abcdefgh"), Outcome::ConnError,
         kH2ProtocolError},
        {"6.7", "PING of 6 octets", "", frame(kH2Ping, 0, 0, "abcdef"), Outcome::ConnError,
         kH2FrameSizeError},
        // 6.8 GOAWAY
        {"6.8", "GOAWAY on a stream", "", frame(kH2Goaway, 0, 1, u32be(0) + u32be(0)),
         Outcome::ConnError, kH2ProtocolError},
        // 6.9 WINDOW_UPDATE
        {"6.9", "increment 0 on the connection", "", wu0, Outcome::ConnError, kH2ProtocolError},
        {"6.9", "increment 0 on a stream", open1(), frame(kH2WindowUpdate, 0, 1, u32be(0)),
         Outcome::StreamError, kH2ProtocolError},
        {"6.9", "length other than 4", "", frame(kH2WindowUpdate, 0, 0, "abc"), Outcome::ConnError,
         kH2FrameSizeError},
        // 6.9.1 The Flow-Control Window
        {"6.9.1", "connection window above 2^31-1", "",
         frame(kH2WindowUpdate, 0, 0, u32be(0x7fffffff - 65535)) +
             frame(kH2WindowUpdate, 0, 0, u32be(1)),
         Outcome::ConnError, kH2FlowControlError},
        {"6.9.1", "stream window above 2^31-1", open1(),
         frame(kH2WindowUpdate, 0, 1, u32be(0x7fffffff - 65535)) +
             frame(kH2WindowUpdate, 0, 1, u32be(1)),
         Outcome::StreamError, kH2FlowControlError},
        // 6.9.2 Initial Flow-Control Window Size
        {"6.9.2", "INITIAL_WINDOW_SIZE above maximum", "", settings(setting(4, 0x80000000u)),
         Outcome::ConnError, kH2FlowControlError},
        // 6.10 CONTINUATION
        {"6.10",
         "multiple CONTINUATION frames",
         "",
         frame(kH2Headers, kH2FlagEndStream, 1, block(get_req()).substr(0, 3)) +
             frame(kH2Continuation, 0, 1, block(get_req()).substr(3, 4)) +
             frame(kH2Continuation, kH2FlagEndHeaders, 1, block(get_req()).substr(7)),
         Outcome::Ok,
         0,
         {K::Request, K::EndOfMessage}},
        {"6.10", "CONTINUATION followed by another frame", "",
         frame(kH2Headers, 0, 1, block(get_req())) + frame(kH2Continuation, 0, 1, "") +
             data(1, "x"),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION on stream 0", "",
         frame(kH2Headers, 0, 1, block(get_req())) +
             frame(kH2Continuation, kH2FlagEndHeaders, 0, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION after END_HEADERS", "",
         headers(1, get_req(), false) + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION after a CONTINUATION with END_HEADERS", "",
         frame(kH2Headers, 0, 1, block(get_req())) +
             frame(kH2Continuation, kH2FlagEndHeaders, 1, "") +
             frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION after DATA", headers(1, kPost, false),
         data(1, "x") + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), Outcome::ConnError,
         kH2ProtocolError},
        // 7 Error Codes
        {"7",
         "GOAWAY with unknown error code",
         "",
         frame(kH2Goaway, 0, 0, u32be(0) + u32be(0xff)),
         Outcome::Ok,
         0,
         {K::GoAway}},
        {"7",
         "RST_STREAM with unknown error code",
         open1(),
         frame(kH2RstStream, 0, 1, u32be(0xff)),
         Outcome::Ok,
         0,
         {K::RstStream}},
        // 8.1 HTTP Request/Response Exchange
        {"8.1", "second HEADERS without END_STREAM", headers(1, kPost, false),
         headers(1, {{"x", "1"}}, false), Outcome::StreamError, kH2ProtocolError},
        // 8.1.2 HTTP Header Fields (RFC 9113 §8.2)
        {"8.1.2", "uppercase field name", "", headers(1, get_req("/", {{"X-Up", "1"}}), true),
         Outcome::StreamError, kH2ProtocolError},
        // 8.1.2.1 Pseudo-Header Fields
        {"8.1.2.1", "unknown pseudo-header", "",
         headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":x", "1"}}, true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.1", "response pseudo-header in a request", "",
         headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}},
                 true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.1", "pseudo-header in trailers", headers(1, kPost, false),
         headers(1, {{":method", "GET"}}, true), Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.1", "pseudo-header after a regular field", "",
         headers(1, {{":method", "GET"}, {":scheme", "https"}, {"a", "b"}, {":path", "/"}}, true),
         Outcome::StreamError, kH2ProtocolError},
        // 8.1.2.2 Connection-Specific Header Fields
        {"8.1.2.2", "connection-specific field", "",
         headers(1, get_req("/", {{"connection", "keep-alive"}}), true), Outcome::StreamError,
         kH2ProtocolError},
        {"8.1.2.2", "TE other than trailers", "",
         headers(1, get_req("/", {{"te", "trailers, deflate"}}), true), Outcome::StreamError,
         kH2ProtocolError},
        // 8.1.2.3 Request Pseudo-Header Fields
        {"8.1.2.3", "empty :path", "",
         headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}, true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.3", "omits :method", "", headers(1, {{":scheme", "https"}, {":path", "/"}}, true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.3", "omits :scheme", "", headers(1, {{":method", "GET"}, {":path", "/"}}, true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.3", "omits :path", "", headers(1, {{":method", "GET"}, {":scheme", "https"}}, true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.3", "duplicated :method", "",
         headers(1, {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
                 true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.3", "duplicated :scheme", "",
         headers(1,
                 {{":method", "GET"}, {":scheme", "https"}, {":scheme", "https"}, {":path", "/"}},
                 true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.3", "duplicated :path", "",
         headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":path", "/"}},
                 true),
         Outcome::StreamError, kH2ProtocolError},
        // 8.1.2.6 Malformed Requests and Responses
        {"8.1.2.6", "content-length differs from DATA", "",
         headers(1, get_req("/", {{"content-length", "1"}}), false) + data(1, "test", true),
         Outcome::StreamError, kH2ProtocolError},
        {"8.1.2.6", "content-length differs from the sum of DATA", "",
         headers(1, get_req("/", {{"content-length", "1"}}), false) + data(1, "te") +
             data(1, "st", true),
         Outcome::StreamError, kH2ProtocolError},
        // 8.2 Server Push
        {"8.2", "PUSH_PROMISE from a client", "",
         frame(kH2PushPromise, kH2FlagEndHeaders, 0, u32be(2) + block(get_req())),
         Outcome::ConnError, kH2ProtocolError},
        // hpack suite
        {"hpack 2.3.3", "indexed field with invalid index", "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, "\xbe"), Outcome::ConnError,
         kH2CompressionError},
        {"hpack 2.3.3", "literal with invalid name index", "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, "\x7e\x01x"),
         Outcome::ConnError, kH2CompressionError},
        {"hpack 4.2", "size update at the end of a block", "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, block(get_req()) + "\x20"),
         Outcome::ConnError, kH2CompressionError},
        {"hpack 5.2", "Huffman padding longer than 7 bits", "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
               block(get_req()) + std::string("\x40\x01x\x82\x1f\xff", 6)),
         Outcome::ConnError, kH2CompressionError},
        {"hpack 6.1", "indexed field with index 0", "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, std::string("\x80", 1)),
         Outcome::ConnError, kH2CompressionError},
        {"hpack 6.3", "size update above SETTINGS_HEADER_TABLE_SIZE", "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
               "\x3f\xe2\x1f" + block(get_req())),
         Outcome::ConnError, kH2CompressionError},
        // generic suite: the normal exchanges
        {"generic 2",
         "PRIORITY on an idle stream",
         "",
         frame(kH2Priority, 0, 9, std::string(5, '\0')),
         Outcome::Ok,
         0,
         {}},
        {"generic 2",
         "WINDOW_UPDATE on a half-closed (remote) stream",
         open1(true),
         frame(kH2WindowUpdate, 0, 1, u32be(1)),
         Outcome::Ok,
         0,
         {K::WindowUpdate}},
        {"generic 2",
         "RST_STREAM on a half-closed (remote) stream",
         open1(true),
         frame(kH2RstStream, 0, 1, u32be(8)),
         Outcome::Ok,
         0,
         {K::RstStream}},
        {"generic 2",
         "PRIORITY on a closed stream",
         open1() + frame(kH2RstStream, 0, 1, u32be(8)),
         frame(kH2Priority, 0, 1, std::string(5, '\0')),
         Outcome::Ok,
         0,
         {}},
        {"generic 3.1",
         "DATA frames with padding",
         headers(1, kPost, false),
         data(1, "a") + frame(kH2Data, kH2FlagPadded | kH2FlagEndStream, 1,
                              std::string("\x03"
                                          "b\0\0\0",
                                          5)),
         Outcome::Ok,
         0,
         {K::Data, K::Data, K::EndOfMessage}},
        {"generic 3.2",
         "HEADERS with padding and priority",
         "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream | kH2FlagPadded | kH2FlagPriority,
               1, std::string("\x02\x80\0\0\x03\x10", 6) + block(get_req()) + std::string(2, '\0')),
         Outcome::Ok,
         0,
         {K::Request, K::EndOfMessage}},
        {"generic 3.3",
         "PRIORITY for an idle stream, then HEADERS on a lower id",
         "",
         frame(kH2Priority, 0, 9, std::string(5, '\0')) + headers(3, get_req(), true),
         Outcome::Ok,
         0,
         {K::Request, K::EndOfMessage}},
        {"generic 3.9",
         "WINDOW_UPDATE on stream 0 and 1",
         open1(),
         frame(kH2WindowUpdate, 0, 0, u32be(1)) + frame(kH2WindowUpdate, 0, 1, u32be(1)),
         Outcome::Ok,
         0,
         {K::WindowUpdate, K::WindowUpdate}},
        {"generic 4",
         "POST with trailers",
         "",
         headers(1, kPost, false) + data(1, "body") + headers(1, {{"x-t", "1"}}, true),
         Outcome::Ok,
         0,
         {K::Request, K::Data, K::EndOfMessage}},
        {"generic 5",
         "Huffman-coded literals and a size update",
         "",
         frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
               // size update 0; :method GET; :scheme http; :path /; :authority www.example.com (RFC
               // 7541 C.4.1)
               std::string(
                   "\x20\x82\x86\x84\x41\x8c\xf1\xe3\xc2\xe5\xf2\x3a\x6b\xa0\xab\x90\xf4\xff", 18)),
         Outcome::Ok,
         0,
         {K::Request, K::EndOfMessage}},
    };
    for (const Row& r : rows) {
        Server s;
        run(s, r);
    }
}

TEST(H2Conformance, ServerFlowControlWindows) {
    // 6.9.1: SETTINGS_INITIAL_WINDOW_SIZE 1, then a request: one byte of DATA leaves.
    {
        Server s;
        s.feed(settings(setting(4, 1)) + headers(1, get_req(), true));
        s.drain_events();
        s.take_output();
        ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
        ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("hello", 5)), Error::Ok);
        auto fs = s.take_frames();
        ASSERT_EQ(fs.size(), 2u);
        EXPECT_EQ(fs[1].payload, "h");
    }
    // 6.9.2: window 0 at the request, raised afterwards: DATA follows. 6.5.3:
    // several INITIAL_WINDOW_SIZE values in one frame, the last wins.
    {
        Server s;
        s.feed(settings(setting(4, 0)) + headers(1, get_req(), true));
        s.drain_events();
        ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
        ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("hello", 5)), Error::Ok);
        ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::Ok);
        s.take_output();
        s.feed(settings(setting(4, 100) + setting(4, 3)));
        s.drain_events();
        auto fs = s.take_frames();
        ASSERT_EQ(fs.size(), 2u);
        EXPECT_EQ(fs[1].payload, "hel");
        s.feed(frame(kH2WindowUpdate, 0, 1, u32be(2)));
        s.drain_events();
        fs = s.take_frames();
        ASSERT_EQ(fs.size(), 1u);
        EXPECT_EQ(fs[0].payload, "lo");
        EXPECT_EQ(fs[0].flags, kH2FlagEndStream);
    }
}

TEST(H2Conformance, ClientRequirements) {
    using K = EventKind;
    const std::vector<Row> rows = {
        // 1 Starting HTTP/2: every client fixture accepts the server preface.
        {"4.1", "unknown type", "", frame(0x16, 0, 0, "x"), Outcome::Ok, 0, {}},
        {"4.1",
         "undefined flag",
         "",
         frame(kH2Ping, 0x16, 0, "12345678"),
         Outcome::Ok,
         0,
         {K::Ping}},
        {"4.1",
         "reserved bit",
         "",
         std::string("\0\0\x08\x06\0\x80\0\0\0"
                     "12345678",
                     17),
         Outcome::Ok,
         0,
         {K::Ping}},
        {"4.2",
         "DATA of 2^14 octets",
         headers(1, {{":status", "200"}}, false),
         data(1, std::string(16384, 'd')),
         Outcome::Ok,
         0,
         {K::Data}},
        {"4.2", "DATA above max frame size", headers(1, {{":status", "200"}}, false),
         data(1, std::string(16385, 'd')), Outcome::ConnError, kH2FrameSizeError},
        {"4.2", "HEADERS above max frame size", "",
         frame(kH2Headers, kH2FlagEndHeaders, 1, std::string(16385, '\0')), Outcome::ConnError,
         kH2FrameSizeError},
        {"4.3", "invalid header block fragment", "",
         frame(kH2Headers, kH2FlagEndHeaders, 1, "\x80"), Outcome::ConnError, kH2CompressionError},
        {"5.1", "idle: DATA", "", data(3, "x"), Outcome::ConnError, kH2ProtocolError},
        {"5.1", "idle: RST_STREAM", "", frame(kH2RstStream, 0, 3, u32be(8)), Outcome::ConnError,
         kH2ProtocolError},
        {"5.1", "idle: WINDOW_UPDATE", "", frame(kH2WindowUpdate, 0, 3, u32be(1)),
         Outcome::ConnError, kH2ProtocolError},
        {"5.1", "idle: CONTINUATION", "", frame(kH2Continuation, kH2FlagEndHeaders, 3, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"5.1", "closed: DATA", headers(1, {{":status", "200"}}, true), data(1, "x"),
         Outcome::StreamError, kH2StreamClosed},
        {"5.1", "closed: CONTINUATION", headers(1, {{":status", "200"}}, true),
         frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), Outcome::ConnError, kH2ProtocolError},
        {"5.1.1", "unexpected stream identifier", "", headers(5, {{":status", "200"}}, true),
         Outcome::ConnError, kH2ProtocolError},
        {"5.1.1", "even stream identifier", "", headers(2, {{":status", "200"}}, true),
         Outcome::ConnError, kH2ProtocolError},
        {"5.4.1", "invalid PING", "", frame(kH2Ping, 0, 0, "1"), Outcome::ConnError,
         kH2FrameSizeError},
        {"5.5", "unknown extension frame", "", frame(0x33, 0, 1, "x"), Outcome::Ok, 0, {}},
        {"6.1", "DATA on stream 0", "", data(0, "x"), Outcome::ConnError, kH2ProtocolError},
        {"6.1", "DATA with invalid pad length", headers(1, {{":status", "200"}}, false),
         frame(kH2Data, kH2FlagPadded, 1,
               std::string("\x05"
                           "ab",
                           3)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.2", "HEADERS without END_HEADERS then PRIORITY", "",
         frame(kH2Headers, 0, 1, block({{":status", "200"}})) +
             frame(kH2Priority, 0, 1, std::string(5, '\0')),
         Outcome::ConnError, kH2ProtocolError},
        {"6.2", "HEADERS on stream 0", "", headers(0, {{":status", "200"}}, true),
         Outcome::ConnError, kH2ProtocolError},
        {"6.2", "HEADERS with invalid pad length", "",
         frame(kH2Headers, kH2FlagPadded | kH2FlagEndHeaders, 1,
               std::string("\x07"
                           "ab",
                           3)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.3",
         "PRIORITY on stream 0",
         "",
         frame(kH2Priority, 0, 0, std::string(5, '\0')),
         Outcome::Ok,
         0,
         {}},
        {"6.3", "PRIORITY of 6 octets", "", frame(kH2Priority, 0, 1, std::string(6, '\0')),
         Outcome::ConnError, kH2FrameSizeError},
        {"6.4", "RST_STREAM on stream 0", "", frame(kH2RstStream, 0, 0, u32be(8)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.4", "RST_STREAM on idle stream", "", frame(kH2RstStream, 0, 7, u32be(8)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.4", "RST_STREAM of 5 octets", "", frame(kH2RstStream, 0, 1, std::string(5, '\0')),
         Outcome::ConnError, kH2FrameSizeError},
        {"6.5", "SETTINGS ACK with payload", "", frame(kH2Settings, kH2FlagAck, 0, setting(1, 0)),
         Outcome::ConnError, kH2FrameSizeError},
        {"6.5", "SETTINGS on a stream", "", frame(kH2Settings, 0, 1, ""), Outcome::ConnError,
         kH2ProtocolError},
        {"6.5", "SETTINGS length not a multiple of 6", "", frame(kH2Settings, 0, 0, "12345"),
         Outcome::ConnError, kH2FrameSizeError},
        {"6.5.2", "INITIAL_WINDOW_SIZE above maximum", "", settings(setting(4, 0x80000000u)),
         Outcome::ConnError, kH2FlowControlError},
        {"6.5.2", "MAX_FRAME_SIZE below initial", "", settings(setting(5, 100)), Outcome::ConnError,
         kH2ProtocolError},
        {"6.5.2", "MAX_FRAME_SIZE above maximum", "", settings(setting(5, 0x1000000)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.5.2",
         "unknown identifier",
         "",
         settings(setting(0x42, 1)),
         Outcome::Ok,
         0,
         {K::Settings}},
        {"6.5.2", "ENABLE_PUSH 1 from a server", "", settings(setting(2, 1)), Outcome::ConnError,
         kH2ProtocolError},
        {"6.5.2",
         "ENABLE_PUSH 0 from a server",
         "",
         settings(setting(2, 0)),
         Outcome::Ok,
         0,
         {K::Settings}},
        {"6.5.3", "SETTINGS without ACK", "", settings(), Outcome::Ok, 0, {K::Settings}},
        {"6.7", "PING", "", frame(kH2Ping, 0, 0, "12345678"), Outcome::Ok, 0, {K::Ping}},
        {"6.7",
         "PING with ACK",
         "",
         frame(kH2Ping, kH2FlagAck, 0, "12345678"),
         Outcome::Ok,
         0,
         {K::Ping}},
        {"6.7", "PING on a stream", "", frame(kH2Ping, 0, 1, "12345678"), Outcome::ConnError,
         kH2ProtocolError},
        {"6.7", "PING of 9 octets", "", frame(kH2Ping, 0, 0, "123456789"), Outcome::ConnError,
         kH2FrameSizeError},
        {"6.8", "GOAWAY on a stream", "", frame(kH2Goaway, 0, 3, u32be(0) + u32be(0)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.9", "WINDOW_UPDATE increment 0", "", frame(kH2WindowUpdate, 0, 0, u32be(0)),
         Outcome::ConnError, kH2ProtocolError},
        {"6.9", "WINDOW_UPDATE increment 0 on a stream", "", frame(kH2WindowUpdate, 0, 1, u32be(0)),
         Outcome::StreamError, kH2ProtocolError},
        {"6.9", "WINDOW_UPDATE of 3 octets", "", frame(kH2WindowUpdate, 0, 0, "123"),
         Outcome::ConnError, kH2FrameSizeError},
        {"6.9.1", "connection window above 2^31-1", "",
         frame(kH2WindowUpdate, 0, 0, u32be(0x7fffffff)), Outcome::ConnError, kH2FlowControlError},
        {"6.9.1", "stream window above 2^31-1", "", frame(kH2WindowUpdate, 0, 1, u32be(0x7fffffff)),
         Outcome::StreamError, kH2FlowControlError},
        {"6.10",
         "multiple CONTINUATION frames",
         "",
         frame(kH2Headers, kH2FlagEndStream, 1,
               block({{":status", "200"}, {"a", "b"}}).substr(0, 2)) +
             frame(kH2Continuation, 0, 1, block({{":status", "200"}, {"a", "b"}}).substr(2, 2)) +
             frame(kH2Continuation, kH2FlagEndHeaders, 1,
                   block({{":status", "200"}, {"a", "b"}}).substr(4)),
         Outcome::Ok,
         0,
         {K::Response, K::EndOfMessage}},
        {"6.10", "CONTINUATION followed by another frame", "",
         frame(kH2Headers, 0, 1, block({{":status", "200"}})) + frame(kH2Continuation, 0, 1, "") +
             frame(kH2Ping, 0, 0, "12345678"),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION on stream 0", "",
         frame(kH2Headers, 0, 1, block({{":status", "200"}})) +
             frame(kH2Continuation, kH2FlagEndHeaders, 0, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION after END_HEADERS", "",
         headers(1, {{":status", "200"}}, false) + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION after a CONTINUATION with END_HEADERS", "",
         frame(kH2Headers, 0, 1, block({{":status", "200"}})) +
             frame(kH2Continuation, kH2FlagEndHeaders, 1, "") +
             frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
         Outcome::ConnError, kH2ProtocolError},
        {"6.10", "CONTINUATION after DATA", headers(1, {{":status", "200"}}, false),
         data(1, "x") + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), Outcome::ConnError,
         kH2ProtocolError},
    };
    for (const Row& r : rows) {
        Client c;
        c.request(); // stream 1, request not ended
        c.take_output();
        run(c, r);
    }
}
