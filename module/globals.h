// Process-wide objects created by module initialisation and never released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk {

enum class ResultClass : int {
    CloseInfo,
    SessionTicket,
    LocalConnectionId,
    OutboundDatagram,
    DatagramHeader,
    Count
};

struct ModuleGlobals {
    PyObject* ProtocolError = nullptr;
    PyObject* RemoteProtocolError = nullptr;
    PyObject* LocalProtocolError = nullptr;

    PyTypeObject* HeaderBlockType = nullptr;
    PyTypeObject* RequestType = nullptr;
    PyTypeObject* ResponseType = nullptr;
    PyTypeObject* DataType = nullptr;
    PyTypeObject* EndOfMessageType = nullptr;
    PyTypeObject* RstStreamType = nullptr;
    PyTypeObject* GoAwayType = nullptr;
    PyTypeObject* SettingsType = nullptr;
    PyTypeObject* PingType = nullptr;
    PyTypeObject* WindowUpdateType = nullptr;
    PyTypeObject* NeedDataType = nullptr;
    PyTypeObject* ConnectionClosedType = nullptr;
    PyTypeObject* ConnectionType = nullptr;
    PyTypeObject* H1ConnectionType = nullptr;
    PyTypeObject* H2ConnectionType = nullptr;
    PyTypeObject* H3ConnectionType = nullptr;
    PyTypeObject* StreamType = nullptr;

    PyObject* NEED_DATA = nullptr;
    PyObject* CONNECTION_CLOSED = nullptr;

    // The module object; doubles as the process-wide lock.
    PyObject* module = nullptr;

    // Record classes of velk.results, resolved on first use.
    PyObject* results[int(ResultClass::Count)] = {};
    // The attribute names an OutboundDatagram is filled through, interned on
    // first use.
    PyObject* attr_data = nullptr;
    PyObject* attr_peer_address = nullptr;
};

extern ModuleGlobals g;

// Returns a borrowed reference to the velk.results class, importing and
// caching it on first use under the module object's critical section. Null
// with an exception on failure. A connection method calls it with its own
// critical section held; the module object's is then taken second.
PyObject* results_class(ResultClass which);

// The interned names "data" and "peer_address" (borrowed), created on first
// use under the module object's critical section. False with an exception on
// failure.
bool outbound_datagram_names(PyObject** data, PyObject** peer_address);

} // namespace velk
