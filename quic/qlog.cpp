/*
 * Writes QUIC connection events as JSON text records into a growing memory buffer. A logging call
 * first asks room() whether the buffer may take more, then opens an Event, appends members through
 * its Json writer and finishes with end(). Appends are not checked one by one: Json remembers the
 * first failure, and end() then cuts the buffer back to where the record began and counts it as
 * dropped. The next event that room() lets in is preceded by a record carrying that count. Packet
 * payloads are decoded frame by frame, with a table naming the plain integer fields of each frame
 * type.
 */
#include "quic/qlog.h"

#include "common/hex.h"

#include <cstring>
#include <new>

namespace velk {

namespace {

// JSON text appended to a buffer; the first failed allocation is kept.
struct Json {
    ByteBuffer& b;
    bool good = true;

    void raw(const char* s) { bytes(s, std::strlen(s)); }
    void bytes(const void* p, size_t n) {
        // After one failure nothing more is appended, so a later small append cannot succeed and
        // leave a hole in the middle of a record.
        if (good && n && !buffer_append(b, p, n)) good = false;
    }
    void u64(uint64_t v) {
        // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. Digits come out
        // lowest first and are reversed below; the do-while makes 0 print as one digit.
        char digits[20];
        size_t n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        char out[20];
        for (size_t i = 0; i < n; i++)
            out[i] = digits[n - 1 - i];
        bytes(out, n);
    }
    // Microseconds as milliseconds with three decimals.
    void ms(uint64_t us) {
        u64(us / 1000);
        // The fraction keeps its leading zeros: 1234005 microseconds gives 1234 and frac 5,
        // written as 1234.005.
        const uint64_t frac = us % 1000;
        const char out[4] = {'.', char('0' + frac / 100), char('0' + frac / 10 % 10),
                             char('0' + frac % 10)};
        bytes(out, 4);
    }
    void boolean(bool v) { raw(v ? "true" : "false"); }
    // A string; bytes outside printable ASCII, quotes and backslashes escaped.
    void str(ByteSpan s) {
        raw("\"");
        for (size_t i = 0; i < s.len; i++) {
            const uint8_t c = s.ptr[i];
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                bytes(&c, 1);
            } else {
                // Each byte gets its own escape, with no UTF-8 decoding, so a two-byte character
                // appears as two escapes. The output is therefore valid JSON whatever bytes come
                // in.
                const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
                bytes(esc, 6);
            }
        }
        raw("\"");
    }
    void hex(ByteSpan s) {
        raw("\"");
        for (size_t i = 0; i < s.len; i++) {
            char two[2];
            hex_encode(two, ByteSpan(s.ptr + i, 1));
            bytes(two, 2);
        }
        raw("\"");
    }
    // ,"key": (`first`: without the comma)
    void key(const char* k, bool first = false) {
        if (!first) raw(",");
        raw("\"");
        raw(k);
        raw("\":");
    }
    void field(const char* k, uint64_t v) {
        key(k);
        u64(v);
    }
    // ,"key":"value" for a value that needs no escaping (our own names).
    void name(const char* k, const char* v, bool first = false) {
        // The value goes out raw, so it must be non-null and free of quotes, backslashes and
        // control characters; text from elsewhere belongs in str().
        key(k, first);
        raw("\"");
        raw(v);
        raw("\"");
    }
};

// One event being written; the record is kept only when whole.
struct Event {
    QuicQlog& log;
    // Buffer length before this record, the point end() rolls back to. It is initialised before
    // the constructor body writes anything.
    size_t start;
    Json j;

