// The HTTP/2 conformance checklist (../shared/conformance/h2spec-testlist.tsv,
// server and client requirements). Every checklist row is named by its
// suite, section and position in that section ("http2 5.1/6": the sixth
// "http2" row of section 5.1, "client 6.3/1") and is either a row of the
// tables below or a line of kElsewhere saying which test covers it or why it
// cannot be checked here; EveryChecklistRowIsAccountedFor reads the
// checklist and holds the tables to it.
//
// Each table row feeds frames to an engine that has finished its preface
// exchange and states the outcome: a connection error with its GOAWAY code,
// a stream error with the RST_STREAM the engine writes, or normal processing
// with the events expected. Where the outcome is not the one the
// requirement's wording names, the row says why.
#include "common/huffman.h"
#include "h2_test_util.h"
#include "tests/cpp/support/shared_input.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace h2test;

namespace {

// Picks which of three checks run applies to a row. Ok wants neither GOAWAY nor RST_STREAM and
// compares the events. ConnError wants the engine to have failed and a GOAWAY carrying the row's
// code. StreamError wants RST_STREAM with the row's code while the engine itself goes on without
// an error and writes no GOAWAY.
enum class Outcome { Ok, ConnError, StreamError };

// One case, played on an endpoint made for it alone: setup brings the streams into the wanted
// state, then the reaction to bytes is judged. It stays a plain aggregate because the three
// builder functions fill it by position; a member added in the middle would shift their values, so
// new ones belong at the end with a default.
struct Row {
    // EveryChecklistRowIsAccountedFor compares this text with ids it builds from the checklist, so
    // the spelling must match exactly: one space between suite and section, a slash, then a count
    // from 1.
    std::string id; // checklist row ("suite section/n"), or "-" for an extra check
    std::string what;
    // Events and output of this part are thrown away, so a frame whose effect is to be checked
    // must go into bytes instead. Empty means that the row starts right after the fixture's own
    // opening steps.
    std::string setup; // fed first; its events are drained
    // Goes to the engine in a single feed call, even when it holds several frames. A row that
    // needs the first frame handled in an earlier read puts that frame into setup.
    std::string bytes;
    Outcome outcome = Outcome::Ok;
    // Stays 0 in ok rows, where run compares no code.
    uint32_t code = 0;               // GOAWAY or RST_STREAM code
    // Compared as a whole and in order, so an empty list claims that the bytes surface no event at
    // all, as for PRIORITY or an unknown frame type. Empty DATA with END_STREAM counts as
    // EndOfMessage alone, and so do trailers: "generic 4/4" expects Request, Data, EndOfMessage.
    // Error rows leave the list empty and run does not look at it.
    std::vector<EventKind> events{}; // for Outcome::Ok: the kinds expected from `bytes`
    // A server answers each request at once (204 with END_STREAM) as its
    // EndOfMessage is handed out, in the setup and in `bytes`.
    bool answer = false;
    std::string note{}; // why the outcome differs from the requirement's wording

