// Message cycle, stickiness, connection facts, retained input and the
// hand-back of unconsumed bytes.
#include "h1_driver.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velk;
using velk::test::Driver;
using velk::test::str;

namespace {

using Events = std::vector<std::string>;

// Calling without `r` uses a throwaway H1Retain, so whatever the engine reports as dropped is
// lost. Tests that check ownership must pass their own. `err` is overwritten on every call, and
// the event is returned even when the call failed, so check `err` first where a failure is
// possible.
EngineEvent next(Http1Engine& e, Error& err, H1Retain* r = nullptr) {
    EngineEvent ev;
    H1Retain tmp;
    err = h1_next_event(e, ev, r ? *r : tmp);
    return ev;
}

TEST(H1Cycle, BodyInTwoReceivesThenNeedDataUntilNextCycle) {
    Http1Engine e;
    h1_init(e, false);
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
    ASSERT_EQ(h1_append(e, ByteSpan(head.data(), head.size())), Error::Ok);
    Error err;
    EXPECT_EQ(next(e, err).kind, EventKind::Request);
    // The 5 body bytes have not arrived yet, so the engine asks for more instead of giving an
    // empty Data event.
    EXPECT_EQ(next(e, err).kind, EventKind::NeedData);
    ASSERT_EQ(h1_append(e, ByteSpan("he", 2)), Error::Ok);
    EngineEvent ev = next(e, err);
    EXPECT_EQ(str(ev.data), "he");
    ASSERT_EQ(h1_append(e, ByteSpan("llo", 3)), Error::Ok);
    // With the head and "he" already pulled, the second receive yields just its own 3 bytes. That
    // completes the declared length of 5, so the next pull gives EndOfMessage.
    EXPECT_EQ(str(next(e, err).data), "llo");
    ev = next(e, err);
    EXPECT_EQ(ev.kind, EventKind::EndOfMessage);
    EXPECT_EQ(ev.field_count, 0u);
    EXPECT_EQ(next(e, err).kind, EventKind::NeedData);
    // End of input while the message is done: still need_data until the next cycle.
    ASSERT_EQ(h1_append(e, ByteSpan()), Error::Ok);
    EXPECT_EQ(next(e, err).kind, EventKind::NeedData);
    ASSERT_EQ(h1_start_next_cycle(e), Error::Ok);
    // The end of input recorded before the restart survives it. With no byte of a new message
    // buffered it counts as an orderly close, and pulling again repeats the answer.
    EXPECT_EQ(next(e, err).kind, EventKind::ConnectionClosed);
    EXPECT_EQ(next(e, err).kind, EventKind::ConnectionClosed);
    h1_free(e);
}

TEST(H1Cycle, StartNextCycleOnlyWhenMessageDone) {
    Http1Engine e;
    h1_init(e, false);
    // The 1-byte body "z" runs straight into the second request line, so only Content-Length tells
    // the engine where the first message stops.
    std::string in = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nzGET /2 HTTP/1.1\r\n"
                     "Host: y\r\n\r\n";
    ASSERT_EQ(h1_append(e, ByteSpan(in.data(), in.size())), Error::Ok);
    Error err;
    EXPECT_EQ(next(e, err).kind, EventKind::Request);
    // The body is still unread, so the restart is refused. The refusal is the caller's error and
    // leaves the engine usable: the Data event below still arrives.
    EXPECT_EQ(h1_start_next_cycle(e), Error::LocalProtocol);
    EXPECT_EQ(next(e, err).kind, EventKind::Data);
    EXPECT_EQ(next(e, err).kind, EventKind::EndOfMessage);
    EXPECT_EQ(next(e, err).kind, EventKind::NeedData); // the pipelined request waits
    ASSERT_EQ(h1_start_next_cycle(e), Error::Ok);
    EngineEvent ev = next(e, err);
    ASSERT_EQ(ev.kind, EventKind::Request);
    EXPECT_EQ(str(ev.target), "/2");
    h1_free(e);
}

TEST(H1Cycle, HalfHeadAfterCycleIsUnexpectedEnd) {
    Driver d(false);
    d.auto_cycle = true;
    // Feeding drains the first request, restarts the cycle, and leaves the 5 bytes "GET /" waiting
    // for the rest of their line. End of input is then an error, because a started head can no
    // longer be completed. A request without a body carries its end in the "end" mark, which is
    // why no "eom" is expected.
    d.feed("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /");
    d.feed_eof();
    EXPECT_EQ(d.events, (Events{"req GET / 1.1 end [Host:x]", "error ProtocolError"}));
}

TEST(H1Cycle, ErrorsAreSticky) {
    Http1Engine e;
    h1_init(e, false);
    // The space between the field name and the colon is what makes this header invalid.
    std::string in = "GET / HTTP/1.1\r\nHost : x\r\n\r\n";
    ASSERT_EQ(h1_append(e, ByteSpan(in.data(), in.size())), Error::Ok);
    Error err;
    for (int i = 0; i < 3; i++) {
        next(e, err);
        EXPECT_EQ(err, Error::InvalidHeader);
    }
    // Once failed, append repeats the stored parse error, both for bytes and for the empty span
    // that marks end of input. Starting a cycle reports LocalProtocol instead, since the message
    // never reached its end.
    EXPECT_EQ(h1_append(e, ByteSpan("x", 1)), Error::InvalidHeader);
    EXPECT_EQ(h1_append(e, ByteSpan()), Error::InvalidHeader);
    EXPECT_EQ(h1_start_next_cycle(e), Error::LocalProtocol);
    h1_free(e);
}

TEST(H1Cycle, DataAfterEndOfInput) {
    Http1Engine e;
    h1_init(e, false);
    // An empty span is how end of input is signalled, so a caller must not append an empty receive
    // for any other reason.
    ASSERT_EQ(h1_append(e, ByteSpan()), Error::Ok);
    // The retention path reports it without failing the engine...
    H1Retain r;
    EXPECT_EQ(h1_receive(e, ByteSpan("x", 1), nullptr, r), Error::ProtocolError);
    EXPECT_NE(e.state, ParserState::Failed);
    // ...the plain append fails the engine.
    EXPECT_EQ(h1_append(e, ByteSpan("x", 1)), Error::ProtocolError);
    EXPECT_EQ(e.state, ParserState::Failed);
    h1_free(e);
}

// Both chunks are already buffered when parsing starts, yet they come out as separate events. This
// test pulls from the engine directly because Driver joins adjacent data events and would hide a
// merge.
TEST(H1Cycle, ChunksNeverMerge) {
    Http1Engine e;
    h1_init(e, false);
    std::string in = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n";
    ASSERT_EQ(h1_append(e, ByteSpan(in.data(), in.size())), Error::Ok);
    Error err;
    EXPECT_EQ(next(e, err).kind, EventKind::Request);
    EXPECT_EQ(str(next(e, err).data), "ab");
    EXPECT_EQ(str(next(e, err).data), "cde");
    EXPECT_EQ(next(e, err).kind, EventKind::EndOfMessage);
    h1_free(e);
}

TEST(H1Cycle, TrailerLimits) {
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    std::string at, past;
    // X-0 to X-99 make exactly 100 trailer fields, which is accepted. The X-z line added to `past`
    // is the 101st and tips it over. All these lines are short, so the byte limit plays no part.
    for (int i = 0; i < 100; i++)
        at += "X-" + std::to_string(i) + ": v\r\n";
    past = at + "X-z: v\r\n";
    Driver a(false);
    a.feed(head + at + "\r\n");
    // The two events are the request and the end of message that carries the trailers. The check
    // below compares just the start of the string, since all 100 fields follow it.
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[1].rfind("eom [X-0:v]", 0), 0u);
    Driver b(false);
    b.feed(head + past + "\r\n");
    EXPECT_EQ(b.events.back(), "error MessageTooLong");
    // Byte total: five lines of 16000 bytes exceed 65536.
    std::string big;
    // "X-0: " is 5 bytes, so 15995 more make a line of 16000. Five lines give 80000 bytes with
    // only five fields, which leaves the byte total as the sole reason for the refusal.
    for (int i = 0; i < 5; i++)
        big += "X-" + std::to_string(i) + ": " + std::string(15995, 'v') + "\r\n";
    Driver c(false);
    c.feed(head + big + "\r\n");
    EXPECT_EQ(c.events.back(), "error MessageTooLong");
}

