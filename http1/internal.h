// Functions shared between the files of the HTTP/1.1 engine; not part of its
// public interface.
#pragma once

#include "http1/chars.h"
#include "http1/engine.h"

#include <cstring>

namespace velk {

// Readable bytes kept behind the end of the input buffer's contents, so a
// 16-byte load that starts at or just past any buffered byte stays inside
// the allocation. h1_append keeps them zeroed (buffer_append_padded).
constexpr uint64_t kInputSlack = 32;

// Stores `err` as the sticky error, enters Failed and returns `err`.
inline Error h1_fail(Http1Engine& e, Error err) {
    e.error = err;
    e.state = ParserState::Failed;
    return err;
}

// Field array growth; false on allocation failure (array unchanged).
bool field_array_reserve(FieldArray& a, uint64_t n);
bool field_array_push(FieldArray& a, HeaderField f);
void field_array_free(FieldArray& a);

// Parses one header (or trailer) line without its CR LF: no leading
// whitespace (obsolete folding), a token name immediately followed by ":",
// optional whitespace, then field-value bytes; trailing SP/HTAB are not part
// of the value. Returns Ok or InvalidHeader.
inline Error parse_field_line(ByteSpan line, HeaderField& out) {
    // RFC 9112 §5.2: obsolete line folding is rejected.
    if (line.len == 0 || is_ows(line.ptr[0])) return Error::InvalidHeader;
    uint64_t n = scan_token(line.ptr, line.len);
    // RFC 9112 §5.1: no whitespace between the field name and the colon.
    if (n == 0 || n == line.len || line.ptr[n] != ':') return Error::InvalidHeader;
    uint64_t i = n + 1;
    while (i < line.len && is_ows(line.ptr[i]))
        i++;
    // RFC 9110 §5.5: CR, LF, NUL and other controls are invalid in a value.
    if (scan_value(line.ptr + i, line.len - i) != line.len - i) return Error::InvalidHeader;
    uint64_t end = line.len;
    while (end > i && is_ows(line.ptr[end - 1]))
        end--;
    out.name = ByteSpan(line.ptr, n);
    out.value = ByteSpan(line.ptr + i, end - i);
    return Error::Ok;
}

// Result of reading one line with the strict line reader.
enum class LineRead : uint8_t { Line, Need, TooLong, BareLf };

// Reads a line from p[0..n): the search for LF resumes at `scan` (updated
// while the line is incomplete). On Line, `line` excludes CR LF and `used` is
// the byte count through the LF. A line longer than `limit` is TooLong, also
// before its LF arrives (a trailing CR still waiting for its LF is not
// counted).
LineRead read_line(const uint8_t* p, uint64_t n, uint64_t& scan, uint64_t limit, ByteSpan& line,
                   uint64_t& used);

// The Head state: locates and parses a head. Produces need_data,
// connection_closed, request or response, or fails (sticky).
Error h1_head_step(Http1Engine& e, EngineEvent& ev);

// The body states (ContentLengthBody, ChunkedBody, CloseDelimitedBody,
// BodyDone): produces data, end_of_message or need_data, or fails (sticky).
Error h1_body_step(Http1Engine& e, EngineEvent& ev);

// Clears the trailer section (fields, bytes, index, total).
void h1_trailers_reset(Http1Engine& e);

inline void method_store(MethodSlot& m, ByteSpan s) {
    if (s.len <= sizeof m.bytes) {
        if (s.len) std::memcpy(m.bytes, s.ptr, s.len);
        m.len = s.len;
    } else {
        m.len = 0;
    }
}

inline ByteSpan method_span(const MethodSlot& m) {
    return ByteSpan(m.bytes, m.len);
}

} // namespace velk
