/*
 * Checks a key log object and writes TLS secrets to it, one line per label. h3_key_log_flush
 * collects the handshake's entries, skips those whose bit is set in `secrets_logged`, and formats
 * the rest through key_log_line and hex_into. The first failed write drops the log, which turns
 * later flushes into no-ops.
 */
#include "module/h3_key_log.h"

#include "crypto/crypto.h"
#include "h3conn/h3conn.h"
#include "quic/connection.h"
#include "quic_tls/key_log.h"

#include <cstdio>
#include <cstring>

namespace velk {

namespace {

// Writes two lowercase digits per byte, high half first (0x3f becomes "3f"), with no terminator.
// Returns the position after the last digit so that the caller can go on appending there.
char* hex_into(char* out, ByteSpan bytes) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.len; i++) {
        *out++ = kDigits[bytes.ptr[i] >> 4];
        *out++ = kDigits[bytes.ptr[i] & 15];
    }
    return out;
}

// "LABEL <random> <secret>\n" into `line` (at least 160 bytes); its length.
size_t key_log_line(char* line, const char* label, ByteSpan random, const uint8_t* secret) {
    const size_t label_len = std::strlen(label);
    char* at = line;
    std::memcpy(at, label, label_len);
    at += label_len;
    *at++ = ' ';
    at = hex_into(at, random);
    *at++ = ' ';
    at = hex_into(at, ByteSpan(secret, 32));
    *at++ = '\n';
    return size_t(at - line);
}

} // namespace

bool h3_key_log_check(PyObject* option) {
    if (option == Py_None) return true;
    PyObject* write = nullptr;
    // A missing attribute is not an error here: it leaves `write` null and ends in the TypeError
    // below. A negative result means the lookup itself raised, and that exception is passed on.
    if (PyObject_GetOptionalAttrString(option, "write", &write) < 0) return false;
    const bool callable = write && PyCallable_Check(write);
    Py_XDECREF(write);
    if (callable) return true;
    PyErr_SetString(PyExc_TypeError, "secrets_log must be a writable text file object or None");
    return false;
}

void h3_key_log_flush(ConnectionObject* c) {
    H3Storage& st = c->storage.h3;
    if (!st.secrets_log || !st.conn || !h3conn_has_transport(*st.conn)) return;
    const QuicConnection& q = h3conn_transport(*st.conn);
    KeyLogEntry entries[kKeyLogLabels];
    ByteSpan random;
    // Without a client handshake the server one is dereferenced, so one of the two must exist once
    // there is a transport.
    const size_t n = q.client_hs ? client_handshake_key_log(*q.client_hs, entries, &random)
                                 : server_handshake_key_log(*q.server_hs, entries, &random);
    for (size_t i = 0; i < n; i++) {
        const uint8_t bit = uint8_t(1u << unsigned(entries[i].label));
        if (st.secrets_logged & bit) continue;
        char line[160];
        const size_t len =
            key_log_line(line, key_log_label_name(entries[i].label), random, entries[i].secret);
        PyObject* text = PyUnicode_FromStringAndSize(line, Py_ssize_t(len));
        secure_zero(line, sizeof line);
        PyObject* result = text ? PyObject_CallMethod(st.secrets_log, "write", "O", text) : nullptr;
        Py_XDECREF(text);
        if (!result) {
            PyErr_WriteUnraisable(st.secrets_log);
            Py_CLEAR(st.secrets_log);
            return;
        }
        Py_DECREF(result);
        // Set last, so a label counts as logged only once its write has returned.
        st.secrets_logged |= bit;
    }
}

} // namespace velk
