// The HTTP/3 connection surface: the H3Connection methods and next_event.
// Every method holds the connection's critical section for its whole call,
// checks the object and its arguments, and only then turns to the QUIC
// HTTP/3 connection (h3conn/h3conn.h). A server has no transport before its
// first datagram; the read-only methods then give their "nothing yet"
// answers and the others raise LocalProtocolError. Message and stream
// methods are in module/h3_streams.cpp.
#include "module/connection.h"

#include "crypto/crypto.h"
#include "h3conn/h3conn.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/events.h"
#include "module/globals.h"
#include "module/h3_debug_logs.h"
#include "module/h3_records.h"
#include "module/h3_streams.h"
#include "module/lock.h"
#include "module/method_cast.h"
#include "module/stream.h"
#include "module/ticket_store.h"
#include "quic/connection.h"
#include "quic_tls/tickets.h"
#include "quic_tls/transport_params.h"

#include <cstdint>
#include <cstring>

namespace velk {

namespace {

// A QUIC variable-length integer spends two of its 64 bits on its own length, which leaves 62 for
// the value. Stream ids, the shutdown id and close error codes are compared with this before they
// reach the engine, so 2^62 - 1 passes and 2^62 is refused.
constexpr uint64_t kMaxVarint = (uint64_t(1) << 62) - 1;

// Default message of H3Call::check. Methods that name themselves in the error pass their own text
// instead.
const char kOnlyHttp3[] = "this method exists only on an HTTP/3 connection";

// The null result lets a method set the exception and leave in one statement, `return
// local_error(...)`. value_error below works the same way for arguments that are wrong whatever
// the state of the connection.
PyObject* local_error(const char* message) {
    PyErr_SetString(g.LocalProtocolError, message);
    return nullptr;
}

PyObject* value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

// One H3Connection method call: holds the connection's critical section.
struct H3Call {
    ConnectionObject* c;
    // A destructor's body runs before the members are destroyed, so the log flush in ~H3Call still
    // happens inside the critical section and the lock is released after it. Moving the flush out
    // of the destructor body, or ending the lock earlier, would let another thread use the
    // connection while its logs are read.
    ObjectLock lock;
    // The constructor only locks; it examines nothing. Each method therefore has to call check()
    // before conn(), quic() or any helper built on them.
    explicit H3Call(PyObject* self) : c(as_conn(self)), lock(self) {}
    // What the call produced reaches the caller's logs.
    ~H3Call() { h3_debug_logs_flush(c); }

    // The object is open and an HTTP/3 connection (`wrong_protocol` is the
    // RuntimeError message otherwise). False with the exception set.
    bool check(const char* wrong_protocol = kOnlyHttp3) const {
        // Openness comes before the protocol, so a closed object gives the error of
        // conn_check_open even when the method would also be wrong for its protocol.
        if (!conn_check_open(c)) return false;
        if (c->tag == ProtocolTag::Http3) return true;
        PyErr_SetString(PyExc_RuntimeError, wrong_protocol);
        return false;
    }

    // Dereferences the pointer without a null test. h3_storage_free sets it to null, so this may
    // be used only after check() has returned true.
    H3Conn& conn() const { return *c->storage.h3.conn; }
    // Only once the transport is known to exist (need_transport or
    // !awaiting_first_datagram).
    const QuicConnection& quic() const { return h3conn_transport(conn()); }

    // A server before its first datagram: no transport yet. (A client's is
    // created with the object.)
    bool awaiting_first_datagram() const { return h3conn_awaiting_first_datagram(conn()); }

