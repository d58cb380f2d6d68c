// Loss recovery (RFC 9002): acknowledgements received, RTT samples, loss
// detection, the probe timeout and the timers the caller drives.
//
// Theory of operation. Every ack-eliciting packet queued is recorded in its
// space with its frame, size, send time and send sequence (sent_packets.h)
// and counts in flight against the congestion window (congestion.h); a
// packet that does not fit the window is not sent (Blocked, quiet: the next
// flush tries again) unless a probe timeout asked for it. ACK-only packets
// are neither recorded nor limited.
//
// An ACK frame acknowledges the records its ranges cover (the first
// kAckRangesUsed ranges; the rest are checked and ignored): each frame's
// owner learns of it (stream bytes and resets delivered, CRYPTO ranges no
// longer resent, HANDSHAKE_DONE and NEW_TOKEN done), the window grows, and
// when the largest acknowledged packet is newly acknowledged its send time
// gives an RTT sample. Loss detection then declares lost every outstanding
// packet at least three below the largest acknowledged, or sent at least
// the time threshold ago; later ones arm the loss timer. Losses reduce the
// window, except those of Handshake and Application packets sent before
// the earliest one acknowledged in their space (they may have arrived
// before the peer could read them, RFC 9002 §7.4: a rejected 0-RTT flight,
// say). A lost packet's
// frame is queued again from its owner's current state (CRYPTO ranges,
// STREAM ranges, RESET_STREAM, STOP_SENDING, credit updates with their
// current values, blocked frames still current, HANDSHAKE_DONE, NEW_TOKEN,
// RETIRE_CONNECTION_ID). Losses reduce the window once per recovery period;
// a long enough run of losses is persistent congestion.
//
// Probe timeout, per space: last ack-eliciting send (or the last probe
// timeout) + PTO << pto_count, while ack-eliciting packets are outstanding;
// the Application space only once the handshake is confirmed. When it
// fires, the frames of the oldest outstanding packets are queued again
// (their records stay; a later acknowledgement still counts) and up to two
// ack-eliciting packets may leave beyond the window; if nothing queued
// produces a packet, a PING does. A firing always moves the deadline past
// `now`, so a timer that finds nothing to send is never due twice. A server
// that the anti-amplification limit blocks arms no probe timer; a client
// whose address the server has not yet validated keeps one armed even with
// nothing in flight (RFC 9002 §6.2.2.1) and probes with a Handshake PING, or
// a padded Initial PING before Handshake keys exist.
//
// Time never runs backwards here: a `now` below a send time gives no RTT
// sample, differences saturate at 0 and deadlines at 2^64 - 1.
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

// ACK ranges of one frame that acknowledge anything (the first one included).
inline constexpr uint64_t kAckRangesUsed = 32;

// Probe timeouts in a row after which a space stops probing (only the idle
// timer can then end the connection).
inline constexpr uint32_t kMaxPtoCount = 20;

// Processes an ACK frame received in `space` at c.now (RFC 9000 §19.3): the
// largest acknowledged must lie below the next packet number we would send
// and every range must fit below the previous one (RFC 9000 §13.1:
// acknowledging a packet never sent is an error). Then as described above,
// ending with loss detection for the space.
// Errors: ProtocolViolation, OutOfMemory, streams_on_frame_acked's.
Error recovery_on_ack(QuicConnection& c, PacketSpace space, const AckFields& ack);

// Whether an ack-eliciting packet of `size` bytes may be queued in `space`
// now: it fits the congestion window, or a probe timeout asks for a packet
// in that space.
bool recovery_may_send(const QuicConnection& c, PacketSpace space, uint64_t size);

// Notes a packet just queued: an ack-eliciting one is recorded with its
// frame (room was reserved with sent_packets_reserve) and goes into flight.
void recovery_on_packet_sent(QuicConnection& c, PacketSpace space, uint64_t pn, uint64_t size,
                             bool ack_eliciting, const SentFrame& frame);

// Declares packet `pn` of `space` lost: its record goes, it leaves flight,
// and its frame is queued again. Nothing for a packet not recorded or
// already acknowledged. No congestion event. Errors: OutOfMemory.
Error recovery_on_packet_lost(QuicConnection& c, PacketSpace space, uint64_t pn);

// The CRYPTO frames of every outstanding packet of `space` (Initial or
// Handshake) are queued again at once, without declaring the packets lost;
// at most kMaxEarlyHandshakeResends times per connection.
inline constexpr uint8_t kMaxEarlyHandshakeResends = 4;
Error recovery_resend_handshake(QuicConnection& c, PacketSpace space);

// Loss detection for `space` at c.now (time and packet thresholds), with
// the congestion response. Errors: OutOfMemory.
Error recovery_detect_lost(QuicConnection& c, PacketSpace space);

// A space is being discarded: its outstanding packets leave flight and its
// timers stop.
void recovery_on_space_discarded(QuicConnection& c, PacketSpace space);

// A client's clock started at c.now: everything outstanding counts as sent
// then (without an RTT sample when acknowledged), and the probe timers
// measure from it.
void recovery_on_clock_start(QuicConnection& c);

// The probe timeout of `space` before backoff: PTO base, plus the peer's
// max_ack_delay in the Application space.
uint64_t recovery_pto_duration(const QuicConnection& c, PacketSpace space);

// The earliest loss or probe deadline; false when none is armed.
bool recovery_next_timeout(const QuicConnection& c, uint64_t* deadline);

// Fires the loss timers and probe timeouts due at c.now (the frames of the
// oldest outstanding packets queued again, probes asked for).
// Errors: OutOfMemory.
Error recovery_on_timeout(QuicConnection& c);

// After the sends that followed recovery_on_timeout: a PING for every probe
// still asked for, then no more probes. AmplificationLimited and Blocked are
// not errors. Errors: quic_send_packet's others.
Error recovery_send_probes(QuicConnection& c);

} // namespace velk
