// Session tickets (RFC 8446 §4.6.1) on both sides.
//
// Server: the application chooses the ticket bytes, lifetime and age_add;
// the handshake writes the NewSessionTicket and derives the ticket's PSK,
// with a nonce no other ticket of the connection has (RFC 8446 §4.6.1). The
// tickets a server process has issued are kept in an IssuedTicketStore,
// which server handshakes consult to accept a PSK and 0-RTT. The store is a
// plain record; whoever shares one between connections also serialises every
// call that touches it (recording, and each server handshake input that may
// read the ClientHello).
//
// Replay (RFC 8446 §8, RFC 9001 §9.2). A captured first flight can only be
// accepted again with the PSK its binder was made with, and only while the
// store holds that PSK under the ticket's bytes. A ticket's entry admits
// 0-RTT once: the mark stays when the same ticket bytes are recorded again,
// and a connection never derives one PSK twice (its nonces are unique). An
// evicted entry, or a ticket never recorded, admits no 0-RTT at all.
//
// Clocks. Issue times and the times of later handshakes are the callers'
// `now` values (microseconds). A ticket issued by one connection is judged
// by another, so every connection sharing a store must use one clock (for
// example a monotonic clock of the process).
//
// Client: the tickets received on a connection, with their PSKs, kept for the
// application to resume with later.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "quic_tls/messages.h"
#include "quic_tls/transport_params.h"

#include <cstddef>
#include <cstdint>