    // The transport engine is needed: LocalProtocolError while a server waits
    // for its first datagram. False with the exception set.
    bool need_transport() const { return h3_need_layer(c); }
};

// The bytes conversion of an argument that may be None (empty).
bool bytes_or_none(PyObject* o, ByteSpan& out) {
    // For None or a null pointer `out` is left as it was. The caller must hand in a
    // default-constructed span, which is then the empty value. Code that has to tell None from b''
    // must look at the object itself, as h3_set_endpoint_context does.
    return o == nullptr || o == Py_None || convert_bytes(o, out);
}

// The result of an engine call that returns nothing to Python.
PyObject* quic_result(Error e) {
    // For the errors that mean the same in every method. A method in which one code has a narrower
    // meaning, such as LocalProtocol for a bad connection ID, translates that code first and
    // passes the rest here.
    return send_result(e, raise_quic_error);
}

// An unsigned 64-bit argument; the conversion's own error propagates.
bool to_u64(PyObject* o, uint64_t* out) {
    // The conversion returns the all-ones value on failure, but 2^64 - 1 is also a legitimate
    // argument. Only PyErr_Occurred separates the two. A negative int raises OverflowError and a
    // non-int TypeError, and `out` is not written in either case.
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// ---- datagrams ----------------------------------------------------------------

// The exception of a failed receive_datagram or handle_timeout.
PyObject* raise_receive_error(Error e) {
    // These codes have a meaning particular to incoming data, so they get their own text here.
    // Anything else falls through to the general mapping in raise_quic_error.
    switch (e) {
    case Error::Dropped:
        PyErr_SetString(g.RemoteProtocolError,
                        "the first HTTP/3 datagram must be a long-header Initial");
        return nullptr;
    case Error::Malformed:
        PyErr_SetString(g.RemoteProtocolError, "malformed QUIC Initial packet");
        return nullptr;
    case Error::LocalProtocol:
        return local_error("this HTTP/3 connection has no server configuration");
    // The event queue has to be emptied first: the application takes events with next_event and
    // can then feed data again.
    case Error::Blocked:
        return local_error("drain pending HTTP/3 events before receiving more data");
    default:
        raise_quic_error(e);
        return nullptr;
    }
}

// receive_datagram (one datagram) or, with `Segments`, receive_datagrams (a
// buffer of segments: a segment_size argument after the buffer), with the
// critical sections held. Everything is checked again here: another thread
// may have created the engine in between.
template <bool Segments>
PyObject* receive_locked(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    const char* name = Segments ? "receive_datagrams" : "receive_datagram";
    // The extra segment_size shifts what follows by one. receive_datagram has `now` at index 1 and
    // the peer address at 2; receive_datagrams has them at 2 and 3. The same number is the count
    // of required arguments, so the accepted counts are 1 to 3 and 2 to 4.
    constexpr Py_ssize_t kNow = Segments ? 2 : 1; // index of `now`
    ConnectionObject* c = as_conn(self);
    // On the two-lock path h3_receive has let go of the connection between its own check and this
    // one, so the object may have been closed in the meantime.
    if (!conn_check_open(c)) return nullptr;
    if (c->tag != ProtocolTag::Http3) {
        PyErr_Format(PyExc_RuntimeError, "%s is only valid for an HTTP/3 connection", name);
        return nullptr;
    }
    unsigned long long segment_size = 0, now = 0;
    // The order of the tests matters. arg_count guarantees at least kNow arguments, which is what
    // makes args[1] readable in the segmented form, and `now` is read only when the count shows it
    // is there. The integers passed along are the arguments' positions counted from 1, so index
    // kNow is argument kNow + 1.
    if (!arg_count(name, nargs, kNow, kNow + 2) ||
        (Segments && !arg_u64_mask(name, args[1], 2, &segment_size)) ||
        (nargs > kNow && !arg_u64_mask(name, args[kNow], int(kNow) + 1, &now)))
        return nullptr;
    PyObject* datagram_obj = args[0];
    // The peer address is present only when `now` was given too, since both are positional.
    // Without it None stands in, which becomes an empty span below.
    PyObject* peer_obj = nargs > kNow + 1 ? args[kNow + 1] : Py_None;
    BytesArg datagram; // releases a buffer view on every exit
    if (!convert_bytes_like(datagram_obj, datagram)) return nullptr;
    ByteSpan peer_address;
    if (!bytes_or_none(peer_obj, peer_address)) return nullptr;
    H3Conn& h = *c->storage.h3.conn;
    // Read while a ClientHello is processed (only a connection's first
    // datagrams hold one): this call then holds the module object's section
    // too (see h3_receive).
    IssuedTicketStore* tickets = h3conn_reads_ticket_store(h) ? &issued_tickets() : nullptr;
    size_t done = 0;
    // Either engine call gets null for the ticket store when the connection does not read it,
    // which is also the case in which the module's lock may not be held. The store must not be
    // touched through any other route here.
    Error e = Segments ? h3conn_receive_segments(h, datagram.span, segment_size, now, peer_address,
                                                 tickets, &done)
                       : h3conn_receive(h, datagram.span, now, peer_address, tickets);
    // On the two-lock path no H3Call is alive to flush on exit, so it is done here. It comes
    // before the error test so that what a refused datagram produced is logged as well.
    h3_debug_logs_flush(c);
    if (!ok(e)) return raise_receive_error(e);
    Py_RETURN_NONE;
}

// Receives in one of two ways. The usual one keeps the connection's lock and finishes under it, so
// connections do not contend for the module's lock. While the connection may still read the ticket
// store, the first lock is dropped and both are taken together. receive_locked repeats every check
// because of that gap.
template <bool Segments>
PyObject* h3_receive(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    {
        H3Call call(self);
        if (!call.check(Segments ? "receive_datagrams is only valid for an HTTP/3 connection"
                                 : "receive_datagram is only valid for an HTTP/3 connection"))
            return nullptr;
        if (!h3conn_reads_ticket_store(call.conn()))
            return receive_locked<Segments>(self, args, nargs);
    }
    // The block above has ended, so its H3Call is destroyed and the connection's lock is free
    // again before the pair is taken. Keep that scope: acquiring the pair with the first lock
    // still held would change the locking order.
    ObjectLock2 both(self, g.module);
    return receive_locked<Segments>(self, args, nargs);
}

// Copies the bytes into a new object, so the result stays valid after the engine's buffer is
// cleared or a local buffer goes away. An empty span gives b''. Returns null with MemoryError set
// on failure.
PyObject* bytes_of(ByteSpan b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.ptr), Py_ssize_t(b.len));
}

// Builds the packets for what the sends queued and counts the datagrams to
// drain; with none the connection is idle for now and gives back what it
// need not keep. A failure has closed the connection and queued its
// CONNECTION_CLOSE, which goes out with the rest; the next call reports the
// closed connection. False with MemoryError set.
bool drain_prepare(H3Conn& h, size_t* n) {
    // Only running out of memory stops the drain. Other errors are deliberately passed over here,
    // since the datagrams already queued still have to be handed out.
    if (h3conn_flush(h) == Error::OutOfMemory) {
        PyErr_NoMemory();
        return false;
    }
    *n = quic_outgoing_count(h3conn_transport(h));
    // Done only with nothing queued, after the flush has had its chance to add packets. With
    // datagrams waiting, the caller is about to read them from the connection.
    if (*n == 0) h3conn_release_idle(h);
    return true;
}

// Every queued datagram, oldest first, as bytes or as an OutboundDatagram;
// the queue is emptied only once the whole list is built.
PyObject* drain(H3Conn& h, bool with_addresses) {
    // Reads by index, copies, and clears at the end. If an allocation fails halfway, the list is
    // dropped but the engine's queue is untouched, so the next call returns the same datagrams
    // again and none is lost.
    size_t n = 0;
    if (!drain_prepare(h, &n)) return nullptr;
    const QuicConnection& q = h3conn_transport(h);
    // The exact length is known, so the slots are allocated at once and start out null. The list
    // must not reach Python code until each one is filled. Releasing it half filled is fine,
    // because list deallocation accepts null slots.
    PyObject* list = PyList_New(Py_ssize_t(n));
    if (!list) return nullptr;
    for (size_t i = 0; i < n; i++) {
        const QuicOutgoing o = quic_outgoing_at(q, i);
        PyObject* item =
            with_addresses
                ? outbound_datagram_record(o.data, o.has_peer_address ? &o.peer_address : nullptr)
                : bytes_of(o.data);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference to `item`, so there is no release afterwards.
        PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    h3conn_outgoing_clear(h);
    return list;
}

// Most segments and bytes one segmentation-offload batch carries (the
// kernel's UDP_SEGMENT limits: 64 segments, a 64 KiB datagram).
constexpr size_t kMaxBatchSegments = 64;
// Either limit may end a batch. Datagrams of 1200 bytes meet this one first: 54 of them make
// 64,800 bytes and a 55th would make 66,000. Datagrams of 1000 bytes meet the count first, since
// 64 of them make only 64,000.
constexpr uint64_t kMaxBatchBytes = 65000;

// Every queued datagram, oldest first, grouped into (buffer, segment_size,
// peer_address) batches (quic_outgoing_batch); the queue is emptied only once
// the whole list is built.
PyObject* drain_segmented(H3Conn& h, size_t max_segments) {
    // Like drain, but each list item covers a run of datagrams that are copied back to back into
    // one buffer.
    size_t n = 0;
    if (!drain_prepare(h, &n)) return nullptr;
    const QuicConnection& q = h3conn_transport(h);
    // Starts empty and grows by appending, because only the number of datagrams is known here and
    // not how many batches they will form.
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    // `i` has no step in the loop header; it moves on by the size of the batch at the end of the
    // body. Ten equal datagrams for one peer with max_segments 4 are taken at i = 0, 4 and 8, in
    // batches of 4, 4 and 2. The loop depends on each batch holding at least one datagram.
    for (size_t i = 0; i < n;) {
        QuicOutgoingBatch b;
        const size_t count = quic_outgoing_batch(q, i, max_segments, kMaxBatchBytes, &b);
        // A null source asks for an uninitialised bytes object of that size, which may be written
        // to as long as nothing else has seen it. The copies below have to fill it exactly: the
        // lengths of the `count` datagrams add up to b.bytes.
        PyObject* buf = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(b.bytes));
        if (!buf) {
            Py_DECREF(list);
            return nullptr;
        }
        char* at = PyBytes_AS_STRING(buf);
        for (size_t k = 0; k < count; k++) {
            const ByteSpan d = quic_outgoing_at(q, i + k).data;
            // Segments lie end to end with no separator. The receiver of the tuple recovers the
            // boundaries from segment_size alone, which is why only the last segment of a batch
            // may be shorter.
            std::memcpy(at, d.ptr, d.len);
            at += d.len;
        }
        // The N format gives the reference to `buf` away to the tuple, so neither the success path
        // nor the error path below releases it. O takes a new reference to None. The explicit cast
        // is needed because K reads an unsigned long long from the variable arguments.
        PyObject* item =
            b.has_peer_address
                ? Py_BuildValue("(NKy#)", buf, static_cast<unsigned long long>(b.segment_size),
                                reinterpret_cast<const char*>(b.peer_address.ptr),
                                Py_ssize_t(b.peer_address.len))
                : Py_BuildValue("(NKO)", buf, static_cast<unsigned long long>(b.segment_size),
                                Py_None);
        // `item` may be null here when building the tuple failed, hence the XDECREF.
        if (!item || PyList_Append(list, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        // Unlike PyList_SET_ITEM, PyList_Append takes a reference of its own, so the one held here
        // has to be given up.
        Py_DECREF(item);
        i += count;
    }
    h3conn_outgoing_clear(h);
    return list;
}

PyObject* h3_data_to_send_segmented(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    H3Call call(self);
    if (!call.check("data_to_send_segmented is only valid for an HTTP/3 connection"))
        return nullptr;
    long max_segments = long(kMaxBatchSegments);
    if (!arg_count("data_to_send_segmented", nargs, 0, 1) ||
        (nargs > 0 && !arg_long(args[0], &max_segments)))
        return nullptr;
    // Tested while the value is still signed. Converted first, -1 would become a huge size_t. The
    // test also precedes the answer for a waiting server, so a bad argument is reported whether or
    // not there is anything to send.
    if (max_segments < 1 || max_segments > long(kMaxBatchSegments)) {
        PyErr_SetString(PyExc_ValueError, "max_segments must be between 1 and 64");
        return nullptr;
    }
    if (call.awaiting_first_datagram()) return PyList_New(0);
    return drain_segmented(call.conn(), size_t(max_segments));
}

PyObject* h3_data_to_send(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (call.awaiting_first_datagram()) return PyList_New(0);
    // The plain form leaves out each datagram's peer address. A caller that probes or serves more
    // than one path needs data_to_send_with_addresses instead.
    return drain(call.conn(), false);
}

PyObject* h3_data_to_send_with_addresses(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check("data_to_send_with_addresses is only valid for an HTTP/3 connection"))
        return nullptr;
    PyObject *data_name, *peer_name;
    // Prepared before anything is drained, so that a failure to get the record class or its field
    // names is raised while the queue is still intact and no packets have been built. It also
    // precedes the empty answer, so a waiting server reports the same failure.
    if (!results_class(ResultClass::OutboundDatagram) ||
        !outbound_datagram_names(&data_name, &peer_name))
        return nullptr;
    if (call.awaiting_first_datagram()) return PyList_New(0);
    return drain(call.conn(), true);
}

// The handshake as the transport sees it: (complete, confirmed, ALPN); the
// ALPN is empty until the handshake completes.
PyObject* h3_handshake_state(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    // A tuple of the usual shape, so callers can unpack it without asking first whether a datagram
    // has arrived. The y# format with length 0 gives b''.
    if (call.awaiting_first_datagram()) return Py_BuildValue("(OOy#)", Py_False, Py_False, "", 0);
    const QuicConnection& q = call.quic();
    const ByteSpan alpn = quic_alpn(q);
    // The y# format turns a null pointer into None rather than b''. An empty ALPN may have no
    // pointer, so a literal takes its place and the third element is bytes in every case.
    return Py_BuildValue("(OOy#)", quic_handshake_complete(q) ? Py_True : Py_False,
                         quic_handshake_confirmed(q) ? Py_True : Py_False,
                         alpn.len ? reinterpret_cast<const char*>(alpn.ptr) : "",
                         Py_ssize_t(alpn.len));
}

// Resumption as the handshake settled it: (PSK accepted, 0-RTT accepted);
// both false until known.
PyObject* h3_resumption_state(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (call.awaiting_first_datagram()) return Py_BuildValue("(OO)", Py_False, Py_False);
    const QuicConnection& q = call.quic();
    // Which handshake object exists tells the role: a server has server_hs, and otherwise
    // client_hs is used without a further test. The server knows which PSK it selected, while the
    // client knows whether its offer was accepted.
    const bool psk = q.server_hs ? q.server_hs->psk_selected : q.client_hs->psk_accepted;
    // The two answers are separate because a PSK can be accepted while 0-RTT is refused.
    return Py_BuildValue("(OO)", psk ? Py_True : Py_False,
                         quic_early_data_accepted(q) ? Py_True : Py_False);
}

// What loss recovery counted (sent, lost, resent, spurious losses, stream
// bytes received twice): a dict of ints, for tests and benchmarks; empty
// before a server's first datagram.
PyObject* h3_recovery_stats(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    // The dictionary has no keys at all at this stage, so a caller has to allow for missing
    // counters rather than expect zeros.
    if (call.awaiting_first_datagram()) return PyDict_New();
    const QuicRecoveryStats& st = call.quic().stats;
    // Variable arguments are not converted to what the format expects, and uint64_t may be a
    // different type from the unsigned long long that K reads, so each counter is cast. Each sK
    // pair in the format must match one name and one value; adding a counter means changing both.
    return Py_BuildValue("{sKsKsKsKsKsKsKsKsKsK}", "packets_sent",
                         (unsigned long long)st.packets_sent, "packets_lost",
                         (unsigned long long)st.packets_lost, "bytes_lost",
                         (unsigned long long)st.bytes_lost, "stream_bytes_resent",
                         (unsigned long long)st.stream_bytes_resent, "stream_bytes_received_twice",
                         (unsigned long long)st.stream_bytes_received_twice, "congestion_events",
                         (unsigned long long)st.congestion_events, "spurious_losses",
                         (unsigned long long)st.spurious_losses, "congestion_undone",
                         (unsigned long long)st.congestion_undone, "persistent_congestion",
                         (unsigned long long)st.persistent_congestion, "probe_timeouts",
                         (unsigned long long)st.probe_timeouts);
}

// The receive windows as auto-tuning left them: the connection's, and the
// largest any stream's grew to.
PyObject* h3_flow_windows(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (call.awaiting_first_datagram()) return PyDict_New();
    const QuicStreams& s = call.quic().streams;
    // The windows are current values and not totals. largest_stream is a maximum over streams, so
    // it does not say which stream reached it.
    return Py_BuildValue("{sKsK}", "connection", (unsigned long long)s.window, "largest_stream",
                         (unsigned long long)s.largest_stream_window);
}

// ---- endpoint context and connection IDs ------------------------------------------

PyObject* h3_set_endpoint_context(PyObject* self, PyObject* args) {
    // Arguments are converted first, then the state of the connection is tested, then the lengths.
    // The context is filled in completely before it is handed over, so a refused call leaves the
    // connection as it was.
    H3Call call(self);
    if (!call.check("endpoint context is only valid for an HTTP/3 connection")) return nullptr;
    PyObject* scid_obj;
    PyObject* odcid_obj = Py_None;
    int address_validated = 0;
    // The p format accepts any object and stores its truth value as 0 or 1. The O results are
    // borrowed from the argument tuple.
    if (!PyArg_ParseTuple(args, "O|Op:_set_endpoint_context", &scid_obj, &odcid_obj,
                          &address_validated))
        return nullptr;
    ByteSpan scid, odcid;
    if (!convert_bytes(scid_obj, scid) || !bytes_or_none(odcid_obj, odcid)) return nullptr;
    // Refuses a client, and a server that is no longer fresh: the connection IDs have to be
    // settled before the first Initial is processed with them.
    if (!h3conn_accepts_endpoint_context(call.conn()))
        return local_error("endpoint context requires a fresh HTTP/3 server connection");
    // 20 bytes is the longest connection ID in QUIC version 1. An empty one is refused because an
    // endpoint could not tell connections apart by it.
    if (scid.len < 1 || scid.len > 20)
        return value_error("server_connection_id must be 1..20 bytes");
    // None means the ID is absent, while b'' counts as given and then fails the minimum below.
    // That minimum is 8 because a client's first Initial must carry a destination connection ID of
    // at least 8 bytes.
    const bool has_odcid = odcid_obj != Py_None;
    if (has_odcid && (odcid.len < 8 || odcid.len > 20))
        return value_error("original_destination_connection_id must be 8..20 bytes");
    H3EndpointContext ctx;
    ctx.present = true;
    connection_id_assign(ctx.server_connection_id, scid);
    ctx.has_original_destination_connection_id = has_odcid;
    if (has_odcid) connection_id_assign(ctx.original_destination_connection_id, odcid);
    ctx.address_validated = address_validated != 0;
    h3conn_set_endpoint_context(call.conn(), ctx);
    Py_RETURN_NONE;
}

PyObject* h3_endpoint_ready(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check("endpoint readiness is only valid for an HTTP/3 connection")) return nullptr;
    // Asked of the HTTP/3 connection and not of its transport, so it needs no special case for a
    // server still waiting for its first datagram.
    return PyBool_FromLong(h3conn_endpoint_ready(call.conn()));
}

PyObject* h3_endpoint_connection_id_generation(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check("endpoint connection ID generation is only valid for an HTTP/3 connection"))
        return nullptr;
    // A server without a transport reports 0, so an endpoint can compare generations from the
    // start without handling None.
    if (call.awaiting_first_datagram()) return PyLong_FromLong(0);
    return PyLong_FromUnsignedLongLong(quic_connection_id_generation(call.quic()));
}

