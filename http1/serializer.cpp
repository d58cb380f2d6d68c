// The serializer: validated request, response and interim heads, framed body
// bytes and message ends written into the output buffer (RFC 9112 §3-§7).
// Heads are validated completely and their exact size reserved before the
// first byte is written, so a rejected head leaves no partial output.
#include "common/fields.h"
#include "common/saturating.h"
#include "http1/chars.h"
#include "http1/internal.h"

#include <array>
#include <cstring>

namespace velk {

namespace {

// Message heads, body bytes and message ends are written here for both sides of a connection, with
// e.out.framing as the state that orders the calls. A request or final response head needs Idle
// and moves it to Chunked, ContentLength or NoBody; body data is then encoded or counted by that
// state, and ending the message returns it to Idle. Interim heads also need Idle but leave it as
// it is, so a final head can follow. Request heads also store the method, which the parser later
// needs to tell whether a response has a body, and both kinds of head can set should_close.
struct StatusPhrase {
    uint16_t status;
    const char* phrase;
};

// The standard reason phrases.
constexpr StatusPhrase kStatusPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a Teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Phrases indexed by status - 100 for 100..599; null where none is listed.
constexpr auto kPhraseByStatus = [] {
    // Built at compile time: 500 slots cover 100..599, so status 404 lands in slot 304. A listed
    // status outside that range would index past the array and stop compilation.
    std::array<const char*, 500> t{};
    for (const StatusPhrase& p : kStatusPhrases)
        t[p.status - 100] = p.phrase;
    return t;
}();

// The phrases of the five classes, 1xx..5xx.
constexpr const char* kClassPhrases[] = {"Informational", "Success", "Redirection", "Client Error",
                                         "Server Error"};

} // namespace

// Falls back from the exact phrase to the phrase of the status class. For example, 299 reads slot
// 199, finds null, and takes class entry 299 / 100 - 1 = 1, "Success". The result points to static
// text, so nobody frees it.
const char* reason_phrase(uint32_t s) {
    if (s < 100 || s >= 600) return "Unknown";
    const char* phrase = kPhraseByStatus[s - 100];
    return phrase ? phrase : kClassPhrases[s / 100 - 1];
}

namespace {

// What a validated field list says about framing and the connection.
struct SendFacts {
    bool has_te = false;
    bool has_cl = false;
    // Meaningful only while has_cl is true; has_cl with a value of 0 is a declared empty body,
    // which differs from no declaration at all.
    uint64_t cl = 0;
    bool conn_close = false;
    bool conn_keep_alive = false;
};

// The length test matters because scanning an empty span also yields its full length, which would
// let an empty name or method pass.
bool all_token(ByteSpan s) {
    return s.len && scan_token(s.ptr, s.len) == s.len;
}

// Unlike a token, an empty value passes, since a field may have no content.
bool all_value(ByteSpan s) {
    return scan_value(s.ptr, s.len) == s.len;
}

// Field validation for heads and trailers. Returns Ok or InvalidField.
Error validate_fields(const HeaderField* f, uint64_t n, SendFacts& out) {
    for (uint64_t i = 0; i < n; i++) {
        ByteSpan name = f[i].name, value = f[i].value;
        // Checking the bytes of both parts before looking at the name keeps a CR or LF in caller
        // data from starting an extra line in the output.
        if (!all_token(name) || !all_value(value)) return Error::InvalidField;
        if (span_ieq(name, "transfer-encoding")) {
            // Only "chunked" is produced, exactly once.
            if (out.has_te || !span_ieq(trim_ows(value), "chunked")) return Error::InvalidField;
            out.has_te = true;
        } else if (span_ieq(name, "content-length")) {
            // A second Content-Length is refused even when it repeats the same number, which is
            // stricter than the parser, where equal repeats are accepted.
            if (out.has_cl || !parse_decimal(trim_ows(value), out.cl)) return Error::InvalidField;
            out.has_cl = true;
        } else if (span_ieq(name, "connection")) {
            // Results accumulate over list elements and over repeated Connection fields, so
            // "keep-alive, close" sets both flags and the callers decide which one counts.
            for_each_list_element(value, [&](ByteSpan el) {
                if (span_ieq(el, "close"))
                    out.conn_close = true;
                else if (span_ieq(el, "keep-alive"))
                    out.conn_keep_alive = true;
            });
        }
    }
    // RFC 9112 §6.2: a sender must not send both.
    if (out.has_te && out.has_cl) return Error::InvalidField;
    return Error::Ok;
}

// Matches names without regard to case and ignores the value, so a forbidden field is found
// whatever it says.
bool has_field(const HeaderField* f, uint64_t n, const char* name) {
    for (uint64_t i = 0; i < n; i++)
        if (span_ieq(f[i].name, name)) return true;
    return false;
}

// Sizes add saturating: one that does not fit becomes UINT64_MAX and then
// fails to reserve.
uint64_t fields_size(const HeaderField* f, uint64_t n) {
    // The 4 added per field covers ": " and CR LF, so "Host" with value "a" counts 4 + 1 + 4 = 9
    // bytes. This must stay in step with Writer::fields, which has no bounds check of its own.
    uint64_t t = 0;
    for (uint64_t i = 0; i < n; i++)
        t = sat_add(t, sat_add(sat_add(f[i].name.len, f[i].value.len), 4));
    return t;
}

// Writes into reserved space.
struct Writer {
    uint8_t* p;
    void put(const void* s, uint64_t n) {
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(p, s, n);
        p += n;
    }
    void put(ByteSpan s) { put(s.ptr, s.len); }
    void put(const char* s) { put(s, std::strlen(s)); }
    void fields(const HeaderField* f, uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            put(f[i].name);
            put(": ", 2);
            put(f[i].value);
            put("\r\n", 2);
        }
    }
};

// Reserves `size` bytes of output and returns a writer at the end.
bool reserve(Http1Engine& e, uint64_t size, Writer& w) {
    // The comparison guards the cast: where size_t is narrower than 64 bits, a large size would
    // otherwise be cut down to a small one and the writer would run past the reservation.
    if (size > SIZE_MAX || !buffer_reserve(e.out.bytes, size_t(size))) return false;
    // The pointer goes straight into the buffer, so a later reservation that moves the storage
    // would leave it dangling; finish and commit one writer before reserving again.
    w.p = e.out.bytes.data + e.out.bytes.len;
    return true;
}

// Written bytes become part of the output only here, when the length is moved up to the writer's
// position.
void commit(Http1Engine& e, const Writer& w) {
    e.out.bytes.len = size_t(w.p - e.out.bytes.data);
}

void framing_from_fields(Http1Engine& e, const SendFacts& f) {
    if (f.has_te) {
        // No length is tracked for chunked bodies; they end when h1_end_message writes the zero
        // chunk.
        e.out.framing = SendFraming::Chunked;
    } else if (f.has_cl && f.cl > 0) {
        e.out.framing = SendFraming::ContentLength;
        e.out.content_remaining = f.cl;
    } else {
        // Content-Length: 0 lands here too, so after such a head h1_send_data refuses even an
        // empty span.
        e.out.framing = SendFraming::NoBody;
    }
}

// Parses the version argument: "1.x" or "HTTP/1.x". Returns the three
// version bytes or an empty span.
ByteSpan request_version(ByteSpan v) {
    // More than 4 bytes guarantees that the 5-byte prefix comparison stays inside the span.
    // "HTTP/1.1" is cut to "1.1", while "HTTP/" alone becomes empty and fails the length test
    // below.
    if (v.len > 4) {
        if (std::memcmp(v.ptr, "HTTP/", 5) != 0) return ByteSpan();
        v = v.from(5);
    }
    if (v.len != 3 || v.ptr[0] != '1' || v.ptr[1] != '.' || v.ptr[2] < '0' || v.ptr[2] > '9')
        return ByteSpan();
    return v;
}

const HeaderField kConnectionClose{ByteSpan("Connection", 10), ByteSpan("close", 5)};
const HeaderField kContentLengthZero{ByteSpan("Content-Length", 14), ByteSpan("0", 1)};

// Status line, fields (plus up to two added ones), blank line.
Error write_status_head(Http1Engine& e, uint32_t status, const HeaderField* f, uint64_t n,
                        const HeaderField* extra, uint64_t nextra) {
    const char* reason = reason_phrase(status);
    uint64_t rlen = std::strlen(reason);
    // The 13 bytes are "HTTP/1.1 " (9), the code (3) and a space (1). For 200 "OK" without fields
    // the sum is 13 + 2 + 2 + 2 = 19, the last 2 being the blank line.
    uint64_t size =
        sat_add(sat_add(13 + rlen + 2, fields_size(f, n)), sat_add(fields_size(extra, nextra), 2));
    Writer w;
    if (!reserve(e, size, w)) return Error::OutOfMemory;
    // Relies on the callers having limited status to 100..599, so each expression gives a single
    // digit: 404 yields 4, 40 % 10 = 0 and 4.
    char code[3] = {char('0' + status / 100), char('0' + status / 10 % 10),
                    char('0' + status % 10)};
    w.put("HTTP/1.1 ", 9);
    w.put(code, 3);
    w.put(" ", 1);
    w.put(reason, rlen);
    w.put("\r\n", 2);
    w.fields(f, n);
    w.fields(extra, nextra);
    w.put("\r\n", 2);
    commit(e, w);
    return Error::Ok;
}

} // namespace