    // Callable on a temporary only, so it can be chained straight onto conn_row or stream_row
    // inside the table. The returned reference points at that same temporary, which lives until
    // the end of the full expression; the list element has been moved out of it by then. Binding
    // the result to a reference that is kept longer would leave it dangling.
    Row&& answered() && {
        answer = true;
        // Inside the function *this is an lvalue even though the method is &&-qualified, so the
        // move is needed for the result to bind to Row&& and for the list element to be moved
        // rather than copied.
        return std::move(*this);
    }
    // Chains like answered() and in either order with it, as "http2 5.1/11" does with
    // .answered().because(...). The text changes nothing in the check: run still holds the engine
    // to the outcome and code given to the builder.
    Row&& because(std::string n) && {
        note = std::move(n);
        return std::move(*this);
    }
};

// Builds a row that expects normal processing. The events have no default here, so a row that
// expects none has to say so with {}.
Row ok_row(std::string id, std::string what, std::string setup, std::string bytes,
           std::vector<EventKind> events) {
    // Positional initialisation: the order must follow the members of Row up to events. The two
    // members after it, answer and note, keep their defaults and are set through answered() and
    // because().
    return Row{std::move(id),    std::move(what), std::move(setup),
               std::move(bytes), Outcome::Ok,     0,
               std::move(events)};
}

// Builds a row that expects the whole connection to fail; code is the one the GOAWAY must carry.
Row conn_row(std::string id, std::string what, std::string setup, std::string bytes,
             uint32_t code) {
    // Stops at code, which leaves events empty, answer false and note empty.
    return Row{std::move(id),    std::move(what),    std::move(setup),
               std::move(bytes), Outcome::ConnError, code};
}

// Builds a row that expects the connection to survive; code is the one in RST_STREAM. The choice
// between this and conn_row is the point of many rows: WINDOW_UPDATE of 0 is a stream error on
// stream 1 ("http2 6.9/2") and a connection error on stream 0 ("http2 6.9/1").
Row stream_row(std::string id, std::string what, std::string setup, std::string bytes,
               uint32_t code) {
    return Row{std::move(id),    std::move(what),      std::move(setup),
               std::move(bytes), Outcome::StreamError, code};
}

// Feeds the bytes in one piece, then pulls events until the engine asks for more data or fails,
// and returns the kinds in the order they came. Whether the engine failed is not part of the
// result: the caller reads it from ep.last_error afterwards.
std::vector<EventKind> feed_and_drain(Endpoint& ep, const std::string& bytes, bool answer) {
    // Holds for malformed bytes as well. A protocol violation is expected to show up when next()
    // works through the input, not when the bytes are handed over.
    EXPECT_EQ(ep.feed(bytes), Error::Ok);
    std::vector<EventKind> kinds;
    for (;;) {
        Ev v = ep.next();
        // An event that comes back together with an error is dropped, so kinds holds what was
        // delivered before the failure. NeedData is the normal end of the loop and is not recorded
        // either.
        if (!ok(ep.last_error) || v.kind == EventKind::NeedData) break;
        kinds.push_back(v.kind);
        // The answer goes out between two next() calls, before the following frame in the same
        // bytes is parsed. That order makes two rows differ: with both HEADERS in one feed ("http2
        // 5.1/6", the answered row) the second gets RST_STREAM, while the same HEADERS in a later
        // feed ("http2 5.1/12") gets GOAWAY.
        if (answer && v.kind == EventKind::EndOfMessage) {
            // The final true ends the response with its head. As the request has ended too, both
            // directions are finished and the stream is closed, which is the state the "closed:"
            // rows with answered() need.
            EXPECT_EQ(h2_send_response(*ep.e, *ep.w, v.stream_id, 204, nullptr, 0, true),
                      Error::Ok);
        }
    }
    return kinds;
}

// Plays one row on an endpoint that has had its opening exchange. It returns void because the
// ASSERT macros need that. They leave this function alone, so after a failed row the loop in the
// calling test goes on with the next one.
void run(Endpoint& ep, const Row& r) {
    // Puts the row's id and description on each failure reported while this scope lives, including
    // those raised inside feed_and_drain. Without it a failure would point at a line shared by all
    // rows.
    SCOPED_TRACE(r.id + ": " + r.what);
    if (!r.setup.empty()) {
        feed_and_drain(ep, r.setup, r.answer);
        // A setup that kills the connection would leave a failed engine, and a ConnError row could
        // then pass for the wrong reason. The row stops here instead.
        ASSERT_EQ(ep.last_error, Error::Ok);
        // Drops what the engine wrote during the setup, such as the 204 of an answered row.
        // Otherwise a frame from the setup could be taken for the reaction to bytes.
        ep.take_output();
    }
    // With answer set, responses go out here too, so the frames read below may include the
    // engine's own HEADERS. That does no harm to the checks, which look for GOAWAY and RST_STREAM
    // by type.
    std::vector<EventKind> kinds = feed_and_drain(ep, r.bytes, r.answer);
    // goaway and rst point into this vector, so it has to stay alive and unchanged until the
    // switch is done.
    auto fs = ep.take_frames();
    // A null result means that no such frame was written; the checks below rely on that for both
    // pointers.
    const Frame* goaway = find_frame(fs, kH2Goaway);
    const Frame* rst = find_frame(fs, kH2RstStream);
    switch (r.outcome) {
    // Other frames the engine may write, such as acknowledgements, are not judged here; the row
    // speaks about errors and events.
    case Outcome::Ok:
        EXPECT_EQ(ep.last_error, Error::Ok) << kind_name(ep.last_error);
        EXPECT_EQ(goaway, nullptr);
        EXPECT_EQ(rst, nullptr);
        EXPECT_EQ(kinds, r.events);
        break;
    case Outcome::ConnError:
        // Which error the engine reports locally is left open. What the peer gets to see, the code
        // inside GOAWAY, is compared exactly.
        EXPECT_NE(ep.last_error, Error::Ok);
        // Fatal, unlike the check before it, because the next line dereferences the pointer.
        ASSERT_NE(goaway, nullptr);
        // A GOAWAY payload begins with the last stream id in octets 0 to 3; the error code follows
        // at offset 4.
        EXPECT_EQ(goaway->u32(4), r.code);
        break;
    case Outcome::StreamError:
        // A stream error must leave the connection usable, so both a failed engine and a GOAWAY
        // count as wrong here, even if the RST_STREAM is right.
        EXPECT_EQ(ep.last_error, Error::Ok) << kind_name(ep.last_error);
        EXPECT_EQ(goaway, nullptr);
        ASSERT_NE(rst, nullptr);
        // The payload of RST_STREAM is nothing but the 4-octet error code, so it is read from the
        // start and not from offset 4 as with GOAWAY.
        EXPECT_EQ(rst->u32(), r.code);
        break;
    }
}

const Fields kPost{{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {":authority", "x"}};
// The smallest valid response head: :status is the one pseudo-header a response needs.
const Fields kStatus200{{":status", "200"}};

// HEADERS of a GET on stream 1. With end false the stream stays open; with end true the client's
// side is finished, which the server sees as half-closed (remote). Adding answered() to a row with
// end true takes the stream on to closed.
std::string open1(bool end = false) {
    return headers(1, get_req(), end);
}

// The weight octet holds the weight minus one: the default 15 means 16, and the rows for weights 1
// and 256 pass 0 and 255. The top bit of dependency is the exclusive flag, so 0x80000001u means
// exclusively dependent on stream 1. Passing the same number as id and dependency gives the
// self-dependency rows.
std::string priority(uint32_t id, uint32_t dependency, uint8_t weight = 15) {
    // Four octets of dependency and one of weight give the 5 octets a PRIORITY payload must have.
    // Rows that need a wrong length build the frame themselves, with 4 octets on the server side
    // and 6 on the client side.
    return frame(kH2Priority, 0, id, u32be(dependency) + std::string(1, char(weight)));
}

// Huffman-codes s in two passes: the first measures, the second writes.
std::string huffman(const std::string& s) {
    ByteSpan in(s.data(), s.size());
    // The string must have its full size before encoding, since the encoder writes through a bare
    // pointer and cannot grow it. The whole string is returned untrimmed, so the measured length
    // has to be exact.
    std::string out(huffman_encoded_length(in), '\0');
    huffman_encode(in, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// An HPACK string literal (RFC 7541 §5.2) shorter than 127 bytes.
std::string lit(const std::string& s, bool huff = false) {
    // Encoded before the length octet is built, because HPACK counts the octets that are sent and
    // not the characters of the original text.
    const std::string body = huff ? huffman(s) : s;
    // The top bit of the first octet marks Huffman coding and the low 7 bits hold the length. A
    // value of 127 there would announce further length octets, hence the limit. lit("x") gives 01
    // 78. With huff set, the 7-bit code 1111001 is padded with a one to f3, and the result is 81
    // f3.
    return std::string(1, char((huff ? 0x80 : 0) | body.size())) + body;
}

// A request head (:method GET, :scheme http, :path / as static indexed
// fields) whose :authority, or an extra field when the representation names
// a new one, uses the HPACK representation under test (RFC 7541 §6).
std::string hpack_request(const std::string& representation, const std::string& prefix = "") {
    // prefix comes before the indexed fields because HPACK allows a table size update at the start
    // of a block only. "generic 5/14" passes 3f e1 1f: 31 from the 5-bit prefix, plus 97, plus 31
    // * 128, which is 4096, the default table size. END_STREAM on the frame is why these rows
    // expect EndOfMessage right after Request. Representations holding a NUL need an explicit
    // length in the caller, or the string would end there.
    return frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
                 prefix + "\x82\x86\x84" + representation);
}

// Builds the table afresh on each call, for the test that runs it and for the one that checks its
// ids. Stream 1 is idle unless a row's setup opens it: open1() leaves it open, open1(true)
// half-closed (remote), open1() + rst1 closed by reset, and open1(true) with answered() closed by
// both sides ending. Several rows send the same bytes and differ in this state alone, so the setup
// decides between a stream error and a connection error.
std::vector<Row> server_rows() {
    using K = EventKind;
    // Serves in two roles: as the frame under test in "generic 3.4/1", and behind open1() in a
    // setup to close stream 1. Alone on an idle stream it would be a connection error, as "http2
    // 5.1/2" shows.
    const std::string rst1 = frame(kH2RstStream, 0, 1, u32be(8));
    // Setup for "http2 5.1.2/1": as many open requests as the server allows at once. The HEADERS
    // that follow in bytes are the 129th and must be refused.
    std::string streams128;
    // Client streams have odd ids that must rise, so i from 0 to 127 gives 1, 3, up to 255, and
    // the row goes on with 257. The requests are sent without END_STREAM to keep the streams open
    // and counted. A change of the server's limit means changing this count and that id together.
    for (uint32_t i = 0; i < 128; i++)
        streams128 += headers(1 + 2 * i, get_req(), false);
    // Some literals are cut in two on purpose: in "\x03" "b..." the b would otherwise be read as
    // another hex digit, and in "\0" "12345678" the octal escape would swallow the first digits.
    // An explicit length keeps embedded NULs. The window rows work at the edge: 0x7fffffff - 65535
    // lifts the initial window of 65535 to exactly 2^31-1, and the increment of 1 after it
    // overflows. Of the HPACK rows, 0xbe names index 62, the first beyond the 61 static entries,
    // while the dynamic table is still empty.
    std::vector<Row> rows = {
        // generic suite: the normal exchanges
        ok_row("generic 2/1", "PRIORITY on an idle stream", "", priority(9, 0), {}),
        ok_row("generic 2/2", "WINDOW_UPDATE on a half-closed (remote) stream", open1(true),
               frame(kH2WindowUpdate, 0, 1, u32be(1)), {K::WindowUpdate}),
        ok_row("generic 2/3", "PRIORITY on a half-closed (remote) stream", open1(true),
               priority(1, 0), {}),
        ok_row("generic 2/4", "RST_STREAM on a half-closed (remote) stream", open1(true),
               frame(kH2RstStream, 0, 1, u32be(8)), {K::RstStream}),
        ok_row("generic 2/5", "PRIORITY on a closed stream", open1() + rst1, priority(1, 0), {}),
        ok_row("generic 3.1/1", "DATA", headers(1, kPost, false), data(1, "x", true),
               {K::Data, K::EndOfMessage}),
        ok_row("generic 3.1/2", "multiple DATA frames", headers(1, kPost, false),
               data(1, "a") + data(1, "b") + data(1, "", true),
               {K::Data, K::Data, K::EndOfMessage}),
        ok_row("generic 3.1/3", "DATA frames with padding", headers(1, kPost, false),
               data(1, "a") + frame(kH2Data, kH2FlagPadded | kH2FlagEndStream, 1,
                                    std::string("\x03"
                                                "b\0\0\0",
                                                5)),
               {K::Data, K::Data, K::EndOfMessage}),
        ok_row("generic 3.2/1", "HEADERS", "", open1(true), {K::Request, K::EndOfMessage}),
        ok_row("generic 3.2/2", "HEADERS with padding", "",
               frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream | kH2FlagPadded, 1,
                     "\x03" + block(get_req()) + std::string(3, '\0')),
               {K::Request, K::EndOfMessage}),
        ok_row(
            "generic 3.2/3", "HEADERS with padding and priority", "",
            frame(kH2Headers,
                  kH2FlagEndHeaders | kH2FlagEndStream | kH2FlagPadded | kH2FlagPriority, 1,
                  std::string("\x02\x80\0\0\x03\x10", 6) + block(get_req()) + std::string(2, '\0')),
            {K::Request, K::EndOfMessage}),
        ok_row("generic 3.3/1", "PRIORITY of weight 1", "", priority(3, 0, 0), {}),
        ok_row("generic 3.3/2", "PRIORITY of weight 256", "", priority(3, 0, 255), {}),
        ok_row("generic 3.3/3", "PRIORITY with a stream dependency", open1(), priority(3, 1), {}),
        ok_row("generic 3.3/4", "PRIORITY with an exclusive dependency", open1(),
               priority(3, 0x80000001u), {}),
        ok_row("generic 3.3/5", "PRIORITY for an idle stream, then HEADERS on a lower id", "",
               priority(9, 0) + headers(3, get_req(), true), {K::Request, K::EndOfMessage}),
        ok_row("generic 3.4/1", "RST_STREAM", open1(), rst1, {K::RstStream}),
        ok_row("generic 3.5/1", "SETTINGS", "", settings(setting(3, 100)), {K::Settings}),
        ok_row("generic 3.7/1", "PING", "", frame(kH2Ping, 0, 0, "abcdefgh"), {K::Ping}),
        ok_row("generic 3.8/1", "GOAWAY", "", frame(kH2Goaway, 0, 0, u32be(0) + u32be(0)),
               {K::GoAway}),
        ok_row("generic 3.9/1", "WINDOW_UPDATE on stream 0", "",
               frame(kH2WindowUpdate, 0, 0, u32be(1)), {K::WindowUpdate}),
        ok_row("generic 3.9/2", "WINDOW_UPDATE on stream 1", open1(),
               frame(kH2WindowUpdate, 0, 1, u32be(1)), {K::WindowUpdate}),
        ok_row("generic 3.10/1", "CONTINUATION", "",
               frame(kH2Headers, kH2FlagEndStream, 1, block(get_req()).substr(0, 3)) +
                   frame(kH2Continuation, kH2FlagEndHeaders, 1, block(get_req()).substr(3)),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 3.10/2", "multiple CONTINUATION frames", "",
               frame(kH2Headers, kH2FlagEndStream, 1, block(get_req()).substr(0, 3)) +
                   frame(kH2Continuation, 0, 1, block(get_req()).substr(3, 4)) +
                   frame(kH2Continuation, kH2FlagEndHeaders, 1, block(get_req()).substr(7)),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 4/1", "GET", "", open1(true), {K::Request, K::EndOfMessage}),
        ok_row("generic 4/2", "HEAD", "",
               headers(1, {{":method", "HEAD"}, {":scheme", "https"}, {":path", "/"}}, true),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 4/3", "POST", "",
               headers(1, kPost, false) + data(1, "body") + data(1, "", true),
               {K::Request, K::Data, K::EndOfMessage}),
        ok_row("generic 4/4", "POST with trailers", "",
               headers(1, kPost, false) + data(1, "body") + headers(1, {{"x-t", "1"}}, true),
               {K::Request, K::Data, K::EndOfMessage}),
        ok_row("generic 5/1", "indexed fields", "", hpack_request("\x41" + lit("x")),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/2", "incremental indexing, indexed name", "",
               hpack_request("\x41" + lit("www.example.com")), {K::Request, K::EndOfMessage}),
        ok_row("generic 5/3", "incremental indexing, indexed name, Huffman", "",
               hpack_request("\x41" + lit("www.example.com", true)), {K::Request, K::EndOfMessage}),
        ok_row("generic 5/4", "incremental indexing, new name", "",
               hpack_request("\x41\x01x\x40" + lit("x-new") + lit("v")),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/5", "incremental indexing, new name, Huffman", "",
               hpack_request("\x41\x01x\x40" + lit("custom-key", true) + lit("custom-value", true)),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/6", "without indexing, indexed name", "",
               hpack_request(std::string("\x01", 1) + lit("x")), {K::Request, K::EndOfMessage}),
        ok_row("generic 5/7", "without indexing, indexed name, Huffman", "",
               hpack_request(std::string("\x01", 1) + lit("x", true)),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/8", "without indexing, new name", "",
               hpack_request(std::string("\x41\x01x\x00", 4) + lit("x-new") + lit("v")),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/9", "without indexing, new name, Huffman", "",
               hpack_request(std::string("\x41\x01x\x00", 4) + lit("x-new", true) + lit("v", true)),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/10", "never indexed, indexed name", "", hpack_request("\x11" + lit("x")),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/11", "never indexed, indexed name, Huffman", "",
               hpack_request("\x11" + lit("x", true)), {K::Request, K::EndOfMessage}),
        ok_row("generic 5/12", "never indexed, new name", "",
               hpack_request("\x41\x01x\x10" + lit("x-new") + lit("v")),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/13", "never indexed, new name, Huffman", "",
               hpack_request("\x41\x01x\x10" + lit("x-new", true) + lit("v", true)),
               {K::Request, K::EndOfMessage}),
        ok_row("generic 5/14", "dynamic table size update", "",
               hpack_request("\x41\x01x", "\x3f\xe1\x1f"), {K::Request, K::EndOfMessage}),
        ok_row("generic 5/15", "several dynamic table size updates", "",
               hpack_request("\x41\x01x", "\x20\x3f\xe1\x1f"), {K::Request, K::EndOfMessage}),

        // hpack suite
        conn_row("hpack 2.3.3/1", "indexed field with an invalid index", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, "\xbe"),
                 kH2CompressionError),
        conn_row("hpack 2.3.3/2", "literal with an invalid name index", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, "\x7e\x01x"),
                 kH2CompressionError),
        conn_row(
            "hpack 4.2/1", "size update at the end of a block", "",
            frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, block(get_req()) + "\x20"),
            kH2CompressionError),
        conn_row("hpack 5.2/1", "Huffman padding longer than 7 bits", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
                       block(get_req()) + std::string("\x40\x01x\x82\x1f\xff", 6)),
                 kH2CompressionError),
        conn_row("hpack 5.2/2", "Huffman padding of zeros", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
                       block(get_req()) + std::string("\x40\x01x\x81\x18", 5)),
                 kH2CompressionError),
        conn_row("hpack 5.2/3", "Huffman string holding EOS", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
                       block(get_req()) + std::string("\x40\x01x\x84\xff\xff\xff\xff", 8)),
                 kH2CompressionError),
        conn_row("hpack 6.1/1", "indexed field with index 0", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1, std::string("\x80", 1)),
                 kH2CompressionError),
        conn_row("hpack 6.3/1", "size update above SETTINGS_HEADER_TABLE_SIZE", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
                       "\x3f\xe2\x1f" + block(get_req())),
                 kH2CompressionError),

        // http2 suite
        ok_row("http2 4.1/1", "unknown type", "", frame(0x16, 0, 0, "xx"), {}),
        ok_row("http2 4.1/2", "undefined flag", "", frame(kH2Ping, 0x16, 0, "12345678"), {K::Ping}),
        ok_row("http2 4.1/3", "reserved bit set", "",
               std::string("\0\0\x08\x06\0\x80\0\0\0"
                           "12345678",
                           17),
               {K::Ping}),
        ok_row("http2 4.2/1", "DATA of 2^14 octets", headers(1, kPost, false),
               data(1, std::string(16384, 'd')), {K::Data}),
        conn_row("http2 4.2/2", "DATA above the maximum frame size", headers(1, kPost, false),
                 data(1, std::string(16385, 'd')), kH2FrameSizeError),
        conn_row("http2 4.2/3", "HEADERS above the maximum frame size", "",
                 frame(kH2Headers, kH2FlagEndHeaders, 1, std::string(16385, '\0')),
                 kH2FrameSizeError),
        conn_row("http2 4.3/1", "invalid header block fragment", "",
                 frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream, 1,
                       "\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
                 kH2CompressionError),
        conn_row("http2 4.3/2", "PRIORITY inside a header block", "",
                 frame(kH2Headers, 0, 1, block(get_req())) + priority(1, 0), kH2ProtocolError),
        conn_row("http2 4.3/3", "HEADERS to another stream inside a header block", "",
                 frame(kH2Headers, 0, 1, block(get_req())) + headers(3, get_req(), true),
                 kH2ProtocolError),
        conn_row("http2 5.1/1", "idle: DATA", "", data(1, "x"), kH2ProtocolError),
        conn_row("http2 5.1/2", "idle: RST_STREAM", "", frame(kH2RstStream, 0, 1, u32be(8)),
                 kH2ProtocolError),
        conn_row("http2 5.1/3", "idle: WINDOW_UPDATE", "", frame(kH2WindowUpdate, 0, 1, u32be(1)),
                 kH2ProtocolError),
        conn_row("http2 5.1/4", "idle: CONTINUATION", "",
                 frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError),
        stream_row("http2 5.1/5", "half closed (remote): DATA", open1(true), data(1, "x"),
                   kH2StreamClosed),
        stream_row("http2 5.1/6", "half closed (remote): HEADERS", open1(true),
                   headers(1, {{"x", "1"}}, true), kH2StreamClosed),
        stream_row("http2 5.1/6",
                   "half closed (remote): a second HEADERS in the same read as the first, "
                   "the first answered and its stream gone before the second is parsed",
                   "", open1(true) + open1(true), kH2StreamClosed)
            .answered(),
        conn_row("http2 5.1/7", "half closed (remote): CONTINUATION", open1(true),
                 frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError)
            .because("RFC 9113 §6.10: CONTINUATION without HEADERS; the suite accepts "
                     "PROTOCOL_ERROR"),
        stream_row("http2 5.1/8", "closed: DATA after RST_STREAM", open1() + rst1, data(1, "x"),
                   kH2StreamClosed),
        stream_row("http2 5.1/9", "closed: HEADERS after RST_STREAM", open1() + rst1, open1(true),
                   kH2StreamClosed),
        conn_row("http2 5.1/10", "closed: CONTINUATION after RST_STREAM", open1() + rst1,
                 frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError)
            .because("RFC 9113 §6.10: CONTINUATION without HEADERS; the suite accepts "
                     "PROTOCOL_ERROR"),
        stream_row("http2 5.1/11", "closed: DATA", open1(true), data(1, "x"), kH2StreamClosed)
            .answered()
            .because("RFC 9113 §6.1 asks a stream error STREAM_CLOSED for DATA on a stream "
                     "not open; the suite counted this as passing"),
        conn_row("http2 5.1/12", "closed: HEADERS", open1(true), open1(true), kH2StreamClosed)
            .answered(),
        conn_row("http2 5.1/13", "closed: CONTINUATION", open1(true),
                 frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError)
            .answered()
            .because("RFC 9113 §6.10: CONTINUATION without HEADERS; the suite accepts "
                     "PROTOCOL_ERROR"),
        conn_row("http2 5.1.1/1", "even-numbered stream id", "", headers(2, get_req(), true),
                 kH2ProtocolError),
        conn_row("http2 5.1.1/2", "stream id below one used before", "",
                 headers(5, get_req(), true) + headers(3, get_req(), true), kH2ProtocolError),
        stream_row("http2 5.1.2/1", "more streams than SETTINGS_MAX_CONCURRENT_STREAMS", streams128,
                   headers(257, get_req(), true), kH2RefusedStream),
        stream_row("http2 5.3.1/1", "HEADERS depending on its own stream", "",
                   frame(kH2Headers, kH2FlagEndHeaders | kH2FlagEndStream | kH2FlagPriority, 1,
                         u32be(1) + "\xff" + block(get_req())),
                   kH2ProtocolError),
        stream_row("http2 5.3.1/2", "PRIORITY depending on its own stream", "", priority(1, 1),
                   kH2ProtocolError),
        conn_row("http2 5.4.1/1", "invalid PING closes the connection", "",
                 frame(kH2Ping, 0, 0, "123"), kH2FrameSizeError)
            .because("sans IO: the engine writes GOAWAY and fails; closing the transport is "
                     "the caller's"),
        conn_row("http2 5.4.1/2", "invalid PING gets GOAWAY", "", frame(kH2Ping, 0, 0, "123"),
                 kH2FrameSizeError),
        ok_row("http2 5.5/1", "unknown extension frame", "", frame(0xff, 0, 0, "ext"), {}),
        conn_row("http2 5.5/2", "unknown extension frame inside a header block", "",
                 frame(kH2Headers, 0, 1, block(get_req())) + frame(0xff, 0, 1, "ext"),
                 kH2ProtocolError),
        conn_row("http2 6.1/1", "DATA on stream 0", "", data(0, "x"), kH2ProtocolError),
        stream_row("http2 6.1/2", "DATA on a stream not open or half-closed (local)", open1(true),
                   data(1, "x"), kH2StreamClosed),
        conn_row("http2 6.1/3", "DATA with an invalid pad length", headers(1, kPost, false),
                 frame(kH2Data, kH2FlagPadded, 1,
                       std::string("\x06"
                                   "abcde",
                                   6)),
                 kH2ProtocolError),
        conn_row("http2 6.2/1", "HEADERS without END_HEADERS, then PRIORITY", "",
                 frame(kH2Headers, 0, 1, block(get_req())) + priority(1, 0), kH2ProtocolError),
        conn_row("http2 6.2/2", "HEADERS to another stream inside a header block", "",
                 frame(kH2Headers, 0, 1, block(get_req())) + headers(3, get_req(), true),
                 kH2ProtocolError),
        conn_row("http2 6.2/3", "HEADERS on stream 0", "", headers(0, get_req(), true),
                 kH2ProtocolError),
        conn_row("http2 6.2/4", "HEADERS with an invalid pad length", "",
                 frame(kH2Headers, kH2FlagPadded | kH2FlagEndHeaders, 1,
                       std::string("\x09"
                                   "abcd",
                                   5)),
                 kH2ProtocolError),
        conn_row("http2 6.3/1", "PRIORITY on stream 0", "", priority(0, 1), kH2ProtocolError),
        conn_row("http2 6.3/2", "PRIORITY of 4 octets", "",
                 frame(kH2Priority, 0, 1, std::string(4, '\0')), kH2FrameSizeError)
            .because("RFC 9113 §4.2: a frame size error on a frame that may change the "
                     "connection's state; the suite accepts GOAWAY"),
        conn_row("http2 6.4/1", "RST_STREAM on stream 0", "", frame(kH2RstStream, 0, 0, u32be(8)),
                 kH2ProtocolError),
        conn_row("http2 6.4/2", "RST_STREAM on an idle stream", "",
                 frame(kH2RstStream, 0, 5, u32be(8)), kH2ProtocolError),
        conn_row("http2 6.4/3", "RST_STREAM of 3 octets", open1(),
                 frame(kH2RstStream, 0, 1, std::string(3, '\0')), kH2FrameSizeError),
        conn_row("http2 6.5/1", "SETTINGS ACK with a payload", "",
                 frame(kH2Settings, kH2FlagAck, 0, setting(1, 1)), kH2FrameSizeError),
        conn_row("http2 6.5/2", "SETTINGS on a stream", "", frame(kH2Settings, 0, 1, setting(1, 1)),
                 kH2ProtocolError),
        conn_row("http2 6.5/3", "SETTINGS length not a multiple of 6", "",
                 frame(kH2Settings, 0, 0, "abc"), kH2FrameSizeError),
        conn_row("http2 6.5.2/1", "ENABLE_PUSH other than 0 or 1", "", settings(setting(2, 2)),
                 kH2ProtocolError),
        conn_row("http2 6.5.2/2", "INITIAL_WINDOW_SIZE above 2^31-1", "",
                 settings(setting(4, 0x80000000u)), kH2FlowControlError),
        conn_row("http2 6.5.2/3", "MAX_FRAME_SIZE below the initial value", "",
                 settings(setting(5, 16383)), kH2ProtocolError),
        conn_row("http2 6.5.2/4", "MAX_FRAME_SIZE above the maximum", "",
                 settings(setting(5, 16777216)), kH2ProtocolError),
        ok_row("http2 6.5.2/5", "unknown SETTINGS identifier", "", settings(setting(0xff, 1)),
               {K::Settings}),
        ok_row("http2 6.5.3/2", "SETTINGS without ACK", "", settings(setting(3, 100)),
               {K::Settings}),
        ok_row("http2 6.7/1", "PING", "", frame(kH2Ping, 0, 0, "abcdefgh"), {K::Ping}),
        ok_row("http2 6.7/2", "PING with ACK", "", frame(kH2Ping, kH2FlagAck, 0, "abcdefgh"),
               {K::Ping}),
        conn_row("http2 6.7/3", "PING on a stream", "", frame(kH2Ping, 0, 1, "abcdefgh"),
                 kH2ProtocolError),
        conn_row("http2 6.7/4", "PING of 6 octets", "", frame(kH2Ping, 0, 0, "abcdef"),
                 kH2FrameSizeError),
        conn_row("http2 6.8/1", "GOAWAY on a stream", "",
                 frame(kH2Goaway, 0, 1, u32be(0) + u32be(0)), kH2ProtocolError),
        conn_row("http2 6.9/1", "WINDOW_UPDATE of 0 on the connection", "",
                 frame(kH2WindowUpdate, 0, 0, u32be(0)), kH2ProtocolError),
        stream_row("http2 6.9/2", "WINDOW_UPDATE of 0 on a stream", open1(),
                   frame(kH2WindowUpdate, 0, 1, u32be(0)), kH2ProtocolError)
            .because("RFC 9113 §6.9: an increment of 0 on a stream is a stream error; the "
                     "suite accepts RST_STREAM"),
        conn_row("http2 6.9/3", "WINDOW_UPDATE of 3 octets", "",
                 frame(kH2WindowUpdate, 0, 0, "abc"), kH2FrameSizeError),
        conn_row("http2 6.9.1/2", "connection window above 2^31-1", "",
                 frame(kH2WindowUpdate, 0, 0, u32be(0x7fffffff - 65535)) +
                     frame(kH2WindowUpdate, 0, 0, u32be(1)),
                 kH2FlowControlError),
        stream_row("http2 6.9.1/3", "stream window above 2^31-1", open1(),
                   frame(kH2WindowUpdate, 0, 1, u32be(0x7fffffff - 65535)) +
                       frame(kH2WindowUpdate, 0, 1, u32be(1)),
                   kH2FlowControlError),
        conn_row("http2 6.9.2/3", "INITIAL_WINDOW_SIZE above the maximum", "",
                 settings(setting(4, 0x80000000u)), kH2FlowControlError),
        ok_row("http2 6.10/1", "multiple CONTINUATION frames", "",
               frame(kH2Headers, kH2FlagEndStream, 1, block(get_req()).substr(0, 3)) +
                   frame(kH2Continuation, 0, 1, block(get_req()).substr(3, 4)) +
                   frame(kH2Continuation, kH2FlagEndHeaders, 1, block(get_req()).substr(7)),
               {K::Request, K::EndOfMessage}),
        conn_row("http2 6.10/2", "CONTINUATION followed by another frame", "",
                 frame(kH2Headers, 0, 1, block(get_req())) + frame(kH2Continuation, 0, 1, "") +
                     data(1, "x"),
                 kH2ProtocolError),
        conn_row("http2 6.10/3", "CONTINUATION on stream 0", "",
                 frame(kH2Headers, 0, 1, block(get_req())) +
                     frame(kH2Continuation, kH2FlagEndHeaders, 0, ""),
                 kH2ProtocolError),
        conn_row("http2 6.10/4", "CONTINUATION after END_HEADERS", "",
                 headers(1, get_req(), false) + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
                 kH2ProtocolError),
        conn_row("http2 6.10/5", "CONTINUATION after a CONTINUATION with END_HEADERS", "",
                 frame(kH2Headers, 0, 1, block(get_req())) +
                     frame(kH2Continuation, kH2FlagEndHeaders, 1, "") +
                     frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
                 kH2ProtocolError),
        conn_row("http2 6.10/6", "CONTINUATION after DATA", headers(1, kPost, false),
                 data(1, "x") + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError),
        ok_row("http2 7/1", "GOAWAY with an unknown error code", "",
               frame(kH2Goaway, 0, 0, u32be(0) + u32be(0xff)), {K::GoAway}),
        ok_row("http2 7/2", "RST_STREAM with an unknown error code", open1(),
               frame(kH2RstStream, 0, 1, u32be(0xff)), {K::RstStream}),
        stream_row("http2 8.1/1", "second HEADERS without END_STREAM", headers(1, kPost, false),
                   headers(1, {{"x", "1"}}, false), kH2ProtocolError),
        stream_row("http2 8.1.2/1", "uppercase field name", "",
                   headers(1, get_req("/", {{"X-Up", "1"}}), true), kH2ProtocolError),
        stream_row("http2 8.1.2.1/1", "unknown pseudo-header", "",
                   headers(1,
                           {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":x", "1"}},
                           true),
                   kH2ProtocolError),
        stream_row(
            "http2 8.1.2.1/2", "response pseudo-header in a request", "",
            headers(1,
                    {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}},
                    true),
            kH2ProtocolError),
        stream_row("http2 8.1.2.1/3", "pseudo-header in trailers", headers(1, kPost, false),
                   headers(1, {{":method", "GET"}}, true), kH2ProtocolError),
        stream_row("http2 8.1.2.1/4", "pseudo-header after a regular field", "",
                   headers(1,
                           {{":method", "GET"}, {":scheme", "https"}, {"a", "b"}, {":path", "/"}},
                           true),
                   kH2ProtocolError),
        stream_row("http2 8.1.2.2/1", "connection-specific field", "",
                   headers(1, get_req("/", {{"connection", "keep-alive"}}), true),
                   kH2ProtocolError),
        stream_row("http2 8.1.2.2/2", "TE other than trailers", "",
                   headers(1, get_req("/", {{"te", "trailers, deflate"}}), true), kH2ProtocolError),
        stream_row("http2 8.1.2.3/1", "empty :path", "",
                   headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}, true),
                   kH2ProtocolError),
        stream_row("http2 8.1.2.3/2", "no :method", "",
                   headers(1, {{":scheme", "https"}, {":path", "/"}}, true), kH2ProtocolError),
        stream_row("http2 8.1.2.3/3", "no :scheme", "",
                   headers(1, {{":method", "GET"}, {":path", "/"}}, true), kH2ProtocolError),
        stream_row("http2 8.1.2.3/4", "no :path", "",
                   headers(1, {{":method", "GET"}, {":scheme", "https"}}, true), kH2ProtocolError),
        stream_row(
            "http2 8.1.2.3/5", "duplicated :method", "",
            headers(1,
                    {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
                    true),
            kH2ProtocolError),
        stream_row(
            "http2 8.1.2.3/6", "duplicated :scheme", "",
            headers(
                1, {{":method", "GET"}, {":scheme", "https"}, {":scheme", "https"}, {":path", "/"}},
                true),
            kH2ProtocolError),
        stream_row(
            "http2 8.1.2.3/7", "duplicated :path", "",
            headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":path", "/"}},
                    true),
            kH2ProtocolError),
        stream_row("http2 8.1.2.6/1", "content-length differs from DATA", "",
                   headers(1, get_req("/", {{"content-length", "1"}}), false) +
                       data(1, "test", true),
                   kH2ProtocolError),
        stream_row("http2 8.1.2.6/2", "content-length differs from the sum of DATA", "",
                   headers(1, get_req("/", {{"content-length", "1"}}), false) + data(1, "te") +
                       data(1, "st", true),
                   kH2ProtocolError),
        conn_row("http2 8.2/1", "PUSH_PROMISE from a client", "",
                 frame(kH2PushPromise, kH2FlagEndHeaders, 0, u32be(2) + block(get_req())),
                 kH2ProtocolError),
    };
    return rows;
}

