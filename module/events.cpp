#include "module/events.h"

#include "module/globals.h"
#include "module/header_block.h"
#include "module/interned.h"

#include <cstddef>

namespace velk {

namespace {

// Per-type description driving the shared GC, repr and equality code.
struct EventDesc {
    const char* open;
    int nobj; // object members, declaration order
    Py_ssize_t obj[7];
    int nrepr; // members shown by repr, with their labels
    const char* label[4];
    Py_ssize_t repr_off[4];
    int ncmp; // members compared by ==, in order
    Py_ssize_t cmp_off[5];
};

inline PyObject*& slot(PyObject* self, Py_ssize_t off) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + off);
}

#define OFF(T, m) Py_ssize_t(offsetof(T, m))

constexpr EventDesc kRequest = {
    "Request(",
    7,
    {OFF(RequestObject, method), OFF(RequestObject, target), OFF(RequestObject, path),
     OFF(RequestObject, query), OFF(RequestObject, protocol), OFF(RequestObject, http_version),
     OFF(RequestObject, headers)},
    4,
    {"method=", ", target=", ", http_version=", ", headers="},
    {OFF(RequestObject, method), OFF(RequestObject, target), OFF(RequestObject, http_version),
     OFF(RequestObject, headers)},
    5,
    {OFF(RequestObject, method), OFF(RequestObject, target), OFF(RequestObject, http_version),
     OFF(RequestObject, headers), OFF(RequestObject, protocol)},
};
constexpr EventDesc kResponse = {
    "Response(",
    4,
    {OFF(ResponseObject, status_code), OFF(ResponseObject, reason),
     OFF(ResponseObject, http_version), OFF(ResponseObject, headers)},
    4,
    {"status_code=", ", reason=", ", http_version=", ", headers="},
    {OFF(ResponseObject, status_code), OFF(ResponseObject, reason),
     OFF(ResponseObject, http_version), OFF(ResponseObject, headers)},
    4,
    {OFF(ResponseObject, status_code), OFF(ResponseObject, reason),
     OFF(ResponseObject, http_version), OFF(ResponseObject, headers)},
};
constexpr EventDesc kData = {
    "Data(",
    1,
    {OFF(DataObject, data)},
    1,
    {"data="},
    {OFF(DataObject, data)},
    1,
    {OFF(DataObject, data)},
};
constexpr EventDesc kEndOfMessage = {
    "EndOfMessage(",
    1,
    {OFF(EndOfMessageObject, trailers)},
    1,
    {"trailers="},
    {OFF(EndOfMessageObject, trailers)},
    1,
    {OFF(EndOfMessageObject, trailers)},
};
constexpr EventDesc kRstStream = {
    "RstStream(",
    2,
    {OFF(RstStreamObject, stream_id), OFF(RstStreamObject, error_code)},
    2,
    {"stream_id=", ", error_code="},
    {OFF(RstStreamObject, stream_id), OFF(RstStreamObject, error_code)},
    2,
    {OFF(RstStreamObject, stream_id), OFF(RstStreamObject, error_code)},
};
constexpr EventDesc kGoAway = {
    "GoAway(",
    3,
    {OFF(GoAwayObject, last_stream_id), OFF(GoAwayObject, error_code), OFF(GoAwayObject, debug)},
    3,
    {"last_stream_id=", ", error_code=", ", debug="},
    {OFF(GoAwayObject, last_stream_id), OFF(GoAwayObject, error_code), OFF(GoAwayObject, debug)},
    3,
    {OFF(GoAwayObject, last_stream_id), OFF(GoAwayObject, error_code), OFF(GoAwayObject, debug)},
};
constexpr EventDesc kSettings = {
    "Settings(",
    1,
    {OFF(SettingsObject, params)},
    1,
    {"params="},
    {OFF(SettingsObject, params)},
    1,
    {OFF(SettingsObject, params)},
};
constexpr EventDesc kPing = {
    "Ping(",
    2,
    {OFF(PingObject, ack), OFF(PingObject, data)},
    2,
    {"ack=", ", data="},
    {OFF(PingObject, ack), OFF(PingObject, data)},
    2,
    {OFF(PingObject, ack), OFF(PingObject, data)},
};
constexpr EventDesc kWindowUpdate = {
    "WindowUpdate(",
    2,
    {OFF(WindowUpdateObject, stream_id), OFF(WindowUpdateObject, increment)},
    2,
    {"stream_id=", ", increment="},
    {OFF(WindowUpdateObject, stream_id), OFF(WindowUpdateObject, increment)},
    2,
    {OFF(WindowUpdateObject, stream_id), OFF(WindowUpdateObject, increment)},
};

