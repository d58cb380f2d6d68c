// HTTP/2 and HTTP/3 field rules: received requests, responses and trailers,
// outgoing fields, :authority/host and pseudo-header building.
#include "common/fields.h"

#include "tests/cpp/support/field_section.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace velk;

namespace {

using velk_test::Fields;
using velk_test::Section;
// The span refers to the string's own bytes, so the string must outlive each use. A temporary is
// fine inside one call, as in the trailer_allowed checks, because it lives to the end of that
// statement.
inline ByteSpan span(const std::string& s) {
    return velk_test::field_span(s);
}
inline std::string str(ByteSpan s) {
    return velk_test::field_str(s);
}

const FieldProtocol H2 = FieldProtocol::Http2;
const FieldProtocol H3 = FieldProtocol::Http3;

// A valid request with :path last. Regular fields must follow all pseudo-headers, so a regular
// field that `with` adds to this list stands in a legal position.
Fields get(const std::string& path) {
    return {{":method", "GET"}, {":scheme", "https"}, {":authority", "ex.com"}, {":path", path}};
}
// Takes the base by value, so a shared list such as cnct stays unchanged from row to row. The
// added fields go at the end in the given order.
Fields with(Fields base, const Fields& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

} // namespace

// Valid requests, with the same result expected under both protocols. The validator gets the field
// array and a pointer to its count; it takes out the pseudo-headers, lowers the count to the
// fields that remain, and puts one host field at the end when an authority is known.
TEST(RequestHead, SplitsPathAndAppendsHost) {
    struct Case {
        Fields in;
        // target is the whole :path value; path and query are the parts on each side of the
        // question mark, which belongs to neither.
        std::string target, path, query;
        Fields out;
    };
    // "/a?b=1" gives path "/a" and query "b=1". "/a" and "/?" both give an empty query, so only
    // target tells a bare question mark from none. The asterisk passes as a path, and te is
    // allowed with the value trailers.
    const Case cases[] = {
        {get("/a?b=1"), "/a?b=1", "/a", "b=1", {{"host", "ex.com"}}},
        {get("/a"), "/a", "/a", "", {{"host", "ex.com"}}},
        {get("/?"), "/?", "/", "", {{"host", "ex.com"}}},
        {with(get("*"), {{"accept", "x"}, {"content-length", "5"}, {"te", "trailers"}}),
         "*",
         "*",
         "",
         {{"accept", "x"}, {"content-length", "5"}, {"te", "trailers"}, {"host", "ex.com"}}},
        // No :authority: host becomes the authority, appended once at the end.
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h"}, {"a", "1"}},
         "/",
         "/",
         "",
         {{"a", "1"}, {"host", "h"}}},
        // Equal :authority and host, repeated host with one value.
        {with(get("/"), {{"host", "ex.com"}, {"x", "y\tz"}, {"host", "ex.com"}}),
         "/",
         "/",
         "",
         {{"x", "y\tz"}, {"host", "ex.com"}}},
        // No authority at all: nothing appended.
        {{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, "/", "/", "", {}},
    };
    for (const Case& c : cases) {
        for (FieldProtocol proto : {H2, H3}) {
            // Built afresh for each protocol, because the call below edits the field array and the
            // count in place.
            Section s(c.in);
            size_t n = s.f.size();
            RequestHead h;
            ASSERT_EQ(validate_request_head(s.f.data(), &n, proto, &h), Error::Ok) << c.target;
            EXPECT_EQ(str(h.method), "GET");
            EXPECT_EQ(str(h.target), c.target);
            EXPECT_EQ(str(h.path), c.path);
            EXPECT_EQ(str(h.query), c.query);
            EXPECT_EQ(s.result(n), c.out);
            EXPECT_FALSE(h.has_protocol);
        }
    }
}

TEST(RequestHead, ContentLengthAndHead) {
    // The two values differ as text but both parse to 7, so the comparison is of numbers. The row
    // with 1 and 2 in MalformedRequests shows the failing side.
    Section s(with(get("/"), {{"content-length", "007"}, {"content-length", "7"}}));
    size_t n = s.f.size();
    RequestHead h;
    ASSERT_EQ(validate_request_head(s.f.data(), &n, H2, &h), Error::Ok);
    EXPECT_TRUE(h.has_content_length);
    EXPECT_EQ(h.content_length, 7u);
    Section head({{":method", "HEAD"}, {":scheme", "http"}, {":path", "/"}});
    n = head.f.size();
    // The result object still holds has_content_length = true from the call above, so the last
    // check also shows that the second call resets it. This request has neither :authority nor
    // host and is still accepted.
    ASSERT_EQ(validate_request_head(head.f.data(), &n, H3, &h), Error::Ok);
    EXPECT_TRUE(h.is_head);
    EXPECT_FALSE(h.has_content_length);
}

TEST(RequestHead, MalformedRequests) {
    struct Case {
        const char* why;
        Fields in;
        // True means the request must be refused as Malformed, the opposite sense to the flags in
        // the ResponseHead table.
        bool h2_malformed, h3_malformed;
    };
    const Fields cnct = {{":method", "CONNECT"}, {":authority", "ex.com:443"}};
    // Rows that extend get("/") start from a valid request, so the added fields alone are at
    // fault. 18446744073709551616 is 2 to the 64th, one above the largest 64-bit value. The NUL
    // row gives the length 3 because a string built from the literal alone would stop at the NUL.
    // In "x\x7fy" the escape ends before y, which is no hex digit; a letter from a to f there
    // would become part of it.
    const Case cases[] = {
        {"host differs from :authority", with(get("/"), {{"host", "other"}}), true, true},
        {"two hosts differ", with(get("/"), {{"host", "a"}, {"host", "b"}}), true, true},
        {":method after a regular field",
         {{":scheme", "https"}, {":path", "/"}, {"a", "b"}, {":method", "GET"}},
         true,
         true},
        {"repeated :path", with(get("/"), {{":path", "/"}}), true, true},
        {"unknown pseudo-header", with(get("/"), {{":status", "200"}}), true, true},
        {"missing :method", {{":scheme", "https"}, {":path", "/"}}, true, true},
        {"missing :scheme", {{":method", "GET"}, {":path", "/"}}, true, true},
        {"empty :path", get(""), true, true},
        {"missing :path", {{":method", "GET"}, {":scheme", "https"}}, true, true},
        {"empty :scheme", {{":method", "GET"}, {":scheme", ""}, {":path", "/"}}, true, true},
        {"method not a token", {{":method", "G T"}, {":scheme", "h"}, {":path", "/"}}, true, true},
        {"empty method", {{":method", ""}, {":scheme", "h"}, {":path", "/"}}, true, true},
        {"uppercase name", with(get("/"), {{"Accept", "x"}}), true, true},
        {"empty name", with(get("/"), {{"", "x"}}), true, true},
        {"space in name", with(get("/"), {{"a b", "x"}}), true, true},
        {"connection", with(get("/"), {{"connection", "close"}}), true, true},
        {"keep-alive", with(get("/"), {{"keep-alive", "1"}}), true, true},
        {"proxy-connection", with(get("/"), {{"proxy-connection", "1"}}), true, true},
        {"transfer-encoding", with(get("/"), {{"transfer-encoding", "chunked"}}), true, true},
        {"upgrade", with(get("/"), {{"upgrade", "h2c"}}), true, true},
        {"te gzip", with(get("/"), {{"te", "gzip"}}), true, true},
        {"content-length not digits", with(get("/"), {{"content-length", "5a"}}), true, true},
        {"content-length empty", with(get("/"), {{"content-length", ""}}), true, true},
        {"content-length beyond 64 bits",
         with(get("/"), {{"content-length", "18446744073709551616"}}), true, true},
        {"content-length values differ",
         with(get("/"), {{"content-length", "1"}, {"content-length", "2"}}), true, true},
        {"NUL in value", with(get("/"), {{"a", std::string("x\0y", 3)}}), true, true},
        {"LF in value", with(get("/"), {{"a", "x\ny"}}), true, true},
        {"DEL in value", with(get("/"), {{"a", "x\x7fy"}}), true, true},
        {"trailing space", with(get("/"), {{"a", "x "}}), true, true},
        {"leading tab", with(get("/"), {{"a", "\tx"}}), true, true},
        {"CR in a pseudo value", get("/a\r"), true, true},
        // CONNECT (RFC 9113 §8.5, RFC 9114 §4.4).
        {"plain CONNECT", cnct, false, false},
        {"CONNECT with :scheme", with(cnct, {{":scheme", "https"}}), true, true},
        {"CONNECT with :path", with(cnct, {{":path", "/"}}), true, true},
        {"CONNECT without :authority",
         {{":method", "CONNECT"}, {"host", "ex.com:443"}},
         true,
         true},
        {"CONNECT with empty :authority", {{":method", "CONNECT"}, {":authority", ""}}, true, true},
        // Extended CONNECT (RFC 8441): HTTP/2 only.
        {"extended CONNECT",
         {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":path", "/chat"},
          {":authority", "ex.com"}},
         false,
         true},
        {"extended CONNECT without :path",
         {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":authority", "ex.com"}},
         true,
         true},
        {"extended CONNECT without :authority",
         {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "https"}, {":path", "/"}},
         true,
         true},
        {":protocol on GET", with(get("/"), {{":protocol", "websocket"}}), true, true},
        {"empty :protocol",
         {{":method", "CONNECT"},
          {":protocol", ""},
          {":scheme", "https"},
          {":path", "/"},
          {":authority", "ex.com"}},
         true,
         true},
        // :authority rules that differ.
        {"empty :authority",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", ""}},
         false,
         true},
        {"space in :authority",
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a b"}},
         false,
         true},
    };
    for (const Case& c : cases) {
        for (FieldProtocol proto : {H2, H3}) {
            // The trace adds the row's reason and protocol to a failure. As the check below is an
            // EXPECT, the loop goes on and one run reports each row that disagrees.
            SCOPED_TRACE(testing::Message() << c.why << (proto == H2 ? " (h2)" : " (h3)"));
            Section s(c.in);
            size_t n = s.f.size();
            RequestHead h;
            // The columns part in three rows: HTTP/2 accepts extended CONNECT, an empty :authority
            // and one with a space, and HTTP/3 refuses them.
            const bool want = proto == H2 ? c.h2_malformed : c.h3_malformed;
            EXPECT_EQ(validate_request_head(s.f.data(), &n, proto, &h),
                      want ? Error::Malformed : Error::Ok);
        }
    }
}

