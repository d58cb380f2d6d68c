// The `secrets_log` option of H3Connection: NSS key log lines (the
// SSLKEYLOGFILE format) written to the caller's text file object as the
// handshake derives its traffic secrets, so that a packet capture of the
// connection can be decrypted. The engine stays free of I/O: the module
// reads the secrets from the handshake after each call that may advance it.
#pragma once

#include "module/connection.h"

namespace velk {

// Checks the option: None, or an object with a callable `write`. False with
// TypeError set otherwise.
bool h3_key_log_check(PyObject* option);

// Writes a line for every secret derived since the last call (each once per
// connection) to the connection's secrets_log, when it has one. A write that
// raises is reported to sys.unraisablehook and the log is dropped: the
// connection goes on without it. Called with the connection's critical
// section held.
void h3_key_log_flush(ConnectionObject* c);

} // namespace velk
