// Acknowledgements received and the transport's timers.
//
// This is the seam where loss detection and congestion control (RFC 9002)
// will live. Every ack-eliciting packet sent is recorded with its frame
// (sent_packets.h); an ACK frame is checked, its largest acknowledged number
// recorded (packet-number encoding depends on it), and the records it
// covers are handed to their owners (stream data delivered and freed, resets
// done, HANDSHAKE_DONE acknowledged). recovery_on_packet_lost is the step
// loss detection will call. The only timers are the idle timeout and the
// retransmission of an unacknowledged HANDSHAKE_DONE; nothing detects loss
// yet: on a path that loses packets the handshake relies on the peer's
// retransmissions.
#pragma once

#include "common/error.h"
#include "quic/connection.h"
#include "quic/frames.h"
#include "quic/sent_packets.h"

#include <cstdint>

namespace velk {

// The probe timeout used before any RTT sample (RFC 9002 §6.2.2: 333 ms
// smoothed RTT, four variances of 166.5 ms), without max_ack_delay.
inline constexpr uint64_t kInitialPto = 333000 + 4 * 166500;

// Processes an ACK frame received in `space` (RFC 9000 §19.3): every range
// must lie below the next packet number we would send and the gaps must fit
// (RFC 9000 §13.1: acknowledging a packet never sent is an error).
// Every recorded packet it covers is acknowledged (streams_on_frame_acked
// for the stream layer's frames).
// Errors: ProtocolViolation, and streams_on_frame_acked's.
Error recovery_on_ack(QuicConnection& c, PacketSpace space, const AckFields& ack);

// Notes a packet just queued: an ack-eliciting one is recorded with its
// frame (room was reserved with sent_packets_reserve).
void recovery_on_packet_sent(QuicConnection& c, PacketSpace space, uint64_t pn, uint64_t size,
                             bool ack_eliciting, const SentFrame& frame);

// Packet `pn` of `space` is lost: its record goes and its frame is queued
// again (CRYPTO ranges, HANDSHAKE_DONE, the stream layer's frames through
// streams_on_frame_lost). Nothing for a packet not recorded or already
// acknowledged. Errors: OutOfMemory.
Error recovery_on_packet_lost(QuicConnection& c, PacketSpace space, uint64_t pn);

// The earliest armed deadline; false when none.
bool recovery_next_timeout(const QuicConnection& c, uint64_t* deadline);

// Fires what is due at c.now. Errors: the send errors of what it re-sends
// (AmplificationLimited and Blocked are not errors here).
Error recovery_on_timeout(QuicConnection& c);

} // namespace velk
