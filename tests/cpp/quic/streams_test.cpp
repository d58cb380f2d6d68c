// The stream layer between a velk client and a velk server in memory: bytes
// both ways, out-of-order and lost data, final sizes, stream limits and
// MAX_STREAMS renewal, consume-driven credit, resets and STOP_SENDING, the
// tables a peer can fill, retirement, blocked frames, acknowledgements.
// Frames a well-behaved peer would not send are forged in the client's
// packets (craft).
#include "tests/cpp/quic/connection_harness.h"

#include "quic/recovery.h"
#include "quic/streams.h"
#include "quic_tls/transport_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace velk;
using namespace velk_test;

namespace {

using Bytes = std::vector<uint8_t>;

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char('A' + (i * 13 + size_t(seed) * 7 + i / 251) % 58);
    return s;
}

// Transport parameters: a role's defaults with some integers changed
// (id -> value).
Bytes params(bool server, std::initializer_list<std::pair<uint64_t, uint64_t>> changes) {
    TransportParameterSet s = transport_parameters_defaults(server);
    for (const auto& [id, v] : changes)
        EXPECT_TRUE(tp_set_integer(s, id, v));
    ByteBuffer b;
    EXPECT_EQ(encode_transport_parameters(s, b), Error::Ok);
    return bytes(b.span());
}

constexpr uint64_t kMaxData = 0x04, kBidiLocal = 0x05, kBidiRemote = 0x06, kUni = 0x07,
                   kStreamsBidi = 0x08, kStreamsUni = 0x09;

// A confirmed pair; empty parameters are the role's defaults (server: 1 MiB
// of connection credit, 256 KiB per stream, 8 streams each way; client:
// 64 KiB, 256 KiB, 16).
void connect(Link& l, Bytes server_params = {}, Bytes client_params = {}) {
    QuicServerSetup ss;
    ss.tls.params = server_params;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.params = client_params;
    open(l, ss, cs);
    run(l);
    expect_confirmed(l);
}

// What an application read: bytes and FIN per stream, and every notice.
struct Reader {
    std::map<uint64_t, std::string> data;
    std::set<uint64_t> fin;
    std::vector<QuicStreamNotice> notices;
    bool consume = true;
};

// Hands out the notices of `c` and reads (takes, and consumes unless told
// otherwise) what each named stream shows.
void read_notices(QuicConnection& c, Reader& r) {
    QuicStreamNotice n;
    while (quic_stream_next_notice(c, &n)) {
        r.notices.push_back(n);
        ByteSpan b;
        bool fin = false;
        quic_stream_peek(c, n.stream_id, &b, &fin);
        r.data[n.stream_id].append(reinterpret_cast<const char*>(b.ptr), b.len);
        const uint64_t len = b.len;
        quic_stream_take(c, n.stream_id, len);
        if (r.consume) quic_stream_consume(c, n.stream_id, len);
        if (fin) r.fin.insert(n.stream_id);
    }
}

// Each round: `step` acts, both sides flush, each side's datagrams go to
// the other; until a round moves nothing and no acknowledgement is delayed.
void pump(Link& l, const std::function<void()>& step = {}, int rounds = 2000) {
    for (int i = 0; i < rounds; i++) {
        l.now += 1000;
        if (step) step();
        for (QuicConnection* c : {l.client, l.server}) {
            if (!quic_is_closed(*c)) {
                ASSERT_EQ(quic_flush(*c), Error::Ok);
            }
        }
        if (!exchange_once(l) && !send_delayed_ack(l)) return;
    }
    FAIL() << "still moving after " << rounds << " rounds";
}

void append(Bytes& to, const Bytes& b) {
    to.insert(to.end(), b.begin(), b.end());
}

Bytes stream_frame(uint64_t id, uint64_t offset, const std::string& data, bool fin) {
    ByteBuffer b;
    EXPECT_EQ(stream_frame_write(b, id, offset, span(data), fin), Error::Ok);
    return bytes(b.span());
}

Bytes control(FrameKind kind, uint64_t id, uint64_t value, uint64_t code = 0, bool bidi = true) {
    Frame f;
    f.kind = kind;
    f.stream_id = id;
    f.value = value;
    f.error_code = code;
    f.bidi = bidi;
    return frame_bytes(f);
}

Bytes reset_frame(uint64_t id, uint64_t final_size, uint64_t code = 7) {
    return control(FrameKind::ResetStream, id, final_size, code);
}

Bytes stop_frame(uint64_t id, uint64_t code = 9) {
    return control(FrameKind::StopSending, id, 0, code);
}

// A packet from the client carrying `payload`, handed to the server; what
// the server queues goes back to the client.
Error to_server(Link& l, const Bytes& payload) {
    Datagram d = craft(l.client, PacketSpace::Application, payload);
    const Error e = quic_receive_datagram(*l.server, span(d), l.now, {});
    Error back = Error::Ok;
    deliver(l.client, take(l.server), l.now, back);
    EXPECT_EQ(back, Error::Ok);
    return e;
}

Error to_client(Link& l, const Bytes& payload) {
    Datagram d = craft(l.server, PacketSpace::Application, payload);
    const Error e = quic_receive_datagram(*l.client, span(d), l.now, {});
    Error back = Error::Ok;
    deliver(l.server, take(l.client), l.now, back);
    EXPECT_EQ(back, Error::Ok);
    return e;
}

// The peer of `closed` received its CONNECTION_CLOSE with this code and reason.
void expect_peer_saw_close(QuicConnection* peer, uint64_t code, const char* reason) {
    const QuicPeerClose* pc = quic_peer_close(*peer);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->error_code, code);
    EXPECT_TRUE(span_eq(pc->reason.span(), reason));
}

std::string peek(QuicConnection& c, uint64_t id, bool* fin = nullptr) {
    ByteSpan b;
    bool f = false;
    quic_stream_peek(c, id, &b, &f);
    if (fin) *fin = f;
    return std::string(reinterpret_cast<const char*>(b.ptr), b.len);
}

size_t count_sent(const QuicConnection& c, SentFrameKind kind) {
    const SentPackets& s = c.spaces[2].sent;
    size_t n = 0;
    for (size_t i = s.head; i < s.len; i++)
        if (!s.items[i].gone && s.items[i].frame.kind == kind) n++;
    return n;
}

} // namespace

// ---- Data ------------------------------------------------------------------

