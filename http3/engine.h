// H3Layer: the HTTP/3 layer of one connection (RFC 9114 with QPACK, RFC
// 9204), client or server, sans IO and transport-agnostic. It sits on any
// reliable, ordered byte transport with QUIC's stream model: numbered
// bidirectional and unidirectional streams, each delivering its bytes in
// order with a FIN, resettable in either direction with an application
// error code, with receive credit returned as bytes are consumed.
//
// Theory of operation. The transport owns the layer (h3_layer_create) and
// drives it:
//
// - Input (receive.cpp). For every stream, the transport hands over the
//   bytes that became contiguous, in order and each once, with the FIN when
//   the last byte is among them (h3_stream_data); a peer's RESET_STREAM and
//   STOP_SENDING through h3_stream_reset and h3_stream_stop_sending. The
//   layer takes all the bytes it is given: it parses frame headers and
//   non-DATA frames once complete (buffered up to stated limits), streams
//   DATA payloads out as Data events as they arrive, and keeps the input of a
//   stream whose head waits for QPACK inserts until they arrive.
// - Events (engine.cpp). Request, Response, Data, EndOfMessage, RstStream,
//   GoAway and Settings events (common/event.h) are queued in order and
//   handed out one per h3_next_event. Their bytes are copies owned by the
//   layer; the spans stay valid until the next call on the layer.
// - Output (engine.cpp). Everything the layer wants done on the transport
//   is an ordered list of actions (H3Action): bytes to append to a stream
//   (which opens a local stream at its first use), FIN, RESET_STREAM,
//   STOP_SENDING, and Consume (receive credit to return). The transport
//   applies them in order after each call (h3_take_actions, then
//   h3_actions_done).
// - Sends (send.cpp). The application's requests, responses, interim
//   responses, DATA, trailers, resets and GOAWAY become frames; QPACK
//   instructions go to the local encoder and decoder streams, which with the
//   control stream (opened first, with SETTINGS) take their ids from the
//   next local unidirectional index, in the order they are opened.
// - Messages (messages.cpp). Heads and trailers are validated with the field
//   rules of common/fields.h; content-length is accounted; HEAD, 204 and 304
//   responses carry no body; interim (1xx) responses precede the final one.
//
// Flow control: the layer names in Consume actions every byte it has
// finished with: frame headers and non-DATA payloads once parsed, discarded
// bytes at once, and DATA payloads only when the application calls
// h3_consume_data. Input held by the layer (a partial frame, a blocked
// stream's bytes) is not credited, so the transport's receive windows bound
// it too.
//
// Errors. A peer's violation that concerns one message is a stream error:
// the stream is reset in both directions with H3_MESSAGE_ERROR (or the code
// the rule names) and the layer goes on. A connection error puts the layer
// in its failed state for good: the call returns H3Error (OutOfMemory when
// memory ran out), h3_error_code and h3_error_reason give the application
// error code and the fixed reason phrase for the transport's
// CONNECTION_CLOSE, and every later input or send returns the same kind.
// The codes and phrases are listed in http3/README.md. Sends that break a
// rule return their kind before anything is written and change nothing.
//
// No function throws. Calls must be serialised by the caller.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/event.h"
#include "common/span.h"
#include "http3/frames.h"
#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"
#include "http3/settings.h"
#include "http3/stream_table.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// ---- Limits ------------------------------------------------------------------
// Input of one stream held while its head waits for QPACK inserts; more is a
// connection error H3_EXCESSIVE_LOAD.
inline constexpr uint64_t kH3MaxHeldBytes = uint64_t(4) << 20;
// Events waiting to be handed out at which the caller should stop feeding
// input (h3_input_allowed); the queue itself never drops anything.
inline constexpr size_t kH3MaxQueuedEvents = 1024;

// ---- Actions -----------------------------------------------------------------

enum class H3ActionKind : uint8_t {
    // Append `bytes` to the stream's send queue. The first write on a local
    // stream opens it; local unidirectional streams are opened in increasing
    // id order.
    Write,
    // End the stream's send side (FIN after the bytes written).
    Fin,
    // Reset the stream's send side: RESET_STREAM with `value` as the
    // application error code.
    Reset,
    // Abort reading the stream: STOP_SENDING with `value` as the error code.
    // The layer reads nothing more from the stream: the transport delivers
    // no further bytes or reset for it, and credits everything received on
    // it and still to come (the layer names no more bytes of it in Consume).
    StopSending,
    // `value` more bytes of the stream's received data are consumed: return
    // their flow-control credit. Never more than the layer was given.
    Consume,
};

