// The congestion controller (RFC 9002 §7): NewReno-style slow start,
// congestion avoidance, one recovery period per congestion event and
// persistent congestion, over the bytes in flight.
//
// Every ack-eliciting packet is in flight from the moment it is queued
// until it is acknowledged, declared lost or its space is discarded. A
// packet may be sent only when it fits the window (bytes in flight + its
// size <= window); probes are the exception (recovery.h). The window grows
// only while the sender uses it (RFC 9002 §7.8): acknowledgements of an
// application-limited sender leave it where it is, so a window can never
// run ahead of what was actually sent. Whether the window was in use is
// judged when packets leave, not only when their acknowledgements arrive:
// a caller that processes a round trip's acknowledgements before it sends
// again sees in flight fall to nothing while they are processed, yet every
// packet of a flight that filled the window grows it (by its size in slow
// start, which thus doubles the window each round trip).
//
// During a recovery period sending follows Proportional Rate Reduction
// (RFC 6937, with its slow-start reduction bound; RFC 9002 §7.3.2 allows
// it): while more than the threshold is in flight, packets go out in
// proportion threshold / (what was in flight when the period began) to the
// bytes acknowledged; below the threshold, up to it, at most one datagram
// more per acknowledgement than was acknowledged. Losses declared in a
// burst thus never free the window for a burst of sends.
//
// The recovery period is measured in send order: every packet carries the
// connection's send sequence number; a congestion event records the
// sequence number reached, and losses of packets sent before that point
// belong to the same event (one reduction per round trip), even after an
// acknowledgement of a later packet ended the period.
#pragma once

#include <cstdint>

namespace velk {

// RFC 9002 §7.2: the datagram size the window counts in, the initial
// window (ten of them, within 14720 bytes) and the minimum window.
inline constexpr uint64_t kMaxDatagramSize = 1200;
inline constexpr uint64_t kInitialWindow = 10 * kMaxDatagramSize;
inline constexpr uint64_t kMinimumWindow = 2 * kMaxDatagramSize;

struct CongestionControl {
    uint64_t window = kInitialWindow;
    uint64_t in_flight = 0;
    uint64_t ssthresh = ~uint64_t(0);
    // Send sequence below which packets belong to a flight that used the
    // window (see cc_on_sent).
    uint64_t limited_seq = 0;
    bool in_recovery = false;
    uint64_t recovery_start = 0; // send sequence: packets below it belong to the period
    // Proportional Rate Reduction within the period: bytes acknowledged,
    // sent, allowed beyond what was acknowledged, and in flight at its start.
    uint64_t prr_delivered = 0, prr_out = 0, prr_extra = 0, prr_recover = 0;
    // Taking the latest reduction back when every loss behind it proves
    // spurious: the state before it, and the losses counted in its period.
    bool undo_valid = false;
    uint64_t undo_window = 0, undo_ssthresh = 0, undo_recovery_start = 0;
    uint64_t period_losses = 0, period_spurious = 0;
};

// Whether a packet of `size` bytes may be sent now: it fits the window, or
// during a recovery period the rate reduction's budget.
bool cc_allows(const CongestionControl& cc, uint64_t size);

// A packet of `size` bytes with send sequence `seq` went into flight. When
// the window is then in use (within three datagrams of it, or past half of
// it in slow start), it and every packet sent before it count as sent by a
// window-limited sender.
void cc_on_sent(CongestionControl& cc, uint64_t size, uint64_t seq);

// A packet of `size` bytes left flight without being acknowledged (lost, or
// its space discarded).
void cc_on_removed(CongestionControl& cc, uint64_t size);

// A packet of `size` bytes sent with send sequence `seq` was acknowledged;
// `prior_in_flight` is the bytes in flight before the acknowledgement that
// covers it was processed. A packet sent before the latest reduction began
// changes nothing more; a later one ends the recovery period and, when it
// was sent by a window-limited sender or the window is in use with
// `prior_in_flight`, grows the window: by `size` in slow start, by
// kMaxDatagramSize × size / window in congestion avoidance.
void cc_on_acked(CongestionControl& cc, uint64_t size, uint64_t seq, uint64_t prior_in_flight);

// An ACK frame newly acknowledged `bytes` (after cc_on_acked for each of
// its packets): the rate reduction's budget during a recovery period.
void cc_on_ack_frame(CongestionControl& cc, uint64_t bytes);

// A loss (or an ECN-CE report) of a packet sent with sequence `seq`;
// `next_seq` is the sequence the next packet sent will carry, and
// `prior_in_flight` what was in flight before the losses were removed.
// Outside a recovery period covering `seq`: a new period begins, the
// threshold becomes half the window and the window the threshold (at least
// kMinimumWindow). Returns whether the window was reduced.
bool cc_on_congestion_event(CongestionControl& cc, uint64_t seq, uint64_t next_seq,
                            uint64_t prior_in_flight);

// `count` packets were declared lost after cc_on_congestion_event was told
// of them (whether or not it reduced the window): they belong to the
// current period.
void cc_on_losses(CongestionControl& cc, uint64_t count);

// A packet with send sequence `seq` declared lost was acknowledged after
// all. When it belongs to the current period and every loss counted in the
// period has now proved spurious, the reduction is taken back (window,
// threshold and period as they were; RFC 9002 §6.1 invites detecting
// spurious losses, as TCP's Eifel response does). Returns whether it was.
bool cc_on_spurious_loss(CongestionControl& cc, uint64_t seq);

// Persistent congestion (RFC 9002 §7.6.2): the window collapses to
// kMinimumWindow and the recovery period ends (the next loss reduces
// again).
void cc_on_persistent_congestion(CongestionControl& cc);

} // namespace velk
