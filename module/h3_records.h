// The velk.results records an HTTP/3 connection returns. Each builder
// resolves its class first (under the module object's critical section, the
// connection's being held) and returns a new reference, or null with an
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/span.h"
#include "quic_tls/tickets.h"

#include <cstdint>

namespace velk {

// CloseInfo(error_code, reason, is_application, cause): why a connection
// closed; `cause` is "peer", "local", "idle_timeout" or "stateless_reset".
PyObject* close_info_record(uint64_t error_code, ByteSpan reason, bool is_application,
                            const char* cause);

// SessionTicket(lifetime, age_add, nonce, ticket, extensions,
// max_early_data_size or None, psk or None).
PyObject* session_ticket_record(const ReceivedTicket& t);

// LocalConnectionId(sequence, connection_id).
PyObject* local_connection_id_record(uint64_t sequence, ByteSpan connection_id);

// An OutboundDatagram made by the class's allocator without calling it, then
// given `data` and `peer_address` (None when `peer_address` is null) by
// generic attribute assignment.
PyObject* outbound_datagram_record(ByteSpan data, const ByteSpan* peer_address);

} // namespace velk
