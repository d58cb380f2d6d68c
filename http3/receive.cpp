// Stream input: classification of streams, the unidirectional stream
// header, frame reading on control and request streams (frame headers and
// non-DATA payloads whole, DATA streamed, unknown types skipped), the
// control frames, QPACK stream bytes and the streams they unblock, peer
// resets, and the end of each kind of stream.
#include "http3/engine.h"

#include <algorithm>

namespace velk {

namespace {

bool is_uni(uint64_t id) {
    return (id & 2) != 0;
}

// RFC 9000 §2.1: bit 0 is the initiator, 1 for the server.
bool is_local(const H3Layer& l, uint64_t id) {
    return ((id & 1) != 0) != l.is_client;
}

bool at_or_above_goaway(const H3Layer& l, const H3Stream& s) {
    return l.goaway_sent && s.id >= l.goaway_sent_id;
}

// ---- Control frames -----------------------------------------------------------

Error on_settings(H3Layer& l, ByteSpan payload) {
    const Error applied = h3_apply_peer_settings(l.peer, payload);
    if (applied == Error::OutOfMemory) return h3_fail_oom(l);
    if (!ok(applied)) return h3_connection_error(l, kH3SettingsError, "malformed SETTINGS");
    const H3PeerSettings& p = l.peer;
    const Error err = qpack_encoder_apply_settings(
        l.encoder, p.qpack_max_table_capacity, p.qpack_blocked_streams, p.max_field_section_size);
    if (err == Error::OutOfMemory) return h3_fail_oom(l);
    if (!h3_arena_align(l)) return h3_fail_oom(l);
    H3QueuedEvent* q = h3_push_event(l, EventKind::Settings, 0);
    if (!q || (p.count && !buffer_append(l.arena, p.pairs, p.count * sizeof(SettingPair))))
        return h3_fail_oom(l);
    q->count = p.count;
    return Error::Ok;
}

Error on_goaway(H3Layer& l, uint64_t id) {
    // RFC 9114 §7.2.6: from a server, a client-initiated bidirectional id.
    if (l.is_client && id % 4 != 0)
        return h3_connection_error(l, kH3IdError,
                                   "server GOAWAY id is not a client request stream");
    // RFC 9114 §5.2: the id never grows.
    if (l.goaway_received && id > l.goaway_received_id)
        return h3_connection_error(l, kH3IdError, "GOAWAY id increased");
    l.goaway_received = true;
    l.goaway_received_id = id;
    H3QueuedEvent* q = h3_push_event(l, EventKind::GoAway, 0);
    if (!q) return h3_fail_oom(l);
    q->code = id;
    return Error::Ok;
}

// A whole control frame of a buffered type.
Error on_control_frame(H3Layer& l, H3Stream& s) {
    const ByteSpan payload = s.payload.span();
    if (s.frame_type == kH3FrameSettings) return on_settings(l, payload);
    uint64_t v = 0;
    const Error parsed = h3_parse_varint_payload(payload, &v);
    switch (s.frame_type) {
    case kH3FrameCancelPush:
        if (parsed == Error::Truncated)
            return h3_connection_error(l, kH3FrameError, "malformed CANCEL_PUSH");
        if (parsed == Error::TooLong)
            return h3_connection_error(l, kH3FrameError, "CANCEL_PUSH has trailing bytes");
        // RFC 9114 §7.2.3: no push is ever promised or allowed here.
        return h3_connection_error(l, kH3IdError, "CANCEL_PUSH for an unpromised push");
    case kH3FrameGoaway:
        if (parsed == Error::Truncated)
            return h3_connection_error(l, kH3FrameError, "malformed GOAWAY");
        if (parsed == Error::TooLong)
            return h3_connection_error(l, kH3FrameError, "GOAWAY has trailing bytes");
        return on_goaway(l, v);
    default: // MAX_PUSH_ID
        if (parsed == Error::Truncated)
            return h3_connection_error(l, kH3FrameError, "malformed MAX_PUSH_ID");
        if (parsed == Error::TooLong)
            return h3_connection_error(l, kH3FrameError, "MAX_PUSH_ID has trailing bytes");
        // RFC 9114 §7.2.7: only clients send it, and it never decreases.
        if (l.is_client)
            return h3_connection_error(l, kH3FrameUnexpected, "server sent MAX_PUSH_ID");
        if (l.max_push_id_received && v < l.max_push_id)
            return h3_connection_error(l, kH3IdError, "MAX_PUSH_ID decreased");
        l.max_push_id_received = true;
        l.max_push_id = v;
        return Error::Ok;
    }
}

// A control-stream frame header: what its payload is read as.
Error start_control_frame(H3Layer& l, H3Stream& s) {
    const uint64_t type = s.frame_type;
    // RFC 9114 §7.2.8: reserved HTTP/2 types, before the SETTINGS-first rule.
    if (h3_is_http2_only_frame(type))
        return h3_connection_error(l, kH3FrameUnexpected, "HTTP/2-only frame type");
    // RFC 9114 §6.2.1, §7.2.4: SETTINGS first, and only once.
    if (!s.first_frame_seen) {
        if (type != kH3FrameSettings)
            return h3_connection_error(l, kH3MissingSettings,
                                       "control stream did not begin with SETTINGS");
        s.first_frame_seen = true;
    } else if (type == kH3FrameSettings) {
        return h3_connection_error(l, kH3FrameUnexpected, "second SETTINGS");
    }
    switch (type) {
    case kH3FrameData:
    case kH3FrameHeaders:
    case kH3FramePushPromise:
        return h3_connection_error(l, kH3FrameUnexpected,
                                   "frame not allowed on the control stream");
    case kH3FrameSettings:
        if (s.frame_len > kH3MaxSettingsPayload)
            return h3_connection_error(l, kH3SettingsError, "malformed SETTINGS");
        s.mode = H3FrameMode::Buffer;
        return Error::Ok;
    case kH3FrameCancelPush:
    case kH3FrameGoaway:
    case kH3FrameMaxPushId:
        // A payload longer than any varint must have bytes after it.
        if (!ok(h3_check_varint_payload_length(s.frame_len))) {
            const char* reason = type == kH3FrameCancelPush ? "CANCEL_PUSH has trailing bytes"
                                 : type == kH3FrameGoaway   ? "GOAWAY has trailing bytes"
                                                            : "MAX_PUSH_ID has trailing bytes";
            return h3_connection_error(l, kH3FrameError, reason);
        }
        s.mode = H3FrameMode::Buffer;
        return Error::Ok;
    default:
        s.mode = H3FrameMode::Skip; // RFC 9114 §9: unknown types are ignored
        return Error::Ok;
    }
}

// ---- Request streams ------------------------------------------------------------

// A request-stream frame header: frame-type rules (RFC 9114 §4.1, §7.2) and
// what its payload is read as.
Error start_request_frame(H3Layer& l, H3Stream& s) {
    const uint64_t type = s.frame_type;
    if (h3_is_http2_only_frame(type))
        return h3_connection_error(l, kH3FrameUnexpected, "HTTP/2-only frame type");
    switch (type) {
    case kH3FrameCancelPush:
    case kH3FrameSettings:
    case kH3FrameGoaway:
    case kH3FrameMaxPushId:
        return h3_connection_error(l, kH3FrameUnexpected,
                                   l.is_client ? "control frame on a response stream"
                                               : "control frame on a request stream");
    case kH3FramePushPromise:
        if (!l.is_client)
            return h3_connection_error(l, kH3FrameUnexpected, "control frame on a request stream");
        if (s.frame_len == 0)
            return h3_connection_error(l, kH3FrameError, "malformed PUSH_PROMISE");
        s.mode = H3FrameMode::PushPromiseId;
        return Error::Ok;
    case kH3FrameData:
        if (s.phase == H3RecvPhase::AwaitingHead)
            return h3_connection_error(l, kH3FrameUnexpected,
                                       l.is_client ? "DATA before response HEADERS"
                                                   : "DATA before HEADERS");
        // RFC 9114 §4.1: nothing but the end after the trailers.
        if (s.phase == H3RecvPhase::Trailers)
            return h3_connection_error(l, kH3FrameUnexpected, "frame after the trailers");
        // RFC 9114 §4.1.2, RFC 9110 §8.6: never more than the declared
        // length, and no content where none is allowed. Judged on the frame
        // header, so no byte past the limit is delivered.
        if (s.no_body ? s.frame_len != 0
                      : s.has_content_length && s.frame_len > s.content_length - s.body_received)
            return h3_stream_error(l, s, kH3MessageError);
        s.mode = s.frame_len ? H3FrameMode::Data : H3FrameMode::Header;
        return Error::Ok;
    case kH3FrameHeaders:
        if (s.phase == H3RecvPhase::Trailers)
            return h3_connection_error(l, kH3FrameUnexpected, "frame after the trailers");
        // Trailers after a response that takes no body.
        if (s.phase == H3RecvPhase::Body && s.no_body)
            return h3_stream_error(l, s, kH3MessageError);
        // RFC 9114 §4.2.2, §10.5.1: a section larger than announced may be
        // treated as malformed; it is never buffered.
        if (s.frame_len > l.local.max_field_section_size)
            return h3_stream_error(l, s, kH3MessageError);
        s.mode = H3FrameMode::Buffer;
        return Error::Ok;
    default:
        s.mode = H3FrameMode::Skip;
        return Error::Ok;
    }
}

// A decoded section above the local SETTINGS_MAX_FIELD_SECTION_SIZE: RFC 9114
// §4.2.2 and §10.5.1 let it be treated as a malformed message, so only its
// stream fails, as a HEADERS frame announced above the limit does.
Error section_too_large(H3Layer& l, H3Stream& s) {
    return h3_stream_error(l, s, kH3MessageError);
}

// A whole HEADERS payload: decode it (or park it while QPACK blocks).
Error on_headers_frame(H3Layer& l, H3Stream& s, bool at_end) {
    const HeaderField* f = nullptr;
    size_t n = 0;
    // A section after the head is the trailer section (RFC 9114 §4.1).
    const bool trailers = s.phase == H3RecvPhase::Body;
    const Error err =
        qpack_decode_section(l.decoder, s.id, s.payload.span(), trailers, l.decoder_out, &f, &n);
    if (err == Error::Blocked) {
        s.blocked = true;
        return Error::Ok;
    }
    if (err == Error::SectionTooLarge) return section_too_large(l, s);
    if (!ok(err)) return h3_fail_qpack(l, err);
    return h3_on_section(l, s, f, n, at_end);
}

bool live(const H3Layer& l, const H3Stream& s) {
    return !l.failed && !s.blocked && s.phase != H3RecvPhase::Aborted;
}

// Reads frames of a control or request stream from `in`, setting *used to
// the bytes taken: all of them unless the stream blocks on QPACK or is
// aborted (the rest is then the caller's), or the connection fails.
Error read_frames(H3Layer& l, H3Stream& s, ByteSpan in, size_t* used) {
    const bool control = s.kind == H3StreamKind::Control;
    size_t pos = 0;
    Error err = Error::Ok;
    while (pos < in.len && ok(err) && live(l, s)) {
        const size_t avail = size_t(in.len) - pos;
        switch (s.mode) {
        case H3FrameMode::Header: {
            bool done = false;
            const size_t n =
                h3_frame_header_feed(s.hdr, in.from(pos), &done, &s.frame_type, &s.frame_len);
            pos += n;
            err = h3_credit(l, s, n);
            if (!ok(err) || !done) break;
            s.frame_left = s.frame_len;
            s.mode = H3FrameMode::Header;
            err = control ? start_control_frame(l, s) : start_request_frame(l, s);
            if (!ok(err) || !live(l, s)) break;
            if (s.frame_left == 0) {
                if (s.mode == H3FrameMode::Buffer) {
                    s.mode = H3FrameMode::Header;
                    s.payload.len = 0;
                    const bool at_end = pos == in.len && s.fin_seen;
                    err = control ? on_control_frame(l, s) : on_headers_frame(l, s, at_end);
                } else {
                    s.mode = H3FrameMode::Header;
                }
            }
            break;
        }
        case H3FrameMode::Data: {
            const size_t take = size_t(std::min<uint64_t>(s.frame_left, avail));
            const ByteSpan chunk = in.sub(pos, take);
            pos += take;
            s.frame_left -= take;
            s.body_received += take;
            s.unconsumed += take;
            if (!ok(h3_queue_data(l, s.id, chunk))) err = h3_fail_oom(l);
            if (s.frame_left == 0) s.mode = H3FrameMode::Header;
            break;
        }
        case H3FrameMode::Buffer: {
            const size_t take = size_t(std::min<uint64_t>(s.frame_left, avail));
            if (!buffer_append(s.payload, in.ptr + pos, take)) {
                err = h3_fail_oom(l);
                break;
            }
            pos += take;
            s.frame_left -= take;
            if (s.frame_left) break;
            s.mode = H3FrameMode::Header;
            err = h3_credit(l, s, s.frame_len);
            if (!ok(err)) break;
            const bool at_end = pos == in.len && s.fin_seen;
            err = control ? on_control_frame(l, s) : on_headers_frame(l, s, at_end);
            // A large section's buffer is not kept for the stream's life.
            s.payload.len = 0;
            if (s.payload.cap > 4096) buffer_free(s.payload);
            break;
        }
        case H3FrameMode::PushPromiseId: {
            const size_t room = 8 - size_t(s.payload.len);
            const size_t take =
                size_t(std::min<uint64_t>(std::min<uint64_t>(s.frame_left, avail), room));
            if (!buffer_append(s.payload, in.ptr + pos, take)) {
                err = h3_fail_oom(l);
                break;
            }
            pos += take;
            s.frame_left -= take;
            uint64_t push_id = 0;
            const Error e = h3_parse_push_promise_id(s.payload.span(), s.frame_len, &push_id);
            // RFC 9114 §7.2.5: this client never sent MAX_PUSH_ID.
            if (ok(e)) err = h3_connection_error(l, kH3IdError, "PUSH_PROMISE for disabled push");
            if (e == Error::Truncated)
                err = h3_connection_error(l, kH3FrameError, "malformed PUSH_PROMISE");
            break;
        }
        case H3FrameMode::Skip: {
            const size_t take = size_t(std::min<uint64_t>(s.frame_left, avail));
            pos += take;
            s.frame_left -= take;
            err = h3_credit(l, s, take);
            if (s.frame_left == 0) s.mode = H3FrameMode::Header;
            break;
        }
        }
    }
    *used = pos;
    return err;
}

bool mid_frame(const H3Stream& s) {
    return s.mode != H3FrameMode::Header || h3_frame_header_partial(s.hdr);
}

// Keeps input of a blocked stream until its head is decoded.
Error hold(H3Layer& l, H3Stream& s, ByteSpan in) {
    if (in.len > kH3MaxHeldBytes - s.held.len)
        return h3_connection_error(l, kH3ExcessiveLoad, "blocked stream holds too many bytes");
    if (!buffer_append(s.held, in)) return h3_fail_oom(l);
    return Error::Ok;
}

Error reject_request(H3Layer& l, H3Stream& s) {
    // RFC 9114 §5.2, §4.1.1: not processed, so the client may retry it.
    return h3_abort_stream(l, s, kH3RequestRejected);
}

// Input of a request stream (fin already recorded on the stream).
Error h3_process_request_stream(H3Layer& l, H3Stream& s, ByteSpan in) {
    if (s.phase == H3RecvPhase::Aborted || s.input_closed) return h3_credit(l, s, in.len);
    if (s.blocked) return hold(l, s, in);
    if (!l.is_client && s.phase == H3RecvPhase::AwaitingHead && at_or_above_goaway(l, s))
        return reject_request(l, s);
    size_t used = 0;
    Error err = read_frames(l, s, in, &used);
    if (!ok(err) || l.failed) return l.failed ? l.error : err;
    if (s.phase == H3RecvPhase::Aborted) return Error::Ok;
    if (s.blocked) return hold(l, s, in.from(used));
    if (!s.fin_seen) return Error::Ok;
    // RFC 9114 §7.1: a clean end inside a frame.
    if (mid_frame(s))
        return h3_connection_error(l, kH3FrameError, "stream ended with a truncated HTTP/3 frame");
    s.input_closed = true;
    return h3_on_message_end(l, s);
}

// Processes what a stream that was blocked holds, after its head decoded.
Error replay_held(H3Layer& l, H3Stream& s) {
    ByteBuffer held = static_cast<ByteBuffer&&>(s.held);
    s.held = ByteBuffer();
    if (held.len == 0 && !s.fin_seen) return Error::Ok;
    return h3_process_request_stream(l, s, held.span());
}

// Decodes the heads that inserts from the encoder stream have unblocked,
// oldest blocked first, and processes what their streams held.
Error resume_unblocked(H3Layer& l) {
    uint64_t id = 0;
    while (!l.failed && qpack_decoder_next_unblocked(l.decoder, &id)) {
        H3Stream* s = stream_map_find(l.streams, id);
        if (!s || !s->blocked) {
            // Nothing waits for it any more: drop the section.
            if (!ok(qpack_stream_abandoned(l.decoder, id, false, l.decoder_out)))
                return h3_fail_oom(l);
            continue;
        }
        const HeaderField* f = nullptr;
        size_t n = 0;
        bool trailers = false; // the stream's phase says it again below
        const Error err = qpack_decoder_resume(l.decoder, id, l.decoder_out, &f, &n, &trailers);
        if (err == Error::Blocked) break; // not reported as unblocked; cannot happen
        if (err == Error::SectionTooLarge) {
            s->blocked = false;
            if (Error e = section_too_large(l, *s); !ok(e)) return e;
            h3_maybe_forget(l, s);
            continue;
        }
        if (!ok(err)) return h3_fail_qpack(l, err);
        s->blocked = false;
        const bool at_end = s->held.len == 0 && s->fin_seen;
        Error e = h3_on_section(l, *s, f, n, at_end);
        if (ok(e) && !l.failed && s->phase != H3RecvPhase::Aborted) e = replay_held(l, *s);
        if (!ok(e)) return e;
        h3_maybe_forget(l, s);
    }
    return l.failed ? l.error : Error::Ok;
}

// ---- Unidirectional streams ------------------------------------------------------

Error classify_uni(H3Layer& l, H3Stream& s, uint64_t type) {
    switch (type) {
    case kH3StreamControl:
        // RFC 9114 §6.2.1: one control stream per peer.
        if (l.peer_control_seen)
            return h3_connection_error(l, kH3StreamCreationError, "a second control stream");
        l.peer_control_seen = true;
        l.peer_control_id = s.id;
        s.kind = H3StreamKind::Control;
        return Error::Ok;
    case kH3StreamPush:
        // RFC 9114 §6.2.2: only servers push.
        if (!l.is_client)
            return h3_connection_error(l, kH3StreamCreationError, "client opened a push stream");
        s.kind = H3StreamKind::PushHeader;
        return Error::Ok;
    case kH3StreamQpackEncoder:
        // RFC 9204 §4.2: at most one of each.
        if (l.peer_encoder_seen)
            return h3_connection_error(l, kH3StreamCreationError, "a second QPACK encoder stream");
        l.peer_encoder_seen = true;
        l.peer_encoder_id = s.id;
        s.kind = H3StreamKind::Encoder;
        return Error::Ok;
    case kH3StreamQpackDecoder:
        if (l.peer_decoder_seen)
            return h3_connection_error(l, kH3StreamCreationError, "a second QPACK decoder stream");
        l.peer_decoder_seen = true;
        l.peer_decoder_id = s.id;
        s.kind = H3StreamKind::Decoder;
        return Error::Ok;
    default:
        s.kind = H3StreamKind::Unknown;
        return Error::Ok;
    }
}

Error critical_closed(H3Layer& l) {
    // RFC 9114 §6.2.1, RFC 9204 §4.2.
    return h3_connection_error(l, kH3ClosedCriticalStream,
                               "critical unidirectional stream was closed");
}

// Input of a peer unidirectional stream (fin recorded on the stream).
// Returns with *forget set when the stream record can go.
Error h3_process_uni_stream(H3Layer& l, H3Stream& s, ByteSpan in, bool* forget) {
    size_t pos = 0;
    Error err = Error::Ok;
    if (s.kind == H3StreamKind::UniPending) {
        bool done = false;
        uint64_t type = 0;
        pos = h3_varint_feed(s.type_read, in, &done, &type);
        err = h3_credit(l, s, pos);
        if (!ok(err)) return err;
        if (!done) {
            // RFC 9114 §6.2: a stream may end before its type; forget it.
            *forget = s.fin_seen;
            return Error::Ok;
        }
        err = classify_uni(l, s, type);
        if (!ok(err)) return err;
    }
    const ByteSpan rest = in.from(pos);
    switch (s.kind) {
    case H3StreamKind::Control: {
        size_t used = 0;
        err = read_frames(l, s, rest, &used);
        if (!ok(err) || !s.fin_seen) return err;
        if (mid_frame(s))
            return h3_connection_error(l, kH3FrameError,
                                       "control stream ended with a truncated HTTP/3 frame");
        return critical_closed(l);
    }
    case H3StreamKind::Encoder:
        err = qpack_on_encoder_stream(l.decoder, rest);
        if (!ok(err)) return h3_fail_qpack(l, err);
        err = h3_credit(l, s, rest.len);
        if (!ok(err)) return h3_fail_oom(l);
        err = resume_unblocked(l);
        if (!ok(err) || !s.fin_seen) return err;
        err = qpack_decoder_encoder_stream_end(l.decoder);
        if (!ok(err)) return h3_fail_qpack(l, err);
        return critical_closed(l);
    case H3StreamKind::Decoder:
        err = qpack_on_decoder_stream(l.encoder, rest);
        if (!ok(err)) return h3_fail_qpack(l, err);
        err = h3_credit(l, s, rest.len);
        if (!ok(err)) return h3_fail_oom(l);
        if (!s.fin_seen) return Error::Ok;
        err = qpack_encoder_decoder_stream_end(l.encoder);
        if (!ok(err)) return h3_fail_qpack(l, err);
        return critical_closed(l);
    case H3StreamKind::PushHeader: {
        bool done = false;
        uint64_t push_id = 0;
        const size_t n = h3_varint_feed(s.type_read, rest, &done, &push_id);
        err = h3_credit(l, s, n);
        if (!ok(err)) return err;
        // RFC 9114 §4.6: this client never sent MAX_PUSH_ID, so no push ID
        // is valid.
        if (done) return h3_connection_error(l, kH3IdError, "server push is not enabled");
        if (s.fin_seen)
            return h3_connection_error(l, kH3FrameError, "truncated push stream header");
        return Error::Ok;
    }
    default: // Unknown: RFC 9114 §6.2, discarded
        err = h3_credit(l, s, rest.len);
        *forget = s.fin_seen;
        return err;
    }
}

void forget(H3Layer& l, H3Stream* s) {
    stream_map_erase(l.streams, s->id);
}

// Finds or creates the record for input on `id`. StreamStateError for
// streams the transport should not deliver; a connection error for a
// server-initiated bidirectional stream on a client.
Error stream_for_input(H3Layer& l, uint64_t id, H3Stream** out) {
    *out = stream_map_find(l.streams, id);
    if (*out) return Error::Ok;
    if (is_local(l, id)) {
        // Our unidirectional streams never receive; our requests have
        // records (or are over, and the transport delivers nothing more);
        // a server opens no bidirectional streams.
        return Error::StreamStateError;
    }
    if (!is_uni(id) && l.is_client) {
        // RFC 9114 §6.1: HTTP/3 has no server-initiated bidirectional streams.
        return h3_connection_error(l, kH3StreamCreationError,
                                   "server-initiated bidirectional stream");
    }
    H3Stream* s = stream_map_insert(l.streams, id);
    if (!s) return h3_fail_oom(l);
    s->kind = is_uni(id) ? H3StreamKind::UniPending : H3StreamKind::Request;
    *out = s;
    return Error::Ok;
}

} // namespace

// ---- Stream lifecycle shared with the send path -------------------------------------

Error h3_abort_stream(H3Layer& l, H3Stream& s, uint64_t code) {
    Error err = Error::Ok;
    // RFC 9204 §2.2.2.2: a section of the stream may never be decoded.
    const bool unread = s.phase != H3RecvPhase::Delivered;
    if (!ok(qpack_stream_abandoned(l.decoder, s.id, unread, l.decoder_out)))
        err = Error::OutOfMemory;
    // The send side is reset even after its FIN (RFC 9000 §3.1 allows it
    // until everything is acknowledged), so the peer stops waiting for it.
    if (ok(err) && !s.send_reset) err = h3_emit(l, H3ActionKind::Reset, s.id, code);
    s.send_reset = true;
    s.send_phase = H3SendPhase::Ended;
    if (ok(err)) {
        if (!s.input_closed && !s.fin_seen && !s.stopped) {
            // RFC 9114 §4.1.1: abort reading; the transport credits the rest.
            err = h3_emit(l, H3ActionKind::StopSending, s.id, code);
            s.stopped = true;
        } else if (!s.stopped) {
            // All input is here: credit what the layer took and holds.
            err = h3_credit(l, s, s.taken - s.credited - s.unconsumed);
        }
    }
    s.phase = H3RecvPhase::Aborted;
    s.input_closed = true;
    s.blocked = false;
    buffer_free(s.held);
    buffer_free(s.payload);
    buffer_free(s.trailers);
    return ok(err) ? Error::Ok : h3_fail_oom(l);
}

Error h3_stream_error(H3Layer& l, H3Stream& s, uint64_t code) {
    const bool known = s.reported;
    Error err = h3_abort_stream(l, s, code);
    if (!ok(err)) return err;
    if (known) {
        // The application saw the stream: tell it the message is abandoned.
        H3QueuedEvent* q = h3_push_event(l, EventKind::RstStream, s.id);
        if (!q) return h3_fail_oom(l);
        q->code = code;
    }
    return Error::Ok;
}

void h3_maybe_forget(H3Layer& l, H3Stream* s) {
    if (s->kind != H3StreamKind::Request) return;
    const bool input_over = s->phase == H3RecvPhase::Delivered || s->phase == H3RecvPhase::Aborted;
    if (input_over && s->unconsumed == 0 && s->send_phase == H3SendPhase::Ended && !s->blocked)
        forget(l, s);
}

// ---- Entry points ---------------------------------------------------------------------

Error h3_stream_data(H3Layer& l, uint64_t stream_id, ByteSpan bytes, bool fin) {
    if (l.failed) return l.error;
    H3Stream* s = nullptr;
    Error err = stream_for_input(l, stream_id, &s);
    if (!ok(err)) return err;
    s->taken += bytes.len;
    if (s->input_closed || s->stopped) {
        // Nothing more is read from it (ended, or reading aborted).
        return ok(h3_credit(l, *s, bytes.len)) ? Error::Ok : h3_fail_oom(l);
    }
    if (fin) s->fin_seen = true;
    bool drop = false;
    if (s->kind == H3StreamKind::Request) {
        err = h3_process_request_stream(l, *s, bytes);
        if (ok(err) && !l.failed) h3_maybe_forget(l, s);
    } else {
        err = h3_process_uni_stream(l, *s, bytes, &drop);
        if (ok(err) && drop) forget(l, s);
    }
    if (!ok(err)) return err;
    return l.failed ? l.error : Error::Ok;
}

Error h3_stream_reset(H3Layer& l, uint64_t stream_id, uint64_t error_code) {
    if (l.failed) return l.error;
    H3Stream* s = stream_map_find(l.streams, stream_id);
    if (!s) return Error::Ok; // over already, or never seen: nothing to drop
    switch (s->kind) {
    case H3StreamKind::Control:
    case H3StreamKind::Encoder:
    case H3StreamKind::Decoder:
        return critical_closed(l);
    case H3StreamKind::Request:
        break;
    default:
        // RFC 9114 §6.2: other unidirectional streams may be reset any time.
        if (!ok(h3_credit(l, *s, s->taken - s->credited))) return h3_fail_oom(l);
        forget(l, s);
        return Error::Ok;
    }
    if (s->input_closed || s->stopped) return Error::Ok;
    const bool unread = s->phase != H3RecvPhase::Delivered;
    if (!ok(qpack_stream_abandoned(l.decoder, s->id, unread, l.decoder_out))) return h3_fail_oom(l);
    // Everything taken is done with except the DATA the application holds.
    if (!ok(h3_credit(l, *s, s->taken - s->credited - s->unconsumed))) return h3_fail_oom(l);
    s->phase = H3RecvPhase::Aborted;
    s->input_closed = true;
    s->blocked = false;
    buffer_free(s->held);
    buffer_free(s->payload);
    buffer_free(s->trailers);
    if (!s->reset_reported) {
        s->reset_reported = true;
        H3QueuedEvent* q = h3_push_event(l, EventKind::RstStream, s->id);
        if (!q) return h3_fail_oom(l);
        q->code = error_code;
    }
    h3_maybe_forget(l, s);
    return Error::Ok;
}

Error h3_stream_stop_sending(H3Layer& l, uint64_t stream_id, uint64_t /*error_code*/) {
    if (l.failed) return l.error;
    // RFC 9114 §6.2.1, RFC 9204 §4.2: our critical streams must stay open.
    if ((l.control_opened && stream_id == l.control_id) ||
        (l.encoder_opened && stream_id == l.encoder_id) ||
        (l.decoder_opened && stream_id == l.decoder_id))
        return critical_closed(l);
    H3Stream* s = stream_map_find(l.streams, stream_id);
    if (!s || s->kind != H3StreamKind::Request) return Error::Ok;
    // The transport resets the send side with the peer's code.
    s->send_reset = true;
    s->send_phase = H3SendPhase::Ended;
    h3_maybe_forget(l, s);
    return Error::Ok;
}

} // namespace velk
