// A C ABI around the handshake engines so that capture.py can drive them
// from Python against aioquic. The fixed inputs are those of
// ../handshake_harness.h (randoms, seeds, connection IDs, default transport
// parameters), so interop_test.cpp can replay the exchange. Not part of any
// build; capture.py says how to compile it.
#include "quic_tls/client_handshake.h"
#include "quic_tls/credentials.h"
#include "quic_tls/server_handshake.h"
#include "quic_tls/tickets.h"
#include <cstring>
#include <vector>
using namespace velk;
// Used three times: the server gets it as both the original destination and the client's source
// ID, and the client gets it as its own ID. Changing a byte changes the messages both sides
// produce.
static const uint8_t kClientCid[8] = {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1};
static const uint8_t kServerCid[5] = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e};
// srv_send_ticket records here and srv_new passes the same store to each server, so a second
// server can resume a session that the first one issued a ticket for.
static IssuedTicketStore g_store; // shared by every server, time 0
// Keeps the configuration alive exactly as long as the handshake that was initialised from it.
struct Srv {
    ServerTlsConfig cfg;
    ServerHandshake hs;
};
struct Cli {
    ClientHandshake hs;
};
extern "C" {
// Returns an opaque handle for the other srv_ calls, or null when the key, the configuration or
// the handshake setup is refused. The scalar carries no length, so the caller must supply 32
// bytes.
void* srv_new(const uint8_t* leaf, size_t leaf_len, const uint8_t* ca, size_t ca_len,
              const uint8_t* scalar) {
    auto* s = new Srv();
    ServerTlsConfigInput in;
    if (credentials_key_from_scalar(ByteSpan(scalar, 32), in.key) != CredentialsResult::Ok)
        return nullptr;
    // TLS wants the server's own certificate first and its issuer after it.
    ByteSpan chain[2] = {ByteSpan(leaf, leaf_len), ByteSpan(ca, ca_len)};
    in.chain = chain;
    in.chain_count = 2;
    ByteBuffer tp;
    transport_parameters_write_defaults(true, tp);
    in.transport_parameters = tp.span();
    in.alpn = ByteSpan("h3", 2);
    // Constant fill bytes make each run produce the same messages. The spans in the input point
    // into these vectors and into tp, so they must live until server_tls_config_build returns.
    std::vector<uint8_t> r(32, 0x52), seed(32, 0x53);
    in.random = ByteSpan(r.data(), 32);
    in.ephemeral_seed = ByteSpan(seed.data(), 32);
    if (server_tls_config_build(in, s->cfg) != CredentialsResult::Ok) return nullptr;
    ServerConnectionIds ids;
    ids.original_destination = ByteSpan(kClientCid, 8);
    ids.local = ByteSpan(kServerCid, 5);
    ids.client_source = ByteSpan(kClientCid, 8);
    // The final 0 is the current time; srv_send_ticket uses the same 0 for its ticket terms, so
    // the ages computed from them do not depend on a clock.
    if (!ok(server_handshake_init(s->hs, s->cfg, ids, &g_store, 0))) return nullptr;
    return s;
}
// The level is the number of a TlsLevel and is cast without a range check; the result is the
// number of the Error.
int srv_feed(void* p, int level, const uint8_t* b, size_t n) {
    return int(server_handshake_receive(static_cast<Srv*>(p)->hs, TlsLevel(level), ByteSpan(b, n)));
}
size_t srv_take(void* p, int level, uint8_t* out, size_t cap) {
    auto& io = static_cast<Srv*>(p)->hs.io;
    ByteSpan q = handshake_io_to_send(io, TlsLevel(level));
    // With 1500 bytes queued and a cap of 1200, n is 1200 and only those 1200 are reported as
    // sent.
    size_t n = q.len < cap ? q.len : cap;
    memcpy(out, q.ptr, n);
    // Comes after the copy, because q is a view of the queue that this call advances.
    handshake_io_sent(io, TlsLevel(level), n);
    return n;
}
int srv_state(void* p) {
    return int(static_cast<Srv*>(p)->hs.state);
}
// Yields one secret per call and 0 when there is none, leaving the outputs untouched, so the
// caller loops until 0. The buffer must hold 32 bytes.
int srv_secret(void* p, int* level, int* dir, uint8_t* out) {
    TlsSecret s;
    if (!handshake_io_next_secret(static_cast<Srv*>(p)->hs.io, &s)) return 0;
    *level = int(s.level);
    *dir = int(s.direction);
    memcpy(out, s.secret, 32);
    return 1;
}
int srv_send_ticket(void* p, const uint8_t* ticket, size_t ticket_len, uint32_t lifetime,
                    uint32_t age_add, const uint8_t* nonce, size_t nonce_len,
                    uint32_t max_early_data) {
    TicketToSend t;
    t.ticket = ByteSpan(ticket, ticket_len);
    t.lifetime = lifetime;
    t.age_add = age_add;
    t.nonce = ByteSpan(nonce, nonce_len);
    // Just zero or nonzero counts here: 1 and 0xffffffff have the same effect.
    t.allow_early_data = max_early_data != 0;
    uint8_t psk[32];
    ServerHandshake& hs = static_cast<Srv*>(p)->hs;
    Error e = server_handshake_send_ticket(hs, t, psk);
    // Recorded only after a successful send, with the same t and the psk that the send filled in,
    // so that the store matches what the client received.
    if (ok(e)) e = ticket_store_record(g_store, t, server_handshake_ticket_terms(hs, 0), psk);
    return int(e);
}
int srv_psk_selected(void* p) {
    return static_cast<Srv*>(p)->hs.psk_selected;
}
int srv_early_data(void* p) {
    return static_cast<Srv*>(p)->hs.early_data_accepted;
}
void* cli_new_resuming(const uint8_t* pin, size_t pin_len, const uint8_t* identity,
                       size_t identity_len, const uint8_t* psk, uint32_t obfuscated_age,
                       int early_data);
void* cli_new(const uint8_t* pin, size_t pin_len) {
    // A null identity selects a full handshake; the remaining arguments are then never read.
    return cli_new_resuming(pin, pin_len, nullptr, 0, nullptr, 0, 0);
}
// Returns the ticket's length, or 0 once i reaches the count, so Python can step i from 0 until it
// gets 0. No capacity is passed: the ticket buffer must fit the whole ticket and psk needs 32
// bytes.
size_t cli_ticket(void* p, size_t i, uint8_t* ticket, uint8_t* psk, uint32_t* age_add) {
    const ReceivedTickets& l = static_cast<Cli*>(p)->hs.tickets;
    if (i >= l.count) return 0;
    memcpy(ticket, l.entries[i].ticket.data, l.entries[i].ticket.len);
    memcpy(psk, l.entries[i].psk, 32);
    *age_add = l.entries[i].age_add;
    return l.entries[i].ticket.len;
}
int cli_psk_accepted(void* p) {
    return static_cast<Cli*>(p)->hs.psk_accepted;
}
int cli_early_data(void* p) {
    return static_cast<Cli*>(p)->hs.early_data_accepted;
}
void* cli_new_resuming(const uint8_t* pin, size_t pin_len, const uint8_t* identity,
                       size_t identity_len, const uint8_t* psk, uint32_t obfuscated_age,
                       int early_data) {
    auto* c = new Cli();
    ByteBuffer tp;
    transport_parameters_write_defaults(false, tp);
    std::vector<uint8_t> r(32, 0x43), seed(32, 0x44);
    ClientTlsConfig cfg;
    cfg.random = ByteSpan(r.data(), 32);
    cfg.ephemeral_seed = ByteSpan(seed.data(), 32);
    cfg.server_name = ByteSpan("localhost", 9);
    cfg.alpn = ByteSpan("h3", 2);
    cfg.transport_parameters = tp.span();
    cfg.connection_id = ByteSpan(kClientCid, 8);
    cfg.server_certificate = ByteSpan(pin, pin_len);
    // The identity alone decides whether to resume. When it is given, psk must point to 32 bytes.
    if (identity) {
        cfg.resuming = true;
        cfg.resumption = {ByteSpan(identity, identity_len), ByteSpan(psk, 32), obfuscated_age,
                          early_data != 0};
    }
    if (!ok(client_handshake_init(c->hs, cfg))) return nullptr;
    // Both IDs are fixed in advance, so the server's can be set here, before any server message is
    // fed in.
    client_handshake_set_server_connection_id(c->hs, ByteSpan(kServerCid, 5));
    return c;
}
int cli_feed(void* p, int level, const uint8_t* b, size_t n) {
    return int(client_handshake_receive(static_cast<Cli*>(p)->hs, TlsLevel(level), ByteSpan(b, n)));
}
size_t cli_take(void* p, int level, uint8_t* out, size_t cap) {
    auto& io = static_cast<Cli*>(p)->hs.io;
    ByteSpan q = handshake_io_to_send(io, TlsLevel(level));
    // Same partial take as srv_take: what exceeds cap is not reported as sent.
    size_t n = q.len < cap ? q.len : cap;
    memcpy(out, q.ptr, n);
    handshake_io_sent(io, TlsLevel(level), n);
    return n;
}
int cli_state(void* p) {
    return int(static_cast<Cli*>(p)->hs.state);
}
int cli_secret(void* p, int* level, int* dir, uint8_t* out) {
    TlsSecret s;
    if (!handshake_io_next_secret(static_cast<Cli*>(p)->hs.io, &s)) return 0;
    *level = int(s.level);
    *dir = int(s.direction);
    memcpy(out, s.secret, 32);
    return 1;
}
}
