// The HTTP/3 layer against malformed and unusual input: every case is fed
// whole and byte at a time and must give the same result, the RFC's error
// code with its reason phrase for connection errors, a reset of the one
// stream for message errors, and nothing for what the RFC says to ignore.
#include "h3_test_util.h"

#include <gtest/gtest.h>

using namespace h3test;

namespace {

// One delivery of peer input to the layer under test. A case is a list of these, and the order
// matters because what an earlier step leaves behind, such as an open control stream, is what the
// later one collides with.
struct Step {
    // A QUIC stream id, whose low two bits give the kind: 0 client bidirectional, 1 server
    // bidirectional, 2 client unidirectional, 3 server unidirectional. A server layer is therefore
    // fed on 0, 2, 6 or 10 and a client layer on 0 or 3, while 5 (binary 101) is a bidirectional
    // stream that a server opened.
    uint64_t stream;
    // May hold NUL bytes. A literal that contains one must be built with an explicit length, as in
    // std::string("\x80\x00", 2), or the conversion from a C string would stop at the NUL.
    std::string bytes;
    // Set when the peer's FIN comes with these bytes. The default lets a case leave it out when
    // the stream stays open.
    bool fin = false;
};

// A request stream opened by the client layer before the steps.
constexpr uint64_t kRequest = 0;

// Builds a layer in the state the cases start from. A server starts untouched; a client has
// already sent a complete GET, so that stream 0 exists and a response can be fed on it. The checks
// are EXPECT because ASSERT needs a function that returns void.
std::unique_ptr<Layer> fresh(bool client) {
    auto l = std::make_unique<Layer>(client);
    if (client) {
        uint64_t id = 0;
        EXPECT_EQ(send_request(*l, "GET", "/", {{"host", "h"}}, &id), Error::Ok);
        EXPECT_EQ(end_message(*l, id), Error::Ok);
        // Collects the output of the request itself and then discards it, so that later checks on
        // the actions see what the fed input caused and not the GET that was sent here.
        l->take();
        l->actions.clear();
    }
    return l;
}

// Feeds the steps whole or byte at a time; returns the error of the first
// step that fails (Ok when none does) and its index in *at.
Error run_steps(Layer& l, const std::vector<Step>& steps, bool bytewise, size_t* at) {
    // Steps after a failing one are not fed, so the index reported through at is that of the first
    // failure.
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        const Error e =
            bytewise ? l.feed_bytewise(s.stream, s.bytes, s.fin) : l.feed(s.stream, s.bytes, s.fin);
        if (!ok(e)) {
            *at = i;
            // The caller compares this index with the last step, which is how an error that comes
            // too early is noticed.
            return e;
        }
    }
    *at = steps.size();
    // With no failure *at is one past the last step, so a comparison with steps.size() - 1 fails
    // as well.
    return Error::Ok;
}

// Begins with the stream type and already includes the first SETTINGS frame: it is fed as the
// first bytes of a stream, and appending another SETTINGS frame gives the "second SETTINGS" error.
// Despite the name it is used for both directions.
const std::string kServerControl = control_preamble(); // on stream 2 (client) or 3 (server)

// The start of a unidirectional stream: its type as a varint, then whatever follows. With the
// default rest the stream has announced its type and sent nothing more.
std::string uni(uint64_t type, const std::string& rest = "") {
    return varint(type) + rest;
}

// The payload is the id and nothing else. Ids are not checked here, so a case can ask for an
// invalid one such as 5.
std::string goaway(uint64_t id) {
    return frame(kH3FrameGoaway, varint(id));
}

// Puts :status ahead of the extra fields, since a pseudo-header that follows a regular field would
// make the message malformed for a reason the case did not intend.
std::string response(uint32_t status, Fields extra = {}) {
    Fields f{{":status", std::to_string(status)}};
    f.insert(f.end(), extra.begin(), extra.end());
    return headers(f);
}

} // namespace