// Counterpart of server_rows for frames a server sends. The rows rely on ClientRequirements having
// sent a request on stream 1 and ended it: stream 1 is half-closed (local) before any setup, and
// ids such as 3, 5 and 7 are idle. No setup here needs to open a stream, and answered() has no use
// because a client gets no requests to answer.
std::vector<Row> client_rows() {
    using K = EventKind;
    // As a setup this is enough by itself to close stream 1, since the client has already opened
    // it; the server table has to put open1() in front.
    const std::string rst1 = frame(kH2RstStream, 0, 1, u32be(8));
    // Used as setup it brings stream 1 to closed, and as bytes it is the late HEADERS. "client
    // 5.1/9" uses it for both and expects a connection error. After a reset, "client 5.1/6"
    // expects a stream error for the same bytes.
    const std::string closed1 = headers(1, kStatus200, true); // the request had ended
    // The second field makes the header block long enough for "client 6.10/1" to cut it at octets
    // 2 and 4 into three frames. :status 200 alone can be coded in a single octet, and substr with
    // a start beyond the end throws.
    const Fields two{{":status", "200"}, {"a", "b"}};
    // A violation on stream 1 and the same one on an idle stream are kept apart by id:
    // WINDOW_UPDATE of 1 on stream 3 is a connection error, while an oversized one on stream 1 is
    // a stream error. One increment of 0x7fffffff is enough to overflow here, because the windows
    // already stand at 65535 and the sum passes 2^31-1. Rows with the id "-" add cases the
    // checklist does not have, such as ENABLE_PUSH 1 sent by a server.
    return {
        ok_row("client 4.1/1", "unknown type", "", frame(0x16, 0, 0, "x"), {}),
        ok_row("client 4.1/2", "undefined flag", "", frame(kH2Ping, 0x16, 0, "12345678"),
               {K::Ping}),
        ok_row("client 4.1/3", "reserved bit", "",
               std::string("\0\0\x08\x06\0\x80\0\0\0"
                           "12345678",
                           17),
               {K::Ping}),
        ok_row("client 4.2/1", "DATA of 2^14 octets", headers(1, kStatus200, false),
               data(1, std::string(16384, 'd')), {K::Data}),
        conn_row("client 4.2/2", "DATA above the maximum frame size", headers(1, kStatus200, false),
                 data(1, std::string(16385, 'd')), kH2FrameSizeError),
        conn_row("client 4.2/3", "HEADERS above the maximum frame size", "",
                 frame(kH2Headers, kH2FlagEndHeaders, 1, std::string(16385, '\0')),
                 kH2FrameSizeError),
        conn_row("client 4.3/1", "invalid header block fragment", "",
                 frame(kH2Headers, kH2FlagEndHeaders, 1, "\x80"), kH2CompressionError),
        conn_row("client 5.1/1", "idle: DATA", "", data(3, "x"), kH2ProtocolError),
        conn_row("client 5.1/2", "idle: RST_STREAM", "", frame(kH2RstStream, 0, 3, u32be(8)),
                 kH2ProtocolError),
        conn_row("client 5.1/3", "idle: WINDOW_UPDATE", "", frame(kH2WindowUpdate, 0, 3, u32be(1)),
                 kH2ProtocolError),
        conn_row("client 5.1/4", "idle: CONTINUATION", "",
                 frame(kH2Continuation, kH2FlagEndHeaders, 3, ""), kH2ProtocolError),
        stream_row("client 5.1/5", "closed: DATA after RST_STREAM", rst1, data(1, "x"),
                   kH2StreamClosed),
        stream_row("client 5.1/6", "closed: HEADERS after RST_STREAM", rst1, closed1,
                   kH2StreamClosed),
        conn_row("client 5.1/7", "closed: CONTINUATION after RST_STREAM", rst1,
                 frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError)
            .because("RFC 9113 §6.10: CONTINUATION without HEADERS; the suite accepts "
                     "PROTOCOL_ERROR"),
        stream_row("client 5.1/8", "closed: DATA", closed1, data(1, "x"), kH2StreamClosed)
            .because("kept: RFC 9113 §6.1 asks a stream error STREAM_CLOSED for DATA on a "
                     "stream not open; the suite wants a connection error"),
        conn_row("client 5.1/9", "closed: HEADERS", closed1, closed1, kH2StreamClosed),
        conn_row("client 5.1/10", "closed: CONTINUATION", closed1,
                 frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError)
            .because("RFC 9113 §6.10: CONTINUATION without HEADERS; the suite accepts "
                     "PROTOCOL_ERROR"),
        conn_row("client 5.1.1/1", "a stream id never opened", "", headers(5, kStatus200, true),
                 kH2ProtocolError),
        conn_row("-", "an even stream id", "", headers(2, kStatus200, true), kH2ProtocolError),
        conn_row("client 5.4.1/1", "invalid PING closes the connection", "",
                 frame(kH2Ping, 0, 0, "1"), kH2FrameSizeError)
            .because("sans IO: the engine writes GOAWAY and fails; closing the transport is "
                     "the caller's"),
        conn_row("client 5.4.1/2", "invalid PING gets GOAWAY", "", frame(kH2Ping, 0, 0, "1"),
                 kH2FrameSizeError),
        ok_row("client 5.5/1", "unknown extension frame", "", frame(0x33, 0, 1, "x"), {}),
        conn_row("client 6.1/1", "DATA on stream 0", "", data(0, "x"), kH2ProtocolError),
        stream_row("client 6.1/2", "DATA on a stream not open or half-closed (local)", closed1,
                   data(1, "x"), kH2StreamClosed),
        conn_row("client 6.1/3", "DATA with an invalid pad length", headers(1, kStatus200, false),
                 frame(kH2Data, kH2FlagPadded, 1,
                       std::string("\x05"
                                   "ab",
                                   3)),
                 kH2ProtocolError),
        conn_row("client 6.2/1", "HEADERS without END_HEADERS, then PRIORITY", "",
                 frame(kH2Headers, 0, 1, block(kStatus200)) + priority(1, 0), kH2ProtocolError),
        conn_row("client 6.2/2", "HEADERS on stream 0", "", headers(0, kStatus200, true),
                 kH2ProtocolError),
        conn_row("client 6.2/3", "HEADERS with an invalid pad length", "",
                 frame(kH2Headers, kH2FlagPadded | kH2FlagEndHeaders, 1,
                       std::string("\x07"
                                   "ab",
                                   3)),
                 kH2ProtocolError),
        conn_row("client 6.3/1", "PRIORITY on stream 0", "", priority(0, 1), kH2ProtocolError),
        conn_row("client 6.3/2", "PRIORITY of 6 octets", "",
                 frame(kH2Priority, 0, 1, std::string(6, '\0')), kH2FrameSizeError)
            .because("RFC 9113 §4.2: a frame size error on a frame that may change the "
                     "connection's state; the suite accepts GOAWAY"),
        stream_row("-", "PRIORITY depending on its own stream", "", priority(1, 1),
                   kH2ProtocolError),
        stream_row("-", "response HEADERS depending on their own stream", "",
                   frame(kH2Headers, kH2FlagEndHeaders | kH2FlagPriority, 1,
                         u32be(1) + "\x10" + block(kStatus200)),
                   kH2ProtocolError),
        conn_row("client 6.4/1", "RST_STREAM on stream 0", "", frame(kH2RstStream, 0, 0, u32be(8)),
                 kH2ProtocolError),
        conn_row("client 6.4/2", "RST_STREAM on an idle stream", "",
                 frame(kH2RstStream, 0, 7, u32be(8)), kH2ProtocolError),
        conn_row("client 6.4/3", "RST_STREAM of 5 octets", "",
                 frame(kH2RstStream, 0, 1, std::string(5, '\0')), kH2FrameSizeError),
        conn_row("client 6.5/1", "SETTINGS ACK with a payload", "",
                 frame(kH2Settings, kH2FlagAck, 0, setting(1, 0)), kH2FrameSizeError),
        conn_row("client 6.5/2", "SETTINGS on a stream", "", frame(kH2Settings, 0, 1, ""),
                 kH2ProtocolError),
        conn_row("client 6.5/3", "SETTINGS length not a multiple of 6", "",
                 frame(kH2Settings, 0, 0, "12345"), kH2FrameSizeError),
        conn_row("client 6.5.2/1", "INITIAL_WINDOW_SIZE above the maximum", "",
                 settings(setting(4, 0x80000000u)), kH2FlowControlError),
        conn_row("client 6.5.2/2", "MAX_FRAME_SIZE below the initial value", "",
                 settings(setting(5, 100)), kH2ProtocolError),
        conn_row("client 6.5.2/3", "MAX_FRAME_SIZE above the maximum", "",
                 settings(setting(5, 0x1000000)), kH2ProtocolError),
        ok_row("client 6.5.2/4", "unknown SETTINGS identifier", "", settings(setting(0x42, 1)),
               {K::Settings}),
        conn_row("-", "ENABLE_PUSH 1 from a server", "", settings(setting(2, 1)), kH2ProtocolError),
        ok_row("-", "ENABLE_PUSH 0 from a server", "", settings(setting(2, 0)), {K::Settings}),
        ok_row("client 6.5.3/1", "SETTINGS without ACK", "", settings(), {K::Settings}),
        ok_row("client 6.7/1", "PING", "", frame(kH2Ping, 0, 0, "12345678"), {K::Ping}),
        ok_row("client 6.7/2", "PING with ACK", "", frame(kH2Ping, kH2FlagAck, 0, "12345678"),
               {K::Ping}),
        conn_row("client 6.7/3", "PING on a stream", "", frame(kH2Ping, 0, 1, "12345678"),
                 kH2ProtocolError),
        conn_row("client 6.7/4", "PING of 9 octets", "", frame(kH2Ping, 0, 0, "123456789"),
                 kH2FrameSizeError),
        conn_row("client 6.8/1", "GOAWAY on a stream", "",
                 frame(kH2Goaway, 0, 3, u32be(0) + u32be(0)), kH2ProtocolError),
        conn_row("client 6.9/1", "WINDOW_UPDATE of 0 on the connection", "",
                 frame(kH2WindowUpdate, 0, 0, u32be(0)), kH2ProtocolError),
        stream_row("client 6.9/2", "WINDOW_UPDATE of 0 on a stream", "",
                   frame(kH2WindowUpdate, 0, 1, u32be(0)), kH2ProtocolError)
            .because("RFC 9113 §6.9: an increment of 0 on a stream is a stream error; the "
                     "suite accepts RST_STREAM"),
        conn_row("client 6.9/3", "WINDOW_UPDATE of 3 octets", "",
                 frame(kH2WindowUpdate, 0, 0, "123"), kH2FrameSizeError),
        conn_row("client 6.9.1/1", "connection window above 2^31-1", "",
                 frame(kH2WindowUpdate, 0, 0, u32be(0x7fffffff)), kH2FlowControlError),
        stream_row("client 6.9.1/2", "stream window above 2^31-1", "",
                   frame(kH2WindowUpdate, 0, 1, u32be(0x7fffffff)), kH2FlowControlError),
        ok_row("client 6.10/1", "multiple CONTINUATION frames", "",
               frame(kH2Headers, kH2FlagEndStream, 1, block(two).substr(0, 2)) +
                   frame(kH2Continuation, 0, 1, block(two).substr(2, 2)) +
                   frame(kH2Continuation, kH2FlagEndHeaders, 1, block(two).substr(4)),
               {K::Response, K::EndOfMessage}),
        conn_row("client 6.10/2", "CONTINUATION followed by another frame", "",
                 frame(kH2Headers, 0, 1, block(kStatus200)) + frame(kH2Continuation, 0, 1, "") +
                     frame(kH2Ping, 0, 0, "12345678"),
                 kH2ProtocolError),
        conn_row("client 6.10/3", "CONTINUATION on stream 0", "",
                 frame(kH2Headers, 0, 1, block(kStatus200)) +
                     frame(kH2Continuation, kH2FlagEndHeaders, 0, ""),
                 kH2ProtocolError),
        conn_row("client 6.10/4", "CONTINUATION after END_HEADERS", "",
                 headers(1, kStatus200, false) + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
                 kH2ProtocolError),
        conn_row("client 6.10/5", "CONTINUATION after a CONTINUATION with END_HEADERS", "",
                 frame(kH2Headers, 0, 1, block(kStatus200)) +
                     frame(kH2Continuation, kH2FlagEndHeaders, 1, "") +
                     frame(kH2Continuation, kH2FlagEndHeaders, 1, ""),
                 kH2ProtocolError),
        conn_row("client 6.10/6", "CONTINUATION after DATA", headers(1, kStatus200, false),
                 data(1, "x") + frame(kH2Continuation, kH2FlagEndHeaders, 1, ""), kH2ProtocolError),
    };
}

