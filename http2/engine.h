// H2Engine: one HTTP/2 connection (RFC 9113), client or server, sans IO.
//
// Theory of operation. The caller owns two separate allocations per
// connection: the engine (receive state, streams, HPACK, settings, flow
// control) and its FrameWriter (the output buffer). It feeds received bytes
// with h2_receive_bytes, pulls one event at a time with h2_next_event, calls
// the send operations below, and drains the bytes to write from
// writer.out (see h2_output / h2_output_consume).
//
// - Receiving (receive.cpp): bytes are only buffered by h2_receive_bytes;
//   h2_next_event parses frames in place until one yields an event, decodes
//   header blocks, validates fields, drives the stream states and writes the
//   automatic replies (SETTINGS ACK, PING ACK, WINDOW_UPDATE) when it hands
//   out the event that calls for them. Stream errors write RST_STREAM and
//   are also reported as RstStream events; connection errors write GOAWAY
//   and leave the engine failed for good (the same error on every later
//   receive call).
// - Sending (send.cpp): heads are HPACK-encoded and written at once; body
//   bytes are parked per stream and written as DATA while the connection and
//   stream send windows allow (flow.cpp). Parked bytes are released when a
//   WindowUpdate or Settings event is handed out.
// - h2c (h2c.cpp): a fresh server engine can be seeded with stream 1 from an
//   upgraded HTTP/1.1 request.
//
// Every span an event carries borrows engine storage and stays valid until
// the next call on the engine. No function throws; errors are velk::Error
// kinds as listed on each declaration. Calls must be serialised by the
// caller (the Python surface holds the connection's critical section).
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/event.h"
#include "common/span.h"
#include "http2/frames.h"
#include "http2/hpack_decoder.h"
#include "http2/hpack_encoder.h"
#include "http2/stream_table.h"

#include <cstddef>
#include <cstdint>

namespace velk {

enum class H2Phase : uint8_t { AwaitingPreface, AwaitingSettings, Open, Failed };

// One queued event. Data, GoAway debug data and Ping opaque bytes are kept as
// offsets into the receive buffer and turned into spans when handed out, so
// that appending input never leaves a queued span dangling.
struct H2QueuedEvent {
    EngineEvent ev;
    uint64_t data_off = 0; // receive-buffer offset of ev.data
    bool data_in_recv = false;
};

// The header block being assembled (HEADERS without END_HEADERS, then
// CONTINUATION frames).
enum class H2BlockKind : uint8_t {
    Discard,      // stream closed here: decode (HPACK stays in step), drop
    Refused,      // new peer stream refused: decode, RST_STREAM(REFUSED_STREAM)
    RequestHead,  // server: a new request
    ResponseHead, // client: interim or final response head
    Trailers,     // either role, after the final head
    Reset,        // decode, then a stream error with the block's reset_code
};

struct H2HeaderBlock {
    bool open = false; // waiting for CONTINUATION
    uint32_t stream_id = 0;
    H2BlockKind kind = H2BlockKind::Discard;
    bool end_stream = false;
    uint32_t reset_code = 0; // for H2BlockKind::Reset
    uint32_t continuations = 0;
    ByteBuffer bytes; // fragments so far (only when the block spans frames)
};

struct H2Engine {
    bool is_client = false;
    H2Phase phase = H2Phase::AwaitingPreface;
    Error stored_error = Error::Ok; // the connection error of the Failed phase
    bool preface_emitted = false;

    // A GOAWAY to write at the next opportunity.
    bool goaway_pending = false;
    uint32_t goaway_code = 0;
    uint32_t goaway_last_id = 0;

    // Receive buffer: bytes before `consumed` are parsed.
    ByteBuffer recv;
    size_t consumed = 0;

    // Event ring, oldest first.
    H2QueuedEvent queue[4];
    uint8_t queue_head = 0;
    uint8_t queue_len = 0;

    H2StreamTable streams;
    // What became of recently closed streams, so that late frames get the
    // answer their stream's history calls for (RFC 9113 §5.1).
    H2History history;
    uint32_t highest_peer_id = 0;  // refused streams included; GOAWAY default
    uint32_t highest_local_id = 0; // the last request whose HEADERS were written
    uint32_t peer_streams_opened = 0;
    // Rapid-reset flood rule, in half resets: a reset (received, or a stream
    // error detected here) takes two, a stream that ends normally gives one
    // back, up to 2 * kH2MaxResets. Empty, the next reset fails the
    // connection.
    uint32_t reset_credit = 2 * kH2MaxResets;
    bool lifetime_cap_reached = false; // GOAWAY(NO_ERROR) sent, new streams refused
    bool peer_goaway_received = false;