// Table-driven: each case gets its own layer in each feeding mode, its steps are run, and the
// error must arise at the last step with the listed code and reason. The layer must then refuse
// further input and further local calls.
TEST(H3LayerErrors, ConnectionErrorsCarryTheirCodeAndReason) {
    struct Case {
        const char* what;
        // The role of the layer under test; the steps play the peer. True also means that fresh()
        // has opened stream 0, which the response cases rely on.
        bool client;
        std::vector<Step> steps; // the last one fails
        uint64_t code;
        const char* reason;
    };
    // Announces 2049 payload bytes and sends none, so the error has to come from the length alone.
    // A pair is two varints of at most 8 bytes each, so 128 pairs take at most 128 * 16 = 2048
    // bytes, one less than announced here.
    const std::string big_settings = uni(0) + varint(kH3FrameSettings) + varint(2049);
    // Some byte strings worked out: "\x3f\xe9\x26" sets the table capacity to 31 + 105 + 38 * 128
    // = 5000; "\xff\x24" is static index 63 + 36 = 99, one past the last entry, 98; "\x80" on the
    // decoder stream acknowledges a section on stream 0. A lone "\x40" is the first half of a
    // two-byte varint, and "\x80\x00" the first half of a four-byte one. An HTTP/2-only type is
    // reported as such even as the first frame, ahead of the missing SETTINGS.
    const Case cases[] = {
        // The control stream (RFC 9114 §6.2.1, §7.2).
        {"first frame GOAWAY",
         false,
         {{2, uni(0, goaway(0))}},
         kH3MissingSettings,
         "control stream did not begin with SETTINGS"},
        {"first frame of an unknown type",
         false,
         {{2, uni(0, frame(0x21, ""))}},
         kH3MissingSettings,
         "control stream did not begin with SETTINGS"},
        {"first frame PING",
         false,
         {{2, uni(0, frame(0x6, "12345678"))}},
         kH3FrameUnexpected,
         "HTTP/2-only frame type"},
        {"second SETTINGS",
         false,
         {{2, kServerControl + frame(kH3FrameSettings, "")}},
         kH3FrameUnexpected,
         "second SETTINGS"},
        {"SETTINGS with HTTP/2 INITIAL_WINDOW_SIZE",
         false,
         {{2, control_preamble(varint(4) + varint(100))}},
         kH3SettingsError,
         "malformed SETTINGS"},
        {"SETTINGS with an identifier twice",
         false,
         {{2, control_preamble(varint(0x21) + varint(1) + varint(0x21) + varint(2))}},
         kH3SettingsError,
         "malformed SETTINGS"},
        {"SETTINGS with a pair cut off",
         false,
         {{2, control_preamble(varint(6))}},
         kH3SettingsError,
         "malformed SETTINGS"},
        {"SETTINGS longer than 128 pairs can be",
         false,
         {{2, big_settings}},
         kH3SettingsError,
         "malformed SETTINGS"},
        {"DATA on the control stream",
         false,
         {{2, kServerControl + data("x")}},
         kH3FrameUnexpected,
         "frame not allowed on the control stream"},
        {"HEADERS on the control stream",
         false,
         {{2, kServerControl + headers(get_request())}},
         kH3FrameUnexpected,
         "frame not allowed on the control stream"},
        {"PUSH_PROMISE on the control stream",
         false,
         {{2, kServerControl + frame(kH3FramePushPromise, "\x01")}},
         kH3FrameUnexpected,
         "frame not allowed on the control stream"},
        {"PRIORITY on the control stream",
         false,
         {{2, kServerControl + frame(0x2, "")}},
         kH3FrameUnexpected,
         "HTTP/2-only frame type"},
        {"WINDOW_UPDATE on the control stream",
         false,
         {{2, kServerControl + frame(0x8, "1234")}},
         kH3FrameUnexpected,
         "HTTP/2-only frame type"},
        {"CONTINUATION on the control stream",
         false,
         {{2, kServerControl + frame(0x9, "")}},
         kH3FrameUnexpected,
         "HTTP/2-only frame type"},
        {"CANCEL_PUSH",
         false,
         {{2, kServerControl + frame(kH3FrameCancelPush, varint(0))}},
         kH3IdError,
         "CANCEL_PUSH for an unpromised push"},
        {"CANCEL_PUSH empty",
         false,
         {{2, kServerControl + frame(kH3FrameCancelPush, "")}},
         kH3FrameError,
         "malformed CANCEL_PUSH"},
        {"CANCEL_PUSH with trailing bytes",
         false,
         {{2, kServerControl + frame(kH3FrameCancelPush, varint(1) + "x")}},
         kH3FrameError,
         "CANCEL_PUSH has trailing bytes"},
        {"CANCEL_PUSH longer than a varint",
         false,
         {{2, kServerControl + varint(kH3FrameCancelPush) + varint(9)}},
         kH3FrameError,
         "CANCEL_PUSH has trailing bytes"},
        {"GOAWAY id increased",
         true,
         {{3, kServerControl + goaway(4) + goaway(8)}},
         kH3IdError,
         "GOAWAY id increased"},
        {"GOAWAY cut inside its id",
         false,
         {{2, kServerControl + frame(kH3FrameGoaway, "\x40")}},
         kH3FrameError,
         "malformed GOAWAY"},
        {"GOAWAY with trailing bytes",
         false,
         {{2, kServerControl + frame(kH3FrameGoaway, varint(4) + std::string(1, '\0'))}},
         kH3FrameError,
         "GOAWAY has trailing bytes"},
        {"server GOAWAY naming a push-like id",
         true,
         {{3, kServerControl + goaway(5)}},
         kH3IdError,
         "server GOAWAY id is not a client request stream"},
        {"MAX_PUSH_ID from a server",
         true,
         {{3, kServerControl + frame(kH3FrameMaxPushId, varint(1))}},
         kH3FrameUnexpected,
         "server sent MAX_PUSH_ID"},
        {"MAX_PUSH_ID decreased",
         false,
         {{2, kServerControl + frame(kH3FrameMaxPushId, varint(5)) +
                  frame(kH3FrameMaxPushId, varint(3))}},
         kH3IdError,
         "MAX_PUSH_ID decreased"},
        {"MAX_PUSH_ID empty",
         false,
         {{2, kServerControl + frame(kH3FrameMaxPushId, "")}},
         kH3FrameError,
         "malformed MAX_PUSH_ID"},
        {"MAX_PUSH_ID with trailing bytes",
         false,
         {{2, kServerControl + frame(kH3FrameMaxPushId, "\x01\x01")}},
         kH3FrameError,
         "MAX_PUSH_ID has trailing bytes"},
        {"control stream closed",
         false,
         {{2, kServerControl, true}},
         kH3ClosedCriticalStream,
         "critical unidirectional stream was closed"},
        {"control stream closed inside a frame",
         false,
         {{2, kServerControl + varint(0x21) + varint(4) + "ab", true}},
         kH3FrameError,
         "control stream ended with a truncated HTTP/3 frame"},
        {"control stream closed inside a frame header",
         false,
         {{2, kServerControl + "\x40", true}},
         kH3FrameError,
         "control stream ended with a truncated HTTP/3 frame"},
        // Unidirectional stream types (RFC 9114 §6.2, RFC 9204 §4.2).
        {"a second control stream",
         false,
         {{2, kServerControl}, {6, uni(0)}},
         kH3StreamCreationError,
         "a second control stream"},
        {"client push stream",
         false,
         {{2, uni(1)}},
         kH3StreamCreationError,
         "client opened a push stream"},
        {"a second encoder stream",
         false,
         {{2, uni(2)}, {10, uni(2)}},
         kH3StreamCreationError,
         "a second QPACK encoder stream"},
        {"a second decoder stream",
         false,
         {{6, uni(3)}, {10, uni(3)}},
         kH3StreamCreationError,
         "a second QPACK decoder stream"},
        {"encoder stream closed",
         false,
         {{6, uni(2), true}},
         kH3ClosedCriticalStream,
         "critical unidirectional stream was closed"},
        {"decoder stream closed",
         false,
         {{6, uni(3), true}},
         kH3ClosedCriticalStream,
         "critical unidirectional stream was closed"},
        {"encoder stream capacity above the maximum",
         false,
         {{6, uni(2, "\x3f\xe9\x26")}},
         kQpackEncoderStreamError,
         "bad QPACK encoder stream"},
        {"encoder stream closed inside an instruction",
         false,
         {{6, uni(2, "\x3f"), true}},
         kQpackEncoderStreamError,
         "QPACK encoder stream ended with a truncated instruction"},
        {"decoder stream acknowledging nothing",
         false,
         {{6, uni(3, "\x80")}},
         kQpackDecoderStreamError,
         "bad QPACK decoder stream"},
        {"push stream at a client",
         true,
         {{3, uni(1, varint(0))}},
         kH3IdError,
         "server push is not enabled"},
        {"push stream ended inside its push ID",
         true,
         {{3, uni(1, "\x40"), true}},
         kH3FrameError,
         "truncated push stream header"},
        // Request streams (RFC 9114 §4.1, §7.2).
        {"DATA before HEADERS", false, {{0, data("x")}}, kH3FrameUnexpected, "DATA before HEADERS"},
        {"empty DATA before HEADERS",
         false,
         {{0, data("")}},
         kH3FrameUnexpected,
         "DATA before HEADERS"},
        {"PRIORITY on a request stream",
         false,
         {{0, frame(0x2, "")}},
         kH3FrameUnexpected,
         "HTTP/2-only frame type"},
        {"PING on a request stream",
         false,
         {{0, headers(get_request()) + frame(0x6, "")}},
         kH3FrameUnexpected,
         "HTTP/2-only frame type"},
        {"SETTINGS on a request stream",
         false,
         {{0, frame(kH3FrameSettings, "")}},
         kH3FrameUnexpected,
         "control frame on a request stream"},
        {"GOAWAY on a request stream",
         false,
         {{0, goaway(0)}},
         kH3FrameUnexpected,
         "control frame on a request stream"},
        {"MAX_PUSH_ID on a request stream",
         false,
         {{0, frame(kH3FrameMaxPushId, varint(0))}},
         kH3FrameUnexpected,
         "control frame on a request stream"},
        {"CANCEL_PUSH on a request stream",
         false,
         {{0, frame(kH3FrameCancelPush, varint(0))}},
         kH3FrameUnexpected,
         "control frame on a request stream"},
        {"PUSH_PROMISE to a server",
         false,
         {{0, frame(kH3FramePushPromise, varint(0))}},
         kH3FrameUnexpected,
         "control frame on a request stream"},
        {"request stream closed inside a frame",
         false,
         {{0, headers(get_request()) + varint(0) + varint(10) + "abc", true}},
         kH3FrameError,
         "stream ended with a truncated HTTP/3 frame"},
        {"request stream closed inside a frame header",
         false,
         {{0, headers(get_request()) + "\x40", true}},
         kH3FrameError,
         "stream ended with a truncated HTTP/3 frame"},
        {"HEADERS after the trailers",
         false,
         {{0, headers(get_request()) + headers({{"x-t", "1"}}) + headers({{"x-t", "2"}})}},
         kH3FrameUnexpected,
         "frame after the trailers"},
        {"DATA after the trailers",
         false,
         {{0, headers(get_request()) + headers({{"x-t", "1"}}) + data("x")}},
         kH3FrameUnexpected,
         "frame after the trailers"},
        {"section with a static index beyond the table",
         false,
         {{0, frame(kH3FrameHeaders, std::string("\x00\x00\xff\x24", 4))}},
         kQpackDecompressionFailed,
         "bad QPACK field section"},
        {"empty section",
         false,
         {{0, frame(kH3FrameHeaders, "")}},
         kQpackDecompressionFailed,
         "bad QPACK field section"},
        // Response streams.
        {"DATA before the response head",
         true,
         {{kRequest, data("x")}},
         kH3FrameUnexpected,
         "DATA before response HEADERS"},
        {"DATA after an interim head",
         true,
         {{kRequest, response(100) + data("x")}},
         kH3FrameUnexpected,
         "DATA before response HEADERS"},
        {"PUSH_PROMISE",
         true,
         {{kRequest, frame(kH3FramePushPromise, varint(0) + "xx")}},
         kH3IdError,
         "PUSH_PROMISE for disabled push"},
        {"PUSH_PROMISE empty",
         true,
         {{kRequest, frame(kH3FramePushPromise, "")}},
         kH3FrameError,
         "malformed PUSH_PROMISE"},
        {"PUSH_PROMISE cut inside its push ID",
         true,
         {{kRequest, frame(kH3FramePushPromise, std::string("\x80\x00", 2))}},
         kH3FrameError,
         "malformed PUSH_PROMISE"},
        {"SETTINGS on a response stream",
         true,
         {{kRequest, frame(kH3FrameSettings, "")}},
         kH3FrameUnexpected,
         "control frame on a response stream"},
        {"CONTINUATION on a response stream",
         true,
         {{kRequest, response(200) + frame(0x9, "")}},
         kH3FrameUnexpected,
         "HTTP/2-only frame type"},
        {"server-initiated bidirectional stream",
         true,
         {{5, response(200)}},
         kH3StreamCreationError,
         "server-initiated bidirectional stream"},
    };
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (bytewise ? " (bytewise)" : ""));
            // A connection error stays with its layer, so each run needs a new one; a shared layer
            // would report the error of the previous case.
            std::unique_ptr<Layer> l = fresh(c.client);
            size_t at = 0;
            EXPECT_EQ(run_steps(*l, c.steps, bytewise, &at), Error::H3Error);
            // Shows that the steps before the last were accepted, for example that the first
            // control stream in "a second control stream" raised nothing.
            EXPECT_EQ(at, c.steps.size() - 1);
            // HTTP/3's own codes here lie in the 0x100 range and the QPACK ones start at 0x200.
            // The cause check below uses that boundary to decide whether the underlying error
            // should be H3Error itself or a more specific kind.
            EXPECT_EQ(l->code(), c.code);
            EXPECT_EQ(l->reason(), c.reason);
            // QPACK failures keep their own kind behind H3Error.
            EXPECT_EQ(h3_error_cause(*l->l) == Error::H3Error, c.code < 0x200);
            // Sticky.
            EXPECT_EQ(l->feed(c.client ? 7 : 14, "x"), Error::H3Error);
            // The failure must block what the application tries to send as well as what the peer
            // sends. The feed just above uses stream 7 or 14, which no case touches, so its error
            // cannot come from that stream's own state.
            EXPECT_EQ(h3_send_goaway(*l->l, 0), Error::H3Error);
        }
    }
}

