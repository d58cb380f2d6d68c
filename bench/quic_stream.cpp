// QUIC stream throughput in memory: a velk client and a velk server complete
// a handshake, the client sends a request on stream 0 and the server answers
// with one response body (64 MiB by default) and FIN. The datagrams each side
// queues go straight to the other; the client takes and consumes every byte
// as it arrives, acknowledges every packet (as the transport does) and sends
// its credit updates. Reported: MB/s of response body (MB = 10^6 bytes) over
// the whole exchange, both sides' work on one thread (sealing, opening,
// framing, acknowledgements, flow control), the datagrams each way, and the
// heap allocations made per data packet once the transfer is under way.
// Beside it, the cryptographic floor of the same traffic: as many 1-RTT
// packets of the same average sizes each way, sealed and opened with the
// same packet-protection code and nothing else, as MB/s of response body.
//
// The server either writes the whole body at once, or streams it: 256 KiB
// more whenever less than 256 KiB waits unsent (quic_stream_send_state), as
// a server relaying a large body does. Two window settings: the transport's
// default receive windows (client: 64 KiB per connection, 256 KiB per
// stream) and 16 MiB windows.
//
// The best of several rounds is reported, which keeps the figure steady on a
// machine shared with other work.
//
// Usage: bench_quic_stream [MiB, default 64] [rounds, default 3] [at-once|streamed]
#include "bench/alloc_count.h"
#include "bench/packet_seal.h"
#include "quic/connection.h"
#include "quic/protection.h"
#include "quic/streams.h"
#include "quic_tls/credentials.h"
#include "quic_tls/signing_key.h"
#include "quic_tls/transport_params.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace velk;

