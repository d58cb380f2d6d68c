// Helpers for the HTTP/2 engine tests: frame building, an engine harness that
// collects events and parses what the engine wrote, and an in-memory pair of
// client and server engines.
#pragma once

#include "http2/engine.h"
#include "http2/hpack_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace h2test {

using namespace velk;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Network byte order: 65536 becomes 00 01 00 00. Each cast keeps the low 8 bits.
inline std::string u32be(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

// Writes the 9-byte HTTP/2 frame header, a 24-bit length, type, flags and stream id, then the
// payload. A payload of 16384 bytes gives the length 00 40 00. Nothing is validated, so tests can
// build illegal frames with it.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
    std::string s;
    const size_t n = payload.size();
    s += char(n >> 16);
    s += char(n >> 8);
    s += char(n);
    s += char(type);
    s += char(flags);
    s += u32be(id);
    return s + payload;
}

// A frame header only, announcing `length` bytes.
inline std::string frame_header(uint32_t length, uint8_t type, uint8_t flags, uint32_t id) {
    // Since no payload follows, a test can check that a length is refused before the body arrives.
    std::string s;
    s += char(length >> 16);
    s += char(length >> 8);
    s += char(length);
    s += char(type);
    s += char(flags);
    return s + u32be(id);
}

// One entry is a 16-bit id and a 32-bit value, 6 bytes in all. Entries are joined with + and
// passed to settings().
inline std::string setting(uint16_t id, uint32_t value) {
    std::string s;
    s += char(id >> 8);
    s += char(id);
    return s + u32be(value);
}

inline std::string settings(const std::string& entries = "") {
    return frame(kH2Settings, 0, 0, entries);
}