PyObject* h3_endpoint_peer_address(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check("_endpoint_peer_address is only valid for an HTTP/3 connection"))
        return nullptr;
    if (call.awaiting_first_datagram()) Py_RETURN_NONE;
    ByteSpan address;
    // None therefore has two causes: the server has no transport yet, or the transport exists but
    // has no default peer address.
    if (!quic_default_peer_address(call.quic(), &address)) Py_RETURN_NONE;
    return bytes_of(address);
}

PyObject* h3_challenge_path(PyObject* self, PyObject* args) {
    H3Call call(self);
    if (!call.check("challenge_path is only valid for an HTTP/3 connection")) return nullptr;
    PyObject *peer_obj, *data_obj;
    if (!PyArg_ParseTuple(args, "OO:challenge_path", &peer_obj, &data_obj)) return nullptr;
    ByteSpan peer_address, data;
    if (!convert_bytes(peer_obj, peer_address) || !convert_bytes(data_obj, data)) return nullptr;
    // Types are checked before the state and values after it. A waiting server given bytes of the
    // wrong length thus raises LocalProtocolError, and one given something other than bytes raises
    // the conversion's error.
    if (!call.need_transport()) return nullptr;
    if (peer_address.empty()) return value_error("peer_address must not be empty");
    // The data field of a PATH_CHALLENGE frame is exactly 8 bytes, and the peer echoes it in its
    // PATH_RESPONSE. That echo is what ties the answer to this challenge.
    if (data.len != 8) return value_error("path challenge data must be exactly 8 bytes");
    Error e = h3conn_challenge_path(call.conn(), peer_address, data);
    // The length of the address is the caller's input, so this code becomes a ValueError here and
    // does not go through the general mapping.
    if (e == Error::TooLarge) return value_error("peer_address is too long");
    return quic_result(e);
}

