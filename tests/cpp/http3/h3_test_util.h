// Helpers for the HTTP/3 layer tests: frame and field-section builders, a
// layer wrapper that copies out events and actions, and an in-memory
// transport joining a client layer and a server layer stream by stream,
// with chosen piece sizes, stream order and held streams.
#pragma once

#include "common/varint.h"
#include "http3/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace h3test {

using namespace velk;

using Fields = std::vector<std::pair<std::string, std::string>>;

inline ByteSpan span(const std::string& s) {
    return ByteSpan(s.data(), s.size());
}

inline std::string str(ByteSpan s) {
    return std::string(reinterpret_cast<const char*>(s.ptr), size_t(s.len));
}

inline std::string str(const ByteBuffer& b) {
    return str(b.span());
}

inline std::string varint(uint64_t v) {
    ByteBuffer b;
    EXPECT_EQ(varint_write(b, v), Error::Ok);
    return str(b);
}

inline std::string frame(uint64_t type, const std::string& payload) {
    return varint(type) + varint(payload.size()) + payload;
}

inline std::vector<HeaderField> header_fields(const Fields& f) {
    std::vector<HeaderField> out;
    for (const auto& [n, v] : f)
        out.push_back(HeaderField{span(n), span(v)});
    return out;
}

inline Fields to_fields(const HeaderField* f, uint64_t n) {
    Fields out;
    for (uint64_t i = 0; i < n; i++)
        out.emplace_back(str(f[i].name), str(f[i].value));
    return out;
}

// A field section encoded without the dynamic table (a fresh encoder).
inline std::string section(const Fields& f) {
    QpackEncoder e;
    qpack_encoder_init(e);
    ByteBuffer sec, ins;
    const std::vector<HeaderField> hf = header_fields(f);
    EXPECT_EQ(qpack_encode_section(e, 0, hf.data(), hf.size(), sec, ins), Error::Ok);
    qpack_encoder_free(e);
    return str(sec);
}

inline std::string headers(const Fields& f) {
    return frame(kH3FrameHeaders, section(f));
}

inline std::string data(const std::string& payload) {
    return frame(kH3FrameData, payload);
}