struct H3Action {
    H3ActionKind kind = H3ActionKind::Write;
    uint64_t stream_id = 0;
    uint64_t value = 0; // error code (Reset, StopSending) or byte count (Consume)
    ByteSpan bytes;     // Write
    // Internal: where `bytes` lies in the layer's output buffer until handed
    // out, or that it borrows the caller's bytes (h3_send_data).
    uint64_t out_off = 0;
    bool borrowed = false;
};

// ---- Layer record ------------------------------------------------------------

struct H3LayerConfig {
    bool is_client = false;
    // What the layer announces in SETTINGS; the QPACK decoder and the
    // HEADERS size limit follow it.
    H3LocalSettings settings;
};

// One queued event. Its bytes lie in the arena from `base` on: Data
// payload; a field blob (records, then names and values); setting pairs;
// for a request also the method and target.
struct H3QueuedEvent {
    EventKind kind = EventKind::NeedData;
    bool end_stream = false;
    uint32_t status = 0;
    uint64_t stream_id = 0;
    uint64_t code = 0;  // RstStream: error code; GoAway: the id
    uint64_t base = 0;  // arena offset of the event's bytes
    uint64_t len = 0;   // Data: payload length
    uint64_t count = 0; // fields or setting pairs
    // Request: offsets from base.
    uint64_t method_off = 0, method_len = 0;
    uint64_t target_off = 0, target_len = 0;
    uint64_t path_len = 0, query_off = 0, query_len = 0;
};

struct H3Layer {
    bool is_client = false;
    H3LocalSettings local;

    // Connection failure (sticky).
    bool failed = false;
    Error error = Error::Ok;       // returned by every later call: H3Error or OutOfMemory
    Error cause = Error::Ok;       // the kind behind it (a QPACK kind, H3Error, OutOfMemory)
    uint64_t error_code = 0;       // HTTP/3 application error code
    const char* error_reason = ""; // fixed reason phrase

    H3StreamTable streams;

    // The peer's critical unidirectional streams, once their type is read.
    bool peer_control_seen = false, peer_encoder_seen = false, peer_decoder_seen = false;
    uint64_t peer_control_id = 0, peer_encoder_id = 0, peer_decoder_id = 0;
    H3PeerSettings peer;

    bool goaway_received = false;
    uint64_t goaway_received_id = 0;
    bool goaway_sent = false;
    uint64_t goaway_sent_id = 0;
    bool max_push_id_received = false;
    uint64_t max_push_id = 0;

    // Local unidirectional streams: ids from the next local index, in the
    // order they are opened (control first).
    uint64_t next_uni_index = 0;
    bool control_opened = false, encoder_opened = false, decoder_opened = false;
    uint64_t control_id = 0, encoder_id = 0, decoder_id = 0;

    // Client: the next request stream and how many bidirectional streams
    // the peer allows in total (its initial_max_streams_bidi / MAX_STREAMS).
    uint64_t next_request_id = 0;
    uint64_t peer_bidi_limit = UINT64_MAX;

    QpackDecoder decoder;
    QpackEncoder encoder;
    ByteBuffer decoder_out; // decoder-stream instructions not yet written
    ByteBuffer encoder_out; // scratch: encoder instructions of one section
    ByteBuffer section;     // scratch: one encoded field section with its frame

    // Events: records in `events` (from `events_head` on undelivered), their
    // bytes in `arena`.
    ByteBuffer events;
    size_t events_head = 0;
    ByteBuffer arena;
    ByteBuffer delivered_fields; // HeaderField array of the event handed out

    // Actions since the last h3_actions_done; Write bytes in `out`.
    ByteBuffer actions;
    ByteBuffer out;

    // Scratch.
    ByteBuffer fields;      // a decoded section being validated (HeaderField array)
    ByteBuffer send_fields; // an outgoing section (HeaderField array)
    ByteBuffer ids;         // stream ids collected for a sweep
};

// ---- Lifetime -------------------------------------------------------------

// A new layer for the role; null when out of memory. Nothing is written
// until the first send or h3_ensure_control_stream. Release with h3_layer_free.
H3Layer* h3_layer_create(const H3LayerConfig& config);
void h3_layer_free(H3Layer* l);

// For an idle connection: with no event waiting and no action pending,
// frees the event, action and scratch buffers (spans handed out before are
// invalid afterwards, as after any call on the layer). They grow again when
// used; otherwise nothing changes.
void h3_layer_release_idle(H3Layer& l);