PyObject* h3_use_peer_connection_id(PyObject* self, PyObject* arg) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    uint64_t sequence;
    if (!to_u64(arg, &sequence)) return nullptr;
    if (!call.need_transport()) return nullptr;
    // Whatever the engine's reason, a refusal is reported as a problem with the sequence number.
    // The number itself was already known to fit in 64 bits.
    if (!ok(h3conn_use_peer_connection_id(call.conn(), sequence)))
        return value_error("unknown or retired peer connection id sequence");
    Py_RETURN_NONE;
}

PyObject* h3_local_connection_ids(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (!results_class(ResultClass::LocalConnectionId)) return nullptr;
    // A waiting server raises here instead of returning an empty list, unlike the draining
    // methods.
    if (!call.need_transport()) return nullptr;
    const QuicConnection& q = call.quic();
    const size_t n = quic_local_id_count(q);
    PyObject* list = PyList_New(Py_ssize_t(n));
    // `list` in the condition covers two failures: the list could not be allocated, or an item
    // failed and Py_CLEAR set it to null. Either way the loop stops and the null is returned with
    // the exception still set.
    for (size_t i = 0; list && i < n; i++) {
        const QuicLocalId id = quic_local_id_at(q, i);
        PyObject* item = local_connection_id_record(id.sequence, id.connection_id);
        if (!item)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
}

// issue_connection_id and _endpoint_issue_connection_id; only the public
// one refuses a connection that an endpoint manages.
PyObject* issue_connection_id(PyObject* self, PyObject* args, bool from_endpoint) {
    // Shared by both entry points, which differ in the name used in error messages and in the test
    // for an endpoint. The argument order is sequence, ID, token, then the optional
    // retire_prior_to, whose default of 0 retires nothing.
    H3Call call(self);
    if (!call.check()) return nullptr;
    unsigned long long sequence, retire_prior_to = 0;
    PyObject *cid_obj, *token_obj;
    // The K format takes integers modulo 2^64 without an overflow error, so -1 arrives as 2^64 -
    // 1. Whether the numbers make sense for this connection is decided by the engine further down.
    if (!PyArg_ParseTuple(args,
                          from_endpoint ? "KOO|K:_endpoint_issue_connection_id"
                                        : "KOO|K:issue_connection_id",
                          &sequence, &cid_obj, &token_obj, &retire_prior_to))
        return nullptr;
    ByteSpan cid, token;
    if (!convert_bytes(cid_obj, cid) || !convert_bytes(token_obj, token)) return nullptr;
    // An endpoint that manages the connection has to take part in issuing an ID, so the public
    // method sends the caller there. The endpoint itself comes in through the private method and
    // passes this test.
    if (!from_endpoint && call.conn().endpoint.present)
        return local_error("use QuicEndpoint.issue_connection_id() for this connection");
    if (!call.need_transport()) return nullptr;
    // These are the sizes a NEW_CONNECTION_ID frame allows: an ID of 1 to 20 bytes and a token of
    // 16.
    if (cid.len < 1 || cid.len > 20) return value_error("connection_id must be 1..20 bytes");
    if (token.len != 16) return value_error("stateless_reset_token must be exactly 16 bytes");
    Error e = h3conn_issue_connection_id(call.conn(), sequence, cid, token, retire_prior_to);
    // The engine uses one code for several refusals that depend on the arguments together with the
    // connection's state, so a single ValueError lists them all.
    if (e == Error::LocalProtocol)
        return value_error("invalid local connection id sequence, retire_prior_to, value, or "
                           "active connection id limit");
    return quic_result(e);
}

PyObject* h3_issue_connection_id(PyObject* self, PyObject* args) {
    return issue_connection_id(self, args, false);
}

PyObject* h3_endpoint_issue_connection_id(PyObject* self, PyObject* args) {
    return issue_connection_id(self, args, true);
}

PyObject* h3_request_key_update(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (!call.need_transport()) return nullptr;
    // The refusal comes from the engine; the reason is worked out afterwards from the connection's
    // state, which a refused request is expected to leave alone. QUIC allows a key update only
    // after the handshake is confirmed, and another only once the peer has acknowledged a packet
    // sent with the current keys.
    Error e = h3conn_request_key_update(call.conn());
    const QuicConnection& q = call.quic();
    if (e == Error::LocalProtocol) {
        // A closed connection shares the first message. If it is neither unconfirmed nor closed,
        // the remaining reason is an earlier update still waiting for its acknowledgement.
        if (!quic_handshake_confirmed(q) || quic_is_closed(q))
            return local_error("cannot request a key update before 1-RTT keys are available");
        return local_error("cannot request a key update before the previous one is acknowledged");
    }
    return quic_result(e);
}

// ---- requests and streams ---------------------------------------------------------

// (The layer's h3_send_request and h3_consume_data share these methods'
// names: the method table names them by their type.)
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* h3_send_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    // Holds the converted method, target and header fields. It has to live until
    // h3_send_request_call returns, because the fields are passed on as a pointer and a count.
    RequestArgs a;
    if (!convert_request_args(args, nargs, a)) return nullptr;
    if (!call.need_transport()) return nullptr;
    // Receives the Python object itself and not the engine, since the result is a Stream tied to
    // this connection. The version argument is not passed on.
    return h3_send_request_call(self, a.method, a.target, a.fields.fields, size_t(a.fields.len));
}

