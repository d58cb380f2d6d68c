// libFuzzer target: a request head received whole (parsed in one pass) and
// the same bytes received one at a time (located line by line, then parsed)
// must give the same events, error kinds and engine state.
#include "http1/engine.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string str(velk::ByteSpan s) {
    return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
}

// Everything observable about one next-event result, `appended` bytes having
// been fed. The bytes parsed so far are counted from what was fed, not read
// from the consumed offset: empty lines skipped before a request line may be
// consumed, and the buffer emptied, before the rest of the head arrives.
std::string describe(const velk::Http1Engine& e, velk::Error err, const velk::EngineEvent& ev,
                     size_t appended) {
    const uint64_t parsed = appended - (e.input.len - e.consumed);
    std::string out = std::to_string(int(err)) + "/" + std::to_string(int(ev.kind)) + "/" +
                      std::to_string(int(e.state)) + "/" + std::to_string(parsed);
    if (ev.kind == velk::EventKind::Request) {
        out += "|" + str(ev.method) + "|" + str(ev.target) + "|" + str(ev.path) + "|" +
               str(ev.query) + "|" + str(ev.version) + "|" + std::to_string(ev.end_stream) +
               std::to_string(ev.expect_continue) + std::to_string(e.close_after_head) + "|" +
               str(e.upgrade_span) + "|" + std::to_string(e.content_remaining);
        for (uint64_t i = 0; i < ev.field_count; i++)
            out += "|" + str(ev.fields[i].name) + ":" + str(ev.fields[i].value);
    }
    return out;
}

// Feeds `data` in pieces of `step` bytes; the first result other than
// need_data (or the last need_data).
std::string run(const uint8_t* data, size_t size, size_t step) {
    velk::Http1Engine e;
    velk::h1_init(e, false);
    std::string last = "need";
    for (size_t pos = 0; pos < size; pos += step) {
        size_t n = size - pos < step ? size - pos : step;
        if (!velk::ok(velk::h1_append(e, velk::ByteSpan(data + pos, n)))) break;
        velk::EngineEvent ev;
        velk::H1Retain r;
        velk::Error err = velk::h1_next_event(e, ev, r);
        last = describe(e, err, ev, pos + n);
        if (!velk::ok(err) || ev.kind != velk::EventKind::NeedData) break;
    }
    velk::h1_free(e);
    return last;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string whole = run(data, size, size);
    std::string bytes = run(data, size, 1);
    if (whole != bytes) {
        std::fprintf(stderr, "whole: %s\nbytewise: %s\n", whole.c_str(), bytes.c_str());
        std::abort();
    }
    return 0;
}