template <const EventDesc& D> int ev_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (int i = 0; i < D.nobj; i++)
        Py_VISIT(slot(self, D.obj[i]));
    return 0;
}

template <const EventDesc& D> int ev_clear(PyObject* self) {
    for (int i = 0; i < D.nobj; i++)
        Py_CLEAR(slot(self, D.obj[i]));
    return 0;
}

template <const EventDesc& D> void ev_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ev_clear<D>(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

template <const EventDesc& D> PyObject* ev_repr(PyObject* self) {
    PyUnicodeWriter* w = PyUnicodeWriter_Create(64);
    if (!w) return nullptr;
    if (PyUnicodeWriter_WriteUTF8(w, D.open, -1) < 0) goto fail;
    for (int i = 0; i < D.nrepr; i++) {
        if (PyUnicodeWriter_WriteUTF8(w, D.label[i], -1) < 0) goto fail;
        PyObject* m = slot(self, D.repr_off[i]);
        if (m ? PyUnicodeWriter_WriteRepr(w, m) < 0 : PyUnicodeWriter_WriteUTF8(w, "None", 4) < 0)
            goto fail;
    }
    if (PyUnicodeWriter_WriteChar(w, ')') < 0) goto fail;
    return PyUnicodeWriter_Finish(w);
fail:
    PyUnicodeWriter_Discard(w);
    return nullptr;
}

template <const EventDesc& D> PyObject* ev_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = true;
    for (int i = 0; i < D.ncmp && equal; i++) {
        PyObject* a = slot(self, D.cmp_off[i]);
        PyObject* b = slot(other, D.cmp_off[i]);
        if (a == b) continue;
        if (!a || !b) {
            equal = false;
            break;
        }
        int r = PyObject_RichCompareBool(a, b, Py_EQ);
        if (r < 0) return nullptr;
        equal = r == 1;
    }
    return PyBool_FromLong((op == Py_EQ) == equal);
}

#define EVENT_SLOTS(D, members)                                                                    \
    {Py_tp_dealloc, reinterpret_cast<void*>(ev_dealloc<D>)},                                       \
        {Py_tp_traverse, reinterpret_cast<void*>(ev_traverse<D>)},                                 \
        {Py_tp_clear, reinterpret_cast<void*>(ev_clear<D>)},                                       \
        {Py_tp_repr, reinterpret_cast<void*>(ev_repr<D>)},                                         \
        {Py_tp_richcompare, reinterpret_cast<void*>(ev_richcompare<D>)}, {Py_tp_members, members}, \
    {                                                                                              \
        0, nullptr                                                                                 \
    }

constexpr unsigned kEventFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                 Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

