// Http1Engine: one HTTP/1.1 connection (RFC 9112) as a plain record. The
// record is embedded in the Python connection object; the functions below are
// the whole engine: receiving bytes, producing events (heads, body data, end
// of message), the keep-alive message cycle and the serializer.
//
// Receive side theory of operation: received bytes go into `input` (or are
// retained by reference, see RetainedInput). h1_next_event runs the parser
// state machine (ParserState) over the unconsumed bytes: in `Head` it locates
// a complete head, then parses it as a whole (a request head that arrived
// whole is parsed in one pass, parser.cpp); the body states
// deliver Content-Length, chunked or close-delimited bodies (body.cpp). After
// `end_of_message` the engine stays in `MessageDone` until h1_start_next_cycle.
// Every receive error is sticky: the state becomes `Failed` and the same kind
// is returned by every later call.
//
// Send side: the serializer (serializer.cpp) validates and writes heads, body
// bytes and message ends into `out`, tracking SendFraming; it is independent
// of the parser's cycle.
//
// Spans handed out in an EngineEvent point into engine storage (or into the
// retained caller object) and stay valid only until the next call that takes
// the engine.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/event.h"
#include "common/span.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk {

// Fixed limits, set at h1_init.
struct H1Limits {
    uint64_t max_line = 16384;          // one start, header, chunk-size or trailer line, sans CR LF
    uint64_t max_header_lines = 100;    // header lines after the start line
    uint64_t max_head_bytes = 65536;    // one head, through the LF being scanned
    uint64_t max_trailer_fields = 100;  // fields in one trailer section
    uint64_t max_trailer_bytes = 65536; // sum of trailer line lengths, sans CR LF
    uint64_t max_buffered = 8388608;    // received bytes held but not consumed
    bool strict_line_endings = true;    // a bare LF is an error
};

enum class ParserState : uint8_t {
    Head = 0,
    ContentLengthBody = 1,
    ChunkedBody = 2,
    CloseDelimitedBody = 3,
    BodyDone = 4,
    MessageDone = 5,
    Closed = 6,
    Failed = 7,
};

enum class ChunkPhase : uint8_t {
    SizeLine = 0,
    ChunkData = 1,
    ChunkEnd = 2,
    Trailers = 3,
    Done = 4
};

struct ChunkDecoder {
    uint64_t chunk_remaining = 0;
    uint64_t line_limit = 16384;
    uint64_t line_scan = 0; // where the LF search of the pending line resumes
    ChunkPhase phase = ChunkPhase::SizeLine;
    bool strict = true;
};

enum class SendFraming : uint8_t { Idle = 0, ContentLength = 1, Chunked = 2, NoBody = 3 };

// Outgoing bytes and the state of the message being sent.
struct OutputBuffer {
    ByteBuffer bytes;
    uint64_t content_remaining = 0;
    SendFraming framing = SendFraming::Idle;
};

// A method kept for framing decisions: up to 16 bytes (len 0 = none).
struct MethodSlot {
    uint8_t bytes[16];
    uint64_t len = 0;
};

// A growable array of fields (malloc-backed; failure is reported, not thrown).
struct FieldArray {
    HeaderField* items = nullptr;
    uint64_t len = 0;
    uint64_t cap = 0;
};

// Where one stored trailer field lies inside `trailer_bytes`.
struct TrailerSlot {
    uint64_t name_off, name_len, value_off, value_len;
};

struct TrailerSlots {
    TrailerSlot* items = nullptr;
    uint64_t len = 0;
    uint64_t cap = 0;
};

// Bytes of a caller-owned object kept by reference instead of copied.
//
// Ownership contract: `owner` is an opaque handle (the surface stores a
// Python bytes object there). The engine never dereferences it and never
// counts references. h1_receive reports through H1Retain::retained that it
// stored the handle; the caller must then give the engine one strong
// reference. Functions that stop using a handle return it through
// H1Retain::dropped (or as their return value), and the caller releases that
// reference after it has finished with any event built from the engine
// (whose span may still point into the object). `owner` is null exactly when
// `len` is 0.
struct RetainedInput {
    void* owner = nullptr;
    const uint8_t* ptr = nullptr; // first retained byte
    uint64_t len = 0;
    const uint8_t* whole_ptr = nullptr; // the owner's entire contents, as given
    uint64_t whole_len = 0;
};