// HPACK block of literal fields (stateless encoder).
inline std::string block(const Fields& f) {
    // Because no table state is kept between calls, blocks can be built in any order and fed to
    // any engine.
    ByteBuffer b;
    for (auto& [n, v] : f)
        EXPECT_EQ(
            encode_header_field(b, ByteSpan(n.data(), n.size()), ByteSpan(v.data(), v.size())),
            Error::Ok);
    return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

inline Fields get_req(const std::string& path = "/", Fields extra = {}) {
    // The pseudo-header fields must come before the regular ones, so extra is appended after them.
    Fields f{{":method", "GET"}, {":scheme", "https"}, {":path", path}, {":authority", "x"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// With end_headers false the block stays open, and the test has to supply the CONTINUATION frame
// that ends it.
inline std::string headers(uint32_t id, const Fields& f, bool end_stream, bool end_headers = true) {
    return frame(
        kH2Headers,
        uint8_t((end_stream ? kH2FlagEndStream : 0) | (end_headers ? kH2FlagEndHeaders : 0)), id,
        block(f));
}

inline std::string data(uint32_t id, const std::string& d, bool end_stream = false) {
    return frame(kH2Data, end_stream ? kH2FlagEndStream : 0, id, d);
}

inline std::string client_magic() {
    return std::string(kH2ClientMagic, kH2ClientMagicLen);
}

struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t id = 0;
    std::string payload;
    // Reads a big-endian value; the caller must make sure that the payload has at least off + 4
    // bytes. In a GOAWAY, offset 0 is the last stream id and offset 4 the error code.
    uint32_t u32(size_t off = 0) const {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data()) + off;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
};

// Parses a run of frames; `skip_magic` removes a leading client magic.
inline std::vector<Frame> parse_frames(const std::string& bytes, bool skip_magic = false) {
    std::vector<Frame> out;
    size_t i = 0;
    // The magic is removed only if it is there, so passing true also works for server output and
    // for a client whose preface was taken earlier.
    if (skip_magic && bytes.compare(0, kH2ClientMagicLen, kH2ClientMagic) == 0)
        i = kH2ClientMagicLen;
    while (i + 9 <= bytes.size()) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i;
        Frame f;
        const size_t n = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
        f.type = p[3];
        f.flags = p[4];
        // The reserved top bit is masked off, so a test of that bit has to look at the raw bytes.
        f.id = ((uint32_t(p[5]) << 24) | (uint32_t(p[6]) << 16) | (uint32_t(p[7]) << 8) | p[8]) &
               0x7fffffff;
        // substr stops at the end of the data, so a cut frame gives a short payload. i then runs
        // past the size, which ends the loop and fails the check below as well.
        EXPECT_LE(i + 9 + n, bytes.size()) << "truncated frame in output";
        f.payload = bytes.substr(i + 9, n);
        out.push_back(f);
        i += 9 + n;
    }
    EXPECT_EQ(i, bytes.size()) << "trailing bytes in output";
    return out;
}

// A copied event.
struct Ev {
    // The default kind matters: next() returns a default Ev when the engine fails.
    EventKind kind = EventKind::NeedData;
    uint64_t stream_id = 0;
    std::string method, target, path, query, protocol, data;
    bool has_protocol = false, end_stream = false, ack = false;
    uint32_t status = 0;
    Fields fields;
    uint64_t error_code = 0, last_stream_id = 0, increment = 0;
    std::vector<SettingPair> settings;
};

inline std::string str(ByteSpan s) {
    // An empty span never has its pointer read, so it may be null.
    return s.len ? std::string(reinterpret_cast<const char*>(s.ptr), s.len) : std::string();
}

inline Ev copy_event(const EngineEvent& e) {
    Ev v;
    v.kind = e.kind;
    v.stream_id = e.stream_id;
    v.method = str(e.method);
    v.target = str(e.target);
    v.path = str(e.path);
    v.query = str(e.query);
    v.protocol = str(e.protocol);
    // Kept apart from the string, since an absent protocol and an empty one both copy as "".
    v.has_protocol = e.has_protocol;
    v.end_stream = e.end_stream;
    v.status = e.status;
    for (uint64_t i = 0; i < e.field_count; i++)
        v.fields.emplace_back(str(e.fields[i].name), str(e.fields[i].value));
    v.data = str(e.data);
    v.error_code = e.error_code;
    v.last_stream_id = e.last_stream_id;
    v.increment = e.increment;
    v.ack = e.ack;
    for (uint64_t i = 0; i < e.settings_count; i++)
        v.settings.push_back(e.settings[i]);
    return v;
}

// One engine with its writer.
struct Endpoint {
    // Both pointers are owned and freed by the destructor, so copying is deleted to prevent a
    // double free.
    H2Engine* e;
    FrameWriter* w;
    Error last_error = Error::Ok;

    explicit Endpoint(bool is_client)
        : e(h2_engine_create(is_client)), w(frame_writer_create(is_client)) {}
    ~Endpoint() {
        h2_engine_free(e);
        frame_writer_free(w);
    }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // The result goes to the caller only; last_error is set by next() alone.
    Error feed(const std::string& bytes) {
        return h2_receive_bytes(*e, *w, ByteSpan(bytes.data(), bytes.size()));
    }
    // The next event; an error is recorded in last_error and returned as NeedData.
    Ev next() {
        EngineEvent ev;
        // Overwritten on each call, so it has to be checked before next() is called again.
        last_error = h2_next_event(*e, *w, &ev);
        if (!ok(last_error)) return Ev();
        return copy_event(ev);
    }
    // Every event until NeedData or an error.
    std::vector<Ev> drain_events() {
        std::vector<Ev> out;
        // An error or the event cap ends the loop quietly, with the events so far returned.
        // Callers that care must look at last_error.
        for (int i = 0; i < 100000; i++) {
            Ev v = next();
            if (!ok(last_error) || v.kind == EventKind::NeedData) break;
            out.push_back(std::move(v));
        }
        return out;
    }
    std::string take_output() {
        // Copied before the consume call, which releases the bytes in the writer.
        std::string s(reinterpret_cast<const char*>(w->out.data), w->out.len);
        h2_output_consume(*w, w->out.len);
        return s;
    }
    std::vector<Frame> take_frames() { return parse_frames(take_output(), true); }
};

// A server that has read the client preface and answered its SETTINGS;
// output drained.
struct Server : Endpoint {
    Server() : Endpoint(false) {
        EXPECT_EQ(feed(client_magic() + settings()), Error::Ok);
        Ev v = next();
        EXPECT_EQ(v.kind, EventKind::Settings);
        // Drops the server's own SETTINGS and the ACK, so that a test's first take_frames() holds
        // only what the test caused.
        take_output();
    }
};

// A client that has sent its preface and read the server's SETTINGS.
struct Client : Endpoint {
    Client() : Endpoint(true) {
        EXPECT_EQ(h2_emit_preface(*e, *w), Error::Ok);
        // The server's SETTINGS are empty, so the client keeps its default view of the peer's
        // limits.
        EXPECT_EQ(feed(settings()), Error::Ok);
        Ev v = next();
        EXPECT_EQ(v.kind, EventKind::Settings);
        take_output();
    }
    uint32_t request(const std::string& method = "GET", const std::string& target = "/",
                     const Fields& extra = {{"host", "example"}}) {
        // The views point into extra, which outlives the call. Only the headers are sent: the
        // request stays open until the test ends it.
        std::vector<HeaderField> f;
        for (auto& [n, v] : extra)
            f.push_back(HeaderField{ByteSpan(n.data(), n.size()), ByteSpan(v.data(), v.size())});
        uint32_t id = 0;
        Error err =
            h2_send_request(*e, *w, ByteSpan(method.data(), method.size()),
                            ByteSpan(target.data(), target.size()), f.data(), f.size(), &id);
        EXPECT_EQ(err, Error::Ok);
        return id;
    }
};

// Finds the first written frame of a type.
inline const Frame* find_frame(const std::vector<Frame>& fs, uint8_t type) {
    for (auto& f : fs)
        if (f.type == type) return &f;
    return nullptr;
}

// Owned fields with a HeaderField view over them.
struct HF {
    Fields owned;
    // Points into the strings of owned, which is why copying is deleted: a copied view would still
    // refer to the source object's strings.
    std::vector<HeaderField> view;
    explicit HF(Fields f) : owned(std::move(f)) {
        for (auto& [n, v] : owned)
            view.push_back(HeaderField{ByteSpan(n.data(), n.size()), ByteSpan(v.data(), v.size())});
    }
    HF(const HF&) = delete;
    HF& operator=(const HF&) = delete;
    const HeaderField* data() const { return view.data(); }
    size_t size() const { return view.size(); }
};

// Expects that the engine failed with `err` and wrote GOAWAY with `code`.
inline void expect_conn_error(Endpoint& ep, Error err, uint32_t code) {
    // Does not run if an earlier next() already failed. NeedData also stops it, so an engine that
    // never fails is caught by the check below instead of looping.
    for (int i = 0; i < 100000 && ok(ep.last_error); i++) {
        Ev v = ep.next();
        if (ok(ep.last_error) && v.kind == EventKind::NeedData) break;
    }
    EXPECT_EQ(ep.last_error, err) << kind_name(ep.last_error);
    auto fs = ep.take_frames();
    const Frame* g = find_frame(fs, kH2Goaway);
    // Has to be an ASSERT, because the next line dereferences g.
    ASSERT_NE(g, nullptr) << "no GOAWAY written";
    EXPECT_EQ(g->u32(4), code);
}

} // namespace h2test
