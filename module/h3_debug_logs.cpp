/*
 * Pushes debugging text from an HTTP/3 connection into Python objects by calling their `write`
 * method. h3_debug_logs_flush is the way in: secrets go through key_log_flush, transport records
 * through qlog_flush, and both end in write_or_drop. A failed write nulls the stored reference,
 * which later flushes test, so that log stays off. The `secrets_logged` bits carry from one flush
 * to the next which labels are done.
 */
#include "module/h3_debug_logs.h"

#include "common/hex.h"
#include "crypto/crypto.h"
#include "h3conn/h3conn.h"
#include "quic/connection.h"
#include "quic_tls/key_log.h"

#include <cstdio>
#include <cstring>

namespace velk {

namespace {

// "LABEL <random> <secret>\n" into `line` (at least 160 bytes); its length.
size_t key_log_line(char* line, const char* label, ByteSpan random, const uint8_t* secret) {
    const size_t label_len = std::strlen(label);
    char* at = line;
    std::memcpy(at, label, label_len);
    at += label_len;
    *at++ = ' ';
    at = hex_encode(at, random);
    *at++ = ' ';
    at = hex_encode(at, ByteSpan(secret, 32));
    *at++ = '\n';
    return size_t(at - line);
}

// Writes `text` to `*log`; on failure the error goes to the unraisable hook
// and the log is dropped. False when it failed.
bool write_or_drop(PyObject** log, PyObject* text) {
    // A null `text` is a failed conversion with its exception set, so it takes the same path as a
    // raising write.
    PyObject* result = text ? PyObject_CallMethod(*log, "write", "O", text) : nullptr;
    if (result) {
        Py_DECREF(result);
        return true;
    }
    PyErr_WriteUnraisable(*log);
    Py_CLEAR(*log);
    return false;
}

void key_log_flush(H3Storage& st, const QuicConnection& q) {
    KeyLogEntry entries[kKeyLogLabels];
    ByteSpan random;
    const size_t n = q.client_hs ? client_handshake_key_log(*q.client_hs, entries, &random)
                                 : server_handshake_key_log(*q.server_hs, entries, &random);
    for (size_t i = 0; i < n; i++) {
        // One bit per label: label value 2 gives 1 << 2 = 4. The bit is set only after a
        // successful write.
        const uint8_t bit = uint8_t(1u << unsigned(entries[i].label));
        if (st.secrets_logged & bit) continue;
        char line[160];
        const size_t len =
            key_log_line(line, key_log_label_name(entries[i].label), random, entries[i].secret);
        PyObject* text = PyUnicode_FromStringAndSize(line, Py_ssize_t(len));
        secure_zero(line, sizeof line);
        const bool written = write_or_drop(&st.secrets_log, text);
        Py_XDECREF(text);
        // The log is null by now, so the remaining entries have nowhere to go.
        if (!written) return;
        st.secrets_logged |= bit;
    }
}

void qlog_flush(H3Storage& st) {
    const ByteSpan records = quic_qlog_pending(h3conn_transport(*st.conn));
    if (records.empty()) return;
    // The records are ASCII (quic/qlog.h escapes everything else).
    PyObject* text = PyUnicode_DecodeASCII(reinterpret_cast<const char*>(records.ptr),
                                           Py_ssize_t(records.len), "strict");
    // Clearing must follow the decode, which copies the bytes `records` points at. It happens even
    // when decoding or writing fails.
    h3conn_qlog_clear(*st.conn);
    write_or_drop(&st.qlog, text);
    Py_XDECREF(text);
}

} // namespace

bool h3_log_option_check(PyObject* option, const char* message) {
    if (option == Py_None) return true;
    PyObject* write = nullptr;
    if (PyObject_GetOptionalAttrString(option, "write", &write) < 0) return false;
    const bool callable = write && PyCallable_Check(write);
    Py_XDECREF(write);
    if (callable) return true;
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

void h3_debug_logs_flush(ConnectionObject* c) {
    if (c->tag != ProtocolTag::Http3 || !c->engine) return;
    H3Storage& st = c->storage.h3;
    if ((!st.secrets_log && !st.qlog) || !h3conn_has_transport(*st.conn)) return;
    // Python code must not run with an exception pending. Null here means there was none, and
    // setting null back is harmless.
    PyObject* raised = PyErr_GetRaisedException();
    if (st.secrets_log) key_log_flush(st, h3conn_transport(*st.conn));
    if (st.qlog) qlog_flush(st);
    PyErr_SetRaisedException(raised);
}

} // namespace velk
