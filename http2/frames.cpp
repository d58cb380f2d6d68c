/*
 * Turns received frame bytes into values and appends outgoing frames to the buffer in FrameWriter.
 * The reading functions keep no state between calls; a payload is narrowed or folded into a
 * settings record passed in by the caller. On the writing side, put_header and put_u32 store bytes
 * without bounds checks, so room is reserved before they touch the output buffer, and its length
 * grows only once the bytes are in place. Small control frames build their payload on the stack
 * and pass through write_frame, while header blocks and the preface are sized as a whole, so a
 * failed allocation leaves no partial sequence behind.
 */
#include "http2/frames.h"

#include <cstring>
#include <new>

namespace velk {

// Each byte is widened before its shift, since a promoted int could overflow for a first byte of
// 0x80 or more. Bytes 00 00 40 00 give 16384.
static uint32_t read_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Returns the position just past the four bytes so that calls can be chained; the caller
// guarantees the room.
static uint8_t* put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return p + 4;
}

// Only the low 24 bits of the length are stored (16384 becomes 00 40 00), so callers must bound it
// beforehand.
static uint8_t* put_header(uint8_t* p, uint32_t length, uint8_t type, uint8_t flags,
                           uint32_t stream_id) {
    p[0] = uint8_t(length >> 16);
    p[1] = uint8_t(length >> 8);
    p[2] = uint8_t(length);
    p[3] = type;
    p[4] = flags;
    return put_u32(p + 5, stream_id & 0x7fffffffu);
}

H2FrameHeader parse_frame_header(const uint8_t* p) {
    H2FrameHeader h;
    h.length = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    h.type = p[3];
    h.flags = p[4];
    h.stream_id = read_u32(p + 5) & 0x7fffffffu;
    return h;
}

// Types that reach the default branch, such as DATA and HEADERS, have no length rule here; their
// inner layout is checked by strip_padding.
Error check_frame_length(const H2FrameHeader& h) {
    bool ok = true;
    switch (h.type) {
    case kH2Ping:
        ok = h.length == 8; // RFC 9113 §6.7
        break;
    case kH2Goaway:
        ok = h.length >= 8; // RFC 9113 §6.8
        break;
    case kH2WindowUpdate:
        ok = h.length == 4; // RFC 9113 §6.9
        break;
    case kH2Priority:
        ok = h.length == 5; // RFC 9113 §6.3
        break;
    case kH2RstStream:
        ok = h.length == 4; // RFC 9113 §6.4
        break;
    case kH2Settings: // RFC 9113 §6.5
        // A SETTINGS frame without ACK may be empty, because 0 % 6 is 0; with ACK, even one
        // complete entry is an error.
        ok = (h.flags & kH2FlagAck) ? h.length == 0 : h.length % 6 == 0;
        break;
    default:
        break;
    }
    return ok ? Error::Ok : Error::FrameSizeError;
}

Error strip_padding(uint8_t type, uint8_t flags, ByteSpan* payload, uint32_t* dependency) {
    // Narrowing happens on a copy, so an error return leaves the caller's span as it was.
    ByteSpan p = *payload;
    if (flags & kH2FlagPadded) {
        if (p.len == 0) return Error::FrameSizeError;
        const uint64_t pad = p[0];
        // RFC 9113 §6.1: padding as long as the remaining payload is an error.
        if (pad > p.len - 1) return Error::ProtocolError;
        // The subtraction cannot wrap, as both checks above passed. A 10-byte payload with pad 3
        // keeps 6 bytes from offset 1; pad 9 leaves an empty span, and pad 10 is rejected.
        p = p.sub(1, p.len - 1 - pad);
    }
    // The priority bytes follow the pad length byte, so this must run after padding is removed.
    // The mask drops the exclusive bit, and the fifth byte, the weight, is skipped.
    if (type == kH2Headers && (flags & kH2FlagPriority)) {
        if (p.len < 5) return Error::FrameSizeError;
        if (dependency) *dependency = read_u32(p.ptr) & 0x7fffffffu;
        p = p.from(5);
    }
    *payload = p;
    return Error::Ok;
}