namespace {

using Clock = std::chrono::steady_clock;

void must(bool cond, const char* what) {
    if (!cond) {
        std::fprintf(stderr, "bench_quic_stream: %s failed\n", what);
        std::exit(2);
    }
}

struct Setup {
    ServerTlsConfig config;
    SigningKey key;
    ByteBuffer server_params, client_params;
};

// `window` 0: the default parameters of each role.
void make_setup(Setup& s, uint64_t window) {
    const uint8_t seed[32] = {7}, random[32] = {8};
    ServerTlsConfigInput in;
    must(ok(signing_key_from_seed(seed, in.key)) && ok(signing_key_from_seed(seed, s.key)), "key");
    in.raw_public_key = true;
    TransportParameterSet sp = transport_parameters_defaults(true);
    TransportParameterSet cp = transport_parameters_defaults(false);
    if (window) {
        for (TransportParameterSet* p : {&sp, &cp})
            for (uint64_t id : {uint64_t(0x04), uint64_t(0x05), uint64_t(0x06), uint64_t(0x07)})
                tp_set_integer(*p, id, window);
    }
    must(ok(encode_transport_parameters(sp, s.server_params)) &&
             ok(encode_transport_parameters(cp, s.client_params)),
         "transport parameters");
    in.transport_parameters = s.server_params.span();
    in.random = ByteSpan(random, 32);
    in.ephemeral_seed = ByteSpan(seed, 32);
    must(server_tls_config_build(in, s.config) == CredentialsResult::Ok, "server config");
}

// Hands every datagram `from` queued to `to`, then empties the queue.
// Returns how many there were; adds their bytes to *bytes.
size_t deliver(QuicConnection& from, QuicConnection& to, uint64_t now, uint64_t* bytes = nullptr) {
    const size_t n = quic_outgoing_count(from);
    for (size_t i = 0; i < n; i++) {
        const ByteSpan d = quic_outgoing_at(from, i).data;
        if (bytes) *bytes += d.len;
        must(ok(quic_receive_datagram(to, d, now, {})), "receive");
    }
    quic_outgoing_clear(from);
    return n;
}

struct Run {
    double seconds = 0;
    size_t to_client = 0, to_server = 0;
    uint64_t bytes_to_client = 0, bytes_to_server = 0;
    size_t counted = 0; // datagrams to the client while allocations were counted
    unsigned long allocs = 0;
};

constexpr uint64_t kPiece = 256 << 10;

Run one_response(const Setup& s, const std::vector<uint8_t>& body, bool streamed) {
    const uint8_t cid[8] = {0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1, 0xc1};
    const uint8_t random[32] = {3}, seed[32] = {4};
    QuicClientConfig cc;
    cc.tls.random = ByteSpan(random, 32);
    cc.tls.ephemeral_seed = ByteSpan(seed, 32);
    cc.tls.transport_parameters = s.client_params.span();
    cc.tls.connection_id = ByteSpan(cid, 8);
    cc.tls.server_certificate = ByteSpan(s.key.public_point, 65);
    QuicConnection* client = nullptr;
    QuicConnection* server = nullptr;
    uint64_t now = 1000000;
    must(ok(quic_client_create(cc, now, &client)), "client");
    QuicServerConfig sc;
    sc.tls = &s.config;
    must(ok(quic_server_create(sc, quic_outgoing_at(*client, 0).data, now, &server)), "server");
    for (int round = 0; round < 8; round++) {
        deliver(*client, *server, now);
        deliver(*server, *client, now);
    }
    must(quic_handshake_confirmed(*client) && quic_handshake_confirmed(*server), "handshake");

    Run r;
    const auto start = Clock::now();
    must(ok(quic_stream_write(*client, 0, ByteSpan("GET /", 5), true)), "request");
    must(ok(quic_flush(*client)), "flush");
    deliver(*client, *server, now);
    QuicStreamNotice n;
    must(quic_stream_next_notice(*server, &n) && n.stream_id == 0, "request notice");
    uint64_t written = 0;
    // Writes the rest of the body, or another piece of it.
    auto write_more = [&] {
        uint64_t unsent = 0, credit = 0;
        if (written == body.size() ||
            (written &&
             (!quic_stream_send_state(*server, 0, &unsent, &credit) || unsent >= kPiece)))
            return;
        uint64_t len = streamed ? kPiece : body.size();
        if (len > body.size() - written) len = body.size() - written;
        must(ok(quic_stream_write(*server, 0, ByteSpan(body.data() + written, len),
                                  written + len == body.size())),
             "response");
        written += len;
    };
    uint64_t received = 0;
    bool fin = false;
    const uint64_t warm = body.size() / 8;
    for (int guard = 0; !fin && guard < 10000000; guard++) {
        now += 10;
        if (received >= warm && !g_counting) {
            g_allocs = 0;
            g_counting = true;
        }
        write_more();
        must(ok(quic_flush(*server)), "server flush");
        const size_t sent = deliver(*server, *client, now, &r.bytes_to_client);
        r.to_client += sent;
        if (g_counting) r.counted += sent;
        while (quic_stream_next_notice(*client, &n)) {
            ByteSpan got;
            quic_stream_peek(*client, n.stream_id, &got, &fin);
            received += got.len;
            quic_stream_take(*client, n.stream_id, got.len);
            quic_stream_consume(*client, n.stream_id, got.len);
        }
        must(ok(quic_flush(*client)), "client flush");
        r.to_server += deliver(*client, *server, now, &r.bytes_to_server);
    }
    g_counting = false;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.allocs = g_allocs.load();
    must(fin && received == body.size(), "complete response");
    quic_connection_free(client);
    quic_connection_free(server);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const char* only = argc > 3 ? argv[3] : "";
    std::vector<uint8_t> body(size_t(mib) << 20);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = uint8_t(i * 131 + i / 4093);
    uint8_t secret[32] = {9};
    PacketKeys keys;
    must(ok(derive_packet_keys(ByteSpan(secret, 32), keys)), "keys");
    std::printf("body      windows     MB/s  crypto floor MB/s   datagrams to client / to server  "
                " allocs per data packet\n");
    for (bool streamed : {false, true}) {
        if (*only && std::strcmp(only, streamed ? "streamed" : "at-once") != 0) continue;
        for (uint64_t window : {uint64_t(0), uint64_t(16) << 20}) {
            Setup s;
            make_setup(s, window);
            Run best;
            best.seconds = 1e30;
            for (int i = 0; i < rounds; i++) {
                const Run r = one_response(s, body, streamed);
                if (r.seconds < best.seconds) best = r;
            }
            double floor = 1e30;
            for (int i = 0; i < rounds; i++) {
                const double t = seal_and_open_seconds(keys, best.to_client,
                                                       best.bytes_to_client / best.to_client) +
                                 seal_and_open_seconds(keys, best.to_server,
                                                       best.bytes_to_server / best.to_server);
                if (t < floor) floor = t;
            }
            std::printf("%-9s ", streamed ? "streamed" : "at once");
            std::printf("%-10s %6.0f %18.0f   %10zu / %-10zu              %.3f\n",
                        window ? "16 MiB" : "defaults", double(body.size()) / best.seconds / 1e6,
                        double(body.size()) / floor / 1e6, best.to_client, best.to_server,
                        double(best.allocs) / double(best.counted ? best.counted : 1));
            server_tls_config_free(s.config);
        }
    }
    return 0;
}