#define OBJ(T, m)                                                                                  \
    { #m, Py_T_OBJECT_EX, OFF(T, m), Py_READONLY, nullptr }
#define U64(T, m)                                                                                  \
    { #m, Py_T_ULONGLONG, OFF(T, m), Py_READONLY, nullptr }
// A bool member held as True or False in an object slot.
#define BOOL(T, m)                                                                                 \
    { #m, Py_T_OBJECT_EX, OFF(T, m), Py_READONLY, nullptr }
#define END_MEMBERS                                                                                \
    { nullptr, 0, 0, 0, nullptr }

PyMemberDef request_members[] = {
    OBJ(RequestObject, method),
    OBJ(RequestObject, target),
    OBJ(RequestObject, path),
    OBJ(RequestObject, query),
    OBJ(RequestObject, protocol),
    OBJ(RequestObject, http_version),
    OBJ(RequestObject, headers),
    U64(RequestObject, stream_id),
    BOOL(RequestObject, expect_continue),
    BOOL(RequestObject, end_stream),
    END_MEMBERS,
};
PyMemberDef response_members[] = {
    OBJ(ResponseObject, status_code),  OBJ(ResponseObject, reason),
    OBJ(ResponseObject, http_version), OBJ(ResponseObject, headers),
    U64(ResponseObject, stream_id),    END_MEMBERS,
};
PyMemberDef data_members[] = {OBJ(DataObject, data), U64(DataObject, stream_id), END_MEMBERS};
PyMemberDef eom_members[] = {OBJ(EndOfMessageObject, trailers), U64(EndOfMessageObject, stream_id),
                             END_MEMBERS};
PyMemberDef rst_members[] = {OBJ(RstStreamObject, stream_id), OBJ(RstStreamObject, error_code),
                             END_MEMBERS};
PyMemberDef goaway_members[] = {OBJ(GoAwayObject, last_stream_id), OBJ(GoAwayObject, error_code),
                                OBJ(GoAwayObject, debug), END_MEMBERS};
PyMemberDef settings_members[] = {OBJ(SettingsObject, params), END_MEMBERS};
PyMemberDef ping_members[] = {OBJ(PingObject, ack), OBJ(PingObject, data), END_MEMBERS};
PyMemberDef wu_members[] = {OBJ(WindowUpdateObject, stream_id), OBJ(WindowUpdateObject, increment),
                            END_MEMBERS};

PyType_Slot request_slots[] = {EVENT_SLOTS(kRequest, request_members)};
PyType_Slot response_slots[] = {EVENT_SLOTS(kResponse, response_members)};
PyType_Slot data_slots[] = {EVENT_SLOTS(kData, data_members)};
PyType_Slot eom_slots[] = {EVENT_SLOTS(kEndOfMessage, eom_members)};
PyType_Slot rst_slots[] = {EVENT_SLOTS(kRstStream, rst_members)};
PyType_Slot goaway_slots[] = {EVENT_SLOTS(kGoAway, goaway_members)};
PyType_Slot settings_slots[] = {EVENT_SLOTS(kSettings, settings_members)};
PyType_Slot ping_slots[] = {EVENT_SLOTS(kPing, ping_members)};
PyType_Slot wu_slots[] = {EVENT_SLOTS(kWindowUpdate, wu_members)};
PyType_Slot sentinel_slots[] = {{0, nullptr}};

template <typename T> T* alloc_event(PyTypeObject* tp) {
    return reinterpret_cast<T*>(tp->tp_alloc(tp, 0));
}

PyObject* headers_object(const EngineEvent& ev, HeaderMode mode) {
    if (mode == HeaderMode::Lazy)
        return header_block_build(ev.fields, ev.field_count, ev.fields_source, ev.fields_bytes);
    return header_list_eager(ev.fields, ev.field_count);
}

PyObject* maybe_interned(PyObject* shared, ByteSpan s) {
    return shared ? shared : bytes_from_span(s);
}

PyObject* build_request(const EngineEvent& ev, HeaderMode mode) {
    // Allocated without zero-filling: every field is set before tracking.
    auto* r = PyObject_GC_New(RequestObject, g.RequestType);
    if (!r) return nullptr;
    PyObject* self = reinterpret_cast<PyObject*>(r);
    r->method = r->target = r->path = r->query = nullptr;
    r->protocol = r->http_version = r->headers = nullptr;
    PyObject_GC_Track(self);
    r->stream_id = ev.stream_id;
    r->expect_continue = ev.expect_continue ? Py_True : Py_False;
    r->end_stream = ev.end_stream ? Py_True : Py_False;
    if (!(r->method = maybe_interned(intern_method(ev.method), ev.method))) goto fail;
    if (!(r->target = bytes_from_span(ev.target))) goto fail;
    if (ev.path.ptr == ev.target.ptr && ev.path.len == ev.target.len)
        r->path = Py_NewRef(r->target);
    else if (!(r->path = bytes_from_span(ev.path)))
        goto fail;
    if (!(r->query = ev.query.len == 0 ? empty_bytes() : bytes_from_span(ev.query))) goto fail;
    if (!(r->protocol = ev.has_protocol ? bytes_from_span(ev.protocol) : Py_NewRef(Py_None)))
        goto fail;
    if (!(r->http_version = maybe_interned(intern_version(ev.version), ev.version))) goto fail;
    if (!(r->headers = headers_object(ev, mode))) goto fail;
    return self;
fail:
    Py_DECREF(self);
    return nullptr;
}

PyObject* build_response(const EngineEvent& ev, HeaderMode mode) {
    auto* r = alloc_event<ResponseObject>(g.ResponseType);
    if (!r) return nullptr;
    PyObject* self = reinterpret_cast<PyObject*>(r);
    r->stream_id = ev.stream_id;
    if (!(r->status_code = PyLong_FromUnsignedLong(ev.status))) goto fail;
    if (!(r->reason = maybe_interned(intern_reason(ev.reason), ev.reason))) goto fail;
    if (!(r->http_version = maybe_interned(intern_version(ev.version), ev.version))) goto fail;
    if (!(r->headers = headers_object(ev, mode))) goto fail;
    return self;
fail:
    Py_DECREF(self);
    return nullptr;
}

PyObject* build_data(const EngineEvent& ev) {
    PyObject* bytes = bytes_from_span(ev.data);
    if (!bytes) return nullptr;
    PyObject* r = data_event_from_bytes(bytes, ev.stream_id);
    Py_DECREF(bytes);
    return r;
}

PyObject* build_end_of_message(const EngineEvent& ev) {
    auto* r = alloc_event<EndOfMessageObject>(g.EndOfMessageType);
    if (!r) return nullptr;
    r->stream_id = ev.stream_id;
    if (!(r->trailers = header_list_eager(ev.fields, ev.field_count))) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* build_rst_stream(const EngineEvent& ev) {
    auto* r = alloc_event<RstStreamObject>(g.RstStreamType);
    if (!r) return nullptr;
    if (!(r->stream_id = PyLong_FromUnsignedLongLong(ev.stream_id)) ||
        !(r->error_code = PyLong_FromUnsignedLongLong(ev.error_code))) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* build_go_away(const EngineEvent& ev) {
    auto* r = alloc_event<GoAwayObject>(g.GoAwayType);
    if (!r) return nullptr;
    if (!(r->last_stream_id = PyLong_FromUnsignedLongLong(ev.last_stream_id)) ||
        !(r->error_code = PyLong_FromUnsignedLongLong(ev.error_code)) ||
        !(r->debug = bytes_from_span(ev.data))) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* build_settings(const EngineEvent& ev) {
    auto* r = alloc_event<SettingsObject>(g.SettingsType);
    if (!r) return nullptr;
    PyObject* list = PyList_New(Py_ssize_t(ev.settings_count));
    if (!list) goto fail;
    r->params = list;
    for (uint64_t i = 0; i < ev.settings_count; i++) {
        PyObject* t = Py_BuildValue("(KK)", (unsigned long long)ev.settings[i].id,
                                    (unsigned long long)ev.settings[i].value);
        if (!t) goto fail;
        PyList_SET_ITEM(list, Py_ssize_t(i), t);
    }
    return reinterpret_cast<PyObject*>(r);
fail:
    Py_DECREF(r);
    return nullptr;
}

PyObject* build_ping(const EngineEvent& ev) {
    auto* r = alloc_event<PingObject>(g.PingType);
    if (!r) return nullptr;
    r->ack = PyBool_FromLong(ev.ack);
    if (!(r->data = bytes_from_span(ev.data))) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* build_window_update(const EngineEvent& ev) {
    auto* r = alloc_event<WindowUpdateObject>(g.WindowUpdateType);
    if (!r) return nullptr;
    if (!(r->stream_id = PyLong_FromUnsignedLongLong(ev.stream_id)) ||
        !(r->increment = PyLong_FromUnsignedLongLong(ev.increment))) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(r);
}

} // namespace

PyType_Spec request_spec = {"velk.Request", sizeof(RequestObject), 0, kEventFlags, request_slots};
PyType_Spec response_spec = {"velk.Response", sizeof(ResponseObject), 0, kEventFlags,
                             response_slots};
PyType_Spec data_spec = {"velk.Data", sizeof(DataObject), 0, kEventFlags, data_slots};
PyType_Spec end_of_message_spec = {"velk.EndOfMessage", sizeof(EndOfMessageObject), 0, kEventFlags,
                                   eom_slots};
PyType_Spec rst_stream_spec = {"velk.RstStream", sizeof(RstStreamObject), 0, kEventFlags,
                               rst_slots};
PyType_Spec go_away_spec = {"velk.GoAway", sizeof(GoAwayObject), 0, kEventFlags, goaway_slots};
PyType_Spec settings_spec = {"velk.Settings", sizeof(SettingsObject), 0, kEventFlags,
                             settings_slots};
PyType_Spec ping_spec = {"velk.Ping", sizeof(PingObject), 0, kEventFlags, ping_slots};
PyType_Spec window_update_spec = {"velk.WindowUpdate", sizeof(WindowUpdateObject), 0, kEventFlags,
                                  wu_slots};
PyType_Spec need_data_spec = {"velk.NeedData", sizeof(PyObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                  Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              sentinel_slots};
PyType_Spec connection_closed_spec = {"velk.ConnectionClosed", sizeof(PyObject), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                          Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                      sentinel_slots};

PyObject* header_list_eager(const HeaderField* fields, uint64_t n) {
    PyObject* list = PyList_New(Py_ssize_t(n));
    if (!list) return nullptr;
    for (uint64_t i = 0; i < n; i++) {
        PyObject* t = header_tuple(fields[i].name, fields[i].value, false);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), t);
    }
    return list;
}

PyObject* data_event_from_bytes(PyObject* bytes, uint64_t stream_id) {
    auto* r = alloc_event<DataObject>(g.DataType);
    if (!r) return nullptr;
    r->data = Py_NewRef(bytes);
    r->stream_id = stream_id;
    return reinterpret_cast<PyObject*>(r);
}

PyObject* event_from_engine(const EngineEvent& ev, HeaderMode mode) {
    switch (ev.kind) {
    case EventKind::NeedData:
        return Py_NewRef(g.NEED_DATA);
    case EventKind::ConnectionClosed:
        return Py_NewRef(g.CONNECTION_CLOSED);
    case EventKind::Request:
        return build_request(ev, mode);
    case EventKind::Response:
        return build_response(ev, mode);
    case EventKind::Data:
        return build_data(ev);
    case EventKind::EndOfMessage:
        return build_end_of_message(ev);
    case EventKind::RstStream:
        return build_rst_stream(ev);
    case EventKind::GoAway:
        return build_go_away(ev);
    case EventKind::Settings:
        return build_settings(ev);
    case EventKind::Ping:
        return build_ping(ev);
    case EventKind::WindowUpdate:
        return build_window_update(ev);
    }
    PyErr_SetString(PyExc_SystemError, "unknown engine event");
    return nullptr;
}

} // namespace velk
