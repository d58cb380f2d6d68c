// The QUIC v1 transport connection (RFC 9000, RFC 9001): one record per
// connection and the functions the HTTP/3 surface calls.
//
// Theory of operation. The caller feeds every UDP datagram it receives with
// quic_receive_datagram (with its clock value `now`, microseconds, and
// optionally an opaque key naming the peer's address); the connection splits
// coalesced packets, removes protection, runs the frames, hands CRYPTO bytes
// to its TLS handshake (quic_tls/) and installs the keys the handshake
// releases. Everything it wants to send becomes a datagram in its outgoing
// queue (one packet per datagram), which the caller reads with
// quic_outgoing_count / quic_outgoing_at and empties with quic_outgoing_clear.
// quic_next_timeout says when to call quic_handle_timeout.
//
// Lifecycle: Open -> Closed, by sending a CONNECTION_CLOSE (quic_close or a
// transport error), receiving one, a Stateless Reset, a Version Negotiation
// without version 1, the idle timeout, or the handshake deadline. Closed is
// final: later datagrams and timers report ProtocolViolation and nothing is
// sent. OutOfMemory while processing frames is sticky: every later call
// reports it.
//
// Every connection progresses or ends: until its handshake is confirmed a
// connection has a handshake deadline (handshake_timeout after its clock
// starts, kDefaultHandshakeTimeout unless configured), which closes it
// silently like the idle timeout; afterwards only the idle timeout
// (RFC 9000 §10.1, the smaller of both sides' max_idle_timeout, none when
// both are 0) ends a connection nobody closes.
//
// Error kinds reaching the caller from receive, flush, timeout and close,
// with the CONNECTION_CLOSE code sent for each (quic_transport_error_code)
// and the message the Python surface raises (RemoteProtocolError):
//   FlowControlError        0x03  "QUIC flow-control error"
//   StreamLimitError        0x04  "QUIC stream limit exceeded" (0x01 INTERNAL_ERROR,
//                                 with its own reason, when a table the peer
//                                 fills is full: see streams.h)
//   StreamStateError        0x05  "QUIC stream-state error"
//   FinalSizeError          0x06  "QUIC final size error"
//   TransportParameterError 0x08  "QUIC transport parameter error"
//   ProtocolViolation       0x0A  "QUIC protocol violation"
//   CryptoBufferExceeded    0x0D  "QUIC CRYPTO buffer exceeded"
//   KeyUpdateError          0x0E  "QUIC key update error"
//   ConnectionIdLimitError  0x09  "QUIC connection ID limit exceeded"
//   CryptoError             0x100 + the TLS alert when the handshake failed
//                                 (RFC 9001 §4.8; quic_tls_failure names the
//                                 reason, sent as the reason phrase); none
//                                 for a library failure outside the handshake
//                                 "QUIC TLS handshake failed (CRYPTO_ERROR)"
//   OutOfMemory             none  MemoryError
// Dropped, AmplificationLimited and Blocked never reach the caller.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "quic/ack_ranges.h"
#include "quic/ack_schedule.h"
#include "quic/congestion.h"
#include "quic/crypto_stream.h"
#include "quic/datagram_queue.h"
#include "quic/key_slots.h"
#include "quic/pacer.h"
#include "quic/qlog.h"
#include "quic/rtt.h"
#include "quic/sent_packets.h"
#include "quic/stream_table.h"
#include "quic_tls/alerts.h"
#include "quic_tls/client_handshake.h"
#include "quic_tls/credentials.h"
#include "quic_tls/server_handshake.h"
#include "quic_tls/tickets.h"
#include "quic_tls/transport_params.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// RFC 9000 §14.1: the smallest datagram that may carry a client's Initial.
inline constexpr uint64_t kMinInitialDatagram = 1200;
// Largest CRYPTO or STREAM chunk per frame: with a 20-byte connection ID and
// the largest frame header, a short-header packet stays within 1200 bytes.
inline constexpr uint64_t kMaxChunk = 1136;
// A peer's CONNECTION_CLOSE reason phrase is kept up to this many bytes; ours
// are cut to it too.
inline constexpr size_t kMaxCloseReason = 1024;
// How long a connection may take to confirm its handshake, in microseconds
// of the caller's clock, unless configured otherwise; and the longest a
// configuration may ask for.
inline constexpr uint64_t kDefaultHandshakeTimeout = 10000000;
inline constexpr uint64_t kMaxHandshakeTimeout = 3600000000;
// NEW_TOKEN tokens a client keeps (oldest dropped first).
inline constexpr size_t kMaxValidationTokens = 8;
// Connection IDs the peer issued that we keep (NEW_CONNECTION_ID); one
// arriving beyond them is retired at once.
inline constexpr size_t kMaxPeerConnectionIds = 8;
// Connection IDs we issued after the initial one that are not retired yet
// (the peer's active_connection_id_limit may allow fewer). Retired ones are
// forgotten.
inline constexpr size_t kMaxLocalConnectionIds = 8;
// RETIRE_CONNECTION_ID frames we owe (not yet acknowledged). The peer may
// make us owe at most twice our active_connection_id_limit (RFC 9000
// §5.1.2), and never more than this.
inline constexpr size_t kMaxOwedRetirements = 2 * kMaxPeerConnectionIds;
// Peer addresses (paths) remembered (the least recently used one that is
// neither the default nor the fallback path makes room), and the longest
// address key accepted.
inline constexpr size_t kMaxPaths = 8;
inline constexpr size_t kMaxPeerAddress = 128;
// PATH_CHALLENGE data outstanding at once (the oldest makes room); each
// expires kPathValidationPtos probe timeouts after it was sent (RFC 9000
// §8.2.4).
inline constexpr size_t kMaxPathChallenges = 4;
inline constexpr uint64_t kPathValidationPtos = 3;

