// Paths (RFC 9000 §8.2, §9): one record per peer address the caller names,
// path validation with PATH_CHALLENGE and PATH_RESPONSE, and the moves of
// the default path (migration, and the way back when a new path fails).
//
// A server moves its default path only for a packet that is not merely
// probing and carries the highest packet number so far (RFC 9000 §9.3); a
// PATH_RESPONSE validates a path without moving anything. Until a path is
// validated, what is sent on it stays within three times what arrived on
// it (amplification_allows). A client never moves: it names the server's
// address, whatever socket it sends from.
#include "crypto/crypto.h"
#include "quic/connection.h"
#include "quic/connection_ops.h"
#include "quic/recovery.h"
#include "quic/send.h"

#include <cstring>

namespace velk {

namespace {

uint64_t data_key(const uint8_t data[8]) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | data[i];
    return v;
}

int path_index(const QuicConnection& c, uint64_t id) {
    for (int i = 0; i < int(kMaxPaths); i++)
        if (c.paths[i].used && c.paths[i].id == id) return i;
    return -1;
}

bool path_has_challenge(const QuicConnection& c, uint64_t id) {
    for (const PathChallenge& ch : c.challenges)
        if (ch.used && ch.path_id == id) return true;
    return false;
}

void drop_challenges(QuicConnection& c, uint64_t id) {
    for (PathChallenge& ch : c.challenges)
        if (ch.used && ch.path_id == id) ch.used = false;
}

// A free challenge slot, else the oldest one's.
PathChallenge& challenge_slot(QuicConnection& c) {
    PathChallenge* oldest = &c.challenges[0];
    for (PathChallenge& ch : c.challenges) {
        if (!ch.used) return ch;
        if (ch.created < oldest->created) oldest = &ch;
    }
    return *oldest;
}

// How long a challenge waits for its answer (RFC 9000 §8.2.4): three times
// the larger of the current probe timeout and one from the initial RTT.
uint64_t validation_timeout(const QuicConnection& c) {
    uint64_t pto = recovery_pto_duration(c, PacketSpace::Application);
    const uint64_t initial = kInitialRtt + 4 * (kInitialRtt / 2);
    if (pto < initial) pto = initial;
    return pto > ~uint64_t(0) / kPathValidationPtos ? ~uint64_t(0) : pto * kPathValidationPtos;
}

// A challenge of ours for path `p`, to be sent with the next challenges.
Error challenge_ours(QuicConnection& c, int p) {
    PathChallenge& ch = challenge_slot(c);
    // RFC 9000 §8.2.1: data the peer cannot predict, so that only a peer
    // that receives on the address can answer.
    Error e = random_bytes(ch.data, sizeof ch.data);
    if (!ok(e)) return e;
    ch.used = true;
    ch.path_id = c.paths[p].id;
    ch.created = ++c.path_clock;
    ch.ours = true;
    ch.sent = ch.went_out = false;
    ch.expires = sat_add(c.now, validation_timeout(c));
    return Error::Ok;
}

// RFC 9000 §9.4: a new path starts with a fresh congestion controller and
// RTT estimate; what is in flight stays counted.
void reset_path_state(QuicConnection& c) {
    CongestionControl fresh;
    fresh.in_flight = c.cc.in_flight;
    c.cc = fresh;
    c.rtt = RttEstimate();
}

// A path's validation failed: when it is the default, traffic goes back to
// the last validated path (RFC 9000 §9.3.2).
void validation_failed(QuicConnection& c, uint64_t id) {
    const int p = path_index(c, id);
    if (p < 0 || c.paths[p].validated || p != c.default_path || c.fallback_path < 0) return;
    c.default_path = c.fallback_path;
    c.fallback_path = -1;
    reset_path_state(c);
}

} // namespace

int path_for(QuicConnection& c, ByteSpan address) {
    int free_slot = -1, oldest = -1;
    for (int i = 0; i < int(kMaxPaths); i++) {
        QuicPath& p = c.paths[i];
        if (!p.used) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (span_eq(p.address.span(), address)) return i;
        if (i != c.default_path && i != c.fallback_path &&
            (oldest < 0 || p.last_used < c.paths[oldest].last_used))
            oldest = i;
    }
    const int slot = free_slot >= 0 ? free_slot : oldest;
    if (slot < 0) return -1;
    QuicPath& p = c.paths[slot];
    if (p.used) drop_challenges(c, p.id);
    p.address.len = 0;
    if (!buffer_append(p.address, address)) {
        p.used = false;
        return -1;
    }
    p.used = true;
    p.id = c.next_path_id++;
    p.received = p.sent = 0;
    p.validated = false;
    p.last_used = ++c.path_clock;
    return slot;
}

Error path_packet_opened(QuicConnection& c) {
    if (c.current_path < 0) return Error::Ok;
    QuicPath& p = c.paths[c.current_path];
    p.last_used = ++c.path_clock;
    // The first path whose packet opens is the peer's; an address none of
    // whose packets ever opened (a forged or stray datagram) never is.
    if (c.default_path < 0) {
        c.default_path = c.current_path;
        p.validated = c.address_validated;
        return Error::Ok;
    }
    if (c.role == QuicRole::Server && c.handshake_confirmed && !p.validated &&
        !path_has_challenge(c, p.id))
        return challenge_ours(c, c.current_path);
    return Error::Ok;
}