Error parse_settings_payload(ByteSpan payload, H2Settings& s, H2SettingsResult* result) {
    H2SettingsResult r;
    if (payload.len % 6 != 0) return Error::FrameSizeError;
    bool window_seen = false;
    uint32_t window_before = s.initial_window_size;
    Error err = Error::Ok;
    // The first bad entry ends the loop. Until then entries apply in order, so a repeated
    // identifier takes its last value.
    for (uint64_t off = 0; off < payload.len && ok(err); off += 6) {
        const uint16_t id = uint16_t((payload[off] << 8) | payload[off + 1]);
        const uint32_t value = read_u32(payload.ptr + off + 2);
        switch (id) {
        case kH2SettingHeaderTableSize:
            s.header_table_size = value;
            r.table_size_seen = true;
            break;
        case kH2SettingEnablePush:
            if (value > 1)
                err = Error::ProtocolError;
            else
                s.enable_push = value == 1;
            break;
        case kH2SettingMaxConcurrentStreams:
            s.has_max_concurrent_streams = true;
            s.max_concurrent_streams = value;
            break;
        case kH2SettingInitialWindowSize:
            if (value > uint32_t(kH2MaxWindow)) {
                err = Error::FlowControlError;
                break;
            }
            // Only the first window entry records the old value, so the delta covers the whole
            // payload: 65535, then 100000, then 70000 reports 4465, and a return to 65535 reports
            // no change.
            if (!window_seen) window_before = s.initial_window_size;
            window_seen = true;
            s.initial_window_size = value;
            break;
        case kH2SettingMaxFrameSize:
            if (value < 16384 || value > 16777215)
                err = Error::ProtocolError;
            else
                s.max_frame_size = value;
            break;
        case kH2SettingMaxHeaderListSize:
            s.has_max_header_list_size = true;
            s.max_header_list_size = value;
            break;
        case kH2SettingEnableConnectProtocol:
            // RFC 8441 §3: the setting may not be withdrawn once sent as 1.
            if (value > 1 || (s.enable_connect_protocol && value == 0))
                err = Error::ProtocolError;
            else
                s.enable_connect_protocol = value == 1;
            break;
        default:
            break; // RFC 9113 §6.5.2: unknown settings are ignored
        }
    }
    // The delta is signed because a smaller window must lower stream windows, possibly below zero;
    // 65535 to 0 gives -65535.
    if (window_seen && s.initial_window_size != window_before) {
        r.window_changed = true;
        r.window_delta = int64_t(s.initial_window_size) - int64_t(window_before);
    }
    // Filled in even when an entry failed, since earlier entries are already in `s`. Only a bad
    // payload length leaves it untouched.
    if (result) *result = r;
    return err;
}

FrameWriter* frame_writer_create(bool is_client) {
    FrameWriter* w = new (std::nothrow) FrameWriter();
    if (!w) return nullptr;
    w->is_client = is_client;
    // Clients use odd stream ids and servers even ones; steps of 2 keep that parity.
    w->next_stream_id = is_client ? 1 : 2;
    return w;
}

void frame_writer_free(FrameWriter* w) {
    delete w;
}

Error write_frame(FrameWriter& w, uint8_t type, uint8_t flags, uint32_t stream_id,
                  ByteSpan payload) {
    if (payload.len > 0xffffff) return Error::LocalProtocol;
    // Reserving may move the buffer, so the write pointer is taken afterwards, and `payload` must
    // not point into w.out.
    if (!buffer_reserve(w.out, kH2FrameHeaderLen + size_t(payload.len))) return Error::OutOfMemory;
    uint8_t* p = put_header(w.out.data + w.out.len, uint32_t(payload.len), type, flags, stream_id);
    if (payload.len) std::memcpy(p, payload.ptr, size_t(payload.len));
    w.out.len += kH2FrameHeaderLen + size_t(payload.len);
    return Error::Ok;
}

