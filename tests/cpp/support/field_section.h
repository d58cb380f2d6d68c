// Test helper: a field section whose strings the test owns while an engine
// function works on its HeaderField array.
#pragma once

#include "common/span.h"

#include <string>
#include <utility>
#include <vector>

namespace velk_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline velk::ByteSpan field_span(const std::string& s) {
    return velk::ByteSpan(s.data(), s.size());
}
inline std::string field_str(velk::ByteSpan s) {
    return s.len ? std::string(reinterpret_cast<const char*>(s.ptr), s.len) : std::string();
}

struct Section {
    Fields owned;
    std::vector<velk::HeaderField> f;
    explicit Section(Fields in) : owned(std::move(in)) {
        for (const auto& [n, v] : owned)
            f.push_back(velk::HeaderField{field_span(n), field_span(v)});
    }
    // The first `n` fields of the array as strings (validators compact it).
    Fields result(size_t n) const {
        Fields out;
        for (size_t i = 0; i < n; i++)
            out.emplace_back(field_str(f[i].name), field_str(f[i].value));
        return out;
    }
};

} // namespace velk_test