Error path_after_packet(QuicConnection& c, bool probing_only, bool highest,
                        uint64_t dcid_sequence) {
    // RFC 9000 §9.5: a client that moved to a new connection ID of ours (to
    // change paths, or to stop being linkable) gets a new one of its own
    // back, when it issued any. (A client does not answer the server's
    // change in kind: the two would use up each other's IDs.)
    if (c.role == QuicRole::Server && dcid_sequence > c.peer_dcid_sequence) {
        c.peer_dcid_sequence = dcid_sequence;
        peer_id_switch_to_unused(c);
    }
    const int p = c.current_path;
    if (p < 0 || p == c.default_path) return Error::Ok;
    // RFC 9000 §9: no migration before the handshake is confirmed, and
    // probing packets (§9.1) or reordered older ones (§9.3) never move it.
    if (c.role != QuicRole::Server || !c.handshake_confirmed || probing_only || !highest)
        return Error::Ok;
    const int old = c.default_path;
    if (old >= 0 && c.paths[old].validated) c.fallback_path = old;
    c.default_path = p;
    if (c.fallback_path == p) c.fallback_path = -1;
    reset_path_state(c);
    if (!c.paths[p].validated && !path_has_challenge(c, c.paths[p].id)) return challenge_ours(c, p);
    return Error::Ok;
}

Error on_path_challenge(QuicConnection& c, ByteSpan data) {
    // RFC 9000 §8.2.2: answered at once, on the path it came from.
    uint8_t payload[9];
    payload[0] = 0x1B;
    std::memcpy(payload + 1, data.ptr, 8);
    Error e = quic_send_path_probe(c, ByteSpan(payload, 9), SentFrame());
    if (e == Error::AmplificationLimited || e == Error::Blocked || e == Error::ProtocolViolation)
        return Error::Ok; // no way to answer now; the peer will ask again
    return e;
}

void on_path_response(QuicConnection& c, ByteSpan data) {
    for (PathChallenge& ch : c.challenges) {
        // Only data that went out can come back.
        if (!ch.used || !ch.went_out || std::memcmp(ch.data, data.ptr, 8) != 0) continue;
        // RFC 9000 §8.2.2, §8.2.3: the path the challenge went out on is
        // validated, whichever path the answer took.
        const uint64_t id = ch.path_id;
        drop_challenges(c, id);
        const int p = path_index(c, id);
        if (p < 0) return;
        c.paths[p].validated = true;
        if (p == c.default_path) c.fallback_path = -1;
        return;
    }
}

Error send_path_challenges(QuicConnection& c) {
    if (!c.keys.one_rtt.present || c.closed) return Error::Ok;
    for (PathChallenge& ch : c.challenges) {
        if (!ch.used || ch.sent) continue;
        const int p = path_index(c, ch.path_id);
        if (p < 0) {
            ch.used = false;
            continue;
        }
        uint8_t payload[9];
        payload[0] = 0x1A;
        std::memcpy(payload + 1, ch.data, 8);
        SentFrame rec;
        rec.kind = SentFrameKind::PathChallenge;
        rec.offset = data_key(ch.data);
        c.probe_path = p;
        Error e = quic_send_path_probe(c, ByteSpan(payload, 9), rec);
        c.probe_path = -1;
        if (e == Error::AmplificationLimited) continue; // that path waits for more from it
        if (!ok(e)) return e;
        ch.sent = ch.went_out = true;
    }
    return Error::Ok;
}

void path_challenge_lost(QuicConnection& c, uint64_t data) {
    for (PathChallenge& ch : c.challenges) {
        if (!ch.used || !ch.sent || data_key(ch.data) != data) continue;
        // Ours goes again with new data; the caller's as it chose it.
        if (ch.ours && !ok(random_bytes(ch.data, sizeof ch.data))) return;
        ch.sent = false;
        return;
    }
}

bool paths_next_timeout(const QuicConnection& c, uint64_t* deadline) {
    bool armed = false;
    for (const PathChallenge& ch : c.challenges) {
        if (!ch.used) continue;
        if (!armed || ch.expires < *deadline) *deadline = ch.expires;
        armed = true;
    }
    return armed;
}

void paths_on_timeout(QuicConnection& c) {
    for (PathChallenge& ch : c.challenges) {
        if (!ch.used || ch.expires > c.now) continue;
        ch.used = false;
        if (!path_has_challenge(c, ch.path_id)) validation_failed(c, ch.path_id);
    }
}

Error quic_challenge_path(QuicConnection& c, ByteSpan address, ByteSpan data) {
    if (!ok(c.sticky)) return c.sticky;
    if (c.closed || address.empty() || data.len != 8) return Error::ProtocolViolation;
    if (address.len > kMaxPeerAddress) return Error::TooLarge;
    const int p = path_for(c, address);
    if (p < 0) return Error::OutOfMemory;
    PathChallenge* same = nullptr;
    for (PathChallenge& ch : c.challenges) {
        if (!ch.used || std::memcmp(ch.data, data.ptr, 8) != 0) continue;
        if (ch.path_id != c.paths[p].id) return Error::ProtocolViolation;
        same = &ch;
    }
    PathChallenge& ch = same ? *same : challenge_slot(c);
    // The same data again is sent again; an answer to the copy that already
    // went out still counts.
    const bool went_out = same && same->went_out;
    ch.used = true;
    ch.path_id = c.paths[p].id;
    std::memcpy(ch.data, data.ptr, 8);
    ch.created = ++c.path_clock;
    ch.ours = false;
    ch.sent = false;
    ch.went_out = went_out;
    ch.expires = sat_add(c.now, validation_timeout(c));
    Error e = send_path_challenges(c);
    if (e == Error::Blocked) e = Error::Ok; // the next flush sends it
    apply_pending_discards(c);
    return ok(e) ? e : connection_fail(c, e);
}

bool quic_default_peer_address(const QuicConnection& c, ByteSpan* address) {
    if (c.default_path < 0) return false;
    *address = c.paths[c.default_path].address.span();
    return true;
}

} // namespace velk
