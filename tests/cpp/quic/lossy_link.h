// A simulated network path between a velk client and a velk server: every
// datagram either side queues travels through a queue with a fixed one-way
// delay, under a caller-chosen policy that may drop, duplicate or delay it
// further (reordering). The clock is the simulation's: each step jumps to
// the next arrival or the next deadline either side's quic_next_timeout
// names, delivers or fires what is due, lets the application act, flushes,
// and puts what was queued on the path. Nothing here mocks the transport:
// both ends are real connections, and only the path is simulated.
#pragma once

#include "tests/cpp/quic/connection_harness.h"

#include "quic/recovery.h"
#include "quic/streams.h"
#include "quic_tls/transport_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace velk_test {

using namespace velk;

// Directions: datagrams sent by the client, and by the server.
enum SimDirection : int { kToServer = 0, kToClient = 1 };

// What happens to one datagram: how many copies arrive (0: dropped), and
// how much later than the path's delay they arrive.
struct SimFate {
    int copies = 1;
    uint64_t extra_delay = 0;
};

// The fate of the n-th datagram sent in a direction (n counts from 0 per
// direction; `global` counts every datagram of both directions in send order).
using SimPolicy = std::function<SimFate(SimDirection dir, uint64_t n, uint64_t global)>;

inline SimPolicy lossless() {
    return [](SimDirection, uint64_t, uint64_t) { return SimFate{}; };
}

// Each datagram lost with probability `rate`, both directions, from a
// seeded generator: the same seed gives the same losses.
inline SimPolicy random_loss(double rate, uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, rate](SimDirection, uint64_t, uint64_t) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        SimFate f;
        if (u(*rng) < rate) f.copies = 0;
        return f;
    };
}

struct SimDatagram {
    uint64_t arrive = 0;
    uint64_t order = 0; // ties in arrival keep send order
    SimDirection dir = kToServer;
    Datagram bytes;
};

struct SimLater {
    bool operator()(const SimDatagram& a, const SimDatagram& b) const {
        return a.arrive != b.arrive ? a.arrive > b.arrive : a.order > b.order;
    }
};

// Transport parameters: a role's defaults with some integers changed.
inline std::vector<uint8_t> sim_params(bool server,
                                       std::initializer_list<std::pair<uint64_t, uint64_t>> set) {
    TransportParameterSet s = transport_parameters_defaults(server);
    for (const auto& [id, v] : set)
        EXPECT_TRUE(tp_set_integer(s, id, v));
    ByteBuffer b;
    EXPECT_EQ(encode_transport_parameters(s, b), Error::Ok);
    return bytes(b.span());
}

struct LossySim {
    Link link;
    SimPolicy policy = lossless();
    uint64_t delay = 10000; // one way, microseconds
    // A bottleneck each way (rate 0: none): bytes per second, and the
    // drop-tail queue in front of it in bytes.
    uint64_t rate = 0;
    uint64_t queue_limit = 0;
    uint64_t busy_until[2] = {};
    uint64_t queue_dropped[2] = {};
    uint64_t start = 0;
    std::priority_queue<SimDatagram, std::vector<SimDatagram>, SimLater> path;
    uint64_t order = 0;
    uint64_t sent[2] = {}, dropped[2] = {}, delivered[2] = {}, sent_bytes[2] = {};
    uint64_t global = 0;
    uint64_t events = 0;
    // Runs after every delivery or timeout on the connection it concerns;
    // the side then flushes.
    std::function<void(QuicConnection&)> app;
    // Checked after every step on both connections.
    bool check_in_flight = true;
    // The application and the flush run once per step after every datagram
    // due was received (a caller that drains its socket before it sends),
    // rather than after each datagram.
    bool batch = false;

    QuicConnection* client() { return link.client; }
    QuicConnection* server() { return link.server; }
    uint64_t now() const { return link.now; }

    // Builds the client (its first Initials wait in its queue).
    void open_pair(const std::vector<uint8_t>& server_params,
                   const std::vector<uint8_t>& client_params,
                   FlowWindowCaps client_caps = FlowWindowCaps()) {
        QuicServerSetup ss;
        ss.tls.params = server_params;
        QuicClientSetup cs = client_pinned_to(ss);
        cs.tls.params = client_params;
        cs.window_caps = client_caps;
        velk_test::open(link, ss, cs);
        start = link.now;
        ASSERT_EQ(link.client_error, Error::Ok);
    }

    // Opens the pair with flow-control windows of `window` bytes (the
    // connection's and the streams') and a 60 s idle timeout on both sides.
    void open_with_windows(uint64_t window) {
        constexpr uint64_t kMaxIdle = 0x01, kMaxData = 0x04, kBidiLocal = 0x05, kBidiRemote = 0x06;
        open_pair(sim_params(true, {{kMaxIdle, 60000}, {kMaxData, window}, {kBidiRemote, window}}),
                  sim_params(false, {{kMaxIdle, 60000},
                                     {kMaxData, window},
                                     {kBidiLocal, window},
                                     {kBidiRemote, window}}));
    }

    void put_on_path(SimDirection dir) {
        QuicConnection* from = dir == kToServer ? link.client : link.server;
        for (Datagram& d : take(from)) {
            const SimFate f = policy(dir, sent[dir], global);
            sent[dir]++;
            global++;
            sent_bytes[dir] += d.size();
            if (f.copies == 0) dropped[dir]++;
            for (int i = 0; i < f.copies; i++) {
                uint64_t leaves = link.now;
                if (rate) {
                    // What waits ahead of it, in bytes, at the rate.
                    const uint64_t begin = busy_until[dir] > link.now ? busy_until[dir] : link.now;
                    const uint64_t queued = (begin - link.now) * rate / 1000000;
                    if (queued + d.size() > queue_limit) {
                        dropped[dir]++;
                        queue_dropped[dir]++;
                        continue;
                    }
                    busy_until[dir] = begin + (d.size() * 1000000 + rate - 1) / rate;
                    leaves = busy_until[dir];
                }
                path.push(SimDatagram{leaves + delay + f.extra_delay, order++, dir, d});
            }
        }
    }

