// The debugging logs an H3Connection writes to the caller's file objects:
// `secrets_log`, NSS key log lines (the SSLKEYLOGFILE format) as the
// handshake derives its traffic secrets, so that a packet capture of the
// connection can be decrypted; and `qlog`, the transport's qlog JSON-SEQ
// records (quic/qlog.h). The engine stays free of I/O: after each call that
// may have produced something, the module reads the secrets from the
// handshake and the records from the transport and writes them.
#pragma once

#include "module/connection.h"

namespace velk {

// Checks a log option: None, or an object with a callable `write` (`name`
// in the TypeError otherwise).
bool h3_log_option_check(PyObject* option, const char* message);

// Writes what the call produced to the connection's logs: a key log line
// for every secret derived since the last time (each once per connection),
// the qlog records waiting. A write that raises is reported to
// sys.unraisablehook and that log is dropped: the connection goes on
// without it. An exception being raised by the call is kept aside
// meanwhile. Called with the connection's critical section held.
void h3_debug_logs_flush(ConnectionObject* c);

} // namespace velk