inline Fields get_request(const std::string& path = "/", Fields extra = {}) {
    Fields f{
        {":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// The peer's control stream opening: type 0 and SETTINGS.
inline std::string control_preamble(const std::string& settings_payload = "") {
    return varint(kH3StreamControl) + frame(kH3FrameSettings, settings_payload);
}

// An event copied out of the layer.
struct Ev {
    EventKind kind = EventKind::NeedData;
    uint64_t stream = 0;
    std::string method, target, path, query, data;
    bool end_stream = false;
    uint32_t status = 0;
    Fields fields;
    uint64_t code = 0;
    std::vector<SettingPair> settings;
};

inline Ev copy_event(const EngineEvent& e) {
    Ev v;
    v.kind = e.kind;
    v.stream = e.stream_id;
    v.method = str(e.method);
    v.target = str(e.target);
    v.path = str(e.path);
    v.query = str(e.query);
    v.data = str(e.data);
    v.end_stream = e.end_stream;
    v.status = e.status;
    v.fields = to_fields(e.fields, e.field_count);
    v.code = e.kind == EventKind::GoAway ? e.last_stream_id : e.error_code;
    for (uint64_t i = 0; i < e.settings_count; i++)
        v.settings.push_back(e.settings[i]);
    return v;
}

// An action copied out of the layer.
struct Act {
    H3ActionKind kind;
    uint64_t stream;
    uint64_t value;
    std::string bytes;
};

// One layer with the copies of what it produced.
struct Layer {
    H3Layer* l = nullptr;
    std::vector<Ev> events;
    std::vector<Act> actions; // every action taken so far
    std::vector<Act> outbox;  // actions taken and not yet routed to the peer

    explicit Layer(bool is_client, H3LocalSettings settings = {}) {
        H3LayerConfig c;
        c.is_client = is_client;
        c.settings = settings;
        l = h3_layer_create(c);
        if (!l) std::abort();
    }
    ~Layer() { h3_layer_free(l); }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    Error feed(uint64_t id, const std::string& bytes, bool fin = false) {
        return h3_stream_data(*l, id, span(bytes), fin);
    }
    // Feeds one byte per call; stops at the first error, and, as a transport
    // does, once the layer stops reading the stream.
    Error feed_bytewise(uint64_t id, const std::string& bytes, bool fin = false) {
        for (size_t i = 0; i < bytes.size(); i++) {
            const Error e =
                h3_stream_data(*l, id, ByteSpan(bytes.data() + i, 1), fin && i + 1 == bytes.size());
            if (!ok(e)) return e;
            take();
            if (stopped(id)) return Error::Ok;
        }
        if (bytes.empty() && fin) return h3_stream_data(*l, id, ByteSpan(), true);
        return Error::Ok;
    }
    // Copies out and clears the pending actions.
    std::vector<Act> take() {
        const H3Action* a = nullptr;
        size_t n = 0;
        EXPECT_EQ(h3_take_actions(*l, &a, &n), Error::Ok);
        std::vector<Act> out;
        for (size_t i = 0; i < n; i++)
            out.push_back(Act{a[i].kind, a[i].stream_id, a[i].value, str(a[i].bytes)});
        h3_actions_done(*l);
        actions.insert(actions.end(), out.begin(), out.end());
        outbox.insert(outbox.end(), out.begin(), out.end());
        return out;
    }
    // Copies out every queued event.
    std::vector<Ev> drain(bool consume = false) {
        std::vector<Ev> out;
        for (;;) {
            EngineEvent e;
            EXPECT_EQ(h3_next_event(*l, &e), Error::Ok);
            if (e.kind == EventKind::NeedData) break;
            out.push_back(copy_event(e));
            if (consume && e.kind == EventKind::Data) {
                EXPECT_EQ(h3_consume_data(*l, e.stream_id, e.data.len), Error::Ok);
            }
        }
        events.insert(events.end(), out.begin(), out.end());
        return out;
    }
    uint64_t code() const { return h3_error_code(*l); }
    std::string reason() const { return h3_error_reason(*l); }
    // Reset actions taken so far for a stream (code, or 0 when none).
    uint64_t reset_code(uint64_t id) const {
        for (const Act& a : actions)
            if (a.kind == H3ActionKind::Reset && a.stream == id) return a.value;
        return 0;
    }
    bool stopped(uint64_t id) const {
        for (const Act& a : actions)
            if (a.kind == H3ActionKind::StopSending && a.stream == id) return true;
        return false;
    }
    uint64_t consumed(uint64_t id) const {
        uint64_t n = 0;
        for (const Act& a : actions)
            if (a.kind == H3ActionKind::Consume && a.stream == id) n += a.value;
        return n;
    }
};

// What one side's transport has received for a stream and not yet handed
// to its layer.
struct Inbound {
    std::string pending;
    bool fin = false;       // the sender ended the stream
    bool fin_given = false; // the FIN was handed to the layer
    bool reset = false;     // the sender reset it (pending delivery)
    uint64_t reset_code = 0;
    bool reset_given = false;
    bool stopped = false;  // the layer asked to stop reading: nothing more is handed over
    uint64_t given = 0;    // bytes handed to the layer
    uint64_t credited = 0; // bytes the layer named in Consume
};

// Two layers joined by an in-memory transport.
struct Pair {
    Layer client{true};
    Layer server{false};
    std::map<uint64_t, Inbound> to_client, to_server;
    size_t piece = SIZE_MAX; // bytes handed over per h3_stream_data call
    bool uni_first = true;   // unidirectional streams before request streams
    std::set<uint64_t> hold; // streams not delivered until released
    bool consume = true;     // consume Data as it is drained
    Error client_error = Error::Ok, server_error = Error::Ok;

    Pair() = default;
    Pair(H3LocalSettings cs, H3LocalSettings ss) : client(true, cs), server(false, ss) {}

    // Carries `from`'s actions to the peer's inbound streams (`to`), and
    // notes its Consume and StopSending against its own inbound streams.
    static bool route(Layer& from, std::map<uint64_t, Inbound>& to,
                      std::map<uint64_t, Inbound>& own, Layer& peer) {
        from.take();
        std::vector<Act> acts = std::move(from.outbox);
        from.outbox.clear();
        for (const Act& a : acts) {
            Inbound& in = to[a.stream];
            switch (a.kind) {
            case H3ActionKind::Write:
                if (!in.reset) in.pending += a.bytes;
                break;
            case H3ActionKind::Fin:
                in.fin = true;
                break;
            case H3ActionKind::Reset:
                if (!in.fin_given) {
                    in.reset = true;
                    in.reset_code = a.value;
                    in.pending.clear();
                }
                break;
            case H3ActionKind::StopSending:
                // This side reads no more; the peer's transport resets its
                // send side (RFC 9000 §3.5) and tells its layer.
                own[a.stream].stopped = true;
                own[a.stream].pending.clear();
                EXPECT_EQ(h3_stream_stop_sending(*peer.l, a.stream, a.value), Error::Ok);
                break;
            case H3ActionKind::Consume:
                own[a.stream].credited += a.value;
                break;
            }
        }
        return !acts.empty();
    }

    // Hands pending bytes to `layer` in pieces; true when anything moved.
    bool deliver(Layer& layer, std::map<uint64_t, Inbound>& in, Error& err) {
        bool moved = false;
        std::vector<uint64_t> order;
        for (auto& [id, ib] : in)
            if ((id & 2) != 0) order.push_back(id);
        for (auto& [id, ib] : in)
            if ((id & 2) == 0) order.push_back(id);
        if (!uni_first) std::reverse(order.begin(), order.end());
        for (uint64_t id : order) {
            Inbound& ib = in[id];
            if (hold.count(id) || ib.stopped || !ok(err)) continue;
            if (ib.reset && !ib.reset_given) {
                ib.reset_given = true;
                err = h3_stream_reset(*layer.l, id, ib.reset_code);
                moved = true;
                continue;
            }
            while (!ib.pending.empty() && ok(err)) {
                const size_t n = std::min(piece, ib.pending.size());
                const bool fin = ib.fin && n == ib.pending.size();
                err = h3_stream_data(*layer.l, id, span(ib.pending.substr(0, n)), fin);
                ib.given += n;
                ib.pending.erase(0, n);
                if (fin) ib.fin_given = true;
                moved = true;
            }
            if (ib.fin && !ib.fin_given && ok(err)) {
                ib.fin_given = true;
                err = h3_stream_data(*layer.l, id, ByteSpan(), true);
                moved = true;
            }
        }
        return moved;
    }

    // Moves everything until neither side has anything to send or deliver.
    void run() {
        for (int round = 0; round < 100000; round++) {
            bool moved = route(client, to_server, to_client, server);
            moved = route(server, to_client, to_server, client) || moved;
            moved = deliver(server, to_server, server_error) || moved;
            moved = deliver(client, to_client, client_error) || moved;
            client.drain(consume);
            server.drain(consume);
            if (!moved && client.outbox.empty() && server.outbox.empty()) {
                client.take();
                server.take();
                if (client.outbox.empty() && server.outbox.empty()) break;
            }
        }
        // Whatever a layer credited, it was given.
        for (auto* m : {&to_client, &to_server})
            for (auto& [id, ib] : *m)
                EXPECT_LE(ib.credited, ib.given) << "stream " << id;
    }

    // Events of one kind on one side.
    static std::vector<Ev> of(const Layer& side, EventKind k, uint64_t stream = UINT64_MAX) {
        std::vector<Ev> out;
        for (const Ev& e : side.events)
            if (e.kind == k && (stream == UINT64_MAX || e.stream == stream)) out.push_back(e);
        return out;
    }

    // The concatenated Data payloads of a stream.
    static std::string body(const Layer& side, uint64_t stream) {
        std::string b;
        for (const Ev& e : of(side, EventKind::Data, stream))
            b += e.data;
        return b;
    }
};

inline Error send_request(Layer& c, const std::string& method, const std::string& target,
                          const Fields& f, uint64_t* id) {
    const std::vector<HeaderField> hf = header_fields(f);
    return h3_send_request(*c.l, span(method), span(target), hf.data(), hf.size(), id);
}

inline Error send_response(Layer& s, uint64_t id, uint32_t status, const Fields& f = {},
                           bool end_stream = false) {
    const std::vector<HeaderField> hf = header_fields(f);
    return h3_send_response(*s.l, id, status, hf.data(), hf.size(), end_stream);
}

inline Error end_message(Layer& s, uint64_t id, const Fields& trailers = {}) {
    const std::vector<HeaderField> hf = header_fields(trailers);
    return h3_end_message(*s.l, id, hf.data(), hf.size());
}

// The DATA payload is borrowed until the actions are taken: take them now.
inline Error send_data(Layer& s, uint64_t id, const std::string& d) {
    const Error e = h3_send_data(*s.l, id, span(d));
    s.take();
    return e;
}

} // namespace h3test