    // Client: requests wait, HEADERS included, while the server's
    // SETTINGS_MAX_CONCURRENT_STREAMS is reached (RFC 9113 §5.1.2), and are
    // written in id order as streams close.
    uint32_t local_open = 0;     // requests written whose records remain
    uint32_t parked_heads = 0;   // Idle records: requests not written yet
    uint32_t next_parked_id = 0; // no parked request has a lower id

    // Bytes received over the connection's life, and the streams this
    // endpoint closed (its END_STREAM after the peer's) while received bytes
    // were still unparsed, with the count at that moment: frames among those
    // bytes were sent while the stream was half-closed (remote) here.
    uint64_t recv_total = 0;
    struct CloseMark {
        uint32_t id = 0;
        uint64_t recv_total = 0;
    } close_marks[8];
    uint8_t close_mark_next = 0;

    H2HeaderBlock block;
    HpackDecoder decoder;
    HpackEncoder encoder;
    H2Settings peer_settings;
    H2Settings local_settings;

    int32_t conn_send_window = int32_t(kH2DefaultWindow);
    uint32_t conn_recv_credit = 0;  // saturating
    bool stream_credit_due = false; // some stream's credit reached the threshold

    // Flood accounting.
    uint32_t empty_data_run = 0; // empty DATA frames without END_STREAM in a row
    uint32_t reply_backlog = 0;  // automatic replies written since the output was drained