    // Every byte counted in flight is in an outstanding record, and back.
    static void expect_in_flight_consistent(const QuicConnection& c) {
        uint64_t sum = 0;
        for (const QuicSpace& s : c.spaces) {
            if (s.discarded) continue;
            for (size_t i = s.sent.head; i < s.sent.len; i++)
                if (!s.sent.items[i].gone) sum += s.sent.items[i].size;
        }
        EXPECT_EQ(sum, c.cc.in_flight);
    }

    void after(QuicConnection* c, Error e, Error& err) {
        if (!ok(e) && ok(err)) err = e;
        if (!c || quic_is_closed(*c)) return;
        if (app) app(*c);
        if (!quic_is_closed(*c)) {
            const Error f = quic_flush(*c);
            if (!ok(f) && ok(err)) err = f;
        }
    }

    void receive(QuicConnection* c, const SimDatagram& d, Error& err) {
        const Error e = quic_receive_datagram(*c, span(d.bytes), link.now, ByteSpan());
        if (batch) {
            if (!ok(e) && ok(err)) err = e;
        } else {
            after(c, e, err);
        }
    }

    // One step. False when nothing is left to happen (no datagram on the
    // path, no timer armed).
    bool step() {
        uint64_t next = ~uint64_t(0);
        bool any = false;
        if (!path.empty()) {
            next = path.top().arrive;
            any = true;
        }
        for (QuicConnection* c : {link.client, link.server}) {
            uint64_t t;
            if (c && quic_next_timeout(*c, &t)) {
                if (!any || t < next) next = t;
                any = true;
            }
        }
        if (!any) return false;
        if (next > link.now) link.now = next;
        events++;
        bool received[2] = {};
        while (!path.empty() && path.top().arrive <= link.now) {
            SimDatagram d = path.top();
            path.pop();
            delivered[d.dir]++;
            if (d.dir == kToServer) {
                if (!link.server) {
                    link.server_error = make_server(link, d.bytes);
                    if (!ok(link.server_error)) return false;
                }
                if (quic_is_closed(*link.server)) continue;
                receive(link.server, d, link.server_error);
            } else {
                if (quic_is_closed(*link.client)) continue;
                receive(link.client, d, link.client_error);
            }
            received[d.dir] = true;
        }
        if (batch) {
            if (received[kToServer]) after(link.server, Error::Ok, link.server_error);
            if (received[kToClient]) after(link.client, Error::Ok, link.client_error);
        }
        for (QuicConnection* c : {link.client, link.server}) {
            uint64_t t;
            if (c && quic_next_timeout(*c, &t) && t <= link.now) {
                Error& err = c == link.client ? link.client_error : link.server_error;
                after(c, quic_handle_timeout(*c, link.now), err);
                // A deadline handled at `now` is never due again at `now`.
                uint64_t again;
                if (quic_next_timeout(*c, &again)) {
                    EXPECT_GT(again, link.now);
                }
            }
        }
        put_on_path(kToServer);
        put_on_path(kToClient);
        if (check_in_flight) {
            for (QuicConnection* c : {link.client, link.server})
                if (c && !quic_is_closed(*c)) expect_in_flight_consistent(*c);
        }
        return true;
    }

    // Steps until `done` holds, nothing is left to happen, an error, or the
    // bounds (events, simulated microseconds) are reached. Returns `done()`.
    bool run_until(const std::function<bool()>& done, uint64_t max_events = 4000000,
                   uint64_t max_time = 600000000) {
        put_on_path(kToServer);
        while (!done()) {
            if (events >= max_events || link.now - start >= max_time) return false;
            if (!ok(link.client_error) || !ok(link.server_error)) return false;
            if (!step()) return done();
        }
        return true;
    }

    // Simulated round trips since the start.
    double round_trips() const { return double(link.now - start) / double(2 * delay); }
};

// A download: the client asks on stream 0, the server answers with `body`
// and FIN, the client reads it with peek, take and consume.
struct Download {
    std::string body;
    std::string received;
    bool request_seen = false;
    bool fin = false;

    void install(LossySim& sim) {
        EXPECT_EQ(quic_stream_write(*sim.client(), 0, span(std::string("GET /big")), true),
                  Error::Ok);
        sim.app = [this, &sim](QuicConnection& c) {
            QuicStreamNotice n;
            while (quic_stream_next_notice(c, &n)) {
                ByteSpan b;
                bool f = false;
                quic_stream_peek(c, n.stream_id, &b, &f);
                if (&c == sim.server()) {
                    quic_stream_take(c, n.stream_id, b.len);
                    quic_stream_consume(c, n.stream_id, b.len);
                    if (f && !request_seen) {
                        request_seen = true;
                        EXPECT_EQ(quic_stream_write(c, 0, span(body), true), Error::Ok);
                    }
                } else {
                    received.append(reinterpret_cast<const char*>(b.ptr), b.len);
                    quic_stream_take(c, n.stream_id, b.len);
                    quic_stream_consume(c, n.stream_id, b.len);
                    if (f) fin = true;
                }
            }
        };
    }

    bool done() const { return fin; }
};

} // namespace velk_test