// Checks every argument before reserving, and changes connection state only after the head is
// committed, so any error leaves framing and the stored methods as they were.
Error h1_send_request(Http1Engine& e, ByteSpan method, ByteSpan target, ByteSpan version,
                      const HeaderField* fields, uint64_t n) {
    if (e.out.framing != SendFraming::Idle) return Error::MessageNotEnded;
    if (!all_token(method)) return Error::InvalidField;
    if (target.len == 0 || scan_target(target.ptr, target.len) != target.len)
        return Error::InvalidField;
    ByteSpan ver = request_version(version);
    if (ver.len == 0) return Error::InvalidField;
    SendFacts facts;
    Error err = validate_fields(fields, n, facts);
    if (!ok(err)) return err;
    // RFC 9110 §9.3.6: a CONNECT request has no content; framing for one
    // would leave the server unsure where the tunnel starts, and a server
    // refuses it (parser.cpp). Methods are case-sensitive (RFC 9110 §9.1).
    if (span_eq(method, "CONNECT") && (facts.has_te || (facts.has_cl && facts.cl > 0)))
        return Error::InvalidFraming;

    uint64_t size = sat_add(sat_add(method.len, target.len), sat_add(fields_size(fields, n), 15));
    Writer w;
    if (!reserve(e, size, w)) return Error::OutOfMemory;
    w.put(method);
    w.put(" ", 1);
    w.put(target);
    w.put(" HTTP/", 6);
    w.put(ver);
    w.put("\r\n", 2);
    w.fields(fields, n);
    w.put("\r\n", 2);
    commit(e, w);

    framing_from_fields(e, facts);
    // From here on the parser treats an end of input before the final response as a protocol error
    // instead of a clean close.
    e.request_seen = true;
    method_store(e.last_method, method);
    // The parser reads this when the response arrives: an answer to HEAD, or a 2xx to CONNECT, has
    // no body whatever its fields declare.
    method_store(e.sent_method, method);
    // HTTP/1.0 closes by default, so "1.0" needs an explicit keep-alive to stay open, while for
    // other versions only "close" ends the connection.
    if (facts.conn_close || (span_eq(ver, "1.0") && !facts.conn_keep_alive)) e.should_close = true;
    return Error::Ok;
}