// Malformed messages reset their stream with H3_MESSAGE_ERROR (or the code
// the rule names); the connection goes on.
TEST(H3LayerErrors, MalformedMessagesResetOnlyTheirStream) {
    // One message on stream 0 that breaks a rule about messages, not about framing, so the layer
    // itself must keep working.
    struct Case {
        const char* what;
        bool client;
        std::string bytes; // on stream 0
        // Decides more than the end of the input: without FIN the layer must also ask the peer to
        // stop sending.
        bool fin;
        uint64_t code;
        // Counts what the application may see before the violation, leaving out RstStream. A
        // rejected head gives 0, rejected trailers after a good head give 1, and a short body
        // gives 2, the head and its data.
        size_t events; // events queued for the stream before the reset
    };
    // Announces a field section one byte over the limit of 65536 and sends none of it, so the
    // layer must reject it on the frame header without waiting for the payload.
    const std::string big = varint(kH3FrameHeaders) + varint(65537);
    // 1100 static references to accept-encoding: gzip, deflate, br (index
    // 31; 15 + 17 + 32 bytes each): 1102 bytes that decode to 70400, above
    // the local maximum field section size of 65536.
    const std::string decodes_big =
        frame(kH3FrameHeaders, std::string(2, '\0') + std::string(1100, '\xdf'));
    // Where the violation shows decides the event count. A body of "xy" against content-length 1
    // leaves just the head, even byte at a time, so the frame's announced length is judged before
    // its first byte is delivered. With "ab" and then "c" against content-length 2, the "ab" is in
    // order and counts. A head with content-length 3 that also ends the stream is refused before
    // the application hears of it.
    const Case cases[] = {
        // Request heads (RFC 9114 §4.3.1, §4.2).
        {"no :path", false, headers({{":method", "GET"}, {":scheme", "https"}}), false,
         kH3MessageError, 0},
        {"no :method", false, headers({{":scheme", "https"}, {":path", "/"}}), false,
         kH3MessageError, 0},
        {"unknown pseudo-header", false, headers(get_request("/", {{":foo", "1"}})), false,
         kH3MessageError, 0},
        {"pseudo-header after a field", false,
         headers({{":method", "GET"}, {"x", "1"}, {":scheme", "https"}, {":path", "/"}}), false,
         kH3MessageError, 0},
        {"repeated :method", false, headers(get_request("/", {{":method", "GET"}})), false,
         kH3MessageError, 0},
        {":protocol", false, headers(get_request("/", {{":protocol", "websocket"}})), false,
         kH3MessageError, 0},
        {"uppercase field name", false, headers(get_request("/", {{"X-Up", "1"}})), false,
         kH3MessageError, 0},
        {"connection-specific field", false, headers(get_request("/", {{"connection", "x"}})),
         false, kH3MessageError, 0},
        {"te other than trailers", false, headers(get_request("/", {{"te", "gzip"}})), false,
         kH3MessageError, 0},
        {"empty :authority", false,
         headers({{":method", "GET"}, {":scheme", "https"}, {":authority", ""}, {":path", "/"}}),
         false, kH3MessageError, 0},
        {"CONNECT with :path", false,
         headers({{":method", "CONNECT"}, {":authority", "h:1"}, {":path", "/"}}), false,
         kH3MessageError, 0},
        {"invalid content-length", false, headers(get_request("/", {{"content-length", "1x"}})),
         false, kH3MessageError, 0},
        {"NUL in a value", false, headers(get_request("/", {{"x", std::string("a\0b", 3)}})), false,
         kH3MessageError, 0},
        {"field section larger than announced", false, big, false, kH3MessageError, 0},
        {"head decoding larger than announced", false, decodes_big, false, kH3MessageError, 0},
        {"trailers decoding larger than announced", false, headers(get_request()) + decodes_big,
         false, kH3MessageError, 1},
        // Content-length (RFC 9114 §4.1.2).
        {"body shorter than content-length", false,
         headers(get_request("/", {{"content-length", "5"}})) + data("abc"), true, kH3MessageError,
         2},
        {"body longer than content-length", false,
         headers(get_request("/", {{"content-length", "2"}})) + data("ab") + data("c"), false,
         kH3MessageError, 2},
        {"head ends the stream with content-length", false,
         headers(get_request("/", {{"content-length", "3"}})), true, kH3MessageError, 0},
        // Trailers (RFC 9110 §6.5.1).
        {"pseudo-header in trailers", false, headers(get_request()) + headers({{":path", "/"}}),
         false, kH3MessageError, 1},
        {"content-type in trailers", false,
         headers(get_request()) + headers({{"content-type", "x"}}), false, kH3MessageError, 1},
        // Incomplete requests (RFC 9114 §4.1).
        {"stream ended before a head", false, "", true, kH3RequestIncomplete, 0},
        {"stream of unknown frames only", false, frame(0x21, "pad"), true, kH3RequestIncomplete, 0},
        // Responses.
        {"status 101", true, response(101), false, kH3MessageError, 0},
        {"status with a letter", true, headers({{":status", "2x0"}}), false, kH3MessageError, 0},
        {"content-length on 204", true, response(204, {{"content-length", "0"}}), false,
         kH3MessageError, 0},
        {"DATA on a 204", true, response(204) + data("x"), false, kH3MessageError, 1},
        {"trailers on a 304", true, response(304) + headers({{"x", "1"}}), false, kH3MessageError,
         1},
        {"response body longer than content-length", true,
         response(200, {{"content-length", "1"}}) + data("xy"), false, kH3MessageError, 1},
        {"stream ended after an interim head", true, response(103), true, kH3MessageError, 1},
        {"response decoding larger than announced", true, decodes_big, false, kH3MessageError, 0},
    };
    for (const Case& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (bytewise ? " (bytewise)" : ""));
            std::unique_ptr<Layer> l = fresh(c.client);
            const Error e =
                bytewise ? l->feed_bytewise(0, c.bytes, c.fin) : l->feed(0, c.bytes, c.fin);
            // A message error does not surface in the return value of feed; it is found in the
            // reset queued for the stream. Being an ASSERT, a failure here ends the whole test and
            // not just this case.
            ASSERT_EQ(e, Error::Ok);
            EXPECT_FALSE(h3_failed(*l->l));
            // Has to come before the two checks below, which look at the actions the layer has
            // handed out.
            l->take();
            EXPECT_EQ(l->reset_code(0), c.code);
            // Asking the peer to stop makes sense while it can still send. Once its FIN has
            // arrived there is nothing left to stop, so the expectation is the inverse of fin.
            EXPECT_EQ(l->stopped(0), !c.fin);
            std::vector<Ev> ev = l->drain();
            // What the application knew of the stream is followed by
            // RstStream; nothing after the violation is delivered.
            size_t before = 0;
            // RstStream is left out because it reports the violation itself; the remaining events
            // are what was delivered ahead of it.
            for (const Ev& v : ev)
                if (v.kind != EventKind::RstStream) before++;
            EXPECT_EQ(before, c.events);
            const bool known = c.client || c.events > 0;
            ASSERT_FALSE(ev.empty() && known);
            // An application knows a stream if it opened it, as the client did in fresh(), or if
            // it was given a Request event for it. A server application that saw no event must not
            // get a reset for a stream it has never heard of, so its queue stays empty.
            if (known) {
                EXPECT_EQ(ev.back().kind, EventKind::RstStream);
                EXPECT_EQ(ev.back().code, c.code);
            } else {
                EXPECT_TRUE(ev.empty());
            }
            // Matters most for the cases with FIN: a stream that ended too early must not look
            // like a finished message.
            for (const Ev& v : ev)
                EXPECT_NE(v.kind, EventKind::EndOfMessage);
            // The connection goes on: a later request is served.
            if (!c.client) {
                // Stream 4 is the next request stream a client may open. The head and FIN arrive
                // together, which gives two events, Request and EndOfMessage. A client layer is
                // left out because it would have to send another request first.
                ASSERT_EQ(l->feed(4, headers(get_request("/next")), true), Error::Ok);
                ev = l->drain();
                ASSERT_EQ(ev.size(), 2u);
                EXPECT_EQ(ev[0].path, "/next");
            }
        }
    }
}