enum class QuicRole : uint8_t { Client = 0, Server = 1 };

// What a server connection is made from, besides its first datagram. Spans
// are borrowed for quic_server_create; `tls` and `tickets` for the
// connection's whole life.
struct QuicServerConfig {
    const ServerTlsConfig* tls = nullptr; // required
    IssuedTicketStore* tickets = nullptr; // null: no session ticket is accepted
    // Endpoint context: the server's connection ID chosen by the endpoint
    // (1..20 bytes; empty: the client's first destination connection ID), and,
    // when the endpoint answered the client's first Initial with a Retry, that
    // Initial's destination connection ID (8..20 bytes).
    ByteSpan server_connection_id;
    ByteSpan original_destination_connection_id;
    // The endpoint validated the client's address (a Retry or a token).
    bool address_validated = false;
    // Microseconds from creation to the handshake deadline
    // (1..kMaxHandshakeTimeout).
    uint64_t handshake_timeout = kDefaultHandshakeTimeout;
    bool qlog = false;          // keep a qlog event log (quic/qlog.h)
    FlowWindowCaps window_caps; // receive-window auto-tuning (quic/flow_window.h)
};

// What a client connection is made from. Spans are borrowed for
// quic_client_create. tls.connection_id (1..20 bytes) is the client's source
// connection ID and the destination connection ID of its first Initials.
struct QuicClientConfig {
    ClientTlsConfig tls;
    ByteSpan remembered_transport_parameters; // empty: none (RFC 9000 §7.4.1)
    ByteSpan validation_token;                // empty: none (a NEW_TOKEN token)
    // Microseconds from the start of the clock to the handshake deadline
    // (1..kMaxHandshakeTimeout).
    uint64_t handshake_timeout = kDefaultHandshakeTimeout;
    bool qlog = false;          // keep a qlog event log (quic/qlog.h)
    FlowWindowCaps window_caps; // receive-window auto-tuning (quic/flow_window.h)
};

// The peer's CONNECTION_CLOSE.
struct QuicPeerClose {
    bool present = false;
    bool application = false; // 0x1d
    uint64_t error_code = 0;
    uint64_t frame_type = 0; // 0x1c only
    ByteBuffer reason;       // at most kMaxCloseReason bytes
};

