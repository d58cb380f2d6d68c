// QUIC streams and flow control (RFC 9000 §2, §3, §4, §19.4-§19.14): the
// stream layer of a QuicConnection, and the calls the HTTP/3 surface makes
// on it.
//
// Theory of operation.
//
// Receiving. STREAM frames are checked (stream ID, limits, flow control,
// final size) and their bytes kept per stream: bytes in order in the
// stream's receive buffer until the application takes them, bytes ahead of a
// gap at their offsets in the same buffer with the ranges held noted. Only
// bytes not already held are stored and neighbouring ranges coalesce, so what
// a stream holds is bounded by its receive window, whatever the number of
// frames. Whenever a stream gets something the application should look at
// (new in-order bytes, its final size reached, a RESET_STREAM, a
// STOP_SENDING) it is noted once in a notice list, first noticed first;
// quic_stream_next_notice hands the notices out.
//
// Credit. Receive credit comes back only when bytes are consumed, never when
// they arrive: the application takes bytes (quic_stream_take), and later
// says how many it has finished with (quic_stream_consume). When less than
// half of a window remains, MAX_STREAM_DATA or MAX_DATA becomes pending with
// the consumed offset plus the window. A stream whose final size becomes
// known through RESET_STREAM, or whose input the application discarded,
// credits the connection at once for every byte up to the final size that
// was not consumed; bytes that arrive for it later are credited as they
// arrive.
//
// Sending. A local stream opens at its first write (within the peer's stream
// limit; before the peer's transport parameters are known, a client's writes
// are accepted and wait for them); writes are appended to the stream's send
// buffer with an optional FIN. The application flush (quic_flush) sends, after the control frames,
// the streams with something to send: unidirectional streams first, then
// bidirectional ones, each group in ascending stream ID order; every STREAM
// frame travels alone in its packet filling up to 1200 bytes, new bytes
// within the peer's stream and connection credit (DATA_BLOCKED and
// STREAM_DATA_BLOCKED otherwise). Each sent STREAM and RESET_STREAM frame is
// recorded with its packet number; acknowledgements mark the bytes (and the
// FIN, or the reset) delivered and free acknowledged bytes from the front of
// the send buffer. Ranges declared lost go back to the stream's resend list
// and are sent before new bytes, without flow-control checks. A peer's
// STOP_SENDING resets a request stream (client-initiated bidirectional); on
// our unidirectional streams and on server-initiated bidirectional ones it is
// ignored.
//
// Retirement. A stream's send side is finished when its reset is
// acknowledged or, without a reset, every byte and the FIN are acknowledged;
// a stream that cannot send (the peer's unidirectional streams) counts as
// finished there. Its receive side is finished when a reset was received, or
// every byte up to the final size was received, taken (the FIN with them)
// and consumed, or the input was discarded and its final size is known; a
// stream that cannot receive (our unidirectional streams) counts as finished
// there. Once both sides are finished the stream's
// records are freed and its index joins the retired history of its type
// (disjoint index ranges): frames naming a retired stream are ignored, so a
// retransmitted frame never opens a stream again. Retiring a peer stream
// returns its count to the peer (MAX_STREAMS).
//
// Errors are the transport kinds of connection.h; a peer's violation closes
// the connection with CONNECTION_CLOSE as every transport error does. The
// tables a peer can fill are bounded: 256 streams it asked to stop, 256
// streams it said are blocked, 256 ranges of retired indices per stream
// type; one more closes the connection with INTERNAL_ERROR (0x01) and the
// reason "peer reset stream limit", "peer stream blocked limit" or "retired
// stream history limit", and the call reports StreamLimitError.
#pragma once

#include "common/error.h"
#include "common/span.h"
#include "quic/connection.h"

#include <cstdint>