// A head that waited for the encoder stream and then decodes larger than
// the local maximum field section size fails only its stream, as one that
// could be decoded at once does: reset with H3_MESSAGE_ERROR, its input
// dropped, Stream Cancellation for the peer's encoder; the entry it needed
// stays usable for the next request.
TEST(H3LayerErrors, SectionTooLargeAfterBlockingResetsOnlyItsStream) {
    // Both modes again, since the section can become decodable in the middle of a feed on another
    // stream.
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise);
        Layer l(false);
        // Required Insert Count 1 (wire value 2 with 128 entries), Base 1,
        // then 500 references to the entry to come (137 bytes each).
        const std::string blocked =
            frame(kH3FrameHeaders, std::string("\x02\x00", 2) + std::string(500, '\x80'));
        // The section refers to an entry that does not exist yet, so it can be neither decoded nor
        // measured. Waiting is not an error, and feed returns Ok.
        ASSERT_EQ(bytewise ? l.feed_bytewise(0, blocked) : l.feed(0, blocked), Error::Ok);
        l.take();
        // Nothing to reset at this point: the frame itself is about 500 bytes, far below the
        // limit, and its decoded size of 500 * 137 = 68500 is not known until the entry arrives.
        EXPECT_EQ(l.reset_code(0), 0u);
        // The client's encoder stream: capacity 4096, then x-big with a
        // 100-byte value (5 + 100 + 32 = 137).
        const std::string encoder = varint(kH3StreamQpackEncoder) + "\x3f\xe1\x1f" + "\x45x-big" +
                                    "\x64" + std::string(100, 'v');
        // The insert completes the missing entry, so stream 0 is decoded, found too large and
        // reset during a feed on stream 2. The error belongs to stream 0 and must not come back as
        // a failure of the encoder stream.
        ASSERT_EQ(bytewise ? l.feed_bytewise(2, encoder) : l.feed(2, encoder), Error::Ok);
        l.take();
        EXPECT_FALSE(h3_failed(*l.l));
        EXPECT_EQ(l.reset_code(0), kH3MessageError);
        // Stream 0 had no FIN, so the peer could still be sending and has to be told to stop.
        EXPECT_TRUE(l.stopped(0));
        // The server application was never told of the request, so there is no event, not even
        // RstStream.
        EXPECT_TRUE(l.drain().empty());
        // The decoder stream (type 0x03): Stream Cancellation for stream 0
        // (0x40), and the insert acknowledged (Insert Count Increment 1).
        std::string decoder;
        // Means "not found yet". QUIC stream ids are below 2^62, so no real stream can match this
        // value by accident.
        uint64_t decoder_id = UINT64_MAX;
        // Finds the layer's own decoder stream by its content and not by a fixed id: the first
        // write that starts with the type byte 0x03 marks it, and later writes to the same stream
        // are appended, since the bytes may be spread over several actions.
        for (const Act& a : l.actions) {
            if (a.kind != H3ActionKind::Write) continue;
            if (decoder_id == UINT64_MAX && !a.bytes.empty() && a.bytes[0] == '\x03')
                decoder_id = a.stream;
            if (a.stream == decoder_id) decoder += a.bytes;
        }
        // An exact comparison, so it also rules out a Section Acknowledgment (0x80 for stream 0),
        // which would tell the encoder that the dropped section had been processed.
        EXPECT_EQ(decoder, std::string("\x03\x40\x01", 3));
        // The next request refers to the entry once, within the limit.
        const std::string next =
            frame(kH3FrameHeaders, std::string("\x02\x00\xd1\xd7\xc1\x50\x01h\x80", 9));
        // The nine payload bytes are the prefix 02 00 as before, static entries 17 (:method GET),
        // 23 (:scheme https) and 1 (:path /), a literal :authority of "h", and 80 for the dynamic
        // entry. The entry has already arrived, so the request is decoded at once.
        ASSERT_EQ(l.feed(4, next, true), Error::Ok);
        const std::vector<Ev> ev = l.drain();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].kind, EventKind::Request);
        ASSERT_FALSE(ev[0].fields.empty());
        // The pseudo-headers are not in front of it in fields, which makes the regular field the
        // first one.
        EXPECT_EQ(ev[0].fields[0].first, "x-big");
        EXPECT_EQ(ev[0].fields[0].second, std::string(100, 'v'));
    }
}

