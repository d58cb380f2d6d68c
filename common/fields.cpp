/*
 * Checks HTTP field sections in both directions and splits received heads into their parts. Small
 * byte-level predicates feed one shared check for regular fields, which the request, response and
 * trailer validators run on each such field while they compact the array in place. On the sending
 * side, extract_authority first pulls the authority out of the caller's fields, and
 * build_request_pseudo_headers then takes it as input. The code keeps no mutable global state, and
 * results are spans into the input or into static names.
 */
#include "common/fields.h"

#include <array>
#include <cstring>

namespace velk {
namespace {

// Runs at compile time, so a token check costs one array lookup per byte. Both letter cases are
// included because methods use them; field_name_valid excludes uppercase itself.
constexpr std::array<bool, 256> make_tchar() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; c++)
        t[size_t(c)] = true;
    for (int c = 'a'; c <= 'z'; c++)
        t[size_t(c)] = true;
    for (int c = 'A'; c <= 'Z'; c++)
        t[size_t(c)] = true;
    for (const char* s = "!#$%&'*+-.^_`|~"; *s; s++)
        t[uint8_t(*s)] = true;
    return t;
}
constexpr std::array<bool, 256> kTchar = make_tchar();

// Static storage, because the host field that validate_request_head appends points here after the
// call has returned.
const uint8_t kHostName[] = {'h', 'o', 's', 't'};

// Looks at the leading colon only, so an unknown name such as ":foo" counts as a pseudo-header and
// is refused as one, not treated as a regular field.
bool is_pseudo(ByteSpan name) {
    return name.len > 0 && name.ptr[0] == ':';
}

bool is_ows(uint8_t c) {
    return c == ' ' || c == '\t';
}

// The length test comes first because an empty value has no first or last byte to read; an empty
// value passes.
bool edges_ok(ByteSpan v) {
    return v.len == 0 || (!is_ows(v.ptr[0]) && !is_ows(v.ptr[v.len - 1]));
}

bool token_valid(ByteSpan s) {
    if (s.len == 0) return false;
    for (uint64_t i = 0; i < s.len; i++)
        if (!kTchar[s.ptr[i]]) return false;
    return true;
}

bool has_ows(ByteSpan s) {
    for (uint64_t i = 0; i < s.len; i++)
        if (is_ows(s.ptr[i])) return true;
    return false;
}

// The rules every received regular field obeys (RFC 9113 §8.2.1, §8.2.2;
// RFC 9114 §4.2), plus content-length bookkeeping.
struct ContentLength {
    // Means nothing until `present` is set, which is what tells a received length of 0 from no
    // content-length at all.
    uint64_t value = 0;
    bool present = false;
};

// `cl` carries state from field to field, so a caller passes the same object for a whole section
// and starts each section with a fresh one.
bool regular_field_ok(const HeaderField& f, bool check_te, ContentLength& cl) {
    if (!field_name_valid(f.name)) return false;
    if (is_connection_specific(f.name)) return false;
    if (check_te && span_eq(f.name, "te") && !span_eq(f.value, "trailers")) return false;
    if (span_eq(f.name, "content-length")) {
        uint64_t v = 0;
        if (!parse_content_length(f.value, v)) return false;
        // Repeats are compared as numbers, not as text: "5" and "05" agree, "5" and "6" do not.
        // Agreeing repeats all stay in the field array.
        if (cl.present && cl.value != v) return false;
        cl.value = v;
        cl.present = true;
    }
    return true;
}

} // namespace

bool trailer_allowed(ByteSpan name) {
    static const char* const kForbidden[] = {
        "content-length", "transfer-encoding", "trailer", "host",
        "connection",     "upgrade",           "te",      "content-encoding",
        "content-type",   "content-range",
    };
    // Case is ignored here, unlike in the other name checks, because HTTP/1.1 names may arrive
    // with uppercase letters.
    for (const char* f : kForbidden)
        if (span_ieq(name, f)) return false;
    return true;
}

bool is_tchar(uint8_t c) {
    return kTchar[c];
}

