/*
 * Keeps one bytes object for each of a fixed set of common HTTP texts and hands out new references
 * to it, which saves an allocation per repeated header. interned_init creates the objects and
 * files them in tables bucketed by length. The intern functions search those tables, and the
 * header object functions fall back to a new bytes object on a miss. Until interned_init has run,
 * the tables are empty and empty_bytes returns null.
 */
#include "module/interned.h"

#include "common/copy.h"
#include "module/process_wide.h"

#include <cstring>
#include <vector>

namespace velk {

namespace {

const char* const kHeaderNames[] = {
    "Host",
    "User-Agent",
    "Accept",
    "Accept-Encoding",
    "Accept-Language",
    "Connection",
    "Content-Type",
    "Content-Length",
    "Cookie",
    "Authorization",
    "Referer",
    "Cache-Control",
    "Origin",
    "Sec-Fetch-Site",
    "Sec-Fetch-Mode",
    "Sec-Fetch-Dest",
    "Upgrade-Insecure-Requests",
    "If-None-Match",
    "If-Modified-Since",
    "Range",
    "Pragma",
    "DNT",
    "X-Requested-With",
    "X-Forwarded-For",
    "X-Forwarded-Proto",
    "X-Real-IP",
    "Transfer-Encoding",
};
// Must equal the number of names above: interned_init loops up to it, so a larger count would read
// past the array and a smaller one would leave names out.
constexpr int kNameCount = 27;

// Values match byte for byte, so Upgrade is shared but upgrade is not. An added text must not be
// longer than Table::kMaxLen.
const char* const kHeaderValues[] = {
    "1",
    "*/*",
    "cors",
    "none",
    "close",
    "empty",
    "https",
    "chunked",
    "Upgrade",
    "no-cache",
    "identity",
    "navigate",
    "document",
    "text/html",
    "websocket",
    "max-age=0",
    "keep-alive",
    "text/plain",
    "same-origin",
    "gzip, deflate",
    "en-US,en;q=0.9",
    "XMLHttpRequest",
    "application/json",
    "gzip, deflate, br",
    "gzip, deflate, br, zstd",
    "application/x-www-form-urlencoded",
};
constexpr int kValueCount = 26;

const char* const kMethods[] = {"GET",     "POST",    "HEAD",  "PUT",   "DELETE",
                                "CONNECT", "OPTIONS", "TRACE", "PATCH", "QUERY"};
constexpr int kMethodCount = 10;

const char* const kReasons[] = {"OK",
                                "Created",
                                "Accepted",
                                "No Content",
                                "Moved Permanently",
                                "Found",
                                "Not Modified",
                                "Bad Request",
                                "Unauthorized",
                                "Forbidden",
                                "Not Found",
                                "Internal Server Error",
                                "Service Unavailable"};
constexpr int kReasonCount = 13;

// Neither text nor object is copied. The text must stay in place for the life of the table, which
// string literals and lower_text do, and the table takes no reference of its own to the object.
struct Entry {
    const char* text;
    uint32_t len;
    PyObject* obj;
};

// A small table bucketed by length: the common lookup is one length index and
// a memcmp or two.
struct Table {
    static constexpr uint32_t kMaxLen = 40;
    std::vector<Entry> by_len[kMaxLen + 1];