// Our own close: the CONNECTION_CLOSE we sent (quic_close, or a transport
// error we detected) as it was asked for: the code and kind before the
// APPLICATION_ERROR form an application close takes in Initial and
// Handshake packets, the reason before it is cut to fit a packet. A close
// that sent nothing holds the error it closed for: INTERNAL_ERROR (0x01)
// with the kind's name for OutOfMemory and a failure of the cryptographic
// library, PROTOCOL_VIOLATION (0x0a) for a Version Negotiation without
// version 1.
struct QuicLocalClose {
    bool present = false;
    bool application = false;
    uint64_t error_code = 0;
    ByteBuffer reason; // at most kMaxCloseReason bytes; empty if it could not be kept
};

// What closed a connection (quic_close_cause).
enum class QuicCloseCause : uint8_t {
    Open,             // not closed
    Peer,             // the peer's CONNECTION_CLOSE (quic_peer_close)
    Local,            // our own close (quic_local_close)
    IdleTimeout,      // RFC 9000 §10.1: nothing sent
    HandshakeTimeout, // the handshake deadline passed unconfirmed: nothing sent
    StatelessReset,   // RFC 9000 §10.3: the peer lost the connection's state
};

// One outgoing datagram as the caller drains it. Views valid until the next
// call on the connection.
struct QuicOutgoing {
    ByteSpan data;
    bool has_peer_address = false;
    ByteSpan peer_address; // the address the datagram is for, when known
};

// One packet number space (RFC 9000 §12.3).
struct QuicSpace {
    bool discarded = false;
    // receiving
    PnReceiveState received; // largest packet number opened
    ReceivedPackets ranges;  // packet numbers to acknowledge
    bool ack_needed = false;
    AckSchedule ack; // Application: when the acknowledgement is due
    CryptoRecvStream crypto_in;
    // sending
    uint64_t next_pn = 0;
    bool largest_acked_present = false;
    uint64_t largest_acked = 0;
    bool lowest_acked_present = false; // of the recorded packets
    uint64_t lowest_acked = 0;
    CryptoSendStream crypto_out;
    SentPackets sent; // ack-eliciting packets not yet acknowledged or lost
    // loss detection (recovery.h)
    bool loss_time_armed = false;
    uint64_t loss_time = 0;    // the earliest time-threshold loss
    bool pto_armed = false;    // ack-eliciting packets outstanding
    uint64_t pto_from = 0;     // last ack-eliciting send, or the last probe timeout
    uint32_t pto_count = 0;    // probe timeouts since the last acknowledgement
    uint8_t probes_wanted = 0; // ack-eliciting packets a probe timeout still asks for
    bool ecn_present = false;
    uint64_t ecn_ect0 = 0, ecn_ect1 = 0, ecn_ce = 0; // the peer's last counts
};

// A packet declared lost: its number, send sequence, and how far below the
// largest acknowledged it was.
struct LostPacket {
    uint64_t pn = 0;
    uint64_t seq = 0;
    uint64_t distance = 0;
};
inline constexpr size_t kLostRingSize = 64;
// The ring's storage is allocated at the first loss and given back when
// the connection is idle (quic_release_idle): most connections never lose
// a packet.
struct LostPacketRing {
    LostPacket* items = nullptr; // kLostRingSize entries, or null
    size_t head = 0;             // index of the oldest
    size_t count = 0;
};
// Gives the ring's storage back (the ring is empty afterwards).
void lost_ring_free(LostPacketRing& r);

// What loss recovery counted over the connection's life (saturating).
struct QuicRecoveryStats {
    uint64_t packets_sent = 0;                // ack-eliciting packets
    uint64_t packets_lost = 0;                // declared lost
    uint64_t bytes_lost = 0;                  // their datagram bytes
    uint64_t stream_bytes_resent = 0;         // STREAM bytes sent more than once
    uint64_t stream_bytes_received_twice = 0; // STREAM bytes that arrived again
    uint64_t congestion_events = 0;           // window reductions
    uint64_t spurious_losses = 0;             // declared lost, then acknowledged
    uint64_t congestion_undone = 0;           // reductions taken back (all their losses spurious)
    uint64_t persistent_congestion = 0;
    uint64_t probe_timeouts = 0;
};

// A control frame sent until acknowledged (HANDSHAKE_DONE, NEW_TOKEN,
// NEW_CONNECTION_ID).
enum class ControlFrameState : uint8_t { None, Pending, Sent, Acked };
using HandshakeDoneState = ControlFrameState;

