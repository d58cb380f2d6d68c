// QUIC transport parameters (RFC 9000 §18): the decoded set of one endpoint,
// its wire encoding inside the quic_transport_parameters TLS extension, the
// range checks on both sides, and the connection-ID authentication of
// RFC 9000 §7.3.
#pragma once

#include "common/buffer.h"
#include "common/error.h"
#include "common/span.h"

#include <cstdint>

namespace velk {

// Parameter ids (RFC 9000 §18.2).
enum TransportParameterId : uint64_t {
    kTpOriginalDestinationConnectionId = 0x00,
    kTpMaxIdleTimeout = 0x01,
    kTpStatelessResetToken = 0x02,
    kTpMaxUdpPayloadSize = 0x03,
    kTpInitialMaxData = 0x04,
    kTpInitialMaxStreamDataBidiLocal = 0x05,
    kTpInitialMaxStreamDataBidiRemote = 0x06,
    kTpInitialMaxStreamDataUni = 0x07,
    kTpInitialMaxStreamsBidi = 0x08,
    kTpInitialMaxStreamsUni = 0x09,
    kTpAckDelayExponent = 0x0A,
    kTpMaxAckDelay = 0x0B,
    kTpDisableActiveMigration = 0x0C,
    kTpPreferredAddress = 0x0D,
    kTpActiveConnectionIdLimit = 0x0E,
    kTpInitialSourceConnectionId = 0x0F,
    kTpRetrySourceConnectionId = 0x10,
};

// RFC 9000 §7.4.1: the server's parameters a client remembers for 0-RTT,
// and that the server may not lower when it accepts 0-RTT.
inline constexpr uint64_t kTpRememberedIds[] = {
    kTpInitialMaxData,          kTpInitialMaxStreamDataBidiLocal, kTpInitialMaxStreamDataBidiRemote,
    kTpInitialMaxStreamDataUni, kTpInitialMaxStreamsBidi,         kTpInitialMaxStreamsUni,
    kTpActiveConnectionIdLimit};

// Upper bounds (RFC 9000 §18.2, §4.6).
inline constexpr uint64_t kTpMaxIdleTimeoutLimit = uint64_t(1) << 32;
inline constexpr uint64_t kTpMaxStreamsLimit = uint64_t(1) << 60;
inline constexpr uint64_t kTpMaxAckDelayCap = 16384;

// The max_idle_timeout (milliseconds) both roles announce unless configured
// otherwise: a connection nobody closes ends 30 s after its last activity.
inline constexpr uint64_t kDefaultMaxIdleTimeout = 30000;

// A connection ID held by value (0..20 bytes).
struct TransportConnectionId {
    uint8_t len = 0;
    uint8_t bytes[20] = {};
    ByteSpan span() const { return ByteSpan(bytes, len); }
};

// Copies `s` into `cid`; false (cid unchanged) when it is over 20 bytes.
bool connection_id_assign(TransportConnectionId& cid, ByteSpan s);

// The transport parameters of one endpoint. `present` has bit (1 << id) set
// for every parameter id 0x00..0x10 that is held: on encode, the parameters
// to write; after decode, the parameters the peer sent. Fields not present
// hold the RFC 9000 §18.2 defaults.
struct TransportParameterSet {
    uint32_t present = 0;
    TransportConnectionId original_destination_connection_id;
    uint64_t max_idle_timeout = 0; // milliseconds
    uint8_t stateless_reset_token[16] = {};
    uint64_t max_udp_payload_size = 65527;
    uint64_t initial_max_data = 0;
    uint64_t initial_max_stream_data_bidi_local = 0;
    uint64_t initial_max_stream_data_bidi_remote = 0;
    uint64_t initial_max_stream_data_uni = 0;
    uint64_t initial_max_streams_bidi = 0;
    uint64_t initial_max_streams_uni = 0;
    uint64_t ack_delay_exponent = 3;
    uint64_t max_ack_delay = 25; // milliseconds
    bool disable_active_migration = false;
    uint64_t active_connection_id_limit = 2;
    TransportConnectionId initial_source_connection_id;
    TransportConnectionId retry_source_connection_id;
};

inline bool tp_has(const TransportParameterSet& s, uint64_t id) {
    return id < 32 && (s.present >> id) & 1;
}

// Sets integer parameter `id` (0x01, 0x03..0x0B, 0x0E) to `value` and marks
// it present. Returns false for any other id. No range check: encode does it.
bool tp_set_integer(TransportParameterSet& s, uint64_t id, uint64_t value);

// Reads integer parameter `id` (0x01, 0x03..0x0B, 0x0E); 0 for other ids.
uint64_t tp_get_integer(const TransportParameterSet& s, uint64_t id);

// Appends the present parameters among 0x01..0x0C and 0x0E, in ascending id
// order, every integer as a shortest-form varint, disable_active_migration
// (when present and true) with an empty value. The connection-ID parameters
// are not written here; see append_transport_parameter. All or nothing.
// Range checks (each failure Malformed, nothing written): max_idle_timeout
// 0..2^32; max_udp_payload_size 1200..65527; initial_max_data and the three
// initial_max_stream_data limits 0..2^62-1; initial_max_streams_bidi/uni
// 0..2^60; ack_delay_exponent 0..20; max_ack_delay 0..16383;
// active_connection_id_limit 2..2^62-1.
// Errors: Malformed, OutOfMemory.
Error encode_transport_parameters(const TransportParameterSet& set, ByteBuffer& out);

// Appends the parameters of kTpRememberedIds from a peer's decoded set
// (each written, with its default where the peer sent none), as a list that
// decode_transport_parameters reads back: the form a later client takes as
// its remembered parameters. All or nothing. Errors: Malformed (a value out
// of the encode ranges above, which a decoded set never holds),
// OutOfMemory.
Error encode_remembered_transport_parameters(const TransportParameterSet& peer, ByteBuffer& out);

// Appends one parameter: id (varint), length (varint), then `bytes`.
// All or nothing. Errors: TooLarge (id above 2^62-1), OutOfMemory.
Error append_transport_parameter(ByteBuffer& out, uint64_t id, ByteSpan bytes);

// Appends the default parameter bytes of a role used when the application
// gives none. Server (30 bytes): initial_max_data 1048576,
// initial_max_streams_bidi 8, initial_max_streams_uni 8,
// initial_max_stream_data_bidi_remote 262144, initial_max_stream_data_uni
// 262144, max_idle_timeout kDefaultMaxIdleTimeout. Client (36 bytes):
// initial_max_data 65536, the three initial_max_stream_data limits 262144,
// initial_max_streams_bidi 0, initial_max_streams_uni 16, max_idle_timeout
// kDefaultMaxIdleTimeout. Errors: OutOfMemory.
Error transport_parameters_write_defaults(bool server, ByteBuffer& out);

// The defaults above as a set (with the same parameters marked present).
TransportParameterSet transport_parameters_defaults(bool server);

// Decodes a peer's parameter list into *out (defaults for what is absent).
// Errors (all Malformed): an id, length or value running past the end; a
// repeated id; more than 64 distinct ids; an integer parameter that is not
// exactly one varint; max_udp_payload_size below 1200;
// initial_max_streams_bidi/uni above 2^60; ack_delay_exponent above 20;
// active_connection_id_limit below 2; a stateless_reset_token not 16 bytes;
// a non-empty disable_active_migration; a connection-ID parameter over 20
// bytes. max_idle_timeout is capped at 2^32 and max_ack_delay at 16384.
// Unknown ids and preferred_address are skipped (preferred_address is marked
// present, its value not kept).
Error decode_transport_parameters(ByteSpan in, TransportParameterSet* out);

// RFC 9000 §7.4.1: whether parameters `now` keep every limit a client
// remembered for 0-RTT from `remembered`: none of initial_max_data, the
// three initial_max_stream_data limits, initial_max_streams_bidi/uni and
// active_connection_id_limit is smaller.
bool transport_limits_kept(const TransportParameterSet& remembered,
                           const TransportParameterSet& now);

// What the local endpoint knows about the connection IDs in use, for the
// RFC 9000 §7.3 check of the peer's parameters.
struct ConnectionIdExpectations {
    // The source connection ID the peer uses in its long headers (the
    // client's Initial SCID for a server; the server's SCID for a client).
    ByteSpan peer_source_connection_id;
    // Client only: the DCID of its first Initial.
    ByteSpan original_destination_connection_id;
    // Client only: whether a Retry was processed, and that Retry's SCID.
    bool retry_processed = false;
    ByteSpan retry_source_connection_id;
};

// RFC 9000 §7.3 on the peer's decoded set. A server checking a client's set
// (`local_is_server`): stateless_reset_token, original_destination_
// connection_id and retry_source_connection_id absent (RFC 9000 §18.2);
// initial_source_connection_id present and equal to the client's SCID. A
// client checking a server's set: original_destination_connection_id present
// and equal to its first DCID; initial_source_connection_id present and equal
// to the server's SCID; retry_source_connection_id present exactly when a
// Retry was processed, and then equal to the Retry's SCID.
// Errors: TransportParameterError (the transport closes with
// TRANSPORT_PARAMETER_ERROR).
Error check_peer_connection_ids(const TransportParameterSet& peer,
                                const ConnectionIdExpectations& expected, bool local_is_server);

} // namespace velk
