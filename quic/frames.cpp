#include "quic/frames.h"

#include "common/varint.h"
#include "common/wire_reader.h"

#include <cstring>

namespace velk {

namespace {

// Sum of an offset and a length must stay below 2^62 (RFC 9000 §19.6, §19.8).
bool end_in_range(uint64_t offset, uint64_t length) {
    return offset <= kVarintMax && length <= kVarintMax - offset;
}

constexpr Error kTruncated = Error::Truncated;

// ACK, 0x02 (0x03 with ECN counts).
Error decode_ack(WireReader& r, uint64_t type, Frame& f) {
    f.kind = FrameKind::Ack;
    AckFields& a = f.ack;
    if (!r.varint(&a.largest) || !r.varint(&a.delay) || !r.varint(&a.range_count) ||
        !r.varint(&a.first_range))
        return kTruncated;
    // Walk the pairs only to check they are all present; each takes at
    // least two bytes, so the walk ends with the payload.
    const uint64_t start = r.pos;
    for (uint64_t i = 0; i < a.range_count; i++) {
        uint64_t gap, len;
        if (!r.varint(&gap) || !r.varint(&len)) return kTruncated;
    }
    a.ranges = r.in.sub(start, r.pos - start);
    if (type == 0x03) {
        a.has_ecn = true;
        if (!r.varint(&a.ect0) || !r.varint(&a.ect1) || !r.varint(&a.ecn_ce)) return kTruncated;
    }
    return Error::Ok;
}

// RESET_STREAM (0x04) and STOP_SENDING (0x05): a stream id and an
// application error code; RESET_STREAM adds the final size.
Error decode_stream_abort(WireReader& r, uint64_t type, Frame& f) {
    f.kind = type == 0x04 ? FrameKind::ResetStream : FrameKind::StopSending;
    if (!r.varint(&f.stream_id) || !r.varint(&f.error_code)) return kTruncated;
    if (type == 0x04 && !r.varint(&f.value)) return kTruncated;
    return Error::Ok;
}

// CRYPTO (0x06): an offset and length-prefixed data.
Error decode_crypto(WireReader& r, Frame& f) {
    f.kind = FrameKind::Crypto;
    uint64_t len;
    if (!r.varint(&f.offset) || !r.varint(&len) || !r.bytes(len, &f.data)) return kTruncated;
    if (!end_in_range(f.offset, len)) return Error::FrameEncodingError;
    return Error::Ok;
}

// NEW_TOKEN (0x07): a length-prefixed token.
Error decode_new_token(WireReader& r, Frame& f) {
    f.kind = FrameKind::NewToken;
    uint64_t len;
    if (!r.varint(&len) || !r.bytes(len, &f.data)) return kTruncated;
    // RFC 9000 §19.7: an empty token is a FRAME_ENCODING_ERROR.
    if (len == 0) return Error::FrameEncodingError;
    return Error::Ok;
}

// STREAM (0x08..0x0F): the type's low bits say which fields are present.
Error decode_stream(WireReader& r, uint64_t type, Frame& f) {
    f.kind = FrameKind::Stream;
    f.fin = type & kStreamBitFin;
    if (!r.varint(&f.stream_id)) return kTruncated;
    if ((type & kStreamBitOffset) && !r.varint(&f.offset)) return kTruncated;
    uint64_t len;
    if (type & kStreamBitLength) {
        if (!r.varint(&len) || !r.bytes(len, &f.data)) return kTruncated;
    } else {
        f.data = r.rest(); // no Length field: the data runs to the end of the payload
        len = f.data.len;
    }
    if (!end_in_range(f.offset, len)) return Error::FrameEncodingError;
    return Error::Ok;
}

// The flow-control limits, 0x10..0x17: MAX_DATA, MAX_STREAM_DATA,
// MAX_STREAMS (bidi, uni), DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED
// (bidi, uni). A value, after a stream id for the two per-stream ones.
Error decode_limit(WireReader& r, uint64_t type, Frame& f) {
    static constexpr FrameKind kKinds[8] = {
        FrameKind::MaxData,        FrameKind::MaxStreamData,  FrameKind::MaxStreams,
        FrameKind::MaxStreams,     FrameKind::DataBlocked,    FrameKind::StreamDataBlocked,
        FrameKind::StreamsBlocked, FrameKind::StreamsBlocked,
    };
    f.kind = kKinds[type - 0x10];
    f.bidi = type == 0x12 || type == 0x16;
    if ((type == 0x11 || type == 0x15) && !r.varint(&f.stream_id)) return kTruncated;
    return r.varint(&f.value) ? Error::Ok : kTruncated;
}

// NEW_CONNECTION_ID (0x18).
Error decode_new_connection_id(WireReader& r, Frame& f) {
    f.kind = FrameKind::NewConnectionId;
    uint8_t len;
    if (!r.varint(&f.value) || !r.varint(&f.retire_prior_to) || !r.u8(&len)) return kTruncated;
    // RFC 9000 §19.15: ID length 1..20; Retire Prior To <= Sequence Number.
    if (len == 0 || len > 20) return Error::FrameEncodingError;
    if (!r.bytes(len, &f.data) || !r.bytes(16, &f.reset_token)) return kTruncated;
    if (f.retire_prior_to > f.value) return Error::FrameEncodingError;
    return Error::Ok;
}

// CONNECTION_CLOSE, 0x1C (transport, with the offending frame type) or 0x1D
// (application).
Error decode_connection_close(WireReader& r, uint64_t type, Frame& f) {
    f.kind = FrameKind::ConnectionClose;
    f.application = type == 0x1D;
    uint64_t len;
    if (!r.varint(&f.error_code)) return kTruncated;
    if (!f.application && !r.varint(&f.frame_type)) return kTruncated;
    if (!r.varint(&len) || !r.bytes(len, &f.data)) return kTruncated;
    return Error::Ok;
}

Error decode_body(WireReader& r, uint64_t type, Frame& f) {
    switch (type) {
    case 0x01:
        f.kind = FrameKind::Ping;
        return Error::Ok;
    case 0x02:
    case 0x03:
        return decode_ack(r, type, f);
    case 0x04:
    case 0x05:
        return decode_stream_abort(r, type, f);
    case 0x06:
        return decode_crypto(r, f);
    case 0x07:
        return decode_new_token(r, f);
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
        return decode_limit(r, type, f);
    case 0x18:
        return decode_new_connection_id(r, f);
    case 0x19:
        f.kind = FrameKind::RetireConnectionId;
        return r.varint(&f.value) ? Error::Ok : kTruncated;
    case 0x1A:
    case 0x1B:
        f.kind = type == 0x1A ? FrameKind::PathChallenge : FrameKind::PathResponse;
        return r.bytes(8, &f.data) ? Error::Ok : kTruncated;
    case 0x1C:
    case 0x1D:
        return decode_connection_close(r, type, f);
    case 0x1E:
        f.kind = FrameKind::HandshakeDone;
        return Error::Ok;
    default:
        if (type >= kFrameStreamBase && type <= kFrameStreamBase + 7)
            return decode_stream(r, type, f);
        // Types above 0x1E: extension frames are not spoken (RFC 9000 §12.4).
        return Error::FrameEncodingError;
    }
}

} // namespace

Error frame_decode(ByteSpan payload, Frame* out) {
    WireReader r(payload);
    uint64_t type;
    if (!r.varint(&type)) return Error::Truncated;
    Frame f;
    f.type = type;
    if (type == 0x00) {
        // A run of PADDING is one frame; a padded Initial carries hundreds
        // of zero bytes, skipped eight at a time.
        for (uint64_t word; r.pos + 8 <= payload.len; r.pos += 8) {
            std::memcpy(&word, payload.ptr + r.pos, 8);
            if (word != 0) break;
        }
        while (!r.at_end() && payload[r.pos] == 0)
            r.pos++;
        f.kind = FrameKind::Padding;
    } else {
        Error e = decode_body(r, type, f);
        if (!ok(e)) return e;
    }
    f.size = r.pos;
    *out = f;
    return Error::Ok;
}

bool ack_range_next(ByteSpan* ranges, uint64_t* gap, uint64_t* length) {
    WireReader r(*ranges);
    uint64_t g, l;
    if (!r.varint(&g) || !r.varint(&l)) return false;
    *gap = g;
    *length = l;
    *ranges = ranges->from(r.pos);
    return true;
}

Error frame_check_allowed(const Frame& f, PacketKind packet, bool receiver_is_server) {
    const Error bad = Error::ProtocolViolation;
    // RFC 9000 §19.7, §19.20: only servers send NEW_TOKEN and HANDSHAKE_DONE.
    if (receiver_is_server && (f.kind == FrameKind::NewToken || f.kind == FrameKind::HandshakeDone))
        return bad;
    switch (packet) {
    case PacketKind::Initial:
    case PacketKind::Handshake:
        // RFC 9000 §12.4, Table 3.
        switch (f.kind) {
        case FrameKind::Padding:
        case FrameKind::Ping:
        case FrameKind::Ack:
        case FrameKind::Crypto:
            return Error::Ok;
        case FrameKind::ConnectionClose:
            return f.application ? bad : Error::Ok;
        default:
            return bad;
        }
    case PacketKind::ZeroRtt:
        switch (f.kind) {
        case FrameKind::Ack:
        case FrameKind::Crypto:
        case FrameKind::NewToken:
        case FrameKind::PathResponse:
        case FrameKind::HandshakeDone:
            return bad;
        case FrameKind::ConnectionClose:
            return f.application ? bad : Error::Ok;
        default:
            return Error::Ok;
        }
    case PacketKind::OneRtt:
        return Error::Ok;
    }
    return bad;
}

bool frame_is_ack_eliciting(const Frame& f) {
    return f.kind != FrameKind::Padding && f.kind != FrameKind::Ack &&
           f.kind != FrameKind::ConnectionClose;
}

Error frame_next(ByteSpan payload, uint64_t* pos, PacketKind packet, bool receiver_is_server,
                 Frame* out) {
    if (*pos >= payload.len) return Error::ProtocolViolation;
    Frame f;
    if (!ok(frame_decode(payload.from(*pos), &f))) return Error::ProtocolViolation;
    if (!ok(frame_check_allowed(f, packet, receiver_is_server))) return Error::ProtocolViolation;
    *pos += f.size;
    *out = f;
    return Error::Ok;
}

namespace {

// Sequential writer that remembers the first failure; the caller rolls the
// buffer back to where the frame started when anything failed.
struct FrameWriter {
    ByteBuffer& out;
    Error err = Error::Ok;

