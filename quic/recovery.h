// Acknowledgements received and the transport's timers.
//
// This is the seam where loss detection and congestion control (RFC 9002)
// will live. For now an ACK frame is checked and its largest acknowledged
// number recorded (packet-number encoding depends on it), a HANDSHAKE_DONE
// is known to be acknowledged once a range covers it, and the only timers
// are the idle timeout and the retransmission of an unacknowledged
// HANDSHAKE_DONE. Nothing else is ever retransmitted: on a path that loses
// packets the handshake relies on the peer's retransmissions.
#pragma once

#include "common/error.h"
#include "quic/connection.h"
#include "quic/frames.h"

#include <cstdint>

namespace velk {

// The probe timeout used before any RTT sample (RFC 9002 §6.2.2: 333 ms
// smoothed RTT, four variances of 166.5 ms), without max_ack_delay.
inline constexpr uint64_t kInitialPto = 333000 + 4 * 166500;

// Processes an ACK frame received in `space` (RFC 9000 §19.3): every range
// must lie below the next packet number we would send and the gaps must fit
// (RFC 9000 §13.1: acknowledging a packet never sent is an error).
// Errors: ProtocolViolation.
Error recovery_on_ack(QuicConnection& c, PacketSpace space, const AckFields& ack);

// Notes a packet just queued (the seam for sent-packet records).
void recovery_on_packet_sent(QuicConnection& c, PacketSpace space, uint64_t pn, uint64_t size,
                             bool ack_eliciting);

// The earliest armed deadline; false when none.
bool recovery_next_timeout(const QuicConnection& c, uint64_t* deadline);

// Fires what is due at c.now. Errors: the send errors of what it re-sends
// (AmplificationLimited and Blocked are not errors here).
Error recovery_on_timeout(QuicConnection& c);

} // namespace velk