// What the RFC says to ignore or tolerate is accepted.
TEST(H3LayerErrors, UnknownAndReservedElementsAreIgnored) {
    // A server layer shared by the steps down to the stream count, which depends on what each of
    // them leaves open.
    Layer s(false);
    // Reserved frame types of any length, an unknown setting, GOAWAY and
    // MAX_PUSH_ID on the control stream.
    const std::string ctl = control_preamble(varint(0x21) + varint(7) + varint(6) + varint(1000)) +
                            frame(0x21, std::string(5000, 'p')) + frame(0x40, "") +
                            frame(kH3FrameMaxPushId, varint(3)) +
                            frame(kH3FrameMaxPushId, varint(3)) + goaway(0);
    // Repeats MAX_PUSH_ID with the same value, 3: an error needs a decrease, so an equal value
    // passes.
    ASSERT_EQ(s.feed_bytewise(2, ctl), Error::Ok);
    // A reserved stream type carrying 1000 bytes is consumed silently.
    ASSERT_EQ(s.feed(6, uni(0x21) + std::string(1000, 'z')), Error::Ok);
    // A stream that ends before its type is dropped.
    ASSERT_EQ(s.feed(10, "\x40", true), Error::Ok);
    // Neither byte nor type, just a FIN. Like the cut type on stream 10, there is no stream type
    // yet to which a rule could apply.
    ASSERT_EQ(s.feed(14, "", true), Error::Ok);
    // A request with padding frames everywhere and empty DATA frames.
    const std::string req = frame(0x21, "x") + headers(get_request("/a?b=1")) + data("") +
                            frame(0x5e, std::string(300, 'q')) + data("body") + data("") +
                            frame(0x21, "") + headers({{"x-trailer", "t"}}) + frame(0x21, "x");
    // Fed byte at a time so that padding frames, frame headers and the body are all split, while
    // the events below must look as if nothing had been split.
    ASSERT_EQ(s.feed_bytewise(0, req, true), Error::Ok);
    ASSERT_FALSE(h3_failed(*s.l));
    // Passing true also consumes the body, which the check of the credited bytes for stream 0
    // below depends on. A plain drain() leaves the data to be consumed by the caller, as
    // PeerResets does.
    const std::vector<Ev> ev = s.drain(true);
    // Settings, GoAway, Request, one data event and EndOfMessage. MAX_PUSH_ID, padding and empty
    // DATA frames give no events, and the four body bytes come out as one piece although they
    // arrived one by one.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, EventKind::Settings);
    // The layer does not act on the unknown identifier 0x21, yet it is still listed for the
    // application along with the known one.
    ASSERT_EQ(ev[0].settings.size(), 2u);
    EXPECT_EQ(ev[0].settings[0].id, 0x21u);
    EXPECT_EQ(ev[0].settings[0].value, 7u);
    // Setting 6 is the maximum field section size, and it must reach the peer's stored limits as
    // well as the event.
    EXPECT_EQ(s.l->peer.max_field_section_size, 1000u);
    EXPECT_EQ(ev[1].kind, EventKind::GoAway);
    EXPECT_EQ(ev[1].code, 0u);
    EXPECT_EQ(ev[2].kind, EventKind::Request);
    EXPECT_EQ(ev[2].target, "/a?b=1");
    EXPECT_EQ(ev[2].path, "/a");
    EXPECT_EQ(ev[2].query, "b=1");
    // More frames follow the head, so the request cannot be marked as ended here.
    EXPECT_FALSE(ev[2].end_stream);
    EXPECT_EQ(ev[3].data, "body");
    EXPECT_EQ(ev[4].kind, EventKind::EndOfMessage);
    EXPECT_EQ(ev[4].fields, (Fields{{"x-trailer", "t"}}));
    s.take();
    // The type 0x21 fits in one byte, so 1 + 1000. Skipped bytes must be credited too, or ignored
    // input would slowly use up the connection's flow control window.
    EXPECT_EQ(s.consumed(6), 1001u);
    EXPECT_EQ(s.consumed(2), ctl.size());
    // The single byte of the type that was cut off by the FIN.
    EXPECT_EQ(s.consumed(10), 1u);
    // Every byte of the request was credited once the body was consumed.
    EXPECT_EQ(s.consumed(0), req.size());
    // The control stream, the unknown stream and the request, which waits
    // for its response, remain.
    EXPECT_EQ(h3_stream_count(*s.l), 3u);
    // GOAWAY ids may go down; a client request that ends with its head
    // carries end_stream.
    Layer c(true);
    uint64_t id = 0;
    ASSERT_EQ(send_request(c, "GET", "/", {{"host", "h"}}, &id), Error::Ok);
    // 8, then 4, then 4 again: going down and repeating are both allowed, and each id is a
    // multiple of 4, as the id of a client request stream must be.
    ASSERT_EQ(c.feed(3, kServerControl + goaway(8) + goaway(4) + goaway(4)), Error::Ok);
    Layer s2(false);
    ASSERT_EQ(s2.feed(0, headers(get_request())), Error::Ok);
    // An empty feed that carries just the FIN must end the request, although its head has already
    // been processed.
    ASSERT_EQ(s2.feed(0, "", true), Error::Ok);
    const std::vector<Ev> e2 = s2.drain();
    ASSERT_EQ(e2.size(), 2u);
    EXPECT_FALSE(e2[0].end_stream); // the FIN came later
    // Head and FIN in one call, so the end is known when the Request event is made. EndOfMessage
    // still follows as an event of its own, with no fields because there were no trailers.
    ASSERT_EQ(s2.feed(4, headers(get_request()), true), Error::Ok);
    const std::vector<Ev> e3 = s2.drain();
    ASSERT_EQ(e3.size(), 2u);
    EXPECT_TRUE(e3[0].end_stream);
    EXPECT_EQ(e3[1].kind, EventKind::EndOfMessage);
    EXPECT_TRUE(e3[1].fields.empty());
}