TEST(QuicStreams, BytesBothWaysOnSeveralStreams) {
    Link l;
    connect(l);
    // Client requests on bidirectional streams 0, 4, 8 (one empty) and a
    // unidirectional stream 2; the server answers each request once its FIN
    // is in, and sends on its own unidirectional stream 3. 100000 bytes on
    // stream 0 pass the client's 64 KiB connection window.
    const std::map<uint64_t, std::string> requests = {
        {0, pattern(100000, 1)}, {4, pattern(10, 2)}, {8, ""}, {2, pattern(3000, 3)}};
    const std::map<uint64_t, std::string> responses = {
        {0, pattern(70000, 4)}, {4, ""}, {8, pattern(5000, 5)}, {3, pattern(2000, 6)}};
    for (const auto& [id, body] : requests)
        ASSERT_EQ(quic_stream_write(*l.client, id, span(body), true), Error::Ok);
    EXPECT_EQ(quic_next_local_stream_index(*l.client, false), 3u);
    EXPECT_EQ(quic_next_local_stream_index(*l.client, true), 1u);
    ASSERT_EQ(quic_stream_write(*l.server, 3, span(responses.at(3)), true), Error::Ok);
    Reader at_server, at_client;
    std::set<uint64_t> answered;
    pump(l, [&] {
        read_notices(*l.server, at_server);
        read_notices(*l.client, at_client);
        for (uint64_t id : at_server.fin) {
            if ((id & 2) || !answered.insert(id).second) continue;
            ASSERT_EQ(quic_stream_write(*l.server, id, span(responses.at(id)), true), Error::Ok);
        }
    });
    for (const auto& [id, body] : requests) {
        EXPECT_EQ(at_server.data[id], body) << id;
        EXPECT_TRUE(at_server.fin.count(id)) << id;
    }
    for (const auto& [id, body] : responses) {
        EXPECT_EQ(at_client.data[id], body) << id;
        EXPECT_TRUE(at_client.fin.count(id)) << id;
    }
    // Everything delivered, acknowledged, consumed: every stream retired,
    // nothing waits to be acknowledged.
    EXPECT_EQ(quic_live_stream_count(*l.client), 0u);
    EXPECT_EQ(quic_live_stream_count(*l.server), 0u);
    EXPECT_EQ(sent_packets_outstanding(l.client->spaces[2].sent), 0u);
    EXPECT_EQ(sent_packets_outstanding(l.server->spaces[2].sent), 0u);
    EXPECT_FALSE(quic_is_closed(*l.client));
    EXPECT_FALSE(quic_is_closed(*l.server));
}

TEST(QuicStreams, DatagramsCarryOneStreamFrameEachInFlushOrder) {
    Link l;
    connect(l);
    // Queued in the opposite order; unidirectional streams go first, then
    // bidirectional ones, each by ascending ID.
    ASSERT_EQ(quic_stream_write(*l.client, 4, span(std::string("r4")), true), Error::Ok);
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(pattern(3000, 0)), true), Error::Ok);
    ASSERT_EQ(quic_stream_write(*l.client, 6, span(std::string("u6")), false), Error::Ok);
    ASSERT_EQ(quic_stream_write(*l.client, 2, span(std::string("u2")), false), Error::Ok);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    std::vector<std::pair<uint64_t, uint64_t>> order; // stream, length
    const SentPackets& s = l.client->spaces[2].sent;
    for (size_t i = s.head; i < s.len; i++) {
        const SentFrame& f = s.items[i].frame;
        if (f.kind == SentFrameKind::Stream) order.push_back({f.stream_id, f.length});
    }
    // STREAM frames fill 1200-byte datagrams: 1166 bytes at offset 0, 1165
    // once the offset takes two bytes.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{2, 2},    {6, 2},   {0, 1166},
                                                             {0, 1165}, {0, 669}, {4, 2}};
    EXPECT_EQ(order, want);
    for (const Datagram& d : take(l.client))
        EXPECT_LE(d.size(), 1200u);
}

TEST(QuicStreams, AThousandOutOfOrderPiecesAreReassembled) {
    Link l;
    connect(l);
    // 3000 one-byte pieces of stream 0, every other one first and from the
    // end, 60 frames a packet: held by bytes, never refused for their number.
    const std::string body = pattern(3000, 9);
    std::vector<size_t> starts;
    for (size_t k = 0; k < body.size() / 2; k++)
        starts.push_back(body.size() - 1 - 2 * k);
    for (size_t i = 0; i < body.size(); i += 2)
        starts.push_back(i);
    Reader r;
    for (size_t k = 0; k < starts.size(); k += 60) {
        Bytes payload;
        for (size_t j = k; j < k + 60 && j < starts.size(); j++)
            append(payload, stream_frame(0, starts[j], body.substr(starts[j], 1),
                                         starts[j] == body.size() - 1));
        ASSERT_EQ(to_server(l, payload), Error::Ok) << k;
        read_notices(*l.server, r);
        if (k + 60 < starts.size() / 2) {
            EXPECT_TRUE(r.notices.empty()); // only pieces beyond the gap so far
        }
    }
    EXPECT_EQ(r.data[0], body);
    EXPECT_TRUE(r.fin.count(0));
    EXPECT_FALSE(quic_is_closed(*l.server));
}

// ---- Final size, stream identity and flow control --------------------------

TEST(QuicStreams, ReceiveRulesTable) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets; // each must be accepted but the last
        Error want;                 // for the last
    };
    const std::string s100(100, 'x'), s120(120, 'y');
    // Server defaults: 8 streams each way, 256 KiB per stream, 1 MiB total.
    const std::vector<Case> cases = {
        // RFC 9000 §4.5
        {"FIN at 100 after FIN at 120",
         {stream_frame(0, 0, s120, true), stream_frame(0, 0, s100, true)},
         Error::FinalSizeError},
        {"data beyond a FIN",
         {stream_frame(0, 0, s120, true), stream_frame(0, 120, "z", false)},
         Error::FinalSizeError},
        {"FIN below data received",
         {stream_frame(0, 0, s120, false), stream_frame(0, 0, s100, true)},
         Error::FinalSizeError},
        {"the same FIN again",
         {stream_frame(0, 0, s120, true), stream_frame(0, 20, s100, true)},
         Error::Ok},
        {"RESET_STREAM at the FIN's size",
         {stream_frame(0, 0, s120, true), reset_frame(0, 120)},
         Error::Ok},
        {"RESET_STREAM at another size",
         {stream_frame(0, 0, s120, true), reset_frame(0, 130)},
         Error::FinalSizeError},
        {"RESET_STREAM below data received",
         {stream_frame(0, 0, s120, false), reset_frame(0, 80)},
         Error::FinalSizeError},
        {"data beyond a reset's final size",
         {reset_frame(0, 50), stream_frame(0, 40, s100, false)},
         Error::FinalSizeError},
        {"data below a reset's final size",
         {reset_frame(0, 150), stream_frame(0, 40, s100, false)},
         Error::Ok},
        // RFC 9000 §4.6, §19.x: stream identity
        {"peer bidirectional index 10, limit 8",
         {stream_frame(40, 0, "a", false)},
         Error::StreamLimitError},
        {"peer bidirectional index 8, limit 8", {reset_frame(32, 0)}, Error::StreamLimitError},
        {"peer bidirectional index 7", {stream_frame(28, 0, "a", false)}, Error::Ok},
        {"peer unidirectional index 8, limit 8",
         {stream_frame(34, 0, "a", false)},
         Error::StreamLimitError},
        {"our bidirectional stream never opened",
         {stream_frame(1, 0, "a", false)},
         Error::StreamStateError},
        {"data on our unidirectional stream",
         {stream_frame(3, 0, "a", false)},
         Error::StreamStateError},
        {"reset of our unidirectional stream", {reset_frame(7, 0)}, Error::StreamStateError},
        {"STREAM_DATA_BLOCKED on our unidirectional stream",
         {control(FrameKind::StreamDataBlocked, 3, 10)},
         Error::StreamStateError},
        {"MAX_STREAM_DATA on the peer's unidirectional stream",
         {control(FrameKind::MaxStreamData, 2, 10)},
         Error::StreamStateError},
        {"MAX_STREAM_DATA on our bidirectional stream never opened",
         {control(FrameKind::MaxStreamData, 1, 10)},
         Error::StreamStateError},
        {"MAX_STREAMS above 2^60",
         {control(FrameKind::MaxStreams, 0, (uint64_t(1) << 60) + 1)},
         Error::ProtocolViolation},
        {"STREAMS_BLOCKED above 2^60",
         {control(FrameKind::StreamsBlocked, 0, (uint64_t(1) << 60) + 1)},
         Error::StreamLimitError},
        // RFC 9000 §4.1: flow control
        {"one byte past the stream's limit",
         {stream_frame(0, 262144, "a", false)},
         Error::FlowControlError},
        {"up to the stream's limit", {stream_frame(0, 262143, "a", true)}, Error::Ok},
        {"a reset's final size past the stream's limit",
         {reset_frame(0, 262145)},
         Error::FlowControlError},
        {"one byte past the connection's limit",
         {stream_frame(0, 262143, "a", false), stream_frame(4, 262143, "a", false),
          stream_frame(8, 262143, "a", false), reset_frame(12, 262144),
          stream_frame(16, 0, "a", false)},
         Error::FlowControlError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        connect(l);
        for (size_t i = 0; i + 1 < c.packets.size(); i++)
            ASSERT_EQ(to_server(l, c.packets[i]), Error::Ok) << i;
        if (c.want == Error::Ok) {
            EXPECT_EQ(to_server(l, c.packets.back()), Error::Ok);
            EXPECT_FALSE(quic_is_closed(*l.server));
            continue;
        }
        Datagram d = craft(l.client, PacketSpace::Application, c.packets.back());
        uint64_t code = 0;
        ASSERT_TRUE(quic_transport_error_code(c.want, &code));
        expect_close(l.server, d, l.now, c.want, l.client, code);
    }
}