// A connection ID the peer issued with NEW_CONNECTION_ID.
struct PeerConnectionId {
    uint64_t sequence = 0;
    TransportConnectionId cid;
    uint8_t reset_token[16] = {};
    bool used = false; // we sent with it (a new path takes an unused one)
};

// A connection ID we issued (sequence 1 and up), announced with
// NEW_CONNECTION_ID until acknowledged.
struct LocalConnectionId {
    uint64_t sequence = 0;
    TransportConnectionId cid;
    uint8_t reset_token[16] = {};
    uint64_t retire_prior_to = 0; // what the frame asked the peer to retire
    ControlFrameState frame = ControlFrameState::Pending;
};

// A RETIRE_CONNECTION_ID we owe the peer: sent (waiting for its
// acknowledgement) or waiting to be sent (again).
struct OwedRetirement {
    uint64_t sequence = 0;
    bool sent = false;
};

// One peer address the caller named.
struct QuicPath {
    bool used = false;
    uint64_t id = 0; // never reused within the connection
    ByteBuffer address;
    uint64_t received = 0, sent = 0; // saturating
    bool validated = false;
    uint64_t last_used = 0; // the path clock when a packet last opened on it
};

// PATH_CHALLENGE data waiting for its PATH_RESPONSE.
struct PathChallenge {
    bool used = false;
    uint64_t path_id = 0;
    uint8_t data[8] = {};
    uint64_t created = 0;  // the path clock when made (the oldest makes room)
    bool ours = false;     // drawn by the connection (else the caller's data)
    bool sent = false;     // else it waits to be sent (again, after a loss)
    bool went_out = false; // sent at least once: its PATH_RESPONSE may come
    uint64_t expires = 0;  // when validation by it fails, answered or not
};

struct QuicConnection {
    QuicRole role = QuicRole::Client;
    uint64_t now = 0;
    bool clock_started = true; // false: a client created at time 0 (see quic_client_create)
    bool closed = false;
    bool idle_timed_out = false;
    bool handshake_timed_out = false;
    bool stateless_reset = false; // closed by a Stateless Reset
    Error sticky = Error::Ok;
    // Why our TLS handshake failed (the alert of the CRYPTO_ERROR sent).
    TlsFailure tls_failure = TlsFailure::None;

    // Handshake progress (RFC 9001 §4.1.1, §4.1.2).
    bool handshake_complete = false;
    bool handshake_confirmed = false;
    bool address_validated = false; // RFC 9000 §8.1
    bool retry_processed = false;
    bool server_packet_opened = false; // client: any packet from the server opened
    bool peer_cid_adopted = false;     // client: the server's SCID is our DCID
    bool zero_rtt_received = false;    // server

    // Bytes for the anti-amplification limit (saturating).
    uint64_t bytes_received = 0, bytes_sent = 0;

    // Connection IDs.
    TransportConnectionId local_cid; // our initial source connection ID (sequence 0)
    bool local_cid_retired = false;
    LocalConnectionId local_ids[kMaxLocalConnectionIds]; // issued, not retired
    size_t local_id_count = 0;
    uint64_t local_highest_sequence = 0;    // of the IDs issued so far
    uint64_t cid_generation = 0;            // +1 for every ID issued or retired
    TransportConnectionId long_header_dcid; // server: the DCID the client's Initials carried
    TransportConnectionId peer_cid;         // the DCID of our packets
    uint64_t peer_cid_sequence = 0;
    TransportConnectionId peer_long_header_scid; // the SCID the peer's long headers carry
    TransportConnectionId original_dcid;         // the client's first DCID
    PeerConnectionId peer_cids[kMaxPeerConnectionIds];
    size_t peer_cid_count = 0;
    uint64_t peer_retire_prior_to = 0;
    OwedRetirement owed_retirements[kMaxOwedRetirements];
    size_t owed_retirement_count = 0;
    // The highest sequence of our IDs the peer has addressed packets to.
    uint64_t peer_dcid_sequence = 0;
    ByteBuffer token; // client: the token of every Initial (Retry or validation token)