// Two kinds of CONNECT. The plain one has no :path, so target is the :authority value; the
// extended one, marked by :protocol, has a path that is split like that of a GET.
TEST(RequestHead, ConnectParts) {
    Section s({{":method", "CONNECT"}, {":authority", "ex.com:443"}, {"x", "1"}});
    size_t n = s.f.size();
    RequestHead h;
    ASSERT_EQ(validate_request_head(s.f.data(), &n, H2, &h), Error::Ok);
    EXPECT_TRUE(h.is_connect);
    EXPECT_EQ(str(h.target), "ex.com:443");
    EXPECT_EQ(str(h.authority), "ex.com:443");
    EXPECT_EQ(s.result(n), (Fields{{"x", "1"}, {"host", "ex.com:443"}}));

    Section x({{":method", "CONNECT"},
               {":protocol", "websocket"},
               {":scheme", "https"},
               {":path", "/chat?x"},
               {":authority", "ex.com"}});
    n = x.f.size();
    ASSERT_EQ(validate_request_head(x.f.data(), &n, H2, &h), Error::Ok);
    // is_connect stands for the plain form only: the method here is CONNECT too, yet the flag must
    // go back from true to false, and has_protocol tells the extended form.
    EXPECT_FALSE(h.is_connect);
    EXPECT_TRUE(h.has_protocol);
    EXPECT_EQ(str(h.protocol), "websocket");
    EXPECT_EQ(str(h.path), "/chat");
    EXPECT_EQ(str(h.query), "x");
}

