/*
 * Keeps the session-ticket state of both ends of a connection: tickets a server has issued, nonces
 * it has used, and tickets a client has received. For sending, ticket_to_send_check vets the
 * fields, ticket_nonce_choose picks a nonce without recording it, and ticket_nonce_remember
 * records it once the message is ready. ticket_store_record then files the ticket, and later
 * handshakes query that entry for freshness and 0-RTT. Both ticket lists are ordered arrays that
 * drop entry 0 when full.
 */
#include "quic_tls/tickets.h"

#include "common/wire_reader.h"
#include "crypto/crypto.h"

#include <cstring>
#include <utility>

namespace velk {

namespace {

bool copy_into(ByteBuffer& b, ByteSpan s) {
    return s.empty() || buffer_append(b, s);
}

void issued_clear(IssuedTicket& e) {
    buffer_free(e.ticket);
    secure_zero(e.psk, sizeof e.psk);
    e = IssuedTicket();
}

void received_clear(ReceivedTicket& e) {
    buffer_free(e.nonce);
    buffer_free(e.ticket);
    buffer_free(e.extensions);
    secure_zero(e.psk, sizeof e.psk);
    e = ReceivedTicket();
}

} // namespace

Error ticket_to_send_check(const TicketToSend& t) {
    // The 8 bytes set aside are the early_data extension that allow_early_data adds: type (2),
    // length (2) and a 4-byte value.
    if (t.lifetime > kMaxTicketLifetime || t.nonce.len > 255 || t.ticket.empty() ||
        t.ticket.len > kMaxTicketLength ||
        t.extensions.len + (t.allow_early_data ? 8 : 0) > kMaxTicketExtensionsLength)
        return Error::Malformed;
    // RFC 8446 §4.2: no extension type twice in one block.
    uint64_t seen[1024] = {};
    WireReader r(t.extensions);
    while (!r.at_end()) {
        uint16_t type;
        ByteSpan body;
        if (!r.u16(&type) || !r.vec(2, &body)) return Error::Malformed;
        // One bit for each of the 65536 possible types: 1024 words of 64 bits. Type 130 lands in
        // word 2, bit 2.
        uint64_t& word = seen[type >> 6];
        const uint64_t bit = uint64_t(1) << (type & 63);
        if (word & bit) return Error::Malformed;
        word |= bit;
        // RFC 9001 §4.6.1: early_data carries one value in QUIC; it is
        // written from allow_early_data, never taken from the caller.
        if (type == kExtEarlyData) return Error::Malformed;
    }
    return Error::Ok;
}

namespace {

// `used` holds each nonce behind a one-byte length, so nonces of different lengths never match
// across a boundary.
bool nonce_used(const TicketNonces& n, ByteSpan nonce) {
    WireReader r(n.used.span());
    ByteSpan one;
    while (r.vec(1, &one))
        if (span_eq(one, nonce)) return true;
    return false;
}

} // namespace

Error ticket_nonce_choose(TicketNonces& n, ByteSpan requested, uint8_t counter[8], ByteSpan* out) {
    // The count rises only in ticket_nonce_remember, so a send that fails after this point does
    // not use up the allowance.
    if (n.count >= kMaxTicketsPerConnection) return Error::LocalProtocol;
    if (!requested.empty()) {
        if (nonce_used(n, requested)) return Error::LocalProtocol;
        *out = requested;
        return Error::Ok;
    }
    // At most kMaxTicketsPerConnection values are taken: a free one is near.
    for (;; n.next++) {
        // Big-endian: a counter of 258 ends in the bytes 01 02. A value the caller already used as
        // an explicit nonce is skipped.
        for (int i = 0; i < 8; i++)
            counter[i] = uint8_t(n.next >> (56 - 8 * i));
        if (!nonce_used(n, ByteSpan(counter, 8))) break;
    }
    // Steps past the value handed out, so it is not offered again even if this send fails.
    n.next++;
    *out = ByteSpan(counter, 8);
    return Error::Ok;
}

Error ticket_nonce_remember(TicketNonces& n, ByteSpan nonce) {
    if (nonce.len > 255) return Error::Malformed;
    const uint8_t len = uint8_t(nonce.len);
    // Room for the length byte and the nonce is reserved together, so running out of memory cannot
    // leave half a record in the list.
    if (!buffer_reserve(n.used, 1 + nonce.len)) return Error::OutOfMemory;
    buffer_append(n.used, ByteSpan(&len, 1));
    if (!nonce.empty()) buffer_append(n.used, nonce);
    n.count++;
    return Error::Ok;
}

void ticket_nonces_free(TicketNonces& n) {
    buffer_free(n.used);
    n = TicketNonces();
}

Error ticket_store_record(IssuedTicketStore& store, const TicketToSend& t, const TicketTerms& terms,
                          const uint8_t psk[32]) {
    if (t.ticket.empty() || t.ticket.len > kMaxTicketLength || terms.alpn.len > 255)
        return Error::Malformed;
    // A zero lifetime means the ticket is not to be used, so it is not stored and this counts as
    // success.
    if (t.lifetime == 0) return Error::Ok;
    IssuedTicket* slot = nullptr;
    // A ticket with the same bytes is updated in place, keeping its position in the store.
    for (size_t i = 0; i < store.count && !slot; i++)
        if (span_eq(store.entries[i].ticket.span(), t.ticket)) slot = &store.entries[i];
    if (!slot) {
        // The copy is made before anything is evicted, so an allocation failure leaves the store
        // as it was.
        IssuedTicket fresh;
        if (!copy_into(fresh.ticket, t.ticket)) return Error::OutOfMemory;
        if (store.count == kMaxIssuedTickets) {
            issued_clear(store.entries[0]);
            for (size_t i = 1; i < store.count; i++)
                store.entries[i - 1] = std::move(store.entries[i]);
            store.count--;
        }
        slot = &store.entries[store.count++];
        *slot = std::move(fresh);
    }
    slot->issue_time_ms = terms.issue_time_us / 1000;
    slot->lifetime = t.lifetime;
    slot->age_add = t.age_add;
    slot->allow_early_data = t.allow_early_data;
    std::memcpy(slot->psk, psk, 32);
    // early_data_used stays: the ticket's bytes admitted 0-RTT once already.
    if (!terms.alpn.empty()) std::memcpy(slot->alpn, terms.alpn.ptr, terms.alpn.len);
    // The cast cannot truncate, since names over 255 bytes were refused above.
    slot->alpn_len = uint8_t(terms.alpn.len);
    slot->parameters = terms.parameters ? *terms.parameters : TransportParameterSet();
    return Error::Ok;
}

bool issued_ticket_admits_early_data(const IssuedTicket& t, ByteSpan alpn,
                                     const TransportParameterSet& parameters) {
    // Each ticket admits 0-RTT once, under the same ALPN, with its remembered parameters checked
    // against the current ones. A false result rules out only early data; the PSK can still be
    // used.
    return t.allow_early_data && !t.early_data_used &&
           span_eq(ByteSpan(t.alpn, t.alpn_len), alpn) &&
           transport_limits_kept(t.parameters, parameters);
}

bool issued_ticket_fresh(const IssuedTicket& t, uint64_t now_ms, uint32_t obfuscated_age) {
    if (t.lifetime == 0 || now_ms < t.issue_time_ms) return false;
    // The 64-bit product cannot wrap for any 32-bit lifetime. A ticket exactly at its lifetime
    // still passes.
    if (now_ms - t.issue_time_ms > uint64_t(t.lifetime) * 1000) return false;
    // RFC 8446 §4.2.11.1: the client's view of the age is obfuscated_age −
    // age_add (mod 2^32); compare it with ours, wrapping at 32 bits.
    const uint32_t client_age = obfuscated_age - t.age_add;
    // The issue time plus the client's age, less our time. Issued at 1000, now 6000, age_add 10
    // and a reported 4910 give an age of 4900 and a skew of -100 ms; the signed cast turns the
    // wrapped difference negative.
    const uint32_t diff = uint32_t(t.issue_time_ms) + client_age - uint32_t(now_ms);
    const int32_t skew = int32_t(diff);
    return skew >= -kTicketAgeTolerance && skew <= kTicketAgeTolerance;
}

void ticket_store_free(IssuedTicketStore& store) {
    for (size_t i = 0; i < store.count; i++)
        issued_clear(store.entries[i]);
    store.count = 0;
}

Error received_tickets_add(ReceivedTickets& list, const NewSessionTicket& t, const uint8_t* psk) {
    ReceivedTicket e;
    if (!copy_into(e.nonce, t.nonce) || !copy_into(e.ticket, t.ticket) ||
        !copy_into(e.extensions, t.extensions)) {
        // Some of the copies may have succeeded, so whatever was allocated is released here.
        received_clear(e);
        return Error::OutOfMemory;
    }
    e.lifetime = t.lifetime;
    e.age_add = t.age_add;
    e.has_max_early_data = t.has_max_early_data;
    e.max_early_data_size = t.max_early_data_size;
    // A null `psk` is allowed: the ticket is kept with has_psk false.
    e.has_psk = psk != nullptr;
    if (psk) std::memcpy(e.psk, psk, 32);
    if (list.count == kMaxReceivedTickets) {
        received_clear(list.entries[0]);
        for (size_t i = 1; i < list.count; i++)
            list.entries[i - 1] = std::move(list.entries[i]);
        list.count--;
    }
    list.entries[list.count++] = std::move(e);
    // Moving an array member copies its bytes, so the local still holds the PSK and must be wiped.
    secure_zero(e.psk, sizeof e.psk);
    return Error::Ok;
}

void received_tickets_free(ReceivedTickets& list) {
    for (size_t i = 0; i < list.count; i++)
        received_clear(list.entries[i]);
    list.count = 0;
}

} // namespace velk
