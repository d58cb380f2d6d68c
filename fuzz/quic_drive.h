// Shared by the quic_server_receive and quic_client_receive fuzz targets: a
// deterministic velk server configuration and client, a handshake between
// them in memory, the input format and the checks made after every datagram.
//
// Input: a mode byte (bit 0: the datagrams go to a connection that has
// completed the handshake; otherwise to a fresh one), then datagrams, each a
// 2-byte big-endian length and that many bytes (the last one may be cut
// short: it takes what is left). A fresh server is made from the first
// datagram. The server signs with the key of seed 0x07 and zeros and sends
// its raw public key; the client is pinned to it. Clock: 1 s, +1 ms per
// datagram. After every datagram the connection's application acts on the
// stream layer (app_step) and flushes: the stream paths run both ways.
#pragma once

#include "quic/connection.h"
#include "quic/streams.h"
#include "quic_tls/credentials.h"
#include "quic_tls/signing_key.h"
#include "quic_tls/transport_params.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quic_fuzz {

using namespace velk;

using Datagram = std::vector<uint8_t>;

// The deterministic server configuration: the key of seed 0x07 and zeros,
// its raw public key as the "certificate", default transport parameters.
inline void build_server_config(ServerTlsConfig& out) {
    const uint8_t seed[32] = {7}, random[32] = {8};
    ServerTlsConfigInput in;
    if (!ok(signing_key_from_seed(seed, in.key))) std::abort();
    in.raw_public_key = true;
    ByteBuffer params;
    if (!ok(transport_parameters_write_defaults(true, params))) std::abort();
    in.transport_parameters = params.span();
    in.random = ByteSpan(random, 32);
    in.ephemeral_seed = ByteSpan(seed, 32);
    if (server_tls_config_build(in, out) != CredentialsResult::Ok) std::abort();
}

struct Setup {
    ServerTlsConfig config;
    SigningKey key;
    ByteBuffer client_params;
    Setup() {
        const uint8_t seed[32] = {7};
        build_server_config(config);
        if (!ok(signing_key_from_seed(seed, key)) ||
            !ok(transport_parameters_write_defaults(false, client_params)))
            std::abort();
    }
};

inline Setup& setup() {
    static Setup s;
    return s;
}

inline QuicConnection* make_client() {
    static const uint8_t cid[8] = {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1};
    const uint8_t random[32] = {3}, seed[32] = {4};
    QuicClientConfig c;
    c.tls.random = ByteSpan(random, 32);
    c.tls.ephemeral_seed = ByteSpan(seed, 32);
    c.tls.transport_parameters = setup().client_params.span();
    c.tls.connection_id = ByteSpan(cid, 8);
    c.tls.server_certificate = ByteSpan(setup().key.public_point, 65);
    QuicConnection* out = nullptr;
    if (!ok(quic_client_create(c, 1000000, &out))) std::abort();
    return out;
}

inline Error make_server(ByteSpan first, QuicConnection** out) {
    QuicServerConfig s;
    s.tls = &setup().config;
    return quic_server_create(s, first, 1000000, out);
}

// Everything `c` queued, in order; the queue is emptied.
inline std::vector<Datagram> drain(QuicConnection& c) {
    std::vector<Datagram> out;
    for (size_t i = 0; i < quic_outgoing_count(c); i++) {
        const ByteSpan d = quic_outgoing_at(c, i).data;
        out.emplace_back(d.ptr, d.ptr + d.len);
    }
    quic_outgoing_clear(c);
    return out;
}

// Runs the handshake to confirmation on both sides; the datagrams each
// side sent are appended to the lists (may be null).
inline void handshake(QuicConnection** client, QuicConnection** server,
                      std::vector<Datagram>* client_sent, std::vector<Datagram>* server_sent) {
    *client = make_client();
    *server = nullptr;
    for (int round = 0; round < 8; round++) {
        std::vector<Datagram> to_server = drain(**client);
        if (!*server && !to_server.empty() &&
            !ok(make_server(ByteSpan(to_server[0].data(), to_server[0].size()), server)))
            std::abort();
        for (const auto& d : to_server) {
            if (!ok(quic_receive_datagram(**server, ByteSpan(d.data(), d.size()), 1000000, {})))
                std::abort();
            if (client_sent) client_sent->push_back(d);
        }
        std::vector<Datagram> to_client = drain(**server);
        for (const auto& d : to_client) {
            if (!ok(quic_receive_datagram(**client, ByteSpan(d.data(), d.size()), 1000000, {})))
                std::abort();
            if (server_sent) server_sent->push_back(d);
        }
        if (to_server.empty() && to_client.empty()) break;
    }
    if (!quic_handshake_confirmed(**client) || !quic_handshake_confirmed(**server)) std::abort();
}

// Splits the input after the mode byte into datagrams.
inline std::vector<ByteSpan> datagrams_of(const uint8_t* data, size_t size) {
    std::vector<ByteSpan> out;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        out.emplace_back(data + at, n);
        at += n;
    }
    return out;
}