TEST(H1Cycle, BufferedInputLimit) {
    Http1Engine e;
    h1_init(e, false);
    // 8388608 is 8 * 1024 * 1024. Exactly that much may wait unparsed, and one byte more fails the
    // engine. No event is pulled here, so the content never gets parsed and its shape does not
    // matter.
    std::string big(8388608, 'a');
    EXPECT_EQ(h1_append(e, ByteSpan(big.data(), big.size())), Error::Ok);
    h1_free(e);
    h1_init(e, false);
    big.push_back('a');
    EXPECT_EQ(h1_append(e, ByteSpan(big.data(), big.size())), Error::MessageTooLong);
    EXPECT_EQ(e.state, ParserState::Failed);
    h1_free(e);
    // Retained: a Content-Length body larger than the limit as one object.
    Http1Engine f;
    h1_init(f, false);
    // The declared length is far above the 8388609 bytes received below, so the refusal comes from
    // the buffering limit and not from the body ending early.
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n";
    ASSERT_EQ(h1_append(f, ByteSpan(head.data(), head.size())), Error::Ok);
    Error err;
    next(f, err);
    H1Retain r;
    // The engine gets just the address as a tag for the caller's object. The tests compare that
    // address and never use the value of the int.
    int owner = 0;
    EXPECT_EQ(h1_receive(f, ByteSpan(big.data(), big.size()), &owner, r), Error::MessageTooLong);
    // A refused receive must not claim the object: the caller reads this flag to learn whether the
    // engine still refers to its memory.
    EXPECT_FALSE(r.retained);
    EXPECT_EQ(f.state, ParserState::Failed);
    h1_free(f);
}