// Makes a handle from a number alone. It neither needs a transport nor looks the stream up, so a
// handle can be had for a stream that does not exist, and a waiting server can be asked for one.
PyObject* h3_stream(PyObject* self, PyObject* arg) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    int overflow = 0;
    // -1 comes back in three cases: the argument -1, a value outside the signed 64-bit range
    // (`overflow` is set and no exception), and a conversion error (an exception). Only the last
    // returns at once. For example -1 and 2^64 both go on to the range test and give the same
    // ValueError.
    long long id = PyLong_AsLongLongAndOverflow(arg, &overflow);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || id < 0 || uint64_t(id) > kMaxVarint)
        return value_error("stream_id out of range for this connection");
    return stream_new(self, uint64_t(id));
}

PyObject* h3_consume_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    unsigned long long stream_id, length;
    // The count has to be tested first, since both argument slots are read right after it.
    if (!arg_count("consume_data", nargs, 2, 2) ||
        !arg_u64_mask("consume_data", args[0], 1, &stream_id) ||
        !arg_u64_mask("consume_data", args[1], 2, &length))
        return nullptr;
    if (!call.need_transport()) return nullptr;
    return h3_consume_data_call(call.c, stream_id, length);
}

// ---- HTTP/3 control ---------------------------------------------------------------

PyObject* h3_initiate_connection(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    // A client can call this at once because its transport is created with the object. A server
    // has to wait for its first datagram.
    if (!call.need_transport()) return nullptr;
    return h3_initiate_connection_call(call.c);
}

PyObject* h3_peer_settings(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (call.awaiting_first_datagram()) Py_RETURN_NONE;
    return h3_peer_settings_call(call.c);
}

// What the id means depends on the role. A server names a request stream, and ids of
// client-initiated bidirectional streams are multiples of 4, so 8 is accepted while 6, a client's
// unidirectional stream, is refused. A client names a push ID, for which any value up to 2^62 - 1
// passes this test.
PyObject* h3_shutdown(PyObject* self, PyObject* arg) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    uint64_t id;
    if (!to_u64(arg, &id)) return nullptr;
    if (!call.need_transport()) return nullptr;
    // A server names a client-initiated bidirectional stream.
    // The caller's mistake: LocalProtocolError, as for a refused send.
    if (id > kMaxVarint || (!call.conn().is_client && id % 4 != 0))
        return local_error("HTTP/3 protocol error");
    return h3_shutdown_call(call.c, id);
}

PyObject* h3_goaway_received(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    // None covers both a server that has received nothing and a connection whose peer sent no
    // GOAWAY, so it cannot be confused with an id of 0.
    if (call.awaiting_first_datagram()) Py_RETURN_NONE;
    return h3_goaway_received_call(call.c);
}

// ---- timers ---------------------------------------------------------------------

PyObject* h3_next_timeout(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    uint64_t deadline = 0;
    bool armed = false;
    // Called without asking for a transport, so a waiting server gets an answer too. Working out
    // the deadline can run out of memory, which is raised and not reported as an unarmed timer.
    if (h3conn_next_timeout(call.conn(), &deadline, &armed) == Error::OutOfMemory)
        return PyErr_NoMemory();
    // `armed` is kept apart from the deadline because 0 is a possible time. None tells the caller
    // that there is nothing to wait for.
    if (!armed) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(deadline);
}

PyObject* h3_handle_timeout(PyObject* self, PyObject* arg) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    uint64_t now;
    if (!to_u64(arg, &now)) return nullptr;
    // Goes to the connection without need_transport, so a server still waiting for its first
    // datagram may call it. Failures share the mapping of receive_datagram, which covers the
    // errors both can give.
    Error e = h3conn_handle_timeout(call.conn(), now);
    if (!ok(e)) return raise_receive_error(e);
    Py_RETURN_NONE;
}

PyObject* h3_idle_timed_out(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    // Without a transport there is no idle timer that could have run out. False here means not
    // closed for this reason; the connection may still be closed for another, which close_info
    // tells.
    if (call.awaiting_first_datagram()) Py_RETURN_FALSE;
    return PyBool_FromLong(quic_idle_timed_out(call.quic()));
}

PyObject* h3_handshake_timed_out(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (call.awaiting_first_datagram()) Py_RETURN_FALSE;
    return PyBool_FromLong(quic_handshake_timed_out(call.quic()));
}

// ---- closing ----------------------------------------------------------------------

PyObject* h3_is_closed(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    // This is about the QUIC connection, which can be closed while the Python object is still
    // open. check() tests the object, so a connection closed by its peer still answers here.
    if (call.awaiting_first_datagram()) Py_RETURN_FALSE;
    return PyBool_FromLong(quic_is_closed(call.quic()));
}

PyObject* h3_close(PyObject* self, PyObject* args, PyObject* kwargs) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    static const char* kwlist[] = {"app", "error_code", "reason", nullptr};
    PyObject* app_obj = Py_None;
    unsigned long long error_code = 0;
    PyObject* reason_obj = Py_None;
    // Every argument is optional, and None for `app` or `reason` means the default. error_code is
    // read by K without an overflow error, so -1 becomes 2^64 - 1 and is caught by the range test
    // below.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OKO:close", const_cast<char**>(kwlist),
                                     &app_obj, &error_code, &reason_obj))
        return nullptr;
    int app = 1;
    // The truth test can run Python code and fail, which gives -1. The assignment inside the
    // condition lets that failure return with its exception set, while 0 and 1 are kept in `app`.
    if (app_obj != Py_None && (app = PyObject_IsTrue(app_obj)) < 0) return nullptr;
    if (error_code > kMaxVarint)
        return value_error("error_code must fit in QUIC's 62-bit integer range");
    ByteSpan reason;
    if (!bytes_or_none(reason_obj, reason)) return nullptr;
    if (!call.need_transport()) return nullptr;
    // What the application sent before closing goes out before the close.
    return quic_result(h3conn_close(call.conn(), app != 0, error_code, reason));
}

