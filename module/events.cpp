/*
 * Defines the Python event types and builds their instances from engine events. One constexpr
 * table per event type drives the generic part: member definitions, garbage collector support,
 * repr and comparison are templates instantiated on that table and gathered into the slots of its
 * type spec. At run time event_from_engine picks a builder by event kind, and the builder
 * allocates the object, fills it and returns a new reference, or null on failure. The type objects
 * and the two sentinels come from the module globals, so they must exist before the first event is
 * converted.
 */
#include "module/events.h"

#include "module/globals.h"
#include "module/header_block.h"
#include "module/interned.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

namespace velk {

namespace {

// One member of an event type. The member table of each type lists its
// members in definition order; the PyMemberDef array, GC traversal, repr and
// equality are all derived from it.
enum class Kind : uint8_t {
    Object, // an owned reference (visited and cleared by the GC)
    Bool,   // True or False in an object slot, immortal and not owned
    U64,    // a uint64_t field
};
// Both flags make the shared code read the field as a PyObject pointer through slot(). A U64
// member must therefore keep flags 0, or its integer would be followed as an address.
enum MemberFlag : uint8_t {
    kRepr = 1,    // shown by repr, as name=repr(value), in table order
    kCompare = 2, // compared by ==, in table order
};
// The name serves both as the Python attribute and as the label in repr. The offset counts bytes
// from the start of the instance.
struct Member {
    const char* name;
    Kind kind;
    Py_ssize_t offset;
    uint8_t flags;
};

// Each descriptor is passed to the templates below by reference, so every event type gets its own
// instantiation with a member list fixed at compile time.
template <size_t N> struct EventDesc {
    const char* name; // the type's name without the module, for repr
    Member members[N];
};
// Lets a descriptor be written without its member count: kData lists two members and becomes
// EventDesc<2>.
template <size_t N> EventDesc(const char*, const Member (&)[N]) -> EventDesc<N>;

#define OFF(T, m) Py_ssize_t(offsetof(T, m))
// The attribute name is made from the C field name by #m, so renaming a struct field also renames
// what Python sees.
#define OBJ(T, m, flags) Member(#m, Kind::Object, OFF(T, m), flags)
#define BOOL(T, m, flags) Member(#m, Kind::Bool, OFF(T, m), flags)
#define U64(T, m, flags) Member(#m, Kind::U64, OFF(T, m), flags)

constexpr uint8_t kShown = kRepr | kCompare;

// Members with flags 0 can be read from Python but count for neither == nor repr: two requests
// that differ only in stream_id or end_stream are equal. The protocol is compared but not shown,
// so two requests can print alike and still be unequal.
constexpr EventDesc kRequest{"Request",
                             {
                                 OBJ(RequestObject, method, kShown),
                                 OBJ(RequestObject, target, kShown),
                                 OBJ(RequestObject, path, 0),
                                 OBJ(RequestObject, query, 0),
                                 OBJ(RequestObject, protocol, kCompare),
                                 OBJ(RequestObject, http_version, kShown),
                                 OBJ(RequestObject, headers, kShown),
                                 U64(RequestObject, stream_id, 0),
                                 BOOL(RequestObject, expect_continue, 0),
                                 BOOL(RequestObject, end_stream, 0),
                             }};
constexpr EventDesc kResponse{"Response",
                              {
                                  OBJ(ResponseObject, status_code, kShown),
                                  OBJ(ResponseObject, reason, kShown),
                                  OBJ(ResponseObject, http_version, kShown),
                                  OBJ(ResponseObject, headers, kShown),
                                  U64(ResponseObject, stream_id, 0),
                              }};
constexpr EventDesc kData{"Data",
                          {
                              OBJ(DataObject, data, kShown),
                              U64(DataObject, stream_id, 0),
                          }};
constexpr EventDesc kEndOfMessage{"EndOfMessage",
                                  {
                                      OBJ(EndOfMessageObject, trailers, kShown),
                                      U64(EndOfMessageObject, stream_id, 0),
                                  }};
// Here stream_id is an object rather than a U64, so it can be shown and compared. Resets of two
// different streams are unequal, while two Data events with the same bytes on different streams
// are equal.
constexpr EventDesc kRstStream{"RstStream",
                               {
                                   OBJ(RstStreamObject, stream_id, kShown),
                                   OBJ(RstStreamObject, error_code, kShown),
                               }};
constexpr EventDesc kGoAway{"GoAway",
                            {
                                OBJ(GoAwayObject, last_stream_id, kShown),
                                OBJ(GoAwayObject, error_code, kShown),
                                OBJ(GoAwayObject, debug, kShown),
                            }};
constexpr EventDesc kSettings{"Settings",
                              {
                                  OBJ(SettingsObject, params, kShown),
                              }};
// ack holds a reference from PyBool_FromLong, so it is an owned object.
constexpr EventDesc kPing{"Ping",
                          {
                              OBJ(PingObject, ack, kShown),
                              OBJ(PingObject, data, kShown),
                          }};
constexpr EventDesc kWindowUpdate{"WindowUpdate",
                                  {
                                      OBJ(WindowUpdateObject, stream_id, kShown),
                                      OBJ(WindowUpdateObject, increment, kShown),
                                  }};

#undef OBJ
#undef BOOL
#undef U64

// ---- derived at compile time ------------------------------------------------

constexpr bool is_owned(const Member& m) {
    return m.kind == Kind::Object;
}
constexpr bool in_repr(const Member& m) {
    return m.flags & kRepr;
}
constexpr bool compared(const Member& m) {
    return m.flags & kCompare;
}

// The members of D that `pick` selects, in table order.
template <const auto& D, bool (*pick)(const Member&)> constexpr auto select() {
    // Counted first because the size of a std::array must be a constant expression; the same
    // predicate then fills exactly n entries. Of the ten members of kRequest, is_owned picks
    // seven, in_repr four and compared five.
    constexpr size_t n = std::count_if(std::begin(D.members), std::end(D.members), pick);
    std::array<Member, n> out{};
    std::copy_if(std::begin(D.members), std::end(D.members), out.begin(), pick);
    return out;
}

// Only these slots are visited, cleared and released. Bool and U64 members stay out because they
// hold no reference, and releasing one would be an unmatched decref or a use of an integer as a
// pointer.
template <const auto& D> constexpr auto kOwned = select<D, is_owned>();
template <const auto& D> constexpr auto kReprMembers = select<D, in_repr>();
template <const auto& D> constexpr auto kCompared = select<D, compared>();

// The PyMemberDef array (read-only members, null-terminated).
template <const auto& D> constexpr auto member_defs() {
    // The extra entry is the terminator: the interpreter walks the array until it meets a null
    // name.
    std::array<PyMemberDef, std::size(D.members) + 1> out{};
    size_t i = 0;
    for (const Member& m : D.members) {
        // Bool members share the object type code because their slot holds a pointer to Py_True or
        // Py_False. With Py_T_OBJECT_EX, reading a slot that is still null raises AttributeError.
        int type = m.kind == Kind::U64 ? Py_T_ULONGLONG : Py_T_OBJECT_EX;
        out[i++] = PyMemberDef{m.name, type, m.offset, Py_READONLY, nullptr};
    }
    out[i] = PyMemberDef{nullptr, 0, 0, 0, nullptr};
    return out;
}

// ---- the shared slots ---------------------------------------------------------

inline PyObject*& slot(PyObject* self, Py_ssize_t off) {
    // Gives the pointer field itself, not a copy, so that Py_CLEAR can store null in it. The
    // offset must belong to an Object or Bool member.
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + off);
}

template <const auto& D> int ev_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, so the type is reported along with
    // the members. Py_VISIT needs the parameters to be named visit and arg, skips null, and
    // returns from this function if the visitor gives a non-zero result.
    Py_VISIT(Py_TYPE(self));
    for (const Member& m : kOwned<D>)
        Py_VISIT(slot(self, m.offset));
    return 0;
}