    // Opens two objects, the record and its "data", which end() closes. No destructor does this,
    // so every path that creates an Event must reach end(), or a partial record stays in the
    // buffer. The first member written into "data" must be one without a leading comma.
    Event(QuicQlog& l, uint64_t now, const char* name) : log(l), start(l.out.len), j{l.out} {
        j.raw("\x1e{\"time\":");
        j.ms(now);
        j.raw(",\"name\":\"");
        j.raw(name);
        j.raw("\",\"data\":{");
    }
    void end() {
        j.raw("}}\n");
        if (!j.good) {
            // Shortening the length discards the partial text; records before `start`, including a
            // drop notice just written, stay intact.
            log.out.len = start;
            log.dropped++;
        }
    }
};

// Whether an event may be written now; a notice of the ones dropped goes
// first.
bool room(QuicQlog& log, uint64_t now) {
    // The limit is tested before writing, not against the size of the coming record, so the last
    // record accepted may run past it.
    if (log.out.len >= kQlogMaxBuffered) {
        log.dropped++;
        return false;
    }
    if (log.dropped) {
        const uint64_t dropped = log.dropped;
        // Cleared before the notice is written, because end() may itself add to the counter and
        // that increment must survive.
        log.dropped = 0;
        Event ev(log, now, "velk:events_dropped");
        ev.j.key("count", true);
        ev.j.u64(dropped);
        ev.end();
    }
    return true;
}

// Indexed by the numeric value of PacketKind, so the names must follow the enum's order and cover
// its values.
const char* packet_type(PacketKind kind) {
    static const char* const kTypes[] = {"initial", "0RTT", "handshake", "1RTT"};
    return kTypes[size_t(kind)];
}

void header(Json& j, const char* type, uint64_t pn) {
    j.key("header", true);
    j.raw("{\"packet_type\":\"");
    j.raw(type);
    j.raw("\",\"packet_number\":");
    j.u64(pn);
    j.raw("}");
}

// Lists ranges from the highest packet numbers down, as [low,high] pairs. An ACK frame encodes
// each further range relative to the one before: with largest 100 and first range 10 the first
// pair is [90,100]; a gap of 3 and length of 5 then give high = 90 - 3 - 2 = 85 and low = 80.
void ack_ranges(Json& j, const AckFields& ack) {
    j.key("acked_ranges");
    j.raw("[[");
    uint64_t high = ack.largest;
    // A first range larger than `largest` would wrap below zero, so the low end is clamped to 0.
    uint64_t low = ack.largest >= ack.first_range ? ack.largest - ack.first_range : 0;
    j.u64(low);
    j.raw(",");
    j.u64(high);
    j.raw("]");
    // A local copy of the span serves as the read cursor, leaving the frame's own span as it was.
    ByteSpan ranges = ack.ranges;
    uint64_t gap, length;
    for (uint64_t i = 0; i < ack.range_count && ack_range_next(&ranges, &gap, &length); i++) {
        // The first test must come first: it ensures that low - gap - 2 in the second does not
        // wrap.
        if (low < gap + 2 || low - gap - 2 < length) break; // not a valid range: stop listing
        high = low - gap - 2;
        low = high - length;
        j.raw(",[");
        j.u64(low);
        j.raw(",");
        j.u64(high);
        j.raw("]");
    }
    j.raw("]");
}

// The plain fields of a frame type: up to three integers, each a member of
// Frame or (`member` null) the length of its data.
struct IntField {
    const char* name = nullptr;
    uint64_t Frame::*member = nullptr;
};

// A typed null for the table below, marking a field whose value is the length of the frame's data.
// It differs from an unused slot, which has a null name and is skipped.
constexpr uint64_t Frame::*kNoMember = nullptr;

struct FrameSpec {
    const char* name;
    IntField fields[3];
};

// By FrameKind, in its order.
const FrameSpec kFrames[] = {
    {"padding", {{"length", &Frame::size}}},
    {"ping", {}},
    {"ack", {}},
    {"reset_stream",
     {{"stream_id", &Frame::stream_id},
      {"error_code", &Frame::error_code},
      {"final_size", &Frame::value}}},
    {"stop_sending", {{"stream_id", &Frame::stream_id}, {"error_code", &Frame::error_code}}},
    {"crypto", {{"offset", &Frame::offset}, {"length", kNoMember}}},
    {"new_token", {{"length", kNoMember}}},
    {"stream",
     {{"stream_id", &Frame::stream_id}, {"offset", &Frame::offset}, {"length", kNoMember}}},
    {"max_data", {{"maximum", &Frame::value}}},
    {"max_stream_data", {{"stream_id", &Frame::stream_id}, {"maximum", &Frame::value}}},
    {"max_streams", {{"maximum", &Frame::value}}},
    {"data_blocked", {{"limit", &Frame::value}}},
    {"stream_data_blocked", {{"stream_id", &Frame::stream_id}, {"limit", &Frame::value}}},
    {"streams_blocked", {{"limit", &Frame::value}}},
    {"new_connection_id",
     {{"sequence_number", &Frame::value},
      {"retire_prior_to", &Frame::retire_prior_to},
      {"connection_id_length", kNoMember}}},
    {"retire_connection_id", {{"sequence_number", &Frame::value}}},
    {"path_challenge", {}},
    {"path_response", {}},
    {"connection_close", {{"error_code", &Frame::error_code}}},
    {"handshake_done", {}},
};
// Catches a missing or surplus row, but not two rows in the wrong order; the order has to be kept
// by hand when FrameKind changes.
static_assert(sizeof kFrames / sizeof kFrames[0] == size_t(FrameKind::HandshakeDone) + 1);

// Writes one frame as a complete object. "frame_type" opens it without a comma, so everything
// after it can use the comma-first helpers. CRYPTO, STREAM and NEW_TOKEN data shows up only as a
// length.
void frame_fields(Json& j, const Frame& f) {
    const FrameSpec& spec = kFrames[size_t(f.kind)];
    j.raw("{\"frame_type\":\"");
    j.raw(spec.name);
    j.raw("\"");
    for (const IntField& field : spec.fields)
        if (field.name) j.field(field.name, field.member ? f.*field.member : f.data.len);
    // What is not a plain integer.
    switch (f.kind) {
    case FrameKind::Ack:
        ack_ranges(j, f.ack);
        break;
    case FrameKind::Stream:
        j.key("fin");
        j.boolean(f.fin);
        break;
    case FrameKind::MaxStreams:
    case FrameKind::StreamsBlocked:
        j.key("stream_type");
        j.raw(f.bidi ? "\"bidirectional\"" : "\"unidirectional\"");
        break;
    case FrameKind::NewConnectionId:
    case FrameKind::PathChallenge:
    case FrameKind::PathResponse:
        j.key(f.kind == FrameKind::NewConnectionId ? "connection_id" : "data");
        j.hex(f.data);
        break;
    case FrameKind::ConnectionClose:
        j.key("error_space");
        j.raw(f.application ? "\"application\"" : "\"transport\"");
        // Only a transport close carries the type of the frame that caused it; the application
        // variant has no such field.
        if (!f.application) j.field("trigger_frame_type", f.frame_type);
        j.key("reason");
        j.str(f.data);
        break;
    default:
        break;
    }
    j.raw("}");
}

} // namespace