PyObject* h3_close_info(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (!results_class(ResultClass::CloseInfo)) return nullptr;
    if (call.awaiting_first_datagram()) Py_RETURN_NONE;
    const QuicConnection& q = call.quic();
    // Each cause maps to one of the strings in the last field. Leaving the switch with break means
    // there is nothing to report and gives None.
    switch (quic_close_cause(q)) {
    case QuicCloseCause::Open:
        break;
    case QuicCloseCause::Peer: {
        // Not tested for null: the cause Peer is taken to mean that the peer's close frame was
        // recorded.
        const QuicPeerClose* peer = quic_peer_close(q);
        return close_info_record(peer->error_code, peer->reason.span(), peer->application, "peer");
    }
    case QuicCloseCause::Local: {
        const QuicLocalClose* local = quic_local_close(q);
        if (!local) break; // every local close is recorded; nothing to say otherwise
        return close_info_record(local->error_code, local->reason.span(), local->application,
                                 "local");
    }
    // No frame carried these: no code, no reason.
    case QuicCloseCause::IdleTimeout:
        return close_info_record(0, ByteSpan(), false, "idle_timeout");
    case QuicCloseCause::HandshakeTimeout:
        return close_info_record(0, ByteSpan(), false, "handshake_timeout");
    case QuicCloseCause::StatelessReset:
        return close_info_record(0, ByteSpan(), false, "stateless_reset");
    }
    Py_RETURN_NONE;
}

PyObject* h3_peer_transport_parameters(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (call.awaiting_first_datagram()) Py_RETURN_NONE;
    const TransportParameterSet* peer = quic_peer_transport_parameters(call.quic());
    // The second way to get None: the transport exists but the peer's parameters are not
    // authenticated yet.
    if (!peer) Py_RETURN_NONE;
    ByteBuffer out;
    // Encodes only the parameters that may be remembered for 0-RTT, not everything the peer sent.
    // `out` is local, so the bytes are copied into the result before it is destroyed. Running out
    // of memory is the one failure expected here.
    if (!ok(encode_remembered_transport_parameters(*peer, out))) return PyErr_NoMemory();
    return bytes_of(out.span());
}

// ---- session tickets and address tokens ---------------------------------------------

PyObject* h3_send_session_ticket(PyObject* self, PyObject* args) {
    // Works in stages: check the fields, let the connection queue the ticket and derive its PSK,
    // record it in the shared store, then return the PSK. The record comes after the send because
    // it needs the PSK and must not exist for a ticket that was refused.
    H3Call call(self);
    if (!call.check()) return nullptr;
    PyObject* ticket_obj;
    unsigned long long lifetime = 0, age_add = 0;
    PyObject* nonce_obj = Py_None;
    PyObject* extensions_obj = Py_None;
    PyObject* max_early_obj = Py_None;
    PyObject* now_obj = Py_None;
    if (!PyArg_ParseTuple(args, "O|KKOOOO:send_session_ticket", &ticket_obj, &lifetime, &age_add,
                          &nonce_obj, &extensions_obj, &max_early_obj, &now_obj))
        return nullptr;
    // K does not report overflow, so -1 arrives as 2^64 - 1 and is refused here. Past this test
    // the casts to uint32_t below lose nothing.
    if (lifetime > 0xFFFFFFFFull || age_add > 0xFFFFFFFFull)
        return value_error("lifetime and age_add must fit in uint32");
    // 604800 seconds is 7 × 24 × 3600, the seven days TLS 1.3 allows at most.
    if (lifetime > kMaxTicketLifetime)
        return value_error("lifetime must be at most 604800 seconds (RFC 8446 4.6.1)");
    TicketToSend t;
    t.lifetime = uint32_t(lifetime);
    t.age_add = uint32_t(age_add);
    if (!convert_bytes(ticket_obj, t.ticket) || !bytes_or_none(nonce_obj, t.nonce) ||
        !bytes_or_none(extensions_obj, t.extensions))
        return nullptr;
    // None and 0 both leave 0-RTT off. Any other number only switches it on, so 1 and 16384 have
    // the same effect.
    if (max_early_obj != Py_None) {
        uint64_t max_early;
        if (!to_u64(max_early_obj, &max_early)) return nullptr;
        if (max_early > 0xFFFFFFFFull) return value_error("max_early_data_size must fit in uint32");
        // RFC 9001 §4.6.1: QUIC allows 0-RTT with 0xffffffff or not at all.
        t.allow_early_data = max_early != 0;
    }
    uint64_t issued_at = 0;
    // An explicit time is converted before the transport is asked for, so a wrong type is reported
    // first. The default has to wait until after need_transport, because it is read from the
    // transport's own clock.
    if (now_obj != Py_None && !to_u64(now_obj, &issued_at)) return nullptr;
    if (!call.need_transport()) return nullptr;
    if (now_obj == Py_None) issued_at = call.quic().now;
    static const char kRefused[] = "cannot send a TLS session ticket before the HTTP/3 server "
                                   "handshake is confirmed, or the ticket fields are invalid";
    // Filled by the engine and then used twice, for the store and for the result. It is secret key
    // material, hence the wiping after use.
    uint8_t psk[32];
    Error e = h3conn_send_session_ticket(call.conn(), t, psk);
    if (e == Error::LocalProtocol) return local_error(kRefused);
    if (!ok(e)) return quic_result(e);
    {
        // Every server connection of the process may accept it from now on
        // (a ticket with lifetime 0 is not kept).
        ObjectLock store_lock(g.module);
        // Not tested for null: the send has succeeded, and only a server's handshake can send a
        // ticket. The terms recorded with the ticket come from this handshake and the issue time,
        // and are what a later connection is compared with.
        const ServerHandshake& hs = *call.quic().server_hs;
        e = ticket_store_record(issued_tickets(), t, server_handshake_ticket_terms(hs, issued_at),
                                psk);
    }
    if (!ok(e)) {
        secure_zero(psk, sizeof psk);
        return PyErr_NoMemory(); // ticket fields were checked: only memory can fail here
    }
    // The copy has to come before the wipe, or the caller would get 32 zero bytes. If the
    // allocation fails, `out` is null, the array is wiped all the same, and the null is returned
    // with MemoryError set.
    PyObject* out = bytes_of(ByteSpan(psk, sizeof psk));
    // secure_zero is used because a compiler may drop an ordinary memset on an array that is not
    // read again.
    secure_zero(psk, sizeof psk);
    return out;
}

PyObject* h3_send_new_token(PyObject* self, PyObject* arg) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    ByteSpan token;
    if (!convert_bytes(arg, token)) return nullptr;
    if (!call.need_transport()) return nullptr;
    static const char kRefused[] = "cannot send a NEW_TOKEN before the HTTP/3 server handshake is "
                                   "confirmed, or the token is empty";
    Error e = h3conn_send_new_token(call.conn(), token);
    // An empty token passes the bytes conversion and is refused by the engine with the same code
    // as a connection in the wrong state, so one message names both.
    if (e == Error::LocalProtocol) return local_error(kRefused);
    return quic_result(e);
}

