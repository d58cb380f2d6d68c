// The send path: the local control, QPACK encoder and QPACK decoder streams,
// requests, responses and interim heads, DATA, trailers and the end of a
// message, resets, GOAWAY, and the application's consumption of DATA. Every
// rule is checked before anything is written; once the QPACK encoder has
// encoded a section, only memory exhaustion can stop the writes, and that
// fails the connection (the encoder's state would otherwise be out of step).
#include "common/fields.h"
#include "common/varint.h"
#include "http3/engine.h"

#include <cstring>

namespace velk {

namespace {

constexpr char kHttps[] = "https";

// The next local unidirectional stream id (RFC 9000 §2.1: type 0x2 for the
// client, 0x3 for the server), taken in opening order.
uint64_t take_uni_id(H3Layer& l) {
    return (l.next_uni_index++ << 2) | (l.is_client ? 2u : 3u);
}

// Opens a local unidirectional stream with its type byte.
Error open_uni(H3Layer& l, uint64_t type, uint64_t* id) {
    const uint8_t t = uint8_t(type);
    const uint64_t sid = take_uni_id(l);
    if (!ok(h3_emit_write(l, sid, ByteSpan(&t, 1)))) return Error::OutOfMemory;
    *id = sid;
    return Error::Ok;
}

H3Stream* request_stream(const H3Layer& l, uint64_t id) {
    H3Stream* s = stream_map_find(l.streams, id);
    return s && s->kind == H3StreamKind::Request ? s : nullptr;
}

// Encodes fields for stream `id` into l.section (nothing written yet).
// H3Error (section above the peer's maximum) or OutOfMemory leave the
// encoder unchanged.
Error encode(H3Layer& l, uint64_t id, const HeaderField* fields, size_t count) {
    l.section.len = 0;
    l.encoder_out.len = 0;
    return qpack_encode_section(l.encoder, id, fields, count, l.section, l.encoder_out);
}

// Writes what `encode` produced: the encoder instructions on the encoder
// stream, then one HEADERS frame on stream `id`. Failure fails the
// connection.
Error write_encoded(H3Layer& l, uint64_t id) {
    uint8_t hdr[kH3MaxFrameHeader];
    size_t n = varint_put(hdr, kH3FrameHeaders);
    n += varint_put(hdr + n, l.section.len);
    if (!ok(h3_ensure_control_stream(l)) || !ok(h3_write_encoder_stream(l, l.encoder_out.span())) ||
        !ok(h3_emit_write(l, id, ByteSpan(hdr, n))) || !ok(h3_emit_write(l, id, l.section.span())))
        return h3_fail_oom(l);
    return Error::Ok;
}

// ":status" followed by `fields`, in l.send_fields.
const HeaderField* response_fields(H3Layer& l, const char* status, const HeaderField* fields,
                                   size_t count) {
    l.send_fields.len = 0;
    const HeaderField st{ByteSpan(":status", 7), ByteSpan(status, 3)};
    if (!buffer_append(l.send_fields, &st, sizeof(st)) ||
        (count && !buffer_append(l.send_fields, fields, count * sizeof(HeaderField))))
        return nullptr;
    return reinterpret_cast<const HeaderField*>(l.send_fields.data);
}

// A server's head on a request stream whose request was handed out.
H3Stream* response_stream(const H3Layer& l, uint64_t id) {
    if (l.is_client) return nullptr;
    H3Stream* s = request_stream(l, id);
    if (!s || !s->reported || s->send_phase != H3SendPhase::Idle) return nullptr;
    return s;
}

Error write_head(H3Layer& l, H3Stream& s, uint32_t status, const HeaderField* fields,
                 size_t count) {
    char digits[3] = {char('0' + status / 100), char('0' + status / 10 % 10),
                      char('0' + status % 10)};
    const HeaderField* all = response_fields(l, digits, fields, count);
    if (!all) return Error::OutOfMemory;
    const Error err = encode(l, s.id, all, count + 1);
    if (!ok(err)) return err;
    return write_encoded(l, s.id);
}

Error end_send(H3Layer& l, H3Stream* s) {
    if (!ok(h3_emit(l, H3ActionKind::Fin, s->id, 0))) return h3_fail_oom(l);
    s->send_phase = H3SendPhase::Ended;
    h3_maybe_forget(l, s);
    return Error::Ok;
}

// Rejects the requests at or above the GOAWAY id that have no head yet.
Error reject_above_goaway(H3Layer& l) {
    l.ids.len = 0;
    bool grown = true;
    stream_map_each(l.streams, [&](H3Stream* s) {
        if (s->kind == H3StreamKind::Request && s->id >= l.goaway_sent_id &&
            s->phase == H3RecvPhase::AwaitingHead && !s->input_closed)
            grown = grown && buffer_append(l.ids, &s->id, sizeof(s->id));
    });
    if (!grown) return h3_fail_oom(l);
    const size_t n = l.ids.len / sizeof(uint64_t);
    for (size_t i = 0; i < n; i++) {
        uint64_t id = 0;
        std::memcpy(&id, l.ids.data + i * sizeof(uint64_t), sizeof(id));
        H3Stream* s = stream_map_find(l.streams, id);
        const Error err = h3_abort_stream(l, *s, kH3RequestRejected);
        if (!ok(err)) return err;
        h3_maybe_forget(l, s);
    }
    return Error::Ok;
}

} // namespace

// ---- Local unidirectional streams ----------------------------------------------------

Error h3_ensure_control_stream(H3Layer& l) {
    if (l.control_opened) return Error::Ok;
    const uint64_t id = (l.next_uni_index << 2) | (l.is_client ? 2u : 3u);
    ByteBuffer pre;
    if (!ok(h3_write_control_preamble(pre, l.local)) || !ok(h3_emit_write(l, id, pre.span())))
        return Error::OutOfMemory;
    l.next_uni_index++;
    l.control_id = id;
    l.control_opened = true;
    return Error::Ok;
}

Error h3_write_encoder_stream(H3Layer& l, ByteSpan bytes) {
    if (bytes.len == 0) return Error::Ok;
    if (!ok(h3_ensure_control_stream(l))) return Error::OutOfMemory;
    if (!l.encoder_opened) {
        if (!ok(open_uni(l, kH3StreamQpackEncoder, &l.encoder_id))) return Error::OutOfMemory;
        l.encoder_opened = true;
    }
    return h3_emit_write(l, l.encoder_id, bytes);
}

Error h3_flush_decoder_stream(H3Layer& l) {
    if (l.decoder_out.len == 0) return Error::Ok;
    if (!ok(h3_ensure_control_stream(l))) return Error::OutOfMemory;
    if (!l.decoder_opened) {
        if (!ok(open_uni(l, kH3StreamQpackDecoder, &l.decoder_id))) return Error::OutOfMemory;
        l.decoder_opened = true;
    }
    if (!ok(h3_emit_write(l, l.decoder_id, l.decoder_out.span()))) return Error::OutOfMemory;
    l.decoder_out.len = 0;
    return Error::Ok;
}

// ---- Messages ----------------------------------------------------------------------------

Error h3_send_request(H3Layer& l, ByteSpan method, ByteSpan target, const HeaderField* fields,
                      size_t count, uint64_t* stream_id) {
    if (l.failed) return l.error;
    const uint64_t id = l.next_request_id;
    if (!l.is_client || id > kVarintMax) return Error::H3Error;
    // RFC 9114 §5.2: no new request at or above the peer's GOAWAY id.
    if (l.goaway_received && id >= l.goaway_received_id) return Error::H3Error;
    if ((id >> 2) >= l.peer_bidi_limit) return Error::StreamLimitError;

    l.send_fields.len = 0;
    if (count && !buffer_append(l.send_fields, fields, count * sizeof(HeaderField)))
        return Error::OutOfMemory;
    auto* regular = reinterpret_cast<HeaderField*>(l.send_fields.data);
    size_t n = count;
    ByteSpan authority;
    Error err = extract_authority(regular, &n, &authority);
    if (!ok(err)) return err;
    RequestPseudoHeaders pseudo;
    err = build_request_pseudo_headers(method, target, authority, ByteSpan(kHttps, 5), ByteSpan(),
                                       FieldProtocol::Http3, &pseudo);
    if (!ok(err)) return err;
    bool has_cl = false;
    uint64_t cl = 0;
    err = h3_check_outgoing(regular, n, false, &has_cl, &cl);
    if (!ok(err)) return err;
    l.fields.len = 0;
    if (!buffer_append(l.fields, pseudo.fields, pseudo.count * sizeof(HeaderField)) ||
        (n && !buffer_append(l.fields, regular, n * sizeof(HeaderField))))
        return Error::OutOfMemory;
    H3Stream* s = stream_map_insert(l.streams, id);
    if (!s) return Error::OutOfMemory;
    err = encode(l, id, reinterpret_cast<const HeaderField*>(l.fields.data), pseudo.count + n);
    if (!ok(err)) {
        stream_map_erase(l.streams, s->id);
        return err;
    }
    s->kind = H3StreamKind::Request;
    s->reported = true;
    s->send_phase = H3SendPhase::Head;
    s->request_is_head = span_eq(method, "HEAD");
    s->send_has_content_length = has_cl;
    s->send_content_length = cl;
    l.next_request_id = id + 4;
    *stream_id = id;
    return write_encoded(l, id);
}

Error h3_send_response(H3Layer& l, uint64_t stream_id, uint32_t status, const HeaderField* fields,
                       size_t count, bool end_stream) {
    if (l.failed) return l.error;
    H3Stream* s = response_stream(l, stream_id);
    if (!s || status < 200 || status > 599) return Error::H3Error;
    bool has_cl = false;
    uint64_t cl = 0;
    Error err = h3_check_outgoing(fields, count, false, &has_cl, &cl);
    if (!ok(err)) return err;
    // RFC 9110 §8.6: no Content-Length in a 204; HEAD, 204 and 304
    // responses have no content.
    if (status == 204 && has_cl) return Error::H3Error;
    const bool no_body = s->request_is_head || status == 204 || status == 304;
    if (end_stream && !no_body && has_cl && cl != 0) return Error::H3Error;
    err = write_head(l, *s, status, fields, count);
    if (!ok(err)) return err;
    s->send_phase = H3SendPhase::Head;
    s->send_no_body = no_body;
    s->send_has_content_length = has_cl;
    s->send_content_length = cl;
    return end_stream ? end_send(l, s) : Error::Ok;
}

Error h3_send_informational(H3Layer& l, uint64_t stream_id, uint32_t status,
                            const HeaderField* fields, size_t count) {
    if (l.failed) return l.error;
    H3Stream* s = response_stream(l, stream_id);
    // RFC 9114 §4.5: 101 has no HTTP/3 form.
    if (!s || status < 100 || status > 199 || status == 101) return Error::H3Error;
    bool has_cl = false;
    uint64_t cl = 0;
    Error err = h3_check_outgoing(fields, count, false, &has_cl, &cl);
    if (!ok(err)) return err;
    if (has_cl) return Error::H3Error; // RFC 9110 §8.6
    return write_head(l, *s, status, fields, count);
}

Error h3_send_data(H3Layer& l, uint64_t stream_id, ByteSpan data) {
    if (l.failed) return l.error;
    H3Stream* s = request_stream(l, stream_id);
    if (!s || s->send_phase != H3SendPhase::Head || s->send_no_body) return Error::H3Error;
    if (s->send_has_content_length && data.len > s->send_content_length - s->body_sent)
        return Error::H3Error;
    if (data.len == 0) return Error::Ok;
    uint8_t hdr[kH3MaxFrameHeader];
    size_t n = varint_put(hdr, kH3FrameData);
    n += varint_put(hdr + n, data.len);
    if (!ok(h3_emit_write(l, stream_id, ByteSpan(hdr, n))) ||
        !ok(h3_emit_write_borrowed(l, stream_id, data)))
        return h3_fail_oom(l);
    s->body_sent += data.len;
    return Error::Ok;
}

Error h3_end_message(H3Layer& l, uint64_t stream_id, const HeaderField* trailers, size_t count) {
    if (l.failed) return l.error;
    H3Stream* s = request_stream(l, stream_id);
    if (!s || s->send_phase != H3SendPhase::Head) return Error::H3Error;
    // RFC 9114 §4.1.2: the content must match a declared length.
    if (!s->send_no_body && s->send_has_content_length && s->body_sent != s->send_content_length)
        return Error::H3Error;
    if (count) {
        if (s->send_no_body) return Error::H3Error;
        bool has_cl = false;
        uint64_t cl = 0;
        Error err = h3_check_outgoing(trailers, count, true, &has_cl, &cl);
        if (!ok(err)) return err;
        err = encode(l, stream_id, trailers, count);
        if (!ok(err)) return err;
        err = write_encoded(l, stream_id);
        if (!ok(err)) return err;
    }
    return end_send(l, s);
}

Error h3_reset_stream(H3Layer& l, uint64_t stream_id, uint64_t error_code) {
    if (l.failed) return l.error;
    H3Stream* s = request_stream(l, stream_id);
    if (!s || error_code > kVarintMax) return Error::H3Error;
    const Error err = h3_abort_stream(l, *s, error_code);
    if (!ok(err)) return err;
    h3_maybe_forget(l, s);
    return Error::Ok;
}

Error h3_send_goaway(H3Layer& l, uint64_t id) {
    if (l.failed) return l.error;
    if (id > kVarintMax) return Error::H3Error;
    // RFC 9114 §5.2, §7.2.6: a server names a client request stream; the id
    // never grows.
    if (!l.is_client && id % 4 != 0) return Error::H3Error;
    if (l.goaway_sent && id > l.goaway_sent_id) return Error::H3Error;
    uint8_t frame[1 + 1 + 8];
    size_t n = varint_put(frame, kH3FrameGoaway);
    n += varint_put(frame + n, varint_size(id));
    n += varint_put(frame + n, id);
    if (!ok(h3_ensure_control_stream(l)) || !ok(h3_emit_write(l, l.control_id, ByteSpan(frame, n))))
        return h3_fail_oom(l);
    l.goaway_sent = true;
    l.goaway_sent_id = id;
    return l.is_client ? Error::Ok : reject_above_goaway(l);
}

Error h3_consume_data(H3Layer& l, uint64_t stream_id, uint64_t length) {
    if (l.failed) return l.error;
    H3Stream* s = request_stream(l, stream_id);
    if (!s || length > s->unconsumed) return Error::LocalProtocol;
    s->unconsumed -= length;
    if (!ok(h3_credit(l, *s, length))) return h3_fail_oom(l);
    h3_maybe_forget(l, s);
    return Error::Ok;
}

} // namespace velk
