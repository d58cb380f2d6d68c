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
    if (t.nonce.len > 255 || t.ticket.empty() || t.ticket.len > kMaxTicketLength ||
        t.extensions.len + (t.has_max_early_data ? 8 : 0) > kMaxTicketExtensionsLength)
        return Error::Malformed;
    // RFC 8446 §4.2: no extension type twice in one block.
    uint64_t seen[1024] = {};
    WireReader r(t.extensions);
    while (!r.at_end()) {
        uint16_t type;
        ByteSpan body;
        if (!r.u16(&type) || !r.vec(2, &body)) return Error::Malformed;
        uint64_t& word = seen[type >> 6];
        const uint64_t bit = uint64_t(1) << (type & 63);
        if (word & bit) return Error::Malformed;
        word |= bit;
        if (type == kExtEarlyData && t.has_max_early_data) return Error::Malformed;
    }
    return Error::Ok;
}

Error ticket_store_record(IssuedTicketStore& store, const TicketToSend& t, uint64_t now_us,
                          const uint8_t psk[32]) {
    if (t.ticket.empty() || t.ticket.len > kMaxTicketLength) return Error::Malformed;
    if (t.lifetime == 0) return Error::Ok;
    IssuedTicket* slot = nullptr;
    for (size_t i = 0; i < store.count && !slot; i++)
        if (span_eq(store.entries[i].ticket.span(), t.ticket)) slot = &store.entries[i];
    if (!slot) {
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
    slot->issue_time_ms = now_us / 1000;
    slot->lifetime = t.lifetime;
    slot->age_add = t.age_add;
    slot->has_max_early_data = t.has_max_early_data;
    slot->max_early_data_size = t.has_max_early_data ? t.max_early_data_size : 0;
    std::memcpy(slot->psk, psk, 32);
    slot->early_data_used = false;
    return Error::Ok;
}

bool issued_ticket_fresh(const IssuedTicket& t, uint64_t now_ms, uint32_t obfuscated_age) {
    if (t.lifetime == 0 || now_ms < t.issue_time_ms) return false;
    if (now_ms - t.issue_time_ms > uint64_t(t.lifetime) * 1000) return false;
    // RFC 8446 §4.2.11.1: the client's view of the age is obfuscated_age −
    // age_add (mod 2^32); compare it with ours, wrapping at 32 bits.
    const uint32_t client_age = obfuscated_age - t.age_add;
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
        received_clear(e);
        return Error::OutOfMemory;
    }
    e.lifetime = t.lifetime;
    e.age_add = t.age_add;
    e.has_max_early_data = t.has_max_early_data;
    e.max_early_data_size = t.max_early_data_size;
    e.has_psk = psk != nullptr;
    if (psk) std::memcpy(e.psk, psk, 32);
    if (list.count == kMaxReceivedTickets) {
        received_clear(list.entries[0]);
        for (size_t i = 1; i < list.count; i++)
            list.entries[i - 1] = std::move(list.entries[i]);
        list.count--;
    }
    list.entries[list.count++] = std::move(e);
    secure_zero(e.psk, sizeof e.psk);
    return Error::Ok;
}

void received_tickets_free(ReceivedTickets& list) {
    for (size_t i = 0; i < list.count; i++)
        received_clear(list.entries[i]);
    list.count = 0;
}

} // namespace velk