    void add(const char* text, PyObject* obj) {
        // The length indexes by_len without a check, so a text may have at most kMaxLen
        // characters.
        uint32_t n = uint32_t(std::strlen(text));
        by_len[n].push_back(Entry{text, n, obj});
    }
    PyObject* find(ByteSpan s) const {
        // Keeps the index inside by_len; a longer span cannot match. The result is a borrowed
        // pointer, to which hit adds the reference for the caller.
        if (s.len > kMaxLen) return nullptr;
        for (const Entry& e : by_len[s.len])
            if (equal_short(e.text, s.ptr, size_t(s.len))) return e.obj;
        return nullptr;
    }
    PyObject* find_ci(ByteSpan s) const {
        if (s.len > kMaxLen) return nullptr;
        for (const Entry& e : by_len[s.len])
            if (span_ieq(s, ByteSpan(e.text, e.len))) return e.obj;
        return nullptr;
    }
};

// Matching is exact, so Host and host are both found, while HOST misses and gets a new bytes
// object.
Table names;       // both forms
Table names_lower; // lowercase objects, matched case-insensitively
Table values;
Table methods;
PyObject* version_11 = nullptr;
PyObject* version_10 = nullptr;
Table reasons;
// Also marks a finished setup, so interned_init assigns it last.
PyObject* empty = nullptr;
// Static storage, because the table entries point into it. Each row holds a name of up to 31
// characters and its terminator.
char lower_text[kNameCount][32];

PyObject* make(const char* text) {
    return keep_for_process(PyBytes_FromStringAndSize(text, Py_ssize_t(std::strlen(text))));
}

// Passes a miss on as null without setting an exception.
PyObject* hit(PyObject* o) {
    if (o) Py_INCREF(o);
    return o;
}

} // namespace

int interned_init() {
    // A repeated call after a complete run does nothing, so no entry is added twice.
    if (empty) return 0;
    PyObject* canonical[kNameCount];
    for (int i = 0; i < kNameCount; i++) {
        if (!(canonical[i] = make(kHeaderNames[i]))) return -1;
        names.add(kHeaderNames[i], canonical[i]);
    }
    for (int i = 0; i < kNameCount; i++) {
        size_t n = std::strlen(kHeaderNames[i]);
        // The loop includes the terminating zero, since make and Table::add both measure the text
        // with strlen.
        for (size_t k = 0; k <= n; k++)
            lower_text[i][k] = char(ascii_lower(uint8_t(kHeaderNames[i][k])));
        PyObject* o = make(lower_text[i]);
        if (!o) return -1;
        names.add(lower_text[i], o);
        // The same object goes into both tables, so a name received in lowercase and one folded to
        // lowercase share it.
        names_lower.add(lower_text[i], o);
    }
    for (int i = 0; i < kValueCount; i++) {
        PyObject* o = make(kHeaderValues[i]);
        if (!o) return -1;
        values.add(kHeaderValues[i], o);
    }
    for (int i = 0; i < kMethodCount; i++) {
        PyObject* o = make(kMethods[i]);
        if (!o) return -1;
        methods.add(kMethods[i], o);
    }
    if (!(version_11 = make("1.1")) || !(version_10 = make("1.0"))) return -1;
    for (int i = 0; i < kReasonCount; i++) {
        PyObject* o = make(kReasons[i]);
        if (!o) return -1;
        reasons.add(kReasons[i], o);
    }
    // Must stay the last step: once empty is set, later calls return success at once.
    if (!(empty = PyBytes_FromStringAndSize("", 0))) return -1;
    return 0;
}

PyObject* intern_header_name(ByteSpan s) {
    return hit(names.find(s));
}
PyObject* intern_header_name_lower(ByteSpan s) {
    return hit(names_lower.find_ci(s));
}
PyObject* intern_header_value(ByteSpan s) {
    return hit(values.find(s));
}
PyObject* intern_method(ByteSpan s) {
    return hit(methods.find(s));
}
PyObject* intern_version(ByteSpan s) {
    // The table holds "1.1" and "1.0" only.
    if (s.len != 3 || s.ptr[0] != '1' || s.ptr[1] != '.') return nullptr;
    if (s.ptr[2] == '1') return hit(version_11);
    if (s.ptr[2] == '0') return hit(version_10);
    return nullptr;
}
PyObject* intern_reason(ByteSpan s) {
    return hit(reasons.find(s));
}
PyObject* empty_bytes() {
    return hit(empty);
}

PyObject* header_name_object(ByteSpan s) {
    PyObject* o = intern_header_name(s);
    // A miss has set no exception, so null only leads to the copy; an error can come from
    // bytes_from_span alone.
    return o ? o : bytes_from_span(s);
}

PyObject* header_name_lower_object(ByteSpan s) {
    PyObject* o = intern_header_name_lower(s);
    if (o) return o;
    // With a null source CPython returns fresh, unfilled bytes for any length above zero, even for
    // one byte, so writing into them cannot change a shared object.
    o = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(s.len));
    if (!o) return nullptr;
    char* d = PyBytes_AS_STRING(o);
    for (uint64_t i = 0; i < s.len; i++)
        d[i] = char(ascii_lower(s.ptr[i]));
    return o;
}

PyObject* header_value_object(ByteSpan s) {
    PyObject* o = intern_header_value(s);
    return o ? o : bytes_from_span(s);
}

PyObject* header_tuple(ByteSpan name, ByteSpan value, bool lowercase) {
    // The flag affects only the name; the value keeps its case.
    PyObject* n = lowercase ? header_name_lower_object(name) : header_name_object(name);
    if (!n) return nullptr;
    PyObject* v = header_value_object(value);
    if (!v) {
        Py_DECREF(n);
        return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(n);
        Py_DECREF(v);
        return nullptr;
    }
    // The tuple takes over both references, so n and v are released only on the error paths above.
    PyTuple_SET_ITEM(t, 0, n);
    PyTuple_SET_ITEM(t, 1, v);
    return t;
}

} // namespace velk