    // Keys and packet number spaces.
    KeySlots keys;
    QuicSpace spaces[3];
    // 1-RTT secrets released by the handshake wait here until both exist.
    bool one_rtt_send_ready = false, one_rtt_recv_ready = false;
    uint8_t one_rtt_send_secret[32] = {}, one_rtt_recv_secret[32] = {};
    // RFC 9001 §6.4: the packet numbers seen under the current and the
    // previous receive key phase.
    bool phase_seen = false;
    uint64_t phase_lowest_pn = 0, phase_highest_pn = 0;
    bool previous_phase_seen = false;
    uint64_t previous_phase_highest_pn = 0;
    // Spaces to drop once the packet being processed is done (RFC 9001
    // §4.9: Initial, Handshake); dropping them mid-frame would free what the
    // frame still reads.
    bool discard_pending[2] = {};
    // RFC 9001 §6.1: our last key update waits for an acknowledgement of a
    // packet sent under it before another may start.
    bool key_update_unacked = false;
    uint64_t key_update_first_pn = 0;
    bool key_update_first_pn_set = false;

    // TLS (exactly one exists).
    ServerHandshake* server_hs = nullptr;
    ClientHandshake* client_hs = nullptr;
    TransportParameterSet local_params;
    bool peer_params_known = false;
    TransportParameterSet peer_params;

    // Handshake deadline: armed until the handshake is confirmed.
    uint64_t handshake_timeout = kDefaultHandshakeTimeout;
    uint64_t handshake_deadline = 0;

    // Idle timer (RFC 9000 §10.1).
    bool idle_armed = false;
    uint64_t idle_deadline = 0;
    bool idle_sent_since_receive = false; // an ack-eliciting packet since the last packet processed

    // Loss recovery (recovery.h): RTT, congestion window, send order.
    RttEstimate rtt;
    CongestionControl cc;
    Pacer pacer;
    uint64_t send_seq = 0;     // sequence of the next recorded packet
    uint32_t probe_budget = 0; // packets a probe timeout may send beyond the window
    // Client: the server proved it validated our address (a Handshake ACK, or
    // confirmation); until then a probe timer stays armed (RFC 9002 §6.2.2.1).
    bool peer_validated_address = false;
    uint64_t anti_deadlock_from = 0;
    uint8_t early_handshake_resends = 0; // server: recovery_resend_handshake
    QuicRecoveryStats stats;
    // Application packets recently declared lost, oldest first, so that an
    // acknowledgement of one shows the loss was spurious (recovery.cpp).
    LostPacketRing lost_ring;
    uint64_t reorder_threshold = 3; // packets (RFC 9002 §6.1.1), grows with reordering seen

    // HANDSHAKE_DONE (server): sent until an acknowledgement covers it.
    HandshakeDoneState handshake_done = HandshakeDoneState::None;
    // NEW_TOKEN (server): the token waits in new_token until sent, and is
    // sent again while a loss finds it unacknowledged.
    ControlFrameState new_token_state = ControlFrameState::None;
    ByteBuffer new_token;

    QuicPeerClose peer_close;
    QuicLocalClose local_close;
    // Client: kMaxValidationTokens slots, oldest first, allocated with the
    // first token (a server never has any).
    ByteBuffer* validation_tokens = nullptr;
    size_t validation_token_count = 0;

    // Paths: the current one (the datagram being processed), the default
    // one (where packets go otherwise), the last validated default one
    // (where traffic reverts when the validation of a new default fails)
    // and the one a probe is being sent on. -1: none.
    QuicPath paths[kMaxPaths];
    uint64_t next_path_id = 1;
    uint64_t path_clock = 0;
    int current_path = -1;
    int default_path = -1;
    int fallback_path = -1;
    int probe_path = -1;
    PathChallenge challenges[kMaxPathChallenges];

    // The stream layer (streams.h).
    QuicStreams streams;

    DatagramQueue out;
    ByteBuffer rx_scratch; // opened packets
    ByteBuffer tx_scratch; // payloads being built

    QuicQlog* qlog = nullptr; // owned; null: no event log
};