// ---- Input from the transport (receive.cpp) -----------------------------------

// Bytes of stream `stream_id` at its next in-order position (borrowed for
// the call), with `fin` when the stream's last byte is among them (empty
// bytes with fin are fine). The transport calls this for peer-initiated
// streams and for the client's request streams; a stream's bytes arrive in
// order, each once, and nothing arrives after its FIN, its reset, or a
// StopSending action for it. Stream kinds:
// - client-initiated bidirectional: request streams;
// - peer unidirectional: control, QPACK encoder and decoder, push (refused:
//   a client never allows pushes), or unknown types (bytes discarded and
//   credited, RFC 9114 §6.2);
// - a server-initiated bidirectional stream on a client: connection error
//   H3_STREAM_CREATION_ERROR (RFC 9114 §6.1).
// Errors: H3Error (connection error: see h3_error_code), OutOfMemory (the
// layer fails with H3_INTERNAL_ERROR); StreamStateError for a stream the
// transport should not deliver (a local unidirectional stream, a server's
// own bidirectional stream, a client's request stream never opened), which
// changes nothing.
Error h3_stream_data(H3Layer& l, uint64_t stream_id, ByteSpan bytes, bool fin);

// The peer reset stream `stream_id` (RESET_STREAM with `error_code`). A
// request stream: its input is dropped (and credited), QPACK is told
// (Stream Cancellation when a section may be missing), and RstStream is
// queued once. The peer's control or QPACK streams: connection error
// H3_CLOSED_CRITICAL_STREAM. Other and unknown streams are forgotten.
// Errors: as h3_stream_data.
Error h3_stream_reset(H3Layer& l, uint64_t stream_id, uint64_t error_code);

// The peer asked us to stop sending on `stream_id` (STOP_SENDING); the
// transport resets the send side itself. A request stream's send side is
// then over (later sends on it return H3Error). Our control or QPACK
// streams: connection error H3_CLOSED_CRITICAL_STREAM (RFC 9114 §6.2.1,
// RFC 9204 §4.2). Errors: as h3_stream_data.
Error h3_stream_stop_sending(H3Layer& l, uint64_t stream_id, uint64_t error_code);

// Client: the number of bidirectional streams the peer allows in total
// (initial_max_streams_bidi, raised by MAX_STREAMS); h3_send_request refuses
// a request beyond it. Unlimited until set.
void h3_set_peer_bidi_limit(H3Layer& l, uint64_t count);

// ---- Events (engine.cpp) --------------------------------------------------------

// Hands out the oldest queued event into *out (kind NeedData when none
// waits). Spans in *out borrow layer storage until the next call on the
// layer. Events are still handed out after a connection error. Cannot fail.
Error h3_next_event(H3Layer& l, EngineEvent* out);

// Events queued and not handed out yet.
size_t h3_pending_events(const H3Layer& l);
// False while kH3MaxQueuedEvents or more events wait: the caller should
// drain events before feeding more input.
bool h3_input_allowed(const H3Layer& l);

// ---- Output to the transport (engine.cpp) ----------------------------------------

// The actions since the last h3_actions_done, oldest first, in *actions
// (*count of them). Pending QPACK decoder-stream instructions (Insert Count
// Increment, written once per delivery so that section acknowledgments
// stand in for it where they can) are added first. The array and its spans
// stay valid until the next call on the layer; a Write from h3_send_data
// borrows the caller's data, so apply the actions before that goes away.
// Errors: OutOfMemory (the layer fails; the actions so far are still
// listed).
Error h3_take_actions(H3Layer& l, const H3Action** actions, size_t* count);
// Empties the action list once the transport applied it.
void h3_actions_done(H3Layer& l);

// ---- Sending (send.cpp) ------------------------------------------------------
// All byte and field arguments are borrowed for the call. A send that
// breaks a rule returns its kind and writes nothing. Once the layer failed,
// every send returns the stored error.

// Opens the control stream with SETTINGS if not yet done (idempotent). Every
// send that writes calls it first. Errors: OutOfMemory.
Error h3_ensure_control_stream(H3Layer& l);

