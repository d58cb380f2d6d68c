// The one place where engine error kinds become Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/error.h"

namespace velk {

// HTTP/1.1 receive side: RemoteProtocolError with the kind's message.
void raise_h1_receive_error(Error e);
// HTTP/1.1 send side: LocalProtocolError (MemoryError for OutOfMemory).
void raise_h1_send_error(Error e);
// HTTP/2 receive side: RemoteProtocolError (MemoryError for OutOfMemory).
void raise_h2_receive_error(Error e);
// HTTP/2 send side: LocalProtocolError (MemoryError for OutOfMemory).
void raise_h2_send_error(Error e);

// QUIC transport and TLS failures as the HTTP/3 surface reports them:
// RemoteProtocolError with the kind's message (MemoryError for OutOfMemory).
// Used for datagram processing and for the client's TLS start at
// construction.
void raise_quic_error(Error e);

// The result of a send method: None when the engine call succeeded, else
// null with the exception `raise` sets for the error kind.
inline PyObject* send_result(Error e, void (*raise)(Error)) {
    if (ok(e)) Py_RETURN_NONE;
    raise(e);
    return nullptr;
}

} // namespace velk