Error write_header_block(FrameWriter& w, uint32_t stream_id, ByteSpan block, bool end_stream) {
    // Rounds up: a 40000-byte block needs 3 frames of 16384, 16384 and 7232 bytes, so `need` is
    // 40027. Reserving it all at once matters because a peer accepts nothing but CONTINUATION
    // until END_HEADERS arrives.
    const uint64_t frames =
        block.len == 0 ? 1 : (block.len + kH2MaxWrittenPayload - 1) / kH2MaxWrittenPayload;
    const uint64_t need = frames * kH2FrameHeaderLen + block.len;
    if (need > SIZE_MAX / 2 || !buffer_reserve(w.out, size_t(need))) return Error::OutOfMemory;
    uint64_t off = 0;
    for (uint64_t i = 0; i < frames; i++) {
        const uint32_t n = uint32_t(block.len - off < kH2MaxWrittenPayload ? block.len - off
                                                                           : kH2MaxWrittenPayload);
        uint8_t flags = 0;
        // With a single frame both conditions hold, and HEADERS carries END_STREAM and END_HEADERS
        // together.
        if (i == 0 && end_stream) flags |= kH2FlagEndStream;
        if (i + 1 == frames) flags |= kH2FlagEndHeaders;
        uint8_t* p = put_header(w.out.data + w.out.len, n, i == 0 ? kH2Headers : kH2Continuation,
                                flags, stream_id);
        if (n) std::memcpy(p, block.ptr + off, n);
        w.out.len += kH2FrameHeaderLen + n;
        off += n;
    }
    return Error::Ok;
}

Error write_preface(FrameWriter& w) {
    // The 30 bytes are five settings of 6 bytes each. Adding a setting means changing both this
    // size and the length given to put_header below.
    uint8_t buf[kH2ClientMagicLen + kH2FrameHeaderLen + 30];
    uint8_t* p = buf;
    if (w.is_client) {
        std::memcpy(p, kH2ClientMagic, kH2ClientMagicLen);
        p += kH2ClientMagicLen;
    }
    p = put_header(p, 30, kH2Settings, 0, 0);
    auto entry = [&p](uint16_t id, uint32_t value) {
        p[0] = uint8_t(id >> 8);
        p[1] = uint8_t(id);
        p = put_u32(p + 2, value);
    };
    entry(kH2SettingMaxConcurrentStreams, kH2MaxConcurrentPeerStreams);
    entry(kH2SettingMaxHeaderListSize, kH2MaxHeaderListSize);
    entry(kH2SettingHeaderTableSize, kH2HeaderTableSize);
    entry(kH2SettingMaxFrameSize, kH2MaxFramePayload);
    // Each role writes exactly one fifth entry, which keeps the announced length of 30 right for
    // both.
    if (w.is_client)
        entry(kH2SettingEnablePush, 0);
    else
        entry(kH2SettingEnableConnectProtocol, 1);
    return buffer_append(w.out, buf, size_t(p - buf)) ? Error::Ok : Error::OutOfMemory;
}

// Sent on stream 0, because GOAWAY concerns the whole connection.
Error write_goaway(FrameWriter& w, uint32_t last_stream_id, uint32_t error_code) {
    uint8_t payload[8];
    put_u32(payload, last_stream_id & 0x7fffffffu);
    put_u32(payload + 4, error_code);
    return write_frame(w, kH2Goaway, 0, 0, ByteSpan(payload, 8));
}

Error write_rst_stream(FrameWriter& w, uint32_t stream_id, uint32_t error_code) {
    uint8_t payload[4];
    put_u32(payload, error_code);
    return write_frame(w, kH2RstStream, 0, stream_id, ByteSpan(payload, 4));
}

// Stream 0 credits the connection window, any other id that stream alone. The increment should be
// nonzero, as HTTP/2 treats 0 as an error.
Error write_window_update(FrameWriter& w, uint32_t stream_id, uint32_t increment) {
    uint8_t payload[4];
    put_u32(payload, increment & 0x7fffffffu);
    return write_frame(w, kH2WindowUpdate, 0, stream_id, ByteSpan(payload, 4));
}

Error write_settings_ack(FrameWriter& w) {
    return write_frame(w, kH2Settings, kH2FlagAck, 0, ByteSpan());
}

Error write_ping_ack(FrameWriter& w, const uint8_t* opaque) {
    return write_frame(w, kH2Ping, kH2FlagAck, 0, ByteSpan(opaque, 8));
}

} // namespace velk
