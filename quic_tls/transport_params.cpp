/*
 * Turns a set of QUIC transport parameters into wire bytes and back, and judges a peer's set
 * against what the local endpoint knows. The id-to-field lookups are the hub: setters, getters,
 * encoder and decoder go through them, so a field and its bit in `present` stay tied to one id.
 * Data from the network passes through the decoder first, and the connection-ID and 0-RTT limit
 * checks then work on the resulting set. Functions that append to a buffer work all or nothing,
 * and the decoder fills a local set that reaches the caller on success alone.
 */
#include "quic_tls/transport_params.h"

#include "common/varint.h"
#include "common/wire_reader.h"

#include <cstring>

namespace velk {

namespace {

// The null result is part of the contract: callers use it to tell integer parameters from
// connection IDs, the token, the flag and unknown ids. An integer parameter added here is also
// picked up by the setter, getter, encoder and decoder.
const uint64_t* integer_field(const TransportParameterSet& s, uint64_t id) {
    switch (id) {
    case kTpMaxIdleTimeout:
        return &s.max_idle_timeout;
    case kTpMaxUdpPayloadSize:
        return &s.max_udp_payload_size;
    case kTpInitialMaxData:
        return &s.initial_max_data;
    case kTpInitialMaxStreamDataBidiLocal:
        return &s.initial_max_stream_data_bidi_local;
    case kTpInitialMaxStreamDataBidiRemote:
        return &s.initial_max_stream_data_bidi_remote;
    case kTpInitialMaxStreamDataUni:
        return &s.initial_max_stream_data_uni;
    case kTpInitialMaxStreamsBidi:
        return &s.initial_max_streams_bidi;
    case kTpInitialMaxStreamsUni:
        return &s.initial_max_streams_uni;
    case kTpAckDelayExponent:
        return &s.ack_delay_exponent;
    case kTpMaxAckDelay:
        return &s.max_ack_delay;
    case kTpActiveConnectionIdLimit:
        return &s.active_connection_id_limit;
    default:
        return nullptr;
    }
}

// Casting const away is sound because the set passed in is itself mutable; this keeps the id table
// in one place.
uint64_t* integer_field(TransportParameterSet& s, uint64_t id) {
    return const_cast<uint64_t*>(integer_field(static_cast<const TransportParameterSet&>(s), id));
}

TransportConnectionId* cid_field(TransportParameterSet& s, uint64_t id) {
    switch (id) {
    case kTpOriginalDestinationConnectionId:
        return &s.original_destination_connection_id;
    case kTpInitialSourceConnectionId:
        return &s.initial_source_connection_id;
    case kTpRetrySourceConnectionId:
        return &s.retry_source_connection_id;
    default:
        return nullptr;
    }
}

// Accepted range of a configured integer parameter.
bool in_encode_range(uint64_t id, uint64_t v) {
    // These bounds are for values this endpoint sends and are not identical to the decoder's. A
    // peer's max_udp_payload_size of 70000 decodes, for instance, yet would be refused here.
    switch (id) {
    case kTpMaxIdleTimeout:
        return v <= kTpMaxIdleTimeoutLimit;
    case kTpMaxUdpPayloadSize:
        return v >= 1200 && v <= 65527;
    case kTpInitialMaxStreamsBidi:
    case kTpInitialMaxStreamsUni:
        return v <= kTpMaxStreamsLimit;
    case kTpAckDelayExponent:
        return v <= 20;
    case kTpMaxAckDelay:
        return v < kTpMaxAckDelayCap;
    case kTpActiveConnectionIdLimit:
        return v >= 2 && v <= kVarintMax;
    default:
        // The remaining integers are the flow-control limits, bounded just by what a varint can
        // carry.
        return v <= kVarintMax;
    }
}

// Eight bytes hold the longest varint. For example, max_idle_timeout 30000 (0x7530) needs the
// four-byte form, so the parameter is written as 01 04 80 00 75 30: id, length, value.
Error append_integer(ByteBuffer& out, uint64_t id, uint64_t v) {
    uint8_t tmp[8];
    size_t n = varint_put(tmp, v); // v <= kVarintMax, checked by the caller
    return append_transport_parameter(out, id, ByteSpan(tmp, n));
}

} // namespace

bool tp_set_integer(TransportParameterSet& s, uint64_t id, uint64_t value) {
    uint64_t* f = integer_field(s, id);
    // This test must precede the shift below: it leaves ids no higher than 0x0E, which fit the
    // 32-bit mask.
    if (!f) return false;
    *f = value;
    s.present |= uint32_t(1) << id;
    return true;
}

uint64_t tp_get_integer(const TransportParameterSet& s, uint64_t id) {
    const uint64_t* f = integer_field(s, id);
    // A 0 here may be a stored value or a non-integer id. An absent integer parameter yields its
    // default instead, such as 2 for active_connection_id_limit.
    return f ? *f : 0;
}

Error encode_remembered_transport_parameters(const TransportParameterSet& peer, ByteBuffer& out) {
    // Starting from a fresh set drops whatever else the peer sent, such as its token or idle
    // timeout. Setting each remembered id marks it present, so defaults are written explicitly
    // too.
    TransportParameterSet kept;
    for (uint64_t id : kTpRememberedIds)
        tp_set_integer(kept, id, tp_get_integer(peer, id));
    return encode_transport_parameters(kept, out);
}

Error append_transport_parameter(ByteBuffer& out, uint64_t id, ByteSpan bytes) {
    return varint_write_prefixed(out, id, bytes);
}

Error encode_transport_parameters(const TransportParameterSet& set, ByteBuffer& out) {
    // A first pass over the values, before any byte is appended, so that a bad late parameter
    // cannot leave earlier ones in the buffer. Fields not marked present are not checked.
    for (uint64_t id = kTpMaxIdleTimeout; id <= kTpActiveConnectionIdLimit; id++) {
        if (!tp_has(set, id)) continue;
        if (integer_field(set, id) && !in_encode_range(id, tp_get_integer(set, id)))
            return Error::Malformed;
    }
    const size_t start = out.len;
    Error e = Error::Ok;
    for (uint64_t id = kTpMaxIdleTimeout; id <= kTpActiveConnectionIdLimit && ok(e); id++) {
        // preferred_address can be marked present by the decoder, but its value is not kept, so
        // there is nothing to write.
        if (!tp_has(set, id) || id == kTpPreferredAddress) continue;
        if (id == kTpStatelessResetToken)
            e = append_transport_parameter(out, id, ByteSpan(set.stateless_reset_token, 16));
        else if (id == kTpDisableActiveMigration) {
            // On the wire the parameter's mere presence means true, so a false value has to be
            // left out entirely.
            if (set.disable_active_migration) e = append_transport_parameter(out, id, ByteSpan());
        } else
            e = append_integer(out, id, tp_get_integer(set, id));
    }
    // An append can still fail midway for lack of memory; restoring the length discards the
    // parameters already written by this call.
    if (!ok(e)) out.len = start;
    return e;
}

// Keep these values in step with the tables in transport_parameters_write_defaults. Encoding this
// set gives the same parameters but in ascending id order, so the bytes differ from that
// function's.
TransportParameterSet transport_parameters_defaults(bool server) {
    TransportParameterSet s;
    if (server) {
        tp_set_integer(s, kTpInitialMaxData, 1048576);
        tp_set_integer(s, kTpInitialMaxStreamsBidi, 8);
        tp_set_integer(s, kTpInitialMaxStreamsUni, 8);
        tp_set_integer(s, kTpInitialMaxStreamDataBidiRemote, 262144);
        tp_set_integer(s, kTpInitialMaxStreamDataUni, 262144);
        tp_set_integer(s, kTpMaxIdleTimeout, kDefaultMaxIdleTimeout);
    } else {
        tp_set_integer(s, kTpInitialMaxData, 65536);
        tp_set_integer(s, kTpInitialMaxStreamDataBidiLocal, 262144);
        tp_set_integer(s, kTpInitialMaxStreamDataBidiRemote, 262144);
        tp_set_integer(s, kTpInitialMaxStreamDataUni, 262144);
        // Zero equals the field's default, but setting it marks the parameter present, so it is
        // encoded.
        tp_set_integer(s, kTpInitialMaxStreamsBidi, 0);
        tp_set_integer(s, kTpInitialMaxStreamsUni, 16);
        tp_set_integer(s, kTpMaxIdleTimeout, kDefaultMaxIdleTimeout);
    }
    return s;
}

Error transport_parameters_write_defaults(bool server, ByteBuffer& out) {
    // Written in this order on purpose: these bytes are what peers have
    // always seen from this endpoint, max_idle_timeout last (added later).
    static const uint64_t kServer[][2] = {
        {kTpInitialMaxData, 1048576},         {kTpInitialMaxStreamsBidi, 8},
        {kTpInitialMaxStreamsUni, 8},         {kTpInitialMaxStreamDataBidiRemote, 262144},
        {kTpInitialMaxStreamDataUni, 262144}, {kTpMaxIdleTimeout, kDefaultMaxIdleTimeout}};
    static const uint64_t kClient[][2] = {{kTpInitialMaxData, 65536},
                                          {kTpInitialMaxStreamDataBidiLocal, 262144},
                                          {kTpInitialMaxStreamDataBidiRemote, 262144},
                                          {kTpInitialMaxStreamDataUni, 262144},
                                          {kTpInitialMaxStreamsBidi, 0},
                                          {kTpInitialMaxStreamsUni, 16},
                                          {kTpMaxIdleTimeout, kDefaultMaxIdleTimeout}};
    const uint64_t(*list)[2] = server ? kServer : kClient;
    // The pointer above no longer carries the array sizes, so these counts must change with the
    // tables: 6 server rows, 7 client rows.
    const size_t n = server ? 6 : 7;
    const size_t start = out.len;
    for (size_t i = 0; i < n; i++) {
        Error e = append_integer(out, list[i][0], list[i][1]);
        if (!ok(e)) {
            out.len = start;
            return e;
        }
    }
    return Error::Ok;
}

Error decode_transport_parameters(ByteSpan in, TransportParameterSet* out) {
    const Error bad = Error::Malformed;
    TransportParameterSet s;
    // Duplicates are tracked by full id because unknown ids count too and can be far beyond the
    // bits of `present`. The fixed array also bounds the work: a 65th distinct id fails the
    // decode.
    uint64_t seen[64];
    size_t seen_count = 0;
    WireReader r(in);
    while (!r.at_end()) {
        uint64_t id, len;
        ByteSpan value;
        if (!r.varint(&id) || !r.varint(&len) || !r.bytes(len, &value)) return bad;
        // RFC 9000 §7.4: a parameter may not appear twice.
        for (size_t i = 0; i < seen_count; i++)
            if (seen[i] == id) return bad;
        if (seen_count == 64) return bad;
        seen[seen_count++] = id;

        if (uint64_t* field = integer_field(s, id)) {
            WireReader vr(value);
            uint64_t v;
            // The value must be one varint filling its declared length exactly; trailing bytes are
            // as malformed as a truncated varint.
            if (!vr.varint(&v) || !vr.at_end()) return bad;
            switch (id) {
            case kTpMaxIdleTimeout:
                // Lowered rather than refused: a peer announcing 2^33 ms is stored as 2^32.
                if (v > kTpMaxIdleTimeoutLimit) v = kTpMaxIdleTimeoutLimit;
                break;
            case kTpMaxUdpPayloadSize:
                if (v < 1200) return bad;
                break;
            case kTpInitialMaxStreamsBidi:
            case kTpInitialMaxStreamsUni:
                if (v > kTpMaxStreamsLimit) return bad; // RFC 9000 §4.6
                break;
            case kTpAckDelayExponent:
                if (v > 20) return bad;
                break;
            case kTpMaxAckDelay:
                if (v > kTpMaxAckDelayCap) v = kTpMaxAckDelayCap;
                break;
            case kTpActiveConnectionIdLimit:
                if (v < 2) return bad;
                break;
            default:
                break;
            }
            *field = v;
        } else if (TransportConnectionId* cid = cid_field(s, id)) {
            // Checked before the narrowing to uint8_t and the copy into 20 bytes. An empty ID is
            // valid and is still marked present below, which sets it apart from an absent one.
            if (value.len > 20) return bad;
            cid->len = uint8_t(value.len);
            if (value.len) std::memcpy(cid->bytes, value.ptr, value.len);
        } else if (id == kTpStatelessResetToken) {
            if (value.len != 16) return bad;
            std::memcpy(s.stateless_reset_token, value.ptr, 16);
        } else if (id == kTpDisableActiveMigration) {
            if (!value.empty()) return bad;
            s.disable_active_migration = true;
        } else if (id != kTpPreferredAddress) {
            // Skipping also avoids the shift below, which would be undefined for ids of 32 or
            // more. The id stays in `seen`, so repeating an unknown parameter still fails.
            continue; // unknown parameter: skipped (RFC 9000 §18.1)
        }
        // Reached by known ids alone, 0x10 at most. preferred_address arrives here with its value
        // ignored.
        s.present |= uint32_t(1) << id;
    }
    *out = s;
    return Error::Ok;
}

bool connection_id_assign(TransportConnectionId& cid, ByteSpan s) {
    // The length is tested before it is narrowed; otherwise 256 would become 0 and pass as an
    // empty ID.
    if (s.len > sizeof cid.bytes) return false;
    cid.len = uint8_t(s.len);
    if (s.len) std::memcpy(cid.bytes, s.ptr, s.len);
    return true;
}

Error check_peer_connection_ids(const TransportParameterSet& peer,
                                const ConnectionIdExpectations& expected, bool local_is_server) {
    const Error bad = Error::TransportParameterError;
    // Presence is tested apart from equality because an absent ID reads as zero-length and would
    // match an expected ID that is itself empty.
    const bool has_isc = tp_has(peer, kTpInitialSourceConnectionId);
    if (local_is_server) {
        // RFC 9000 §18.2: only servers send these three.
        if (tp_has(peer, kTpStatelessResetToken) ||
            tp_has(peer, kTpOriginalDestinationConnectionId) ||
            tp_has(peer, kTpRetrySourceConnectionId))
            return bad;
        // RFC 9000 §7.3: both endpoints must send initial_source_connection_id.
        if (!has_isc ||
            !span_eq(peer.initial_source_connection_id.span(), expected.peer_source_connection_id))
            return bad;
        return Error::Ok;
    }
    if (!tp_has(peer, kTpOriginalDestinationConnectionId) ||
        !span_eq(peer.original_destination_connection_id.span(),
                 expected.original_destination_connection_id))
        return bad;
    if (!has_isc ||
        !span_eq(peer.initial_source_connection_id.span(), expected.peer_source_connection_id))
        return bad;
    const bool has_rsc = tp_has(peer, kTpRetrySourceConnectionId);
    // A mismatch fails both ways: a Retry the server does not acknowledge, and an acknowledged
    // Retry this client never processed.
    if (has_rsc != expected.retry_processed) return bad;
    if (has_rsc &&
        !span_eq(peer.retry_source_connection_id.span(), expected.retry_source_connection_id))
        return bad;
    return Error::Ok;
}

bool transport_limits_kept(const TransportParameterSet& remembered,
                           const TransportParameterSet& now) {
    // Presence bits are not consulted, so an absent limit compares as its default. Equal or raised
    // limits pass; a remembered initial_max_data of 1048576 against 65536 now fails.
    for (uint64_t id : kTpRememberedIds)
        if (tp_get_integer(remembered, id) > tp_get_integer(now, id)) return false;
    return true;
}

} // namespace velk