// Creates a server connection from the first datagram it receives, which
// must begin with a version-1 long-header Initial; the datagram itself is
// then processed by quic_receive_datagram. Without an endpoint context the
// server's connection ID is the client's first destination connection ID.
// *out receives the connection (free it with quic_connection_free).
// Errors: Dropped ("the first HTTP/3 datagram must be a long-header
// Initial": empty, a short header, or a long header of another type),
// Malformed ("malformed QUIC Initial packet": the long header does not read,
// including a version other than 1), ProtocolViolation (no TLS
// configuration, a context ID of the wrong length, a handshake timeout
// outside 1..kMaxHandshakeTimeout, or the configured transport parameters
// refused by the handshake), OutOfMemory, CryptoError.
Error quic_server_create(const QuicServerConfig& config, ByteSpan first_datagram, uint64_t now,
                         QuicConnection** out);

// Creates a client connection: writes the ClientHello and queues the first
// Initial datagrams (each exactly 1200 bytes). Remembered transport
// parameters are applied before anything is sent. `now` 0 means the
// caller's clock is not known yet: the first quic_receive_datagram or
// quic_handle_timeout starts it, and what was sent before counts as sent
// at that time (RTT samples and timers then measure from it).
// Errors: ProtocolViolation (connection ID not 1..20 bytes; a handshake
// timeout outside 1..kMaxHandshakeTimeout; the handshake refused the
// configuration or the remembered parameters; a validation token too long
// for a 1200-byte Initial), OutOfMemory, CryptoError.
Error quic_client_create(const QuicClientConfig& config, uint64_t now, QuicConnection** out);

// Frees the connection and everything it owns; null is accepted.
void quic_connection_free(QuicConnection* c);

// Processes one received datagram (borrowed for the call). `peer_address`
// (empty: none) names the sender for path accounting; it is compared byte
// for byte, never interpreted. Packets that fail header checks, decryption,
// the Initial size rule or routing are dropped silently. A transport error
// closes the connection with CONNECTION_CLOSE first.
// Errors: the kinds in the table above; ProtocolViolation when already
// closed (nothing examined); TooLarge (peer_address over kMaxPeerAddress
// bytes; nothing examined, nothing counted).
Error quic_receive_datagram(QuicConnection& c, ByteSpan datagram, uint64_t now,
                            ByteSpan peer_address);

// Sends what waits in the Application space at the time of the last receive
// or timeout, in this order: the acknowledgement, HANDSHAKE_DONE, NEW_TOKEN,
// the blocked frames, MAX_DATA, MAX_STREAMS, MAX_STREAM_DATA, PATH_CHALLENGE,
// handshake bytes, the streams' data and resets (streams.h), STOP_SENDING,
// NEW_CONNECTION_ID, RETIRE_CONNECTION_ID. Every ack-eliciting packet must
// fit the congestion window (recovery.h); a full window, a full outgoing
// queue or the anti-amplification limit ends it quietly and the next flush
// goes on, so a caller flushes after every received datagram
// (acknowledgements open the window). Nothing to do once closed. Errors: the sticky OutOfMemory;
// the kinds of the table (the connection is then closed).
Error quic_flush(QuicConnection& c);

// Sends CONNECTION_CLOSE and closes. `application` selects 0x1d in 1-RTT
// packets; in Initial and Handshake packets an application close becomes
// 0x1c with APPLICATION_ERROR (0x0c) (RFC 9000 §10.2.3). Before the handshake
// is confirmed the frame goes out in every space we hold send keys for, so a
// peer without 1-RTT keys still reads it. The reason is cut to
// kMaxCloseReason bytes (and to what fits one 1200-byte packet). Already
// closed: nothing to do. Errors: TooLarge (error_code above 2^62 - 1; nothing
// sent, still open), the sticky OutOfMemory.
Error quic_close(QuicConnection& c, bool application, uint64_t error_code, ByteSpan reason);

// The next time quic_handle_timeout should run (same clock as `now`): the
// earliest of the handshake deadline (until confirmation), the idle
// deadline, the loss timers and the probe timeouts (recovery.h), the
// delayed acknowledgement (ack_schedule.h) and the time the pacer lets a
// packet it held back leave (pacer.h). Once quic_handle_timeout ran at or
// after a deadline, that deadline is never returned again. False when no timer is armed, the
// connection is closed or failed.
bool quic_next_timeout(const QuicConnection& c, uint64_t* deadline);

