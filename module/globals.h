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
};

extern ModuleGlobals g;

// Returns a borrowed reference to the velk.results class, importing and
// caching it on first use under the module object's critical section. Null
// with an exception on failure.
PyObject* results_class(ResultClass which);

} // namespace velk