// :status has to come first, once, as three digits from 100 to 599 except 101. The part after the
// loop checks the parsed values.
TEST(ResponseHead, Rules) {
    struct Case {
        const char* why;
        Fields in;
        bool h2_ok, h3_ok;
    };
    // "099" has three digits but lies below 100. HTTP/3 alone refuses te with gzip, and
    // content-length on 103 and 204 even when it is 0; on 304 both protocols accept it. Bytes
    // above ASCII, here 0xC3 0xA9, pass in a value.
    const Case cases[] = {
        {"plain 200", {{":status", "200"}, {"server", "x"}}, true, true},
        {"100 interim", {{":status", "100"}}, true, true},
        {"599", {{":status", "599"}}, true, true},
        {"101", {{":status", "101"}}, false, false},
        {"99", {{":status", "099"}}, false, false},
        {"600", {{":status", "600"}}, false, false},
        {"letter", {{":status", "2x0"}}, false, false},
        {"four digits", {{":status", "2000"}}, false, false},
        {"no :status", {{"server", "x"}}, false, false},
        {"empty", {}, false, false},
        {":status not first", {{"server", "x"}, {":status", "200"}}, false, false},
        {"second pseudo", {{":status", "200"}, {":path", "/"}}, false, false},
        {"repeated :status", {{":status", "200"}, {":status", "200"}}, false, false},
        {"connection", {{":status", "200"}, {"connection", "close"}}, false, false},
        {"te gzip (checked on HTTP/3 only)", {{":status", "200"}, {"te", "gzip"}}, true, false},
        {"content-length on 204", {{":status", "204"}, {"content-length", "0"}}, true, false},
        {"content-length on 103", {{":status", "103"}, {"content-length", "0"}}, true, false},
        {"content-length on 304", {{":status", "304"}, {"content-length", "9"}}, true, true},
        {"bad content-length", {{":status", "200"}, {"content-length", "-1"}}, false, false},
        {"uppercase", {{":status", "200"}, {"Server", "x"}}, false, false},
        {"tab inside value", {{":status", "200"}, {"x", "a\tb"}}, true, true},
        {"obs-text value", {{":status", "200"}, {"x", "caf\xc3\xa9"}}, true, true},
    };
    for (const Case& c : cases) {
        for (FieldProtocol proto : {H2, H3}) {
            SCOPED_TRACE(testing::Message() << c.why << (proto == H2 ? " (h2)" : " (h3)"));
            Section s(c.in);
            // The row with no fields makes n zero; the validator must then report Malformed and
            // not read a first field.
            size_t n = s.f.size();
            ResponseHead h;
            const bool want = proto == H2 ? c.h2_ok : c.h3_ok;
            EXPECT_EQ(validate_response_head(s.f.data(), &n, proto, &h),
                      want ? Error::Ok : Error::Malformed);
        }
    }
    // 404 is read into status and its field removed, but content-length is both parsed to 12 and
    // kept, so the count drops from 3 to 2.
    Section s({{":status", "404"}, {"content-length", "12"}, {"a", "b"}});
    size_t n = s.f.size();
    ResponseHead h;
    ASSERT_EQ(validate_response_head(s.f.data(), &n, H2, &h), Error::Ok);
    EXPECT_EQ(h.status, 404u);
    EXPECT_TRUE(h.has_content_length);
    EXPECT_EQ(h.content_length, 12u);
    EXPECT_EQ(s.result(n), (Fields{{"content-length", "12"}, {"a", "b"}}));
}