// A stream reset by the peer: the control and QPACK streams are critical;
// other unidirectional streams and requests may be reset at any point.
TEST(H3LayerErrors, PeerResets) {
    // 0 is the control stream, 2 the QPACK encoder stream and 3 the decoder stream. Each gets its
    // own layer because the reset breaks the connection.
    for (uint64_t type : {0u, 2u, 3u}) {
        Layer s(false);
        // The type alone makes the stream critical: the control stream has not yet sent its
        // SETTINGS when it is reset.
        ASSERT_EQ(s.feed(2, uni(type)), Error::Ok);
        EXPECT_EQ(h3_stream_reset(*s.l, 2, 0), Error::H3Error);
        EXPECT_EQ(s.code(), kH3ClosedCriticalStream);
    }
    Layer s(false);
    ASSERT_EQ(s.feed(6, uni(0x21, "abc")), Error::Ok);
    // Half of a two-byte type. The layer cannot know yet what the stream would have become, so the
    // reset is accepted.
    ASSERT_EQ(s.feed(10, "\x40"), Error::Ok);
    ASSERT_EQ(h3_stream_reset(*s.l, 6, 0), Error::Ok);
    ASSERT_EQ(h3_stream_reset(*s.l, 10, 0), Error::Ok);
    ASSERT_EQ(h3_stream_reset(*s.l, 99 * 4, 0), Error::Ok); // unknown: nothing to do
    // A reset stream must be forgotten, and resetting the unknown stream 396 must not create an
    // entry for it.
    EXPECT_EQ(h3_stream_count(*s.l), 0u);
    // A request reset in the middle of a frame: what the layer held is
    // credited, the DATA the application holds stays its to consume.
    // DATA "abc", DATA "de", and trailers of 5 bytes cut after 2 (held,
    // not credited).
    const std::string part =
        headers(get_request()) + data("abc") + data("de") + varint(1) + varint(5) + "ab";
    ASSERT_EQ(s.feed(0, part), Error::Ok);
    ASSERT_EQ(h3_stream_reset(*s.l, 0, kH3RequestCancelled), Error::Ok);
    // The second reset of the same stream must change nothing; the three events counted below
    // include a single RstStream.
    ASSERT_EQ(h3_stream_reset(*s.l, 0, kH3RequestCancelled), Error::Ok);
    std::vector<Ev> ev = s.drain();
    // Request, the two DATA payloads joined as "abcde", and RstStream. The trailers were cut off,
    // so they give no event.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].data, "abcde");
    EXPECT_EQ(ev[2].kind, EventKind::RstStream);
    EXPECT_EQ(ev[2].code, kH3RequestCancelled);
    s.take();
    // The 5 bytes still missing are the body, "abc" and "de", which the application has not
    // consumed. The frame headers and the two held trailer bytes are already credited.
    EXPECT_EQ(s.consumed(0), part.size() - 5);
    // Consuming must still work after the reset, since otherwise the credit for these 5 bytes
    // would be lost to the connection.
    ASSERT_EQ(h3_consume_data(*s.l, 0, 5), Error::Ok);
    s.take();
    EXPECT_EQ(s.consumed(0), part.size());
    // Our own critical streams may not be stopped.
    ASSERT_EQ(h3_ensure_control_stream(*s.l), Error::Ok);
    // Stream 3 is the first unidirectional stream a server opens, so after the call above it is
    // the layer's own control stream. This step comes last because it leaves the layer failed.
    EXPECT_EQ(h3_stream_stop_sending(*s.l, 3, 0), Error::H3Error);
    EXPECT_EQ(s.code(), kH3ClosedCriticalStream);
}

