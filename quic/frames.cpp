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

Error decode_body(WireReader& r, uint64_t type, Frame& f) {
    const Error T = Error::Truncated;
    switch (type) {
    case 0x01:
        f.kind = FrameKind::Ping;
        return Error::Ok;
    case 0x02:
    case 0x03: {
        f.kind = FrameKind::Ack;
        AckFields& a = f.ack;
        if (!r.varint(&a.largest) || !r.varint(&a.delay) || !r.varint(&a.range_count) ||
            !r.varint(&a.first_range))
            return T;
        // Walk the pairs only to check they are all present; each takes at
        // least two bytes, so the walk ends with the payload.
        const uint64_t start = r.pos;
        for (uint64_t i = 0; i < a.range_count; i++) {
            uint64_t gap, len;
            if (!r.varint(&gap) || !r.varint(&len)) return T;
        }
        a.ranges = r.in.sub(start, r.pos - start);
        if (type == 0x03) {
            a.has_ecn = true;
            if (!r.varint(&a.ect0) || !r.varint(&a.ect1) || !r.varint(&a.ecn_ce)) return T;
        }
        return Error::Ok;
    }
    case 0x04:
        f.kind = FrameKind::ResetStream;
        if (!r.varint(&f.stream_id) || !r.varint(&f.error_code) || !r.varint(&f.value)) return T;
        return Error::Ok;
    case 0x05:
        f.kind = FrameKind::StopSending;
        if (!r.varint(&f.stream_id) || !r.varint(&f.error_code)) return T;
        return Error::Ok;
    case 0x06: {
        f.kind = FrameKind::Crypto;
        uint64_t len;
        if (!r.varint(&f.offset) || !r.varint(&len) || !r.bytes(len, &f.data)) return T;
        if (!end_in_range(f.offset, len)) return Error::FrameEncodingError;
        return Error::Ok;
    }
    case 0x07: {
        f.kind = FrameKind::NewToken;
        uint64_t len;
        if (!r.varint(&len) || !r.bytes(len, &f.data)) return T;
        // RFC 9000 §19.7: an empty token is a FRAME_ENCODING_ERROR.
        if (len == 0) return Error::FrameEncodingError;
        return Error::Ok;
    }
    case 0x10:
        f.kind = FrameKind::MaxData;
        return r.varint(&f.value) ? Error::Ok : T;
    case 0x11:
        f.kind = FrameKind::MaxStreamData;
        return r.varint(&f.stream_id) && r.varint(&f.value) ? Error::Ok : T;
    case 0x12:
    case 0x13:
        f.kind = FrameKind::MaxStreams;
        f.bidi = type == 0x12;
        return r.varint(&f.value) ? Error::Ok : T;
    case 0x14:
        f.kind = FrameKind::DataBlocked;
        return r.varint(&f.value) ? Error::Ok : T;
    case 0x15:
        f.kind = FrameKind::StreamDataBlocked;
        return r.varint(&f.stream_id) && r.varint(&f.value) ? Error::Ok : T;
    case 0x16:
    case 0x17:
        f.kind = FrameKind::StreamsBlocked;
        f.bidi = type == 0x16;
        return r.varint(&f.value) ? Error::Ok : T;
    case 0x18: {
        f.kind = FrameKind::NewConnectionId;
        uint8_t len;
        if (!r.varint(&f.value) || !r.varint(&f.retire_prior_to) || !r.u8(&len)) return T;
        // RFC 9000 §19.15: ID length 1..20; Retire Prior To <= Sequence Number.
        if (len == 0 || len > 20) return Error::FrameEncodingError;
        if (!r.bytes(len, &f.data) || !r.bytes(16, &f.reset_token)) return T;
        if (f.retire_prior_to > f.value) return Error::FrameEncodingError;
        return Error::Ok;
    }
    case 0x19:
        f.kind = FrameKind::RetireConnectionId;
        return r.varint(&f.value) ? Error::Ok : T;
    case 0x1A:
    case 0x1B:
        f.kind = type == 0x1A ? FrameKind::PathChallenge : FrameKind::PathResponse;
        return r.bytes(8, &f.data) ? Error::Ok : T;
    case 0x1C:
    case 0x1D: {
        f.kind = FrameKind::ConnectionClose;
        f.application = type == 0x1D;
        uint64_t len;
        if (!r.varint(&f.error_code)) return T;
        if (!f.application && !r.varint(&f.frame_type)) return T;
        if (!r.varint(&len) || !r.bytes(len, &f.data)) return T;
        return Error::Ok;
    }
    case 0x1E:
        f.kind = FrameKind::HandshakeDone;
        return Error::Ok;
    default:
        break;
    }
    if (type >= kFrameStreamBase && type <= kFrameStreamBase + 7) {
        f.kind = FrameKind::Stream;
        f.fin = type & kStreamBitFin;
        if (!r.varint(&f.stream_id)) return T;
        if ((type & kStreamBitOffset) && !r.varint(&f.offset)) return T;
        uint64_t len;
        if (type & kStreamBitLength) {
            if (!r.varint(&len) || !r.bytes(len, &f.data)) return T;
        } else {
            f.data = r.rest(); // no Length field: the data runs to the end of the payload
            len = f.data.len;
        }
        if (!end_in_range(f.offset, len)) return Error::FrameEncodingError;
        return Error::Ok;
    }
    // Types above 0x1E: extension frames are not spoken (RFC 9000 §12.4).
    return Error::FrameEncodingError;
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
    Error finish(size_t start) {
        if (!ok(err)) out.len = start;
        return err;
    }
};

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
    case FrameKind::Ack: {
        const AckFields& a = f.ack;
        ByteSpan rest = a.ranges;
        for (uint64_t i = 0; i < a.range_count; i++) {
            uint64_t gap, len;
            if (!ack_range_next(&rest, &gap, &len)) return Error::Malformed;
        }
        if (!rest.empty()) return Error::Malformed;
        w.byte(a.has_ecn ? 0x03 : 0x02);
        w.v(a.largest);
        w.v(a.delay);
        w.v(a.range_count);
        w.v(a.first_range);
        // Re-encode each pair so that the output is in shortest form.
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
        break;
    }
    case FrameKind::ResetStream:
        w.byte(0x04);
        w.v(f.stream_id);
        w.v(f.error_code);
        w.v(f.value);
        break;
    case FrameKind::StopSending:
        w.byte(0x05);
        w.v(f.stream_id);
        w.v(f.error_code);
        break;
    case FrameKind::Crypto:
        w.byte(0x06);
        w.v(f.offset);
        w.v(f.data.len);
        w.raw(f.data);
        break;
    case FrameKind::NewToken:
        w.byte(0x07);
        w.v(f.data.len);
        w.raw(f.data);
        break;
    case FrameKind::Stream: {
        if (f.type < kFrameStreamBase || f.type > kFrameStreamBase + 7) return Error::Malformed;
        const bool has_off = f.type & kStreamBitOffset;
        if (!has_off && f.offset != 0) return Error::Malformed;
        w.byte(uint8_t(kFrameStreamBase | (f.type & (kStreamBitOffset | kStreamBitLength)) |
                       (f.fin ? kStreamBitFin : 0)));
        w.v(f.stream_id);
        if (has_off) w.v(f.offset);
        if (f.type & kStreamBitLength) w.v(f.data.len);
        w.raw(f.data);
        break;
    }
    case FrameKind::MaxData:
        w.byte(0x10);
        w.v(f.value);
        break;
    case FrameKind::MaxStreamData:
        w.byte(0x11);
        w.v(f.stream_id);
        w.v(f.value);
        break;
    case FrameKind::MaxStreams:
        w.byte(f.bidi ? 0x12 : 0x13);
        w.v(f.value);
        break;
    case FrameKind::DataBlocked:
        w.byte(0x14);
        w.v(f.value);
        break;
    case FrameKind::StreamDataBlocked:
        w.byte(0x15);
        w.v(f.stream_id);
        w.v(f.value);
        break;
    case FrameKind::StreamsBlocked:
        w.byte(f.bidi ? 0x16 : 0x17);
        w.v(f.value);
        break;
    case FrameKind::NewConnectionId:
        if (f.data.len == 0 || f.data.len > 20 || f.reset_token.len != 16) return Error::Malformed;
        w.byte(0x18);
        w.v(f.value);
        w.v(f.retire_prior_to);
        w.byte(uint8_t(f.data.len));
        w.raw(f.data);
        w.raw(f.reset_token);
        break;
    case FrameKind::RetireConnectionId:
        w.byte(0x19);
        w.v(f.value);
        break;
    case FrameKind::PathChallenge:
    case FrameKind::PathResponse:
        if (f.data.len != 8) return Error::Malformed;
        w.byte(f.kind == FrameKind::PathChallenge ? 0x1A : 0x1B);
        w.raw(f.data);
        break;
    case FrameKind::ConnectionClose:
        w.byte(f.application ? 0x1D : 0x1C);
        w.v(f.error_code);
        if (!f.application) w.v(f.frame_type);
        w.v(f.data.len);
        w.raw(f.data);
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

Error ack_frame_write(ByteBuffer& out, const AckRange* ranges, uint64_t count) {
    if (count == 0 || ranges[0].low > ranges[0].high) return Error::Malformed;
    for (uint64_t i = 1; i < count; i++)
        if (ranges[i].low > ranges[i].high || ranges[i].high + 2 > ranges[i - 1].low)
            return Error::Malformed;
    const size_t start = out.len;
    FrameWriter w{out};
    w.byte(0x02);
    w.v(ranges[0].high);
    w.v(0); // ACK Delay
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