TEST(H1Cycle, CompactionKeepsPipelinedBytes) {
    // Many pipelined requests in one buffer: compaction moves the tail while
    // parsing continues.
    std::string one =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b');
    // One request is 50 head bytes plus 1000 body bytes, so the buffer starts with 210000 bytes,
    // well below the input limit.
    std::string all;
    for (int i = 0; i < 200; i++)
        all += one;
    Driver d(false);
    d.auto_cycle = true;
    d.feed(all);
    // Three events per request (head, data, end of message) make 600 for 200 requests. Index 597
    // is the last head, so 598 is the last body. Bytes damaged by an earlier move would show up
    // there or as a parse error before it.
    ASSERT_EQ(d.events.size(), 600u);
    EXPECT_EQ(d.events[598], "data " + std::string(1000, 'b'));
}

TEST(H1Facts, ShouldCloseAndUpgrade) {
    // HTTP/1.1 stays open unless told to close, while HTTP/1.0 closes unless Keep-Alive is given,
    // in any letter case. An Upgrade field counts only when Connection also names it, which is why
    // the last row expects none.
    struct Row {
        std::string head;
        bool close;
        const char* upgrade; // null: none
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, nullptr},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, nullptr},
        {"GET / HTTP/1.0\r\n\r\n", true, nullptr},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, nullptr},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
         "\r\n",
         false, "websocket"},
        {"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", false, nullptr},
    };
    for (const Row& row : rows) {
        Http1Engine e;
        h1_init(e, false);
        ASSERT_EQ(h1_append(e, ByteSpan(row.head.data(), row.head.size())), Error::Ok);
        Error err;
        EngineEvent ev = next(e, err);
        ASSERT_EQ(ev.kind, EventKind::Request) << row.head;
        // The head is delivered before the connection facts are read, in the same order that
        // Driver uses.
        ASSERT_EQ(h1_deliver_head(e, ev), Error::Ok);
        EXPECT_EQ(e.should_close, row.close) << row.head;
        ByteSpan up;
        EXPECT_EQ(h1_upgrade(e, up), row.upgrade != nullptr) << row.head;
        if (row.upgrade) {
            EXPECT_EQ(str(up), row.upgrade);
        }
        // None of these requests has a body, so the message is already done and the cycle can
        // restart straight after the head, even in the rows that ask to close. The facts belong to
        // one message and must be reset, or they would leak into the next.
        ASSERT_EQ(h1_start_next_cycle(e), Error::Ok);
        EXPECT_FALSE(e.should_close);
        EXPECT_FALSE(h1_upgrade(e, up));
        h1_free(e);
    }
}

