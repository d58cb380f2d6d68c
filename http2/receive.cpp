// The HTTP/2 receive state machine: frames in, events out.
//
// h2_next_event hands out queued events first. When the queue is empty it
// parses complete frames from the receive buffer, in place, until one of
// them queues an event (a frame queues at most two: a head and the end of its
// message, or data and the end). Each frame is consumed before its effects are
// applied; a connection error fails the engine, which then writes GOAWAY and
// reports the stored error on every later call.
//
// Stream errors (malformed heads, content-length mismatches, DATA before the
// final response head, bad WINDOW_UPDATE on a stream, frames on a stream the
// peer already ended or reset, a stream depending on itself) remove the
// stream, write RST_STREAM with the matching code and queue a RstStream
// event. A peer's RST_STREAM is never answered. Frames on streams without a
// record are judged by the stream's history (classify_closed, on_data).
//
// Automatic replies are written when the event that calls for them is handed
// out: SETTINGS ACK, PING ACK, and WINDOW_UPDATE once 32767 bytes of receive
// credit have piled up on the connection or a stream. Receive windows never
// shrink: credit is returned as DATA is parsed, not as the caller consumes it.
#include "common/fields.h"
#include "http2/engine.h"

#include <cstring>

namespace velk {

namespace {

constexpr char kVersion2[] = "2";

uint32_t read_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t sat_add(uint32_t a, uint64_t b) {
    const uint64_t s = uint64_t(a) + b;
    return s > 0xffffffffull ? 0xffffffffu : uint32_t(s);
}

bool is_peer_id(const H2Engine& e, uint32_t id) {
    // RFC 9113 §5.1.1: clients open odd streams, servers even ones.
    return e.is_client ? (id % 2 == 0) : (id % 2 == 1);
}

// True for an id that either side has used, so a missing record means the
// stream is closed; false for an idle id.
bool was_opened(const H2Engine& e, uint32_t id) {
    return is_peer_id(e, id) ? id <= e.highest_peer_id : id <= e.highest_local_id;
}

H2Stream* live_stream(const H2Engine& e, uint32_t id) {
    H2Stream* s = stream_map_find(e.streams, id);
    return (s && s->state != H2StreamState::Closed) ? s : nullptr;
}

EngineEvent* push_event(H2Engine& e, EventKind kind, uint32_t stream_id) {
    if (e.queue_len == 4) return nullptr; // cannot happen: a frame queues at most two
    H2QueuedEvent& q = e.queue[(e.queue_head + e.queue_len) % 4];
    e.queue_len++;
    q = H2QueuedEvent();
    q.ev.kind = kind;
    q.ev.stream_id = stream_id;
    return &q.ev;
}

// Marks the newest queued event's data as a span of the receive buffer.
void set_recv_data(H2Engine& e, ByteSpan data) {
    H2QueuedEvent& q = e.queue[(e.queue_head + e.queue_len - 1) % 4];
    q.data_in_recv = true;
    q.data_off = uint64_t(data.ptr - e.recv.data);
    q.ev.data = ByteSpan(static_cast<const uint8_t*>(nullptr), data.len);
}

// Flood rule for the frames this endpoint writes unasked (SETTINGS ACK,
// PING ACK, RST_STREAM answers): at most kH2MaxReplyBacklog of them while the
// caller has not drained the output buffer.
Error note_reply(H2Engine& e, const FrameWriter& w) {
    if (w.out.len == 0) e.reply_backlog = 0;
    if (++e.reply_backlog > kH2MaxReplyBacklog) return Error::EnhanceYourCalm;
    return Error::Ok;
}

Error queue_rst_event(H2Engine& e, uint32_t id, uint32_t code) {
    EngineEvent* ev = push_event(e, EventKind::RstStream, id);
    if (!ev) return Error::MessageTooLong;
    ev->error_code = code;
    return Error::Ok;
}

// Writes RST_STREAM for a stream error or refusal and queues its event.
Error write_reset(H2Engine& e, FrameWriter& w, uint32_t id, uint32_t code) {
    Error err = note_reply(e, w);
    if (!ok(err)) return err;
    if (!ok(h2_emit_preface(e, w)) || !ok(write_rst_stream(w, id, code)))
        return Error::MessageTooLong;
    history_close(e.history, id, H2Closed::Dropped);
    return queue_rst_event(e, id, code);
}

// Rapid-reset flood rule (RFC 9113 §10.5): a reset takes two half resets of
// credit, which streams ending normally give back one at a time.
Error take_reset_credit(H2Engine& e) {
    if (e.reset_credit < 2) return Error::EnhanceYourCalm;
    e.reset_credit -= 2;
    return Error::Ok;
}

// RFC 9113 §5.4.2: a stream error. The stream, if it has a record, is removed;
// `counted` errors take reset credit, whose exhaustion fails the connection.
Error stream_error(H2Engine& e, FrameWriter& w, uint32_t id, uint32_t code, bool counted) {
    if (H2Stream* s = stream_map_find(e.streams, id)) h2_remove_stream(e, s, H2Closed::Dropped);
    if (counted) {
        Error err = take_reset_credit(e);
        if (!ok(err)) return err;
    }
    return write_reset(e, w, id, code);
}

Error end_of_message(H2Engine& e, FrameWriter& w, H2Stream* s, const HeaderField* trailers,
                     size_t count) {
    s->remote_end_seen = true;
    if (s->state == H2StreamState::Open)
        s->state = H2StreamState::HalfClosedRemote;
    else if (s->state == H2StreamState::HalfClosedLocal)
        s->state = H2StreamState::Closed;
    // RFC 9113 §8.1.1: the body must match the declared content-length; a
    // response that takes no body must have none.
    const bool mismatch = s->no_body
                              ? s->body_received != 0
                              : (s->has_content_length && s->content_length != s->body_received);
    if (mismatch) return stream_error(e, w, s->id, kH2ProtocolError, true);
    EngineEvent* ev = push_event(e, EventKind::EndOfMessage, s->id);
    if (!ev) return Error::MessageTooLong;
    ev->fields = count ? trailers : nullptr;
    ev->field_count = count;
    h2_sweep_stream(e, s);
    return Error::Ok;
}

// Copies decoded fields into the engine's mutable field array, which the
// validators compact in place.
HeaderField* copy_fields(H2Engine& e, const HeaderField* f, size_t n) {
    e.fields.len = 0;
    if (!buffer_append(e.fields, f, n * sizeof(HeaderField))) return nullptr;
    return reinterpret_cast<HeaderField*>(e.fields.data);
}

Error complete_block(H2Engine& e, FrameWriter& w, ByteSpan block) {
    const HeaderField* decoded = nullptr;
    size_t n = 0;
    Error err = decode_header_block(e.decoder, block, &decoded, &n);
    if (!ok(err)) return err == Error::CompressionError ? err : Error::MessageTooLong;
    const H2HeaderBlock& b = e.block;
    const uint32_t id = b.stream_id;
    switch (b.kind) {
    case H2BlockKind::Discard:
        return Error::Ok; // RFC 9113 §5.1: decoded only to keep HPACK in step
    case H2BlockKind::Refused:
        return write_reset(e, w, id, kH2RefusedStream);
    case H2BlockKind::Reset:
        return stream_error(e, w, id, b.reset_code, true);
    default:
        break;
    }
    H2Stream* s = live_stream(e, id);
    if (!s) return Error::Ok;
    if (n == 0 && b.kind != H2BlockKind::Trailers)
        return stream_error(e, w, id, kH2ProtocolError, true);
    HeaderField* f = n ? copy_fields(e, decoded, n) : nullptr;
    if (n && !f) return Error::MessageTooLong;

    if (b.kind == H2BlockKind::RequestHead) {
        RequestHead head;
        if (!ok(validate_request_head(f, &n, FieldProtocol::Http2, &head)))
            return stream_error(e, w, id, kH2ProtocolError, true);
        // RFC 9113 §8.1.1: a request ended by its head cannot declare a body.
        if (b.end_stream && head.has_content_length && head.content_length != 0)
            return stream_error(e, w, id, kH2ProtocolError, true);
        s->final_head_received = true;
        s->has_content_length = head.has_content_length;
        s->content_length = head.content_length;
        EngineEvent* ev = push_event(e, EventKind::Request, id);
        if (!ev) return Error::MessageTooLong;
        ev->method = head.method;
        ev->target = head.target;
        ev->path = head.path;
        ev->query = head.query;
        ev->protocol = head.protocol;
        ev->has_protocol = head.has_protocol;
        ev->version = ByteSpan(kVersion2, 1);
        ev->fields = f;
        ev->field_count = n;
        ev->end_stream = b.end_stream;
        if (b.end_stream) return end_of_message(e, w, s, nullptr, 0);
        return Error::Ok;
    }
    if (b.kind == H2BlockKind::ResponseHead) {
        ResponseHead head;
        if (!ok(validate_response_head(f, &n, FieldProtocol::Http2, &head)))
            return stream_error(e, w, id, kH2ProtocolError, true);
        const bool interim = head.status < 200;
        // RFC 9113 §8.1: an interim response cannot end the stream.
        if (interim && b.end_stream) return stream_error(e, w, id, kH2ProtocolError, true);
        if (!interim) {
            s->final_head_received = true;
            s->has_content_length = head.has_content_length;
            s->content_length = head.content_length;
            if (head.status == 204 || head.status == 304) s->no_body = true;
        }
        EngineEvent* ev = push_event(e, EventKind::Response, id);
        if (!ev) return Error::MessageTooLong;
        ev->status = head.status;
        ev->version = ByteSpan(kVersion2, 1);
        ev->fields = n ? f : nullptr;
        ev->field_count = n;
        if (b.end_stream) return end_of_message(e, w, s, nullptr, 0);
        return Error::Ok;
    }
    // Trailers (RFC 9113 §8.1): they must end the stream.
    if (!b.end_stream || !ok(validate_trailers(f, n, FieldProtocol::Http2)))
        return stream_error(e, w, id, kH2ProtocolError, true);
    return end_of_message(e, w, s, f, n);
}

Error on_data(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    if (h.stream_id == 0) return Error::ProtocolError; // RFC 9113 §6.1
    ByteSpan data = payload;
    Error err = strip_padding(kH2Data, h.flags, &data);
    if (!ok(err)) return err;
    // RFC 9113 §6.9: the whole payload, padding included, counts against the
    // window; it is returned to the peer whatever happens to the stream.
    e.conn_recv_credit = sat_add(e.conn_recv_credit, h.length);
    const bool end = h.flags & kH2FlagEndStream;
    if (data.len == 0 && !end) {
        if (++e.empty_data_run > kH2MaxEmptyDataRun) return Error::EnhanceYourCalm;
    } else {
        e.empty_data_run = 0;
    }
    const uint32_t id = h.stream_id;
    H2Stream* s = live_stream(e, id);
    if (!s) {
        if (!was_opened(e, id)) return Error::ProtocolError; // RFC 9113 §5.1: idle
        H2Closed how = H2Closed::PeerReset;
        const bool known = history_find(e.history, id, &how);
        // RFC 9113 §5.1.1: an id its opener skipped was never a stream.
        if (known && how == H2Closed::Unused) return Error::ProtocolError;
        // RFC 9113 §6.1, §6.4: a closed stream. DATA the peer sent before it
        // saw our RST_STREAM is not answered; any other is a STREAM_CLOSED
        // stream error (after which the stream counts as reset here). Either
        // way the caller hears of it.
        if (!(known && how == H2Closed::Dropped)) return write_reset(e, w, id, kH2StreamClosed);
        return queue_rst_event(e, id, kH2StreamClosed);
    }
    if (s->state == H2StreamState::HalfClosedRemote)
        return stream_error(e, w, id, kH2StreamClosed, true);
    // RFC 9113 §5.1: an idle stream (a request parked here, unseen by the peer).
    if (s->state != H2StreamState::Open && s->state != H2StreamState::HalfClosedLocal)
        return Error::ProtocolError;
    // RFC 9113 §8.1: a response body comes after the final response head.
    if (e.is_client && !s->final_head_received)
        return stream_error(e, w, id, kH2ProtocolError, true);
    s->recv_credit = sat_add(s->recv_credit, h.length);
    if (s->recv_credit >= kH2WindowUpdateThreshold) e.stream_credit_due = true;
    if (s->no_body && data.len) return stream_error(e, w, id, kH2ProtocolError, false);
    s->body_received += data.len;
    // RFC 9113 §8.1.1: bytes past the declared content-length are never
    // delivered; the stream fails as soon as the excess arrives.
    if (s->has_content_length && s->body_received > s->content_length && !s->no_body)
        return stream_error(e, w, id, kH2ProtocolError, true);
    if (data.len) {
        if (!push_event(e, EventKind::Data, id)) return Error::MessageTooLong;
        set_recv_data(e, data);
    }
    if (end) return end_of_message(e, w, s, nullptr, 0);
    return Error::Ok;
}

// A header block on a stream without a record whose id was used: what its
// history calls for (RFC 9113 §5.1). Ids older than the history are decoded
// and dropped.
Error classify_closed(const H2Engine& e, uint32_t id, const uint8_t* at, H2BlockKind* kind,
                      uint32_t* code) {
    H2Closed how = H2Closed::Dropped;
    history_find(e.history, id, &how);
    switch (how) {
    case H2Closed::Unused:
        // RFC 9113 §5.1.1: the opener skipped this id; its ids only increase.
        return Error::ProtocolError;
    case H2Closed::PeerReset:
        // RFC 9113 §5.1: any frame but PRIORITY after the peer's RST_STREAM.
        *kind = H2BlockKind::Reset;
        *code = kH2StreamClosed;
        return Error::Ok;
    case H2Closed::Ended: {
        // RFC 9113 §5.1: closed by END_STREAM both ways. A frame that arrived
        // before this endpoint's END_STREAM was written found the stream
        // half-closed (remote): a stream error. Later, a connection error.
        const uint64_t offset = e.recv_total - (e.recv.len - size_t(at - e.recv.data));
        for (const H2Engine::CloseMark& m : e.close_marks) {
            if (m.id == id && offset < m.recv_total) {
                *kind = H2BlockKind::Reset;
                *code = kH2StreamClosed;
                return Error::Ok;
            }
        }
        return Error::StreamStateError;
    }
    case H2Closed::Dropped:
        break;
    }
    // Reset or refused here: the peer may have sent it before it saw the
    // RST_STREAM. Decoded to keep HPACK in step, then dropped.
    *kind = H2BlockKind::Discard;
    return Error::Ok;
}

Error on_headers(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    if (h.stream_id == 0) return Error::ProtocolError; // RFC 9113 §6.2
    ByteSpan frag = payload;
    uint32_t dependency = 0;
    Error err = strip_padding(kH2Headers, h.flags, &frag, &dependency);
    if (!ok(err)) return err;
    e.empty_data_run = 0;
    const uint32_t id = h.stream_id;
    // RFC 7540 §5.3.1: a stream cannot depend on itself; a stream error.
    const bool self_dependent = (h.flags & kH2FlagPriority) && dependency == id;
    H2BlockKind kind = H2BlockKind::Discard;
    uint32_t code = 0;
    if (H2Stream* s = live_stream(e, id)) {
        if (s->state == H2StreamState::Open || s->state == H2StreamState::HalfClosedLocal) {
            if (s->final_head_received)
                kind = H2BlockKind::Trailers;
            else if (e.is_client)
                kind = H2BlockKind::ResponseHead;
            else
                return Error::ProtocolError;
            if (self_dependent) {
                kind = H2BlockKind::Reset;
                code = kH2ProtocolError;
            }
        } else if (s->state == H2StreamState::HalfClosedRemote) {
            // RFC 9113 §5.1: frames after END_STREAM on a half-closed (remote) stream.
            kind = H2BlockKind::Reset;
            code = kH2StreamClosed;
        } else {
            return Error::ProtocolError; // idle: a request parked here
        }
    } else if (id % 2 == 0) {
        // RFC 9113 §5.1.1: clients open odd streams; RFC 9113 §8.4: this
        // endpoint accepts no push.
        return Error::ProtocolError;
    } else if (id <= (e.is_client ? e.highest_local_id : e.highest_peer_id)) {
        err = classify_closed(e, id, payload.ptr, &kind, &code);
        if (!ok(err)) return err;
    } else if (e.is_client) {
        return Error::ProtocolError; // RFC 9113 §5.1: an idle stream of ours
    } else {
        e.highest_peer_id = id;
        history_open(e.history, id);
        if (e.lifetime_cap_reached || e.streams.count >= kH2MaxConcurrentPeerStreams) {
            kind = H2BlockKind::Refused; // RFC 9113 §5.1.2
        } else if (self_dependent) {
            kind = H2BlockKind::Reset;
            code = kH2ProtocolError;
        } else {
            H2Stream* fresh = stream_map_insert(e.streams, id);
            if (!fresh) return Error::MessageTooLong;
            fresh->send_window = int32_t(e.peer_settings.initial_window_size);
            e.peer_streams_opened++;
            kind = H2BlockKind::RequestHead;
            if (e.peer_streams_opened >= kH2MaxPeerStreamsLifetime) {
                // Lifetime cap: announce that no stream above this one will
                // be served, and keep serving the accepted ones.
                e.lifetime_cap_reached = true;
                if (!ok(h2_emit_preface(e, w)) || !ok(write_goaway(w, id, kH2NoError)))
                    return Error::MessageTooLong;
            }
        }
    }
    if (frag.len > kH2MaxHeaderBlockBytes) return Error::EnhanceYourCalm;
    H2HeaderBlock& b = e.block;
    b.stream_id = id;
    b.kind = kind;
    b.reset_code = code;
    b.end_stream = h.flags & kH2FlagEndStream;
    b.continuations = 0;
    if (h.flags & kH2FlagEndHeaders) return complete_block(e, w, frag);
    b.open = true;
    b.bytes.len = 0;
    if (!buffer_append(b.bytes, frag)) return Error::MessageTooLong;
    return Error::Ok;
}

Error on_continuation(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    H2HeaderBlock& b = e.block;
    // Flood rules: a bounded number of fragments and bytes per block.
    if (++b.continuations > kH2MaxContinuations) return Error::EnhanceYourCalm;
    if (b.bytes.len + payload.len > kH2MaxHeaderBlockBytes) return Error::EnhanceYourCalm;
    if (!buffer_append(b.bytes, payload)) return Error::MessageTooLong;
    if (!(h.flags & kH2FlagEndHeaders)) return Error::Ok;
    b.open = false;
    return complete_block(e, w, b.bytes.span());
}

Error on_rst_stream(H2Engine& e, const H2FrameHeader& h, ByteSpan payload) {
    if (h.stream_id == 0) return Error::ProtocolError; // RFC 9113 §6.4
    const uint32_t code = read_u32(payload.ptr);
    if (H2Stream* s = stream_map_find(e.streams, h.stream_id)) {
        // RFC 9113 §5.1: an idle stream (a request parked here).
        if (s->state == H2StreamState::Idle) return Error::ProtocolError;
        h2_remove_stream(e, s, H2Closed::PeerReset);
        // Rapid-reset flood rule. A server's resets of a client's streams
        // each answer the client's own HEADERS, so a client does not count them.
        if (!e.is_client) {
            Error err = take_reset_credit(e);
            if (!ok(err)) return err;
        }
        return queue_rst_event(e, h.stream_id, code);
    }
    if (!was_opened(e, h.stream_id)) return Error::ProtocolError; // RFC 9113 §5.1: idle
    return Error::Ok;
}

// RFC 9113 §6.3: PRIORITY is never interpreted, but it must name a stream,
// and (RFC 7540 §5.3.1) one it does not depend on itself: that is a stream
// error, answered with RST_STREAM whatever the stream's state.
Error on_priority(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    if (h.stream_id == 0) return Error::ProtocolError;
    if ((read_u32(payload.ptr) & 0x7fffffffu) != h.stream_id) return Error::Ok;
    return stream_error(e, w, h.stream_id, kH2ProtocolError, true);
}

Error on_settings(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    if (h.stream_id != 0) return Error::ProtocolError; // RFC 9113 §6.5
    if (h.flags & kH2FlagAck) return Error::Ok;
    Error err = note_reply(e, w);
    if (!ok(err)) return err;
    H2SettingsResult r;
    err = parse_settings_payload(payload, e.peer_settings, &r);
    if (!ok(err)) return err;
    if (e.is_client) {
        // RFC 9113 §6.5.2: a server never enables push.
        for (uint64_t off = 0; off < payload.len; off += 6)
            if (payload[off] == 0 && payload[off + 1] == kH2SettingEnablePush &&
                read_u32(payload.ptr + off + 2) == 1)
                return Error::ProtocolError;
    }
    if (r.window_changed) {
        err = h2_adjust_stream_windows(e, r.window_delta);
        if (!ok(err)) return err;
    }
    if (r.table_size_seen) {
        // RFC 7541 §4.2: the encoder never uses more than the default table,
        // so only a limit below it needs to be signalled.
        const uint32_t t = e.peer_settings.header_table_size;
        hpack_encoder_set_table_size(e.encoder, t < kH2HeaderTableSize ? t : kH2HeaderTableSize);
    }
    const size_t n = size_t(payload.len / 6);
    e.settings_pairs.len = 0;
    if (!buffer_reserve(e.settings_pairs, n * sizeof(SettingPair) + 1))
        return Error::MessageTooLong;
    SettingPair* pairs = reinterpret_cast<SettingPair*>(e.settings_pairs.data);
    for (size_t i = 0; i < n; i++) {
        pairs[i].id = (uint64_t(payload[i * 6]) << 8) | payload[i * 6 + 1];
        pairs[i].value = read_u32(payload.ptr + i * 6 + 2);
    }
    e.settings_pairs.len = n * sizeof(SettingPair);
    EngineEvent* ev = push_event(e, EventKind::Settings, 0);
    if (!ev) return Error::MessageTooLong;
    ev->settings = n ? pairs : nullptr;
    ev->settings_count = n;
    return Error::Ok;
}

Error on_ping(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    if (h.stream_id != 0) return Error::ProtocolError; // RFC 9113 §6.7
    const bool ack = h.flags & kH2FlagAck;
    if (!ack) {
        Error err = note_reply(e, w);
        if (!ok(err)) return err;
    }
    EngineEvent* ev = push_event(e, EventKind::Ping, 0);
    if (!ev) return Error::MessageTooLong;
    ev->ack = ack;
    set_recv_data(e, payload);
    return Error::Ok;
}

Error on_goaway(H2Engine& e, const H2FrameHeader& h, ByteSpan payload) {
    if (h.stream_id != 0) return Error::ProtocolError; // RFC 9113 §6.8
    e.peer_goaway_received = true;
    // RFC 9113 §6.8: no new streams. Parked requests are never written; their
    // ids lie above any last stream id the peer can name, so the GoAway event
    // tells the caller they were not processed.
    for (uint32_t i = 0; e.parked_heads && i < e.streams.cap;) {
        H2Stream* s = e.streams.slots[i];
        if (s && s->state == H2StreamState::Idle) {
            h2_remove_stream(e, s, H2Closed::Unused);
            continue; // removal may shift a later record into slot i
        }
        i++;
    }
    EngineEvent* ev = push_event(e, EventKind::GoAway, 0);
    if (!ev) return Error::MessageTooLong;
    ev->last_stream_id = read_u32(payload.ptr) & 0x7fffffffu;
    ev->error_code = read_u32(payload.ptr + 4);
    set_recv_data(e, payload.from(8));
    return Error::Ok;
}

Error on_window_update(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    const uint32_t inc = read_u32(payload.ptr) & 0x7fffffffu;
    const uint32_t id = h.stream_id;
    if (id == 0) {
        if (inc == 0) return Error::ProtocolError; // RFC 9113 §6.9
        if (int64_t(e.conn_send_window) + inc > kH2MaxWindow) return Error::FlowControlError;
        e.conn_send_window += int32_t(inc);
    } else {
        H2Stream* s = live_stream(e, id);
        if (!s) return was_opened(e, id) ? Error::Ok : Error::ProtocolError;
        // RFC 9113 §5.1: an idle stream (a request parked here).
        if (s->state == H2StreamState::Idle) return Error::ProtocolError;
        if (inc == 0) return stream_error(e, w, id, kH2ProtocolError, true);
        // RFC 9113 §6.9.1: a window above 2^31-1 is a stream error.
        if (int64_t(s->send_window) + inc > kH2MaxWindow)
            return stream_error(e, w, id, kH2FlowControlError, true);
        s->send_window += int32_t(inc);
    }
    EngineEvent* ev = push_event(e, EventKind::WindowUpdate, id);
    if (!ev) return Error::MessageTooLong;
    ev->increment = inc;
    return Error::Ok;
}

Error handle_frame(H2Engine& e, FrameWriter& w, const H2FrameHeader& h, ByteSpan payload) {
    if (e.block.open) {
        // RFC 9113 §6.10: a header block is contiguous.
        if (h.type != kH2Continuation || h.stream_id != e.block.stream_id)
            return Error::ProtocolError;
        return on_continuation(e, w, h, payload);
    }
    switch (h.type) {
    case kH2Data:
        return on_data(e, w, h, payload);
    case kH2Headers:
        return on_headers(e, w, h, payload);
    case kH2RstStream:
        return on_rst_stream(e, h, payload);
    case kH2Settings:
        return on_settings(e, w, h, payload);
    case kH2Ping:
        return on_ping(e, w, h, payload);
    case kH2Goaway:
        return on_goaway(e, h, payload);
    case kH2WindowUpdate:
        return on_window_update(e, w, h, payload);
    case kH2Priority:
        return on_priority(e, w, h, payload);
    case kH2PushPromise:  // RFC 9113 §8.4: push is disabled here
    case kH2Continuation: // outside a header block
        return Error::ProtocolError;
    default:
        return Error::Ok; // unknown types (RFC 9113 §5.5)
    }
}

// Parses frames until one queues an event or no complete frame is left.
Error parse(H2Engine& e, FrameWriter& w) {
    while (e.queue_len == 0) {
        const size_t avail = e.recv.len - e.consumed;
        const uint8_t* p = e.recv.data + e.consumed;
        if (e.phase == H2Phase::AwaitingPreface) {
            // RFC 9113 §3.4: a mismatch fails at once, without waiting for 24 bytes.
            const size_t n = avail < kH2ClientMagicLen ? avail : kH2ClientMagicLen;
            if (n && std::memcmp(p, kH2ClientMagic, n) != 0) return Error::ProtocolError;
            if (n < kH2ClientMagicLen) return Error::Ok;
            e.consumed += kH2ClientMagicLen;
            e.phase = H2Phase::AwaitingSettings;
            continue;
        }
        if (avail < kH2FrameHeaderLen) return Error::Ok;
        const H2FrameHeader h = parse_frame_header(p);
        // RFC 9113 §4.2: checked before the payload arrives.
        if (h.length > kH2MaxFramePayload) return Error::FrameSizeError;
        if (avail < kH2FrameHeaderLen + h.length) return Error::Ok;
        Error err = check_frame_length(h);
        if (!ok(err)) return err;
        if (e.phase == H2Phase::AwaitingSettings) {
            // RFC 9113 §3.4: the peer's preface ends with a SETTINGS frame.
            if (h.type != kH2Settings) return Error::ProtocolError;
            e.phase = H2Phase::Open;
        }
        e.consumed += kH2FrameHeaderLen + h.length;
        err = handle_frame(e, w, h, ByteSpan(p + kH2FrameHeaderLen, h.length));
        if (!ok(err)) return err;
    }
    return Error::Ok;
}

void compact(H2Engine& e) {
    if (e.consumed == e.recv.len) {
        e.recv.len = e.consumed = 0;
        // Give back the memory of a burst once it has been parsed.
        if (e.recv.cap > (size_t(1) << 20)) buffer_free(e.recv);
    } else if (e.consumed >= 65536 && e.consumed >= e.recv.len / 2) {
        buffer_consume(e.recv, e.consumed);
        e.consumed = 0;
    }
}

Error return_credit(H2Engine& e, FrameWriter& w) {
    if (e.conn_recv_credit >= kH2WindowUpdateThreshold) {
        if (!ok(write_window_update(w, 0, e.conn_recv_credit))) return Error::OutOfMemory;
        e.conn_recv_credit = 0;
    }
    if (!e.stream_credit_due) return Error::Ok;
    for (uint32_t i = 0; i < e.streams.cap; i++) {
        H2Stream* s = e.streams.slots[i];
        if (!s || s->recv_credit < kH2WindowUpdateThreshold) continue;
        if (!ok(write_window_update(w, s->id, s->recv_credit))) return Error::OutOfMemory;
        s->recv_credit = 0;
    }
    e.stream_credit_due = false;
    return Error::Ok;
}

} // namespace

Error h2_receive_bytes(H2Engine& e, FrameWriter& w, ByteSpan bytes) {
    if (e.phase == H2Phase::Failed) {
        h2_flush_goaway(e, w);
        return e.stored_error;
    }
    if (bytes.len == 0) return Error::Ok;
    if (uint64_t(e.recv.len - e.consumed) + bytes.len > kH2MaxBufferedInput) {
        h2_fail(e, Error::MessageTooLong, kH2EnhanceYourCalm);
        h2_flush_goaway(e, w);
        return Error::MessageTooLong;
    }
    if (e.queue_len == 0 && e.consumed == e.recv.len) e.recv.len = e.consumed = 0;
    if (!buffer_append(e.recv, bytes)) return Error::OutOfMemory;
    e.recv_total += bytes.len;
    return Error::Ok;
}

Error h2_next_event(H2Engine& e, FrameWriter& w, EngineEvent* out) {
    *out = EngineEvent();
    if (e.phase == H2Phase::Failed) {
        h2_flush_goaway(e, w);
        return e.stored_error;
    }
    Error werr = h2_emit_preface(e, w);
    if (ok(werr) && e.queue_len == 0) {
        compact(e);
        Error err = parse(e, w);
        if (!ok(err)) {
            h2_fail(e, err, h2_goaway_code(err));
            h2_flush_goaway(e, w);
            return err;
        }
    }
    if (ok(werr) && e.queue_len) {
        H2QueuedEvent& q = e.queue[e.queue_head];
        *out = q.ev;
        if (q.data_in_recv) out->data = ByteSpan(e.recv.data + q.data_off, q.ev.data.len);
        e.queue_head = uint8_t((e.queue_head + 1) % 4);
        e.queue_len--;
        if (out->kind == EventKind::Settings)
            werr = write_settings_ack(w);
        else if (out->kind == EventKind::Ping && !out->ack)
            werr = write_ping_ack(w, out->data.ptr);
    }
    if (ok(werr)) werr = return_credit(e, w);
    if (ok(werr) && (out->kind == EventKind::WindowUpdate || out->kind == EventKind::Settings))
        werr = h2_flush_all(e, w);
    if (ok(werr) && e.parked_heads) werr = h2_release_parked(e, w);
    if (!ok(werr)) {
        // Out of memory while writing: drop the partial output and fail.
        w.out.len = 0;
        h2_fail(e, Error::MessageTooLong, kH2EnhanceYourCalm);
        h2_flush_goaway(e, w);
        *out = EngineEvent();
        return Error::OutOfMemory;
    }
    return Error::Ok;
}

} // namespace velk