// The count goes in by value, so unlike the head validators this one cannot report a shorter list:
// it only accepts or refuses. Pseudo-headers fail wherever they stand, and te fails even with the
// value trailers, which a request head accepts.
TEST(Trailers, Rules) {
    struct Case {
        Fields in;
        bool ok;
    };
    const Case cases[] = {
        {{}, true},
        {{{"grpc-status", "0"}, {"x-checksum", "abc"}}, true},
        {{{"content-type", "text/plain"}}, false},
        {{{"content-length", "5"}}, false},
        {{{"host", "a"}}, false},
        {{{"trailer", "x"}}, false},
        {{{"te", "trailers"}}, false},
        {{{"content-encoding", "gzip"}}, false},
        {{{"content-range", "bytes 0-1/2"}}, false},
        {{{"transfer-encoding", "chunked"}}, false},
        {{{":status", "200"}}, false},
        {{{"x", "1"}, {":path", "/"}}, false},
        {{{"X-Upper", "1"}}, false},
        {{{"x", "bad\r"}}, false},
    };
    for (const Case& c : cases) {
        for (FieldProtocol proto : {H2, H3}) {
            Section s(c.in);
            // The label is the first field's name. The empty row needs text of its own, since
            // c.in[0] on an empty vector is undefined. Two rows start with x and so print the same
            // label.
            EXPECT_EQ(validate_trailers(s.f.data(), s.f.size(), proto),
                      c.ok ? Error::Ok : Error::Malformed)
                << (c.in.empty() ? "(empty)" : c.in[0].first);
        }
    }
}