TEST(H1Facts, ErrorForgetsHeadMethodBeforeAnyRequest) {
    // A HEAD request was parsed and the cycle restarted; the next head is
    // malformed, so the error response must not be framed as a HEAD reply.
    Http1Engine e;
    h1_init(e, false);
    std::string in = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nBAD\r\n\r\n";
    ASSERT_EQ(h1_append(e, ByteSpan(in.data(), in.size())), Error::Ok);
    Error err;
    EngineEvent ev = next(e, err);
    h1_deliver_head(e, ev);
    ASSERT_EQ(h1_start_next_cycle(e), Error::Ok);
    next(e, err);
    EXPECT_EQ(err, Error::InvalidLine);
    // A failed parse still leaves the sending side able to answer. No fields are passed, so the
    // Content-Length: 0 in the expected output is written by the engine itself, and a body byte
    // after it is refused.
    ASSERT_EQ(h1_send_response(e, 400, nullptr, 0), Error::Ok);
    EXPECT_EQ(str(h1_output(e)), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(h1_send_data(e, ByteSpan("x", 1)), Error::NoBodyAllowed);
    h1_free(e);
}

// ---- retained input ----

struct RetainFixture {
    Http1Engine e;
    // Two distinct addresses stand for two caller objects, so a test can tell which one the engine
    // let go.
    int owner_a = 0, owner_b = 0;
    // The head goes in through plain append and is pulled at once. That leaves no unread bytes in
    // the buffer, which matters because a receive is copied instead of retained while the buffer
    // holds any. EXPECT is used since ASSERT returns from the function and cannot be used in a
    // constructor.
    RetainFixture(const std::string& head) {
        h1_init(e, false);
        h1_append(e, ByteSpan(head.data(), head.size()));
        Error err;
        EngineEvent ev = next(e, err);
        EXPECT_EQ(ev.kind, EventKind::Request);
    }
    // Freeing here covers tests that return early on a failed ASSERT, so tests using the fixture
    // must not call h1_free themselves.
    ~RetainFixture() { h1_free(e); }
};

TEST(H1Retained, WholeObjectBecomesTheEvent) {
    RetainFixture f("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n");
    std::string body(4096, 'q');
    H1Retain r;
    ASSERT_EQ(h1_receive(f.e, ByteSpan(body.data(), body.size()), &f.owner_a, r), Error::Ok);
    EXPECT_TRUE(r.retained);
    EXPECT_EQ(f.e.input.len - f.e.consumed, 0u); // nothing copied
    Error err;
    EngineEvent ev = next(f.e, err, &r);
    ASSERT_EQ(ev.kind, EventKind::Data);
    // The object is exactly the 4096 body bytes, so the event points into the caller's memory and
    // names its owner. The same call reports the engine's own hold as dropped, so a caller has to
    // honour `data_owner` before releasing anything on `dropped`.
    EXPECT_EQ(ev.data_owner, &f.owner_a);
    EXPECT_EQ(ev.data.ptr, reinterpret_cast<const uint8_t*>(body.data()));
    EXPECT_EQ(r.dropped, &f.owner_a);
    EXPECT_EQ(next(f.e, err).kind, EventKind::EndOfMessage);
}

TEST(H1Retained, SmallObjectIsCopiedFromCallerMemory) {
    RetainFixture f("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n");
    std::string body(100, 'q');
    H1Retain r;
    ASSERT_EQ(h1_receive(f.e, ByteSpan(body.data(), body.size()), &f.owner_a, r), Error::Ok);
    EXPECT_TRUE(r.retained);
    Error err;
    EngineEvent ev = next(f.e, err, &r);
    // The event covers the whole 100-byte object, yet no owner is attached, unlike the 4096-byte
    // case above. The caller cannot take the object over and has to copy the bytes. Half of the
    // declared 200 bytes are still to come afterwards.
    EXPECT_EQ(ev.data_owner, nullptr);
    EXPECT_EQ(ev.data.len, 100u);
    EXPECT_EQ(r.dropped, &f.owner_a);
    EXPECT_EQ(f.e.content_remaining, 100u);
}

TEST(H1Retained, BodyPlusPipelinedRequest) {
    RetainFixture f("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n");
    std::string in = std::string(600, 'q') + "GET /n HTTP/1.1\r\nHost: y\r\n\r\n";
    H1Retain r;
    ASSERT_EQ(h1_receive(f.e, ByteSpan(in.data(), in.size()), &f.owner_a, r), Error::Ok);
    Error err;
    EngineEvent ev = next(f.e, err, &r);
    EXPECT_EQ(ev.data.len, 600u);
    EXPECT_EQ(ev.data_owner, nullptr); // not the whole object
    EXPECT_EQ(r.dropped, &f.owner_a);  // the rest was copied into the buffer
    // The pipelined request now lives in the engine's buffer, so the caller's object is no longer
    // needed. The pulls below can therefore go without an H1Retain.
    EXPECT_EQ(f.e.retained.len, 0u);
    EXPECT_EQ(next(f.e, err).kind, EventKind::EndOfMessage);
    ASSERT_EQ(h1_start_next_cycle(f.e), Error::Ok);
    ev = next(f.e, err);
    ASSERT_EQ(ev.kind, EventKind::Request);
    EXPECT_EQ(str(ev.target), "/n");
}

TEST(H1Retained, LargeFirstReceiveKeepsOnlyTheHead) {
    Http1Engine e;
    h1_init(e, false);
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n";
    std::string in = head + std::string(2000, 'z');
    int owner = 0;
    H1Retain r;
    ASSERT_EQ(h1_receive(e, ByteSpan(in.data(), in.size()), &owner, r), Error::Ok);
    EXPECT_TRUE(r.retained);
    // Just the head is copied, and the 2000 body bytes stay in the caller's memory.
    EXPECT_EQ(e.input.len, head.size());
    Error err;
    EXPECT_EQ(next(e, err, &r).kind, EventKind::Request);
    // The Request event must not release the object, because the body inside it is still unread.
    // The release comes with the Data event below, which has no owner since the object also
    // contains the head.
    EXPECT_EQ(r.dropped, nullptr);
    EngineEvent ev = next(e, err, &r);
    EXPECT_EQ(ev.data.len, 2000u);
    EXPECT_EQ(ev.data_owner, nullptr);
    EXPECT_EQ(r.dropped, &owner);
    EXPECT_EQ(next(e, err).kind, EventKind::EndOfMessage);
    h1_free(e);
}

TEST(H1Retained, NextReceiveFlushesEarlierRetention) {
    RetainFixture f("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n");
    std::string a(1000, 'a'), b(1000, 'b');
    H1Retain r;
    // The same `r` serves both receives, so the second call must overwrite what the first one left
    // in it.
    ASSERT_EQ(h1_receive(f.e, ByteSpan(a.data(), a.size()), &f.owner_a, r), Error::Ok);
    ASSERT_EQ(h1_receive(f.e, ByteSpan(b.data(), b.size()), &f.owner_b, r), Error::Ok);
    EXPECT_EQ(r.dropped, &f.owner_a);
    EXPECT_FALSE(r.retained); // the buffer now holds bytes, so b is copied
    Error err;
    // Both 1000-byte pieces now lie next to each other in the buffer and come out as one event, in
    // order of arrival.
    EXPECT_EQ(next(f.e, err).data.len, 2000u);
}

TEST(H1Retained, ErrorDropsRetention) {
    Http1Engine e;
    h1_init(e, false);
    // The GET has no body, so the long run of x is read as the next request line once the cycle
    // restarts. It stays retained until then.
    std::string in = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(1500, 'x') + "\r\n\r\n";
    int owner = 0;
    H1Retain r;
    ASSERT_EQ(h1_receive(e, ByteSpan(in.data(), in.size()), &owner, r), Error::Ok);
    ASSERT_TRUE(r.retained);
    Error err;
    EXPECT_EQ(next(e, err, &r).kind, EventKind::Request);
    ASSERT_EQ(h1_start_next_cycle(e), Error::Ok);
    next(e, err, &r);
    EXPECT_EQ(err, Error::InvalidLine);
    // A failed engine parses nothing further, so the call that reports the error must also give
    // the object back. Otherwise the caller would keep it alive for no use.
    EXPECT_EQ(r.dropped, &owner);
    EXPECT_EQ(e.retained.owner, nullptr);
    h1_free(e);
}

// ---- bytes after an upgrade ----

TEST(H1Trailing, AfterUpgradeResponse) {
    // The client driver has already sent a GET, so the 101 below is the answer to a known request.
    Driver d(true, "GET");
    d.feed("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ws\r\n\r\n" +
           std::string("\x81\x05hello", 7));
    EXPECT_EQ(d.events, (Events{"resp 101 Switching Protocols 1.1 [Upgrade:ws]", "eom"}));
    // After a 101 the remaining bytes are not HTTP and are left unparsed. Ask for the size first,
    // because h1_take_trailing writes into memory the caller has to provide. It returns null here
    // since Driver feeds through append, which involves no owner.
    std::string out(h1_trailing_size(d.e), '\0');
    EXPECT_EQ(h1_take_trailing(d.e, reinterpret_cast<uint8_t*>(out.data())), nullptr);
    EXPECT_EQ(out, std::string("\x81\x05hello", 7));
    EXPECT_EQ(h1_trailing_size(d.e), 0u);
}

TEST(H1Trailing, AfterConnectIncludesRetainedBytes) {
    Http1Engine e;
    h1_init(e, false);
    std::string head = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
    std::string tunnel(1200, 't');
    std::string in = head + tunnel;
    int owner = 0;
    H1Retain r;
    ASSERT_EQ(h1_receive(e, ByteSpan(in.data(), in.size()), &owner, r), Error::Ok);
    // The CONNECT head is copied and the 1200 bytes after it are retained, so taking the trailing
    // bytes later has to draw on two places.
    ASSERT_TRUE(r.retained);
    Error err;
    EngineEvent ev = next(e, err, &r);
    ASSERT_EQ(ev.kind, EventKind::Request);
    EXPECT_EQ(str(ev.target), "example.com:443");
    std::string extra = "more";
    ASSERT_EQ(h1_append(e, ByteSpan(extra.data(), extra.size())), Error::Ok);
    // The size counts buffered and retained bytes together: 4 + 1200 = 1204. The retained object
    // is handed back through the return value of h1_take_trailing, not through
    // `H1Retain::dropped`.
    std::string out(h1_trailing_size(e), '\0');
    EXPECT_EQ(h1_take_trailing(e, reinterpret_cast<uint8_t*>(out.data())), &owner);
    EXPECT_EQ(out, "more" + tunnel);
    EXPECT_EQ(e.retained.len, 0u);
    EXPECT_EQ(h1_trailing_size(e), 0u);
    h1_free(e);
}

TEST(H1Head, PathAndQuery) {
    // The target is split at the first question mark, so later ones stay in the query. "/a?" and
    // "/a" give the same path and an empty query, so only the target itself tells them apart. The
    // requests use OPTIONS because that is the method for which HTTP allows "*".
    struct Row {
        const char *target, *path, *query;
    } rows[] = {{"/a?b=1", "/a", "b=1"},
                {"/a?", "/a", ""},
                {"/a", "/a", ""},
                {"*", "*", ""},
                {"/?x?y", "/", "x?y"}};
    for (const Row& row : rows) {
        Http1Engine e;
        h1_init(e, false);
        std::string in = std::string("OPTIONS ") + row.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        h1_append(e, ByteSpan(in.data(), in.size()));
        Error err;
        EngineEvent ev = next(e, err);
        EXPECT_EQ(str(ev.path), row.path);
        EXPECT_EQ(str(ev.query), row.query);
        h1_free(e);
    }
}

} // namespace

