// Byte spans: a borrowed pointer and a length, valid only for the call that
// handed them out. Engines take input and produce output in this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk {

struct ByteSpan {
    const uint8_t* ptr = nullptr;
    uint64_t len = 0;

    constexpr ByteSpan() = default;
    constexpr ByteSpan(const uint8_t* p, uint64_t n) : ptr(p), len(n) {}
    ByteSpan(const char* p, uint64_t n) : ptr(reinterpret_cast<const uint8_t*>(p)), len(n) {}

    bool empty() const { return len == 0; }
    const uint8_t& operator[](uint64_t i) const { return ptr[i]; }
    ByteSpan sub(uint64_t off, uint64_t n) const { return ByteSpan(ptr + off, n); }
    ByteSpan from(uint64_t off) const { return ByteSpan(ptr + off, len - off); }
};

// Exact byte comparison.
inline bool span_eq(ByteSpan a, ByteSpan b) {
    return a.len == b.len && (a.len == 0 || std::memcmp(a.ptr, b.ptr, a.len) == 0);
}

inline bool span_eq(ByteSpan a, const char* lit) {
    size_t n = std::strlen(lit);
    return a.len == n && (n == 0 || std::memcmp(a.ptr, lit, n) == 0);
}

inline uint8_t ascii_lower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
}

// ASCII case-insensitive comparison.
inline bool span_ieq(ByteSpan a, ByteSpan b) {
    if (a.len != b.len) return false;
    for (uint64_t i = 0; i < a.len; i++)
        if (ascii_lower(a.ptr[i]) != ascii_lower(b.ptr[i])) return false;
    return true;
}

inline bool span_ieq(ByteSpan a, const char* lit) {
    return span_ieq(a, ByteSpan(lit, std::strlen(lit)));
}

// A field as a name span and a value span.
struct HeaderField {
    ByteSpan name;
    ByteSpan value;
};

} // namespace velk
