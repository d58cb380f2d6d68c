// The transport's internal steps shared by its files (connection.cpp,
// receive.cpp, send.cpp, recovery.cpp, the stream files). Not for the
// surface: it calls connection.h only.
#pragma once

#include "common/saturating.h"
#include "quic/connection.h"
#include "quic/frames.h"
#include "quic/sent_packets.h"

#include <cstdint>

namespace velk {

// The TLS level whose CRYPTO bytes travel in `space`.
TlsLevel tls_level_of(PacketSpace space);

inline QuicSpace& space_of(QuicConnection& c, PacketSpace s) {
    return c.spaces[static_cast<int>(s)];
}

// Hands in-order CRYPTO bytes of `space` to the handshake, then takes what it
// released (tls_collect). A handshake failure whose reason has a TLS alert
// becomes CryptoError with c.tls_failure set. Errors: the handshake's kinds
// (TransportParameterError, ProtocolViolation, OutOfMemory, CryptoError)
// and tls_collect's.
Error tls_feed(QuicConnection& c, PacketSpace space, ByteSpan bytes);

// Installs every secret the handshake released, moves its outgoing bytes
// into the CRYPTO send streams and follows its progress (complete,
// confirmed, peer parameters). Errors: OutOfMemory, CryptoError.
Error tls_collect(QuicConnection& c);

// Drops a space (RFC 9001 §4.9): its keys, CRYPTO streams and received
// ranges. Idempotent; the Application space is never discarded.
void space_discard(QuicConnection& c, PacketSpace space);

// Asks for the Initial or Handshake space to be dropped at the next safe
// point, and drops what was asked for (called between packets and at the
// end of every entry point).
void space_discard_later(QuicConnection& c, PacketSpace space);
void apply_pending_discards(QuicConnection& c);

// The server's handshake is confirmed: HANDSHAKE_DONE goes out and the
// handshake spaces and 0-RTT keys are dropped. The client's likewise when
// HANDSHAKE_DONE arrives.
Error on_handshake_confirmed(QuicConnection& c);

// The sends of quic_flush, in its order, without dropping spaces or closing
// on error. AmplificationLimited and Blocked end it and are not errors.
Error flush_application(QuicConnection& c);

// What may go out in the middle of a packet (when the handshake is
// confirmed): the acknowledgement, HANDSHAKE_DONE, retirements and
// handshake bytes, never stream frames. AmplificationLimited and Blocked
// are not errors.
Error flush_control(QuicConnection& c);

// Restarts the idle timer at `now` (RFC 9000 §10.1).
void idle_restart(QuicConnection& c);

// Sets the connection's clock to `now` (receive and timeout entry points).
// A client created without a clock takes `now` as the send time of
// everything it sent so far.
void clock_set(QuicConnection& c, uint64_t now);

// Closes after a transport error, recorded as our own close
// (connection_note_local_close): OutOfMemory becomes sticky (nothing sent),
// CryptoError sends CRYPTO_ERROR (0x100 + alert) when the handshake failed
// (c.tls_failure) and closes without a frame otherwise, the other kinds of the table in
// connection.h send CONNECTION_CLOSE with their code unless already closed,
// and any kind outside the table is reported as ProtocolViolation. Returns
// the kind reported.
Error connection_fail(QuicConnection& c, Error e);

// Records our own close (quic_local_close) unless the connection is
// already closed; the caller then closes it. The reason is cut to
// kMaxCloseReason bytes, and left empty if it cannot be stored.
void connection_note_local_close(QuicConnection& c, bool application, uint64_t error_code,
                                 ByteSpan reason);

// Whether `size` more bytes may go to the current path under the
// anti-amplification limit (RFC 9000 §8.1).
bool amplification_allows(const QuicConnection& c, uint64_t size);

// The path packets go to now: the one a probe is sent on, else the current
// one during a receive, else the default one; -1 when the caller never
// named an address.
int sending_path(const QuicConnection& c);

// ---- Connection IDs (connection_ids.cpp) ----

// Whether the short header at the start of `pkt` is addressed to one of our
// connection IDs not retired: *sequence and *length receive it.
bool local_id_match(const QuicConnection& c, ByteSpan pkt, uint64_t* sequence, size_t* length);

// NEW_CONNECTION_ID and RETIRE_CONNECTION_ID received; `dcid_sequence` is
// our ID the carrying packet was addressed to. Errors: ProtocolViolation,
// ConnectionIdLimitError.
Error on_new_connection_id(QuicConnection& c, const Frame& f);
Error on_retire_connection_id(QuicConnection& c, uint64_t sequence, uint64_t dcid_sequence);

// RETIRE_CONNECTION_ID for the peer's ID `sequence` becomes owed (once).
// Errors: ConnectionIdLimitError (more than twice our
// active_connection_id_limit owed, or kMaxOwedRetirements).
Error queue_retirement(QuicConnection& c, uint64_t sequence);
// A sent RETIRE_CONNECTION_ID was lost (sent again) or acknowledged (no
// longer owed).
void retirement_lost(QuicConnection& c, uint64_t sequence);
void retirement_done(QuicConnection& c, uint64_t sequence);
// A sent NEW_CONNECTION_ID was acknowledged or lost (sent again while the ID
// is not retired).
void new_connection_id_acked(QuicConnection& c, uint64_t sequence);
void new_connection_id_lost(QuicConnection& c, uint64_t sequence);

// Sends the owed RETIRE_CONNECTION_ID and the pending NEW_CONNECTION_ID
// frames. Errors: quic_send_frame's.
Error send_retirements(QuicConnection& c);
Error send_new_connection_ids(QuicConnection& c);

// Sends with the peer's lowest stored ID never used so far; false when it
// issued none (RFC 9000 §9.5: a new path, a new ID).
bool peer_id_switch_to_unused(QuicConnection& c);

// ---- Paths (paths.cpp) ----

// The path record of `address`, made when new (the least recently used
// path that is neither default nor fallback makes room); -1 when it cannot
// be made (out of memory).
int path_for(QuicConnection& c, ByteSpan address);

// A packet of the datagram being processed opened and was new: the first
// such path becomes the default; a server whose handshake is confirmed
// starts validating an unvalidated path. Errors: OutOfMemory, CryptoError
// (no random bytes).
Error path_packet_opened(QuicConnection& c);

// After the frames of a 1-RTT packet ran: a client addressing a newer ID of
// the server's (`dcid_sequence`) makes it send with a new one of the
// client's; a server
// moves the default path to the current one when the packet was not only
// probing and carried the highest packet number so far (RFC 9000 §9.3).
Error path_after_packet(QuicConnection& c, bool probing_only, bool highest, uint64_t dcid_sequence);

// PATH_CHALLENGE received: PATH_RESPONSE at once on the current path.
// PATH_RESPONSE received: validates the path its challenge was sent on.
Error on_path_challenge(QuicConnection& c, ByteSpan data);
void on_path_response(QuicConnection& c, ByteSpan data);

// Sends the PATH_CHALLENGE frames waiting, each on its path. Errors:
// quic_send_frame's (AmplificationLimited and Blocked not among them).
Error send_path_challenges(QuicConnection& c);

// A sent PATH_CHALLENGE (its data as recorded) was lost: a challenge still
// waiting for its answer is sent again with new data.
void path_challenge_lost(QuicConnection& c, uint64_t data);

// The earliest expiry of an outstanding challenge; false when none.
bool paths_next_timeout(const QuicConnection& c, uint64_t* deadline);
// Expired challenges fail the validation of their path; a failed default
// path gives way to the fallback path (RFC 9000 §9.3.2).
void paths_on_timeout(QuicConnection& c);

// Processes one decoded frame, already admitted for its packet type, of a
// packet received in `space`. `dcid_sequence` is the sequence number of our
// connection ID the packet was addressed to. Errors: the table's kinds.
Error handle_frame(QuicConnection& c, PacketSpace space, const Frame& f, uint64_t dcid_sequence);

// ---- The stream layer (stream_receive.cpp, stream_send.cpp, streams.cpp) ----

// Stream-related frames (STREAM, RESET_STREAM, STOP_SENDING, MAX_DATA,
// MAX_STREAM_DATA, MAX_STREAMS, DATA_BLOCKED, STREAM_DATA_BLOCKED,
// STREAMS_BLOCKED), checked and applied (streams.h). Errors:
// StreamStateError, StreamLimitError (also after closing with
// INTERNAL_ERROR when a table the peer fills is full), FlowControlError,
// FinalSizeError, ProtocolViolation (MAX_STREAMS above 2^60), OutOfMemory.
Error stream_frame_receive(QuicConnection& c, const Frame& f);

// The peer's limits from its transport parameters, or from parameters
// remembered from an earlier connection (`remembered`, for 0-RTT).
void streams_on_peer_parameters(QuicConnection& c, const TransportParameterSet& p, bool remembered);

// The stream parts of the application flush, in flush order: DATA_BLOCKED,
// STREAM_DATA_BLOCKED and STREAMS_BLOCKED; MAX_DATA, MAX_STREAMS
// (bidirectional, then unidirectional) and MAX_STREAM_DATA; the streams'
// data and resets (unidirectional streams first, then bidirectional, by
// ascending ID); STOP_SENDING. Each stops at the first send that fails
// (Blocked and AmplificationLimited included) and leaves the rest pending.
// Errors: quic_send_packet's, ProtocolViolation (no room for stream data in
// a packet), OutOfMemory.
Error streams_send_blocked(QuicConnection& c);
Error streams_send_credit(QuicConnection& c);
Error streams_send_data(QuicConnection& c);
Error streams_send_stop(QuicConnection& c);

// A stream-layer frame recorded with a packet was acknowledged: STREAM
// bytes and FIN or RESET_STREAM delivered, acknowledged bytes freed from the
// front of the send buffer, send sides finished and streams retired.
// Errors: OutOfMemory, StreamLimitError (retired history full, closed).
Error streams_on_frame_acked(QuicConnection& c, const SentFrame& f);

// A stream-layer frame recorded with a packet was lost: STREAM ranges (and
// the FIN) go back to the stream's resend list, a RESET_STREAM, STOP_SENDING
// or credit update is sent again, a blocked frame too while still blocked
// at its limit. Errors: OutOfMemory.
Error streams_on_frame_lost(QuicConnection& c, const SentFrame& f);

} // namespace velk