namespace {

// Result of one input fed whole: the last event, or the error.
std::string outcome(const std::string& in) {
    // An input that produces no event at all is reported as "need". Errors keep their full text,
    // and other events are cut to their first word, so "eom [T0:v...]" becomes "eom".
    Driver d(false);
    d.feed(in);
    if (d.events.empty()) return "need";
    const std::string& last = d.events.back();
    return last.rfind("error", 0) == 0 ? last : last.substr(0, last.find(' '));
}

// Lines are filled to 16000 bytes and the last one takes the rest: 65499 gives four full lines and
// one of 1499. That rest must be long enough for the name and one value byte, because `total` is
// unsigned and taking away a longer line would wrap it.
std::string lines_of(size_t total, const char* prefix) {
    // Field lines "<prefix>N: vvv" whose lengths without CR LF sum to `total`.
    std::string out;
    for (int i = 0; total > 0; i++) {
        std::string name = prefix + std::to_string(i) + ": ";
        size_t len = std::min<size_t>(total, 16000);
        if (len < name.size() + 1) len = name.size() + 1; // never hit with the sizes used
        out += name + std::string(len - name.size(), 'v') + "\r\n";
        total -= len;
    }
    return out;
}

TEST(H1Limits, HeadBytesAtAndPastLimit) {
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n"; // 25 bytes
    // The whole head, final CR LF included, is exactly 65536 bytes at the limit.
    std::string at = start + lines_of(65536 - 25 - 2 - 5 * 2, "A") + "\r\n";
    ASSERT_EQ(at.size(), 65536u);
    EXPECT_EQ(outcome(at), "req");
    // One more value byte and still five lines, so the head is 65537 bytes.
    std::string past = start + lines_of(65536 - 25 - 2 - 5 * 2 + 1, "A") + "\r\n";
    EXPECT_EQ(outcome(past), "error MessageTooLong");
}

TEST(H1Limits, ChunkLineAndTrailerBytes) {
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // "1;" plus 16382 bytes is a chunk line of 16384 without its CR LF, the longest one accepted.
    // One byte more is refused as a bad chunk, not as a message that is too long.
    EXPECT_EQ(outcome(head + "1;" + std::string(16382, 'e') + "\r\nz\r\n0\r\n\r\n"), "eom");
    EXPECT_EQ(outcome(head + "1;" + std::string(16383, 'e') + "\r\nz\r\n0\r\n\r\n"),
              "error InvalidChunk");
    // Unlike the head limit, the trailer limit leaves out line ends: these five lines take 65546
    // bytes with their CR LF pairs and still pass.
    EXPECT_EQ(outcome(head + "0\r\n" + lines_of(65536, "T") + "\r\n"), "eom");
    EXPECT_EQ(outcome(head + "0\r\n" + lines_of(65537, "T") + "\r\n"), "error MessageTooLong");
}

} // namespace