// Returns a log that already holds its header record, or null if either the object or the header
// could not be allocated. The caller releases it with qlog_free.
QuicQlog* qlog_new(bool client) {
    QuicQlog* log = new (std::nothrow) QuicQlog();
    if (!log) return nullptr;
    Json j{log->out};
    j.raw("\x1e{\"qlog_version\":\"0.3\",\"qlog_format\":\"JSON-SEQ\",\"title\":\"velk\","
          "\"trace\":{\"vantage_point\":{\"name\":\"velk\",\"type\":\"");
    j.raw(client ? "client" : "server");
    j.raw("\"},\"common_fields\":{\"protocol_type\":[\"QUIC\",\"HTTP3\"],"
          "\"time_format\":\"relative\",\"reference_time\":0}}}\n");
    if (!j.good) {
        delete log;
        return nullptr;
    }
    return log;
}

// Null is accepted, since deleting a null pointer does nothing.
void qlog_free(QuicQlog* log) {
    delete log;
}

void qlog_packet(QuicQlog& log, uint64_t now, bool sent, PacketKind kind, uint64_t pn,
                 uint64_t size, ByteSpan payload, uint64_t padding) {
    if (!room(log, now)) return;
    Event ev(log, now, sent ? "transport:packet_sent" : "transport:packet_received");
    Json& j = ev.j;
    header(j, packet_type(kind), pn);
    j.key("raw");
    j.raw("{\"length\":");
    j.u64(size);
    j.raw("}");
    j.key("frames");
    j.raw("[");
    // `n` counts the elements written, only to place commas; `pos` moves by each frame's decoded
    // size.
    for (size_t pos = 0, n = 0; pos < payload.len; n++) {
        if (n) j.raw(",");
        Frame f;
        // After a frame that does not decode, the start of the next one is unknown, so the list
        // ends with an "unknown" entry. The zero-size test keeps the loop from standing still.
        if (!ok(frame_decode(payload.from(pos), &f)) || f.size == 0) {
            j.raw("{\"frame_type\":\"unknown\"}");
            break;
        }
        frame_fields(j, f);
        pos += f.size;
    }
    if (padding) {
        // A non-empty payload has put at least one element in the list, even if only "unknown", so
        // its length decides whether a comma is needed.
        if (payload.len) j.raw(",");
        j.raw("{\"frame_type\":\"padding\",\"length\":");
        j.u64(padding);
        j.raw("}");
    }
    j.raw("]");
    ev.end();
}