// Client: opens the next request stream (0, 4, 8, ...) with a head built
// from the method, target and fields: :method, :scheme "https", :authority
// (from host/:authority fields, which are removed; omitted when none),
// :path = target, then the fields in order (plain CONNECT: :method and
// :authority only). The request body and end follow with h3_send_data and
// h3_end_message. A HEAD request marks the response as bodiless. *stream_id
// receives the id. Errors, nothing written: H3Error on a server, when ids
// are exhausted (2^62), at or above the id of a GOAWAY received, for fields
// that break the outgoing rules (common/fields.h), an invalid or repeated
// different content-length, a section above the peer's
// SETTINGS_MAX_FIELD_SECTION_SIZE; ConflictingAuthority (host and
// :authority differ, or a CONNECT authority and target); StreamLimitError
// (the peer's bidirectional stream limit); OutOfMemory.
Error h3_send_request(H3Layer& l, ByteSpan method, ByteSpan target, const HeaderField* fields,
                      size_t count, uint64_t* stream_id);

// Server: the final response head (:status then the fields) on a request
// stream whose request head was received, while nothing final was sent.
// With end_stream the message ends at once (FIN), subject to the
// content-length check of h3_end_message. A response to HEAD, or with
// status 204 or 304, takes no body. Errors: H3Error for a client layer, an
// unknown stream, a head already sent or the send side over, a status
// outside 200..599, a 204 with content-length, fields breaking the rules,
// end_stream with a declared non-zero content-length (body expected), a
// section above the peer's maximum; OutOfMemory.
Error h3_send_response(H3Layer& l, uint64_t stream_id, uint32_t status, const HeaderField* fields,
                       size_t count, bool end_stream);

// Server: an interim head (100..199 other than 101, no content-length),
// before the final response. Errors: as h3_send_response.
Error h3_send_informational(H3Layer& l, uint64_t stream_id, uint32_t status,
                            const HeaderField* fields, size_t count);

// One DATA frame carrying `data` (its header copied, the payload borrowed
// until the actions are applied); nothing for empty data. Errors: H3Error
// when the stream is unknown, its head is not sent or its send side is over,
// the message takes no body, or the bytes would pass a declared
// content-length.
Error h3_send_data(H3Layer& l, uint64_t stream_id, ByteSpan data);

// Ends the message: trailers (count > 0) in one HEADERS frame, then FIN.
// Errors: H3Error when the head is not sent or the send side is over, body
// bytes sent differ from a declared content-length (a bodiless message
// excepted), trailers on a bodiless message, trailer fields that break the
// rules or are not allowed in trailers, a section above the peer's maximum;
// OutOfMemory.
Error h3_end_message(H3Layer& l, uint64_t stream_id, const HeaderField* trailers, size_t count);

// Resets a request stream in both directions with `error_code` (RESET_STREAM
// unless the send side was reset already, STOP_SENDING unless the input
// ended); QPACK gets a Stream Cancellation when a section may be unread. No
// event results. Errors: H3Error for a code above 2^62 - 1 or an unknown
// stream.
Error h3_reset_stream(H3Layer& l, uint64_t stream_id, uint64_t error_code);

// GOAWAY with `id` on the control stream (RFC 9114 §5.2). A server's id is
// a client request stream id (a multiple of 4); requests at or above it
// that have no head yet are rejected at once and as they arrive (reset with
// H3_REQUEST_REJECTED, no event); requests below it continue. A client's id
// is a push ID. Errors: H3Error for an id above 2^62 - 1, a server id that
// is not a multiple of 4, an id above one sent before; OutOfMemory.
Error h3_send_goaway(H3Layer& l, uint64_t id);

// The application consumed `length` bytes of the DATA it received on
// `stream_id`: their credit is returned (Consume), and a stream whose
// message is over and fully consumed is forgotten. Errors: LocalProtocol
// for an unknown stream or a length above its unconsumed DATA; OutOfMemory.
Error h3_consume_data(H3Layer& l, uint64_t stream_id, uint64_t length);

// ---- State ---------------------------------------------------------------------

inline bool h3_failed(const H3Layer& l) {
    return l.failed;
}
// The application error code and reason phrase of the connection error.
inline uint64_t h3_error_code(const H3Layer& l) {
    return l.error_code;
}
inline const char* h3_error_reason(const H3Layer& l) {
    return l.error_reason;
}
// The kind behind the connection error: a QPACK kind (DecompressionFailed,
// EncoderStreamError, ...), H3Error for the HTTP/3 rules, OutOfMemory.
inline Error h3_error_cause(const H3Layer& l) {
    return l.cause;
}
// The DATA bytes delivered on a stream and not consumed; false for a stream
// the layer does not know.
bool h3_stream_unconsumed(const H3Layer& l, uint64_t stream_id, uint64_t* out);
// Records the layer keeps (request streams and peer unidirectional streams).
inline size_t h3_stream_count(const H3Layer& l) {
    return l.streams.count;
}