namespace {

TEST(H1Truncation, EveryPrefixThenEndOfInput) {
    // Each truncation of a valid message, then end of input: nothing at all
    // gives connection_closed on a server, a complete message its events,
    // anything else "unexpected end of data" (a client that sent a request
    // and got no response was not answered).
    struct Row {
        bool client;
        std::string msg;
    } rows[] = {
        {false, "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
        {false, "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
        {true, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
    };
    for (const Row& row : rows) {
        Driver full(row.client, row.client ? "GET" : nullptr);
        full.feed(row.msg);
        // The full message must succeed first, otherwise the errors expected for its prefixes
        // would prove nothing.
        ASSERT_EQ(full.events.back().substr(0, 3), "eom");
        for (size_t k = 0; k < row.msg.size(); k++) {
            Driver d(row.client, row.client ? "GET" : nullptr);
            // Feeding an empty string would itself signal end of input, so the zero-length prefix
            // is skipped and feed_eof below sends the only such signal.
            if (k) d.feed(row.msg.substr(0, k));
            d.feed_eof();
            ASSERT_FALSE(d.events.empty());
            if (k == 0 && !row.client)
                EXPECT_EQ(d.events.back(), "closed");
            else
                EXPECT_EQ(d.events.back(), "error ProtocolError") << k;
        }
    }
}

} // namespace