// Checklist rows checked by other tests, or not checkable on an engine.
struct Elsewhere {
    // Written in the same form as Row::id, and it must not appear in either table: the last test
    // fails for an id that is both in a table and here.
    const char* id;
    // Prose for the reader. No code resolves the test names in it, so whoever renames or removes
    // one of those tests has to correct the text by hand.
    const char* where;
};
// The tables judge error frames and event kinds after the preface. What needs another kind of
// check is listed here, such as the preface itself or how much DATA the engine lets out under a
// given window. Moving a case into a table means removing its line here.
const Elsewhere kElsewhere[] = {
    {"client 1/1", "every Client fixture accepts the server's SETTINGS as its preface"},
    {"generic 1/1", "every Server fixture accepts the client preface"},
    {"http2 3.5/1", "H2FrameWriter.ServerPrefaceAnnouncesExtendedConnect, "
                    "H2Preface.ServerAcceptsSplitMagicAndRejectsEarlyMismatch: SETTINGS first"},
    {"http2 3.5/2", "H2Preface.ServerAcceptsSplitMagicAndRejectsEarlyMismatch: GOAWAY "
                    "(PROTOCOL_ERROR) at the first wrong byte; a server that answers HTTP/1.1 "
                    "instead chose HTTP/1.1 before the engine saw the bytes"},
    {"http2 6.5.3/1", "H2Conformance.ServerFlowControlWindows (the last value wins)"},
    {"http2 6.9.1/1", "H2Conformance.ServerFlowControlWindows (window 1: one byte of DATA)"},
    {"http2 6.9.2/1", "H2Conformance.ServerFlowControlWindows (window raised after HEADERS)"},
    {"http2 6.9.2/2", "H2Flow.InitialWindowDecreaseMakesWindowNegative"},
};

} // namespace