bool field_name_valid(ByteSpan name) {
    if (name.len == 0) return false;
    for (uint64_t i = 0; i < name.len; i++) {
        const uint8_t c = name.ptr[i];
        // A colon is not a token character, so pseudo-header names fail here too; validators must
        // sort those out before checking a regular name.
        if (!kTchar[c] || (c >= 'A' && c <= 'Z')) return false;
    }
    return true;
}

bool received_value_valid(ByteSpan v) {
    for (uint64_t i = 0; i < v.len; i++) {
        const uint8_t c = v.ptr[i];
        // `c` is unsigned, so bytes from 0x80 up pass both comparisons.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return edges_ok(v);
}

bool outgoing_value_valid(ByteSpan v) {
    for (uint64_t i = 0; i < v.len; i++) {
        const uint8_t c = v.ptr[i];
        if (c < 0x20 || c == 0x7f) return false;
    }
    return edges_ok(v);
}

bool is_connection_specific(ByteSpan name) {
    return span_eq(name, "connection") || span_eq(name, "keep-alive") ||
           span_eq(name, "proxy-connection") || span_eq(name, "transfer-encoding") ||
           span_eq(name, "upgrade");
}

bool parse_content_length(ByteSpan value, uint64_t& out) {
    if (value.len == 0) return false;
    uint64_t v = 0;
    for (uint64_t i = 0; i < value.len; i++) {
        const uint8_t c = value.ptr[i];
        if (c < '0' || c > '9') return false;
        const uint64_t d = c - '0';
        // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, a
        // final digit 5 gives exactly UINT64_MAX and passes, while for 6 the bound drops to
        // 1844674407370955160 and the value is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

Error check_outgoing_field(ByteSpan name, ByteSpan value, FieldProtocol proto) {
    const bool h3 = proto == FieldProtocol::Http3;
    // The character rules run before the connection-specific test, so for HTTP/2 "Connection" with
    // a capital yields InvalidField and "connection" yields LocalProtocol.
    if (!field_name_valid(name) || !outgoing_value_valid(value))
        return h3 ? Error::H3Error : Error::InvalidField;
    // RFC 9113 §8.2.2, RFC 9114 §4.2: connection-specific fields; TE only as "trailers".
    if (is_connection_specific(name) || (span_eq(name, "te") && !span_eq(value, "trailers")))
        return h3 ? Error::H3Error : Error::LocalProtocol;
    return Error::Ok;
}

Error extract_authority(HeaderField* fields, size_t* count, ByteSpan* authority) {
    ByteSpan found;
    // Needed besides `found`, since an empty value is still a value: an empty host followed by "a"
    // is a conflict.
    bool have = false;
    size_t w = 0;
    for (size_t i = 0; i < *count; i++) {
        const HeaderField f = fields[i];
        if (span_ieq(f.name, "host") || span_ieq(f.name, ":authority")) {
            if (have && !span_eq(found, f.value)) return Error::ConflictingAuthority;
            found = f.value;
            have = true;
            continue;
        }
        // `w` never passes `i`, so compaction overwrites only entries that have already been read.
        fields[w++] = f;
    }
    *count = w;
    *authority = found;
    return Error::Ok;
}

Error validate_request_head(HeaderField* fields, size_t* count, FieldProtocol proto,
                            RequestHead* head) {
    const bool h3 = proto == FieldProtocol::Http3;
    ByteSpan method, scheme, path, authority, protocol, host;
    bool has_method = false, has_scheme = false, has_path = false, has_authority = false,
         has_protocol = false, has_host = false, seen_regular = false;
    ContentLength cl;
    size_t w = 0;
    const size_t n = *count;
    for (size_t i = 0; i < n; i++) {
        const HeaderField f = fields[i];
        if (!received_value_valid(f.value)) return Error::Malformed;
        if (is_pseudo(f.name)) {
            // RFC 9113 §8.3: pseudo-headers come first, each at most once.
            if (seen_regular) return Error::Malformed;
            // Each branch below picks the flag and the span of its pseudo-header; the duplicate
            // test and the store after the chain are then shared by all of them.
            bool* seen;
            ByteSpan* slot;
            if (span_eq(f.name, ":method")) {
                if (!token_valid(f.value)) return Error::Malformed;
                seen = &has_method, slot = &method;
            } else if (span_eq(f.name, ":scheme")) {
                if (f.value.len == 0) return Error::Malformed;
                seen = &has_scheme, slot = &scheme;
            } else if (span_eq(f.name, ":path")) {
                seen = &has_path, slot = &path;
            } else if (span_eq(f.name, ":authority")) {
                // RFC 9114 §4.3.1: a present :authority must be a usable authority.
                if (h3 && (f.value.len == 0 || has_ows(f.value))) return Error::Malformed;
                seen = &has_authority, slot = &authority;
            } else if (span_eq(f.name, ":protocol") && !h3) {
                if (!token_valid(f.value)) return Error::Malformed;
                seen = &has_protocol, slot = &protocol;
            } else {
                return Error::Malformed;
            }
            if (*seen) return Error::Malformed;
            *seen = true;
            *slot = f.value;
            continue;
        }
        // Set before the host branch, so a pseudo-header that follows a host field is refused as
        // well.
        seen_regular = true;
        if (!regular_field_ok(f, true, cl)) return Error::Malformed;
        if (span_eq(f.name, "host")) {
            if (has_host && !span_eq(host, f.value)) return Error::Malformed;
            host = f.value;
            has_host = true;
            // Host is left out of the compacted array; a single one is appended at the end once it
            // has been compared with :authority.
            continue;
        }
        fields[w++] = f;
    }
    if (!has_method) return Error::Malformed;
    const bool connect = span_eq(method, "CONNECT");
    if (has_protocol) {
        // RFC 8441 §4: extended CONNECT names the target by :authority.
        if (!connect || !has_authority || authority.len == 0) return Error::Malformed;
    }
    // An extended CONNECT is treated like an ordinary request from here on: it needs :scheme and a
    // non-empty :path, and its target is the path.
    const bool plain_connect = connect && !has_protocol;
    if (plain_connect) {
        // RFC 9113 §8.5, RFC 9114 §4.4: :method and :authority only.
        if (!has_authority || authority.len == 0 || has_scheme || has_path) return Error::Malformed;
    } else if (!has_scheme || !has_path || path.len == 0) {
        return Error::Malformed;
    }
    // Compared byte for byte, and only when both were sent; either one alone supplies the
    // authority.
    if (has_authority && has_host && !span_eq(authority, host)) return Error::Malformed;

    // Filled locally and copied out last, so `*head` and `*count` are unchanged on Malformed,
    // although the array itself may already be partly compacted.
    RequestHead h;
    h.method = method;
    h.has_authority = has_authority || has_host;
    h.authority = has_authority ? authority : host;
    h.has_protocol = has_protocol;
    h.protocol = protocol;
    h.is_connect = plain_connect;
    h.is_head = span_eq(method, "HEAD");
    h.has_content_length = cl.present;
    h.content_length = cl.value;
    h.target = plain_connect ? h.authority : path;
    h.path = h.target;
    // Only the first '?' splits: "/a?b=1?c" gives path "/a" and query "b=1?c". Without a '?', path
    // stays the whole target and query stays empty.
    for (uint64_t i = 0; i < h.target.len; i++) {
        if (h.target.ptr[i] == '?') {
            h.path = h.target.sub(0, i);
            h.query = h.target.from(i + 1);
            break;
        }
    }
    // At least :method was removed, so the slot for host exists.
    if (h.has_authority) fields[w++] = HeaderField{ByteSpan(kHostName, 4), h.authority};
    *count = w;
    *head = h;
    return Error::Ok;
}

static bool parse_status(ByteSpan v, uint32_t& status) {
    if (v.len != 3) return false;
    uint32_t s = 0;
    for (int i = 0; i < 3; i++) {
        if (v.ptr[i] < '0' || v.ptr[i] > '9') return false;
        s = s * 10 + uint32_t(v.ptr[i] - '0');
    }
    // 101 has no HTTP/2 or HTTP/3 form (RFC 9113 §8.6, RFC 9114 §4.5).
    if (s < 100 || s > 599 || s == 101) return false;
    status = s;
    return true;
}

Error validate_response_head(HeaderField* fields, size_t* count, FieldProtocol proto,
                             ResponseHead* head) {
    const bool h3 = proto == FieldProtocol::Http3;
    const size_t n = *count;
    // The count is tested first, so fields[0] is not read from an empty section.
    if (n == 0 || !span_eq(fields[0].name, ":status")) return Error::Malformed;
    ResponseHead h;
    if (!parse_status(fields[0].value, h.status)) return Error::Malformed;
    ContentLength cl;
    size_t w = 0;
    // Reading starts at 1 while writing starts at 0, which shifts the regular fields down over
    // :status. A second :status is refused as a pseudo-header.
    for (size_t i = 1; i < n; i++) {
        const HeaderField f = fields[i];
        if (!received_value_valid(f.value) || is_pseudo(f.name)) return Error::Malformed;
        if (!regular_field_ok(f, h3, cl)) return Error::Malformed;
        fields[w++] = f;
    }
    // RFC 9110 §8.6: no Content-Length in 1xx and 204 responses.
    if (h3 && cl.present && (h.status < 200 || h.status == 204)) return Error::Malformed;
    h.has_content_length = cl.present;
    h.content_length = cl.value;
    *count = w;
    *head = h;
    return Error::Ok;
}

Error validate_trailers(const HeaderField* fields, size_t count, FieldProtocol) {
    // Exists only to satisfy the shared check; a well-formed content-length still fails
    // trailer_allowed on the same line.
    ContentLength cl;
    for (size_t i = 0; i < count; i++) {
        const HeaderField& f = fields[i];
        if (!received_value_valid(f.value) || is_pseudo(f.name)) return Error::Malformed;
        if (!regular_field_ok(f, true, cl) || !trailer_allowed(f.name)) return Error::Malformed;
    }
    return Error::Ok;
}

Error build_request_pseudo_headers(ByteSpan method, ByteSpan target, ByteSpan authority,
                                   ByteSpan scheme, ByteSpan protocol, FieldProtocol proto,
                                   RequestPseudoHeaders* out) {
    const bool h3 = proto == FieldProtocol::Http3;
    // `invalid` reports bad bytes in an argument, `rejected` a combination of arguments that forms
    // no request. For HTTP/3 the two are the same code.
    const Error invalid = h3 ? Error::H3Error : Error::InvalidField;
    const Error rejected = h3 ? Error::H3Error : Error::LocalProtocol;
    if (!token_valid(method)) return invalid;
    if (!outgoing_value_valid(target) || !outgoing_value_valid(authority)) return invalid;
    // Spaces and tabs at the edges, and tabs anywhere, were refused just above; this catches a
    // space inside, as in "a b".
    if (has_ows(authority)) return invalid;
    const bool connect = span_eq(method, "CONNECT");
    RequestPseudoHeaders p;
    auto add = [&p](const char* name, ByteSpan value) {
        // There is no bounds check: the longest path below adds five fields, which is exactly the
        // array size. The names must be string literals, since the spans outlive this call.
        p.fields[p.count++] = HeaderField{ByteSpan(name, std::strlen(name)), value};
    };
    if (connect && protocol.len == 0) {
        // RFC 9113 §8.5, RFC 9114 §4.4: the target is the authority.
        if (authority.len && target.len && !span_eq(authority, target))
            return Error::ConflictingAuthority;
        // Either argument may name the destination: authority "" with target "example.com:443"
        // sends :authority "example.com:443". When both are given they are equal by now.
        const ByteSpan a = authority.len ? authority : target;
        if (a.len == 0) return rejected;
        add(":method", method);
        add(":authority", a);
        *out = p;
        return Error::Ok;
    }
    if (target.len == 0) return rejected;
    // A CONNECT reaches this point only with a protocol, because the plain form returned above.
    if (protocol.len) {
        // RFC 8441 §4: only CONNECT carries :protocol, and it needs an authority.
        if (!connect || authority.len == 0) return rejected;
        if (!token_valid(protocol)) return invalid;
    }
    add(":method", method);
    add(":scheme", scheme);
    if (authority.len) add(":authority", authority);
    add(":path", target);
    if (protocol.len) add(":protocol", protocol);
    *out = p;
    return Error::Ok;
}

} // namespace velk