// Handles exchanged with the caller by h1_receive and h1_next_event.
struct H1Retain {
    bool retained = false;   // the engine now holds the `owner` passed in
    void* dropped = nullptr; // a handle the engine let go of; release it
};

// Facts collected while parsing one head; all zero at the start.
struct HeadFacts {
    uint64_t host_count;
    uint64_t content_length;
    ByteSpan content_length_text;
    ByteSpan upgrade;
    bool has_content_length;
    bool has_transfer_encoding;
    bool te_last_chunked;
    bool te_seen_chunked;
    bool te_chunked_not_last;
    bool conn_close;
    bool conn_keep_alive;
    bool conn_upgrade;
    bool expect_continue;

    HeadFacts() {
#ifdef __SSE2__
        // Four plain stores: GCC would clear the record with `rep stos`,
        // whose start-up costs more than the clear itself.
        static_assert(sizeof(HeadFacts) == 64);
        const __m128i zero = _mm_setzero_si128();
        auto* p = reinterpret_cast<__m128i*>(this);
        _mm_storeu_si128(p, zero);
        _mm_storeu_si128(p + 1, zero);
        _mm_storeu_si128(p + 2, zero);
        _mm_storeu_si128(p + 3, zero);
#else
        std::memset(static_cast<void*>(this), 0, sizeof *this);
#endif
    }
};

struct Http1Engine {
    H1Limits limits;

    // Receive side.
    ByteBuffer input;
    uint64_t consumed = 0;   // bytes at the front of `input` the parser is done with
    uint64_t scan_pos = 0;   // LF search resumes here (relative to `consumed`)
    uint64_t line_start = 0; // start of the head line being scanned (relative)
    uint64_t line_count = 0; // lines seen so far in the head being scanned
    FieldArray fields;       // fields of the current head (spans into `input`)

    FieldArray trailer_fields; // built when the body ends (spans into `trailer_bytes`)
    ByteBuffer trailer_bytes;  // trailer lines as received
    TrailerSlots trailer_index;
    uint64_t trailer_total = 0;

    uint64_t content_remaining = 0;
    ChunkDecoder chunk;

    MethodSlot sent_method; // last request serialized here; frames the response
    MethodSlot last_method; // last request parsed or sent; used by send_response
    ByteSpan upgrade_span;  // of the last parsed request head, while pending
    bool close_after_head = false;
    Error error = Error::Ok;
    bool is_client = false;
    ParserState state = ParserState::Head;
    bool head_pending = false;
    bool eof = false;

    // Connection facts of the current cycle.
    bool request_seen = false;
    bool should_close = false;
    bool has_upgrade = false;
    ByteBuffer upgrade_value; // meaningful when has_upgrade

    OutputBuffer out;
    RetainedInput retained;
};

// ---- lifecycle -------------------------------------------------------------

// Initialises a fresh engine (state Head, empty buffers, fixed limits). Cannot
// fail; allocates nothing.
void h1_init(Http1Engine& e, bool is_client);
// Releases every buffer the engine owns. A retained owner handle is NOT
// released here: take it first with h1_retained_take.
void h1_free(Http1Engine& e);

// ---- receive side ----------------------------------------------------------

// Appends received bytes to the input buffer; an empty span marks end of
// input. Errors (state becomes Failed, kind stored): the stored kind when
// already Failed; ProtocolError for bytes after end of input; MessageTooLong
// when the unconsumed bytes would exceed max_buffered or growth fails.
Error h1_append(Http1Engine& e, ByteSpan data);
// Ok when n more bytes fit the buffered-input limit, else MessageTooLong
// (state Failed).
Error h1_check_fits(Http1Engine& e, uint64_t n);

