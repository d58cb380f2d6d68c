// Send-side flow control (RFC 9113 §5.2, §6.9): parked body bytes leave as
// DATA frames while both the connection and the stream send windows are
// positive; END_STREAM (on the last DATA frame, an empty DATA frame, or the
// trailers) follows the last parked byte. An empty DATA with END_STREAM and
// trailers are never held back by the windows.
#include "http2/engine.h"

namespace velk {

void h2_end_local(H2Engine& e, H2Stream& s) {
    if (s.state == H2StreamState::Open) {
        s.state = H2StreamState::HalfClosedLocal;
    } else if (s.state == H2StreamState::HalfClosedRemote) {
        s.state = H2StreamState::Closed;
        // Frames of this stream among the bytes still unparsed were sent
        // before the peer could see this END_STREAM.
        if (e.recv.len > e.consumed) {
            e.close_marks[e.close_mark_next] = {s.id, e.recv_total};
            e.close_mark_next = uint8_t((e.close_mark_next + 1) % 8);
        }
    }
}

void h2_sweep_stream(H2Engine& e, H2Stream* s) {
    if (s && s->state == H2StreamState::Closed && s->parked_bytes() == 0 && !s->fin_parked)
        h2_remove_stream(e, s, H2Closed::Ended);
}

Error h2_write_stored_block(H2Engine& e, FrameWriter& w, uint32_t id, ByteSpan block,
                            bool end_stream) {
    const HpackEncoder saved = e.encoder;
    e.encode_buf.len = 0;
    Error err = hpack_encoder_begin_block(e.encoder, e.encode_buf);
    if (ok(err) && !buffer_append(e.encode_buf, block)) err = Error::OutOfMemory;
    if (ok(err)) err = write_header_block(w, id, e.encode_buf.span(), end_stream);
    if (!ok(err)) e.encoder = saved;
    return err;
}

Error h2_flush_stream(H2Engine& e, FrameWriter& w, H2Stream& s) {
    if (s.state == H2StreamState::Idle) return Error::Ok; // its HEADERS go first
    while (s.parked_bytes() > 0) {
        int64_t win = s.send_window < e.conn_send_window ? s.send_window : e.conn_send_window;
        if (win < 1) break;
        uint64_t chunk = s.parked_bytes();
        if (chunk > kH2MaxWrittenPayload) chunk = kH2MaxWrittenPayload;
        if (chunk > uint64_t(win)) chunk = uint64_t(win);
        const bool last = chunk == s.parked_bytes() && s.fin_parked && !s.has_trailers;
        Error err = write_frame(w, kH2Data, last ? kH2FlagEndStream : 0, s.id,
                                ByteSpan(s.parked.data + s.parked_off, chunk));
        if (!ok(err)) return err;
        s.parked_off += size_t(chunk);
        s.send_window -= int32_t(chunk);
        e.conn_send_window -= int32_t(chunk);
        if (last) {
            s.fin_parked = false;
            h2_end_local(e, s);
        }
    }
    if (s.parked_off == s.parked.len) {
        s.parked_off = 0;
        s.parked.len = 0;
        // Give back the memory of a large body once it has left.
        if (s.parked.cap > 65536) buffer_free(s.parked);
    } else if (s.parked_off >= 65536 && s.parked_off >= s.parked.len / 2) {
        buffer_consume(s.parked, s.parked_off);
        s.parked_off = 0;
    }
    if (s.parked_bytes() == 0 && s.fin_parked) {
        Error err;
        if (s.has_trailers) {
            err = h2_write_stored_block(e, w, s.id, s.trailers.span(), true);
            if (ok(err)) {
                buffer_free(s.trailers);
                s.has_trailers = false;
            }
        } else {
            err = write_frame(w, kH2Data, kH2FlagEndStream, s.id, ByteSpan());
        }
        if (!ok(err)) return err;
        s.fin_parked = false;
        h2_end_local(e, s);
    }
    return Error::Ok;
}

Error h2_flush_all(H2Engine& e, FrameWriter& w) {
    for (uint32_t i = 0; i < e.streams.cap; i++) {
        H2Stream* s = e.streams.slots[i];
        if (!s || (s->parked_bytes() == 0 && !s->fin_parked)) continue;
        if (e.conn_send_window < 1 && s->parked_bytes() > 0) continue;
        Error err = h2_flush_stream(e, w, *s);
        if (!ok(err)) return err;
    }
    // Removal may shift a later record into slot i, so i is re-examined.
    for (uint32_t i = 0; i < e.streams.cap;) {
        H2Stream* s = e.streams.slots[i];
        if (s && s->state == H2StreamState::Closed && s->parked_bytes() == 0 && !s->fin_parked) {
            h2_remove_stream(e, s, H2Closed::Ended);
            continue;
        }
        i++;
    }
    return Error::Ok;
}

Error h2_release_parked(H2Engine& e, FrameWriter& w) {
    while (e.parked_heads && h2_may_open(e)) {
        const uint32_t id = e.next_parked_id;
        H2Stream* s = stream_map_find(e.streams, id);
        if (!s || s->state != H2StreamState::Idle) {
            e.next_parked_id += 2; // reset while parked
            continue;
        }
        Error err = h2_write_stored_block(e, w, id, s->head.span(), false);
        if (!ok(err)) return err;
        e.next_parked_id += 2;
        buffer_free(s->head);
        s->state = H2StreamState::Open;
        e.parked_heads--;
        h2_opened_local(e, id);
        err = h2_flush_stream(e, w, *s);
        if (!ok(err)) return err;
    }
    return Error::Ok;
}

Error h2_adjust_stream_windows(H2Engine& e, int64_t delta) {
    // RFC 9113 §6.9.2: check every stream before changing any.
    for (uint32_t i = 0; i < e.streams.cap; i++) {
        const H2Stream* s = e.streams.slots[i];
        if (s && int64_t(s->send_window) + delta > kH2MaxWindow) return Error::FlowControlError;
    }
    for (uint32_t i = 0; i < e.streams.cap; i++) {
        H2Stream* s = e.streams.slots[i];
        if (!s) continue;
        int64_t v = int64_t(s->send_window) + delta;
        if (v < -kH2MaxWindow) v = -kH2MaxWindow;
        s->send_window = int32_t(v);
    }
    return Error::Ok;
}

} // namespace velk