// ---- Internal, shared by the layer's own files -----------------------------------

// Enters the failed state with the code, the reason and the kind behind it.
// Returns the kind every later call reports: OutOfMemory when `cause` is
// OutOfMemory, H3Error otherwise.
Error h3_connection_error(H3Layer& l, uint64_t code, const char* reason,
                          Error cause = Error::H3Error);
// Connection error H3_INTERNAL_ERROR for memory exhaustion.
Error h3_fail_oom(H3Layer& l);
// Connection error for a QPACK error kind (RFC 9204 §6), or OutOfMemory.
Error h3_fail_qpack(H3Layer& l, Error kind);

// Appends an action; Write copies `bytes`, merging with the previous Write on
// the same stream. Errors: OutOfMemory (nothing appended).
Error h3_emit_write(H3Layer& l, uint64_t stream_id, ByteSpan bytes);
Error h3_emit_write_borrowed(H3Layer& l, uint64_t stream_id, ByteSpan bytes);
Error h3_emit(H3Layer& l, H3ActionKind kind, uint64_t stream_id, uint64_t value);
// Names `n` bytes of the stream's input in a Consume action (merged with a
// Consume just before it); nothing once the stream is stopped.
Error h3_credit(H3Layer& l, H3Stream& s, uint64_t n);
// Writes the decoder-stream instructions collected so far on the local
// decoder stream (opening it, after the control stream). Errors: OutOfMemory.
Error h3_flush_decoder_stream(H3Layer& l);
// Writes encoder-stream instructions on the local encoder stream.
Error h3_write_encoder_stream(H3Layer& l, ByteSpan bytes);

// Queues an event; null when out of memory.
H3QueuedEvent* h3_push_event(H3Layer& l, EventKind kind, uint64_t stream_id);
// Queues Data for the stream's payload bytes (copied; joined to a Data event
// of the same stream just before it). Errors: OutOfMemory.
Error h3_queue_data(H3Layer& l, uint64_t stream_id, ByteSpan bytes);
// Appends a field blob of `fields` to `dst` at an 8-byte aligned offset,
// stored in *off: the HeaderField records as offsets from the blob's start,
// then the names and values. False when out of memory (dst unchanged).
bool h3_put_field_blob(ByteBuffer& dst, const HeaderField* fields, size_t count, uint64_t* off);
// Pads the arena to an 8-byte boundary. False when out of memory.
bool h3_arena_align(H3Layer& l);
// Makes room to hand out a field array of `count` fields (done when a head
// or trailers are queued, so that handing out cannot fail). False when out
// of memory.
bool h3_reserve_delivered_fields(H3Layer& l, size_t count);

// A stream error (RFC 9114 §8): the stream is reset in both directions with
// `code`, its input dropped and QPACK told; RstStream(code) is queued when
// the application knows the stream. Errors: OutOfMemory.
Error h3_stream_error(H3Layer& l, H3Stream& s, uint64_t code);
// Our own abort of a request stream (h3_reset_stream, GOAWAY rejections,
// stream errors): RESET_STREAM and STOP_SENDING as needed, input credited or
// left to the transport, QPACK told, phase Aborted. Errors: OutOfMemory.
Error h3_abort_stream(H3Layer& l, H3Stream& s, uint64_t code);
// Removes a request stream whose message is over both ways and whose DATA
// is consumed. `s` may be freed.
void h3_maybe_forget(H3Layer& l, H3Stream* s);

// Message mapping (messages.cpp). A decoded field section of a request
// stream: request or response head, or trailers, by role and phase;
// `at_end` when the stream's FIN follows the HEADERS frame directly.
// Errors: OutOfMemory (stream errors are handled inside).
Error h3_on_section(H3Layer& l, H3Stream& s, const HeaderField* fields, size_t count, bool at_end);
// The FIN of a request stream was reached after whole frames: EndOfMessage,
// or a stream error (no head, content-length mismatch). Errors: OutOfMemory.
Error h3_on_message_end(H3Layer& l, H3Stream& s);
// Checks the caller's regular fields of an outgoing head or trailer section
// and finds a content-length. H3Error for a field breaking the rules (and,
// with `trailers`, a name not allowed in trailers), an invalid
// content-length or two different ones.
Error h3_check_outgoing(const HeaderField* fields, size_t count, bool trailers, bool* has_cl,
                        uint64_t* cl);

} // namespace velk
