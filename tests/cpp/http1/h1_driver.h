// Test driver: feeds an engine in chosen pieces and records its events as
// short strings, merging consecutive data events so that results do not
// depend on how the input was split.
#pragma once

#include "http1/engine.h"

#include <string>
#include <vector>

namespace velk::test {

// Copies the bytes, so recorded events stay valid after the engine reuses or moves its buffer.
inline std::string str(ByteSpan s) {
    return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
}

inline std::string fields_str(const HeaderField* f, uint64_t n) {
    std::string out;
    for (uint64_t i = 0; i < n; i++)
        out += " [" + str(f[i].name) + ":" + str(f[i].value) + "]";
    return out;
}

// Tests compare these strings literally, so changing the format means changing their expectations.
// NeedData has no form of its own, as drain handles it before recording.
inline std::string event_str(const EngineEvent& ev) {
    switch (ev.kind) {
    case EventKind::Request:
        return "req " + str(ev.method) + " " + str(ev.target) + " " + str(ev.version) +
               (ev.end_stream ? " end" : "") + (ev.expect_continue ? " expect" : "") +
               fields_str(ev.fields, ev.field_count);
    case EventKind::Response:
        return "resp " + std::to_string(ev.status) + " " + str(ev.reason) + " " + str(ev.version) +
               fields_str(ev.fields, ev.field_count);
    case EventKind::Data:
        return "data " + str(ev.data);
    case EventKind::EndOfMessage:
        return "eom" + fields_str(ev.fields, ev.field_count);
    case EventKind::ConnectionClosed:
        return "closed";
    default:
        return "?";
    }
}

struct Driver {
    Http1Engine e;
    std::vector<std::string> events;
    bool auto_cycle = false; // start the next cycle whenever a message is done
    bool failed = false;

    // A client given a method first sends a complete request, so that the engine has a request for
    // the response to answer. The output is cleared because no test looks at it.
    explicit Driver(bool client, const char* sent_method = nullptr) {
        h1_init(e, client);
        if (sent_method) {
            HeaderField host{ByteSpan("Host", 4), ByteSpan("x", 1)};
            std::string m = sent_method;
            h1_send_request(e, ByteSpan(m.data(), m.size()), ByteSpan("/", 1), ByteSpan("1.1", 3),
                            &host, 1);
            h1_end_message(e, nullptr, 0);
            h1_output_clear(e);
        }
    }
    ~Driver() { h1_free(e); }

    // Joins only neighbouring data events: "data he" then "data llo" becomes "data hello". Any
    // other event in between keeps bodies apart.
    void record(const std::string& s) {
        if (s.rfind("data ", 0) == 0 && !events.empty() && events.back().rfind("data ", 0) == 0)
            events.back() += s.substr(5);
        else
            events.push_back(s);
    }

    // Pulls events until need_data, connection_closed or an error.
    void drain() {
        // The bound turns an engine that makes no progress into a finished test instead of a hang.
        for (int guard = 0; guard < 1000000 && !failed; guard++) {
            EngineEvent ev;
            H1Retain r;
            Error err = h1_next_event(e, ev, r);
            if (!ok(err)) {
                record(std::string("error ") + kind_name(err));
                failed = true;
                return;
            }
            if (ev.kind == EventKind::NeedData) {
                // NeedData can mean a finished message or missing bytes. Only the first allows a
                // restart, after which pipelined input is parsed in the same drain.
                if (auto_cycle && e.state == ParserState::MessageDone && ok(h1_start_next_cycle(e)))
                    continue;
                return;
            }
            // Interim 1xx responses are skipped because the final one is still to come. A 101 is
            // the exception, since it ends the HTTP exchange.
            if (ev.kind == EventKind::Request ||
                (ev.kind == EventKind::Response && (ev.status >= 200 || ev.status == 101)))
                h1_deliver_head(e, ev);
            // Zero means there is no total to check.
            if (ev.fields_bytes) {
                // A counted total must be exact: it sizes the header block.
                uint64_t total = 0;
                for (uint64_t i = 0; i < ev.field_count; i++)
                    total += ev.fields[i].name.len + ev.fields[i].value.len;
                if (total != ev.fields_bytes) record("wrong field byte total");
            }
            record(event_str(ev));
            if (ev.kind == EventKind::ConnectionClosed) return;
        }
    }

    // An empty string signals end of input. Calls after a failure are ignored, so an error is
    // recorded once.
    void feed(const std::string& s) {
        if (failed) return;
        Error err = h1_append(e, ByteSpan(s.data(), s.size()));
        if (!ok(err)) {
            record(std::string("error ") + kind_name(err));
            failed = true;
            return;
        }
        drain();
    }

    void feed_eof() { feed(std::string()); }

    void feed_whole(const std::string& s) { feed(s); }
    // Drains after every byte, so parsing has to resume at each possible split.
    void feed_bytes(const std::string& s) {
        for (char c : s)
            feed(std::string(1, c));
    }
};

} // namespace velk::test
