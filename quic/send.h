// Building and queueing packets (RFC 9000 §12, §13, §14; RFC 9001 §5).
//
// One packet per datagram, written and sealed in place at the end of the
// outgoing queue. Every frame the transport originates travels alone in its
// packet; control frames are padded to 20 bytes so that the header-protection
// sample exists. A client's Initial packets are padded to exactly 1200 bytes
// (RFC 9000 §14.1); a server's packets are padded for size only when they
// probe a path (quic_send_path_probe).
#pragma once

#include "common/error.h"
#include "common/span.h"
#include "quic/connection.h"
#include "quic/sent_packets.h"

#include <cstdint>

namespace velk {

// The smallest payload a packet carrying a control frame is padded to.
inline constexpr uint64_t kMinControlPayload = 20;

// Seals `payload` (borrowed; may live in c.tx_scratch) as one packet of
// `space` and queues it for the current path: Initial and Handshake in long
// headers (a client's Initial carries its token and is padded to 1200
// bytes), Application in a 1-RTT short header, or a 0-RTT long header while a
// client has only 0-RTT keys. *pn receives the packet number used (may be
// null).
// Errors: ProtocolViolation (closed; no send keys for the space; the packet
// would exceed the peer's max_udp_payload_size; packet numbers exhausted),
// AmplificationLimited (RFC 9000 §8.1), Blocked (the queue holds
// kMaxQueuedDatagramBytes), OutOfMemory, CryptoError; the sticky error.
// Nothing is queued on failure.
Error quic_send_packet(QuicConnection& c, PacketSpace space, ByteSpan payload, bool ack_eliciting,
                       uint64_t* pn);

// quic_send_packet for an ack-eliciting packet carrying the one frame that
// `frame` describes, recorded with it (sent_packets.h).
Error quic_send_frame(QuicConnection& c, PacketSpace space, ByteSpan payload,
                      const SentFrame& frame, uint64_t* pn);

// quic_send_frame for a path probe (PATH_CHALLENGE or PATH_RESPONSE) in a
// 1-RTT packet, expanded with PADDING to a datagram of kMinInitialDatagram
// bytes (RFC 9000 §8.2.1, §8.2.2), or sent unexpanded when the expanded one
// would exceed the path's anti-amplification limit. Errors: ProtocolViolation
// (no 1-RTT keys), quic_send_packet's others.
Error quic_send_path_probe(QuicConnection& c, ByteSpan payload, const SentFrame& frame);

// Bytes of stream data that fit one STREAM frame (stream `stream_id`, data
// at `offset`) in one Application packet under the keys in use: at most
// kMaxChunk, within the peer's max_udp_payload_size; 0 when nothing fits.
uint64_t quic_stream_frame_room(const QuicConnection& c, uint64_t stream_id, uint64_t offset);

// Sends an ACK-only packet for `space` from its received ranges and clears
// its acknowledgement-needed flag. Nothing to do without send keys or
// without received packets. AmplificationLimited and Blocked leave the flag
// set and are not errors. Errors: quic_send_packet's others.
Error quic_send_ack(QuicConnection& c, PacketSpace space);

// Sends the CRYPTO bytes of `space` that wait (to send again first, then
// new), in chunks of at most kMaxChunk bytes that keep each packet within
// 1200 bytes. Nothing to do without send keys. AmplificationLimited and
// Blocked stop the loop without error. Errors: ProtocolViolation (no room
// for any data), quic_send_packet's others.
Error quic_send_pending_crypto(QuicConnection& c, PacketSpace space);

// Bytes left for CRYPTO data in a client Initial of exactly 1200 bytes whose
// header carries these connection IDs and a token of `token_len` bytes, for
// a chunk at an offset below 2^30; 0 when nothing fits.
uint64_t quic_initial_crypto_room(ByteSpan dcid, ByteSpan scid, uint64_t token_len);

// Queues a Version Negotiation packet (RFC 9000 §17.2.1) answering a packet
// whose DCID and SCID were `dcid` and `scid`, as its own datagram for the
// current path. Errors: AmplificationLimited, Blocked, Malformed (an ID over
// 20 bytes), OutOfMemory.
Error quic_queue_version_negotiation(QuicConnection& c, ByteSpan dcid, ByteSpan scid);

// The CONNECTION_CLOSE of quic_close, without its checks: sends in every
// space that may reach the peer and sets the closed flag whatever happens.
// Errors: OutOfMemory.
Error quic_send_connection_close(QuicConnection& c, bool application, uint64_t error_code,
                                 ByteSpan reason);

} // namespace velk