// What must hold after every datagram: the result is one of the kinds a
// receive may report, an error leaves the connection closed, a closed
// connection refuses further datagrams, the queue stays bounded, a server
// keeps to three times what it received before validation, and every
// client Initial is at least 1200 bytes.
inline void check(QuicConnection& c, Error e, bool was_closed) {
    switch (e) {
    case Error::Ok:
        break;
    case Error::ProtocolViolation:
    case Error::TransportParameterError:
    case Error::CryptoBufferExceeded:
    case Error::KeyUpdateError:
    case Error::ConnectionIdLimitError:
    case Error::StreamStateError:
    case Error::StreamLimitError:
    case Error::FlowControlError:
    case Error::FinalSizeError:
    case Error::CryptoError: // a failed TLS handshake: CRYPTO_ERROR with its alert
    case Error::OutOfMemory:
        if (!quic_is_closed(c)) std::abort();
        break;
    default:
        std::abort();
    }
    if (was_closed && (e != Error::ProtocolViolation || quic_outgoing_count(c) != 0)) std::abort();
    if (c.out.bytes.len > kMaxQueuedDatagramBytes) std::abort();
    if (c.role == QuicRole::Server && !c.address_validated && c.bytes_sent > 3 * c.bytes_received)
        std::abort();
    // Every address the server has not validated gets at most three times
    // what came from it; the tables stay within their bounds.
    for (const QuicPath& p : c.paths)
        if (c.role == QuicRole::Server && p.used && !p.validated && p.sent > 3 * p.received)
            std::abort();
    if (c.default_path >= int(kMaxPaths) || c.owed_retirement_count > kMaxOwedRetirements ||
        c.local_id_count > kMaxLocalConnectionIds || c.peer_cid_count > kMaxPeerConnectionIds)
        std::abort();
    if (c.role == QuicRole::Client) {
        for (size_t i = 0; i < quic_outgoing_count(c); i++) {
            const ByteSpan d = quic_outgoing_at(c, i).data;
            if (d.len < 1200 && (d[0] & 0xF0) == 0xC0) std::abort();
        }
    }
}

// What an application does with what arrived, chosen by the stream index so
// that every path runs: every notice handed out; most streams read (taken
// and consumed, a third only half-consumed), every fifth one's input
// discarded with STOP_SENDING; a peer's request answered once its FIN is in
// (every seventh one reset instead), and a few bytes written on a local
// stream of each direction. Then a flush, checked like a receive.
inline void app_step(QuicConnection& c) {
    QuicStreamNotice n;
    while (quic_stream_next_notice(c, &n)) {
        const uint64_t id = n.stream_id, index = id >> 2;
        if (index % 5 == 4) {
            quic_stream_stop_sending(c, id, 0x10c);
            quic_stream_discard_input(c, id);
            continue;
        }
        ByteSpan got;
        bool fin = false;
        quic_stream_peek(c, id, &got, &fin);
        const uint64_t len = got.len;
        quic_stream_take(c, id, len);
        quic_stream_consume(c, id, index % 3 == 2 ? len / 2 : len);
        if (fin && !quic_stream_is_uni(id) && !quic_stream_is_local(c, id)) {
            if (index % 7 == 6)
                quic_stream_reset(c, id, 0x10b);
            else
                quic_stream_write(c, id, ByteSpan("response", 8), true);
        }
    }
    const uint64_t bidi = quic_next_local_stream_index(c, false);
    const uint64_t first = c.role == QuicRole::Server ? 1 : 0;
    if (bidi < 4) quic_stream_write(c, (bidi << 2) | first, ByteSpan("request", 7), bidi % 2 == 0);
    if (quic_next_local_stream_index(c, true) == 0)
        quic_stream_write(c, 2 | first, ByteSpan("control", 7), false);
    if (quic_is_closed(c)) return;
    const Error e = quic_flush(c);
    if (!ok(e)) check(c, e, false);
}

// Feeds the datagrams to `c`, checking after each.
// Peer addresses a datagram may come from when the input asks for them:
// pairs of datagrams from each in turn, so that paths are made, validated
// and moved between.
inline ByteSpan peer_address_of(size_t i) {
    static const char* const kAddresses[] = {"192.0.2.1:443", "192.0.2.1:4444", "203.0.113.5:80"};
    const char* a = kAddresses[(i >> 1) % 3];
    return ByteSpan(a, std::strlen(a));
}

// Feeds the datagrams in turn (with peer addresses when `addresses`),
// checking each result and acting as the application after each.
inline void feed(QuicConnection& c, const std::vector<ByteSpan>& ds, bool addresses = false) {
    uint64_t now = 1000000;
    for (size_t i = 0; i < ds.size(); i++) {
        const ByteSpan d = ds[i];
        const bool was_closed = quic_is_closed(c);
        now += 1000;
        Error e = quic_receive_datagram(c, d, now, addresses ? peer_address_of(i) : ByteSpan());
        check(c, e, was_closed);
        app_step(c);
        drain(c);
        uint64_t deadline;
        if (quic_next_timeout(c, &deadline) && deadline <= now + 5000000) {
            const bool closed = quic_is_closed(c);
            e = quic_handle_timeout(c, deadline);
            check(c, e, closed);
            drain(c);
        }
    }
}

} // namespace quic_fuzz
