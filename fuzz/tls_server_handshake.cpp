// Fuzz a fresh server handshake with ClientHello bytes at the Initial level.
// Input: one byte giving the piece size the bytes are fed in (0: all at
// once), then the CRYPTO bytes. The server accepts a configured PSK
// ("fuzz-psk", key 32 × 0x11) and one issued ticket ("fuzz-ticket", key
// 32 × 0x22, 0-RTT allowed), so PSK, binder and early-data paths are reached
// by seeds that carry valid binders.
//
// Whatever the input: an error leaves nothing queued and no secret; a
// success leaves exactly one ServerHello at Initial, the server's flight at
// Handshake (without Certificate and CertificateVerify exactly when a PSK was
// selected) and the secrets of the levels reached.
#include "quic_tls/credentials.h"
#include "quic_tls/messages.h"
#include "quic_tls/server_handshake.h"
#include "quic_tls/tickets.h"
#include "quic_tls/transport_params.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velk;

namespace {

const uint8_t kClientCid[8] = {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1};
const uint8_t kServerCid[5] = {0x5e, 0x5e, 0x5e, 0x5e, 0x5e};
const char kTicket[] = "fuzz-ticket";

struct Setup {
    ServerTlsConfig config;
    IssuedTicketStore store;

    Setup() {
        uint8_t seed[32] = {7}, random[32] = {8}, psk[32];
        ServerTlsConfigInput in;
        if (!ok(signing_key_from_seed(seed, in.key))) std::abort();
        in.raw_public_key = true;
        ByteBuffer params;
        if (!ok(transport_parameters_write_defaults(true, params))) std::abort();
        in.transport_parameters = params.span();
        in.has_psk = true;
        std::memset(psk, 0x11, 32);
        in.psk = {ByteSpan("fuzz-psk", 8), ByteSpan(psk, 32)};
        in.random = ByteSpan(random, 32);
        in.ephemeral_seed = ByteSpan(seed, 32);
        if (server_tls_config_build(in, config) != CredentialsResult::Ok) std::abort();
        TicketToSend t;
        t.ticket = ByteSpan(kTicket, sizeof kTicket - 1);
        t.lifetime = kMaxTicketLifetime;
        t.allow_early_data = true;
        std::memset(psk, 0x22, 32);
        const TransportParameterSet defaults = transport_parameters_defaults(true);
        TicketTerms terms;
        terms.alpn = ByteSpan("h3", 2);
        terms.parameters = &defaults;
        if (!ok(ticket_store_record(store, t, terms, psk))) std::abort();
    }
};

std::vector<int> types_of(ByteSpan in) {
    std::vector<int> types;
    HandshakeMessage m;
    while (handshake_message_next(in, &m)) {
        types.push_back(m.type);
        in = in.from(m.message.len);
    }
    if (!in.empty()) std::abort();
    return types;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    setup.store.entries[0].early_data_used = false;
    const size_t piece = data[0] ? data[0] : size;
    ByteSpan in(data + 1, size - 1);

    ServerConnectionIds ids;
    ids.original_destination = ByteSpan(kClientCid, 8);
    ids.local = ByteSpan(kServerCid, 5);
    ids.client_source = ByteSpan(kClientCid, 8);
    ServerHandshake hs;
    if (!ok(server_handshake_init(hs, setup.config, ids, &setup.store, 0))) std::abort();
    Error e = Error::Ok;
    for (uint64_t at = 0; at < in.len && ok(e); at += piece) {
        const uint64_t n = piece < in.len - at ? piece : in.len - at;
        e = server_handshake_receive(hs, TlsLevel::Initial, in.sub(at, n));
    }
    const ByteSpan initial = handshake_io_to_send(hs.io, TlsLevel::Initial);
    const ByteSpan handshake = handshake_io_to_send(hs.io, TlsLevel::Handshake);
    if (!ok(e)) {
        if (e != Error::ProtocolViolation && e != Error::TransportParameterError &&
            e != Error::OutOfMemory)
            std::abort();
        // A refused ClientHello leaves nothing behind; bytes after an
        // accepted one fail the handshake after its flight was queued.
        if (hs.state == ServerHandshakeState::WaitClientHello &&
            (!initial.empty() || !handshake.empty() || hs.io.secret_count != 0))
            std::abort();
        // Refused for good.
        if (server_handshake_receive(hs, TlsLevel::Initial, ByteSpan()) != e) std::abort();
    }
    if (hs.state == ServerHandshakeState::WaitClientFinished) {
        HandshakeMessage m;
        ServerHello sh;
        if (!handshake_message_next(initial, &m) || m.message.len != initial.len ||
            !ok(server_hello_read(m.body, &sh)) || sh.has_pre_shared_key != hs.psk_selected)
            std::abort();
        const std::vector<int> full = {8, 11, 15, 20}, psk = {8, 20};
        if (types_of(handshake) != (hs.psk_selected ? psk : full)) std::abort();
        if (hs.io.secret_count != (hs.early_data_accepted ? 5u : 4u)) std::abort();
        if (hs.early_data_accepted && !setup.store.entries[0].early_data_used) std::abort();
    } else if (!initial.empty() || !handshake.empty()) {
        std::abort();
    }
    server_handshake_free(hs);
    return 0;
}