TEST(OutgoingField, Rules) {
    struct Case {
        std::string name, value;
        // Result for HTTP/2. HTTP/3 has no column because each refusal there comes back as
        // H3Error, derived from this one in the loop.
        Error h2;
    };
    // InvalidField marks a badly formed name or value or a pseudo-header name; LocalProtocol marks
    // a well-formed field that HTTP/2 does not allow. So te passes with trailers and gives
    // LocalProtocol with gzip. Sending is stricter than receiving: a tab inside a value is refused
    // here but accepted in the ResponseHead table.
    const Case cases[] = {
        {"accept", "text/html", Error::Ok},
        {"x", "", Error::Ok},
        {"x", "caf\xc3\xa9", Error::Ok},
        {"te", "trailers", Error::Ok},
        {"", "v", Error::InvalidField},
        {"Content-Type", "x", Error::InvalidField},
        {":authority", "x", Error::InvalidField},
        {":path", "/", Error::InvalidField},
        {"a b", "x", Error::InvalidField},
        {"x", "a\tb", Error::InvalidField},
        {"x", "a\r\nb", Error::InvalidField},
        {"x", " lead", Error::InvalidField},
        {"x", "trail ", Error::InvalidField},
        {"x", "d\x7f", Error::InvalidField},
        {"connection", "close", Error::LocalProtocol},
        {"keep-alive", "5", Error::LocalProtocol},
        {"proxy-connection", "x", Error::LocalProtocol},
        {"transfer-encoding", "chunked", Error::LocalProtocol},
        {"upgrade", "h2c", Error::LocalProtocol},
        {"te", "gzip", Error::LocalProtocol},
        {"content-type", "x", Error::Ok}, // trailer placement is checked by the send path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        EXPECT_EQ(check_outgoing_field(span(c.name), span(c.value), H2), c.h2);
        EXPECT_EQ(check_outgoing_field(span(c.name), span(c.value), H3),
                  c.h2 == Error::Ok ? Error::Ok : Error::H3Error);
    }
    // A trailer named content-type: the send path refuses it as LocalProtocol.
    EXPECT_FALSE(trailer_allowed(span(std::string("content-type"))));
    EXPECT_FALSE(trailer_allowed(span(std::string("Content-Type"))));
    EXPECT_TRUE(trailer_allowed(span(std::string("x-sum"))));
}

// extract_authority finds :authority and host whatever the letter case of host, removes them and
// returns the one value they share. Unlike the request validator it does not append host again.
TEST(Authority, Extract) {
    struct Case {
        Fields in;
        Error want;
        std::string authority;
        Fields rest;
    };
    // In the third row :authority, HOST and host all hold h, so three fields go and only a stays.
    // With no authority field the call still succeeds and leaves the list untouched. Differing
    // values fail whether they come from host and :authority or from two hosts.
    const Case cases[] = {
        {{{"a", "1"}}, Error::Ok, "", {{"a", "1"}}},
        {{{"Host", "h"}, {"a", "1"}}, Error::Ok, "h", {{"a", "1"}}},
        {{{":authority", "h"}, {"HOST", "h"}, {"a", "1"}, {"host", "h"}},
         Error::Ok,
         "h",
         {{"a", "1"}}},
        {{{"host", "a"}, {":authority", "b"}}, Error::ConflictingAuthority, "", {}},
        {{{"host", "a"}, {"host", "b"}}, Error::ConflictingAuthority, "", {}},
    };
    for (const Case& c : cases) {
        Section s(c.in);
        size_t n = s.f.size();
        ByteSpan a;
        ASSERT_EQ(extract_authority(s.f.data(), &n, &a), c.want);
        if (c.want != Error::Ok) continue;
        EXPECT_EQ(str(a), c.authority);
        EXPECT_EQ(s.result(n), c.rest);
    }
}

