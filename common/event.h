// EngineEvent: what an engine hands to the Python surface for one step. Spans
// borrow engine-owned storage and are valid only until the engine is next
// called; the surface converts the event at once.
#pragma once

#include "common/span.h"

#include <cstdint>

namespace velk {

enum class EventKind : uint8_t {
    NeedData,
    Request,
    Response,
    Data,
    EndOfMessage,
    ConnectionClosed,
    RstStream,
    GoAway,
    Settings,
    Ping,
    WindowUpdate,
};

struct SettingPair {
    uint64_t id;
    uint64_t value;
};

struct EngineEvent {
    EventKind kind = EventKind::NeedData;
    uint64_t stream_id = 0;

    // Request / Response heads.
    ByteSpan method, target, path, query, protocol, version, reason;
    bool has_protocol = false;
    bool expect_continue = false;
    bool end_stream = false;
    uint32_t status = 0;
    const HeaderField* fields = nullptr; // head fields, or trailers for EndOfMessage
    uint64_t field_count = 0;
    // HTTP/1.1 heads: the received head, which holds every span of `fields`
    // and may be read in full and 16 bytes beyond (the input buffer keeps
    // slack behind its contents). Empty when the fields lie elsewhere.
    ByteSpan fields_source;
    // Sum of all name and value lengths of `fields` when the engine counted
    // it while parsing, else 0 (then the surface adds them up itself).
    uint64_t fields_bytes = 0;

    // Data payload; Ping opaque data (8 bytes); GoAway debug data.
    ByteSpan data;
    // Data: when set, `data` is the entire contents of this caller-supplied
    // object (an opaque handle the caller gave the engine to retain), so the
    // surface may hand out that object instead of a copy.
    void* data_owner = nullptr;

    // RstStream / GoAway / WindowUpdate / Ping.
    uint64_t error_code = 0;
    uint64_t last_stream_id = 0;
    uint64_t increment = 0;
    bool ack = false;

    // Settings.
    const SettingPair* settings = nullptr;
    uint64_t settings_count = 0;
};

} // namespace velk