namespace velk {

// Stream ID bits (RFC 9000 §2.1).
inline bool quic_stream_is_uni(uint64_t id) {
    return (id & 0x02) != 0;
}
inline bool quic_stream_is_server_initiated(uint64_t id) {
    return (id & 0x01) != 0;
}
inline bool quic_stream_is_local(const QuicConnection& c, uint64_t id) {
    return quic_stream_is_server_initiated(id) == (c.role == QuicRole::Server);
}

// Something the application should look at on one stream. A stream appears
// at most once in the list until its notice is handed out.
struct QuicStreamNotice {
    uint64_t stream_id = 0;
    // New in-order bytes, or the final size reached (quic_stream_peek).
    bool readable = false;
    // The peer reset the stream (RESET_STREAM): nothing more will be read
    // from it.
    bool reset = false;
    uint64_t reset_code = 0;
    // The peer asked us to stop sending (STOP_SENDING); the transport has
    // already made a RESET_STREAM with the same code pending.
    bool stop_sending = false;
    uint64_t stop_code = 0;
};

// Hands out the oldest notice; false when none waits.
bool quic_stream_next_notice(QuicConnection& c, QuicStreamNotice* out);

// ---- Receiving -------------------------------------------------------------

// The in-order bytes of stream `id` received and not yet taken, in *bytes
// (a view valid until the next call that changes the connection), and in
// *fin whether the stream's final size is reached with them. A stream
// without a receive record (unknown, retired, reset, or discarded) gives
// empty bytes and fin false.
void quic_stream_peek(const QuicConnection& c, uint64_t id, ByteSpan* bytes, bool* fin);

// Takes the first `n` bytes that quic_stream_peek shows (n no more than
// it shows): they leave the receive buffer and count as delivered. Taking
// the bytes up to the final size delivers the FIN too (take with n = 0 when
// quic_stream_peek shows fin and no bytes); until then the receive side is
// not finished. May retire the stream (see quic_stream_consume).
void quic_stream_take(QuicConnection& c, uint64_t id, uint64_t n);

// `n` delivered bytes of stream `id` are consumed: their credit returns to
// the stream and the connection (MAX_STREAM_DATA / MAX_DATA become pending
// below half a window). Never more than delivered and not yet consumed
// (clamped); nothing for a stream that no longer has a receive record. May
// retire the stream, which closes the connection if the retired history is
// full (see above); out of memory makes the connection's error sticky.
void quic_stream_consume(QuicConnection& c, uint64_t id, uint64_t n);

// The application reads nothing more from stream `id`: everything held is
// dropped and, with what was delivered and not consumed, credited; bytes
// that arrive later are credited as they arrive; no further notice is given
// for the stream's input (a notice waiting for new bytes is withdrawn).
// Sends no frame (see quic_stream_stop_sending). May retire the stream.
void quic_stream_discard_input(QuicConnection& c, uint64_t id);

// ---- Sending ---------------------------------------------------------------

// Appends `bytes` to the send buffer of stream `id`, and with `fin` ends the
// stream's send side after them. The first write on a local stream opens it
// (and with it every lower-numbered local stream of its type as far as the
// peer's limit is concerned). Nothing is sent until the next flush.
// Before the peer's transport parameters are known (a client before the
// handshake completes, without 0-RTT) the write is accepted; a stream the
// peer's limit then does not cover waits for MAX_STREAMS.
// Errors, nothing changed: StreamLimitError (a local stream at or beyond
// the peer's limit for its direction; STREAMS_BLOCKED at that limit becomes
// pending), StreamStateError (a stream we cannot send on: one of the peer's
// unidirectional streams, a peer bidirectional stream the peer has not
// opened, a retired stream, a send side already ended with FIN or reset, an
// ID above 2^62 - 1), TooLarge (the stream's length would pass 2^62 - 1),
// OutOfMemory.
Error quic_stream_write(QuicConnection& c, uint64_t id, ByteSpan bytes, bool fin);

// Resets the send side of stream `id` with `error_code`: RESET_STREAM with
// the final size = bytes sent so far becomes pending, and no further STREAM
// frame is sent for it (not even resent ranges). Nothing for a send side
// already reset or finished, or a retired stream. Errors: StreamStateError
// (a stream we cannot send on, or an unopened one), TooLarge (code above
// 2^62 - 1), OutOfMemory.
Error quic_stream_reset(QuicConnection& c, uint64_t id, uint64_t error_code);

// Makes STOP_SENDING with `error_code` pending for stream `id` (once per
// stream; nothing once the stream's input is over, or for a retired
// stream); sent again if lost while the input lasts. Errors:
// StreamStateError (a stream we cannot receive on, or one not opened: a
// peer stream is opened once the peer used it or a higher one of its
// type), TooLarge, OutOfMemory.
Error quic_stream_stop_sending(QuicConnection& c, uint64_t id, uint64_t error_code);

// ---- State -----------------------------------------------------------------

// How many streams of the direction the peer lets us open in total (its
// initial_max_streams and MAX_STREAMS), and the next local index.
uint64_t quic_peer_stream_limit(const QuicConnection& c, bool unidirectional);
uint64_t quic_next_local_stream_index(const QuicConnection& c, bool unidirectional);

// The send side of stream `id`: bytes queued and not yet sent once, and the
// stream's send credit (the peer's MAX_STREAM_DATA minus bytes sent). False
// when the stream has no send record.
bool quic_stream_send_state(const QuicConnection& c, uint64_t id, uint64_t* unsent,
                            uint64_t* credit);

// Streams with a receive or send record (live, not retired).
size_t quic_live_stream_count(const QuicConnection& c);

} // namespace velk