    void v(uint64_t x) {
        if (ok(err)) err = varint_write(out, x);
    }
    void byte(uint8_t b) {
        if (ok(err) && !buffer_push(out, b)) err = Error::OutOfMemory;
    }
    void raw(ByteSpan s) {
        if (ok(err) && !buffer_append(out, s)) err = Error::OutOfMemory;
    }
    void zeros(uint64_t n) {
        if (!ok(err)) return;
        if (n > SIZE_MAX / 2 || !buffer_reserve(out, n)) {
            err = Error::OutOfMemory;
            return;
        }
        if (n) std::memset(out.data + out.len, 0, n);
        out.len += n;
    }
    // Records a frame that cannot be written; nothing of it is written yet.
    void fail(Error e) {
        if (ok(err)) err = e;
    }
    Error finish(size_t start) {
        if (!ok(err)) out.len = start;
        return err;
    }
};

// ACK: the ranges view must hold range_count pairs; each pair is re-encoded
// so that the output is in shortest form.
void write_ack(FrameWriter& w, const AckFields& a) {
    ByteSpan rest = a.ranges;
    for (uint64_t i = 0; i < a.range_count; i++) {
        uint64_t gap, len;
        if (!ack_range_next(&rest, &gap, &len)) return w.fail(Error::Malformed);
    }
    if (!rest.empty()) return w.fail(Error::Malformed);
    w.byte(a.has_ecn ? 0x03 : 0x02);
    w.v(a.largest);
    w.v(a.delay);
    w.v(a.range_count);
    w.v(a.first_range);
    rest = a.ranges;
    for (uint64_t i = 0; i < a.range_count; i++) {
        uint64_t gap, len;
        ack_range_next(&rest, &gap, &len);
        w.v(gap);
        w.v(len);
    }
    if (a.has_ecn) {
        w.v(a.ect0);
        w.v(a.ect1);
        w.v(a.ecn_ce);
    }
}

// RESET_STREAM (with the final size) and STOP_SENDING.
void write_stream_abort(FrameWriter& w, const Frame& f) {
    const bool reset = f.kind == FrameKind::ResetStream;
    w.byte(reset ? 0x04 : 0x05);
    w.v(f.stream_id);
    w.v(f.error_code);
    if (reset) w.v(f.value);
}

// CRYPTO (with an offset) and NEW_TOKEN: length-prefixed bytes.
void write_data(FrameWriter& w, const Frame& f) {
    const bool crypto = f.kind == FrameKind::Crypto;
    w.byte(crypto ? 0x06 : 0x07);
    if (crypto) w.v(f.offset);
    w.v(f.data.len);
    w.raw(f.data);
}

// STREAM in the form f.type selects.
void write_stream(FrameWriter& w, const Frame& f) {
    if (f.type < kFrameStreamBase || f.type > kFrameStreamBase + 7) return w.fail(Error::Malformed);
    const bool has_off = f.type & kStreamBitOffset;
    if (!has_off && f.offset != 0) return w.fail(Error::Malformed);
    w.byte(uint8_t(kFrameStreamBase | (f.type & (kStreamBitOffset | kStreamBitLength)) |
                   (f.fin ? kStreamBitFin : 0)));
    w.v(f.stream_id);
    if (has_off) w.v(f.offset);
    if (f.type & kStreamBitLength) w.v(f.data.len);
    w.raw(f.data);
}

// A flow-control limit of wire type `type` (0x10..0x17): the value, after
// the stream id for MAX_STREAM_DATA and STREAM_DATA_BLOCKED.
void write_limit(FrameWriter& w, uint8_t type, const Frame& f) {
    w.byte(type);
    if (type == 0x11 || type == 0x15) w.v(f.stream_id);
    w.v(f.value);
}

// NEW_CONNECTION_ID: an ID of 1..20 bytes and a 16-byte reset token.
void write_new_connection_id(FrameWriter& w, const Frame& f) {
    if (f.data.len == 0 || f.data.len > 20 || f.reset_token.len != 16)
        return w.fail(Error::Malformed);
    w.byte(0x18);
    w.v(f.value);
    w.v(f.retire_prior_to);
    w.byte(uint8_t(f.data.len));
    w.raw(f.data);
    w.raw(f.reset_token);
}

// PATH_CHALLENGE and PATH_RESPONSE: 8 bytes of data.
void write_path(FrameWriter& w, const Frame& f) {
    if (f.data.len != 8) return w.fail(Error::Malformed);
    w.byte(f.kind == FrameKind::PathChallenge ? 0x1A : 0x1B);
    w.raw(f.data);
}

// CONNECTION_CLOSE, transport (with the frame type) or application.
void write_connection_close(FrameWriter& w, const Frame& f) {
    w.byte(f.application ? 0x1D : 0x1C);
    w.v(f.error_code);
    if (!f.application) w.v(f.frame_type);
    w.v(f.data.len);
    w.raw(f.data);
}

} // namespace

Error frame_write(ByteBuffer& out, const Frame& f) {
    const size_t start = out.len;
    FrameWriter w{out};
    switch (f.kind) {
    case FrameKind::Padding:
        if (f.size == 0) return Error::Malformed;
        w.zeros(f.size);
        break;
    case FrameKind::Ping:
        w.byte(0x01);
        break;
    case FrameKind::Ack:
        write_ack(w, f.ack);
        break;
    case FrameKind::ResetStream:
    case FrameKind::StopSending:
        write_stream_abort(w, f);
        break;
    case FrameKind::Crypto:
    case FrameKind::NewToken:
        write_data(w, f);
        break;
    case FrameKind::Stream:
        write_stream(w, f);
        break;
    case FrameKind::MaxData:
        write_limit(w, 0x10, f);
        break;
    case FrameKind::MaxStreamData:
        write_limit(w, 0x11, f);
        break;
    case FrameKind::MaxStreams:
        write_limit(w, f.bidi ? 0x12 : 0x13, f);
        break;
    case FrameKind::DataBlocked:
        write_limit(w, 0x14, f);
        break;
    case FrameKind::StreamDataBlocked:
        write_limit(w, 0x15, f);
        break;
    case FrameKind::StreamsBlocked:
        write_limit(w, f.bidi ? 0x16 : 0x17, f);
        break;
    case FrameKind::NewConnectionId:
        write_new_connection_id(w, f);
        break;
    case FrameKind::RetireConnectionId:
        w.byte(0x19);
        w.v(f.value);
        break;
    case FrameKind::PathChallenge:
    case FrameKind::PathResponse:
        write_path(w, f);
        break;
    case FrameKind::ConnectionClose:
        write_connection_close(w, f);
        break;
    case FrameKind::HandshakeDone:
        w.byte(0x1E);
        break;
    }
    return w.finish(start);
}

Error stream_frame_write(ByteBuffer& out, uint64_t stream_id, uint64_t offset, ByteSpan data,
                         bool fin) {
    Frame f;
    f.kind = FrameKind::Stream;
    f.type = kFrameStreamBase | kStreamBitLength | (offset ? kStreamBitOffset : 0);
    f.stream_id = stream_id;
    f.offset = offset;
    f.data = data;
    f.fin = fin;
    return frame_write(out, f);
}

Error crypto_frame_write(ByteBuffer& out, uint64_t offset, ByteSpan data) {
    Frame f;
    f.kind = FrameKind::Crypto;
    f.offset = offset;
    f.data = data;
    return frame_write(out, f);
}

Error ack_frame_write(ByteBuffer& out, const AckRange* ranges, uint64_t count, uint64_t delay) {
    if (count == 0 || ranges[0].low > ranges[0].high) return Error::Malformed;
    for (uint64_t i = 1; i < count; i++)
        if (ranges[i].low > ranges[i].high || ranges[i].high + 2 > ranges[i - 1].low)
            return Error::Malformed;
    const size_t start = out.len;
    FrameWriter w{out};
    w.byte(0x02);
    w.v(ranges[0].high);
    w.v(delay);
    w.v(count - 1);
    w.v(ranges[0].high - ranges[0].low);
    for (uint64_t i = 1; i < count; i++) {
        w.v(ranges[i - 1].low - ranges[i].high - 2);
        w.v(ranges[i].high - ranges[i].low);
    }
    return w.finish(start);
}

Error connection_close_write(ByteBuffer& out, bool application, uint64_t error_code,
                             ByteSpan reason) {
    Frame f;
    f.kind = FrameKind::ConnectionClose;
    f.application = application;
    f.error_code = error_code;
    f.data = reason;
    return frame_write(out, f);
}

namespace {

Error write_padded_single(ByteBuffer& out, uint8_t type) {
    uint8_t bytes[20] = {type};
    return buffer_append(out, bytes, sizeof bytes) ? Error::Ok : Error::OutOfMemory;
}

} // namespace

Error probe_ping_write(ByteBuffer& out) {
    return write_padded_single(out, 0x01);
}

Error handshake_done_write(ByteBuffer& out) {
    return write_padded_single(out, 0x1E);
}

Error frame_pad_to_minimum(ByteBuffer& out, size_t payload_start) {
    const size_t have = out.len - payload_start;
    if (have >= 20) return Error::Ok;
    FrameWriter w{out};
    w.zeros(20 - have);
    return w.finish(out.len);
}

} // namespace velk