TEST(PseudoHeaders, BuildForSend) {
    struct Case {
        std::string method, target, authority, protocol;
        FieldProtocol proto;
        Error want;
        Fields out;
    };
    // A plain CONNECT may take its authority from target, from authority, or from both if they
    // agree: "a:1" against "b:1" is ConflictingAuthority. With a protocol the target becomes :path
    // and an authority is required. HTTP/2 tells bad bytes (InvalidField) from missing or
    // misplaced parts (LocalProtocol); in the HTTP/3 rows both come back as H3Error.
    const Case cases[] = {
        {"GET",
         "/x",
         "ex.com",
         "",
         H2,
         Error::Ok,
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "ex.com"}, {":path", "/x"}}},
        {"GET",
         "/x",
         "",
         "",
         H3,
         Error::Ok,
         {{":method", "GET"}, {":scheme", "https"}, {":path", "/x"}}},
        {"CONNECT",
         "ex.com:443",
         "",
         "",
         H2,
         Error::Ok,
         {{":method", "CONNECT"}, {":authority", "ex.com:443"}}},
        {"CONNECT",
         "ex.com:443",
         "ex.com:443",
         "",
         H3,
         Error::Ok,
         {{":method", "CONNECT"}, {":authority", "ex.com:443"}}},
        {"CONNECT",
         "",
         "ex.com:443",
         "",
         H2,
         Error::Ok,
         {{":method", "CONNECT"}, {":authority", "ex.com:443"}}},
        {"CONNECT", "a:1", "b:1", "", H2, Error::ConflictingAuthority, {}},
        {"CONNECT", "", "", "", H2, Error::LocalProtocol, {}},
        {"CONNECT", "", "", "", H3, Error::H3Error, {}},
        {"CONNECT",
         "/chat",
         "ex.com",
         "websocket",
         H2,
         Error::Ok,
         {{":method", "CONNECT"},
          {":scheme", "https"},
          {":authority", "ex.com"},
          {":path", "/chat"},
          {":protocol", "websocket"}}},
        {"CONNECT", "/chat", "", "websocket", H2, Error::LocalProtocol, {}},
        {"GET", "/chat", "ex.com", "websocket", H2, Error::LocalProtocol, {}},
        {"GET", "", "ex.com", "", H2, Error::LocalProtocol, {}},
        {"G T", "/", "", "", H2, Error::InvalidField, {}},
        {"", "/", "", "", H3, Error::H3Error, {}},
        {"GET", "/a\nb", "", "", H2, Error::InvalidField, {}},
        {"GET", "/", "a b", "", H2, Error::InvalidField, {}},
        {"GET", "/", "a\tb", "", H3, Error::H3Error, {}},
    };
    // A named string, because the built fields may refer to its bytes and are read after the call;
    // a temporary would be gone by then. It is passed for a plain CONNECT too, where the expected
    // list leaves :scheme out.
    const std::string scheme = "https";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.authority);
        RequestPseudoHeaders p;
        ASSERT_EQ(build_request_pseudo_headers(span(c.method), span(c.target), span(c.authority),
                                               span(scheme), span(c.protocol), c.proto, &p),
                  c.want);
        if (c.want != Error::Ok) continue;
        Fields got;
        // Only the first count entries belong to this request: a plain CONNECT uses two, an
        // extended one five.
        for (size_t i = 0; i < p.count; i++)
            got.emplace_back(str(p.fields[i].name), str(p.fields[i].value));
        EXPECT_EQ(got, c.out);
        // What we send is what we accept.
        Section s(got);
        size_t n = s.f.size();
        RequestHead h;
        // Checked under the row's own protocol, since the extended CONNECT built for HTTP/2 would
        // be refused under HTTP/3.
        EXPECT_EQ(validate_request_head(s.f.data(), &n, c.proto, &h), Error::Ok);
    }
}
