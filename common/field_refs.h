// The decoded fields of one HPACK header block or QPACK field section:
// every name and value is copied into one arena, and while decoding goes on
// each field is recorded by offsets, because appending to the arena may move
// it. Spans are built once the arena no longer grows.
#pragma once

#include "common/buffer.h"
#include "common/span.h"

#include <cstddef>
#include <cstdint>

namespace velk {

struct FieldRef {
    uint32_t name_off;
    uint32_t name_len;
    uint32_t value_off;
    uint32_t value_len;
};

// Turns the FieldRef records in `refs` into HeaderField spans over `arena`,
// stored in `spans`; `*fields` and `*count` then describe them. Returns false
// (nothing changed) when `spans` cannot grow.
inline bool field_refs_to_spans(const ByteBuffer& arena, const ByteBuffer& refs, ByteBuffer& spans,
                                const HeaderField** fields, size_t* count) {
    const size_t n = refs.len / sizeof(FieldRef);
    spans.len = 0;
    if (!buffer_reserve(spans, n * sizeof(HeaderField))) return false;
    auto* out = reinterpret_cast<HeaderField*>(spans.data);
    const auto* r = reinterpret_cast<const FieldRef*>(refs.data);
    for (size_t i = 0; i < n; i++) {
        out[i].name = ByteSpan(arena.data + r[i].name_off, r[i].name_len);
        out[i].value = ByteSpan(arena.data + r[i].value_off, r[i].value_len);
    }
    spans.len = n * sizeof(HeaderField);
    *fields = out;
    *count = n;
    return true;
}

} // namespace velk
