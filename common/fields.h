// HTTP field rules shared by the HTTP/1.1, HTTP/2 and HTTP/3 engines.
//
// trailer_allowed serves all three protocols. The rest are the rules of
// HTTP/2 (RFC 9113 §8.2, §8.3) and HTTP/3 (RFC 9114 §4.2, §4.3): character
// rules for names and values, connection-specific fields, the pseudo-header
// grammar of requests and responses, trailers, content-length, the
// :authority/host pair and extended CONNECT (RFC 8441). Nothing here depends
// on the framing of either protocol; the one switch is FieldProtocol where
// the two differ.
//
// Received sections are validated in place: the caller passes the decoded
// field array, which the validators compact (pseudo-headers and host fields
// removed, regular fields kept in order) and whose count they update. Spans
// keep pointing at the caller's bytes; nothing is copied or allocated.
#pragma once

#include "common/error.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// False for the field names that must not appear in a trailer section
// (RFC 9110 §6.5.1: framing, routing, connection control and content
// metadata): content-length, transfer-encoding, trailer, host, connection,
// upgrade, te, content-encoding, content-type, content-range, compared
// without ASCII case. True for every other name.
bool trailer_allowed(ByteSpan name);

enum class FieldProtocol : uint8_t { Http2, Http3 };

// RFC 9110 §5.6.2 tchar.
bool is_tchar(uint8_t c);
// A field name: non-empty, token characters only, no uppercase letter.
bool field_name_valid(ByteSpan name);
// Received values: no byte 0x00-0x08, 0x0A-0x1F or 0x7F (HTAB and 0x80-0xFF
// are allowed), no leading or trailing SP or HTAB.
bool received_value_valid(ByteSpan value);
// Outgoing values: no byte below 0x20 (HTAB included) and no 0x7F, no
// leading or trailing SP or HTAB.
bool outgoing_value_valid(ByteSpan value);
// RFC 9113 §8.2.2: connection, keep-alive, proxy-connection,
// transfer-encoding, upgrade (exact lowercase names).
bool is_connection_specific(ByteSpan name);
// A content-length value: one or more decimal digits whose value fits in
// 64 bits. Returns false otherwise (`out` untouched).
bool parse_content_length(ByteSpan value, uint64_t& out);

// Checks one caller-supplied regular field of an outgoing request, response
// or trailer section (both spans borrowed). HTTP/2: InvalidField for an
// empty or non-token name, an uppercase letter or a value breaking the
// outgoing value rule (so any name starting with ':'); LocalProtocol for a
// connection-specific name or "te" with a value other than "trailers".
// HTTP/3: H3Error for all of these. Ok otherwise.
Error check_outgoing_field(ByteSpan name, ByteSpan value, FieldProtocol proto);

// Removes from fields[0..*count) every field named "host" or ":authority"
// (ASCII case ignored), keeping the others in order and updating *count.
// `*authority` receives their common value, or an empty span when there was
// none. Returns Ok, or ConflictingAuthority when two of the values differ
// (the array is then partly compacted; the caller discards it).
Error extract_authority(HeaderField* fields, size_t* count, ByteSpan* authority);

// The parts of a received request head. Spans point into the validated
// field array's bytes.
struct RequestHead {
    ByteSpan method;
    ByteSpan target;    // the whole :path (the authority for plain CONNECT)
    ByteSpan path;      // target up to the first '?'
    ByteSpan query;     // after the '?', or empty
    ByteSpan protocol;  // :protocol, when has_protocol
    ByteSpan authority; // :authority, else host, when has_authority
    uint64_t content_length = 0;
    bool has_protocol = false;
    bool has_authority = false;
    bool has_content_length = false;
    bool is_head = false;    // the method is HEAD: the response takes no body
    bool is_connect = false; // plain CONNECT (RFC 9113 §8.5), no :protocol
};

// Validates a received request head in fields[0..*count). On Ok the array
// holds the regular fields in order (host fields removed) followed by one
// field "host" carrying the authority when there is one, *count is updated
// and `*head` is filled. Returns Malformed for any violation: bad names or
// values, connection-specific fields, "te" other than "trailers", a bad or
// inconsistent content-length, a pseudo-header that is unknown, repeated or
// after a regular field, missing or extra pseudo-headers for the method, a
// host that differs from :authority. HTTP/2 accepts :protocol (extended
// CONNECT, RFC 8441); HTTP/3 does not and requires :authority to be non-empty
// and free of SP and HTAB.
Error validate_request_head(HeaderField* fields, size_t* count, FieldProtocol proto,
                            RequestHead* head);

struct ResponseHead {
    uint32_t status = 0;
    uint64_t content_length = 0;
    bool has_content_length = false;
};

// Validates a received response head in fields[0..*count): :status first
// (three digits, 100-599, not 101), no other pseudo-header, the regular
// field rules ("te" checked only for HTTP/3; HTTP/3 also refuses a
// content-length on 1xx and 204). On Ok :status is removed from the array,
// *count updated and `*head` filled. Returns Ok or Malformed.
Error validate_response_head(HeaderField* fields, size_t* count, FieldProtocol proto,
                             ResponseHead* head);

// Validates a received trailer section (borrowed): no pseudo-header, the
// regular field rules and no trailer-forbidden name. Returns Ok or Malformed.
Error validate_trailers(const HeaderField* fields, size_t count, FieldProtocol proto);

// The pseudo-headers of an outgoing request, in sending order.
struct RequestPseudoHeaders {
    HeaderField fields[5];
    size_t count = 0;
};

// Builds the pseudo-headers of an outgoing request from the method, the
// target, the authority from extract_authority (empty: none) and the scheme
// (all borrowed; the result points at them and at static names). Plain
// CONNECT (RFC 9113 §8.5, RFC 9114 §4.4) gets :method and :authority only,
// the authority being `authority` or else `target`. Every other request gets
// :method, :scheme, :authority (only when non-empty) and :path; a non-empty
// `protocol` (RFC 8441) makes it an extended CONNECT, which appends
// :protocol and needs method CONNECT and an authority.
// Errors: ConflictingAuthority when a CONNECT's authority and target differ;
// for HTTP/2 InvalidField for a method that is not a token, a target or
// authority breaking the outgoing value rule or an authority with SP or HTAB,
// LocalProtocol for an empty target or a CONNECT without any authority;
// for HTTP/3 H3Error in place of both.
Error build_request_pseudo_headers(ByteSpan method, ByteSpan target, ByteSpan authority,
                                   ByteSpan scheme, ByteSpan protocol, FieldProtocol proto,
                                   RequestPseudoHeaders* out);

} // namespace velk
