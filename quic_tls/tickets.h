// Session tickets (RFC 8446 §4.6.1) on both sides.
//
// Server: the application chooses the ticket bytes, lifetime and age_add;
// the handshake writes the NewSessionTicket and derives the ticket's PSK. The
// tickets a server process has issued are kept in an IssuedTicketStore,
// which server handshakes consult to accept a PSK and 0-RTT. The store is a
// plain record; whoever shares one between connections also serialises every
// call that touches it (recording, and each server handshake input that may
// read the ClientHello).
//
// Client: the tickets received on a connection, with their PSKs, kept for the
// application to resume with later.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"
#include "quic_tls/messages.h"

#include <cstddef>
#include <cstdint>

namespace velk {

inline constexpr size_t kMaxIssuedTickets = 64;
inline constexpr size_t kMaxReceivedTickets = 8;
// How far (milliseconds) the age a client reports may differ from the age the
// server computes before the ticket is refused (RFC 8446 §8.3).
inline constexpr int32_t kTicketAgeTolerance = 10000;

// The fields of a NewSessionTicket a server sends.
struct TicketToSend {
    uint32_t lifetime = 0; // seconds; 0 = the ticket is never accepted here
    uint32_t age_add = 0;
    ByteSpan nonce;      // 0..255 bytes
    ByteSpan ticket;     // 1..4096 bytes
    ByteSpan extensions; // whole extensions (type, length, body), copied verbatim
    bool has_max_early_data = false;
    uint32_t max_early_data_size = 0;
};

// Checks the fields of a ticket to send: nonce at most 255 bytes; ticket 1 to
// 4096 bytes; the extension bytes plus 8 when max_early_data_size is given at
// most 4096; the extension bytes a sequence of whole extensions with no type
// twice and, when max_early_data_size is given, no early_data of their own.
// Returns Ok or Malformed.
Error ticket_to_send_check(const TicketToSend& t);

// One ticket a server has issued.
struct IssuedTicket {
    ByteBuffer ticket;          // the identity a client will present
    uint64_t issue_time_ms = 0; // the issuing connection's time, milliseconds
    uint32_t lifetime = 0;      // seconds
    uint32_t age_add = 0;
    bool has_max_early_data = false;
    uint32_t max_early_data_size = 0;
    uint8_t psk[32] = {};
    bool early_data_used = false; // a handshake has accepted 0-RTT with it
};

// Issued tickets, oldest first, at most kMaxIssuedTickets.
struct IssuedTicketStore {
    IssuedTicket entries[kMaxIssuedTickets];
    size_t count = 0;
};

// Records a ticket sent at `now_us` (microseconds) with its PSK. A ticket
// with lifetime 0 is not recorded (Ok). An entry with the same ticket bytes
// is updated in place (issue time, lifetime, age_add, max_early_data_size,
// PSK; its early data counts as unused again); otherwise a new entry is
// appended, the oldest being dropped first when the store is full.
// Errors: Malformed (ticket empty or over 4096 bytes), OutOfMemory (store
// unchanged).
Error ticket_store_record(IssuedTicketStore& store, const TicketToSend& t, uint64_t now_us,
                          const uint8_t psk[32]);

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