PyObject* h3_session_tickets(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (!results_class(ResultClass::SessionTicket)) return nullptr;
    // Settles the server case before quic() is used. From here on the connection is a client's,
    // whose transport exists from the start, so no test for a first datagram is needed.
    if (!call.conn().is_client) return PyList_New(0); // a server receives none
    const ReceivedTickets* tickets = quic_received_tickets(call.quic());
    // The pointer is null when there are no tickets to read; the count is then 0 and the loop does
    // not touch it.
    const size_t n = tickets ? tickets->count : 0;
    PyObject* list = PyList_New(Py_ssize_t(n));
    // Stops as soon as `list` is null, whether its allocation failed or Py_CLEAR dropped it after
    // a failed item.
    for (size_t i = 0; list && i < n; i++) {
        PyObject* item = session_ticket_record(tickets->entries[i]);
        if (!item)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
}

PyObject* h3_validation_tokens(PyObject* self, PyObject*) {
    H3Call call(self);
    if (!call.check()) return nullptr;
    if (!call.conn().is_client) return PyList_New(0); // a server receives none
    // Reached only by a client, so the transport is there.
    const QuicConnection& q = call.quic();
    const size_t n = quic_validation_token_count(q);
    PyObject* list = PyList_New(Py_ssize_t(n));
    for (size_t i = 0; list && i < n; i++) {
        // Each token is copied, so the list stays valid whatever the connection does with its
        // tokens later.
        PyObject* item = bytes_of(quic_validation_token_at(q, i));
        if (!item)
            Py_CLEAR(list);
        else
            PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
}

} // namespace

// The first line of each docstring, up to the two dashes, is the signature Python shows for the
// method and has to agree with the parsing above. METH_FASTCALL methods get an argument array and
// a count without keywords, which matches the slash in their signatures; close is the one that
// takes keywords. The casts through FastMethod pick this file's overload where the stream layer
// has a function of the same name. The null entry ends the table and must stay last.
PyMethodDef h3_connection_methods[] = {
    {"receive_datagram", cfunc(h3_receive<false>), METH_FASTCALL,
     "receive_datagram($self, datagram, now=0, peer_address=None, /)\n--\n\n"
     "Feed one received UDP datagram: receive_datagram(datagram, now=0, peer_address=None). "
     "peer_address is an optional opaque bytes key for QUIC path validation and migration."},
    {"consume_data", cfunc(static_cast<FastMethod>(h3_consume_data)), METH_FASTCALL,
     "consume_data($self, stream_id, length, /)\n--\n\n"
     "Acknowledge HTTP/3 DATA payload bytes after the application consumes them: "
     "consume_data(stream_id, length)."},
    {"data_to_send", h3_data_to_send, METH_NOARGS,
     "data_to_send($self, /)\n--\n\n"
     "Return and clear the pending outgoing UDP datagrams as a list of bytes (one per datagram - "
     "QUIC datagram boundaries are semantic)."},
    {"data_to_send_segmented", cfunc(h3_data_to_send_segmented), METH_FASTCALL,
     "data_to_send_segmented($self, max_segments=64, /)\n--\n\n"
     "Return and clear the pending outgoing UDP datagrams grouped for UDP generic segmentation "
     "offload: a list of (buffer, segment_size, peer_address) tuples, each buffer consecutive "
     "datagrams for the same peer address (None when unknown) back to back, every one "
     "segment_size bytes except the last, which may be shorter; at most max_segments (1..64) "
     "datagrams and 65000 bytes per buffer. Send each with socket.sendmsg and a UDP_SEGMENT "
     "control message, or split it at segment_size where the kernel lacks that."},
    {"receive_datagrams", cfunc(h3_receive<true>), METH_FASTCALL,
     "receive_datagrams($self, buffer, segment_size, now=0, peer_address=None, /)\n--\n\n"
     "Feed a buffer of UDP datagrams received together from one peer (a generic receive "
     "offload buffer): consecutive segments of segment_size bytes, the last possibly shorter; "
     "segment_size 0 or at least len(buffer) means one datagram. Each is processed in order as "
     "by receive_datagram; the first error stops the batch and is raised as receive_datagram "
     "raises it (the datagrams before it were processed, those after it are not)."},
    {"data_to_send_with_addresses", h3_data_to_send_with_addresses, METH_NOARGS,
     "data_to_send_with_addresses($self, /)\n--\n\n"
     "Return and clear pending HTTP/3 datagrams with their destination address keys."},
    {"_set_endpoint_context", h3_set_endpoint_context, METH_VARARGS,
     "_set_endpoint_context($self, server_connection_id, original_destination_connection_id=None, "
     "address_validated=False, /)\n--\n\n"
     "Configure endpoint-selected connection IDs before receiving the first Initial."},
    {"_endpoint_ready", h3_endpoint_ready, METH_NOARGS,
     "_endpoint_ready($self, /)\n--\n\n"
     "Whether the endpoint connection authenticated its first Initial."},
    {"_endpoint_connection_id_generation", h3_endpoint_connection_id_generation, METH_NOARGS,
     "_endpoint_connection_id_generation($self, /)\n--\n\n"
     "Return the active local connection ID generation."},
    {"_endpoint_peer_address", h3_endpoint_peer_address, METH_NOARGS,
     "_endpoint_peer_address($self, /)\n--\n\n"
     "Return the authenticated default peer address."},
    {"challenge_path", h3_challenge_path, METH_VARARGS,
     "challenge_path($self, peer_address, data, /)\n--\n\n"
     "Queue a QUIC PATH_CHALLENGE for a peer address: challenge_path(peer_address, data). data "
     "must be 8 unpredictable bytes. Drain with data_to_send_with_addresses."},
    {"use_peer_connection_id", h3_use_peer_connection_id, METH_O,
     "use_peer_connection_id($self, sequence_number, /)\n--\n\n"
     "Switch future QUIC packets to a peer-issued NEW_CONNECTION_ID sequence: "
     "use_peer_connection_id(sequence_number)."},
    {"local_connection_ids", h3_local_connection_ids, METH_NOARGS,
     "local_connection_ids($self, /)\n--\n\n"
     "Return every active local QUIC connection ID and sequence number."},
    {"issue_connection_id", h3_issue_connection_id, METH_VARARGS,
     "issue_connection_id($self, sequence_number, connection_id, stateless_reset_token, "
     "retire_prior_to=0, /)\n--\n\n"
     "Queue a QUIC NEW_CONNECTION_ID for a local CID: issue_connection_id(sequence_number, "
     "connection_id, stateless_reset_token, retire_prior_to=0). Drain with data_to_send."},
    {"_endpoint_issue_connection_id", h3_endpoint_issue_connection_id, METH_VARARGS,
     "_endpoint_issue_connection_id($self, sequence_number, connection_id, "
     "stateless_reset_token, retire_prior_to=0, /)\n--\n\n"
     "Queue a QUIC NEW_CONNECTION_ID owned by QuicEndpoint."},
    {"request_key_update", h3_request_key_update, METH_NOARGS,
     "request_key_update($self, /)\n--\n\n"
     "Advance QUIC 1-RTT send keys. The next application packet carries the new key phase."},
    {"send_request", cfunc(static_cast<FastMethod>(h3_send_request)), METH_FASTCALL,
     "send_request($self, method, target, version, headers, /)\n--\n\n"
     "Open a request stream and return its Stream: send_request(method, target, version, "
     "headers). :authority is derived from a host header; the version arg is ignored."},
    {"stream", h3_stream, METH_O,
     "stream($self, stream_id, /)\n--\n\n"
     "Return a Stream handle for stream_id (the request's stream_id). The handle is the "
     "stream-scoped send surface: send_response / send_data / end_message."},
    {"next_timeout", h3_next_timeout, METH_NOARGS,
     "next_timeout($self, /)\n--\n\n"
     "The next handshake/idle/loss/PTO deadline (same clock as now), or None if no timer is "
     "armed. Until the handshake is confirmed the handshake deadline is always armed."},
    {"handle_timeout", h3_handle_timeout, METH_O,
     "handle_timeout($self, now, /)\n--\n\n"
     "Fire the timer at time now: handle_timeout(now). Closes on the handshake deadline or the "
     "idle timeout, or re-queues probes; drain them with data_to_send."},
    {"initiate_connection", h3_initiate_connection, METH_NOARGS,
     "initiate_connection($self, /)\n--\n\n"
     "Open the control stream and send SETTINGS now (RFC 9114 6.2.1), rather than lazily on the "
     "first response. Idempotent. Drain it with data_to_send."},
    {"is_closed", h3_is_closed, METH_NOARGS,
     "is_closed($self, /)\n--\n\n"
     "Whether the connection has been closed (a CONNECTION_CLOSE sent or received, the "
     "handshake deadline or the idle timeout)."},
    {"idle_timed_out", h3_idle_timed_out, METH_NOARGS,
     "idle_timed_out($self, /)\n--\n\n"
     "Whether the connection was silently closed by the idle timeout (RFC 9000 10.1), as opposed "
     "to a CONNECTION_CLOSE."},
    {"handshake_timed_out", h3_handshake_timed_out, METH_NOARGS,
     "handshake_timed_out($self, /)\n--\n\n"
     "Whether the connection was silently closed because its handshake was not confirmed "
     "within handshake_timeout (10 s by default)."},
    {"send_session_ticket", h3_send_session_ticket, METH_VARARGS,
     "send_session_ticket($self, ticket, lifetime=0, age_add=0, nonce=b'', extensions=b'', "
     "max_early_data_size=None, now=None, /)\n--\n\n"
     "Queue a TLS NewSessionTicket on a confirmed HTTP/3 server connection and return its PSK "
     "when available. lifetime is in seconds, at most 604800; 0 sends a ticket no server of this "
     "process accepts. An empty nonce lets the connection choose one (a counter); a nonce used "
     "before on the connection, like a 65th ticket on it, is refused as an invalid field. "
     "max_early_data_size None or 0 refuses 0-RTT, any other "
     "value allows it (the ticket carries 0xffffffff, RFC 9001 4.6.1). The ticket is kept in "
     "the process-wide store with its issue time, `now` (default: the connection's last time): "
     "every connection of the process must use one clock (for example time.monotonic_ns() // "
     "1000) for tickets to resume across connections. A ticket admits 0-RTT at most once, and "
     "only while the server's ALPN and transport limits are those it was issued with. Drain it "
     "with data_to_send."},
    {"send_new_token", h3_send_new_token, METH_O,
     "send_new_token($self, token, /)\n--\n\n"
     "Queue a QUIC NEW_TOKEN address-validation token from a confirmed HTTP/3 server connection. "
     "Drain it with data_to_send."},
    {"session_tickets", h3_session_tickets, METH_NOARGS,
     "session_tickets($self, /)\n--\n\n"
     "Return received TLS session tickets as a list of velk.SessionTicket (fields: lifetime, "
     "age_add, nonce, ticket, extensions, max_early_data_size, psk)."},
    {"validation_tokens", h3_validation_tokens, METH_NOARGS,
     "validation_tokens($self, /)\n--\n\n"
     "Return NEW_TOKEN address-validation tokens received from the peer for use as "
     "validation_token on a future HTTP/3 client connection."},
    {"close", cfunc(h3_close), METH_VARARGS | METH_KEYWORDS,
     "close($self, /, app=True, error_code=0, reason=b'')\n--\n\n"
     "Send a QUIC CONNECTION_CLOSE: close(app=True, error_code=0, reason=b''). app=True sends an "
     "HTTP/3 application close once 1-RTT keys exist; app=False sends a transport close. Drain "
     "it with data_to_send."},
    {"_recovery_stats", h3_recovery_stats, METH_NOARGS,
     "_recovery_stats($self, /)\n--\n\n"
     "What loss recovery counted over the connection's life, as a dict of ints."},
    {"_flow_windows", h3_flow_windows, METH_NOARGS,
     "_flow_windows($self, /)\n--\n\n"
     "The receive windows as auto-tuning left them, as a dict of ints: connection, and "
     "largest_stream (the largest any stream's window grew to; 0 when none grew)."},
    {"_resumption_state", h3_resumption_state, METH_NOARGS,
     "_resumption_state($self, /)\n--\n\n"
     "Resumption as the handshake settled it: (psk_accepted, early_data_accepted)."},
    {"_handshake_state", h3_handshake_state, METH_NOARGS,
     "_handshake_state($self, /)\n--\n\n"
     "The QUIC handshake as (complete, confirmed, alpn); alpn is b'' until the handshake "
     "completes."},
    {"close_info", h3_close_info, METH_NOARGS,
     "close_info($self, /)\n--\n\n"
     "Why the connection closed, as a velk.results.CloseInfo (fields: error_code, reason, "
     "is_application, cause), or None while it is open. cause is 'peer' (the peer's "
     "CONNECTION_CLOSE), 'local' (ours: close(), or an error velk detected; a close that "
     "sent nothing gives INTERNAL_ERROR 0x01), 'idle_timeout', 'handshake_timeout' or "
     "'stateless_reset' (all with error_code 0 and reason b'')."},
    {"peer_transport_parameters", h3_peer_transport_parameters, METH_NOARGS,
     "peer_transport_parameters($self, /)\n--\n\n"
     "The peer's transport parameters that a client remembers for 0-RTT (RFC 9000 "
     "section 7.4.1: initial_max_data, the three initial_max_stream_data limits, "
     "initial_max_streams_bidi and _uni, active_connection_id_limit), encoded as a "
     "transport parameter list, or None until the peer's parameters are authenticated. "
     "Pass the bytes as remembered_transport_params to a later client resuming with a "
     "ticket from this server. max_datagram_frame_size is not among them: this build "
     "has no DATAGRAM frames."},
    {"peer_settings", h3_peer_settings, METH_NOARGS,
     "peer_settings($self, /)\n--\n\n"
     "The peer's HTTP/3 SETTINGS as a dict (max_field_section_size, qpack_max_table_capacity, "
     "qpack_blocked_streams), or None until its SETTINGS frame has been received."},
    {"shutdown", h3_shutdown, METH_O,
     "shutdown($self, id, /)\n--\n\n"
     "Begin a graceful shutdown: send a GOAWAY. Servers announce the first request stream not "
     "processed; clients announce the first push ID not accepted (RFC 9114 5.2). A later GOAWAY "
     "may only lower the id. Drain it with data_to_send."},
    {"goaway_received", h3_goaway_received, METH_NOARGS,
     "goaway_received($self, /)\n--\n\n"
     "The id of a GOAWAY received from the peer (RFC 9114 5.2), or None - the peer is shutting "
     "down and will not process streams at or above this id."},
    {nullptr, nullptr, 0, nullptr},
};

// Frees the engine before dropping the two log objects, and leaves null behind in each field. It
// takes no lock, so the caller must make sure that no method is still using the connection.
void h3_storage_free(ConnectionObject* c) {
    h3conn_free(c->storage.h3.conn);
    c->storage.h3.conn = nullptr;
    // Py_CLEAR sets the field to null before it releases the reference. Releasing may run Python
    // code, which then finds no pointer to an object on its way out.
    Py_CLEAR(c->storage.h3.secrets_log);
    Py_CLEAR(c->storage.h3.qlog);
    c->engine = nullptr;
}

PyObject* h3_next_event(ConnectionObject* c) {
    // Neither locks nor checks the object, unlike the methods in the table: the caller has to hold
    // the connection's lock and to know that this is an open HTTP/3 connection.
    EngineEvent ev;
    h3conn_next_event(*c->storage.h3.conn, &ev);
    // These two kinds carry no data, so a new reference to a shared object is returned and the
    // caller can compare by identity. All other kinds are turned into an event object of their
    // own.
    if (ev.kind == EventKind::ConnectionClosed) return Py_NewRef(g.CONNECTION_CLOSED);
    if (ev.kind == EventKind::NeedData) return Py_NewRef(g.NEED_DATA);
    return event_from_engine(ev, HeaderMode::Eager);
}

} // namespace velk
