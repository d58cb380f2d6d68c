// Test helpers shared by the C++ test binaries: hex strings to bytes and back.
#pragma once

#include "common/buffer.h"
#include "common/span.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velk_test {

// Parses hex digits, ignoring spaces and newlines.
inline std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    // Holds the pending high digit, or -1 when the next digit starts a new byte. Skipped
    // characters leave it alone, so "4 0" still yields 0x40.
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // A last digit without a partner is dropped: "401" gives the single byte 0x40.
    return out;
}

inline std::string hex(velk::ByteSpan s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint64_t i = 0; i < s.len; i++) {
        out.push_back(d[s.ptr[i] >> 4]);
        out.push_back(d[s.ptr[i] & 15]);
    }
    return out;
}

inline std::string hex(const velk::ByteBuffer& b) {
    return hex(b.span());
}

// The span points into `v`, so the vector must outlive it and must not reallocate meanwhile.
inline velk::ByteSpan span(const std::vector<uint8_t>& v) {
    return velk::ByteSpan(v.data(), v.size());
}

inline velk::ByteSpan span(const std::string& s) {
    return velk::ByteSpan(s.data(), s.size());
}

// Copies the bytes, so the result stays valid after the span's storage changes; an empty span
// never has its pointer used.
inline std::vector<uint8_t> bytes(velk::ByteSpan s) {
    return s.len ? std::vector<uint8_t>(s.ptr, s.ptr + s.len) : std::vector<uint8_t>();
}

inline std::string hex(const uint8_t* p, size_t n) {
    return hex(velk::ByteSpan(p, uint64_t(n)));
}

inline std::string hex(const std::vector<uint8_t>& v) {
    return hex(v.data(), v.size());
}

// Normalises a printed vector to plain lowercase hex for comparisons.
inline std::string norm(const std::string& s) {
    // The round trip drops separators and lowers case: "C2 19" becomes "c219".
    return hex(unhex(s));
}

} // namespace velk_test
