// The HPACK header tables (RFC 7541 §2.3): lookups in the 61-entry static
// table. The dynamic table of a decoding context is a FieldTable
// (common/field_table.h), numbered newest first after the static entries.
#pragma once

#include "common/field_table.h"
#include "common/span.h"
#include "http2/hpack_static_table.h"

#include <cstdint>

namespace velk {

// Static entry lookups, `index` in 1..61.
inline ByteSpan hpack_static_name(uint64_t index) {
    const StaticTableEntry& e = kHpackStaticTable[index - 1];
    return ByteSpan(e.name, e.name_len);
}
inline ByteSpan hpack_static_value(uint64_t index) {
    const StaticTableEntry& e = kHpackStaticTable[index - 1];
    return ByteSpan(e.value, e.value_len);
}

// The lowest static index whose name equals `name` byte for byte, or 0.
uint32_t hpack_static_find_name(ByteSpan name);

} // namespace velk