// The body rules depend on the request being answered, taken from last_method: HEAD and a 2xx to
// CONNECT give a bodyless response. A 101 is sent through here, not as an interim head, and like
// other bodyless responses still needs h1_end_message.
Error h1_send_response(Http1Engine& e, uint32_t status, const HeaderField* fields, uint64_t n) {
    if (e.out.framing != SendFraming::Idle) return Error::MessageNotEnded;
    ByteSpan last = method_span(e.last_method);
    bool connect_2xx = span_ieq(last, "CONNECT") && status >= 200 && status <= 299;
    bool informational = status >= 100 && status <= 199;
    // RFC 9112 §6.1 / RFC 9110 §8.6: no Transfer-Encoding on 1xx, 204 or a
    // 2xx answer to CONNECT; no Content-Length on 1xx or 204.
    if ((informational || status == 204 || connect_2xx) &&
        has_field(fields, n, "transfer-encoding"))
        return Error::InvalidField;
    // 304 and answers to HEAD are left out on purpose: their Content-Length may describe the body
    // that a full answer would have had, and it is written without any body being expected.
    if ((informational || status == 204) && has_field(fields, n, "content-length"))
        return Error::InvalidField;
    if (status < 100 || status > 599) return Error::InvalidField;
    SendFacts facts;
    Error err = validate_fields(fields, n, facts);
    if (!ok(err)) return err;

    bool bodyless =
        informational || status == 204 || status == 304 || span_ieq(last, "HEAD") || connect_2xx;
    // Two slots suffice because each of the two conditions below adds at most one field.
    HeaderField extra[2];
    uint64_t nextra = 0;
    if (e.should_close && !facts.conn_close) extra[nextra++] = kConnectionClose;
    // A response that may carry a body but declares no framing would be read
    // as close-delimited; state its empty body explicitly.
    if (!bodyless && !facts.has_cl && !facts.has_te) extra[nextra++] = kContentLengthZero;
    err = write_status_head(e, status, fields, n, extra, nextra);
    if (!ok(err)) return err;

    // Tested before the fields, since a HEAD answer with Content-Length: 500 would otherwise leave
    // the engine waiting for 500 bytes. When the zero length was added above, facts still shows no
    // framing and the result is NoBody.
    if (bodyless)
        e.out.framing = SendFraming::NoBody;
    else
        framing_from_fields(e, facts);
    // Set only after the head was written, so a rejected response does not mark the connection for
    // closing.
    if (facts.conn_close) e.should_close = true;
    return Error::Ok;
}

