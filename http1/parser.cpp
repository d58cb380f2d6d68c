// The head parser: locating a complete head in the received bytes, then
// parsing the start line, the header lines and the framing facts (RFC 9112
// §2-§6). The locate pass is incremental (the LF search resumes where it
// stopped); the parse pass reads the located head once more, line by line.
// A request head that arrived whole is parsed in a single pass instead,
// which hands everything irregular to the two passes.
#include "http1/chars.h"
#include "http1/internal.h"

#include <cstdlib>
#include <cstring>

namespace velk {

bool field_array_reserve(FieldArray& a, uint64_t n) {
    if (n <= a.cap) return true;
    if (n > (UINT64_MAX / 2) / sizeof(HeaderField)) return false;
    uint64_t ncap = a.cap ? a.cap : 16;
    while (ncap < n)
        ncap *= 2;
    void* p = std::realloc(a.items, ncap * sizeof(HeaderField));
    if (!p) return false;
    a.items = static_cast<HeaderField*>(p);
    a.cap = ncap;
    return true;
}

bool field_array_push(FieldArray& a, HeaderField f) {
    if (a.len == a.cap && !field_array_reserve(a, a.len + 1)) return false;
    a.items[a.len++] = f;
    return true;
}

void field_array_free(FieldArray& a) {
    std::free(a.items);
    a.items = nullptr;
    a.len = a.cap = 0;
}

LineRead read_line(const uint8_t* p, uint64_t n, uint64_t& scan, uint64_t limit, ByteSpan& line,
                   uint64_t& used) {
    uint64_t x = scan + find_byte(p + scan, n - scan, '\n');
    if (x == n) {
        scan = n;
        uint64_t partial = (n && p[n - 1] == '\r') ? n - 1 : n;
        return partial > limit ? LineRead::TooLong : LineRead::Need;
    }
    scan = 0;
    bool cr = x > 0 && p[x - 1] == '\r';
    uint64_t len = cr ? x - 1 : x;
    if (len > limit) return LineRead::TooLong;
    if (!cr) return LineRead::BareLf;
    line = ByteSpan(p, len);
    used = x + 1;
    return LineRead::Line;
}

namespace {

inline uint64_t load_u64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t load_u32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Whether `s` equals the lowercase literal `lit` without regard to ASCII
// case. Compares with bit 0x20 forced on in `s`: exact for literals of
// lowercase letters, digits and "-" against bytes without controls (parsed
// field names and values), since only A-Z then map onto other bytes.
template <size_t N> inline bool lit_ieq(ByteSpan s, const char (&lit)[N]) {
    constexpr uint64_t n = N - 1;
    static_assert(n >= 4, "short literals are compared byte by byte");
    if (s.len != n) return false;
    if constexpr (n >= 8) {
        constexpr uint64_t fold = 0x2020202020202020ull;
        for (uint64_t i = 0; i + 8 < n; i += 8)
            if ((load_u64(s.ptr + i) | fold) != load_u64(lit + i)) return false;
        return (load_u64(s.ptr + n - 8) | fold) == load_u64(lit + n - 8);
    } else {
        constexpr uint32_t fold = 0x20202020u;
        return (load_u32(s.ptr) | fold) == load_u32(lit) &&
               (load_u32(s.ptr + n - 4) | fold) == load_u32(lit + n - 4);
    }
}

// Records what a recognised field says about framing and the connection.
Error note_field(HeadFacts& f, const HeaderField& h) {
    ByteSpan name = h.name;
    // Every name examined below starts with one of c, e, h, t, u; most fields
    // are rejected on that byte alone.
    switch (name.ptr[0] | 0x20) {
    case 'c':
    case 'e':
    case 'h':
    case 't':
    case 'u':
        break;
    default:
        return Error::Ok;
    }
    switch (name.len) {
    case 4:
        if (lit_ieq(name, "host")) f.host_count++;
        break;
    case 14:
        if (lit_ieq(name, "content-length")) {
            ByteSpan v = trim_ows(h.value);
            if (f.has_content_length) {
                // RFC 9112 §6.3: differing Content-Length values are unrecoverable.
                if (!span_eq(v, f.content_length_text)) return Error::InvalidFraming;
            } else {
                if (!parse_decimal(v, f.content_length)) return Error::InvalidFraming;
                f.has_content_length = true;
                f.content_length_text = v;
            }
        }
        break;
    case 17:
        if (lit_ieq(name, "transfer-encoding")) {
            f.has_transfer_encoding = true;
            for_each_list_element(h.value, [&](ByteSpan el) {
                // RFC 9112 §6.3: chunked must be the final coding.
                if (f.te_seen_chunked) f.te_chunked_not_last = true;
                f.te_last_chunked = lit_ieq(el, "chunked");
                if (f.te_last_chunked) f.te_seen_chunked = true;
            });
        }
        break;
    case 10:
        if (lit_ieq(name, "connection")) {
            // A value of one token is its only list element (values carry
            // no OWS at either end).
            if (lit_ieq(h.value, "keep-alive")) {
                f.conn_keep_alive = true;
                break;
            }
            for_each_list_element(h.value, [&](ByteSpan el) {
                if (lit_ieq(el, "close"))
                    f.conn_close = true;
                else if (lit_ieq(el, "keep-alive"))
                    f.conn_keep_alive = true;
                else if (lit_ieq(el, "upgrade"))
                    f.conn_upgrade = true;
            });
        }
        break;
    case 7:
        if (lit_ieq(name, "upgrade")) f.upgrade = h.value;
        break;
    case 6:
        if (lit_ieq(name, "expect")) {
            for_each_list_element(h.value, [&](ByteSpan el) {
                if (lit_ieq(el, "100-continue")) f.expect_continue = true;
            });
        }
        break;
    default:
        break;
    }
    return Error::Ok;
}

// Whether note_field may act on a field with this name: a length and first
// letter (ASCII case folded) of one of the names it examines.
[[maybe_unused]] inline bool may_note(ByteSpan name) {
    // First letter by name length: host, expect, upgrade, connection,
    // content-length, transfer-encoding.
    static constexpr char kFirst[18] = {0, 0,   0, 0, 'h', 0,   'e', 'u', 0,
                                        0, 'c', 0, 0, 0,   'c', 0,   0,   't'};
    return name.len < sizeof kFirst && kFirst[name.len] == char(name.ptr[0] | 0x20);
}

// Two bytes as one native-order load, for comparing against a literal.
[[maybe_unused]] inline uint16_t load_u16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

bool te_acceptable(const HeadFacts& f) {
    return f.te_last_chunked && !f.te_chunked_not_last;
}

// Next line of a located head (which is known to end in an empty line, so an
// LF is always found). `bare` reports a line that ended in LF alone.
ByteSpan next_head_line(ByteSpan head, uint64_t& pos, bool& bare) {
    uint64_t x = pos + find_byte(head.ptr + pos, head.len - pos, '\n');
    bool cr = x > pos && head.ptr[x - 1] == '\r';
    ByteSpan line(head.ptr + pos, (cr ? x - 1 : x) - pos);
    bare = !cr;
    pos = x + 1;
    return line;
}

Error parse_request_line(ByteSpan l, EngineEvent& ev) {
    uint64_t m = scan_token(l.ptr, l.len);
    if (m == 0 || m == l.len || l.ptr[m] != ' ') return Error::InvalidLine;
    uint64_t ts = m + 1;
    uint64_t t = scan_target(l.ptr + ts, l.len - ts);
    if (t == 0 || ts + t == l.len || l.ptr[ts + t] != ' ') return Error::InvalidLine;
    ByteSpan ver = l.from(ts + t + 1);
    if (ver.len != 8 || std::memcmp(ver.ptr, "HTTP/1.", 7) != 0 || ver.ptr[7] < '0' ||
        ver.ptr[7] > '9')
        return Error::InvalidLine;
    ev.kind = EventKind::Request;
    ev.method = l.sub(0, m);
    ev.target = l.sub(ts, t);
    uint64_t q = find_byte(ev.target.ptr, ev.target.len, '?');
    ev.path = ev.target.sub(0, q);
    ev.query = q < t ? ev.target.from(q + 1) : ByteSpan(ev.target.ptr + t, 0);
    ev.version = ver.sub(5, 3);
    return Error::Ok;
}

Error parse_status_line(ByteSpan l, EngineEvent& ev) {
    if (l.len < 9 || l.ptr[8] != ' ' || std::memcmp(l.ptr, "HTTP/1.", 7) != 0 || l.ptr[7] < '0' ||
        l.ptr[7] > '9')
        return Error::InvalidLine;
    if (l.len < 12) return Error::InvalidLine;
    uint32_t status = 0;
    for (int i = 9; i < 12; i++) {
        uint8_t c = l.ptr[i];
        if (c < '0' || c > '9') return Error::InvalidLine;
        status = status * 10 + uint32_t(c - '0');
    }
    if (status < 100 || status > 599) return Error::InvalidLine;
    ByteSpan reason(l.ptr + 12, 0);
    if (l.len > 12) {
        if (l.ptr[12] != ' ') return Error::InvalidLine;
        reason = l.from(13);
        if (scan_value(reason.ptr, reason.len) != reason.len) return Error::InvalidLine;
    }
    ev.kind = EventKind::Response;
    ev.status = status;
    ev.reason = reason;
    ev.version = l.sub(5, 3);
    return Error::Ok;
}

bool same_method(ByteSpan m, const char* lit) {
    return span_ieq(m, lit);
}

// RFC 9110 §9.3.6: CONNECT has no content; bytes after its head belong to
// the tunnel. Methods are case-sensitive (RFC 9110 §9.1).
bool is_connect(ByteSpan m) {
    return m.len == 7 && std::memcmp(m.ptr, "CONNECT", 7) == 0;
}

// Request completion: Host rule, framing, connection facts.
Error complete_request(Http1Engine& e, const HeadFacts& f, EngineEvent& ev) {
    bool v11 = ev.version.ptr[2] == '1';
    bool v10 = ev.version.ptr[2] == '0';
    // RFC 9112 §3.2: an HTTP/1.1 request carries exactly one Host field; no
    // request may carry more than one.
    if (f.host_count > 1 || (v11 && f.host_count != 1)) return Error::InvalidHeader;
    // RFC 9112 §6.1: Transfer-Encoding with Content-Length is a smuggling vector.
    if (f.has_transfer_encoding && f.has_content_length) return Error::InvalidFraming;
    ev.end_stream = false;
    if (f.has_transfer_encoding) {
        // RFC 9112 §6.1: Transfer-Encoding in an HTTP/1.0 message is faulty
        // framing. A CONNECT with a body would leave the peer and this
        // parser disagreeing on where the tunnel starts.
        if (v10 || !te_acceptable(f) || is_connect(ev.method)) return Error::InvalidFraming;
        e.state = ParserState::ChunkedBody;
        e.chunk = ChunkDecoder{};
        e.chunk.line_limit = e.limits.max_line;
        e.chunk.strict = e.limits.strict_line_endings;
    } else if (f.has_content_length && f.content_length > 0) {
        if (is_connect(ev.method)) return Error::InvalidFraming;
        e.state = ParserState::ContentLengthBody;
        e.content_remaining = f.content_length;
    } else {
        e.state = ParserState::MessageDone;
        ev.end_stream = true;
    }
    e.close_after_head = f.conn_close || (v10 && !f.conn_keep_alive);
    e.upgrade_span = f.conn_upgrade ? f.upgrade : ByteSpan();
    e.head_pending = true;
    ev.expect_continue = f.expect_continue;
    return Error::Ok;
}

// Response completion: informational responses, bodyless cases, framing.
Error complete_response(Http1Engine& e, const HeadFacts& f, EngineEvent& ev) {
    uint32_t s = ev.status;
    bool v10 = ev.version.ptr[2] == '0';
    // RFC 9112 §6.1: Transfer-Encoding in an HTTP/1.0 message is faulty framing.
    if (f.has_transfer_encoding && v10) return Error::InvalidFraming;
    if (s >= 100 && s <= 199 && s != 101) {
        // RFC 9110 §15.2: informational responses have no content.
        if (f.has_transfer_encoding || f.has_content_length) return Error::InvalidFraming;
        e.state = ParserState::Head;
        return Error::Ok;
    }
    ByteSpan sent = method_span(e.sent_method);
    bool connect_2xx = same_method(sent, "CONNECT") && s >= 200 && s <= 299;
    bool bodyless = s <= 199 || s == 204 || s == 304 || same_method(sent, "HEAD") || connect_2xx;
    bool te_forbidden = s <= 199 || s == 204 || connect_2xx;
    bool close_delimited = false;
    if (f.has_transfer_encoding && (f.has_content_length || te_forbidden)) {
        return Error::InvalidFraming;
    } else if (bodyless) {
        e.state = ParserState::BodyDone;
    } else if (f.has_transfer_encoding) {
        if (!te_acceptable(f)) return Error::InvalidFraming;
        e.state = ParserState::ChunkedBody;
        e.chunk = ChunkDecoder{};
        e.chunk.line_limit = e.limits.max_line;
        e.chunk.strict = e.limits.strict_line_endings;
    } else if (f.has_content_length) {
        if (f.content_length == 0) {
            e.state = ParserState::BodyDone;
        } else {
            e.state = ParserState::ContentLengthBody;
            e.content_remaining = f.content_length;
        }
    } else {
        // RFC 9112 §6.3: without framing fields the body runs to the close.
        e.state = ParserState::CloseDelimitedBody;
        close_delimited = true;
    }
    e.close_after_head = close_delimited || f.conn_close || (v10 && !f.conn_keep_alive);
    e.upgrade_span = ByteSpan();
    e.head_pending = true;
    return Error::Ok;
}

// Reads one header line of a located head at p[0..rem) (rem reaches past
// the line's LF) in a single pass: the value scan stops at the first byte
// outside the field-value class, which must be the CR of the line's CR LF.
// This gives the same verdicts as cutting the line at its LF first and then
// applying parse_field_line. Errors: InvalidHeader.
Error scan_field_line(const uint8_t* p, uint64_t rem, bool strict, HeaderField& f,
                      uint64_t& line_len, uint64_t& used) {
    // RFC 9112 §5.2: obsolete line folding is rejected.
    if (is_ows(p[0])) return Error::InvalidHeader;
    uint64_t n = scan_token(p, rem);
    // RFC 9112 §5.1: no whitespace between the field name and the colon.
    if (n == 0 || n == rem || p[n] != ':') return Error::InvalidHeader;
    uint64_t i = n + 1;
    while (i < rem && is_ows(p[i]))
        i++;
    // RFC 9110 §5.5: CR, LF, NUL and other controls are invalid in a value.
    uint64_t j = i + scan_value(p + i, rem - i);
    if (j + 1 < rem && p[j] == '\r' && p[j + 1] == '\n') {
        used = j + 2;
    } else if (!strict && j < rem && p[j] == '\n') {
        used = j + 1;
    } else {
        return Error::InvalidHeader;
    }
    uint64_t end = j;
    while (end > i && is_ows(p[end - 1]))
        end--;
    f.name = ByteSpan(p, n);
    f.value = ByteSpan(p + i, end - i);
    line_len = j;
    return Error::Ok;
}

// Parses the located head `head` (through its empty line).
Error parse_head(Http1Engine& e, ByteSpan head, uint64_t lines, EngineEvent& ev) {
    uint64_t pos = 0;
    bool bare = false;
    ByteSpan start = next_head_line(head, pos, bare);
    if (start.len > e.limits.max_line) return Error::MessageTooLong;
    if (bare && e.limits.strict_line_endings) return Error::InvalidLine;
    Error err = e.is_client ? parse_status_line(start, ev) : parse_request_line(start, ev);
    if (!ok(err)) return err;

    e.fields.len = 0;
    if (lines > 1 && !field_array_reserve(e.fields, lines - 1)) return Error::MessageTooLong;
    HeadFacts facts;
    uint64_t total = 0;
    for (;;) {
        const uint8_t* p = head.ptr + pos;
        uint64_t rem = head.len - pos;
        if (p[0] == '\r' && rem >= 2 && p[1] == '\n') break; // the empty line
        if (p[0] == '\n') {
            if (e.limits.strict_line_endings) return Error::InvalidHeader;
            break;
        }
        if (e.fields.len >= e.limits.max_header_lines) return Error::MessageTooLong;
        // Parse straight into the array slot (room was reserved above).
        if (e.fields.len == e.fields.cap && !field_array_reserve(e.fields, e.fields.len + 1))
            return Error::MessageTooLong;
        HeaderField& f = e.fields.items[e.fields.len];
        uint64_t line_len = 0, used = 0;
        err = scan_field_line(p, rem, e.limits.strict_line_endings, f, line_len, used);
        if (!ok(err)) return err;
        total += line_len;
        if (line_len > e.limits.max_line || total > e.limits.max_head_bytes)
            return Error::MessageTooLong;
        pos += used;
        e.fields.len++;
        err = note_field(facts, f);
        if (!ok(err)) return err;
    }
    ev.fields = e.fields.items;
    ev.field_count = e.fields.len;
    ev.fields_source = head;
    ev.stream_id = 0;
    return e.is_client ? complete_response(e, facts, ev) : complete_request(e, facts, ev);
}

// A request head parsed in a single pass straight from the input buffer,
// without locating it first. Gives Ok (or the completion's error) exactly
// when the locate-then-parse path would reach the same result; gives
// `fallback` for everything else (no complete head yet, a malformed or
// unusual line, a limit reached), and that path then decides. Only the
// scratch field array is touched before success.
//
// p[0..avail) are the buffered bytes, and kInputSlack more bytes behind them
// may be read: every scan loads whole 16-byte blocks from a position at or
// below `end` and discards what it finds at or past `end`; the header lines'
// CRs come from control-byte masks of the whole stretch (ControlMasks).
Error parse_request_whole(Http1Engine& e, const uint8_t* p, uint64_t avail, EngineEvent& ev,
                          uint64_t& head_len, bool& fallback) {
    fallback = true;
#ifdef VELK_H1_SSE2
    if (avail == 0) return Error::Ok;
    const H1Limits& lim = e.limits;
    // A head lies within max head bytes; a longer one is for the slow path.
    const uint64_t end = avail < lim.max_head_bytes ? avail : lim.max_head_bytes;
    // Request line: token SP target SP "HTTP/1." DIGIT CR LF, where the
    // method is letters and "-" only and the target is printable ASCII
    // (anything else goes to the slow path).
    unsigned mm = token_candidates(load_block(p));
    if (!mm) return Error::Ok;
    const uint64_t m = uint64_t(__builtin_ctz(mm));
    if (m == 0 || m >= end || p[m] != ' ') return Error::Ok;
    const uint64_t ts = m + 1;
    const uint64_t k = next_candidate<target_candidates>(p, ts, end);
    const uint64_t t = k - ts, vs = k + 1;
    if (t == 0 || vs + 10 > end || p[k] != ' ' || vs + 8 > lim.max_line) return Error::Ok;
    // "HTTP/1.d" then CR LF: the digit's low bits are masked off, its high
    // nibble must be 3 and the low one below 10.
    constexpr uint64_t kVersionMask = 0xF0FFFFFFFFFFFFFFull;
    uint64_t ver = load_u64(p + vs);
    if ((ver & kVersionMask) != (load_u64("HTTP/1.0") & kVersionMask) || (p[vs + 7] & 0x0F) > 9 ||
        load_u16(p + vs + 8) != load_u16("\r\n"))
        return Error::Ok;
    // Header lines up to the empty line.
    const uint64_t max_line = lim.max_line, max_fields = lim.max_header_lines;
    FieldArray& fa = e.fields;
    HeaderField* f = fa.items;
    // Lines stored before the array must grow or the line limit is reached.
    HeaderField* room = fa.items + (fa.cap < max_fields ? fa.cap : max_fields);
    uint64_t total = 0;
    HeadFacts facts;
    // pos never passes end, and p[end] and p[end + 1] may be read.
    uint64_t pos = vs + 10;
    // Lines are taken in batches: first their ends, by a walk over the
    // control bytes (`bits` holds those of word `word` not yet passed) that
    // keeps nothing else live, then each line on its own. The walk thus
    // never waits for the work on a line.
    ControlMasks masks(p, end, pos >> 6);
    uint64_t word = pos >> 6;
    uint64_t bits = masks.word(word) & (~uint64_t(0) << (pos & 63));
    auto next_control = [&]() {
        while (!bits)
            bits = masks.word(++word);
        const uint64_t at = (word << 6) + uint64_t(__builtin_ctzll(bits));
        bits &= bits - 1;
        return at;
    };
    constexpr uint64_t kBatch = 32;
    uint64_t ends[kBatch];
    for (bool last = false; !last;) {
        // A line ends at its first control byte, which must be the CR of a CR
        // LF (HTAB and obs-text in a value go to the slow path); the empty
        // line ends the head.
        const uint64_t first = pos;
        uint64_t lines = 0;
        // Here a line end is two adjacent control bytes, and only the empty
        // line is checked to be CR LF; the other lines are checked below.
        while (lines < kBatch) {
            const uint64_t j = next_control();
            if (next_control() != j + 1) return Error::Ok;
            if (j == pos) {
                if (load_u16(p + j) != load_u16("\r\n") || j + 2 > end) return Error::Ok;
                last = true;
                break;
            }
            ends[lines++] = j;
            pos = j + 2;
        }
        // A parse succeeds only with the empty line's CR LF below `end`, and
        // every line end lies before it.
        for (uint64_t li = 0, ls = first; li < lines; ls = ends[li++] + 2) {
            const uint64_t j = ends[li];
            if (load_u16(p + j) != load_u16("\r\n") || j - ls > max_line) return Error::Ok;
            // Name: letters and "-" up to the colon (other token bytes and
            // names of 16 bytes or more take the full class scan).
            const unsigned nm = token_candidates(load_block(p + ls));
            uint64_t c = ls + uint64_t(__builtin_ctz(nm | 0x10000u));
            if (p[c] != ':') {
                c = scan_token_from(p, c, j);
                if (c >= j || p[c] != ':') return Error::Ok;
            }
            if (c == ls) return Error::Ok;
            if (f == room) {
                const uint64_t count = uint64_t(f - fa.items);
                if (count >= max_fields) return Error::Ok;
                fa.len = count;
                if (!field_array_reserve(fa, count + 1)) return Error::Ok;
                f = fa.items + count;
                room = fa.items + (fa.cap < max_fields ? fa.cap : max_fields);
            }
            // Value: the rest of the line. The two bytes after the colon are
            // read side by side (p[c + 2] may be the LF): one SP is skipped
            // here, a second one (or one before the CR) takes the trimming
            // loops.
            const bool sp1 = p[c + 1] == ' ', sp2 = p[c + 2] == ' ';
            uint64_t i = c + 1 + sp1;
            uint64_t vend = j;
            if ((sp1 && sp2) || p[vend - 1] == ' ') {
                while (i < vend && p[i] == ' ')
                    i++;
                while (vend > i && p[vend - 1] == ' ')
                    vend--;
            }
            f->name = ByteSpan(p + ls, c - ls);
            f->value = ByteSpan(p + i, vend - i);
            total += (c - ls) + (vend - i);
            if (may_note(f->name) && !ok(note_field(facts, *f))) return Error::Ok;
            f++;
        }
    }
    pos += 2;
    HeaderField* items = fa.items;
    const uint64_t count = uint64_t(f - items);
    fa.len = count;
    fallback = false;
    head_len = pos;
    ev.kind = EventKind::Request;
    ev.method = ByteSpan(p, m);
    ev.target = ByteSpan(p + ts, t);
    uint64_t qm = find_byte(ev.target.ptr, t, '?');
    ev.path = ev.target.sub(0, qm);
    ev.query = qm < t ? ev.target.from(qm + 1) : ByteSpan(ev.target.ptr + t, 0);
    ev.version = ByteSpan(p + vs + 5, 3);
    ev.fields = items;
    ev.field_count = count;
    ev.fields_bytes = total;
    ev.fields_source = ByteSpan(p, pos);
    ev.stream_id = 0;
    return complete_request(e, facts, ev);
#else
    (void)e, (void)p, (void)avail, (void)ev, (void)head_len;
    return Error::Ok;
#endif
}

} // namespace

namespace {

// RFC 9112 §2.2: a server ignores empty lines (CR LF) received where a
// request line is expected, such as the stray CR LF some clients send after
// a body. Consumes them; false when the input ends in a CR whose LF has not
// arrived yet.
[[gnu::noinline]] bool skip_empty_lines(Http1Engine& e, const uint8_t*& base, uint64_t& avail) {
    uint64_t n = 0;
    while (n + 1 < avail && base[n] == '\r' && base[n + 1] == '\n')
        n += 2;
    e.consumed += n;
    base += n;
    avail -= n;
    return !(avail == 1 && base[0] == '\r');
}

// One sweep over freshly received bytes for the end of a head: the first LF
// followed by LF or CR LF (an empty line after at least one line). Returns
// the head length, with the lines before the empty one in `lines`, or 0 when
// the line-by-line scan must decide: no complete head yet, a head longer
// than a line may be (so no per-line limit can be hit here), or more lines
// than the header-line limit allows.
uint64_t locate_head_fast(const uint8_t* p, uint64_t avail, const H1Limits& lim, uint64_t& lines) {
    uint64_t end = avail;
    uint64_t cap = lim.max_line < lim.max_head_bytes ? lim.max_line : lim.max_head_bytes;
    if (end > cap) end = cap;
    uint64_t lf_count = 0;
    uint64_t i = 0;
    auto check = [&](uint64_t pos) -> uint64_t {
        // pos holds an LF that ends line number lf_count (1-based).
        if (pos + 1 >= end) return 0;
        if (p[pos + 1] == '\n') return pos + 2;
        if (p[pos + 1] == '\r' && pos + 2 < end && p[pos + 2] == '\n') return pos + 3;
        return 0;
    };
#ifdef VELK_H1_SSE2
    const __m128i nl = _mm_set1_epi8('\n');
    for (; i + 16 <= end; i += 16) {
        unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(load_block(p + i), nl)));
        while (m) {
            uint64_t pos = i + uint64_t(__builtin_ctz(m));
            m &= m - 1;
            lf_count++;
            if (lf_count > lim.max_header_lines + 1) return 0;
            if (uint64_t h = check(pos)) {
                lines = lf_count;
                return h;
            }
        }
    }
#endif
    for (; i < end; i++) {
        if (p[i] != '\n') continue;
        lf_count++;
        if (lf_count > lim.max_header_lines + 1) return 0;
        if (uint64_t h = check(i)) {
            lines = lf_count;
            return h;
        }
    }
    return 0;
}

} // namespace