// Serves both the collector and ev_dealloc. Py_CLEAR skips null and empties the slot before
// dropping the reference, so running this twice, or on a half-built event, does no harm.
template <const auto& D> int ev_clear(PyObject* self) {
    for (const Member& m : kOwned<D>)
        Py_CLEAR(slot(self, m.offset));
    return 0;
}

template <const auto& D> void ev_dealloc(PyObject* self) {
    // Saved because self cannot be read once tp_free has run. The type's own reference is dropped
    // last, as the type is still needed to reach tp_free.
    PyTypeObject* tp = Py_TYPE(self);
    // Untracking comes first so that a collection cannot traverse the object while its slots are
    // being torn down.
    PyObject_GC_UnTrack(self);
    ev_clear<D>(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Name(member=repr, member=repr, ...) over the repr members; an unset
// member shows as None.
template <const auto& D> PyObject* ev_repr(PyObject* self) {
    // The writer has to end in one call to Finish or Discard, as each of them frees it; hence
    // every failure after this point goes through the fail label.
    PyUnicodeWriter* w = PyUnicodeWriter_Create(64);
    if (!w) return nullptr;
    if (PyUnicodeWriter_WriteUTF8(w, D.name, -1) < 0 || PyUnicodeWriter_WriteChar(w, '(') < 0)
        goto fail;
    for (size_t i = 0; i < kReprMembers<D>.size(); i++) {
        const Member& m = kReprMembers<D>[i];
        // The separator goes before each member but the first, giving for example
        // WindowUpdate(stream_id=1, increment=5).
        if ((i > 0 && PyUnicodeWriter_WriteUTF8(w, ", ", 2) < 0) ||
            PyUnicodeWriter_WriteUTF8(w, m.name, -1) < 0 || PyUnicodeWriter_WriteChar(w, '=') < 0)
            goto fail;
        PyObject* v = slot(self, m.offset);
        if (v ? PyUnicodeWriter_WriteRepr(w, v) < 0 : PyUnicodeWriter_WriteUTF8(w, "None", 4) < 0)
            goto fail;
    }
    if (PyUnicodeWriter_WriteChar(w, ')') < 0) goto fail;
    return PyUnicodeWriter_Finish(w);
fail:
    PyUnicodeWriter_Discard(w);
    return nullptr;
}

// == and != over the compared members (same type only); other comparisons
// and other types are NotImplemented.
template <const auto& D> PyObject* ev_richcompare(PyObject* self, PyObject* other, int op) {
    // The exact type match also makes the offsets of D valid for `other`. As the types define
    // comparison without a hash slot, their instances are unhashable in Python.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    bool equal = true;
    for (const Member& m : kCompared<D>) {
        PyObject* a = slot(self, m.offset);
        PyObject* b = slot(other, m.offset);
        // Besides saving a call for a shared object, this treats two null slots as equal, so below
        // it a null on either side means the events differ.
        if (a == b) continue;
        if (!a || !b) {
            equal = false;
            break;
        }
        int r = PyObject_RichCompareBool(a, b, Py_EQ);
        // An exception raised while comparing a member is passed on, not taken as unequal.
        if (r < 0) return nullptr;
        if (r == 0) {
            equal = false;
            break;
        }
    }
    // Gives `equal` for == and its opposite for !=: with Py_NE and equal false, false == false
    // yields True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// The array is filled at compile time but left non-const, because a type slot takes a plain void
// pointer.
template <const auto& D> constinit auto kMemberDefs = member_defs<D>();

template <const auto& D>
PyType_Slot kEventSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ev_dealloc<D>)},
    {Py_tp_traverse, reinterpret_cast<void*>(ev_traverse<D>)},
    {Py_tp_clear, reinterpret_cast<void*>(ev_clear<D>)},
    {Py_tp_repr, reinterpret_cast<void*>(ev_repr<D>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(ev_richcompare<D>)},
    {Py_tp_members, kMemberDefs<D>.data()},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass an event type, and the exact type
// test in ev_richcompare shuts out no subclass. Python code cannot call the types to make
// instances either.
constexpr unsigned kEventFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                 Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot sentinel_slots[] = {{0, nullptr}};

// tp_alloc returns zero-filled memory that the collector already tracks. The zeroes matter: a
// builder that fails midway can simply decref the object, because ev_clear skips the slots not yet
// set.
template <typename T> T* alloc_event(PyTypeObject* tp) {
    return reinterpret_cast<T*>(tp->tp_alloc(tp, 0));
}

// Lazy mode also hands over the source and byte count of the fields; otherwise the full list of
// pairs is built at once.
PyObject* headers_object(const EngineEvent& ev, HeaderMode mode) {
    if (mode == HeaderMode::Lazy)
        return header_block_build(ev.fields, ev.field_count, ev.fields_source, ev.fields_bytes);
    return header_list_eager(ev.fields, ev.field_count);
}

// The result goes into an owned slot that ev_clear later releases, so `shared` must be a reference
// the event may give up. Null means there is no shared object, and a new one is made from the
// span.
PyObject* maybe_interned(PyObject* shared, ByteSpan s) {
    return shared ? shared : bytes_from_span(s);
}

PyObject* build_request(const EngineEvent& ev, HeaderMode mode) {
    // Allocated without zero-filling: every field is set before tracking.
    auto* r = PyObject_GC_New(RequestObject, g.RequestType);
    if (!r) return nullptr;
    PyObject* self = reinterpret_cast<PyObject*>(r);
    // PyObject_GC_New leaves the memory uninitialised, so all seven owned slots must be null
    // before tracking. Otherwise a collection started by an allocation below, or the cleanup at
    // fail, would follow stray pointers. A new owned member has to be added here too.
    r->method = r->target = r->path = r->query = nullptr;
    r->protocol = r->http_version = r->headers = nullptr;
    PyObject_GC_Track(self);
    r->stream_id = ev.stream_id;
    // Stored without taking a reference, which matches the Bool kind in kRequest: ev_clear leaves
    // these two slots alone.
    r->expect_continue = ev.expect_continue ? Py_True : Py_False;
    r->end_stream = ev.end_stream ? Py_True : Py_False;
    if (!(r->method = maybe_interned(intern_method(ev.method), ev.method))) goto fail;
    if (!(r->target = bytes_from_span(ev.target))) goto fail;
    // Compares the position and length of the spans, not their contents. When the path is the
    // whole target, both attributes share one bytes object and the second copy is saved.
    if (ev.path.ptr == ev.target.ptr && ev.path.len == ev.target.len)
        r->path = Py_NewRef(r->target);
    else if (!(r->path = bytes_from_span(ev.path)))
        goto fail;
    if (!(r->query = ev.query.len == 0 ? empty_bytes() : bytes_from_span(ev.query))) goto fail;
    // has_protocol decides, not the length, so a missing protocol becomes None while one that is
    // present but empty is still converted from its span.
    if (!(r->protocol = ev.has_protocol ? bytes_from_span(ev.protocol) : Py_NewRef(Py_None)))
        goto fail;
    if (!(r->http_version = maybe_interned(intern_version(ev.version), ev.version))) goto fail;
    if (!(r->headers = headers_object(ev, mode))) goto fail;
    return self;
fail:
    // Drops the only reference, so ev_dealloc runs and releases whatever slots were filled before
    // the failure.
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
    // data_event_from_bytes takes its own reference, so this one is dropped whether or not the
    // event could be made.
    Py_DECREF(bytes);
    return r;
}

PyObject* build_end_of_message(const EngineEvent& ev) {
    auto* r = alloc_event<EndOfMessageObject>(g.EndOfMessageType);
    if (!r) return nullptr;
    r->stream_id = ev.stream_id;
    // Trailers take no header mode and are built eagerly each time. With no fields the member is
    // an empty list, not None.
    if (!(r->trailers = header_list_eager(ev.fields, ev.field_count))) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* build_rst_stream(const EngineEvent& ev) {
    auto* r = alloc_event<RstStreamObject>(g.RstStreamType);
    if (!r) return nullptr;
    // The || stops at the first failure, so no second conversion runs with an exception already
    // pending.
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
    // The debug bytes come from the event's general data span, the same field that Data and Ping
    // events use for their payload.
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
    // The event takes over the list before it is filled, so the decref at fail frees both. Entries
    // not yet set are null, which list deallocation accepts.
    r->params = list;
    for (uint64_t i = 0; i < ev.settings_count; i++) {
        // The casts matter because the values pass through varargs, where "K" reads exactly an
        // unsigned long long.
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
    // PyBool_FromLong cannot fail, so only the data below needs a check.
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

// In this and the following event specs, the size must come from the same struct whose offsets the
// descriptor holds; with a smaller one, the slots would lie outside the instance.
PyType_Spec request_spec = {"velk.Request", sizeof(RequestObject), 0, kEventFlags,
                            kEventSlots<kRequest>};
PyType_Spec response_spec = {"velk.Response", sizeof(ResponseObject), 0, kEventFlags,
                             kEventSlots<kResponse>};
PyType_Spec data_spec = {"velk.Data", sizeof(DataObject), 0, kEventFlags, kEventSlots<kData>};
PyType_Spec end_of_message_spec = {"velk.EndOfMessage", sizeof(EndOfMessageObject), 0, kEventFlags,
                                   kEventSlots<kEndOfMessage>};
PyType_Spec rst_stream_spec = {"velk.RstStream", sizeof(RstStreamObject), 0, kEventFlags,
                               kEventSlots<kRstStream>};
PyType_Spec go_away_spec = {"velk.GoAway", sizeof(GoAwayObject), 0, kEventFlags,
                            kEventSlots<kGoAway>};
PyType_Spec settings_spec = {"velk.Settings", sizeof(SettingsObject), 0, kEventFlags,
                             kEventSlots<kSettings>};
PyType_Spec ping_spec = {"velk.Ping", sizeof(PingObject), 0, kEventFlags, kEventSlots<kPing>};
PyType_Spec window_update_spec = {"velk.WindowUpdate", sizeof(WindowUpdateObject), 0, kEventFlags,
                                  kEventSlots<kWindowUpdate>};
// The two sentinel types are bare objects with no members, so they need no collector support. With
// no slots of their own they inherit comparison by identity from object.
PyType_Spec need_data_spec = {"velk.NeedData", sizeof(PyObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                  Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              sentinel_slots};
PyType_Spec connection_closed_spec = {"velk.ConnectionClosed", sizeof(PyObject), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                          Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                      sentinel_slots};

// PyList_New leaves n null entries, and PyList_SET_ITEM fills them without a check while taking
// over each tuple's reference. If a tuple fails, dropping the list releases those already stored.
// Zero fields give an empty list.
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

// Wraps an existing bytes object without copying its contents. The caller keeps its own reference,
// on success and on failure.
PyObject* data_event_from_bytes(PyObject* bytes, uint64_t stream_id) {
    auto* r = alloc_event<DataObject>(g.DataType);
    if (!r) return nullptr;
    r->data = Py_NewRef(bytes);
    r->stream_id = stream_id;
    return reinterpret_cast<PyObject*>(r);
}

PyObject* event_from_engine(const EngineEvent& ev, HeaderMode mode) {
    // There is no default case, so a compiler can warn about an event kind that has none here. A
    // value outside the enumerators falls through to the SystemError below.
    switch (ev.kind) {
    case EventKind::NeedData:
        // The sentinels are shared objects, yet the caller gets a new reference, so it can release
        // the result in the same way as a freshly built event.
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