TEST(QuicStreams, LowerPeerStreamsCountAsOpened) {
    Link l;
    connect(l);
    ASSERT_EQ(to_server(l, stream_frame(28, 0, "x", false)), Error::Ok); // index 7
    EXPECT_EQ(l.server->streams.opened[0], 8u);
    EXPECT_EQ(quic_live_stream_count(*l.server), 1u);
    // A lower one opened implicitly still takes frames; the server may
    // write to it.
    ASSERT_EQ(to_server(l, stream_frame(8, 0, "y", false)), Error::Ok);
    EXPECT_EQ(peek(*l.server, 8), "y");
    EXPECT_EQ(quic_stream_write(*l.server, 12, span(std::string("z")), false), Error::Ok);
    // One the client never reached is not the server's to write.
    EXPECT_EQ(quic_stream_write(*l.server, 32, span(std::string("z")), false),
              Error::StreamStateError);
}

// ---- Writes, resets and STOP_SENDING by the application ---------------------

TEST(QuicStreams, LocalCallErrors) {
    Link l;
    connect(l);
    QuicConnection& c = *l.client; // the server allows 8 bidirectional streams
    const ByteSpan one("x", 1);
    struct Case {
        const char* name;
        std::function<Error()> call;
        Error want;
    } cases[] = {
        {"write on the peer's unidirectional stream",
         [&] { return quic_stream_write(c, 3, one, false); }, Error::StreamStateError},
        {"write on a server bidirectional stream never opened",
         [&] { return quic_stream_write(c, 1, one, false); }, Error::StreamStateError},
        {"write at index 8, limit 8", [&] { return quic_stream_write(c, 32, one, false); },
         Error::StreamLimitError},
        {"write at index 7", [&] { return quic_stream_write(c, 28, one, true); }, Error::Ok},
        {"write after FIN", [&] { return quic_stream_write(c, 28, one, false); },
         Error::StreamStateError},
        {"empty FIN after FIN", [&] { return quic_stream_write(c, 28, ByteSpan(), true); },
         Error::StreamStateError},
        {"reset of an unopened stream", [&] { return quic_stream_reset(c, 4, 1); },
         Error::StreamStateError},
        {"reset with a code above 2^62 - 1",
         [&] { return quic_stream_reset(c, 28, uint64_t(1) << 62); }, Error::TooLarge},
        {"reset", [&] { return quic_stream_reset(c, 28, 1); }, Error::Ok},
        {"reset again", [&] { return quic_stream_reset(c, 28, 2); }, Error::Ok},
        {"write after reset", [&] { return quic_stream_write(c, 28, one, false); },
         Error::StreamStateError},
        {"reset of the peer's unidirectional stream", [&] { return quic_stream_reset(c, 3, 1); },
         Error::StreamStateError},
        {"STOP_SENDING on our unidirectional stream",
         [&] { return quic_stream_stop_sending(c, 2, 1); }, Error::StreamStateError},
        {"STOP_SENDING on a stream never opened", [&] { return quic_stream_stop_sending(c, 0, 1); },
         Error::StreamStateError},
        {"STOP_SENDING with a code above 2^62 - 1",
         [&] { return quic_stream_stop_sending(c, 28, uint64_t(1) << 62); }, Error::TooLarge},
        {"STOP_SENDING", [&] { return quic_stream_stop_sending(c, 28, 5); }, Error::Ok},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.call(), k.want) << k.name;
    // The refused stream left a STREAMS_BLOCKED at the server's limit.
    EXPECT_TRUE(c.streams.streams_blocked_pending[0]);
    EXPECT_EQ(c.streams.streams_blocked_at[0], 8u);
    EXPECT_EQ(quic_peer_stream_limit(c, false), 8u);
    EXPECT_EQ(quic_next_local_stream_index(c, false), 8u);
    // The length limit: 2^62 - 1 bytes at most.
    EXPECT_EQ(quic_stream_write(c, 24, ByteSpan(one.ptr, uint64_t(1) << 62), false),
              Error::TooLarge);
}

TEST(QuicStreams, ResetBothWaysAndConnectionCredit) {
    Link l;
    connect(l);
    // The client writes 10000 bytes (sent), then resets: RESET_STREAM with
    // the bytes sent as final size and no more STREAM frames.
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(pattern(10000, 1)), false), Error::Ok);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    Datagrams data = take(l.client); // never delivered
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(pattern(5000, 2)), false), Error::Ok);
    ASSERT_EQ(quic_stream_reset(*l.client, 0, 0x10c), Error::Ok);
    uint64_t unsent = 1, credit = 0;
    ASSERT_TRUE(quic_stream_send_state(*l.client, 0, &unsent, &credit));
    EXPECT_EQ(unsent, 0u);
    Reader r;
    pump(l, [&] { read_notices(*l.server, r); });
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_TRUE(r.notices[0].reset);
    EXPECT_EQ(r.notices[0].reset_code, 0x10cu);
    // None of the 10000 bytes arrived, all were credited to the connection.
    EXPECT_EQ(l.server->streams.received, 10000u);
    EXPECT_EQ(l.server->streams.consumed, 10000u);
    EXPECT_EQ(count_sent(*l.client, SentFrameKind::ResetStream), 0u); // acknowledged
    // The server's side of stream 0 still exists (it may answer) and
    // finishes when it does.
    EXPECT_EQ(quic_live_stream_count(*l.client), 1u);
    ASSERT_EQ(quic_stream_write(*l.server, 0, span(std::string("late")), true), Error::Ok);
    Reader rc;
    pump(l, [&] { read_notices(*l.client, rc); });
    EXPECT_EQ(rc.data[0], "late");
    EXPECT_EQ(quic_live_stream_count(*l.client), 0u);
    EXPECT_EQ(quic_live_stream_count(*l.server), 0u);
    // The old datagrams arrive now: the stream is retired, they are ignored.
    Error e = Error::Ok;
    deliver(l.server, data, l.now, e);
    EXPECT_EQ(e, Error::Ok);
    read_notices(*l.server, r);
    EXPECT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(quic_live_stream_count(*l.server), 0u);

    // The server resets its response half-way; bytes the client took but
    // had not consumed are credited with the rest.
    ASSERT_EQ(quic_stream_write(*l.client, 4, span(std::string("GET")), true), Error::Ok);
    pump(l, [&] { read_notices(*l.server, r); });
    ASSERT_EQ(quic_stream_write(*l.server, 4, span(pattern(30000, 3)), false), Error::Ok);
    pump(l);
    Reader taker;
    taker.consume = false;
    read_notices(*l.client, taker);
    EXPECT_EQ(taker.data[4].size(), 30000u);
    const uint64_t consumed_before = l.client->streams.consumed;
    ASSERT_EQ(quic_stream_reset(*l.server, 4, 0x10b), Error::Ok);
    pump(l, [&] { read_notices(*l.client, taker); });
    EXPECT_TRUE(taker.notices.back().reset);
    EXPECT_EQ(l.client->streams.consumed, consumed_before + 30000u);
    EXPECT_EQ(quic_live_stream_count(*l.client), 0u);
    EXPECT_EQ(quic_live_stream_count(*l.server), 0u);
}

