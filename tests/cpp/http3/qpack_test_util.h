// Helpers shared by the QPACK tests: byte strings from hex, field lists,
// dynamic table dumps, and a decoder/encoder pair with their output streams.
#pragma once

#include "http3/qpack_decoder.h"
#include "http3/qpack_encoder.h"
#include "tests/cpp/support/hex.h"
#include "tools/qif_io.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qpack_test {

using Fields = qif::FieldList;

inline std::string bytes(const std::string& hex) {
    const std::vector<uint8_t> v = velk_test::unhex(hex);
    return std::string(v.begin(), v.end());
}

// The result borrows the bytes of `s` and owns nothing, so `s` must outlive each use of the span.
inline velk::ByteSpan span(const std::string& s) {
    return velk::ByteSpan(s.data(), s.size());
}

inline std::string str(const velk::ByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

inline std::string hex(const std::string& s) {
    return velk_test::hex(span(s));
}

inline Fields to_fields(const velk::HeaderField* f, size_t n) {
    return qif::to_list(f, n);
}

// The fields point into the strings of `f`, which must stay alive and unchanged while the result
// is in use. Binding each pair by reference matters: spans over loop-local copies would dangle
// after each step.
inline std::vector<velk::HeaderField> header_fields(const Fields& f) {
    std::vector<velk::HeaderField> out;
    for (const auto& [n, v] : f)
        out.push_back(velk::HeaderField{span(n), span(v)});
    return out;
}

// A dynamic table entry as (absolute index, name, value), oldest first.
struct Entry {
    uint64_t abs;
    std::string name, value;
    // The index takes part in the comparison, so the same name and value inserted twice, say at 3
    // and 4, are different entries.
    bool operator==(const Entry&) const = default;
};

// Live entries run from the oldest index up to but excluding insert_count: with oldest 3 and
// insert_count 5 this returns entries 3 and 4, and nothing when the two are equal.
inline std::vector<Entry> entries(const velk::QpackTable& q) {
    std::vector<Entry> out;
    for (uint64_t abs = velk::qpack_table_oldest_abs(q); abs < q.insert_count; abs++) {
        const velk::FieldTableEntry* e = velk::qpack_table_entry(q, abs);
        // Both strings get their full length first, because the copy writes through raw pointers
        // and cannot grow them.
        std::string n(e->name_len, '\0'), v(e->value_len, '\0');
        velk::field_table_copy(q.t, *e, reinterpret_cast<uint8_t*>(n.data()),
                               reinterpret_cast<uint8_t*>(v.data()));
        out.push_back(Entry{abs, n, v});
    }
    return out;
}

// A decoder with its decoder-stream output.
struct Dec {
    velk::QpackDecoder d;
    velk::ByteBuffer out; // decoder-stream bytes written
    explicit Dec(const velk::QpackDecoderLimits& l = {}) {
        if (!velk::ok(velk::qpack_decoder_init(d, l))) std::abort();
    }
    ~Dec() { velk::qpack_decoder_free(d); }
    velk::Error encoder(const std::string& b) { return velk::qpack_on_encoder_stream(d, span(b)); }
    velk::Error section(uint64_t stream, const std::string& b, Fields* got = nullptr,
                        bool trailers = false) {
        const velk::HeaderField* f = nullptr;
        size_t n = 0;
        const velk::Error e = velk::qpack_decode_section(d, stream, span(b), trailers, out, &f, &n);
        // A failed decode empties `*got`, so fields left from an earlier call cannot pass for this
        // one's result.
        if (got) *got = velk::ok(e) ? to_fields(f, n) : Fields{};
        return e;
    }
    velk::Error resume(uint64_t stream, Fields* got = nullptr, bool* trailers = nullptr) {
        const velk::HeaderField* f = nullptr;
        size_t n = 0;
        bool t = false;
        const velk::Error e = velk::qpack_decoder_resume(d, stream, out, &f, &n, &t);
        // Written on failure too, unlike a pointer left untouched.
        if (trailers) *trailers = t;
        if (got) *got = velk::ok(e) ? to_fields(f, n) : Fields{};
        return e;
    }
    // Decoder-stream bytes written since the last call, as hex.
    std::string take() {
        std::string h = velk_test::hex(out.span());
        // Only the length is reset, after the hex text has been built, so the next call starts
        // with new bytes.
        out.len = 0;
        return h;
    }
};

// An encoder with its encoder-stream output.
struct Enc {
    velk::QpackEncoder e;
    velk::ByteBuffer es;
    explicit Enc(const velk::QpackEncoderOptions& o = {}) { velk::qpack_encoder_init(e, o); }
    ~Enc() { velk::qpack_encoder_free(e); }
    // Encodes `f` on `stream`; returns the section, appends instructions to es.
    std::string encode(uint64_t stream, const Fields& f, velk::Error* err = nullptr) {
        velk::ByteBuffer sec;
        const std::vector<velk::HeaderField> hf = header_fields(f);
        const velk::Error r = velk::qpack_encode_section(e, stream, hf.data(), hf.size(), sec, es);
        if (err)
            *err = r;
        else if (!velk::ok(r))
            std::abort();
        return str(sec);
    }
    // Returns raw bytes, not hex as Dec::take does, so the result can go straight to Dec::encoder.
    std::string take() {
        std::string s = str(es);
        es.len = 0;
        return s;
    }
};

} // namespace qpack_test