// Runs the server table. A failing row is reported under its id and does not keep the later ones
// from running.
TEST(H2Conformance, ServerRequirements) {
    for (const Row& r : server_rows()) {
        // A new server for each row: a failed engine, the highest stream id seen, window sizes and
        // the header compression state would otherwise carry over, and the result would depend on
        // the order of the table.
        Server s;
        run(s, r);
    }
}

// Covers the checklist rows about how much DATA the server sends, which kElsewhere refers to this
// test. It checks payloads of outgoing frames, something a Row cannot express.
TEST(H2Conformance, ServerFlowControlWindows) {
    // 6.9.1: SETTINGS_INITIAL_WINDOW_SIZE 1, then a request: one byte of DATA leaves.
    {
        Server s;
        // SETTINGS stands before HEADERS in the same read, so stream 1 is created with a send
        // window of 1 and not with the default 65535.
        s.feed(settings(setting(4, 1)) + headers(1, get_req(), true));
        // The request must have been processed before the response is sent, since stream 1 does
        // not exist for the engine until then.
        s.drain_events();
        // Removes what the server wrote while reading, so that the frame count below covers the
        // response alone.
        s.take_output();
        // The last argument is false, so the stream stays open for the DATA that follows.
        ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
        // Reports Ok although the window lets just one of the five octets out. A short window is
        // no error for the sender; the engine keeps the rest, as the second part of this test
        // shows.
        ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("hello", 5)), Error::Ok);
        auto fs = s.take_frames();
        // HEADERS and one DATA frame. Fatal, because fs[1] is read next.
        ASSERT_EQ(fs.size(), 2u);
        EXPECT_EQ(fs[1].payload, "h");
    }
    // 6.9.2: window 0 at the request, raised afterwards: DATA follows. 6.5.3:
    // several INITIAL_WINDOW_SIZE values in one frame, the last wins.
    {
        Server s;
        // Setting 4 is INITIAL_WINDOW_SIZE. With 0 the stream starts with no room for DATA at all.
        s.feed(settings(setting(4, 0)) + headers(1, get_req(), true));
        s.drain_events();
        // Response HEADERS are not subject to flow control, so they can leave even with a window
        // of 0.
        ASSERT_EQ(h2_send_response(*s.e, *s.w, 1, 200, nullptr, 0, false), Error::Ok);
        // All five octets stay in the engine for now. The frames released further down show that
        // they were held and not dropped.
        ASSERT_EQ(h2_send_data(*s.e, *s.w, 1, ByteSpan("hello", 5)), Error::Ok);
        // Called while the whole body is still waiting. END_STREAM may therefore not go out yet;
        // it has to travel with or after the last octet.
        ASSERT_EQ(h2_end_message(*s.e, *s.w, 1, nullptr, 0), Error::Ok);
        // Discards the response head, so the frames taken later are the ones set off by the window
        // changes.
        s.take_output();
        // The two values tell the possible behaviours apart: a window of 100 would release all of
        // "hello", while 3 releases "hel". The new value also has to reach a stream that is
        // already open, raising its window by the difference, here from 0 to 3.
        s.feed(settings(setting(4, 100) + setting(4, 3)));
        // The waiting DATA is written while this input is processed; the test makes no further
        // send call.
        s.drain_events();
        auto fs = s.take_frames();
        // The reply to SETTINGS comes first and the released DATA second, hence the look at fs[1].
        ASSERT_EQ(fs.size(), 2u);
        EXPECT_EQ(fs[1].payload, "hel");
        // The window is 3 - 3 = 0 after "hel", so an increment of 2 makes room for exactly the two
        // octets that are left. The connection window of 65535 plays no part at these sizes.
        s.feed(frame(kH2WindowUpdate, 0, 1, u32be(2)));
        s.drain_events();
        fs = s.take_frames();
        // Exactly one frame: the end of the message may not come as an extra empty DATA frame
        // behind "lo".
        ASSERT_EQ(fs.size(), 1u);
        EXPECT_EQ(fs[0].payload, "lo");
        // Compares the whole flags octet, so END_STREAM must be set and nothing else. This is the
        // end requested by h2_end_message before any DATA could leave.
        EXPECT_EQ(fs[0].flags, kH2FlagEndStream);
    }
}

