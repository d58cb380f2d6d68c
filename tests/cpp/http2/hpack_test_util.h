// Helpers shared by the HPACK tests: hex, field lists as strings, dynamic
// table dumps.
#pragma once

#include "common/span.h"
#include "http2/hpack_decoder.h"

#include <string>
#include <utility>
#include <vector>

namespace hpack_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each pair of digits makes one byte, high digit first: "4a" gives 4 * 16 + 10 = 74. The input
// must be hex digits only, without spaces.
inline std::string unhex(const std::string& hex) {
    std::string out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Testing i + 1 keeps an empty string from wrapping the unsigned size, and leaves out an
    // unpaired last digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(nib(hex[i]) * 16 + nib(hex[i + 1])));
    return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// The span borrows the string's bytes, so the string must outlive it and stay unmodified.
inline velk::ByteSpan span(const std::string& s) {
    return velk::ByteSpan(s.data(), s.size());
}

inline std::string str(velk::ByteSpan s) {
    // The length is tested first so that the pointer of an empty span is never used.
    return s.len ? std::string(reinterpret_cast<const char*>(s.ptr), s.len) : std::string();
}

inline Fields to_fields(const velk::HeaderField* f, size_t n) {
    Fields out;
    for (size_t i = 0; i < n; i++)
        out.emplace_back(str(f[i].name), str(f[i].value));
    return out;
}

// Dynamic table entries, newest first.
inline Fields table_entries(const velk::FieldTable& t) {
    Fields out;
    for (uint32_t i = 0; i < t.count; i++) {
        const velk::FieldTableEntry& e = velk::field_table_get(t, i);
        // Both strings get their full length beforehand because the copy writes straight into
        // their buffers.
        std::string name(e.name_len, '\0'), value(e.value_len, '\0');
        velk::field_table_copy(t, e, reinterpret_cast<uint8_t*>(name.data()),
                               reinterpret_cast<uint8_t*>(value.data()));
        out.emplace_back(name, value);
    }
    return out;
}

// Decodes one block given as raw bytes.
inline velk::Error decode(velk::HpackDecoder& d, const std::string& block, Fields* out = nullptr) {
    const velk::HeaderField* f = nullptr;
    size_t n = 0;
    velk::Error e = velk::decode_header_block(d, span(block), &f, &n);
    // Fields are copied into owned strings, replacing what the caller's list held; a failed decode
    // leaves that list empty.
    if (out) *out = velk::ok(e) ? to_fields(f, n) : Fields{};
    return e;
}

} // namespace hpack_test
