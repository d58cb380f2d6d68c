// libFuzzer target: whatever the serializer accepts, the parser reads back as
// the same message (method, target, status, reason, fields, body, trailers).
//
// Input: byte 0 options (bit 0 response, bit 1 chunked, bit 2 trailers),
// bytes 1-2 a status, then NUL-separated tokens: method, target, field names
// and values in pairs up to an empty token, then body pieces.
#include "common/fields.h"
#include "http1/engine.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace velk;

namespace {

void require(bool cond, const char* what) {
    if (!cond) {
        std::fprintf(stderr, "round trip mismatch: %s\n", what);
        std::abort();
    }
}

// Copies the bytes, so the result stays valid after the engine that owned them is freed.
std::string str(ByteSpan s) {
    return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
}

// Borrows the bytes: the string must outlive the span and stay unmodified while the span is in
// use.
ByteSpan span(const std::string& s) {
    return ByteSpan(s.data(), s.size());
}

// Strips spaces and tabs from both ends, since the parser reports field values without that
// padding. " \ta b " gives "a b", and an all-blank value gives "".
std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        b--;
    return s.substr(a, b - a);
}

bool ieq(const std::string& a, const char* b) {
    return span_ieq(span(a), b);
}

struct Parsed {
    std::vector<std::pair<std::string, std::string>> fields, trailers;
    std::string method, target, reason, body;
    uint32_t status = 0;
    bool complete = false;
};

// Parses `wire` with a fresh engine; returns the parser's error, if any.
Error parse(const std::string& wire, bool client, Parsed& p) {
    Http1Engine e;
    h1_init(e, client);
    // A client engine needs a request of its own before it can read a response. The bytes this GET
    // produces are never used.
    if (client) {
        h1_send_request(e, span("GET"), span("/"), span("1.1"), nullptr, 0);
        h1_end_message(e, nullptr, 0);
    }
    Error err = h1_append(e, span(wire));
    for (int guard = 0; ok(err) && guard < 100000; guard++) {
        EngineEvent ev;
        H1Retain r;
        err = h1_next_event(e, ev, r);
        if (!ok(err)) break;
        // Leaves complete as it stands, so a message that stops short ends here with it still
        // false and the caller reports it.
        if (ev.kind == EventKind::NeedData || ev.kind == EventKind::ConnectionClosed) break;
        if (ev.kind == EventKind::Request || ev.kind == EventKind::Response) {
            p.method = str(ev.method);
            p.target = str(ev.target);
            p.status = ev.status;
            p.reason = str(ev.reason);
            for (uint64_t i = 0; i < ev.field_count; i++)
                p.fields.emplace_back(str(ev.fields[i].name), str(ev.fields[i].value));
            // A request without body, or an interim response, is complete here.
            if (ev.end_stream ||
                (ev.kind == EventKind::Response && ev.status < 200 && ev.status != 101))
                p.complete = true;
        } else if (ev.kind == EventKind::Data) {
            p.body += str(ev.data);
        } else if (ev.kind == EventKind::EndOfMessage) {
            for (uint64_t i = 0; i < ev.field_count; i++)
                p.trailers.emplace_back(str(ev.fields[i].name), str(ev.fields[i].value));
            p.complete = true;
        }
    }
    h1_free(e);
    return err;
}