    // Scratch storage that events borrow.
    ByteBuffer fields;         // HeaderField array of the last validated head
    ByteBuffer settings_pairs; // SettingPair array of the last SETTINGS frame
    ByteBuffer encode_buf;     // an outgoing header block being encoded
    ByteBuffer send_fields;    // HeaderField copy of a request's fields while sending
    ByteBuffer seed_bytes;     // h2c: method, target and field bytes of stream 1
    ByteBuffer seed_fields;    // h2c: HeaderField array of stream 1's request
};

// ---- Lifetime -------------------------------------------------------------

// Allocates an engine for the role: a client starts awaiting the server's
// SETTINGS, a server awaiting the client magic. Returns null when out of
// memory. Release with h2_engine_free; the engine owns all its buffers.
H2Engine* h2_engine_create(bool is_client);
void h2_engine_free(H2Engine* e);

// ---- Output ---------------------------------------------------------------

// The bytes waiting to be written (borrowed from the writer until it is next
// changed), and removing the first n of them once the caller has taken them.
inline ByteSpan h2_output(const FrameWriter& w) {
    return w.out.span();
}
inline void h2_output_consume(FrameWriter& w, size_t n) {
    buffer_consume(w.out, n);
}

// Emits the local preface (client magic, then SETTINGS) unless it has been
// emitted already; idempotent. Every operation below that writes calls it
// first. Errors: OutOfMemory (nothing written; a later call retries).
Error h2_emit_preface(H2Engine& e, FrameWriter& w);

// ---- Receiving (receive.cpp) ------------------------------------------------

// Buffers received bytes (borrowed; copied). Empty input changes nothing.
// Nothing is parsed until h2_next_event. Errors:
// - in the Failed phase: writes the pending GOAWAY, if any, and returns the
//   stored error again;
// - MessageTooLong when the unparsed bytes would exceed 8 MiB: the engine
//   fails and GOAWAY(ENHANCE_YOUR_CALM) is written at once (after the preface
//   if needed);
// - OutOfMemory when the buffer cannot grow (nothing buffered).
Error h2_receive_bytes(H2Engine& e, FrameWriter& w, ByteSpan bytes);

// Produces the next event into *out (kind NeedData when the buffered input
// holds no further event). Spans in *out borrow engine storage until the next
// call on the engine. Automatic replies are written as the event is handed
// out, and a client writes the requests that waited for a free stream (see
// h2_send_request). Errors (connection errors: the engine is then Failed,
// GOAWAY has been written with the matching code and the highest peer stream
// id, and every later call returns the same kind): ProtocolError,
// FrameSizeError, CompressionError, FlowControlError, EnhanceYourCalm,
// MessageTooLong, StreamStateError (HEADERS on a stream that ended in both
// directions: STREAM_CLOSED). OutOfMemory when a reply could not be written: the output buffer is
// emptied, the engine fails with MessageTooLong and GOAWAY(ENHANCE_YOUR_CALM).
Error h2_next_event(H2Engine& e, FrameWriter& w, EngineEvent* out);

// ---- Sending (send.cpp) -----------------------------------------------------
// All byte and field arguments are borrowed for the call. A send the stream
// state forbids returns LocalProtocol and writes nothing.

// Client: opens the next stream (1, 3, 5, ...) with a request head:
// :method, :scheme "https", :authority (from host/:authority fields, which
// are removed from the list; omitted when empty), :path = target, then the
// remaining fields in order (plain CONNECT: :method and :authority only).
// END_STREAM is never set; end the request with h2_end_message. A method of
// HEAD marks the response as bodiless. *stream_id receives the new id.
// RFC 9113 §5.1.2: while the server's SETTINGS_MAX_CONCURRENT_STREAMS streams
// of this client are open, or earlier requests still wait, the request waits
// too, its head encoded now: body bytes and the end may be sent on it and
// wait with it (h2_has_pending_send reports it), and it is written, ids in
// increasing order, as streams close or the limit rises. When the peer's
// GOAWAY arrives, waiting requests are dropped unwritten (their ids exceed
// the GOAWAY's last stream id). Errors: ConflictingAuthority (host and :authority values differ;
// nothing consumed); LocalProtocol on a server, after the peer's GOAWAY, when stream ids are
// exhausted, for an empty target or a CONNECT without authority; InvalidField / LocalProtocol from
// the outgoing field rules; OutOfMemory. Once the id is taken, a later failure still consumes it.
Error h2_send_request(H2Engine& e, FrameWriter& w, ByteSpan method, ByteSpan target,
                      const HeaderField* fields, size_t count, uint32_t* stream_id);

// Server: writes a response head (:status then the fields) on a live peer
// stream, END_STREAM if `end_stream`. A status of 200 or more marks the final
// response as sent. Errors: LocalProtocol for a status outside 100..599, 101,
// a 1xx with end_stream, a client engine, a stream that has no record, whose
// local side is closed or that already sent its final response;
// InvalidField / LocalProtocol from the outgoing field rules; OutOfMemory.
Error h2_send_response(H2Engine& e, FrameWriter& w, uint64_t stream_id, uint32_t status,
                       const HeaderField* fields, size_t count, bool end_stream);

// Server: writes an interim (1xx other than 101) head, never END_STREAM.
// Errors: as h2_send_response; LocalProtocol for a status outside 100..199
// or 101 (the surface checks these first with its own messages).
Error h2_send_informational(H2Engine& e, FrameWriter& w, uint64_t stream_id, uint32_t status,
                            const HeaderField* fields, size_t count);

// Parks body bytes (copied once) on a live stream and writes as much as the
// windows allow. Empty data is accepted. Errors: LocalProtocol when the
// stream has no record, its local side is closed, the end is already parked,
// or (server) no final response was sent; OutOfMemory (nothing parked).
Error h2_send_data(H2Engine& e, FrameWriter& w, uint64_t stream_id, ByteSpan data);

// Ends the local side: parks END_STREAM after the parked bytes, with the
// trailers (count > 0) HPACK-encoded now and written after the last body
// byte. Same stream checks as h2_send_data. Trailer errors: InvalidField or
// LocalProtocol from the outgoing field rules, LocalProtocol for a name not
// allowed in trailers. OutOfMemory.
Error h2_end_message(H2Engine& e, FrameWriter& w, uint64_t stream_id, const HeaderField* trailers,
                     size_t count);

// Writes RST_STREAM(error_code) and drops the stream record, if any; no event
// results. A client's request still waiting to be written is dropped without
// a frame. Errors: LocalProtocol for id 0, an id above 2^31-1, or an idle id
// (never opened by either side); OutOfMemory.
Error h2_reset_stream(H2Engine& e, FrameWriter& w, uint64_t stream_id, uint32_t error_code);

// Writes one GOAWAY(error_code) naming `last_stream_id`, or the highest peer
// stream id when it is negative. Nothing else changes. Errors: LocalProtocol
// for a last id above 2^31-1; OutOfMemory.
Error h2_close(H2Engine& e, FrameWriter& w, uint32_t error_code, int64_t last_stream_id);

// True when any live stream has parked bytes or a parked end, or a request
// waits for a free stream.
bool h2_has_pending_send(const H2Engine& e);
// The connection send window.
int32_t h2_connection_send_window(const H2Engine& e);
// A live stream's send window / parked byte count; false when the stream has
// no record (the surface then returns None).
bool h2_stream_send_window(const H2Engine& e, uint64_t stream_id, int32_t* out);
bool h2_stream_pending_bytes(const H2Engine& e, uint64_t stream_id, uint64_t* out);

// ---- h2c upgrade (h2c.cpp) -------------------------------------------------

// Decodes an HTTP2-Settings field value (base64url without padding,
// RFC 7540 §3.2.1 / RFC 4648 §5) into out[0..*out_len), out holding 256
// bytes. Errors: InvalidEncoding ('=' or any byte outside the alphabet, a
// length of 1 mod 4, non-zero leftover bits); TooLarge (more than 256 bytes
// decoded).
Error h2c_decode_settings(ByteSpan text, uint8_t* out, size_t* out_len);

// Seeds a fresh server engine with stream 1 from an upgraded HTTP/1.1
// request. method, target and fields are borrowed and copied into engine
// storage; field names are folded to lowercase and the hop-by-hop fields of
// the upgrade (connection, upgrade, http2-settings, keep-alive,
// proxy-connection) dropped. `settings` (decoded HTTP2-Settings, may be
// empty; has_settings false when the header was absent) is applied to a copy
// of the peer settings, committed only when every check passes. Stream 1 is
// created half-closed (remote), counted as a peer stream, and a Request
// event (end_stream true, :scheme "http") is queued; no EndOfMessage follows.
// Errors, each leaving the engine unchanged: ConflictingAuthority (host and
// :authority differ); StreamStateError (a client engine, or the peer has
// already opened a stream); ProtocolError / FrameSizeError / FlowControlError
// (the settings payload is invalid); Malformed (not a valid HTTP/2 request, or
// a content-length other than 0); OutOfMemory.
Error h2c_seed_upgrade(H2Engine& e, ByteSpan method, ByteSpan target, const HeaderField* fields,
                       size_t count, ByteSpan settings, bool has_settings);

// ---- Internal, shared by the engine's own files -----------------------------

// The HTTP/2 error code a connection error kind is reported with in GOAWAY.
uint32_t h2_goaway_code(Error e);
// Puts the engine in the Failed phase with `err` and a pending GOAWAY.
void h2_fail(H2Engine& e, Error err, uint32_t goaway_code);
// Writes the pending GOAWAY (after the preface) if there is one.
void h2_flush_goaway(H2Engine& e, FrameWriter& w);
// Writes whatever the windows allow for one stream (flow.cpp); nothing for a
// parked request. Errors: OutOfMemory (the stream keeps what was not written).
Error h2_flush_stream(H2Engine& e, FrameWriter& w, H2Stream& s);
// Flushes every live stream in table order, then removes closed streams
// with nothing parked. Errors: OutOfMemory.
Error h2_flush_all(H2Engine& e, FrameWriter& w);
// Ends the local side of a stream (open -> half-closed (local),
// half-closed (remote) -> closed).
void h2_end_local(H2Engine& e, H2Stream& s);
// Removes the stream when it is closed in both directions with nothing parked.
void h2_sweep_stream(H2Engine& e, H2Stream* s);
// Removes a stream's record and notes `how` it ended in the history; a normal
// end (Ended) gives back reset credit.
void h2_remove_stream(H2Engine& e, H2Stream* s, H2Closed how);
// Writes an HPACK block encoded earlier (a parked request head, trailers) as
// HEADERS + CONTINUATION, opened by any table size update that became due
// since (RFC 7541 §4.2). Errors: OutOfMemory (nothing written).
Error h2_write_stored_block(H2Engine& e, FrameWriter& w, uint32_t id, ByteSpan block,
                            bool end_stream);
// Client: writes parked requests, oldest first, while the server's
// concurrency limit admits them, with whatever body the windows allow.
// Errors: OutOfMemory.
Error h2_release_parked(H2Engine& e, FrameWriter& w);
// Client: whether one more request may be written now.
bool h2_may_open(const H2Engine& e);
// Client: a request's HEADERS were written.
void h2_opened_local(H2Engine& e, uint32_t id);
// Adds `delta` to every live stream's send window. Errors: FlowControlError
// when one would exceed 2^31-1.
Error h2_adjust_stream_windows(H2Engine& e, int64_t delta);

} // namespace velk