TEST(QuicStreams, DiscardedInputIsCreditedAsItArrives) {
    Link l;
    connect(l);
    ASSERT_EQ(to_server(l, stream_frame(0, 0, pattern(1000, 1), false)), Error::Ok);
    quic_stream_discard_input(*l.server, 0);
    EXPECT_EQ(l.server->streams.consumed, 1000u);
    EXPECT_EQ(peek(*l.server, 0), "");
    ASSERT_EQ(to_server(l, stream_frame(0, 3000, pattern(500, 2), false)), Error::Ok);
    EXPECT_EQ(l.server->streams.consumed, 3500u);
    Reader r;
    read_notices(*l.server, r);
    EXPECT_TRUE(r.notices.empty()); // the first notice was withdrawn, none came after
    // Its final size ends the receive side: all credited, nothing held.
    ASSERT_EQ(to_server(l, stream_frame(0, 3500, "", true)), Error::Ok);
    EXPECT_EQ(l.server->streams.consumed, 3500u);
    const QuicStream* st = stream_find(l.server->streams, 0);
    ASSERT_NE(st, nullptr); // its send side is still open
    EXPECT_TRUE(st->in.finished);
    EXPECT_EQ(st->in.buf.bytes.cap, 0u);
}

TEST(QuicStreams, DiscardedInputKeepsTheFinalSizeRules) {
    // RFC 9000 §4.5: once the application stopped reading a stream (STOP_SENDING
    // sent, input discarded) its frames are still checked against the final
    // size. Consistent ones are dropped and credited; a violation still closes
    // the connection. 1000 bytes arrived before the discard.
    struct Case {
        const char* name;
        std::vector<Bytes> packets; // after the discard; each accepted but the last
        Error want;                 // for the last
        uint64_t credited;          // connection credit returned, when accepted
    };
    const std::string s500(500, 'x');
    const std::vector<Case> cases = {
        {"the rest, ending with the FIN",
         {stream_frame(0, 1000, s500, false), stream_frame(0, 1500, s500, true)},
         Error::Ok,
         2000},
        {"the FIN first, then the bytes before it, twice",
         {stream_frame(0, 1500, s500, true), stream_frame(0, 1000, s500, false),
          stream_frame(0, 1000, s500, false)},
         Error::Ok,
         2000},
        {"RESET_STREAM at the FIN's size",
         {stream_frame(0, 1500, s500, true), reset_frame(0, 2000)},
         Error::Ok,
         2000},
        {"data beyond the FIN",
         {stream_frame(0, 1500, s500, true), stream_frame(0, 2000, "z", false)},
         Error::FinalSizeError,
         0},
        {"a second FIN at another size",
         {stream_frame(0, 1500, s500, true), stream_frame(0, 1000, s500, true)},
         Error::FinalSizeError,
         0},
        {"a FIN below the bytes received",
         {stream_frame(0, 0, s500, true)},
         Error::FinalSizeError,
         0},
        {"RESET_STREAM at another size",
         {stream_frame(0, 1500, s500, true), reset_frame(0, 2500)},
         Error::FinalSizeError,
         0},
        {"RESET_STREAM below the bytes received", {reset_frame(0, 900)}, Error::FinalSizeError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        connect(l);
        ASSERT_EQ(to_server(l, stream_frame(0, 0, pattern(1000, 1), false)), Error::Ok);
        ASSERT_EQ(quic_stream_stop_sending(*l.server, 0, 0x10e), Error::Ok);
        quic_stream_discard_input(*l.server, 0);
        ASSERT_EQ(quic_flush(*l.server), Error::Ok);
        EXPECT_EQ(count_sent(*l.server, SentFrameKind::StopSending), 1u);
        take(l.server); // the peer goes on as if it had not read the STOP_SENDING
        for (size_t i = 0; i + 1 < c.packets.size(); i++)
            ASSERT_EQ(to_server(l, c.packets[i]), Error::Ok) << i;
        if (c.want == Error::Ok) {
            EXPECT_EQ(to_server(l, c.packets.back()), Error::Ok);
            EXPECT_FALSE(quic_is_closed(*l.server));
            EXPECT_EQ(l.server->streams.consumed, c.credited);
            continue;
        }
        uint64_t code = 0;
        ASSERT_TRUE(quic_transport_error_code(c.want, &code));
        expect_close(l.server, craft(l.client, PacketSpace::Application, c.packets.back()), l.now,
                     c.want, l.client, code);
    }
}

TEST(QuicStreams, StopSendingTable) {
    struct Case {
        const char* name;
        uint64_t stream;
        Error want;
        bool resets; // the server answers with RESET_STREAM
    } cases[] = {
        {"request stream", 0, Error::Ok, true},
        {"our own unidirectional stream: ignored", 3, Error::Ok, false},
        {"a server bidirectional stream: ignored", 1, Error::Ok, false},
        {"the peer's unidirectional stream", 2, Error::StreamStateError, false},
        {"a request stream beyond the limit", 32, Error::StreamLimitError, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        connect(l);
        ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET")), true), Error::Ok);
        pump(l);
        ASSERT_EQ(quic_stream_write(*l.server, 0, span(pattern(3000, 1)), false), Error::Ok);
        ASSERT_EQ(quic_stream_write(*l.server, 3, span(std::string("control")), false), Error::Ok);
        pump(l);
        Reader at_server, at_client;
        read_notices(*l.server, at_server);
        read_notices(*l.client, at_client);
        at_client.notices.clear();
        at_server.notices.clear();
        if (c.want != Error::Ok) {
            uint64_t code = 0;
            ASSERT_TRUE(quic_transport_error_code(c.want, &code));
            expect_close(l.server, craft(l.client, PacketSpace::Application, stop_frame(c.stream)),
                         l.now, c.want, l.client, code);
            continue;
        }
        ASSERT_EQ(to_server(l, stop_frame(c.stream, 0x10c)), Error::Ok);
        read_notices(*l.server, at_server);
        pump(l, [&] { read_notices(*l.client, at_client); });
        if (c.resets) {
            ASSERT_EQ(at_server.notices.size(), 1u);
            EXPECT_TRUE(at_server.notices[0].stop_sending);
            EXPECT_EQ(at_server.notices[0].stop_code, 0x10cu);
            ASSERT_EQ(at_client.notices.size(), 1u);
            EXPECT_TRUE(at_client.notices[0].reset);
            EXPECT_EQ(at_client.notices[0].reset_code, 0x10cu);
            EXPECT_EQ(quic_stream_write(*l.server, 0, span(std::string("x")), false),
                      Error::StreamStateError);
            // A second STOP_SENDING changes nothing.
            ASSERT_EQ(to_server(l, stop_frame(c.stream, 0x10c)), Error::Ok);
            read_notices(*l.server, at_server);
            EXPECT_EQ(at_server.notices.size(), 1u);
        } else {
            EXPECT_TRUE(at_server.notices.empty());
            EXPECT_TRUE(at_client.notices.empty());
            EXPECT_EQ(quic_stream_write(*l.server, 3, span(std::string("more")), false), Error::Ok);
        }
        EXPECT_FALSE(quic_is_closed(*l.server));
    }
    // A client receiving STOP_SENDING for a request stream it never opened.
    Link l;
    connect(l);
    uint64_t code = 0;
    ASSERT_TRUE(quic_transport_error_code(Error::StreamStateError, &code));
    expect_close(l.client, craft(l.server, PacketSpace::Application, stop_frame(4)), l.now,
                 Error::StreamStateError, l.server, code);
}

TEST(QuicStreams, OurStopSendingGoesOutOnceUntilTheInputEnds) {
    Link l;
    connect(l);
    ASSERT_EQ(to_server(l, stream_frame(0, 0, "partial", false)), Error::Ok);
    ASSERT_EQ(quic_stream_stop_sending(*l.server, 0, 0x10c), Error::Ok);
    ASSERT_EQ(quic_stream_stop_sending(*l.server, 0, 0x10d), Error::Ok); // once per stream
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    EXPECT_EQ(count_sent(*l.server, SentFrameKind::StopSending), 1u);
    // Lost: sent again while the input is still open...
    const SentPackets& s = l.server->spaces[2].sent;
    uint64_t pn = 0;
    for (size_t i = s.head; i < s.len; i++)
        if (s.items[i].frame.kind == SentFrameKind::StopSending) pn = s.items[i].pn;
    take(l.server);
    ASSERT_EQ(recovery_on_packet_lost(*l.server, PacketSpace::Application, pn), Error::Ok);
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    EXPECT_EQ(count_sent(*l.server, SentFrameKind::StopSending), 1u);
    Datagrams again = take(l.server);
    EXPECT_EQ(again.size(), 1u);
    // ... but not once the peer's reset ended it.
    for (size_t i = s.head; i < s.len; i++)
        if (!s.items[i].gone && s.items[i].frame.kind == SentFrameKind::StopSending)
            pn = s.items[i].pn;
    ASSERT_EQ(to_server(l, reset_frame(0, 7, 0x10c)), Error::Ok);
    ASSERT_EQ(recovery_on_packet_lost(*l.server, PacketSpace::Application, pn), Error::Ok);
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    EXPECT_EQ(count_sent(*l.server, SentFrameKind::StopSending), 0u);
    EXPECT_EQ(quic_stream_stop_sending(*l.server, 0, 1), Error::Ok); // nothing: input over
}

// ---- Credit ---------------------------------------------------------------

TEST(QuicStreams, CreditReturnsOnlyWhenConsumed) {
    // The client's connection window W = 65536 (its default); the server
    // sends exactly W on request stream 0.
    constexpr uint64_t W = 65536;
    struct Case {
        const char* name;
        uint64_t consume;
        uint64_t want_peer_max_data; // at the server afterwards
    } cases[] = {
        {"nothing consumed", 0, W},
        {"exactly half", W / 2, W},
        {"half and one byte", W / 2 + 1, W / 2 + 1 + W},
        {"everything", W, 2 * W},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        connect(l);
        ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET")), true), Error::Ok);
        pump(l);
        ASSERT_EQ(quic_stream_write(*l.server, 0, span(pattern(W + 5000, 1)), true), Error::Ok);
        Reader r;
        r.consume = false;
        pump(l, [&] { read_notices(*l.client, r); });
        ASSERT_EQ(r.data[0].size(), W);
        uint64_t unsent = 0, credit = 0;
        ASSERT_TRUE(quic_stream_send_state(*l.server, 0, &unsent, &credit));
        EXPECT_EQ(unsent, 5000u);
        // The server said it is blocked at W (DATA_BLOCKED); the client
        // answers nothing.
        EXPECT_EQ(l.client->streams.max_data, W);
        quic_stream_consume(*l.client, 0, c.consume);
        pump(l);
        EXPECT_EQ(l.server->streams.peer_max_data, c.want_peer_max_data);
        EXPECT_EQ(l.client->streams.max_data, c.want_peer_max_data);
    }
}

TEST(QuicStreams, ALostCreditUpdateIsRepaired) {
    // The client reads and consumes, and its MAX_DATA (or MAX_STREAM_DATA,
    // with a stream window of 1000 bytes below a large connection window)
    // is lost. Either the loss is declared, or the peer's blocked frame at
    // the old limit shows it: the current value goes out again.
    struct Case {
        const char* name;
        Bytes client_params;
        uint64_t body;
        SentFrameKind update;
        Bytes blocked; // the server's blocked frame at the old limit
    } cases[] = {
        {"MAX_DATA", {}, 100000, SentFrameKind::MaxData, control(FrameKind::DataBlocked, 0, 65536)},
        {"MAX_STREAM_DATA", params(false, {{kMaxData, 1 << 20}, {kBidiLocal, 1000}}), 10000,
         SentFrameKind::MaxStreamData, control(FrameKind::StreamDataBlocked, 0, 1000)},
    };
    for (const auto& c : cases) {
        for (bool declared_lost : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (declared_lost ? ", declared lost" : ", blocked"));
            Link l;
            connect(l, {}, c.client_params);
            ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET")), true), Error::Ok);
            pump(l);
            const std::string body = pattern(c.body, 2);
            ASSERT_EQ(quic_stream_write(*l.server, 0, span(body), true), Error::Ok);
            pump(l);
            Reader r;
            read_notices(*l.client, r);
            ASSERT_EQ(quic_flush(*l.client), Error::Ok);
            ASSERT_EQ(count_sent(*l.client, c.update), 1u);
            take(l.client); // lost
            pump(l);
            uint64_t unsent = 0, credit = 0;
            ASSERT_TRUE(quic_stream_send_state(*l.server, 0, &unsent, &credit));
            ASSERT_GT(unsent, 0u); // stuck
            if (declared_lost) {
                const SentPackets& s = l.client->spaces[2].sent;
                uint64_t pn = 0;
                for (size_t i = s.head; i < s.len; i++)
                    if (!s.items[i].gone && s.items[i].frame.kind == c.update) pn = s.items[i].pn;
                ASSERT_EQ(recovery_on_packet_lost(*l.client, PacketSpace::Application, pn),
                          Error::Ok);
            } else {
                ASSERT_EQ(to_client(l, c.blocked), Error::Ok);
            }
            pump(l, [&] { read_notices(*l.client, r); });
            EXPECT_EQ(r.data[0], body);
            EXPECT_TRUE(r.fin.count(0));
        }
    }
}

TEST(QuicStreams, ALostMaxStreamsIsRepairedByStreamsBlocked) {
    Link l;
    connect(l); // the server allows 8 bidirectional streams
    Reader at_server, at_client;
    // Eight requests answered and retired: the server's MAX_STREAMS is lost.
    for (uint64_t i = 0; i < 8; i++)
        ASSERT_EQ(quic_stream_write(*l.client, 4 * i, span(std::string("GET")), true), Error::Ok);
    std::set<uint64_t> answered;
    pump(l, [&] {
        read_notices(*l.server, at_server);
        read_notices(*l.client, at_client);
        for (uint64_t id : at_server.fin) {
            if (!answered.insert(id).second) continue;
            ASSERT_EQ(quic_stream_write(*l.server, id, ByteSpan(), true), Error::Ok);
        }
        // Whatever MAX_STREAMS the server sends is lost.
        if (l.server->streams.max_streams_pending[0]) {
            ASSERT_EQ(quic_flush(*l.server), Error::Ok);
            take(l.server);
        }
    });
    ASSERT_EQ(quic_live_stream_count(*l.server), 0u);
    ASSERT_GT(l.server->streams.local_limit[0], 8u);
    EXPECT_EQ(quic_peer_stream_limit(*l.client, false), 8u);
    // The client is refused a ninth and says STREAMS_BLOCKED at 8: the
    // server sends its current limit again.
    EXPECT_EQ(quic_stream_write(*l.client, 32, span(std::string("GET")), true),
              Error::StreamLimitError);
    pump(l);
    EXPECT_GT(quic_peer_stream_limit(*l.client, false), 8u);
    EXPECT_EQ(quic_stream_write(*l.client, 32, span(std::string("GET")), true), Error::Ok);
}

TEST(QuicStreams, AFullOutgoingQueueEndsTheFlushQuietly) {
    // 6 MiB of response within 16 MiB windows: the first flush stops at the
    // queue's 4 MiB without an error, the next ones go on after draining.
    const Bytes windows =
        params(false, {{kMaxData, 16 << 20}, {kBidiLocal, 16 << 20}, {kBidiRemote, 16 << 20}});
    Link l;
    connect(l, {}, windows);
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET")), true), Error::Ok);
    pump(l);
    const std::string body = pattern(6 << 20, 8);
    ASSERT_EQ(quic_stream_write(*l.server, 0, span(body), true), Error::Ok);
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    uint64_t unsent = 0, credit = 0;
    ASSERT_TRUE(quic_stream_send_state(*l.server, 0, &unsent, &credit));
    EXPECT_GT(unsent, 1u << 20);
    EXPECT_LE(l.server->out.bytes.len, kMaxQueuedDatagramBytes);
    Reader r;
    pump(l, [&] { read_notices(*l.client, r); });
    EXPECT_EQ(r.data[0], body);
    EXPECT_TRUE(r.fin.count(0));
}

TEST(QuicStreams, BlockedFramesCarryTheLimits) {
    // Connection limit first (client default: 64 KiB connection, 256 KiB
    // per stream), then a stream limit (1000 bytes per stream).
    struct Case {
        const char* name;
        Bytes client_params;
        SentFrameKind kind;
        uint64_t value;
    } cases[] = {
        {"DATA_BLOCKED", {}, SentFrameKind::DataBlocked, 65536},
        {"STREAM_DATA_BLOCKED", params(false, {{kBidiLocal, 1000}}),
         SentFrameKind::StreamDataBlocked, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        connect(l, {}, c.client_params);
        ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET")), true), Error::Ok);
        pump(l);
        ASSERT_EQ(quic_stream_write(*l.server, 0, span(pattern(100000, 3)), true), Error::Ok);
        // Data up to the limit, acknowledged as it goes so that the
        // congestion window keeps opening (and a millisecond apart, so that
        // the pacer lets it go).
        auto at_limit = [&] {
            if (c.kind == SentFrameKind::DataBlocked)
                return l.server->streams.data_sent == l.server->streams.peer_max_data;
            uint64_t unsent = 0, credit = 0;
            return quic_stream_send_state(*l.server, 0, &unsent, &credit) && credit == 0;
        };
        for (int i = 0; i < 200 && !at_limit(); i++) {
            l.now += 1000;
            ASSERT_EQ(quic_flush(*l.server), Error::Ok);
            Error e = Error::Ok;
            deliver(l.client, take(l.server), l.now, e);
            deliver(l.server, take(l.client), l.now, e);
            if (send_delayed_ack(l)) deliver(l.server, take(l.client), l.now, e);
            ASSERT_EQ(e, Error::Ok);
        }
        ASSERT_TRUE(at_limit());
        EXPECT_EQ(count_sent(*l.server, c.kind), 0u);
        l.now += 1000;                                               // the pacer's bucket refills
        ASSERT_EQ(quic_handle_timeout(*l.server, l.now), Error::Ok); // the blocked frame
        ASSERT_EQ(count_sent(*l.server, c.kind), 1u);
        ASSERT_EQ(quic_flush(*l.server), Error::Ok); // once per limit
        const SentPackets& s = l.server->spaces[2].sent;
        size_t n = 0;
        for (size_t i = s.head; i < s.len; i++) {
            if (s.items[i].frame.kind != c.kind) continue;
            n++;
            EXPECT_EQ(s.items[i].frame.length, c.value);
        }
        EXPECT_EQ(n, 1u);
    }
    // STREAMS_BLOCKED at the server's limit of 8 streams.
    Link l;
    connect(l);
    for (uint64_t i = 0; i < 8; i++)
        ASSERT_EQ(quic_stream_write(*l.client, 4 * i, span(std::string("x")), false), Error::Ok);
    EXPECT_EQ(quic_stream_write(*l.client, 32, span(std::string("x")), false),
              Error::StreamLimitError);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    ASSERT_EQ(count_sent(*l.client, SentFrameKind::StreamsBlocked), 1u);
}

// ---- Stream counts and retirement -----------------------------------------

TEST(QuicStreams, TenThousandSequentialRequestsRenewStreamCredit) {
    Link l;
    connect(l); // the server allows 8 bidirectional streams at a time
    Reader at_server, at_client;
    for (uint64_t i = 0; i < 10000; i++) {
        const uint64_t id = 4 * i;
        ASSERT_EQ(quic_stream_write(*l.client, id, span(std::string("GET")), true), Error::Ok) << i;
        bool answered = false;
        pump(l, [&] {
            read_notices(*l.server, at_server);
            read_notices(*l.client, at_client);
            if (!answered && at_server.fin.count(id)) {
                answered = true;
                ASSERT_EQ(quic_stream_write(*l.server, id, span(std::string("200")), true),
                          Error::Ok);
            }
        });
        ASSERT_TRUE(at_client.fin.count(id)) << i;
        ASSERT_EQ(at_client.data[id], "200") << i;
        ASSERT_EQ(quic_live_stream_count(*l.client), 0u) << i;
        ASSERT_EQ(quic_live_stream_count(*l.server), 0u) << i;
    }
    // One retired range each side; the limit moved with the retirements.
    EXPECT_EQ(l.server->streams.retired_history[0].count, 1u);
    EXPECT_EQ(l.client->streams.retired_history[0].count, 1u);
    EXPECT_GE(quic_peer_stream_limit(*l.client, false), 10000u);
    EXPECT_LE(quic_peer_stream_limit(*l.client, false), 10008u);
    // A retransmitted request (STREAM with FIN) for a retired stream opens
    // nothing.
    ASSERT_EQ(to_server(l, stream_frame(4 * 9999, 0, "GET", true)), Error::Ok);
    ASSERT_EQ(to_server(l, stream_frame(0, 0, "GET", true)), Error::Ok);
    EXPECT_EQ(quic_live_stream_count(*l.server), 0u);
    QuicStreamNotice n;
    EXPECT_FALSE(quic_stream_next_notice(*l.server, &n));
}

TEST(QuicStreams, LookupsFollowStreamsThatComeAndGo) {
    // 200 streams live at once on the server (more than the lookup cache has
    // entries, so entries are shared and replaced), then half of them
    // retire: every lookup names the stream it was asked for, or none.
    Link l;
    connect(l, params(true, {{kStreamsBidi, 200}}));
    Reader at_server, at_client;
    for (uint64_t i = 0; i < 200; i++)
        ASSERT_EQ(quic_stream_write(*l.client, 4 * i, span(pattern(10, int(i))), i % 2 == 0),
                  Error::Ok);
    pump(l, [&] { read_notices(*l.server, at_server); });
    auto check = [&](size_t live) {
        EXPECT_EQ(quic_live_stream_count(*l.server), live);
        for (uint64_t id = 0; id < 4 * 200 + 8; id++) {
            const QuicStream* st = stream_find(l.server->streams, id);
            // Twice: the second lookup may come from the cache.
            EXPECT_EQ(stream_find(l.server->streams, id), st) << id;
            if (st) {
                EXPECT_EQ(st->id, id);
            }
            const bool expect_live =
                id % 4 == 0 && id < 4 * 200 && (live == 200 || (id / 4) % 2 == 1);
            EXPECT_EQ(st != nullptr, expect_live) << id;
        }
    };
    check(200);
    // The server answers the streams whose request ended; they retire.
    for (uint64_t i = 0; i < 200; i += 2)
        ASSERT_EQ(quic_stream_write(*l.server, 4 * i, span(std::string("ok")), true), Error::Ok);
    pump(l, [&] {
        read_notices(*l.server, at_server);
        read_notices(*l.client, at_client);
    });
    check(100);
}

TEST(QuicStreams, AClientRenewsTheServersStreamCredit) {
    // 100 server unidirectional streams one after the other, with the
    // client's limit of 16: the client returns credit as they retire.
    Link l;
    connect(l);
    Reader r;
    for (uint64_t i = 0; i < 100; i++) {
        const uint64_t id = 4 * i + 3;
        ASSERT_EQ(quic_stream_write(*l.server, id, span(pattern(50, int(i))), true), Error::Ok)
            << i;
        pump(l, [&] { read_notices(*l.client, r); });
        ASSERT_EQ(r.data[id], pattern(50, int(i)));
        ASSERT_EQ(quic_live_stream_count(*l.client), 0u) << i;
    }
    EXPECT_GE(quic_peer_stream_limit(*l.server, true), 100u);
}

TEST(QuicStreams, TablesThePeerFillsAreBounded) {
    // 256 streams at most in the peer's STOP_SENDING and STREAM_DATA_BLOCKED
    // tables; 256 ranges of retired indices.
    struct Case {
        const char* name;
        std::function<Bytes(uint64_t)> frame; // for request stream index i
        const char* reason;
    } cases[] = {
        {"STOP_SENDING", [](uint64_t i) { return stop_frame(4 * i); }, "peer reset stream limit"},
        {"STREAM_DATA_BLOCKED",
         [](uint64_t i) { return control(FrameKind::StreamDataBlocked, 4 * i, 0); },
         "peer stream blocked limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        connect(l, params(true, {{kStreamsBidi, 1000}}));
        for (uint64_t i = 0; i < 256; i += 32) {
            Bytes payload;
            for (uint64_t j = i; j < i + 32; j++)
                append(payload, c.frame(j));
            ASSERT_EQ(to_server(l, payload), Error::Ok) << i;
        }
        ASSERT_EQ(to_server(l, c.frame(0)), Error::Ok); // the same stream again
        Datagram d = craft(l.client, PacketSpace::Application, c.frame(256));
        EXPECT_EQ(quic_receive_datagram(*l.server, span(d), l.now, {}), Error::StreamLimitError);
        EXPECT_TRUE(quic_is_closed(*l.server));
        Error e = Error::Ok;
        deliver(l.client, take(l.server), l.now, e);
        expect_peer_saw_close(l.client, 0x01, c.reason);
    }

    // Retired history: the client's unidirectional streams 0, 2, 4, ...
    // end and retire at the server, 1, 3, 5, ... stay open: each retired
    // index is a range of its own; the 257th closes the connection.
    Link l;
    connect(l, params(true, {{kStreamsUni, 1000}}));
    for (uint64_t i = 0; i < 513; i++) {
        const uint64_t id = 4 * i + 2;
        Bytes payload = stream_frame(id, 0, "u", i % 2 == 0);
        const Error e = to_server(l, payload);
        Reader r;
        read_notices(*l.server, r);
        if (i < 512) {
            ASSERT_EQ(e, Error::Ok) << i;
        } else {
            // Retirement happens when the reader consumes the FIN.
            EXPECT_TRUE(quic_is_closed(*l.server));
        }
    }
    EXPECT_EQ(l.server->streams.retired_history[2].count, 256u);
    Error e = Error::Ok;
    deliver(l.client, take(l.server), l.now, e);
    expect_peer_saw_close(l.client, 0x01, "retired stream history limit");
}

// ---- Acknowledgement and loss ---------------------------------------------

TEST(QuicStreams, AcknowledgementsFreeTheSendBufferAndRetire) {
    Link l;
    connect(l);
    const std::string body = pattern(200000, 4);
    ASSERT_EQ(quic_stream_write(*l.client, 2, span(body), true), Error::Ok);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    QuicStream* st = stream_find(l.client->streams, 2);
    ASSERT_NE(st, nullptr);
    const uint64_t sent = st->out.sent;
    EXPECT_EQ(st->out.acked, 0u);
    // Half of the datagrams arrive and are acknowledged: the front of the
    // buffer is freed, up to the first gap.
    Datagrams d = take(l.client);
    ASSERT_GT(d.size(), 4u);
    Error e = Error::Ok;
    deliver(l.server, Datagrams(d.begin(), d.begin() + long(d.size() / 2)), l.now, e);
    ASSERT_EQ(e, Error::Ok);
    deliver(l.client, take(l.server), l.now, e);
    ASSERT_EQ(e, Error::Ok);
    EXPECT_GT(st->out.acked, 0u);
    EXPECT_LT(st->out.acked, sent);
    EXPECT_EQ(uint64_t(st->out.data.len - st->out.head), st->out.written - st->out.acked);
    // The rest, except one datagram in the middle: acknowledged above a gap
    // (the last odd one after max_ack_delay).
    Datagrams rest(d.begin() + long(d.size() / 2) + 1, d.end());
    deliver(l.server, rest, l.now, e);
    deliver(l.client, take(l.server), l.now, e);
    if (send_delayed_ack(l)) deliver(l.client, take(l.server), l.now, e);
    ASSERT_EQ(e, Error::Ok);
    EXPECT_FALSE(range_list_empty(st->out.acked_above));
    // Three later packets were acknowledged: the missing one is declared
    // lost at once and its range waits to go again.
    const SentPackets& s = l.client->spaces[2].sent;
    EXPECT_EQ(sent_packets_outstanding(s), 0u);
    EXPECT_FALSE(range_list_empty(st->out.resend));
    EXPECT_EQ(l.client->stats.packets_lost, 1u);
    Reader r;
    pump(l, [&] { read_notices(*l.server, r); });
    EXPECT_EQ(r.data[2], body);
    EXPECT_TRUE(r.fin.count(2));
    // Both ends retired the stream (the client's when its last bytes and
    // FIN were acknowledged).
    EXPECT_EQ(quic_live_stream_count(*l.client), 0u);
    EXPECT_EQ(quic_live_stream_count(*l.server), 0u);
    EXPECT_EQ(sent_packets_outstanding(s), 0u);
}

TEST(QuicStreams, LostFramesAreSentAgain) {
    // Each case loses every datagram of the first flush after `setup`, then
    // declares those packets lost; the next flushes must repair the stream.
    struct Case {
        const char* name;
        std::function<void(Link&)> setup;
        std::string want; // what the server reads on stream 0
        bool reset;       // ... or a reset
    } cases[] = {
        {"data and FIN",
         [](Link& l) {
             ASSERT_EQ(quic_stream_write(*l.client, 0, span(pattern(5000, 5)), true), Error::Ok);
         },
         pattern(5000, 5), false},
        {"the FIN alone",
         [](Link& l) {
             ASSERT_EQ(quic_stream_write(*l.client, 0, span(pattern(100, 6)), false), Error::Ok);
             pump(l);
             ASSERT_EQ(quic_stream_write(*l.client, 0, ByteSpan(), true), Error::Ok);
         },
         pattern(100, 6), false},
        {"RESET_STREAM",
         [](Link& l) {
             ASSERT_EQ(quic_stream_write(*l.client, 0, span(pattern(100, 7)), false), Error::Ok);
             pump(l);
             ASSERT_EQ(quic_stream_reset(*l.client, 0, 0x33), Error::Ok);
         },
         pattern(100, 7), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        connect(l);
        c.setup(l);
        Reader r;
        read_notices(*l.server, r);
        ASSERT_EQ(quic_flush(*l.client), Error::Ok);
        take(l.client);
        const SentPackets& s = l.client->spaces[2].sent;
        std::vector<uint64_t> pns;
        for (size_t i = s.head; i < s.len; i++)
            if (!s.items[i].gone) pns.push_back(s.items[i].pn);
        ASSERT_FALSE(pns.empty());
        for (uint64_t pn : pns)
            ASSERT_EQ(recovery_on_packet_lost(*l.client, PacketSpace::Application, pn), Error::Ok);
        pump(l, [&] { read_notices(*l.server, r); });
        EXPECT_EQ(r.data[0], c.want);
        if (c.reset) {
            ASSERT_FALSE(r.notices.empty());
            EXPECT_TRUE(r.notices.back().reset);
            EXPECT_EQ(r.notices.back().reset_code, 0x33u);
        } else {
            EXPECT_TRUE(r.fin.count(0));
        }
        EXPECT_EQ(sent_packets_outstanding(s), 0u);
        // The server's side is still open (it never answered): the client
        // keeps the stream until it does.
        ASSERT_EQ(quic_stream_write(*l.server, 0, ByteSpan(), true), Error::Ok);
        Reader rc;
        pump(l, [&] { read_notices(*l.client, rc); });
        EXPECT_EQ(quic_live_stream_count(*l.client), 0u);
        EXPECT_EQ(quic_live_stream_count(*l.server), 0u);
    }
}

TEST(QuicStreams, WritesBeforeTheHandshakeWaitForIt) {
    // A client without 0-RTT queues requests before the handshake; they
    // leave with the first flush after it.
    QuicServerSetup ss;
    Link l;
    open(l, ss, client_pinned_to(ss));
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("early")), true), Error::Ok);
    ASSERT_EQ(quic_stream_write(*l.client, 2, span(std::string("ctl")), false), Error::Ok);
    // Index 8: beyond the limit the server will announce (8 streams).
    ASSERT_EQ(quic_stream_write(*l.client, 32, span(std::string("beyond")), false), Error::Ok);
    EXPECT_EQ(quic_peer_stream_limit(*l.client, false), 0u);
    run(l);
    expect_confirmed(l);
    EXPECT_EQ(quic_peer_stream_limit(*l.client, false), 8u);
    Reader r;
    pump(l, [&] { read_notices(*l.server, r); });
    EXPECT_EQ(r.data[0], "early");
    EXPECT_TRUE(r.fin.count(0));
    EXPECT_EQ(r.data[2], "ctl");
    // Nothing about stream 32 went out, not even its reset or STOP_SENDING:
    // it waits, and the client said it is blocked at 8.
    ASSERT_EQ(quic_stream_reset(*l.client, 32, 1), Error::Ok);
    ASSERT_EQ(quic_stream_stop_sending(*l.client, 32, 1), Error::Ok);
    pump(l);
    EXPECT_FALSE(quic_is_closed(*l.server));
    EXPECT_EQ(stream_find(l.server->streams, 32), nullptr);
    EXPECT_TRUE(l.client->streams.streams_blocked_sent[0]);
    EXPECT_EQ(l.client->streams.streams_blocked_at[0], 8u);
}

TEST(QuicStreams, ARequestInZeroRttPackets) {
    // A ticket from a first connection, then a resumed client with the
    // server's remembered limits: its request leaves in 0-RTT packets
    // behind the ClientHello, and the server reads it before the handshake
    // completes.
    IssuedTicketStore store;
    const std::string ticket = "velk-ticket-0rtt";
    std::vector<uint8_t> psk(32);
    {
        Link first;
        first.store = &store;
        confirm(first);
        TicketToSend t;
        t.ticket = span(ticket);
        t.lifetime = 3600;
        t.allow_early_data = true;
        ASSERT_EQ(quic_send_session_ticket(*first.server, t, psk.data()), Error::Ok);
        ASSERT_EQ(ticket_store_record(
                      store, t, server_handshake_ticket_terms(*first.server->server_hs, first.now),
                      psk.data()),
                  Error::Ok);
    }
    QuicServerSetup ss;
    QuicClientSetup cs = client_pinned_to(ss);
    cs.tls.resuming = true;
    cs.tls.identity = bytes(span(ticket));
    cs.tls.psk = psk;
    cs.tls.early_data = true;
    cs.tls.remembered = params(true, {});
    Link l;
    l.store = &store;
    l.now = 5000000;
    open(l, ss, cs);
    ASSERT_EQ(l.client_error, Error::Ok);
    EXPECT_EQ(quic_peer_stream_limit(*l.client, false), 8u); // remembered
    ASSERT_EQ(quic_stream_write(*l.client, 0, span(std::string("GET /early")), true), Error::Ok);
    ASSERT_EQ(quic_flush(*l.client), Error::Ok);
    Datagrams first = take(l.client);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(long_type(first[1]), 1); // 0-RTT
    ASSERT_EQ(make_server(l, first[0]), Error::Ok);
    deliver(l.server, first, l.now, l.server_error);
    ASSERT_EQ(l.server_error, Error::Ok);
    EXPECT_FALSE(quic_handshake_complete(*l.server));
    Reader at_server, at_client;
    read_notices(*l.server, at_server);
    EXPECT_EQ(at_server.data[0], "GET /early");
    EXPECT_TRUE(at_server.fin.count(0));
    // Answered at once (0.5-RTT), read by the client once it has 1-RTT keys.
    ASSERT_EQ(quic_stream_write(*l.server, 0, span(std::string("200")), true), Error::Ok);
    ASSERT_EQ(quic_flush(*l.server), Error::Ok);
    deliver(l.client, take(l.server), l.now, l.client_error);
    run(l);
    expect_confirmed(l);
    EXPECT_TRUE(quic_early_data_accepted(*l.client));
    pump(l, [&] { read_notices(*l.client, at_client); });
    EXPECT_EQ(at_client.data[0], "200");
    EXPECT_TRUE(at_client.fin.count(0));
    EXPECT_EQ(quic_live_stream_count(*l.client), 0u);
    EXPECT_EQ(quic_live_stream_count(*l.server), 0u);
    ticket_store_free(store);
}