void qlog_packet_lost(QuicQlog& log, uint64_t now, PacketSpace space, uint64_t pn,
                      const char* trigger) {
    if (!room(log, now)) return;
    Event ev(log, now, "recovery:packet_lost");
    // Indexed by packet number space, not packet type. 0-RTT and 1-RTT packets share one space, so
    // a lost 0-RTT packet is also reported as "1RTT".
    static const char* const kTypes[] = {"initial", "handshake", "1RTT"};
    header(ev.j, kTypes[static_cast<int>(space)], pn);
    if (trigger) ev.j.name("trigger", trigger);
    ev.end();
}

void qlog_metrics(QuicQlog& log, uint64_t now, const RttEstimate& rtt,
                  const CongestionControl& cc) {
    if (!room(log, now)) return;
    Event ev(log, now, "recovery:metrics_updated");
    Json& j = ev.j;
    j.key("smoothed_rtt", true);
    j.ms(rtt.smoothed);
    j.key("rtt_variance");
    j.ms(rtt.variance);
    // Without a sample there is no latest or minimum RTT to report, so only the smoothed value and
    // variance appear.
    if (rtt.sampled) {
        j.key("latest_rtt");
        j.ms(rtt.latest);
        j.key("min_rtt");
        j.ms(rtt.min);
    }
    j.field("congestion_window", cc.window);
    j.field("bytes_in_flight", cc.in_flight);
    // All ones means no slow start threshold has been set, and the member is left out.
    if (cc.ssthresh != ~uint64_t(0)) j.field("ssthresh", cc.ssthresh);
    ev.end();
}

void qlog_key_updated(QuicQlog& log, uint64_t now, const char* key_type, const char* trigger,
                      bool has_generation, uint64_t generation) {
    if (!room(log, now)) return;
    Event ev(log, now, "security:key_updated");
    Json& j = ev.j;
    j.name("key_type", key_type, true);
    j.name("trigger", trigger);
    if (has_generation) j.field("generation", generation);
    ev.end();
}

void qlog_secret_installed(QuicQlog& log, uint64_t now, bool client, TlsLevel level,
                           TlsDirection direction) {
    // Which side's secret: ours when sending, the peer's when receiving.
    const bool clients = client == (direction == TlsDirection::Send);
    // For example, a server (`client` false) installing a receive secret compares false with
    // false, so `clients` is true and the client's secret is named.
    switch (level) {
    case TlsLevel::Initial:
        return; // Initial keys come from the connection ID, not the handshake
    case TlsLevel::ZeroRtt:
        // Only clients send 0-RTT data, so the name does not depend on side or direction.
        return qlog_key_updated(log, now, "client_0rtt_secret", "tls", false, 0);
    case TlsLevel::Handshake:
        return qlog_key_updated(log, now,
                                clients ? "client_handshake_secret" : "server_handshake_secret",
                                "tls", false, 0);
    case TlsLevel::OneRtt:
        return qlog_key_updated(log, now, clients ? "client_1rtt_secret" : "server_1rtt_secret",
                                "tls", true, 0);
    }
}

void qlog_one_rtt_updated(QuicQlog& log, uint64_t now, bool client, bool send, bool remote) {
    // Same rule as for installed secrets: a client updating its receive keys has true against
    // false, which names the server's secret.
    const bool clients = client == send;
    qlog_key_updated(log, now, clients ? "client_1rtt_secret" : "server_1rtt_secret",
                     remote ? "remote_update" : "local_update", false, 0);
}

void qlog_connection_closed(QuicQlog& log, uint64_t now, const char* owner, bool application,
                            uint64_t code, ByteSpan reason, const char* trigger) {
    if (!room(log, now)) return;
    Event ev(log, now, "connectivity:connection_closed");
    Json& j = ev.j;
    j.name("owner", owner, true);
    j.field(application ? "application_code" : "connection_code", code);
    j.key("reason");
    // The reason is free text, so it goes through the escaping writer, unlike the fixed names
    // around it.
    j.str(reason);
    j.name("trigger", trigger);
    ev.end();
}

} // namespace velk