// Runs the client table. Unlike the server test it first has to create a stream, since a client
// engine accepts a response just on a stream it has opened itself.
TEST(H2Conformance, ClientRequirements) {
    for (const Row& r : client_rows()) {
        // Made anew for each row, for the same reason as the server above. It also makes the
        // request get stream 1 each time, the id written into the table's frames.
        Client c;
        const uint32_t id = c.request(); // stream 1, the request ended
        // Ends the request without trailers. With the client's side finished, a response carrying
        // END_STREAM closes the stream fully, which the rows built on closed1 count on.
        ASSERT_EQ(h2_end_message(*c.e, *c.w, id, nullptr, 0), Error::Ok);
        // Removes the request's own frames. run clears the output only after a non-empty setup, so
        // for the other rows this is the call that keeps earlier output out of the result.
        c.take_output();
        run(c, r);
    }
}

// Checks the bookkeeping and runs no engine. It numbers the checklist rows, collects the ids of
// both tables and of kElsewhere, and compares in both directions: no id may be unknown to the
// checklist, and no checklist row may be left out.
TEST(H2Conformance, EveryChecklistRowIsAccountedFor) {
    const auto checklist = velk_test::shared_input("conformance/h2spec-testlist.tsv");
    VELK_REQUIRE_INPUT(checklist);
    std::ifstream in(checklist);
    ASSERT_TRUE(in) << checklist;
    // The ids derived from the checklist, the reference for the comparisons below.
    std::set<std::string> listed;
    // Running number of rows for each pair of suite and section. A key seen for the first time
    // starts at 0.
    std::map<std::string, int> per_section;
    std::string line;
    while (std::getline(in, line)) {
        // The test for an empty line has to come first, before line[0] is looked at.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        std::string suite, section;
        // The columns are separated by tabs, and the first two are all that an id needs; whatever
        // follows in the line is not read.
        std::getline(cols, suite, '\t');
        std::getline(cols, section, '\t');
        if (suite == "suite") continue; // the column names
        const std::string key = suite + " " + section;
        // The increment comes before the use, so numbering starts at 1: the sixth line with
        // "http2" and "5.1" becomes "http2 5.1/6". The number follows the order in the checklist,
        // so a line inserted in the middle of a section shifts the ids after it, and the tables
        // must follow.
        listed.insert(key + "/" + std::to_string(++per_section[key]));
    }
    // Guards against a checklist that is cut short or read wrongly, which would make the
    // comparisons below mean little. Ids cannot collide, as the counter makes each one distinct,
    // so the size equals the number of rows read. It has to be adjusted whenever the checklist
    // gains or loses rows.
    ASSERT_EQ(listed.size(), 204u); // 147 server rows, 57 client rows
    // A set, because one checklist row may be tested by more than one table row; "http2 5.1/6" has
    // two.
    std::set<std::string> covered;
    // Both calls build their tables again, and the two results live in the braced list for the
    // length of the loop.
    for (const auto& rows : {server_rows(), client_rows()})
        for (const Row& r : rows) {
            // Extra checks have no counterpart in the checklist and would fail the lookup below.
            if (r.id == "-") continue;
            // Catches a mistyped id or one left over from another numbering. Not fatal, so one run
            // shows all the mismatches.
            EXPECT_TRUE(listed.count(r.id)) << r.id << " is not a checklist row";
            covered.insert(r.id);
        }
    for (const Elsewhere& x : kElsewhere) {
        EXPECT_TRUE(listed.count(x.id)) << x.id << " is not a checklist row";
        // An id in both places would mean that one of the two statements is out of date. As the
        // ids of this list go into covered as well, an id entered twice in kElsewhere fails here
        // too.
        EXPECT_FALSE(covered.count(x.id)) << x.id << " is in a table too";
        covered.insert(x.id);
    }
    // The other direction: together with the lookups above it makes the two sets equal. A new
    // checklist row therefore fails here until it gets a table row or a line in kElsewhere.
    for (const std::string& id : listed)
        EXPECT_TRUE(covered.count(id)) << id << " is neither tested nor explained";
}