// Every cut of a valid control stream and of a valid request stream, ended
// there with FIN: inside a frame it is H3_FRAME_ERROR, between frames the
// stream's own end rule applies.
TEST(H3LayerErrors, EveryTruncationWithFin) {
    // Split into pieces so that the frame ends can be computed. The values 400, 16384 and 70000
    // need varints of more than one byte, which puts some cuts inside a number and not just
    // between fields.
    const std::vector<std::string> ctl_frames = {
        uni(0), frame(kH3FrameSettings, varint(6) + varint(16384)), goaway(400),
        frame(kH3FrameMaxPushId, varint(70000)), frame(0x21, "xyz")};
    // The content-length of 4 is met by "ab" and "cd" together, with padding between them, so a
    // cut before "cd" leaves the body short.
    const std::vector<std::string> req_frames = {
        headers(get_request("/", {{"content-length", "4"}})), data("ab"), frame(0x21, ""),
        data("cd"), headers({{"x-t", "v"}})};
    for (bool control : {true, false}) {
        const std::vector<std::string>& frames = control ? ctl_frames : req_frames;
        std::string whole;
        // Offsets at which no frame is open. 0 is included because an empty stream is not cut
        // inside anything.
        std::set<size_t> bounds = {0};
        for (const std::string& f : frames) {
            whole += f;
            bounds.insert(whole.size());
        }
        // Runs up to and including the full length, so the uncut stream is covered as well.
        for (size_t cut = 0; cut <= whole.size(); cut++) {
            SCOPED_TRACE(testing::Message() << (control ? "control " : "request ") << cut);
            Layer s(false);
            const Error e = s.feed(control ? 2 : 0, whole.substr(0, cut), true);
            const bool boundary = bounds.count(cut) != 0;
            if (control) {
                // Has to be tested before the boundary rule, because 0 is a boundary too but the
                // stream has no type yet and so is not critical.
                if (cut == 0) {
                    EXPECT_EQ(e, Error::Ok); // ended before its type: dropped
                } else if (!boundary) {
                    EXPECT_EQ(e, Error::H3Error);
                    EXPECT_EQ(s.code(), kH3FrameError);
                } else {
                    // Holds even right after the type byte: a control stream that ends there is
                    // reported as closed, not as lacking its SETTINGS.
                    EXPECT_EQ(e, Error::H3Error);
                    EXPECT_EQ(s.code(), kH3ClosedCriticalStream);
                }
                continue;
            }
            if (!boundary) {
                EXPECT_EQ(e, Error::H3Error);
                EXPECT_EQ(s.code(), kH3FrameError);
                EXPECT_EQ(s.reason(), "stream ended with a truncated HTTP/3 frame");
                continue;
            }
            // Between frames the connection survives whatever the message lacks; the verdict is in
            // the stream's reset code.
            ASSERT_EQ(e, Error::Ok);
            s.take();
            // Complete only with the whole body (4 bytes): otherwise a
            // content-length mismatch or an incomplete request.
            const bool complete = cut >= whole.size() - frames.back().size();
            // 0 stands for no reset. Cuts after the head, after "ab" and after the padding leave
            // fewer than 4 body bytes and give the message error. A cut after "cd" is already
            // complete, since trailers are optional, and so is the whole stream.
            const uint64_t want = cut == 0 ? kH3RequestIncomplete : complete ? 0 : kH3MessageError;
            EXPECT_EQ(s.reset_code(0), want);
            const std::vector<Ev> ev = s.drain();
            // Tests both directions: a complete request must end with EndOfMessage, and an
            // incomplete one must not. The check for an empty queue comes first because back() on
            // an empty vector is undefined.
            EXPECT_EQ(!ev.empty() && ev.back().kind == EventKind::EndOfMessage, complete);
        }
    }
}
