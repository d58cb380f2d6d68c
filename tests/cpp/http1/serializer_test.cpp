// The serializer: exact bytes, validation (nothing written on rejection),
// framing state and the fields it adds.
#include "h1_driver.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

using namespace velk;
using velk::test::str;

namespace {

// Holds a header list together with the strings behind it. The spans in f are built from the data
// pointers of the strings in store, so store must stay untouched once the constructor is done. An
// empty brace list in a table row also uses this constructor and gives size 0.
struct Fields {
    std::vector<std::string> store;
    std::vector<HeaderField> f;
    Fields(std::initializer_list<std::pair<std::string, std::string>> kv) {
        store.reserve(kv.size() * 2);
        for (auto& p : kv) {
            store.push_back(p.first);
            store.push_back(p.second);
        }
        // Spans are taken in a second loop, after the last push_back, because growing store could
        // move the characters they point at. Names sit at even indexes and values at odd ones:
        // {"Host", "x"} becomes store[0] and store[1], and then the single field f[0].
        for (size_t i = 0; i < store.size(); i += 2)
            f.push_back({ByteSpan(store[i].data(), store[i].size()),
                         ByteSpan(store[i + 1].data(), store[i + 1].size())});
    }
    const HeaderField* data() const { return f.data(); }
    uint64_t size() const { return f.size(); }
};

// The length comes from strlen, so a string with an embedded NUL would be cut short here. The row
// that tests such a value builds a std::string with an explicit length of 3 instead.
ByteSpan S(const char* s) {
    return ByteSpan(s, std::strlen(s));
}

// Ties h1_init to h1_free, so the engine is also released when a failed ASSERT leaves the test
// early. The tests pass true to send requests and false to send responses.
struct Conn {
    Http1Engine e;
    explicit Conn(bool client) { h1_init(e, client); }
    ~Conn() { h1_free(e); }
    // Copies the pending output before clearing it, so successive calls return just what was
    // written in between. An empty result therefore shows that the calls since the last take wrote
    // nothing.
    std::string take() {
        std::string s = str(h1_output(e));
        h1_output_clear(e);
        return s;
    }
    // Parses a request head as a server would, delivering it.
    void receive_request(const std::string& in) {
        // The input must hold a complete head, since a single h1_next_event call has to yield the
        // Request event.
        h1_append(e, ByteSpan(in.data(), in.size()));
        EngineEvent ev;
        H1Retain r;
        ASSERT_EQ(h1_next_event(e, ev, r), Error::Ok);
        ASSERT_EQ(ev.kind, EventKind::Request);
        // The HEAD, CONNECT and HTTP/1.0 rows of ResponseFraming need this exchange to run before
        // the response is sent, because the expected bytes and framing depend on the request.
        ASSERT_EQ(h1_deliver_head(e, ev), Error::Ok);
    }
};

TEST(H1Serializer, RequestBytesAndNoBodyFraming) {
    // Both spellings of the version are accepted and lead to the same start line.
    for (const char* version : {"1.1", "HTTP/1.1"}) {
        Conn c(true);
        Fields f{{"Host", "x"}};
        ASSERT_EQ(h1_send_request(c.e, S("GET"), S("/"), S(version), f.data(), f.size()),
                  Error::Ok);
        EXPECT_EQ(c.take(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // With neither Content-Length nor Transfer-Encoding the request has no body, so even one
        // byte is refused.
        EXPECT_EQ(h1_send_data(c.e, S("x")), Error::NoBodyAllowed);
        // A message without a body still has to be ended explicitly; until then a second request
        // is turned away.
        EXPECT_EQ(h1_send_request(c.e, S("GET"), S("/"), S("1.1"), f.data(), f.size()),
                  Error::MessageNotEnded);
        // Ending a message without a body adds no bytes, but it closes the message, which is why
        // the second call below finds none in progress.
        EXPECT_EQ(h1_end_message(c.e, nullptr, 0), Error::Ok);
        EXPECT_EQ(c.take(), "");
        EXPECT_EQ(h1_end_message(c.e, nullptr, 0), Error::NoMessageInProgress);
    }
}

TEST(H1Serializer, InvalidRequestPartsWriteNothing) {
    // Rows vary the version, method, target, field syntax and framing fields. Two Content-Length
    // fields are refused even when their values agree, and so is Content-Length beside
    // Transfer-Encoding. The value 18446744073709551616 is 2^64, one more than a uint64_t can
    // hold.
    struct Row {
        const char *method, *target, *version;
        Fields fields;
    } rows[] = {
        {"GET", "/", "2.0", {}},
        {"GET", "/", "HTTP/2", {}},
        {"GET", "/", "1.10", {}},
        {"GET", "/", "1.x", {}},
        {"GET", "/", "http/1.1", {}},
        {"", "/", "1.1", {}},
        {"G T", "/", "1.1", {}},
        {"GET", "", "1.1", {}},
        {"GET", "/a b", "1.1", {}},
        {"GET", "/\"", "1.1", {}},
        {"GET", "/", "1.1", {{"Host", "a\r\nX: y"}}},
        {"GET", "/", "1.1", {{"Host", std::string("a\0b", 3)}}},
        {"GET", "/", "1.1", {{"Host", "a\x7F"}}},
        {"GET", "/", "1.1", {{"", "x"}}},
        {"GET", "/", "1.1", {{"Ho st", "x"}}},
        {"GET", "/", "1.1", {{"Host:", "x"}}},
        {"POST", "/", "1.1", {{"Transfer-Encoding", "gzip"}}},
        {"POST", "/", "1.1", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}},
        {"POST", "/", "1.1", {{"Content-Length", "1"}, {"Content-Length", "1"}}},
        {"POST", "/", "1.1", {{"Content-Length", "-1"}}},
        {"POST", "/", "1.1", {{"Content-Length", "18446744073709551616"}}},
        {"POST", "/", "1.1", {{"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}}},
    };
    for (const Row& row : rows) {
        // A new connection for every row keeps the state of one attempt out of the next.
        Conn c(true);
        EXPECT_EQ(h1_send_request(c.e, S(row.method), S(row.target), S(row.version),
                                  row.fields.data(), row.fields.size()),
                  Error::InvalidField)
            << row.method << " " << row.target << " " << row.version;
        // An untouched buffer and Idle framing together show that validation finishes before
        // anything is written or a message is opened.
        EXPECT_EQ(c.e.out.bytes.len, 0u);
        EXPECT_EQ(c.e.out.framing, SendFraming::Idle);
    }
}

TEST(H1Serializer, ContentLengthBody) {
    Conn c(true);
    // The spaces around 3 are ignored when the length is read but kept in the output, hence the
    // two spaces after the colon and the one before CR LF in the expected bytes.
    Fields f{{"Host", "x"}, {"Content-Length", " 3 "}};
    ASSERT_EQ(h1_send_request(c.e, S("POST"), S("/u"), S("1.1"), f.data(), f.size()), Error::Ok);
    ASSERT_EQ(h1_send_data(c.e, S("ab")), Error::Ok);
    // Two of three bytes are sent. The refused end leaves the message open, so the body can still
    // be completed.
    EXPECT_EQ(h1_end_message(c.e, nullptr, 0), Error::BodyTooShort);
    // One byte remains, so two are too many. The whole call is rejected rather than cut to fit:
    // the final output holds "abc" with no trace of "cd".
    EXPECT_EQ(h1_send_data(c.e, S("cd")), Error::BodyTooLong);
    ASSERT_EQ(h1_send_data(c.e, S("c")), Error::Ok);
    Fields t{{"X-T", "1"}};
    // Trailers need chunked framing. The refusal again leaves the message open, and the same call
    // without trailers succeeds.
    EXPECT_EQ(h1_end_message(c.e, t.data(), t.size()), Error::TrailersNotAllowed);
    EXPECT_EQ(h1_end_message(c.e, nullptr, 0), Error::Ok);
    EXPECT_EQ(c.take(), "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length:  3 \r\n\r\nabc");
}

TEST(H1Serializer, ChunkedResponseAndTrailers) {
    Conn c(false);
    // The coding name is matched without regard to case, and the caller's spelling is written out
    // unchanged.
    Fields f{{"Transfer-Encoding", "Chunked"}};
    ASSERT_EQ(h1_send_response(c.e, 200, f.data(), f.size()), Error::Ok);
    EXPECT_EQ(c.take(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n");
    ASSERT_EQ(h1_send_data(c.e, S("hello")), Error::Ok);
    EXPECT_EQ(c.take(), "5\r\nhello\r\n");
    // 255 is the largest size with two hex digits (15 * 16 + 15), which pins lowercase digits
    // without leading zeros.
    std::string big(255, 'b');
    ASSERT_EQ(h1_send_data(c.e, ByteSpan(big.data(), big.size())), Error::Ok);
    EXPECT_EQ(c.take(), "ff\r\n" + big + "\r\n");
    // Empty data must write nothing, because a chunk of size 0 would mark the end of the body.
    ASSERT_EQ(h1_send_data(c.e, S("")), Error::Ok);
    EXPECT_EQ(c.take(), "");
    // Content-Type is refused as a trailer for its name, and the next list for the line feed in
    // its value. Neither attempt may write the final chunk, so the valid trailers afterwards can
    // still end the message.
    Fields bad{{"Content-Type", "x"}};
    EXPECT_EQ(h1_end_message(c.e, bad.data(), bad.size()), Error::InvalidField);
    Fields bad2{{"X-T", "a\nb"}};
    EXPECT_EQ(h1_end_message(c.e, bad2.data(), bad2.size()), Error::InvalidField);
    EXPECT_EQ(c.take(), "");
    Fields t{{"X-T", "1"}};
    ASSERT_EQ(h1_end_message(c.e, t.data(), t.size()), Error::Ok);
    EXPECT_EQ(c.take(), "0\r\nX-T: 1\r\n\r\n");
}

TEST(H1Serializer, ResponseFraming) {
    // A row gives the response to send and the result, bytes and framing expected. For HEAD and
    // 304 a Content-Length of 10 is written although the framing is NoBody, while 204 and 101
    // refuse even a length of 0. An HTTP/1.0 request without keep-alive makes the serializer add
    // "Connection: close", unless the caller's own Connection field already says so in any case.
    // Status 299 has no phrase of its own and gets "Success".
    struct Row {
        const char* request; // parsed first (null: none)
        uint32_t status;
        Fields fields;
        Error err;
        const char* bytes;
        SendFraming framing;
    } rows[] = {
        // An unframed response that may carry a body states Content-Length: 0.
        {nullptr,
         200,
         {},
         Error::Ok,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         SendFraming::NoBody},
        {nullptr,
         404,
         {{"X", "y"}},
         Error::Ok,
         "HTTP/1.1 404 Not Found\r\nX: y\r\nContent-Length: 0\r\n\r\n",
         SendFraming::NoBody},
        {nullptr,
         299,
         {{"Content-Length", "2"}},
         Error::Ok,
         "HTTP/1.1 299 Success\r\nContent-Length: 2\r\n\r\n",
         SendFraming::ContentLength},
        {nullptr, 204, {}, Error::Ok, "HTTP/1.1 204 No Content\r\n\r\n", SendFraming::NoBody},
        {nullptr,
         304,
         {{"Content-Length", "10"}},
         Error::Ok,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
         SendFraming::NoBody},
        {nullptr,
         101,
         {{"Upgrade", "ws"}},
         Error::Ok,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ws\r\n\r\n",
         SendFraming::NoBody},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
         200,
         {{"Content-Length", "10"}},
         Error::Ok,
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         SendFraming::NoBody},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
         200,
         {},
         Error::Ok,
         "HTTP/1.1 200 OK\r\n\r\n",
         SendFraming::NoBody},
        {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n",
         200,
         {},
         Error::Ok,
         "HTTP/1.1 200 OK\r\n\r\n",
         SendFraming::NoBody},
        {"CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n",
         200,
         {{"Transfer-Encoding", "chunked"}},
         Error::InvalidField,
         "",
         SendFraming::Idle},
        {"GET / HTTP/1.0\r\n\r\n",
         200,
         {{"Content-Length", "0"}},
         Error::Ok,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         SendFraming::NoBody},
        {"GET / HTTP/1.0\r\n\r\n",
         200,
         {{"Connection", "Close"}},
         Error::Ok,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n",
         SendFraming::NoBody},
        {nullptr,
         204,
         {{"Transfer-Encoding", "chunked"}},
         Error::InvalidField,
         "",
         SendFraming::Idle},
        {nullptr, 204, {{"Content-Length", "0"}}, Error::InvalidField, "", SendFraming::Idle},
        {nullptr, 101, {{"Content-Length", "0"}}, Error::InvalidField, "", SendFraming::Idle},
        {nullptr, 600, {}, Error::InvalidField, "", SendFraming::Idle},
        {nullptr, 99, {}, Error::InvalidField, "", SendFraming::Idle},
        {nullptr, 200, {{"X", "a\r\nb"}}, Error::InvalidField, "", SendFraming::Idle},
    };
    for (const Row& row : rows) {
        Conn c(false);
        if (row.request) c.receive_request(row.request);
        EXPECT_EQ(h1_send_response(c.e, row.status, row.fields.data(), row.fields.size()), row.err)
            << row.status;
        // Rejected rows expect an empty string here, so a partly written head would show up.
        EXPECT_EQ(c.take(), row.bytes) << row.status;
        EXPECT_EQ(c.e.out.framing, row.framing) << row.status;
    }
}

TEST(H1Serializer, ShouldCloseFromSentHeads) {
    {
        Conn c(true);
        // A null pointer with count 0 stands for an empty field list. HTTP/1.0 without keep-alive
        // means the connection closes after the message.
        ASSERT_EQ(h1_send_request(c.e, S("GET"), S("/"), S("HTTP/1.0"), nullptr, 0), Error::Ok);
        EXPECT_TRUE(c.e.should_close);
    }
    {
        Conn c(true);
        // An explicit keep-alive overrides the HTTP/1.0 default.
        Fields f{{"Connection", "keep-alive"}};
        ASSERT_EQ(h1_send_request(c.e, S("GET"), S("/"), S("1.0"), f.data(), f.size()), Error::Ok);
        EXPECT_FALSE(c.e.should_close);
    }
    {
        Conn c(false);
        // The close option has to be found inside a comma-separated list, not just as the whole
        // value.
        Fields f{{"Connection", "foo, close"}, {"Content-Length", "0"}};
        ASSERT_EQ(h1_send_response(c.e, 200, f.data(), f.size()), Error::Ok);
        EXPECT_TRUE(c.e.should_close);
    }
}

TEST(H1Serializer, Informational) {
    Conn c(false);
    ASSERT_EQ(h1_send_informational(c.e, 100, nullptr, 0), Error::Ok);
    Fields hints{{"Link", "</s.css>; rel=preload"}};
    ASSERT_EQ(h1_send_informational(c.e, 103, hints.data(), hints.size()), Error::Ok);
    // Informational heads come before the final response and leave the framing Idle, so several
    // may be sent in a row.
    EXPECT_EQ(c.e.out.framing, SendFraming::Idle);
    Fields te{{"Transfer-Encoding", "chunked"}};
    EXPECT_EQ(h1_send_informational(c.e, 103, te.data(), te.size()), Error::InvalidField);
    Fields cl{{"Content-Length", "0"}};
    EXPECT_EQ(h1_send_informational(c.e, 103, cl.data(), cl.size()), Error::InvalidField);
    // 101 is refused here because it goes out through h1_send_response, as a row of
    // ResponseFraming shows.
    EXPECT_EQ(h1_send_informational(c.e, 101, nullptr, 0), Error::InvalidField);
    ASSERT_EQ(h1_send_response(c.e, 204, nullptr, 0), Error::Ok);
    // The 204 has no body but has not been ended, so an informational head can no longer be
    // slipped in.
    EXPECT_EQ(h1_send_informational(c.e, 100, nullptr, 0), Error::MessageNotEnded);
    // The output was not taken in between, so this one comparison also proves that the four
    // rejected calls added nothing.
    EXPECT_EQ(c.take(), "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                        "Link: </s.css>; rel=preload\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
}

TEST(H1Serializer, ReasonPhrases) {
    // A known status has its own phrase; the others below fall back to a phrase for their
    // hundreds, and 999, outside the five classes, gives "Unknown".
    EXPECT_STREQ(reason_phrase(418), "I'm a Teapot");
    EXPECT_STREQ(reason_phrase(199), "Informational");
    EXPECT_STREQ(reason_phrase(399), "Redirection");
    EXPECT_STREQ(reason_phrase(450), "Client Error");
    EXPECT_STREQ(reason_phrase(599), "Server Error");
    EXPECT_STREQ(reason_phrase(999), "Unknown");
}

TEST(H1Serializer, RoundTripThroughParser) {
    // Everything the serializer writes parses back to the same message.
    Conn client(true);
    Fields f{{"Host", "example.com"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1 2"}};
    ASSERT_EQ(h1_send_request(client.e, S("PUT"), S("/p?q=1"), S("1.1"), f.data(), f.size()),
              Error::Ok);
    ASSERT_EQ(h1_send_data(client.e, S("abc")), Error::Ok);
    Fields t{{"X-Sum", "9"}};
    ASSERT_EQ(h1_end_message(client.e, t.data(), t.size()), Error::Ok);
    // The serialized bytes go to a parser in the server role. The chunk sizes must vanish on the
    // way: "3", "abc" and the closing "0" come back as one data event and an end of message
    // carrying the trailer.
    test::Driver server(false);
    server.feed(client.take());
    EXPECT_EQ(server.events,
              (std::vector<std::string>{
                  "req PUT /p?q=1 1.1 [Host:example.com] [Transfer-Encoding:chunked] [X-A:1 2]",
                  "data abc", "eom [X-Sum:9]"}));
}

} // namespace
