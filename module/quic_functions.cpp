// The stateless module functions that serve a Python-level QuicEndpoint:
// reading the routable prefix of a datagram and building Version Negotiation
// and Retry packets. They read no connection state.
#include "module/quic_functions.h"

#include "quic/protection.h"

#include "common/buffer.h"
#include "module/convert.h"
#include "module/globals.h"
#include "quic/header.h"
#include "quic/stateless.h"

namespace velk {

namespace {

// Converts Python arguments to byte spans, passes them to the QUIC header and packet code, and
// copies what comes back into new Python objects. The two builders check the lengths first, so
// that a caller's mistake raises ValueError with a precise message; a failure of the writer after
// that is reported as MemoryError. Packets are assembled in a local ByteBuffer and copied out by
// bytes_of, so nothing returned refers to it.
PyObject* bytes_of(ByteSpan s) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.ptr), Py_ssize_t(s.len));
}

PyObject* bytes_of(const ByteBuffer& b) {
    return bytes_of(b.span());
}

// Retry Integrity Tag (RFC 9001 §5.8) over the pseudo-packet that
// retry_write builds: the ODCID length byte, the ODCID, then the Retry
// packet without its tag.
Error retry_integrity_tag(ByteSpan pseudo_packet, uint8_t tag[16], void*) {
    // The first byte is a length and must not reach past the end: a value of 8 needs at least 9
    // bytes in all.
    if (pseudo_packet.len < 1 || pseudo_packet.len < 1 + uint64_t(pseudo_packet[0]))
        return Error::Malformed;
    ByteSpan odcid = pseudo_packet.sub(1, pseudo_packet[0]);
    // With an 8-byte ODCID the Retry packet starts at offset 9, after the length byte and the ID.
    ByteSpan retry = pseudo_packet.from(1 + odcid.len);
    // The velk:: prefix is needed: an unqualified name would find this callback first, which hides
    // the function of the same name outside the unnamed namespace.
    return velk::retry_integrity_tag(odcid, retry, tag);
}

} // namespace

PyObject* py_parse_datagram_header(PyObject*, PyObject* datagram) {
    BytesArg arg; // releases the buffer on every exit
    if (!convert_bytes_like(datagram, arg)) return nullptr;
    RoutablePrefix p;
    if (!ok(routable_prefix_read(arg.span, &p))) {
        PyErr_SetString(g.RemoteProtocolError, "malformed QUIC packet header");
        return nullptr;
    }
    // A borrowed reference, so it is not released with the others below.
    PyObject* cls = results_class(ResultClass::DatagramHeader);
    if (!cls) return nullptr;
    PyObject* dcid = bytes_of(p.dcid);
    // Each object is made only if the previous one was, so the first failure leaves the rest null
    // and its exception untouched. Py_XDECREF then copes with however many were created.
    PyObject* scid = dcid ? bytes_of(p.scid) : nullptr;
    PyObject* version = scid ? PyLong_FromUnsignedLong(p.version) : nullptr;
    PyObject* token = version ? bytes_of(p.token) : nullptr;
    PyObject* result = nullptr;
    if (token) {
        // These are passed by position, so their order must match the parameters of the Python
        // class DatagramHeader.
        PyObject* args[] = {
            dcid, scid, version, p.is_long ? Py_True : Py_False, p.is_initial ? Py_True : Py_False,
            token};
        result = PyObject_Vectorcall(cls, args, 6, nullptr);
    }
    Py_XDECREF(dcid);
    Py_XDECREF(scid);
    Py_XDECREF(version);
    Py_XDECREF(token);
    return result;
}

PyObject* py_build_version_negotiation(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // METH_FASTCALL passes a bare array, so the count must be checked before args[0] and args[1]
    // are read.
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "_build_version_negotiation expected 2 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    ByteSpan dcid, scid;
    if (!convert_bytes(args[0], dcid) || !convert_bytes(args[1], scid)) return nullptr;
    if (dcid.len > kMaxConnectionIdLength || scid.len > kMaxConnectionIdLength) {
        PyErr_SetString(PyExc_ValueError, "connection IDs must be at most 20 bytes");
        return nullptr;
    }
    ByteBuffer out;
    if (!ok(version_negotiation_write(out, dcid, scid))) return PyErr_NoMemory();
    return bytes_of(out);
}

PyObject* py_build_retry(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"original_destination_connection_id",
                                   "client_source_connection_id",
                                   "server_source_connection_id",
                                   "token",
                                   "version",
                                   nullptr};
    // Only o_version starts as null. It stays null when the caller omits version, while the other
    // four are required by the format and set by a successful parse.
    PyObject *o_odcid, *o_cscid, *o_sscid, *o_token, *o_version = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:_build_retry",
                                     const_cast<char**>(kwlist), &o_odcid, &o_cscid, &o_sscid,
                                     &o_token, &o_version))
        return nullptr;
    ByteSpan odcid, cscid, sscid, token;
    if (!convert_bytes(o_odcid, odcid) || !convert_bytes(o_cscid, cscid) ||
        !convert_bytes(o_sscid, sscid) || !convert_bytes(o_token, token))
        return nullptr;
    unsigned long long version = 1;
    if (o_version) {
        version = PyLong_AsUnsignedLongLong(o_version);
        // The all-ones value is both a possible argument and the error return, so the exception
        // state decides. A genuine 2**64 - 1 goes on to the version check and is refused there.
        if (version == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    }
    // The first rule broken supplies the message. A 7-byte original ID is refused while 8 and 20
    // pass; the client's ID may be empty, the server's may not.
    const char* bad = nullptr;
    if (version != kQuicVersion1)
        bad = "only QUIC version 1 Retry packets are supported";
    else if (odcid.len < 8 || odcid.len > kMaxConnectionIdLength)
        bad = "original_destination_connection_id must be 8..20 bytes";
    else if (cscid.len > kMaxConnectionIdLength)
        bad = "client_source_connection_id must be at most 20 bytes";
    else if (sscid.len < 1 || sscid.len > kMaxConnectionIdLength)
        bad = "server_source_connection_id must be 1..20 bytes";
    else if (token.empty())
        bad = "token must not be empty";
    if (bad) {
        PyErr_SetString(PyExc_ValueError, bad);
        return nullptr;
    }
    ByteBuffer out;
    // The callback defined above computes the tag once retry_write has laid out the pseudo-packet;
    // the null is its unused context argument.
    Error e = retry_write(out, odcid, cscid, sscid, token, retry_integrity_tag, nullptr);
    if (!ok(e)) return PyErr_NoMemory(); // the arguments were checked above
    return bytes_of(out);
}

} // namespace velk
