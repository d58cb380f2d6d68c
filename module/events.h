// Event objects: the Python side of engine events. Builders return a new
// reference, or null with the Python error set (the half-built event is
// released).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/event.h"

namespace velk {

struct RequestObject {
    PyObject_HEAD PyObject* method;
    PyObject* target;
    PyObject* path;
    PyObject* query;
    PyObject* protocol;
    PyObject* http_version;
    PyObject* headers;
    // True or False (immortal, so outside the GC and refcount handling):
    // object slots let the interpreter specialise reading them.
    PyObject* expect_continue;
    PyObject* end_stream;
    uint64_t stream_id;
};

struct ResponseObject {
    PyObject_HEAD PyObject* status_code;
    PyObject* reason;
    PyObject* http_version;
    PyObject* headers;
    uint64_t stream_id;
};

struct DataObject {
    PyObject_HEAD PyObject* data;
    uint64_t stream_id;
};

struct EndOfMessageObject {
    PyObject_HEAD PyObject* trailers;
    uint64_t stream_id;
};

struct RstStreamObject {
    PyObject_HEAD PyObject* stream_id;
    PyObject* error_code;
};

struct GoAwayObject {
    PyObject_HEAD PyObject* last_stream_id;
    PyObject* error_code;
    PyObject* debug;
};

struct SettingsObject {
    PyObject_HEAD PyObject* params;
};

struct PingObject {
    PyObject_HEAD PyObject* ack;
    PyObject* data;
};

struct WindowUpdateObject {
    PyObject_HEAD PyObject* stream_id;
    PyObject* increment;
};

extern PyType_Spec request_spec, response_spec, data_spec, end_of_message_spec, rst_stream_spec,
    go_away_spec, settings_spec, ping_spec, window_update_spec, need_data_spec,
    connection_closed_spec;

enum class HeaderMode : uint8_t { Lazy, Eager };

// New list of (name, value) tuples with shared names and values where they
// match (the eager form, also used for trailers).
PyObject* header_list_eager(const HeaderField* fields, uint64_t n);

// Converts one engine event: Request/Response (headers per `mode`), Data
// (copied from the span), EndOfMessage, the HTTP/2 and HTTP/3 control events,
// and the two sentinels for NeedData and ConnectionClosed.
PyObject* event_from_engine(const EngineEvent& ev, HeaderMode mode);

// Data event holding `bytes` itself (the zero-copy case).
PyObject* data_event_from_bytes(PyObject* bytes, uint64_t stream_id);

} // namespace velk
