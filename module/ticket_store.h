// The session tickets this process's HTTP/3 servers have issued: one store
// for every server connection, which their handshakes consult to accept a
// PSK and 0-RTT. It is guarded by the module object's critical section,
// always taken second, inside the connection's own. Issue times and the
// times later handshakes judge them at are the callers' `now` values: every
// connection of the process must use one clock for tickets to resume across
// connections.
#pragma once

#include "quic_tls/tickets.h"

namespace velk {

// The store (created on first use, never freed). Callers hold the module
// object's critical section while they read or change it.
IssuedTicketStore& issued_tickets();

} // namespace velk