// Fires what is due at `now`: the handshake deadline of an unconfirmed
// connection and the idle timeout close silently (nothing sent); loss timers declare packets lost
// and probe timeouts queue the frames of the oldest outstanding packets again; handshake bytes are
// sent, then what quic_flush sends, then a PING for any probe nothing else answered. Errors: the
// sticky OutOfMemory; ProtocolViolation when closed before the call; the kinds of the table.
Error quic_handle_timeout(QuicConnection& c, uint64_t now);

// Outgoing datagrams, oldest first.
size_t quic_outgoing_count(const QuicConnection& c);
QuicOutgoing quic_outgoing_at(const QuicConnection& c, size_t i);
void quic_outgoing_clear(QuicConnection& c);

// Consecutive outgoing datagrams that may leave as one buffer of equal-size
// segments (UDP generic segmentation offload): all for the same peer address
// (or all without one), every one segment_size bytes long (the first one's
// length) except the last, which may be shorter.
struct QuicOutgoingBatch {
    uint64_t segment_size = 0;
    uint64_t bytes = 0; // of all its datagrams
    bool has_peer_address = false;
    ByteSpan peer_address;
};

// The batch starting at datagram `first`: at most `max_segments` datagrams
// and, beyond the first, at most `max_bytes` bytes in all. Returns how many
// datagrams it takes (0 when `first` is past the queue or max_segments is 0).
// outgoing_batch.cpp.
size_t quic_outgoing_batch(const QuicConnection& c, size_t first, size_t max_segments,
                           uint64_t max_bytes, QuicOutgoingBatch* out);
// Gives back the storage an idle connection does not need: with nothing
// queued to send, the outgoing queue's and the scratch buffers' capacity and
// the sent-packet arrays of spaces with no packet outstanding, the buffers
// of streams holding no bytes (streams_release_idle). Everything is
// allocated again when used. Meant for when the caller finds nothing to send
// (not on every drain: a busy connection would allocate again and again).
void quic_release_idle(QuicConnection& c);

// Handshake and connection state.
bool quic_is_closed(const QuicConnection& c);
bool quic_idle_timed_out(const QuicConnection& c);
// Closed by the handshake deadline before the handshake was confirmed.
bool quic_handshake_timed_out(const QuicConnection& c);
// Why our TLS handshake failed, when it closed the connection with
// CRYPTO_ERROR; TlsFailure::None otherwise.
TlsFailure quic_tls_failure(const QuicConnection& c);
bool quic_handshake_complete(const QuicConnection& c);
bool quic_handshake_confirmed(const QuicConnection& c);
// Whether any packet from the peer opened (authenticated) so far.
bool quic_packet_opened(const QuicConnection& c);
// A server whose handshake still waits for the ClientHello: its next input
// may read the issued-ticket store, which the caller then serialises.
bool quic_awaits_client_hello(const QuicConnection& c);
// Our initial source connection ID (sequence 0), the one the peer addresses
// short-header packets to.
ByteSpan quic_local_connection_id(const QuicConnection& c);
// The agreed ALPN protocol once the handshake is complete; empty before.
ByteSpan quic_alpn(const QuicConnection& c);
// The peer's transport parameters once authenticated (a client: after the
// server's Finished; a server: after the ClientHello); null before.
const TransportParameterSet* quic_peer_transport_parameters(const QuicConnection& c);
// The peer's CONNECTION_CLOSE, or null.
const QuicPeerClose* quic_peer_close(const QuicConnection& c);
// Our own close, or null (the connection is open, or something else closed
// it).
const QuicLocalClose* quic_local_close(const QuicConnection& c);
// What closed the connection; Open while it is not closed. Exactly one
// cause closes a connection: nothing is processed once it is closed.
QuicCloseCause quic_close_cause(const QuicConnection& c);
// Whether the server accepted 0-RTT (either role; false before it is known).
bool quic_early_data_accepted(const QuicConnection& c);
// Session tickets a client received (null for a server).
const ReceivedTickets* quic_received_tickets(const QuicConnection& c);
// NEW_TOKEN tokens a client received, oldest first.
size_t quic_validation_token_count(const QuicConnection& c);
ByteSpan quic_validation_token_at(const QuicConnection& c, size_t i);