// Receive with retention. `data` is the caller's bytes; `owner` is the handle
// of an object whose entire contents are `data` when it may be kept by
// reference, or null when the bytes must be copied. Any earlier retained
// input is appended first and reported in r.dropped. Errors: those of
// h1_append; ProtocolError (state unchanged) for non-empty data after end of
// input; MessageTooLong (state Failed) for a span over max_buffered.
Error h1_receive(Http1Engine& e, ByteSpan data, void* owner, H1Retain& r);

// Produces the next event into `ev` (need_data, request, response, data,
// end_of_message, connection_closed). Continues from retained input when the
// parser needs data. A Data event whose `data_owner` is set carries the whole
// contents of that retained handle. On failure the retained input is dropped
// (r.dropped) and, when no request was seen in this cycle, the last request
// method is forgotten. Errors: InvalidLine, InvalidHeader, InvalidFraming,
// InvalidChunk, MessageTooLong, ProtocolError; all sticky.
Error h1_next_event(Http1Engine& e, EngineEvent& ev, H1Retain& r);

// Records that the surface delivered a request or final response head `ev`
// (just returned by h1_next_event): request seen, last request method, should
// close and the upgrade value. Informational responses change nothing.
// Errors: OutOfMemory when the upgrade value cannot be copied.
Error h1_deliver_head(Http1Engine& e, const EngineEvent& ev);

// Starts the next keep-alive cycle. Errors: LocalProtocol when the state is
// not MessageDone (nothing changes).
Error h1_start_next_cycle(Http1Engine& e);

// The upgrade value of the current cycle (has_upgrade false: none).
inline bool h1_upgrade(const Http1Engine& e, ByteSpan& value) {
    value = e.upgrade_value.span();
    return e.has_upgrade;
}

// Number of received bytes the parser has not consumed, retained ones included.
uint64_t h1_trailing_size(const Http1Engine& e);
// Copies those bytes (h1_trailing_size of them) into `dst` and removes them:
// the input buffer is emptied and any retained input dropped. Returns the
// retained owner handle the caller must release, or null.
void* h1_take_trailing(Http1Engine& e, uint8_t* dst);
// Drops any retained input without copying it; returns its owner handle (to
// release) or null. Used when the connection object goes away.
void* h1_retained_take(Http1Engine& e);

// ---- send side (serializer) ------------------------------------------------

// Writes a request head. On success sets request seen, the last and sent
// request methods and should close (Connection: close, or HTTP/1.0 without
// keep-alive). Errors: MessageNotEnded, InvalidField, InvalidFraming (a
// CONNECT with Transfer-Encoding or a non-zero Content-Length: it takes no
// body), OutOfMemory.
Error h1_send_request(Http1Engine& e, ByteSpan method, ByteSpan target, ByteSpan version,
                      const HeaderField* fields, uint64_t n);
// Writes a final (or 101) response head with the derived reason phrase,
// adding Connection: close when the cycle must close and Content-Length: 0
// when a message that may carry a body declares no framing. Errors:
// MessageNotEnded, InvalidField, OutOfMemory.
Error h1_send_response(Http1Engine& e, uint32_t status, const HeaderField* fields, uint64_t n);
// Writes an interim 1xx head (not 101); the final response follows. Errors:
// MessageNotEnded, InvalidField, OutOfMemory.
Error h1_send_informational(Http1Engine& e, uint32_t status, const HeaderField* fields, uint64_t n);
// Writes body bytes under the current framing. Errors: NoBodyAllowed,
// BodyTooLong, OutOfMemory.
Error h1_send_data(Http1Engine& e, ByteSpan data);
// Ends the outgoing message (last chunk and trailers when chunked). Errors:
// NoMessageInProgress, BodyTooShort, InvalidField, TrailersNotAllowed,
// OutOfMemory.
Error h1_end_message(Http1Engine& e, const HeaderField* trailers, uint64_t n);

// Pending outgoing bytes (borrowed until the next send call or clear).
inline ByteSpan h1_output(const Http1Engine& e) {
    return e.out.bytes.span();
}
// Forgets the pending outgoing bytes (capacity kept).
inline void h1_output_clear(Http1Engine& e) {
    e.out.bytes.len = 0;
}

// The standard reason phrase of a status code, or that of its class.
const char* reason_phrase(uint32_t status);

} // namespace velk
