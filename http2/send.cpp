// The HTTP/2 send path: request, response and interim heads, body bytes,
// trailers, resets and GOAWAY.
//
// Every check runs before anything is written, so a refused send leaves the
// output untouched (send_request excepted: its stream id is taken first).
// Heads are HPACK-encoded into one scratch block, opened by any pending
// dynamic table size update, and written at once as HEADERS + CONTINUATION.
// Body bytes go straight out while the windows allow and are parked past
// that (flow.cpp).
#include "common/fields.h"
#include "http2/engine.h"

namespace velk {

namespace {

bool is_peer_id(const H2Engine& e, uint64_t id) {
    return e.is_client ? (id % 2 == 0) : (id % 2 == 1);
}

H2Stream* find_stream(const H2Engine& e, uint64_t id) {
    if (id == 0 || id > kH2MaxStreamId) return nullptr;
    return stream_map_find(e.streams, uint32_t(id));
}

bool local_side_closed(const H2Stream& s) {
    return s.state == H2StreamState::HalfClosedLocal || s.state == H2StreamState::Closed;
}

// RFC 9113 §8.2: every caller-supplied field of a head or trailer section.
Error check_fields(const HeaderField* fields, size_t count) {
    for (size_t i = 0; i < count; i++) {
        Error err = check_outgoing_field(fields[i].name, fields[i].value, FieldProtocol::Http2);
        if (!ok(err)) return err;
    }
    return Error::Ok;
}

// Encodes pseudo-headers then fields (already validated) and writes the
// block. The encoder state is restored if nothing could be written.
Error write_head(H2Engine& e, FrameWriter& w, uint32_t id, const HeaderField* pseudo,
                 size_t npseudo, const HeaderField* fields, size_t count, bool end_stream) {
    Error err = h2_emit_preface(e, w);
    if (!ok(err)) return err;
    const HpackEncoder saved = e.encoder;
    e.encode_buf.len = 0;
    err = hpack_encoder_begin_block(e.encoder, e.encode_buf);
    for (size_t i = 0; i < npseudo && ok(err); i++)
        err = encode_header_field(e.encode_buf, pseudo[i].name, pseudo[i].value);
    for (size_t i = 0; i < count && ok(err); i++)
        err = encode_header_field(e.encode_buf, fields[i].name, fields[i].value);
    if (ok(err)) err = write_header_block(w, id, e.encode_buf.span(), end_stream);
    if (!ok(err)) e.encoder = saved;
    return err;
}

// The checks shared by send_response and send_informational (RFC 9113 §8.1).
Error check_response(const H2Engine& e, const H2Stream* s, uint32_t status, bool end_stream) {
    if (e.is_client || !s) return Error::LocalProtocol;
    // RFC 9113 §8.6: 101 has no HTTP/2 form; an interim head cannot end a stream.
    if (status < 100 || status > 599 || status == 101) return Error::LocalProtocol;
    if (status < 200 && end_stream) return Error::LocalProtocol;
    if (local_side_closed(*s) || s->final_response_sent || s->fin_parked)
        return Error::LocalProtocol;
    return Error::Ok;
}

Error send_head(H2Engine& e, FrameWriter& w, uint64_t stream_id, uint32_t status,
                const HeaderField* fields, size_t count, bool end_stream) {
    H2Stream* s = find_stream(e, stream_id);
    Error err = check_response(e, s, status, end_stream);
    if (!ok(err)) return err;
    err = check_fields(fields, count);
    if (!ok(err)) return err;
    char digits[3] = {char('0' + status / 100), char('0' + status / 10 % 10),
                      char('0' + status % 10)};
    const HeaderField pseudo{ByteSpan(":status", 7), ByteSpan(digits, 3)};
    err = write_head(e, w, s->id, &pseudo, 1, fields, count, end_stream);
    if (!ok(err)) return err;
    if (status >= 200) s->final_response_sent = true;
    if (end_stream) {
        h2_end_local(e, *s);
        h2_sweep_stream(e, s);
    }
    return Error::Ok;
}

// The checks shared by send_data and end_message.
Error check_body_send(const H2Engine& e, const H2Stream* s) {
    if (!s) return Error::LocalProtocol;
    if (!e.is_client && !s->final_response_sent) return Error::LocalProtocol;
    if (s->fin_parked || local_side_closed(*s)) return Error::LocalProtocol;
    return Error::Ok;
}

} // namespace

Error h2_send_request(H2Engine& e, FrameWriter& w, ByteSpan method, ByteSpan target,
                      const HeaderField* fields, size_t count, uint32_t* stream_id) {
    // The caller's list without host/:authority, in the engine's scratch array.
    e.send_fields.len = 0;
    if (count && !buffer_append(e.send_fields, fields, count * sizeof(HeaderField)))
        return Error::OutOfMemory;
    HeaderField* rest = reinterpret_cast<HeaderField*>(e.send_fields.data);
    size_t n = count;
    ByteSpan authority;
    Error err = count ? extract_authority(rest, &n, &authority) : Error::Ok;
    if (!ok(err)) return err;
    if (!e.is_client) return Error::LocalProtocol;
    // RFC 9113 §6.8: no new streams after the peer's GOAWAY.
    if (e.peer_goaway_received) return Error::LocalProtocol;
    const uint32_t id = w.next_stream_id;
    if (id > kH2MaxStreamId) return Error::LocalProtocol;
    w.next_stream_id += 2;
    RequestPseudoHeaders ph;
    err = build_request_pseudo_headers(method, target, authority, ByteSpan("https", 5), ByteSpan(),
                                       FieldProtocol::Http2, &ph);
    if (!ok(err)) return err;
    err = check_fields(rest, n);
    if (!ok(err)) return err;
    H2Stream* s = stream_map_insert(e.streams, id);
    if (!s) return Error::OutOfMemory;
    if (e.parked_heads == 0 && h2_may_open(e)) {
        err = write_head(e, w, id, ph.fields, ph.count, rest, n, false);
        if (ok(err)) h2_opened_local(e, id);
    } else {
        // RFC 9113 §5.1.2: the server's concurrency limit is reached (or
        // earlier requests wait): the head waits, encoded now, and is written
        // with its size update, if any, when a stream closes.
        for (size_t i = 0; i < ph.count && ok(err); i++)
            err = encode_header_field(s->head, ph.fields[i].name, ph.fields[i].value);
        for (size_t i = 0; i < n && ok(err); i++)
            err = encode_header_field(s->head, rest[i].name, rest[i].value);
        if (ok(err)) {
            s->state = H2StreamState::Idle;
            if (e.parked_heads++ == 0) e.next_parked_id = id;
        }
    }
    if (!ok(err)) {
        stream_map_erase(e.streams, id);
        return err;
    }
    s->send_window = int32_t(e.peer_settings.initial_window_size);
    s->no_body = span_ieq(method, "HEAD"); // RFC 9110 §9.3.2
    *stream_id = id;
    return Error::Ok;
}

Error h2_send_response(H2Engine& e, FrameWriter& w, uint64_t stream_id, uint32_t status,
                       const HeaderField* fields, size_t count, bool end_stream) {
    return send_head(e, w, stream_id, status, fields, count, end_stream);
}

Error h2_send_informational(H2Engine& e, FrameWriter& w, uint64_t stream_id, uint32_t status,
                            const HeaderField* fields, size_t count) {
    if (status >= 200) return Error::LocalProtocol;
    return send_head(e, w, stream_id, status, fields, count, false);
}

Error h2_send_data(H2Engine& e, FrameWriter& w, uint64_t stream_id, ByteSpan data) {
    H2Stream* s = find_stream(e, stream_id);
    Error err = check_body_send(e, s);
    if (!ok(err)) return err;
    err = h2_emit_preface(e, w);
    if (!ok(err)) return err;
    // Nothing parked: write what the windows allow straight from the caller's
    // bytes and park only the rest.
    uint64_t off = 0;
    if (s->parked_bytes() == 0 && s->state != H2StreamState::Idle) {
        while (off < data.len) {
            int64_t win = s->send_window < e.conn_send_window ? s->send_window : e.conn_send_window;
            if (win < 1) break;
            uint64_t chunk = data.len - off;
            if (chunk > kH2MaxWrittenPayload) chunk = kH2MaxWrittenPayload;
            if (chunk > uint64_t(win)) chunk = uint64_t(win);
            err = write_frame(w, kH2Data, 0, s->id, data.sub(off, chunk));
            if (!ok(err)) return err;
            off += chunk;
            s->send_window -= int32_t(chunk);
            e.conn_send_window -= int32_t(chunk);
        }
    }
    if (off < data.len && !buffer_append(s->parked, data.from(off))) return Error::OutOfMemory;
    return h2_flush_stream(e, w, *s);
}

Error h2_end_message(H2Engine& e, FrameWriter& w, uint64_t stream_id, const HeaderField* trailers,
                     size_t count) {
    H2Stream* s = find_stream(e, stream_id);
    Error err = check_body_send(e, s);
    if (!ok(err)) return err;
    if (count) {
        err = check_fields(trailers, count);
        if (!ok(err)) return err;
        for (size_t i = 0; i < count; i++)
            if (!trailer_allowed(trailers[i].name)) return Error::LocalProtocol;
        // Encoded now; a size update due at write time is prepended then.
        s->trailers.len = 0;
        for (size_t i = 0; i < count && ok(err); i++)
            err = encode_header_field(s->trailers, trailers[i].name, trailers[i].value);
        if (!ok(err)) {
            buffer_free(s->trailers);
            return err;
        }
        s->has_trailers = true;
    }
    err = h2_emit_preface(e, w);
    if (!ok(err)) return err;
    s->fin_parked = true;
    err = h2_flush_stream(e, w, *s);
    if (!ok(err)) return err;
    h2_sweep_stream(e, s);
    return e.parked_heads ? h2_release_parked(e, w) : Error::Ok;
}

Error h2_reset_stream(H2Engine& e, FrameWriter& w, uint64_t stream_id, uint32_t error_code) {
    if (stream_id == 0 || stream_id > kH2MaxStreamId) return Error::LocalProtocol;
    const uint32_t id = uint32_t(stream_id);
    H2Stream* s = stream_map_find(e.streams, id);
    if (s && s->state == H2StreamState::Idle) {
        // A parked request the server has never seen: it just goes away.
        h2_remove_stream(e, s, H2Closed::Unused);
        return Error::Ok;
    }
    // RFC 9113 §5.1: RST_STREAM on an idle stream is a protocol error.
    const bool opened = is_peer_id(e, id) ? id <= e.highest_peer_id : id <= e.highest_local_id;
    if (!s && !opened) return Error::LocalProtocol;
    Error err = h2_emit_preface(e, w);
    if (ok(err)) err = write_rst_stream(w, id, error_code);
    if (!ok(err)) return err;
    if (s)
        h2_remove_stream(e, s, H2Closed::Dropped);
    else
        history_close(e.history, id, H2Closed::Dropped);
    return e.parked_heads ? h2_release_parked(e, w) : Error::Ok;
}

Error h2_close(H2Engine& e, FrameWriter& w, uint32_t error_code, int64_t last_stream_id) {
    if (last_stream_id > int64_t(kH2MaxStreamId)) return Error::LocalProtocol;
    const uint32_t last = last_stream_id < 0 ? e.highest_peer_id : uint32_t(last_stream_id);
    Error err = h2_emit_preface(e, w);
    if (ok(err)) err = write_goaway(w, last, error_code);
    return err;
}

bool h2_has_pending_send(const H2Engine& e) {
    if (e.parked_heads) return true;
    for (uint32_t i = 0; i < e.streams.cap; i++) {
        const H2Stream* s = e.streams.slots[i];
        if (s && (s->parked_bytes() > 0 || s->fin_parked)) return true;
    }
    return false;
}

int32_t h2_connection_send_window(const H2Engine& e) {
    return e.conn_send_window;
}

bool h2_stream_send_window(const H2Engine& e, uint64_t stream_id, int32_t* out) {
    const H2Stream* s = find_stream(e, stream_id);
    if (!s) return false;
    *out = s->send_window;
    return true;
}

bool h2_stream_pending_bytes(const H2Engine& e, uint64_t stream_id, uint64_t* out) {
    const H2Stream* s = find_stream(e, stream_id);
    if (!s) return false;
    *out = s->parked_bytes();
    return true;
}

} // namespace velk