Error h1_send_informational(Http1Engine& e, uint32_t status, const HeaderField* fields,
                            uint64_t n) {
    if (e.out.framing != SendFraming::Idle) return Error::MessageNotEnded;
    if (has_field(fields, n, "transfer-encoding") || has_field(fields, n, "content-length"))
        return Error::InvalidField;
    // 101 is refused because it is the last HTTP response before the protocol changes, whereas a
    // final response must be able to follow an interim one.
    if (status < 100 || status > 199 || status == 101) return Error::InvalidField;
    SendFacts facts;
    Error err = validate_fields(fields, n, facts);
    if (!ok(err)) return err;
    // Framing stays Idle, so several interim heads may be sent in a row and none of them needs
    // h1_end_message.
    return write_status_head(e, status, fields, n, nullptr, 0);
}

Error h1_send_data(Http1Engine& e, ByteSpan data) {
    switch (e.out.framing) {
    case SendFraming::Chunked: {
        if (data.len == 0) return Error::Ok; // an empty chunk would end the body
        // 16 hex digits hold any 64-bit length. The loop stores them lowest first: 26 gives 'a'
        // then '1', which the countdown below writes as "1a".
        char hex[16];
        int nd = 0;
        for (uint64_t v = data.len; v; v >>= 4)
            hex[nd++] = "0123456789abcdef"[v & 15];
        Writer w;
        // The 4 is the CR LF after the size plus the one after the data, so 26 bytes of data take
        // 26 + 2 + 4 = 32.
        if (!reserve(e, sat_add(data.len, uint64_t(nd) + 4), w)) return Error::OutOfMemory;
        while (nd)
            w.put(&hex[--nd], 1);
        w.put("\r\n", 2);
        w.put(data);
        w.put("\r\n", 2);
        commit(e, w);
        return Error::Ok;
    }
    case SendFraming::ContentLength: {
        // An oversized span is refused whole, with nothing appended; the caller may retry with at
        // most the remaining count.
        if (data.len > e.out.content_remaining) return Error::BodyTooLong;
        if (!buffer_append(e.out.bytes, data)) return Error::OutOfMemory;
        // Lowered only after the append succeeded, so running out of memory does not lose count of
        // bytes still owed.
        e.out.content_remaining -= data.len;
        return Error::Ok;
    }
    default:
        return Error::NoBodyAllowed;
    }
}

// On an error the framing is unchanged and the message stays open, so a short body can still be
// completed and rejected trailers can be replaced.
Error h1_end_message(Http1Engine& e, const HeaderField* trailers, uint64_t n) {
    switch (e.out.framing) {
    case SendFraming::Idle:
        return Error::NoMessageInProgress;
    case SendFraming::ContentLength:
        if (e.out.content_remaining > 0) return Error::BodyTooShort;
        if (n) return Error::TrailersNotAllowed;
        break;
    case SendFraming::NoBody:
        if (n) return Error::TrailersNotAllowed;
        break;
    case SendFraming::Chunked: {
        // Used only to satisfy the shared validation; what trailers say about framing or the
        // connection is not applied to the engine.
        SendFacts facts;
        Error err = validate_fields(trailers, n, facts);
        if (!ok(err)) return err;
        for (uint64_t i = 0; i < n; i++)
            if (!trailer_allowed(trailers[i].name)) return Error::InvalidField;
        Writer w;
        // The 5 is the zero chunk "0" CR LF plus the final CR LF, which is needed even without
        // trailers.
        if (!reserve(e, sat_add(fields_size(trailers, n), 5), w)) return Error::OutOfMemory;
        w.put("0\r\n", 3);
        w.fields(trailers, n);
        w.put("\r\n", 2);
        commit(e, w);
        break;
    }
    }
    // Reopens the engine for the next head; until then every head function answers
    // MessageNotEnded.
    e.out.framing = SendFraming::Idle;
    e.out.content_remaining = 0;
    return Error::Ok;
}

} // namespace velk