// Whether a head this size may be refused by the parser's fixed limits.
bool beyond_parser_limits(const std::vector<HeaderField>& fields, uint64_t wire_len) {
    // The count keeps a margin of two: 98 fields stay within the limit, 99 make 101 and count as
    // beyond it.
    if (fields.size() + 2 > 100 || wire_len > 65536) return true;
    for (const HeaderField& f : fields)
        if (f.name.len + f.value.len + 2 > 16384) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    bool response = data[0] & 1, chunked = data[0] & 2, with_trailers = data[0] & 4;
    // Gives 0 to 999, so bytes 0x04 0xb0 (1200) become status 200. A status the serializer refuses
    // ends the run at the rejected head below.
    uint32_t status = (uint32_t(data[1]) << 8 | data[2]) % 1000;
    std::vector<std::string> tok;
    // Starts with one empty token so that back() is valid from the first byte. After the status,
    // "GET", NUL, "/", NUL, NUL, "ab" splits into "GET", "/", "" and "ab".
    tok.emplace_back();
    for (size_t i = 3; i < size; i++) {
        if (data[i] == 0)
            tok.emplace_back();
        else
            tok.back().push_back(char(data[i]));
    }
    size_t t = 0;
    // Yields an empty string once the tokens run out, so a short input needs no special case.
    auto next = [&]() -> std::string { return t < tok.size() ? tok[t++] : std::string(); };
    std::string method = response ? "" : next();
    std::string target = response ? "" : next();
    std::vector<std::string> store;
    store.reserve(tok.size() + 4);
    std::vector<HeaderField> fields;
    if (!response) {
        store.push_back("Host");
        store.push_back("h");
    }
    while (t < tok.size() && !tok[t].empty()) {
        std::string name = next(), value = next();
        // Requests already carry a fixed Host. Name and value are both consumed before the skip,
        // which keeps later pairs aligned.
        if (ieq(name, "host")) continue;
        store.push_back(name);
        store.push_back(value);
    }
    // Steps over the empty token that ended the fields. If there was none, t is now one past
    // tok.size(), hence the min() where the pieces are cut.
    t++;
    if (chunked) {
        store.push_back("Transfer-Encoding");
        store.push_back("chunked");
    }
    // Spans are taken only after the last push into store, because growing the vector could move
    // the strings they point into.
    for (size_t i = 0; i + 1 < store.size(); i += 2)
        fields.push_back({span(store[i]), span(store[i + 1])});
    std::vector<std::string> pieces(tok.begin() + std::ptrdiff_t(std::min(t, tok.size())),
                                    tok.end());
    std::vector<HeaderField> trailers;
    std::string tname = "X-Sum", tvalue = "1";
    if (with_trailers) trailers.push_back({span(tname), span(tvalue)});

    Http1Engine s;
    // The serializer takes the role opposite to the one parse() uses on the same wire bytes.
    h1_init(s, !response);
    std::string prefix;
    if (response) {
        // The server answers a GET it has parsed.
        std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        h1_append(s, span(req));
        EngineEvent ev;
        H1Retain r;
        h1_next_event(s, ev, r);
        h1_deliver_head(s, ev);
    }
    Error err = response ? h1_send_response(s, status, fields.data(), fields.size())
                         : h1_send_request(s, span(method), span(target), span("1.1"),
                                           fields.data(), fields.size());
    if (!ok(err)) {
        // A refused head must leave the output empty, not partly written.
        require(h1_output(s).len == 0, "rejected head wrote bytes");
        h1_free(s);
        return 0;
    }
    std::string body;
    for (const std::string& piece : pieces) {
        // Only accepted pieces join the expected body; a refused one must not show up in what the
        // parser reads back.
        if (ok(h1_send_data(s, span(piece)))) body += piece;
    }
    err = h1_end_message(s, trailers.data(), trailers.size());
    // Recorded before the retry without trailers overwrites err.
    bool trailers_sent = ok(err) && !trailers.empty();
    if (!ok(err)) err = h1_end_message(s, nullptr, 0);
    if (!ok(err)) {
        // A Content-Length body left short: nothing more to compare.
        h1_free(s);
        return 0;
    }
    // Copied out before the engine and its output buffer are freed.
    std::string wire = str(h1_output(s));
    h1_free(s);

    Parsed p;
    Error perr = parse(wire, response, p);
    // Only a size error on a head or message that really is large is excused; any other parser
    // error fails the round trip.
    if (perr == Error::MessageTooLong && beyond_parser_limits(fields, wire.size())) return 0;
    require(ok(perr), "parser rejected serializer output");
    require(p.complete, "message incomplete");
    if (response) {
        require(p.status == status, "status");
        require(p.reason == reason_phrase(status), "reason");
    } else {
        require(p.method == method && p.target == target, "request line");
    }
    // The parser may report more fields than were passed in, but the given ones must come first
    // and in the same order.
    require(p.fields.size() >= fields.size(), "field count");
    for (size_t i = 0; i < fields.size(); i++) {
        require(p.fields[i].first == str(fields[i].name), "field name");
        require(p.fields[i].second == trim(str(fields[i].value)), "field value");
    }
    require(p.body == body, "body");
    if (trailers_sent) {
        require(p.trailers.size() == 1 && p.trailers[0].first == tname, "trailers");
    }
    return 0;
}
