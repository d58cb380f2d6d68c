// Http1Engine: the HTTP/1.1 connection state record (placeholder until the
// parser lands). Lives inline in the Python connection object.
#pragma once

namespace velk {

struct Http1Engine {
    bool is_client = false;
};

// Initialises a fresh engine with its fixed limits. Cannot fail.
inline void h1_init(Http1Engine& e, bool is_client) {
    e.is_client = is_client;
}
// Releases every buffer the engine owns.
inline void h1_free(Http1Engine&) {}

} // namespace velk