namespace velk {

inline constexpr size_t kMaxIssuedTickets = 64;
inline constexpr size_t kMaxReceivedTickets = 8;
// Tickets one connection may issue: each nonce is remembered to keep them
// unique.
inline constexpr size_t kMaxTicketsPerConnection = 64;
// RFC 8446 §4.6.1: no ticket lives longer than seven days.
inline constexpr uint32_t kMaxTicketLifetime = 604800;
// RFC 9001 §4.6.1: the only max_early_data_size a QUIC ticket may carry.
inline constexpr uint32_t kQuicMaxEarlyData = 0xFFFFFFFF;
// How far (milliseconds) the age a client reports may differ from the age the
// server computes before the ticket is refused (RFC 8446 §8.3).
inline constexpr int32_t kTicketAgeTolerance = 10000;

// The fields of a NewSessionTicket a server sends.
struct TicketToSend {
    uint32_t lifetime = 0; // seconds, at most kMaxTicketLifetime; 0 = never accepted here
    uint32_t age_add = 0;
    ByteSpan nonce;      // 0..255 bytes; empty: the connection chooses one
    ByteSpan ticket;     // 1..4096 bytes
    ByteSpan extensions; // whole extensions (type, length, body), copied verbatim
    // 0-RTT allowed: an early_data extension with kQuicMaxEarlyData follows
    // the caller's extensions.
    bool allow_early_data = false;
};

// Checks the fields of a ticket to send: lifetime at most
// kMaxTicketLifetime; nonce at most 255 bytes; ticket 1 to 4096 bytes; the
// extension bytes plus 8 when early data is allowed at most 4096; the
// extension bytes a sequence of whole extensions with no type twice and no
// early_data (the server writes that one, from allow_early_data).
// Returns Ok or Malformed.
Error ticket_to_send_check(const TicketToSend& t);

// The nonces of the tickets one connection issued (RFC 8446 §4.6.1: unique
// per connection, so that each ticket has a PSK of its own).
struct TicketNonces {
    ByteBuffer used;   // each nonce: a length byte, then the nonce
    size_t count = 0;  // at most kMaxTicketsPerConnection
    uint64_t next = 0; // the next counter value to try
};

// The nonce of the next ticket: `requested` when not empty, else the
// connection's counter as 8 big-endian bytes (written to `counter`, skipping
// values already used). *out borrows `requested` or `counter`.
// Errors: LocalProtocol (`requested` was used already on this connection,
// or kMaxTicketsPerConnection tickets were issued).
Error ticket_nonce_choose(TicketNonces& n, ByteSpan requested, uint8_t counter[8], ByteSpan* out);

// Remembers a nonce (at most 255 bytes) once its ticket is sent. Errors:
// OutOfMemory (nothing remembered).
Error ticket_nonce_remember(TicketNonces& n, ByteSpan nonce);

void ticket_nonces_free(TicketNonces& n);

// What a ticket was issued on, besides its own fields: the issuing
// connection's time and the terms 0-RTT with it is judged against later.
struct TicketTerms {
    uint64_t issue_time_us = 0; // the caller's clock, microseconds
    ByteSpan alpn;              // the protocol agreed on the issuing connection
    // The server's transport parameters as that connection sent them (the
    // limits a client remembers for 0-RTT, RFC 9000 §7.4.1); null: defaults.
    const TransportParameterSet* parameters = nullptr;
};

// One ticket a server has issued.
struct IssuedTicket {
    ByteBuffer ticket;          // the identity a client will present
    uint64_t issue_time_ms = 0; // the issuing connection's time, milliseconds
    uint32_t lifetime = 0;      // seconds
    uint32_t age_add = 0;
    bool allow_early_data = false;
    uint8_t psk[32] = {};
    // A handshake has accepted 0-RTT with it; never cleared (see Replay).
    bool early_data_used = false;
    uint8_t alpn[255] = {};
    uint8_t alpn_len = 0;
    TransportParameterSet parameters; // as the issuing connection sent them
};

// Issued tickets, oldest first, at most kMaxIssuedTickets.
struct IssuedTicketStore {
    IssuedTicket entries[kMaxIssuedTickets];
    size_t count = 0;
};

// Records a ticket sent on `terms` with its PSK. A ticket with lifetime 0
// is not recorded (Ok). An entry with the same ticket bytes is updated in
// place (issue time, lifetime, age_add, early data allowed, PSK, terms); a
// 0-RTT acceptance it recorded stays. Otherwise a new entry is appended, the
// oldest being dropped first when the store is full.
// Errors: Malformed (ticket empty or over 4096 bytes, ALPN over 255 bytes),
// OutOfMemory (store unchanged).
Error ticket_store_record(IssuedTicketStore& store, const TicketToSend& t, const TicketTerms& terms,
                          const uint8_t psk[32]);

// Whether a connection now offering `alpn` under its own transport
// `parameters` may accept 0-RTT with a selected ticket (RFC 9001 §4.6.2):
// the ticket allows it and never admitted 0-RTT, the protocol is the
// ticket's, and none of the limits a client remembered from the ticket's
// connection is larger now (transport_limits_kept).
bool issued_ticket_admits_early_data(const IssuedTicket& t, ByteSpan alpn,
                                     const TransportParameterSet& parameters);

// Whether a ticket may be used at `now_ms` by a client reporting
// `obfuscated_age`: lifetime non-zero, now_ms >= issue time, now_ms − issue
// time <= lifetime × 1000, and |issue time + (obfuscated_age − age_add) −
// now_ms| <= kTicketAgeTolerance in 32-bit signed (wrapping) arithmetic.
bool issued_ticket_fresh(const IssuedTicket& t, uint64_t now_ms, uint32_t obfuscated_age);

// Frees every entry and wipes the PSKs.
void ticket_store_free(IssuedTicketStore& store);

// One ticket a client has received.
struct ReceivedTicket {
    uint32_t lifetime = 0;
    uint32_t age_add = 0;
    ByteBuffer nonce;
    ByteBuffer ticket;
    ByteBuffer extensions; // the raw extension block body
    bool has_max_early_data = false;
    uint32_t max_early_data_size = 0;
    bool has_psk = false;
    uint8_t psk[32] = {};
};

// Received tickets, oldest first, at most kMaxReceivedTickets.
struct ReceivedTickets {
    ReceivedTicket entries[kMaxReceivedTickets];
    size_t count = 0;
};

// Appends copies of a received ticket's fields with its PSK (null: none),
// dropping the oldest first when full. Errors: OutOfMemory (list unchanged).
Error received_tickets_add(ReceivedTickets& list, const NewSessionTicket& t, const uint8_t* psk);

// Frees every entry and wipes the PSKs.
void received_tickets_free(ReceivedTickets& list);

} // namespace velk
