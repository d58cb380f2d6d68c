// Engine lifetime, the local preface and connection failure.
#include "http2/engine.h"

#include <new>

namespace velk {

// Creates and frees the engine, keeps its stream counters and carries a failing connection to its
// GOAWAY. h2_fail only records the error and marks a GOAWAY pending; h2_flush_goaway writes it
// later, once h2_emit_preface has succeeded. h2_opened_local raises local_open, h2_remove_stream
// lowers it, and h2_may_open compares it with the peer's limit.
H2Engine* h2_engine_create(bool is_client) {
    H2Engine* e = new (std::nothrow) H2Engine();
    if (!e) return nullptr;
    if (!ok(hpack_decoder_init(e->decoder, kH2HeaderTableSize))) {
        delete e;
        return nullptr;
    }
    e->is_client = is_client;
    // RFC 9113 §3.4: only the server waits for the client magic.
    e->phase = is_client ? H2Phase::AwaitingSettings : H2Phase::AwaitingPreface;
    return e;
}

void h2_engine_free(H2Engine* e) {
    if (!e) return;
    hpack_decoder_free(e->decoder);
    stream_map_free(e->streams);
    delete e;
}

Error h2_emit_preface(H2Engine& e, FrameWriter& w) {
    if (e.preface_emitted) return Error::Ok;
    Error err = write_preface(w);
    if (ok(err)) e.preface_emitted = true;
    return err;
}

void h2_remove_stream(H2Engine& e, H2Stream* s, H2Closed how) {
    const uint32_t id = s->id;
    // An Idle record is a request not yet written, so it counts in parked_heads and must not lower
    // local_open.
    if (s->state == H2StreamState::Idle)
        e.parked_heads--;
    else if (e.is_client && id % 2 == 1)
        e.local_open--;
    history_close(e.history, id, how);
    if (how == H2Closed::Ended && e.reset_credit < 2 * kH2MaxResets) e.reset_credit++;
    stream_map_erase(e.streams, id);
}

// With a limit of 100, 99 open requests admit one more and 100 admit none; a limit of 0 admits
// none at all.
bool h2_may_open(const H2Engine& e) {
    // RFC 9113 §5.1.2: no limit until the server's SETTINGS names one.
    return !e.peer_settings.has_max_concurrent_streams ||
           e.local_open < e.peer_settings.max_concurrent_streams;
}

void h2_opened_local(H2Engine& e, uint32_t id) {
    e.local_open++;
    e.highest_local_id = id;
    history_open(e.history, id);
}

uint32_t h2_goaway_code(Error e) {
    switch (e) {
    case Error::ProtocolError:
        return kH2ProtocolError;
    case Error::FrameSizeError:
        return kH2FrameSizeError;
    case Error::CompressionError:
        return kH2CompressionError;
    case Error::FlowControlError:
        return kH2FlowControlError;
    case Error::StreamStateError:
        return kH2StreamClosed;
    case Error::EnhanceYourCalm:
    case Error::MessageTooLong:
        return kH2EnhanceYourCalm;
    default:
        return kH2InternalError;
    }
}

void h2_fail(H2Engine& e, Error err, uint32_t goaway_code) {
    // The first failure wins: a second would replace stored_error and queue another GOAWAY after
    // one was already written.
    if (e.phase == H2Phase::Failed) return;
    e.phase = H2Phase::Failed;
    e.stored_error = err;
    e.block.open = false;
    e.goaway_pending = true;
    e.goaway_code = goaway_code;
    e.goaway_last_id = e.highest_peer_id;
}

void h2_flush_goaway(H2Engine& e, FrameWriter& w) {
    if (!e.goaway_pending) return;
    // If the preface or the GOAWAY fails to write, goaway_pending stays set and a later call tries
    // again.
    if (!ok(h2_emit_preface(e, w))) return;
    if (ok(write_goaway(w, e.goaway_last_id, e.goaway_code))) e.goaway_pending = false;
}

} // namespace velk
