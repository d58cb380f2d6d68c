// An optional per-connection event log in the qlog JSON-SEQ format (RFC 7464
// record separators; qlog 0.3 event names and fields): packets sent and
// received with their frames, packets declared lost, recovery metrics after
// each acknowledgement, keys installed and updated, and the close. The
// transport writes records into a buffer the caller drains (no I/O here);
// a connection without a log holds a null pointer, so the cost when off is
// one branch per event.
//
// Times are the caller's clock (`now`) in milliseconds, with microsecond
// fractions; a client's packets sent before its clock started read 0. No
// secret, key or payload byte is ever written: frames appear as their
// fields and lengths.
#pragma once

#include "common/buffer.h"
#include "common/span.h"
#include "quic/congestion.h"
#include "quic/frames.h"
#include "quic/key_slots.h"
#include "quic/rtt.h"
#include "quic_tls/handshake_io.h"

#include <cstddef>
#include <cstdint>

namespace velk {

// Records held for the caller at most; events beyond are counted and a
// record saying how many were dropped precedes the next one that fits.
inline constexpr size_t kQlogMaxBuffered = size_t(1) << 20;

struct QuicQlog {
    ByteBuffer out;       // whole records: 0x1E, JSON text, 0x0A
    uint64_t dropped = 0; // events not written since the last record
};

// A log whose first record is the qlog header (vantage point `client` or
// server); null when out of memory.
QuicQlog* qlog_new(bool client);
void qlog_free(QuicQlog* log);

// transport:packet_sent / transport:packet_received: the packet's type and
// number, its size on the wire and every frame of `payload` (its plaintext),
// then `padding` bytes of PADDING added after it.
void qlog_packet(QuicQlog& log, uint64_t now, bool sent, PacketKind kind, uint64_t pn,
                 uint64_t size, ByteSpan payload, uint64_t padding);

// recovery:packet_lost, with the threshold that declared it
// ("reordering_threshold", "time_threshold", or none).
void qlog_packet_lost(QuicQlog& log, uint64_t now, PacketSpace space, uint64_t pn,
                      const char* trigger);

// recovery:metrics_updated: the RTT estimate, the window and bytes in flight.
void qlog_metrics(QuicQlog& log, uint64_t now, const RttEstimate& rtt, const CongestionControl& cc);

// security:key_updated: `key_type` (qlog's names, e.g. "server_1rtt_secret"),
// `trigger` ("tls", "local_update", "remote_update") and, for 1-RTT keys, the
// generation (has_generation).
void qlog_key_updated(QuicQlog& log, uint64_t now, const char* key_type, const char* trigger,
                      bool has_generation, uint64_t generation);

// security:key_updated for a traffic secret the handshake released
// (trigger "tls"), named from the side of the connection (`client`).
void qlog_secret_installed(QuicQlog& log, uint64_t now, bool client, TlsLevel level,
                           TlsDirection direction);

// security:key_updated for a 1-RTT key update of one direction (`send`: ours),
// which we started (`remote` false) or followed.
void qlog_one_rtt_updated(QuicQlog& log, uint64_t now, bool client, bool send, bool remote);

// connectivity:connection_closed: who closed ("local" or "remote"), the
// code (transport or application), the reason phrase, and what ended it
// ("clean", "error", "idle_timeout", "stateless_reset", "version_mismatch").
void qlog_connection_closed(QuicQlog& log, uint64_t now, const char* owner, bool application,
                            uint64_t code, ByteSpan reason, const char* trigger);

} // namespace velk