// The qlog records written since the last quic_qlog_clear (empty without a
// log); the view is valid until the next call on the connection.
ByteSpan quic_qlog_pending(const QuicConnection& c);
void quic_qlog_clear(QuicConnection& c);

// Server, handshake confirmed: writes a NewSessionTicket, sends it in 1-RTT
// packets and gives the ticket's PSK; recording it in the issued-ticket
// store is the caller's step (ticket_store_record, under its lock).
// Errors: LocalProtocol (not a confirmed server, or fields refused by
// ticket_to_send_check; nothing sent), OutOfMemory, and the table's kinds
// from sending.
Error quic_send_session_ticket(QuicConnection& c, const TicketToSend& ticket, uint8_t psk[32]);

// Server, handshake confirmed: sends NEW_TOKEN with `token` (non-empty) in
// one 1-RTT packet. Errors: LocalProtocol (not a confirmed server, empty
// token, or a token too long for one packet), OutOfMemory, the table's kinds.
Error quic_send_new_token(QuicConnection& c, ByteSpan token);

// Starts a 1-RTT key update (RFC 9001 §6): the next packet carries the new
// key phase. Errors: LocalProtocol (handshake not confirmed, or the previous
// update not yet acknowledged, RFC 9001 §6.1), OutOfMemory, CryptoError.
Error quic_request_key_update(QuicConnection& c);

// ---- Connection IDs and paths (connection_ids.cpp, paths.cpp) ----

// Issues our connection ID `sequence` (1..) with its reset token and queues
// NEW_CONNECTION_ID for it (sent by the next flush). Errors: LocalProtocol
// (nothing issued: an ID not 1..20 bytes or a token not 16 bytes; sequence 0,
// below retire_prior_to, not above every sequence issued; an ID equal to,
// a prefix of or prefixed by the initial ID or one in use (short headers
// could not tell them apart); kMaxLocalConnectionIds unretired; or more
// active IDs than the peer's active_connection_id_limit (2 until its
// transport parameters are known), counting the initial ID when
// retire_prior_to is 0 and it is not retired), ProtocolViolation (closed),
// the sticky OutOfMemory.
Error quic_issue_connection_id(QuicConnection& c, uint64_t sequence, ByteSpan connection_id,
                               ByteSpan reset_token, uint64_t retire_prior_to);

// Our connection IDs the peer may address: the initial one (sequence 0)
// unless retired, then the issued ones not retired, by sequence.
struct QuicLocalId {
    uint64_t sequence = 0;
    ByteSpan connection_id;
};
size_t quic_local_id_count(const QuicConnection& c);
QuicLocalId quic_local_id_at(const QuicConnection& c, size_t i);

// Rises by one whenever an ID is issued or the peer retires one.
uint64_t quic_connection_id_generation(const QuicConnection& c);

// Sends with the peer's connection ID `sequence` from now on (one it issued
// with NEW_CONNECTION_ID, not retired). Nothing is sent; the previous ID is
// not retired. Errors: LocalProtocol (unknown or retired sequence).
Error quic_use_peer_connection_id(QuicConnection& c, uint64_t sequence);

// Sends PATH_CHALLENGE with `data` (8 bytes) to `peer_address` (non-empty,
// at most kMaxPeerAddress bytes), made a path when new; its PATH_RESPONSE,
// on whatever path it arrives, validates that path. Errors: ProtocolViolation
// (the same data outstanding for another path; closed), TooLarge (the
// address), OutOfMemory, the table's kinds from sending.
Error quic_challenge_path(QuicConnection& c, ByteSpan peer_address, ByteSpan data);

// The default path's address (where packets go outside a receive); false
// when there is none.
bool quic_default_peer_address(const QuicConnection& c, ByteSpan* address);

// The CONNECTION_CLOSE error code sent for a transport error kind (see the
// table above); false for kinds that send none.
bool quic_transport_error_code(Error e, uint64_t* code);

} // namespace velk