Error h1_head_step(Http1Engine& e, EngineEvent& ev) {
    const H1Limits& lim = e.limits;
    const uint8_t* base = e.input.data + e.consumed;
    uint64_t avail = e.input.len - e.consumed;
    uint64_t head_len = 0;
    if (e.scan_pos == 0 && e.line_count == 0) {
        if (!e.is_client) {
            bool fallback;
            Error err = parse_request_whole(e, base, avail, ev, head_len, fallback);
            if (!fallback) {
                e.consumed += head_len;
                if (!ok(err)) return h1_fail(e, err);
                return Error::Ok;
            }
            // Checked only here: a request line never starts with CR, so the
            // single pass always hands such input over.
            if (avail && base[0] == '\r' && !skip_empty_lines(e, base, avail)) {
                if (e.eof) return h1_fail(e, Error::ProtocolError);
                ev.kind = EventKind::NeedData;
                return Error::Ok;
            }
        }
        // A head that arrived whole is found in one sweep; anything else goes
        // through the incremental line scan below, which gives the same result.
        uint64_t lines = 0;
        head_len = locate_head_fast(base, avail, lim, lines);
        if (head_len) {
            e.consumed += head_len;
            Error err = parse_head(e, ByteSpan(base, head_len), lines, ev);
            if (!ok(err)) return h1_fail(e, err);
            return Error::Ok;
        }
    }
    for (;;) {
        uint64_t x = e.scan_pos + find_byte(base + e.scan_pos, avail - e.scan_pos, '\n');
        if (x == avail) {
            e.scan_pos = avail;
            uint64_t partial = avail - e.line_start;
            if (partial && base[avail - 1] == '\r') partial--; // its LF may follow
            if (avail > lim.max_head_bytes || partial > lim.max_line)
                return h1_fail(e, Error::MessageTooLong);
            if (e.eof) {
                // A client that sent a request and gets no final response
                // before the end of input was not answered: not a clean close.
                if (avail == 0 && !(e.is_client && e.request_seen)) {
                    e.state = ParserState::Closed;
                    ev.kind = EventKind::ConnectionClosed;
                    return Error::Ok;
                }
                return h1_fail(e, Error::ProtocolError);
            }
            ev.kind = EventKind::NeedData;
            return Error::Ok;
        }
        uint64_t end = (x > e.line_start && base[x - 1] == '\r') ? x - 1 : x;
        uint64_t len = end - e.line_start;
        if (len > lim.max_line || x + 1 > lim.max_head_bytes)
            return h1_fail(e, Error::MessageTooLong);
        if (len == 0 && e.line_count != 0) {
            head_len = x + 1;
            break;
        }
        e.line_count++;
        if (e.line_count >= 2 && e.line_count - 1 > lim.max_header_lines)
            return h1_fail(e, Error::MessageTooLong);
        e.line_start = e.scan_pos = x + 1;
    }
    uint64_t lines = e.line_count;
    e.scan_pos = e.line_start = e.line_count = 0;
    e.consumed += head_len;
    Error err = parse_head(e, ByteSpan(base, head_len), lines, ev);
    if (!ok(err)) return h1_fail(e, err);
    return Error::Ok;
}

} // namespace velk
