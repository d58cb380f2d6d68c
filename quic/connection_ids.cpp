// Connection IDs (RFC 9000 §5.1): the IDs we issue and the peer retires,
// the IDs the peer issues and we retire, and the frames that carry both.
#include "common/varint.h"
#include "crypto/crypto.h"
#include "quic/connection.h"
#include "quic/connection_ops.h"
#include "quic/header.h"
#include "quic/send.h"

#include <cstring>

namespace velk {

namespace {

bool cid_is(const TransportConnectionId& cid, ByteSpan s) {
    return span_eq(cid.span(), s);
}

// Whether a short header could not tell `a` and `b` apart: one is a prefix
// of the other (equal IDs included).
bool overlaps(const TransportConnectionId& a, ByteSpan b) {
    // Only the shorter length is compared: a 4-byte ID against a 6-byte one that starts with the
    // same 4 bytes overlaps. An empty ID overlaps everything, and the early test also keeps memcmp
    // away from an empty span's pointer.
    const ByteSpan x = a.span();
    const size_t n = x.len < b.len ? x.len : b.len;
    return n == 0 || std::memcmp(x.ptr, b.ptr, n) == 0;
}

// The pointer leads into the table, where a retirement shifts later entries down, so it must be
// used before any entry is removed. Null when the ID was never issued or is already forgotten.
LocalConnectionId* local_issued(QuicConnection& c, uint64_t sequence) {
    for (size_t i = 0; i < c.local_id_count; i++)
        if (c.local_ids[i].sequence == sequence) return &c.local_ids[i];
    return nullptr;
}

OwedRetirement* owed(QuicConnection& c, uint64_t sequence) {
    for (size_t i = 0; i < c.owed_retirement_count; i++)
        if (c.owed_retirements[i].sequence == sequence) return &c.owed_retirements[i];
    return nullptr;
}

// The most retirements the peer may make us owe at once.
uint64_t owed_limit(const QuicConnection& c) {
    // Comparing against half the table before doubling keeps a huge configured limit from
    // overflowing. A limit of 2 allows 4 owed retirements, provided the table has room for them.
    const uint64_t limit = c.local_params.active_connection_id_limit;
    return limit < kMaxOwedRetirements / 2 ? 2 * limit : kMaxOwedRetirements;
}

// NEW_CONNECTION_ID or RETIRE_CONNECTION_ID `f` in its own packet,
// recorded with its sequence number for acknowledgement and loss.
Error send_sequenced(QuicConnection& c, const Frame& f, SentFrameKind kind) {
    // The scratch buffer is shared, so each call starts by emptying it. Every step runs only if
    // the one before succeeded, and the first error is what the caller gets.
    c.tx_scratch.len = 0;
    Error e = frame_write(c.tx_scratch, f);
    if (ok(e)) e = frame_pad_to_minimum(c.tx_scratch, 0);
    SentFrame rec;
    rec.kind = kind;
    // For these two frame kinds the record's offset field holds the connection ID's sequence
    // number, not a stream position.
    rec.offset = f.value;
    if (ok(e)) e = quic_send_frame(c, PacketSpace::Application, c.tx_scratch.span(), rec, nullptr);
    return e;
}

// The mark is never cleared by a later switch, so peer_id_switch_to_unused cannot pick this ID
// again.
void use_peer_id(QuicConnection& c, PeerConnectionId& p) {
    c.peer_cid = p.cid;
    c.peer_cid_sequence = p.sequence;
    p.used = true;
}

} // namespace

bool local_id_match(const QuicConnection& c, ByteSpan pkt, uint64_t* sequence, size_t* length) {
    const ByteSpan rest = pkt.from(1);
    // The handshake's ID lives outside the table and has sequence 0. When it is empty it matches
    // every packet with length 0.
    const ByteSpan initial = c.local_cid.span();
    if (!c.local_cid_retired && rest.len >= initial.len &&
        (initial.len == 0 || std::memcmp(rest.ptr, initial.ptr, initial.len) == 0)) {
        *sequence = 0;
        *length = initial.len;
        return true;
    }
    // Short headers carry no ID length, so each candidate is tried at its own length. At most one
    // can match, because quic_issue_connection_id refuses an ID that overlaps one still held. The
    // outputs stay untouched when nothing matches.
    for (size_t i = 0; i < c.local_id_count; i++) {
        const ByteSpan id = c.local_ids[i].cid.span();
        if (rest.len >= id.len && std::memcmp(rest.ptr, id.ptr, id.len) == 0) {
            *sequence = c.local_ids[i].sequence;
            *length = id.len;
            return true;
        }
    }
    return false;
}

// Only queues the ID: send_new_connection_ids sends the frame later. All checks come before the
// first write, so a refused call leaves the connection's IDs unchanged.
Error quic_issue_connection_id(QuicConnection& c, uint64_t sequence, ByteSpan id,
                               ByteSpan reset_token, uint64_t retire_prior_to) {
    if (!ok(c.sticky)) return c.sticky;
    if (c.closed) return Error::ProtocolViolation;
    if (id.empty() || id.len > kMaxConnectionIdLength || reset_token.len != 16)
        return Error::LocalProtocol;
    // Sequences must rise strictly but may skip numbers, which keeps the table in ascending order.
    // The handshake's ID is checked for overlap even after it is retired; if ours was empty, no
    // further ID can be issued.
    if (sequence == 0 || sequence < retire_prior_to || sequence <= c.local_highest_sequence ||
        sequence > kVarintMax || c.local_id_count == kMaxLocalConnectionIds ||
        overlaps(c.local_cid, id))
        return Error::LocalProtocol;
    // Counts what the peer would hold afterwards, starting with the new ID itself. With a limit of
    // 2 and only the handshake's ID out, sequence 1 gives 2 and fits. Sequence 2 would then give 3
    // and fail, unless it retires everything below 1: 1 + 0 + 1 = 2.
    uint64_t active = 1 + (retire_prior_to == 0 && !c.local_cid_retired ? 1 : 0);
    for (size_t i = 0; i < c.local_id_count; i++) {
        if (overlaps(c.local_ids[i].cid, id)) return Error::LocalProtocol;
        if (c.local_ids[i].sequence >= retire_prior_to) active++;
    }
    // Until the peer's parameters arrive, the protocol's default limit of 2 applies.
    const uint64_t limit = c.peer_params_known ? c.peer_params.active_connection_id_limit : 2;
    if (active > limit) return Error::LocalProtocol;
    LocalConnectionId& l = c.local_ids[c.local_id_count++];
    l = LocalConnectionId();
    l.sequence = sequence;
    connection_id_assign(l.cid, id);
    std::memcpy(l.reset_token, reset_token.ptr, 16);
    l.retire_prior_to = retire_prior_to;
    l.frame = ControlFrameState::Pending;
    c.local_highest_sequence = sequence;
    // Moves whenever the set of our accepted IDs changes, here and in on_retire_connection_id, so
    // a caller can notice a change by comparing values.
    c.cid_generation++;
    return Error::Ok;
}

size_t quic_local_id_count(const QuicConnection& c) {
    return (c.local_cid_retired ? 0 : 1) + c.local_id_count;
}

// The index must be below quic_local_id_count. Index 0 is the handshake's ID until the peer
// retires it; after that the issued IDs start at 0, so positions are not stable across a
// generation change.
QuicLocalId quic_local_id_at(const QuicConnection& c, size_t i) {
    QuicLocalId out;
    if (!c.local_cid_retired) {
        if (i == 0) {
            out.connection_id = c.local_cid.span();
            return out;
        }
        i--;
    }
    out.sequence = c.local_ids[i].sequence;
    out.connection_id = c.local_ids[i].cid.span();
    return out;
}

uint64_t quic_connection_id_generation(const QuicConnection& c) {
    return c.cid_generation;
}

Error quic_use_peer_connection_id(QuicConnection& c, uint64_t sequence) {
    // An ID the peer asked to have retired must not come back into use, whatever the table holds.
    if (sequence < c.peer_retire_prior_to) return Error::LocalProtocol;
    for (size_t i = 0; i < c.peer_cid_count; i++) {
        if (c.peer_cids[i].sequence != sequence) continue;
        use_peer_id(c, c.peer_cids[i]);
        return Error::Ok;
    }
    return Error::LocalProtocol;
}

bool peer_id_switch_to_unused(QuicConnection& c) {
    PeerConnectionId* best = nullptr;
    // The lowest sequence is searched for rather than taken from the front, since entries are
    // stored in arrival order and frames may arrive out of order.
    for (size_t i = 0; i < c.peer_cid_count; i++) {
        PeerConnectionId& p = c.peer_cids[i];
        if (!p.used && (!best || p.sequence < best->sequence)) best = &p;
    }
    if (!best) return false;
    use_peer_id(c, *best);
    return true;
}

// RFC 9000 §19.15, §5.1.1, §5.1.2.
Error on_new_connection_id(QuicConnection& c, const Frame& f) {
    // An endpoint that uses zero-length connection IDs gets none.
    if (c.peer_cid.len == 0 || f.reset_token.len != 16 || f.value < f.retire_prior_to)
        return Error::ProtocolViolation;
    const uint64_t seq = f.value;
    // The threshold only rises; a late frame with a smaller value changes nothing. Leaving 0
    // happens once, which is when the handshake's ID becomes owed.
    if (f.retire_prior_to > c.peer_retire_prior_to) {
        Error e = Error::Ok;
        if (c.peer_retire_prior_to == 0) e = queue_retirement(c, 0); // the handshake's ID
        c.peer_retire_prior_to = f.retire_prior_to;
        // Compacts in place: with 1, 2 and 3 stored and a threshold of 3, IDs 1 and 2 become owed
        // and 3 moves to the first slot. The pass finishes even after an error, so the count
        // always matches the kept entries.
        size_t kept = 0;
        for (size_t i = 0; i < c.peer_cid_count; i++) {
            if (c.peer_cids[i].sequence < c.peer_retire_prior_to) {
                if (ok(e)) e = queue_retirement(c, c.peer_cids[i].sequence);
            } else {
                c.peer_cids[kept++] = c.peer_cids[i];
            }
        }
        c.peer_cid_count = kept;
        if (!ok(e)) return e;
    }
    // Retired on arrival: owed like any other.
    if (seq < c.peer_retire_prior_to) return queue_retirement(c, seq);
    for (size_t i = 0; i < c.peer_cid_count; i++) {
        const PeerConnectionId& p = c.peer_cids[i];
        if (p.sequence == seq) {
            // A repeat must be identical.
            return cid_is(p.cid, f.data) && std::memcmp(p.reset_token, f.reset_token.ptr, 16) == 0
                       ? Error::Ok
                       : Error::ProtocolViolation;
        }
        if (cid_is(p.cid, f.data)) return Error::ProtocolViolation;
    }
    // The ID in use may be the handshake's, which the loop over the table does not cover.
    if (seq != c.peer_cid_sequence && cid_is(c.peer_cid, f.data)) return Error::ProtocolViolation;
    // RFC 9000 §5.1.1: no more than our active_connection_id_limit, counting
    // the handshake's ID while it is not retired.
    const uint64_t active = c.peer_cid_count + (c.peer_retire_prior_to == 0 ? 1 : 0);
    // Retirements were applied first, so a frame can make room for its own ID. With a limit of 2,
    // holding the handshake's ID and sequence 1, sequence 2 is refused, but it is accepted when it
    // also retires everything below 1.
    if (active >= c.local_params.active_connection_id_limit) return Error::ConnectionIdLimitError;
    if (c.peer_cid_count == kMaxPeerConnectionIds) {
        // More than we keep: given back at once, never forgotten silently.
        Error e = queue_retirement(c, seq);
        if (!ok(e)) return e;
    } else {
        PeerConnectionId& p = c.peer_cids[c.peer_cid_count++];
        p = PeerConnectionId();
        p.sequence = seq;
        connection_id_assign(p.cid, f.data);
        std::memcpy(p.reset_token, f.reset_token.ptr, 16);
    }
    // The ID in use was retired: switch to the lowest one left.
    if (c.peer_cid_sequence < c.peer_retire_prior_to && c.peer_cid_count) {
        // Runs after the new ID was stored, so that ID is a candidate even when the frame retired
        // all the earlier ones.
        size_t best = 0;
        for (size_t i = 1; i < c.peer_cid_count; i++)
            if (c.peer_cids[i].sequence < c.peer_cids[best].sequence) best = i;
        use_peer_id(c, c.peer_cids[best]);
    }
    return Error::Ok;
}

// RFC 9000 §19.16. A sequence at or below the highest issued that names no
// ID in use was retired before (retired IDs are forgotten): nothing to do.
Error on_retire_connection_id(QuicConnection& c, uint64_t seq, uint64_t dcid_sequence) {
    // The peer cannot retire an ID that was never issued, nor the one the carrying packet was
    // addressed to.
    if (seq > c.local_highest_sequence || seq == dcid_sequence) return Error::ProtocolViolation;
    if (seq == 0) {
        // A repeated retirement leaves the generation alone.
        if (!c.local_cid_retired) {
            c.local_cid_retired = true;
            c.cid_generation++;
        }
        return Error::Ok;
    }
    for (size_t i = 0; i < c.local_id_count; i++) {
        if (c.local_ids[i].sequence != seq) continue;
        // Shifting down, rather than moving the last entry into the gap, keeps the table in
        // ascending sequence order.
        for (size_t j = i + 1; j < c.local_id_count; j++)
            c.local_ids[j - 1] = c.local_ids[j];
        c.local_id_count--;
        c.cid_generation++;
        break;
    }
    return Error::Ok;
}

Error queue_retirement(QuicConnection& c, uint64_t sequence) {
    // An entry stays until its frame is acknowledged, so a repeated request while one is owed adds
    // nothing and cannot hit the limit.
    if (owed(c, sequence)) return Error::Ok;
    if (c.owed_retirement_count >= owed_limit(c)) return Error::ConnectionIdLimitError;
    c.owed_retirements[c.owed_retirement_count++] = OwedRetirement{sequence, false};
    return Error::Ok;
}

void retirement_lost(QuicConnection& c, uint64_t sequence) {
    // Clearing the mark is enough: send_retirements picks the entry up again. If another copy was
    // already acknowledged, there is no entry left and nothing is resent.
    if (OwedRetirement* r = owed(c, sequence)) r->sent = false;
}

void retirement_done(QuicConnection& c, uint64_t sequence) {
    OwedRetirement* r = owed(c, sequence);
    if (!r) return;
    const size_t i = size_t(r - c.owed_retirements);
    std::memmove(c.owed_retirements + i, c.owed_retirements + i + 1,
                 (c.owed_retirement_count - i - 1) * sizeof c.owed_retirements[0]);
    c.owed_retirement_count--;
}

void new_connection_id_acked(QuicConnection& c, uint64_t sequence) {
    if (LocalConnectionId* l = local_issued(c, sequence)) l->frame = ControlFrameState::Acked;
}

void new_connection_id_lost(QuicConnection& c, uint64_t sequence) {
    LocalConnectionId* l = local_issued(c, sequence);
    // Only a frame still in the Sent state goes back, so a loss reported after an acknowledgement
    // does not cause another send.
    if (l && l->frame == ControlFrameState::Sent) l->frame = ControlFrameState::Pending;
}

Error send_retirements(QuicConnection& c) {
    // Without 1-RTT keys nothing is lost: the entries stay owed for a later call.
    if (!c.keys.one_rtt.present) return Error::Ok;
    for (size_t i = 0; i < c.owed_retirement_count; i++) {
        OwedRetirement& r = c.owed_retirements[i];
        if (r.sent) continue;
        Frame f;
        f.kind = FrameKind::RetireConnectionId;
        f.value = r.sequence;
        Error e = send_sequenced(c, f, SentFrameKind::RetireConnectionId);
        if (!ok(e)) return e;
        // Marked only after the send succeeded. On an error this entry and those after it stay
        // unsent, and the next call resumes with them.
        r.sent = true;
    }
    return Error::Ok;
}

Error send_new_connection_ids(QuicConnection& c) {
    if (!c.keys.one_rtt.present) return Error::Ok;
    for (size_t i = 0; i < c.local_id_count; i++) {
        LocalConnectionId& l = c.local_ids[i];
        if (l.frame != ControlFrameState::Pending) continue;
        Frame f;
        f.kind = FrameKind::NewConnectionId;
        f.value = l.sequence;
        // The threshold was stored with the ID, so a resent frame carries the same values as the
        // first.
        f.retire_prior_to = l.retire_prior_to;
        f.data = l.cid.span();
        f.reset_token = ByteSpan(l.reset_token, 16);
        Error e = send_sequenced(c, f, SentFrameKind::NewConnectionId);
        if (!ok(e)) return e;
        l.frame = ControlFrameState::Sent;
    }
    return Error::Ok;
}

} // namespace velk
